#pragma once
// The socket layer under the IMAP client: one implementation per platform (net_posix.cpp,
// net_win.cpp), both with a deadline on connect and on every wait.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace engine::net {

using Socket = std::intptr_t;  // a file descriptor, or a Winsock SOCKET
constexpr Socket NO_SOCKET = -1;

enum : int { READABLE = 1, WRITABLE = 2 };

// A non-blocking TCP connection to host:port with TCP_NODELAY; each address gets `timeout`.
// Failures are the program's connection errors (TimeoutError, ConnectionRefusedError, OSError,
// …) with German messages naming `where`; `timeout_text` is the time-out as the user reads it.
Socket connect_tcp(const std::string& host, int port, std::chrono::milliseconds timeout, const std::string& where,
                   const std::string& timeout_text);
// Waits until the socket is ready for `events`; what is ready, or 0 on time-out. An error on
// the socket counts as ready for both, so the next read or write reports it.
int wait(Socket s, int events, std::chrono::milliseconds timeout);
void close(Socket s) noexcept;
// A failed connect as the program's error kind for `err` (an errno value), naming `where`.
[[noreturn]] void fail_connect_errno(int err, const std::string& where);
// The errno value of the calling thread's last socket error (0 when there was none).
int last_error();
// The host is an IPv4 or IPv6 address rather than a name.
bool is_ip_address(const std::string& host);
// The certificates a TLS client trusts: OpenSSL's default paths (SSL_CERT_FILE points tests at
// their own CA) and, on Windows, the system's root certificate store.
void use_system_trust(SSL_CTX* ctx);

// Held around TLS I/O: a peer that went away gives an error, never SIGPIPE.
#ifdef _WIN32
// Winsock raises no signal; the guard clears the last socket error, so an end of the stream
// is told from a failure.
class PipeGuard {
public:
    PipeGuard();
};
#else
class PipeGuard {
public:
    PipeGuard();
    ~PipeGuard();
    PipeGuard(const PipeGuard&) = delete;
    PipeGuard& operator=(const PipeGuard&) = delete;

private:
    sigset_t old_{};
    bool already_pending_ = false;
};
#endif

}  // namespace engine::net
