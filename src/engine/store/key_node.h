// Node images of the key index, shared by its tree operations (key_tree.cc), its invariant
// checker (key_check.cc) and the engine's key layer (key_index.cc). Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"

namespace key_node {

// A key value or slot image of up to a page: inline for the usual sizes, on the heap beyond.
class ValueBuffer {
  public:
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

// ---- node images ----------------------------------------------------------------------------

inline int node_count(const unsigned char* page) {
    return get_le16s(page + kKeyNodeKeysOffset);
}
inline void set_node_count(unsigned char* page, int count) {
    put_le16(page + kKeyNodeKeysOffset, static_cast<uint16_t>(count));
}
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
    return static_cast<size_t>(count) * slot_size + kKeyChildSize;
}

// ---- comparisons ----------------------------------------------------------------------------

// Order of a slot against (prefix, value[, address]) of the context's key: <0 the slot sorts
// before, 0 equal, >0 after.
inline int compare_slot(const KeyShape& shape, const unsigned char* slot,
                        const unsigned char* value, const DB_ADDR* dba) {
    int16_t p = slot_prefix(slot);
    if (p != shape.prefix) return p < shape.prefix ? -1 : 1;
    int r = fldcmp(shape.field, slot + kKeySlotValue, value);
    if (r != 0 || dba == nullptr) return r;
    DB_ADDR a = get_le64(slot + kKeySlotValue + shape.key_length);
    return a < *dba ? -1 : (a > *dba ? 1 : 0);
}

inline DB_ADDR slot_address(const KeyShape& shape, const unsigned char* slot) {
    return get_le64(slot + kKeySlotValue + shape.key_length);
}

// The engine's scan buffer when it can hold a slot of the context's file, else null.
inline unsigned char* global_scan_buffer(const KeyContext& ctx) {
    const DbGlobal& g = db_global;
    if (g.key_scan_buffer == nullptr ||
        g.key_scan_buffer_size < static_cast<size_t>(ctx.geometry.slot_size))
        return nullptr;
    return g.key_scan_buffer;
}

// A c field of one dimension: stored and compared as a terminated string.
inline bool is_string_field(const FieldEntry& fd) {
    return fd.type == 'c' && fd.dims[0] > 0 && fd.dims[1] <= 0;
}

}  // namespace key_node
