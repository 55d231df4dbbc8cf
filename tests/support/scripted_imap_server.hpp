#pragma once
// A scripted IMAP server over TLS (certificate from the test PKI) for what a real server
// will not do on demand: NO and BAD replies, a connection dropped in the middle of a
// literal, folder names as literals, a stalled reply. It records every byte the client
// sent, so tests state the exact command lines on the wire.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavolin_test {

struct ScriptStep {
    enum class Then { Continue, Close, Stall };
    // What the client must send after its tag, literal bytes included; a trailing "*"
    // matches any rest. Empty matches any command.
    std::string expect;
    // Sent back as is; "$TAG" stands for the command's tag.
    std::string reply;
    Then then = Then::Continue;
    // Answer the command's first line instead of sending "+" for its literal.
    bool refuse_literal = false;
};

class ScriptedImapServer {
public:
    enum class Cert { Localhost, WrongHost, Untrusted };
    // Strict: the steps in their order. AnyOrder: each command takes the first unused step it
    // matches, for pipelined clients whose interleaving of commands is not the test's point.
    enum class Order { Strict, AnyOrder };
    explicit ScriptedImapServer(std::vector<ScriptStep> steps, std::string greeting = "* OK scripted server ready\r\n",
                                Cert cert = Cert::Localhost, Order order = Order::Strict);
    ~ScriptedImapServer();
    ScriptedImapServer(const ScriptedImapServer&) = delete;
    ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

    int port() const { return port_; }
    std::string host() const { return "localhost"; }

    // Everything the client sent, over all connections.
    std::string received() const;
    // Commands the script did not expect ("" when the script went as planned).
    std::string mismatches() const;
    // Number of steps the client got through.
    std::size_t steps_done() const;
    // Waits until the server has closed its connection (or gave up after 5 s).
    void wait_closed() const;

private:
    void serve();
    struct Conn;
    bool handle(Conn& c);

    std::vector<ScriptStep> steps_;
    std::string greeting_;
    Cert cert_;
    Order order_;
    std::vector<bool> used_;
    std::size_t last_ = 0;  // the step served last
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> conn_fd_{-1};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string received_;
    std::string mismatches_;
    std::size_t next_ = 0;
    bool closed_ = false;
};

}  // namespace tavolin_test
