/*
 * Checks, decodes, trims, splits and quotes text held as UTF-8 bytes. One routine, utf8_seq,
 * judges the byte sequences for the validity test, the strict decoders and the replacing walk, so
 * they agree on what is well formed. Trimming, splitting at white space and removing direction
 * marks go through to_u32 and back through append_utf8, which turns invalid bytes into U+FFFD on
 * the way. Line splitting, ASCII case changes, quoting and hex output work on single bytes and do
 * not check the encoding.
 */
#include "common/text.hpp"

#include <cstdio>
#include <optional>

#include "common/error.hpp"

namespace tavolin {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0; `bad` gets the length of the maximal
// invalid subpart to replace by one U+FFFD.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    // Bounds for the second byte only, narrowed for four lead bytes: E0 80 and F0 80 would be
    // overlong forms, ED A0 a surrogate, and F4 90 a value past U+10FFFF. Later bytes use the full
    // range 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence; bad stays 1, so just
        // this byte is skipped.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        // The byte that breaks the sequence is not counted as bad, since it may start a character
        // itself: E2 82 41 gives bad = 2, and the walk goes on at 41.
        if (d < l || d > h) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

}  // namespace

// Takes cp as given, with no test for surrogates or values past U+10FFFF. U+20AC lands in the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Empty text counts as valid.
bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_seq(s, i, cp, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Calls valid(i, n, cp) for each well-formed sequence and invalid() for each maximal invalid
// subpart, so every decoder below replaces alike.
template <class Valid, class Invalid>
void walk_utf8(std::string_view s, Valid valid, Invalid invalid) {
    // A turn moves on by n or by bad, both at least 1, so the loop ends for any input.
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = utf8_seq(s, i, cp, bad);
        if (n) {
            valid(i, n, cp);
            i += n;
        } else {
            invalid();
            i += bad;
        }
    }
}

std::string decode_utf8_replace(std::string_view s) {
    std::string out;
    // A starting size, not a bound: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(s.size());
    walk_utf8(
        s, [&](std::size_t i, std::size_t n, char32_t) { out.append(s.substr(i, n)); },
        [&] { out += "\xEF\xBF\xBD"; });
    return out;
}

namespace {

// Position of the first byte that does not start a valid UTF-8 sequence; nullopt when all do.
std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = utf8_seq(s, i, cp, bad);
        if (!n) return i;
        i += n;
    }
    return std::nullopt;
}

}  // namespace

std::string decode_utf8_strict(std::string_view s) {
    // The position counts bytes from 0: "ab" followed by FF is reported as byte 0xff at position
    // 2.
    if (const auto i = first_invalid_utf8(s)) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "Ungültige UTF-8-Daten (Byte 0x%02x an Position %zu).",
                      static_cast<unsigned char>(s[*i]), *i);
        throw UnicodeDecodeError(buf);
    }
    return std::string(s);
}

std::string decode_utf8_strict(std::string_view s, const std::string& subject) {
    if (const auto i = first_invalid_utf8(s)) {
        char buf[96];
        std::snprintf(buf, sizeof buf, " ist kein gültiges UTF-8 (Byte 0x%02x an Position %zu).",
                      static_cast<unsigned char>(s[*i]), *i);
        // The subject is joined outside the fixed buffer, so a long path is not cut off.
        throw UnicodeDecodeError(subject + buf);
    }
    return std::string(s);
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    walk_utf8(
        s, [&](std::size_t, std::size_t, char32_t cp) { out += cp; }, [&] { out += U'\uFFFD'; });
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

// The range 0x1C..0x20 takes in four control separators besides the space. The zero-width space
// U+200B does not count as white space here.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view s) {
    std::u32string u = to_u32(s);
    std::size_t a = 0, b = u.size();
    while (a < b && is_unicode_space(u[a])) ++a;
    while (b > a && is_unicode_space(u[b - 1])) --b;
    // Valid text with nothing to trim is copied as it is. Invalid text goes through the conversion
    // even then, so the result is valid UTF-8 in either case.
    if (a == 0 && b == u.size() && is_valid_utf8(s)) return std::string(s);
    return to_utf8(std::u32string_view(u).substr(a, b - a));
}

// Bytes from 0x80 up are left alone, so multi-byte characters stay whole and "ä" stays lower case.
std::string to_upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> out;
    std::u32string u = to_u32(s), cur;
    for (char32_t c : u) {
        if (is_unicode_space(c)) {
            // The comma keeps both calls under the if. An empty cur means leading white space or a
            // longer run, which adds no piece.
            if (!cur.empty()) out.push_back(to_utf8(cur)), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(to_utf8(cur));
    return out;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            out.emplace_back(s.substr(start, i - start));
            // Steps over the LF of a CR LF, so the pair ends one line: "a\r\n\r\nb" gives "a", ""
            // and "b".
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

namespace {
// When both kinds of quote occur, single quotes enclose the text and the inner single ones are
// escaped: a'b"c becomes 'a\'b"c'. Bytes from 0x80 up turn into \xNN only in the bytes form; in
// the text form they pass through, so UTF-8 characters stay readable.
std::string quote_impl(std::string_view text, bool bytes) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 3);
    if (bytes) out += 'b';
    out += q;
    char buf[8];
    // The unsigned type matters: as a negative char, a byte from 0x80 up would pass the test for
    // control characters.
    for (unsigned char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) out += '\\', out += q;
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20 || c == 0x7F || (bytes && c >= 0x80)) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += q;
    return out;
}
}  // namespace

std::string quoted_form(std::string_view text) { return quote_impl(text, false); }
std::string bytes_quoted_form(std::string_view bytes) { return quote_impl(bytes, true); }

std::optional<long long> parse_int(std::string_view s) {
    std::string t = trim(s);
    std::size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // Empty text, white space alone and a sign without digits all end here.
    if (i >= t.size()) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        // Tests before multiplying, so v cannot overflow. At v = 922337203685477580 a 7 is
        // accepted and an 8 refused. The sign is applied last, so the lowest long long,
        // -9223372036854775808, gives nullopt as well.
        if (v > (9223372036854775807LL - (t[i] - '0')) / 10) return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return neg ? -v : v;
}

// The high half comes first, so 0x4F gives "4f". The unsigned loop variable keeps the index within
// 0..15.
std::string hex_lower(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Compares whole code points, because these marks take two or three bytes each in UTF-8.
std::string without_direction_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char32_t c : to_u32(utf8)) {
        if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            continue;
        append_utf8(out, c);
    }
    return out;
}

}  // namespace tavolin
