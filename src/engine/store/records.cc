// Records: addresses, the current record, scans by record type, creation and deletion, field
// reads and record timestamps.
#include "engine/store/records.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"

namespace {

// Finds, reads, creates and deletes records as slots in the page cache, and keeps track of which
// one is current. The public calls pass db_enter first, turn public numbers into global table
// indexes, check the slot they read, and report through db_status. Both scan entry points lead to
// scan_from, which leaves its position in g.curr_scan; the field and record reads then work from
// g.curr_rec. Slot pointers point into the cache, so creation and deletion work on a copied image
// while key calls run. A record becomes current only after its checks or its key inserts have
// succeeded.
DbGlobal& g = db_global;

// Reads made only to look at a record's type, or to scan a file, need no lock even in shared
// mode: the open state is treated as exclusive for the length of the read.
class NoLockRead {
  public:
    // Only the value 1 is changed, to 2. A nested object therefore sees 2, changes nothing and
    // puts 2 back, and the outermost one restores the 1.
    NoLockRead() : saved_(g.dbopen) {
        if (saved_ == 1) g.dbopen = 2;
    }
    ~NoLockRead() { g.dbopen = saved_; }
    NoLockRead(const NoLockRead&) = delete;
    NoLockRead& operator=(const NoLockRead&) = delete;

