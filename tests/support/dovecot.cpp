/*
 * Runs a private Dovecot in a temporary directory, fills it with mail and reads back what it
 * holds. The constructor lays out the directory; start then picks a port, writes the
 * configuration, launches the server and waits until it accepts connections. Seeding and
 * inspection go around the network: run_imap pipes commands into an IMAP session started by
 * doveadm, expect_ok checks the tagged replies and Reader splits the output into tokens.
 * client_bytes shows what clients sent over the network, taken from the raw logs. The destructor
 * stops the server before its directory is removed.
 */
#include "tests/support/dovecot.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dpapi/dpapi.hpp"
#include "tests/support/test_ca.hpp"

namespace tavolin_test {
namespace fs = std::filesystem;
namespace {

// A file that is missing reads as an empty string; start relies on this while it waits for
// master.pid.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const fs::path& p, const std::string& data, mode_t mode = 0644) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
    // Closing flushes the stream, so the check that follows also catches a write that fails late,
    // such as on a full disk.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + p.string());
    ::chmod(p.c_str(), mode);
}

// Runs argv with `input` on a pipe as stdin (doveadm's imap needs a pollable stdin) and
// stdout+stderr into `out_file`.
int run_process(const std::vector<std::string>& argv, const std::string& input, const fs::path& out_file) {
    int fds[2];
    // The child inherits both ends. O_CLOEXEC closes its copy of the write end at exec; otherwise
    // it would hold its own stdin open and never see the end of input. The copies made by dup2 do
    // not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // 127 is the shell's code for a command that could not be run; the caller receives it as
        // the exit code.
        if (out < 0) ::_exit(127);
        ::dup2(fds[0], 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    {
        // A child that exits before reading all its input makes write raise SIGPIPE, which would
        // end the test process. Blocked in this thread, the signal stays pending and write fails
        // with EPIPE, which ends the loop below.
        sigset_t pipe_set, old;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
        std::size_t off = 0;
        // A pipe may take just part of the data, so the loop goes on from `off`.
        while (off < input.size()) {
            ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
        // Takes a pending SIGPIPE off this thread without waiting. It has to happen before the old
        // mask returns, or the signal would be delivered at that moment.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    int status = 0;
    // The write end is closed by now, so a child that reads to the end of its input can finish.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // 128 stands for an end by signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Binding to port 0 makes the kernel choose a port. It is free again once the socket closes, so
// another process can take it before Dovecot binds; start tries again in that case.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(s);
        throw std::runtime_error("no free port");
    }
    ::close(s);
    return ntohs(a.sin_port);
}

// A plain TCP connect: it proves that something listens, without a TLS handshake.
bool port_accepts(int port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Process state letter from /proc (what ps shows); '\0' when the process is gone.
char process_state(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return '\0';
    // The second field is the command name in parentheses and may itself contain blanks and ')'.
    // Searching from the end finds the right one: in "12 (a) b) S 1" the state is the S two places
    // after the last ')'.
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return '\0';
    return line[close_paren + 2];
}

// IMAP string for the seeding sessions: quoted, or a non-synchronizing literal.
std::string imap_string(const std::string& s) {
    // Short printable ASCII is quoted, and an empty string becomes "". Other text is sent as a
    // literal with its length in bytes, "é" as {2+}. The plus sign matters because run_imap sends
    // its input in one go and cannot wait for the server's permission to continue.
    bool plain = s.size() < 1000;
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f) plain = false;
    if (!plain) return "{" + std::to_string(s.size()) + "+}\r\n" + s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A small reader of server output: tokens with literals, enough for FETCH and LIST.
struct Tok {
    // Atom and Str use `value`, List uses `items`. Quoted strings and literals both become Str, so
    // callers need not know which form the server chose.
    enum Kind { Atom, Str, List } kind = Atom;
    std::string value;
    std::vector<Tok> items;
};

// Keeps a reference to the text, which must outlive the reader. A response that contains a literal
// counts as one line here, even though the literal may hold many line ends.
class Reader {
public:
    explicit Reader(const std::string& s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    // Reads one response line into tokens; false at the end of input.
    bool line(std::vector<Tok>& out) {
        // An empty line returns true with no tokens, so callers must check the size before they
        // index.
        out.clear();
        if (at_end()) return false;
        while (!at_end()) {
            skip_spaces();
            if (eol()) return true;
            out.push_back(token());
        }
        return true;
    }

private:
    void skip_spaces() {
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
    }
    // Consumes the line end when it finds one, so a true result already leaves the position on the
    // next line.
    bool eol() {
        if (i_ >= s_.size()) return true;
        if (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
            i_ += 2;
            return true;
        }
        if (s_[i_] == '\n') {
            ++i_;
            return true;
        }
        return false;
    }
    Tok token() {
        Tok t;
        char c = s_[i_];
        if (c == '(') {
            ++i_;
            t.kind = Tok::List;
            // Calls itself for nested lists such as FLAGS (\Seen). A list left open ends at the
            // line end instead of running into the next response.
            while (i_ < s_.size()) {
                skip_spaces();
                if (i_ < s_.size() && s_[i_] == ')') {
                    ++i_;
                    break;
                }
                if (s_[i_] == '\r' || s_[i_] == '\n') break;
                t.items.push_back(token());
            }
            return t;
        }
        if (c == '"') {
            ++i_;
            t.kind = Tok::Str;
            while (i_ < s_.size() && s_[i_] != '"') {
                // A backslash makes the next character literal, so \" does not close the string.
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                t.value += s_[i_++];
            }
            ++i_;
            return t;
        }
        if (c == '{') {
            auto close = s_.find('}', i_);
            // In "{5}" followed by a line end and "hello", exactly 5 bytes are taken, whatever
            // they are. Quotes, parentheses and line ends inside a mail therefore cannot end the
            // token early.
            std::size_t n = std::stoul(s_.substr(i_ + 1, close - i_ - 1));
            i_ = close + 1;
            if (i_ < s_.size() && s_[i_] == '\r') ++i_;
            if (i_ < s_.size() && s_[i_] == '\n') ++i_;
            t.kind = Tok::Str;
            t.value = s_.substr(i_, n);
            i_ += n;
            return t;
        }
        std::size_t start = i_;
        int bracket = 0;  // BODY[...] keeps its section, spaces and parentheses included
        while (i_ < s_.size()) {
            char d = s_[i_];
            if (d == '[') ++bracket;
            else if (d == ']') --bracket;
            else if (bracket <= 0 && (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n')) break;
            ++i_;
        }
        t.value = s_.substr(start, i_ - start);
        return t;
    }
    const std::string& s_;
    std::size_t i_ = 0;
};

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(options) {
    // Called before the temporary directory is made, so a failure here leaves nothing to clean up.
    const TestPki& pki = test_pki();
    (void)pki;
    // Decides which accounts write_config names and whether add_user has to change owners.
    as_root_ = ::geteuid() == 0;
    dir_ = make_temp_dir("tavolin-dovecot");
    fs::create_directories(dir_ / "run");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "rawlog");
    ::chmod((dir_ / "home").c_str(), 0755);
    ::chmod((dir_ / "rawlog").c_str(), 0755);
    // Gives the passwd-file passdb a file to open before the first user is added.
    spit(dir_ / "passwd", "", 0644);
    // The destructor does not run when a constructor throws, so the directory has to be removed
    // here.
    try {
        start();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        throw;
    }
}

// The order matters: a running server would still be writing into the directory.
Dovecot::~Dovecot() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

fs::path Dovecot::ca_file() const { return test_pki().ca_file; }

// Runs again for every start attempt, because the file contains port_. With OAuth enabled it also
// writes the key and the oauth2 settings that the main file refers to.
void Dovecot::write_config() {
    const CertPair cert = options_.server_cert();
    const fs::path& cert_file = cert.cert;
    const fs::path& key_file = cert.key;
    const std::string d = dir_.string();
    std::ostringstream c;
    // The prefix and separator give folders names like INBOX.Work, and tests have to use that
    // form. With auth_failure_delay at 0 a rejected login is answered at once.
    c << "base_dir = " << d << "/run\n"
      << "state_dir = " << d << "/run\n"
      << "log_path = " << d << "/dovecot.log\n"
      << "protocols = imap\n"
      << "listen = 127.0.0.1\n"
      << "ssl = required\n"
      << "ssl_cert = <" << cert_file.string() << "\n"
      << "ssl_key = <" << key_file.string() << "\n"
      << "stats_writer_socket_path =\n"
      << "auth_failure_delay = 0\n"
      << "auth_mechanisms = plain login" << (options_.oauth_jwt_key.empty() ? "" : " " + options_.oauth_mechanisms) << "\n"
      << "disable_plaintext_auth = no\n"
      << "mail_location = maildir:~/Maildir\n"
      << "namespace inbox {\n  inbox = yes\n  separator = .\n  prefix = INBOX.\n}\n";
    if (!options_.oauth_jwt_key.empty()) {
        // The key is looked up as shared/<azp>/<alg>/<kid>; the fs dict drops the "shared/".
        fs::create_directories(dir_ / "oauth2" / "keys" / "default" / "HS256");
        // The directories stand for azp, alg and kid. Tokens from AuthServer name HS256 but carry
        // neither azp nor kid, so both fall back to "default".
        spit(dir_ / "oauth2" / "keys" / "default" / "HS256" / "default", options_.oauth_jwt_key);
        // In local mode Dovecot checks the signature itself and does not contact the authorization
        // server. The login name comes from the email claim, which AuthServer fills with its
        // `user`.
        spit(dir_ / "oauth2" / "oauth2.conf", "introspection_mode = local\n"
                                              "local_validation_key_dict = fs:posix:prefix=" + d + "/oauth2/keys/\n"
                                              "username_attribute = email\n");
        // Limited to the OAuth mechanisms, so password logins go on to the passwd-file passdb
        // below.
        c << "auth_verbose = yes\npassdb {\n  driver = oauth2\n  mechanisms = " << options_.oauth_mechanisms << "\n  args = " << d
          << "/oauth2/oauth2.conf\n}\n";
    }
    c << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << d << "/passwd\n}\n";
    // The oauth2 passdb cannot look users up: the static userdb must not ask the passdbs.
    const std::string all_users = options_.oauth_jwt_key.empty() ? "" : " allow_all_users=yes";
    // %u gives each user a separate directory, the one client_bytes reads.
    if (options_.rawlog) c << "rawlog_dir = " << d << "/rawlog/%u\n";
    // Replaces the advertised capabilities with a list that lacks MOVE, so a client that goes by
    // capabilities has to copy and delete instead.
    if (options_.without_move)
        c << "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT SORT=DISPLAY "
             "THREAD=REFERENCES THREAD=REFS THREAD=ORDEREDSUBJECT MULTIAPPEND URL-PARTIAL CATENATE UNSELECT "
             "CHILDREN NAMESPACE UIDPLUS LIST-EXTENDED I18NLEVEL=1 CONDSTORE QRESYNC ESEARCH ESORT SEARCHRES "
             "WITHIN CONTEXT=SEARCH LIST-STATUS BINARY SNIPPET=FUZZY PREVIEW=FUZZY PREVIEW STATUS=SIZE "
             "SAVEDATE LITERAL+ NOTIFY\n";
    // Port 0 switches the unencrypted listener off, which leaves TLS on port_ as the one way in.
    c << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n"
      << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << port_ << "\n    ssl = yes\n  }\n";
    // chroot needs root, so it is cleared for an ordinary user.
    if (!as_root_) c << "  chroot =\n";
    c << "}\n";
    // Mode 0 disables this socket and with it the growing delay after failed logins, which would
    // slow tests that use wrong passwords.
    c << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n";
    if (!as_root_) c << "  chroot =\n";
    c << "}\n";
    // As root, mail processes run as nobody. first_valid_uid is lowered because Dovecot refuses
    // small user ids by default, and nobody has one on some systems.
    if (as_root_) {
        passwd* nobody = ::getpwnam("nobody");
        const unsigned uid = nobody ? nobody->pw_uid : 65534;
        const unsigned gid = nobody ? nobody->pw_gid : 65534;
        c << "default_internal_user = dovecot\n"
          << "default_login_user = dovenull\n"
          << "service auth {\n  user = root\n}\n"
          << "first_valid_uid = 1\n"
          << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << d
          << "/home/%u" << all_users << "\n}\n";
    } else {
        // Without root Dovecot cannot switch accounts, so the internal, login and mail roles all
        // use the current user, and the valid ids are narrowed to that user and group.
        passwd* me = ::getpwuid(::geteuid());
        const std::string name = me ? me->pw_name : "nobody";
        const unsigned uid = ::geteuid(), gid = ::getegid();
        group* g = ::getgrgid(::getegid());
        c << "default_internal_user = " << name << "\n"
          << "default_internal_group = " << (g ? g->gr_name : name.c_str()) << "\n"
          << "default_login_user = " << name << "\n"
          << "first_valid_uid = " << uid << "\nlast_valid_uid = " << uid << "\n"
          << "first_valid_gid = " << gid << "\nlast_valid_gid = " << gid << "\n"
          << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << d
          << "/home/%u" << all_users << "\n}\n";
    }
    spit(dir_ / "dovecot.conf", c.str());
}

void Dovecot::start() {
    // Up to five attempts, each with a new port and a configuration that names it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        write_config();
        // A file left by an earlier attempt would otherwise be taken for the new server's pid.
        fs::remove(dir_ / "run" / "master.pid");
        // Dovecot puts itself into the background, so this returns while the server keeps running;
        // exit code 0 does not yet mean that it accepts connections.
        int rc = run_process({"/usr/sbin/dovecot", "-c", (dir_ / "dovecot.conf").string()}, "", dir_ / "start.out");
        if (rc != 0) {
            // The reason may be in the command's output or in the log, so both are searched and
            // reported.
            const std::string why = slurp(dir_ / "start.out") + log_text();
            // Another process may have taken the port between the probe and Dovecot's bind.
            if (why.find("in use") != std::string::npos) continue;
            throw std::runtime_error("dovecot did not start: " + why);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            std::string pid = slurp(dir_ / "run" / "master.pid");
            // The file may be missing or still empty, so it is read again on each round until it
            // yields a pid.
            if (!pid.empty() && master_pid_ == 0) master_pid_ = std::atoi(pid.c_str());
            // The pid is required as well as the port, because stop can do nothing without it.
            if (master_pid_ != 0 && port_accepts(port_)) return;
            if (master_pid_ != 0 && process_state(master_pid_) == '\0') break;  // died (port taken?)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Also resets master_pid_ to 0, so that the next attempt picks up its own pid.
        stop();
    }
    throw std::runtime_error("dovecot did not come up: " + log_text());
}

// Does nothing when no server is running, so the destructor can call it in any state.
void Dovecot::stop() noexcept {
    if (master_pid_ == 0) return;
    ::kill(master_pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // The server is not a direct child after going into the background, so waitpid cannot be
        // used and /proc is polled. A zombie counts as ended: it no longer runs and merely waits
        // to be reaped.
        char st = process_state(master_pid_);
        if (st == '\0' || st == 'Z') break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Forgotten even if the 15 seconds ran out; no stronger signal follows.
    master_pid_ = 0;
}

std::string Dovecot::log_text() const { return slurp(dir_ / "dovecot.log"); }

void Dovecot::add_user(const std::string& name, const std::string& password) {
    // The stream is a temporary that closes at the end of the statement, so the entry is in the
    // file before the method goes on. Colons separate the fields, so neither name nor password may
    // contain one.
    std::ofstream(dir_ / "passwd", std::ios::app) << name << ":{PLAIN}" << password << "::::::\n";
    const fs::path home = dir_ / "home" / name;
    fs::create_directories(home);
    const fs::path raw = dir_ / "rawlog" / name;
    // Dovecot writes raw logs just for users whose directory already exists, so it is made here
    // even when rawlog is off.
    fs::create_directories(raw);
    // Mail processes run as nobody in this case and must be able to write to both directories. The
    // ids have to match those in write_config.
    if (as_root_) {
        passwd* nobody = ::getpwnam("nobody");
        const uid_t uid = nobody ? nobody->pw_uid : 65534;
        const gid_t gid = nobody ? nobody->pw_gid : 65534;
        if (::chown(home.c_str(), uid, gid) != 0 || ::chown(raw.c_str(), uid, gid) != 0)
            throw std::runtime_error("chown failed");
    }
}

// doveadm starts the session already logged in as `user`, so it needs no password, port or TLS.
std::string Dovecot::run_imap(const std::string& user, const std::string& commands) {
    // Shared by all instances and atomic, so calls made at the same time write to different files.
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const fs::path out = dir_ / ("session" + std::to_string(n) + ".out");
    // -o rawlog_dir= keeps seeding sessions out of the recorded client traffic.
    int rc = run_process({"/usr/bin/doveadm", "-c", (dir_ / "dovecot.conf").string(), "-o", "rawlog_dir=", "exec",
                          "imap", "-u", user},
                         commands + "zz LOGOUT\r\n", out);
    // Read before the exit code is checked, so that the error can quote the output.
    std::string text = slurp(out);
    fs::remove(out);
    if (rc != 0) throw std::runtime_error("doveadm exec imap failed (" + std::to_string(rc) + "): " + text);
    return text;
}

namespace {
// The blank after the tag keeps "a1" from matching the reply to "a10". A NO or BAD reply throws
// with that line; a missing reply throws with the whole output.
void expect_ok(const std::string& output, const std::string& tag) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(tag + " ", 0) == 0) {
            if (line.rfind(tag + " OK", 0) == 0) return;
            throw std::runtime_error("IMAP seeding failed: " + line);
        }
    throw std::runtime_error("IMAP seeding: no reply for " + tag + ": " + output);
}
}  // namespace

void Dovecot::append(const std::string& user, const std::string& folder, const std::string& bytes,
                     const std::string& internal_date, const std::vector<std::string>& flags) {
    append_many(user, folder, {Seed{bytes, internal_date, flags}});
}

// Sends all mails in one session, with tags a0, a1 and so on, which saves starting a process for
// each mail.
void Dovecot::append_many(const std::string& user, const std::string& folder, const std::vector<Seed>& mails) {
    std::string cmds;
    for (std::size_t i = 0; i < mails.size(); ++i) {
        const Seed& m = mails[i];
        cmds += "a" + std::to_string(i) + " APPEND " + imap_string(folder) + " (";
        for (std::size_t f = 0; f < m.flags.size(); ++f) cmds += (f ? " " : "") + m.flags[f];
        cmds += ")";
        // Without a date the server uses the time of arrival.
        if (!m.internal_date.empty()) cmds += " \"" + m.internal_date + "\"";
        // The number counts the bytes of the mail alone; the line end after them closes the
        // command and is not stored.
        cmds += " {" + std::to_string(m.bytes.size()) + "+}\r\n" + m.bytes + "\r\n";
    }
    std::string out = run_imap(user, cmds);
    // The replies are checked after the session has ended, so mails that were accepted stay in the
    // folder even if another one failed.
    for (std::size_t i = 0; i < mails.size(); ++i) expect_ok(out, "a" + std::to_string(i));
}

// Throws when the server refuses, for instance because the folder already exists.
void Dovecot::create_folder(const std::string& user, const std::string& folder) {
    expect_ok(run_imap(user, "c CREATE " + imap_string(folder) + "\r\n"), "c");
}

void Dovecot::delete_folder(const std::string& user, const std::string& folder) {
    expect_ok(run_imap(user, "d DELETE " + imap_string(folder) + "\r\n"), "d");
}

std::vector<StoredMessage> Dovecot::messages(const std::string& user, const std::string& folder) {
    // EXAMINE opens the folder read-only and BODY.PEEK[] does not set \Seen, so looking at the
    // messages leaves their flags as they were.
    std::string out = run_imap(user, "s EXAMINE " + imap_string(folder) +
                                         "\r\nf UID FETCH 1:* (UID FLAGS INTERNALDATE BODY.PEEK[])\r\n");
    expect_ok(out, "s");
    expect_ok(out, "f");
    std::vector<StoredMessage> result;
    Reader r(out);
    std::vector<Tok> toks;
    while (r.line(toks)) {
        // A message arrives as "* 3 FETCH (...)", which is four tokens with a list at the end.
        // Other untagged lines and the tagged replies are skipped.
        if (toks.size() < 4 || toks[0].value != "*" || upper(toks[2].value) != "FETCH" || toks[3].kind != Tok::List)
            continue;
        StoredMessage m;
        const auto& items = toks[3].items;
        // The list alternates between names and values, so the server may send the items in any
        // order. The answer to BODY.PEEK[] is named BODY[].
        for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
            const std::string key = upper(items[i].value);
            const Tok& v = items[i + 1];
            if (key == "UID") m.uid = v.value;
            else if (key == "FLAGS")
                for (const auto& f : v.items) m.flags.push_back(f.value);
            else if (key == "INTERNALDATE") m.internal_date = v.value;
            else if (key == "BODY[]") m.bytes = v.value;
        }
        result.push_back(std::move(m));
    }
    return result;
}

std::vector<std::string> Dovecot::folders(const std::string& user) {
    // A reply such as * LIST (\HasNoChildren) "." INBOX.Work has five tokens, and the name is the
    // last. It is returned in the server's own encoding, without decoding.
    std::string out = run_imap(user, "l LIST \"\" \"*\"\r\n");
    expect_ok(out, "l");
    std::vector<std::string> names;
    Reader r(out);
    std::vector<Tok> toks;
    while (r.line(toks))
        if (toks.size() >= 5 && toks[0].value == "*" && upper(toks[1].value) == "LIST") names.push_back(toks.back().value);
    return names;
}

std::string Dovecot::client_bytes(const std::string& user) const {
    std::vector<fs::path> files;
    std::error_code ec;
    // The .in files hold what the client sent. A missing directory yields an empty result through
    // `ec` instead of an exception.
    for (const auto& e : fs::directory_iterator(dir_ / "rawlog" / user, ec))
        if (e.path().extension() == ".in") files.push_back(e.path());
    // Sorted by last write, so sessions that overlapped appear in the order in which they ended;
    // equal times fall back to the path.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        auto ta = fs::last_write_time(a), tb = fs::last_write_time(b);
        return ta != tb ? ta < tb : a < b;
    });
    // Dovecot's rawlog puts "seconds.micros " before every line; take it off again.
    std::string all;
    for (const auto& f : files) {
        const std::string text = slurp(f);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
            std::size_t i = pos;
            while (i < end && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
            // "1700000000.123456 a1 NOOP" becomes "a1 NOOP". The stamp is removed if there are
            // digits on both sides of the dot and a blank after them; otherwise the line is kept
            // whole.
            if (i > pos && i < end && text[i] == '.') {
                std::size_t j = i + 1;
                while (j < end && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
                if (j > i + 1 && j < end && text[j] == ' ') pos = j + 1;
            }
            // Copies up to and including the line feed, so the client's own line ends are
            // preserved.
            all.append(text, pos, end - pos);
            pos = end;
        }
    }
    return all;
}

// Removes the files but keeps the directories of the users, which Dovecot needs for further
// logging. A session that is still open goes on writing to its removed file, so its later traffic
// does not show up in client_bytes.
void Dovecot::clear_rawlog() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "rawlog", ec))
        for (const auto& f : fs::directory_iterator(e.path(), ec)) fs::remove(f.path(), ec);
}

}  // namespace tavolin_test
