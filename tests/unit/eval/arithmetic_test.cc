/*
 * Checks the four arithmetic operations on typed query values, first by a table of operand pairs
 * with hand-written results, then by random integer operands against a 128-bit calculation. Both
 * routes call through NamedOp and compare with same_value, which demands an equal type as well as
 * an equal value. Separate tests cover a result that overwrites an operand, the copying and
 * release of owned texts, and averages. The operations report through their return value and
 * q_status, so the table test presets that status before each call.
 */
#include "eval/arithmetic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/values.h"
#include "eval/value_builders.h"

namespace {

using namespace value_builders;

using Operation = int (*)(const QueryValue*, const QueryValue*, QueryValue*);

// The symbol is more than a label: the property test switches on it to pick the expected formula.
// An operation added to that test needs its own branch there, because the default branch computes
// a quotient.
struct NamedOp {
    char symbol;
    Operation fn;
};
const NamedOp kAdd{'+', add_val};
const NamedOp kSub{'-', sub_val};
const NamedOp kMult{'*', mult_val};
const NamedOp kDiv{'/', div_val};

// Used for failure messages. snprintf cuts a text too long for the buffer, and the return copies
// the characters into a string, so nothing points into this frame afterwards.
std::string describe(const QueryValue& v) {
    char buf[80];
    switch (v.type) {
        case kValInt:
            std::snprintf(buf, sizeof buf, "int %d", v.value.ival);
            break;
        case kValDouble:
            // Seventeen significant digits tell any two different finite doubles apart, so a
            // mismatch in the last bit is visible in the message.
            std::snprintf(buf, sizeof buf, "double %.17g", v.value.dval);
            break;
        case kValText:
            // Passing a null pointer to %s is undefined, hence the substitute word.
            std::snprintf(buf, sizeof buf, "text %s", v.value.sval ? v.value.sval : "(null)");
            break;
        // Types without a case of their own, longs among them, are shown by type code and raw
        // 64-bit word.
        default:
            std::snprintf(buf, sizeof buf, "type %d word %lld", v.type,
                          static_cast<long long>(v.value.lval));
    }
    return buf;
}

// Same type and the same value (32 bits for an integer, exact bits otherwise).
bool same_value(const QueryValue& got, const QueryValue& want) {
    // The type is compared first because it decides which member may be read. An int 3 and a long
    // 3 are therefore different results.
    if (got.type != want.type) return false;
    switch (want.type) {
        // These two carry no number or text, so whatever word is left in the value is ignored.
        case kValNone:
        case kValNull:
            return true;
        case kValInt:
            return got.value.ival == want.value.ival;
        case kValDouble:
            // Comparing bits lets a NaN match the same NaN, which == would refuse, and keeps 0.0
            // and -0.0 apart.
            return std::memcmp(&got.value.dval, &want.value.dval, sizeof(double)) == 0;
        case kValText:
            // A null text pointer matches nothing, not even another null, and strcmp is never
            // reached with one.
            return got.value.sval != nullptr && want.value.sval != nullptr &&
                   std::strcmp(got.value.sval, want.value.sval) == 0;
        default:
            return got.value.lval == want.value.lval;
    }
}

// One row of the table: a op b must store want, and status is expected both as the return value
// and in q_status.
struct ArithCase {
    const char* what;
    NamedOp op;
    QueryValue a;
    QueryValue b;
    QueryValue want;
    int status;
};

// Serves as divisor and as expected quotient in one case, so the bitwise comparison requires the
// NaN to come through the division unchanged.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sums and products of two ints widen to a long, while differences and quotients stay 32 bits wide
// and wrap: 2147483647 + 1 gives the long 2147483648, but 2147483647 - (-1) gives the int
// INT32_MIN. An unsigned int above INT32_MAX counts as a long, so 3000000000 - 1 is the long
// 2999999999. With one operand missing, addition and subtraction hand on the other one unchanged
// in sign; multiplication and division give a missing value, unless the divisor is zero, which is
// an error first.
const ArithCase kCases[] = {
    // int with int
    {"7 / 2 stays an integer", kDiv, int_val(7), int_val(2), int_val(3), 0},
    {"-7 / 2 truncates toward zero", kDiv, int_val(-7), int_val(2), int_val(-3), 0},
    {"sum of ints is a long", kAdd, int_val(2147483647), int_val(1), long_val(2147483648LL), 0},
    {"sum of negative ints", kAdd, int_val(INT32_MIN), int_val(INT32_MIN), long_val(-4294967296LL),
     0},
    {"difference wraps in 32 bits", kSub, int_val(2147483647), int_val(-1), int_val(INT32_MIN), 0},
    {"difference of ints", kSub, int_val(3), int_val(10), int_val(-7), 0},
    {"product of ints is 64-bit", kMult, int_val(INT32_MAX), int_val(INT32_MAX),
     long_val(4611686014132420609LL), 0},
    {"product of negative ints", kMult, int_val(INT32_MIN), int_val(-1), long_val(2147483648LL), 0},
    {"INT32_MIN / -1 wraps", kDiv, int_val(INT32_MIN), int_val(-1), int_val(INT32_MIN), 0},
    // with longs
    {"int plus long", kAdd, int_val(1), long_val(2), long_val(3), 0},
    {"int minus long", kSub, int_val(1), long_val(3), long_val(-2), 0},
    {"long minus int", kSub, long_val(INT64_MIN), int_val(1), long_val(INT64_MAX), 0},
    {"long sum wraps", kAdd, long_val(INT64_MAX), int_val(1), long_val(INT64_MIN), 0},
    {"long product wraps", kMult, long_val(INT64_MAX), long_val(2), long_val(-2), 0},
    {"long / int truncates", kDiv, long_val(-7), int_val(2), long_val(-3), 0},
    {"int / long is a long", kDiv, int_val(7), long_val(2), long_val(3), 0},
    {"INT64_MIN / -1 wraps", kDiv, long_val(INT64_MIN), long_val(-1), long_val(INT64_MIN), 0},
    {"INT64_MIN / int -1 wraps", kDiv, long_val(INT64_MIN), int_val(-1), long_val(INT64_MIN), 0},
    // with doubles
    {"7.0 / 2", kDiv, double_val(7.0), int_val(2), double_val(3.5), 0},
    {"int / double", kDiv, int_val(1), double_val(4.0), double_val(0.25), 0},
    {"int plus double", kAdd, int_val(1), double_val(0.5), double_val(1.5), 0},
    {"double minus long", kSub, double_val(0.5), long_val(1), double_val(-0.5), 0},
    {"double times double", kMult, double_val(2.0), double_val(3.0), double_val(6.0), 0},
    {"long widened to double", kAdd, long_val(1LL << 53), double_val(0.0),
     double_val(9007199254740992.0), 0},
    {"NaN divisor is not zero", kDiv, double_val(1.0), double_val(kNaN), double_val(kNaN), 0},
    // division by zero, whatever the dividend
    {"7 / 0", kDiv, int_val(7), int_val(0), error_val(), 79},
    {"long / 0", kDiv, long_val(7), long_val(0), error_val(), 79},
    {"double / 0.0", kDiv, double_val(7), double_val(0.0), error_val(), 79},
    {"double / -0.0", kDiv, double_val(7), double_val(-0.0), error_val(), 79},
    {"/ unsigned 0", kDiv, int_val(7), uint_val(0), error_val(), 79},
    {"/ unsigned long 0", kDiv, int_val(7), ulong_val(0), error_val(), 79},
    {"/ unsigned double 0", kDiv, int_val(7), udouble_val(0.0), error_val(), 79},
    {"text / 0", kDiv, text_val("x"), int_val(0), error_val(), 79},
    {"missing / 0", kDiv, none(), int_val(0), error_val(), 79},
    {"0 / 0", kDiv, int_val(0), int_val(0), error_val(), 79},
    // unsigned operands compute as signed numbers of the same value
    {"unsigned minus unsigned", kSub, uint_val(5), uint_val(7), int_val(-2), 0},
    {"large unsigned int stays positive", kAdd, uint_val(UINT32_MAX), int_val(1),
     long_val(4294967296LL), 0},
    {"large unsigned int difference", kSub, uint_val(3000000000u), int_val(1),
     long_val(2999999999LL), 0},
    {"large unsigned int quotient", kDiv, uint_val(4000000000u), int_val(2), long_val(2000000000LL),
     0},
    {"unsigned long wraps as a long", kAdd, ulong_val(UINT64_MAX), int_val(1), long_val(0), 0},
    {"unsigned double", kMult, udouble_val(1.5), int_val(2), double_val(3.0), 0},
    // database addresses
    {"address plus address", kAdd, dba_val(0x0100000000000005ULL), dba_val(3),
     dba_val(0x0100000000000008ULL), 0},
    {"address minus address wraps", kSub, dba_val(5), dba_val(7), dba_val(0xFFFFFFFFFFFFFFFEULL),
     0},
    {"address times address", kMult, dba_val(5), dba_val(7), none(), 0},
    {"address / address", kDiv, dba_val(5), dba_val(7), none(), 0},
    {"address plus int", kAdd, dba_val(5), int_val(7), none(), 0},
    // missing operands
    {"missing plus 5", kAdd, none(), int_val(5), int_val(5), 0},
    {"5 plus missing", kAdd, int_val(5), none(), int_val(5), 0},
    {"missing minus 5 is 5", kSub, none(), int_val(5), int_val(5), 0},
    {"5 minus missing", kSub, long_val(5), none(), long_val(5), 0},
    {"unsigned passed on signed", kAdd, uint_val(9), none(), int_val(9), 0},
    {"missing times 5", kMult, none(), int_val(5), none(), 0},
    {"5 times missing", kMult, int_val(5), none(), none(), 0},
    {"5 / missing", kDiv, int_val(5), none(), none(), 0},
    {"missing / 5", kDiv, none(), int_val(5), none(), 0},
    {"missing plus missing", kAdd, none(), none(), none(), 0},
    {"address plus missing", kAdd, dba_val(5), none(), dba_val(5), 0},
    {"error plus missing", kAdd, error_val(), none(), error_val(), 0},
    {"NULL plus missing", kAdd, null_literal(), none(), null_literal(), 0},
    {"missing plus NULL", kSub, none(), null_literal(), null_literal(), 0},
    // pairs without a result
    {"text plus text", kAdd, text_val("1"), text_val("2"), none(), 0},
    {"text plus int", kAdd, text_val("1"), int_val(2), none(), 0},
    {"int minus text", kSub, int_val(1), text_val("2"), none(), 0},
    {"error plus int", kAdd, error_val(), int_val(1), none(), 0},
    {"int times error", kMult, int_val(1), error_val(), none(), 0},
    {"NULL plus int", kAdd, null_literal(), int_val(1), none(), 0},
    {"int / NULL", kDiv, int_val(1), null_literal(), none(), 0},
    {"unknown code", kAdd, typed(200), int_val(1), none(), 0},
};

TEST(ArithmeticTest, ResultByPairOfTypes) {
    for (const ArithCase& c : kCases) {
        // A recognisable old value: an operation that returned without storing a result would
        // leave 999 behind and fail the comparison.
        QueryValue result = long_val(999);
        // No case expects 55, so the check below proves that the operation itself set the status,
        // to 0 on success as well.
        q_status = 55;
        const int rc = c.op.fn(&c.a, &c.b, &result);
        EXPECT_EQ(rc, c.status) << c.what;
        EXPECT_EQ(q_status, c.status) << c.what;
        EXPECT_TRUE(same_value(result, c.want))
            << c.what << ": " << describe(c.a) << " " << c.op.symbol << " " << describe(c.b)
            << " gave " << describe(result) << ", want " << describe(c.want);
        // same_value has only shown that the word equals the one in error_val(). This pins it to
        // zero, so the two cannot agree on some other word.
        if (c.want.type == kValError) {
            EXPECT_EQ(result.value.lval, 0) << c.what;
        }
    }
}

// Unsigned operands compute as signed numbers, and that conversion must happen on copies: the
// operands here are const objects and have to keep their unsigned types.
TEST(ArithmeticTest, OperandsAreLeftAsTheyWere) {
    const QueryValue a = uint_val(5);
    const QueryValue b = ulong_val(6);
    QueryValue r{};
    ASSERT_EQ(add_val(&a, &b, &r), 0);
    EXPECT_EQ(a.type, kValUInt);
    EXPECT_EQ(b.type, kValULong);
    EXPECT_EQ(r.value.lval, 11);
}

// The result pointer may equal either operand pointer or both, so an operation has to read its
// operands before it stores or releases anything in the result.
TEST(ArithmeticTest, ResultMayBeAnOperand) {
    // The accumulations of sums and averages: value = value + column value.
    QueryValue acc = int_val(40);
    const QueryValue two = int_val(2);
    ASSERT_EQ(add_val(&acc, &two, &acc), 0);
    EXPECT_TRUE(same_value(acc, long_val(42)));
    // Here the result replaces the right operand. 42 / 4 is 10.5, truncated to 10, and it is a
    // long because the sum in acc already is one.
    QueryValue divisor = int_val(4);
    ASSERT_EQ(div_val(&acc, &divisor, &divisor), 0);
    EXPECT_TRUE(same_value(divisor, long_val(10)));
    // All three pointers are the same value.
    QueryValue self = double_val(3.0);
    ASSERT_EQ(mult_val(&self, &self, &self), 0);
    EXPECT_TRUE(same_value(self, double_val(9.0)));
    // The error result also lands on the zero that caused it, so the status must not depend on
    // reading the divisor again.
    QueryValue z = int_val(0);
    EXPECT_EQ(div_val(&z, &z, &z), 79);
    EXPECT_EQ(z.type, kValError);
}

// Compares the number of tracked blocks before and after each test. A test must therefore have
// released each text it owns by the time its body ends, or TearDown reports it.
class ArithmeticTextTest : public ::testing::Test {
  protected:
    // The count is taken as a baseline, so blocks that were already in use before the test do not
    // matter.
    void SetUp() override { blocks_ = q_tracked_blocks(); }
    void TearDown() override { EXPECT_EQ(q_tracked_blocks(), blocks_) << "blocks leaked or lost"; }
    int64_t blocks_ = 0;
};

// Follows two values, owned and r, through copying, sharing and overwriting. Both finish without a
// text buffer, r as a number and owned as a missing value, which is what lets the block count in
// TearDown balance.
TEST_F(ArithmeticTextTest, MissingOperandHandsOnTheTextAsValcpyDoes) {
    QueryValue owned{};
    ASSERT_EQ(qvstrcpy(&owned, "abc"), 0);
    const QueryValue missing = none();

    QueryValue r{};
    ASSERT_EQ(add_val(&owned, &missing, &r), 0);
    EXPECT_STREQ(r.value.sval, "abc");
    EXPECT_NE(r.value.sval, owned.value.sval);  // its own copy: no buffer with two owners
    EXPECT_EQ(r.storage, kStoreOwned);

    // Onto itself: still one buffer, still the text.
    ASSERT_EQ(sub_val(&owned, &missing, &owned), 0);
    // The text would be gone if the destination were released before the source was copied or
    // recognised as the same value.
    EXPECT_STREQ(owned.value.sval, "abc");

    // A literal is shared.
    const QueryValue literal = text_val("lit");
    ASSERT_EQ(add_val(&missing, &literal, &r), 0);
    // Compares pointers, not characters: a literal is handed on without a new block.
    EXPECT_EQ(r.value.sval, literal.value.sval);
    EXPECT_EQ(r.storage, kStoreLiteral);  // r's owned copy went back

    // A number stored over an owned text releases it.
    ASSERT_EQ(qvstrcpy(&r, "to be released"), 0);
    const QueryValue one = int_val(1);
    ASSERT_EQ(add_val(&one, &one, &r), 0);
    EXPECT_TRUE(same_value(r, long_val(2)));
    ASSERT_EQ(mult_val(&owned, &one, &owned), 0);  // no result for text: null, buffer released
    EXPECT_EQ(owned.type, kValNone);
}

// ---------------------------------------------------------------------------------------------
// Property test: integer arithmetic and ordering against a 128-bit oracle.

using i128 = __int128;

// Keeps the typed value beside its mathematical value, so the oracle never has to decode v. The
// two must be set together.
struct Operand {
    QueryValue v;
    i128 value;   // the number the operand stands for in arithmetic
    bool narrow;  // computes as a 32-bit integer
};

// Draws the bit pattern and the type independently, so an edge value meant for one width is also
// tried cut down to another. UINT32_MAX, for instance, becomes -1 as an int and 4294967295 as an
// unsigned int.
Operand random_operand(std::mt19937_64& rng) {
    static const int64_t kEdges[] = {0,
                                     1,
                                     -1,
                                     2,
                                     -2,
                                     INT32_MAX,
                                     INT32_MIN,
                                     INT32_MAX - 1LL,
                                     INT32_MIN + 1LL,
                                     static_cast<int64_t>(UINT32_MAX),
                                     INT64_MAX,
                                     INT64_MIN,
                                     INT64_MAX - 1};
    // A quarter of the operands are edge values, a quarter small numbers and half arbitrary bits.
    // Arbitrary 64-bit values alone would hardly ever give a zero divisor or two equal operands.
    const uint64_t pick = rng() % 4;
    uint64_t bits;
    if (pick == 0) {
        bits = static_cast<uint64_t>(kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])]);
    } else if (pick == 1) {
        // The remainder 0 to 200 shifts to -100 to 100, zero included.
        bits = static_cast<uint64_t>(static_cast<int64_t>(rng() % 201) - 100);
    } else {
        bits = rng();
    }
    Operand o{};
    switch (rng() % 4) {
        case 0:
            // Keeps the low 32 bits, so INT64_MAX turns into -1. The value is then read back from
            // v, after the cut.
            o.v = int_val(static_cast<int32_t>(static_cast<uint32_t>(bits)));
            o.value = o.v.value.ival;
            o.narrow = true;
            break;
        case 1:
            o.v = long_val(static_cast<int64_t>(bits));
            o.value = o.v.value.lval;
            o.narrow = false;
            break;
        case 2:
            o.v = uint_val(static_cast<uint32_t>(bits));
            o.value = o.v.value.uval;
            // An unsigned int is narrow only while it fits a signed int: 2147483647 does,
            // 2147483648 computes as a long.
            o.narrow = o.v.value.uval <= static_cast<uint32_t>(INT32_MAX);
            break;
        default:
            o.v = ulong_val(bits);
            o.value = static_cast<int64_t>(bits);  // 64-bit unsigned computes as a long
            o.narrow = false;
            break;
    }
    return o;
}

