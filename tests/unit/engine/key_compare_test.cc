// Ordering of field values by type, country-table collation, the descending transformation of
// compound keys and the extreme values of fields.
#include "engine/store/key_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/key_index.h"

namespace {

// Describes one field that is not a key; tests set the key kind and the offset afterwards where
// they matter. The length is the size of the whole field, so an array of two 4-byte integers has
// length 8 with a first dimension of 2. Dimensions of 0 mean a single value.
FieldEntry field(char type, int length, int d0 = 0, int d1 = 0, uint16_t flags = 0) {
    FieldEntry f{};
    f.key = NOKEY;
    f.type = type;
    f.length = static_cast<int16_t>(length);
    f.dims[0] = static_cast<int16_t>(d0);
    f.dims[1] = static_cast<int16_t>(d1);
    f.flags = flags;
    return f;
}

std::string le16(int v) {
    unsigned char b[2];
    // The cast wraps negative values to their two's complement bytes, so -1 and 0xFFFF give the
    // same two bytes; only the field's flags decide how they compare.
    put_le16(b, static_cast<uint16_t>(v));
    return std::string(reinterpret_cast<char*>(b), 2);
}
std::string le32(int64_t v) {
    unsigned char b[4];
    // Takes a 64-bit argument so that both -5 and 0xFFFFFFFF can be passed; the low 32 bits are
    // kept.
    put_le32(b, static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<char*>(b), 4);
}
std::string le64(uint64_t v) {
    unsigned char b[8];
    put_le64(b, v);
    return std::string(reinterpret_cast<char*>(b), 8);
}
std::string f32(float v) {
    uint32_t bits;
    // Copies the bit pattern instead of converting the value, so that negative zero and NaN reach
    // the comparison unchanged.
    std::memcpy(&bits, &v, 4);
    return le32(bits);
}
std::string f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return le64(bits);
}
std::string text(const char* s, size_t n) {
    // Pads with zero bytes or cuts to exactly n. It stops at the first zero byte, so cases with
    // bytes after the terminator build their std::string directly.
    std::string t(s, std::strlen(s));
    t.resize(n, '\0');
    return t;
}

int sign(int v) {
    // Reduces a result to -1, 0 or 1, so the tests depend on the sign of a comparison and not on
    // its size.
    return (v > 0) - (v < 0);
}

// Comparisons find their field and key descriptions through db_global, which holds raw pointers
// into this fixture's vectors. A test describes its fields with use() and then compares by
// position in that list.
class KeyCompareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_global_reset_for_tests();
        db_global.field_table = fields.data();
        db_global.size_fd = static_cast<int16_t>(fields.size());
        db_global.key_table = keys.data();
        db_global.size_kt = 0;
    }
    // Resets the global state after each test, since the vectors it points into are destroyed with
    // the fixture.
    void TearDown() override { db_global_reset_for_tests(); }
    void use(std::vector<FieldEntry> f, std::vector<KeyEntry> k = {}) {
        // Replacing a vector changes its storage, so the pointers and sizes below must be set
        // again each time; changing the vectors directly would leave db_global pointing at old
        // memory.
        fields = std::move(f);
        keys = std::move(k);
        db_global.field_table = fields.data();
        db_global.size_fd = static_cast<int16_t>(fields.size());
        db_global.key_table = keys.empty() ? nullptr : keys.data();
        db_global.size_kt = static_cast<int16_t>(keys.size());
    }
    int cmp(int f, const std::string& a, const std::string& b) {
        return sign(fldcmp(f, a.data(), b.data()));
    }

    std::vector<FieldEntry> fields = std::vector<FieldEntry>(1);
    std::vector<KeyEntry> keys = std::vector<KeyEntry>(1);
};

// Two stored values of one field and the expected sign of comparing the first with the second.
struct PlainCase {
    const char* name;
    FieldEntry fd;
    std::string a, b;
    int expected;
};

