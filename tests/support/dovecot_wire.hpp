#pragma once
// The line protocol between the Windows tests and the Linux program that runs their Dovecot
// (dovecot_bridge.cpp): every message is a list of byte strings, written as "<count>\n" and
// then "<length>\n<bytes>" per item. Both ends read the peer's messages within fixed limits.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavolin_test::wire {

constexpr std::size_t MAX_ITEMS = 1u << 20;
constexpr std::size_t MAX_BYTES = 256u << 20;  // all items of one message together

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string encode(const std::vector<std::string>& items);

// Reads messages from `read`, which fills up to n bytes and returns how many (0 at the end,
// throws on a failure of its own).
class Reader {
public:
    using Source = std::function<std::size_t(char*, std::size_t)>;
    explicit Reader(Source read, std::size_t max_items = MAX_ITEMS, std::size_t max_bytes = MAX_BYTES)
        : read_(std::move(read)), max_items_(max_items), max_bytes_(max_bytes) {}
    // False when the peer ended cleanly before a message began; Error when a message is
    // malformed, over the limits or cut off.
    bool next(std::vector<std::string>& items);

private:
    bool fill();
    std::size_t number(bool at_start, bool& ended);
    void take(std::string& out, std::size_t n);

    Source read_;
    std::size_t max_items_;
    std::size_t max_bytes_;
    std::string buf_;
    std::size_t pos_ = 0;
};

}  // namespace tavolin_test::wire
