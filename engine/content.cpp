// Attachment list, attachment content and body text of a stored mail. The MIME tree is built
// here from the raw bytes, so that part boundaries, header blocks and payloads are cut the same
// way on every mail, however broken.
#include <functional>
#include <unordered_map>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"
#include "engine/mime_text.hpp"

namespace engine {

namespace {

using mime::RawHeader;

// One node of the MIME tree: a message or a body part, with its own header block.
struct Node {
    std::vector<RawHeader> headers;
    std::string type;                    // lower-case type/subtype
    std::optional<std::string> payload;  // leaves only: the stored, still encoded bytes
    std::vector<Node> children;          // parts of a multipart, or the message inside message/*

    const RawHeader* header(std::string_view name) const { return mime::find_header(headers, name); }
    std::optional<std::string> value(std::string_view name) const {
        if (auto* h = header(name)) return h->value;
        return std::nullopt;
    }
    std::string maintype() const { return type.substr(0, type.find('/')); }
    std::string subtype() const { return type.substr(type.find('/') + 1); }
};

// Parts nested deeper than this are read as leaves: no mail needs more, and every reader of
// the tree recurses once per level.
constexpr size_t MAX_DEPTH = 100;

// Only these are entered as an attached message; delivery reports, external bodies and
// partial messages are leaves whose content is their bytes as stored.
bool is_attached_message(std::string_view type) { return type == "message/rfc822" || type == "message/global"; }

// Builds the tree line by line the way the widespread mail parsers do: the line break
// before a boundary belongs to the boundary, any enclosing boundary ends a part, a part
// without its closing boundary runs to the end, a multipart without a boundary keeps its
// body as text.
class TreeParser {
public:
    explicit TreeParser(std::string_view raw) : lines_(mime::split_raw_lines(raw)) {}

    Node parse_message(const char* default_type) {
        Node n;
        const DepthGuard guard(depth_);
        std::vector<std::string_view> header_lines;
        while (auto line = readline()) {
            if (!is_header_line(*line)) {
                if (!((*line)[0] == '\r' || (*line)[0] == '\n')) unread();
                break;
            }
            header_lines.push_back(*line);
        }
        // An envelope "From " line as the last of several header lines opens the body.
        if (header_lines.size() > 1 && header_lines.back().substr(0, 5) == "From ") {
            pushed_ = header_lines.back();
            header_lines.pop_back();
        }
        std::string header_text;
        for (auto l : header_lines) header_text.append(l);
        n.headers = mime::parse_header_block(header_text);
        n.type = mime::content_type_of(n.value("Content-Type"), default_type);
        const std::string main = n.maintype();
        // Below the depth bound every part is a leaf: its bytes up to the next boundary.
        const bool may_nest = depth_ < MAX_DEPTH;
        if (may_nest && is_attached_message(n.type)) {
            n.children.push_back(parse_message("text/plain"));
            return n;
        }
        if (may_nest && main == "multipart") {
            auto boundary = boundary_of(n);
            if (!boundary) {
                n.payload = rest();
                return n;
            }
            parse_multipart(n, "--" + *boundary);
            return n;
        }
        n.payload = rest();
        return n;
    }

private:
    struct DepthGuard {
        size_t& d;
        explicit DepthGuard(size_t& depth) : d(++depth) {}
        ~DepthGuard() { --d; }
    };

    std::vector<std::string_view> lines_;
    size_t pos_ = 0;
    size_t depth_ = 0;
    std::vector<std::string> eof_;  // separators of the enclosing multiparts
    // The same separators counted by text, so that a line is checked against all of them at once.
    std::unordered_map<std::string, size_t> eof_count_;
    std::optional<std::string_view> pushed_;  // a line given back to the input
    std::string_view last_;
    bool last_was_pushed_ = false;

    static bool is_header_line(std::string_view line) {
        if (line.empty()) return false;
        if (line.substr(0, 5) == "From ") return true;
        if (line[0] == ' ' || line[0] == '\t') return true;
        size_t i = 0;
        while (i < line.size() && static_cast<unsigned char>(line[i]) >= 0x21 &&
               static_cast<unsigned char>(line[i]) <= 0x7E && line[i] != ':')
            ++i;
        return i < line.size() && line[i] == ':';
    }

    // "--boundary", optionally "--", blanks, the line break, nothing else.
    static bool boundary_line(std::string_view line, std::string_view sep, bool* close = nullptr) {
        if (line.substr(0, sep.size()) != sep) return false;
        std::string_view rest = line.substr(sep.size());
        bool end = false;
        if (rest.substr(0, 2) == "--") {
            rest.remove_prefix(2);
            end = true;
        }
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        if (!(rest.empty() || rest == "\r\n" || rest == "\r" || rest == "\n")) return false;
        if (close) *close = end;
        return true;
    }

