// The page cache: lookup by hash with a one-entry memo, clock replacement of pages and of open
// files, page 0 and the delete chains, flushing and discarding.
#include "engine/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/bytes.h"
#include "engine/environment.h"
#include "engine/errors.h"
#include "engine/file_io.h"
#include "lockmgr/journal.h"
#include "lockmgr/overflow.h"

// Record and node access meets in findpg, which maps a file and page number to an entry of the
// data table and, on a miss, evicts a victim and fills its buffer from the overflow file or from
// the page's own file. Record calls turn an address into file and slot, while node calls work on
// the file last named with dio_setdef. Changes stay in the buffers and in g.pgzero until an
// eviction or dio_flush writes them out. dio_init has to build the tables before pages are
// fetched, and a pointer into a buffer stays good without a hold only until another lookup reuses
// the entry.
PageCacheState page_cache;

namespace {

// A database address keeps the file number in its top byte and the slot in the low 56 bits:
// 0x0200000000000005 is slot 5 of file 2.
constexpr uint64_t kSlotMask = (uint64_t{1} << 56) - 1;

PageCacheState& pc = page_cache;
DbGlobal& g = db_global;

// ---- transaction hooks ----------------------------------------------------------------------
// While a transaction is active every file it changes gets its region in the overflow file
// (o_fileinit) before the first change.
int o_fileinit_hook(int fno) {
    return o_fileinit(fno);
}

// ---- small helpers --------------------------------------------------------------------------

uint32_t now32() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Key files differ from data files throughout: a page is one node, the delete chain ends in -1
// instead of 0, and records cannot be addressed in them.
bool is_key_file(int fno) {
    return g.file_table[fno].type == KEY_FILE;
}

bool shared_open() {
    return g.dbopen == 1;
}

// Locks of this process on file fno (only meaningful in shared mode).
bool holds_read(int fno) {
    if (g.file_table[fno].flags & STATIC_FILE) return true;
    if (g.app_locks != nullptr && g.app_locks[fno] != 0) return true;
    return g.excl_locks != nullptr && g.excl_locks[fno] > 0;
}
// Of the application lock values just -1 and -2 permit writing; other nonzero values satisfy
// holds_read alone.
bool holds_write(int fno) {
    if (g.excl_locks != nullptr && g.excl_locks[fno] > 0) return true;
    return g.app_locks != nullptr && (g.app_locks[fno] == -1 || g.app_locks[fno] == -2);
}
bool holds_exclusive(int fno) {
    return g.excl_locks != nullptr && g.excl_locks[fno] > 0;
}

// Write permission of the lock client for a change of file fno (shared mode only).
int check_write_lock(int fno, int id_outside, int id_unlocked) {
    if (!shared_open()) return 0;
    if (!trans_active()) {
        if (!holds_exclusive(fno))
            return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, id_outside, nullptr);
        return 0;
    }
    if (!holds_write(fno)) return dberr_code(DBE_NOT_LOCKED, id_unlocked, nullptr);
    return 0;
}

int refuse_read_only(int id) {
    return dberr_code(DBE_READ_ONLY, id, "the database is open read-only");
}

// Busy entries cannot simply be reused: a held one is pinned, a modified one must be written
// first. pc.no_modheld counts busy entries, and the four helpers below keep it right by testing
// this before or after they change a field.
bool page_busy(const PageEntry& e) {
    return e.modified || e.holdcnt > 0;
}

// The counter moves only when the entry was idle, so an entry both held and modified counts once.
// Holding an idle page and then modifying it raises no_modheld by 1, not 2.
void set_modified(PageEntry& e) {
    if (!page_busy(e)) pc.no_modheld++;
    e.modified = 1;
}
// Call this just for an entry that is modified. On an idle entry it would take 1 from no_modheld
// although nothing had been counted.
void clear_modified(PageEntry& e) {
    e.modified = 0;
    if (!page_busy(e)) pc.no_modheld--;
}
void add_hold(PageEntry& e) {
    if (!page_busy(e)) pc.no_modheld++;
    e.holdcnt++;
}
// Needs holdcnt above zero, which callers test first or ensure with add_hold. The count of busy
// entries falls when the last hold goes and the page is not modified.
void drop_hold(PageEntry& e) {
    e.holdcnt--;
    if (!page_busy(e)) pc.no_modheld--;
}

// The hash array holds the data buckets first and kIndexHashBuckets index buckets at its end, so
// the data part is whatever remains.
int data_buckets() {
    return static_cast<int>(pc.hash.size()) - kIndexHashBuckets;
}

// Fibonacci hashing of (file, page): neighbouring pages of one file land far apart.
int hash_bucket(bool index_table, int file, int64_t page) {
    uint64_t key = static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ULL +
                   static_cast<uint64_t>(static_cast<uint32_t>(file)) * 0xC2B2AE3D27D4EB4FULL;
    // Index pages take a remainder and land behind the data buckets; data pages take the top bits
    // of the product, which the multiplication mixes best. Since the ranges do not overlap, a data
    // lookup does not meet index entries in a sound chain.
    if (index_table) return data_buckets() + static_cast<int>(key % kIndexHashBuckets);
    return static_cast<int>(key >> pc.hash_shift);
}

// Empty buckets for a data table of `pages` pages (and the index buckets after them).
void size_hash(int pages) {
    int bits = 10;
    while ((1 << bits) < kMinDataHashBuckets || (1 << bits) < 2 * pages) ++bits;
    pc.hash.assign(static_cast<size_t>((1 << bits) + kIndexHashBuckets), -1);
    pc.hash_shift = 64 - bits;
}

// Lookup indexes of the index table are kept after those of the data table in the hash chains.
LookupEntry& lookup_at(int link) {
    return link < pc.data.size ? pc.data.lookups[link] : pc.index.lookups[link - pc.data.size];
}
int link_of(const PageTable& t, int i) {
    return &t == &pc.index ? pc.data.size + i : i;
}

// The memo must be dropped whenever its entry is given to another page or emptied, or findpg would
// return a buffer that holds something else.
void reset_memo() {
    pc.last_file = -1;
    pc.last_page = -1;
    pc.last_lookup = -1;
}

// Removes lookup i of table t from its hash chain. Returns -901 when the chain is broken.
int unhash(PageTable& t, int i) {
    // An entry without a file is not in a chain, so there is nothing to do.
    LookupEntry& l = t.lookups[i];
    if (l.file < 0) return 0;
    int bucket = hash_bucket(&t == &pc.index, l.file, l.pageno);
    int me = link_of(t, i);
    // Walking with a pointer to the link itself lets the entry be cut out the same way at the head
    // of the bucket and in the middle of the chain.
    int* link = &pc.hash[bucket];
    bool found = false;
    // No sound chain is longer than both tables together, so this bound ends the walk even if the
    // links form a ring.
    int guard = pc.data.size + pc.index.size + 1;
    while (*link >= 0 && guard-- > 0) {
        LookupEntry& other = lookup_at(*link);
        // After cutting the entry out, the walk goes on through the rest of the chain to detect a
        // second entry for the same page. Two copies could take different changes, and one would
        // overwrite the other.
        if (*link == me) {
            *link = other.hash_link;
            found = true;
            continue;
        }
        if (other.file == l.file && other.pageno == l.pageno) {
            return dberr_code(DBE_SYSTEM, 46, "page %lld of file %d cached twice",
                              static_cast<long long>(l.pageno), l.file);
        }
        link = &other.hash_link;
    }
    if (!found) {
        return dberr_code(DBE_SYSTEM, 45, "page %lld of file %d missing from its hash chain",
                          static_cast<long long>(l.pageno), l.file);
    }
    l.hash_link = -1;
    return 0;
}

// Empties an entry without writing it, so changes in it are lost and holds on it are cancelled.
// The buffer stays allocated for the next page, and a data entry stays on the in-use chain, where
// walkers have to expect a file of -1.
void forget_entry(PageTable& t, int i) {
    LookupEntry& l = t.lookups[i];
    PageEntry& e = t.pages[i];
    if (l.file >= 0) {
        (void)unhash(t, i);
        // This test belongs to the data table, since the memo holds data entry numbers; an index
        // entry with the same number must not clear it.
        if (&t == &pc.data && pc.last_lookup == i) reset_memo();
    }
    l.file = -1;
    l.pageno = -1;
    l.hash_link = -1;
    // The busy test has to come before the two fields are zeroed, or no_modheld would keep
    // counting an entry that is now empty.
    if (&t == &pc.data && page_busy(e)) pc.no_modheld--;
    e.modified = 0;
    e.holdcnt = 0;
    e.recently_used = 0;
    e.ovfloc = 0;
}