TEST_F(KeyCompareTest, PlainFieldsByType) {
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    // Several pairs hold the same kind of bytes under different flags: 0xFFFF is below 1 as a
    // signed short and above it as an unsigned one. In the address cases the top byte is the file
    // and the rest the slot, so the file decides before the slot.
    const PlainCase cases[] = {
        {"string ascending", field('c', 6, 6), text("abc", 6), text("abd", 6), -1},
        {"string ignores bytes after its end", field('c', 6, 6), std::string("ab\0xy\0", 6),
         std::string("ab\0zz\0", 6), 0},
        {"string shorter first", field('c', 6, 6), text("ab", 6), text("abc", 6), -1},
        {"string bytes unsigned", field('c', 4, 4), text("\xe9", 4), text("z", 4), 1},
        {"string full length without end", field('c', 3, 3), "abc", "abd", -1},
        {"char array of two dimensions compares every byte", field('c', 4, 2, 2),
         std::string("a\0x\0", 4), std::string("a\0y\0", 4), -1},
        {"single character unsigned", field('c', 1), "\xff", "\x01", 1},
        {"short signed", field('s', 2), le16(-1), le16(1), -1},
        {"short unsigned", field('s', 2, 0, 0, UNSIGNEDFLD), le16(0xFFFF), le16(1), 1},
        {"int signed", field('i', 4), le32(-5), le32(3), -1},
        {"int unsigned", field('i', 4, 0, 0, UNSIGNEDFLD), le32(0xFFFFFFFF), le32(3), 1},
        {"int array second element decides", field('i', 8, 2), le32(1) + le32(5), le32(1) + le32(3),
         1},
        {"long of 4 bytes is 32-bit", field('l', 4), le32(-2), le32(1), -1},
        {"long of 8 bytes is 64-bit", field('l', 8), le64(uint64_t{1} << 40), le64(1), 1},
        {"long of 8 bytes signed", field('l', 8), le64(static_cast<uint64_t>(-1)), le64(1), -1},
        {"long of 8 bytes unsigned", field('l', 8, 0, 0, UNSIGNEDFLD), le64(~uint64_t{0}), le64(1),
         1},
        {"float", field('f', 4), f32(-1.5f), f32(2.0f), -1},
        {"float NaN after numbers", field('f', 4), f32(nanf), f32(1e30f), 1},
        {"float zeros equal", field('f', 4), f32(-0.0f), f32(0.0f), 0},
        {"double", field('F', 8), f64(1e300), f64(-1e300), 1},
        {"address file byte unsigned", field('d', 8), le64((uint64_t{0x80} << 56) | 1),
         le64((uint64_t{1} << 56) | 5), 1},
        {"address slot", field('d', 8), le64((uint64_t{2} << 56) | 7),
         le64((uint64_t{2} << 56) | 9), -1},
        {"unknown type equal", field('x', 4), "abcd", "wxyz", 0},
    };
    for (const PlainCase& c : cases) {
        use({c.fd});
        EXPECT_EQ(cmp(0, c.a, c.b), c.expected) << c.name;
        // Each pair is also compared the other way round, so a comparison that isn't symmetric
        // fails even if the first direction is right.
        EXPECT_EQ(cmp(0, c.b, c.a), -c.expected) << c.name << " (reversed)";
    }
}

TEST_F(KeyCompareTest, GroupComparesMembersPerElement) {
    // group of two elements, each {int at 0, char[4] at 4}; the group lies at record offset 20
    FieldEntry grp = field('g', 16, 2);
    // The members carry offsets within the record, while the compared data starts at the group
    // itself, so 20 has to be taken off to find a member in it.
    grp.offset = 20;
    FieldEntry m1 = field('i', 4, 0, 0, STRUCTFLD);
    m1.offset = 20;
    FieldEntry m2 = field('c', 4, 4, 0, STRUCTFLD);
    m2.offset = 24;
    FieldEntry after = field('i', 4);  // not a member: must not be compared
    after.offset = 36;
    use({grp, m1, m2, after});
    // The two values differ only in the last string, so the comparison must go through every
    // member of both elements to find it.
    std::string a = le32(1) + text("bb", 4) + le32(7) + text("aa", 4);
    std::string b = le32(1) + text("bb", 4) + le32(7) + text("ab", 4);
    EXPECT_EQ(cmp(0, a, b), -1);  // decided by the second element's string
    // The first integer, 2 against 1, must win although everything after it is smaller than in a.
    std::string c = le32(2) + text("aa", 4) + le32(0) + text("", 4);
    EXPECT_EQ(cmp(0, c, a), 1);  // the first member of the first element decides first
    EXPECT_EQ(cmp(0, a, a), 0);
}

