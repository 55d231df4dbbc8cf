/*
 * Runs a child process with pipes on its standard streams and gathers its output, exit code and
 * time-limit failure into one result. Each system has its own run_program: on Windows three
 * threads serve the pipes while the caller waits for the process, on POSIX a single poll loop does
 * both reading and writing. In both, the parent closes its copies of the child's pipe ends right
 * after the start, because a reader sees the end of the output only when no write end is left
 * open. LineFeed sits beside the raw capture and cuts the same bytes into lines for the callback.
 */
#include "tests/support/program.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "common/fs.hpp"

#ifdef _WIN32
#include <windows.h>

#include <cwchar>

#include "common/command_line.hpp"
#include "common/platform.hpp"
#include "common/win_child.hpp"
#include "common/win_handle.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#endif

namespace tavolin_test {

namespace {

// Splits standard output into lines for on_line as the bytes come.
class LineFeed {
public:
    // Keeps a reference, so the function has to outlive this object; run_program passes the member
    // of its own Program argument.
    explicit LineFeed(const std::function<void(const std::string&)>& f) : f_(f) {}
    // Bytes after the last line feed wait in pending_ for the next call: "a\r\nb" delivers "a" and
    // keeps "b".
    void add(const char* data, std::size_t n) {
        if (!f_) return;
        pending_.append(data, n);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            f_(line);
        }
    }
    // Delivers a last line that had no line feed. Call it once the output has ended, or a line
    // still arriving would be cut in two.
    void finish() {
        if (f_ && !pending_.empty()) f_(pending_);
        pending_.clear();
    }

private:
    const std::function<void(const std::string&)>& f_;
    std::string pending_;
};

std::string limit_text(const Program& p) {
    return tavolin::u8string(p.exe) + " did not end within " + std::to_string(p.time_limit.count()) + " ms";
}

}  // namespace

std::filesystem::path program_file(const std::filesystem::path& dir, const std::string& name) {
#ifdef _WIN32
    return dir / tavolin::u8path(name + ".exe");
#else
    return dir / tavolin::u8path(name);
#endif
}

#ifdef _WIN32

namespace {

using tavolin::platform::Handle;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " (Windows error " + std::to_string(GetLastError()) + ")");
}

// The search starts at index 1 to step over such a leading '=': "=C:=C:\x" gives "=C:", and
// "Path=x" gives "Path".
std::wstring env_name(const std::wstring& entry) {
    // "=C:=C:\\x" entries (a drive's working folder) start with '='.
    const auto eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
}

// This process's environment with the changes; sorted by name without regard to case, as
// CreateProcessW expects.
std::wstring environment_block(const Program& p) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of zero-terminated strings; an empty string marks its end.
        for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) entries.emplace_back(e);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : p.env) {
        const std::wstring w = tavolin::platform::wide(name);
        // The old entry goes first, so a new value replaces it rather than standing beside it, and
        // a nullopt value leaves the name removed. Case is ignored: "PATH" also removes
        // "Path=...".
        std::erase_if(entries, [&](const std::wstring& e) { return _wcsicmp(env_name(e).c_str(), w.c_str()) == 0; });
        if (value) entries.push_back(w + L"=" + tavolin::platform::wide(*value));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(env_name(a).c_str(), env_name(b).c_str()) < 0;
    });
    std::wstring out;
    for (const auto& e : entries) out += e + L'\0';
    // A second zero after the last entry's own ends the block.
    out += L'\0';
    return out;
}

}  // namespace

