// Attachment text in the index: read through tavolin-extract by the refresh, searched with
// the full text, an older index migrated, and failures of the child contained.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/fs.hpp"
#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/attachment_fixtures.hpp"
#include "tests/support/portable.hpp"
#include "tests/support/tempdir.hpp"

namespace fs = std::filesystem;
namespace ts = testsupport;
using engine::SqlValue;

namespace {

// Builds small mail archives in a temporary directory, refreshes their index and checks which
// mails a full-text search finds by words in attachments. The profile's config.json points at the
// archive, so the engine is handed the profile directory and finds the mails from there. A test
// puts mails, calls rebuild_index, then looks at search results, at counters in the index tables
// or at activity.log. The derived fixture repeats the attachment pass with an extractor that
// hangs, crashes, runs short of memory or does not exist.
class AttachmentTextTest : public ::testing::Test {
protected:
    // Has to stay the first member: profile and archive are initialised from tmp.path(), and
    // members are set up in the order of declaration.
    tavolin_test::TempDir tmp{"tavolin-attach-"};
    fs::path profile = tmp.path() / "Profil";
    fs::path archive = tmp.path() / "Archiv";

    void SetUp() override {
        fs::create_directories(profile);
        std::ofstream(profile / "config.json", std::ios::binary) << nlohmann::json{{"target_dir", archive.string()}}.dump();
    }
    fs::path put(const std::string& rel, const std::string& content) {
        fs::path p = archive / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    engine::SearchResult search(const std::string& fulltext, bool attachments) {
        engine::SearchQuery q;
        q.fulltext = fulltext;
        q.attachment_text = attachments;
        return engine::search_archive(profile, q);
    }
    // Sorted so that an expected list does not depend on the order of the rows. Duplicates stay
    // in, so a mail reported twice would fail the comparison.
    std::vector<std::string> found(const std::string& fulltext, bool attachments = true) {
        std::vector<std::string> subjects;
        for (const auto& r : search(fulltext, attachments).rows) subjects.push_back(r.subject);
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
    std::string activity() {
        std::ifstream in(profile / "activity.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static int count_of(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
        return n;
    }
    // The statement has to yield a row with an integer in its first column: front() must not meet
    // an empty result, and std::get throws for another type.
    long long scalar(const std::string& sql) {
        engine::IndexDb db(engine::_index_db_path(profile), false);
        return std::get<long long>(db.query(sql).front().front());
    }
    // Later counts rely on these three mails: Rechnung has a readable PDF and an image, Angebot
    // four readable attachments, Hallo none. Fliesenarbeiten stands both in the PDF and in the
    // body of Hallo.
    void put_sample_mails() {
        put("Berger/2024-03-04_Rechnung.eml",
            ts::mail_with_attachments("Rechnung", "anbei die Rechnung.",
                                      {{"Rechnung_2024-113.pdf", "application/pdf",
                                        ts::make_pdf({"Rechnungsnummer 2024-113", "Fliesenarbeiten Badezimmer"})},
                                       {"logo.png", "image/png", "\x89PNG\r\n\x1a\nxxxx"}}));
        // The docx comes as application/octet-stream, so its kind has to follow from the file
        // name. The Latin-1 literal is split after \xDF because the next letter, e, is a hex digit
        // and would be read as part of the escape.
        put("Berger/2024-03-05_Angebot.eml",
            ts::mail_with_attachments("Angebot", "anbei.",
                                      {{"Angebot.docx", "application/octet-stream", ts::make_docx({"Dachrinne erneuern"})},
                                       {"Vertrag.odt", "application/vnd.oasis.opendocument.text",
                                        ts::make_odt({"Wartungsvertrag Heizungsanlage"})},
                                       {"notiz.txt", "text/plain; charset=iso-8859-1", "Gr\xFC\xDF" "e vom Lager"},
                                       {"seite.html", "text/html; charset=utf-8", "<p>Baustellen<b>termin</b></p>"}}));
        put("Kurz/2024-03-06_Hallo.eml", "Subject: Hallo\r\nFrom: x@example.org\r\n\r\nFliesenarbeiten im Text\r\n");
    }
};

TEST_F(AttachmentTextTest, FindsAWordOnlyInAnAttachmentAndNamesIt) {
    put_sample_mails();
    long long progressed = -1;
    engine::rebuild_index(profile, {}, [&](long long n) { progressed = n; });
    EXPECT_EQ(progressed, -1);  // called every 25 mails; two were read

    EXPECT_EQ(found("Badezimmer"), std::vector<std::string>{"Rechnung"});
    EXPECT_EQ(found("Badezimmer", false), std::vector<std::string>{});
    const auto r = search("badezimmer", true);
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.rows[0].attachment_hits, std::vector<std::string>{"Rechnung_2024-113.pdf"});

    EXPECT_EQ(found("Dachrinne"), std::vector<std::string>{"Angebot"});
    EXPECT_EQ(found("Heizungsanlage"), std::vector<std::string>{"Angebot"});
    EXPECT_EQ(found("Grüße Lager"), std::vector<std::string>{"Angebot"});  // Latin-1 text attachment
    EXPECT_EQ(found("Baustellen"), std::vector<std::string>{"Angebot"});   // tags become blanks
    // The tag between the halves leaves Baustellen and termin as two words, so the joined word
    // must not match.
    EXPECT_EQ(found("Baustellentermin"), std::vector<std::string>{});
    // one word in the body, the other in the PDF
    EXPECT_EQ(found("anbei Rechnungsnummer"), std::vector<std::string>{"Rechnung"});
    // body hits and attachment hits together; the body hit names no attachment
    EXPECT_EQ(found("Fliesenarbeiten"), (std::vector<std::string>{"Hallo", "Rechnung"}));
    for (const auto& row : search("Fliesenarbeiten", true).rows)
        EXPECT_EQ(row.attachment_hits.empty(), row.subject == "Hallo") << row.subject;
    // the image is counted, not read
    EXPECT_EQ(scalar("SELECT skipped FROM attachment_files WHERE path LIKE '%Rechnung.eml'"), 1);
    EXPECT_EQ(scalar("SELECT read FROM attachment_files WHERE path LIKE '%Angebot.eml'"), 4);
}

TEST_F(AttachmentTextTest, ChangedAndRemovedFilesTakeTheirAttachmentTextAlong) {
    put_sample_mails();
    engine::rebuild_index(profile);
    const fs::path p = archive / "Berger" / "2024-03-04_Rechnung.eml";
    put("Berger/2024-03-04_Rechnung.eml",
        ts::mail_with_attachments("Rechnung", "neu", {{"R.pdf", "application/pdf", ts::make_pdf({"Gartenzaun"})}}));
    // Moves the time stamp well past that of the first version. Both writes can fall into one tick
    // of the file system's clock, and then the time would not show that the file changed.
    fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
    engine::rebuild_index(profile);
    EXPECT_EQ(found("Badezimmer"), std::vector<std::string>{});
    EXPECT_EQ(found("Gartenzaun"), std::vector<std::string>{"Rechnung"});
    fs::remove(p);
    engine::rebuild_index(profile);
    EXPECT_EQ(found("Gartenzaun"), std::vector<std::string>{});
    EXPECT_EQ(scalar("SELECT count(*) FROM attachment_parts WHERE path LIKE '%Rechnung.eml'"), 0);
    // A full-text row left behind without its part would make the counts differ. The parts of
    // Angebot are still there, so this does not just compare two empty tables.
    EXPECT_EQ(scalar("SELECT count(*) FROM attachment_fts"), scalar("SELECT count(*) FROM attachment_parts"));
}

TEST_F(AttachmentTextTest, OlderIndexGainsTheTablesAndTheNextRefreshFillsThem) {
    put_sample_mails();
    engine::rebuild_index(profile);
    {
        // the layout of the version before attachment text
        engine::IndexDb db(engine::_index_db_path(profile), false);
        // The connection lives in this block, so the dropped tables are committed and db is gone
        // before the search below opens the index.
        db.execute("DROP TABLE attachment_fts");
        db.execute("DROP TABLE attachment_parts");
        db.execute("DROP TABLE attachment_files");
        db.commit();
    }
    // a search before the refresh still answers from subject and body
    EXPECT_EQ(found("Fliesenarbeiten"), std::vector<std::string>{"Hallo"});
    const auto counts = engine::rebuild_index(profile);
    EXPECT_EQ(counts.processed, 0);  // no mail file is parsed again for its row
    EXPECT_EQ(found("Badezimmer"), std::vector<std::string>{"Rechnung"});
    // opening again changes nothing
    engine::_init_index_db(profile)->close();
    // Two rows for three mails: Hallo has no attachment and gets no row.
    EXPECT_EQ(scalar("SELECT count(*) FROM attachment_files"), 2);
}

// With 60 mails the callback runs after 25 and after 50; the last 10 bring no call of their own.
TEST_F(AttachmentTextTest, ProgressOfALongFill) {
    for (int i = 0; i < 60; ++i)
        put("Viele/m" + std::to_string(i) + ".eml",
            ts::mail_with_attachments("M" + std::to_string(i), "x", {{"a.txt", "text/plain", "Wort" + std::to_string(i)}}));
    std::vector<long long> calls;
    engine::rebuild_index(profile, {}, [&](long long n) { calls.push_back(n); });
    EXPECT_EQ(calls, (std::vector<long long>{25, 50}));
    EXPECT_EQ(found("Wort42"), std::vector<std::string>{"M42"});
}

// Runs the attachment pass with an extractor chosen by the test: fill() lets the ordinary refresh
// make the mail rows, empties the attachment tables and does the pass again with the given
// options.
class ChildFailureTest : public AttachmentTextTest {
protected:
    // A child that misbehaves: a shell script where there is a shell, else a copy of the
    // stand-in program under the mode's name.
    fs::path stand_in(const std::string& mode, [[maybe_unused]] const std::string& sh_body) {
#ifdef _WIN32
        const fs::path p = tmp.path() / (mode + ".exe");
        fs::copy_file(TAVOLIN_STAND_IN_EXTRACTOR, p);
#else
        const fs::path p = tmp.path() / (mode + ".sh");
        // The stream is closed when the statement ends. A script still open for writing could fail
        // to start on Linux with "text file busy".
        std::ofstream(p, std::ios::binary) << "#!/bin/sh\n" << sh_body << "\n";
        fs::permissions(p, fs::perms::owner_all);
#endif
        return p;
    }
    // Log lines of the first pass stay in activity.log, so a test that counts lines needs
    // attachments the real extractor can read. The counts returned come from the second pass
    // alone.
    engine::AttachmentTextCounts fill(const engine::ExtractorOptions& o) {
        engine::rebuild_index(profile);  // rows first; its own pass uses the real extractor
        engine::IndexDb db(engine::_index_db_path(profile), false);
        // Without its row in attachment_files a mail counts as not yet read; with the rows in
        // place the pass would have nothing to do.
        db.execute("DELETE FROM attachment_files");
        db.execute("DELETE FROM attachment_parts");
        db.execute("DELETE FROM attachment_fts");
        auto counts = engine::update_attachment_texts(db, profile, {}, o);
        db.commit();
        return counts;
    }
};

TEST_F(ChildFailureTest, BrokenPdfIsSkippedAndLoggedOnce) {
    put("A/1.eml", ts::mail_with_attachments("Kaputt", "x",
                                             {{"kaputt.pdf", "application/pdf", "%PDF-1.7\n1 0 obj <<\n"},
                                              {"gut.pdf", "application/pdf", ts::make_pdf({"Zahnarztpraxis"})}}));
    engine::rebuild_index(profile);
    // The second refresh must not try the broken file again: the mail has its row in
    // attachment_files, failed part included, so the log keeps a single line.
    engine::rebuild_index(profile);
    EXPECT_EQ(found("Zahnarztpraxis"), std::vector<std::string>{"Kaputt"});
    EXPECT_EQ(count_of(activity(), "kaputt.pdf"), 1) << activity();
    EXPECT_EQ(scalar("SELECT failed FROM attachment_files"), 1);
}

TEST_F(ChildFailureTest, HangingChildIsKilledAtTheTimeLimit) {
    put("A/1.eml", ts::mail_with_attachments("Eins", "x", {{"a.pdf", "application/pdf", ts::make_pdf({"Eins"})}}));
    put("A/2.eml", ts::mail_with_attachments("Zwei", "x", {{"b.pdf", "application/pdf", ts::make_pdf({"Zwei"})}}));
    engine::ExtractorOptions o;
    // exec puts sleep in place of the shell, so killing the child ends the sleeping process itself
    // and leaves no orphan behind.
    o.exe = stand_in("hangs", "exec sleep 30");
    o.timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    const auto counts = fill(o);
    // Two limits of 300 ms make 0.6 s, while waiting for even one child would take 30 s. The rest
    // of the 10 s is room for the first pass in fill().
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(counts.failed, 2);  // each attachment gets its own child and its own limit
    EXPECT_EQ(count_of(activity(), "Zeitlimit von 0,3 s überschritten"), 2) << activity();
}

TEST_F(ChildFailureTest, AMailOfManyHangingFilesCostsAFewTimeLimits) {
    std::vector<ts::TestAttachment> files;
    for (int i = 0; i < 10; ++i) files.push_back({"h" + std::to_string(i) + ".pdf", "application/pdf", "%PDF-1.4"});
    put("A/1.eml", ts::mail_with_attachments("Viele", "x", files));
    engine::ExtractorOptions o;
    o.exe = stand_in("hangs", "exec sleep 30");
    o.timeout = std::chrono::milliseconds(200);
    const auto counts = fill(o);
    // After three time-outs in one mail the other files are not tried: 3 failed and 7 skipped make
    // the 10. At 200 ms this costs about 0.6 s instead of 2 s.
    EXPECT_EQ(counts.failed, 3);
    EXPECT_EQ(counts.skipped, 7);
}

TEST_F(ChildFailureTest, CrashSkipsTheAttachment) {
    put("A/1.eml", ts::mail_with_attachments("Eins", "x", {{"a.pdf", "application/pdf", ts::make_pdf({"Eins"})},
                                                           {"n.txt", "text/plain", "Notizzettel"}}));
    engine::ExtractorOptions crash;
    // The shell sends the signal to itself ($$ is its own process id), so the child dies without
    // an answer.
    crash.exe = stand_in("crash", "kill -SEGV $$");
    const auto counts = fill(crash);
    EXPECT_EQ(counts.failed, 1);
    // The text attachment is read although this child dies whenever it is started, so plain text
    // does not depend on the extractor.
    EXPECT_EQ(counts.read, 1);
    EXPECT_EQ(found("Notizzettel"), std::vector<std::string>{"Eins"});
    // nothing but the end of the stream: no crash report in the answer
    EXPECT_NE(activity().find("Leseprozess abgebrochen"), std::string::npos) << activity();
}

TEST_F(ChildFailureTest, MemoryLimitSkipsTheAttachment) {
    put("A/1.eml", ts::mail_with_attachments("Eins", "x", {{"a.pdf", "application/pdf", ts::make_pdf({"Eins"})}}));
    engine::ExtractorOptions tight = engine::default_extractor_options();
    ASSERT_FALSE(tight.exe.empty());
#ifdef _WIN32
    // The Job Object's limit of committed memory; Wine accepts it but does not enforce it.
    if (tavolin_test::under_wine()) GTEST_SKIP() << "Wine does not enforce a Job Object's memory limit";
    tight.exe = stand_in("greedy", "");  // asks for 2 GiB
    tight.memory_bytes = 64u << 20;
#else
    tight.memory_bytes = 8u << 20;  // too little to even load poppler
#endif
    const auto counts = fill(tight);
    EXPECT_EQ(counts.failed, 1);
    EXPECT_NE(activity().find("Speichergrenze"), std::string::npos) << activity();
}

TEST_F(ChildFailureTest, MissingExtractorLeavesTheMailForALaterPass) {
    put("A/1.eml", ts::mail_with_attachments("Eins", "x", {{"a.pdf", "application/pdf", ts::make_pdf({"Eins"})}}));
    engine::ExtractorOptions none;
    none.exe = tmp.path() / "fehlt";
    const auto counts = fill(none);
    // No extractor means no verdict on the mail: it is not counted and gets no row, since a row
    // would keep later passes from reading it.
    EXPECT_EQ(counts.mails, 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM attachment_files"), 0);
    EXPECT_NE(activity().find("tavolin-extract nicht gefunden"), std::string::npos);
    engine::rebuild_index(profile);  // with the extractor in place
    EXPECT_EQ(scalar("SELECT count(*) FROM attachment_files"), 1);
}

TEST(AttachmentKind, ByNameAndType) {
    using engine::AttachmentKind;
    // The extension counts without regard to case, as in Rechnung.PDF, and decides where the type
    // is the general application/octet-stream or empty. A name without an extension leaves it to
    // the type, as scan with application/pdf.
    const std::vector<std::tuple<const char*, const char*, AttachmentKind>> cases = {
        {"Rechnung.PDF", "application/octet-stream", AttachmentKind::Pdf},
        {"scan", "application/pdf", AttachmentKind::Pdf},
        {"a.docx", "application/octet-stream", AttachmentKind::Office},
        {"a.ods", "", AttachmentKind::Office},
        {"x", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", AttachmentKind::Office},
        {"a.htm", "application/octet-stream", AttachmentKind::Html},
        {"a.csv", "application/octet-stream", AttachmentKind::Text},
        {"a", "text/calendar", AttachmentKind::Text},
        {"bild.jpg", "image/jpeg", AttachmentKind::Other},
        {"a.zip", "application/zip", AttachmentKind::Other},
    };
    for (const auto& [name, type, kind] : cases) EXPECT_EQ(engine::attachment_kind(name, type), kind) << name;
}

}  // namespace
