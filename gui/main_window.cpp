// The main window: frame, theme switch, help, the close handler, and the wiring of the
// archive browser, the settings dialog, the runs and the update check.
#include "gui/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "app_settings/app_settings.hpp"
#include "gui/archive_browser.hpp"
#include "gui/help_dialog.hpp"
#include "gui/run_controller.hpp"
#include "gui/run_progress.hpp"
#include "gui/settings_dialog.hpp"
#include "gui/toggle_switch.hpp"
#include "gui/update_controller.hpp"

namespace gui {

namespace {

// Return and Enter press the focused push button, as Space does, in the main window and in
// every dialog; Qt alone does that only for a dialog's auto-default buttons.
class ReturnPressesFocusedButton : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the application, so it sees the events of all objects in the GUI thread.
    // Returning false passes an event on unchanged; returning true swallows it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // The Enter key of the number pad carries KeypadModifier, so that one is masked out. With
        // Ctrl, Shift or Alt held the key keeps its usual meaning.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        // The cast fails for anything but a push button, so Return in a text field or a list is
        // left alone.
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
        // A held key clicks once. The repeats are swallowed rather than passed on, or a dialog
        // could still treat them as a press of its default button.
        if (key->isAutoRepeat()) return true;
        button->click();
        return true;
    }
};

}  // namespace

// Both offsets are required: "1200x800+40-12" is returned as it stands, while "1200x800" fails the
// pattern and gives the default.
QString MainWindow::startupGeometry() {
    const auto saved = app_settings::get_saved_geometry();
    if (saved) {
        const QString s = QString::fromStdString(*saved);
        // ASCII digits only: other digits would not parse back into numbers.
        static const QRegularExpression form(QStringLiteral("^[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+$"));
        if (form.match(s).hasMatch()) return s;
    }
    return DEFAULT_GEOMETRY;
}

// The order of the steps matters: the theme comes before the widgets, the controllers before
// buildUi, which hands runs_ to the status bar and the settings, and the shortcuts after it, since
// they need browser_. Without prompts passed in, the window uses the Qt ones.
MainWindow::MainWindow(std::shared_ptr<UiPrompts> prompts, QWidget* parent)
    : QMainWindow(parent), prompts_(prompts ? std::move(prompts) : std::make_shared<QtUiPrompts>()) {
    dark_mode_ = app_settings::get_dark_mode();
    apply_theme(dark_mode_);

    setWindowTitle(APP_TITLE);
    const Geometry g = parse_geometry(startupGeometry());
    QList<QRect> screens;
    for (const QScreen* s : QGuiApplication::screens()) screens.push_back(s->availableGeometry());
    const QScreen* primary = QGuiApplication::primaryScreen();
    // The frame is not known before the window is shown: room for a Windows title bar.
    const Placement at = fit_to_screens(g, QSize(16, 40), screens, primary ? primary->availableGeometry() : QRect());
    resize(at.size);
    // Without a position the placement is left to the window system.
    if (at.pos) move(*at.pos);

    const fs::path icon = ASSETS_DIR() / "icon_square.png";
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) {
        const QIcon i(QString::fromStdString(icon.string()));
        if (!i.isNull()) {
            setWindowIcon(i);
            QApplication::setWindowIcon(i);
        }
    }

    // The filter belongs to the application and is found again by its name, so a second window in
    // the same process does not install another one. It also outlives the window that created it.
    if (auto* app = QCoreApplication::instance();
        app && !app->findChild<QObject*>(QStringLiteral("return_presses_focused_button"), Qt::FindDirectChildrenOnly)) {
        auto* filter = new ReturnPressesFocusedButton(app);
        filter->setObjectName(QStringLiteral("return_presses_focused_button"));
        app->installEventFilter(filter);
    }

    runs_ = new RunController(this);
    updates_ = new UpdateController(prompts_, this);
    connect(updates_, &UpdateController::installerStarted, this, &MainWindow::endForInstaller);
    // Second half of closing during a run: mayCloseDuringRuns sets the flag and cancels, and this
    // calls close() again once the runs are idle. If busy() were still true then, closeEvent would
    // refuse without asking and wait for the next idle signal.
    connect(runs_, &RunController::idle, this, [this] {
        if (close_after_runs_) close();
    });

    hide();
    show();
    buildUi();

    // Ctrl+F goes to the first search field; F1 opens the help from every window.
    auto* find = new QShortcut(QKeySequence::Find, this);
    // The receiver is browser_, which is null until buildUi has run.
    connect(find, &QShortcut::activated, browser_, &ArchiveBrowser::focusSearch);
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::ApplicationShortcut);
    connect(help, &QShortcut::activated, this, [this] {
        // The guarded pointer turns null when the dialog deletes itself, so F1 does nothing while
        // the help is open and works again afterwards.
        if (!help_dialog_) showHelp();
    });

    // The silent start-up check runs on its own worker.
    updates_->backgroundUpdateCheck(false);
}

