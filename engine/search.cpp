// Searching one profile's index. Read-only: never creates the database or touches the schema.
#include <utf8proc.h>

#include <unordered_map>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"

namespace engine {

namespace {

bool is_word_char(char32_t c) {
    if (c == U'_') return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string text_of(const SqlValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
    if (auto* d = std::get_if<double>(&v)) return std::to_string(*d);
    return {};
}

// From this many full-text hits on, the newest matching rows are found faster along the
// date index than by looking up every hit.
constexpr long long COMMON_WORD_HITS = 10 * (MAX_SEARCH_RESULTS + 1);

// Whether the full-text rowids are the mails ids (every writer since this version keeps them
// so). Writers of earlier versions numbered both tables in the same order, and once the two
// numberings drifted apart every later row differed; so the newest ids agree exactly when
// all do. Two lookups at the ends of the keys.
bool fts_rowids_match_ids(IndexDb& db) {
    const auto r = db.query("SELECT (SELECT MAX(id) FROM mails) IS (SELECT MAX(rowid) FROM mails_fts)");
    const auto* same = r.empty() ? nullptr : std::get_if<long long>(&r[0][0]);
    return same && *same;
}

std::optional<std::string> optional_text(const SqlValue& v) {
    if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
    return text_of(v);
}

const std::string IN_ATTACHMENT =
    "path IN (SELECT p.path FROM attachment_parts p WHERE p.id IN "
    "(SELECT rowid FROM attachment_fts WHERE attachment_fts MATCH ?))";

// The quoted words of a full-text expression, one phrase each.
std::vector<std::string> fts_words(const std::string& expr) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while ((pos = expr.find('"', pos)) != std::string::npos) {
        const std::size_t end = expr.find('"', pos + 1);
        words.push_back(expr.substr(pos, end - pos + 1));
        pos = end + 1;
    }
    return words;
}

// An attachment is named when it holds at least one of the words.
void name_attachment_hits(IndexDb& db, const std::string& fulltext, std::vector<SearchRow>& rows);

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> _multi_word_clauses(
    std::string_view text, const std::vector<std::string>& columns) {
    std::vector<std::string> clauses;
    std::vector<std::string> params;
    std::string column_part;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) column_part += " OR ";
        column_part += columns[i] + " LIKE ?";
    }
    for (const std::string& term : tavolin::split_whitespace(text)) {
        // A lone "-" is an ordinary word: it finds hyphens.
        const bool exclude = term.size() > 1 && term[0] == '-';
        const std::string word = exclude ? term.substr(1) : term;
        clauses.push_back((exclude ? "NOT (" : "(") + column_part + ")");
        for (std::size_t i = 0; i < columns.size(); ++i) params.push_back("%" + word + "%");
    }
    return {clauses, params};
}

std::string _fts_match_expr(std::string_view text) {
    // Only word characters reach the expression, each word quoted, so typed text can never
    // act as FTS5 query syntax.
    std::string expr;
    std::u32string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!expr.empty()) expr += " AND ";
        expr += '"' + tavolin::to_utf8(word) + '"';
        word.clear();
    };
    for (char32_t c : tavolin::to_u32(text)) {
        if (is_word_char(c))
            word.push_back(c);
        else
            flush();
    }
    flush();
    return expr;
}

namespace {

void name_attachment_hits(IndexDb& db, const std::string& fulltext, std::vector<SearchRow>& rows) {
    std::string any;
    for (const std::string& w : fts_words(_fts_match_expr(fulltext))) any += (any.empty() ? "" : " OR ") + w;
    if (any.empty()) return;
    std::unordered_map<std::string, SearchRow*> by_path;
    for (auto& r : rows) by_path.emplace(r.path, &r);
    const auto hits = db.query(
        "SELECT p.path, p.name FROM attachment_parts p WHERE p.id IN "
        "(SELECT rowid FROM attachment_fts WHERE attachment_fts MATCH ?) ORDER BY p.path, p.position",
        {any});
    for (const auto& h : hits)
        if (auto it = by_path.find(text_of(h[0])); it != by_path.end()) it->second->attachment_hits.push_back(text_of(h[1]));
}

}  // namespace

