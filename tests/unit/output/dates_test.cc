// Date modes, day numbers, typed dates, splitting and the display formats.
#include "output/dates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "driver/query_reset.h"
#include "output/output_state.h"

namespace {

// The day numbering written out as its formula (valid where the calendar has no skipped
// century leap day between the date and 1900, i.e. from March 1, 1700 to February 28, 2100).
int64_t formula_daynumber(int m, int d, int y) {
    if (y <= 99) y += 1900;
    int yy = y, mm = m + 1;
    // January and February count as months 14 and 15 of the year before, which puts the leap day
    // at the end of the counted year. January 1, 1970 becomes yy = 1969, mm = 14: 719177 + 428 + 1
    // - 621049 = 98557.
    if (m <= 2) {
        yy = y - 1;
        mm = m + 13;
    }
    int64_t t = static_cast<int64_t>(std::floor(yy * 365.25)) +
                static_cast<int64_t>(std::floor(mm * 30.6)) + d - 621049;
    // The 365.25 term counts a February 29 in 1800 and 1900 that the calendar lacks. February 28,
    // 1900 gives 73047 and is raised to 73048; March 1 gives 73049 and stays, so the two days are
    // consecutive. Dates before March 1800 need both corrections, hence 2.
    if (t < 36523) {
        t += 2;
    } else if (t < 73048) {
        t += 1;
    }
    return t;
}

// Runs a test body under a given TZ and restores the previous one.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied because the pointer from getenv may no longer be valid once
        // setenv has changed the environment.
        if (const char* old = std::getenv("TZ"); old != nullptr) saved_ = old;
        setenv("TZ", zone, 1);
        // The C library need not look at TZ again by itself, so tzset has to follow each change,
        // here and in the destructor.
        tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    // Empty means that TZ was not set at all, which the destructor restores with unsetenv; a TZ
    // set to an empty string is kept as a value.
    std::optional<std::string> saved_;
};

// The date mode, the date order and the separator are global state. Resetting them on both sides
// keeps a test from inheriting or leaking a setting; the reset state is the packed mode with order
// 1, which several tests rely on without calling set_mode.
class DatesTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_query_side(); }
    void TearDown() override { reset_query_side(); }
    // Besides the mode this sets the order to MM/DD/YY. The text is a writable array because
    // format names are upper-cased in place. A failed assertion here leaves only this helper, not
    // the calling test.
    static void set_mode(int32_t year) {
        char format[] = "MM/DD/YY";
        ASSERT_EQ(qsetdate(year, 0, format), 1);
    }
    // The buffer is not initialised, so qodate has to end it with a NUL even when the value is no
    // date and the text is empty.
    static std::string show(int64_t value, int fmtno, int width = 20) {
        char out[kDateTextSize];
        qodate(value, out, sizeof out, fmtno, width);
        return out;
    }
};

TEST_F(DatesTest, DayNumbersFollowTheFormulaAndTheGregorianCalendar) {
    EXPECT_EQ(qdaynumber(1, 1, 1970), kDay1970);
    EXPECT_EQ(qdaynumber(1, 1, 70), kDay1970);
    // Every day from 1700-03-01 to 2100-02-28 matches the formula, and days are consecutive.
    int64_t previous = qdaynumber(2, 28, 1700);
    for (int y = 1700; y <= 2100; ++y) {
        // The walk starts on March 1, 1700, day number 1, and stops after February 28, 2100, the
        // limits within which the formula holds.
        for (int m = y == 1700 ? 3 : 1; m <= (y == 2100 ? 2 : 12); ++m) {
            const int last = y == 2100 && m == 2 ? 28 : qmonthdays(m, y);
            for (int d = 1; d <= last; ++d) {
                const int64_t dn = qdaynumber(m, d, y);
                ASSERT_EQ(dn, formula_daynumber(m, d, y)) << y << "-" << m << "-" << d;
                ASSERT_EQ(dn, previous + 1) << y << "-" << m << "-" << d;
                previous = dn;
            }
        }
    }
    // Century years: 1900 and 2100 have no February 29, 2000 and 2400 have one.
    EXPECT_EQ(qdaynumber(3, 1, 1900) - qdaynumber(2, 28, 1900), 1);
    EXPECT_EQ(qdaynumber(3, 1, 2000) - qdaynumber(2, 28, 2000), 2);
    EXPECT_EQ(qdaynumber(3, 1, 2100) - qdaynumber(2, 28, 2100), 1);
    EXPECT_EQ(qdaynumber(3, 1, 2400) - qdaynumber(2, 28, 2400), 2);
    EXPECT_EQ(qdaynumber(1, 1, 2001) - qdaynumber(1, 1, 2000), 366);
    EXPECT_EQ(qdaynumber(1, 1, 2101) - qdaynumber(1, 1, 2100), 365);
}

