/*
 * Checks the life of a QueryValue: how valcmp orders two values, who owns a text after a copy or a
 * release, and how values are negated, read as numbers and exchanged with the external form. Most
 * tests walk a table of cases and name the failing row in the message. Tests that allocate texts
 * share the OwnedTextTest fixture, which compares the allocator's count of tracked blocks before
 * and after, so a leak fails a test even when its own checks pass. They depend on the allocator
 * tracking its blocks.
 */
#include "base/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "eval/value_builders.h"

namespace {

using namespace value_builders;

// valcmp may return any magnitude, for instance -8 for a difference of type codes. Only the sign
// is compared with the tables.
int sign(int x) {
    return (x > 0) - (x < 0);
}

// Names a value in failure messages. The word is printed raw, so a double shows as its bit pattern
// and a text as its address.
std::string describe(const QueryValue& v) {
    return "type " + std::to_string(v.type) + " word " + std::to_string(v.value.lval);
}

// ---------------------------------------------------------------------------------------------
// valcmp: one sample of every type code against every other. Numbers are all 5, so every numeric
// pair is equal and the grid shows the order of the kinds.

QueryValue sample(unsigned char type) {
    // The default stands for code 10, the unsigned double, which is the last one the grid loop
    // asks for.
    switch (type) {
        case kValNone:
            return none();
        case kValInt:
            return int_val(5);
        case kValLong:
            return long_val(5);
        case kValDouble:
            return double_val(5.0);
        case kValText:
            return text_val("m");
        case kValDbAddr:
            return dba_val(5);
        case kValError:
            return error_val();
        case kValNull:
            return null_literal();
        case kValUInt:
            return uint_val(5);
        case kValULong:
            return ulong_val(5);
        default:
            return udouble_val(5.0);
    }
}

// Row: type of a; column: type of b (0 ... 10).
const char* const kOrderGrid[] = {
    /* 0 none   */ "=<<<<<<=<<<",
    /* 1 int    */ ">===<<<<===",
    /* 2 long   */ ">===<<<<===",
    /* 3 double */ ">===<<<<===",
    /* 4 text   */ ">>>>=<<<>>>",
    /* 5 dbaddr */ ">>>>>=<<>>>",
    /* 6 error  */ ">>>>>>=<>>>",
    /* 7 NULL   */ "=>>>>>>=>>>",
    /* 8 uint   */ ">===<<<<===",
    /* 9 ulong  */ ">===<<<<===",
    /* 10 udbl  */ ">===<<<<===",
};

// Equality in this grid does not carry over between kinds: a missing value is below an int and an
// int is below the NULL literal, yet missing and NULL are equal. Code that sorts mixed kinds with
// valcmp has to allow for that.
TEST(ValcmpTest, EveryPairOfTypesOrdersByKind) {
    for (unsigned char ta = 0; ta <= kValLastType; ++ta) {
        for (unsigned char tb = 0; tb <= kValLastType; ++tb) {
            // Built anew for each pair, because valcmp rewrites unsigned operands in place and a
            // reused sample would arrive with another type.
            QueryValue a = sample(ta);
            QueryValue b = sample(tb);
            const char want = kOrderGrid[ta][tb];
            const int expected = want == '<' ? -1 : (want == '>' ? 1 : 0);
            EXPECT_EQ(sign(valcmp(&a, &b)), expected) << "types " << int(ta) << " and " << int(tb);
        }
    }
}

// With one side missing the result is the plain difference of the type codes: none 0 and long 2
// give -2, none 0 and unsigned int 8 give -8. The -8 also shows that the unsigned code is not
// mapped to a signed one first. The value plays no part, so even -100 is above a missing value.
TEST(ValcmpTest, MissingValueAgainstPresentGivesTypeDifference) {
    QueryValue n = none();
    QueryValue l = long_val(-100);
    QueryValue u = uint_val(0);
    EXPECT_EQ(valcmp(&n, &l), -2);
    EXPECT_EQ(valcmp(&l, &n), 2);
    EXPECT_EQ(valcmp(&n, &u), -8);
    QueryValue zero = int_val(0);
    QueryValue null = null_literal();
    EXPECT_LT(valcmp(&n, &zero), 0);  // a missing value is below 0 ...
    EXPECT_EQ(valcmp(&n, &null), 0);  // ... and equal to the NULL literal
}

// One pair and the sign expected for it. The test also swaps the operands and expects the negated
// sign, so a row must hold in both directions.
struct OrderCase {
    const char* what;
    QueryValue a;
    QueryValue b;
    int expected;  // -1, 0, 1
};

// NaN is neither below nor above a number, and valcmp reports such a pair as equal.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Several rows fail if operands are narrowed or converted too early. INT64_MAX and INT64_MAX - 1
// become the same double, so two longs must be compared as integers. 3000000000 read as a signed
// 32-bit int would be negative. The text byte 0xE9 is 233 and sorts after 'z' (122), but as a
// signed char it would be -23 and sort before it.
const OrderCase kOrderCases[] = {
    {"int below int", int_val(1), int_val(2), -1},
    {"int equals long", int_val(-7), long_val(-7), 0},
    {"negative int below long", int_val(-1), long_val(0), -1},
    {"long extremes", long_val(INT64_MAX), long_val(INT64_MIN), 1},
    {"long beyond double precision", long_val(INT64_MAX), long_val(INT64_MAX - 1), 1},
    {"int below double", int_val(2), double_val(2.5), -1},
    {"double above long", double_val(2.5), long_val(2), 1},
    {"int equals double", int_val(3), double_val(3.0), 0},
    {"double below double", double_val(-1e300), double_val(1e-300), -1},
    {"NaN equals a number", double_val(kNaN), int_val(0), 0},
    {"number equals NaN", long_val(0), double_val(kNaN), 0},
    {"infinity equals infinity", double_val(kInf), double_val(kInf), 0},
    {"minus zero equals zero", double_val(-0.0), double_val(0.0), 0},
    {"infinity above long", double_val(kInf), long_val(INT64_MAX), 1},
    {"unsigned above INT32_MAX is positive", uint_val(3000000000u), int_val(0), 1},
    {"largest unsigned int equals the long", uint_val(UINT32_MAX), long_val(4294967295LL), 0},
    {"unsigned int below unsigned int", uint_val(2147483647u), uint_val(2147483648u), -1},
    {"unsigned long above negative int", ulong_val(5), int_val(-1), 1},
    {"unsigned double", udouble_val(1.5), int_val(1), 1},
    {"text", text_val("abc"), text_val("abd"), -1},
    {"prefix first", text_val("ab"), text_val("abc"), -1},
    {"case matters", text_val("B"), text_val("a"), -1},
    {"bytes are unsigned", text_val("\xe9"), text_val("z"), 1},
    {"equal texts of different storage", text_val("x", kStoreRecord), text_val("x", kStoreOwned),
     0},
    {"missing text before empty text", text_val(nullptr), text_val(""), -1},
    {"empty text after missing text", text_val(""), text_val(nullptr), 1},
    {"two missing texts", text_val(nullptr), text_val(nullptr), 0},
    {"address: file byte first", dba_val(0x0100000000000001ULL), dba_val(0x00FFFFFFFFFFFFFFULL), 1},
    {"address: file byte unsigned", dba_val(0xFF00000000000000ULL), dba_val(0x0100000000000000ULL),
     1},
    {"address: slot", dba_val(0x0200000000000003ULL), dba_val(0x0200000000000004ULL), -1},
    {"address: equal", dba_val(42), dba_val(42), 0},
    {"two error values", error_val(), error_val(), 0},
    {"two NULL literals", null_literal(), null_literal(), 0},
    {"unknown codes order after every type", typed(200), null_literal(), 1},
    {"NULL literal after a number", null_literal(), long_val(INT64_MAX), 1},
    {"text after a number", text_val(""), double_val(1e308), 1},
};

TEST(ValcmpTest, OrdersValuesOfEachKind) {
    for (const OrderCase& c : kOrderCases) {
        QueryValue a = c.a;
        QueryValue b = c.b;
        EXPECT_EQ(sign(valcmp(&a, &b)), c.expected) << c.what;
        // The first call may have turned unsigned operands into signed ones, so the reversed call
        // gets fresh copies.
        a = c.a;
        b = c.b;
        EXPECT_EQ(sign(valcmp(&b, &a)), -c.expected) << c.what << " (reversed)";
    }
}

// valcmp takes its operands by pointer and leaves unsigned ones converted. An unsigned int becomes
// an int when it fits, as 7 does, and a long when it does not, as with 3000000000. Callers must
// expect the type to change under them.
TEST(ValcmpTest, MapsUnsignedOperandsInPlaceAndClearsStatus) {
    struct Case {
        QueryValue a;
        QueryValue b;
        unsigned char type_a, type_b;
    } cases[] = {
        {uint_val(7), int_val(7), kValInt, kValInt},
        {int_val(7), uint_val(7), kValInt, kValInt},
        {ulong_val(9), int_val(1), kValLong, kValInt},
        {uint_val(3000000000u), uint_val(1), kValLong, kValInt},
        {udouble_val(2.0), long_val(2), kValDouble, kValLong},
    };
    for (Case& c : cases) {
        // Any non-zero status will do: it shows that a successful comparison resets it.
        q_status = 33;
        // Kept for the messages, since c.a may have another type after the call.
        const QueryValue before_a = c.a;
        (void)valcmp(&c.a, &c.b);
        EXPECT_EQ(c.a.type, c.type_a) << describe(before_a);
        EXPECT_EQ(c.b.type, c.type_b) << describe(before_a);
        EXPECT_EQ(q_status, 0);
    }
    QueryValue big = uint_val(3000000000u);
    QueryValue zero = int_val(0);
    (void)valcmp(&big, &zero);
    EXPECT_EQ(big.value.lval, 3000000000LL);  // the value survives the mapping
}

// ---------------------------------------------------------------------------------------------
// qvstrcpy, qvstrncpy, qvstrfree, valcpy

class OwnedTextTest : public ::testing::Test {
  protected:
    // Counts from a baseline, since blocks from elsewhere may already be tracked.
    void SetUp() override { blocks_ = q_tracked_blocks(); }
    // A test therefore has to release each text it still owns before it ends, and a block released
    // by mistake shows up too.
    void TearDown() override { EXPECT_EQ(q_tracked_blocks(), blocks_) << "blocks leaked or lost"; }

