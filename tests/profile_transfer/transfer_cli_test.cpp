// tavolin-cli export/import through the real binary, passphrases on standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"
#include "profile_transfer/profile_transfer.hpp"
#include "tests/support/program.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the built program against profiles in a temporary folder and then inspects exit code, both
// output streams and the files left behind. Engine functions called directly in the test read back
// what the program wrote, so both sides must use the same data folder.
class TransferCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before protect() below, because the program can open cred.bin only with the key from
        // this same folder.
        tavolin_test::set_env("XDG_DATA_HOME", tavolin::u8string(tmp_.path() / "xdg"));
        profiles_ = tmp_.path() / "Profiles";
        fs::create_directories(buero());
        // The settings are untidy on purpose: blanks around the server, the days as text and an
        // unknown member. The export carries them along, and the import has to put them in order.
        tavolin::write_file_replace(buero() / "config.json",
                                    "{\r\n  \"imap_server\": \" mail.example.org \",\r\n  \"username\": \"anna\",\r\n"
                                    "  \"archive_after_days\": \"120\",\r\n  \"extra\": true\r\n}");
        tavolin::write_file_replace(buero() / "cred.bin", dpapi::protect("Pässwort"));
    }
    // Paths are built from UTF-8 and given back as UTF-8: a narrow "ü" in a path is not UTF-8
    // on Windows.
    fs::path buero() const { return profiles_ / tavolin::u8path("Büro"); }
    void TearDown() override { tavolin_test::unset_env("XDG_DATA_HOME"); }

    // Runs tavolin-cli with `input` on standard input.
    tavolin_test::ProgramResult cli(const std::vector<std::string>& args, const std::string& input) {
        // Only program, arguments and input are set. The passphrases go through standard input,
        // one per line, and do not appear among the arguments.
        tavolin_test::Program p;
        p.exe = TAVOLIN_CLI;
        p.args = args;
        p.input = input;
        return tavolin_test::run_program(p);
    }

    tavolin_test::TempDir tmp_{"tavolin-transfer-cli-"};
    fs::path profiles_;
};

