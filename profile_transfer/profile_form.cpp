// The profile form as an imported configuration fills it, its checks, and the record a save of
// it writes. Shared by tavolin-cli's import and the desktop import, so both write the same files.
#include <algorithm>
#include <system_error>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"
#include "profile_transfer/profile_transfer.hpp"

namespace profile_transfer {

namespace {

// A value as the form's text field shows it: texts as they are, numbers in decimal, switches
// as words; null and absent as the empty field.
std::string field_text(const Config& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // 90.0 stays "90.0" and so is refused as a whole number, as the user would see it.
    return v.dump();
}

std::string text_or(const Config& cfg, const char* key, const std::string& fallback) {
    const auto it = cfg.find(key);
    return it == cfg.end() ? fallback : field_text(*it);
}

// Truth value: false, null, 0, "" and empty containers are off.
bool switch_or(const Config& cfg, const char* key, bool fallback) {
    const auto it = cfg.find(key);
    if (it == cfg.end()) return fallback;
    return engine::truth_value(*it);
}

std::string default_target_dir() { return engine::DEFAULT_CONFIG.at("target_dir").get<std::string>(); }

std::string or_default(std::string trimmed, const char* fallback) {
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

std::optional<long long> whole(std::string_view s) { return tavolin::parse_int(tavolin::trim(s)); }

constexpr const char* MSG_DAYS = "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl ab 1 eingeben.";
constexpr const char* MSG_YEARS = "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl ab 1 eingeben.";
constexpr const char* MSG_DAYS_RANGE =
    "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl von 1 bis 36500 eingeben.";
constexpr const char* MSG_YEARS_RANGE =
    "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl von 1 bis 1000 eingeben.";
constexpr const char* MSG_PORT = "Bitte einen gültigen Port eingeben.";
// The engine refuses values beyond these as well; the form stops them before they are saved.
constexpr long long MAX_DAYS = 36500, MAX_YEARS = 1000, MAX_PORT = 65535;
constexpr const char* MSG_TRASH =
    "Der Papierkorb-Ordner darf nicht mit dem Posteingang- oder Gesendet-Ordner identisch sein.";

long long number_field(const std::string& text, long long empty_value, const char* message) {
    const std::string t = tavolin::trim(text);
    if (t.empty()) return empty_value;
    const auto n = tavolin::parse_int(t);
    if (!n) throw tavolin::ValueError(message);
    return *n;
}

}  // namespace

ProfileForm form_from_config(const Config& cfg) {
    ProfileForm f;
    f.imap_server = text_or(cfg, "imap_server", "");
    f.imap_port = text_or(cfg, "imap_port", "993");
    f.username = text_or(cfg, "username", "");
    f.inbox_folder = text_or(cfg, "inbox_folder", "INBOX");
    f.sent_folder = text_or(cfg, "sent_folder", "");
    f.trash_folder = text_or(cfg, "trash_folder", "INBOX.Trash");
    f.empty_trash_after_move = switch_or(cfg, "empty_trash_after_move", false);
    f.archive_after_days = text_or(cfg, "archive_after_days", "90");
    f.target_dir = text_or(cfg, "target_dir", default_target_dir());
    f.online_target_enabled = false;  // never switched on by loading or importing
    f.online_target_type = text_or(cfg, "online_target_type", "google_drive");
    f.online_webserver_url = text_or(cfg, "online_webserver_url", "");
    f.online_webserver_username = text_or(cfg, "online_webserver_username", "");
    f.delete_after_years_enabled = switch_or(cfg, "delete_after_years_enabled", false);
    f.delete_after_years = text_or(cfg, "delete_after_years", "10");
    return f;
}

std::optional<std::string> validate_form(const ProfileForm& f) {
    const auto days = whole(f.archive_after_days);
    if (!days || *days < 1) return MSG_DAYS;
    if (*days > MAX_DAYS) return MSG_DAYS_RANGE;
    if (f.delete_after_years_enabled) {
        const auto years = whole(f.delete_after_years);
        if (!years || *years < 1) return MSG_YEARS;
        if (*years > MAX_YEARS) return MSG_YEARS_RANGE;
    }
    const std::string port_text = tavolin::trim(f.imap_port);
    if (!port_text.empty()) {
        const auto port = tavolin::parse_int(port_text);
        if (!port || *port < 1 || *port > MAX_PORT) return MSG_PORT;
    }
    const std::string inbox = or_default(tavolin::trim(f.inbox_folder), "INBOX");
    const std::string sent = tavolin::trim(f.sent_folder);
    const std::string trash = or_default(tavolin::trim(f.trash_folder), "INBOX.Trash");
    if (trash == inbox || (!sent.empty() && trash == sent)) return MSG_TRASH;
    return std::nullopt;
}

Config collect_config(const ProfileForm& f) {
    Config c = Config::object();
    c["imap_server"] = tavolin::trim(f.imap_server);
    c["imap_port"] = number_field(f.imap_port, 993, MSG_PORT);
    c["username"] = tavolin::trim(f.username);
    c["inbox_folder"] = or_default(tavolin::trim(f.inbox_folder), "INBOX");
    c["sent_folder"] = tavolin::trim(f.sent_folder);
    c["trash_folder"] = or_default(tavolin::trim(f.trash_folder), "INBOX.Trash");
    c["empty_trash_after_move"] = f.empty_trash_after_move;
    c["archive_after_days"] = number_field(f.archive_after_days, 90, MSG_DAYS);
    c["target_dir"] = tavolin::trim(f.target_dir).empty() ? default_target_dir() : tavolin::trim(f.target_dir);
    c["online_target_enabled"] = f.online_target_enabled;
    c["online_target_type"] = f.online_target_type;
    c["online_webserver_url"] = tavolin::trim(f.online_webserver_url);
    c["online_webserver_username"] = tavolin::trim(f.online_webserver_username);
    c["delete_after_years_enabled"] = f.delete_after_years_enabled;
    // With the purge off, validation leaves the years alone; a value that is no whole number
    // then stands for the default rather than failing the save.
    long long years = 10;
    if (f.delete_after_years_enabled) years = number_field(f.delete_after_years, 10, MSG_YEARS);
    else if (const auto n = whole(f.delete_after_years)) years = *n;
    c["delete_after_years"] = years;
    return c;
}

ProfileForm imported_form(const Config& imported_config) {
    ProfileForm form = form_from_config(imported_config);
    // A handed-over file must not delete anything here before the user has looked at it: its
    // target folder may be another profile's archive.
    form.delete_after_years_enabled = false;
    return form;
}

Config imported_profile_record(const Config& imported_config) {
    // The values are checked as the file has them, then the purge is switched off.
    if (const auto problem = validate_form(form_from_config(imported_config))) throw tavolin::ValueError(*problem);
    Config record = collect_config(imported_form(imported_config));
    engine::carry_auth_settings(record, imported_config);  // the sign-in itself is never in the file
    return record;
}

namespace {

// The folder as one comparable list of parts: absolute, links resolved where they exist.
std::vector<std::string> folder_parts(const std::string& text) {
    std::error_code ec;
    fs::path p = tavolin::u8path(text);
    fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
    if (ec) abs = fs::absolute(p, ec).lexically_normal();
    std::vector<std::string> parts;
    for (const fs::path& part : abs) {
        std::string s = tavolin::u8string(part);
        if (s.empty() || s == ".") continue;
#ifdef _WIN32
        s = tavolin::to_lower_ascii(s);  // Windows compares folder names without case
        if (s == "\\" || s == "/") continue;
#endif
        parts.push_back(std::move(s));
    }
    return parts;
}

bool starts_with_parts(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

std::vector<std::string> import_notes(const Config& imported_config, const fs::path& profiles_dir,
                                      const std::string& own_name) {
    std::vector<std::string> notes;
    const ProfileForm form = form_from_config(imported_config);
    if (form.delete_after_years_enabled)
        notes.push_back("Das endgültige Löschen nach Altersgrenze (" + tavolin::trim(form.delete_after_years) +
                        " Jahre) war in der Datei eingeschaltet und wurde beim Import ausgeschaltet. Bitte erst den "
                        "Zielordner prüfen und das Löschen dann bei Bedarf in den Einstellungen wieder einschalten.");

    const std::string target = tavolin::trim(form.target_dir).empty() ? default_target_dir() : tavolin::trim(form.target_dir);
    const auto mine = folder_parts(target);
    std::error_code ec;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(profiles_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code dec;
        if (!it->is_directory(dec) || tavolin::u8string(it->path().filename()) == own_name) continue;
        others.push_back(it->path());
    }
    std::sort(others.begin(), others.end());
    for (const fs::path& dir : others) {
        std::string other_target;
        try {
            other_target = engine::config_text(engine::load_config(dir), "target_dir");
        } catch (const std::exception&) {
            continue;  // an unreadable profile has no target folder to compare with
        }
        const auto theirs = folder_parts(other_target);
        const std::string name = tavolin::u8string(dir.filename());
        if (starts_with_parts(mine, theirs))
            notes.push_back("WARNUNG: Der Zielordner " + target + " liegt im Zielordner des Profils '" + name + "' (" +
                            other_target + "). Bitte für jedes Profil einen eigenen Zielordner wählen, sonst "
                            "vermischen sich die Archive.");
        else if (starts_with_parts(theirs, mine))
            notes.push_back("WARNUNG: Der Zielordner " + target + " enthält den Zielordner des Profils '" + name +
                            "' (" + other_target + "). Bitte für jedes Profil einen eigenen Zielordner wählen, sonst "
                            "vermischen sich die Archive.");
    }
    if (engine::uses_oauth(imported_config))
        notes.push_back("Das Profil meldet sich per OAuth 2.0 an; die Anmeldung selbst wird nicht übertragen. Bitte "
                        "danach neu anmelden („Anmelden …“ in den Einstellungen oder tavolin-cli sign-in).");
    return notes;
}

std::optional<std::string> checked_profile_name(std::string_view typed) {
    const std::string name = tavolin::trim(typed);
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..")
        throw tavolin::ValueError("Ungültiger Profilname: " + tavolin::quoted_form(name) +
                                  " (nicht erlaubt sind \\, / und : sowie \".\" und \"..\").");
    return name;
}

Config save_imported_profile(const fs::path& profile_dir, const Config& payload) {
    const Config record = imported_profile_record(payload.at("config"));
    const std::string& password = payload.at("password").get_ref<const std::string&>();

    std::error_code ec;
    if (fs::exists(fs::symlink_status(profile_dir, ec)))
        throw tavolin::FileExistsError("Ein Profil mit diesem Namen existiert bereits.");
    if (profile_dir.has_parent_path()) {
        fs::create_directories(profile_dir.parent_path(), ec);
        if (ec) tavolin::throw_os_error(ec.value(), tavolin::u8string(profile_dir.parent_path()));
    }
    // create_directory reports false when something appeared meanwhile: never write into it.
    if (!tavolin::create_private_directory(profile_dir, ec)) {
        if (!ec) throw tavolin::FileExistsError("Ein Profil mit diesem Namen existiert bereits.");
        tavolin::throw_os_error(ec.value(), tavolin::u8string(profile_dir));
    }
    try {
        engine::write_config_json(profile_dir, record);
        if (!password.empty()) tavolin::write_file_replace(profile_dir / "cred.bin", dpapi::protect(password), true);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(profile_dir, ignored);
        throw;
    }
    return record;
}

}  // namespace profile_transfer
