// Runs Dovecot for the Windows tests: a Windows process under Wine cannot start a Linux
// program, so scripts/test-windows starts this one, and dovecot_win.cpp asks it over loopback
// for a private Dovecot per connection, seeds and reads it. The connection owns its Dovecot:
// when the test process ends, crashed or not, its servers stop.
//
//   tavolin-dovecot-bridge ADDRESS_FILE
//
// writes "127.0.0.1:PORT:TOKEN" to ADDRESS_FILE once it listens (the token keeps other local
// users out) and stops every Dovecot on SIGTERM, SIGINT or when its parent ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/dovecot.hpp"
#include "tests/support/dovecot_wire.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;
using namespace tavolin_test;

namespace {

// Accepts loopback connections and gives each one a thread that runs one Dovecot and answers
// requests until the peer sends stop, closes or breaks the message format. The first message must
// be a hello with the right token; after it serve() passes each request to handle() and puts "ok"
// before the result or turns an exception into an "error" reply. main() polls the listener
// together with this pipe, which the signal handler writes to, and on a stop shuts down the
// sockets in client_fds and waits for that set to empty.
int stop_pipe[2] = {-1, -1};

// Only write() is called here because it is async-signal-safe, which locks and streams are not.
// The byte stays in the pipe, so the poll in main wakes even if the signal came just before it.
void on_signal(int) {
    const char c = 's';
    [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &c, 1);
}

std::string token_text;

std::mutex clients_mutex;
std::condition_variable clients_done;
std::set<int> client_fds;

// send() may take only part of the data: of 10 bytes it may take 6, and the next round sends 4
// from offset 6. MSG_NOSIGNAL makes a vanished peer an error return instead of a signal.
void send_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("send failed");
        off += static_cast<std::size_t>(n);
    }
}

// User names become folder names and passwd-file fields: nothing that leaves the folder or
// ends a field.
void check_user(const std::string& name) {
    // A leading dot is refused, which covers ".." and "../../etc"; a name like "anna/../x" fails
    // the character check below, since '/' is not in its list.
    bool ok = !name.empty() && name.size() <= 64 && name[0] != '.';
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == '+')) ok = false;
    if (!ok) throw std::runtime_error("ungültiger Benutzername: " + name);
}

void check_password(const std::string& password) {
    // The explicit length 4 keeps the final NUL in the set of refused characters. "a:b" is refused
    // because ':' separates the fields, and a line break would start a new entry.
    if (password.find_first_of(std::string(":\r\n\0", 4)) != std::string::npos)
        throw std::runtime_error("Passwort mit ':' oder Zeilenende passt nicht in die passwd-Datei");
}

std::string flags_text(const std::vector<std::string>& flags) {
    std::string out;
    for (const auto& f : flags) out += (out.empty() ? "" : " ") + f;
    return out;
}

std::vector<std::string> split_flags(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string f; in >> f;) out.push_back(f);
    return out;
}

void need(const std::vector<std::string>& req, std::size_t n) {
    if (req.size() != n) throw std::runtime_error("falsche Zahl von Argumenten für " + req[0]);
}

std::vector<std::string> handle(Dovecot& d, const std::vector<std::string>& req) {
    const std::string& cmd = req[0];
    if (cmd == "add_user") {
        need(req, 3);
        check_user(req[1]);
        check_password(req[2]);
        d.add_user(req[1], req[2]);
        return {};
    }
    if (cmd == "append_many") {
        // Command, user and folder come first, then three strings per mail: 6 strings carry one
        // mail, 3 carry none, 4 are refused. The size < 3 test must come first, as 2 - 3 wraps
        // around to the largest std::size_t, which is divisible by 3.
        if (req.size() < 3 || (req.size() - 3) % 3 != 0) throw std::runtime_error("append_many: falsche Argumente");
        check_user(req[1]);
        std::vector<Dovecot::Seed> seeds;
        for (std::size_t i = 3; i < req.size(); i += 3) seeds.push_back({req[i], req[i + 1], split_flags(req[i + 2])});
        d.append_many(req[1], req[2], seeds);
        return {};
    }
    if (cmd == "create_folder" || cmd == "delete_folder") {
        need(req, 3);
        check_user(req[1]);
        if (cmd == "create_folder") d.create_folder(req[1], req[2]);
        else d.delete_folder(req[1], req[2]);
        return {};
    }
    if (cmd == "messages") {
        need(req, 3);
        check_user(req[1]);
        std::vector<std::string> out;
        // Each message becomes four strings in a row, so with the "ok" in front a folder of two
        // messages gives 9.
        for (auto& m : d.messages(req[1], req[2])) {
            out.push_back(std::move(m.uid));
            out.push_back(std::move(m.bytes));
            out.push_back(flags_text(m.flags));
            out.push_back(std::move(m.internal_date));
        }
        return out;
    }
    if (cmd == "folders") {
        need(req, 2);
        check_user(req[1]);
        return d.folders(req[1]);
    }
    if (cmd == "client_bytes") {
        need(req, 2);
        check_user(req[1]);
        return {d.client_bytes(req[1])};
    }
    if (cmd == "clear_rawlog") {
        need(req, 1);
        d.clear_rawlog();
        return {};
    }
    if (cmd == "run_imap") {
        need(req, 3);
        check_user(req[1]);
        return {d.run_imap(req[1], req[2])};
    }
    if (cmd == "log_text") {
        need(req, 1);
        return {d.log_text()};
    }
    throw std::runtime_error("unbekannter Befehl: " + cmd.substr(0, 40));
}

