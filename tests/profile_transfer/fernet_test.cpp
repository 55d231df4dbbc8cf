/*
 * Checks Fernet encryption and base64 coding against fixed vectors and by round trips. The vector
 * tests load JSON files, turn their ISO times into epoch seconds and pass key, token, age limit
 * and time explicitly, so the clock plays no part in them. Decryption is tried with and without an
 * age limit, which separates tokens that are too old or too new from damaged ones. The remaining
 * tests make their own tokens and strings, alter them, and pin down which malformed base64 is
 * tolerated.
 */
#include "profile_transfer/profile_transfer.hpp"
#include "tests/support/portable.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace pt = profile_transfer;
using nlohmann::json;

namespace {

// A file that cannot be opened leaves the text empty, and parsing that throws, so missing vectors
// fail the test instead of passing with no cases.
json vectors(const char* name) {
    std::ifstream in(std::string(TAVOLIN_TEST_DATA) + "/fernet/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str());
}

// "1985-10-26T01:20:01-07:00" -> seconds since the epoch.
std::int64_t epoch_of(const std::string& iso) {
    std::tm tm{};
    int off_h = 0, off_m = 0;
    char sign = '+';
    EXPECT_EQ(std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                          &tm.tm_min, &tm.tm_sec, &sign, &off_h, &off_m),
              9);
    // The tm structure counts years from 1900 and months from 0, so 1985-10 becomes 85 and 9.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // The offset is subtracted to reach UTC: -07:00 gives -25200, so 01:20:01 local time becomes
    // 08:20:01 UTC, or 499162801.
    const std::int64_t offset = (off_h * 3600 + off_m * 60) * (sign == '-' ? -1 : 1);
    return static_cast<std::int64_t>(tavolin_test::utc_time(&tm)) - offset;
}

TEST(Fernet, GenerateVector) {
    for (const auto& v : vectors("generate.json")) {
        std::string iv;
        for (int b : v["iv"]) iv += static_cast<char>(b);
        const auto ts = static_cast<std::uint64_t>(epoch_of(v["now"]));
        // Time and IV are the only inputs that vary between encryptions; with both fixed, the
        // whole token can be compared.
        EXPECT_EQ(pt::fernet::encrypt_at(v["secret"].get<std::string>(), v["src"].get<std::string>(), ts, iv),
                  v["token"].get<std::string>());
    }
}

TEST(Fernet, VerifyVector) {
    for (const auto& v : vectors("verify.json")) {
        const std::string key = v["secret"], token = v["token"];
        EXPECT_EQ(pt::fernet::decrypt_with_ttl(key, token, v["ttl_sec"], epoch_of(v["now"])), v["src"]);
        EXPECT_EQ(pt::fernet::decrypt(key, token), v["src"]);
    }
}

TEST(Fernet, InvalidVectors) {
    // Only these two fail on time alone; without an age limit they decrypt.
    const std::set<std::string> time_only = {"far-future TS (unacceptable clock skew)", "expired TTL"};
    // Counted so that a changed description in the vector file cannot quietly drop one of the two
    // time cases.
    int seen_time_only = 0;
    for (const auto& v : vectors("invalid.json")) {
        const std::string desc = v["desc"], key = v["secret"], token = v["token"];
        EXPECT_THROW(pt::fernet::decrypt_with_ttl(key, token, v["ttl_sec"], epoch_of(v["now"])),
                     pt::fernet::InvalidToken)
            << desc;
        if (time_only.count(desc)) {
            ++seen_time_only;
            EXPECT_NO_THROW(pt::fernet::decrypt(key, token)) << desc;
        } else {
            EXPECT_THROW(pt::fernet::decrypt(key, token), pt::fernet::InvalidToken) << desc;
        }
    }
    EXPECT_EQ(seen_time_only, 2);
}

TEST(Fernet, RoundTripAndTampering) {
    const std::string key = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
    // Empty, short, exactly one AES block, and many blocks; at 16 bytes the padding takes up a
    // whole extra block.
    for (const std::string& plain : {std::string(), std::string("x"), std::string(16, 'a'), std::string(1000, 'z')}) {
        const std::string token = pt::fernet::encrypt(key, plain);
        EXPECT_EQ(pt::fernet::decrypt(key, token), plain);
        // Every changed character (within the alphabet) is caught.
        std::string raw = *pt::urlsafe_b64decode(token);
        // One bit is flipped in each decoded byte and the result encoded again, so the text stays
        // valid base64 and the refusal must come from the token's content.
        for (std::size_t i = 0; i < raw.size(); ++i) {
            std::string bad = raw;
            bad[i] = static_cast<char>(bad[i] ^ 0x04);
            EXPECT_THROW(pt::fernet::decrypt(key, pt::urlsafe_b64encode(bad)), pt::fernet::InvalidToken) << i;
        }
        // Four characters are one whole base64 group, so the shortened text still decodes and only
        // the token itself is incomplete.
        EXPECT_THROW(pt::fernet::decrypt(key, token.substr(0, token.size() - 4)), pt::fernet::InvalidToken);
    }
    EXPECT_THROW(pt::fernet::decrypt("Ygo0Y1l3ZHh5X3A5X3pxeUFqdDNiYlZZSWJ6ZEhoU0k=", pt::fernet::encrypt(key, "x")),
                 pt::fernet::InvalidToken);
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char* in;
        // No value means the input was refused, which differs from an empty result.
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", std::string()},
        {"aGFsbG8=", std::string("hallo")},
        {"aGFs\nbG8=", std::string("hallo")},        // line breaks skipped
        {"a*G%F s b G 8 =", std::string("hallo")},   // any foreign character skipped
        {"aGFsbG8", std::nullopt},                   // missing pad
        {"aGFsbG8==", std::string("hallo")},         // data ends at the completing pad
        {"aGFsbA==", std::string("hall")},
        {"aGFsbA=", std::nullopt},                   // one pad short
        {"aGFsb", std::nullopt},                     // one character over a group
        {"=aGFsbG8=", std::string("hallo")},         // a pad too early is ignored
        {"aGFsbG8=trailing", std::string("hallo")},  // input ends at the pad
        {"-_-_", std::string()},                     // URL-safe letters are foreign here
    };
    for (const auto& c : cases) EXPECT_EQ(pt::b64decode(c.in), c.out) << c.in;
    // The letters stand for 62, 63, 62, 63, whose 24 bits form the bytes fb ff bf. This decoder
    // takes the standard letters as well, unlike b64decode, which skips the URL-safe ones.
    EXPECT_EQ(pt::urlsafe_b64decode("-_-_"), std::string("\xfb\xff\xbf", 3));
    EXPECT_EQ(pt::urlsafe_b64decode("+/+/"), std::string("\xfb\xff\xbf", 3));
    // Lengths 0 to 4 cover every amount of padding; the explicit length keeps the final zero byte
    // in the string.
    for (const std::string& s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                                std::string("\xfb\xff\xbf\x00", 4)}) {
        EXPECT_EQ(pt::b64decode(pt::b64encode(s)), s);
        EXPECT_EQ(pt::urlsafe_b64decode(pt::urlsafe_b64encode(s)), s);
    }
    EXPECT_EQ(pt::urlsafe_b64encode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(pt::b64encode("\xfb\xff\xbf"), "+/+/");
}

}  // namespace
