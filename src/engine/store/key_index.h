// The key index: B-tree key files, per-key cursors, search, ordered scans, insertion with node
// splits, deletion with redistribution and merging, compound keys and the set-key list.
//
// One key file may hold the entries of several key fields. Every entry carries the key number of
// its field (relative to its database) as a prefix, so one B-tree per key file orders all entries
// by (prefix, key value, record address). Node n is page n of the key file; node 1 is always the
// root; page 0 is the file header (page_cache.h).
//
// Key node (page n):
//
//   OFFSET              SIZE          DESCRIPTION
//        0                 4          time of the last write
//        4                 2          count: keys in the node (int16; 0 only in an empty root)
//        6       count * S           key slots (S = the key file's slot size)
//        6 + count * S     8          rightmost child pointer
//
//   +------+-------+--------+--------+-----+------------+-------------+
//   | time | count | slot 0 | slot 1 | ... | slot c - 1 | right child |
//   +------+-------+--------+--------+-----+------------+-------------+
//
// Key slot (at most `slots per page` slots in a node):
//
//   OFFSET          SIZE          DESCRIPTION
//        0             8          child: node holding the keys that sort before this one;
//                                 -1 in a leaf; 0 never (inconsistency)
//        8             2          prefix: key number of the field relative to its database
//       10             L          key value (L = the field's length)
//       10 + L         8          DB_ADDR of the record
//
// A node holds at most `slots per page` keys only for a moment: reaching that count splits it, so
// a file needs 6 + slots * S + 8 <= page size and slots >= 3.
//
// Tree invariants (checked by key_check):
//   1. Entries ascend strictly by (prefix signed, value by fldcmp, address by ADDRcmp) in order.
//   2. Every leaf is at the same depth; every child pointer of a leaf is -1, of an inner node > 0.
//   3. Every node other than the root holds at least (slots - 1) / 2 keys, and at least one.
//   4. Every node below the file's next-node number is reachable exactly once from the root or
//      lies on the delete chain, never both.
//
// Cursor (one per key field, by global key number). The path holds, per level from the root, the
// node and a slot index: on the levels above the cursor's level the index of the child followed;
// on its level the slot of the current key (state 1) or the insertion point (state 2, always a
// leaf). States: 0 not positioned, 1 on a key, 2 between keys, 3 remembered by value and address
// (the next scan locates them again), -1 past the end or empty. Any change of a key file puts the
// cursors of its keys in state 1 or 2 into state 3 (key_reset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/db_global.h"

// ---- node and slot geometry -----------------------------------------------------------------
inline constexpr int kKeyNodeTimeOffset = 0;
inline constexpr int kKeyNodeKeysOffset = 4;   // int16 count
inline constexpr int kKeyNodeSlotsOffset = 6;  // first slot
inline constexpr int kKeyChildSize = 8;        // child pointers (int64)
inline constexpr int kKeySlotChild = 0;
inline constexpr int kKeySlotPrefix = 8;
inline constexpr int kKeySlotValue = 10;
inline constexpr int kKeySlotOverhead = 18;  // child + prefix + address
inline constexpr int kKeyAddressSize = 8;
inline constexpr int64_t kKeyRootNode = 1;
inline constexpr int64_t kKeyLeafChild = -1;
inline constexpr int kKeyMinSlots = 3;       // fewer slots per page cannot split
inline constexpr int kKeyMaxLength = 32767;  // longest key value a slot can describe

// ---- cursor states --------------------------------------------------------------------------
inline constexpr int16_t KEY_NOT_POSITIONED = 0;
inline constexpr int16_t KEY_ON_KEY = 1;
inline constexpr int16_t KEY_BETWEEN = 2;
inline constexpr int16_t KEY_REMEMBERED = 3;
inline constexpr int16_t KEY_AT_END = -1;

// Scan directions of key_boundary and key_scan.
inline constexpr int KEY_NEXT = 1;
inline constexpr int KEY_PREV = -1;

struct KeyPathEntry {
    int64_t node;
    int16_t slot;
};

struct KeyCursor {
    std::vector<KeyPathEntry> path;    // max_levels entries
    int16_t level;                     // level of the cursor in path
    int16_t max_levels;                // path length: k + 1 (slots^k >= 2^56, k >= 2)
    int16_t state;                     // KEY_* above
    int16_t field;                     // global field index of the key field
    int16_t file;                      // global key file number
    std::vector<unsigned char> value;  // current key value, key length bytes
    DB_ADDR dba;                       // record of the current key
};