MainWindow::~MainWindow() = default;

void MainWindow::buildUi() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    QFrame* header = buildHeader();
    statusbar_ = buildStatusbar();
    browser_ = new ArchiveBrowser(prompts_, central);
    layout->addWidget(header);
    layout->addWidget(browser_, 1);
    layout->addWidget(statusbar_);

    settings_ = new SettingsDialog(prompts_, runs_, this);
    // Connected before the first refreshProfileList, so that a change it reports already reaches
    // the browser's profile list.
    connect(settings_, &SettingsDialog::profilesChanged, browser_, &ArchiveBrowser::refreshProfileCombo);
    settings_->refreshProfileList(std::nullopt);
    browser_->searchArchive();
    runs_->setIntervalEnabled(app_settings::get_auto_interval_enabled());
    // Comes last because it colours the status bar, the switch, the settings and the browser, and
    // skips those that are still null.
    applyManualThemeColors();
}

QFrame* MainWindow::buildHeader() {
    auto* header = new QFrame(centralWidget());
    header->setObjectName("header");
    header->setFixedHeight(64);
    // The selector names this one frame; a bare rule would pass the background on to the child
    // widgets.
    header->setStyleSheet(QStringLiteral("QFrame#header { background-color: %1; border: none; }").arg(KORVANDT_BLUE));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    const fs::path logo = ASSETS_DIR() / "header_logo.png";
    std::error_code ec;
    if (fs::is_regular_file(logo, ec)) {
        // The picture may take 44 px, which is 64 less a margin of 10 above and below. A logo of
        // 200x88 is scaled to 100x44; one that is 30 px high keeps its size.
        QPixmap pm(QString::fromStdString(logo.string()));
        if (!pm.isNull()) {
            auto* img = new QLabel(header);
            img->setObjectName("header_logo");
            // The logo never makes the header taller than its 64 px.
            if (pm.height() > 64 - 2 * 10) pm = pm.scaledToHeight(64 - 2 * 10, Qt::SmoothTransformation);
            img->setPixmap(pm);
            img->setContentsMargins(16, 10, 16, 10);
            img->setStyleSheet("background: transparent;");
            row->addWidget(img);
        }
    }
    auto* title = new QLabel(APP_TITLE, header);
    title->setObjectName("header_title");
    title->setFont(segoe(14, true));
    title->setStyleSheet("color: white; background: transparent; padding-left: 4px;");
    row->addWidget(title);
    row->addStretch(1);
    return header;
}

QFrame* MainWindow::buildStatusbar() {
    auto* bar = new QFrame(centralWidget());
    bar->setObjectName("statusbar");
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    // A run in progress, automatic ones included, shows here wherever the settings are.
    row->addWidget(new RunProgress(runs_, QStringLiteral("main_run"), true, bar), 4);
    row->addStretch(1);
    row->addSpacing(12);

    auto* settings_button = new QPushButton(QStringLiteral("⚙ &Einstellungen"), bar);
    settings_button->setObjectName("settings_button");
    // The lambda reads settings_ at the click. The dialog does not exist yet at this point,
    // because buildUi creates it after the status bar.
    connect(settings_button, &QPushButton::clicked, this, [this] { settings_->openDialog(); });
    row->addWidget(settings_button);
    row->addSpacing(6);

    auto* sw = new ToggleSwitch(QStringLiteral("Dunkelmodus"), bar);
    sw->setObjectName("dark_mode_switch");
    // Set before the connection below. Otherwise a stored dark mode would run toggleDarkMode here,
    // which reads dark_mode_switch_ while it is still null.
    sw->setChecked(dark_mode_);
    connect(sw, &QAbstractButton::toggled, this, &MainWindow::toggleDarkMode);
    dark_mode_switch_ = sw;
    row->addWidget(sw);
    row->addSpacing(6 + 18);

    auto* help_button = new QPushButton(QStringLiteral("&Hilfe"), bar);
    help_button->setObjectName("help_button");
    connect(help_button, &QPushButton::clicked, this, &MainWindow::showHelp);
    row->addWidget(help_button);
    row->addSpacing(18);
    return bar;
}

