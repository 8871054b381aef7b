// Page 0 of every file: its header (delete chain, next slot, timestamp) read, written and kept
// in db_global's page-zero table; slot allocation and the delete chains.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/io/bytes.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_cache_internal.h"

using namespace page_cache_internal;

namespace page_cache_internal {

// Writes the 20 header bytes straight to the file at offset 0: the chain head at 0, the next
// number at 8 and the timestamp at 16, all little-endian. It reads the page-zero entry but leaves
// its changed mark set.
int write_page_zero(int fno) {
    FileEntry& f = g.file_table[fno];
    if (file_read_only(fno)) return refuse_read_only(63);
    if (ensure_open(fno) != 0) return db_status;
    unsigned char hdr[kPageZeroHeaderSize] = {};
    const PageZeroEntry& z = g.pgzero[fno];
    put_le64(hdr, static_cast<uint64_t>(z.dchain));
    put_le64(hdr + 8, static_cast<uint64_t>(z.next));
    put_le32(hdr + 16, z.timestamp);
    // Before the commit step the image goes to the journal first, so a journal failure returns
    // with the file untouched. With g.trcommit set, the header is written without a journal
    // record.
    if (trans_active() && !g.trcommit &&
        journal_image(fno, 0, hdr, kPageZeroHeaderSize, kImageCodePageZero) != 0)
        return db_status;
    ssize_t n = fio_pwrite_full(f.desc, hdr, kPageZeroHeaderSize, 0);
    if (n != kPageZeroHeaderSize) {
        return dberr_code(DBE_WRITE, 63, "page 0 of %s: %s", f.name,
                          n < 0 ? std::strerror(errno) : "short write");
    }
    f.flags |= FILE_WRITTEN;
    return after_io(fno);
}

}  // namespace page_cache_internal

// ---- page zero ------------------------------------------------------------------------------

int dio_pzread(int fno) {
    if (fno < 0 || fno >= g.size_ft || g.pgzero == nullptr) {
        return dberr_code(DBE_SYSTEM, 64, "file number %d", fno);
    }
    PageZeroEntry& z = g.pgzero[fno];
    const FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) {
        // A zero next marks the entry as not loaded, so dio_pznext tries the read again on its
        // next call.
        z = PageZeroEntry{0, 0, 0, 0, 0};
        return db_status;
    }
    unsigned char hdr[kPageZeroHeaderSize];
    if (fio_pread_full(f.desc, hdr, kPageZeroHeaderSize, 0) != kPageZeroHeaderSize) {
        return dberr_code(DBE_READ, 66, "page 0 of %s", f.name);
    }
    int64_t dchain = get_le64s(hdr);
    int64_t next = get_le64s(hdr + 8);
    // next is the lowest number never handed out, so one past the limit is valid and means the
    // file is full. With a limit of 100, 101 is accepted here and dio_pzalloc then refuses to
    // extend. The check comes before the entry is filled, so a bad header leaves the entry as it
    // was.
    if (next < 1 || next > next_limit(f) + 1) {
        return dberr_code(f.type == KEY_FILE ? DBE_KEY_FILE : DBE_SYSTEM, 66,
                          "page 0 of %s: next %s number %lld is out of range", f.name,
                          f.type == KEY_FILE ? "node" : "slot", static_cast<long long>(next));
    }
    z.dchain = dchain;
    z.next = next;
    z.read_next = next;
    z.timestamp = get_le32(hdr + 16);
    z.changed = 0;
    return after_io(fno);
}

// Returns the next unused number, reading the header on first use. Valid values start at 1, so 0
// tells the caller that the call failed. The other functions call this before they touch the
// entry, because it is what fills the chain head and timestamp.
int64_t dio_pznext(int fno) {
    if (fno < 0 || fno >= g.size_ft || g.pgzero == nullptr) {
        (void)dberr_code(DBE_SYSTEM, 64, "file number %d", fno);
        return 0;
    }
    if (g.pgzero[fno].next == 0 && dio_pzread(fno) != 0) return 0;
    return g.pgzero[fno].next;
}

uint32_t dio_pzgetts(int fno) {
    if (dio_pznext(fno) < 1) return 0;
    if (trans_active() && o_fileinit_hook(fno) != 0) return 0;
    return g.pgzero[fno].timestamp;
}

