// Display width of text: which locale turns it on, and the counting, cutting, fitting, merging
// and case mapping by columns, with bytes that are no UTF-8 counted one column each.
#include <gtest/gtest.h>
#include <locale.h>

#include <cstring>
#include <string>

#include "base/display_format.h"
#include "output/text_utils.h"

namespace {

bool have_utf8_locale() {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == nullptr) return false;
    freelocale(l);
    return true;
}

class TextWidth : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_utf8_locale()) GTEST_SKIP() << "no C.UTF-8 locale";
        ASSERT_TRUE(text_width_from_locale("C.UTF-8", nullptr, nullptr));
    }
    void TearDown() override { reset_text_width(); }
};

struct LocaleCase {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    bool utf8;
};

TEST(TextWidthLocale, TheFirstVariableSetDecides) {
    const LocaleCase cases[] = {
        {"C.UTF-8", nullptr, nullptr, true},
        {"C", nullptr, "C.UTF-8", false},
        {"", "C.UTF-8", "C", true},
        {nullptr, "", "en_GB.utf8", true},
        {nullptr, "POSIX", "C.UTF-8", false},
        {nullptr, nullptr, nullptr, false},
        {"", "", "", false},
        {"de_DE.ISO-8859-1", nullptr, nullptr, false},
        {"ja_JP.UTF8", nullptr, nullptr, true},
    };
    for (const LocaleCase& c : cases) {
        EXPECT_EQ(text_width_from_locale(c.lc_all, c.lc_ctype, c.lang), c.utf8)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
            << (c.lang ? c.lang : "-");
    }
    reset_text_width();
}

TEST(TextWidthLocale, BytesAreColumnsWithoutUtf8) {
    reset_text_width();
    const char* text = "Cr\xc3\xa8me";
    EXPECT_EQ(text_columns(text, std::strlen(text)), 6);
    EXPECT_EQ(text_cut(text, std::strlen(text), 3, nullptr), 3u);  // splits the è, as always
    EXPECT_EQ(text_length(text), 6u);
    char upper[16];
    std::strcpy(upper, text);
    EXPECT_STREQ(text_upshift(upper), "CR\xc3\xa8ME");
    char merged[16] = "a  d";
    EXPECT_STREQ(text_merge(merged, sizeof merged, " bc"), "abcd");
}

struct WidthCase {
    const char* text;
    int columns;      // display width of the whole text
    int cut_to;       // a cut at this many columns ...
    const char* cut;  // ... keeps this start
};

TEST_F(TextWidth, ColumnsAndCuts) {
    const WidthCase cases[] = {
        {"abc", 3, 2, "ab"},
        {"Cr\xc3\xa8me", 5, 3, "Cr\xc3\xa8"},                // è is one column
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 3, "\xe6\x97\xa5"},  // 日本: a wide one is left out
        {"\xe6\x97\xa5\xe6\x9c\xac", 4, 1, ""},              // not even the first fits
        {"e\xcc\x81x", 2, 1, "e\xcc\x81"},                   // the combining mark stays
        {"Ren\xe9", 4, 3, "Ren"},                            // a Latin-1 byte: one column
        {"\xc3", 1, 1, "\xc3"},                              // a lead byte alone
        {"\xe6\x97", 2, 1, "\xe6"},                          // a cut-off character
        {"\xed\xa0\x80", 3, 2, "\xed\xa0"},                  // a surrogate is no character
        {"\xf0\x9f\x98\x80!", 3, 2, "\xf0\x9f\x98\x80"},     // an emoji is wide
        {"", 0, 5, ""},
    };
    for (const WidthCase& c : cases) {
        const std::size_t n = std::strlen(c.text);
        EXPECT_EQ(text_columns(c.text, n), c.columns) << c.text;
        int used = -1;
        const std::size_t bytes = text_cut(c.text, n, c.cut_to, &used);
        EXPECT_EQ(std::string(c.text, bytes), c.cut) << c.text;
        EXPECT_EQ(used, text_columns(c.cut, std::strlen(c.cut))) << c.text;
    }
}

struct FitCase {
    const char* text;
    int columns;
    char justification;
    const char* expected;
};

