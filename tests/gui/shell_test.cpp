// The window frame: geometry, theme, recolouring, dialog placement, help dialog, close.
#include <QCheckBox>
#include <QLineEdit>
#include <QAbstractButton>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "app_settings/app_settings.hpp"
#include "common/error.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/fs.hpp"
#include "gui_fixture.hpp"

using namespace gui_test;

namespace {

// Renders the widget into an image with grab(), which also works while it is hidden, and reads one
// pixel. Colours can therefore be checked inside dialogs that were never shown. The default point
// lies a few pixels in from the top-left corner.
QColor pixel(QWidget* w, int x = 6, int y = 6) { return w->grab().toImage().pixelColor(x, y); }

// Collects labels at any depth below the widget. The callers ask only whether a text is contained,
// so they do not depend on the order in which the labels were created.
QStringList label_texts(QWidget* w) {
    QStringList out;
    for (auto* l : w->findChildren<QLabel*>()) out << l->text();
    return out;
}

}  // namespace

// Each test builds its own Window from the fixture, drives it with clicks or direct calls, and
// then checks widgets, the application palette, the stored settings or the scripted prompts.
// Settings are read while a window is built, so a test that needs a stored geometry or theme saves
// it first. Failed QVERIFY and QCOMPARE checks return from the test at once, which is why null
// checks stand before the pointer is used.
class ShellTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init() before each test function, so settings saved by one test are meant to
    // be gone when the next one builds its window.
    void init() { reset(); }

    void first_start_is_light_default_size_interval_off() {
        Window w;
        QCOMPARE(gui::MainWindow::startupGeometry(), QString("980x720"));
        QCOMPARE(w->size(), QSize(980, 720));
        QVERIFY(!w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QVERIFY(!gui::theme_is_dark());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#ffffff"));
        QVERIFY(!w.check("auto_interval_var")->isChecked());
        QCOMPARE(w.edit("auto_interval_minutes_var")->text(), QString("60"));
        QCOMPARE(w->windowTitle(), QString("Tavolin"));
        QVERIFY(!w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QCOMPARE(w.child<QFrame>("header")->height(), 64);
        QCOMPARE(w.child<QFrame>("statusbar")->height(), 44);
        // The status bar reads left to right: settings, switch, help.
        QVERIFY(w.button("settings_button")->x() < w.child<QAbstractButton>("dark_mode_switch")->x());
        QVERIFY(w.child<QAbstractButton>("dark_mode_switch")->x() < w.button("help_button")->x());
        QCOMPARE(w.button("settings_button")->text().remove('&'), QString("⚙ Einstellungen"));
        QCOMPARE(w.child<QAbstractButton>("dark_mode_switch")->text(), QString("Dunkelmodus"));
    }

    void saved_geometry_is_used_only_in_its_full_form() {
        // Each row gives the stored text and the geometry the window starts with. A usable text
        // has a width, "x", a height and two signed offsets, without spaces. A negative offset is
        // written "-10"; "+-10" has two signs and is refused. A refused text is not used in part:
        // "800x600" has a readable size, yet the result is 980x720.
        const struct {
            const char* stored;
            const char* expected;
        } cases[] = {
            {"800x600+10+20", "800x600+10+20"},
            {"800x600-10-20", "800x600-10-20"},
            {"800x600+0-5", "800x600+0-5"},
            {"800x600", "980x720"},
            {"800x600+-10+20", "980x720"},
            {"800x600+10", "980x720"},
            {"800 x600+1+1", "980x720"},
            {"x600+1+1", "980x720"},
            {"", "980x720"},
            {"groß", "980x720"},
        };
        for (const auto& c : cases) {
            // The text has to be stored before the Window exists. Saving accepts the malformed
            // rows too, so it is the reading side that has to fall back.
            app_settings::save_geometry(c.stored);
            Window w;
            QCOMPARE(gui::MainWindow::startupGeometry(), QString(c.expected));
        }
        // Above the window's least width with every font it may get (Windows' offscreen fonts
        // have wider average glyphs than fontconfig's).
        app_settings::save_geometry("1000x700-10-20");
        Window w;
        QCOMPARE(w->size(), QSize(1000, 700));
        // The stored offsets are the place of the outer frame, while the size checked above is
        // that of the window without its frame. A mix-up would shift the window by the width of
        // its decoration.
        QCOMPARE(w->frameGeometry().topLeft(), QPoint(-10, -20));
    }

    void startup_place_is_kept_on_the_screens_there_are() {
        // The small screen lies directly right of the large one, so x values from 1920 to 2943
        // belong to it. The heights are the free ones that windows may use.
        const QList<QRect> screens = {QRect(0, 0, 1920, 1040), QRect(1920, 0, 1024, 660)};
        const QRect laptop(0, 0, 1366, 728);
        // Space the decoration adds to the window's own size. It has to be subtracted when
        // fitting: on the 1366x728 laptop the height becomes 728 - 40 = 688, and the centred x is
        // (1366 - 980 - 16) / 2 = 185.
        const QSize frame(16, 40);
        const struct {
            const char* geometry;
            QRect primary;
            QSize size;
            // An empty position means that the window is not placed by the program and the system
            // chooses. It differs from QPoint(0, 0), which is a real place.
            std::optional<QPoint> pos;
        } cases[] = {
            {"980x720", screens[0], {980, 720}, std::nullopt},
            // a laptop whose free height is below the default window's: fitted and centred
            {"980x720", laptop, {980, 688}, QPoint(185, 0)},
            {"900x600+2000+10", screens[0], {900, 600}, QPoint(2000, 10)},
            {"1000x700-10-20", screens[0], {1000, 700}, QPoint(-10, -20)},
            // saved on the small screen with the size of the large one
            {"1200x900+2000+10", screens[0], {1008, 620}, QPoint(1920, 0)},
            // a monitor that is gone, a title bar above every screen: the system places it
            {"980x720+3500+100", screens[0], {980, 720}, std::nullopt},
            {"980x720+100-200", screens[0], {980, 720}, std::nullopt},
            // 50 px of the title bar on the large screen, the rest on the small one
            {"980x720+1870+100", screens[0], {980, 620}, QPoint(1920, 0)},
        };
        // The fit is computed from plain rectangles, so these rows need no real monitors. For
        // "1200x900+2000+10" the small screen leaves 1024 - 16 = 1008 by 660 - 40 = 620, and the
        // full frame then fits only at (1920, 0). For "980x720+1870+100" just 1920 - 1870 = 50
        // pixels lie on the large screen, so the small one decides: the height shrinks to 620 and
        // x moves to 1920.
        for (const auto& c : cases) {
            const auto p = gui::fit_to_screens(gui::parse_geometry(c.geometry), frame,
                                               c.primary == laptop ? QList<QRect>{laptop} : screens, c.primary);
            QVERIFY2(p.size == c.size && p.pos == c.pos, c.geometry);
        }

        // The same rule through a real window on the test platform's second screen. The block ends
        // this window before the next geometry is stored and another window reads it.
        app_settings::save_geometry("1200x900+2000+10");
        {
            Window w;
            QCOMPARE(w->screen()->name(), QString("Zweitbildschirm"));
            // The frame is compared, not just the content, because a title bar or border outside
            // the free area would also count as off the screen.
            QVERIFY(w->screen()->availableGeometry().contains(w->frameGeometry()));
        }
        app_settings::save_geometry("980x720+5000+3000");
        Window w;
        QCOMPARE(w->size(), QSize(980, 720));
        QCOMPARE(w->screen(), QGuiApplication::primaryScreen());
    }

    void window_opens_with_the_last_theme() {
        // Stored before the window is built, since the theme is picked up at construction and no
        // click follows in this test.
        app_settings::save_dark_mode(true);
        Window w;
        QVERIFY(w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QVERIFY(gui::theme_is_dark());
        QVERIFY(w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#222222"));
        QCOMPARE(pixel(w.child<QFrame>("statusbar")), QColor("#333333"));
        QCOMPARE(pixel(w.child<QPlainTextEdit>("preview_text")->viewport()), QColor("#282828"));
    }

    void switching_the_theme_recolours_plain_widgets_of_the_hidden_dialog_too() {
        Window w;
        // The dialog stays hidden for the whole test. Its widgets must take the new colours while
        // hidden, or it would open later in the old theme.
        QVERIFY(!w.settings()->isVisible());
        QCOMPARE(pixel(w.child<QFrame>("statusbar")), QColor("#e8edf1"));
        QCOMPARE(pixel(w.list()->viewport()), QColor("#ffffff"));
        QCOMPARE(pixel(w.log()->viewport()), QColor("#ffffff"));
        QCOMPARE(pixel(w.child<QPlainTextEdit>("preview_text")->viewport()), QColor("#ffffff"));

        // mouseClick delivers press and release directly, so the switch, the stored value and the
        // palette can be checked on the next lines without waiting.
        QTest::mouseClick(w.child<QAbstractButton>("dark_mode_switch"), Qt::LeftButton);
        QVERIFY(w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QCOMPARE(app_settings::_read_value("DarkMode"), std::optional<std::string>("1"));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#222222"));
        QCOMPARE(pixel(w.child<QFrame>("statusbar")), QColor("#333333"));
        for (QWidget* v : {w.list()->viewport(), w.log()->viewport(), w.child<QPlainTextEdit>("preview_text")->viewport()})
            QCOMPARE(pixel(v), QColor("#282828"));
        // The text colour has to change together with the background. Black text left over from
        // the light theme would be hard to read on #282828.
        QCOMPARE(w.log()->palette().color(QPalette::Text), QColor("#e6e6e6"));
        // The header keeps its blue.
        QCOMPARE(pixel(w.child<QFrame>("header"), 2, 2), QColor("#004265"));

        // Going back must restore the light colours and store an explicit "0", not merely drop the
        // earlier "1".
        QTest::mouseClick(w.child<QAbstractButton>("dark_mode_switch"), Qt::LeftButton);
        QCOMPARE(app_settings::_read_value("DarkMode"), std::optional<std::string>("0"));
        QCOMPARE(pixel(w.child<QFrame>("statusbar")), QColor("#e8edf1"));
        QCOMPARE(pixel(w.log()->viewport()), QColor("#ffffff"));
        QCOMPARE(w.log()->palette().color(QPalette::Text), QColor("#000000"));
    }

    void a_theme_that_cannot_be_stored_is_reported_and_still_applied() {
        Window w;
        const fs::path store = base_dir() / "config" / "Korvandt";
        // The window is already built, so only the save caused by the click meets the obstacle.
        // The folder is removed first because a plain file is to take its name, and no file can be
        // created below a plain file.
        fs::remove_all(store);
        tavolin::write_file_replace(store, "kein Ordner");  // no settings file can be written
        QTest::mouseClick(w.child<QAbstractButton>("dark_mode_switch"), Qt::LeftButton);
        // Removed before the checks, because a failing check leaves the function and would leave
        // the blocking file in place.
        fs::remove(store);
        QVERIFY(w.child<QAbstractButton>("dark_mode_switch")->isChecked());
        QVERIFY(gui::theme_is_dark());
        QCOMPARE(w.prompts->shown.size(), std::size_t(1));
        QCOMPARE(w.prompts->shown[0].title, QString("Tavolin"));
        // The message has to carry readable text after the heading line. "OSError(" would mean
        // that the internal form of the exception had reached the user.
        QVERIFY(w.prompts->shown[0].text.startsWith("Die Einstellung konnte nicht gespeichert werden:\n") && !w.prompts->shown[0].text.contains("OSError("));
    }

    void dialogs_are_centred_and_kept_on_the_screen() {
        Window w;
        const QSize screen = w->screen()->size();
        // The frame size is what the dialog is centred against. It is read once, as the loop only
        // moves the window and does not resize it.
        const QSize main = w->frameGeometry().size();
        const struct {
            QPoint main_pos;
            QSize dlg;
            QPoint expected;
        } cases[] = {
            {{10, 20}, {201, 101}, {10 + (main.width() - 201) / 2, 20 + (main.height() - 101) / 2}},
            // partly off the right and bottom edge: moved fully onto the screen
            {{screen.width() - 100, screen.height() - 50}, {200, 100},
             {screen.width() - 200, screen.height() - 100}},
            // partly off the left and top edge
            {{-main.width() + 50, -main.height() + 40}, {200, 100}, {0, 0}},
            // larger than the screen: top-left corner
            {{10, 20}, {screen.width() + 50, screen.height() + 50}, {0, 0}},
        };
        // Centre first, then push back onto the screen. With a main window 980 wide at screen
        // width - 100, the centred x of a 200 wide dialog would be screen width + 290, so it ends
        // at screen width - 200. A dialog larger than the screen cannot fit, and its top-left
        // corner wins so that the title bar stays reachable.
        for (const auto& c : cases) {
            w->move(c.main_pos);
            QDialog dlg(w.app.get());
            dlg.setFixedSize(c.dlg);
            gui::center_over_parent(w.app.get(), &dlg);
            QCOMPARE(dlg.pos(), c.expected);
            QCOMPARE(dlg.size(), c.dlg);
        }
        // On a second screen right of the first the dialog stays on the window's screen.
        const QRect second = QGuiApplication::screens().at(1)->geometry();
        w->resize(600, 400);
        // The second place leaves only about 100 pixels of the window on the screen, so the
        // centred dialog would run over the right edge and has to be pulled back.
        for (const QPoint& at : {QPoint(second.x() + 10, 10), QPoint(second.right() - 100, 10)}) {
            w->move(at);
            // The window's screen may change only after events are processed, so this waits.
            // Centring earlier could use the first screen.
            QTRY_COMPARE(w->screen()->geometry(), second);
            QDialog dlg(w.app.get());
            dlg.setFixedSize(300, 200);
            gui::center_over_parent(w.app.get(), &dlg);
            QVERIFY(second.contains(QRect(dlg.pos(), dlg.size())));
        }
    }

    void help_dialog_shows_its_rows_and_opens_the_makers_site() {
        Window w;
        QTest::mouseClick(w.button("help_button"), Qt::LeftButton);
        QDialog* dlg = w.dialog("help_dialog");
        QVERIFY(dlg);
        QVERIFY(dlg->isVisible());
        QCOMPARE(dlg->windowTitle(), QString("Hilfe"));
        QCOMPARE(dlg->windowModality(), Qt::ApplicationModal);
        // Equal minimum and maximum sizes leave the user nothing to drag.
        QCOMPARE(dlg->minimumSize(), dlg->maximumSize());  // not resizable
        const QStringList labels = label_texts(dlg);
        QVERIFY(labels.contains("Tavolin"));
        QVERIFY(labels.contains("Version: 1.20"));
        QVERIFY(labels.contains("Erstellt von"));
        auto* desc = dlg->findChild<QLabel*>("help_description");
        QVERIFY(desc->text().startsWith("Archiviert E-Mails, die älter als eine einstellbare Anzahl Tage sind:"));
        QVERIFY(desc->text().endsWith("um das Postfach zu verkleinern."));
        QCOMPARE(desc->width(), 380);
        QCOMPARE(dlg->findChild<QPushButton*>("help_update_button")->text(), QString("Nach Updates suchen"));

        auto* logo = dlg->findChild<QLabel*>("help_logo");
        QVERIFY(logo);
        QCOMPARE(logo->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseClick(logo, Qt::LeftButton);
        // The prompts object records the address, so the test starts no browser. Exactly one entry
        // shows that a click on the logo opens the page once.
        QCOMPARE(w.prompts->opened_urls.size(), std::size_t(1));
        QCOMPARE(w.prompts->opened_urls[0], QUrl(gui::MAKER_WEBSITE_URL));

        auto* close = dlg->findChild<QPushButton*>("help_close_button");
        QCOMPARE(close->text(), QString("Schließen"));
        QTest::mouseClick(close, Qt::LeftButton);
        // The dialog may be destroyed only later, by the event loop. The check repeats until the
        // lookup by name no longer finds it.
        QTRY_VERIFY(!w.dialog("help_dialog"));
    }

    void settings_button_shows_the_hidden_dialog() {
        Window w;
        QVERIFY(!w.settings()->isVisible());
        QTest::mouseClick(w.button("settings_button"), Qt::LeftButton);
        QVERIFY(w.settings()->isVisible());
        QCOMPARE(w.settings()->windowTitle(), QString("Einstellungen"));
        // Each call adds one line with its own line break, so the two calls give "Zeile 1\nZeile
        // 2\n" with nothing run together.
        w.settings()->log("Zeile 1");
        w.settings()->log("Zeile 2");
        QCOMPARE(w.log()->toPlainText(), QString("Zeile 1\nZeile 2\n"));
        QVERIFY(w.log()->isReadOnly());
        w.settings()->close();
        QVERIFY(!w.settings()->isVisible());
        QVERIFY(w.log());  // hidden, not destroyed
    }

    void close_saves_the_geometry_in_its_text_form() {
        {
            // The inner block ends the first window before the second one reads the stored text.
            // resize() sets the size without the frame and move() the place of the frame; the text
            // uses the same pair, so (-15, 30) becomes "-15+30" and comes back unchanged.
            Window w;
            w->resize(1000, 700);
            w->move(-15, 30);
            w->close();
        }
        QCOMPARE(app_settings::get_saved_geometry(), std::optional<std::string>("1000x700-15+30"));
        Window again;
        QCOMPARE(again->size(), QSize(1000, 700));
        QCOMPARE(again->frameGeometry().topLeft(), QPoint(-15, 30));
    }

    void profiles_folder_is_created_only_at_its_last_level() {
        const auto saved = std::getenv("TAVOLIN_APP_DIR");
        const std::string keep = saved;
        // The first row has an existing program folder, so Profiles can be created in it. In the
        // second the program folder is missing, and it must not be created along the way. In the
        // third a plain file already has the name Profiles.
        const struct {
            std::string app_dir;
            bool file_in_the_way;
            bool ok;
        } cases[] = {
            {(base_dir() / "neu").string(), false, true},
            {(base_dir() / "fehlt" / "tiefer").string(), false, false},
            {(base_dir() / "datei").string(), true, false},
        };
        for (const auto& c : cases) {
            fs::create_directories(c.app_dir);
            if (c.file_in_the_way) tavolin::write_file_replace(fs::path(c.app_dir) / "Profiles", "x");
            // The second row's folder is created above and removed again here. Only "tiefer" goes;
            // its parent "fehlt" stays, so exactly one level is missing above Profiles.
            if (!c.ok && !c.file_in_the_way) fs::remove_all(c.app_dir);
            tavolin_test::set_env("TAVOLIN_APP_DIR", c.app_dir);
            // The folders are derived from the environment variable, so they have to be worked out
            // again after each change. Otherwise PROFILES_DIR() would still point to the previous
            // row.
            gui::init_program_folders();
            if (c.ok) {
                gui::create_profiles_dir();
                gui::create_profiles_dir();  // an existing folder is fine
                QVERIFY(fs::is_directory(gui::PROFILES_DIR()));
            } else {
                QVERIFY_THROWS_EXCEPTION(tavolin::OSError, gui::create_profiles_dir());
            }
        }
        // The variable and the derived folders belong to the whole process, so both are put back
        // for the tests that follow.
        tavolin_test::set_env("TAVOLIN_APP_DIR", keep);
        gui::init_program_folders();
    }

    void bundled_rclone_is_taken_from_the_resource_folder() {
        // The resources are found in the program folder here; rclone must be looked for there
        // too, not beside the test executable.
        gui::init_program_folders();
        QCOMPARE(cloud_sync::resource_dir(), gui::RESOURCE_DIR());
#ifdef _WIN32
        const fs::path exe = gui::RESOURCE_DIR() / "bin" / "rclone.exe";
#else
        const fs::path exe = gui::RESOURCE_DIR() / "bin" / "rclone";
#endif
        fs::create_directories(exe.parent_path());
        // A stub is enough, since only the path that is found gets compared. The next line gives
        // it execute permission, as a real program would have.
        tavolin::write_file_replace(exe, "#!/bin/sh\n");
        fs::permissions(exe, fs::perms::owner_all);
        QCOMPARE(cloud_sync::_bundled_rclone_path(), std::optional<fs::path>(exe));
        // Takes the whole bin folder away again so that later tests do not find the stub.
        fs::remove_all(exe.parent_path());
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// below, after the definition.
TAVOLIN_GUI_TEST_MAIN(ShellTest)
#include "shell_test.moc"
