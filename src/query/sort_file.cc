// The sort work file; see sort_file.h.
#include "query/sort_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/records.h"
#include "eval/expr_eval.h"
#include "query/catalogue.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/work_records.h"

SortState qsortstate;

void SortChunkFree::operator()(unsigned char* p) const {
    std::free(p);
}

namespace {

DbGlobal& g() {
    return db_global;
}

// ---- sort entries in memory -----------------------------------------------------------------

// Closes the run file (already unlinked, so it goes with its descriptor) and forgets the runs.
void close_runs(SortState& s) {
    s.run_file.close();
    s.runs.clear();
    s.runs.shrink_to_fit();
    s.heap.clear();
    s.taken.clear();
    s.have_taken = 0;
    s.pending = -1;
    s.merged = s.merged_copy = nullptr;
    s.merged_copy_size = 0;
}

void forget_entries(SortState& s) {
    close_runs(s);
    s.in_memory = 0;
    s.payload = -1;
    s.entries = 0;
    s.keys.clear();
    s.payloads.clear();
    s.order.clear();
    s.next_entry = 0;
    s.radix_items.reset();
    s.radix_spare.reset();
    s.radix_bytes = 0;
}

std::size_t key_entry_size(const SortState& s) {
    return static_cast<std::size_t>(s.key_length) + sizeof(uint64_t);
}

// An entry's ordered key bits and its number.
struct RankedEntry {
    uint64_t key;
    uint32_t entry;
};

// Bytes the sort of the entries held takes besides them, per entry: their order, and the two
// arrays of the radix sort (more than any other way of sorting them takes).
inline constexpr std::size_t kSortWorkPerEntry = sizeof(uint32_t) + 2 * sizeof(RankedEntry);

// Bytes an entry takes in memory: key and address, copy, and its share of the sort.
std::size_t entry_size(const SortState& s) {
    return key_entry_size(s) + static_cast<std::size_t>(s.payload) + kSortWorkPerEntry;
}

// Bytes of the entries kept, with one more, and of their sort.
std::size_t entry_bytes(const SortState& s) {
    return (s.entries + 1) * entry_size(s);
}

// Items of one chunk: a power of two, so that an item is found without a division; a chunk
// holds at least half of kSortChunkBytes (or one item when an item is larger).
unsigned chunk_shift(std::size_t size) {
    const std::size_t fit =
        std::max<std::size_t>(1, kSortChunkBytes / std::max<std::size_t>(1, size));
    return static_cast<unsigned>(63 - __builtin_clzll(static_cast<unsigned long long>(fit)));
}

// The chunk shape of the items of one size, worked out once per size.
struct ChunkShape {
    std::size_t size = 0;
    unsigned shift = 0;
    unsigned at(std::size_t item_size) {
        if (item_size != size) {
            size = item_size;
            shift = chunk_shift(item_size);
        }
        return shift;
    }
};

ChunkShape key_shape;      // of the key entries
ChunkShape payload_shape;  // of the copies

const unsigned char* item_at(const std::vector<SortChunk>& chunks, ChunkShape& shape,
                             std::size_t size, std::size_t n) {
    const unsigned shift = shape.at(size);
    return chunks[n >> shift].get() + (n & ((std::size_t{1} << shift) - 1)) * size;
}

const unsigned char* key_at(const SortState& s, std::size_t n) {
    return item_at(s.keys, key_shape, key_entry_size(s), n);
}

const unsigned char* payload_at(const SortState& s, std::size_t n) {
    return item_at(s.payloads, payload_shape, static_cast<std::size_t>(s.payload), n);
}

DB_ADDR entry_address(const SortState& s, const unsigned char* key_entry) {
    DB_ADDR dba;
    std::memcpy(&dba, key_entry + s.key_length, sizeof dba);
    return dba;
}

// A new chunk of at least bytes, aligned to kSortChunkBytes; null when memory is short. Not
// cleared: every item is written before it is read. A large one (`large`: one that a sort of
// many entries fills) is offered large pages, which the system fills whole at the first touch;
// the first chunk of a store is not, so that a sort of a few rows touches only what it uses.
unsigned char* new_chunk(std::size_t bytes, bool large) {
    const std::size_t whole = (bytes + kSortChunkBytes - 1) / kSortChunkBytes * kSortChunkBytes;
    void* p = std::aligned_alloc(kSortChunkBytes, whole);
#ifdef MADV_HUGEPAGE
    if (p != nullptr && large) (void)madvise(p, whole, MADV_HUGEPAGE);  // a hint: taken or not
#endif
    return static_cast<unsigned char*>(p);
}

// Appends size bytes from `from` as item n of a chunked store.

int append_item(std::vector<SortChunk>& chunks, ChunkShape& shape, std::size_t n, std::size_t size,
                const unsigned char* from) {
    const unsigned shift = shape.at(size);
    const std::size_t per = std::size_t{1} << shift;
    if ((n >> shift) >= chunks.size()) {
        SortChunk chunk(new_chunk(per * size, !chunks.empty()));
        if (chunk == nullptr) return kErrNoMemory;
        try {
            chunks.push_back(std::move(chunk));
        } catch (const std::bad_alloc&) {
            return kErrNoMemory;
        }
    }
    std::memcpy(chunks[n >> shift].get() + (n & (per - 1)) * size, from, size);
    return 0;
}

int add_entry(SortState& s, const unsigned char* key, DB_ADDR dba, const unsigned char* payload) {
    if (s.entries == 0) s.addresses_ascending = 1;
    if (s.entries > 0 && dba < s.last_address) s.addresses_ascending = 0;
    s.last_address = dba;
    unsigned char entry[kSortKeyLimit + sizeof(uint64_t)];
    std::memcpy(entry, key, static_cast<std::size_t>(s.key_length));
    std::memcpy(entry + s.key_length, &dba, sizeof dba);
    if (append_item(s.keys, key_shape, s.entries, key_entry_size(s), entry) != 0)
        return kErrNoMemory;
    if (s.payload > 0 && append_item(s.payloads, payload_shape, s.entries,
                                     static_cast<std::size_t>(s.payload), payload) != 0)
        return kErrNoMemory;
    ++s.entries;
    return 0;
}

// Keeps key and address of every entry and drops the record copies.
void drop_payloads(SortState& s) {
    s.payloads.clear();
    s.payloads.shrink_to_fit();
    s.payload = 0;
}

// Enters one row into the sort files: with several steps a sort record from the row image in
// qsbuf, then the key with the address of that record or of the source record.
int enter_into_files(SortState& s, const unsigned char* key, DB_ADDR source) {
    const CatalogueState& c = qcatalog;
    if (qquery.qdistinct) {
        if (key_init(c.qskeyfno) != 0) return db_status;
        const int found = key_locpos(key, nullptr);
        if (found == 0) return 0;
        if (found < 0) return found;
    }
    if (s.store_sort && write_work_record(c.qsortrec, s.qsbuf, &source) != 0) return db_status;
    if (key_insert(c.qskeyfno, key, source) != 0) return db_status;
    return 0;
}

// Moves every entry kept in memory into the sort files, in the order they came; the rows after
// them go there too.
int spill_entries(SortState& s) {
    std::vector<unsigned char> key(static_cast<std::size_t>(s.key_length));
    const std::vector<unsigned char> row = s.qsbuf;  // the row being entered comes after them
    for (std::size_t n = 0; n < s.entries; ++n) {
        const unsigned char* e = key_at(s, n);
        std::memcpy(key.data(), e, key.size());
        if (s.store_sort) std::memcpy(s.qsbuf.data(), payload_at(s, n), s.qsbuf.size());
        if (const int st = enter_into_files(s, key.data(), entry_address(s, e)); st != 0) return st;
    }
    forget_entries(s);
    s.qsbuf = row;
    return 0;
}

// The bits of a double as an unsigned number in the order fldcmp gives doubles: negative numbers
// below positive ones, the two zeros equal, every NaN equal and after every number.
uint64_t double_rank(uint64_t bits) {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    const uint64_t magnitude = bits & ~kSign;
    if (magnitude > 0x7FF0000000000000ULL) return ~uint64_t{0};  // NaN
    if (magnitude == 0) return kSign;                            // -0 and +0
    return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// The order of two sort keys: fldcmp's. A key of plain doubles (the common ORDER BY of a
// number) is compared here directly, with fldcmp's order (NaN after every number).
struct KeyOrder {
    const FieldEntry* kf = nullptr;
    std::vector<int32_t> doubles;  // offsets of the components, when every one is a double

    int operator()(const unsigned char* a, const unsigned char* b) const {
        if (doubles.empty()) return fldcmp(kf, a, b);
        for (int32_t off : doubles) {
            const uint64_t bx = get_le64(a + off), by = get_le64(b + off);
            double x, y;
            std::memcpy(&x, &bx, sizeof x);
            std::memcpy(&y, &by, sizeof y);
            const bool nx = x != x, ny = y != y;
            if (nx || ny) {
                if (nx != ny) return nx ? 1 : -1;
                continue;
            }
            if (x != y) return x < y ? -1 : 1;
        }
        return 0;
    }
};

KeyOrder sort_key_order() {
    KeyOrder order;
    order.kf = &g().field_table[qcatalog.qskeyfno];
    for (int k = order.kf->offset;
         k >= 0 && k < g().size_kt && g().key_table[k].key == qcatalog.qskeyfno; ++k) {
        const KeyEntry& ke = g().key_table[k];
        const FieldEntry& cf = g().field_table[ke.field];
        if (cf.type != 'F' || cf.length != 8 || cf.dims[0] > 0) {
            order.doubles.clear();
            break;
        }
        order.doubles.push_back(ke.offset);
    }
    return order;
}

// Sorts the n items at *items_at by key, stably (equal keys keep their order), eleven bits at a
// time from the lowest (six passes at most); a digit that every item has alike is passed over.
// *spare_at holds room for n more. The sorted items are left at *items_at, which may then be
// the array that was spare (the two pointers are swapped as the passes go).
void radix_sort(RankedEntry** items_at, RankedEntry** spare_at, std::size_t n) {
    constexpr unsigned kBits = 11, kDigits = 1u << kBits, kPasses = (64 + kBits - 1) / kBits;
    if (n < 2) return;
    RankedEntry* items = *items_at;
    RankedEntry* spare = *spare_at;
    std::vector<std::size_t> counts(kPasses * kDigits, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (unsigned b = 0; b < kPasses; ++b)
            ++counts[b * kDigits + ((items[i].key >> (kBits * b)) & (kDigits - 1))];
    for (unsigned b = 0; b < kPasses; ++b) {
        const unsigned shift = kBits * b;
        std::size_t* count = counts.data() + b * kDigits;
        if (count[(items[0].key >> shift) & (kDigits - 1)] == n) continue;  // one value: no change
        std::size_t at = 0;
        for (unsigned d = 0; d < kDigits; ++d) {
            const std::size_t c = count[d];
            count[d] = at;
            at += c;
        }
        for (std::size_t i = 0; i < n; ++i)
            spare[count[(items[i].key >> shift) & (kDigits - 1)]++] = items[i];
        std::swap(items, spare);
    }
    *items_at = items;
    *spare_at = spare;
}

// Puts the entries into the order of the sort key file: key value, then (one step) the source
// address; rows of several steps, and the rows of a distinct select, in the order they came.
// A distinct select keeps the first row of each key.
int sort_entries(SortState& s) {
    try {
        s.order.resize(s.entries);
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    for (std::size_t n = 0; n < s.entries; ++n) s.order[n] = static_cast<uint32_t>(n);
    const bool by_address = !s.store_sort && !qquery.qdistinct;
    const KeyOrder compare_keys = sort_key_order();
    const std::vector<int32_t>& doubles = compare_keys.doubles;
    if (doubles.size() == 1 && s.entries > 1 && (!by_address || s.addresses_ascending)) {
        // One double, the entries in the order of their addresses (or the address not asked
        // for): the order is that of the ordered bits alone, ties in entry order, which a
        // stable radix sort of (ordered bits, entry) gives without a comparison.
        // Both arrays are chunks of their own, offered large pages as the entries' are, and
        // kept for the next run's sort.
        const std::size_t bytes = s.entries * sizeof(RankedEntry);
        if (bytes > s.radix_bytes) {
            const bool large = bytes >= kSortChunkBytes / 2;
            s.radix_items.reset();
            s.radix_spare.reset();
            s.radix_bytes = 0;
            s.radix_items.reset(new_chunk(bytes, large));
            s.radix_spare.reset(new_chunk(bytes, large));
            if (s.radix_items == nullptr || s.radix_spare == nullptr) return kErrNoMemory;
            s.radix_bytes = bytes;
        }
        auto* ranked = reinterpret_cast<RankedEntry*>(s.radix_items.get());
        auto* spare = reinterpret_cast<RankedEntry*>(s.radix_spare.get());
        for (std::size_t n = 0; n < s.entries; ++n)
            ranked[n] = {double_rank(get_le64(key_at(s, n) + doubles[0])),
                         static_cast<uint32_t>(n)};
        radix_sort(&ranked, &spare, s.entries);
        for (std::size_t n = 0; n < s.entries; ++n) s.order[n] = ranked[n].entry;
    } else if (doubles.size() == 1) {
        // One double: sorted as a contiguous array of (ordered bits, address, entry), without
        // a look-up of the entries at each comparison.
        struct Ranked {
            uint64_t key;
            uint64_t dba;
            uint32_t entry;
        };
        std::vector<Ranked> ranked;
        try {
            ranked.resize(s.entries);
        } catch (const std::bad_alloc&) {
            return kErrNoMemory;
        }
        for (std::size_t n = 0; n < s.entries; ++n) {
            const unsigned char* e = key_at(s, n);
            ranked[n] = {double_rank(get_le64(e + doubles[0])),
                         by_address ? entry_address(s, e) : 0, static_cast<uint32_t>(n)};
        }
        std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
            if (a.key != b.key) return a.key < b.key;
            if (a.dba != b.dba) return a.dba < b.dba;
            return a.entry < b.entry;
        });
        for (std::size_t n = 0; n < s.entries; ++n) s.order[n] = ranked[n].entry;
    } else {
        std::sort(s.order.begin(), s.order.end(), [&](uint32_t a, uint32_t b) {
            const unsigned char* ea = key_at(s, a);
            const unsigned char* eb = key_at(s, b);
            const int cmp = compare_keys(ea, eb);
            if (cmp != 0) return cmp < 0;
            if (by_address) {
                const DB_ADDR da = entry_address(s, ea), db = entry_address(s, eb);
                if (da != db) return da < db;
            }
            return a < b;
        });
    }
    if (qquery.qdistinct) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < s.order.size(); ++i) {
            if (kept > 0 && compare_keys(key_at(s, s.order[kept - 1]), key_at(s, s.order[i])) == 0)
                continue;
            s.order[kept++] = s.order[i];
        }
        s.order.resize(kept);
    }
    s.next_entry = 0;
    return 0;
}