    // A value owning a buffer of `capacity` bytes holding `text`.
    static QueryValue owned(const char* text, int32_t capacity) {
        // The capacity must cover the text and its NUL, because the strcpy below has no bound:
        // "1234567" needs 8.
        QueryValue v{};
        v.value.sval = static_cast<char*>(q_alloc(static_cast<size_t>(capacity)));
        std::strcpy(v.value.sval, text);
        v.capacity = capacity;
        v.storage = kStoreOwned;
        v.type = kValText;
        return v;
    }

    int64_t blocks_ = 0;
};

// Capacity is the size of the buffer, not of the text: it stays 8 after "abc" is copied in. Seven
// characters and the NUL are the most that fit without a new buffer.
TEST_F(OwnedTextTest, CopyReusesABufferThatIsLargeEnough) {
    QueryValue v = owned("1234567", 8);
    char* const buffer = v.value.sval;
    ASSERT_EQ(qvstrcpy(&v, "abc"), 0);
    EXPECT_EQ(v.value.sval, buffer);
    EXPECT_EQ(v.capacity, 8);
    EXPECT_STREQ(v.value.sval, "abc");
    ASSERT_EQ(qvstrcpy(&v, "abcdefg"), 0);  // exactly fills it
    EXPECT_EQ(v.value.sval, buffer);
    EXPECT_STREQ(v.value.sval, "abcdefg");
    (void)qvstrfree(&v);
}

// Nine characters and the NUL need 10 bytes, more than the 8 at hand, so a buffer of exactly that
// size takes over.
TEST_F(OwnedTextTest, CopyReplacesABufferThatIsTooSmall) {
    QueryValue v = owned("1234567", 8);
    ASSERT_EQ(qvstrcpy(&v, "123456789"), 0);
    EXPECT_EQ(v.capacity, 10);
    EXPECT_EQ(v.storage, kStoreOwned);
    EXPECT_EQ(v.type, kValText);
    EXPECT_STREQ(v.value.sval, "123456789");
    EXPECT_EQ(q_tracked_blocks(), blocks_ + 1);  // the old buffer went back
    (void)qvstrfree(&v);
}

// Source and destination overlap here, so the copy may neither release the buffer first nor assume
// separate regions. "abcdef" from index 2 gives "cdef", and two bytes of that from index 1 give
// "de".
TEST_F(OwnedTextTest, CopyFromInsideItsOwnBuffer) {
    QueryValue v = owned("abcdef", 7);
    ASSERT_EQ(qvstrcpy(&v, v.value.sval + 2), 0);
    EXPECT_STREQ(v.value.sval, "cdef");
    ASSERT_EQ(qvstrncpy(&v, v.value.sval + 1, 2), 0);
    EXPECT_STREQ(v.value.sval, "de");
    (void)qvstrfree(&v);
}

TEST_F(OwnedTextTest, CopyIntoAValueThatOwnsNothingAllocates) {
    char record[] = "in a record";
    struct Case {
        const char* what;
        QueryValue dst;
    } cases[] = {
        {"record text", text_val(record, kStoreRecord)},
        {"field text", text_val(record, kStoreField)},
        {"a number", long_val(77)},
        {"missing", none()},
        {"owned storage with no pointer",
         [] {
             QueryValue v = text_val(nullptr);
             v.storage = kStoreOwned;
             v.capacity = 50;
             return v;
         }()},
    };
    for (Case& c : cases) {
        ASSERT_EQ(qvstrcpy(&c.dst, "new"), 0) << c.what;
        EXPECT_NE(c.dst.value.sval, record) << c.what;
        EXPECT_STREQ(c.dst.value.sval, "new") << c.what;
        EXPECT_EQ(c.dst.storage, kStoreOwned) << c.what;
        // Three characters and the NUL; the capacity of 50 in the last row is not carried over.
        EXPECT_EQ(c.dst.capacity, 4) << c.what;
        EXPECT_EQ(c.dst.type, kValText) << c.what;
        (void)qvstrfree(&c.dst);
    }
    // A buffer the value does not own is neither written to nor released, only replaced in the
    // value.
    EXPECT_STREQ(record, "in a record");
}

TEST_F(OwnedTextTest, BoundedCopyTakesExactlyTheGivenBytes) {
    const char field[4] = {'a', 'b', 'c', 'd'};  // no NUL
    QueryValue v{};
    ASSERT_EQ(qvstrncpy(&v, field, sizeof field), 0);
    EXPECT_STREQ(v.value.sval, "abcd");
    // The four bytes of the field plus the NUL that the copy adds.
    EXPECT_EQ(v.capacity, 5);
    ASSERT_EQ(qvstrncpy(&v, field, 0), 0);
    EXPECT_STREQ(v.value.sval, "");
    // A null pointer with length 0 gives an empty text here, whereas qvstrcpy turns a null text
    // into a missing one.
    ASSERT_EQ(qvstrncpy(&v, nullptr, 0), 0);
    EXPECT_STREQ(v.value.sval, "");
    (void)qvstrfree(&v);
}

TEST_F(OwnedTextTest, TextsBeyondTheCapacityWordAreRefused) {
    QueryValue v = owned("keep", 5);
    char* const buffer = v.value.sval;
    // A length must leave room for the NUL in the 32-bit capacity. For SIZE_MAX, adding one would
    // wrap to 0 and ask for a tiny buffer.
    const size_t too_long[] = {kMaxTextLength + 1, static_cast<size_t>(INT32_MAX), SIZE_MAX};
    for (size_t length : too_long) {
        q_status = 0;
        // The length is refused before a byte of the text is read.
        EXPECT_EQ(qvstrncpy(&v, "keep", length), kErrNoMemory) << length;
        EXPECT_EQ(q_status, kErrNoMemory);
        // A refused copy leaves the destination as it was: same buffer, text and capacity.
        EXPECT_EQ(v.value.sval, buffer);
        EXPECT_STREQ(v.value.sval, "keep");
        EXPECT_EQ(v.capacity, 5);
    }
    (void)qvstrfree(&v);
}

// The old buffer is released as part of the copy, so nothing is left to free here; the fixture's
// block count confirms it.
TEST_F(OwnedTextTest, NullTextLeavesAMissingText) {
    QueryValue v = owned("abc", 4);
    ASSERT_EQ(qvstrcpy(&v, nullptr), 0);
    EXPECT_EQ(v.type, kValText);
    EXPECT_EQ(v.value.sval, nullptr);
    EXPECT_EQ(v.storage, kStoreNone);
}

TEST_F(OwnedTextTest, FreeReleasesOnlyOwnedText) {
    QueryValue v = owned("abc", 4);
    EXPECT_EQ(qvstrfree(&v), 0);
    EXPECT_EQ(v.value.sval, nullptr);
    EXPECT_EQ(v.storage, kStoreNone);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.type, kValText);
    // The first call cleared the pointer and the storage kind, so the second finds nothing to
    // release.
    EXPECT_EQ(qvstrfree(&v), 0);  // twice is harmless

