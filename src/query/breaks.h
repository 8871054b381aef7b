// Control breaks of a select with CALCULATE: counts, sums, averages, minima and maxima of column
// values over the rows since the last break, and the break rows that show them. A break of an
// entry is due when one of its break columns changes value from one row to the next; every entry
// is due at the end of the data (BREAK ON REPORT has no break columns and breaks only there).
#pragma once

#include <cstdint>
#include <vector>

struct BreakCalc;

struct BreakState {
    std::vector<BreakCalc*> qbrklist;  // entries due, null-terminated
    std::size_t qcurbrk = 0;           // cursor into qbrklist
    int32_t pending = 0;               // break rows are waiting to be output
    int32_t end_of_vals = 0;           // the data has ended: the pending rows are the last
};

extern BreakState qbreaks;

// Prepares the calculation entries of the select for its first row: 0 or 14.
[[nodiscard]] int qinitbrk();
// Compares the current row's break columns with the previous row's: -11 when a break is due
// (the due entries listed), else 0; 14 when a value cannot be kept.
[[nodiscard]] int qcheckbrk();
// Folds the current row into every entry's calculations: 0 or an error.
[[nodiscard]] int qevalbrk();
// Makes every entry due (end of data).
void qlastbrk();
// Restarts the accumulation of the entries that were due.
void qresetbrk();
// The due entry the cursor is on, or null at the end of the list.
BreakCalc* qbrk_current();
// Moves the cursor to the next due entry.
void qbrk_advance();
// Releases what the breaks of the ending query keep.
void qbrk_free();
