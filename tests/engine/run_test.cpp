// The archiving run end to end against a real Dovecot, and its fault paths against a
// scripted server.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/index.hpp"
#include "tests/support/dovecot.hpp"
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

const char* OLD = "01-Jan-2020 10:00:00 +0000";
const char* PASSWORD = "geheim \"ä\\";

std::string mail(const std::string& headers, const std::string& body = "Hallo,\r\nanbei.\r\n") {
    return headers + "Message-ID: <" + std::to_string(std::hash<std::string>{}(headers)) +
           "@test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// Activity lines without their time stamps (lines without one stay whole).
std::vector<std::string> activity(const fs::path& profile) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(profile / "activity.log", ec)) return out;
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");
    for (const std::string& l : tavolin::split_lines(tavolin::read_file(profile / "activity.log")))
        out.push_back(std::regex_replace(l, stamp, ""));
    return out;
}

std::string rel(const fs::path& p, const fs::path& base) { return fs::relative(p, base).string(); }

std::vector<std::string> archive_files(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out.push_back(rel(e.path(), root));
    std::sort(out.begin(), out.end());
    return out;
}

class RunTest : public ::testing::Test {
protected:
    // Dovecot re-reads its user file at most once a second, so every user exists up front.
    static void SetUpTestSuite() {
        server_ = new Dovecot();
        for (const char* u : {"anna", "dry", "leer", "vor0", "vor1", "vor2", "verb", "halb", "voll", "doppelt"})
            server_->add_user(u, PASSWORD);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fresh mailbox user and profile per test.
    fs::path profile(const std::string& user, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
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
         "Bob/2024-01-02_Angebot___Mai.eml"},
        {"From: Bob <bob@example.org>\r\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
         "Bob/2024-01-02_=_utf-8_Q_Gr=C3=BC=C3=9Fe_=.eml"},
        {"From: Bob <bob@example.org>\r\nSubject: Gr\xC3\xBC\xC3\x9F" "e\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n",
         "Bob/2024-01-02_Gr\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "e.eml"},
        {"Subject:  . . \r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n", "Unbekannt/2024-01-02_Ohne_Betreff.eml"},
    };
    std::vector<Dovecot::Seed> seeds;
    for (const auto& c : cases) seeds.push_back({mail(c.headers), OLD, {}});
    server_->append_many("anna", "INBOX", seeds);
    server_->append("anna", "INBOX", mail("From: neu@example.org\r\nSubject: frisch\r\n"));  // received now: stays
    server_->create_folder("anna", "INBOX.Sent");
    server_->append("anna", "INBOX.Sent", mail("From: anna@example.org\r\nTo: Kunde <k@example.org>\r\nSubject: Auftrag\r\nDate: Wed, 3 Jan 2024 08:00:00 +0000\r\n"), OLD);

    run(p);

    // Every file holds exactly the server's bytes.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(tavolin::read_file(archive / tavolin::u8path(cases[i].file)), seeds[i].bytes) << cases[i].file;
    EXPECT_EQ(archive_files(archive).size(), std::size(cases) + 1);
    EXPECT_TRUE(fs::exists(archive / "Kunde" / "2024-01-03_Auftrag.eml"));

    // The server: only the recent mail left, the rest in the trash, not marked read.
    auto inbox = server_->messages("anna", "INBOX");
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
    std::regex rec(R"((\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\t([0-9a-f]{64})\t(.+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(records[0], m, rec)) << records[0];
    EXPECT_EQ(m[3].str(), path_text(archive / tavolin::u8path(cases[0].file)));
    EXPECT_EQ(m[2].str(), sha256_hex(seeds[0].bytes));
    EXPECT_NE(tavolin::read_file(p / INTEGRITY_LOG_NAME).find("\r\n"), std::string::npos);

    // The activity lines in their exact forms.
    auto lines = activity(p);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Verbinde mit localhost:" + std::to_string(server_->port()) + " ...");
    EXPECT_EQ(lines[1], "Server unterstützt MOVE: True");
    EXPECT_EQ(lines[2], "INBOX: 8 Mail(s) älter als 90 Tage gefunden.");
    std::regex archived(R"(Archiviert: INBOX UID \d+ -> (.+) \(verschoben nach INBOX\.Trash\))");
    ASSERT_TRUE(std::regex_match(lines[3], m, archived)) << lines[3];
    EXPECT_EQ(m[1].str(), path_text(archive / tavolin::u8path(cases[0].file)));
    EXPECT_EQ(lines[11], "INBOX.Sent: 1 Mail(s) älter als 90 Tage gefunden.");
    EXPECT_EQ(lines.back(), "Fertig. 9 Mail(s) geprüft, 9 archiviert.");

    // Index rows as the run writes them: header text undecoded, contact before cleaning.
    IndexDb db(_index_db_path(p), false);
    auto rows = db.query("SELECT contact, subject, sender, recipient, mail_date, sha256 FROM mails WHERE path = ?",
                         {path_text(archive / tavolin::u8path(cases[5].file))});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), "Bob");
    EXPECT_EQ(std::get<std::string>(rows[0][1]), "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=");
    EXPECT_EQ(std::get<std::string>(rows[0][2]), "Bob <bob@example.org>");
    EXPECT_EQ(std::get<std::string>(rows[0][3]), "");
    EXPECT_EQ(std::get<std::string>(rows[0][4]), "2024-01-02");
    EXPECT_EQ(std::get<std::string>(rows[0][5]), sha256_hex(seeds[5].bytes));
    auto folded = db.query("SELECT subject FROM mails WHERE path LIKE '%Angebot___Mai.eml'");
    ASSERT_EQ(folded.size(), 1u);
    EXPECT_EQ(std::get<std::string>(folded[0][0]), "Angebot\r\n\tMai");
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 9);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails_fts")[0][0]), 9);
}

