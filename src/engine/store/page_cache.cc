// The page cache: lookup by hash with a one-entry memo, clock replacement of pages, the page
// tables, record reads and writes through the cache, the pages of the working key file, record
// lock bits, discarding, statistics.
#include "engine/store/page_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/store/page_cache_internal.h"

PageCacheState page_cache;
PageImageHook page_image_hook;

using namespace page_cache_internal;

namespace page_cache_internal {

// ---- small helpers --------------------------------------------------------------------------

uint32_t now32() {
    return static_cast<uint32_t>(std::time(nullptr));
}

// Locks of this process on file fno (only meaningful in shared mode).
bool holds_read(int fno) {
    if (g.file_table[fno].flags & STATIC_FILE) return true;
    if (g.app_locks != nullptr && g.app_locks[fno] != 0) return true;
    return g.excl_locks != nullptr && g.excl_locks[fno] > 0;
}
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

bool page_busy(const PageEntry& e) {
    return e.modified || e.holdcnt > 0;
}

void set_modified(PageEntry& e) {
    if (!page_busy(e)) pc.no_modheld++;
    e.modified = 1;
}
void clear_modified(PageEntry& e) {
    e.modified = 0;
    if (!page_busy(e)) pc.no_modheld--;
}
void add_hold(PageEntry& e) {
    if (!page_busy(e)) pc.no_modheld++;
    e.holdcnt++;
}
void drop_hold(PageEntry& e) {
    e.holdcnt--;
    if (!page_busy(e)) pc.no_modheld--;
}

int data_buckets() {
    return static_cast<int>(pc.hash.size()) - kIndexHashBuckets;
}

// Fibonacci hashing of (file, page): neighbouring pages of one file land far apart.
int hash_bucket(bool index_table, int file, int64_t page) {
    uint64_t key = static_cast<uint64_t>(page) * 0x9E3779B97F4A7C15ULL +
                   static_cast<uint64_t>(static_cast<uint32_t>(file)) * 0xC2B2AE3D27D4EB4FULL;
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

void reset_memo() {
    pc.last_file = -1;
    pc.last_page = -1;
    pc.last_lookup = -1;
    for (PageCacheState::RecentPage& r : pc.recent) r = PageCacheState::RecentPage{};
}

[[gnu::always_inline]] inline PageCacheState::RecentPage& recent_slot(int file, int64_t page) {
    const uint64_t h = static_cast<uint64_t>(page) + static_cast<uint64_t>(file) * 5;
    return pc.recent[h & (PageCacheState::kRecentPages - 1)];
}

// Lookup i of the data table leaves its hash chain: no memo may name it any more.
void forget_recent(int i) {
    for (PageCacheState::RecentPage& r : pc.recent) {
        if (r.lookup == i) r = PageCacheState::RecentPage{};
    }
}

// Removes lookup i of table t from its hash chain. Returns -901 when the chain is broken.
int unhash(PageTable& t, int i) {
    LookupEntry& l = t.lookups[i];
    if (&t == &pc.data) forget_recent(i);
    if (l.file < 0) return 0;
    int bucket = hash_bucket(&t == &pc.index, l.file, l.pageno);
    int me = link_of(t, i);
    int* link = &pc.hash[bucket];
    bool found = false;
    int guard = pc.data.size + pc.index.size + 1;
    while (*link >= 0 && guard-- > 0) {
        LookupEntry& other = lookup_at(*link);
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

void forget_entry(PageTable& t, int i) {
    LookupEntry& l = t.lookups[i];
    PageEntry& e = t.pages[i];
    if (l.file >= 0) {
        (void)unhash(t, i);
        if (&t == &pc.data && pc.last_lookup == i) reset_memo();
    }
    l.file = -1;
    l.pageno = -1;
    l.hash_link = -1;
    if (&t == &pc.data && page_busy(e)) pc.no_modheld--;
    e.modified = 0;
    e.holdcnt = 0;
    e.recently_used = 0;
    e.ovfloc = 0;
}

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
    t.pages = static_cast<PageEntry*>(std::calloc(static_cast<size_t>(size), sizeof(PageEntry)));
    if (t.pages == nullptr) return dberr_code(DBE_NO_MEMORY, first_id, nullptr);
    t.lookups =
        static_cast<LookupEntry*>(std::calloc(static_cast<size_t>(size), sizeof(LookupEntry)));
    if (t.lookups == nullptr) return dberr_code(DBE_NO_MEMORY, first_id + 1, nullptr);
    t.size = size;
    t.hand = 0;
    t.chain_head = -1;
    t.buffer_size = buffer_size;
    for (int i = 0; i < size; ++i) {
        t.pages[i].lookup = static_cast<uint16_t>(i);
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
    int64_t need =
        (f.type == KEY_FILE ? 14 : kPageTimeSize) + static_cast<int64_t>(f.slots) * f.slot_size;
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
        int64_t byoff = INT64_MAX / f.page_size;
        return byoff < kMaxSlotNumber ? byoff : kMaxSlotNumber;
    }
    int64_t pages = INT64_MAX / f.page_size - 1;
    int64_t byoff = pages > INT64_MAX / f.slots ? INT64_MAX : pages * f.slots;
    return byoff < kMaxSlotNumber ? byoff : kMaxSlotNumber;
}

void mark_referenced(int fno) {
    int fd = g.file_table[fno].desc;
    if (fd >= 0 && g.open_slots != nullptr && fd <= g.open_slot_list_size) {
        g.open_slots[fd].referenced = 1;
    }
}

// Puts entry i of table t on its in-use chain the first time it holds a page.
void chain_in(PageTable& t, int i) {
    LookupEntry& l = t.lookups[i];
    if (l.in_use_chain) return;
    l.in_use_chain = true;
    l.prev = -1;
    l.next = t.chain_head;
    if (t.chain_head >= 0) t.lookups[t.chain_head].prev = i;
    t.chain_head = i;
}

// Makes the buffer of e hold at least size bytes (its page kept); false when memory is short.
bool fit_buffer(PageEntry& e, int size) {
    if (e.buff_size >= size) return true;
    auto* bigger = static_cast<unsigned char*>(std::realloc(e.buff, static_cast<size_t>(size)));
    if (bigger == nullptr) return false;
    e.buff = bigger;
    e.buff_size = size;
    return true;
}

// The entry of the data table holding (file, page), or -1; nothing of the cache changes.
int cached_entry(int file, int64_t page) {
    int guard = pc.data.size + pc.index.size + 1;
    for (int link = pc.hash[hash_bucket(false, file, page)]; link >= 0 && guard-- > 0;) {
        const LookupEntry& l = lookup_at(link);
        if (link < pc.data.size && l.file == file && l.pageno == page) return link;
        link = l.hash_link;
    }
    return -1;
}

bool cached(int file, int64_t page) {
    return cached_entry(file, page) >= 0;
}

// The next entry the clock gives up without a write: neither held nor changed, and not used
// since the hand last passed it. *steps bounds the entries the hand may pass (one turn of the
// table for a whole read-ahead, so that no entry taken for it comes round again); -1 when none.
int clean_victim(PageTable& t, int* steps) {
    while (*steps > 0) {
        --*steps;
        const int i = t.hand;
        PageEntry& e = t.pages[i];
        t.hand = (t.hand + 1) % t.size;
        if (e.holdcnt > 0 || e.modified) continue;
        if (e.recently_used) {
            e.recently_used = 0;
            continue;
        }
        return i;
    }
    return -1;
}

// Whether a miss of `page` of data file `file` reads pages after it in the same read: in a scan
// by record type, or when the miss falls on the page after the pages the last miss brought in.
// Never inside a transaction that keeps pages in the overflow file, nor in shared mode without
// a lock of this process on the file (only a lock keeps other processes from changing the pages
// read ahead before they are used), nor for a page allocated since page 0 was read.
bool read_ahead_wanted(int file, int64_t page) {
    if (page < 1 || is_key_file(file) || file == g.ov_file) return false;
    if (!pc.scanning && !(pc.seq_file == file && pc.seq_next == page)) return false;
    if (trans_active() && (g.ov_initialized || g.ov_mode)) return false;
    if (g.db_multi && g.db_open_mode == 's' && !holds_read(file)) return false;
    if (g.pgzero == nullptr || file >= pc.files_sized || g.pgzero[file].next < 2) return false;
    return !fresh_page(file, page);
}

// Takes entries of the data table for the pages after `page` of data file `file` that a miss of
// it reads at once: the pages up to the last one holding a slot in use, that are not cached
// (a cached page may be changed and is never read over) and were not allocated since page 0
// was read, as far as clean entries are found. Each entry taken is emptied; returns how many,
// ahead[k] for page + 1 + k.
int take_ahead(int file, int64_t page, int* ahead) {
    if (!read_ahead_wanted(file, page)) return 0;
    PageTable& t = pc.data;
    const int window = std::min(kReadAheadPages, t.size / kReadAheadShare);
    const FileEntry& f = g.file_table[file];
    const int64_t last = std::min(slot_page(f, g.pgzero[file].next - 1), max_page(f));
    int steps = t.size - 1;
    int taken = 0;
    for (int64_t p = page + 1; taken + 1 < window && p <= last; ++p) {
        if (cached(file, p) || fresh_page(file, p)) break;
        const int i = clean_victim(t, &steps);
        if (i < 0 || !fit_buffer(t.pages[i], f.page_size)) break;
        forget_entry(t, i);
        chain_in(t, i);
        ahead[taken++] = i;
    }
    return taken;
}

// Finds (file, page) in the data table (index false) or the index table; with load, a miss
// reads the page into a victim entry. Returns 0 and the entry index, DB_NOT_FOUND without load,
// or an error status.
// The lookup of findpg through the two memos, the path of almost every call: true and *out
// when (file, page) is found there (counted as an access, a memo hit of the last page as
// redundant too); false, with nothing counted, else.
[[gnu::always_inline]] inline bool memo_lookup(int file, int64_t page, int* out) {
    if (pc.last_lookup >= 0 && pc.last_file == file && pc.last_page == page) {
        pc.accesses++;
        pc.redundant++;
        pc.data.pages[pc.last_lookup].recently_used = 1;
        *out = pc.last_lookup;
        return true;
    }
    const PageCacheState::RecentPage& recent = recent_slot(file, page);
    if (recent.lookup >= 0 && recent.file == file && recent.page == page) {
        const int link = recent.lookup;
        pc.accesses++;
        pc.data.pages[link].recently_used = 1;
        pc.last_file = file;
        pc.last_page = page;
        pc.last_lookup = link;
        *out = link;
        return true;
    }
    return false;
}

// findpg past the memos: the walk of the hash chain, then with load the read of a miss.
[[gnu::noinline]] int findpg_chain(int file, int64_t page, bool load, int* out) {
    PageTable& t = pc.data;
    pc.accesses++;
    PageCacheState::RecentPage& recent = recent_slot(file, page);
    int bucket = hash_bucket(false, file, page);
    int guard = pc.data.size + pc.index.size + 1;
    for (int link = pc.hash[bucket]; link >= 0 && guard-- > 0;) {
        LookupEntry& l = lookup_at(link);
        if (link < pc.data.size && l.file == file && l.pageno == page) {
            pc.data.pages[link].recently_used = 1;
            pc.last_file = file;
            pc.last_page = page;
            pc.last_lookup = link;
            recent = PageCacheState::RecentPage{file, link, page};
            *out = link;
            return 0;
        }
        link = l.hash_link;
    }
    if (!load) return DB_NOT_FOUND;

    pc.misses++;
    if (pc.callback != nullptr) pc.callback(pc.callback_handle, CACHE_EVENT_MISS, file, page);
    int64_t ovfloc = 0;
    if (trans_active() && g.ov_initialized && file != g.ov_file) ovfloc = o_search(file, page);
    if (trans_active() && pc.no_modheld >= t.size) g.ov_mode = 1;

    // Clock over the page table.
    int victim = -1;
    for (int step = 0; step < 2 * t.size && victim < 0; ++step) {
        int i = t.hand;
        PageEntry& e = t.pages[i];
        t.hand = (t.hand + 1) % t.size;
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
            bool may_write = !trans_active() && (!shared_open() || holds_exclusive(efile));
            if (!may_write) continue;
            if (dio_out_run(i) != 0) return db_status;
            clear_modified(e);
            victim = i;
        } else {
            if (!trans_active() && (!shared_open() || holds_exclusive(efile))) {
                if (dio_out(i) != 0) return db_status;
            } else if (overflow_out(i) != 0) {
                return db_status;
            }
            clear_modified(e);
            victim = i;
        }
    }
    if (victim < 0) return dberr_code(DBE_PAGE_FAULT, 43, nullptr);

    PageEntry& e = t.pages[victim];
    LookupEntry& l = t.lookups[victim];
    if (l.file >= 0) {
        if (unhash(t, victim) != 0) return db_status;
        if (pc.last_lookup == victim) reset_memo();
    }
    chain_in(t, victim);
    l.file = static_cast<int16_t>(file);
    l.pageno = page;
    e.recently_used = 1;
    e.ovfloc = ovfloc;

    const FileEntry& f = g.file_table[file];
    int status = fit_buffer(e, f.page_size) ? 0 : dberr_code(DBE_NO_MEMORY, 14, nullptr);
    int ahead[kReadAheadPages];
    int taken = 0;  // entries taken for the pages after this one
    int kept = 0;   // of them, those read whole
    if (status == 0 && ovfloc == 0) taken = take_ahead(file, page, ahead);
    if (status == 0) {
        if (ovfloc != 0) {
            status = o_read(ovfloc, e.buff, f.page_size);
        } else if (taken > 0) {
            unsigned char* buffers[kReadAheadPages];
            buffers[0] = e.buff;
            for (int k = 0; k < taken; ++k) buffers[k + 1] = t.pages[ahead[k]].buff;
            int whole = 0;
            status = read_run(file, page, buffers, taken + 1, &whole);
            // Short of this page (the end of the file): the single read decides what it is.
            if (status == 0 && whole == 0) status = read_page(file, page, e.buff);
            if (status == 0 && whole > 1) kept = whole - 1;
        } else {
            status = read_page(file, page, e.buff);
        }
    }
    if (status != 0) {
        l.file = -1;
        l.pageno = -1;
        e.recently_used = 0;
        e.ovfloc = 0;
        return status;
    }
    // The pages read ahead join the cache as if each had been read by a miss of its own; the
    // entries not filled stay empty.
    for (int k = 0; k < kept; ++k) {
        const int i = ahead[k];
        LookupEntry& al = t.lookups[i];
        al.file = static_cast<int16_t>(file);
        al.pageno = page + 1 + k;
        t.pages[i].recently_used = 1;
        const int b = hash_bucket(false, file, al.pageno);
        al.hash_link = pc.hash[b];
        pc.hash[b] = i;
    }
    l.hash_link = pc.hash[bucket];
    pc.hash[bucket] = victim;
    pc.last_file = file;
    pc.last_page = page;
    pc.last_lookup = victim;
    recent_slot(file, page) = PageCacheState::RecentPage{file, victim, page};
    if (!is_key_file(file)) {
        pc.seq_file = file;
        pc.seq_next = page + 1 + kept;
    }
    *out = victim;
    return 0;
}

int findpg(int file, int64_t page, bool load, int* out) {
    if (memo_lookup(file, page, out)) return 0;
    return findpg_chain(file, page, load, out);
}

// The reports of decode and check_slot, kept out of the way of the reads that pass.
[[gnu::noinline]] static int decode_error(DB_ADDR dba, int id_file, int id_slot) {
    int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft) {
        return dberr_code(DBE_SYSTEM, id_file, "file %d is not a file of the database", rel);
    }
    return dberr_code(DBE_INVALID_ADDRESS, id_slot, "file %d is a key file", rel);
}

[[gnu::noinline]] static int slot_error(int fno, int64_t slot, int64_t next, int id) {
    if (next < 1) return db_status;
    return dberr_code(DBE_INVALID_ADDRESS, id, "slot %lld of %s (next slot %lld)",
                      static_cast<long long>(slot), g.file_table[fno].name,
                      static_cast<long long>(next));
}

// Global file number and slot of an address of the current database, with the checks of
// dio_read / dio_write.
static inline int decode(DB_ADDR dba, int id_file, int id_slot, int* fno, int64_t* slot) {
    const int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table != nullptr && rel < g.curr_db_table->Size_ft) {
        const int file = rel + g.curr_db_table->ft_offset;
        if (!is_key_file(file)) {
            *fno = file;
            *slot = static_cast<int64_t>(dba & kSlotMask);
            return 0;
        }
    }
    return decode_error(dba, id_file, id_slot);
}

