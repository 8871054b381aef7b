// Date modes, conversions and display formats; see dates.h.
#include "output/dates.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "output/output_state.h"

// Turns typed dates into integers and integers back into text, with the day number as the common
// ground between calendar dates and day counts. qidate parses text and hands the parts to
// qcnvdate; in the other direction qodate calls qcdate, which splits the value by itself or
// through jtod. These conversions read the mode in date_settings, so a value must be split under
// the same mode and base year it was made with. qsetdate changes that mode but converts no
// existing value.
DateSettings date_settings;

// The order is fixed: qdatefmt returns index + 1, and the switch in qodate relies on the same
// numbers.
const char* const qdate_formats[kDateFormatCount] = {
    "MM/DD/YY",       "YY/MM/DD",       "DD/MM/YY", "DD MONTH YYYY",
    "MONTH DD, YYYY", "MM/DD/YY HH:MM", "HH:MM",    "HH:MM:SS",
    "HH:MM A/P",      "MONTH",          "DAY",
};

const char* const qmonth_names[12] = {"January",   "February", "March",    "April",
                                      "May",       "June",     "July",     "August",
                                      "September", "October",  "November", "December"};

const char* const qweekday_names[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                       "Thursday", "Friday", "Saturday"};

namespace {

// Days before each month (index 0 ... 12), normal and leap years.
constexpr int32_t kCumDays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr int64_t kSecondsPerDay = 86400;

// Negative years get 1900 added too, so -1 becomes 1899, while 100 and above stay as they are.
int64_t full_year(int64_t year) {
    return year <= 99 ? year + 1900 : year;
}

// Days from 1970-01-01 of a proleptic Gregorian date (month 1 ... 12; other months are carried
// into the year so that any input gives a number).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Normalise the month into 1 ... 12.
    int64_t mz = m - 1;
    // Integer division truncates toward zero, so the - 11 is needed to round down for negative
    // months. Month 0 gives mz = -1, which carries -1 into the year and leaves month 12, December
    // of the year before.
    y += mz >= 0 ? mz / 12 : (mz - 11) / 12;
    mz -= 12 * (mz >= 0 ? mz / 12 : (mz - 11) / 12);
    m = mz + 1;
    // The year is counted from March, which puts the leap day at its very end; January and
    // February therefore belong to the previous year.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. The - 399 rounds down for negative years, which keeps
    // yoe within 0 ... 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // The fraction gives the days before a month counted from March: April has mp = 1, and 155 / 5
    // = 31, the length of March.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the distance from March 1 of year 0 to January 1, 1970, so that date yields 0.
    return era * 146097 + doe - 719468;
}

int leap_index(int64_t year) {
    return qleapyear(year) ? 1 : 0;
}

// The % operator takes the sign of the dividend; -1 modulo 7 must be 6 here, or weekdays of
// negative day numbers would be wrong.
int64_t floor_mod(int64_t a, int64_t b) {
    const int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Day 98557 leaves remainder 4, hence weekday 5, and January 1, 1970 was indeed a Thursday.
int32_t weekday_of(int64_t daynumber) {
    return static_cast<int32_t>(floor_mod(daynumber, 7) + 1);
}

// Splits a day number into month, day and year by the Gregorian calendar. False when the year
// falls outside kMinDateYear ... kMaxDateYear.
bool split_daynumber(int64_t dn, int32_t* month, int32_t* day, int32_t* year) {
    // Day numbers of the supported range; anything outside cannot be split.
    const int64_t lowest = days_from_civil(kMinDateYear, 1, 1) + kDay1970;
    const int64_t highest = days_from_civil(kMaxDateYear, 12, 31) + kDay1970;
    if (dn < lowest || dn > highest) return false;
    // Estimate the year, then step it until dn lies within it.
    int64_t y = 1970 + ((dn - kDay1970) * 4) / 1461;
    // The estimate uses an average year length and can miss the range at its ends; the clamps keep
    // it inside before the two loops correct it.
    if (y < kMinDateYear) y = kMinDateYear;
    if (y > kMaxDateYear) y = kMaxDateYear;
    while (y > kMinDateYear && dn < days_from_civil(y, 1, 1) + kDay1970) --y;
    while (y < kMaxDateYear && dn >= days_from_civil(y + 1, 1, 1) + kDay1970) ++y;
    // Zero-based day of the year. In a normal year 59 stops at month 3 and gives March 1; in a
    // leap year it stops at month 2 and gives 59 - 31 + 1 = 29.
    const int64_t doy = dn - (days_from_civil(y, 1, 1) + kDay1970);
    const int32_t* cum = kCumDays[leap_index(y)];
    int m = 1;
    while (m < 12 && doy >= cum[m]) ++m;
    *month = m;
    *day = static_cast<int32_t>(doy - cum[m - 1] + 1);
    *year = static_cast<int32_t>(y);
    return true;
}

void store(int32_t* out, int32_t value) {
    if (out != nullptr) *out = value;
}

// Local time of a system-time value; false when it cannot be represented.
bool local_time(int64_t seconds, std::tm* tm) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    // The cast back reveals a value that a narrower time_t could not hold.
    if (static_cast<int64_t>(t) != seconds) return false;
    return localtime_r(&t, tm) != nullptr;
}