TEST_F(TransferCliTest, ExportThenImportRoundTrip) {
    const std::string file = tavolin::u8string(tmp_.path() / tavolin::u8path("büro.tavolin-profil"));
    // The export wants the passphrase twice and the import once. Just the line end is cut off, so
    // "geheim " with its blank is the passphrase.
    const auto exp = cli({"export", tavolin::u8string(buero()), file}, "geheim \ngeheim \n");
    ASSERT_EQ(exp.code, 0) << exp.err;
    EXPECT_NE(exp.out.find("Profil 'Büro' exportiert nach " + file + "."), std::string::npos) << exp.out;
    // 33 characters reach exactly to the closing quote of the format value, before anything
    // random.
    EXPECT_EQ(tavolin::read_file(tavolin::u8path(file)).substr(0, 33), "{\n  \"format\": \"Tavolin-Profil-v1\"");

    // The blank at the end of the passphrase counts.
    auto imp = cli({"import", file, tavolin::u8string(profiles_ / "Neu")}, "geheim\n");
    EXPECT_EQ(imp.code, 1);
    EXPECT_NE(imp.err.find("Falsches Passwort oder beschaedigte Datei."), std::string::npos) << imp.err;
    // Decryption comes before the profile folder is made, so a mistyped passphrase leaves the name
    // free for the next attempt.
    EXPECT_FALSE(fs::exists(profiles_ / "Neu"));

    // The name is trimmed before it becomes a folder: " Neu " has to arrive as "Neu", both on disk
    // and in the message.
    imp = cli({"import", file, tavolin::u8string(profiles_ / " Neu ")}, "geheim \n");
    ASSERT_EQ(imp.code, 0) << imp.err;
    EXPECT_NE(imp.out.find("Profil 'Neu' wurde importiert"), std::string::npos) << imp.out;
    EXPECT_NE(imp.out.find("Zielordner"), std::string::npos);
    EXPECT_EQ(engine::load_password(profiles_ / "Neu"), "Pässwort");
    const auto cfg = engine::load_config(profiles_ / "Neu");
    // load_config would add missing defaults by itself, but it does not trim or drop members. The
    // clean values therefore prove that the import wrote them that way.
    EXPECT_EQ(cfg.at("imap_server"), "mail.example.org");
    EXPECT_EQ(cfg.at("archive_after_days"), 120);
    EXPECT_FALSE(cfg.contains("extra"));
    const std::string text = tavolin::read_file(profiles_ / "Neu" / "config.json");
    EXPECT_EQ(text.substr(0, 3), "{\r\n");
    EXPECT_EQ(text.back(), '}');

    // Importing under an existing name leaves that profile alone.
    const std::string before = tavolin::read_file(profiles_ / "Neu" / "config.json");
    // The passphrase is correct this time, so the refusal comes from the existing folder and from
    // nothing earlier.
    imp = cli({"import", file, tavolin::u8string(profiles_ / "Neu")}, "geheim \n");
    EXPECT_EQ(imp.code, 1);
    EXPECT_NE(imp.err.find("Ein Profil mit diesem Namen existiert bereits."), std::string::npos) << imp.err;
    EXPECT_EQ(tavolin::read_file(profiles_ / "Neu" / "config.json"), before);

#ifndef _WIN32  // there a backslash separates folders
    // On these systems the backslash is an ordinary character of a file name, so the path has one
    // last component "DOMAIN\anna", which the name check must refuse.
    imp = cli({"import", file, tavolin::u8string(profiles_ / "DOMAIN\\anna")}, "geheim \n");
    EXPECT_EQ(imp.code, 1);
    EXPECT_FALSE(fs::exists(profiles_ / "DOMAIN\\anna"));
#endif

    imp = cli({"import", file, tavolin::u8string(profiles_ / "J"), "--json"}, "geheim \n");
    ASSERT_EQ(imp.code, 0) << imp.err;
    // Parsing the whole output also proves that no ordinary message line is mixed in with --json.
    const auto j = nlohmann::json::parse(imp.out);
    EXPECT_EQ(j.at("profile"), "J");
    EXPECT_EQ(j.at("config").at("username"), "anna");
}