TEST_F(KeyCompareTest, CompoundKeyDescendingComponentsSortInReverse) {
    // compound key of {int ascending at 0, short descending at 4, char[6] descending at 6,
    // double descending at 12}
    FieldEntry key = field('k', 20);
    key.key = 'd';
    key.offset = 0;  // first key-table entry
    // Each key entry gives the compound field, the component field, the component's offset within
    // the key and its direction. The sizes 4, 2, 6 and 8 add up to the key length of 20.
    use({key, field('i', 4), field('s', 2), field('c', 6, 6), field('F', 8)},
        {{0, 1, 0, 'a'}, {0, 2, 4, 'd'}, {0, 3, 6, 'd'}, {0, 4, 12, 'd'}});
    // Turns a key from the caller's form into the stored one and checks that the reverse gives the
    // same 20 bytes. Comparisons work on the stored form, where descending parts are already
    // transformed.
    auto build = [&](int i, int s, const char* t, double d) {
        std::string caller = le32(i) + le16(s) + text(t, 6) + f64(d);
        std::string stored(20, '\0');
        key_cmtransform(0, reinterpret_cast<const unsigned char*>(caller.data()),
                        reinterpret_cast<unsigned char*>(stored.data()), true);
        std::string back(20, '\0');
        key_cmtransform(0, reinterpret_cast<const unsigned char*>(stored.data()),
                        reinterpret_cast<unsigned char*>(back.data()), false);
        EXPECT_EQ(back, caller) << "the transformation is undone exactly";
        return stored;
    };
    EXPECT_EQ(cmp(0, build(1, 9, "a", 0), build(2, 0, "a", 0)), -1);  // ascending first component
    // With equal integers the descending short decides, so 9 comes before 5; the next line does
    // the same with negative values, -3 before -7.
    EXPECT_EQ(cmp(0, build(1, 9, "a", 0), build(1, 5, "a", 0)), -1);  // larger short first
    EXPECT_EQ(cmp(0, build(1, -3, "a", 0), build(1, -7, "a", 0)), -1);
    // In ascending order the shorter string would be first; a descending component must turn that
    // round as well.
    EXPECT_EQ(cmp(0, build(1, 5, "abc", 0), build(1, 5, "ab", 0)), -1);  // longer string first
    EXPECT_EQ(cmp(0, build(1, 5, "b", 0), build(1, 5, "abc", 0)), -1);
    EXPECT_EQ(cmp(0, build(1, 5, "b", 2.5), build(1, 5, "b", -1.0)), -1);  // larger double first
    EXPECT_EQ(cmp(0, build(1, 5, "b", 2.5), build(1, 5, "b", 2.5)), 0);
}

TEST_F(KeyCompareTest, BuildCompoundFromRecord) {
    FieldEntry key = field('k', 8);
    key.key = 'd';
    key.offset = 0;
    FieldEntry num = field('i', 4);
    num.offset = 30;
    FieldEntry name = field('c', 4, 4);
    name.offset = 12;
    // The key takes the name first and the number second, the reverse of their order in the field
    // table, so the key entries and not the field order must rule the layout.
    use({key, num, name}, {{0, 2, 0, 'a'}, {0, 1, 4, 'd'}});
    // The filler is not zero, so a byte copied from the wrong place, or padding not cleared, would
    // show in the key.
    std::vector<unsigned char> record(40, 0xEE);
    std::memcpy(record.data() + 12, "ab\0z", 4);  // bytes after the terminator are not taken
    put_le32(record.data() + 30, 77);
    unsigned char plain[8], stored[8];
    ASSERT_EQ(key_bldcom(0, record.data(), plain, false), 0);
    // The z after the terminator is replaced by zero, so two records with the same text give the
    // same key whatever follows it.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), 8), std::string("ab\0\0", 4) + le32(77));
    ASSERT_EQ(key_bldcom(0, record.data(), stored, true), 0);
    // The descending integer is stored as its complement, -78 for 77, while the ascending name
    // keeps its bytes.
    EXPECT_EQ(get_le32s(stored + 4), ~77);
    EXPECT_EQ(std::memcmp(stored, plain, 4), 0);
}

