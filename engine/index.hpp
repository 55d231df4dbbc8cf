#pragma once
// The per-profile SQLite index connection. RAII: closing without commit discards what was
// not committed. Every connection waits up to 5 s for another connection's lock.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct sqlite3;

namespace engine {

using SqlValue = std::variant<std::nullptr_t, long long, double, std::string>;

class IndexDb {
public:
    // Opens (creating when `create`) the database file; throws DatabaseError/OperationalError.
    IndexDb(const std::filesystem::path& file, bool create);
    ~IndexDb();  // rolls back an open transaction and closes
    IndexDb(const IndexDb&) = delete;
    IndexDb& operator=(const IndexDb&) = delete;

    // Runs one statement with bound parameters. The first write opens a deferred
    // transaction (as the index operations expect); commit() ends it.
    void execute(const std::string& sql, const std::vector<SqlValue>& params = {});
    std::vector<std::vector<SqlValue>> query(const std::string& sql, const std::vector<SqlValue>& params = {});
    void commit();
    void close() noexcept;
    sqlite3* handle() const;

private:
    sqlite3* db_ = nullptr;
    bool in_transaction_ = false;
};

// Removes the full-text rows of these paths in one pass over mails_fts (its path column has
// no index, so one DELETE per path would read the whole table each time).
void delete_fts_rows(IndexDb& db, const std::vector<std::string>& paths);

}  // namespace engine
