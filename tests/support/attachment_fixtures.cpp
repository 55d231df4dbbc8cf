/*
 * Builds attachments as byte strings in memory and wraps them into mails. The PDF is assembled by
 * hand, and its cross-reference table depends on the byte position each object had when it was
 * appended. The four office formats differ just in their parts and XML; they all hand a list of
 * named entries to make_zip, which lets libzip write into a buffer and then reads that buffer
 * back. Caller text passes through pdf_string or xml_escape before it enters markup.
 * mail_with_attachments takes finished bytes from any source and encodes them with base64_lines.
 */
#include "tests/support/attachment_fixtures.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <stdexcept>

namespace testsupport {

namespace {

// UTF-8 to Latin-1 (what WinAnsi shares with it), with PDF string escapes.
std::string pdf_string(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The lead bytes C2 and C3 cover U+0080 to U+00FF, the two-byte range that fits into one
        // Latin-1 byte. "ü" is C3 BC: (0x03 << 6) | 0x3C gives 0xFC. Bytes of longer sequences
        // pass through one by one, and so does a lead byte that ends the string.
        if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
            c = static_cast<unsigned char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
        // Parentheses delimit a PDF string and a backslash starts an escape, so "a(b" has to be
        // written as "a\(b".
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// For element content, where quotes can stay as they are; the result is not meant for attribute
// values.
std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '&') out += "&amp;";
        else if (c == '>') out += "&gt;";
        else out.push_back(c);
    }
    return out;
}

// 57 bytes encode to 76 characters, the MIME limit for a line. As 57 is a multiple of 3, padding
// can occur on the last line alone: 100 bytes give one line of 76 characters and one of 60. Empty
// data gives an empty string.
std::string base64_lines(const std::string& data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 57) {
        const std::size_t n = std::min<std::size_t>(57, data.size() - i);
        // EVP_EncodeBlock also writes a closing NUL, so a full line needs 77 bytes; the returned
        // length leaves the NUL out.
        unsigned char buf[80];
        const int len = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(data.data() + i), static_cast<int>(n));
        out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(len));
        out += "\r\n";
    }
    return out;
}

}  // namespace

// Lines are neither wrapped nor carried to a second page, so a long list runs off the bottom.
std::string make_pdf(const std::vector<std::string>& lines) {
    // TL sets the line spacing of 14 points that each T* moves down by.
    std::string content = "BT /F1 12 Tf 72 720 Td 14 TL\n";
    for (const auto& l : lines) content += "(" + pdf_string(l) + ") Tj T*\n";
    // This newline counts towards /Length, because "endstream" follows the content directly.
    content += "ET\n";
    // An object's number is its place in this list plus one. The references inside (2 0 R, 4 0 R,
    // 5 0 R) and the /Root entry of the trailer rely on this order.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Offsets count from the start of the file, so the header has to be in place first: it is
        // 9 bytes long and object 1 starts at 9.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 heads the list of free objects and is counted as well, so five objects give "0 6".
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        std::string n = std::to_string(off);
        // Each entry must be exactly 20 bytes, since readers compute its position. Offset 9
        // becomes "0000000009 00000 n " and a newline.
        pdf += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Entries are added in list order; a repeated name replaces the earlier entry. A libzip step that
// fails while the archive is being built throws.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!out) throw std::runtime_error("zip_source_buffer_create");
    // zip_close gives up the archive's reference to the source. This extra one keeps the finished
    // buffer alive for reading.
    zip_source_keep(out);
    zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open_from_source");
    for (const auto& [name, content] : entries) {
        // The final 0 means that libzip neither copies nor frees the bytes. It reads them during
        // zip_close, so `entries` must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
        if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) throw std::runtime_error("zip_file_add");
    }
    // Compression and writing happen here; before this call the buffer holds no archive.
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    std::string result;
    if (zip_source_open(out) == 0) {
        char buf[65536];
        zip_int64_t n;
        while ((n = zip_source_read(out, buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
        zip_source_close(out);
    }
    // Drops the reference taken with zip_source_keep, and the buffer with it.
    zip_source_free(out);
    zip_error_fini(&err);
    return result;
}

std::string make_docx(const std::vector<std::string>& paragraphs) {
    std::string body;
    // xml:space="preserve" keeps blanks at the start and end of a paragraph.
    for (const auto& p : paragraphs) body += "<w:p><w:r><w:t xml:space=\"preserve\">" + xml_escape(p) + "</w:t></w:r></w:p>";
    return make_zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                     {"word/document.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                          body + "</w:body></w:document>"}});
}

std::string make_odt(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) body += "<text:p>" + xml_escape(p) + "</text:p>";
    // The list order makes mimetype the first entry of the archive.
    return make_zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                     {"content.xml",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
                          body + "</office:text></office:body></office:document-content>"}});
}

