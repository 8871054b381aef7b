// The sort work file; see sort_group.h.
#include "query/sort_group.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "eval/cond_eval.h"
#include "eval/expr_eval.h"
#include "output/formats.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/plan.h"
#include "query/run_loop.h"

SortState qsortstate;

namespace {

constexpr int kDataPageOverhead = 4;  // page bytes a data file keeps besides its slots
constexpr int kKeyPageOverhead = 14;  // page bytes a key file keeps besides its slots
constexpr int kSortDataFile = 0;      // file numbers within the work database
constexpr int kSortKeyFile = 1;
constexpr int kGroupDataFile = 2;
constexpr int kGroupKeyFile = 3;
constexpr unsigned char kMissing = 1;  // null flags of a stored row
constexpr unsigned char kNullLiteral = 2;

DbGlobal& g() {
    return db_global;
}

int work_db() {
    return g().no_of_dbs - 1;
}

int32_t even(int32_t n) {
    return (n + 1) & ~1;
}

// Type and length of the work field of a column with display type `type` and width `width`.
void field_shape(char type, int32_t width, char* field_type, int32_t* length) {
    switch (type) {
        case kFmtDate:
        case kFmtTime:
        case kFmtLong:
        case kFmtShort:
            *field_type = 'l';
            *length = 8;
            return;
        case kFmtDouble:
        case kFmtFloat:
        case kFmtMoney:
        case kFmtFixed:
            *field_type = 'F';
            *length = 8;
            return;
        case kFmtDbAddr:
            *field_type = 'd';
            *length = 8;
            return;
        case kFmtChar:
            *field_type = 'c';
            *length = (width > 0 ? width : 1) + 1;
            return;
        case kFmtInt:
            *field_type = 'i';
            *length = 4;
            return;
        default:
            // A column whose type is still open keeps the text of its value.
            *field_type = 'c';
            *length = (width > 0 ? width : 1) + 1;
            return;
    }
}

// Sets work field `field` to type and length and appends it to record `rec` (record length so
// far as its offset). False when the record would pass the largest slot.
bool fld_setup(int32_t field, char type, int32_t length, int32_t rec) {
    RecordEntry& re = g().record_table[rec];
    FieldEntry& fe = g().field_table[field];
    const int32_t offset = re.length;
    if (offset + length > INT16_MAX) return false;
    fe.type = type;
    fe.key = NOKEY;
    fe.length = static_cast<int16_t>(length);
    fe.dims[0] = type == 'c' ? static_cast<int16_t>(length) : 0;
    fe.dims[1] = 0;
    fe.dims[2] = 0;
    fe.offset = static_cast<int16_t>(offset);
    fe.flags = 0;
    re.length = static_cast<int16_t>(offset + length);
    re.fields = static_cast<int16_t>(re.fields + 1);
    return true;
}

// Empties work file fno (within the work database) and re-creates it with its new geometry.
int recreate_file(int fno) {
    const int saved = g().dbopen;
    g().dbopen = 2;  // the work files belong to this session alone
    const int st = d_initfile(fno, work_db());
    g().dbopen = saved;
    if (st != 0) return st;
    return dio_pzread(g().db_table[work_db()].ft_offset + fno);
}

// Stores value v into the work field fe at p.
void store_value(const FieldEntry& fe, const QueryValue& v, unsigned char* p) {
    const std::size_t len = static_cast<std::size_t>(fe.length);
    std::memset(p, 0, len);
    if (v.type == kValNone || v.type == kValNull || v.type == kValError) return;
    int64_t n = 0;
    double d = 0;
    switch (fe.type) {
        case 'c':
            if (v.type == kValText && v.value.sval != nullptr) {
                const std::size_t text = strnlen(v.value.sval, len - 1);
                std::memcpy(p, v.value.sval, text);
            }
            return;
        case 'i':
            if (value_as_long(&v, &n)) {
                if (n > INT32_MAX) n = INT32_MAX;
                if (n < INT32_MIN) n = INT32_MIN;
                put_le32(p, static_cast<uint32_t>(n));
            }
            return;
        case 'l':
            if (value_as_long(&v, &n)) put_le64(p, static_cast<uint64_t>(n));
            return;
        case 'F':
            if (value_as_double(&v, &d)) {
                uint64_t bits;
                std::memcpy(&bits, &d, sizeof bits);
                put_le64(p, bits);
            }
            return;
        case 'd':
            if (v.type == kValDbAddr) put_le64(p, v.value.dba);
            return;
        default:
            return;
    }
}

// Binds column value v to the work field fe at p (text shared with the sort record).
void load_value(const FieldEntry& fe, unsigned char* p, QueryValue* v) {
    *v = QueryValue{};
    switch (fe.type) {
        case 'c':
            p[fe.length - 1] = 0;
            v->type = kValText;
            v->value.sval = reinterpret_cast<char*>(p);
            v->capacity = fe.length;
            v->storage = kStoreRecord;
            return;
        case 'i':
            v->type = kValInt;
            v->value.ival = get_le32s(p);
            return;
        case 'l':
            v->type = kValLong;
            v->value.lval = get_le64s(p);
            return;
        case 'F': {
            const uint64_t bits = get_le64(p);
            v->type = kValDouble;
            std::memcpy(&v->value.dval, &bits, sizeof bits);
            return;
        }
        case 'd':
            v->type = kValDbAddr;
            v->value.dba = get_le64(p);
            return;
        default:
            return;
    }
}

// The address stored with the next key of a work file's compound key, in key order: the first
// key when *first is set (which is then cleared), else the one after the last read. 0 with the
// address, or the q_status left: kNoMoreRows at the end, an engine status on failure.
int next_work_entry(int keyfno, int32_t* first, DB_ADDR* dba) {
    if (qsetdb(work_db()) != 0) return q_status = kErrDatabaseNumber;
    if (key_init(keyfno) != 0) return q_status = db_status;
    const int st = *first ? key_boundary(KEY_NEXT, dba) : key_scan(KEY_NEXT, dba);
    *first = 0;
    if (st < 0) return q_status = st;
    if (st != 0) return q_status = kNoMoreRows;
    return 0;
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
}

std::size_t key_entry_size(const SortState& s) {
    return static_cast<std::size_t>(s.key_length) + sizeof(uint64_t);
}

// Bytes of the entries kept, with one more.
std::size_t entry_bytes(const SortState& s) {
    return (s.entries + 1) * (key_entry_size(s) + static_cast<std::size_t>(s.payload));
}

std::size_t per_chunk(std::size_t size) {
    return std::max<std::size_t>(1, kSortChunkBytes / std::max<std::size_t>(1, size));
}

const unsigned char* key_at(const SortState& s, std::size_t n) {
    const std::size_t size = key_entry_size(s), per = per_chunk(size);
    return s.keys[n / per].data() + (n % per) * size;
}

const unsigned char* payload_at(const SortState& s, std::size_t n) {
    const std::size_t size = static_cast<std::size_t>(s.payload), per = per_chunk(size);
    return s.payloads[n / per].data() + (n % per) * size;
}

DB_ADDR entry_address(const SortState& s, const unsigned char* key_entry) {
    DB_ADDR dba;
    std::memcpy(&dba, key_entry + s.key_length, sizeof dba);
    return dba;
}

// Appends size bytes from `from` as item n of a chunked store.
int append_item(std::vector<std::vector<unsigned char>>& chunks, std::size_t n, std::size_t size,
                const unsigned char* from) {
    const std::size_t per = per_chunk(size);
    try {
        if (n / per >= chunks.size()) {
            chunks.emplace_back();
            chunks.back().resize(per * size);
        }
    } catch (const std::bad_alloc&) {
        return kErrNoMemory;
    }
    std::memcpy(chunks[n / per].data() + (n % per) * size, from, size);
    return 0;
}

int add_entry(SortState& s, const unsigned char* key, DB_ADDR dba, const unsigned char* payload) {
    unsigned char entry[kSortKeyLimit + sizeof(uint64_t)];
    std::memcpy(entry, key, static_cast<std::size_t>(s.key_length));
    std::memcpy(entry + s.key_length, &dba, sizeof dba);
    if (append_item(s.keys, s.entries, key_entry_size(s), entry) != 0) return kErrNoMemory;
    if (s.payload > 0 &&
        append_item(s.payloads, s.entries, static_cast<std::size_t>(s.payload), payload) != 0)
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

// Makes the source record at dba current again and copies its slot into record: 0 or the status
// of the failed engine call.
int reread_source(DB_ADDR dba, std::vector<unsigned char>* record) {
    if (d_crset(&dba, -1) != 0) return db_status;
    unsigned char* slot = nullptr;
    if (r_read_nolock(dba, &slot) != 0) return db_status;
    const int rec = r_type_of(slot);
    if (rec < 0) return DBE_INVALID_RECORD;
    const std::size_t size =
        static_cast<std::size_t>(g().file_table[g().record_table[rec].file].slot_size);
    record->assign(slot, slot + size);
    return 0;
}

// Stores one work record (sort or group) from its slot image: d_fillnew makes the record from the
// data part; the missing-value bytes lie outside the fields, so the whole slot is written once
// more over the header the engine gave it. *dba receives the record's address.
int write_work_record(int32_t record, std::vector<unsigned char>& image, DB_ADDR* dba) {
    if (d_fillnew(record, image.data() + RECHDRSIZE, -1) != 0) return db_status;
    if (d_crget(dba, -1) != 0) return db_status;
    unsigned char* slot = nullptr;
    if (dio_read(*dba, &slot, 0) != 0) return db_status;
    std::memcpy(image.data(), slot, RECHDRSIZE);
    return dio_write(*dba, image.data(), 0) != 0 ? db_status : 0;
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
    if (doubles.size() == 1) {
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
    bool written = true;
    for (std::size_t i = 0; i < s.order.size() && written; ++i) {
        const uint32_t n = s.order[i];
        written = s.run_file.append(key_at(s, n), key_size) &&
                  s.run_file.append(payload_at(s, n), copy_size);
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
    return 0;
}

KeyOrder merge_order;  // the key order of the merge under way

// Whether the head of source a comes after the head of source b: key value, then (not
// distinct) the address, then the source (an earlier run holds earlier rows).
bool head_after(const SortState& s, uint32_t a, uint32_t b) {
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
    try {
        const std::size_t share = kSortMergeBytes / s.runs.size();
        for (SortRun& r : s.runs) {
            const std::size_t size = run_entry_size(s, r);
            r.buffer.assign(std::max<std::size_t>(1, share / size) * size, 0);
        }
        s.heap.reserve(s.runs.size() + 1);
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
        if (!source_done(s, src)) s.heap.push_back(src);
    }
    const auto after = [&s](uint32_t a, uint32_t b) { return head_after(s, a, b); };
    std::make_heap(s.heap.begin(), s.heap.end(), after);
    s.have_taken = 0;
    return 0;
}

// The next entry of the merge into s.taken: 0, kNoMoreRows at the end, or an error. A distinct
// select skips an entry whose key is that of the entry before.
int take_merged(SortState& s) {
    const auto after = [&s](uint32_t a, uint32_t b) { return head_after(s, a, b); };
    const std::size_t key_size = key_entry_size(s);
    for (;;) {
        if (s.heap.empty()) return kNoMoreRows;
        std::pop_heap(s.heap.begin(), s.heap.end(), after);
        const uint32_t src = s.heap.back();
        const unsigned char *key, *copy;
        std::size_t copy_size;
        source_head(s, src, &key, &copy, &copy_size);
        const bool repeat =
            qquery.qdistinct && s.have_taken && merge_order(s.taken.data(), key) == 0;
        if (!repeat) {
            s.taken.assign(key, key + key_size);
            s.taken.insert(s.taken.end(), copy, copy + copy_size);
            s.have_taken = 1;
        }
        if (const int st = advance_source(s, src); st != 0) return st;
        if (source_done(s, src))
            s.heap.pop_back();
        else
            std::push_heap(s.heap.begin(), s.heap.end(), after);
        if (!repeat) return 0;
    }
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

    // After the fields, one byte per column marks a missing value, which the fields cannot tell
    // from a zero or an empty text.
    s.null_flags = re.length;
    if (re.length + columns > INT16_MAX) return q_status = kErrRecordTooBig;
    re.length = static_cast<int16_t>(re.length + columns);

    // The compound key: one component per sort column while the key has room.
    FieldEntry& kf = g().field_table[key];
    const int32_t first_entry = kf.offset;
    int32_t key_length = 0;
    int32_t used = 0;
    for (int32_t i = 0; i < qquery.qsort_count && i < c.qcol_max; ++i) {
        const int32_t entry = c.qsort_list[i];
        const bool desc = entry < 0;
        const int32_t column = desc ? -entry - 1 : entry;
        if (column < 0 || column >= columns) continue;
        const int32_t field = c.qsf00fno + column;
        const int32_t length = g().field_table[field].length;
        if (key_length + length > kSortKeyLimit) break;
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = desc ? 'd' : 'a';
        key_length += length;
        ++used;
    }
    for (int32_t i = used; i < c.qcol_max; ++i) g().key_table[first_entry + i].key = -1;
    if (key_length <= 0) return q_status = kErrRecordTooBig;
    // Equal rows are found by their keys: a key that leaves columns out would take rows that
    // differ there for equal ones.
    if (qquery.qdistinct && used < qquery.qsort_count) return q_status = kErrSortKeyTooBig;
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
    std::memset(s.qsbuf.data(), 0, s.qsbuf.size());
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        const FieldEntry& fe = g().field_table[c.qsf00fno + i];
        const QueryValue& v = c.qcol_list[i].value;
        store_value(fe, v, s.qsbuf.data() + fe.offset);
        s.qsbuf[static_cast<std::size_t>(s.null_flags + i)] = v.type == kValNone   ? kMissing
                                                              : v.type == kValNull ? kNullLiteral
                                                                                   : 0;
    }
    if (key_bldcom(c.qskeyfno, s.qsbuf.data(), s.key.data(), true) != 0)
        return q_status = db_status;
    if (s.in_memory) {
        const unsigned char* payload = s.store_sort ? s.qsbuf.data() : record->data();
        const std::size_t size = s.store_sort ? s.qsbuf.size() : record->size();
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
        dba = entry_address(s, s.taken.data());
        kept = s.taken.data() + key_entry_size(s);
        kept_size = s.taken.size() - key_entry_size(s);
    } else if (s.in_memory) {
        if (s.firstsrt) {
            s.firstsrt = 0;
            if (sort_entries(s) != 0) return q_status = kErrNoMemory;
        }
        if (s.next_entry >= s.order.size()) return q_status = kNoMoreRows;
        const std::size_t n = s.order[s.next_entry++];
        dba = entry_address(s, key_at(s, n));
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

    // One step: the source record is read again and the columns evaluated from it.
    StepRun& r = qrun.steps.front();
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

void qwork_settle() {
    // The work files' contents live only as long as the query: their page-zero counters need not
    // reach the disk (the files are emptied for the next query and deleted at the end of the
    // session, possibly before the engine's last flush).
    if (g().pgzero == nullptr || g().no_of_dbs < 1 || g().db_table == nullptr) return;
    const DbTableEntry& work = g().db_table[work_db()];
    for (int f = 0; f < work.Size_ft && f <= kGroupKeyFile; ++f)
        g().pgzero[work.ft_offset + f].changed = 0;
}

void qsort_reset() {
    if (qsortstate.key_length > 0) qwork_settle();
    qsortstate.store_sort = 0;
    qsortstate.firstsrt = 1;
    qsortstate.key_length = 0;
    qsortstate.key_columns = 0;
    qsortstate.qsbuf.clear();
    qsortstate.key.clear();
    forget_entries(qsortstate);
    qsortstate.run_error = 0;
}

// ---- the group work file ------------------------------------------------------------------

GroupState qgroupstate;

namespace {

// The layout of the group column values in a key (also used to compare the rows of a key scan).
bool layout_group_parts() {
    qgroupstate.parts.clear();
    int32_t offset = 0;
    for (int32_t i = 0; i < qquery.qgroup_count; ++i) {
        const int32_t column = qcatalog.qgroup_list[i];
        if (column < 0 || column >= qquery.qcol_count) return false;
        const SelectColumn& col = qcatalog.qcol_list[column];
        GroupPart part{};
        field_shape(col.format.type, col.format.width, &part.type, &part.length);
        part.offset = offset;
        offset += part.length;
        qgroupstate.parts.push_back(part);
    }
    return true;
}

int32_t group_key_bytes() {
    int32_t n = 0;
    for (const GroupPart& p : qgroupstate.parts) n += p.length;
    return n;
}

// The group column values of the row whose fields are bound, encoded as in the group key, into
// out (which must hold group_key_bytes()).
int encode_group(unsigned char* out) {
    for (std::size_t i = 0; i < qgroupstate.parts.size(); ++i) {
        const GroupPart& part = qgroupstate.parts[i];
        SelectColumn& col = qcatalog.qcol_list[qcatalog.qgroup_list[i]];
        QueryValue v{};
        const int st = expr_eval(col.expr, &v);
        if (st != 0) {
            (void)qvstrfree(&v);
            return st;
        }
        FieldEntry fe{};
        fe.type = part.type;
        fe.length = static_cast<int16_t>(part.length);
        store_value(fe, v, out + part.offset);
        (void)qvstrfree(&v);
    }
    return 0;
}

// Texts of the columns that point into record buffers are copied, so that the values survive
// the reading of the next row (the first row of the next group).
void keep_column_texts() {
    GroupState& gs = qgroupstate;
    if (gs.old_text.size() < static_cast<std::size_t>(qquery.qcol_count))
        gs.old_text.resize(static_cast<std::size_t>(qquery.qcol_count));
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        QueryValue& v = qcatalog.qcol_list[i].value;
        if (v.type != kValText || v.value.sval == nullptr || v.storage == kStoreOwned ||
            v.storage == kStoreLiteral)
            continue;
        std::vector<char>& keep = gs.old_text[static_cast<std::size_t>(i)];
        const std::size_t n = std::strlen(v.value.sval);
        if (keep.data() == v.value.sval) continue;
        keep.assign(v.value.sval, v.value.sval + n + 1);
        v.value.sval = keep.data();
        v.capacity = static_cast<int32_t>(n + 1);
        v.storage = kStoreField;
    }
}

// The having condition over the open group as it stands after its latest row (the group's
// column values and calculations, the fields of that row): 1 it holds, 0 not, or an error
// (negative).
int having_holds() {
    if (qquery.qhaving == nullptr) return 1;
    expr_eval_state.fold_calcs = 0;
    const int truth = qcondeval(qquery.qhaving);
    expr_eval_state.fold_calcs = 1;
    if (q_status != 0) return -q_status;
    return truth == 1 ? 1 : 0;
}

// The argument term of the first DISTINCT calculation of the select (the list is newest first).
ExprTerm* distinct_argument() {
    ExprTerm* found = nullptr;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next)
        if (r->term != nullptr && r->term->distinct) found = r->term->arg.term();
    return found;
}

// Whether the current row repeats the DISTINCT argument of the previous row of its group; the
// argument of this row is remembered.
bool repeats_argument(bool same_group) {
    GroupState& gs = qgroupstate;
    const char* now = gs.dist_arg->qualifier != nullptr ? gs.dist_arg->qualifier->address : nullptr;
    std::vector<unsigned char> current(gs.dist_old.size(), 0);
    if (now != nullptr) std::memcpy(current.data(), now, current.size());
    const bool repeat = same_group && current == gs.dist_old;
    gs.dist_old.swap(current);
    return repeat;
}

// Whether the current row's argument of DISTINCT calculation d (not the key's DISTINCT field)
// was met before in the open group; it is remembered. A missing argument is no repeat (the
// calculation passes over it anyway).
bool seen_in_group(DistinctCalc* d, bool same_group) {
    if (!same_group) d->seen.clear();
    const ExprTerm* arg = d->term->arg.term();
    const char* now = arg->qualifier != nullptr ? arg->qualifier->address : nullptr;
    if (now == nullptr) return false;
    const FieldEntry& fe = g().field_table[arg->field->field_index];
    std::size_t n = fe.length > 0 ? static_cast<std::size_t>(fe.length) : 0;
    if (fe.type == 'c') n = strnlen(now, n);  // bytes after the text's end do not count
    return !d->seen.emplace(now, n).second;
}

}  // namespace

int qinitgrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    gs = GroupState{};
    if (!layout_group_parts()) return q_status = kErrTooManyFields;
    const int32_t rec = c.qgrecno;
    const int32_t key = c.qgkeyfno;
    RecordEntry& re = g().record_table[rec];
    re.length = RECHDRSIZE;
    re.data = RECHDRSIZE;
    re.fields = 0;
    re.flags = static_cast<int16_t>(re.flags & ~TIMESTAMPED);
    int32_t field = c.qgf00fno;
    const int32_t last = c.qgf00fno + c.qcol_max;

    // Several steps: a copy of every referenced field.
    if (qplan.qmultirecs) {
        for (int32_t j = 0; j < qquery.qfld_count; ++j) {
            const ExprTerm* term = c.qfld_list[j];
            const int32_t f =
                term != nullptr && term->field != nullptr ? term->field->field_index : -1;
            if (field >= last) return q_status = kErrTooManyFields;
            const FieldEntry& src = f >= 0 ? g().field_table[f] : FieldEntry{};
            if (f < 0 || src.length <= 0 || re.length + src.length > INT16_MAX)
                return q_status = kErrRecordTooBig;
            FieldEntry& fe = g().field_table[field];
            fe = src;
            fe.key = NOKEY;
            fe.offset = re.length;
            fe.record = static_cast<int16_t>(rec);
            fe.flags = static_cast<uint16_t>(src.flags & UNSIGNEDFLD);
            re.length = static_cast<int16_t>(re.length + src.length);
            re.fields = static_cast<int16_t>(re.fields + 1);
            ++field;
        }
        gs.refs = qquery.qfld_count;
    }

    // One field per group column, each a key component.
    FieldEntry& kf = g().field_table[key];
    const int32_t first_entry = kf.offset;
    int32_t key_length = 0;
    int32_t used = 0;
    for (const GroupPart& part : qgroupstate.parts) {
        if (field >= last) return q_status = kErrTooManyFields;
        if (!fld_setup(field, part.type, part.length, rec)) return q_status = kErrRecordTooBig;
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = 'a';
        key_length += part.length;
        ++used;
        ++field;
    }
    if (qquery.qcalcdist) {
        // The argument of the DISTINCT calculation: a copy of its field as the last component.
        ExprTerm* arg = distinct_argument();
        const int32_t f = arg != nullptr && arg->field != nullptr ? arg->field->field_index : -1;
        if (f < 0) return q_status = kErrDistinctArg;
        if (field >= last) return q_status = kErrTooManyFields;
        const FieldEntry& src = g().field_table[f];
        if (src.length <= 0 || re.length + src.length > INT16_MAX)
            return q_status = kErrRecordTooBig;
        FieldEntry& fe = g().field_table[field];
        fe = src;
        fe.key = NOKEY;
        fe.offset = re.length;
        fe.record = static_cast<int16_t>(rec);
        fe.flags = static_cast<uint16_t>(src.flags & UNSIGNEDFLD);
        re.length = static_cast<int16_t>(re.length + src.length);
        re.fields = static_cast<int16_t>(re.fields + 1);
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = 'a';
        key_length += src.length;
        ++used;
        gs.dist_arg = arg;
        gs.dist_length = src.length;
        for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) {
            ExprTerm* t = r->term;
            if (t == nullptr || !t->distinct ||
                (t->func != kCalcCount && t->func != kCalcSum && t->func != kCalcAvg))
                continue;
            const ExprTerm* a = t->arg.term();
            if (a == nullptr || a->kind != kTermField || a->field == nullptr ||
                a->field->field_index < 0)
                return q_status = kErrDistinctArg;
            DistinctCalc d;
            d.term = t;
            d.in_key = a->field->field_index == f && a->qualifier == arg->qualifier ? 1 : 0;
            gs.dist_calcs.push_back(std::move(d));
        }
        gs.dist_old.assign(static_cast<std::size_t>(src.length), 0);
    }
    for (int32_t i = used; i < c.qcol_max; ++i) g().key_table[first_entry + i].key = -1;
    if (key_length <= 0 || key_length > INT16_MAX) return q_status = kErrRecordTooBig;
    kf.length = static_cast<int16_t>(key_length);
    gs.key_length = key_length;
    gs.null_flags = re.length;
    if (re.length + gs.refs > INT16_MAX) return q_status = kErrRecordTooBig;
    re.length = static_cast<int16_t>(re.length + gs.refs);

    FileEntry& data = g().file_table[re.file];
    FileEntry& keys = g().file_table[kf.keyfile];
    const int32_t data_slot = even(re.length);
    const int32_t key_slot = even(key_length) + kKeySlotOverhead;
    if (qplan.qmultirecs && data_slot > data.page_size - kDataPageOverhead)
        return q_status = kErrRecordTooBig;
    if (key_slot * kKeyMinSlots > keys.page_size - kKeyPageOverhead)
        return q_status = kErrRecordTooBig;
    if (data_slot <= data.page_size - kDataPageOverhead) {
        data.slot_size = static_cast<int16_t>(data_slot);
        data.slots = static_cast<int16_t>((data.page_size - kDataPageOverhead) / data_slot);
    }
    keys.slot_size = static_cast<int16_t>(key_slot);
    keys.slots = static_cast<int16_t>((keys.page_size - kKeyPageOverhead) / key_slot);
    try {
        gs.qgbuf.assign(static_cast<std::size_t>(data_slot), 0);
        gs.newkey.assign(static_cast<std::size_t>(key_length), 0);
        gs.oldkey.assign(static_cast<std::size_t>(key_length), 0);
    } catch (const std::bad_alloc&) {
        return q_status = kErrNoMemory;
    }
    if (qplan.qmultirecs) {
        if (const int st = recreate_file(kGroupDataFile); st != 0) return q_status = st;
    }
    if (const int st = recreate_file(kGroupKeyFile); st != 0) return q_status = st;
    gs.firstgrp = 1;
    return q_status = 0;
}

int qgroup_keyscan() {
    GroupState& gs = qgroupstate;
    gs = GroupState{};
    if (!layout_group_parts()) return q_status = kErrTooManyFields;
    gs.newkey.assign(static_cast<std::size_t>(group_key_bytes()), 0);
    gs.oldkey.assign(gs.newkey.size(), 0);
    return q_status = 0;
}

int qentergrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR dba = 0;
    if (!qplan.qmultirecs) {
        if (qrun.steps.empty()) return q_status = kNoMoreRows;
        dba = qrun.steps.front().step->current_record;
    }
    std::memset(gs.qgbuf.data(), 0, gs.qgbuf.size());
    // The group column values, then (several steps) the data of every referenced field.
    const FieldEntry& first = g().field_table[c.qgf00fno + gs.refs];
    if (const int st = encode_group(gs.qgbuf.data() + first.offset); st != 0) return q_status = st;
    for (int32_t j = 0; j < gs.refs; ++j) {
        const ExprTerm* term = c.qfld_list[j];
        const FieldEntry& fe = g().field_table[c.qgf00fno + j];
        const char* from = term->qualifier != nullptr ? term->qualifier->address : nullptr;
        if (from == nullptr)
            gs.qgbuf[static_cast<std::size_t>(gs.null_flags + j)] = kMissing;
        else
            std::memcpy(gs.qgbuf.data() + fe.offset, from, static_cast<std::size_t>(fe.length));
    }
    if (gs.dist_arg != nullptr) {
        const FieldEntry& fe =
            g().field_table[c.qgf00fno + gs.refs + static_cast<int32_t>(qgroupstate.parts.size())];
        const char* from =
            gs.dist_arg->qualifier != nullptr ? gs.dist_arg->qualifier->address : nullptr;
        if (from != nullptr)
            std::memcpy(gs.qgbuf.data() + fe.offset, from, static_cast<std::size_t>(fe.length));
    }
    if (qsetdb(work_db()) != 0) return q_status = kErrDatabaseNumber;
    if (qplan.qmultirecs && write_work_record(c.qgruprec, gs.qgbuf, &dba) != 0)
        return q_status = db_status;
    if (key_bldcom(c.qgkeyfno, gs.qgbuf.data(), gs.newkey.data(), true) != 0)
        return q_status = db_status;
    if (key_insert(c.qgkeyfno, gs.newkey.data(), dba) != 0) return q_status = db_status;
    return q_status = 0;
}

int qnextgrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR dba = 0;
    if (next_work_entry(c.qgkeyfno, &gs.firstgrp, &dba) != 0) return q_status;
    if (qplan.qmultirecs) {
        unsigned char* slot = nullptr;
        if (r_read_nolock(dba, &slot) != 0) return q_status = db_status;
        std::memcpy(gs.qgbuf.data(), slot, gs.qgbuf.size());
        for (int32_t j = 0; j < gs.refs; ++j) {
            ExprTerm* term = c.qfld_list[j];
            if (term->qualifier == nullptr) continue;
            const FieldEntry& fe = g().field_table[c.qgf00fno + j];
            const bool missing = gs.qgbuf[static_cast<std::size_t>(gs.null_flags + j)] == kMissing;
            term->qualifier->address =
                missing ? nullptr : reinterpret_cast<const char*>(gs.qgbuf.data() + fe.offset);
        }
        return q_status = 0;
    }
    StepRun& r = qrun.steps.front();
    PathStep* step = r.step;
    if (qsetdb(step->database) != 0) return q_status = kErrDatabaseNumber;
    if (const int st = reread_source(dba, &r.record); st != 0) return q_status = st;
    step->current_record = dba;
    return q_status = qgetfields(r.record.data(), step->occurrence);
}

int next_gathered_group();

