// Naming rules of the archive tree and the readers of dates and addresses.
#include <gtest/gtest.h>

#include <fstream>

#include "common/clock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/tempdir.hpp"

using namespace engine;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Forbidden characters are replaced one for one, so CR, LF and tab give three underscores. Blanks
// and dots at the ends are removed after that, which is why a tab at the edge stays as an
// underscore. They are removed again after cutting: 78 letters and " .b" are cut to 80 characters
// ending in " .", and 78 remain. The fallback is used when nothing is left.
TEST(SafeFilename, Rules) {
    // The maximum counts characters, not bytes: "ääää" with a maximum of 2 keeps two umlauts,
    // which are four bytes.
    struct Case {
        std::string in;
        std::size_t max;
        std::string fallback, out;
    } cases[] = {
        {"Re: Angebot 12/2023", 80, "Ohne_Betreff", "Re_ Angebot 12_2023"},
        {"Einkauf, Team", 120, "Unbekannt", "Einkauf, Team"},
        {"", 80, "Ohne_Betreff", "Ohne_Betreff"},
        {" . . ", 80, "Ohne_Betreff", "Ohne_Betreff"},
        {"(kein Betreff)", 80, "Ohne_Betreff", "(kein Betreff)"},
        {"Angebot\r\n\tMai", 80, "Ohne_Betreff", "Angebot___Mai"},
        {"=?utf-8?Q?M=C3=BCller?=", 80, "Ohne_Betreff", "=_utf-8_Q_M=C3=BCller_="},
        {"a<b>c:d\"e/f\\g|h?i*j", 120, "x", "a_b_c_d_e_f_g_h_i_j"},
        {"..Bericht..", 120, "x", "Bericht"},
        {"\tTab bleibt\t", 120, "x", "_Tab bleibt_"},  // a tab is a control character
        {"Größe ÄÖÜ ß", 120, "x", "Größe ÄÖÜ ß"},
        {std::string(78, 'a') + " .b", 80, "x", std::string(78, 'a')},
        {"ääää", 2, "x", "ää"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_filename(c.in, c.max, c.fallback), c.out) << c.in;
    EXPECT_EQ(safe_filename(std::string(200, 'x'), 80, "y").size(), 80u);
    // Without further arguments an empty name becomes "Unbekannt", the same word extract_contact
    // gives for a missing sender.
    EXPECT_EQ(safe_filename(""), "Unbekannt");
}

// The style is a parameter, so both forms are checked on each platform. Doubled separators, "."
// elements and a separator at the end disappear, while the two leading backslashes of a network
// share and the case of the drive letter stay. In the POSIX style a backslash is an ordinary
// character of a name.
TEST(PathText, BothStyles) {
    struct Case {
        std::string in;
        PathStyle style;
        std::string out;
    } cases[] = {
        {"D:\\Archiv\\Kontakt\\2024-01-05_x.eml", PathStyle::Windows, "D:\\Archiv\\Kontakt\\2024-01-05_x.eml"},
        {"D:/Archiv//Kontakt/./a.eml", PathStyle::Windows, "D:\\Archiv\\Kontakt\\a.eml"},
        {"D:\\Archiv\\", PathStyle::Windows, "D:\\Archiv"},
        {"archiv\\sub", PathStyle::Windows, "archiv\\sub"},
        {".\\archiv", PathStyle::Windows, "archiv"},
        {"\\\\server\\share\\Archiv\\a.eml", PathStyle::Windows, "\\\\server\\share\\Archiv\\a.eml"},
        {"d:\\MixedCase\\A", PathStyle::Windows, "d:\\MixedCase\\A"},
        {"/home/u//Archiv/./K/a.eml", PathStyle::Posix, "/home/u/Archiv/K/a.eml"},
        {"Archiv/K", PathStyle::Posix, "Archiv/K"},
        {"/home/u/Archiv/", PathStyle::Posix, "/home/u/Archiv"},
        {"a\\b", PathStyle::Posix, "a\\b"},
        {"", PathStyle::Posix, "."},
    };
    for (const auto& c : cases) EXPECT_EQ(path_text(c.in, c.style), c.out) << c.in;
}

// The function only looks for a free name and creates nothing, so the test has to create each
// result itself before the next suffix comes up.
TEST(UniqueTargetPath, SuffixesAndFolders) {
    tavolin_test::TempDir tmp;
    fs::path dir = tmp.path() / "Kontakt";
    EXPECT_EQ(unique_target_path(dir, "2024-01-05_A.eml"), dir / "2024-01-05_A.eml");  // folder need not exist
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so the file is on disk before
    // the next call looks for it.
    std::ofstream(dir / "2024-01-05_A.eml") << "x";
    EXPECT_EQ(unique_target_path(dir, "2024-01-05_A.eml"), dir / "2024-01-05_A_1.eml");
    fs::create_directory(dir / "2024-01-05_A_1.eml");  // a folder of that name counts too
    EXPECT_EQ(unique_target_path(dir, "2024-01-05_A.eml"), dir / "2024-01-05_A_2.eml");
}

// The limit is 255 for one path element, counted in bytes for POSIX and in UTF-16 units for
// Windows. The same text can therefore fit in one style and need cutting in the other.
TEST(NameLength, FitsOnePathElementInBothStyles) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The numbers in the names count letters of the original text. Each of these letters has two
    // bytes in UTF-8 and so gives two replacement characters, which makes 120 and 80 of them.
    std::string fffd60, cyr40;
    for (int i = 0; i < 120; ++i) fffd60 += fffd;  // 60 raw umlauts in header text form
    for (int i = 0; i < 80; ++i) cyr40 += fffd;    // 40 Cyrillic letters in header text form
    struct Case {
        std::string in;
        std::size_t limit;
        PathStyle style;
        std::string out;
    } cases[] = {
        {"abc", 2, PathStyle::Posix, "ab"},
        {"\xC3\xA4\xC3\xB6", 3, PathStyle::Posix, "\xC3\xA4"},  // never half an umlaut
        {"\xC3\xA4\xC3\xB6", 3, PathStyle::Windows, "\xC3\xA4\xC3\xB6"},
        {fffd + fffd, 5, PathStyle::Posix, fffd},
        {fffd + fffd, 5, PathStyle::Windows, fffd + fffd},
        {"a\xF0\x9F\x98\x80", 2, PathStyle::Windows, "a"},  // a surrogate pair counts twice
        {"a\xF0\x9F\x98\x80", 3, PathStyle::Windows, "a\xF0\x9F\x98\x80"},
        {"a\xF0\x9F\x98\x80", 4, PathStyle::Posix, "a"},
    };
    // A cut falls only between whole characters. Two replacement characters take 6 bytes, so with
    // a limit of 5 one of them remains in the POSIX style, but they are only 2 units and stay
    // whole in the Windows style.
    for (const auto& c : cases)
        EXPECT_EQ(fit_name_element(c.in, c.limit, c.style), c.out) << c.in << " " << c.limit;

    // The contact folder of a From of 60 raw umlauts: 120 U+FFFD would be 360 bytes.
    const std::string folder = safe_filename(fffd60);
#ifdef _WIN32
    EXPECT_EQ(folder, tavolin::to_utf8(std::u32string(120, U'\uFFFD')));  // 120 UTF-16 units fit there
#else
    EXPECT_EQ(folder.size(), 255u);
    // 255 bytes hold exactly 85 characters of three bytes each. safe_filename takes no style, so
    // the expected result depends on the platform of the build.
    EXPECT_EQ(folder, tavolin::to_utf8(std::u32string(85, U'\uFFFD')));
#endif

    // Two mails of one day with a 40-letter Cyrillic subject: the first name is exactly 255
    // bytes, the _1 name is cut in its subject, never in its suffix or extension.
    const std::string name = "2024-01-05_" + safe_filename(cyr40, 80, "Ohne_Betreff") + ".eml";
    // 11 bytes of date and underscore, 80 times 3 bytes of subject and 4 of extension make 255.
    // The checks below rely on the name being exactly full.
    ASSERT_EQ(name.size(), 255u);
    EXPECT_EQ(collision_name(name, 0, PathStyle::Posix), name);
    const std::string first = collision_name(name, 1, PathStyle::Posix);
    // "_1" would bring the name to 257 bytes. Dropping one character of three bytes leaves 254, so
    // 79 remain in the subject.
    EXPECT_EQ(first, "2024-01-05_" + tavolin::to_utf8(std::u32string(79, U'\uFFFD')) + "_1.eml");
    EXPECT_EQ(collision_name(name, 1, PathStyle::Windows), "2024-01-05_" + cyr40 + "_1.eml");  // 97 units
    // The longer suffix costs more of the subject. The result can stay below 255, as characters of
    // three bytes do not always fill the limit exactly.
    EXPECT_LE(collision_name(name, 100000, PathStyle::Posix).size(), 255u);
    std::string win(300, 'x');
    // With ASCII letters the limit is reached exactly: 248 letters, "_12" and ".eml".
    EXPECT_EQ(name_units(collision_name(win + ".eml", 12, PathStyle::Windows), PathStyle::Windows), 255u);
}

