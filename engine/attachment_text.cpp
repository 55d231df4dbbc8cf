// Attachment text for the full-text index: which attachments carry text, the child that
// reads PDF and office files, and the pass that fills the index.
#include "engine/attachment_text.hpp"

#include <cstdlib>
#include <memory>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "engine/child_process.hpp"
#include "engine/index.hpp"

namespace engine {

namespace proto = extract_protocol;

namespace {

// Both limits count within one mail, because their counters are created anew for each mail; once
// one is reached, the mail's further PDF and office attachments are skipped. With the default time
// limit of 20 s, three time-outs cost about 60 s.
constexpr int MAX_EXTRACTED_PER_MAIL = 100;
constexpr int MAX_FAILURES_PER_MAIL = 3;

std::string extension_of(const std::string& name) {
    // The last dot counts: "archive.tar.GZ" gives "gz" and ".pdf" gives "pdf". A name with no dot,
    // or with nothing after its last one, gives an empty string.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return tavolin::to_lower_ascii(std::string_view(name).substr(dot + 1));
}

std::string seconds_text(std::chrono::milliseconds ms) {
    const long long n = ms.count();
    if (n % 1000 == 0) return std::to_string(n / 1000);
    // Adding 1000 and dropping the first digit keeps leading zeros: for 1050 ms, 50 becomes
    // "1050", then "050", then "05", so the result is "1,05". The loop ends at a non-zero digit,
    // which exists because whole seconds have already returned.
    std::string frac = std::to_string(n % 1000 + 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    return std::to_string(n / 1000) + "," + frac;
}

// The reply of the child for one attachment.
struct Outcome {
    enum Kind { Text, Failed, Unavailable } kind = Failed;
    std::string text;  // Text: the text; otherwise the reason
    bool cut = false;
};

// One tavolin-extract at a time, reused for the next attachment; killed (and started anew
// on demand) after a time-out or a broken answer.
class ExtractorClient {
public:
    explicit ExtractorClient(const ExtractorOptions& o) : options_(o) {}

    Outcome extract(proto::Format format, std::string_view data) {
        // A missing program or a failed start is remembered for the life of this client, so later
        // attachments get the same reason at once without another attempt.
        if (unavailable_) return {Outcome::Unavailable, unavailable_reason_, false};
        if (!child_) {
            std::error_code ec;
            if (options_.exe.empty() || !fs::is_regular_file(options_.exe, ec)) {
                unavailable_ = true;
                unavailable_reason_ = "tavolin-extract nicht gefunden" +
                                      (options_.exe.empty() ? std::string() : " (" + tavolin::u8string(options_.exe) + ")");
                return {Outcome::Unavailable, unavailable_reason_, false};
            }
            try {
                child_ = proc::Child::start(options_.exe, proc::Limits{options_.memory_bytes});
            } catch (const std::exception& e) {
                unavailable_ = true;
                unavailable_reason_ = std::string("tavolin-extract nicht gestartet: ") + e.what();
                return {Outcome::Unavailable, unavailable_reason_, false};
            }
        }
        // One deadline covers sending the request and reading both header and payload, so a child
        // that answers in small pieces gains no extra time. Starting the child is not counted.
        const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
        // The announced length includes the format byte: 500 bytes of data are announced as 501.
        std::string request = proto::frame_header(proto::REQUEST, static_cast<std::uint32_t>(data.size() + 1));
        request.push_back(static_cast<char>(format));
        char header[proto::HEADER_SIZE];
        const bool sent = child_->write_all(request, deadline) && child_->write_all(data, deadline);
        if (!sent || !child_->read_exact(header, sizeof header, deadline)) return broken(deadline);
        const std::uint32_t length = proto::frame_length(header);
        // Checked before the payload is allocated, so that a bogus length cannot demand a huge
        // string. A TEXT answer needs at least one byte, since its first byte holds the flags and
        // the text follows.
        if ((header[0] != proto::TEXT && header[0] != proto::FAILURE) || length > proto::MAX_ANSWER ||
            (header[0] == proto::TEXT && length < 1))
            return broken(deadline, "unverständliche Antwort");
        std::string payload(length, '\0');
        if (!child_->read_exact(payload.data(), length, deadline)) return broken(deadline);
        // A FAILURE answer is a complete exchange, so the child stays alive for the next
        // attachment, unlike after broken().
        if (header[0] == proto::FAILURE) return {Outcome::Failed, tavolin::decode_utf8_replace(payload), false};
        Outcome out{Outcome::Text, tavolin::decode_utf8_replace(std::string_view(payload).substr(1)),
                    (static_cast<unsigned char>(payload[0]) & proto::FLAG_CUT) != 0};
        // The child's text is outside data as well: hold it to the cap here too.
        if (proto::cut_utf8(out.text, proto::MAX_TEXT)) out.cut = true;
        return out;
    }

private:
    // Drops the child because the stream may have stopped in the middle of a message, and the next
    // request could then read leftovers of this one. unavailable_ stays false, so the next
    // extract() starts a new child. Without a given reason, the clock tells a time-out from a
    // child that ended early.
    Outcome broken(std::chrono::steady_clock::time_point deadline, std::string reason = {}) {
        child_.reset();  // kills it
        if (reason.empty())
            reason = std::chrono::steady_clock::now() >= deadline
                         ? "Zeitlimit von " + seconds_text(options_.timeout) + " s überschritten"
                         : "Leseprozess abgebrochen (Speichergrenze oder Absturz)";
        return {Outcome::Failed, reason, false};
    }

    ExtractorOptions options_;
    // Empty before the first use and after broken(); extract() starts a child whenever it finds
    // this empty.
    std::unique_ptr<proc::Child> child_;
    bool unavailable_ = false;
    std::string unavailable_reason_;
};

// A value that is not a string, such as NULL, gives an empty string instead of an exception.
std::string text_of(const SqlValue& v) {
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return {};
}

// Rows of mails that no longer have attachments, or no longer exist.
void remove_orphans(IndexDb& db) {
    const std::string live = "(SELECT path FROM mails WHERE has_attachments = 1)";
    // The full-text rows go first, since their rowids can be looked up only while attachment_parts
    // still has its rows; in the other order they would stay behind in the index.
    db.execute("DELETE FROM attachment_fts WHERE rowid IN (SELECT id FROM attachment_parts WHERE path NOT IN " + live + ")");
    db.execute("DELETE FROM attachment_parts WHERE path NOT IN " + live);
    db.execute("DELETE FROM attachment_files WHERE path NOT IN " + live);
}

// Keeps the order of remove_orphans for a single mail. The attachment_files row is left alone
// because the caller replaces it afterwards.
void remove_parts(IndexDb& db, const std::string& path) {
    db.execute("DELETE FROM attachment_fts WHERE rowid IN (SELECT id FROM attachment_parts WHERE path = ?)", {path});
    db.execute("DELETE FROM attachment_parts WHERE path = ?", {path});
}

}  // namespace

// Extension or content type is enough, and the first match wins: "scan.pdf" sent as
// application/octet-stream is Pdf, and "page.html" sent as text/plain is Html because that test
// comes before the text/ prefix.
AttachmentKind attachment_kind(const std::string& name, const std::string& content_type) {
    const std::string ext = extension_of(name);
    const std::string ct = tavolin::to_lower_ascii(content_type);
    if (ext == "pdf" || ct == "application/pdf") return AttachmentKind::Pdf;
    for (const char* e : {"docx", "xlsx", "pptx", "docm", "xlsm", "pptm", "odt", "ods", "odp"})
        if (ext == e) return AttachmentKind::Office;
    if (ct.rfind("application/vnd.openxmlformats-officedocument.", 0) == 0 ||
        ct.rfind("application/vnd.oasis.opendocument.", 0) == 0)
        return AttachmentKind::Office;
    if (ext == "htm" || ext == "html" || ct == "text/html") return AttachmentKind::Html;
    if (ct.rfind("text/", 0) == 0 || ext == "txt" || ext == "csv") return AttachmentKind::Text;
    return AttachmentKind::Other;
}

ExtractorOptions default_extractor_options() {
    ExtractorOptions o;
    // A non-empty variable wins without a check that the file exists; ExtractorClient tests that
    // on first use. An empty one counts as unset.
    if (const char* env = std::getenv("TAVOLIN_EXTRACT"); env && *env) {
        o.exe = tavolin::u8path(env);
        return o;
    }
#ifdef _WIN32
    const char* name = "tavolin-extract.exe";
#else
    const char* name = "tavolin-extract";
#endif
    const fs::path self = proc::current_executable();
    if (self.empty()) return o;
    std::error_code ec;
    // For /opt/app/bin/prog this tries /opt/app/bin/tavolin-extract, then
    // /opt/app/extract/tavolin-extract. If neither is a file, exe stays empty and extract()
    // reports Unavailable.
    for (const fs::path& candidate : {self.parent_path() / name, self.parent_path().parent_path() / "extract" / name})
        if (fs::is_regular_file(candidate, ec)) {
            o.exe = candidate;
            break;
        }
    return o;
}

bool _has_attachment_tables(IndexDb& db) {
    // Holds only when all three tables exist. The helper tables that FTS5 creates have longer
    // names and do not disturb the count.
    return db.query("SELECT count(*) FROM sqlite_master WHERE name IN ('attachment_files', 'attachment_parts', "
                    "'attachment_fts')")
               .front()
               .front() == SqlValue(3LL);
}

void _ensure_attachment_tables(IndexDb& db) {
    db.execute(
        "CREATE TABLE IF NOT EXISTS attachment_files (path TEXT PRIMARY KEY, sha256 TEXT, "
        "read INTEGER NOT NULL DEFAULT 0, skipped INTEGER NOT NULL DEFAULT 0, cut INTEGER NOT NULL DEFAULT 0, "
        "failed INTEGER NOT NULL DEFAULT 0)");
    // The id doubles as the rowid in attachment_fts and is the only link from a text to its mail.
    // AUTOINCREMENT keeps ids of deleted rows from being used again.
    db.execute(
        "CREATE TABLE IF NOT EXISTS attachment_parts (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL, "
        "position INTEGER NOT NULL, name TEXT NOT NULL)");
    db.execute("CREATE INDEX IF NOT EXISTS attachment_parts_by_path ON attachment_parts(path)");
    db.execute("CREATE VIRTUAL TABLE IF NOT EXISTS attachment_fts USING fts5(text)");
}

std::string attachment_counts_text(const AttachmentTextCounts& c) {
    return "Anhangtext: " + std::to_string(c.read) + " Anhang/Anhänge gelesen, " + std::to_string(c.skipped) +
           " übersprungen, " + std::to_string(c.cut) + " gekürzt, " + std::to_string(c.failed) + " fehlgeschlagen.";
}

AttachmentTextCounts update_attachment_texts(IndexDb& db, const fs::path& profile_dir,
                                             const std::function<void(long long)>& progress,
                                             const ExtractorOptions& options) {
    AttachmentTextCounts counts;
    remove_orphans(db);
    // Picks mails with no record or a different hash. IS NOT compares NULL like a value: NULL
    // against a hash counts as different, while two NULLs count as equal.
    const auto todo = db.query(
        "SELECT m.path, m.sha256 FROM mails m LEFT JOIN attachment_files a ON a.path = m.path "
        "WHERE m.has_attachments = 1 AND (a.path IS NULL OR a.sha256 IS NOT m.sha256) ORDER BY m.id");
    ExtractorClient client(options);
    bool unavailable_logged = false;
    for (const auto& row : todo) {
        const std::string path = text_of(row[0]);
        std::string raw;
        try {
            raw = tavolin::read_file(tavolin::u8path(path));
        } catch (const std::exception&) {
            continue;  // the refresh deals with files that are gone; the next pass tries again
        }
        struct Found {
            std::size_t position;
            std::string name, text;
        };
        std::vector<Found> found;
        AttachmentTextCounts mine;
        bool retry_later = false;
        std::size_t position = 0;
        int sent_to_extractor = 0;
        for (const AttachmentPart& part : _attachment_parts(raw)) {
            // Counted for skipped attachments too, so the position matches the walk order: a PDF
            // after a picture gets 1, not 0.
            const std::size_t pos = position++;
            std::string text;
            bool cut = false;
            switch (attachment_kind(part.name, part.content_type)) {
                case AttachmentKind::Text:
                case AttachmentKind::Html:
                    text = _text_attachment_text(part);
                    cut = proto::cut_utf8(text, proto::MAX_TEXT);
                    break;
                case AttachmentKind::Pdf:
                case AttachmentKind::Office: {
                    // Bounds the time one mail can take: a mail made of many hostile files
                    // costs at most a few time limits.
                    if (part.content.size() + 1 > proto::MAX_REQUEST || mine.failed >= MAX_FAILURES_PER_MAIL ||
                        sent_to_extractor >= MAX_EXTRACTED_PER_MAIL) {
                        ++mine.skipped;
                        continue;
                    }
                    ++sent_to_extractor;
                    const auto format = attachment_kind(part.name, part.content_type) == AttachmentKind::Pdf
                                            ? proto::Format::Pdf
                                            : proto::Format::OfficeZip;
                    Outcome o = client.extract(format, part.content);
                    if (o.kind == Outcome::Unavailable) {
                        if (!unavailable_logged)
                            log(profile_dir, "WARNUNG: Text von PDF- und Office-Anhängen nicht lesbar: " + o.text + ".");
                        unavailable_logged = true;
                        retry_later = true;
                        // Leaves only the switch; the retry_later test after it ends the loop over
                        // the attachments.
                        break;
                    }
                    if (o.kind == Outcome::Failed) {
                        ++mine.failed;
                        log(profile_dir, "WARNUNG: Anhang " + tavolin::quoted_form(part.name) + " in " + path +
                                             " nicht lesbar (" + o.text + ") – übersprungen.");
                        continue;
                    }
                    text = std::move(o.text);
                    cut = o.cut;
                    break;
                }
                case AttachmentKind::Other:
                    ++mine.skipped;
                    continue;
            }
            if (retry_later) break;
            // Counted in addition to read or skipped, so the four numbers can add up to more than
            // the number of attachments.
            if (cut) ++mine.cut;
            // Blank text, as from a PDF that holds only scanned pages, gets no row and counts as
            // skipped.
            if (tavolin::trim(text).empty()) {
                ++mine.skipped;
                continue;
            }
            ++mine.read;
            found.push_back({pos, part.name, std::move(text)});
        }
        // Nothing is written for this mail, not even its text attachments already decoded, so the
        // next pass selects it again. Rows from an earlier read stay until then.
        if (retry_later) continue;  // recorded once the extractor is there

        remove_parts(db, path);
        for (const auto& f : found) {
            // The new id must be known before the text is stored, because it becomes the rowid in
            // attachment_fts.
            const auto id = db.query("INSERT INTO attachment_parts (path, position, name) VALUES (?, ?, ?) RETURNING id",
                                     {path, static_cast<long long>(f.position), f.name});
            db.execute("INSERT INTO attachment_fts (rowid, text) VALUES (?, ?)", {id.front().front(), f.text});
        }
        // Written even when no attachment gave text, or some failed; otherwise every pass would
        // read the mail again. The hash is the one from the query, so the mail is selected again
        // only when that changes.
        db.execute(
            "INSERT OR REPLACE INTO attachment_files (path, sha256, read, skipped, cut, failed) VALUES (?, ?, ?, ?, ?, ?)",
            {path, row[1], mine.read, mine.skipped, mine.cut, mine.failed});
        counts.read += mine.read;
        counts.skipped += mine.skipped;
        counts.cut += mine.cut;
        counts.failed += mine.failed;
        ++counts.mails;
        // Mails left by continue are not in this count, so progress follows the recorded ones: 25,
        // 50, 75.
        if (progress && counts.mails % 25 == 0) progress(counts.mails);
    }
    return counts;
}

}  // namespace engine
