// The key index: B-tree key files, cursors, search, scans, insertion and deletion.
#include "engine/key_index.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

#include "engine/bytes.h"
#include "engine/dictionary.h"
#include "engine/errors.h"
#include "engine/key_compare.h"
#include "engine/page_cache.h"

// Keeps sorted entries of key prefix, value and record address in B-tree files, where keys that
// share a file are told apart by the prefix. The find, first, last, next and previous calls go
// through enter_key and key_init, which fill the shared key_index.context with geometry, key
// shape, cursor and page source. The key_tree_ functions descend from the root and leave their
// path in the cursor, so that step can move on from there. After an insertion or deletion
// key_reset makes cursors find their place again by value and address. key_check walks a whole
// file and lists what is out of order.
KeyIndexState key_index;

namespace {

// A key value or slot image of up to a page: inline for the usual sizes, on the heap beyond.
class ValueBuffer {
  public:
    // Up to 256 bytes live in inline_, so a 40-byte key costs no allocation, while 300 bytes go to
    // heap_, whose assign may throw std::bad_alloc. Both start zeroed. data() repeats this size
    // test, and the two must stay alike.
    explicit ValueBuffer(size_t n) : size_(n) {
        if (n > sizeof inline_)
            heap_.assign(n, 0);
        else
            std::memset(inline_, 0, n);
    }
    unsigned char* data() { return size_ > sizeof inline_ ? heap_.data() : inline_; }
    size_t size() const { return size_; }

  private:
    size_t size_;
    unsigned char inline_[256];
    std::vector<unsigned char> heap_;
};

DbGlobal& g = db_global;

// ---- node images ----------------------------------------------------------------------------

inline int node_count(const unsigned char* page) {
    return get_le16s(page + kKeyNodeKeysOffset);
}
inline void set_node_count(unsigned char* page, int count) {
    put_le16(page + kKeyNodeKeysOffset, static_cast<uint16_t>(count));
}
// Callers keep i within 0..count, or count + 1 while an insertion opens a slot. The page has room
// for that, because key_geometry reserves one child pointer behind the last slot.
inline unsigned char* slot_at(unsigned char* page, int slot_size, int i) {
    return page + kKeyNodeSlotsOffset + static_cast<size_t>(i) * slot_size;
}
inline const unsigned char* slot_at(const unsigned char* page, int slot_size, int i) {
    return page + kKeyNodeSlotsOffset + static_cast<size_t>(i) * slot_size;
}
// Child pointer i of a node of count keys: i < count the child of slot i, i == count the rightmost
// pointer, which lies where slot `count` would begin.
inline int64_t child_at(const unsigned char* page, int slot_size, int i) {
    return get_le64s(slot_at(page, slot_size, i) + kKeySlotChild);
}
inline void set_child(unsigned char* page, int slot_size, int i, int64_t child) {
    put_le64(slot_at(page, slot_size, i) + kKeySlotChild, static_cast<uint64_t>(child));
}
inline int16_t slot_prefix(const unsigned char* slot) {
    return get_le16s(slot + kKeySlotPrefix);
}

// Bytes of a slot after its child pointer (prefix, value, address).
inline int slot_body(int slot_size) {
    return slot_size - kKeyChildSize;
}

// Bytes of the node image from the first slot through the child after slot `count`.
inline size_t span(int slot_size, int count) {
    // With slots of 30 bytes, 3 slots span 3 * 30 + 8 = 98 bytes, so moving slots takes the child
    // pointer behind them along. A count of 0 still covers that one pointer.
    return static_cast<size_t>(count) * slot_size + kKeyChildSize;
}

// ---- comparisons ----------------------------------------------------------------------------

// Order of a slot against (prefix, value[, address]) of the context's key: <0 the slot sorts
// before, 0 equal, >0 after.
int compare_slot(const KeyShape& shape, const unsigned char* slot, const unsigned char* value,
                 const DB_ADDR* dba) {
    // The prefix decides first, so the entries of one key lie together in the tree. With a null
    // dba entries of the same value count as equal; with an address given, duplicates are ordered
    // by it, which gives each entry one definite place.
    int16_t p = slot_prefix(slot);
    if (p != shape.prefix) return p < shape.prefix ? -1 : 1;
    int r = fldcmp(shape.field, slot + kKeySlotValue, value);
    if (r != 0 || dba == nullptr) return r;
    DB_ADDR a = get_le64(slot + kKeySlotValue + shape.key_length);
    return a < *dba ? -1 : (a > *dba ? 1 : 0);
}

DB_ADDR slot_address(const KeyShape& shape, const unsigned char* slot) {
    return get_le64(slot + kKeySlotValue + shape.key_length);
}

// ---- context helpers ------------------------------------------------------------------------

struct NodeRead {
    // Points into the page cache. Without a hold a later get may evict the page, so it has to be
    // used before another node is read.
    unsigned char* page;
    int count;
};

// Reads node `node` met at `level` of a descent and checks what every visit relies on.
int read_node(KeyContext& ctx, int64_t node, int level, bool hold, int id, NodeRead* out) {
    const KeyFileGeometry& geo = ctx.geometry;
    // The level limit also ends a descent through child pointers that form a loop. With max_levels
    // 10, levels 0 to 9 may be read and level 10 is refused.
    if (level >= geo.max_levels) {
        return dberr_code(DBE_KEY_FILE, id, "%s: more than %d levels below the root",
                          g.file_table[geo.file].name, geo.max_levels - 1);
    }
    if (node < 1) {
        return dberr_code(DBE_KEY_FILE, id, "%s: child pointer %lld", g.file_table[geo.file].name,
                          static_cast<long long>(node));
    }
    unsigned char* page = nullptr;
    if (ctx.pages->get(node, &page, hold) != 0) return db_status;
    int count = node_count(page);
    // A count equal to slots passes here, though a settled node holds at most slots - 1 keys;
    // key_tree_insert refuses such a node itself.
    if (count < 0 || count > geo.slots) {
        if (hold) ctx.pages->unget(node);
        return dberr_code(DBE_KEY_FILE, id, "%s: node %lld holds %d keys",
                          g.file_table[geo.file].name, static_cast<long long>(node), count);
    }
    // Only the root may be empty. For other nodes callers can rely on slot 0 and slot count - 1
    // being there, as step does when it goes down to a leaf.
    if (count == 0 && node != kKeyRootNode) {
        if (hold) ctx.pages->unget(node);
        return dberr_code(DBE_KEY_FILE, id, "%s: node %lld is empty", g.file_table[geo.file].name,
                          static_cast<long long>(node));
    }
    out->page = page;
    out->count = count;
    return 0;
}

int bad_child(KeyContext& ctx, int64_t node, int64_t child, int id) {
    return dberr_code(DBE_KEY_FILE, id, "%s: node %lld has child pointer %lld",
                      g.file_table[ctx.geometry.file].name, static_cast<long long>(node),
                      static_cast<long long>(child));
}

// The length comes from the key's shape, so the cursor's value needs that much room; check_context
// makes sure of it before a tree function gets here.
void cursor_take(KeyContext& ctx, const unsigned char* slot) {
    KeyCursor& c = *ctx.cursor;
    std::memmove(c.value.data(), slot + kKeySlotValue, static_cast<size_t>(ctx.shape.key_length));
    c.dba = slot_address(ctx.shape, slot);
}

// Copies a found slot into the scan buffer (when there is one big enough).
void keep_scan_slot(KeyContext& ctx, const unsigned char* slot, unsigned char* scan_slot) {
    if (scan_slot != nullptr)
        std::memcpy(scan_slot, slot, static_cast<size_t>(ctx.geometry.slot_size));
}

// Null when there is no buffer or it is smaller than this file's slots. keep_scan_slot then does
// nothing, and d_keyread falls back on the cursor's own value.
unsigned char* global_scan_buffer(const KeyContext& ctx) {
    if (g.key_scan_buffer == nullptr ||
        g.key_scan_buffer_size < static_cast<size_t>(ctx.geometry.slot_size))
        return nullptr;
    return g.key_scan_buffer;
}

// Positions the cursor in the leaf where the key's entries begin (KEY_NEXT) or end (KEY_PREV):
// state 2 at that insertion point. 2 with state -1 for an empty tree.
int locate_edge(KeyContext& ctx, int direction) {
    KeyCursor& c = *ctx.cursor;
    const int S = ctx.geometry.slot_size;
    int64_t node = kKeyRootNode;
    for (int level = 0;; ++level) {
        NodeRead n;
        if (read_node(ctx, node, level, false, direction == KEY_NEXT ? 424 : 425, &n) != 0)
            return db_status;
        if (n.count == 0) {
            c.path[0] = {kKeyRootNode, 0};
            c.level = 0;
            c.state = KEY_AT_END;
            return db_status = DB_NOT_FOUND;
        }
        // First slot whose prefix is at or above (next) / above (prev) the key's prefix.
        int lo = 0, hi = n.count;
        // With prefixes 0 0 1 1 2 and key prefix 1, KEY_NEXT stops at index 2, the key's first
        // entry, and KEY_PREV at index 4, just past its last. The step that follows takes the slot
        // at that point or the one before it.
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            int16_t p = slot_prefix(slot_at(n.page, S, mid));
            bool before = direction == KEY_NEXT ? p < ctx.shape.prefix : p <= ctx.shape.prefix;
            if (before)
                lo = mid + 1;
            else
                hi = mid;
        }
        // In an inner node this is the index of the child taken, not of a key; step depends on
        // that when it climbs back.
        c.path[level] = {node, static_cast<int16_t>(lo)};
        int64_t child = child_at(n.page, S, lo);
        if (child == kKeyLeafChild) {
            c.level = static_cast<int16_t>(level);
            // The cursor stands beside an entry, not on one. The index may equal the leaf's count,
            // and a forward step then climbs to find the next entry.
            c.state = KEY_BETWEEN;
            return 0;
        }
        if (child < 1) return bad_child(ctx, node, child, direction == KEY_NEXT ? 424 : 425);
        node = child;
    }
}