TEST_F(DatesTest, LeapYearsAndMonthLengths) {
    struct Case {
        int year;
        bool leap;
    };
    // Years up to 99 are taken as 19xx before the leap rule is applied: 96 is 1996 with 29 days,
    // and 0 is 1900 with 28.
    for (const Case c : {Case{1996, true}, Case{1900, false}, Case{2000, true}, Case{2100, false},
                         Case{2400, true}, Case{2023, false}, Case{96, true}, Case{0, false}}) {
        EXPECT_EQ(qmonthdays(2, c.year), c.leap ? 29 : 28) << c.year;
    }
    EXPECT_EQ(qmonthdays(1, 2023), 31);
    EXPECT_EQ(qmonthdays(4, 2023), 30);
    EXPECT_EQ(qmonthdays(12, 2023), 31);
    // A month outside 1 to 12 has length 0, so no day can be valid in it.
    EXPECT_EQ(qmonthdays(0, 2023), 0);
    EXPECT_EQ(qmonthdays(13, 2023), 0);
}

struct ConvertCase {
    int32_t base_year;  // mode given to qsetdate
    int month, day, year;
    int64_t value;
};

TEST_F(DatesTest, ConversionInDayCountAndPackedModes) {
    // A positive base year counts days from its January 1: March 1, 1972 from 1970 is 365 + 365 +
    // 31 + 29 = 790, and earlier dates are negative. Base 0 or -7 packs year * 10000 + month * 100
    // + day with the year as given, so 99 yields 991225 and 1999 yields 19991225.
    const ConvertCase cases[] = {
        {1970, 1, 1, 1970, 0},   {1970, 12, 31, 1969, -1},   {1970, 3, 1, 1972, 790},
        {1970, 1, 1, 70, 0},     {1970, 2, 29, 2000, 11016}, {1900, 1, 1, 1900, 0},
        {1900, 3, 1, 1900, 59},  {1753, 1, 1, 1753, 0},      {2000, 12, 31, 2000, 365},
        {2000, 1, 1, 2001, 366}, {70, 1, 2, 1970, 1},  // base years 1 ... 99 mean 1901 ... 1999
        {0, 12, 25, 99, 991225}, {0, 1, 2, 2024, 20240102},  {-7, 12, 25, 1999, 19991225},
        {0, 2, 29, 0, 229},
    };
    for (const ConvertCase& c : cases) {
        set_mode(c.base_year);
        EXPECT_EQ(qcnvdate(c.month, c.day, c.year), c.value)
            << c.base_year << ": " << c.month << "/" << c.day << "/" << c.year;
        int32_t m = 0, d = 0, y = 0;
        qcdate(c.value, &m, &d, &y, nullptr);
        EXPECT_EQ(m, c.month) << c.value;
        EXPECT_EQ(d, c.day) << c.value;
        // A two-digit year does not survive the round trip: both 99 and 1999 are split into 1999.
        EXPECT_EQ(y, c.year <= 99 ? c.year + 1900 : c.year) << c.value;
    }
}

