// The sign-in rows of the settings dialog: the choice shows its fields and hides the password,
// saving writes the sign-in keys (and nothing new for password profiles), and "Anmelden …"
// signs a profile in through the loopback flow, the test playing the browser.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <thread>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui_fixture.hpp"
#include "oauth/oauth.hpp"
#include "profile_transfer/profile_transfer.hpp"
#include "tests/support/auth_server.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/test_ca.hpp"

using namespace gui_test;
using Shown = gui::ScriptedUiPrompts::Shown;
using Kind = gui::UiPrompts::Kind;

namespace {

// Selects by the data stored with the entry, not by its displayed text, so the tests do not depend
// on the wording. An unknown value gives index -1, which clears the selection. Choosing the entry
// that is already current sends no change signal.
void choose(gui::MainWindow& app, const char* data) { gui_test::child_of<QComboBox>(&app, "auth_choice")->setCurrentIndex(gui_test::child_of<QComboBox>(&app, "auth_choice")->findData(data)); }
// Uses isHidden() because the settings dialog itself is not open in these tests: isVisible() would
// be false for every child of a hidden dialog. A missing widget counts as not shown.
bool shown(QWidget* w) { return w && !w->isHidden(); }
bool row_shown(gui::MainWindow& app, const char* key) { return shown(gui_test::child_of<QLineEdit>(&app, key)); }

}  // namespace

