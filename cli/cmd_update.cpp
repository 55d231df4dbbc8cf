// update-check: asks the update server whether a newer version than this one exists. The
// check runs in the program tavolin-update-check beside this one, so that no other command
// loads the HTTPS library at start-up.
#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "cloud_sync/process.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path own_folder() {
    const fs::path exe = tavolin::platform::current_executable();
    if (exe.empty()) throw tavolin::OSError("Der Ordner von tavolin-cli ist nicht bestimmbar.");
    return exe.parent_path();
}

// Standard output and error are binary (prepare_standard_streams): the child's bytes pass as
// they are.
void write_through(std::FILE* to, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), to);
    std::fflush(to);
}

int cmd_update_check(const std::vector<std::string>& args) {
    try {
#ifdef _WIN32
        const fs::path helper = own_folder() / "tavolin-update-check.exe";
#else
        const fs::path helper = own_folder() / "tavolin-update-check";
#endif
        std::error_code ec;
        if (!fs::is_regular_file(helper, ec))
            return cli::fail("Das Programm für die Update-Prüfung fehlt: " + tavolin::u8string(helper));
        std::vector<std::string> argv{tavolin::u8string(helper)};
        argv.insert(argv.end(), args.begin(), args.end());
        // The check has its own time limits; this one only ends a program that hangs.
        const auto r = cloud_sync::process::run(argv, std::nullopt, 5min);
        write_through(stdout, r.out);
        write_through(stderr, r.err);
        return r.exit_code == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

const cli::Registrar update_check_registrar{cli::Command{
    "update-check", cli::UPDATE_CHECK_SYNOPSIS, "Fragt den Update-Server nach einer neueren Version.",
    [](const std::vector<std::string>& args) { return cmd_update_check(args); }}};

}  // namespace
