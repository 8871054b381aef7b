// Small constructors of QueryValues for the value tests.
#pragma once

#include <cstdint>

#include "base/value.h"

namespace value_builders {

inline QueryValue none() {
    return QueryValue{};
}

// Everything but the type stays zero, which suffices for kinds that carry no data, such as the
// error and the NULL literal.
inline QueryValue typed(unsigned char type) {
    QueryValue v{};
    v.type = type;
    return v;
}

inline QueryValue int_val(int32_t x) {
    QueryValue v{};
    v.value.ival = x;
    v.type = kValInt;
    return v;
}

inline QueryValue long_val(int64_t x) {
    QueryValue v{};
    v.value.lval = x;
    v.type = kValLong;
    return v;
}

inline QueryValue double_val(double x) {
    QueryValue v{};
    v.value.dval = x;
    v.type = kValDouble;
    return v;
}

inline QueryValue uint_val(uint32_t x) {
    QueryValue v{};
    v.value.uval = x;
    v.type = kValUInt;
    return v;
}

inline QueryValue ulong_val(uint64_t x) {
    QueryValue v{};
    v.value.ulval = x;
    v.type = kValULong;
    return v;
}

inline QueryValue udouble_val(double x) {
    QueryValue v = double_val(x);
    v.type = kValUDouble;
    return v;
}

// Takes the address already packed, record number in the top 8 bits: (1 << 56) | 5 stands for 1:5.
inline QueryValue dba_val(uint64_t x) {
    QueryValue v{};
    v.value.dba = x;
    v.type = kValDbAddr;
    return v;
}

// A text that the value does not own (storage 'l' by default).
inline QueryValue text_val(const char* text, char storage = kStoreLiteral) {
    QueryValue v{};
    // The pointer is stored as given, so the text must outlive the value.
    v.value.sval = const_cast<char*>(text);
    // A null text has no storage whatever the caller passed, yet its type stays kValText, unlike
    // none().
    v.storage = text == nullptr ? kStoreNone : storage;
    v.type = kValText;
    return v;
}

inline QueryValue error_val() {
    return typed(kValError);
}
inline QueryValue null_literal() {
    return typed(kValNull);
}

}  // namespace value_builders
