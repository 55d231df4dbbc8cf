/*
 * Exercises the transfer of a mail profile as an encrypted file: export, import, conversion of the
 * imported settings and saving them as a new profile folder. The fixture lays out a profile with
 * config.json and cred.bin in a temporary folder. export_profile turns it into a JSON envelope of
 * format, salt and token; import_profile_data derives the key from passphrase and salt, decrypts
 * the token and hands back the payload that save_imported_profile writes out. Failures are told
 * apart by exception type and mostly by exact German text, so rewording a message breaks tests
 * here. The interop test holds the format against Python's cryptography module and is skipped
 * where that is absent.
 */
#include "profile_transfer/profile_transfer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "common/fs.hpp"
#include "dpapi/dpapi.hpp"
#include "engine/engine.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/portable.hpp"

namespace pt = profile_transfer;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const std::string PASSWORD = "Pässwört 😀 ";  // trailing blank is part of it
const std::string PASSPHRASE = "Grüße – geheim ";

// Gives each test its own profile folder and its own data folder for the dpapi substitute, so keys
// and files of one test cannot reach another. The profile is rebuilt in SetUp, which lets tests
// damage or delete its files freely.
class ProfileTransferTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to come before the protect() call below: off Windows the substitute keeps its key
        // under this folder, and a blob made under another folder cannot be opened later.
        tavolin_test::set_env("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
        profile_ = tmp_.path() / "Profiles" / "Büro";
        fs::create_directories(profile_);
        // Members out of order, one missing (sent_folder), two extra ones.
        tavolin::write_file_replace(profile_ / "config.json",
                                    "{\r\n  \"extra_note\": \"Zweigstelle Köln 😀\",\r\n"
                                    "  \"imap_server\": \"mail.müller.de\",\r\n  \"imap_port\": \"143\",\r\n"
                                    "  \"username\": \"anna@müller.de\",\r\n  \"target_dir\": \"D:\\\\Ärchiv\",\r\n"
                                    "  \"zz_list\": [1, 2.5, null, {\"k\": \"ß\"}]\r\n}");
        // The blob belongs to the user and data folder in force at this moment.
        // ExportPassesProfileErrorsOn replaces it with a foreign one to provoke the decryption
        // error.
        tavolin::write_file_replace(profile_ / "cred.bin", dpapi::protect(PASSWORD));
    }
    void TearDown() override { tavolin_test::unset_env("XDG_DATA_HOME"); }

    tavolin_test::TempDir tmp_{"tavolin-transfer-"};
    fs::path profile_;
};

// Reduces an import to one string that the tables can compare. A ProfileTransferError yields its
// bare message, another exception gets the prefix "anderer Fehler: ", and success yields "kein
// Fehler", so an error of the wrong type cannot pass for the expected one even if its text is the
// same.
std::string import_failure(std::string_view data, std::string_view passphrase = PASSPHRASE) {
    try {
        pt::import_profile_data(data, passphrase);
    } catch (const pt::ProfileTransferError& e) {
        EXPECT_EQ(e.kind(), "ProfileTransferError");
        return e.what();
    } catch (const std::exception& e) {
        return std::string("anderer Fehler: ") + tavolin::error_detail(e);
    }
    return "kein Fehler";
}

// A file as the program would write it, but around any payload text.
std::string file_around(const std::string& payload, const std::string& passphrase = PASSPHRASE) {
    // Sixteen bytes, the length a real export uses. A fixed salt is enough here because the tests
    // using this helper look only at how the decrypted payload is handled.
    const std::string salt = "0123456789abcdef";
    Json env = Json::object();
    env["format"] = pt::FILE_FORMAT;
    env["salt"] = pt::b64encode(salt);
    // The key must come from the same salt that the envelope carries, otherwise the import stops
    // at the passphrase check and never reaches the payload under test.
    env["token"] = pt::fernet::encrypt(pt::_derive_key(passphrase, salt), payload);
    return env.dump(2);
}

