// A parsed mail: its raw bytes and header block, plus the two ways of reading a header value.
// Header values are read from the raw header block ourselves, so that folding, 8-bit bytes and
// broken encoded words come out the same on every mail.
#include "engine/message.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <stdexcept>

#include "common/text.hpp"
#include "engine/mime_text.hpp"

namespace engine {

// ---- raw header block ------------------------------------------------------------------

namespace mime {

// Each line keeps its own line end, so the pieces joined together give the input again unless the
// limit cut it short: "a\r\nb" gives "a\r\n" and "b". The views point into the caller's buffer and
// must not outlive it.
std::vector<std::string_view> split_raw_lines(std::string_view s, size_t limit) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size() && out.size() < limit) {
        size_t j = i;
        while (j < s.size() && s[j] != '\r' && s[j] != '\n') ++j;
        if (j < s.size()) {
            if (s[j] == '\r' && j + 1 < s.size() && s[j + 1] == '\n')
                j += 2;
            else
                j += 1;
        }
        out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

namespace {

// Printable ASCII without space and colon. A line such as "Subject : x" therefore fails the header
// test and ends the block.
bool is_name_byte(unsigned char c) { return c >= 0x21 && c <= 0x7E && c != ':'; }

// A line that may stand in a header block: "From " (envelope), a continuation, or name + colon.
bool is_header_line(std::string_view line) {
    if (line.empty()) return false;
    if (line.substr(0, 5) == "From ") return true;
    if (line[0] == ' ' || line[0] == '\t') return true;
    size_t i = 0;
    while (i < line.size() && is_name_byte(static_cast<unsigned char>(line[i]))) ++i;
    // A line starting with a colon passes as well; parse_header_block skips it later instead of
    // taking it for the start of the body.
    return i < line.size() && line[i] == ':';
}

}  // namespace

// Reads line by line until one cannot belong to a header block. Folded values keep their inner
// line breaks and lose only those at the end. The body offset counts from the start of the input:
// "A: 1\r\n\r\nhi" gives 8, and input without a body gives its full length.
std::vector<RawHeader> parse_header_block(std::string_view raw, size_t* body_start) {
    std::vector<RawHeader> headers;
    size_t pos = 0;
    bool have_last = false;
    while (pos < raw.size()) {
        size_t j = pos;
        while (j < raw.size() && raw[j] != '\r' && raw[j] != '\n') ++j;
        size_t end = j;
        if (j < raw.size()) end = (raw[j] == '\r' && j + 1 < raw.size() && raw[j + 1] == '\n') ? j + 2 : j + 1;
        std::string_view line = raw.substr(pos, end - pos);
        if (!is_header_line(line)) {
            // the empty separator line belongs to neither part; any other line opens the body
            if (line.empty() || line[0] == '\r' || line[0] == '\n') pos = end;
            break;
        }
        // Moved on only for accepted lines, so after the loop it stands at the first body byte.
        pos = end;
        if (line[0] == ' ' || line[0] == '\t') {
            // A continuation before the first header has nothing to join and is dropped.
            if (have_last) headers.back().value.append(line);
            continue;
        }
        // The space matters: a real "From:" header has a colon in fifth place and goes on to the
        // normal path.
        if (line.substr(0, 5) == "From ") {
            // Envelope line first, or a stray one further down: neither is a header.
            continue;
        }
        size_t colon = line.find(':');
        if (colon == 0) continue;
        RawHeader h;
        h.name = std::string(line.substr(0, colon));
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        h.value = std::string(v);
        headers.push_back(std::move(h));
        have_last = true;
    }
    if (body_start) *body_start = pos;
    // Trimming waits until all lines are read, because a continuation must be appended behind the
    // line break of the part before it.
    for (auto& h : headers) {
        while (!h.value.empty() && (h.value.back() == '\r' || h.value.back() == '\n')) h.value.pop_back();
    }
    return headers;
}

// Names match without regard to ASCII case, and the first of several equal headers wins. The
// pointer refers into the vector and holds only while that vector is unchanged.
const RawHeader* find_header(const std::vector<RawHeader>& headers, std::string_view name) {
    const std::string want = tavolin::to_lower_ascii(name);
    for (const auto& h : headers)
        if (tavolin::to_lower_ascii(h.name) == want) return &h;
    return nullptr;
}

// Works per byte, not per character: an "ü" stored as two UTF-8 bytes becomes two replacement
// marks. The result is pure ASCII apart from these marks.
std::string ascii_with_replacement(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80)
            out.push_back(static_cast<char>(c));
        else
            out.append("\xEF\xBF\xBD");
    }
    return out;
}

