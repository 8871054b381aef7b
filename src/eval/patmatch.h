// Pattern matching for LIKE / CONTAINS and the statement editor's history search.
//
// A pattern matches the whole text. qwildall stands for any run of characters (also none),
// qwildone for exactly one character; a backslash makes the next pattern character literal (a
// backslash that ends the pattern stands for itself). All other characters compare byte for byte.
#pragma once

inline constexpr char qwildall = '*';
inline constexpr char qwildone = '?';

// 1 when text matches pattern, 0 when not, -1 when either is null.
int q_patmatch(const char* text, const char* pattern);
