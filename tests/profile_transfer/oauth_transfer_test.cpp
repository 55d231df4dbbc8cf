// An OAuth profile travels with its sign-in settings but without its tokens, and needs no
// password to be exported.
#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "oauth/oauth.hpp"
#include "profile_transfer/profile_transfer.hpp"
#include "tests/support/tempdir.hpp"

namespace pt = profile_transfer;
namespace fs = std::filesystem;

// Exports a signed-in profile, imports it into a second folder and checks both the payload and the
// files written there.
TEST(OAuthTransfer, CarriesSettingsNeverTokens) {
    tavolin_test::TempDir tmp;
    const fs::path src = tmp.path() / "quelle";
    fs::create_directories(src);
    engine::write_config_json(src, {{"imap_server", "outlook.office365.com"},
                                    {"username", "anna@firma.de"},
                                    {"auth_method", "oauth2"},
                                    {"oauth_provider", "microsoft"},
                                    {"oauth_client_id", "0f1e2d3c"},
                                    {"oauth_tenant", "firma.onmicrosoft.com"}});
    // Both tokens contain "geheim", so one search finds either. The expiry lies in 2100, so the
    // tokens are left out although they are still valid.
    oauth::Tokens t{"ACCESS-geheim-123", "REFRESH-geheim-456", 4102444800, "anna@firma.de"};
    oauth::save_tokens(src, t);

    const std::string file = pt::export_profile(src, "Pass phrase");
    const auto payload = pt::import_profile_data(file, "Pass phrase");
    // The key is present with an empty value; at() would throw if it were missing.
    EXPECT_EQ(payload.at("password"), "");
    // The search runs over the decrypted payload, since the tokens would not be readable in an
    // encrypted file anyway.
    const std::string text = payload.dump();
    EXPECT_EQ(text.find("geheim"), std::string::npos);

    const fs::path dst = tmp.path() / "ziel";
    const auto record = pt::save_imported_profile(dst, payload);
    EXPECT_TRUE(engine::uses_oauth(record));
    EXPECT_EQ(record.at("oauth_client_id"), "0f1e2d3c");
    EXPECT_EQ(record.at("oauth_tenant"), "firma.onmicrosoft.com");
    EXPECT_FALSE(fs::exists(dst / "cred.bin"));
    EXPECT_FALSE(fs::exists(dst / oauth::TOKEN_FILE_NAME));
    // With no token file in the new folder no account counts as signed in, so the user has to sign
    // in again there.
    EXPECT_FALSE(engine::signed_in_account(dst));

    // A password profile keeps its fifteen keys exactly.
    const fs::path pw = tmp.path() / "passwort";
    fs::create_directories(pw);
    // Only one key is written; loading fills in the rest from the defaults, and the equal size
    // shows that no OAuth keys are added.
    engine::write_config_json(pw, {{"imap_server", "x"}});
    EXPECT_FALSE(engine::uses_oauth(engine::load_config(pw)));
    EXPECT_EQ(engine::load_config(pw).size(), engine::DEFAULT_CONFIG.size());
}
