// How the engine logs in: LOGIN with the stored password, or SASL OAUTHBEARER / XOAUTH2 with
// an access token from the profile's OAuth sign-in, refreshed before it expires.
#include "engine/sign_in.hpp"

#include <cctype>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/imap_client.hpp"

#ifndef TAVOLIN_OAUTH_MICROSOFT_CLIENT_ID
// Turns a profile's configuration and stored secrets into an authenticated IMAP connection.
// oauth_provider maps the settings to endpoints, scope and client registration; the browser and
// device sign-ins use that to obtain tokens and save them in the profile folder. Later
// load_credential settles whether the profile uses a password or OAuth, and imap_sign_in acts on
// that choice, fetching the access token from the same folder at login time. The folder thus links
// the two halves: an OAuth profile has to be signed in before load_credential accepts it.
#define TAVOLIN_OAUTH_MICROSOFT_CLIENT_ID ""
#endif
#ifndef TAVOLIN_OAUTH_GOOGLE_CLIENT_ID
#define TAVOLIN_OAUTH_GOOGLE_CLIENT_ID ""
#endif
#ifndef TAVOLIN_OAUTH_GOOGLE_CLIENT_SECRET
#define TAVOLIN_OAUTH_GOOGLE_CLIENT_SECRET ""
#endif

