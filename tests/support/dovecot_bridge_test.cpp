// The message format between the Windows tests and tavolin-dovecot-bridge, and (on Linux)
// the bridge itself: who may use it, what it refuses, and that no Dovecot outlives its
// connection or the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_socket.hpp"
#include "tests/support/dovecot_wire.hpp"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"

// Feeds the message reader with in-memory streams and drives a real bridge process over loopback
// sockets. from() hands a string to the reader in pieces of a chosen size. The Bridge fixture
// spawns the binary, waits for its address file and takes port and token from it; a connection
// then has to send hello() before the bridge answers other requests. TearDown stops and reaps the
// process through pid_, so a test that does this itself must set pid_ to 0.
extern char** environ;
#endif

namespace wire = tavolin_test::wire;

namespace {

// A chunk of 3 hands out 7 bytes as 3, 3, 1 and then 0, which the reader takes as the end. The
// position sits behind a shared pointer because a non-mutable lambda cannot change its own copy,
// and copies of the source go on from the same place.
wire::Reader::Source from(const std::string& data, std::size_t chunk = 3) {
    auto pos = std::make_shared<std::size_t>(0);
    return [data, pos, chunk](char* buf, std::size_t n) {
        const std::size_t k = std::min({n, chunk, data.size() - *pos});
        data.copy(buf, k, *pos);
        *pos += k;
        return k;
    };
}

}  // namespace

TEST(DovecotWire, MessagesSurviveAnySplitOfTheStream) {
    // A NUL and a newline inside an item, an empty item and a message without items pass only if
    // the reader goes by the lengths, not by separators. The length 5 keeps the text after the
    // NUL.
    const std::vector<std::vector<std::string>> sent = {
        {"hello", std::string("a\0b\nc", 5), ""}, {}, {std::string(100000, 'x')}};
    std::string stream;
    for (const auto& m : sent) stream += wire::encode(m);
    // Single bytes split every number; the largest chunk can deliver several messages at once, and
    // the reader must then keep the rest for the next call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
        wire::Reader r(from(stream, chunk));
        std::vector<std::string> got;
        for (const auto& m : sent) {
            ASSERT_TRUE(r.next(got));
            EXPECT_EQ(got, m);
        }
        EXPECT_FALSE(r.next(got));
    }
}

TEST(DovecotWire, MalformedOversizedAndCutMessagesAreRefused) {
    // Limits of 4 items and 10 bytes.
    const struct {
        std::string stream;
        const char* why;
    } cases[] = {
        {"2\n3\nabc", "cut off in the item list"},
        {"1\n10\nabc", "cut off in an item"},
        {"1", "cut off in the count"},
        {"\n", "empty count"},
        {"x\n", "not a number"},
        {"-1\n", "negative"},
        {"1 \n", "trailing space"},
        {"12345678901\n", "eleven digits"},
        {"5\n", "too many items"},
        {"1\n11\n", "one item over the limit"},
        {"2\n6\nabcdef5\n", "items over the limit together"},
        {"99999999999999999999\n", "a count that would overflow"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        wire::Reader r(from(c.stream), 4, 10);
        // A row passes only with wire::Error. In "2\n6\nabcdef5\n" the 6 bytes read and the 5
        // announced make 11, over the limit of 10, so it is refused although the second item's
        // bytes never come.
        EXPECT_THROW(r.next(got), wire::Error) << c.why;
    }
    std::vector<std::string> got;
    // Four items and 1 + 1 + 1 + 7 = 10 bytes: both limits are reached exactly and still allowed.
    wire::Reader at_limit(from("4\n1\na1\nb1\nc7\n1234567"), 4, 10);
    ASSERT_TRUE(at_limit.next(got));
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "1234567"}));
}

#ifndef _WIN32

