// Sets: pointer access, set currency and navigation from owners to members.
#include "engine/store/sets.h"

#include <cstring>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/page_cache.h"
#include "engine/store/records.h"

namespace {

// Follows the links between an owner record and its chain of member records, and keeps a current
// owner and current member for each set. The r_ functions translate between slot bytes and pointer
// structs; the d_ calls check their arguments, use those functions and update the arrays in
// db_global. d_findfm starts a walk and d_findnm continues it, both through make_current_member,
// which tests owner and back link before currency moves. set_walks remembers where each walk
// stopped, which saves lookups and bounds the number of steps.
DbGlobal& g = db_global;

int slot_size_of(int rec) {
    return g.file_table[g.record_table[rec].file].slot_size;
}

// The area must start after the record header and end within both the slot and the record length.
// In a record of length 64, a 24-byte pointer fits at offset 40 but not at 41.
bool fits(int rec, int offset, int size) {
    return offset >= RECHDRSIZE && offset + size <= slot_size_of(rec) &&
           offset + size <= g.record_table[rec].length;
}

uint32_t update_stamp(const unsigned char* slot, int rec) {
    // Accepts the negative results of read_type, so callers can pass the type on without testing
    // it first.
    if (rec < 0 || !(g.record_table[rec].flags & TIMESTAMPED)) return 0;
    return get_le32(slot + kUpdateStampOffset);
}

// Reads dba and returns its global record type (-1 deleted or foreign id) and, if asked, the
// slot; the slot pointer is valid until the next cache call.
int read_type(DB_ADDR dba, unsigned char** slot, bool nolock) {
    unsigned char* p;
    int st = nolock ? r_read_nolock(dba, &p) : dio_read(dba, &p, 0);
    // -2 means that the read failed and db_status has the reason. It is kept apart from -1, where
    // the read worked but the slot holds no valid type.
    if (st != 0) return -2;
    if (slot != nullptr) *slot = p;
    return r_type_of(p);
}

// Each stamp array may be absent and is tested on its own. The member stamp is reset because a new
// owner has no current member yet; r_smem therefore stores its member stamp after this call.
void set_owner_stamps(int set, const unsigned char* owner, int owner_rec) {
    if (g.co_time != nullptr) g.co_time[set] = update_stamp(owner, owner_rec);
    if (g.cm_time != nullptr) g.cm_time[set] = 0;
    if (g.cs_time != nullptr) {
        SetPointer sp{};
        if ((g.set_table[set].flags & TIMESTAMPED) && r_gset(set, owner, &sp) == 0) {
            g.cs_time[set] = sp.timestamp;
        } else {
            // A set pointer that cannot be read only costs the stamp. The status is cleared so
            // that the call setting the owner does not fail because of it.
            db_status = 0;
            g.cs_time[set] = 0;
        }
    }
}

// Walks of d_findfm / d_findnm per global set. A chain may deliver no more members than its
// owner counts, nor than its member files hold: a chain that returns to a member it delivered
// (a copied page, a damaged pointer) ends with an error instead of running forever. A walk
// that is not where it left off (currency moved by other calls) counts again from there.
struct SetWalk {
    DB_ADDR owner = 0;
    DB_ADDR last = 0;       // member delivered last
    int64_t delivered = 0;  // members delivered since the walk was last in step
    int64_t limit = 0;      // most members the chain may hold
    int last_pointer = -1;  // offset of last's member pointer (its type checked on delivery)
    int last_type = -1;     // global record type of last
};
// Indexed by global set number, like curr_own and curr_mem.
std::vector<SetWalk> set_walks;

SetWalk& walk_of(int set) {
    // Grows when more sets are open and does not shrink. Growing can move the entries, so a
    // reference from walk_of must not be kept across a later call of it.
    if (set_walks.size() < static_cast<size_t>(g.size_st))
        set_walks.resize(static_cast<size_t>(g.size_st));
    return set_walks[static_cast<size_t>(set)];
}

// The most members an owner's chain may hold: its count, and never more than the slots of the
// member types' files.
int64_t chain_limit(int set, int64_t count) {
    const SetEntry& s = g.set_table[set];
    int64_t capacity = 0;
    for (int m = s.members; m < s.members + s.member_count; ++m) {
        const int file = g.record_table[g.member_table[m].record].file;
        bool seen = false;
        // Looks back through the earlier member types for the same file. Counting a shared file
        // twice would make the bound too loose.
        for (int k = s.members; k < m && !seen; ++k)
            seen = g.record_table[g.member_table[k].record].file == file;
        if (seen) continue;
        const int64_t next = dio_pznext(file);
        // Slots 1 to next - 1 have been handed out, so that is the most records the file can hold.
        // A next-slot number of 1 or less adds nothing.
        if (next > 1) capacity += next - 1;
    }
    return count < capacity ? count : capacity;
}

int chain_error(int set, DB_ADDR owner, const char* what) {
    // The set is printed relative to its database, and the owner address is split into file and
    // slot.
    return dberr_code(DBE_SYSTEM, 726, "set %d, owner %d:%llu: %s (a damaged file)",
                      set - (g.curr_db_table != nullptr ? g.curr_db_table->st_offset : 0),
                      static_cast<int>(owner >> 56),
                      static_cast<unsigned long long>(owner & ((uint64_t{1} << 56) - 1)), what);
}

// The member `dba` becomes current member and current record of `set`; it must be a member of
// owner whose previous member is prev.
int make_current_member(int set, DB_ADDR dba, DB_ADDR owner, DB_ADDR prev,
                        int* pointer_offset = nullptr, int* type = nullptr) {
    unsigned char* p;
    // The read type decides which member entry applies, and with it the pointer's offset, since
    // each member type can keep the pointer in a different place.
    int rec = read_type(dba, &p, false);
    if (rec == -2) return db_status;
    const int m = rec < 0 ? -1 : member_index(set, rec);
    if (m < 0) {
        return dberr_code(DBE_SYSTEM, 494,
                          "set chain leads to a slot that is no member of the set");
    }
    if (r_check_record(dba, p) != 0) return db_status;
    const int off = g.member_table[m].member_ptr;
    if (!fits(rec, off, kMemberPointerSize))
        return dberr_code(DBE_SYSTEM, 340, "member pointer outside its record");
    // These comparisons read the slot directly: owner at offset 0 of the member pointer and
    // previous member at 8. A link into another owner's chain, or one that skips a member, is
    // caught here.
    if (get_le64(p + off) != owner)
        return chain_error(set, owner, "a member of the chain has another owner");
    if (get_le64(p + off + 8) != prev)
        return chain_error(set, owner, "the chain's links do not match");
    // Handed back for the walk record, so that the next step can read the pointer without looking
    // up the type's member entry again.
    if (pointer_offset != nullptr) *pointer_offset = off;
    if (type != nullptr) *type = rec;
    // All checks are behind this point, so a failed step leaves the current member and current
    // record as they were.
    g.curr_mem[set] = dba;
    g.curr_rec = dba;
    g.cr_time = update_stamp(p, rec);
    if (g.cm_time != nullptr) g.cm_time[set] = g.cr_time;
    return 0;
}

}  // namespace