TEST_F(RunTest, DryRunReportsAndChangesNothing) {
    fs::path p = profile("dry", {{"delete_after_years_enabled", false}});
    const std::string headers = "From: Eva <eva@example.org>\r\nSubject: it's\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n";
    server_->append_many("dry", "INBOX", {{mail(headers), OLD, {}}, {mail(headers + "X-N: 2\r\n"), OLD, {}}});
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

    const std::string target = path_text(p / "Archiv" / "Eva" / "2024-01-02_it's.eml");
    EXPECT_EQ(activity(p), (std::vector<std::string>{
                               "[Testlauf] Verbinde mit localhost:" + std::to_string(server_->port()) + " ...",
                               "INBOX: 2 Mail(s) älter als 90 Tage gefunden.",
                               "[Testlauf] Würde archivieren: INBOX UID " + before[0].uid + " (Betreff: \"it's\") -> " + target,
                               "[Testlauf] Würde archivieren: INBOX UID " + before[1].uid + " (Betreff: \"it's\") -> " + target,
                               "[Testlauf] Fertig. 2 Mail(s) geprüft, 2 archiviert.",
                           }));
}

TEST_F(RunTest, TrashIsEmptiedOnlyAfterArchiving) {
    fs::path p = profile("leer", {{"empty_trash_after_move", true}});
    server_->create_folder("leer", "INBOX.Trash");
    server_->append("leer", "INBOX.Trash", mail("Subject: alt im Papierkorb\r\n"));
    server_->append_many("leer", "INBOX", {{mail("Subject: a\r\n"), OLD, {}}, {mail("Subject: b\r\n"), OLD, {}}});

    run(p);
    EXPECT_TRUE(server_->messages("leer", "INBOX.Trash").empty());
    auto lines = activity(p);
    EXPECT_EQ(lines[lines.size() - 3], "Leere Papierkorb-Ordner INBOX.Trash vollständig ...");
    EXPECT_EQ(lines[lines.size() - 2], "3 Mail(s) endgültig aus INBOX.Trash entfernt.");

    // Nothing archived: the trash stays as it is.
    server_->append("leer", "INBOX.Trash", mail("Subject: bleibt\r\n"));
    run(p);
    EXPECT_EQ(server_->messages("leer", "INBOX.Trash").size(), 1u);
    EXPECT_EQ(activity(p).back(), "Fertig. 0 Mail(s) geprüft, 0 archiviert.");
}

