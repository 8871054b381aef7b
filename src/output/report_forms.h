// Report forms: a text file that lays out the page header, the lines printed for every row, the
// lines printed at each control break and the page footer of a report (REPORT ... USING form).
//
// Form file (plain text, one form line per file line, at most qrepsize lines of at most
// kFormReadMax characters; tabs expand to the next multiple of qtabstop):
//
//   page header lines          lines before the first "%%" line
//   %%
//   detail lines               written for every row
//   %%
//   break section 1            written when the first CALCULATE entry breaks
//   %%
//   ...                        one section per further entry, each closed by a "%%" line
//   page footer lines          lines after the last "%%" line
//
// One "%%" line: header and detail only. No "%%" line: the lines before the first line holding a
// field are the header, the rest the detail. Markers in a line:
//   @name / @n     a field: the value of the select column whose heading is NAME (upper-cased)
//                  or of column n (1-based), written at the '@'; its width is the '@', the name
//                  and the blanks after it, and a wider column is narrowed to that width - 1
//                  for the output (qformwidths), never for sorting, grouping or DISTINCT.
//                  A name that matches no column ends the fields of that line (kept as text).
//   %date / %DATE  today's date, "Mon dd, yyyy " (13 characters), written over the line
//   %page / %PAGE  the page number, left-justified in 4 positions and a blank
//
// Paging shares the page state of the devices (devices.h): a page holds the header, as many
// details and break sections as fit, then the footer at the foot of the page. All state lives in
// report_form_state; the form belongs to the statement and is released by qformfree.
#pragma once

#include <cstdint>

struct BreakValue;  // calculated value of a break (base/query_structs.h)
struct QueryValue;  // base/value.h

inline constexpr int kFormReadMax = 511;     // characters read of one form line
inline constexpr int kFormLineMax = 512;     // characters of a line after tab expansion
inline constexpr int kDatePlaceLength = 13;  // "Mon dd, yyyy "
inline constexpr int kPagePlaceLength = 5;   // "%-4d "
inline constexpr int32_t kNoPagePlace = -1;

// One field of a form line: the select column (0-based) and the position its value starts at.
struct FormField {
    FormField* next;
    int32_t column;
    int32_t position;
};

struct FormLine {
    char text[kFormLineMax + 1];  // the line as read, markers replaced by blanks
    FormField* fields;            // in line order
    int32_t page_place;           // offset of the page-number place, or kNoPagePlace
};

// One break section: its first line in the form and its number of lines.
struct FormSection {
    FormSection* next;
    int32_t first;
    int32_t count;
};

struct ReportFormState {
    int32_t qusing = 0;         // a form is in use by the current statement
    FormLine* lines = nullptr;  // the form's lines ("%%" lines included), qrepsize entries
    int32_t line_count = 0;     // lines read
    int32_t formhdr = 0;        // first header line
    int32_t hdrlines = 0;
    int32_t formdet = 0;  // first detail line
    int32_t detlines = 0;
    int32_t formftr = 0;  // first footer line
    int32_t ftrlines = 0;
    FormSection* frstbrk = nullptr;  // break sections in form order
    FormSection* lastbrk = nullptr;
    int32_t sumlines = 0;  // lines of the longest break section
    // The footer of the current page has been written (or no page is begun yet): a new header
    // does not write another one.
    bool footer_written = true;
    // Per select column while a detail is written: its distinct value repeats the last printed.
    char* repeated = nullptr;
    int32_t repeated_count = 0;
    // Per select column: the width its fields narrow it to (0: not narrowed). Applied by
    // qformwidths once the select is planned, so that the work files that sort, group or drop
    // repeated rows hold whole values and a narrow field changes only what is shown.
    int32_t* narrow = nullptr;
    // Per select column: its value in the last detail written. Once the rows have ended
    // (qformrowsend) a header takes these instead of the columns' values, which by then may hold
    // a record the where clause passed over.
    QueryValue* last_row = nullptr;
    bool rows_ended = false;
};

extern ReportFormState report_form_state;

// Reads the form file name (with "." and extension when extension is not null) for the current
// select: from the statement-file directory (qrfpath), or the engine's dictionary path when that
// is empty (a name beginning with "/" is used as it is); a name not found is tried once more with
// the whole path lower-cased. Returns 0 with the form in use (qusing 1), or: 62 when the output
// is set to none, 42 on the DIF device, 38 when the file cannot be opened, 14 when memory is short,
// 83 when header, longest section and footer (and the terminal's prompt line) exceed the page
// length. On an error nothing stays allocated.
[[nodiscard]] int qforminit(const char* name, const char* extension);

// Narrows the columns wider than their fields (see the header) before the first line is written.
void qformwidths();

// The rows have ended (only the last break sections follow): a header written from now on shows
// the last detail's values where the break has no calculated value.
void qformrowsend();

// Ends the current page and writes the header lines; a field takes the value of its column from
// values (a list of calculated values) when the list has one, else the column's current value.
// Returns 0 when the user quit at the page prompt or an interrupt is pending, else 1.
[[nodiscard]] int qformhdr(const BreakValue* values);

// Writes the detail lines for the current row, paging first when they and the footer no longer
// fit. Returns 0 to stop the output, else 1.
[[nodiscard]] int qformdet();

// Writes the break section of the pending break (devices' output_texts.qcurbrk) with its
// calculated values, then its spacing (skipped lines, or the footer and page ejects). Nothing is
// written without break sections, calculations or a section for the break's level. 0 to stop.
[[nodiscard]] int qformsum();

// Fills the page with blank lines down to the footer and writes the footer lines (their fields
// are not filled; the page number is).
void qformftr();

// Releases the form and its break sections; qusing = 0.
void qformfree();
