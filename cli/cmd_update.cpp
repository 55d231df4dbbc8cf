// update-check: asks the update server whether a newer version than this one exists.
#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "update_client/update_client.hpp"

namespace {

using nlohmann::ordered_json;

// The version this build reports to the update server.
constexpr const char* RUNNING_VERSION = "1.20";
const char* UPDATE_CHECK_SYNOPSIS = "update-check [--json]";

int cmd_update_check(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (!args.empty()) return cli::usage(UPDATE_CHECK_SYNOPSIS);
        std::optional<update_client::UpdateInfo> info;
        try {
            info = update_client::check_for_update(RUNNING_VERSION);
        } catch (const update_client::UpdateCheckUnavailable& e) {
            return cli::fail(std::string("Update-Prüfung nicht möglich (keine Verbindung oder Server nicht erreichbar): ") +
                             e.what());
        }
        if (json) {
            cli::print_json(info ? ordered_json{{"version", info->version}, {"url", info->url}, {"notes", info->notes}}
                                 : ordered_json(nullptr));
            return 0;
        }
        if (!info) {
            std::cout << "Keine neuere Version verfügbar." << std::endl;
            return 0;
        }
        std::cout << "Neue Version verfügbar: " << info->version << " (installiert: " << RUNNING_VERSION << ")\n"
                  << "Version: " << info->version << "\n"
                  << "URL: " << info->url << "\n";
        if (!info->notes.empty()) std::cout << "Hinweise: " << info->notes << "\n";
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

const cli::Registrar update_check_registrar{cli::Command{
    "update-check", UPDATE_CHECK_SYNOPSIS, "Fragt den Update-Server nach einer neueren Version.",
    [](const std::vector<std::string>& args) { return cmd_update_check(args); }}};

}  // namespace
