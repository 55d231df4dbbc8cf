// Profile folder: configuration, protected passwords, activity log.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"

namespace engine {

static std::string default_target_dir() {
#ifdef _WIN32
    return "D:\\Archiv";
#else
    // An unset or empty HOME falls back to ".", giving "./Archiv", which depends on the working
    // directory at the time of use.
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/Archiv";
#endif
}

// Must stay above DEFAULT_CONFIG: objects of one source file are initialised in order of
// definition, and the target_dir entry there copies this string.
const std::string DEFAULT_TARGET_DIR = default_target_dir();

// The type is an ordered JSON object, so a config written back keeps this key order, and keys
// found only in config.json follow at the end.
const Config DEFAULT_CONFIG = Config{
    {"imap_server", ""},
    {"imap_port", 993},
    {"username", ""},
    {"inbox_folder", "INBOX"},
    {"sent_folder", ""},
    {"trash_folder", "INBOX.Trash"},
    {"empty_trash_after_move", false},
    {"archive_after_days", 90},
    {"target_dir", DEFAULT_TARGET_DIR},
    {"delete_after_years_enabled", false},
    {"delete_after_years", 10},
    {"online_target_enabled", false},
    {"online_target_type", "google_drive"},
    {"online_webserver_url", ""},
    {"online_webserver_username", ""},
};

// Sign-in keys. Not part of DEFAULT_CONFIG, so existing profiles, their config.json and their
// transfer files stay exactly as they were; a profile without them logs in with its password.
const Config AUTH_DEFAULTS = Config{
    {"auth_method", "password"},  // or "oauth2"
    {"oauth_provider", "microsoft"},  // "microsoft", "google" or "custom"
    {"oauth_client_id", ""},
    {"oauth_client_secret", ""},
    {"oauth_tenant", "common"},
    {"oauth_authorize_url", ""},
    {"oauth_token_url", ""},
    {"oauth_device_url", ""},
    {"oauth_scope", ""},
};

// A missing key, a value that is not text and a blank text are treated alike and yield the
// default: an oauth_tenant of "  " gives "common". A key unknown to AUTH_DEFAULTS gives an empty
// string.
std::string auth_setting(const Config& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it != cfg.end() && it->is_string()) {
        std::string v = tavolin::trim(it->get<std::string>());
        if (!v.empty()) return v;
    }
    auto d = AUTH_DEFAULTS.find(key);
    return d == AUTH_DEFAULTS.end() ? std::string() : d->get<std::string>();
}

// The comparison is exact, so "OAuth2" or any other spelling means password login.
bool uses_oauth(const Config& cfg) { return auth_setting(cfg, "auth_method") == "oauth2"; }

// Values are copied as stored, untrimmed, and overwrite those in the record; a key that `from`
// lacks leaves the record's entry alone.
void carry_auth_settings(Config& record, const Config& from) {
    for (auto it = AUTH_DEFAULTS.begin(); it != AUTH_DEFAULTS.end(); ++it)
        if (auto f = from.find(it.key()); f != from.end()) record[it.key()] = *f;
}

void log(const fs::path& profile_dir, std::string_view msg) {
    std::string line = tavolin::clock::local_time_text("%Y-%m-%d %H:%M:%S");
    line += "  ";
    // One message is one line: line breaks inside it (a tool's multi-line error output) become blanks.
    for (std::size_t i = 0; i < msg.size(); ++i) {
        if (msg[i] == '\r' || msg[i] == '\n') {
            // CR LF counts as one break: "a\r\nb" becomes "a b", while "a\n\nb" gets two blanks.
            if (msg[i] == '\r' && i + 1 < msg.size() && msg[i + 1] == '\n') ++i;
            line += ' ';
        } else {
            line += msg[i];
        }
    }
    // A process without standard output only writes the file.
    if (tavolin::platform::stdout_is_open()) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    // Added only after the console output, which ends its line with a plain line feed; the file
    // gets CR LF.
    line += "\r\n";
    tavolin::append_file(profile_dir / "activity.log", line);
}

Config load_config(const fs::path& profile_dir) {
    Config cfg = DEFAULT_CONFIG;
    const fs::path file = profile_dir / "config.json";
    std::error_code ec;
    // A profile without config.json is a normal case and runs on the defaults; the error_code
    // overload keeps the test itself from throwing.
    if (!fs::exists(file, ec)) return cfg;
    const std::string what = "config.json (" + tavolin::u8string(file) + ")";
    auto bytes = tavolin::read_file_at_most(file, tavolin::json::MAX_BYTES);
    if (!bytes) throw tavolin::JSONDecodeError(what + " ist zu groß (höchstens 16 MiB).");
    std::string text = tavolin::decode_utf8_strict(*bytes, "Die Datei " + tavolin::u8string(file));
    Config parsed = tavolin::json::parse_ordered(text, what);
    if (!parsed.is_object())
        throw tavolin::ValueError("config.json enthält kein JSON-Objekt: " + tavolin::u8string(file));
    // Values from the file win over the defaults, even a null, and keys without a default, such as
    // the sign-in keys, pass through. Nothing is checked for type or range here; that happens in
    // config_int and the other readers.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) cfg[it.key()] = it.value();
    return cfg;
}

static std::string unprotect_file(const fs::path& file) {
    std::string plain = dpapi::unprotect(tavolin::read_file(file));
    return tavolin::decode_utf8_strict(plain, "Das entschlüsselte Passwort aus " + tavolin::u8string(file));
}

