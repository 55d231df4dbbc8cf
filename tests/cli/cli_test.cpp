// tavolin-cli as scripts use it: command names, JSON answers, German errors, exit codes.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/attachment_fixtures.hpp"
#include "tests/support/program.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using tavolin_test::ProgramResult;

namespace {

// Runs tavolin-cli in `cwd` with `input` on standard input; `args` are separated by single
// spaces (none of them holds one).
ProgramResult cli(const fs::path& cwd, const std::string& args, const std::string& input = "") {
    tavolin_test::Program p;
    p.exe = TAVOLIN_CLI_BIN;
    // Splits at each space. For "search P" the first round takes 0 to 6 and continues at 7; there
    // find gives npos, std::min cuts it to the length 8, "P" is taken, and pos 9 ends the loop.
    // Two spaces in a row would pass an empty argument.
    for (std::size_t pos = 0; pos < args.size();) {
        const std::size_t end = std::min(args.find(' ', pos), args.size());
        p.args.push_back(args.substr(pos, end - pos));
        pos = end + 1;
    }
    // Relative names in the tests, such as "P" or "out.pdf", are resolved against this folder.
    p.cwd = cwd;
    p.input = input;
    return tavolin_test::run_program(p);
}

// One mail that exercises several decoders: a subject encoded only in part, a UTF-8 body, and a
// base64 attachment that the extract test expects to come out as "%PDF-1.4".
const char* MAIL =
    "From: Eva <eva@example.org>\r\nTo: Anna <anna@example.org>\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= und Angebot\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo M\xC3\xBCller, anbei das Angebot.\r\n--b\r\n"
    "Content-Type: application/pdf; name=\"angebot.pdf\"\r\nContent-Disposition: attachment; filename=\"angebot.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--b--\r\n";

class CliTest : public ::testing::Test {
protected:
    // Leaves a profile "P" whose target_dir is the archive, with one mail on disk but none in the
    // index. A test that searches or verifies has to fill the index first.
    void SetUp() override {
        fs::create_directories(dir() / "P");
        fs::create_directories(dir() / "Archiv" / "Eva");
        engine::write_config_json(dir() / "P", {{"target_dir", tavolin::u8string(dir() / "Archiv")}});
        // Binary mode keeps the CR LF line ends as written, and the temporary stream is closed at
        // the end of the statement, before any child process reads the file.
        std::ofstream(dir() / "Archiv" / "Eva" / "2024-01-02_Angebot.eml", std::ios::binary) << MAIL;
    }
    const fs::path& dir() const { return tmp_.path(); }
    tavolin_test::TempDir tmp_;
};

}  // namespace

TEST_F(CliTest, SearchListsStoredTextsOnOneLine) {
    {
        // The index row is written directly, and the test creates no k.eml, so the search has to
        // answer from the index alone. The block closes the database before tavolin-cli opens it.
        auto db = engine::_init_index_db(dir() / "P");
        engine::index_mail(*db, dir() / "Archiv" / tavolin::u8path("Müller, Anna") / "k.eml", "Müller, Anna", "Kündigung\r\n zum Mai",
                           "anna@x.de", "", engine::Date{std::chrono::year(2024), std::chrono::January, std::chrono::day(3)},
                           false);
        // The child uses its own connection, which sees only committed rows.
        db->commit();
    }
    // Part of the contact name is enough, and case does not matter.
    for (const char* contact : {"Müller", "müller"}) {
        const ProgramResult r = cli(dir(), std::string("search P --contact ") + contact);
        ASSERT_EQ(r.code, 0) << r.err;
        // The line break and the blank after it in the stored subject come out as a single space,
        // which keeps each hit on its own line.
        EXPECT_EQ(r.out, "2024-01-03  Müller, Anna  Kündigung zum Mai\n    " +
                             engine::path_text(dir() / "Archiv" / tavolin::u8path("Müller, Anna") / "k.eml") + "\n1 Treffer.\n");
    }
}