// Reads an optionally signed decimal number of at most 9 digits after optional blanks.
bool read_number(const char*& p, int32_t* out) {
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    int32_t value = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Nine digits reach at most 999999999, so neither the sum nor its negation can overflow
        // int32_t.
        if (++digits > 9) return false;
        value = value * 10 + (*p - '0');
        ++p;
    }
    *out = negative ? -value : value;
    return true;
}

// Two-digit year for 1900 ... 1999, the full year otherwise (formats 1, 2, 3 and 6).
int32_t shown_year(int32_t year) {
    // Years outside the 1900s keep all their digits even in the YY formats: 1985 shows as 85, but
    // 2005 as 2005.
    return year >= 1900 && year <= 1999 ? year - 1900 : year;
}

}  // namespace

void reset_date_settings() {
    date_settings = DateSettings{};
}

bool qleapyear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int32_t qmonthdays(int32_t month, int32_t year) {
    if (month < 1 || month > 12) return 0;
    // The difference of two cumulative counts is the month's length; February of a leap year gives
    // 60 - 31 = 29.
    const int32_t* cum = kCumDays[leap_index(full_year(year))];
    return cum[month] - cum[month - 1];
}

// A day past the end of its month simply runs on: January 32 gets the number of February 1.
int64_t qdaynumber(int32_t month, int32_t day, int32_t year) {
    return days_from_civil(full_year(year), month, day) + kDay1970;
}

int qdatefmt(char* text) {
    if (text == nullptr) return 0;
    const char sep = output_state.qdatesep;
    for (char* p = text; *p != '\0'; ++p) {
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        // The names in the table are spelled with slashes, so with '-' as separator MM-DD-YY
        // matches MM/DD/YY.
        if (*p == sep) *p = '/';
    }
    for (int i = 0; i < kDateFormatCount; ++i) {
        if (std::strcmp(text, qdate_formats[i]) == 0) return i + 1;
    }
    return 0;
}

int qsetdate(int32_t year, int32_t fmtno, char* fmttext) {
    const int format = fmttext != nullptr ? qdatefmt(fmttext) : fmtno;
    // Both refusals stand before the first assignment, so a rejected call leaves the settings
    // whole. The caller's format text has still been rewritten by qdatefmt.
    if (format < 1 || format > 3) return 0;
    if (year != kKeepBaseYear && year > kMaxDateYear) return 0;
    date_settings.def_format = format;
    if (year == kKeepBaseYear) return 1;
    if (year == kSysdateBaseYear) {
        date_settings.base_yr = kSysdateBaseYear;
        date_settings.base_julian = kDay1970;
    } else if (year <= 0) {
        date_settings.base_yr = year;
        date_settings.base_julian = 0;
    } else {
        // The century is added before storing, because qcnvdate and qshowdate use base_yr
        // directly: 85 is kept as 1985.
        const int32_t base = year <= 99 ? year + 1900 : year;
        date_settings.base_yr = base;
        date_settings.base_julian = qdaynumber(1, 1, base);
    }
    return 1;
}

