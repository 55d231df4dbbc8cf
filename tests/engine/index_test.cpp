// Index database: schema and migration, recording, and the refresh from the archive tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/portable.hpp"

namespace fs = std::filesystem;
using engine::IndexDb;
using engine::SqlValue;

namespace {

// Each header passed in must end with its own CR LF, because MIME-Version is glued straight on.
// The empty line after Content-Type then separates headers from body, so "Subject: a\r\n" gives a
// complete three-header mail.
std::string mail(const std::string& headers, const std::string& body = "Hallo zusammen,\r\nbis bald.\r\n") {
    return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Yields "<null>" for anything that is not a string, numbers included, so a wrong column type
// shows up as a failed comparison instead of an exception. Checks for a real NULL therefore test
// for nullptr_t directly.
std::string text(const SqlValue& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<null>"; }

// Gives each test its own root folder with a profile and a configuration pointing at the archive.
// SetUp only names the archive folder; it comes into being with the first put(), so a test that
// puts nothing starts without one.
class IndexTest : public ::testing::Test {
protected:
    fs::path root, profile, archive;

    void SetUp() override {
        root = tavolin_test::make_unique_dir("tavolin-index-");
        profile = root / "Profil";
        archive = root / "Archiv";
        fs::create_directories(profile);
        set_target(archive);
    }
    void TearDown() override {
        // Some tests fix the clock. Passing nullopt after each test keeps that time from reaching
        // the next one.
        tavolin::clock::set_now_for_tests(std::nullopt);
        fs::remove_all(root);
    }
    void set_target(const fs::path& target) {
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before a refresh reads it. Opening truncates, so a second call replaces the
        // target.
        std::ofstream(profile / "config.json", std::ios::binary) << nlohmann::json{{"target_dir", tavolin::u8string(target)}}.dump();
    }
    fs::path put(const std::string& rel, const std::string& content) {
        fs::path p = archive / tavolin::u8path(rel);  // the names are UTF-8 (not the C runtime's code page)
        fs::create_directories(p.parent_path());
        // Binary mode keeps the CR LF line ends as given, which matters where a test hashes the
        // bytes. The stream closes within the statement, so a caller that reads the modification
        // time next sees the finished file.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // Moves the file's modification time by whole seconds.
    static void shift_mtime(const fs::path& p, int seconds) {
        const auto t = fs::last_write_time(p);
        // The fraction is cut off before the shift and replaced by 250 ms, so 12:00:07.9 shifted
        // by 10 becomes 12:00:17.25. The result has a known fraction, and a shift of one second or
        // more still moves forward.
        fs::last_write_time(p, std::chrono::floor<std::chrono::seconds>(t) + std::chrono::seconds(seconds) +
                                   std::chrono::milliseconds(250));
    }
    // Opens a connection of its own for each call, so it sees committed rows only. Tests rely on
    // this: a writer has to commit before its rows can be checked here.
    std::vector<std::vector<SqlValue>> query(const std::string& sql, const std::vector<SqlValue>& params = {}) {
        IndexDb db(engine::_index_db_path(profile), false);
        return db.query(sql, params);
    }
    // The argument is pasted behind FROM, so a caller may append a condition, as in "mails WHERE
    // file_mtime IS NULL".
    long long count(const std::string& table) {
        return std::get<long long>(query("SELECT COUNT(*) FROM " + table)[0][0]);
    }
};

TEST_F(IndexTest, SchemaHasColumnsInOrderAndBothIndexes) {
    engine::_init_index_db(profile)->close();
    std::vector<std::string> cols;
    for (auto& r : query("PRAGMA table_info(mails)")) cols.push_back(text(r[1]));
    EXPECT_EQ(cols, (std::vector<std::string>{"id", "path", "contact", "subject", "sender", "recipient", "mail_date",
                                              "has_attachments", "archived_at", "sha256", "file_mtime"}));
    // The pattern leaves out the index SQLite makes by itself for a UNIQUE column, whose name
    // starts with sqlite_autoindex.
    auto idx = query("SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name");
    ASSERT_EQ(idx.size(), 2u);
    EXPECT_EQ(text(idx[0][0]), "idx_mails_contact");
    EXPECT_EQ(text(idx[1][0]), "idx_mails_date");
    auto fts = query("SELECT sql FROM sqlite_master WHERE name='mails_fts'");
    ASSERT_EQ(fts.size(), 1u);
    EXPECT_NE(text(fts[0][0]).find("fts5(path UNINDEXED, subject, body)"), std::string::npos);
    // SQLite creates sqlite_sequence only once a table uses AUTOINCREMENT, so its presence proves
    // the keyword without parsing the schema. With it, the id of a deleted row is not handed out
    // again.
    auto seq = query("SELECT name FROM sqlite_master WHERE name='sqlite_sequence'");
    EXPECT_EQ(seq.size(), 1u) << "id must be AUTOINCREMENT";
}

TEST_F(IndexTest, RecordingTheSamePathTwiceLeavesOneRowInEachTable) {
    const fs::path p = archive / "Anna" / "2024-01-05_Test.eml";
    {
        auto db = engine::_init_index_db(profile);
        // The first recording fills date, attachment flag, hash and time; the second leaves them
        // empty. The NULLs and the 0 checked below show that the old row is replaced whole and
        // nothing is carried over from it.
        engine::index_mail(*db, p, "Anna", "Erster", "a@x.de", "b@y.de", engine::Date{std::chrono::year(2024), std::chrono::January, std::chrono::day(5)}, true, "aa", "eins", 1.5);
        engine::index_mail(*db, p, "Anna", "Zweiter", "a@x.de", "b@y.de", std::nullopt, false, std::nullopt, "zwei");
        db->commit();
    }
    EXPECT_EQ(count("mails"), 1);
    EXPECT_EQ(count("mails_fts"), 1);
    auto r = query("SELECT id, path, subject, mail_date, has_attachments, sha256, file_mtime FROM mails");
    // Id 1 is gone with the first row, and AUTOINCREMENT goes on to 2. Without it, SQLite would
    // give an emptied table id 1 again.
    EXPECT_EQ(std::get<long long>(r[0][0]), 2) << "a recorded-again mail gets a new id";
    EXPECT_EQ(text(r[0][1]), engine::path_text(p));
    EXPECT_EQ(text(r[0][2]), "Zweiter");
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0][3]));
    EXPECT_EQ(std::get<long long>(r[0][4]), 0);
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0][5]));
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0][6]));
    EXPECT_EQ(text(query("SELECT body FROM mails_fts")[0][0]), "zwei");
    // The full-text row must move to the new id together with the mails row, since the two tables
    // are joined by that number.
    EXPECT_EQ(std::get<long long>(query("SELECT rowid FROM mails_fts")[0][0]), 2) << "full-text rowid = mails id";
}