// load_config serves as the yardstick: the exported config is the loaded one with defaults filled
// in, not the raw text of config.json. The file leaves out sent_folder, for example, yet the
// payload contains it.
TEST_F(ProfileTransferTest, RoundTripKeepsConfigAndPassword) {
    const std::string file = pt::export_profile(profile_, PASSPHRASE);
    const Json payload = pt::import_profile_data(file, PASSPHRASE);
    EXPECT_EQ(payload.at("password"), PASSWORD);
    const Json expected = engine::load_config(profile_);
    // Comparing the dumps also tells 1 from 1.0, which == on JSON values treats as equal.
    EXPECT_EQ(payload.at("config").dump(), expected.dump());  // same members, same order
    EXPECT_EQ(payload.at("config").at("imap_server"), "mail.müller.de");
    EXPECT_EQ(payload.at("config").at("extra_note"), "Zweigstelle Köln 😀");
    // The defaults first, then the extra members in the file's order.
    std::vector<std::string> keys;
    for (auto it = payload.at("config").begin(); it != payload.at("config").end(); ++it) keys.push_back(it.key());
    // Fifteen default members plus extra_note and zz_list. This is an ASSERT because keys[15] and
    // keys[16] below would read past the end of a shorter list.
    ASSERT_EQ(keys.size(), 17u);
    EXPECT_EQ(keys.front(), "imap_server");
    EXPECT_EQ(keys[15], "extra_note");
    EXPECT_EQ(keys[16], "zz_list");
}

TEST_F(ProfileTransferTest, FileShape) {
    const std::string file = pt::export_profile(profile_, PASSPHRASE);
    // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xC3 would be
    // negative and pass the comparison.
    for (unsigned char c : file) ASSERT_LT(c, 0x80);
    EXPECT_EQ(file.find('\r'), std::string::npos);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '}');
    // 16 salt bytes are 128 bits, which take 22 Base64 characters and two '='. A Fernet token
    // starts with the byte 0x80 and a 64-bit big-endian time; while the time fits in 32 bits the
    // next four bytes are zero, which gives the fixed start gAAAAA.
    const std::regex shape(
        "\\{\n  \"format\": \"Tavolin-Profil-v1\",\n  \"salt\": \"[A-Za-z0-9+/]{22}==\",\n"
        "  \"token\": \"gAAAAA[A-Za-z0-9_=-]+\"\n\\}");
    EXPECT_TRUE(std::regex_match(file, shape)) << file;
    const Json env = Json::parse(file);
    EXPECT_EQ(pt::b64decode(env["salt"].get<std::string>())->size(), 16u);
}

// Each export draws a new salt, so the same passphrase leads to another key and another token.
// Only the decrypted payloads can be compared, never the files themselves.
TEST_F(ProfileTransferTest, TwoExportsDifferButImportAlike) {
    const std::string a = pt::export_profile(profile_, PASSPHRASE);
    const std::string b = pt::export_profile(profile_, PASSPHRASE);
    const Json ea = Json::parse(a), eb = Json::parse(b);
    EXPECT_NE(ea["salt"], eb["salt"]);
    EXPECT_NE(ea["token"], eb["token"]);
    EXPECT_EQ(pt::import_profile_data(a, PASSPHRASE), pt::import_profile_data(b, PASSPHRASE));
}

// Fixes the exact bytes that get encrypted: blanks after ',' and ':', members in insertion order,
// and everything outside printable ASCII escaped. U+1F600 becomes the pair d83d de00: 0x1F600 -
// 0x10000 = 0xF600, whose upper ten bits are 0x3D and lower ten bits 0x200.
TEST(PayloadText, OneLineAsciiWithEscapes) {
    Json cfg = Json::object();
    cfg["server"] = "mäil\t\"x\"\\";
    cfg["port"] = 993;
    cfg["n"] = Json::array({1, 2.5, nullptr, true});
    cfg["nested"] = Json::object({{"ß", Json::object()}, {"e", Json::array()}});
    cfg["del"] = std::string("\x7f\x01", 2);
    EXPECT_EQ(pt::_payload_text(cfg, "😀€"),
              "{\"config\": {\"server\": \"m\\u00e4il\\t\\\"x\\\"\\\\\", \"port\": 993, "
              "\"n\": [1, 2.5, null, true], \"nested\": {\"\\u00df\": {}, \"e\": []}, "
              "\"del\": \"\\u007f\\u0001\"}, \"password\": \"\\ud83d\\ude00\\u20ac\"}");
}

// 32 key bytes give 44 characters: ten full groups of three bytes, then two bytes that need one
// '='. The blank after "geheim" must change the key, since trimming would let two different
// passphrases open the same file.
TEST(DeriveKey, KeyFormAndPassphraseTakenAsIs) {
    const std::string salt(16, '\x01');
    const std::string k = pt::_derive_key("geheim", salt);
    EXPECT_EQ(k.size(), 44u);
    EXPECT_EQ(k.back(), '=');
    EXPECT_EQ(pt::urlsafe_b64decode(k)->size(), 32u);
    EXPECT_EQ(k, pt::_derive_key("geheim", salt));
    EXPECT_NE(k, pt::_derive_key("geheim ", salt));
    EXPECT_NE(k, pt::_derive_key("geheim", std::string(16, '\x02')));
}

