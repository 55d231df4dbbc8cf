/*
 * Plays both the authorization server and the browser of a sign-in. Requests reach handle, which
 * routes by path: the authorize and device branches store fresh codes, and token exchanges such a
 * code or a refresh token for an access token. handle holds mu_ for the whole request, so token
 * and issue work on the shared maps without locking. Codes and tokens are also collected in
 * secrets_ as they are issued. follow_as_browser stands on the client side and sends real requests
 * without holding the lock.
 */
#include "tests/support/auth_server.hpp"

#include <curl/curl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "tests/support/test_ca.hpp"

namespace tavolin_test {

namespace {

// `n` counts random bytes, not characters: 18 bytes give 24 characters. The URL-safe alphabet lets
// the result go into a query string without escaping.
std::string random_text(std::size_t n) {
    std::string raw(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
    return tavolin::urlsafe_b64encode_unpadded(raw);
}

// Undoes form encoding: "a+b%3A" becomes "a b:". A '%' with fewer than two characters after it is
// kept as it is; two characters that are not hexadecimal make std::stoi throw.
std::string decode(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') out += ' ';
        else if (v[i] == '%' && i + 2 < v.size()) {
            out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else out += v[i];
    }
    return out;
}

// Splits before decoding, so an encoded '&' or '=' inside a value survives. "a=1&b" gives a -> "1"
// and b -> ""; when a key is repeated, the last value wins.
std::map<std::string, std::string> parse_form(std::string_view q) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < q.size()) {
        std::size_t amp = q.find('&', pos);
        if (amp == std::string_view::npos) amp = q.size();
        const auto part = q.substr(pos, amp - pos);
        const auto eq = part.find('=');
        out[decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(part.substr(eq + 1));
        pos = amp + 1;
    }
    return out;
}

HttpResponse json_answer(int status, const nlohmann::json& j) {
    HttpResponse r;
    r.status = status;
    // A status other than 200 and 400 gets the reason "Unauthorized".
    r.reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : "Unauthorized";
    r.body = j.dump();
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    return r;
}

HttpResponse oauth_error(const std::string& error, const std::string& description = {}) {
    nlohmann::json j{{"error", error}};
    if (!description.empty()) j["error_description"] = description;
    return json_answer(400, j);
}

// Whole seconds since the epoch, the unit of the JWT's iat and exp.
long long now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// libcurl calls this once per header line and aborts the transfer if the returned count differs
// from what it passed in.
size_t header_cb(char* data, size_t size, size_t n, void* user) {
    std::string line(data, size * n);
    if (line.size() > 9 && (line.rfind("Location:", 0) == 0 || line.rfind("location:", 0) == 0)) {
        // 9 is the length of "Location:". The blanks before the value and the line end after it
        // are removed, so the address can be requested as it is.
        std::string v = line.substr(9);
        while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
        *static_cast<std::string*>(user) = v;
    }
    return size * n;
}
// Without a write callback libcurl would print the body to stdout.
size_t discard_cb(char*, size_t size, size_t n, void*) { return size * n; }

// One GET without following redirects: the status, the Location header in `location`.
long get(const std::string& url, std::string* location) {
    CURL* h = curl_easy_init();
    std::string loc;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Lets libcurl verify the server's certificate against the test CA; it has no effect on the
    // plain HTTP request to the loopback address.
    curl_easy_setopt(h, CURLOPT_CAINFO, tavolin::u8string(test_pki().ca_file).c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_cb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &loc);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_cb);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    // Stays 0 when the transfer fails, which follow_as_browser passes on as "not reached".
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (location) *location = loc;
    return status;
}

}  // namespace

// Each instance draws its own key, so a token from one server does not verify with the key of
// another. http_ is the last member and is therefore destroyed before the mutex and maps its
// handler uses.
AuthServer::AuthServer() : key_(random_text(32)) {
    // Before any thread of the test starts a transfer: libcurl's global set-up is not thread-safe.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    http_.set_handler([this](const HttpRequest& r) { return handle(r); });
}

std::string AuthServer::key_base64() const { return tavolin::b64encode(key_); }

// A later refresh gets invalid_grant. Access tokens already issued stay valid until their exp,
// because they are checked by signature and not looked up here.
void AuthServer::revoke_refresh_tokens() {
    std::lock_guard lock(mu_);
    refresh_.clear();
}

// Returns a copy made under the lock, since a request may add to the list at the same time.
std::vector<std::string> AuthServer::secrets() const {
    std::lock_guard lock(mu_);
    return secrets_;
}

// Counts accepted refreshes, with and without rotation; rejected ones are left out.
int AuthServer::refresh_grants() const {
    std::lock_guard lock(mu_);
    return refresh_grants_;
}

std::string AuthServer::jwt() const {
    const std::string header = tavolin::urlsafe_b64encode_unpadded(R"({"alg":"HS256","typ":"JWT"})");
    // iat lies 5 seconds back, which leaves room for a checker whose clock is slightly behind. A
    // negative jwt_lifetime yields a token that has already expired. The random jti keeps two
    // tokens of the same second distinct.
    const nlohmann::json body{{"sub", user}, {"email", user}, {"iat", now() - 5},
                              {"exp", now() + jwt_lifetime}, {"scope", "imap"}, {"jti", random_text(9)}};
    const std::string payload = tavolin::urlsafe_b64encode_unpadded(body.dump());
    // The signature covers the encoded header and payload with the dot between them, not the raw
    // JSON.
    const std::string signing = header + "." + payload;
    unsigned char mac[32];
    unsigned len = sizeof mac;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), mac, &len);
    return signing + "." + tavolin::urlsafe_b64encode_unpadded(std::string_view(reinterpret_cast<const char*>(mac), len));
}

