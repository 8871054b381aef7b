// The four arithmetic operations on QueryValues, by pair of operand types.
//
// Each operation sets q_status = 0, maps unsigned forms (values.h) on copies of the operands and
// then acts by the pair (type(a), type(b)):
//
//   pair                      add_val        sub_val           mult_val        div_val
//   1,1                       long a+b       int a-b (32-bit)  long a*b        int a/b (32-bit)
//   1,2  2,1  2,2             long           long              long            long
//   any of 1,2 with 3, 3,3    double         double            double          double
//   5,5                       address a+b    address a-b       null            null
//   b missing (0)             a              a                 null            null
//   a missing, b present      b              b                 null            null
//   any other pair            null           null              null            null
//
// Integer operands are widened (to 64-bit, or to double) first. No overflow is detected: 64-bit
// results wrap, and the 32-bit results of sub_val and div_val wrap in 32 bits (INT32_MIN / -1
// gives INT32_MIN, INT64_MIN / -1 gives INT64_MIN). Integer division truncates toward zero.
// div_val first tests the divisor: an integer, long or double divisor equal to zero (in any of
// its signed or unsigned forms) makes the result the error value (type 6, value 0), sets
// q_status = 79 and returns 79, whatever a is.
//
// "Result = a" copies a as valcpy does (an owned text is copied into result's own buffer), so it
// can fail with 14 when memory is short. result may be a or b. result's own text is released
// before a number is stored in it.
#pragma once

#include "base/value.h"

[[nodiscard]] int add_val(const QueryValue* a, const QueryValue* b, QueryValue* result);
[[nodiscard]] int sub_val(const QueryValue* a, const QueryValue* b, QueryValue* result);
[[nodiscard]] int mult_val(const QueryValue* a, const QueryValue* b, QueryValue* result);
[[nodiscard]] int div_val(const QueryValue* a, const QueryValue* b, QueryValue* result);

// The average of `count` values whose sum is `sum`: the sum of doubles divided as a double; the
// sum of integers divided in integers, truncated toward zero, and given `type` — the integer
// type of the values averaged (1 or 2; an unsigned type is given as its signed one). Every
// average (calculations of a select and break lines alike) follows this one rule: sum / count,
// not a mean carried from row to row. No values (count 0) give a missing result.
[[nodiscard]] int avg_val(const QueryValue* sum, int64_t count, unsigned char type,
                          QueryValue* result);
