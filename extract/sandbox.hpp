#pragma once
// What the extractor takes away from itself before it reads the first byte of input.
namespace extract {
// Linux: a seccomp filter under which socket() and socketpair() fail, so no parser can
// open a network connection; no new privileges. Elsewhere the parent's limits apply
// (a Job Object on Windows). Returns false when the filter could not be installed.
bool deny_network();
// Windows: a crash ends the process at once, with no error box and no debugger attached
// (whatever writes into its stdout would reach the engine as an answer). Elsewhere the
// signal does that already.
void end_quietly_on_crash();
}  // namespace extract