// A timestamped set has four more bytes for its stamp at the end of the owner's pointer. Bounds
// checks must use this size, not the plain constant.
int set_pointer_size(int set) {
    return (g.set_table[set].flags & TIMESTAMPED) ? kSetPointerSize + 4 : kSetPointerSize;
}

// Returns an index into the global member_table, not a position within the set. A set's entries
// are contiguous there, and -1 means that the type is not a member.
int member_index(int set, int rec) {
    const SetEntry& s = g.set_table[set];
    for (int m = s.members; m < s.members + s.member_count; ++m) {
        if (g.member_table[m].record == rec) return m;
    }
    return -1;
}

// Copies the three links out of the slot, so the result stays usable after the cache reuses the
// page. On failure memptr is not written.
int r_gmem(int set, const unsigned char* rec, MemberPointer* memptr) {
    int type = r_type_of(rec);
    int m = type < 0 ? -1 : member_index(set, type);
    if (m < 0) return dberr_code(DBE_BAD_MEMBER, 340, nullptr);
    int off = g.member_table[m].member_ptr;
    if (!fits(type, off, kMemberPointerSize))
        return dberr_code(DBE_SYSTEM, 340, "member pointer outside its record");
    memptr->owner = get_le64(rec + off);
    memptr->prev = get_le64(rec + off + 8);
    memptr->next = get_le64(rec + off + 16);
    return 0;
}

