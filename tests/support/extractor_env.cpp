// Test programs do not lie next to tavolin-extract: point the engine at the one built here.
#include <cstdlib>

#include "tests/support/portable.hpp"

namespace {
const bool extractor_named = [] {
    if (!std::getenv("TAVOLIN_EXTRACT")) tavolin_test::set_env("TAVOLIN_EXTRACT", TAVOLIN_EXTRACT_BIN);
    return true;
}();
}  // namespace
