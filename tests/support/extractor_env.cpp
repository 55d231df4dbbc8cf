// Test programs do not lie next to tavolin-extract: point the engine at the one built here.
#include <cstdlib>

namespace {
const bool extractor_named = [] {
    ::setenv("TAVOLIN_EXTRACT", TAVOLIN_EXTRACT_BIN, 0);
    return true;
}();
}  // namespace