namespace {

namespace fs = std::filesystem;

bool port_accepts(int port) {
    const int s = tavolin_test::sock::connect_loopback(port);
    if (s < 0) return false;
    tavolin_test::sock::close_socket(s);
    return true;
}

bool closes_within(int port, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!port_accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A file that does not exist gives an empty string, which SetUp relies on while it waits for the
// address.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = (tmp_.path() / "address").string();
        const std::string bin = TAVOLIN_DOVECOT_BRIDGE_BIN;
        char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>(file.c_str()), nullptr};
        ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ), 0);
        // At most 200 waits of 25 ms, or 5 seconds. The bridge renames the finished file into
        // place, so text that is not empty is complete.
        for (int i = 0; i < 200 && slurp(file).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        const std::string text = slurp(file);
        const auto c1 = text.find(':'), c2 = text.rfind(':');
        ASSERT_NE(c2, c1) << text;
        port_ = std::stoi(text.substr(c1 + 1, c2 - c1 - 1));
        token_ = text.substr(c2 + 1);
        while (!token_.empty() && token_.back() == '\n') token_.pop_back();
    }
    void TearDown() override {
        // If SetUp failed before the spawn, pid_ is 0, and kill with 0 would signal the whole
        // process group of the tests. The wait also lets the bridge finish before tmp_ is deleted.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int connect_bridge() {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }
    static void send_raw(int s, const std::string& data) {
        ASSERT_EQ(::send(s, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
    }
    // The reply, or {} when the bridge closed the connection.
    static std::vector<std::string> ask(int s, const std::vector<std::string>& request) {
        send_raw(s, wire::encode(request));
        wire::Reader r([s](char* buf, std::size_t n) {
            const ssize_t got = ::recv(s, buf, n, 0);
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        });
        std::vector<std::string> reply;
        if (!r.next(reply)) return {};
        return reply;
    }
    std::vector<std::string> hello(const std::string& token) {
        const auto& pki = tavolin_test::test_pki();
        // The order is the one start_dovecot reads: the two "0" leave MOVE available and the
        // rawlog off, and the empty string means no JWT key. Certificate and key travel as text,
        // since the bridge writes its own files from them.
        return {"hello", token, slurp(pki.localhost.cert), slurp(pki.localhost.key), "0", "0", "", "xoauth2"};
    }

    tavolin_test::TempDir tmp_;
    pid_t pid_ = 0;
    int port_ = 0;
    std::string token_;
};

}  // namespace

TEST_F(Bridge, RunsOneDovecotPerConnectionUntilItCloses) {
    const int s = connect_bridge();
    const auto started = ask(s, hello(token_));
    ASSERT_EQ(started.size(), 3u);
    ASSERT_EQ(started[0], "ok") << started[1];
    const int dovecot_port = std::stoi(started[1]);
    EXPECT_TRUE(port_accepts(dovecot_port));

    EXPECT_EQ(ask(s, {"add_user", "anna", "pw"}), std::vector<std::string>{"ok"});
    EXPECT_EQ(ask(s, {"append_many", "anna", "INBOX", "Subject: a\r\n\r\nx\r\n", "01-Jan-2020 10:00:00 +0000", "\\Seen"}),
              std::vector<std::string>{"ok"});
    const auto stored = ask(s, {"messages", "anna", "INBOX"});
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[2], "Subject: a\r\n\r\nx\r\n");
    EXPECT_EQ(stored[3].rfind("\\Seen", 0), 0u) << stored[3];
    EXPECT_EQ(stored[4], "01-Jan-2020 10:00:00 +0000");

    // Names that would leave the server's folder or end a passwd-file field, and unknown or
    // short requests, are answered with an error; the connection stays usable.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"add_user", "../../etc", "pw"},
             {"add_user", "", "pw"},
             {"add_user", "bob", "a:b"},
             {"add_user", "bob", "a\nroot:{PLAIN}x"},
             {"messages", "anna/../x", "INBOX"},
             {"append_many", "anna", "INBOX", "only the bytes"},
             {"run_imap"},
             {"rm -rf"}}) {
        const auto reply = ask(s, bad);
        ASSERT_FALSE(reply.empty()) << bad[0];
        EXPECT_EQ(reply[0], "error") << bad[0];
    }
    EXPECT_FALSE(fs::exists(fs::path(started[2]).parent_path() / "etc"));
    EXPECT_EQ(ask(s, {"folders", "anna"}).at(0), "ok");

    // The test process ends (or crashes): its Dovecot stops.
    ::close(s);
    // The bridge notices the close in its own thread and stops the server then, so port and folder
    // are polled instead of checked once.
    EXPECT_TRUE(closes_within(dovecot_port, std::chrono::seconds(15)));
    for (int i = 0; i < 300 && fs::exists(started[2]); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(started[2]));
}

TEST_F(Bridge, StopAnswersOnceTheServerIsDown) {
    const int s = connect_bridge();
    const auto started = ask(s, hello(token_));
    ASSERT_EQ(started.at(0), "ok");
    EXPECT_EQ(ask(s, {"stop"}), std::vector<std::string>{"ok"});
    // No polling here: serve() destroys the Dovecot before it sends the "ok".
    EXPECT_FALSE(port_accepts(std::stoi(started.at(1))));
    EXPECT_FALSE(fs::exists(started.at(2)));
    ::close(s);
}

TEST_F(Bridge, RefusesAWrongTokenAndAMalformedStream) {
    // The second token keeps the right length, so it gets past the size test and reaches the byte
    // comparison.
    for (const std::string& token : {std::string("falsch"), token_.substr(1) + "0", std::string()}) {
        const int s = connect_bridge();
        const auto reply = ask(s, hello(token));
        ASSERT_EQ(reply.size(), 2u);
        EXPECT_EQ(reply[0], "error");
        EXPECT_NE(reply[1].find("Zugangszeichen"), std::string::npos) << reply[1];
        ::close(s);
    }
    // An oversized message ends the connection without a Dovecot.
    const int s = connect_bridge();
    send_raw(s, "99999999\n");
    char c;
    // The error arises while the first message is read, where serve() sends no reply, so this read
    // finds the stream closed.
    EXPECT_EQ(::recv(s, &c, 1, 0), 0);
    ::close(s);
}

TEST_F(Bridge, StoppingTheBridgeStopsEveryDovecot) {
    std::vector<int> sockets, ports;
    for (int i = 0; i < 2; ++i) {
        sockets.push_back(connect_bridge());
        const auto started = ask(sockets.back(), hello(token_));
        ASSERT_EQ(started.at(0), "ok");
        ports.push_back(std::stoi(started.at(1)));
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    // Already reaped: TearDown must not signal a pid that may belong to another process by now.
    pid_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int port : ports) EXPECT_TRUE(closes_within(port, std::chrono::seconds(15))) << port;
    // Held open until here, so the servers stopped because of the signal and not because their
    // clients left.
    for (int s : sockets) ::close(s);
    EXPECT_FALSE(fs::exists(tmp_.path() / "address"));
}

#endif
