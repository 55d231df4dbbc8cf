// Runs started from the settings dialog and the automatic interval, against a real Dovecot
// and real profile folders.
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QLineEdit>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTimer>

#include <csignal>
#include <memory>
#include <thread>

#include "app_settings/app_settings.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "gui/run_controller.hpp"
#include "gui_fixture.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/scripted_imap_server.hpp"

using namespace gui_test;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;

namespace {

// Starts archiving runs from the window and compares the log panel, the buttons, each profile's
// activity.log and the mailboxes on the server. One Dovecot serves the whole class, and as a real
// run empties INBOX, a seeded mailbox is archived by one test only. Scripted servers that stall,
// or a port already closed, provide runs that hang or fail on demand. Runs work in the background:
// a test clicks, checks what is set at once, then lets the event loop turn in the QTRY macros
// until busy or autoRunning is false. The intervals in RunController are static, so init puts them
// back, and a test shortens them before it builds its Window.
const char* const OLD_DATE = "01-Jan-2020 10:00:00 +0000";

// The subject also forms the Message-ID, so mails with different subjects stay distinct. The Date
// header names the same moment as OLD_DATE, which makes header and server date agree on the age.
std::string mail(const std::string& subject) {
    return "From: Anna Alt <anna@example.org>\r\nTo: Bernd Bau <bernd@example.org>\r\nSubject: " + subject +
           "\r\nDate: Wed, 01 Jan 2020 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@example.org>\r\n\r\nText von " + subject + "\r\n";
}

// A missing log gives an empty list instead of an exception, so tests can poll this while a run
// has yet to create the file.
std::vector<std::string> log_lines(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir / "activity.log", ec)) return {};
    return tavolin::split_lines(tavolin::read_file(dir / "activity.log"));
}

QString joined(const std::vector<std::string>& lines, std::size_t from = 0) {
    QStringList out;
    for (std::size_t i = from; i < lines.size(); ++i) out << QString::fromStdString(lines[i]);
    return out.join('\n');
}

QString panel(gui::MainWindow& app) { return gui_test::child_of<QPlainTextEdit>(&app, "output")->toPlainText(); }

// The log panel without the entries of loading and saving the form.
QString run_entries(gui::MainWindow& app) {
    // Splitting "A\n" gives "A" and an empty string. The empty one is kept, so the joined text
    // ends with a line break again, as the panel's does.
    QStringList keep;
    for (const auto& l : panel(app).split('\n'))
        if (!l.startsWith("Profil '") && l != "Passwort gespeichert.") keep << l;
    return keep.join('\n');
}

// Returns int so that the result can go into QCOMPARE beside a plain literal such as 2.
int count_of(const QString& text, const QString& what) { return text.count(what); }

// A port on which nothing listens.
int closed_port() {
    // The number is read while the server holds the port; its destructor then frees it, and a
    // later connection is refused.
    ScriptedImapServer s({}, "");
    return s.port();
}

// The two blanks after the time are part of the pattern: a stamped line starts like "2020-01-01
// 10:00:00  ".
const QRegularExpression STAMP(QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}  "));
// Both forms of the completion entry: without failures, and with their count and names.
const QRegularExpression DONE(QStringLiteral(
    "Automatischer Lauf um \\d{2}:\\d{2} Uhr abgeschlossen(?: \\(|: )(\\d+) Profil\\(e\\)(?:\\)\\.|, davon (\\d+) fehlgeschlagen \\((.*)\\)\\.)"));


}  // namespace

// The server is held by pointer because it is created in initTestCase and lives across the tests.
// The two helpers stay outside the slots section, since Qt Test would take private slots for test
// functions.
class RunsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<tavolin_test::Dovecot> server_;

    // Profile name and mail user are separate, so that a profile called "Ähre" can log in as
    // "dora" and be recognised in the server's log.
    fs::path dovecot_profile(const std::string& name, const std::string& user) {
        const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(name);
        tavolin_test::make_profile(dir, *server_, user, "geheim");
        return dir;
    }
    // The last two values never matter here: with a closed port or a stalled greeting the run does
    // not get as far as logging in.
    static fs::path scripted_profile(const std::string& name, int port) {
        const fs::path dir = gui::PROFILES_DIR() / tavolin::u8path(name);
        tavolin_test::make_profile(dir, "localhost", port, "x", "y");
        return dir;
    }

