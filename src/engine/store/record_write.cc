// Filling and changing records with key maintenance, and connecting records to sets in order.
#include "engine/store/record_write.h"

#include <cstring>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_build.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/store/records.h"
#include "engine/store/sets.h"

namespace {

DbGlobal& g = db_global;

using Image = std::vector<unsigned char>;
// Slot images up to this size are made on the stack.
constexpr size_t kLocalImageSize = 512;

int slot_size_of(int rec) {
    return g.file_table[g.record_table[rec].file].slot_size;
}

int record_length(int rec) {
    int len = g.record_table[rec].length;
    int slot = slot_size_of(rec);
    return len < slot ? len : slot;
}

bool in_data_area(int rec, const FieldEntry& f) {
    const RecordEntry& r = g.record_table[rec];
    return f.offset >= r.data && f.offset >= RECHDRSIZE && f.length >= 0 &&
           f.offset + f.length <= record_length(rec);
}

bool is_optional(const FieldEntry& f) {
    return optkey_number(f) != 0;
}

// Is key field fi of record image `image` stored in its key file?
bool key_stored(int fi, const unsigned char* image) {
    const FieldEntry& f = g.field_table[fi];
    if (f.key == NOKEY) return false;
    if (!is_optional(f)) return true;
    return r_tstopt(fi, image) == 3;
}

// A key value: inline for the usual lengths, on the heap beyond; empty: none.
class KeyValue {
  public:
    explicit KeyValue(size_t n = 0) : size_(n) {
        if (n > sizeof inline_) heap_.assign(n, 0);
    }
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    unsigned char* data() { return size_ > sizeof inline_ ? heap_.data() : inline_; }
    const unsigned char* data() const { return size_ > sizeof inline_ ? heap_.data() : inline_; }
    bool operator==(const KeyValue& o) const {
        return size_ == o.size_ && std::memcmp(data(), o.data(), size_) == 0;
    }

  private:
    size_t size_;
    unsigned char inline_[56];
    std::vector<unsigned char> heap_;
};

// The stored form of key fi from a record image.
KeyValue key_value(int fi, const unsigned char* image) {
    const FieldEntry& f = g.field_table[fi];
    KeyValue v(static_cast<size_t>(f.length));
    if (f.type == COMKEY) {
        key_bldcom(fi, image, v.data(), true);
    } else {
        std::memcpy(v.data(), image + f.offset, v.size());
    }
    return v;
}

// Checks that every key field of record type rec lies in its record.
int check_key_fields(int rec) {
    const RecordEntry& r = g.record_table[rec];
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.type == COMKEY || f.key == NOKEY) continue;
        if (!in_data_area(rec, f))
            return dberr_code(DBE_SYSTEM, 601, "field %d lies outside its record", fi);
    }
    return 0;
}

// 0 when value is not yet stored for unique key fi, DB_DUPLICATE when it is (other than at
// `self`), or an error. *missed (when given) tells that no entry of the value was found: the
// key's cursor then holds the path where the value goes.
int unique_free(int fi, const KeyValue& value, DB_ADDR self, bool* missed = nullptr) {
    if (missed != nullptr) *missed = false;
    // A key file under a bulk build has an empty tree; its repeated values show when it is built.
    if (key_build_defers(g.field_table[fi].keyfile)) return db_status = 0;
    if (key_init(fi) != 0) return db_status;
    DB_ADDR found = 0;
    int st = key_tree_locate(key_index.context, value.data(), &found, false);
    if (st == DB_NOT_FOUND) {
        if (missed != nullptr) *missed = true;
        return db_status = 0;
    }
    if (st != 0) return db_status;
    if (found == self) return db_status = 0;
    return db_status = DB_DUPLICATE;
}

struct KeyChange {
    int field;
    KeyValue old_value;  // empty: nothing stored before
    KeyValue new_value;  // empty: nothing to store
    // The unique check of new_value found it free and left its insertion path in the key's
    // cursor; good while nothing changes the key file.
    bool located = false;
};

