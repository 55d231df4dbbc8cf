// The profile settings dialog: profile list, names, form loading, validation, saving with the
// protected password, duplicate, delete, context menu, folder listing over IMAP.
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "app_settings/app_settings.hpp"
#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "gui_fixture.hpp"
#include "tests/support/dovecot.hpp"

using namespace gui_test;
using Shown = gui::ScriptedUiPrompts::Shown;
using Kind = gui::UiPrompts::Kind;

namespace {

// The log ends its entries with '\n', so the expected strings in the tests do too, and counting
// '\n' tells how many lines have arrived.
QString log_text(gui::MainWindow& app) { return gui_test::child_of<QPlainTextEdit>(&app, "output")->toPlainText(); }
// Apart from "password", the form's line edits carry the config.json key as their object name, so
// one key reaches both the widget and the stored value.
QString field(gui::MainWindow& app, const char* key) { return gui_test::child_of<QLineEdit>(&app, key)->text(); }
// setText() emits textChanged but neither textEdited nor editingFinished. A handler tied to those
// needs a key or focus event as well, as in interval_group_reaches_its_handlers().
void set_field(gui::MainWindow& app, const char* key, const QString& v) { gui_test::child_of<QLineEdit>(&app, key)->setText(v); }

// Comparing a whole Shown checks kind, title and text together, so a right text in the wrong sort
// of box still fails.
const Shown NO_PROFILE{Kind::Warning, "Kein Profil", "Bitte zuerst ein Profil auswählen."};
// Creating and duplicating must refuse a taken name with the same title and text; both tests
// compare against this constant.
const Shown EXISTS{Kind::Error, "Fehler", "Ein Profil mit diesem Namen existiert bereits."};

// A profile folder with the given files (name, content).
fs::path make_folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    // The std::string holds UTF-8, and u8path() says so; a plain path constructor would read it in
    // the platform's own narrow encoding and could garble umlauts.
    const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(name);
    // Made before the loop, so an empty file list still leaves a folder. The profile "Leer"
    // depends on that.
    fs::create_directories(dir);
    for (const auto& [f, content] : files) {
        // Lets a name contain a subfolder: for "sub/extra.txt" this creates dir/sub. For a plain
        // name the parent is dir itself, which exists already, and the call changes nothing.
        fs::create_directories((dir / f).parent_path());
        tavolin::write_file_replace(dir / f, content);
    }
    return dir;
}

// Selects through the list widget, as a user would, so the dialog itself loads the form and logs
// "Profil '...' geladen.". The entry must already be listed: make the folder before the Window, or
// call refreshProfileList() first.
void select_profile(gui::MainWindow& app, const QString& name) {
    // An exact match keeps "Quelle" from also finding "Quelle (Kopie)".
    const auto items = gui_test::child_of<QListWidget>(&app, "listbox")->findItems(name, Qt::MatchExactly);
    // Guards items.first() below, which needs a non-empty list. On a miss the failure is recorded
    // with the name that was sought, and this helper returns.
    QVERIFY2(!items.isEmpty(), qPrintable(name));
    gui_test::child_of<QListWidget>(&app, "listbox")->setCurrentItem(items.first());
}

}  // namespace