// Works on a partly built table too: a buffer not yet allocated is null, which free accepts, and
// the table is left empty so that a second call does no harm.
void free_table(PageTable& t) {
    if (t.pages != nullptr) {
        for (int i = 0; i < t.size; ++i) std::free(t.pages[i].buff);
    }
    std::free(t.pages);
    std::free(t.lookups);
    t = PageTable{};
    t.chain_head = -1;
}

// With `lazy` the buffers are left to findpg, which allocates each when it first reads a page
// into it: a large cache costs nothing until it is used.
int create_table(PageTable& t, int size, int buffer_size, int first_id, bool lazy) {
    // On failure the arrays allocated so far stay in the table, and the caller releases them with
    // free_table.
    t.pages = static_cast<PageEntry*>(std::calloc(static_cast<size_t>(size), sizeof(PageEntry)));
    if (t.pages == nullptr) return dberr_code(DBE_NO_MEMORY, first_id, nullptr);
    t.lookups =
        static_cast<LookupEntry*>(std::calloc(static_cast<size_t>(size), sizeof(LookupEntry)));
    if (t.lookups == nullptr) return dberr_code(DBE_NO_MEMORY, first_id + 1, nullptr);
    // The size is set after both arrays exist, and before the first buffer is allocated, because
    // free_table uses it to find the buffers to free.
    t.size = size;
    t.hand = 0;
    t.chain_head = -1;
    t.buffer_size = buffer_size;
    for (int i = 0; i < size; ++i) {
        t.pages[i].lookup = static_cast<uint16_t>(i);
        // Each link starts at -1, the end mark of the hash, in-use and per-file chains, and a file
        // of -1 marks the entry as empty.
        t.lookups[i] = LookupEntry{-1, -1, static_cast<int16_t>(i), -1, -1, -1, -1, false};
        if (lazy) continue;
        t.pages[i].buff =
            static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(buffer_size)));
        if (t.pages[i].buff == nullptr) return dberr_code(DBE_NO_MEMORY, first_id + 2, nullptr);
        t.pages[i].buff_size = buffer_size;
    }
    return 0;
}

// Geometry of the files of the open databases: a page must hold its slots.
int check_geometry(int fno) {
    const FileEntry& f = g.file_table[fno];
    if (f.page_size <= 0 || f.slot_size <= 0 || f.slots <= 0) {
        return dberr_code(DBE_INVALID_FILE, 15, "file %s: page size %d, %d slots of %d bytes",
                          f.name, f.page_size, f.slots, f.slot_size);
    }
    // Slots must fit behind the page's leading bytes, 14 in a key file and kPageTimeSize in a data
    // file. A key page of 1024 bytes holds 10 slots of 100 (14 + 1000 = 1014) but not 11 (1114).
    // The 64-bit product keeps large values from wrapping round and passing the test.
    int64_t need =
        (f.type == KEY_FILE ? 14 : kPageTimeSize) + static_cast<int64_t>(f.slots) * f.slot_size;
    // A data slot must have room for the record header, and a page must be able to hold the header
    // that page 0 stores.
    if (need > f.page_size || (f.type != KEY_FILE && f.slot_size < RECHDRSIZE) ||
        f.page_size < kPageZeroHeaderSize) {
        return dberr_code(DBE_INVALID_FILE, 15,
                          "file %s: page size %d cannot hold %d slots of %d bytes", f.name,
                          f.page_size, f.slots, f.slot_size);
    }
    return 0;
}

// Largest page number whose byte offset still fits a file offset.
int64_t max_page(const FileEntry& f) {
    return INT64_MAX / f.page_size - 1;
}

// Allocation limit of next for a file.
int64_t next_limit(const FileEntry& f) {
    if (f.type == KEY_FILE) {
        // Nodes are pages, so the number of pages that fit a file offset is the limit, capped at
        // kMaxSlotNumber.
        int64_t byoff = INT64_MAX / f.page_size;
        return byoff < kMaxSlotNumber ? byoff : kMaxSlotNumber;
    }
    int64_t pages = INT64_MAX / f.page_size - 1;
    // The division tests whether pages times slots would overflow before multiplying; an
    // overflowing product is replaced by the largest value, which the cap below then cuts down.
    int64_t byoff = pages > INT64_MAX / f.slots ? INT64_MAX : pages * f.slots;
    return byoff < kMaxSlotNumber ? byoff : kMaxSlotNumber;
}

void mark_referenced(int fno) {
    int fd = g.file_table[fno].desc;
    // open_slot_list_size is the highest valid index, not the number of entries, hence the
    // comparison with <=. The mark spares the file for one pass of dio_closelru.
    if (fd >= 0 && g.open_slots != nullptr && fd <= g.open_slot_list_size) {
        g.open_slots[fd].referenced = 1;
    }
}

// With CLOSEFILES set the file is closed after each operation, so f.desc must not be used after
// this call without ensure_open. The close can also commit written data, so its status counts as
// the result of the operation.
int after_io(int fno) {
    if (g.dboptions & CLOSEFILES) return dio_close(fno);
    return 0;
}

// Descriptors come and go through dio_closelru and CLOSEFILES, so code that uses f.desc calls this
// first. An open file is just marked as referenced.
int ensure_open(int fno) {
    if (g.file_table[fno].status == FILE_OPEN && g.file_table[fno].desc >= 0) {
        mark_referenced(fno);
        return 0;
    }
    return dio_open(fno);
}

// Writes page entry i of the data table to its own file (dio_out).
int dio_out(int i) {
    PageEntry& e = pc.data.pages[i];
    LookupEntry& l = pc.data.lookups[i];
    int fno = l.file;
    if (file_read_only(fno)) return refuse_read_only(47);
    FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) return db_status;
    // The first four bytes of the page take the time of the write. They are set before journalling
    // so that the journal and the file receive the same bytes.
    put_le32(e.buff, now32());
    // A page a transaction writes home before its commit point is journalled as it goes.
    if (trans_active() && !g.trcommit && tjf_journal_pg(fno, l.pageno, e.buff, f.page_size) != 0)
        return db_status;
    off_t offset = static_cast<off_t>(l.pageno) * f.page_size;
    ssize_t n = fio_pwrite_full(f.desc, e.buff, static_cast<size_t>(f.page_size), offset);
    if (n < 0) {
        return dberr_code(DBE_WRITE, 50, "page %lld of %s: %s", static_cast<long long>(l.pageno),
                          f.name, std::strerror(errno));
    }
    // A write that stops short without an error is reported as lack of space.
    if (n != f.page_size) {
        return dberr_code(DBE_NO_SPACE, 50, "page %lld of %s", static_cast<long long>(l.pageno),
                          f.name);
    }
    // Must be set before after_io, because dio_close commits a file just when this flag is set.
    f.flags |= FILE_WRITTEN;
    int file = l.file;
    int64_t page = l.pageno;
    if (after_io(fno) != 0) return db_status;
    if (pc.callback != nullptr) pc.callback(pc.callback_handle, CACHE_EVENT_WRITE, file, page);
    return 0;
}

// Writes changed page entry i of the data table for a transaction: to the overflow file, or
// home when the page did not exist when the transaction began (*home set).
int overflow_write(int i, bool* home) {
    PageEntry& e = pc.data.pages[i];
    LookupEntry& l = pc.data.lookups[i];
    const FileEntry& f = g.file_table[l.file];
    if (file_read_only(l.file)) return refuse_read_only(47);
    if (o_write(l.file, l.pageno, e.buff, f.page_size, &e.ovfloc, home) != 0) return db_status;
    if (*home) return dio_out(i);
    return tjf_journal_pg(l.file, l.pageno, e.buff, f.page_size);
}

// A changed page leaving the cache in overflow mode.
int overflow_out(int i) {
    bool home = false;
    return overflow_write(i, &home);
}

// Whether page `page` of file fno holds only slots (data file) or is a node (key file) that were
// allocated after page 0 was read: the only pages that may not exist in the file yet. In a sound
// file every page with an older slot or node exists.
bool fresh_page(int fno, int64_t page) {
    const FileEntry& f = g.file_table[fno];
    if (g.pgzero == nullptr || fno >= pc.files_sized || page < 1) return false;
    const PageZeroEntry& z = g.pgzero[fno];
    if (z.next == 0 || z.read_next < 1) return false;  // page 0 not read: nothing allocated
    // The first slot of the page decides. With 10 slots per page, read_next 25 and next 42, page 3
    // starts at slot 21 and must exist already; pages 4 and 5 start at 31 and 41 and are fresh;
    // page 6 starts at 51 and is not allocated.
    const int64_t first = f.type == KEY_FILE ? page : (page - 1) * f.slots + 1;
    return first >= z.read_next && first < z.next;
}

