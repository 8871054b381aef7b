// Bulk build of key files: collecting entries, sorting them (in memory, or in runs merged from a
// temporary file), and writing the B-tree bottom-up with full nodes (key_build.h).
#include "engine/store/key_build.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_node.h"
#include "engine/store/page_cache.h"

using namespace key_node;

// Fills the B-trees of key files whose root is empty when a build begins. Entries pass from
// key_build_add into one collection per key file, or to a sink that took the file; a collection
// past the memory budget is sorted and spilled as a run. key_build_finish merges the runs with
// what is still in memory and feeds the sorted bodies to a tree writer, which needs the exact
// entry count beforehand because it plans the size of each node before the first entry arrives.
// The shared state key_build lives from key_build_begin to key_build_finish or key_build_abort,
// and adds are refused outside that span.
KeyBuildState key_build;

namespace {
DbGlobal& g = db_global;

// An entry is laid out as this prefix, the key value, then the 8-byte database address, with zeros
// up to the slot body size. The same bytes go unchanged from the collection through the run file
// into a tree slot.
constexpr int kPrefixSize = 2;  // prefix at the start of an entry
}  // namespace

// ---- writing the tree -----------------------------------------------------------------------

int KeyTreeWriter::begin(KeyPages* pages, const KeyFileGeometry& geometry, int64_t count) {
    pages_ = pages;
    geo_ = geometry;
    cap_ = geometry.slots - 1;
    count_ = count;
    added_ = 0;
    separator_due_ = false;
    levels_.clear();
    // An empty tree plans no levels and writes no node, so the root stays as it was; add then
    // refuses any entry and finish succeeds.
    if (count <= 0) return db_status = 0;
    const int min_keys = std::max(1, (geometry.slots - 1) / 2);
    try {
        // Levels are planned in child positions, not keys: a node with k keys has k + 1 children,
        // so a level's nodes share out its items exactly, and count entries leave count + 1 gaps
        // at the leaves. The keys missing between neighbouring nodes are the separators that move
        // up a level.
        int64_t items = count + 1;
        for (;;) {
            if (static_cast<int>(levels_.size()) >= geo_.max_levels) {
                levels_.clear();
                return dberr_code(DBE_SYSTEM, 445, "%lld keys need more than %d levels",
                                  static_cast<long long>(count), geo_.max_levels);
            }
            Level l;
            l.items = items;
            // Rounds up to the fewest nodes that can hold the items. With 5 slots cap_ is 4, so 11
            // entries give 12 items and (12 + 4) / 5 = 3 leaves.
            l.nodes = (items + cap_) / (cap_ + 1);
            if (l.nodes >= 2) {
                // The last two nodes share what the full ones leave; the last one stays full
                // when the one before it can still hold the minimum.
                int64_t rest = items - (l.nodes - 2) * (cap_ + 1);
                // Continuing with 11 entries and cap_ 4: rest is 12 - 5 = 7, split first as 5 and
                // 2. The last leaf would have 1 key, below the minimum of 2, so the split becomes
                // 4 and 3 children, that is 3 and 2 keys. The leaves hold 4 + 3 + 2 = 9 entries
                // and the other 2 are separators in the root.
                int64_t left = cap_ + 1, right = rest - left;
                if (right - 1 < min_keys) {
                    left = rest - rest / 2;
                    right = rest / 2;
                }
                l.last_two[0] = static_cast<int>(left - 1);
                l.last_two[1] = static_cast<int>(right - 1);
            }
            l.node.assign(static_cast<size_t>(geo_.page_size), 0);
            levels_.push_back(std::move(l));
            // A level with a single node is the root. Otherwise each node of this level is one
            // child position of the next level up.
            if (levels_.back().nodes == 1) break;
            items = levels_.back().nodes;
        }
    } catch (const std::bad_alloc&) {
        levels_.clear();
        return dberr_code(DBE_NO_MEMORY, 445, "key build levels");
    }
    return db_status = 0;
}

// The plan depends only on the node's position in its level: all nodes are full except the last
// two, which take the split worked out by begin. A lone node takes whatever there is, even below
// the minimum, as a root may.
int KeyTreeWriter::planned_keys(const Level& l) const {
    if (l.nodes == 1) return static_cast<int>(l.items - 1);
    if (l.index < l.nodes - 2) return cap_;
    return l.index == l.nodes - 2 ? l.last_two[0] : l.last_two[1];
}

void KeyTreeWriter::open_node(int level) {
    Level& l = levels_[static_cast<size_t>(level)];
    l.open = true;
    l.keys = 0;
    l.planned = planned_keys(l);
    // The buffer is reused for each node of the level, so it is cleared to keep slots of the
    // previous node out of a shorter one.
    std::fill(l.node.begin(), l.node.end(), 0);
}

