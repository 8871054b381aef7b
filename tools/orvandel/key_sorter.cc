// Key entries sorted on threads of their own; see key_sorter.h.
#include "orvandel/key_sorter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "orvandel.h"

namespace orvandel_tool {

namespace {

// Reads through memcpy because an entry's words need not be aligned: the address starts at 2 +
// value_width, and sort_held loads words straight out of an entry. The swap makes the first byte
// the most significant one, so comparing two results as integers gives the same order as memcmp
// over the bytes.
uint64_t get_be64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

void put_be64(unsigned char* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}

constexpr size_t kChunkEntries = 8192;    // entries the loader hands over at a time
constexpr size_t kBlockEntries = 4096;    // slot bodies handed back at a time
constexpr size_t kReadyBlocks = 4;        // blocks a file may have waiting
constexpr size_t kRunBuffer = 256 << 10;  // bytes gathered before a run is written
constexpr size_t kMergeBytes = 1 << 20;   // read buffers of one file's merge, in all
constexpr int kPrefixBytes = 2;
constexpr int kAddressBytes = 8;
// take refuses prefixes from this limit up. That keeps the forms table, which is indexed by
// prefix, small and lets a prefix fit in the two bytes an entry gives it.
constexpr int kMaxPrefix = 1 << 14;  // key numbers of a database stay far below

// Integers of n bytes (1 to 8) in either byte order; the usual sizes take one step.
uint64_t load_be(const unsigned char* p, int n) {
    if (n == 8) return get_be64(p);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Writes the low n bytes of v, most significant first, and drops the higher ones. A caller may
// therefore flip a sign bit in a 64-bit word and store just the element's width.
void store_be(unsigned char* p, uint64_t v, int n) {
    if (n == 8) {
        put_be64(p, v);
        return;
    }
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

uint64_t load_le(const unsigned char* p, int n) {
    switch (n) {
        case 2:
            return get_le16(p);
        case 4:
            return get_le32(p);
        case 8:
            return get_le64(p);
        default: {
            uint64_t v = 0;
            for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
            return v;
        }
    }
}

void store_le(unsigned char* p, uint64_t v, int n) {
    switch (n) {
        case 2:
            put_le16(p, static_cast<uint16_t>(v));
            return;
        case 4:
            put_le32(p, static_cast<uint32_t>(v));
            return;
        case 8:
            put_le64(p, v);
            return;
        default:
            for (int i = 0; i < n; ++i) {
                p[i] = static_cast<unsigned char>(v & 0xff);
                v >>= 8;
            }
    }
}

// Writes all n bytes at offset; false with errno set (ENOSPC when the device took less).
bool write_all(int fd, const unsigned char* data, size_t n, int64_t offset) {
    while (n > 0) {
        // pwrite takes its offset explicitly and may accept fewer bytes than asked, so the loop
        // moves data, n and offset on together and goes round until nothing is left.
        ssize_t w = ::pwrite(fd, data, n, offset);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        offset += w;
    }
    return true;
}

// Reads exactly n bytes at offset; false with errno set (0 when the file ends early).
bool read_all(int fd, unsigned char* data, size_t n, int64_t offset) {
    while (n > 0) {
        ssize_t r = ::pread(fd, data, n, offset);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = 0;
            return false;
        }
        data += r;
        n -= static_cast<size_t>(r);
        offset += r;
    }
    return true;
}

// Holds room for kChunkEntries compact entries of the file's width, of which count are filled.
// Ownership moves from filling to incoming to held. The bytes themselves stay put, so pointers to
// entries survive when the vector of chunks grows.
struct Chunk {
    std::unique_ptr<unsigned char[]> data;
    size_t count = 0;
};

// One entry in a sort: its first 16 bytes as two words, which settle most comparisons.
struct SortItem {
    uint64_t w0, w1;
    const unsigned char* entry;
};

// A failure of a sort thread, reported by the loader's thread.
struct Failure {
    int status = 0;  // 0 none; DB_DUPLICATE; else a negative engine status
    int msgid = 0;
    std::string text;
};

}  // namespace

// Says how one key's value is turned into bytes that memcmp orders correctly, and back again.
// Integers are converted element by element, so an array key compares its elements from first to
// last. kNone marks a prefix that no key of the file uses.
struct ThreadedKeySort::KeyForm {
    enum Kind : uint8_t { kNone, kBytes, kSigned, kUnsigned } kind = kNone;
    int length = 0;   // value bytes
    int element = 1;  // bytes of one integer (database addresses: unsigned 8-byte integers)
    bool unique = false;
    int field = -1;
};

// A compact entry is a 2-byte prefix, the value zero-padded to value_width, and an 8-byte address,
// integers big-endian, so one memcmp over width bytes orders by key, then value, then address.
// With a 4-byte integer as the widest key, width is 2 + 4 + 8 = 14. Fields are grouped by the
// thread that may touch them: crossing a group without the mutex is a data race.
struct ThreadedKeySort::FileSort {
    int file = -1;
    size_t body = 0;   // bytes of a slot body
    size_t width = 0;  // bytes of a compact entry
    int value_width = 0;
    std::vector<KeyForm> forms;  // by prefix
    size_t budget = 0;           // bytes the held entries and their sort may take
    int64_t added = 0;
    // The loader's thread only.
    Chunk filling;
    // Shared, under the mutex.
    std::deque<Chunk> incoming;
    bool sealed = false, stop = false, finished = false;
    Failure failure;
    std::deque<std::vector<unsigned char>> ready;
    std::vector<std::vector<unsigned char>> spare;
    std::thread thread;
    // The sort thread only.
    std::vector<Chunk> held;
    size_t held_count = 0;
    int run_fd = -1;
    int64_t run_size = 0;
    std::vector<std::pair<int64_t, int64_t>> runs;  // (offset, entries)
    Failure own;                                    // set by the thread, published at its end

