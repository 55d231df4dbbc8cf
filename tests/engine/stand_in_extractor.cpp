// A stand-in for tavolin-extract that misbehaves as its file name says: "hangs" never answers,
// "crash" dies of an access violation (set up as the real one is), "greedy" takes memory until it gets none and then
// answers like the real one. Where /bin/sh is at hand the tests use shell scripts instead.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "engine/extract_protocol.hpp"
#include "extract/sandbox.hpp"

namespace proto = extract_protocol;

int main(int, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const std::string mode = std::filesystem::path(argv[0]).stem().string();
    if (mode == "hangs") {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    if (mode == "crash") {
        extract::end_quietly_on_crash();  // as the real one does
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 0;
    }
    if (mode == "greedy") {
        // Touched, so that the memory is really committed, up to 2 GiB.
        std::vector<std::unique_ptr<char[]>> held;
        std::string answer;
        try {
            for (int i = 0; i < 512; ++i) {
                held.emplace_back(new char[4u << 20]);
                std::memset(held.back().get(), 1, 4u << 20);
            }
            answer = proto::frame_header(proto::TEXT, 1) + std::string(1, '\0');
        } catch (const std::bad_alloc&) {
            held.clear();
            const std::string reason = "Speichergrenze erreicht";
            answer = proto::frame_header(proto::FAILURE, static_cast<std::uint32_t>(reason.size())) + reason;
        }
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    return 2;
}
