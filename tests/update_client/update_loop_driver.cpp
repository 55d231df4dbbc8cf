// The desktop program's update path without its windows, for the installer loop under Wine
// (scripts/installer-loop): version file, download into a private folder, signature and
// publisher check, unchanged file, hand-off to the installer. Exit code 0 once the installer
// has been handed over.
//
//   update_loop_driver <laufende Version>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "update_client/handoff.hpp"
#include "update_client/signature.hpp"
#include "update_client/update_client.hpp"

namespace uc = update_client;
namespace fs = std::filesystem;

// Exit codes tell the calling script how far the run came: 2 for a wrong argument count, 1 for a
// failed check, download or start, 3 when nothing newer is offered.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: update_loop_driver <laufende Version>\n");
        return 2;
    }
    std::optional<uc::UpdateInfo> info;
    try {
        info = uc::check_for_update(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Update-Prüfung nicht möglich: %s\n", e.what());
        return 1;
    }
    // An empty result means the server answered but offers nothing newer; an unreachable server or
    // unreadable version file arrives as an exception above and ends with 1.
    if (!info) {
        std::printf("Keine neuere Version verfügbar.\n");
        return 3;
    }
    std::printf("Neue Version %s: %s\n", info->version.c_str(), info->url.c_str());

    fs::path dest;
    try {
        dest = uc::make_installer_download_path();
        std::uint64_t bytes = 0;
        uc::download_installer(info->url, dest, [&](std::uint64_t read, std::uint64_t) { bytes = read; });
        // Taken before the signature check and compared again after it, so a file exchanged while
        // the verifier was running is refused instead of started.
        const tavolin::FileIdentity downloaded = tavolin::file_identity(dest);
        std::printf("Heruntergeladen: %llu Bytes nach %s\n", static_cast<unsigned long long>(bytes),
                    tavolin::u8string(dest).c_str());
        uc::verify_installer_signature(dest);
        tavolin::check_private_dir(dest.parent_path());
        if (tavolin::file_identity(dest) != downloaded)
            throw tavolin::PermissionError("Die heruntergeladene Datei wurde nach der Prüfung verändert.");
        std::printf("Signatur geprüft: %s\n", uc::EXPECTED_PUBLISHER);
    } catch (const std::exception& e) {
        std::error_code ec;
        // dest is still empty when creating the folder itself failed, and then there is nothing to
        // remove. The error_code overload keeps a failed cleanup from throwing out of this handler
        // and hiding the real message.
        if (!dest.empty()) fs::remove_all(dest.parent_path(), ec);
        std::fprintf(stderr, "Update-Download fehlgeschlagen:\n%s\n", e.what());
        return 1;
    }
    try {
        // From here on the folder has to stay: the handed-off command starts the installer from it
        // after a pause of about two seconds.
        uc::start_installer_handoff(dest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Das Installationsprogramm konnte nicht gestartet werden:\n%s\n", e.what());
        return 1;
    }
    std::printf("Übergeben an das Installationsprogramm.\n");
    return 0;
}