ProgramResult run_program(const Program& p) {
    std::vector<std::string> argv{tavolin::u8string(p.exe)};
    argv.insert(argv.end(), p.args.begin(), p.args.end());
    std::wstring cmd = tavolin::platform::wide(tavolin::windows_command_line(argv));
    std::wstring env = environment_block(p);

    // Pipe handles are created inheritable, then the parent's ends are taken out again below. A
    // child holding a copy of in_w would never see the end of its own input.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r.h, &in_w.h, &sa, 0) || !CreatePipe(&out_r.h, &out_w.h, &sa, 0))
        fail("run_program: no pipe");
    if (!p.stderr_to_stdout && !CreatePipe(&err_r.h, &err_w.h, &sa, 0)) fail("run_program: no pipe");
    SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    if (err_r.h) SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

    Handle job;
    job.h = CreateJobObjectW(nullptr, nullptr);
    if (!job.h) fail("run_program: no job object");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
    // Closing the last handle to the job ends whatever still runs in it, so the program does not
    // outlive this function when it is left early.
    li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &li, sizeof li);

    // Only the child's pipe ends are inherited, not what other test threads hold open.
    tavolin::platform::ChildStart start;
    start.exe = p.exe.wstring();
    start.command_line = std::move(cmd);
    start.std_in = in_r.h;
    start.std_out = out_w.h;
    start.std_err = p.stderr_to_stdout ? out_w.h : err_w.h;
    start.flags = CREATE_UNICODE_ENVIRONMENT;
    // start holds bare pointers into env and cwd; both must stay alive and unchanged until the
    // process has been created.
    start.environment = env.data();
    const std::wstring cwd = p.cwd.wstring();
    if (!cwd.empty()) start.folder = cwd.c_str();
    tavolin::platform::StartedChild child;
    if (!tavolin::platform::create_suspended(start, child)) fail("run_program: cannot start " + tavolin::u8string(p.exe));
    Handle& proc = child.process;
    // The process joins the job before its first instruction runs, so programs it starts in turn
    // belong to the job as well.
    AssignProcessToJobObject(job.h, proc.h);
    ResumeThread(child.thread.h);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    ProgramResult r;
    LineFeed lines(p.on_line);
    // Each pipe gets its own thread. With one thread, a child blocked on a full error pipe while
    // the parent waits for its output would hang both sides. The threads write to separate members
    // of r, so they need no lock; on_line runs on this one.
    std::thread t_out([&] {
        char buf[8192];
        DWORD n = 0;
        while (ReadFile(out_r.h, buf, sizeof buf, &n, nullptr) && n > 0) {
            r.out.append(buf, n);
            lines.add(buf, n);
        }
        lines.finish();
    });
    std::thread t_err([&] {
        if (!err_r.h) return;
        char buf[8192];
        DWORD n = 0;
        while (ReadFile(err_r.h, buf, sizeof buf, &n, nullptr) && n > 0) r.err.append(buf, n);
    });
    std::thread t_in([&] {
        const char* data = p.input.data();
        std::size_t left = p.input.size();
        DWORD written = 0;
        // Sends at most 65536 bytes at a time. A failed write means the child no longer reads, and
        // the rest of the input is dropped.
        while (left > 0 && WriteFile(in_w.h, data, static_cast<DWORD>(std::min<std::size_t>(left, 1 << 16)), &written,
                                     nullptr) &&
               written > 0) {
            data += written;
            left -= written;
        }
        // Closing the write end is what tells the child that its input is over.
        in_w.reset();
    });
    const bool ended = WaitForSingleObject(proc.h, static_cast<DWORD>(p.time_limit.count())) == WAIT_OBJECT_0;
    // Whatever the program left behind in its job would keep the pipes open.
    TerminateJobObject(job.h, 1);
    // Termination is asynchronous, so this waits until the process is really gone. A program that
    // ended by itself keeps its own exit code, as it had left before the job was terminated.
    WaitForSingleObject(proc.h, INFINITE);
    t_in.join();
    t_out.join();
    t_err.join();
    // Thrown only after the joins: destroying a thread that is still joinable would end the whole
    // test process.
    if (!ended) throw std::runtime_error(limit_text(p));
    DWORD code = 0;
    GetExitCodeProcess(proc.h, &code);
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
    r.code = static_cast<int>(code);
    return r;
}

#else

namespace {

// Owns one descriptor; -1 means closed. The poll loop relies on this to tell which pipes are still
// in use, and a second reset does nothing.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// With O_CLOEXEC the child loses these descriptors at exec and keeps just the copies that dup2
// makes as 0, 1 and 2. Children started by other threads do not hold the pipes open either.
void make_pipe(Fd& r, Fd& w) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("run_program: pipe: ") + std::strerror(errno));
    r.fd = fds[0];
    w.fd = fds[1];
}

