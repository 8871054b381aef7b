// The query run loop: the result rows of a select handed out one by one, from the sort file
// (query/sort_file.h) when the select is sorted, group by group (query/group_file.h,
// query/group_table.h) when it is grouped, else straight from the path walk
// (query/path_walk.h), the repeats of a SELECT DISTINCT read in key order passed over; and the
// end of the query.
#pragma once

#include <cstdint>

// SELECT DISTINCT whose rows a key scan delivers in order: keeps the last row delivered so that
// qfetch passes over consecutive repeats. 0, or 14 when memory is short.
[[nodiscard]] int qdistinct_by_key();

// The next result row into the select columns' values: from the sort file when the select is
// sorted, group by group when it is grouped, else along the path. 0, -9 no more rows, -11 when
// break rows of CALCULATE are due before this row (query/breaks.h), or an error (a query error,
// or the negative status of a failed engine call).
[[nodiscard]] int qfetch();

// Ends the current query: the path's run state is cleared, a key scan of the first step ends,
// the header lines and the parsed query are released and the database of the statement is
// selected again. Returns status unchanged.
int32_t qreset(int32_t status);
