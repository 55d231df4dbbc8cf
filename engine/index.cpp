// The per-profile index: a thin RAII connection over sqlite3, the schema with its migration,
// recording one mail, and the refresh from the archive tree.
#include "engine/index.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"

namespace engine {

namespace {

// SQLite's path limit on POSIX; a longer path fails as "unable to open database file".
constexpr std::size_t SQLITE_PATH_LIMIT = 512;

// A German message naming the file and what the user can do; SQLite's own text follows.
std::string sqlite_message(int rc, const std::string& raw, const std::string& file) {
    const std::string db = file.empty() ? "Die Index-Datenbank" : "Die Index-Datenbank " + file;
    std::string msg;
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            msg = db + " ist gesperrt: ein anderer Vorgang (ein Archivierungslauf oder eine Index-Aktualisierung) "
                       "schreibt gerade hinein. Bitte später erneut versuchen.";
            break;
        case SQLITE_NOTADB:
            msg = db + " ist keine SQLite-Datenbank. Bitte die Datei umbenennen oder entfernen; die "
                       "Index-Aktualisierung legt den Index dann neu an.";
            break;
        case SQLITE_CORRUPT:
            msg = db + " ist beschädigt. Bitte die Datei umbenennen oder entfernen; die Index-Aktualisierung legt "
                       "den Index dann neu an.";
            break;
        case SQLITE_CANTOPEN:
            msg = file.size() >= SQLITE_PATH_LIMIT
                      ? db + " kann nicht geöffnet werden: der Pfad ist " + std::to_string(file.size()) +
                            " Bytes lang, erlaubt sind höchstens " + std::to_string(SQLITE_PATH_LIMIT - 1) +
                            ". Bitte den Profil-Ordner an einen kürzeren Pfad verschieben."
                      : db + " kann nicht geöffnet werden: der Ordner fehlt oder der Zugriff wurde verweigert.";
            break;
        case SQLITE_FULL: msg = db + " kann nicht geschrieben werden: kein Speicherplatz mehr auf dem Datenträger."; break;
        case SQLITE_READONLY: msg = db + " ist schreibgeschützt."; break;
        case SQLITE_PERM: msg = db + ": Zugriff verweigert."; break;
        case SQLITE_IOERR: msg = db + ": Ein-/Ausgabefehler beim Lesen oder Schreiben."; break;
        default: return "Fehler in der Index-Datenbank" + (file.empty() ? std::string() : " " + file) + ": " + raw;
    }
    return msg + " (SQLite: " + raw + ")";
}

// Codes that describe the state of the database or its file (locks, I/O, missing tables)
// rather than a damaged database; these travel as OperationalError.
[[noreturn]] void throw_sqlite(int rc, const std::string& raw, const std::string& file) {
    const std::string message = sqlite_message(rc, raw, file);
    switch (rc & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            throw IndexBusyError(message);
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
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    throw_sqlite(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), file ? file : "");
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
    if (create) tavolin::ensure_private_file(file);  // SQLite would create it world-readable
    const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw_sqlite(rc, msg, name);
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

static void mark_undecoded_rows(IndexDb& db) {
    // Earlier runs wrote headers undecoded (encoded words, one U+FFFD per 8-bit byte, folds).
    // Such rows lose their stored time once, so the next refresh reads their files again.
    db.execute("CREATE TABLE IF NOT EXISTS index_migrations (name TEXT PRIMARY KEY)");
    if (!db.query("SELECT 1 FROM index_migrations WHERE name = 'decoded_header_rows'").empty()) return;
    db.execute(
        "UPDATE mails SET file_mtime = NULL WHERE file_mtime IS NOT NULL AND ("
        "SELECT instr(t, '=?') OR instr(t, char(65533)) OR instr(t, char(13)) OR instr(t, char(10)) FROM ("
        "SELECT contact || char(9) || subject || char(9) || COALESCE(sender, '') || char(9) || "
        "COALESCE(recipient, '') AS t))");
    db.execute("INSERT INTO index_migrations (name) VALUES ('decoded_header_rows')");
}

namespace {
const char* const FTS_TABLE_SQL = "CREATE VIRTUAL TABLE IF NOT EXISTS mails_fts USING fts5(path UNINDEXED, subject, body)";
void tie_fts_rowids(IndexDb& db);
}  // namespace

// Write-ahead logging lets the browser read while a run or a refresh holds its write
// transaction. The mode is stored in the file, so one writer's opening converts an existing
// index for every later connection. SQLite gives the -wal and -shm files the index's own
// mode and removes the -wal at the last close. Where the conversion cannot take place now
// (another connection holds a lock), the index keeps its journal until a later opening.
static void use_write_ahead_log(IndexDb& db) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.handle(), "PRAGMA journal_mode=WAL", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
    }
    sqlite3_finalize(st);
}

