// OAuth 2.0 sign-in end to end: the local authorization server issues JWTs that a real
// Dovecot checks (oauth2 passdb, XOAUTH2 and OAUTHBEARER); the scripted server shows the SASL
// exchange on the wire and the hint for switched-off password logins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/imap_client.hpp"
#include "engine/sign_in.hpp"
#include "tests/support/auth_server.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/scripted_imap_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"

using namespace engine;
using tavolin_test::AuthServer;
using tavolin_test::Dovecot;
using tavolin_test::DovecotOptions;
using tavolin_test::ScriptedImapServer;
using tavolin_test::ScriptStep;

namespace {

const char* OLD = "01-Jan-2020 10:00:00 +0000";

std::string mail(const std::string& subject) {
    return "From: Bob <bob@example.org>\r\nSubject: " + subject +
           "\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\nMessage-ID: <" + subject + "@t>\r\n\r\nHallo\r\n";
}

nlohmann::ordered_json oauth_settings(const AuthServer& auth) {
    return {{"auth_method", "oauth2"},
            {"oauth_provider", "custom"},
            {"oauth_client_id", auth.client_id},
            {"oauth_authorize_url", auth.authorize_url()},
            {"oauth_token_url", auth.token_url()},
            {"oauth_device_url", auth.device_url()},
            {"oauth_scope", "imap offline_access"}};
}

std::string b64decode(const std::string& in) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        const char* A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = std::strchr(A, c);
        if (!p || !c) continue;
        v = (v << 6) | static_cast<unsigned>(p - A);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

class OAuthSignIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tavolin_test::set_env(oauth::CA_FILE_ENV, tavolin::u8string(tavolin_test::test_pki().ca_file));
        auth_ = new AuthServer();
        for (const char* mech : {"xoauth2", "oauthbearer"}) {
            DovecotOptions o;
            o.oauth_jwt_key = auth_->key_base64();
            o.oauth_mechanisms = mech;
                        servers_.push_back(new Dovecot(o));
        }
    }
    static void TearDownTestSuite() {
        for (auto* s : servers_) delete s;
        servers_.clear();
        delete auth_;
    }
    void SetUp() override {
        auth_->jwt_lifetime = 3600;
        auth_->expires_in = 3600;
        auth_->user = "alice";
    }

    // A profile without cred.bin that signs in through the authorization server.
    fs::path profile(Dovecot& server, const std::string& user) {
        const fs::path dir = tmp_.path() / user;
        tavolin_test::make_profile(dir, server, user, "unbenutzt", oauth_settings(*auth_));
        fs::remove(dir / "cred.bin");
        return dir;
    }
    // The browser sign-in, the test playing the browser.
    std::string browser_sign_in(const fs::path& dir, const std::string& tamper_state = {}) {
        std::thread browser;
        int status = -1;
        auto cleanup = [&] {
            if (browser.joinable()) browser.join();
        };
        try {
            const std::string account = sign_in_with_browser(
                dir, load_config(dir),
                [&](const std::string& url) {
                    browser = std::thread([&, url] { status = auth_->follow_as_browser(url, tamper_state); });
                },
                {std::chrono::seconds(20), nullptr});
            cleanup();
            EXPECT_EQ(status, 200);
            return account;
        } catch (...) {
            cleanup();
            throw;
        }
    }
    // Stored tokens made to look expired by our clock.
    static void expire_stored(const fs::path& dir) {
        auto t = oauth::load_tokens(dir);
        ASSERT_TRUE(t);
        t->expires_at = oauth::now_seconds() - 10;
        oauth::save_tokens(dir, *t);
    }
    static void expect_no_secret(const std::string& text, const std::string& where) {
        for (const auto& s : auth_->secrets()) EXPECT_EQ(text.find(s), std::string::npos) << where;
    }

    static AuthServer* auth_;
    static std::vector<Dovecot*> servers_;
    tavolin_test::TempDir tmp_;
};
AuthServer* OAuthSignIn::auth_ = nullptr;
std::vector<Dovecot*> OAuthSignIn::servers_;

}  // namespace