int next_grow() {
    GroupState& gs = qgroupstate;
    if (qplan.qgrouping == 3) return next_gathered_group();
    if (gs.done) return q_status = kNoMoreRows;
    const std::size_t keylen = static_cast<std::size_t>(group_key_bytes());
    if (gs.newkey.size() < keylen || gs.oldkey.size() < keylen) return q_status = kNoMoreRows;
    for (;;) {
        if (!gs.pending) {
            const int st = qplan.qgrouping == 2 ? qnextgrp() : next_vrow();
            if (st == kNoMoreRows) {
                gs.done = 1;
                if (!gs.started && !session_state.qbreak && qquery.qgroup_count == 0 &&
                    gs.delivered == 0) {
                    // Calculations over no rows at all still give their one row.
                    qcalcreset_all();
                    expr_eval_state.fold_calcs = 0;
                    const int e = qevaluate();
                    expr_eval_state.fold_calcs = 1;
                    if (e != 0) return q_status = e;
                    gs.delivered = 1;
                    return q_status = 0;
                }
                if (!gs.started || session_state.qbreak) return q_status = kNoMoreRows;
                gs.started = 0;
                if (gs.havingcmp) ++gs.delivered;
                return q_status = gs.havingcmp ? 0 : kNoMoreRows;
            }
            if (st != 0) return q_status = st;
            std::memset(gs.newkey.data(), 0, keylen);
            if (const int e = encode_group(gs.newkey.data()); e != 0) return q_status = e;
        }
        gs.pending = 0;
        if (gs.started && std::memcmp(gs.newkey.data(), gs.oldkey.data(), keylen) != 0) {
            // The open group is complete; the row just read opens the next one.
            gs.pending = 1;
            gs.started = 0;
            if (gs.havingcmp) {
                ++gs.delivered;
                return q_status = 0;
            }
            continue;
        }
        const bool same_group = gs.started != 0;
        if (!gs.started) {
            gs.started = 1;
            std::memcpy(gs.oldkey.data(), gs.newkey.data(), keylen);
            qcalcreset_all();
        }
        // A repeated DISTINCT argument leaves the DISTINCT calculations as they are (their states
        // hold numbers only); every other calculation takes the row.
        std::vector<CalcState> kept(gs.dist_calcs.size());
        std::vector<char> repeats(gs.dist_calcs.size(), 0);
        bool repeat = false;
        if (gs.dist_arg != nullptr) {
            const bool key_repeat = repeats_argument(same_group);
            for (std::size_t k = 0; k < gs.dist_calcs.size(); ++k) {
                DistinctCalc& d = gs.dist_calcs[k];
                repeats[k] = d.in_key ? key_repeat : seen_in_group(&d, same_group);
                if (repeats[k]) {
                    kept[k] = d.term->calc;
                    repeat = true;
                }
            }
        }
        int st = qevaluate();
        if (st == 0 && qquery.qhaving != nullptr) {
            // Calculations that only the having condition names are folded in as well.
            (void)qcondeval(qquery.qhaving);
            st = q_status;
        }
        for (std::size_t k = 0; k < gs.dist_calcs.size(); ++k) {
            if (repeats[k]) gs.dist_calcs[k].term->calc = kept[k];
        }
        if (st != 0) return q_status = st;
        if (repeat) {
            // The columns showing the DISTINCT calculations show their kept values again.
            expr_eval_state.fold_calcs = 0;
            st = qevaluate();
            expr_eval_state.fold_calcs = 1;
            if (st != 0) return q_status = st;
        }
        keep_column_texts();
        // The condition is judged now, while the fields are still those of the group's own row:
        // when the group closes, the row bound is the first of the next group (or none at all).
        const int holds = having_holds();
        if (holds < 0) return q_status = -holds;
        gs.havingcmp = holds;
    }
}

