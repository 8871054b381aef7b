// File helpers of the tool: whole-file writes that either complete or leave the old file in place,
// copies, and the paths of a database's files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orvandel/dictionary.h"

namespace orvandel_tool {

// NAME or NAME.dbd -> the dictionary path.
std::string dictionary_path(const std::string& name);
// Directory part of a database name ("dir/x" -> "dir/", "x" -> "").
std::string database_directory(const std::string& name);
// Database name without directory and without ".dbd".
std::string database_base_name(const std::string& name);
// Path of a database file named in the dictionary: absolute names stay, others are taken
// relative to the dictionary's directory.
std::string database_file_path(const std::string& db_name, const FileDef& f);

bool file_exists(const std::string& path);
// True when `path` exists and may be written: the process has write access and the file has a
// write permission bit at all (a read-only file is refused even to the superuser).
[[nodiscard]] bool writable_file(const std::string& path, std::string& error);

// Writes `bytes` to path + ".tmp", syncs it and renames it over `path`.
[[nodiscard]] bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                                         std::string& error);
// Copies `from` to `to` (created or truncated) and syncs it; false with `error` on any failure.
[[nodiscard]] bool copy_file(const std::string& from, const std::string& to, std::string& error);
// Reads a whole file.
[[nodiscard]] bool read_whole_file(const std::string& path, std::string& out, std::string& error);

}  // namespace orvandel_tool
