// Test processes host servers and clients at once: a peer that went away must give EPIPE,
// not end the whole test binary.
#include <csignal>

namespace {
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();
}  // namespace
