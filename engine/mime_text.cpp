// Charsets, encoded words, MIME parameters and transfer decoding for the message and content
// code. Malformed input is read the way the widespread mail parsers read it (padding-tolerant
// base64, lenient quoted-printable, parameters split at unquoted semicolons), never refused.
#include "engine/mime_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "engine/charset_convert.hpp"

namespace engine::mime {

// ---- white space -------------------------------------------------------------------------

namespace {

// Unicode white space together with the separator controls 0x1C to 0x1F. The set is wider than
// is_wsp, so a no-break space (U+00A0) or an ideographic space (U+3000) at the edge of a value
// counts as blank too.
bool is_text_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Only a space or a tab starts a blank token in header text; once started, fws_len lets the token
// run on over line breaks and other controls.
bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string lower(std::string_view s) { return tavolin::to_lower_ascii(s); }

}  // namespace

// Trims on code points, because a blank such as U+3000 takes three bytes in UTF-8 and cannot be
// recognised byte by byte. Text made of blanks alone gives an empty string.
std::string strip_space(std::string_view utf8) {
    std::u32string u = tavolin::to_u32(utf8);
    size_t b = 0, e = u.size();
    while (b < e && is_text_space(u[b])) ++b;
    while (e > b && is_text_space(u[e - 1])) --e;
    return tavolin::to_utf8(std::u32string_view(u).substr(b, e - b));
}

// ---- charsets ----------------------------------------------------------------------------

namespace {

// One pair type serves two tables. In kCharsets it leads from a normalised charset name to a codec
// name; in kIconvNames it leads from that codec name to the converter's name.
struct Alias {
    const char* name;
    const char* codec;
};

// Charset names and aliases as the common codec registries spell them, normalised
// (lower case, runs of other characters than letters, digits and dots as one "_").
const Alias kCharsets[] = {
#include "engine/charset_aliases.inc"
};

// The byte value is the index into `table`, so 256 entries cover every input and no range check is
// needed. The entry 0xFFFE marks a byte that has no character in this charset.
struct SingleByte {
    const char* codec;
    char16_t table[256];
};

// Single-byte charsets decode through their own tables; the system converters differ in
// a few positions and some join combining marks.
const SingleByte kSingleByte[] = {
#include "engine/charset_tables.inc"
};

// Multi-byte charsets go through the system's converters (iconv's names).
const Alias kIconvNames[] = {
    {"ascii", "ASCII"}, {"big5", "BIG5"}, {"big5hkscs", "BIG5-HKSCS"}, {"cp932", "CP932"}, {"cp949", "CP949"},
    {"cp950", "CP950"}, {"euc_jis_2004", "EUC-JISX0213"}, {"euc_jisx0213", "EUC-JISX0213"}, {"euc_jp", "EUC-JP"},
    {"euc_kr", "EUC-KR"}, {"gb18030", "GB18030"}, {"gb2312", "EUC-CN"}, {"gbk", "GBK"},
    {"iso2022_jp", "ISO-2022-JP"}, {"iso2022_jp_2", "ISO-2022-JP-2"}, {"iso2022_jp_2004", "ISO-2022-JP-3"},
    {"iso2022_jp_3", "ISO-2022-JP-3"}, {"iso2022_kr", "ISO-2022-KR"}, {"johab", "JOHAB"}, {"latin_1", "ISO-8859-1"},
    {"shift_jis", "SHIFT_JIS"}, {"shift_jis_2004", "SHIFT_JISX0213"}, {"shift_jisx0213", "SHIFT_JISX0213"},
    {"utf_16", "UTF-16"}, {"utf_16_be", "UTF-16BE"}, {"utf_16_le", "UTF-16LE"}, {"utf_32", "UTF-32"},
    {"utf_32_be", "UTF-32BE"}, {"utf_32_le", "UTF-32LE"}, {"utf_7", "UTF-7"}, {"utf_8", "UTF-8"},
    {"utf_8_sig", "UTF-8-SIG"},
};

// "ISO-8859-1" becomes "iso_8859_1". The underscore is written only when a later letter, digit or
// dot follows and something is already in `out`, so punctuation at either end vanishes: " utf--8 "
// gives "utf_8".
std::string normalize_charset(std::string_view name) {
    std::string out;
    bool punct = false;
    for (unsigned char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (alnum || c == '.') {
            if (punct && !out.empty()) out.push_back('_');
            out.push_back(static_cast<char>(std::tolower(c)));
            punct = false;
        } else if (c >= 0x80) {
            return {};  // 8-bit bytes never name a charset
        } else {
            punct = true;
        }
    }
    return out;
}

// The codec a charset name stands for; nullptr when the name is unknown.
const char* lookup_codec(std::string_view name) {
    // Built once, on the first call. emplace keeps the entry already present, so when a name
    // occurs twice in the alias list the earlier line wins.
    static const std::unordered_map<std::string, const char*> table = [] {
        std::unordered_map<std::string, const char*> t;
        for (const auto& a : kCharsets) t.emplace(a.name, a.codec);
        return t;
    }();
    const std::string norm = normalize_charset(name);
    if (norm.empty()) return nullptr;
    if (auto it = table.find(norm); it != table.end()) return it->second;
    // The dotted spelling is looked up as it stands first; only then are dots read as underscores,
    // so "iso.8859.1" also finds "iso_8859_1".
    std::string dotted = norm;
    std::replace(dotted.begin(), dotted.end(), '.', '_');
    if (auto it = table.find(dotted); it != table.end()) return it->second;
    return nullptr;
}

// Returns a pointer into the static table, or nullptr when the codec has no table of its own and
// must take one of the other paths in decode_charset.
const SingleByte* single_byte(std::string_view codec) {
    for (const auto& t : kSingleByte)
        if (codec == t.codec) return &t;
    return nullptr;
}

const char* iconv_name(std::string_view codec) {
    for (const auto& a : kIconvNames)
        if (codec == a.name) return a.codec;
    return nullptr;
}

}  // namespace

// The name is resolved to a codec, and a codec with its own table is handled first; UTF-8, ASCII
// and Latin-1 are done in place, and the rest goes to the converter. nullopt tells the caller that
// the charset is unknown or has no converter, which is different from bad bytes: those are handled
// according to `replace`.
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset, bool replace) {
    const char* codec = lookup_codec(charset);
    if (!codec) return std::nullopt;
    if (const SingleByte* sb = single_byte(codec)) {
        std::string out;
        out.reserve(bytes.size() * 2);
        for (unsigned char c : bytes) {
            const char16_t u = sb->table[c];
            // 0xFFFE is the table's mark for "no character here"; it must not be written out as a
            // character.
            if (u == 0xFFFE)
                put_undecodable(out, std::string_view(reinterpret_cast<const char*>(&c), 1), replace);
            else
                tavolin::append_utf8(out, u);
        }
        return out;
    }
    const char* ic = iconv_name(codec);
    if (!ic) return std::nullopt;
    const std::string_view name(ic);
    if (name == "UTF-8" || name == "UTF-8-SIG") {
        // Only the codec with the signature drops a leading EF BB BF; plain UTF-8 keeps it as
        // text. substr clips at the end, so input shorter than three bytes simply does not match.
        if (name == "UTF-8-SIG" && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        // Without `replace` the bytes pass through unchecked, so the result may be invalid UTF-8.
        // Callers rely on this to join pieces of a split character before they clean the text.
        return replace ? tavolin::decode_utf8_replace(bytes) : std::string(bytes);
    }
    if (name == "ASCII") {
        std::string out;
        out.reserve(bytes.size());
        for (unsigned char c : bytes) {
            if (c < 0x80)
                out.push_back(static_cast<char>(c));
            else
                put_undecodable(out, std::string_view(reinterpret_cast<const char*>(&c), 1), replace);
        }
        return out;
    }
    if (name == "ISO-8859-1") {
        std::string out;
        out.reserve(bytes.size() * 2);
        // Each Latin-1 byte value is also its code point, so nothing here can be undecodable and
        // `replace` plays no part.
        for (unsigned char c : bytes) tavolin::append_utf8(out, c);
        return out;
    }
    if (name == "UTF-16" || name == "UTF-32") {
        const bool is16 = name == "UTF-16";
        // Little-endian is assumed unless a byte order mark says otherwise. The mark is removed
        // and the byte order is then named explicitly to the converter, so the mark does not end
        // up in the text.
        const char* order = is16 ? "UTF-16LE" : "UTF-32LE";
        if (is16 && bytes.substr(0, 2) == std::string_view("\xFF\xFE", 2)) {
            bytes.remove_prefix(2);
        } else if (is16 && bytes.substr(0, 2) == std::string_view("\xFE\xFF", 2)) {
            bytes.remove_prefix(2);
            order = "UTF-16BE";
        } else if (!is16 && bytes.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4)) {
            // The comparison above gives the length 4 explicitly, because the mark contains zero
            // bytes and a plain literal would end at the first of them.
            bytes.remove_prefix(4);
        } else if (!is16 && bytes.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4)) {
            bytes.remove_prefix(4);
            order = "UTF-32BE";
        }
        return engine::convert_multibyte(bytes, order, is16 ? 2 : 4, replace);
    }
    if (name == "SHIFT_JIS") {
        // single-byte 0x5C and 0x7E are the ASCII characters in mail, not yen sign and overline
        auto r = engine::convert_multibyte(bytes, ic, 1, replace);
        // A failed conversion is handed on as it is; there is no text to correct.
        if (!r) return r;
        std::string out;
        out.reserve(r->size());
        // The converted text is UTF-8, where U+00A5 is C2 A5 and U+203E is E2 80 BE. Each is
        // replaced by one ASCII byte and the index skips its remaining bytes. compare clips at the
        // end of the string, so the last bytes can be tested without a length check.
        for (size_t i = 0; i < r->size(); ++i) {
            if (r->compare(i, 2, "\xC2\xA5") == 0) {
                out.push_back('\\');
                ++i;
            } else if (r->compare(i, 3, "\xE2\x80\xBE") == 0) {
                out.push_back('~');
                i += 2;
            } else {
                out.push_back((*r)[i]);
            }
        }
        return out;
    }
    // The width of a code unit in bytes, handed to the converter with the data: 2 for UTF-16BE and
    // UTF-16LE, 4 for the UTF-32 forms, 1 for byte-oriented charsets.
    size_t unit = 1;
    if (name.substr(0, 6) == "UTF-16") unit = 2;
    if (name.substr(0, 6) == "UTF-32") unit = 4;
    return engine::convert_multibyte(bytes, ic, unit, replace);
}

