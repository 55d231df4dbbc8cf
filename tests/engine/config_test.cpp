// Profile configuration, passwords and the activity log.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"
#include "tests/support/tempdir.hpp"

using namespace engine;

namespace {
// Reads, converts and writes a profile's settings, and checks its stored passwords and activity
// log. load_config lays config.json over the defaults and throws for a file it cannot use;
// config_int and config_bool convert a member where it is needed, and format_config_json gives the
// text to be stored. Tests that need files have a temporary profile directory each. This helper
// replaces a file there byte for byte, so one directory can serve a whole list of broken contents.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
}  // namespace

TEST(LoadConfig, DefaultsAndOverlay) {
    tavolin_test::TempDir tmp;
    Config cfg = load_config(tmp.path());
    EXPECT_EQ(cfg, DEFAULT_CONFIG);
    std::vector<std::string> keys;
    for (auto it = cfg.begin(); it != cfg.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"imap_server", "imap_port", "username", "inbox_folder", "sent_folder",
                                              "trash_folder", "empty_trash_after_move", "archive_after_days",
                                              "target_dir", "delete_after_years_enabled", "delete_after_years",
                                              "online_target_enabled", "online_target_type", "online_webserver_url",
                                              "online_webserver_username"}));
    EXPECT_EQ(cfg["imap_port"], 993);
    EXPECT_EQ(cfg["trash_folder"], "INBOX.Trash");
    EXPECT_EQ(cfg["archive_after_days"], 90);

    // Three members are given and the rest come from the defaults, as inbox_folder shows. The port
    // is a string here and config_int still yields 1993; zusatz comes first in the file and last
    // in the result.
    write(tmp.path() / "config.json", "{\"zusatz\": [1, 2], \"imap_server\": \"mail.example.org\", \"imap_port\": \"1993\"}");
    cfg = load_config(tmp.path());
    EXPECT_EQ(cfg["imap_server"], "mail.example.org");
    EXPECT_EQ(config_int(cfg, "imap_port"), 1993);
    EXPECT_EQ(cfg["inbox_folder"], "INBOX");
    EXPECT_EQ(std::prev(cfg.end()).key(), "zusatz");  // unknown members travel at the end
    EXPECT_EQ(cfg["zusatz"], Config::parse("[1, 2]"));
}