TEST_F(DatesTest, DayCountRoundTripsAcrossCenturiesAndLeapDays) {
    for (const int32_t base : {1753, 1900, 1970, 2000}) {
        set_mode(base);
        // Steps of seven years pass through all four remainders modulo 4, so leap years keep
        // coming up, and the step also lands on 1900, a century year without a leap day.
        for (int y = 1753; y <= 2450; y += 7) {
            for (int m = 1; m <= 12; ++m) {
                for (int d : {1, 15, qmonthdays(m, y)}) {
                    const int64_t v = qcnvdate(m, d, y);
                    int32_t mm = 0, dd = 0, yy = 0, w = 0;
                    qcdate(v, &mm, &dd, &yy, &w);
                    ASSERT_EQ(mm, m) << base << " " << y << "-" << m << "-" << d;
                    ASSERT_EQ(dd, d) << base << " " << y << "-" << m << "-" << d;
                    ASSERT_EQ(yy, y) << base << " " << y << "-" << m << "-" << d;
                    // Weekdays run from 1 for Sunday to 7 for Saturday. Day 98557, January 1,
                    // 1970, leaves remainder 4 and so gives 5, Thursday. Adding 7 before the
                    // second modulo would keep a negative day number in range.
                    ASSERT_EQ(w, ((qdaynumber(m, d, y) % 7) + 7) % 7 + 1);
                }
            }
        }
    }
}

TEST_F(DatesTest, Weekdays) {
    struct Case {
        int month, day, year, weekday;
    };
    const Case cases[] = {
        {1, 1, 1970, 5},   // Thursday
        {1, 1, 2000, 7},   // Saturday
        {2, 29, 2024, 5},  // Thursday
        {12, 25, 99, 7},   // Saturday
        {3, 1, 2100, 2},   // Monday
        {7, 4, 1776, 5},   // Thursday
    };
    // The same date has a different value in each mode, for example 991225 in packed mode, yet the
    // weekday must agree. The day counts also cover negative values, such as 1776 counted from
    // 1970.
    for (const int32_t mode : {0, 1970, 1753}) {
        set_mode(mode);
        for (const Case& c : cases) {
            int32_t w = 0;
            qcdate(qcnvdate(c.month, c.day, c.year), nullptr, nullptr, nullptr, &w);
            EXPECT_EQ(w, c.weekday) << mode << ": " << c.month << "/" << c.day << "/" << c.year;
        }
    }
}

TEST_F(DatesTest, ValuesThatAreNoDatesSplitToZeros) {
    set_mode(1970);
    // The extremes matter because adding the base day number to INT64_MAX would overflow; such
    // values must come out as no date. The outputs start at 9 to show that qcdate really writes
    // the zeros.
    for (const int64_t v : {INT64_MAX, INT64_MIN, int64_t{1} << 40, -(int64_t{1} << 40),
                            int64_t{400000000}, int64_t{-800000}}) {
        int32_t m = 9, d = 9, y = 9, w = 9;
        qcdate(v, &m, &d, &y, &w);
        EXPECT_EQ(m, 0) << v;
        EXPECT_EQ(d, 0) << v;
        EXPECT_EQ(y, 0) << v;
        EXPECT_EQ(w, 0) << v;
        EXPECT_EQ(show(v, 4), "") << v;
    }
    set_mode(0);
    // In packed mode a value needs a month and a day: 0 has neither, 991200 has day 0, and
    // negative values are no dates.
    for (const int64_t v : {int64_t{0}, int64_t{991200}, int64_t{-991225}, INT64_MAX, INT64_MIN}) {
        EXPECT_EQ(show(v, 1), "") << v;
    }
    set_mode(kSysdateBaseYear);
    EXPECT_EQ(show(INT64_MAX, 1), "");
}