// Text cells hold an index into the shared strings, not the text. {"a", "b"} gives A1 with value 0
// and A2 with value 1, next to the strings "a" and "b".
std::string make_xlsx(const std::vector<std::string>& cells) {
    std::string strings, row;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        strings += "<si><t>" + xml_escape(cells[i]) + "</t></si>";
        row += "<c r=\"A" + std::to_string(i + 1) + "\" t=\"s\"><v>" + std::to_string(i) + "</v></c>";
    }
    // Without t="s" the value is the number itself. A reader that took it for an index would look
    // for shared string 4711.
    row += "<c r=\"B1\"><v>4711</v></c>";
    const std::string ns = " xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
    return make_zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                     {"xl/workbook.xml", "<?xml version=\"1.0\"?><workbook" + ns + "/>"},
                     {"xl/sharedStrings.xml", "<?xml version=\"1.0\"?><sst" + ns + ">" + strings + "</sst>"},
                     {"xl/worksheets/sheet1.xml",
                      "<?xml version=\"1.0\"?><worksheet" + ns + "><sheetData><row>" + row +
                          "</row></sheetData></worksheet>"}});
}

std::string make_pptx(const std::vector<std::string>& slides) {
    std::vector<std::pair<std::string, std::string>> entries = {
        {"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
        {"ppt/presentation.xml", "<?xml version=\"1.0\"?><p:presentation xmlns:p=\"urn:p\"/>"}};
    // Part names count from 1. From ten slides on, slide10.xml sorts before slide2.xml as text, so
    // name order is no longer slide order.
    for (std::size_t i = 0; i < slides.size(); ++i)
        entries.emplace_back("ppt/slides/slide" + std::to_string(i + 1) + ".xml",
                             "<?xml version=\"1.0\"?><p:sld xmlns:p=\"urn:p\" xmlns:a=\"urn:a\"><a:p><a:r><a:t>" +
                                 xml_escape(slides[i]) + "</a:t></a:r></a:p></p:sld>");
    return make_zip(entries);
}

// A run of one character deflates to a tiny fraction of its size, but the whole document is built
// in memory first.
std::string make_zip_bomb(std::size_t unpacked_bytes) {
    std::string doc = "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>";
    doc.append(unpacked_bytes, ' ');
    doc += "</w:t></w:r></w:p></w:body></w:document>";
    return make_zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"}, {"word/document.xml", doc}});
}

std::string mail_with_attachments(const std::string& subject, const std::string& body,
                                  const std::vector<TestAttachment>& attachments) {
    // A delimiter line starts with "--", and base64 has no "-", so attachments cannot contain it.
    // The body is inserted as given and must not hold such a line.
    const std::string b = "==tavolin-test-boundary==";
    std::string m = "From: Anna Berger <anna@example.org>\r\nTo: buero@example.org\r\nSubject: " + subject +
                    "\r\nDate: Mon, 04 Mar 2024 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
    // The name goes between quotes unescaped, so it should contain none. With no attachments the
    // mail is still multipart, with the body as its single part.
    for (const auto& a : attachments) {
        m += "--" + b + "\r\nContent-Type: " + a.content_type + "; name=\"" + a.name +
             "\"\r\nContent-Disposition: attachment; filename=\"" + a.name +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(a.bytes);
    }
    // The two extra dashes mark the end of the last part.
    m += "--" + b + "--\r\n";
    return m;
}

}  // namespace testsupport
