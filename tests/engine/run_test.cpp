// The archiving run end to end against a real Dovecot, and its fault paths against a
// scripted server.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/index.hpp"
#include "engine/message.hpp"
#include "engine/move_journal.hpp"
#include "tests/support/activity.hpp"
#include "tests/support/attachment_fixtures.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/program.hpp"
#include "tests/support/scripted_imap_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"

using namespace engine;
using tavolin_test::Dovecot;
using tavolin_test::DovecotOptions;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;
using Script = std::vector<ScriptStep>;

namespace {

// Received date for the seeded mails. The run searches with SEARCH BEFORE, which goes by the
// server's received date and not by the Date header, so a mail appended with this date passes the
// 90-day limit whatever its headers say.
const char* OLD = "01-Jan-2020 10:00:00 +0000";
// Holds a double quote, a backslash and a non-ASCII letter. The first two must be escaped inside
// an IMAP quoted string and the third may not stand in a plain one, so each login in this suite
// also tests how the password is sent.
const char* PASSWORD = "geheim \"ä\\";

// Builds a complete mail around the given header lines. `headers` must end with CRLF, since
// Message-ID is appended straight after it. The ID is a hash of the headers alone, so two mails
// with equal headers share one ID even if their bodies differ; add a header line where mails must
// be distinct.
std::string mail(const std::string& headers, const std::string& body = "Hallo,\r\nanbei.\r\n") {
    return headers + "Message-ID: <" + std::to_string(std::hash<std::string>{}(headers)) +
           "@test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Activity lines without their time stamps.
const auto activity = tavolin_test::activity_lines;

// The relative path with '/' between its parts and in UTF-8, as the tests spell it on every system.
std::string rel(const fs::path& p, const fs::path& base) {
    // generic_u8string() gives '/' as separator on every system but returns char8_t elements in
    // C++20, so the bytes are copied into a plain std::string for comparison with the expected
    // names.
    const std::u8string g = fs::relative(p, base).generic_u8string();
    return std::string(g.begin(), g.end());
}

// Lists the regular files below `root`, not the folders. A missing root gives an empty list
// instead of an exception, so a test can compare the result without first checking that the
// archive was made.
std::vector<std::string> archive_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(rel(e.path(), root));
    // Directory iteration has no defined order. Sorting by bytes makes the list comparable with a
    // literal; '.' sorts before '_', and both sort before any multi-byte character.
    std::sort(out.begin(), out.end());
    return out;
}

// All tests here share one Dovecot process, but each gets its own temporary folder. Mailboxes
// therefore outlive a test, and isolation rests on every test using a user name of its own.
class RunTest : public ::testing::Test {
protected:
    // Dovecot re-reads its user file at most once a second, so every user exists up front.
    static void SetUpTestSuite() {
        server_ = new Dovecot();
        // A new test that logs in needs its user added to this list, not created inside the test.
        // Names that are used only for runs failing before the connection can be left out, as vor3
        // and later are.
        for (const char* u : {"anna", "dry", "leer", "vor0", "vor1", "vor2", "verb", "halb", "voll", "doppelt", "lang", "ttest",
                              "ttreal", "korpus", "kill", "halt", "sicht"})
            server_->add_user(u, PASSWORD);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fresh mailbox user and profile per test.
    fs::path profile(const std::string& user, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
        // The profile folder is named after the user, so calling this twice in one test with the
        // same user writes into the same folder. `extra` is passed on to make_profile and carries
        // the settings that differ for the test.
        fs::path dir = tmp_.path() / user;
        tavolin_test::make_profile(dir, *server_, user, PASSWORD, extra);
        return dir;
    }
    static Dovecot* server_;
    tavolin_test::TempDir tmp_;
};
Dovecot* RunTest::server_ = nullptr;

}  // namespace

TEST_F(RunTest, ArchivesOldMailByteForByteAndRecordsIt) {
    fs::path p = profile("anna", {{"sent_folder", "INBOX.Sent"}});
    const fs::path archive = p / "Archiv";
    // Each case pairs header lines with the path expected below the archive. The first three share
    // sender, subject and day, so they get no suffix, then _1, then _2. The fourth has no display
    // name and takes the part before the @; its time of 23:30 -0500 is already 2 January in UTC,
    // but the file keeps the day as written, 2024-01-01. Without a From the folder is Unbekannt.
    struct Case {
        std::string headers, file;
    } cases[] = {
        {"From: \"Einkauf, Team\" <einkauf@firma.de>\r\nSubject: Re: Angebot 12/2023\r\nDate: Fri, 05 Jan 2024 09:00:00 +0100\r\n",
         "Einkauf, Team/2024-01-05_Re_ Angebot 12_2023.eml"},
        {"From: \"Einkauf, Team\" <einkauf@firma.de>\r\nSubject: Re: Angebot 12/2023\r\nDate: Fri, 05 Jan 2024 10:00:00 +0100\r\n",
         "Einkauf, Team/2024-01-05_Re_ Angebot 12_2023_1.eml"},
        {"From: \"Einkauf, Team\" <einkauf@firma.de>\r\nSubject: Re: Angebot 12/2023\r\nDate: Fri, 05 Jan 2024 11:00:00 +0100\r\n",
         "Einkauf, Team/2024-01-05_Re_ Angebot 12_2023_2.eml"},
        {"From: anna.schmidt@example.org\r\nDate: Mon, 01 Jan 2024 23:30:00 -0500\r\n",
         "anna.schmidt/2024-01-01_(kein Betreff).eml"},
        {"From: Bob <bob@example.org>\r\nSubject: Angebot\r\n\tMai\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
         "Bob/2024-01-02_Angebot_Mai.eml"},
        {"From: Bob <bob@example.org>\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
         "Bob/2024-01-02_Grüße.eml"},
        {"From: Bob <bob@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
         "Bob/2024-01-02_Grüße_1.eml"},
        {"Subject:  . . \r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n", "Unbekannt/2024-01-02_Ohne_Betreff.eml"},
        // One person, three mailers: one folder.
        {"From: =?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@x.de>\r\nSubject: =?utf-8?q?K=C3=BCndigung?=\r\n"
         "Date: Wed, 3 Jan 2024 08:00:00 +0000\r\n", "Müller, Anna/2024-01-03_Kündigung.eml"},
        {"From: \"M\xFCller, Anna\" <anna@x.de>\r\nSubject: K\xFCndigung\r\nDate: Wed, 3 Jan 2024 09:00:00 +0000\r\n",
         "Müller, Anna/2024-01-03_Kündigung_1.eml"},
        {"From: =?UTF-8?B?TcO8bGxlciwgQW5uYQ==?= <anna@x.de>\r\nSubject: =?UTF-8?B?w5xiZXJnYWJl?=\r\n"
         "Date: Wed, 3 Jan 2024 10:00:00 +0000\r\n", "Müller, Anna/2024-01-03_Übergabe.eml"},
    };
    // seeds[i] belongs to cases[i]; the checks below use one index for both. The order also
    // decides the expected names, because the first mail to claim a name gets it without a suffix.
    std::vector<Dovecot::Seed> seeds;
    for (const auto& c : cases) seeds.push_back({mail(c.headers), OLD, {}});
    server_->append_many("anna", "INBOX", seeds);
    server_->append("anna", "INBOX", mail("From: neu@example.org\r\nSubject: frisch\r\n"));  // received now: stays
    server_->create_folder("anna", "INBOX.Sent");
    // For the sent folder the contact is the recipient: this mail is expected under Kunde, from
    // the To header, and not under anna.
    server_->append("anna", "INBOX.Sent", mail("From: anna@example.org\r\nTo: Kunde <k@example.org>\r\nSubject: Auftrag\r\nDate: Wed, 3 Jan 2024 08:00:00 +0000\r\n"), OLD);

    run(p);

    // Every file holds exactly the server's bytes.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(tavolin::read_file(archive / tavolin::u8path(cases[i].file)), seeds[i].bytes) << cases[i].file;
    // The extra one is the sent mail. Counting all files also shows that the recent mail was not
    // archived and that no temporary file was left in the archive.
    EXPECT_EQ(archive_files(archive).size(), std::size(cases) + 1);
    EXPECT_TRUE(fs::exists(archive / "Kunde" / "2024-01-03_Auftrag.eml"));

    // The server: only the recent mail left, the rest in the trash, not marked read.
    auto inbox = server_->messages("anna", "INBOX");
    // An ASSERT, because the next line reads inbox[0].
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].bytes.find("frisch"), std::string::npos);
    auto trash = server_->messages("anna", "INBOX.Trash");
    EXPECT_EQ(trash.size(), std::size(cases) + 1);
    for (const auto& m : trash)
        EXPECT_TRUE(std::find(m.flags.begin(), m.flags.end(), "\\Seen") == m.flags.end());
    EXPECT_TRUE(server_->messages("anna", "INBOX.Sent").empty());

    // One integrity record per mail, in archiving order, hash of the file.
    auto records = tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME));
    ASSERT_EQ(records.size(), std::size(cases) + 1);
    // A record has three tab-separated fields: local time stamp without zone, SHA-256 in
    // lower-case hex, and path. Other tests cut the lines at the first two tabs and rely on this
    // order.
    std::regex rec(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\t([0-9a-f]{64})\t(.+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records[0], m, rec)) << records[0];
    EXPECT_EQ(m[3].str(), path_text(archive / tavolin::u8path(cases[0].file)));
    EXPECT_EQ(m[2].str(), sha256_hex(seeds[0].bytes));
    // The log's lines end in CRLF on every system, so the raw text is searched here; split_lines
    // hides the line ends.
    EXPECT_NE(tavolin::read_file(p / INTEGRITY_LOG_NAME).find("\r\n"), std::string::npos);

    // The activity lines in their exact forms.
    auto lines = activity(p);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Verbinde mit localhost:" + std::to_string(server_->port()) + " ...");
    EXPECT_EQ(lines[1], "Server unterstützt MOVE: True");
    EXPECT_EQ(lines[2], "INBOX: 11 Mail(s) älter als 90 Tage gefunden.");
    std::regex archived(R"(Archiviert: INBOX UID \d+ -> (.+) \(verschoben nach INBOX\.Trash\))");
    ASSERT_TRUE(std::regex_match(lines[3], m, archived)) << lines[3];
    EXPECT_EQ(m[1].str(), path_text(archive / tavolin::u8path(cases[0].file)));
    EXPECT_EQ(lines[14], "INBOX.Sent: 1 Mail(s) älter als 90 Tage gefunden.");
    EXPECT_EQ(lines.back(), "Fertig. 12 Mail(s) geprüft, 12 archiviert.");

    // Index rows as the run writes them: headers decoded, contact before cleaning.
    IndexDb db(_index_db_path(p), false);
    auto rows = db.query("SELECT contact, subject, sender, recipient, mail_date, sha256 FROM mails WHERE path = ?",
                         {path_text(archive / tavolin::u8path(cases[5].file))});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), "Bob");
    EXPECT_EQ(std::get<std::string>(rows[0][1]), "Grüße");
    EXPECT_EQ(std::get<std::string>(rows[0][2]), "Bob <bob@example.org>");
    EXPECT_EQ(std::get<std::string>(rows[0][3]), "");
    EXPECT_EQ(std::get<std::string>(rows[0][4]), "2024-01-02");
    EXPECT_EQ(std::get<std::string>(rows[0][5]), sha256_hex(seeds[5].bytes));
    auto folded = db.query("SELECT subject FROM mails WHERE path LIKE '%Angebot_Mai.eml'");
    ASSERT_EQ(folded.size(), 1u);
    // Unfolding the header drops the CRLF but keeps the tab, and the index stores it that way.
    // Only the file name has the tab turned into an underscore, as in Angebot_Mai.eml.
    EXPECT_EQ(std::get<std::string>(folded[0][0]), "Angebot\tMai");
    auto anna = db.query("SELECT DISTINCT contact, sender FROM mails WHERE path LIKE '%Müller, Anna%'");
    // Three mails match, written with Q encoding, raw Latin-1 and B encoding. DISTINCT leaves one
    // row only if all three were decoded to the same contact and the same sender text, with the
    // quotes that a name containing a comma needs.
    ASSERT_EQ(anna.size(), 1u);
    EXPECT_EQ(std::get<std::string>(anna[0][0]), "Müller, Anna");
    EXPECT_EQ(std::get<std::string>(anna[0][1]), "\"Müller, Anna\" <anna@x.de>");
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 12);
    // The full-text table must hold a row for each mail; a mail missing there would be archived
    // but not found by a full-text search.
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails_fts")[0][0]), 12);
    db.close();

    // The search finds the person and the subjects in these rows, in any letter case.
    for (const auto& [field, text, hits] : std::vector<std::tuple<std::string, std::string, std::size_t>>{
             {"contact", "Müller", 3}, {"contact", "müller", 3}, {"email", "Müller", 3}, {"subject", "Kündigung", 2},
             {"subject", "Übergabe", 1}, {"fulltext", "übergabe", 1}, {"fulltext", "KÜNDIGUNG", 2}}) {
        // A fresh query for each entry, so that only the named field restricts the search. Finding
        // "Müller" by "müller" needs case folding beyond ASCII, which SQLite's LIKE does not do by
        // itself.
        SearchQuery q;
        (field == "contact" ? q.contact : field == "email" ? q.email : field == "subject" ? q.subject : q.fulltext) = text;
        EXPECT_EQ(search_archive(p, q).rows.size(), hits) << field << " " << text;
    }
}

