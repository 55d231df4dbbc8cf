// Private files and folders, the identity of a file and the internet mark: the platform
// parts of common/fs.hpp. The Windows side is cross-built with MinGW-w64.
#include <cerrno>
#include <random>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavolin {

#ifdef _WIN32

namespace {

// Draws 12 characters out of 36; the minus one keeps the array's closing null out of the draw.
std::string random_suffix() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 12; ++i) s += alphabet[rd() % (sizeof alphabet - 1)];
    return s;
}

}  // namespace


bool create_private_directory(const fs::path& p, std::error_code& ec) { return fs::create_directory(p, ec); }

bool create_private_directories(const fs::path& p, std::error_code& ec) { return fs::create_directories(p, ec); }

// CREATE_NEW makes the test for an existing name and the creation one step, so a file that is
// already there is neither opened nor emptied.
void ensure_private_file(const fs::path& p) {
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return;
    }
    // Saved at once, because GetFileAttributesW below can overwrite the thread's error. That query
    // catches a name that exists although CreateFileW reported some other code.
    const DWORD err = GetLastError();
    // Whatever already has the name (a file, or a folder) is left to the caller, as on POSIX.
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS || GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES)
        return;
    throw_os_error(platform::errno_of_system_error(static_cast<int>(err)), u8string(p));
}

void check_private_dir(const fs::path& dir) {
    // These are the attributes of the path itself, not of a link's target, so a junction or
    // symbolic link to a folder shows the reparse flag and is refused.
    const DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
        throw PermissionError("Ordner ist kein eigener, privater Ordner: " + u8string(dir));
}

fs::path make_private_temp_dir(std::string_view prefix) {
    // %TEMP% lies in the user's profile; a new name that CreateDirectory refuses to reuse.
    const fs::path base = fs::temp_directory_path();
    // Only a name that is already taken earns another try; other errors end the loop at once.
    // After 100 taken names the exception names the base folder instead of a single attempt.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = base / u8path(std::string(prefix) + random_suffix());
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            check_private_dir(dir);
            return dir;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            throw OSError("Temporärer Ordner konnte nicht angelegt werden: " + u8string(dir));
    }
    throw OSError("Temporärer Ordner konnte nicht angelegt werden: " + u8string(base));
}

// Describes the entry itself and not a link's target, as lstat does in the POSIX branch. The
// backup flag is what allows CreateFileW to open a folder.
FileIdentity file_identity(const fs::path& p) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw FileNotFoundError("Datei nicht gefunden: " + u8string(p));
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) throw OSError("Datei konnte nicht geprüft werden: " + u8string(p));
    FileIdentity id;
    id.device = info.dwVolumeSerialNumber;
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Holds raw FILETIME ticks of 100 ns counted from 1601, while the POSIX branch stores
    // nanoseconds since 1970. Compare it only with values taken on the same platform.
    id.mtime_ns = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                            info.ftLastWriteTime.dwLowDateTime);
    return id;
}

// The mark goes into a named stream beside the file's data, so the content of p stays as it is.
// The result is false when the stream cannot be opened, as on file systems without named streams,
// or not written in full.
bool mark_from_internet(const fs::path& p) {
    // Zone 3 is "Internet": Explorer and SmartScreen warn before running such a file.
    const std::wstring stream = p.wstring() + L":Zone.Identifier";
    HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    static const char text[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text, sizeof text - 1, &written, nullptr);
    CloseHandle(h);
    return ok && written == sizeof text - 1;
}

#else

// Answers like fs::create_directory: true for a new folder, false with ec clear when a folder is
// already there, false with ec set otherwise. An existing folder keeps its mode. The umask can
// take bits away from 0700 but not add any.
bool create_private_directory(const fs::path& p, std::error_code& ec) {
    ec.clear();
    if (::mkdir(p.c_str(), 0700) == 0) return true;
    // Kept before is_directory runs, since its own system call may change errno.
    const int err = errno;
    std::error_code ec2;
    if (err == EEXIST && fs::is_directory(p, ec2)) return false;
    ec = std::error_code(err, std::generic_category());
    return false;
}

// Recurses up to the first folder that exists, then creates on the way back: for a/b/c with only a
// present, b is made and then c, each with mode 0700. An error at one level stops the levels below
// it.
bool create_private_directories(const fs::path& p, std::error_code& ec) {
    ec.clear();
    if (p.empty()) return false;
    std::error_code ec2;
    if (fs::is_directory(p, ec2)) return false;
    const fs::path parent = p.parent_path();
    // The parent of a root is the root itself, so this comparison keeps the recursion finite.
    if (!parent.empty() && parent != p) {
        create_private_directories(parent, ec);
        if (ec) return false;
    }
    const bool made = create_private_directory(p, ec);
    // A file in the way: the same answer as fs::create_directories gives.
    if (ec == std::errc::file_exists) ec = std::make_error_code(std::errc::not_a_directory);
    return made;
}

void ensure_private_file(const fs::path& p) {
    // O_EXCL refuses a name that exists, even a dangling symbolic link, and the mode applies from
    // the moment the file appears.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno != EEXIST) throw_os_error(errno, u8string(p));
    struct stat st {};
    // A regular file of this user that group or others can reach loses those bits: 0644 becomes
    // 0600. What lstat shows as a link, a folder or another user's file keeps its mode.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077))
        ::chmod(p.c_str(), st.st_mode & 07700);
}

void check_private_dir(const fs::path& dir) {
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link to a private folder fails the directory
    // test below. One bit for group or others is enough to refuse: 0750 fails, 0700 passes.
    if (::lstat(dir.c_str(), &st) != 0) throw_os_error(errno, u8string(dir));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077))
        throw PermissionError("Ordner ist kein eigener, privater Ordner: " + u8string(dir));
}

fs::path make_private_temp_dir(std::string_view prefix) {
    // mkdtemp writes the chosen name over the six X, so the string must be writable and holds the
    // real path only after the call.
    std::string templ = u8string(fs::temp_directory_path() / u8path(std::string(prefix) + "XXXXXX"));
    if (!::mkdtemp(templ.data())) throw_os_error(errno, templ);
    const fs::path dir = u8path(templ);
    check_private_dir(dir);
    return dir;
}

FileIdentity file_identity(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw_os_error(errno, u8string(p));
    FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds are widened to 64 bits before the multiplication; 3 s and 5 ns give 3000000005.
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return id;
}

// Does nothing and reports success, so a caller does not take the absent mark for a failure on
// this platform.
bool mark_from_internet(const fs::path&) { return true; }

#endif

}  // namespace tavolin