TEST_F(DatesTest, SystemTimeModeIsLocalMidnight) {
    set_mode(kSysdateBaseYear);
    EXPECT_EQ(date_settings.base_julian, kDay1970);
    struct Zone {
        const char* tz;
        int64_t offset;  // seconds of local midnight after UTC midnight
    };
    // In a POSIX TZ string a positive number lies west of Greenwich, so midnight in EST5 comes 5 *
    // 3600 seconds after UTC midnight, while zones to the east give negative offsets. None of
    // these zones has daylight saving time, so the offset holds for every date tested.
    const Zone zones[] = {
        {"UTC0", 0}, {"EST5", 5 * 3600}, {"XST-2", -2 * 3600}, {"IST-5:30", -19800}};
    for (const Zone& z : zones) {
        ScopedTimeZone tz(z.tz);
        EXPECT_EQ(qcnvdate(1, 1, 1970), z.offset) << z.tz;
        EXPECT_EQ(qcnvdate(1, 2, 1970), 86400 + z.offset) << z.tz;
        EXPECT_EQ(qcnvdate(12, 25, 1999), (qdaynumber(12, 25, 1999) - kDay1970) * 86400 + z.offset)
            << z.tz;
        // The value reads back as the same day, at midnight.
        for (const int64_t v :
             {qcnvdate(2, 29, 2000), qcnvdate(12, 31, 1999), qcnvdate(7, 1, 2030)}) {
            int32_t m = 0, d = 0, y = 0;
            qcdate(v, &m, &d, &y, nullptr);
            const int64_t back = qcnvdate(m, d, y);
            EXPECT_EQ(back, v) << z.tz;
            EXPECT_EQ(show(v, 8), "00:00:00") << z.tz;
        }
    }
}

TEST_F(DatesTest, DateFormatNames) {
    struct Case {
        const char* text;
        int number;
    };
    const Case cases[] = {
        {"MM/DD/YY", 1},       {"yy/mm/dd", 2},
        {"Dd/Mm/Yy", 3},       {"DD MONTH YYYY", 4},
        {"month dd, yyyy", 5}, {"MM/DD/YY HH:MM", 6},
        {"HH:MM", 7},          {"HH:MM:SS", 8},
        {"hh:mm a/p", 9},      {"MONTH", 10},
        {"DAY", 11},           {"MM-DD-YY", 0},
        {"MM/DD/YYYY", 0},     {"", 0},
        {"MM/DD/YY ", 0},
    };
    for (const Case& c : cases) {
        // qdatefmt changes its argument, so each name is copied out of the constant table. The
        // match ignores case but is otherwise exact: a trailing space or a four-digit year in a
        // numeric format gives 0.
        std::string text = c.text;
        EXPECT_EQ(qdatefmt(text.data()), c.number) << c.text;
    }
    char lower[] = "mm/dd/yy";
    qdatefmt(lower);
    EXPECT_STREQ(lower, "MM/DD/YY");  // upper-cased in place
    // The configured separator is turned into a slash before the comparison. That makes mm-dd-yy
    // known, which the table above refuses under the default separator, and it applies to the A-P
    // of the time format as well.
    output_state.qdatesep = '-';
    char dashed[] = "mm-dd-yy";
    EXPECT_EQ(qdatefmt(dashed), 1);
    EXPECT_STREQ(dashed, "MM/DD/YY");
    char ampm[] = "HH:MM A-P";
    EXPECT_EQ(qdatefmt(ampm), 9);
    EXPECT_EQ(qdatefmt(nullptr), 0);
}