TEST_F(CliTest, ArchiveCommandsAnswerInJson) {
    const std::string eml = "Archiv/Eva/2024-01-02_Angebot.eml";  // relative to the working folder
    // Has to come first: the search and verify calls below read what this command stores in the
    // index.
    ProgramResult r = cli(dir(), "rebuild-index P --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"scanned": 1, "processed": 1, "removed": 0})"));

    // Searching "muller" must find "Müller" in the body, and the mail dated 2024-01-02 must pass
    // --to 2024-01-02, so the end date is included.
    r = cli(dir(), "search P --fulltext muller --attachments --from 2024-01-01 --to 2024-01-02 --json");
    ASSERT_EQ(r.code, 0) << r.err;
    json found = json::parse(r.out);
    ASSERT_EQ(found["rows"].size(), 1u);
    EXPECT_EQ(found["rows"][0]["subject"], "Grüße und Angebot");
    EXPECT_EQ(found["rows"][0]["contact"], "Eva");
    EXPECT_EQ(found["rows"][0]["has_attachments"], 1);
    EXPECT_EQ(found["truncated"], false);
    // A value that starts with a dash is still taken as the value of --contact and not as another
    // option; the empty result, not an error, shows it.
    EXPECT_TRUE(json::parse(cli(dir(), "search P --contact -Eva --json").out)["rows"].empty());

    EXPECT_EQ(json::parse(cli(dir(), "body " + eml + " --json").out), "Hallo Müller, anbei das Angebot.");
    EXPECT_EQ(json::parse(cli(dir(), "attachments " + eml + " --json").out), json::parse(R"(["angebot.pdf"])"));
    // Attachments are counted from 0, so index 0 is the only one in this mail and index 1 below is
    // out of range.
    r = cli(dir(), "extract " + eml + " 0 out.pdf");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tavolin::read_file(dir() / "out.pdf"), "%PDF-1.4");
    EXPECT_EQ(cli(dir(), "extract " + eml + " 0 out.pdf").code, 1);  // never replaces a file
    r = cli(dir(), "extract " + eml + " 1 zwei.pdf");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Anhang mit Index 1 nicht gefunden."), std::string::npos) << r.err;

    // The refresh stored the hash; there is no integrity record.
    r = cli(dir(), "verify P " + eml + " --json");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"({"index": true, "log": null})"));
    // Appending changes the bytes of the file but not the hash in the index, so verify must turn
    // from true to false while the log answer stays null.
    std::ofstream(dir() / eml, std::ios::app) << "verändert";
    EXPECT_EQ(json::parse(cli(dir(), "verify P " + eml + " --json").out), json::parse(R"({"index": false, "log": null})"));
}

TEST_F(CliTest, BadInputGivesGermanErrorsAndExitCodeOne) {
    // Only the start of the error text is compared, since what follows an opening such as "FEHLER:
    // ValueError(" is not fixed here.
    struct Case {
        std::string args, err_start;
    } cases[] = {
        {"body fehlt.eml", "FEHLER: FileNotFoundError("},
        {"search P --from 2024-02-30", "FEHLER: ValueError("},
        {"search P --contact", "FEHLER: ValueError('Option --contact braucht einen Wert.')"},
        {"rebuild-index", "Aufruf: tavolin-cli rebuild-index <Profil-Ordner>"},
        {"gibtsnicht", "Unbekannter Befehl: gibtsnicht"},
        {"set-password P", "FEHLER: Kein Passwort eingegeben – nichts gespeichert."},
        {"set-password Fehlt", "FEHLER: Profil-Ordner nicht gefunden: Fehlt"},
    };
    // These calls use the default empty input, which is what makes "set-password P" see no
    // password. The date 2024-02-30 has the right form but no such day exists, so checking the
    // form alone would let it through.
    for (const auto& c : cases) {
        ProgramResult r = cli(dir(), c.args);
        EXPECT_EQ(r.code, 1) << c.args;
        // rfind with start position 0 can match only at the very beginning, so this is a
        // starts-with test.
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args << ": " << r.err;
    }
    // The refused empty password must not leave a credentials file behind.
    EXPECT_FALSE(fs::exists(dir() / "P" / "cred.bin"));
    ProgramResult help = cli(dir(), "--help");
    EXPECT_EQ(help.code, 0);
    // The two blanks before and one after each name match an entry in the command list, not the
    // same word inside a sentence or a longer name.
    for (const char* name : {"set-password", "run", "rebuild-index", "search", "body", "attachments", "extract", "verify",
                             "folders", "restore", "export", "import", "update-check"})
        EXPECT_NE(help.out.find(std::string("  ") + name + " "), std::string::npos) << name;
}

