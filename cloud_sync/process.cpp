/*
 * Runs a child program with its three standard streams on pipes, collects both outputs as raw
 * bytes and returns them with the exit code, or ends the child and throws once the time limit has
 * passed. On Windows three threads serve the pipes while the calling thread waits for the process;
 * elsewhere one thread does it all in a poll loop and collects the child with waitpid. Both
 * versions close the parent's copies of the child's pipe ends right after the start, since a
 * reader sees the end of output only when no writer is left.
 */
#include "cloud_sync/process.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>

#include <thread>
#include <vector>

#include "common/command_line.hpp"
#include "common/platform.hpp"
#include "common/win_child.hpp"
#include "common/win_handle.hpp"
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace cloud_sync::process {

#ifdef _WIN32

namespace {

using tavolin::platform::Handle;

// Runs on a thread of its own until ReadFile fails, which happens once the last write end is
// closed. `out` belongs to that thread until it is joined.
void read_all(HANDLE h, std::string* out) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

}  // namespace

Result run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
           std::chrono::milliseconds timeout) {
    if (argv.empty()) throw tavolin::ValueError("Kein Programm angegeben.");
    std::wstring cmd = tavolin::platform::wide(tavolin::windows_command_line(argv));
    // TRUE makes both ends of each pipe inheritable, so the parent's ends lose the flag again
    // below. A child holding a copy of in_w would never see the end of its own input.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    Handle in_r, in_w, out_r, out_w, err_r, err_w;
    if (!CreatePipe(&in_r.h, &in_w.h, &sa, 0) || !CreatePipe(&out_r.h, &out_w.h, &sa, 0) ||
        !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
        throw tavolin::WindowsError("Pipe konnte nicht angelegt werden (Fehler " + std::to_string(GetLastError()) + ").");
    // Only the child's ends are inherited.
    SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

    // A job object kills the child and everything it started when the limit passes.
    Handle job;
    job.h = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION li{};
    // Closing the last handle to the job ends its processes, which also covers the case that this
    // process itself dies first.
    li.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job.h) SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &li, sizeof li);

    // Exactly the three pipe ends are inherited, not whatever other threads hold open.
    tavolin::platform::ChildStart start;
    start.exe = tavolin::platform::wide(argv.at(0));
    start.command_line = std::move(cmd);
    start.std_in = in_r.h;
    start.std_out = out_w.h;
    start.std_err = err_w.h;
    tavolin::platform::StartedChild child;
    if (!tavolin::platform::create_suspended(start, child)) {
        // Read before any other call can overwrite it.
        const DWORD create_error = GetLastError();
        // The same kinds as on POSIX: a missing program is FileNotFoundError.
        const int err = tavolin::platform::errno_of_system_error(static_cast<int>(create_error));
        if (err != static_cast<int>(create_error)) tavolin::throw_os_error(err, argv[0]);
        throw tavolin::WindowsError("[WinError " + std::to_string(create_error) + "] Programm konnte nicht gestartet werden: " +
                                    argv[0]);
    }
    Handle& proc = child.process;
    // Must happen while the child is still suspended: once running, it could start a process
    // outside the job.
    if (job.h) AssignProcessToJobObject(job.h, proc.h);
    ResumeThread(child.thread.h);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    Result r;
    // One thread per pipe, so a full pipe never blocks the child or us.
    std::thread t_out(read_all, out_r.h, &r.out);
    std::thread t_err(read_all, err_r.h, &r.err);
    std::thread t_in([&in_w, &input] {
        if (input) {
            DWORD written = 0;
            WriteFile(in_w.h, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
        }
        // Closed with or without input: this is what gives the child its end of file.
        in_w.reset();
    });
    // The limit becomes a 32-bit count of milliseconds, so it has to stay below 4294967295, which
    // means INFINITE.
    const DWORD wait = WaitForSingleObject(proc.h, static_cast<DWORD>(timeout.count()));
    if (wait != WAIT_OBJECT_0) {
        // Ending every process of the job closes the pipes' other ends, which ends the threads.
        if (job.h) TerminateJobObject(job.h, 1);
        // Reaches the child even if there is no job or it could not be assigned to it.
        TerminateProcess(proc.h, 1);
        WaitForSingleObject(proc.h, INFINITE);
        // The joins come before the throw: destroying a joinable std::thread ends the program, and
        // the threads still use r and in_w.
        t_in.join();
        t_out.join();
        t_err.join();
        throw TimeoutExpired("Zeitlimit überschritten");
    }
    // What the child started and left behind would hold the pipes open past the time limit;
    // closing the job would end it a moment later anyway.
    if (job.h) TerminateJobObject(job.h, 1);
    t_in.join();
    t_out.join();
    t_err.join();
    DWORD code = 0;
    // The child had ended before the job was terminated, so this is its own code and not the 1
    // passed there.
    GetExitCodeProcess(proc.h, &code);
    r.exit_code = static_cast<int>(code);
    return r;
}