// Reads page `page` of file fno into buffer (page size bytes). A page beyond the end of the file
// is an error (the file was cut short), except a fresh page of a writable file (fresh_page),
// which is zero and extends the file.
int read_page(int fno, int64_t page, unsigned char* buffer) {
    FileEntry& f = g.file_table[fno];
    // Checked before the offset is computed, because the multiplication below would overflow for a
    // page above max_page.
    if (page < 0 || page > max_page(f)) {
        return dberr_code(DBE_SEEK, 61, "page %lld of %s is out of range",
                          static_cast<long long>(page), f.name);
    }
    if (ensure_open(fno) != 0) return db_status;
    const size_t size = static_cast<size_t>(f.page_size);
    const off_t start = static_cast<off_t>(page) * f.page_size;
    size_t got = 0;
    int einval = 0;
    // A read may deliver fewer bytes than asked for, so the loop continues behind what it has. An
    // interrupted read is repeated without limit, EINVAL up to kEinvalRetries times per page, and
    // zero bytes mean the end of the file.
    while (got < size) {
        ssize_t n = fio_pread(f.desc, buffer + got, size - got, start + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && einval++ < kEinvalRetries) continue;
            return dberr_code(DBE_SYSTEM, 61, "read of page %lld of %s: %s",
                              static_cast<long long>(page), f.name, std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < size) {
        if (file_read_only(fno) || !fresh_page(fno, page)) {
            struct stat st {};
            const long long length = fio_fstat(f.desc, &st) == 0 ? st.st_size : -1;
            return dberr_code(DBE_READ, 54,
                              "page %lld of %s lies beyond the end of the file (%lld bytes): "
                              "the file is damaged",
                              static_cast<long long>(page), f.name, length);
        }
        long block = 512;
        if (fsblock_size(f.desc, &block) != 0) return db_status;
        if (f.page_size < block) {
            // When a page is smaller than a file system block, one zero byte at the end of the
            // block makes the file reach that far. With 1024-byte pages and 4096-byte blocks, page
            // 5 starts at 5120 and the byte goes to 8191.
            off_t last = (start / block) * block + block - 1;
            // Bytes before start + got were read from the file, so they exist; a position among
            // them is skipped because the zero would overwrite data.
            if (last >= start + static_cast<off_t>(got)) {
                unsigned char zero = 0;
                ssize_t n = fio_pwrite(f.desc, &zero, 1, last);
                if (n < 0) return dberr_code(DBE_WRITE, 56, "%s: %s", f.name, std::strerror(errno));
                if (n != 1) return dberr_code(DBE_NO_SPACE, 57, "%s", f.name);
            }
        }
        // Clears just the part that was not read, so bytes the file did have at the start of the
        // page are kept and written back with it.
        std::memset(buffer + got, 0, size - got);
        ssize_t n = fio_pwrite_full(f.desc, buffer, size, start);
        if (n < 0) return dberr_code(DBE_WRITE, 59, "%s: %s", f.name, std::strerror(errno));
        if (static_cast<size_t>(n) != size) return dberr_code(DBE_NO_SPACE, 60, "%s", f.name);
        f.flags |= FILE_WRITTEN;
    }
    return after_io(fno);
}

// Finds (file, page) in the data table (index false) or the index table; with load, a miss
// reads the page into a victim entry. Returns 0 and the entry index, DB_NOT_FOUND without load,
// or an error status.
int findpg(int file, int64_t page, bool load, int* out) {
    PageTable& t = pc.data;
    pc.accesses++;
    // Repeated access to the same page skips hashing. The reference bit is still set, or a page
    // used heavily through the memo would look idle to the clock.
    if (pc.last_lookup >= 0 && pc.last_file == file && pc.last_page == page) {
        pc.redundant++;
        pc.data.pages[pc.last_lookup].recently_used = 1;
        *out = pc.last_lookup;
        return 0;
    }
    int bucket = hash_bucket(false, file, page);
    // The bound on steps keeps a damaged, circular chain from hanging the lookup.
    int guard = pc.data.size + pc.index.size + 1;
    for (int link = pc.hash[bucket]; link >= 0 && guard-- > 0;) {
        LookupEntry& l = lookup_at(link);
        // The link range is tested as well as file and page, so an index entry with equal numbers
        // cannot be taken for a data page.
        if (link < pc.data.size && l.file == file && l.pageno == page) {
            pc.data.pages[link].recently_used = 1;
            pc.last_file = file;
            pc.last_page = page;
            pc.last_lookup = link;
            *out = link;
            return 0;
        }
        link = l.hash_link;
    }
    if (!load) return DB_NOT_FOUND;

    pc.misses++;
    if (pc.callback != nullptr) pc.callback(pc.callback_handle, CACHE_EVENT_MISS, file, page);
    int64_t ovfloc = 0;
    // A page the transaction has already pushed to the overflow file is newer there than in its
    // own file. A nonzero position is remembered and makes the load below read from there. The
    // overflow file's own pages are not looked up this way.
    if (trans_active() && g.ov_initialized && file != g.ov_file) ovfloc = o_search(file, page);
    // If all entries are modified or held, a transaction would find no victim, since it may not
    // write changed pages home in normal mode. Turning on overflow mode lets the clock push them
    // to the overflow file.
    if (trans_active() && pc.no_modheld >= t.size) g.ov_mode = 1;

    // Clock over the page table.
    int victim = -1;
    // Two rounds suffice: the first may do no more than clear reference bits, and the second then
    // meets those entries unreferenced. With 3 referenced clean pages, steps 1 to 3 clear the bits
    // and step 4 takes the page the hand started at.
    for (int step = 0; step < 2 * t.size && victim < 0; ++step) {
        int i = t.hand;
        PageEntry& e = t.pages[i];
        t.hand = (t.hand + 1) % t.size;
        // Callers keep raw pointers into held buffers, so such an entry must not be refilled
        // whatever its other flags say.
        if (e.holdcnt > 0) continue;
        if (e.recently_used) {
            e.recently_used = 0;
            continue;
        }
        if (!e.modified) {
            victim = i;
            break;
        }
        int efile = t.lookups[i].file;
        if (!g.ov_mode) {
            // Without overflow mode a changed page can be written only outside a transaction and,
            // in shared mode, only under an exclusive lock on its file. Otherwise it is passed
            // over and the clock looks for another.
            bool may_write = !trans_active() && (!shared_open() || holds_exclusive(efile));
            if (!may_write) continue;
            if (dio_out(i) != 0) return db_status;
            clear_modified(e);
            victim = i;
        } else {
            // Overflow mode may still be on when no transaction is active; the page then goes
            // straight home under the same condition as above.
            if (!trans_active() && (!shared_open() || holds_exclusive(efile))) {
                if (dio_out(i) != 0) return db_status;
            } else if (overflow_out(i) != 0) {
                return db_status;
            }
            // Cleared after the write succeeded. An error return above leaves the page modified
            // and still cached under its old number.
            clear_modified(e);
            victim = i;
        }
    }
    // Reached when the entries are held or hold changes that may not be written now.
    if (victim < 0) return dberr_code(DBE_PAGE_FAULT, 43, nullptr);

    PageEntry& e = t.pages[victim];
    LookupEntry& l = t.lookups[victim];
    if (l.file >= 0) {
        // The old page must leave its hash chain while file and pageno still name it, because
        // unhash computes the bucket from them.
        if (unhash(t, victim) != 0) return db_status;
        if (pc.last_lookup == victim) reset_memo();
    }
    // An entry joins the in-use chain the first time it is used and stays there when its page
    // changes, until dio_clear. dio_flush can so skip entries that were not used, which matters
    // for a large cache holding few pages.
    if (!l.in_use_chain) {
        l.in_use_chain = true;
        l.prev = -1;
        l.next = t.chain_head;
        if (t.chain_head >= 0) t.lookups[t.chain_head].prev = victim;
        t.chain_head = victim;
    }
    l.file = static_cast<int16_t>(file);
    l.pageno = page;
    e.recently_used = 1;
    e.ovfloc = ovfloc;

    const FileEntry& f = g.file_table[file];
    int status = 0;
    // Buffers start out null and grow to the page size of the file being read, but do not shrink.
    // realloc serves for the first allocation too, and if it fails the old buffer stays valid with
    // its old size.
    if (e.buff_size < f.page_size) {
        auto* bigger =
            static_cast<unsigned char*>(std::realloc(e.buff, static_cast<size_t>(f.page_size)));
        if (bigger == nullptr) {
            status = dberr_code(DBE_NO_MEMORY, 14, nullptr);
        } else {
            e.buff = bigger;
            e.buff_size = f.page_size;
        }
    }
    if (status == 0) {
        status = ovfloc != 0 ? o_read(ovfloc, e.buff, f.page_size) : read_page(file, page, e.buff);
    }
    if (status != 0) {
        // The entry is not in a hash chain yet, so marking it empty is enough. Its old page is
        // gone from the cache, but any changes in it were written before.
        l.file = -1;
        l.pageno = -1;
        e.recently_used = 0;
        e.ovfloc = 0;
        return status;
    }
    // The page becomes findable only after its contents have arrived. The entry number can serve
    // as link unchanged because data entries come first in the shared numbering.
    l.hash_link = pc.hash[bucket];
    pc.hash[bucket] = victim;
    pc.last_file = file;
    pc.last_page = page;
    pc.last_lookup = victim;
    *out = victim;
    return 0;
}

// Global file number and slot of an address of the current database, with the checks of
// dio_read / dio_write.
int decode(DB_ADDR dba, int id_file, int id_slot, int* fno, int64_t* slot) {
    // The file number in the address counts within the current database, and ft_offset turns it
    // into the global one: with ft_offset 5, file 2 of the database is entry 7 of the file table.
    int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft) {
        return dberr_code(DBE_SYSTEM, id_file, "file %d is not a file of the database", rel);
    }
    int file = rel + g.curr_db_table->ft_offset;
    if (is_key_file(file)) {
        return dberr_code(DBE_INVALID_ADDRESS, id_slot, "file %d is a key file", rel);
    }
    *fno = file;
    *slot = static_cast<int64_t>(dba & kSlotMask);
    return 0;
}