    // The run file has lost its name by the time run_fd is stored, so this close is also what
    // gives its disk space back.
    ~FileSort() {
        if (run_fd >= 0) ::close(run_fd);
    }
    // Undoes the bit flip that add applied to the prefix: bytes 80 03 give 0x8003, and the xor
    // gives prefix 3. Returns null for a prefix without a key in this file.
    const KeyForm* form(const unsigned char* e) const {
        size_t prefix = static_cast<uint16_t>(load_be(e, kPrefixBytes) ^ 0x8000);
        return prefix < forms.size() && forms[prefix].kind != KeyForm::kNone ? &forms[prefix]
                                                                             : nullptr;
    }
    // The compact entry as the slot body the tree stores.
    void to_body(const unsigned char* e, unsigned char* out) const {
        // Keys shorter than the widest one leave bytes unused at the end of the body. Clearing
        // first gives them a fixed value, which matters because blocks are recycled.
        std::memset(out, 0, body);
        const uint16_t prefix = static_cast<uint16_t>(load_be(e, kPrefixBytes) ^ 0x8000);
        store_le(out, prefix, kPrefixBytes);
        const KeyForm& k = forms[prefix];
        const unsigned char* v = e + kPrefixBytes;
        unsigned char* o = out + kPrefixBytes;
        if (k.kind == KeyForm::kBytes) {
            std::memcpy(o, v, static_cast<size_t>(k.length));
        } else {
            // Flipping the same bit a second time restores the signed value, so this must mirror
            // the encoding in add exactly.
            const uint64_t sign =
                k.kind == KeyForm::kSigned ? uint64_t{1} << (8 * k.element - 1) : 0;
            for (int at = 0; at < k.length; at += k.element)
                store_le(o + at, load_be(v + at, k.element) ^ sign, k.element);
        }
        // The address went in big-endian; the slot holds it little-endian.
        store_le(out + kPrefixBytes + k.length,
                 load_be(e + kPrefixBytes + value_width, kAddressBytes), kAddressBytes);
    }
};

// Starts no thread. Threads begin with the first add, or with seal if nothing was added, so take
// can still register files until then.
ThreadedKeySort::ThreadedKeySort(std::string work_dir, size_t budget)
    : work_dir_(std::move(work_dir)), budget_(budget) {}

ThreadedKeySort::~ThreadedKeySort() {
    abort();
}

// Registers a key file if each of its keys can be ordered by plain byte comparison. False means
// the file is not sorted here and nothing was registered for it; one unsuitable key turns down the
// whole file. Calls go in the order take, add, seal, next_block, and take is refused once the
// threads run.
bool ThreadedKeySort::take(const KeyFileGeometry& geometry, const std::vector<KeyShape>& keys) {
    const DbGlobal& g = db_global;
    if (started_ || keys.empty() || geometry.file < 0 || g.field_table == nullptr) return false;
    auto f = std::make_unique<FileSort>();
    f->file = geometry.file;
    f->body = static_cast<size_t>(geometry.slot_size - kKeyChildSize);
    for (const KeyShape& s : keys) {
        if (s.prefix < 0 || s.prefix >= kMaxPrefix || s.field < 0 || s.field >= g.size_fd)
            return false;
        const FieldEntry& fd = g.field_table[s.field];
        if (s.key_length <= 0 || s.key_length != fd.length) return false;
        KeyForm k;
        k.length = s.key_length;
        k.unique = s.unique;
        k.field = s.field;
        // Multiplies the dimensions in use, so a plain field counts as one element and a field
        // dimensioned 3 by 2 as six.
        long elements = 1;
        for (int16_t d : fd.dims)
            if (d > 0) elements *= d;
        switch (fd.type) {
            case 'c':
                // A string compares as strncmp does, which for its stored form (NUL-padded)
                // is the order of its bytes; a country table's collation is not.
                if (fd.dims[0] > 0 && fd.dims[1] <= 0 && g.ctbl_active &&
                    g.country_table != nullptr)
                    return false;
                if (fd.dims[0] <= 0 && fd.length != 1) return false;  // one character
                k.kind = KeyForm::kBytes;
                break;
            case 's':
            case 'i':
            case 'l': {
                int size = fd.type == 's' ? 2 : fd.type == 'i' ? 4 : 0;
                // The width of a long is derived from the field itself: 16 bytes over 2 elements
                // give 8-byte integers, 12 bytes over 3 elements give 4-byte ones.
                if (size == 0) size = elements > 0 && fd.length / elements >= 8 ? 8 : 4;
                // Every byte of the value must be part of an element the order reads.
                if (fd.length % size != 0 || fd.length / size != elements) return false;
                k.kind = (fd.flags & UNSIGNEDFLD) != 0 ? KeyForm::kUnsigned : KeyForm::kSigned;
                k.element = size;
                break;
            }
            case 'd':
                if (fd.length % 8 != 0 || fd.length / 8 != elements) return false;
                k.kind = KeyForm::kUnsigned;
                k.element = 8;
                break;
            default:
                return false;  // floating point, groups, compound keys: the engine's own order
        }
        // Prefixes may arrive in any order and with gaps. The slots in between stay kNone, and a
        // prefix met a second time is refused because an entry could no longer be traced to a
        // single key.
        if (static_cast<size_t>(s.prefix) >= f->forms.size())
            f->forms.resize(static_cast<size_t>(s.prefix) + 1);
        if (f->forms[static_cast<size_t>(s.prefix)].kind != KeyForm::kNone) return false;
        f->forms[static_cast<size_t>(s.prefix)] = k;
        f->value_width = std::max(f->value_width, k.length);
    }
    f->width = static_cast<size_t>(kPrefixBytes + f->value_width + kAddressBytes);
    // The widest entry takes as many bytes as the widest body needs, so this check is what keeps
    // to_body from writing past the end of a body.
    if (f->width > f->body) return false;
    if (static_cast<size_t>(geometry.file) >= by_file_.size())
        by_file_.resize(static_cast<size_t>(geometry.file) + 1, -1);
    // by_file_ maps a file number to an index in files_, with -1 for files not taken. A file can
    // be taken once.
    if (by_file_[static_cast<size_t>(geometry.file)] >= 0) return false;
    by_file_[static_cast<size_t>(geometry.file)] = static_cast<int>(files_.size());
    files_.push_back(std::move(f));
    return true;
}

void ThreadedKeySort::start_threads() {
    started_ = true;
    const size_t share = budget_ / std::max<size_t>(1, files_.size());
    // Budgets are set in a loop of their own before the first thread exists, since the threads
    // read them without the lock. The threads keep plain pointers to the FileSort objects, which
    // stay valid because files_ holds them by unique_ptr.
    for (auto& f : files_) f->budget = share;
    for (auto& f : files_) {
        FileSort* p = f.get();
        p->thread = std::thread([this, p] { work(*p); });
    }
}

// Encodes one entry into the chunk being filled, without taking the lock until the chunk is full.
// The filling chunk belongs to the calling thread, so one thread must make these calls. A failure
// of the sort thread therefore shows up at a chunk boundary, at seal's successor next_block, or
// not at all if abort comes first.
int ThreadedKeySort::add(int file, const KeyShape& shape, const unsigned char* value, DB_ADDR dba) {
    if (file < 0 || static_cast<size_t>(file) >= by_file_.size() ||
        by_file_[static_cast<size_t>(file)] < 0)
        return dberr_code(DBE_SYSTEM, 446, "key file %d is not being sorted", file);
    FileSort& f = *files_[static_cast<size_t>(by_file_[static_cast<size_t>(file)])];
    if (shape.prefix < 0 || static_cast<size_t>(shape.prefix) >= f.forms.size() ||
        f.forms[static_cast<size_t>(shape.prefix)].field != shape.field)
        return dberr_code(DBE_SYSTEM, 446, "key field %d is not stored in key file %d", shape.field,
                          file);
    if (!started_) start_threads();
    if (!f.filling.data) {
        f.filling.data.reset(new (std::nothrow) unsigned char[kChunkEntries * f.width]);
        if (!f.filling.data) return dberr_code(DBE_NO_MEMORY, 446, "key build entries");
        f.filling.count = 0;
    }
    const KeyForm& k = f.forms[static_cast<size_t>(shape.prefix)];
    unsigned char* e = f.filling.data.get() + f.filling.count * f.width;
    // The padding behind a short value takes part in comparisons and in the check for equal keys,
    // so it must be zero rather than whatever the allocation held.
    std::memset(e, 0, f.width);
    store_be(e, static_cast<uint16_t>(shape.prefix) ^ 0x8000u, kPrefixBytes);
    unsigned char* v = e + kPrefixBytes;
    if (k.kind == KeyForm::kBytes) {
        std::memcpy(v, value, static_cast<size_t>(k.length));
    } else {
        // Flipping the sign bit makes unsigned byte order match signed order. For 4-byte integers,
        // -1 becomes 7fffffff, 0 becomes 80000000 and 1 becomes 80000001.
        const uint64_t sign = k.kind == KeyForm::kSigned ? uint64_t{1} << (8 * k.element - 1) : 0;
        for (int at = 0; at < k.length; at += k.element)
            store_be(v + at, load_le(value + at, k.element) ^ sign, k.element);
    }
    // With the address as the last part, entries of equal value come out in address order, and two
    // entries are identical just when key, value and address all agree.
    store_be(e + kPrefixBytes + f.value_width, dba, kAddressBytes);
    ++f.added;
    if (++f.filling.count == kChunkEntries) {
        hand_chunk(f);
        std::lock_guard<std::mutex> lock(mutex_);
        if (f.failure.status != 0) {
            Failure fail = f.failure;
            return dberr_code(fail.status, fail.msgid, "%s", fail.text.c_str());
        }
    }
    return db_status = 0;
}

// Hands the chunk being filled to the file's thread; waits while the thread has more than a
// quarter of its budget waiting already (it sorts and writes runs more slowly than entries come).
void ThreadedKeySort::hand_chunk(FileSort& f) {
    if (!f.filling.data || f.filling.count == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue passes the test whatever the budget, so a small budget cannot block the
    // loader for good. With 14-byte entries a chunk takes 114688 bytes; a budget of 4 MiB has a
    // quarter of 1048576, so the loader goes on while up to nine chunks wait. The finished test
    // frees it when the thread has ended early.
    changed_.wait(lock, [&] {
        return f.finished || f.incoming.size() * kChunkEntries * f.width <= f.budget / 4;
    });
    if (f.finished) {  // the thread has failed: the chunk goes nowhere
        f.filling.count = 0;
        return;
    }
    f.incoming.push_back(std::move(f.filling));
    // Moving a Chunk empties its pointer but leaves count as it was. The reset brings both back to
    // zero, and the next add allocates a new buffer.
    f.filling = Chunk{};
    changed_.notify_all();
}

int ThreadedKeySort::seal() {
    // Needed when no entry was added: the threads must still run so that each file gets marked
    // finished and next_block can report the end.
    if (!started_) start_threads();
    // The part-filled chunks go in before sealed is set, because a thread that finds its queue
    // empty and sealed stops taking chunks and starts to merge.
    for (auto& f : files_) hand_chunk(*f);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& f : files_) f->sealed = true;
    }
    changed_.notify_all();
    return db_status = 0;
}

// Returns 1 with a block of slot bodies from one file, 0 when every file is done, or an error
// status. Bodies of one file arrive in key order, while blocks of different files interleave. The
// bytes stay valid until the following call or abort. Call seal first: without it the threads keep
// waiting for entries and this waits for them.
int ThreadedKeySort::next_block(int* file, const unsigned char** bodies, size_t* count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The caller has finished with the block from the previous call, so its buffer goes back to
    // the file it came from, where hand_over picks it up again.
    if (lent_ != nullptr) {
        lent_->spare.push_back(std::move(lent_block_));
        lent_block_ = {};
        lent_ = nullptr;
        changed_.notify_all();
    }
    const size_t n = files_.size();
    for (;;) {
        bool all_done = true;
        for (size_t k = 0; k < n; ++k) {
            FileSort& f = *files_[(turn_ + k) % n];
            if (f.failure.status != 0) {
                // The failure is copied under the lock and reported after releasing it, so the
                // engine's error routine does not run with the mutex held.
                Failure fail = f.failure;
                lock.unlock();
                if (fail.status == DB_DUPLICATE) return db_status = DB_DUPLICATE;
                return dberr_code(fail.status, fail.msgid, "%s", fail.text.c_str());
            }
            if (!f.ready.empty()) {
                lent_block_ = std::move(f.ready.front());
                f.ready.pop_front();
                lent_ = &f;
                // The next search starts behind the file just served, so one fast file cannot
                // starve the others. With three files, turn_ 1 and a block found at k = 2, index 0
                // was served and turn_ becomes 1.
                turn_ = (turn_ + k + 1) % n;
                *file = f.file;
                *bodies = lent_block_.data();
                *count = lent_block_.size() / f.body;
                changed_.notify_all();
                return 1;
            }
            if (!f.finished) all_done = false;
        }
        // A file counts as done when it is finished and has no block left; blocks queued before
        // its thread ended are still handed out first.
        if (all_done) return db_status = 0;
        changed_.wait(lock);
    }
}

void ThreadedKeySort::abort() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& f : files_) f->stop = true;
    }
    changed_.notify_all();
    // Joins without holding the mutex, since a thread needs it to see stop and to mark itself
    // finished. A thread looks at stop where it waits, so a sort or a spill in progress runs to
    // its end first. The files may be freed after the joins and not before.
    for (auto& f : files_)
        if (f->thread.joinable()) f->thread.join();
    files_.clear();
    by_file_.clear();
    started_ = false;
    turn_ = 0;
    lent_ = nullptr;
    lent_block_.clear();
}