std::vector<std::string> environment(const Program& p) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    for (const auto& [name, value] : p.env) {
        // The comparison includes the '=', so changing "PATH" leaves "PATHEXT=..." alone.
        std::erase_if(out, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace

ProgramResult run_program(const Program& p) {
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    make_pipe(in_r, in_w);
    make_pipe(out_r, out_w);
    if (!p.stderr_to_stdout) make_pipe(err_r, err_w);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, p.stderr_to_stdout ? out_w.fd : err_w.fd, 2);
    if (!p.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, p.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec. The test binaries ignore SIGPIPE, so the child
    // is given the default action back, along with an empty signal mask; the flags below make both
    // settings take effect.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const std::string exe = p.exe.string();
    std::vector<std::string> args{exe};
    args.insert(args.end(), p.args.begin(), p.args.end());
    const std::vector<std::string> env = environment(p);
    // These arrays point into args and env, which must not change before the spawn. Both end with
    // a null pointer.
    std::vector<char*> cargs, cenv;
    for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) throw std::runtime_error("run_program: cannot start " + exe + ": " + std::strerror(rc));
    in_r.reset();
    out_w.reset();
    err_w.reset();
    // poll promises room for some bytes, not for all: a blocking write of a large input could stop
    // this single thread while the child waits for its output to be read. err_r is -1 when both
    // outputs share a pipe.
    for (int fd : {in_w.fd, out_r.fd, err_r.fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Without input the child sees the end at once.
    if (p.input.empty()) in_w.reset();

    ProgramResult r;
    LineFeed lines(p.on_line);
    std::size_t input_off = 0;
    // One deadline covers both reading the output and the wait for the exit below.
    const auto deadline = std::chrono::steady_clock::now() + p.time_limit;
    char buf[16384];
    // Input does not keep the loop going: once both outputs have ended, what is still unsent is
    // dropped.
    while ((out_r.fd >= 0 || err_r.fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[3];
        Fd* owner[3];
        nfds_t n = 0;
        // The list is rebuilt each round because pipes close along the way; owner[i] leads from a
        // poll entry back to its pipe.
        for (Fd* fd : {&out_r, &err_r}) {
            if (fd->fd < 0) continue;
            owner[n] = fd;
            fds[n++] = {fd->fd, POLLIN, 0};
        }
        if (in_w.fd >= 0) {
            owner[n] = &in_w;
            fds[n++] = {in_w.fd, POLLOUT, 0};
        }
        // The 50 ms limit brings the loop back to its deadline check even when the child is
        // silent.
        if (::poll(fds, n, 50) <= 0) continue;
        for (nfds_t i = 0; i < n; ++i) {
            // Any event counts, not just the one asked for: poll also reports hang-up and error,
            // and the read or write below then finds the end and closes the pipe.
            if (!fds[i].revents) continue;
            Fd& fd = *owner[i];
            if (&fd == &in_w) {
                // SIGPIPE is ignored by the test binaries; a reader that went away gives EPIPE.
                const ssize_t w = ::write(fd.fd, p.input.data() + input_off, p.input.size() - input_off);
                if (w > 0) input_off += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_off >= p.input.size()) fd.reset();
                continue;
            }
            const ssize_t got = ::read(fd.fd, buf, sizeof buf);
            if (got > 0) {
                (&fd == &out_r ? r.out : r.err).append(buf, static_cast<std::size_t>(got));
                if (&fd == &out_r) lines.add(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                fd.reset();
            }
        }
    }
    lines.finish();
    in_w.reset();
    int status = 0;
    // A program can close its outputs and keep running, so its exit is awaited separately, with a
    // look every 5 ms.
    pid_t w = 0;
    while ((w = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) ::usleep(5000);
    if (w != pid) {
        ::kill(pid, SIGKILL);
        // Collects the killed child so that no zombie stays behind; a signal arriving meanwhile
        // only repeats the wait.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw std::runtime_error(limit_text(p));
    }
    // An exit with 3 gives 3; death by SIGKILL gives -9.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
    return r;
}

#endif

}  // namespace tavolin_test