    char record[] = "rec";
    const QueryValue others[] = {text_val(record, kStoreRecord), text_val("lit"), long_val(12),
                                 none()};
    for (const QueryValue& other : others) {
        QueryValue w = other;
        (void)qvstrfree(&w);
        // Compared byte for byte: values that own no text keep their pointer, storage kind and
        // capacity.
        EXPECT_EQ(std::memcmp(&w, &other, sizeof w), 0) << describe(other);
    }
}

// The storage kind decides between copying and sharing. Owned, record and unmarked texts get a
// buffer of their own, while field and literal texts are shared by pointer and keep their kind.
TEST_F(OwnedTextTest, ValcpyDeepCopiesTextsThatMayNotOutliveTheSource) {
    char record[] = "from record";
    struct Case {
        const char* what;
        char storage;
        bool copied;
    } cases[] = {
        {"owned", kStoreOwned, true},
        {"record buffer", kStoreRecord, true},
        {"no storage kind", kStoreNone, true},
        {"field storage", kStoreField, false},
        {"statement literal", kStoreLiteral, false},
    };
    for (const Case& c : cases) {
        // The text is a stack array in each row, even the one marked as owned, so src must not be
        // passed to qvstrfree.
        QueryValue src = text_val(record, c.storage);
        src.storage = c.storage;
        src.capacity = 12;
        // Gives the destination a buffer to lose. In the shared rows valcpy has to release it, or
        // the fixture counts one block too many.
        QueryValue dst = owned("previous value, long", 21);
        ASSERT_EQ(valcpy(&dst, &src), 0) << c.what;
        EXPECT_EQ(dst.type, kValText) << c.what;
        EXPECT_STREQ(dst.value.sval, "from record") << c.what;
        if (c.copied) {
            EXPECT_NE(dst.value.sval, record) << c.what;
            EXPECT_EQ(dst.storage, kStoreOwned) << c.what;
            (void)qvstrfree(&dst);
        } else {
            EXPECT_EQ(dst.value.sval, record) << c.what;  // shared, and dst's buffer released
            EXPECT_EQ(dst.storage, c.storage) << c.what;
        }
    }
}

