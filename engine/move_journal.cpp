/*
 * Keeps a small append-only text journal of moved mails, so that an interrupted run can still get
 * its integrity log records and index rows. An S line names one mail of a batch with its hash and
 * target path, and a later E line tells whether that batch went through. Recovery reads both kinds
 * back, skips refused batches, checks each file against its hash and adds what is missing. The
 * journal is removed last, once the records it could rebuild are stored, so a recovery that stops
 * halfway can simply run again.
 */
#include "engine/move_journal.hpp"

#include <map>
#include <set>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "engine/message.hpp"

namespace engine {

namespace {

fs::path journal_path(const fs::path& profile_dir) { return profile_dir / MOVE_JOURNAL_NAME; }

// The folder is only shown again; a TAB or line break in it must not split the line.
std::string one_field(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

// Cuts at the first fields - 1 TABs and leaves the rest whole: with 3 fields, "E", a batch and
// "OK" come from two cuts. Too few TABs give an empty vector, which callers detect by checking the
// size.
std::vector<std::string> split_tabs(const std::string& line, std::size_t fields) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (out.size() + 1 < fields) {
        const auto tab = line.find('\t', pos);
        if (tab == std::string::npos) return {};
        out.push_back(line.substr(pos, tab - pos));
        pos = tab + 1;
    }
    out.push_back(line.substr(pos));  // the last field (a path text) may hold TABs
    return out;
}

// The date the run put in front of the file name ("YYYY-MM-DD_…").
std::optional<Date> date_of_file_name(const fs::path& p) {
    const std::string name = tavolin::u8string(p.filename());
    // The date takes indexes 0 to 9, so the underscore must be at index 10; the size test keeps
    // that access in range.
    if (name.size() < 11 || name[10] != '_') return std::nullopt;
    return tavolin::clock::parse_iso_date(std::string_view(name).substr(0, 10));
}

}  // namespace

// Each entry becomes seven TAB-separated fields, the count recover_moved_mails expects; the path
// must stay last because only the last field may hold TABs.
void journal_moves_sent(const fs::path& profile_dir, const std::string& batch, const std::vector<JournalEntry>& entries) {
    std::string text;
    for (const JournalEntry& e : entries)
        text += "S\t" + batch + "\t" + e.uid + "\t" + e.sha256 + "\t" + e.header_name + "\t" + one_field(e.folder) +
                "\t" + path_text(e.path) + "\r\n";
    const fs::path p = journal_path(profile_dir);
    std::error_code ec;
    // Has to be asked before the append, which would make the answer always true. A new file also
    // needs its directory synced, or its name could be lost in a crash although its content was
    // synced.
    const bool existed = fs::exists(p, ec);
    tavolin::append_file(p, text);
    tavolin::sync_file(p);
    if (!existed) tavolin::sync_directory(profile_dir);
}

// A batch without such a line is not taken as refused: recovery then lets the file on disk and its
// hash decide.
void journal_batch_settled(const fs::path& profile_dir, const std::string& batch, bool moved) {
    tavolin::append_file(journal_path(profile_dir), "E\t" + batch + (moved ? "\tOK\r\n" : "\tNO\r\n"));
}

void clear_move_journal(const fs::path& profile_dir) {
    const fs::path p = journal_path(profile_dir);
    std::error_code ec;
    if (!fs::exists(p, ec)) return;
    const fs::path log_path = _integrity_log_path(profile_dir);
    // The log must reach the disk before the journal goes, otherwise a crash could lose both the
    // records and the means to rebuild them.
    if (fs::exists(log_path, ec)) tavolin::sync_file(log_path);
    fs::remove(p, ec);
    if (ec) tavolin::throw_filesystem_error(fs::filesystem_error("remove", p, ec));
}

int recover_moved_mails(const fs::path& profile_dir) {
    const fs::path p = journal_path(profile_dir);
    std::error_code ec;
    if (!fs::exists(p, ec)) return 0;
    std::string text = tavolin::read_file(p);
    const auto last_end = text.rfind('\n');
    text.resize(last_end == std::string::npos ? 0 : last_end + 1);  // a torn last line was never acted on

    std::vector<std::vector<std::string>> sent;
    std::map<std::string, bool> settled;  // batch -> moved
    for (const std::string& line : tavolin::split_lines(text)) {
        if (line.rfind("S\t", 0) == 0) {
            auto f = split_tabs(line, 7);
            if (f.size() == 7) sent.push_back(std::move(f));
        } else if (line.rfind("E\t", 0) == 0) {
            auto f = split_tabs(line, 3);
            // If a batch has several E lines, the last one wins.
            if (f.size() == 3) settled[f[1]] = f[2] == "OK";
        }
    }

    int added = 0;
    if (!sent.empty()) {
        const auto records = read_integrity_log(profile_dir);
        std::unique_ptr<IndexDb> index = _init_index_db(profile_dir);
        std::set<std::string> seen;
        for (const auto& f : sent) {
            const std::string &batch = f[1], &uid = f[2], &hash = f[3], &header = f[4], &folder = f[5],
                              &path = f[6];
            auto s = settled.find(batch);
            if (s != settled.end() && !s->second) continue;  // refused: the mail stayed in its folder
            // Comes after the refusal test, so a refused entry does not hide a later one for the
            // same path.
            if (!seen.insert(path).second) continue;
            const bool has_record = records.count(path) > 0;
            const bool has_row = !index->query("SELECT 1 FROM mails WHERE path = ?", {path}).empty();
            // Record and row are tested separately because a run can stop between writing the two;
            // each is added only if absent, so repeating recovery makes no duplicates.
            if (has_record && has_row) continue;
            const fs::path file = tavolin::u8path(path);
            std::string raw;
            try {
                raw = tavolin::read_file(file);
            } catch (const std::exception&) {
                raw.clear();
            }
            // An unreadable file was cleared to empty above and so counts as missing here.
            if (raw.empty() || sha256_hex(raw) != hash) {
                log(profile_dir, "WARNUNG: " + path + " fehlt oder weicht ab - kein Eintrag nachgetragen für " +
                                     folder + " UID " + uid + ".");
                continue;
            }
            if (!has_record) {
                append_integrity_log(profile_dir, file, hash);
                log(profile_dir, "Nachgetragen nach abgebrochenem Lauf: " + folder + " UID " + uid + " -> " + path);
                // Counts added log records only; a mail that lacked just its index row does not
                // raise the result.
                ++added;
            }
            if (!has_row) {  // the row as the run would have written it
                const Message msg = Message::parse(std::move(raw));
                // The date in the file name comes first, then the message's own date, and today
                // only if neither can be read.
                const Date date = date_of_file_name(file).value_or(
                    _parse_message_date(msg).value_or(tavolin::clock::today()));
                index_mail(*index, file, extract_contact(msg, header),
                           msg.header_decoded("Subject").value_or("(kein Betreff)"),
                           msg.header_decoded("From").value_or(""), msg.header_decoded("To").value_or(""), date, _message_has_attachments(msg), hash,
                           _body_text_from_bytes(msg.raw()), file_mtime_seconds(file));
            }
        }
        // Must come before the journal is cleared; if anything above throws, the journal stays for
        // the next attempt.
        index->commit();
    }
    clear_move_journal(profile_dir);
    return added;
}

}  // namespace engine
