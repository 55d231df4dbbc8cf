#pragma once
// Reading IMAP responses from a byte stream: lines, "{n}" literals and the bounds that keep a
// hostile or broken server from taking the memory, the time or the stack of the program.
// The stream is a callback, so the same reader runs on a socket and on a buffer (tests, fuzzing).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/imap_client.hpp"

namespace engine::imap {

// One message may be large, but none is a gigabyte.
inline constexpr std::size_t MAX_LITERAL_BYTES = std::size_t(1) << 30;
// Text of one response without its literals. A "* SEARCH" answer lists every UID on one
// line (about 11 bytes each), so this must hold the UIDs of the largest folder.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t(64) << 20;
// Nesting of parenthesised lists in one response.
inline constexpr std::size_t MAX_LIST_DEPTH = 64;

// A response the reader will not take; the connection cannot be read any further.
TAVOLIN_ERROR_KIND(ImapResponseRefused, ImapError)

// One response as read from the wire: the text with "{n}" markers, literals taken out.
struct RawResponse {
    std::string text;
    std::vector<std::string> literals;
};

class ResponseReader {
public:
    // `more` must append at least one byte (append()) or throw; it is called when the
    // buffered bytes do not finish what is being read.
    explicit ResponseReader(std::function<void()> more) : more_(std::move(more)) {}

    void append(const char* data, std::size_t n);
    // One complete response. ImapResponseRefused beyond the bounds above (literals larger
    // than max_literal in all).
    RawResponse read_response(std::size_t max_literal = MAX_LITERAL_BYTES);
    std::size_t buffered() const { return buf_.size() - pos_; }

private:
    std::string read_line(std::size_t room);
    std::string read_bytes(std::size_t n);
    void compact();

    std::function<void()> more_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::size_t scanned_ = 0;  // no line end in buf_[pos_, scanned_)
};

// Deepest list nesting the tokenizer would build from this text, counted up to limit + 1.
std::size_t list_depth(std::string_view text, std::size_t limit = MAX_LIST_DEPTH);

// Every response in `bytes` until they end, tokenized the way the readers of the client
// use them; the seam for tests and fuzzing. Returns the responses read completely.
std::vector<RawResponse> read_all_responses(std::string_view bytes);

}  // namespace engine::imap