// The demo corpus writes names Q and B encoded, as raw UTF-8 (also decomposed) and as raw
// Latin-1: every person still gets exactly one readable folder.
TEST_F(RunTest, CorpusMailsGiveOneReadableFolderPerPerson) {
    fs::path corpus = tmp_.path() / "korpus-mails";
    if (tavolin_test::under_wine()) {
        // Wine's cmd cannot start the Linux python3: scripts/test-windows makes the same corpus.
        const char* made = std::getenv("TAVOLIN_TEST_CORPUS");
        if (!made || !*made) GTEST_SKIP() << "TAVOLIN_TEST_CORPUS fehlt (scripts/test-windows setzt es)";
        corpus = tavolin::u8path(made);
    } else {
        // The fixed seed makes the same 120 mails on every call, so a failure can be repeated. The
        // output path is put in single quotes for the shell.
        const std::string cmd = "python3 '" TAVOLIN_SOURCE_DIR "/bench/corpus.py' generate --out '" + corpus.string() +
                                "' --count 120 --seed 2024 >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::vector<Dovecot::Seed> seeds;
    std::set<std::string> addresses;
    for (const auto& e : fs::directory_iterator(corpus)) {
        // The folder may hold other files beside the mails; only .eml files are seeded.
        if (e.path().extension() != ".eml") continue;
        seeds.push_back({tavolin::read_file(e.path()), OLD, {}});
        // The address is taken from the raw header, so the count of people does not depend on
        // decoding the names. Each mail must have exactly one sender, or addresses and folders
        // could not be compared one to one.
        const auto from = parse_address_list(Message::parse(seeds.back().bytes).header_raw("From").value_or(""));
        ASSERT_EQ(from.size(), 1u);
        addresses.insert(from[0].address);
    }
    fs::path p = profile("korpus");
    server_->append_many("korpus", "INBOX", seeds);
    run(p);

    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(p / "Archiv")) folders.insert(tavolin::u8string(e.path().filename()));
    // Only the top level of the archive is listed, which is the contact folders. Equal counts mean
    // that no person was split over two folders by a different spelling and no two persons were
    // merged.
    EXPECT_EQ(folders.size(), addresses.size());
    EXPECT_TRUE(folders.count("Müller, Anna"));
    EXPECT_TRUE(folders.count("Jürgen Weiß"));
    // Traces of a name that was not decoded: "=?" opens an encoded word, "=_" is what that becomes
    // once '?' is replaced by an underscore, and the three bytes are U+FFFD in UTF-8, the sign for
    // bytes that could not be read.
    for (const std::string& f : folders) {
        EXPECT_EQ(f.find("=?"), std::string::npos) << f;
        EXPECT_EQ(f.find("=_"), std::string::npos) << f;
        EXPECT_EQ(f.find("\xEF\xBF\xBD"), std::string::npos) << f;
    }
    IndexDb db(_index_db_path(p), false);
    // The same check on the index: char(65533) is U+FFFD. The folder names alone would not show an
    // undecoded subject.
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails WHERE instr(subject || sender, '=?') > 0 OR "
                                           "instr(subject || sender, char(65533)) > 0")[0][0]), 0);
}

TEST_F(RunTest, DryRunReportsAndChangesNothing) {
    fs::path p = profile("dry", {{"delete_after_years_enabled", false}});
    // The apostrophe is a legal character in a file name and must come through unchanged in both
    // the reported subject and the target path.
    const std::string headers = "From: Eva <eva@example.org>\r\nSubject: it's\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n";
    // The X-N line gives the second mail other bytes and another Message-ID while sender, subject
    // and day stay equal, so both mails aim at the same file name.
    server_->append_many("dry", "INBOX", {{mail(headers), OLD, {}}, {mail(headers + "X-N: 2\r\n"), OLD, {}}});
    // Taken before the run because the expected lines below need the UIDs the server assigned.
    const auto before = server_->messages("dry", "INBOX");

    run(p, true);

    EXPECT_FALSE(fs::exists(p / "Archiv"));
    EXPECT_FALSE(fs::exists(p / INDEX_DB_NAME));
    EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));
    const auto after = server_->messages("dry", "INBOX");
    ASSERT_EQ(after.size(), before.size());
    for (const auto& m : after)  // \Recent is per session; nothing else may have been set
        for (const auto& f : m.flags) EXPECT_EQ(f, "\\Recent");
    auto folders = server_->folders("dry");
    EXPECT_TRUE(std::find(folders.begin(), folders.end(), "INBOX.Trash") == folders.end());

    // Both mails are reported with this one path. The dry run writes no file, so the second mail
    // meets no name already taken; a real run would store it with _1.
    const std::string target = path_text(p / "Archiv" / "Eva" / "2024-01-02_it's.eml");
    // The whole log is compared, so an additional line fails the test. The dry run has no line
    // about MOVE support.
    EXPECT_EQ(activity(p), (std::vector<std::string>{
                               "[Testlauf] Verbinde mit localhost:" + std::to_string(server_->port()) + " ...",
                               "INBOX: 2 Mail(s) älter als 90 Tage gefunden.",
                               "[Testlauf] Würde archivieren: INBOX UID " + before[0].uid + " (Betreff: \"it's\") -> " + target,
                               "[Testlauf] Würde archivieren: INBOX UID " + before[1].uid + " (Betreff: \"it's\") -> " + target,
                               "[Testlauf] Fertig. 2 Mail(s) geprüft, 2 archiviert.",
                           }));
}

