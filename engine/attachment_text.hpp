#pragma once
// Text of a mail's attachments for the full-text index. PDF and office files are read by
// the child program tavolin-extract (time limit, memory limit, no network); text and HTML
// attachments are decoded here with the body's charset and tag rules; other types are
// skipped. The index keeps one row per attachment with text, and per mail file the
// SHA-256 its attachments were read from, so each file is read once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/extract_protocol.hpp"

namespace engine {

class IndexDb;

// One attachment of a stored mail, in the walk order of list_attachments.
struct AttachmentPart {
    std::string name;
    std::string content_type;  // lower-case type/subtype
    std::optional<std::string> charset;
    Bytes content;             // transfer-decoded
};
std::vector<AttachmentPart> _attachment_parts(std::string_view raw);
// A text/* attachment's text: its charset (UTF-8 with U+FFFD as fallback), HTML tags
// replaced by one space as for the body, trimmed.
std::string _text_attachment_text(const AttachmentPart& part);

enum class AttachmentKind { Text, Html, Pdf, Office, Other };
AttachmentKind attachment_kind(const std::string& name, const std::string& content_type);

struct ExtractorOptions {
    std::filesystem::path exe;  // tavolin-extract; empty: not available
    std::chrono::milliseconds timeout{20000};          // per attachment
    std::uint64_t memory_bytes = 1024ull << 20;        // of the child
};
// tavolin-extract next to the running program (or in the build tree's extract folder
// beside it); TAVOLIN_EXTRACT names another one.
ExtractorOptions default_extractor_options();

struct AttachmentTextCounts {
    long long mails = 0;    // mail files whose attachments were read
    long long read = 0;     // attachments with text in the index
    long long skipped = 0;  // types without text (images, archives, ...) and oversized files
    long long cut = 0;      // text longer than the cap, kept up to the cap
    long long failed = 0;   // the extractor failed, timed out or hit its memory limit
};

// Reads the attachments of every recorded mail with attachments whose text is missing or
// was read from other bytes, removes the text of mails no longer recorded, and records
// without committing. Each failed attachment is logged once to activity.log.
// `progress` is called every 25 mails with the number read so far.
AttachmentTextCounts update_attachment_texts(IndexDb& db, const fs::path& profile_dir,
                                             const std::function<void(long long)>& progress = {},
                                             const ExtractorOptions& options = default_extractor_options());

// Creates the attachment tables when they are missing; an older index gains them here and
// its mails' attachment text is read by the next refresh.
void _ensure_attachment_tables(IndexDb& db);
bool _has_attachment_tables(IndexDb& db);

// "Anhangtext: … gelesen, … übersprungen, … gekürzt, … fehlgeschlagen."
std::string attachment_counts_text(const AttachmentTextCounts& c);

}  // namespace engine
