// Test processes host servers and clients at once: a peer that went away must give EPIPE,
// not end the whole test binary.
#include <csignal>

#ifdef SIGPIPE  // Windows has no such signal
namespace {
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace
#endif