// Reduces an exact result modulo 2^64, going through unsigned types because signed overflow is
// undefined: 2^63 becomes INT64_MIN.
int64_t wrap64(i128 v) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v)));
}
// The same reduction modulo 2^32, for differences and quotients of two narrow operands: 2147483648
// becomes INT32_MIN.
int32_t wrap32(i128 v) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned __int128>(v)));
}

TEST(ArithmeticPropertyTest, IntegerResultsMatchA128BitOracle) {
    // Each run draws a new seed. It is printed and repeated in the failure messages; putting it
    // here in place of the random one replays the same operands.
    const uint64_t seed = std::random_device{}();
    std::printf("ArithmeticPropertyTest seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    const NamedOp ops[] = {kAdd, kSub, kMult, kDiv};
    for (int i = 0; i < 200000; ++i) {
        const Operand a = random_operand(rng);
        const Operand b = random_operand(rng);
        const NamedOp op = ops[rng() % 4];
        // Affects only differences and quotients; sums and products are long even for two narrow
        // operands.
        const bool narrow = a.narrow && b.narrow;
        QueryValue want{};
        int want_status = 0;
        switch (op.symbol) {
            case '+':
                want = long_val(wrap64(a.value + b.value));
                break;
            case '-':
                want = narrow ? int_val(wrap32(a.value - b.value))
                              : long_val(wrap64(a.value - b.value));
                break;
            case '*':
                // Operands are at most 2^63 in magnitude, so the product is at most 2^126 and
                // cannot overflow the signed 128-bit type.
                want = long_val(wrap64(a.value * b.value));
                break;
            default:
                // Tested before dividing, since a zero divisor would be undefined for the oracle
                // too.
                if (b.value == 0) {
                    want = error_val();
                    want_status = 79;
                } else {
                    // The 128-bit division truncates toward zero like the tested one, and
                    // INT64_MIN / -1 yields 2^63 without trapping, which wrap64 turns back into
                    // INT64_MIN.
                    want = narrow ? int_val(wrap32(a.value / b.value))
                                  : long_val(wrap64(a.value / b.value));
                }
        }
        QueryValue got{};
        const int rc = op.fn(&a.v, &b.v, &got);
        ASSERT_EQ(rc, want_status) << "seed " << seed << " step " << i;
        ASSERT_TRUE(same_value(got, want))
            << "seed " << seed << " step " << i << ": " << describe(a.v) << " " << op.symbol << " "
            << describe(b.v) << " gave " << describe(got) << ", want " << describe(want);

        // Ordering of the same operands, exact for integers, by double against a double.
        QueryValue x = a.v;
        QueryValue y = b.v;
        const int order = valcmp(&x, &y);
        // Gives -1, 0 or 1. The result of valcmp is reduced in the same way, so only its sign
        // counts.
        const int want_order = (a.value > b.value) - (a.value < b.value);
        ASSERT_EQ((order > 0) - (order < 0), want_order)
            << "seed " << seed << " step " << i << ": " << describe(a.v) << " vs " << describe(b.v);
        // The half puts d between two integers: with b = 3, d is 3.5, so a = 3 must sort below and
        // a = 4 above. For very large b the half is lost in rounding, and d is then an integer
        // itself.
        const double d = static_cast<double>(static_cast<int64_t>(b.value)) + 0.5;
        QueryValue x2 = a.v;
        QueryValue yd = double_val(d);
        // The expected order uses the rounded double of a, because a comparison with a double is
        // made in doubles. An exact comparison could differ beyond 2^53.
        const double ad = static_cast<double>(static_cast<int64_t>(a.value));
        const int cmp = valcmp(&x2, &yd);
        ASSERT_EQ((cmp > 0) - (cmp < 0), (ad > d) - (ad < d)) << "seed " << seed << " step " << i;
    }
}

// Averages: sum over count; integers truncated toward zero in the values' integer type.
TEST(AvgVal, SumOverCountTruncatedTowardZero) {
    // The type is that of the averaged values and stands apart from the sum's own type, because a
    // sum of ints is already a long.
    struct Case {
        QueryValue sum;
        int64_t count;
        unsigned char type;
        QueryValue want;
    };
    const Case cases[] = {
        {long_val(35), 3, kValInt, int_val(11)},      // 11.67: truncated, not rounded
        {long_val(-7), 2, kValInt, int_val(-3)},      // -3.5: toward zero, not down
        {long_val(-35), 3, kValLong, long_val(-11)},  // a long column stays long
        {long_val(5000000000LL), 2, kValLong, long_val(2500000000LL)},
        {double_val(7.0), 2, kValDouble, double_val(3.5)},
        {long_val(9), 0, kValInt, none()},  // no values: missing
    };
    for (const Case& c : cases) {
        QueryValue got{};
        // The status is 0 for a count of zero too: no values give a missing average, not a
        // division error.
        ASSERT_EQ(avg_val(&c.sum, c.count, c.type, &got), 0);
        EXPECT_TRUE(same_value(got, c.want)) << describe(c.sum) << " / " << c.count << " gave "
                                             << describe(got) << ", want " << describe(c.want);
    }
}

}  // namespace
