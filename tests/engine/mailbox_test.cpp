/*
 * Runs engine::list_folders and engine::restore_to_mailbox against two kinds of server: a Dovecot
 * shared by the whole MailboxDovecot suite, and a scripted server that gives fixed replies. Each
 * Dovecot test gets a fresh profile directory, but the mailbox of anna lives as long as the suite,
 * so messages and folders left by one test are still there for the next. The scripted tests pin
 * the exact commands and error texts instead. Restores are also checked through the profile's
 * activity.log, where a success and a refused APPEND each leave one line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/scripted_imap_server.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;
using Script = std::vector<ScriptStep>;

namespace {

// A log that does not exist reads as no lines, so a test can expect an empty list for a profile
// where nothing was logged. The error_code overload keeps the existence check itself from
// throwing.
std::vector<std::string> activity_lines(const fs::path& profile) {
    std::error_code ec;
    if (!fs::exists(profile / "activity.log", ec)) return {};
    return tavolin::split_lines(tavolin::read_file(profile / "activity.log"));
}

// The message part of an activity line (after the timestamp and two spaces).
std::string message_of(const std::string& line) { return line.size() > 21 ? line.substr(21) : line; }

// The comparison is exact, so a system flag has to be passed with its backslash, as in "\\Seen".
bool has_flag(const tavolin_test::StoredMessage& m, const std::string& flag) {
    for (const auto& f : m.flags)
        if (f == flag) return true;
    return false;
}

}  // namespace

class MailboxDovecot : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one server process and one
    // account. The raw log is switched on for the test that compares the bytes the client sent.
    static void SetUpTestSuite() {
        tavolin_test::DovecotOptions o;
        o.rawlog = true;
        server_ = new tavolin_test::Dovecot(o);
        server_->add_user("anna", "geheim");
        server_->create_folder("anna", "INBOX.Trash");
        // The blank means that this name cannot travel as a bare IMAP atom, so listing it also
        // covers quoted names.
        server_->create_folder("anna", "INBOX.Gesendete Objekte");
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The login data must match the account added in SetUpTestSuite. The contact folder is created
    // here because write_eml puts its files there.
    void SetUp() override {
        dir_ = tavolin_test::make_temp_dir("tavolin-mailbox");
        profile_ = dir_ / "Profil";
        tavolin_test::make_profile(profile_, *server_, "anna", "geheim");
        fs::create_directories(profile_ / "Archiv" / "Kontakt");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write_eml(const std::string& name, const std::string& bytes) {
        fs::path p = profile_ / "Archiv" / "Kontakt" / name;
        tavolin::write_new_file_durable(p, bytes);
        return p;
    }

    // Static because SetUpTestSuite fills it before any fixture object exists; dir_ and profile_
    // belong to the single test.
    static tavolin_test::Dovecot* server_;
    fs::path dir_, profile_;
};
tavolin_test::Dovecot* MailboxDovecot::server_ = nullptr;

TEST_F(MailboxDovecot, ListsEveryFolderInServerOrder) {
    auto names = engine::list_folders(engine::load_config(profile_), "geheim");
    // Comparing the vectors checks the order as well as the names. The two searches below make
    // sure that two equally incomplete lists do not pass.
    EXPECT_EQ(names, server_->folders("anna"));
    EXPECT_NE(std::find(names.begin(), names.end(), "INBOX.Gesendete Objekte"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "INBOX"), names.end());
}

TEST_F(MailboxDovecot, ListingWithWrongPasswordCarriesServerText) {
    try {
        engine::list_folders(engine::load_config(profile_), "falsch");
        // FAIL records the failure and returns from the test; it throws no ImapError, so the
        // handler below cannot swallow it.
        FAIL();
    } catch (const engine::imap::ImapError& e) {
        EXPECT_NE(std::string(e.what()).find("AUTHENTICATIONFAILED"), std::string::npos) << e.what();
    }
    // A failed listing is reported through the exception alone, whereas a refused restore also
    // writes a line to the log.
    EXPECT_TRUE(activity_lines(profile_).empty());
}

// Bare LF on disk goes out as CR LF; the server keeps it unread, with the restore time as its date.
TEST_F(MailboxDovecot, RestoreIntoInboxAsCrLfUnreadAndNow) {
    const std::string id = "<restore-1@test>";
    // The file mixes all three line ends: LF, CR LF and a lone CR. Each must become one CR LF, and
    // the one that is already CR LF must not be doubled. The 86 bytes on disk become 92: five LF
    // and one CR gain a byte each.
    const fs::path eml = write_eml("2020-01-01_Test.eml",
                                   "Message-ID: " + id + "\nFrom: a@example.org\nSubject: Test\n\nZeile 1\r\nZeile 2\rEnde\n");
    // Drops what earlier tests sent, so that client_bytes below holds this restore alone.
    server_->clear_rawlog();
    const std::time_t before = std::time(nullptr);
    engine::restore_to_mailbox(profile_, eml);

    const std::string crlf = "Message-ID: " + id +
                             "\r\nFrom: a@example.org\r\nSubject: Test\r\n\r\nZeile 1\r\nZeile 2\r\nEnde\r\n";
    // Points into msgs, which therefore has to stay alive and unchanged until the last check. The
    // search goes by Message-ID because INBOX is shared with the other tests.
    const tavolin_test::StoredMessage* found = nullptr;
    auto msgs = server_->messages("anna", "INBOX");
    for (const auto& m : msgs)
        if (m.bytes.find(id) != std::string::npos) found = &m;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->bytes, crlf);
    EXPECT_FALSE(has_flag(*found, "\\Seen"));
    // The server may pad a one-digit day with a blank or with a zero, so for the 5th both " 5-"
    // and "05-" are accepted. rfind with position 0 tests for a prefix, which leaves the time of
    // day unchecked.
    char day1[32], day2[32];
    const std::tm tm = tavolin::platform::local_tm(before);
    char month_year[16];
    std::strftime(month_year, sizeof month_year, "%b-%Y", &tm);
    std::snprintf(day1, sizeof day1, "%2d-%s", tm.tm_mday, month_year);  // %e, which not every C runtime has
    std::strftime(day2, sizeof day2, "%d-%b-%Y", &tm);
    EXPECT_TRUE(found->internal_date.rfind(day1, 0) == 0 || found->internal_date.rfind(day2, 0) == 0)
        << found->internal_date;

    // Neither flags nor a date-time on the wire.
    EXPECT_EQ(server_->client_bytes("anna"), "A2 LIST \"\" INBOX\r\nA3 APPEND INBOX {" + std::to_string(crlf.size()) +
                                                 "}\r\n" + crlf + "\r\nA4 LOGOUT\r\n");
    auto lines = activity_lines(profile_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "Wiederhergestellt: " + engine::path_text(eml) + " -> Postfach-Ordner 'INBOX'");
}

TEST_F(MailboxDovecot, RestoreCreatesMissingFolder) {
    // This folder is not among those the suite creates, so after the restore it must exist and
    // hold exactly one message. The text has CR LF already and has to arrive unchanged.
    const std::string folder = "INBOX.Wieder hergestellt";
    const fs::path eml = write_eml("2021-02-03_Neu.eml", "Subject: Neu\r\n\r\nText\r\n");
    engine::restore_to_mailbox(profile_, eml, folder);
    auto folders = server_->folders("anna");
    EXPECT_NE(std::find(folders.begin(), folders.end(), folder), folders.end());
    auto msgs = server_->messages("anna", folder);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].bytes, "Subject: Neu\r\n\r\nText\r\n");
    auto lines = activity_lines(profile_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(message_of(lines[0]), "Wiederhergestellt: " + engine::path_text(eml) + " -> Postfach-Ordner '" + folder + "'");
}

// A folder outside the server's namespace: CREATE and APPEND are both refused.
TEST_F(MailboxDovecot, RefusedAppendWritesErrorLine) {
    const fs::path eml = write_eml("2021-02-03_X.eml", "Subject: X\r\n\r\nText\r\n");
    try {
        engine::restore_to_mailbox(profile_, eml, "Fremd.Ordner");
        FAIL();
    } catch (const engine::imap::ImapError& e) {
        // The error must name APPEND although CREATE failed before it: a refused CREATE does not
        // end the restore. Only the start is compared, since the rest is the server's own wording.
        EXPECT_EQ(std::string(e.what()).rfind("IMAP APPEND fehlgeschlagen: NO [b'", 0), 0u) << e.what();
    }
    auto lines = activity_lines(profile_);
    ASSERT_EQ(lines.size(), 1u);
    // The log quotes the error text once more inside ImapError(...). Double quotes are used there
    // because the text itself contains single ones.
    EXPECT_EQ(message_of(lines[0]).rfind("FEHLER: Wiederherstellung von " + engine::path_text(eml) +
                                             " nach 'Fremd.Ordner' fehlgeschlagen: ImapError(\"IMAP APPEND fehlgeschlagen: NO [b'",
                                         0),
              0u)
        << lines[0];
}

TEST_F(MailboxDovecot, MissingFileFailsBeforeConnectingWithoutLogLine) {
    EXPECT_THROW(engine::restore_to_mailbox(profile_, profile_ / "Archiv" / "fehlt.eml"), tavolin::FileNotFoundError);
    EXPECT_TRUE(activity_lines(profile_).empty());
}

// Exact wire and error texts, where a scripted server gives the replies.
TEST(MailboxScripted, ListingReadsLiteralAndEscapedNamesAndLogsOut) {
    // Each step pairs an expected command with its reply, and $TAG stands for the tag the client
    // sent. The last name comes as a literal whose length counts bytes: "Entwürfe (alt)" has 14
    // characters but 15 bytes, as ü takes two.
    ScriptedImapServer server(Script{
        {"LOGIN anna \"geheim\"", "$TAG OK Logged in\r\n"},
        {"LIST \"\" *",
         "* LIST (\\HasNoChildren) \"/\" \"Gesendete Objekte\"\r\n"
         "* LIST (\\HasNoChildren) \"/\" Archive\r\n"
         "* LIST (\\HasNoChildren) \".\" \"INBOX.Sent\"\r\n"
         "* LIST (\\HasNoChildren) \"/\" \"Sag \\\"Hi\\\"\"\r\n"
         "* LIST (\\HasNoChildren) \"/\" {15}\r\nEntw\xc3\xbcrfe (alt)\r\n"
         "$TAG OK List completed\r\n"},
        {"LOGOUT", "* BYE Logging out\r\n$TAG OK Logout completed\r\n", ScriptStep::Then::Close},
    });
    engine::Config cfg = engine::DEFAULT_CONFIG;
    cfg["imap_server"] = server.host();
    cfg["imap_port"] = std::to_string(server.port());  // decimal text works as well
    cfg["username"] = "anna";
    EXPECT_EQ(engine::list_folders(cfg, "geheim"),
              (std::vector<std::string>{"Gesendete Objekte", "Archive", "INBOX.Sent", "Sag \"Hi\"",
                                        "Entw\xc3\xbcrfe (alt)"}));
    EXPECT_EQ(server.mismatches(), "");
    EXPECT_EQ(server.steps_done(), 3u);  // LOGOUT included
}

// Whatever fails, LOGOUT still goes out and the first failure reaches the caller.
TEST(MailboxScripted, ListingFailuresStillLogOut) {
    const ScriptStep logout{"LOGOUT", "* BYE Logging out\r\n$TAG OK Logout completed\r\n", ScriptStep::Then::Close};
    // The error may contain $WHERE, because host and port are known only once the server of that
    // case runs. The wire text is everything the client sends, tags included.
    struct Case {
        const char* name;
        Script script;
        std::string error;
        std::string wire;
    };
    const std::vector<Case> cases = {
        {"LIST refused",
         {{"LOGIN anna \"geheim\"", "$TAG OK Logged in\r\n"}, {"LIST \"\" *", "$TAG NO [SERVERBUG] Internal error\r\n"}, logout},
         "IMAP-Ordnerliste fehlgeschlagen: NO",
         "A1 LOGIN anna \"geheim\"\r\nA2 LIST \"\" *\r\nA3 LOGOUT\r\n"},
        {"LOGIN rejected",
         {{"LOGIN anna \"geheim\"", "$TAG NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}, logout},
         "Anmeldung bei $WHERE als anna abgelehnt: Benutzername oder Passwort prüfen. Antwort des Servers: "
         "[AUTHENTICATIONFAILED] Authentication failed.",
         "A1 LOGIN anna \"geheim\"\r\nA2 LOGOUT\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so received() starts empty and the tags begin at A1 again.
        ScriptedImapServer server(c.script);
        engine::Config cfg = engine::DEFAULT_CONFIG;
        cfg["imap_server"] = server.host();
        cfg["imap_port"] = server.port();
        cfg["username"] = "anna";
        try {
            engine::list_folders(cfg, "geheim");
            // Unlike FAIL, this does not return, so the wire check and the remaining cases still
            // run.
            ADD_FAILURE() << "no error";
        } catch (const engine::imap::ImapError& e) {
            std::string expected = c.error;
            // 6 is the length of "$WHERE". A text without the placeholder is compared as it
            // stands.
            if (auto at = expected.find("$WHERE"); at != std::string::npos)
                expected.replace(at, 6, server.host() + ":" + std::to_string(server.port()));
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(server.received(), c.wire);
    }
}

// The server answers NO where the client waits for leave to send the literal, so the message
// itself must never go out. The announced 17 bytes are the 14 of the file plus one CR for each of
// its three line ends.
TEST(MailboxScripted, RefusedAppendErrorTextAndLogout) {
    ScriptedImapServer server(Script{
        {"LOGIN anna \"geheim\"", "$TAG OK Logged in\r\n"},
        {"LIST \"\" INBOX", "* LIST (\\HasNoChildren) \".\" INBOX\r\n$TAG OK List completed\r\n"},
        {"APPEND INBOX {17}", "$TAG NO [OVERQUOTA] Quota exceeded (Gr\xc3\xb6\xc3\x9f" "e)\r\n", ScriptStep::Then::Continue,
         true},
        {"LOGOUT", "* BYE Logging out\r\n$TAG OK Logout completed\r\n", ScriptStep::Then::Close},
    });
    const fs::path dir = tavolin_test::make_temp_dir("tavolin-mailbox");
    const fs::path profile = dir / "Profil";
    tavolin_test::make_profile(profile, server.host(), server.port(), "anna", "geheim");
    const fs::path eml = profile / "mail.eml";
    tavolin::write_new_file_durable(eml, "Subject: x\n\nx\n");
    try {
        engine::restore_to_mailbox(profile, eml);
        FAIL();
    } catch (const engine::imap::ImapError& e) {
        // Bytes outside ASCII appear as \x escapes, so ö reads as \xc3\xb6 in the error text.
        EXPECT_STREQ(e.what(), "IMAP APPEND fehlgeschlagen: NO [b'[OVERQUOTA] Quota exceeded (Gr\\xc3\\xb6\\xc3\\x9fe)']");
    }
    auto lines = activity_lines(profile);
    ASSERT_EQ(lines.size(), 1u);
    // Quoting the error for the log escapes its backslashes again: \xc3 in the exception becomes
    // \\xc3 in the line.
    EXPECT_EQ(message_of(lines[0]),
              "FEHLER: Wiederherstellung von " + engine::path_text(eml) +
                  " nach 'INBOX' fehlgeschlagen: ImapError(\"IMAP APPEND fehlgeschlagen: NO "
                  "[b'[OVERQUOTA] Quota exceeded (Gr\\\\xc3\\\\xb6\\\\xc3\\\\x9fe)']\")");
    EXPECT_EQ(server.received(),
              "A1 LOGIN anna \"geheim\"\r\nA2 LIST \"\" INBOX\r\nA3 APPEND INBOX {17}\r\nA4 LOGOUT\r\n");
    fs::remove_all(dir);
}
