/*
 * Restricts the calling process: on Linux a seccomp filter makes new sockets fail with EACCES, on
 * Windows an unhandled exception ends the process without a dialog, and where a call has no
 * platform code it does nothing.
 */
#include "extract/sandbox.hpp"

#ifdef __linux__
#include <seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace extract {

bool deny_network() {
#ifdef __linux__
    // The kernel lets an unprivileged process load a filter only after this flag is set, so it
    // comes first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return false;
    bool ok = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 0) == 0 &&
              seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), 0) == 0 &&
              seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
#else
    return true;
#endif
}

#ifdef _WIN32
namespace {
LONG WINAPI end_now(EXCEPTION_POINTERS* e) {
    TerminateProcess(GetCurrentProcess(), e && e->ExceptionRecord ? e->ExceptionRecord->ExceptionCode : 1);
    return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

void end_quietly_on_crash() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(end_now);
}
#else
void end_quietly_on_crash() {}
#endif

}  // namespace extract
