// PDF through poppler, office files through libzip and libxml2's streaming reader.
#include "extract/extractors.hpp"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace extract {

namespace {

// Extracts plain text from PDF and office files into a size-limited buffer. extract_text chooses
// by format: pdf walks the pages, while office opens the container, recognises the file type by
// its entries and feeds the relevant XML parts to xml_text in a fixed order. Both write through a
// TextSink, whose cut flag stops the loops as soon as the limit is exceeded. Unreadable input is
// reported as ExtractError. quiet_libraries belongs before the first extraction, so that library
// messages are already redirected to the empty handlers here.
void quiet_poppler(const std::string&, void*) {}
void quiet_xml(void*, const char*, ...) {}
void quiet_xml_structured(void*, xmlErrorPtr) {}

// Appends until the cap; true once the cap was reached.
struct TextSink {
    // Counted in bytes. Text of exactly max bytes is still complete; cut_utf8 is called once there
    // is one byte more.
    std::size_t max;
    Text out;
    bool full() const { return out.cut; }
    void add(std::string_view s) {
        if (out.cut) return;
        out.text.append(s);
        if (out.text.size() > max) out.cut = extract_protocol::cut_utf8(out.text, max);
    }
    // Adds c unless the text is empty, ends a line or already ends in c. This lets nested elements
    // ask for separators freely: in a Word table the paragraph's newline comes first, and the
    // cell's tab after it is dropped.
    void separator(char c) {
        if (!out.text.empty() && out.text.back() != '\n' && out.text.back() != c) add(std::string_view(&c, 1));
    }
};

// ---- PDF -------------------------------------------------------------------------------

Text pdf(std::string_view data, std::size_t max_text) {
    // The marker may be preceded by other bytes, as long as it starts and ends within the first
    // 1024.
    if (data.substr(0, 1024).find("%PDF-") == std::string_view::npos)
        throw ExtractError("keine PDF-Datei");
    // poppler takes a non-const buffer but does not write to it
    std::vector<char> buf(data.begin(), data.end());
    // poppler keeps using this memory without copying it. buf is declared before doc and is
    // therefore destroyed after it; swapping the two would leave the document pointing at freed
    // memory.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(buf.data(), static_cast<int>(buf.size())));
    if (!doc) throw ExtractError("PDF-Datei beschädigt oder nicht lesbar");
    if (doc->is_locked()) throw ExtractError("PDF-Datei ist verschlüsselt");
    TextSink sink{max_text, {}};
    const int pages = doc->pages();
    for (int i = 0; i < pages && !sink.full(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        // A page that cannot be created is left out, and the remaining pages are still read.
        if (!page) continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        sink.add(std::string_view(utf8.data(), utf8.size()));
        sink.separator('\n');
    }
    return sink.out;
}

// ---- zip container ---------------------------------------------------------------------

class Zip {
public:
    // Opens the container directly on the caller's bytes. The 0 tells libzip not to free them, so
    // data must outlive this object.
    explicit Zip(std::string_view data) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
        if (!src) {
            zip_error_fini(&err);
            throw ExtractError("Zip-Container nicht lesbar");
        }
        za_ = zip_open_from_source(src, ZIP_RDONLY, &err);
        zip_error_fini(&err);
        if (!za_) {
            // A successful open hands the source to the archive; after a failed one it is still
            // ours to free.
            zip_source_free(src);
            throw ExtractError("keine Office-Datei (Zip-Container nicht lesbar)");
        }
        const zip_int64_t n = zip_get_num_entries(za_, 0);
        // Tested before the names are copied, so a huge directory does not fill names_.
        if (n < 0 || n > MAX_ZIP_ENTRIES) throw ExtractError("Zip-Container mit zu vielen Einträgen");
        for (zip_int64_t i = 0; i < n; ++i)
            if (const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), 0)) names_.emplace_back(name);
    }
    ~Zip() {
        // zip_discard closes the archive without writing anything back.
        if (za_) zip_discard(za_);
    }
    // A copy would hold the same handle and discard it a second time.
    Zip(const Zip&) = delete;
    Zip& operator=(const Zip&) = delete;

    const std::vector<std::string>& names() const { return names_; }
    bool has(const std::string& name) const { return std::find(names_.begin(), names_.end(), name) != names_.end(); }

    // The entry's bytes, read in chunks and refused past the caps whatever the directory
    // claims the sizes are.
    std::string read(const std::string& name) {
        zip_file_t* f = zip_fopen(za_, name.c_str(), 0);
        if (!f) throw ExtractError("Eintrag " + name + " im Zip-Container nicht lesbar");
        std::string out;
        char chunk[65536];
        for (;;) {
            const zip_int64_t got = zip_fread(f, chunk, sizeof chunk);
            if (got < 0) {
                zip_fclose(f);
                throw ExtractError("Eintrag " + name + " im Zip-Container beschädigt");
            }
            if (got == 0) break;
            out.append(chunk, static_cast<std::size_t>(got));
            unpacked_ += static_cast<std::size_t>(got);
            // Tested after each chunk, so the excess is at most 64 KiB. unpacked_ counts across
            // all reads of this object: five entries of 60 MiB each pass the 64 MiB entry limit,
            // but the fifth takes the sum past 256 MiB and is refused.
            if (out.size() > MAX_ENTRY_BYTES || unpacked_ > MAX_UNPACKED_BYTES) {
                zip_fclose(f);
                throw ExtractError("Zip-Container entpackt zu groß (Zip-Bombe?)");
            }
        }
        zip_fclose(f);
        return out;
    }

