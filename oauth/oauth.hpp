#pragma once
// OAuth 2.0 sign-in for IMAP: the authorization code flow with PKCE (RFC 7636) and a one-shot
// loopback redirect on 127.0.0.1 (RFC 8252), the device authorization flow (RFC 8628), the
// refresh grant, and the protected token file of a profile. HTTP through libcurl; no Qt.
// Tokens never reach an error text, a log line or a command line.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace oauth {

// A failed sign-in or token request, with a German message.
TAVOLIN_ERROR_KIND(OAuthError, tavolin::Error)
// No usable sign-in any more (none stored, refresh token expired or revoked): sign in again.
TAVOLIN_ERROR_KIND(SignInRequiredError, OAuthError)

inline constexpr const char* TOKEN_FILE_NAME = "oauth_token.bin";
// libcurl does not read SSL_CERT_FILE; tests point it at their CA with this variable.
inline constexpr const char* CA_FILE_ENV = "TAVOLIN_OAUTH_CA_FILE";
// Answers from the network larger than this are refused before they are parsed.
inline constexpr std::size_t MAX_JSON_BYTES = 64 * 1024;

// Everything a flow needs to know about the authorization server and this program's
// registration there.
struct Provider {
    std::string label;  // "Microsoft", "Google", or the authorization server's host
    std::string authorize_url;
    std::string token_url;
    std::string device_url;  // empty: no device flow
    std::string scope;
    std::string client_id;
    std::string client_secret;  // only for registrations that issue one (Google desktop apps)
    std::string login_hint;     // the mailbox's user name, offered to the sign-in page
    std::vector<std::pair<std::string, std::string>> extra_authorize_params;
};

struct Tokens {
    std::string access_token;
    std::string refresh_token;
    long long expires_at = 0;  // seconds since the epoch
    std::string account;       // the user name the tokens were issued for
};

// JSON from the network through the bounded reader: at most MAX_JSON_BYTES; an object.
nlohmann::json parse_bounded_json(std::string_view text);

// PKCE and state values: URL-safe Base64 without padding of `bytes` random bytes.
std::string random_token(std::size_t bytes);
std::string pkce_challenge(std::string_view verifier);  // S256
std::string url_encode(std::string_view s);
// The value of one parameter of an application/x-www-form-urlencoded query, decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// ---- HTTP --------------------------------------------------------------------------------
struct HttpAnswer {
    long status = 0;
    std::string body;
};
// One HTTPS POST of a form; the answer body is capped at MAX_JSON_BYTES.
HttpAnswer post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields);

// ---- the loopback redirect -------------------------------------------------------------
// Listens on 127.0.0.1 at a port the system chooses, for exactly one sign-in.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    std::string redirect_uri() const;  // http://127.0.0.1:PORT/
    // Waits for the browser's redirect and answers it with a short page. Returns the code
    // when the state matches; OAuthError for a refused sign-in or a wrong state; TimeoutError
    // after `timeout` or when `cancel` is set.
    std::string wait_for_code(const std::string& state, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancel = nullptr);

private:
    long long fd_ = -1;
    int port_ = 0;
};

// ---- flows -------------------------------------------------------------------------------
struct BrowserOptions {
    std::chrono::milliseconds timeout{std::chrono::minutes(5)};
    const std::atomic<bool>* cancel = nullptr;
};
// The authorization code flow: `open_browser` gets the address to open in the system browser.
Tokens sign_in_with_browser(const Provider& p, const std::function<void(const std::string& url)>& open_browser,
                            const BrowserOptions& options = {});

struct DeviceCode {
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;  // may be empty
    long long expires_in = 0;
};
// The device flow: `show` gets the address and code for the user; polls until granted.
Tokens sign_in_with_device(const Provider& p, const std::function<void(const DeviceCode&)>& show,
                           const std::atomic<bool>* cancel = nullptr);

// The refresh grant. SignInRequiredError when the server says the grant is gone.
Tokens refresh(const Provider& p, const Tokens& current);

// ---- the token file ------------------------------------------------------------------------
// oauth_token.bin beside cred.bin: the tokens as JSON, protected through dpapi.
std::optional<Tokens> load_tokens(const std::filesystem::path& profile_dir);
void save_tokens(const std::filesystem::path& profile_dir, const Tokens& t);
void remove_tokens(const std::filesystem::path& profile_dir);

// An access token valid for at least `margin` more: the stored one, or a refreshed one that is
// stored again. `force` refreshes whatever the expiry says (the server refused the token).
std::string valid_access_token(const std::filesystem::path& profile_dir, const Provider& p,
                               std::chrono::seconds margin = std::chrono::seconds(300), bool force = false);

// The clock the expiry is judged by (seconds since the epoch); tests may replace it.
long long now_seconds();
void set_clock_for_tests(std::function<long long()> clock);

}  // namespace oauth
