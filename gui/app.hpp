#pragma once
// What the parts of the desktop program share: its folders, constants, theme and a few
// helpers. The window itself is MainWindow (main_window.hpp).
#include <QFont>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "gui/ui_prompts.hpp"

class QBoxLayout;
class QWidget;

namespace gui {

namespace fs = std::filesystem;

inline constexpr const char* APP_TITLE = "Tavolin";
inline constexpr const char* APP_VERSION = "1.20";
inline constexpr const char* KORVANDT_BLUE = "#004265";
inline constexpr const char* STATUSBAR_BG = "#e8edf1";
inline constexpr const char* STATUSBAR_BG_DARK = "#333333";
inline constexpr const char* TEXT_BG_DARK = "#282828";
inline constexpr const char* TEXT_FG_DARK = "#e6e6e6";
inline constexpr const char* UI_THEME_LIGHT = "flatly";
inline constexpr const char* UI_THEME_DARK = "darkly";
inline constexpr const char* HINT_COLOR = "#888";
// Opened by a click on the maker's logo in the help dialog.
inline constexpr const char* MAKER_WEBSITE_URL = "https://www.korvandt.de";
inline constexpr const char* ALL_PROFILES = "Alle Postfächer";
inline constexpr const char* DEFAULT_GEOMETRY = "980x720";

// ---- program folders ---------------------------------------------------------------------
// APP_DIR is the executable's folder; TAVOLIN_APP_DIR overrides it (tests, demo).
// RESOURCE_DIR is APP_DIR when the assets lie there, else the executable's folder when they
// lie there, else the installed data folder.
void init_program_folders();
const fs::path& APP_DIR();
const fs::path& RESOURCE_DIR();
fs::path PROFILES_DIR();
fs::path ASSETS_DIR();
// Creates PROFILES_DIR (only its last level); throws the OS error kinds.
void create_profiles_dir();

// The German message of an error, for message boxes: its own text, without the kind frame
// that error_detail() adds for activity lines.
QString user_message(const std::exception& e);
QString user_message(std::exception_ptr e);

// Qt's own German texts (file dialogs, standard buttons, context menus). Looked for in
// "translations" beside the program, then in Qt's folder; false when neither has them.
bool install_german_qt_translation();

// Keeps a fixed-size dialog at least as wide as its title needs in the frame's title bar.
void reserve_title_width(QBoxLayout* layout, const QString& title);

// ---- theme -------------------------------------------------------------------------------
// Fusion with the palette and a small stylesheet of "flatly" (light) or "darkly" (dark).
void apply_theme(bool dark);
bool theme_is_dark();
// The colour of the keyboard focus frame in the current theme.
const char* theme_focus_color();

// "WxH+X+Y" with signed offsets; parses what _startup_geometry returns.
struct Geometry {
    int width = 980;
    int height = 720;
    std::optional<int> x, y;
};
Geometry parse_geometry(const QString& text);
QString format_geometry(int width, int height, int x, int y);

// Where the main window opens on the screens there are now (their free areas, without the
// taskbar). A saved place whose title bar is on no screen (a monitor that is gone) is left
// to the system; a window larger than its screen is made to fit and moved fully onto it.
// `frame` is what the window frame adds to the size.
struct Placement {
    QSize size;
    std::optional<QPoint> pos;
};
Placement fit_to_screens(const Geometry& wanted, const QSize& frame, const QList<QRect>& screens,
                         const QRect& primary);

// A search result row with the profile it came from.
struct ResultRow : engine::SearchRow {
    std::string profile;
};

struct ColumnSpec {
    const char* id;
    const char* heading;
    const char* sort_key;
    int width;
};

// Verdict text and colour for the integrity label.
struct IntegrityVerdict {
    QString text;
    QString color;
};
IntegrityVerdict integrity_verdict(const engine::CheckResult& r);

// The final status text of an index refresh.
struct RefreshTotals {
    long long scanned = 0;
    long long processed = 0;
    long long removed = 0;
};
QString refresh_message(const RefreshTotals& totals, const std::vector<std::string>& failures);

// Places a dialog centred over `parent` and fully on the screen where it fits; only its
// position changes.
void center_over_parent(QWidget* parent, QWidget* dlg);

// "Segoe UI" in the given size, the font of every explicit text.
QFont segoe(int points, bool bold = false);

// The profile folders below PROFILES_DIR, in code-point order.
std::vector<std::string> all_profile_names();
fs::path profile_dir_of(const std::string& name);

}  // namespace gui
