// Records: database addresses, the slot format, the current record, scans by record type,
// record creation and deletion, field reads and the record timestamps.
//
// Record slot (slot size from the file entry; integers little-endian):
//
//   OFFSET        SIZE   DESCRIPTION
//        0           2   record id: record type relative to its database; bit 14 (0x4000) the
//                        record lock bit; negative: the slot is free (deleted)
//        2           8   the record's own DB_ADDR; in a deleted slot the next slot of the delete
//                        chain (page_cache.h)
//       10           4   creation timestamp (timestamped record types only)
//       14           4   update timestamp (timestamped record types only)
//  10 or 18     bitmap   optional-key bits: optional key n (from 1) is bit 7 - ((n-1) mod 8) of
//                        byte (n-1) / 8; a set bit means the value is stored in its key file
//  data offset           field values at their field offsets; set pointers and member pointers
//                        at the offsets of SetEntry and MemberEntry (sets.h)
//
// Currency: db_global.curr_rec (the current record, file number relative to its database) with
// its update timestamp cr_time; per database the record-scan position {record type, last record}.
// Every call leaves currency as it was when it fails.
#pragma once

#include <cstdint>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"

inline constexpr int kRecordIdOffset = 0;
inline constexpr int kRecordAddrOffset = 2;
inline constexpr int kCreateStampOffset = 10;
inline constexpr int kUpdateStampOffset = 14;
inline constexpr uint64_t kDbaSlotMask = (uint64_t{1} << 56) - 1;

// Record type of a slot (lock bit cleared); negative for a deleted slot.
inline int16_t slot_type(const unsigned char* slot) {
    uint16_t id = static_cast<uint16_t>(slot[0] | (slot[1] << 8));
    return static_cast<int16_t>(id & ~0x4000u);
}

// Address of slot `slot` of global file fno (file part made relative to its database).
DB_ADDR make_dba(int fno, int64_t slot);

// The cheap checks of every record read: a live slot read at dba must name dba as its own
// address (-6, id 724) and hold a record type of the database that is stored in that file (-3,
// id 725). A deleted slot passes (the caller reports DB_DELETED). Damage is reported, never
// answered from.
[[nodiscard]] int r_check_record_slow(DB_ADDR dba, const unsigned char* slot);
[[nodiscard]] inline int r_check_record(DB_ADDR dba, const unsigned char* slot) {
    const DbGlobal& g = db_global;
    const int16_t t = slot_type(slot);
    const DbTableEntry& db = *g.curr_db_table;
    if (t < 0 ||
        (get_le64(slot + kRecordAddrOffset) == dba && t < db.Size_rt &&
         g.record_table[db.rt_offset + t].file == static_cast<int>(dba >> 56) + db.ft_offset))
        return 0;
    return r_check_record_slow(dba, slot);
}

inline bool null_dba(DB_ADDR dba) {
    return dba == 0;
}

// Checks an address of the current database: the file part below its file count (-6, id 403),
// the slot non-zero and below the file's next-slot number (-6, id 404).
[[nodiscard]] int check_dba(DB_ADDR dba);

// Reads the slot of dba with the open state treated as exclusive (reads that need no lock).
[[nodiscard]] int r_read_nolock(DB_ADDR dba, unsigned char** slot);

// The slot of the current record as the last d_recfrst / d_recnext of the current database found
// it, read in place: true when the current record is still that one (*dba its address), false
// when the caller has to read it by address. Called right after the scan, before any other call
// that reads a page.
bool r_scanned_slot(DB_ADDR* dba, const unsigned char** slot);

// Global record type index of a slot of the current database, or -1 when its id names no record
// type of the database (deleted slots included).
int r_type_of(const unsigned char* slot);

// 3 when the optional key field (global index) has its bit set in record rec, else 0; -901
// (id 349) when the field is not an optional key.
int r_tstopt(int field, const unsigned char* rec);
// Sets or clears the optional-key bit of field in the record image.
void r_setopt(int field, unsigned char* rec, bool on);
// Optional-key number of a field (0: not optional).
inline int optkey_number(const FieldEntry& f) {
    return (f.flags & OPTKEY_MASK) >> OPTKEY_SHIFT;
}

// Deletes the record at dba of global record type rec: removes its key entries (optional keys
// only when stored), stamps it and frees its slot.
[[nodiscard]] int r_delrec(int rec, DB_ADDR dba);

// Makes dba (already checked) the current record and refreshes cr_time from the slot.
void r_set_current(DB_ADDR dba, const unsigned char* slot);

// A test a scan by record type applies to the slot image of each record of its type before it
// makes the record current. keep returning false passes over the record: it is neither made
// current nor returned. A filter is made for the slot layout of one record type (global index
// `record`); a scan of any other type ignores it. The filter belongs to its caller and is used
// only during the one call it is handed to; d_recfrst and d_recnext scan without one.
struct ScanFilter {
    bool (*keep)(const unsigned char* slot, void* context);
    void* context;
    int record;
    // Optional (null: keep is called slot by slot): the same test over the slots of one page in
    // one call. Of the count slots from first on, slot_size bytes apart, the records whose id
    // (slot_type) is id are tested in order, as keep would test them; returns the index of the
    // first one kept, or count when none is, with *refused the index of the last one refused
    // before it (-1 none).
    int (*keep_first)(const unsigned char* first, int count, int slot_size, int16_t id,
                      void* context, int* refused) = nullptr;
};

// ---- public calls beyond the orvandel.h set (declared here until they join it) ---------------
extern "C" {
// d_recfrst and d_recnext with a filter (null: none). The records the filter refuses are passed
// over; when the scan then ends (DB_NOT_FOUND) or fails, the last record passed over is the
// current record and the scan position, as if each had been found and the scan moved on.
int d_recfrst_filtered(int rec, const ScanFilter* filter, int dbn);
int d_recnext_filtered(const ScanFilter* filter, int dbn);
// Copies field fld of the current record into data (the field's length; a compound key is
// built from its components). On failure -7 (no current record), -5, -38 (field of another
// record type) or a read error, and data is untouched.
int d_crread(int fld, void* data, int dbn);
// Copies the current record's data area (record length - data offset bytes, from the data
// offset) into data.
int d_recread(void* data, int dbn);
// The current record's address (null when there is none: -7).
int d_crget(DB_ADDR* dba, int dbn);
// Makes dba the current record (checked with check_dba; a deleted slot: 6).
int d_crset(const DB_ADDR* dba, int dbn);
}
