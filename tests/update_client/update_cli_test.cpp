// tavolin-cli update-check against the local HTTPS server.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cloud_sync/process.hpp"
#include "common/fs.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/portable.hpp"
#include "update_client/update_client.hpp"

namespace uc = update_client;
using namespace std::chrono_literals;

namespace {

class UpdateCliTest : public ::testing::Test {
protected:
    // The tool runs as a process of its own, so the server's address and CA reach it through the
    // environment and not through arguments.
    void SetUp() override {
        tavolin_test::set_env(uc::UPDATE_URL_ENV, server.base_url());
        tavolin_test::set_env(uc::UPDATE_CA_FILE_ENV, tavolin::u8string(server.ca_file()));
    }
    void TearDown() override {
        tavolin_test::unset_env(uc::UPDATE_URL_ENV);
        tavolin_test::unset_env(uc::UPDATE_CA_FILE_ENV);
    }
    void version_file(const std::string& body) {
        tavolin_test::HttpResponse r;
        r.body = body;
        server.set(uc::VERSION_FILE_PATH, r);
    }
    static cloud_sync::process::Result cli(std::vector<std::string> args) {
        // The program and subcommand go in front: {"--json"} becomes {TAVOLIN_CLI_PATH,
        // "update-check", "--json"}.
        args.insert(args.begin(), {TAVOLIN_CLI_PATH, "update-check"});
        return cloud_sync::process::run(args, std::nullopt, 60s);
    }
    // Being a member, the server exists before SetUp asks for its address and outlives TearDown.
    tavolin_test::HttpsServer server;
};

}  // namespace

TEST_F(UpdateCliTest, Offer) {
    version_file(R"({"version": "1.21", "notes": "Schnellere Suche", "url": "https://example.invalid/s.exe"})");
    auto r = cli({});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Version: 1.21\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("URL: https://example.invalid/s.exe\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Hinweise: Schnellere Suche\n"), std::string::npos) << r.out;

    r = cli({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Comparing parsed values leaves key order and spacing free, but an extra or missing key still
    // fails.
    EXPECT_EQ(nlohmann::json::parse(r.out),
              nlohmann::json({{"version", "1.21"}, {"url", "https://example.invalid/s.exe"}, {"notes", "Schnellere Suche"}}));
}

TEST_F(UpdateCliTest, NoNewerVersion) {
    // The tool compares with its own version, which must be at least 1.20 here and below 1.21 for
    // Offer to pass; raising it to 1.21 means new numbers there.
    version_file(R"({"version": "1.20"})");
    auto r = cli({});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Keine neuere Version verfügbar.\n");
    r = cli({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Having no update still prints valid JSON, so a script can parse the output in both cases.
    EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json(nullptr));
}

TEST_F(UpdateCliTest, UnavailableAndUsage) {
    auto r = cli({});  // no version file: 404
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the very start, which makes this a prefix test;
    // details such as the status may follow.
    EXPECT_EQ(r.err.rfind("FEHLER: Update-Prüfung nicht möglich (keine Verbindung oder Server nicht erreichbar)", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("404"), std::string::npos) << r.err;

    // The exit code is the same as for an unreachable server, so only the usage text on the error
    // stream tells the two apart.
    r = cli({"--gibt-es-nicht"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("update-check [--json]"), std::string::npos) << r.err;
}