static inline int check_slot(int fno, int64_t slot, int id) {
    // Page 0 of a file of the open databases is read once; its next slot is kept in pgzero.
    const int64_t known = g.pgzero != nullptr ? g.pgzero[fno].next : 0;
    const int64_t next = known > 0 ? known : dio_pznext(fno);
    if (next >= 1 && slot >= 1 && slot < next) return 0;
    return slot_error(fno, slot, next, id);
}

// The slot of a record of global data file fno, with its page entry. A slot on the page of the
// last lookup is found there without a division (the walks of sets and scans stay on one page
// for many calls); it counts as findpg's memo hit.
int slot_entry(int fno, int64_t slot, int* entry, unsigned char** ptr) {
    const FileEntry& f = g.file_table[fno];
    if (pc.last_lookup >= 0 && pc.last_file == fno) {
        const int64_t k = slot - ((pc.last_page - 1) * f.slots + 1);
        if (k >= 0 && k < f.slots) {
            pc.accesses++;
            pc.redundant++;
            PageEntry& e = pc.data.pages[pc.last_lookup];
            e.recently_used = 1;
            *entry = pc.last_lookup;
            *ptr = e.buff + kPageTimeSize + static_cast<int>(k) * f.slot_size;
            return 0;
        }
    }
    // A multiply by the file's divisor where the slot fits 32 bits, else the 32-bit division
    // (the 64-bit one is several times slower still).
    int64_t page;
    int k;
    if (static_cast<uint64_t>(slot - 1) <= UINT32_MAX) {
        const uint32_t s = static_cast<uint32_t>(slot - 1), n = static_cast<uint32_t>(f.slots);
        const bool known = static_cast<size_t>(fno) < pc.divisors.size() &&
                           pc.divisors[static_cast<size_t>(fno)].slots == n;
        const uint32_t q =
            known ? slot_quotient(s, pc.divisors[static_cast<size_t>(fno)].magic) : s / n;
        page = q;
        k = static_cast<int>(s - q * n);
    } else {
        page = (slot - 1) / f.slots;
        k = static_cast<int>(slot - 1 - page * f.slots);
    }
    if (!memo_lookup(fno, page + 1, entry) && findpg_chain(fno, page + 1, true, entry) != 0)
        return db_status;
    *ptr = pc.data.pages[*entry].buff + kPageTimeSize + k * f.slot_size;
    return 0;
}

}  // namespace page_cache_internal

