// The program folders, the geometry text and the helpers all windows use.
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLayout>
#include <QRegularExpression>
#include <QScreen>
#include <QSpacerItem>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "app_settings/app_settings.hpp"
#include "cloud_sync/cloud_sync.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "gui/app.hpp"

#ifndef TAVOLIN_INSTALLED_DATA_DIR
// Works out the program folder and the resource folder once, on first use, and keeps them in two
// file-wide paths from which the profile and asset paths are derived. The geometry half turns text
// like "800x600+10-20" into numbers and back, and fits such a window to the screens at hand. The
// remaining helpers size and place dialogs, list the profile folders in a fixed order and build a
// font. Apart from the two folders no state is shared.
#define TAVOLIN_INSTALLED_DATA_DIR "/usr/share/tavolin"
#endif

namespace gui {

// ---- program folders ---------------------------------------------------------------------

namespace {

// Empty means not yet worked out: the accessors below test this path alone, so both folders must
// be set together.
fs::path g_app_dir;
fs::path g_resource_dir;

// Qt knows the folder only once the application object exists; before that the link in /proc is
// read, and the current folder is the last resort.
fs::path executable_dir() {
    const QString d = QCoreApplication::applicationDirPath();
    if (!d.isEmpty()) return tavolin::u8path(d.toStdString());
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : self.parent_path();
}

}  // namespace

void init_program_folders() {
    const fs::path exe_dir = executable_dir();
    const char* override_dir = std::getenv("TAVOLIN_APP_DIR");
    // An empty variable counts as unset. A relative one is made absolute now, so a later change of
    // the current folder does not move it.
    g_app_dir = override_dir && *override_dir ? fs::absolute(tavolin::u8path(override_dir)) : exe_dir;
    std::error_code ec;
    // The override may name a folder that holds only data, so assets are then looked for beside
    // the executable. The installed folder is taken unchecked as the last choice.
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
    // For a folder that exists, create_directory returns false but sets no error, hence the second
    // test.
    if (fs::create_directory(p, ec) || !ec) return;  // made, or a folder already
    const int err = ec.value();
    // EEXIST is left only when something other than a folder has the name, so it is reported as
    // "not a directory".
    tavolin::throw_os_error(err == EEXIST ? ENOTDIR : err, tavolin::u8string(p));
}

// ---- geometry ----------------------------------------------------------------------------

Geometry parse_geometry(const QString& text) {
    // The position is all or nothing: "800x600" and "800x600+10-20" match, "800x600+10" does not
    // and yields the default Geometry. Digits too many for an int become 0.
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
    // The sign is written even for 0 ("+0"), because parse_geometry requires one.
    auto off = [](int v) { return (v < 0 ? QStringLiteral("-") : QStringLiteral("+")) + QString::number(std::abs(v)); };
    return QStringLiteral("%1x%2").arg(width).arg(height) + off(x) + off(y);
}

// Keeps a position only if the title bar can be reached on some screen; otherwise the position
// stays unset unless the window has to shrink. On a 1920x1080 screen with a 10x40 frame, 2000x1200
// without a position becomes 1910x1040 at the screen's corner.
Placement fit_to_screens(const Geometry& g, const QSize& frame, const QList<QRect>& screens, const QRect& primary) {
    Placement p{QSize(g.width, g.height), std::nullopt};
    QRect screen = primary;
    if (g.x && g.y) {
        const QRect wanted(*g.x, *g.y, g.width + frame.width(), g.height + frame.height());
        // Enough of the title bar to take hold of it with the mouse.
        const QRect title(wanted.x(), wanted.y(), wanted.width(), 30);
        long long best = 0;
        // Of the screens with enough title bar, the one showing the largest part of the window
        // wins. With x = 1850 on a 1920 wide screen only 70 pixels are left, so that screen is
        // passed over.
        for (const QRect& s : screens) {
            const QRect grip = s.intersected(title);
            if (grip.width() < std::min(100, title.width()) || grip.height() < 8) continue;
            const QRect shown = s.intersected(wanted);
            const long long area = 1LL * shown.width() * shown.height();
            if (area > best) {
                best = area;
                screen = s;
                p.pos = wanted.topLeft();
            }
        }
    }
    if (screen.isEmpty()) return p;
    const int max_w = std::max(1, screen.width() - frame.width());
    const int max_h = std::max(1, screen.height() - frame.height());
    if (g.width <= max_w && g.height <= max_h) return p;
    p.size = QSize(std::min(g.width, max_w), std::min(g.height, max_h));
    const QSize f = p.size + frame;
    const QPoint at = p.pos.value_or(
        QPoint(screen.x() + (screen.width() - f.width()) / 2, screen.y() + (screen.height() - f.height()) / 2));
    // Applied only after shrinking; a window that fits keeps its place even if it hangs over an
    // edge.
    p.pos = QPoint(std::max(screen.x(), std::min(at.x(), screen.x() + screen.width() - f.width())),
                   std::max(screen.y(), std::min(at.y(), screen.y() + screen.height() - f.height())));
    return p;
}

void reserve_title_width(QBoxLayout* layout, const QString& title) {
    // The frame's title bar shows the title in a bold font beside the icon and three buttons.
    QFont f = QApplication::font();
    f.setBold(true);
    const int w = QFontMetrics(f).horizontalAdvance(title) + 130;
    layout->addItem(new QSpacerItem(w, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
}

void center_over_parent(QWidget* parent, QWidget* dlg) {
    // Style and layout must be settled first, or adjustSize() would work from an outdated size
    // hint.
    dlg->ensurePolished();
    if (dlg->layout()) dlg->layout()->activate();
    dlg->adjustSize();
    const QRect pg = parent->frameGeometry();
    const QSize ds = dlg->size();
    QScreen* screen = parent->screen() ? parent->screen() : QGuiApplication::primaryScreen();
    // The screen the main window is on, which need not start at 0,0 when there are several.
    const QRect ss = screen ? screen->geometry() : QRect(QPoint(0, 0), ds);
    // Rounds down where plain division rounds towards zero: -5 by 2 gives -3, not -2. Negative
    // values occur when the dialog is larger than its parent.
    auto floordiv = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int x = pg.x() + floordiv(pg.width() - ds.width(), 2);
    int y = pg.y() + floordiv(pg.height() - ds.height(), 2);
    // The outer max wins for a dialog larger than the screen, so its left and top edges stay
    // visible.
    x = std::max(ss.x(), std::min(x, ss.x() + ss.width() - ds.width()));
    y = std::max(ss.y(), std::min(y, ss.y() + ss.height() - ds.height()));
    dlg->move(x, y);
}

std::vector<std::string> all_profile_names() {
    std::vector<std::string> names;
    std::error_code ec;
    // An error ends the loop without a report: a missing Profiles folder gives an empty list.
    for (fs::directory_iterator it(PROFILES_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (it->is_directory(dec)) names.push_back(tavolin::u8string(it->path().filename()));
    }
    std::sort(names.begin(), names.end());  // byte order of UTF-8 is code point order
    return names;
}

fs::path profile_dir_of(const std::string& name) { return PROFILES_DIR() / tavolin::u8path(name); }

QFont segoe(int points, bool bold) {
    QFont f("Segoe UI", points);
    f.setBold(bold);
    return f;
}

}  // namespace gui