// Qt Test runs the private slots as separate tests. Each builds its own Window and drives the real
// widgets, while w.prompts stands in for the modal boxes: answers are queued in text_answers,
// yes_no_answers or file_answers before the click that asks for them, because the question is
// answered while click() is still running. What was asked or reported is then read back from shown
// and choosers.
class SettingsDialogTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before every test function, so no test sees the profiles or settings of
    // the one before it.
    void init() { reset(); }

    // One profile exists on disk, yet none is selected on its own. The form must therefore show
    // its defaults without having loaded anything.
    void starts_hidden_with_initial_values_and_no_profile() {
        make_profile("Anna");
        Window w;
        QVERIFY(w.settings()->isHidden());
        QCOMPARE(w.settings()->windowTitle(), QString("Einstellungen"));
        QCOMPARE(w.list()->count(), 1);
        QVERIFY(w.list()->selectedItems().isEmpty());
        QVERIFY(!w.settings()->currentProfile());
        // The numbers are compared as text because they sit in line edits. "sent_folder" starts
        // empty while "trash_folder" has a default; the validation test shows an emptied trash
        // field being stored as "INBOX.Trash" again.
        const std::vector<std::pair<const char*, QString>> initial{
            {"imap_server", ""},   {"imap_port", "993"},          {"username", ""},
            {"password", ""},      {"inbox_folder", "INBOX"},     {"sent_folder", ""},
            {"trash_folder", "INBOX.Trash"}, {"archive_after_days", "90"},
            {"target_dir", QString::fromStdString(engine::DEFAULT_TARGET_DIR)}, {"delete_after_years", "10"}};
        for (const auto& [key, value] : initial) QCOMPARE(field(*w.app, key), value);
        QCOMPARE(w.edit("password")->echoMode(), QLineEdit::Password);
        QVERIFY(!w.check("empty_trash_after_move")->isChecked());
        QVERIFY(!w.check("delete_after_years_enabled")->isChecked());
        // Checked but disabled: the local target is shown as switched on, and the user cannot
        // switch it off here.
        QVERIFY(w.check("local_target_enabled")->isChecked());
        QVERIFY(!w.check("local_target_enabled")->isEnabled());

        // Nothing current: the actions that need a profile warn, delete and duplicate do nothing.
        w.button("save_button")->click();
        w.button("list_folders_button")->click();
        w.button("export_button")->click();
        // Three clicks, three identical warnings in order. A button that stayed silent or warned
        // twice would change the length of the list.
        QCOMPARE(w.prompts->shown, (std::vector<Shown>{NO_PROFILE, NO_PROFILE, NO_PROFILE}));
        w.prompts->shown.clear();
        // The queued "yes" would let a deletion go through if the button asked at all. The empty
        // list and the surviving folder below show that it never got that far.
        w.prompts->yes_no_answers = {true};
        w.button("delete_profile_button")->click();
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        QVERIFY(w.prompts->shown.empty());
        QVERIFY(fs::exists(gui::PROFILES_DIR() / "Anna"));

        // The log keeps what was written while the dialog was hidden.
        w.settings()->log("Zeile im Hintergrund");
        w.settings()->openDialog();
        QVERIFY(w.settings()->isVisible());
        QCOMPARE(log_text(*w.app), QString("Zeile im Hintergrund\n"));
        w.settings()->close();
        QVERIFY(w.settings()->isHidden());
        QVERIFY(w.log());  // hidden, not destroyed
    }

    // Each case answers the name question once and then checks the boxes, the folders on disk and
    // the current profile. Names are trimmed first: "  Büro Meier  " creates "Büro Meier", a blank
    // name counts as cancelling, and " .. " becomes ".." and is refused, since that would mean the
    // parent folder.
    void new_profile_names() {
        make_profile("Vorhanden");
        const QString bad = "Ungültige Eingabe";
        // An unset "typed" is a cancelled question, whereas "" is one confirmed without text. A
        // box with an empty text stands for the invalid-name message, of which just the title and
        // the list of forbidden characters are checked.
        const struct {
            std::optional<QString> typed;
            std::optional<std::string> created;  // folder expected afterwards
            std::optional<Shown> box;
        } cases[] = {
            {std::nullopt, std::nullopt, std::nullopt},  // cancelled
            {"", std::nullopt, std::nullopt},
            {"   ", std::nullopt, std::nullopt},
            {"  Büro Meier  ", "Büro Meier", std::nullopt},
            {"Vorhanden", std::nullopt, EXISTS},
            {"a\\b", std::nullopt, Shown{Kind::Error, bad, {}}},
            {"a/b", std::nullopt, Shown{Kind::Error, bad, {}}},
            {"c:d", std::nullopt, Shown{Kind::Error, bad, {}}},
            {".", std::nullopt, Shown{Kind::Error, bad, {}}},
            {" .. ", std::nullopt, Shown{Kind::Error, bad, {}}},
        };
        for (const auto& c : cases) {
            // The profile created by one case would show up in the next one's folder list, so
            // every case starts from an empty state, and the Window is built after that.
            reset();
            make_profile("Vorhanden");
            Window w;
            w.prompts->text_answers = {c.typed};
            w.button("new_profile_button")->click();
            QCOMPARE(w.prompts->choosers.size(), std::size_t(1));
            QCOMPARE(w.prompts->choosers[0].title, QString("Neues Profil"));
            // The question itself is recorded as shown[0]; the boxes that follow the answer start
            // at index 1.
            QCOMPARE(w.prompts->shown[0].text, QString("Name des neuen Profils:"));
            const auto boxes = std::vector<Shown>(w.prompts->shown.begin() + 1, w.prompts->shown.end());
            if (!c.box) {
                QVERIFY(boxes.empty());
            } else {
                QCOMPARE(boxes.size(), std::size_t(1));
                QCOMPARE(boxes[0].title, c.box->title);
                if (!c.box->text.isEmpty()) QCOMPARE(boxes[0].text, c.box->text);
                else QVERIFY(boxes[0].text.contains("\\, / und :"));
            }
            // The names come back sorted. The new name goes in front because "Büro Meier" sorts
            // before "Vorhanden"; a new case whose name sorts later would need another position.
            std::vector<std::string> expected{"Vorhanden"};
            if (c.created) expected.insert(expected.begin(), *c.created);
            QCOMPARE(gui::all_profile_names(), expected);
            if (c.created) {
                QCOMPARE(w.settings()->currentProfile(), c.created);
                QCOMPARE(w.list()->currentItem()->text(), QString::fromStdString(*c.created));
                // Creating a profile makes just the folder. config.json first appears when the
                // profile is saved.
                QVERIFY(fs::is_empty(gui::PROFILES_DIR() / tavolin::u8path(*c.created)));
                // The text is fixed to the one name in the table that gets created, so a second
                // successful case would need its own log line.
                QCOMPARE(log_text(*w.app), QString("Profil 'Büro Meier' geladen.\n"));
                QCOMPARE(field(*w.app, "imap_port"), QString("993"));
                QCOMPARE(field(*w.app, "trash_folder"), QString("INBOX.Trash"));
            } else {
                QVERIFY(!w.settings()->currentProfile());
            }
        }
    }

    // The record mixes types on purpose: the port 1993 is a number, "30" is a string, and 1 stands
    // for true. All of them must load, and the unknown key "extra" must be ignored without a
    // message.
    void loading_fills_the_form_from_the_record() {
        make_folder("Voll", {{"config.json", R"({"imap_server": "mail.example.org", "imap_port": 1993,
            "username": "jörg", "inbox_folder": "Eingang", "sent_folder": "Gesendet", "trash_folder": "Ablage",
            "empty_trash_after_move": true, "archive_after_days": "30", "target_dir": "/daten/Archiv",
            "delete_after_years_enabled": 1, "delete_after_years": 7, "extra": "egal"})"}});
        make_folder("Leer", {});
        Window w;
        // Typed before a profile is selected. Loading has to empty the field, or this password
        // could be saved under the profile chosen next.
        set_field(*w.app, "password", "getippt");
        select_profile(*w.app, "Voll");
        QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>("Voll"));
        const std::vector<std::pair<const char*, QString>> expected{
            {"imap_server", "mail.example.org"}, {"imap_port", "1993"}, {"username", "jörg"}, {"password", ""},
            {"inbox_folder", "Eingang"},         {"sent_folder", "Gesendet"}, {"trash_folder", "Ablage"},
            {"archive_after_days", "30"},        {"target_dir", "/daten/Archiv"}, {"delete_after_years", "7"}};
        for (const auto& [key, value] : expected) QCOMPARE(field(*w.app, key), value);
        QVERIFY(w.check("empty_trash_after_move")->isChecked());
        // The record holds the number 1 here rather than true, and it still ticks the box.
        QVERIFY(w.check("delete_after_years_enabled")->isChecked());

        // A folder without config.json shows the defaults.
        select_profile(*w.app, "Leer");
        // These fields held values from "Voll" a moment ago, so this also shows that loading
        // resets a field whose key is absent instead of leaving it as it was.
        QCOMPARE(field(*w.app, "imap_server"), QString(""));
        QCOMPARE(field(*w.app, "inbox_folder"), QString("INBOX"));
        QCOMPARE(field(*w.app, "archive_after_days"), QString("90"));
        QCOMPARE(field(*w.app, "target_dir"), QString::fromStdString(engine::DEFAULT_TARGET_DIR));
        QVERIFY(!w.check("delete_after_years_enabled")->isChecked());
        QCOMPARE(log_text(*w.app), QString("Profil 'Voll' geladen.\nProfil 'Leer' geladen.\n"));
        QVERIFY(w.prompts->shown.empty());
    }

    // "Gut" is loaded first so that the form holds real values when the broken record follows.
    // That is the situation in which a later save could mix up two profiles.
    void unreadable_config_leaves_no_profile_current() {
        make_folder("Gut", {{"config.json", R"({"imap_server": "gut.example.org"})"}, {"cred.bin", "x"}});
        // The JSON stops after the colon, so parsing must fail. The path is kept to compare the
        // file's bytes at the end.
        const fs::path bad = make_folder("Kaputt", {{"config.json", "{\"imap_server\": "}});
        Window w;
        select_profile(*w.app, "Gut");
        select_profile(*w.app, "Kaputt");
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        // The fixed first line is followed by the parser's own detail, so just the start is
        // compared. The second condition keeps a raw exception name out of a text meant for users.
        QVERIFY2(w.prompts->shown[0].text.startsWith("Profil 'Kaputt' konnte nicht geladen werden:\n") && !w.prompts->shown[0].text.contains("JSONDecodeError("),
                 qPrintable(w.prompts->shown[0].text));
        QVERIFY(!w.settings()->currentProfile());
        QVERIFY(w.list()->selectedItems().isEmpty());
        // Saving now cannot write the other profile's values into the broken one.
        w.prompts->shown.clear();
        w.button("save_button")->click();
        QCOMPARE(w.prompts->shown, std::vector<Shown>{NO_PROFILE});
        QCOMPARE(tavolin::read_file(bad / "config.json"), std::string("{\"imap_server\": "));
        // A failed load writes no "geladen" line; its message goes to the box alone.
        QCOMPARE(log_text(*w.app), QString("Profil 'Gut' geladen.\n"));
    }

    // Each case fills in the form, saves, and expects one of two outcomes: a single error box and
    // no config.json, or no box and the given key stored in config.json.
    void validation_messages_and_the_record_saved() {
        const QString days = "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl ab 1 eingeben.";
        const QString years = "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl ab 1 eingeben.";
        const QString port = "Bitte einen gültigen Port eingeben.";
        // Two messages cover the same field: text that is no whole number, or a number below 1,
        // gets the "ab 1" wording, while one above the upper limit gets the range. So "0" yields
        // days and "2147483647" yields days_range.
        const QString days_range = "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl von 1 bis 36500 eingeben.";
        const QString years_range = "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl von 1 bis 1000 eingeben.";
        const QString trash = "Der Papierkorb-Ordner darf nicht mit dem Posteingang- oder Gesendet-Ordner identisch sein.";
        // The years are validated just when retention is on: "1001" is refused then, but stored as
        // 1001 when it is off, and "viele" falls back to 10. Folders are compared after trimming
        // and after defaults are filled in, and case matters: an empty inbox counts as "INBOX" and
        // clashes with trash "INBOX", while trash "inbox" is accepted. An empty trash becomes
        // "INBOX.Trash", so it does not clash with an empty sent folder. With both days and port
        // wrong, the days are reported alone.
        const struct {
            std::vector<std::pair<const char*, QString>> fields;
            bool retention;
            QString message;  // empty: saved
            const char* key;  // checked in config.json when saved
            nlohmann::ordered_json stored;
        } cases[] = {
            {{{"archive_after_days", "0"}}, false, days, nullptr, {}},
            {{{"archive_after_days", "-3"}}, false, days, nullptr, {}},
            {{{"archive_after_days", "zehn"}}, false, days, nullptr, {}},
            {{{"archive_after_days", ""}}, false, days, nullptr, {}},
            {{{"archive_after_days", "1.5"}}, false, days, nullptr, {}},
            {{{"archive_after_days", "+5"}}, false, {}, "archive_after_days", 5},
            {{{"archive_after_days", "  7 "}}, false, {}, "archive_after_days", 7},
            {{{"delete_after_years", "0"}}, true, years, nullptr, {}},
            {{{"delete_after_years", ""}}, true, years, nullptr, {}},
            {{{"delete_after_years", " 12 "}}, true, {}, "delete_after_years", 12},
            {{{"delete_after_years", "viele"}}, false, {}, "delete_after_years", 10},
            {{{"imap_port", "imap"}}, false, port, nullptr, {}},
            {{{"imap_port", ""}}, false, {}, "imap_port", 993},
            {{{"imap_port", "0"}}, false, port, nullptr, {}},
            {{{"imap_port", "-1"}}, false, port, nullptr, {}},
            {{{"imap_port", "70000"}}, false, port, nullptr, {}},
            {{{"imap_port", "65535"}}, false, {}, "imap_port", 65535},
            {{{"archive_after_days", "2147483647"}}, false, days_range, nullptr, {}},
            {{{"archive_after_days", "36500"}}, false, {}, "archive_after_days", 36500},
            {{{"delete_after_years", "1001"}}, true, years_range, nullptr, {}},
            {{{"delete_after_years", "1001"}}, false, {}, "delete_after_years", 1001},
            {{{"inbox_folder", ""}, {"trash_folder", "INBOX"}}, false, trash, nullptr, {}},
            {{{"inbox_folder", "INBOX"}, {"trash_folder", " INBOX "}}, false, trash, nullptr, {}},
            {{{"sent_folder", "Sent"}, {"trash_folder", "Sent"}}, false, trash, nullptr, {}},
            {{{"inbox_folder", "INBOX"}, {"trash_folder", "inbox"}}, false, {}, "trash_folder", "inbox"},
            {{{"sent_folder", ""}, {"trash_folder", ""}}, false, {}, "trash_folder", "INBOX.Trash"},
            {{{"archive_after_days", "0"}, {"imap_port", "x"}}, false, days, nullptr, {}},
        };
        // A stored password is needed for the successful cases: the password field stays empty
        // throughout, and saving without a typed or stored password returns false.
        make_folder("P", {{"cred.bin", dpapi::protect("pw")}});
        Window w;
        select_profile(*w.app, "P");
        for (const auto& c : cases) {
            // Reloads "P" into the form before config.json is removed. The form thus starts from
            // the record the preceding case saved, or from the defaults if that case was refused;
            // a new case should set every field it relies on.
            w.settings()->refreshProfileList("P");
            w.prompts->shown.clear();
            // With the old file gone, a config.json found after the save can only come from this
            // case.
            fs::remove(gui::PROFILES_DIR() / "P" / "config.json");
            // Set after the reload, which sets this box from the record.
            w.check("delete_after_years_enabled")->setChecked(c.retention);
            for (const auto& [key, value] : c.fields)
                if (!w->findChildren<QLineEdit*>(key).isEmpty()) set_field(*w.app, key, value);
            const bool saved = w.settings()->saveProfile();
            QCOMPARE(saved, c.message.isEmpty());
            if (!saved) {
                QCOMPARE(w.prompts->shown, (std::vector<Shown>{{Kind::Error, "Ungültige Eingabe", c.message}}));
                // Validation comes before writing, so a refused form must leave no file behind,
                // not even a partial one.
                QVERIFY(!fs::exists(gui::PROFILES_DIR() / "P" / "config.json"));
            } else {
                QVERIFY(w.prompts->shown.empty());
                const auto cfg = nlohmann::ordered_json::parse(tavolin::read_file(gui::PROFILES_DIR() / "P" / "config.json"));
                // dump() keeps the JSON type visible: a stored number gives 5, a stored string
                // would give "5" with quotes and fail.
                QCOMPARE(QString::fromStdString(cfg.at(c.key).dump()), QString::fromStdString(c.stored.dump()));
            }
        }
    }

    // The steps build on one another: first a profile without a password, then a typed one, an
    // empty field, a replacement, and finally a folder that is gone. Moving a step changes what
    // the later ones find on disk.
    void save_writes_config_and_keeps_or_replaces_the_password() {
        Window w;
        w.prompts->text_answers = {QString("Neu")};
        w.button("new_profile_button")->click();
        const fs::path dir = gui::PROFILES_DIR() / "Neu";
        // The surrounding spaces must be trimmed from the server name, unlike those of the
        // password further down.
        set_field(*w.app, "imap_server", "  mail.müller.de ");
        set_field(*w.app, "username", "jürgen");
        set_field(*w.app, "target_dir", "/daten/Ärchiv");
        set_field(*w.app, "sent_folder", "INBOX.Gesendet");

        // No password typed and none stored: config.json is written, the save counts as failed.
        QVERIFY(!w.settings()->saveProfile());
        // back() is used because the name question from creating the profile is still at the front
        // of the list.
        QCOMPARE(w.prompts->shown.back(),
                 (Shown{Kind::Warning, "Kein Passwort", "Bitte ein Passwort eingeben, bevor das Profil gespeichert wird."}));
        QVERIFY(!fs::exists(dir / "cred.bin"));
        QVERIFY(!log_text(*w.app).contains("gespeichert"));
        const std::string expected =
            "{\r\n  \"imap_server\": \"mail.müller.de\",\r\n  \"imap_port\": 993,\r\n  \"username\": \"jürgen\",\r\n"
            "  \"inbox_folder\": \"INBOX\",\r\n  \"sent_folder\": \"INBOX.Gesendet\",\r\n"
            "  \"trash_folder\": \"INBOX.Trash\",\r\n  \"empty_trash_after_move\": false,\r\n"
            "  \"archive_after_days\": 90,\r\n  \"target_dir\": \"/daten/Ärchiv\",\r\n"
            "  \"online_target_enabled\": false,\r\n  \"online_target_type\": \"google_drive\",\r\n"
            "  \"online_webserver_url\": \"\",\r\n  \"online_webserver_username\": \"\",\r\n"
            "  \"delete_after_years_enabled\": false,\r\n  \"delete_after_years\": 10\r\n}";
        QCOMPARE(QString::fromStdString(tavolin::read_file(dir / "config.json")), QString::fromStdString(expected));

        // Loading it again shows what was saved.
        set_field(*w.app, "imap_server", "anders");
        // Refreshing with the name of the current profile reads its record again, which is what
        // discards "anders" from the form.
        w.settings()->refreshProfileList("Neu");
        QCOMPARE(field(*w.app, "imap_server"), QString("mail.müller.de"));
        QCOMPARE(field(*w.app, "target_dir"), QString("/daten/Ärchiv"));

        // A typed password is protected into cred.bin, exactly as typed, and the field emptied.
        w.prompts->shown.clear();
        // Empties the log so the comparison below covers this save alone.
        output_clear(*w.app);
        set_field(*w.app, "password", " Geheim ü ");
        QVERIFY(w.settings()->saveProfile());
        QCOMPARE(field(*w.app, "password"), QString(""));
        // Kept as raw bytes for the next step. Comparing bytes instead of the decrypted text also
        // reveals a password that was protected again with a different result.
        const std::string cred = tavolin::read_file(dir / "cred.bin");
        QCOMPARE(QString::fromStdString(dpapi::unprotect(cred)), QString(" Geheim ü "));
        QCOMPARE(log_text(*w.app), QString("Passwort gespeichert.\nProfil 'Neu' gespeichert.\n"));
        QVERIFY(w.prompts->shown.empty());

        // An empty field keeps the stored password byte for byte.
        output_clear(*w.app);
        QVERIFY(w.settings()->saveProfile());
        QCOMPARE(tavolin::read_file(dir / "cred.bin"), cred);
        // No "Passwort gespeichert." line this time, since the empty field left cred.bin alone.
        QCOMPARE(log_text(*w.app), QString("Profil 'Neu' gespeichert.\n"));

        // A new password replaces it.
        set_field(*w.app, "password", "neu");
        QVERIFY(w.settings()->saveProfile());
        QCOMPARE(dpapi::unprotect(tavolin::read_file(dir / "cred.bin")), std::string("neu"));

        // A profile folder that vanished: the write fails with a message, not in silence.
        fs::remove_all(dir);
        w.prompts->shown.clear();
        // "Neu" is still the current profile although its folder is gone. The save must report
        // this rather than quietly create the folder again.
        QVERIFY(!w.settings()->saveProfile());
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        QVERIFY2(w.prompts->shown[0].text.startsWith("Profil 'Neu' konnte nicht gespeichert werden:\n"),
                 qPrintable(w.prompts->shown[0].text));
    }

    // Refused names come first, then a successful copy. The source holds binary data, a nested
    // folder and an old timestamp, so a copy that handles just plain text files at the top level
    // would fail.
    void duplicate_copies_everything_but_the_activity_log() {
        // The length 9 is given explicitly because the content has a zero byte in the middle: 6
        // characters, the zero, then 2 more. Built from the literal alone, the string would end
        // after "SQLite".
        const fs::path src = make_folder("Quelle", {{"config.json", R"({"imap_server": "q.example.org"})"},
                                                    {"cred.bin", dpapi::protect("pw")},
                                                    {"integrity.log", "2024\tabc\t/x.eml\r\n"},
                                                    {"archive_index.sqlite3", std::string("SQLite\0db", 9)},
                                                    {"activity.log", "2024-01-01 10:00:00  alt\r\n"},
                                                    {"sub/extra.txt", "mehr"}});
        // 400 days back, so a timestamp carried over cannot be confused with the moment of
        // copying.
        const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
        fs::last_write_time(src / "integrity.log", old_time);
        make_profile("Belegt");
        Window w;
        select_profile(*w.app, "Quelle");
        output_clear(*w.app);

        // Taken names and unusable names create nothing.
        w.prompts->text_answers = {QString("Belegt"), QString("x/y"), std::nullopt};
        // The three triggers use up the three queued answers in order: a taken name, a forbidden
        // character, a cancelled question.
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        // The questions are recorded too, so the five entries are: question, EXISTS, question,
        // invalid name, question. The cancelled one adds no box of its own.
        QCOMPARE(w.prompts->shown[1], EXISTS);
        QCOMPARE(w.prompts->shown[3].title, QString("Ungültige Eingabe"));
        QCOMPARE(w.prompts->shown.size(), std::size_t(5));
        QCOMPARE(gui::all_profile_names(), (std::vector<std::string>{"Belegt", "Quelle"}));

        w.prompts->shown.clear();
        // The three attempts above were recorded as choosers as well; without this, choosers[0]
        // would still be the first of them.
        w.prompts->choosers.clear();
        w.prompts->text_answers = {QString("Quelle (Kopie)")};
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        QCOMPARE(w.prompts->choosers[0].title, QString("Profil duplizieren"));
        QCOMPARE(w.prompts->choosers[0].suggested, QString("Quelle (Kopie)"));
        QCOMPARE(w.prompts->shown, (std::vector<Shown>{{Kind::Question, "Profil duplizieren", "Name der Kopie:"}}));
        const fs::path copy = gui::PROFILES_DIR() / "Quelle (Kopie)";
        for (const char* f : {"config.json", "cred.bin", "integrity.log", "archive_index.sqlite3", "sub/extra.txt"})
            QCOMPARE(tavolin::read_file(copy / f), tavolin::read_file(src / f));
        QCOMPARE(fs::last_write_time(copy / "integrity.log"), old_time);
        QVERIFY(!fs::exists(copy / "activity.log"));
        QVERIFY(fs::exists(src / "activity.log"));
        QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>("Quelle (Kopie)"));
        QCOMPARE(w.list()->currentItem()->text(), QString("Quelle (Kopie)"));
        // The copy is loaded before the duplication is logged, so the two lines come in this
        // order. The refused attempts left nothing in the log.
        QCOMPARE(log_text(*w.app),
                 QString("Profil 'Quelle (Kopie)' geladen.\nProfil 'Quelle' als 'Quelle (Kopie)' dupliziert.\n"));
    }

    // Opening the menu selects an entry first, so that "Duplizieren" acts on the row under or
    // nearest to the pointer and not on an earlier selection.
    void context_menu_selects_the_nearest_entry() {
        Window w;
        w.settings()->openDialog();
        // The rows' rectangles and the popup menu depend on a window that is really on screen, so
        // the test waits until it is exposed.
        QVERIFY(QTest::qWaitForWindowExposed(w.settings()));
        // An empty list: nothing happens.
        emit w.list()->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(!w.child<QMenu>("profile_context_menu")->isVisible());
        QVERIFY(!w.settings()->currentProfile());

        for (const char* n : {"A", "B", "C"}) make_profile(n);
        // make_profile() just writes to disk; the open list does not show the new folders until it
        // is refreshed.
        w.settings()->refreshProfileList();
        QVERIFY(!w.child<QMenu>("profile_context_menu")->isTearOffEnabled());
        QCOMPARE(w.child<QMenu>("profile_context_menu")->actions().size(), 1);
        QCOMPARE(w.child<QMenu>("profile_context_menu")->actions()[0]->text(), QString("Duplizieren"));

        // Positions are taken from the rows as laid out, not from fixed numbers, so font and style
        // do not matter.
        const QRect first = w.list()->visualItemRect(w.list()->item(0));
        const QRect second = w.list()->visualItemRect(w.list()->item(1));
        const QRect last = w.list()->visualItemRect(w.list()->item(2));
        // The order C, B, A makes every case change the selection. Each one therefore loads a
        // profile and adds a line to the log compared below.
        const struct {
            QPoint pos;
            const char* expected;
        } cases[] = {
            {QPoint(4, last.bottom() + 40), "C"},  // below the last entry
            {second.center(), "B"},
            {QPoint(4, first.top()), "A"},
        };
        for (const auto& c : cases) {
            // The signal is emitted directly, which leaves out the platform's own handling of a
            // right click.
            emit w.list()->customContextMenuRequested(c.pos);
            QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>(c.expected));
            QCOMPARE(w.list()->selectedItems().size(), 1);
            QCOMPARE(w.list()->selectedItems()[0]->text(), QString(c.expected));
            // The menu is still open once emit has returned, so the handler must show it without
            // blocking; a handler that waited for a choice would hang the test here.
            QVERIFY(w.child<QMenu>("profile_context_menu")->isVisible());
            w.child<QMenu>("profile_context_menu")->hide();
        }
        QCOMPARE(log_text(*w.app), QString("Profil 'C' geladen.\nProfil 'B' geladen.\nProfil 'A' geladen.\n"));

        // The menu's entry duplicates the profile it selected.
        emit w.list()->customContextMenuRequested(second.center());
        w.prompts->text_answers = {QString("B2")};
        w.child<QMenu>("profile_context_menu")->actions()[0]->trigger();
        // trigger() runs the action without closing the menu, so it has to be hidden by hand.
        w.child<QMenu>("profile_context_menu")->hide();
        QCOMPARE(w.settings()->currentProfile(), std::optional<std::string>("B2"));
        QVERIFY(log_text(*w.app).endsWith("Profil 'B' als 'B2' dupliziert.\n"));
    }

    // Covers the refused and the confirmed question, and then the state afterwards: no current
    // profile, no automatic selection of the remaining one, and the edited form still in place.
    void delete_removes_the_folder_and_keeps_the_form() {
        const fs::path dir = make_profile("Weg");
        tavolin::write_file_replace(archive_dir("Weg") / "a.eml", "mail");
        // Together with what make_profile() left, this gives the folder contents, so the deletion
        // has to remove a folder that is not empty.
        tavolin::write_file_replace(dir / "integrity.log", "x");
        make_profile("Bleibt");
        Window w;
        select_profile(*w.app, "Weg");
        // An unsaved edit, to show below that deleting leaves the form as the user had it.
        set_field(*w.app, "imap_server", "geändert");

        w.prompts->yes_no_answers = {false};
        w.button("delete_profile_button")->click();
        QCOMPARE(w.prompts->shown,
                 (std::vector<Shown>{{Kind::Question, "Löschen bestätigen", "Profil 'Weg' wirklich löschen?"}}));
        QVERIFY(fs::exists(dir));

        w.prompts->shown.clear();
        w.prompts->yes_no_answers = {true};
        w.button("delete_profile_button")->click();
        QVERIFY(!fs::exists(dir));
        QVERIFY(fs::exists(archive_dir("Weg") / "a.eml"));  // the archive tree stays
        QVERIFY(!w.settings()->currentProfile());
        QCOMPARE(w.list()->count(), 1);
        QVERIFY(w.list()->selectedItems().isEmpty());
        QCOMPARE(field(*w.app, "imap_server"), QString("geändert"));
        // The load is the sole entry: deleting writes nothing to the log.
        QCOMPARE(log_text(*w.app), QString("Profil 'Weg' geladen.\n"));
        w.prompts->shown.clear();
        // The form still holds values, but without a current profile they have nowhere to go, so
        // saving must warn instead of bringing "Weg" back.
        w.button("save_button")->click();
        QCOMPARE(w.prompts->shown, std::vector<Shown>{NO_PROFILE});
    }

    void browse_puts_the_chosen_folder_in_native_form() {
        make_profile("P");
        Window w;
        set_field(*w.app, "target_dir", "/alt");
        // One answer for each click: a path first, then a cancelled chooser, which must leave the
        // field unchanged.
        w.prompts->file_answers = {QString("/neu/Archiv"), std::nullopt};
        w.button("browse_target_button")->click();
        QCOMPARE(w.prompts->choosers[0].title, QString("Zielordner auswählen"));
        // On Windows this expects backslashes, "\neu\Archiv"; elsewhere the path stays as it is.
        // The expected value goes through the same conversion, so the test holds on both.
        QCOMPARE(field(*w.app, "target_dir"), QDir::toNativeSeparators("/neu/Archiv"));
        w.button("browse_target_button")->click();  // cancelled
        QCOMPARE(field(*w.app, "target_dir"), QDir::toNativeSeparators("/neu/Archiv"));
    }

    // These controls act at once: a click changes the application setting without the save button
    // and without a selected profile.
    void interval_group_reaches_its_handlers() {
        Window w;
        QVERIFY(!w.check("auto_interval_var")->isChecked());
        QCOMPARE(w.edit("auto_interval_minutes_var")->text(), QString("60"));
        w.check("auto_interval_var")->click();
        QVERIFY(app_settings::get_auto_interval_enabled());
        w.check("auto_interval_var")->click();
        QVERIFY(!app_settings::get_auto_interval_enabled());

        // The period is confirmed by Return and by leaving the field.
        const Shown refused{Kind::Error, "Ungültige Eingabe", "Bitte eine ganze Zahl ab 1 eingeben."};
        w.edit("auto_interval_minutes_var")->setText("0");
        QTest::keyClick(w.edit("auto_interval_minutes_var"), Qt::Key_Return);
        QCOMPARE(w.prompts->shown, std::vector<Shown>{refused});
        // The bad value is entered again so that this step does not depend on what the refusal
        // left in the field.
        w.edit("auto_interval_minutes_var")->setText("0");
        // Sending the event directly avoids relying on real window focus. The reason matters:
        // QLineEdit does not emit editingFinished when focus is lost to a popup or another window,
        // but it does for Tab.
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(w.edit("auto_interval_minutes_var"), &out);
        QCOMPARE(w.prompts->shown, (std::vector<Shown>{refused, refused}));
        w.edit("auto_interval_minutes_var")->setText("15");
        QTest::keyClick(w.edit("auto_interval_minutes_var"), Qt::Key_Return);
        QCOMPARE(app_settings::get_auto_interval_minutes(), 15);
    }

    // Runs against a real IMAP server with two users: "erika" has extra folders and a stored
    // password, "otto" has just the inbox and none stored. The order of password sources is tested
    // through them: typed first, then stored, otherwise a warning.
    void folder_listing_over_imap() {
        tavolin_test::Dovecot server;
        server.add_user("erika", "geheim");
        server.add_user("otto", "geheim");
        // The server's certificate comes from its own test CA, so the TLS client must be pointed
        // at it before the first connection. The variable applies to the whole process, and the 1
        // replaces a value already set.
        setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
        server.create_folder("erika", "INBOX.Trash");
        server.create_folder("erika", "INBOX.Gesendet");
        const fs::path erika = gui::PROFILES_DIR() / "Erika";
        tavolin_test::make_profile(erika, server, "erika", "geheim");
        const fs::path otto = gui::PROFILES_DIR() / "Otto";
        tavolin_test::make_profile(otto, server, "otto", "unbenutzt");
        // The helper stores a password along with the settings; removing the file leaves a profile
        // with server data but no password.
        fs::remove(otto / "cred.bin");
        // Asked from the server itself, so the expected list does not come from the code under
        // test.
        const auto folders = server.folders("erika");
        Window w;

        // Neither typed nor stored: a warning, nothing asked of the server.
        select_profile(*w.app, "Otto");
        w.button("list_folders_button")->click();
        QCOMPARE(w.prompts->shown,
                 (std::vector<Shown>{{Kind::Warning, "Kein Passwort", "Bitte zuerst ein Passwort eingeben."}}));
        // A typed password is used and not saved.
        output_clear(*w.app);
        set_field(*w.app, "password", "geheim");
        w.button("list_folders_button")->click();
        // Right after the click just the first line is there: the query runs in a worker, and its
        // result needs the event loop to arrive.
        QCOMPARE(log_text(*w.app), QString("Frage Ordnerliste ab ...\n"));
        // Runs the event loop for up to 20 seconds until a second line has ended. The next check
        // compares the whole text at once, so the result has to be logged in one piece.
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*w.app).count('\n') > 1, 20000);
        QCOMPARE(log_text(*w.app), QString("Frage Ordnerliste ab ...\nVerfügbare IMAP-Ordner:\n  - INBOX\n"));
        QVERIFY(!fs::exists(otto / "cred.bin"));
        // Listing folders leaves the typed password in the field, unlike a successful save, which
        // empties it.
        QCOMPARE(field(*w.app, "password"), QString("geheim"));

        // The stored password, and the form's unsaved server settings.
        select_profile(*w.app, "Erika");
        output_clear(*w.app);
        w.button("list_folders_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*w.app).count('\n') > 1, 20000);
        QString expected = "Frage Ordnerliste ab ...\nVerfügbare IMAP-Ordner:\n";
        QStringList lines;
        for (const auto& f : folders) lines << "  - " + QString::fromStdString(f);
        expected += lines.join('\n') + "\n";
        QCOMPARE(log_text(*w.app), expected);
        // Makes sure the server's list really held the created folder; otherwise the comparison
        // above could pass on a list without it.
        QVERIFY(expected.contains("  - INBOX.Gesendet\n"));

        // A failed login: the error line, without the password.
        output_clear(*w.app);
        // The stored password is correct, so this login can fail just because the typed one takes
        // precedence.
        set_field(*w.app, "password", "falsch-123");
        w.button("list_folders_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(log_text(*w.app).count('\n') > 1, 20000);
        // Drops the first line, "Frage Ordnerliste ab ...", and keeps everything after it.
        const QString failed = log_text(*w.app).section('\n', 1);
        QVERIFY2(failed.startsWith("FEHLER: "), qPrintable(failed));
        QVERIFY(!failed.contains("falsch-123"));

        // A port that is no number: no worker, a message.
        w.prompts->shown.clear();
        set_field(*w.app, "imap_port", "imaps");
        w.button("list_folders_button")->click();
        // No waiting is needed here: the port is checked before a worker starts, so the box is
        // already recorded when click() returns.
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        QVERIFY(w.prompts->shown[0].text.startsWith("Ordnerliste kann nicht abgefragt werden:\n") && !w.prompts->shown[0].text.contains("ValueError("));
    }

private:
    // Mostly called after select_profile() or a save, to drop the lines they logged so that the
    // next comparison sees one action alone.
    static void output_clear(gui::MainWindow& app) { gui_test::child_of<QPlainTextEdit>(&app, "output")->clear(); }
};

TAVOLIN_GUI_TEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
