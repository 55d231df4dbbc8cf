// Mailbox commands: list the server's folders, put an archived mail back.
#include <iostream>

#include "cli/cli.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"

namespace {

// Lists the folders on a profile's mail server and puts an archived mail back there. Both commands
// take the profile folder first, make it absolute and check that it exists before calling the
// engine. The listing loads the configuration and credential itself, while the restore hands just
// the paths and the folder name to the engine. Errors go through cli::fail.
const char* FOLDERS_SYNOPSIS = "folders <Profil-Ordner> [--json]";
const char* RESTORE_SYNOPSIS = "restore <Profil-Ordner> <eml> [Ordner]";

int cmd_folders(const std::vector<std::string>& in) {
    // A copy, because take_flag erases from the list and the caller's is const.
    std::vector<std::string> args = in;
    const bool json = cli::take_flag(args, "--json");
    if (args.size() != 1) return cli::usage(FOLDERS_SYNOPSIS);
    try {
        const engine::fs::path dir = engine::fs::absolute(tavolin::u8path(args[0]));
        std::error_code ec;
        if (!engine::fs::is_directory(dir, ec)) return cli::fail("Profil-Ordner nicht gefunden: " + args[0]);
        const engine::Config cfg = engine::load_config(dir);
        // The configuration has to be loaded first: both the credential lookup and the listing
        // take it.
        const std::vector<std::string> names = engine::list_folders(cfg, engine::load_credential(dir, cfg));
        if (json) {
            cli::print_json(nlohmann::ordered_json(names));
        } else {
            // One name per line with a single flush after the loop; an empty list prints nothing.
            for (const std::string& n : names) std::cout << n << "\n";
            std::cout.flush();
        }
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
    return 0;
}

int cmd_restore(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) return cli::usage(RESTORE_SYNOPSIS);
    try {
        const engine::fs::path dir = engine::fs::absolute(tavolin::u8path(args[0]));
        std::error_code ec;
        if (!engine::fs::is_directory(dir, ec)) return cli::fail("Profil-Ordner nicht gefunden: " + args[0]);
        // A relative mail path is resolved against the current directory, not against the profile
        // folder.
        const engine::fs::path eml = engine::fs::absolute(tavolin::u8path(args[1]));
        // The folder is optional: with two arguments an empty name is passed, which the help text
        // describes as the inbox.
        engine::restore_to_mailbox(dir, eml, args.size() == 3 ? args[2] : std::string());
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
    return 0;
}

const cli::Registrar folders_registrar({"folders", FOLDERS_SYNOPSIS,
                                        "Listet die Ordner des Postfachs eines Profils (mit --json als JSON-Liste).",
                                        cmd_folders});
const cli::Registrar restore_registrar({"restore", RESTORE_SYNOPSIS,
                                        "Stellt eine archivierte Mail per IMAP APPEND wieder her (ohne Ordner: Posteingang).",
                                        cmd_restore});

}  // namespace
