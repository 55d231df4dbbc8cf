// The online storage connector. Real rclone against a real WebDAV peer (rclone serve webdav)
// for set-up, connection check and copy; a small stand-in rclone only for what a real peer
// cannot be made to do on demand (sign-in output, failures, hangs).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud_sync/cloud_sync.hpp"
#include "tests/support/test_socket.hpp"
#include "tests/support/tempdir.hpp"

// POSIX leaves it to the program to declare this; posix_spawnp needs it to hand the environment
// on.
extern char** environ;

namespace cs = cloud_sync;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A missing or unreadable file gives an empty string rather than an error. Several tests use this,
// for example to see that a process has no /proc entry any more.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates missing parent folders and replaces the old content, but an existing file keeps its
// mode. The stream is closed before return, so a child started next sees the whole text.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns a marker when nothing is thrown, so a comparison with an expected message fails and
// shows why. Any other exception type passes through and fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const cs::CloudSyncError& e) {
        return e.what();
    }
    return "<kein Fehler>";
}

// Global settings of the connector, reset around every test.
class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // The folder starts empty, so no bundled rclone is found and the tests with a real peer
        // take the one on PATH. FakeRcloneTest puts its script here.
        cs::set_resource_dir(resources.path());
        cs::set_time_limits(cs::TimeLimits{});
        // The blank and the umlauts are deliberate: the path is passed to rclone as an argument
        // and must arrive in one piece.
        profile = root.path() / "Profiles" / "Büro Müller";
        fs::create_directories(profile);
    }
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        cs::set_time_limits(cs::TimeLimits{});
    }
    std::string old_path;
    tavolin_test::TempDir resources{"tavolin-res-"};
    tavolin_test::TempDir root{"tavolin-cs-"};
    fs::path profile;
};

// ---- real rclone against a real WebDAV server -------------------------------------------

int free_port() {
    // Binds to port 0 so that the system picks a free port, reads back which one it was, and
    // closes the socket so that rclone can bind it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Tries a real connection, so true means a server is accepting, not merely that the process
// exists.
bool port_open(int port) {
    const int s = tavolin_test::sock::connect_loopback(port);
    if (s < 0) return false;
    tavolin_test::sock::close_socket(s);
    return true;
}

class WebDavTest : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        port = free_port();
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        const std::string log = (server_root.path().parent_path() / (server_root.path().filename().string() + ".log")).string();
        // No shell is involved, so the quotes, blank and $HOME in the password reach rclone
        // literally. The strings own the memory argv points to, so args must not change until the
        // process has been started.
        std::vector<std::string> args = {"rclone",  "serve",   "webdav", served.string(), "--addr",
                                         addr,      "--user",  user,     "--pass",         password};
        fs::create_directories(served);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Sends the server's standard output and standard error to /dev/null, so they do not mix
        // with the test output.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&server_pid, "rclone", &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // Waits at most 200 times 25 ms, about five seconds, and stops as soon as the port
        // answers.
        for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(port_open(port)) << "rclone serve webdav did not start";
        url = "http://" + addr + "/";
    }
    void TearDown() override {
        // The test matters when the start failed: kill with -1 would signal every process this
        // user may signal.
        if (server_pid > 0) {
            ::kill(server_pid, SIGTERM);
            // Waiting for the exit reaps the child and makes sure the server is gone before its
            // folder is deleted with the fixture.
            int st = 0;
            ::waitpid(server_pid, &st, 0);
        }
        ConnectorTest::TearDown();
    }
    tavolin_test::TempDir server_root{"tavolin-dav-"};
    // Built from server_root, so it has to be declared after it: members are initialized in the
    // order of their declaration.
    fs::path served = server_root.path() / "dav";
    std::string user = "archiv";
    // Quotes, a blank, a semicolon and $HOME would each be changed or split if the password ever
    // passed through a shell or were quoted wrongly.
    std::string password = "Geh eim-äß'\"$HOME;1";
    int port = 0;
    pid_t server_pid = -1;
    std::string url;
};

}  // namespace

