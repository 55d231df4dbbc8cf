#pragma once
// A small HTTPS server on 127.0.0.1 for the update client's tests: fixed answers per path,
// served with the test CA's "localhost" certificate, one request per connection. It records
// every request so a test can check the headers the client sent. In plain mode it speaks
// HTTP without TLS: a real listening peer for the tests that the client refuses http.
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavolin_test {

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    bool send_content_length = true;                           // false: body ends with the connection
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
};

struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // as far as Content-Length announced it (at most 1 MiB)
    // The first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
};

class HttpsServer {
public:
    enum class Mode { tls, plain };
    explicit HttpsServer(Mode mode = Mode::tls);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Paths without an answer get 404, or the handler's answer when one is set.
    void set(const std::string& path, HttpResponse response);
    void set_handler(std::function<HttpResponse(const HttpRequest&)> handler);
    std::string base_url() const;  // https://127.0.0.1:PORT (localhost on Windows; http:// in plain mode)
    int port() const { return port_; }
    std::filesystem::path ca_file() const;  // the CA that issued the server's certificate
    std::vector<HttpRequest> requests() const;

private:
    void serve();
    void handle(int fd);

    Mode mode_;
    int listen_fd_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::map<std::string, HttpResponse> routes_;
    std::function<HttpResponse(const HttpRequest&)> handler_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace tavolin_test