  private:
    int saved_;
};

bool record_timestamped(int rec) {
    return (g.record_table[rec].flags & TIMESTAMPED) != 0;
}

// The smaller of the record type's length and its file's slot size. Bounding accesses by it keeps
// them inside one slot even if the dictionary gives a length larger than the slot.
int slot_length(int rec) {
    const RecordEntry& r = g.record_table[rec];
    int len = r.length;
    int slot = g.file_table[r.file].slot_size;
    return len < slot ? len : slot;
}

// Does field f lie inside the record's slot?
bool field_fits(const FieldEntry& f) {
    // A compound key has no bytes of its own in the record, so its offset cannot be tested against
    // the slot. For other fields the end may touch the slot length: with length 64, offset 60 and
    // size 4 fit, while size 5 does not.
    if (f.type == COMKEY) return true;
    return f.offset >= RECHDRSIZE && f.length >= 0 && f.offset + f.length <= slot_length(f.record);
}

// Finds the scan's next record of type rec (global) in its file starting at slot `from`. With a
// filter, the records it refuses are passed over inside the page loop; each of them would have
// been the current record for a moment, so when the scan ends (or fails) after passing over some,
// the last of them is left current, as a scan without the filter leaves it.
int scan_from(int rec, int64_t from, const ScanFilter* filter) {
    if (filter != nullptr && filter->record != rec) filter = nullptr;  // made for another layout
    const RecordEntry& r = g.record_table[rec];
    const int fno = r.file;
    // Slots store the record type relative to its database, so the global index is converted once
    // here and compared directly in the loops.
    const int16_t want = static_cast<int16_t>(rec - g.curr_db_table->rt_offset);
    NoLockRead nolock;
    // Cleared before anything can fail. Unless this scan finds a record, r_scanned_slot then
    // refuses and the caller has to read by address.
    g.curr_scan->slot = nullptr;
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    const FileEntry& f = g.file_table[fno];
    const DB_ADDR file_part = make_dba(fno, 0);
    // The same two conditions decide cr_time in r_set_current, so a passed-over record left
    // current gets the stamp it would have had if it had been found.
    const bool stamps = g.db_tsrecs != 0 && record_timestamped(rec);
    DB_ADDR passed = 0;  // the last record the filter refused
    // The stamp is copied when the record is refused, because its page may no longer be in the
    // buffer when the scan ends.
    uint32_t passed_stamp = 0;
    const auto leave_passed = [&]() {
        if (passed == 0) return;
        g.curr_rec = passed;
        g.cr_time = passed_stamp;
        g.curr_scan->rec = static_cast<int16_t>(rec);
        g.curr_scan->dba = passed;
    };
    // If from is already at or past next, the loop does not run, nothing was passed over, and
    // DB_NOT_FOUND is returned with currency unchanged.
    for (int64_t slot = from; slot < next; ++slot) {
        // The slots of one page are read from the same buffer; the cache is asked once a page.
        unsigned char* p;
        // A page beyond the end of the file is damage (page 0 promises its slots).
        if (dio_scanslot(fno, slot, &p) != 0) {
            const int st = db_status;
            leave_passed();
            return db_status = st;
        }
        // With 10 slots a page, a slot for which slot_page gives 1 has page_end 11. The next line
        // cuts this back to the file's next-slot number, so slots not yet handed out on the last
        // page are not tested.
        int64_t page_end = (slot_page(f, slot)) * f.slots + 1;  // first slot of the next page
        if (page_end > next) page_end = next;
        if (filter != nullptr && filter->keep_first != nullptr) {
            // The rest of the page in one call of the filter.
            const int count = static_cast<int>(page_end - slot);
            int refused = -1;
            const int k =
                filter->keep_first(p, count, f.slot_size, want, filter->context, &refused);
            // Recorded even when a later slot of the page is kept; in that case the scan returns
            // below and the value goes unused. The index counts from slot, so slot 4 with refused
            // 2 means slot 6.
            if (refused >= 0) {
                const unsigned char* q = p + static_cast<ptrdiff_t>(refused) * f.slot_size;
                passed = file_part | (static_cast<DB_ADDR>(slot + refused) & kDbaSlotMask);
                passed_stamp = stamps ? get_le32(q + kUpdateStampOffset) : 0;
            }
            // A result equal to count means that no slot of the page was kept. Otherwise slot and
            // p move forward by the same k, so the address and the buffer pointer still name the
            // same record.
            if (k >= 0 && k < count) {
                slot += k;
                p += static_cast<ptrdiff_t>(k) * f.slot_size;
                const DB_ADDR dba = file_part | (static_cast<DB_ADDR>(slot) & kDbaSlotMask);
                r_set_current(dba, p);
                g.curr_scan->rec = static_cast<int16_t>(rec);
                g.curr_scan->dba = dba;
                g.curr_scan->slot = p;
                return db_status;
            }
            // Stops one short because the for statement adds one, which lands on the first slot of
            // the next page.
            slot = page_end - 1;
            continue;
        }
        // Steps through the page by moving slot and p together. The break leaves slot on the
        // page's last slot, and the outer increment then reaches the next page and asks the cache
        // for it.
        for (;;) {
            if (slot_type(p) == want) {
                // Its own address is checked when the record is read.
                const DB_ADDR dba = file_part | (static_cast<DB_ADDR>(slot) & kDbaSlotMask);
                if (filter == nullptr || filter->keep(p, filter->context)) {
                    r_set_current(dba, p);
                    g.curr_scan->rec = static_cast<int16_t>(rec);
                    g.curr_scan->dba = dba;
                    g.curr_scan->slot = p;
                    return db_status;
                }
                passed = dba;
                passed_stamp = stamps ? get_le32(p + kUpdateStampOffset) : 0;
            }
            if (slot + 1 >= page_end) break;
            ++slot;
            p += f.slot_size;
        }
    }
    leave_passed();
    db_status = DB_NOT_FOUND;
    return db_status;
}

// Types without timestamps have other data at this offset, so they give 0 instead of reading it.
int stamp_of(const unsigned char* slot, int rec) {
    return record_timestamped(rec) ? static_cast<int>(get_le32(slot + kUpdateStampOffset)) : 0;
}

}  // namespace