private slots:
    void initTestCase() {
        server_ = std::make_unique<tavolin_test::Dovecot>();
        // All users first: Dovecot reads its user file at most once a second.
        for (const char* u : {"anna", "bernd", "carla", "dora", "viele", "schluss"}) server_->add_user(u, "geheim");
        server_->append_many("anna", "INBOX", {{mail("Eins"), OLD_DATE, {}}, {mail("Zwei"), OLD_DATE, {}}});
        server_->append("bernd", "INBOX", mail("Drei"), OLD_DATE);
        server_->append("carla", "INBOX", mail("Vier"), OLD_DATE);
        // 1500 mails keep a run busy long enough to be stopped in the middle, with some moved and
        // some left.
        for (const char* u : {"viele", "schluss"}) {
            std::vector<tavolin_test::Dovecot::Seed> seeds;
            for (int i = 0; i < 1500; ++i) seeds.push_back({mail("Nr " + std::to_string(i)), OLD_DATE, {}});
            server_->append_many(u, "INBOX", seeds);
        }
    }
    void init() {
        reset();
        // This is how long one "minute" of the interval lasts. With 100 here and a setting of 1,
        // an automatic run is due after 100 ms.
        gui::RunController::setIntervalMinuteMs(60000);
        gui::RunController::setReportIntervalMs(100);
    }
    void cleanupTestCase() { server_.reset(); }

    // Each button gives one warning, and without a "Starte" entry it is clear that no run was
    // begun.
    void no_profile_shows_only_the_warning() {
        Window w;
        w.button("run_preview_button")->click();
        w.button("run_now_button")->click();
        const gui::ScriptedUiPrompts::Shown warn{gui::UiPrompts::Kind::Warning, "Kein Profil",
                                                 "Bitte zuerst ein Profil auswählen."};
        QCOMPARE(w.prompts->shown, (std::vector<gui::ScriptedUiPrompts::Shown>{warn, warn}));
        QVERIFY(!panel(*w.app).contains("Starte"));
    }

    void invalid_form_logs_no_start_line() {
        const fs::path dir = dovecot_profile("anna", "anna");
        Window w;
        w.settings()->refreshProfileList(std::string("anna"));
        // The run saves the form first, so a port that is no number stops it at validation: one
        // box, no start entry and no activity.log.
        w.edit("imap_port")->setText("kein Port");
        w.button("run_preview_button")->click();
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Ungültige Eingabe"));
        QVERIFY(!panel(*w.app).contains("Starte"));
        QVERIFY(log_lines(dir).empty());
    }

    void preview_then_real_run_show_exactly_the_runs_lines() {
        const fs::path dir = dovecot_profile("anna", "anna");
        // Removed so that its return proves the typed password was stored; the run then has to log
        // in with it.
        fs::remove(dir / "cred.bin");
        Window w;
        w.settings()->refreshProfileList(std::string("anna"));
        w.edit("password")->setText("geheim");
        // Cleared after the load, because the panel is compared as a whole below.
        w.log()->clear();

        // The form is saved before the run: the typed password is stored, the field emptied.
        w.button("run_preview_button")->click();
        QVERIFY(fs::exists(dir / "cred.bin"));
        QVERIFY(w.edit("password")->text().isEmpty());
        // Still inside the same turn of the event loop, so the run's own lines cannot be there yet
        // and the text is exact.
        QCOMPARE(panel(*w.app), QString("Passwort gespeichert.\nProfil 'anna' gespeichert.\nStarte Testlauf ...\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->busy(), 20000);
        auto lines = log_lines(dir);
        QVERIFY(!lines.empty());
        // No activity.log before: every line of the first run is shown, as one entry.
        QCOMPARE(panel(*w.app), "Passwort gespeichert.\nProfil 'anna' gespeichert.\nStarte Testlauf ...\n" +
                                    joined(lines) + "\n");
        QVERIFY(panel(*w.app).contains("[Testlauf] "));
        // The trial run leaves both mails on the server.
        QCOMPARE(server_->messages("anna", "INBOX").size(), std::size_t(2));

        // The log is appended to, so the old length is the index of the second run's first line.
        const std::size_t before = lines.size();
        w.log()->clear();
        w.button("run_now_button")->click();
        QCOMPARE(panel(*w.app), QString("Profil 'anna' gespeichert.\nStarte Archivierung ...\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->busy(), 20000);
        lines = log_lines(dir);
        QVERIFY(lines.size() > before);
        QCOMPARE(panel(*w.app), "Profil 'anna' gespeichert.\nStarte Archivierung ...\n" + joined(lines, before) + "\n");
        QVERIFY(!panel(*w.app).contains("[Testlauf]"));
        QCOMPARE(server_->messages("anna", "INBOX").size(), std::size_t(0));
        QVERIFY(!w.runs()->manualRunning());
    }

    void unreachable_server_shows_the_connection_line_and_the_error() {
        const fs::path dir = scripted_profile("weg", closed_port());
        Window w;
        w.settings()->refreshProfileList(std::string("weg"));
        w.log()->clear();
        w.button("run_now_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->busy(), 20000);
        const auto lines = log_lines(dir);
        // One line for the attempt to connect and one for the error; nothing else may be written
        // when the server cannot be reached.
        QCOMPARE(lines.size(), std::size_t(2));
        QVERIFY(STAMP.match(QString::fromStdString(lines[0])).hasMatch());
        // The window's error line carries no time stamp.
        QVERIFY(QString::fromStdString(lines[1]).startsWith("FEHLER: ConnectionRefusedError('"));
        // run_entries drops the entries of saving the form, so what remains must be the start line
        // and the file's two lines.
        QCOMPARE(run_entries(*w.app), "Starte Archivierung ...\n" + joined(lines) + "\n");
        // Lines are ended by CR LF like every line of the file.
        QVERIFY(tavolin::read_file(dir / "activity.log").ends_with("')\r\n"));
    }

    void a_second_press_during_a_run_starts_nothing() {
        // Held by pointer so that the test can make the server vanish at a moment of its choosing.
        // Its single step stalls, which leaves the run hanging.
        auto stalled = std::make_unique<ScriptedImapServer>(
            std::vector<ScriptStep>{{"", "", ScriptStep::Then::Stall}}, "");
        const fs::path dir = scripted_profile("haengt", stalled->port());
        Window w;
        w.settings()->refreshProfileList(std::string("haengt"));
        w.log()->clear();
        w.button("run_now_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!log_lines(dir).empty(), 10000);  // the run waits for the greeting
        // The buttons that would start it again are off while it runs; "Abbrechen" is on.
        QVERIFY(!w.button("run_preview_button")->isEnabled());
        QVERIFY(!w.button("run_now_button")->isEnabled());
        QVERIFY(w.button("run_cancel_button")->isEnabled());
        // isHidden looks at the widget's own flag. isVisible would be false in any case, as this
        // window is never shown.
        QVERIFY(!w->findChild<QWidget*>("run_progress_row")->isHidden());
        w.button("run_now_button")->click();  // off: nothing happens
        // Pressed anyway (the buttons forced on), the guard refuses the same profile.
        for (const char* name : {"run_preview_button", "run_now_button"}) {
            w.button(name)->setEnabled(true);
            w.button(name)->click();
        }
        const QString refused =
            QStringLiteral("Für das Profil 'haengt' läuft bereits ein Lauf – bitte warten, bis er beendet ist.");
        // One refusal for each forced button, while the single "Starte" still belongs to the first
        // press.
        QCOMPARE(count_of(panel(*w.app), refused), 2);
        QCOMPARE(count_of(panel(*w.app), "Starte"), 1);

        stalled.reset();  // the server goes away: the run fails and ends
        QTRY_VERIFY_WITH_TIMEOUT(panel(*w.app).contains("FEHLER: "), 20000);
        QVERIFY(!w.runs()->manualRunning());
        QVERIFY(w.button("run_now_button")->isEnabled());
        QVERIFY(w->findChild<QWidget*>("run_progress_row")->isHidden());
        // Once it has ended, the profile can run again.
        w.button("run_preview_button")->click();
        QCOMPARE(count_of(panel(*w.app), "Starte Testlauf ..."), 1);
        // The server is gone by now, so this trial run fails at once and brings the second error.
        QTRY_COMPARE_WITH_TIMEOUT(count_of(panel(*w.app), "FEHLER: "), 2, 20000);
    }

    void a_run_whose_log_is_gone_still_reports_its_end() {
        auto stalled = std::make_unique<ScriptedImapServer>(
            std::vector<ScriptStep>{{"", "", ScriptStep::Then::Stall}}, "");
        const fs::path dir = scripted_profile("verschwindet", stalled->port());
        Window w;
        w.settings()->refreshProfileList(std::string("verschwindet"));
        w.log()->clear();
        w.button("run_now_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!log_lines(dir).empty(), 10000);
        fs::remove_all(dir);  // the error line has nowhere to go
        stalled.reset();
        // Panel lines normally come from activity.log. With the folder deleted this entry takes
        // their place, so the user still learns that the run is over.
        QTRY_VERIFY_WITH_TIMEOUT(panel(*w.app).contains("Der Lauf ist beendet, aber das Protokoll des Profils ist "
                                                        "nicht zugänglich: FileNotFoundError("),
                                 20000);
        QVERIFY(!w.runs()->manualRunning());
    }

    void a_run_held_elsewhere_is_reported_as_the_runs_error() {
        ScriptedImapServer stalled({{"", "", ScriptStep::Then::Stall}}, "");
        const fs::path dir = scripted_profile("belegt", stalled.port());
        // Another run of the same profile in this process, e.g. an automatic one.
        std::thread other([dir] {
            // Calls the engine directly, past RunController, so the window's own guard knows
            // nothing of this run and the engine must refuse the second one. The run ends in an
            // exception when the server goes away; leaving a thread's function, it would end the
            // process.
            try {
                engine::run(dir);
            } catch (...) {
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(!log_lines(dir).empty(), 10000);
        Window w;
        w.settings()->refreshProfileList(std::string("belegt"));
        w.log()->clear();
        w.button("run_now_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(panel(*w.app).contains("FEHLER: "), 20000);
        const auto lines = log_lines(dir);
        // The message itself contains single quotes, so the error text may be wrapped in either
        // kind of quotes; both are accepted.
        QVERIFY(QString::fromStdString(lines.back()).startsWith("FEHLER: RunInProgressError('Für das Profil 'belegt'") ||
                QString::fromStdString(lines.back()).startsWith("FEHLER: RunInProgressError(\"Für das Profil 'belegt'"));
        QVERIFY(run_entries(*w.app).endsWith(QString::fromStdString(lines.back()) + "\n"));
        QVERIFY(fs::exists(dir / "config.json"));
        // Joining would wait for ever: the run hangs until `stalled` is destroyed, and that
        // happens only when this function returns. The thread holds its own copy of dir, so it may
        // outlive the function.
        other.detach();
    }

    void interval_state_comes_from_the_settings_store() {
        app_settings::save_auto_interval_enabled(true);
        app_settings::save_auto_interval_minutes(7);
        gui::RunController::setIntervalMinuteMs(1000);
        {
            // Started before the window exists, so it has run at least as long as the countdown.
            // If it reads 120 ms, the next run must be between 6830 and 7000 ms away (7 minutes of
            // 1000 ms, less 120, less 50 of slack).
            QElapsedTimer since_start;
            since_start.start();
            Window w;
            QVERIFY(w.check("auto_interval_var")->isChecked());
            QCOMPARE(w.edit("auto_interval_minutes_var")->text(), QString("7"));
            const auto next = w.runs()->nextAutomaticRun();
            QVERIFY2(next && *next <= 7000 && *next >= 7000 - since_start.elapsed() - 50, qPrintable(QString("%1 %2").arg(next.value_or(-1)).arg(since_start.elapsed())));
            QVERIFY(!w.runs()->autoRunning());  // the first run comes a period after start

            // Attached after the window has armed itself at start. Switching off emits nothing, so
            // the count of 1 is the switching on.
            QSignalSpy armed(w.runs(), &gui::RunController::intervalArmed);
            w.check("auto_interval_var")->setChecked(false);
            QVERIFY(!app_settings::get_auto_interval_enabled());
            QVERIFY(!w.runs()->nextAutomaticRun());
            w.check("auto_interval_var")->setChecked(true);
            QVERIFY(app_settings::get_auto_interval_enabled());
            QCOMPARE(armed.count(), 1);
            QCOMPARE(armed.last().at(0).toLongLong(), 7000LL);
            QVERIFY(w.runs()->nextAutomaticRun());
        }
        app_settings::save_auto_interval_enabled(false);
        // The first window was destroyed at the end of the block, so this one has to take its
        // state from the store.
        Window w;
        QVERIFY(!w.check("auto_interval_var")->isChecked());
        QVERIFY(!w.runs()->nextAutomaticRun());
    }

    void minutes_field_checks_stores_and_rearms() {
        app_settings::save_auto_interval_minutes(7);
        gui::RunController::setIntervalMinuteMs(1000);
        Window w;
        w.check("auto_interval_var")->setChecked(true);
        QLineEdit* field = w.edit("auto_interval_minutes_var");
        // Created after the interval was switched on, so the count starts at zero and shows
        // re-arming only.
        QSignalSpy armed(w.runs(), &gui::RunController::intervalArmed);

        // Besides zero, negative numbers, words and blanks, the list has a fraction and a number
        // too large for an int; each must be refused in the same way.
        for (const char* bad : {"0", "-5", "Wort", "", "  ", "1.5", "99999999999"}) {
            w.prompts->shown.clear();
            field->setText(QString::fromUtf8(bad));
            QTest::keyClick(field, Qt::Key_Return);
            QCOMPARE(w.prompts->shown, (std::vector<gui::ScriptedUiPrompts::Shown>{
                                           {gui::UiPrompts::Kind::Error, "Ungültige Eingabe",
                                            "Bitte eine ganze Zahl ab 1 eingeben."}}));
            // The field falls back to the stored value, so the bad text does not stay behind.
            QCOMPARE(field->text(), QString("7"));
            QCOMPARE(app_settings::get_auto_interval_minutes(), 7);
            QCOMPARE(armed.count(), 0);  // the countdown goes on
            QVERIFY(w.runs()->nextAutomaticRun());
        }

        w.prompts->shown.clear();
        // Blanks around the number and a leading plus are accepted: " +3 " is stored as 3 and arms
        // 3 × 1000 ms.
        field->setText(" +3 ");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(app_settings::get_auto_interval_minutes(), 3);
        QCOMPARE(armed.count(), 1);
        QCOMPARE(armed.last().at(0).toLongLong(), 3000LL);
        // Leaving the field confirms the same value again and restarts the countdown.
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        // Sent directly, because the window is not shown and the field has no real focus to lose.
        QApplication::sendEvent(field, &out);
        QCOMPARE(armed.count(), 2);
        QVERIFY(w.prompts->shown.empty());

        // With the switch off a valid value is stored and nothing is armed.
        w.check("auto_interval_var")->setChecked(false);
        field->setText("9");
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(app_settings::get_auto_interval_minutes(), 9);
        // Still the 2 from before: neither switching off nor the new value armed anything.
        QCOMPARE(armed.count(), 2);
        QVERIFY(!w.runs()->nextAutomaticRun());
    }

    void automatic_run_goes_through_every_profile_in_code_point_order() {
        // The profiles are created in another order than the expected one, and each real one has
        // its own user. Sorting without regard to case, or by language, would put "alpha" before
        // "Beta".
        const fs::path alpha = dovecot_profile("alpha", "bernd");
        const fs::path beta = dovecot_profile("Beta", "carla");
        const fs::path ahre = dovecot_profile("Ähre", "dora");
        const fs::path zeta = scripted_profile("Zeta", closed_port());
        fs::create_directories(gui::PROFILES_DIR());
        // A plain file among the profile folders; it must not be counted, or the total below would
        // be 5.
        tavolin::write_file_replace(gui::PROFILES_DIR() / "keine_mappe.txt", "x");
        gui::RunController::setIntervalMinuteMs(100);
        app_settings::save_auto_interval_minutes(1);
        Window w;
        w.log()->clear();
        w.check("auto_interval_var")->setChecked(true);
        // One run only: switched off as soon as it has begun.
        QTRY_VERIFY_WITH_TIMEOUT(w.runs()->autoRunning(), 10000);
        w.check("auto_interval_var")->setChecked(false);
        QTRY_VERIFY_WITH_TIMEOUT(DONE.match(panel(*w.app)).hasMatch(), 30000);
        const auto done = DONE.match(panel(*w.app));
        // Group 1 of DONE is the number of profiles. Groups 2 and 3, the number and names of the
        // failed ones, are filled only in the form that reports failures.
        QCOMPARE(done.captured(1), QString("4"));
        // The failed profile is named in the panel, with its error.
        QCOMPARE(done.captured(2), QString("1"));
        QVERIFY2(done.captured(3).startsWith("Zeta: ConnectionRefusedError("), qPrintable(done.captured(3)));
        // Waited for separately, since the completion entry may appear before the controller
        // clears its mark.
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->autoRunning(), 30000);

        QCOMPARE(server_->messages("bernd", "INBOX").size(), std::size_t(0));
        QCOMPARE(server_->messages("carla", "INBOX").size(), std::size_t(0));
        // "Ähre" comes after the failing "Zeta", so a log in its folder shows that the failure did
        // not end the round.
        QVERIFY(!log_lines(ahre).empty());
        // A profile that fails gets its own error line; the ones after it still run.
        const auto failed = log_lines(zeta);
        // Automatic runs mark their error line with "(Auto-Intervall)", which manual runs do not.
        QVERIFY(QString::fromStdString(failed.back()).startsWith("FEHLER (Auto-Intervall): ConnectionRefusedError("));
        // The engine's lines are in the files, not in the panel.
        QVERIFY(!panel(*w.app).contains("FEHLER"));
        QVERIFY(!panel(*w.app).contains("alpha:"));
        QVERIFY(!panel(*w.app).contains("Verbinde"));
        // "Beta" < "Zeta" < "alpha" < "Ähre", as the server saw the logins.
        const std::string log = server_->log_text();
        // The offsets of the first logins stand for the order in time. "Zeta" is missing because
        // it never reaches this server. The check against npos is needed: npos is the largest
        // value, so a missing "dora" would pass as being last.
        const auto carla = log.find("user=<carla>"), bernd = log.find("user=<bernd>"), dora = log.find("user=<dora>");
        QVERIFY(carla != std::string::npos && bernd != std::string::npos && dora != std::string::npos);
        QVERIFY(carla < bernd);
        QVERIFY(bernd < dora);
    }

    void automatic_run_without_profiles_counts_zero() {
        gui::RunController::setIntervalMinuteMs(50);
        app_settings::save_auto_interval_minutes(1);
        Window w;
        w.log()->clear();
        w.check("auto_interval_var")->setChecked(true);
        // An empty round is still reported as completed, with 0 and without a failure part.
        QTRY_VERIFY_WITH_TIMEOUT(DONE.match(panel(*w.app)).hasMatch(), 10000);
        w.check("auto_interval_var")->setChecked(false);
        QCOMPARE(DONE.match(panel(*w.app)).captured(1), QString("0"));
    }

    void ticks_during_a_run_only_rearm_and_switching_off_lets_it_finish() {
        auto stalled = std::make_unique<ScriptedImapServer>(
            std::vector<ScriptStep>{{"", "", ScriptStep::Then::Stall}}, "");
        const fs::path dir = scripted_profile("langsam", stalled->port());
        gui::RunController::setIntervalMinuteMs(50);
        app_settings::save_auto_interval_minutes(1);
        Window w;
        w.log()->clear();
        w.check("auto_interval_var")->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(w.runs()->autoRunning(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!log_lines(dir).empty(), 10000);
        // Many periods pass while the run hangs: no second run is started.
        QSignalSpy ticks(w.runs(), &gui::RunController::intervalArmed);
        QTest::qWait(400);
        // 400 ms hold about eight periods of 50 ms; asking for three leaves room for a slow
        // machine.
        QVERIFY(ticks.count() >= 3);
        QVERIFY(w.runs()->autoRunning());
        QVERIFY(!panel(*w.app).contains("Automatischer Lauf"));
        // The main window shows where the automatic run stands, with its "Abbrechen".
        QVERIFY(!w.child<QWidget>("main_run_progress_row")->isHidden());
        QVERIFY2(w.label("main_run_progress_label")->toolTip().startsWith("Automatischer Lauf, Profil 1 von 1 (langsam)"),
                 qPrintable(w.label("main_run_progress_label")->toolTip()));
        QVERIFY(w.button("main_run_cancel_button")->isEnabled());

        // Switched off during the run: it finishes and reports, no further run follows.
        w.check("auto_interval_var")->setChecked(false);
        // Switching off cancels the next start only; the run in progress is left alone.
        QVERIFY(!w.runs()->nextAutomaticRun());
        stalled.reset();
        QTRY_VERIFY_WITH_TIMEOUT(DONE.match(panel(*w.app)).hasMatch(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->autoRunning(), 5000);
        QVERIFY(w.child<QWidget>("main_run_progress_row")->isHidden());
        // About six periods, long enough for a run started by mistake to leave a second entry.
        QTest::qWait(300);
        QCOMPARE(count_of(panel(*w.app), "Automatischer Lauf"), 1);
        const auto lines = log_lines(dir);
        QCOMPARE(count_of(joined(lines), "FEHLER (Auto-Intervall): "), 1);
        // If a tick had tried to start this profile again, the engine's refusal would stand in its
        // log.
        QVERIFY(!joined(lines).contains("RunInProgressError"));

        // Switched on again, the next run starts at a tick after the previous one ended (runs
        // against the closed port end at once, so more may follow before the count is looked at).
        w.check("auto_interval_var")->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(count_of(panel(*w.app), "Automatischer Lauf") >= 2, 20000);
        w.check("auto_interval_var")->setChecked(false);
    }

    // A long run shows its progress and its lines while it works; "Abbrechen" stops it between
    // mails, and every mail it moved can be found.
    void a_run_shows_progress_and_lines_and_stops_cleanly_when_cancelled() {
        dovecot_profile("viele", "viele");
        // Zero lets progress reports through without a pause, so the handler below can catch the
        // run half-way.
        gui::RunController::setReportIntervalMs(0);
        Window w;
        w.settings()->refreshProfileList(std::string("viele"));
        w.log()->clear();
        // Recorded in the handler and checked after the run: had the condition never been met,
        // both would still be false and the test would fail.
        bool lines_during_run = false, bar_during_run = false;
        // The window is the context object, so the handler runs in its thread, where widgets may
        // be touched, and the connection ends with it.
        QObject::connect(w.runs(), &gui::RunController::progress, w.app.get(),
                         [&](const gui::RunStatus& s) {
                             // The first lines come once the first group of mails is moved.
                             if (s.found > 0 && !s.cancelling && panel(*w.app).contains("Archiviert: INBOX UID ")) {
                                 // Both progress bars must show the reported number. Once
                                 // "Abbrechen" is pressed, s.cancelling keeps later reports from
                                 // overwriting the flags.
                                 bar_during_run = w.child<QProgressBar>("run_progress_bar")->maximum() == 1500 &&
                                                  w.child<QProgressBar>("run_progress_bar")->value() == s.done &&
                                                  w.child<QProgressBar>("main_run_progress_bar")->value() == s.done &&
                                                  w.label("run_progress_label")->text().contains(" von 1500 Mail(s)");
                                 lines_during_run = !panel(*w.app).contains("Abgebrochen") &&
                                                    !panel(*w.app).contains("Fertig");
                                 w.button("run_cancel_button")->click();
                             }
                         });
        w.button("run_now_button")->click();
        // A run may stop so quickly that the cancelling state is over before it is polled, so an
        // ended run is accepted too.
        QTRY_VERIFY_WITH_TIMEOUT(w.runs()->cancelling() || !w.runs()->busy(), 30000);
        QVERIFY(w.button("run_cancel_button")->text() == "Wird abgebrochen …" || !w.runs()->busy());
        QTRY_VERIFY_WITH_TIMEOUT(!w.runs()->busy(), 30000);
        QVERIFY(bar_during_run);
        QVERIFY(lines_during_run);
        const QString text = panel(*w.app);
        // The entry must be the panel's last. It names all 1500 mails as checked, while the number
        // archived depends on when the cancel took effect.
        QVERIFY2(text.contains(QRegularExpression("Abgebrochen\\. 1500 Mail\\(s\\) geprüft, \\d+ archiviert – die "
                                                  "übrigen Mails bleiben auf dem Server\\.\\n$")),
                 qPrintable(text.right(300)));
        // Moved mails land in the trash folder. More than none and fewer than all means the run
        // stopped in between, and each must have its "Archiviert" line.
        const auto trash = server_->messages("viele", "INBOX.Trash");
        QVERIFY(!trash.empty());
        QVERIFY(trash.size() < 1500);
        QCOMPARE(count_of(text, "Archiviert: INBOX UID "), static_cast<int>(trash.size()));
        engine::SearchQuery all;
        all.subject = "Nr";
        // "Nr" is in each seeded subject, so the search should find as many mails as were moved.
        // It returns at most MAX_SEARCH_RESULTS rows, hence the min.
        QCOMPARE(engine::search_archive(gui::PROFILES_DIR() / "viele", all).rows.size(),
                 std::min<std::size_t>(trash.size(), engine::MAX_SEARCH_RESULTS));
        QVERIFY(w.button("run_now_button")->isEnabled());
        QVERIFY(w->findChild<QWidget*>("run_progress_row")->isHidden());
    }

    // Closing the window during a run asks first; stopping lets the folder in progress keep
    // its index rows before the window goes.
    void closing_during_a_run_asks_and_stops_it_cleanly() {
        dovecot_profile("schluss", "schluss");
        gui::RunController::setReportIntervalMs(0);
        Window w;
        // Shown here, unlike in most tests, because closing and isVisible are what is being
        // tested.
        w->show();
        w.settings()->refreshProfileList(std::string("schluss"));
        int closes = 0;
        QObject::connect(w.runs(), &gui::RunController::progress, w.app.get(),
                         [&](const gui::RunStatus& s) {
                             // Waits until 30 mails are done, so that there is something to keep,
                             // and lets the closing happen once.
                             if (s.found <= 0 || s.done < 30 || closes > 0) return;
                             // Raised before close(), so that a progress report delivered
                             // meanwhile cannot enter this part again.
                             ++closes;
                             w.prompts->yes_no_answers = {false};  // "Weiterlaufen lassen"
                             // "Weiterlaufen lassen" refuses the close event: the window stays and
                             // the run goes on.
                             QVERIFY(!w->close());
                             QVERIFY(w->isVisible());
                             w.prompts->yes_no_answers = {true};  // "Abbrechen und beenden"
                             QVERIFY(!w->close());                 // it closes once the run has stopped
                             // A failing QVERIFY leaves only this lambda, not the test. Reaching 2
                             // proves that the checks above were passed.
                             ++closes;
                         });
        w.button("run_now_button")->click();
        QTRY_VERIFY_WITH_TIMEOUT(!w->isVisible(), 30000);
        QCOMPARE(closes, 2);
        QVERIFY(!w.runs()->busy());
        const auto questions = w.prompts->choice_buttons;
        QCOMPARE(questions.size(), std::size_t(2));
        // The first of the pair is the button that means yes, the second the one that means no.
        QCOMPARE(questions[0].first, QString("Abbrechen und beenden"));
        QCOMPARE(questions[0].second, QString("Weiterlaufen lassen"));
        QVERIFY(w.prompts->shown.back().text.startsWith("Ein Archivierungslauf läuft noch …"));
        const auto trash = server_->messages("schluss", "INBOX.Trash");
        QVERIFY(!trash.empty());
        QVERIFY(trash.size() < 1500);
        // What has left INBOX must be in the trash folder, so a cancelled run neither loses nor
        // doubles a mail.
        QCOMPARE(server_->messages("schluss", "INBOX").size() + trash.size(), std::size_t(1500));
        engine::SearchQuery all;
        all.subject = "Nr";
        QCOMPARE(engine::search_archive(gui::PROFILES_DIR() / "schluss", all).rows.size(),
                 std::min<std::size_t>(trash.size(), engine::MAX_SEARCH_RESULTS));
        // The closing line is in the file, so the run ended in order before the window went.
        QVERIFY(QString::fromStdString(log_lines(gui::PROFILES_DIR() / "schluss").back()).contains("Abgebrochen. "));
    }

    void closing_without_a_run_asks_nothing() {
        Window w;
        w->show();
        // Without a run the close is accepted at once, with no question.
        QVERIFY(w->close());
        QVERIFY(w.prompts->shown.empty());
    }

    void automatic_run_that_cannot_list_profiles_says_so_and_clears_its_mark() {
        Window w;
        // The profiles folder is replaced by a plain file of the same name, so listing it fails
        // before any profile is reached.
        fs::remove_all(gui::PROFILES_DIR());
        tavolin::write_file_replace(gui::PROFILES_DIR(), "kein Ordner");
        w.log()->clear();
        // Called directly, so the test needs neither the switch nor a wait for the interval.
        w.runs()->startAuto(gui::PROFILES_DIR());
        QTRY_VERIFY(!w.runs()->autoRunning());
        QTRY_VERIFY(panel(*w.app).contains("Uhr abgebrochen: NotADirectoryError("));
        // "abgebrochen" must not pass for the completion entry, which says "abgeschlossen" and
        // gives a count.
        QVERIFY(!DONE.match(panel(*w.app)).hasMatch());
        // Frees the path, so that a folder can be created there again.
        fs::remove(gui::PROFILES_DIR());
    }
};

// As in the program itself: a peer that went away must not end the process.
int main(int argc, char** argv) {
#ifdef SIGPIPE
    // By default, writing to a socket whose peer has closed ends the process. With the signal
    // ignored the write fails with EPIPE, and the run can report it as an error.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Must come before QApplication, which reads its environment, such as the choice of platform
    // plugin, while it is constructed.
    gui_test::prepare_environment();
    auto args = gui_test::qt_arguments(argc, argv);
    // The last entry of args is left out of the count, as argv ends with a null pointer that argc
    // does not include. It has to be a named variable: QApplication keeps a reference to it for
    // its whole life.
    int qt_argc = static_cast<int>(args.size()) - 1;
    QApplication app(qt_argc, args.data());
    gui_test::after_application();
    RunsTest tc;
    return gui_test::exec_tests(tc, qt_argc, args.data());
}
#include "runs_test.moc"
