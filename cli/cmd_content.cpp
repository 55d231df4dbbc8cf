// Content commands: body text, attachment list and one attachment of a stored mail.
#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"

namespace {

using nlohmann::ordered_json;

// Shows a stored mail's content: its text, its attachment names and the bytes of one attachment.
// Each command checks its arguments, makes one engine call on the mail's path and prints the
// result. The index printed beside a name by attachments is the number extract expects, so that
// listing comes first. Text from the mail passes through cli::terminal_text before it reaches the
// terminal, while JSON output carries it unescaped by that function. Exceptions end in cli::fail,
// whose result becomes the exit code.
const char* BODY_SYNOPSIS = "body <eml> [--json]";
const char* ATTACHMENTS_SYNOPSIS = "attachments <eml> [--json]";
const char* EXTRACT_SYNOPSIS = "extract <eml> <Index> <Zieldatei>";

int cmd_body(std::vector<std::string> args) {
    try {
        // The flag is removed before the count, so it may stand before or after the path.
        const bool json = cli::take_flag(args, "--json");
        // A mistyped option such as "--jsn" gets the usage line here and is not opened as a file
        // name.
        if (args.size() != 1 || cli::has_stray_option(args)) return cli::usage(BODY_SYNOPSIS);
        const std::string text = engine::get_body_text(tavolin::u8path(args[0]));
        if (json)
            cli::print_json(ordered_json(text));
        else
            std::cout << cli::terminal_text(text) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

int cmd_attachments(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (args.size() != 1 || cli::has_stray_option(args)) return cli::usage(ATTACHMENTS_SYNOPSIS);
        const auto names = engine::list_attachments(tavolin::u8path(args[0]));
        if (json) {
            // The names in attachment order: an array index is the index `extract` takes.
            cli::print_json(ordered_json(names));
        } else if (names.empty()) {
            // Only the text form has this sentence; with --json an empty list prints as an empty
            // array, so a script always gets valid JSON.
            std::cout << "Keine Anhänge." << std::endl;
        } else {
            for (size_t i = 0; i < names.size(); ++i) std::cout << i << "\t" << cli::terminal_text(names[i]) << "\n";
            std::cout.flush();
        }
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

int cmd_extract(std::vector<std::string> args) {
    try {
        if (args.size() != 3 || cli::has_stray_option(args)) return cli::usage(EXTRACT_SYNOPSIS);
        const auto index = tavolin::parse_int(args[1]);
        // This tests whether a number was parsed, not its value, so index 0 is accepted.
        if (!index)
            throw tavolin::ValueError("Ungültiger Index: '" + args[1] + "' (erwartet eine ganze Zahl ab 0).");
        // The attachment is fetched before the target is touched: if this throws, no file has been
        // created.
        const auto [name, content] = engine::extract_attachment(tavolin::u8path(args[0]), *index);
        // A new file only: an existing file is never replaced.
        tavolin::write_new_file_durable(tavolin::u8path(args[2]), content);
        std::cout << "Anhang '" << cli::terminal_text(name) << "' gespeichert: " << args[2] << " (" << content.size() << " Bytes)"
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

// The handler receives a const reference; passing it on by value makes the copy from which
// take_flag may erase.
const cli::Registrar body_cmd({"body", BODY_SYNOPSIS, "Zeigt den Text-Inhalt einer archivierten Mail.",
                               [](const std::vector<std::string>& a) { return cmd_body(a); }});
const cli::Registrar attachments_cmd({"attachments", ATTACHMENTS_SYNOPSIS,
                                      "Listet die Anhänge einer archivierten Mail mit ihrem Index.",
                                      [](const std::vector<std::string>& a) { return cmd_attachments(a); }});
const cli::Registrar extract_cmd({"extract", EXTRACT_SYNOPSIS,
                                  "Speichert einen Anhang einer archivierten Mail in eine neue Datei.",
                                  [](const std::vector<std::string>& a) { return cmd_extract(a); }});

}  // namespace