int check_slot(int fno, int64_t slot, int id) {
    // next is one past the highest slot given out, so with next 42 the valid slots are 1 to 41. A
    // value below 1 means page 0 could not be read, and db_status already carries that error.
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    if (slot < 1 || slot >= next) {
        return dberr_code(DBE_INVALID_ADDRESS, id, "slot %lld of %s (next slot %lld)",
                          static_cast<long long>(slot), g.file_table[fno].name,
                          static_cast<long long>(next));
    }
    return 0;
}

// The slot of a record of global data file fno, with its page entry.
int slot_entry(int fno, int64_t slot, int* entry, unsigned char** ptr) {
    const FileEntry& f = g.file_table[fno];
    if (findpg(fno, slot_page(f, slot), true, entry) != 0) return db_status;
    *ptr = pc.data.pages[*entry].buff + slot_offset(f, slot);
    return 0;
}

// Writes just the header bytes, not a whole page: the delete chain at 0, next at 8 and the
// timestamp at 16, as dio_pzread expects them. The changed flag is left for the caller to clear.
int write_page_zero(int fno) {
    FileEntry& f = g.file_table[fno];
    if (file_read_only(fno)) return refuse_read_only(63);
    if (ensure_open(fno) != 0) return db_status;
    unsigned char hdr[kPageZeroHeaderSize] = {};
    const PageZeroEntry& z = g.pgzero[fno];
    put_le64(hdr, static_cast<uint64_t>(z.dchain));
    put_le64(hdr + 8, static_cast<uint64_t>(z.next));
    put_le32(hdr + 16, z.timestamp);
    // Before the commit point the header goes to the journal first, so a failed journal write
    // stops the change from reaching the file.
    if (trans_active() && !g.trcommit &&
        tjf_journal(fno, 0, hdr, kPageZeroHeaderSize, kTjfCodePageZero) != 0)
        return db_status;
    ssize_t n = fio_pwrite_full(f.desc, hdr, kPageZeroHeaderSize, 0);
    if (n != kPageZeroHeaderSize) {
        return dberr_code(DBE_WRITE, 63, "page 0 of %s: %s", f.name,
                          n < 0 ? std::strerror(errno) : "short write");
    }
    f.flags |= FILE_WRITTEN;
    return after_io(fno);
}

}  // namespace

// ---- set-up and teardown --------------------------------------------------------------------

void page_cache_reset() {
    free_table(pc.data);
    free_table(pc.index);
    std::free(pc.cond_index);
    // The configured table sizes outlive the reset. The rest returns to its defaults, including
    // the callback and the counters; files_sized becomes 0, so the next dio_init sets up all page
    // 0 entries afresh.
    int dbpgs = pc.db_pgtab_sz, ixpgs = pc.ix_pgtab_sz;
    pc = PageCacheState{};
    pc.db_pgtab_sz = dbpgs;
    pc.ix_pgtab_sz = ixpgs;
    pc.data.chain_head = pc.index.chain_head = -1;
    pc.working_file = -1;
    reset_memo();
    // Gives the hash its smallest size again, so that hash_bucket still yields valid indexes
    // before dio_init builds the tables.
    size_hash(0);
}

int dio_setpages(int dbpgs, int ixpgs) {
    // The tables and the hash are sized once in dio_init, so the sizes cannot change afterwards.
    // The code is returned directly, without an error report; sizes out of range are clamped
    // silently.
    if (pc.created) return DBE_SETPAGES;
    pc.db_pgtab_sz =
        dbpgs < kMinDataPages ? kMinDataPages : (dbpgs > kMaxCachePages ? kMaxCachePages : dbpgs);
    pc.ix_pgtab_sz =
        ixpgs < kMinIndexPages ? kMinIndexPages : (ixpgs > kMaxCachePages ? kMaxCachePages : ixpgs);
    return 0;
}

// Can be called again after more files were added: the per-file arrays grow, entries in use keep
// their values, and the page tables are built just once.
int dio_init() {
    int files = g.size_ft + 1;  // with the overflow file's spare entry
    for (int fno = 0; fno < g.size_ft; ++fno) {
        if (check_geometry(fno) != 0) return db_status;
    }
    if (files > pc.files_sized || g.pgzero == nullptr || g.file_timestamps == nullptr) {
        int old = g.pgzero == nullptr || g.file_timestamps == nullptr ? 0 : pc.files_sized;
        auto* z = static_cast<PageZeroEntry*>(
            std::realloc(g.pgzero, sizeof(PageZeroEntry) * static_cast<size_t>(files)));
        if (z == nullptr) return dberr_code(DBE_NO_MEMORY, 10, nullptr);
        // Stored at once, because realloc may have released the old block; if the second array
        // then fails, the first is still owned. files_sized is raised last, so a later call tries
        // again.
        g.pgzero = z;
        auto* ts = static_cast<uint32_t*>(
            std::realloc(g.file_timestamps, sizeof(uint32_t) * static_cast<size_t>(files)));
        if (ts == nullptr) return dberr_code(DBE_NO_MEMORY, 11, nullptr);
        g.file_timestamps = ts;
        for (int i = old; i < files; ++i) {
            g.pgzero[i] = PageZeroEntry{0, 0, 0, 0, 0};
            g.file_timestamps[i] = 0;
        }
        pc.files_sized = files;
    }
    if (!pc.created) {
        int dbpgs = pc.db_pgtab_sz > 0 ? pc.db_pgtab_sz : kDefaultDataPages;
        int ixpgs = pc.ix_pgtab_sz > 0 ? pc.ix_pgtab_sz : kDefaultIndexPages;
        // The largest page size of the files, used as the data table's buffer size. Data buffers
        // are allocated later by findpg at the size their page needs.
        int bufsize = g.page_size_max;
        for (int fno = 0; fno < g.size_ft; ++fno) {
            if (g.file_table[fno].page_size > bufsize) bufsize = g.file_table[fno].page_size;
        }
        if (bufsize < kPageZeroHeaderSize) bufsize = kIndexPageSize;
        size_hash(dbpgs);
        if (create_table(pc.data, dbpgs, bufsize, 12, true) != 0 ||
            create_table(pc.index, ixpgs, kIndexPageSize, 12, false) != 0) {
            // The status is saved before the cleanup, and both tables are emptied so that a later
            // call can start over.
            int status = db_status;
            free_table(pc.data);
            free_table(pc.index);
            return status;
        }
        pc.db_pgtab_sz = dbpgs;
        pc.ix_pgtab_sz = ixpgs;
        pc.created = true;
        pc.no_modheld = 0;
        pc.working_file = -1;
        reset_memo();
    }
    return 0;
}

