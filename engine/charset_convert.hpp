#pragma once
// The system's converters for multi-byte charsets (iconv on POSIX, the Windows code pages in
// charset_win.cpp); single-byte charsets are decoded by the program's own tables.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

// `in` in the charset named `name` (iconv's spelling: "SHIFT_JIS", "UTF-16LE", …) as UTF-8.
// An undecodable sequence (of `unit` bytes, the code unit width) becomes U+FFFD when
// `replace`, else stays as it was. nullopt when the system cannot convert from that charset.
std::optional<std::string> convert_multibyte(std::string_view in, const char* name, std::size_t unit, bool replace);

// A byte run that does not decode: U+FFFD when `replace`, else the bytes as they are.
inline void put_undecodable(std::string& out, std::string_view bytes, bool replace) {
    if (replace)
        out.append("\xEF\xBF\xBD");
    else
        out.append(bytes);
}

}  // namespace engine
