/*
 * Converts between paths and UTF-8 text by viewing the same bytes as char8_t, and reads whole
 * files through the size-limited reader.
 */
#include "common/fs.hpp"

namespace tavolin {

fs::path u8path(std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string u8string(const fs::path& p) {
    std::u8string s = p.u8string();
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string read_file(const fs::path& p) {
    // No file can exceed this limit, the largest size_t, so the result always holds a value.
    auto out = read_file_at_most(p, static_cast<std::size_t>(-1));
    return std::move(*out);
}

}  // namespace tavolin