// Smallest k >= 2 for which slots^k reaches 2^56, plus one: the path length of a key file.
int key_max_levels(int slots_per_page);

// ---- the page seam of the tree --------------------------------------------------------------
// The tree reads and writes its nodes through this interface: in the engine through the page
// cache (working file), in tests also over memory. Every failing call has reported its error
// (dberr_code) and returns the status.
class KeyPages {
  public:
    virtual ~KeyPages() = default;
    // The page of node n; with hold the page stays in place until touch or unget. Without hold
    // the pointer is valid only until the next call on this interface.
    [[nodiscard]] virtual int get(int64_t node, unsigned char** page, bool hold) = 0;
    // Marks a held page changed and releases it.
    [[nodiscard]] virtual int touch(int64_t node) = 0;
    // Releases a held page unchanged.
    virtual void unget(int64_t node) = 0;
    // A node for a new page: from the delete chain or the next never-used node.
    [[nodiscard]] virtual int alloc(int64_t* node) = 0;
    // Puts node n on the delete chain.
    [[nodiscard]] virtual int release(int64_t node) = 0;
    // Delete chain head (-1 none) and next never-used node of the file.
    [[nodiscard]] virtual int page_zero(int64_t* chain, int64_t* next) = 0;
};

// Shape of one key file.
struct KeyFileGeometry {
    int file;  // global file number
    int page_size;
    int slot_size;
    int slots;       // slots per page
    int mid_slot;    // slots / 2
    int max_levels;  // key_max_levels(slots)
};

// What the tree needs to know of one key field.
struct KeyShape {
    int field;         // global field index (ordering by fldcmp)
    int16_t prefix;    // key number relative to its database
    int key_length;    // field length
    bool unique;       // key kind 'u'
    bool fixed_bytes;  // stored as bytes; false: a c field of one dimension (strncpy)
};

// Builds the geometry of a key file from its file entry; -910 (id 407) when the file entry cannot
// hold a node of its slots.
[[nodiscard]] int key_geometry(int file, KeyFileGeometry* geometry);
// Builds the shape of a key field from its field entry (fd_offset decides the prefix).
void key_shape(int field, KeyShape* shape);

// Working context of one key operation, set by key_init.
struct KeyContext {
    KeyPages* pages;
    KeyFileGeometry geometry;
    KeyShape shape;
    int keyno;  // global key number (index of the cursor)
    KeyCursor* cursor;
};

// Everything the key index keeps beyond db_global's key group (cursors, scan buffer).
struct KeyIndexState {
    KeyContext context;  // of the operation under way
    bool context_valid;
};
extern KeyIndexState key_index;

// ---- tree operations over an explicit context -----------------------------------------------
// These are the algorithms; the key_ functions below run them on the working context. value is
// the stored form (compound keys transformed), key length bytes.
//
// Locate (value, *dba) (dba null: the first entry equal to value). 0: the cursor is on the entry
// (state 1) and *dba (if not null) receives its address. 2: not found; the cursor is between keys
// at the insertion point (state 2), or past the end (-1) in an empty tree. -910 on inconsistency.
[[nodiscard]] int key_tree_locate(KeyContext& ctx, const unsigned char* value, DB_ADDR* dba,
                                  bool match_address);
// First (KEY_NEXT) or last (KEY_PREV) entry of the context's key: 0 and state 3 with the entry's
// value and address in the cursor (*dba receives it); 2 and state -1 when the key has none.
[[nodiscard]] int key_tree_boundary(KeyContext& ctx, int direction, DB_ADDR* dba);
// Next or previous entry from the cursor. 0: state 1, *dba its address, the slot copied into
// scan_slot (slot size bytes, may be null). 2: the end (state -1).
[[nodiscard]] int key_tree_scan(KeyContext& ctx, int direction, DB_ADDR* dba,
                                unsigned char* scan_slot);