TEST_F(IndexTest, UncommittedRowsAreDiscardedOnClose) {
    {
        auto db = engine::_init_index_db(profile);
        // There is no commit before the scope ends, so closing rolls back the rows of both tables.
        // The counts below would throw if the tables were missing, so the schema itself was
        // already committed by the opening.
        engine::index_mail(*db, archive / "A" / "x.eml", "A", "S", "", "", std::nullopt, false);
    }
    EXPECT_EQ(count("mails"), 0);
    EXPECT_EQ(count("mails_fts"), 0);
}

TEST_F(IndexTest, RefreshRecordsDecodedHeadersFolderContactAndSkipsUnchanged) {
    const fs::path a = put("Anna Beispiel/2024-03-01_Gruesse.eml",
                           mail("From: =?UTF-8?Q?Anna_M=C3=BCller?= <anna@example.com>\r\nTo: bob@example.com\r\n"
                                "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Fri, 01 Mar 2024 10:00:00 +0100\r\n"));
    // This mail has an empty Subject and neither To nor Date. It separates the two kinds of
    // absence: text columns become empty strings, the date becomes NULL.
    put("Bob/2024-03-02_x.eml", mail("From: bob@example.com\r\nSubject:\r\n"));
    // Covers three edges at once: an upper-case extension, a file with no contact folder above it,
    // and a Date header that cannot be parsed.
    put("direkt.EML", mail("From: c@example.com\r\nSubject: Ohne Ordner\r\nDate: kaputt\r\n"));
    // Must not be counted. Four files lie in the archive, but scanned is 3, because only names
    // ending in .eml, in either case, are taken as mails.
    put("Bob/notiz.txt", "keine Mail");

    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 3);
    EXPECT_EQ(c.processed, 3);
    EXPECT_EQ(c.removed, 0);

    auto r = query("SELECT contact, subject, sender, recipient, mail_date, sha256, file_mtime FROM mails WHERE path = ?",
                   {engine::path_text(a)});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0][0]), "Anna Beispiel");
    EXPECT_EQ(text(r[0][1]), "Grüße");
    EXPECT_NE(text(r[0][2]).find("Anna Müller"), std::string::npos);
    EXPECT_EQ(text(r[0][3]), "bob@example.com");
    EXPECT_EQ(text(r[0][4]), "2024-03-01");
    std::ifstream in(a, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text(r[0][5]), engine::sha256_hex(bytes));
    // Compared without a tolerance: SQLite keeps a REAL as an 8-byte float, so the very double
    // that was recorded has to come back.
    EXPECT_EQ(std::get<double>(r[0][6]), *engine::file_mtime_seconds(a));

    auto b = query("SELECT subject, recipient, mail_date FROM mails WHERE contact = 'Bob'");
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(text(b[0][0]), "") << "an empty Subject header stays empty";
    EXPECT_EQ(text(b[0][1]), "");
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(b[0][2])) << "the refresh substitutes no date";
    auto d = query("SELECT contact, mail_date FROM mails WHERE subject = 'Ohne Ordner'");
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(text(d[0][0]), "Archiv") << "a file directly in the archive gets the archive folder's name";
    EXPECT_EQ(count("mails_fts"), 3);

    // Nothing has changed on disk, so the three mails are seen again but none is read. The rows
    // with an empty subject or a NULL date count as unchanged too; a missing header alone does not
    // cause another reading.
    c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 3);
    EXPECT_EQ(c.processed, 0);
    EXPECT_EQ(c.removed, 0);
}

