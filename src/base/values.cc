#include "base/values.h"

#include <cmath>
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "engine/store/key_compare.h"

namespace {

// Kinds that order against each other; values of different kinds order by kind.
constexpr int kKindNumber = 1;

int kind_of(unsigned char type) {
    switch (type) {
        case kValInt:
        case kValLong:
        case kValDouble:
        case kValUInt:
        case kValULong:
        case kValUDouble:
            return kKindNumber;
        default:
            return type;  // text 4, address 5, error 6, NULL 7, codes that are no type
    }
}

template <typename T>
int three_way(T x, T y) {
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Both operands are mapped numbers (types 1, 2, 3).
int compare_numbers(const QueryValue* a, const QueryValue* b) {
    if (a->type == kValDouble || b->type == kValDouble) {
        double x = 0, y = 0;
        (void)value_as_double(a, &x);
        (void)value_as_double(b, &y);
        // A NaN is neither below nor above anything: equal.
        return three_way(x, y);
    }
    const int64_t x = a->type == kValInt ? a->value.ival : a->value.lval;
    const int64_t y = b->type == kValInt ? b->value.ival : b->value.lval;
    return three_way(x, y);
}

int compare_texts(const QueryValue* a, const QueryValue* b) {
    const char* x = a->value.sval;
    const char* y = b->value.sval;
    if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
    const int c = std::strcmp(x, y);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool owns_text(const QueryValue* v) {
    return v->type == kValText && v->storage == kStoreOwned && v->value.sval != nullptr;
}

// The value word as the external form holds it, either way: an integer's 32 bits with the rest
// zero, the whole word of every other type.
QueryValueWord external_word(unsigned char type, const QueryValueWord& word) {
    if (type != kValInt) return word;
    QueryValueWord w{};
    w.ival = word.ival;
    return w;
}

// A number's value as T, its unsigned form mapped first: an int or a long converted, a double
// through from_double (which may refuse it); false for a value that is not a number.
template <typename T, typename FromDouble>
bool number_as(const QueryValue* v, T* out, FromDouble from_double) {
    QueryValue m = *v;
    value_map_unsigned(&m);
    switch (m.type) {
        case kValInt:
            *out = static_cast<T>(m.value.ival);
            return true;
        case kValLong:
            *out = static_cast<T>(m.value.lval);
            return true;
        case kValDouble:
            return from_double(m.value.dval, out);
        default:
            return false;
    }
}

int no_memory() {
    q_status = kErrNoMemory;
    return kErrNoMemory;
}

}  // namespace

int valcmp(QueryValue* a, QueryValue* b) {
    if (a->type == kValNone || b->type == kValNone) {
        const unsigned char other = a->type == kValNone ? b->type : a->type;
        if (other == kValNull) return 0;
        return static_cast<int>(a->type) - static_cast<int>(b->type);
    }
    const int ka = kind_of(a->type);
    const int kb = kind_of(b->type);
    if (ka != kb) return ka < kb ? -1 : 1;
    switch (ka) {
        case kKindNumber:
            value_map_unsigned(a);
            value_map_unsigned(b);
            q_status = 0;
            return compare_numbers(a, b);
        case kValText:
            return compare_texts(a, b);
        case kValDbAddr:
            return ADDRcmp(&a->value.dba, &b->value.dba);
        default:
            return 0;  // two error values, two NULL literals, the same unknown code
    }
}

int qvstrncpy(QueryValue* dst, const char* text, std::size_t length) {
    if (length > kMaxTextLength || (text == nullptr && length > 0)) return no_memory();
    const std::size_t needed = length + 1;
    if (owns_text(dst) && dst->capacity > 0 && static_cast<std::size_t>(dst->capacity) >= needed) {
        // text may lie inside this very buffer.
        if (length > 0) std::memmove(dst->value.sval, text, length);
        dst->value.sval[length] = '\0';
    } else {
        // Allocate before releasing: text may lie inside the buffer being replaced.
        auto* buffer = static_cast<char*>(q_alloc(needed));
        if (buffer == nullptr) return no_memory();
        if (length > 0) std::memcpy(buffer, text, length);
        buffer[length] = '\0';
        (void)qvstrfree(dst);
        dst->value.sval = buffer;
        dst->capacity = static_cast<int32_t>(needed);
        dst->storage = kStoreOwned;
    }
    dst->type = kValText;
    q_status = 0;
    return 0;
}

int qvstrcpy(QueryValue* dst, const char* text) {
    if (text == nullptr) {
        (void)qvstrfree(dst);
        dst->value.sval = nullptr;
        dst->capacity = 0;
        dst->storage = kStoreNone;
        dst->type = kValText;
        q_status = 0;
        return 0;
    }
    return qvstrncpy(dst, text, std::strlen(text));
}

int qvstrfree(QueryValue* v) {
    if (owns_text(v)) {
        q_free(v->value.sval);
        v->value.sval = nullptr;
        v->storage = kStoreNone;
        v->capacity = 0;
    }
    return 0;
}

int valcpy(QueryValue* dst, const QueryValue* src) {
    if (src->type == kValText && src->value.sval != nullptr && src->storage != kStoreField &&
        src->storage != kStoreLiteral) {
        return qvstrcpy(dst, src->value.sval);
    }
    const QueryValue copy = *src;
    if (dst != src) (void)qvstrfree(dst);
    *dst = copy;
    q_status = 0;
    return 0;
}

void value_map_unsigned(QueryValue* v) {
    switch (v->type) {
        case kValUInt:
            if (v->value.uval > static_cast<uint32_t>(INT32_MAX)) {
                const uint32_t u = v->value.uval;
                v->value.lval = static_cast<int64_t>(u);
                v->type = kValLong;
            } else {
                v->type = kValInt;
            }
            break;
        case kValULong:
            v->type = kValLong;
            break;
        case kValUDouble:
            v->type = kValDouble;
            break;
        default:
            break;
    }
}

void neg_val(QueryValue* v) {
    value_map_unsigned(v);
    switch (v->type) {
        case kValInt:
            v->value.ival = static_cast<int32_t>(0u - static_cast<uint32_t>(v->value.ival));
            break;
        case kValLong:
            v->value.lval = static_cast<int64_t>(0u - static_cast<uint64_t>(v->value.lval));
            break;
        case kValDouble:
            v->value.dval = -v->value.dval;
            break;
        default:
            break;
    }
}

bool value_as_double(const QueryValue* v, double* out) {
    return number_as(v, out, [](double d, double* o) {
        *o = d;
        return true;
    });
}

bool value_as_long(const QueryValue* v, int64_t* out) {
    return number_as(v, out, [](double d, int64_t* o) {
        const double t = std::trunc(d);
        // -2^63 is exact as a double; 2^63 is the first value out of range.
        if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return false;
        *o = static_cast<int64_t>(t);
        return true;
    });
}

void to_external(const QueryValue* v, ExternalValue* out) {
    QueryValue m = *v;
    value_map_unsigned(&m);
    ExternalValue e{};
    e.value = external_word(m.type, m.value);
    e.letter = m.type < sizeof val_table ? val_table[m.type] : 0;  // no letter: none, NULL, error
    *out = e;
}

void from_external(const ExternalValue* in, QueryValue* out) {
    const ExternalValue e = *in;
    if (e.letter == val_table[kValText] && owns_text(out) && out->value.sval == e.value.sval) {
        out->type = kValText;  // the procedure handed back out's own buffer: out keeps it
        return;
    }
    (void)qvstrfree(out);
    QueryValue r{};
    // The type is the letter's place in val_table; a letter that is not there gives no value.
    const auto* letter =
        static_cast<const char*>(std::memchr(val_table + 1, e.letter, sizeof val_table - 1));
    if (letter != nullptr) {
        r.type = static_cast<unsigned char>(letter - val_table);
        r.value = external_word(r.type, e.value);
        if (r.type == kValText) r.storage = kStoreRecord;
    }
    *out = r;
}