TEST_F(TransferCliTest, ExportRefusals) {
    const std::string file = tavolin::u8string(tmp_.path() / "x.tavolin-profil");
    struct Case {
        const char* what;
        std::string input;
        std::string message;
    };
    // A missing second line counts as a repeat that does not match, so input that ends early never
    // leads to an export. Two empty lines do match and are refused for being empty.
    const Case cases[] = {
        {"passphrases differ", "eins\nzwei\n", "Die beiden Passwörter stimmen nicht überein."},
        {"repeat missing", "eins\n", "Die beiden Passwörter stimmen nicht überein."},
        {"empty passphrase", "\n\n", "Kein Passwort"},
    };
    for (const auto& c : cases) {
        const auto r = cli({"export", tavolin::u8string(buero()), file}, c.input);
        EXPECT_EQ(r.code, 1) << c.what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        // The cases share one target path, so a file left behind by one of them would show up here
        // and in the cases that follow.
        EXPECT_FALSE(fs::exists(tavolin::u8path(file))) << c.what;
    }
    // This folder has neither config.json nor cred.bin. The passphrases agree, so the message is
    // about the profile and not about the input.
    fs::create_directories(profiles_ / "Leer");
    const auto r = cli({"export", tavolin::u8string(profiles_ / "Leer"), file}, "a\na\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("noch kein gespeichertes Passwort"), std::string::npos) << r.err;
}

// A handed-over file whose target folder is another profile's archive, with the purge on after
// one year, deleted that archive at the next run: the import switches the purge off and warns.
TEST_F(TransferCliTest, ImportSwitchesThePurgeOffAndWarnsOfSharedTargetFolders) {
    // Three profiles share one tree: 'Alle' archives into Archiv, 'Büro' into Archiv/Büro and
    // 'Fremd' into Archiv/Büro2. The last is a mere neighbour whose path begins with the same
    // letters, which a plain comparison of text prefixes would wrongly report.
    const std::string archive = tavolin::u8string(tmp_.path() / "Archiv");
    tavolin::write_file_replace(buero() / "config.json",
                                nlohmann::ordered_json{{"username", "anna"},
                                                       {"target_dir", archive + "/Büro"},
                                                       {"delete_after_years_enabled", true},
                                                       {"delete_after_years", 1}}
                                    .dump());
    fs::create_directories(profiles_ / "Alle");
    tavolin::write_file_replace(profiles_ / "Alle" / "config.json", nlohmann::json{{"target_dir", archive}}.dump());
    fs::create_directories(profiles_ / "Fremd");
    tavolin::write_file_replace(profiles_ / "Fremd" / "config.json",
                                nlohmann::json{{"target_dir", archive + "/Büro2"}}.dump());
    const std::string file = tavolin::u8string(tmp_.path() / "b.tavolin-profil");
    ASSERT_EQ(cli({"export", tavolin::u8string(buero()), file}, "p\np\n").code, 0);

    auto imp = cli({"import", file, tavolin::u8string(profiles_ / "Neu")}, "p\n");
    ASSERT_EQ(imp.code, 0) << imp.err;
    const auto saved = nlohmann::json::parse(tavolin::read_file(profiles_ / "Neu" / "config.json"));
    // Only the switch is turned off. The limit of 1 year stays in the file, so the user can turn
    // the purge on again without entering it anew.
    EXPECT_EQ(saved.at("delete_after_years_enabled"), false);
    EXPECT_EQ(saved.at("delete_after_years"), 1);
    EXPECT_NE(imp.out.find("Das endgültige Löschen nach Altersgrenze (1 Jahre) war in der Datei eingeschaltet und "
                           "wurde beim Import ausgeschaltet."),
              std::string::npos)
        << imp.out;
    const std::string tail = "). Bitte für jedes Profil einen eigenen Zielordner wählen, sonst vermischen sich die Archive.\n";
    // The whole error output is compared, so a warning about 'Fremd' or a different order would
    // fail. An identical folder is reported as lying inside the other one, as the line for 'Büro'
    // shows; that profile is the source of the export and still exists.
    EXPECT_EQ(imp.err, "WARNUNG: Der Zielordner " + archive + "/Büro liegt im Zielordner des Profils 'Alle' (" +
                           archive + tail + "WARNUNG: Der Zielordner " + archive +
                           "/Büro liegt im Zielordner des Profils 'Büro' (" + archive + "/Büro" + tail);

    // A target folder that holds another profile's archive is named too.
    tavolin::write_file_replace(buero() / "config.json",
                                nlohmann::json{{"target_dir", tavolin::u8string(tmp_.path())}}.dump());
    // The same export file is written a second time, so exporting over an existing file has to
    // work.
    ASSERT_EQ(cli({"export", tavolin::u8string(buero()), file}, "p\np\n").code, 0);
    imp = cli({"import", file, tavolin::u8string(profiles_ / "Oben"), "--json"}, "p\n");
    ASSERT_EQ(imp.code, 0) << imp.err;
    const auto notes = nlohmann::json::parse(imp.out).at("notes");
    // 'Neu' from the first import now counts as another profile. 'Büro' has the very same folder
    // as the import, the other three lie below it. The new file has no purge switched on, so no
    // fifth note about that appears.
    ASSERT_EQ(notes.size(), 4u) << notes.dump();  // Alle, Büro, Fremd, Neu
    // With --json the warnings move into "notes", one entry each and without the line end; hence
    // the last character of tail is cut off.
    EXPECT_EQ(notes[0], "WARNUNG: Der Zielordner " + tavolin::u8string(tmp_.path()) +
                            " enthält den Zielordner des Profils 'Alle' (" + archive + tail.substr(0, tail.size() - 1));
}

TEST_F(TransferCliTest, ImportOfNoProfileFile) {
    // A profile's own config.json is valid JSON and easy to pick by mistake, but it has no format
    // member.
    const std::string file = tavolin::u8string(buero() / "config.json");
    const auto r = cli({"import", file, tavolin::u8string(profiles_ / "X")}, "a\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Datei ist keine gueltige Tavolin-Profildatei."), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(profiles_ / "X"));
}

}  // namespace