int KeyTreeWriter::write_node(int level, int64_t* number) {
    Level& l = levels_[static_cast<size_t>(level)];
    set_node_count(l.node.data(), l.keys);
    // The top level has one node and it must land on the fixed root number, where searches start;
    // other nodes get a fresh page. The root is completed only by the last entry, so a build that
    // stops midway has not overwritten it.
    if (level + 1 == static_cast<int>(levels_.size())) {
        *number = kKeyRootNode;
    } else if (pages_->alloc(number) != 0) {
        return db_status;
    }
    unsigned char* page = nullptr;
    if (pages_->get(*number, &page, true) != 0) return db_status;
    // Everything after the time of the last write, which the page layer keeps.
    std::memcpy(page + kKeyNodeKeysOffset, l.node.data() + kKeyNodeKeysOffset,
                l.node.size() - kKeyNodeKeysOffset);
    if (pages_->touch(*number) != 0) return db_status;
    l.open = false;
    // Advancing the index here is what lets open_node pick the next node's plan, child_done notice
    // that a level is used up, and finish check that the level is complete.
    ++l.index;
    return 0;
}

// Node `node` of level - 1 is complete: it becomes the next child of this level's node.
int KeyTreeWriter::child_done(int level, int64_t node) {
    Level& l = levels_[static_cast<size_t>(level)];
    // A node above the leaves opens when its first child arrives, since a child always comes
    // before the separator that follows it.
    if (!l.open) {
        if (l.index >= l.nodes)
            return dberr_code(DBE_SYSTEM, 445, "key build: level %d has no node left", level);
        open_node(level);
    }
    // l.keys is both the number of keys so far and the position of the next child. The child goes
    // in first; key_up then fills the key of the same slot and raises l.keys.
    set_child(l.node.data(), geo_.slot_size, l.keys, node);
    // With the planned keys in place, this child was the rightmost one and the node is finished.
    // It is written and reported to its parent, which may finish in turn, so one leaf can close a
    // whole chain of nodes up to the root.
    if (l.keys < l.planned) return 0;
    int64_t written = 0;
    if (write_node(level, &written) != 0) return db_status;
    if (level + 1 < static_cast<int>(levels_.size())) return child_done(level + 1, written);
    return 0;
}

// An entry that separates two nodes of level - 1.
int KeyTreeWriter::key_up(int level, const unsigned char* body) {
    if (level >= static_cast<int>(levels_.size()))
        return dberr_code(DBE_SYSTEM, 445, "key build: separator above the root");
    Level& l = levels_[static_cast<size_t>(level)];
    // Example: if a leaf was the last child of its parent, child_done has already closed the
    // parent, so the next entry separates two parents and belongs one level higher.
    if (!l.open) return key_up(level + 1, body);  // this level's node is complete as well
    if (l.keys >= l.planned)
        return dberr_code(DBE_SYSTEM, 445, "key build: node of level %d overfull", level);
    // Only the part after the slot prefix is copied, because the child number that child_done
    // stored in this slot must survive.
    std::memcpy(slot_at(l.node.data(), geo_.slot_size, l.keys) + kKeySlotPrefix, body,
                static_cast<size_t>(slot_body(geo_.slot_size)));
    ++l.keys;
    return 0;
}

int KeyTreeWriter::add(const unsigned char* body) {
    if (added_ >= count_)
        return dberr_code(DBE_SYSTEM, 445, "key build: more than %lld entries",
                          static_cast<long long>(count_));
    ++added_;
    // The entry after a finished leaf does not go into a leaf but between two of them. With leaves
    // planned at 4, 3 and 2 keys, entries 5 and 9 go up and the rest fill the leaves.
    if (separator_due_) {
        separator_due_ = false;
        return key_up(1, body);
    }
    Level& leaf = levels_[0];
    if (!leaf.open) open_node(0);
    const int S = geo_.slot_size;
    unsigned char* slot = slot_at(leaf.node.data(), S, leaf.keys);
    put_le64(slot + kKeySlotChild, static_cast<uint64_t>(kKeyLeafChild));
    std::memcpy(slot + kKeySlotPrefix, body, static_cast<size_t>(slot_body(S)));
    ++leaf.keys;
    if (leaf.keys < leaf.planned) return 0;
    // A node has one more child position than keys, so the position after the last key needs the
    // leaf marker too.
    set_child(leaf.node.data(), S, leaf.keys, kKeyLeafChild);
    int64_t written = 0;
    if (write_node(0, &written) != 0) return db_status;
    if (levels_.size() > 1) {
        if (child_done(1, written) != 0) return db_status;
        // No separator follows the last leaf. write_node has already advanced leaf.index, so it
        // equals leaf.nodes at that point.
        separator_due_ = leaf.index < leaf.nodes;
    }
    return 0;
}