// ---- sorted runs ----------------------------------------------------------------------------

// The folder of the sort work file, where the run file is made.
std::string run_folder() {
    const char* path = qcatalog.work_files[kSortDataFile];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, slash);
}

// Sorts the entries held and appends them to the run file as one run (key, address, record
// copy, in sorted order); the memory is then free for the next rows. 0 or an error.
int write_run(SortState& s) {
    if (s.entries == 0) return 0;
    if (!s.run_file.is_open() && !s.run_file.create(run_folder(), ".sortrun"))
        return dberr_code(DBE_WRITE, 4042, "sort: cannot create a file in %s: %s",
                          run_folder().c_str(), std::strerror(errno));
    if (sort_entries(s) != 0) return kErrNoMemory;
    const std::size_t key_size = key_entry_size(s);
    const std::size_t copy_size = static_cast<std::size_t>(s.payload);
    SortRun run;
    try {
        s.runs.reserve(s.runs.size() + 1);
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    run.offset = s.run_file.size();
    run.count = s.order.size();
    run.payload = s.payload;
    // The entries are gathered in key order into blocks of kRunBlockBytes, each appended whole;
    // they lie scattered through memory, so the ones a few places ahead are fetched into the
    // cache while these are copied.
    constexpr std::size_t kRunBlockBytes = std::size_t{64} << 10;
    constexpr std::size_t kAhead = 8;
    const std::size_t entry_size = key_size + copy_size;
    const std::size_t per_block = std::max<std::size_t>(1, kRunBlockBytes / entry_size);
    std::vector<unsigned char> block;
    try {
        block.resize(per_block * entry_size);
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    bool written = true;
    const std::size_t count = s.order.size();
    for (std::size_t i = 0; i < count && written;) {
        const std::size_t end = std::min(count, i + per_block);
        unsigned char* at = block.data();
        for (; i < end; ++i) {
            if (i + kAhead < count) {
                const uint32_t ahead = s.order[i + kAhead];
                __builtin_prefetch(key_at(s, ahead));
                if (copy_size > 0) __builtin_prefetch(payload_at(s, ahead));
            }
            const uint32_t n = s.order[i];
            std::memcpy(at, key_at(s, n), key_size);
            if (copy_size > 0) std::memcpy(at + key_size, payload_at(s, n), copy_size);
            at += entry_size;
        }
        written = s.run_file.append(block.data(), static_cast<std::size_t>(at - block.data()));
    }
    if (!written || !s.run_file.flush()) {
        if (errno == ENOMEM) return kErrNoMemory;
        return dberr_code(DBE_WRITE, 4042, "sort: cannot write in %s: %s", run_folder().c_str(),
                          std::strerror(errno));
    }
    s.runs.push_back(std::move(run));
    s.entries = 0;  // the chunks stay for the next run
    s.order.clear();
    s.next_entry = 0;
    return 0;
}

std::size_t run_entry_size(const SortState& s, const SortRun& r) {
    return key_entry_size(s) + static_cast<std::size_t>(r.payload);
}

// Reads the next entries of run r into its buffer once the buffer is used up: 0 or an error.
int fill_run(const SortState& s, SortRun& r) {
    if (r.at < r.buffered || r.next >= r.count) return 0;
    const std::size_t size = run_entry_size(s, r);
    const std::size_t want = std::min(r.count - r.next, r.buffer.size() / size);
    const int64_t offset = r.offset + static_cast<int64_t>(r.next * size);
    if (!s.run_file.read(offset, r.buffer.data(), want * size))
        return dberr_code(DBE_READ, 4043, "sort: cannot read back a run: %s",
                          errno != 0 ? std::strerror(errno) : "short file");
    r.buffered = want;
    r.at = 0;
    return 0;
}

// The merge's sources: the runs, then (number runs.size()) the last part, sorted in memory.
bool source_done(const SortState& s, uint32_t src) {
    if (src < s.runs.size()) return s.runs[src].next >= s.runs[src].count;
    return s.next_entry >= s.order.size();
}

// The head entry of a source: key and address, and the record copy.
void source_head(const SortState& s, uint32_t src, const unsigned char** key,
                 const unsigned char** copy, std::size_t* copy_size) {
    if (src < s.runs.size()) {
        const SortRun& r = s.runs[src];
        *key = r.buffer.data() + r.at * run_entry_size(s, r);
        *copy = *key + key_entry_size(s);
        *copy_size = static_cast<std::size_t>(r.payload);
        return;
    }
    const std::size_t n = s.order[s.next_entry];
    *key = key_at(s, n);
    *copy = payload_at(s, n);
    *copy_size = static_cast<std::size_t>(s.payload);
}

int advance_source(SortState& s, uint32_t src) {
    if (src < s.runs.size()) {
        SortRun& r = s.runs[src];
        ++r.next;
        ++r.at;
        return fill_run(s, r);
    }
    ++s.next_entry;
    // The last part's entries lie scattered through memory: the one a few places ahead is
    // fetched into the cache while this one is used.
    constexpr std::size_t kAhead = 8;
    if (s.next_entry + kAhead < s.order.size()) {
        const std::size_t ahead = s.order[s.next_entry + kAhead];
        __builtin_prefetch(key_at(s, ahead));
        if (s.payload > 0) __builtin_prefetch(payload_at(s, ahead));
    }
    return 0;
}

KeyOrder merge_order;  // the key order of the merge under way

// With a key of one double, the ordered bits and the address of each source's head entry
// (sources as source_done numbers them), kept as the sources move on, so that the merge
// compares two numbers without finding the entries.
struct MergeHead {
    uint64_t rank;
    uint64_t dba;
};
std::vector<MergeHead> merge_heads;

void note_head(const SortState& s, uint32_t src) {
    if (merge_heads.empty() || source_done(s, src)) return;
    const unsigned char *key, *copy;
    std::size_t size;
    source_head(s, src, &key, &copy, &size);
    merge_heads[src] = {double_rank(get_le64(key + merge_order.doubles[0])),
                        qquery.qdistinct ? 0 : entry_address(s, key)};
}

// Whether the head of source a comes after the head of source b: key value, then (not
// distinct) the address, then the source (an earlier run holds earlier rows).
bool head_after(const SortState& s, uint32_t a, uint32_t b) {
    if (!merge_heads.empty()) {
        const MergeHead& ha = merge_heads[a];
        const MergeHead& hb = merge_heads[b];
        if (ha.rank != hb.rank) return ha.rank > hb.rank;
        if (ha.dba != hb.dba) return ha.dba > hb.dba;
        return a > b;
    }
    const unsigned char *ka, *kb, *copy;
    std::size_t size;
    source_head(s, a, &ka, &copy, &size);
    source_head(s, b, &kb, &copy, &size);
    const int cmp = merge_order(ka, kb);
    if (cmp != 0) return cmp > 0;
    if (!qquery.qdistinct) {
        const DB_ADDR da = entry_address(s, ka), db = entry_address(s, kb);
        if (da != db) return da > db;
    }
    return a > b;
}

// Sorts the last part and sets up the merge of every source: 0 or an error.
int start_merge(SortState& s) {
    if (sort_entries(s) != 0) return kErrNoMemory;
    merge_order = sort_key_order();
    merge_heads.clear();
    try {
        const std::size_t share = s.merge_bytes / s.runs.size();
        for (SortRun& r : s.runs) {
            const std::size_t size = run_entry_size(s, r);
            r.buffer.assign(std::max<std::size_t>(1, share / size) * size, 0);
        }
        s.heap.reserve(s.runs.size() + 1);
        if (merge_order.doubles.size() == 1) merge_heads.assign(s.runs.size() + 1, MergeHead{});
        s.taken.reserve(key_entry_size(s) + static_cast<std::size_t>(std::max(s.payload, 0)));
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    s.heap.clear();
    for (uint32_t src = 0; src <= s.runs.size(); ++src) {
        if (src < s.runs.size()) {
            SortRun& r = s.runs[src];
            r.next = r.buffered = r.at = 0;
            if (fill_run(s, r) != 0) return db_status;
        }
        note_head(s, src);
        if (!source_done(s, src)) s.heap.push_back(src);
    }
    const auto after = [&s](uint32_t a, uint32_t b) { return head_after(s, a, b); };
    std::make_heap(s.heap.begin(), s.heap.end(), after);
    s.have_taken = 0;
    s.pending = -1;
    return 0;
}

// The next entry of the merge into s.merged (key and address) and s.merged_copy, where its
// source holds it: 0, kNoMoreRows at the end, or an error. The source of the entry before moves
// on first (its entry, and a row read from it, stay in place until then). A distinct select
// skips an entry whose key is that of the entry before.
int take_merged(SortState& s) {
    const auto after = [&s](uint32_t a, uint32_t b) { return head_after(s, a, b); };
    const std::size_t key_size = key_entry_size(s);
    for (;;) {
        if (s.pending >= 0) {
            // The entry handed out last is at the back of the heap's array, out of the heap.
            const auto src = static_cast<uint32_t>(s.pending);
            s.pending = -1;
            if (const int st = advance_source(s, src); st != 0) return st;
            note_head(s, src);
            if (source_done(s, src))
                s.heap.pop_back();
            else
                std::push_heap(s.heap.begin(), s.heap.end(), after);
        }
        if (s.heap.empty()) return kNoMoreRows;
        std::pop_heap(s.heap.begin(), s.heap.end(), after);
        const uint32_t src = s.heap.back();
        s.pending = src;
        const unsigned char *key, *copy;
        std::size_t copy_size;
        source_head(s, src, &key, &copy, &copy_size);
        if (qquery.qdistinct) {
            if (s.have_taken && merge_order(s.taken.data(), key) == 0) continue;
            s.taken.assign(key, key + key_size);
            s.have_taken = 1;
        }
        s.merged = key;
        s.merged_copy = copy;
        s.merged_copy_size = copy_size;
        return 0;
    }
}

// The prefix and hash fields of a key too short for every sort column, from the row in qsbuf.
void fill_hidden_fields(SortState& s) {
    const CatalogueState& c = qcatalog;
    if (s.prefix_field >= 0) {
        const FieldEntry& fe = g().field_table[s.prefix_field];
        store_value(fe, c.qcol_list[s.prefix_column].value, s.qsbuf.data() + fe.offset);
    }
    if (s.hash_field < 0) return;
    // FNV-1a over the stored bytes and the missing-value mark of every column left out.
    uint64_t hash = 1469598103934665603ULL;
    auto mix = [&hash](const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            hash ^= p[i];
            hash *= 1099511628211ULL;
        }
    };
    for (const int32_t column : s.hashed) {
        const FieldEntry& fe = g().field_table[c.qsf00fno + column];
        mix(s.qsbuf.data() + fe.offset, static_cast<std::size_t>(fe.length));
        mix(s.qsbuf.data() + s.null_flags + column, 1);
    }
    const FieldEntry& fe = g().field_table[s.hash_field];
    put_le64(s.qsbuf.data() + fe.offset, hash);
}

// A one-step sort whose every column is a plain field term keeps compact rows: the columns'
// field bytes, each after a byte telling whether the field was bound. Empty when a column is
// anything else, or with several steps (their rows go to sort records).
void plan_compact(SortState& s) {
    s.compact.clear();
    s.compact_row.clear();
    s.sort_columns_only = 0;
    s.sort_columns.clear();
    if (s.store_sort) return;
    const CatalogueState& c = qcatalog;
    int32_t bytes = 0;
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        const ExprTerm* term = c.qcol_list[i].expr.term();
        if (term == nullptr || term->kind != kTermField || term->sign == '-' ||
            term->field == nullptr) {
            s.compact.clear();
            return;
        }
        const int32_t index = term->field->field_index;
        if (index < 0 || index >= g().size_fd) {
            s.compact.clear();
            return;
        }
        // The element the evaluation reads the field through (expr_eval's field_value).
        FieldQualifier* element = term->qualifier;
        if (element == nullptr && c.qfldval != nullptr && index < c.qsize_fd)
            element = &c.qfldval[index];
        const int32_t length = g().field_table[index].length;
        if (element == nullptr || length <= 0 || bytes + 1 + length > INT16_MAX) {
            s.compact.clear();
            return;
        }
        s.compact.push_back({term, element, bytes, length});
        bytes += 1 + length;
    }
    if (bytes == 0) {
        s.compact.clear();
        return;
    }
    s.compact_row.assign(static_cast<std::size_t>(bytes), 0);
    // A column read without a conversion and of a width its type reads cannot fail nor do
    // anything else when evaluated: it need not be evaluated before it is read back.
    s.sort_columns_only = 1;
    for (const CompactColumn& col : s.compact) {
        int32_t width = 0;
        const FieldEntry* fe = qterm_field(col.term, &width);
        if (fe == nullptr || col.term->field->definition != nullptr ||
            !qreadable_width(fe->type, width))
            s.sort_columns_only = 0;
    }
    for (int32_t i = 0; i < qquery.qsort_count && i < c.qcol_max; ++i) {
        const int32_t entry = c.qsort_list[i];
        const int32_t column = entry < 0 ? -entry - 1 : entry;
        if (column < 0 || column >= qquery.qcol_count) continue;
        if (std::find(s.sort_columns.begin(), s.sort_columns.end(), column) == s.sort_columns.end())
            s.sort_columns.push_back(column);
    }
}

// Whether the key is one component, the work field of a column that is a whole 8-byte double
// field read without conversion: its stored form is then the field's bytes (the sign bit
// flipped when descending), as store_value and key_bldcom would make it.
void plan_direct_key(SortState& s) {
    s.direct_key = 0;
    s.direct_key_column = -1;
    s.direct_key_desc = 0;
    if (!s.sort_columns_only || s.key_columns != 1 || s.prefix_field >= 0 || s.hash_field >= 0 ||
        s.key_length != 8)
        return;
    const CatalogueState& c = qcatalog;
    const FieldEntry& kf = g().field_table[c.qskeyfno];
    const KeyEntry& ke = g().key_table[kf.offset];
    const int32_t column = ke.field - c.qsf00fno;
    if (column < 0 || static_cast<std::size_t>(column) >= s.compact.size() || ke.offset != 0)
        return;
    const FieldEntry& work = g().field_table[ke.field];
    if (work.type != 'F' || work.length != 8 || (ke.sort != 'a' && ke.sort != 'd')) return;
    const CompactColumn& col = s.compact[static_cast<std::size_t>(column)];
    int32_t width = 0;
    const FieldEntry* fe = qterm_field(col.term, &width);
    if (fe == nullptr || fe->type != 'F' || fe->length != 8 || width != 8 ||
        col.term->offset != 0 || col.length != 8)
        return;
    s.direct_key = 1;
    s.direct_key_column = column;
    s.direct_key_desc = ke.sort == 'd' ? 1 : 0;
}

// The direct key of the current source record into s.key: a field left unbound is a missing
// value, which the key holds as zero.
void fill_direct_key(SortState& s) {
    const CompactColumn& col = s.compact[static_cast<std::size_t>(s.direct_key_column)];
    const char* bound = col.element->address;
    if (bound != nullptr)
        std::memcpy(s.key.data(), bound, 8);
    else
        std::memset(s.key.data(), 0, 8);
    if (s.direct_key_desc) s.key[7] ^= 0x80;
}

// The compact row of the current source record into s.compact_row: the bytes of every
// column's field where the evaluation found them bound.
void fill_compact_row(SortState& s) {
    unsigned char* row = s.compact_row.data();
    for (const CompactColumn& col : s.compact) {
        unsigned char* at = row + col.offset;
        const char* bound = col.element->address;
        at[0] = bound != nullptr ? 1 : 0;
        if (bound != nullptr)
            std::memcpy(at + 1, bound, static_cast<std::size_t>(col.length));
        else
            std::memset(at + 1, 0, static_cast<std::size_t>(col.length));
    }
}

// Evaluates the columns from a compact row, as from the record it was taken from: each field
// is read through its element pointed at the row's bytes (left there: a text value points into
// the row, which stays until the next row is read).
int columns_from_compact_row(const SortState& s, const unsigned char* row) {
    const CatalogueState& c = qcatalog;
    for (std::size_t i = 0; i < s.compact.size(); ++i) {
        const CompactColumn& col = s.compact[i];
        const unsigned char* at = row + col.offset;
        col.element->address = at[0] != 0 ? reinterpret_cast<const char*>(at + 1) : nullptr;
        if (const int st = qfieldval(col.term, &c.qcol_list[i].value); st != 0) return st;
    }
    return 0;
}

// Ends the runs after a failure st: the file is closed, the entries are forgotten and every
// later call of the sort gives st, never a short result.
int fail_runs(SortState& s, int st) {
    forget_entries(s);
    s.run_error = st;
    return st;
}

}  // namespace

