// tavolin-engine <Profil-Ordner> [--dry-run]: one run of one profile.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "engine/engine.hpp"

// Returns 0 after a completed run, and 1 for wrong arguments or an exception from the run.
int main(int argc, char** argv) {
#ifdef SIGPIPE
    // A server that hangs up must give an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const std::string name = argc > 0 ? tavolin::u8string(tavolin::u8path(argv[0]).filename()) : "tavolin-engine";
    bool dry_run = false;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The switch may stand before or after the folder. Any other word counts as a folder, so a
        // mistyped option makes two entries and leads to the usage text.
        if (a == "--dry-run") dry_run = true;
        else rest.push_back(a);
    }
    if (rest.size() != 1) {
        std::cout << "Aufruf: " << name << " <Profil-Ordner> [--dry-run]" << std::endl;
        return 1;
    }
    try {
        std::error_code ec;
        engine::fs::path dir = engine::fs::absolute(tavolin::u8path(rest[0]));
        // Resolves links and dot segments even if the end of the path does not exist; on an error
        // the absolute path is used.
        engine::fs::path resolved = engine::fs::weakly_canonical(dir, ec);
        engine::run(ec ? dir : resolved, dry_run);
    } catch (const std::exception& e) {
        std::cout << "FEHLER: " << tavolin::error_detail(e) << std::endl;
        return 1;
    }
    return 0;
}