int KeyTreeWriter::finish() {
    if (added_ != count_)
        return dberr_code(DBE_SYSTEM, 445, "key build: %lld of %lld entries came",
                          static_cast<long long>(added_), static_cast<long long>(count_));
    // The entry count alone does not prove the tree is whole; each level must also have written
    // all its planned nodes and have none half filled.
    for (size_t i = 0; i < levels_.size(); ++i) {
        if (levels_[i].open || levels_[i].index != levels_[i].nodes)
            return dberr_code(DBE_SYSTEM, 445, "key build: level %d left incomplete",
                              static_cast<int>(i));
    }
    levels_.clear();
    return db_status = 0;
}

// ---- collecting, sorting and merging --------------------------------------------------------

// A sorted stream of entries.
class KeyFileBuild::Source {
  public:
    // The pointer from current is good only until the next advance, since a source may refill its
    // buffer; a caller that needs the entry longer must copy it.
    virtual ~Source() = default;
    // The current entry, null at the end.
    virtual const unsigned char* current() const = 0;
    [[nodiscard]] virtual int advance() = 0;
};

// The entries held in memory, in the order of a sorted index (empty: as they lie).
class KeyFileBuild::MemorySource final : public Source {
  public:
    // Keeps references to the collection and the order vector, so both must outlive the source and
    // the collection must not change while it is read.
    MemorySource(const KeyFileBuild& b, const std::vector<uint32_t>& order)
        : b_(b), order_(order) {}
    const unsigned char* current() const override {
        if (i_ >= b_.held_) return nullptr;
        return b_.entry(order_.empty() ? i_ : order_[i_]);
    }
    int advance() override {
        ++i_;
        return 0;
    }

  private:
    const KeyFileBuild& b_;
    const std::vector<uint32_t>& order_;
    size_t i_ = 0;
};

// One run of the run file, read through a buffer.
class KeyFileBuild::RunSource final : public Source {
  public:
    RunSource(const RunFile& file, const Run& run, size_t body, size_t buffer_entries)
        : file_(file),
          offset_(run.offset),
          left_(run.count),
          body_(body),
          buffer_(buffer_entries * body) {}
    // Must be called once before the first current, because the constructor reads nothing and an
    // unfilled source looks exhausted. It loads as many whole entries as the buffer and the run
    // allow and moves the offset past them.
    int fill() {
        pos_ = 0;
        size_t want = std::min<int64_t>(left_, static_cast<int64_t>(buffer_.size() / body_));
        size_t bytes = want * body_;
        if (!file_.read(offset_, buffer_.data(), bytes))
            return dberr_code(DBE_READ, 447, "key build: reading a sorted run: %s",
                              errno != 0 ? std::strerror(errno) : "the file ends early");
        offset_ += static_cast<int64_t>(bytes);
        left_ -= static_cast<int64_t>(want);
        have_ = want;
        return 0;
    }
    const unsigned char* current() const override {
        return pos_ < have_ ? buffer_.data() + pos_ * body_ : nullptr;
    }
    int advance() override {
        // At the end of the run pos_ reaches have_ with nothing left to read, and from then on
        // current returns null.
        if (++pos_ < have_ || left_ == 0) return 0;
        return fill();
    }

  private:
    const RunFile& file_;
    int64_t offset_;
    int64_t left_;
    size_t body_;
    std::vector<unsigned char> buffer_;
    size_t pos_ = 0, have_ = 0;
};