// The key changes that turn record `old_image` into `new_image` (either may be null). With
// leave_built the keys of files under a bulk build are left out (add_built_keys takes them).
std::vector<KeyChange> key_changes(int rec, const unsigned char* old_image,
                                   const unsigned char* new_image, bool leave_built = false) {
    std::vector<KeyChange> changes;
    const RecordEntry& r = g.record_table[rec];
    // Keys a bulk build takes are left out: a record whose keys all go to builds allocates nothing.
    size_t keys = 0;
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key != NOKEY && !(leave_built && key_build_defers(f.keyfile))) ++keys;
    }
    if (keys == 0) return changes;
    changes.reserve(keys);
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key == NOKEY) continue;
        if (leave_built && key_build_defers(f.keyfile)) continue;
        KeyChange c{fi, KeyValue(), KeyValue()};
        if (old_image != nullptr && key_stored(fi, old_image))
            c.old_value = key_value(fi, old_image);
        if (new_image != nullptr && key_stored(fi, new_image))
            c.new_value = key_value(fi, new_image);
        if (c.old_value == c.new_value) continue;
        changes.push_back(std::move(c));
    }
    return changes;
}

// Hands the keys of a new record whose files are under a bulk build to the build, straight from
// the record's image (what key_insert would hand it). Entries once collected stay collected: a
// failure abandons the build (key_build.h).
int add_built_keys(int rec, const unsigned char* image, DB_ADDR dba) {
    if (!key_build.active) return 0;
    const RecordEntry& r = g.record_table[rec];
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.key == NOKEY || !key_build_defers(f.keyfile) || !key_stored(fi, image)) continue;
        if (f.type == COMKEY) {
            KeyValue v = key_value(fi, image);
            if (key_build_add(fi, v.data(), dba) != 0) return db_status;
        } else if (key_build_add(fi, image + f.offset, dba) != 0) {
            return db_status;
        }
    }
    return 0;
}

// Applies key changes for record dba; on failure undoes what was done. Unique values are
// checked first unless the caller has just done so (`unique_checked`).
int apply_key_changes(const std::vector<KeyChange>& changes, DB_ADDR dba,
                      bool unique_checked = false) {
    for (const KeyChange& c : changes) {
        if (unique_checked) break;
        if (c.new_value.empty() || g.field_table[c.field].key != UNIQUE) continue;
        if (unique_free(c.field, c.new_value, dba) != 0) return db_status;
    }
    size_t done = 0;
    int st = 0;
    for (; done < changes.size(); ++done) {
        const KeyChange& c = changes[done];
        if (!c.old_value.empty() && key_delete(c.field, c.old_value.data(), dba) != 0) {
            st = db_status;
            break;
        }
        // The path of the unique check serves while no change before it went into its file.
        bool located = c.located && c.old_value.empty();
        for (size_t k = 0; located && k < done; ++k)
            located = g.field_table[changes[k].field].keyfile != g.field_table[c.field].keyfile;
        if (!c.new_value.empty() && (located ? key_insert_located(c.field, c.new_value.data(), dba)
                                             : key_insert(c.field, c.new_value.data(), dba)) != 0) {
            st = db_status;
            if (!c.old_value.empty()) (void)key_insert(c.field, c.old_value.data(), dba);
            break;
        }
    }
    if (st == 0) return db_status = 0;
    while (done-- > 0) {
        const KeyChange& c = changes[done];
        if (!c.new_value.empty()) (void)key_delete(c.field, c.new_value.data(), dba);
        if (!c.old_value.empty()) (void)key_insert(c.field, c.old_value.data(), dba);
    }
    return db_status = st;
}

// Copies a caller's field value into a record image.
void put_field(const FieldEntry& f, unsigned char* dst, const void* src) {
    const auto* s = static_cast<const unsigned char*>(src);
    if (f.type == 'c' && f.dims[0] > 0 && f.dims[1] == 0) {
        size_t n = 0;
        while (n < static_cast<size_t>(f.length) && s[n] != 0) ++n;
        std::memcpy(dst, s, n);
        std::memset(dst + n, 0, static_cast<size_t>(f.length) - n);
    } else {
        std::memcpy(dst, s, static_cast<size_t>(f.length));
    }
}

