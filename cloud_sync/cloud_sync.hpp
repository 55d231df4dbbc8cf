#pragma once
// The online storage connector: copies a profile's archive tree to online storage through
// rclone, which does all transfer, sign-in and protocol work as a child process. Each
// profile has its own rclone configuration with the single remote "online".
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace cloud_sync {

namespace fs = std::filesystem;

inline constexpr const char* REMOTE_NAME = "online";
inline constexpr const char* RCLONE_DOWNLOAD_URL = "https://rclone.org/downloads/";
inline constexpr const char* _AUTHORIZE_START = "Paste the following into your remote machine --->";
inline constexpr const char* _AUTHORIZE_END = "<---End paste";
inline constexpr const char* CONFIG_FILE_NAME = "rclone.conf";
// Replaces the value of `pass` and `token` wherever a command line is shown.
inline constexpr const char* SECRET_MASK = "******";

// Its message is the German text shown to the user or written to the log.
TAVOLIN_ERROR_KIND(CloudSyncError, tavolin::Error)

// The time limits of the rclone calls; tests shorten them.
struct TimeLimits {
    std::chrono::milliseconds listremotes{15'000};
    std::chrono::milliseconds obscure{15'000};
    std::chrono::milliseconds authorize{300'000};
    std::chrono::milliseconds copy{3'600'000};
    std::chrono::milliseconds default_limit{30'000};
};
TimeLimits time_limits();
void set_time_limits(const TimeLimits& limits);

// The folder whose bin/ may hold a bundled rclone; the executable's folder unless set.
void set_resource_dir(const fs::path& dir);
fs::path resource_dir();

// ---- public operations (profile folder first) -------------------------------------------
bool is_connected(const fs::path& profile_dir);
void configure_webdav(const fs::path& profile_dir, const std::string& url, const std::string& username,
                      const std::string& password);
void authorize_google_drive(const fs::path& profile_dir);
void authorize_onedrive(const fs::path& profile_dir);
void sync(const fs::path& profile_dir, const fs::path& target_dir, const std::string& remote_subpath);

// ---- internal ---------------------------------------------------------------------------
struct RunResult {
    int exit_code = 0;
    std::string out;
    std::string err;
};

std::optional<fs::path> _bundled_rclone_path();
fs::path _rclone_exe();  // CloudSyncError when there is none
fs::path _config_path(const fs::path& profile_dir);
// Runs args (executable first); does not judge the exit code. `input` goes to standard input.
RunResult _run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
               const std::optional<std::string>& input = std::nullopt);
// The executable with --config <conf> before args; a non-zero exit raises CloudSyncError.
RunResult _rclone(const fs::path& profile_dir, const std::vector<std::string>& args,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
std::string _authorize_token(const std::string& backend);
// args joined by blanks, with the values of `pass` and `token` in a `config create` masked.
std::string _masked_command_line(const std::vector<std::string>& args);

}  // namespace cloud_sync