KeyFileBuild::KeyFileBuild(const KeyFileGeometry& geometry, std::vector<KeyShape> keys,
                           std::string work_dir)
    : geo_(geometry),
      keys_(std::move(keys)),
      work_dir_(std::move(work_dir)),
      body_(static_cast<size_t>(slot_body(geometry.slot_size))) {
    words_.resize(keys_.size());
    // Under an active country table, strings are not in byte order, so they get no word and are
    // left to fldcmp.
    const bool collating = g.ctbl_active != 0 && g.country_table != nullptr;
    for (size_t i = 0; i < keys_.size(); ++i) {
        // Only types whose fldcmp is plainly byte order or integer order get a word.
        const FieldEntry& fd = g.field_table[keys_[i].field];
        SortWord& w = words_[i];
        const int len = keys_[i].key_length;
        const bool single = fd.dims[0] <= 0 && fd.dims[1] <= 0;
        if (fd.type == 'c' && (fd.dims[1] > 0 || (fd.dims[0] > 0 && !collating))) {
            // memcmp, or strncmp over a value stored NUL-padded: byte order either way.
            w.kind = SortWord::kBytes;
            // The word has room for six value bytes below the prefix. A 6-byte key is settled by
            // the word alone, a 14-byte key by the word plus the 8 further bytes that sort_held
            // packs, and a longer one may need fldcmp.
            w.size = static_cast<uint8_t>(std::min(len, 6));
            w.exact = len <= 6;
            w.exact_more = len <= 14;
            w.terminated = fd.dims[1] <= 0;
        } else if (fd.type == 'c' && fd.dims[0] <= 0) {
            w.kind = SortWord::kBytes;
            w.size = 1;
            w.exact = w.exact_more = true;
        } else if (single && ((fd.type == 's' && len == 2) ||
                              ((fd.type == 'i' || fd.type == 'l') && len == 4))) {
            // One element of the width fldcmp compares (a 32-bit i or l, a 16-bit s).
            w.kind = (fd.flags & UNSIGNEDFLD) != 0 ? SortWord::kUnsigned : SortWord::kSigned;
            w.size = static_cast<uint8_t>(len);
            w.exact = w.exact_more = true;
        }
        int p = keys_[i].prefix;
        if (p < 0) continue;
        // Maps a key prefix to its position in keys_, with -1 for prefixes in the gaps, so that
        // finding an entry's shape needs no search.
        if (static_cast<size_t>(p) >= by_prefix_.size()) by_prefix_.resize(p + 1, -1);
        by_prefix_[static_cast<size_t>(p)] = static_cast<int>(i);
    }
}

KeyFileBuild::~KeyFileBuild() = default;

const KeyShape* KeyFileBuild::shape_of(int16_t prefix) const {
    int i = key_index_of(prefix);
    return i < 0 ? nullptr : &keys_[static_cast<size_t>(i)];
}

uint64_t KeyFileBuild::sort_word(const unsigned char* e, const SortWord** how) const {
    int16_t prefix = get_le16s(e);
    // The prefix fills the top 16 bits, so entries of different keys never compare by value.
    // Flipping the sign bit turns signed order into unsigned order: -1 becomes 0x7FFF, 0 becomes
    // 0x8000 and 1 becomes 0x8001.
    uint64_t word = static_cast<uint64_t>(static_cast<uint16_t>(prefix) ^ 0x8000u) << 48;
    int i = key_index_of(prefix);
    if (i < 0) {
        *how = nullptr;
        return word;
    }
    const SortWord& w = words_[static_cast<size_t>(i)];
    *how = &w;
    const unsigned char* v = e + kPrefixSize;
    switch (w.kind) {
        case SortWord::kBytes: {
            uint64_t bytes = 0;
            // The first byte ends up highest, so comparing the integers gives the same result as
            // comparing the bytes from the left. Positions beyond w.size count as zero.
            for (int k = 0; k < 6; ++k) bytes = (bytes << 8) | (k < w.size ? v[k] : 0u);
            return word | bytes;
        }
        case SortWord::kSigned:
            if (w.size == 2)
                return word | (uint64_t{static_cast<uint16_t>(get_le16(v) ^ 0x8000u)} << 16);
            // The sign bit is flipped as for the prefix: -1 gives 0x7FFFFFFF, which sorts below 0
            // at 0x80000000. The shift keeps the value under the prefix bits.
            return word | (uint64_t{get_le32(v) ^ 0x80000000u} << 16);
        case SortWord::kUnsigned:
            if (w.size == 2) return word | (uint64_t{get_le16(v)} << 16);
            return word | (uint64_t{get_le32(v)} << 16);
        default:
            return word;
    }
}

int KeyFileBuild::compare_values(const unsigned char* a, const unsigned char* b) const {
    const SortWord* how = nullptr;
    // Both calls set how, but it is used only when the words are equal; then the prefixes are
    // equal as well and both entries have the same description.
    uint64_t wa = sort_word(a, &how), wb = sort_word(b, &how);
    if (wa != wb) return wa < wb ? -1 : 1;
    if (how == nullptr) return 0;  // never stored: add admits only the file's keys
    if (how->exact) return 0;
    // Equal strings up to a NUL within the word are equal.
    if (how->terminated && std::memchr(a + kPrefixSize, 0, how->size) != nullptr) return 0;
    return fldcmp(shape_of(get_le16s(a))->field, a + kPrefixSize, b + kPrefixSize);
}