// ---- the sort threads -----------------------------------------------------------------------

namespace {

// What a sort thread does with the entries of one file; touches nothing but them, its run file
// and the blocks it fills.
class FileWork {
  public:
    using FileSort = ThreadedKeySort::FileSort;
    using KeyForm = ThreadedKeySort::KeyForm;
    FileWork(FileSort& f, const std::string& work_dir) : f_(f), work_dir_(work_dir) {}

    bool held_too_much() const { return f_.held_count * (f_.width + sizeof(SortItem)) > f_.budget; }

    // Sorts what is held into items (pointing into the chunks).
    void sort_held(std::vector<SortItem>& items) const {
        items.clear();
        items.reserve(f_.held_count);
        const size_t w = f_.width;
        for (const Chunk& c : f_.held)
            for (size_t i = 0; i < c.count; ++i) {
                const unsigned char* e = c.data.get() + i * w;
                // The shortest entry has 11 bytes, so the words start out zeroed. Entries of one
                // file share a width, so the padding is equal on both sides and decides nothing.
                unsigned char words[16] = {};
                std::memcpy(words, e, std::min<size_t>(16, w));
                items.push_back({load_be(words, 8), load_be(words + 8, 8), e});
            }
        const size_t tail = w > 16 ? w - 16 : 0;
        std::sort(items.begin(), items.end(), [tail](const SortItem& a, const SortItem& b) {
            if (a.w0 != b.w0) return a.w0 < b.w0;
            if (a.w1 != b.w1) return a.w1 < b.w1;
            return tail != 0 && std::memcmp(a.entry + 16, b.entry + 16, tail) < 0;
        });
    }