void qgroup_reset() {
    qgroup_table_reset();
    GroupState& gs = qgroupstate;
    if (gs.key_length > 0) qwork_settle();
    gs = GroupState{};
}

// ---- groups gathered in memory --------------------------------------------------------------

GroupTable qgrouptable;

namespace {

// Whether the planned select (qgrouping 1, its first step a key scan on the group field's key)
// may read its rows in slot order and gather the groups in memory.
bool groups_gatherable() {
    const PathStep* first = qcatalog.qcurrel;
    if (qplan.qgrouping != 1 || first == nullptr || first->next != nullptr ||
        first->kind != kStepKeyScan || first->key_condition != nullptr)
        return false;
    if (qquery.qgroup_count != 1 || qquery.qhaving != nullptr || qquery.qcalcdist) return false;
    const int32_t key = first->link;
    if (key < 0 || key >= g().size_fd) return false;
    const FieldEntry& kf = g().field_table[key];
    // The key's entries of one value must come in address order: a plain key stored for every
    // record (not optional, not compound), with the byte order of its values (no collation).
    if (kf.type == COMKEY || kf.key == NOKEY || (kf.flags & OPTKEY_MASK) != 0 ||
        kf.record != first->record_type)
        return false;
    if (kf.type == 'c' && g().ctbl_active) return false;
    const int32_t column = qcatalog.qgroup_list[0];
    if (column < 0 || column >= qquery.qcol_count) return false;
    const SelectColumn& col = qcatalog.qcol_list[column];
    const ExprTerm* term = col.expr.term();
    if (term == nullptr || term->kind != kTermField || term->sign == '-' ||
        term->field == nullptr || term->field->field_index != key)
        return false;
    const FieldDefinition* def = term->field->definition;
    if (def != nullptr && def->expr_kind != ' ' && def->expr != nullptr) return false;
    // The group value must keep the whole field, so that equal group values are equal fields.
    const std::vector<GroupPart>& parts = qgroupstate.parts;
    if (parts.size() != 1 || (kf.type == 'c' && parts[0].length < kf.length)) return false;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) {
        const ExprTerm* t = r->term;
        if (t == nullptr || t->distinct ||
            (t->func != kCalcCount && t->func != kCalcSum && t->func != kCalcAvg))
            return false;
    }
    return true;
}