std::unique_ptr<IndexDb> _init_index_db(const fs::path& profile_dir) {
    auto db = std::make_unique<IndexDb>(_index_db_path(profile_dir), true);
    use_write_ahead_log(*db);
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
    db->execute(FTS_TABLE_SQL);
    tie_fts_rowids(*db);
    mark_undecoded_rows(*db);
    _ensure_attachment_tables(*db);
    db->commit();
    return db;
}

namespace {

// Every full-text row's rowid is the id of its mails row: a search then joins on integers
// and never reads a path out of the full-text table. Earlier versions let the two numberings
// drift apart; this puts an existing index right once and is a no-op afterwards.

std::vector<long long> integer_column(IndexDb& db, const char* sql) {
    std::vector<long long> out;
    Stmt st;
    int rc = sqlite3_prepare_v2(db.handle(), sql, -1, &st.s, nullptr);
    if (rc != SQLITE_OK) throw_db(db.handle(), rc);
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st.s, 0));
    if (rc != SQLITE_DONE) throw_db(db.handle(), rc);
    return out;
}

// Tied: the full-text rowids are exactly the mails ids. Writers insert into both tables in
// the same order, so equal id sets pair the same paths. Only integer keys are read: the
// full-text table's per-row size table holds one short row per full-text row, and the
// date index covers the mails ids.
bool fts_rowids_tied(IndexDb& db) {
    const bool docsize =
        !db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'mails_fts_docsize'").empty();
    std::vector<long long> fts = integer_column(db, docsize ? "SELECT id FROM mails_fts_docsize ORDER BY id"
                                                            : "SELECT rowid FROM mails_fts ORDER BY rowid");
    std::vector<long long> ids = integer_column(db, "SELECT id FROM mails INDEXED BY idx_mails_date");
    if (fts.size() != ids.size()) return false;
    std::sort(ids.begin(), ids.end());
    return fts == ids;
}

void tie_fts_rowids(IndexDb& db) {
    if (fts_rowids_tied(db)) return;
    // Rebuilt from the old table under the mails ids; of two full-text rows of one path the
    // later one counts, full-text rows without a mails row go. A mails row without a
    // full-text row gets its subject and an empty body, and loses its stored modification
    // time so that the next refresh reads the body from its file.
    db.execute("DROP TABLE IF EXISTS mails_fts_untied");
    db.execute("ALTER TABLE mails_fts RENAME TO mails_fts_untied");
    db.execute(FTS_TABLE_SQL);
    db.execute(
        "INSERT INTO mails_fts (rowid, path, subject, body) "
        "SELECT m.id, m.path, f.subject, f.body FROM mails_fts_untied AS f JOIN mails AS m ON m.path = f.path "
        "WHERE f.rowid IN (SELECT MAX(rowid) FROM mails_fts_untied GROUP BY path)");
    db.execute("UPDATE mails SET file_mtime = NULL WHERE id NOT IN (SELECT rowid FROM mails_fts)");
    db.execute(
        "INSERT INTO mails_fts (rowid, path, subject, body) "
        "SELECT id, path, subject, '' FROM mails WHERE id NOT IN (SELECT rowid FROM mails_fts)");
    db.execute("DROP TABLE mails_fts_untied");
}

// `old_id`: the mails row the path had before, whose full-text row goes with it.
void record_mail(IndexDb& db, const std::string& path, std::optional<long long> old_id,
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
    const long long id = sqlite3_last_insert_rowid(db.handle());
    if (old_id) db.execute("DELETE FROM mails_fts WHERE rowid = ?", {*old_id});
    db.execute("INSERT INTO mails_fts (rowid, path, subject, body) VALUES (?, ?, ?, ?)", {id, path, subject, body_text});
}

}  // namespace

void index_mail(IndexDb& index_conn, const fs::path& dest_path, const std::string& contact,
                const std::string& subject, const std::string& sender, const std::string& recipient,
                const std::optional<Date>& mail_date, bool has_attachments,
                const std::optional<std::string>& sha256, const std::string& body_text,
                const std::optional<double>& file_mtime) {
    const std::string path = path_text(dest_path);
    std::optional<long long> old_id;
    const auto found = index_conn.query("SELECT id FROM mails WHERE path = ?", {path});
    if (!found.empty())
        if (auto* id = std::get_if<long long>(&found[0][0])) old_id = *id;
    record_mail(index_conn, path, old_id, contact, subject, sender, recipient, mail_date,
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

#ifndef _WIN32
namespace {
// Same rounding on every read, so unchanged files compare exactly equal.
double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}
}  // namespace
#endif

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
    return mtime_of(st);
#endif
}