TEST(UniqueTargetPath, LongNamesEndAndErrorsAreNotTaken) {
    tavolin_test::TempDir tmp;
    std::string cyr40;
    for (int i = 0; i < 80; ++i) cyr40 += "\xEF\xBF\xBD";
    const std::string name = "2024-01-05_" + cyr40 + ".eml";
    fs::path dir = tmp.path() / "K";
    fs::create_directories(dir);
    fs::path a = unique_target_path(dir, name);
    // A name that just fits and is still free comes back unchanged.
    EXPECT_EQ(a.filename(), tavolin::u8path(name));
    std::ofstream(a) << "x";
    fs::path b = unique_target_path(dir, name);
    // The _1 name can really be created (not under Wine, whose files keep their names in a Linux
    // file system: 255 bytes there, where Windows allows 255 UTF-16 units).
    if (!tavolin_test::under_wine()) {
        // The stream converts to true only if opening and writing worked, so this shows that the
        // file system accepts the shortened name.
        ASSERT_TRUE(std::ofstream(b) << "y") << b;
    }
    EXPECT_EQ(tavolin::u8string(b.filename()).substr(tavolin::u8string(b.filename()).size() - 6), "_1.eml");

    // An answer other than "does not exist" ends the search with that error.
    // A folder name over the limit (written by hand into a profile) used to loop forever.
    // (Wine answers "not found" for a name over the limit: the write reports it then.)
    if (!tavolin_test::under_wine()) {
        // Asking for a name of 300 characters gives an error other than "not found". It must be
        // neither taken for a free name nor for an occupied one, since trying further suffixes
        // would never end.
        EXPECT_THROW(unique_target_path(tmp.path() / std::string(300, 'd'), "x.eml"), tavolin::OSError);
    }
    // The length is limited even without a collision and without an extension.
    EXPECT_EQ(unique_target_path(dir, std::string(300, 'x')).filename().string().size(), 255u);
}

