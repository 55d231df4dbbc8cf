// OAuth 2.0 flows, the token requests and the protected token file.
#include "oauth/oauth.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <mutex>
#include <thread>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"

namespace oauth {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Obtains OAuth tokens and keeps them usable: both sign-in flows and the refresh send a form with
// post_form, parse the answer before looking at its status, and turn a successful one into Tokens
// through tokens_from. The sign-in functions return the tokens without storing them;
// valid_access_token loads the file, refreshes when needed and saves the result. Expiry is stored
// as an absolute time taken from now_seconds, so the same clock must judge it later. Waiting in
// the device flow runs on the steady clock instead. Shared state is the replaceable clock and the
// refresh lock, each behind its own mutex.
std::mutex clock_mutex;
// Empty means the system clock is used. Read and written under clock_mutex, and called while that
// lock is held, so the function must not call now_seconds itself.
std::function<long long()> test_clock;

// A text from the server for a message: one line, printable, short.
std::string server_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return {};
    std::string s = tavolin::decode_utf8_replace(it->get<std::string>());
    std::string out;
    for (char c : s) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and each
        // byte of an umlaut would turn into a space.
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        out += c;
        if (out.size() >= 300) {
            out += " …";
            break;
        }
    }
    return tavolin::trim(out);
}

// Accepts an integer, a fraction (3599.7 gives 3599) or a number sent as text ("3599"). A missing
// key, another type or unreadable text gives the fallback; no range is enforced here, so callers
// clamp what comes from the network.
long long json_seconds(const Json& j, const char* key, long long fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number()) return static_cast<long long>(it->get<double>());
    if (it->is_string())
        if (auto n = tavolin::parse_int(it->get<std::string>())) return *n;
    return fallback;
}

// A missing key and a value of another type both give an empty text, so callers need just one test
// with empty(). Unlike server_text the value is unchanged, which tokens and codes that are sent
// back require.
std::string json_string(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds "invalid_grant – description" from the answer, or "HTTP-Status 400" in place of the error
// name when the server gave none.
std::string refusal_text(const Json& j, long status) {
    const std::string error = server_text(j, "error");
    const std::string description = server_text(j, "error_description");
    std::string out = error.empty() ? "HTTP-Status " + std::to_string(status) : error;
    if (!description.empty()) out += " – " + description;
    return out;
}

// Called before the status is checked, because refusals carry their reason as JSON too. Whatever
// the parser throws becomes an OAuthError with the status in it, so an HTML page sent with status
// 502 is still reported as 502.
Json answer_json(const HttpAnswer& a) {
    try {
        return parse_bounded_json(a.body);
    } catch (const std::exception& e) {
        throw OAuthError("Unverständliche Antwort des Anmeldedienstes (HTTP-Status " + std::to_string(a.status) +
                         "): " + e.what());
    }
}

// Appends the client's identification to a form. An empty secret is left out altogether rather
// than sent as an empty field.
void add_client(const Provider& p, std::vector<std::pair<std::string, std::string>>& fields) {
    fields.emplace_back("client_id", p.client_id);
    if (!p.client_secret.empty()) fields.emplace_back("client_secret", p.client_secret);
}

// A token answer; `current` supplies the refresh token when the server keeps the old one.
Tokens tokens_from(const Json& j, const Tokens& current) {
    Tokens t;
    t.access_token = json_string(j, "access_token");
    if (t.access_token.empty()) throw OAuthError("Der Anmeldedienst hat kein Zugriffstoken geliefert.");
    // The type is compared without regard to case, and a missing one is accepted as bearer.
    const std::string type = tavolin::to_lower_ascii(json_string(j, "token_type"));
    if (!type.empty() && type != "bearer")
        throw OAuthError("Der Anmeldedienst hat ein Token der unbekannten Art '" + server_text(j, "token_type") +
                         "' geliefert.");
    t.refresh_token = json_string(j, "refresh_token");
    // Keeping the old refresh token matters: with an empty one saved, the next refresh would
    // demand a new sign-in.
    if (t.refresh_token.empty()) t.refresh_token = current.refresh_token;
    long long expires_in = json_seconds(j, "expires_in", 3600);
    // The lifetime is held between 0 and 366 days (31,622,400 seconds) before it is added to the
    // clock, so an absurd value cannot overflow the sum. A lifetime of 0 makes the token due for
    // refresh at its next use with the default margin.
    if (expires_in < 0) expires_in = 0;
    if (expires_in > 366LL * 86400) expires_in = 366LL * 86400;
    t.expires_at = now_seconds() + expires_in;
    t.account = current.account;
    return t;
}

void check_https(const std::string& url, const char* what) {
    if (tavolin::to_lower_ascii(url.substr(0, 8)) != "https://")
        throw OAuthError(std::string("Die ") + what + " muss mit https:// beginnen: " + tavolin::quoted_form(url));
}

// Sleeps `d`, waking up early when `cancel` is set; false when cancelled.
bool pause(std::chrono::milliseconds d, const std::atomic<bool>* cancel) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (cancel && cancel->load()) return false;
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        // Sleeping in slices of at most 100 ms bounds how late a cancel is noticed; a wait of 5 s
        // takes about 50 slices. The explicit type lets std::min compare two different duration
        // units.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------

Json parse_bounded_json(std::string_view text) {
    // The size limit also covers the stored token file, since load_tokens reads through here.
    // Valid JSON that is not an object, such as [1], is refused because callers look up named
    // members.
    Json j = tavolin::json::parse(text, "Antwort des Anmeldedienstes", MAX_JSON_BYTES);
    if (!j.is_object()) throw tavolin::JSONDecodeError("Die Antwort des Anmeldedienstes ist kein JSON-Objekt.");
    return j;
}

// Every 3 bytes give 4 characters, so 24 bytes become 32 characters. The count must fit an int,
// and a failing generator throws instead of returning predictable bytes.
std::string random_token(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw tavolin::Error("Keine Zufallszahlen verfügbar.");
    return tavolin::urlsafe_b64encode_unpadded(raw);
}

// Hashes the verifier's text, not the random bytes behind it. The 32-byte digest becomes 43
// characters.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return tavolin::urlsafe_b64encode_unpadded(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string url_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. "ü" in UTF-8 becomes
    // %C3%BC, and a space becomes %20, not "+".
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits at "&" and "=" first and decodes afterwards, so an encoded separator stays inside its
// value: "code=a%26b&state=x" gives "a&b" for code. The first of several equal names wins. A name
// without "=" gives an empty text, an absent one nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    auto decode = [&](std::string_view v) {
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '+') {
                // A percent sign without two hex digits after it falls through to the last branch
                // and is copied as it stands.
                out += ' ';
            } else if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 &&
                       hexval(v[i + 2]) >= 0) {
                out += static_cast<char>(hexval(v[i + 1]) * 16 + hexval(v[i + 2]));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    };
    std::size_t pos = 0;
    // When no "&" is left, amp is the query's size and pos becomes size + 1, which ends the loop.
    // The <= lets an empty last part be looked at as well.
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view part = query.substr(pos, amp - pos);
        const std::size_t eq = part.find('=');
        if (decode(part.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : decode(part.substr(eq + 1));
        pos = amp + 1;
    }
    return std::nullopt;
}