// ---- transfer encodings ------------------------------------------------------------------

namespace {

// -1 stands for every character outside the alphabet, and that includes "=", which
// strict_b64_shape counts separately.
int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Lenient base64: characters outside the alphabet are skipped, a complete pad ends the data.
// nullopt when the data ends inside a quantum.
std::optional<std::string> a2b_base64(std::string_view s) { return tavolin::b64decode(s); }

// True for alphabet characters followed by at most two "=" and nothing else. "YWI=" passes, while
// "YW I=" and "YWI===" do not. The empty string passes.
bool strict_b64_shape(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && b64_value(static_cast<unsigned char>(s[i])) >= 0) ++i;
    size_t pads = 0;
    while (i < s.size() && s[i] == '=') ++i, ++pads;
    return i == s.size() && pads <= 2;
}

// The cast matters: isxdigit is undefined for negative values, which 8-bit bytes have where char
// is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Call it only after is_hex has accepted the character; anything else gives a meaningless number.
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

}  // namespace

// Base64 as mail readers decode it: fix missing padding, then ignore stray characters,
// and keep the encoded text when nothing decodes.
std::string decode_b(std::string_view encoded) {
    // "YWI" has length 3, so one "=" is added and "YWI=" decodes to "ab". A length of 4n+1 would
    // get three "=", which strict_b64_shape refuses, so such input goes on to the lenient
    // attempts.
    const size_t pad_err = encoded.size() % 4;
    std::string padded(encoded);
    if (pad_err) padded.append(4 - pad_err, '=');
    if (strict_b64_shape(padded))
        if (auto r = a2b_base64(padded)) return *r;
    // The lenient attempt uses the text without the computed padding, since stray characters were
    // counted in the length and may have made that padding wrong.
    if (auto r = a2b_base64(encoded)) return *r;
    std::string more(encoded);
    // Two "=" serve whether one or two are missing, because the data ends as soon as the pad is
    // complete.
    more.append("==");
    if (auto r = a2b_base64(more)) return *r;
    return std::string(encoded);
}

// An "=" at the very end is dropped, "=3D" gives "=", and "==" gives a single "=". Input that fits
// no rule is copied, so decoding cannot fail.
std::string decode_qp(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '=') {
            ++i;
            if (i >= s.size()) break;
            // A soft line break: "=" and the line end produce nothing, which joins the two lines.
            // After a CR everything up to and including the next LF is skipped, which covers CRLF.
            if (s[i] == '\n' || s[i] == '\r') {
                if (s[i] != '\n')
                    while (i < s.size() && s[i] != '\n') ++i;
                if (i < s.size()) ++i;
            } else if (s[i] == '=') {
                out.push_back('=');
                ++i;
            } else if (i + 1 < s.size() && is_hex(s[i]) && is_hex(s[i + 1])) {
                out.push_back(static_cast<char>(hex_val(s[i]) * 16 + hex_val(s[i + 1])));
                i += 2;
            } else {
                // Not an escape: the "=" stays as text and `i` is not advanced, so the next
                // character is read normally. "=ZZ" comes out as "=ZZ".
                out.push_back('=');
            }
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

namespace {

// One uuencoded line; nullopt on an illegal character or trailing garbage.
std::optional<std::string> a2b_uu(std::string_view line) {
    std::string out;
    size_t pos = 0;
    size_t n = line.size();
    // The first character holds the number of decoded bytes as its code minus 32. In "#0V%T" the
    // "#" gives 3, and the four characters 16, 54, 5 and 52 carry the 24 bits of "Cat".
    int bin_len = ((line.empty() ? 0 : static_cast<unsigned char>(line[0])) - ' ') & 077;
    if (n) {
        ++pos;
        --n;
    }
    unsigned left = 0;
    int bits = 0;
    // Runs until the announced number of bytes is written, not until the line ends. Characters
    // missing at the end count as zero, because trailing blanks, which encode zero, are easily
    // lost in transport. `n` counts the characters left and guards the access to `line`.
    for (; bin_len > 0; ++pos) {
        unsigned char c = n > 0 ? static_cast<unsigned char>(line[pos]) : 0;
        unsigned v;
        if (c == '\n' || c == '\r' || n == 0) {
            v = 0;
        } else {
            // The backquote (space + 64) is allowed as a second spelling of zero; the mask below
            // turns its 64 into 0.
            if (c < ' ' || c > ' ' + 64) return std::nullopt;
            v = static_cast<unsigned>(c - ' ') & 077;
        }
        if (n > 0) --n;
        left = (left << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((left >> bits) & 0xFF));
            // Keeps only the bits not yet written, so `left` stays small however long the line is.
            left &= (1u << bits) - 1;
            --bin_len;
        }
    }
    // Once all bytes are out, only padding may follow. Anything else makes the line fail, and
    // decode_uu then tries again with the line cut to its computed length.
    for (; n > 0; --n, ++pos) {
        const char c = line[pos];
        if (c != ' ' && c != ' ' + 64 && c != '\n' && c != '\r') return std::nullopt;
    }
    return out;
}

std::string_view strip_bytes(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

// Reads a file mode: blanks around it, a sign, a "0o" prefix and single underscores between digits
// are accepted. "644", "0o644" and "6_44" pass; "_644", "644_" and an empty text do not.
bool octal_number(std::string_view s) {
    s = strip_bytes(s, " \t\r\n\f\v");
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) s.remove_prefix(2);
    if (s.empty()) return false;
    bool digit_last = false;
    for (char c : s) {
        if (c >= '0' && c <= '7') {
            digit_last = true;
        } else if (c == '_' && digit_last) {
            digit_last = false;
        } else {
            return false;
        }
    }
    return digit_last;
}

}  // namespace