// With the purge on, a dry run reports what the real run will archive and then delete for good,
// so both summaries agree.
TEST_F(RunTest, DryRunWithThePurgeCountsWhatTheRealRunDeletes) {
    fs::path p = profile("ttest", {{"delete_after_years_enabled", true}, {"delete_after_years", 1}});
    const fs::path archive = p / "Archiv";
    fs::create_directories(archive / "Hand");
    // A file the run did not archive itself, so it has no index row. It has no Date header and was
    // written just now; its age of several years shows only in the file name.
    std::ofstream(archive / "Hand" / "2019-03-01_alt.eml") << "Subject: alt\r\n\r\n";
    server_->append_many("ttest", "INBOX",
                         {{mail("From: Eva <eva@example.org>\r\nSubject: alt\r\nDate: Fri, 5 Jan 2024 08:00:00 +0000\r\n"), OLD, {}},
                          {mail("From: Eva <eva@example.org>\r\nSubject: ohne Datum\r\n"), OLD, {}}});
    const std::string old_mail = path_text(archive / "Eva" / "2024-01-05_alt.eml");
    const std::string by_hand = path_text(archive / "Hand" / "2019-03-01_alt.eml");

    run(p, true);
    auto lines = activity(p);
    ASSERT_GE(lines.size(), 3u);
    // The two deletions are not the two archived mails: one is the file placed by hand, the other
    // the mail of January 2024. The mail without a date is archived and stays.
    EXPECT_EQ(lines.back(), "[Testlauf] Fertig. 2 Mail(s) geprüft, 2 archiviert, 2 endgültig gelöscht (Altersgrenze).");
    std::vector<std::string> purge_lines;
    for (const auto& l : lines)
        if (l.rfind("[Testlauf] Würde endgültig löschen", 0) == 0) purge_lines.push_back(l);
    // The file already on disk is reported before the one this run would add. A sort by path would
    // put Eva before Hand, so the order is part of what is checked.
    EXPECT_EQ(purge_lines, (std::vector<std::string>{
                               "[Testlauf] Würde endgültig löschen (älter als 1 Jahre): " + by_hand,
                               "[Testlauf] Würde endgültig löschen (älter als 1 Jahre): " + old_mail,
                           }));
    EXPECT_TRUE(fs::exists(archive / "Hand" / "2019-03-01_alt.eml"));
    EXPECT_EQ(server_->messages("ttest", "INBOX").size(), 2u);

    // The log is removed so that the line read next can only come from the real run.
    fs::remove(p / "activity.log");
    run(p);
    EXPECT_EQ(activity(p).back(), "Fertig. 2 Mail(s) geprüft, 2 archiviert, 2 endgültig gelöscht (Altersgrenze).");
    EXPECT_EQ(archive_files(archive).size(), 1u);  // the mail without a date is dated today
}

TEST_F(RunTest, TrashIsEmptiedOnlyAfterArchiving) {
    fs::path p = profile("leer", {{"empty_trash_after_move", true}});
    server_->create_folder("leer", "INBOX.Trash");
    // Was in the trash before the run and did not come from the archive. Emptying the trash
    // removes it too, which is why three mails are reported below: this one and the two just
    // moved.
    server_->append("leer", "INBOX.Trash", mail("Subject: alt im Papierkorb\r\n"));
    server_->append_many("leer", "INBOX", {{mail("Subject: a\r\n"), OLD, {}}, {mail("Subject: b\r\n"), OLD, {}}});

    run(p);
    EXPECT_TRUE(server_->messages("leer", "INBOX.Trash").empty());
    auto lines = activity(p);
    EXPECT_EQ(lines[lines.size() - 3], "Leere Papierkorb-Ordner INBOX.Trash vollständig ...");
    EXPECT_EQ(lines[lines.size() - 2], "3 Mail(s) endgültig aus INBOX.Trash entfernt.");

    // Nothing archived: the trash stays as it is.
    server_->append("leer", "INBOX.Trash", mail("Subject: bleibt\r\n"));
    // The second run finds no old mail in INBOX. With nothing archived the trash must not be
    // emptied, although the setting is still on.
    run(p);
    EXPECT_EQ(server_->messages("leer", "INBOX.Trash").size(), 1u);
    EXPECT_EQ(activity(p).back(), "Fertig. 0 Mail(s) geprüft, 0 archiviert.");
}

