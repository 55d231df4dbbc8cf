/*
 * Answers HTTP requests over TLS or plain TCP from one background thread, one connection after
 * another. The constructor listens and starts serve(), which passes each accepted socket to
 * handle(); that reads a request, records it, picks an answer and writes it. Routes, handler and
 * the record are shared with the test's thread under mutex_, so answers can be changed while the
 * server runs. The destructor ends the thread before it frees what the thread uses.
 */
#include "tests/support/https_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/fs.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_socket.hpp"

namespace tavolin_test {

namespace {

// tolower() is undefined for negative char values, hence the unsigned char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim_sp(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// False as soon as SSL_write fails; part of the data may have gone out by then.
bool write_all(SSL* ssl, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const int n = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<std::size_t>(data.size() - off, 1 << 20)));
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return {};
}

HttpsServer::HttpsServer(Mode mode) : mode_(mode) {
    const TestPki& pki = test_pki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tavolin::u8string(pki.localhost.cert).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tavolin::u8string(pki.localhost.key).c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("https server: certificate setup failed");
    ctx_ = ctx;

    // Listening starts before the thread, so port_ is set and clients can connect once the
    // constructor returns.
    listen_fd_ = sock::listen_loopback(16, port_);
    thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
    // serve() looks at stop_ between connections, about every 50 ms when idle. Socket and context
    // may go only after the join, because the thread uses both.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) sock::close_socket(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void HttpsServer::set_handler(std::function<HttpResponse(const HttpRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void HttpsServer::set(const std::string& path, HttpResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
}

std::string HttpsServer::base_url() const {
#ifdef _WIN32
    // libcurl's Schannel back end matches only DNS names of a certificate, never its IP address.
    const std::string host = "localhost:";
#else
    const std::string host = "127.0.0.1:";
#endif
    return (mode_ == Mode::plain ? "http://" : "https://") + host + std::to_string(port_);
}

std::filesystem::path HttpsServer::ca_file() const { return test_pki().ca_file; }

std::vector<HttpRequest> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::serve() {
    sock::block_sigpipe_on_this_thread();
    while (!stop_) {
        if (!sock::readable_within(listen_fd_, 50)) continue;
        const int fd = sock::accept_one(listen_fd_);
        if (fd < 0) continue;
        handle(fd);
        sock::close_gracefully(fd);
    }
}

void HttpsServer::handle(int fd) {
    sock::set_receive_timeout(fd, 5);
    SSL* ssl = nullptr;
    if (mode_ == Mode::tls) {
        ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate ends here, before anything is recorded in
        // requests_. The OpenSSL error queue belongs to the thread, so it is emptied for the next
        // connection.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ERR_clear_error();
            return;
        }
    }
    auto read_some = [&](char* buf, int size) {
        return ssl ? SSL_read(ssl, buf, size) : static_cast<int>(sock::receive(fd, buf, static_cast<std::size_t>(size)));
    };
    auto write_out = [&](const std::string& data) {
        return ssl ? write_all(ssl, data) : sock::send_all(fd, data.data(), data.size());
    };
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
        const int n = read_some(buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    const auto head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
        // pos is on the line break before the next header line. The last header ends at head_end,
        // which stops the loop; a request without headers starts there and skips it.
        std::size_t pos = in.find("\r\n");
        const std::string first = in.substr(0, pos);
        const auto sp1 = first.find(' ');
        const auto sp2 = first.find(' ', sp1 + 1);
        if (sp1 != std::string::npos && sp2 != std::string::npos) {
            req.method = first.substr(0, sp1);
            // The path keeps its query: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", and a route must
            // match that exactly.
            req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        }
        while (pos < head_end) {
            const std::size_t next = in.find("\r\n", pos + 2);
            const std::string line = in.substr(pos + 2, next - pos - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) req.headers.emplace_back(line.substr(0, colon), trim_sp(line.substr(colon + 1)));
            pos = next;
        }
    }
    if (head_end != std::string::npos) {
        // Without Content-Length, atoll("") gives 0 and the body is cut to nothing. A negative
        // value becomes huge as size_t and is capped at 1 MiB.
        const std::size_t want = std::min<std::size_t>(
            static_cast<std::size_t>(std::atoll(req.header("Content-Length").c_str())), 1 << 20);
        // Part of the body may have arrived with the head.
        req.body = in.substr(head_end + 4);
        while (req.body.size() < want) {
            const int n = read_some(buf, sizeof buf);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        if (req.body.size() > want) req.body.resize(want);
    }
    HttpResponse resp;
    std::function<HttpResponse(const HttpRequest&)> handler;
    bool routed = false;
    {
        // The handler is copied here and called after the lock is released, so it can call set()
        // or requests() itself without deadlock. Recording comes before the answer: a client that
        // has its response finds its request in requests().
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
        const auto it = routes_.find(req.path);
        handler = handler_;
        if (it != routes_.end()) {
            resp = it->second;
            routed = true;
        } else if (handler) {
        } else {
            resp.status = 404;
            resp.reason = "Not Found";
            resp.body = "not found";
        }
    }
    if (!routed && handler) resp = handler(req);
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
    out += "Connection: close\r\n";
    if (resp.send_content_length) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    // HEAD gets the same headers, including the body's length, but no body.
    if (write_out(out) && req.method != "HEAD") write_out(resp.body);
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    }
}

}  // namespace tavolin_test
