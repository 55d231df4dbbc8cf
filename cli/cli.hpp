#pragma once
// tavolin-cli: each command group registers its commands from its own file (cmd_*.cpp).
#include <functional>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Command {
    std::string name;      // e.g. "set-password"
    std::string synopsis;  // e.g. "set-password <Profil-Ordner>"
    std::string help;      // one German line
    std::function<int(const std::vector<std::string>& args)> run;  // args after the name; exit code
};

void register_command(Command c);
const std::vector<Command>& commands();

struct Registrar {
    explicit Registrar(Command c) { register_command(std::move(c)); }
};

// Called first in main: standard input, output and error carry bytes unchanged. On Windows
// the C runtime's text mode would add a CR before every LF (a mail's CR LF would come out as
// CR CR LF, and output would differ from what the program wrote); a console is switched to
// UTF-8 while the program runs, so German text shows as written.
void prepare_standard_streams();
// Reads a secret from standard input: without echo when it is a terminal (prompt on
// standard error), else one line. nullopt at end of input.
std::optional<std::string> read_secret(const std::string& prompt);
// A usage error for one command: prints "Aufruf: tavolin-cli <synopsis>" to stderr, returns 1.
int usage(const std::string& synopsis);
// A failure: prints "FEHLER: {error_detail}" to stderr, returns 1.
int fail(const std::exception& e);
int fail(const std::string& message);
// Pulls "--json" (or another flag) out of args; true when it was present.
bool take_flag(std::vector<std::string>& args, const std::string& flag);
// True when an argument left over looks like an option ("--x"): a usage error, not a path.
bool has_stray_option(const std::vector<std::string>& args);
// Pulls "--name VALUE" out of args. Missing value -> throws tavolin::ValueError.
std::optional<std::string> take_option(std::vector<std::string>& args, const std::string& name);
// Mail text for a terminal: control characters other than tab and line feed (a lone CR, ESC,
// DEL, the C1 range) and the bidirectional controls as visible escapes (\x1B, \u009B,
// \u202E), so a mail cannot move the cursor, retitle or rewrite the terminal.
std::string terminal_text(std::string_view text);
// Prints JSON as UTF-8 on stdout with a final line end.
void print_json(const nlohmann::ordered_json& j);

inline constexpr const char* UPDATE_CHECK_SYNOPSIS = "update-check [--json]";

}  // namespace cli