// Packs the file number into the top byte and the slot into the low 56 bits. For a database with
// ft_offset 8 and Size_ft 5, global file 10 becomes 2, so slot 7 gives file part 2 and slot part
// 7. A file number outside every open database's range is used as it is.
DB_ADDR make_dba(int fno, int64_t slot) {
    int rel = fno;
    for (int d = 0; d < g.no_of_dbs; ++d) {
        const DbTableEntry& db = g.db_table[d];
        if (fno >= db.ft_offset && fno < db.ft_offset + db.Size_ft) {
            rel = fno - db.ft_offset;
            break;
        }
    }
    return (static_cast<DB_ADDR>(rel & 0xFF) << 56) | (static_cast<DB_ADDR>(slot) & kDbaSlotMask);
}

int check_dba(DB_ADDR dba) {
    // The shift of an unsigned 64-bit value gives 0 to 255, so only the upper bound needs a test.
    // This must come before the file table is indexed.
    int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft) {
        return dberr_code(DBE_INVALID_ADDRESS, 403, "file %d", rel);
    }
    int fno = rel + g.curr_db_table->ft_offset;
    int64_t slot = static_cast<int64_t>(dba & kDbaSlotMask);
    if (g.file_table[fno].type == KEY_FILE)
        return dberr_code(DBE_INVALID_ADDRESS, 404, "file %d is a key file", rel);
    int64_t next;
    {
        // The inner block limits the exclusive treatment to this one read; the open state is back
        // to its old value before any error is reported.
        NoLockRead nolock;
        next = dio_pznext(fno);
    }
    if (next < 1) return db_status;
    // The next-slot number is the first one not handed out: if it is 11, slots 1 to 10 pass. This
    // does not tell whether the slot is deleted, so callers still look at the slot itself.
    if (slot == 0 || slot >= next) {
        return dberr_code(DBE_INVALID_ADDRESS, 404, "slot %lld of file %d",
                          static_cast<long long>(slot), rel);
    }
    return 0;
}

// Reached from the inline r_check_record when its combined test fails. The tests are repeated one
// by one here so that the error can tell a wrong address from a wrong type.
int r_check_record_slow(DB_ADDR dba, const unsigned char* slot) {
    const int16_t t = slot_type(slot);
    // In a deleted slot the address field holds the link to the next free slot, so comparing it
    // with dba would report damage where there is none.
    if (t < 0) return 0;
    const DB_ADDR own = get_le64(slot + kRecordAddrOffset);
    if (own != dba) {
        return dberr_code(
            DBE_INVALID_ADDRESS, 724,
            "the record at %d:%llu names %d:%llu as its address (a damaged file)",
            static_cast<int>(dba >> 56), static_cast<unsigned long long>(dba & kDbaSlotMask),
            static_cast<int>(own >> 56), static_cast<unsigned long long>(own & kDbaSlotMask));
    }
    const DbTableEntry& db = *g.curr_db_table;
    const int fno = static_cast<int>(dba >> 56) + db.ft_offset;
    // The range test comes first and guards the table lookup after it, so an id beyond the
    // database's types does not index record_table.
    if (t >= db.Size_rt || g.record_table[db.rt_offset + t].file != fno) {
        return dberr_code(DBE_INVALID_RECORD, 725,
                          "the record at %d:%llu has record id %d, no type of its file %s",
                          static_cast<int>(dba >> 56),
                          static_cast<unsigned long long>(dba & kDbaSlotMask), t,
                          g.file_table[fno].name);
    }
    return db_status = 0;
}

int r_read_nolock(DB_ADDR dba, unsigned char** slot) {
    NoLockRead nolock;
    return dio_read(dba, slot, 0);
}

bool r_scanned_slot(DB_ADDR* dba, const unsigned char** slot) {
    const ScanPosition* s = g.curr_scan;
    // The scan position must still be the current record. A call that made another record current,
    // or a scan that ended without a find, makes this return false and leaves both outputs
    // untouched.
    if (s == nullptr || s->slot == nullptr || s->dba == 0 || s->dba != g.curr_rec) return false;
    *dba = s->dba;
    *slot = s->slot;
    return true;
}