// The counterpart of r_gmem with the same offsets. It changes only the bytes handed in; storing
// them in the file is the caller's task.
int r_pmem(int set, unsigned char* rec, const MemberPointer& memptr) {
    int type = r_type_of(rec);
    int m = type < 0 ? -1 : member_index(set, type);
    if (m < 0) return dberr_code(DBE_BAD_MEMBER, 340, nullptr);
    int off = g.member_table[m].member_ptr;
    if (!fits(type, off, kMemberPointerSize))
        return dberr_code(DBE_SYSTEM, 340, "member pointer outside its record");
    put_le64(rec + off, memptr.owner);
    put_le64(rec + off + 8, memptr.prev);
    put_le64(rec + off + 16, memptr.next);
    return 0;
}

int r_gset(int set, const unsigned char* rec, SetPointer* setptr) {
    int type = r_type_of(rec);
    const SetEntry& s = g.set_table[set];
    // The slot must hold the set's owner type, because owner_ptr is an offset in that type's
    // layout only.
    if (type < 0 || type != s.owner) return dberr_code(DBE_BAD_OWNER, 341, nullptr);
    int size = set_pointer_size(set);
    if (!fits(type, s.owner_ptr, size))
        return dberr_code(DBE_SYSTEM, 341, "set pointer outside its record");
    const unsigned char* p = rec + s.owner_ptr;
    setptr->count = get_le64s(p);
    setptr->first = get_le64(p + 8);
    setptr->last = get_le64(p + 16);
    // Without a timestamp the bytes after the pointer belong to something else, so 0 is returned
    // instead of reading them.
    setptr->timestamp = size > kSetPointerSize ? get_le32(p + kSetStampOffset) : 0;
    return 0;
}

int r_pset(int set, unsigned char* rec, const SetPointer& setptr) {
    int type = r_type_of(rec);
    const SetEntry& s = g.set_table[set];
    if (type < 0 || type != s.owner) return dberr_code(DBE_BAD_OWNER, 341, nullptr);
    int size = set_pointer_size(set);
    if (!fits(type, s.owner_ptr, size))
        return dberr_code(DBE_SYSTEM, 341, "set pointer outside its record");
    unsigned char* p = rec + s.owner_ptr;
    put_le64(p, static_cast<uint64_t>(setptr.count));
    put_le64(p + 8, setptr.first);
    put_le64(p + 16, setptr.last);
    // Written only if the set has a stamp; otherwise these four bytes would overwrite whatever
    // follows the pointer.
    if (size > kSetPointerSize) put_le32(p + kSetStampOffset, setptr.timestamp);
    return 0;
}

