// Folder listing and restore: two short IMAP operations, each with its own connection.
#include <chrono>
#include <exception>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"

namespace engine {
namespace {

using imap::Arg;

// Both operations take host and port from the same profile config and differ only in the timeout
// they pass: 15 s for a listing, 30 s for a restore, which uploads a whole mail.
imap::ConnectOptions connect_options(const Config& cfg, std::chrono::milliseconds timeout) {
    imap::ConnectOptions o;
    o.host = config_text(cfg, "imap_server");
    o.port = static_cast<int>(config_int(cfg, "imap_port"));
    o.timeout = timeout;
    return o;
}

// Every line end (CR LF, lone LF, lone CR) as CR LF, as APPEND expects.
std::string crlf_lines(std::string_view raw) {
    std::string out;
    // Leaves room for one added CR per 32 input bytes, so 3200 bytes reserve 3300. With shorter
    // lines the string simply grows further.
    out.reserve(raw.size() + raw.size() / 32);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r') {
            out += "\r\n";
            // The LF of a CR LF pair is skipped here, otherwise it would count as a second line
            // end and double every line break.
            if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> list_folders(const Config& cfg, const std::string& password) {
    // Only the password is set; the other credential fields keep their defaults, and the overload
    // below does the work.
    ImapCredential cred;
    cred.password = password;
    return list_folders(cfg, cred);
}

std::vector<std::string> list_folders(const Config& cfg, const ImapCredential& cred) {
    imap::Client conn(connect_options(cfg, std::chrono::seconds(15)));
    std::vector<std::string> names;
    std::exception_ptr failure;
    try {
        imap_sign_in(conn, cfg, cred);
        // The pattern * also matches across hierarchy separators, so nested folders are listed
        // too; % would stop at one level.
        imap::Reply r = conn.call("LIST", {Arg::quoted(""), Arg::raw("*")});
        if (!r.ok()) throw imap::ImapError("IMAP-Ordnerliste fehlgeschlagen: " + r.status);
        for (const std::string& name : imap::list_names(r))
            if (!name.empty()) names.push_back(tavolin::decode_utf8_replace(name));
    } catch (...) {
        failure = std::current_exception();
    }
    // LOGOUT also after a failure; the first failure is the one the caller sees.
    try {
        conn.logout();
    } catch (...) {
        // A failed LOGOUT after a good listing still counts as a failure: the collected names are
        // dropped and the caller gets the exception.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    return names;
}

void restore_to_mailbox(const fs::path& profile_dir, const fs::path& eml_path, const std::string& target_folder) {
    // Config, credential and mail are read before the client is built, so an unreadable mail file
    // fails before sign-in and without the log line written below.
    const Config cfg = load_config(profile_dir);
    const ImapCredential credential = load_credential(profile_dir, cfg);
    const std::string folder = target_folder.empty() ? config_text(cfg, "inbox_folder") : target_folder;
    const std::string raw = tavolin::read_file(eml_path);
    const std::string path = path_text(eml_path);

    imap::Client conn(connect_options(cfg, std::chrono::seconds(30)));
    try {
        imap_sign_in(conn, cfg, credential);
        // Must come before APPEND, since a server refuses to append to a folder that does not
        // exist.
        ensure_folder_exists(conn, folder);
        // A literal is sent with its byte count, so the mail needs no quoting. The line ends are
        // converted first because that count must cover the added CRs.
        imap::Reply r = conn.call("APPEND", {Arg::astring(folder), Arg::literal(crlf_lines(raw))});
        if (!r.ok()) {
            std::string lines = "[" + tavolin::bytes_quoted_form(r.text) + "]";
            throw imap::ImapError("IMAP APPEND fehlgeschlagen: " + r.status + " " + lines);
        }
    } catch (const std::exception& e) {
        log(profile_dir, "FEHLER: Wiederherstellung von " + path + " nach '" + folder +
                             "' fehlgeschlagen: " + tavolin::error_detail(e));
        try {
            conn.logout();
        } catch (...) {
            // the restore's own failure is what the caller needs to see
        }
        // The inner catch has ended by now, so this rethrows the restore's exception with its
        // original type.
        throw;
    }
    conn.logout();
    log(profile_dir, "Wiederhergestellt: " + path + " -> Postfach-Ordner '" + folder + "'");
}

}  // namespace engine
