// tavolin-update-check: the update check of tavolin-cli ("tavolin-cli update-check" runs it).
// A program of its own, so that only the update check loads the HTTPS library and the
// other commands start without it.
#include <csignal>
#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "update_client/update_client.hpp"

namespace {

using nlohmann::ordered_json;

// The version this build reports to the update server.
constexpr const char* RUNNING_VERSION = "1.20";

int update_check(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (!args.empty()) return cli::usage(cli::UPDATE_CHECK_SYNOPSIS);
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
        // The server's texts reach a terminal: control characters are shown, not obeyed.
        const std::string version = cli::terminal_text(info->version);
        std::cout << "Neue Version verfügbar: " << version << " (installiert: " << RUNNING_VERSION << ")\n"
                  << "Version: " << version << "\n"
                  << "URL: " << cli::terminal_text(info->url) << "\n";
        if (!info->notes.empty()) std::cout << "Hinweise: " << cli::terminal_text(info->notes) << "\n";
        std::cout.flush();
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cli::prepare_standard_streams();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return update_check(std::vector<std::string>(argv + 1, argv + argc));
}
