// The platform layer under the engine: file writes, the folder lock, error kinds, file names.
// The same tests run on Linux and, cross-built, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/command_line.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

int entries(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(FileWrites, ReplaceCreatesThenReplacesAndLeavesNoTemporaryFile) {
    tavolin_test::TempDir tmp;
    const fs::path p = tmp.path() / "config.json";
    tavolin::write_file_replace(p, "eins");
    tavolin::write_file_replace(p, "zwei, länger");  // onto an existing file
    tavolin::write_file_replace(p, "3", true);
    EXPECT_EQ(tavolin::read_file(p), "3");
    EXPECT_EQ(entries(tmp.path()), 1);
}

TEST(FileWrites, NewFilesNeverReplaceAnExistingOne) {
    tavolin_test::TempDir tmp;
    const fs::path p = tmp.path() / "2024-01-05_Test.eml";
    tavolin::write_new_file_durable(p, "Subject: a\r\n");
    EXPECT_THROW(tavolin::write_new_file_durable(p, "anders"), tavolin::FileExistsError);
    EXPECT_THROW(tavolin::write_new_file(p, "anders"), tavolin::FileExistsError);
    EXPECT_EQ(tavolin::read_file(p), "Subject: a\r\n");
    tavolin::write_new_file(tmp.path() / "b.eml", "b");
    tavolin::sync_file(tmp.path() / "b.eml");
    tavolin::sync_directory(tmp.path());
    EXPECT_EQ(tavolin::read_file(tmp.path() / "b.eml"), "b");
}

TEST(FileWrites, AppendedLinesNeverJoinATornOne) {
    tavolin_test::TempDir tmp;
    const fs::path log = tmp.path() / "integrity.log";
    tavolin::append_line(log, "erste\r\n", true);
    tavolin::append_file(log, "abgeris");  // a line cut off by a crash
    tavolin::append_line(log, "zweite\r\n", false);
    tavolin::sync_file(log);
    EXPECT_EQ(tavolin::read_file(log), "erste\r\nabgeris\r\nzweite\r\n");
}

TEST(FileReads, BoundsAndErrorKinds) {
    tavolin_test::TempDir tmp;
    const fs::path p = tmp.path() / "x.eml";
    tavolin::write_new_file(p, std::string(100, 'x'));
    EXPECT_EQ(tavolin::read_file_at_most(p, 100).value().size(), 100u);
    EXPECT_FALSE(tavolin::read_file_at_most(p, 99).has_value());
    EXPECT_THROW(tavolin::read_file(tmp.path() / "fehlt.eml"), tavolin::FileNotFoundError);
    EXPECT_THROW(tavolin::read_file(tmp.path()), tavolin::IsADirectoryError);
    try {
        tavolin::read_file(tmp.path() / "fehlt.eml");
    } catch (const tavolin::FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("[Errno 2] Datei oder Ordner nicht gefunden: ", 0), 0u) << e.what();
    }
    // The library's own errors get the same kinds (Windows reports them as system error codes).
    try {
        (void)fs::file_size(tmp.path() / "fehlt.eml");
        ADD_FAILURE();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(tavolin::error_kind(e), "FileNotFoundError");
        EXPECT_NE(tavolin::error_detail(e).find("Datei oder Ordner nicht gefunden"), std::string::npos)
            << tavolin::error_detail(e);
    }
}

TEST(FileNames, UmlautsAndSymbolsKeepTheirNames) {
    tavolin_test::TempDir tmp;
    const std::string name = "Grüße – Müller, Anna € 日本.eml";
    const fs::path p = tmp.path() / tavolin::u8path(name);
    tavolin::write_new_file_durable(p, "x");
    tavolin::write_file_replace(tmp.path() / tavolin::u8path("Überschrift.json"), "{}");
    tavolin::write_file_replace(tmp.path() / tavolin::u8path("Überschrift.json"), "{ }");
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(tmp.path())) seen.push_back(tavolin::u8string(e.path().filename()));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{name, "Überschrift.json"}));
    EXPECT_EQ(tavolin::read_file(p), "x");
}

TEST(FolderLock, OneHolderAtATime) {
    tavolin_test::TempDir tmp;
    {
        tavolin::platform::FolderLock first;
        ASSERT_TRUE(first.try_lock(tmp.path()));
        tavolin::platform::FolderLock second;  // another handle, as another process has
        EXPECT_FALSE(second.try_lock(tmp.path()));
    }
    tavolin::platform::FolderLock again;  // the lock ended with its holder
    EXPECT_TRUE(again.try_lock(tmp.path()));
}

}  // namespace

// The C runtime splits a command line at blanks outside quotes; backslashes are literal except
// before a quote, where each pair gives one and an odd one escapes the quote.
TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeWouldSplitOrEat) {
    const struct {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"C:\\Archiv\\Eva", "C:\\Archiv\\Eva"},  // backslashes without a quote stay single
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Pfad mit\\", "\"C:\\Pfad mit\\\\\""},  // a final backslash must not escape the closing quote
        {"\\\"", "\"\\\\\\\"\""},
        {"Müller", "Müller"},
    };
    for (const auto& c : cases) EXPECT_EQ(tavolin::quote_windows_argument(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(tavolin::windows_command_line({"C:\\Programme\\rclone.exe", "copy", "a b", ""}),
              "C:\\Programme\\rclone.exe copy \"a b\" \"\"");
}
