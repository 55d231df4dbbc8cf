// The copy of the archive tree to the online target after a real run. A failed copy is a
// warning: the mails are safe in the local archive either way.
#include "cloud_sync/cloud_sync.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"

namespace engine {

void run_online_step(const fs::path& profile_dir, const fs::path& target_dir) {
    log(profile_dir, "Synchronisiere Online-Ziel ...");
    fs::path dir = profile_dir.filename().empty() ? profile_dir.parent_path() : profile_dir;
    try {
        cloud_sync::sync(profile_dir, target_dir, safe_filename(tavolin::u8string(dir.filename())));
    } catch (const cloud_sync::CloudSyncError& e) {
        log(profile_dir, std::string("WARNUNG: Online-Synchronisierung fehlgeschlagen: ") + e.what());
        return;
    }
    log(profile_dir, "Online-Synchronisierung abgeschlossen.");
}

}  // namespace engine
