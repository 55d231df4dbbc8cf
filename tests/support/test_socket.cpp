/*
 * Wraps IPv4 TCP on the loopback address in one set of blocking calls for Winsock and POSIX,
 * passing sockets around as plain int. A server goes from listen_loopback to accept_one and then
 * to the transfer functions, while a client starts at connect_loopback. Both ways begin in
 * new_socket, which on Windows also starts Winsock, so one of them has to come first. Failing to
 * set up a listener throws; later failures come back as -1, false or a count that is not positive.
 * The caller owns each returned socket and ends it with close_socket or close_gracefully.
 */
#include "tests/support/test_socket.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace tavolin_test::sock {

namespace {

#ifdef _WIN32
void start() {
    // The static local runs WSAStartup once per process, even when several threads arrive
    // together, and keeps the result: after a failure each later call throws as well.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("test sockets: WSAStartup failed");
}
int new_socket() {
    start();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    // INVALID_SOCKET is an unsigned value, so it is mapped to -1 and callers can test for s < 0 on
    // both platforms.
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
SOCKET native(int s) { return static_cast<SOCKET>(s); }
#else
// Close-on-exec keeps the socket out of programs a test starts; an inherited copy would hold the
// connection open after it is closed here.
int new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int native(int s) { return s; }
#endif

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<unsigned short>(port));
    return a;
}

}  // namespace

int listen_loopback(int backlog, int& port) {
    const int s = new_socket();
    if (s < 0) throw std::runtime_error("test sockets: no socket");
    int one = 1;
    ::setsockopt(native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    // Port 0 lets the system pick a free port; getsockname then overwrites the address with the
    // real one.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(native(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(native(s), backlog) != 0 ||
        ::getsockname(native(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close_socket(s);
        throw std::runtime_error("test sockets: cannot listen on 127.0.0.1");
    }
    port = ntohs(a.sin_port);
    return s;
}

int accept_one(int listener) {
#ifdef _WIN32
    const SOCKET c = ::accept(native(listener), nullptr, nullptr);
    return c == INVALID_SOCKET ? -1 : static_cast<int>(c);
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

int connect_loopback(int port) {
    const int s = new_socket();
    if (s < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(native(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close_socket(s);
        return -1;
    }
    return s;
}

bool readable_within(int s, int ms) {
#ifdef _WIN32
    WSAPOLLFD p{native(s), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
#endif
}

long receive(int s, char* buf, std::size_t size) {
    const int n = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
    return static_cast<long>(::recv(native(s), buf, n, 0));
}

bool send_all(int s, const char* data, std::size_t size) {
#ifdef _WIN32
    constexpr int flags = 0;
#else
    constexpr int flags = MSG_NOSIGNAL;
#endif
    while (size > 0) {
        // At most 1 MiB per call, so the length fits Winsock's int. send may take less than
        // offered, hence the loop advances by n.
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
        const auto n = ::send(native(s), data, chunk, flags);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void set_receive_timeout(int s, int seconds) {
#ifdef _WIN32
    const DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

void shut_down(int s) {
#ifdef _WIN32
    ::shutdown(native(s), SD_BOTH);
#else
    ::shutdown(s, SHUT_RDWR);
#endif
}

void close_socket(int s) {
#ifdef _WIN32
    ::closesocket(native(s));
#else
    ::close(s);
#endif
}

void close_gracefully(int s, int ms) {
#ifdef _WIN32
    ::shutdown(native(s), SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The first 50 ms of silence ends the wait, so the full time is spent only on a peer that
    // keeps sending.
    while (std::chrono::steady_clock::now() < until && readable_within(s, 50)) {
        if (::recv(native(s), buf, sizeof buf, 0) <= 0) break;
    }
    close_socket(s);
}

void block_sigpipe_on_this_thread() {
#ifndef _WIN32
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
#endif
}

}  // namespace tavolin_test::sock