// Copies ASCII runs unchanged and decides for each 8-bit stretch whether it is UTF-8, so one value
// may mix both encodings. In "M\xFCller" the byte FC starts no valid sequence and is read as
// Windows-1252 "ü".
std::string readable_text(std::string_view s) {
    std::string text;
    text.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t j = i;
        while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        text.append(s.substr(i, j - i));
        i = j;
        // Valid UTF-8 is taken as it is (RFC 6532); a run of bytes that is not, as Windows-1252.
        size_t bad = i;
        while (bad < s.size() && static_cast<unsigned char>(s[bad]) >= 0x80) {
            utf8proc_int32_t cp = 0;
            const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + bad),
                                            static_cast<utf8proc_ssize_t>(s.size() - bad), &cp);
            // A valid character ends the bad run, so the two kinds are never decoded together.
            if (n > 0) break;
            ++bad;
        }
        if (bad > i) {
            text += decode_charset(s.substr(i, bad - i), "windows-1252", true).value_or("\xEF\xBF\xBD");
            i = bad;
        } else if (i < s.size()) {
            utf8proc_int32_t cp = 0;
            const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
            // Reached only when the scan above stopped at once on a valid sequence, so n is
            // positive and the loop moves forward.
            text.append(s.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        }
    }
    // One name written composed or decomposed is one name.
    utf8proc_uint8_t* nfc = nullptr;
    // These options give NFC: "u" followed by a combining diaeresis becomes a single "ü". The
    // library allocates the result, which has to be freed; on a negative length the text is
    // returned without normalizing.
    const auto len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &nfc,
                                  static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (len < 0) return text;
    std::string out(reinterpret_cast<const char*>(nfc), static_cast<size_t>(len));
    std::free(nfc);
    return out;
}

// Removes just the line breaks and keeps the blank that starts a continuation: "a\r\n b" becomes
// "a b".
std::string unfold(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') out.push_back(c);
    return out;
}

}  // namespace mime

// Parses the whole block on every call. For several headers of one mail, Message::header_text
// gives the same form from a single parse.
std::optional<std::string> header_text_form(std::string_view raw, std::string_view name) {
    const auto headers = mime::parse_header_block(raw);
    const auto* h = mime::find_header(headers, name);
    if (!h) return std::nullopt;
    return mime::ascii_with_replacement(h->value);
}

// A line break and all breaks, spaces and tabs after it become one space, so "a\r\n\t b" gives "a
// b". Tabs elsewhere are replaced one by one, so two of them leave two spaces.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            while (i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n' || text[i + 1] == ' ' ||
                                           text[i + 1] == '\t'))
                ++i;
            out.push_back(' ');
        } else {
            out.push_back(c == '\t' ? ' ' : c);
        }
    }
    return out;
}

// ---- Message ---------------------------------------------------------------------------

struct Message::Impl {
    std::string raw;
    std::vector<mime::RawHeader> headers;
};

Message::Message() : impl_(std::make_unique<Impl>()) {}
// A moved-from Message has no Impl left, so its readers must not be called until it is assigned
// again.
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

Message Message::parse(std::string raw) {
    Message m;
    m.impl_->raw = std::move(raw);
    // Parses the stored copy, because the parameter has already been moved from.
    m.impl_->headers = mime::parse_header_block(m.impl_->raw);
    return m;
}

const std::string& Message::raw() const { return impl_->raw; }

// As in the other two readers, nullopt means the header is absent; one that is present but blank
// gives an empty string.
std::optional<std::string> Message::header_text(std::string_view name) const {
    const auto* h = mime::find_header(impl_->headers, name);
    if (!h) return std::nullopt;
    return mime::ascii_with_replacement(h->value);
}

// Fold line breaks and 8-bit bytes are still in the value.
std::optional<std::string> Message::header_raw(std::string_view name) const {
    const auto* h = mime::find_header(impl_->headers, name);
    if (!h) return std::nullopt;
    return h->value;
}

std::optional<std::string> Message::header_decoded(std::string_view name) const {
    const auto* h = mime::find_header(impl_->headers, name);
    if (!h) return std::nullopt;
    // The decoder receives the name as the caller wrote it, not the spelling found in the mail.
    return mime::decode_header_value(name, h->value);
}

}  // namespace engine