int64_t qcnvdate(int32_t month, int32_t day, int32_t year) {
    const int32_t mode = date_settings.base_yr;
    // With base year 1970, January 2, 1970 gives 98558 - 98557 = 1.
    if (mode >= 1) return qdaynumber(month, day, year) - date_settings.base_julian;
    if (mode != kSysdateBaseYear) {
        // The year goes in without the century: 12/25/85 becomes 851225.
        return static_cast<int64_t>(year) * 10000 + static_cast<int64_t>(month) * 100 + day;
    }
    // System-time mode: the seconds of the local midnight that starts the day. The UTC midnight
    // of the day is moved to the local midnight: forward when local time there is still on the
    // previous day (zones west of UTC), back when it is already on the day (zones east of UTC).
    const int64_t dn = qdaynumber(month, day, year);
    const int64_t s = (dn - kDay1970) * kSecondsPerDay;
    std::tm tm{};
    if (!local_time(s, &tm)) return s;
    // Five hours west of UTC, the UTC midnight reads 19:00 on the previous day: into_day is 68400
    // and the result moves forward 18000 seconds. One hour east it reads 01:00, and the result
    // moves back 3600.
    const int64_t into_day = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    if (into_day == 0) return s;
    // Comparing whole day numbers, not days of the month, keeps the test right across month and
    // year ends.
    const int64_t local_dn = qdaynumber(tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    if (local_dn < dn) return s + (kSecondsPerDay - into_day);
    return s - into_day;
}

int64_t qtoday() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm) == nullptr) return 0;
    return qcnvdate(tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
}

int qidate(const char* text, int64_t* value) {
    if (text == nullptr || value == nullptr) return 0;
    const char sep = output_state.qdatesep;
    // The first two separators split the text into three numbers.
    const char* first = std::strchr(text, sep);
    // A NUL separator must be refused here: strchr would find the terminator, and the next search
    // would start beyond the text.
    if (sep == '\0' || first == nullptr) return 0;
    const char* second = std::strchr(first + 1, sep);
    if (second == nullptr) return 0;
    int32_t n[3];
    const char* p = text;
    if (!read_number(p, &n[0])) return 0;
    while (*p == ' ' || *p == '\t') ++p;
    // The number and its blanks must end exactly at the separator found above. This rejects stray
    // characters, and with '-' as separator also a sign mistaken for one, as in 1--2-85.
    if (p != first) return 0;
    p = first + 1;
    if (!read_number(p, &n[1])) return 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (p != second) return 0;
    p = second + 1;
    if (!read_number(p, &n[2])) return 0;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return 0;

    int32_t month, day, year;
    switch (date_settings.def_format) {
        case 2:
            year = n[0];
            month = n[1];
            day = n[2];
            break;
        case 3:
            day = n[0];
            month = n[1];
            year = n[2];
            break;
        default:
            month = n[0];
            day = n[1];
            year = n[2];
            break;
    }
    // Up to nine digits were accepted, so the upper limit has to be checked before any day number
    // is made.
    if (year < 0 || full_year(year) > kMaxDateYear) return 0;
    // This also checks the month: qmonthdays gives 0 for one outside 1 ... 12, and then no day
    // passes.
    if (day < 1 || day > qmonthdays(month, year)) return 0;
    *value = qcnvdate(month, day, year);
    return 1;
}

void jtod(int64_t value, int32_t* month, int32_t* day, int32_t* year) {
    int32_t m = 0, d = 0, y = 0;
    // Outside day-count mode the value is taken as a plain day number.
    const int64_t base = date_settings.base_yr >= 1 ? date_settings.base_julian : 0;
    // Values so large that value + base would overflow are no dates.
    const int64_t limit = int64_t{1} << 40;
    // A value beyond the limit skips the split and keeps the zeros.
    if (value > -limit && value < limit && !split_daynumber(value + base, &m, &d, &y)) {
        m = d = y = 0;
    }
    store(month, m);
    store(day, d);
    store(year, y);
}

void qcdate(int64_t value, int32_t* month, int32_t* day, int32_t* year, int32_t* weekday) {
    int32_t m = 0, d = 0, y = 0, w = 0;
    const int32_t mode = date_settings.base_yr;
    if (mode == kSysdateBaseYear) {
        std::tm tm{};
        if (local_time(value, &tm)) {
            m = tm.tm_mon + 1;
            d = tm.tm_mday;
            y = tm.tm_year + 1900;
        }
    } else if (mode >= 1) {
        jtod(value, &m, &d, &y);
    } else {
        const int64_t yy = value / 10000;
        // For 851225, yy is 85, mm is 8512 - 8500 = 12 and dd is 25.
        const int64_t mm = value / 100 - 100 * yy;
        const int64_t dd = value % 100;
        // The bounds make the narrowing to int32_t lossless, with room for the added 1900; other
        // values stay zero.
        if (yy >= INT32_MIN / 2 && yy <= INT32_MAX / 2) {
            y = static_cast<int32_t>(full_year(yy));
            m = static_cast<int32_t>(mm);
            d = static_cast<int32_t>(dd);
        }
    }
    // Zero month or day marks no date, so the weekday stays 0 as well.
    if (m != 0 && d != 0) w = weekday_of(qdaynumber(m, d, y));
    store(month, m);
    store(day, d);
    store(year, y);
    store(weekday, w);
}

