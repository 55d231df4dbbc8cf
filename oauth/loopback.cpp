// The loopback redirect of the browser sign-in: one listener on 127.0.0.1, a port the system
// picks, one accepted redirect.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
// SOCKET is unsigned on Windows, so a failed socket has to be recognised by comparing with this
// value, not by testing for a negative number.
#define TAVOLIN_BAD_SOCKET INVALID_SOCKET
static int close_socket(socket_t s) { return ::closesocket(s); }
static int poll_sockets(WSAPOLLFD* p, int timeout_ms) { return ::WSAPoll(p, 1, timeout_ms); }
using pollfd_t = WSAPOLLFD;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#define TAVOLIN_BAD_SOCKET (-1)
static int close_socket(socket_t s) { return ::close(s); }
static int poll_sockets(pollfd* p, int timeout_ms) { return ::poll(p, 1, timeout_ms); }
using pollfd_t = pollfd;
#endif

#include <cstring>

#include "oauth/oauth.hpp"

namespace oauth {

namespace {

#ifdef _WIN32
void ensure_winsock() {
    // WSAStartup runs once, at the first listener, and its result is kept: after a failure every
    // later listener throws too.
    static const bool ready = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    if (!ready) throw OAuthError("Netzwerk nicht verfügbar (WSAStartup).");
}
#else
void ensure_winsock() {}
#endif

// The class stores its socket as a long long, which fits both platforms' types; this turns it back
// for the system calls.
socket_t sock(long long fd) { return static_cast<socket_t>(fd); }

// Compares in time independent of where the texts differ.
bool same_secret(const std::string& a, const std::string& b) {
    // Texts of different length return early, so the time taken can reveal the length but not the
    // position of a wrong character.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Each differing bit is collected and never cleared: 'a' against 'c' gives 0x61 ^ 0x63 = 2,
    // and diff stays non-zero whatever follows.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Waits for `events` on s until the deadline; false on time-out or cancel.
bool wait_ready(socket_t s, short events, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>* cancel) {
    for (;;) {
        if (cancel && cancel->load()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd_t p{};
        p.fd = s;
        p.events = events;
        // Waits in slices of at most 100 ms so that a cancel is noticed soon. With 250 ms left the
        // slices are about 100, 100 and 50 ms.
        const int r = poll_sockets(&p, static_cast<int>(std::min<long long>(left.count(), 100)));
        // A hang-up or socket error also counts as ready; the accept or recv that follows then
        // reports it.
        if (r > 0) return true;
    }
}

// Repeats because send may take only part of the data. A failure ends it silently: the page is
// only information for the user, and the outcome of the sign-in does not depend on its arrival.
void send_all(socket_t s, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
#ifdef _WIN32
        const int n = ::send(s, data.data() + off, static_cast<int>(data.size() - off), 0);
#else
        // Without MSG_NOSIGNAL, a browser that has already closed the connection would raise
        // SIGPIPE and by default end the program.
        const ssize_t n = ::send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
#endif
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Sends a complete small page. text goes into the HTML unescaped, so pass fixed wording and
// nothing taken from the request.
void answer(socket_t s, int status, const char* reason, const std::string& text) {
    const std::string page = "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Tavolin</title>"
                             "</head><body style=\"font-family:'Segoe UI',sans-serif\"><p>" + text + "</p></body></html>";
    // Content-Length must be in bytes, which size() gives for UTF-8; an umlaut counts as two.
    send_all(s, "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n"
                    "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page);
}

}  // namespace

LoopbackListener::LoopbackListener() {
    ensure_winsock();
    socket_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == TAVOLIN_BAD_SOCKET) throw OAuthError("Für die Anmeldung kann kein lokaler Port geöffnet werden.");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one. getsockname below overwrites addr with the real
    // port, which is read from there afterwards.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Closed by hand, because the destructor does not run for an object whose constructor
        // throws.
        close_socket(s);
        throw OAuthError("Für die Anmeldung kann kein lokaler Port geöffnet werden.");
    }
    fd_ = static_cast<long long>(s);
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ != -1) close_socket(sock(fd_));
}

std::string LoopbackListener::redirect_uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// Serves one connection after another until one asks for the path "/". Malformed requests and
// other paths are answered and skipped; the first request for "/" decides, by returning its code
// or by throwing. All connections share the one deadline.
std::string LoopbackListener::wait_for_code(const std::string& state, std::chrono::milliseconds timeout,
                                            const std::atomic<bool>* cancel) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!wait_ready(sock(fd_), POLLIN, deadline, cancel)) {
            // wait_ready returns false for a cancel and for a time-out alike, so the flag is read
            // again to choose the message.
            if (cancel && cancel->load()) throw tavolin::TimeoutError("Die Anmeldung wurde abgebrochen.");
            throw tavolin::TimeoutError("Die Anmeldung im Browser wurde nicht rechtzeitig abgeschlossen.");
        }
        const socket_t c = ::accept(sock(fd_), nullptr, nullptr);
        if (c == TAVOLIN_BAD_SOCKET) continue;
        // Closes this connection at the end of each round, whether by continue, return or
        // exception.
        struct Closer {
            socket_t c;
            ~Closer() { close_socket(c); }
        } closer{c};
        // The request head, at most 8 KiB, within 10 s.
        std::string head;
        // A connection that sends nothing holds up the others for 10 s at most, or less if the
        // whole sign-in has less time left.
        const auto read_deadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        char buf[2048];
        // The size is tested before each read, so a head of 8191 bytes can still grow by one
        // buffer to 10239. Whatever has arrived when the loop ends, complete or not, goes to the
        // parser below.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 &&
               wait_ready(c, POLLIN, read_deadline, cancel)) {
            const auto n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        // For "GET /?code=x HTTP/1.1" sp1 is 3 and sp2 is 12, so target is "/?code=x", qm is 1 and
        // query is "code=x".
        const auto sp1 = line.find(' ');
        const auto sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || line.substr(0, sp1) != "GET") {
            answer(c, 400, "Bad Request", "Ungültige Anfrage.");
            continue;
        }
        const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto qm = target.find('?');
        if (target.substr(0, qm) != "/") {  // a favicon or the like: not the redirect
            answer(c, 404, "Not Found", "Nicht gefunden.");
            continue;
        }
        const std::string query = qm == std::string::npos ? std::string() : target.substr(qm + 1);
        const auto got_state = query_param(query, "state");
        const bool state_ok = got_state && same_secret(*got_state, state);
        // Checked before error and code are looked at, so neither is used from a request that does
        // not carry this sign-in's state. A mismatch ends the wait instead of going on to the next
        // connection.
        if (!state_ok) {
            answer(c, 400, "Bad Request", "Diese Antwort gehört nicht zu der Anmeldung, die Tavolin begonnen hat.");
            throw OAuthError("Die Antwort auf die Anmeldung gehört nicht zu dieser Anmeldung (state stimmt nicht) "
                             "und wurde abgewiesen. Bitte die Anmeldung neu starten.");
        }
        if (const auto error = query_param(query, "error")) {
            answer(c, 200, "OK", "Die Anmeldung wurde nicht abgeschlossen. Sie können dieses Fenster schließen.");
            std::string why = *error;
            if (auto d = query_param(query, "error_description"); d && !d->empty()) why += " – " + d->substr(0, 300);
            // Line breaks and other control characters from the query become spaces in the
            // message. The cast matters: where char is signed, the bytes of an umlaut are negative
            // and would be replaced too.
            for (char& ch : why)
                if (static_cast<unsigned char>(ch) < 0x20) ch = ' ';
            throw OAuthError("Die Anmeldung wurde abgelehnt oder abgebrochen: " + why);
        }
        const auto code = query_param(query, "code");
        // An empty code is treated like a missing one, so the caller always gets a non-empty
        // string.
        if (!code || code->empty()) {
            answer(c, 400, "Bad Request", "Die Antwort enthält keinen Anmeldecode.");
            throw OAuthError("Die Antwort auf die Anmeldung enthält keinen Anmeldecode.");
        }
        answer(c, 200, "OK", "Die Anmeldung ist abgeschlossen. Sie können dieses Fenster schließen und zu Tavolin "
                             "zurückkehren.");
        return *code;
    }
}

}  // namespace oauth