// Adds the database's offset to the stored id: id 3 with rt_offset 12 gives global type 15. The
// lock bit is already cleared by slot_type, so a locked record gives the same type as an unlocked
// one.
int r_type_of(const unsigned char* slot) {
    int16_t t = slot_type(slot);
    if (t < 0 || t >= g.curr_db_table->Size_rt) return -1;
    return t + g.curr_db_table->rt_offset;
}

void r_set_current(DB_ADDR dba, const unsigned char* slot) {
    // The slot passed in must be the one read at dba; nothing here compares the two. cr_time
    // becomes 0 when record stamps are switched off, when the type has none, or when the id is not
    // valid.
    g.curr_rec = dba;
    int rec = r_type_of(slot);
    g.cr_time = rec >= 0 && g.db_tsrecs ? static_cast<uint32_t>(stamp_of(slot, rec)) : 0;
}

int r_tstopt(int field, const unsigned char* rec) {
    const FieldEntry& f = g.field_table[field];
    int n = optkey_number(f);
    if (n == 0) return dberr_code(DBE_SYSTEM, 349, "field %d is not an optional key", field);
    // The bitmap starts right after the address, or after the two stamps if the type has them.
    // Optional key 10 of a timestamped type is in byte 18 + 9 / 8 = 19, at bit 7 - 9 % 8 = 6, so
    // its mask is 0x40.
    int base = kRecordAddrOffset + 8 + (record_timestamped(f.record) ? RECTSSIZE : 0);
    int byte = base + (n - 1) / 8;
    // A bitmap byte that would lie outside the slot counts as a clear bit, so the key is treated
    // as not stored.
    if (byte >= slot_length(f.record)) return 0;
    return (rec[byte] & (1u << (7 - (n - 1) % 8))) ? 3 : 0;
}

// Uses the same byte and bit arithmetic as r_tstopt; the two must change together. Only the image
// in memory is altered, so the caller has to write it back. A field that is not an optional key is
// ignored without an error.
void r_setopt(int field, unsigned char* rec, bool on) {
    const FieldEntry& f = g.field_table[field];
    int n = optkey_number(f);
    if (n == 0) return;
    int base = kRecordAddrOffset + 8 + (record_timestamped(f.record) ? RECTSSIZE : 0);
    int byte = base + (n - 1) / 8;
    if (byte >= slot_length(f.record)) return;
    unsigned char bit = static_cast<unsigned char>(1u << (7 - (n - 1) % 8));
    rec[byte] = on ? static_cast<unsigned char>(rec[byte] | bit)
                   : static_cast<unsigned char>(rec[byte] & ~bit);
}

// ---- current record and scans ----------------------------------------------------------------

int d_crtype(int* rec, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 187, nullptr);
    unsigned char* p;
    if (r_read_nolock(g.curr_rec, &p) != 0) return db_status;
    int16_t t = slot_type(p);
    // A deleted record is a plain status here, not an error raised through dberr_code, and *rec is
    // left as it was.
    if (t < 0) return db_status = DB_DELETED;
    if (t >= g.curr_db_table->Size_rt)
        return dberr_code(DBE_INVALID_RECORD, 187, "record id %d", t);
    *rec = RECMARK + t;
    return db_status;
}

int d_recfrst(int rec, int dbn) {
    return d_recfrst_filtered(rec, nullptr, dbn);
}

int d_recnext(int dbn) {
    return d_recnext_filtered(nullptr, dbn);
}

int d_recfrst_filtered(int rec, const ScanFilter* filter, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri;
    RecordEntry* re;
    if (nrec_check(rec, &ri, &re) != 0) return db_status;
    // Record slots start at 1; check_dba refuses slot 0 for the same reason.
    return scan_from(ri, 1, filter);
}

