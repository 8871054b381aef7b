// Opening the text files the query side reads (statement files, report forms).
#pragma once

#include <cstdio>
#include <string>

// Opens path for reading; null when it cannot be opened or is a directory (no text file).
std::FILE* open_text_file(const std::string& path);
