// The query side's checked allocator.
//
// Every structure the query side allocates (catalogue, views, field statements, macros, the parsed
// query) comes from q_alloc/q_calloc and goes back through q_free. The allocator has three modes,
// chosen by qtrace before the first allocation (command-line option -q):
//   0  plain malloc/free, nothing tracked;
//   1  checked: each block gets two guard bytes (0xFF) after its end and is entered in a table of
//      47 hash buckets (address modulo 47), each a chain of elements of 10 entries; q_free warns
//      about overwritten guard bytes and ignores blocks it never handed out;
//   2  checked and keeping freed blocks: q_free keeps the block and a copy of its contents, warns
//      about a second release, and q_chkfree warns about blocks changed after release.
// Warnings go to standard output:
//   "WARNING freed a null pointer", "WARNING overwrite, addr: %lx",
//   "WARNING freeing free ptr, addr: %lx", "WARNING block chgd after free, addr: %lx".
// q_chkfree releases every tracked block and the table (used at the end of the session).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int hashsize = 47;    // buckets of the block table
inline constexpr int bucketsize = 10;  // entries per chain element
inline constexpr int kAllocGuardBytes = 2;

struct AllocEntry {
    int32_t size;   // requested size + 2 guard bytes
    void* address;  // the block handed out
    void* copy;     // mode 2: copy of the block made when it was released, else null
};

struct AllocChain {
    AllocChain* next;
    int32_t used;  // entries in use
    AllocEntry entries[bucketsize];
};

// All allocator state; reset only through q_chkfree.
struct AllocatorState {
    int32_t qtrace = 1;              // 0 plain, 1 checked, 2 checked and keeping freed blocks
    AllocChain** ptrhash = nullptr;  // hashsize chain heads, made on first use
    int64_t tot_alloc = 0;           // tracked allocations made
    int64_t qmemory = 0;             // bytes held, including the bookkeeping
};

extern AllocatorState q_allocator;

// Allocates size bytes; null when size is too large (above INT32_MAX - 2) or memory is short.
[[nodiscard]] void* q_alloc(std::size_t size);
// Allocates count * size zero-filled bytes; null when the product overflows the 32-bit size of
// the block table, or memory is short.
[[nodiscard]] void* q_calloc(std::size_t count, std::size_t size);
// Releases a block from q_alloc/q_calloc (see the modes above). A null block prints a warning.
void q_free(void* block);
// Checks and releases every tracked block (nothing in mode 0).
void q_chkfree();

// Copies a NUL-terminated text into a new block (null text or no memory: null).
[[nodiscard]] char* q_strdup(const char* text);
// Copies at most n characters of text into a new NUL-terminated block.
[[nodiscard]] char* q_strndup(const char* text, std::size_t n);

// Number of blocks currently tracked (modes 1 and 2; 0 in mode 0). For tests and diagnostics.
int64_t q_tracked_blocks();
