/*
 * Wraps the Win32 and C runtime calls for text conversion, local time, error numbers, the state of
 * standard output, a folder lock and the program's path. Error codes go through a single table,
 * which last_errno uses as well, so the listed codes reach callers as errno values. Only the
 * folder lock keeps state: a handle stored as an integer, with -1 for none.
 */
#include "common/platform.hpp"

#include <cerrno>
#include <io.h>
#include <windows.h>

namespace tavolin::platform {

std::wstring wide(std::string_view utf8) {
    // MultiByteToWideChar treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return {};
    // This first call only measures. The length is passed explicitly, so no closing null is
    // counted and w gets exactly n units.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
    return w;
}

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

int errno_of_system_error(int code) {
    // Several codes share one errno value, so the mapping cannot be reversed: a sharing violation
    // and a denied access both become EACCES.
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER: return EINVAL;
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE: return EIO;
        case WSAETIMEDOUT: return ETIMEDOUT;
        case WSAECONNREFUSED: return ECONNREFUSED;
        case WSAECONNRESET:
        case WSAECONNABORTED: return ECONNRESET;
        case WSAENETUNREACH:
        case WSAENETDOWN: return ENETUNREACH;
        case WSAEHOSTUNREACH: return EHOSTUNREACH;
        case WSAESHUTDOWN: return EPIPE;
        default: return code;
    }
}

// Has to run right after the failed call, since a later Win32 call may replace the thread's error.
int last_errno() { return errno_of_system_error(static_cast<int>(GetLastError())); }

bool stdout_is_open() {
    const int fd = _fileno(stdout);
    // _get_osfhandle gives -1 for a bad descriptor and -2 for a standard stream with nothing
    // attached to it.
    return fd >= 0 && _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2;
}

bool FolderLock::try_lock(const std::filesystem::path& dir) {
    // A folder handle cannot carry a byte-range lock on Windows, so a small file in the
    // folder does; the lock ends with the handle, also when the process dies.
    HANDLE h = CreateFileW((dir / L"run.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return true;  // the run reports what is wrong with the folder
    OVERLAPPED at{};
    // Locks one byte at offset 0, which is allowed even while the file is empty. The open above
    // shares all access, so a second holder is turned away here and not by CreateFileW.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        CloseHandle(h);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

FolderLock::~FolderLock() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::filesystem::path current_executable() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A path that does not fit is cut and n then equals the buffer size, so that case counts as
    // not found.
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return std::filesystem::path(buf);
}

}  // namespace tavolin::platform