// nullopt means that there is no usable begin line, that an empty line comes before "end", or that
// a line cannot be read. Data that stops without an "end" line is still returned.
std::optional<std::string> decode_uu(std::string_view payload) {
    std::vector<std::string_view> lines;
    for (auto l : split_raw_lines(payload)) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        lines.push_back(l);
    }
    size_t i = 0;
    for (;; ++i) {
        if (i >= lines.size()) return std::nullopt;  // no begin line
        std::string_view hdr = lines[i];
        // The word after "begin " has to be an octal mode, so a sentence such as "begin with the
        // first" is passed over and the search goes on.
        if (hdr.substr(0, 6) != "begin ") continue;
        std::string_view rest = hdr.substr(6);
        if (octal_number(rest.substr(0, rest.find(' ')))) break;
    }
    std::string out;
    for (++i; i < lines.size(); ++i) {
        std::string_view s = lines[i];
        if (s.empty()) return std::nullopt;  // truncated
        if (strip_bytes(s, " \t\r\n\f") == "end") break;
        auto data = a2b_uu(s);
        if (!data) {
            // The length the line should have by its count character, that character included: for
            // "M" the count is 45 and (45 * 4 + 5) / 3 = 61, one count character and 60 of data.
            // Some encoders add a character after it, which the cut removes. `s` is not empty
            // here, so s[0] exists.
            const size_t nbytes = static_cast<size_t>(((((static_cast<unsigned char>(s[0]) - 32) & 63) * 4) + 5) / 3);
            data = a2b_uu(s.substr(0, std::min(nbytes, s.size())));
            if (!data) return std::nullopt;
        }
        out.append(*data);
    }
    return out;
}

// The encoding name must match in full, apart from case. Any other name, such as "8bit", and a
// missing header leave the payload unchanged.
std::string transfer_decode(std::string_view payload, const std::optional<std::string>& raw_cte) {
    std::string cte;
    if (raw_cte) cte = lower(tavolin::decode_utf8_replace(unfold(*raw_cte)));
    if (cte == "quoted-printable") return decode_qp(payload);
    if (cte == "base64") {
        // Line breaks have to go first, because decode_b works out the missing padding from the
        // length and would count them as data.
        std::string joined;
        joined.reserve(payload.size());
        for (char c : payload)
            if (c != '\r' && c != '\n') joined.push_back(c);
        return decode_b(joined);
    }
    if (cte == "x-uuencode" || cte == "uuencode" || cte == "uue" || cte == "x-uue") {
        // A payload that does not decode is shown as it came, not replaced by an empty body.
        if (auto r = decode_uu(payload)) return *r;
        return std::string(payload);
    }
    return std::string(payload);
}

// ---- encoded words -----------------------------------------------------------------------

namespace {

// NoEnd means there is no "?=" to close the word. Invalid means the word does not have three
// fields, or its encoding is neither q nor b. An unknown charset is still Ok, with the bytes left
// as they are.
enum class EwResult { Ok, NoEnd, Invalid };

// Unlike decode_qp there are no soft line breaks, and "_" stands for a space: "a_b=3D" gives "a
// b=". An incomplete or wrong escape keeps its "=".
std::string decode_q_word(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Where the "?=" of a header value lie, so that asking whether one follows a position is a
// binary search, not a scan of the rest of the value (which, from every token of a long
// value, is quadratic).
class CloseIndex {
public:
    // The scan runs from left to right, so pos_ is sorted, which the binary search in any_after
    // needs. The index keeps only a pointer to the value, so the value's buffer must outlive it.
    explicit CloseIndex(std::string_view v) : begin_(v.data()), size_(v.size()) {
        for (size_t i = 0; i + 1 < v.size(); ++i)
            if (v[i] == '?' && v[i + 1] == '=') pos_.push_back(i);
    }
    // Whether s, a view into the indexed value, holds a "?=" at or after offset `from`.
    bool any_after(std::string_view s, size_t from) const {
        // A view into some other buffer cannot be translated to the indexed offsets, so it is
        // searched directly.
        if (s.data() < begin_ || s.data() + s.size() > begin_ + size_) return s.find("?=", from) != s.npos;
        const size_t base = static_cast<size_t>(s.data() - begin_);
        auto it = std::lower_bound(pos_.begin(), pos_.end(), base + from);
        // Both characters of the "?=" must lie inside s. In "=?x?q?a?= b" the mark is at 7, and
        // for the first token, of length 9, 7 + 2 <= 9 holds.
        return it != pos_.end() && *it + 2 <= base + s.size();
    }

private:
    const char* begin_;
    size_t size_;
    std::vector<size_t> pos_;
};

// The first "?=" in s and the number of '?' before it. An encoded word has two '?' before
// its end, so the scan gives up (too_many) once more than `most` stand before any end: it
// then costs no more than the next few '?', however far the end lies or whether there is one.
struct CloseScan {
    // Stays npos both when there is no "?=" and when the scan gave up; too_many tells the two
    // apart.
    size_t end = std::string_view::npos;
    size_t questions = 0;
    bool too_many = false;
};
CloseScan scan_close(std::string_view s, size_t most) {
    CloseScan c;
    for (size_t q = 0; (q = s.find('?', q)) != std::string_view::npos; ++q) {
        // This test comes before counting, so the "?" of the closing "?=" is not included in
        // `questions`.
        if (q + 1 < s.size() && s[q + 1] == '=') {
            c.end = q;
            return c;
        }
        if (++c.questions > most) {
            c.too_many = true;
            return c;
        }
    }
    return c;
}

// An encoded word at the start of `value` ("=?..."). On Ok, `text` holds the decoded text
// (UTF-8, undecodable bytes raw) and `rest` what follows. A start whose end lies behind too
// many '?' is Invalid without looking for that end; no caller tells it from NoEnd.
EwResult encoded_word(std::string_view value, std::string& text, std::string_view& rest) {
    // The caller has already checked that `value` starts with "=?".
    std::string_view body = value.substr(2);
    const CloseScan close = scan_close(body, 2);
    if (close.too_many) return EwResult::Invalid;
    if (close.end == std::string_view::npos) return EwResult::NoEnd;
    const size_t end = close.end, questions = close.questions;
    std::string_view tok_view = body.substr(0, end);
    std::string_view remstr = body.substr(end + 2);
    // `rest` can be overwritten even when the result is Invalid later on, so callers may use it
    // only after Ok.
    rest = remstr;
    std::string tok;
    // In "=?utf-8?q?=41bc?= x" the first "?=" is found after "utf-8?q" with only one "?" before
    // it, and the hex digits "41" follow. The token is put together again as "utf-8?q?=41bc", the
    // text becomes "Abc" and `rest` is " x".
    if (remstr.size() > 1 && is_hex(remstr[0]) && is_hex(remstr[1]) && questions < 2) {
        // "=?cs?q?=XX...": the first "?=" was the start of an escape; with the '?' of that
        // escape the word may hold 1 - questions more
        const CloseScan more_close = scan_close(remstr, 1 - questions);
        if (more_close.too_many) return EwResult::Invalid;
        const size_t e2 = more_close.end;
        const std::string_view more = e2 == std::string_view::npos ? remstr : remstr.substr(0, e2);
        tok = std::string(tok_view) + "?=" + std::string(more);
        // With no second "?=" everything that remains is taken as the word's text, and nothing is
        // left over.
        rest = e2 == std::string_view::npos ? std::string_view() : remstr.substr(e2 + 2);
    } else {
        tok = std::string(tok_view);
    }
    // tok = charset ? cte ? text, exactly three fields
    std::vector<std::string_view> parts;
    // Split from `tok`, not from `body`, because the two pieces around an escape may have been
    // joined above. The fields are views, so `tok` must stay unchanged until they have been used.
    std::string_view t(tok);
    size_t p = 0;
    while (true) {
        size_t q = t.find('?', p);
        if (q == std::string_view::npos) {
            parts.push_back(t.substr(p));
            break;
        }
        parts.push_back(t.substr(p, q - p));
        p = q + 1;
    }
    if (parts.size() != 3) return EwResult::Invalid;
    std::string_view charset = parts[0];
    // RFC 2231 allows a language after the charset: "utf-8*en" is looked up as "utf-8".
    if (size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);
    const std::string cte = lower(parts[1]);
    std::string bytes;
    if (cte == "q")
        bytes = decode_q_word(parts[2]);
    else if (cte == "b")
        bytes = decode_b(parts[2]);
    else
        return EwResult::Invalid;
    // Bytes that do not fit the charset are kept raw, since a character may be split over two
    // neighbouring words and become whole only when they are joined.
    if (auto d = decode_charset(bytes, charset, false))
        text = std::move(*d);
    else
        text = std::move(bytes);
    return EwResult::Ok;
}

// Whether s holds "=?cs?[qQbB]?...?=" anywhere; s lies in the value `closes` indexes.
bool has_encoded_word(std::string_view s, const CloseIndex& closes) {
    // Each try starts one character after the last, so a stray "=?" before a real start does not
    // hide it: in "=?=?utf-8?q?a?=" the second start is found.
    size_t pos = 0;
    while ((pos = s.find("=?", pos)) != std::string_view::npos) {
        size_t q = s.find('?', pos + 2);
        if (q != std::string_view::npos && q + 2 < s.size() &&
            (s[q + 1] == 'q' || s[q + 1] == 'Q' || s[q + 1] == 'b' || s[q + 1] == 'B') && s[q + 2] == '?' &&
            closes.any_after(s, q + 3))
            return true;
        pos += 1;
    }
    return false;
}

// Leading white space as a folding-white-space token takes every white space character.
size_t fws_len(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Line breaks and the controls 0x1C to 0x1F count only inside a run. Callers test the
        // first character with is_wsp, so none of these starts a token.
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20))
            ++i;
        else
            break;
    }
    return i;
}

}  // namespace

