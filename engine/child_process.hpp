#pragma once
// A child program spoken to over its stdin and stdout, with deadlines on every read and
// write and a memory limit set by the parent. POSIX: fork/exec over a socket pair with
// setrlimit; Windows: CreateProcessW over named pipes inside a Job Object.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "common/platform.hpp"

namespace engine::proc {

using Deadline = std::chrono::steady_clock::time_point;

struct Limits {
    std::uint64_t memory_bytes = 0;  // address space (POSIX) or committed memory (Windows); 0 = none
};

using tavolin::platform::current_executable;

class Child {
public:
    // Starts `exe` without arguments; throws tavolin::OSError when it cannot be started.
    static std::unique_ptr<Child> start(const std::filesystem::path& exe, const Limits& limits);
    virtual ~Child() = default;  // kills the child if it still runs and reaps it
    // False when the child went away or the deadline passed.
    virtual bool write_all(std::string_view data, Deadline deadline) = 0;
    // Exactly n bytes; false on end of stream or when the deadline passed.
    virtual bool read_exact(char* buf, std::size_t n, Deadline deadline) = 0;
};

}  // namespace engine::proc
