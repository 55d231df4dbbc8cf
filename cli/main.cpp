// tavolin-cli: scripting access to profiles and the archive.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/text.hpp"

namespace cli {

// Keeps the table of commands and runs the one named on the command line. The table is a static
// inside a function, so it is built on first use, even if a command registers during the static
// initialisation of another file. main searches it by exact name, and the handler's return value
// becomes the exit code.
static std::vector<Command>& registry() {
    static std::vector<Command> r;
    return r;
}

void register_command(Command c) { registry().push_back(std::move(c)); }
const std::vector<Command>& commands() { return registry(); }

}  // namespace cli

static void print_help() {
    std::cout << "Tavolin – Kommandozeile für Profile und Archiv\n\nAufruf: tavolin-cli <Befehl> [Argumente]\n\nBefehle:\n";
    for (const auto& c : cli::commands()) std::cout << "  " << c.synopsis << "\n      " << c.help << "\n";
    std::cout << "\nBefehle, die Ergebnisse ausgeben, verstehen --json (UTF-8-JSON auf der Standardausgabe).\n";
}

int main(int argc, char** argv) {
    cli::prepare_standard_streams();
#ifdef SIGPIPE
    // A server that hangs up must give an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    // Asking for help is a success, but a call without a command prints the same text and returns
    // 1.
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
        std::string(argv[1]) == "help") {
        print_help();
        return argc < 2 ? 1 : 0;
    }
    const std::string name = argv[1];
    // argc is at least 2 here; with exactly 2 the range is empty and the command gets no
    // arguments.
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& c : cli::commands()) {
        if (c.name != name) continue;
        try {
            // Catches what a handler lets through, so an exception still gives an error line and
            // exit code 1.
            return c.run(args);
        } catch (const std::exception& e) {
            return cli::fail(e);
        }
    }
    std::cerr << "Unbekannter Befehl: " << name << " (tavolin-cli --help zeigt alle Befehle)" << std::endl;
    return 1;
}
