#pragma once
// A child process with captured output and a time limit. Arguments are passed one by one,
// never through a shell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace cloud_sync::process {

struct Result {
    int exit_code = 0;  // negative: ended by that signal
    std::string out;
    std::string err;
};

// The time limit passed; the child and its process group were killed.
TAVOLIN_ERROR_KIND(TimeoutExpired, tavolin::TimeoutError)

// Runs argv (argv[0] is the program's path) without a console window. `input`, if given, is
// written to its standard input, which is then closed; otherwise standard input is empty.
// Both outputs are read while the child runs, so neither pipe can fill up and block it.
// Throws an OSError kind when the child cannot be started, TimeoutExpired after `timeout`.
Result run(const std::vector<std::string>& argv, const std::optional<std::string>& input,
           std::chrono::milliseconds timeout);

}  // namespace cloud_sync::process
