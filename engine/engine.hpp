#pragma once
// The archiving engine: profile configuration, the archiving run, integrity, retention,
// mailbox folders and restore, content extraction, index and search. No Qt here.
// The engine keeps no state between calls: each operation opens what it needs and closes it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace engine {

namespace fs = std::filesystem;
using Config = nlohmann::ordered_json;
using Date = std::chrono::year_month_day;
using Bytes = std::string;  // raw bytes

namespace imap { class Client; }
class Message;
class IndexDb;

// ---- constants -------------------------------------------------------------------------
inline constexpr const char* INDEX_DB_NAME = "archive_index.sqlite3";
// The index is locked by another connection beyond the wait; reported as OperationalError.
class IndexBusyError : public tavolin::OperationalError {
public:
    explicit IndexBusyError(const std::string& message) : OperationalError("OperationalError", message) {}
};
inline constexpr const char* INTEGRITY_LOG_NAME = "integrity.log";
inline constexpr int MAX_SEARCH_RESULTS = 1000;
#ifdef TAVOLIN_ONLINE_TARGET_TEST_BUILD
inline constexpr bool ONLINE_TARGET_FEATURE_ENABLED = true;
#else
inline constexpr bool ONLINE_TARGET_FEATURE_ENABLED = false;
#endif
// The online rows of the settings dialog: their switch is built disabled while this is false.
inline constexpr bool ONLINE_TARGET_SETTINGS_ENABLED = false;
extern const Config DEFAULT_CONFIG;
// The default archive root: D:\Archiv on Windows, ~/Archiv elsewhere.
extern const std::string DEFAULT_TARGET_DIR;

// A second run of a profile that is already running.
TAVOLIN_ERROR_KIND(RunInProgressError, tavolin::Error)

// ---- profile folder and configuration --------------------------------------------------
void log(const fs::path& profile_dir, std::string_view msg);
Config load_config(const fs::path& profile_dir);
std::string load_password(const fs::path& profile_dir);
std::optional<std::string> load_online_password(const fs::path& profile_dir);

// Values are converted where they are used: integers may be JSON numbers or decimal text
// (ValueError otherwise); switches count by truth value (false, null, 0, "" are off).
long long config_int(const Config& cfg, const char* key);
bool config_bool(const Config& cfg, const char* key);
bool truth_value(const Config& value);
std::string config_text(const Config& cfg, const char* key);  // a non-text value as its JSON text
// config.json as the settings dialog writes it: two-space indentation, ": ", non-ASCII as
// itself, CR LF between lines, no line end after the closing brace.
std::string format_config_json(const Config& cfg);
// Writes config.json (replacing it) in that form.
void write_config_json(const fs::path& profile_dir, const Config& cfg);

// ---- sign-in (OAuth 2.0 or password) ---------------------------------------------------
// The keys auth_method, oauth_provider, oauth_client_id, oauth_client_secret, oauth_tenant,
// oauth_authorize_url, oauth_token_url, oauth_device_url, oauth_scope and their defaults.
extern const Config AUTH_DEFAULTS;
std::string auth_setting(const Config& cfg, const char* key);  // trimmed; empty gives the default
bool uses_oauth(const Config& cfg);
// Copies the sign-in keys `from` holds into `record` (a form's record keeps what it does not edit).
void carry_auth_settings(Config& record, const Config& from);
// How a connection logs in: a password, or the OAuth tokens stored in a profile folder.
struct ImapCredential {
    std::string password;
    bool oauth = false;
    fs::path profile_dir;  // where the tokens lie (oauth)
};
// The profile's stored credential: cred.bin's password, or its OAuth sign-in (which must exist).
ImapCredential load_credential(const fs::path& profile_dir, const Config& cfg);
// LOGIN, or AUTHENTICATE OAUTHBEARER / XOAUTH2 with an access token refreshed when due.
void imap_sign_in(imap::Client& conn, const Config& cfg, const ImapCredential& cred);
// The account a profile is signed in as; nullopt when it has no sign-in.
std::optional<std::string> signed_in_account(const fs::path& profile_dir);