    // Writes the held entries to the run file as one sorted run and releases their chunks. The
    // runs lie one after another in a single file, found again by the start offset and entry count
    // kept in runs.
    bool spill(Failure& fail) {
        if (f_.held_count == 0) return true;
        if (f_.run_fd < 0) {
            std::string path = (work_dir_.empty() ? std::string(".") : work_dir_);
            if (path.back() != '/') path += '/';
            path += ".keysort.XXXXXX";
            std::vector<char> name(path.begin(), path.end());
            name.push_back('\0');
            int fd = ::mkostemp(name.data(), O_CLOEXEC);
            // Removing the name at once leaves the file reachable through the descriptor alone, so
            // it disappears even if the process dies.
            if (fd < 0) return io_failure(fail, "cannot create a file in " + work_dir_);
            ::unlink(name.data());
            f_.run_fd = fd;
        }
        std::vector<SortItem> items;
        sort_held(items);
        std::vector<unsigned char> buffer;
        // A flush happens as soon as kRunBuffer is reached, so the buffer exceeds it by less than
        // one entry and this reservation is enough.
        buffer.reserve(kRunBuffer + f_.width);
        const int64_t start = f_.run_size;
        for (const SortItem& it : items) {
            buffer.insert(buffer.end(), it.entry, it.entry + f_.width);
            if (buffer.size() >= kRunBuffer) {
                if (!write_all(f_.run_fd, buffer.data(), buffer.size(), f_.run_size))
                    return io_failure(fail, "writing a sorted run");
                f_.run_size += static_cast<int64_t>(buffer.size());
                buffer.clear();
            }
        }
        if (!buffer.empty()) {
            if (!write_all(f_.run_fd, buffer.data(), buffer.size(), f_.run_size))
                return io_failure(fail, "writing a sorted run");
            f_.run_size += static_cast<int64_t>(buffer.size());
        }
        f_.runs.emplace_back(start, static_cast<int64_t>(items.size()));
        f_.held.clear();
        f_.held_count = 0;
        return true;
    }