TEST_F(IndexTest, RunRowStaysUntilItsFileChanges) {
    const fs::path p = put("Anna Beispiel/2024-05-01_Gruesse.eml",
                           mail("From: Anna <anna@example.com>\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n"));
    // A fixed time makes archived_at predictable: the row is recorded at 12:00 and a later rewrite
    // would carry 13:00.
    const auto t1 = std::chrono::sys_days{std::chrono::year(2024) / 5 / 1} + std::chrono::hours(12);
    tavolin::clock::set_now_for_tests(t1);
    {
        auto db = engine::_init_index_db(profile);
        // As the run records it: header contact, undecoded subject, substituted date.
        engine::index_mail(*db, p, "Anna", "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", "Anna <anna@example.com>", "",
                           engine::Date{std::chrono::year(2024), std::chrono::May, std::chrono::day(1)}, false,
                           "run-hash", "body", engine::file_mtime_seconds(p));
        db->commit();
    }
    const std::string sql = "SELECT id, contact, subject, mail_date, archived_at, sha256 FROM mails";
    const auto before = query(sql);

    // The clock moves on before the refresh. If the row were written again, archived_at and the id
    // would differ from the earlier copy, even if the other values happened to agree.
    tavolin::clock::set_now_for_tests(t1 + std::chrono::hours(1));
    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.processed, 0);
    EXPECT_EQ(query(sql), before);

    // The stored time no longer matches the file, and that is enough for a new reading although
    // the content is the same.
    shift_mtime(p, 10);
    c = engine::rebuild_index(profile);
    EXPECT_EQ(c.processed, 1);
    const auto after = query(sql);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0][0], before[0][0]);
    // From here on the row holds what the refresh derives: the folder name instead of the header
    // contact, the decoded subject, and NULL for the date, because this mail has no Date header.
    EXPECT_EQ(text(after[0][1]), "Anna Beispiel");
    EXPECT_EQ(text(after[0][2]), "Grüße");
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(after[0][3]));
    EXPECT_EQ(text(after[0][4]), tavolin::clock::local_time_text(t1 + std::chrono::hours(1), "%Y-%m-%dT%H:%M:%S"));
    // A SHA-256 in hex has 64 characters, while the placeholder "run-hash" has 8, so the length
    // shows that the hash was computed from the file.
    EXPECT_EQ(text(after[0][5]).size(), 64u);
    const auto fts = query("SELECT subject FROM mails_fts");
    ASSERT_EQ(fts.size(), 1u) << "the run's full-text row is replaced, not kept beside the new one";
    EXPECT_EQ(text(fts[0][0]), "Grüße");
}

TEST_F(IndexTest, MovedFileIsRecordedAnewAndItsOldRowRemoved) {
    const fs::path p = put("Alt/2024-01-01_a.eml", mail("Subject: a\r\n"));
    put("Alt/2024-01-02_b.eml", mail("Subject: b\r\n"));
    engine::rebuild_index(profile);
    fs::create_directories(archive / "Neu");
    // A rename leaves the modification time alone, so only the path differs. Rows are matched by
    // path: the mail under Neu counts as new, the one under Alt as removed, and b stays untouched,
    // which gives 2 scanned, 1 processed and 1 removed.
    fs::rename(p, archive / "Neu" / p.filename());

    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 2);
    EXPECT_EQ(c.processed, 1);
    EXPECT_EQ(c.removed, 1);
    auto r = query("SELECT contact FROM mails WHERE subject = 'a'");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(text(r[0][0]), "Neu");
    EXPECT_EQ(query("SELECT * FROM mails_fts WHERE path = ?", {engine::path_text(p)}).size(), 0u);
    EXPECT_EQ(count("mails_fts"), 2);
}