private:
    zip_t* za_ = nullptr;
    std::vector<std::string> names_;
    std::size_t unpacked_ = 0;
};

// ---- XML text --------------------------------------------------------------------------

struct XmlRules {
    bool sheet = false;  // a spreadsheet part: values of shared-string cells are indexes, not text
};

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Text nodes in document order; paragraph-like elements end a line, cells a field, so
// words of neighbouring paragraphs do not run together. Words split over several runs
// stay whole because runs add nothing between them.
void xml_text(const std::string& xml, const XmlRules& rules, TextSink& sink) {
    // Office documents never carry a document type; refusing one keeps entity
    // declarations, and with them entity expansion, out of the parser.
    if (xml.find("<!DOCTYPE") != std::string::npos || xml.find("<!ENTITY") != std::string::npos)
        throw ExtractError("XML mit Dokumenttyp-Deklaration wird nicht gelesen");
    if (xml.size() > static_cast<std::size_t>(INT32_MAX)) throw ExtractError("XML-Teil zu groß");
    xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!r) throw ExtractError("XML-Teil nicht lesbar");
    std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> guard(r, xmlFreeTextReader);
    // Depth of the element being skipped, or -1. While it is set, nodes are ignored until the end
    // tag at the same depth, so nested elements do not end the skipping early.
    int skip_depth = -1;         // inside field codes and deleted text
    bool shared_cell = false;    // inside <c t="s">
    int rc;
    // The sink is asked first, so no further node is parsed once it is full. A result other than 1
    // means the end of the document or a parse error; both end the loop.
    while (!sink.full() && (rc = xmlTextReaderRead(r)) == 1) {
        const int type = xmlTextReaderNodeType(r);
        const int depth = xmlTextReaderDepth(r);
        // The local name lacks the namespace prefix, so w:p, a:p and text:p all arrive as "p" and
        // one set of rules serves the different office formats.
        const auto* lname = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
        const std::string_view name = lname ? lname : "";
        if (skip_depth >= 0) {
            if (type == XML_READER_TYPE_END_ELEMENT && depth == skip_depth) skip_depth = -1;
            continue;
        }
        switch (type) {
            case XML_READER_TYPE_DOCUMENT_TYPE:
                // Second check, on the parsed node: the byte search above does not match a
                // declaration in a UTF-16 document.
                throw ExtractError("XML mit Dokumenttyp-Deklaration wird nicht gelesen");
            case XML_READER_TYPE_ELEMENT: {
                const bool empty = xmlTextReaderIsEmptyElement(r) == 1;
                if (one_of(name, {"instrText", "delText", "annotation"}) || (rules.sheet && name == "f")) {
                    // An empty element has no end event. Setting the depth for it would swallow
                    // the text that follows.
                    if (!empty) skip_depth = depth;
                    break;
                }
                if (name == "tab") sink.add("\t");
                else if (one_of(name, {"br", "cr", "line-break"})) sink.add("\n");
                else if (name == "s") sink.add(" ");
                if (rules.sheet && name == "c") {
                    // The reader returns an allocated copy, which has to be released with xmlFree.
                    xmlChar* t = xmlTextReaderGetAttribute(r, BAD_CAST "t");
                    shared_cell = t && std::string_view(reinterpret_cast<const char*>(t)) == "s";
                    xmlFree(t);
                }
                // An empty paragraph yields no end event, so its line break is requested here.
                if (empty && one_of(name, {"p", "h"})) sink.separator('\n');
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                if (one_of(name, {"p", "h", "si", "tr", "row"})) sink.separator('\n');
                else if (one_of(name, {"tc", "table-cell", "c"})) sink.separator('\t');
                if (name == "c") shared_cell = false;
                break;
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
                // In such a cell the value 3 means entry 3 of the shared strings, whose text
                // office has already read from its own part.
                if (rules.sheet && shared_cell) break;
                const auto* v = reinterpret_cast<const char*>(xmlTextReaderConstValue(r));
                if (v) sink.add(v);
                break;
            }
            default:
                break;
        }
    }
    // A document broken half way still gives the text before the break.
}

