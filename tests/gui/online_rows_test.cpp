// The online-target rows: switched off after every load, the stored service kept as it is,
// and, with the switch forced on, the sub-forms, the checks, the WebDAV saving through a real
// rclone and a failed sign-in.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "cloud_sync/cloud_sync.hpp"
#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "gui_fixture.hpp"

using namespace gui_test;
using Shown = gui::ScriptedUiPrompts::Shown;
using Kind = gui::UiPrompts::Kind;

namespace {

// Drives the dialog's online controls and compares the widgets, the message boxes and the files in
// the profile folder. A test writes a profile with profile_with, builds a Window, loads the
// profile through refreshProfileList and then saves or clicks; stored reads config.json again, so
// expectations are held against the file and not the form. The switch is disabled for the user,
// but setChecked still works on it. Tests that need it on must set it after the load, because
// loading switches it off. The table-driven tests call reset again for each row, so that no row
// sees the files of the one before.
QString log_text(gui::MainWindow& app) { return gui_test::child_of<QPlainTextEdit>(&app, "output")->toPlainText(); }
// isVisibleTo tells whether the widget would show if the dialog were open. These tests never open
// it, so isVisible would be false throughout and the checks for hidden frames would prove nothing.
bool shown_in_dialog(gui::MainWindow& app, QWidget* w) { return w->isVisibleTo(app.settings()); }

// Lays the keys of extra over the config.json that make_profile wrote: a key already there is
// replaced, a new one is added, and the rest stays as it was.
fs::path profile_with(const std::string& name, const nlohmann::ordered_json& extra) {
    const fs::path dir = make_profile(name);
    auto cfg = nlohmann::ordered_json::parse(tavolin::read_file(dir / "config.json"));
    for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
    engine::write_config_json(dir, cfg);
    tavolin::write_file_replace(dir / "cred.bin", dpapi::protect("pw"));
    return dir;
}

// Parses the file afresh at each call and throws if config.json is missing, so it fits only where
// a save or profile_with has written it.
nlohmann::ordered_json stored(const fs::path& dir) {
    return nlohmann::ordered_json::parse(tavolin::read_file(dir / "config.json"));
}

// setCurrentText alone does not emit textActivated, which Qt sends only when a user picks an
// entry. Emitting it by hand lets the dialog react as it would to a real choice.
void choose_service(gui::MainWindow& app, const QString& label) {
    gui_test::child_of<QComboBox>(&app, "online_type_combo")->setCurrentText(label);
    emit gui_test::child_of<QComboBox>(&app, "online_type_combo")->textActivated(label);
}

}  // namespace

class OnlineRowsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { reset(); }

    void loading_switches_off_and_saving_keeps_the_service() {
        // The third row is a service the combo has no entry for: "Google Drive" is displayed, yet
        // onlineTargetType and the saved file must still say "dropbox".
        const struct {
            const char* type;
            const char* shown;
        } cases[] = {{"webserver", "Eigener Webserver"}, {"onedrive", "OneDrive"}, {"dropbox", "Google Drive"}};
        for (const auto& c : cases) {
            reset();
            // The blanks around the URL are deliberate: the field must show them as stored, and
            // the save must trim them.
            const fs::path dir = profile_with("P", {{"online_target_enabled", true},
                                                     {"online_target_type", c.type},
                                                     {"online_webserver_url", " https://dav.example.org/x "},
                                                     {"online_webserver_username", "dav"}});
            // Not a protected value, just a marker. If a save with the switch off wrote this file
            // at all, the text would no longer be "alt".
            tavolin::write_file_replace(dir / "online_cred.bin", "alt");
            Window w;
            auto* sw = w.check("online_target_enabled");
            QCOMPARE(sw->text(), QString("Zielordner (online) aktivieren (in Arbeit …)"));
            QVERIFY(!sw->isEnabled());
            // Typed before the profile is loaded, so the empty field further down shows that
            // loading discards it and does not carry it into "P".
            w.edit("online_webserver_password")->setText("getippt");
            w.settings()->refreshProfileList("P");
            QVERIFY(!sw->isChecked());
            QVERIFY(!w.combo("online_type_combo")->isEnabled());
            QCOMPARE(w.combo("online_type_combo")->currentText(), QString(c.shown));
            QCOMPARE(w.settings()->onlineTargetType(), QString(c.type));
            QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_webdav_frame")));
            QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_cloud_frame")));
            QCOMPARE(w.edit("online_webserver_url")->text(), QString(" https://dav.example.org/x "));
            QCOMPARE(w.edit("online_webserver_password")->text(), QString(""));

            // With the switch off the save asks for no online password and no sign-in. It also
            // turns the stored true into false.
            QVERIFY(w.settings()->saveProfile());
            const auto cfg = stored(dir);
            QCOMPARE(cfg.at("online_target_enabled").get<bool>(), false);
            QCOMPARE(QString::fromStdString(cfg.at("online_target_type").get<std::string>()), QString(c.type));
            QCOMPARE(cfg.at("online_webserver_url").get<std::string>(), std::string("https://dav.example.org/x"));
            QCOMPARE(tavolin::read_file(dir / "online_cred.bin"), std::string("alt"));
            // A missing rclone.conf shows that the save set up no remote.
            QVERIFY(!fs::exists(dir / "rclone.conf"));
        }
    }

    void switched_on_the_sub_form_follows_the_service() {
        profile_with("P", {{"online_target_type", "onedrive"}});
        Window w;
        w.settings()->refreshProfileList("P");
        auto* sw = w.check("online_target_enabled");
        sw->setChecked(true);
        QVERIFY(w.combo("online_type_combo")->isEnabled());
        QVERIFY(!w.combo("online_type_combo")->isEditable());
        QVERIFY(shown_in_dialog(*w.app, w.child<QWidget>("online_cloud_frame")));
        QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_webdav_frame")));
        // The profile has no rclone.conf yet, which is why the label reads as not connected.
        QCOMPARE(w.label("online_cloud_status_var")->text(), QString("Nicht verbunden"));

        choose_service(*w.app, "Eigener Webserver");
        QCOMPARE(w.settings()->onlineTargetType(), QString("webserver"));
        QVERIFY(shown_in_dialog(*w.app, w.child<QWidget>("online_webdav_frame")));
        QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_cloud_frame")));
        QCOMPARE(w.edit("online_webserver_password")->echoMode(), QLineEdit::Password);

        choose_service(*w.app, "Google Drive");
        // A real choice of this entry gives "google_drive", unlike a loaded "dropbox", which is
        // merely displayed under the same label.
        QCOMPARE(w.settings()->onlineTargetType(), QString("google_drive"));
        QVERIFY(shown_in_dialog(*w.app, w.child<QWidget>("online_cloud_frame")));

        sw->setChecked(false);
        QVERIFY(!w.combo("online_type_combo")->isEnabled());
        QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_cloud_frame")));
        QVERIFY(!shown_in_dialog(*w.app, w.child<QWidget>("online_webdav_frame")));
    }

    void switched_on_checks_come_last() {
        const QString bad = "Ungültige Eingabe";
        // The rows with "webserver" leave one field blank each, so each reaches its own message.
        // The cloud rows fail for want of a remote; the last one has no display name, and its
        // message carries the raw "dropbox".
        const struct {
            const char* type;
            const char* url;
            const char* user;
            Shown box;
        } cases[] = {
            {"webserver", "  ", "dav", {Kind::Error, bad, "Bitte einen Link (URL) für den eigenen Webserver eingeben."}},
            {"webserver", "https://x", " ", {Kind::Error, bad, "Bitte einen Benutzernamen für den eigenen Webserver eingeben."}},
            {"onedrive", "", "",
             {Kind::Error, "Nicht verbunden",
              "Bitte zuerst über 'Verbinden…' mit OneDrive verbinden, bevor das Profil gespeichert wird."}},
            {"dropbox", "", "",
             {Kind::Error, "Nicht verbunden",
              "Bitte zuerst über 'Verbinden…' mit dropbox verbinden, bevor das Profil gespeichert wird."}},
        };
        for (const auto& c : cases) {
            reset();
            const fs::path dir = profile_with("P", {{"online_target_type", c.type}});
            Window w;
            w.settings()->refreshProfileList("P");
            // Removed after the load, so that its absence at the end proves the refused save wrote
            // nothing.
            fs::remove(dir / "config.json");
            w.check("online_target_enabled")->setChecked(true);
            w.edit("online_webserver_url")->setText(c.url);
            w.edit("online_webserver_username")->setText(c.user);
            // The form's own checks come first.
            w.edit("archive_after_days")->setText("0");
            QVERIFY(!w.settings()->saveProfile());
            QVERIFY(w.prompts->shown.back().text.contains("Tagen"));
            w.edit("archive_after_days")->setText("90");
            // Emptied so that the size check below counts the boxes of the second save alone.
            w.prompts->shown.clear();
            QVERIFY(!w.settings()->saveProfile());
            QVERIFY2(w.prompts->shown.size() == 1, qPrintable(w.prompts->shown.back().text));
            QCOMPARE(w.prompts->shown[0].title, c.box.title);
            QCOMPARE(w.prompts->shown[0].text, c.box.text);
            QCOMPARE(w.prompts->shown[0].kind, c.box.kind);
            QVERIFY(!fs::exists(dir / "config.json"));
        }
    }

    void webdav_saving_through_rclone() {
        const fs::path dir = profile_with("P", {{"online_target_type", "webserver"}});
        Window w;
        w.settings()->refreshProfileList("P");
        w.check("online_target_enabled")->setChecked(true);
        w.edit("online_webserver_url")->setText(" https://dav.example.org/archiv ");
        w.edit("online_webserver_username")->setText(" anna ");
        w.log()->clear();

        // Nothing typed, nothing stored: config.json written, the save fails.
        QVERIFY(!w.settings()->saveProfile());
        QCOMPARE(w.prompts->shown,
                 (std::vector<Shown>{{Kind::Warning, "Kein Online-Passwort",
                                      "Bitte ein Passwort für den eigenen Webserver eingeben, bevor das Profil "
                                      "gespeichert wird."}}));
        QVERIFY(stored(dir).at("online_target_enabled").get<bool>());
        // A failed save leaves no "gespeichert" entry, although config.json has been written.
        QVERIFY(log_text(*w.app).isEmpty());

        // Typed: protected into online_cred.bin, the remote set up, the field emptied.
        w.prompts->shown.clear();
        // The blanks belong to the password: " dav-geheim " is stored as typed, while " anna " and
        // the URL are trimmed.
        w.edit("online_webserver_password")->setText(" dav-geheim ");
        QVERIFY(w.settings()->saveProfile());
        QVERIFY(w.prompts->shown.empty());
        QCOMPARE(dpapi::unprotect(tavolin::read_file(dir / "online_cred.bin")), std::string(" dav-geheim "));
        QCOMPARE(w.edit("online_webserver_password")->text(), QString(""));
        QCOMPARE(log_text(*w.app), QString("Online-Passwort gespeichert.\nProfil 'P' gespeichert.\n"));
        const std::string conf = tavolin::read_file(dir / "rclone.conf");
        QVERIFY2(conf.find("[online]") != std::string::npos, conf.c_str());
        QVERIFY(conf.find("url = https://dav.example.org/archiv") != std::string::npos);
        QVERIFY(conf.find("user = anna") != std::string::npos);
        // rclone keeps passwords in its own obscured form, so the typed text must not be found in
        // the file.
        QVERIFY(conf.find("dav-geheim") == std::string::npos);
        QCOMPARE(stored(dir).at("online_webserver_username").get<std::string>(), std::string("anna"));

        // Empty again: the stored password is used.
        w.log()->clear();
        // The field was emptied by the save before. One log line instead of two shows that no
        // password was stored anew.
        QVERIFY(w.settings()->saveProfile());
        QCOMPARE(log_text(*w.app), QString("Profil 'P' gespeichert.\n"));

        // With the remote in place the cloud sub-form reads "Verbunden".
        choose_service(*w.app, "OneDrive");
        // The label depends on the remote being there, not on its kind: this one was set up for
        // WebDAV.
        QCOMPARE(w.label("online_cloud_status_var")->text(), QString("Verbunden"));
    }

    void failed_sign_in() {
        profile_with("P", {{"online_target_type", "onedrive"}});
        Window w;
        // No profile is loaded yet. click() works although the button's frame is hidden while the
        // switch is off.
        w.button("online_connect_button")->click();
        QCOMPARE(w.prompts->shown,
                 (std::vector<Shown>{{Kind::Warning, "Kein Profil", "Bitte zuerst ein Profil auswählen."}}));
        w.prompts->shown.clear();
        w.settings()->refreshProfileList("P");
        w.check("online_target_enabled")->setChecked(true);

        // Without any rclone the sign-in fails at once.
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (base_dir() / "tmp").c_str(), 1);
        cloud_sync::set_resource_dir(base_dir() / "tmp");
        w.button("online_connect_button")->click();
        // Read straight after the click, before the event loop runs again: the waiting text is set
        // at once, the result arrives later.
        QCOMPARE(w.label("online_cloud_status_var")->text(), QString("Verbinde mit OneDrive - Browser öffnet sich ..."));
        QTRY_VERIFY_WITH_TIMEOUT(!w.prompts->shown.empty(), 20000);
        // The environment belongs to the whole process, and a failing check below would leave the
        // function, so PATH is put back first.
        setenv("PATH", path.c_str(), 1);
        QCOMPARE(w.prompts->shown[0].kind, Kind::Error);
        QCOMPARE(w.prompts->shown[0].title, QString("Verbindung fehlgeschlagen"));
        QVERIFY(!w.prompts->shown[0].text.isEmpty());
        QVERIFY(!w.prompts->shown[0].text.startsWith("CloudSyncError("));  // the message itself
        QCOMPARE(w.label("online_cloud_status_var")->text(), QString("Nicht verbunden"));
        QVERIFY(!log_text(*w.app).contains("verbunden."));
    }
};

TAVOLIN_GUI_TEST_MAIN(OnlineRowsTest)
#include "online_rows_test.moc"