// Copies every field of an image (data area from the data offset) into a slot image.
int fill_fields(int rec, unsigned char* slot, const unsigned char* recbuf) {
    const RecordEntry& r = g.record_table[rec];
    for (int fi = r.first_field; fi < r.first_field + r.fields; ++fi) {
        const FieldEntry& f = g.field_table[fi];
        if (f.type == COMKEY) continue;
        if (!in_data_area(rec, f))
            return dberr_code(DBE_SYSTEM, 602, "field %d lies outside its record", fi);
        std::memcpy(slot + f.offset, recbuf + (f.offset - r.data), static_cast<size_t>(f.length));
    }
    return 0;
}

// Reads the current record into an image; its global type in *rec.
int read_current(Image* image, int* rec) {
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 603, nullptr);
    unsigned char* p;
    if (dio_read(g.curr_rec, &p, 0) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    *rec = r_type_of(p);
    if (*rec < 0) return dberr_code(DBE_INVALID_RECORD, 603, "record id %d", slot_type(p));
    image->assign(p, p + slot_size_of(*rec));
    return 0;
}

// Stores new_image as the current record after updating its keys.
int rewrite_current(int rec, const Image& old_image, Image& new_image) {
    if (read_only()) return dberr_code(DBE_READ_ONLY, 604, "the database is open read-only");
    if (g.record_table[rec].flags & TIMESTAMPED) {
        put_le32(new_image.data() + kUpdateStampOffset, dio_pzgetts(g.record_table[rec].file));
    }
    // Locks first, so that a refused write changes no key.
    if (dio_write(g.curr_rec, nullptr, 0) != 0) return db_status;
    std::vector<KeyChange> changes = key_changes(rec, old_image.data(), new_image.data());
    if (apply_key_changes(changes, g.curr_rec) != 0) return db_status;
    if (dio_write(g.curr_rec, new_image.data(), 0) != 0) {
        int st = db_status;
        (void)apply_key_changes(key_changes(rec, new_image.data(), old_image.data()), g.curr_rec);
        return db_status = st;
    }
    r_set_current(g.curr_rec, new_image.data());
    return db_status = 0;
}

}  // namespace

// ---- creating ---------------------------------------------------------------------------------

namespace {

// d_fillnew and d_fillnew_at: at 0 takes a slot from the file (delete chain first), otherwise
// the record goes into slot at, which a d_reserve of the caller's left unused.
int fill_new(int rec, const void* recbuf, int64_t at, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri;
    RecordEntry* re;
    if (nrec_check(rec, &ri, &re) != 0) return db_status;
    if (recbuf == nullptr) return dberr_code(DBE_INVALID_POINTER, 605, nullptr);
    if (re->fields < 0)
        return dberr_code(DBE_INVALID_RECORD, 605, "the system record is created with its file");
    if (read_only()) return dberr_code(DBE_READ_ONLY, 605, "the database is open read-only");
    if (check_key_fields(ri) != 0) return db_status;

    const int fno = re->file;
    if (at != 0) {
        int64_t next = dio_pznext(fno);
        if (next < 1) return db_status;
        if (at < 1 || at >= next)
            return dberr_code(DBE_SYSTEM, 605, "%s: slot %lld was not reserved",
                              g.file_table[fno].name, static_cast<long long>(at));
        unsigned char* p;
        if (dio_read(make_dba(fno, at), &p, 0) != 0) return db_status;
        if (get_le16(p) != 0 || get_le64(p + kRecordAddrOffset) != 0)
            return dberr_code(DBE_SYSTEM, 605, "%s: slot %lld is not free", g.file_table[fno].name,
                              static_cast<long long>(at));
    }
    // The slot's image: on the stack when the slot is small enough (as slots mostly are).
    const size_t size = static_cast<size_t>(slot_size_of(ri));
    unsigned char local[kLocalImageSize];
    Image heap;
    unsigned char* const image = size <= sizeof local ? local : (heap.resize(size), heap.data());
    std::memset(image, 0, size);
    put_le16(image, static_cast<uint16_t>(ri - g.curr_db_table->rt_offset));
    if (fill_fields(ri, image, static_cast<const unsigned char*>(recbuf)) != 0) return db_status;
    std::vector<KeyChange> keys = key_changes(ri, nullptr, image, true);
    for (KeyChange& c : keys) {
        if (g.field_table[c.field].key == UNIQUE &&
            unique_free(c.field, c.new_value, 0, &c.located) != 0)
            return db_status;
    }

    const PageZeroEntry before = g.pgzero[fno];
    int64_t slot = at;
    if (at == 0 && dio_pzalloc(fno, &slot) != 0) return db_status;
    DB_ADDR dba = make_dba(fno, slot);
    put_le64(image + kRecordAddrOffset, dba);
    if (g.record_table[ri].flags & TIMESTAMPED) {
        uint32_t ts = dio_pzgetts(fno);
        put_le32(image + kCreateStampOffset, ts);
        put_le32(image + kUpdateStampOffset, ts);
    }
    unsigned char* p;
    if (dio_read(dba, &p, 0) != 0 || dio_write(dba, image, 0) != 0) {
        int st = db_status;
        g.pgzero[fno] = before;  // the slot was never used
        return db_status = st;
    }
    // The unique values were found free above, before the slot was taken.
    if (add_built_keys(ri, image, dba) != 0 || apply_key_changes(keys, dba, true) != 0) {
        int st = db_status;
        if (at == 0) {
            (void)dio_pzdel(fno, slot);
        } else if (dio_read(dba, &p, 0) == 0) {  // back to the never-used slot it was
            std::memset(p, 0, size);
            (void)dio_write(dba, nullptr, 0);
        }
        return db_status = st;
    }
    r_set_current(dba, image);
    return db_status = 0;
}

}  // namespace

