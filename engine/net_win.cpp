// Winsock under the IMAP client. OpenSSL's own connect BIO is not used: it blocks without a
// deadline and reports a refused port only as "Unknown error".
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

#include <cerrno>
#include <mutex>

#include "common/error.hpp"
#include "common/platform.hpp"
#include "engine/net.hpp"

namespace engine::net {

using Clock = std::chrono::steady_clock;

namespace {

void start_winsock() {
    static std::once_flag once;
    // Winsock must be started before other socket calls. If the lambda throws, call_once leaves
    // the flag unset, so the next connection tries again.
    std::call_once(once, [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
            throw tavolin::OSError("Netzwerk nicht verfügbar: Winsock konnte nicht gestartet werden");
    });
}

// Gives Winsock errors as errno values, which is what fail_connect_errno compares with.
int wsa_errno() { return tavolin::platform::errno_of_system_error(WSAGetLastError()); }

}  // namespace

int wait(Socket s, int events, std::chrono::milliseconds timeout) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(s);
    p.events = static_cast<short>(((events & READABLE) ? POLLRDNORM : 0) | ((events & WRITABLE) ? POLLWRNORM : 0));
    const auto deadline = Clock::now() + timeout;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative time would make WSAPoll wait without limit.
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // One call is enough: there is no EINTR case to repeat, unlike in the POSIX version.
    const int r = WSAPoll(&p, 1, static_cast<INT>(left.count()));
    if (r == 0) return 0;
    if (r < 0) return events;
    const int ready = ((p.revents & POLLRDNORM) ? READABLE : 0) | ((p.revents & POLLWRNORM) ? WRITABLE : 0);
    // An error or hang-up alone sets neither bit, so both are reported and the next read or write
    // meets the error.
    return ready ? ready : READABLE | WRITABLE;
}

void close(Socket s) noexcept {
    // Compared with NO_SOCKET and not tested for its sign, because SOCKET is an unsigned handle;
    // INVALID_SOCKET becomes -1 when cast to Socket.
    if (s != NO_SOCKET) closesocket(static_cast<SOCKET>(s));
}

int last_error() { return wsa_errno(); }

PipeGuard::PipeGuard() { WSASetLastError(0); }

bool is_ip_address(const std::string& host) {
    in6_addr ip6;
    in_addr ip4;
    return inet_pton(AF_INET, host.c_str(), &ip4) == 1 || inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
}

void use_system_trust(SSL_CTX* ctx) {
    SSL_CTX_set_default_verify_paths(ctx);
    // OpenSSL never reads the Windows certificate store: copy its trusted roots in.
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    // Without the system store the default paths set above remain the only source of trust.
    if (!store) return;
    X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
    // Each call frees the context passed in as the previous one, so the loop body must not free c.
    // Leaving the loop early would require freeing it by hand.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c)) {
        // d2i_X509 moves the pointer it is given past the data it read, so it gets a copy and the
        // context stays unchanged.
        const unsigned char* der = c->pbCertEncoded;
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
        // A root OpenSSL cannot parse is skipped; the others are still added.
        if (!x) continue;
        X509_STORE_add_cert(trust, x);  // a duplicate is refused harmlessly
        // The store holds its own reference to an added certificate, so this one is released
        // whether or not the call above succeeded.
        X509_free(x);
    }
    CertCloseStore(store, 0);
}

Socket connect_tcp(const std::string& host, int port_number, std::chrono::milliseconds timeout,
                   const std::string& where, const std::string& timeout_text) {
    // Has to come before getaddrinfo, which fails while Winsock is not started.
    start_winsock();
    if (port_number <= 0 || port_number > 65535)
        throw tavolin::OSError("Verbindung zu " + where + " fehlgeschlagen: ungültiger Port");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(port_number);
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        std::string why;
        switch (rc) {
            case WSAHOST_NOT_FOUND: why = "Name oder Dienst unbekannt"; break;
            case WSANO_DATA: why = "keine Adresse zum Namen"; break;
            case WSATRY_AGAIN: why = "Namensauflösung vorübergehend nicht möglich"; break;
            case WSANO_RECOVERY: why = "Namensauflösung fehlgeschlagen"; break;
            default: why = "Fehler " + std::to_string(rc); break;
        }
        throw tavolin::OSError("Verbindung zu " + where + " fehlgeschlagen: Servername nicht auflösbar (" + why + ")");
    }
    SOCKET fd = INVALID_SOCKET;
    int last_err = ECONNREFUSED;
    bool timed_out = false;
    for (addrinfo* a = res; a; a = a->ai_next) {
        SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            last_err = wsa_errno();
            continue;
        }
        // Set before connect, so that connect returns at once and wait keeps the deadline. The
        // socket is still non-blocking when the caller gets it.
        u_long nonblocking = 1;
        ioctlsocket(s, FIONBIO, &nonblocking);
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) {
            fd = s;
            break;
        }
        // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX says EINPROGRESS.
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            // Read before closesocket, which may replace the last error.
            last_err = wsa_errno();
            closesocket(s);
            continue;
        }
        if (wait(static_cast<Socket>(s), WRITABLE, timeout) == 0) {
            closesocket(s);
            timed_out = true;
            continue;
        }
        // Writable means finished, not connected; the outcome is in SO_ERROR, as a Winsock code
        // that is converted below like the others.
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err == 0) {
            fd = s;
            break;
        }
        last_err = tavolin::platform::errno_of_system_error(err);
        closesocket(s);
    }
    ::freeaddrinfo(res);
    if (fd == INVALID_SOCKET) {
        // A time-out on one address is reported ahead of other errors, even if a later address was
        // refused.
        if (timed_out) throw tavolin::TimeoutError("Zeitüberschreitung beim Verbinden mit " + where + " (" + timeout_text + ")");
        fail_connect_errno(last_err, where);
    }
    BOOL one = TRUE;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The caller owns the socket from here on and releases it through close.
    return static_cast<Socket>(fd);
}

}  // namespace engine::net
