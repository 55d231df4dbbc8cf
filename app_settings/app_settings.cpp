/*
 * Stores each per-user setting as text under a named key and turns that text back into a typed
 * value. Getters and savers all pass through two primitives, one that reads and one that writes,
 * and each call opens its own store object. Absent or unusable text ends as nullopt, false, a
 * default number or an empty list instead of an error, while a write that the store reports as
 * failed throws.
 */
#include "app_settings/app_settings.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

#include <stdexcept>

namespace app_settings {

namespace {

// QSettings maps this to the registry key above on Windows and to an INI file elsewhere.
QSettings open_store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, ORGANIZATION, APPLICATION);
}

// A setting saved as "" therefore reads back as absent, so callers need to test one case only.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

// Only the exact text "1" counts as true; an absent value, "0" and even "true" all read as false.
bool read_flag(const char* name) {
    auto v = _read_value(name);
    return v && *v == "1";
}

}  // namespace

std::optional<std::string> _read_value(const std::string& name) {
    QSettings s = open_store();
    const QString key = QString::fromStdString(name);
    if (!s.contains(key)) return std::nullopt;
    const QVariant v = s.value(key);
    // Only text is ever written; another type (a DWORD put there by hand) is read as its text.
    if (!v.canConvert<QString>()) return std::nullopt;
    return v.toString().toStdString();
}

void _write_value(const std::string& name, const std::string& value) {
    QSettings s = open_store();
    s.setValue(QString::fromStdString(name), QString::fromStdString(value));
    // setValue may only buffer the change; sync forces it out, so that status below reports the
    // outcome of this very write.
    s.sync();
    if (s.status() != QSettings::NoError)
        throw tavolin::OSError("Einstellung \"" + name + "\" konnte nicht gespeichert werden.");
}

std::optional<std::string> get_saved_geometry() { return non_empty(_read_value("WindowGeometry")); }
void save_geometry(const std::string& geometry) { _write_value("WindowGeometry", geometry); }

std::optional<std::string> get_skipped_update_version() { return non_empty(_read_value("SkippedUpdateVersion")); }
void save_skipped_update_version(const std::string& version) { _write_value("SkippedUpdateVersion", version); }

bool get_auto_interval_enabled() { return read_flag("AutoIntervalEnabled"); }
void save_auto_interval_enabled(bool enabled) { _write_value("AutoIntervalEnabled", enabled ? "1" : "0"); }

int get_auto_interval_minutes() {
    auto v = _read_value("AutoIntervalMinutes");
    if (!v) return DEFAULT_AUTO_INTERVAL_MINUTES;
    bool ok = false;
    const QString t = QString::fromStdString(*v).trimmed();
    // A leading '+' is a valid sign; QString::toLongLong accepts it, and rejects inner blanks.
    const long long n = t.toLongLong(&ok, 10);
    // The upper bound is the largest 32-bit int, so the cast below cannot lose digits:
    // "2147483648" gives the default, and so do "0", "-5" and "12 3".
    if (!ok || n < 1 || n > 2147483647LL) return DEFAULT_AUTO_INTERVAL_MINUTES;
    return static_cast<int>(n);
}
void save_auto_interval_minutes(int minutes) { _write_value("AutoIntervalMinutes", std::to_string(minutes)); }

std::vector<int> get_result_column_widths() {
    auto v = _read_value("ResultColumnWidths");
    std::vector<int> widths;
    // The limit is in bytes of stored text, not in columns, and is checked before any splitting.
    if (!v || v->size() > 200) return widths;
    for (const QString& part : QString::fromStdString(*v).split(QLatin1Char(','))) {
        bool ok = false;
        const int n = part.trimmed().toInt(&ok, 10);
        // One bad entry drops the whole list: "90,abc,40" gives no widths, because skipping the
        // middle one would shift 40 to the wrong column. Empty text ends here too, since it splits
        // into a single empty part.
        if (!ok || n < 0 || n > 10000) return {};
        widths.push_back(n);
    }
    return widths;
}
void save_result_column_widths(const std::vector<int>& widths) {
    std::string text;
    // The separator goes in front of every entry but the first, so {90, 110} becomes "90,110" and
    // an empty list becomes "".
    for (int w : widths) text += (text.empty() ? "" : ",") + std::to_string(w);
    _write_value("ResultColumnWidths", text);
}

bool get_dark_mode() { return read_flag("DarkMode"); }
void save_dark_mode(bool enabled) { _write_value("DarkMode", enabled ? "1" : "0"); }

}  // namespace app_settings