SearchResult search_archive(const fs::path& profile_dir, const SearchQuery& q) {
    const fs::path db_path = _index_db_path(profile_dir);
    std::error_code ec;
    if (!fs::exists(db_path, ec)) return {};
    // Opened without create: a database removed since the check is not made anew.
    IndexDb db(db_path, false);
    // An index that no refresh has opened since attachment text came has no tables for it.
    const bool attachments = q.attachment_text && _has_attachment_tables(db);

    std::vector<std::string> conditions;
    std::vector<SqlValue> params;
    auto add_words = [&](const std::string& text, const std::vector<std::string>& columns) {
        auto [clauses, values] = _multi_word_clauses(text, columns);
        for (auto& c : clauses) conditions.push_back(std::move(c));
        for (auto& v : values) params.emplace_back(std::move(v));
    };
    if (!q.contact.empty()) add_words(q.contact, {"contact"});
    if (!q.email.empty()) add_words(q.email, {"COALESCE(sender, '')", "COALESCE(recipient, '')"});
    if (!q.subject.empty()) {
        conditions.emplace_back("subject LIKE ?");
        params.emplace_back("%" + q.subject + "%");
    }
    if (q.date_from) {
        conditions.emplace_back("mail_date >= ?");
        params.emplace_back(tavolin::clock::iso_date(*q.date_from));
    }
    if (q.date_to) {
        conditions.emplace_back("mail_date <= ?");
        params.emplace_back(tavolin::clock::iso_date(*q.date_to));
    }
    if (q.only_with_attachments) conditions.emplace_back("has_attachments = 1");
    std::string fts_expr;
    if (!tavolin::trim(q.fulltext).empty()) {
        fts_expr = _fts_match_expr(q.fulltext);
        if (fts_expr.empty()) return {};
    }

    std::string source = "mails";
    if (!fts_expr.empty()) {
        const auto hits = db.query("SELECT COUNT(*) FROM mails_fts WHERE mails_fts MATCH ?", {fts_expr});
        const auto* n = hits.empty() ? nullptr : std::get_if<long long>(&hits[0][0]);
        // Without a hit in the mail text only attachment text can still match.
        if ((!n || *n == 0) && !attachments) return {};
        // A sub-select rather than one parameter per matching path, so a full text that
        // matches more mails than SQLite takes parameters still answers. Full-text rowids are
        // mails ids, so no hit's path is read from the full-text table; an index that no
        // writer has opened since they were tied is still searched by path.
        const std::string in_mail = fts_rowids_match_ids(db)
                                        ? "id IN (SELECT rowid FROM mails_fts WHERE mails_fts MATCH ?)"
                                        : "path IN (SELECT path FROM mails_fts WHERE mails_fts MATCH ?)";
        if (!attachments) {
            conditions.emplace_back(in_mail);
            params.emplace_back(fts_expr);
        } else {
            // Each word in the subject, the body or an attachment.
            for (const std::string& word : fts_words(fts_expr)) {
                conditions.emplace_back("(" + in_mail + " OR " + IN_ATTACHMENT + ")");
                params.emplace_back(word);
                params.emplace_back(word);
            }
        }
        // With many hits, walking the date index newest first stops after the first rows
        // that match, where looking every hit up and sorting them all costs a multiple.
        if (n && *n >= COMMON_WORD_HITS) source = "mails INDEXED BY idx_mails_date";
    }

    std::string filter;
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        filter += i ? " AND " : "WHERE ";
        filter += conditions[i];
    }
    params.emplace_back(static_cast<long long>(MAX_SEARCH_RESULTS + 1));

    const auto rows = db.query(
        "SELECT path, contact, subject, sender, recipient, mail_date, has_attachments, sha256 FROM " + source + " " +
            filter + (filter.empty() ? "" : " ") + "ORDER BY mail_date DESC LIMIT ?",
        params);

    SearchResult result;
    result.truncated = rows.size() > static_cast<std::size_t>(MAX_SEARCH_RESULTS);
    const std::size_t n = std::min(rows.size(), static_cast<std::size_t>(MAX_SEARCH_RESULTS));
    result.rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& r = rows[i];
        SearchRow row;
        row.path = text_of(r[0]);
        row.contact = text_of(r[1]);
        row.subject = text_of(r[2]);
        row.sender = optional_text(r[3]);
        row.recipient = optional_text(r[4]);
        row.mail_date = optional_text(r[5]);
        if (auto* flag = std::get_if<long long>(&r[6])) row.has_attachments = *flag ? 1 : 0;
        row.sha256 = optional_text(r[7]);
        result.rows.push_back(std::move(row));
    }
    if (attachments && !result.rows.empty()) name_attachment_hits(db, q.fulltext, result.rows);
    db.close();
    return result;
}

}  // namespace engine
