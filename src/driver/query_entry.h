// The statement entry: d_query (kestrune.h) and its set-up q_sqlinit.
//
// q_sqlinit parses a statement (the actions carry out every statement other than SELECT and
// REPORT), checks a select against the catalogue and plans it: the rows come straight along the
// path, or through a key scan of the first record type when a key delivers the order or the
// grouping asked for or narrows the rows a where-clause condition selects, or through the work
// database (query/work_records.h): the group file (query/group_file.h) for a GROUP BY no key
// delivers and for DISTINCT calculations, the sort file (query/sort_file.h) for an order no key
// delivers and for SELECT DISTINCT. The work
// files are filled before q_sqlinit returns. d_query then formats the headings, opens the output
// and writes every row and, with CALCULATE, the break rows between them (query/breaks.h); or,
// with the output set to none, leaves the select open for q_nextval / q_nextrow.
//
// Refused with query error 45 and a detail: DISTINCT calculations over more than one field (the
// group key has room for one argument), and HAVING without GROUP BY.
#pragma once

#include <cstdint>

// What the last statement of d_query delivered, for the shell's \timing report.
struct QueryEntryState {
    int64_t rows = 0;  // result rows written (break rows not counted)
};
extern QueryEntryState query_entry_state;

// Parses statement. 0: a select is parsed, checked and planned; negative: the outcome of another
// statement (no message); positive: a query error, *message its text.
int q_sqlinit(const char* statement, int32_t* position, const char** message);
