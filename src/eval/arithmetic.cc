/*
 * Adds, subtracts, multiplies, divides and averages query values, choosing the result's type from
 * the types of the operands. The four operations share one dispatcher, which maps unsigned forms
 * on local copies, tests for a zero divisor and then passes numeric pairs to the integer or the
 * double routine. Address pairs and missing operands it settles itself. Computed results are
 * written through store, which releases the text held by the result before overwriting it.
 * q_status is reset on each entry, and division by zero is the one error raised here.
 */
#include "eval/arithmetic.h"

#include "base/query_status.h"
#include "base/values.h"

namespace {

enum class Op { kAdd, kSub, kMult, kDiv };

bool is_integer(unsigned char type) {
    return type == kValInt || type == kValLong;
}
// Unsigned types are not recognised, so value_map_unsigned must run first.
bool is_number(unsigned char type) {
    return is_integer(type) || type == kValDouble;
}

// Any type but kValInt is read as a 64-bit integer, so the caller must have checked the type.
int64_t as_long(const QueryValue& v) {
    return v.type == kValInt ? v.value.ival : v.value.lval;
}
double as_double(const QueryValue& v) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return v.type == kValDouble ? v.value.dval : static_cast<double>(as_long(v));
}

// Two's-complement wrapping without signed overflow.
int32_t wrap32(int64_t v) {
    // Keeps the low 32 bits: 2147483647 - (-1) is 2147483648 in 64 bits and comes back as
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
int64_t wrap64(uint64_t v) {
    return static_cast<int64_t>(v);
}

bool is_zero_divisor(const QueryValue& divisor) {
    switch (divisor.type) {
        case kValInt:
            return divisor.value.ival == 0;
        case kValLong:
            return divisor.value.lval == 0;
        case kValDouble:
            return divisor.value.dval == 0.0;
        default:
            // Other types are not zero divisors; such a pair goes on to the rules for missing and
            // unmatched operands.
            return false;
    }
}

// Stores a computed value in result, releasing the text result owned.
void store(QueryValue* result, unsigned char type, QueryValueWord word) {
    (void)qvstrfree(result);
    result->value = word;
    // No capacity and no storage mark the result as owning no text, so a later release has nothing
    // to free.
    result->capacity = 0;
    result->storage = kStoreNone;
    result->type = type;
}

void store_null(QueryValue* result) {
    QueryValueWord zero{};
    zero.lval = 0;
    // The type is kValNone, a missing value, and not kValNull, the NULL literal.
    store(result, kValNone, zero);
}

int integer_pair(Op op, const QueryValue& a, const QueryValue& b, QueryValue* result) {
    const int64_t x = as_long(a);
    const int64_t y = as_long(b);
    QueryValueWord w{};
    if (a.type == kValInt && b.type == kValInt) {
        // 32-bit operands: sums and products are exact in 64 bits; differences and quotients
        // stay 32-bit integers and wrap.
        switch (op) {
            case Op::kAdd:
                w.lval = x + y;
                store(result, kValLong, w);
                break;
            case Op::kSub:
                // Clears the whole word before its 32-bit member is set, leaving no stray bits
                // beside it.
                w.lval = 0;
                w.ival = wrap32(x - y);
                store(result, kValInt, w);
                break;
            case Op::kMult:
                w.lval = x * y;
                store(result, kValLong, w);
                break;
            case Op::kDiv:
                w.lval = 0;
                // The caller has ruled out y == 0. Dividing in 64 bits keeps INT32_MIN / -1
                // defined: it gives 2147483648, which wraps to INT32_MIN.
                w.ival = wrap32(x / y);
                store(result, kValInt, w);
                break;
        }
        return 0;
    }
    // Signed overflow is undefined in C++, so sums, differences and products are formed on
    // unsigned copies, which give the same bits.
    const uint64_t ux = static_cast<uint64_t>(x);
    const uint64_t uy = static_cast<uint64_t>(y);
    switch (op) {
        case Op::kAdd:
            w.lval = wrap64(ux + uy);
            break;
        case Op::kSub:
            w.lval = wrap64(ux - uy);
            break;
        case Op::kMult:
            w.lval = wrap64(ux * uy);
            break;
        case Op::kDiv:
            // INT64_MIN / -1 does not fit and would be undefined, so division by -1 is done as an
            // unsigned negation; 7 / -1 still gives -7.
            w.lval = y == -1 ? wrap64(0u - ux) : x / y;
            break;
    }
    store(result, kValLong, w);
    return 0;
}

int double_pair(Op op, const QueryValue& a, const QueryValue& b, QueryValue* result) {
    const double x = as_double(a);
    const double y = as_double(b);
    QueryValueWord w{};
    switch (op) {
        case Op::kAdd:
            w.dval = x + y;
            break;
        case Op::kSub:
            w.dval = x - y;
            break;
        case Op::kMult:
            w.dval = x * y;
            break;
        case Op::kDiv:
            w.dval = x / y;
            break;  // y is not zero: tested before
    }
    store(result, kValDouble, w);
    return 0;
}

int arithmetic(Op op, const QueryValue* a, const QueryValue* b, QueryValue* result) {
    q_status = 0;
    // Work on mapped copies: result may be a or b, and the operands stay as they were.
    QueryValue x = *a;
    QueryValue y = *b;
    value_map_unsigned(&x);
    value_map_unsigned(&y);

    // Tested after the mapping, so that unsigned zeros are caught too, and before integer_pair,
    // where a zero divisor would be undefined.
    if (op == Op::kDiv && is_zero_divisor(y)) {
        QueryValueWord zero{};
        zero.lval = 0;
        store(result, kValError, zero);
        q_status = kErrDivideByZero;
        return kErrDivideByZero;
    }
    if (is_number(x.type) && is_number(y.type)) {
        // One double makes the whole operation double, so integer_pair sees integers only.
        if (x.type == kValDouble || y.type == kValDouble) return double_pair(op, x, y, result);
        return integer_pair(op, x, y, result);
    }
    const bool additive = op == Op::kAdd || op == Op::kSub;
    if (additive && x.type == kValDbAddr && y.type == kValDbAddr) {
        QueryValueWord w{};
        w.dba = op == Op::kAdd ? x.value.dba + y.value.dba : x.value.dba - y.value.dba;
        store(result, kValDbAddr, w);
        return 0;
    }
    // When both are missing this line applies, and the result is a copy of the missing a.
    if (additive && y.type == kValNone) return valcpy(result, &x);
    if (additive && x.type == kValNone) return valcpy(result, &y);
    store_null(result);
    return 0;
}

}  // namespace