int KeyFileBuild::compare(const unsigned char* a, const unsigned char* b) const {
    int r = compare_values(a, b);
    if (r != 0) return r;
    const KeyShape* s = shape_of(get_le16s(a));
    if (s == nullptr) return 0;
    // Equal values are ordered by database address, so the result is 0 only for the same key,
    // value and address.
    DB_ADDR x = get_le64(a + kPrefixSize + s->key_length);
    DB_ADDR y = get_le64(b + kPrefixSize + s->key_length);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int KeyFileBuild::add(const KeyShape& shape, const unsigned char* value, DB_ADDR dba) {
    // The shape is looked up again from this file's own keys, so that a field of another file, or
    // a key that does not fit the slot body with its prefix and address, is refused before
    // anything is copied.
    const KeyShape* s = shape_of(shape.prefix);
    if (s == nullptr || s->field != shape.field ||
        static_cast<size_t>(s->key_length) + kPrefixSize + kKeyAddressSize > body_)
        return dberr_code(DBE_SYSTEM, 446, "key field %d is not stored in key file %d", shape.field,
                          geo_.file);
    // The sort index counts entries in 32 bits.
    if (held_ >= (size_t{1} << 31) && spill() != 0) return db_status;
    // Entries sit in fixed-size chunks, so growing never moves the ones already held. A new chunk
    // is needed exactly when all existing ones are full.
    if (held_ == chunks_.size() * kChunkEntries) {
        unsigned char* chunk = new (std::nothrow) unsigned char[kChunkEntries * body_];
        if (chunk == nullptr) return dberr_code(DBE_NO_MEMORY, 446, "key build entries");
        try {
            chunks_.emplace_back(chunk);
        } catch (const std::bad_alloc&) {
            // The vector could not grow and never took ownership of the chunk, so it has to be
            // freed here.
            delete[] chunk;
            return dberr_code(DBE_NO_MEMORY, 446, "key build entries");
        }
    }
    unsigned char* e = entry(held_);
    // Short values leave a tail in the body, and the whole body is later written to the run file
    // and the tree, so the tail must be zero.
    std::memset(e, 0, body_);
    put_le16(e, static_cast<uint16_t>(s->prefix));
    std::memcpy(e + kPrefixSize, value, static_cast<size_t>(s->key_length));
    put_le64(e + kPrefixSize + s->key_length, dba);
    // Comparing with the previous entry alone is enough to know whether the whole collection is
    // still in order. An equal entry also clears the flag.
    if (sorted_ && held_ > 0 && compare(entry(held_ - 1), e) >= 0) sorted_ = false;
    ++held_;
    // Unlike held_, this count survives a spill; write_tree passes it to the tree writer as the
    // number of entries to expect.
    ++total_;
    return db_status = 0;
}

int KeyFileBuild::sort_held(std::vector<uint32_t>* order) {
    order->clear();
    // An empty order vector tells spill and MemorySource to take the entries as they lie.
    if (sorted_) return 0;  // arrived in order: nothing to sort
    try {
        order->resize(held_);
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 446, "key build sort index");
    }
    // Sorted by the order word first, which settles most comparisons without the entries.
    std::vector<SortItem> items;
    try {
        items.resize(held_);
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 446, "key build sort index");
    }
    // Marks an item whose value is fully contained in word and more. The top bit of the index is
    // free for it because add spills once 2^31 entries are held, so positions stay below it.
    constexpr uint32_t kWhole = uint32_t{1} << 31;
    for (size_t i = 0; i < held_; ++i) {
        const unsigned char* e = entry(i);
        const SortWord* how = nullptr;
        SortItem& it = items[i];
        it.word = sort_word(e, &how);
        it.more = 0;
        it.index = static_cast<uint32_t>(i);
        const KeyShape* shape = shape_of(get_le16s(e));
        it.address = shape != nullptr ? get_le64(e + kPrefixSize + shape->key_length) : 0;
        if (how == nullptr) continue;
        if (how->kind == SortWord::kBytes)
            for (int k = 6; k < 14; ++k)
                it.more = (it.more << 8) | (k < shape->key_length ? e[kPrefixSize + k] : 0u);
        // A string whose NUL lies within the 14 bytes of the words is all in them (the stored
        // form is NUL-padded).
        if (how->exact_more ||
            (how->terminated &&
             std::memchr(e + kPrefixSize, 0,
                         static_cast<size_t>(std::min(14, shape->key_length))) != nullptr))
            it.index |= kWhole;
    }
    std::sort(items.begin(), items.end(), [this](const SortItem& x, const SortItem& y) {
        if (x.word != y.word) return x.word < y.word;
        if (x.more != y.more) return x.more < y.more;
        // Checking x alone is enough: items with equal word and more have the same key and the
        // same leading bytes, so the flag is the same for both.
        if ((x.index & kWhole) == 0) {
            int r = compare_values(entry(x.index & ~kWhole), entry(y.index & ~kWhole));
            if (r != 0) return r < 0;
        }
        return x.address < y.address;
    });
    for (size_t i = 0; i < held_; ++i) (*order)[i] = items[i].index & ~kWhole;
    return 0;
}

