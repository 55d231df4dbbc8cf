// The archiving run: fetch old mail, write each one durably, move it to the trash folder,
// then record it. Commands are pipelined: FETCHes run ahead of the disk, each MOVE follows
// its file, and every mail keeps its own order (file durable, then move, then record).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <set>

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
constexpr std::chrono::milliseconds RUN_TIMEOUT{30000};

// One run per profile at a time, across threads (the set) and processes (the lock).
class RunGuard {
public:
    explicit RunGuard(const fs::path& profile_dir) {
        std::error_code ec;
        fs::path abs = fs::weakly_canonical(fs::absolute(profile_dir, ec), ec);
        key_ = tavolin::u8string(ec ? profile_dir : abs);
        name_ = tavolin::u8string(profile_dir.filename().empty() ? profile_dir.parent_path().filename()
                                                                 : profile_dir.filename());
        {
            std::lock_guard lk(mu());
            if (!running().insert(key_).second) busy();
        }
        fd_ = ::open(profile_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            fd_ = -1;
            release_key();
            busy();
        }
    }
    ~RunGuard() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the lock
        release_key();
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::set<std::string>& running() {
        static std::set<std::string> s;
        return s;
    }
    void release_key() {
        std::lock_guard lk(mu());
        running().erase(key_);
    }
    [[noreturn]] void busy() const {
        throw RunInProgressError("Für das Profil '" + name_ +
                                 "' läuft bereits ein Archivierungslauf – dieser Lauf wurde nicht gestartet.");
    }
    std::string key_, name_;
    int fd_ = -1;
};

// A mail whose file is on disk and whose MOVE (or COPY) is on the wire.
struct PendingMove {
    std::string uid;
    std::string tag;
    fs::path path;
    std::string contact, subject;
    Date date;
    std::optional<Message> msg;
};

void send_expunge(imap::Client& conn) { conn.call("EXPUNGE"); }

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

    std::optional<PendingMove> pending;
    auto finalize = [&] {
        if (!pending) return;
        PendingMove p = std::move(*pending);
        pending.reset();
        const std::string path = path_text(p.path);
        if (!finish_move(conn, p.uid, p.tag, use_move)) {
            log(profile_dir, "WARNUNG: " + path + " geschrieben, aber Verschieben nach " + trash +
                                 " fehlgeschlagen für UID " + p.uid + " - Mail bleibt im Quellordner.");
            return;
        }
        ++archived;
        const Message& msg = *p.msg;
        const std::string sender = msg.header_text("From").value_or("");
        const std::string recipient = msg.header_text("To").value_or("");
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
        std::string subject = msg.header_text("Subject").value_or("(kein Betreff)");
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
            std::error_code ec;
            fs::create_directories(contact_dir, ec);
            if (ec) throw fs::filesystem_error("create_directories", contact_dir, ec);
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
        finalize();
        if (!verified) {
            log(profile_dir, "FEHLER: Schreiben/Verifikation fehlgeschlagen für " + path_text(target) +
                                 " - Mail bleibt auf dem Server.");
            fill_window();
            continue;
        }
        pending = PendingMove{uid, send_move(conn, uid, trash, use_move), target, contact, subject, date,
                              std::move(msg)};
        fill_window();
    }
    finalize();
    return {static_cast<int>(uids.size()), archived};
}

static void empty_trash(imap::Client& conn, const fs::path& profile_dir, const std::string& trash) {
    log(profile_dir, "Leere Papierkorb-Ordner " + trash + " vollständig ...");
    conn.call("SELECT", {Arg::astring(trash)});
    imap::Reply r = conn.call("UID SEARCH", {Arg::raw("ALL")});
    if (!r.ok()) return;
    std::vector<std::string> uids = imap::search_uids(r);
    std::vector<std::string> tags;
    tags.reserve(uids.size());
    for (const std::string& uid : uids)
        tags.push_back(conn.send("UID STORE", {Arg::raw(uid), Arg::raw("+FLAGS"), Arg::raw("(\\Deleted)")}));
    for (const std::string& t : tags) conn.wait(t);
    send_expunge(conn);
    log(profile_dir, std::to_string(uids.size()) + " Mail(s) endgültig aus " + trash + " entfernt.");
}

void run(const fs::path& profile_dir, bool dry_run) {
    RunGuard guard(profile_dir);
    const Config cfg = load_config(profile_dir);
    const std::string password = load_password(profile_dir);
    const fs::path target_dir = tavolin::u8path(config_text(cfg, "target_dir"));

    std::vector<std::pair<std::string, std::string>> sources{{config_text(cfg, "inbox_folder"), "From"}};
    const std::string sent = config_text(cfg, "sent_folder");
    if (!sent.empty()) sources.emplace_back(sent, "To");
    const std::string trash = config_text(cfg, "trash_folder");
    for (const auto& [folder, header] : sources)
        if (folder == trash)
            throw tavolin::ValueError(
                "Der Papierkorb-Ordner darf nicht identisch mit dem Posteingang- oder Gesendet-Ordner sein.");

    const std::string prefix = dry_run ? "[Testlauf] " : "";
    const std::string server = config_text(cfg, "imap_server");
    log(profile_dir, prefix + "Verbinde mit " + server + ":" + config_text(cfg, "imap_port") + " ...");

    imap::Client conn({server, static_cast<int>(config_int(cfg, "imap_port")), RUN_TIMEOUT});
    conn.login(config_text(cfg, "username"), password);

    bool use_move = false;
    if (!dry_run) {
        ensure_folder_exists(conn, trash);
        use_move = server_supports_move(conn);
        log(profile_dir, std::string("Server unterstützt MOVE: ") + (use_move ? "True" : "False"));
    }

    std::unique_ptr<IndexDb> index;
    if (!dry_run) index = _init_index_db(profile_dir);

    int total_found = 0, total_archived = 0;
    try {
        for (const auto& [folder, header] : sources) {
            auto [found, archived] =
                _archive_folder(conn, profile_dir, cfg, folder, header, target_dir, dry_run, use_move, index.get());
            total_found += found;
            total_archived += archived;
            if (!dry_run && archived > 0) {
                send_expunge(conn);
                index->commit();
            }
        }
    } catch (...) {
        index.reset();  // uncommitted rows of the folder in progress are discarded
        conn.close();
        throw;
    }
    index.reset();

    if (!dry_run && config_bool(cfg, "empty_trash_after_move") && total_archived >= 1)
        empty_trash(conn, profile_dir, trash);
    conn.logout();

    const int purged = purge_old_archives(profile_dir, cfg, dry_run);
    std::string summary = prefix + "Fertig. " + std::to_string(total_found) + " Mail(s) geprüft, " +
                          std::to_string(total_archived) + " archiviert";
    summary += purged > 0 ? ", " + std::to_string(purged) + " endgültig gelöscht (Altersgrenze)." : ".";
    log(profile_dir, summary);

    if (!dry_run && ONLINE_TARGET_FEATURE_ENABLED && config_bool(cfg, "online_target_enabled"))
        run_online_step(profile_dir, target_dir);
}

}  // namespace engine
