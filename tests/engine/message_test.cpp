// The two ways of reading a header: the undecoded text form and the decoded value.
#include <gtest/gtest.h>

#include "engine/message.hpp"

namespace {

using engine::Message;

// The replacement character takes three bytes in UTF-8. The text form puts one in place of each
// 8-bit byte, so a raw UTF-8 ü, which is two bytes, turns into two of them.
const std::string FFFD = "\xEF\xBF\xBD";

// An empty optional means that the header is absent, while an empty string means that it is there
// without a value. The readers must keep the two apart.
struct Case {
    const char* what;
    std::string raw;
    const char* name;
    std::optional<std::string> value;
};

// The text form keeps folds, encoded words and trailing blanks; only blanks and tabs directly
// after the colon go. That removal stops at a line break, so a value that starts on the
// continuation line keeps its CR LF and its indentation.
TEST(HeaderTextForm, Rules) {
    const std::vector<Case> cases = {
        {"plain", "Subject: Hallo Welt\r\n\r\nx", "Subject", "Hallo Welt"},
        {"fold kept as CR LF TAB", "Subject: A\r\n\tB\r\n\r\n", "Subject", "A\r\n\tB"},
        {"LF-only fold", "Subject: A\n  B\nFrom: x\n\nbody", "Subject", "A\n  B"},
        {"blanks after the colon removed, trailing ones kept", "Subject: \t  x  \r\n\r\n", "Subject", "x  "},
        {"no blank after the colon", "Subject:x\r\n\r\n", "Subject", "x"},
        {"empty value", "Subject:\r\nFrom: a\r\n\r\n", "Subject", ""},
        {"empty first line, value on the continuation", "Subject:\r\n  weiter\r\n\r\n", "Subject", "\r\n  weiter"},
        {"encoded words stay", "Subject: =?utf-8?q?M=C3=BCller?=\r\n\r\n", "Subject", "=?utf-8?q?M=C3=BCller?="},
        {"one U+FFFD per 8-bit byte", "Subject: M\xC3\xBCller\r\n\r\n", "Subject", "M" + FFFD + FFFD + "ller"},
        {"first of two, name without case", "subject: erst\r\nSUBJECT: zweit\r\n\r\n", "Subject", "erst"},
        {"envelope line before the headers", "From sender@x Mon Jan  1 00:00:00 2024\r\nSubject: s\r\n\r\n", "Subject",
         "s"},
        {"absent", "From: a@x\r\n\r\nSubject: im Text\r\n", "Subject", std::nullopt},
        {"header block ends at the first line that is no header", "From: a\r\nkein header\r\nSubject: s\r\n\r\n",
         "Subject", std::nullopt},
        {"blank-only line is a continuation", "Subject: a\r\n \r\nFrom: f\r\n\r\n", "From", "f"},
        {"Date", "Date: Mon, 1 Jan 2024 10:00:00 +0100\r\n\r\n", "Date", "Mon, 1 Jan 2024 10:00:00 +0100"},
        {"no body at all", "To: b@x", "To", "b@x"},
    };
    for (const auto& c : cases) {
        // The free function and the parsed message have to agree in every case, including on which
        // headers are absent.
        EXPECT_EQ(engine::header_text_form(c.raw, c.name), c.value) << c.what;
        EXPECT_EQ(Message::parse(c.raw).header_text(c.name), c.value) << c.what;
    }
}

// Decoding works per value: bytes that form valid UTF-8 are read as such and the others as
// Windows-1252, so "M\xC3\xBCller und M\xF6ller" comes out right in both halves. Address headers
// are also rebuilt from their parsed entries, which is why quotes, comments and blanks can differ
// from the input. An entry that cannot be read stays in the list as <>.
TEST(HeaderDecoded, Rules) {
    const std::vector<Case> cases = {
        {"encoded words decoded, space between two of them dropped",
         "Subject: =?utf-8?q?M=C3=BCller?= =?ISO-8859-1?Q?_J=F6rg?= und\r\n =?utf-8?b?w6Q=?=\r\n\r\n", "Subject",
         "Müller Jörg und ä"},
        {"unfolded: line breaks removed, blanks kept", "Subject: A\r\n\tB\r\n\r\n", "Subject", "A\tB"},
        {"raw UTF-8 bytes", "Subject: Gr\xC3\xBC\xC3\x9F" "e\r\n\r\n", "Subject", "Grüße"},
        {"raw Latin-1 bytes read as Windows-1252", "Subject: Gr\xFC\xDF" "e \x80 5\r\n\r\n", "Subject", "Grüße € 5"},
        {"UTF-8 and Windows-1252 in one value", "Subject: M\xC3\xBCller und M\xF6ller\r\n\r\n", "Subject",
         "Müller und Möller"},
        {"decomposed text composed (NFC)", "Subject: Mu\xCC\x88ller\r\n\r\n", "Subject", "Müller"},
        {"decomposed text in an encoded word composed", "Subject: =?utf-8?q?Mu=CC=88ller?=\r\n\r\n", "Subject",
         "Müller"},
        {"unknown charset in an encoded word", "Subject: =?x-unknown?q?a=C3=A4b?=\r\n\r\n", "Subject", "aäb"},
        {"encoded word inside a word", "Subject: foo=?utf-8?q?bar?=baz\r\n\r\n", "Subject", "foobarbaz"},
        {"unterminated encoded word stays", "Subject: =?utf-8?q?abc\r\n\r\n", "Subject", "=?utf-8?q?abc"},
        {"Korean alias", "Subject: =?ks_c_5601-1987?B?x9HAuw==?=\r\n\r\n", "Subject", "한을"},
        {"address with encoded display name", "From: =?utf-8?q?J=C3=B6rg_M=C3=BCller?= <j@example.com>\r\n\r\n",
         "From", "Jörg Müller <j@example.com>"},
        {"display name with specials quoted", "From: \"Muster, Hans\" <h@example.com>\r\n\r\n", "From",
         "\"Muster, Hans\" <h@example.com>"},
        {"angle brackets without a name dropped", "To: <only@example.com>\r\n\r\n", "To", "only@example.com"},
        {"address list", "To: a@x.de, \"B b\" <b@x.de>,\r\n  C <c@x.de>\r\n\r\n", "To",
         "a@x.de, B b <b@x.de>, C <c@x.de>"},
        {"comment after a bare address dropped", "From: hans@example.com (Hans Muster)\r\n\r\n", "From",
         "hans@example.com"},
        {"blanks and comments in a name read as one space", "From: Hans  (x)  Muster <h@x.de>\r\n\r\n", "From",
         "Hans Muster <h@x.de>"},
        {"dot in a name makes it quoted", "From: Dr. Hans <h@x.de>\r\n\r\n", "From", "\"Dr. Hans\" <h@x.de>"},
        {"groups", "To: Team: a@x.de, b@x.de;, undisclosed-recipients:;\r\n\r\n", "To",
         "Team: a@x.de, b@x.de;, undisclosed-recipients:;"},
        {"unreadable entries as <>, junk after an address ignored", "To: a@x., b@y@z, c@d.de e@f.de\r\n\r\n", "To",
         "<>, <>, c@d.de"},
        {"name without an address", "From: Hans Muster\r\n\r\n", "From", "\"Hans Muster\""},
        {"absent", "Subject: s\r\n\r\n", "From", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Message::parse(c.raw).header_decoded(c.name), c.value) << c.what;
}

TEST(HeaderDecoded, EncodedWordStartsWithoutAnEndAreReadInOnePass) {
    // 1 MB of starts without their "?=" took minutes; each is text, and a real word after them
    // still decodes (compared with == so that a failure does not print a megabyte)
    auto decoded = [](const std::string& value) {
        // Dereferencing is fine here because the lambda itself writes the Subject line, so the
        // value is present.
        return *Message::parse("Subject: " + value + "\r\n\r\n").header_decoded("Subject");
    };
    const std::string word = "=?utf-8?q?=C3=BC?=";
    // The starts come directly after one another, separated by blanks, and in the middle of a
    // word, so that each way of finding a word boundary meets the long input.
    for (const std::string& unit : {std::string("=?a?q?x"), std::string("=?a?q?x "), std::string("x=?a?q?")}) {
        std::string starts;
        while (starts.size() < 1000000) starts += unit;
        // The whole megabyte must come back unchanged, trailing blank included; the next line
        // checks that a valid word behind it is still decoded to ü.
        EXPECT_TRUE(decoded(starts) == starts) << unit;
        EXPECT_TRUE(decoded(starts + " " + word) == starts + " ü") << unit;
    }
    // starts whose only end lies far behind: the last start and that end make the one word
    std::string far;
    while (far.size() < 1000000) far += "=?a?q?x ";
    // The last unit and the appended end form "=?a?q?x ?=", which decodes to "x ". The 8 bytes cut
    // from the expected text are that last unit, and all starts before it stay as text.
    EXPECT_TRUE(decoded(far + "?=") == far.substr(0, far.size() - 8) + "x ");
    // the same starts as a display name (the address reader looks for their end as well)
    std::string names;
    while (names.size() < 1000000) names += "=?a?q?x ";
    EXPECT_TRUE(*Message::parse("From: " + names + "<a@b.de>\r\n\r\n").header_decoded("From") == names + "<a@b.de>");
    // many complete words in a row without blanks
    std::string words, text;
    // 50000 words of 18 bytes make 900000 bytes. The "x" in front checks that words touching other
    // text, or each other, are decoded too.
    for (int i = 0; i < 50000; ++i) words += word, text += "ü";
    EXPECT_TRUE(decoded("x" + words) == "x" + text);
}

TEST(MessageParse, KeepsBytesAndNeverFails) {
    // The last input contains NUL bytes, so its length of 7 is given; without it the string would
    // end before the first byte.
    for (std::string raw : {std::string(), std::string("\r\n"), std::string("kein Header"),
                            std::string("\0\xFF\r\n\r\n\0", 7)}) {
        const Message m = Message::parse(raw);
        EXPECT_EQ(m.raw(), raw);
        EXPECT_EQ(m.header_text("Subject"), std::nullopt);
    }
    // At 15 bytes this text usually lies inside the string object instead of on the heap. A header
    // position kept as a pointer into it would not survive the move, so the lookup through b
    // checks that Message does not depend on its old address.
    Message a = Message::parse("Subject: s\r\n\r\nx");
    Message b = std::move(a);
    EXPECT_EQ(b.header_text("subject"), "s");
}

}  // namespace