// Any other kind is taken over as it stands, once the destination's text is released. A missing
// text also needs no buffer: the type stays text and the pointer null.
TEST_F(OwnedTextTest, ValcpyOfANonTextReleasesTheDestinationText) {
    QueryValue dst = owned("abc", 4);
    const QueryValue src = dba_val(0x0300000000000009ULL);
    ASSERT_EQ(valcpy(&dst, &src), 0);
    EXPECT_EQ(std::memcmp(&dst, &src, sizeof dst), 0);

    QueryValue missing_text = text_val(nullptr);
    QueryValue dst2 = owned("abc", 4);
    ASSERT_EQ(valcpy(&dst2, &missing_text), 0);
    EXPECT_EQ(dst2.type, kValText);
    EXPECT_EQ(dst2.value.sval, nullptr);
}

// Releasing the destination first would destroy the source, so copying a value onto itself must
// leave the buffer in place.
TEST_F(OwnedTextTest, ValcpyOntoItself) {
    QueryValue v = owned("same", 5);
    char* const buffer = v.value.sval;
    ASSERT_EQ(valcpy(&v, &v), 0);
    EXPECT_EQ(v.value.sval, buffer);
    EXPECT_STREQ(v.value.sval, "same");
    (void)qvstrfree(&v);
    QueryValue n = long_val(5);
    ASSERT_EQ(valcpy(&n, &n), 0);
    EXPECT_EQ(n.value.lval, 5);
}

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(ValueConversionTest, NegationByType) {
    struct Case {
        QueryValue in;
        QueryValue out;
    } cases[] = {
        {int_val(5), int_val(-5)},
        {int_val(INT32_MIN), int_val(INT32_MIN)},  // wraps in 32 bits
        {long_val(-9), long_val(9)},
        {long_val(INT64_MIN), long_val(INT64_MIN)},
        {double_val(2.5), double_val(-2.5)},
        {uint_val(7), int_val(-7)},
        {uint_val(3000000000u), long_val(-3000000000LL)},
        {ulong_val(11), long_val(-11)},
        {udouble_val(1.0), double_val(-1.0)},
        {dba_val(3), dba_val(3)},
        {none(), none()},
        {error_val(), error_val()},
        {null_literal(), null_literal()},
        {text_val("-x"), text_val("-x")},
    };
    for (Case& c : cases) {
        // Taken now because neg_val overwrites its argument.
        const std::string before = describe(c.in);
        neg_val(&c.in);
        EXPECT_EQ(c.in.type, c.out.type) << before;
        // Compares the raw word, which checks a double bit for bit.
        EXPECT_EQ(c.in.value.lval, c.out.value.lval) << before;
    }
}