namespace {

// A walk that breaks off would make every unvisited row look stale.
[[noreturn]] void throw_walk_error(const fs::path& target_dir, std::error_code ec) {
    tavolin::throw_filesystem_error(fs::filesystem_error("Archivordner nicht lesbar", target_dir, ec));
}

// Entries found by one walker: their path texts one after another in `text`, so that a
// walk of 50,000 files makes no allocation per file.
struct EmlEntries {
    struct Entry {
        std::size_t offset, size;
        std::optional<double> mtime;
    };
    std::string text;
    std::vector<Entry> entries;
    void add(std::string_view dir_prefix, std::string_view name, std::optional<double> mtime) {
        entries.push_back({text.size(), dir_prefix.size() + name.size(), mtime});
        text.append(dir_prefix).append(name);
    }
    std::string_view path(const Entry& e) const { return std::string_view(text).substr(e.offset, e.size); }
};

#ifndef _WIN32
// Reads one folder: its ".eml" entries with their modification times (one stat each,
// relative to the open folder) and its sub-folders. Returns 0 or an errno value; a folder
// that may not be read is skipped.
int read_folder(const std::string& dir, EmlEntries& out, std::vector<std::string>& subdirs) {
    struct Dir {
        DIR* d = nullptr;
        ~Dir() {
            if (d) ::closedir(d);
        }
    } d;
    d.d = ::opendir(dir.c_str());
    if (!d.d) return errno == EACCES || errno == EPERM ? 0 : errno;
    const int fd = ::dirfd(d.d);
    const std::string prefix = dir.back() == '/' ? dir : dir + '/';
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.d);
        if (!e) return errno;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat lst {};
            is_dir = ::fstatat(fd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(lst.st_mode);
        }
        if (is_dir) subdirs.push_back(prefix + e->d_name);
        if (!ends_with_eml(std::string(name))) continue;
        struct stat st {};
        out.add(prefix, name, ::fstatat(fd, e->d_name, &st, 0) == 0 ? std::optional<double>(mtime_of(st)) : std::nullopt);
    }
}
#endif

// Every entry below target_dir, at any depth, whose name ends in ".eml" in any case, with
// its path text and modification time (nothing when it cannot be read). Folders that may
// not be read are skipped; symbolic links to folders are not followed. An unchanged archive
// thus costs one directory walk and one stat per file. On POSIX the walk runs on its own
// threads from construction on, several folders at once, since the stats are most of a
// refresh's time; the caller reads the index meanwhile.
class EmlWalk {
public:
    explicit EmlWalk(const fs::path& target_dir) : target_dir_(target_dir) {
#ifndef _WIN32
        const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        pending_.push_back(path_text(target_dir));  // a work list, not recursion
        found_.resize(threads);
        for (unsigned k = 0; k < threads; ++k) pool_.emplace_back([this, k] { work(k); });
#endif
    }
    ~EmlWalk() { stop(); }
    EmlWalk(const EmlWalk&) = delete;
    EmlWalk& operator=(const EmlWalk&) = delete;

    // Waits for the walk; throws when it broke off.
    EmlEntries finish() {
#ifdef _WIN32
        EmlEntries out;
        std::error_code ec;
        fs::recursive_directory_iterator it(target_dir_, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (ends_with_eml(tavolin::u8string(p.filename()))) out.add(path_text(p), "", file_mtime_seconds(p));
        }
        if (ec) throw_walk_error(target_dir_, ec);
        return out;
#else
        for (auto& t : pool_) t.join();
        pool_.clear();
        if (error_) throw_walk_error(target_dir_, std::error_code(error_, std::generic_category()));
        EmlEntries out = std::move(found_[0]);
        for (std::size_t k = 1; k < found_.size(); ++k) {
            for (const auto& e : found_[k].entries) out.add(found_[k].path(e), "", e.mtime);
        }
        return out;
#endif
    }

private:
#ifndef _WIN32
    void work(unsigned k) {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return error_ || !pending_.empty() || busy_ == 0; });
            if (error_ || pending_.empty()) return;  // busy_ == 0: nothing more will come
            std::string dir = std::move(pending_.back());
            pending_.pop_back();
            ++busy_;
            lock.unlock();
            std::vector<std::string> subdirs;
            const int err = read_folder(dir, found_[k], subdirs);
            lock.lock();
            --busy_;
            if (err && !error_) error_ = err;
            for (auto& sd : subdirs) pending_.push_back(std::move(sd));
            cv_.notify_all();
        }
    }
#endif
    // Ends the walk early when the caller fails before finish().
    void stop() noexcept {
#ifndef _WIN32
        if (pool_.empty()) return;
        {
            std::lock_guard lock(mu_);
            if (!error_) error_ = ECANCELED;
        }
        cv_.notify_all();
        for (auto& t : pool_) t.join();
        pool_.clear();
#endif
    }

    fs::path target_dir_;
