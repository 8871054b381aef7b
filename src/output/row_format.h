// Result rows as text: one value formatted for the current device (qfmtval), the page header
// and column heading lines of a select (qfmthdr), the text of a result row (qfmtrow), and the
// header lines handed to a calling program (q_hdrline, kestrune.h).
//
// The texts are the fixed lines of output_texts (page_text.h): no built line is longer than
// kLineMax characters; a column that would pass that end is left out of the line, a value whose
// text would pass it is cut there. Formats:
//   terminal, printer, file  every column exactly its width, justified, blank-filled;
//                            columns separated by qcolsep
//   ASCII file               values unfilled, text in double quotes, separated by ','
//   DIF file                 two lines per value: 1,0 / "text"  or  0,number / V
//   CSV file                 output_texts.qcsvrec instead of the fixed line: one field per
//                            column, the value's display text unfilled (money with its
//                            currency, dates in the date format), quoted as csv_text.h says;
//                            a missing value is an empty field; a text goes in whole, not cut
//                            to the line
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/value.h"
#include "output/formats.h"

struct RowFormatState {
    int32_t hdr_page = 0;  // page counter of q_hdrline, advanced when line 1 is asked for
};

extern RowFormatState row_format_state;

// Longest text of one formatted value before it is placed into its column: a fixed-notation
// double of width 255 needs several hundred characters; anything longer is cut.
inline constexpr std::size_t kValueTextSize = 1024;

// Formats value by format into out (size bytes, always NUL-terminated when size > 0) for the
// current device; a format left open (type 0) is first decided from the value (qvalfmt).
// Returns the length of the text written.
std::size_t qfmtval(char* out, std::size_t size, DisplayFormat* format, QueryValue* value);

// Builds the page header line(s), the column headings and (with column calculations) the
// underline for the current select; widens every column's format to its heading. 0, or 14 when
// the header lines of a title of several lines cannot be allocated.
[[nodiscard]] int qfmthdr();

// Builds output_texts.qrowtxt (the CSV device: qcsvrec) from the current values of the select
// columns.
void qfmtrow();

// Characters a break line keeps for the name of its calculation after the last column.
inline constexpr std::size_t kBreakNameWidth = 5;

// Builds output_texts.qrowtxt as the break line of the pending break record
// (output_texts.qcurbrk): each calculated value under its column, then the break's label or the
// name of its calculation. A break without a calculation gives an empty line. On the CSV device
// the record qcsvrec holds the calculated values in their columns' fields, empty fields for the
// others, and the label or calculation name as one field more.
void qfmtbrk();

// Releases the header lines of a title of several lines (output_texts.qpagehdr).
void qfreehdr();
