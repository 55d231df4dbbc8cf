#pragma once
// File helpers that raise the program's OS error kinds with German messages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavolin {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere in the program.
fs::path u8path(std::string_view utf8);
std::string u8string(const fs::path& p);

std::string read_file(const fs::path& p);
// The whole file when it holds at most max_bytes; nullopt for a larger one (never read whole).
std::optional<std::string> read_file_at_most(const fs::path& p, std::size_t max_bytes);
// Opens for appending (creating the file), writes, closes: one call per line.
void append_file(const fs::path& p, std::string_view data);
// Replaces the file through a temporary file in the same folder and a rename. A new file is
// private (0600 on POSIX), a replaced one keeps its mode unless `owner_only` (secrets) asks
// for 0600 in any case.
void write_file_replace(const fs::path& p, std::string_view data, bool owner_only = false);
// Creates a new private file (never replaces one), writes it and flushes file and folder to disk.
void write_new_file_durable(const fs::path& p, std::string_view data);
// Creates a new file (never replaces one) and writes it without flushing; sync_file() and
// sync_directory() make it durable later, so a group of files can be flushed together.
void write_new_file(const fs::path& p, std::string_view data);
// fsync of a file's data.
void sync_file(const fs::path& p);
// fsync of a folder, so a new entry in it survives a crash.
void sync_directory(const fs::path& dir);
// Appends one line to a log. A file whose last line was torn (no line end after its last byte)
// first gets CR LF, so the new line never joins the torn one. `durable`: the file (and a new
// file's folder) is flushed to disk before this returns; otherwise sync_file() does it later.
void append_line(const fs::path& p, std::string_view line, bool durable);
inline void append_line_durable(const fs::path& p, std::string_view line) { append_line(p, line, true); }

// ---- private files and folders ----------------------------------------------------------
// Profiles and the archive hold mail text and secrets: on POSIX what the program creates is
// readable by its user only (folders 0700, files 0600). On Windows the folders' inherited
// access rules apply and these calls only create.

// Like fs::create_directory: true when it was created, false when it already exists.
bool create_private_directory(const fs::path& p, std::error_code& ec);
// Like fs::create_directories; every level it creates is private.
bool create_private_directories(const fs::path& p, std::error_code& ec);
// Creates an empty private file if there is none; an existing file of ours loses group and
// other access. For files another library creates (the index database).
void ensure_private_file(const fs::path& p);

// A fresh folder with a unique name (prefix + random part) in the system's temporary folder,
// private to the user, checked with check_private_dir.
fs::path make_private_temp_dir(std::string_view prefix);
// Throws PermissionError unless `dir` is a real folder (no link) of the current user that no
// one else may enter or change.
void check_private_dir(const fs::path& dir);

// What makes a file the same file: a replaced or rewritten file gets another identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const fs::path& p);  // the path itself, links not followed

// Marks a file as coming from the internet (the Zone.Identifier stream on Windows), so the
// system warns before it runs. Nothing to do elsewhere; false when marking failed.
bool mark_from_internet(const fs::path& p);

}  // namespace tavolin