TEST_F(RunTest, FailuresBeforeConnectingTouchNothing) {
    // `extra` are the settings that break the profile, `drop_cred` removes the stored credentials,
    // and `detail` is only the beginning of the expected error text, so that one check serves long
    // and short expectations. The numbers cover zero, one above a limit (1001 years), 2^63, a
    // number given as text, and 1e300, which fits no integer type.
    struct Case {
        nlohmann::ordered_json extra;
        bool drop_cred;
        std::string detail;
    } cases[] = {
        {{{"trash_folder", "INBOX"}}, false,
         "ValueError('Der Papierkorb-Ordner darf nicht identisch mit dem Posteingang- oder Gesendet-Ordner sein.')"},
        {{{"sent_folder", "INBOX.Trash"}}, false,
         "ValueError('Der Papierkorb-Ordner darf nicht identisch mit dem Posteingang- oder Gesendet-Ordner sein.')"},
        {nlohmann::ordered_json::object(), true, "FileNotFoundError("},
        // Numbers out of range never reach the server (1e9 days searched before the year 7317,
        // 2^32 + 90 became 90 days, 2^32 + 993 connected to port 993).
        {{{"archive_after_days", 1e9}}, false,
         "ValueError(\"Ungültiges Alter: 'Mails archivieren nach (Tagen)' muss eine ganze Zahl von 1 bis 36500 sein "
         "(gefunden: 1000000000).\")"},
        {{{"archive_after_days", 9223372036854775808ULL}}, false, "ValueError(\"Ungültiges Alter: "},
        {{{"archive_after_days", 4294967386LL}}, false, "ValueError(\"Ungültiges Alter: "},
        {{{"archive_after_days", "2147483647"}}, false, "ValueError(\"Ungültiges Alter: "},
        {{{"archive_after_days", 1e300}}, false, "ValueError(\"Ungültiges Alter: "},
        {{{"archive_after_days", 0}}, false, "ValueError(\"Ungültiges Alter: "},
        {{{"imap_port", 4294968289LL}}, false,
         "ValueError(\"Ungültiger Port: 'Port' muss eine ganze Zahl von 1 bis 65535 sein (gefunden: 4294968289).\")"},
        {{{"imap_port", 0}}, false, "ValueError(\"Ungültiger Port: "},
        {{{"delete_after_years_enabled", true}, {"delete_after_years", 1001}}, false,
         "ValueError(\"Ungültige Aufbewahrungsdauer: 'Endgültig löschen nach (Jahren)' muss eine ganze Zahl von 1 "
         "bis 1000 sein (gefunden: 1001).\")"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own profile folder. A user on the server is not needed, since these
        // runs must fail before they connect.
        fs::path p = profile("vor" + std::to_string(n++), c.extra);
        if (c.drop_cred) fs::remove(p / "cred.bin");
        try {
            run(p);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            // rfind with position 0 looks for the text at the start only, so 0 means "begins
            // with"; the file uses this form throughout.
            EXPECT_EQ(tavolin::error_detail(e).rfind(c.detail, 0), 0u) << tavolin::error_detail(e);
        }
        // The connect line is the first thing written to the log. No log file therefore means that
        // the settings were checked before any connection was tried.
        EXPECT_FALSE(fs::exists(p / "activity.log"));
        EXPECT_FALSE(fs::exists(p / "Archiv"));
    }
}

TEST_F(RunTest, ConnectionAndLoginFailuresEndAfterTheConnectLine) {
    // The profile is made twice in the same folder: first with the right password, then again with
    // a wrong one that contains quotes.
    fs::path p = profile("verb");
    // Rejected login: the server's text, but never the password.
    tavolin_test::make_profile(p, *server_, "verb", "falsches \"Passwort\"");
    try {
        run(p);
        ADD_FAILURE();
    } catch (const engine::imap::ImapError& e) {
        // The first letter is left out so that the check holds for either case of the server's
        // text.
        EXPECT_NE(std::string(e.what()).find("uthentication failed"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Anmeldung bei localhost:" + std::to_string(server_->port()) +
                                                  " als verb abgelehnt: Benutzername oder Passwort prüfen. Antwort "
                                                  "des Servers: ",
                                              0),
                  0u)
            << e.what();
        // The message itself says "Passwort"; the password's own text never appears.
        EXPECT_EQ(tavolin::error_detail(e).find("falsches"), std::string::npos);
    }
    // Only the connect line: the failure reaches the caller as an exception and is not written to
    // this log by run().
    EXPECT_EQ(activity(p).size(), 1u);
    EXPECT_EQ(tavolin::read_file(p / "activity.log").find("falsches"), std::string::npos);

    // Nothing listening on the port.
    const int closed_port = tavolin_test::closed_port();
    fs::path q = tmp_.path() / "zu";
    tavolin_test::make_profile(q, "localhost", closed_port, "x", "y");
    EXPECT_THROW(run(q), tavolin::ConnectionRefusedError);
    // The connect line is written before the attempt, so a refused connection still shows which
    // host and port were tried.
    EXPECT_EQ(activity(q), std::vector<std::string>{"Verbinde mit localhost:" + std::to_string(closed_port) + " ..."});
}

// Names of three-byte characters go over the 255-byte limit of one path element; a
// three-digit year is year + 1900 and is not purged as year 124.

TEST_F(RunTest, LongNamesAndThreeDigitYearsAreArchived) {
    // The expected names are the 255 bytes of a Linux path element; Windows allows 255 UTF-16
    // units, but Wine keeps its files in a Linux file system, where neither list fits.
    if (tavolin_test::under_wine()) GTEST_SKIP() << "Wine: Linux limits for file names under Windows rules";
    // The purge is on so that the mail with the year 124 would be deleted at once if that year
    // were taken literally.
    fs::path p = profile("lang", {{"delete_after_years_enabled", true}, {"delete_after_years", 10}});
    // Three bytes a character: 120 of them as a name and 80 as a subject pass the character
    // limits but not the 255 bytes of one path element.
    const std::string han = "\xE6\xBC\xA2";
    // In bytes the name is 120 * 3 = 360, over the limit by itself. The subject is 80 * 3 = 240
    // and passes the limit only together with date, suffix and extension.
    std::string long_name, long_subject;
    for (int i = 0; i < 120; ++i) long_name += han;
    for (int i = 0; i < 80; ++i) long_subject += han;
    const std::string same_day = "From: Iwan <i@example.org>\r\nSubject: " + long_subject + "\r\nDate: Fri, 5 Jan 2024 ";
    server_->append_many("lang", "INBOX",
                         {{mail("From: " + long_name + " <u@example.org>\r\nSubject: Gruss\r\nDate: Fri, 5 Jan 2024 09:00:00 +0000\r\n"), OLD, {}},
                          {mail(same_day + "09:00:00 +0000\r\n"), OLD, {}},
                          {mail(same_day + "10:00:00 +0000\r\n"), OLD, {}},
                          {mail("From: Alt <a@example.org>\r\nSubject: Jahr\r\nDate: Fri, 5 Jan 124 09:12:00 +0000\r\n"), OLD, {}}});
    // The inputs that once looped the run: a From of 60 raw umlauts, two mails of one day with a
    // 40-letter Cyrillic subject (raw UTF-8 bytes in the header).
    std::string umlauts, cyrillic;
    // In bytes the name is 60 * 2 = 120 and the Cyrillic subject 40 * 2 = 80. Both fit uncut, so
    // these names are expected in full below.
    for (int i = 0; i < 60; ++i) umlauts += "\xC3\xA4";
    for (int i = 0; i < 40; ++i) cyrillic += "\xD0\x96";
    const std::string cyr = "From: Oleg <o@example.org>\r\nSubject: " + cyrillic + "\r\nDate: Mon, 8 Jan 2024 ";
    server_->append_many("lang", "INBOX",
                         {{mail("From: " + umlauts + " <u@example.org>\r\nSubject: Hallo\r\nDate: Mon, 8 Jan 2024 09:00:00 +0000\r\n"), OLD, {}},
                          {mail(cyr + "09:00:00 +0000\r\n"), OLD, {}},
                          {mail(cyr + "10:00:00 +0000\r\n"), OLD, {}}});

    run(p);

    const fs::path archive = p / "Archiv";
    std::string folder, subject;
    // 85 * 3 = 255 bytes fill a path element exactly; the folder is cut on a character boundary.
    for (int i = 0; i < 85; ++i) folder += han;
    for (int i = 0; i < 80; ++i) subject += han;
    // Date and underscore take 11 bytes, ".eml" takes 4, so 11 + 240 + 4 = 255 just fits for the
    // first mail. The second needs two more for "_1" and must give up one whole character of three
    // bytes: 11 + 237 + 2 + 4 = 254. Cutting by bytes instead would split the character.
    std::string cut = subject.substr(0, subject.size() - han.size());
    EXPECT_EQ(archive_files(archive),
              (std::vector<std::string>{"Alt/2024-01-05_Jahr.eml", "Iwan/2024-01-05_" + cut + "_1.eml",
                                        "Iwan/2024-01-05_" + subject + ".eml", "Oleg/2024-01-08_" + cyrillic + ".eml",
                                        "Oleg/2024-01-08_" + cyrillic + "_1.eml", umlauts + "/2024-01-08_Hallo.eml",
                                        folder + "/2024-01-05_Gruss.eml"}));
    EXPECT_TRUE(server_->messages("lang", "INBOX").empty());
    EXPECT_EQ(tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME)).size(), 7u);
    IndexDb db(_index_db_path(p), false);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 7);
    // Although the purge is on, nothing was old enough, and the summary then has no part about
    // deleted mails.
    EXPECT_EQ(activity(p).back(), "Fertig. 7 Mail(s) geprüft, 7 archiviert.");
}

TEST_F(RunTest, UnselectableSentFolderEndsTheRunAfterTheInboxIsCommitted) {
    // The folder is not on the server. INBOX is worked off first, so its mail must be moved and
    // its index row committed before the sent folder fails.
    fs::path p = profile("halb", {{"sent_folder", "INBOX.GibtEsNicht"}});
    server_->append_many("halb", "INBOX", {{mail("Subject: eins\r\n"), OLD, {}}});
    EXPECT_THROW(run(p), engine::imap::ImapError);
    EXPECT_TRUE(server_->messages("halb", "INBOX").empty());
    IndexDb db(_index_db_path(p), false);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 1);
    // The log ends with the archived mail. There is no closing summary, as the run ended with an
    // exception.
    EXPECT_EQ(activity(p).back().rfind("Archiviert: INBOX UID", 0), 0u);
}

TEST_F(RunTest, UnwritableArchiveEndsTheRunAndTheMailStays) {
    // A regular file stands where a folder is needed, so creating the archive below it fails with
    // "not a directory". Unlike removed write permission, this also works when the tests run as
    // root.
    fs::path blocker = tmp_.path() / "eine-datei";
    std::ofstream(blocker) << "kein Ordner";
    fs::path p = profile("voll", {{"target_dir", (blocker / "Archiv").string()}});
    server_->append_many("voll", "INBOX", {{mail("Subject: bleibt\r\n"), OLD, {}}});
    try {
        run(p);
        ADD_FAILURE();
    } catch (const tavolin::OSError& e) {
        EXPECT_EQ(e.kind(), "NotADirectoryError") << e.what();
    }
    // The file is written before the move is asked for; if it cannot be written, the mail must
    // still be in INBOX and no record may claim otherwise.
    EXPECT_EQ(server_->messages("voll", "INBOX").size(), 1u);
    EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));
}