void KeyFileBuild::free_held() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    held_ = 0;
    // An empty collection counts as sorted; the next add starts the check afresh.
    sorted_ = true;
}

int KeyFileBuild::open_run_file() {
    if (!run_file_.create(work_dir_, ".keyrun"))
        return dberr_code(DBE_WRITE, 447, "key build: cannot create a file in %s: %s",
                          work_dir_.c_str(), std::strerror(errno));
    return 0;
}

int KeyFileBuild::spill() {
    if (held_ == 0) return db_status = 0;
    if (!run_file_.is_open() && open_run_file() != 0) return db_status;
    std::vector<uint32_t> order;
    if (sort_held(&order) != 0) return db_status;
    // Runs lie one after another in a single file, so the size before writing is this run's
    // offset.
    const int64_t start = run_file_.size();
    bool written = true;
    for (size_t i = 0; i < held_ && written; ++i)
        written = run_file_.append(entry(order.empty() ? i : order[i]), body_);
    if (!written || !run_file_.flush())
        return dberr_code(errno == ENOMEM ? DBE_NO_MEMORY : DBE_WRITE, 447,
                          "key build: writing a sorted run: %s", std::strerror(errno));
    try {
        // The run is recorded only after its data is flushed, and the memory is released only
        // after that; a failure before this point leaves the entries held.
        runs_.push_back({start, static_cast<int64_t>(held_)});
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 447, "key build runs");
    }
    free_held();
    return db_status = 0;
}

int KeyFileBuild::write_tree(KeyPages* pages) {
    // Empties the collection on every way out, including errors. It is declared outside the try
    // block, so the sources reading the run file and the chunks are destroyed before those are
    // released.
    struct Reset {
        KeyFileBuild* b;
        ~Reset() {
            b->free_held();
            b->run_file_.close();
            b->runs_.clear();
            b->total_ = 0;
        }
    } reset{this};
    try {
        std::vector<uint32_t> order;
        if (sort_held(&order) != 0) return db_status;
        std::vector<std::unique_ptr<Source>> sources;
        // Merge buffers: about 4 MB in all, at least 64 entries a run.
        size_t per_run =
            runs_.empty() ? 0 : std::max<size_t>(64, (size_t{4} << 20) / body_ / runs_.size());
        for (const Run& r : runs_) {
            auto s = std::make_unique<RunSource>(run_file_, r, body_, per_run);
            if (s->fill() != 0) return db_status;
            sources.push_back(std::move(s));
        }
        // Entries that were never spilled are merged straight from memory as one more sorted
        // source, so a build within the budget needs no run file.
        if (held_ > 0) sources.push_back(std::make_unique<MemorySource>(*this, order));

        KeyTreeWriter writer;
        if (writer.begin(pages, geo_, total_) != 0) return db_status;
        std::vector<Source*> heap;
        for (auto& s : sources)
            if (s->current() != nullptr) heap.push_back(s.get());
        // The standard heap puts its greatest element in front, so ordering by "comes later"
        // brings the smallest entry there.
        auto later = [this](const Source* a, const Source* b) {
            return compare(a->current(), b->current()) > 0;
        };
        std::make_heap(heap.begin(), heap.end(), later);
        std::vector<unsigned char> prev(body_);
        bool has_prev = false;
        while (!heap.empty()) {
            // Moves the source with the smallest entry to the back, outside the heap, so its
            // current entry can change without breaking the heap order. It is then pushed back in,
            // or dropped when exhausted.
            std::pop_heap(heap.begin(), heap.end(), later);
            Source* s = heap.back();
            const unsigned char* e = s->current();
            if (has_prev) {
                const KeyShape* shape = shape_of(get_le16s(e));
                int r = compare_values(prev.data(), e);
                // Equal values are adjacent in the merged stream, so comparing with the previous
                // entry finds every duplicate of a unique key. This is an ordinary status for the
                // caller, while a repeated value and address in a non-unique key is reported as a
                // system error.
                if (r == 0 && shape != nullptr && shape->unique) return db_status = DB_DUPLICATE;
                if (r == 0) r = compare(prev.data(), e);
                if (r == 0)
                    return dberr_code(DBE_SYSTEM, 426,
                                      "key build: an entry of key field %d "
                                      "repeats",
                                      shape != nullptr ? shape->field : -1);
                if (r > 0) return dberr_code(DBE_SYSTEM, 445, "key build: entries out of order");
            }
            if (writer.add(e) != 0) return db_status;
            // A copy is needed because advance may refill the buffer that e points into.
            std::memcpy(prev.data(), e, body_);
            has_prev = true;
            if (s->advance() != 0) return db_status;
            if (s->current() != nullptr)
                std::push_heap(heap.begin(), heap.end(), later);
            else
                heap.pop_back();
        }
        if (writer.finish() != 0) return db_status;
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 447, "key build merge");
    }
    return db_status = 0;
}