int d_recnext_filtered(const ScanFilter* filter, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    // A negative type means that no scan has set a position yet, so there is nothing to continue
    // from.
    if (g.curr_scan == nullptr || g.curr_scan->rec < 0)
        return dberr_code(DBE_NO_RECORD_TYPE, 337, nullptr);
    int ri = g.curr_scan->rec;
    // Continues after the scan's own position, not after the current record, so making another
    // record current does not move the scan. A position at slot 7 resumes at slot 8. After
    // DB_NOT_FOUND the position stays on the last record, so another call looks again from there.
    int64_t from = static_cast<int64_t>(g.curr_scan->dba & kDbaSlotMask) + 1;
    return scan_from(ri, from, filter);
}

int d_crget(DB_ADDR* dba, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (dba == nullptr) return dberr_code(DBE_INVALID_POINTER, 190, nullptr);
    *dba = g.curr_rec;
    // *dba has been set by now, so the caller gets a null address together with the error.
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 190, nullptr);
    return db_status;
}

int d_crset(const DB_ADDR* dba, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (dba == nullptr) return dberr_code(DBE_INVALID_POINTER, 191, nullptr);
    // The address is checked before the slot is read, and the slot before currency is changed, so
    // a refused address leaves the old current record in place.
    if (check_dba(*dba) != 0) return db_status;
    unsigned char* p;
    if (r_read_nolock(*dba, &p) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    if (r_type_of(p) < 0) return dberr_code(DBE_INVALID_RECORD, 191, "record id %d", slot_type(p));
    if (r_check_record(*dba, p) != 0) return db_status;
    r_set_current(*dba, p);
    return db_status;
}

// ---- field reads ----------------------------------------------------------------------------

int d_crread(int fld, void* data, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri, fi;
    RecordEntry* re;
    FieldEntry* fe;
    if (nfld_check(fld, &ri, &fi, &re, &fe) != 0) return db_status;
    if (data == nullptr) return dberr_code(DBE_INVALID_POINTER, 192, nullptr);
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 192, nullptr);
    unsigned char* p;
    if (dio_read(g.curr_rec, &p, 0) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    // The field's record type must be the type found in the slot, since the field's offset has a
    // meaning only in that layout.
    if (r_type_of(p) != ri) {
        // A damaged record is reported as such, not as a question of the wrong field.
        if (r_check_record(g.curr_rec, p) != 0) return db_status;
        return dberr_code(DBE_FIELD_NOT_IN_RECORD, 193, nullptr);
    }
    // The record's own address, and its type stored in the file read (r_check_record).
    if (get_le64(p + kRecordAddrOffset) != g.curr_rec ||
        re->file != static_cast<int>(g.curr_rec >> 56) + g.curr_db_table->ft_offset) {
        if (r_check_record(g.curr_rec, p) != 0) return db_status;
    }
    if (!field_fits(*fe))
        return dberr_code(DBE_SYSTEM, 194, "field %d lies outside its record", fld);
    if (fe->type == COMKEY) {
        // The compound value is built in a buffer of its own and copied in one step. The caller's
        // buffer must have room for the field's full length in both branches.
        std::vector<unsigned char> stored(static_cast<size_t>(fe->length));
        // The record image stays valid: key_bldcom reads only the given bytes.
        key_bldcom(fi, p, stored.data(), false);
        std::memcpy(data, stored.data(), stored.size());
    } else {
        std::memcpy(data, p + fe->offset, static_cast<size_t>(fe->length));
    }
    return db_status;
}

int d_recread(void* data, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (data == nullptr) return dberr_code(DBE_INVALID_POINTER, 195, nullptr);
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 195, nullptr);
    unsigned char* p;
    if (dio_read(g.curr_rec, &p, 0) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    if (r_check_record(g.curr_rec, p) != 0) return db_status;
    int ri = r_type_of(p);
    if (ri < 0) return dberr_code(DBE_INVALID_RECORD, 196, "record id %d", slot_type(p));
    int start = g.record_table[ri].data;
    int len = slot_length(ri);
    // A data offset equal to the length is accepted and copies nothing. With length 100 and data
    // offset 18, the caller's buffer receives 82 bytes.
    if (start < 0 || start > len)
        return dberr_code(DBE_SYSTEM, 196, "record %d has no data area", ri);
    std::memcpy(data, p + start, static_cast<size_t>(len - start));
    return db_status;
}

// ---- timestamps -----------------------------------------------------------------------------

int d_utscr(uint32_t* ts, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 200, nullptr);
    unsigned char* p;
    // The stamp is read from the slot, not taken from cr_time, so it shows what the page holds
    // now. A type without timestamps gives 0.
    if (r_read_nolock(g.curr_rec, &p) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    int ri = r_type_of(p);
    if (ri < 0) return dberr_code(DBE_INVALID_RECORD, 201, "record id %d", slot_type(p));
    *ts = static_cast<uint32_t>(stamp_of(p, ri));
    return db_status;
}

// ---- creation and deletion ------------------------------------------------------------------

int d_makenew(int rec, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri;
    RecordEntry* re;
    if (nrec_check(rec, &ri, &re) != 0) return db_status;
    if (re->flags & COMKEYED) return dberr_code(DBE_IN_COMPOUND_KEY, 396, nullptr);
    // A negative field count marks the system record; it would also make the field loops below
    // meaningless.
    if (re->fields < 0)
        return dberr_code(DBE_INVALID_RECORD, 396, "the system record is created with its file");
    if (read_only()) return dberr_code(DBE_READ_ONLY, 396, "the database is open read-only");
    const int first = re->first_field, count = re->fields;

    // Every key value is checked before anything is allocated. Compound keys are skipped: their
    // value is built from the component fields by the caller (key_bldcom), and their field offset
    // indexes the key table rather than the record.
    for (int fi = first; fi < first + count; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        // The same condition selects the fields in the check, copy and insert loops. They must
        // agree, or a key could be inserted whose value was not checked or not copied.
        if (f.key == NOKEY || f.type == COMKEY || optkey_number(f) != 0) continue;
        if (!field_fits(f))
            return dberr_code(DBE_SYSTEM, 398, "field %d lies outside its record", fi);
        const unsigned char* value = sk_value(fi);
        if (value == nullptr)
            return dberr_code(DBE_KEY_REQUIRED, f.key == UNIQUE ? 397 : 398, nullptr);
        if (f.key == UNIQUE) {
            // key_init prepares key_index for this field, and the lookup below uses that context,
            // so it has to run again for each unique key.
            if (key_init(fi) != 0) return db_status;
            DB_ADDR found = 0;
            int st = key_tree_locate(key_index.context, value, &found, false);
            // A duplicate is found before a slot is allocated, so there is nothing to undo at this
            // point.
            if (st == 0) return db_status = DB_DUPLICATE;
            if (st != DB_NOT_FOUND) return db_status;
            // Not found is the wanted answer for a unique key. It is cleared so that it does not
            // remain as the result of the call.
            db_status = 0;
        }
    }

    const int fno = re->file;
    int64_t slot;
    // Copied before the allocation changes the file's page-zero entry, so that a failed read of
    // the new slot can put the entry back.
    const PageZeroEntry before = g.pgzero[fno];
    if (dio_pzalloc(fno, &slot) != 0) return db_status;
    DB_ADDR dba = make_dba(fno, slot);
    unsigned char* p;
    if (dio_read(dba, &p, 1) != 0) {
        g.pgzero[fno] = before;  // the slot was never used: give it back
        return db_status;
    }
    // Clears whatever the slot held before. It also leaves the optional-key bits clear, so
    // r_tstopt reports those keys as not stored until they are added.
    std::memset(p, 0, static_cast<size_t>(slot_length(ri)));
    put_le16(p, static_cast<uint16_t>(ri - g.curr_db_table->rt_offset));
    put_le64(p + kRecordAddrOffset, dba);
    if (record_timestamped(ri)) {
        // One stamp serves for both fields, so a new record has equal creation and update times.
        uint32_t ts = dio_pzgetts(fno);
        put_le32(p + kCreateStampOffset, ts);
        put_le32(p + kUpdateStampOffset, ts);
    }
    for (int fi = first; fi < first + count; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key == NOKEY || f.type == COMKEY || optkey_number(f) != 0) continue;
        std::memcpy(p + f.offset, sk_value(fi), static_cast<size_t>(f.length));
    }
    // The slot content is final; keep a copy, since inserting keys moves pages in the cache.
    std::vector<unsigned char> image(p, p + g.file_table[fno].slot_size);
    if (dio_write(dba, image.data(), 1) != 0) return db_status;
    for (int fi = first; fi < first + count; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key == NOKEY || f.type == COMKEY || optkey_number(f) != 0) continue;
        if (key_insert(fi, image.data() + f.offset, dba) != 0) {
            // The undo calls below set db_status themselves, so the error that caused the undo is
            // kept here and returned at the end.
            int st = db_status;
            // Undo the keys stored so far and free the slot again.
            for (int undo = first; undo < fi; ++undo) {
                const FieldEntry& u = g.field_table[undo];
                if (u.key == NOKEY || optkey_number(u) != 0) continue;
                (void)key_delete(undo, image.data() + u.offset, dba);
            }
            (void)dio_pzdel(fno, slot);
            return db_status = st;
        }
    }
    // Done last, so a failed creation leaves the previous current record. The image is used
    // because p may no longer point at this slot.
    r_set_current(dba, image.data());
    return db_status = 0;
}