// The date is taken as the header writes it, without converting the zone: 23:30 at -0500 is
// already the next day in UTC but stays 2024-01-01. Two-digit years up to 68 belong to 2000 and
// from 69 to 1900; four digits are taken literally and refused below 1900. An impossible day or
// hour makes the whole date unreadable, but a wrong weekday does not, as the entry with year 099
// shows.
TEST(MessageDate, Rfc5322Forms) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"Mon, 01 Jan 2024 23:30:00 -0500", "2024-01-01"},
        {"Fri, 5 Jan 2024 08:00:00 +0100", "2024-01-05"},
        {"5 Jan 2024 08:00 +0100", "2024-01-05"},
        {"Sat, 29 Feb 2020 10:00:00 GMT", "2020-02-29"},
        {"Tue, 30 Feb 2021 10:00:00 +0000", std::nullopt},
        {"01 Jan 69 10:00:00 +0000", "1969-01-01"},
        {"01 Jan 68 10:00:00 +0000", "2068-01-01"},
        {"01 Jan 00 10:00:00 +0000", "2000-01-01"},
        {"01 Jan 99 10:00:00 +0000", "1999-01-01"},
        {"Fri, 5 Jan 124 09:12:00 +0000", "2024-01-05"},  // three digits: plus 1900
        {"Fri, 5 Jan 099 09:12:00 +0000", "1999-01-05"},
        {"Sat, 1 Jan 0000 00:00:00 +0000", std::nullopt},
        {"Fri, 5 Jan 0124 09:12:00 +0000", std::nullopt},
        {"Sun, 31 Dec 1899 10:00:00 +0000", std::nullopt},
        {"Mon, 1 Jan 1900 10:00:00 +0000", "1900-01-01"},
        {"Mon, 01 Jan 2024 10:00:00 XYZ", "2024-01-01"},
        {"Mon, 01 Jan 2024 10:00:00", "2024-01-01"},
        {"Jan 05 2024 10:00:00 +0000", "2024-01-05"},
        {"Mon, 01 Jan 2024 25:00:00 +0000", std::nullopt},
        {"gestern", std::nullopt},
        {"2024-01-05", std::nullopt},
        {"", std::nullopt},
        {"Wed, 13 Sep 2023 14:05:59 +0200 (CEST)", "2023-09-13"},
    };
    for (const auto& c : cases) {
        auto d = parse_rfc5322_date(c.in);
        // Stops the test when only one side has a value, so both can be dereferenced below.
        ASSERT_EQ(d.has_value(), c.out.has_value()) << c.in;
        if (d) {
            EXPECT_EQ(tavolin::clock::iso_date(*d), *c.out) << c.in;
        }
    }
}

