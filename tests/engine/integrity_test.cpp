// Integrity check of an archived file against its index hash and its integrity record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/error.hpp"
#include "engine/engine.hpp"
#include "tests/support/portable.hpp"

namespace fs = std::filesystem;
using engine::Comparison;

namespace {

// Binary mode keeps CR LF visible to the checks. A file that cannot be opened reads as an empty
// string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Provides one archived mail and a profile for each test. The integrity log is not created here,
// so a test that writes none also covers the case of a missing log.
class IntegrityTest : public ::testing::Test {
protected:
    fs::path root, profile, eml;
    const std::string original = "Subject: Test\r\n\r\nOriginal\r\n";
    const std::string changed = "Subject: Test\r\n\r\nGeändert\r\n";

    void SetUp() override {
        root = tavolin_test::make_unique_dir("tavolin-integrity-");
        profile = root / "Profil";
        eml = root / "Archiv" / "Anna" / "2024-01-05_Test.eml";
        fs::create_directories(profile);
        fs::create_directories(eml.parent_path());
        write(eml, original);
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    void write_log(const std::string& s) { write(profile / engine::INTEGRITY_LOG_NAME, s); }
    // Builds one log line: time, hash and path, separated by tabs. The line end is a parameter so
    // that tests can produce foreign or torn endings.
    std::string record(const std::string& hash, const std::string& path, const char* end = "\r\n") {
        return "2024-01-05T10:00:00\t" + hash + "\t" + path + end;
    }
    // Messages of activity.log without their timestamps.
    std::vector<std::string> activity() {
        std::vector<std::string> out;
        std::ifstream in(profile / "activity.log", std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Drops the first 21 characters, time and separator. A shorter line is kept whole, so
            // that it shows up in the comparison instead of vanishing.
            out.push_back(line.size() > 21 ? line.substr(21) : line);
        }
        return out;
    }
};

TEST_F(IntegrityTest, VerdictsAndTheirActivityLine) {
    const std::string good = engine::sha256_hex(original);
    const std::string now_hash = engine::sha256_hex(changed);
    std::string upper = good;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string path = engine::path_text(eml);

    struct Case {
        const char* what;
        bool change_file;
        std::optional<std::string> index_hash;
        std::string log;
        // A comparison has three outcomes: true for equal, false for different, and nullopt when
        // no hash is there to compare.
        Comparison index, logres;
        std::string words;
    };
    // Index and log are judged independently. In the rewritten case the index holds the hash of
    // the changed file and agrees, while the log still has the original one and differs. In "first
    // record counts" the matching hash comes second for the same path, so it is ignored and the
    // unchanged file is reported as different.
    const std::vector<Case> cases = {
        {"nothing recorded", false, std::nullopt, "", std::nullopt, std::nullopt, "Index=kein Wert, Log=kein Wert"},
        {"empty index hash counts as none", false, "", "", std::nullopt, std::nullopt, "Index=kein Wert, Log=kein Wert"},
        {"unchanged", false, good, record(good, path), true, true, "Index=unveraendert, Log=unveraendert"},
        {"changed file", true, good, record(good, path), false, false, "Index=ABWEICHEND, Log=ABWEICHEND"},
        {"changed file with index hash rewritten", true, now_hash, record(good, path), true, false,
         "Index=unveraendert, Log=ABWEICHEND"},
        {"first record counts", false, std::nullopt, record(now_hash, path) + record(good, path), std::nullopt, false,
         "Index=kein Wert, Log=ABWEICHEND"},
        {"upper-case hash never matches", false, upper, record(upper, path), false, false, "Index=ABWEICHEND, Log=ABWEICHEND"},
        {"record of another path text", false, std::nullopt, record(good, path + "x"), std::nullopt, std::nullopt,
         "Index=kein Wert, Log=kein Wert"},
        {"record with an empty hash", false, std::nullopt, record("", path), std::nullopt, std::nullopt,
         "Index=kein Wert, Log=kein Wert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew each round, since the case before may have left the changed content.
        write(eml, c.change_file ? changed : original);
        write_log(c.log);
        fs::remove(profile / "activity.log");
        const auto r = engine::check_integrity(profile, eml, c.index_hash);
        EXPECT_EQ(r.index, c.index);
        EXPECT_EQ(r.log, c.logres);
        // Compares the whole list, so each check must write exactly one line; the file was removed
        // before the call for that reason.
        EXPECT_EQ(activity(), std::vector<std::string>{"Integritätsprüfung " + path + ": " + c.words});
    }
}

TEST_F(IntegrityTest, LogIsReadByLineEndsAndFirstTwoTabs) {
    // CR LF, LF and a lone CR each end a line, and the last record counts without any. Lines with
    // fewer than two tabs are skipped. Whatever follows the second tab is the path, so a tab
    // inside it survives.
    write_log(record("h1", "/a/eins.eml", "\r\n") + record("h2", "/a/zwei.eml", "\n") + record("h3", "/a/drei.eml", "\r") +
              "2024-01-05T10:00:00\tnur-ein-tab\r\n" + "kaputt\r\n\r\n" + record("h4", "/a/mit\ttab.eml", "") );
    const auto map = engine::read_integrity_log(profile);
    const std::unordered_map<std::string, std::string> expected = {
        {"/a/eins.eml", "h1"}, {"/a/zwei.eml", "h2"}, {"/a/drei.eml", "h3"}, {"/a/mit\ttab.eml", "h4"}};
    EXPECT_EQ(map, expected);
    fs::remove(profile / engine::INTEGRITY_LOG_NAME);
    EXPECT_TRUE(engine::read_integrity_log(profile).empty());
}

TEST_F(IntegrityTest, LogThatIsNotUtf8IsAnError) {
    // The byte 0xfc cannot occur in UTF-8. It sits at position 26, counted from 0: 19 characters
    // of time, a tab, "h", a tab and "/a/M" come before it.
    write_log(record("h", "/a/M\xfcller.eml"));
    EXPECT_THROW(engine::read_integrity_log(profile), tavolin::UnicodeDecodeError);
    EXPECT_THROW(engine::check_integrity(profile, eml, std::nullopt), tavolin::UnicodeDecodeError);
    // The failure comes before any verdict, so no activity line may claim that a check took place.
    EXPECT_FALSE(fs::exists(profile / "activity.log"));
    try {
        engine::read_integrity_log(profile);
    } catch (const tavolin::UnicodeDecodeError& e) {
        // The message names the file (the frame around it is error_detail's).
        EXPECT_EQ(std::string(e.what()), "Die Datei " + (profile / engine::INTEGRITY_LOG_NAME).string() +
                                             " ist kein gültiges UTF-8 (Byte 0xfc an Position 26).");
    }
}

TEST_F(IntegrityTest, MissingFileFailsOnlyWhenThereIsAHashToCompare) {
    const std::string path = engine::path_text(eml);
    fs::remove(eml);
    // With neither an index hash nor a log record there is nothing to compare, so the absence of
    // the file goes unnoticed and the check ends normally.
    auto r = engine::check_integrity(profile, eml, std::nullopt);
    EXPECT_FALSE(r.index.has_value());
    EXPECT_FALSE(r.log.has_value());
    EXPECT_EQ(activity(), std::vector<std::string>{"Integritätsprüfung " + path + ": Index=kein Wert, Log=kein Wert"});

    fs::remove(profile / "activity.log");
    EXPECT_THROW(engine::check_integrity(profile, eml, engine::sha256_hex(original)), tavolin::FileNotFoundError);
    // Now the hash comes from the log alone, and that is enough to make the missing file an error
    // again.
    write_log(record(engine::sha256_hex(original), path));
    EXPECT_THROW(engine::check_integrity(profile, eml, std::nullopt), tavolin::FileNotFoundError);
    EXPECT_FALSE(fs::exists(profile / "activity.log"));
}

TEST_F(IntegrityTest, RecordsWrittenByTheRunAreFound) {
    engine::append_integrity_log(profile, eml, engine::sha256_hex(original));
    EXPECT_EQ(engine::verify_integrity_log(profile, eml), Comparison(true));
    // The time takes 19 characters, as in 2024-01-05T10:00:00, so the first tab must be at
    // position 19.
    EXPECT_EQ(slurp(profile / engine::INTEGRITY_LOG_NAME).substr(19, 1), "\t");
}

}  // namespace

// A power loss can leave the last record without its CR LF; the next record must not join it.
TEST_F(IntegrityTest, AppendAfterATornLastLineStartsOnANewLine) {
    const fs::path second = root / "Archiv" / "Anna" / "2024-01-06_Zwei.eml";
    write(second, changed);
    struct Case {
        const char* what;
        // What the log holds before the append. Two endings are torn, two are complete but not CR
        // LF, and one log is empty.
        std::string before;
    } cases[] = {
        {"torn record", record(engine::sha256_hex(original), engine::path_text(eml), "")},
        {"torn half line", "2024-01-05T10:00:00\tabc"},
        {"ends with CR", record(engine::sha256_hex(original), engine::path_text(eml), "\r")},
        {"ends with LF", record(engine::sha256_hex(original), engine::path_text(eml), "\n")},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        write_log(c.before);
        engine::append_integrity_log(profile, second, engine::sha256_hex(changed));
        // If the new record had joined a torn line, its path would not be found and the result
        // would be nullopt rather than true.
        EXPECT_EQ(engine::verify_integrity_log(profile, second), Comparison(true)) << c.what;
        const std::string text = slurp(profile / engine::INTEGRITY_LOG_NAME);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << c.what;
        // Only some cases hold a full record of the first mail. There the old record must still be
        // readable after the append; the half line and the empty log have none to check.
        if (c.before.rfind("2024", 0) == 0 && c.before.find(engine::path_text(eml)) != std::string::npos) {
            EXPECT_EQ(engine::verify_integrity_log(profile, eml), Comparison(true)) << c.what;
        }
    }
    // The appended record starts the new file's line: nothing in front of it.
    fs::remove(profile / engine::INTEGRITY_LOG_NAME);
    engine::append_integrity_log(profile, second, "abc");
    // Five characters from position 19 are exactly tab, "abc", tab. A line break put in front of
    // the first record would shift them.
    EXPECT_EQ(slurp(profile / engine::INTEGRITY_LOG_NAME).substr(19, 5), "\tabc\t");
}
