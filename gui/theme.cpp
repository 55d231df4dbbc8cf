// The two themes: Fusion with the palette and a few flat rules in the colours of "flatly"
// (light) and "darkly" (dark).
#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include "gui/app.hpp"

namespace gui {

namespace {

struct ThemeColors {
    const char* bg;
    const char* fg;
    const char* input_bg;
    const char* input_fg;
    const char* border;
    const char* primary;
    const char* primary_hover;
    const char* primary_pressed;
    const char* select_bg;
    const char* select_fg;
    const char* alt_row;
    const char* header_bg;
    const char* disabled_fg;
    const char* focus;  // the keyboard focus frame, clear against buttons and page
};

constexpr ThemeColors FLATLY{"#ffffff", "#212529", "#ffffff", "#212529", "#ced4da", "#2c3e50", "#3e5368",
                             "#1a252f", "#2c3e50", "#ffffff", "#f4f6f7", "#ecf0f1", "#95a5a6", "#18bc9c"};
constexpr ThemeColors DARKLY{"#222222", "#ffffff", "#2f2f2f", "#ffffff", "#444444", "#375a7f", "#4a6f96",
                             "#2b4764", "#375a7f", "#ffffff", "#2a2a2a", "#303030", "#888888", "#f39c12"};

bool g_dark = false;
QString g_font_rule;  // set where the system's own dialog font is missing

QPalette make_palette(const ThemeColors& c) {
    QPalette p;
    const QColor bg(c.bg), fg(c.fg), input(c.input_bg), input_fg(c.input_fg), border(c.border);
    p.setColor(QPalette::Window, bg);
    p.setColor(QPalette::WindowText, fg);
    p.setColor(QPalette::Base, input);
    p.setColor(QPalette::AlternateBase, QColor(c.alt_row));
    p.setColor(QPalette::Text, input_fg);
    p.setColor(QPalette::Button, QColor(c.header_bg));
    p.setColor(QPalette::ButtonText, fg);
    p.setColor(QPalette::BrightText, QColor("#ffffff"));
    p.setColor(QPalette::Highlight, QColor(c.select_bg));
    p.setColor(QPalette::HighlightedText, QColor(c.select_fg));
    p.setColor(QPalette::ToolTipBase, input);
    p.setColor(QPalette::ToolTipText, input_fg);
    p.setColor(QPalette::PlaceholderText, QColor(c.disabled_fg));
    p.setColor(QPalette::Link, QColor(c.primary));
    p.setColor(QPalette::Mid, border.darker(115));
    p.setColor(QPalette::Midlight, border);
    p.setColor(QPalette::Light, bg.lighter(110));
    p.setColor(QPalette::Dark, border.darker(150));
    p.setColor(QPalette::Shadow, QColor("#000000"));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(c.disabled_fg));
    return p;
}

QString make_stylesheet(const ThemeColors& c) {
    // Buttons in the theme's primary colour, flat inputs with a thin border, a quiet table
    // heading. Widgets coloured by hand (status bar, text panes) override with their own sheet.
    return QString(R"(
QPushButton {
    background-color: %1; color: #ffffff; border: none; border-radius: 4px;
    padding: 5px 12px; min-height: 18px;
}
QPushButton:hover { background-color: %2; }
QPushButton:pressed { background-color: %3; }
QPushButton:disabled { background-color: %4; color: %5; }
QPushButton:focus { border: 2px solid %12; padding: 3px 10px; }
QLineEdit, QPlainTextEdit, QTextEdit, QListWidget, QTableView {
    border: 1px solid %4; border-radius: 3px;
}
QLineEdit { padding: 3px 5px; background-color: %6; color: %7; }
QLineEdit:focus { border: 2px solid %12; padding: 2px 4px; }
QPlainTextEdit:focus, QTextEdit:focus, QListWidget:focus, QTableView:focus { border: 2px solid %12; }
QTableView { gridline-color: %4; selection-background-color: %8; selection-color: %9; }
QHeaderView::section {
    background-color: %10; color: %11; border: none; border-right: 1px solid %4;
    border-bottom: 1px solid %4; padding: 4px 4px;
}
QSplitter::handle { background-color: transparent; }
)")
        .arg(c.primary, c.primary_hover, c.primary_pressed, c.border, c.disabled_fg, c.input_bg, c.input_fg,
             c.select_bg, c.select_fg)
        .arg(c.header_bg, c.fg, c.focus);
}

}  // namespace

void apply_theme(bool dark) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    g_dark = dark;
    // The explicit fonts are "Segoe UI", on every Windows since Vista. Where it is missing (Wine,
    // Linux) a plain sans-serif face with umlauts stands in, not whichever family sorts first.
    static const bool font_fallback = [] {
        if (QFontDatabase::hasFamily(QStringLiteral("Segoe UI"))) return true;
        QFont::insertSubstitutions(QStringLiteral("Segoe UI"),
                                   {QStringLiteral("Tahoma"), QStringLiteral("Verdana"), QStringLiteral("Arial"),
                                    QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")});
#ifdef _WIN32
        // Then the system's dialog font is often missing too (Wine's "MS Shell Dlg" ends up in a
        // serif face): all text takes the same stand-in. A style rule, because the platform
        // renews its fonts per widget class (item views, menus) whenever the system's change.
        const QFont system = QApplication::font();
        if (QFontInfo(system).family().compare(system.family(), Qt::CaseInsensitive) != 0)
            g_font_rule = QStringLiteral("QWidget { font-family: \"Segoe UI\"; }\n");
#endif
        return true;
    }();
    (void)font_fallback;
    const ThemeColors& c = dark ? DARKLY : FLATLY;
    if (QApplication::style()->name().compare("fusion", Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setPalette(make_palette(c));
    app->setStyleSheet(g_font_rule + make_stylesheet(c));
}

bool theme_is_dark() { return g_dark; }

const char* theme_focus_color() { return g_dark ? DARKLY.focus : FLATLY.focus; }

}  // namespace gui
