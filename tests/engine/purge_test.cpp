// Retention purge: cut-off by file-name date, index rows, dry run, refused settings.
#include <gtest/gtest.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <set>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/portable.hpp"

namespace fs = std::filesystem;
using engine::Date;

namespace {

// A file even root cannot delete, where the file system supports the immutable flag.
bool set_immutable(const fs::path& p, bool on) {
#ifndef __linux__
    (void)p, (void)on;
    // Reports failure where the Linux flag does not exist, which callers take as a reason to skip.
    return false;
#else
    // A read-only descriptor is enough, because the flags are changed through ioctl and not by
    // writing to the file.
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first and just the immutable bit is changed, so other attributes
    // of the file survive the round trip.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // Setting the flag needs a special privilege and support by the file system. Without
        // either the call fails and the function returns false.
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#endif
}

Date ymd(int y, unsigned m, unsigned d) { return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}; }

// Pins the engine's clock to noon UTC of the given day, well away from midnight, so a time zone
// offset of a few hours does not move the date. The pinned time outlives the call until TearDown
// resets it.
void set_today(int y, unsigned m, unsigned d) {
    tavolin::clock::set_now_for_tests(std::chrono::sys_days{ymd(y, m, d)} + std::chrono::hours(12));
}

TEST(YearsAgo, SameDayOrFebruary28) {
    // Each row holds start date, years to go back and expected date. 29 February minus 1 year
    // lands in 2023, which has no such day, so it becomes the 28th; minus 4 years hits the leap
    // year 2020 and stays. Going back 2023 years from 2024 reaches year 1, still accepted, and a
    // negative count moves forward.
    const std::vector<std::tuple<Date, long long, Date>> cases = {
        {ymd(2024, 2, 29), 1, ymd(2023, 2, 28)},
        {ymd(2024, 2, 29), 4, ymd(2020, 2, 29)},
        {ymd(2025, 3, 10), 10, ymd(2015, 3, 10)},
        {ymd(2024, 12, 31), 2023, ymd(1, 12, 31)},
        {ymd(2024, 1, 1), -1, ymd(2025, 1, 1)},
    };
    for (const auto& [d, y, expected] : cases) EXPECT_EQ(engine::_years_ago(d, y), expected) << y;
    // One year further than the row above: 2024 - 2024 gives year 0, which is refused with an
    // exception.
    EXPECT_THROW(engine::_years_ago(ymd(2024, 1, 1), 2024), tavolin::ValueError);
}

// Gives each test its own temporary root with a profile folder and an archive path, plus a
// configuration that purges after one year. The helpers fill the archive and the index, then read
// back what a purge left in the index tables and the activity log.
class PurgeTest : public ::testing::Test {
protected:
    fs::path root, profile, archive;
    engine::Config cfg;

    void SetUp() override {
        root = tavolin_test::make_unique_dir("tavolin-purge-");
        profile = root / "Profil";
        archive = root / "Archiv";
        // Just the profile folder is created. The archive folder appears with the first put(), and
        // the planned-files test depends on it being absent.
        fs::create_directories(profile);
        cfg = engine::Config{{"target_dir", archive.string()},
                             {"delete_after_years_enabled", true},
                             {"delete_after_years", 1}};
    }
    void TearDown() override {
        // The clock override is global to the process, so it has to be lifted here or later tests
        // would run on the pinned date.
        tavolin::clock::set_now_for_tests(std::nullopt);
        fs::remove_all(root);
    }
    fs::path put(const std::string& rel) {
        fs::path p = archive / rel;
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(p, std::ios::binary) << "Subject: x\r\n\r\nx\r\n";
        return p;
    }
    // Creates the profile's index if needed and adds one row per file. Tests pass a subset of
    // their files when they also want to cover files without a row.
    void index(const std::vector<fs::path>& files) {
        auto db = engine::_init_index_db(profile);
        for (const auto& f : files) engine::index_mail(*db, f, "K", "S", "", "", std::nullopt, false, "h", "body");
        db->commit();
    }
    std::set<std::string> indexed(const char* table) {
        engine::IndexDb db(engine::_index_db_path(profile), false);
        std::set<std::string> out;
        // The table name is pasted into the SQL text, so pass fixed names such as "mails" or
        // "mails_fts". Duplicate paths collapse in the set.
        for (auto& r : db.query(std::string("SELECT path FROM ") + table)) out.insert(std::get<std::string>(r[0]));
        return out;
    }
    std::vector<std::string> activity() {
        std::vector<std::string> out;
        std::ifstream in(profile / "activity.log", std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Drops the fixed 21-character prefix so that messages compare without their varying
            // part. A shorter line would make substr throw and fail the test.
            out.push_back(line.substr(21));
        }
        // Directory traversal has no guaranteed order, so the lines are sorted and expectations
        // must be sorted too. A missing log yields an empty list.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PurgeTest, DeletesStrictlyBeforeTheCutoffAndTheirIndexRows) {
    set_today(2024, 2, 29);  // cut-off 2023-02-28
    const auto old1 = put("Anna/2023-02-27_Angebot.eml");
    // An upper-case extension and a counter after the subject do not protect a file from the
    // purge.
    const auto old2 = put("Anna/2023-02-27_Angebot_1.EML");
    const auto deep = put("Bob/Unterordner/2001-01-01_tief.eml");
    const auto top = put("1999-12-31_oben.eml");
    // Dated exactly on the cut-off, so it stays: the comparison is strictly "before".
    const auto keep_cutoff = put("Anna/2023-02-28_Stichtag.eml");
    const auto keep_plain = put("Anna/notiz.eml");
    const auto keep_bad = put("Anna/2023-02-30_unmoeglich.eml");
    // Old enough by its name, but not an .eml file.
    const auto keep_other = put("Anna/2001-01-01_anhang.pdf");
    // Here the date is followed directly by the extension, without the underscore and subject of
    // the deleted files, so it does not count as dated.
    const auto keep_short = put("Anna/2001-01-01.eml");
    // old2 and top are left out on purpose: a file without an index row must still be deleted and
    // counted.
    index({old1, keep_cutoff, deep});

    EXPECT_EQ(engine::purge_old_archives(profile, cfg), 4);
    for (const auto& p : {old1, old2, deep, top}) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : {keep_cutoff, keep_plain, keep_bad, keep_other, keep_short}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(deep.parent_path())) << "emptied folders stay";

