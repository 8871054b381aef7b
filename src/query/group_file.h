// The group work file of a select, for groups no key delivers (its records as
// query/work_records.h lays them out), and the group rows with their HAVING condition.
//
// Rows of a GROUP BY arrive grouped either straight from a key scan of the first record type
// whose key is the group field(s) (qgrouping 1) or through the group file (qgrouping 2): one key
// entry per source row, its components the values of the group columns. With a path of one step
// the key holds the address of the source record, which is read again; with several steps a
// group record keeps the data of every field the query refers to, and the fields are bound to it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ExprTerm;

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
    int32_t dist_old_present = 0;          // 1: dist_old holds a present argument of the group
    int32_t delivered = 0;                 // rows delivered (a select without GROUP BY gives one)
};

extern GroupState qgroupstate;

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
// Forgets the group state of the query that ends (the group table of query/group_table.h is
// forgotten apart).
void qgroup_reset();

// Bytes of the group column values in a group key.
int32_t group_key_bytes();
// The group column values of the row whose fields are bound, encoded as in the group key, into
// out (which must hold group_key_bytes()): 0 or an error.
int encode_group(unsigned char* out);
