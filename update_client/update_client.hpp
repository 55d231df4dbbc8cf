#pragma once
// The version file on the update server, version comparison and the installer download.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace update_client {

namespace fs = std::filesystem;

// Fixed settings of the program. The publisher is never taken from anywhere else.
inline constexpr const char* UPDATE_BASE_URL = "https://updates.korvandt.de";
inline constexpr const char* EXPECTED_PUBLISHER = "Korvandt GmbH";

inline constexpr const char* VERSION_FILE_PATH = "/Software/Tavolin/version.json";
inline constexpr const char* INSTALLER_FILE_NAME = "Tavolin_Setup.exe";
extern const std::string VERSION_URL;            // UPDATE_BASE_URL + VERSION_FILE_PATH
extern const std::string DEFAULT_INSTALLER_URL;  // same folder, INSTALLER_FILE_NAME
inline constexpr int TIMEOUT_SECONDS = 8;
// The version file is a few lines; a longer answer is no version file.
inline constexpr std::size_t MAX_VERSION_FILE_BYTES = 1u << 20;
inline constexpr int DOWNLOAD_TIMEOUT_SECONDS = 30;
inline constexpr std::size_t DOWNLOAD_CHUNK_SIZE = 65536;
// No installer is larger; a server that sends more is refused rather than filling the disk.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = std::uint64_t(1) << 30;

// Support and tests may point the client at another server: TAVOLIN_UPDATE_URL replaces the
// base URL, TAVOLIN_UPDATE_CA_FILE names a CA file to trust. TLS is verified either way.
inline constexpr const char* UPDATE_URL_ENV = "TAVOLIN_UPDATE_URL";
inline constexpr const char* UPDATE_CA_FILE_ENV = "TAVOLIN_UPDATE_CA_FILE";
std::string base_url();               // the override or UPDATE_BASE_URL, without trailing "/"
std::string version_url();            // what check_for_update fetches
std::string default_installer_url();  // what an offer without "url" points at

// Fetching or reading the version file failed.
TAVOLIN_ERROR_KIND(UpdateCheckUnavailable, tavolin::Error)
// The server answered with an HTTP error status.
TAVOLIN_ERROR_KIND(HTTPError, tavolin::OSError)

struct UpdateInfo {
    std::string version;  // trimmed
    std::string url;      // the file's "url", or the default installer address
    std::string notes;    // may be empty
    bool operator==(const UpdateInfo&) const = default;
};

std::vector<long long> _parse_version(std::string_view v);
bool is_newer(std::string_view candidate, std::string_view current);

// Reads the version file from a body already fetched (the part of the check after the GET).
std::optional<UpdateInfo> _offer_from_body(std::string_view body, std::string_view current_version);
std::optional<UpdateInfo> check_for_update(std::string_view current_version);

// (bytes read so far, total from Content-Length or 0)
using ProgressCallback = std::function<void(std::uint64_t read, std::uint64_t total)>;
// Over HTTPS only, redirects included. dest_path is created new (an existing file or link
// there is an error, never replaced or followed); a body larger than max_bytes, announced
// or sent, is refused. A failed download removes what it wrote.
void download_installer(const std::string& url, const fs::path& dest_path,
                        const ProgressCallback& progress_cb = {}, std::uint64_t max_bytes = MAX_INSTALLER_BYTES);

// "Tavolin_Setup.exe" in a fresh folder of its own in the system's temporary folder, private
// to the user (0700 on POSIX): no other local user can plant, keep or swap the installer
// between download, verification and hand-off. Each call makes a new folder.
fs::path make_installer_download_path();

}  // namespace update_client
