// Opening the text files the query side reads (statement files, report forms).
#pragma once

#include <cstdio>
#include <string>

// Opens path for reading; null when it cannot be opened or is a directory (no text file).
std::FILE* open_text_file(const std::string& path);

// Opens path as open_text_file does; when that fails, tries once more with the file name (what
// follows the last '/') in lower case. The directory is kept as written: it names an existing
// folder, which may well have capital letters.
std::FILE* open_text_file_or_lower(const std::string& path);