HttpResponse AuthServer::issue() {
    // mu_ held by the caller
    const std::string access = jwt();
    const std::string refresh = random_text(24);
    // With the token in this set, a later refresh request can find it.
    refresh_.insert(refresh);
    secrets_.push_back(access);
    secrets_.push_back(refresh);
    // expires_in is independent of the JWT's exp. With expires_in 3600 and jwt_lifetime 1 the
    // client believes in a token that a verifier soon refuses.
    return json_answer(200, {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in},
                             {"refresh_token", refresh}, {"scope", "imap"}});
}

HttpResponse AuthServer::handle(const HttpRequest& r) {
    const auto qm = r.path.find('?');
    const std::string path = r.path.substr(0, qm);
    // std::mutex is not recursive: whatever runs below must not lock mu_ again.
    std::lock_guard lock(mu_);
    if (path == "/authorize" && r.method == "GET") {
        // Reading a missing parameter through [] gives an empty string, which then fails the check
        // below.
        auto q = parse_form(qm == std::string::npos ? "" : r.path.substr(qm + 1));
        const std::string redirect = q["redirect_uri"];
        // The colon after the address demands a port and rules out host names that merely begin
        // with the same digits. A bad request is answered directly, without a redirect.
        if (q["client_id"] != client_id || redirect.rfind("http://127.0.0.1:", 0) != 0 || q["response_type"] != "code" ||
            q["code_challenge_method"] != "S256" || q["code_challenge"].empty()) {
            HttpResponse bad;
            bad.status = 400;
            bad.reason = "Bad Request";
            bad.body = "bad authorize request";
            return bad;
        }
        const std::string code = random_text(18);
        // The challenge and redirect address are kept so that the token request can be compared
        // with them.
        codes_[code] = {q["code_challenge"], redirect};
        secrets_.push_back(code);
        HttpResponse redir;
        redir.status = 302;
        redir.reason = "Found";
        redir.headers = {{"Location", redirect + "?code=" + code + "&state=" + q["state"]}};
        return redir;
    }
    if (path == "/device" && r.method == "POST") {
        auto f = parse_form(r.body);
        if (f["client_id"] != client_id) return oauth_error("invalid_client");
        const std::string device_code = random_text(18);
        device_[device_code] = 0;
        secrets_.push_back(device_code);
        // No one has to enter the user code: approval depends on the number of polls. An interval
        // of 0 lets the client poll without waiting.
        return json_answer(200, {{"device_code", device_code}, {"user_code", "WDJB-MJHT"},
                                 {"verification_uri", http_.base_url() + "/activate"}, {"expires_in", 600},
                                 {"interval", 0}});
    }
    if (path == "/token" && r.method == "POST") return token(parse_form(r.body));
    HttpResponse nf;
    nf.status = 404;
    nf.reason = "Not Found";
    return nf;
}

HttpResponse AuthServer::token(const std::map<std::string, std::string>& form) {
    // A missing field reads as an empty string, and no stored code or token is empty.
    auto at = [&](const char* k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
    };
    if (at("client_id") != client_id) return oauth_error("invalid_client", "unknown client");
    const std::string grant = at("grant_type");
    if (grant == "authorization_code") {
        auto it = codes_.find(at("code"));
        if (it == codes_.end()) return oauth_error("invalid_grant", "unknown or used code");
        // Copied because the erase below invalidates the entry. The code is used up before the
        // checks, so a wrong verifier spends it too.
        const Code c = it->second;
        codes_.erase(it);  // one use only
        const std::string verifier = at("code_verifier");
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
        // The S256 challenge is the unpadded base64url form of the raw digest, not of its
        // hexadecimal text.
        if (tavolin::urlsafe_b64encode_unpadded(std::string_view(reinterpret_cast<const char*>(d), sizeof d)) != c.challenge)
            return oauth_error("invalid_grant", "PKCE verification failed");
        if (at("redirect_uri") != c.redirect_uri) return oauth_error("invalid_grant", "redirect_uri mismatch");
        return issue();
    }
    if (grant == "refresh_token") {
        auto it = refresh_.find(at("refresh_token"));
        if (it == refresh_.end()) return oauth_error("invalid_grant", "AADSTS70008: The refresh token has expired or been revoked.");
        ++refresh_grants_;
        // Without rotation the old refresh token stays usable and the answer contains no new one.
        if (!rotate_refresh) {
            const std::string access = jwt();
            secrets_.push_back(access);
            return json_answer(200, {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in}});
        }
        // With rotation, a second use of the old token gets invalid_grant.
        refresh_.erase(it);
        return issue();
    }
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = device_.find(at("device_code"));
        if (it == device_.end()) return oauth_error("expired_token");
        // Compares first and counts afterwards. With device_pending_polls at 1 the first poll sees
        // 0 < 1 and is pending, the second sees 1 < 1 and gets its tokens; with 0 the first poll
        // succeeds.
        if (it->second++ < device_pending_polls) return oauth_error("authorization_pending");
        device_.erase(it);
        return issue();
    }
    return oauth_error("unsupported_grant_type");
}

int AuthServer::follow_as_browser(const std::string& authorize_address, const std::string& tamper_state) {
    std::string location;
    const long s = get(authorize_address, &location);
    // Keeps the address as the server sent it, before any change to the state.
    last_redirect = location;
    if (s != 302 || location.empty()) return 0;
    if (!tamper_state.empty()) {
        const auto p = location.find("&state=");
        // Cutting at "&state=" loses nothing else, because handle puts state last in the redirect.
        location = location.substr(0, p) + "&state=" + tamper_state;
    }
    return static_cast<int>(get(location, nullptr));
}

}  // namespace tavolin_test
