// Profile transfer commands: export a profile to a passphrase-protected file, import one into
// a new profile folder.
#include <iostream>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "profile_transfer/profile_transfer.hpp"

namespace {

using nlohmann::ordered_json;
namespace pt = profile_transfer;

// Moves a profile between machines as one file protected by a passphrase. Export checks the
// folder, asks for the passphrase twice, builds the file's content in memory and then writes it.
// Import settles the new folder's name, reads the file, asks for the passphrase, decodes the
// payload and then saves the profile. The checks on paths come before the passphrase prompt, so a
// wrong path costs no typing. Results go to standard output as text or JSON.
const char* EXPORT_SYNOPSIS = "export <Profil-Ordner> <Datei> [--json]";
const char* IMPORT_SYNOPSIS = "import <Datei> <Profil-Ordner> [--json]";

// The profile's name is its folder's name; a trailing separator is not part of it.
tavolin::fs::path without_trailing_separator(const std::string& arg) {
    // Left in place, the separator would make filename() empty: "profiles/Work/" has no last
    // component, "profiles/Work" gives "Work". The size test keeps a lone "/" from becoming an
    // empty path.
    std::string s = arg;
#ifdef _WIN32
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
#else
    while (s.size() > 1 && s.back() == '/') s.pop_back();
#endif
    return tavolin::u8path(s);
}

int cmd_export(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (args.size() != 2 || cli::has_stray_option(args)) return cli::usage(EXPORT_SYNOPSIS);
        const auto profile_dir = without_trailing_separator(args[0]);
        const auto target = tavolin::u8path(args[1]);
        const std::string name = tavolin::u8string(profile_dir.filename());

        std::error_code ec;
        if (!tavolin::fs::is_directory(profile_dir, ec))
            return cli::fail("Profil-Ordner nicht gefunden: " + args[0]);
        // Only the presence of cred.bin is checked here; its content is left to the export itself.
        if (!tavolin::fs::exists(profile_dir / "cred.bin", ec))
            return cli::fail("Dieses Profil hat noch kein gespeichertes Passwort. Bitte zuerst ein Passwort "
                             "speichern.");

        const auto first = cli::read_secret("Passwort für die Exportdatei (separat an den Empfänger weitergeben, "
                                            "nicht zusammen mit der Datei): ");
        if (!first || first->empty()) return cli::fail("Kein Passwort für die Exportdatei angegeben.");
        // A typing error in the passphrase would leave a file the recipient cannot open, hence the
        // second entry. It is also read when input is piped, so a script has to supply the
        // passphrase on two lines.
        const auto second = cli::read_secret("Passwort zur Bestätigung wiederholen: ");
        if (!second || *second != *first) return cli::fail("Die beiden Passwörter stimmen nicht überein.");

        // The whole content exists before the target is written, so a failed export leaves an
        // existing target file unchanged.
        const std::string data = pt::export_profile(profile_dir, *first);
        tavolin::write_file_replace(target, data, true);
        if (json) {
            // The ordered type keeps the keys in the order written here; the file is reported as
            // the user typed it.
            cli::print_json(ordered_json{{"profile", name}, {"file", args[1]}});
        } else {
            std::cout << "Profil '" << name << "' exportiert nach " << args[1] << "." << std::endl;
            std::cout << "Bitte das Passwort für die Datei separat (z.B. telefonisch) an den Empfänger "
                         "weitergeben, nicht zusammen mit der Datei."
                      << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
}

int cmd_import(std::vector<std::string> args) {
    try {
        const bool json = cli::take_flag(args, "--json");
        if (args.size() != 2 || cli::has_stray_option(args)) return cli::usage(IMPORT_SYNOPSIS);
        const auto source = tavolin::u8path(args[0]);
        const auto given = without_trailing_separator(args[1]);
        const auto name = pt::checked_profile_name(tavolin::u8string(given.filename()));
        if (!name) return cli::fail("Kein Profilname angegeben.");
        // The folder is put together again from the checked name, so the folder, the notes and the
        // output all use the same one. "profiles/Work/" gives the parent "profiles" and the name
        // "Work".
        const auto profile_dir = given.parent_path() / tavolin::u8path(*name);

        std::error_code ec;
        // symlink_status does not follow links, so even a link whose target is gone counts as an
        // existing profile.
        if (tavolin::fs::exists(tavolin::fs::symlink_status(profile_dir, ec)))
            return cli::fail("Ein Profil mit diesem Namen existiert bereits.");

        // Read before the prompt: a missing or unreadable file is reported without asking for a
        // passphrase.
        const std::string data = pt::read_transfer_file(source);
        const auto passphrase = cli::read_secret("Passwort für diese Datei: ");
        if (!passphrase || passphrase->empty()) return cli::fail("Kein Passwort für die Datei angegeben.");

        const ordered_json payload = pt::import_profile_data(data, *passphrase);
        // The payload is complete at this point, so a decoding error has already ended the command
        // before the new folder is handed over for saving. The returned record is what the output
        // below shows as the configuration.
        const ordered_json record = pt::save_imported_profile(profile_dir, payload);
        // A bare name such as "Work" has an empty parent path; "." then stands for the current
        // directory.
        const auto notes = pt::import_notes(payload.at("config"), profile_dir.parent_path().empty()
                                                                      ? tavolin::fs::path(".")
                                                                      : profile_dir.parent_path(),
                                            *name);
        // get_ref looks at the string inside the payload, so no further copy of the password is
        // made. An empty string means the file brought none.
        const bool has_password = !payload.at("password").get_ref<const std::string&>().empty();
        const std::string target_dir = record.at("target_dir").get<std::string>();

        if (json) {
            cli::print_json(ordered_json{{"profile", *name},
                                         {"folder", tavolin::u8string(profile_dir)},
                                         {"password_saved", has_password},
                                         {"config", record},
                                         {"notes", notes}});
        } else {
            std::cout << "Profil '" << *name << "' wurde importiert nach " << tavolin::u8string(profile_dir) << "."
                      << std::endl;
            std::cout << "Bitte den lokalen Zielordner prüfen - der stammt vom exportierenden Rechner und passt "
                         "eventuell nicht auf diesem PC: "
                      << target_dir << std::endl;
            // rfind with position 0 tests only the start of the note. Notes beginning with
            // "WARNUNG: " go to standard error, the others to standard output.
            for (const std::string& note : notes)
                (note.rfind("WARNUNG: ", 0) == 0 ? std::cerr : std::cout) << note << std::endl;
        }
        // This also runs after --json. The warning goes to standard error, so the JSON on standard
        // output stays parseable.
        if (!has_password && !engine::uses_oauth(record)) {  // an OAuth profile's note says to sign in
            std::cerr << "WARNUNG: Die Datei enthält kein Passwort; cred.bin wurde nicht geschrieben. Bitte ein "
                         "Passwort speichern, bevor das Profil archiviert wird."
                      << std::endl;
        }
        return 0;
    } catch (const pt::ProfileTransferError& e) {
        // The two messages of the transfer file are meant to be shown as they are.
        return cli::fail(std::string(e.what()));
    } catch (const std::exception& e) {
        // This overload adds what error_detail makes of the exception, whereas the handler above
        // passes a plain string. Handlers are tried in order, so the specific one has to stay
        // first.
        return cli::fail(e);
    }
}

const cli::Registrar export_registrar({"export", EXPORT_SYNOPSIS,
                                       "Exportiert ein Profil (Einstellungen und Passwort) in eine mit einem "
                                       "Passwort geschützte Datei.",
                                       [](const std::vector<std::string>& a) { return cmd_export(a); }});
const cli::Registrar import_registrar({"import", IMPORT_SYNOPSIS,
                                       "Legt aus einer Profildatei ein neues Profil an (config.json und cred.bin).",
                                       [](const std::vector<std::string>& a) { return cmd_import(a); }});

}  // namespace
