#pragma once
// The passphrase-protected profile file: a profile's configuration and IMAP password inside a
// Fernet token whose key comes from the passphrase (PBKDF2-HMAC-SHA256). Nothing here writes a
// file except save_imported_profile(), which creates a new profile folder from a decrypted file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/error.hpp"

namespace profile_transfer {

namespace fs = std::filesystem;
using Config = nlohmann::ordered_json;

inline constexpr const char* FILE_FORMAT = "Tavolin-Profil-v1";
inline constexpr int PBKDF2_ITERATIONS = 390000;
inline constexpr const char* FILE_EXTENSION = ".tavolin-profil";

// The two messages the import shows as they are (written without umlauts on purpose: older
// files and peers show exactly these).
inline constexpr const char* MSG_NOT_A_PROFILE_FILE = "Datei ist keine gueltige Tavolin-Profildatei.";
inline constexpr const char* MSG_WRONG_PASSPHRASE = "Falsches Passwort oder beschaedigte Datei.";

TAVOLIN_ERROR_KIND(ProfileTransferError, tavolin::Error)

// The Fernet key for a passphrase and salt: 32 bytes of PBKDF2-HMAC-SHA256 with
// PBKDF2_ITERATIONS iterations, as 44 characters of URL-safe Base64.
std::string _derive_key(std::string_view passphrase, std::string_view salt);

// The complete transfer file of a profile folder. Errors of reading the profile pass unchanged.
std::string export_profile(const fs::path& profile_dir, std::string_view passphrase);

// {"config": {...}, "password": "..."} from a transfer file; ProfileTransferError with one of the
// two messages above; a payload that decrypts but is not JSON raises JSONDecodeError (or
// UnicodeDecodeError).
Config import_profile_data(std::string_view data, std::string_view passphrase);

// The steps of the import on either side of the key derivation (tests and fuzzing use them).
struct Envelope {
    std::string salt;   // 16 bytes, decoded
    std::string token;  // ASCII
};
Envelope _read_envelope(std::string_view data);
Config _read_payload(std::string_view plain);

// Real transfer files are a few KB; anything above this is refused before it is read whole
// and before a passphrase is asked for or derived.
inline constexpr std::size_t MAX_FILE_BYTES = 16u << 20;
// The bytes of a transfer file; ProfileTransferError (not a profile file) when it is larger.
std::string read_transfer_file(const fs::path& file);

// The one-line payload: ", " and ": " as separators, every non-ASCII character as a \u escape.
std::string _payload_text(const Config& config, const std::string& password);
// Any JSON value in that one-line, ASCII-only form.
std::string _ascii_json(const Config& value);

// ---- Fernet (version 0x80) ---------------------------------------------------------------
namespace fernet {

TAVOLIN_ERROR_KIND(InvalidToken, tavolin::Error)

// key: 44 characters of URL-safe Base64 (32 bytes: signing key, then encryption key).
std::string encrypt(std::string_view key, std::string_view plaintext);  // now, random IV
std::string encrypt_at(std::string_view key, std::string_view plaintext, std::uint64_t timestamp,
                       std::string_view iv);
// Without an age limit: a token of any age is accepted.
std::string decrypt(std::string_view key, std::string_view token);
// With an age limit (ttl seconds) and the clock-skew check against `now`.
std::string decrypt_with_ttl(std::string_view key, std::string_view token, std::int64_t ttl_seconds,
                             std::int64_t now);

}  // namespace fernet

// ---- Base64 (the forms the file uses) ---------------------------------------------------
using tavolin::b64decode;
using tavolin::b64encode;
using tavolin::urlsafe_b64decode;
using tavolin::urlsafe_b64encode;

// ---- the profile form an imported file fills -------------------------------------------
// The form's fields as text and switches, before anything is converted.
struct ProfileForm {
    std::string imap_server;
    std::string imap_port = "993";
    std::string username;
    std::string password;
    std::string inbox_folder = "INBOX";
    std::string sent_folder;
    std::string trash_folder = "INBOX.Trash";
    bool empty_trash_after_move = false;
    std::string archive_after_days = "90";
    std::string target_dir;  // the platform's default archive root when built by the functions below
    bool online_target_enabled = false;
    std::string online_target_type = "google_drive";
    std::string online_webserver_url;
    std::string online_webserver_username;
    std::string online_webserver_password;
    bool delete_after_years_enabled = false;
    std::string delete_after_years = "10";
};

// The form as loading or importing fills it from a configuration: missing keys give the form's
// defaults, the online switch is always off, the password fields are empty.
ProfileForm form_from_config(const Config& cfg);
// The first "Ungültige Eingabe" text of the form's checks (online checks excluded), or nullopt.
std::optional<std::string> validate_form(const ProfileForm& form);
// The fifteen-key record a save writes to config.json: trimmed texts, integers, booleans.
// A number field that does not parse raises ValueError (validate_form first).
Config collect_config(const ProfileForm& form);

// The form an import fills: as loading fills it, but with the retention purge switched off.
ProfileForm imported_form(const Config& imported_config);
// The record a save of the imported form writes (purge off); ValueError with the form's
// validation text when the imported values, as the file has them, would not pass it.
Config imported_profile_record(const Config& imported_config);
// What an import tells the user, in German: the purge it switched off, and a "WARNUNG: " for
// each other profile in `profiles_dir` whose target folder holds the imported one or lies in it.
std::vector<std::string> import_notes(const Config& imported_config, const fs::path& profiles_dir,
                                      const std::string& own_name);

// Profile names typed by the user: trimmed; nullopt when empty. A name that is not one plain
// folder name ("\", "/", ":" inside, or "." / "..") raises ValueError.
std::optional<std::string> checked_profile_name(std::string_view typed);

// Creates the profile folder `profile_dir` (which must not exist) and writes config.json and
// cred.bin as saving the form filled from the imported payload would. FileExistsError with
// "Ein Profil mit diesem Namen existiert bereits." when anything of that name exists; on any
// later failure the new folder is removed again. Returns the record written to config.json.
// An empty imported password writes no cred.bin (the caller reports it).
Config save_imported_profile(const fs::path& profile_dir, const Config& payload);

}  // namespace profile_transfer
