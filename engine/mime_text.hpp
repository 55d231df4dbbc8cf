#pragma once
// Internal helpers of the message and content code: the raw header block, charset decoding,
// encoded words, MIME parameters and transfer decoding. Rules follow the common mail parsers
// byte for byte, so the same mail gives the same texts here as it does elsewhere.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::mime {

struct RawHeader {
    std::string name;
    // Text after the colon without the blanks that follow it; continuation lines with their
    // line breaks; the final line break removed. Raw bytes.
    std::string value;
};

// The header block: lines up to the first line that is neither a header, a continuation nor
// an envelope "From " line (normally the empty line).
std::vector<RawHeader> parse_header_block(std::string_view raw, size_t* body_start = nullptr);
const RawHeader* find_header(const std::vector<RawHeader>& headers, std::string_view name);
// Every byte from 0x80 up as U+FFFD.
std::string ascii_with_replacement(std::string_view s);
// Drops every CR and LF (the white space after a fold stays).
std::string unfold(std::string_view value);
std::vector<std::string_view> split_raw_lines(std::string_view s, size_t limit = static_cast<size_t>(-1));

// Strips the characters that count as white space for text (Unicode White_Space plus the
// information separators U+001C..U+001F).
std::string strip_space(std::string_view utf8);

// Decodes bytes in a named charset. nullopt when the name is not a known charset.
// replace: each undecodable sequence becomes U+FFFD; otherwise undecodable bytes are copied
// through unchanged (the caller decides later what they become).
std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset, bool replace);

// Header bytes as text: valid UTF-8 stays, any other byte is read as Windows-1252 (the usual
// legacy German mail); the result in Unicode normal form C.
std::string readable_text(std::string_view bytes);

// Decoded value of a header (raw value as in RawHeader): unfolded, encoded words decoded,
// 8-bit bytes as readable_text. Address headers are rendered as address lists.
std::string decode_header_value(std::string_view name, std::string_view raw_value);
// Unstructured decoding of an unfolded value; result may hold raw 8-bit bytes.
std::string decode_unstructured_bytes(std::string_view unfolded);

// The mailboxes of an address list (unfolded raw value), group members in their place. Display
// names have their encoded words decoded; texts may still hold raw 8-bit bytes. Groups do not
// nest: a group inside a group reads as an unreadable member, so no input nests the reader.
struct MailboxText {
    bool valid = true;  // false: an entry that could not be read
    std::string display, local, domain;
    std::string comment;  // the first comment after a bare address, as older mailers give the name
};
std::vector<MailboxText> parse_mailboxes(std::string_view unfolded);

// Content-Type / Content-Disposition views of raw header values.
// Lower-case "type/subtype"; "text/plain" when malformed; nullopt when raw is nullopt.
std::string content_type_of(const std::optional<std::string>& raw_content_type, const char* default_type);
// Lower-case disposition token ("attachment", "inline", ...); empty when none.
std::string disposition_of(const std::optional<std::string>& raw_disposition);

// A parameter of a Content-Type or Content-Disposition header, decoded (RFC 2231 sections
// joined, encoded words in quoted values decoded, 8-bit bytes as UTF-8 with replacement).
std::optional<std::string> get_param(std::string_view raw_header_value, std::string_view name);

// Transfer decoding of a leaf payload by its Content-Transfer-Encoding header value.
std::string transfer_decode(std::string_view payload, const std::optional<std::string>& raw_cte);

}  // namespace engine::mime
