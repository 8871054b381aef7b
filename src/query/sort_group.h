// The work files of a select: the sort file for rows whose order no key delivers, the group
// file for groups no key delivers.
//
// qinitsrt lays out the sort record of the work database for the current select: one field per
// select column (its type and length from the column's display type) and a compound sort key
// whose components are the sort columns in sort-list order (a descending column stored as the
// complement of its value). The plan then enters every source row (qentersrt) and the run reads
// them back in key order (qnextsrt).
//
// With a path of one step only the key and the address of the source record are stored: each
// row is read again from the source database and its columns evaluated once more. With several
// steps the column values themselves are stored in a sort record, and read back from there.
// With SELECT DISTINCT a key already stored is not entered again, so equal rows come once.
//
// The entries are kept in memory while they fit kSortMemoryBudget and are sorted there before the
// first row is read back, in the order the sort key file would give them (key value, then the
// source address; rows of several steps in the order they came). A one-step sort keeps a copy of
// each source record with its entry, so that nothing is read again. When the entries outgrow the
// budget, a one-step sort writes what it holds, sorted in that same order, as a sorted run
// (key, address, record copy) to a temporary file beside the work files, and goes on entering
// rows in memory; the first read sorts the last part and merges it with the runs (ties go to
// the earlier run, so the order is that of a single sort). Several steps keep no record copy of
// a source: when their entries outgrow the budget, every entry goes into the sort files and
// the rest of the rows follow them there. A one-step sort whose records change size before any
// run is written drops its copies (the records are then read again by address) and, past the
// budget, goes into the sort files too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/query_structs.h"
#include "base/value.h"
#include "engine/io/run_file.h"
#include "orvandel.h"

struct ExprTerm;

inline constexpr int32_t kSortKeyLimit = 240;  // bytes of the sort key; later columns are left out
inline constexpr std::size_t kSortMemoryBudget = std::size_t{32} << 20;  // bytes of sort entries
inline constexpr std::size_t kSortChunkBytes = std::size_t{1} << 20;     // entries come in chunks

inline constexpr std::size_t kSortMergeBytes = std::size_t{512} << 10;  // run read buffers

// One sorted run in the run file, and its reader during the merge.
struct SortRun {
    int64_t offset = 0;                 // where its first entry lies in the run file
    std::size_t count = 0;              // entries it holds
    int32_t payload = 0;                // bytes of each record copy
    std::vector<unsigned char> buffer;  // entries read ahead
    std::size_t next = 0;               // entries handed out
    std::size_t buffered = 0;           // entries read into buffer
    std::size_t at = 0;                 // the next entry's place in buffer (entries)
};

struct SortState {
    int32_t store_sort = 0;            // rows are stored in sort records (several steps)
    int32_t firstsrt = 1;              // the next read takes the first key
    int32_t key_length = 0;            // bytes of the sort key
    int32_t key_columns = 0;           // sort columns that found room in the key
    int32_t null_flags = 0;            // offset of the per-column missing-value bytes
    std::vector<unsigned char> qsbuf;  // one sort record (slot layout)
    std::vector<unsigned char> key;    // one key value (stored form)
    // In-memory entries: key and address (key_length + 8 bytes) side by side, so that the sort
    // reads them from few cache lines; the row or record copies (payload bytes each) apart.
    int32_t in_memory = 0;                             // 1 while the entries are kept in memory
    int32_t payload = -1;                              // bytes of each copy; -1 not yet known
    std::size_t entries = 0;                           // entries kept
    std::vector<std::vector<unsigned char>> keys;      // key and address, in chunks
    std::vector<std::vector<unsigned char>> payloads;  // the copies, in chunks
    std::vector<uint32_t> order;                       // entry numbers in key order, once sorted
    std::size_t next_entry = 0;                        // read position in order
    std::size_t memory_budget = kSortMemoryBudget;     // bytes of entries kept in memory (kept by
                                                       // qsort_reset; tests lower it)
    // Sorted runs of a one-step sort past the budget.
    RunFile run_file;                  // the runs, once one is written
    std::vector<SortRun> runs;         // in the order written
    std::vector<uint32_t> heap;        // sources (runs, then the last part in memory) by head
    std::vector<unsigned char> taken;  // the entry handed out last (key, address, copy)
    int32_t have_taken = 0;            // taken holds an entry (a distinct select's last key)
    int32_t run_error = 0;             // the failure that ended the runs: every later call gives it
};

