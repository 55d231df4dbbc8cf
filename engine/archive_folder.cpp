// One source folder of an archiving run: fetch old mail, write each one durably, move it to
// the trash folder, then record it. Commands are pipelined: FETCHes run ahead of the disk,
// each MOVE follows its file, and every mail keeps its own order (file durable, then move,
// then record).
#include <sys/stat.h>

#include <deque>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/index.hpp"
#include "engine/message.hpp"

namespace engine {

using imap::Arg;

namespace {

constexpr std::size_t FETCH_WINDOW = 8;
// MOVEs on the wire at once: their round trips overlap the next files' writes.
constexpr std::size_t MOVE_WINDOW = 8;

// A mail whose file is on disk and whose MOVE (or COPY) is on the wire.
struct PendingMove {
    std::string uid;
    std::string tag;
    fs::path path;
    std::string contact, subject;
    Date date;
    std::optional<Message> msg;
};

std::string send_move(imap::Client& conn, const std::string& uid, const std::string& trash, bool use_move) {
    return conn.send(use_move ? "UID MOVE" : "UID COPY", {Arg::raw(uid), Arg::astring(trash)});
}

bool finish_move(imap::Client& conn, const std::string& uid, const std::string& tag, bool use_move) {
    imap::Reply r = conn.wait(tag);
    if (use_move) return r.ok();
    if (!r.ok()) return false;
    conn.call("UID STORE", {Arg::raw(uid), Arg::raw("+FLAGS"), Arg::raw("(\\Deleted)")});
    return true;
}

std::string date_text(Date d) { return tavolin::clock::iso_date(d); }

}  // namespace

bool move_to_trash(imap::Client& conn, const std::string& uid, const std::string& trash_folder, bool use_move) {
    return finish_move(conn, uid, send_move(conn, uid, trash_folder, use_move), use_move);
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
                                    IndexDb* index_conn) {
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

    int archived = 0;
    std::deque<std::pair<std::string, std::string>> fetches;  // uid, tag
    std::size_t next = 0;
    auto fill_window = [&] {
        while (fetches.size() < FETCH_WINDOW && next < uids.size()) {
            fetches.emplace_back(uids[next], conn.send("UID FETCH", {Arg::raw(uids[next]), Arg::raw("(BODY.PEEK[])")}));
            ++next;
        }
    };

    // Written mails whose MOVE is on the wire, oldest first. They are finished in order, and
    // before anything else is logged, so the activity lines keep the order of the mails.
    std::deque<PendingMove> pending;
    auto finalize_oldest = [&] {
        PendingMove p = std::move(pending.front());
        pending.pop_front();
        const std::string path = path_text(p.path);
        if (!finish_move(conn, p.uid, p.tag, use_move)) {
            log(profile_dir, "WARNUNG: " + path + " geschrieben, aber Verschieben nach " + trash +
                                 " fehlgeschlagen für UID " + p.uid + " - Mail bleibt im Quellordner.");
            return;
        }
        ++archived;
        const Message& msg = *p.msg;
        const std::string sender = msg.header_decoded("From").value_or("");
        const std::string recipient = msg.header_decoded("To").value_or("");
        const std::string hash = sha256_hex(msg.raw());
        append_integrity_log(profile_dir, p.path, hash);
        if (index_conn) {
            index_mail(*index_conn, p.path, p.contact, p.subject, sender, recipient, p.date,
                       _message_has_attachments(msg), hash, _body_text_from_bytes(msg.raw()),
                       file_mtime_seconds(p.path));
        }
        log(profile_dir, "Archiviert: " + source_folder + " UID " + p.uid + " -> " + path + " (verschoben nach " +
                             trash + ")");
    };
    auto finalize = [&] {
        while (!pending.empty()) finalize_oldest();
    };
    // A failure ends the run, but a mail already moved still gets its record and line.
    auto finalize_quietly = [&] {
        try {
            finalize();
        } catch (...) {
        }
    };

    fill_window();
    while (!fetches.empty()) {
        auto [uid, tag] = std::move(fetches.front());
        fetches.pop_front();
        imap::Reply fr;
        try {
            fr = conn.wait(tag);
        } catch (...) {
            finalize_quietly();
            throw;
        }
        std::optional<std::string> raw = fr.ok() ? imap::fetch_literal(fr) : std::nullopt;
        if (!raw) {
            finalize();
            log(profile_dir, source_folder + " UID " + uid + ": konnte Nachricht nicht laden, überspringe.");
            fill_window();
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
            fill_window();
            continue;
        }

        bool verified = false;
        try {
            tavolin::create_directories_durable(contact_dir);
            tavolin::write_new_file_durable(target, msg.raw());
            struct stat st {};
            verified = ::stat(target.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == msg.raw().size();
        } catch (const fs::filesystem_error& e) {
            finalize_quietly();
            tavolin::throw_filesystem_error(e);
        } catch (...) {
            finalize_quietly();
            throw;
        }
        if (!verified) {
            finalize();
            log(profile_dir, "FEHLER: Schreiben/Verifikation fehlgeschlagen für " + path_text(target) +
                                 " - Mail bleibt auf dem Server.");
            fill_window();
            continue;
        }
        pending.push_back(PendingMove{uid, send_move(conn, uid, trash, use_move), target, contact, subject, date,
                                      std::move(msg)});
        if (pending.size() > MOVE_WINDOW) finalize_oldest();
        fill_window();
    }
    finalize();
    return {static_cast<int>(uids.size()), archived};
}

}  // namespace engine
