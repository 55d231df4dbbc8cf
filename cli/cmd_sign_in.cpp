// sign-in: OAuth 2.0 sign-in of a profile, through the browser or the device flow.
#include <iostream>

#include "cli/cli.hpp"
#include "common/fs.hpp"
#include "engine/sign_in.hpp"

namespace {

// Signs a profile in with OAuth, either through a browser address or, with --device, through a
// code entered on a web page. The folder and the configured sign-in method are checked before the
// engine starts a flow. Both flows take a callback that shows the user what to do and return the
// account name, which may be empty. The outcome is then logged for the profile.
const char* SIGN_IN_SYNOPSIS = "sign-in <Profil-Ordner> [--device]";

int cmd_sign_in(const std::vector<std::string>& in) {
    std::vector<std::string> args = in;
    const bool device = cli::take_flag(args, "--device");
    if (args.size() != 1 || cli::has_stray_option(args)) return cli::usage(SIGN_IN_SYNOPSIS);
    try {
        const engine::fs::path dir = engine::fs::absolute(tavolin::u8path(args[0]));
        std::error_code ec;
        if (!engine::fs::is_directory(dir, ec)) return cli::fail("Profil-Ordner nicht gefunden: " + args[0]);
        const engine::Config cfg = engine::load_config(dir);
        // A profile set to password sign-in stops here, before any flow is started.
        if (!engine::uses_oauth(cfg))
            return cli::fail("Das Profil meldet sich mit Passwort an. Für die Anmeldung bei Microsoft oder Google in "
                             "den Einstellungen bei „Anmeldung“ den Anbieter wählen (auth_method \"oauth2\").");
        const std::string label = engine::oauth_provider(cfg).label;
        std::string account;
        if (device) {
            // The callback prints while the engine call is still running. Its std::endl flushes,
            // so the address and code are visible during the wait.
            account = engine::sign_in_with_device(dir, cfg, [](const oauth::DeviceCode& d) {
                std::cout << "Bitte im Browser " << d.verification_uri << " öffnen und den Code " << d.user_code
                          << " eingeben." << std::endl;
                std::cout << "Warte auf die Anmeldung …" << std::endl;
            });
        } else {
            account = engine::sign_in_with_browser(dir, cfg, [](const std::string& url) {
                std::cout << "Bitte diese Adresse im Browser öffnen und dort anmelden:\n" << url << std::endl;
                std::cout << "Warte auf die Anmeldung …" << std::endl;
            });
        }
        // Without an account name the " als ..." part is left out, so the sentence still ends
        // properly after the provider's label.
        engine::log(dir, "Angemeldet bei " + label + (account.empty() ? std::string() : " als " + account) + ".");
    } catch (const std::exception& e) {
        return cli::fail(e);
    }
    return 0;
}

const cli::Registrar sign_in_registrar(
    {"sign-in", SIGN_IN_SYNOPSIS,
     "Meldet ein Profil per OAuth 2.0 an (Microsoft 365, Google, anderer Anbieter): über den Browser, mit --device "
     "über Adresse und Code.",
     cmd_sign_in});

}  // namespace
