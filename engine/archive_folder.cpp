// One source folder of an archiving run: fetch old mail, write each one durably, move it to
// the trash folder, then record it. FETCHes run ahead of the disk within a byte budget; the
// files are written in groups, flushed together and each group is moved by one command, so
// the server does one expunge per group instead of one per mail. Every mail keeps its own
// order (file durable, then move, then record, then line), and the activity lines keep the
// order of the mails.
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <set>
#include <thread>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/index.hpp"
#include "engine/message.hpp"
#include "engine/move_journal.hpp"

namespace engine {

using imap::Arg;

namespace {

// FETCH answers on the wire at once, in bytes as estimated from the mails read so far: a
// distant server is never idle, and what is read ahead stays bounded.
constexpr std::size_t FETCH_BUDGET = 4u << 20;
constexpr std::size_t FETCH_MAX_COMMANDS = 256;
constexpr std::size_t FIRST_SIZE_GUESS = 64u << 10;
// Files written before they are flushed together and moved by one command.
constexpr std::size_t GROUP_MAILS = 64;
constexpr std::size_t GROUP_BYTES = 16u << 20;
// Group moves on the wire at once: the server moves one group while the next is written.
constexpr std::size_t MOVES_IN_FLIGHT = 2;
constexpr std::size_t FLUSH_THREADS = 4;

// A mail whose file was written, with everything its record, row and line need.
struct Written {
    std::string uid;
    fs::path path;
    std::string contact, subject, sender, recipient, hash, body_text;
    Date date;
    bool has_attachments = false;
    std::size_t size = 0;
    bool verified = false;
    std::vector<std::string> lines_before;  // lines of skipped mails that came before this one
};

// One group of files; `tag` is its move command, empty when none of its files could be verified.
struct Batch {
    std::string tag;
    std::vector<Written> mails;
    std::vector<std::string> uids;  // the verified mails, the ones the command moves
};

bool finish_move(imap::Client& conn, const std::string& uid, const std::string& tag, bool use_move) {
    imap::Reply r = conn.wait(tag);
    if (use_move) return r.ok();
    if (!r.ok()) return false;
    conn.call("UID STORE", {Arg::raw(uid), Arg::raw("+FLAGS"), Arg::raw("(\\Deleted)")});
    return true;
}

// fsync of every file of the group, several at once (each one waits on the disk), then of
// every folder that got a new entry.
void flush_group(const std::vector<Written>& group, const std::set<fs::path>& dirs) {
    const std::size_t n = std::min(FLUSH_THREADS, group.size());
    std::vector<std::exception_ptr> errors(n);
    auto work = [&](std::size_t t) {
        try {
            for (std::size_t i = t; i < group.size(); i += n) tavolin::sync_file(group[i].path);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < n; ++t) threads.emplace_back(work, t);
    if (n > 0) work(0);
    for (auto& th : threads) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    for (const fs::path& d : dirs) tavolin::sync_directory(d);
}

std::string date_text(Date d) { return tavolin::clock::iso_date(d); }

}  // namespace

bool move_to_trash(imap::Client& conn, const std::string& uid, const std::string& trash_folder, bool use_move) {
    return finish_move(conn, uid, conn.send(use_move ? "UID MOVE" : "UID COPY", {Arg::raw(uid), Arg::astring(trash_folder)}),
                       use_move);
}

void ensure_folder_exists(imap::Client& conn, const std::string& folder) {
    imap::Reply r = conn.call("LIST", {Arg::quoted(""), Arg::astring(folder)});
    if (r.ok() && !imap::list_names(r).empty()) return;
    conn.call("CREATE", {Arg::astring(folder)});
}

bool server_supports_move(imap::Client& conn) {
    imap::Reply r = conn.call("CAPABILITY");
    if (!r.ok()) return false;
    for (const std::string& w : imap::capability_words(r))
        if (tavolin::to_upper_ascii(w) == "MOVE") return true;
    return false;
}

std::pair<int, int> _archive_folder(imap::Client& conn, const fs::path& profile_dir, const Config& cfg,
                                    const std::string& source_folder, const std::string& header_name,
                                    const fs::path& target_dir, bool dry_run, bool use_move,
                                    IndexDb* index_conn, std::vector<fs::path>* would_archive,
                                    const RunControl* control, RunProgress* progress) {
    const std::string trash = config_text(cfg, "trash_folder");
    conn.call("SELECT", {Arg::astring(source_folder)});
    const std::string criteria = build_search_criteria(config_int(cfg, "archive_after_days"));
    const std::string cutoff = criteria.substr(criteria.find(' ') + 1);
    imap::Reply found = conn.call("UID SEARCH", {Arg::raw("BEFORE"), Arg::raw(cutoff)});
    if (!found.ok()) {
        log(profile_dir, "Suche in " + source_folder + " fehlgeschlagen: " + found.status);
        return {0, 0};
    }
    const std::vector<std::string> uids = imap::search_uids(found);
    log(profile_dir, source_folder + ": " + std::to_string(uids.size()) + " Mail(s) älter als " +
                         config_text(cfg, "archive_after_days") + " Tage gefunden.");
    RunProgress local;
    RunProgress& report = progress ? *progress : local;
    auto tell = [&] {
        if (control) control->report(report);
    };
    report.found = static_cast<int>(uids.size());
    tell();

    int archived = 0;
    bool salvaging = false;         // after an error: finish what the server confirmed, nothing new
    bool index_failed = false;
    std::exception_ptr finish_error;  // the first error while recording; raised once all is recorded

    // ---- the fetch window
    std::deque<std::pair<std::string, std::string>> fetches;  // uid, tag
    std::size_t next = 0, received_bytes = 0, received_count = 0;
    auto fill_window = [&] {
        const std::size_t guess =
            received_count ? std::max<std::size_t>(received_bytes / received_count, 1024) : FIRST_SIZE_GUESS;
        while (next < uids.size() && fetches.size() < FETCH_MAX_COMMANDS &&
               (fetches.empty() || (fetches.size() + 1) * guess <= FETCH_BUDGET)) {
            fetches.emplace_back(uids[next], conn.send("UID FETCH", {Arg::raw(uids[next]), Arg::raw("(BODY.PEEK[])")}));
            ++next;
        }
    };

    // ---- written files: the group being filled, then the groups whose move is on the wire
    std::vector<Written> group;
    std::size_t group_bytes = 0;
    std::set<fs::path> group_dirs;
    std::deque<Batch> pending;
    std::vector<std::string> stores;  // UID STORE after a UID COPY: their replies are not looked at
    std::vector<std::string> held;    // lines of skipped mails, waiting for the mails before them
    auto say = [&](std::string line) {
        if (group.empty() && pending.empty()) log(profile_dir, line);
        else held.push_back(std::move(line));
    };
    auto release_held = [&] {
        if (!group.empty() || !pending.empty()) return;
        for (const std::string& l : held) log(profile_dir, l);
        held.clear();
    };

    std::optional<std::chrono::steady_clock::time_point> last_commit;
    auto index_and_say = [&](const Written& m) {
        if (index_conn && !salvaging && !index_failed) {
            try {
                index_mail(*index_conn, m.path, m.contact, m.subject, m.sender, m.recipient, m.date,
                           m.has_attachments, m.hash, m.body_text, file_mtime_seconds(m.path));
            } catch (...) {
                // The rows of this folder are lost with the run; the journal brings them back.
                index_failed = true;
                if (!finish_error) finish_error = std::current_exception();
            }
        }
        log(profile_dir, "Archiviert: " + source_folder + " UID " + m.uid + " -> " + path_text(m.path) +
                             " (verschoben nach " + trash + ")");
    };
    // Records, rows and activity lines of one group, each in the order of its mails.
    auto finish_batch = [&](const Batch& b, bool moved) {
        bool recorded = false;
        for (const Written& m : b.mails) {
            for (const std::string& l : m.lines_before) log(profile_dir, l);
            if (!m.verified) {
                log(profile_dir, "FEHLER: Schreiben/Verifikation fehlgeschlagen für " + path_text(m.path) +
                                     " - Mail bleibt auf dem Server.");
                continue;
            }
            if (!moved) {
                log(profile_dir, "WARNUNG: " + path_text(m.path) + " geschrieben, aber Verschieben nach " + trash +
                                     " fehlgeschlagen für UID " + m.uid + " - Mail bleibt im Quellordner.");
                continue;
            }
            ++archived;
            report.archived = archived;
            try {
                append_integrity_log(profile_dir, m.path, m.hash, false);
                recorded = true;
            } catch (...) {
                if (!finish_error) finish_error = std::current_exception();
                continue;  // never a line for a mail without its record
            }
            index_and_say(m);
        }
        // One flush per group: the records of mails already moved survive a power loss.
        if (recorded) {
            try {
                flush_integrity_log(profile_dir);
            } catch (...) {
                if (!finish_error) finish_error = std::current_exception();
            }
        }
        // Moved rows are committed during the folder, so a search during the run finds them and
        // a run that ends early keeps them: the first group at once, later ones at most once a
        // second (each commit flushes the index's log; the folder's end commits the rest).
        const auto now = std::chrono::steady_clock::now();
        if (recorded && index_conn && !salvaging && !index_failed &&
            (!last_commit || now - *last_commit >= std::chrono::seconds(1))) {
            last_commit = now;
            try {
                index_conn->commit();
            } catch (...) {
                index_failed = true;
                if (!finish_error) finish_error = std::current_exception();
            }
        }
    };
    // Lines of skipped mails inside a group whose outcome is not known (the connection is gone).
    auto drop_batch = [&](const Batch& b) {
        for (const Written& m : b.mails)
            for (const std::string& l : m.lines_before) log(profile_dir, l);
    };
    auto complete_oldest = [&] {
        Batch b = std::move(pending.front());
        pending.pop_front();
        bool moved = false;
        if (!b.tag.empty()) {
            imap::Reply r;
            try {
                r = conn.wait(b.tag);
                moved = r.ok();
                if (moved && !use_move)
                    stores.push_back(conn.send(
                        "UID STORE", {Arg::raw(imap::uid_set(b.uids)), Arg::raw("+FLAGS"), Arg::raw("(\\Deleted)")}));
            } catch (const imap::ImapAbort&) {
                drop_batch(b);
                throw;
            } catch (const imap::ImapError&) {
                drop_batch(b);
                // BAD: the command was not carried out, its mails stay in the folder.
                if (conn.is_open()) journal_batch_settled(profile_dir, b.uids.front(), false);
                throw;
            } catch (...) {
                drop_batch(b);
                throw;
            }
        }
        finish_batch(b, moved);
        if (!b.tag.empty()) journal_batch_settled(profile_dir, b.uids.front(), moved);
        release_held();
        tell();
        if (finish_error && !salvaging) std::rethrow_exception(finish_error);
    };
    // Flush the group, check every file, then move the checked ones with one command.
    auto send_group = [&] {
        flush_group(group, group_dirs);
        Batch b;
        std::vector<JournalEntry> journal;
        for (Written& m : group) {
            std::error_code ec;
            const auto size = fs::file_size(m.path, ec);
            m.verified = !ec && size == m.size;
            if (!m.verified) continue;
            b.uids.push_back(m.uid);
            journal.push_back({m.uid, m.hash, header_name, source_folder, m.path});
        }
        b.mails = std::move(group);
        group.clear();
        group_bytes = 0;
        group_dirs.clear();
        if (!b.uids.empty()) {
            // Before the command goes out: a kill from here on leaves the next run what it needs.
            journal_moves_sent(profile_dir, b.uids.front(), journal);
            b.tag = conn.send(use_move ? "UID MOVE" : "UID COPY",
                              {Arg::raw(imap::uid_set(b.uids)), Arg::astring(trash)});
        }
        pending.push_back(std::move(b));
        while (pending.size() > MOVES_IN_FLIGHT) complete_oldest();
    };

    bool move_group_on_error = false;
    try {
        fill_window();
        while (!fetches.empty()) {
            if (control && control->cancelled()) {
                // Stop between mails: the answers already on the wire are read and dropped,
                // what was written is moved and recorded below.
                for (const auto& f : fetches) conn.wait(f.second);
                fetches.clear();
                break;
            }
            ++report.done;
            tell();
            auto [uid, tag] = std::move(fetches.front());
            fetches.pop_front();
            imap::Reply fr = conn.wait(tag);
            std::optional<std::string> raw = fr.ok() ? imap::fetch_literal(fr, uid) : std::nullopt;
            if (raw) {
                received_bytes += raw->size();
                ++received_count;
            }
            fill_window();
            if (!raw) {
                say(source_folder + " UID " + uid + ": konnte Nachricht nicht laden, überspringe.");
                continue;
            }
            Message msg = Message::parse(std::move(*raw));
            std::string subject = msg.header_decoded("Subject").value_or("(kein Betreff)");
            std::string contact = extract_contact(msg, header_name);
            Date date = _parse_message_date(msg).value_or(tavolin::clock::today());
            fs::path contact_dir = target_dir / tavolin::u8path(safe_filename(contact));
            std::string filename = date_text(date) + "_" + safe_filename(subject, 80, "Ohne_Betreff") + ".eml";
            fs::path target = unique_target_path(contact_dir, filename);

            if (dry_run) {
                log(profile_dir, "[Testlauf] Würde archivieren: " + source_folder + " UID " + uid +
                                     " (Betreff: " + tavolin::quoted_form(subject) + ") -> " + path_text(target));
                ++archived;
                report.archived = archived;
                if (would_archive) would_archive->push_back(target);
                continue;
            }

            try {
                // Folders created here need their parent flushed too, or their entry may be lost.
                std::error_code ec;
                for (fs::path d = contact_dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
                    group_dirs.insert(d.parent_path().empty() ? fs::path(".") : d.parent_path());
                    if (d == d.parent_path()) break;
                }
                tavolin::create_private_directories(contact_dir, ec);
                if (ec) throw fs::filesystem_error("create_directories", contact_dir, ec);
                tavolin::write_new_file(target, msg.raw());
                group_dirs.insert(contact_dir);
            } catch (const fs::filesystem_error& e) {
                move_group_on_error = true;
                tavolin::throw_filesystem_error(e);
            } catch (...) {
                move_group_on_error = true;
                throw;
            }
            Written w;
            w.uid = uid;
            w.path = target;
            w.contact = std::move(contact);
            w.subject = std::move(subject);
            w.sender = msg.header_decoded("From").value_or("");
            w.recipient = msg.header_decoded("To").value_or("");
            w.date = date;
            w.hash = sha256_hex(msg.raw());
            w.has_attachments = index_conn && _message_has_attachments(msg);
            if (index_conn) w.body_text = _body_text_from_bytes(msg.raw());
            w.size = msg.raw().size();
            w.lines_before = std::move(held);
            held.clear();
            group_bytes += w.size;
            group.push_back(std::move(w));
            if (group.size() >= GROUP_MAILS || group_bytes >= GROUP_BYTES) send_group();
        }
        if (!group.empty()) send_group();
        while (!pending.empty()) complete_oldest();
        for (const std::string& t : stores) conn.wait(t);
        stores.clear();
        release_held();
    } catch (...) {
        // The run ends with this error. First every move the server confirms gets its record
        // and line; files written but not yet moved are moved first when only the disk failed.
        const std::exception_ptr error = std::current_exception();
        salvaging = true;
        if (move_group_on_error && !group.empty() && conn.is_open()) {
            try {
                send_group();
            } catch (...) {
            }
        }
        if (!group.empty()) {
            Batch unsent;
            unsent.mails = std::move(group);
            group.clear();
            drop_batch(unsent);
        }
        while (!pending.empty()) {
            try {
                complete_oldest();
            } catch (...) {
                if (!conn.is_open()) {  // the outcome of the rest is unknown: the journal keeps them
                    for (const Batch& b : pending) drop_batch(b);
                    pending.clear();
                }
            }
        }
        try {
            for (const std::string& t : stores) conn.wait(t);
        } catch (...) {
        }
        for (const std::string& l : held) log(profile_dir, l);
        std::rethrow_exception(error);
    }
    if (finish_error) std::rethrow_exception(finish_error);
    return {static_cast<int>(uids.size()), archived};
}

}  // namespace engine