TEST(SearchCriteria, CutoffFromFixedToday) {
    // 10 March 2025, noon local time.
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so 125 and 2 mean March 2025. With -1 mktime
    // works out by itself whether summer time applies.
    tm.tm_year = 125, tm.tm_mon = 2, tm.tm_mday = 10, tm.tm_hour = 12, tm.tm_isdst = -1;
    tavolin::clock::set_now_for_tests(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
    // Going back 90 days from 10 March takes 10 days to the end of February, 28 to the end of
    // January, 31 to the end of December and 21 more to 10 December.
    EXPECT_EQ(build_search_criteria(90), "BEFORE 10-Dec-2024");
    EXPECT_EQ(build_search_criteria(0), "BEFORE 10-Mar-2025");
    EXPECT_EQ(build_search_criteria(9), "BEFORE 01-Mar-2025");
    // The override is shared by the whole process, so it is removed before later tests read the
    // clock.
    tavolin::clock::set_now_for_tests(std::nullopt);
    EXPECT_EQ(_imap_date(Date{year{2024}, month{1}, day{5}}), "05-Jan-2024");
}

// The contact is the display name of the first readable address, then the comment behind a bare
// address, then the part before the @. A blank display name counts as none, an unreadable entry is
// passed over, and a group yields its first member. "Unbekannt" is left when there is no usable
// entry.
TEST(Contact, FromAddressHeaders) {
    struct Case {
        std::string header, contact;
    } cases[] = {
        {"From: \"Einkauf, Team\" <einkauf@firma.de>", "Einkauf, Team"},
        {"From: Anna Schmidt <anna@example.org>", "Anna Schmidt"},
        {"From: anna.schmidt@example.org", "anna.schmidt"},
        {"From: <anna@example.org>", "anna"},
        {"From: \"  \" <bob@example.org>", "bob"},
        {"From: =?utf-8?Q?M=C3=BCller?= <m@example.org>", "Müller"},
        {"From: Max (Chef) <max@example.org>, Eva <eva@example.org>", "Max"},
        {"From: eva@example.org (Eva Berg)", "Eva Berg"},
        {"From: Team: a@example.org, b@example.org;", "a"},
        {"From: localpart", "localpart"},
        {"From: ", "Unbekannt"},
        {"Subject: ohne Absender", "Unbekannt"},
        {"From: J\xC3\xBCrgen <j@example.org>", "Jürgen"},
        {"From: <>", "Unbekannt"},
        {"From: a@x., Eva <eva@example.org>", "Eva"},
        {"From: \"j\xFCrgen\"@example.org", "jürgen"},
    };
    for (const auto& c : cases) {
        Message m = Message::parse(c.header + "\r\nSubject: x\r\n\r\nbody\r\n");
        EXPECT_EQ(extract_contact(m, "From"), c.contact) << c.header;
    }
}

// Single quotes are the normal form. Double quotes are used when the text contains a single quote
// but no double one; with both present, the single quote is escaped. Control characters become
// escapes, so a folded subject stays on one line of the log.
TEST(QuotedForm, Subjects) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Angebot", "'Angebot'"},
        {"it's", "\"it's\""},
        {"a'b\"c", "'a\\'b\"c'"},
        {"back\\slash", "'back\\\\slash'"},
        {"A\r\n\tB", "'A\\r\\n\\tB'"},
        {std::string("x\x01y\x7f", 4), "'x\\x01y\\x7f'"},
        {"\xEF\xBF\xBD", "'\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) EXPECT_EQ(tavolin::quoted_form(c.in), c.out) << c.in;
    // The form for bytes escapes everything outside ASCII, whereas the text form above leaves such
    // characters readable. The IMAP error texts show server replies in this form.
    EXPECT_EQ(tavolin::bytes_quoted_form("OK \xc3\xa4"), "b'OK \\xc3\\xa4'");
}

TEST(Sha256, KnownVector) {
    // The published SHA-256 test value for "abc", which also fixes that the digits are lower case.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Folder and file names come from the decoded headers, so one person is one folder however
// the mailer wrote the name.
TEST(Names, FromDecodedHeaders) {
    // All spellings of one sender must lead to the same folder. Decoding comes first and
    // safe_filename second: in the other order the question marks of an encoded word would be
    // replaced and it could no longer be decoded.
    struct Case {
        const char* what;
        std::string headers, folder, file;
    } cases[] = {
        {"Q encoded name and subject", "From: =?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@x.de>\r\n"
         "Subject: =?utf-8?q?K=C3=BCndigung?=", "Müller, Anna", "2024-01-05_Kündigung.eml"},
        {"B encoded", "From: =?UTF-8?B?TcO8bGxlciwgQW5uYQ==?= <anna@x.de>\r\nSubject: =?UTF-8?B?w5xiZXJnYWJl?=",
         "Müller, Anna", "2024-01-05_Übergabe.eml"},
        {"two adjacent encoded words, folded", "From: =?UTF-8?Q?M=C3=BCller=2C?=\r\n =?UTF-8?Q?_Anna?= <anna@x.de>\r\n"
         "Subject: =?ISO-8859-1?Q?Gr=FC=DFe_aus?=\r\n =?utf-8?q?_M=C3=BCnchen?=", "Müller, Anna",
         "2024-01-05_Grüße aus München.eml"},
        {"invalid encoded word stays as written", "From: =?utf-8?x?abc?= <a@x.de>\r\nSubject: =?utf-8?q?offen",
         "=_utf-8_x_abc_=", "2024-01-05_=_utf-8_q_offen.eml"},
        {"raw UTF-8", "From: \"M\xC3\xBCller, Anna\" <anna@x.de>\r\nSubject: \xC3\x9C" "bergabe", "Müller, Anna",
         "2024-01-05_Übergabe.eml"},
        {"raw Latin-1", "From: \"M\xFCller, Anna\" <anna@x.de>\r\nSubject: K\xFCndigung", "Müller, Anna",
         "2024-01-05_Kündigung.eml"},
        {"Möller is not Müller", "From: M\xF6ller <m@x.de>\r\nSubject: x", "Möller", "2024-01-05_x.eml"},
        {"decomposed umlaut", "From: \"Mu\xCC\x88ller, Anna\" <anna@x.de>\r\nSubject: x", "Müller, Anna",
         "2024-01-05_x.eml"},
        {"folded display name", "From: \"M\xC3\xBCller,\r\n Anna\" <anna@x.de>\r\nSubject: x", "Müller, Anna",
         "2024-01-05_x.eml"},
        {"folded subject is one line", "From: a@x.de\r\nSubject: Angebot\r\n f\xC3\xBCr Mai", "a",
         "2024-01-05_Angebot für Mai.eml"},
        {"no From, no Subject", "To: b@x.de", "Unbekannt", "2024-01-05_(kein Betreff).eml"},
    };
    for (const auto& c : cases) {
        const Message m = Message::parse(c.headers + "\r\nDate: Fri, 5 Jan 2024 09:00:00 +0100\r\n\r\nbody\r\n");
        EXPECT_EQ(safe_filename(extract_contact(m, "From")), c.folder) << c.what;
        // A missing subject gets "(kein Betreff)", which passes through safe_filename unchanged.
        // "Ohne_Betreff" is used only for a subject of which nothing remains after cleaning.
        const std::string subject = m.header_decoded("Subject").value_or("(kein Betreff)");
        EXPECT_EQ("2024-01-05_" + safe_filename(subject, 80, "Ohne_Betreff") + ".eml", c.file) << c.what;
    }
}

// Anyone who can send a mail controls these headers: nesting and size must not matter.
TEST(Contact, HostileAddressListsEndInBoundedTime) {
    // 100000 group starts inside one another would exhaust the stack of a reader that calls itself
    // for each level.
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += "g: ";
    std::string groups;
    // Here the groups stand side by side, 20000 of them with one address each, so the cost of
    // going through a long list is tested instead of the depth.
    for (int i = 0; i < 20000; ++i) groups += "g" + std::to_string(i) + ": a" + std::to_string(i) + "@x.de;, ";
    // The third input has no address at all and must still give a contact name that is not empty.
    // No time is measured: a reader whose work grows too fast shows up as a test that does not
    // finish.
    for (const std::string& from : {nested + "anna@x.de", groups, nested}) {
        Message m = Message::parse("From: " + from + "\r\nSubject: x\r\n\r\nbody\r\n");
        const std::string contact = extract_contact(m, "From");
        EXPECT_FALSE(contact.empty());
        EXPECT_TRUE(m.header_decoded("From").has_value());
    }
}