// page_cache_reset keeps the configured sizes, so they are cleared here as well, and the next
// dio_init falls back to the defaults.
void dio_free() {
    page_cache_reset();
    pc.db_pgtab_sz = 0;
    pc.ix_pgtab_sz = 0;
    std::free(g.pgzero);
    g.pgzero = nullptr;
    std::free(g.file_timestamps);
    g.file_timestamps = nullptr;
    pc.files_sized = 0;
}

// ---- files ----------------------------------------------------------------------------------

int dio_open(int fno) {
    // fno may equal g.size_ft, the spare entry of the overflow file.
    if (fno < 0 || fno > g.size_ft) return dberr_code(DBE_SYSTEM, 7, "file number %d", fno);
    FileEntry& f = g.file_table[fno];
    if (f.status == FILE_OPEN && f.desc >= 0) return 0;
    int limit = g.max_open_files > 0 ? g.max_open_files : 1;
    // Makes room before opening. The loop also ends when nothing is left to close, so the limit
    // can be exceeded rather than the open refused.
    while (g.cnt_open_files >= limit && dio_closelru() == 1) {
    }
    int flags = (file_read_only(fno) ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    int fd;
    while ((fd = fio_open(f.name, flags, 0666)) < 0) {
        int err = errno;
        // The system can run out of descriptors below our own limit. Each retry gives up one more
        // file, and when none is left the error is reported. errno was copied because dio_closelru
        // may change it.
        if ((err == EMFILE || err == ENFILE) && dio_closelru() == 1) continue;
        return dberr_code(DBE_FILE_OPEN, 8, "%s: %s", f.name, std::strerror(err));
    }
    // FileEntry keeps the descriptor in 16 bits, so a higher one would be cut to a wrong number.
    if (fd > INT16_MAX) {
        (void)fio_close(fd);
        return dberr_code(DBE_FILE_OPEN, 8, "%s: descriptor %d too high", f.name, fd);
    }
    if (g.open_slots == nullptr || fd > g.open_slot_list_size) {
        int old = g.open_slots == nullptr ? 0 : g.open_slot_list_size + 1;
        // The list is indexed by descriptor. Its first allocation uses the preset size if the
        // descriptor fits, otherwise it gets a few entries to spare: descriptor 30 with a last
        // index of 19 gives 35 entries, and the last index becomes 34.
        int want = g.open_slots == nullptr && fd < g.open_slot_list_size ? g.open_slot_list_size + 1
                                                                         : fd + 5;
        if (want < old) want = old;
        auto* list = static_cast<OpenFileSlot*>(
            std::realloc(g.open_slots, sizeof(OpenFileSlot) * static_cast<size_t>(want)));
        if (list == nullptr) {
            (void)fio_close(fd);
            return dberr_code(DBE_NO_MEMORY, 8, nullptr);
        }
        for (int i = old; i < want; ++i) list[i] = OpenFileSlot{-1, 0};
        g.open_slots = list;
        g.open_slot_list_size = want - 1;
    }
    // A new file starts as referenced, so the hand passes it once before it can be closed.
    g.open_slots[fd] = OpenFileSlot{fno, 1};
    f.desc = static_cast<int16_t>(fd);
    f.status = FILE_OPEN;
    g.cnt_open_files++;
    return 0;
}

int dio_close(int fno) {
    if (fno < 0 || fno > g.size_ft) return 0;
    FileEntry& f = g.file_table[fno];
    if (f.status != FILE_OPEN || f.desc < 0) return 0;
    int fd = f.desc;
    // The table entries are cleared before commit and close, so even if one of these fails the
    // file counts as closed and the descriptor is not used again.
    f.status = FILE_CLOSED;
    f.desc = -1;
    if (g.open_slots != nullptr && fd <= g.open_slot_list_size)
        g.open_slots[fd] = OpenFileSlot{-1, 0};
    if (g.cnt_open_files > 0) g.cnt_open_files--;
    int status = 0;
    // Written data is committed while the descriptor is still valid. FILE_WRITTEN stays set, so
    // dio_sync_written will still reopen and sync the file. A failing close takes precedence over
    // this status.
    if (f.flags & FILE_WRITTEN) status = commit_file(fno, fd);
    if (fio_close(fd) != 0) {
        int err = errno;
        std::fprintf(stderr, "dio_close() of %s failed: %d\n", f.name, err);
        return dberr_code(DBE_WRITE, 9, nullptr);
    }
    return status;
}

// Second-chance choice like the page clock: a referenced file loses its mark and is passed over,
// the next unreferenced one is closed. Returns 1 when it closed a file and 0 when there was none,
// which ends the retry loops in dio_open.
int dio_closelru() {
    if (g.open_slots == nullptr || g.cnt_open_files <= 0) return 0;
    int len = g.open_slot_list_size + 1;
    if (g.open_slot_hand < 0 || g.open_slot_hand >= len) g.open_slot_hand = 0;
    // One round can clear all marks and a second must then find an open file, so the bound just
    // covers a list without any.
    for (int step = 0; step < 2 * len + 1; ++step) {
        int i = g.open_slot_hand;
        g.open_slot_hand = (g.open_slot_hand + 1) % len;
        OpenFileSlot& s = g.open_slots[i];
        if (s.file < 0) continue;
        if (s.referenced) {
            s.referenced = 0;
            continue;
        }
        (void)dio_close(s.file);
        return 1;
    }
    return 0;
}

// ---- records --------------------------------------------------------------------------------

int dba_file(DB_ADDR dba) {
    int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft) return -1;
    return rel + g.curr_db_table->ft_offset;
}

// The lock is checked before page 0 or the record is read. *ptr leads into the cache; without hold
// it is good only until the next page lookup, and each successful call with hold needs a matching
// release.
int dio_read(DB_ADDR dba, unsigned char** ptr, int hold) {
    int fno = -1;
    int64_t slot = 0;
    if (decode(dba, 21, 23, &fno, &slot) != 0) return db_status;
    if (shared_open() && !holds_read(fno)) return dberr_code(DBE_NOT_LOCKED, 22, nullptr);
    if (check_slot(fno, slot, 23) != 0) return db_status;
    int entry;
    unsigned char* p = nullptr;
    if (slot_entry(fno, slot, &entry, &p) != 0) return db_status;
    if (hold) add_hold(pc.data.pages[entry]);
    // The lock bit sits in the record's first two bytes, the record id, so it is reported along
    // with each read.
    rlb_status = (get_le16(p) & RLBMASK) ? DB_RLB_LOCKED : DB_RLB_UNLOCKED;
    *ptr = p;
    return 0;
}

// Takes a global file number and does not check locks or the upper slot limit, which are the
// caller's part. A slot beyond the file shows up as an error from read_page, or as an empty one on
// a fresh page.
int dio_readslot(int fno, int64_t slot, unsigned char** ptr, int hold) {
    if (fno < 0 || fno >= g.size_ft || is_key_file(fno))
        return dberr_code(DBE_SYSTEM, 21, "file number %d", fno);
    if (slot < 1)
        return dberr_code(DBE_INVALID_ADDRESS, 23, "slot %lld", static_cast<long long>(slot));
    int entry;
    if (slot_entry(fno, slot, &entry, ptr) != 0) return db_status;
    if (hold) add_hold(pc.data.pages[entry]);
    return 0;
}

int dio_scanslot(int fno, int64_t slot, unsigned char** ptr) {
    pc.scanning = true;
    int rc = dio_readslot(fno, slot, ptr, 0);
    pc.scanning = false;
    return rc;
}

// A null data means the caller has edited the record in the buffer from dio_read. It must then
// hold the page until this call: the page becomes modified only here, so an unheld one could be
// evicted before and reloaded without the edits.
int dio_write(DB_ADDR dba, const unsigned char* data, int release) {
    int fno = -1;
    int64_t slot = 0;
    if (decode(dba, 21, 28, &fno, &slot) != 0) return db_status;
    if (file_read_only(fno)) return refuse_read_only(26);
    if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
    if (check_write_lock(fno, 26, 27) != 0) return db_status;
    if (check_slot(fno, slot, 28) != 0) return db_status;
    int entry;
    unsigned char* p = nullptr;
    if (slot_entry(fno, slot, &entry, &p) != 0) return db_status;
    PageEntry& e = pc.data.pages[entry];
    if (data != nullptr && data != p) {
        // Copies a whole slot, so data must be at least slot_size long. memmove allows the source
        // to overlap the slot, for example when it lies in the same page.
        std::memmove(p, data, static_cast<size_t>(g.file_table[fno].slot_size));
    }
    // Marked before the hold is dropped, so the page stays busy throughout and the change is kept
    // even if the release below fails.
    set_modified(e);
    if (release) {
        if (e.holdcnt == 0)
            return dberr_code(DBE_SYSTEM, 30, "page of slot %lld is not held",
                              static_cast<long long>(slot));
        drop_hold(e);
    }
    return 0;
}