// From the cursor's position (state 1 on a key, state 2 at a leaf insertion point) to the
// in-order neighbour; on success the cursor's level and path name the found slot.
int step(KeyContext& ctx, int direction, const unsigned char** found_slot) {
    // Tries three moves in turn: down into the child on the side of the move, along the leaf, then
    // up the path. Only the path, the level and, at the end of the tree, the state change here;
    // take_found sets the value, the address and the state of a found entry.
    KeyCursor& c = *ctx.cursor;
    const int S = ctx.geometry.slot_size;
    int level = c.level;
    if (level < 0 || level >= ctx.geometry.max_levels) {
        return dberr_code(DBE_KEY_FILE, 416, "cursor level %d", level);
    }
    NodeRead n;
    if (read_node(ctx, c.path[level].node, level, false, 417, &n) != 0) return db_status;
    int i = c.path[level].slot;
    bool on_key = c.state == KEY_ON_KEY;
    // A cursor on a key needs an existing slot, while an insertion point may also be n.count,
    // behind the last key.
    if (i < 0 || i > n.count || (on_key && i >= n.count)) {
        return dberr_code(DBE_KEY_FILE, 418, "%s: slot %d of node %lld with %d keys",
                          g.file_table[ctx.geometry.file].name, i,
                          static_cast<long long>(c.path[level].node), n.count);
    }
    // From a key with a child on the side of the move: down to the nearest leaf slot.
    if (on_key) {
        // Child i holds what sorts before slot i, and child i + 1 what sorts after it. The entry
        // after slot 2 is therefore the leftmost leaf slot below child 3, and the entry before it
        // the rightmost leaf slot below child 2.
        int ci = direction == KEY_NEXT ? i + 1 : i;
        int64_t child = child_at(n.page, S, ci);
        if (child != kKeyLeafChild) {
            // The path entry changes from a key index to a child index, so that a later climb out
            // of the leaf knows which child it comes from.
            c.path[level].slot = static_cast<int16_t>(ci);
            int64_t parent = c.path[level].node;
            int64_t node = child;
            for (int lv = level + 1;; ++lv) {
                if (node < 1) return bad_child(ctx, parent, node, 419);
                NodeRead m;
                if (read_node(ctx, node, lv, false, 419, &m) != 0) return db_status;
                int pos = direction == KEY_NEXT ? 0 : m.count;
                int64_t below = child_at(m.page, S, pos);
                if (below == kKeyLeafChild) {
                    int at = direction == KEY_NEXT ? 0 : m.count - 1;
                    c.path[lv] = {node, static_cast<int16_t>(at)};
                    c.level = static_cast<int16_t>(lv);
                    *found_slot = slot_at(m.page, S, at);
                    return 0;
                }
                c.path[lv] = {node, static_cast<int16_t>(pos)};
                parent = node;
                node = below;
            }
        }
    } else if (child_at(n.page, S, i) != kKeyLeafChild) {
        // key_tree_locate and locate_edge leave KEY_BETWEEN only in a leaf, so a child pointer
        // here means that the path no longer matches the tree.
        return dberr_code(DBE_KEY_FILE, 420, "%s: insertion point in inner node %lld",
                          g.file_table[ctx.geometry.file].name,
                          static_cast<long long>(c.path[level].node));
    }
    // Within the leaf.
    int at = direction == KEY_NEXT ? (on_key ? i + 1 : i) : i - 1;
    // From an insertion point at index 2, KEY_NEXT takes slot 2 itself, as there is no current key
    // to pass over, and KEY_PREV takes slot 1. From a key in slot 2 they take slots 3 and 1.
    if (at >= 0 && at < n.count) {
        c.path[level].slot = static_cast<int16_t>(at);
        *found_slot = slot_at(n.page, S, at);
        return 0;
    }
    // Climb until a level has a key left on the side of the move.
    for (int lv = level - 1; lv >= 0; --lv) {
        NodeRead p;
        if (read_node(ctx, c.path[lv].node, lv, false, 421, &p) != 0) return db_status;
        int j = c.path[lv].slot;
        if (j < 0 || j > p.count) {
            return dberr_code(DBE_KEY_FILE, 422, "%s: path slot %d of node %lld",
                              g.file_table[ctx.geometry.file].name, j,
                              static_cast<long long>(c.path[lv].node));
        }
        // j is the child the path went down through; slot j follows everything below it and slot j
        // - 1 precedes it. Coming up from the last child of a node with 4 keys, j is 4, so
        // KEY_NEXT finds no key here and climbs on.
        int key = direction == KEY_NEXT ? j : j - 1;
        if (key >= 0 && key < p.count) {
            c.path[lv].slot = static_cast<int16_t>(key);
            c.level = static_cast<int16_t>(lv);
            *found_slot = slot_at(p.page, S, key);
            return 0;
        }
    }
    // Even the root has nothing left on that side. With this state the next scan starts over at
    // the edge of the key's range.
    c.state = KEY_AT_END;
    return db_status = DB_NOT_FOUND;
}

// Finishes a step: the slot goes to the scan buffer; within the key's range the cursor is on it.
int take_found(KeyContext& ctx, const unsigned char* slot, DB_ADDR* dba, unsigned char* scan_slot) {
    // The copy comes before the range check, so a scan that runs past the key's range leaves a
    // neighbouring key's entry in the buffer. This is why d_keyread compares the prefix before it
    // uses the buffer.
    keep_scan_slot(ctx, slot, scan_slot);
    if (slot_prefix(slot) != ctx.shape.prefix) {
        ctx.cursor->state = KEY_AT_END;
        return db_status = DB_NOT_FOUND;
    }
    cursor_take(ctx, slot);
    ctx.cursor->state = KEY_ON_KEY;
    if (dba != nullptr) *dba = ctx.cursor->dba;
    return 0;
}

}  // namespace

// ---- geometry -------------------------------------------------------------------------------

int key_max_levels(int slots_per_page) {
    // With fewer than 2 slots reach would not grow and the loop below would not end.
    if (slots_per_page < 2) slots_per_page = 2;
    // Smallest k >= 2 with slots^k >= 2^56, counted in doubles to avoid overflow.
    double reach = static_cast<double>(slots_per_page) * slots_per_page;
    const double limit = 72057594037927936.0;  // 2^56
    int k = 2;
    // For 100 slots, 100^8 = 1e16 is below 2^56 (about 7.2e16) and 100^9 is above it, so k ends at
    // 9 and the result is 10. With 2 slots the limit is met exactly at k = 56, which gives 57.
    while (reach < limit) {
        reach *= slots_per_page;
        ++k;
    }
    return k + 1;
}

// The file table's figures are checked before anything is written, so on failure the caller's
// geometry is as it was.
int key_geometry(int file, KeyFileGeometry* geometry) {
    if (file < 0 || file >= g.size_ft || g.file_table == nullptr) {
        return dberr_code(DBE_KEY_FILE, 407, "key file number %d", file);
    }
    const FileEntry& f = g.file_table[file];
    // A node has one more child than keys, hence the extra pointer. Ten slots of 50 bytes need 500
    // bytes, that pointer and the bytes in front of the first slot.
    long need = kKeyNodeSlotsOffset + static_cast<long>(f.slots) * f.slot_size + kKeyChildSize;
    if (f.type != KEY_FILE || f.slots < kKeyMinSlots || f.slot_size <= kKeySlotOverhead ||
        need > f.page_size) {
        return dberr_code(DBE_KEY_FILE, 407,
                          "%s: %d slots of %d bytes do not fit a node of %d bytes", f.name, f.slots,
                          f.slot_size, f.page_size);
    }
    geometry->file = file;
    geometry->page_size = f.page_size;
    geometry->slot_size = f.slot_size;
    geometry->slots = f.slots;
    // Index of the slot that goes up in a split, and also the count from which rebalance leaves a
    // node alone. With 5 slots, slot 2 goes up and 2 keys stay on each side.
    geometry->mid_slot = f.slots / 2;
    geometry->max_levels = key_max_levels(f.slots);
    return 0;
}

namespace {
// Database whose field range holds global field `field` (-1 if none).
int database_of_field(int field) {
    for (int d = 0; d < g.no_of_dbs && g.db_table != nullptr; ++d) {
        const DbTableEntry& e = g.db_table[d];
        if (field >= e.fd_offset && field < e.fd_offset + e.Size_fd) return d;
    }
    return -1;
}
bool is_string_field(const FieldEntry& fd) {
    // A char field with exactly one dimension. Single characters and arrays of strings fail this
    // test and are copied and complemented as plain bytes, with no regard to a terminator.
    return fd.type == 'c' && fd.dims[0] > 0 && fd.dims[1] <= 0;
}
}  // namespace

// field is a global field index and must be valid, since it is used as it comes.
void key_shape(int field, KeyShape* shape) {
    const FieldEntry& fd = g.field_table[field];
    int db = database_of_field(field);
    int key_offset = db >= 0 ? g.db_table[db].key_offset : 0;
    shape->field = field;
    // Key numbers run over all open databases, while the file stores the number within its own
    // database. Key 7 of a database whose keys start at 5 gets prefix 2, whatever else is open.
    shape->prefix = static_cast<int16_t>(fd.keyno - key_offset);
    shape->key_length = fd.length;
    shape->unique = fd.key == UNIQUE;
    shape->fixed_bytes = !is_string_field(fd);
}

// ---- tree algorithms ------------------------------------------------------------------------

namespace {
// The cursor of a context must have room for the file's levels and the key's value.
int check_context(const KeyContext& ctx, int id) {
    // A descent writes path entries and the value without looking at their sizes again, so locate,
    // boundary and scan make this test first. Insertion and deletion reach it through locate.
    const KeyCursor* c = ctx.cursor;
    if (ctx.pages == nullptr || c == nullptr ||
        c->path.size() < static_cast<size_t>(ctx.geometry.max_levels) ||
        c->value.size() < static_cast<size_t>(ctx.shape.key_length) || ctx.shape.key_length < 1 ||
        ctx.shape.key_length + kKeySlotOverhead > ctx.geometry.slot_size) {
        return dberr_code(DBE_SYSTEM, id, "key cursor does not fit its key file");
    }
    return 0;
}
}  // namespace

