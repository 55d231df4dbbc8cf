// The copy of the archive tree to the online target after a real run.
#include "engine/engine.hpp"

namespace engine {

void run_online_step(const fs::path& profile_dir, const fs::path& target_dir) {
    (void)target_dir;
    log(profile_dir, "Synchronisiere Online-Ziel ...");
    throw tavolin::Error("Online-Ziel ist in dieser Version nicht verfügbar.");
}

}  // namespace engine
