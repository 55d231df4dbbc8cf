// Profile commands of the engine itself.
#include <iostream>

#include "cli/cli.hpp"
#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"

namespace {

// Stores a profile's password and starts its archive run. The password is read through
// cli::read_secret, not taken from the arguments, and goes to cred.bin only after dpapi::protect.
// This function has no try block: an exception from the write is caught in main and reported
// there, whereas run_cmd catches its own.
int set_password(const std::vector<std::string>& args) {
    const std::string synopsis = "set-password <Profil-Ordner>";
    if (args.size() != 1) return cli::usage(synopsis);
    const engine::fs::path dir = tavolin::u8path(args[0]);
    std::error_code ec;
    // With the error_code overload a failed lookup gives false and does not throw, so it ends in
    // this message too.
    if (!engine::fs::is_directory(dir, ec)) return cli::fail("Profil-Ordner nicht gefunden: " + args[0]);
    std::optional<std::string> pw = cli::read_secret("Passwort: ");
    // No value means the input ended without a line, an empty one that only Enter was pressed.
    // Either way an existing cred.bin stays as it is.
    if (!pw || pw->empty()) return cli::fail("Kein Passwort eingegeben – nichts gespeichert.");
    tavolin::write_file_replace(dir / "cred.bin", dpapi::protect(*pw), true);
    std::cout << "Passwort gespeichert." << std::endl;
    return 0;
}

const cli::Registrar reg_set_password{{"set-password", "set-password <Profil-Ordner>",
                                       "Liest das IMAP-Passwort von der Standardeingabe und speichert es geschützt in cred.bin.",
                                       set_password}};

int run_cmd(const std::vector<std::string>& in) {
    std::vector<std::string> args = in;
    // Taken out before the count, so the folder is the one argument left wherever the flag stood.
    const bool dry = cli::take_flag(args, "--dry-run");
    if (args.size() != 1) return cli::usage("run <Profil-Ordner> [--dry-run]");
    try {
        engine::run(engine::fs::absolute(tavolin::u8path(args[0])), dry);
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
    return 0;
}

const cli::Registrar reg_run{{"run", "run <Profil-Ordner> [--dry-run]",
                              "Archiviert ein Profil (mit --dry-run nur ein Testlauf, der nichts verändert).", run_cmd}};

}  // namespace