// Reading a double as a long cuts towards zero: -2.9 gives -2 and 0.5 gives 0. It is refused for
// NaN and outside the 64-bit range: 9.3e18 is above the limit of about 9.22e18, while exactly
// -2^63 is still accepted. Texts are not parsed, so "12" is no number.
TEST(ValueConversionTest, AsDoubleAndAsLong) {
    struct Case {
        QueryValue v;
        bool is_double;
        double d;
        bool is_long;
        int64_t l;
    } cases[] = {
        {int_val(-3), true, -3.0, true, -3},
        {long_val(INT64_MIN), true, -9223372036854775808.0, true, INT64_MIN},
        {double_val(-2.9), true, -2.9, true, -2},
        {double_val(9.3e18), true, 9.3e18, false, 0},
        {double_val(-9223372036854775808.0), true, -9223372036854775808.0, true, INT64_MIN},
        {double_val(kNaN), true, kNaN, false, 0},
        {uint_val(4000000000u), true, 4e9, true, 4000000000LL},
        {ulong_val(12), true, 12.0, true, 12},
        {udouble_val(0.5), true, 0.5, true, 0},
        {text_val("12"), false, 0, false, 0},
        {dba_val(12), false, 0, false, 0},
        {none(), false, 0, false, 0},
        {error_val(), false, 0, false, 0},
        {null_literal(), false, 0, false, 0},
    };
    for (const Case& c : cases) {
        // Start values that no row expects, so an output written by a refused conversion is
        // noticed.
        double d = 123.0;
        int64_t l = 123;
        ASSERT_EQ(value_as_double(&c.v, &d), c.is_double) << describe(c.v);
        // NaN is not equal to itself, so for that row only the return value is checked.
        if (c.is_double && !std::isnan(c.d)) {
            EXPECT_EQ(d, c.d) << describe(c.v);
        }
        if (!c.is_double) {
            EXPECT_EQ(d, 123.0);
        }
        ASSERT_EQ(value_as_long(&c.v, &l), c.is_long) << describe(c.v);
        EXPECT_EQ(l, c.is_long ? c.l : 123) << describe(c.v);
    }
}

