#pragma once
// Attachments made at test time: a small PDF written by hand, office files built as zip
// containers with libzip, and mails that carry them.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A one-page PDF with the lines in Helvetica (WinAnsi: German umlauts come through).
std::string make_pdf(const std::vector<std::string>& utf8_lines);

// A zip container of (name, content) entries, deflated.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries);
// Word, Writer, Excel and Impress files with the paragraphs as their text.
std::string make_docx(const std::vector<std::string>& paragraphs);
std::string make_odt(const std::vector<std::string>& paragraphs);
std::string make_xlsx(const std::vector<std::string>& cells);
std::string make_pptx(const std::vector<std::string>& slides);
// A .docx whose document part unpacks to `unpacked_bytes` of blanks.
std::string make_zip_bomb(std::size_t unpacked_bytes);

struct TestAttachment {
    std::string name;
    std::string content_type;
    std::string bytes;
};
// A multipart/mixed mail with a text/plain body and the attachments in base64.
std::string mail_with_attachments(const std::string& subject, const std::string& body,
                                  const std::vector<TestAttachment>& attachments);

}  // namespace testsupport
