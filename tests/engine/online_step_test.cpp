// The online-target step of a run, in the build with the feature switch on: real rclone
// copying into an alias remote.
#include <gtest/gtest.h>

#include <regex>

#include "cloud_sync/cloud_sync.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "tests/support/activity.hpp"
#include "tests/support/dovecot.hpp"
#include "tests/support/tempdir.hpp"

using namespace engine;

static_assert(ONLINE_TARGET_FEATURE_ENABLED, "this test needs the build with the online target on");

namespace {

const auto activity = tavolin_test::activity_lines;

}  // namespace

TEST(OnlineStep, CopiesAfterTheSummaryAndOnlyWarnsOnFailure) {
    tavolin_test::Dovecot server;
    for (const char* u : {"kopie", "fehlt", "aus"}) server.add_user(u, "pw");
    tavolin_test::TempDir tmp;
    const fs::path online = tmp.path() / "online";
    fs::create_directories(online);

    // A working remote: every archived file arrives under the profile's name.
    fs::path p = tmp.path() / "Büro Kopie";
    tavolin_test::make_profile(p, server, "kopie", "pw", {{"online_target_enabled", true}});
    ASSERT_EQ(std::system(("rclone --config '" + (p / "rclone.conf").string() + "' config create online alias remote '" +
                           online.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    server.append("kopie", "INBOX", "Subject: Angebot\r\nFrom: Eva <eva@example.org>\r\n\r\nText\r\n",
                  "01-Jan-2020 10:00:00 +0000");
    run(p);
    auto lines = activity(p);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3].rfind("Fertig. 1 Mail(s) geprüft, 1 archiviert.", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "Synchronisiere Online-Ziel ...");
    EXPECT_EQ(lines.back(), "Online-Synchronisierung abgeschlossen.");
    int copied = 0;
    for (auto& e : fs::recursive_directory_iterator(online / "Büro Kopie"))
        copied += e.is_regular_file() && e.path().extension() == ".eml";
    EXPECT_EQ(copied, 1);

    // No remote configured: a warning, and the run still succeeds.
    fs::path q = tmp.path() / "fehlt";
    tavolin_test::make_profile(q, server, "fehlt", "pw", {{"online_target_enabled", true}});
    server.append("fehlt", "INBOX", "Subject: x\r\n\r\ny\r\n", "01-Jan-2020 10:00:00 +0000");
    EXPECT_NO_THROW(run(q));
    EXPECT_EQ(activity(q).back().rfind("WARNUNG: Online-Synchronisierung fehlgeschlagen: rclone-Fehler (copy ", 0), 0u)
        << activity(q).back();

    // Switched off in the profile, or a dry run: no online lines at all.
    fs::path r = tmp.path() / "aus";
    tavolin_test::make_profile(r, server, "aus", "pw", {{"online_target_enabled", false}});
    run(r);
    run(p, true);
    EXPECT_EQ(activity(r).back(), "Fertig. 0 Mail(s) geprüft, 0 archiviert.");
    EXPECT_EQ(activity(p).back(), "[Testlauf] Fertig. 0 Mail(s) geprüft, 0 archiviert.");
}