std::size_t calc_count() {
    std::size_t n = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) ++n;
    return n;
}

void save_calcs(std::vector<CalcState>& into) {
    std::size_t i = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) into[i++] = r->term->calc;
}

void load_calcs(const std::vector<CalcState>& from) {
    std::size_t i = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) r->term->calc = from[i++];
}

}  // namespace

int qgather_groups() {
    GroupTable& t = qgrouptable;
    t.groups.clear();
    t.order.clear();
    t.next = 0;
    t.bytes = 0;
    if (!groups_gatherable()) return q_status = 0;
    PathStep* first = qcatalog.qcurrel;
    const int32_t key = first->link;
    t.key_field = key;
    const std::size_t calcs = calc_count();
    const std::size_t keylen = static_cast<std::size_t>(group_key_bytes());
    std::vector<unsigned char> value(keylen);
    std::unordered_map<std::string, uint32_t> index;

    // The scan: the first step reads the record type in slot order.
    first->kind = kStepRoot;
    if (qrun_init() != 0) return q_status = kErrNoMemory;
    int st = 0;
    bool fits = true;
    while ((st = next_vrow()) == 0) {
        std::fill(value.begin(), value.end(), 0);
        if ((st = encode_group(value.data())) != 0) break;
        auto [at, fresh] =
            index.try_emplace(std::string(reinterpret_cast<const char*>(value.data()), keylen),
                              static_cast<uint32_t>(t.groups.size()));
        if (fresh) {
            t.groups.emplace_back();
            t.groups.back().calcs.resize(calcs);
            qcalcreset_all();
        } else {
            load_calcs(t.groups[at->second].calcs);
        }
        if ((st = qevaluate()) != 0) break;
        GroupTableEntry& e = t.groups[at->second];
        save_calcs(e.calcs);
        const StepRun& r = qrun.steps.front();
        e.record.assign(r.record.begin(), r.record.end());
        e.dba = first->current_record;
        if (fresh) {
            t.bytes += sizeof e + e.record.size() + calcs * sizeof(CalcState) + 2 * keylen + 64;
            if (t.bytes > t.memory_budget) {
                fits = false;
                break;
            }
        }
    }
    if (st != 0 && st != kNoMoreRows) return q_status = st;
    if (!fits) {
        // Too many groups: back to the key scan, from the start.
        t.groups.clear();
        t.groups.shrink_to_fit();
        index.clear();
        const int32_t sorting = qplan.qsorting;
        qscaninit(key, 'a');
        qplan.qsorting = sorting;
        qcalcreset_all();
        if (qrun_init() != 0) return q_status = kErrNoMemory;
        return q_status = 0;
    }
    // The key's order: the field values compared as the key compares them.
    const int32_t offset = g().field_table[key].offset;
    t.order.resize(t.groups.size());
    for (std::size_t i = 0; i < t.order.size(); ++i) t.order[i] = static_cast<uint32_t>(i);
    std::sort(t.order.begin(), t.order.end(), [&](uint32_t a, uint32_t b) {
        return fldcmp(key, t.groups[a].record.data() + offset, t.groups[b].record.data() + offset) <
               0;
    });
    qplan.qgrouping = 3;
    return q_status = 0;
}

int next_gathered_group() {
    GroupTable& t = qgrouptable;
    if (session_state.qbreak || t.next >= t.order.size()) return q_status = kNoMoreRows;
    GroupTableEntry& e = t.groups[t.order[t.next++]];
    StepRun& r = qrun.steps.front();
    PathStep* step = r.step;
    if (qsetdb(step->database) != 0) return q_status = kErrDatabaseNumber;
    r.record.assign(e.record.begin(), e.record.end());
    step->current_record = e.dba;
    r.bound_rec = -1;
    if (const int st = qgetfields(r.record.data(), step->occurrence); st != 0) return q_status = st;
    load_calcs(e.calcs);
    // The columns of the group's last row with its calculations, folded already.
    expr_eval_state.fold_calcs = 0;
    const int st = qevaluate();
    expr_eval_state.fold_calcs = 1;
    if (st != 0) return q_status = st;
    ++qgroupstate.delivered;
    return q_status = 0;
}

void qgroup_table_reset() {
    GroupTable& t = qgrouptable;
    const std::size_t budget = t.memory_budget;
    t = GroupTable{};
    t.memory_budget = budget;
}