TEST_F(RunTest, SecondRunOfTheSameProfileIsRefused) {
    fs::path p = profile("doppelt");
#ifdef _WIN32
    // Another holder of the lock file (LockFileEx locks belong to the handle, so this is what
    // another process holding it looks like).
    {
        tavolin::platform::FolderLock other;
        ASSERT_TRUE(other.try_lock(p));
        EXPECT_THROW(run(p), engine::RunInProgressError);
        EXPECT_FALSE(fs::exists(p / "activity.log"));
    }
#else
    // Another process holds the profile.
    int ready[2];
    // The pipe tells the parent when the lock is held. Without it the run could start before the
    // child has called flock, and the test would pass or fail by chance.
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The lock is on the profile folder itself, not on a file in it. It belongs to this open
        // descriptor and is released by the kernel when the child dies.
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::sleep(3);
        ::_exit(0);
    }
    char c;
    // Blocks until the child has written its byte, which it does only after flock has returned.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_THROW(run(p), engine::RunInProgressError);
    // A refused run must not write into the log of the run that holds the profile.
    EXPECT_FALSE(fs::exists(p / "activity.log"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
#endif

    // Another thread of this process holds it: a run stalled at its greeting.
    ScriptedImapServer stalled(Script{{"", "", ScriptStep::Then::Stall}}, "");
    fs::path q = tmp_.path() / "haengt";
    tavolin_test::make_profile(q, "localhost", stalled.port(), "x", "y");
    // An exception leaving a thread function would end the whole test program, so whatever the
    // stalled run throws is swallowed here.
    std::thread first([&] {
        try {
            run(q);
        } catch (...) {
        }
    });
    // Waits up to 100 * 20 ms = 2 s for the first run's log. A run writes it only after taking the
    // lock, as the refusals above show, so once the file exists the second run must find the
    // profile locked.
    for (int i = 0; i < 100 && !fs::exists(q / "activity.log"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
        run(q);
        ADD_FAILURE();
    } catch (const engine::RunInProgressError& e) {
        EXPECT_NE(std::string(e.what()).find("läuft bereits"), std::string::npos);
    }
    first.detach();
}

// Not under Wine: a TerminateProcess in the middle of a run once left the killed engine and
// every other program of the Wine prefix waiting for ever.
#ifndef _WIN32
// Kills of the engine at any moment: a mail moved to the trash always has its complete file,
// and after the next whole run every moved mail has its integrity record.
TEST_F(RunTest, KilledRunsNeverLeaveAMovedMailWithoutItsFileOrRecord) {
    fs::path p = profile("kill");
    // Enough mails that kills after 20 to 250 ms can land while mails are still being worked off.
    const int count = 600;
    std::vector<Dovecot::Seed> seeds;
    for (int i = 0; i < count; ++i) {
        std::string body;
        // From 0 to 399 lines: mail 1 gets 37, mail 11 gets 407 % 400 = 7. The mixed sizes let a
        // kill fall into short and long writes alike.
        for (int l = 0; l < (i * 37) % 400; ++l) body += "Zeile " + std::to_string(l) + " der Mail " + std::to_string(i) + "\r\n";
        // Every mail has its own subject and so its own bytes. The hash can then stand for the
        // mail when server, files and records are compared.
        seeds.push_back({mail("From: Absender " + std::to_string(i % 7) + " <a" + std::to_string(i % 7) +
                                  "@example.org>\r\nSubject: Mail " + std::to_string(i) +
                                  "\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
                              body),
                         OLD,
                         {}});
    }
    server_->append_many("kill", "INBOX", seeds);
    // Read after every kill, also one that came before the engine would have made it.
    server_->create_folder("kill", "INBOX.Trash");

    // Finds files by their content. A half-written file has another hash and so does not count as
    // the mail's file. If a mail was written twice because a kill came before its move, emplace
    // keeps one path for the hash.
    auto hashes_of_files = [&] {
        std::map<std::string, std::string> out;  // sha256 -> path text
        for (const std::string& f : archive_files(p / "Archiv")) {
            const fs::path file = p / "Archiv" / tavolin::u8path(f);
            out.emplace(sha256_hex(tavolin::read_file(file)), path_text(file));
        }
        return out;
    };
    struct Ended {
        bool killed = false;
        int code = -1;
    };
    // Starts the real engine as a child, so that SIGKILL hits it without any cleanup. With
    // std::nullopt it waits for the natural end. The 127 after execl is reached only if the
    // program could not be started.
    auto run_engine = [&](std::optional<std::chrono::milliseconds> kill_after) {
        Ended e;
        pid_t child = ::fork();
        if (child == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            ::execl(TAVOLIN_ENGINE_BIN, TAVOLIN_ENGINE_BIN, p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (kill_after) {
            std::this_thread::sleep_for(*kill_after);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // The wait status tells how the child really ended: if it finished before the signal, it
        // has exited normally and does not count as killed. `code` is -1 for a killed child.
        e.killed = WIFSIGNALED(status);
        e.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return e;
    };

    // A fixed seed gives the same sequence of delays each time; where in the run a kill lands
    // still varies with the machine.
    std::mt19937 rng(20240102);
    std::uniform_int_distribution<int> delay(20, 250);
    int kills_mid_run = 0;
    for (int k = 0; k < 15; ++k) {
        if (run_engine(std::chrono::milliseconds(delay(rng))).killed) ++kills_mid_run;
        // The engine is dead by now, as run_engine waits for it. Every mail found in the trash
        // must already have its complete file, before any later run could repair something.
        // Records are not checked here, because they may still be missing until the next run.
        const auto files = hashes_of_files();
        for (const auto& m : server_->messages("kill", "INBOX.Trash"))
            ASSERT_TRUE(files.count(sha256_hex(m.bytes))) << "kill " << k << ": moved without its file, UID " << m.uid;
    }
    // Guards the test itself: if the engine ended before nearly every kill, the checks above would
    // have proved nothing.
    EXPECT_GE(kills_mid_run, 2);

    // The one run that may finish. It must take over what the killed runs left and archive the
    // rest.
    const Ended last = run_engine(std::nullopt);
    ASSERT_TRUE(!last.killed && last.code == 0) << last.code;
    EXPECT_TRUE(server_->messages("kill", "INBOX").empty());
    const auto files = hashes_of_files();
    std::map<std::string, std::string> recorded;  // path text -> sha256
    for (const std::string& l : tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME))) {
        // `a` and `b` are the first and second tab: the hash lies between them and the path is
        // everything after the second.
        const auto a = l.find('\t'), b = l.find('\t', a + 1);
        recorded.emplace(l.substr(b + 1), l.substr(a + 1, b - a - 1));
    }
    const auto trash = server_->messages("kill", "INBOX.Trash");
    EXPECT_EQ(trash.size(), static_cast<std::size_t>(count));
    // Each mail in the trash needs a file with its bytes and a record with its hash. The record
    // may name another path than `files` does, since a mail can have been written more than once.
    for (const auto& m : trash) {
        const std::string hash = sha256_hex(m.bytes);
        ASSERT_TRUE(files.count(hash)) << m.uid;
        bool has_record = false;
        for (const auto& [path, h] : recorded) has_record = has_record || h == hash;
        EXPECT_TRUE(has_record) << "moved without its record: " << files.at(hash);
    }
    // The opposite direction: each recorded file must exist and still match its hash, so no record
    // points to a file cut short by a kill.
    for (const auto& [path, h] : recorded) EXPECT_EQ(sha256_hex(tavolin::read_file(tavolin::u8path(path))), h) << path;
    // The journal may be dropped only when all its moves have their records, so a complete run
    // leaves none.
    EXPECT_FALSE(fs::exists(p / MOVE_JOURNAL_NAME));
    int recovered = 0;
    // Adds 1 for each line that begins with the word; the comparison's bool counts as a number.
    for (const std::string& l : activity(p)) recovered += l.rfind("Nachgetragen", 0) == 0;
    // These go into the test report and decide nothing. They show whether the kills hit moments
    // that needed recovery.
    RecordProperty("kills_mid_run", kills_mid_run);
    RecordProperty("records_written_by_the_next_run", recovered);
}
#endif

// A search during a run finds the mails already moved: the first moved group's rows are
// committed at once, later ones within a second, not only when the folder ends.
TEST_F(RunTest, RowsOfMovedGroupsAreVisibleToOtherReadersDuringTheRun) {
    fs::path p = profile("sicht");
    std::vector<Dovecot::Seed> seeds;
    for (int i = 0; i < 200; ++i)
        seeds.push_back({mail("From: Absender <a@example.org>\r\nSubject: Sicht " + std::to_string(i) +
                                  "\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n"),
                         OLD,
                         {}});
    server_->append_many("sicht", "INBOX", seeds);

    std::vector<std::pair<int, long long>> checks;  // archived so far, rows another reader sees
    RunControl control;
    control.progress = [&](const RunProgress& pr) {
        // Skips reports before the first move, repeated reports of the same count, and the one
        // with all 200, by which time the folder's end could explain the rows.
        if (pr.archived == 0 || pr.archived == 200 || (!checks.empty() && checks.back().first == pr.archived)) return;
        // A connection of its own, which sees only what the run has committed. Asking the run's
        // own connection would also show rows still in an open transaction.
        IndexDb reader(_index_db_path(p), false);
        checks.emplace_back(pr.archived, std::get<long long>(reader.query("SELECT COUNT(*) FROM mails")[0][0]));
        // Longer than the second within which later rows must be committed, so the next check can
        // demand that its rows are complete as well.
        if (checks.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    };
    run(p, false, control);

    // The first group at once; the group after a second's pause as well.
    ASSERT_GE(checks.size(), 2u);
    EXPECT_EQ(checks[0].second, checks[0].first);
    EXPECT_EQ(checks[1].second, checks[1].first);
    // Later checks may lag behind because commits are spaced out, but a reader must never see more
    // rows than mails reported as archived.
    for (const auto& [archived, rows] : checks) EXPECT_LE(rows, archived);
    EXPECT_EQ(server_->messages("sicht", "INBOX.Trash").size(), 200u);
    IndexDb db(_index_db_path(p), false);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 200);
}

// Asked to stop part-way, the run finishes the mails it has in hand: every moved mail has
// its file, its record, its index row and its line; the rest stays on the server.
TEST_F(RunTest, CancelStopsBetweenMailsAndLeavesEveryMovedMailComplete) {
    fs::path p = profile("halt", {{"sent_folder", "INBOX.Sent"}});
    server_->create_folder("halt", "INBOX.Sent");
    const int count = 400;
    std::vector<Dovecot::Seed> seeds;
    for (int i = 0; i < count; ++i)
        seeds.push_back({mail("From: Absender <a@example.org>\r\nSubject: Halt " + std::to_string(i) +
                                  "\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
                              std::string(2000 + i * 13, 'x')),
                         OLD,
                         {}});
    server_->append_many("halt", "INBOX", seeds);
    server_->append("halt", "INBOX.Sent", mail("To: B <b@example.org>\r\nSubject: Gesendet\r\n"), OLD);

    std::atomic<bool> cancel{false};
    std::vector<RunProgress> seen;
    RunControl control;
    control.cancel = &cancel;
    control.progress = [&](const RunProgress& pr) {
        seen.push_back(pr);
        // Set from inside the progress report, while mails are in hand. The run may go on to
        // finish those, so the tests below ask for a range and not for exactly 100.
        if (pr.done >= 100) cancel = true;
    };
    run(p, false, control);

    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().folder, "INBOX");
    EXPECT_EQ(seen.front().folder_count, 2);
    // The first report comes before the search has answered; -1 says that the number of mails is
    // not yet known, which is different from 0 found.
    EXPECT_EQ(seen.front().found, -1);
    for (const auto& pr : seen) EXPECT_EQ(pr.folder, "INBOX");  // the sent folder is not begun
    const int archived = seen.back().archived;
    // Both bounds matter: zero would mean that nothing was tested, and all 400 would mean that the
    // request to stop had no effect.
    EXPECT_GT(archived, 0);
    EXPECT_LT(archived, count);

    const auto trash = server_->messages("halt", "INBOX.Trash");
    EXPECT_EQ(trash.size(), static_cast<std::size_t>(archived));
    // Trash and INBOX together must again give all 400, so no mail is lost or doubled by stopping.
    EXPECT_EQ(server_->messages("halt", "INBOX").size(), static_cast<std::size_t>(count - archived));
    EXPECT_EQ(server_->messages("halt", "INBOX.Sent").size(), 1u);

    std::map<std::string, std::string> records;  // sha256 -> path text
    for (const std::string& l : tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME))) {
        const auto a = l.find('\t'), b = l.find('\t', a + 1);
        records.emplace(l.substr(a + 1, b - a - 1), l.substr(b + 1));
    }
    // With equal counts and each trash mail's hash found below, records and moved mails match one
    // to one.
    EXPECT_EQ(records.size(), trash.size());
    std::set<std::string> lines;
    const auto act = activity(p);
    for (const std::string& l : act) lines.insert(l);
    IndexDb db(_index_db_path(p), false);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), archived);
    for (const auto& m : trash) {
        const std::string hash = sha256_hex(m.bytes);
        ASSERT_TRUE(records.count(hash)) << "moved without its record: UID " << m.uid;
        const std::string path = records.at(hash);
        EXPECT_EQ(tavolin::read_file(tavolin::u8path(path)), m.bytes);
        EXPECT_EQ(db.query("SELECT 1 FROM mails WHERE path = ? AND sha256 = ?", {path, hash}).size(), 1u) << path;
        bool line = false;
        // The path is searched together with the text on both sides, so that a path which only
        // begins the same way does not match.
        for (const std::string& l : act) line = line || (l.find("-> " + path + " (verschoben nach") != std::string::npos);
        EXPECT_TRUE(line) << path;
    }
    // The first number is all mails found in the folder, not those reached before the stop.
    EXPECT_EQ(act.back(), "Abgebrochen. " + std::to_string(count) + " Mail(s) geprüft, " + std::to_string(archived) +
                              " archiviert – die übrigen Mails bleiben auf dem Server.");
    EXPECT_FALSE(fs::exists(p / MOVE_JOURNAL_NAME));
    // LOGOUT was sent: the session ended cleanly, not by a dropped connection.
    bool logged_out = false;
    // Dovecot writes its log on its own time, so the line may appear after run() has returned. The
    // loop allows about 2 s before the check fails.
    for (int i = 0; i < 100 && !logged_out; ++i) {
        const std::string log = server_->log_text();
        logged_out = std::regex_search(log, std::regex(R"(imap\(halt\)[^\n]*Logged out)"));
        if (!logged_out) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged_out) << server_->log_text();

    // The next run takes the rest.
    run(p);
    EXPECT_TRUE(server_->messages("halt", "INBOX").empty());
    // The additional mail is the one from INBOX.Sent, which the stopped run never began and this
    // one moves too.
    EXPECT_EQ(server_->messages("halt", "INBOX.Trash").size(), static_cast<std::size_t>(count + 1));
}

