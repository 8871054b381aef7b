// The CSV columns of a record type and the conversion of field values between text and the bytes
// a record holds (little-endian integers and floats, NUL-padded text).
//
// Columns: one per stored element of every data field, in field order. A plain field is one
// column named after it. Arrays get one column per element, named with subscripts from 0
// ("scores[3]", "grid[1][2]"); for character fields the last dimension is the text length, so
// `char lines[4][40]` is four text columns lines[0]..lines[3]. Struct members are columns of
// their own (the struct itself is not), with the struct's subscripts first. Compound keys have
// no column: they are built from their components.
//
// Text forms:
//   char x          one character, or empty for the NUL character
//   char x[N]       up to N-1 bytes (the stored text always ends with a NUL)
//   short/int/long  decimal, with range checks (unsigned: no sign); int and long also take a
//                   date YYYY-MM-DD, stored as year*10000 + month*100 + day
//   float/double    decimal or exponent notation, finite, within the type's range
//   db_addr         FILE:SLOT, or 0 for the null address
//   an empty cell   zero (the empty text)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvandel/dictionary.h"

namespace orvandel_tool {

struct Column {
    std::string name;  // header text, lower case
    int field = 0;     // dictionary field index
    int offset = 0;    // byte offset of the element within the record slot
    int length = 0;    // bytes of the element (text: the text capacity including its NUL)
    char type = 'c';
    bool is_unsigned = false;
    bool text = false;  // a character string (char with at least one dimension)
};

// Columns of record type `rec` in field order.
std::vector<Column> record_columns(const Dictionary& dict, int rec);

// Converts `text` into the element bytes at `out` (column.length bytes, all written). Returns
// false with a message in `error` when the text does not fit the column.
[[nodiscard]] bool parse_value(const Column& column, std::string_view text, uint8_t* out,
                               std::string& error);

// Appends the text form of the element bytes at `in` to `out`.
void format_value(const Column& column, const uint8_t* in, std::string& out);

// Column describing a whole key field (a plain, non-array field), for owner key values.
// False when the field has no single text form (arrays, groups, compound keys).
bool key_column(const Dictionary& dict, int field, Column& column);

// The key by which members name their owner of record type `rec` in CSV: its first unique key
// that is a plain field (not optional if there is such a key); -1 when it has none.
int owner_name_key(const Dictionary& dict, int rec);

// ISO date YYYY-MM-DD -> year*10000 + month*100 + day; false if `text` is not a valid date.
bool parse_iso_date(std::string_view text, int64_t& packed);

}  // namespace orvandel_tool