TEST_F(ProfileTransferTest, ImportFailures) {
    const std::string good = pt::export_profile(profile_, PASSPHRASE);
    const Json env = Json::parse(good);
    // Builds a damaged file from a copy of the good envelope, so each table row differs from a
    // working file in the one member it names and the rows do not affect one another.
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json e = env;
        change(e);
        return e.dump(2);
    };
    const std::string salt = env["salt"], token = env["token"];
    // Replaces one character by another letter of the Base64 alphabet, and by a different one even
    // if it was 'A' already. The text still decodes, so the failure comes from the changed bytes
    // and not from the encoding.
    const auto flip = [](std::string s, std::size_t i) {
        s[i] = s[i] == 'A' ? 'B' : 'A';
        return s;
    };
    // Byte order mark and a zero byte after each character make this UTF-16 little endian.
    // Widening byte by byte is correct only because an export is pure ASCII, as FileShape checks.
    std::string utf16 = "\xff\xfe";
    for (char c : good) {
        utf16 += c;
        utf16 += '\0';
    }
    // The first message covers a file that is not a proper envelope and a decrypted payload of the
    // wrong shape. The second covers a token that the derived key does not open, where a wrong
    // passphrase and a damaged file cannot be told apart.
    const std::string invalid = pt::MSG_NOT_A_PROFILE_FILE, wrong = pt::MSG_WRONG_PASSPHRASE;
    struct Case {
        const char* what;
        std::string data;
        std::string passphrase;
        std::string message;
    };
    // The good salt has 24 characters, 22 of data and "==". Cutting it to 23 leaves one '=' too
    // few; 22 characters plus "A" make 23 data characters without the '=' they need. The wrong
    // passphrase lacks just the final blank. Character 60 of the token falls in byte 45, past the
    // 25 bytes of version, time and IV, so the ciphertext changes. A token of "%%%" counts as a
    // wrong passphrase, while one with a non-ASCII character makes the file invalid.
    const std::vector<Case> cases = {
        {"empty file", "", PASSPHRASE, invalid},
        {"other encoding", utf16, PASSPHRASE, invalid},
        {"latin-1 byte", "{\"format\": \"Tavolin-Profil-v1\", \"x\": \"\xe4\"}", PASSPHRASE, invalid},
        {"byte order mark", "\xEF\xBB\xBF" + good, PASSPHRASE, invalid},
        {"not JSON", "format=Tavolin-Profil-v1", PASSPHRASE, invalid},
        {"JSON array", "[1, 2]", PASSPHRASE, invalid},
        {"ordinary config.json", tavolin::read_file(profile_ / "config.json"), PASSPHRASE, invalid},
        {"other version", with([](Json& e) { e["format"] = "Tavolin-Profil-v2"; }), PASSPHRASE, invalid},
        {"format missing", with([](Json& e) { e.erase("format"); }), PASSPHRASE, invalid},
        {"format not text", with([](Json& e) { e["format"] = 1; }), PASSPHRASE, invalid},
        {"salt missing", with([](Json& e) { e.erase("salt"); }), PASSPHRASE, invalid},
        {"salt not text", with([](Json& e) { e["salt"] = Json::array(); }), PASSPHRASE, invalid},
        {"salt wrong padding", with([&](Json& e) { e["salt"] = salt.substr(0, 23); }), PASSPHRASE, invalid},
        {"salt one char over", with([&](Json& e) { e["salt"] = salt.substr(0, 22) + "A"; }), PASSPHRASE, invalid},
        {"salt not ASCII", with([&](Json& e) { e["salt"] = salt + "ä"; }), PASSPHRASE, invalid},
        {"token missing", with([](Json& e) { e.erase("token"); }), PASSPHRASE, invalid},
        {"token not text", with([](Json& e) { e["token"] = nullptr; }), PASSPHRASE, invalid},
        {"token not ASCII", with([&](Json& e) { e["token"] = token + "é"; }), PASSPHRASE, invalid},
        {"wrong passphrase", good, "Grüße – geheim", wrong},
        {"changed salt", with([&](Json& e) { e["salt"] = flip(salt, 3); }), PASSPHRASE, wrong},
        {"changed token", with([&](Json& e) { e["token"] = flip(token, 60); }), PASSPHRASE, wrong},
        {"truncated token", with([&](Json& e) { e["token"] = token.substr(0, token.size() - 8); }), PASSPHRASE, wrong},
        {"token not Base64", with([](Json& e) { e["token"] = "%%%"; }), PASSPHRASE, wrong},
        {"payload not an object", file_around("[\"config\", \"password\"]"), PASSPHRASE, invalid},
        {"payload without password", file_around("{\"config\": {}}"), PASSPHRASE, invalid},
        {"payload without config", file_around("{\"password\": \"x\"}"), PASSPHRASE, invalid},
        {"config not an object", file_around("{\"config\": [], \"password\": \"x\"}"), PASSPHRASE, invalid},
        {"password not text", file_around("{\"config\": {}, \"password\": 5}"), PASSPHRASE, invalid},
        // deep nesting crashed the import before the passphrase was checked
        {"deeply nested envelope", std::string(100000, '['), PASSPHRASE, invalid},
        {"deeply nested member", "{\"format\": " + std::string(100000, '{'), PASSPHRASE, invalid},
        {"larger than any transfer file", std::string(pt::MAX_FILE_BYTES + 1, '['), PASSPHRASE, invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(import_failure(c.data, c.passphrase), c.message) << c.what;
}

TEST_F(ProfileTransferTest, ImportAcceptsWhatTheFormatAllows) {
    const std::string good = pt::export_profile(profile_, PASSPHRASE);
    Json env = Json::parse(good);
    // Foreign characters inside the salt are skipped.
    std::string salt = env["salt"];
    // None of the three characters belongs to the Base64 alphabet. The decoder has to drop them
    // before it counts padding, and must arrive at the same 16 bytes, or the key would differ and
    // the token would not open.
    salt.insert(8, "\n *");
    env["salt"] = salt;
    EXPECT_EQ(pt::import_profile_data(env.dump(), PASSPHRASE).at("password"), PASSWORD);
    // Members in another order, extra members, other white space.
    Json reordered = Json::object();
    // Token first and format last, with an unknown member between: the import has to look members
    // up by name and may not depend on their position. The salt taken over here still holds the
    // foreign characters from above.
    reordered["token"] = env["token"];
    reordered["extra"] = 1;
    reordered["salt"] = env["salt"];
    reordered["format"] = env["format"];
    EXPECT_EQ(pt::import_profile_data(reordered.dump(), PASSPHRASE).at("password"), PASSWORD);
    // A token of any age: time stamp 1 (1970) and one far in the future.
    for (std::uint64_t ts : {std::uint64_t{1}, std::uint64_t{4102444800}}) {
        const std::string s = "0123456789abcdef";
        Json old = Json::object();
        old["format"] = pt::FILE_FORMAT;
        old["salt"] = pt::b64encode(s);
        // encrypt_at takes the time as an argument where encrypt uses its own, which makes tokens
        // of a chosen age possible. The import must not apply an age limit or refuse a time that
        // lies ahead of the clock.
        old["token"] = pt::fernet::encrypt_at(pt::_derive_key(PASSPHRASE, s),
                                              "{\"config\": {\"username\": \"alt\"}, \"password\": \"p\", \"x\": 1}",
                                              ts, std::string(16, '\x07'));
        const Json payload = pt::import_profile_data(old.dump(2), PASSPHRASE);
        // No defaults are filled in at this stage and the extra payload member "x" does no harm.
        // Completing and checking the settings is left to imported_profile_record.
        EXPECT_EQ(payload.at("config").dump(), "{\"username\":\"alt\"}");  // returned as stored
        EXPECT_EQ(payload.at("password"), "p");
    }
}

TEST_F(ProfileTransferTest, PayloadThatIsNotJsonIsAnOrdinaryError) {
    // These payloads decrypt correctly, so the passphrase was right and the fault lies in the
    // content. Text after the closing brace counts as an error, and so does 1e400, which is valid
    // JSON grammar but too large for a double.
    for (const std::string& payload : {std::string("kein JSON"), std::string("{\"config\": {}, \"password\": \"x\"} x"),
                                      std::string(),
                                      std::string("{\"config\": {\"archive_after_days\": 1e400}, \"password\": \"x\"}")}) {
        try {
            pt::import_profile_data(file_around(payload), PASSPHRASE);
            ADD_FAILURE() << "kein Fehler";
        } catch (const pt::ProfileTransferError& e) {
            ADD_FAILURE() << e.what();
        } catch (const tavolin::JSONDecodeError& e) {
            EXPECT_EQ(e.kind(), "JSONDecodeError");
            // The JSON library starts its own messages with "[json.exception"; that text must be
            // replaced before the error leaves the import.
            EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << e.what();
        }
    }
    // The byte 0xFF cannot occur in UTF-8. This payload also lacks "config", so getting the
    // decoding error shows that the encoding is checked before the members are.
    EXPECT_THROW(pt::import_profile_data(file_around("{\"password\": \"\xff\"}"), PASSPHRASE),
                 tavolin::UnicodeDecodeError);
    // a deeply nested payload gets the reader's German message
    try {
        // The brackets are never closed either, but the depth limit of 64 is reached first and
        // decides the message.
        pt::import_profile_data(file_around("{\"config\": " + std::string(1000, '[')), PASSPHRASE);
        ADD_FAILURE() << "kein Fehler";
    } catch (const tavolin::JSONDecodeError& e) {
        EXPECT_STREQ(e.what(),
                     "Der entschlüsselte Inhalt der Profildatei ist kein gültiges JSON: mehr als 64 Ebenen verschachtelt.");
    }
}

TEST_F(ProfileTransferTest, OversizedFileIsRefusedUnread) {
    tavolin_test::TempDir tmp;
    const auto big = tmp.path() / "gross.tavolin-profil";
    {
        // The inner block closes the stream before the file is read; otherwise the last byte could
        // still sit in the buffer and the file would not yet exceed the limit.
        std::ofstream f(big, std::ios::binary);
        f.seekp(static_cast<std::streamoff>(pt::MAX_FILE_BYTES));  // sparse: 16 MiB + 1 byte
        f.put('[');
    }
    try {
        pt::read_transfer_file(big);
        ADD_FAILURE() << "kein Fehler";
    } catch (const pt::ProfileTransferError& e) {
        EXPECT_STREQ(e.what(), pt::MSG_NOT_A_PROFILE_FILE);
    }
    const std::string good = pt::export_profile(profile_, PASSPHRASE);
    tavolin::write_file_replace(tmp.path() / "gut.tavolin-profil", good);
    // A file within the limit comes back byte for byte, with no change of line ends.
    EXPECT_EQ(pt::read_transfer_file(tmp.path() / "gut.tavolin-profil"), good);
}

// Faults of the profile itself keep their own exception types and are not turned into
// ProfileTransferError, so a caller of export_profile has to handle both kinds.
TEST_F(ProfileTransferTest, ExportPassesProfileErrorsOn) {
    fs::remove(profile_ / "cred.bin");
    EXPECT_THROW(pt::export_profile(profile_, PASSPHRASE), tavolin::FileNotFoundError);
    // A cred.bin of another user (the substitute's users are data folders).
#ifndef _WIN32
    tavolin_test::set_env("XDG_DATA_HOME", (tmp_.path() / "xdg-anderer").string());
    // Under the other data folder the substitute works with another key. Switching back afterwards
    // makes this blob unreadable for the export, just like one from a different Windows account.
    tavolin::write_file_replace(profile_ / "cred.bin", dpapi::protect("fremd"));
    tavolin_test::set_env("XDG_DATA_HOME", (tmp_.path() / "xdg").string());
#else
    tavolin::write_file_replace(profile_ / "cred.bin", "kein Blob dieses Benutzers");
#endif
    EXPECT_THROW(pt::export_profile(profile_, PASSPHRASE), tavolin::WindowsError);
    tavolin::write_file_replace(profile_ / "config.json", "{kaputt");
    // cred.bin still holds the unreadable blob, so a JSONDecodeError here instead of a
    // WindowsError shows that the export reads config.json before it decrypts the password.
    EXPECT_THROW(pt::export_profile(profile_, PASSPHRASE), tavolin::JSONDecodeError);
}

// ---- interop with python3-cryptography -----------------------------------------------------

std::optional<std::string> python() {
    // Takes the first interpreter that can really import the module, trying the system one before
    // whatever is first in PATH, which may be an environment without cryptography. With no match
    // the result is nullopt and the caller skips its test.
    for (const char* p : {"/usr/bin/python3", "python3"}) {
        const std::string cmd = std::string(p) + " -c 'import cryptography.fernet' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) == 0) return std::string(p);
    }
    return std::nullopt;
}

// Hands the request to the script on standard input and parses what it prints. Both files have
// fixed names in dir, so calls must run one after another. The paths stand in single quotes and
// therefore must not contain one themselves. If the script fails, the check is recorded but
// parsing goes on, and an incomplete answer then throws.
Json run_interop(const std::string& py, const fs::path& dir, const Json& request) {
    const fs::path in = dir / "request.json", out = dir / "answer.json";
    tavolin::write_file_replace(in, request.dump());
    const std::string cmd = py + " '" + TAVOLIN_TRANSFER_INTEROP + "' < '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Json::parse(tavolin::read_file(out));
}

TEST_F(ProfileTransferTest, InteropWithPythonCryptography) {
    const auto py = python();
    if (!py) GTEST_SKIP() << "python3 mit dem Modul cryptography fehlt (Debian: python3-cryptography)";

    // Ours -> Python: decrypts, and the payload bytes are exactly what json.dumps writes.
    const std::string ours = pt::export_profile(profile_, PASSPHRASE);
    const Json opened = run_interop(*py, tmp_.path(), {{"op", "import"}, {"file", ours}, {"passphrase", PASSPHRASE}});
    // The script reports whether the decrypted text is the canonical form; on failure the text
    // itself is printed, since the difference may be a single blank or escape.
    EXPECT_TRUE(opened.at("canonical").get<bool>()) << opened.at("payload_text");
    EXPECT_EQ(opened.at("payload").at("password"), PASSWORD);
    EXPECT_EQ(opened.at("payload").at("config").dump(), engine::load_config(profile_).dump());

    // Python -> ours.
    Json cfg = engine::load_config(profile_);
    // A value that the profile on disk does not have, so the import below cannot pass by returning
    // the local settings.
    cfg["username"] = "jörg@beispiel.de";
    const Json made = run_interop(
        *py, tmp_.path(), {{"op", "export"}, {"config", cfg}, {"password", PASSWORD}, {"passphrase", PASSPHRASE}});
    const std::string theirs = made.at("file");
    const Json payload = pt::import_profile_data(theirs, PASSPHRASE);
    EXPECT_EQ(payload.at("password"), PASSWORD);
    EXPECT_EQ(payload.at("config").dump(), cfg.dump());
    EXPECT_EQ(import_failure(theirs, "falsch"), pt::MSG_WRONG_PASSPHRASE);
    // Same file shape from both.
    EXPECT_EQ(theirs.substr(0, 40), ours.substr(0, 40));

    // Same key for the same passphrase and salt.
    const std::string salt = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff";
    const std::string salt16(salt.data(), 16);
    const Json key = run_interop(*py, tmp_.path(),
                                 {{"op", "derive"}, {"passphrase", PASSPHRASE}, {"salt", pt::b64encode(salt16)}});
    EXPECT_EQ(key.at("key"), pt::_derive_key(PASSPHRASE, salt16));
}

// ---- the record an import saves ------------------------------------------------------------

TEST(ImportedRecord, FillsAndConvertsLikeTheForm) {
    struct Case {
        const char* what;
        Json imported;
        std::string record;  // compact JSON of the record
    };
    // The default folder is taken from the engine and dumped through Json below, so backslashes in
    // it are escaped just as in the record.
    const std::string def_target = engine::DEFAULT_CONFIG.at("target_dir");
    // A text that is empty after trimming falls back to its default: inbox_folder "  " becomes
    // INBOX. online_target_type is the exception that keeps its blanks. Both switches for online
    // target and purge end up false even if the file sets them, yet " +7 " years is still kept as
    // 7. Unreadable years such as "viele" turn into the default 10, which is allowed only while
    // the purge is off in the file.
    const std::vector<Case> cases = {
        {"nothing given", Json::object(),
         "{\"imap_server\":\"\",\"imap_port\":993,\"username\":\"\",\"inbox_folder\":\"INBOX\",\"sent_folder\":\"\","
         "\"trash_folder\":\"INBOX.Trash\",\"empty_trash_after_move\":false,\"archive_after_days\":90,"
         "\"target_dir\":" + Json(def_target).dump() + ",\"online_target_enabled\":false,"
         "\"online_target_type\":\"google_drive\",\"online_webserver_url\":\"\",\"online_webserver_username\":\"\","
         "\"delete_after_years_enabled\":false,\"delete_after_years\":10}"},
        {"texts trimmed, numbers as text, switches by truth value, online and purge off, extras dropped",
         Json{{"delete_after_years", " +7 "}, {"imap_server", "  mail.müller.de "}, {"imap_port", " 143"},
              {"username", " anna "}, {"inbox_folder", "  "}, {"sent_folder", " Gesendet "},
              {"trash_folder", ""}, {"empty_trash_after_move", "ja"}, {"archive_after_days", 30},
              {"target_dir", " D:\\Ärchiv "}, {"online_target_enabled", true}, {"online_target_type", " onedrive "},
              {"online_webserver_url", " https://dav.example/ "}, {"online_webserver_username", nullptr},
              {"delete_after_years_enabled", 1}, {"extra", "weg"}},
         "{\"imap_server\":\"mail.müller.de\",\"imap_port\":143,\"username\":\"anna\",\"inbox_folder\":\"INBOX\","
         "\"sent_folder\":\"Gesendet\",\"trash_folder\":\"INBOX.Trash\",\"empty_trash_after_move\":true,"
         "\"archive_after_days\":30,\"target_dir\":\"D:\\\\Ärchiv\",\"online_target_enabled\":false,"
         "\"online_target_type\":\" onedrive \",\"online_webserver_url\":\"https://dav.example/\","
         "\"online_webserver_username\":\"\",\"delete_after_years_enabled\":false,\"delete_after_years\":7}"},
        {"years not a number while the purge is off",
         Json{{"delete_after_years", "viele"}, {"delete_after_years_enabled", ""}, {"empty_trash_after_move", 0}},
         "{\"imap_server\":\"\",\"imap_port\":993,\"username\":\"\",\"inbox_folder\":\"INBOX\",\"sent_folder\":\"\","
         "\"trash_folder\":\"INBOX.Trash\",\"empty_trash_after_move\":false,\"archive_after_days\":90,"
         "\"target_dir\":" + Json(def_target).dump() + ",\"online_target_enabled\":false,"
         "\"online_target_type\":\"google_drive\",\"online_webserver_url\":\"\",\"online_webserver_username\":\"\","
         "\"delete_after_years_enabled\":false,\"delete_after_years\":10}"},
    };
    for (const auto& c : cases) EXPECT_EQ(pt::imported_profile_record(c.imported).dump(), c.record) << c.what;
}

TEST(ImportedRecord, RefusesWhatTheFormWouldRefuse) {
    struct Case {
        Json imported;
        std::string message;
    };
    // These texts are for values that are not a whole number of at least 1. A whole number above
    // the upper limit gets a different text that names the range.
    const std::string days = "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl ab 1 eingeben.";
    const std::string years = "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl ab 1 eingeben.";
    const std::string port = "Bitte einen gültigen Port eingeben.";
    const std::string trash = "Der Papierkorb-Ordner darf nicht mit dem Posteingang- oder Gesendet-Ordner identisch sein.";
    // 90.0 is refused although its value is whole, because only integers and integer texts count.
    // The years are checked when the file switches the purge on, even though the record would
    // switch it off. 4294968289 is 2^32 + 993 and would pass as port 993 if cut to 32 bits before
    // the range check. The folder clash is tested after trimming and defaults: an empty
    // inbox_folder becomes INBOX and then collides with a trash folder INBOX.
    const std::vector<Case> cases = {
        {{{"archive_after_days", 0}}, days},
        {{{"archive_after_days", "-3"}}, days},
        {{{"archive_after_days", ""}}, days},
        {{{"archive_after_days", 90.0}}, days},
        {{{"delete_after_years_enabled", true}, {"delete_after_years", 0}}, years},
        {{{"imap_port", "imap"}}, port},
        {{{"imap_port", 993.5}}, port},
        // A handed-over file is bounded as the form is: 2147483647 days searched before tomorrow.
        {{{"archive_after_days", 2147483647}}, "Bitte bei 'Mails archivieren nach (Tagen)' eine ganze Zahl von 1 bis 36500 eingeben."},
        {{{"archive_after_days", 1e300}}, days},
        {{{"archive_after_days", 18446744073709551615ULL}}, days},
        {{{"delete_after_years_enabled", true}, {"delete_after_years", 5000}},
         "Bitte bei 'Endgültig löschen nach (Jahren)' eine ganze Zahl von 1 bis 1000 eingeben."},
        {{{"imap_port", 4294968289LL}}, port},
        {{{"imap_port", 0}}, port},
        {{{"trash_folder", "INBOX"}, {"inbox_folder", ""}}, trash},
        {{{"trash_folder", "Gesendet"}, {"sent_folder", " Gesendet"}}, trash},
    };
    for (const auto& c : cases) {
        try {
            pt::imported_profile_record(c.imported);
            ADD_FAILURE() << c.imported.dump();
        } catch (const tavolin::ValueError& e) {
            EXPECT_EQ(e.what(), c.message) << c.imported.dump();
        }
    }
    // Case differs: no clash.
    EXPECT_NO_THROW(pt::imported_profile_record({{"trash_folder", "inbox"}}));
}

// A name of blanks gives nullopt, which means "no name", while a forbidden name throws. Separators
// and the colon are refused because the name becomes one path component, and "." and ".." because
// they would point at existing folders. " .. " shows that the check comes after trimming.
TEST(ProfileName, PlainFolderNamesOnly) {
    EXPECT_EQ(pt::checked_profile_name("  Büro Köln "), "Büro Köln");
    EXPECT_EQ(pt::checked_profile_name("   "), std::nullopt);
    EXPECT_EQ(pt::checked_profile_name("..."), "...");
    for (const char* bad : {"DOMAIN\\anna", "a/b", "C:", ".", "..", " .. "})
        EXPECT_THROW(pt::checked_profile_name(bad), tavolin::ValueError) << bad;
}

TEST_F(ProfileTransferTest, SaveImportedProfileWritesWhatASaveWrites) {
    const Json payload = pt::import_profile_data(pt::export_profile(profile_, PASSPHRASE), PASSPHRASE);
    const fs::path target = tmp_.path() / "Profiles" / "Neu";
    pt::save_imported_profile(target, payload);

    const std::string text = tavolin::read_file(target / "config.json");
    // Shows the conversion at work on the fixture's file: the port text "143" is now the number
    // 143, extra_note and zz_list are gone, and missing members have their defaults. Line ends are
    // CRLF, umlauts stay unescaped, and nothing follows the closing brace.
    const std::string expected =
        "{\r\n  \"imap_server\": \"mail.müller.de\",\r\n  \"imap_port\": 143,\r\n  \"username\": \"anna@müller.de\",\r\n"
        "  \"inbox_folder\": \"INBOX\",\r\n  \"sent_folder\": \"\",\r\n  \"trash_folder\": \"INBOX.Trash\",\r\n"
        "  \"empty_trash_after_move\": false,\r\n  \"archive_after_days\": 90,\r\n"
        "  \"target_dir\": \"D:\\\\Ärchiv\",\r\n  \"online_target_enabled\": false,\r\n"
        "  \"online_target_type\": \"google_drive\",\r\n  \"online_webserver_url\": \"\",\r\n"
        "  \"online_webserver_username\": \"\",\r\n  \"delete_after_years_enabled\": false,\r\n"
        "  \"delete_after_years\": 10\r\n}";
    EXPECT_EQ(text, expected);
    // The password travelled in the payload and was protected afresh for the current user; its
    // final blank must survive that as well.
    EXPECT_EQ(engine::load_password(target), PASSWORD);

    // The same name again: refused, nothing changed.
    const std::string cred = tavolin::read_file(target / "cred.bin");
    tavolin::write_file_replace(target / "activity.log", "alt\r\n");
    try {
        pt::save_imported_profile(target, payload);
        ADD_FAILURE();
    } catch (const tavolin::FileExistsError& e) {
        EXPECT_STREQ(e.what(), "Ein Profil mit diesem Namen existiert bereits.");
    }
    EXPECT_EQ(tavolin::read_file(target / "config.json"), expected);
    EXPECT_EQ(tavolin::read_file(target / "cred.bin"), cred);
    // A plain file of that name counts as well.
    tavolin::write_file_replace(tmp_.path() / "Profiles" / "Datei", "x");
    // The existence check must not look for folders alone, since creating the profile folder over
    // a file would fail later with a less helpful error.
    EXPECT_THROW(pt::save_imported_profile(tmp_.path() / "Profiles" / "Datei", payload), tavolin::FileExistsError);
}

TEST_F(ProfileTransferTest, SaveImportedProfileCreatesNothingOnFailure) {
    Json payload = {{"config", {{"archive_after_days", 0}}}, {"password", "p"}};
    const fs::path target = tmp_.path() / "Profiles" / "Kaputt";
    // 0 days is refused during conversion, which has to happen before the folder is created;
    // otherwise a failed import would leave an empty profile behind.
    EXPECT_THROW(pt::save_imported_profile(target, payload), tavolin::ValueError);
    EXPECT_FALSE(fs::exists(target));

    // An empty config is valid because defaults fill it, so the next failure can only come from
    // storing the password.
    payload["config"] = Json::object();
#ifndef _WIN32
    // protect() fails (damaged key file of the substitute): the new folder is removed again.
    dpapi::protect("x");
    const fs::path key = tmp_.path() / "xdg" / "tavolin" / "dpapi" / "user.key";
    ASSERT_TRUE(fs::exists(key));
    // Three bytes are no usable key, so protect() fails at a point where the target folder already
    // exists and has to be cleared away.
    fs::resize_file(key, 3);
    EXPECT_THROW(pt::save_imported_profile(target, payload), tavolin::WindowsError);
    EXPECT_FALSE(fs::exists(target));
#endif

    // Without a password only config.json is written.
    payload["password"] = "";
    // Off Windows the key file is still damaged here, so this save succeeds only if protect() is
    // not called at all. It also shows that the failed attempt left the name free.
    pt::save_imported_profile(target, payload);
    EXPECT_TRUE(fs::exists(target / "config.json"));
    EXPECT_FALSE(fs::exists(target / "cred.bin"));
}

}  // namespace