    // Whether the line is a boundary line of any enclosing multipart: the separator it would
    // carry, with and without a closing "--", looked up among them.
    bool ends_enclosing(std::string_view line) const {
        if (eof_count_.empty() || line.substr(0, 2) != "--") return false;
        // one line break: "\r\n", "\r" or "\n"
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
            line.remove_suffix(2);
        else if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (eof_count_.count(std::string(line))) return true;
        if (line.size() >= 2 && line.substr(line.size() - 2) == "--")
            return eof_count_.count(std::string(line.substr(0, line.size() - 2))) > 0;
        return false;
    }
    void push_eof(const std::string& sep) {
        eof_.push_back(sep);
        ++eof_count_[sep];
    }
    void pop_eof() {
        auto it = eof_count_.find(eof_.back());
        if (--it->second == 0) eof_count_.erase(it);
        eof_.pop_back();
    }

    std::optional<std::string_view> readline() {
        const bool from_pushed = pushed_.has_value();
        if (!from_pushed && pos_ >= lines_.size()) return std::nullopt;
        const std::string_view line = from_pushed ? *pushed_ : lines_[pos_];
        if (ends_enclosing(line)) return std::nullopt;
        if (from_pushed)
            pushed_.reset();
        else
            ++pos_;
        last_was_pushed_ = from_pushed;
        last_ = line;
        return line;
    }
    void unread() {
        if (last_was_pushed_)
            pushed_ = last_;
        else
            --pos_;
    }

    std::string rest() {
        std::string out;
        while (auto line = readline()) out.append(*line);
        return out;
    }

    static std::optional<std::string> boundary_of(const Node& n) {
        const auto ct = n.value("Content-Type");
        if (!ct) return std::nullopt;
        auto b = mime::get_param(*ct, "boundary");
        if (!b) return std::nullopt;
        // trailing white space is not part of the boundary
        std::u32string u = tavolin::to_u32(*b);
        while (!u.empty() && (tavolin::is_unicode_space(u.back()) || (u.back() >= 0x1C && u.back() <= 0x1F))) u.pop_back();
        return tavolin::to_utf8(u);
    }

    static void drop_final_line_break(std::string& s) {
        if (s.size() >= 2 && s.compare(s.size() - 2, 2, "\r\n") == 0)
            s.resize(s.size() - 2);
        else if (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
            s.pop_back();
    }

    void parse_multipart(Node& n, const std::string& sep) {
        const char* child_default = n.type == "multipart/digest" ? "message/rfc822" : "text/plain";
        bool preamble = true;
        std::string preamble_text;
        while (auto line = readline()) {
            bool close = false;
            if (!boundary_line(*line, sep, &close)) {
                if (preamble) preamble_text.append(*line);
                continue;  // outside the parts (preamble, text between boundaries)
            }
            if (close) {
                while (readline()) {
                }  // epilogue
                return;
            }
            preamble = false;
            // repeated boundary lines (a closing one too) hold no part
            while (auto more = readline()) {
                if (!boundary_line(*more, sep)) {
                    unread();
                    break;
                }
            }
            push_eof(sep);
            Node child = parse_message(child_default);
            pop_eof();
            // the line break before the boundary ends the part read last, however deep
            Node* last = &child;
            while (last->maintype() == "message" && !last->children.empty()) last = &last->children.back();
            if (last->maintype() != "multipart" && last->payload) drop_final_line_break(*last->payload);
            n.children.push_back(std::move(child));
        }
        if (preamble) {
            // no start boundary at all: the body stays text
            n.payload = std::move(preamble_text);
        }
    }
};

Node parse_tree(std::string_view raw) {
    TreeParser p(raw);
    return p.parse_message("text/plain");
}

const std::vector<Node>& children(const Node& n) { return n.children; }

// Visits every node depth-first, each before its children; the visitor returns false to stop.
bool walk(const Node& n, const std::function<bool(const Node&)>& visit) {
    if (!visit(n)) return false;
    for (const auto& c : children(n))
        if (!walk(c, visit)) return false;
    return true;
}

std::optional<std::string> filename_of(const Node& n) {
    std::optional<std::string> name;
    if (auto cd = n.value("Content-Disposition")) name = mime::get_param(*cd, "filename");
    if (!name) {
        if (auto ct = n.value("Content-Type")) name = mime::get_param(*ct, "name");
    }
    if (!name) return std::nullopt;
    std::string s = mime::strip_space(*name);
    if (s.empty()) return std::nullopt;
    return s;
}

bool is_attachment(const Node& n) { return n.maintype() != "multipart" && filename_of(n).has_value(); }

// Payload bytes as stored (still transfer-encoded); nullopt for nodes without one of their own.
std::optional<std::string> raw_payload(const Node& n) {
    if (n.maintype() == "multipart" || !n.children.empty()) return std::nullopt;
    return n.payload;
}

std::string decoded_payload(const Node& n) {
    auto raw = raw_payload(n);
    if (!raw) return {};
    return mime::transfer_decode(*raw, n.value("Content-Transfer-Encoding"));
}

// ---- body text ---------------------------------------------------------------------------

struct Choice {
    const Node* plain = nullptr;
    const Node* html = nullptr;
};

void find_body(const Node& n, Choice& c) {
    if (c.plain) return;
    if (mime::disposition_of(n.value("Content-Disposition")) == "attachment") return;
    const std::string main = n.maintype(), sub = n.subtype();
    if (main == "text") {
        if (sub == "plain")
            c.plain = &n;
        else if (sub == "html" && !c.html)
            c.html = &n;
        return;
    }
    if (main != "multipart") return;
    const auto& parts = children(n);
    if (sub != "related") {
        for (const auto& p : parts) {
            find_body(p, c);
            if (c.plain) return;
        }
        return;
    }
    const Node* root = nullptr;
    const auto ct = n.value("Content-Type");
    const auto start = ct ? mime::get_param(*ct, "start") : std::nullopt;
    if (start && !start->empty()) {
        for (const auto& p : parts) {
            if (auto* cid = p.header("Content-ID"); cid && mime::decode_header_value("Content-ID", cid->value) == *start) {
                root = &p;
                break;
            }
        }
    }
    if (!root && !parts.empty()) root = &parts.front();
    if (root) find_body(*root, c);
}

std::optional<std::string> charset_of(const Node& n) {
    const auto ct = n.value("Content-Type");
    return ct ? mime::get_param(*ct, "charset") : std::nullopt;
}

std::string decode_text(const std::string& bytes, const std::optional<std::string>& cs) {
    std::optional<std::string> text = mime::decode_charset(bytes, cs ? *cs : "ascii", true);
    if (!text) text = tavolin::decode_utf8_replace(bytes);
    return *text;
}

std::string part_text(const Node& n) { return decode_text(decoded_payload(n), charset_of(n)); }

// Each "<", one or more characters other than ">", and a ">" become one space.
std::string replace_tags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<') {
            size_t j = s.find('>', i + 1);
            if (j == std::string_view::npos) {
                out.append(s.substr(i));
                break;
            }
            if (j > i + 1) {
                out.push_back(' ');
                i = j + 1;
                continue;
            }
        }
        out.push_back(s[i++]);
    }
    return out;
}



}  // namespace

