// Every input the fuzzers once broke a reader with (tests/data/fuzz/<harness>/) goes through
// the same entry again, so each finding stays mended; the seeds of the fuzzers
// (tests/data/fuzz_seeds/<harness>/) as well. A crash fails the whole test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/fs.hpp"
#include "fuzz/entries.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path DATA = TAVOLIN_TEST_DATA;

class FuzzFindings : public ::testing::TestWithParam<tavolin_fuzz::Harness> {};

TEST_P(FuzzFindings, EveryKeptInputIsReadAgain) {
    std::vector<fs::path> files;
    for (const char* kind : {"fuzz", "fuzz_seeds"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(DATA / kind / GetParam().name, ec))
            if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        SCOPED_TRACE(f.string());
        const std::string data = tavolin::read_file(f);
        GetParam().entry(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzFindings, ::testing::ValuesIn(tavolin_fuzz::harnesses()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