TEST_F(TextWidth, FitJustifiesAndFillsByColumns) {
    const FitCase cases[] = {
        {"Cr\xc3\xa8me", 8, kJustRight, "   Cr\xc3\xa8me"},
        {"Cr\xc3\xa8me", 8, kJustLeft, "Cr\xc3\xa8me   "},
        {"Cr\xc3\xa8me", 8, 0, "Cr\xc3\xa8me   "},
        {"Cr\xc3\xa8me", 8, kJustCentre, " Cr\xc3\xa8me  "},
        {"\xe6\x9d\xb1\xe4\xba\xac", 6, kJustCentre, " \xe6\x9d\xb1\xe4\xba\xac "},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, kJustRight, " \xe6\x97\xa5\xe6\x9c\xac"},
        {"abc", 2, kJustCentre, "ab"},
        {"abc", 4, 'X', "    "},  // an unknown justification: a blank field, as for bytes
        {"abc", 0, kJustLeft, ""},
    };
    for (const FitCase& c : cases) {
        char out[64];
        const std::size_t n = text_fit(out, sizeof out, c.text, c.columns, c.justification);
        EXPECT_STREQ(out, c.expected) << c.text << " " << c.columns << c.justification;
        EXPECT_EQ(n, std::strlen(c.expected));
        EXPECT_EQ(text_columns(out, n), c.columns);
    }
}

TEST_F(TextWidth, FitNeverPassesItsRoomNorSplitsACharacter) {
    // Room for 4 bytes: "ab" and the two bytes of è would fit, the third character not.
    char out[5];
    const std::size_t n = text_fit(out, sizeof out, "ab\xc3\xa8\xc3\xa8", 8, kJustLeft);
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(out, "ab\xc3\xa8");
    char small[4];
    EXPECT_EQ(text_fit(small, sizeof small, "\xe6\x97\xa5\xe6\x97\xa5", 4, kJustRight), 3u);
    EXPECT_STREQ(small, "\xe6\x97\xa5");
}

TEST_F(TextWidth, MergeTakesCharactersWhereBlanksAreByColumns) {
    struct MergeCase {
        const char* a;
        const char* b;
        const char* expected;
    };
    const MergeCase cases[] = {
        {"          PAGE",
         "   Stra\xc3\x9f"
         "e",
         "   Stra\xc3\x9f"
         "e PAGE"},
        {"x     ", "  \xe6\x9d\xb1\xe4\xba\xac", "x \xe6\x9d\xb1\xe4\xba\xac"},
        {"x  y", "  \xe6\x9d\xb1", "x  y"},      // a wide one needs two blanks
        {"x   ", " e\xcc\x81", "xe\xcc\x81  "},  // a combining mark comes along
        {"\xc3\xa8  ", " ab",
         "\xc3\xa8"
         "ab"},
    };
    for (const MergeCase& c : cases) {
        char a[64];
        std::strcpy(a, c.a);
        EXPECT_STREQ(text_merge(a, sizeof a, c.b), c.expected) << c.a << "|" << c.b;
    }
}

TEST_F(TextWidth, CaseMapsAndLength) {
    struct CaseCase {
        const char* text;
        const char* upper;
        const char* lower;
        std::size_t length;
    };
    const CaseCase cases[] = {
        {"Cr\xc3\xa8me", "CR\xc3\x88ME", "cr\xc3\xa8me", 5},
        {"\xc3\x85re", "\xc3\x85RE", "\xc3\xa5re", 3},
        {"Ren\xe9", "REN\xe9", "ren\xe9", 4},  // the byte that is no character stays
        {"\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac", "\xe6\x9d\xb1\xe4\xba\xac", 2},
        // ı (2 bytes) would become I (1 byte): a letter whose other case is longer or shorter
        // stays as it is, so the text never grows.
        {"\xc4\xb1x", "\xc4\xb1X", "\xc4\xb1x", 2},
    };
    for (const CaseCase& c : cases) {
        char u[32];
        char l[32];
        std::strcpy(u, c.text);
        std::strcpy(l, c.text);
        EXPECT_STREQ(text_upshift(u), c.upper) << c.text;
        EXPECT_STREQ(text_downshift(l), c.lower) << c.text;
        EXPECT_EQ(text_length(c.text), c.length) << c.text;
    }
}

TEST_F(TextWidth, ColumnOffsetsAndCutInPlace) {
    const char* text =
        "a\xe6\x97\xa5"
        "b";
    EXPECT_EQ(text_column_offset(text, std::strlen(text), 0), 0u);
    EXPECT_EQ(text_column_offset(text, std::strlen(text), 1), 1u);
    EXPECT_EQ(text_column_offset(text, std::strlen(text), 3), 4u);
    EXPECT_EQ(text_column_offset(text, std::strlen(text), 9), std::strlen(text));
    char s[16];
    std::strcpy(s, text);
    text_cut_columns(s, 2);
    EXPECT_STREQ(s, "a");
    EXPECT_EQ(text_boundary(text, std::strlen(text), 2), 1u);
    EXPECT_EQ(text_boundary(text, std::strlen(text), 4), 4u);
}

}  // namespace
