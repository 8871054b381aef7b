/*
 * Hands out and takes back heap blocks, and in the tracked modes records each one in a hash table
 * so that overruns and misuse can be reported. q_alloc writes the guards and the entry, q_free
 * finds the entry again through find_entry and checks the guards, and q_chkfree walks whatever is
 * left. The calloc and string helpers get their memory from q_alloc. qtrace must keep its value
 * while blocks are out: a block tracked in mode 1 but released in mode 0 would leave an entry for
 * freed memory.
 */
#include "base/allocator.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

AllocatorState q_allocator;

namespace {

// 11 * 24 = 264, a fixed charge rather than sizeof(AllocChain); q_alloc adds it and q_free takes
// the same figure off.
constexpr int64_t kChainBytes = (1 + bucketsize) * 24;  // bookkeeping counted per chain element
constexpr int64_t kTableBytes = hashsize * 8;
constexpr std::size_t kMaxBlock = static_cast<std::size_t>(INT32_MAX) - kAllocGuardBytes;

// 47 is prime, so addresses aligned to 8 or 16 still spread over the buckets; address 96 goes to
// bucket 2.
int bucket_of(const void* block) {
    return static_cast<int>(reinterpret_cast<std::uintptr_t>(block) % hashsize);
}

void print_warning(const char* what, const void* block) {
    std::printf("WARNING %s, addr: %lx\n", what,
                static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(block)));
}

bool make_table() {
    if (q_allocator.ptrhash != nullptr) return true;
    auto** table = static_cast<AllocChain**>(std::calloc(hashsize, sizeof(AllocChain*)));
    if (table == nullptr) return false;
    q_allocator.ptrhash = table;
    // Assigned, not added: the table is made before anything is counted, at first use or after
    // q_chkfree has set the total to 0.
    q_allocator.qmemory = kTableBytes;
    return true;
}

// Finds the entry of block; returns its chain element (and the chain link that points at it).
AllocEntry* find_entry(void* block, AllocChain** out_chain, AllocChain*** out_link) {
    if (q_allocator.ptrhash == nullptr) return nullptr;
    // link trails chain by one step and ends as the bucket head or next field pointing at the
    // element found, so q_free can unlink it without a second search.
    AllocChain** link = &q_allocator.ptrhash[bucket_of(block)];
    for (AllocChain* chain = *link; chain != nullptr; link = &chain->next, chain = chain->next) {
        for (int i = 0; i < chain->used; ++i) {
            if (chain->entries[i].address == block) {
                *out_chain = chain;
                *out_link = link;
                return &chain->entries[i];
            }
        }
    }
    return nullptr;
}

// The stored size includes the guards: a 5-byte request has size 7 and its guards at bytes 5 and
// 6.
bool guards_intact(const AllocEntry& entry) {
    const auto* bytes = static_cast<const unsigned char*>(entry.address);
    return bytes[entry.size - 2] == 0xFF && bytes[entry.size - 1] == 0xFF;
}

}  // namespace

void* q_alloc(std::size_t size) {
    if (size > kMaxBlock) return nullptr;
    // A zero-byte request takes one byte, so null can only mean failure.
    if (q_allocator.qtrace == 0) return std::malloc(size == 0 ? 1 : size);

    const std::size_t total = size + kAllocGuardBytes;
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (block == nullptr) return nullptr;
    block[size] = 0xFF;
    block[size + 1] = 0xFF;
    if (!make_table()) {
        std::free(block);
        return nullptr;
    }

    AllocChain** link = &q_allocator.ptrhash[bucket_of(block)];
    AllocChain* chain = *link;
    // q_free can leave room in the middle of a chain, so the search starts at the head and a new
    // element is appended only when the others are full.
    while (chain != nullptr && chain->used >= bucketsize) {
        link = &chain->next;
        chain = chain->next;
    }
    if (chain == nullptr) {
        chain = static_cast<AllocChain*>(std::calloc(1, sizeof(AllocChain)));
        if (chain == nullptr) {
            std::free(block);
            return nullptr;
        }
        *link = chain;
        q_allocator.qmemory += kChainBytes;
    }
    AllocEntry& entry = chain->entries[chain->used++];
    entry.size = static_cast<int32_t>(total);
    entry.address = block;
    entry.copy = nullptr;
    q_allocator.qmemory += static_cast<int64_t>(total);
    q_allocator.tot_alloc += 1;
    return block;
}