#else

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Owns one descriptor; -1 means closed, which the loop in run also reads as "this pipe is
// finished". Copying one would close the same number twice.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// SIGPIPE from writing to a child that already ended must not end this process; it is
// blocked on this thread while the child runs and a pending one is consumed afterwards.
struct SigpipeGuard {
    sigset_t old{};
    bool was_pending = false;
    SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before belongs to someone else and is left for them.
        was_pending = sigismember(&pending, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    }
    ~SigpipeGuard() {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        if (!was_pending && sigismember(&pending, SIGPIPE)) {
            timespec zero{0, 0};
            // Takes the pending signal without waiting. This has to precede restoring the mask,
            // which would otherwise deliver it.
            sigtimedwait(&pipe_set, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

}  // namespace

Result run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
           std::chrono::milliseconds timeout) {
    if (argv.empty()) throw tavolin::ValueError("Kein Programm angegeben.");
    int p_in[2], p_out[2], p_err[2];
    // O_CLOEXEC is set in the same call that creates the pipe, so a program started by another
    // thread at this moment cannot inherit the ends.
    if (::pipe2(p_in, O_CLOEXEC) != 0) tavolin::throw_os_error(errno);
    Fd in_r{p_in[0]}, in_w{p_in[1]};
    if (::pipe2(p_out, O_CLOEXEC) != 0) tavolin::throw_os_error(errno);
    Fd out_r{p_out[0]}, out_w{p_out[1]};
    if (::pipe2(p_err, O_CLOEXEC) != 0) tavolin::throw_os_error(errno);
    Fd err_r{p_err[0]}, err_w{p_err[1]};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    // The actions run in the order they were added, so the pipe ends are already copied to 0, 1
    // and 2 when everything from 3 upwards is closed.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, and blocked ones stay blocked; the child starts
    // with the default action for these and an empty mask.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group, so a time-out ends whatever the child started as well.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    pid_t pid = 0;
    // Takes argv[0] as a path without searching PATH, and returns the error number instead of
    // setting errno.
    const int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) tavolin::throw_os_error(rc, argv[0]);
    in_r.reset();
    out_w.reset();
    err_w.reset();

    SigpipeGuard sigpipe_guard;
    set_nonblocking(in_w.fd);
    set_nonblocking(out_r.fd);
    set_nonblocking(err_r.fd);

    Result r;
    std::string pending_input = input.value_or(std::string());
    std::size_t input_off = 0;
    // Absent and empty input are treated alike: the child sees end of file at once.
    if (pending_input.empty()) in_w.reset();

    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    bool exited = false;
    int status = 0;
    clock::time_point exited_at{};
    char buf[16384];

    while (out_r.fd >= 0 || err_r.fd >= 0) {
        const auto now = clock::now();
        if (now >= deadline) break;
        // Something the child started may keep the pipes open after it ended: stop reading then.
        if (exited && now - exited_at > std::chrono::milliseconds(500)) break;
        pollfd pfds[3];
        int n = 0;
        // Closed pipes are left out, so positions shift: with out_r closed, err_r gets 0 and in_w
        // gets 1. An index of -1 means not polled in this round.
        int idx_out = -1, idx_err = -1, idx_in = -1;
        if (out_r.fd >= 0) { idx_out = n; pfds[n++] = {out_r.fd, POLLIN, 0}; }
        if (err_r.fd >= 0) { idx_err = n; pfds[n++] = {err_r.fd, POLLIN, 0}; }
        if (in_w.fd >= 0) { idx_in = n; pfds[n++] = {in_w.fd, POLLOUT, 0}; }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // The added 1 makes up for the truncation: with 0.4 ms left, poll waits 1 ms instead of
        // spinning on 0. The cap of 50 lets waitpid below notice an exit even when the pipes are
        // silent.
        const int wait_ms = static_cast<int>(std::min<long long>(left + 1, 50));
        const int pr = ::poll(pfds, static_cast<nfds_t>(n), wait_ms);
        if (pr < 0 && errno != EINTR) break;
        if (pr > 0) {
            auto drain = [&](int idx, Fd& fd, std::string& sink) {
                if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
                while (true) {
                    const ssize_t got = ::read(fd.fd, buf, sizeof buf);
                    if (got > 0) { sink.append(buf, static_cast<std::size_t>(got)); continue; }
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
                    fd.reset();  // end of output
                    return;
                }
            };
            drain(idx_out, out_r, r.out);
            drain(idx_err, err_r, r.err);
            if (idx_in >= 0 && (pfds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t w = ::write(in_w.fd, pending_input.data() + input_off, pending_input.size() - input_off);
                if (w > 0) input_off += static_cast<std::size_t>(w);
                // A child that ends or closes its input early makes the write fail with EPIPE.
                // That is no error here: the remaining input is dropped and the exit code decides.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_off >= pending_input.size()) in_w.reset();
            }
        }
        // Once waitpid has returned the pid, the system may reuse the number, so `exited` also
        // keeps the later waitpid and kill calls away from it.
        if (!exited) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                exited_at = clock::now();
            }
        }
    }
    // Drops input not yet written, so a child still reading gets end of file instead of waiting
    // until the deadline.
    in_w.reset();

    if (!exited) {
        // Wait for the rest of the time limit once the pipes are closed.
        while (clock::now() < deadline) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                break;
            }
            ::usleep(10000);
        }
    }
    // Process group 0 in the attributes made the child's pid its group id, so -pid addresses the
    // whole group. The waitpid afterwards collects the killed child, which would otherwise remain
    // a zombie.
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw TimeoutExpired("Zeitlimit überschritten");
    }
    // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives -9.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.exit_code = -WTERMSIG(status);
    return r;
}

#endif

}  // namespace cloud_sync::process
