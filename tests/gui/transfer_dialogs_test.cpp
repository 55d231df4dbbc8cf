// Export and import of profiles from the settings dialog: the prompts, the messages, the file
// written, and the form an import fills (saved only by "Speichern").
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "gui_fixture.hpp"
#include "profile_transfer/profile_transfer.hpp"

using namespace gui_test;
using Shown = gui::ScriptedUiPrompts::Shown;
using Kind = gui::UiPrompts::Kind;
namespace pt = profile_transfer;

namespace {

// Returns the whole log pane, so an exact comparison also fails on a surplus entry or a missing
// final line break.
QString log_text(gui::MainWindow& app) { return gui_test::child_of<QPlainTextEdit>(&app, "output")->toPlainText(); }
// The form's line edits carry the config.json key as object name, so one string such as
// "imap_port" serves for the file and for the widget. "password" is a form field too, but its
// value goes to cred.bin.
QString field(gui::MainWindow& app, const char* key) { return gui_test::child_of<QLineEdit>(&app, key)->text(); }

// Expected on the passphrase prompts as well as on the file dialog of the same action.
const QString EXPORT_TITLE = "Profil exportieren";
const QString IMPORT_TITLE = "Profil importieren";
const QString PASS_PROMPT =
    "Passwort für die Exportdatei (dieses Passwort separat, z.B. telefonisch, an den Empfänger weitergeben - NICHT "
    "zusammen mit der Datei verschicken):";
// Differs from PASS_PROMPT, so the text alone tells which of the two export prompts was asked.
const QString REPEAT_PROMPT = "Passwort zur Bestätigung wiederholen:";

// A saved profile: config.json as the dialog writes it and the protected password.
fs::path saved_profile(const std::string& name, const nlohmann::ordered_json& cfg, const std::string& password) {
    // Names such as "Büro.alt" are UTF-8 and not plain ASCII, so they are turned into a path
    // explicitly.
    const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(name);
    fs::create_directories(dir);
    engine::write_config_json(dir, cfg);
    // An empty password leaves cred.bin out. export_failures_are_reported() uses this to put its
    // own bytes there.
    if (!password.empty()) tavolin::write_file_replace(dir / "cred.bin", dpapi::protect(password));
    return dir;
}

// A transfer file with exactly this configuration (keys may be missing).
std::string transfer_file(const nlohmann::ordered_json& cfg, const std::string& password, const std::string& passphrase) {
    // A fixed salt is enough here. What matters is that the key is derived from the same bytes
    // that go into the envelope, otherwise the right passphrase could not open the token.
    const std::string salt = "0123456789abcdef";
    const std::string key = pt::_derive_key(passphrase, salt);
    // Put together from the module's inner functions and not by exporting a saved profile, so a
    // test decides itself which keys are left out. The salt stands readable beside the token
    // because a reader needs it before it can decrypt anything.
    nlohmann::ordered_json env = {{"format", pt::FILE_FORMAT},
                                  {"salt", pt::b64encode(salt)},
                                  {"token", pt::fernet::encrypt(key, pt::_payload_text(cfg, password))}};
    return env.dump(2);
}

// Also notes which text prompts hide what is typed.
class MaskRecorder : public gui::ScriptedUiPrompts {
public:
    // One entry per text prompt in the order asked, so the positions match those in text_answers.
    std::vector<bool> masked;
    std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& label, const QString& initial,
                                    bool mask) override {
        // Noted before the base class answers, so a prompt that is cancelled counts as well.
        // Answers and the shown list still come from ScriptedUiPrompts.
        masked.push_back(mask);
        return ScriptedUiPrompts::ask_text(parent, title, label, initial, mask);
    }
};

// Only builds the path and creates nothing, so it also serves for files that must not exist.
fs::path temp_file(const std::string& name) { return base_dir() / "tmp" / tavolin::u8path(name); }

}  // namespace