TEST_F(IndexTest, MissingArchiveFolderMakesEveryRowStale) {
    put("A/2024-01-01_a.eml", mail("Subject: a\r\n"));
    put("B/2024-01-01_b.eml", mail("Subject: b\r\n"));
    engine::rebuild_index(profile);
    // The configuration now names a folder that does not exist. The refresh does not throw but
    // treats it like an empty archive, so both rows go, along with their full-text rows.
    set_target(root / "gibt-es-nicht");
    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 0);
    EXPECT_EQ(c.processed, 0);
    EXPECT_EQ(c.removed, 2);
    EXPECT_EQ(count("mails"), 0);
    EXPECT_EQ(count("mails_fts"), 0);
}

TEST_F(IndexTest, UnreadableEntryCountsAsSeenAndKeepsItsRow) {
    // A folder named like a mail cannot be read as one.
    const fs::path odd = archive / "A" / "Ordner.eml";
    fs::create_directories(odd);
    {
        auto db = engine::_init_index_db(profile);
        // No modification time is passed, so the row cannot be skipped as unchanged and the
        // refresh has to try the entry. The attempt fails, yet the path was seen on the walk, so
        // the row is not removed as stale.
        engine::index_mail(*db, odd, "A", "alt", "", "", std::nullopt, false);
        db->commit();
    }
    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 1);
    EXPECT_EQ(c.processed, 0);
    EXPECT_EQ(c.removed, 0);
    EXPECT_EQ(text(query("SELECT subject FROM mails")[0][0]), "alt");
}

TEST_F(IndexTest, ProgressEvery25AndAFailureLeavesNothingCommitted) {
    for (int i = 0; i < 60; ++i) put("K/2024-01-01_m" + std::to_string(i) + ".eml", mail("Subject: m\r\n"));
    std::vector<long long> calls;
    auto c = engine::rebuild_index(profile, [&](long long n) { calls.push_back(n); });
    // The callback comes at full steps of 25 and not at the end: for 60 mails the last 10 are
    // never reported, and fewer than 25 give no call.
    EXPECT_EQ(calls, (std::vector<long long>{25, 50}));
    EXPECT_EQ(c.processed, 60);

    // With the index gone, all 60 mails are new again. The callback throws at its first call, and
    // the rows recorded up to then must be rolled back; only the empty tables remain.
    fs::remove(engine::_index_db_path(profile));
    EXPECT_THROW(engine::rebuild_index(profile, [](long long) { throw tavolin::OSError("abgebrochen"); }),
                 tavolin::OSError);
    EXPECT_EQ(count("mails"), 0);
    EXPECT_EQ(count("mails_fts"), 0);
}

TEST_F(IndexTest, OldDatabaseGainsHashAndMtimeColumnsAndIsRecordedAgain) {
    const fs::path p = put("A/2024-01-01_a.eml", mail("Subject: a\r\n"));
    {
        IndexDb db(engine::_index_db_path(profile), true);
        // The table as it was before the last two columns existed, and with no full-text table
        // beside it.
        db.execute("CREATE TABLE mails (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, "
                   "contact TEXT NOT NULL, subject TEXT NOT NULL, sender TEXT, recipient TEXT, mail_date TEXT, "
                   "has_attachments INTEGER NOT NULL DEFAULT 0, archived_at TEXT NOT NULL)");
        db.execute("INSERT INTO mails (path, contact, subject, archived_at) VALUES (?, 'A', 'alt', '2020-01-01T00:00:00')",
                   {engine::path_text(p)});
        db.commit();
    }
    // Opening is what upgrades the table. The new columns are appended at positions 9 and 10, the
    // same order a fresh index has, and the existing row gets NULL in both.
    engine::_init_index_db(profile)->close();
    auto cols = query("PRAGMA table_info(mails)");
    ASSERT_EQ(cols.size(), 11u);
    EXPECT_EQ(text(cols[9][1]), "sha256");
    EXPECT_EQ(text(cols[10][1]), "file_mtime");
    auto r = query("SELECT sha256, file_mtime FROM mails");
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0][0]));
    EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[0][1]));

    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.processed, 1) << "a row without stored time never counts as unchanged";
    EXPECT_EQ(text(query("SELECT subject FROM mails")[0][0]), "a");
}

