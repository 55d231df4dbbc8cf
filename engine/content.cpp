// Attachment list, attachment content and body text of a stored mail. The tree comes from
// GMime; types, file names, parameters and transfer decoding are read from the raw headers.
#include <gmime/gmime.h>

#include <functional>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"
#include "engine/mime_text.hpp"

namespace engine {

namespace {

using mime::RawHeader;

// One node of the walk: a part, or a message (the outer one or one inside message/rfc822).
struct Node {
    std::vector<RawHeader> headers;
    GMimeObject* content = nullptr;      // the part that carries the payload or the children
    std::optional<std::string> payload;  // set when the payload is known without GMime
    std::string type;                    // lower-case type/subtype
    std::string default_type = "text/plain";

    const RawHeader* header(std::string_view name) const { return mime::find_header(headers, name); }
    std::optional<std::string> value(std::string_view name) const {
        if (auto* h = header(name)) return h->value;
        return std::nullopt;
    }
    std::string maintype() const { return type.substr(0, type.find('/')); }
    std::string subtype() const { return type.substr(type.find('/') + 1); }
};

std::vector<RawHeader> gmime_headers(GMimeObject* obj) {
    std::vector<RawHeader> out;
    GMimeHeaderList* list = g_mime_object_get_header_list(obj);
    if (!list) return out;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        RawHeader r;
        const char* name = g_mime_header_get_name(h);
        const char* raw = g_mime_header_get_raw_value(h);
        r.name = name ? name : "";
        std::string_view v = raw ? raw : "";
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
        r.value = std::string(v);
        out.push_back(std::move(r));
    }
    return out;
}

void finish(Node& n) { n.type = mime::content_type_of(n.value("Content-Type"), n.default_type.c_str()); }

Node message_node(GMimeMessage* msg, const char* default_type) {
    Node n;
    n.default_type = default_type;
    n.headers = gmime_headers(GMIME_OBJECT(msg));
    n.content = g_mime_message_get_mime_part(msg);
    finish(n);
    return n;
}

Node top_node(const Message& m) {
    Node n;
    size_t body_start = 0;
    n.headers = mime::parse_header_block(m.raw(), &body_start);
    n.content = g_mime_message_get_mime_part(m.gmime());
    finish(n);
    if (n.maintype() != "multipart" && n.maintype() != "message")
        n.payload = m.raw().substr(body_start);
    return n;
}

std::vector<Node> children(const Node& n) {
    std::vector<Node> out;
    if (!n.content) return out;
    if (GMIME_IS_MULTIPART(n.content)) {
        GMimeMultipart* mp = GMIME_MULTIPART(n.content);
        const char* def = n.type == "multipart/digest" ? "message/rfc822" : "text/plain";
        const int count = g_mime_multipart_get_count(mp);
        for (int i = 0; i < count; ++i) {
            GMimeObject* child = g_mime_multipart_get_part(mp, i);
            Node c;
            c.default_type = def;
            c.headers = gmime_headers(child);
            c.content = child;
            finish(c);
            out.push_back(std::move(c));
        }
    } else if (GMIME_IS_MESSAGE_PART(n.content)) {
        if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(n.content)))
            out.push_back(message_node(inner, "text/plain"));
    }
    return out;
}

// Visits every node depth-first, each before its children; the visitor returns false to stop.
bool walk(const Node& n, const std::function<bool(const Node&)>& visit) {
    if (!visit(n)) return false;
    for (const auto& c : children(n))
        if (!walk(c, visit)) return false;
    return true;
}

std::optional<std::string> filename_of(const Node& n) {
    std::optional<std::string> name;
    if (auto cd = n.value("Content-Disposition")) name = mime::get_param_text(*cd, "filename");
    if (!name) {
        if (auto ct = n.value("Content-Type")) name = mime::get_param_text(*ct, "name");
    }
    if (!name) return std::nullopt;
    std::string s = mime::strip_space(*name);
    if (s.empty()) return std::nullopt;
    return s;
}

bool is_attachment(const Node& n) { return n.maintype() != "multipart" && filename_of(n).has_value(); }