// Both mechanisms, each against a Dovecot that offers only that one: sign in through the
// browser flow, then a run archives with the stored access token.
TEST_F(OAuthSignIn, BrowserSignInThenRunArchivesThroughEachMechanism) {
    const std::string users[] = {"xo", "ob"};
    for (std::size_t i = 0; i < servers_.size(); ++i) {
        SCOPED_TRACE(users[i]);
        Dovecot& server = *servers_[i];
        auth_->user = users[i];
        server.add_user(users[i], "-");
        const fs::path dir = profile(server, users[i]);
        server.append(users[i], "INBOX", mail("Alt"), OLD);

        EXPECT_EQ(browser_sign_in(dir), users[i]);
        EXPECT_EQ(signed_in_account(dir), users[i]);
        const int refreshes = auth_->refresh_grants();
        ::testing::internal::CaptureStdout();
        std::string failure;
        try {
            run(dir);
        } catch (const std::exception& e) {
            failure = tavolin::error_detail(e);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(failure, "");

        EXPECT_EQ(auth_->refresh_grants(), refreshes);  // fresh token used as it is
        EXPECT_TRUE(server.messages(users[i], "INBOX").empty());
        EXPECT_EQ(server.messages(users[i], "INBOX.Trash").size(), 1u);
        EXPECT_NE(out.find("Fertig. 1 Mail(s) geprüft, 1 archiviert."), std::string::npos) << out;
        expect_no_secret(out, "stdout");
        expect_no_secret(tavolin::read_file(dir / "activity.log"), "activity.log");
        expect_no_secret(tavolin::read_file(dir / oauth::TOKEN_FILE_NAME), "token file");
    }
    EXPECT_NE(servers_[0]->log_text().find("method=XOAUTH2"), std::string::npos);
    EXPECT_NE(servers_[1]->log_text().find("method=OAUTHBEARER"), std::string::npos);
}

// The device flow signs in; the folder listing and a restore use the same sign-in.
TEST_F(OAuthSignIn, DeviceSignInServesListingAndRestore) {
    Dovecot& server = *servers_[1];
    auth_->user = "dev";
    server.add_user("dev", "-");
    const fs::path dir = profile(server, "dev");
    oauth::DeviceCode shown;
    EXPECT_EQ(sign_in_with_device(dir, load_config(dir), [&](const oauth::DeviceCode& d) { shown = d; }), "dev");
    EXPECT_EQ(shown.user_code, "WDJB-MJHT");
    EXPECT_NE(shown.verification_uri.find("/activate"), std::string::npos);

    const Config cfg = load_config(dir);
    const auto folders = list_folders(cfg, load_credential(dir, cfg));
    EXPECT_NE(std::find(folders.begin(), folders.end(), "INBOX"), folders.end());

    const fs::path eml = tmp_.path() / "x.eml";
    tavolin::write_file_replace(eml, mail("Zurück"));
    restore_to_mailbox(dir, eml, "INBOX");
    EXPECT_EQ(server.messages("dev", "INBOX").size(), 1u);
}

// Expired by our clock: refreshed before the login. Refused by the server though fresh by our
// clock: the error challenge is answered, the token refreshed once and the login repeated.
// A revoked refresh token then ends the run with the German request to sign in again.
TEST_F(OAuthSignIn, ExpiredOrRefusedTokensAreRefreshedRevokedOnesAskForSignIn) {
    Dovecot& server = *servers_[0];
    struct Case {
        const char* user;
        long long jwt_lifetime;  // of the token the sign-in gets
        bool expire_by_clock;
        bool revoke;
    } cases[] = {
        {"abgelaufen", 3600, true, false},
        {"abgelehnt", -600, false, false},
        {"widerrufen", 3600, true, true},
        {"widerrufen2", -600, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auth_->user = c.user;
        server.add_user(c.user, "-");
        const fs::path dir = profile(server, c.user);
        server.append(c.user, "INBOX", mail("Alt"), OLD);
        auth_->jwt_lifetime = c.jwt_lifetime;
        browser_sign_in(dir);
        auth_->jwt_lifetime = 3600;
        if (c.expire_by_clock) expire_stored(dir);
        if (c.revoke) auth_->revoke_refresh_tokens();
        const auto before = tavolin::read_file(dir / oauth::TOKEN_FILE_NAME);
        const int refreshes = auth_->refresh_grants();

        if (!c.revoke) {
            run(dir);
            EXPECT_EQ(auth_->refresh_grants(), refreshes + 1);
            EXPECT_NE(tavolin::read_file(dir / oauth::TOKEN_FILE_NAME), before);  // the new tokens stored
            EXPECT_EQ(server.messages(c.user, "INBOX.Trash").size(), 1u);
            continue;
        }
        try {
            run(dir);
            ADD_FAILURE() << "run succeeded";
        } catch (const oauth::SignInRequiredError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find("abgelaufen oder wurde widerrufen"), std::string::npos) << msg;
            EXPECT_NE(msg.find("Bitte das Profil neu anmelden"), std::string::npos) << msg;
            expect_no_secret(msg, "error");
        }
        EXPECT_EQ(server.messages(c.user, "INBOX").size(), 1u);
        expect_no_secret(tavolin::read_file(dir / "activity.log"), "activity.log");
    }
}

// A redirect whose state is not the one sent is refused and stores nothing; the server on its
// side refuses a code presented with another verifier.
TEST_F(OAuthSignIn, WrongStateOrVerifierIsRefused) {
    const fs::path dir = profile(*servers_[0], "falsch");
    try {
        browser_sign_in(dir, "fremd");
        ADD_FAILURE() << "sign-in succeeded";
    } catch (const oauth::OAuthError& e) {
        EXPECT_NE(std::string(e.what()).find("state stimmt nicht"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / oauth::TOKEN_FILE_NAME));

    // A stolen code is worth nothing without the verifier.
    const std::string code = oauth::query_param(auth_->last_redirect.substr(auth_->last_redirect.find('?') + 1), "code").value();
    const auto a = oauth::post_form(auth_->token_url(), {{"grant_type", "authorization_code"},
                                                         {"code", code},
                                                         {"client_id", auth_->client_id},
                                                         {"redirect_uri", "http://127.0.0.1:1/"},
                                                         {"code_verifier", oauth::random_token(48)}});
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("invalid_grant"), std::string::npos);
}

TEST_F(OAuthSignIn, RunWithoutSignInFailsBeforeConnecting) {
    const fs::path dir = profile(*servers_[0], "ohne");
    EXPECT_THROW(run(dir), oauth::SignInRequiredError);
    EXPECT_FALSE(fs::exists(dir / "activity.log"));
    EXPECT_FALSE(signed_in_account(dir));
}

// Without SASL-IR the response follows the "+"; the error challenge is answered with the empty
// response, the token refreshed once, and the second refusal reported with its status.
TEST_F(OAuthSignIn, SaslExchangeOnTheWireAndRefusalInGerman) {
    auth_->user = "alice";
    const fs::path dir = tmp_.path() / "skript";
    const std::string challenge = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==";
    std::vector<ScriptStep> steps{
        {"AUTHENTICATE XOAUTH2", "+ \r\n"},
        {"", "+ " + challenge + "\r\n"},
        {"", "A1 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n"},
        {"AUTHENTICATE XOAUTH2", "+ \r\n"},
        {"", "+ " + challenge + "\r\n"},
        {"", "A2 NO [AUTHENTICATIONFAILED] Invalid credentials (Failure)\r\n"},
        {"LOGOUT", "* BYE\r\n$TAG OK\r\n"},
    };
    ScriptedImapServer server(steps, "* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] bereit\r\n");
    tavolin_test::make_profile(dir, server.host(), server.port(), "alice@example.org", "-", oauth_settings(*auth_));
    browser_sign_in(dir);
    const Config cfg = load_config(dir);
    try {
        list_folders(cfg, load_credential(dir, cfg));
        ADD_FAILURE() << "listing succeeded";
    } catch (const imap::ImapError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("hat die Anmeldung per XOAUTH2 abgelehnt (Zugriffstoken ungültig oder abgelaufen (401))"),
                  std::string::npos)
            << msg;
        EXPECT_NE(msg.find("Bitte das Profil neu anmelden"), std::string::npos);
    }
    EXPECT_EQ(server.mismatches(), "");
    // The lines: command, the response alone on its line, the empty answer to the challenge.
    const auto lines = tavolin::split_lines(server.received());
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "A1 AUTHENTICATE XOAUTH2");
    EXPECT_EQ(b64decode(lines[1]).rfind("user=alice@example.org\x01" "auth=Bearer ey", 0), 0u);
    EXPECT_EQ(lines[2], "");
    EXPECT_NE(lines[1], lines[4]);  // the second attempt carries the refreshed token
}