// Inserts (value, dba); -901 (id 426) when the exact entry exists already.
[[nodiscard]] int key_tree_insert(KeyContext& ctx, const unsigned char* value, DB_ADDR dba);
// Inserts (value, dba) where the cursor's path leads: the path of a key_tree_locate of value
// that found no entry of that value, with the tree unchanged since (no equal value stored, so
// the address does not move the place). key_tree_insert is the locate followed by this.
[[nodiscard]] int key_tree_insert_located(KeyContext& ctx, const unsigned char* value, DB_ADDR dba);
// Removes the exact entry (value, dba); -910 (id 432) when it does not exist.
[[nodiscard]] int key_tree_delete(KeyContext& ctx, const unsigned char* value, DB_ADDR dba);

// ---- consistency check ----------------------------------------------------------------------
struct KeyCheckStats {
    int64_t entries;     // keys in the tree
    int64_t nodes;       // nodes reachable from the root
    int64_t free_nodes;  // nodes on the delete chain
    int depth;           // levels (1: the root is a leaf)
};

// Checks the tree invariants above over pages. keys lists the key fields stored in the file (an
// entry whose prefix names none of them is a problem). Each problem is appended as one line of
// text naming the node. Returns 0 when the pages could be read (problems or not), else the
// status of the failing read.
[[nodiscard]] int key_check_tree(KeyPages& pages, const KeyFileGeometry& geometry,
                                 const std::vector<KeyShape>& keys,
                                 std::vector<std::string>& problems, KeyCheckStats* stats);
// The same for key file `file` (global file number) of the open databases, through the page
// cache. -913 (id 439) when the file is not a key file.
[[nodiscard]] int key_check(int file, std::vector<std::string>& problems,
                            KeyCheckStats* stats = nullptr);

// The nodes of key file `file` (global number) through the page cache; makes it the working file.
KeyPages* key_cache_pages(int file);

// ---- the engine's key layer -----------------------------------------------------------------
// Creates cursors for the key fields of newly opened databases (-904, id 408/409).
[[nodiscard]] int key_open();
// Frees the cursors of database dbn (-1: all), renumbering the rest.
int key_close(int dbn);
// Puts every cursor of key file `file` in state 1 or 2 into state 3 (all files when file equals
// the file count).
int key_reset(int file);
// Sets the working context for global field `field` and makes its key file the working file.
// -17 (id 410) when the field is not a key; -910 when its file cannot hold its nodes.
[[nodiscard]] int key_init(int field);
// Search, boundary and scan on the working context (above).
[[nodiscard]] int key_locpos(const unsigned char* value, DB_ADDR* dba);
[[nodiscard]] int key_boundary(int direction, DB_ADDR* dba);
[[nodiscard]] int key_scan(int direction, DB_ADDR* dba);
// Inserts / removes the entry (value, dba) of global field fld. value is the stored form: a plain
// key's value as the record holds it (a c field of one dimension is read with strncpy semantics),
// a compound key's value as key_bldcom builds it with transform set. After success every cursor of
// the file is in state 3 and the field's cursor holds (value, dba).
[[nodiscard]] int key_insert(int fld, const void* value, DB_ADDR dba);
// key_insert of a value a value-only search of the key (key_tree_locate without the address)
// has just failed to find, with the key file unchanged since: the insertion follows the path that
// search left in the field's cursor instead of descending again. A cursor that no longer holds
// that miss of this value makes it a plain key_insert.
[[nodiscard]] int key_insert_located(int fld, const void* value, DB_ADDR dba);
[[nodiscard]] int key_delete(int fld, const void* value, DB_ADDR dba);
// Builds the value of compound key fld from the record image `record` (the record's slot, field
// offsets from its start) into buffer (key length bytes); transform applies the descending
// transformation (the stored form).
int key_bldcom(int fld, const unsigned char* record, unsigned char* buffer, bool transform);
// Converts a compound key value between the caller's form and the stored form (the descending
// transformation is its own inverse apart from the terminator of character components).
void key_cmtransform(int fld, const unsigned char* in, unsigned char* out, bool to_stored);
// Copies value into out as a key field stores it: a c field of one dimension with strncpy
// semantics up to the field length (never reading past its terminator), anything else as length
// bytes.
void key_copy_value(int fld, const void* value, unsigned char* out);

// ---- set-key list (d_setkey / d_makenew) ----------------------------------------------------
// The stored value of global field fld given by d_setkey, or null.
const unsigned char* sk_value(int fld);
// Empties the list.
void sk_free();