int d_fillnew(int rec, const void* recbuf, int dbn) {
    return fill_new(rec, recbuf, 0, dbn);
}

int d_reserve(int rec, int64_t count, int64_t* first, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri;
    RecordEntry* re;
    if (nrec_check(rec, &ri, &re) != 0) return db_status;
    if (first == nullptr) return dberr_code(DBE_INVALID_POINTER, 605, nullptr);
    if (re->fields < 0)
        return dberr_code(DBE_INVALID_RECORD, 605, "the system record is created with its file");
    if (read_only()) return dberr_code(DBE_READ_ONLY, 605, "the database is open read-only");
    int64_t slot = 0;
    if (dio_pzreserve(re->file, count, &slot) != 0) return db_status;
    *first = slot;
    return db_status = 0;
}

int d_fillnew_at(int rec, const void* recbuf, int64_t slot, int dbn) {
    if (slot < 1) return dberr_code(DBE_SYSTEM, 605, "slot %lld", static_cast<long long>(slot));
    return fill_new(rec, recbuf, slot, dbn);
}

// ---- changing ---------------------------------------------------------------------------------

int d_crwrite(int fld, const void* data, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri, fi;
    RecordEntry* re;
    FieldEntry* fe;
    if (nfld_check(fld, &ri, &fi, &re, &fe) != 0) return db_status;
    if (data == nullptr) return dberr_code(DBE_INVALID_POINTER, 606, nullptr);
    if (fe->type == COMKEY) return dberr_code(DBE_COMPOUND_KEY, 606, nullptr);
    Image old_image;
    int rec;
    if (read_current(&old_image, &rec) != 0) return db_status;
    if (rec != ri) return dberr_code(DBE_FIELD_NOT_IN_RECORD, 606, nullptr);
    if (!in_data_area(ri, *fe) || check_key_fields(ri) != 0) {
        return db_status != 0 ? db_status
                              : dberr_code(DBE_SYSTEM, 606, "field %d lies outside its record", fi);
    }
    Image new_image = old_image;
    put_field(*fe, new_image.data() + fe->offset, data);
    return rewrite_current(ri, old_image, new_image);
}

int d_recwrite(const void* recbuf, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (recbuf == nullptr) return dberr_code(DBE_INVALID_POINTER, 607, nullptr);
    Image old_image;
    int rec;
    if (read_current(&old_image, &rec) != 0) return db_status;
    if (g.record_table[rec].fields < 0)
        return dberr_code(DBE_INVALID_RECORD, 607, "the system record has no fields");
    if (check_key_fields(rec) != 0) return db_status;
    Image new_image = old_image;
    if (fill_fields(rec, new_image.data(), static_cast<const unsigned char*>(recbuf)) != 0)
        return db_status;
    return rewrite_current(rec, old_image, new_image);
}