extern SortState qsortstate;

// Lays out the sort record and key for the current select and empties the sort files:
// 0, 14, 34 (more columns than the sort record has fields), 35 (a record or key slot that does
// not fit a page), or the negative status of a failed engine call.
[[nodiscard]] int qinitsrt();

// Enters the current result row (its columns evaluated) into the sort file: 0 or an error.
[[nodiscard]] int qentersrt();

// The next row in key order into the select columns' values: 0, -9 at the end, or an error.
[[nodiscard]] int qnextsrt();

// Once the work files are filled: nothing of them needs to reach the disk.
void qwork_settle();

// Forgets the sort state of the query that ends.
void qsort_reset();

// ---- the group work file ------------------------------------------------------------------
//
// Rows of a GROUP BY arrive grouped either straight from a key scan of the first record type
// whose key is the group field(s) (qgrouping 1) or through the group file (qgrouping 2): one key
// entry per source row, its components the values of the group columns. With a path of one step
// the key holds the address of the source record, which is read again; with several steps a
// group record keeps the data of every field the query refers to, and the fields are bound to it.

// Where one group column's value lies in a group key.
struct GroupPart {
    char type;
    int32_t length;
    int32_t offset;
};

// A DISTINCT COUNT, SUM or AVG of a group. Its argument is either the field that follows the
// group columns in the group key (equal values of a group arrive together: a repeat is the
// value of the row before), or another field, whose values seen in the group are kept here.
struct DistinctCalc {
    ExprTerm* term = nullptr;
    int32_t in_key = 0;          // the argument is the key's DISTINCT field
    std::set<std::string> seen;  // other fields: the stored values met in the open group
};

struct GroupState {
    std::vector<GroupPart> parts;             // layout of the group column values in a key
    int32_t key_length = 0;                   // bytes of the group key (group file)
    int32_t refs = 0;                         // field references copied into the group record
    int32_t null_flags = 0;                   // offset of the per-reference missing-data bytes
    int32_t firstgrp = 1;                     // the next group-file read takes the first key
    int32_t started = 0;                      // a group is open (its rows are being folded in)
    int32_t pending = 0;                      // a row of the next group has been read already
    int32_t done = 0;                         // the rows are exhausted and the last group delivered
    int32_t havingcmp = 0;                    // the having condition holds for the open group
    std::vector<unsigned char> qgbuf;         // one group record (slot layout)
    std::vector<unsigned char> newkey;        // key of the row just read
    std::vector<unsigned char> oldkey;        // key of the open group
    std::vector<std::vector<char>> old_text;  // texts of the open group's column values
    // A DISTINCT calculation: its argument field follows the group columns in the key, so that
    // equal arguments of a group arrive together; a repeated one is not folded into it.
    ExprTerm* dist_arg = nullptr;          // the argument's field term
    int32_t dist_length = 0;               // bytes of the argument field
    std::vector<DistinctCalc> dist_calcs;  // the DISTINCT COUNT, SUM and AVG terms
    std::vector<unsigned char> dist_old;   // argument of the previous row of the group
    int32_t delivered = 0;                 // rows delivered (a select without GROUP BY gives one)
};

extern GroupState qgroupstate;

// ---- groups gathered in memory ------------------------------------------------------------
//
// A GROUP BY on one key field of a single record type (qgrouping 1) may instead read the record
// type in slot order and fold each row into an in-memory table of its group (qgrouping 3): the
// rows of one group then arrive in the order the key scan gives them (the key's entries of one
// value are in address order), so every calculation folds the same values in the same order.
// The groups are delivered in key order, each with its calculations and the columns of its last
// row. Used while the table fits kGroupMemoryBudget; past it the select goes back to the key scan.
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

// Lays out the group record and key for the current select and empties the group files:
// 0, 14, 34 or 35, or the negative status of a failed engine call.
[[nodiscard]] int qinitgrp();
// Prepares grouping of rows that a key scan delivers in group order: 0 or 34.
[[nodiscard]] int qgroup_keyscan();
// Enters the current source row (columns evaluated) into the group file: 0 or an error.
[[nodiscard]] int qentergrp();
// The next row of the group file, its fields bound: 0, -9 at the end, or an error.
[[nodiscard]] int qnextgrp();
// The next group row (one per group whose HAVING condition holds): 0, -9 or an error.
[[nodiscard]] int next_grow();
// Forgets the group state of the query that ends.
void qgroup_reset();