// Releasing does not raise errors: a bad address, a page no longer cached or one without holds is
// ignored. The lookup does not load, since a page that is not cached has no hold to drop.
int dio_release(DB_ADDR dba, int hold) {
    if (!hold) return 0;
    int fno = dba_file(dba);
    if (fno < 0 || !pc.created) return 0;
    const FileEntry& f = g.file_table[fno];
    int64_t slot = dba_slot(dba);
    if (slot < 1 || f.slots <= 0) return 0;
    int entry;
    if (findpg(fno, slot_page(f, slot), false, &entry) != 0) return 0;
    PageEntry& e = pc.data.pages[entry];
    if (e.holdcnt > 0) drop_hold(e);
    return 0;
}

// ---- pages of the working file --------------------------------------------------------------

void dio_setdef(int fno) {
    pc.working_file = fno;
}

namespace {
// Node numbers are page numbers, so valid ones run from 1 to next - 1, and page 0 with the header
// cannot be fetched as a node.
int working_page(int64_t page, int id, int* entry) {
    int fno = pc.working_file;
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_NO_WORKING_FILE, id, nullptr);
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    if (page < 1 || page >= next) {
        return dberr_code(DBE_KEY_FILE, id, "node %lld of %s (next node %lld)",
                          static_cast<long long>(page), g.file_table[fno].name,
                          static_cast<long long>(next));
    }
    return findpg(fno, page, true, entry);
}
}  // namespace

int dio_get(int64_t page, unsigned char** ptr, int hold) {
    int fno = pc.working_file;
    if (fno >= 0 && fno < g.size_ft && shared_open() && !holds_read(fno)) {
        return dberr_code(DBE_NOT_LOCKED, 17, nullptr);
    }
    int entry;
    if (working_page(page, 16, &entry) != 0) return db_status;
    PageEntry& e = pc.data.pages[entry];
    if (hold) {
        // A node takes one hold at a time, in contrast to records, whose page may be held several
        // times because it carries many slots.
        if (e.holdcnt > 0) {
            return dberr_code(DBE_SYSTEM, 18, "node %lld is held already",
                              static_cast<long long>(page));
        }
        add_hold(e);
    }
    *ptr = e.buff;
    return 0;
}

// Ends an edit made through the pointer from dio_get: marks the node as changed and drops its
// hold. As with records, the node must be held while it is edited, or the edit may be lost to
// eviction.
int dio_touch(int64_t page) {
    int fno = pc.working_file;
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_NO_WORKING_FILE, 19, nullptr);
    if (file_read_only(fno)) return refuse_read_only(19);
    if (trans_active() && o_fileinit_hook(fno) != 0) return db_status;
    if (check_write_lock(fno, 19, 20) != 0) return db_status;
    int entry;
    if (working_page(page, 19, &entry) != 0) return db_status;
    PageEntry& e = pc.data.pages[entry];
    set_modified(e);
    if (e.holdcnt > 0) drop_hold(e);
    return 0;
}

// The counterpart of dio_get for a node that was just read: it drops the hold without marking the
// page. A missing page or hold is ignored.
int dio_unget(int64_t page) {
    int fno = pc.working_file;
    if (fno < 0 || fno >= g.size_ft || !pc.created) return 0;
    int entry;
    if (findpg(fno, page, false, &entry) != 0) return 0;
    PageEntry& e = pc.data.pages[entry];
    if (e.holdcnt > 0) drop_hold(e);
    return 0;
}

// ---- record lock bits -----------------------------------------------------------------------

int dio_rrlb(DB_ADDR dba, int16_t* rid) {
    int fno = -1;
    int64_t slot = 0;
    if (decode(dba, 21, 34, &fno, &slot) != 0) return db_status;
    if (check_slot(fno, slot, 34) != 0) return db_status;
    const FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) return db_status;
    unsigned char b[2];
    off_t at = static_cast<off_t>(slot_page(f, slot)) * f.page_size + slot_offset(f, slot);
    if (fio_pread_full(f.desc, b, 2, at) != 2) {
        return dberr_code(DBE_READ, 34, "record id of slot %lld of %s",
                          static_cast<long long>(slot), f.name);
    }
    *rid = get_le16s(b);
    rlb_status = (*rid & RLBMASK) ? DB_RLB_LOCKED : DB_RLB_UNLOCKED;
    return after_io(fno);
}

int dio_wrlb(DB_ADDR dba, int16_t rid) {
    int fno = -1;
    int64_t slot = 0;
    if (decode(dba, 21, 39, &fno, &slot) != 0) return db_status;
    if (file_read_only(fno)) return refuse_read_only(35);
    if (check_slot(fno, slot, 39) != 0) return db_status;
    const FileEntry& f = g.file_table[fno];
    const uint16_t bit = static_cast<uint16_t>(rid) & RLBMASK;
    int entry;
    // A cached copy gets the bit as well, or a later write of that page would put the old bit
    // back. The page is not marked as modified, since the bit goes to the file directly below.
    if (findpg(fno, slot_page(f, slot), false, &entry) == 0) {
        unsigned char* p = pc.data.pages[entry].buff + slot_offset(f, slot);
        put_le16(p, static_cast<uint16_t>((get_le16(p) & ~RLBMASK) | bit));
    }
    if (ensure_open(fno) != 0) return db_status;
    unsigned char b[2];
    off_t at = static_cast<off_t>(slot_page(f, slot)) * f.page_size + slot_offset(f, slot);
    if (fio_pread_full(f.desc, b, 2, at) != 2) {
        return dberr_code(DBE_READ, 39, "record id of slot %lld of %s",
                          static_cast<long long>(slot), f.name);
    }
    // Just the lock bit comes from rid; the remaining bits are those found in the file, so the
    // record id there is preserved.
    put_le16(b, static_cast<uint16_t>((get_le16(b) & ~RLBMASK) | bit));
    if (fio_pwrite_full(f.desc, b, 2, at) != 2) {
        return dberr_code(DBE_WRITE, 41, "record id of slot %lld of %s",
                          static_cast<long long>(slot), f.name);
    }
    g.file_table[fno].flags |= FILE_WRITTEN;
    return after_io(fno);
}

// ---- page zero ------------------------------------------------------------------------------

int dio_pzread(int fno) {
    if (fno < 0 || fno >= g.size_ft || g.pgzero == nullptr) {
        return dberr_code(DBE_SYSTEM, 64, "file number %d", fno);
    }
    PageZeroEntry& z = g.pgzero[fno];
    const FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) {
        // next 0 means not read, so the next dio_pznext tries again.
        z = PageZeroEntry{0, 0, 0, 0, 0};
        return db_status;
    }
    unsigned char hdr[kPageZeroHeaderSize];
    if (fio_pread_full(f.desc, hdr, kPageZeroHeaderSize, 0) != kPageZeroHeaderSize) {
        return dberr_code(DBE_READ, 66, "page 0 of %s", f.name);
    }
    int64_t dchain = get_le64s(hdr);
    int64_t next = get_le64s(hdr + 8);
    // next may be one above the limit, which means the file is full. The entry is filled after
    // this test, so a bad header does not replace the values in memory. The delete chain is
    // checked later, when dio_pzalloc takes from it.
    if (next < 1 || next > next_limit(f) + 1) {
        return dberr_code(f.type == KEY_FILE ? DBE_KEY_FILE : DBE_SYSTEM, 66,
                          "page 0 of %s: next %s number %lld is out of range", f.name,
                          f.type == KEY_FILE ? "node" : "slot", static_cast<long long>(next));
    }
    z.dchain = dchain;
    z.next = next;
    // Remembers how far the file reached at this moment; fresh_page compares against it to tell
    // pages that may be missing from those that must exist.
    z.read_next = next;
    z.timestamp = get_le32(hdr + 16);
    z.changed = 0;
    return after_io(fno);
}

// Page 0 is read on first use. A result of 0 means failure with db_status set, since valid values
// start at 1.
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
    // In a transaction the file gets its overflow region even though the timestamp is just being
    // read; 0 is returned if that fails.
    if (trans_active() && o_fileinit_hook(fno) != 0) return 0;
    return g.pgzero[fno].timestamp;
}

