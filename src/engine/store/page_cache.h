// The page cache: every read and write of a data or key file goes through here.
//
// It maps (file, page) to page buffers, keeps changed pages until they are flushed, bounds the
// number of open descriptors (clock over the open-file slot list of db_global), and allocates
// and frees record slots and key nodes through each file's page 0 and its delete chain.
//
// File layout (data and key files alike): pages of the file's page size; page n starts at byte
// n * page size. All integers little-endian.
//
// Page 0, the file header (only the first 20 bytes are read or written after creation):
//
//   OFFSET SIZE DESCRIPTION
//        0    8 delete chain head (int64): data file: first deleted slot, 0 = none;
//                 key file: first free node, -1 = none
//        8    8 next never-used slot (data file) or node (key file)
//       16    4 timestamp counter (uint32; data files start at 1, key files at 0)
//       20    4 creation time, seconds since the epoch
//       24    4 0
//       28   22 "Orvandel Version 3.20" and its NUL; the rest of the page is zero
//
// Data page (page 1 onward):
//
//   +------------+--------+--------+-----+--------+
//   | write time | slot 1 | slot 2 | ... | slot n |     n = slots per page
//   +------------+--------+--------+-----+--------+
//     4 bytes     slot size each
//
//   Slot s (from 1) is on page (s-1)/n + 1 at byte 4 + ((s-1) mod n) * slot size. A slot starts
//   with its 16-bit record id (bit 14 the record lock bit; negative = deleted, and then the next
//   8 bytes hold the next slot of the delete chain).
//
// Key page (node n is page n, node 1 the root): bytes 0-3 write time, bytes 4-5 key count,
// from byte 6 the node body (key_index.h). A free node keeps the next free node (int64) at 6.
//
// Invariants:
//   1. A page is in at most one lookup entry and then in exactly one hash chain.
//   2. A held page (hold count > 0) is never chosen as a victim.
//   3. A changed page leaves the cache only after it was written (to its file, or inside a
//      transaction to the overflow file), except through dio_clear / dio_clrfile, which discard.
//   4. Nothing is ever written to a file while the read-only option is set, nor to a file of a
//      database opened read-only.
//   6. A page that lies beyond the end of its file is read as a zero page (and the file extended
//      by it) only when all its slots, or its node, were allocated after page 0 was read, in a
//      writable file; any other such read reports -914 (the file was cut short).
//   5. The one-entry memo (last lookup) and the entries of the recent-page memo always name a
//      page that is in the cache (an entry leaving its hash chain leaves them).
//   7. A page read ahead of a miss (findpg) holds what a read of it alone would have given at
//      that moment: only pages not cached are read ahead (a cached page may be changed), into
//      entries neither held nor changed, never a page allocated since page 0 was read, never
//      inside a transaction that keeps pages in the overflow file, and in shared mode only while
//      this process holds a lock on the file (the next lock drops what another process changed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/io/db_global.h"

// ---- geometry and limits -------------------------------------------------------------------
inline constexpr int kPageZeroHeaderSize = 20;  // bytes of page 0 read and written after creation
inline constexpr int kPageZeroVersionOffset = 28;  // version text in page 0
inline constexpr int kPageTimeSize = 4;            // write time at the start of every page
inline constexpr int kKeyNodeCountOffset = 4;      // key node: number of keys
inline constexpr int kFreeNodeLinkOffset = 6;      // free key node: next free node
// Hash buckets: the data pages get a power of two of at least twice the data-page count (and at
// least kMinDataHashBuckets), so that chains stay short however large the cache is made; the
// kIndexHashBuckets buckets after them hold the overflow index pages.
inline constexpr int kMinDataHashBuckets = 1024;
inline constexpr int kIndexHashBuckets = 3;
inline constexpr int kIndexPageSize = 1024;  // overflow index pages
inline constexpr int kDefaultDataPages = 16;
inline constexpr int kMinDataPages = 8;
inline constexpr int kDefaultIndexPages = 4;
inline constexpr int kMinIndexPages = 2;
inline constexpr int kMaxCachePages = 65535;  // lookup indexes are 16-bit
inline constexpr int kEinvalRetries = 5;      // short reads with EINVAL retried
inline constexpr int64_t kMaxSlotNumber = (int64_t{1} << 56) - 2;
// A miss of a data page in a scan, or one in a walk of consecutive pages, brings in up to this
// many pages of the file with one read (64 KB of 4 KB pages: larger reads run slower from the OS
// cache), and never more than a quarter of the data table.
inline constexpr int kReadAheadPages = 16;
inline constexpr int kReadAheadShare = 4;

// Cache callback events.
inline constexpr int CACHE_EVENT_MISS = 0;   // before a missed page is read
inline constexpr int CACHE_EVENT_WRITE = 1;  // after a page was written

using CacheCallback = void (*)(void* handle, int event, int file, int64_t page);