// ---- set-up and teardown --------------------------------------------------------------------

void page_cache_reset() {
    free_table(pc.data);
    free_table(pc.index);
    std::free(pc.cond_index);
    int dbpgs = pc.db_pgtab_sz, ixpgs = pc.ix_pgtab_sz;
    pc = PageCacheState{};
    pc.db_pgtab_sz = dbpgs;
    pc.ix_pgtab_sz = ixpgs;
    pc.data.chain_head = pc.index.chain_head = -1;
    pc.working_file = -1;
    reset_memo();
    size_hash(0);
}

int dio_setpages(int dbpgs, int ixpgs) {
    if (pc.created) return DBE_SETPAGES;
    pc.db_pgtab_sz =
        dbpgs < kMinDataPages ? kMinDataPages : (dbpgs > kMaxCachePages ? kMaxCachePages : dbpgs);
    pc.ix_pgtab_sz =
        ixpgs < kMinIndexPages ? kMinIndexPages : (ixpgs > kMaxCachePages ? kMaxCachePages : ixpgs);
    return 0;
}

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
    pc.divisors.resize(static_cast<size_t>(g.size_ft));
    for (int fno = 0; fno < g.size_ft; ++fno)
        pc.divisors[static_cast<size_t>(fno)] = slot_divisor(g.file_table[fno].slots);
    if (!pc.created) {
        int dbpgs = pc.db_pgtab_sz > 0 ? pc.db_pgtab_sz : kDefaultDataPages;
        int ixpgs = pc.ix_pgtab_sz > 0 ? pc.ix_pgtab_sz : kDefaultIndexPages;
        int bufsize = g.page_size_max;
        for (int fno = 0; fno < g.size_ft; ++fno) {
            if (g.file_table[fno].page_size > bufsize) bufsize = g.file_table[fno].page_size;
        }
        if (bufsize < kPageZeroHeaderSize) bufsize = kIndexPageSize;
        size_hash(dbpgs);
        if (create_table(pc.data, dbpgs, bufsize, 12, true) != 0 ||
            create_table(pc.index, ixpgs, kIndexPageSize, 12, false) != 0) {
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

// ---- records --------------------------------------------------------------------------------

int dba_file(DB_ADDR dba) {
    int rel = static_cast<int>(dba >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft) return -1;
    return rel + g.curr_db_table->ft_offset;
}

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
    rlb_status = (get_le16(p) & RLBMASK) ? DB_RLB_LOCKED : DB_RLB_UNLOCKED;
    *ptr = p;
    return 0;
}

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
        std::memmove(p, data, static_cast<size_t>(g.file_table[fno].slot_size));
    }
    set_modified(e);
    if (release) {
        if (e.holdcnt == 0)
            return dberr_code(DBE_SYSTEM, 30, "page of slot %lld is not held",
                              static_cast<long long>(slot));
        drop_hold(e);
    }
    return 0;
}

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
        if (e.holdcnt > 0) {
            return dberr_code(DBE_SYSTEM, 18, "node %lld is held already",
                              static_cast<long long>(page));
        }
        add_hold(e);
    }
    *ptr = e.buff;
    return 0;
}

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
    put_le16(b, static_cast<uint16_t>((get_le16(b) & ~RLBMASK) | bit));
    if (fio_pwrite_full(f.desc, b, 2, at) != 2) {
        return dberr_code(DBE_WRITE, 41, "record id of slot %lld of %s",
                          static_cast<long long>(slot), f.name);
    }
    g.file_table[fno].flags |= FILE_WRITTEN;
    return after_io(fno);
}