TEST_F(RunTest, FailuresBeforeConnectingTouchNothing) {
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
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path p = profile("vor" + std::to_string(n++), c.extra);
        if (c.drop_cred) fs::remove(p / "cred.bin");
        try {
            run(p);
            ADD_FAILURE();
        } catch (const std::exception& e) {
            EXPECT_EQ(tavolin::error_detail(e).rfind(c.detail, 0), 0u) << tavolin::error_detail(e);
        }
        EXPECT_FALSE(fs::exists(p / "activity.log"));
        EXPECT_FALSE(fs::exists(p / "Archiv"));
    }
}

TEST_F(RunTest, ConnectionAndLoginFailuresEndAfterTheConnectLine) {
    fs::path p = profile("verb");
    // Rejected login: the server's text, but never the password.
    tavolin_test::make_profile(p, *server_, "verb", "falsches \"Passwort\"");
    try {
        run(p);
        ADD_FAILURE();
    } catch (const engine::imap::ImapError& e) {
        EXPECT_NE(std::string(e.what()).find("uthentication failed"), std::string::npos) << e.what();
        EXPECT_EQ(tavolin::error_detail(e).find("Passwort"), std::string::npos);
    }
    EXPECT_EQ(activity(p).size(), 1u);
    EXPECT_EQ(tavolin::read_file(p / "activity.log").find("Passwort"), std::string::npos);

    // Nothing listening on the port.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int closed_port = ntohs(a.sin_port);
    ::close(fd);
    fs::path q = tmp_.path() / "zu";
    tavolin_test::make_profile(q, "localhost", closed_port, "x", "y");
    EXPECT_THROW(run(q), tavolin::ConnectionRefusedError);
    EXPECT_EQ(activity(q), std::vector<std::string>{"Verbinde mit localhost:" + std::to_string(closed_port) + " ..."});
}

TEST_F(RunTest, UnselectableSentFolderEndsTheRunAfterTheInboxIsCommitted) {
    fs::path p = profile("halb", {{"sent_folder", "INBOX.GibtEsNicht"}});
    server_->append_many("halb", "INBOX", {{mail("Subject: eins\r\n"), OLD, {}}});
    EXPECT_THROW(run(p), engine::imap::ImapError);
    EXPECT_TRUE(server_->messages("halb", "INBOX").empty());
    IndexDb db(_index_db_path(p), false);
    EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 1);
    EXPECT_EQ(activity(p).back().rfind("Archiviert: INBOX UID", 0), 0u);
}

TEST_F(RunTest, UnwritableArchiveEndsTheRunAndTheMailStays) {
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
    EXPECT_EQ(server_->messages("voll", "INBOX").size(), 1u);
    EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));
}