// The new theme applies before it is stored. If storing fails, the user gets a message and the
// chosen theme stays for this session.
void MainWindow::toggleDarkMode() {
    dark_mode_ = dark_mode_switch_->isChecked();
    apply_theme(dark_mode_);
    applyManualThemeColors();
    try {
        app_settings::save_dark_mode(dark_mode_);
    } catch (const std::exception& e) {
        prompts_->show_error(this, APP_TITLE,
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1").arg(user_message(e)));
    }
}

// Covers the colours set by hand on single widgets, which need setting again on each theme change.
// Call it after apply_theme and with dark_mode_ already updated.
void MainWindow::applyManualThemeColors() {
    if (statusbar_) {
        statusbar_->setStyleSheet(QStringLiteral("QFrame#statusbar { background-color: %1; border: none; }")
                                      .arg(dark_mode_ ? STATUSBAR_BG_DARK : STATUSBAR_BG));
        // The switch's label sits on the status bar, not on the window background.
        if (dark_mode_switch_) {
            QPalette p = dark_mode_switch_->palette();
            p.setColor(QPalette::WindowText, QColor(dark_mode_ ? TEXT_FG_DARK : "#212529"));
            dark_mode_switch_->setPalette(p);
        }
    }
    if (settings_) settings_->applyThemeColors(dark_mode_);
    if (browser_) browser_->applyThemeColors(dark_mode_);
}

void MainWindow::showHelp() {
    auto* dlg = new HelpDialog(prompts_, this);
    dlg->setWindowModality(Qt::ApplicationModal);
    help_dialog_ = dlg;
    // The signal connected below reports changes, so the present state is fetched first; without
    // this, help opened during a check would offer the button as free.
    dlg->setUpdateCheckRunning(updates_->manualCheckRunning());
    connect(dlg, &HelpDialog::checkForUpdatesRequested, updates_, &UpdateController::manualCheckForUpdate);
    connect(updates_, &UpdateController::manualCheckRunningChanged, dlg, &HelpDialog::setUpdateCheckRunning);
    center_over_parent(this, dlg);
    // show() returns at once, so the dialog lives on after this method. Its connections end with
    // it.
    dlg->show();
}

void MainWindow::saveWindowGeometry() noexcept {
    const QRect fg = frameGeometry();
    try {
        // Stores the size without the frame but the position with it, matching resize() and move()
        // in the constructor. Mixing these up would shift or grow the window at each start.
        app_settings::save_geometry(format_geometry(width(), height(), fg.x(), fg.y()).toStdString());
    } catch (...) {
        // A store that cannot be written must not keep the window open or stop the installer;
        // the next start uses the default size.
    }
    // Runs outside the try block in a noexcept function: an exception escaping from here would end
    // the program.
    if (browser_) browser_->saveColumnWidths();
}

void MainWindow::onClose() {
    runs_->stopInterval();
    saveWindowGeometry();
}

// While a run is busy the answer is false on every path, even after the user chose to stop. The
// window then stays open until the idle signal closes it.
bool MainWindow::mayCloseDuringRuns() {
    if (!runs_->busy()) return true;
    if (close_after_runs_) return false;  // already stopping; the window closes when it has
    // The question belongs to the settings dialog when that is open, so that it does not appear
    // behind it.
    QWidget* parent = settings_ && settings_->isVisible() ? static_cast<QWidget*>(settings_) : this;
    const bool stop = prompts_->ask_choice(
        parent, APP_TITLE,
        QStringLiteral("Ein Archivierungslauf läuft noch …\n\nBeim Abbrechen werden die Mails, die gerade in Arbeit "
                       "sind, noch fertig archiviert und in den Suchindex übernommen; danach wird Tavolin beendet. "
                       "Die übrigen Mails bleiben auf dem Server."),
        QStringLiteral("Abbrechen und beenden"), QStringLiteral("Weiterlaufen lassen"));
    if (!stop) return false;
    close_after_runs_ = true;
    // The interval stops before the cancel, so that no automatic run starts while the current one
    // winds down.
    runs_->stopInterval();
    runs_->cancel();
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // closed_ is set once the end is decided. Later close events then skip both the question about
    // runs and the saving.
    if (!closed_ && !mayCloseDuringRuns()) {
        event->ignore();
        return;
    }
    if (!closed_) {
        closed_ = true;
        onClose();
    }
    event->accept();
}

void MainWindow::endForInstaller() {
    runs_->stopInterval();
    saveWindowGeometry();
    closed_ = true;  // the geometry is stored; closing must not store it again
    // A hook, when set, replaces the normal end of the program; the geometry is already stored by
    // then.
    if (const auto& exit_program = UpdateController::hooks().exit_program) {
        exit_program();
        return;
    }
    close();
    // Closing this window alone may not end the event loop, for instance while another window is
    // open, so the exit is requested explicitly.
    QCoreApplication::exit(0);
}

}  // namespace gui