// Makes *dba the current member and takes the current owner from its member pointer. The current
// record is not changed.
int r_smem(const DB_ADDR* dba, int set) {
    unsigned char* p;
    if (dio_read(*dba, &p, 0) != 0) return db_status;
    MemberPointer mp;
    if (r_gmem(set, p, &mp) != 0) return db_status;
    // A record of a member type need not be in a chain. A null owner means that it is not
    // connected, so there is no owner to make current.
    if (null_dba(mp.owner)) return dberr_code(DBE_NOT_CONNECTED, 346, nullptr);
    int rec = r_type_of(p);
    // Taken before the owner is read, because that read may replace the page that p points into.
    uint32_t member_stamp = update_stamp(p, rec);
    if (check_dba(mp.owner) != 0) return db_status;
    unsigned char* o;
    int orec = read_type(mp.owner, &o, false);
    if (orec == -2) return db_status;
    if (orec != g.set_table[set].owner) {
        return dberr_code(DBE_SYSTEM, 346, "member's owner is not an owner of the set");
    }
    // Both currencies change together, after the owner has been read and its type checked, so a
    // failure above leaves the old pair.
    g.curr_own[set] = mp.owner;
    g.curr_mem[set] = *dba;
    set_owner_stamps(set, o, orec);
    // Must follow set_owner_stamps, which has just reset this entry to 0.
    if (g.cm_time != nullptr) g.cm_time[set] = member_stamp;
    return 0;
}

// ---- set currency ---------------------------------------------------------------------------

int d_csoset(int set, const DB_ADDR* dba, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (dba == nullptr) return dberr_code(DBE_INVALID_POINTER, 177, nullptr);
    // A null address is a request to clear. It removes the member too, since a current member
    // without an owner has no chain to belong to.
    if (null_dba(*dba)) {
        g.curr_own[si] = 0;
        g.curr_mem[si] = 0;
        return db_status;
    }
    if (check_dba(*dba) != 0) return db_status;
    unsigned char* p;
    int rec = read_type(*dba, &p, false);
    if (rec == -2) return db_status;
    if (rec != se->owner) return dberr_code(DBE_BAD_OWNER, 177, nullptr);
    g.curr_own[si] = *dba;
    // With no current member, the next d_findnm starts at the first member of the new owner.
    g.curr_mem[si] = 0;
    set_owner_stamps(si, p, rec);
    return db_status;
}

int d_csmset(int set, const DB_ADDR* dba, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (dba == nullptr) return dberr_code(DBE_INVALID_POINTER, 182, nullptr);
    // Unlike d_csoset, clearing here keeps the current owner, so d_findnm then begins again with
    // that owner's first member.
    if (null_dba(*dba)) {
        g.curr_mem[si] = 0;
        return db_status;
    }
    if (check_dba(*dba) != 0) return db_status;
    // Only the type is needed, so no slot pointer is asked for; r_smem reads the record again for
    // its links.
    int rec = read_type(*dba, nullptr, false);
    if (rec == -2) return db_status;
    if (rec < 0 || member_index(si, rec) < 0) return dberr_code(DBE_BAD_MEMBER, 182, nullptr);
    (void)r_smem(dba, si);
    // The result of r_smem is already in db_status. On success the set's owner has changed as
    // well, to the owner named by the member.
    return db_status;
}

int d_setor(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 303, nullptr);
    unsigned char* p;
    int rec = read_type(g.curr_rec, &p, false);
    if (rec == -2) return db_status;
    if (rec != se->owner) return dberr_code(DBE_BAD_OWNER, 303, nullptr);
    g.curr_own[si] = g.curr_rec;
    g.curr_mem[si] = 0;
    set_owner_stamps(si, p, rec);
    // Replaces the stamp just read from the slot with the one held for the current record, so the
    // owner keeps the stamp known to the caller's currency.
    if (g.co_time != nullptr) g.co_time[si] = g.cr_time;
    return db_status;
}

int d_setmr(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_rec)) return dberr_code(DBE_NO_CURRENT_RECORD, 307, nullptr);
    int rec = read_type(g.curr_rec, nullptr, false);
    if (rec == -2) return db_status;
    if (rec < 0 || member_index(si, rec) < 0) return dberr_code(DBE_BAD_MEMBER, 308, nullptr);
    // A local copy of the address is passed, so r_smem does not work through a pointer into the
    // global currency.
    DB_ADDR dba = g.curr_rec;
    (void)r_smem(&dba, si);
    return db_status;
}

