// Ordering of field values by type, and collation of character values through the country table.
//
// Used by the key index (order of key slots), by set maintenance (sorted sets) and by the query
// side (key conditions, partial keys). A value is the raw bytes of a field as they lie in a record
// or in a key slot: integers and floats little-endian, database addresses as 8 little-endian
// bytes, character fields as bytes.
//
// Comparison by field type (n = product of the non-zero dimensions, 1 if none; elements compared
// in order, the first difference decides):
//
//   c with a second dimension      memcmp over the field length
//   c without dimensions           one character, unsigned
//   c with one dimension           strncmp over the field length, or the country-table
//                                  collation while a country table is active
//   s                              16-bit, signed (unsigned with field flag 4)
//   i                              32-bit, signed (unsigned with flag 4)
//   l                              by the field's length: 4 bytes 32-bit, 8 bytes 64-bit
//   f / F                          32 / 64-bit floating point (NaN sorts after every number)
//   d                              database address: file byte unsigned, then slot
//   g                              the member fields that follow the group (flag 2), in order,
//                                  per element of the group
//   k                              the components of the compound key in key-table order
//   other                          equal
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/io/db_global.h"

// Deepest nesting of groups inside compound keys that fldcmp follows (deeper: compared as equal
// bytes); the dictionary compiler produces at most a compound key over groups.
inline constexpr int kMaxFieldNesting = 4;

// Compares the values a and b of the global field `field` (index into db_global.field_table).
// Reads at most the field's length from each. Returns <0, 0 or >0. A field index outside the table
// compares as equal.
int fldcmp(int field, const void* a, const void* b);
// The same for an entry of db_global.field_table (groups need the entries that follow it).
int fldcmp(const FieldEntry* field, const void* a, const void* b);

// Two int16 values in memory.
int SHORTcmp(const void* a, const void* b);
// Two DB_ADDR values in memory: file number (top byte) unsigned, then slot.
int ADDRcmp(const void* a, const void* b);
// The same for two 8-byte little-endian address images (key slots, records).
int addr_cmp_le(const unsigned char* a, const unsigned char* b);

// Collation of two strings of at most n bytes through a country table of kCountryTableEntries
// entries (filled by d_mapchar, orvan.ctb or option 8). Returns <0, 0, >0.
int ctb_strncmp(const CountryEntry* table, const unsigned char* a, const unsigned char* b,
                size_t n);

// Writes the smallest (maximum false) or largest (maximum true) value of the field into out,
// field length bytes. Groups and compound keys get the extreme of every member or component;
// a descending component of a compound key gets the opposite extreme of its own type, so that the
// result, given to d_keyfind as it stands, sorts first (or last) among the key's values. Types
// without an extreme leave their bytes zero and make the result false.
//
//   f, F   -2^63 / 2^63              d   0 / all bits set
//   c      all bytes 0 / all bytes 127 (the last byte 0 without a second dimension)
//   s,i,l  signed minimum / maximum by length; unsigned 0 / all bits set
bool fld_extreme(int field, bool maximum, unsigned char* out);