// The timestamp is a counter, not a clock: each call adds 1 and the new value goes out with page 0
// at the next flush. 0 comes back when timestamps are off or page 0 cannot be read.
uint32_t dio_pzsetts(int fno) {
    if (!g.db_tsrecs) return 0;
    if (dio_pznext(fno) < 1) return 0;
    PageZeroEntry& z = g.pgzero[fno];
    z.timestamp++;
    z.changed = 1;
    return z.timestamp;
}

// Drops changes to page 0 that were not written. Setting next to 0 makes dio_pznext read the
// header again, so allocations made since are forgotten.
void dio_pzclr() {
    if (g.pgzero == nullptr) return;
    for (int i = 0; i < pc.files_sized; ++i) {
        if (g.pgzero[i].changed) {
            g.pgzero[i].next = 0;
            g.pgzero[i].changed = 0;
        }
    }
}

// Hands out a freed number if DCHAINUSE is set and the chain is not empty, otherwise the next new
// one. With next 42 and no chain the result is 42 and next becomes 43. Just page 0 in memory
// changes; a freed slot or node keeps its old contents until the caller writes it.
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
            // The link becomes the new head, so it is checked before anything changes. -1 ends the
            // chain, and a node linking to itself would be handed out again and again.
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
            // A deleted slot carries a negative id, and its link follows the two id bytes; 0 ends
            // the chain. A slot with an id of zero or more is in use and must not be given away.
            if (get_le16s(p) >= 0 || link < 0 || link >= next || link == head) {
                return dberr_code(DBE_SYSTEM, 72,
                                  "%s: deleted slot %lld is inconsistent (id %d, link %lld)",
                                  f.name, static_cast<long long>(head), get_le16s(p),
                                  static_cast<long long>(link));
            }
        }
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

// Reserves a run of consecutive new slots and ignores the delete chain, whose slots are scattered.
// With next 42 and count 100 the caller gets 42 to 141 and next becomes 142. A count of 0 changes
// no number.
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
    // Subtracting on the limit side avoids the overflow that next + count could produce for a huge
    // count.
    if (count > next_limit(f) + 1 - next) return dberr_code(DBE_RECORD_LIMIT, 71, "%s", f.name);
    *first = next;
    g.pgzero[fno].next = next + count;
    g.pgzero[fno].changed = 1;
    return 0;
}

// Puts a slot or node on its file's delete chain. The link is stored inside the freed space
// itself, so the old contents are partly overwritten.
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
    add_hold(e);
    int16_t id = get_le16s(p);
    if (id < 0) {
        drop_hold(e);
        return dberr_code(DBE_SYSTEM, 76, "%s: slot %lld is deleted already", f.name,
                          static_cast<long long>(number));
    }
    // The first slot of the page that is already deleted, if any.
    int64_t first = (number - 1) / f.slots * f.slots + 1;
    int64_t last = first + f.slots;
    if (last > next) last = next;
    unsigned char* deleted = nullptr;
    for (int64_t s = first; s < last; ++s) {
        unsigned char* q = e.buff + slot_offset(f, s);
        if (get_le16s(q) < 0) {
            deleted = q;
            break;
        }
    }
    // The complement turns any id of zero or more negative and stays reversible: id 0 becomes -1.
    // The lock bit is removed first, so it does not end up in the stored value.
    put_le16(p, static_cast<uint16_t>(~(static_cast<uint16_t>(id) & ~RLBMASK)));
    if (deleted == nullptr) {
        put_le64(p + 2, static_cast<uint64_t>(z.dchain));
        z.dchain = number;
        z.changed = 1;
    } else {
        // Linking behind a deleted slot of the same page keeps that page's free slots together in
        // the chain, and page 0 stays unchanged. If slot 24 links to 7 and slot 27 is deleted, 27
        // gets the link to 7 and 24 then links to 27.
        put_le64(p + 2, get_le64(deleted + 2));
        put_le64(deleted + 2, static_cast<uint64_t>(number));
    }
    set_modified(e);
    drop_hold(e);
    return 0;
}

// ---- flushing and discarding ----------------------------------------------------------------