// Cuts the value into blank, encoded-word and text tokens and joins them again. Blanks between two
// encoded words vanish, so "=?utf-8?q?a?= =?utf-8?q?b?=" gives "ab", while "=?utf-8?q?a?= b" gives
// "a b". The result can hold raw undecodable bytes.
std::string decode_unstructured_bytes(std::string_view value) {
    // Made before the loop starts to shorten `value`, so the index covers the whole text and every
    // later token is a view into it.
    const CloseIndex closes(value);
    enum Kind { Fws, Ew, Text };
    struct Tok {
        Kind kind;
        std::string text;
    };
    std::vector<Tok> toks;
    // The next blank, found once and kept until passed: a long run without blanks is
    // scanned once, not once per token in it.
    const std::string_view all = value;
    size_t next_blank = 0;
    // Must be called with positions that never go back: next_blank only moves forward, and that is
    // what keeps the total work linear.
    auto blank_from = [&](size_t at) {
        if (next_blank < at) next_blank = at;
        while (next_blank < all.size() && !is_wsp(all[next_blank])) ++next_blank;
        if (next_blank < at) next_blank = at;
        return next_blank;
    };
    while (!value.empty()) {
        if (is_wsp(value[0])) {
            size_t n = fws_len(value);
            toks.push_back({Fws, std::string(value.substr(0, n))});
            value.remove_prefix(n);
            continue;
        }
        bool valid_ew = true;
        bool no_end = false;
        if (value.substr(0, 2) == "=?") {
            std::string text;
            std::string_view rest;
            EwResult r = encoded_word(value, text, rest);
            if (r == EwResult::Ok) {
                bool have_ws = true;
                // Blanks are dropped only where the last token is a blank and the one before it an
                // encoded word. The token is emptied but not removed, so the kinds in the list
                // still show what stood in the value.
                if (!toks.empty() && toks.back().kind != Fws) have_ws = false;
                if (have_ws && toks.size() > 1 && toks[toks.size() - 2].kind == Ew) toks.back().text.clear();
                toks.push_back({Ew, std::move(text)});
                value = rest;
                continue;
            }
            // After a failed start the token is taken whole up to the next blank, without looking
            // for another word inside it.
            if (r == EwResult::Invalid) valid_ew = false;
            no_end = r == EwResult::NoEnd;  // then no complete word follows either
        }
        const size_t at = all.size() - value.size();
        // At least 1, since a value starting with a blank was handled above; the loop therefore
        // always moves on.
        size_t n = blank_from(at) - at;
        std::string_view tok = value.substr(0, n);
        // "foo=?utf-8?q?a?=" is cut into the text "foo" and a rest that the next round decodes.
        // `first` cannot be 0 here: a value starting with "=?" was either decoded already or has
        // one of the two flags set against it.
        if (valid_ew && !no_end && has_encoded_word(tok, closes)) {
            size_t first = value.find("=?");
            tok = value.substr(0, first);
            n = first;
        }
        toks.push_back({Text, std::string(tok)});
        value.remove_prefix(n);
    }
    std::string out;
    for (auto& t : toks) out += t.text;
    return out;
}

// ---- MIME parameters ---------------------------------------------------------------------