// hello TOKEN CERT_PEM KEY_PEM WITHOUT_MOVE RAWLOG OAUTH_JWT_KEY OAUTH_MECHANISMS
std::unique_ptr<Dovecot> start_dovecot(const std::vector<std::string>& hello, const fs::path& cert_dir) {
    if (hello.size() != 8 || hello[0] != "hello") throw std::runtime_error("Begrüßung erwartet");
    // CRYPTO_memcmp needs equal lengths, hence the size test; its run time does not depend on
    // where the bytes differ. No key is written and no server starts before this passes.
    if (hello[1].size() != token_text.size() ||
        CRYPTO_memcmp(hello[1].data(), token_text.data(), token_text.size()) != 0)
        throw std::runtime_error("falsches Zugangszeichen");
    DovecotOptions o;
    o.cert_file = cert_dir / "server.crt";
    o.key_file = cert_dir / "server.key";
    std::ofstream(o.cert_file, std::ios::binary) << hello[2];
    std::ofstream(o.key_file, std::ios::binary) << hello[3];
    // Dovecot reads them after dropping privileges.
    fs::permissions(o.cert_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(o.key_file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    o.without_move = hello[4] == "1";
    o.rawlog = hello[5] == "1";
    o.oauth_jwt_key = hello[6];
    o.oauth_mechanisms = hello[7];
    return std::make_unique<Dovecot>(o);
}

void serve(int fd) {
    // A return of 0 tells the reader that the stream has ended. recv gives 0 when the peer closes
    // and also after main's shutdown() of the socket, so both lead to the same cleanup.
    wire::Reader reader([fd](char* buf, std::size_t n) -> std::size_t {
        for (;;) {
            const ssize_t got = ::recv(fd, buf, n, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw wire::Error("recv failed");
            return static_cast<std::size_t>(got);
        }
    });
    const fs::path cert_dir = make_temp_dir("tavolin-bridge");
    try {
        std::vector<std::string> req;
        std::unique_ptr<Dovecot> dovecot;
        if (reader.next(req)) {
            // A refused hello or a Dovecot that fails to start is reported to the peer; dovecot
            // then stays null, the request loop is skipped and the connection closes.
            try {
                dovecot = start_dovecot(req, cert_dir);
                send_all(fd, wire::encode({"ok", std::to_string(dovecot->port()), dovecot->dir().string()}));
            } catch (const wire::Error&) {
                throw;
            } catch (const std::exception& e) {
                send_all(fd, wire::encode({"error", e.what()}));
            }
        }
        while (dovecot && reader.next(req)) {
            if (req.empty()) throw wire::Error("leere Nachricht");
            if (req[0] == "stop" && req.size() == 1) {
                // As on Linux, the server is gone when the owner's destructor returns.
                dovecot.reset();
                send_all(fd, wire::encode({"ok"}));
                break;
            }
            std::vector<std::string> reply;
            try {
                reply = handle(*dovecot, req);
                reply.insert(reply.begin(), "ok");
            } catch (const std::exception& e) {
                reply = {"error", e.what()};
            }
            send_all(fd, wire::encode(reply));
        }
    } catch (const std::exception& e) {
        std::cerr << "dovecot bridge: connection ended: " << e.what() << "\n";
    }
    // The Dovecot lives inside the try block, so it is already destroyed when its certificate
    // folder goes. The error code form of remove_all keeps a failure from throwing out of the
    // thread, which would terminate the whole bridge.
    std::error_code ec;
    fs::remove_all(cert_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tavolin-dovecot-bridge ADDRESS_FILE\n";
        return 2;
    }
    // Never outlive the script that started us.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // If the parent ended before prctl took effect, no signal will come; a process handed to init
    // sees 1 as its parent.
    if (::getppid() == 1) return 1;

    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) return 1;
    for (unsigned char b : raw) {
        // Two digits and the terminating NUL: byte 10 becomes "0a", so the 24 random bytes give a
        // token of 48 characters.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        token_text += hex;
    }
    test_pki();  // once, before the threads

    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 64) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::perror("dovecot bridge: listen");
        return 1;
    }
    {
        const fs::path file = argv[1];
        // The address is written under another name and renamed once it is complete and limited to
        // its owner, so a process waiting for the file never reads half a line. The inner block
        // closes the stream before that.
        const fs::path tmp = file.string() + ".tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << "127.0.0.1:" << ntohs(a.sin_port) << ":" << token_text << "\n";
            if (!out) return 1;
        }
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
        fs::rename(tmp, file);
    }

    for (;;) {
        pollfd p[2] = {{lfd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(clients_mutex);
            client_fds.insert(fd);
        }
        std::thread([fd] {
            serve(fd);
            // Erase, close and notify share one lock: main can neither shut down a descriptor
            // number that was closed and reused, nor return while clients_done is still being
            // notified.
            std::lock_guard lock(clients_mutex);
            client_fds.erase(fd);
            ::close(fd);
            clients_done.notify_all();
        }).detach();
    }
    ::close(lfd);
    // Ending every connection lets its thread stop its Dovecot and remove its folders.
    std::unique_lock lock(clients_mutex);
    // shutdown makes a blocked recv in serve() return, while the descriptor stays valid until its
    // own thread closes it.
    for (int fd : client_fds) ::shutdown(fd, SHUT_RDWR);
    // The wait releases the mutex, which the threads need to remove themselves. After 60 seconds
    // main gives up and returns 1.
    clients_done.wait_for(lock, std::chrono::seconds(60), [] { return client_fds.empty(); });
    std::error_code ec;
    fs::remove(argv[1], ec);
    return client_fds.empty() ? 0 : 1;
}