// ---- connecting -------------------------------------------------------------------------------

namespace {

// Compares the sort fields of two member records of set si (positionally: the n-th sort field
// of each type). Fields of different shape compare equal.
int sort_compare(int si, const unsigned char* a, int arec, const unsigned char* b, int brec) {
    int ma = member_index(si, arec), mb = member_index(si, brec);
    if (ma < 0 || mb < 0) return 0;
    const MemberEntry& ea = g.member_table[ma];
    const MemberEntry& eb = g.member_table[mb];
    int n = ea.sort_count < eb.sort_count ? ea.sort_count : eb.sort_count;
    for (int i = 0; i < n; ++i) {
        int fa = g.sort_table[ea.sort_fields + i].field;
        int fb = g.sort_table[eb.sort_fields + i].field;
        const FieldEntry& A = g.field_table[fa];
        const FieldEntry& B = g.field_table[fb];
        if (A.type != B.type || A.length != B.length || A.type == COMKEY) continue;
        if (!in_data_area(arec, A) || !in_data_area(brec, B)) continue;
        int c = fldcmp(fa, a + A.offset, b + B.offset);
        if (c != 0) return c;
    }
    return 0;
}

// A record held in the cache for the length of a connect or a disconnect.
struct Held {
    DB_ADDR dba = 0;
    unsigned char* slot = nullptr;
};

int hold(DB_ADDR dba, Held* h) {
    if (check_dba(dba) != 0) return db_status;
    if (dio_read(dba, &h->slot, 1) != 0) return db_status;
    h->dba = dba;
    return 0;
}

void release_all(Held* held, int n) {
    for (int i = 0; i < n; ++i) {
        if (held[i].dba != 0) (void)dio_release(held[i].dba, 1);
    }
}

// Holds the member, its owner and the neighbours prev and next (where there are any) in
// held[0..3]. On failure nothing stays held.
int hold_link(DB_ADDR member, DB_ADDR owner, DB_ADDR prev, DB_ADDR next, Held* held) {
    if (hold(member, &held[0]) != 0 || hold(owner, &held[1]) != 0 ||
        (!null_dba(prev) && hold(prev, &held[2]) != 0) ||
        (!null_dba(next) && hold(next, &held[3]) != 0)) {
        int st = db_status;
        release_all(held, 4);
        return db_status = st;
    }
    return 0;
}

// Asks write permission for every held record. On failure nothing stays held.
int permit_writes(Held* held) {
    for (int i = 0; i < 4; ++i) {
        if (held[i].dba != 0 && dio_write(held[i].dba, nullptr, 0) != 0) {
            int st = db_status;
            release_all(held, 4);
            return db_status = st;
        }
    }
    return 0;
}

// Stores the links of a connect or a disconnect in the held records and lets them go. The
// member's own pointer becomes mine; the next link of prev (or the set's first) becomes
// after_prev, the prev link of next (or the set's last) becomes before_next; the count moves by
// delta. Nothing here can fail: every slot is held and the pointers were checked.
void store_links(int si, const SetEntry& se, Held* held, const MemberPointer& mine,
                 DB_ADDR after_prev, DB_ADDR before_next, int delta, MemberPointer* pp,
                 MemberPointer* np, SetPointer* sp) {
    (void)r_pmem(si, held[0].slot, mine);
    if (held[2].dba != 0) {
        pp->next = after_prev;
        (void)r_pmem(si, held[2].slot, *pp);
    } else {
        sp->first = after_prev;
    }
    if (held[3].dba != 0) {
        np->prev = before_next;
        (void)r_pmem(si, held[3].slot, *np);
    } else {
        sp->last = before_next;
    }
    sp->count += delta;
    if (se.flags & TIMESTAMPED) sp->timestamp = dio_pzgetts(g.record_table[se.owner].file);
    (void)r_pset(si, held[1].slot, *sp);
    release_all(held, 4);
}

}  // namespace