// The letter tells the receiver how to read the word, and 0 stands for no usable value, as with
// missing, error and NULL. Unsigned values go out as signed ones: UINT64_MAX keeps its bits and
// reads as -1.
TEST(ValueConversionTest, ExternalFormByType) {
    char text[] = "t";
    struct Case {
        QueryValue v;
        char letter;
        int64_t word;
    } cases[] = {
        {int_val(-2), 'i', 0x00000000FFFFFFFELL},  // 4 bytes, the rest zero
        {uint_val(9), 'i', 9},
        {uint_val(3000000000u), 'l', 3000000000LL},
        {long_val(-2), 'l', -2},
        {ulong_val(UINT64_MAX), 'l', -1},
        {dba_val(0x0100000000000002ULL), 'd', 0x0100000000000002LL},
        {none(), 0, 0},
        {error_val(), 0, 0},
        {null_literal(), 0, 0},
    };
    for (const Case& c : cases) {
        ExternalValue e;
        // Fills the target with a pattern first, so bytes that to_external leaves unwritten show
        // up, such as the upper half of the word behind a 4-byte int.
        std::memset(&e, 0x5A, sizeof e);
        to_external(&c.v, &e);
        EXPECT_EQ(e.letter, c.letter) << describe(c.v);
        EXPECT_EQ(e.value.lval, c.word) << describe(c.v);
        for (char b : e.unused) EXPECT_EQ(b, 0);
    }
    ExternalValue e{};
    const QueryValue d = udouble_val(0.25);
    to_external(&d, &e);
    EXPECT_EQ(e.letter, 'F');
    EXPECT_EQ(e.value.dval, 0.25);
    const QueryValue t = text_val(text, kStoreRecord);
    to_external(&t, &e);
    EXPECT_EQ(e.letter, 'c');
    // The text is handed over by pointer, without a copy, so it must outlive the external value.
    EXPECT_EQ(e.value.sval, text);
}

