// tavolin-cli sign-in through both flows, then runs that archive from a Dovecot checking the
// tokens: XOAUTH2 after the device flow, OAUTHBEARER after the browser flow.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "oauth/oauth.hpp"
#include "tests/support/auth_server.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/program.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/test_ca.hpp"

namespace fs = std::filesystem;
using tavolin_test::AuthServer;
using tavolin_test::Dovecot;

namespace {

// The code stays -1 until a run fills it in; out holds standard output and standard error
// together.
struct Outcome {
    int code = -1;
    std::string out;
};

// Runs tavolin-cli, handing every line of its output to `on_line` as it comes.
Outcome cli(std::vector<std::string> args, const std::function<void(const std::string&)>& on_line = {}) {
    tavolin_test::Program p;
    p.exe = TAVOLIN_CLI_BIN;
    p.args = std::move(args);
    // Error messages go to standard error, and merging the streams lets the tests look for them in
    // one text.
    p.stderr_to_stdout = true;
    p.on_line = on_line;
    const auto r = tavolin_test::run_program(p);
    return {r.code, r.out};
}

}  // namespace

TEST(SignInCli, BothFlowsThenRunsArchive) {
    // Set before any child starts, because tavolin-cli inherits it and engine::run reads the same
    // environment in this process.
    tavolin_test::set_env(oauth::CA_FILE_ENV, tavolin::u8string(tavolin_test::test_pki().ca_file));
    AuthServer auth;
    tavolin_test::TempDir tmp;
    // Each case pairs one sign-in flow with the one mechanism its Dovecot is set up to use, so
    // both flows and both mechanisms are covered in two rounds.
    struct Case {
        const char* mech;
        const char* user;
        bool device;
    } cases[] = {{"xoauth2", "geraet", true}, {"oauthbearer", "browser", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        tavolin_test::DovecotOptions o;
        // Gives Dovecot the key of the authorization server, so it can check the tokens that
        // server issues.
        o.oauth_jwt_key = auth.key_base64();
        o.oauth_mechanisms = c.mech;
        Dovecot server(o);
        server.add_user(c.user, "-");
        server.append(c.user, "INBOX", "From: a@b.de\r\nSubject: Alt\r\nDate: Tue, 2 Jan 2024 08:00:00 +0000\r\n\r\nx\r\n",
                      "01-Jan-2020 10:00:00 +0000");
        // The authorization server is shared by both rounds, so its user has to be switched before
        // the sign-in for the token to name the right account.
        auth.user = c.user;
        const fs::path dir = tmp.path() / c.user;
        tavolin_test::make_profile(dir, server, c.user, "-",
                                   {{"auth_method", "oauth2"},
                                    {"oauth_provider", "custom"},
                                    {"oauth_client_id", auth.client_id},
                                    {"oauth_authorize_url", auth.authorize_url()},
                                    {"oauth_token_url", auth.token_url()},
                                    {"oauth_device_url", auth.device_url()},
                                    {"oauth_scope", "imap offline_access"}});
        // Removes any credentials the profile helper stored, so what the later login uses must
        // come from the sign-in.
        fs::remove(dir / "cred.bin");

        std::thread browser;
        int browser_status = 0;
        std::vector<std::string> args{"sign-in", dir.string()};
        if (c.device) args.push_back("--device");
        const Outcome r = cli(args,
                              [&](const std::string& line) {
                                  if (line.rfind("https://", 0) == 0)
                                      browser = std::thread([&, line] { browser_status = auth.follow_as_browser(line); });
                              });
        // Joined before the first ASSERT: leaving the test with a joinable thread would end the
        // whole program. It also makes browser_status complete before it is read.
        if (browser.joinable()) browser.join();
        ASSERT_EQ(r.code, 0) << r.out;
        if (c.device) {
            EXPECT_NE(r.out.find("den Code WDJB-MJHT eingeben."), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(browser_status, 200);
        }
        const std::string token_url = auth.token_url();  // https://HOST:PORT/token
        const std::string authority = token_url.substr(8, token_url.find('/', 8) - 8);
        EXPECT_NE(r.out.find("Angemeldet bei " + authority + " als " + c.user + "."), std::string::npos) << r.out;

        // A separate process has to log in with what the sign-in stored, which shows the
        // credentials were saved and not just held in memory.
        const Outcome run = cli({"folders", dir.string()});
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_NE(run.out.find("INBOX"), std::string::npos);
        engine::run(dir);
        // The run moves the archived mail from the inbox to the trash, so one message there means
        // that login, archiving and clean-up all worked.
        EXPECT_EQ(server.messages(c.user, "INBOX.Trash").size(), 1u);
        // None of the server's secrets may appear in what the user saw or in the log of the run.
        for (const auto& s : auth.secrets()) {
            EXPECT_EQ(r.out.find(s), std::string::npos);
            EXPECT_EQ(tavolin::read_file(dir / "activity.log").find(s), std::string::npos);
        }
    }
}

TEST(SignInCli, PasswordProfilesAndUsage) {
    tavolin_test::TempDir tmp;
    // There is no auth_method here, and a profile without one counts as a password profile.
    engine::write_config_json(tmp.path(), {{"imap_server", "x"}});
    Outcome r = cli({"sign-in", tmp.path().string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("FEHLER: Das Profil meldet sich mit Passwort an."), std::string::npos) << r.out;
    r = cli({"sign-in"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find("Aufruf: tavolin-cli sign-in <Profil-Ordner> [--device]"), std::string::npos);
}
