// The work records of a select, shared by the sort file (query/sort_file.h) and the group file
// (query/group_file.h): the four files of the work database, the shape of a work field for a
// column's display type, a work record laid out field by field and its files emptied with their
// new geometry, values stored into and bound from work fields, the work records written and the
// work keys read back in order, and a source record read again by its address.
//
// After the fields of a stored row, one byte per column (or field reference) marks a missing
// value (kMissing) or a NULL literal (kNullLiteral), which the fields cannot tell from a zero or
// an empty text.
#pragma once

#include <cstdint>
#include <vector>

#include "base/value.h"
#include "engine/io/db_global.h"
#include "orvandel.h"

inline constexpr int kDataPageOverhead = 4;  // page bytes a data file keeps besides its slots
inline constexpr int kKeyPageOverhead = 14;  // page bytes a key file keeps besides its slots
inline constexpr int kSortDataFile = 0;      // file numbers within the work database
inline constexpr int kSortKeyFile = 1;
inline constexpr int kGroupDataFile = 2;
inline constexpr int kGroupKeyFile = 3;
inline constexpr unsigned char kMissing = 1;  // null flags of a stored row
inline constexpr unsigned char kNullLiteral = 2;

// The number of the work database (the last one open).
int work_db();

// n rounded up to an even number.
int32_t even(int32_t n);

// Type and length of the work field of a column with display type `type` and width `width`.
void field_shape(char type, int32_t width, char* field_type, int32_t* length);

// Sets work field `field` to type and length and appends it to record `rec` (record length so
// far as its offset). False when the record would pass the largest slot.
bool fld_setup(int32_t field, char type, int32_t length, int32_t rec);

// Empties work file fno (within the work database) and re-creates it with its new geometry.
int recreate_file(int fno);

// Stores value v into the work field fe at p.
void store_value(const FieldEntry& fe, const QueryValue& v, unsigned char* p);

// Binds column value v to the work field fe at p (text shared with the sort record).
void load_value(const FieldEntry& fe, unsigned char* p, QueryValue* v);

// The address stored with the next key of a work file's compound key, in key order: the first
// key when *first is set (which is then cleared), else the one after the last read. 0 with the
// address, or the q_status left: kNoMoreRows at the end, an engine status on failure.
int next_work_entry(int keyfno, int32_t* first, DB_ADDR* dba);

// Makes the source record at dba current again and copies its slot into record: 0 or the status
// of the failed engine call.
int reread_source(DB_ADDR dba, std::vector<unsigned char>* record);

// Stores one work record (sort or group) from its slot image: 0 or the status of the failed
// engine call; *dba receives the record's address.
int write_work_record(int32_t record, std::vector<unsigned char>& image, DB_ADDR* dba);

// Once the work files are filled: nothing of them needs to reach the disk.
void qwork_settle();