namespace {

// The two sets differ only in "%". It ends a parameter name but may stand in a value, where it
// introduces escapes. Both stop at the apostrophe, which separates charset, language and text.
constexpr std::string_view kAttributeEnds = "()<>@,:;\\\"[]/?= \t*'%";
constexpr std::string_view kExtAttributeEnds = "()<>@,:;\\\"[]/?= \t*'";

// Ends the reading of one parameter only; mime_parameters catches it, goes back to the start of
// that parameter and skips to the next semicolon.
struct ParseError {};

// Comments and blanks.
size_t cfws_len(std::string_view v) {
    size_t i = 0;
    while (i < v.size()) {
        if (is_wsp(v[i])) {
            i += std::max<size_t>(1, fws_len(v.substr(i)));
        } else if (v[i] == '(') {
            int depth = 0;
            while (i < v.size()) {
                // An escaped parenthesis does not change the depth. Skipping two characters can
                // step past the end, which is why `i` is limited after the loop.
                if (v[i] == '\\') {
                    i += 2;
                    continue;
                }
                if (v[i] == '(') ++depth;
                if (v[i] == ')' && --depth == 0) {
                    ++i;
                    break;
                }
                ++i;
            }
            i = std::min(i, v.size());
        } else {
            break;
        }
    }
    return i;
}

size_t run_not_in(std::string_view v, std::string_view ends) {
    size_t i = 0;
    while (i < v.size() && ends.find(v[i]) == std::string_view::npos) ++i;
    return i;
}

// A quoted string at v[0] == '"': its content with escapes resolved and encoded words decoded;
// a missing closing quote is supplied.
std::string bare_quoted(std::string_view& v) {
    size_t i = 1;
    enum Kind { Fws, Ew, Text };
    std::vector<std::pair<Kind, std::string>> toks;
    while (i < v.size() && v[i] != '"') {
        std::string_view rest = v.substr(i);
        if (is_wsp(rest[0])) {
            size_t n = fws_len(rest);
            toks.push_back({Fws, std::string(rest.substr(0, n))});
            i += n;
            continue;
        }
        // An encoded word is looked for only at the start of a run without blanks. If it cannot be
        // decoded, the same characters are read below as ordinary text.
        if (rest.substr(0, 2) == "=?") {
            std::string text;
            std::string_view after;
            if (encoded_word(rest, text, after) == EwResult::Ok) {
                if (toks.size() > 1 && toks.back().first == Fws && toks[toks.size() - 2].first == Ew)
                    toks.back().second.clear();
                toks.push_back({Ew, std::move(text)});
                // `after` is the unread end of v, so the difference of the lengths is the new
                // position; it is right for an empty `after` as well.
                i = v.size() - after.size();
                continue;
            }
        }
        std::string chars;
        size_t j = i;
        bool escape = false;
        while (j < v.size() && !is_wsp(v[j])) {
            char c = v[j];
            // The backslash itself is dropped and the next character is kept literally, so an
            // escaped quote does not end the string. A blank ends the run even after a backslash
            // and becomes a blank token.
            if (c == '\\' && !escape) {
                escape = true;
                ++j;
                continue;
            }
            if (escape)
                escape = false;
            else if (c == '"')
                break;
            chars.push_back(c);
            ++j;
        }
        toks.push_back({Text, std::move(chars)});
        i = j;
    }
    if (i < v.size()) ++i;
    v.remove_prefix(i);
    std::string content;
    for (auto& t : toks) content += t.second;
    return content;
}

// A parameter value: a quoted string or a run of attribute characters, with blanks around.
std::string get_value(std::string_view& v) {
    v.remove_prefix(cfws_len(v));
    if (v.empty()) throw ParseError{};
    std::string out;
    if (v[0] == '"') {
        out = bare_quoted(v);
    } else {
        size_t n = run_not_in(v, kExtAttributeEnds);
        // An empty unquoted value is an error, so "name=;" drops the whole parameter, whereas
        // name="" is kept with an empty value.
        if (n == 0) throw ParseError{};
        out = std::string(v.substr(0, n));
        v.remove_prefix(n);
    }
    v.remove_prefix(cfws_len(v));
    return out;
}

// Skips an unusable stretch up to the next ";" outside quoted strings and comments.
void skip_invalid(std::string_view& v) {
    while (!v.empty() && v[0] != ';') {
        if (v[0] == '"') {
            bare_quoted(v);
        } else if (v[0] == '(' || is_wsp(v[0])) {
            size_t n = cfws_len(v);
            v.remove_prefix(std::max<size_t>(n, 1));
        } else {
            v.remove_prefix(1);
        }
    }
}

// One piece of a parameter as written. "name*1*=x" has section 1 and is extended; a plain "name=x"
// has section 0. The charset is meaningful for the first section, which supplies it for all the
// others.
struct Parameter {
    std::string name;
    long section = 0;
    bool extended = false;
    std::string charset = "us-ascii";
    std::string value;
};

// Reads name=value, name*=charset'language'value, name*1=part and name*1*=part, and moves v behind
// what it read. For filename*=utf-8''a%20b it returns charset "utf-8" and value "a%20b"; the
// escapes are resolved later, in mime_parameters.
Parameter get_parameter(std::string_view& v) {
    Parameter p;
    v.remove_prefix(cfws_len(v));
    size_t n = run_not_in(v, kAttributeEnds);
    if (n == 0) throw ParseError{};
    p.name = std::string(v.substr(0, n));
    v.remove_prefix(n);
    v.remove_prefix(cfws_len(v));
    if (v.empty() || v[0] == ';') return p;  // a name without a value
    if (v[0] == '*') {
        if (v.size() > 1 && std::isdigit(static_cast<unsigned char>(v[1]))) {
            size_t d = 1;
            while (d < v.size() && std::isdigit(static_cast<unsigned char>(v[d]))) ++d;
            // At most nine digits are converted, which fits even a 32-bit long, so stol cannot
            // overflow. All the digits are skipped in the text nonetheless.
            p.section = std::stol(std::string(v.substr(1, std::min<size_t>(d - 1, 9))));
            v.remove_prefix(d);
        }
        if (v.empty()) throw ParseError{};
        if (v[0] == '*') {
            p.extended = true;
            v.remove_prefix(1);
        }
    }
    if (v.empty() || v[0] != '=') throw ParseError{};
    v.remove_prefix(1);
    v.remove_prefix(cfws_len(v));
    std::optional<std::string_view> remainder;
    std::string quoted_inner;
    if (p.extended && !v.empty() && v[0] == '"') {
        // Quotes around an extended value, a common mistake: read the inside as the value.
        std::string_view q = v;
        std::string inner = bare_quoted(q);
        q.remove_prefix(cfws_len(q));
        bool semi_valid = false;
        if (p.section == 0) {
            // The first section must begin with a charset and an apostrophe, or with the
            // apostrophe alone. In "utf-8''a" the run has length 5 and an apostrophe follows, so
            // it qualifies.
            size_t a = run_not_in(inner, kAttributeEnds);
            semi_valid = (!inner.empty() && inner[0] == '\'') || (a > 0 && a < inner.size() && inner[a] == '\'');
        } else {
            semi_valid = !inner.empty() && run_not_in(inner, kExtAttributeEnds) == inner.size();
        }
        if (semi_valid) {
            quoted_inner = std::move(inner);
            remainder = q;
            // From here v looks into the local quoted_inner and no longer into the header. Every
            // return below must set v to `remainder` first, or the caller would be left with a
            // view of a destroyed string; after a ParseError the caller restores v itself.
            v = quoted_inner;
        }
    }
    std::optional<std::string> token;
    // Before an apostrophe the token is the charset, otherwise the whole value. A value that
    // starts with an apostrophe names no charset, and the default stays.
    if (!(!v.empty() && v[0] == '\'')) token = get_value(v);
    if (!p.extended || p.section > 0) {
        if (v.empty() || v[0] != '\'') {
            p.value = token.value_or("");
            if (remainder) v = *remainder;
            return p;
        }
    }
    if (v.empty()) {
        p.value = token.value_or("");
        if (!remainder) return p;
        v = *remainder;
        return p;
    }
    if (token) p.charset = *token;
    if (v[0] != '\'') throw ParseError{};
    v.remove_prefix(1);
    // The language between the two apostrophes is checked and skipped; it has no effect on the
    // result.
    if (!v.empty() && v[0] != '\'') {
        size_t l = run_not_in(v, kAttributeEnds);
        if (l == 0) throw ParseError{};
        v.remove_prefix(l);
        if (v.empty() || v[0] != '\'') throw ParseError{};
    }
    if (v.empty()) throw ParseError{};
    v.remove_prefix(1);
    // Inside quotes everything left is the value, blanks included. Without quotes get_value reads
    // it and stops at the first ending character.
    if (remainder) {
        p.value = std::string(v);
        v = *remainder;
    } else {
        p.value = get_value(v);
    }
    return p;
}

// %XX as the character with that code (Latin-1), everything else as it stands.
std::string percent_decode_latin1(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            tavolin::append_utf8(out, static_cast<char32_t>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Decides how escapes are read: a value that already holds 8-bit bytes takes each %XX as a Latin-1
// character, and a pure ASCII one goes through the declared charset.
bool has_high_bytes(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Gives bytes, not characters, so "%C3%A4" becomes the two bytes of one UTF-8 letter and must
// still pass through decode_charset.
std::string percent_to_bytes(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out.push_back(static_cast<char>(hex_val(s[i + 1]) * 16 + hex_val(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The parameters after the main value, merged by name: RFC 2231 sections joined and decoded,
// duplicates after the first ignored. Values are UTF-8.
std::vector<std::pair<std::string, std::string>> mime_parameters(std::string_view v) {
    // Filled completely before the grouping below, which stores pointers to its elements; adding
    // to it after that would leave them dangling.
    std::vector<Parameter> list;
    while (!v.empty()) {
        std::string_view before = v;
        try {
            Parameter p = get_parameter(v);
            if (!v.empty() && v[0] != ';') skip_invalid(v);  // junk after a usable parameter
            list.push_back(std::move(p));
        } catch (const ParseError&) {
            // get_parameter may have moved v part of the way, or onto its own local text, so
            // skipping starts again from the saved position.
            v = before;
            skip_invalid(v);
        }
        if (!v.empty()) v.remove_prefix(1);  // the ";"
    }
    std::vector<std::pair<std::string, std::vector<const Parameter*>>> by_name;
    // Holds positions and not pointers, because by_name moves its elements when it grows. Names
    // keep their case here; get_param is what ignores it.
    std::unordered_map<std::string, size_t> slot;  // name -> position in by_name
    for (const auto& p : list) {
        std::string key(strip_bytes(p.name, " \t"));
        auto [it, fresh] = slot.try_emplace(key, by_name.size());
        if (fresh) by_name.push_back({std::move(key), {}});
        by_name[it->second].second.push_back(&p);
    }
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& [name, parts] : by_name) {
        // The sort must be stable: among pieces with the same number the one written first stays
        // first, and `first` below depends on that.
        std::stable_sort(parts.begin(), parts.end(), [](auto* a, auto* b) { return a->section < b->section; });
        const Parameter* first = parts.front();
        // "name=a; name=b" has two pieces with section 0, and only the "a" is kept. A plain value
        // written first likewise wins over a later extended one.
        if (!first->extended && parts.size() > 1 && parts[1]->section == 0)
            parts.erase(parts.begin() + 1, parts.end());
        std::string value;
        long i = 0;
        for (const Parameter* p : parts) {
            // Plain sections have to follow without a gap: with name*0=a and name*2=c the second
            // has number 2 where 1 is expected, so the value is "a". An extended section is taken
            // even after a gap.
            if (p->section != i && !p->extended) continue;
            ++i;
            if (!p->extended) {
                value += p->value;
            } else if (has_high_bytes(p->value)) {
                value += percent_decode_latin1(p->value);
            } else {
                const std::string bytes = percent_to_bytes(p->value);
                // Only the first section names the charset, so it is used for all of them. Bad
                // bytes stay raw: if %C3 ends one UTF-8 section and %A4 starts the next, the two
                // bytes meet in `value` and form one letter, and the replacement after the loop
                // finds nothing wrong.
                if (auto d = decode_charset(bytes, first->charset, false))
                    value += *d;
                else
                    value += bytes;
            }
        }
        out.emplace_back(name, tavolin::decode_utf8_replace(value));
    }
    return out;
}

// Parameters of a Content-Type or Content-Disposition value.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view raw_header_value) {
    // Owns the text that v walks over, so it has to live until mime_parameters has copied the
    // values out.
    const std::string un = unfold(raw_header_value);
    std::string_view v = un;
    // the main value (type/subtype or disposition) and anything else before the first ";"
    while (!v.empty() && v[0] != ';') {
        if (v[0] == '"')
            bare_quoted(v);
        else if (v[0] == '(')
            v.remove_prefix(std::max<size_t>(cfws_len(v), 1));
        else
            v.remove_prefix(1);
    }
    // Without a semicolon outside quotes and comments there are no parameters.
    if (v.empty()) return {};
    v.remove_prefix(1);
    return mime_parameters(v);
}

}  // namespace

// Names are compared without regard to case, and the first match in header order wins. nullopt
// means the parameter is absent; one written without a value gives an empty string.
std::optional<std::string> get_param(std::string_view raw_header_value, std::string_view name) {
    const std::string want = lower(name);
    for (auto& [n, value] : header_params(raw_header_value))
        if (lower(n) == want) return value;
    return std::nullopt;
}

// ---- addresses ---------------------------------------------------------------------------
// An address list is read the lenient way (display names decoded, comments dropped, junk
// after an address ignored) and written back in its normal form: "Name <local@domain>",
// the name quoted when it holds specials, a bare address without angle brackets.

namespace {

constexpr std::string_view kSpecials = "()<>@,:;.\"[]\\";
// Lacks the dot, the double quote and the opening parenthesis, because a display name may contain
// initials, quoted parts and comments.
constexpr std::string_view kPhraseEnds = ")<>@,:;[]\\";
constexpr std::string_view kAtomEnds = "()<>@,:;.\"[]\\ \t";

// Signals that the text does not fit the form being tried. The callers use it to fall back to
// another reading, and get_address_list lets none escape.
struct AddrError {};

// Blanks and comments are kept as a piece without text, so that join_pieces can decide whether a
// space belongs there.
struct Piece {
    bool space;  // a run of blanks and comments
    std::string text;
    bool encoded = false;  // a decoded encoded word
};

// Taken by value because the ends are trimmed in place. Each remaining blank piece becomes one
// space, whatever its length or comment text was.
std::string join_pieces(std::vector<Piece> p) {
    while (!p.empty() && p.front().space) p.erase(p.begin());
    while (!p.empty() && p.back().space) p.pop_back();
    std::string out;
    for (size_t i = 0; i < p.size(); ++i) {
        // Blanks between two encoded words are not part of the text (RFC 2047 6.2).
        if (p[i].space && i > 0 && i + 1 < p.size() && p[i - 1].encoded && p[i + 1].encoded) continue;
        out += p[i].space ? std::string(" ") : p[i].text;
    }
    return out;
}

// Collapses blank runs inside decoded text to one space, as word values do.
std::string collapse_blanks(std::string_view s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (is_wsp(s[i])) {
            size_t n = fws_len(s.substr(i));
            out.push_back(' ');
            i += std::max<size_t>(n, 1);
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

bool starts_comment_or_blank(std::string_view v) { return !v.empty() && (is_wsp(v[0]) || v[0] == '('); }

// Pass nullptr where blanks have no meaning, such as around a domain. The return value tells
// whether anything was consumed, which loops need to be sure they move on.
bool take_cfws(std::string_view& v, std::vector<Piece>* out) {
    size_t n = cfws_len(v);
    if (n == 0) return false;
    v.remove_prefix(n);
    if (out) out->push_back({true, {}});
    return true;
}


// atom: [CFWS] 1*atext [CFWS]; an encoded word at its start is decoded.
void get_atom(std::string_view& v, std::vector<Piece>& out) {
    // Works on copies: v and `out` change only on success, so after an AddrError the caller can
    // try another form from the same place.
    std::string_view w = v;
    std::vector<Piece> tmp;
    take_cfws(w, &tmp);
    if (w.empty() || kAtomEnds.find(w[0]) != std::string_view::npos) throw AddrError{};
    bool done = false;
    if (w.substr(0, 2) == "=?") {
        std::string text;
        std::string_view rest;
        if (encoded_word(w, text, rest) == EwResult::Ok) {
            // The mark `true` lets join_pieces drop the blanks between two such words. Separators
            // inside the decoded text are harmless here, since they never return to the text being
            // parsed.
            tmp.push_back({false, collapse_blanks(text), true});
            w = rest;
            done = true;
        }
    }
    if (!done) {
        size_t n = run_not_in(w, kAtomEnds);
        tmp.push_back({false, std::string(w.substr(0, n))});
        w.remove_prefix(n);
    }
    take_cfws(w, &tmp);
    out.insert(out.end(), tmp.begin(), tmp.end());
    v = w;
}

// word: atom or quoted string, with blanks and comments around it.
void get_word(std::string_view& v, std::vector<Piece>& out) {
    std::string_view w = v;
    std::vector<Piece> tmp;
    take_cfws(w, &tmp);
    if (w.empty()) throw AddrError{};
    if (w[0] == '"') {
        // The quotes are removed and the content is one piece, so commas and other specials in it
        // are plain text from now on. render_mailbox adds quotes again where they are needed.
        tmp.push_back({false, bare_quoted(w)});
        take_cfws(w, &tmp);
    } else if (kSpecials.find(w[0]) != std::string_view::npos) {
        throw AddrError{};
    } else {
        get_atom(w, tmp);
    }
    out.insert(out.end(), tmp.begin(), tmp.end());
    v = w;
}

// Unlike get_atom and get_word it moves v as it goes, so a caller that wants to try again must
// keep its own copy.
std::vector<Piece> get_phrase(std::string_view& v) {
    std::vector<Piece> out;
    // A failure at the start is not final, as the phrase may begin with a dot or be empty; the
    // loop then looks at the same position again.
    try {
        get_word(v, out);
    } catch (const AddrError&) {
    }
    while (!v.empty() && kPhraseEnds.find(v[0]) == std::string_view::npos) {
        // Dots are taken as pieces of their own, which lets an unquoted initial such as "Q." stand
        // in a name.
        if (v[0] == '.') {
            out.push_back({false, "."});
            v.remove_prefix(1);
            continue;
        }
        try {
            get_word(v, out);
        } catch (const AddrError&) {
            // A blank or comment directly before a special such as "<" makes get_word fail; it is
            // consumed here and the loop then ends at the special.
            if (!take_cfws(v, &out)) throw;
        }
    }
    return out;
}

using Mailbox = MailboxText;  // an invalid one is written as "<>"

// dot-atom: [CFWS] atext *("." atext) [CFWS]
std::string get_dot_atom(std::string_view& v) {
    std::string_view w = v;
    take_cfws(w, nullptr);
    std::string out;
    bool done = false;
    if (w.substr(0, 2) == "=?") {
        std::string text;
        std::string_view rest;
        if (encoded_word(w, text, rest) == EwResult::Ok) {
            out = collapse_blanks(text);
            w = rest;
            done = true;
        }
    }
    if (!done) {
        if (w.empty() || kAtomEnds.find(w[0]) != std::string_view::npos) throw AddrError{};
        bool last_dot = false;
        while (!w.empty() && kAtomEnds.find(w[0]) == std::string_view::npos) {
            size_t n = run_not_in(w, kAtomEnds);
            out.append(w.substr(0, n));
            w.remove_prefix(n);
            last_dot = false;
            if (!w.empty() && w[0] == '.') {
                out.push_back('.');
                w.remove_prefix(1);
                last_dot = true;
            }
        }
        // Refuses "a." and also "a..b", where the second dot stops the loop right after the first.
        // get_local_part and get_domain then try their looser forms.
        if (last_dot) throw AddrError{};
    }
    take_cfws(w, nullptr);
    v = w;
    return out;
}

// local-part: dot-atom, quoted string or the obsolete words-and-dots form. Blanks between
// words read as one space, blanks around dots are dropped.
std::string get_local_part(std::string_view& v) {
    std::string_view w = v;
    take_cfws(w, nullptr);
    if (w.empty()) throw AddrError{};
    // Kept because the attempts below may move w before it turns out that the obsolete form has to
    // be read from the beginning.
    const std::string_view start = w;
    std::string simple;
    bool got = false;
    try {
        simple = get_dot_atom(w);
        got = true;
    } catch (const AddrError&) {
        try {
            std::vector<Piece> p;
            get_word(w, p);
            simple = join_pieces(p);
            got = true;
        } catch (const AddrError&) {
            if (w[0] != '\\' && kPhraseEnds.find(w[0]) != std::string_view::npos) throw;
        }
    }
    (void)got;
    // The short reading counts only if it reached the end or a character such as "@". For "john
    // doe@x" the dot-atom stops before "doe", so the text is read again below and gives "john
    // doe".
    if (w.empty() || !(w[0] == '\\' || kPhraseEnds.find(w[0]) == std::string_view::npos)) {
        v = w;
        return simple;
    }
    // obsolete form, read again from the start
    w = start;
    std::vector<Piece> p;
    bool any = false;
    while (!w.empty() && (w[0] == '\\' || kPhraseEnds.find(w[0]) == std::string_view::npos)) {
        // Blanks on both sides of a dot are removed: "a . b" reads as "a.b".
        if (w[0] == '.') {
            while (!p.empty() && p.back().space) p.pop_back();
            p.push_back({false, "."});
            w.remove_prefix(1);
            take_cfws(w, nullptr);
            any = true;
            continue;
        }
        if (w[0] == '\\') {
            p.push_back({false, "\\"});
            w.remove_prefix(1);
            any = true;
            continue;
        }
        try {
            get_word(w, p);
            any = true;
        } catch (const AddrError&) {
            if (!starts_comment_or_blank(w)) throw;
            take_cfws(w, nullptr);
        }
    }
    // Blanks and comments alone do not make a local part.
    if (!any) throw AddrError{};
    v = w;
    return join_pieces(p);
}

std::string get_domain(std::string_view& v) {
    std::string_view w = v;
    take_cfws(w, nullptr);
    if (w.empty()) throw AddrError{};
    std::string out;
    // A domain in square brackets keeps its brackets and loses its blanks. A second "[" or a
    // missing "]" is an error.
    if (w[0] == '[') {
        w.remove_prefix(1);
        while (!w.empty() && w[0] != ']' && w[0] != '[') {
            if (!is_wsp(w[0])) out.push_back(w[0]);
            w.remove_prefix(1);
        }
        if (w.empty() || w[0] != ']') throw AddrError{};
        w.remove_prefix(1);
        take_cfws(w, nullptr);
        v = w;
        return "[" + out + "]";
    }
    try {
        out = get_dot_atom(w);
    } catch (const AddrError&) {
        // Reached for input such as "x. de", where the dot-atom ends in a dot. Only the first atom
        // is taken here; the loop below adds the dot and the rest.
        std::vector<Piece> p;
        get_atom(w, p);
        for (auto& x : p)
            if (!x.space) out += x.text;
    }
    // A second "@" right after the domain, as in "a@b@c", makes the whole address unreadable
    // instead of cutting it short.
    if (!w.empty() && w[0] == '@') throw AddrError{};
    // Joins parts with blanks around the dots: "x . de" gives "x.de".
    while (!w.empty() && w[0] == '.') {
        w.remove_prefix(1);
        out += ".";
        std::vector<Piece> q;
        get_atom(w, q);
        for (auto& x : q)
            if (!x.space) out += x.text;
    }
    std::string compact;
    for (char c : out)
        if (!is_wsp(c)) compact.push_back(c);
    v = w;
    return compact;
}

Mailbox get_addr_spec(std::string_view& v) {
    std::string_view w = v;
    Mailbox m;
    m.local = get_local_part(w);
    // Without "@" the word alone is accepted as an address with an empty domain, and
    // render_mailbox then writes just the local part.
    if (!w.empty() && w[0] == '@') {
        w.remove_prefix(1);
        m.domain = get_domain(w);
    }
    v = w;
    return m;
}

// obsolete route "@a,@b:" in front of an address
void get_obs_route(std::string_view& v) {
    std::string_view w = v;
    while (!w.empty() && (w[0] == ',' || is_wsp(w[0]) || w[0] == '(')) {
        if (w[0] == ',')
            w.remove_prefix(1);
        else
            take_cfws(w, nullptr);
    }
    if (w.empty() || w[0] != '@') throw AddrError{};
    w.remove_prefix(1);
    // The domains of the route are read only to check them and step over them; nothing of the
    // route is kept.
    get_domain(w);
    while (!w.empty() && w[0] == ',') {
        w.remove_prefix(1);
        take_cfws(w, nullptr);
        if (w.empty()) break;
        if (w[0] == '@') {
            w.remove_prefix(1);
            get_domain(w);
        }
    }
    if (w.empty() || w[0] != ':') throw AddrError{};
    w.remove_prefix(1);
    v = w;
}

Mailbox get_angle_addr(std::string_view& v) {
    std::string_view w = v;
    take_cfws(w, nullptr);
    if (w.empty() || w[0] != '<') throw AddrError{};
    w.remove_prefix(1);
    Mailbox m;
    if (!w.empty() && w[0] == '>') {
        w.remove_prefix(1);
        v = w;
        return m;  // "<>"
    }
    std::string_view a = w;
    // A route is tried only after the normal reading fails, as it does for "<@a,@b:u@d>", where
    // the local part would start with "@". Both attempts begin at the same place.
    try {
        m = get_addr_spec(a);
    } catch (const AddrError&) {
        a = w;
        get_obs_route(a);
        m = get_addr_spec(a);
    }
    w = a;
    // A missing ">" is tolerated.
    if (!w.empty() && w[0] == '>') w.remove_prefix(1);
    take_cfws(w, nullptr);
    v = w;
    return m;
}

// The first comment of text read as a bare address ("eva@x.de (Eva Berg)"), decoded.
std::string first_comment(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Quoted strings are stepped over, so a parenthesis inside one does not start a comment.
        if (s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (s[i] != '(') {
            ++i;
            continue;
        }
        std::string out;
        int depth = 0;
        for (; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\\' && i + 1 < s.size()) {
                out.push_back(s[++i]);
            } else if (c == '(') {
                // The outer parentheses are dropped and inner ones kept: "(a (b) c)" gives "a (b)
                // c". An unclosed comment takes the rest of the text.
                if (depth++ > 0) out.push_back(c);
            } else if (c == ')') {
                if (--depth == 0) break;
                out.push_back(c);
            } else {
                out.push_back(c);
            }
        }
        return collapse_blanks(decode_unstructured_bytes(out));
    }
    return {};
}

// Tries "name <address>" first and the bare address second. For "u@d" the phrase reads "u",
// get_angle_addr finds "@" where "<" is needed, and the second reading starts again from v, which
// has not moved.
Mailbox get_mailbox(std::string_view& v) {
    std::string_view w = v;
    try {
        std::vector<Piece> disp;
        take_cfws(w, nullptr);
        if (w.empty()) throw AddrError{};
        if (w[0] != '<') {
            if (kPhraseEnds.find(w[0]) != std::string_view::npos) throw AddrError{};
            disp = get_phrase(w);
            if (w.empty()) throw AddrError{};
        }
        Mailbox m = get_angle_addr(w);
        m.display = join_pieces(disp);
        v = w;
        return m;
    } catch (const AddrError&) {
    }
    w = v;
    Mailbox m = get_addr_spec(w);
    // Searches just the part that was consumed, so a comment belonging to a later entry is not
    // picked up. It has to run before v moves.
    m.comment = first_comment(v.substr(0, v.size() - w.size()));
    v = w;
    return m;
}

// Skips what cannot be read, up to one of `ends`, as an invalid entry does.
void skip_invalid_to(std::string_view& v, std::string_view ends) {
    while (!v.empty() && ends.find(v[0]) == std::string_view::npos) {
        if (kPhraseEnds.find(v[0]) != std::string_view::npos) {
            v.remove_prefix(1);
            continue;
        }
        // Skipping by phrases takes quoted strings and comments as a whole, so a comma inside them
        // does not end the skip.
        std::string_view before = v;
        try {
            get_phrase(v);
        } catch (const AddrError&) {
            v = before;
        }
        // If nothing was read, one character is dropped, so that the loop always comes to an end.
        if (v.size() == before.size()) v.remove_prefix(1);
    }
}

struct Entry {
    bool group = false;
    std::string display;           // group name
    std::vector<Mailbox> members;  // the mailbox itself when not a group
};

// Stands in the list for an entry that could not be read. It keeps that entry's place and is
// written as "<>".
const Mailbox kInvalid{false, {}, {}, {}, {}};

// mailbox *("," mailbox) inside a group, up to ";".
std::vector<Mailbox> get_mailbox_list(std::string_view& v) {
    std::vector<Mailbox> out;
    while (!v.empty() && v[0] != ';') {
        try {
            out.push_back(get_mailbox(v));
        } catch (const AddrError&) {
            std::string_view w = v;
            if (starts_comment_or_blank(w)) {
                take_cfws(w, nullptr);
                // Blanks followed by a separator are an empty entry and add nothing; other
                // unreadable text adds one invalid mailbox.
                if (w.empty() || w[0] == ',' || w[0] == ';') {
                    v = w;
                } else {
                    skip_invalid_to(w, ",;");
                    out.push_back(kInvalid);
                    v = w;
                }
            } else if (v[0] != ',') {
                skip_invalid_to(v, ",;");
                out.push_back(kInvalid);
            }
        }
        if (!v.empty() && v[0] != ',' && v[0] != ';') skip_invalid_to(v, ",;");  // junk after a mailbox
        if (!v.empty() && v[0] == ',') v.remove_prefix(1);
    }
    return out;
}

Entry get_group(std::string_view& v) {
    std::string_view w = v;
    auto disp = get_phrase(w);
    // The colon is what tells a group from a mailbox, since both can start with a phrase. Without
    // it the caller goes on to try get_mailbox.
    if (w.empty() || w[0] != ':') throw AddrError{};
    w.remove_prefix(1);
    Entry e;
    e.group = true;
    e.display = join_pieces(disp);
    if (!w.empty() && w[0] == ';') {
        w.remove_prefix(1);
        v = w;
        return e;
    }
    std::string_view m = w;
    take_cfws(m, nullptr);
    if (!m.empty() && m[0] != ';') e.members = get_mailbox_list(m);
    w = m;
    // The closing semicolon may be missing at the end of the text.
    if (!w.empty()) {
        if (w[0] != ';') throw AddrError{};
        w.remove_prefix(1);
    }
    take_cfws(w, nullptr);
    v = w;
    return e;
}

// Each entry is tried as a group, then as a mailbox, and is otherwise skipped to the next comma
// and recorded as invalid. Every round consumes at least one character, so malformed lists end
// too.
std::vector<Entry> get_address_list(std::string_view v) {
    std::vector<Entry> out;
    while (!v.empty()) {
        if (v[0] == ',') {  // an empty entry, read without the cost of failed attempts
            v.remove_prefix(1);
            continue;
        }
        bool parsed = false;
        try {
            // A fresh copy for each attempt, because a failed one must leave v at the start of the
            // entry.
            std::string_view w = v;
            out.push_back(get_group(w));
            v = w;
            parsed = true;
        } catch (const AddrError&) {
        }
        if (!parsed) {
            try {
                std::string_view w = v;
                Mailbox m = get_mailbox(w);
                out.push_back(Entry{false, {}, {m}});
                v = w;
                parsed = true;
            } catch (const AddrError&) {
            }
        }
        if (!parsed) {
            std::string_view w = v;
            if (starts_comment_or_blank(w)) {
                take_cfws(w, nullptr);
                if (!w.empty() && w[0] != ',') {
                    skip_invalid_to(w, ",");
                    out.push_back(Entry{false, {}, {kInvalid}});
                }
                v = w;
            } else if (v[0] != ',') {
                skip_invalid_to(v, ",");
                out.push_back(Entry{false, {}, {kInvalid}});
            }
        }
        if (!v.empty() && v[0] != ',') skip_invalid_to(v, ",");  // junk after an address
        if (!v.empty()) v.remove_prefix(1);
    }
    return out;
}

// Escapes backslashes and quotes, so that bare_quoted gives back the same characters when the
// result is read again.
std::string quote_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool has_any(std::string_view s, std::string_view set) { return s.find_first_of(set) != std::string_view::npos; }

std::string render_mailbox(const Mailbox& m) {
    std::string spec;
    if (!m.valid) {
        spec = "<>";
    } else {
        std::string lp = m.local;
        // The dot is missing from this set on purpose of the format: it is normal in a local part,
        // while in a display name it forces quotes.
        if (has_any(lp, "()<>@,:;\"[]\\ \t")) lp = quote_string(lp);
        if (!m.domain.empty())
            spec = lp + "@" + m.domain;
        else
            spec = lp.empty() ? "<>" : lp;
    }
    std::string disp = m.valid ? m.display : std::string();
    if (!disp.empty()) {
        if (has_any(disp, kSpecials)) disp = quote_string(disp);
        // An address without content gives "Name <>", with one pair of brackets and not two.
        return disp + " <" + (spec == "<>" ? std::string() : spec) + ">";
    }
    return spec;
}

std::string render_entries(const std::vector<Entry>& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        const Entry& e = list[i];
        if (!e.group) {
            if (!e.members.empty()) out += render_mailbox(e.members.front());
            continue;
        }
        std::string disp = e.display;
        if (has_any(disp, kSpecials)) disp = quote_string(disp);
        std::string members;
        for (size_t k = 0; k < e.members.size(); ++k) {
            if (k) members += ", ";
            members += render_mailbox(e.members[k]);
        }
        // Gives "Team: a@x, b@y;" for a group with members and "Team:;" for an empty one.
        out += disp + ":" + (members.empty() ? "" : " " + members) + ";";
    }
    return out;
}

bool is_address_header(std::string_view name) {
    static const char* names[] = {"from", "to", "cc", "bcc", "sender", "reply-to", "resent-from",
                                  "resent-to", "resent-cc", "resent-bcc", "resent-sender"};
    const std::string n = lower(name);
    for (const char* x : names)
        if (n == x) return true;
    return false;
}

}  // namespace

// Expects text that is already unfolded. Groups are flattened and their names lost; unreadable
// entries stay in the result with `valid` false, so callers have to look at that field.
std::vector<MailboxText> parse_mailboxes(std::string_view unfolded) {
    std::vector<MailboxText> out;
    for (Entry& e : get_address_list(unfolded))
        for (Mailbox& m : e.members) out.push_back(std::move(m));
    return out;
}

std::string decode_header_value(std::string_view name, std::string_view raw_value) {
    const std::string unfolded = unfold(raw_value);
    // Address headers are split before their encoded words are decoded. Decoding first would turn
    // the comma in "=?utf-8?q?Sales,_West?= <u@d>" into a separator and make two entries of one.
    if (is_address_header(name)) return readable_text(render_entries(get_address_list(unfolded)));
    return readable_text(decode_unstructured_bytes(unfolded));
}

// "TEXT/HTML; charset=x" gives "text/html". default_type is used only when the header is absent; a
// value without exactly one "/" counts as "text/plain" whatever the default is.
std::string content_type_of(const std::optional<std::string>& raw, const char* default_type) {
    if (!raw) return default_type;
    const std::string text = tavolin::decode_utf8_replace(unfold(*raw));
    std::string main = strip_space(text.substr(0, text.find(';')));
    main = lower(main);
    if (std::count(main.begin(), main.end(), '/') != 1) return "text/plain";
    return main;
}

std::string disposition_of(const std::optional<std::string>& raw) {
    if (!raw) return {};
    std::string_view v(*raw);
    std::string un = unfold(v);
    // v now looks into `un`, which therefore has to stay alive until the end of the function.
    v = un;
    // leading blanks and comments
    while (true) {
        while (!v.empty() && is_wsp(v.front())) v.remove_prefix(1);
        if (!v.empty() && v.front() == '(') {
            int depth = 0;
            size_t i = 0;
            for (; i < v.size(); ++i) {
                if (v[i] == '\\') {
                    ++i;
                    continue;
                }
                if (v[i] == '(') ++depth;
                if (v[i] == ')' && --depth == 0) break;
            }
            // `i` stands on the closing parenthesis, or at or past the end when the comment is not
            // closed; the limit keeps the removal inside the text. The outer loop then looks for
            // further blanks and comments.
            v.remove_prefix(std::min(i + 1, v.size()));
            continue;
        }
        break;
    }
    static constexpr std::string_view ends = "()<>@,:;\\\"[]/?= \t";
    // Takes the first token only: "Attachment; filename=x" gives "attachment". A value that starts
    // with a separator gives an empty string, the same as a missing header.
    size_t n = 0;
    while (n < v.size() && ends.find(v[n]) == std::string_view::npos) ++n;
    return lower(tavolin::decode_utf8_replace(v.substr(0, n)));
}

}  // namespace engine::mime
