/*
 * Opens TCP connections on POSIX systems, waits on them with poll and keeps SIGPIPE from ending
 * the program. connect_tcp resolves the host, tries its addresses in turn and uses wait as the
 * deadline of each attempt. The descriptor it returns belongs to the caller, who gives it back
 * through close, and it stays non-blocking, so later I/O needs wait too. PipeGuard changes the
 * calling thread's signal mask and must be destroyed on the thread that built it.
 */
#include "engine/net.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.hpp"

namespace engine::net {

using Clock = std::chrono::steady_clock;

int wait(Socket s, int events, std::chrono::milliseconds timeout) {
    pollfd p{static_cast<int>(s), static_cast<short>(((events & READABLE) ? POLLIN : 0) | ((events & WRITABLE) ? POLLOUT : 0)), 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Worked out anew in each round, so signals that interrupt poll do not lengthen the wait.
        // A negative rest becomes 0, because poll takes a negative time as no limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r == 0) return 0;
        if (r < 0) {
            if (errno == EINTR) continue;
            return events;
        }
        const int ready = ((p.revents & POLLIN) ? READABLE : 0) | ((p.revents & POLLOUT) ? WRITABLE : 0);
        // POLLERR, POLLHUP or POLLNVAL alone set neither bit.
        return ready ? ready : READABLE | WRITABLE;
    }
}

void close(Socket s) noexcept {
    if (s >= 0) ::close(static_cast<int>(s));
}

int last_error() { return errno; }

bool is_ip_address(const std::string& host) {
    in6_addr ip6;
    in_addr ip4;
    return inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
}

void use_system_trust(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

Socket connect_tcp(const std::string& host, int port_number, std::chrono::milliseconds timeout,
                   const std::string& where, const std::string& timeout_text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(port_number);
    if (port_number <= 0 || port_number > 65535)
        throw tavolin::OSError("Verbindung zu " + where + " fehlgeschlagen: ungültiger Port");
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string why;
        switch (rc) {
            case EAI_NONAME: why = "Name oder Dienst unbekannt"; break;
#ifdef EAI_NODATA
            case EAI_NODATA: why = "keine Adresse zum Namen"; break;
#endif
            case EAI_AGAIN: why = "Namensauflösung vorübergehend nicht möglich"; break;
            case EAI_FAIL: why = "Namensauflösung fehlgeschlagen"; break;
            // errno holds the cause only for this code, so it is read nowhere else in the switch.
            case EAI_SYSTEM: why = tavolin::errno_text_de(errno); break;
            default: why = gai_strerror(rc); break;
        }
        throw tavolin::OSError("Verbindung zu " + where + " fehlgeschlagen: Servername nicht auflösbar (" + why + ")");
    }
    int fd = -1;
    int last_err = ECONNREFUSED;
    bool timed_out = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s < 0) {
            last_err = errno;
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno != EINPROGRESS) {
            // Saved before close, which may change errno.
            last_err = errno;
            ::close(s);
            continue;
        }
        if (wait(s, WRITABLE, timeout) == 0) {
            ::close(s);
            timed_out = true;
            continue;
        }
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
            fd = s;
            break;
        }
        last_err = err;
        ::close(s);
    }
    ::freeaddrinfo(res);
    if (fd < 0) {
        // One time-out outweighs other failures: if the first address times out and the second
        // refuses, the user reads of the time-out.
        if (timed_out) throw tavolin::TimeoutError("Zeitüberschreitung beim Verbinden mit " + where + " (" + timeout_text + ")");
        fail_connect_errno(last_err, where);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

PipeGuard::PipeGuard() {
    sigset_t pipe_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    // A SIGPIPE pending before the guard belongs to someone else and must survive it.
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_);
}

PipeGuard::~PipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    if (!already_pending_) {
        timespec zero{0, 0};
        // Takes back a SIGPIPE raised under the guard before the old mask returns; once unblocked
        // it would be delivered and by default end the process. The zero time makes this a poll,
        // not a wait.
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace engine::net
