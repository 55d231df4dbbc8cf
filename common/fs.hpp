#pragma once
// File helpers that raise the program's OS error kinds with German messages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
// Replaces the file through a temporary file in the same folder and a rename.
void write_file_replace(const fs::path& p, std::string_view data);
// Creates a new file (never replaces one), writes it and flushes file and folder to disk.
void write_new_file_durable(const fs::path& p, std::string_view data);
// fsync of a folder, so a new entry in it survives a crash.
void sync_directory(const fs::path& dir);
// Appends one line to a log and flushes it to disk. A file whose last line was torn (no line
// end after its last byte) first gets CR LF, so the new line never joins the torn one. A new
// file's folder is flushed too.
void append_line_durable(const fs::path& p, std::string_view line);
// create_directories whose new folders survive a crash: each one's parent is flushed after it
// was made. An existing folder is fine.
void create_directories_durable(const fs::path& dir);

}  // namespace tavolin
