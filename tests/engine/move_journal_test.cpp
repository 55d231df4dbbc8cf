// The journal of sent moves and what the next run makes of it.
#include "engine/move_journal.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/activity.hpp"
#include "tests/support/tempdir.hpp"

using namespace engine;

namespace {

struct Fixture {
    tavolin_test::TempDir tmp;
    fs::path profile = tmp.path() / "Profil";
    fs::path archive = tmp.path() / "Archiv" / "Eva";
    Fixture() {
        fs::create_directories(archive);
        fs::create_directories(profile);
    }

    JournalEntry file(const std::string& uid, const std::string& name, const std::string& subject) {
        const std::string raw = "From: Eva <eva@example.org>\r\nTo: Bob <b@example.org>\r\nSubject: " + subject +
                                "\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n\r\nText " + uid + "\r\n";
        const fs::path p = archive / name;
        tavolin::write_new_file_durable(p, raw);
        return {uid, sha256_hex(raw), "From", "INBOX", p};
    }
    std::vector<std::string> recorded() const {
        std::vector<std::string> out;
        std::error_code ec;
        if (!fs::exists(profile / INTEGRITY_LOG_NAME, ec)) return out;
        for (const std::string& l : tavolin::split_lines(tavolin::read_file(profile / INTEGRITY_LOG_NAME)))
            out.push_back(l.substr(l.find('\t', l.find('\t') + 1) + 1));
        return out;
    }
    std::vector<std::string> lines() const { return tavolin_test::activity_lines(profile); }
};

}  // namespace

TEST(MoveJournal, NextRunRecordsWhatASentMoveLacks) {
    Fixture f;
    const JournalEntry a = f.file("5", "2024-01-02_A.eml", "A");
    const JournalEntry b = f.file("6", "2024-01-02_B.eml", "B");
    const JournalEntry c = f.file("9", "2024-01-02_C.eml", "C");
    const JournalEntry d = f.file("12", "2024-01-02_D.eml", "D");
    // Batch 5: confirmed, A already recorded before the kill, B not yet. Batch 9: refused.
    // Batch 12: no answer; D was changed on disk since.
    journal_moves_sent(f.profile, "5", {a, b});
    append_integrity_log(f.profile, a.path, a.sha256);
    journal_moves_sent(f.profile, "9", {c});
    journal_batch_settled(f.profile, "9", false);
    journal_moves_sent(f.profile, "12", {d});
    tavolin::append_file(d.path, "geändert");
    // A kill in the middle of the next line: never acted on.
    tavolin::append_file(f.profile / MOVE_JOURNAL_NAME, "S\t13\t13\t");

    EXPECT_EQ(recover_moved_mails(f.profile), 1);
    EXPECT_EQ(f.recorded(), (std::vector<std::string>{path_text(a.path), path_text(b.path)}));
    EXPECT_EQ(f.lines(), (std::vector<std::string>{
                             "Nachgetragen nach abgebrochenem Lauf: INBOX UID 6 -> " + path_text(b.path),
                             "WARNUNG: " + path_text(d.path) +
                                 " fehlt oder weicht ab - kein Eintrag nachgetragen für INBOX UID 12.",
                         }));
    // Rows as the run writes them, for the files that got or had their record.
    IndexDb db(_index_db_path(f.profile), false);
    auto rows = db.query("SELECT path, contact, subject, mail_date, sha256 FROM mails ORDER BY path");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(rows[1][0]), path_text(b.path));
    EXPECT_EQ(std::get<std::string>(rows[1][1]), "Eva");
    EXPECT_EQ(std::get<std::string>(rows[1][2]), "B");
    EXPECT_EQ(std::get<std::string>(rows[1][3]), "2024-01-02");
    EXPECT_EQ(std::get<std::string>(rows[1][4]), b.sha256);
    EXPECT_FALSE(fs::exists(f.profile / MOVE_JOURNAL_NAME));

    // Nothing left: a second recovery does nothing.
    EXPECT_EQ(recover_moved_mails(f.profile), 0);
    EXPECT_EQ(f.recorded().size(), 2u);
}
