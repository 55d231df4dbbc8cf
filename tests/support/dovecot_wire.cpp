/*
 * Turns a list of byte strings into one message and reads such messages back from a byte source.
 * encode() builds the whole message in memory; Reader::next() pulls lengths and bytes through
 * number() and take(), which call fill() whenever the buffer is used up. Bytes beyond one message
 * stay in buf_ for the next call, so one Reader must serve a stream in order.
 */
#include "tests/support/dovecot_wire.hpp"

#include <algorithm>

namespace tavolin_test::wire {

// For example, {"ab", ""} becomes "2\n2\nab0\n".
std::string encode(const std::vector<std::string>& items) {
    std::string out = std::to_string(items.size()) + "\n";
    for (const auto& item : items) {
        out += std::to_string(item.size());
        out += '\n';
        out += item;
    }
    return out;
}

bool Reader::fill() {
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    char chunk[64 * 1024];
    const std::size_t n = read_(chunk, sizeof chunk);
    if (n == 0) return false;
    buf_.append(chunk, n);
    return true;
}

// A decimal number of at most 10 digits ended by "\n".
std::size_t Reader::number(bool at_start, bool& ended) {
    ended = false;
    std::size_t value = 0;
    for (std::size_t digits = 0;; ++digits) {
        if (pos_ == buf_.size() && !fill()) {
            // Only an end before the first digit of a message is clean.
            if (at_start && digits == 0) {
                ended = true;
                return 0;
            }
            throw Error("Nachricht abgeschnitten");
        }
        const char c = buf_[pos_++];
        if (c == '\n' && digits > 0) return value;
        if (c < '0' || c > '9' || digits >= 10) throw Error("Nachricht fehlerhaft: Länge erwartet");
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
}

void Reader::take(std::string& out, std::size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
        if (pos_ == buf_.size() && !fill()) throw Error("Nachricht abgeschnitten");
        const std::size_t k = std::min(n - out.size(), buf_.size() - pos_);
        out.append(buf_, pos_, k);
        pos_ += k;
    }
}

bool Reader::next(std::vector<std::string>& items) {
    items.clear();
    bool ended = false;
    const std::size_t count = number(true, ended);
    if (ended) return false;
    if (count > max_items_) throw Error("Nachricht mit zu vielen Teilen");
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t len = number(false, ended);
        // total never exceeds max_bytes_, so the subtraction cannot wrap, as total + len could.
        // The test comes before take() reserves memory.
        if (len > max_bytes_ - total) throw Error("Nachricht zu groß");
        total += len;
        items.emplace_back();
        take(items.back(), len);
    }
    return true;
}

}  // namespace tavolin_test::wire
