#pragma once
// Per-user settings of the desktop program. On Windows they live in
// HKEY_CURRENT_USER\Software\Korvandt\Tavolin as REG_SZ values, elsewhere in QSettings' INI
// file under $XDG_CONFIG_HOME. Nothing is cached: every call opens the store, reads or
// writes one value and closes it again, so a getter always sees the latest write.
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace app_settings {

inline constexpr const char* REG_PATH = "Software\\Korvandt\\Tavolin";
inline constexpr const char* ORGANIZATION = "Korvandt";
inline constexpr const char* APPLICATION = "Tavolin";
inline constexpr int DEFAULT_AUTO_INTERVAL_MINUTES = 60;

// A write the store could not complete (access denied, read-only file, ...) throws
// tavolin::OSError; the caller decides what to tell the user.

// Primitives: absent when the value (or the whole key) does not exist.
std::optional<std::string> _read_value(const std::string& name);
void _write_value(const std::string& name, const std::string& value);

std::optional<std::string> get_saved_geometry();
void save_geometry(const std::string& geometry);

std::optional<std::string> get_skipped_update_version();
void save_skipped_update_version(const std::string& version);

bool get_auto_interval_enabled();
void save_auto_interval_enabled(bool enabled);

int get_auto_interval_minutes();
void save_auto_interval_minutes(int minutes);

// The result table's column widths in pixels, comma-separated ("90,110,160,280,40"); empty
// when absent or not a list of numbers. The caller checks count and range.
std::vector<int> get_result_column_widths();
void save_result_column_widths(const std::vector<int>& widths);

bool get_dark_mode();
void save_dark_mode(bool enabled);

}  // namespace app_settings
