// The application shell: program folders, the window frame (header, status bar), theme
// switch, help dialog, centring of dialogs and the close handler.
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>
#include <QSpacerItem>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "app_settings/app_settings.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/app.hpp"
#include "gui/post.hpp"
#include "gui/toggle_switch.hpp"

#ifndef TAVOLIN_INSTALLED_DATA_DIR
#define TAVOLIN_INSTALLED_DATA_DIR "/usr/share/tavolin"
#endif

namespace gui {

// ---- program folders ---------------------------------------------------------------------

namespace {

fs::path g_app_dir;
fs::path g_resource_dir;

fs::path executable_dir() {
    const QString d = QCoreApplication::applicationDirPath();
    if (!d.isEmpty()) return tavolin::u8path(d.toStdString());
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

// Return and Enter press the focused push button, as Space does, in the main window and in
// every dialog; Qt alone does that only for a dialog's auto-default buttons.
class ReturnPressesFocusedButton : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || !button->hasFocus() || !button->isEnabled() || !button->isVisible()) return false;
        if (key->isAutoRepeat()) return true;
        button->click();
        return true;
    }
};

// The header logo: a label that opens the maker's site on a left click.
class LinkLogo : public QLabel {
public:
    LinkLogo(std::function<void()> on_click, QWidget* parent) : QLabel(parent), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) on_click_();
        QLabel::mouseReleaseEvent(e);
    }

private:
    std::function<void()> on_click_;
};

QFont segoe(int points, bool bold = false) {
    QFont f("Segoe UI", points);
    f.setBold(bold);
    return f;
}

QFrame* hline(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

void init_program_folders() {
    const fs::path exe_dir = executable_dir();
    const char* override_dir = std::getenv("TAVOLIN_APP_DIR");
    g_app_dir = override_dir && *override_dir ? fs::absolute(tavolin::u8path(override_dir)) : exe_dir;
    std::error_code ec;
    if (fs::is_directory(g_app_dir / "assets", ec))
        g_resource_dir = g_app_dir;
    else if (fs::is_directory(exe_dir / "assets", ec))
        g_resource_dir = exe_dir;
    else
        g_resource_dir = TAVOLIN_INSTALLED_DATA_DIR;
    // A bundled rclone lies in the resources' bin folder, which need not be beside the program.
    cloud_sync::set_resource_dir(g_resource_dir);
}

const fs::path& APP_DIR() {
    if (g_app_dir.empty()) init_program_folders();
    return g_app_dir;
}
const fs::path& RESOURCE_DIR() {
    if (g_app_dir.empty()) init_program_folders();
    return g_resource_dir;
}
fs::path PROFILES_DIR() { return APP_DIR() / "Profiles"; }
fs::path ASSETS_DIR() { return RESOURCE_DIR() / "assets"; }

void create_profiles_dir() {
    const fs::path p = PROFILES_DIR();
    // The last level only: a program folder that is missing is an error, not made here.
    std::error_code ec;
    if (fs::create_directory(p, ec) || !ec) return;  // made, or a folder already
    const int err = ec.value();
    tavolin::throw_os_error(err == EEXIST ? ENOTDIR : err, tavolin::u8string(p));
}

// ---- geometry ----------------------------------------------------------------------------

Geometry parse_geometry(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^(\\d+)x(\\d+)(?:([+-])(\\d+)([+-])(\\d+))?$"));
    Geometry g;
    const auto m = re.match(text);
    if (!m.hasMatch()) return g;
    g.width = m.captured(1).toInt();
    g.height = m.captured(2).toInt();
    if (m.capturedLength(3) > 0) {
        g.x = m.captured(4).toInt() * (m.captured(3) == "-" ? -1 : 1);
        g.y = m.captured(6).toInt() * (m.captured(5) == "-" ? -1 : 1);
    }
    return g;
}

QString format_geometry(int width, int height, int x, int y) {
    auto off = [](int v) { return (v < 0 ? QStringLiteral("-") : QStringLiteral("+")) + QString::number(std::abs(v)); };
    return QStringLiteral("%1x%2").arg(width).arg(height) + off(x) + off(y);
}

QString App::_startup_geometry() const {
    const auto saved = app_settings::get_saved_geometry();
    if (saved) {
        const QString s = QString::fromStdString(*saved);
        // ASCII digits only: other digits would not parse back into numbers.
        static const QRegularExpression form(QStringLiteral("^[0-9]+x[0-9]+[+-][0-9]+[+-][0-9]+$"));
        if (form.match(s).hasMatch()) return s;
    }
    return DEFAULT_GEOMETRY;
}

// ---- the window --------------------------------------------------------------------------

void reserve_title_width(QBoxLayout* layout, const QString& title) {
    // The frame's title bar shows the title in a bold font beside the icon and three buttons.
    QFont f = QApplication::font();
    f.setBold(true);
    const int w = QFontMetrics(f).horizontalAdvance(title) + 130;
    layout->addItem(new QSpacerItem(w, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
}

App::App(std::shared_ptr<UiPrompts> prompts, QWidget* parent)
    : QMainWindow(parent), prompts_(prompts ? std::move(prompts) : std::make_shared<QtUiPrompts>()) {
    dark_mode = app_settings::get_dark_mode();
    apply_theme(dark_mode);

    setWindowTitle(APP_TITLE);
    const Geometry g = parse_geometry(_startup_geometry());
    resize(g.width, g.height);
    if (g.x && g.y) move(*g.x, *g.y);

    auto_interval_enabled = app_settings::get_auto_interval_enabled();
    auto_interval_minutes_text = QString::number(app_settings::get_auto_interval_minutes());

    const fs::path icon = ASSETS_DIR() / "icon_square.png";
    std::error_code ec;
    if (fs::is_regular_file(icon, ec)) {
        const QIcon i(QString::fromStdString(icon.string()));
        if (!i.isNull()) {
            setWindowIcon(i);
            QApplication::setWindowIcon(i);
        }
    }

    if (auto* app = QCoreApplication::instance();
        app && !app->findChild<QObject*>(QStringLiteral("return_presses_focused_button"), Qt::FindDirectChildrenOnly)) {
        auto* filter = new ReturnPressesFocusedButton(app);
        filter->setObjectName(QStringLiteral("return_presses_focused_button"));
        app->installEventFilter(filter);
    }

    hide();
    show();
    _build_ui();

    // Ctrl+F goes to the first search field; F1 opens the help from every window.
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        if (auto it = search_vars.find("contact"); it != search_vars.end()) {
            activateWindow();
            it->second->setFocus(Qt::ShortcutFocusReason);
            it->second->selectAll();
        }
    });
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::ApplicationShortcut);
    connect(help, &QShortcut::activated, this, [this] {
        if (!_help_dialog) _show_help();
    });

    // The silent start-up check runs on its own worker; it reaches the window only by post().
    QPointer<App> self(this);
    std::thread([self] {
        if (self) self->_background_update_check(false);
    }).detach();
}