// ---- the engine's bulk build ----------------------------------------------------------------

int key_build_begin(const char* work_dir, size_t budget) {
    if (key_build.active) return dberr_code(DBE_SYSTEM, 448, "a key build is under way");
    // Clears what an earlier build left behind. This also calls the sink's abort, as does a
    // successful finish, so a sink must accept abort when it has nothing under way.
    key_build_abort();
    try {
        key_build.files.resize(static_cast<size_t>(std::max<int>(g.size_ft, 0)));
        // -1 means the sink does not have the file; 0 or more is the number of entries handed to
        // it so far.
        key_build.sunk.assign(static_cast<size_t>(std::max<int>(g.size_ft, 0)), -1);
        key_build.shapes.assign(static_cast<size_t>(std::max<int>(g.size_fd, 0)), KeyShape{});
        for (int f = 0; f < g.size_ft && g.file_table != nullptr; ++f) {
            if (g.file_table[f].type != KEY_FILE) continue;
            KeyFileGeometry geo;
            if (key_geometry(f, &geo) != 0) {
                key_build_abort();
                return db_status;
            }
            dio_setdef(f);
            key_index.context_valid = false;  // the working file changed under the context
            unsigned char* root = nullptr;
            if (dio_get(kKeyRootNode, &root, 0) != 0) {
                int st = db_status;
                key_build_abort();
                return db_status = st;
            }
            // Only empty trees are built in bulk. A file that already has keys gets neither a
            // collection nor a sink count, so key_build_defers answers false for it.
            if (node_count(root) != 0) continue;
            std::vector<KeyShape> keys;
            for (int fi = 0; fi < g.size_fd; ++fi) {
                const FieldEntry& fd = g.field_table[fi];
                if (fd.key == NOKEY || fd.keyfile != f) continue;
                key_shape(fi, &key_build.shapes[static_cast<size_t>(fi)]);
                keys.push_back(key_build.shapes[static_cast<size_t>(fi)]);
            }
            // The sink is offered each empty file first; only those it declines get a collection
            // here.
            if (key_build.sink != nullptr && key_build.sink->take(geo, keys)) {
                key_build.sunk[static_cast<size_t>(f)] = 0;
                continue;
            }
            key_build.files[static_cast<size_t>(f)] = std::make_unique<KeyFileBuild>(
                geo, std::move(keys), work_dir != nullptr ? work_dir : "");
        }
    } catch (const std::bad_alloc&) {
        key_build_abort();
        return dberr_code(DBE_NO_MEMORY, 448, "key build");
    }
    key_build.budget = budget;
    key_build.work_dir = work_dir != nullptr ? work_dir : "";
    // Set last, so key_build_defers stays false until every file has been set up.
    key_build.active = true;
    return db_status = 0;
}

bool key_build_defers(int file) {
    return key_build.active && file >= 0 && static_cast<size_t>(file) < key_build.files.size() &&
           (key_build.files[static_cast<size_t>(file)] != nullptr ||
            key_build.sunk[static_cast<size_t>(file)] >= 0);
}

void key_build_set_sink(KeyBuildSink* sink) {
    // The sink has to be in place before key_build_begin, which offers it the files, and must not
    // be replaced during a build, because the files it took are reached only through this pointer.
    // It stays set after a build ends.
    key_build.sink = sink;
}