// Earlier versions numbered the full-text rows on their own; the first opening ties every
// full-text row to its mails row's id, and later openings leave the index as it is.
TEST_F(IndexTest, FullTextRowsAreTiedToMailsIdsOnce) {
    {
        auto db = engine::_init_index_db(profile);
        // The table is fresh, so A to D get the ids 1 to 4. The time 5.0 marks a row as read; only
        // D loses it below.
        for (const char* p : {"A", "B", "C", "D"})
            db->execute("INSERT INTO mails (path, contact, subject, archived_at, file_mtime) VALUES (?, 'K', ?, 'T', 5.0)",
                        {std::string(p), std::string("Betreff ") + p});
        // The row numbers deliberately disagree with the ids. A has rows 2 and 9, of which 9 is
        // kept and becomes 1; B moves from 1 to 2 and C from 4 to 3; X has no mails row and is
        // dropped; D has no full-text row at all.
        const std::vector<std::tuple<long long, std::string, std::string>> fts = {
            {1, "B", "alt b"}, {2, "A", "alt a"}, {3, "X", "waise"}, {4, "C", "text c"}, {9, "A", "neu a"}};
        for (const auto& [rowid, path, body] : fts)
            db->execute("INSERT INTO mails_fts (rowid, path, subject, body) VALUES (?, ?, 'S', ?)", {rowid, path, body});
        db->commit();
    }
    // This opening does the renumbering.
    engine::_init_index_db(profile)->close();
    const std::string sql =
        "SELECT f.rowid, f.path, f.subject, f.body, m.file_mtime FROM mails_fts AS f LEFT JOIN mails AS m ON m.id = f.rowid "
        "ORDER BY f.rowid";
    const auto tied = query(sql);
    const std::vector<std::vector<SqlValue>> expected = {
        {1LL, "A", "S", "neu a", 5.0},  // of two rows of one path the later one
        {2LL, "B", "S", "alt b", 5.0},
        {3LL, "C", "S", "text c", 5.0},
        {4LL, "D", "Betreff D", "", nullptr},  // had none: its file is read again by the next refresh
    };
    EXPECT_EQ(tied, expected);
    // The helper table used while renumbering must not be left behind.
    EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name LIKE 'mails_fts_untied%'").empty());

    engine::_init_index_db(profile)->close();
    EXPECT_EQ(query(sql), expected);
    engine::SearchQuery q;
    // Searching goes through the renumbered rows: "neu" occurs in the kept body of A, while
    // "waise" stood only in the dropped row of X.
    q.fulltext = "neu";
    const auto found = engine::search_archive(profile, q);
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(found.rows[0].path, "A");
    q.fulltext = "waise";
    EXPECT_TRUE(engine::search_archive(profile, q).rows.empty());
}

// The walk reaches every depth, in many folders at once, and follows no link to a folder.
TEST_F(IndexTest, RefreshFindsMailsAtAnyDepthOnce) {
    // Two mails in each of 40 folders, one directly below and one two levels deeper, make the 80
    // expected files.
    for (int i = 0; i < 40; ++i) {
        const std::string k = "K" + std::to_string(i);
        put(k + "/2024-01-01_a.Eml", mail("Subject: a" + std::to_string(i) + "\r\n"));
        put(k + "/Unter/Tiefer/2024-01-02_b.eml", mail("Subject: b" + std::to_string(i) + "\r\n"));
    }
    std::error_code no_links;  // Wine cannot make links; the walk is still checked
    // The link offers a second way into K0. Following it would find that folder's two mails again
    // under Verweis and raise the count to 82. An error in making the link is ignored on purpose.
    fs::create_directory_symlink(archive / "K0", archive / "Verweis", no_links);
    auto c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 80);
    EXPECT_EQ(c.processed, 80);
    EXPECT_EQ(count("mails"), 80);
    // The contact is the folder that directly holds the file, so the deep mail belongs to Tiefer
    // and not to K7.
    EXPECT_EQ(text(query("SELECT contact FROM mails WHERE subject = 'b7'")[0][0]), "Tiefer");
    EXPECT_EQ(text(query("SELECT path FROM mails WHERE subject = 'a7'")[0][0]),
              engine::path_text(archive / "K7" / "2024-01-01_a.Eml"));
    c = engine::rebuild_index(profile);
    EXPECT_EQ(c.scanned, 80);
    EXPECT_EQ(c.processed, 0);
}

