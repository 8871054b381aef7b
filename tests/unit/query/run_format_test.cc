// Row and heading texts of a select: one value formatted per device, and the page line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "driver/query_reset.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "output/row_format.h"

namespace {

QueryValue dbl(double d) {
    QueryValue v{};
    v.type = kValDouble;
    v.value.dval = d;
    return v;
}
QueryValue integer(int32_t i) {
    QueryValue v{};
    v.type = kValInt;
    v.value.ival = i;
    return v;
}
QueryValue text(const char* s) {
    QueryValue v{};
    v.type = kValText;
    v.value.sval = const_cast<char*>(s);
    v.storage = kStoreLiteral;
    return v;
}

struct ValueCase {
    const char* name;
    int32_t device;
    DisplayFormat format;
    QueryValue value;
    const char* expected;
};

TEST(RunFormat, OneValueByFormatAndDevice) {
    const ValueCase cases[] = {
        {"exponent past the limit",
         kDevTerminal,
         {'F', 'R', 0, 2, 10, nullptr},
         dbl(12345678.9),
         "   1.2e+07"},
        {"fixed below the limit",
         kDevTerminal,
         {'F', 'R', 0, 2, 10, nullptr},
         dbl(-1234.5),
         "  -1234.50"},
        {"thousands separators",
         kDevTerminal,
         {'F', 'R', 'c', 2, 14, nullptr},
         dbl(1234567.5),
         "  1,234,567.50"},
        {"money with separators",
         kDevTerminal,
         {'M', 'R', 'c', 2, 12, nullptr},
         dbl(1234.5),
         "   $1,234.50"},
        {"money on the ASCII device has no symbol",
         kDevAscii,
         {'M', 'R', 'c', 2, 12, nullptr},
         dbl(1234.5),
         "1234.50"},
        {"integer centred", kDevTerminal, {'i', 'C', 0, 0, 7, nullptr}, integer(42), "  42   "},
        {"text cut at the width",
         kDevTerminal,
         {'c', 'L', 0, 0, 3, nullptr},
         text("abcdef"),
         "abc"},
        {"text quoted on the ASCII device",
         kDevAscii,
         {'c', 'L', 0, 0, 3, nullptr},
         text("abc"),
         "\"abc\""},
        {"DIF text item", kDevDif, {'c', 'L', 0, 0, 3, nullptr}, text("abc"), "1,0\n\"abc\"\n"},
        {"DIF number item", kDevDif, {'i', 'R', 0, 0, 8, nullptr}, integer(12), "0,12\nV\n"},
        {"missing value is blank",
         kDevTerminal,
         {'i', 'R', 0, 0, 4, nullptr},
         QueryValue{},
         "    "},
        {"time", kDevTerminal, {'T', 'L', 0, 0, 5, nullptr}, integer(930), "09:30"},
        {"open format decided by the value",
         kDevTerminal,
         {0, 0, 0, 0, 0, nullptr},
         integer(5),
         "       5"},
    };
    for (const ValueCase& c : cases) {
        reset_output_state();
        output_state.qdev = c.device;
        DisplayFormat f = c.format;
        QueryValue v = c.value;
        char out[kLineSize];
        qfmtval(out, sizeof out, &f, &v);
        EXPECT_STREQ(out, c.expected) << c.name;
    }
    reset_output_state();
}

// Fixed-point text is the value's exact binary expansion rounded to the decimals, an exact tie to
// the even digit, as C's printf gives it.
TEST(RunFormat, FixedPointRoundsTheExactValue) {
    struct RoundCase {
        double value;
        int32_t decimals;
        const char* expected;
    };
    const RoundCase cases[] = {
        {0.125, 2, "0.12"},     // exactly halfway: to the even digit
        {0.375, 2, "0.38"},     // exactly halfway: to the even digit
        {2.675, 2, "2.67"},     // stored as 2.67499999999999982236431605997495353221893310546875
        {1.005, 2, "1.00"},     // stored just below 1.005
        {-0.0, 2, "-0.00"},     // the sign of a negative zero stays
        {-1234.5, 0, "-1234"},  // halfway: to the even digit
        {0.1, 20, "0.10000000000000000555"},  // digits of the binary value past double's precision
        {123456.789, 6, "123456.789000"},
        {2251799813685248.5, 0, "2251799813685248"},  // 2^51 + 0.5: halfway, down to even
        {2251799813685249.5, 0, "2251799813685250"},  // halfway, up to even
    };
    for (const RoundCase& c : cases) {
        reset_output_state();
        output_state.qdev = kDevAscii;
        DisplayFormat f{'F', 'R', 0, c.decimals, 40, nullptr};
        QueryValue v = dbl(c.value);
        char out[kLineSize];
        qfmtval(out, sizeof out, &f, &v);
        EXPECT_STREQ(out, c.expected) << c.value << " with " << c.decimals << " decimals";
        f.type = 'M';
        qfmtval(out, sizeof out, &f, &v);
        EXPECT_STREQ(out, c.expected) << "money " << c.value;
    }
    reset_output_state();
    output_state.qdev = kDevAscii;
    DisplayFormat f{'l', 'R', 0, 0, 20, nullptr};
    QueryValue v{};
    v.type = kValLong;
    v.value.lval = INT64_MIN;
    char out[kLineSize];
    qfmtval(out, sizeof out, &f, &v);
    EXPECT_STREQ(out, "-9223372036854775808");
    reset_output_state();
}

// The fixed-point text of random doubles of every size (random bit patterns, ties of few
// binary digits among them) against C's printf, for every count of decimals a column takes.
TEST(RunFormat, FixedPointMatchesPrintfForRandomValues) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("FixedPointMatchesPrintfForRandomValues seed %u\n", seed);
    std::mt19937_64 random(seed);
    reset_output_state();
    output_state.qdev = kDevAscii;
    for (int i = 0; i < 200000; ++i) {
        double x = 0;
        switch (i % 4) {
            case 0: {  // any finite bit pattern
                const uint64_t bits = random();
                std::memcpy(&x, &bits, sizeof x);
                if (!std::isfinite(x)) continue;
                break;
            }
            case 1:  // a few binary digits: exact ties at the decimals
                x = std::ldexp(static_cast<double>(random() % 4096),
                               -static_cast<int>(random() % 24));
                break;
            case 2:  // money-like values around the limit of the exact path
                x = std::ldexp(static_cast<double>(random() >> 11),
                               static_cast<int>(random() % 8)) /
                    100.0;
                break;
            default:
                x = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) /
                    1000.0;
                break;
        }
        if (random() % 2 == 0) x = -x;
        const int decimals = static_cast<int>(random() % 12);
        DisplayFormat f{'F', 'R', 0, decimals, 255, nullptr};
        QueryValue v = dbl(x);
        char out[kLineSize];
        char expected[kValueTextSize];
        qfmtval(out, sizeof out, &f, &v);
        if (std::fabs(x) >= 1e200) continue;  // past the width: printf's %g, not fixed
        std::snprintf(expected, sizeof expected, "%.*f", decimals, x);
        if (std::strlen(expected) > kLineMax) continue;
        ASSERT_STREQ(out, expected) << "value " << x << " bits " << std::hexfloat << x
                                    << " decimals " << decimals << " seed " << seed;
    }
    reset_output_state();
}

