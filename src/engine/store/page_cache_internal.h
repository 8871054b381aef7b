// What the files of the page cache (page_cache.cc, page_io.cc, page_zero.cc, page_overflow.cc)
// share and nobody else uses: the helpers each of them calls in the others. Not for other
// components; they go through page_cache.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/io/db_global.h"
#include "engine/store/page_cache.h"

namespace page_cache_internal {

inline constexpr uint64_t kSlotMask = (uint64_t{1} << 56) - 1;

inline PageCacheState& pc = page_cache;
inline DbGlobal& g = db_global;

int o_fileinit_hook(int fno);
int journal_image(int fno, int64_t offset, const unsigned char* data, size_t size, uint16_t code);
int journal_page_image(int fno, int64_t page, const unsigned char* data, int size);
uint32_t now32();
// Division by the slots per page without a divide instruction: for a divisor n from 2 to
// 2^32 - 1 and any 32-bit s, s / n is the upper 64 bits of s * ceil(2^64 / n). One slot per page
// (whose ceiling does not fit 64 bits) gets no multiplier (slots 0) and is divided as before.
inline PageCacheState::SlotDivisor slot_divisor(int slots) {
    if (slots < 2) return {};
    const auto n = static_cast<uint32_t>(slots);
    return {n, UINT64_MAX / n + 1};
}
inline uint32_t slot_quotient(uint32_t s, uint64_t magic) {
    return static_cast<uint32_t>((static_cast<unsigned __int128>(magic) * s) >> 64);
}

inline bool is_key_file(int fno) {
    return g.file_table[fno].type == KEY_FILE;
}
inline bool shared_open() {
    return g.dbopen == 1;
}
bool holds_read(int fno);
bool holds_write(int fno);
bool holds_exclusive(int fno);
int check_write_lock(int fno, int id_outside, int id_unlocked);
int refuse_read_only(int id);
bool page_busy(const PageEntry& e);
void set_modified(PageEntry& e);
void clear_modified(PageEntry& e);
void add_hold(PageEntry& e);
void drop_hold(PageEntry& e);
int data_buckets();
int hash_bucket(bool index_table, int file, int64_t page);
void size_hash(int pages);
LookupEntry& lookup_at(int link);
int link_of(const PageTable& t, int i);
void reset_memo();
int unhash(PageTable& t, int i);
void forget_entry(PageTable& t, int i);
void free_table(PageTable& t);
int create_table(PageTable& t, int size, int buffer_size, int first_id, bool lazy);
int check_geometry(int fno);
int64_t max_page(const FileEntry& f);
int64_t next_limit(const FileEntry& f);
void mark_referenced(int fno);
int after_io(int fno);
int ensure_open(int fno);
int dio_out(int i);
int dio_out_run(int i);
int overflow_write(int i, bool* home);
int overflow_out(int i);
bool fresh_page(int fno, int64_t page);
int read_page(int fno, int64_t page, unsigned char* buffer);
int read_run(int fno, int64_t first, unsigned char* const* buffers, int count, int* whole);
int cached_entry(int file, int64_t page);
int findpg(int file, int64_t page, bool load, int* out);
int slot_entry(int fno, int64_t slot, int* entry, unsigned char** ptr);
int write_page_zero(int fno);

}  // namespace page_cache_internal
