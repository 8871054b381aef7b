// Groups gathered in memory: an in-memory group table instead of the group file or the key
// scan (the group values laid out and encoded as query/group_file.h does).
//
// A GROUP BY on one key field of a single record type (qgrouping 1) may instead read the record
// type in slot order and fold each row into an in-memory table of its group (qgrouping 3): the
// rows of one group then arrive in the order the key scan gives them (the key's entries of one
// value are in address order), so every calculation folds the same values in the same order.
// The groups are delivered in key order, each with its calculations and the columns of its last
// row. Used while the table fits kGroupMemoryBudget; past it the select goes back to the key scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/query_structs.h"
#include "orvandel.h"

inline constexpr std::size_t kGroupMemoryBudget = std::size_t{16} << 20;

struct GroupTableEntry {
    std::vector<unsigned char> record;  // the group's last row (slot layout)
    DB_ADDR dba = 0;                    // its address
    std::vector<CalcState> calcs;       // the calculations of qcalc_list, in list order
};

struct GroupTable {
    std::vector<GroupTableEntry> groups;             // in the order first met
    std::vector<uint32_t> order;                     // group numbers in key order
    std::size_t next = 0;                            // delivery position in order
    std::size_t bytes = 0;                           // memory the table takes, roughly
    int32_t key_field = -1;                          // the key of the group field
    std::size_t memory_budget = kGroupMemoryBudget;  // tests lower it
};
extern GroupTable qgrouptable;

// Reads the rows of a select planned with qgrouping 1 into the group table when the select
// allows it (one step, one plain group field that is its own key, only COUNT, SUM and AVG, no
// HAVING): qgrouping becomes 3. When the groups outgrow the budget the key scan is set up again
// and the run restarts (qgrouping stays 1). 0 or an error.
[[nodiscard]] int qgather_groups();
// Forgets the group table of the query that ends (the budget stays).
void qgroup_table_reset();

// Aggregates over the whole select (calculations without GROUP BY) when every column is a COUNT,
// SUM or AVG of a plain number field of the one record type read (or a COUNT(*)): reads every
// row (next_vrow) and accumulates the calculations from the record bytes in typed slots, exactly
// as their evaluation row by row does, leaving their states in the terms; *rows the rows read.
// *handled false (nothing read) for any other select. Returns next_vrow's last status
// (kNoMoreRows at the end) or an error.
[[nodiscard]] int qtyped_totals(bool* handled, int* rows);
// The next group of the table (qgrouping 3) in key order, its columns and calculations
// evaluated: 0, -9 at the end, or an error.
[[nodiscard]] int next_gathered_group();