int d_setro(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 301, nullptr);
    // No page is read here: the owner was checked when it became current. Its stamp comes from
    // co_time, or is 0 when those stamps are not kept.
    g.curr_rec = g.curr_own[si];
    g.cr_time = g.co_time != nullptr ? g.co_time[si] : 0;
    return db_status;
}

// ---- navigation -----------------------------------------------------------------------------

int d_findfm(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 492, nullptr);
    unsigned char* p;
    int rec = read_type(g.curr_own[si], &p, false);
    if (rec == -2) return db_status;
    if (rec != se->owner)
        return dberr_code(DBE_SYSTEM, 493, "current owner is no owner of the set");
    SetPointer sp;
    if (r_gset(si, p, &sp) != 0) return db_status;
    // An empty set is an ordinary result. The current member is cleared, while the current record
    // stays on what it was.
    if (null_dba(sp.first)) {
        g.curr_mem[si] = 0;
        return db_status = DB_END_OF_SET;
    }
    if (check_dba(sp.first) != 0) return db_status;
    const DB_ADDR owner = g.curr_own[si];
    const int64_t limit = chain_limit(si, sp.count);
    // A first member together with a count of zero contradicts itself, and the walk is refused
    // before currency moves.
    if (limit < 1) return chain_error(si, owner, "a first member, but no members counted");
    int off = -1, type = -1;
    // The expected previous member is 0, because the first member of a chain must have no back
    // link.
    if (make_current_member(si, sp.first, owner, 0, &off, &type) != 0) return db_status;
    // Starts the walk with one member delivered. It is stored only after success, so a failed call
    // does not replace the earlier walk.
    walk_of(si) = SetWalk{owner, sp.first, 1, limit, off, type};
    return db_status;
}

int d_findnm(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 489, nullptr);
    // Passes on set, not si, because d_findfm does its own translation from the public number.
    if (null_dba(g.curr_mem[si])) return d_findfm(set, dbn);
    const DB_ADDR owner = g.curr_own[si];
    const DB_ADDR member = g.curr_mem[si];
    SetWalk& w = walk_of(si);
    // True only if neither the owner nor the member has been changed since the last delivery and
    // the pointer offset is known. Only then may the stored offset be used.
    const bool in_step = w.owner == owner && w.last == member && w.last_pointer >= 0;
    MemberPointer mp;
    unsigned char* p;
    if (in_step) {
        // The member was checked when it was delivered: its pointer is where it was then.
        if (dio_read(member, &p, 0) != 0) return db_status;
        // The stored offset is valid only for the type seen at delivery. A slot that was deleted
        // or reused for another type no longer matches and stops the walk.
        if (slot_type(p) + g.curr_db_table->rt_offset != w.last_type)
            return chain_error(si, owner, "the current member changed under the walk");
        // Only owner and next are read here; the previous link of this member was tested when it
        // was delivered.
        mp.owner = get_le64(p + w.last_pointer);
        mp.next = get_le64(p + w.last_pointer + 16);
    } else {
        if (read_type(member, &p, false) == -2) return db_status;
        if (r_gmem(si, p, &mp) != 0) return db_status;
    }
    // The current member may have been moved to another owner since it became current; following
    // its link would then walk a different chain.
    if (mp.owner != owner) {
        return dberr_code(DBE_SYSTEM, 490, "current member belongs to another owner");
    }
    if (null_dba(mp.next)) {
        // Clearing the member means that another d_findnm after the end starts over at the first
        // member.
        g.curr_mem[si] = 0;
        return db_status = DB_END_OF_SET;
    }
    // The next member lies within a data file of the database (check_dba; its quick form first).
    {
        const DbTableEntry& db = *g.curr_db_table;
        const int rel = static_cast<int>(mp.next >> 56);
        const int64_t slot = static_cast<int64_t>(mp.next & ((uint64_t{1} << 56) - 1));
        const int fno = rel + db.ft_offset;
        // Compares with the page-zero entry in memory and calls check_dba only when something does
        // not look right. check_dba then decides, and reports the error if there is one.
        if (rel >= db.Size_ft || g.file_table[fno].type == KEY_FILE || slot == 0 ||
            g.pgzero == nullptr || slot >= g.pgzero[fno].next) {
            if (check_dba(mp.next) != 0) return db_status;
        }
    }
    if (!in_step) {
        // Not where the last step left off: count from here, bounded by the owner's count.
        unsigned char* op;
        if (read_type(owner, &op, false) == -2) return db_status;
        SetPointer sp;
        if (r_gset(si, op, &sp) != 0) return db_status;
        // The count starts at 1 for the member the walk stands on. The offset stays -1 until the
        // next delivery, so if that fails, the following call does not take the short path.
        w = SetWalk{owner, member, 1, chain_limit(si, sp.count), -1, -1};
    }
    // With a limit of 3, the third member brings delivered to 3. If it still has a next link, the
    // chain is longer than it can be and the walk ends with an error.
    if (w.delivered >= w.limit)
        return chain_error(si, owner, "the chain runs on past the members it can hold");
    int off = -1, type = -1;
    // The member just left must be the back link of the next one, which ties the two directions of
    // the chain together at each step.
    if (make_current_member(si, mp.next, owner, member, &off, &type) != 0) return db_status;
    // The walk moves on only after the member was accepted. The owner and limit stay as they were
    // set when the count began.
    w.last = mp.next;
    w.last_pointer = off;
    w.last_type = type;
    w.delivered++;
    return db_status;
}