int d_connect(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 610, nullptr);
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 611, nullptr);
    if (read_only()) return dberr_code(DBE_READ_ONLY, 610, "the database is open read-only");
    const DB_ADDR member = g.curr_rec;
    const DB_ADDR owner = g.curr_own[si];
    if (member == owner)
        return dberr_code(DBE_BAD_MEMBER, 612, "a record cannot be a member of its own set");

    // Copies of the member and the owner for the checks and the position search.
    unsigned char* p;
    if (dio_read(member, &p, 0) != 0) return db_status;
    int mrec = r_type_of(p);
    if (mrec < 0 || member_index(si, mrec) < 0) return dberr_code(DBE_BAD_MEMBER, 612, nullptr);
    MemberPointer mp;
    if (r_gmem(si, p, &mp) != 0) return db_status;
    // A sorted set compares the member with others: a copy, as p lasts only to the next read.
    Image mimage;
    if (se->order == SET_ORDER_ASCENDING || se->order == SET_ORDER_DESCENDING)
        mimage.assign(p, p + slot_size_of(mrec));
    if (!null_dba(mp.owner)) return dberr_code(DBE_ALREADY_OWNED, 613, nullptr);
    if (check_dba(owner) != 0) return db_status;
    if (dio_read(owner, &p, 0) != 0) return db_status;
    if (r_type_of(p) != se->owner) return dberr_code(DBE_BAD_OWNER, 614, nullptr);
    SetPointer sp;
    if (r_gset(si, p, &sp) != 0) return db_status;

    // Where the new member goes: between prev and next.
    DB_ADDR prev = 0, next = 0;
    switch (se->order) {
        case SET_ORDER_FIRST:
            next = sp.first;
            break;
        case SET_ORDER_NEXT: {
            DB_ADDR cur = g.curr_mem[si];
            MemberPointer cp{};
            if (!null_dba(cur) && check_dba(cur) == 0 && dio_read(cur, &p, 0) == 0 &&
                r_gmem(si, p, &cp) == 0 && cp.owner == owner) {
                prev = cur;
                next = cp.next;
            } else {
                db_status = 0;
                next = sp.first;
            }
            break;
        }
        case SET_ORDER_ASCENDING:
        case SET_ORDER_DESCENDING: {
            const int dir = se->order == SET_ORDER_ASCENDING ? 1 : -1;
            // Members arriving in order go last: compare with the last member first.
            bool after_last = null_dba(sp.last);
            if (!after_last) {
                if (check_dba(sp.last) != 0 || dio_read(sp.last, &p, 0) != 0) return db_status;
                after_last = dir * sort_compare(si, mimage.data(), mrec, p, r_type_of(p)) >= 0;
            }
            if (after_last) {
                prev = sp.last;
                break;
            }
            DB_ADDR at = sp.first;
            int64_t steps = 0;
            while (!null_dba(at)) {
                if (steps++ > sp.count)
                    return dberr_code(DBE_SYSTEM, 615,
                                      "member chain of the set is longer than its count");
                if (check_dba(at) != 0 || dio_read(at, &p, 0) != 0) return db_status;
                MemberPointer ap;
                if (r_gmem(si, p, &ap) != 0) return db_status;
                if (ap.owner != owner)
                    return dberr_code(DBE_SYSTEM, 615, "member chain leads to another owner");
                if (dir * sort_compare(si, mimage.data(), mrec, p, r_type_of(p)) < 0) {
                    next = at;
                    break;
                }
                prev = at;
                at = ap.next;
            }
            break;
        }
        case SET_ORDER_LAST:
        default:
            prev = sp.last;
            break;
    }

    // Hold every record that changes, check write permission, then change them together.
    Held held[4];
    if (hold_link(member, owner, prev, next, held) != 0) return db_status;
    MemberPointer pp{}, np{};
    if ((held[2].dba != 0 && r_gmem(si, held[2].slot, &pp) != 0) ||
        (held[3].dba != 0 && r_gmem(si, held[3].slot, &np) != 0)) {
        int st = db_status;
        release_all(held, 4);
        return db_status = st;
    }
    if ((held[2].dba != 0 && (pp.owner != owner || pp.next != next)) ||
        (held[3].dba != 0 && (np.owner != owner || np.prev != prev))) {
        release_all(held, 4);
        return dberr_code(DBE_SYSTEM, 616, "member chain of the set is broken");
    }
    if (permit_writes(held) != 0) return db_status;
    // Nothing below can fail: every slot is held and the pointers were checked.
    store_links(si, *se, held, MemberPointer{owner, prev, next}, member, member, 1, &pp, &np, &sp);

    g.curr_mem[si] = member;
    if (g.cm_time != nullptr) g.cm_time[si] = g.cr_time;
    if (g.cs_time != nullptr) g.cs_time[si] = sp.timestamp;
    return db_status = 0;
}