namespace {

// The number in braces is the length of the body in bytes, after which the closing bracket must
// follow at once. A wrong length would make the client read part of the reply as mail or the other
// way round.
std::string literal_fetch(const std::string& seq, const std::string& uid, const std::string& body) {
    return "* " + seq + " FETCH (UID " + uid + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
           ")\r\n$TAG OK Fetch completed.\r\n";
}

const std::string PREAMBLE_OK = "$TAG OK done\r\n";

// The dialogue of a run up to the search, for the account anna with the password geheim; profiles
// used with it must match. The search is step 4, and tests replace it through s[4], so a step
// added before it breaks them. The star stands for the date, which changes with the day of the
// test.
Script run_preamble() {
    return {
        {"LOGIN anna \"geheim\"", "$TAG OK Logged in\r\n"},
        {"LIST \"\" INBOX.Trash", "* LIST (\\HasNoChildren) \".\" INBOX.Trash\r\n$TAG OK List completed\r\n"},
        {"CAPABILITY", "* CAPABILITY IMAP4rev1 MOVE\r\n$TAG OK done\r\n"},
        {"SELECT INBOX", "* 2 EXISTS\r\n$TAG OK [READ-WRITE] Select completed\r\n"},
        {"UID SEARCH BEFORE *", "* SEARCH 1 2\r\n$TAG OK Search completed\r\n"},
    };
}

}  // namespace


TEST(RunFaults, RefusedMoveAndBrokenConnection) {
    tavolin_test::TempDir tmp;
    const std::string m1 = mail("Subject: eins\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n");
    const std::string m2 = mail("Subject: zwei\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n");

    // The move of the group refused: each of its mails warned, files kept without record.
    {
        Script s = run_preamble();
        s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
        s.push_back({"UID FETCH 2 (BODY.PEEK[])", literal_fetch("2", "2", m2)});
        // Both mails are moved by one command, so a single NO must lead to a warning for each UID.
        s.push_back({"UID MOVE 1:2 INBOX.Trash", "$TAG NO [SERVERBUG] nicht heute\r\n"});
        s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / "move";
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        run(p);
        EXPECT_EQ(server.mismatches(), "");
        const fs::path f1 = p / "Archiv" / "Unbekannt" / "2024-01-02_eins.eml";
        const fs::path f2 = p / "Archiv" / "Unbekannt" / "2024-01-02_zwei.eml";
        EXPECT_EQ(tavolin::read_file(f1), m1);
        auto lines = activity(p);
        // Connection, MOVE support, number found, two warnings, summary: nothing else may be
        // logged.
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], "WARNUNG: " + path_text(f1) +
                                " geschrieben, aber Verschieben nach INBOX.Trash fehlgeschlagen für UID 1 - Mail bleibt im Quellordner.");
        EXPECT_EQ(lines[4], "WARNUNG: " + path_text(f2) +
                                " geschrieben, aber Verschieben nach INBOX.Trash fehlgeschlagen für UID 2 - Mail bleibt im Quellordner.");
        EXPECT_EQ(lines.back(), "Fertig. 2 Mail(s) geprüft, 0 archiviert.");
        EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));
        // The server's answer was clear, so the journal has nothing left to settle and is gone
        // although no mail moved.
        EXPECT_FALSE(fs::exists(p / MOVE_JOURNAL_NAME));
    }

    // The connection breaks inside the second mail's literal: the first mail's file stays,
    // its move was never sent; the run fails.
    {
        Script s = run_preamble();
        s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
        // Announces 5000 bytes but sends only a few before closing, so the client stands in the
        // middle of a literal. The part received must not be taken for a mail.
        s.push_back({"UID FETCH 2 (BODY.PEEK[])", "* 2 FETCH (UID 2 BODY[] {5000}\r\nSubject: zw", ScriptStep::Then::Close});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / "abbruch";
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        EXPECT_THROW(run(p), engine::imap::ImapAbort);
        EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));
        EXPECT_TRUE(fs::exists(p / "Archiv" / "Unbekannt" / "2024-01-02_eins.eml"));
        // The first mail was already on disk but still waiting for its group's move. No command
        // was sent for it, so it stays on the server and gets neither record nor index row.
        EXPECT_EQ(server.received().find("MOVE"), std::string::npos);
        IndexDb db(_index_db_path(p), false);
        EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 0);
    }

    // A search answered NO: logged, the folder counts as empty, the run ends normally.
    {
        Script s = run_preamble();
        // A refused search is handled as no result, unlike a broken connection, which ends the run
        // with an exception.
        s[4] = {"UID SEARCH BEFORE *", "$TAG NO Suche nicht möglich\r\n"};
        s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / "suche";
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        run(p);
        auto lines = activity(p);
        EXPECT_EQ(lines[lines.size() - 2], "Suche in INBOX fehlgeschlagen: NO");
        EXPECT_EQ(lines.back(), "Fertig. 0 Mail(s) geprüft, 0 archiviert.");
    }
}