// Numeric order, so slide10 follows slide9.
std::vector<std::string> numbered(const std::vector<std::string>& names, std::string_view prefix) {
    std::vector<std::pair<long, std::string>> found;
    for (const auto& n : names) {
        if (n.rfind(prefix, 0) != 0 || n.size() < prefix.size() + 5 || n.substr(n.size() - 4) != ".xml") continue;
        const std::string digits = n.substr(prefix.size(), n.size() - prefix.size() - 4);
        // Nine digits fit a 32-bit long, so stol cannot overflow. "ppt/slides/slide10.xml" with
        // the 16-character prefix leaves 22 - 16 - 4 = 2 characters, "10".
        if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
        found.emplace_back(std::stol(digits), n);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The order of the parts decides what survives the limit: body text comes before headers, footers
// and notes.
Text office(std::string_view data, std::size_t max_text) {
    if (data.substr(0, 2) != "PK") throw ExtractError("keine Office-Datei");
    Zip zip(data);
    TextSink sink{max_text, {}};
    auto part = [&](const std::string& name, XmlRules rules = {}) {
        // Missing parts are passed over, since footnotes and the like are optional. Once the sink
        // is full, an entry is not even unpacked.
        if (sink.full() || !zip.has(name)) return;
        xml_text(zip.read(name), rules, sink);
        sink.separator('\n');
    };
    if (zip.has("content.xml")) {  // OpenDocument: text, spreadsheet and presentation alike
        part("content.xml");
    } else if (zip.has("word/document.xml")) {
        part("word/document.xml");
        for (const char* kind : {"word/header", "word/footer"})
            for (const auto& n : numbered(zip.names(), kind)) part(n);
        part("word/footnotes.xml");
        part("word/endnotes.xml");
    } else if (zip.has("xl/workbook.xml")) {
        // Shared strings come out in the order of their table, once each and apart from their
        // cells; the sheets then add the other values.
        part("xl/sharedStrings.xml");
        for (const auto& n : numbered(zip.names(), "xl/worksheets/sheet")) part(n, XmlRules{true});
    } else if (zip.has("ppt/presentation.xml")) {
        for (const auto& n : numbered(zip.names(), "ppt/slides/slide")) part(n);
    } else {
        throw ExtractError("unbekannter Office-Dateityp");
    }
    return sink.out;
}

}  // namespace

void quiet_libraries() {
    poppler::set_debug_error_function(quiet_poppler, nullptr);
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quiet_xml);
    xmlSetStructuredErrorFunc(nullptr, quiet_xml_structured);
}

Text pdf_text(std::string_view data, std::size_t max_text) { return pdf(data, max_text); }
Text office_text(std::string_view data, std::size_t max_text) { return office(data, max_text); }

Text extract_text(extract_protocol::Format format, std::string_view data, std::size_t max_text) {
    switch (format) {
        case extract_protocol::Format::Pdf: return pdf(data, max_text);
        case extract_protocol::Format::OfficeZip: return office(data, max_text);
    }
    // Reached when format holds a number outside the enumeration, which is possible because main
    // casts it from a received byte.
    throw ExtractError("unbekanntes Format");
}

}  // namespace extract
