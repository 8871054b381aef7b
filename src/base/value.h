// Typed values of the query side.
//
// Every value the query tool computes, compares, groups, sorts or prints is one QueryValue: the
// value word (a 32-bit or 64-bit integer, a double, a database address or a text pointer), and,
// for text, the size of its buffer and who owns the characters. ExternalValue is the 16-byte form
// of a value handed to calling programs (q_nextval) and to the procedure-call routine q_function.
#pragma once

#include <cstdint>

// Type codes of QueryValue::type.
inline constexpr unsigned char kValNone = 0;      // no value: nothing found, or no defined result
inline constexpr unsigned char kValInt = 1;       // 32-bit signed integer
inline constexpr unsigned char kValLong = 2;      // 64-bit signed integer
inline constexpr unsigned char kValDouble = 3;    // double
inline constexpr unsigned char kValText = 4;      // NUL-terminated text (value.sval)
inline constexpr unsigned char kValDbAddr = 5;    // database address (value.dba)
inline constexpr unsigned char kValError = 6;     // result of a division by zero, value 0
inline constexpr unsigned char kValNull = 7;      // the NULL literal of the query language
inline constexpr unsigned char kValUInt = 8;      // 32-bit integer read from an unsigned field
inline constexpr unsigned char kValULong = 9;     // 64-bit integer read from an unsigned field
inline constexpr unsigned char kValUDouble = 10;  // a double marked unsigned: treated as a double
// Highest type code a value may carry; anything above is not a value and is never dereferenced.
inline constexpr unsigned char kValLastType = kValUDouble;
// Codes above kValNull are the unsigned forms of code - kUnsignedOffset.
inline constexpr unsigned char kUnsignedOffset = 7;

// Storage kinds of a text value (QueryValue::storage).
inline constexpr char kStoreNone = 0;
inline constexpr char kStoreOwned = 'd';    // buffer from q_alloc, owned by the value
inline constexpr char kStoreRecord = 's';   // text lies in a record buffer read from the database
inline constexpr char kStoreField = 'f';    // text lies in a field's storage
inline constexpr char kStoreLiteral = 'l';  // text is a literal of the parsed statement

union QueryValueWord {
    int32_t ival;    // type 1 (and 8, read as unsigned through uval)
    uint32_t uval;   // type 8
    int64_t lval;    // type 2 (and 9, read as unsigned through ulval)
    uint64_t ulval;  // type 9
    double dval;     // type 3
    uint64_t dba;    // type 5: file number in the top 8 bits, slot in the low 56 bits
    char* sval;      // type 4
};
static_assert(sizeof(QueryValueWord) == 8);

struct QueryValue {
    QueryValueWord value;  // zero-initialised: lval = 0
    int32_t capacity;      // text only: size of the text buffer (length + 1)
    char storage;          // text only: kStoreOwned, kStoreRecord, kStoreField, kStoreLiteral or 0
    unsigned char type;    // type code above
};

// The external form of a value: bytes 0-7 the value word, byte 8 the letter of val_table.
struct ExternalValue {
    QueryValueWord value;
    char letter;
    char unused[7];
};
static_assert(sizeof(ExternalValue) == 16);

// External letters by type code 0 ... 5: 0, 'i', 'l', 'F', 'c', 'd'.
inline constexpr char val_table[6] = {0, 'i', 'l', 'F', 'c', 'd'};

// The type code with an unsigned form mapped to its signed one (8 -> 1, 9 -> 2, 10 -> 3), for
// typing. Values are mapped by value_map_unsigned (eval/values.h), which keeps a 32-bit unsigned
// value above INT32_MAX as a long.
constexpr unsigned char signed_type(unsigned char type) {
    return type > kValNull ? static_cast<unsigned char>(type - kUnsignedOffset) : type;
}
