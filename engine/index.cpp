// The per-profile index: a thin RAII connection over sqlite3, the schema with its migration,
// recording one mail, and the refresh from the archive tree.
#include "engine/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"

namespace engine {

namespace {

// Codes that describe the state of the database or its file (locks, I/O, missing tables)
// rather than a damaged database; these travel as OperationalError.
[[noreturn]] void throw_sqlite(int rc, const std::string& message) {
    switch (rc & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA:
            throw tavolin::OperationalError(message);
        default:
            throw tavolin::DatabaseError(message);
    }
}

[[noreturn]] void throw_db(sqlite3* db, int rc) {
    throw_sqlite(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Finalizes on every way out.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

void bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size()))
        throw tavolin::DatabaseError("Falsche Anzahl von Parametern: Die Anweisung erwartet " +
                                     std::to_string(expected) + ", übergeben wurden " +
                                     std::to_string(params.size()) + ".");
    for (int i = 0; i < expected; ++i) {
        const SqlValue& v = params[static_cast<std::size_t>(i)];
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::nullptr_t>(v))
            rc = sqlite3_bind_null(stmt, i + 1);
        else if (auto* n = std::get_if<long long>(&v))
            rc = sqlite3_bind_int64(stmt, i + 1, *n);
        else if (auto* d = std::get_if<double>(&v))
            rc = sqlite3_bind_double(stmt, i + 1, *d);
        else {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) throw_db(db, rc);
    }
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: return nullptr;
        case SQLITE_INTEGER: return static_cast<long long>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            const int n = sqlite3_column_bytes(stmt, i);
            return std::string(p ? p : "", static_cast<std::size_t>(n));
        }
    }
}

bool ends_with_eml(const std::string& name) {
    if (name.size() < 4) return false;
    return tavolin::to_lower_ascii(std::string_view(name).substr(name.size() - 4)) == ".eml";
}

}  // namespace

// ---- IndexDb ---------------------------------------------------------------------------

IndexDb::IndexDb(const std::filesystem::path& file, bool create) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    const std::string name = tavolin::u8string(file);
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw_sqlite(rc, msg);
    }
    sqlite3_extended_result_codes(db_, 0);
    sqlite3_busy_timeout(db_, 5000);
}

IndexDb::~IndexDb() { close(); }

void IndexDb::close() noexcept {
    if (!db_) return;
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    in_transaction_ = false;
}

sqlite3* IndexDb::handle() const { return db_; }

namespace {

// Prepares, opens the deferred transaction before the first writing statement, binds and
// steps; rows are handed to `on_row`.
template <class OnRow>
void run_statement(sqlite3* db, bool& in_transaction, const std::string& sql,
                   const std::vector<SqlValue>& params, OnRow&& on_row) {
    if (!db) throw tavolin::DatabaseError("Die Index-Datenbank ist geschlossen.");
    Stmt st;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st.s, nullptr);
    if (rc != SQLITE_OK) throw_db(db, rc);
    if (!st.s) return;  // empty statement
    if (!sqlite3_stmt_readonly(st.s) && sqlite3_get_autocommit(db)) {
        rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_db(db, rc);
        in_transaction = true;
    }
    bind_all(db, st.s, params);
    const int ncol = sqlite3_column_count(st.s);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        std::vector<SqlValue> row;
        row.reserve(static_cast<std::size_t>(ncol));
        for (int i = 0; i < ncol; ++i) row.push_back(column_value(st.s, i));
        on_row(std::move(row));
    }
    if (rc != SQLITE_DONE) throw_db(db, rc);
}

}  // namespace

void IndexDb::execute(const std::string& sql, const std::vector<SqlValue>& params) {
    run_statement(db_, in_transaction_, sql, params, [](std::vector<SqlValue>&&) {});
}

std::vector<std::vector<SqlValue>> IndexDb::query(const std::string& sql, const std::vector<SqlValue>& params) {
    std::vector<std::vector<SqlValue>> rows;
    run_statement(db_, in_transaction_, sql, params, [&](std::vector<SqlValue>&& r) { rows.push_back(std::move(r)); });
    return rows;
}

void IndexDb::commit() {
    if (!db_) throw tavolin::DatabaseError("Die Index-Datenbank ist geschlossen.");
    if (!sqlite3_get_autocommit(db_)) {
        const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw_db(db_, rc);
    }
    in_transaction_ = false;
}

// ---- schema ----------------------------------------------------------------------------

fs::path _index_db_path(const fs::path& profile_dir) { return profile_dir / INDEX_DB_NAME; }