    // Of the three indexed files, old1 and deep are deleted, so one row remains, in both the mail
    // table and the full-text table.
    const std::set<std::string> left = {engine::path_text(keep_cutoff)};
    EXPECT_EQ(indexed("mails"), left);
    EXPECT_EQ(indexed("mails_fts"), left);
    std::vector<std::string> expected;
    for (const auto& p : {old1, old2, deep, top})
        expected.push_back("Endgültig gelöscht (älter als 1 Jahre): " + engine::path_text(p));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(activity(), expected);
}

TEST_F(PurgeTest, TenYearsCutoffDay) {
    set_today(2025, 3, 10);
    cfg["delete_after_years"] = "10";  // text counts as a number too
    // Ten years before 2025-03-10 is 2015-03-10; the file one day older goes, the one on that day
    // stays.
    const auto gone = put("A/2015-03-09_x.eml");
    const auto kept = put("A/2015-03-10_x.eml");
    EXPECT_EQ(engine::purge_old_archives(profile, cfg), 1);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(kept));
}

TEST_F(PurgeTest, DryRunDeletesNothingButOpensTheIndex) {
    set_today(2024, 2, 29);
    const auto a = put("A/2020-01-01_a.eml");
    put("A/2024-01-01_b.eml");
    // The result counts what a real run would delete: the 2020 file lies before the cut-off
    // 2023-02-28, the 2024 file after it.
    EXPECT_EQ(engine::purge_old_archives(profile, cfg, true), 1);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(engine::_index_db_path(profile)));
    EXPECT_EQ(activity(), std::vector<std::string>{"[Testlauf] Würde endgültig löschen (älter als 1 Jahre): " +
                                                   engine::path_text(a)});
}

TEST_F(PurgeTest, SwitchedOffOrWithoutArchiveTouchesNothing) {
    set_today(2024, 2, 29);
    const auto a = put("A/2020-01-01_a.eml");
    // A missing switch counts as off even though a number of years is set, and so does 0.
    for (const auto& off : {engine::Config{{"target_dir", archive.string()}, {"delete_after_years", 1}},
                            engine::Config{{"target_dir", archive.string()}, {"delete_after_years_enabled", 0}},
                            engine::Config{{"target_dir", archive.string()}, {"delete_after_years_enabled", ""}}}) {
        EXPECT_EQ(engine::purge_old_archives(profile, off), 0);
    }
    // Now the purge is switched on but the archive folder does not exist. It returns 0 before
    // creating an index or a log, as the checks below show.
    cfg["target_dir"] = (root / "fehlt").string();
    EXPECT_EQ(engine::purge_old_archives(profile, cfg), 0);
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(engine::_index_db_path(profile)));
    EXPECT_FALSE(fs::exists(profile / "activity.log"));
}

