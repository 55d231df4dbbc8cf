#pragma once
// Text of PDF and office files. Runs inside tavolin-extract only: the parsers read
// untrusted files, so a crash or a hang takes down that child, not the program.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/extract_protocol.hpp"

namespace extract {

// A file whose text cannot be read; the message is German and names the reason.
class ExtractError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Text {
    std::string text;
    bool cut = false;  // more text than max_text; the rest was dropped
};

// Bounds for the zip containers of office files: a small file that unpacks to gigabytes
// (a zip bomb) or holds a huge directory is refused, not read.
inline constexpr long long MAX_ZIP_ENTRIES = 20000;
inline constexpr std::size_t MAX_ENTRY_BYTES = 64u << 20;
inline constexpr std::size_t MAX_UNPACKED_BYTES = 256u << 20;

Text pdf_text(std::string_view data, std::size_t max_text = extract_protocol::MAX_TEXT);
// .docx, .xlsx, .pptx, .odt, .ods, .odp: told apart by the container's own entries.
Text office_text(std::string_view data, std::size_t max_text = extract_protocol::MAX_TEXT);
Text extract_text(extract_protocol::Format format, std::string_view data,
                  std::size_t max_text = extract_protocol::MAX_TEXT);

// Silences the libraries' messages on stderr; call once at start.
void quiet_libraries();

}  // namespace extract