TEST_F(CliTest, SetPasswordProtectsWhatStandardInputGives) {
    // Quotes, a backslash and a trailing blank must all survive. Only the line end is removed, so
    // trimming blanks in general would break this password.
    ProgramResult r = cli(dir(), "set-password P", "Pässwort mit \"Zeichen\" \\ \n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Passwort gespeichert.\n");
    EXPECT_EQ(engine::load_password(dir() / "P"), "Pässwort mit \"Zeichen\" \\ ");
    // Looks for a readable piece of the password in the file, which must not hold it as plain
    // text.
    EXPECT_EQ(tavolin::read_file(dir() / "P" / "cred.bin").find("Zeichen"), std::string::npos);
}

TEST_F(CliTest, SearchInAttachmentTextNamesTheAttachments) {
    std::ofstream(dir() / "Archiv" / "Eva" / "2024-03-01_Rechnung.eml", std::ios::binary)
        << testsupport::mail_with_attachments(
               "Rechnung", "anbei.",
               {{"Rechnung_2024-113.pdf", "application/pdf", testsupport::make_pdf({"Pflasterarbeiten Hof"})}});
    ProgramResult r = cli(dir(), "rebuild-index P --json");
    ASSERT_EQ(r.code, 0) << r.err;
    // The two mails are the one from SetUp, whose PDF consists of nothing but "%PDF-1.4", and the
    // one added above.
    EXPECT_EQ(json::parse(r.out)["processed"], 2);  // the broken PDF's warning stayed off standard output

    r = cli(dir(), "search P --fulltext pflasterarbeiten --in-attachments --json");
    ASSERT_EQ(r.code, 0) << r.err;
    const json found = json::parse(r.out);
    ASSERT_EQ(found["rows"].size(), 1u);
    EXPECT_EQ(found["rows"][0]["attachment_hits"], json::parse(R"(["Rechnung_2024-113.pdf"])"));
    // The word stands only in the PDF and the body says just "anbei.", so without --in-attachments
    // the same search finds nothing.
    EXPECT_TRUE(json::parse(cli(dir(), "search P --fulltext pflasterarbeiten --json").out)["rows"].empty());
    r = cli(dir(), "search P --fulltext pflasterarbeiten --in-attachments");
    EXPECT_NE(r.out.find("Treffer in: Rechnung_2024-113.pdf"), std::string::npos) << r.out;
}

