// Ordering, copying and conversion of QueryValues.
//
// Owns no state. Text ownership: a value of type 4 with storage 'd' owns its buffer (from q_alloc,
// capacity = length + 1) and gives it back through qvstrfree, or reuses/releases it when it is
// overwritten by qvstrcpy, qvstrncpy or valcpy. Storage 's', 'f' and 'l' never own their text.
//
// Unsigned forms (types 8 and 9, and 10 for a double) are mapped to their signed types before any
// comparison or arithmetic. A 32-bit unsigned value that does not fit a signed 32-bit integer
// becomes a long with the same value, so that it neither compares nor adds as a negative number;
// a 64-bit unsigned value keeps its 64 bits as a long (values above 2^63 - 1 read as negative,
// as all 64-bit results wrap).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/value.h"

// Longest text a value can hold: its capacity (length + 1) must fit the int32 capacity word.
inline constexpr std::size_t kMaxTextLength = INT32_MAX - 1;

// Order of two values: negative, 0 or positive.
//  - A missing value (type 0) equals the NULL literal (7); against anything else the result is
//    type(a) - type(b): a missing value sorts before every present one; two missing are equal.
//  - Two texts: strcmp (bytes unsigned); a missing text pointer sorts first, two missing equal.
//  - Two database addresses: file number, then slot (ADDRcmp).
//  - Two numbers (types 1, 2, 3 and their unsigned forms): the unsigned forms of both operands
//    are mapped in place (see above), q_status = 0, and the result is -1, 0 or 1; an integer
//    compared with a double is converted to double; a NaN is equal to everything.
//  - Values of different kinds order by kind: numbers, text, database address, error value,
//    NULL literal, then codes that are no type at all (by code). Two error values, two NULL
//    literals or two equal unknown codes are equal.
int valcmp(QueryValue* a, QueryValue* b);

// Copies src into dst. A text of src with a present pointer and storage other than 'f' and 'l'
// is copied into dst's own buffer (qvstrcpy); anything else, including a text with storage 'f'
// or 'l' or without pointer, is copied as it stands (the text is shared) after dst's owned text
// is released. dst may be src. Returns 0, or 14 with dst unchanged; sets q_status.
[[nodiscard]] int valcpy(QueryValue* dst, const QueryValue* src);

// Makes dst the text `text`, owned by dst: dst's own buffer is reused when its capacity holds
// the text, otherwise a new one of strlen + 1 bytes is allocated and the old one released. text
// may point into dst's own buffer. A null text makes dst a missing text (type 4, null pointer,
// storage 0). Returns 0, or 14 with dst unchanged (no memory, or a text longer than
// kMaxTextLength); sets q_status.
[[nodiscard]] int qvstrcpy(QueryValue* dst, const char* text);

// The same for the `length` bytes at text, which need not be NUL-terminated (a record field,
// a part of a text); dst gets them followed by a NUL. A length above kMaxTextLength is refused
// with 14 before text is read. text may be null only when length is 0.
[[nodiscard]] int qvstrncpy(QueryValue* dst, const char* text, std::size_t length);

// Releases an owned text (type 4, storage 'd', pointer present) and leaves v a missing text
// (null pointer, storage 0, capacity 0). Any other value is left alone. Returns 0.
int qvstrfree(QueryValue* v);

// Maps an unsigned form in place to its signed type (8 -> 1, or 2 when the value is above
// INT32_MAX; 9 -> 2; 10 -> 3). Other values are left alone.
void value_map_unsigned(QueryValue* v);

// Negates a number in place: integers (wrapping in their width), longs (wrapping) and doubles
// change sign; an unsigned form becomes the signed type holding the negated value. Missing,
// text, address, error and NULL values are left as they are.
void neg_val(QueryValue* v);

// The value of a number (types 1, 2, 3 and their unsigned forms) as a double; false for any
// other type (out untouched).
[[nodiscard]] bool value_as_double(const QueryValue* v, double* out);
// The value of an integer or long (and their unsigned forms) as a 64-bit signed integer; a
// double is truncated toward zero when it lies in range. False for anything else (a NaN or
// out-of-range double, text, address, missing, error, NULL): out untouched.
[[nodiscard]] bool value_as_long(const QueryValue* v, int64_t* out);

// The external form of v: types 1 and 8 as 'i' (4 bytes; an unsigned value above INT32_MAX as
// 'l'), 2 and 9 as 'l', 3 and 10 as 'F', 4 as 'c' (the text pointer, shared), 5 as 'd'. Any other
// value passes its value word unchanged with letter 0. Bytes 9-15 are zero.
void to_external(const QueryValue* v, ExternalValue* out);

// The value of an external form: 'i' type 1, 'l' type 2, 'F' type 3, 'c' text (shared, storage
// 's'), 'd' type 5; any other letter gives a missing value. out's owned text is released first,
// unless the external text is that very buffer, which out then keeps owning.
void from_external(const ExternalValue* in, QueryValue* out);