int d_disconnect(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 620, nullptr);
    if (read_only()) return dberr_code(DBE_READ_ONLY, 620, "the database is open read-only");
    const DB_ADDR member = g.curr_rec;
    unsigned char* p;
    if (check_dba(member) != 0 || dio_read(member, &p, 0) != 0) return db_status;
    const int mrec = r_type_of(p);
    if (mrec < 0 || member_index(si, mrec) < 0) return dberr_code(DBE_BAD_MEMBER, 621, nullptr);
    MemberPointer mp;
    if (r_gmem(si, p, &mp) != 0) return db_status;
    if (null_dba(mp.owner)) return dberr_code(DBE_NOT_CONNECTED, 622, nullptr);
    const DB_ADDR owner = mp.owner, prev = mp.prev, next = mp.next;

    Held held[4];
    if (hold_link(member, owner, prev, next, held) != 0) return db_status;
    SetPointer sp;
    MemberPointer pp{}, np{};
    if (r_type_of(held[1].slot) != se->owner || r_gset(si, held[1].slot, &sp) != 0 ||
        (held[2].dba != 0 && r_gmem(si, held[2].slot, &pp) != 0) ||
        (held[3].dba != 0 && r_gmem(si, held[3].slot, &np) != 0)) {
        int st = db_status != 0 ? db_status : DBE_SYSTEM;
        release_all(held, 4);
        return dberr_code(st, 623, "member chain of the set is broken");
    }
    const bool sound =
        sp.count > 0 &&
        (held[2].dba != 0 ? pp.owner == owner && pp.next == member : sp.first == member) &&
        (held[3].dba != 0 ? np.owner == owner && np.prev == member : sp.last == member);
    if (!sound) {
        release_all(held, 4);
        return dberr_code(DBE_SYSTEM, 623, "member chain of the set is broken");
    }
    if (permit_writes(held) != 0) return db_status;
    store_links(si, *se, held, MemberPointer{0, 0, 0}, next, prev, -1, &pp, &np, &sp);
    if (g.curr_mem[si] == member) g.curr_mem[si] = 0;
    if (g.cs_time != nullptr) g.cs_time[si] = sp.timestamp;
    return db_status = 0;
}

int d_delete(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 624, nullptr);
    if (read_only()) return dberr_code(DBE_READ_ONLY, 624, "the database is open read-only");
    const DB_ADDR dba = g.curr_rec;
    unsigned char* p;
    if (check_dba(dba) != 0 || dio_read(dba, &p, 0) != 0) return db_status;
    const int rec = r_type_of(p);
    if (rec < 0) return dberr_code(DBE_SYSTEM, 625, "the current record is deleted");
    if (g.record_table[rec].fields < 0) return dberr_code(DBE_DELETE_SYSTEM_RECORD, 625, nullptr);
    const DbTableEntry& db = *g.curr_db_table;
    for (int si = db.st_offset; si < db.st_offset + db.Size_st; ++si) {
        if (g.set_table[si].owner == rec) {
            SetPointer sp;
            if (r_gset(si, p, &sp) != 0) return db_status;
            if (sp.count != 0) return dberr_code(DBE_HAS_MEMBERS, 626, nullptr);
        }
        if (member_index(si, rec) >= 0) {
            MemberPointer mp;
            if (r_gmem(si, p, &mp) != 0) return db_status;
            if (!null_dba(mp.owner)) return dberr_code(DBE_IS_MEMBER, 627, nullptr);
        }
    }
    if (r_delrec(rec, dba) != 0) return db_status;
    for (int si = db.st_offset; si < db.st_offset + db.Size_st; ++si) {
        if (g.curr_own[si] == dba) g.curr_own[si] = 0;
        if (g.curr_mem[si] == dba) g.curr_mem[si] = 0;
    }
    g.curr_rec = 0;
    return db_status = 0;
}
