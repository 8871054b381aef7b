// The statement entry: d_query (kestrune.h) and its set-up q_sqlinit.
//
// q_sqlinit parses a statement (the actions carry out every statement other than SELECT and
// REPORT) and checks a select against the catalogue. d_query returns the outcome; a select that
// has been parsed and checked is refused with query error 45 and the detail "select statements
// cannot run yet", because the run loop that fetches its rows is not part of this program yet.
#pragma once

#include <cstdint>

// Parses statement. 0: a select is parsed and checked; negative: the outcome of another
// statement (no message); positive: a query error, *message its text.
int q_sqlinit(const char* statement, int32_t* position, const char** message);

// Ends the current query: key scans set up on the path's first step end, the parsed query is
// released. Returns status unchanged.
int32_t qquery_reset(int32_t status);