TEST_F(WebDavTest, ConfigureCheckAndCopy) {
    EXPECT_FALSE(cs::is_connected(profile));
    cs::configure_webdav(profile, url, user, password);

    const std::string conf = slurp(profile / "rclone.conf");
    EXPECT_NE(conf.find("[online]"), std::string::npos);
    EXPECT_NE(conf.find("type = webdav"), std::string::npos);
    EXPECT_NE(conf.find("vendor = other"), std::string::npos);
    // rclone stores passwords in obscured form, so the typed text must not appear in the file.
    EXPECT_EQ(conf.find(password), std::string::npos) << "plain password in rclone.conf";
    EXPECT_TRUE(cs::is_connected(profile));

    const fs::path target = root.path() / "Archiv";
    spit(target / "Anna Schäfer" / "2024-03-01_Angebot für Büro.eml", "From: a\r\n\r\nHallo\r\n");
    spit(target / "Zoë" / "2023-12-24_Grüße.eml", std::string(300000, 'x'));
    // The last argument names the online folder that receives the copy, so the files appear under
    // served / "Büro_Müller" with their subfolders kept.
    cs::sync(profile, target, "Büro_Müller");
    EXPECT_EQ(slurp(served / "Büro_Müller" / "Anna Schäfer" / "2024-03-01_Angebot für Büro.eml"),
              "From: a\r\n\r\nHallo\r\n");
    EXPECT_EQ(fs::file_size(served / "Büro_Müller" / "Zoë" / "2023-12-24_Grüße.eml"), 300000u);

    // A copy never deletes online what is gone locally.
    fs::remove_all(target / "Zoë");
    // The second run needs something new to copy; otherwise a sync that did nothing would also
    // leave the old file in place and pass.
    spit(target / "Neu" / "2024-05-05_x.eml", "neu");
    cs::sync(profile, target, "Büro_Müller");
    EXPECT_TRUE(fs::exists(served / "Büro_Müller" / "Zoë" / "2023-12-24_Grüße.eml"));
    EXPECT_TRUE(fs::exists(served / "Büro_Müller" / "Neu" / "2024-05-05_x.eml"));

    // Configuring again replaces the remote.
    cs::configure_webdav(profile, url, user, "anders");
    const std::string conf2 = slurp(profile / "rclone.conf");
    // The first and last match are the same position, so the section was replaced and not added a
    // second time.
    EXPECT_EQ(conf2.find("[online]"), conf2.rfind("[online]"));
}

TEST_F(WebDavTest, WrongPasswordFailsWithoutShowingIt) {
    const std::string wrong = "falsch-Passwort-42";
    // Storing a wrong password succeeds, since the set-up does not log in; the error first appears
    // when sync copies.
    cs::configure_webdav(profile, url, user, wrong);
    const fs::path target = root.path() / "Archiv";
    spit(target / "A" / "m.eml", "x");
    const std::string msg = message_of([&] { cs::sync(profile, target, "P"); });
    // The prefix names the rclone arguments without the --config pair. The rest is rclone's own
    // text, so only the beginning is compared.
    EXPECT_EQ(msg.rfind("rclone-Fehler (copy " + target.string() + " online:P): ", 0), 0u) << msg;
    EXPECT_EQ(msg.find(wrong), std::string::npos) << msg;
    const std::string conf = slurp(profile / "rclone.conf");
    const auto at = conf.find("pass = ");
    ASSERT_NE(at, std::string::npos);
    const std::string obscured = conf.substr(at + 7, conf.find('\n', at) - at - 7);
    ASSERT_FALSE(obscured.empty());
    EXPECT_EQ(msg.find(obscured), std::string::npos) << msg;
    // The failed copy must not have left the file on the server.
    EXPECT_FALSE(fs::exists(served / "P" / "A" / "m.eml"));
}

TEST_F(ConnectorTest, ConnectionCheckWithRealRclone) {
    // Only other remotes, one of them ending in "online": not connected.
    spit(profile / "rclone.conf", "[backup]\ntype = local\n\n[myonline]\ntype = local\n");
    EXPECT_FALSE(cs::is_connected(profile));
    spit(profile / "rclone.conf", "[backup]\ntype = local\n\n[online]\ntype = local\n");
    EXPECT_TRUE(cs::is_connected(profile));
}