// The tests share one pattern: save profiles on disk, open a window, queue answers in text_answers
// and file_answers, click a button, then compare what was shown, logged and written. Answers are
// used up in the order the prompts appear, so a queue has to follow the order of the dialog's
// steps.
class TransferDialogsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function. Later checks compare the complete list of
    // profile names, so a profile left by an earlier test would break them.
    void init() { reset(); }

    void export_refusals() {
        // A profile without a stored password, needed by the second case.
        make_profile("OhnePw");
        saved_profile("Mit", {{"imap_server", "a"}}, "pw");
        const Shown mismatch{Kind::Error, "Fehler", "Die beiden Passwörter stimmen nicht überein."};
        const struct {
            const char* profile;  // nullptr: none current
            // Answers in the order asked: nullopt is a cancelled prompt, QString("") one that was
            // confirmed empty.
            std::vector<std::optional<QString>> texts;
            std::vector<Shown> boxes;  // besides the prompts
            // How many passphrase prompts appear before the export stops.
            int prompts;
        } cases[] = {
            {nullptr, {}, {{Kind::Warning, "Kein Profil", "Bitte zuerst ein Profil auswählen."}}, 0},
            {"OhnePw",
             {QString("x")},
             {{Kind::Warning, "Kein Passwort gespeichert",
               "Dieses Profil hat noch kein gespeichertes Passwort. Bitte zuerst unter 'Passwort' eintragen und auf "
               "'Speichern' klicken."}},
             0},
            {"Mit", {std::nullopt}, {}, 1},
            {"Mit", {QString("")}, {}, 1},
            {"Mit", {QString("eins"), QString("zwei")}, {mismatch}, 2},
            {"Mit", {QString("eins "), QString("eins")}, {mismatch}, 2},
            {"Mit", {QString("eins"), std::nullopt}, {mismatch}, 2},
        };
        // Cancelling the first prompt or leaving it empty ends the export without a message. Once
        // a first passphrase exists, a cancelled repeat is reported like a wrong one. "eins "
        // against "eins" is a mismatch too, so blanks belong to the passphrase and must not be
        // trimmed.
        for (const auto& c : cases) {
            // A new window for each case, so boxes and unused answers of the case before do not
            // count.
            Window w;
            if (c.profile) w.settings()->refreshProfileList(c.profile);
            // A password typed but not saved does not count as stored.
            w.edit("password")->setText("getippt");
            w.prompts->text_answers = {c.texts.begin(), c.texts.end()};
            // Queued although no case may get this far. If the answer is still there at the end,
            // the save dialog was never opened.
            w.prompts->file_answers = {QString::fromStdString(tavolin::u8string(temp_file("nie.tavolin-profil")))};
            w.button("export_button")->click();
            std::vector<Shown> boxes;
            int prompts = 0;
            for (const auto& s : w.prompts->shown) {
                // Text prompts are recorded in the same list as message boxes, with the kind
                // Question. Splitting them lets the table give the prompts as a number and the
                // boxes in full.
                if (s.kind == Kind::Question) {
                    QCOMPARE(s.title, EXPORT_TITLE);
                    // For "eins" and "zwei" the counter is 0 at the first prompt, which must show
                    // PASS_PROMPT, and 1 at the second, which must show REPEAT_PROMPT.
                    QCOMPARE(s.text, prompts == 0 ? PASS_PROMPT : REPEAT_PROMPT);
                    ++prompts;
                } else {
                    boxes.push_back(s);
                }
            }
            QCOMPARE(boxes, c.boxes);
            QCOMPARE(prompts, c.prompts);
            QCOMPARE(w.prompts->file_answers.size(), std::size_t(1));  // no save dialog
            QVERIFY(!fs::exists(temp_file("nie.tavolin-profil")));
        }
    }

    void export_writes_the_saved_state_and_import_fills_the_form() {
        // Many values differ from the form's defaults, such as port 1993 instead of 993 and
        // "INBOX.Ablage" instead of "INBOX.Trash", so a field the import forgot would show. The
        // umlauts in server name and password check that the text survives as UTF-8 all the way.
        const nlohmann::ordered_json cfg = {
            {"imap_server", "mail.müller.de"}, {"imap_port", 1993}, {"username", "erika@example.org"},
            {"inbox_folder", "INBOX"}, {"sent_folder", "INBOX.Sent"}, {"trash_folder", "INBOX.Ablage"},
            {"empty_trash_after_move", true}, {"archive_after_days", 30}, {"target_dir", "/fremd/Archiv"},
            {"online_target_enabled", true}, {"online_target_type", "webserver"},
            {"online_webserver_url", "https://dav.example.org"}, {"online_webserver_username", "dav"},
            {"delete_after_years_enabled", true}, {"delete_after_years", 8}};
        saved_profile("Erika", cfg, "Mail-Pw ü");
        Window w;
        w.settings()->refreshProfileList("Erika");
        // Typed but not saved. The payload read back below must hold the saved server name, so the
        // export may not take its values from the form.
        w.edit("imap_server")->setText("ungespeichert.example.org");
        // Removes what loading the profile logged, so the comparison after the export sees that
        // entry alone.
        w.log()->clear();

        // A name without extension gets ".tavolin-profil"; the passphrase ends in a blank.
        const QString chosen = QString::fromStdString(tavolin::u8string(temp_file("erika-export")));
        const QString written = chosen + ".tavolin-profil";
        w.prompts->text_answers = {QString("Satz "), QString("Satz ")};
        w.prompts->file_answers = {chosen};
        w.button("export_button")->click();
        // choosers also records the text prompts, so back() is the save dialog only because it
        // opens after both passphrases were given.
        QCOMPARE(w.prompts->choosers.back().what, QString("save"));
        QCOMPARE(w.prompts->choosers.back().title, EXPORT_TITLE);
        QCOMPARE(w.prompts->choosers.back().suggested, QString("Erika.tavolin-profil"));
        QCOMPARE(w.prompts->shown.back(),
                 (Shown{Kind::Info, "Export erfolgreich",
                        "Profil wurde exportiert nach:\n" + written +
                            "\n\nBitte das Passwort für die Datei separat (z.B. telefonisch) an den Empfänger "
                            "weitergeben, nicht zusammen mit der Datei."}));
        QCOMPARE(log_text(*w.app), "Profil 'Erika' exportiert nach " + written + ".\n");
        const std::string data = tavolin::read_file(tavolin::u8path(written.toStdString()));
        // Read with the library and not through the dialog, so the file is checked independently
        // of the form. The payload is used again at the end to compare both ways of importing.
        const auto payload = pt::import_profile_data(data, "Satz ");
        QCOMPARE(payload.at("config").at("imap_server").get<std::string>(), std::string("mail.müller.de"));
        QCOMPARE(payload.at("password").get<std::string>(), std::string("Mail-Pw ü"));

        // Import: the passphrase must be typed with its blank.
        w.prompts->shown.clear();
        w.prompts->choosers.clear();
        w.prompts->file_answers = {written};
        // Without the blank another key is derived, and the import has to end before it asks for a
        // name: shown holds the passphrase prompt and the error, nothing else.
        w.prompts->text_answers = {QString("Satz")};
        w.button("import_button")->click();
        QCOMPARE(w.prompts->choosers[0].what, QString("open"));
        QCOMPARE(w.prompts->choosers[0].title, IMPORT_TITLE);
        QCOMPARE(w.prompts->shown, (std::vector<Shown>{{Kind::Question, IMPORT_TITLE, "Passwort für diese Datei:"},
                                                       {Kind::Error, "Import fehlgeschlagen", pt::MSG_WRONG_PASSPHRASE}}));
        // A failed import must not leave an empty profile folder behind.
        QCOMPARE(gui::all_profile_names(), std::vector<std::string>{"Erika"});

        // The mailbox user name is proposed; the new profile is created empty and the form filled.
        w.prompts->shown.clear();
        w.prompts->choosers.clear();
        w.log()->clear();
        w.prompts->file_answers = {written};
        // The two answers are treated differently: the blank in "Satz " must be kept, while "
        // Erika Neu " has to become the profile "Erika Neu".
        w.prompts->text_answers = {QString("Satz "), QString(" Erika Neu ")};
        w.button("import_button")->click();
        // Entry 0 is the file dialog, 1 the passphrase prompt and 2 the name prompt, whose initial
        // text is the user name from the file.
        QCOMPARE(w.prompts->choosers[2].suggested, QString("erika@example.org"));
        // The file dialog is not part of shown, so the name prompt has index 1 here and not 2.
        QCOMPARE(w.prompts->shown[1], (Shown{Kind::Question, IMPORT_TITLE, "Name für das neue Profil:"}));
        // The file's purge is switched off, and its target folder is Erika's archive.
        const QString purge_off =
            "Das endgültige Löschen nach Altersgrenze (8 Jahre) war in der Datei eingeschaltet und wurde beim Import "
            "ausgeschaltet. Bitte erst den Zielordner prüfen und das Löschen dann bei Bedarf in den Einstellungen "
            "wieder einschalten.";
        const QString shared =
            "WARNUNG: Der Zielordner /fremd/Archiv liegt im Zielordner des Profils 'Erika' (/fremd/Archiv). Bitte "
            "für jedes Profil einen eigenen Zielordner wählen, sonst vermischen sich die Archive.";
        // General hint and both warnings come in one box, separated by blank lines, so the user
        // has a single message to confirm. The log gets the same warnings as lines of their own.
        QCOMPARE(w.prompts->shown[2],
                 (Shown{Kind::Info, "Import erfolgreich",
                        "Profil 'Erika Neu' wurde importiert. Bitte den lokalen Zielordner prüfen - der stammt vom "
                        "exportierenden Rechner und passt eventuell nicht auf diesem PC - und anschließend auf "
                        "'Speichern' klicken.\n\n" + purge_off + "\n\n" + shared}));
        // The new profile is loaded before the form is filled, hence the "geladen" line comes
        // first.
        QCOMPARE(log_text(*w.app), QString("Profil 'Erika Neu' geladen.\nProfil 'Erika Neu' importiert - bitte "
                                           "Zielordner prüfen und 'Speichern' klicken.\n") +
                                       purge_off + "\n" + shared + "\n");
        // Only the switch is cleared. The 8 years stay in their field, as checked below, and apply
        // again if the user turns the purge back on.
        QVERIFY(!w.check("delete_after_years_enabled")->isChecked());
        const fs::path dir = gui::PROFILES_DIR() / "Erika Neu";
        // Until the user saves, the profile is just a folder without config.json and cred.bin.
        QVERIFY(fs::is_directory(dir) && fs::is_empty(dir));
        QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>("Erika Neu"));
        QCOMPARE(w.list()->currentItem()->text(), QString("Erika Neu"));
        QCOMPARE(field(*w.app, "imap_server"), QString("mail.müller.de"));
        QCOMPARE(field(*w.app, "imap_port"), QString("1993"));
        QCOMPARE(field(*w.app, "password"), QString("Mail-Pw ü"));
        // Filling the field from the file must not reveal the password.
        QCOMPARE(w.edit("password")->echoMode(), QLineEdit::Password);
        QCOMPARE(field(*w.app, "trash_folder"), QString("INBOX.Ablage"));
        QCOMPARE(field(*w.app, "target_dir"), QString("/fremd/Archiv"));
        QCOMPARE(field(*w.app, "delete_after_years"), QString("8"));
        QVERIFY(w.check("empty_trash_after_move")->isChecked());
        // Enabled in the file but off after the import, while the address stays in its field.
        QVERIFY(!w.check("online_target_enabled")->isChecked());
        QCOMPARE(field(*w.app, "online_webserver_url"), QString("https://dav.example.org"));

        // "Speichern" writes what tavolin-cli's import writes.
        QVERIFY(w.settings()->saveProfile());
        const fs::path cli_dir = base_dir() / "tmp" / "cli-import";
        // Uses the payload of the same file, so any difference between the two config.json files
        // comes from the way of importing.
        pt::save_imported_profile(cli_dir, payload);
        // Compares bytes, so key order and layout count as well. Whoever changes what one import
        // writes has to change the other.
        QCOMPARE(tavolin::read_file(dir / "config.json"), tavolin::read_file(cli_dir / "config.json"));
        // Compared in clear, because protecting the same password twice need not give the same
        // bytes.
        QCOMPARE(dpapi::unprotect(tavolin::read_file(dir / "cred.bin")), std::string("Mail-Pw ü"));
        // The two files would also be equal if both had kept the online target on, so the value is
        // checked by itself.
        QVERIFY(!nlohmann::ordered_json::parse(tavolin::read_file(dir / "config.json")).at("online_target_enabled").get<bool>());
    }

    void import_names_and_missing_keys() {
        const std::string pass = "pp";
        const fs::path with_backslash = temp_file("dom.tavolin-profil");
        tavolin::write_file_replace(with_backslash, transfer_file({{"username", "FIRMA\\erika"}}, "pw", pass));
        // The inner dot matters: removing the last extension gives "Büro.alt", cutting at the
        // first dot would give "Büro". The empty user name in this file makes the import fall back
        // to that name.
        const fs::path sparse = temp_file("Büro.alt.tavolin-profil");
        tavolin::write_file_replace(sparse, transfer_file({{"imap_server", "s.example.org"}, {"username", ""}}, "pw", pass));
        const fs::path junk = temp_file("kein.tavolin-profil");
        // Valid JSON without the envelope's fields, so the refusal must come from a check of the
        // content and not from the parser.
        tavolin::write_file_replace(junk, "{\"hallo\": 1}");
        const QString q_bs = QString::fromStdString(with_backslash.string());
        const QString q_sparse = QString::fromStdString(sparse.string());

        // Not a transfer file, or no file at all: nothing created.
        for (const fs::path& p : {junk, temp_file("fehlt.tavolin-profil")}) {
            Window w;
            w.prompts->file_answers = {QString::fromStdString(p.string())};
            w.prompts->text_answers = {QString(pass.c_str())};
            w.button("import_button")->click();
            QCOMPARE(w.prompts->shown.back().title, QString("Import fehlgeschlagen"));
            if (p == junk) QCOMPARE(w.prompts->shown.back().text, QString(pt::MSG_NOT_A_PROFILE_FILE));
            QVERIFY(gui::all_profile_names().empty());
        }

        // A proposed name with a backslash, confirmed unchanged, is refused.
        {
            Window w;
            w.prompts->file_answers = {q_bs};
            // The name becomes a folder name, and a backslash separates folders on Windows. A
            // proposal taken from the file therefore has to pass the same check as a typed name.
            w.prompts->text_answers = {QString(pass.c_str()), QString("FIRMA\\erika")};
            w.button("import_button")->click();
            QCOMPARE(w.prompts->choosers.back().suggested, QString("FIRMA\\erika"));
            QCOMPARE(w.prompts->shown.back().title, QString("Ungültige Eingabe"));
            QVERIFY(gui::all_profile_names().empty());
        }

        // An existing name: both the profile and the form stay as they were.
        const fs::path existing = saved_profile("Büro.alt", {{"imap_server", "alt.example.org"}}, "alt");
        const std::string before = tavolin::read_file(existing / "config.json");
        {
            Window w;
            // Made current so that the form shows "alt.example.org", which the refused import must
            // leave alone.
            w.settings()->refreshProfileList("Büro.alt");
            w.prompts->file_answers = {q_sparse};
            // Cancels the name prompt; its proposal has been recorded by then.
            w.prompts->text_answers = {QString(pass.c_str()), std::nullopt};
            w.button("import_button")->click();
            // An empty user name proposes the file's name without its last extension.
            QCOMPARE(w.prompts->choosers.back().suggested, QString("Büro.alt"));

            w.prompts->shown.clear();
            w.prompts->file_answers = {q_sparse};
            w.prompts->text_answers = {QString(pass.c_str()), QString("Büro.alt")};
            w.button("import_button")->click();
            QCOMPARE(w.prompts->shown.back(), (Shown{Kind::Error, "Fehler", "Ein Profil mit diesem Namen existiert bereits."}));
            QCOMPARE(tavolin::read_file(existing / "config.json"), before);
            // Had the form been filled before the name was checked, it would show "s.example.org"
            // here.
            QCOMPARE(field(*w.app, "imap_server"), QString("alt.example.org"));

            // Keys missing from the file give the form's defaults.
            w.edit("sent_folder")->setText("vorher");
            // Together with the line above, this moves the form away from its defaults. Otherwise
            // the checks below would pass even if the import left missing keys untouched.
            w.check("delete_after_years_enabled")->setChecked(true);
            w.prompts->file_answers = {q_sparse};
            w.prompts->text_answers = {QString(pass.c_str()), QString("Neu")};
            w.button("import_button")->click();
            QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>("Neu"));
            // Server name and password come from the file, as does the empty user name. The other
            // values are defaults, so "vorher" must give way to an empty sent folder.
            const std::vector<std::pair<const char*, QString>> expected{
                {"imap_server", "s.example.org"}, {"imap_port", "993"}, {"username", ""}, {"password", "pw"},
                {"inbox_folder", "INBOX"}, {"sent_folder", ""}, {"trash_folder", "INBOX.Trash"},
                {"archive_after_days", "90"}, {"target_dir", QString::fromStdString(engine::DEFAULT_TARGET_DIR)},
                {"delete_after_years", "10"}, {"online_webserver_url", ""}};
            for (const auto& [key, value] : expected) QCOMPARE(field(*w.app, key), value);
            QVERIFY(!w.check("empty_trash_after_move")->isChecked());
            QVERIFY(!w.check("delete_after_years_enabled")->isChecked());
            QCOMPARE(w.combo("online_type_combo")->currentText(), QString("Google Drive"));
        }
    }

    void passphrases_are_typed_masked_names_in_clear() {
        saved_profile("P", {{"imap_server", "a"}, {"username", "u"}}, "pw");
        auto prompts = std::make_shared<MaskRecorder>();
        // Built directly and not through Window, so that the main window gets the recording
        // prompts.
        gui::MainWindow app(prompts);
        app.settings()->refreshProfileList("P");
        const QString file = QString::fromStdString(temp_file("p.tavolin-profil").string());
        // One queue for both clicks: two passphrases for the export, one for the import, then the
        // new name.
        prompts->text_answers = {QString("x"), QString("x"), QString("x"), QString("Q")};
        // First the destination of the export, then the file the import opens.
        prompts->file_answers = {file, file};
        gui_test::child_of<QPushButton>(&app, "export_button")->click();
        gui_test::child_of<QPushButton>(&app, "import_button")->click();
        QCOMPARE(prompts->masked, (std::vector<bool>{true, true, true, false}));
        // Shows that the import ran to its end, so the fourth flag belongs to a name prompt that
        // was really answered.
        QCOMPARE(app.settings()->currentProfile(), std::optional<std::string>("Q"));
    }

    void export_failures_are_reported() {
        // A cred.bin this user cannot unprotect, and a destination that cannot be written.
        const fs::path bad = saved_profile("Fremd", {{"imap_server", "a"}}, "");
        // The file exists, so the profile counts as having a stored password, and the export fails
        // only when it tries to unprotect these bytes.
        tavolin::write_file_replace(bad / "cred.bin", "kein-schutz");
        saved_profile("Gut", {{"imap_server", "a"}}, "pw");
        // The second destination lies in a folder that does not exist, so there the password is
        // readable and the writing fails.
        const struct {
            const char* profile;
            fs::path dest;
        } cases[] = {{"Fremd", temp_file("f.tavolin-profil")},
                     {"Gut", base_dir() / "tmp" / "fehlt" / "g.tavolin-profil"}};
        for (const auto& c : cases) {
            Window w;
            w.settings()->refreshProfileList(c.profile);
            w.log()->clear();
            w.prompts->text_answers = {QString("a"), QString("a")};
            w.prompts->file_answers = {QString::fromStdString(c.dest.string())};
            w.button("export_button")->click();
            QCOMPARE(w.prompts->shown.back().kind, Kind::Error);
            QCOMPARE(w.prompts->shown.back().title, QString("Fehler beim Export"));
            QVERIFY(!w.prompts->shown.back().text.isEmpty());
            QVERIFY(!fs::exists(c.dest));
            // A successful export logs the file's path, so a failed one has to leave the log
            // empty.
            QVERIFY(log_text(*w.app).isEmpty());
        }
    }
};

// The class with Q_OBJECT is declared in this .cpp file, so the code moc generates for it has to
// be included below, after the class.
TAVOLIN_GUI_TEST_MAIN(TransferDialogsTest)
#include "transfer_dialogs_test.moc"
