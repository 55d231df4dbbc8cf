// Base64 in the standard and the URL-safe alphabet (RFC 4648), for the profile file, the SASL
// exchanges and the sign-in.
#include "common/base64.hpp"

namespace tavolin {

namespace {

constexpr char STD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes. One or two bytes left over
// are filled up with zero bits and padded: "A" (65) gives the indexes 16 and 16, so "QQ==", and
// "AB" gives "QUI=".
std::string encode(std::string_view bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Where char is signed, a byte from 0x80 upwards would be negative and spill into the
    // neighbouring bits when combined.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The URL-safe mode accepts '-' and '_' in addition to '+' and '/', not in their place.
int sextet(unsigned char c, bool urlsafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (urlsafe && c == '-') return 62;
    if (urlsafe && c == '_') return 63;
    return -1;
}

// The customary lenient decoder: foreign characters are skipped; a pad that completes a group
// ends the input; a pad too early is ignored; a group left incomplete at the end fails.
std::optional<std::string> decode(std::string_view text, bool urlsafe) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    // Bits of the last character that do not fill a byte yet: six after the first of a group, then
    // four, then two.
    unsigned left = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '=') {
            // For "QQ==" quad_pos is 2: the first pad makes 3 and is passed over, the second makes
            // 4 and returns "A". Anything after that is not looked at.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = sextet(c, urlsafe);
        if (v < 0) continue;
        // Pads count only in a row; a valid character between them starts the count again.
        pads = 0;
        switch (quad_pos) {
            case 0:
                quad_pos = 1;
                left = static_cast<unsigned>(v);
                break;
            case 1:
                quad_pos = 2;
                out += static_cast<char>(((left << 2) | (static_cast<unsigned>(v) >> 4)) & 0xff);
                left = static_cast<unsigned>(v) & 0x0f;
                break;
            case 2:
                quad_pos = 3;
                out += static_cast<char>(((left << 4) | (static_cast<unsigned>(v) >> 2)) & 0xff);
                left = static_cast<unsigned>(v) & 0x03;
                break;
            default:
                quad_pos = 0;
                out += static_cast<char>(((left << 6) | static_cast<unsigned>(v)) & 0xff);
                left = 0;
                break;
        }
    }
    // Missing pads fail too: "QQ" stops at quad_pos 2. Empty text, or text of foreign characters
    // alone, gives an empty string rather than nullopt.
    if (quad_pos != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string b64encode(std::string_view bytes) { return encode(bytes, STD_ALPHABET); }
std::string urlsafe_b64encode(std::string_view bytes) { return encode(bytes, URL_ALPHABET); }
std::optional<std::string> b64decode(std::string_view text) { return decode(text, false); }
std::optional<std::string> urlsafe_b64decode(std::string_view text) { return decode(text, true); }

// urlsafe_b64decode rejects this result unless the length of `bytes` is a multiple of three;
// otherwise the pads must be added again first.
std::string urlsafe_b64encode_unpadded(std::string_view bytes) {
    std::string out = urlsafe_b64encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

}  // namespace tavolin
