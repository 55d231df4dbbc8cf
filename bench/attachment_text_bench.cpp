// Attachment text: a cold index of an archive where a fifth of the mails carries a PDF or
// an office file, with and without reading attachment text, and the extractor's peak memory.
//
//   attachment_text_bench [--mails 5000] [--keep DIR]
//
// Prints rows "benchmark<TAB>case<TAB>metric<TAB>value".
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "engine/attachment_text.hpp"
#include "engine/engine.hpp"
#include "engine/index.hpp"
#include "tests/support/attachment_fixtures.hpp"

namespace fs = std::filesystem;
namespace ts = testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// The search timing further down takes its query terms from the front of this same list, so the
// words it looks for are ones the generated mails can contain.
const char* kWords[] = {"Angebot", "Rechnung", "Lieferung", "Termin", "Bestellung", "Vertrag", "Anfrage", "Zahlung",
                        "Mahnung", "Protokoll", "Projekt", "Entwurf", "Freigabe", "Reparatur", "Wartung", "Steuer",
                        "Quartal", "Übersicht", "Kalkulation", "Ersatzteil", "Garantie", "Gutschrift", "Abrechnung",
                        "Nachtrag", "Planung", "Schulung", "Prüfung", "Fliesen", "Dachrinne", "Heizung", "Größe"};

// Draws from the shared generator, so an added or removed call changes all text generated after
// it.
std::string words(std::mt19937& rng, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kWords[rng() % std::size(kWords)];
    }
    return s;
}

std::vector<std::string> lines(std::mt19937& rng, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(words(rng, 8) + " " + std::to_string(rng() % 100000));
    return out;
}

// Subject and body are built the same way in both cases, so mails with and without an attachment
// differ only in the extra part.
std::string mail(std::mt19937& rng, int i, bool with_attachment) {
    const std::string subject = words(rng, 3) + " " + std::to_string(i);
    std::string body;
    for (int p = 0; p < 6; ++p) body += words(rng, 12) + ".\r\n";
    if (!with_attachment) return ts::mail_with_attachments(subject, body, {});
    // Two of the four outcomes lead to a PDF, so about half of the attachments are PDFs and a
    // quarter each are .docx and .ods files.
    switch (rng() % 4) {
        case 0:
        case 1: return ts::mail_with_attachments(subject, body, {{"Rechnung_" + std::to_string(i) + ".pdf", "application/pdf", ts::make_pdf(lines(rng, 40))}});
        case 2: return ts::mail_with_attachments(subject, body, {{"Angebot_" + std::to_string(i) + ".docx", "application/octet-stream", ts::make_docx(lines(rng, 60))}});
        default: return ts::mail_with_attachments(subject, body, {{"Liste_" + std::to_string(i) + ".ods", "application/vnd.oasis.opendocument.spreadsheet", ts::make_odt(lines(rng, 60))}});
    }
}

void row(const char* c, const char* metric, double v) { std::printf("attachment_text\t%s\t%s\t%.1f\n", c, metric, v); }

}  // namespace