TEST_F(DatesTest, SetDateInstallsOrderAndMode) {
    struct Case {
        int32_t year;
        int32_t fmtno;
        const char* text;
        int accepted;
        int32_t base_yr;
        int64_t base_julian;
        int32_t def_format;
    };
    // Only the three numeric orders can be used for input, so 4 and MONTH are refused. Number 0
    // means that the text decides, and without a text it is refused too. A refused call must leave
    // mode, base and order as they were, which is why those rows expect the reset values.
    const Case cases[] = {
        {1970, 1, nullptr, 1, 1970, kDay1970, 1},
        {70, 2, nullptr, 1, 1970, kDay1970, 2},
        {1753, 0, "dd/mm/yy", 1, 1753, 0, 3},
        {-1, 1, nullptr, 1, -1, kDay1970, 1},
        {0, 2, nullptr, 1, 0, 0, 2},
        {-5, 3, nullptr, 1, -5, 0, 3},
        {1970, 4, nullptr, 0, 0, 0, 1},
        {1970, 0, "MONTH", 0, 0, 0, 1},
        {1970, 0, "nonsense", 0, 0, 0, 1},
        {1970, 0, nullptr, 0, 0, 0, 1},
        {kMaxDateYear + 1, 1, nullptr, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        reset_date_settings();
        std::string text = c.text != nullptr ? c.text : "";
        EXPECT_EQ(qsetdate(c.year, c.fmtno, c.text != nullptr ? text.data() : nullptr), c.accepted)
            << c.year << " " << c.fmtno;
        EXPECT_EQ(date_settings.base_yr, c.base_yr) << c.year;
        // The base of 1753 is computed here instead of being listed, so the 0 in that row is not
        // compared.
        if (c.base_yr == 1753) {
            EXPECT_EQ(date_settings.base_julian, qdaynumber(1, 1, 1753));
        } else {
            EXPECT_EQ(date_settings.base_julian, c.base_julian) << c.year;
        }
        EXPECT_EQ(date_settings.def_format, c.def_format) << c.year;
    }
    // Without a year the mode stays; only the order changes.
    reset_date_settings();
    set_mode(1970);
    EXPECT_EQ(qsetdate(kKeepBaseYear, 3, nullptr), 1);
    EXPECT_EQ(date_settings.base_yr, 1970);
    EXPECT_EQ(date_settings.def_format, 3);
}

struct TypedCase {
    int order;  // def_format
    const char* text;
    int accepted;
    int64_t value;  // packed mode
};

TEST_F(DatesTest, TypedDates) {
    // The parts are read in the current order and then checked against the calendar: 12/25/99 is
    // fine as month first but has month 25 as day first. 1/2/3 means year 3, packed as 3 * 10000 +
    // 1 * 100 + 2 = 30102.
    const TypedCase cases[] = {
        {1, "12/25/99", 1, 991225},
        {1, "12/25/1999", 1, 19991225},
        {1, "1/2/3", 1, 30102},
        {1, " 12 / 25 / 99 ", 1, 991225},
        {1, "02/29/2000", 1, 20000229},
        {1, "02/29/96", 1, 960229},
        {1, "02/29/1900", 0, 0},
        {1, "02/29/2100", 0, 0},
        {1, "02/29/2023", 0, 0},
        {1, "04/31/2023", 0, 0},
        {1, "00/10/2023", 0, 0},
        {1, "10/00/2023", 0, 0},
        {1, "13/01/2023", 0, 0},
        {1, "12/25", 0, 0},
        {1, "12-25-99", 0, 0},
        {1, "12/25/99/", 0, 0},
        {1, "12/25/99x", 0, 0},
        {1, "a/b/c", 0, 0},
        {1, "//", 0, 0},
        {1, "12/25/-99", 0, 0},
        {1, "12/25/9999999999", 0, 0},
        {1, "", 0, 0},
        {2, "99/12/25", 1, 991225},
        {2, "2024/1/2", 1, 20240102},
        {3, "25/12/99", 1, 991225},
        {3, "12/25/99", 0, 0},
    };
    for (const TypedCase& c : cases) {
        ASSERT_EQ(qsetdate(0, c.order, nullptr), 1);
        // The start value is one that no row expects, so a refused text that still wrote a result
        // would show.
        int64_t value = -12345;
        EXPECT_EQ(qidate(c.text, &value), c.accepted) << c.text;
        EXPECT_EQ(value, c.accepted ? c.value : -12345) << c.text;
    }
    EXPECT_EQ(qidate(nullptr, nullptr), 0);
    // The new separator replaces the slash instead of joining it, so the slashed text is refused
    // afterwards. 72 is read as 1972, which gives day 790 from 1970.
    output_state.qdatesep = '.';
    ASSERT_EQ(qsetdate(1970, 1, nullptr), 1);
    int64_t value = 0;
    EXPECT_EQ(qidate("03.01.72", &value), 1);
    EXPECT_EQ(value, 790);
    EXPECT_EQ(qidate("03/01/72", &value), 0);
}

struct ShowCase {
    int fmtno;
    int64_t value;
    int width;
    const char* text;
};

TEST_F(DatesTest, DisplayFormatsInPackedMode) {
    // Formats 4 and 5 write the month in full from width 17 and 18, the lengths of 25 September
    // 1999 and September 25, 1999. At 16 the December text would just fit and is still shortened.
    // Formats 10 and 11 take the value itself as a month or weekday number. A month 13 is printed
    // as a number but gives no text where a name is needed.
    const ShowCase cases[] = {
        {1, 991225, 8, "12/25/99"},
        {2, 991225, 8, "99/12/25"},
        {3, 991225, 8, "25/12/99"},
        {1, 19991225, 8, "12/25/99"},
        {1, 20240102, 10, "01/02/2024"},
        {1, 18991231, 10, "12/31/1899"},
        {4, 991225, 16, "25 Dec 1999"},
        {4, 991225, 17, "25 December 1999"},
        {4, 20240105, 11, "05 Jan 2024"},
        {5, 991225, 17, "Dec 25, 1999"},
        {5, 991225, 18, "December 25, 1999"},
        {5, 990705, 12, "Jul  5, 1999"},
        {6, 991225, 14, "12/25/99 00:00"},
        {7, 991225, 5, "00:00"},
        {8, 991225, 8, "00:00:00"},
        {9, 991225, 8, "12:00 AM"},
        {10, 3, 9, "March"},
        {10, 12, 9, "December"},
        {10, 0, 9, "*INVALID*"},
        {10, 13, 9, "*INVALID*"},
        {11, 1, 9, "Sunday"},
        {11, 7, 9, "Saturday"},
        {11, 8, 9, "*INVALID*"},
        {11, -1, 9, "*INVALID*"},
        {0, 991225, 8, "12/25/99"},
        {12, 991225, 8, "12/25/99"},
        {1, 0, 8, ""},
        {1, 990025, 8, ""},
        {1, 991200, 8, ""},
        {1, 991325, 8, "13/25/99"},
        {4, 991325, 20, ""},
        {5, 991325, 20, ""},
    };
    for (const ShowCase& c : cases) {
        EXPECT_EQ(show(c.value, c.fmtno, c.width), c.text) << c.fmtno << " " << c.value;
    }
    output_state.qdatesep = '-';
    // The separator replaces the slashes but not the colon of the time. A year of the 1900s keeps
    // two digits even at the default width of 20.
    EXPECT_EQ(show(991225, 1), "12-25-99");
    EXPECT_EQ(show(991225, 6), "12-25-99 00:00");
}

TEST_F(DatesTest, DisplayFormatsInDayCountMode) {
    set_mode(1970);
    // The table has to be built after set_mode, because its qcnvdate calls use the mode in force.
    const ShowCase cases[] = {
        {1, 0, 8, "01/01/70"},
        {1, -1, 8, "12/31/69"},
        {2, 790, 8, "72/03/01"},
        {1, qcnvdate(3, 1, 2000), 10, "03/01/2000"},
        {4, qcnvdate(12, 25, 1999), 16, "25 Dec 1999"},
        {5, qcnvdate(2, 29, 2000), 30, "February 29, 2000"},
    };
    for (const ShowCase& c : cases) {
        EXPECT_EQ(show(c.value, c.fmtno, c.width), c.text) << c.fmtno << " " << c.value;
    }
}

TEST_F(DatesTest, TimeFormatsInSystemTimeMode) {
    // With UTC0 the seconds since 1970 are also the local clock time, so the values can be written
    // as hours and minutes.
    ScopedTimeZone tz("UTC0");
    set_mode(kSysdateBaseYear);
    const int64_t day = qcnvdate(12, 25, 1999);
    // On the 12-hour clock both hour 0 and hour 12 are shown as 12, and 13 becomes 1 without
    // padding. Seconds are cut off, not rounded: 23:59:59 shows as 23:59, and 86399 seconds after
    // midnight is still the same day.
    const ShowCase cases[] = {
        {9, 5 * 60, 8, "12:05 AM"},
        {9, 12 * 3600 + 30 * 60, 8, "12:30 PM"},
        {9, 13 * 3600 + 45 * 60, 8, "1:45 PM"},
        {9, 11 * 3600 + 59 * 60, 8, "11:59 AM"},
        {8, 5 * 60 + 7, 8, "00:05:07"},
        {7, 23 * 3600 + 59 * 60 + 59, 5, "23:59"},
        {6, 5 * 60, 14, "01/01/70 00:05"},
        {1, day + 86399, 8, "12/25/99"},
        {4, day, 20, "25 December 1999"},
    };
    for (const ShowCase& c : cases) {
        EXPECT_EQ(show(c.value, c.fmtno, c.width), c.text) << c.fmtno << " " << c.value;
    }
}

TEST_F(DatesTest, OutputBufferIsNeverOverrun) {
    char small[6];
    std::memset(small, 'x', sizeof small);
    // The stated size is one less than the array, which leaves small[5] as a guard byte. Size 5
    // holds four characters and the NUL, so 25 December 1999 is cut to 25 D.
    qodate(991225, small, 5, 4, 30);
    EXPECT_EQ(std::string(small), "25 D");
    EXPECT_EQ(small[5], 'x');
    qodate(991225, small, 0, 1, 8);  // nothing written
    EXPECT_EQ(small[0], '2');
    qodate(991225, nullptr, 10, 1, 8);
}

TEST_F(DatesTest, ShowDate) {
    struct Case {
        int32_t year;
        int fmtno;
        const char* expected;
    };
    const Case cases[] = {
        {0, 1, "input date format = (1) MM/DD/YY\n"},
        {1970, 3, "julian base date  = January 1, 1970\ninput date format = (3) DD/MM/YY\n"},
        {-1, 2, "dates stored as   = sysdate\ninput date format = (2) YY/MM/DD\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(qsetdate(c.year, c.fmtno, nullptr), 1);
        testing::internal::CaptureStdout();
        qshowdate();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.year;
    }
    // With the output device set to none, qshowdate must print nothing at all.
    output_state.qdev = kDevNone;
    testing::internal::CaptureStdout();
    qshowdate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DatesTest, TodayIsTodaysDateInEveryMode) {
    // UTC0 makes the local date that qtoday works with the same as the one gmtime_r returns.
    ScopedTimeZone tz("UTC0");
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&now, &tm), nullptr);
    for (const int32_t mode : {0, 1970, kSysdateBaseYear}) {
        set_mode(mode);
        int32_t m = 0, d = 0, y = 0;
        const int64_t today = qtoday();
        qcdate(today, &m, &d, &y, nullptr);
        // The clock may pass midnight between the two readings; then the day after is fine too.
        const int64_t expected = qcnvdate(tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
        // If the readings differ, the value must at least convert back to itself, and the next
        // check keeps its year from lying before the one read first.
        EXPECT_TRUE(today == expected || qcnvdate(m, d, y) == today) << mode;
        EXPECT_GE(y, tm.tm_year + 1900) << mode;
    }
}

}  // namespace