// ---- set timestamps -------------------------------------------------------------------------

namespace {
// Shared by the owner and member stamp calls; id_type lets the error show which of the two met the
// bad record id. *ts is written only on success, and is 0 for a type without timestamps.
int object_stamp(DB_ADDR dba, uint32_t* ts, int id_type) {
    unsigned char* p;
    if (r_read_nolock(dba, &p) != 0) return db_status;
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    int rec = r_type_of(p);
    if (rec < 0) return dberr_code(DBE_INVALID_RECORD, id_type, "record id %d", slot_type(p));
    *ts = update_stamp(p, rec);
    return db_status;
}
}  // namespace

int d_utsco(int set, uint32_t* ts, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 202, nullptr);
    // Reads the owner's slot instead of using co_time, so a caller can compare the present stamp
    // with the remembered one.
    return object_stamp(g.curr_own[si], ts, 203);
}

int d_utscm(int set, uint32_t* ts, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_mem[si])) return dberr_code(DBE_NO_CURRENT_MEMBER, 204, nullptr);
    // Like the owner call, this gives the stamp of the member record itself, not that of the set.
    return object_stamp(g.curr_mem[si], ts, 205);
}

int d_utscs(int set, uint32_t* ts, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si;
    SetEntry* se;
    if (nset_check(set, &si, &se) != 0) return db_status;
    if (null_dba(g.curr_own[si])) return dberr_code(DBE_NO_CURRENT_OWNER, 199, nullptr);
    // A set without timestamps gives 0 and success without reading the owner.
    if (!(se->flags & TIMESTAMPED)) {
        *ts = 0;
        return db_status;
    }
    unsigned char* p;
    if (r_read_nolock(g.curr_own[si], &p) != 0) return db_status;
    // Tested before r_gset, which would report a deleted owner as a record of the wrong type
    // instead of as deleted.
    if (slot_type(p) < 0) return db_status = DB_DELETED;
    SetPointer sp;
    if (r_gset(si, p, &sp) != 0) return db_status;
    *ts = sp.timestamp;
    return db_status;
}
