// Display formats: how one column, field statement or value is shown.
//
// Owns the DisplayFormat record, the default formats of a dictionary field (qfldfmt), of a value
// (qvalfmt), the parser of numeric pictures (qnumfmt) and the
// format combination table fmt_table that decides the format letter of an expression built from
// two operands.
#pragma once

#include <cstdint>

#include "base/display_format.h"
#include "base/value.h"

struct FieldEntry;  // dictionary field (engine dictionary tables)

// Default widths.
inline constexpr int32_t kIntWidth = 8;
inline constexpr int32_t kUnsignedIntWidth = 10;
inline constexpr int32_t kLongWidth = 10;
inline constexpr int32_t kDoubleWidth = 20;
inline constexpr int32_t kDoubleDecimals = 6;
inline constexpr int32_t kFieldDbAddrWidth = 12;
inline constexpr int32_t kValueDbAddrWidth = 14;

// Default format of a dictionary field from its type letter, length in bytes and unsigned flag:
// 'F'/'f' right 20 with 6 decimals; 'c' left with the field length; 'd' left 12; 'i'/'s' right 8
// (10 unsigned); 'l' right 10. Decimals 0 except for floating types, picture plain, no
// translation. Any other letter: q_status = 48 ("invalid expression"), returned, format unchanged.
// Returns 0 on success.
int qfldfmt_of(char field_type, int32_t length, bool is_unsigned, DisplayFormat* format);
// The same for a dictionary field entry (type letter, length, flag 4 = unsigned).
int qfldfmt(const FieldEntry* field, DisplayFormat* format);

// Default format of a value by its type: 1 -> 'i' right 8; 2 -> 'l' right 10; 3 -> 'F' right 20
// with 6 decimals; 4 -> 'c' left, width = text length; 5 -> 'd' left 14. The translation is
// cleared; for any other type the format type stays 0 (open).
void qvalfmt(const QueryValue* value, DisplayFormat* format);

// Parses a numeric picture: '#' [ qnumsep '#' ] [ qdecimal { '#' } ] [ 'E' ]. Sets kind to
// kPicPlain, kPicComma (separator present) or kPicExponent ('E' present, wins over the
// separator) and decimals to the number of '#' after the decimal point. Returns 0, or 90
// ("invalid numeric format spec.") stored in q_status, outputs untouched.
int qnumfmt(const char* picture, char* kind, int32_t* decimals);

// Format combination table, indexed in the order of fmt_table_letters; 0 means the two letters
// cannot be combined (query error 4).
inline constexpr char fmt_table_letters[] = "ilFXMcDTd";
extern const char fmt_table[9][9];
// The combined letter of two format letters ('s' looked up as 'i', 'f' as 'F'); 0 when the
// pair cannot be combined or a letter is not in the table.
char fmt_combine(char a, char b);