std::unique_ptr<IndexDb> _init_index_db(const fs::path& profile_dir) {
    auto db = std::make_unique<IndexDb>(_index_db_path(profile_dir), true);
    db->execute(
        "CREATE TABLE IF NOT EXISTS mails ("
        "id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "path TEXT NOT NULL UNIQUE, "
        "contact TEXT NOT NULL, "
        "subject TEXT NOT NULL, "
        "sender TEXT, "
        "recipient TEXT, "
        "mail_date TEXT, "
        "has_attachments INTEGER NOT NULL DEFAULT 0, "
        "archived_at TEXT NOT NULL, "
        "sha256 TEXT, "
        "file_mtime REAL)");
    db->execute("CREATE INDEX IF NOT EXISTS idx_mails_contact ON mails(contact)");
    db->execute("CREATE INDEX IF NOT EXISTS idx_mails_date ON mails(mail_date)");
    // Databases of earlier versions lack the later columns.
    bool has_sha = false, has_mtime = false;
    for (const auto& row : db->query("PRAGMA table_info(mails)")) {
        if (row.size() < 2) continue;
        if (auto* name = std::get_if<std::string>(&row[1])) {
            if (*name == "sha256") has_sha = true;
            if (*name == "file_mtime") has_mtime = true;
        }
    }
    if (!has_sha) db->execute("ALTER TABLE mails ADD COLUMN sha256 TEXT");
    if (!has_mtime) db->execute("ALTER TABLE mails ADD COLUMN file_mtime REAL");
    db->execute("CREATE VIRTUAL TABLE IF NOT EXISTS mails_fts USING fts5(path UNINDEXED, subject, body)");
    _ensure_attachment_tables(*db);
    db->commit();
    return db;
}

namespace {

// Full-text rows by path, read in one pass when a refresh first needs them: deleting by
// rowid then costs nothing, where "DELETE ... WHERE path = ?" reads the whole table each time.
class FtsRows {
public:
    explicit FtsRows(IndexDb& db) : db_(db) {}
    void delete_path(const std::string& path) {
        load();
        const auto it = rows_.find(path);
        if (it == rows_.end()) return;
        for (long long rowid : it->second) db_.execute("DELETE FROM mails_fts WHERE rowid = ?", {rowid});
        rows_.erase(it);
    }

private:
    void load() {
        if (loaded_) return;
        for (auto& r : db_.query("SELECT rowid, path FROM mails_fts")) {
            auto* rowid = std::get_if<long long>(&r[0]);
            auto* path = std::get_if<std::string>(&r[1]);
            if (rowid && path) rows_[std::move(*path)].push_back(*rowid);
        }
        loaded_ = true;
    }
    IndexDb& db_;
    bool loaded_ = false;
    std::unordered_map<std::string, std::vector<long long>> rows_;
};

// `recorded_before`: whether mails holds a row for the path. Full-text rows exist only beside
// a mails row, so for a new path there is nothing to delete in mails_fts.
void record_mail(IndexDb& db, const std::string& path, bool recorded_before, FtsRows* fts_rows,
                 const std::string& contact, const std::string& subject, const std::string& sender,
                 const std::string& recipient, const std::optional<Date>& mail_date, bool has_attachments,
                 const std::optional<std::string>& sha256, const std::string& body_text,
                 const std::optional<double>& file_mtime) {
    const std::string archived_at = tavolin::clock::local_time_text("%Y-%m-%dT%H:%M:%S");
    db.execute(
        "INSERT OR REPLACE INTO mails (path, contact, subject, sender, recipient, mail_date, "
        "has_attachments, archived_at, sha256, file_mtime) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {path, contact, subject, sender, recipient,
         mail_date ? SqlValue(tavolin::clock::iso_date(*mail_date)) : SqlValue(nullptr),
         static_cast<long long>(has_attachments ? 1 : 0), archived_at,
         sha256 ? SqlValue(*sha256) : SqlValue(nullptr),
         file_mtime ? SqlValue(*file_mtime) : SqlValue(nullptr)});
    if (recorded_before) {
        if (fts_rows)
            fts_rows->delete_path(path);
        else
            db.execute("DELETE FROM mails_fts WHERE path = ?", {path});
    }
    db.execute("INSERT INTO mails_fts (path, subject, body) VALUES (?, ?, ?)", {path, subject, body_text});
}

}  // namespace