    // Merges the runs and what is held, checks the order's uniqueness and hands the entries out
    // as slot bodies. false: failed (fail set) or stopped.
    bool merge(std::mutex& mutex, std::condition_variable& changed, Failure& fail) {
        std::vector<SortItem> items;
        sort_held(items);
        const size_t w = f_.width;
        struct Source {
            std::vector<unsigned char> buffer;  // runs: entries read ahead
            size_t at = 0, have = 0;            // entries in buffer: next, read
            int64_t offset = 0, left = 0;       // runs: where the unread part begins, entries
            size_t item = 0;                    // held entries: next index into items
            bool run = false;
        };
        std::vector<Source> sources;
        // The read memory is shared among the runs: 14-byte entries and 10 runs give 1048576 / 14
        // / 10 = 7489 entries each. The floor of 64 keeps reads from becoming tiny, at the price
        // of passing kMergeBytes when there are very many runs.
        const size_t per_run =
            f_.runs.empty() ? 0 : std::max<size_t>(64, kMergeBytes / w / f_.runs.size());
        for (const auto& r : f_.runs) {
            Source s;
            s.run = true;
            s.offset = r.first;
            s.left = r.second;
            s.buffer.resize(per_run * w);
            sources.push_back(std::move(s));
        }
        // Does nothing while entries remain in the buffer or once the run is used up. Both count
        // as success; the end of a run shows as current returning null.
        auto refill = [&](Source& s) {
            if (s.at < s.have || s.left == 0) return true;
            size_t n =
                static_cast<size_t>(std::min<int64_t>(s.left, static_cast<int64_t>(per_run)));
            if (!read_all(f_.run_fd, s.buffer.data(), n * w, s.offset))
                return io_failure(fail, "reading a sorted run");
            s.offset += static_cast<int64_t>(n * w);
            s.left -= static_cast<int64_t>(n);
            s.at = 0;
            s.have = n;
            return true;
        };
        auto current = [&](const Source& s) -> const unsigned char* {
            if (s.run) return s.at < s.have ? s.buffer.data() + s.at * w : nullptr;
            return s.item < items.size() ? items[s.item].entry : nullptr;
        };
        if (!items.empty()) {
            Source s;
            sources.push_back(std::move(s));
        }
        std::vector<size_t> heap;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].run && !refill(sources[i])) return false;
            if (current(sources[i]) != nullptr) heap.push_back(i);
        }
        // The standard heap functions keep the largest element on top, so the comparison is
        // reversed to bring out the smallest entry. It looks entries up through the sources, so a
        // source must not advance while its index is still inside the heap's order.
        auto later = [&](size_t a, size_t b) {
            return std::memcmp(current(sources[a]), current(sources[b]), w) > 0;
        };
        std::make_heap(heap.begin(), heap.end(), later);

        std::vector<unsigned char> block;
        std::vector<unsigned char> prev(w);
        bool has_prev = false;
        const size_t value_end = static_cast<size_t>(kPrefixBytes + f_.value_width);
        auto hand_over = [&]() {
            std::unique_lock<std::mutex> lock(mutex);
            // Holds the merge back while kReadyBlocks blocks wait unread, which bounds the memory
            // for output. A stop ends the merge with fail untouched, so it is not reported as an
            // error.
            changed.wait(lock, [&] { return f_.stop || f_.ready.size() < kReadyBlocks; });
            if (f_.stop) return false;
            f_.ready.push_back(std::move(block));
            block = {};
            if (!f_.spare.empty()) {
                block = std::move(f_.spare.back());
                f_.spare.pop_back();
                block.clear();
            }
            changed.notify_all();
            return true;
        };
        block.reserve(kBlockEntries * f_.body);
        while (!heap.empty()) {
            const unsigned char* e = nullptr;
            size_t top = 0;
            // With a single source left there is nothing to compare, so its entries are copied out
            // without heap operations.
            if (heap.size() == 1) {
                top = heap[0];
            } else {
                std::pop_heap(heap.begin(), heap.end(), later);
                top = heap.back();
            }
            e = current(sources[top]);
            // In sorted order equal keys are neighbours, even when they come from different runs,
            // so comparing with the previous entry finds them all. The prefix is part of the
            // comparison: the same value under two keys of the file is no duplicate. Blocks handed
            // out earlier may already be in use when one is found.
            if (has_prev && std::memcmp(prev.data(), e, value_end) == 0) {
                const KeyForm* k = f_.form(e);
                if (k != nullptr && k->unique) {
                    fail = {DB_DUPLICATE, 0, ""};
                    return false;
                }
                if (std::memcmp(prev.data(), e, w) == 0) {
                    fail = {DBE_SYSTEM, 426,
                            "key build: an entry of key field " +
                                std::to_string(k != nullptr ? k->field : -1) + " repeats"};
                    return false;
                }
            }
            // A copy is needed because the refill further down may overwrite the buffer that e
            // points into.
            std::memcpy(prev.data(), e, w);
            has_prev = true;
            const size_t at = block.size();
            block.resize(at + f_.body);
            f_.to_body(e, block.data() + at);
            if (block.size() >= kBlockEntries * f_.body && !hand_over()) return false;
            Source& s = sources[top];
            if (s.run) {
                ++s.at;
                if (!refill(s)) return false;
            } else {
                ++s.item;
            }
            // pop_heap left this source's index at the back of the vector. An exhausted source is
            // dropped from there; otherwise push_heap puts it back in place by its new current
            // entry.
            if (current(s) == nullptr) {
                if (heap.size() > 1)
                    heap.pop_back();
                else
                    heap.clear();
            } else if (heap.size() > 1) {
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
        if (!block.empty() && !hand_over()) return false;
        return true;
    }

  private:
    bool io_failure(Failure& fail, const std::string& what) {
        // errno is saved first, as building the message may change it.
        const int err = errno;
        fail = {err == ENOMEM ? DBE_NO_MEMORY : DBE_WRITE, 447,
                "key build: " + what + ": " + std::strerror(err)};
        return false;
    }

    FileSort& f_;
    const std::string& work_dir_;
};

}  // namespace

