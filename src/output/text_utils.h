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
