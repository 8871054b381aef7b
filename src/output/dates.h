// Dates: how a typed date becomes the integer stored for it, how that integer is split back into
// month, day, year and weekday, and how it is shown in the eleven date display formats.
//
// The meaning of a date value depends on the process-wide mode in DateSettings::base_yr:
//   base_yr >= 1     day-count mode: days since January 1 of base_yr (that day is 0);
//   base_yr == -1    system-time mode: seconds since 1970-01-01 00:00 UTC of the local midnight;
//   other <= 0       packed mode (the default): year * 10000 + month * 100 + day, the year as
//                    typed (two digits stay two digits).
// The separator of typed and shown dates is output_state.qdatesep (output/output_state.h).
//
// Day numbers count days on the Gregorian calendar; January 1, 1970 is day 98557. Years 0 ... 99
// mean 1900 ... 1999 wherever a year is turned into a day number.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kDateFormatCount = 11;          // display formats 1 ... 11
inline constexpr int32_t kSysdateBaseYear = -1;      // base_yr of system-time mode
inline constexpr int64_t kDay1970 = 98557;           // day number of January 1, 1970
inline constexpr int32_t kMinDateYear = 100;         // years a day number can be made for (after
inline constexpr int32_t kMaxDateYear = 999999;      // the 1900 is added to 0 ... 99)
inline constexpr int32_t kKeepBaseYear = INT32_MIN;  // qsetdate: leave the date mode as it is
inline constexpr std::size_t kDateTextSize = 40;     // room for any qodate text, NUL included

struct DateSettings {
    int32_t base_yr = 0;      // date mode and base year (see above)
    int64_t base_julian = 0;  // day number of January 1 of the base year; kDay1970 for sysdate
    int32_t def_format = 1;   // order of typed dates: 1 month-day-year, 2 year-month-day,
                              // 3 day-month-year
};

extern DateSettings date_settings;

// Back to packed mode, month-day-year input.
void reset_date_settings();

// Names of the display formats, index = format number - 1 ("MM/DD/YY" ... "DAY").
extern const char* const qdate_formats[kDateFormatCount];
extern const char* const qmonth_names[12];   // "January" ... "December"
extern const char* const qweekday_names[7];  // "Sunday" ... "Saturday" (weekday 1 = Sunday)

// Day number of a date (year 0 ... 99 gets 1900 added). No range check of month or day.
int64_t qdaynumber(int32_t month, int32_t day, int32_t year);

// True for a leap year of the Gregorian calendar.
bool qleapyear(int64_t year);

// Days in `month` (1 ... 12) of `year` (0 ... 99 means 1900 ...); 0 for another month.
int32_t qmonthdays(int32_t month, int32_t year);

// Format number (1 ... 11) of a format name, or 0. The text is upper-cased in place and every
// date separator in it becomes '/' before the comparison (null text: 0).
int qdatefmt(char* text);

// SET DATE: installs the input order and the date mode. A format text, when given, is looked up
// with qdatefmt, otherwise fmtno is the format; only formats 1 ... 3 are accepted. The year:
// 1 ... 99 = 1900 + year, >= 100 unchanged (day-count mode), -1 system-time mode, 0 and other
// negative years packed mode, kKeepBaseYear keeps the current mode. Returns 1 when accepted,
// 0 otherwise (nothing is changed then).
int qsetdate(int32_t year, int32_t fmtno, char* fmttext);

// Date value of month/day/year in the current mode.
int64_t qcnvdate(int32_t month, int32_t day, int32_t year);

// Today's date (local time) as a value of the current mode.
int64_t qtoday();

// Converts typed text to a date value: the text must hold the date separator at least twice;
// the three numbers around the first two separators are read in the order of def_format
// (blanks around them allowed, nothing else after the third). The month must be 1 ... 12 and
// the day must exist in that month. Returns 1 and stores the value, or 0 (value untouched).
int qidate(const char* text, int64_t* value);

// Splits a date value of the current mode into month, day, year (years 0 ... 99 get 1900
// added) and weekday (1 = Sunday). A value that is no representable date gives zeros. Any out
// pointer may be null.
void qcdate(int64_t value, int32_t* month, int32_t* day, int32_t* year, int32_t* weekday);

// Inverse of the day-count numbering: value days after January 1 of base_yr. A value outside
// the years kMinDateYear ... kMaxDateYear gives zeros.
void jtod(int64_t value, int32_t* month, int32_t* day, int32_t* year);

// Writes the display text of `value` in date format `fmtno` for a column `width` wide into out
// (outsize bytes, always NUL-terminated when outsize > 0; kDateTextSize is always enough).
// Formats 10 and 11 take the value as a month or weekday number. A value whose month or day is
// 0 or negative (no date) gives an empty text, as does a month outside 1 ... 12 in formats 4 and
// 5. Formats 6 ... 9 show the time of day in system-time mode and 00:00:00 in the other modes.
// Another format number is shown as format 1.
void qodate(int64_t value, char* out, std::size_t outsize, int fmtno, int width);

// SHOW DATE: the date settings on standard output, unless the output device is none.
void qshowdate();