int dio_flush() {
    if (!pc.created) return 0;
    PageTable& t = pc.data;
    // Before the commit point a transaction's pages go to the overflow file and stay changed in
    // the cache (the flush after the commit point writes them home); pages that did not exist
    // when the transaction began go home at once and are clean.
    bool to_overflow = (g.dboptions & TRPAGES) && trans_active() && !g.trcommit;
    int guard = t.size + 1;
    for (int i = t.chain_head; i >= 0 && guard-- > 0; i = t.lookups[i].next) {
        PageEntry& e = t.pages[i];
        // Emptied entries remain on the chain with file -1 and must be skipped.
        if (!e.modified || t.lookups[i].file < 0) continue;
        if (to_overflow) {
            bool home = false;
            if (overflow_write(i, &home) != 0) return db_status;
            if (!home) continue;
        } else {
            if (dio_out(i) != 0) return db_status;
        }
        clear_modified(e);
    }
    for (int i = 0; i < t.size; ++i) t.pages[i].ovfloc = 0;
    reset_memo();
    if (to_overflow) {
        for (int fno = 0; fno < g.size_ft && fno < pc.files_sized; ++fno) {
            // The changed flag is left set here, so the flush after the commit point finds these
            // headers again and writes them to their files.
            if (!g.pgzero[fno].changed) continue;
            if (o_pzwrite(fno) != 0) return db_status;
            unsigned char hdr[kPageZeroHeaderSize];
            put_le64(hdr, static_cast<uint64_t>(g.pgzero[fno].dchain));
            put_le64(hdr + 8, static_cast<uint64_t>(g.pgzero[fno].next));
            put_le32(hdr + 16, g.pgzero[fno].timestamp);
            if (tjf_journal(fno, 0, hdr, sizeof hdr, kTjfCodePageZero) != 0) return db_status;
        }
        return 0;
    }
    for (int fno = 0; fno < g.size_ft && fno < pc.files_sized; ++fno) {
        if (!g.pgzero[fno].changed) continue;
        if (write_page_zero(fno) != 0) return db_status;
        g.pgzero[fno].changed = 0;
    }
    for (int fno = 0; fno < g.size_ft; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (!(f.flags & FILE_WRITTEN)) continue;
        // A file that is closed by now was committed in dio_close, so clearing its flag is enough.
        if (f.status == FILE_OPEN && f.desc >= 0 && commit_file(fno, f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    return 0;
}

// Returns 1 if the page was in the cache and is now marked for writing, 0 if it was not. It does
// not load the page.
int dio_mark_if_cached(int fno, int64_t page) {
    if (!pc.created) return 0;
    int entry;
    if (findpg(fno, page, false, &entry) != 0) return 0;
    PageEntry& e = pc.data.pages[entry];
    if (!e.modified) set_modified(e);
    return 1;
}

// Writes a page from the caller's buffer, past the cache, and puts the time into the buffer's
// first four bytes. A failed or short write gives -1 without an error report, so the caller has to
// report it.
int dio_write_home(int fno, int64_t page, unsigned char* buffer) {
    FileEntry& f = g.file_table[fno];
    if (read_only()) return refuse_read_only(47);
    if (ensure_open(fno) != 0) return db_status;
    put_le32(buffer, now32());
    const off_t offset = static_cast<off_t>(page) * f.page_size;
    ssize_t n = fio_pwrite_full(f.desc, buffer, static_cast<size_t>(f.page_size), offset);
    if (n != f.page_size) return -1;
    f.flags |= FILE_WRITTEN;
    return after_io(fno);
}

int dio_sync_written() {
    for (int fno = 0; fno < g.size_ft; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (!(f.flags & FILE_WRITTEN)) continue;
        // A written file may have been closed meanwhile and is reopened for the sync. The flag is
        // cleared after success, so a failed file is tried again by the next call.
        if (ensure_open(fno) != 0) return db_status;
        if (sync_file(f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    return 0;
}

// Throws away all data pages, including changed and held ones, so pointers from earlier reads must
// not be used afterwards. Buffers stay allocated, and the in-use chain is emptied as well.
void dio_clear() {
    if (!pc.created) return;
    PageTable& t = pc.data;
    for (int i = 0; i < t.size; ++i) {
        forget_entry(t, i);
        t.lookups[i].in_use_chain = false;
        t.lookups[i].next = t.lookups[i].prev = -1;
    }
    t.chain_head = -1;
    pc.no_modheld = 0;
    reset_memo();
}

// fno -1 stands for all files. Changes in the dropped pages are not written, and the entries
// remain on the in-use chain.
void dio_clrfile(int fno) {
    if (!pc.created) return;
    PageTable& t = pc.data;
    for (int i = 0; i < t.size; ++i) {
        if (t.lookups[i].file >= 0 && (fno == -1 || t.lookups[i].file == fno)) forget_entry(t, i);
    }
}

// Sorts the cached pages into one list per file, so that each dio_clrfile_cond visits just its own
// file's pages. Pages loaded later are on no list, so run it directly before the series of calls.
void dio_clrfile_cond_prep() {
    if (!pc.created) return;
    std::free(pc.cond_index);
    pc.cond_index = nullptr;
    pc.cond_index_size = 0;
    int files = g.size_ft + 1;
    pc.cond_index = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(files)));
    if (pc.cond_index == nullptr) return;  // dio_clrfile_cond then scans the whole table
    pc.cond_index_size = files;
    for (int i = 0; i < files; ++i) pc.cond_index[i] = -1;
    PageTable& t = pc.data;
    int guard = t.size + 1;
    for (int i = t.chain_head; i >= 0 && guard-- > 0; i = t.lookups[i].next) {
        int file = t.lookups[i].file;
        if (file < 0 || file >= files) continue;
        // Pushes the entry on the front of its file's list. If the in-use chain is 5, 3, 1 with
        // files 2, 4, 2, the list of file 2 becomes 1, 5 and that of file 4 holds 3.
        t.lookups[i].scratch = pc.cond_index[file];
        pc.cond_index[file] = i;
    }
}

// Cached pages are stale if the file's stored timestamp is below ts. Whether or not pages were
// dropped, newts is stored for the next comparison.
void dio_clrfile_cond(int fno, uint32_t ts, uint32_t newts) {
    if (fno < 0 || fno >= pc.files_sized || g.file_timestamps == nullptr) return;
    if (g.file_timestamps[fno] < ts && pc.created) {
        if (pc.cond_index != nullptr && fno < pc.cond_index_size) {
            PageTable& t = pc.data;
            int guard = t.size + 1;
            for (int i = pc.cond_index[fno]; i >= 0 && guard-- > 0;) {
                // The successor is fetched before the entry is emptied. The file is compared again
                // because the entry may have been reused since the list was built.
                int next = t.lookups[i].scratch;
                if (t.lookups[i].file == fno) forget_entry(t, i);
                i = next;
            }
            pc.cond_index[fno] = -1;
        } else {
            dio_clrfile(fno);
        }
        // Page zero is cached too: another process may have allocated or freed slots.
        if (g.pgzero != nullptr && !g.pgzero[fno].changed) g.pgzero[fno].next = 0;
    }
    g.file_timestamps[fno] = newts;
}

// Raises the stored timestamp without dropping pages, for a caller whose cached pages are known to
// be current; dio_clrfile_cond then keeps them.
void dio_upgrade_fdtm(int fno, uint32_t ts) {
    if (fno < 0 || fno >= pc.files_sized || g.file_timestamps == nullptr) return;
    g.file_timestamps[fno] = ts;
}

void dio_ixclear() {
    if (!pc.created) return;
    for (int i = 0; i < pc.index.size; ++i) forget_entry(pc.index, i);
}

// ---- statistics -----------------------------------------------------------------------------

int d_getcachestats(int64_t* accesses, int64_t* redundant, int64_t* misses) {
    if (db_enter(-2) != 0) return db_status;
    if (accesses != nullptr) *accesses = pc.accesses;
    if (redundant != nullptr) *redundant = pc.redundant;
    if (misses != nullptr) *misses = pc.misses;
    return db_status;
}

int d_zerocachestats() {
    if (db_enter(-2) != 0) return db_status;
    pc.accesses = pc.redundant = pc.misses = 0;
    return db_status;
}

// The function is called when a load misses and after a page is written home from the cache. A
// null fn turns the reports off.
int d_cachecallback(void (*fn)(void* handle, int event, int file, int64_t page), void* handle) {
    if (db_enter(-2) != 0) return db_status;
    pc.callback = fn;
    pc.callback_handle = handle;
    return db_status;
}

// ---- syncing --------------------------------------------------------------------------------

int d_isyncfiles(int dbn) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 157, nullptr);
    if (trans_active()) return dberr_code(DBE_TRANSACTION_ACTIVE, 157, nullptr);
    if (dbn < -1 || dbn >= g.no_of_dbs) return dberr_code(DBE_INVALID_DATABASE, 157, nullptr);
    // The flush covers all open databases, even if dbn restricts the syncing below to one; dbn -1
    // selects all.
    if (dio_flush() != 0) return db_status;
    int first = 0, last = g.size_ft;
    if (dbn >= 0 && g.no_of_dbs > 1) {
        first = g.db_table[dbn].ft_offset;
        last = first + g.db_table[dbn].Size_ft;
    }
    for (int fno = first; fno < last; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (f.status != FILE_OPEN || f.desc < 0) {
            struct stat st;
            if (fio_stat(f.name, &st) != 0) continue;  // never created: nothing to sync
            // A closed file is opened just to sync it, since it may have been written and closed
            // earlier.
            if (dio_open(fno) != 0) return db_status;
        }
        if (!file_read_only(fno) && sync_file(f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    if (g.taf_fd >= 0 && !read_only() && fio_fsync(g.taf_fd) != 0) {
        return dberr_code(DBE_TAF_FILE, 384, "taf: %s", std::strerror(errno));
    }
    return db_status;
}

int d_syncfiles() {
    return d_isyncfiles(-1);
}

// ---- file statistics ------------------------------------------------------------------------

int d_getdbfilestats(const char* name, DbFileStats* stats) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 552, nullptr);
    if (name == nullptr || stats == nullptr) return dberr_code(DBE_INVALID_POINTER, 552, nullptr);
    int fno = -1;
    // The full stored name is tried first, then the part after the last slash, so an exact match
    // wins over a base name that occurs in several directories.
    for (int i = 0; i < g.size_ft && fno < 0; ++i) {
        if (std::strcmp(g.file_table[i].name, name) == 0) fno = i;
    }
    for (int i = 0; i < g.size_ft && fno < 0; ++i) {
        const char* base = std::strrchr(g.file_table[i].name, '/');
        if (std::strcmp(base != nullptr ? base + 1 : g.file_table[i].name, name) == 0) fno = i;
    }
    if (fno < 0) return dberr_code(DBE_INVALID_FILE, 552, "%s", name);
    const FileEntry& f = g.file_table[fno];
    bool key = f.type == KEY_FILE;
    if (ensure_open(fno) != 0) return db_status;
    struct stat st;
    if (fio_fstat(f.desc, &st) != 0)
        return dberr_code(DBE_READ, 552, "%s: %s", f.name, std::strerror(errno));
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    // Walk the delete chain; a chain longer than the file can hold loops.
    int64_t freed = 0;
    int64_t at = g.pgzero[fno].dchain;
    const int64_t none = key ? -1 : 0;
    while (at != none) {
        // There are at most next - 1 numbers to free, so counting up to next proves a loop. A
        // damaged chain gives a warning and the statistics use the links counted so far, rather
        // than failing the call.
        if (at < 1 || at >= next || freed >= next) {
            dbout_code(key ? 551 : 550, kSeverityWarning,
                       key ? "Bad deleted node (%ld)\n" : "Bad deleted rec (%ld)\n",
                       static_cast<long>(at));
            break;
        }
        int entry;
        int64_t link;
        if (key) {
            // The walk goes through the cache and can evict other pages, so it may be costly for a
            // long chain.
            if (findpg(fno, at, true, &entry) != 0) return db_status;
            link = get_le64s(pc.data.pages[entry].buff + kFreeNodeLinkOffset);
        } else {
            unsigned char* p = nullptr;
            if (slot_entry(fno, at, &entry, &p) != 0) return db_status;
            if (get_le16s(p) >= 0) {
                dbout_code(550, kSeverityWarning, "Bad deleted rec (%ld)\n", static_cast<long>(at));
                break;
            }
            link = get_le64s(p + 2);
        }
        ++freed;
        at = link;
    }
    stats->kind = key ? 2 : 1;
    stats->file_size = static_cast<int64_t>(st.st_size);
    // next - 1 numbers were given out: with next 42 and 3 on the delete chain, 38 are in use.
    stats->in_use = next - 1 - freed;
    stats->max_count = next_limit(f);
    return db_status;
}