// Runs of earlier versions wrote headers undecoded; such rows are read again once.
TEST_F(IndexTest, UndecodedRowsOfAnEarlierVersionAreReadAgainOnce) {
    // In the encoded name, =2C stands for a comma. A decoded name with a comma has to be quoted in
    // an address, which is why the decoded row below carries quotation marks.
    const std::string headers = "From: =?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@x.de>\r\nTo: b@x.de\r\n";
    struct Row {
        std::string file, subject, sender;
        // The signs of an undecoded row are an encoded word in the subject or the sender, the
        // replacement character U+FFFD (bytes EF BF BD), and a line break left from folding. A row
        // with none of them keeps its time.
        bool read_again;
    } rows[] = {
        {"encoded.eml", "=?utf-8?q?K=C3=BCndigung?=", "b@x.de", true},
        {"replaced.eml", "K\xEF\xBF\xBD\xEF\xBF\xBDndigung", "b@x.de", true},
        {"folded.eml", "K\xC3\xBCndigung\r\n zum Mai", "b@x.de", true},
        {"sender.eml", "Kündigung", "=?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@x.de>", true},
        {"decoded.eml", "Kündigung", "\"Müller, Anna\" <anna@x.de>", false},
    };
    {
        // An index as an earlier version left it: the schema of today, no migration mark.
        auto db = engine::_init_index_db(profile);
        // Without the mark table, the next opening takes the index for one that has not been
        // migrated.
        db->execute("DROP TABLE index_migrations");
        for (const Row& r : rows) {
            const fs::path p = put("Müller, Anna/" + r.file, mail(headers + "Subject: =?utf-8?q?K=C3=BCndigung?=\r\n"));
            // The file's true time is stored, so the refresh would skip all five rows as
            // unchanged. Only a time cleared by the migration makes it read a mail again.
            engine::index_mail(*db, p, "Müller, Anna", r.subject, r.sender, "b@x.de", std::nullopt, false, "h", "",
                               engine::file_mtime_seconds(p));
        }
        db->commit();
    }
    engine::_init_index_db(profile)->close();
    for (const Row& r : rows) {
        const auto m = query("SELECT file_mtime FROM mails WHERE path LIKE ?", {"%" + r.file});
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(std::holds_alternative<std::nullptr_t>(m[0][0]), r.read_again) << r.file;
    }
    std::vector<long long> progress;
    const auto c = engine::rebuild_index(profile, [&](long long n) { progress.push_back(n); });
    // Four rows lost their time and are read; decoded.eml keeps its row. All five then have the
    // same decoded subject and sender, since the files carry identical headers.
    EXPECT_EQ(c.processed, 4);
    EXPECT_EQ(count("mails WHERE subject = 'Kündigung' AND instr(sender, 'Müller') > 0"), 5);
    EXPECT_EQ(count("mails_fts WHERE subject = 'Kündigung'"), 5);
    // The search finds them in the refreshed rows as in the run's.
    using Q = engine::SearchQuery;
    // Each entry names one search field by pointer to member, the text to put there, and the
    // number of hits. The last one looks for the sender's name in the subject and must find
    // nothing, which shows that the fields are searched separately.
    const std::vector<std::tuple<std::string Q::*, const char*, std::size_t>> searches = {
        {&Q::contact, "Müller", 5}, {&Q::contact, "müller", 5}, {&Q::email, "Müller", 5},
        {&Q::subject, "Kündigung", 5}, {&Q::fulltext, "kündigung", 5}, {&Q::subject, "Müller", 0}};
    for (const auto& [field, text, hits] : searches) {
        // A fresh query each round, so that no earlier filter narrows the next search.
        Q q;
        q.*field = text;
        EXPECT_EQ(engine::search_archive(profile, q).rows.size(), hits) << text;
    }

    // Done once: a row recorded later is left as it stands.
    {
        auto db = engine::_init_index_db(profile);
        // The subject has the form of an encoded word and would be picked by the migration. Since
        // the mark is set by now, its time of 1.0 must survive the next opening.
        engine::index_mail(*db, archive / "x.eml", "x", "=?a?q?b?=", "", "", std::nullopt, false, "h", "", 1.0);
        db->commit();
    }
    engine::_init_index_db(profile)->close();
    EXPECT_EQ(count("mails WHERE file_mtime IS NULL"), 0);
}

