// Renders the main views to PNG files for a look at the layout:
//   tavolin_screenshots <output folder>
//   tavolin_screenshots <output folder> --scene <focus|filedialog|prompt|box|settings|restore> <WxH> <light|dark>
// The second form leaves one scene open on the screen for 8 seconds, for a picture of the
// whole screen with its window manager.
// Builds a small archive of two profiles under TAVOLIN_APP_DIR (which must be set and empty).
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app_settings/app_settings.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "gui/archive_browser.hpp"
#include "gui/main_window.hpp"
#include "gui/settings_dialog.hpp"

namespace fs = std::filesystem;

namespace {

// One sample message. The contact only names its folder in the archive, the subject goes into both
// the message and the file name, and the date appears in the header alone. The pointers refer to
// string literals, so an entry owns nothing.
struct DemoMail {
    const char* contact;
    const char* from;
    const char* subject;
    const char* date;
    const char* body;
    bool attachment;
};

// make_demo walks this table once per profile and picks entries by a running count, so adding or
// removing one changes the choice and the numbers in the file names.
const DemoMail MAILS[] = {
    {"Stadtwerke Lomberg", "Stadtwerke Lomberg <service@stadtwerke-lomberg.de>", "Ihre Jahresabrechnung 2023",
     "Tue, 09 Jan 2024 08:12:00 +0100",
     "Sehr geehrte Frau Brandt,\r\n\r\nanbei erhalten Sie Ihre Jahresabrechnung für Strom und Gas.\r\n"
     "Der neue Abschlag beträgt ab Februar 84,00 € im Monat.\r\n\r\nMit freundlichen Grüßen\r\nIhre Stadtwerke",
     true},
    {"AOK Nordwest", "AOK Nordwest <post@aok.example>", "Bescheinigung für den Arbeitgeber",
     "Mon, 15 Jan 2024 10:40:00 +0100", "Guten Tag,\r\n\r\ndie gewünschte Bescheinigung finden Sie im Anhang.", true},
    {"Jörg Übelacker", "Jörg Übelacker <joerg@uebelacker.example>", "Re: Termin Steuerberatung",
     "Wed, 24 Jan 2024 17:05:00 +0100", "Hallo Frau Brandt,\r\n\r\nDonnerstag um 14 Uhr passt gut.\r\n\r\nGruß Jörg", false},
    {"Jobcenter Kreis Lomberg", "Jobcenter <info@jobcenter.example>", "Einladung zum Beratungsgespräch",
     "Thu, 01 Feb 2024 09:00:00 +0100", "Sehr geehrte Damen und Herren,\r\n\r\nbitte bringen Sie Ihre Unterlagen mit.",
     false},
    {"Buchhandlung Seitenweise", "Seitenweise <bestellung@seitenweise.example>", "Ihre Bestellung 40311 ist versandt",
     "Fri, 16 Feb 2024 12:30:00 +0100", "Ihre Bestellung ist unterwegs.", false},
    {"Zahnarztpraxis Dr. Kämmerer", "Praxis Dr. Kämmerer <praxis@kaemmerer.example>", "Erinnerung: Kontrolltermin",
     "Mon, 04 Mar 2024 07:45:00 +0100", "Wir erinnern Sie an Ihren Termin am 12. März um 9:30 Uhr.", false},
    {"Vermieter Hausverwaltung Ost", "Hausverwaltung Ost <hv@ost.example>", "Nebenkostenabrechnung",
     "Tue, 12 Mar 2024 15:20:00 +0100", "Anbei die Nebenkostenabrechnung für das vergangene Jahr.", true},
};

// Builds the raw message with CRLF line ends: the common headers first, then either a plain text
// body or a multipart message with two attachments. Umlauts go into the headers as they are, not
// as encoded words.
std::string eml_of(const DemoMail& m) {
    std::string s = std::string("From: ") + m.from + "\r\nTo: Petra Brandt <petra@brandt.example>\r\nSubject: " +
                    m.subject + "\r\nDate: " + m.date + "\r\nMIME-Version: 1.0\r\n";
    if (!m.attachment)
        return s + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + m.body + "\r\n";
    // The blank line after each part's headers is what starts its content, and the final --B--
    // closes the message. A body with a line starting with --B would be cut there; none in MAILS
    // has one.
    return s + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
               "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           m.body +
           "\r\n--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"Abrechnung.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--B\r\nContent-Type: text/plain\r\n"
           "Content-Disposition: attachment; filename=\"Hinweise.txt\"\r\n\r\nBitte aufbewahren.\r\n--B--\r\n";
}

// Writes, for each profile, a config, the mails in one folder per contact, a log entry per mail
// and at last the index. The profile data and the mails live in separate trees under app_dir.
void make_demo(const fs::path& app_dir) {
    int n = 0;
    for (const char* profile : {"Büro", "Privat"}) {
        const fs::path dir = app_dir / "Profiles" / profile;
        const fs::path archive = app_dir / "Archiv" / profile;
        fs::create_directories(dir);
        // The index call below is handed only the profile folder, while the mails lie under
        // archive; target_dir is what ties the two together.
        nlohmann::ordered_json cfg = {{"target_dir", tavolin::u8string(archive)}};
        tavolin::write_file_replace(dir / "config.json", cfg.dump(2));
        for (const auto& m : MAILS) {
            // The count goes up for skipped entries too and runs on into the second profile. It is
            // already raised when the file name is built, so the first mail is 2024-1_ and the
            // next one kept is 2024-3_.
            if ((n++ % 2 == 0) != (std::string(profile) == "Büro")) continue;
            const fs::path folder = archive / engine::safe_filename(m.contact, 80);
            fs::create_directories(folder);
            const std::string raw = eml_of(m);
            const fs::path file = folder / (std::string("2024-") + std::to_string(n) + "_" +
                                            engine::safe_filename(m.subject, 80) + ".eml");
            tavolin::write_file_replace(file, raw);
            // The hash is taken from the same string that was just written, so the entry describes
            // exactly this file.
            engine::append_integrity_log(dir, file, engine::sha256_hex(raw));
        }
        // Runs once per profile, after its last mail is on disk, so that the index can cover all
        // of them.
        engine::rebuild_index(dir);
    }
}

// Takes the picture after pending layout and paint events have been handled, else it could show an
// outdated state. The result of findChild is passed in directly by main, so the object names used
// there must match the widgets. A file that cannot be written is reported and gives false.
bool save(QWidget* w, const QString& file) {
    QApplication::processEvents();
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "geschrieben:" : "FEHLER:", qPrintable(file));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication qapp(argc, argv);
    const char* app_dir = std::getenv("TAVOLIN_APP_DIR");
    if (argc < 2 || !app_dir) {
        std::fprintf(stderr, "Aufruf: TAVOLIN_APP_DIR=<leerer Ordner> tavolin_screenshots <Ausgabeordner>\n");
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    // Folders and demo mails have to be in place before a MainWindow is built below, so that it
    // starts with profiles to show.
    gui::init_program_folders();
    gui::create_profiles_dir();
    make_demo(app_dir);

    // Six arguments are needed because argv[5] is read below; with fewer, the run goes on to the
    // picture series instead.
    if (argc >= 6 && std::string(argv[2]) == "--scene") {
        const std::string scene = argv[3];
        // For 1180x760 the list is {1180, 760} and the saved geometry becomes 1180x760+0+0.
        // value() yields an empty string for a missing part instead of failing.
        const QStringList wh = QString::fromLocal8Bit(argv[4]).split('x');
        // Theme and geometry go through the stored settings, so both are saved before the window
        // is constructed.
        app_settings::save_dark_mode(std::string(argv[5]) == "dark");
        app_settings::save_geometry(QStringLiteral("%1x%2+0+0").arg(wh.value(0), wh.value(1)).toStdString());
        auto real = std::make_shared<gui::QtUiPrompts>();
        // Installed before any dialog exists, because Qt's standard button texts are looked up
        // when a dialog is built.
        gui::install_german_qt_translation();
        gui::MainWindow app(real);
        QTest::qWait(300);
        // Started before the scene is opened, so the eight seconds include its waits. exit() ends
        // nested event loops as well, so a dialog still inside exec() does not keep the program
        // alive.
        QTimer::singleShot(8000, &qapp, [] { QApplication::exit(0); });
        if (scene == "focus") {
            app.activateWindow();
            app.findChild<QLineEdit*>("search_date_to")->setFocus();
            // Activation and focus arrive through the event loop; without the wait, focusWidget()
            // two lines further on might still be null.
            QTest::qWait(200);
            QTest::keyClick(app.findChild<QLineEdit*>("search_date_to"), Qt::Key_Tab);  // the check box
            // The check box is reached through focusWidget(), since the first Tab has just moved
            // the focus there. Tab events make the focus move as it does for a user at the
            // keyboard.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);     // "Suchen"
        } else if (scene == "filedialog") {
            // exec() blocks, so the dialog is opened from a timer once qapp.exec() is running.
            // Capturing app by reference works because the window lives until main returns.
            QTimer::singleShot(100, [&app] {
                QFileDialog dlg(&app, "Profil exportieren", QString::fromStdString(gui::APP_DIR().string()),
                                "Tavolin-Profil (*.tavolin-profil);;Alle Dateien (*.*)");
                dlg.setAcceptMode(QFileDialog::AcceptSave);
                dlg.selectFile("Büro.tavolin-profil");
                dlg.exec();
            });
        } else if (scene == "prompt") {
            QTimer::singleShot(100, [&app, real] {
                real->ask_text(&app, "Profil exportieren",
                               "Passwort für die Exportdatei (dieses Passwort separat, z.B. telefonisch, an den "
                               "Empfänger weitergeben - NICHT zusammen mit der Datei verschicken):",
                               {}, true);
            });
        } else if (scene == "box") {
            QTimer::singleShot(100, [&app, real] {
                real->show_error(&app, "In Postfach wiederherstellen", "Falsches Passwort.");
            });
        } else if (scene == "settings") {
            // Called directly, without a timer: the picture series below carries on right after
            // the same call, so it returns with the dialog open. The same holds for
            // showRestoreDialog.
            app.settings()->openDialog();
        } else if (scene == "restore") {
            app.browser()->showRestoreDialog(gui::PROFILES_DIR() / "Büro", "/x.eml", "Ihre Jahresabrechnung 2023", "INBOX",
                                     {"INBOX", "INBOX.Sent", "INBOX.Trash"});
        }
        return qapp.exec();
    }

    // Scripted prompts record messages instead of opening modal boxes, which would halt this
    // unattended run. No answers are queued, so any question gets No or cancel.
    auto prompts = std::make_shared<gui::ScriptedUiPrompts>();
    gui::MainWindow app(prompts);
    app.resize(1180, 760);
    QTest::qWait(200);
    // Requires at least one result row in the table, which the demo mails provide.
    app.findChild<QTableView*>("results_table")->selectRow(0);
    app.findChild<QPushButton*>("integrity_button")->click();
    bool ok = save(&app, out + "/main_light.png");
    app.resize(980, 720);
    QTest::qWait(100);
    ok = save(&app, out + "/main_default_size.png") && ok;
    // Back to the first size, so that the light and dark pictures can be compared directly.
    app.resize(1180, 760);
    QTest::qWait(100);

    app.findChild<QAbstractButton*>("dark_mode_switch")->click();
    QTest::qWait(100);
    ok = save(&app, out + "/main_dark.png") && ok;
    // The switch toggles, so a second click returns to the light theme for the dialogs that
    // follow.
    app.findChild<QAbstractButton*>("dark_mode_switch")->click();

    app.showHelp();
    QTest::qWait(100);
    ok = save(app.findChild<QDialog*>("help_dialog"), out + "/help.png") && ok;
    app.findChild<QDialog*>("help_dialog")->close();

    // The long subject is there to make the label wrap. The mail path matches no demo file; the
    // dialog is only shown and then closed.
    app.browser()->showRestoreDialog(gui::PROFILES_DIR() / "Büro", "/x.eml", "Ihre Jahresabrechnung 2023 mit einem etwas längeren Betreff, der umbrechen muss",
                             "INBOX", {"INBOX", "INBOX.Sent", "INBOX.Trash", "INBOX.Archiv"});
    QTest::qWait(100);
    ok = save(app.findChild<QDialog*>("restore_dialog"), out + "/restore.png") && ok;
    app.findChild<QDialog*>("restore_dialog")->close();

    app.settings()->openDialog();
    // Gives the log area a line to show in the picture.
    app.settings()->log("2024-03-12 15:20:00  Beispielzeile im Protokoll");
    QTest::qWait(100);
    ok = save(app.settings(), out + "/settings.png") && ok;
    return ok ? 0 : 1;
}
