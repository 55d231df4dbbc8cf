#include "engine/imap_reader.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"

namespace engine::imap {

namespace {

std::string size_text(std::size_t bytes) {
    if (bytes >= (std::size_t(1) << 30) && bytes % (std::size_t(1) << 30) == 0)
        return std::to_string(bytes >> 30) + " GiB";
    if (bytes >= (std::size_t(1) << 20) && bytes % (std::size_t(1) << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " Bytes";
}

// A "{n}" (or "{n+}") at the end of a line announces a literal; its digits as written.
std::optional<std::string_view> literal_digits(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return digits;
}

// The value of the digits, or SIZE_MAX when it does not fit.
std::size_t digits_value(std::string_view digits) {
    std::size_t v = 0;
    for (char c : digits) {
        const std::size_t d = static_cast<std::size_t>(c - '0');
        if (v > (SIZE_MAX - d) / 10) return SIZE_MAX;
        v = v * 10 + d;
    }
    return v;
}

[[noreturn]] void refuse_depth() {
    throw ImapResponseRefused("Antwort des Servers ist tiefer als " + std::to_string(MAX_LIST_DEPTH) +
                              " Ebenen verschachtelt und wird nicht angenommen");
}

// The lexical rules of a response text, without recursion: lists are kept on a stack of
// their own, scalars (atoms, quoted strings, literal markers) read in one step each.
class Lexer {
public:
    explicit Lexer(std::string_view s) : s_(s) {}

    enum class Step { End, Open, Close, Scalar };
    Step next(Token* scalar) {
        while (i_ < s_.size() && s_[i_] == ' ') ++i_;
        if (i_ >= s_.size()) return Step::End;
        const char c = s_[i_];
        if (c == '(') {
            ++i_;
            return Step::Open;
        }
        if (c == ')') {
            ++i_;
            return Step::Close;
        }
        read_scalar(scalar);
        return Step::Scalar;
    }

private:
    void read_scalar(Token* t) {
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            if (t) t->kind = Token::Kind::String;
            while (i_ < s_.size() && s_[i_] != '"') {
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                if (t) t->value += s_[i_];
                ++i_;
            }
            if (i_ < s_.size()) ++i_;
            return;
        }
        if (c == '{') {
            // the next "}" is looked up once and kept until passed
            if (close_ == std::string_view::npos || close_ < i_) close_ = s_.find('}', i_);
            if (close_ == std::string_view::npos) close_ = s_.size();
            if (close_ < s_.size()) {
                i_ = close_ + 1;
                if (t) t->kind = Token::Kind::Literal;
                ++literals_;
                return;
            }
        }
        const std::size_t start = i_;
        int depth = 0;  // a bracketed section belongs to its atom: BODY[HEADER.FIELDS (A B)]
        while (i_ < s_.size()) {
            const char d = s_[i_];
            if (d == '[') ++depth;
            else if (d == ']') { if (depth > 0) --depth; }
            else if (depth == 0 && (d == ' ' || d == '(' || d == ')')) break;
            ++i_;
        }
        if (t) {
            t->kind = Token::Kind::Atom;
            t->value = std::string(s_.substr(start, i_ - start));
            if (tavolin::to_upper_ascii(t->value) == "NIL") t->kind = Token::Kind::Nil;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t close_ = std::string_view::npos;

public:
    std::size_t literals_ = 0;  // literal markers passed so far
};

}  // namespace

void ResponseReader::compact() {
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = scanned_ = 0;
    } else if (pos_ > (std::size_t(1) << 20)) {
        buf_.erase(0, pos_);
        scanned_ -= std::min(scanned_, pos_);
        pos_ = 0;
    }
}

void ResponseReader::append(const char* data, std::size_t n) {
    compact();
    buf_.append(data, n);
}

std::string ResponseReader::read_line(std::size_t room) {
    for (;;) {
        // only bytes not yet searched: a long line costs its length once, not once per read
        const std::size_t nl = buf_.find('\n', std::max(pos_, scanned_));
        if (nl != std::string::npos) {
            std::size_t end = nl;
            if (end > pos_ && buf_[end - 1] == '\r') --end;
            if (end - pos_ > room) break;
            std::string line = buf_.substr(pos_, end - pos_);
            pos_ = scanned_ = nl + 1;
            return line;
        }
        scanned_ = buf_.size();
        if (buf_.size() - pos_ > room + 1) break;
        more_();
    }
    throw ImapResponseRefused("Server sendet mehr als " + size_text(MAX_LINE_BYTES) +
                              " Text ohne Zeilenende; die Antwort wird nicht angenommen");
}

std::string ResponseReader::read_bytes(std::size_t n) {
    // Taken out of the buffer as it arrives, never reserved whole: an announced size is only
    // a claim until the bytes are there.
    std::string out;
    for (;;) {
        const std::size_t take = std::min(n - out.size(), buffered());
        out.append(buf_, pos_, take);
        pos_ += take;
        scanned_ = std::max(scanned_, pos_);
        if (out.size() == n) return out;
        more_();
    }
}

RawResponse ResponseReader::read_response(std::size_t max_literal) {
    RawResponse r;
    r.text = read_line(MAX_LINE_BYTES);
    std::size_t part_start = 0;
    std::size_t literal_bytes = 0;
    // Only the part read last can announce the next literal.
    while (auto digits = literal_digits(std::string_view(r.text).substr(part_start))) {
        const std::size_t n = digits_value(*digits);
        if (n > max_literal - literal_bytes)
            throw ImapResponseRefused("Server kündigt ein Literal von " + std::string(digits->substr(0, 24)) +
                                      " Bytes an; mehr als " + size_text(max_literal) +
                                      " je Antwort werden nicht angenommen");
        literal_bytes += n;
        r.literals.push_back(read_bytes(n));
        part_start = r.text.size();
        r.text += read_line(MAX_LINE_BYTES - r.text.size());
    }
    if (list_depth(r.text) > MAX_LIST_DEPTH) refuse_depth();
    return r;
}

std::size_t list_depth(std::string_view text, std::size_t limit) {
    Lexer lex(text);
    std::size_t depth = 0, deepest = 0;
    for (;;) {
        switch (lex.next(nullptr)) {
            case Lexer::Step::End: return deepest;
            case Lexer::Step::Open:
                deepest = std::max(deepest, ++depth);
                if (deepest > limit) return deepest;
                break;
            case Lexer::Step::Close:
                if (depth > 0) --depth;  // a stray closer is skipped
                break;
            case Lexer::Step::Scalar: break;
        }
    }
}

std::vector<Token> tokenize(const Untagged& u) {
    Lexer lex(u.text);
    std::vector<Token> out;
    std::vector<Token> open;  // the lists being read, innermost last
    auto add = [&](Token&& t) { (open.empty() ? out : open.back().children).push_back(std::move(t)); };
    auto close_one = [&] {
        Token t = std::move(open.back());
        open.pop_back();
        add(std::move(t));
    };
    for (;;) {
        Token t;
        const std::size_t literal = lex.literals_;
        switch (lex.next(&t)) {
            case Lexer::Step::End:
                while (!open.empty()) close_one();  // unclosed lists end with the text
                return out;
            case Lexer::Step::Open:
                if (open.size() >= MAX_LIST_DEPTH) refuse_depth();
                open.emplace_back().kind = Token::Kind::List;
                break;
            case Lexer::Step::Close:
                if (!open.empty()) close_one();  // a stray closer is skipped
                break;
            case Lexer::Step::Scalar:
                if (t.kind == Token::Kind::Literal && literal < u.literals.size()) t.value = u.literals[literal];
                add(std::move(t));
                break;
        }
    }
}

std::vector<RawResponse> read_all_responses(std::string_view bytes) {
    struct End {};
    ResponseReader* self = nullptr;
    std::size_t chunk = 1;
    ResponseReader reader([&] {
        if (bytes.empty()) throw End{};
        // growing pieces, so that lines and literals also end across reads
        const std::size_t n = std::min(bytes.size(), chunk);
        chunk = chunk * 2 + 1;
        self->append(bytes.data(), n);
        bytes.remove_prefix(n);
    });
    self = &reader;
    std::vector<RawResponse> out;
    try {
        for (;;) {
            RawResponse r = reader.read_response();
            tokenize(Untagged{r.text, r.literals});
            out.push_back(std::move(r));
        }
    } catch (const End&) {
    } catch (const ImapResponseRefused&) {
    }
    return out;
}

}  // namespace engine::imap
