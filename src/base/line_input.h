// Reading one line of statement input (the terminal or a pipe, statement files) into a buffer.
//
// Like fgets, except that a NUL byte in the input is read as a blank: the C string the line
// becomes would otherwise end at the NUL and silently lose the rest of the line.
#pragma once

#include <cstdio>

// Reads at most size - 1 bytes of stream into line, up to and including a newline, and
// terminates it. Returns line, or null when nothing could be read (end of input, or an error
// before the first byte: ferror and errno tell which, as for fgets).
char* read_input_line(char* line, int size, std::FILE* stream);
