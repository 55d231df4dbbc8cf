// Dovecot is a Linux program: a Windows test process (under Wine) cannot start it. Each
// Dovecot here is a connection to tavolin-dovecot-bridge, which scripts/test-windows starts on
// the Linux side (TAVOLIN_DOVECOT_BRIDGE = "127.0.0.1:PORT:TOKEN"); the bridge runs a private
// Dovecot for as long as the connection lasts, with this process's test certificates.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/fs.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/dovecot_wire.hpp"
#include "tests/support/test_ca.hpp"

namespace tavolin_test {
namespace fs = std::filesystem;

namespace {

constexpr std::uintptr_t NO_BRIDGE = 0;

// One request at a time per process, so two threads using one server never interleave their
// messages on its connection.
std::mutex bridge_mutex;

// Testing `in` after the copy catches a file that could not be opened. An empty file leaves the
// flags of `in` alone and gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) throw std::runtime_error("cannot read " + tavolin::u8string(p));
    return ss.str();
}

struct Bridge {
    SOCKET socket;
    std::string token;
};

Bridge connect_bridge() {
    // Winsock must be started before any socket call. The static does it once per process, also
    // when threads race here.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup fehlgeschlagen");
    const char* address = std::getenv("TAVOLIN_DOVECOT_BRIDGE");
    if (!address || !*address)
        throw std::runtime_error(
            "Dovecot läuft unter Windows nur über tavolin-dovecot-bridge: TAVOLIN_DOVECOT_BRIDGE fehlt "
            "(scripts/test-windows setzt es)");
    const std::string text = address;
    const auto c1 = text.find(':'), c2 = text.rfind(':');
    if (c1 == std::string::npos || c2 == c1) throw std::runtime_error("TAVOLIN_DOVECOT_BRIDGE fehlerhaft: " + text);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(std::atoi(text.substr(c1 + 1, c2 - c1 - 1).c_str())));
    // Only a dotted IPv4 address is accepted; a host name such as localhost is not resolved and
    // ends in the error.
    if (inet_pton(AF_INET, text.substr(0, c1).c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("TAVOLIN_DOVECOT_BRIDGE fehlerhaft: " + text);
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw std::runtime_error("socket fehlgeschlagen");
    // Programs the test starts must not keep the server alive after this process ends.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Seeding thousands of mails takes a while; a bridge that hangs must still end the test.
    DWORD timeout_ms = 300000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        // Only address and port go into this message; c2 cuts the token off.
        throw std::runtime_error("tavolin-dovecot-bridge nicht erreichbar unter " + text.substr(0, c2));
    }
    return {s, text.substr(c2 + 1)};
}

// Sends one request and reads one reply, returned without its status word. The Reader lives only
// for this call, so bytes it buffered beyond the reply are lost: the bridge must send nothing
// unasked.
std::vector<std::string> exchange(std::uintptr_t bridge, const std::vector<std::string>& request) {
    if (bridge == NO_BRIDGE) throw std::runtime_error("keine Verbindung zu tavolin-dovecot-bridge");
    const SOCKET s = static_cast<SOCKET>(bridge);
    const std::string data = wire::encode(request);
    std::size_t off = 0;
    while (off < data.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 20));
        const int n = ::send(s, data.data() + off, chunk, 0);
        if (n <= 0) throw std::runtime_error("tavolin-dovecot-bridge: Senden fehlgeschlagen");
        off += static_cast<std::size_t>(n);
    }
    // A result of 0 means the bridge closed the connection, which Reader also takes as the end. A
    // receive timeout arrives as a negative result and becomes an exception.
    wire::Reader reader([s](char* buf, std::size_t n) -> std::size_t {
        const int got = ::recv(s, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
        if (got < 0) throw wire::Error("tavolin-dovecot-bridge: Empfangen fehlgeschlagen (" +
                                       std::to_string(WSAGetLastError()) + ")");
        return static_cast<std::size_t>(got);
    });
    std::vector<std::string> reply;
    if (!reader.next(reply) || reply.empty()) throw std::runtime_error("tavolin-dovecot-bridge: keine Antwort");
    if (reply[0] == "error") throw std::runtime_error(reply.size() > 1 ? reply[1] : "tavolin-dovecot-bridge: Fehler");
    if (reply[0] != "ok") throw std::runtime_error("tavolin-dovecot-bridge: unerwartete Antwort");
    reply.erase(reply.begin());
    return reply;
}

// `results` counts the values after "ok", which exchange() has removed: hello expects 2, the port
// and the folder. The largest size_t, ANY below, skips the check for replies of variable length.
std::vector<std::string> call(std::uintptr_t bridge, const std::vector<std::string>& request, std::size_t results) {
    std::lock_guard lock(bridge_mutex);
    auto reply = exchange(bridge, request);
    if (results != static_cast<std::size_t>(-1) && reply.size() != results)
        throw std::runtime_error("tavolin-dovecot-bridge: falsche Zahl von Werten für " + request[0]);
    return reply;
}