TEST(LoadConfig, BrokenFilesGoToTheCaller) {
    tavolin_test::TempDir tmp;
    const std::string file = "config.json (" + tavolin::u8string(tmp.path() / "config.json") + ")";
    // An empty message means that the kind alone is compared. Positions are counted in two ways:
    // in {nicht json the n is taken for the start of null and the i fails as character 3, counted
    // from 1, while 0xff has 17 bytes before it and is at position 17, counted from 0. The last
    // content is valid JSON after 17 MiB of blanks and fails by size alone.
    struct Case {
        std::string content, kind, message;
    } cases[] = {
        {"{nicht json", "JSONDecodeError", file + " ist kein gültiges JSON: Fehler bei Zeichen 3."},
        {"{\"imap_port\": 993", "JSONDecodeError", file + " ist kein gültiges JSON: unerwartetes Ende des Textes."},
        {"[1, 2]", "ValueError", ""},
        {"{\"imap_server\": \"\xff\"}", "UnicodeDecodeError",
         "Die Datei " + tavolin::u8string(tmp.path() / "config.json") + " ist kein gültiges UTF-8 (Byte 0xff an Position 17)."},
        // the library's own text never reaches the user
        {"{\"archive_after_days\": 1e400}", "JSONDecodeError",
         file + " ist kein gültiges JSON: eine Zahl liegt außerhalb des darstellbaren Bereichs."},
        // deep nesting crashed the engine (stack overflow while the value was copied)
        {"{\"x\": " + std::string(100000, '['), "JSONDecodeError",
         file + " ist kein gültiges JSON: mehr als 64 Ebenen verschachtelt."},
        {std::string(17u << 20, ' ') + "{}", "JSONDecodeError", file + " ist zu groß (höchstens 16 MiB)."},
    };
    for (const auto& c : cases) {
        write(tmp.path() / "config.json", c.content);
        try {
            load_config(tmp.path());
            ADD_FAILURE() << c.content.substr(0, 40);
        } catch (const tavolin::Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.content.substr(0, 40);
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
    // 64 levels are still read
    write(tmp.path() / "config.json", "{\"x\": " + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_TRUE(load_config(tmp.path()).contains("x"));
    // y alone uses up the 64 levels: the outer object and 63 arrays. One bracket counted from the
    // string in x would go over the limit, and the escaped quote checks that the string is not
    // taken to end there.
    write(tmp.path() / "config.json", "{\"x\": \"[[[[\\\"{{{{\", \"y\": " + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_TRUE(load_config(tmp.path()).contains("y"));  // brackets inside strings do not count
}

// Text is trimmed before it is read as a number, so " 7 " gives 7, while "x" throws. As a switch,
// false, 0, empty text and null are off; text that is not empty, such as "ja", is on.
TEST(ConfigValues, ConvertedWhereUsed) {
    Config cfg = Config::parse(R"({"a": 5, "b": " 7 ", "c": "x", "t": true, "f": false, "z": 0, "e": "", "n": null, "s": "ja"})");
    EXPECT_EQ(config_int(cfg, "a"), 5);
    EXPECT_EQ(config_int(cfg, "b"), 7);
    EXPECT_THROW(config_int(cfg, "c"), tavolin::ValueError);
    EXPECT_TRUE(config_bool(cfg, "t"));
    EXPECT_TRUE(config_bool(cfg, "s"));
    for (const char* k : {"f", "z", "e", "n"}) EXPECT_FALSE(config_bool(cfg, k)) << k;
}

TEST(ConfigValues, NumbersAreBoundedAndNeverWrap) {
    // Limits are tested on both sides, 36500 and 36501 for instance. Values beyond long long have
    // to be refused before conversion: 1e19 is above its maximum of about 9.2e18, and
    // 18446744073709551615 would wrap to -1. A fraction is cut off, 90.7 to 90.
    struct Case {
        const char* key;
        Config value;
        std::optional<long long> out;  // nullopt: ValueError
    } cases[] = {
        {"archive_after_days", 1, 1},
        {"archive_after_days", 36500, 36500},
        {"archive_after_days", 36501, std::nullopt},
        {"archive_after_days", 90.7, 90},
        {"archive_after_days", 1e19, std::nullopt},
        {"archive_after_days", -1e30, std::nullopt},
        {"archive_after_days", 18446744073709551615ULL, std::nullopt},
        {"archive_after_days", "99999999999999999999", std::nullopt},
        {"imap_port", 65535, 65535},
        {"imap_port", "65536", std::nullopt},
        {"imap_port", -993, std::nullopt},
        {"delete_after_years", 1000, 1000},
        {"delete_after_years", 1001, std::nullopt},
        {"other_number", 9223372036854775807LL, 9223372036854775807LL},  // no range outside the three
    };
    for (const auto& c : cases) {
        Config cfg{{c.key, c.value}};
        if (c.out) EXPECT_EQ(config_int(cfg, c.key), *c.out) << c.value.dump();
        else EXPECT_THROW(config_int(cfg, c.key), tavolin::ValueError) << c.value.dump();
    }
}

TEST(Passwords, ProtectedRoundTripAndAbsence) {
    tavolin_test::TempDir tmp;
    // A missing online password is an ordinary state and gives nullopt; a missing main password is
    // an error the caller has to handle.
    EXPECT_FALSE(load_online_password(tmp.path()).has_value());
    try {
        load_password(tmp.path());
        ADD_FAILURE();
    } catch (const tavolin::Error& e) {
        EXPECT_EQ(e.kind(), "FileNotFoundError");
    }
    write(tmp.path() / "cred.bin", dpapi::protect("Pässwörd \"ß\""));
    EXPECT_EQ(load_password(tmp.path()), "Pässwörd \"ß\"");
    write(tmp.path() / "online_cred.bin", dpapi::protect("webdav"));
    EXPECT_EQ(load_online_password(tmp.path()), "webdav");
    write(tmp.path() / "cred.bin", "kein geschützter Inhalt");
    EXPECT_THROW(load_password(tmp.path()), tavolin::Error);
}

TEST(ActivityLog, LineForm) {
    tavolin_test::TempDir tmp;
    log(tmp.path(), "Erste Zeile");
    log(tmp.path(), "Zweite – mit Umlaut ä");
    std::string text = tavolin::read_file(tmp.path() / "activity.log");
    std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  [^\r\n]+\r\n)");
    auto lines = tavolin::split_lines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find("\r\n") + 2), line));
    // The time stamp has 19 characters: 10 for the date, a blank and 8 for the time. Two blanks
    // follow, hence 19 here and 21 below.
    EXPECT_EQ(lines[1].substr(19), "  Zweite – mit Umlaut ä");
    EXPECT_THROW(log(tmp.path() / "fehlt", "x"), tavolin::FileNotFoundError);
    // An entry stays on one line: \n and \r\n each become a single blank.
    log(tmp.path(), "mehrzeilig:\nzweite\r\ndritte");
    EXPECT_EQ(tavolin::split_lines(tavolin::read_file(tmp.path() / "activity.log")).back().substr(21),
              "mehrzeilig: zweite dritte");
}

TEST(ConfigJson, WrittenForm) {
    Config cfg = Config::object();
    cfg["imap_server"] = "mail.example.org";
    cfg["imap_port"] = 993;
    cfg["target_dir"] = "D:\\Archiv\\Müller";
    cfg["empty_trash_after_move"] = false;
    // Members come in the order they were set, with CRLF line ends, doubled backslashes, the
    // umlaut as UTF-8 and no line break after the last brace.
    EXPECT_EQ(format_config_json(cfg),
              "{\r\n  \"imap_server\": \"mail.example.org\",\r\n  \"imap_port\": 993,\r\n"
              "  \"target_dir\": \"D:\\\\Archiv\\\\Müller\",\r\n  \"empty_trash_after_move\": false\r\n}");
}
