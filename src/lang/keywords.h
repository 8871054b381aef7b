// Keywords and function names of the query language.
//
// `keywords` is the table of the 105 reserved words with their token numbers (tokens.h), sorted
// by name in byte order for binary search; synonyms appear under each name with the same
// number. `fcntab` names the built-in functions with their class letter (c calculation /
// aggregate, D date function, z text function) and function letter.
#pragma once

#include <cstdint>

inline constexpr int kKeywordCount = 105;
inline constexpr int kFunctionCount = 13;

struct KeywordEntry {
    int32_t token;
    const char* name;
};

struct FunctionEntry {
    const char* name;
    char fclass;  // 'c' calculation, 'D' date function, 'z' text function
    char fcode;   // function letter
};

extern const KeywordEntry keywords[kKeywordCount];
extern const FunctionEntry fcntab[kFunctionCount];

// The token number of an upper-case word: its keyword's number; otherwise TK_FUNCNAME when it
// names a function of fcntab, else TK_NAME. A null word is TK_NAME.
int qlookup(const char* word);

// Looks a function name up in fcntab (exact comparison). Found: stores the class and function
// letters (either pointer may be null) and returns 0. Not found: returns 56 ("invalid
// calculation function") and stores it in q_status.
[[nodiscard]] int qfindfcn(const char* name, char* fclass, char* fcode);

// The first keyword-table name of a keyword token number (for ASC/ASCENDING etc. the name that
// sorts first), or null when the number is no keyword.
const char* qkeyword_name(int token);