int qinitsrt() {
    SortState& s = qsortstate;
    const CatalogueState& c = qcatalog;
    const int32_t columns = qquery.qcol_count;
    if (columns > c.qcol_max) return q_status = kErrTooManyFields;
    const int32_t rec = c.qsrecno;
    const int32_t key = c.qskeyfno;
    s.store_sort = qplan.qmultirecs || qplan.qgrouping != 0 ? 1 : 0;
    s.firstsrt = 1;
    plan_compact(s);
    s.run_error = 0;

    RecordEntry& re = g().record_table[rec];
    re.length = RECHDRSIZE;
    re.data = RECHDRSIZE;
    re.fields = 0;
    re.flags = static_cast<int16_t>(re.flags & ~TIMESTAMPED);
    for (int32_t i = 0; i < columns; ++i) {
        const SelectColumn& col = c.qcol_list[i];
        char type = 0;
        int32_t length = 0;
        field_shape(col.format.type, col.format.width, &type, &length);
        if (!fld_setup(c.qsf00fno + i, type, length, rec)) return q_status = kErrRecordTooBig;
    }

    // Which sort columns find room in the key, in order. When one would pass the limit, it and
    // all after it are left out; a distinct select keeps room for the hash of those.
    struct Part {
        int32_t field;
        int32_t length;
        bool desc;
    };
    std::vector<Part> parts;
    s.prefix_field = -1;
    s.prefix_column = -1;
    s.hash_field = -1;
    s.hashed.clear();
    auto plan_key = [&](int32_t limit) {
        parts.clear();
        s.hashed.clear();
        int32_t length_so_far = 0;
        bool cut = false;
        for (int32_t i = 0; i < qquery.qsort_count && i < c.qcol_max; ++i) {
            const int32_t entry = c.qsort_list[i];
            const bool desc = entry < 0;
            const int32_t column = desc ? -entry - 1 : entry;
            if (column < 0 || column >= columns) continue;
            const int32_t field = c.qsf00fno + column;
            const int32_t length = g().field_table[field].length;
            if (!cut && length_so_far + length > limit) {
                cut = true;
                s.prefix_column = column;
            }
            if (cut) {
                s.hashed.push_back(column);
                continue;
            }
            parts.push_back({field, length, desc});
            length_so_far += length;
        }
        return length_so_far;
    };
    int32_t planned = plan_key(kSortKeyLimit);
    int32_t hidden = columns;  // the next work field after the columns
    if (!s.hashed.empty()) {
        const int32_t limit = kSortKeyLimit - (qquery.qdistinct ? kSortKeyHashLength : 0);
        s.prefix_column = -1;
        planned = plan_key(limit);
        const int32_t room = limit - planned;
        const int32_t first_out = s.prefix_column;
        bool prefix_desc = false;
        for (int32_t i = 0; i < qquery.qsort_count; ++i) {
            const int32_t entry = c.qsort_list[i];
            if ((entry < 0 ? -entry - 1 : entry) == first_out) {
                prefix_desc = entry < 0;
                break;
            }
        }
        if (first_out >= 0 && g().field_table[c.qsf00fno + first_out].type == 'c' && room >= 2 &&
            hidden < c.qcol_max) {
            if (!fld_setup(c.qsf00fno + hidden, 'c', room, rec)) return q_status = kErrRecordTooBig;
            s.prefix_field = c.qsf00fno + hidden++;
            parts.push_back({s.prefix_field, room, prefix_desc});
        } else {
            s.prefix_column = -1;
        }
        if (qquery.qdistinct) {
            // Equal rows are found by their keys: without the hash a key that leaves columns
            // out would take rows that differ there for equal ones.
            if (hidden >= c.qcol_max) return q_status = kErrSortKeyTooBig;
            if (!fld_setup(c.qsf00fno + hidden, 'l', kSortKeyHashLength, rec))
                return q_status = kErrRecordTooBig;
            s.hash_field = c.qsf00fno + hidden++;
            parts.push_back({s.hash_field, kSortKeyHashLength, false});
        }
    }

    // After the fields, one byte per column marks a missing value, which the fields cannot tell
    // from a zero or an empty text.
    s.null_flags = re.length;
    if (re.length + columns > INT16_MAX) return q_status = kErrRecordTooBig;
    re.length = static_cast<int16_t>(re.length + columns);

    // The compound key: one component per part.
    FieldEntry& kf = g().field_table[key];
    const int32_t first_entry = kf.offset;
    int32_t key_length = 0;
    int32_t used = 0;
    for (const Part& part : parts) {
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(part.field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = part.desc ? 'd' : 'a';
        key_length += part.length;
        ++used;
    }
    for (int32_t i = used; i < c.qcol_max; ++i) g().key_table[first_entry + i].key = -1;
    if (key_length <= 0) return q_status = kErrRecordTooBig;
    kf.length = static_cast<int16_t>(key_length);
    s.key_length = key_length;
    s.key_columns = used;

    // File geometry.
    FileEntry& data = g().file_table[re.file];
    FileEntry& keys = g().file_table[kf.keyfile];
    const int32_t data_slot = even(re.length);
    const int32_t key_slot = even(key_length) + kKeySlotOverhead;
    if (data_slot > data.page_size - kDataPageOverhead) return q_status = kErrRecordTooBig;
    if (key_slot * kKeyMinSlots > keys.page_size - kKeyPageOverhead)
        return q_status = kErrRecordTooBig;
    data.slot_size = static_cast<int16_t>(data_slot);
    data.slots = static_cast<int16_t>((data.page_size - kDataPageOverhead) / data_slot);
    keys.slot_size = static_cast<int16_t>(key_slot);
    keys.slots = static_cast<int16_t>((keys.page_size - kKeyPageOverhead) / key_slot);

    try {
        s.qsbuf.assign(static_cast<std::size_t>(data_slot), 0);
        s.key.assign(static_cast<std::size_t>(key_length), 0);
    } catch (const std::bad_alloc&) {
        return q_status = kErrNoMemory;
    }
    plan_direct_key(s);
    forget_entries(s);
    s.in_memory = 1;
    if (const int st = recreate_file(kSortDataFile); st != 0) return q_status = st;
    if (const int st = recreate_file(kSortKeyFile); st != 0) return q_status = st;
    return q_status = 0;
}

int qentersrt() {
    SortState& s = qsortstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR source = 0;
    const std::vector<unsigned char>* record = nullptr;
    if (s.run_error != 0) return q_status = s.run_error;
    if (!s.store_sort) {
        if (qrun.steps.empty()) return q_status = kNoMoreRows;
        source = qrun.steps.front().step->current_record;
        record = &qrun.steps.front().record;
    }
    if (qsetdb(work_db()) != 0) return q_status = kErrDatabaseNumber;
    if (s.direct_key) {
        fill_direct_key(s);
    } else {
        auto store_column = [&](int32_t i) {
            const FieldEntry& fe = g().field_table[c.qsf00fno + i];
            const QueryValue& v = c.qcol_list[i].value;
            store_value(fe, v, s.qsbuf.data() + fe.offset);
            s.qsbuf[static_cast<std::size_t>(s.null_flags + i)] = v.type == kValNone ? kMissing
                                                                  : v.type == kValNull
                                                                      ? kNullLiteral
                                                                      : 0;
        };
        if (s.sort_columns_only) {
            // Only the sort columns were evaluated; the key (with its prefix and hash) is built
            // from them alone, and the row goes in its compact row.
            for (const int32_t i : s.sort_columns) store_column(i);
        } else {
            std::memset(s.qsbuf.data(), 0, s.qsbuf.size());
            for (int32_t i = 0; i < qquery.qcol_count; ++i) store_column(i);
        }
        fill_hidden_fields(s);
        if (key_bldcom(c.qskeyfno, s.qsbuf.data(), s.key.data(), true) != 0)
            return q_status = db_status;
    }
    if (s.in_memory) {
        const unsigned char* payload = s.store_sort ? s.qsbuf.data() : record->data();
        std::size_t size = s.store_sort ? s.qsbuf.size() : record->size();
        if (!s.compact.empty()) {
            fill_compact_row(s);
            payload = s.compact_row.data();
            size = s.compact_row.size();
        }
        if (s.payload < 0) s.payload = static_cast<int32_t>(size);
        // Records of another size: once runs are written, the part held becomes a run and the
        // next part keeps copies of the new size; before, the copies go and the records are
        // read again by address.
        if (!s.store_sort && s.payload > 0 && static_cast<std::size_t>(s.payload) != size) {
            if (s.runs.empty()) {
                drop_payloads(s);
            } else {
                if (const int st = write_run(s); st != 0) return q_status = fail_runs(s, st);
                s.payloads.clear();
                s.payload = static_cast<int32_t>(size);
            }
        }
        if (entry_bytes(s) > s.memory_budget) {
            if (!s.store_sort && s.payload > 0) {
                if (const int st = write_run(s); st != 0) return q_status = fail_runs(s, st);
            } else if (const int st = spill_entries(s); st != 0) {
                return q_status = st;
            }
        }
        if (s.in_memory) {
            if (add_entry(s, s.key.data(), source, payload) != 0) return q_status = kErrNoMemory;
            return q_status = 0;
        }
    }
    return q_status = enter_into_files(s, s.key.data(), source);
}

int qentersrt_source() {
    const SortState& s = qsortstate;
    if (s.direct_key) return qentersrt();  // the key and the row are the record's bytes
    if (!s.sort_columns_only) {
        if (const int st = qevaluate(); st != 0) return st;
        return qentersrt();
    }
    for (const int32_t i : s.sort_columns) {
        if (const int st = expr_eval(qcatalog.qcol_list[i].expr, &qcatalog.qcol_list[i].value);
            st != 0)
            return st;
    }
    return qentersrt();
}

int qnextsrt() {
    SortState& s = qsortstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR dba = 0;
    const unsigned char* kept = nullptr;  // the row or record copy of an in-memory entry
    std::size_t kept_size = 0;
    if (s.run_error != 0) return q_status = s.run_error;
    if (s.in_memory && !s.runs.empty()) {
        if (s.firstsrt) {
            s.firstsrt = 0;
            if (const int st = start_merge(s); st != 0) return q_status = fail_runs(s, st);
        }
        if (const int st = take_merged(s); st != 0)
            return q_status = st == kNoMoreRows ? st : fail_runs(s, st);
        dba = entry_address(s, s.merged);
        kept = s.merged_copy;
        kept_size = s.merged_copy_size;
    } else if (s.in_memory) {
        if (s.firstsrt) {
            s.firstsrt = 0;
            if (sort_entries(s) != 0) return q_status = kErrNoMemory;
        }
        if (s.next_entry >= s.order.size()) return q_status = kNoMoreRows;
        // The entries come in key order, scattered through memory: the ones a few rows ahead
        // are fetched into the cache while this row is formatted.
        // A compact row is all a row needs: its key and address are not read again.
        constexpr std::size_t kAhead = 8;
        const bool compact = !s.compact.empty() && s.payload > 0;
        if (s.next_entry + kAhead < s.order.size()) {
            const std::size_t ahead = s.order[s.next_entry + kAhead];
            if (!compact) __builtin_prefetch(key_at(s, ahead));
            if (s.payload > 0) __builtin_prefetch(payload_at(s, ahead));
        }
        const std::size_t n = s.order[s.next_entry++];
        if (!compact) dba = entry_address(s, key_at(s, n));
        if (s.payload > 0) {
            kept = payload_at(s, n);
            kept_size = static_cast<std::size_t>(s.payload);
        }
    } else if (next_work_entry(c.qskeyfno, &s.firstsrt, &dba) != 0) {
        return q_status;
    }

    if (s.store_sort) {
        if (kept != nullptr) {
            std::memcpy(s.qsbuf.data(), kept, s.qsbuf.size());
        } else {
            unsigned char* slot = nullptr;
            if (r_read_nolock(dba, &slot) != 0) return q_status = db_status;
            std::memcpy(s.qsbuf.data(), slot, s.qsbuf.size());
        }
        for (int32_t i = 0; i < qquery.qcol_count; ++i) {
            SelectColumn& col = c.qcol_list[i];
            const FieldEntry& fe = g().field_table[c.qsf00fno + i];
            (void)qvstrfree(&col.value);
            const unsigned char flag = s.qsbuf[static_cast<std::size_t>(s.null_flags + i)];
            if (flag == kMissing)
                col.value = QueryValue{};
            else if (flag == kNullLiteral)
                col.value = QueryValue{}, col.value.type = kValNull;
            else
                load_value(fe, s.qsbuf.data() + fe.offset, &col.value);
        }
        return q_status = 0;
    }

    // One step of plain field columns: the columns from the compact row kept with the entry.
    // The source record is neither read nor made current (nothing the row shows needs it).
    StepRun& r = qrun.steps.front();
    if (!s.compact.empty() && kept != nullptr) {
        if (const int st = columns_from_compact_row(s, kept); st != 0) return q_status = st;
        return q_status = 0;
    }
    // One step: the source record is read again and the columns evaluated from it.
    PathStep* step = r.step;
    if (qsetdb(step->database) != 0) return q_status = kErrDatabaseNumber;
    if (kept != nullptr) {
        // The copy taken when the row was entered: the record becomes current as d_crset would
        // make it, without reading it again.
        r.record.assign(kept, kept + kept_size);
        r_set_current(dba, r.record.data());
    } else {
        if (const int st = reread_source(dba, &r.record); st != 0) return q_status = st;
    }
    step->current_record = dba;
    const int rec = r_type_of(r.record.data());
    if (rec < 0) return q_status = DBE_INVALID_RECORD;
    if (const int bound = qbind_step(r, rec); bound != 0) return q_status = bound;
    return q_status = qevaluate();
}

std::size_t qsort_entry_bytes() {
    const SortState& s = qsortstate;
    if (s.payload < 0) return 0;
    return entry_size(s);
}

void qsort_reset() {
    if (qsortstate.key_length > 0) qwork_settle();
    qsortstate.store_sort = 0;
    qsortstate.firstsrt = 1;
    qsortstate.key_length = 0;
    qsortstate.key_columns = 0;
    qsortstate.qsbuf.clear();
    qsortstate.key.clear();
    qsortstate.compact.clear();
    qsortstate.compact_row.clear();
    qsortstate.sort_columns_only = 0;
    qsortstate.sort_columns.clear();
    qsortstate.direct_key = 0;
    forget_entries(qsortstate);
    qsortstate.run_error = 0;
}