long long now_seconds() {
    {
        std::lock_guard lock(clock_mutex);
        if (test_clock) return test_clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Passing an empty function brings the system clock back.
void set_clock_for_tests(std::function<long long()> clock) {
    std::lock_guard lock(clock_mutex);
    test_clock = std::move(clock);
}

// ---- flows -------------------------------------------------------------------------------------

Tokens sign_in_with_browser(const Provider& p, const std::function<void(const std::string&)>& open_browser,
                            const BrowserOptions& options) {
    check_https(p.authorize_url, "Autorisierungs-URL");
    check_https(p.token_url, "Token-URL");
    if (p.client_id.empty()) throw OAuthError("Für die Anmeldung fehlt die Client-ID (oauth_client_id).");
    // Created before the address is built, because redirect_uri contains the port. It must live
    // until the code has arrived.
    LoopbackListener listener;
    // The verifier stays in this function until the token request; the browser sees just its hash.
    // A code caught on the way is therefore useless without it.
    const std::string verifier = random_token(48);  // 64 characters
    const std::string state = random_token(24);
    // An authorize_url that already has a query is continued with "&", so its own parameters
    // survive.
    std::string url = p.authorize_url + (p.authorize_url.find('?') == std::string::npos ? "?" : "&");
    std::vector<std::pair<std::string, std::string>> params{
        {"response_type", "code"},       {"client_id", p.client_id},
        {"redirect_uri", listener.redirect_uri()}, {"scope", p.scope},
        {"state", state},                {"code_challenge", pkce_challenge(verifier)},
        {"code_challenge_method", "S256"}};
    if (!p.login_hint.empty()) params.emplace_back("login_hint", p.login_hint);
    // Names are appended unencoded, just the values pass through url_encode, so extra names must
    // already be fit for a query.
    for (const auto& kv : p.extra_authorize_params) params.push_back(kv);
    for (std::size_t i = 0; i < params.size(); ++i)
        url += (i ? "&" : "") + params[i].first + "=" + url_encode(params[i].second);
    open_browser(url);
    const std::string code = listener.wait_for_code(state, options.timeout, options.cancel);

    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "authorization_code"},
                                                            {"code", code},
                                                            {"redirect_uri", listener.redirect_uri()},
                                                            {"code_verifier", verifier}};
    add_client(p, fields);
    const HttpAnswer a = post_form(p.token_url, fields);
    const Json j = answer_json(a);
    if (a.status != 200)
        throw OAuthError("Der Anmeldedienst hat die Anmeldung abgelehnt: " + refusal_text(j, a.status));
    // The base has no refresh token. If the server sends none either, the sign-in works until the
    // access token runs out, and refresh then asks for a new one.
    Tokens base;
    base.account = p.login_hint;
    return tokens_from(j, base);
}

