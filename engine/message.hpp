#pragma once
// A parsed mail. Holds the raw bytes and the header block. Headers can be read two ways:
// header_text() is the undecoded "header text form"; header_decoded() is the decoded, unfolded
// value that names, index rows and the content functions use.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

class Message {
public:
    // Parses the bytes (tolerant of malformed mail). The raw bytes are kept.
    static Message parse(std::string raw);
    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;
    ~Message();

    const std::string& raw() const;

    // Header text form of the first header `name` (case-insensitive): the text after the
    // colon without the spaces and tabs that directly follow it; continuation lines kept
    // with their line breaks and leading white space; the final line break removed;
    // encoded words left as they are; every byte outside ASCII as U+FFFD. nullopt when absent.
    std::optional<std::string> header_text(std::string_view name) const;
    // Decoded (RFC 2047) and unfolded value of the first header `name`; 8-bit bytes as UTF-8,
    // else Windows-1252; normal form C. nullopt when absent.
    std::optional<std::string> header_decoded(std::string_view name) const;
    // The value as it stands: folds and 8-bit bytes kept. nullopt when absent.
    std::optional<std::string> header_raw(std::string_view name) const;

private:
    Message();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A stored text shown on one line: each line break, with the blanks after it, and each TAB
// becomes one space (rows written before headers were unfolded still hold folds).
std::string one_line(std::string_view text);

// The header text form straight from raw bytes (the header block ends at the first empty line).
std::optional<std::string> header_text_form(std::string_view raw, std::string_view name);

}  // namespace engine
