// Key index tree operations: node reads, key file geometry, locate, boundary, scan, insertion
// with node splits, deletion with redistribution and merging.
#include <cstring>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/key_node.h"

using namespace key_node;

namespace {

DbGlobal& g = db_global;

// ---- context helpers ------------------------------------------------------------------------

struct NodeRead {
    unsigned char* page;
    int count;
};

// Reads node `node` met at `level` of a descent and checks what every visit relies on.
int read_node(KeyContext& ctx, int64_t node, int level, bool hold, int id, NodeRead* out) {
    const KeyFileGeometry& geo = ctx.geometry;
    if (level >= geo.max_levels) {
        return dberr_code(DBE_KEY_FILE, id, "%s: more than %d levels below the root",
                          g.file_table[geo.file].name, geo.max_levels - 1);
    }
    if (node < 1) {
        return dberr_code(DBE_KEY_FILE, id, "%s: child pointer %lld", g.file_table[geo.file].name,
                          static_cast<long long>(node));
    }
    // A child pointer names a node the file has: below its next never-used node.
    int64_t chain = 0, next = 0;
    if (ctx.pages->page_zero(&chain, &next) != 0) return db_status;
    if (node >= next) {
        return dberr_code(DBE_KEY_FILE, id, "%s: child pointer %lld, but the file has %lld nodes",
                          g.file_table[geo.file].name, static_cast<long long>(node),
                          static_cast<long long>(next - 1));
    }
    unsigned char* page = nullptr;
    if (ctx.pages->get(node, &page, hold) != 0) return db_status;
    int count = node_count(page);
    if (count < 0 || count > geo.slots) {
        if (hold) ctx.pages->unget(node);
        return dberr_code(DBE_KEY_FILE, id, "%s: node %lld holds %d keys",
                          g.file_table[geo.file].name, static_cast<long long>(node), count);
    }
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

// Positions the cursor in the leaf where the key's entries begin (KEY_NEXT) or end (KEY_PREV):
// state 2 at that insertion point. 2 with state -1 for an empty tree.
int locate_edge(KeyContext& ctx, int direction) {
    KeyCursor& c = *ctx.cursor;
    const int S = ctx.geometry.slot_size;
    int64_t node = kKeyRootNode;
    for (int level = 0;; ++level) {
        NodeRead n{};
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
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            int16_t p = slot_prefix(slot_at(n.page, S, mid));
            bool before = direction == KEY_NEXT ? p < ctx.shape.prefix : p <= ctx.shape.prefix;
            if (before)
                lo = mid + 1;
            else
                hi = mid;
        }
        c.path[level] = {node, static_cast<int16_t>(lo)};
        int64_t child = child_at(n.page, S, lo);
        if (child == kKeyLeafChild) {
            c.level = static_cast<int16_t>(level);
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
    KeyCursor& c = *ctx.cursor;
    const int S = ctx.geometry.slot_size;
    int level = c.level;
    if (level < 0 || level >= ctx.geometry.max_levels) {
        return dberr_code(DBE_KEY_FILE, 416, "cursor level %d", level);
    }
    NodeRead n{};
    if (read_node(ctx, c.path[level].node, level, false, 417, &n) != 0) return db_status;
    int i = c.path[level].slot;
    bool on_key = c.state == KEY_ON_KEY;
    if (i < 0 || i > n.count || (on_key && i >= n.count)) {
        return dberr_code(DBE_KEY_FILE, 418, "%s: slot %d of node %lld with %d keys",
                          g.file_table[ctx.geometry.file].name, i,
                          static_cast<long long>(c.path[level].node), n.count);
    }
    // From a key with a child on the side of the move: down to the nearest leaf slot.
    if (on_key) {
        int ci = direction == KEY_NEXT ? i + 1 : i;
        int64_t child = child_at(n.page, S, ci);
        if (child != kKeyLeafChild) {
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
        return dberr_code(DBE_KEY_FILE, 420, "%s: insertion point in inner node %lld",
                          g.file_table[ctx.geometry.file].name,
                          static_cast<long long>(c.path[level].node));
    }
    // Within the leaf.
    int at = direction == KEY_NEXT ? (on_key ? i + 1 : i) : i - 1;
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
        int key = direction == KEY_NEXT ? j : j - 1;
        if (key >= 0 && key < p.count) {
            c.path[lv].slot = static_cast<int16_t>(key);
            c.level = static_cast<int16_t>(lv);
            *found_slot = slot_at(p.page, S, key);
            return 0;
        }
    }
    c.state = KEY_AT_END;
    return db_status = DB_NOT_FOUND;
}

// Finishes a step: the slot goes to the scan buffer; within the key's range the cursor is on it.
int take_found(KeyContext& ctx, const unsigned char* slot, DB_ADDR* dba, unsigned char* scan_slot) {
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
    if (slots_per_page < 2) slots_per_page = 2;
    // Smallest k >= 2 with slots^k >= 2^56, counted in doubles to avoid overflow.
    double reach = static_cast<double>(slots_per_page) * slots_per_page;
    const double limit = 72057594037927936.0;  // 2^56
    int k = 2;
    while (reach < limit) {
        reach *= slots_per_page;
        ++k;
    }
    return k + 1;
}

int key_geometry(int file, KeyFileGeometry* geometry) {
    if (file < 0 || file >= g.size_ft || g.file_table == nullptr) {
        return dberr_code(DBE_KEY_FILE, 407, "key file number %d", file);
    }
    const FileEntry& f = g.file_table[file];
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
}  // namespace

void key_shape(int field, KeyShape* shape) {
    const FieldEntry& fd = g.field_table[field];
    int db = database_of_field(field);
    int key_offset = db >= 0 ? g.db_table[db].key_offset : 0;
    shape->field = field;
    shape->prefix = static_cast<int16_t>(fd.keyno - key_offset);
    shape->key_length = fd.length;
    shape->unique = fd.key == UNIQUE;
    shape->fixed_bytes = !is_string_field(fd);
}

// ---- tree algorithms ------------------------------------------------------------------------

namespace {
// The cursor of a context must have room for the file's levels and the key's value.
int check_context(const KeyContext& ctx, int id) {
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
        NodeRead n{};
        if (read_node(ctx, node, level, false, level == 0 ? 411 : 412, &n) != 0) return db_status;
        if (n.count == 0) {
            c.path[0] = {kKeyRootNode, 0};
            c.level = 0;
            c.state = KEY_AT_END;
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
        c.path[level] = {node, static_cast<int16_t>(lo)};
        bool hit =
            lo < n.count && compare_slot(ctx.shape, slot_at(n.page, S, lo), value, want) == 0;
        if (hit) {
            hit_level = level;
            std::memcpy(found.data(), slot_at(n.page, S, lo), static_cast<size_t>(S));
            if (want != nullptr) break;  // the exact entry: nothing equal can lie below it
        }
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
    c.level = static_cast<int16_t>(hit_level);
    c.state = KEY_ON_KEY;
    cursor_take(ctx, found.data());
    keep_scan_slot(ctx, found.data(), global_scan_buffer(ctx));
    if (dba != nullptr) *dba = c.dba;
    return 0;
}

int key_tree_boundary(KeyContext& ctx, int direction, DB_ADDR* dba) {
    if (check_context(ctx, 424) != 0) return db_status;
    if (locate_edge(ctx, direction) != 0) return db_status;
    const unsigned char* slot = nullptr;
    if (step(ctx, direction, &slot) != 0) return db_status;
    if (take_found(ctx, slot, dba, global_scan_buffer(ctx)) != 0) return db_status;
    ctx.cursor->state = KEY_REMEMBERED;
    return 0;
}

int key_tree_scan(KeyContext& ctx, int direction, DB_ADDR* dba, unsigned char* scan_slot) {
    if (check_context(ctx, 416) != 0) return db_status;
    KeyCursor& c = *ctx.cursor;
    switch (c.state) {
        case KEY_ON_KEY:
        case KEY_BETWEEN:
            break;
        case KEY_REMEMBERED: {
            DB_ADDR at = c.dba;
            int rc = key_tree_locate(ctx, c.value.data(), &at, true);
            if (rc != 0 && rc != DB_NOT_FOUND) return rc;
            if (c.state == KEY_AT_END) return db_status = DB_NOT_FOUND;  // the tree is empty now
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
        int rc = 0;
        for (int i = 0; i < n; ++i) {
            if (pages->touch(nodes[i]) != 0 && rc == 0) rc = db_status;
        }
        n = 0;
        if (rc != 0) db_status = rc;
        return rc;
    }
    ~HeldPages() {
        for (int i = 0; i < n; ++i) pages->unget(nodes[i]);
    }
};

// A freshly allocated node, held, its page cleared.
int hold_new(KeyContext& ctx, HeldPages& held, int64_t node, unsigned char** page) {
    if (held.n >= 4) return dberr_code(DBE_SYSTEM, 428, "too many key nodes held");
    if (ctx.pages->get(node, page, true) != 0) return db_status;
    held.nodes[held.n++] = node;
    std::memset(*page, 0, static_cast<size_t>(ctx.geometry.page_size));
    return 0;
}

// Gives back nodes allocated for a change that did not happen.
void release_unused(KeyContext& ctx, const int64_t* nodes, int count) {
    int saved = db_status;
    for (int i = 0; i < count; ++i) (void)ctx.pages->release(nodes[i]);
    db_status = saved;
}

}  // namespace

int key_tree_insert(KeyContext& ctx, const unsigned char* value, DB_ADDR dba) {
    DB_ADDR at = dba;
    int rc = key_tree_locate(ctx, value, &at, true);
    if (rc == 0) {
        return dberr_code(DBE_SYSTEM, 426, "%s: key entry exists already (address %llu)",
                          g.file_table[ctx.geometry.file].name,
                          static_cast<unsigned long long>(dba));
    }
    if (rc != DB_NOT_FOUND) return rc;
    return key_tree_insert_located(ctx, value, dba);
}

int key_tree_insert_located(KeyContext& ctx, const unsigned char* value, DB_ADDR dba) {
    KeyCursor& c = *ctx.cursor;
    const KeyFileGeometry& geo = ctx.geometry;
    const int S = geo.slot_size;
    db_status = 0;
    const int leaf = c.level;

    // Count the splits: every full node from the leaf upwards splits; a full root needs two new
    // nodes. All nodes are allocated before anything changes, so a failed allocation changes
    // nothing.
    int splits = 0;
    bool root_splits = false;
    for (int lv = leaf; lv >= 0; --lv) {
        NodeRead n{};
        if (read_node(ctx, c.path[lv].node, lv, false, 427, &n) != 0) return db_status;
        if (n.count >= geo.slots) {
            return dberr_code(DBE_KEY_FILE, 427, "%s: node %lld is overfull",
                              g.file_table[geo.file].name, static_cast<long long>(c.path[lv].node));
        }
        if (n.count < geo.slots - 1) break;
        ++splits;
        if (lv == 0) root_splits = true;
    }
    int needed = splits + (root_splits ? 1 : 0);
    int64_t fresh[2 * 64];
    if (needed > static_cast<int>(sizeof fresh / sizeof fresh[0])) {
        return dberr_code(DBE_KEY_FILE, 427, "%s: tree too deep", g.file_table[geo.file].name);
    }
    for (int i = 0; i < needed; ++i) {
        if (ctx.pages->alloc(&fresh[i]) != 0) {
            int saved = db_status;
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
    int64_t right_child = kKeyLeafChild;

    for (int lv = leaf; lv >= 0; --lv) {
        HeldPages held(ctx.pages);
        NodeRead n{};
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
        std::memcpy(slot_at(p, S, pos) + kKeySlotPrefix, entry.data() + kKeySlotPrefix,
                    static_cast<size_t>(slot_body(S)));
        set_child(p, S, pos + 1, right_child);
        set_node_count(p, n.count + 1);
        if (!split) return held.touch_all();

        // Split: the middle slot goes up, the slots after it go to the new right node.
        const int mid = geo.mid_slot;
        const int right_count = geo.slots - 1 - mid;
        std::memcpy(entry.data(), slot_at(p, S, mid), static_cast<size_t>(S));
        std::memcpy(slot_at(q, S, 0), slot_at(p, S, mid + 1), span(S, right_count));
        set_node_count(q, right_count);
        if (!root) {
            // The node keeps slots 0..mid-1; the middle slot's child is now its last child.
            set_node_count(p, mid);
            std::memset(slot_at(p, S, mid) + kKeyChildSize, 0,
                        static_cast<size_t>(geo.page_size) -
                            (kKeyNodeSlotsOffset + static_cast<size_t>(mid) * S + kKeyChildSize));
            if (held.touch_all() != 0) return db_status;
            right_child = right;
            continue;
        }
        // The root keeps node 1 and holds only the middle slot, over two new halves.
        std::memcpy(slot_at(l, S, 0), slot_at(p, S, 0), span(S, mid));
        set_node_count(l, mid);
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
    for (int lv = level; lv > 0; --lv) {
        int64_t node = c.path[lv].node;
        NodeRead n{};
        // An emptied non-root node is legal only here, in the middle of the repair.
        unsigned char* page = nullptr;
        if (ctx.pages->get(node, &page, false) != 0) return db_status;
        n.count = node_count(page);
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

        if (lc + rc + 1 < geo.slots) {
            // Merge: separator and the right node's slots go to the end of the left node.
            std::memcpy(slot_at(lp, S, lc) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            std::memcpy(slot_at(lp, S, lc + 1), slot_at(rp, S, 0), span(S, rc));
            set_node_count(lp, lc + rc + 1);
            // The separator leaves the parent; the pointer at its place stays the left node.
            std::memmove(slot_at(pp.page, S, sep), slot_at(pp.page, S, sep + 1),
                         span(S, pp.count - 1 - sep));
            set_child(pp.page, S, sep, left);
            set_node_count(pp.page, pp.count - 1);
            bool collapse = lv - 1 == 0 && pp.count - 1 == 0;
            if (collapse) {
                // The root held only the separator: the merged node becomes the root.
                std::memcpy(pp.page + kKeyNodeKeysOffset, lp + kKeyNodeKeysOffset,
                            static_cast<size_t>(geo.page_size - kKeyNodeKeysOffset));
            }
            if (held.touch_all() != 0) return db_status;
            if (ctx.pages->release(right) != 0) return db_status;
            if (collapse) return ctx.pages->release(left);
            continue;
        }
        if (lc < rc - 1) {
            // The separator moves down to the end of the left node, the right node's first slot up.
            std::memcpy(slot_at(lp, S, lc) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            set_child(lp, S, lc + 1, child_at(rp, S, 0));
            set_node_count(lp, lc + 1);
            std::memcpy(ps + kKeySlotPrefix, slot_at(rp, S, 0) + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
            std::memmove(slot_at(rp, S, 0), slot_at(rp, S, 1), span(S, rc - 1));
            set_node_count(rp, rc - 1);
        } else if (rc < lc - 1) {
            // The separator moves down to the front of the right node, the left node's last slot
            // up.
            std::memmove(slot_at(rp, S, 1), slot_at(rp, S, 0), span(S, rc));
            std::memcpy(slot_at(rp, S, 0) + kKeySlotPrefix, ps + kKeySlotPrefix,
                        static_cast<size_t>(slot_body(S)));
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
    NodeRead n{};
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
            int64_t next = child_at(m.page, S, m.count);
            if (next == kKeyLeafChild) {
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
        std::memmove(slot_at(h.page, S, pos), slot_at(h.page, S, pos + 1),
                     span(S, h.count - 1 - pos));
        set_node_count(h.page, h.count - 1);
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