// One page buffer of the data or overflow-index page table.
struct PageEntry {
    int recently_used;  // referenced flag of the clock
    int modified;       // changed since read
    uint16_t holdcnt;   // holds by callers
    uint16_t lookup;    // index of its lookup entry
    int64_t ovfloc;     // offset of the page in the overflow file, 0 = not there
    unsigned char* buff;
    int buff_size;
};

// Lookup entry: which (file, page) a page buffer holds.
struct LookupEntry {
    int16_t file;       // -1 unused
    int64_t pageno;     // -1 unused
    int16_t pg_index;   // its page-table entry
    int next, prev;     // in-use chain (-1 ends)
    int hash_link;      // next entry in the hash bucket (-1 ends)
    int scratch;        // per-file index built by dio_clrfile_cond_prep (-1 ends)
    bool in_use_chain;  // ever held a page
};

// A page table with its lookup table and clock hand.
struct PageTable {
    PageEntry* pages;
    LookupEntry* lookups;
    int size;
    int hand;
    int chain_head;   // in-use chain, most recently first used first
    int buffer_size;  // bytes of every buffer
};

// Everything the page cache owns beyond db_global's page-zero table, file-timestamp table and
// open-file slot list.
struct PageCacheState {
    int db_pgtab_sz;  // data pages (d_setpages), default 16
    int ix_pgtab_sz;  // overflow index pages, default 4
    bool created;     // page tables exist
    PageTable data;
    PageTable index;
    std::vector<int> hash;  // bucket heads: lookup index, -1 empty (data, then index buckets)
    int hash_shift;         // data bucket = 64-bit hash >> hash_shift
    // one-entry memo of the last data-page hit
    int last_file;
    int64_t last_page;
    int last_lookup;  // -1 none
    // A few data-page lookups before the last, by a hash of (file, page) (recent_slot): a load
    // that stores a record, reads its owner and links its set members goes between a few pages
    // for every record, and finds them here without a walk of the hash chains. Each entry names
    // a page in the cache (lookup -1: none), as the one-entry memo does.
    struct RecentPage {
        int file = -1;
        int lookup = -1;
        int64_t page = -1;
    };
    static constexpr int kRecentPages = 8;
    RecentPage recent[kRecentPages];
    int no_modheld;    // data pages changed or held
    int working_file;  // key file of dio_get and friends, -1 none
    int files_sized;   // entries of the page-zero and timestamp tables
    int* cond_index;   // per file: first lookup of the file (dio_clrfile_cond_prep), or null
    int cond_index_size;
    int64_t accesses, redundant, misses;
    bool scanning;  // dio_scanslot under way: pages beyond the end of a file are not created
    // Per file (by global number), what the fresh-page path knows of its length (page_io.cc):
    // file_end the bytes the file holds (-1 not known yet), needed the end of the last page in
    // use (read, handed out fresh or written), first_new the first page past the file's end as
    // first found, used a bit per page from first_new on that is in use. Between needed and
    // file_end lie zero bytes allocated ahead, cut off again when the file is flushed or closed.
    struct FileExtent {
        int64_t file_end = -1;
        int64_t needed = 0;
        int64_t first_new = 0;
        std::vector<uint64_t> used;
    };
    std::vector<FileExtent> extents;
    CacheCallback callback;
    void* callback_handle;
    // Read-ahead (findpg): the data file of the last data-page miss and the page after the last
    // page it brought in; a miss right there is taken for a walk through consecutive pages.
    int seq_file = -1;
    int64_t seq_next = -1;
    // Per data file (by global number), the slots per page and the multiplier that divides by
    // them (page_cache_internal::slot_divisor), set by dio_init: slot_entry turns a slot into
    // its page without a divide instruction. An entry whose slots differ from the file table's
    // (or a file beyond the table) is not used.
    struct SlotDivisor {
        uint32_t slots = 0;
        uint64_t magic = 0;
    };
    std::vector<SlotDivisor> divisors;
};

extern PageCacheState page_cache;

// What a page written home during a transaction is, for the journal of that transaction.
inline constexpr uint16_t kImageCodePage = 1;      // a whole page
inline constexpr uint16_t kImageCodePageZero = 2;  // the header of page zero

// The journal keeps the image of every page (and page-zero header) a transaction writes home
// before its commit point. It lies above the page cache, so it hands the cache this hook
// (tjf_install_hook, installed by d_open); while none is installed nothing is journalled.
// The sink returns 0 or the status of its failure (db_status).
using PageImageSink = int (*)(int fno, int64_t offset, const unsigned char* data, size_t size,
                              uint16_t code);
struct PageImageHook {
    PageImageSink journal = nullptr;
};
extern PageImageHook page_image_hook;

// Resets the cache state to that of a fresh process (frees everything it holds).
void page_cache_reset();

