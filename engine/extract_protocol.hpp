#pragma once
// The frames the engine and tavolin-extract exchange over the child's stdin and stdout.
// A frame is one kind byte, the payload length as four bytes little-endian, the payload.
// Request: kind 'X', payload = format byte + the attachment's bytes.
// Answer:  kind 'T', payload = flags byte (bit 0: text was cut) + UTF-8 text;
//          kind 'E', payload = a German reason why the attachment could not be read.
#include <cstdint>
#include <string>
#include <string_view>

namespace extract_protocol {

inline constexpr char REQUEST = 'X';
inline constexpr char TEXT = 'T';
inline constexpr char FAILURE = 'E';
inline constexpr unsigned char FLAG_CUT = 1;

enum class Format : unsigned char { Pdf = 1, OfficeZip = 2 };

inline constexpr std::size_t HEADER_SIZE = 5;
// Larger attachments are not sent; the child refuses larger frames.
inline constexpr std::uint32_t MAX_REQUEST = 128u << 20;
// Text per attachment; an answer is never longer than this plus the flags byte.
inline constexpr std::size_t MAX_TEXT = 1u << 20;
inline constexpr std::uint32_t MAX_ANSWER = MAX_TEXT + 4096;

inline std::string frame_header(char kind, std::uint32_t length) {
    std::string h(HEADER_SIZE, '\0');
    h[0] = kind;
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return h;
}

inline std::uint32_t frame_length(const char* header) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    return n;
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
inline bool cut_utf8(std::string& text, std::size_t max) {
    if (text.size() <= max) return false;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
    return true;
}

}  // namespace extract_protocol
