/*
 * Plays a fixed list of expected commands and canned replies to a TLS client, one connection at a
 * time on a background thread. The constructor opens the port and starts serve(), which accepts,
 * does the handshake, sends the greeting and calls handle() for each command until a step, the
 * client or the destructor ends the connection. Progress through the script carries over from one
 * connection to the next. The log, the mismatches and the progress are shared with the test's
 * thread under mu_, while cv_ announces a closed connection and the shutdown.
 */
#include "tests/support/scripted_imap_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "common/fs.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_socket.hpp"

namespace tavolin_test {

using namespace sock;

namespace {

// Continues after the inserted tag, so the text put in is not searched again. With tag "a1", "$TAG
// OK" becomes "a1 OK".
std::string replace_tag(std::string s, const std::string& tag) {
    for (std::size_t p = 0; (p = s.find("$TAG", p)) != std::string::npos; p += tag.size()) s.replace(p, 4, tag);
    return s;
}

// Only a final '*' is special: "LOGIN *" accepts "LOGIN bob pw" but not "LOGIN", which lacks the
// space.
bool matches(const std::string& expect, const std::string& got) {
    if (expect.empty()) return true;
    if (expect.back() == '*') return got.compare(0, expect.size() - 1, expect, 0, expect.size() - 1) == 0;
    return got == expect;
}

// Reads the size of an IMAP literal announced at the end of a line: "{12}" gives 12, "{12+}" gives
// 12 with non_sync set, meaning the client sends without waiting. "{}" and "{x}" give nothing.
std::optional<std::size_t> literal_at_end(const std::string& line, bool& non_sync) {
    non_sync = false;
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') {
        non_sync = true;
        digits.pop_back();
    }
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoul(digits);
}

}  // namespace

// State of one connection. buf holds bytes that arrived beyond the line or literal handed out
// last, so line() and bytes() can be mixed freely. serve() frees the SSL object and closes the
// socket.
struct ScriptedImapServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string buf;
    ScriptedImapServer* server = nullptr;

    // False at the end of the connection or on an error. Bytes are logged as they arrive, so
    // received() also shows incomplete commands.
    bool fill() {
        char tmp[16384];
        int r = SSL_read(ssl, tmp, sizeof tmp);
        if (r <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(r));
        std::lock_guard<std::mutex> lk(server->mu_);
        server->received_.append(tmp, static_cast<std::size_t>(r));
        return true;
    }
    bool line(std::string& out) {
        std::size_t scanned = 0;  // long lines arrive in many pieces; do not scan them again
        for (;;) {
            auto nl = buf.find("\r\n", scanned);
            if (nl != std::string::npos) {
                out = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                return true;
            }
            // Steps back one byte because the pair may be split: with "a1 NOOP\r" buffered, the
            // search resumes at index 7 and finds the CR LF once the LF is there.
            scanned = buf.empty() ? 0 : buf.size() - 1;
            if (!fill()) return false;
        }
    }
    bool bytes(std::size_t n, std::string& out) {
        while (buf.size() < n)
            if (!fill()) return false;
        out = buf.substr(0, n);
        buf.erase(0, n);
        return true;
    }
    void write(const std::string& s) {
        if (!s.empty()) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    }
};

ScriptedImapServer::ScriptedImapServer(std::vector<ScriptStep> steps, std::string greeting, Cert cert, Order order)
    : steps_(std::move(steps)), greeting_(std::move(greeting)), cert_(cert), order_(order), used_(steps_.size()) {
    // Made here first, so that a failure throws in the test's thread and not inside serve(), where
    // it would end the process.
    test_pki();
    // The port is listening before the constructor returns, so a client may connect at once.
    listen_fd_ = listen_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
}

ScriptedImapServer::~ScriptedImapServer() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set under the lock, or a stalled serve() could check the flag, miss the notification and
        // sleep on.
        stopping_ = true;
    }
    int fd = conn_fd_.load();
    // Meant for a thread blocked in SSL_read, which does not look at stopping_. The listening
    // socket is closed only after the join, as serve() uses it until then.
    if (fd >= 0) shut_down(fd);
    cv_.notify_all();
    thread_.join();
    close_socket(listen_fd_);
}

std::string ScriptedImapServer::received() const {
    std::lock_guard<std::mutex> lk(mu_);
    return received_;
}

std::string ScriptedImapServer::mismatches() const {
    std::lock_guard<std::mutex> lk(mu_);
    return mismatches_;
}

std::size_t ScriptedImapServer::steps_done() const {
    std::lock_guard<std::mutex> lk(mu_);
    return next_;
}

void ScriptedImapServer::wait_closed() const {
    std::unique_lock<std::mutex> lk(mu_);
    // closed_ starts out false, so a call made before any client connects waits too. Running out
    // of time is not reported.
    cv_.wait_for(lk, std::chrono::seconds(5), [this] { return closed_; });
}

