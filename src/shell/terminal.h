// The terminal side of the kestrune program: line editing with a history kept across runs
// (libedit), and the terminal's size as the default line width and page length. Used only when
// a person sits at a terminal; piped and scripted runs never come here and read and print
// exactly as without it.
//
// Line editing is on when standard input and standard output are both terminals. Every line it
// returns still goes through the statement editor (getstmt), which installs it through
// editor_state.line_reader; the interface commands and continuation lines work as on any input.
//
// History file: KESTRUNE_HISTORY names it; otherwise ~/.kestrune_history (none without HOME).
// It keeps the last kHistoryFileLines lines entered (consecutive repeats once), each line added
// as it is entered to what the file holds then (sessions side by side all keep their lines), and
// is private to its owner (mode 0600). A history file that cannot be read or
// written leaves editing on, without history kept; so does one that is not a regular file
// (KESTRUNE_HISTORY=/dev/null keeps none) or a file of other text, which is never overwritten.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kHistoryFileLines = 500;

// Starts line editing when standard input and output are terminals: loads the history and
// installs the terminal line reader into the statement editor. Returns true when it did.
bool terminal_editing_start(const char* program_name);

// Writes the history and gives the terminal back; nothing when editing was not started.
void terminal_editing_stop();

// The history file that line editing uses ("" when there is none).
std::string terminal_history_path();

// When standard output is a terminal of known size, makes its size the default line width and
// page length (the width at most 511) unless a SET WIDTH or SET LENGTH statement gave them.
// Called before every statement, so that a resized window is followed.
void terminal_size_defaults();