// No real reply reaches this count, since Reader refuses messages above MAX_ITEMS.
constexpr std::size_t ANY = static_cast<std::size_t>(-1);

// The bridge's folder as Wine sees it (drive Z: is the Linux root).
fs::path wine_path(const std::string& linux_path) {
    std::string p = linux_path;
    for (auto& c : p)
        if (c == '/') c = '\\';
    return tavolin::u8path("Z:" + p);
}

}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)) {
    // Both files are read before connecting, so a failure here leaves no socket to close.
    const CertPair cert = options_.server_cert();
    const std::string cert_pem = slurp(cert.cert);
    const std::string key_pem = slurp(cert.key);
    const Bridge bridge = connect_bridge();
    bridge_ = static_cast<std::uintptr_t>(bridge.socket);
    // A throwing constructor gets no destructor call, so stop() has to close the socket here.
    try {
        auto reply = call(bridge_,
                          {"hello", bridge.token, cert_pem, key_pem, options_.without_move ? "1" : "0",
                           options_.rawlog ? "1" : "0", options_.oauth_jwt_key, options_.oauth_mechanisms},
                          2);
        // A nonzero port also tells stop() that the server was started and needs a stop request.
        port_ = std::atoi(reply[0].c_str());
        dir_ = wine_path(reply[1]);
    } catch (...) {
        stop();
        throw;
    }
}

Dovecot::~Dovecot() { stop(); }

// Can be called repeatedly: the first call resets bridge_, so the destructor does nothing after an
// explicit stop. Later requests throw in exchange().
void Dovecot::stop() noexcept {
    if (bridge_ == NO_BRIDGE) return;
    // Waits until the server is down, as on Linux; a process that ends without this (a
    // crash) closes the connection, and the bridge stops the server then.
    try {
        // A failed request must not leave this noexcept function, and the socket is closed either
        // way.
        if (port_ != 0) call(bridge_, {"stop"}, 0);
    } catch (...) {
    }
    ::closesocket(static_cast<SOCKET>(bridge_));
    bridge_ = NO_BRIDGE;
}

fs::path Dovecot::ca_file() const { return test_pki().ca_file; }

void Dovecot::add_user(const std::string& name, const std::string& password) {
    call(bridge_, {"add_user", name, password}, 0);
}

void Dovecot::append(const std::string& user, const std::string& folder, const std::string& bytes,
                     const std::string& internal_date, const std::vector<std::string>& flags) {
    append_many(user, folder, {Seed{bytes, internal_date, flags}});
}

// Sends all mails in one request, three items each: bytes, date, flags. Two mails make 3 + 6 = 9
// items.
void Dovecot::append_many(const std::string& user, const std::string& folder, const std::vector<Seed>& mails) {
    std::vector<std::string> req{"append_many", user, folder};
    for (const auto& m : mails) {
        std::string flags;
        // Flags travel as one item joined by spaces, such as "\Seen \Flagged". A mail without
        // flags still sends an empty item, which keeps the step of three.
        for (const auto& f : m.flags) flags += (flags.empty() ? "" : " ") + f;
        req.push_back(m.bytes);
        req.push_back(m.internal_date);
        req.push_back(flags);
    }
    call(bridge_, req, 0);
}

void Dovecot::create_folder(const std::string& user, const std::string& folder) {
    call(bridge_, {"create_folder", user, folder}, 0);
}

void Dovecot::delete_folder(const std::string& user, const std::string& folder) {
    call(bridge_, {"delete_folder", user, folder}, 0);
}

std::vector<StoredMessage> Dovecot::messages(const std::string& user, const std::string& folder) {
    const auto reply = call(bridge_, {"messages", user, folder}, ANY);
    // Each message takes four items, so 8 give two messages, 6 are refused and 0 mean an empty
    // list.
    if (reply.size() % 4 != 0) throw std::runtime_error("tavolin-dovecot-bridge: messages unvollständig");
    std::vector<StoredMessage> out;
    for (std::size_t i = 0; i < reply.size(); i += 4) {
        StoredMessage m;
        m.uid = reply[i];
        m.bytes = reply[i + 1];
        // Undoes the joining in append_many(); an empty item gives no flags. Here the flags come
        // before the date, in append_many() after it.
        std::istringstream flags(reply[i + 2]);
        for (std::string f; flags >> f;) m.flags.push_back(f);
        m.internal_date = reply[i + 3];
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> Dovecot::folders(const std::string& user) { return call(bridge_, {"folders", user}, ANY); }

// Taking [0] relies on call() having checked that exactly one value came back; run_imap() and
// log_text() do the same.
std::string Dovecot::client_bytes(const std::string& user) const { return call(bridge_, {"client_bytes", user}, 1)[0]; }

void Dovecot::clear_rawlog() const { call(bridge_, {"clear_rawlog"}, 0); }

std::string Dovecot::run_imap(const std::string& user, const std::string& commands) {
    return call(bridge_, {"run_imap", user, commands}, 1)[0];
}

std::string Dovecot::log_text() const { return call(bridge_, {"log_text"}, 1)[0]; }

}  // namespace tavolin_test