TEST_F(IndexTest, SecondWriterWaitsForTheFirstToCommit) {
    put("A/2024-01-01_a.eml", mail("Subject: a\r\n"));
    engine::_init_index_db(profile)->close();
    // Makes the order certain: the refresh starts only after the other thread has inserted its row
    // and so holds the write lock.
    std::promise<void> locked;
    std::thread writer([&] {
        IndexDb db(engine::_index_db_path(profile), false);
        db.execute("INSERT INTO mails (path, contact, subject, archived_at) VALUES ('x', 'K', 'S', 'T')");
        locked.set_value();
        // Keeps the transaction open long enough for the refresh to run into it. The commit then
        // releases the lock, within the time the refresh is ready to wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        db.commit();
    });
    locked.get_future().wait();
    // Fails at once without a busy wait: the other writer still holds its transaction.
    auto c = engine::rebuild_index(profile);
    writer.join();
    EXPECT_EQ(c.processed, 1);
    EXPECT_EQ(count("mails"), 2) << "both writers' rows are kept";
}

// SQLite's own texts ("database is locked", "file is not a database", "unable to open database
// file") name no file and no remedy; the messages do both.
TEST_F(IndexTest, DatabaseErrorsNameTheFileInGerman) {
    const fs::path db_path = engine::_index_db_path(profile);
    const std::string file = tavolin::u8string(db_path);
    engine::_init_index_db(profile)->close();
    {
        IndexDb other(db_path, false);
        other.execute("INSERT INTO mails (path, contact, subject, archived_at) VALUES ('x', 'K', 'S', 'T')");
        IndexDb reader(db_path, false);
        reader.execute("BEGIN");
        // BEGIN alone takes no lock in SQLite. It is this first read that starts the read
        // transaction, and the INSERT below then has to turn it into a write while the other
        // connection holds the write lock.
        reader.query("SELECT COUNT(*) FROM mails");
        try {
            // A reader that would have to wait for the writer gets SQLITE_BUSY at once.
            reader.execute("INSERT INTO mails (path, contact, subject, archived_at) VALUES ('y', 'K', 'S', 'T')");
            ADD_FAILURE();
        } catch (const tavolin::OperationalError& e) {
            EXPECT_EQ(tavolin::error_detail(e),
                      "OperationalError(" +
                          tavolin::quoted_form("Die Index-Datenbank " + file + " ist gesperrt: ein anderer Vorgang (ein "
                                               "Archivierungslauf oder eine Index-Aktualisierung) schreibt gerade "
                                               "hinein. Bitte später erneut versuchen. (SQLite: database is locked)") +
                          ")");
        }
    }

    // Both connections are closed by now. The content is replaced by 4096 bytes without SQLite's
    // file header, so the file exists and opens but is no database.
    std::ofstream(db_path, std::ios::trunc) << std::string(4096, 'x');
    try {
        engine::_init_index_db(profile);
        ADD_FAILURE();
    } catch (const tavolin::DatabaseError& e) {
        // Catching by reference would accept a derived error as well, so the kind is compared to
        // pin down the exact one.
        EXPECT_EQ(e.kind(), "DatabaseError");
        EXPECT_EQ(std::string(e.what()), "Die Index-Datenbank " + file + " ist keine SQLite-Datenbank. Bitte die "
                                         "Datei umbenennen oder entfernen; die Index-Aktualisierung legt den Index "
                                         "dann neu an. (SQLite: file is not a database)");
    }

#ifndef _WIN32  // the limit of SQLite's POSIX file layer
    // A profile folder deeper than SQLite's path limit.
    fs::path deep = root;
    // Three names of 200 bytes plus separators add 603 bytes, which passes the limit of 511
    // whatever the root is. A single longer name would not do, as file systems commonly stop at
    // 255 bytes per name.
    for (char c : {'a', 'b', 'c'}) deep /= std::string(200, c);
    fs::create_directories(deep);
    try {
        engine::_init_index_db(deep);
        ADD_FAILURE();
    } catch (const tavolin::OperationalError& e) {
        const std::string long_file = tavolin::u8string(engine::_index_db_path(deep));
        // rfind with start 0 is a test for the beginning of the text. What follows the stated
        // limit in the message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Die Index-Datenbank " + long_file + " kann nicht geöffnet werden: der "
                                              "Pfad ist " + std::to_string(long_file.size()) + " Bytes lang, erlaubt "
                                              "sind höchstens 511.", 0),
                  0u)
            << e.what();
    }
