#pragma once
// Starts a program the way a user's script does and captures what it says: arguments passed
// one by one (no shell on either system), environment changes for the child only, text on
// standard input, both outputs and the exit code, within a time limit. POSIX: posix_spawn;
// Windows: CreateProcessW with the C runtime's quoting, inside a job object.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavolin_test {

struct Program {
    std::filesystem::path exe;      // a path, never looked up in PATH
    std::vector<std::string> args;  // after the program's own name; UTF-8
    std::filesystem::path cwd;      // empty: this process's working folder
    // Set for the child, or removed when the value is empty (nullopt).
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::string input;              // standard input, then its end
    bool stderr_to_stdout = false;  // one stream, as "2>&1"
    // Each line of standard output (without its line end) as it arrives, on a reader thread.
    std::function<void(const std::string&)> on_line;
    std::chrono::milliseconds time_limit = std::chrono::minutes(2);
};

struct ProgramResult {
    int code = -1;  // the exit code; negative: ended by that signal (POSIX)
    std::string out, err;
};

// Throws std::runtime_error when the program cannot be started or outlives its time limit
// (it is killed then).
ProgramResult run_program(const Program& p);

// A built program of this project next to another one: `sibling` + ".exe" on Windows.
std::filesystem::path program_file(const std::filesystem::path& dir, const std::string& name);

}  // namespace tavolin_test
