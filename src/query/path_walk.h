// The path walk: the rows of a select found by walking its path (qcatalog.qcurrel)
// as a nested loop. Each step yields the records reachable from the record held by the step it
// is reached from — a scan of a record type, the members of a set's current owner, the owner of
// a set's current member, the record a database-address field points at, the records whose
// primary key equals a foreign key, or a key scan of the first record type — and after each
// step the where clause is judged three-valued, so that a branch that can no longer qualify is
// dropped before the deeper steps are read.
//
// Every record a step reads is copied into the step's own buffer (field offsets as in the
// record slot), and the fields of its type are bound to that copy through the qualifier chains
// of the catalogue (FieldQualifier::address) for the step's occurrence name; the evaluator reads
// them there. A step that holds no record (a null occurrence) leaves its fields unbound:
// they evaluate as missing.
#pragma once

#include <cstdint>
#include <vector>

#include "base/value.h"
#include "orvandel.h"
#include "query/scan_filter.h"

struct FieldQualifier;
struct PathStep;

struct ValueList;

// Run state of one path step besides the fields PathStep carries.
struct StepRun {
    PathStep* step = nullptr;
    std::vector<unsigned char> record;    // copy of the record held (slot layout)
    int32_t null_given = 0;               // 'm'/'o': the null occurrence has been yielded
    char key_dir = 'n';                   // key scan: the direction of later moves
    const ValueList* in_value = nullptr;  // key scan of an IN list: the list value being read
    // The binding of the fields to `record` made last: while the next record has the same type
    // and the buffer stays where it is, the addresses are right already and are not made again.
    int32_t bound_rec = -1;                       // record type bound, -1 none
    const unsigned char* bound_buffer = nullptr;  // record.data() when bound
    std::vector<FieldQualifier*> bound;           // the qualifiers set, with their addresses:
    std::vector<const char*> bound_address;       // null for a field outside the record
    // A one-step scan of a record type: the where clause's conjuncts the engine decides on the
    // slot (planned at the scan's first record).
    ScanFilterState filter;
};

struct RunState {
    PathStep* curpath = nullptr;  // the step being advanced
    int32_t end_of_fetch = 0;     // the one-row or aggregate select has delivered its row
    int32_t open = 0;             // a select is planned and not reset
    std::vector<StepRun> steps;   // the path in statement order
    // SELECT DISTINCT whose order a key delivers (no sort file): the columns of the row last
    // delivered, so that a row equal to it is passed over.
    std::vector<QueryValue> qlast_vals;
    int32_t last_given = 0;  // qlast_vals holds a delivered row
};

extern RunState qrun;

// Prepares the run state for the path of the current select (every step restarts).
// 0, or 14 when memory is short.
[[nodiscard]] int qrun_init();

// The next combination of path records that satisfies the where clause: 0, -9 or an error.
[[nodiscard]] int next_vrow();

// The chain element of global field `field` for an occurrence name (the head when the name is
// null): the element a step of that occurrence binds. Null when the chain has none of the name.
FieldQualifier* qchain_element(int32_t field, const char* occurrence);

// Binds the fields of record type rec to the step's record copy (r.record) for its occurrence
// name, unless they are bound there already: 0 or 58.
[[nodiscard]] int qbind_step(StepRun& r, int rec);
// Binds the fields of the record image buffer (record type from its id word) for occurrence
// (null: the record type's own name). 0 or 58.
[[nodiscard]] int qgetfields(const unsigned char* buffer, const char* occurrence);