// The way back from the external form. A letter that is not known, such as 'x', gives a missing
// value, and its word is ignored.
TEST_F(OwnedTextTest, ValueOfAnExternalForm) {
    char text[] = "result";
    struct Case {
        char letter;
        int64_t word;
        unsigned char type;
        int64_t value;
    } cases[] = {
        {'i', 0x7777777700000005LL, kValInt, 5},  // only the first 4 bytes count
        {'l', -5, kValLong, -5},
        {'d', 77, kValDbAddr, 77},
        {'x', 77, kValNone, 0},
        {0, 77, kValNone, 0},
    };
    for (const Case& c : cases) {
        ExternalValue e{};
        e.value.lval = c.word;
        e.letter = c.letter;
        QueryValue out = owned("old", 4);  // released on the way
        from_external(&e, &out);
        EXPECT_EQ(out.type, c.type) << c.letter;
        // An int is read through its own 4-byte member, since the wider word may hold other bytes
        // above it.
        EXPECT_EQ(c.type == kValInt ? out.value.ival : out.value.lval, c.value) << c.letter;
    }
    ExternalValue f{};
    f.letter = 'F';
    f.value.dval = -1.5;
    QueryValue out{};
    from_external(&f, &out);
    EXPECT_EQ(out.type, kValDouble);
    EXPECT_EQ(out.value.dval, -1.5);

    ExternalValue c{};
    c.letter = 'c';
    c.value.sval = text;
    from_external(&c, &out);
    EXPECT_EQ(out.type, kValText);
    EXPECT_EQ(out.value.sval, text);
    EXPECT_EQ(out.storage, kStoreRecord);  // shared, not owned

    // A procedure that hands back the buffer the result already owns: it stays owned, once.
    QueryValue own = owned("mine", 5);
    c.value.sval = own.value.sval;
    // Releasing the old text first would leave the result pointing at freed memory, and marking it
    // as a record text would leak the buffer.
    from_external(&c, &own);
    EXPECT_EQ(own.storage, kStoreOwned);
    EXPECT_STREQ(own.value.sval, "mine");
    (void)qvstrfree(&own);
}

}  // namespace