App::~App() = default;

void App::post_to(const QPointer<App>& target, std::function<void(App&)> fn) {
    gui::post_to(target, std::move(fn));
}

void App::_build_ui() {
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    setCentralWidget(central);

    _build_header();
    _build_statusbar();
    _build_archive_view();
    layout->addWidget(header);
    layout->addWidget(findChild<QWidget*>("archive_view"), 1);
    layout->addWidget(statusbar);

    _build_settings_dialog();
    _refresh_profile_list(current_profile);
    _search_archive_clicked();
    _start_auto_interval_timer();
    _apply_manual_theme_colors();
}

void App::_build_header() {
    header = new QFrame(centralWidget());
    header->setObjectName("header");
    header->setFixedHeight(64);
    header->setStyleSheet(QStringLiteral("QFrame#header { background-color: %1; border: none; }").arg(KORVANDT_BLUE));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    const fs::path logo = ASSETS_DIR() / "header_logo.png";
    std::error_code ec;
    if (fs::is_regular_file(logo, ec)) {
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
}

void App::_build_statusbar() {
    statusbar = new QFrame(centralWidget());
    statusbar->setObjectName("statusbar");
    statusbar->setFixedHeight(44);
    auto* row = new QHBoxLayout(statusbar);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    row->addStretch(1);

    settings_button = new QPushButton(QStringLiteral("⚙ &Einstellungen"), statusbar);
    connect(settings_button, &QPushButton::clicked, this, [this] { _open_settings(); });
    row->addWidget(settings_button);
    row->addSpacing(6);

    auto* sw = new ToggleSwitch(QStringLiteral("Dunkelmodus"), statusbar);
    sw->setChecked(dark_mode);
    connect(sw, &QAbstractButton::toggled, this, [this] { _toggle_dark_mode(); });
    dark_mode_switch = sw;
    row->addWidget(sw);
    row->addSpacing(6 + 18);

    help_button = new QPushButton(QStringLiteral("&Hilfe"), statusbar);
    connect(help_button, &QPushButton::clicked, this, [this] { _show_help(); });
    row->addWidget(help_button);
    row->addSpacing(18);
}

void App::_toggle_dark_mode() {
    dark_mode = dark_mode_switch->isChecked();
    apply_theme(dark_mode);
    _apply_manual_theme_colors();
    try {
        app_settings::save_dark_mode(dark_mode);
    } catch (const std::exception& e) {
        prompts().show_error(this, APP_TITLE,
                             QStringLiteral("Die Einstellung konnte nicht gespeichert werden:\n%1")
                                 .arg(user_message(e)));
    }
}

void App::_apply_manual_theme_colors() {
    const QString bg = dark_mode ? TEXT_BG_DARK : "white";
    const QString fg = dark_mode ? TEXT_FG_DARK : "black";
    if (statusbar) {
        statusbar->setStyleSheet(QStringLiteral("QFrame#statusbar { background-color: %1; border: none; }")
                                     .arg(dark_mode ? STATUSBAR_BG_DARK : STATUSBAR_BG));
        // The switch's label sits on the status bar, not on the window background.
        if (dark_mode_switch) {
            QPalette p = dark_mode_switch->palette();
            p.setColor(QPalette::WindowText, QColor(dark_mode ? TEXT_FG_DARK : "#212529"));
            dark_mode_switch->setPalette(p);
        }
    }
    const QString text_sheet = QStringLiteral("%1 { background-color: %2; color: %3; }");
    if (listbox) listbox->setStyleSheet(text_sheet.arg("QListWidget", bg, fg));
    if (output) output->setStyleSheet(text_sheet.arg("QPlainTextEdit", bg, fg));
    if (preview_text) preview_text->setStyleSheet(text_sheet.arg("QPlainTextEdit", bg, fg));
}

void App::_center_over_parent(QWidget* dlg) {
    dlg->ensurePolished();
    if (dlg->layout()) dlg->layout()->activate();
    dlg->adjustSize();
    const QRect pg = frameGeometry();
    const QSize ds = dlg->size();
    QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    const QSize ss = screen ? screen->size() : QSize(ds.width(), ds.height());
    auto floordiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int x = pg.x() + floordiv(pg.width() - ds.width(), 2);
    int y = pg.y() + floordiv(pg.height() - ds.height(), 2);
    x = std::max(0, std::min(x, ss.width() - ds.width()));
    y = std::max(0, std::min(y, ss.height() - ds.height()));
    dlg->move(x, y);
}

void App::_show_help() {
    auto* dlg = new QDialog(this);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->setWindowTitle(QStringLiteral("Hilfe"));
    dlg->setWindowModality(Qt::ApplicationModal);
    _help_dialog = dlg;

    auto* outer = new QVBoxLayout(dlg);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);

    auto* name = new QLabel(APP_TITLE, dlg);
    name->setFont(segoe(13, true));
    outer->addWidget(name, 0, Qt::AlignLeft);

    outer->addSpacing(2);
    auto* version_row = new QHBoxLayout;
    version_row->setSpacing(10);
    auto* version = new QLabel(QStringLiteral("Version: %1").arg(APP_VERSION), dlg);
    version->setObjectName("help_version");
    version_row->addWidget(version);
    auto* check = new QPushButton(QStringLiteral("Nach Updates suchen"), dlg);
    check->setObjectName("help_update_button");
    connect(check, &QPushButton::clicked, this, [this] { _manual_check_for_update(); });
    version_row->addWidget(check);
    version_row->addStretch(1);
    outer->addLayout(version_row);
    outer->addSpacing(12);

    outer->addWidget(hline(dlg));
    outer->addSpacing(12);

    auto* desc = new QLabel(
        QStringLiteral("Archiviert E-Mails, die älter als eine einstellbare Anzahl Tage sind: speichert sie "
                       "vollständig (inkl. Anhänge) als .eml-Datei in eine nach Absender-/Empfängername "
                       "sortierte Ordnerstruktur und verschiebt sie danach auf dem Server in einen "
                       "Papierkorb-Ordner, um das Postfach zu verkleinern."),
        dlg);
    desc->setObjectName("help_description");
    desc->setWordWrap(true);
    desc->setFixedWidth(380);
    desc->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    outer->addWidget(desc, 0, Qt::AlignLeft);

    outer->addSpacing(12);
    outer->addWidget(hline(dlg));
    outer->addSpacing(12);

    auto* made_by = new QLabel(QStringLiteral("Erstellt von"), dlg);
    made_by->setFont(segoe(9));
    outer->addWidget(made_by, 0, Qt::AlignLeft);

    const fs::path logo = ASSETS_DIR() / "help_logo.png";
    std::error_code ec;
    if (fs::is_regular_file(logo, ec)) {
        const QPixmap pm(QString::fromStdString(logo.string()));
        if (!pm.isNull()) {
            auto* img = new LinkLogo([this] { prompts().open_url(QUrl(MAKER_WEBSITE_URL)); }, dlg);
            img->setObjectName("help_logo");
            img->setPixmap(pm);
            outer->addSpacing(2);
            outer->addWidget(img, 0, Qt::AlignLeft);
            outer->addSpacing(2);
        }
    }

    outer->addSpacing(16);
    auto* close = new QPushButton(QStringLiteral("Schließen"), dlg);
    close->setObjectName("help_close_button");
    close->setDefault(true);
    connect(close, &QPushButton::clicked, dlg, &QDialog::close);
    outer->addWidget(close, 0, Qt::AlignRight);

    outer->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    _center_over_parent(dlg);
    dlg->show();
}

void App::_save_window_geometry() noexcept {
    const QRect fg = frameGeometry();
    try {
        app_settings::save_geometry(format_geometry(width(), height(), fg.x(), fg.y()).toStdString());
    } catch (...) {
        // A store that cannot be written must not keep the window open or stop the installer;
        // the next start uses the default size.
    }
    _save_column_widths();
}

void App::_on_close() {
    _cancel_auto_interval_timer();
    _save_window_geometry();
}

void App::closeEvent(QCloseEvent* event) {
    if (!closed_ && !_may_close_during_runs()) {
        event->ignore();
        return;
    }
    if (!closed_) {
        closed_ = true;
        _on_close();
    }
    event->accept();
}

fs::path App::profile_dir_of(const std::string& name) const { return PROFILES_DIR() / tavolin::u8path(name); }

}  // namespace gui