int main(int argc, char** argv) {
    int n = 5000;
    fs::path keep;
    // Arguments are read as name and value pairs; a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--mails") n = std::stoi(argv[i + 1]);
        else if (a == "--keep") keep = argv[i + 1];
    }
    char tmpl[] = "/tmp/tavolin-attach-bench-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // pointer to a literal.
    const fs::path root = keep.empty() ? fs::path(mkdtemp(tmpl)) : keep;
    const fs::path profile = root / "Profil", archive = root / "Archiv";
    fs::create_directories(profile);
    std::ofstream(profile / "config.json") << nlohmann::json{{"target_dir", archive.string()}}.dump();
    // The fixed seed makes every run with the same --mails value build the same mails, so figures
    // from two runs can be compared.
    std::mt19937 rng(20240304);
    int with = 0;
    for (int i = 0; i < n; ++i) {
        const bool a = i % 5 == 0;  // a fifth of the mails
        // Counts the mails with an attachment, the divisor for the per-mail figure at the end:
        // 5000 mails give 1000.
        with += a;
        // Both the folder number and the choice of attachment follow from i, so attachments gather
        // in the folders whose number is a multiple of 5: with 5000 mails, 40 of the 200 folders
        // hold 25 such mails each.
        const fs::path p = archive / ("Kontakt " + std::to_string(i % 200)) / ("2024-01-01_Mail_" + std::to_string(i) + ".eml");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << mail(rng, i, a);
    }

    // Cold refreshes of the same archive into fresh indexes: with the extractor, and with
    // none (PDF and office files are then left for later; text attachments are still read).
    const std::string extractor = engine::default_extractor_options().exe.string();
    // Each call needs a name not yet used under root: a fresh folder holds no index, which makes
    // the refresh cold, and copy_file throws when config.json is already there.
    auto cold = [&](const std::string& name, bool with_extractor) {
        const fs::path p = root / name;
        fs::create_directories(p);
        fs::copy_file(profile / "config.json", p / "config.json");
        ::setenv("TAVOLIN_EXTRACT", with_extractor ? extractor.c_str() : "/nonexistent/tavolin-extract", 1);
        const auto t = Clock::now();
        engine::rebuild_index(p);
        return std::chrono::duration<double>(Clock::now() - t).count();
    };
    // The result is dropped on purpose: this run brings the archive into the file cache, so the
    // first measured variant does not pay for it alone.
    cold("Aufwaermen", false);
    // The faster of two runs counts, which leaves out delays caused by other load on the machine.
    const double without_s = std::min(cold("Ohne1", false), cold("Ohne2", false));
    const double with_s = std::min(cold("Mit1", true), cold("Mit2", true));
    ::setenv("TAVOLIN_EXTRACT", extractor.c_str(), 1);

    // The attachment pass alone, on the same rows with their attachment text removed.
    double pass_s = 0;
    // Declared outside the block because the read and failed counts are needed after the database
    // has been closed.
    engine::AttachmentTextCounts counts;
    {
        engine::IndexDb db(engine::_index_db_path(root / "Mit1"), false);
        db.execute("DELETE FROM attachment_fts");
        db.execute("DELETE FROM attachment_parts");
        db.execute("DELETE FROM attachment_files");
        // Commits the deletions before the clock starts, so the time covers only the pass and its
        // own commit.
        db.commit();
        const auto t0 = Clock::now();
        counts = engine::update_attachment_texts(db, root / "Mit1");
        db.commit();
        pass_s = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const fs::path searched = root / "Mit1";

    // Full-text search over the same index, with and without attachment text (median of 9).
    auto median_ms = [&](bool attachments) {
        std::vector<double> t;
        // Each round searches another word, "Angebot" to "Mahnung", so the median is taken over
        // nine different queries and not over repeats of one.
        for (int i = 0; i < 9; ++i) {
            engine::SearchQuery q;
            q.fulltext = kWords[i % std::size(kWords)];
            q.attachment_text = attachments;
            const auto s0 = Clock::now();
            engine::search_archive(searched, q);
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
        }
        std::sort(t.begin(), t.end());
        // Index 4 is the middle of the nine sorted times; it has to change together with the loop
        // count.
        return t[4];
    };
    const double search_plain = median_ms(false), search_attach = median_ms(true);

    rusage children{};
    // RUSAGE_CHILDREN covers only child processes that have ended and been waited for, so it is
    // read after all the work. ru_maxrss is the largest single child, not a sum, and Linux gives
    // it in kilobytes.
    getrusage(RUSAGE_CHILDREN, &children);
    row("kalt, mit Anhangtext", "Mails/s", n / with_s);
    row("kalt, ohne Anhangtext", "Mails/s", n / without_s);
    // Seconds for the whole pass become milliseconds per mail with an attachment: 2 s over 1000
    // such mails gives 2.0.
    row("Anhangtext allein", "ms je Mail mit Anhang", 1000.0 * pass_s / with);
    row("Anhangtext allein", "Anhaenge gelesen", static_cast<double>(counts.read));
    row("tavolin-extract", "Spitzen-RSS MB", children.ru_maxrss / 1024.0);
    std::printf("attachment_text\tVolltextsuche ohne Anhaenge\tMedian ms\t%.2f\n", search_plain);
    std::printf("attachment_text\tVolltextsuche mit Anhaengen\tMedian ms\t%.2f\n", search_attach);
    if (keep.empty()) fs::remove_all(root);
    // The figures are printed in either case; the exit code tells a script that some attachments
    // in the separate pass failed.
    return counts.failed == 0 ? 0 : 1;
}