TEST_F(KeyCompareTest, CountryTableCollation) {
    // Indexed by the unsigned character code. An entry can give one or two characters to collate
    // as; capitals have no entry and stand for themselves, as the equality of abc and ABC needs.
    CountryEntry table[kCountryTableEntries] = {};
    table[0xDF] = {0, 'S', 'S', 0};  // a letter that collates as the pair "SS"
    table[0xE4] = {0, 'A', 'E', 0};  // a-umlaut as "AE"
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = {0, static_cast<unsigned char>(c - 'a' + 'A'), 0, 0};
    db_global.country_table = table;
    db_global.ctbl_active = 1;
    use({field('c', 10, 10)});
    // The string literals are split after \xDF because a following e or a would otherwise be read
    // as part of the hexadecimal escape. In the case of strast, the pair SS meets ST, so its
    // second half decides.
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"\xDF", "ss", 0},
        {"Stra\xDF"
         "e",
         "STRASSE", 0},
        {"stra\xDF"
         "e",
         "strast", -1},
        {"\xE4", "AE", 0},
        {"\xE4", "AF", -1},
        {"a", "B", -1},  // ignore-case mapping: a collates as A
        {"abc", "ABC", 0},
        {"ab", "abc", -1},  // the string that ends first sorts first
        {"ss",
         "\xDF"
         "a",
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cmp(0, text(c.a, 10), text(c.b, 10)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(cmp(0, text(c.b, 10), text(c.a, 10)), -c.expected) << c.b << " vs " << c.a;
    }
    // A secondary weight separates the letter from its spelling.
    table[0xDF].sub_sort = 1;
    EXPECT_EQ(cmp(0, text("\xDF", 10), text("ss", 10)), 1);
    db_global.ctbl_active = 0;  // inactive table: plain byte order
    // The bytes decide now: a is 0x61 and B is 0x42, so the result is the opposite of the one with
    // the table active.
    EXPECT_EQ(cmp(0, text("a", 10), text("B", 10)), 1);
}

TEST_F(KeyCompareTest, ShortAndAddressHelpers) {
    int16_t a = -4, b = 3;
    EXPECT_LT(SHORTcmp(&a, &b), 0);
    EXPECT_GT(SHORTcmp(&b, &a), 0);
    // The high file byte must count as unsigned and outrank the slot, so file 0xF0 with slot 1
    // comes after file 1 with slot 999.
    DB_ADDR x = (DB_ADDR{0xF0} << 56) | 1, y = (DB_ADDR{0x01} << 56) | 999;
    EXPECT_GT(ADDRcmp(&x, &y), 0);
    EXPECT_EQ(ADDRcmp(&x, &x), 0);
}

TEST_F(KeyCompareTest, ExtremesBracketEveryValue) {
    FieldEntry key = field('k', 14);
    key.key = 'd';
    key.offset = 0;
    // The compound key is field 4 here, and its entries name fields 5, 6 and 2 as components: an
    // ascending short, a descending integer and an ascending string at offsets 0, 2 and 6.
    use({field('i', 4), field('l', 8, 0, 0, UNSIGNEDFLD), field('c', 5, 5), field('F', 8), key,
         field('s', 2), field('i', 4)},
        {{4, 5, 0, 'a'}, {4, 6, 2, 'd'}, {4, 2, 6, 'a'}});
    unsigned char lo[16], hi[16];
    ASSERT_TRUE(fld_extreme(0, false, lo));
    ASSERT_TRUE(fld_extreme(0, true, hi));
    EXPECT_EQ(get_le32s(lo), INT32_MIN);
    EXPECT_EQ(get_le32s(hi), INT32_MAX);
    ASSERT_TRUE(fld_extreme(1, true, hi));
    EXPECT_EQ(get_le64(hi), ~uint64_t{0});
    ASSERT_TRUE(fld_extreme(2, true, hi));
    // The highest string is filled with 0x7f but keeps its last byte as terminator, so it remains
    // a valid string of the field's length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(hi), 5), std::string("\x7f\x7f\x7f\x7f\0", 5));
    ASSERT_TRUE(fld_extreme(3, false, lo));
    EXPECT_LT(fldcmp(3, lo, f64(-1e18).data()), 0);
    // A compound key's extremes in the caller's form: its descending component takes the opposite
    // extreme, so after the transformation every stored key lies between them.
    ASSERT_TRUE(fld_extreme(4, false, lo));
    ASSERT_TRUE(fld_extreme(4, true, hi));
    EXPECT_EQ(get_le32s(lo + 2), INT32_MAX);
    unsigned char slo[14], shi[14], mid[14];
    key_cmtransform(4, lo, slo, true);
    key_cmtransform(4, hi, shi, true);
    // A value in the caller's form, 14 bytes like the key. All three keys are transformed before
    // comparing, because fldcmp expects compound keys in the stored form.
    std::string value = le16(5) + le32(-12) + text("mm", 8);
    key_cmtransform(4, reinterpret_cast<const unsigned char*>(value.data()), mid, true);
    EXPECT_LT(fldcmp(4, slo, mid), 0);
    EXPECT_GT(fldcmp(4, shi, mid), 0);
}

}  // namespace
