#pragma once
// File helpers that raise the program's OS error kinds with German messages.
#include <filesystem>
#include <string>
#include <string_view>

namespace tavolin {

namespace fs = std::filesystem;

// Paths are UTF-8 text everywhere in the program.
fs::path u8path(std::string_view utf8);
std::string u8string(const fs::path& p);

std::string read_file(const fs::path& p);
// Opens for appending (creating the file), writes, closes: one call per line.
void append_file(const fs::path& p, std::string_view data);
// Replaces the file through a temporary file in the same folder and a rename.
void write_file_replace(const fs::path& p, std::string_view data);
// Creates a new file (never replaces one), writes it and flushes file and folder to disk.
void write_new_file_durable(const fs::path& p, std::string_view data);
// Creates a new file (never replaces one) and writes it without flushing; sync_file() and
// sync_directory() make it durable later, so a group of files can be flushed together.
void write_new_file(const fs::path& p, std::string_view data);
// fsync of a file's data.
void sync_file(const fs::path& p);
// fsync of a folder, so a new entry in it survives a crash.
void sync_directory(const fs::path& dir);

}  // namespace tavolin