// The tests fill in the settings form and save or click as a user would, then compare the form
// with the files in the profile folder. The choice of sign-in method decides which rows are shown
// and which keys are written; tokens live in a file of their own beside config.json. Answers to
// questions are queued in the scripted prompts before the click that asks for them, while messages
// and opened addresses are recorded there for checking.
class SignInRowsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before all tests, so that the sign-in code trusts the certificates of the local
    // test servers. The last argument replaces a value already present in the environment.
    void initTestCase() { ::setenv(oauth::CA_FILE_ENV, tavolin_test::test_pki().ca_file.c_str(), 1); }
    void init() { reset(); }

    void choice_shows_its_fields_and_hides_the_password() {
        Window w;
        QCOMPARE(w.combo("auth_choice")->currentText(), QStringLiteral("Passwort"));
        QVERIFY(row_shown(*w.app, "password"));
        QVERIFY(!shown(w.button("sign_in_button")));
        struct Case {
            const char* choice;
            std::vector<const char*> visible, hidden;
        } cases[] = {
            {"microsoft", {"oauth_client_id", "oauth_tenant"}, {"password", "oauth_client_secret", "oauth_token_url"}},
            {"google", {"oauth_client_id", "oauth_client_secret"}, {"password", "oauth_tenant", "oauth_authorize_url"}},
            {"custom", {"oauth_authorize_url", "oauth_token_url", "oauth_device_url", "oauth_scope"}, {"password", "oauth_tenant"}},
            {"password", {"password"}, {"oauth_client_id", "oauth_tenant", "oauth_scope"}},
        };
        // The rows run in one window, so each starts from what the previous choice left. This also
        // covers fields that have to disappear again, such as oauth_tenant between "microsoft" and
        // "google", and the password row that returns at the end.
        for (const auto& c : cases) {
            choose(*w.app, c.choice);
            for (const char* k : c.visible) QVERIFY2(row_shown(*w.app, k), k);
            for (const char* k : c.hidden) QVERIFY2(!row_shown(*w.app, k), k);
            QCOMPARE(shown(w.button("sign_in_button")), std::string(c.choice) != "password");
        }
        // Nothing was typed into this field. "common" is its preset and has to survive the changes
        // of choice.
        QCOMPARE(w.edit("oauth_tenant")->text(), QStringLiteral("common"));
    }

    void saving_writes_sign_in_keys_and_checks_them() {
        const fs::path dir = make_profile("P");
        Window w;
        // Selects the profile and loads its values into the form; saveProfile() then works on this
        // profile.
        w.settings()->refreshProfileList(std::string("P"));
        // A password profile: nothing new in config.json.
        w.edit("password")->setText("pw");
        QVERIFY(w.settings()->saveProfile());
        // A profile that signs in with a password keeps a config.json without the key, rather than
        // one that names the password method.
        QVERIFY(!engine::load_config(dir).contains("auth_method"));

        choose(*w.app, "microsoft");
        // Without a client ID the save has to fail and say which field is meant. The form stays as
        // it is, so the following steps correct it field by field.
        w.edit("oauth_client_id")->clear();
        QVERIFY(!w.settings()->saveProfile());
        QCOMPARE(w.prompts->shown.back().title, QStringLiteral("Ungültige Eingabe"));
        QVERIFY(w.prompts->shown.back().text.contains("Client-ID"));
        // The blanks around the ID are deliberate: they must not make the save fail, and the
        // stored value is "0f1e".
        w.edit("oauth_client_id")->setText(" 0f1e ");
        // The ID is valid by now, so only the tenant can cause the refusal. A tenant with slashes
        // and ".." would change the path if it were put into an address, while plain "firma.de" is
        // accepted.
        w.edit("oauth_tenant")->setText("firma.de/../x");
        QVERIFY(!w.settings()->saveProfile());
        QVERIFY(w.prompts->shown.back().text.startsWith("Ungültiger Mandant"));
        w.edit("oauth_tenant")->setText("firma.de");
        QVERIFY(w.settings()->saveProfile());
        const auto cfg = engine::load_config(dir);
        // The form's choice is "microsoft", but the method is stored in general form as "oauth2".
        QCOMPARE(engine::auth_setting(cfg, "auth_method"), std::string("oauth2"));
        QCOMPARE(engine::auth_setting(cfg, "oauth_client_id"), std::string("0f1e"));
        QCOMPARE(engine::auth_setting(cfg, "oauth_tenant"), std::string("firma.de"));

        // Loaded again: the choice and fields come back, the password row stays hidden.
        w.settings()->refreshProfileList(std::string("P"));
        QCOMPARE(w.combo("auth_choice")->currentText(), QStringLiteral("Microsoft 365"));
        QVERIFY(!row_shown(*w.app, "password"));
        // Saving the settings does not sign anybody in: no tokens exist for this profile yet.
        QCOMPARE(w.label("sign_in_status_var")->text(), QStringLiteral("Nicht angemeldet"));
    }

    // A profile without cred.bin: saving needs no password, "Anmelden …" opens the browser through
    // the prompts seam, the window stays responsive while the worker waits for the redirect.
    void signs_in_through_the_loopback_flow() {
        tavolin_test::AuthServer auth;
        auth.user = "anna@firma.de";
        const fs::path dir = make_profile("O");
        Window w;
        w.settings()->refreshProfileList(std::string("O"));
        w.edit("username")->setText("anna@firma.de");
        choose(*w.app, "custom");
        w.edit("oauth_client_id")->setText(QString::fromStdString(auth.client_id));
        w.edit("oauth_authorize_url")->setText(QString::fromStdString(auth.authorize_url()));
        w.edit("oauth_token_url")->setText(QString::fromStdString(auth.token_url()));
        w.edit("oauth_scope")->setText("imap offline_access");
        w.button("sign_in_button")->click();
        // Checked right after the click without running the event loop, so the status and the
        // button's new text have to be set before the click handler returns.
        QCOMPARE(w.label("sign_in_status_var")->text(), QStringLiteral("Anmeldung läuft … (bitte im Browser fortfahren)"));
        QCOMPARE(w.button("sign_in_button")->text(), QStringLiteral("Abbrechen"));
        // The address comes from the worker and reaches the prompts later, so the test has to let
        // events run until it is there.
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->opened_urls.size(), std::size_t(1), 10000);
        // The fully encoded form keeps the percent escapes in the query. A decoded address could
        // change parameters that contain reserved characters.
        const std::string url = w.prompts->opened_urls[0].toString(QUrl::FullyEncoded).toStdString();
        QVERIFY(url.rfind(auth.authorize_url() + "?", 0) == 0);
        int status = 0;
        std::thread browser([&] { status = auth.follow_as_browser(url); });
        // The event loop keeps running while the browser does its part.
        while (browser.joinable() && status == 0) {
            QTest::qWait(20);
            if (status != 0) break;
        }
        browser.join();
        QCOMPARE(status, 200);
        // The redirect being answered is not the end: the code still has to be exchanged for
        // tokens and the result has to reach the window, hence another wait.
        QTRY_COMPARE_WITH_TIMEOUT(w.label("sign_in_status_var")->text(), QStringLiteral("Angemeldet als anna@firma.de"), 10000);
        QCOMPARE(w.button("sign_in_button")->text(), QStringLiteral("Anmelden …"));
        QVERIFY(w.log()->toPlainText().contains("Angemeldet bei 127.0.0.1:"));
        QVERIFY(fs::exists(dir / oauth::TOKEN_FILE_NAME));
        QVERIFY(!fs::exists(dir / "cred.bin"));
        // None of the server's secrets may appear in the visible log or in activity.log, since
        // users may pass logs on.
        for (const auto& s : auth.secrets()) {
            QVERIFY(!w.log()->toPlainText().contains(QString::fromStdString(s)));
            QVERIFY(tavolin::read_file(dir / "activity.log").find(s) == std::string::npos);
        }
        for (const Shown& s : w.prompts->shown) QVERIFY2(s.kind != Kind::Error, qPrintable(s.text));

        // "Ordner auflisten" uses the sign-in, against a Dovecot that checks the token.
        tavolin_test::DovecotOptions o;
        // The mail server gets the key of the sign-in server, so it can check the token issued
        // above by itself.
        o.oauth_jwt_key = auth.key_base64();
        tavolin_test::Dovecot server(o);
        server.add_user("anna@firma.de", "-");
        w.edit("imap_server")->setText(QString::fromStdString(server.host()));
        w.edit("imap_port")->setText(QString::number(server.port()));
        // The log is emptied so that the folder list awaited below can only come from this click.
        w.log()->clear();
        w.button("list_folders_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(w.log()->toPlainText().contains("Verfügbare IMAP-Ordner:\n  - INBOX"), 15000);
        QVERIFY(w.prompts->shown.empty());

        // A second sign-in that the user gives up: "Abbrechen" ends the wait, nothing is shown.
        w.prompts->shown.clear();
        w.button("sign_in_button")->click();
        // opened_urls still holds the first address, so two entries mean that the second sign-in
        // has reached the browser step. Only then does the same button, now "Abbrechen", interrupt
        // a real wait.
        QTRY_COMPARE_WITH_TIMEOUT(w.prompts->opened_urls.size(), std::size_t(2), 10000);
        w.button("sign_in_button")->click();
        QTRY_COMPARE_WITH_TIMEOUT(w.button("sign_in_button")->text(), QStringLiteral("Anmelden …"), 10000);
        QVERIFY(w.log()->toPlainText().endsWith("Anmeldung abgebrochen.\n"));
        // Giving up must not touch the tokens of the earlier sign-in.
        QCOMPARE(w.label("sign_in_status_var")->text(), QStringLiteral("Angemeldet als anna@firma.de"));  // the first stays
        for (const Shown& s : w.prompts->shown) QVERIFY2(s.kind != Kind::Error, qPrintable(s.text));
    }
    // An OAuth profile exports without a password and imports with its sign-in settings but no
    // tokens: the message asks to sign in again, and saving writes what tavolin-cli's import writes.
    void transfer_of_an_oauth_profile_asks_to_sign_in_again() {
        const fs::path src = make_profile("Buero");
        engine::Config cfg = engine::load_config(src);
        cfg["username"] = "anna@firma.de";
        cfg["auth_method"] = "oauth2";
        cfg["oauth_provider"] = "microsoft";
        cfg["oauth_client_id"] = "0f1e";
        cfg["oauth_tenant"] = "firma.de";
        engine::write_config_json(src, cfg);
        // Both tokens contain "geheim", so one search finds either of them in the export. The
        // expiry is an hour ahead, which keeps the access token current during the test.
        oauth::save_tokens(src, {"ACC-geheim", "REF-geheim", oauth::now_seconds() + 3600, "anna@firma.de"});
        Window w;
        w.settings()->refreshProfileList(std::string("Buero"));
        QCOMPARE(w.label("sign_in_status_var")->text(), QStringLiteral("Angemeldet als anna@firma.de"));
        const QString file = QString::fromStdString((base_dir() / "tmp" / "buero.tavolin-profil").string());
        // The queued answers have to be there before the click. The export takes the passphrase
        // twice; the import further down takes the passphrase and then the name of the new
        // profile.
        w.prompts->text_answers = {QString("Satz"), QString("Satz")};
        w.prompts->file_answers = {file};
        w.button("export_button")->click();
        QCOMPARE(w.prompts->shown.back().title, QStringLiteral("Export erfolgreich"));
        const std::string data = tavolin::read_file(file.toStdString());
        const auto payload = profile_transfer::import_profile_data(data, "Satz");
        // The test opens the exported file itself and searches the whole payload, so a token under
        // an unexpected key would be found too.
        QVERIFY(payload.dump().find("geheim") == std::string::npos);

        // Emptied so that the last message checked below belongs to the import and not to the
        // export.
        w.prompts->shown.clear();
        w.prompts->file_answers = {file};
        w.prompts->text_answers = {QString("Satz"), QString("Zweigstelle")};
        w.button("import_button")->click();
        QVERIFY2(w.prompts->shown.back().text.endsWith(
                     "Das Profil meldet sich per OAuth 2.0 an; die Anmeldung selbst wird nicht übertragen. Bitte "
                     "danach neu anmelden („Anmelden …“ in den Einstellungen oder tavolin-cli sign-in)."),
                 qPrintable(w.prompts->shown.back().text));
        QCOMPARE(w.combo("auth_choice")->currentText(), QStringLiteral("Microsoft 365"));
        QCOMPARE(w.edit("oauth_tenant")->text(), QStringLiteral("firma.de"));
        QCOMPARE(w.label("sign_in_status_var")->text(), QStringLiteral("Nicht angemeldet"));
        // Up to here the imported values are checked in the form; this call saves them, and it
        // must succeed although no password is set.
        QVERIFY(w.settings()->saveProfile());
        const fs::path dir = gui::PROFILES_DIR() / "Zweigstelle";
        const fs::path cli_dir = base_dir() / "tmp" / "cli-import";
        profile_transfer::save_imported_profile(cli_dir, payload);
        // Both ways of importing have to give the same bytes, not just the same values. A
        // difference in key order or formatting would fail here.
        QCOMPARE(tavolin::read_file(dir / "config.json"), tavolin::read_file(cli_dir / "config.json"));
        QVERIFY(!fs::exists(dir / "cred.bin"));
        // The new profile starts without tokens, which is why the message asks the user to sign in
        // again.
        QVERIFY(!fs::exists(dir / oauth::TOKEN_FILE_NAME));
    }
};

TAVOLIN_GUI_TEST_MAIN(SignInRowsTest)
#include "sign_in_rows_test.moc"