#endif
}

TEST_F(IndexTest, OpenErrorsAreDatabaseErrors) {
    EXPECT_THROW(IndexDb(root / "fehlt" / "x.sqlite3", false), tavolin::OperationalError);
    // The closing brace is missing, so the JSON cannot be parsed.
    std::ofstream(profile / "config.json") << "{\"target_dir\": 5";
    EXPECT_ANY_THROW(engine::rebuild_index(profile));
    EXPECT_FALSE(fs::exists(engine::_index_db_path(profile))) << "a bad configuration ends the refresh before it opens";

    // The walk of the archive has begun when the opening fails: it is ended, not waited for.
    set_target(archive);
    for (int i = 0; i < 30; ++i) put("K" + std::to_string(i) + "/2024-01-01_a.eml", mail("Subject: a\r\n"));
    // A folder at the place of the index file makes the opening fail, while the valid
    // configuration and 30 archive folders give the walk something to do.
    fs::create_directories(engine::_index_db_path(profile));
    EXPECT_THROW(engine::rebuild_index(profile), tavolin::OperationalError);
}

}  // namespace

// A writer's transaction must not keep readers out: the index is converted to a write-ahead
// log on opening, existing rows and all, and the log files are as private as the index.
TEST_F(IndexTest, IndexUsesWriteAheadLogSoReadersSeeCommittedRowsDuringAWrite) {
    const fs::path db_path = engine::_index_db_path(profile);
    {
        // An index of an earlier version, with the rollback journal.
        IndexDb old(db_path, true);
        old.execute("CREATE TABLE mails (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL UNIQUE, "
                    "contact TEXT NOT NULL, subject TEXT NOT NULL, sender TEXT, recipient TEXT, mail_date TEXT, "
                    "has_attachments INTEGER NOT NULL DEFAULT 0, archived_at TEXT NOT NULL)");
        old.execute("INSERT INTO mails (path, contact, subject, archived_at) VALUES ('alt', 'K', 'S', 'T')");
        old.commit();
        // "delete" is SQLite's default journal mode; checking it first makes sure that the opening
        // below really has something to convert.
        EXPECT_EQ(text(old.query("PRAGMA journal_mode")[0][0]), "delete");
    }
    auto writer = engine::_init_index_db(profile);
    EXPECT_EQ(text(writer->query("PRAGMA journal_mode")[0][0]), "wal");
    // A large uncommitted write, more than the page cache holds.
    for (int i = 0; i < 400; ++i)
        engine::index_mail(*writer, "neu" + std::to_string(i), "K", "S", "", "", std::nullopt, false, std::nullopt,
                           std::string(20000, static_cast<char>('a' + i % 26)));
    // With the journal the spilled write locks the file and the search fails as busy.
    const auto res = engine::search_archive(profile, {});
    // An empty query matches every row, so a single hit means the search saw the committed row and
    // none of the 400 pending ones, and was not blocked either.
    ASSERT_EQ(res.rows.size(), 1u);
    EXPECT_EQ(res.rows[0].path, "alt");
#ifndef _WIN32
    for (const char* suffix : {"-wal", "-shm"}) {
        // Looked at while the writer is open, because both side files exist only as long as the
        // database is in use. The mask 0777 leaves the permission bits, and 0600 is read and write
        // for the owner alone.
        struct stat st {};
        ASSERT_EQ(::stat((db_path.string() + suffix).c_str(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
#endif
    writer->commit();
    // The writer must be closed before the last check; as long as its connection is open, the log
    // file stays.
    writer->close();
    EXPECT_EQ(engine::search_archive(profile, {}).rows.size(), 401u);
    EXPECT_FALSE(fs::exists(db_path.string() + "-wal")) << "the last close folds the log into the index";
}

TEST_F(IndexTest, RefreshReportsFilesLookedAtOfTheirTotal) {
    for (int i = 0; i < 60; ++i)
        put("Anna/2024-03-01_Nr " + std::to_string(i) + ".eml", mail("From: a@example.com\r\nSubject: Nr\r\n"));
    std::vector<std::pair<long long, long long>> seen;
    engine::rebuild_index(profile, {}, {}, [&](long long done, long long total) { seen.emplace_back(done, total); });
    // The first call comes with 0 done and already knows the total, so the files are counted
    // before the first one is looked at. After that it reports every 25, with no closing call at
    // 60.
    const std::vector<std::pair<long long, long long>> expected{{0, 60}, {25, 60}, {50, 60}};
    EXPECT_EQ(seen, expected);
}