void* q_calloc(std::size_t count, std::size_t size) {
    // The table keeps 32-bit sizes: a product that does not fit is refused rather than wrapped.
    if (size != 0 && count > kMaxBlock / size) return nullptr;
    // Cannot wrap after the test above. Only these bytes are cleared, which leaves the guards
    // behind them intact.
    const std::size_t bytes = count * size;
    void* block = q_alloc(bytes);
    if (block != nullptr) std::memset(block, 0, bytes);
    return block;
}

void q_free(void* block) {
    if (block == nullptr) {
        std::printf("WARNING freed a null pointer\n");
        return;
    }
    if (q_allocator.qtrace == 0) {
        std::free(block);
        return;
    }
    AllocChain* chain = nullptr;
    AllocChain** link = nullptr;
    AllocEntry* entry = find_entry(block, &chain, &link);
    if (entry == nullptr) return;  // not one of ours: leave it alone

    if (!guards_intact(*entry)) print_warning("overwrite", block);
    q_allocator.qmemory -= entry->size;

    if (q_allocator.qtrace == 2) {
        // A non-null copy marks a block as already released. If the copy cannot be allocated, the
        // block is still kept but q_chkfree has nothing to compare.
        if (entry->copy == nullptr) {
            void* copy = std::malloc(static_cast<std::size_t>(entry->size));
            if (copy != nullptr) std::memcpy(copy, block, static_cast<std::size_t>(entry->size));
            entry->copy = copy;
        } else {
            print_warning("freeing free ptr", block);
        }
        return;  // the block is kept so later changes to it can be detected
    }

    *entry = chain->entries[chain->used - 1];
    // The last entry has just filled the gap, so the used entries stay contiguous: releasing entry
    // 3 of 10 moves entry 9 there.
    chain->used -= 1;
    if (chain->used == 0) {
        *link = chain->next;
        std::free(chain);
        q_allocator.qmemory -= kChainBytes;
    }
    std::free(block);
}

void q_chkfree() {
    if (q_allocator.qtrace == 0 || q_allocator.ptrhash == nullptr) return;
    for (int b = 0; b < hashsize; ++b) {
        AllocChain* chain = q_allocator.ptrhash[b];
        while (chain != nullptr) {
            for (int i = 0; i < chain->used; ++i) {
                AllocEntry& entry = chain->entries[i];
                if (q_allocator.qtrace == 2 && entry.copy != nullptr &&
                    std::memcmp(entry.address, entry.copy, static_cast<std::size_t>(entry.size)) !=
                        0) {
                    print_warning("block chgd after free", entry.address);
                }
                std::free(entry.copy);
                std::free(entry.address);
            }
            // Read before the element is freed.
            AllocChain* next = chain->next;
            std::free(chain);
            chain = next;
        }
    }
    std::free(q_allocator.ptrhash);
    q_allocator.ptrhash = nullptr;
    q_allocator.qmemory = 0;
}

char* q_strndup(const char* text, std::size_t n) {
    if (text == nullptr) return nullptr;
    // The length test comes first, so text needs no terminator within n: "abcdef" with n = 3 gives
    // "abc" in 4 bytes.
    std::size_t len = 0;
    while (len < n && text[len] != '\0') ++len;
    auto* copy = static_cast<char*>(q_alloc(len + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

char* q_strdup(const char* text) {
    if (text == nullptr) return nullptr;
    return q_strndup(text, std::strlen(text));
}

// Counts entries, so in mode 2 released blocks are included until q_chkfree.
int64_t q_tracked_blocks() {
    if (q_allocator.ptrhash == nullptr) return 0;
    int64_t count = 0;
    for (int b = 0; b < hashsize; ++b)
        for (const AllocChain* chain = q_allocator.ptrhash[b]; chain != nullptr;
             chain = chain->next)
            count += chain->used;
    return count;
}
