// The window driven by the keyboard with real focus changes, Qt's German standard texts, the
// plain German error message in boxes, and a layout that fits a small screen.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QScrollArea>
#include <QSignalSpy>
#include <QScrollBar>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <cerrno>
#include <map>
#include <system_error>

#include "app_settings/app_settings.hpp"
#include "common/error.hpp"
#include "gui_fixture.hpp"

using namespace gui_test;

namespace {

// A widget has focus only while its window is the active one, so the window is activated and
// waited for before the focus is set. Key tests call this first, as shortcuts also depend on the
// active window.
void focus_in_window(QWidget* w) {
    w->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w->window()));
    w->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(w->hasFocus());
}

// Removes the mnemonic marks, so "&Abbrechen" compares equal to "Abbrechen".
QStringList button_texts(QWidget* w) {
    QStringList out;
    for (auto* b : w->findChildren<QPushButton*>()) out << b->text().remove('&');
    return out;
}

}  // namespace

// QTest runs each private slot as a test of its own, with init before it. Since init deletes all
// profiles and settings, a test creates what it needs first and builds its Window afterwards,
// because the window already searches while it is being constructed.
class KeyboardLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void init() { reset(); }

    // A Qt table view by default uses Tab to step from cell to cell, which would trap keyboard
    // users in the results. The test demands that Tab moves on to another widget and that
    // Shift+Tab returns.
    void tab_leaves_the_results_table() {
        make_profile("Büro");
        std::vector<Mail> mails;
        for (int i = 1; i <= 3; ++i)
            mails.push_back({.contact = "K" + std::to_string(i), .subject = "S", .date = "2024-01-0" + std::to_string(i)});
        add_mails("Büro", mails);
        Window w;
        search(*w.app);
        QCOMPARE(w.table()->model()->rowCount(), 3);
        focus_in_window(w.table());
        QTest::keyClick(w.table(), Qt::Key_Down);
        // Keys go to whichever widget has the focus at that moment, as with a real keyboard, not
        // to a fixed one.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(QApplication::focusWidget() != w.table());
        // Shift+Tab comes back, the arrows still move within it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.table()));
    }

    // Outside a dialog a Qt push button answers Space but not Return unless it is told to, so the
    // main window's buttons are the case to check.
    void return_presses_the_focused_button_and_esc_closes_the_dialog() {
        Window w;
        focus_in_window(w.button("help_button"));
        QTest::keyClick(w.button("help_button"), Qt::Key_Return);
        // Polled because the dialog counts only once it is visible.
        QTRY_VERIFY(w.dialog("help_dialog"));
        QDialog* help = w.dialog("help_dialog");
        QVERIFY(QTest::qWaitForWindowExposed(help));
        // Esc closes it from any of its controls.
        auto* check = help->findChild<QPushButton*>("help_update_button");
        focus_in_window(check);
        QTest::keyClick(check, Qt::Key_Escape);
        QTRY_VERIFY(!w.dialog("help_dialog"));

        // Enter on the keypad presses a button as well; Space keeps working.
        w.edit("search_contact")->setText("niemand");
        focus_in_window(w.button("reset_button"));
        // Enter on the keypad is a different key code from Return and carries its own modifier, so
        // it needs a separate check. The emptied contact field shows that the button was really
        // pressed.
        QTest::keyClick(w.button("reset_button"), Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(w.edit("search_contact")->text(), QString());
    }

    void return_in_a_dialog_field_presses_its_default_button_and_esc_hides_the_settings() {
        Window w;
        // The profile folder "Fehlt" is never created, so the restore is bound to fail and the
        // message can be checked without a mail server.
        w.browser()->showRestoreDialog(base_dir() / "Profiles" / "Fehlt", base_dir() / "x.eml", "Betreff", "INBOX",
                                {"INBOX", "INBOX.Archiv"});
        QDialog* dlg = w.dialog("restore_dialog");
        QVERIFY(dlg);
        auto* combo = dlg->findChild<QWidget*>("restore_folder_combo");
        focus_in_window(combo);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        // Holds whether the dialog was hidden or destroyed, since the lookup returns nullptr for
        // both.
        QTRY_VERIFY(!w.dialog("restore_dialog") || !w.dialog("restore_dialog")->isVisible());
        // The restore ran (and failed for the missing profile) with the plain message.
        QTRY_COMPARE(w.prompts->shown.size(), std::size_t(1));
        // "Error(" marks the detailed form of an error, as in OSError(''), which users should not
        // see here.
        QVERIFY2(w.prompts->shown[0].text.startsWith("Wiederherstellen fehlgeschlagen:\n") &&
                     !w.prompts->shown[0].text.contains("Error("),
                 qPrintable(w.prompts->shown[0].text));

        w.settings()->openDialog();
        QVERIFY(QTest::qWaitForWindowExposed(w.settings()));
        focus_in_window(w.edit("imap_server"));
        // The key is sent to a field inside the dialog, so it also shows that the line edit lets
        // Esc through.
        QTest::keyClick(w.edit("imap_server"), Qt::Key_Escape);
        QTRY_VERIFY(!w.settings()->isVisible());
        QVERIFY(w.settings());  // hidden, not destroyed
    }

    // Two mails with different contacts make the result telling: a search that ignored the field
    // would report two hits.
    void return_in_a_filter_field_searches_and_ctrl_f_finds_the_fields() {
        make_profile("Büro");
        add_mails("Büro", {{.contact = "Anna", .subject = "A", .date = "2024-01-01"},
                           {.contact = "Bernd", .subject = "B", .date = "2024-01-02"}});
        Window w;
        focus_in_window(w.table());
        QTest::keyClick(w.table(), Qt::Key_F, Qt::ControlModifier);
        // Ctrl+F is pressed while the table has the focus, so the shortcut must work away from the
        // filter fields.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.edit("search_contact")));
        QTest::keyClicks(w.edit("search_contact"), "Anna");
        QTest::keyClick(w.edit("search_contact"), Qt::Key_Return);
        // Only waits, where the search helper would start a query itself and hide a Return key
        // that does nothing.
        settle(*w.app);
        QCOMPARE(w.label("archive_status_label")->text(), QString("1 Treffer."));
    }

    // Every window's mnemonics are distinct within it, and there are enough of them to reach the
    // buttons people press most.
    void mnemonics_do_not_clash_within_a_window() {
        Window w;
        w.settings()->openDialog();
        QVERIFY(QTest::qWaitForWindowExposed(w.settings()));
        // The number beside each window is the least count of mnemonics it must have, so that
        // removing them all cannot pass as "no clash".
        const std::vector<std::pair<QWidget*, std::size_t>> windows = {{w.app.get(), 10}, {w.settings(), 9}};
        for (const auto& [window, least] : windows) {
            std::map<QChar, QString> seen;
            for (auto* b : window->findChildren<QAbstractButton*>()) {
                // Searching for children also finds buttons of dialogs that belong to the window.
                // Those have their own set of letters, so only buttons directly in this window
                // count, and only enabled ones.
                if (b->window() != window || !b->isEnabled()) continue;
                const QString t = b->text();
                const int amp = t.indexOf('&');
                // Skips texts without a mark and texts that end in one, where no letter follows.
                if (amp < 0 || amp + 1 >= t.size()) continue;
                // Lower case makes "&Ab" and "B&a" clash, as both answer Alt+A.
                const QChar key = t.at(amp + 1).toLower();
                QVERIFY2(!seen.count(key), qPrintable(window->objectName() + ": " + t + " / " + seen[key]));
                seen[key] = t;
            }
            QVERIFY2(seen.size() >= least, qPrintable(window->objectName() + ": " + QString::number(seen.size())));
        }
        // Alt with the letter presses the button in the settings dialog.
        focus_in_window(w.edit("imap_server"));
        QSignalSpy pressed(w.button("list_folders_button"), &QPushButton::clicked);
        QTest::keyClick(w.settings(), Qt::Key_O, Qt::AltModifier);
        QTRY_COMPARE(pressed.count(), 1);
    }

    void qt_texts_are_german() {
        QVERIFY(gui::install_german_qt_translation());
        // Installed once; a second call is harmless.
        QVERIFY(gui::install_german_qt_translation());

        QStringList input_buttons;
        // ask_text blocks until its dialog closes, so the timer has to be started first. It fires
        // inside the dialog's own event loop, notes the button texts and rejects the dialog, which
        // lets ask_text return.
        QTimer::singleShot(100, [&input_buttons] {
            auto* dlg = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            input_buttons = button_texts(dlg);
            dlg->reject();
        });
        gui::QtUiPrompts prompts;
        // Cancelling gives no value at all, which differs from an empty password that was
        // confirmed.
        QCOMPARE(prompts.ask_text(nullptr, "Profil exportieren", "Passwort:", {}, true), std::optional<QString>());
        QVERIFY2(input_buttons.contains("Abbrechen"), qPrintable(input_buttons.join(", ")));

        // Qt's own file dialog (the one without a platform dialog here) reads German too.
        QFileDialog fd(nullptr, "Profil exportieren");
        // Set before the buttons are read, because only Qt's own dialog has child widgets to
        // search.
        fd.setOption(QFileDialog::DontUseNativeDialog);
        // Save mode gives the accepting button the text checked below; in the default mode it
        // would offer to open.
        fd.setAcceptMode(QFileDialog::AcceptSave);
        const QStringList file_buttons = button_texts(&fd);
        QVERIFY2(file_buttons.contains("Speichern"), qPrintable(file_buttons.join(", ")));
        QVERIFY2(file_buttons.contains("Abbrechen"), qPrintable(file_buttons.join(", ")));
    }

    // Each case pairs an exception with the exact text user_message must make of it. The errors
    // are built by hand, so no file has to be missing or broken.
    void error_boxes_show_the_plain_message() {
        struct Case {
            std::exception_ptr error;
            QString shown;
        };
        const fs::path missing = base_dir() / "fehlt.eml";
        const Case cases[] = {
            {std::make_exception_ptr(tavolin::OSError("Keine Anwendung für diesen Dateityp.")),
             "Keine Anwendung für diesen Dateityp."},
            {std::make_exception_ptr(tavolin::JSONDecodeError("Ungültiges JSON in Zeile 3")),
             "Ungültiges JSON in Zeile 3"},
            {std::make_exception_ptr(fs::filesystem_error("x", missing, std::error_code(ENOENT, std::generic_category()))),
             QString::fromStdString(tavolin::errno_text_de(ENOENT)) + ": " + QString::fromStdString(missing.string())},
            // No text of its own: the detailed form rather than an empty line.
            {std::make_exception_ptr(tavolin::OSError("")), "OSError('')"},
            {std::make_exception_ptr(42), "unbekannter Fehler"},
        };
        // The number 42 is no std::exception, so it stands for anything thrown that carries no
        // message.
        for (const auto& c : cases) QCOMPARE(gui::user_message(c.error), c.shown);
    }

    // Three windows follow one another, each in its own block, because widths are saved by one
    // window and read by the next. The first stores 210 for column 2, the second must show it, and
    // the third must fall back to 160.
    void fields_and_columns_fit_and_keep_their_widths() {
        {
            Window w;
            w->resize(1024, 700);
            // Gives the layout time to react to the new size before widths are measured.
            QTest::qWait(50);
            auto* from = w.edit("search_date_from");
            const QFontMetrics fm(from->font());
            QVERIFY(from->width() - 12 >= fm.horizontalAdvance("2024-01-01"));
            auto* hh = w.table()->horizontalHeader();
            // Sorting by this column adds the arrow to its heading, so the width is measured
            // against the longest text it has to hold.
            w.browser()->sortResults("attachment");
            const int anh = 4;
            QVERIFY(hh->sectionSize(anh) >= hh->fontMetrics().horizontalAdvance(QStringLiteral("Anh. ▲")) + 8);
            // The subject takes the free width and is not squeezed to a sliver.
            QCOMPARE(hh->sectionResizeMode(3), QHeaderView::Stretch);
            QVERIFY2(hh->sectionSize(3) >= 120, qPrintable(QString::number(hh->sectionSize(3))));
            // Column 2 is changed rather than 3, since a stretched section takes its width from
            // the free space and ignores a set size.
            hh->resizeSection(2, 210);
            w->close();
        }
        QCOMPARE(app_settings::get_result_column_widths().size(), gui::ArchiveBrowser::COLUMNS.size());
        {
            Window w;
            QCOMPARE(w.table()->horizontalHeader()->sectionSize(2), 210);
        }
        // Stored nonsense gives the standard widths.
        app_settings::_write_value("ResultColumnWidths", "90,abc");
        QVERIFY(app_settings::get_result_column_widths().empty());
        {
            Window w;
            QCOMPARE(w.table()->horizontalHeader()->sectionSize(2), 160);
        }
    }

    void dialogs_stay_within_a_small_main_window() {
        // Must come before the Window, which takes its size from the stored geometry. The text
        // reads as width x height + left + top, so 1024x700+0+0 gives the size compared below.
        app_settings::save_geometry("1024x700+0+0");
        Window w;
        QCOMPARE(w->size(), QSize(1024, 700));
        w.settings()->openDialog();
        QVERIFY(QTest::qWaitForWindowExposed(w.settings()));
        QVERIFY2(w.settings()->width() <= 1024 && w.settings()->height() <= 700,
                 qPrintable(QString("%1x%2").arg(w.settings()->width()).arg(w.settings()->height())));
        // The form scrolls down, never sideways, at both sizes.
        auto* scroll = w.child<QScrollArea>("settings_form_scroll");
        // The second size is narrower but higher than the first, so width and height are each
        // tested at their tighter value.
        for (const QSize main : {QSize(1024, 700), QSize(980, 720)}) {
            // Hiding and reopening makes the dialog fit itself to the new size of the main window.
            w.settings()->hide();
            w->resize(main);
            w.settings()->openDialog();
            QVERIFY(QTest::qWaitForWindowExposed(w.settings()));
            // A maximum above 0 means the form is higher than its view. Waiting for it also
            // ensures that the layout is done before the sideways check, where 0 means that the
            // full width fits.
            QTRY_VERIFY(scroll->verticalScrollBar()->maximum() > 0);
            QVERIFY2(scroll->horizontalScrollBar()->maximum() == 0,
                     qPrintable(QString("%1 px sideways in %2x%3, form %4, view %5")
                                    .arg(scroll->horizontalScrollBar()->maximum())
                                    .arg(main.width())
                                    .arg(main.height())
                                    .arg(scroll->widget()->minimumSizeHint().width())
                                    .arg(scroll->viewport()->width())));
        }

        // The long export prompt wraps instead of widening its dialog.
        int prompt_width = 0;
        QTimer::singleShot(100, [&prompt_width] {
            auto* dlg = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            // The width must be read before reject closes the dialog. It stays 0 if no input
            // dialog was found, which the check for more than 0 below reports.
            prompt_width = dlg->width();
            dlg->reject();
        });
        gui::QtUiPrompts prompts;
        prompts.ask_text(w.settings(), "Profil exportieren",
                         "Passwort für die Exportdatei (dieses Passwort separat, z.B. telefonisch, an den Empfänger "
                         "weitergeben - NICHT zusammen mit der Datei verschicken):",
                         {}, true);
        QVERIFY2(prompt_width > 0 && prompt_width <= 560, qPrintable(QString::number(prompt_width)));
    }
};

// Expands to main, which prepares the folders and variables, creates the QApplication, fixes the
// program folders and only then runs the tests. The moc file included after it is needed because
// the Q_OBJECT class is defined in a source file.
TAVOLIN_GUI_TEST_MAIN(KeyboardLayoutTest)
#include "keyboard_layout_test.moc"