void ScriptedImapServer::serve() {
    block_sigpipe_on_this_thread();
    const TestPki& pki = test_pki();
    const CertPair& cp = cert_ == Cert::Localhost ? pki.localhost : cert_ == Cert::WrongHost ? pki.wrong_host
                                                                                              : pki.untrusted;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx, tavolin::u8string(cp.cert).c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, tavolin::u8string(cp.key).c_str(), SSL_FILETYPE_PEM);
    // Without session tickets the server sends no application-level extras after a TLS 1.3
    // handshake, just what the script says.
    SSL_CTX_set_num_tickets(ctx, 0);
    while (!stopping_) {
        if (!readable_within(listen_fd_, 50)) continue;
        int fd = accept_one(listen_fd_);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lk(mu_);
            closed_ = false;
        }
        conn_fd_ = fd;
        Conn c;
        c.fd = fd;
        c.server = this;
        c.ssl = SSL_new(ctx);
        SSL_set_fd(c.ssl, fd);
        bool stall = false;
        // A client that rejects the certificate fails here; no step is used up.
        if (SSL_accept(c.ssl) == 1) {
            c.write(greeting_);
            while (!stopping_) {
                bool go_on = handle(c);
                if (!go_on) {
                    std::lock_guard<std::mutex> lk(mu_);
                    // handle() returns false for a stall as well as for an end, so the step served
                    // last decides. next_ > 0 is needed because last_ is 0 before any step was
                    // served.
                    stall = next_ > 0 && last_ < steps_.size() && steps_[last_].then == ScriptStep::Then::Stall;
                    break;
                }
            }
        }
        if (stall) {  // keep the connection open and silent until the test ends
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [this] { return stopping_.load(); });
        }
        // No SSL_shutdown comes first, so the client sees the connection break off without a TLS
        // closing notice.
        shut_down(fd);
        SSL_free(c.ssl);
        close_socket(fd);
        conn_fd_ = -1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    SSL_CTX_free(ctx);
}

// Serves one command; false when the connection is to end (or stall).
bool ScriptedImapServer::handle(Conn& c) {
    std::string first;
    if (!c.line(first)) return false;
    const auto sp = first.find(' ');
    const std::string tag = first.substr(0, sp);
    std::string command = sp == std::string::npos ? std::string() : first.substr(sp + 1);

    // The step for a command line: the next one, or in any order the first unused that matches.
    auto current = [&](const std::string& got) -> const ScriptStep* {
        std::lock_guard<std::mutex> lk(mu_);
        if (order_ == Order::Strict) return next_ < steps_.size() ? &steps_[next_] : nullptr;
        // When nothing matches, the first unused step is returned so that the mismatch report has
        // something to compare with. The pointers stay valid because steps_ does not change after
        // construction.
        const ScriptStep* fallback = nullptr;
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            if (used_[i]) continue;
            if (matches(steps_[i].expect, got)) return &steps_[i];
            if (!fallback) fallback = &steps_[i];
        }
        return fallback;
    };
    bool non_sync = false;
    std::string line = command;
    // command grows to the whole text while line is just its latest piece. "LOGIN {3}", "bob", "
    // {2}", "pw" end up as "LOGIN {3}\r\nbob {2}\r\npw".
    while (auto n = literal_at_end(line, non_sync)) {
        const ScriptStep* step = current(command);
        // The step is judged on the text so far; its expect must therefore end with the literal's
        // size.
        if (step && step->refuse_literal) break;
        if (!non_sync) c.write("+ go ahead\r\n");
        std::string lit, rest;
        if (!c.bytes(*n, lit) || !c.line(rest)) return false;
        command += "\r\n" + lit + rest;
        line = rest;
    }
    // Literal sizes stay in `command` as the client wrote them: "{n}" CR LF bytes.
    const ScriptStep* step = current(command);
    if (!step) {
        std::lock_guard<std::mutex> lk(mu_);
        mismatches_ += "unscripted: " + command + "\n";
        c.write(tag + " BAD no more script\r\n");
        return true;
    }
    // A mismatch does not use up the step, so the next command is compared with the same one in
    // strict order.
    if (!matches(step->expect, command)) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            mismatches_ += "expected: " + step->expect + "\n     got: " + command + "\n";
        }
        c.write(tag + " BAD unexpected command\r\n");
        return true;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Counted before the reply goes out, so a client that has read the reply finds it in
        // steps_done(). last_ comes from the pointer because next_ is only a count in any order.
        ++next_;
        last_ = static_cast<std::size_t>(step - steps_.data());
        used_[last_] = true;
    }
    c.write(replace_tag(step->reply, tag));
    return step->then == ScriptStep::Then::Continue;
}

}  // namespace tavolin_test
