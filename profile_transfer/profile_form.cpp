// The profile form as an imported configuration fills it, its checks, and the record a save of
// it writes. Shared by tavolin-cli's import and the desktop import, so both write the same files.
#include <system_error>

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

Config imported_profile_record(const Config& imported_config) {
    const ProfileForm form = form_from_config(imported_config);
    if (const auto problem = validate_form(form)) throw tavolin::ValueError(*problem);
    Config record = collect_config(form);
    engine::carry_auth_settings(record, imported_config);  // the sign-in itself is never in the file
    return record;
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