TEST_F(PurgeTest, YearsBelowOneOrNotANumberAreRefusedBeforeAnythingHappens) {
    set_today(2024, 2, 29);
    const auto a = put("A/2020-01-01_a.eml");
    // 0 and 1001 sit just outside the accepted range of 1 to 1000, and the text "0" is held to the
    // same range as the number.
    for (const auto& bad : {engine::Config(0), engine::Config(-3), engine::Config("0"), engine::Config(1001)}) {
        cfg["delete_after_years"] = bad;
        try {
            engine::purge_old_archives(profile, cfg);
            ADD_FAILURE() << "accepted " << bad.dump();
        } catch (const tavolin::ValueError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Ungültige Aufbewahrungsdauer: 'Endgültig löschen nach (Jahren)' muss "
                                                  "eine ganze Zahl von 1 bis 1000 sein (gefunden: ", 0),
                      0u)
                << e.what();
        }
    }
    cfg["delete_after_years"] = "zehn";
    EXPECT_THROW(engine::purge_old_archives(profile, cfg), tavolin::ValueError);
    cfg["delete_after_years"] = 2024;  // reaches before the year 1
    EXPECT_THROW(engine::purge_old_archives(profile, cfg), tavolin::ValueError);
    // With a valid setting of one year this file would be due, so its survival and the absent
    // index show that the setting is checked before any work starts.
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(engine::_index_db_path(profile)));
}

TEST_F(PurgeTest, FileThatCannotBeDeletedIsReportedAndKeepsItsRow) {
    set_today(2024, 2, 29);
    const auto stuck = put("A/2020-01-01_fest.eml");
    const auto gone = put("A/2020-01-02_weg.eml");
    // Both files are due and indexed, so any difference in the outcome comes from the immutable
    // flag alone.
    index({stuck, gone});
    if (!set_immutable(stuck, true)) GTEST_SKIP() << "no immutable flag on this file system";
    const int n = engine::purge_old_archives(profile, cfg);
    // Cleared before the checks, since a failing ASSERT leaves the test early and TearDown could
    // not remove a file that is still immutable.
    set_immutable(stuck, false);
    EXPECT_EQ(n, 1);
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(gone));
    // A row goes only with its file: the one that stayed on disk remains findable in both tables.
    EXPECT_EQ(indexed("mails"), std::set<std::string>{engine::path_text(stuck)});
    EXPECT_EQ(indexed("mails_fts"), std::set<std::string>{engine::path_text(stuck)});
    const auto lines = activity();
    ASSERT_EQ(lines.size(), 2u);
    // The sorted order fixes the positions: "Endgültig" comes before "FEHLER", whichever file was
    // handled first.
    EXPECT_EQ(lines[0], "Endgültig gelöscht (älter als 1 Jahre): " + engine::path_text(gone));
    EXPECT_EQ(lines[1].rfind("FEHLER: Konnte " + engine::path_text(stuck) + " nicht endgültig löschen: PermissionError(", 0), 0u)
        << lines[1];
}

TEST_F(PurgeTest, IndexThatCannotBeOpenedDoesNotStopDeletion) {
    set_today(2024, 2, 29);
    // Opening a directory as a database fails, which forces the error path without touching
    // permissions.
    fs::create_directories(engine::_index_db_path(profile));  // a folder where the database should be
    const auto a = put("A/2020-01-01_a.eml");
    EXPECT_EQ(engine::purge_old_archives(profile, cfg), 1);
    EXPECT_FALSE(fs::exists(a));
}

}  // namespace

// The files a dry run would archive count as written, also before the archive root exists;
// a real run ignores the list (its files are on disk).
TEST_F(PurgeTest, DryRunCountsTheFilesItWouldArchive) {
    set_today(2024, 2, 29);  // cut-off 2023-02-28
    const std::vector<fs::path> planned = {archive / "Anna" / "2023-02-27_alt.eml",
                                           archive / "Anna" / "2023-02-28_Stichtag.eml",
                                           archive / "Anna" / "2023-02-27_alt.eml"};  // the same name twice
    // The two entries for 2023-02-27 count separately although they share a path, and the one on
    // the cut-off day does not count, which makes 2.
    EXPECT_EQ(engine::purge_old_archives(profile, cfg, true, planned), 2);
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(activity(), (std::vector<std::string>(
                              2, "[Testlauf] Würde endgültig löschen (älter als 1 Jahre): " +
                                     engine::path_text(planned[0]))));
    fs::remove(profile / "activity.log");
    // Same list, but a real run: nothing is on disk, so nothing is deleted or counted.
    EXPECT_EQ(engine::purge_old_archives(profile, cfg, false, planned), 0);
    // The switch outranks the list, so even a dry run with planned files reports 0 once the purge
    // is off.
    cfg["delete_after_years_enabled"] = false;
    EXPECT_EQ(engine::purge_old_archives(profile, cfg, true, planned), 0);
}