// Removes the key entries first, then stamps the slot and frees it. Set pointers and currency are
// left as they are.
int r_delrec(int rec, DB_ADDR dba) {
    const RecordEntry& r = g.record_table[rec];
    unsigned char* p;
    if (dio_read(dba, &p, 0) != 0) return db_status;
    // The fields and offsets below come from rec, so a slot of another type would be taken apart
    // with the wrong layout.
    if (r_type_of(p) != rec)
        return dberr_code(DBE_SYSTEM, 350, "slot does not hold a record of type %d", rec);
    // Key deletion can move pages in the cache, so the key values are taken from a copy that stays
    // in place.
    std::vector<unsigned char> image(p, p + g.file_table[r.file].slot_size);
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key == NOKEY) continue;
        // An optional key whose bit is clear has no entry in its key file, so there is nothing to
        // remove.
        if (optkey_number(f) != 0 && r_tstopt(fi, image.data()) != 3) continue;
        if (f.type == COMKEY) {
            // The compound key value is not stored in the record; it has to be rebuilt from the
            // component fields to find its entry.
            std::vector<unsigned char> value(static_cast<size_t>(f.length));
            key_bldcom(fi, image.data(), value.data(), true);
            if (key_delete(fi, value.data(), dba) != 0) return db_status;
        } else {
            if (!field_fits(f))
                return dberr_code(DBE_SYSTEM, 350, "field %d lies outside its record", fi);
            if (key_delete(fi, image.data() + f.offset, dba) != 0) return db_status;
        }
    }
    if (record_timestamped(rec)) {
        uint32_t ts = dio_pzgetts(r.file);
        put_le32(image.data() + kCreateStampOffset, ts);
        put_le32(image.data() + kUpdateStampOffset, ts);
    }
    // Written before the slot is freed. The image still has the live record id, so writing it
    // after dio_pzdel would overwrite the mark of the deleted slot.
    if (dio_write(dba, image.data(), 0) != 0) return db_status;
    return dio_pzdel(r.file, static_cast<int64_t>(dba & kDbaSlotMask));
}
