// Planning state of the current select: how its rows will be produced.
#pragma once

#include <cstdint>

struct PlanState {
    int32_t qmultirecs = 0;  // the path has more than one step
    int32_t qsorting = 0;    // rows come through the sort work file
    int32_t qgrouping = 0;   // 0 none, 1 groups arrive in key order, 2 through the group file
    int32_t qcurr_db = 0;    // database to reselect when the statement ends
};

extern PlanState qplan;
