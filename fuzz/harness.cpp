// One libFuzzer harness; TAVOLIN_FUZZ_ENTRY names its entry in entries.hpp.
#include <cstddef>
#include <cstdint>

#include "fuzz/entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tavolin_fuzz::TAVOLIN_FUZZ_ENTRY(data, size);
    return 0;
}