bool _message_has_attachments(const Message& msg) {
    bool found = false;
    walk(parse_tree(msg.raw()), [&](const Node& n) {
        if (is_attachment(n)) found = true;
        return !found;
    });
    return found;
}

std::vector<std::string> list_attachments(const fs::path& eml_path) {
    const std::string raw = tavolin::read_file(eml_path);
    std::vector<std::string> names;
    walk(parse_tree(raw), [&](const Node& n) {
        if (n.maintype() != "multipart")
            if (auto name = filename_of(n)) names.push_back(*name);
        return true;
    });
    return names;
}

std::pair<std::string, Bytes> extract_attachment(const fs::path& eml_path, long long index) {
    const std::string raw = tavolin::read_file(eml_path);
    std::optional<std::pair<std::string, Bytes>> result;
    long long pos = 0;
    if (index >= 0) {
        walk(parse_tree(raw), [&](const Node& n) {
            if (n.maintype() == "multipart") return true;
            auto name = filename_of(n);
            if (!name) return true;
            if (pos++ == index) {
                result.emplace(*name, decoded_payload(n));
                return false;
            }
            return true;
        });
    }
    if (!result) throw tavolin::IndexError("Anhang mit Index " + std::to_string(index) + " nicht gefunden.");
    return std::move(*result);
}

std::string _body_text_from_bytes(std::string_view raw) {
    const Node tree = parse_tree(raw);
    Choice c;
    find_body(tree, c);
    const Node* chosen = c.plain ? c.plain : c.html;
    if (!chosen) return NO_TEXT_CONTENT;
    std::string text = part_text(*chosen);
    if (!c.plain) text = replace_tags(text);
    text = mime::strip_space(text);
    if (text.empty()) return NO_TEXT_CONTENT;
    return text;
}

std::vector<AttachmentPart> _attachment_parts(std::string_view raw) {
    std::vector<AttachmentPart> parts;
    walk(parse_tree(raw), [&](const Node& n) {
        if (n.maintype() == "multipart") return true;
        if (auto name = filename_of(n)) parts.push_back({*name, n.type, charset_of(n), decoded_payload(n)});
        return true;
    });
    return parts;
}

std::string _text_attachment_text(const AttachmentPart& part) {
    std::string text = decode_text(part.content, part.charset);
    if (part.content_type == "text/html") text = replace_tags(text);
    return mime::strip_space(text);
}

std::string get_body_text(const fs::path& eml_path) { return _body_text_from_bytes(tavolin::read_file(eml_path)); }

}  // namespace engine
