// The Unicode-only iconv that the Windows build gives the PDF library: built and checked on
// every platform, since its contract (pointers, counts, errno) is the C library's.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "deps/windows/iconv/iconv.h"

namespace {

// Runs an iconv with the C library's calling convention through single conversions and compares
// the three things a caller relies on: bytes written, input consumed and errno. The table test
// sends each row through convert, which opens its own descriptor and calls iconv once. The later
// tests call the API directly, to continue a conversion across two buffers and to check which
// encoding names are refused.
struct Result {
    std::string out;
    std::size_t consumed = 0;
    int error = 0;  // errno when the call failed, else 0
};

// One call of iconv with `room` bytes of output.
Result convert(const char* to, const char* from, const std::string& in, std::size_t room = 256) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, (iconv_t)-1);
    std::string buf(room, '\0');
    const char* ip = in.data();
    std::size_t il = in.size();
    char* op = buf.data();
    std::size_t ol = buf.size();
    // Cleared so that a failure which sets no errno shows up as 0, not as a stale value.
    errno = 0;
    const std::size_t rc = iconv(cd, &ip, &il, &op, &ol);
    // iconv moves ip forward and lowers ol, so both counts come from the differences: with room 5,
    // "aü€" leaves ol at 1, giving 4 bytes written and 3 consumed. errno is taken before
    // iconv_close can change it.
    Result r{buf.substr(0, buf.size() - ol), static_cast<std::size_t>(ip - in.data()), rc == (std::size_t)-1 ? errno : 0};
    EXPECT_EQ(il, in.size() - r.consumed);
    iconv_close(cd);
    return r;
}

std::string u16le(std::u16string s) {
    std::string out;
    // Low byte first whatever the host's byte order: € (U+20AC) becomes AC 20. A surrogate pair is
    // already two units here.
    for (char16_t c : s) out += {static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
    return out;
}

TEST(Iconv, ConvertsAndStopsAsTheCLibraryDoes) {
    const std::string text = "Grüße € \xF0\x9D\x84\x9E";  // two, three and four bytes
    const struct {
        const char* what;
        const char* to;
        const char* from;
        std::string in;
        std::size_t room;
        // On an error, consumed is the offset where the unconverted character starts. EILSEQ marks
        // input that can't be valid, EINVAL input that merely ends too early.
        Result expected;
    } cases[] = {
        {"utf-8 to utf-16le", "UTF-16LE", "UTF-8", text, 256, {u16le(u"Grüße € \U0001D11E"), text.size(), 0}},
        {"utf-16le to utf-8", "UTF-8", "UTF-16LE", u16le(u"Grüße € \U0001D11E"), 256, {text, 20, 0}},
        {"utf-16be, names in any case", "utf-8", "utf16be", std::string("\x00\xFC", 2), 256, {"ü", 2, 0}},
        {"output full after a whole character", "UTF-16LE", "UTF-8", "aü€", 5, {u16le(u"aü"), 3, E2BIG}},
        {"no half surrogate pair at the end", "UTF-16LE", "UTF-8", "a\xF0\x9D\x84\x9E", 4, {u16le(u"a"), 1, E2BIG}},
        {"overlong", "UTF-16LE", "UTF-8", "a\xC0\x80", 256, {u16le(u"a"), 1, EILSEQ}},
        {"overlong three bytes", "UTF-16LE", "UTF-8", "\xE0\x80\xAF", 256, {"", 0, EILSEQ}},
        {"surrogate in utf-8", "UTF-16LE", "UTF-8", "\xED\xA0\x80", 256, {"", 0, EILSEQ}},
        {"past U+10FFFF", "UTF-16LE", "UTF-8", "\xF4\x90\x80\x80", 256, {"", 0, EILSEQ}},
        {"stray continuation byte", "UTF-16LE", "UTF-8", "ab\x80", 256, {u16le(u"ab"), 2, EILSEQ}},
        {"cut sequence at the end", "UTF-16LE", "UTF-8", "a\xE2\x82", 256, {u16le(u"a"), 1, EINVAL}},
        {"lone low surrogate", "UTF-8", "UTF-16LE", u16le(u"a") + std::string("\x00\xDC", 2), 256, {"a", 2, EILSEQ}},
        {"high surrogate without low", "UTF-8", "UTF-16LE", std::string("\x3D\xD8\x41\x00", 4), 256, {"", 0, EILSEQ}},
        {"high surrogate at the end", "UTF-8", "UTF-16LE", std::string("\x3D\xD8", 2), 256, {"", 0, EINVAL}},
        {"odd byte at the end", "UTF-8", "UTF-16LE", std::string("a\x00z", 3), 256, {"a", 2, EINVAL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = convert(c.to, c.from, c.in, c.room);
        EXPECT_EQ(r.out, c.expected.out);
        EXPECT_EQ(r.consumed, c.expected.consumed);
        EXPECT_EQ(r.error, c.expected.error);
    }
}

TEST(Iconv, ResumesAfterAFullBuffer) {
    // The PDF library's pattern: on E2BIG, grow the buffer and call again from where it stopped.
    const std::string text = "Kündigungsfrist drei Monate – Grüße";
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    std::string out(8, '\0');
    const char* ip = text.data();
    std::size_t il = text.size();
    char* op = out.data();
    std::size_t ol = out.size();
    ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), (std::size_t)-1);
    EXPECT_EQ(errno, E2BIG);
    // Taken before the resize, since it needs the old size. Eight bytes hold "Künd", so done is 8.
    const std::size_t done = out.size() - ol;
    out.resize(256);
    // Growing may move the storage, so op is rebuilt from the offset; ip and il stay as the first
    // call left them.
    op = out.data() + done;
    ol = out.size() - done;
    ASSERT_EQ(iconv(cd, &ip, &il, &op, &ol), 0u);
    out.resize(out.size() - ol);
    EXPECT_EQ(out, u16le(u"Kündigungsfrist drei Monate – Grüße"));
    iconv_close(cd);
}

TEST(Iconv, OffersOnlyTheUnicodeForms) {
    for (const char* name : {"ISO-8859-1", "WINDOWS-1252", "UTF-32", "", "UTF-8//TRANSLIT"}) {
        SCOPED_TRACE(name);
        // Reset on each pass, so EINVAL can't be left over from the previous name.
        errno = 0;
        EXPECT_EQ(iconv_open("UTF-8", name), (iconv_t)-1);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