// Finds the entry, or without match_address the first of several with the same value. A hit leaves
// the cursor KEY_ON_KEY. A miss leaves it KEY_BETWEEN in the leaf where the entry belongs, which
// key_tree_insert takes as its insertion point. With match_address set, dba also supplies the
// address to look for; on a hit it receives the address found.
int key_tree_locate(KeyContext& ctx, const unsigned char* value, DB_ADDR* dba, bool match_address) {
    if (check_context(ctx, 411) != 0) return db_status;
    KeyCursor& c = *ctx.cursor;
    const int S = ctx.geometry.slot_size;
    const DB_ADDR* want = match_address ? dba : nullptr;
    DB_ADDR want_value = want != nullptr ? *want : 0;
    if (want != nullptr) want = &want_value;
    int hit_level = -1;
    int64_t node = kKeyRootNode;
    // The searched value becomes the cursor's value (a miss leaves the cursor remembering it).
    ValueBuffer found(static_cast<size_t>(S));
    for (int level = 0;; ++level) {
        NodeRead n;
        if (read_node(ctx, node, level, false, level == 0 ? 411 : 412, &n) != 0) return db_status;
        if (n.count == 0) {
            // Slot 0 of the root is also the right insertion point for an empty tree, so
            // key_tree_insert can use this path although the state says KEY_AT_END.
            c.path[0] = {kKeyRootNode, 0};
            c.level = 0;
            c.state = KEY_AT_END;
            // memmove, because key_tree_scan passes the cursor's own value as the one to search
            // for, and source and target are then the same bytes.
            std::memmove(c.value.data(), value, static_cast<size_t>(ctx.shape.key_length));
            c.dba = want_value;
            return db_status = DB_NOT_FOUND;
        }
        int lo = 0, hi = n.count;
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (compare_slot(ctx.shape, slot_at(n.page, S, mid), value, want) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        // lo is the first slot not below the key: the match if there is one, and in any case the
        // index of the child to search next.
        c.path[level] = {node, static_cast<int16_t>(lo)};
        bool hit =
            lo < n.count && compare_slot(ctx.shape, slot_at(n.page, S, lo), value, want) == 0;
        if (hit) {
            hit_level = level;
            // Copied at once, because reading nodes further down may evict this page.
            std::memcpy(found.data(), slot_at(n.page, S, lo), static_cast<size_t>(S));
            if (want != nullptr) break;  // the exact entry: nothing equal can lie below it
        }
        // Without an address the search goes on below a hit, as equal values may also lie in child
        // lo, ahead of this slot. With 20 in the root and another 20 in the leaf to its left, the
        // leaf's entry wins and hit_level moves down to it.
        int64_t child = child_at(n.page, S, lo);
        if (child == kKeyLeafChild) {
            if (hit_level < 0) {
                c.level = static_cast<int16_t>(level);
                c.state = KEY_BETWEEN;
                std::memmove(c.value.data(), value, static_cast<size_t>(ctx.shape.key_length));
                c.dba = want_value;
                return db_status = DB_NOT_FOUND;
            }
            break;
        }
        if (child < 1) return bad_child(ctx, node, child, 415);
        node = child;
    }
    // The search may have gone deeper than the hit. Path entries below hit_level are left over
    // from that and lose their meaning once the level is set back.
    c.level = static_cast<int16_t>(hit_level);
    c.state = KEY_ON_KEY;
    cursor_take(ctx, found.data());
    keep_scan_slot(ctx, found.data(), global_scan_buffer(ctx));
    if (dba != nullptr) *dba = c.dba;
    return 0;
}

// locate_edge stops just outside the key's range and step crosses into it, so the first entry is
// found by a forward step and the last by a backward one.
int key_tree_boundary(KeyContext& ctx, int direction, DB_ADDR* dba) {
    if (check_context(ctx, 424) != 0) return db_status;
    if (locate_edge(ctx, direction) != 0) return db_status;
    const unsigned char* slot = nullptr;
    if (step(ctx, direction, &slot) != 0) return db_status;
    // When the file has entries but none of this key, the step lands on another prefix or on the
    // end of the tree; both come back as DB_NOT_FOUND.
    if (take_found(ctx, slot, dba, global_scan_buffer(ctx)) != 0) return db_status;
    // The next scan will look this entry up again by value and address and so does not depend on
    // the path staying valid.
    ctx.cursor->state = KEY_REMEMBERED;
    return 0;
}

// Moves one entry on from wherever the cursor's state says it is. scan_slot may be null; otherwise
// it needs room for a whole slot and receives the slot the step landed on.
int key_tree_scan(KeyContext& ctx, int direction, DB_ADDR* dba, unsigned char* scan_slot) {
    if (check_context(ctx, 416) != 0) return db_status;
    KeyCursor& c = *ctx.cursor;
    switch (c.state) {
        case KEY_ON_KEY:
        case KEY_BETWEEN:
            break;
        case KEY_REMEMBERED: {
            DB_ADDR at = c.dba;
            // The entry may be gone by now. If 20 was deleted from 10, 20, 30, the search misses
            // and stops between 10 and 30; the step below then gives 30 forwards or 10 backwards,
            // so no entry is skipped or repeated.
            int rc = key_tree_locate(ctx, c.value.data(), &at, true);
            if (rc != 0 && rc != DB_NOT_FOUND) return rc;
            if (c.state == KEY_AT_END) return db_status = DB_NOT_FOUND;  // the tree is empty now
            // A miss is a normal outcome here. Without this line its DB_NOT_FOUND would stay in
            // db_status although the scan goes on and may succeed.
            db_status = 0;
            break;
        }
        default:  // not positioned, or past the end: start again at the first (last) entry
            if (locate_edge(ctx, direction) != 0) return db_status;
            break;
    }
    const unsigned char* slot = nullptr;
    if (step(ctx, direction, &slot) != 0) return db_status;
    return take_found(ctx, slot, dba, scan_slot);
}

namespace {

// A page held for a change, released by touch on commit or by unget when the change is dropped.
struct HeldPages {
    KeyPages* pages;
    // Four places are enough: an insertion holds at most a node and two new ones, a rebalance the
    // parent and two siblings.
    int64_t nodes[4];
    int n = 0;
    explicit HeldPages(KeyPages* p) : pages(p) {}
    int hold(KeyContext& ctx, int64_t node, int level, int id, NodeRead* out) {
        if (n >= 4) return dberr_code(DBE_SYSTEM, id, "too many key nodes held");
        if (read_node(ctx, node, level, true, id, out) != 0) return db_status;
        nodes[n++] = node;
        return 0;
    }
    int touch_all() {
        // The remaining pages are touched even after one fails. The first error is kept and put
        // back into db_status, which a later call may have changed.
        int rc = 0;
        for (int i = 0; i < n; ++i) {
            if (pages->touch(nodes[i]) != 0 && rc == 0) rc = db_status;
        }
        // From here on the destructor has nothing to give back; otherwise it would unget pages
        // whose hold touch has already ended.
        n = 0;
        if (rc != 0) db_status = rc;
        return rc;
    }
    // Covers the early returns, so an error path between hold and touch_all needs no cleanup of
    // its own.
    ~HeldPages() {
        for (int i = 0; i < n; ++i) pages->unget(nodes[i]);
    }
};

// A freshly allocated node, held, its page cleared.
int hold_new(KeyContext& ctx, HeldPages& held, int64_t node, unsigned char** page) {
    // The page is fetched directly and not through read_node, because what a newly allocated page
    // holds has no meaning yet and could fail the count checks.
    if (held.n >= 4) return dberr_code(DBE_SYSTEM, 428, "too many key nodes held");
    if (ctx.pages->get(node, page, true) != 0) return db_status;
    held.nodes[held.n++] = node;
    std::memset(*page, 0, static_cast<size_t>(ctx.geometry.page_size));
    return 0;
}

// Gives back nodes allocated for a change that did not happen.
void release_unused(KeyContext& ctx, const int64_t* nodes, int count) {
    // Releasing nodes can change db_status, and the error to report is the one that led here.
    int saved = db_status;
    for (int i = 0; i < count; ++i) (void)ctx.pages->release(nodes[i]);
    db_status = saved;
}

}  // namespace

// Puts the entry into the leaf where the search ended and carries a middle slot upwards for as
// long as nodes are full. The search has to miss: the same value with the same address is refused,
// while the same value with another address is an ordinary duplicate. Whether a key must be unique
// is not looked at here.
int key_tree_insert(KeyContext& ctx, const unsigned char* value, DB_ADDR dba) {
    KeyCursor& c = *ctx.cursor;
    const KeyFileGeometry& geo = ctx.geometry;
    const int S = geo.slot_size;
    DB_ADDR at = dba;
    int rc = key_tree_locate(ctx, value, &at, true);
    if (rc == 0) {
        return dberr_code(DBE_SYSTEM, 426, "%s: key entry exists already (address %llu)",
                          g.file_table[geo.file].name, static_cast<unsigned long long>(dba));
    }
    if (rc != DB_NOT_FOUND) return rc;
    db_status = 0;
    const int leaf = c.level;

    // Count the splits: every full node from the leaf upwards splits; a full root needs two new
    // nodes. All nodes are allocated before anything changes, so a failed allocation changes
    // nothing.
    int splits = 0;
    bool root_splits = false;
    for (int lv = leaf; lv >= 0; --lv) {
        NodeRead n;
        if (read_node(ctx, c.path[lv].node, lv, false, 427, &n) != 0) return db_status;
        if (n.count >= geo.slots) {
            return dberr_code(DBE_KEY_FILE, 427, "%s: node %lld is overfull",
                              g.file_table[geo.file].name, static_cast<long long>(c.path[lv].node));
        }
        // A node of slots - 1 keys is full, because one more makes slots and forces a split. With
        // 5 slots a node of 3 keys takes a fourth, and no node above it is affected.
        if (n.count < geo.slots - 1) break;
        ++splits;
        if (lv == 0) root_splits = true;
    }
    // If a leaf at level 1 and the root are both full, splits is 2 and needed is 3: a right half
    // for the leaf, and two halves for the root, which keeps its own node.
    int needed = splits + (root_splits ? 1 : 0);
    // key_max_levels gives at most 57, so a geometry filled by key_geometry needs no more than 58
    // of these 128 places.
    int64_t fresh[2 * 64];
    if (needed > static_cast<int>(sizeof fresh / sizeof fresh[0])) {
        return dberr_code(DBE_KEY_FILE, 427, "%s: tree too deep", g.file_table[geo.file].name);
    }
    for (int i = 0; i < needed; ++i) {
        if (ctx.pages->alloc(&fresh[i]) != 0) {
            int saved = db_status;
            // Only the first i allocations succeeded, so only those are given back.
            release_unused(ctx, fresh, i);
            return db_status = saved;
        }
    }
    int used = 0;

    // The slot to insert: child pointer (filled in place), prefix, value, address.
    ValueBuffer entry(static_cast<size_t>(S));
    put_le64(entry.data() + kKeySlotChild, static_cast<uint64_t>(kKeyLeafChild));
    put_le16(entry.data() + kKeySlotPrefix, static_cast<uint16_t>(ctx.shape.prefix));
    std::memcpy(entry.data() + kKeySlotValue, value, static_cast<size_t>(ctx.shape.key_length));
    put_le64(entry.data() + kKeySlotValue + ctx.shape.key_length, dba);
    // The child that will stand to the right of the inserted slot: the leaf marker at the bottom,
    // and further up the new right node from the split below.
    int64_t right_child = kKeyLeafChild;

    for (int lv = leaf; lv >= 0; --lv) {
        // Made anew for each level, so the pages of one level are let go before the parent is
        // held.
        HeldPages held(ctx.pages);
        NodeRead n;
        int64_t node = c.path[lv].node;
        int pos = c.path[lv].slot;
        if (held.hold(ctx, node, lv, 428, &n) != 0) return db_status;
        if (pos < 0 || pos > n.count || n.count >= geo.slots) {
            return dberr_code(
                DBE_KEY_FILE, 428, "%s: insertion at slot %d of node %lld with %d keys",
                g.file_table[geo.file].name, pos, static_cast<long long>(node), n.count);
        }
        const bool split = n.count + 1 == geo.slots;
        const bool root = lv == 0;
        // needed was counted from these same nodes a moment ago. If one has become fuller since,
        // stopping here keeps the code from using elements of fresh that were not filled.
        if (split && used + (root ? 2 : 1) > needed) {
            return dberr_code(DBE_KEY_FILE, 428, "%s: node %lld filled up during the insertion",
                              g.file_table[geo.file].name, static_cast<long long>(node));
        }
        // Every page of this level is held before anything changes.
        unsigned char* q = nullptr;  // right half (and for the root: r)
        unsigned char* l = nullptr;  // root split: left half
        int64_t left = 0, right = 0;
        if (split) {
            if (root) {
                left = fresh[used];
                if (hold_new(ctx, held, left, &l) != 0) return db_status;
            }
            right = fresh[used + (root ? 1 : 0)];
            if (hold_new(ctx, held, right, &q) != 0) return db_status;
            used += root ? 2 : 1;
        }
        unsigned char* p = n.page;
        // Open the slot: the following slots and the final child move one slot to the right; the
        // new slot keeps the child pointer that was at its place, the pointer after it becomes
        // right_child.
        std::memmove(slot_at(p, S, pos + 1), slot_at(p, S, pos), span(S, n.count - pos));
        // The child pointer is left out of the copy: the child already at pos holds the keys that
        // sort before the new entry and stays on its left.
        std::memcpy(slot_at(p, S, pos) + kKeySlotPrefix, entry.data() + kKeySlotPrefix,
                    static_cast<size_t>(slot_body(S)));
        // After the move the old child pointer stands at both pos and pos + 1. Inserting at slot 1
        // of 3 keys keeps child 1 and turns child 2, the second copy, into right_child; the old
        // children 2 and 3 are now 3 and 4.
        set_child(p, S, pos + 1, right_child);
        set_node_count(p, n.count + 1);
        if (!split) return held.touch_all();

        // Split: the middle slot goes up, the slots after it go to the new right node.
        const int mid = geo.mid_slot;
        // The node now has slots keys. With 5 slots mid is 2 and 2 keys go right; with 4 slots mid
        // is again 2, so the left half keeps 2 keys and the right half gets 1.
        const int right_count = geo.slots - 1 - mid;
        // Has to happen before the page is cut. From here on entry is the slot to insert into the
        // parent, where its child pointer is not used.
        std::memcpy(entry.data(), slot_at(p, S, mid), static_cast<size_t>(S));
        std::memcpy(slot_at(q, S, 0), slot_at(p, S, mid + 1), span(S, right_count));
        set_node_count(q, right_count);
        if (!root) {
            // The node keeps slots 0..mid-1; the middle slot's child is now its last child.
            set_node_count(p, mid);
            // Clears everything behind the new last child to the end of the page, so that the
            // moved slots do not remain as leftovers.
            std::memset(slot_at(p, S, mid) + kKeyChildSize, 0,
                        static_cast<size_t>(geo.page_size) -
                            (kKeyNodeSlotsOffset + static_cast<size_t>(mid) * S + kKeyChildSize));
            if (held.touch_all() != 0) return db_status;
            // The parent's path slot is the index of the child just split. The middle slot goes in
            // at that index, with the old node on its left and this new one on its right.
            right_child = right;
            continue;
        }
        // The root keeps node 1 and holds only the middle slot, over two new halves.
        std::memcpy(slot_at(l, S, 0), slot_at(p, S, 0), span(S, mid));
        set_node_count(l, mid);
        // The left half must have been copied out by now, since this wipes all slots of the root.
        // Keeping the root in node 1 lets every descent start at the same number.
        std::memset(p + kKeyNodeSlotsOffset, 0,
                    static_cast<size_t>(geo.page_size - kKeyNodeSlotsOffset));
        std::memcpy(slot_at(p, S, 0), entry.data(), static_cast<size_t>(S));
        set_child(p, S, 0, left);
        set_child(p, S, 1, right);
        set_node_count(p, 1);
        return held.touch_all();
    }
    return 0;
}

namespace {

// Restores the balance below the root after a node on level `level` of the cursor's path lost a
// key: merge with a sibling, or move one key over from it.
int rebalance(KeyContext& ctx, int level) {
    KeyCursor& c = *ctx.cursor;
    const KeyFileGeometry& geo = ctx.geometry;
    const int S = geo.slot_size;
    // Goes up a level only after a merge, because that takes a key from the parent. The root has
    // no least count; it changes shape only when a merge takes its last key.
    for (int lv = level; lv > 0; --lv) {
        int64_t node = c.path[lv].node;
        NodeRead n;
        // An emptied non-root node is legal only here, in the middle of the repair.
        unsigned char* page = nullptr;
        if (ctx.pages->get(node, &page, false) != 0) return db_status;
        n.count = node_count(page);
        // With 5 slots a node of 2 keys is left alone, and one of 1 or 0 keys is repaired.
        if (n.count >= geo.mid_slot) return 0;

        int64_t parent = c.path[lv - 1].node;
        NodeRead pr;
        if (read_node(ctx, parent, lv - 1, false, 433, &pr) != 0) return db_status;
        int j = c.path[lv - 1].slot;
        if (j < 0 || j > pr.count || pr.count < 1) {
            return dberr_code(DBE_KEY_FILE, 433, "%s: path slot %d of node %lld with %d keys",
                              g.file_table[geo.file].name, j, static_cast<long long>(parent),
                              pr.count);
        }
        // The node is paired with its right sibling or, as the last child, with its left one.
        // Under a parent of 3 keys, child 1 uses separator 1 and children 1 and 2, while child 3
        // uses separator 2 and children 2 and 3.
        int sep = j < pr.count ? j : j - 1;
        int64_t left = child_at(pr.page, S, sep);
        int64_t right = child_at(pr.page, S, sep + 1);
        if (left < 1 || right < 1 || left == right)
            return bad_child(ctx, parent, left < 1 ? left : right, 434);

        HeldPages held(ctx.pages);
        NodeRead pp, ln, rn;
        if (held.hold(ctx, parent, lv - 1, 434, &pp) != 0) return db_status;
        // The two siblings may be momentarily empty: read them without the emptiness check.
        unsigned char* lp = nullptr;
        unsigned char* rp = nullptr;
        if (ctx.pages->get(left, &lp, true) != 0) return db_status;
        // Entered by hand so that the destructor gives the page back if a later step fails.
        held.nodes[held.n++] = left;
        if (ctx.pages->get(right, &rp, true) != 0) return db_status;
        held.nodes[held.n++] = right;
        ln.count = node_count(lp);
        rn.count = node_count(rp);
        if (ln.count < 0 || ln.count >= geo.slots || rn.count < 0 || rn.count >= geo.slots) {
            return dberr_code(DBE_KEY_FILE, 435, "%s: nodes %lld and %lld hold %d and %d keys",
                              g.file_table[geo.file].name, static_cast<long long>(left),
                              static_cast<long long>(right), ln.count, rn.count);
        }
        unsigned char* ps = slot_at(pp.page, S, sep);
        const int lc = ln.count, rc = rn.count;

        // A merged node holds both counts plus the separator and must stay below slots. With 5
        // slots, 1 + 2 + 1 = 4 fits; 1 + 3 + 1 = 5 does not, and a key is moved over instead.
        if (lc + rc + 1 < geo.slots) {
            // Merge: separator and the right node's slots go to the end of the left node.
            std::memcpy(slot_at(lp, S, lc) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            // The right node's first child pointer lands directly behind the separator, where it
            // is the child to the separator's right; the rest follows in order.
            std::memcpy(slot_at(lp, S, lc + 1), slot_at(rp, S, 0), span(S, rc));
            set_node_count(lp, lc + rc + 1);
            // The separator leaves the parent; the pointer at its place stays the left node.
            std::memmove(slot_at(pp.page, S, sep), slot_at(pp.page, S, sep + 1),
                         span(S, pp.count - 1 - sep));
            // The move has just put the right node's pointer at this place. It must name the left
            // node again, because the right one is released below.
            set_child(pp.page, S, sep, left);
            set_node_count(pp.page, pp.count - 1);
            // pp.count is still the count from before the merge, so the new count is one less.
            bool collapse = lv - 1 == 0 && pp.count - 1 == 0;
            if (collapse) {
                // The root held only the separator: the merged node becomes the root.
                std::memcpy(pp.page + kKeyNodeKeysOffset, lp + kKeyNodeKeysOffset,
                            static_cast<size_t>(geo.page_size - kKeyNodeKeysOffset));
            }
            // The holds end here, before right and, on a collapse, left are released. By now no
            // child pointer in the parent leads to a node being released.
            if (held.touch_all() != 0) return db_status;
            if (ctx.pages->release(right) != 0) return db_status;
            if (collapse) return ctx.pages->release(left);
            continue;
        }
        // Only a difference of 2 or more justifies a move. With 4 slots, counts of 1 and 2 are too
        // many to merge (1 + 2 + 1 = 4), and moving a key would merely turn them into 2 and 1, so
        // both nodes stay as they are.
        if (lc < rc - 1) {
            // The separator moves down to the end of the left node, the right node's first slot up.
            std::memcpy(slot_at(lp, S, lc) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            // The keys below this child lie between the old separator and the slot going up, so
            // the child belongs behind the separator in its new place.
            set_child(lp, S, lc + 1, child_at(rp, S, 0));
            set_node_count(lp, lc + 1);
            std::memcpy(ps + kKeySlotPrefix, slot_at(rp, S, 0) + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            // Closes the gap at the front and drops the first child pointer, which the left node
            // has taken over.
            std::memmove(slot_at(rp, S, 0), slot_at(rp, S, 1), span(S, rc - 1));
            set_node_count(rp, rc - 1);
        } else if (rc < lc - 1) {
            // The separator moves down to the front of the right node, the left node's last slot
            // up.
            std::memmove(slot_at(rp, S, 1), slot_at(rp, S, 0), span(S, rc));
            std::memcpy(slot_at(rp, S, 0) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            // The mirror case: keys below the left node's last child sort after the slot going up
            // and before the old separator, so that child becomes the right node's first.
            set_child(rp, S, 0, child_at(lp, S, lc));
            set_node_count(rp, rc + 1);
            std::memcpy(ps + kKeySlotPrefix, slot_at(lp, S, lc - 1) + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            set_node_count(lp, lc - 1);  // its last child is now the moved slot's child
        }
        return held.touch_all();
    }
    return 0;
}

}  // namespace

// Removes the entry that matches both value and address. A missing one is reported as DBE_KEY_FILE
// and not as DB_NOT_FOUND, since the caller expects it to exist. Slots are taken out of leaves
// only: an entry in an inner node is overwritten by its predecessor, which is then removed further
// down.
int key_tree_delete(KeyContext& ctx, const unsigned char* value, DB_ADDR dba) {
    KeyCursor& c = *ctx.cursor;
    const KeyFileGeometry& geo = ctx.geometry;
    const int S = geo.slot_size;
    DB_ADDR at = dba;
    int rc = key_tree_locate(ctx, value, &at, true);
    if (rc == DB_NOT_FOUND) {
        return dberr_code(DBE_KEY_FILE, 432, "%s: key entry to delete is missing (address %llu)",
                          g.file_table[geo.file].name, static_cast<unsigned long long>(dba));
    }
    if (rc != 0) return rc;
    int level = c.level;
    int64_t node = c.path[level].node;
    int i = c.path[level].slot;
    NodeRead n;
    if (read_node(ctx, node, level, false, 436, &n) != 0) return db_status;
    int64_t child = child_at(n.page, S, i);
    if (child != kKeyLeafChild) {
        // An inner entry is replaced by its in-order predecessor, which leaves its leaf instead.
        ValueBuffer pred(static_cast<size_t>(S));
        int lv = level + 1;
        int64_t below = child;
        int64_t parent = node;
        for (;; ++lv) {
            if (below < 1) return bad_child(ctx, parent, below, 436);
            NodeRead m;
            if (read_node(ctx, below, lv, false, 436, &m) != 0) return db_status;
            // The last child is followed at each level, because the greatest entry below child i
            // is the one directly before slot i.
            int64_t next = child_at(m.page, S, m.count);
            if (next == kKeyLeafChild) {
                // In the leaf the path names the slot to remove, and in the nodes above it the
                // child index taken. rebalance needs those child indexes to find the siblings.
                c.path[lv] = {below, static_cast<int16_t>(m.count - 1)};
                std::memcpy(pred.data(), slot_at(m.page, S, m.count - 1), static_cast<size_t>(S));
                break;
            }
            c.path[lv] = {below, static_cast<int16_t>(m.count)};
            parent = below;
            below = next;
        }
        c.path[level].slot = static_cast<int16_t>(i);  // child index i leads to the predecessor
        HeldPages held(ctx.pages);
        NodeRead h;
        if (held.hold(ctx, node, level, 437, &h) != 0) return db_status;
        // The inner slot keeps its child pointer. Until the leaf is changed below, the predecessor
        // stands in the tree twice.
        std::memcpy(slot_at(h.page, S, i) + kKeySlotPrefix, pred.data() + kKeySlotPrefix,
                    static_cast<size_t>(slot_body(S)));
        if (held.touch_all() != 0) return db_status;
        level = lv;
    }
    {
        HeldPages held(ctx.pages);
        NodeRead h;
        node = c.path[level].node;
        int pos = c.path[level].slot;
        if (held.hold(ctx, node, level, 438, &h) != 0) return db_status;
        if (pos < 0 || pos >= h.count) {
            return dberr_code(DBE_KEY_FILE, 438, "%s: slot %d of node %lld with %d keys",
                              g.file_table[geo.file].name, pos, static_cast<long long>(node),
                              h.count);
        }
        // The span includes the last child pointer, so removing the last slot moves no slots and
        // still brings that pointer to its new place.
        std::memmove(slot_at(h.page, S, pos), slot_at(h.page, S, pos + 1),
                     span(S, h.count - 1 - pos));
        set_node_count(h.page, h.count - 1);
        // h.count is still the old count. With 5 keys before, the last child now stands at the
        // start of slot 4, and the slot_size bytes behind it, through the old last child pointer,
        // are cleared.
        std::memset(slot_at(h.page, S, h.count - 1) + kKeyChildSize, 0, static_cast<size_t>(S));
        if (held.touch_all() != 0) return db_status;
    }
    if (rebalance(ctx, level) != 0) return db_status;
    // The cursor remembers the deleted entry: the next scan continues from its place.
    std::memmove(c.value.data(), value, static_cast<size_t>(ctx.shape.key_length));
    c.dba = dba;
    c.state = KEY_REMEMBERED;
    return 0;
}

// ---- consistency check ----------------------------------------------------------------------

namespace {

// Walks the tree in key order, then the delete chain, and adds each finding to problems as text.
// Damage in the tree does not stop the check; a nonzero return means that page 0 or a node could
// not be read.
class TreeChecker {
  public:
    TreeChecker(KeyPages& pages, const KeyFileGeometry& geo, const std::vector<KeyShape>& keys,
                std::vector<std::string>& problems)
        : pages_(pages), geo_(geo), keys_(keys), problems_(problems) {}

    int run(KeyCheckStats* stats) {
        int64_t chain = -1;
        if (pages_.page_zero(&chain, &next_) != 0) return db_status;
        for (const KeyShape& k : keys_) {
            if (k.key_length < 1 || k.key_length + kKeySlotOverhead > geo_.slot_size) {
                problem("key field %d: key length %d does not fit slots of %d bytes", k.field,
                        k.key_length, geo_.slot_size);
            }
        }
        // Nodes are numbered 1 to next_ - 1 and the root is node 1, so anything below 2 leaves no
        // tree to walk.
        if (next_ < 2) {
            problem("page 0: next node %lld leaves no root", static_cast<long long>(next_));
        } else if (visit(kKeyRootNode, 0) != 0) {
            return db_status;
        }
        // Has to follow visit, because the chain is checked against seen_, which the tree walk
        // fills.
        if (walk_chain(chain) != 0) return db_status;
        // With next_ 10 there are 9 nodes; 6 in the tree and 2 on the chain leave 1 to report as
        // lost. When the chain is broken its count is incomplete, so the comparison is left out.
        int64_t accounted = static_cast<int64_t>(seen_.size()) + stats_.free_nodes;
        if (next_ >= 2 && chain_ok_ && accounted < next_ - 1) {
            problem("%lld nodes below node %lld are neither in the tree nor on the delete chain",
                    static_cast<long long>(next_ - 1 - accounted), static_cast<long long>(next_));
        }
        if (stats != nullptr) *stats = stats_;
        return 0;
    }

  private:
    void problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // The list ends after 1000 texts and one closing line, however much is wrong. Each
        // formatted text is cut at 511 characters.
        if (problems_.size() >= kMaxProblems) {
            if (!truncated_) problems_.push_back("... further problems not listed");
            truncated_ = true;
            return;
        }
        char text[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        problems_.push_back(text);
    }

    const KeyShape* shape_of(int16_t prefix) const {
        for (const KeyShape& k : keys_) {
            // A shape too long for the slots is passed over, so that check_order does not compare
            // values or read addresses beyond the end of a slot.
            if (k.prefix == prefix && k.key_length + kKeySlotOverhead <= geo_.slot_size) return &k;
        }
        return nullptr;
    }

    // Checks that slot `cur` (node, slot i) follows the previous entry of the in-order walk.
    void check_order(int64_t node, int i, const unsigned char* cur) {
        int16_t p = slot_prefix(cur);
        const KeyShape* shape = shape_of(p);
        if (shape == nullptr)
            problem("node %lld slot %d: prefix %d names no key of this file",
                    static_cast<long long>(node), i, p);
        if (has_prev_) {
            // Values are comparable only between entries of the same known key. Where the prefix
            // differs or names no key, the order of the prefixes alone is checked.
            int16_t q = slot_prefix(prev_.data());
            int r = q < p ? -1 : (q > p ? 1 : 0);
            if (r == 0 && shape != nullptr) {
                r = fldcmp(shape->field, prev_.data() + kKeySlotValue, cur + kKeySlotValue);
                if (r == 0) {
                    DB_ADDR a = slot_address(*shape, prev_.data()), b = slot_address(*shape, cur);
                    r = a < b ? -1 : (a > b ? 1 : 0);
                }
            }
            if (r == 0 && shape != nullptr) {
                problem("node %lld slot %d: entry repeats the one before it",
                        static_cast<long long>(node), i);
            } else if (r > 0) {
                problem("node %lld slot %d: entry sorts before the one before it",
                        static_cast<long long>(node), i);
            }
        }
        // Kept from node to node, so the last entry of a leaf is compared with the separator above
        // it, and that separator with the first entry of the next leaf.
        std::memcpy(prev_.data(), cur, static_cast<size_t>(geo_.slot_size));
        has_prev_ = true;
        ++stats_.entries;
    }

    int visit(int64_t node, int depth) {
        if (depth >= geo_.max_levels) {
            problem("node %lld: deeper than %d levels below the root", static_cast<long long>(node),
                    geo_.max_levels - 1);
            return 0;
        }
        // A node met before is not entered again, which ends loops and keeps a subtree with two
        // parents from being counted twice.
        if (!seen_.insert(node).second) {
            problem("node %lld is reachable more than once", static_cast<long long>(node));
            return 0;
        }
        ++stats_.nodes;
        if (depth + 1 > stats_.depth) stats_.depth = depth + 1;
        unsigned char* page = nullptr;
        if (pages_.get(node, &page, false) != 0) return db_status;
        std::vector<unsigned char> buf(page, page + geo_.page_size);  // children evict the page
        const unsigned char* p = buf.data();
        const int S = geo_.slot_size;
        int count = node_count(p);
        if (count < 0 || count > geo_.slots) {
            problem("node %lld: count %d outside 0..%d", static_cast<long long>(node), count,
                    geo_.slots - 1);
            return 0;
        }
        // Such a count is legal only for a moment inside key_tree_insert, between opening the slot
        // and the split.
        if (count == geo_.slots)
            problem("node %lld: count %d is a full node that was not split",
                    static_cast<long long>(node), count);
        int64_t first = child_at(p, S, 0);
        if (count == 0) {
            if (node != kKeyRootNode)
                problem("node %lld is empty", static_cast<long long>(node));
            else if (first != kKeyLeafChild)
                problem("node 1: empty root with child %lld", static_cast<long long>(first));
            return 0;
        }
        // The size of the smaller half of a split: 1 key with 4 slots, 2 keys with 5 or 6.
        int min_fill = std::max(1, (geo_.slots - 1) / 2);
        if (node != kKeyRootNode && count < min_fill) {
            problem("node %lld: %d keys, fewer than %d", static_cast<long long>(node), count,
                    min_fill);
        }
        // The first child decides for the whole node, and the loop below reports the other
        // children that disagree with it.
        bool leaf = first == kKeyLeafChild;
        if (leaf) {
            // A B-tree has all its leaves at one depth; the first leaf met sets the depth for the
            // rest.
            if (leaf_depth_ < 0)
                leaf_depth_ = depth;
            else if (depth != leaf_depth_) {
                problem("leaf node %lld at depth %d, other leaves at depth %d",
                        static_cast<long long>(node), depth, leaf_depth_);
            }
        }
        // Child i is visited before slot i is checked, which gives the order of the keys. The last
        // round, with i == count, has a child but no slot.
        for (int i = 0; i <= count; ++i) {
            int64_t child = child_at(p, S, i);
            if (leaf && child != kKeyLeafChild) {
                problem("node %lld child %d: %lld in a leaf", static_cast<long long>(node), i,
                        static_cast<long long>(child));
            } else if (!leaf) {
                if (child == kKeyLeafChild) {
                    problem("node %lld child %d: leaf marker in an inner node",
                            static_cast<long long>(node), i);
                } else if (child < 1 || child >= next_) {
                    problem("node %lld child %d: pointer %lld outside 1..%lld",
                            static_cast<long long>(node), i, static_cast<long long>(child),
                            static_cast<long long>(next_ - 1));
                } else if (visit(child, depth + 1) != 0) {
                    return db_status;
                }
            }
            if (i < count) check_order(node, i, slot_at(p, S, i));
        }
        return 0;
    }

    int walk_chain(int64_t at) {
        std::unordered_set<int64_t> chain;
        while (at != -1) {
            // The three tests come before the page is read: the number must be that of an existing
            // node, the node must not be in the tree, and it must not have been on the chain
            // already. The last one ends the walk when the links form a loop.
            if (at < 1 || at >= next_) {
                problem("delete chain: node %lld outside 1..%lld", static_cast<long long>(at),
                        static_cast<long long>(next_ - 1));
                chain_ok_ = false;
                break;
            }
            if (seen_.count(at) != 0) {
                problem("delete chain: node %lld is in use in the tree",
                        static_cast<long long>(at));
                chain_ok_ = false;
                break;
            }
            if (!chain.insert(at).second) {
                problem("delete chain: loops back to node %lld", static_cast<long long>(at));
                chain_ok_ = false;
                break;
            }
            unsigned char* page = nullptr;
            if (pages_.get(at, &page, false) != 0) return db_status;
            at = get_le64s(page + kFreeNodeLinkOffset);
        }
        stats_.free_nodes = static_cast<int64_t>(chain.size());
        return 0;
    }

    static constexpr size_t kMaxProblems = 1000;
    KeyPages& pages_;
    const KeyFileGeometry& geo_;
    const std::vector<KeyShape>& keys_;
    std::vector<std::string>& problems_;
    int64_t next_ = 0;
    std::unordered_set<int64_t> seen_;
    // Takes its size from geo_, so geo_ must stay declared above it: members are initialised in
    // the order of their declaration.
    std::vector<unsigned char> prev_ =
        std::vector<unsigned char>(static_cast<size_t>(geo_.slot_size));
    bool has_prev_ = false;
    bool chain_ok_ = true;
    bool truncated_ = false;
    int leaf_depth_ = -1;
    KeyCheckStats stats_{};
};

}  // namespace

// Page copies, node sets and texts are all allocated during the walk, and the one handler here
// turns a std::bad_alloc into DBE_NO_MEMORY. A return of 0 says only that the check ran to its
// end; whether the file is in order is told by problems.
int key_check_tree(KeyPages& pages, const KeyFileGeometry& geometry,
                   const std::vector<KeyShape>& keys, std::vector<std::string>& problems,
                   KeyCheckStats* stats) {
    try {
        TreeChecker checker(pages, geometry, keys, problems);
        return checker.run(stats);
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 429, "key file check");
    }
}

// ---- the engine's key layer -----------------------------------------------------------------

namespace {

// Key nodes of the working file through the page cache.
class CacheKeyPages final : public KeyPages {
  public:
    // Used by alloc, release and page_zero. get, touch and unget pass a node number alone and
    // depend on the file set with dio_setdef, so both must name the same file.
    int file = -1;
    int get(int64_t node, unsigned char** page, bool hold) override {
        return dio_get(node, page, hold ? 1 : 0);
    }
    int touch(int64_t node) override { return dio_touch(node); }
    void unget(int64_t node) override { (void)dio_unget(node); }
    int alloc(int64_t* node) override { return dio_pzalloc(file, node); }
    int release(int64_t node) override { return dio_pzdel(file, node); }
    int page_zero(int64_t* chain, int64_t* next) override {
        // The chain is taken only once dio_pznext has returned a usable number. If it returned
        // less than 1 without setting an error, one is made here, so that the caller does not see
        // a status of 0.
        int64_t n = dio_pznext(file);
        if (n < 1)
            return db_status != 0 ? db_status
                                  : dberr_code(DBE_KEY_FILE, 414, "page 0 of key file %d", file);
        *next = n;
        *chain = g.pgzero[file].dchain;
        return 0;
    }
};

CacheKeyPages cache_pages;

bool is_key_field(int field) {
    return field >= 0 && field < g.size_fd && g.field_table != nullptr &&
           g.field_table[field].key != NOKEY;
}

// Number of key fields among fields first..first+count-1.
int keys_in(int first, int count) {
    int n = 0;
    for (int f = first; f < first + count && f < g.size_fd; ++f) {
        if (g.field_table[f].key != NOKEY) ++n;
    }
    return n;
}

}  // namespace

// Grows the cursor table and the scan buffer to what the field and file tables now ask for.
// Cursors go by key number: those below the old count move over with their positions, and the
// others start out not positioned.
int key_open() {
    try {
        int total = 0;
        int max_slot = 0;
        for (int f = 0; f < g.size_fd; ++f) {
            const FieldEntry& fd = g.field_table[f];
            if (fd.key == NOKEY) continue;
            ++total;
            if (fd.keyfile >= 0 && fd.keyfile < g.size_ft) {
                max_slot = std::max(max_slot, static_cast<int>(g.file_table[fd.keyfile].slot_size));
            }
        }
        if (total > g.no_of_keys || g.key_cursors == nullptr) {
            KeyCursor* table = new (std::nothrow) KeyCursor[total > 0 ? total : 1];
            if (table == nullptr) return dberr_code(DBE_NO_MEMORY, 408, "%d key cursors", total);
            for (int k = 0; k < g.no_of_keys && k < total && g.key_cursors != nullptr; ++k) {
                table[k] = std::move(g.key_cursors[k]);
            }
            int old = g.key_cursors != nullptr ? g.no_of_keys : 0;
            for (int f = 0; f < g.size_fd; ++f) {
                const FieldEntry& fd = g.field_table[f];
                if (fd.key == NOKEY) continue;
                if (fd.keyno < 0 || fd.keyno >= total) {
                    delete[] table;
                    return dberr_code(DBE_SYSTEM, 408, "field %d has key number %d of %d", f,
                                      fd.keyno, total);
                }
                KeyCursor& c = table[fd.keyno];
                // This cursor came over from the old table; setting it up again would lose its
                // position.
                if (fd.keyno < old) continue;
                int slots = fd.keyfile >= 0 && fd.keyfile < g.size_ft
                                ? g.file_table[fd.keyfile].slots
                                : kKeyMinSlots;
                // The path gets room for the deepest tree these slots allow, so a descent does not
                // have to enlarge it.
                c.max_levels = static_cast<int16_t>(key_max_levels(slots));
                c.path.assign(static_cast<size_t>(c.max_levels), KeyPathEntry{0, 0});
                c.level = 0;
                c.state = KEY_NOT_POSITIONED;
                c.field = static_cast<int16_t>(f);
                c.file = fd.keyfile;
                c.value.assign(static_cast<size_t>(std::max<int>(fd.length, 1)), 0);
                c.dba = 0;
            }
            delete[] g.key_cursors;
            g.key_cursors = table;
            g.no_of_keys = total;
            key_index.context_valid = false;  // its cursor moved
        }
        // One buffer serves all cursors and so has to fit the widest slot. The new block is
        // allocated before the old one is freed, and a failure leaves the old one in use.
        if (static_cast<size_t>(max_slot) > g.key_scan_buffer_size) {
            unsigned char* buf =
                static_cast<unsigned char*>(d_calloc(1, static_cast<size_t>(max_slot)));
            if (buf == nullptr) return dberr_code(DBE_NO_MEMORY, 409, "key scan buffer");
            d_free(&g.key_scan_buffer);
            g.key_scan_buffer = buf;
            g.key_scan_buffer_size = static_cast<size_t>(max_slot);
        }
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 409, "key cursors");
    }
    return 0;
}

// Drops everything when dbn is negative, out of range or the only database; otherwise it cuts the
// cursors of that database out of the table. The database's table entry and its fields are read
// here, so they must still be in place.
int key_close(int dbn) {
    // The context points at a cursor in the table that may be replaced or freed below.
    key_index.context_valid = false;
    if (dbn < 0 || g.no_of_dbs <= 1 || g.db_table == nullptr || dbn >= g.no_of_dbs) {
        delete[] g.key_cursors;
        g.key_cursors = nullptr;
        g.no_of_keys = 0;
        d_free(&g.key_scan_buffer);
        g.key_scan_buffer_size = 0;
        return 0;
    }
    const DbTableEntry& db = g.db_table[dbn];
    int first = db.key_offset;
    int count = keys_in(db.fd_offset, db.Size_fd);
    if (count == 0 || g.key_cursors == nullptr) return 0;
    int remaining = g.no_of_keys - count;
    if (remaining <= 0) {
        delete[] g.key_cursors;
        g.key_cursors = nullptr;
        g.no_of_keys = 0;
        return 0;
    }
    KeyCursor* table = new (std::nothrow) KeyCursor[remaining];
    if (table == nullptr) return dberr_code(DBE_NO_MEMORY, 409, "key cursors");
    int to = 0;
    for (int k = 0; k < g.no_of_keys; ++k) {
        // With 2, 3 and 4 keys in three databases and the second one closed, first is 2 and count
        // is 3: cursors 0 and 1 stay, 2 to 4 are dropped, and 5 to 8 become 2 to 5.
        if (k >= first && k < first + count) continue;
        KeyCursor& c = table[to++] = std::move(g.key_cursors[k]);
        if (k >= first + count) {
            // Fields and files of later databases move down by the closed database's tables.
            c.field = static_cast<int16_t>(c.field - db.Size_fd);
            c.file = static_cast<int16_t>(c.file - db.Size_ft);
        }
    }
    delete[] g.key_cursors;
    g.key_cursors = table;
    g.no_of_keys = remaining;
    return 0;
}

// A file number equal to g.size_ft stands for all files. After a change the nodes and slots on a
// path may hold other entries, so a position that rests on a path becomes a remembered one, which
// value and address are enough to restore. Cursors not positioned or at the end have no place to
// keep.
int key_reset(int file) {
    if (g.key_cursors == nullptr) return 0;
    for (int k = 0; k < g.no_of_keys; ++k) {
        KeyCursor& c = g.key_cursors[k];
        if ((file == g.size_ft || c.file == file) &&
            (c.state == KEY_ON_KEY || c.state == KEY_BETWEEN)) {
            c.state = KEY_REMEMBERED;
        }
    }
    return 0;
}

int key_init(int field) {
    if (!is_key_field(field)) return dberr_code(DBE_NOT_A_KEY, 410, nullptr);
    const FieldEntry& fd = g.field_table[field];
    if (g.key_cursors == nullptr || fd.keyno < 0 || fd.keyno >= g.no_of_keys) {
        return dberr_code(DBE_SYSTEM, 410, "no cursor for key number %d", fd.keyno);
    }
    KeyContext& ctx = key_index.context;
    // Cleared first and set again only at the very end, so a failure in between cannot leave a
    // half-filled context in use.
    key_index.context_valid = false;
    if (key_geometry(fd.keyfile, &ctx.geometry) != 0) return db_status;
    key_shape(field, &ctx.shape);
    if (ctx.shape.key_length < 1 ||
        ctx.shape.key_length + kKeySlotOverhead > ctx.geometry.slot_size) {
        return dberr_code(DBE_KEY_FILE, 414, "%s: key of %d bytes in slots of %d bytes",
                          g.file_table[fd.keyfile].name, ctx.shape.key_length,
                          ctx.geometry.slot_size);
    }
    KeyCursor& c = g.key_cursors[fd.keyno];
    c.field = static_cast<int16_t>(field);
    c.file = fd.keyfile;
    // A cursor set up for a smaller geometry or key is enlarged here; check_context would refuse
    // it otherwise.
    if (static_cast<int>(c.path.size()) < ctx.geometry.max_levels ||
        c.value.size() < static_cast<size_t>(ctx.shape.key_length)) {
        try {
            c.path.resize(static_cast<size_t>(ctx.geometry.max_levels), KeyPathEntry{0, 0});
            c.value.resize(static_cast<size_t>(ctx.shape.key_length), 0);
        } catch (const std::bad_alloc&) {
            return dberr_code(DBE_NO_MEMORY, 409, "key cursor");
        }
        c.max_levels = static_cast<int16_t>(ctx.geometry.max_levels);
    }
    ctx.keyno = fd.keyno;
    ctx.cursor = &c;
    cache_pages.file = fd.keyfile;
    ctx.pages = &cache_pages;
    dio_setdef(fd.keyfile);
    key_index.context_valid = true;
    return 0;
}

namespace {
int need_context(int id) {
    // The context is usable from a successful key_init until something drops it, such as
    // key_close, key_check or a new cursor table in key_open.
    if (!key_index.context_valid) return dberr_code(DBE_SYSTEM, id, "no key operation under way");
    return 0;
}
}  // namespace

// A non-null dba is input as well as output: the entry must then have that address too. With null
// the first entry of the value is found.
int key_locpos(const unsigned char* value, DB_ADDR* dba) {
    if (need_context(411) != 0) return db_status;
    return key_tree_locate(key_index.context, value, dba, dba != nullptr);
}

int key_boundary(int direction, DB_ADDR* dba) {
    if (need_context(424) != 0) return db_status;
    return key_tree_boundary(key_index.context, direction, dba);
}

int key_scan(int direction, DB_ADDR* dba) {
    if (need_context(416) != 0) return db_status;
    return key_tree_scan(key_index.context, direction, dba, global_scan_buffer(key_index.context));
}

// A string is copied up to its terminator and padded with zeros: abc in a 6-byte field gives three
// letters and three zero bytes, and whatever follows the caller's terminator stays out of the key.
// A string that fills the field is kept without a terminator. Other types are copied at full
// length, so value must have that many bytes.
void key_copy_value(int fld, const void* value, unsigned char* out) {
    const FieldEntry& fd = g.field_table[fld];
    const size_t n = fd.length > 0 ? static_cast<size_t>(fd.length) : 0;
    const unsigned char* in = static_cast<const unsigned char*>(value);
    if (is_string_field(fd)) {
        size_t i = 0;
        for (; i < n && in[i] != 0; ++i) out[i] = in[i];
        for (; i < n; ++i) out[i] = 0;
    } else {
        std::memmove(out, in, n);
    }
}

namespace {

// Applies (or undoes) the descending transformation of one component in place.
void transform_component(const FieldEntry& cd, unsigned char* at) {
    const int len = cd.length;
    if (cd.type == 'f' || cd.type == 'F') {
        // Each element of an array is handled on its own. The sign lies in the last byte of the
        // little-endian value: 1.5 as a 4-byte float ends in 3F, which becomes BF, and that is
        // -1.5.
        const int size = cd.type == 'f' ? 4 : 8;
        for (int e = 0; e + size <= len; e += size) at[e + size - 1] ^= 0x80;  // sign bit: negation
        return;
    }
    // The complement reverses the order: the 2-byte integers 5 and 6 become -6 and -7. In a string
    // the zero padding turns into FF, so ab comes after abc, as it should when descending. The
    // last byte of a longer string is then set to zero, so that the stored form still has an end.
    for (int i = 0; i < len; ++i) at[i] = static_cast<unsigned char>(~at[i]);
    if (is_string_field(cd) && len > 1) at[len - 1] = 0;
}

template <typename Fn>
void for_each_component(int fld, Fn fn) {
    const FieldEntry& fd = g.field_table[fld];
    // For a compound key fd.offset is the index of its first row in key_table, not a byte offset.
    // The rows of one key follow each other, and the first row of another key ends the loop.
    for (int k = fd.offset; k >= 0 && k < g.size_kt && g.key_table[k].key == fld; ++k) {
        const KeyEntry& ke = g.key_table[k];
        if (ke.field < 0 || ke.field >= g.size_fd) continue;
        const FieldEntry& cd = g.field_table[ke.field];
        // A component that would reach past the end of the key is left out, so fn can work on the
        // key's bytes without a check of its own.
        if (ke.offset < 0 || cd.length <= 0 || ke.offset + cd.length > fd.length) continue;
        fn(ke, cd);
    }
}

}  // namespace

void key_cmtransform(int fld, const unsigned char* in, unsigned char* out, bool to_stored) {
    const FieldEntry& fd = g.field_table[fld];
    // memmove lets in and out be the same buffer. Ascending components keep the bytes copied here,
    // and only descending ones are changed below.
    std::memmove(out, in, static_cast<size_t>(fd.length > 0 ? fd.length : 0));
    (void)to_stored;  // negation and complement are their own inverses
    for_each_component(fld, [&](const KeyEntry& ke, const FieldEntry& cd) {
        if (ke.sort == 'd') transform_component(cd, out + ke.offset);
    });
}

int key_bldcom(int fld, const unsigned char* record, unsigned char* buffer, bool transform) {
    if (fld < 0 || fld >= g.size_fd || g.field_table[fld].type != COMKEY) {
        return dberr_code(DBE_SYSTEM, 430, "field %d is not a compound key", fld);
    }
    const FieldEntry& fd = g.field_table[fld];
    // Bytes that belong to no component stay zero, so equal components give the same key bytes
    // each time.
    std::memset(buffer, 0, static_cast<size_t>(fd.length > 0 ? fd.length : 0));
    for_each_component(fld, [&](const KeyEntry& ke, const FieldEntry& cd) {
        if (cd.offset < 0) return;
        // Two offsets are at work: cd.offset says where the field lies in the record, ke.offset
        // where it goes in the key.
        key_copy_value(ke.field, record + cd.offset, buffer + ke.offset);
        if (transform && ke.sort == 'd') transform_component(cd, buffer + ke.offset);
    });
    return 0;
}

namespace {

// The stored form of a key value given by a caller (compound keys transformed).
void stored_form(int fld, const void* value, unsigned char* out) {
    // The whole length of a compound key is read from value, so the caller must supply all of it,
    // padding included.
    if (g.field_table[fld].type == COMKEY) {
        key_cmtransform(fld, static_cast<const unsigned char*>(value), out, true);
    } else {
        key_copy_value(fld, value, out);
    }
}

// Makes dba the current record, refreshing its timestamp when records are timestamped.
int set_current(DB_ADDR dba) {
    if (g.db_tsrecs) {
        unsigned char* slot = nullptr;
        if (dio_read(dba, &slot, 0) != 0) return db_status;
        int rid = get_le16s(slot) & ~RLBMASK;
        // The record's type number counts within its own database. With an rt_offset of 4, type 2
        // is entry 6 of the global record table.
        int rec = (g.curr_db_table != nullptr ? g.curr_db_table->rt_offset : 0) + rid;
        bool stamped =
            rid >= 0 && rec < g.size_rt && (g.record_table[rec].flags & TIMESTAMPED) != 0;
        g.cr_time = stamped ? get_le32(slot + RECHDRSIZE + 4) : 0;
    }
    // Comes last, so a failed read leaves the previous current record in place.
    g.curr_rec = dba;
    return 0;
}

// Decodes a caller's field number of a key field and sets the working context for it.
int enter_key(int fld, int dbn, int id, int* field) {
    if (db_enter(dbn) != 0) return db_status;
    int rec_index, fld_index;
    RecordEntry* rec_entry;
    FieldEntry* fld_entry;
    // Turns the caller's field number into an index of the global field table, the form key_init
    // and the functions below it expect. db_enter has to come first, as it deals with dbn.
    if (nfld_check(fld, &rec_index, &fld_index, &rec_entry, &fld_entry) != 0) return db_status;
    if (fld_entry->key == NOKEY) return dberr_code(DBE_NOT_A_KEY, id, nullptr);
    *field = fld_index;
    return key_init(fld_index);
}

}  // namespace

// fld is a global field index, and value must already be in stored form: unlike d_keyfind, this
// function copies a compound key without transforming it. key_bldcom with transform set gives that
// form.
int key_insert(int fld, const void* value, DB_ADDR dba) {
    if (key_init(fld) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    key_copy_value(fld, value, v.data());
    if (key_tree_insert(ctx, v.data(), dba) != 0) return db_status;
    // Slots have moved and nodes may have split, so the other cursors on this file must search
    // again. The key's own cursor is then put on the new entry, and the next scan goes on from
    // there.
    key_reset(ctx.geometry.file);
    KeyCursor& c = *ctx.cursor;
    std::memcpy(c.value.data(), v.data(), v.size());
    c.dba = dba;
    c.state = KEY_REMEMBERED;
    return db_status = 0;
}

// value is expected in stored form, as in key_insert, and dba picks the right entry among
// duplicates.
int key_delete(int fld, const void* value, DB_ADDR dba) {
    if (key_init(fld) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    key_copy_value(fld, value, v.data());
    if (key_tree_delete(ctx, v.data(), dba) != 0) return db_status;
    // key_tree_delete has already left this key's cursor remembering the deleted entry; this call
    // is for cursors of other keys in the same file.
    key_reset(ctx.geometry.file);
    return db_status = 0;
}

int key_check(int file, std::vector<std::string>& problems, KeyCheckStats* stats) {
    if (file < 0 || file >= g.size_ft || g.file_table == nullptr ||
        g.file_table[file].type != KEY_FILE) {
        return dberr_code(DBE_INVALID_FILE, 439, "file %d is not a key file", file);
    }
    KeyFileGeometry geo;
    if (key_geometry(file, &geo) != 0) return db_status;
    std::vector<KeyShape> keys;
    try {
        // Several keys may share the file. All their shapes are needed, because the checker
        // reports a prefix without a shape as unknown.
        for (int f = 0; f < g.size_fd; ++f) {
            if (g.field_table[f].key == NOKEY || g.field_table[f].keyfile != file) continue;
            KeyShape s;
            key_shape(f, &s);
            keys.push_back(s);
        }
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 429, "key file check");
    }
    CacheKeyPages pages;
    pages.file = file;
    dio_setdef(file);
    key_index.context_valid = false;  // the working file changed under the context
    return key_check_tree(pages, geo, keys, problems, stats);
}

// ---- d_ operations --------------------------------------------------------------------------

int d_keyfind(int fld, const void* value, int dbn) {
    int field;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    // Null takes the position away, so that a following d_keynext begins at the key's first entry
    // and d_keyprev at its last.
    if (value == nullptr) {
        ctx.cursor->state = KEY_NOT_POSITIONED;
        return db_status = 0;
    }
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    stored_form(field, value, v.data());
    DB_ADDR dba = 0;
    // No address is given, so the first of several equal entries is found. After a miss the
    // current record stays as it was and the cursor stands where the value would be: with 10 and
    // 30 stored, a search for 20 followed by d_keynext gives 30.
    int rc = key_tree_locate(ctx, v.data(), &dba, false);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}

namespace {
// The current record changes only once an entry has been found; DB_NOT_FOUND and errors return
// before set_current.
int boundary_call(int fld, int dbn, int direction) {
    int field;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    DB_ADDR dba = 0;
    int rc = key_tree_boundary(key_index.context, direction, &dba);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}
int scan_call(int fld, int dbn, int direction) {
    int field;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    DB_ADDR dba = 0;
    int rc = key_scan(direction, &dba);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}
}  // namespace

// The first entry is one step forward from the front edge of the key's range; d_keylast steps
// backwards from the other edge.
int d_keyfrst(int fld, int dbn) {
    return boundary_call(fld, dbn, KEY_NEXT);
}
int d_keylast(int fld, int dbn) {
    return boundary_call(fld, dbn, KEY_PREV);
}
int d_keynext(int fld, int dbn) {
    return scan_call(fld, dbn, KEY_NEXT);
}
int d_keyprev(int fld, int dbn) {
    return scan_call(fld, dbn, KEY_PREV);
}

// Takes no field number: it reads the key that key_init set up last. buffer needs room for the
// field's full length.
int d_keyread(void* buffer) {
    if (db_enter(-1) != 0) return db_status;
    if (!key_index.context_valid || buffer == nullptr) return db_status = DB_NO_KEY_POSITION;
    KeyContext& ctx = key_index.context;
    KeyCursor& c = *ctx.cursor;
    if (c.state != KEY_ON_KEY && c.state != KEY_BETWEEN && c.state != KEY_REMEMBERED) {
        return db_status = DB_NO_KEY_POSITION;
    }
    // On a key or remembered: the cursor's own entry. Between keys: the slot found last.
    const unsigned char* value = c.value.data();
    const unsigned char* scan = global_scan_buffer(ctx);
    // After a missed search the cursor's value is the one searched for, which need not be in the
    // file. The scan buffer is preferred if its slot belongs to this key; otherwise the value
    // searched for is given back.
    if (c.state == KEY_BETWEEN && scan != nullptr && slot_prefix(scan) == ctx.shape.prefix) {
        value = scan + kKeySlotValue;
    }
    const int field = ctx.shape.field;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    if (g.field_table[field].type == COMKEY) {
        key_cmtransform(field, value, out, false);
    } else {
        key_copy_value(field, value, out);
    }
    return db_status = 0;
}

// ---- set-key list ---------------------------------------------------------------------------

namespace {

// Stands in front of the value bytes in each list block. It is copied in and out with memcpy, so
// the block is not accessed through a pointer of this type.
struct SetKeyHeader {
    int16_t field;   // global field index
    int16_t length;  // bytes of the value that follows
};

unsigned char* set_key_block(void* item) {
    return static_cast<unsigned char*>(item);
}

SetKeyHeader set_key_header(const unsigned char* block) {
    SetKeyHeader h;
    std::memcpy(&h, block, sizeof h);
    return h;
}

}  // namespace

// fld is the global field index. The pointer leads into the list's own block, so it must not be
// used after sk_free; null means that no value was set for the field.
const unsigned char* sk_value(int fld) {
    ItemList* list = &g.sk_list;
    for (void** item = ll_first(list); item != nullptr; item = ll_next(list)) {
        unsigned char* block = set_key_block(*item);
        if (set_key_header(block).field == fld) return block + sizeof(SetKeyHeader);
    }
    return nullptr;
}

// The blocks are freed while the list can still be walked; after ll_free they could no longer be
// reached.
void sk_free() {
    ItemList* list = &g.sk_list;
    for (void** item = ll_first(list); item != nullptr; item = ll_next(list)) d_free_block(*item);
    ll_free(list);
}

int d_setkey(int fld, const void* value, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int rec_index, fld_index;
    RecordEntry* rec_entry;
    FieldEntry* fd;
    if (nfld_check(fld, &rec_index, &fld_index, &rec_entry, &fd) != 0) return db_status;
    if (fd->key == NOKEY) return dberr_code(DBE_NOT_A_KEY, 393, nullptr);
    if (value == nullptr) return dberr_code(DBE_KEY_REQUIRED, 431, nullptr);
    const int length = fd->length > 0 ? fd->length : 0;
    unsigned char* existing = const_cast<unsigned char*>(sk_value(fld_index));
    // Each field has one value: a second call overwrites the first in place, which fits because
    // the block was allocated for the field's length.
    if (existing != nullptr) {
        key_copy_value(fld_index, value, existing);
        return db_status = 0;
    }
    unsigned char* block =
        static_cast<unsigned char*>(d_alloc(sizeof(SetKeyHeader) + static_cast<size_t>(length)));
    if (block == nullptr) return dberr_code(DBE_NO_MEMORY, 394, nullptr);
    SetKeyHeader h{static_cast<int16_t>(fld_index), static_cast<int16_t>(length)};
    std::memcpy(block, &h, sizeof h);
    // Stored as the caller gave it; descending parts of a compound key are not transformed here.
    key_copy_value(fld_index, value, block + sizeof h);
    if (ll_append(&g.sk_list, block) != 0) {
        // The append failed, so no list entry leads to this block and it has to be freed here.
        d_free_block(block);
        return dberr_code(DBE_NO_MEMORY, 395, nullptr);
    }
    return db_status = 0;
}

// Lets scans continue from the current record by setting the cursors of its keys to the values and
// address the record has. They become KEY_REMEMBERED, since no path is known yet and the next scan
// searches for one.
int d_curkey(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (g.curr_rec == 0) return dberr_code(DBE_NO_CURRENT_RECORD, 443, nullptr);
    const DB_ADDR dba = g.curr_rec;
    unsigned char* slot = nullptr;
    if (dio_read(dba, &slot, 0) != 0) return db_status;
    int file = dba_file(dba);
    if (file < 0) return dberr_code(DBE_INVALID_ADDRESS, 444, nullptr);
    const int slot_size = g.file_table[file].slot_size;
    std::vector<unsigned char> record;
    try {
        record.assign(slot, slot + slot_size);  // later cache calls may evict the page
    } catch (const std::bad_alloc&) {
        return dberr_code(DBE_NO_MEMORY, 444, nullptr);
    }
    int16_t rid = get_le16s(record.data());
    if (rid < 0) return dberr_code(DBE_INVALID_ADDRESS, 444, "the current record is deleted");
    int rec = g.curr_db_table->rt_offset + (rid & ~RLBMASK);
    if (rec >= g.size_rt) return dberr_code(DBE_INVALID_RECORD, 444, "record id %d", rid);
    const RecordEntry& re = g.record_table[rec];
    const int bitmap = RECHDRSIZE + ((re.flags & TIMESTAMPED) ? RECTSSIZE : 0);
    for (int f = re.first_field; f < re.first_field + re.fields && f < g.size_fd; ++f) {
        const FieldEntry& fd = g.field_table[f];
        if (fd.key == NOKEY || fd.keyno < 0 || fd.keyno >= g.no_of_keys) continue;
        int opt = (fd.flags & OPTKEY_MASK) >> OPTKEY_SHIFT;
        if (opt != 0) {
            // Optional keys are numbered from 1, with the highest bit of a byte first: key 10 is
            // in byte 1, mask 0x40. A clear bit means that the record does not have this key, and
            // its cursor is left alone.
            int byte = bitmap + (opt - 1) / 8;
            if (byte >= slot_size ||
                (record[static_cast<size_t>(byte)] & (1 << (7 - (opt - 1) % 8))) == 0)
                continue;
        }
        KeyCursor& c = g.key_cursors[fd.keyno];
        if (c.value.size() < static_cast<size_t>(fd.length) || fd.length <= 0) continue;
        // The cursor has to hold the stored form, because the next scan compares its value with
        // the slots in the file; hence the transformation for compound keys.
        if (fd.type == COMKEY) {
            (void)key_bldcom(f, record.data(), c.value.data(), true);
        } else {
            if (fd.offset < 0 || fd.offset + fd.length > slot_size) continue;
            key_copy_value(f, record.data() + fd.offset, c.value.data());
        }
        c.dba = dba;
        c.state = KEY_REMEMBERED;
    }
    return db_status = 0;
}