// The literals below are split after \x9b and \xae because a hex escape takes in every hex digit
// that follows: written in one piece, the 1 of "1m" and the f of "fdp" would become part of the
// escape.
TEST_F(CliTest, TerminalOutputShowsControlCharactersAsEscapes) {
    // Escape sequences in a Subject, the body and an attachment name would retitle, clear or
    // rewrite the user's terminal.
    const std::string mail =
        "From: Eva <eva@example.org>\r\nSubject: =?utf-8?Q?Titel=1B]0;geh=C3=B6rt=07?=\r\n"
        "Date: Wed, 3 Jan 2024 08:00:00 +0000\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n\r\nZeile\x1b[2J\tweiter\rneu\r\nzwei\xc2\x9b" "1m\r\n--b\r\n"
        "Content-Type: application/octet-stream; name=\"x\x1b[8mRechnung\xe2\x80\xae" "fdp.exe\"\r\n\r\nMZ\r\n--b--\r\n";
    std::ofstream(dir() / "Archiv" / "Eva" / "2024-01-03_Titel.eml", std::ios::binary) << mail;
    const std::string eml = "Archiv/Eva/2024-01-03_Titel.eml";

    ProgramResult r = cli(dir(), "body " + eml);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    // ESC and a lone CR are shown as escapes, while the tab and the CR LF pair pass through
    // unchanged.
    EXPECT_NE(r.out.find("Zeile\\x1B[2J\tweiter\\x0Dneu\r\n"), std::string::npos) << r.out;  // CR LF is a line end
    // The bytes C2 9B are the single character U+009B, which some terminals treat like ESC
    // followed by "[". A check of bytes below 0x20 would miss it.
    EXPECT_NE(r.out.find("zwei\\u009B1m"), std::string::npos) << r.out;
    // --json keeps the text exactly.
    EXPECT_NE(json::parse(cli(dir(), "body " + eml + " --json").out).get<std::string>().find("\x1b[2J"),
              std::string::npos);

    r = cli(dir(), "attachments " + eml);
    // U+202E reverses the text after it, so "fdp.exe" would appear as "exe.pdf". The number before
    // the tab is the index that extract takes.
    EXPECT_EQ(r.out, "0\tx\\x1B[8mRechnung\\u202Efdp.exe\n");

    // The subject shown by search comes from the index, so the new mail has to be indexed first.
    ASSERT_EQ(cli(dir(), "rebuild-index P").code, 0);
    r = cli(dir(), "search P --subject Titel");
    ASSERT_EQ(r.code, 0) << r.err;
    // The control characters appear only once the encoded subject is decoded, =1B to ESC and =07
    // to BEL, so escaping has to happen on output. The ö next to them stays readable.
    EXPECT_NE(r.out.find("Titel\\x1B]0;gehört\\x07  [Anhang]"), std::string::npos) << r.out;
}

// Only the update check needs the HTTPS library, and no command the desktop toolkit: a
// search starts without loading either. The check itself runs in its own program beside
// tavolin-cli, and says so in German when that program is missing.
TEST_F(CliTest, CommandsStartWithoutHttpsOrToolkitLibraries) {
#ifndef _WIN32
    // The loader's trace names every library it opened.
    const fs::path loaded = dir() / ".libs";
    tavolin_test::Program search;
    search.exe = TAVOLIN_CLI_BIN;
    search.args = {"search", (dir() / "P").string(), "--fulltext", "angebot"};
    // glibc's loader appends the process id to this file name, so the loop below collects files by
    // the prefix ".libs".
    search.env = {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", loaded.string()}};
    ASSERT_EQ(tavolin_test::run_program(search).code, 0);
    std::string libs;
    for (const auto& e : fs::directory_iterator(dir()))
        if (e.path().filename().string().rfind(".libs", 0) == 0) libs += tavolin::read_file(e.path());
    // Guards the two checks after it: an empty trace would contain neither libcurl nor libQt and
    // would let them pass without proving anything.
    ASSERT_NE(libs.find("libsqlite3"), std::string::npos) << "the loader's trace was not written";
    EXPECT_EQ(libs.find("libcurl"), std::string::npos);
    EXPECT_EQ(libs.find("libQt"), std::string::npos);
#endif

    const fs::path alone = dir() / "allein";
    fs::create_directories(alone);
    const fs::path copy = tavolin_test::program_file(alone, "tavolin-cli");
    // Only tavolin-cli is copied, so the folder lacks the program that does the check.
    fs::copy_file(TAVOLIN_CLI_BIN, copy);
    tavolin_test::Program check;
    check.exe = copy;
    check.args = {"update-check"};
    const auto r = tavolin_test::run_program(check);
    EXPECT_EQ(r.code, 1);
    // The whole error output is compared, and the path in it lies beside the copy. This shows that
    // the helper is looked up next to the running program, not in the build folder.
    EXPECT_EQ(r.err, "FEHLER: Das Programm für die Update-Prüfung fehlt: " +
                         tavolin::u8string(tavolin_test::program_file(alone, "tavolin-update-check")) + "\n");
}
