#pragma once
// The move journal: the archived files whose move to the trash folder was sent, written and
// flushed before the command goes out. A run killed while moves are unanswered leaves them
// here; the next run writes what they lack (integrity record, activity line, index row).
//
// move_journal.log in the profile folder, UTF-8, CR LF, appended to only:
//   S TAB batch TAB uid TAB sha256 TAB header TAB folder TAB path-text   one per file of a batch
//   E TAB batch TAB OK|NO                                                the batch's outcome handled
// A batch is named by its first UID (unique within the journal, which is cleared after every
// source folder). Only whole lines count; a torn last line belongs to a move never sent.
#include <filesystem>
#include <string>
#include <vector>

namespace engine {

inline constexpr const char* MOVE_JOURNAL_NAME = "move_journal.log";

struct JournalEntry {
    std::string uid, sha256, header_name, folder;
    std::filesystem::path path;
};

// 'S' lines of one batch, flushed to disk before the batch's move is sent.
void journal_moves_sent(const std::filesystem::path& profile_dir, const std::string& batch,
                        const std::vector<JournalEntry>& entries);
// 'E' line once every mail of the batch has its record and line (OK) or its warning (NO).
void journal_batch_settled(const std::filesystem::path& profile_dir, const std::string& batch, bool moved);
// After the folder's records and index rows are durable: flush integrity.log, drop the journal.
void clear_move_journal(const std::filesystem::path& profile_dir);
// At the start of a real run: every journaled file of a batch not settled as refused gets
// its integrity record and activity line when integrity.log lacks one, and its index row
// when the index lacks one; then the journal is cleared. Returns the number of records added.
int recover_moved_mails(const std::filesystem::path& profile_dir);

}  // namespace engine