// Password logins that the provider has switched off get the hint to use its sign-in.
TEST(BasicAuthHint, NamesTheSignInTheProviderNeeds) {
    struct Case {
        const char* host;
        const char* reply;
        const char* expect;  // part of the hint, "" for none
    } cases[] = {
        {"imap.example.de", "LOGIN failed: Basic authentication is disabled.", "per OAuth 2.0 (Microsoft/Google)"},
        {"outlook.office365.com", "LOGIN failed.", "„Microsoft 365“ wählen"},
        {"imap.gmail.com", "[ALERT] Application-specific password required: https://support.google.com/",
         "„Google“ wählen"},
        {"imap.example.de", "[AUTHENTICATIONFAILED] Authentication failed.", ""},
    };
    for (const auto& c : cases) {
        const auto hint = basic_auth_hint(c.host, c.reply);
        if (!*c.expect) {
            EXPECT_FALSE(hint) << c.reply;
            continue;
        }
        ASSERT_TRUE(hint) << c.reply;
        EXPECT_NE(hint->find(c.expect), std::string::npos) << *hint;
    }
}

TEST(BasicAuthHint, RefusedLoginCarriesServerTextAndHint) {
    ScriptedImapServer server(std::vector<ScriptStep>{
        {"LOGIN *", "$TAG NO LOGIN failed: Basic authentication is disabled.\r\n"}, {"LOGOUT", "* BYE\r\n$TAG OK\r\n"}});
    Config cfg = DEFAULT_CONFIG;
    cfg["imap_server"] = server.host();
    cfg["imap_port"] = server.port();
    cfg["username"] = "anna@firma.de";
    try {
        list_folders(cfg, "geheim");
        ADD_FAILURE();
    } catch (const imap::ImapError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Anmeldung bei localhost als anna@firma.de abgelehnt. Antwort des Servers: "
                                              "LOGIN failed: Basic authentication is disabled. – Dieser Anbieter lässt "
                                              "keine Anmeldung mit Passwort mehr zu",
                                              0),
                  0u)
            << e.what();
    }
}
