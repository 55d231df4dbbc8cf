// The archiving run of one profile: connect, prepare the trash folder, archive the source
// folders, empty the trash, purge by age, summarise, copy online.
#include <mutex>
#include <set>

#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/index.hpp"
#include "engine/move_journal.hpp"

namespace engine {

using imap::Arg;

namespace {

constexpr std::chrono::milliseconds RUN_TIMEOUT{30000};
// The run's work is done when LOGOUT is sent: a server that does not answer it is not waited for long.
constexpr std::chrono::milliseconds LOGOUT_TIMEOUT{3000};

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
        if (!lock_.try_lock(profile_dir)) {
            release_key();
            busy();
        }
    }
    ~RunGuard() { release_key(); }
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
    tavolin::platform::FolderLock lock_;
};

void send_expunge(imap::Client& conn) { conn.call("EXPUNGE"); }

}  // namespace

static void empty_trash(imap::Client& conn, const fs::path& profile_dir, const std::string& trash) {
    log(profile_dir, "Leere Papierkorb-Ordner " + trash + " vollständig ...");
    // Only a selected trash folder may be emptied: a server that keeps the source folder
    // selected after a refused SELECT would otherwise delete from that folder.
    imap::Reply selected = conn.call("SELECT", {Arg::astring(trash)});
    if (!selected.ok()) {
        log(profile_dir, "WARNUNG: Papierkorb-Ordner " + trash + " konnte nicht geöffnet werden (" + selected.status +
                             ") - er wird nicht geleert.");
        return;
    }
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

void run(const fs::path& profile_dir, bool dry_run, const RunControl& control) {
    RunGuard guard(profile_dir);
    const Config cfg = load_config(profile_dir);
    const ImapCredential credential = load_credential(profile_dir, cfg);
    const fs::path target_dir = tavolin::u8path(config_text(cfg, "target_dir"));

    std::vector<std::pair<std::string, std::string>> sources{{config_text(cfg, "inbox_folder"), "From"}};
    const std::string sent = config_text(cfg, "sent_folder");
    if (!sent.empty()) sources.emplace_back(sent, "To");
    const std::string trash = config_text(cfg, "trash_folder");
    for (const auto& [folder, header] : sources)
        if (folder == trash)
            throw tavolin::ValueError(
                "Der Papierkorb-Ordner darf nicht identisch mit dem Posteingang- oder Gesendet-Ordner sein.");

    // The numbers are checked before anything reaches the server.
    const int port = static_cast<int>(config_int(cfg, "imap_port"));
    config_int(cfg, "archive_after_days");
    if (config_bool(cfg, "delete_after_years_enabled")) config_int(cfg, "delete_after_years");

    // Files whose move a killed run had sent get what they lack before anything else happens.
    if (!dry_run) recover_moved_mails(profile_dir);

    const std::string prefix = dry_run ? "[Testlauf] " : "";
    const std::string server = config_text(cfg, "imap_server");
    log(profile_dir, prefix + "Verbinde mit " + server + ":" + config_text(cfg, "imap_port") + " ...");

    imap::Client conn({server, port, RUN_TIMEOUT});
    imap_sign_in(conn, cfg, credential);

    bool use_move = false;
    if (!dry_run) {
        ensure_folder_exists(conn, trash);
        use_move = server_supports_move(conn);
        log(profile_dir, std::string("Server unterstützt MOVE: ") + (use_move ? "True" : "False"));
    }

    std::unique_ptr<IndexDb> index;
    if (!dry_run) index = _init_index_db(profile_dir);

    int total_found = 0, total_archived = 0;
    std::vector<fs::path> would_archive;  // dry run: the files the purge must see as written
    bool cancelled = false;
    try {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            const auto& [folder, header] = sources[i];
            if (control.cancelled()) break;
            RunProgress progress;
            progress.folder = folder;
            progress.folder_number = static_cast<int>(i) + 1;
            progress.folder_count = static_cast<int>(sources.size());
            control.report(progress);
            auto [found, archived] =
                _archive_folder(conn, profile_dir, cfg, folder, header, target_dir, dry_run, use_move, index.get(),
                                dry_run ? &would_archive : nullptr, &control, &progress);
            total_found += found;
            total_archived += archived;
            if (!dry_run && archived > 0) {
                send_expunge(conn);
                index->commit();
            }
            if (!dry_run) clear_move_journal(profile_dir);
        }
    } catch (...) {
        index.reset();  // uncommitted rows of the group in progress are discarded
        conn.close();
        throw;
    }
    index.reset();
    cancelled = control.cancelled();

    if (!cancelled && !dry_run && config_bool(cfg, "empty_trash_after_move") && total_archived >= 1)
        empty_trash(conn, profile_dir, trash);
    // LOGOUT's reply is not needed: a BAD, a drop or a silence there leaves the run finished.
    conn.set_timeout(LOGOUT_TIMEOUT);
    try {
        conn.logout();
    } catch (const std::exception&) {
        conn.close();
    }

    // Attachment text is read after the server work, so the PDF parser never holds up
    // moving mail; a failure here leaves it to the next refresh.
    if (!cancelled && !dry_run && total_archived > 0) {
        try {
            auto db = _init_index_db(profile_dir);
            const auto counts = update_attachment_texts(*db, profile_dir);
            db->commit();
            if (counts.mails > 0 || counts.failed > 0) log(profile_dir, attachment_counts_text(counts));
        } catch (const std::exception& e) {
            log(profile_dir, "WARNUNG: Anhangtext nicht in den Index übernommen: " + tavolin::error_detail(e));
        }
    }

    if (cancelled) {
        // The attachment text and the purge are left to the next run or refresh.
        log(profile_dir, prefix + "Abgebrochen. " + std::to_string(total_found) + " Mail(s) geprüft, " +
                             std::to_string(total_archived) + " archiviert – die übrigen Mails bleiben auf dem Server.");
        return;
    }
    const int purged = purge_old_archives(profile_dir, cfg, dry_run, would_archive);
    std::string summary = prefix + "Fertig. " + std::to_string(total_found) + " Mail(s) geprüft, " +
                          std::to_string(total_archived) + " archiviert";
    summary += purged > 0 ? ", " + std::to_string(purged) + " endgültig gelöscht (Altersgrenze)." : ".";
    log(profile_dir, summary);

    if (!dry_run && ONLINE_TARGET_FEATURE_ENABLED && config_bool(cfg, "online_target_enabled"))
        run_online_step(profile_dir, target_dir);
}

}  // namespace engine