void index_mail(IndexDb& index_conn, const fs::path& dest_path, const std::string& contact,
                const std::string& subject, const std::string& sender, const std::string& recipient,
                const std::optional<Date>& mail_date, bool has_attachments,
                const std::optional<std::string>& sha256, const std::string& body_text,
                const std::optional<double>& file_mtime) {
    const std::string path = path_text(dest_path);
    const bool recorded_before = !index_conn.query("SELECT 1 FROM mails WHERE path = ?", {path}).empty();
    record_mail(index_conn, path, recorded_before, nullptr, contact, subject, sender, recipient, mail_date,
                has_attachments, sha256, body_text, file_mtime);
}

void delete_fts_rows(IndexDb& db, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    if (paths.size() == 1) {
        db.execute("DELETE FROM mails_fts WHERE path = ?", {paths.front()});
        return;
    }
    db.execute("CREATE TEMP TABLE IF NOT EXISTS gone_paths (path TEXT PRIMARY KEY)");
    db.execute("DELETE FROM temp.gone_paths");
    for (const auto& p : paths) db.execute("INSERT OR IGNORE INTO temp.gone_paths (path) VALUES (?)", {p});
    db.execute("DELETE FROM mails_fts WHERE path IN (SELECT path FROM temp.gone_paths)");
    db.execute("DELETE FROM temp.gone_paths");
}

std::optional<double> file_mtime_seconds(const fs::path& p) {
#ifdef _WIN32
    std::error_code ec;
    const auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
#else
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // Same rounding on every read, so unchanged files compare exactly equal.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
#endif
}

// ---- refresh ---------------------------------------------------------------------------

RebuildCounts rebuild_index(const fs::path& profile_dir, const std::function<void(long long)>& progress_cb,
                            const std::function<void(long long)>& attachment_progress_cb) {
    const Config cfg = load_config(profile_dir);
    const fs::path target_dir = tavolin::u8path(config_text(cfg, "target_dir"));
    auto db = _init_index_db(profile_dir);

    std::unordered_map<std::string, std::optional<double>> stored;
    for (auto& row : db->query("SELECT path, file_mtime FROM mails")) {
        std::string path;
        if (auto* s = std::get_if<std::string>(&row[0])) path = std::move(*s);
        std::optional<double> mtime;
        if (auto* d = std::get_if<double>(&row[1])) mtime = *d;
        else if (auto* n = std::get_if<long long>(&row[1])) mtime = static_cast<double>(*n);
        stored.emplace(std::move(path), mtime);
    }

    RebuildCounts counts;
    FtsRows fts_rows(*db);
    std::unordered_set<std::string> seen;
    std::error_code ec;
    if (fs::is_directory(target_dir, ec)) {
        fs::recursive_directory_iterator it(target_dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (!ends_with_eml(tavolin::u8string(p.filename()))) continue;
            ++counts.scanned;
            const std::string ptext = path_text(p);
            seen.insert(ptext);

            const auto mtime = file_mtime_seconds(p);
            if (!mtime) continue;
            if (auto found = stored.find(ptext); found != stored.end() && found->second && *found->second == *mtime)
                continue;

            // Unreadable entries (folders named *.eml, files without permission) keep their row.
            std::optional<Message> msg;
            try {
                msg.emplace(Message::parse(tavolin::read_file(p)));
            } catch (const std::exception&) {
                continue;
            }

            const std::string contact = tavolin::u8string(p.parent_path().filename());
            const std::string subject = msg->header_decoded("Subject").value_or("(kein Betreff)");
            const std::string sender = msg->header_decoded("From").value_or("");
            const std::string recipient = msg->header_decoded("To").value_or("");
            const std::optional<Date> mail_date = _parse_message_date(*msg);
            const bool attachments = _message_has_attachments(*msg);
            const std::string body = _body_text_from_bytes(msg->raw());
            const std::string sha = sha256_hex(msg->raw());
            record_mail(*db, ptext, stored.count(ptext) > 0, &fts_rows, contact, subject, sender, recipient,
                        mail_date, attachments, sha, body, mtime);

            ++counts.processed;
            if (progress_cb && counts.processed % 25 == 0) progress_cb(counts.processed);
        }
        // A walk that breaks off would make every unvisited row look stale.
        if (ec) tavolin::throw_filesystem_error(fs::filesystem_error("Archivordner nicht lesbar", target_dir, ec));
    }

    for (const auto& [path, mtime] : stored) {
        if (seen.count(path)) continue;
        db->execute("DELETE FROM mails WHERE path = ?", {path});
        fts_rows.delete_path(path);
        ++counts.removed;
    }
    const auto attachments = update_attachment_texts(*db, profile_dir, attachment_progress_cb);
    if (attachments.mails > 0 || attachments.failed > 0) log(profile_dir, attachment_counts_text(attachments));
    db->commit();
    db->close();
    return counts;
}

}  // namespace engine
