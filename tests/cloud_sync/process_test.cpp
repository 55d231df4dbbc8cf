// The child-process layer: both outputs read at once, standard input, exit status, time-out.
#include <gtest/gtest.h>

#include "cloud_sync/process.hpp"

namespace pr = cloud_sync::process;
using namespace std::chrono_literals;

TEST(ChildProcess, ReadsLargeOutputOnBothPipesWithoutBlocking) {
    // 2 MiB on each pipe, interleaved: far more than a pipe buffer holds.
    const auto r = pr::run({"/bin/sh", "-c",
                            "i=0; while [ $i -lt 32 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                            "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done; exit 7"},
                           std::nullopt, 60s);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, std::string(2 << 20, 'o'));
    EXPECT_EQ(r.err, std::string(2 << 20, 'e'));
}

TEST(ChildProcess, StandardInput) {
    // Given input arrives exactly; without input the child reads end of file at once.
    auto r = pr::run({"/bin/cat"}, std::string("geheim äöü\n"), 10s);
    EXPECT_EQ(r.out, "geheim äöü\n");
    r = pr::run({"/bin/cat"}, std::nullopt, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // A child that ignores its input and ends does not take this process down with SIGPIPE.
    r = pr::run({"/bin/true"}, std::string(1 << 20, 'x'), 10s);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, ArgumentsAreNotSplitOrInterpreted) {
    const auto r = pr::run({"/usr/bin/printf", "[%s]", "a b", "$HOME", "*", "'\";|&"}, std::nullopt, 10s);
    EXPECT_EQ(r.out, "[a b][$HOME][*]['\";|&]");
}

TEST(ChildProcess, SignalAndTimeout) {
    EXPECT_EQ(pr::run({"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, 10s).exit_code, -15);
    EXPECT_THROW(pr::run({"/bin/sleep", "30"}, std::nullopt, 200ms), pr::TimeoutExpired);
    // A child that closes its outputs but keeps running still meets the limit.
    EXPECT_THROW(pr::run({"/bin/sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, std::nullopt, 200ms), pr::TimeoutExpired);
}

TEST(ChildProcess, ProgramThatCannotStart) {
    EXPECT_THROW(pr::run({"/nonexistent/rclone"}, std::nullopt, 10s), tavolin::FileNotFoundError);
    EXPECT_THROW(pr::run({"/etc/hostname"}, std::nullopt, 10s), tavolin::OSError);  // not a program
}
