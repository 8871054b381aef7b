// Small text utilities of the output code: filling, justifying, centring, overlaying and case
// shifting of NUL-terminated byte strings. Each works in place and returns its destination.
// The caller provides room: a destination written with width n must hold at least n + 1 bytes.
// A negative n is treated as 0.
#pragma once

// If s is shorter than n, appends ch up to length n; then terminates s at n (a longer text is cut).
char* padtext(char* s, char ch, int n);
// Copies at most n characters of s into d, fills the rest of the n positions with NUL and
// terminates d at n.
char* ljtext(char* d, const char* s, int n);
// Writes n - strlen(s) blanks (none when negative), then the characters of s while the position
// is below n; terminates. A text longer than n keeps its first n characters.
char* rjtext(char* d, const char* s, int n);
// As rjtext with (n - strlen(s)) / 2 leading blanks; no trailing blanks are written.
char* ctrtext(char* d, const char* s, int n);
// For each position below both lengths where a holds a blank, takes b's character.
char* mrgtext(char* a, const char* b);
// Lower-case letters to upper case (C locale); null or empty text is returned unchanged.
char* upshift(char* s);
// Upper-case letters to lower case (C locale); null or empty text is returned unchanged.
char* downshift(char* s);

// --- Display width of text ---
//
// When the user's locale (the first of LC_ALL, LC_CTYPE and LANG that is set and not empty)
// names UTF-8, the output code counts and cuts text by display width: a character of valid
// UTF-8 takes the columns the C library gives it in that locale (a wide CJK character 2, a
// combining mark 0), every byte that does not begin a valid character counts as one column, and
// no cut splits a character. Otherwise (the C locale, or no UTF-8 locale set) a byte is a
// column, exactly as the functions above count.

#include <cstddef>

struct TextWidthState {
    bool utf8 = false;  // count by display width
};
extern TextWidthState text_width_state;

// Decides the counting from the environment (LC_ALL, LC_CTYPE, LANG); returns whether it is by
// display width. text_width_from_locale does the same with the three values given (null: not
// set).
bool text_width_from_environment();
bool text_width_from_locale(const char* lc_all, const char* lc_ctype, const char* lang);
// Back to counting bytes (for tests).
void reset_text_width();

// The bytes of the character at s (n > 0 bytes available) and, in *columns, its width.
std::size_t text_cell(const char* s, std::size_t n, int* columns);
// Columns of the n bytes of s.
int text_columns(const char* s, std::size_t n);
// Bytes of the longest start of s (n bytes) that fits in columns columns without splitting a
// character (a character of width 0 after the last one that fits is kept with it); *used (when
// not null) gets the columns those bytes take.
std::size_t text_cut(const char* s, std::size_t n, int columns, int* used);
// The largest cut <= limit of s (n bytes) that splits no character (limit >= n: n).
std::size_t text_boundary(const char* s, std::size_t n, std::size_t limit);
// The byte offset in s (n bytes) where column column begins (n when s is narrower).
std::size_t text_column_offset(const char* s, std::size_t n, int column);
// Ends s after its first columns columns (no character split).
void text_cut_columns(char* s, int columns);
// Writes s fitted into columns columns into d (size bytes, size > 0): cut as text_cut does,
// placed by justification (kJustLeft/blank/0 left, R right, C centre) and filled with blanks
// to the full width; the bytes do not go past size - 1. Returns the bytes written.
std::size_t text_fit(char* d, std::size_t size, const char* s, int columns, char justification);
// As mrgtext, by columns: where a (size bytes of room) shows blanks under a character of b,
// that character takes their place.
char* text_merge(char* a, std::size_t size, const char* b);
// The letters of s in upper (or lower) case as the C library maps them in the user's locale;
// a letter whose other case takes a different number of bytes stays as it is. With counting by
// bytes, upshift / downshift.
char* text_upshift(char* s);
char* text_downshift(char* s);
// Characters of s: with counting by display width each valid UTF-8 character and each other
// byte counts one; else the bytes.
std::size_t text_length(const char* s);
