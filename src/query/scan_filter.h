// The filter a select hands to the engine's scan of a record type: the conjuncts of the where
// clause that the bytes of a record's slot decide (number fields compared with constants, and
// AND, OR and XOR of such comparisons), so that the scan passes over the records that
// cannot pass without making them current or returning them.
//
// It is planned for the first step of a select whose path is that one record-type scan, and
// only when nothing the run loop does for a record the where clause refuses can be seen: every
// predicate of the clause must be free of errors and side effects (plain fields and literals
// compared; no arithmetic, functions, calculations, procedures or translations), so evaluating it
// or not for a passed-over record changes nothing. A record passes when every decided conjunct is
// true; the full where clause still judges the records that pass. The state belongs to the
// step's run state (path_walk.h StepRun) and lives as long as the select's run; the engine holds it
// only during the scan call it is handed to.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/store/records.h"

struct CondNode;
struct PathStep;
struct Predicate;

// A constant of a slot test in the form its comparison with the field takes: as doubles when
// the field or the constant is floating-point, else as 64-bit integers (valcmp's order).
struct SlotConstant {
    bool as_double;
    double d;
    int64_t i;
};

// One predicate decided from the slot: a plain number field compared with constants.
struct SlotTest {
    const Predicate* pred;  // the predicate
    int32_t offset;         // of the bytes read, in the slot
    int32_t width;          // bytes read
    char type;              // the field's dictionary type
    bool negated;           // NOT given
    bool list;              // IN list: the constants are its values; else low and high, or the one
                            // constant of a relational operator
    std::vector<SlotConstant> constants;
    bool when[3];  // relational operator: the result (NOT applied) when the field's value is
                   // below, equal to or above the constant
};

// A node of a subtree of the where clause decided on the slot: a test, or a connective over
// two nodes.
struct SlotNode {
    int32_t connective;  // AND, OR or XOR (token numbers) of an inner node
    int32_t left;        // inner node: the nodes it joins (indexes into nodes)
    int32_t right;
    int32_t test;  // leaf: index into tests; -1 for an inner node
};

struct ScanFilterState {
    int32_t planned = 0;  // 0 not yet planned, 1 in use, -1 none for this select
    std::vector<SlotTest> tests;
    std::vector<SlotNode> nodes;
    std::vector<int32_t> conjuncts;  // the nodes the clause needs true, each a whole subtree
    bool whole = false;              // every conjunct of the clause is among them
    bool kept_true = false;    // the record the last scan call took passed every test (it was not
                               // taken for an interrupt or a lock renewal)
    int32_t record = -1;       // the record type (global index) whose slots the tests read
    int64_t budget = -1;       // records the current scan call may pass over; -1 no limit
    int64_t passed = 0;        // records passed over in the current scan call
    int64_t passed_total = 0;  // records passed over by the scan so far
    ScanFilter engine{};       // what the scan calls are handed: qscan_filter_keep on this state
};

// Whether the record the last scan call took is decided true by the filter alone: the filter
// holds the whole where clause and the record passed every test, so the run loop need not judge
// it again.
inline bool qscan_filter_decided(const ScanFilterState& f) {
    return f.planned == 1 && f.whole && f.kept_true;
}

// Plans the filter of a scan of step's record type for the where clause: true with out->tests
// filled (and planned = 1) when the clause allows one and at least one conjunct is decided from
// the slot; false otherwise (planned = -1), and the scan then runs without a filter.
bool qscan_filter_plan(const CondNode* where, const PathStep* step, ScanFilterState* out);

// The engine's test (ScanFilter::keep) on a record of the scanned type: false when a decided
// conjunct is false or unknown for it. It keeps every record once an interrupt is pending or
// the budget of passed-over records is used up, so that the run loop sees those records itself.
bool qscan_filter_keep(const unsigned char* slot, void* state);
// The same test over the slots of one page (ScanFilter::keep_first).
int qscan_filter_keep_first(const unsigned char* first, int count, int slot_size, int16_t id,
                            void* state, int* refused);

// Arms the filter for one scan call: the budget comes from the read-lock count (read_locks.h);
// returns what the call is handed, or null when the select has no filter.
const ScanFilter* qscan_filter_arm(ScanFilterState* f);
// After the call: the passed-over records are counted towards the read-lock renewal.
void qscan_filter_done(ScanFilterState* f);
