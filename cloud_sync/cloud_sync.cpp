#include "cloud_sync/cloud_sync.hpp"

#include <cstdlib>
#include <mutex>

#include "cloud_sync/process.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace cloud_sync {

namespace {

std::mutex g_mutex;
TimeLimits g_limits;
std::optional<fs::path> g_resource_dir;

fs::path executable_dir() {
    const fs::path exe = tavolin::platform::current_executable();
    if (exe.empty()) {
        std::error_code ec;
        return fs::current_path(ec);
    }
    return exe.parent_path();
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
#ifdef _WIN32
    return true;
#else
    return ::access(p.c_str(), X_OK) == 0;
#endif
}

std::optional<fs::path> rclone_on_path() {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
#ifdef _WIN32
    const char sep = ';';
    const char* name = "rclone.exe";
#else
    const char sep = ':';
    const char* name = "rclone";
#endif
    const std::string p(path);
    std::size_t start = 0;
    while (start <= p.size()) {
        const std::size_t end = p.find(sep, start);
        const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const fs::path cand = tavolin::u8path(dir) / name;
            if (is_executable_file(cand)) return cand;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<fs::path> find_rclone() {
    if (auto b = _bundled_rclone_path()) return b;
    return rclone_on_path();
}

std::string trimmed_output(const RunResult& r) {
    std::string t = tavolin::trim(r.err);
    if (t.empty()) t = tavolin::trim(r.out);
    return t;
}

// Removes every known secret from text that may reach a message.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        std::size_t pos = 0;
        while ((pos = text.find(s, pos)) != std::string::npos) {
            text.replace(pos, s.size(), SECRET_MASK);
            pos += std::string_view(SECRET_MASK).size();
        }
    }
    return text;
}

// Index of the value of every `pass`/`token` key in a `config create` argument list.
std::vector<std::size_t> secret_value_positions(const std::vector<std::string>& args) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "config" || args[i + 1] != "create") continue;
        // config create <name> <type>, then "key value" pairs or single "key=value" arguments
        for (std::size_t k = i + 4; k < args.size();) {
            if (args[k].starts_with("pass=") || args[k].starts_with("token=")) {
                out.push_back(k);
                k += 1;
            } else if (args[k].find('=') != std::string::npos || args[k].starts_with("--")) {
                k += 1;
            } else {
                if ((args[k] == "pass" || args[k] == "token") && k + 1 < args.size()) out.push_back(k + 1);
                k += 2;
            }
        }
        break;
    }
    return out;
}

// The profile's rclone configuration with the single remote, written directly and private
// (0600): the obscured password and the token never stand on a command line, where every
// local user could read them. rclone reads "key = value" lines and trims the value.
void write_remote(const fs::path& profile_dir, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = std::string("[") + REMOTE_NAME + "]\r\n";
    for (const auto& [key, value] : values) {
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            throw CloudSyncError("Ungültige Angabe für " + key + ": Zeilenumbrüche sind nicht erlaubt.");
        text += key + " = " + value + "\r\n";
    }
    try {
        tavolin::write_file_replace(_config_path(profile_dir), text, true);
    } catch (const std::exception& e) {
        throw CloudSyncError(std::string("rclone-Konfiguration konnte nicht geschrieben werden: ") + e.what());
    }
}

std::vector<std::string> secrets_in(const std::vector<std::string>& args) {
    std::vector<std::string> s;
    for (std::size_t pos : secret_value_positions(args)) {
        const std::string& a = args[pos];
        const auto eq = a.find('=');
        s.push_back(eq != std::string::npos && (a.starts_with("pass=") || a.starts_with("token=")) ? a.substr(eq + 1) : a);
    }
    return s;
}

RunResult rclone_checked(const fs::path& profile_dir, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, std::vector<std::string> secrets) {
    const fs::path exe = _rclone_exe();
    std::vector<std::string> full = {tavolin::u8string(exe), "--config", tavolin::u8string(_config_path(profile_dir))};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = _run(full, timeout);
    if (r.exit_code != 0) {
        for (auto& s : secrets_in(args)) secrets.push_back(std::move(s));
        throw CloudSyncError("rclone-Fehler (" + _masked_command_line(args) + "): " +
                             scrub(trimmed_output(r), secrets));
    }
    return r;
}

// A path handed to rclone as a positional argument must not read as an option.
std::string positional_path(const fs::path& p) {
    std::string s = tavolin::u8string(p);
    if (!s.empty() && s[0] == '-') s = "./" + s;
    return s;
}

}  // namespace

TimeLimits time_limits() {
    std::lock_guard lock(g_mutex);
    return g_limits;
}

void set_time_limits(const TimeLimits& limits) {
    std::lock_guard lock(g_mutex);
    g_limits = limits;
}

void set_resource_dir(const fs::path& dir) {
    std::lock_guard lock(g_mutex);
    g_resource_dir = dir;
}

fs::path resource_dir() {
    {
        std::lock_guard lock(g_mutex);
        if (g_resource_dir) return *g_resource_dir;
    }
    return executable_dir();
}