TEST(RunFormat, ValueTextNeverPassesTheBuffer) {
    reset_output_state();
    DisplayFormat f{'F', 'R', 0, 300, 255, nullptr};
    QueryValue v = dbl(1e300);
    char out[16];
    const std::size_t n = qfmtval(out, sizeof out, &f, &v);
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(std::strlen(out), 15u);
}

TEST(RunFormat, PageLineWithTitleAndDate) {
    reset_query_side();
    ASSERT_EQ(qfmthdr(), 0);
    const std::string page(output_texts.qpagtxt);
    EXPECT_EQ(page, std::string(69, ' ') + "PAGE %-4d");
    char line[kLineSize];
    qpageline(line, sizeof line, output_texts.qpagtxt, output_texts.qpagmark, 12);
    EXPECT_EQ(std::string(line), std::string(69, ' ') + "PAGE 12  ");

    // A title of two lines: the first centred under the page marker and the date, a % kept.
    std::strcpy(output_state.qtitle_hdr, "100% sure/second");
    std::strcpy(output_state.qdate_hdr, "Jan 2, 2024 ");
    ASSERT_EQ(qfmthdr(), 0);
    ASSERT_EQ(output_texts.qhdrlines, 2);
    ASSERT_NE(output_texts.qpagehdr, nullptr);
    const std::string first(output_texts.qpagehdr[0]);
    EXPECT_EQ(first.substr(0, 12), "Jan 2, 2024 ");
    EXPECT_EQ(first.substr(35, 9), "100% sure");
    qpageline(line, sizeof line, output_texts.qpagehdr[0], output_texts.qpagmark, 3);
    EXPECT_EQ(std::string(line).substr(69), "PAGE 3   ");
    EXPECT_EQ(std::string(output_texts.qpagehdr[1]), std::string(37, ' ') + "second");
    qfreehdr();
    reset_query_side();
}

}  // namespace