// ---- a stand-in rclone in the resource folder -------------------------------------------

namespace {

// Logs each call with every argument in brackets, so blanks inside one stay visible, and then acts
// by subcommand and by the word in the file "mode" beside it. The log line is written before the
// --config pair is dropped, so it still shows that pair. Without a mode file the normal branch
// runs. In "hang" mode, authorize also stores the process id of its sleep, for the test that
// checks the child's own children.
const char* FAKE_RCLONE = R"SH(#!/bin/sh
dir=$(dirname "$0")
{ printf 'CALL %s' "$0"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/calls.log"
mode=$(cat "$dir/mode" 2>/dev/null)
if [ "$1" = "--config" ]; then shift 2; fi
case "$1" in
obscure)
  cat > "$dir/stdin.txt"
  case "$mode" in
  obscure_fail) echo "obscure kaputt" >&2; exit 1;;
  obscure_empty) printf '  \n'; exit 0;;
  obscure_dash) echo "-dashedObscured"; exit 0;;
  esac
  echo "  OBSCURED-XYZ  "; exit 0;;
authorize)
  case "$mode" in
  ok|token_create_fail) echo "If your browser doesn't open automatically go to the following link"
      echo "Paste the following into your remote machine --->"
      echo '{"access_token":"TOKEN-123","expiry":"2030-01-01"}'
      echo "<---End paste";;
  wrong_order) echo "<---End paste tok Paste the following into your remote machine --->";;
  blank) printf 'Paste the following into your remote machine --->  \n\t <---End paste\n';;
  nomarkers) echo "Paste the following into your remote machine ---> TOKEN-123";;
  fail) echo "Paste the following into your remote machine ---> TOKEN-123 <---End paste"
        echo "  Anmeldung abgebrochen  " >&2; exit 3;;
  fail_stdout) echo " nur stdout "; exit 2;;
  hang) sleep 30 & echo $! > "$dir/sleeper.pid"; wait;;
  esac
  exit 0;;
listremotes)
  case "$mode" in
  other) echo "backup:"; echo "myonline:";;
  fail) echo "kaputt" >&2; exit 1;;
  *) echo "backup:"; echo "online:";;
  esac
  exit 0;;
config)
  case "$mode" in
  create_fail|token_create_fail) echo "Error: bad value in $*" >&2; exit 1;;
  create_hang) sleep 30 & wait;;
  esac
  exit 0;;
copy)
  case "$mode" in
  hang) sleep 30 & wait;;
  copy_fail) echo "nur auf stdout"; exit 1;;
  esac
  exit 0;;
esac
exit 0
)SH";