// Advances the timestamp in memory and returns the new value. It returns 0 and changes nothing
// when g.db_tsrecs is off or the header can't be loaded.
uint32_t dio_pzsetts(int fno) {
    if (!g.db_tsrecs) return 0;
    if (dio_pznext(fno) < 1) return 0;
    PageZeroEntry& z = g.pgzero[fno];
    z.timestamp++;
    z.changed = 1;
    return z.timestamp;
}

void dio_pzclr() {
    if (g.pgzero == nullptr) return;
    for (int i = 0; i < pc.files_sized; ++i) {
        if (g.pgzero[i].changed) {
            // Zeroing next is enough to discard the whole entry: the next dio_pznext rereads the
            // chain head and timestamp too. Unchanged entries stay loaded.
            g.pgzero[i].next = 0;
            g.pgzero[i].changed = 0;
        }
    }
}

// Hands out a number, from the head of the delete chain when DCHAINUSE is set and the chain has
// entries, otherwise by raising next. With chain head 7 linking to 3, the caller gets 7, the head
// becomes 3 and next stays as it is. The reused node or slot is not rewritten here.
int dio_pzalloc(int fno, int64_t* number) {
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_SYSTEM, 68, "file number %d", fno);
    if (shared_open() && !trans_active() && !holds_exclusive(fno)) {
        return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 67, nullptr);
    }
    if (file_read_only(fno)) return refuse_read_only(67);
    const FileEntry& f = g.file_table[fno];
    bool key = f.type == KEY_FILE;
    if (key && pc.working_file != fno) return dberr_code(DBE_NO_WORKING_FILE, 69, nullptr);
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    PageZeroEntry& z = g.pgzero[fno];
    // The two file types end their chains differently: -1 for key files, 0 for the others.
    bool chain = key ? z.dchain != -1 : z.dchain != 0;
    if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
    if ((g.dboptions & DCHAINUSE) && chain) {
        int64_t head = z.dchain;
        int64_t link;
        if (key) {
            if (head < 1 || head >= next) {
                return dberr_code(DBE_SYSTEM, 72, "%s: free node %lld out of range", f.name,
                                  static_cast<long long>(head));
            }
            int entry;
            if (findpg(fno, head, true, &entry) != 0) return db_status;
            const unsigned char* node = pc.data.pages[entry].buff;
            link = get_le64s(node + kFreeNodeLinkOffset);
            // A free node counts no keys (dio_pzdel clears the count): a chain that leads back
            // to a node in use is damage, not a node to hand out twice.
            if (get_le16s(node + kKeyNodeCountOffset) != 0) {
                return dberr_code(DBE_SYSTEM, 72, "%s: free node %lld is in use", f.name,
                                  static_cast<long long>(head));
            }
            // -1 ends the chain. A node that links to itself would be handed out again by the next
            // call.
            if (link != -1 && (link < 1 || link >= next || link == head)) {
                return dberr_code(DBE_SYSTEM, 72, "%s: free node %lld links to %lld", f.name,
                                  static_cast<long long>(head), static_cast<long long>(link));
            }
        } else {
            if (head < 1 || head >= next) {
                return dberr_code(DBE_SYSTEM, 72, "%s: deleted slot %lld out of range", f.name,
                                  static_cast<long long>(head));
            }
            int entry;
            unsigned char* p = nullptr;
            if (slot_entry(fno, head, &entry, &p) != 0) return db_status;
            link = get_le64s(p + 2);
            // A deleted slot has a negative id, so zero or above means the chain leads to a record
            // in use. Link 0 is the normal end of the chain.
            if (get_le16s(p) >= 0 || link < 0 || link >= next || link == head) {
                return dberr_code(DBE_SYSTEM, 72,
                                  "%s: deleted slot %lld is inconsistent (id %d, link %lld)",
                                  f.name, static_cast<long long>(head), get_le16s(p),
                                  static_cast<long long>(link));
            }
        }
        // The head moves after every check has passed, so a damaged chain is reported without
        // being altered.
        z.dchain = link;
        *number = head;
    } else {
        if (next > next_limit(f)) {
            return dberr_code(DBE_RECORD_LIMIT, key ? 70 : 71, "%s", f.name);
        }
        *number = next;
        z.next = next + 1;
    }
    z.changed = 1;
    return 0;
}