// ---- path text -------------------------------------------------------------------------
enum class PathStyle { Windows, Posix };
#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::Posix;
#endif
// Normal form: the style's separator, doubled separators and "." parts removed, case kept,
// relative stays relative. Pure: the same input gives the same text on every platform.
std::string path_text(std::string_view path, PathStyle style);
std::string path_text(const fs::path& p);  // native style

// ---- archiving run ---------------------------------------------------------------------
// Where a run stands, reported on the run's own thread.
struct RunProgress {
    std::string folder;
    int folder_number = 0;  // from 1
    int folder_count = 0;
    int found = -1;         // -1 until the folder's search has answered
    int done = 0;           // mails of the folder fetched and handled so far
    int archived = 0;
};
// A caller's view into a run: progress reports, and a flag that asks it to stop between
// mails (the mails already written are moved, recorded and committed; then LOGOUT).
struct RunControl {
    std::function<void(const RunProgress&)> progress;
    const std::atomic<bool>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(); }
    void report(const RunProgress& p) const {
        if (progress) progress(p);
    }
};
void run(const fs::path& profile_dir, bool dry_run = false, const RunControl& control = {});
std::pair<int, int> _archive_folder(imap::Client& conn, const fs::path& profile_dir, const Config& cfg,
                                    const std::string& source_folder, const std::string& header_name,
                                    const fs::path& target_dir, bool dry_run, bool use_move,
                                    IndexDb* index_conn, std::vector<fs::path>* would_archive = nullptr,
                                    const RunControl* control = nullptr, RunProgress* progress = nullptr);
// The copy of the archive tree to the online target after a real run (behind the feature switch).
void run_online_step(const fs::path& profile_dir, const fs::path& target_dir);
std::string safe_filename(std::string_view name, std::size_t max_len = 120,
                          std::string_view fallback = "Unbekannt");
fs::path unique_target_path(const fs::path& directory, const std::string& filename);
// One path element may hold 255 bytes (POSIX) or 255 UTF-16 units (Windows).
inline constexpr std::size_t MAX_NAME_ELEMENT = 255;
// unique_target_path gives up (FileExistsError) after the suffix _MAX_COLLISION_SUFFIX.
inline constexpr long long MAX_COLLISION_SUFFIX = 100000;
// The length of a UTF-8 name as the style's file system counts it.
std::size_t name_units(std::string_view utf8, PathStyle style);
// The name cut at a character boundary to at most `limit` units of the style.
std::string fit_name_element(std::string_view utf8, std::size_t limit, PathStyle style);
// The name unique_target_path tries for suffix i (0: the name itself), cut to fit one element.
std::string collision_name(const std::string& filename, long long i, PathStyle style);
std::string extract_contact(const Message& msg, const std::string& header_name);
std::optional<Date> _parse_message_date(const Message& msg);
std::optional<Date> parse_rfc5322_date(std::string_view text);
std::string _imap_date(Date d);
std::string build_search_criteria(long long archive_after_days);
void ensure_folder_exists(imap::Client& conn, const std::string& folder);
bool server_supports_move(imap::Client& conn);
bool move_to_trash(imap::Client& conn, const std::string& uid, const std::string& trash_folder, bool use_move);
std::string sha256_hex(std::string_view raw);
fs::path _integrity_log_path(const fs::path& profile_dir);
// Appends one record; `flush` false leaves flushing to flush_integrity_log after a batch.
void append_integrity_log(const fs::path& profile_dir, const fs::path& eml_path, const std::string& sha256,
                          bool flush = true);
void flush_integrity_log(const fs::path& profile_dir);

// RFC 5322 address list of a raw header value: display names decoded (a comment after a bare
// address serves as the name), texts as Message::header_decoded gives them.
struct Address {
    std::string name;
    std::string address;
};
std::vector<Address> parse_address_list(std::string_view text);

