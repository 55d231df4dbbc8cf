#pragma once
// Text helpers. All text in the program is UTF-8 in std::string; raw mail bytes too are
// held in std::string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart, as Python's 'replace').
std::string decode_utf8_replace(std::string_view s);
// Strict decode; throws UnicodeDecodeError.
std::string decode_utf8_strict(std::string_view s);
// The same, with a German message that names what was read ("Die Datei …/config.json").
std::string decode_utf8_strict(std::string_view s, const std::string& subject);

// Code points of valid UTF-8 (invalid bytes give U+FFFD).
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

bool is_unicode_space(char32_t c);
// Trims Unicode white space at both ends.
std::string trim(std::string_view s);
std::string to_upper_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view s);
// Lines ended by CR LF, LF or CR; a final line end yields no empty last line.
std::vector<std::string> split_lines(std::string_view s);

// The quoted form of a text: single quotes, or double quotes when the text holds a single
// quote and no double quote; backslash and the enclosing quote escaped; \t \n \r; other
// control characters (U+0000..U+001F, U+007F) as \xNN. Everything else stands as it is.
std::string quoted_form(std::string_view text);
// The same form for bytes, led by "b": every byte from 0x7F up, and control bytes, as \xNN.
std::string bytes_quoted_form(std::string_view bytes);

// Whole decimal number with optional sign and surrounding white space; nullopt otherwise.
std::optional<long long> parse_int(std::string_view s);

std::string hex_lower(std::string_view bytes);

// Removes the bidirectional and invisible direction marks (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) that make "Rechnung_\u202Efdp.exe" read "Rechnung_exe.pdf".
std::string without_direction_controls(std::string_view utf8);

}  // namespace tavolin