#ifndef _WIN32
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> pending_;
    unsigned busy_ = 0;
    int error_ = 0;
    std::vector<EmlEntries> found_;
    std::vector<std::thread> pool_;
#endif
};

}  // namespace

// ---- refresh ---------------------------------------------------------------------------

namespace {

// The rows a refresh starts from: path text -> id and stored modification time. The paths
// lie one after another in one text and the lookup is one open-addressed table, so that
// reading 50,000 rows makes no allocation per row.
class StoredRows {
public:
    struct Row {
        std::size_t offset, size;
        long long id;
        std::optional<double> mtime;
        bool seen;
    };
    void add(std::string_view path, long long id, std::optional<double> mtime) {
        rows_.push_back({text_.size(), path.size(), id, mtime, false});
        text_.append(path);
    }
    // After the last add.
    void index() {
        std::size_t n = 16;
        while (n < 2 * rows_.size()) n *= 2;
        slots_.assign(n, 0);
        for (std::size_t i = 0; i < rows_.size(); ++i) {
            std::size_t s = slot_of(path(rows_[i]));
            while (slots_[s]) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = i + 1;
        }
    }
    Row* find(std::string_view p) {
        if (slots_.empty()) return nullptr;
        for (std::size_t s = slot_of(p); slots_[s]; s = (s + 1) & (slots_.size() - 1)) {
            Row& r = rows_[slots_[s] - 1];
            if (path(r) == p) return &r;
        }
        return nullptr;
    }
    const std::vector<Row>& rows() const { return rows_; }

private:
    std::string_view path(const Row& r) const { return std::string_view(text_).substr(r.offset, r.size); }
    std::size_t slot_of(std::string_view p) const { return std::hash<std::string_view>{}(p) & (slots_.size() - 1); }
    std::string text_;
    std::vector<Row> rows_;
    std::vector<std::size_t> slots_;  // 0: empty, else row index + 1
};

}  // namespace

RebuildCounts rebuild_index(const fs::path& profile_dir, const std::function<void(long long)>& progress_cb,
                            const std::function<void(long long)>& attachment_progress_cb,
                            const std::function<void(long long, long long)>& files_progress_cb) {
    const Config cfg = load_config(profile_dir);
    const fs::path target_dir = tavolin::u8path(config_text(cfg, "target_dir"));
    // The walk only reads, so it starts before the opening: their times overlap.
    std::error_code ec;
    std::optional<EmlWalk> walk;
    if (fs::is_directory(target_dir, ec)) walk.emplace(target_dir);
    auto db = _init_index_db(profile_dir);

    StoredRows stored;
    {
        Stmt st;
        int rc = sqlite3_prepare_v2(db->handle(), "SELECT path, id, file_mtime FROM mails", -1, &st.s, nullptr);
        if (rc != SQLITE_OK) throw_db(db->handle(), rc);
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
            stored.add(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, 0))),
                       sqlite3_column_int64(st.s, 1),
                       sqlite3_column_type(st.s, 2) == SQLITE_NULL ? std::nullopt
                                                                    : std::optional<double>(sqlite3_column_double(st.s, 2)));
        }
        if (rc != SQLITE_DONE) throw_db(db->handle(), rc);
        stored.index();
    }

    RebuildCounts counts;
    if (walk) {
        const EmlEntries walked = walk->finish();
        const auto total = static_cast<long long>(walked.entries.size());
        for (const EmlEntries::Entry& entry : walked.entries) {
            if (files_progress_cb && (counts.scanned % 25 == 0)) files_progress_cb(counts.scanned, total);
            ++counts.scanned;
            const std::string_view ptext = walked.path(entry);
            const std::optional<double>& mtime = entry.mtime;
            StoredRows::Row* found = stored.find(ptext);
            if (found) found->seen = true;

            if (!mtime) continue;
            if (found && found->mtime && *found->mtime == *mtime) continue;

            // Unreadable entries (folders named *.eml, files without permission) keep their row.
            const fs::path p = tavolin::u8path(ptext);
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
            record_mail(*db, std::string(ptext), found ? std::optional<long long>(found->id) : std::nullopt,
                        contact, subject, sender, recipient, mail_date, attachments, sha, body, mtime);

            ++counts.processed;
            if (progress_cb && counts.processed % 25 == 0) progress_cb(counts.processed);
        }
    }

    for (const auto& row : stored.rows()) {
        if (row.seen) continue;
        db->execute("DELETE FROM mails WHERE id = ?", {row.id});
        db->execute("DELETE FROM mails_fts WHERE rowid = ?", {row.id});
        ++counts.removed;
    }
    const auto attachments = update_attachment_texts(*db, profile_dir, attachment_progress_cb);
    if (attachments.mails > 0 || attachments.failed > 0) log(profile_dir, attachment_counts_text(attachments));
    db->commit();
    db->close();
    return counts;
}

}  // namespace engine