namespace {

// Writes the trees of the files the sink took from the sorted bodies it hands back, all at once:
// a block goes into its file's tree as it comes.
int write_sunk_trees() {
    std::vector<std::unique_ptr<KeyTreeWriter>> writers(key_build.sunk.size());
    bool any = false;
    for (size_t f = 0; f < key_build.sunk.size(); ++f) {
        // Skips files the sink did not take and files it took but got no entries for, whose root
        // stays empty.
        if (key_build.sunk[f] <= 0) continue;
        KeyFileGeometry geo;
        if (key_geometry(static_cast<int>(f), &geo) != 0) return db_status;
        writers[f] = std::make_unique<KeyTreeWriter>();
        if (writers[f]->begin(key_cache_pages(static_cast<int>(f)), geo, key_build.sunk[f]) != 0)
            return db_status;
        any = true;
    }
    if (key_build.sink->seal() != 0) return db_status;
    if (!any) return db_status = 0;
    for (;;) {
        int file = -1;
        const unsigned char* bodies = nullptr;
        size_t count = 0;
        int got = key_build.sink->next_block(&file, &bodies, &count);
        // A negative status or a duplicate from the sink ends the build and is passed on as it
        // came; 0 means there are no more blocks.
        if (got < 0 || got == DB_DUPLICATE) return db_status = got;
        if (got == 0) break;
        if (file < 0 || static_cast<size_t>(file) >= writers.size() || writers[file] == nullptr)
            return dberr_code(DBE_SYSTEM, 445, "key build: entries of key file %d unasked", file);
        KeyFileGeometry geo;
        if (key_geometry(file, &geo) != 0) return db_status;
        (void)key_cache_pages(file);  // the working file of this tree's pages
        const size_t body = static_cast<size_t>(slot_body(geo.slot_size));
        // Blocks of different files may alternate, as each file has its own writer, but within one
        // file the bodies must arrive in key order: the writer checks their number, not their
        // order.
        for (size_t i = 0; i < count; ++i)
            if (writers[file]->add(bodies + i * body) != 0) return db_status;
    }
    for (size_t f = 0; f < writers.size(); ++f) {
        if (writers[f] == nullptr) continue;
        (void)key_cache_pages(static_cast<int>(f));
        if (writers[f]->finish() != 0) return db_status;
        key_reset(static_cast<int>(f));
    }
    return db_status = 0;
}

}  // namespace

int key_build_add(int fld, const void* value, DB_ADDR dba) {
    if (fld < 0 || static_cast<size_t>(fld) >= key_build.shapes.size() ||
        !key_build_defers(g.field_table[fld].keyfile))
        return dberr_code(DBE_SYSTEM, 446, "key field %d is not being built", fld);
    const KeyShape& shape = key_build.shapes[static_cast<size_t>(fld)];
    ValueBuffer v(static_cast<size_t>(shape.key_length));
    key_copy_value(fld, value, v.data());
    int64_t& sunk = key_build.sunk[static_cast<size_t>(g.field_table[fld].keyfile)];
    if (sunk >= 0) {
        if (key_build.sink->add(g.field_table[fld].keyfile, shape, v.data(), dba) != 0)
            return db_status;
        // Counted only once the sink has accepted the entry, because this number becomes the exact
        // size planned for the tree.
        ++sunk;
        return db_status = 0;
    }
    KeyFileBuild& b = *key_build.files[static_cast<size_t>(g.field_table[fld].keyfile)];
    if (b.add(shape, v.data(), dba) != 0) return db_status;
    size_t held = 0;
    for (const auto& f : key_build.files)
        if (f != nullptr) held += f->held_bytes();
    // The budget covers all collections together. If three files hold 60, 30 and 11 MB against 100
    // MB, only the 60 MB one is spilled, which frees the most memory for one sorted run.
    if (held > key_build.budget) {
        // Past the budget: the largest collection goes to its run file.
        KeyFileBuild* largest = nullptr;
        for (const auto& f : key_build.files)
            if (f != nullptr && (largest == nullptr || f->held_bytes() > largest->held_bytes()))
                largest = f.get();
        if (largest != nullptr && largest->spill() != 0) return db_status;
    }
    return db_status = 0;
}

int key_build_finish() {
    if (!key_build.active) return db_status = 0;
    int rc = 0;
    for (size_t f = 0; f < key_build.files.size() && rc == 0; ++f) {
        KeyFileBuild* b = key_build.files[f].get();
        // A collection without entries is passed over, so its file keeps the empty root it had.
        if (b == nullptr || b->entries() == 0) continue;
        KeyPages* pages = key_cache_pages(static_cast<int>(f));
        rc = b->write_tree(pages);
        // Called only after the whole tree has been written, so the file's key state is not
        // carried over from the time when it was empty.
        if (rc == 0) key_reset(static_cast<int>(f));
    }
    if (rc == 0 && key_build.sink != nullptr) rc = write_sunk_trees();
    // The build ends here whether it succeeded or not. The result is kept in rc and stored in
    // db_status afterwards, so the cleanup cannot change what the caller sees.
    key_build_abort();
    return db_status = rc;
}

void key_build_abort() {
    if (key_build.sink != nullptr) key_build.sink->abort();
    key_build.active = false;
    key_build.files.clear();
    key_build.sunk.clear();
    key_build.shapes.clear();
    key_build.budget = 0;
    key_build.work_dir.clear();
}
