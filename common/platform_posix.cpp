#include "common/platform.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tavolin::platform {

std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

int errno_of_system_error(int code) { return code; }

int last_errno() { return errno; }

bool stdout_is_open() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

bool FolderLock::try_lock(const std::filesystem::path& dir) {
    // The folder itself is locked: nothing is added to it. A folder that cannot be opened is
    // not locked here; what the run does in it reports the error.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

FolderLock::~FolderLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing drops the lock
}

std::filesystem::path current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

}  // namespace tavolin::platform
