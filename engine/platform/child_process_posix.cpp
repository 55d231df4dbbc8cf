/*
 * Starts a helper executable and exchanges bytes with it over one Unix socket pair, which serves
 * as both its stdin and its stdout. Child::start forks, sets the limits in the child and hands the
 * pid and the parent's socket end to a PosixChild. Its reads and writes alternate between waiting
 * for readiness and a non-blocking transfer until all bytes are through or the deadline passes.
 * Destroying the object ends the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/child_process.hpp"

namespace engine::proc {

namespace {

int poll_ms(Deadline deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Capped so the value fits poll's int: with 90 s left the first wait is 60000 ms, the next
    // about 30000.
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 60000));
}

bool wait_ready(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, poll_ms(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            // A zero from poll may mean only that the cap or the rounding down to whole
            // milliseconds ran out, so the clock decides.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return false;
    }
}

class PosixChild final : public Child {
public:
    PosixChild(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
    // SIGKILL comes before the blocking waitpid, which would otherwise wait for a child still at
    // work; reaping it leaves no zombie.
    ~PosixChild() override {
        ::close(fd_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    bool write_all(std::string_view data, Deadline deadline) override {
        while (!data.empty()) {
            if (!wait_ready(fd_, POLLOUT, deadline)) return false;
            // MSG_NOSIGNAL: a child that died must not take the program down with SIGPIPE.
            const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool read_exact(char* buf, std::size_t n, Deadline deadline) override {
        while (n > 0) {
            if (!wait_ready(fd_, POLLIN, deadline)) return false;
            const ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
            // End of stream before n bytes is a failure, though buf may already hold part of the
            // data.
            if (got == 0) return false;
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return false;
            }
            buf += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    pid_t pid_;
    int fd_;
};

}  // namespace

std::unique_ptr<Child> Child::start(const std::filesystem::path& exe, const Limits& limits) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) tavolin::throw_os_error(errno);
    // Built before the fork, since allocating memory is not async-signal-safe.
    const std::string path = exe.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        // Saved first, as close may overwrite errno.
        const int e = errno;
        ::close(sv[0]);
        ::close(sv[1]);
        tavolin::throw_os_error(e);
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::dup2(sv[1], 0) < 0 || ::dup2(sv[1], 1) < 0) ::_exit(127);
        const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) ::dup2(devnull, 2);
        if (limits.memory_bytes) {
            rlimit mem{limits.memory_bytes, limits.memory_bytes};
            ::setrlimit(RLIMIT_AS, &mem);
        }
        rlimit core{0, 0};
        ::setrlimit(RLIMIT_CORE, &core);
        ::execv(path.c_str(), argv);
        ::_exit(127);
    }
    ::close(sv[1]);
    // A failed exec is not reported here: the child exits with 127 and later reads fail.
    return std::make_unique<PosixChild>(pid, sv[0]);
}

}  // namespace engine::proc
