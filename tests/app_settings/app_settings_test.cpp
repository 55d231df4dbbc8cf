/*
 * Runs the settings getters and setters against a real QSettings store in a throwaway config
 * folder. A global object chooses that folder before main(), and the fixture empties the store
 * before each test, so no test sees values left by an earlier one. The tests put text in either
 * through the setters, through the raw _write_value, or through a second QSettings, and then
 * compare what the getters and _read_value give back. Writing raw text is what lets them store
 * malformed values that no setter would produce.
 */
#include "app_settings/app_settings.hpp"

#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/portable.hpp"

namespace {

// QSettings fixes its folder on first use, so the private config home is set before main().
struct PrivateConfigHome {
    std::string dir;
    PrivateConfigHome() {
        dir = tavolin_test::make_unique_dir("tavolin_settings_").string();
        tavolin_test::set_env("XDG_CONFIG_HOME", dir);
    }
} const config_home;

// The first name becomes a folder under the config home, which is why the tests look for
// "/Korvandt" there. QSettings cannot be copied, so returning it works only because the temporary
// is built directly in the caller.
QSettings raw_store() {
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, "Korvandt", "Tavolin");
}

class AppSettings : public ::testing::Test {
protected:
    void SetUp() override {
        QSettings s = raw_store();
        s.clear();
        // Synced before the folder is removed: a change still pending would be flushed when s is
        // destroyed at the end of SetUp and could bring the folder back.
        s.sync();
        std::filesystem::remove_all(config_home.dir + "/Korvandt");
    }
};

TEST_F(AppSettings, FirstStartGivesDefaultsAndWritesNothing) {
    EXPECT_FALSE(app_settings::get_saved_geometry());
    EXPECT_FALSE(app_settings::get_skipped_update_version());
    EXPECT_FALSE(app_settings::get_auto_interval_enabled());
    EXPECT_EQ(app_settings::get_auto_interval_minutes(), 60);
    EXPECT_FALSE(app_settings::get_dark_mode());
    // Looked at before raw_store() opens a store of its own, so a folder found here could only
    // come from the getters.
    EXPECT_FALSE(std::filesystem::exists(config_home.dir + "/Korvandt"));
    EXPECT_TRUE(raw_store().allKeys().isEmpty());
}

TEST_F(AppSettings, StoredTextIsParsedByTheRuleOfEachValue) {
    struct Case {
        const char* name;
        const char* stored;
        std::string expected;  // what the getter gives, rendered as text; "<absent>" for none
    };
    // Picks the getter by setting name and renders its result as text, so one table can cover
    // numbers, booleans and optional strings.
    auto read = [](const std::string& name) -> std::string {
        if (name == "AutoIntervalMinutes") return std::to_string(app_settings::get_auto_interval_minutes());
        if (name == "DarkMode") return app_settings::get_dark_mode() ? "true" : "false";
        if (name == "AutoIntervalEnabled") return app_settings::get_auto_interval_enabled() ? "true" : "false";
        // Any name not handled above, apart from WindowGeometry, ends at the skipped version, so a
        // misspelled name in the table would test the wrong getter.
        auto v = name == "WindowGeometry" ? app_settings::get_saved_geometry()
                                           : app_settings::get_skipped_update_version();
        return v ? *v : "<absent>";
    };
    // Minutes may have blanks around them and a plus sign, but must be a whole number from 1 that
    // fits the type: " 42 " gives 42, while "0", "1.5" and 99999999999 fall back to 60. Switches
    // are stricter: only the exact text "1" is on, so " 1" and "01" are off. For the two texts,
    // empty means absent.
    const Case cases[] = {
        {"AutoIntervalMinutes", "15", "15"},
        {"AutoIntervalMinutes", " 42 ", "42"},
        {"AutoIntervalMinutes", "+7", "7"},
        {"AutoIntervalMinutes", "1", "1"},
        {"AutoIntervalMinutes", "0", "60"},
        {"AutoIntervalMinutes", "-5", "60"},
        {"AutoIntervalMinutes", "zehn", "60"},
        {"AutoIntervalMinutes", "", "60"},
        {"AutoIntervalMinutes", "1.5", "60"},
        {"AutoIntervalMinutes", "99999999999", "60"},
        {"DarkMode", "1", "true"},
        {"DarkMode", "0", "false"},
        {"DarkMode", "true", "false"},
        {"DarkMode", "yes", "false"},
        {"DarkMode", "01", "false"},
        {"DarkMode", " 1", "false"},
        {"AutoIntervalEnabled", "1", "true"},
        {"AutoIntervalEnabled", "true", "false"},
        {"WindowGeometry", "980x720+120+80", "980x720+120+80"},
        {"WindowGeometry", "", "<absent>"},
        {"WindowGeometry", "kaputt", "kaputt"},  // the window checks the form, not the store
        {"SkippedUpdateVersion", "1.21", "1.21"},
        {"SkippedUpdateVersion", "", "<absent>"},
    };
    for (const auto& c : cases) {
        app_settings::_write_value(c.name, c.stored);
        EXPECT_EQ(read(c.name), c.expected) << c.name << " = '" << c.stored << "'";
    }
}

TEST_F(AppSettings, SettersWriteTextAndGettersSeeTheLatestWrite) {
    app_settings::save_geometry("800x600-10+-0");
    // Reads the stored text, not the parsed value, so the format on disk is pinned down separately
    // from the getter.
    EXPECT_EQ(app_settings::_read_value("WindowGeometry"), "800x600-10+-0");
    app_settings::save_dark_mode(true);
    EXPECT_EQ(app_settings::_read_value("DarkMode"), "1");
    EXPECT_TRUE(app_settings::get_dark_mode());
    app_settings::save_dark_mode(false);
    EXPECT_EQ(app_settings::_read_value("DarkMode"), "0");
    app_settings::save_auto_interval_enabled(true);
    EXPECT_EQ(app_settings::_read_value("AutoIntervalEnabled"), "1");
    app_settings::save_auto_interval_minutes(5);
    EXPECT_EQ(app_settings::_read_value("AutoIntervalMinutes"), "5");
    app_settings::save_skipped_update_version("2.0-beta");
    EXPECT_EQ(app_settings::get_skipped_update_version(), "2.0-beta");

    // Another writer (a second QSettings, as another part of the program) is seen at once.
    {
        // The last stored value was "0", so a true result below can come only from this write. The
        // block ends the second QSettings before the getter runs.
        QSettings s = raw_store();
        s.setValue("DarkMode", "1");
        s.sync();
    }
    EXPECT_TRUE(app_settings::get_dark_mode());
}

TEST_F(AppSettings, InvalidMinutesAreNotRewritten) {
    app_settings::_write_value("AutoIntervalMinutes", "abc");
    EXPECT_EQ(app_settings::get_auto_interval_minutes(), 60);
    // The fallback to 60 applies only to the value returned; reading must leave the stored text
    // alone.
    EXPECT_EQ(app_settings::_read_value("AutoIntervalMinutes"), "abc");
}

TEST_F(AppSettings, AWriteThatCannotBeStoredIsReported) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test body, so nothing below it runs on Windows.
    GTEST_SKIP() << "the settings live in the registry, which has no folder to block";
#endif
    // A plain file where the settings folder belongs: no write can succeed, even as root.
    { std::FILE* f = std::fopen((config_home.dir + "/Korvandt").c_str(), "w"); std::fclose(f); }
    EXPECT_THROW(app_settings::save_dark_mode(true), tavolin::OSError);
    // Clears the path again, so that later code in this process can create the folder.
    std::filesystem::remove(config_home.dir + "/Korvandt");
}

}  // namespace