// The file is read without an existence test, unlike the online password below, where absence is
// an expected state reported as nullopt.
std::string load_password(const fs::path& profile_dir) { return unprotect_file(profile_dir / "cred.bin"); }

std::optional<std::string> load_online_password(const fs::path& profile_dir) {
    const fs::path file = profile_dir / "online_cred.bin";
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    return unprotect_file(file);
}

namespace {

// Sane bounds of the three numbers: beyond them a value is a typo or an attack (1e9 days would
// search before the year 7317, 2^32 + 993 would reach port 993 through a wrapped int).
struct IntRange {
    const char* key;
    // Both bounds are themselves allowed values.
    long long lo, hi;
    const char* what;
};
// A key that is not listed here is limited only by what a long long can hold.
constexpr IntRange INT_RANGES[] = {
    {"archive_after_days", 1, 36500, "Ungültiges Alter: 'Mails archivieren nach (Tagen)'"},
    {"imap_port", 1, 65535, "Ungültiger Port: 'Port'"},
    {"delete_after_years", 1, 1000, "Ungültige Aufbewahrungsdauer: 'Endgültig löschen nach (Jahren)'"},
};

[[noreturn]] void out_of_range(const IntRange& r, const std::string& found) {
    throw tavolin::ValueError(std::string(r.what) + " muss eine ganze Zahl von " + std::to_string(r.lo) + " bis " +
                              std::to_string(r.hi) + " sein (gefunden: " + found + ").");
}

}  // namespace

// A missing key takes its default, which passes the same range check; a key absent from
// DEFAULT_CONFIG too makes at() throw. A stored null does not count as missing and ends in the
// TypeError at the bottom.
long long config_int(const Config& cfg, const char* key) {
    auto it = cfg.find(key);
    const Config& v = (it != cfg.end()) ? *it : DEFAULT_CONFIG.at(key);
    const IntRange* range = nullptr;
    for (const IntRange& r : INT_RANGES)
        if (std::string_view(key) == r.key) range = &r;
    auto checked = [&](long long n) {
        if (range && (n < range->lo || n > range->hi)) out_of_range(*range, std::to_string(n));
        return n;
    };
    // Never returns normally; the declared result type only lets callers write `return too_big()`.
    auto too_big = [&]() -> long long {
        if (range) out_of_range(*range, v.dump());
        throw tavolin::ValueError(std::string("Ungültige ganze Zahl für '") + key + "': " + v.dump() +
                                  " liegt außerhalb des darstellbaren Bereichs.");
    };
    // Must come before the is_number_integer test, which is also true for unsigned numbers: 2^64 -
    // 1 read as long long would turn into -1.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return too_big();
        return checked(static_cast<long long>(u));
    }
    if (v.is_number_integer()) return checked(v.get<long long>());
    // Fractions are cut towards zero before the range check: 90.9 days count as 90, and 0.9
    // becomes 0 and is refused.
    if (v.is_number_float()) {
        // Converting a double beyond 64 bits is undefined; such a number is refused first.
        const double d = std::trunc(v.get<double>());
        // The limit lies just below 2^63 (about 9.223e18), so the cast that follows fits. Infinity
        // and NaN are refused here too.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return too_big();
        return checked(static_cast<long long>(d));
    }
    if (v.is_boolean()) return checked(v.get<bool>() ? 1 : 0);
    if (v.is_string()) {
        if (auto n = tavolin::parse_int(v.get<std::string>())) return checked(*n);
        throw tavolin::ValueError(std::string("Ungültige ganze Zahl für '") + key + "': " +
                                  tavolin::quoted_form(v.get<std::string>()));
    }
    throw tavolin::TypeError(std::string("Ungültiger Wert für '") + key + "': " + v.dump());
}

bool truth_value(const Config& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0.0;
    // Text counts by length alone, so "0" and "false" are on.
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.empty();
}

bool config_bool(const Config& cfg, const char* key) {
    auto it = cfg.find(key);
    // The contains test comes first, so the recursion goes one level at most; an unknown key is
    // off instead of an error.
    if (it == cfg.end()) return DEFAULT_CONFIG.contains(key) && config_bool(DEFAULT_CONFIG, key);
    return truth_value(*it);
}

std::string config_text(const Config& cfg, const char* key) {
    auto it = cfg.find(key);
    if (it == cfg.end()) {
        auto d = DEFAULT_CONFIG.find(key);
        return d == DEFAULT_CONFIG.end() ? std::string() : d->get<std::string>();
    }
    if (it->is_string()) return it->get<std::string>();
    // A stored null gives empty text, not the default, which serves missing keys only.
    if (it->is_null()) return std::string();
    return it->dump();
}

std::string format_config_json(const Config& cfg) {
    // Invalid UTF-8 in a value is written as the replacement character; the default handler would
    // throw.
    std::string text = cfg.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 32);
    for (char c : text) {
        // Line breaks inside values are already escaped by dump, so a raw line feed here only
        // separates lines of the layout.
        if (c == '\n') out += "\r\n";
        else out += c;
    }
    return out;
}

// The file then holds exactly `cfg`. A record built without the sign-in keys needs
// carry_auth_settings first, or they are lost from the profile.
void write_config_json(const fs::path& profile_dir, const Config& cfg) {
    tavolin::write_file_replace(profile_dir / "config.json", format_config_json(cfg));
}

}  // namespace engine