namespace engine {

namespace {

const char* SIGN_IN_AGAIN = "Bitte das Profil neu anmelden (Einstellungen: „Anmelden …“, oder tavolin-cli sign-in).";

// The list entries are converted to upper case but w is not, so callers must pass w in upper case.
// Whole words are compared, not prefixes.
bool has_word(const std::vector<std::string>& words, const std::string& w) {
    for (const auto& x : words)
        if (tavolin::to_upper_ascii(x) == w) return true;
    return false;
}

std::vector<std::string> capabilities(imap::Client& conn) {
    // Most servers name them in the greeting; ask only when it does not.
    imap::Reply greeting;
    const std::string& g = conn.greeting();
    const auto sp = g.find(' ');
    // The greeting is wrapped in a Reply so that capability_words can parse it like a command's
    // answer. Cutting after the first space removes the leading "*": "* OK [CAPABILITY IMAP4rev1]"
    // becomes "OK [CAPABILITY IMAP4rev1]".
    greeting.text = sp == std::string::npos ? std::string() : g.substr(sp + 1);
    auto words = imap::capability_words(greeting);
    if (!words.empty()) return words;
    imap::Reply r = conn.call("CAPABILITY");
    // A refused CAPABILITY gives an empty list, not an error; imap_sign_in then reports that the
    // server offers no OAuth login.
    return r.ok() ? imap::capability_words(r) : std::vector<std::string>{};
}

// RFC 7628 saslname: "," and "=" escaped.
std::string saslname(const std::string& user) {
    std::string out;
    // A single pass over the input, so the "=" of an inserted escape is not escaped again: "a=b,c"
    // becomes "a=3Db=2Cc".
    for (char c : user) {
        if (c == ',') out += "=2C";
        else if (c == '=') out += "=3D";
        else out += c;
    }
    return out;
}

// The status of a SASL error challenge in German words.
std::string challenge_status(const std::string& challenge) {
    if (challenge.empty()) return {};
    try {
        const auto j = oauth::parse_bounded_json(challenge);
        std::string status;
        // The status may be a string or a number; dump() turns the number 401 into "401", so both
        // forms reach the same comparisons below.
        if (auto it = j.find("status"); it != j.end()) status = it->is_string() ? it->get<std::string>() : it->dump();
        // This is server text on its way into an error message: control characters become spaces
        // and the length is limited to 100 bytes.
        for (char& c : status)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        status = status.substr(0, 100);
        if (status == "401" || status == "invalid_token") return "Zugriffstoken ungültig oder abgelaufen (" + status + ")";
        if (status == "400" || status == "invalid_request") return "ungültige Anfrage (" + status + ")";
        if (status == "403" || status == "insufficient_scope")
            return "fehlende Berechtigung für IMAP (" + status + "; Bereich/Scope prüfen)";
        return status.empty() ? std::string() : "Status " + status;
    } catch (const std::exception&) {
        // An unparsable challenge must not hide the refused login behind a JSON error, so the
        // exception stops here and becomes a phrase in that message.
        return "unverständliche Fehlerangabe des Servers";
    }
}

// Accepts 1 to 100 letters, digits, "-", "." or "_". The tenant becomes a path segment of the
// Microsoft URLs, so a value like "a/b" or one with "?" would otherwise change which address is
// called.
bool url_part_ok(const std::string& s) {
    if (s.empty() || s.size() > 100) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
    return true;
}

}  // namespace

// Builds the provider from scratch on every call and throws before returning anything incomplete.
// Both sign-in flows and imap_sign_in go through here, so a change of the settings also affects
// the refresh of tokens already stored.
oauth::Provider oauth_provider(const Config& cfg) {
    oauth::Provider p;
    const std::string provider = auth_setting(cfg, "oauth_provider");
    p.client_id = auth_setting(cfg, "oauth_client_id");
    p.client_secret = auth_setting(cfg, "oauth_client_secret");
    p.login_hint = config_text(cfg, "username");
    if (provider == "microsoft") {
        const std::string tenant = auth_setting(cfg, "oauth_tenant");
        // Has to come before base is put together, because the three Microsoft endpoints are
        // derived from it.
        if (!url_part_ok(tenant))
            throw oauth::OAuthError("Ungültiger Mandant (oauth_tenant): " + tavolin::quoted_form(tenant));
        const std::string base = "https://login.microsoftonline.com/" + tenant + "/oauth2/v2.0/";
        p.label = "Microsoft";
        p.authorize_url = base + "authorize";
        p.token_url = base + "token";
        p.device_url = base + "devicecode";
        // offline_access asks for a refresh token in addition to the IMAP permission; without it
        // the user would have to sign in again once the access token expires.
        p.scope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access";
        if (p.client_id.empty()) p.client_id = TAVOLIN_OAUTH_MICROSOFT_CLIENT_ID;
    } else if (provider == "google") {
        p.label = "Google";
        p.authorize_url = "https://accounts.google.com/o/oauth2/v2/auth";
        p.token_url = "https://oauth2.googleapis.com/token";
        p.device_url = "https://oauth2.googleapis.com/device/code";
        p.scope = "https://mail.google.com/";
        // Without these Google hands out no refresh token on a repeated sign-in.
        p.extra_authorize_params = {{"access_type", "offline"}, {"prompt", "consent"}};
        // The built-in secret is considered only along with the built-in ID. A profile with its
        // own client ID keeps its own secret, even an empty one, since a secret belonging to
        // another registration would not fit.
        if (p.client_id.empty()) {
            p.client_id = TAVOLIN_OAUTH_GOOGLE_CLIENT_ID;
            if (p.client_secret.empty()) p.client_secret = TAVOLIN_OAUTH_GOOGLE_CLIENT_SECRET;
        }
    } else if (provider == "custom") {
        p.authorize_url = auth_setting(cfg, "oauth_authorize_url");
        p.token_url = auth_setting(cfg, "oauth_token_url");
        p.device_url = auth_setting(cfg, "oauth_device_url");
        p.scope = auth_setting(cfg, "oauth_scope");
        const auto b = p.token_url.find("://");
        p.label = b == std::string::npos ? p.token_url : p.token_url.substr(b + 3, p.token_url.find('/', b + 3) - b - 3);
        for (const auto& [url, what] : {std::pair{p.authorize_url, "Autorisierungs-URL"}, {p.token_url, "Token-URL"},
                                        {p.device_url, "Geräte-URL"}}) {
            // The device URL is optional. An empty authorization or token URL is not skipped and
            // fails the https test below.
            if (url.empty() && std::string(what) == "Geräte-URL") continue;
            if (tavolin::to_lower_ascii(url.substr(0, 8)) != "https://")
                throw oauth::OAuthError(std::string("Bitte bei '") + what + "' eine Adresse mit https:// eintragen.");
        }
    } else {
        throw oauth::OAuthError("Unbekannter Anmeldedienst (oauth_provider): " + tavolin::quoted_form(provider));
    }
    // Checked after the branches, so it covers all three providers, including those where a
    // built-in ID was tried first.
    if (p.client_id.empty())
        throw oauth::OAuthError("Für die Anmeldung bei " + p.label +
                                " fehlt die Client-ID der eigenen App-Registrierung (oauth_client_id).");
    return p;
}

std::string sign_in_with_browser(const fs::path& profile_dir, const Config& cfg,
                                 const std::function<void(const std::string&)>& open_browser,
                                 const oauth::BrowserOptions& options) {
    const oauth::Provider p = oauth_provider(cfg);
    // The provider is resolved first, so a configuration error appears before a browser opens. If
    // the flow throws, save_tokens is not reached and this call stores nothing.
    oauth::Tokens t = oauth::sign_in_with_browser(p, open_browser, options);
    oauth::save_tokens(profile_dir, t);
    return t.account;
}

std::string sign_in_with_device(const fs::path& profile_dir, const Config& cfg,
                                const std::function<void(const oauth::DeviceCode&)>& show,
                                const std::atomic<bool>* cancel) {
    const oauth::Provider p = oauth_provider(cfg);
    oauth::Tokens t = oauth::sign_in_with_device(p, show, cancel);
    oauth::save_tokens(profile_dir, t);
    return t.account;
}

// Answers whether a token record is there, not whether the server would still accept it. Either
// token is enough; a record with neither counts as not signed in.
std::optional<std::string> signed_in_account(const fs::path& profile_dir) {
    try {
        const auto t = oauth::load_tokens(profile_dir);
        if (!t || (t->refresh_token.empty() && t->access_token.empty())) return std::nullopt;
        return t->account;
    } catch (const std::exception&) {
        return std::nullopt;  // unreadable here (another user or machine): not signed in
    }
}

// For OAuth the credential carries the profile folder and no token: imap_sign_in gets one from
// there when it logs in. The load here is a presence test that fails early with an instruction for
// the user. Errors from load_tokens pass through, unlike in signed_in_account.
ImapCredential load_credential(const fs::path& profile_dir, const Config& cfg) {
    ImapCredential c;
    c.profile_dir = profile_dir;
    if (!uses_oauth(cfg)) {
        c.password = load_password(profile_dir);
        return c;
    }
    c.oauth = true;
    if (!oauth::load_tokens(profile_dir))
        throw oauth::SignInRequiredError("Dieses Profil ist noch nicht angemeldet. Bitte in den Einstellungen auf "
                                         "„Anmelden …“ klicken oder tavolin-cli sign-in <Profil-Ordner> aufrufen.");
    return c;
}

std::optional<std::string> basic_auth_hint(const std::string& host, const std::string& reply_text) {
    // Reply and host are lowered once, so the search strings below must be written in lower case.
    const std::string text = tavolin::to_lower_ascii(reply_text);
    const std::string h = tavolin::to_lower_ascii(host);
    const bool microsoft_host = h.find("office365.com") != std::string::npos ||
                                h.find("outlook.com") != std::string::npos || h.find("hotmail.com") != std::string::npos;
    const bool google_host = h.find("gmail.com") != std::string::npos || h.find("googlemail.com") != std::string::npos;
    const bool says_disabled = text.find("basic authentication is disabled") != std::string::npos ||
                               text.find("basicauthblocked") != std::string::npos ||
                               text.find("basic auth") != std::string::npos;
    const bool google_says = text.find("application-specific password") != std::string::npos ||
                             text.find("web login required") != std::string::npos;
    // Microsoft answers every password login "LOGIN failed." since it switched them off.
    if (!says_disabled && !google_says && !microsoft_host) return std::nullopt;
    // Google's own phrases outrank a Microsoft host name. If neither is recognised, who stays
    // empty and the general wording is used.
    std::string who = google_host || google_says ? "Google" : microsoft_host ? "Microsoft 365" : std::string();
    if (who.empty())
        return "Dieser Anbieter lässt keine Anmeldung mit Passwort mehr zu und verlangt die Anmeldung per OAuth 2.0 "
               "(Microsoft/Google): in den Einstellungen bei „Anmeldung“ den Anbieter wählen und auf „Anmelden …“ klicken.";
    return "Dieser Anbieter lässt keine Anmeldung mit Passwort mehr zu und verlangt die Anmeldung bei " + who +
           ": in den Einstellungen bei „Anmeldung“ „" + who + "“ wählen und auf „Anmelden …“ klicken.";
}

void imap_sign_in(imap::Client& conn, const Config& cfg, const ImapCredential& cred) {
    const std::string user = config_text(cfg, "username");
    const std::string host = config_text(cfg, "imap_server");
    if (!cred.oauth) {
        try {
            conn.login(user, cred.password);
        } catch (const imap::ImapAbort&) {
            throw;
        } catch (const imap::ImapError& e) {
            // The password is not the problem here: say what is, with the server's own words.
            const std::string msg = e.what();
            const std::string marker = "Antwort des Servers: ";
            const auto at = msg.find(marker);
            // basic_auth_hint should judge the server's words, not the text around them. Without
            // the marker the whole message is used.
            const std::string reply = at == std::string::npos ? msg : msg.substr(at + marker.size());
            if (auto hint = basic_auth_hint(host, reply))
                throw imap::ImapError("Anmeldung bei " + host + " als " + user + " abgelehnt. Antwort des Servers: " +
                                      reply + " – " + *hint);
            // Without a hint the original exception continues with its type and message intact.
            throw;
        }
        return;
    }
    // Resolved before the server is asked for anything, so a configuration error is reported as
    // such.
    const oauth::Provider provider = oauth_provider(cfg);
    const auto caps = capabilities(conn);
    std::string mech;
    if (has_word(caps, "AUTH=OAUTHBEARER")) mech = "OAUTHBEARER";
    else if (has_word(caps, "AUTH=XOAUTH2")) mech = "XOAUTH2";
    else
        throw imap::ImapError("Der Server " + host +
                              " bietet keine Anmeldung per OAuth 2.0 an (weder AUTH=OAUTHBEARER noch AUTH=XOAUTH2).");
    const bool sasl_ir = has_word(caps, "SASL-IR");
    // A token the server refuses though it has not expired by our clock is refreshed once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The last argument is false on the first pass and true on the second; without that
        // difference the retry could present the token that was just refused.
        const std::string token = oauth::valid_access_token(cred.profile_dir, provider, std::chrono::seconds(300), attempt > 0);
        std::string ir;
        std::string error_answer;
        if (mech == "OAUTHBEARER") {
            // The literal is split after "\x01" before "auth" because "a" is a hex digit: written
            // together, the escape would be read as \x1a. "host" and "port" start with letters
            // that are not hex digits and need no split.
            ir = "n,a=" + saslname(user) + ",\x01host=" + host + "\x01port=" + config_text(cfg, "imap_port") +
                 "\x01" "auth=Bearer " + token + "\x01\x01";
            error_answer = "\x01";  // RFC 7628: the client ends a failed exchange with a lone %x01
        } else {
            // XOAUTH2 has no saslname field, so the user name goes in unescaped.
            ir = "user=" + user + "\x01" "auth=Bearer " + token + "\x01\x01";
        }
        const auto result = conn.authenticate(mech, ir, sasl_ir, error_answer);
        // Wipes the buffer holding the token before the result is examined, so success, retry and
        // final refusal are all covered.
        std::fill(ir.begin(), ir.end(), '\0');
        if (result.reply.ok()) return;
        // The first refusal leads to a refresh whatever its reason; the details are reported after
        // the second. That pass either returns or throws, so the loop does not run out.
        if (attempt == 0) continue;
        std::string msg = "Der Server " + host + " hat die Anmeldung per " + mech + " abgelehnt";
        const std::string why = challenge_status(result.error_challenge);
        if (!why.empty()) msg += " (" + why + ")";
        const std::string text = tavolin::decode_utf8_replace(result.reply.text);
        if (!text.empty()) msg += ": " + text;
        throw imap::ImapError(msg + ". " + SIGN_IN_AGAIN);
    }
}

}  // namespace engine
