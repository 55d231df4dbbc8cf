// The child-process layer: both outputs read at once, standard input, exit status, time-out.
// The child is a small program of the tests, so the same cases run on POSIX and on Windows.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud_sync/process.hpp"
#include "tests/support/tempdir.hpp"

namespace pr = cloud_sync::process;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> child(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{TAVOLIN_CHILD_HELPER};
    argv.insert(argv.end(), args);
    return argv;
}

}  // namespace

TEST(ChildProcess, ReadsLargeOutputOnBothPipesWithoutBlocking) {
    // 2 MiB on each pipe, interleaved: far more than a pipe buffer holds.
    const auto r = pr::run(child({"spew"}), std::nullopt, 60s);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, std::string(2 << 20, 'o'));
    EXPECT_EQ(r.err, std::string(2 << 20, 'e'));
}

TEST(ChildProcess, StandardInput) {
    // Given input arrives exactly; without input the child reads end of file at once.
    auto r = pr::run(child({"cat"}), std::string("geheim äöü\r\nzwei\n"), 10s);
    EXPECT_EQ(r.out, "geheim äöü\r\nzwei\n");
    r = pr::run(child({"cat"}), std::nullopt, 10s);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // A child that ignores its input and ends does not take this process down with SIGPIPE.
    r = pr::run(child({"args"}), std::string(1 << 20, 'x'), 10s);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(ChildProcess, ArgumentsAreNotSplitOrInterpreted) {
    // On Windows the arguments travel as one command line that the child's C runtime splits
    // again: quotes and backslashes before them are where quoting goes wrong.
    const auto r = pr::run(child({"args", "a b", "$HOME", "*", "'\";|&", "", "%PATH%", "C:\\Pfad mit\\", "\\\"x\\\\\"",
                                  "Müller ß"}),
                           std::nullopt, 10s);
    EXPECT_EQ(r.out, "[a b][$HOME][*]['\";|&][][%PATH%][C:\\Pfad mit\\][\\\"x\\\\\"][Müller ß]");
}

TEST(ChildProcess, Timeout) {
    EXPECT_THROW(pr::run(child({"sleep"}), std::nullopt, 200ms), pr::TimeoutExpired);
    // A child that closes its outputs but keeps running still meets the limit.
    EXPECT_THROW(pr::run(child({"quiet-sleep"}), std::nullopt, 200ms), pr::TimeoutExpired);
    // A child that ended but left a process of its own holding the outputs open: the run
    // ends with it, not when that process does.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(pr::run(child({"leave-child"}), std::nullopt, 20s).exit_code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

#ifndef _WIN32
TEST(ChildProcess, Signal) { EXPECT_EQ(pr::run({"/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, 10s).exit_code, -15); }
#endif

TEST(ChildProcess, ProgramThatCannotStart) {
    tavolin_test::TempDir tmp;
    EXPECT_THROW(pr::run({(tmp.path() / "fehlt" / "rclone.exe").string()}, std::nullopt, 10s), tavolin::FileNotFoundError);
    const auto text = tmp.path() / "kein-programm.exe";
    std::ofstream(text) << "nur Text\n";
    try {
        pr::run({text.string()}, std::nullopt, 10s);
        ADD_FAILURE() << "a text file started";
    } catch (const tavolin::FileNotFoundError& e) {
        ADD_FAILURE() << e.what();
    } catch (const tavolin::OSError&) {
    }
    EXPECT_THROW(pr::run({}, std::nullopt, 10s), tavolin::ValueError);
}