std::optional<fs::path> _bundled_rclone_path() {
    const fs::path bin = resource_dir() / "bin";
#ifdef _WIN32
    for (const char* name : {"rclone.exe"}) {
#else
    // A native build comes first here; rclone.exe is the Windows program's name.
    for (const char* name : {"rclone", "rclone.exe"}) {
#endif
        const fs::path cand = bin / name;
        if (is_executable_file(cand)) return cand;
    }
    return std::nullopt;
}

fs::path _rclone_exe() {
    if (auto p = find_rclone()) return *p;
    throw CloudSyncError(std::string("rclone wurde nicht gefunden. Bitte rclone installieren (") + RCLONE_DOWNLOAD_URL +
                         ") und sicherstellen, dass es im PATH verfuegbar ist.");
}

fs::path _config_path(const fs::path& profile_dir) {
    std::error_code ec;
    fs::path abs = fs::absolute(profile_dir, ec);
    if (ec) abs = profile_dir;
    return abs / CONFIG_FILE_NAME;
}

std::string _masked_command_line(const std::vector<std::string>& args) {
    std::vector<std::string> shown = args;
    for (std::size_t pos : secret_value_positions(args)) {
        const auto eq = shown[pos].find('=');
        const bool joined = shown[pos].starts_with("pass=") || shown[pos].starts_with("token=");
        shown[pos] = (joined ? shown[pos].substr(0, eq + 1) : std::string()) + SECRET_MASK;
    }
    std::string line;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i) line += ' ';
        line += shown[i];
    }
    return line;
}

RunResult _run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
               const std::optional<std::string>& input) {
    process::Result r;
    try {
        r = process::run(args, input, timeout);
    } catch (const process::TimeoutExpired&) {
        throw CloudSyncError("rclone-Aufruf hat zu lange gedauert: " + _masked_command_line(args));
    } catch (const std::exception& e) {
        throw CloudSyncError(std::string("rclone konnte nicht gestartet werden: ") + e.what());
    }
    return RunResult{r.exit_code, tavolin::decode_utf8_replace(r.out), tavolin::decode_utf8_replace(r.err)};
}

RunResult _rclone(const fs::path& profile_dir, const std::vector<std::string>& args,
                  std::optional<std::chrono::milliseconds> timeout) {
    return rclone_checked(profile_dir, args, timeout.value_or(time_limits().default_limit), {});
}

bool is_connected(const fs::path& profile_dir) {
    std::error_code ec;
    if (!fs::exists(_config_path(profile_dir), ec)) return false;
    if (!find_rclone()) return false;
    RunResult r;
    try {
        r = rclone_checked(profile_dir, {"listremotes"}, time_limits().listremotes, {});
    } catch (const CloudSyncError&) {
        return false;
    }
    // A line of its own: another remote whose name ends in "online" does not count.
    for (const auto& line : tavolin::split_lines(r.out))
        if (tavolin::trim(line) == std::string(REMOTE_NAME) + ":") return true;
    return false;
}

void configure_webdav(const fs::path& profile_dir, const std::string& url, const std::string& username,
                      const std::string& password) {
    const fs::path exe = _rclone_exe();
    // The plain password only ever travels on standard input.
    const RunResult ob = _run({tavolin::u8string(exe), "obscure", "-"}, time_limits().obscure, password + "\n");
    const std::string obscured = tavolin::trim(ob.out);
    if (ob.exit_code != 0 || obscured.empty())
        throw CloudSyncError("Passwort konnte nicht verschluesselt werden (rclone obscure).");
    write_remote(profile_dir, {{"type", "webdav"}, {"url", url}, {"vendor", "other"}, {"user", username},
                               {"pass", obscured}});
}

std::string _authorize_token(const std::string& backend) {
    const fs::path exe = _rclone_exe();
    const RunResult r = _run({tavolin::u8string(exe), "authorize", backend}, time_limits().authorize);
    const std::string start_marker = _AUTHORIZE_START;
    const std::size_t start = r.out.find(start_marker);
    const std::size_t end = r.out.find(_AUTHORIZE_END);
    if (r.exit_code != 0) {
        // A failed sign-in may still have printed a token.
        std::vector<std::string> secrets;
        if (start != std::string::npos && end != std::string::npos && end > start + start_marker.size())
            secrets.push_back(tavolin::trim(r.out.substr(start + start_marker.size(), end - start - start_marker.size())));
        throw CloudSyncError("Anmeldung bei " + backend + " fehlgeschlagen: " + scrub(trimmed_output(r), secrets));
    }
    if (start == std::string::npos || end == std::string::npos)
        throw CloudSyncError("Unerwartete Antwort von rclone authorize " + backend + ".");
    std::string token;
    if (end > start + start_marker.size())
        token = tavolin::trim(r.out.substr(start + start_marker.size(), end - start - start_marker.size()));
    if (token.empty()) throw CloudSyncError("Kein Token von rclone authorize " + backend + " erhalten.");
    return token;
}

namespace {
void authorize_cloud(const fs::path& profile_dir, const std::string& backend) {
    const std::string token = _authorize_token(backend);
    write_remote(profile_dir, {{"type", backend}, {"token", token}});
}
}  // namespace

void authorize_google_drive(const fs::path& profile_dir) { authorize_cloud(profile_dir, "drive"); }

void authorize_onedrive(const fs::path& profile_dir) { authorize_cloud(profile_dir, "onedrive"); }

void sync(const fs::path& profile_dir, const fs::path& target_dir, const std::string& remote_subpath) {
    std::error_code ec;
    if (!fs::exists(target_dir, ec)) return;
    // copy, never sync: files removed locally stay online.
    rclone_checked(profile_dir, {"copy", positional_path(target_dir), std::string(REMOTE_NAME) + ":" + remote_subpath},
                   time_limits().copy, {});
}

}  // namespace cloud_sync