// Takes count consecutive slots from the end of the file, ignoring the delete chain. The caller
// gets first through first + count - 1; a count of 0 takes none.
int dio_pzreserve(int fno, int64_t count, int64_t* first) {
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_SYSTEM, 68, "file number %d", fno);
    if (shared_open() && !trans_active() && !holds_exclusive(fno)) {
        return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 67, nullptr);
    }
    if (file_read_only(fno)) return refuse_read_only(67);
    const FileEntry& f = g.file_table[fno];
    if (f.type == KEY_FILE || count < 0)
        return dberr_code(DBE_SYSTEM, 68, "%s: no slots to reserve", f.name);
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
    // Comparing with the room left avoids overflow in next + count. With a limit of 100 and next
    // at 91, 10 slots fit and 11 are refused.
    if (count > next_limit(f) + 1 - next) return dberr_code(DBE_RECORD_LIMIT, 71, "%s", f.name);
    *first = next;
    g.pgzero[fno].next = next + count;
    g.pgzero[fno].changed = 1;
    return 0;
}

// Puts a node or slot on the delete chain for dio_pzalloc to reuse. A freed node becomes the new
// head; a freed slot is linked behind a deleted slot of its own page if there is one, which keeps
// that page's free slots together.
int dio_pzdel(int fno, int64_t number) {
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_SYSTEM, 74, "file number %d", fno);
    if (shared_open() && !trans_active() && !holds_exclusive(fno)) {
        return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 73, nullptr);
    }
    if (file_read_only(fno)) return refuse_read_only(73);
    const FileEntry& f = g.file_table[fno];
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    if (number < 1 || number >= next) {
        return dberr_code(DBE_SYSTEM, 74, "%s: %lld is not in use", f.name,
                          static_cast<long long>(number));
    }
    PageZeroEntry& z = g.pgzero[fno];
    if (f.type == KEY_FILE) {
        if (pc.working_file != fno) return dberr_code(DBE_NO_WORKING_FILE, 75, nullptr);
        if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
        int entry;
        if (findpg(fno, number, true, &entry) != 0) return db_status;
        PageEntry& e = pc.data.pages[entry];
        // The zero count is what dio_pzalloc checks before it reuses the node.
        put_le16(e.buff + kKeyNodeCountOffset, 0);
        put_le64(e.buff + kFreeNodeLinkOffset, static_cast<uint64_t>(z.dchain));
        set_modified(e);
        z.dchain = number;
        z.changed = 1;
        return 0;
    }
    if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
    int entry;
    unsigned char* p = nullptr;
    if (slot_entry(fno, number, &entry, &p) != 0) return db_status;
    PageEntry& e = pc.data.pages[entry];
    // Each return below this point must drop the hold first.
    add_hold(e);
    int16_t id = get_le16s(p);
    // This check also lets the scan below cover the slot itself without finding it as an already
    // deleted one.
    if (id < 0) {
        drop_hold(e);
        return dberr_code(DBE_SYSTEM, 76, "%s: slot %lld is deleted already", f.name,
                          static_cast<long long>(number));
    }
    // The first slot of the page that is already deleted, if any.
    int64_t first = (number - 1) / f.slots * f.slots + 1;
    int64_t last = first + f.slots;
    // Slots from next on were never handed out, so their bytes are not examined. With 5 slots per
    // page, number 8 and next 9, the scan covers 6 to 8.
    if (last > next) last = next;
    unsigned char* deleted = nullptr;
    for (int64_t s = first; s < last; ++s) {
        unsigned char* q = e.buff + slot_offset(f, s);
        if (get_le16s(q) < 0) {
            deleted = q;
            break;
        }
    }
    // The complement makes every non-negative id negative, including 0, which plain negation would
    // not: 0 becomes -1, and 5 becomes -6 once the RLBMASK bits are cleared.
    put_le16(p, static_cast<uint16_t>(~(static_cast<uint16_t>(id) & ~RLBMASK)));
    if (deleted == nullptr) {
        put_le64(p + 2, static_cast<uint64_t>(z.dchain));
        z.dchain = number;
        z.changed = 1;
    } else {
        // Inserts the slot after the deleted one, copying the old link before overwriting it. If 6
        // links to 3 and 8 is deleted, 8 links to 3 and 6 to 8. The chain head is unchanged, so
        // page zero is not marked.
        put_le64(p + 2, get_le64(deleted + 2));
        put_le64(deleted + 2, static_cast<uint64_t>(number));
    }
    set_modified(e);
    drop_hold(e);
    return 0;
}
