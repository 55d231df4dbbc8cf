// Windows: the child runs inside a Job Object that caps its committed memory, forbids it
// further processes and kills it when the job handle closes. Its stdin and stdout are the
// client ends of two overlapped named pipes, so every read and write can time out.
#include <windows.h>

#include <atomic>
#include <string>

#include "common/error.hpp"
#include "common/win_child.hpp"
#include "common/win_handle.hpp"
#include "engine/child_process.hpp"

namespace engine::proc {

namespace {

[[noreturn]] void throw_last(const std::string& what) {
    throw tavolin::WindowsError(what + " (Fehlercode " + std::to_string(GetLastError()) + ")");
}

// Rounded up: a wait cut short by rounding would end before the deadline, and the caller
// would take the time-out for a broken child.
DWORD wait_ms(Deadline deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
}

using tavolin::platform::Handle;

std::wstring pipe_name() {
    static std::atomic<unsigned> counter{0};
    return L"\\\\.\\pipe\\tavolin-extract-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++);
}

// Server end (ours, overlapped) and client end (the child's, inheritable).
void make_pipe(DWORD our_access, Handle& ours, Handle& theirs) {
    const std::wstring name = pipe_name();
    ours = Handle(CreateNamedPipeW(name.c_str(), our_access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0,
                                   nullptr));
    if (!ours.h) throw_last("Pipe für tavolin-extract nicht angelegt");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const DWORD their_access = our_access == PIPE_ACCESS_OUTBOUND ? GENERIC_READ : GENERIC_WRITE;
    theirs = Handle(CreateFileW(name.c_str(), their_access, 0, &sa, OPEN_EXISTING, 0, nullptr));
    if (!theirs.h) throw_last("Pipe für tavolin-extract nicht geöffnet");
}

class WinChild final : public Child {
public:
    WinChild(Handle job, Handle process, Handle in, Handle out)
        : job_(std::move(job)), process_(std::move(process)), in_(std::move(in)), out_(std::move(out)) {
        event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }
    ~WinChild() override {
        TerminateJobObject(job_.h, 1);
        WaitForSingleObject(process_.h, 5000);
    }
    bool write_all(std::string_view data, Deadline deadline) override {
        while (!data.empty()) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
            if (!io(in_.h, false, const_cast<char*>(data.data()), chunk, done, deadline) || done == 0) return false;
            data.remove_prefix(done);
        }
        return true;
    }
    bool read_exact(char* buf, std::size_t n, Deadline deadline) override {
        while (n > 0) {
            DWORD done = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 20));
            if (!io(out_.h, true, buf, chunk, done, deadline) || done == 0) return false;
            buf += done;
            n -= done;
        }
        return true;
    }

private:
    bool io(HANDLE h, bool reading, char* buf, DWORD len, DWORD& done, Deadline deadline) {
        OVERLAPPED ov{};
        ov.hEvent = event_.h;
        ResetEvent(event_.h);
        const BOOL ok = reading ? ReadFile(h, buf, len, nullptr, &ov) : WriteFile(h, buf, len, nullptr, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) return false;
        // The system's timer may still end a wait a tick early: wait on until the deadline.
        DWORD waited;
        while ((waited = WaitForSingleObject(event_.h, wait_ms(deadline))) == WAIT_TIMEOUT &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (waited != WAIT_OBJECT_0) {
            CancelIoEx(h, &ov);
            GetOverlappedResult(h, &ov, &done, TRUE);
            return false;
        }
        return GetOverlappedResult(h, &ov, &done, FALSE) != 0;
    }
    Handle job_, process_, in_, out_, event_;
};

}  // namespace

std::unique_ptr<Child> Child::start(const std::filesystem::path& exe, const Limits& limits) {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.h) throw_last("Job-Objekt für tavolin-extract nicht angelegt");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    info.BasicLimitInformation.ActiveProcessLimit = 1;
    if (limits.memory_bytes) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
    }
    if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info))
        throw_last("Grenzen für tavolin-extract nicht gesetzt");

    Handle in_ours, in_theirs, out_ours, out_theirs;
    make_pipe(PIPE_ACCESS_OUTBOUND, in_ours, in_theirs);
    make_pipe(PIPE_ACCESS_INBOUND, out_ours, out_theirs);

    // Only the two pipe ends are inherited, not every inheritable handle of the program;
    // suspended until it is in the job, so it never runs without its limits.
    tavolin::platform::ChildStart start;
    start.exe = exe.wstring();
    start.command_line = L"\"" + exe.wstring() + L"\"";
    start.std_in = in_theirs.h;
    start.std_out = out_theirs.h;
    tavolin::platform::StartedChild child;
    if (!tavolin::platform::create_suspended(start, child)) throw_last("tavolin-extract konnte nicht gestartet werden");
    if (!AssignProcessToJobObject(job.h, child.process.h)) {
        TerminateProcess(child.process.h, 1);
        throw_last("tavolin-extract nicht in sein Job-Objekt aufgenommen");
    }
    ResumeThread(child.thread.h);
    return std::make_unique<WinChild>(std::move(job), std::move(child.process), std::move(in_ours), std::move(out_ours));
}

}  // namespace engine::proc