// After the server work the run reads the attachments' text: a word that only the PDF
// carries finds the mail.
TEST(RunScripted, AttachmentTextIsSearchableAfterTheRun) {
    tavolin_test::TempDir tmp;
    // The word is put only into the PDF, not into subject, body or file name, so a hit can come
    // only from text read out of the attachment.
    const std::string m1 = testsupport::mail_with_attachments(
        "Rechnung", "anbei.", {{"Rechnung_2024-113.pdf", "application/pdf", testsupport::make_pdf({"Zahnarztpraxis Köhler"})}});
    Script s = run_preamble();
    s[4] = {"UID SEARCH BEFORE *", "* SEARCH 1\r\n$TAG OK Search completed\r\n"};
    s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
    s.push_back({"UID MOVE 1 INBOX.Trash", "* 1 EXPUNGE\r\n$TAG OK Move completed\r\n"});
    s.push_back({"EXPUNGE", "$TAG OK\r\n"});
    s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
    ScriptedImapServer server(s);
    const fs::path p = tmp.path() / "anhang";
    tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
    run(p);
    EXPECT_EQ(server.mismatches(), "");
    SearchQuery q;
    q.fulltext = "Köhler";
    q.attachment_text = true;
    const auto hits = search_archive(p, q).rows;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].subject, "Rechnung");
    EXPECT_EQ(hits[0].attachment_hits, std::vector<std::string>{"Rechnung_2024-113.pdf"});
    // The counter-check: the same word without the attachment search finds nothing, which proves
    // that the hit above did not come from another field.
    q.attachment_text = false;
    EXPECT_TRUE(search_archive(p, q).rows.empty());
}

// A FETCH answer counts only with the UID that was asked for: anything else is no message.
TEST(RunFaults, FetchAnswerForAnotherUidIsNotArchived) {
    tavolin_test::TempDir tmp;
    const std::string m1 = mail("Subject: eins\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n");
    // The answers carry a complete, well-formed mail, so only the UID can tell that they are
    // wrong: one names a different UID, the other names none.
    const struct {
        const char* name;
        std::string answer;
    } cases[] = {
        {"UID 999", "* 2 FETCH (UID 999 BODY[] {" + std::to_string(m1.size()) + "}\r\n" + m1 + ")\r\n$TAG OK done\r\n"},
        {"no UID item", "* 2 FETCH (BODY[] {" + std::to_string(m1.size()) + "}\r\n" + m1 + ")\r\n$TAG OK done\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = run_preamble();
        // UID 3 has the sequence number 2 here. Since the two numbers differ, a client that
        // matched by sequence number would accept the wrong answer.
        s[4] = {"UID SEARCH BEFORE *", "* SEARCH 1 3\r\n$TAG OK Search completed\r\n"};
        s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
        s.push_back({"UID FETCH 3 (BODY.PEEK[])", c.answer});
        // Only UID 1 is moved. Had the wrong answer been accepted, the command would name UID 3
        // too and show up in mismatches().
        s.push_back({"UID MOVE 1 INBOX.Trash", "* 1 EXPUNGE\r\n$TAG OK Move completed\r\n"});
        s.push_back({"EXPUNGE", "$TAG OK\r\n"});
        s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / c.name;
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        run(p);
        EXPECT_EQ(server.mismatches(), "");
        EXPECT_EQ(archive_files(p / "Archiv"), std::vector<std::string>{"Unbekannt/2024-01-02_eins.eml"});
        const auto lines = activity(p);
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3].rfind("Archiviert: INBOX UID 1 -> ", 0), 0u) << lines[3];
        EXPECT_EQ(lines[4], "INBOX UID 3: konnte Nachricht nicht laden, überspringe.");
        // The skipped mail counts as checked but not as archived.
        EXPECT_EQ(lines[5], "Fertig. 2 Mail(s) geprüft, 1 archiviert.");
        EXPECT_EQ(tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME)).size(), 1u);
    }
}

// Emptying the trash acts only on a trash folder that was selected.
TEST(RunFaults, RefusedTrashSelectLeavesTheSelectedFolderAlone) {
    tavolin_test::TempDir tmp;
    const std::string m1 = mail("Subject: eins\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n");
    Script s = run_preamble();
    s[4] = {"UID SEARCH BEFORE *", "* SEARCH 1\r\n$TAG OK Search completed\r\n"};
    s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
    s.push_back({"UID MOVE 1 INBOX.Trash", "* 1 EXPUNGE\r\n$TAG OK Move completed\r\n"});
    s.push_back({"EXPUNGE", "$TAG OK\r\n"});
    // Refused, and (outside the rules) INBOX stays selected.
    s.push_back({"SELECT INBOX.Trash", "$TAG NO [NONEXISTENT] gibt es nicht\r\n"});
    s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
    ScriptedImapServer server(s);
    fs::path p = tmp.path() / "leeren";
    tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim", {{"empty_trash_after_move", true}});
    run(p);
    EXPECT_EQ(server.mismatches(), "");
    const std::string wire = server.received();
    // Only the traffic from the trash's SELECT on is looked at, because a SEARCH and an EXPUNGE
    // for INBOX come before it. With INBOX still selected, a STORE and EXPUNGE here would delete
    // the user's mail there.
    const std::string after_select = wire.substr(wire.find("SELECT INBOX.Trash"));
    EXPECT_EQ(after_select.find("STORE"), std::string::npos);
    EXPECT_EQ(after_select.find("EXPUNGE"), std::string::npos);
    EXPECT_EQ(after_select.find("SEARCH"), std::string::npos);
    const auto lines = activity(p);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Leere Papierkorb-Ordner INBOX.Trash vollständig ...");
    EXPECT_EQ(lines[lines.size() - 2],
              "WARNUNG: Papierkorb-Ordner INBOX.Trash konnte nicht geöffnet werden (NO) - er wird nicht geleert.");
    // The failed emptying is only a warning: the mail is archived and moved by then, so the run
    // ends normally.
    EXPECT_EQ(lines.back(), "Fertig. 1 Mail(s) geprüft, 1 archiviert.");
}

// The work is done before LOGOUT: whatever the server makes of it, the run is finished.
TEST(RunFaults, LogoutProblemsLeaveTheRunFinished) {
    tavolin_test::TempDir tmp;
    // Three ways LOGOUT can go wrong: an error answer, a closed connection and no answer at all.
    // In the last one the run must give up waiting by itself.
    const struct {
        const char* name;
        ScriptStep logout;
    } cases[] = {
        {"BAD", {"LOGOUT", "$TAG BAD nein\r\n"}},
        {"dropped", {"LOGOUT", "", ScriptStep::Then::Close}},
        {"stalled", {"LOGOUT", "", ScriptStep::Then::Stall}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = run_preamble();
        // An empty search result leads the run straight to LOGOUT, with no fetch or move in
        // between.
        s[4] = {"UID SEARCH BEFORE *", "* SEARCH\r\n$TAG OK Search completed\r\n"};
        s.push_back(c.logout);
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / c.name;
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        EXPECT_NO_THROW(run(p));
        EXPECT_EQ(activity(p).back(), "Fertig. 0 Mail(s) geprüft, 0 archiviert.");
    }
}

namespace {

// A folder of `n` small mails, UIDs 1..n, for runs that move them in several groups.
struct ManyMails {
    std::vector<std::string> mails;
    // The subject is Q encoded, where an underscore means a space: "Nr_5" is read as "Nr 5". An
    // index row that was written without decoding is therefore easy to tell apart.
    explicit ManyMails(int n) {
        for (int i = 1; i <= n; ++i)
            mails.push_back(mail("Subject: =?utf-8?q?Nr_" + std::to_string(i) + "?=\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n"));
    }
    // Extends the common dialogue by a fetch for each mail and by the given moves. Each move is a
    // pair of UID set and answer; the expected command is filled in here, so callers leave that
    // field empty.
    Script script(const std::vector<std::pair<std::string, ScriptStep>>& moves) const {
        Script s = run_preamble();
        std::string all;
        for (std::size_t i = 1; i <= mails.size(); ++i) all += " " + std::to_string(i);
        s[4] = {"UID SEARCH BEFORE *", "* SEARCH" + all + "\r\n$TAG OK Search completed\r\n"};
        for (std::size_t i = 1; i <= mails.size(); ++i) {
            const std::string uid = std::to_string(i);
            s.push_back({"UID FETCH " + uid + " (BODY.PEEK[])", literal_fetch(uid, uid, mails[i - 1])});
        }
        for (const auto& [set, step] : moves) {
            // A copy, because `moves` is const and the same step is used for several sets.
            ScriptStep m = step;
            m.expect = "UID MOVE " + set + " INBOX.Trash";
            s.push_back(m);
        }
        s.push_back({"EXPUNGE", "$TAG OK\r\n"});
        s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        return s;
    }
    // Must agree with the subject and date set in the constructor: mail 5 becomes "2024-01-02_Nr
    // 5.eml", without a suffix as all numbers differ.
    std::string file(int i) const { return "Unbekannt/2024-01-02_Nr " + std::to_string(i) + ".eml"; }
};

// integrity.log's path texts, in order.
std::vector<std::string> recorded_paths(const fs::path& profile) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(profile / INTEGRITY_LOG_NAME, ec)) return out;
    // The path is what follows the second tab. Log order is kept, so callers can compare the
    // sequence and not just the set.
    for (const std::string& l : tavolin::split_lines(tavolin::read_file(profile / INTEGRITY_LOG_NAME)))
        out.push_back(l.substr(l.find('\t', l.find('\t') + 1) + 1));
    return out;
}

}  // namespace