Tokens sign_in_with_device(const Provider& p, const std::function<void(const DeviceCode&)>& show,
                           const std::atomic<bool>* cancel) {
    if (p.device_url.empty())
        throw OAuthError("Für diesen Anbieter ist keine Geräte-Anmeldung eingerichtet (oauth_device_url).");
    check_https(p.device_url, "Geräte-Anmelde-URL");
    check_https(p.token_url, "Token-URL");
    if (p.client_id.empty()) throw OAuthError("Für die Anmeldung fehlt die Client-ID (oauth_client_id).");
    std::vector<std::pair<std::string, std::string>> fields{{"scope", p.scope}};
    add_client(p, fields);
    const HttpAnswer a = post_form(p.device_url, fields);
    const Json j = answer_json(a);
    if (a.status != 200)
        throw OAuthError("Der Anmeldedienst hat die Geräte-Anmeldung abgelehnt: " + refusal_text(j, a.status));
    // Read with json_string because it goes back to the server unchanged; the texts shown to the
    // user go through server_text.
    const std::string device_code = json_string(j, "device_code");
    DeviceCode dc;
    dc.user_code = server_text(j, "user_code");
    dc.verification_uri = server_text(j, "verification_uri");
    if (dc.verification_uri.empty()) dc.verification_uri = server_text(j, "verification_url");  // Google's name
    dc.verification_uri_complete = server_text(j, "verification_uri_complete");
    // Clamping keeps the polling finite: a lifetime between 1 second and 1 hour, and an interval
    // between 0 and 60 seconds.
    dc.expires_in = std::clamp<long long>(json_seconds(j, "expires_in", 900), 1, 3600);
    long long interval = std::clamp<long long>(json_seconds(j, "interval", 5), 0, 60);
    if (device_code.empty() || dc.user_code.empty() || dc.verification_uri.empty())
        throw OAuthError("Unvollständige Antwort des Anmeldedienstes auf die Geräte-Anmeldung.");
    // Polling and the deadline start after show returns, so it should not block until the user is
    // done.
    show(dc);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(dc.expires_in);
    for (;;) {
        // Waits before each request, the first included. An interval of 0 still pauses 100 ms so
        // the loop does not flood the server. Cancelling gives a TimeoutError, which a handler for
        // OAuthError does not catch.
        if (!pause(interval > 0 ? std::chrono::milliseconds(interval * 1000) : std::chrono::milliseconds(100), cancel))
            throw tavolin::TimeoutError("Die Anmeldung wurde abgebrochen.");
        if (std::chrono::steady_clock::now() > deadline)
            throw OAuthError("Der Anmeldecode ist abgelaufen. Bitte die Anmeldung neu starten.");
        std::vector<std::pair<std::string, std::string>> poll{
            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device_code}};
        add_client(p, poll);
        const HttpAnswer r = post_form(p.token_url, poll);
        const Json rj = answer_json(r);
        if (r.status == 200) {
            Tokens base;
            base.account = p.login_hint;
            return tokens_from(rj, base);
        }
        const std::string error = json_string(rj, "error");
        if (error == "authorization_pending") continue;
        // Each slow_down lengthens the interval for the rest of the flow: 5, 10, 15 and so on up
        // to 60 seconds.
        if (error == "slow_down") {
            interval = std::min<long long>(interval + 5, 60);
            continue;
        }
        if (error == "access_denied") throw OAuthError("Die Anmeldung wurde im Browser abgelehnt.");
        if (error == "expired_token") throw OAuthError("Der Anmeldecode ist abgelaufen. Bitte die Anmeldung neu starten.");
        throw OAuthError("Der Anmeldedienst hat die Anmeldung abgelehnt: " + refusal_text(rj, r.status));
    }
}

