#pragma once
// A small OAuth 2.0 authorization server over HTTPS for the sign-in tests: authorize (PKCE,
// redirect to the loopback address), token (authorization code with verifier, refresh,
// device code) and device authorization, with the error answers real servers give. Access
// tokens are HS256 JWTs that Dovecot's oauth2 passdb checks locally with key_base64().
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/https_server.hpp"

namespace tavolin_test {

class AuthServer {
public:
    AuthServer();

    std::string authorize_url() const { return http_.base_url() + "/authorize"; }
    std::string token_url() const { return http_.base_url() + "/token"; }
    std::string device_url() const { return http_.base_url() + "/device"; }
    std::string key_base64() const;  // the JWT signing key for Dovecot

    // The "browser": GETs the authorize address, then the loopback address it redirects to,
    // changing that address first with `tamper` when given. Returns the loopback's HTTP status
    // (0 when it could not be reached) and keeps the redirect in last_redirect.
    int follow_as_browser(const std::string& authorize_address, const std::string& tamper_state = {});
    std::string last_redirect;

    // Settings of the tokens issued from now on.
    std::string client_id = "tavolin-test";
    std::string user = "alice";
    long long jwt_lifetime = 3600;  // the JWT's own exp, seconds from now
    long long expires_in = 3600;    // what the token answer says
    bool rotate_refresh = true;
    int device_pending_polls = 1;   // "authorization_pending" answers before the grant

    void revoke_refresh_tokens();  // every refresh token issued so far
    // Every access and refresh token and code issued, to check that none leaks.
    std::vector<std::string> secrets() const;
    int refresh_grants() const;
    std::vector<HttpRequest> requests() const { return http_.requests(); }

private:
    HttpResponse handle(const HttpRequest& r);
    HttpResponse token(const std::map<std::string, std::string>& form);
    HttpResponse issue();
    std::string jwt() const;

    struct Code {
        std::string challenge, redirect_uri;
    };
    std::string key_;
    mutable std::mutex mu_;
    std::map<std::string, Code> codes_;
    std::set<std::string> refresh_;
    std::map<std::string, int> device_;  // device code -> polls so far
    std::vector<std::string> secrets_;
    int refresh_grants_ = 0;
    HttpsServer http_;
};

}  // namespace tavolin_test
