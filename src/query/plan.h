// Planning of the current select: how its rows will be produced, and the planner.
#pragma once

#include <cstdint>

struct PlanState {
    int32_t qmultirecs = 0;  // the path has more than one step
    int32_t qsorting = 0;    // rows come through the sort work file
    int32_t qgrouping = 0;   // 0 none, 1 groups arrive in key order, 2 through the group file
    int32_t qcurr_db = 0;    // database to reselect when the statement ends
};

extern PlanState qplan;

// Plans the select the parser has just read (its path is qcatalog.qcurrel): checks the fields of
// its where and having clauses against the path, chooses the row source and fills the work files
// it needs. 0, or a query error (the select is reset, *message its text, *position 0 when the
// error lies in no one place of the statement).
int qplan_select(int32_t* position, const char** message);