class FakeRcloneTest : public ConnectorTest {
protected:
    void SetUp() override {
        ConnectorTest::SetUp();
        install(resources.path() / "bin" / "rclone");
    }
    // The script needs its execute bit set afterwards, because a file written through a stream is
    // created without one.
    static void install(const fs::path& exe) {
        spit(exe, FAKE_RCLONE);
        ::chmod(exe.c_str(), 0755);
    }
    // Stays in force for all later calls until it is changed, since the script reads the file anew
    // each time.
    void mode(const std::string& m) { spit(bin() / "mode", m); }
    fs::path bin() const { return resources.path() / "bin"; }
    fs::path exe() const { return bin() / "rclone"; }
    std::string conf() const { return (profile / "rclone.conf").string(); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(slurp(bin() / "calls.log"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Builds the line the script logs for a call. It begins with the full path, so a match also
    // shows which rclone was started.
    std::string call(const std::string& args) const { return "CALL " + exe().string() + " " + args; }
};

}  // namespace

TEST_F(FakeRcloneTest, BundledRcloneIsPreferredOverPath) {
    tavolin_test::TempDir other;
    // This copy goes first on PATH, so choosing the bundled one cannot be an accident of the
    // search order.
    install(other.path() / "rclone");
    ::setenv("PATH", (other.path().string() + ":" + old_path).c_str(), 1);
    EXPECT_EQ(cs::_bundled_rclone_path(), exe());
    EXPECT_EQ(cs::_rclone_exe(), exe());
    spit(profile / "rclone.conf", "");
    EXPECT_TRUE(cs::is_connected(profile));
    EXPECT_FALSE(fs::exists(other.path() / "calls.log"));

    // Without a bundled copy the one on the search path is used.
    fs::remove(exe());
    // The location is looked up on each call, not remembered, so removing the bundled copy takes
    // effect at once.
    EXPECT_EQ(cs::_bundled_rclone_path(), std::nullopt);
    EXPECT_EQ(cs::_rclone_exe(), other.path() / "rclone");
}

TEST_F(FakeRcloneTest, MissingRclone) {
    fs::remove(exe());
    tavolin_test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    spit(profile / "rclone.conf", "[online]\n");
    // The connection check turns a missing program into false, while the four calls below must
    // report it.
    EXPECT_FALSE(cs::is_connected(profile));

    const std::string missing =
        "rclone wurde nicht gefunden. Bitte rclone installieren (https://rclone.org/downloads/) und sicherstellen, "
        "dass es im PATH verfuegbar ist.";
    const fs::path target = root.path() / "Archiv";
    // The folder has to exist, because sync returns quietly for a missing one and would never get
    // as far as looking for rclone.
    fs::create_directories(target);
    EXPECT_EQ(message_of([&] { cs::configure_webdav(profile, "https://dav.example/", "u", "p"); }), missing);
    EXPECT_EQ(message_of([&] { cs::authorize_google_drive(profile); }), missing);
    EXPECT_EQ(message_of([&] { cs::authorize_onedrive(profile); }), missing);
    EXPECT_EQ(message_of([&] { cs::sync(profile, target, "x"); }), missing);
}

TEST_F(FakeRcloneTest, ChildThatCannotStart) {
    // The file keeps its execute bit, so it is found as rclone, but the system cannot run it
    // because its interpreter is missing. This reaches the start error and not the "not found"
    // one.
    spit(exe(), "#!/nonexistent/interpreter\n");
    const std::string msg = message_of([&] { cs::authorize_onedrive(profile); });
    EXPECT_EQ(msg.rfind("rclone konnte nicht gestartet werden: ", 0), 0u) << msg;
}

TEST_F(FakeRcloneTest, ConnectionCheck) {
    // No configuration: false, and nothing is started to find that out.
    EXPECT_FALSE(cs::is_connected(profile));
    EXPECT_FALSE(fs::exists(bin() / "calls.log"));

    spit(profile / "rclone.conf", "");
    struct Case {
        const char* mode;
        bool connected;
    };
    // The empty mode lists "online", "other" lists only "backup" and "myonline", and "fail" exits
    // with 1; that last case must give false and not an exception.
    for (const Case& c : {Case{"", true}, Case{"other", false}, Case{"fail", false}}) {
        mode(c.mode);
        EXPECT_EQ(cs::is_connected(profile), c.connected) << c.mode;
    }
    EXPECT_EQ(calls().back(), call("[--config] [" + conf() + "] [listremotes]"));

    cs::TimeLimits short_limits;
    // Far below the 30 seconds the replaced script sleeps, so a result that comes in time can only
    // be the time limit at work.
    short_limits.listremotes = 200ms;
    cs::set_time_limits(short_limits);
    spit(bin() / "mode", "");
    spit(exe(), "#!/bin/sh\nsleep 30\n");
    EXPECT_FALSE(cs::is_connected(profile));  // a time-out is an error, and errors give false
}

TEST_F(FakeRcloneTest, WebDavSetUpPassesThePasswordOnlyOnStandardInput) {
    const std::string password = "sehr geheim äöü";
    cs::configure_webdav(profile, "https://dav.example/remote.php/webdav/", "anna", password);
    EXPECT_EQ(slurp(bin() / "stdin.txt"), password + "\n");
    // The obscured password goes into the private configuration file, never on a command line.
    const auto c = calls();
    // One call in all: rclone only obscures the password, and the connector writes the
    // configuration file itself.
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], call("[obscure] [-]"));
    EXPECT_EQ(slurp(conf()),
              "[online]\r\ntype = webdav\r\nurl = https://dav.example/remote.php/webdav/\r\nvendor = other\r\n"
              "user = anna\r\npass = OBSCURED-XYZ\r\n");
    struct stat st {};
    ASSERT_EQ(::stat(conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Values that look like flags are plain values in the file; a new set-up replaces the old.
    mode("obscure_dash");
    cs::configure_webdav(profile, "https://dav.example/", "-anna", password);
    // The whole file is compared, so a leftover line of the first set-up would be noticed.
    EXPECT_EQ(slurp(conf()), "[online]\r\ntype = webdav\r\nurl = https://dav.example/\r\nvendor = other\r\n"
                             "user = -anna\r\npass = -dashedObscured\r\n");
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(FakeRcloneTest, WebDavSetUpFailures) {
    const std::string obscure_failed = "Passwort konnte nicht verschluesselt werden (rclone obscure).";
    // An exit code of 1 and an output of nothing but blanks count as the same failure. Accepting
    // the second would store an empty password.
    for (const char* m : {"obscure_fail", "obscure_empty"}) {
        mode(m);
        EXPECT_EQ(message_of([&] { cs::configure_webdav(profile, "https://d/", "u", "pw-1"); }), obscure_failed) << m;
    }
    // A line break would add lines of its own to the configuration: refused, nothing written.
    mode("");
    for (const auto& [url, user] : {std::pair<std::string, std::string>{"https://d/\n[evil]", "u"},
                                    {"https://d/", "u\r\ntype = local"}}) {
        const std::string m = message_of([&] { cs::configure_webdav(profile, url, user, "pw-1"); });
        EXPECT_NE(m.find("Zeilenumbrüche sind nicht erlaubt"), std::string::npos) << m;
    }
    // Covers all four attempts above: neither a failed obscure call nor a refused value may create
    // the file.
    EXPECT_FALSE(fs::exists(conf()));
}

TEST_F(FakeRcloneTest, SignIn) {
    mode("ok");
    cs::authorize_google_drive(profile);
    cs::authorize_onedrive(profile);
    const auto c = calls();
    // Two calls for two sign-ins: the token is written to the file directly and is not passed to a
    // further rclone command.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], call("[authorize] [drive]"));
    EXPECT_EQ(c[1], call("[authorize] [onedrive]"));
    // Both sign-ins write the same section, so only the later one, onedrive, remains.
    EXPECT_EQ(slurp(conf()),
              "[online]\r\ntype = onedrive\r\ntoken = {\"access_token\":\"TOKEN-123\",\"expiry\":\"2030-01-01\"}\r\n");
    // The token is the text between the two marker lines, without the line breaks around it.
    EXPECT_EQ(cs::_authorize_token("drive"), "{\"access_token\":\"TOKEN-123\",\"expiry\":\"2030-01-01\"}");
}

TEST_F(FakeRcloneTest, SignInFailures) {
    struct Case {
        const char* mode;
        std::string message;
    };
    // With both markers but nothing usable between them, the message says there was no token; with
    // a marker missing, or no output, the answer counts as unexpected. In "fail" the output holds
    // a complete token, yet exit code 3 decides. The reason shown is the trimmed error output or,
    // if that is empty as in "fail_stdout", standard output.
    const Case cases[] = {
        {"wrong_order", "Kein Token von rclone authorize drive erhalten."},
        {"blank", "Kein Token von rclone authorize drive erhalten."},
        {"nomarkers", "Unerwartete Antwort von rclone authorize drive."},
        {"", "Unerwartete Antwort von rclone authorize drive."},
        {"fail", "Anmeldung bei drive fehlgeschlagen: Anmeldung abgebrochen"},
        {"fail_stdout", "Anmeldung bei drive fehlgeschlagen: nur stdout"},
    };
    for (const auto& c : cases) {
        mode(c.mode);
        EXPECT_EQ(message_of([&] { cs::authorize_google_drive(profile); }), c.message) << c.mode;
    }
    // No remote was created by any failed sign-in.
    EXPECT_FALSE(fs::exists(conf()));
}

TEST_F(FakeRcloneTest, TimeLimitsEndTheChildAndItsChildren) {
    cs::TimeLimits limits;
    limits.authorize = 300ms;
    limits.copy = 300ms;
    cs::set_time_limits(limits);
    mode("hang");
    EXPECT_EQ(message_of([&] { cs::authorize_google_drive(profile); }),
              "rclone-Aufruf hat zu lange gedauert: " + exe().string() + " authorize drive");
    // The sleep the child started was ended with it.
    const std::string pid = slurp(bin() / "sleeper.pid");
    // Also protects std::stoi further down, which throws on an empty string.
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    // A killed process disappears with a delay, so this looks up to 100 times with 20 ms between,
    // about two seconds in all.
    for (int i = 0; i < 100 && !gone; ++i) {
        const std::string stat = slurp("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
        // The process is gone when its /proc entry cannot be read. State Z, the letter after the
        // name in parentheses, counts too: it has ended and only waits for its new parent to
        // collect it.
        gone = stat.empty() || stat.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);

    mode("hang");
    const fs::path target = root.path() / "Archiv";
    fs::create_directories(target);
    // The time-out message shows the full command including program and --config, unlike the
    // message for a failed copy, which starts at "copy".
    EXPECT_EQ(message_of([&] { cs::sync(profile, target, "Büro"); }),
              "rclone-Aufruf hat zu lange gedauert: " + exe().string() + " --config " + conf() + " copy " +
                  target.string() + " online:Büro");
}

TEST_F(FakeRcloneTest, CopyCommandAndMissingTarget) {
    // A target folder that does not exist is no error: sync returns without starting rclone, as
    // the missing call log shows.
    cs::sync(profile, root.path() / "gibt es nicht", "x");
    EXPECT_FALSE(fs::exists(bin() / "calls.log"));

    const fs::path target = root.path() / "Archiv";
    fs::create_directories(target);
    cs::sync(profile, target, "Büro_Müller");
    EXPECT_EQ(calls().back(), call("[--config] [" + conf() + "] [copy] [" + target.string() + "] [online:Büro_Müller]"));

    // This mode writes nothing to standard error, so the message has to take its reason from
    // standard output.
    mode("copy_fail");
    EXPECT_EQ(message_of([&] { cs::sync(profile, target, "P"); }),
              "rclone-Fehler (copy " + target.string() + " online:P): nur auf stdout");
}

TEST(MaskedCommandLine, HidesPassAndTokenValuesOnly) {
    // The user is itself called "pass", so the words must be read as pairs of name and value: url
    // with its address, user with "pass", pass with "SECRET". Hiding whatever follows the first
    // "pass" would cover the wrong word.
    EXPECT_EQ(cs::_masked_command_line({"config", "create", "online", "webdav", "url", "https://x/", "user", "pass",
                                        "pass", "SECRET", "--non-interactive"}),
              "config create online webdav url https://x/ user pass pass ****** --non-interactive");
    // In the joined form the name stays readable and everything after the equals sign is hidden, a
    // leading dash included.
    EXPECT_EQ(cs::_masked_command_line({"config", "create", "online", "webdav", "user=-x", "pass=-SECRET"}),
              "config create online webdav user=-x pass=******");
    // The program name and the --config pair in front must not shift where the pairs are counted
    // from.
    EXPECT_EQ(cs::_masked_command_line({"rclone", "--config", "/p/rclone.conf", "config", "create", "online", "drive",
                                        "token", "{\"a\":1}", "--non-interactive"}),
              "rclone --config /p/rclone.conf config create online drive token ****** --non-interactive");
    // A copy command carries no secrets, so words that merely contain "pass" or "token" stay as
    // they are and the message remains useful.
    EXPECT_EQ(cs::_masked_command_line({"copy", "/a b/pass", "online:token"}), "copy /a b/pass online:token");
}