TEST_F(RunTest, SecondRunOfTheSameProfileIsRefused) {
    fs::path p = profile("doppelt");
    // Another process holds the profile.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
        ::flock(fd, LOCK_EX);
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::sleep(3);
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_THROW(run(p), engine::RunInProgressError);
    EXPECT_FALSE(fs::exists(p / "activity.log"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);

    // Another thread of this process holds it: a run stalled at its greeting.
    ScriptedImapServer stalled(Script{{"", "", ScriptStep::Then::Stall}}, "");
    fs::path q = tmp_.path() / "haengt";
    tavolin_test::make_profile(q, "localhost", stalled.port(), "x", "y");
    std::thread first([&] {
        try {
            run(q);
        } catch (...) {
        }
    });
    for (int i = 0; i < 100 && !fs::exists(q / "activity.log"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    try {
        run(q);
        ADD_FAILURE();
    } catch (const engine::RunInProgressError& e) {
        EXPECT_NE(std::string(e.what()).find("läuft bereits"), std::string::npos);
    }
    first.detach();
}

namespace {

std::string literal_fetch(const std::string& seq, const std::string& uid, const std::string& body) {
    return "* " + seq + " FETCH (UID " + uid + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
           ")\r\n$TAG OK Fetch completed.\r\n";
}

const std::string PREAMBLE_OK = "$TAG OK done\r\n";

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

    // MOVE refused for the first mail: warned, file kept without record; the second goes on.
    {
        Script s = run_preamble();
        s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
        s.push_back({"UID FETCH 2 (BODY.PEEK[])", literal_fetch("2", "2", m2)});
        s.push_back({"UID MOVE 1 INBOX.Trash", "$TAG NO [SERVERBUG] nicht heute\r\n"});
        s.push_back({"UID MOVE 2 INBOX.Trash", "* 1 EXPUNGE\r\n$TAG OK Move completed\r\n"});
        s.push_back({"EXPUNGE", "$TAG OK\r\n"});
        s.push_back({"LOGOUT", "* BYE\r\n$TAG OK\r\n"});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / "move";
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        run(p);
        EXPECT_EQ(server.mismatches(), "");
        const fs::path f1 = p / "Archiv" / "Unbekannt" / "2024-01-02_eins.eml";
        EXPECT_EQ(tavolin::read_file(f1), m1);
        auto lines = activity(p);
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "WARNUNG: " + path_text(f1) +
                                " geschrieben, aber Verschieben nach INBOX.Trash fehlgeschlagen für UID 1 - Mail bleibt im Quellordner."),
                  lines.end());
        EXPECT_EQ(lines.back(), "Fertig. 2 Mail(s) geprüft, 1 archiviert.");
        auto records = tavolin::split_lines(tavolin::read_file(p / INTEGRITY_LOG_NAME));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("2024-01-02_zwei.eml"), std::string::npos);
    }

    // The connection breaks inside the second mail's literal: the first mail, already moved,
    // keeps its record; the run fails; the rows of the folder are discarded.
    {
        Script s = run_preamble();
        s.push_back({"UID FETCH 1 (BODY.PEEK[])", literal_fetch("1", "1", m1)});
        s.push_back({"UID FETCH 2 (BODY.PEEK[])", "* 2 FETCH (UID 2 BODY[] {5000}\r\nSubject: zw", ScriptStep::Then::Close});
        ScriptedImapServer server(s);
        fs::path p = tmp.path() / "abbruch";
        tavolin_test::make_profile(p, "localhost", server.port(), "anna", "geheim");
        EXPECT_THROW(run(p), engine::imap::ImapAbort);
        EXPECT_FALSE(fs::exists(p / INTEGRITY_LOG_NAME));  // MOVE 1 never answered: no record
        EXPECT_TRUE(fs::exists(p / "Archiv" / "Unbekannt" / "2024-01-02_eins.eml"));
        IndexDb db(_index_db_path(p), false);
        EXPECT_EQ(std::get<long long>(db.query("SELECT COUNT(*) FROM mails")[0][0]), 0);
    }

    // A search answered NO: logged, the folder counts as empty, the run ends normally.
    {
        Script s = run_preamble();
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

TEST(RunWithoutMove, CopiesFlagsAndExpunges) {
    DovecotOptions options;
    options.without_move = true;
    options.rawlog = true;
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
    EXPECT_NE(wire.find("UID COPY"), std::string::npos);
    EXPECT_NE(wire.find("UID STORE"), std::string::npos);
    EXPECT_NE(wire.find("+FLAGS (\\Deleted)"), std::string::npos);
    EXPECT_NE(wire.find("EXPUNGE"), std::string::npos);
    auto lines = activity(p);
    EXPECT_EQ(lines[1], "Server unterstützt MOVE: False");
    EXPECT_NE(lines[3].find("(verschoben nach INBOX.Trash)"), std::string::npos);
}

TEST(EngineCommandLine, UsageAndExitCodes) {
    tavolin_test::TempDir tmp;
    auto run_cmd = [&](const std::string& args) {
        std::string cmd = std::string(TAVOLIN_ENGINE_BIN) + " " + args + " > " + (tmp.path() / "out").string() + " 2>&1";
        int rc = std::system(cmd.c_str());
        return std::make_pair(WEXITSTATUS(rc), tavolin::read_file(tmp.path() / "out"));
    };
    const std::string usage = "Aufruf: tavolin-engine <Profil-Ordner> [--dry-run]\n";
    EXPECT_EQ(run_cmd(""), std::make_pair(1, usage));
    EXPECT_EQ(run_cmd("a b --dry-run"), std::make_pair(1, usage));
    fs::create_directories(tmp.path() / "leer");
    auto [rc, out] = run_cmd("--dry-run " + (tmp.path() / "leer").string());
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out.rfind("FEHLER: FileNotFoundError(\"[Errno 2] Datei oder Ordner nicht gefunden: '", 0), 0u) << out;
}