int add_val(const QueryValue* a, const QueryValue* b, QueryValue* result) {
    return arithmetic(Op::kAdd, a, b, result);
}

int sub_val(const QueryValue* a, const QueryValue* b, QueryValue* result) {
    return arithmetic(Op::kSub, a, b, result);
}

int mult_val(const QueryValue* a, const QueryValue* b, QueryValue* result) {
    return arithmetic(Op::kMult, a, b, result);
}

int div_val(const QueryValue* a, const QueryValue* b, QueryValue* result) {
    return arithmetic(Op::kDiv, a, b, result);
}

int avg_val(const QueryValue* sum, int64_t count, unsigned char type, QueryValue* result) {
    q_status = 0;
    QueryValue total = *sum;
    value_map_unsigned(&total);
    // Also guards the divisions below: count is at least 1 from here on, so neither a zero nor a
    // -1 divisor can occur.
    if (count <= 0 || !is_number(total.type)) {
        store_null(result);
        return 0;
    }
    QueryValueWord w{};
    if (total.type == kValDouble) {
        w.dval = total.value.dval / static_cast<double>(count);
        store(result, kValDouble, w);
        return 0;
    }
    // A sum of -7 over 2 values gives -3, not -4.
    const int64_t mean = as_long(total) / count;  // C++ division truncates toward zero
    if (type == kValInt) {
        w.lval = 0;
        w.ival = static_cast<int32_t>(mean);  // a mean of 32-bit values is one itself
        store(result, kValInt, w);
    } else {
        w.lval = mean;
        store(result, kValLong, w);
    }
    return 0;
}
