// The statement entry: d_query (kestrune.h) and its set-up q_sqlinit.
//
// q_sqlinit parses a statement (the actions carry out every statement other than SELECT and
// REPORT), checks a select against the catalogue and plans it: the rows come straight along the
// path, or through a key scan of the first record type when a key delivers the order asked for
// or narrows the rows a where-clause condition selects. d_query then formats the headings, opens
// the output and writes every row (query/run_loop.h), or, with the output set to none, leaves
// the select open for q_nextval / q_nextrow.
//
// Not built yet, and refused with query error 45 and a detail naming what is missing: an order
// that no key delivers (the sort work file), GROUP BY and HAVING (the group work file), DISTINCT
// rows and DISTINCT calculations, and CALCULATE break calculations.
#pragma once

#include <cstdint>

// Parses statement. 0: a select is parsed, checked and planned; negative: the outcome of another
// statement (no message); positive: a query error, *message its text.
int q_sqlinit(const char* statement, int32_t* position, const char** message);