int dio_mark_if_cached(int fno, int64_t page) {
    if (!pc.created) return 0;
    int entry;
    if (findpg(fno, page, false, &entry) != 0) return 0;
    PageEntry& e = pc.data.pages[entry];
    if (!e.modified) set_modified(e);
    return 1;
}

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

void dio_clrfile(int fno) {
    if (!pc.created) return;
    PageTable& t = pc.data;
    for (int i = 0; i < t.size; ++i) {
        if (t.lookups[i].file >= 0 && (fno == -1 || t.lookups[i].file == fno)) forget_entry(t, i);
    }
}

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
        t.lookups[i].scratch = pc.cond_index[file];
        pc.cond_index[file] = i;
    }
}

void dio_clrfile_cond(int fno, uint32_t ts, uint32_t newts) {
    if (fno < 0 || fno >= pc.files_sized || g.file_timestamps == nullptr) return;
    if (g.file_timestamps[fno] < ts && pc.created) {
        if (pc.cond_index != nullptr && fno < pc.cond_index_size) {
            PageTable& t = pc.data;
            int guard = t.size + 1;
            for (int i = pc.cond_index[fno]; i >= 0 && guard-- > 0;) {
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

int d_cachecallback(void (*fn)(void* handle, int event, int file, int64_t page), void* handle) {
    if (db_enter(-2) != 0) return db_status;
    pc.callback = fn;
    pc.callback_handle = handle;
    return db_status;
}