// Groups of mails move with one command each; a BAD or a drop while groups are on the wire
// still finishes every move the server confirmed, and the next run records the rest.
TEST(RunFaults, MovesOnTheWireAreFinishedAfterBadOrDrop) {
    tavolin_test::TempDir tmp;
    // With 64 mails to a move, 130 give two full groups and a rest of two: 1:64, 65:128 and
    // 129:130.
    const ManyMails folder(130);
    const ScriptStep ok{"", "$TAG OK Move completed\r\n"};
    struct Case {
        // `moves` is the server's part in the first run, `bad` says that this run must throw, and
        // the two lists name the mails that have a record after the first and after the second
        // run.
        const char* name;
        std::vector<std::pair<std::string, ScriptStep>> moves;
        bool bad;
        std::vector<int> recorded_first, recorded_next;  // mail numbers with a record after each run
        bool log_blocked = false;  // integrity.log cannot be written during the first run
    };
    // Both ends are included: range(65, 130) has 66 numbers.
    auto range = [](int a, int b) {
        std::vector<int> v;
        for (int i = a; i <= b; ++i) v.push_back(i);
        return v;
    };
    const Case cases[] = {
        {"whole run", {{"1:64", ok}, {"65:128", ok}, {"129:130", ok}}, false, range(1, 130), range(1, 130)},
        // BAD for the first group: its mails stay and get nothing; the others are confirmed.
        {"BAD", {{"1:64", {"", "$TAG BAD kaputt\r\n"}}, {"65:128", ok}, {"129:130", ok}}, true, range(65, 130),
         range(65, 130)},
        // Dropped at the second group: its outcome is unknown, the next run records the files.
        {"drop", {{"1:64", ok}, {"65:128", {"", "", ScriptStep::Then::Close}}}, true, range(1, 64), range(1, 130)},
        // integrity.log fails: every confirmed move is still read; the next run records them all.
        {"integrity.log", {{"1:64", ok}, {"65:128", ok}, {"129:130", ok}}, true, {}, range(1, 130), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path p = tmp.path() / c.name;
        {
            // Any order is accepted, because the run may send a group's move while fetches for
            // later mails are still under way.
            ScriptedImapServer server(folder.script(c.moves), "* OK ready\r\n", ScriptedImapServer::Cert::Localhost,
                                      ScriptedImapServer::Order::AnyOrder);
            tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
            // A folder at the log's path makes opening the file for writing fail on every system.
            // It is empty, so it can be removed again for the second run.
            if (c.log_blocked) fs::create_directories(p / INTEGRITY_LOG_NAME);
            if (c.log_blocked) EXPECT_THROW(run(p), tavolin::OSError);
            else if (c.bad) EXPECT_THROW(run(p), engine::imap::ImapError);
            else EXPECT_NO_THROW(run(p));
            if (c.log_blocked) fs::remove(p / INTEGRITY_LOG_NAME);
            EXPECT_EQ(server.mismatches(), "");
        }
        std::vector<std::string> want;
        for (int i : c.recorded_first) want.push_back(path_text(p / "Archiv" / tavolin::u8path(folder.file(i))));
        EXPECT_EQ(recorded_paths(p), want);
        // Records and lines come in the order of the mails.
        std::vector<std::string> lines;
        for (const std::string& l : activity(p))
            if (l.rfind("Archiviert: ", 0) == 0) lines.push_back(l);
        ASSERT_EQ(lines.size(), c.recorded_first.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i], "Archiviert: INBOX UID " + std::to_string(c.recorded_first[i]) + " -> " + want[i] +
                                    " (verschoben nach INBOX.Trash)");
        // All 130 files are there in every case, even for a refused or dropped group, because
        // files are written before their move is sent. Only records and lines depend on the
        // server's answer.
        EXPECT_EQ(archive_files(p / "Archiv").size(), 130u);

        // The next run (nothing left to archive) writes what the journal says is missing.
        Script quiet = run_preamble();
        quiet[4] = {"UID SEARCH BEFORE *", "* SEARCH\r\n$TAG OK Search completed\r\n"};
        quiet.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        ScriptedImapServer server(quiet);
        // The same folder with the new server's port: archive, index and journal of the first run
        // stay, and the second run continues from them.
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        run(p);
        std::vector<std::string> want_next;
        for (int i : c.recorded_next) want_next.push_back(path_text(p / "Archiv" / tavolin::u8path(folder.file(i))));
        auto got = recorded_paths(p);
        // For "drop" this goes from 64 to 130 records. For "BAD" it stays at 66, since a refused
        // group was not moved and must not be recorded later.
        EXPECT_EQ(got, want_next);
        IndexDb db(_index_db_path(p), false);
        EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]),
                  static_cast<long long>(c.recorded_next.size()));
        // An undecoded subject would begin with "=?utf-8?q?" and be counted here.
        EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails WHERE subject NOT LIKE 'Nr %'")[0][0]), 0)
            << "rows written from the journal read headers as the run does";
        EXPECT_FALSE(fs::exists(p / MOVE_JOURNAL_NAME));
    }
}

TEST(RunWithoutMove, CopiesFlagsAndExpunges) {
    DovecotOptions options;
    // Without the MOVE capability the run has to copy, mark as deleted and expunge. The raw log
    // keeps the client's bytes, which the checks below read.
    options.without_move = true;
    options.rawlog = true;
    // A server of its own, since the capability is set for the whole process and the shared one
    // must keep MOVE.
    Dovecot server(options);
    tavolin_test::TempDir tmp;
    server.add_user("ohne", "pw");
    fs::path p = tmp.path() / "ohne";
    tavolin_test::make_profile(p, server, "ohne", "pw");
    server.append_many("ohne", "INBOX", {{mail("Subject: a\r\n"), OLD, {}}, {mail("Subject: b\r\n"), OLD, {}}});
    run(p);
    EXPECT_TRUE(server.messages("ohne", "INBOX").empty());
    EXPECT_EQ(server.messages("ohne", "INBOX.Trash").size(), 2u);
    const std::string wire = server.client_bytes("ohne");
    EXPECT_EQ(wire.find("MOVE"), std::string::npos);
    // One COPY and one STORE for the group.
    EXPECT_NE(wire.find("UID COPY 1:2 INBOX.Trash\r\n"), std::string::npos);
    // The CRLF in the searched text makes sure that the command ends there and that the set is
    // exactly 1:2, not the start of a longer one.
    EXPECT_NE(wire.find("UID STORE 1:2 +FLAGS (\\Deleted)\r\n"), std::string::npos);
    EXPECT_NE(wire.find("EXPUNGE"), std::string::npos);
    auto lines = activity(p);
    EXPECT_EQ(lines[1], "Server unterstützt MOVE: False");
    EXPECT_NE(lines[3].find("(verschoben nach INBOX.Trash)"), std::string::npos);
}

TEST(EngineCommandLine, UsageAndExitCodes) {
    tavolin_test::TempDir tmp;
    // Runs the built engine as its own process and returns exit code and output. Standard error is
    // merged into the output, so the checks hold whichever stream a message goes to.
    auto run_cmd = [&](std::vector<std::string> args) {
        tavolin_test::Program engine;
        engine.exe = TAVOLIN_ENGINE_BIN;
        engine.args = std::move(args);
        engine.stderr_to_stdout = true;
        const auto r = tavolin_test::run_program(engine);
        return std::make_pair(r.code, r.out);
    };
    // The command's name as started (tavolin-engine.exe on Windows, whose standard output is in
    // text mode there).
#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
#endif
    const std::string usage =
        "Aufruf: " + tavolin::u8string(fs::path(TAVOLIN_ENGINE_BIN).filename()) + " <Profil-Ordner> [--dry-run]" + eol;
    EXPECT_EQ(run_cmd({}), std::make_pair(1, usage));
    // Two folders are one too many even with a valid option, so the usage text is expected and no
    // run is started.
    EXPECT_EQ(run_cmd({"a", "b", "--dry-run"}), std::make_pair(1, usage));
    fs::create_directories(tmp.path() / "leer");
    // The option is accepted before the folder as well. The folder exists but holds no profile, so
    // the engine gets past its arguments and fails on a missing file.
    auto [rc, out] = run_cmd({"--dry-run", tavolin::u8string(tmp.path() / "leer")});
    EXPECT_EQ(rc, 1);
    // Only the start is compared, because the path that follows differs with each temporary
    // folder.
    EXPECT_EQ(out.rfind("FEHLER: FileNotFoundError(\"[Errno 2] Datei oder Ordner nicht gefunden: '", 0), 0u) << out;
}
