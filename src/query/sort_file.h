// The sort work file of a select, for rows whose order no key delivers (its records as
// query/work_records.h lays them out), with the entries kept in memory and the sorted runs past
// the memory budget.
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
// A one-step sort whose every column is a plain field (a field term without a sign) keeps, in
// place of a record copy, the bytes of those fields as the record held them (a compact row): the
// columns are evaluated from those bytes again when the row is read back, exactly as from the
// record, and nothing is read again.
// With SELECT DISTINCT a key already stored is not entered again, so equal rows come once.
//
// The entries are kept in memory while they fit kSortMemoryBudget and are sorted there before the
// first row is read back, in the order the sort key file would give them (key value, then the
// source address; rows of several steps in the order they came). A one-step sort keeps a copy of
// each source record with its entry (its compact row, with plain field columns), so that nothing
// is read again; the budget counts the bytes of the sort's own arrays with the entries. A key of
// one double is sorted by a radix sort of its ordered bits when the entries came in address
// order. When the entries outgrow the budget, a one-step sort writes what it holds, sorted in
// that same order, as a sorted run (key, address, record copy or compact row) to a temporary
// file beside the work files, and goes on entering
// rows in memory; the first read sorts the last part and merges it with the runs (ties go to
// the earlier run, so the order is that of a single sort). Several steps keep no record copy of
// a source: when their entries outgrow the budget, every entry goes into the sort files and
// the rest of the rows follow them there. A one-step sort whose records change size before any
// run is written drops its copies (the records are then read again by address) and, past the
// budget, goes into the sort files too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/io/run_file.h"

inline constexpr int32_t kSortKeyLimit = 240;  // bytes of the sort key; later columns are left out
inline constexpr int32_t kSortKeyHashLength = 8;  // the hash of the columns a key leaves out
inline constexpr std::size_t kSortMemoryBudget = std::size_t{32} << 20;  // bytes of sort entries
                                                                         // and of their sort
inline constexpr std::size_t kSortChunkBytes = std::size_t{2} << 20;     // entries come in chunks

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

struct ExprTerm;
struct FieldQualifier;

// A chunk of sort entries: kSortChunkBytes aligned to their size, so that the system may back
// it with one large page (one page fault, one translation entry) where it can.
struct SortChunkFree {
    void operator()(unsigned char* p) const;
};
using SortChunk = std::unique_ptr<unsigned char[], SortChunkFree>;

// One column of a compact row: the field term, the qualifier it is read through, and where its
// bytes lie in the row (a byte that tells whether the field was bound, then the field's bytes).
struct CompactColumn {
    const ExprTerm* term = nullptr;
    FieldQualifier* element = nullptr;
    int32_t offset = 0;  // of the bound byte in the compact row
    int32_t length = 0;  // bytes of the field
};

struct SortState {
    int32_t store_sort = 0;   // rows are stored in sort records (several steps)
    int32_t firstsrt = 1;     // the next read takes the first key
    int32_t key_length = 0;   // bytes of the sort key
    int32_t key_columns = 0;  // sort columns that found room in the key
    int32_t null_flags = 0;   // offset of the per-column missing-value bytes
    // A key too short for every sort column: the first column left out, when it is a text, has
    // its leading characters in a prefix field of the key; a distinct select adds a hash of all
    // the columns left out, so that rows that differ there are not taken for equal ones.
    int32_t prefix_field = -1;         // work field of the prefix, or -1
    int32_t prefix_column = -1;        // the column whose prefix it holds
    int32_t hash_field = -1;           // work field of the hash, or -1
    std::vector<int32_t> hashed;       // the columns left out of the key, for the hash
    std::vector<unsigned char> qsbuf;  // one sort record (slot layout)
    std::vector<unsigned char> key;    // one key value (stored form)
    // In-memory entries: key and address (key_length + 8 bytes) side by side, so that the sort
    // reads them from few cache lines; the row or record copies (payload bytes each) apart.
    int32_t in_memory = 0;            // 1 while the entries are kept in memory
    int32_t payload = -1;             // bytes of each copy; -1 not yet known
    std::size_t entries = 0;          // entries kept
    int32_t addresses_ascending = 1;  // the entries kept came in the order of their addresses
    uint64_t last_address = 0;        // the address of the last entry kept
    // Chunks of kSortChunkBytes or less, left unfilled until their items are written.
    std::vector<SortChunk> keys;                    // key and address, in chunks
    std::vector<SortChunk> payloads;                // the copies, in chunks
    std::vector<uint32_t> order;                    // entry numbers in key order, once sorted
    std::size_t next_entry = 0;                     // read position in order
    std::size_t memory_budget = kSortMemoryBudget;  // bytes of entries kept in memory (kept by
                                                    // qsort_reset; tests lower it)
    // Sorted runs of a one-step sort past the budget.
    RunFile run_file;                  // the runs, once one is written
    std::vector<SortRun> runs;         // in the order written
    std::vector<uint32_t> heap;        // sources (runs, then the last part in memory) by head
    std::vector<unsigned char> taken;  // the entry handed out last (key, address, copy)
    int32_t have_taken = 0;            // taken holds an entry (a distinct select's last key)
    int32_t run_error = 0;             // the failure that ended the runs: every later call gives it
    // A one-step sort of plain field columns: the compact row of each entry (empty otherwise).
    std::vector<CompactColumn> compact;
    std::vector<unsigned char> compact_row;  // the row being entered
    // With compact rows whose fields read without a field statement's conversion, only the
    // sort columns are evaluated when a row is entered (the others are read back from the
    // compact row): the sort columns, each once.
    int32_t sort_columns_only = 0;
    std::vector<int32_t> sort_columns;
    // A key of one double column that is a whole 8-byte double field: the key is the field's
    // bytes (the sign bit flipped when descending), taken from the record without evaluation.
    int32_t direct_key = 0;
    int32_t direct_key_column = -1;
    int32_t direct_key_desc = 0;
};

extern SortState qsortstate;

// Lays out the sort record and key for the current select and empties the sort files:
// 0, 14, 34 (more columns than the sort record has fields), 35 (a record or key slot that does
// not fit a page), or the negative status of a failed engine call.
[[nodiscard]] int qinitsrt();

// Enters the current result row (its columns evaluated) into the sort file: 0 or an error.
[[nodiscard]] int qentersrt();

// Enters the current source row of a one-step sort: evaluates the columns the sort needs of it
// (every column, or with compact rows of plain fields only the sort columns), then qentersrt.
[[nodiscard]] int qentersrt_source();

// The next row in key order into the select columns' values: 0, -9 at the end, or an error.
[[nodiscard]] int qnextsrt();

// Bytes one entry kept in memory takes (key, address, copy and its share of the sort) once the
// first row is entered; 0 before. The memory budget is counted in these.
std::size_t qsort_entry_bytes();

// Forgets the sort state of the query that ends.
void qsort_reset();
