// The per-user overflow file: inside a transaction, changed pages that already existed when the
// transaction began are saved here instead of overwriting the database files; after the commit
// point they are copied home (o_update), and after a crash recovery copies them again (recovery.h).
//
// File: the DBLOG value when it names a file; otherwise the DBLOG directory (or the current
// directory) followed by the user id and ".log"; DBWDIR applied. Little-endian:
//
//   OFFSET            SIZE      DESCRIPTION
//        0               2      number of database files n
//        2               4      journal transaction id (0 when the journal is not in use)
//        6        n x 1027      per file: page size (2), name without the DBWDIR prefix (1025)
//   6+n*1027        n x 32      per file: pages at first change (int64), region offset (int64,
//                               0 = none), page-zero-written flag (int64), 8 bytes unused
//   then                        one region per changed file, then the saved pages
//
// A file's region: a bitmap of 4 x ceil(ceil(P/128)/32) bytes (bit 31 - (k mod 32) of 32-bit
// word k/32 set when index page k exists), then ceil(P/128) index pages of 1024 bytes (entry j of
// index page k: the overflow offset (int64) of database page 128k + j + 1, 0 = not saved), then
// the file's 20-byte page-zero header. P is the file's page count when the transaction first
// changed it: data files (next slot - 2) / slots per page + 1, key files next node - 1.
//
// Invariants:
//   1. Only pages 1..P are ever saved here; a page beyond P did not exist before the transaction
//      and is written to the database file itself (nothing refers to it until page zero, which
//      is saved here, is copied home).
//   2. o_flush writes the descriptors, bitmaps and index pages and then syncs the file; it runs
//      before the overflow file's name enters the TAF, so a TAF entry always names a whole file.
//   3. Saved pages are written at fixed offsets, whole: copying them home twice gives the same
//      database files.
//
// The index pages of a transaction are kept in memory (one 1024-byte buffer per index page that
// holds a saved page) and written by o_flush.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

inline constexpr int kOverflowNameSize = 1025;
inline constexpr int kOverflowFileEntrySize = 2 + kOverflowNameSize;  // 1027
inline constexpr int kOverflowDescSize = 32;
inline constexpr int kOverflowHeaderSize = 6;
inline constexpr int kOverflowIndexPage = 1024;
inline constexpr int kOverflowIndexEntries = 128;
inline constexpr int kOverflowPageZeroSize = 20;
inline constexpr int64_t kOverflowBitmapLimit = (int64_t{1} << 31) - 2;

// Overflow state of one database file in the running transaction.
struct OverflowFileDesc {
    int64_t pages = 0;   // P; meaningful while region != 0
    int64_t region = 0;  // offset of the region, 0 = the file is not changed
    int64_t pz_written = 0;
    std::vector<unsigned char> bitmap;
    struct IndexPage {
        unsigned char bytes[kOverflowIndexPage];
        bool dirty;
    };
    std::map<int64_t, IndexPage> index;  // index pages by number k
};

struct OverflowState {
    std::string name;  // full name (DBWDIR applied); empty before o_setup
    int fd = -1;
    int files = 0;  // database files described by the header
    std::vector<OverflowFileDesc> desc;
    int64_t saved_pages = 0;  // pages written to the overflow file in this transaction
};

extern OverflowState overflow_state;

// Sizes of a region for a file of P pages.
int64_t o_index_pages(int64_t pages);
int64_t o_bitmap_size(int64_t pages);

// At open: forms the name and sizes the descriptors; nothing is written.
[[nodiscard]] int o_setup();
// At transaction begin, end and abort: creates the file the first time (with its header), clears
// overflow mode and every descriptor.
[[nodiscard]] int o_init();
// When a transaction first changes file fno: its page count and region.
[[nodiscard]] int o_fileinit(int fno);
// Overflow offset of a saved page, else 0.
int64_t o_search(int fno, int64_t page);
// Writes a changed page. *home is set when the page lay beyond the file's end at the first change
// and was written to the database file instead (it is then clean). Returns 0 or a status.
[[nodiscard]] int o_write(int fno, int64_t page, const unsigned char* buffer, int page_size,
                          int64_t* ovfloc, bool* home);
// Reads a saved page from its overflow offset.
[[nodiscard]] int o_read(int64_t offset, unsigned char* buffer, int page_size);
[[nodiscard]] int o_pzwrite(int fno);
[[nodiscard]] int o_flush();
[[nodiscard]] int o_update();
int64_t o_pages(int fno);
bool o_has_region(int fno);
void o_free(int dbn);
void o_close();
// The overflow file name as it goes into the TAF and the lock table (DBWDIR removed).
std::string o_taf_name();

// Test hook: called by o_update after each page copied home, with the number copied so far and
// the total to copy (crash tests stop the process midway).
using OverflowCopyHook = void (*)(int64_t copied, int64_t total);
void o_set_copy_hook(OverflowCopyHook hook);
