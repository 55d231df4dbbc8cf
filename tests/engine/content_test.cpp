// Attachment list, attachment content and body text on small hand-written mails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "engine/engine.hpp"
#include "engine/message.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/portable.hpp"

namespace {

using engine::NO_TEXT_CONTENT;

// Runs mails through the MIME reader and checks the names it lists, the content it extracts and
// the text it takes as body. A mail is parsed into a tree of parts; list_attachments walks the
// tree, and the index given to extract_attachment counts in the same order. Body text is chosen
// from the tree by rules of its own, then decoded and trimmed, with NO_TEXT_CONTENT as the answer
// when nothing is left. Mails come from fixtures or from helpers that build raw bytes, and the
// last tests turn to deep nesting, large headers and several threads.
const std::filesystem::path DATA = std::filesystem::path(TAVOLIN_TEST_DATA) / "mime";

// Expects bare line feeds: text that already has \r\n would come out with \r\r\n. Line feeds
// inside part content are changed as well, so expected contents with several lines go through crlf
// too.
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

// A multipart/mixed mail with a plain body and the given extra parts.
std::string mixed(std::initializer_list<std::string_view> parts) {
    std::string m = "Subject: t\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n\n";
    // A part is its header lines, an empty line and its content. The line break added here belongs
    // to the boundary that follows, so a content given as x is extracted as x.
    for (auto p : parts) m += "--B\n" + std::string(p) + "\n";
    m += "--B--\n";
    return crlf(m);
}

class ContentFiles : public ::testing::Test {
protected:
    tavolin_test::TempDir dir;
    // Replaces the file when the name is the same, so each round of a loop reads its own mail
    // under mail.eml.
    std::filesystem::path write(const std::string& bytes, const std::string& name = "mail.eml") {
        auto p = dir.path() / name;
        tavolin::write_file_replace(p, bytes);
        return p;
    }
};

// ---- attachment list ---------------------------------------------------------------------

TEST(ContentAttachments, WalkOrderNamesAndDuplicatesOfFixture) {
    // inline image inside related, two parts named alike, a part named only with blanks,
    // an attached message with its own attachment
    const auto names = engine::list_attachments(DATA / "mixed.eml");
    // The name that occurs twice is not merged: the position in this list is what selects a part
    // in extract_attachment. The part named only with blanks is absent.
    EXPECT_EQ(names, (std::vector<std::string>{"logo.png", "Rechnung.pdf", "Rechnung.pdf", "Weitergeleitet.eml",
                                               "Notiz für Dich.txt"}));
    EXPECT_EQ(engine::list_attachments(DATA / "single_attachment.eml"), std::vector<std::string>{"scan.pdf"});
}

TEST_F(ContentFiles, FileNameRules) {
    struct Case {
        const char* what;
        std::string part;
        std::vector<std::string> names;
    };
    // Two of the harder names: the RFC 2231 pieces R%C3%A9sum and %C3%A9.pdf are joined and
    // decoded to Résumé.pdf. Of the encoded words, w6Rw is base64 for äp and f=2Epdf gives f.pdf;
    // the blank between neighbouring encoded words is dropped, which makes äpf.pdf. In the raw
    // Latin-1 name the bytes FC and DF are not valid UTF-8, and each becomes one U+FFFD.
    const std::vector<Case> cases = {
        {"disposition filename before type name",
         "Content-Type: application/pdf; name=\"typ.pdf\"\nContent-Disposition: inline; filename=\"disp.pdf\"\n\nx",
         {"disp.pdf"}},
        {"type name without disposition", "Content-Type: image/gif; name=\"bild.gif\"\n\nx", {"bild.gif"}},
        {"empty filename does not fall back to the type name",
         "Content-Type: application/pdf; name=\"typ.pdf\"\nContent-Disposition: attachment; filename=\"\"\n\nx",
         {}},
        {"blank name is no name", "Content-Type: application/pdf; name=\"  \t \"\n\nx", {}},
        {"surrounding blanks trimmed", "Content-Type: application/pdf; name=\"  a.pdf \"\n\nx", {"a.pdf"}},
        {"RFC 2231 continuations with charset",
         "Content-Type: application/pdf\nContent-Disposition: attachment;\n filename*0*=UTF-8''R%C3%A9sum;\n "
         "filename*1*=%C3%A9.pdf\n\nx",
         {"Résumé.pdf"}},
        {"RFC 2231 in Latin-1", "Content-Disposition: attachment; filename*=iso-8859-1'de'Gr%FC%DFe.txt\n\nx",
         {"Grüße.txt"}},
        {"encoded words in a quoted name",
         "Content-Type: application/pdf; name=\"=?UTF-8?B?w6Rw?= =?UTF-8?Q?f=2Epdf?=\"\n\nx", {"äpf.pdf"}},
        {"unquoted name ends at a blank", "Content-Disposition: attachment; filename=Mein Brief.txt\n\nx", {"Mein"}},
        {"semicolon inside quotes", "Content-Type: text/plain; name=\"a;b.txt\"\n\nx", {"a;b.txt"}},
        {"raw UTF-8 bytes in a name", "Content-Type: text/plain; name=\"Gr\xC3\xBC\xC3\x9F" "e.txt\"\n\nx",
         {"Grüße.txt"}},
        {"raw Latin-1 bytes in a name", "Content-Type: text/plain; name=\"Gr\xFC\xDF" "e.txt\"\n\nx",
         {"Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e.txt"}},
        {"disposition does not matter for text parts",
         "Content-Type: text/plain\nContent-Disposition: inline; filename=\"notiz.txt\"\n\nx", {"notiz.txt"}},
        {"a multipart with a name is not an attachment",
         "Content-Type: multipart/alternative; boundary=\"A\"; name=\"x.zip\"\n\n--A\nContent-Type: "
         "text/plain\n\ny\n--A--",
         {}},
    };
    for (const auto& c : cases) {
        const auto p = write(mixed({"Content-Type: text/plain\n\nbody", c.part}));
        EXPECT_EQ(engine::list_attachments(p), c.names) << c.what;
        // Checked on the same bytes because the yes-or-no answer must agree with the list: true
        // exactly when there is a name.
        EXPECT_EQ(engine::_message_has_attachments(engine::Message::parse(tavolin::read_file(p))), !c.names.empty())
            << c.what;
    }
}

TEST_F(ContentFiles, SinglePartMailWithFileNameIsItsOwnAttachment) {
    const auto p = DATA / "single_attachment.eml";
    // The mail itself is part 0 here. As an attachment it is no body, so get_body_text finds no
    // text.
    const auto [name, content] = engine::extract_attachment(p, 0);
    EXPECT_EQ(name, "scan.pdf");
    EXPECT_EQ(content, "%PDF-1.7\n");
    EXPECT_EQ(engine::get_body_text(p), NO_TEXT_CONTENT);
    EXPECT_TRUE(engine::list_attachments(write(crlf("Subject: x\n\nnur Text\n"))).empty());
}

// ---- attachment content ------------------------------------------------------------------

TEST_F(ContentFiles, ContentIsTransferDecoded) {
    struct Case {
        const char* what;
        std::string part;
        std::string content;
    };
    // Damaged encodings still give bytes. A lone Q holds 6 bits, too few for a byte, so the text
    // is returned as it stands; in QU=JD the pad is passed over and QUJD decodes to ABC. In
    // quoted-printable the = at the line end joins the lines, =3D gives =, and =zz stays because
    // zz is no hex number. In the uuencoded line # stands for a length of 3 and 86)C for abc.
    const std::vector<Case> cases = {
        {"base64 over lines", "Content-Type: application/x; name=a\nContent-Transfer-Encoding: base64\n\nSGFs\nbG8=",
         "Hallo"},
        {"base64 without padding", "Content-Type: application/x; name=a\nContent-Transfer-Encoding: BASE64\n\nSGFsbG8",
         "Hallo"},
        {"base64 with stray characters",
         "Content-Type: application/x; name=a\nContent-Transfer-Encoding: base64\n\nSGF*sbG8=\n!!", "Hallo"},
        {"quoted-printable with soft break",
         "Content-Type: text/plain; name=a\nContent-Transfer-Encoding: quoted-printable\n\nGr=C3=BC=\n=C3=9Fe =3D =zz",
         "Grüße = =zz"},
        {"uuencode", "Content-Type: application/x; name=a\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n#86)C\n`\nend",
         "abc"},
        {"8bit as stored", "Content-Type: text/plain; name=a\nContent-Transfer-Encoding: 8bit\n\nGr\xFC\xDF" "e\nZeile 2",
         crlf("Gr\xFC\xDF" "e\nZeile 2")},
        {"base64 one character too long keeps the text", "Content-Type: application/x; name=a\nContent-Transfer-Encoding: base64\n\nQ",
         "Q"},
        {"base64 with a pad inside", "Content-Type: application/x; name=a\nContent-Transfer-Encoding: base64\n\nQU=JD", "ABC"},
        {"unknown encoding as stored", "Content-Type: text/plain; name=a\nContent-Transfer-Encoding: x-foo\n\nSGFsbG8=",
         "SGFsbG8="},
        {"attached message has no content of its own",
         "Content-Type: message/rfc822; name=fwd.eml\n\nSubject: innen\n\ninnerer Text", ""},
    };
    for (const auto& c : cases) {
        const auto p = write(mixed({"Content-Type: text/plain\n\nbody", c.part}));
        // Index 0 is the part under test: the plain body before it has no name and is not counted.
        const auto [name, content] = engine::extract_attachment(p, 0);
        EXPECT_EQ(name, c.part.find("fwd.eml") != std::string::npos ? "fwd.eml" : "a") << c.what;
        EXPECT_EQ(content, c.content) << c.what;
    }
}

TEST(ContentExtract, IndexSelectsInWalkOrderAndOutOfRangeFails) {
    const auto p = DATA / "mixed.eml";
    EXPECT_EQ(engine::extract_attachment(p, 1).second, "%PDF-1.4\n%\xC3\xA4\xC3\xBC\xC3\xB6\xC3\x9F\n");
    // the second "Rechnung.pdf" is a different part
    EXPECT_EQ(engine::extract_attachment(p, 2), (std::pair<std::string, std::string>{"Rechnung.pdf", "zweite Datei gleichen Namens"}));
    // The content comes as bytes, here Latin-1; no charset is applied to it.
    EXPECT_EQ(engine::extract_attachment(p, 4).second, "Gr\xFC\xDF" "e");
    // The fixture has attachments 0 to 4, so 5 is the first past the end. -1 must be refused as
    // well and must not turn into a huge unsigned index.
    for (long long bad : {5LL, -1LL}) {
        try {
            engine::extract_attachment(p, bad);
            ADD_FAILURE() << bad;
        } catch (const tavolin::IndexError& e) {
            EXPECT_EQ(std::string(e.what()), "Anhang mit Index " + std::to_string(bad) + " nicht gefunden.");
        }
    }
}

TEST_F(ContentFiles, UnreadableFilesRaiseTheReadingError) {
    const auto missing = dir.path() / "fehlt.eml";
    EXPECT_THROW(engine::list_attachments(missing), tavolin::FileNotFoundError);
    EXPECT_THROW(engine::extract_attachment(missing, 0), tavolin::FileNotFoundError);
    EXPECT_THROW(engine::get_body_text(missing), tavolin::FileNotFoundError);
    EXPECT_THROW(engine::get_body_text(dir.path()), tavolin::OSError);
    // Where rights are not enforced, as for root on Unix, the file could be read despite its empty
    // permissions and nothing would be thrown.
    if (tavolin_test::access_rights_enforced()) {
        const auto locked = write("Subject: x\r\n\r\ny\r\n", "gesperrt.eml");
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        EXPECT_THROW(engine::get_body_text(locked), tavolin::PermissionError);
    }
}

// ---- the tree -----------------------------------------------------------------------------

TEST_F(ContentFiles, PartsAreCutAtBoundaryLines) {
    struct Case {
        const char* what;
        std::string mail;
        std::string body;
        std::vector<std::string> names;
    };
    const std::string ct = "Subject: t\nContent-Type: ";
    const std::vector<Case> cases = {
        {"part headers without the empty line",
         crlf(ct + "multipart/mixed; boundary=foo\n\n--foo\nContent-Type: text/plain\nbar\n--foo--\n"), "bar", {}},
        {"an enclosing boundary ends the inner part",
         crlf(ct + "multipart/mixed; boundary=O\n\n--O\nContent-Type: multipart/alternative; boundary=I\n\n--I\n"
                   "Content-Type: text/html\n\n<p>x</p>\n--O\nContent-Type: image/png; name=a.png\n\nPNG\n--O--\n"),
         "x",
         {"a.png"}},
        {"inner multipart with the outer boundary",
         crlf(ct + "multipart/mixed; boundary=S\n\n--S\nContent-Type: multipart/alternative; boundary=S\n\n--S\n"
                   "Content-Type: text/plain\n\neins\n--S\nContent-Type: image/gif; name=g.gif\n\nGIF\n--S--\n"),
         "eins",
         {"g.gif"}},
        {"no start boundary", crlf(ct + "multipart/mixed; boundary=X\n\nnur Text ohne Teile\n"), NO_TEXT_CONTENT, {}},
        {"no boundary parameter",
         crlf(ct + "multipart/mixed\n\n--X\nContent-Type: text/plain\n\ntext\n--X--\n"), NO_TEXT_CONTENT, {}},
        {"blanks after a boundary allowed, other text not",
         crlf(ct + "multipart/mixed; boundary=B\n\n--B  \nContent-Type: text/plain\n\nteil\n--Bx\nnoch teil\n--B--\n"),
         "teil\r\n--Bx\r\nnoch teil",
         {}},
        {"a closing boundary right after an opening one is skipped",
         crlf(ct + "multipart/mixed; boundary=B\n\n--B\n--B--\nContent-Type: text/plain\n\nweiter\n--B--\n"), "weiter",
         {}},
        {"parts of a digest are messages",
         crlf(ct + "multipart/digest; boundary=D\n\n--D\n\nSubject: inner\nContent-Type: text/plain; name=d.txt\n\nd\n"
                   "--D--\n"),
         NO_TEXT_CONTENT,
         {"d.txt"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine::_body_text_from_bytes(c.mail), c.body) << c.what;
        EXPECT_EQ(engine::list_attachments(write(c.mail)), c.names) << c.what;
    }
    // the line break before a boundary also leaves the text of an attached message
    const auto inner = write(crlf(ct + "multipart/mixed; boundary=B\n\n--B\nContent-Type: message/rfc822\n\n"
                                       "Content-Type: text/plain; name=n.txt\n\ninnen\n--B--\n"));
    EXPECT_EQ(engine::extract_attachment(inner, 0), (std::pair<std::string, std::string>{"n.txt", "innen"}));
    // an envelope line closing the header block belongs to the body
    EXPECT_EQ(engine::_body_text_from_bytes(crlf("Subject: t\nFrom x\n\nbody\n")), "From x\r\nbody");
}

TEST_F(ContentFiles, OnlyRfc822AndGlobalAreEnteredAsMessages) {
    // Other message/* parts (reports, external bodies, fragments) are leaves: their content is
    // their bytes as stored, and nothing inside them counts as a part.
    struct Case {
        const char* type;
        std::vector<std::string> names;
        std::string content;  // of attachment 0
    };
    // Reads as headers and a body, so a type that is entered shows innen.txt as a second name, and
    // a leaf gives these lines back as its content.
    const std::string inner = "Content-Type: text/plain; name=innen.txt\n\ninnen";
    const std::vector<Case> cases = {
        {"message/rfc822", {"m.eml", "innen.txt"}, ""},
        {"message/global", {"m.eml", "innen.txt"}, ""},
        {"message/delivery-status", {"m.eml"}, crlf(inner)},
        {"message/external-body", {"m.eml"}, crlf(inner)},
        {"message/partial", {"m.eml"}, crlf(inner)},
        {"message/disposition-notification", {"m.eml"}, crlf(inner)},
    };
    for (const auto& c : cases) {
        const auto p = write(mixed({"Content-Type: " + std::string(c.type) + "; name=m.eml\n\n" + inner}));
        EXPECT_EQ(engine::list_attachments(p), c.names) << c.type;
        // An entered message has empty content of its own. A leaf returns its bytes, with the CRLF
        // line ends that mixed() gave them.
        EXPECT_EQ(engine::extract_attachment(p, 0).second, c.content) << c.type;
    }
    // a delivery report's text part is still the body
    const auto report = write(crlf("Subject: t\nContent-Type: multipart/report; report-type=delivery-status; "
                                   "boundary=R\n\n--R\nContent-Type: text/plain\n\nZustellung fehlgeschlagen\n--R\n"
                                   "Content-Type: message/delivery-status\n\nStatus: 5.1.1\n--R--\n"));
    EXPECT_EQ(engine::get_body_text(report), "Zustellung fehlgeschlagen");
}

// ---- body text ---------------------------------------------------------------------------

struct BodyCase {
    const char* what;
    std::string mail;
    std::string text;
};

// Converts the line ends of the headers alone. The body is added untouched, so a case can hold any
// bytes, bare line feeds or no final line break. With empty headers one more CRLF stands before
// the body, and the trimming of the result takes it away.
std::string single(std::string_view headers, std::string_view body) {
    return crlf("Subject: t\n" + std::string(headers) + "\n\n") + std::string(body);
}

TEST(ContentBody, ChoosingThePart) {
    // Plain text wins even when it stands after the HTML part. A part marked as attachment is left
    // out with what is inside it, and attached messages are not searched. In multipart/related the
    // root part alone is considered: the plain part "kein root" loses to the HTML root, and the
    // first part is the root when start is missing or matches nothing.
    const std::vector<BodyCase> cases = {
        {"plain wins over html",
         mixed({"Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/html\n\n<p>html</p>\n--A\n"
                "Content-Type: text/plain\n\nplain\n--A--"}),
         "plain"},
        {"attachment disposition is passed over with its children",
         mixed({"Content-Type: multipart/alternative; boundary=A\nContent-Disposition: attachment\n\n--A\n"
                "Content-Type: text/plain\n\nversteckt\n--A--",
                "Content-Type: text/html\n\n<b>sichtbar</b>"}),
         "sichtbar"},
        {"ATTACHMENT compared without case",
         mixed({"Content-Type: text/plain\nContent-Disposition: ATTACHMENT\n\nanhang", "Content-Type: text/plain\n\nkoerper"}),
         "koerper"},
        {"an inline text part with a file name still counts",
         mixed({"Content-Type: text/plain; name=n.txt\nContent-Disposition: inline\n\ninline text"}), "inline text"},
        {"other text subtypes are not candidates",
         mixed({"Content-Type: text/calendar\n\nBEGIN:VCALENDAR", "Content-Type: text/html\n\n<i>x</i>"}), "x"},
        {"text only inside an attached message",
         mixed({"Content-Type: message/rfc822\n\nSubject: innen\n\ninnerer Text"}), NO_TEXT_CONTENT},
        {"related: root by start parameter",
         crlf("Subject: t\nContent-Type: multipart/related; boundary=R; start=\"<root>\"\n\n--R\nContent-Type: "
              "text/plain\n\nkein root\n--R\nContent-Type: text/html\nContent-ID: <root>\n\n<p>root</p>\n--R--\n"),
         "root"},
        {"related: first part without start",
         crlf("Subject: t\nContent-Type: multipart/related; boundary=R\n\n--R\nContent-Type: text/html\n\n<p>erst</p>\n"
              "--R\nContent-Type: text/plain\n\nzweit\n--R--\n"),
         "erst"},
        {"related: unknown start falls back to the first part",
         crlf("Subject: t\nContent-Type: multipart/related; boundary=R; start=\"<nope>\"\n\n--R\nContent-Type: "
              "text/html\n\n<p>erst</p>\n--R\nContent-Type: text/plain\n\nzweit\n--R--\n"),
         "erst"},
        {"no Content-Type is plain text", single("", "ohne Typ\r\n"), "ohne Typ"},
        {"LF-only mail", "Subject: t\nContent-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: "
                         "text/plain\n\nZeile 1\nZeile 2\n--A--\n",
         "Zeile 1\nZeile 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::_body_text_from_bytes(c.mail), c.text) << c.what;
}

TEST(ContentBody, CharsetsAndTransferEncodings) {
    // How many U+FFFD appear depends on the decoder. C3 BC read as US-ASCII gives two, one per
    // byte; in UTF-8 the cut-off sequence E2 82 gives one, while FF FE, which can start nothing,
    // gives two. In windows-1252, 81 is undefined and 80 is the euro sign. The base64 text decodes
    // to FF FE 48 00 and so on: the mark selects little-endian and is not part of the text.
    const std::vector<BodyCase> cases = {
        {"utf-8 quoted-printable",
         single("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: quoted-printable",
                "Gr=C3=BC=C3=9Fe=\r\n aus K=C3=B6ln"),
         "Grüße aus Köln"},
        {"iso-8859-1 8bit", single("Content-Type: text/plain; charset=\"ISO-8859-1\"", "\xE4\xF6\xFC\xDF"), "äöüß"},
        {"windows-1252 with its undefined bytes",
         single("Content-Type: text/plain; charset=windows-1252", "\x80 \x81 \x84x\x93"), "€ \xEF\xBF\xBD „x“"},
        {"no charset means US-ASCII: one U+FFFD per byte", single("Content-Type: text/plain", "Gr\xC3\xBC"),
         "Gr\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"unknown charset falls back to UTF-8", single("Content-Type: text/plain; charset=x-foo", "ab\xC3\xA4\xFF\xFE" "cd"),
         "abä\xEF\xBF\xBD\xEF\xBF\xBD" "cd"},
        {"invalid UTF-8 sequences", single("Content-Type: text/plain; charset=UTF-8", "a\xE2\x82" "b\xF0\x9F\x98" "c"),
         "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
        {"base64 UTF-16 with byte order mark",
         single("Content-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64", "//5IAGEAbABsAG8A"),
         "Hallo"},
        {"charset alias", single("Content-Type: text/plain; charset=latin1", "\xE4"), "ä"},
        {"gb2312", single("Content-Type: text/plain; charset=gb2312", "\xD6\xD0\xCE\xC4"), "中文"},
        {"RFC 2231 charset parameter", single("Content-Type: text/plain; charset*=utf-8''utf-8", "Gr\xC3\xBC"), "Grü"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::_body_text_from_bytes(c.mail), c.text) << c.what;
}

TEST(ContentBody, HtmlTagsAndTrimming) {
    // In the first case four tags give a blank each and the ends are trimmed, which leaves the two
    // blanks between A and B. A tag needs at least one character between its brackets, so the
    // empty pair stays. Entities are not decoded and script text is kept. Trimming also takes the
    // no-break space (C2 A0) and the control character 1C.
    const std::vector<BodyCase> cases = {
        {"each tag becomes one space", single("Content-Type: text/html", "<b>A</b><i>B</i>"), "A  B"},
        {"tags across line breaks, entities and scripts stay",
         single("Content-Type: text/html", "<p\r\nclass=\"x\">a &amp; b<script>var x=1;</script>"),
         "a &amp; b var x=1;"},
        {"<> is no tag", single("Content-Type: text/html", "a <> b"), "a <> b"},
        {"unclosed tag stays", single("Content-Type: text/html", "a <b"), "a <b"},
        {"white space kept inside, trimmed at the ends",
         single("Content-Type: text/plain; charset=utf-8", "\xC2\xA0 \r\n a \r\n\r\n b\t\x1C\r\n"), "a \r\n\r\n b"},
        {"only white space", single("Content-Type: text/plain", " \r\n\t\r\n"), NO_TEXT_CONTENT},
        {"only tags and white space", single("Content-Type: text/html", "<html> <body>\r\n</body></html>"),
         NO_TEXT_CONTENT},
        {"empty body", single("Content-Type: text/plain", ""), NO_TEXT_CONTENT},
        {"plain text keeps its angle brackets", single("Content-Type: text/plain", "<b>fett</b>"), "<b>fett</b>"},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::_body_text_from_bytes(c.mail), c.text) << c.what;
}

TEST(ContentBody, Fixtures) {
    // The blank after "März." stands inside the text and is kept; trimming affects the two ends
    // alone.
    EXPECT_EQ(engine::get_body_text(DATA / "mixed.eml"), "Hallo,\r\n\r\nanbei die Unterlagen für März. \r\nGrüße");
    EXPECT_EQ(engine::get_body_text(DATA / "forwarded_only.eml"), NO_TEXT_CONTENT);
    // the inner message's attachment is still listed
    EXPECT_EQ(engine::list_attachments(DATA / "forwarded_only.eml"), std::vector<std::string>{"termin.ics"});
}

TEST(ContentBody, BrokenInputStillGivesAnAnswer) {
    // The garbage string needs its length: built from the literal alone it would end at the
    // leading zero byte and be empty.
    for (std::string raw : {std::string(), std::string("\r\n\r\n"), std::string("kein Header\r\n"),
                            std::string("\x00\xFF\xFE garbage", 12),
                            crlf("Content-Type: multipart/mixed; boundary=X\n\n--X\nContent-Type: text/plain\n\nunbeendet")}) {
        EXPECT_NO_THROW(engine::_body_text_from_bytes(raw));
        EXPECT_NO_THROW(engine::_message_has_attachments(engine::Message::parse(raw)));
    }
    // Without a closing boundary the part runs to the end of the input.
    EXPECT_EQ(engine::_body_text_from_bytes(
                  crlf("Content-Type: multipart/mixed; boundary=X\n\n--X\nContent-Type: text/plain\n\nunbeendet")),
              "unbeendet");
}

// ---- hostile mail --------------------------------------------------------------------------

// `levels` multiparts inside each other, the innermost holding `part`.
std::string nested_multiparts(int levels, std::string_view part) {
    // For levels = 2 this gives the header of b0, --b0, the header of b1, --b1, the part, --b1--
    // and --b0--. From b1 on, a multipart header is at the same time the header of the part just
    // opened, and the closing lines run from the innermost outwards.
    std::string m = "Subject: t\r\n";
    for (int i = 0; i < levels; ++i)
        m += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
    m += part;
    for (int i = levels - 1; i >= 0; --i) m += "\r\n--b" + std::to_string(i) + "--";
    return m + "\r\n";
}

TEST_F(ContentFiles, DeepNestingEndsInALeafAtAFixedDepth) {
    // The part carries a name so that both the body text and the attachment list show whether the
    // reader got down to it.
    const std::string text = "Content-Type: text/plain; name=tief.txt\r\n\r\ntief";
    // shallow enough: read as always
    const auto shallow = write(nested_multiparts(60, text));
    EXPECT_EQ(engine::get_body_text(shallow), "tief");
    EXPECT_EQ(engine::list_attachments(shallow), std::vector<std::string>{"tief.txt"});
    // far too deep for a stack (14,000 levels overflowed 8 MiB): the part at the bound is a leaf
    // and holds the rest, so the text below it is no part of its own
    const auto deep = write(nested_multiparts(30000, text));
    EXPECT_EQ(engine::get_body_text(deep), NO_TEXT_CONTENT);
    EXPECT_TRUE(engine::list_attachments(deep).empty());
    EXPECT_FALSE(engine::_message_has_attachments(engine::Message::parse(tavolin::read_file(deep))));
    // attached messages inside each other, the same
    std::string messages = "Subject: t\r\n";
    // Each empty line ends the header of one message and starts the next one inside it, so this is
    // 30,000 messages deep without any boundary.
    for (int i = 0; i < 30000; ++i) messages += "Content-Type: message/rfc822\r\n\r\n";
    messages += "Content-Type: text/plain; name=m.txt\r\n\r\nx\r\n";
    EXPECT_TRUE(engine::list_attachments(write(messages)).empty());
    EXPECT_EQ(engine::_body_text_from_bytes(messages), NO_TEXT_CONTENT);
}

TEST_F(ContentFiles, LargeHeadersAreReadInOnePass) {
    // 100,000 distinct parameters before the name
    std::string params;
    // The names differ so that looking for each one among those before it would be costly: about
    // 100,000² / 2, or 5 billion comparisons.
    for (int i = 0; i < 100000; ++i) params += "; p" + std::to_string(i) + "=v";
    const auto many = write(mixed({"Content-Type: application/pdf" + params + "; name=\"viele.pdf\"\n\nx"}));
    EXPECT_EQ(engine::list_attachments(many), std::vector<std::string>{"viele.pdf"});
    // a quoted name of many encoded-word starts without an end, then one real word
    std::string starts;
    // A start is 8 characters long, which makes 800,000 in sum. Looking for an end from each start
    // onwards would read some 40 billion characters.
    for (int i = 0; i < 100000; ++i) starts += "=?a?q?x ";
    const auto named = write(mixed({"Content-Type: application/pdf; name=\"" + starts + "=?utf-8?q?=C3=BC?=\"\n\nx"}));
    const auto names = engine::list_attachments(named);
    ASSERT_EQ(names.size(), 1u);
    // Starts without an end stay as they are, and so does the blank before the real word, as
    // blanks are dropped between two encoded words and here there is just one.
    EXPECT_EQ(names[0], starts + "ü");
}

TEST(ContentBody, ParsesFromSeveralThreadsAtOnce) {
    const std::string raw = tavolin::read_file(DATA / "mixed.eml");
    const std::string expected = engine::_body_text_from_bytes(raw);
    std::vector<std::thread> threads;
    // The threads count differences here and leave the assertion to the main thread; atomic
    // because eight of them may add at once.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // 400 parses in sum, 50 in each of 8 threads, to let state shared inside the parser
            // show itself as a wrong text.
            for (int i = 0; i < 50; ++i)
                if (engine::_body_text_from_bytes(raw) != expected) ++wrong;
        });
    // Joined before wrong is read, and before the locals the threads hold by reference go out of
    // scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
