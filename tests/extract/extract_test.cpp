// Text of PDF and office files as tavolin-extract reads them, and its network lock.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "extract/extractors.hpp"
#include "extract/sandbox.hpp"
#include "tests/support/attachment_fixtures.hpp"

namespace ts = testsupport;
using extract_protocol::Format;

namespace {

// poppler's complaints about the broken files stay off the test output
const bool quiet = (extract::quiet_libraries(), true);

struct Case {
    const char* what;
    Format format;
    std::string bytes;
    std::vector<std::string> expected;  // substrings of the text
};

TEST(Extract, ReadsTheTextOfEachFormat) {
    // The expected "\n" between two office paragraphs shows that each starts a new line; the PDF
    // lines are looked up separately. "4711" is not among the strings passed to make_xlsx, so the
    // fixture has to supply it.
    const std::vector<Case> cases = {
        {"pdf", Format::Pdf, ts::make_pdf({"Rechnung 2024-113", "Gesamtbetrag 119,00 EUR", "Grüße aus Köln"}),
         {"Rechnung 2024-113", "Gesamtbetrag", "Grüße aus Köln"}},
        {"docx", Format::OfficeZip, ts::make_docx({"Angebot Fensterbau", "Lieferung im März"}),
         {"Angebot Fensterbau\nLieferung im März"}},
        {"odt", Format::OfficeZip, ts::make_odt({"Vertrag Wartung", "Kündigungsfrist drei Monate"}),
         {"Vertrag Wartung\nKündigungsfrist"}},
        {"xlsx", Format::OfficeZip, ts::make_xlsx({"Posten", "Schrauben"}), {"Posten\nSchrauben", "4711"}},
        {"pptx", Format::OfficeZip, ts::make_pptx({"Jahresplanung", "Zielmärkte"}), {"Jahresplanung\nZielmärkte"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const extract::Text t = extract::extract_text(c.format, c.bytes);
        EXPECT_FALSE(t.cut);
        for (const auto& e : c.expected) EXPECT_NE(t.text.find(e), std::string::npos) << t.text;
    }
}

TEST(Extract, SharedStringIndexesAreNotText) {
    // The cell <v>0</v> refers to the first shared string; "0" must not be read as a value.
    const auto t = extract::office_text(ts::make_xlsx({"Alpha"}));
    EXPECT_EQ(t.text.find("0"), std::string::npos) << t.text;
}

TEST(Extract, WordSplitOverRunsStaysOneWord) {
    // The word is split over two runs with a field instruction between them. Runs join without a
    // blank, the instruction "PAGE" is left out, and only the end of the paragraph adds a newline.
    const std::string doc =
        "<?xml version=\"1.0\"?><w:document xmlns:w=\"urn:w\"><w:body><w:p><w:r><w:t>Rech</w:t></w:r>"
        "<w:r><w:instrText>PAGE</w:instrText><w:t>nung</w:t></w:r></w:p></w:body></w:document>";
    const auto t = extract::office_text(ts::make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", doc}}));
    EXPECT_EQ(t.text, "Rechnung\n");
}

TEST(Extract, RefusesBrokenAndHostileFiles) {
    // Nested entities: a is 10 characters, b 100 and c 1000. That is too little to exhaust memory,
    // so a reader that expands them shows up through its text and not by hanging the test.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><w:document xmlns:w=\"urn:w\"><w:t>&c;</w:t></w:document>";
    std::string truncated_pdf = ts::make_pdf({"Hallo"});
    truncated_pdf.resize(40);
    const std::vector<std::pair<const char*, std::pair<Format, std::string>>> cases = {
        {"no pdf at all", {Format::Pdf, "GIF89a not a pdf"}},
        {"broken pdf", {Format::Pdf, "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 9 0 R >>\ngarbage\n%%EOF"}},
        {"cut pdf", {Format::Pdf, truncated_pdf}},
        {"no zip", {Format::OfficeZip, "PK but not a zip"}},
        {"zip of something else", {Format::OfficeZip, ts::make_zip({{"readme.txt", "Hallo"}})}},
        {"zip bomb", {Format::OfficeZip, ts::make_zip_bomb(extract::MAX_ENTRY_BYTES + 1024)}},
        {"entity expansion", {Format::OfficeZip, ts::make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", laughs}})}},
    };
    for (const auto& [what, c] : cases) {
        SCOPED_TRACE(what);
        // Two outcomes pass: an ExtractError with a message, or a text of nothing but blanks and
        // newlines. Any other exception escapes and fails the test.
        try {
            const auto t = extract::extract_text(c.first, c.second);
            // poppler reads some broken files as empty documents: no text is fine too
            EXPECT_TRUE(t.text.find_first_not_of(" \n") == std::string::npos) << t.text;
        } catch (const extract::ExtractError& e) {
            EXPECT_FALSE(std::string(e.what()).empty());
        }
    }
    // For these inputs an empty text is not enough, they have to throw.
    EXPECT_THROW(extract::office_text(ts::make_zip_bomb(extract::MAX_ENTRY_BYTES + 1024)), extract::ExtractError);
    EXPECT_THROW(extract::office_text(ts::make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", laughs}})),
                 extract::ExtractError);
    EXPECT_THROW(extract::pdf_text("GIF89a"), extract::ExtractError);
    std::vector<std::pair<std::string, std::string>> many;
    // The loop runs up to and including the cap, so the directory is already one entry too long
    // before content.xml is added.
    for (long long i = 0; i <= extract::MAX_ZIP_ENTRIES; ++i) many.emplace_back("e" + std::to_string(i), "");
    many.emplace_back("content.xml", "<x/>");
    try {
        extract::office_text(ts::make_zip(many));
        ADD_FAILURE() << "a directory of more entries than the cap was read";
    } catch (const extract::ExtractError& e) {
        // A zip can be refused for other reasons with the same exception type, so the message has
        // to show that the entry count was the cause.
        EXPECT_NE(std::string(e.what()).find("zu vielen Einträgen"), std::string::npos) << e.what();
    }
}

TEST(Extract, CutsAtTheCapOnACharacterBoundary) {
    std::vector<std::string> paragraphs(200, "Größenordnung überschritten");
    // A paragraph takes 30 bytes in UTF-8 plus its newline. 32 of them fill 992 bytes, and the
    // remaining 9 end after "Größeno", on an ASCII letter. The check for a last byte below 0x80
    // relies on this: with another text or cap, a correct cut could end in a whole ö, ß or ü.
    const auto t = extract::office_text(ts::make_docx(paragraphs), 1001);
    EXPECT_TRUE(t.cut);
    EXPECT_LE(t.text.size(), 1001u);
    // no half sequence at the end
    const unsigned char last = static_cast<unsigned char>(t.text.back());
    EXPECT_TRUE(last < 0x80) << int(last);
}

#ifndef _WIN32
// The lock is Linux's seccomp filter; on Windows the engine's Job Object holds the child.
TEST(Sandbox, NoSocketAfterTheNetworkLock) {
    // A seccomp filter cannot be removed from a process again, so the lock is tried in a child and
    // the test program keeps its sockets. The child leaves through _exit so that it does not run
    // the parent's exit handlers or flush its buffers a second time.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each exit code from 10 to 13 names the step that failed, since the child cannot report
        // through the parent's test framework.
        if (!extract::deny_network()) _exit(10);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd >= 0) _exit(11);
        // The filter has to refuse the call with an error and not kill the process, so the reader
        // can go on running.
        if (errno != EACCES) _exit(12);
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status, so this must hold before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
