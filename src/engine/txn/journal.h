// The transaction journal (TJF) and its file catalogue (TCF): after-images of every change of a
// transaction, written while option 256 is set, for roll-forward after the lock tables were
// rebuilt. Both files live in the DBTAF directory (DBWDIR applied); little-endian.
//
// TJF "orvan.tjf", header (28 bytes, uint32 each), locked with lockf while read or changed:
//
//   OFFSET SIZE DESCRIPTION
//        0    4 magic 0xC0C01EAF
//        4    4 version 3
//        8    4 used length (starts at 28)
//       12    4 used length after the last commit (the committed length: written only once the
//                 entries it counts are synced, so every byte before it is on disk)
//       16    4 transaction counter (the last id handed out)
//       20    4 the counter when the journal was last truncated
//       24    4 id of the last committed transaction
//
// Entry: 12-byte header {transaction id (uint32), size including the header (uint16, even),
// type (uint16), data check (uint16) = 0x1EAF + sum of the payload bytes, header check (uint16)
// = 0x1EAF + id + size + type + data check (all modulo 2^16)}, then the payload:
//
//   1 TJF_START         start time (uint32)
//   2 TJF_ENTRY_CHANGE  byte offset in the file (int64), journal file number (uint16), code of
//                       the changing operation (uint16), the new bytes
//   3 TJF_ENTRY_FILES   pairs {journal file number (uint16), TCF slot (uint16)}
//   4 TJF_ENTRY_COMMIT  none
//   5 TJF_ENTRY_ABORT   none
//
// TCF "orvan.tcf": header {magic 0xC0C01EAC, version 2, used length} (12 bytes), then entries
// {name length n counting the NUL (uint16), check 0xBEEF + the name's bytes (uint16), name and
// NUL}, each (n + 5) rounded down to even bytes long; entry i is TCF slot i.
//
// Crashes: bytes after the committed length that are no sound entry, or an entry there that does
// not fit those before it, end what the journal tells (the cut tail of a crash, ignored); damage
// before it is -925. An append first drops such a tail and zeroes what lies beyond the used
// length. A truncation writes and syncs the empty header before it cuts the file, and the first
// shared opener settles every transaction the TAF names before it truncates the journal that
// decides them; a checkpoint does not truncate while the TAF names one. A journal or catalogue
// without its header is renewed while the TAF names nothing.
//
// What is journalled: every page a transaction writes (to the overflow file or home) as one
// CHANGE of the whole page, and every page-zero header as a CHANGE of its 20 bytes; key nodes are
// pages of their key files and are journalled the same way. The journal id of a transaction is
// taken at d_trbegin and written into the overflow file's header, so that recovery can ask the
// journal whether the transaction committed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/store/page_cache.h"

inline constexpr uint32_t kTjfMagic = 0xC0C01EAF;
inline constexpr uint32_t kTjfVersion = 3;
inline constexpr uint32_t kTjfOldVersion = 1;
inline constexpr int kTjfHeaderSize = 28;
inline constexpr int kTjfOldHeaderSize = 9;
inline constexpr int kTjfEntryHeader = 12;
inline constexpr uint16_t kTjfCheckBase = 0x1EAF;
inline constexpr uint32_t kTcfMagic = 0xC0C01EAC;
inline constexpr uint32_t kTcfVersion = 2;
inline constexpr int kTcfHeaderSize = 12;
inline constexpr int kTcfOldHeaderSize = 13;
inline constexpr int kTcfNameLimit = 1024;
inline constexpr int kTjfLockAttempts = 61;
inline constexpr int64_t kTjfDefaultLimit = int64_t{256} * 1024 * 1024;

enum TjfEntryType : uint16_t {
    TJF_START = 1,
    TJF_ENTRY_CHANGE = 2,
    TJF_ENTRY_FILES = 3,
    TJF_ENTRY_COMMIT = 4,
    TJF_ENTRY_ABORT = 5,
};

// Codes of the changing operations in CHANGE entries (informational).
inline constexpr uint16_t kTjfCodePage = kImageCodePage;
inline constexpr uint16_t kTjfCodePageZero = kImageCodePageZero;

struct TjfState {
    std::vector<unsigned char> buffer;  // entries not yet appended to the journal
    size_t buffer_limit = 0;            // 4 x the largest page size
    std::vector<int> journalled;        // per file: changed in this transaction
    // Outcome of the last roll-forward of this process: transactions replayed and dropped.
    std::set<uint32_t> rolled_committed;
    std::set<uint32_t> rolled_aborted;
    // The end of this process's last append and the truncation it followed (the counter then):
    // entries up to there were found sound, so an append checks only what came after.
    uint32_t sound_to = 0;
    uint32_t sound_generation = 0;
};

extern TjfState tjf_state;

bool journal_on();
uint16_t tjf_data_check(const unsigned char* payload, size_t size);
uint16_t tjf_header_check(uint32_t id, uint16_t size, uint16_t type, uint16_t dcheck);

void tjf_init();
// Hands the page cache the journal's sink for page images (page_image_hook): d_open does it.
void tjf_install_hook();
[[nodiscard]] int tjf_open();
void tjf_close();
// At transaction begin: a new journal id and a buffered TJF_START (only with option 256).
[[nodiscard]] int tjf_begin();
[[nodiscard]] int tjf_start();
// After-image of bytes of file fno at byte offset.
[[nodiscard]] int tjf_journal(int fno, int64_t offset, const unsigned char* data, size_t size,
                              uint16_t code);
[[nodiscard]] int tjf_journal_pg(int fno, int64_t page, const unsigned char* data, int size);
[[nodiscard]] int tjf_save_files();
[[nodiscard]] int tjf_commit();
[[nodiscard]] int tjf_abort();
// Syncs every file of the catalogue and truncates the journal.
[[nodiscard]] int tjf_chkpoint();
// Resets TJF and TCF to empty headers; unless in place the old files are renamed first.
[[nodiscard]] int tjf_truncate(uint32_t id, bool in_place);
[[nodiscard]] int tjf_roll_forward(bool announce);
// Opens the database file of TCF slot (read-write), keeping at most count descriptors open.
[[nodiscard]] int open_db_file(int slot, std::vector<std::string>& names, std::vector<int>& fds,
                               int count, int* fd);
