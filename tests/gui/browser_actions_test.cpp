// Actions on the selected mail: refresh, open, integrity, restore, attachments.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui_fixture.hpp"
#include "tests/support/dovecot.hpp"

using namespace gui_test;
using Strings = std::vector<std::string>;
using engine::CheckResult;

namespace {

// Shorthands for the three outcomes of one comparison: the hash matches, it differs, or there is
// no stored hash to compare with. CheckResult takes the index first and the log second, so {T, N}
// reads as "index agrees, log has no entry".
const std::optional<bool> T = true, F = false, N = std::nullopt;

// Common start of the three good verdicts. The caller adds the bracketed ending that names which
// source was compared, including its leading space.
QString green(const char* ending) { return QString("✓ Datei unverändert seit Archivierung") + ending; }

}  // namespace

// Except for the two slots that call a text function directly, the tests put profiles and mails on
// disk, then open a Window and press its buttons by object name. The mails must exist before the
// Window is built, because the list it shows at the start is what the row numbers refer to.
// Message boxes, file choosers and the opening of files go through w.prompts, which hands out the
// scripted answers and records what was asked and opened.
class BrowserActionsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test slot. Several tests create a profile named "P" with
    // mails of their own and address them by row, so nothing may be left over from the test
    // before.
    void init() { reset(); }

    // The table holds all nine pairs of the three outcomes. A match on one side and a mismatch on
    // the other is a conflict, whichever side differs; a mismatch with no match beside it means
    // the file was changed; a match with no mismatch is green; two missing values give the grey
    // text.
    void integrity_verdicts() {
        const QString none = "Kein gespeicherter Prüfwert vorhanden (weder im Index noch im unabhängigen "
                             "Integritätslog) — vor diesem Feature archiviert.";
        const QString conflict = "⚠ Widerspruch zwischen Index und unabhängigem Integritätslog — möglicherweise "
                                 "wurde die Datei nachträglich manipuliert und der Index-Hash mit angepasst.";
        const QString differs = "⚠ Datei weicht vom gespeicherten Prüfwert ab — vermutlich manipuliert.";
        const struct {
            std::optional<bool> index, log;
            QString text;
            const char* color;
        } cases[] = {
            {T, T, green(" (Index und unabhängiges Integritätslog stimmen überein)."), "#2e7d32"},
            {T, N, green(" (nur gegen Index geprüft, kein Log-Eintrag vorhanden)."), "#2e7d32"},
            {N, T, green(" (nur gegen unabhängiges Integritätslog geprüft)."), "#2e7d32"},
            {T, F, conflict, "#c0392b"},
            {F, T, conflict, "#c0392b"},
            {F, F, differs, "#c0392b"},
            {F, N, differs, "#c0392b"},
            {N, F, differs, "#c0392b"},
            {N, N, none, "#888"},
        };
        for (const auto& c : cases) {
            const auto v = gui::integrity_verdict(CheckResult{c.index, c.log});
            QCOMPARE(v.text, c.text);
            QCOMPARE(v.color, QString(c.color));
        }
    }

    // Takes the verdicts through the window: the hash of the file on disk is compared with the
    // index row and the integrity log, and the label shows text and colour. The dates fall from
    // the first mail to the third, in step with rows 0 to 2.
    void integrity_check_of_the_selected_mail() {
        make_profile("P");
        const std::string eml = make_eml("Prüfung", "Inhalt");
        const std::string sha = engine::sha256_hex(eml);
        // Mail a has its hash in the index and, below, in the log; b has none in the index, so
        // only the log can vouch for it; c has one in the index only. That gives the pairs {T, T},
        // {N, T} and, once c is changed, {F, N}.
        const auto paths = add_mails("P", {{"A/2024-01-01_a.eml", "A", "a", {}, {}, "2024-01-03", false, sha, eml},
                                           {"A/2024-01-01_b.eml", "A", "b", {}, {}, "2024-01-02", false, std::nullopt, eml},
                                           {"A/2024-01-01_c.eml", "A", "c", {}, {}, "2024-01-01", false, sha, eml}});
        engine::append_integrity_log(gui::PROFILES_DIR() / "P", tavolin::u8path(paths[0]), sha);
        engine::append_integrity_log(gui::PROFILES_DIR() / "P", tavolin::u8path(paths[1]), sha);
        // Changes the file after its hash was taken from the unchanged bytes, so the index value
        // no longer fits. As c has no log entry, the verdict is "differs" and not "conflict".
        tavolin::write_file_replace(tavolin::u8path(paths[2]), eml + "verändert");
        Window w;
        const struct {
            int row;
            QString text;
            const char* color;
        } cases[] = {
            {0, green(" (Index und unabhängiges Integritätslog stimmen überein)."), "#2e7d32"},
            {1, green(" (nur gegen unabhängiges Integritätslog geprüft)."), "#2e7d32"},
            {2, "⚠ Datei weicht vom gespeicherten Prüfwert ab — vermutlich manipuliert.", "#c0392b"},
        };
        for (const auto& c : cases) {
            select_row(*w.app, c.row);
            // From the second pass on this shows that the former row's verdict is gone before the
            // button is pressed, so the text compared next can only come from this press.
            QVERIFY(w.label("integrity_label")->text().isEmpty());
            QTest::mouseClick(w.button("integrity_button"), Qt::LeftButton);
            QCOMPARE(w.label("integrity_label")->text(), c.text);
            QVERIFY(w.label("integrity_label")->styleSheet().contains(c.color));
        }
        select_row(*w.app, 0);
        QVERIFY(w.label("integrity_label")->text().isEmpty());  // emptied by a new selection
    }

    // The totals are files checked, new or changed, and removed, in that order: {5, 2, 3} becomes
    // "2 neu/geändert, 5 geprüft, 3 entfernt". The removed part is left out when it is zero. With
    // failures the counts move into brackets, the errors are joined by "; " and no full stop
    // follows them.
    void refresh_message_forms() {
        const struct {
            gui::RefreshTotals totals;
            Strings failures;
            QString expected;
        } cases[] = {
            {{5, 0, 0}, {}, "Index aktualisiert: 0 neu/geändert, 5 geprüft."},
            {{5, 2, 3}, {}, "Index aktualisiert: 2 neu/geändert, 5 geprüft, 3 entfernt."},
            {{4, 1, 0}, {"B: OSError('x')"}, "Index aktualisiert (1 neu/geändert, 4 geprüft), Fehler bei: B: OSError('x')"},
            {{0, 0, 0},
             {"A: e1", "B: e2", "C: e3"},
             "Index aktualisiert (0 neu/geändert, 0 geprüft), Fehler bei: A: e1; B: e2; C: e3"},
        };
        for (const auto& c : cases) QCOMPARE(gui::refresh_message(c.totals, c.failures), c.expected);
    }

    // One refresh covers both profiles. The broken one must end up as an error in the message
    // while the two files of the good one are still indexed and counted.
    void refresh_of_all_profiles_goes_on_after_a_failed_one() {
        make_profile("Gut");
        for (const char* n : {"a", "b"}) {
            fs::create_directories(archive_dir("Gut") / "Anna");
            // Gives "2024-01-01_a.eml" and "2024-01-02_b.eml". The files are only written to the
            // archive folder and not added to the index, which is why the window starts with "0
            // Treffer." and the refresh counts both as new.
            tavolin::write_file_replace(archive_dir("Gut") / "Anna" / (std::string("2024-01-0") + (n[0] == 'a' ? "1" : "2") + "_" + n + ".eml"),
                                        make_eml(n, "Text"));
        }
        make_profile("Kaputt");
        // The profile is made properly first and only then gets a config.json that does not parse,
        // so it is still found as a profile and fails when it is its turn.
        tavolin::write_file_replace(gui::PROFILES_DIR() / "Kaputt" / "config.json", "{ kein json");
        Window w;
        QCOMPARE(w.label("archive_status_label")->text(), QString("0 Treffer."));
        // An invalid date stops the follow-up search, so the refresh message stays readable.
        w.edit("search_date_from")->setText("kein Datum");
        QTest::mouseClick(w.button("rebuild_index_button"), Qt::LeftButton);
        QVERIFY(w.label("archive_status_label")->text().startsWith("Aktualisiere Index"));
        QTRY_VERIFY_WITH_TIMEOUT(w.label("archive_status_label")->text().startsWith("Index aktualisiert"), 20000);
        const QString msg = w.label("archive_status_label")->text();
        QVERIFY2(msg.startsWith("Index aktualisiert (2 neu/geändert, 2 geprüft), Fehler bei: Kaputt: "), qPrintable(msg));
        QVERIFY2(!msg.endsWith("."), qPrintable(msg));
        // Shows that the follow-up search did start and was stopped at the date. Without the bad
        // date its hit count would replace the refresh message checked above.
        QCOMPARE(w.prompts->shown.back().text, QString("Bitte das Von-Datum als JJJJ-MM-TT eingeben."));

        // A second refresh finds nothing new and runs the search that shows the refreshed index.
        w.edit("search_date_from")->clear();
        // Narrows the refresh to the good profile, so no failure is left to report and the
        // follow-up search can end in a plain hit count.
        w.combo("archive_profile_combo")->setCurrentText("Gut");
        QTest::mouseClick(w.button("rebuild_index_button"), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(w.label("archive_status_label")->text(), QString("2 Treffer."), 20000);
    }

    // The bar counts the files checked of their total; the button stays off meanwhile, so
    // a second press starts no second refresh.
    void refresh_shows_files_checked_of_their_total() {
        make_profile("Viele");
        fs::create_directories(archive_dir("Viele") / "Anna");
        for (int i = 0; i < 60; ++i)
            tavolin::write_file_replace(archive_dir("Viele") / "Anna" / ("2024-01-01_" + std::to_string(i) + ".eml"),
                                        make_eml("Nr " + std::to_string(i), "Text"));
        Window w;
        auto* bar = w.child<QProgressBar>("refresh_progress_bar");
        QVERIFY(bar->isHidden());
        std::vector<std::pair<int, int>> shown;  // value, maximum
        // The maximum is read at the moment the value changes, so each recorded pair holds what
        // the bar showed then. The total therefore has to be set before the counting starts, or
        // (25, 60) would never be recorded.
        QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int v) { shown.emplace_back(v, bar->maximum()); });
        QTest::mouseClick(w.button("rebuild_index_button"), Qt::LeftButton);
        QVERIFY(!w.button("rebuild_index_button")->isEnabled());
        QVERIFY(!bar->isHidden());
        // Qt does not deliver mouse clicks to a disabled widget, so this press has no effect as
        // long as the button is off.
        QTest::mouseClick(w.button("rebuild_index_button"), Qt::LeftButton);
        // The hit count comes from the search that follows the refresh. Waiting for it means both
        // have ended before the bar and the button are checked.
        QTRY_VERIFY_WITH_TIMEOUT(w.label("archive_status_label")->text() == "60 Treffer.", 20000);
        QVERIFY(bar->isHidden());
        QVERIFY(w.button("rebuild_index_button")->isEnabled());
        // Only these two steps are required, after 25 and after 50 of the 60 files; other recorded
        // values do not fail the test. A second refresh would record (50, 60) again, which the
        // count below would notice.
        for (const auto& step : {std::make_pair(25, 60), std::make_pair(50, 60)})
            QVERIFY2(std::find(shown.begin(), shown.end(), step) != shown.end(), QTest::toString(shown.size()));
        // Each file was looked at once: one refresh ran.
        QCOMPARE(std::count(shown.begin(), shown.end(), std::make_pair(50, 60)), 1L);
    }

    void open_mail_and_its_failure() {
        make_profile("P");
        const auto paths = add_mails("P", {{"A/x.eml", "A", "x", {}, {}, "2024-01-02", false, std::nullopt, make_eml("x", "y")},
                                           {"A/y.eml", "A", "y", {}, {}, "2024-01-01", false, std::nullopt, make_eml("x", "y")}});
        // The mail stays in the index while its file is gone, so row 1 can still be selected but
        // not opened.
        fs::remove(tavolin::u8path(paths[1]));
        Window w;
        select_row(*w.app, 0);
        QTest::mouseClick(w.button("open_mail_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->opened_paths, std::vector<fs::path>({tavolin::u8path(paths[0])}));

        // The attempt is recorded in opened_paths even when it is told to fail. The two entries
        // expected at the end are the successful opening and this refused one.
        w.prompts->open_succeeds = false;
        QTest::mouseClick(w.button("open_mail_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        QVERIFY(w.prompts->shown[0].text.startsWith("Konnte Mail nicht öffnen:\n") && !w.prompts->shown[0].text.contains("OSError("));

        // Set back so that the next error can only come from the missing file and not from the
        // scripted refusal.
        w.prompts->open_succeeds = true;
        select_row(*w.app, 1);
        QTest::mouseClick(w.button("open_mail_button"), Qt::LeftButton);
        QVERIFY2(w.prompts->shown.back().text.startsWith("Konnte Mail nicht öffnen:\n") &&
                     !w.prompts->shown.back().text.contains("FileNotFoundError("),
                 qPrintable(w.prompts->shown.back().text));
        QCOMPARE(w.prompts->opened_paths.size(), std::size_t(2));  // a missing file never reaches the shell
    }

    // Opens attachments through the button and looks at the file handed to the shell: its cleaned
    // name, its content, and the folder made for it.
    void attachments_open_in_fresh_private_folders_under_clean_names() {
        make_profile("P");
        // The first name has characters that file names may not contain; the second has only
        // blanks and dots, so nothing usable remains and the fallback "anhang" is expected. The
        // third just adds to the count.
        const std::vector<std::pair<std::string, std::string>> atts = {
            {"Rechnung: 03/2024?.pdf", "PDF-Inhalt"}, {" ... ", "leer"}, {"bild.png", "PNG"}};
        add_mails("P", {{"A/m.eml", "A", "m", {}, {}, "2024-01-01", true, std::nullopt, make_eml("m", "t", atts)}});
        Window w;
        select_row(*w.app, 0);
        QCOMPARE(w.combo("attachment_combo")->count(), 3);

        // The first attachment is opened twice, with another in between, so that dirs[0] and
        // dirs[2] can be compared for the same file name.
        const struct {
            int index;
            std::string expected_name;
            std::string content;
        } cases[] = {
            {0, engine::safe_filename("Rechnung: 03/2024?.pdf", 120, "anhang"), "PDF-Inhalt"},
            {1, "anhang", "leer"},
            {0, engine::safe_filename("Rechnung: 03/2024?.pdf", 120, "anhang"), "PDF-Inhalt"},
        };
        std::vector<fs::path> dirs;
        for (const auto& c : cases) {
            w.combo("attachment_combo")->setCurrentIndex(c.index);
            QTest::mouseClick(w.button("attachment_open_button"), Qt::LeftButton);
            // The message argument can be evaluated even when the check holds, so shown[0] must
            // not be touched while the list is empty.
            QVERIFY2(w.prompts->shown.empty(), w.prompts->shown.empty() ? "" : qPrintable(w.prompts->shown[0].text));
            const fs::path opened = w.prompts->opened_paths.back();
            QCOMPARE(tavolin::u8string(opened.filename()), c.expected_name);
            QVERIFY(c.expected_name.find_first_of("<>:\"/\\|?*") == std::string::npos);
            QCOMPARE(tavolin::read_file(opened), c.content);
            const fs::path dir = opened.parent_path();
            QVERIFY(tavolin::u8string(dir.filename()).rfind("tavolin_att_", 0) == 0);
            QCOMPARE(dir.parent_path(), base_dir() / "tmp");
            struct stat st {};
            QCOMPARE(::stat(dir.c_str(), &st), 0);
            // The mask drops the file type bits. 0700 lets only the owner list or enter the
            // folder, so other users of the machine cannot read the attachment.
            QCOMPARE(st.st_mode & 0777, 0700u);
            dirs.push_back(dir);
        }
        QVERIFY(dirs[0] != dirs[2]);  // every opening makes its own folder
        QVERIFY(fs::exists(dirs[0]));  // and leaves it in place

        // Nothing chosen: nothing happens.
        w.combo("attachment_combo")->setCurrentIndex(-1);
        QTest::mouseClick(w.button("attachment_open_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->opened_paths.size(), std::size_t(3));
    }

    void programs_among_attachments_are_opened_only_when_confirmed() {
        make_profile("P");
        // U+202E turns the display direction around: "Rechnung_" followed by "fdp.exe" would look
        // like "Rechnung_exe.pdf". The trailing dot of "skript.js." is dropped in the written
        // name, so the type has to be judged on the cleaned name. The upper-case PDF and the text
        // file with direction marks must open without a question.
        const std::vector<std::pair<std::string, std::string>> atts = {
            {"Rechnung_\u202Efdp.exe", "MZ"}, {"brief.PDF", "%PDF"}, {"skript.js.", "WScript"},
            {"\u2066notiz\u2069.txt", "Text"}, {"start.desktop", "[Desktop Entry]"}};
        add_mails("P", {{"A/m.eml", "A", "m", {}, {}, "2024-01-01", true, std::nullopt, make_eml("m", "t", atts)}});
        Window w;
        select_row(*w.app, 0);
        // Shown without the direction marks that would disguise the type.
        QCOMPARE(w.combo("attachment_combo")->itemText(0), QString("Rechnung_fdp.exe"));
        QCOMPARE(w.combo("attachment_combo")->itemText(3), QString("notiz.txt"));

        const QString question = "„%1“ ist ein Programm oder Skript. Solche Anhänge können Schadsoftware enthalten, "
                                 "die beim Öffnen gestartet wird.\n\nNur öffnen, wenn du dem Absender vertraust und den "
                                 "Anhang erwartet hast.\n\nTrotzdem öffnen?";
        const struct {
            int index;
            QString file;  // as written and opened
            bool asks;
        } cases[] = {
            {0, "Rechnung_fdp.exe", true}, {1, "brief.PDF", false}, {2, "skript.js", true},
            {3, "notiz.txt", false},       {4, "start.desktop", true},
        };
        for (const auto& c : cases) {
            // A program is tried with "no" first and then with "yes". Other files need one round
            // only: the answer is "no" there, yet the file must open, since nothing is asked.
            for (bool yes : {false, true}) {
                w.prompts->shown.clear();
                // The records are emptied before each press, so the comparisons below see exactly
                // one question or none.
                w.prompts->yes_no_defaults_no.clear();
                w.prompts->yes_no_answers = {yes};
                const auto opened = w.prompts->opened_paths.size();
                w.combo("attachment_combo")->setCurrentIndex(c.index);
                QTest::mouseClick(w.button("attachment_open_button"), Qt::LeftButton);
                if (c.asks) {
                    QCOMPARE(w.prompts->shown, (std::vector<gui::ScriptedUiPrompts::Shown>{
                                                   {gui::UiPrompts::Kind::Question, "Anhang öffnen",
                                                    question.arg(c.file)}}));
                    QCOMPARE(w.prompts->yes_no_defaults_no, std::vector<bool>{true});  // Return says "Nein"
                } else {
                    QVERIFY(w.prompts->shown.empty());
                }
                const bool opens = yes || !c.asks;
                QCOMPARE(w.prompts->opened_paths.size(), opened + (opens ? 1 : 0));
                // back() belongs to this press only if something was opened; after a "no" it would
                // still be the file from an earlier round.
                if (opens) QCOMPARE(QString::fromStdString(w.prompts->opened_paths.back().filename().string()), c.file);
                if (!c.asks) break;
            }
        }
        // Saving suggests the name without the marks.
        w.prompts->file_answers = {std::nullopt};
        w.combo("attachment_combo")->setCurrentIndex(0);
        QTest::mouseClick(w.button("attachment_save_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->choosers.back().suggested, QString("Rechnung_fdp.exe"));
    }

    // Walks through the ways a save can go: cancelled, written over an existing file, failing at
    // the target, and failing at the mail itself.
    void attachment_save_suggests_the_clean_name() {
        make_profile("P");
        add_mails("P", {{"A/m.eml", "A", "m", {}, {}, "2024-01-01", true, std::nullopt,
                         make_eml("m", "t", {{"Brief*an|Amt.txt", "Sehr geehrte"}})}});
        Window w;
        select_row(*w.app, 0);
        const fs::path target = base_dir() / "gespeichert.txt";

        w.prompts->file_answers = {std::nullopt};  // cancelled
        QTest::mouseClick(w.button("attachment_save_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->choosers.back().what, QString("save"));
        QCOMPARE(w.prompts->choosers.back().suggested,
                 QString::fromStdString(engine::safe_filename("Brief*an|Amt.txt", 120, "anhang")));
        QVERIFY(w.prompts->choosers.back().title.isEmpty());
        QVERIFY(!fs::exists(target));

        // An existing file with other content shows that saving replaces it completely: "alt" must
        // be gone, not added to.
        tavolin::write_file_replace(target, "alt");
        w.prompts->file_answers = {QString::fromStdString(target.string())};
        QTest::mouseClick(w.button("attachment_save_button"), Qt::LeftButton);
        QCOMPARE(tavolin::read_file(target), std::string("Sehr geehrte"));  // replaced
        QVERIFY(w.prompts->shown.empty());

        // A target that cannot be written is reported, not passed over in silence.
        w.prompts->file_answers = {QString::fromStdString((base_dir() / "fehlt" / "x.txt").string())};
        // The folder "fehlt" was never created, so the write fails although the chooser returned a
        // path.
        QTest::mouseClick(w.button("attachment_save_button"), Qt::LeftButton);
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        QVERIFY(w.prompts->shown[0].text.startsWith("Anhang konnte nicht gespeichert werden:\n"));

        // An unreadable mail: the read error, no chooser.
        fs::remove(archive_dir("P") / "A/m.eml");
        // The count must stay the same after the press: the attachment is read before the user is
        // asked for a place, so an unreadable mail does not lead to a pointless chooser.
        const auto choosers = w.prompts->choosers.size();
        QTest::mouseClick(w.button("attachment_save_button"), Qt::LeftButton);
        QVERIFY(w.prompts->shown.back().text.startsWith("Anhang konnte nicht gelesen werden:\n"));
        QCOMPARE(w.prompts->choosers.size(), choosers);
    }

    // The default folder is preselected when the server has it. Otherwise the first folder of the
    // list is taken, here "Posteingang", and with an empty list the default stands as plain text
    // without becoming an entry, hence the count of 0.
    void restore_dialog_preselects_the_folder() {
        Window w;
        const struct {
            Strings folders;
            QString default_folder;
            QString expected;
        } cases[] = {
            {{"INBOX", "INBOX.Sent", "INBOX.Trash"}, "INBOX", "INBOX"},
            {{"Posteingang", "Archiv"}, "INBOX", "Posteingang"},
            {{}, "INBOX", "INBOX"},
        };
        for (const auto& c : cases) {
            // The dialog is opened directly with paths that do not exist. That is enough here
            // because each round ends with Cancel and nothing is restored.
            w.browser()->showRestoreDialog("/nirgends", "/nirgends/x.eml", "Betreff", c.default_folder, c.folders);
            QDialog* dlg = w.dialog("restore_dialog");
            QVERIFY(dlg && dlg->isVisible());
            QCOMPARE(dlg->windowTitle(), QString("In Postfach wiederherstellen"));
            QCOMPARE(dlg->windowModality(), Qt::ApplicationModal);
            auto* combo = dlg->findChild<QComboBox*>("restore_folder_combo");
            QVERIFY(combo->isEditable());
            QCOMPARE(combo->currentText(), c.expected);
            QCOMPARE(combo->count(), static_cast<int>(c.folders.size()));
            QCOMPARE(dlg->findChild<QLabel*>("restore_mail_label")->text(), QString("Mail: Betreff"));
            // A blank folder text does nothing and keeps the dialog open.
            combo->setCurrentText("   ");
            QTest::mouseClick(dlg->findChild<QPushButton*>("restore_confirm_button"), Qt::LeftButton);
            QVERIFY(dlg->isVisible());
            QTest::mouseClick(dlg->findChild<QPushButton*>("restore_cancel_button"), Qt::LeftButton);
            // The dialog goes away only once the event loop runs. The next round looks it up by
            // the same name and must not find the old one.
            QTRY_VERIFY(!w.dialog("restore_dialog"));
        }
        QVERIFY(w.prompts->shown.empty());
    }

    // Restores a mail into a real IMAP server: a press loads the folder list, the dialog takes the
    // target folder, and a message reports the result. The same path is then taken with an empty
    // subject and with a login that fails.
    void restore_into_the_mailbox_over_imap() {
        tavolin_test::Dovecot server;
        server.add_user("erika", "geheim");
        // OpenSSL looks up its default CA file in this variable. It has to be set before the first
        // connection so that the test server's certificate can be verified.
        setenv("SSL_CERT_FILE", server.ca_file().c_str(), 1);
        const fs::path dir = gui::PROFILES_DIR() / "Erika";
        tavolin_test::make_profile(dir, server, "erika", "geheim");
        // Same server and same user, only the password differs, so the failure at the end can come
        // from nothing but the login.
        tavolin_test::make_profile(gui::PROFILES_DIR() / "Falsch", server, "erika", "falsches-passwort");
        const std::string eml = make_eml("Zurück ins Postfach", "Hallo");
        // Both files hold the same bytes, including a subject line, but the second index row has
        // an empty subject. The dialog's "(kein Betreff)" for it shows that the title is taken
        // from the index and not from the file.
        add_mails("Erika", {{"A/r.eml", "A", "Zurück ins Postfach", {}, {}, "2024-01-02", false, std::nullopt, eml},
                            {"A/s.eml", "A", "", {}, {}, "2024-01-01", false, std::nullopt, eml}});
        add_mails("Falsch", {{"A/f.eml", "A", "f", {}, {}, "2023-01-01", false, std::nullopt, eml}});
        Window w;
        w.combo("archive_profile_combo")->setCurrentText("Erika");
        search(*w.app);

        select_row(*w.app, 0);
        QTest::mouseClick(w.button("restore_button"), Qt::LeftButton);
        QCOMPARE(w.label("archive_status_label")->text(), QString("Lade Ordnerliste …"));
        select_row(*w.app, 1);  // the restore keeps the mail of the click
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog("restore_dialog"), 20000);
        QDialog* dlg = w.dialog("restore_dialog");
        QVERIFY(w.label("archive_status_label")->text().isEmpty());
        QCOMPARE(dlg->findChild<QLabel*>("restore_mail_label")->text(), QString("Mail: Zurück ins Postfach"));
        auto* combo = dlg->findChild<QComboBox*>("restore_folder_combo");
        QCOMPARE(combo->currentText(), QString("INBOX"));
        // The blanks around the name must be cut off, as the message and the lookup on the server
        // use the bare name. The folder is typed, not chosen, and this test never creates it, so
        // the restore has to.
        combo->setCurrentText("  INBOX.Wiederhergestellt ");
        QTest::mouseClick(dlg->findChild<QPushButton*>("restore_confirm_button"), Qt::LeftButton);
        QTRY_VERIFY(!w.dialog("restore_dialog"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.prompts->shown.empty(), 20000);
        QCOMPARE(w.prompts->shown[0].title, QString("Wiederhergestellt"));
        QCOMPARE(w.prompts->shown[0].text, QString("Mail wurde nach 'INBOX.Wiederhergestellt' zurückgespielt."));
        // Asks the server itself, as the message alone would not prove that the mail arrived.
        // Exactly one is expected, so a mail stored twice would fail as well.
        const auto stored = server.messages("erika", "INBOX.Wiederhergestellt");
        QCOMPARE(stored.size(), std::size_t(1));
        QVERIFY(stored[0].bytes.find("Subject: Zurück ins Postfach") != std::string::npos);

        // The subject line of a mail without subject.
        select_row(*w.app, 1);
        QTest::mouseClick(w.button("restore_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.dialog("restore_dialog"), 20000);
        QCOMPARE(w.dialog("restore_dialog")->findChild<QLabel*>("restore_mail_label")->text(), QString("Mail: (kein Betreff)"));
        // Closing without confirming leaves the mail where it is and makes the way free for the
        // next case, which expects no dialog at all.
        w.dialog("restore_dialog")->close();

        // A login that fails: the folder list error, no dialog.
        w.prompts->shown.clear();
        w.combo("archive_profile_combo")->setCurrentText("Falsch");
        search(*w.app);
        select_row(*w.app, 0);
        QTest::mouseClick(w.button("restore_button"), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w.prompts->shown.empty(), 20000);
        QCOMPARE(w.prompts->shown[0].title, QString("Fehler"));
        QVERIFY2(w.prompts->shown[0].text.startsWith("Ordnerliste konnte nicht geladen werden:\n"),
                 qPrintable(w.prompts->shown[0].text));
        // The error text is shown to the user and must not carry the password that was tried.
        QVERIFY(!w.prompts->shown[0].text.contains("falsches-passwort"));
        // "Lade Ordnerliste …" has to be cleared after a failure too, or the window would seem to
        // be loading for ever.
        QVERIFY(w.label("archive_status_label")->text().isEmpty());
        QVERIFY(!w.dialog("restore_dialog"));
    }
};

// Q_OBJECT is used in a .cpp file here, so the code moc generates for the class has to be included
// after its definition, in this same file.
TAVOLIN_GUI_TEST_MAIN(BrowserActionsTest)
#include "browser_actions_test.moc"