// ---- integrity -------------------------------------------------------------------------
using Comparison = std::optional<bool>;  // true unchanged, false different, nullopt nothing stored
struct CheckResult {
    Comparison index;
    Comparison log;
};
Comparison verify_integrity(const fs::path& eml_path, const std::optional<std::string>& expected_sha256);
// path text -> hash of its first record
std::unordered_map<std::string, std::string> read_integrity_log(const fs::path& profile_dir);
Comparison verify_integrity_log(const fs::path& profile_dir, const fs::path& eml_path);
CheckResult check_integrity(const fs::path& profile_dir, const fs::path& eml_path,
                            const std::optional<std::string>& index_sha256);

// ---- retention purge -------------------------------------------------------------------
// A dry run passes the files it would have archived (`would_archive`), so it reports the ones
// the real run would archive and then purge at once.
int purge_old_archives(const fs::path& profile_dir, const Config& cfg, bool dry_run = false,
                       const std::vector<fs::path>& would_archive = {});
Date _years_ago(Date d, long long years);

// ---- mailbox folders and restore -------------------------------------------------------
std::vector<std::string> list_folders(const Config& cfg, const std::string& password);
std::vector<std::string> list_folders(const Config& cfg, const ImapCredential& cred);
void restore_to_mailbox(const fs::path& profile_dir, const fs::path& eml_path,
                        const std::string& target_folder = {});

// ---- message content -------------------------------------------------------------------
bool _message_has_attachments(const Message& msg);
std::vector<std::string> list_attachments(const fs::path& eml_path);
std::pair<std::string, Bytes> extract_attachment(const fs::path& eml_path, long long index);
std::string _body_text_from_bytes(std::string_view raw);
std::string get_body_text(const fs::path& eml_path);
inline constexpr const char* NO_TEXT_CONTENT = "(kein Text-Inhalt gefunden)";

// ---- index -----------------------------------------------------------------------------
fs::path _index_db_path(const fs::path& profile_dir);
std::unique_ptr<IndexDb> _init_index_db(const fs::path& profile_dir);
void index_mail(IndexDb& index_conn, const fs::path& dest_path, const std::string& contact,
                const std::string& subject, const std::string& sender, const std::string& recipient,
                const std::optional<Date>& mail_date, bool has_attachments,
                const std::optional<std::string>& sha256 = std::nullopt, const std::string& body_text = {},
                const std::optional<double>& file_mtime = std::nullopt);
struct RebuildCounts {
    long long scanned = 0;
    long long processed = 0;
    long long removed = 0;
};
// After the files, the attachment text of mails that lack it is read (older indexes:
// all of it); `attachment_progress_cb` gets the number of mails read so far, every 25.
// `files_progress_cb` gets the files looked at so far and their total, every 25.
RebuildCounts rebuild_index(const fs::path& profile_dir, const std::function<void(long long)>& progress_cb = {},
                            const std::function<void(long long)>& attachment_progress_cb = {},
                            const std::function<void(long long, long long)>& files_progress_cb = {});
// Seconds since the epoch with fraction; nullopt when it cannot be read.
std::optional<double> file_mtime_seconds(const fs::path& p);

// ---- search ----------------------------------------------------------------------------
struct SearchRow {
    std::string path;
    std::string contact;
    std::string subject;
    std::optional<std::string> sender;
    std::optional<std::string> recipient;
    std::optional<std::string> mail_date;
    int has_attachments = 0;
    std::optional<std::string> sha256;
    // With SearchQuery::attachment_text: names of the attachments in which the full text
    // was found, in the mail's order.
    std::vector<std::string> attachment_hits;
};
struct SearchQuery {
    std::string contact;
    std::string email;
    std::string subject;
    std::optional<Date> date_from;
    std::optional<Date> date_to;
    bool only_with_attachments = false;
    std::string fulltext;
    // The full text may be found in the text of attachments, each word in the subject, the
    // body or an attachment.
    bool attachment_text = false;
};
struct SearchResult {
    std::vector<SearchRow> rows;
    bool truncated = false;
};
SearchResult search_archive(const fs::path& profile_dir, const SearchQuery& query);
std::pair<std::vector<std::string>, std::vector<std::string>> _multi_word_clauses(
    std::string_view text, const std::vector<std::string>& columns);
std::string _fts_match_expr(std::string_view text);

}  // namespace engine