void qodate(int64_t value, char* out, std::size_t outsize, int fmtno, int width) {
    if (out == nullptr || outsize == 0) return;
    out[0] = '\0';
    // Formats 10 and 11 return before the split, since their value is a bare number and not a date
    // in the current mode.
    if (fmtno == 10) {
        std::snprintf(out, outsize, "%s",
                      value >= 1 && value <= 12 ? qmonth_names[value - 1] : "*INVALID*");
        return;
    }
    if (fmtno == 11) {
        std::snprintf(out, outsize, "%s",
                      value >= 1 && value <= 7 ? qweekday_names[value - 1] : "*INVALID*");
        return;
    }
    if (fmtno < 1 || fmtno > 9) fmtno = 1;

    int32_t month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    qcdate(value, &month, &day, &year, nullptr);
    // The buffer already holds the empty text.
    if (month <= 0 || day <= 0) return;
    // Only system-time values carry a time of day; otherwise the hour, minute and second stay 0.
    if (date_settings.base_yr == kSysdateBaseYear) {
        std::tm tm{};
        if (local_time(value, &tm)) {
            hour = tm.tm_hour;
            minute = tm.tm_min;
            second = tm.tm_sec;
        }
    }
    const char sep = output_state.qdatesep;
    // A packed value can hold a month such as 13, which has no entry in the name table.
    const bool named_month = month >= 1 && month <= 12;
    const char* month_name = named_month ? qmonth_names[month - 1] : "";
    switch (fmtno) {
        case 1:
            std::snprintf(out, outsize, "%02d%c%02d%c%02d", month, sep, day, sep, shown_year(year));
            break;
        case 2:
            std::snprintf(out, outsize, "%02d%c%02d%c%02d", shown_year(year), sep, month, sep, day);
            break;
        case 3:
            std::snprintf(out, outsize, "%02d%c%02d%c%02d", day, sep, month, sep, shown_year(year));
            break;
        case 4:
            if (!named_month) break;
            // The longest full text, 30 September 1985, takes 17 characters; narrower columns get
            // a three-letter month.
            if (width < 17) {
                std::snprintf(out, outsize, "%02d %-.3s %d", day, month_name, year);
            } else {
                std::snprintf(out, outsize, "%d %s %d", day, month_name, year);
            }
            break;
        case 5:
            if (!named_month) break;
            // Here the comma raises the longest text, September 30, 1985, to 18 characters.
            if (width < 18) {
                std::snprintf(out, outsize, "%-.3s %2d, %d", month_name, day, year);
            } else {
                std::snprintf(out, outsize, "%s %d, %d", month_name, day, year);
            }
            break;
        case 6:
            std::snprintf(out, outsize, "%02d%c%02d%c%02d %02d:%02d", month, sep, day, sep,
                          shown_year(year), hour, minute);
            break;
        case 7:
            std::snprintf(out, outsize, "%02d:%02d", hour, minute);
            break;
        case 8:
            std::snprintf(out, outsize, "%02d:%02d:%02d", hour, minute, second);
            break;
        case 9: {
            // Hour 0 shows as 12 AM, 12 stays 12 PM, and 13 becomes 1 PM.
            const int shown = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
            std::snprintf(out, outsize, "%d:%02d %cM", shown, minute, hour < 12 ? 'A' : 'P');
            break;
        }
        default:
            break;
    }
}

void qshowdate() {
    if (output_state.qdev == kDevNone) return;
    // Packed mode matches neither branch, so only the input format line is printed.
    if (date_settings.base_yr >= 1) {
        std::printf("julian base date  = January 1, %d\n", date_settings.base_yr);
    } else if (date_settings.base_yr == kSysdateBaseYear) {
        std::printf("dates stored as   = sysdate\n");
    }
    // The fallback to 1 guards the table index alone; the number printed is the stored one.
    const int format = date_settings.def_format >= 1 && date_settings.def_format <= kDateFormatCount
                           ? date_settings.def_format
                           : 1;
    std::printf("input date format = (%d) %s\n", date_settings.def_format,
                qdate_formats[format - 1]);
}