void ThreadedKeySort::work(FileSort& f) {
    // An exception leaving a thread's function would end the process, so it becomes a failure for
    // the loader's thread to report.
    try {
        work_file(f);
    } catch (const std::bad_alloc&) {
        f.own = {DBE_NO_MEMORY, 447, "key build: out of memory"};
    } catch (const std::exception& e) {
        f.own = {DBE_SYSTEM, 447, std::string("key build: ") + e.what()};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Failure and finished change under one lock, so a reader that sees finished also sees the
    // failure. After a stop nothing is published, since abort is discarding the sort.
    if (f.own.status != 0 && !f.stop) f.failure = f.own;
    f.finished = true;
    changed_.notify_all();
}

// Collects chunks until the file is sealed, spilling whenever the budget is passed, then merges.
// With 14-byte entries and 24-byte sort items, a budget of 4 MiB holds 110376 entries, so the
// fourteenth full chunk triggers a spill.
void ThreadedKeySort::work_file(FileSort& f) {
    FileWork work(f, work_dir_);
    for (;;) {
        Chunk c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return f.stop || f.sealed || !f.incoming.empty(); });
            if (f.stop) return;
            if (f.incoming.empty()) break;  // sealed, and everything taken
            c = std::move(f.incoming.front());
            f.incoming.pop_front();
            // Taking a chunk shortens the queue, which may be what the loader is waiting for in
            // hand_chunk.
            changed_.notify_all();
        }
        f.held_count += c.count;
        f.held.push_back(std::move(c));
        if (work.held_too_much() && !work.spill(f.own)) return;
    }
    (void)work.merge(mutex_, changed_, f.own);
}

}  // namespace orvandel_tool