// Sorts failures for the caller: a missing refresh token or a rejected grant or client gives
// SignInRequiredError, any other refusal a plain OAuthError that may pass on a later try. Nothing
// is stored here; the caller must save the result, since the server may have replaced the refresh
// token.
Tokens refresh(const Provider& p, const Tokens& current) {
    const std::string again = "Bitte das Profil neu anmelden (Einstellungen: „Anmelden …“, oder tavolin-cli sign-in).";
    if (current.refresh_token.empty())
        throw SignInRequiredError("Für dieses Profil ist keine dauerhafte Anmeldung gespeichert. " + again);
    check_https(p.token_url, "Token-URL");
    std::vector<std::pair<std::string, std::string>> fields{{"grant_type", "refresh_token"},
                                                            {"refresh_token", current.refresh_token}};
    add_client(p, fields);
    if (!p.scope.empty()) fields.emplace_back("scope", p.scope);
    const HttpAnswer a = post_form(p.token_url, fields);
    const Json j = answer_json(a);
    if (a.status == 200) return tokens_from(j, current);
    const std::string error = json_string(j, "error");
    if (error == "invalid_grant" || error == "unauthorized_client" || error == "invalid_client")
        throw SignInRequiredError("Die Anmeldung bei " + p.label + " ist abgelaufen oder wurde widerrufen (" +
                                  refusal_text(j, a.status) + "). " + again);
    throw OAuthError("Das Zugriffstoken konnte nicht erneuert werden: " + refusal_text(j, a.status));
}

// ---- the token file ------------------------------------------------------------------------------

std::optional<Tokens> load_tokens(const fs::path& profile_dir) {
    const fs::path file = profile_dir / TOKEN_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    const Json j = parse_bounded_json(dpapi::unprotect(tavolin::read_file(file)));
    Tokens t;
    t.access_token = json_string(j, "access_token");
    t.refresh_token = json_string(j, "refresh_token");
    t.expires_at = json_seconds(j, "expires_at", 0);
    t.account = json_string(j, "account");
    return t;
}

void save_tokens(const fs::path& profile_dir, const Tokens& t) {
    Json j = Json::object();
    j["access_token"] = t.access_token;
    j["refresh_token"] = t.refresh_token;
    j["expires_at"] = t.expires_at;
    j["account"] = t.account;
    // dump throws on text that is not valid UTF-8, in which case the existing file stays
    // untouched.
    std::string plain = j.dump();
    const std::string sealed = dpapi::protect(plain);
    std::fill(plain.begin(), plain.end(), '\0');
    tavolin::write_file_replace(profile_dir / TOKEN_FILE_NAME, sealed, true);
}

// A missing file is no error and a failed removal does not throw.
void remove_tokens(const fs::path& profile_dir) {
    std::error_code ec;
    fs::remove(profile_dir / TOKEN_FILE_NAME, ec);
}

std::string valid_access_token(const fs::path& profile_dir, const Provider& p, std::chrono::seconds margin,
                               bool force) {
    // One refresh at a time in this process: providers that rotate refresh tokens refuse the
    // older one, and a second refresh with it would look like a revoked sign-in.
    static std::mutex refresh_mutex;
    std::lock_guard lock(refresh_mutex);
    // Loaded under the lock, so a thread that waited sees the tokens the previous one saved and
    // usually needs no request. The lock is shared by all profiles and held during the network
    // call.
    const auto stored = load_tokens(profile_dir);
    if (!stored)
        throw SignInRequiredError("Dieses Profil ist noch nicht angemeldet. Bitte in den Einstellungen auf "
                                  "„Anmelden …“ klicken oder tavolin-cli sign-in <Profil-Ordner> aufrufen.");
    // With expires_at 10000 and a margin of 300, the stored token is returned at 9699 (301 left)
    // and refreshed at 9700 (300 left).
    if (!force && !stored->access_token.empty() && stored->expires_at - now_seconds() > margin.count())
        return stored->access_token;
    Tokens fresh;
    try {
        fresh = refresh(p, *stored);
    } catch (const SignInRequiredError&) {
        // Another program (the command line beside the window) may have refreshed meanwhile.
        const auto now_stored = load_tokens(profile_dir);
        // An unchanged refresh token means nobody renewed it, so the original error stands. A
        // different one is tried once, and its failure goes to the caller.
        if (!now_stored || now_stored->refresh_token == stored->refresh_token) throw;
        fresh = refresh(p, *now_stored);
    }
    // Saved before the token is handed out, so a replaced refresh token is on disk before the
    // caller goes on.
    save_tokens(profile_dir, fresh);
    return fresh.access_token;
}

}  // namespace oauth