// ---- set-up and teardown -------------------------------------------------------------------
// On success the page-zero and timestamp tables cover every file and the page tables exist;
// on failure -904 and the cache is unchanged.
[[nodiscard]] int dio_init();
void dio_free();
// Sets the page-table sizes for the next dio_init that creates the tables (d_setpages).
// Returns -20 when the tables already exist.
[[nodiscard]] int dio_setpages(int dbpgs, int ixpgs);

// ---- files ---------------------------------------------------------------------------------
[[nodiscard]] int dio_open(int fno);
int dio_close(int fno);
int dio_closelru();

// ---- records (data files) ------------------------------------------------------------------
// On success *ptr points at the slot inside its cached page, valid until the next cache call
// (or, with hold, until dio_release / dio_write with release). On failure *ptr is untouched.
[[nodiscard]] int dio_read(DB_ADDR dba, unsigned char** ptr, int hold);
// Marks the record's page changed; with data copies one slot size of bytes into the slot;
// with release lowers the hold count.
[[nodiscard]] int dio_write(DB_ADDR dba, const unsigned char* data, int release);
int dio_release(DB_ADDR dba, int hold);

// ---- pages of the working file (key files) -------------------------------------------------
void dio_setdef(int fno);
[[nodiscard]] int dio_get(int64_t page, unsigned char** ptr, int hold);
[[nodiscard]] int dio_touch(int64_t page);
int dio_unget(int64_t page);

// ---- record lock bits ----------------------------------------------------------------------
[[nodiscard]] int dio_rrlb(DB_ADDR dba, int16_t* rid);
[[nodiscard]] int dio_wrlb(DB_ADDR dba, int16_t rid);

// ---- page zero -----------------------------------------------------------------------------
[[nodiscard]] int dio_pzread(int fno);
// Next slot or node number; 0 when page 0 could not be read (db_status tells why).
int64_t dio_pznext(int fno);
uint32_t dio_pzgetts(int fno);
uint32_t dio_pzsetts(int fno);
void dio_pzclr();
[[nodiscard]] int dio_pzalloc(int fno, int64_t* number);
[[nodiscard]] int dio_pzdel(int fno, int64_t number);
// Takes count never-used slots of data file fno at once, first..first+count-1, from the file's
// next slot on (the delete chain is left alone), for records placed in a chosen order.
[[nodiscard]] int dio_pzreserve(int fno, int64_t count, int64_t* first);

// ---- flushing and discarding ---------------------------------------------------------------
[[nodiscard]] int dio_flush();
void dio_clear();
// After the commit point (o_update): a saved page that is in the cache is marked changed so the
// following flush writes it home; returns 1 when it was cached, else 0.
int dio_mark_if_cached(int fno, int64_t page);
// Writes a whole page buffer (its first 4 bytes set to the current time) to page `page` of global
// file fno; 0, or -1 with errno set (the caller reports).
int dio_write_home(int fno, int64_t page, unsigned char* buffer);
// fsync every file written since its last sync (whatever option 16 says): the commit syncs the
// database files before the TAF entry is written and before it is removed.
[[nodiscard]] int dio_sync_written();
void dio_clrfile(int fno);
void dio_clrfile_cond_prep();
void dio_clrfile_cond(int fno, uint32_t ts, uint32_t newts);
void dio_upgrade_fdtm(int fno, uint32_t ts);
void dio_ixclear();

// ---- helpers shared with records, sets and the key index -----------------------------------
// Global file number of an address of the current database, or -1 (no report).
int dba_file(DB_ADDR dba);
inline int64_t dba_slot(DB_ADDR dba) {
    return static_cast<int64_t>(dba & ((uint64_t{1} << 56) - 1));
}
// Page and byte offset of a slot of a data file.
inline int64_t slot_page(const FileEntry& f, int64_t slot) {
    return (slot - 1) / f.slots + 1;
}
inline int slot_offset(const FileEntry& f, int64_t slot) {
    return kPageTimeSize + static_cast<int>((slot - 1) % f.slots) * f.slot_size;
}
// The slot of record `slot` of global data file fno (1 <= slot < next, checked by the caller),
// without lock checks: for scans made with the open state treated as exclusive. With hold the
// page is held (dio_release with an address of that file releases it).
[[nodiscard]] int dio_readslot(int fno, int64_t slot, unsigned char** ptr, int hold);
// As dio_readslot without hold, for scans by record type. A sound file holds every page below its
// next-slot number: a page beyond the end of the file is reported as damage (-914), and nothing
// is written.
[[nodiscard]] int dio_scanslot(int fno, int64_t slot, unsigned char** ptr);
// True while a transaction is active.
inline bool trans_active() {
    return db_global.db_trans_id[0] != '\0';
}
inline bool read_only() {
    return (db_global.dboptions & READONLY) != 0;
}
// True when file fno must not be written: the read-only option, or its database was opened
// read-only.
inline bool file_read_only(int fno) {
    return read_only() || (fno >= 0 && fno < db_global.size_ft &&
                           (db_global.file_table[fno].flags & READ_ONLY_FILE) != 0);
}
