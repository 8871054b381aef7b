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

// ---- replacing all files of a database as one step -------------------------------------------
// load and init build every new file beside the old one, under the old name + `suffix`. To put
// them in place, replace_database_files syncs the new files (several at once, on threads of their
// own), writes the marker NAME.replacing
// next to the dictionary (atomically: it holds the suffix), renames the new files over the old
// ones and removes the marker. A run interrupted anywhere after the marker exists is completed by
// finish_replacement, which every command that works on a database calls first: it renames the
// new files that are still there and removes the marker. Before the marker exists nothing of the
// database has changed.
std::string replacement_marker_path(const std::string& db_name);
[[nodiscard]] bool write_replacement_marker(const std::string& db_name, const std::string& suffix,
                                            std::string& error);
[[nodiscard]] bool replace_database_files(const std::string& db_name, const Dictionary& dict,
                                          const std::string& suffix, std::string& error);
// Every command that works on a database first locks it (the lock file NAME.lock next to the
// dictionary, a whole-file fcntl write lock held until the process ends), so that two commands
// never work on one database at once: a second one says whose work it waits for, then waits.
// note_command_line gives the text by which this process's work is named to the others.
void note_command_line(const std::string& text);
std::string database_lock_path(const std::string& db_name);
[[nodiscard]] bool lock_database(const std::string& db_name, std::string& error);
// settle_database, for a command about to work on db_name: locks the database, finishes an
// interrupted replacement (noted on standard error) and removes the stale copies (FILE.load,
// FILE.init) that an interrupted command left behind.
[[nodiscard]] bool settle_database(const std::string& db_name, const Dictionary& dict,
                                   std::string& error);
// Completes an interrupted replacement (nothing to do without a marker). *finished tells whether
// there was one. False with `error` when a rename fails or the marker is damaged.
[[nodiscard]] bool finish_replacement(const std::string& db_name, const Dictionary& dict,
                                      bool* finished, std::string& error);

}  // namespace orvandel_tool
