// The display format record: how one column, field statement or value is shown (format letter,
// justification, picture, decimals, width, translation). The parsed query, the catalogue's field
// statements and the output code all carry it; output/formats.h builds and combines formats.
#pragma once

#include <cstdint>

struct TranslationList;  // coded-value or translate list of a field statement
                         // (base/query_structs.h)

// Format type letters.
inline constexpr char kFmtInt = 'i';
inline constexpr char kFmtShort = 's';
inline constexpr char kFmtLong = 'l';
inline constexpr char kFmtDouble = 'F';
inline constexpr char kFmtFloat = 'f';
inline constexpr char kFmtFixed = 'X';
inline constexpr char kFmtMoney = 'M';
inline constexpr char kFmtChar = 'c';
inline constexpr char kFmtDate = 'D';
inline constexpr char kFmtTime = 'T';
inline constexpr char kFmtDbAddr = 'd';

// Justification letters (a blank or 0 also means left).
inline constexpr char kJustLeft = 'L';
inline constexpr char kJustRight = 'R';
inline constexpr char kJustCentre = 'C';

// Numeric picture kinds (0 also means plain).
inline constexpr char kPicPlain = 'p';
inline constexpr char kPicComma = 'c';
inline constexpr char kPicExponent = 'e';

struct DisplayFormat {
    char type;                     // format type letter; 0 = not yet decided
    char justification;            // kJustLeft, kJustRight, kJustCentre; blank or 0 = left
    char picture;                  // kPicPlain, kPicComma, kPicExponent; 0 = plain
    int32_t decimals;              // digits after the point; for 'D' the date format number
    int32_t width;                 // display width in characters
    TranslationList* translation;  // coded values / translation of a field statement; not read here
};
