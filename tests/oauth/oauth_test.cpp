// The OAuth module against answers a real server may give: refusals, broken and oversized
// JSON, the device flow's waiting answers, the loopback listener's strays, PKCE's test vector.
#include "oauth/oauth.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "common/fs.hpp"
#include "tests/support/auth_server.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/test_socket.hpp"

using tavolin_test::HttpResponse;
using tavolin_test::HttpsServer;
namespace fs = std::filesystem;

namespace {

// Whatever isn't 200 gets the reason "Bad Request", so the 502 and 503 answers below carry it as
// well; only the number and the body tell the cases apart.
HttpResponse json(int status, const std::string& body) {
    HttpResponse r;
    r.status = status;
    r.reason = status == 200 ? "OK" : "Bad Request";
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

// The three endpoints share the server's base URL, so the server has to outlive every call made
// with the returned provider.
oauth::Provider provider(const HttpsServer& s) {
    oauth::Provider p;
    p.label = "Test";
    p.authorize_url = s.base_url() + "/authorize";
    p.token_url = s.base_url() + "/token";
    p.device_url = s.base_url() + "/device";
    p.scope = "imap";
    p.client_id = "id";
    return p;
}

// Sends one raw HTTP request to the loopback listener; returns the status line.
std::string get_loopback(int port, const std::string& target) {
    namespace sock = tavolin_test::sock;
    const int fd = sock::connect_loopback(port);
    // An empty string stands for a failed connection, which no expected status line equals.
    if (fd < 0) return "";
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sock::send_all(fd, req.data(), req.size());
    char buf[512];
    const long n = sock::receive(fd, buf, sizeof buf);
    sock::close_socket(fd);
    // A negative or zero count becomes an empty string instead of a huge unsigned length. One
    // receive has to bring the status line; if no line end is found, the whole text is returned.
    const std::string got(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    return got.substr(0, got.find("\r\n"));
}

class OAuthModule : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. The variable belongs to the process, so every
    // later test here relies on it when it talks to a server whose certificate comes from the test
    // CA.
    static void SetUpTestSuite() { tavolin_test::set_env(oauth::CA_FILE_ENV, tavolin::u8string(tavolin_test::test_pki().ca_file)); }
};

}  // namespace

TEST_F(OAuthModule, PkceMatchesTheRfcExampleAndQueriesDecode) {
    EXPECT_EQ(oauth::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 48 bytes fill 48 / 3 * 4 = 64 base64 characters, so no padding is needed.
    EXPECT_EQ(oauth::random_token(48).size(), 64u);
    // A literal plus means a space while %2B means a plus, so pluses have to be replaced before
    // the percent codes are decoded; the other order would turn "x%2By+z" into "x y z".
    EXPECT_EQ(oauth::query_param("a=1&code=x%2By+z&state=", "code"), "x+y z");
    // A parameter that is present but empty gives "", one that is absent gives no value at all;
    // callers can tell the two apart.
    EXPECT_EQ(oauth::query_param("a=1&state=", "state"), "");
    EXPECT_FALSE(oauth::query_param("a=1", "code"));
    // Encoding works on UTF-8 bytes, so "ä" becomes two codes. The slash is encoded too, and a
    // space becomes %20, not a plus.
    EXPECT_EQ(oauth::url_encode("a b/ä"), "a%20b%2F%C3%A4");
}

// Token answers of every kind: which error, and whether it asks to sign in again.
TEST_F(OAuthModule, RefreshAnswersAreReadBoundedAndTold) {
    HttpsServer server;
    const oauth::Tokens current{"alt", "R1", 0, "anna"};
    struct Case {
        HttpResponse answer;
        const char* message;  // part of the error; "" for success
        bool sign_in_again;
    } cases[] = {
        {json(200, R"({"access_token":"A2","token_type":"Bearer","expires_in":"120"})"), "", false},
        {json(400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"),
         "abgelaufen oder wurde widerrufen (invalid_grant – AADSTS70008: expired)", true},
        {json(503, R"({"error":"temporarily_unavailable"})"), "nicht erneuert werden: temporarily_unavailable", false},
        {json(502, "<html>Bad Gateway</html>"), "Unverständliche Antwort des Anmeldedienstes (HTTP-Status 502)", false},
        {json(200, std::string(70000, ' ') + "{}"), "ist zu groß", false},
        {json(200, std::string(200, '[') + std::string(200, ']')), "Unverständliche Antwort", false},
        {json(200, R"({"token_type":"Bearer"})"), "kein Zugriffstoken", false},
        {json(200, R"({"access_token":"A","token_type":"mac"})"), "unbekannten Art 'mac'", false},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because one of the bodies is 70000 spaces long.
        SCOPED_TRACE(c.answer.body.substr(0, 60));
        server.set("/token", c.answer);
        try {
            const oauth::Tokens t = oauth::refresh(provider(server), current);
            // Reached only when tokens came back, so a case that names an error fails here.
            EXPECT_STREQ(c.message, "");
            EXPECT_EQ(t.access_token, "A2");
            EXPECT_EQ(t.refresh_token, "R1");  // kept when the server sends none
            // The answer gives expires_in as the string "120", which still has to count as a
            // number of seconds from now. Five seconds of tolerance cover the time the request
            // takes.
            EXPECT_NEAR(static_cast<double>(t.expires_at - oauth::now_seconds()), 120.0, 5.0);
        } catch (const oauth::SignInRequiredError& e) {
            // The exception's type, not its text, says whether a new sign-in is needed: only
            // invalid_grant leads here, while a 503 or a broken answer leaves the stored sign-in
            // usable.
            EXPECT_TRUE(c.sign_in_again);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        } catch (const oauth::OAuthError& e) {
            EXPECT_FALSE(c.sign_in_again) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // The last request belongs to the last case; the form fields are the same for each case, since
    // all refresh the same tokens.
    const std::string body = server.requests().back().body;
    EXPECT_NE(body.find("grant_type=refresh_token"), std::string::npos);
    EXPECT_NE(body.find("refresh_token=R1"), std::string::npos);

    oauth::Provider plain = provider(server);
    // Plain http instead of https ends in an OAuthError. The address does not lead to the test
    // server.
    plain.token_url = "http://127.0.0.1:1/token";
    EXPECT_THROW(oauth::refresh(plain, current), oauth::OAuthError);
}

// The device flow waits while the user has not finished, slows down when told, and ends with a
// German message when the user refuses or the code runs out.
TEST_F(OAuthModule, DeviceFlowWaitsSlowsDownAndEnds) {
    HttpsServer server;
    // An interval of 0 asks for no pause between polls, which leaves the slow_down answer as the
    // reason for the wait measured below. The address comes under the name verification_url and
    // has to end up in verification_uri.
    server.set("/device", json(200, R"({"device_code":"D","user_code":"AB-CD","verification_url":"https://x/dev",)"
                                    R"("expires_in":60,"interval":0})"));
    struct Case {
        std::vector<const char*> polls;
        const char* message;
    } cases[] = {
        {{"authorization_pending", "slow_down", "OK"}, ""},
        {{"authorization_pending", "access_denied"}, "im Browser abgelehnt"},
        {{"expired_token"}, "Anmeldecode ist abgelaufen"},
    };
    for (const auto& c : cases) {
        std::size_t n = 0;
        server.set_handler([&](const tavolin_test::HttpRequest&) {
            // Each poll takes the next answer, and the last one repeats once the list is used up:
            // with two entries, polls 1, 2 and 3 read indexes 0, 1 and 1. The handler refers to n
            // and c, so no poll may arrive after this pass of the loop.
            const std::string what = c.polls[std::min(n++, c.polls.size() - 1)];
            return what == "OK" ? json(200, R"({"access_token":"A","refresh_token":"R","expires_in":60})")
                                : json(400, R"({"error":")" + what + R"("})");
        });
        oauth::DeviceCode shown;
        const auto started = std::chrono::steady_clock::now();
        try {
            const auto t = oauth::sign_in_with_device(provider(server), [&](const oauth::DeviceCode& d) { shown = d; });
            EXPECT_STREQ(c.message, "");
            EXPECT_EQ(t.refresh_token, "R");
            // slow_down adds five seconds to the pause
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        } catch (const oauth::OAuthError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // Checked after success and failure alike, because the user must have been shown the code
        // before the polling comes to either end.
        EXPECT_EQ(shown.user_code, "AB-CD");
        EXPECT_EQ(shown.verification_uri, "https://x/dev");
    }
}

// Requests to other paths are answered and waited past; a refusal in the redirect ends the
// sign-in with its reason; nothing at all ends it at the time limit or on cancel.
TEST_F(OAuthModule, LoopbackListenerTakesOnlyItsRedirect) {
    {
        oauth::LoopbackListener l;
        std::string first, second;
        // The requests need their own thread, since wait_for_code blocks this one while it answers
        // them. The second request starts only after the first has its answer, which fixes the
        // order.
        std::thread browser([&] {
            first = get_loopback(l.port(), "/favicon.ico");
            second = get_loopback(l.port(), "/?code=C1&state=S");
        });
        EXPECT_EQ(l.wait_for_code("S", std::chrono::seconds(10)), "C1");
        // Joining comes before the two strings are read, as the thread writes them without a lock.
        browser.join();
        EXPECT_EQ(first, "HTTP/1.1 404 Not Found");
        EXPECT_EQ(second, "HTTP/1.1 200 OK");
        EXPECT_EQ(l.redirect_uri(), "http://127.0.0.1:" + std::to_string(l.port()) + "/");
    }
    {
        oauth::LoopbackListener l;
        // The encoded line break %0A in the description shows up as a space in the message, so the
        // server's text cannot break it into two lines.
        std::thread browser([&] { get_loopback(l.port(), "/?error=access_denied&error_description=Nein%0Adanke&state=S"); });
        try {
            l.wait_for_code("S", std::chrono::seconds(10));
            ADD_FAILURE();
        } catch (const oauth::OAuthError& e) {
            EXPECT_STREQ(e.what(), "Die Anmeldung wurde abgelehnt oder abgebrochen: access_denied – Nein danke");
        }
        // Placed after the try block so that the normal path and the caught error both pass it;
        // destroying a thread that was not joined would end the process.
        browser.join();
    }
    {
        oauth::LoopbackListener l;
        EXPECT_THROW(l.wait_for_code("S", std::chrono::milliseconds(200)), tavolin::TimeoutError);
        // The flag is already set when the wait begins. Cancelling raises the same type as an
        // expired limit, so a caller cannot tell them apart by type.
        std::atomic<bool> cancel{true};
        EXPECT_THROW(l.wait_for_code("S", std::chrono::seconds(30), &cancel), tavolin::TimeoutError);
    }
}

TEST_F(OAuthModule, TokenFileIsProtectedAndRefreshedOnlyWhenDue) {
    tavolin_test::TempDir tmp;
    HttpsServer server;
    server.set("/token", json(200, R"({"access_token":"NEU","expires_in":3600})"));
    // Without a token file there is nothing to refresh, so this asks for a sign-in; the empty
    // request list checked below shows that the server was not contacted.
    EXPECT_THROW(oauth::valid_access_token(tmp.path(), provider(server)), oauth::SignInRequiredError);
    // 600 seconds remain. That is enough for the default margin, so "ALT" is returned, but less
    // than the margin of 900 used later, which makes the refresh due.
    oauth::save_tokens(tmp.path(), {"ALT", "R", oauth::now_seconds() + 600, "anna"});
    EXPECT_EQ(tavolin::read_file(tmp.path() / oauth::TOKEN_FILE_NAME).find("ALT"), std::string::npos);
    EXPECT_EQ(oauth::valid_access_token(tmp.path(), provider(server)), "ALT");
    EXPECT_TRUE(server.requests().empty());
    // Within the margin before expiry, and when forced, a refresh.
    EXPECT_EQ(oauth::valid_access_token(tmp.path(), provider(server), std::chrono::seconds(900)), "NEU");
    // The server's answer holds neither a refresh token nor an account, so both must be carried
    // over from the stored tokens; losing them would make the next refresh impossible.
    EXPECT_EQ(oauth::load_tokens(tmp.path())->refresh_token, "R");
    EXPECT_EQ(oauth::load_tokens(tmp.path())->account, "anna");
    server.set("/token", json(200, R"({"access_token":"NEUER","expires_in":3600})"));
    // The token just saved has about 3600 seconds left, far above the margin of 300, so only the
    // last argument brings about this refresh.
    EXPECT_EQ(oauth::valid_access_token(tmp.path(), provider(server), std::chrono::seconds(300), true), "NEUER");
}

// Two users of one profile whose token is due (a run and a folder listing) refresh once; the
// provider's rotation does not make the second one look revoked.
TEST_F(OAuthModule, ConcurrentRefreshesOfOneProfileRefreshOnce) {
    tavolin_test::TempDir tmp;
    tavolin_test::AuthServer auth;
    oauth::Provider p;
    p.label = "Test";
    p.token_url = auth.token_url();
    p.client_id = auth.client_id;
    // A refresh token the server knows: from a device sign-in.
    p.device_url = auth.device_url();
    auth.device_pending_polls = 0;
    oauth::Tokens t = oauth::sign_in_with_device(p, [](const oauth::DeviceCode&) {});
    // Marks the token as long expired, so both threads find it due whichever comes first.
    t.expires_at = 0;
    oauth::save_tokens(tmp.path(), t);
    std::string a, b;
    std::thread first([&] { a = oauth::valid_access_token(tmp.path(), p); });
    std::thread second([&] { b = oauth::valid_access_token(tmp.path(), p); });
    first.join();
    second.join();
    // Equal results mean that the later thread took over the token the earlier one had fetched and
    // saved.
    EXPECT_EQ(a, b);
    EXPECT_EQ(auth.refresh_grants(), 1);
#ifndef _WIN32
    // Exactly read and write for the owner, 0600; any bit for group or others fails the
    // comparison. Windows has no such mode bits.
    EXPECT_EQ(fs::status(tmp.path() / oauth::TOKEN_FILE_NAME).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}
