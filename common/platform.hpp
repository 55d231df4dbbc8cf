#pragma once
// The few operating-system services the program needs beyond the standard library, with one
// implementation per platform (platform_posix.cpp, platform_win.cpp).
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavolin::platform {

#ifdef _WIN32
// UTF-8 text as the UTF-16 the wide Windows calls take (command lines, environment).
std::wstring wide(std::string_view utf8);
#endif

// Local calendar time of `t` (thread-safe).
std::tm local_tm(std::time_t t);

// The errno value that matches an error code of std::system_category(): Windows error codes
// there, errno values elsewhere. Unknown codes come back unchanged.
int errno_of_system_error(int code);
// The errno value of the calling thread's last system error (GetLastError on Windows).
int last_errno();

// Path of the running program; empty when it cannot be found.
std::filesystem::path current_executable();

// False when the process was started without standard output (a service, a GUI program).
bool stdout_is_open();

// An exclusive lock across processes on a folder, held until the object is destroyed.
// try_lock() is false when another process (or another lock object) holds it.
class FolderLock {
public:
    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    bool try_lock(const std::filesystem::path& dir);

private:
    std::intptr_t handle_ = -1;
};

}  // namespace tavolin::platform