std::string stream_bytes(GMimeStream* s) {
    std::string out;
    if (!s) return out;
    g_mime_stream_reset(s);
    char buf[8192];
    while (true) {
        ssize_t r = g_mime_stream_read(s, buf, sizeof buf);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    g_mime_stream_reset(s);
    return out;
}

// Payload bytes as stored (still transfer-encoded); nullopt for nodes without one of their own.
std::optional<std::string> raw_payload(const Node& n) {
    if (n.payload) return n.payload;
    if (!n.content || !GMIME_IS_PART(n.content)) return std::nullopt;
    if (n.maintype() == "multipart" && GMIME_IS_MULTIPART(n.content)) return std::nullopt;
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(n.content));
    if (!w) return std::string();
    return stream_bytes(g_mime_data_wrapper_get_stream(w));
}

std::string decoded_payload(const Node& n) {
    auto raw = raw_payload(n);
    if (!raw) return {};
    return mime::transfer_decode(*raw, n.value("Content-Transfer-Encoding"));
}

// ---- body text ---------------------------------------------------------------------------

struct Choice {
    std::optional<Node> plain, html;
};

void find_body(const Node& n, Choice& c) {
    if (c.plain) return;
    if (mime::disposition_of(n.value("Content-Disposition")) == "attachment") return;
    const std::string main = n.maintype(), sub = n.subtype();
    if (main == "text") {
        if (sub == "plain")
            c.plain = n;
        else if (sub == "html" && !c.html)
            c.html = n;
        return;
    }
    if (main != "multipart") return;
    auto parts = children(n);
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
    if (start && !start->rfc2231 && !start->value.empty()) {
        for (const auto& p : parts) {
            if (auto* cid = p.header("Content-ID"); cid && mime::decode_header_value("Content-ID", cid->value) == start->value) {
                root = &p;
                break;
            }
        }
    }
    if (!root && !parts.empty()) root = &parts.front();
    if (root) find_body(*root, c);
}

std::string part_text(const Node& n) {
    const std::string bytes = decoded_payload(n);
    std::optional<std::string> text;
    const auto ct = n.value("Content-Type");
    const auto cs = ct ? mime::get_param(*ct, "charset") : std::nullopt;
    if (!cs)
        text = mime::decode_charset(bytes, "ascii", true);
    else if (!cs->rfc2231)
        text = mime::decode_charset(bytes, cs->value, true);
    if (!text) text = tavolin::decode_utf8_replace(bytes);
    return *text;
}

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

Message parse_file(const fs::path& eml_path) { return Message::parse(tavolin::read_file(eml_path)); }

}  // namespace

bool _message_has_attachments(const Message& msg) {
    bool found = false;
    walk(top_node(msg), [&](const Node& n) {
        if (is_attachment(n)) found = true;
        return !found;
    });
    return found;
}

std::vector<std::string> list_attachments(const fs::path& eml_path) {
    const Message msg = parse_file(eml_path);
    std::vector<std::string> names;
    walk(top_node(msg), [&](const Node& n) {
        if (n.maintype() != "multipart")
            if (auto name = filename_of(n)) names.push_back(*name);
        return true;
    });
    return names;
}

std::pair<std::string, Bytes> extract_attachment(const fs::path& eml_path, long long index) {
    const Message msg = parse_file(eml_path);
    std::optional<std::pair<std::string, Bytes>> result;
    long long pos = 0;
    if (index >= 0) {
        walk(top_node(msg), [&](const Node& n) {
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
    const Message msg = Message::parse(std::string(raw));
    Choice c;
    find_body(top_node(msg), c);
    const Node* chosen = c.plain ? &*c.plain : (c.html ? &*c.html : nullptr);
    if (!chosen) return NO_TEXT_CONTENT;
    std::string text = part_text(*chosen);
    if (!c.plain) text = replace_tags(text);
    text = mime::strip_space(text);
    if (text.empty()) return NO_TEXT_CONTENT;
    return text;
}

std::string get_body_text(const fs::path& eml_path) { return _body_text_from_bytes(tavolin::read_file(eml_path)); }

}  // namespace engine
