// The engine's key layer over the key index tree: cursors, the working context, key insertion and
// deletion for records, compound keys, the d_ key calls and the set-key list.
#include "engine/store/key_index.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_build.h"
#include "engine/store/key_node.h"
#include "engine/store/page_cache.h"
#include "engine/store/records.h"

using namespace key_node;

// Runs key operations for records and for the d_ calls by preparing one shared working context and
// handing it to the key tree code. Key operations go through key_init, which ties the context to a
// field's shape, its key file's geometry, its cursor and the page adapter; locate, boundary and
// scan then use whatever field was set last. Cursors outlive the context: there is one per key
// number, and changes to a key file downgrade its live positions to remembered ones. Compound keys
// are kept in a stored form with descending components transformed, and are turned back when read.
// Values set with d_setkey wait in a separate list outside the tree.
KeyIndexState key_index;

namespace {
DbGlobal& g = db_global;
}  // namespace

// ---- the engine's key layer -----------------------------------------------------------------

namespace {

// Key nodes of the working file through the page cache.
class CacheKeyPages final : public KeyPages {
  public:
    // Must be set before allocation, release or page zero access; get, touch and unget work on the
    // node address alone and rely on the caller having made this the default file with dio_setdef.
    int file = -1;
    int get(int64_t node, unsigned char** page, bool hold) override {
        return dio_get(node, page, hold ? 1 : 0);
    }
    int touch(int64_t node) override { return dio_touch(node); }
    void unget(int64_t node) override { (void)dio_unget(node); }
    int alloc(int64_t* node) override { return dio_pzalloc(file, node); }
    int release(int64_t node) override { return dio_pzdel(file, node); }
    int page_zero(int64_t* chain, int64_t* next) override {
        int64_t n = dio_pznext(file);
        // A next-node number below 1 cannot be used. A status already set by the page layer is
        // passed on; otherwise the key file itself is reported as bad. The outputs stay unwritten
        // in both cases.
        if (n < 1)
            return db_status != 0 ? db_status
                                  : dberr_code(DBE_KEY_FILE, 414, "page 0 of key file %d", file);
        *next = n;
        *chain = g.pgzero[file].dchain;
        return 0;
    }
};

// One adapter shared by key operations, so its file changes with each key_init or key_cache_pages
// call. key_check uses an adapter of its own instead.
CacheKeyPages cache_pages;

bool is_key_field(int field) {
    return field >= 0 && field < g.size_fd && g.field_table != nullptr &&
           g.field_table[field].key != NOKEY;
}

// Number of key fields among fields first..first+count-1.
int keys_in(int first, int count) {
    // Walks the field table itself, so the range must still be in it when a database is being
    // closed. The loop stops at the table's end even if count reaches further.
    int n = 0;
    for (int f = first; f < first + count && f < g.size_fd; ++f) {
        if (g.field_table[f].key != NOKEY) ++n;
    }
    return n;
}

}  // namespace

// Brings the cursor table and the scan buffer up to the present dictionary, after a database has
// been added. Cursors with an existing key number are moved over with their positions; only
// numbers from the old count upwards are set up fresh. With 3 keys open and 5 in the dictionary,
// cursors 0 to 2 are kept and 3 and 4 start unpositioned.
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
        // The table is rebuilt only when it must grow or does not exist; a dictionary without keys
        // still gets one element, so that the pointer is not null afterwards.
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
                // Key numbers index the cursor table directly, so one outside 0..total-1 would
                // write past the new array. The check comes before the reference is formed.
                if (fd.keyno < 0 || fd.keyno >= total) {
                    delete[] table;
                    return dberr_code(DBE_SYSTEM, 408, "field %d has key number %d of %d", f,
                                      fd.keyno, total);
                }
                KeyCursor& c = table[fd.keyno];
                if (fd.keyno < old) continue;
                // A key whose file number lies outside the file table gets a path sized for the
                // minimum slot count. key_init enlarges the path later if the real geometry has
                // more levels.
                int slots = fd.keyfile >= 0 && fd.keyfile < g.size_ft
                                ? g.file_table[fd.keyfile].slots
                                : kKeyMinSlots;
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
        // One buffer serves the key files in turn, so it needs the widest slot among them and
        // never shrinks here. The replacement is allocated before the old buffer is freed, which
        // leaves the old one usable if memory runs out.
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

// Drops the cursors of one database, or all cursors and the scan buffer when dbn is negative, out
// of range or the only database. For a single database its entries must still be in the database
// and field tables, because the key range is worked out from them. Closing the first of two
// databases with 3 and 2 keys moves cursors 3 and 4 down to 0 and 1.
int key_close(int dbn) {
    // The context holds a pointer into the cursor array, which is about to be freed or replaced,
    // so it is given up before anything else happens.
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

// Turns live positions in one key file into remembered ones, or in all files when file equals
// g.size_ft. The node path of such a cursor can no longer be relied on, while its value and
// address still name the entry. Cursors that are unpositioned or at an end are left as they are.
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

// Makes the given key field the subject of the key calls that follow. The context is marked
// invalid first and valid again only at the very end, so after any failure a later key_locpos or
// key_scan reports an error instead of working with a half-filled context.
int key_init(int field) {
    if (!is_key_field(field)) return dberr_code(DBE_NOT_A_KEY, 410, nullptr);
    const FieldEntry& fd = g.field_table[field];
    if (g.key_cursors == nullptr || fd.keyno < 0 || fd.keyno >= g.no_of_keys) {
        return dberr_code(DBE_SYSTEM, 410, "no cursor for key number %d", fd.keyno);
    }
    KeyContext& ctx = key_index.context;
    key_index.context_valid = false;
    if (key_geometry(fd.keyfile, &ctx.geometry) != 0) return db_status;
    key_shape(field, &ctx.shape);
    // A slot carries kKeySlotOverhead bytes besides the value, so the two together must fit the
    // file's slot size; otherwise writing a slot would run into its neighbour.
    if (ctx.shape.key_length < 1 ||
        ctx.shape.key_length + kKeySlotOverhead > ctx.geometry.slot_size) {
        return dberr_code(DBE_KEY_FILE, 414, "%s: key of %d bytes in slots of %d bytes",
                          g.file_table[fd.keyfile].name, ctx.shape.key_length,
                          ctx.geometry.slot_size);
    }
    KeyCursor& c = g.key_cursors[fd.keyno];
    c.field = static_cast<int16_t>(field);
    c.file = fd.keyfile;
    // The path needs an entry per tree level and the value buffer the full key length. Both were
    // sized from the dictionary in key_open, so they are adjusted here if the geometry or key
    // shape asks for more.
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
// Guards the calls that take no field number: without a preceding successful key_init they would
// use a stale cursor pointer. The id is passed through so that the error identifies the caller.
int need_context(int id) {
    if (!key_index.context_valid) return dberr_code(DBE_SYSTEM, id, "no key operation under way");
    return 0;
}
}  // namespace

// Looks up a value already in stored form for the field set by key_init. The last argument is true
// just when the caller supplies an address, so the address takes part in the search then;
// d_keyfind passes false and only receives one.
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

// Copies a field value in its normal form. A string is read no further than its terminator and the
// rest of the field is zeroed, so equal strings become equal bytes: in a field of 5, "AB", 0, "xy"
// becomes "AB" and three zeros. Other types are copied whole, with memmove because the two areas
// may overlap.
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
        const int size = cd.type == 'f' ? 4 : 8;
        for (int e = 0; e + size <= len; e += size) at[e + size - 1] ^= 0x80;  // sign bit: negation
        return;
    }
    for (int i = 0; i < len; ++i) at[i] = static_cast<unsigned char>(~at[i]);
    // Complementing turns the closing zero of a string into 255, so it is put back to keep the
    // field terminated. In a field of 4, "AB" becomes BE BD FF 00, and a second pass gives 41 42
    // 00 00 again.
    if (is_string_field(cd) && len > 1) at[len - 1] = 0;
}

// Calls fn for the components of a compound key. For such a field, offset is an index into the key
// table, not a place in the record, and its entries lie together until one names another key.
// Components that are empty or would not fit inside the key's length are skipped, so fn may write
// at ke.offset without checking.
template <typename Fn>
void for_each_component(int fld, Fn fn) {
    const FieldEntry& fd = g.field_table[fld];
    for (int k = fd.offset; k >= 0 && k < g.size_kt && g.key_table[k].key == fld; ++k) {
        const KeyEntry& ke = g.key_table[k];
        if (ke.field < 0 || ke.field >= g.size_fd) continue;
        const FieldEntry& cd = g.field_table[ke.field];
        if (ke.offset < 0 || cd.length <= 0 || ke.offset + cd.length > fd.length) continue;
        fn(ke, cd);
    }
}

}  // namespace

// Converts a compound key between the caller's form and the stored form; only components sorted
// 'd' change. The memmove allows in and out to be the same buffer.
void key_cmtransform(int fld, const unsigned char* in, unsigned char* out, bool to_stored) {
    const FieldEntry& fd = g.field_table[fld];
    std::memmove(out, in, static_cast<size_t>(fd.length > 0 ? fd.length : 0));
    (void)to_stored;  // negation and complement are their own inverses
    for_each_component(fld, [&](const KeyEntry& ke, const FieldEntry& cd) {
        if (ke.sort == 'd') transform_component(cd, out + ke.offset);
    });
}

// Assembles a compound key from a record image. With transform the result is in stored form, ready
// for key_insert, key_delete or a cursor; without it, the components keep their plain values.
int key_bldcom(int fld, const unsigned char* record, unsigned char* buffer, bool transform) {
    if (fld < 0 || fld >= g.size_fd || g.field_table[fld].type != COMKEY) {
        return dberr_code(DBE_SYSTEM, 430, "field %d is not a compound key", fld);
    }
    const FieldEntry& fd = g.field_table[fld];
    // Gaps between components and skipped components keep these zeros, so the same record gives
    // the same key bytes each time, which the byte comparison in insert_key depends on.
    std::memset(buffer, 0, static_cast<size_t>(fd.length > 0 ? fd.length : 0));
    for_each_component(fld, [&](const KeyEntry& ke, const FieldEntry& cd) {
        if (cd.offset < 0) return;
        key_copy_value(ke.field, record + cd.offset, buffer + ke.offset);
        if (transform && ke.sort == 'd') transform_component(cd, buffer + ke.offset);
    });
    return 0;
}

namespace {

// The stored form of a key value given by a caller (compound keys transformed).
void stored_form(int fld, const void* value, unsigned char* out) {
    if (g.field_table[fld].type == COMKEY) {
        key_cmtransform(fld, static_cast<const unsigned char*>(value), out, true);
    } else {
        key_copy_value(fld, value, out);
    }
}

// Makes dba the current record, refreshing its timestamp when records are timestamped.
int set_current(DB_ADDR dba) {
    // A key entry names a record of the database: within its data file.
    if (check_dba(dba) != 0) return db_status;
    if (g.db_tsrecs) {
        unsigned char* slot = nullptr;
        if (dio_read(dba, &slot, 0) != 0) return db_status;
        // The RLBMASK bit is stripped before the id is used as an index, and the database's
        // rt_offset turns the local record number into a global one. Records whose type is not
        // timestamped get a time of 0.
        int rid = get_le16s(slot) & ~RLBMASK;
        int rec = (g.curr_db_table != nullptr ? g.curr_db_table->rt_offset : 0) + rid;
        bool stamped =
            rid >= 0 && rec < g.size_rt && (g.record_table[rec].flags & TIMESTAMPED) != 0;
        g.cr_time = stamped ? get_le32(slot + RECHDRSIZE + 4) : 0;
    }
    g.curr_rec = dba;
    return 0;
}

// Decodes a caller's field number of a key field and sets the working context for it.
int enter_key(int fld, int dbn, int id, int* field) {
    if (db_enter(dbn) != 0) return db_status;
    int rec_index, fld_index;
    RecordEntry* rec_entry;
    FieldEntry* fld_entry;
    if (nfld_check(fld, &rec_index, &fld_index, &rec_entry, &fld_entry) != 0) return db_status;
    if (fld_entry->key == NOKEY) return dberr_code(DBE_NOT_A_KEY, id, nullptr);
    *field = fld_index;
    return key_init(fld_index);
}

}  // namespace

namespace {

// Adds one entry, with compound values expected in stored form as key_bldcom builds them. For a
// file under a bulk build it returns before key_init, so neither the context nor the cursor
// changes.
int insert_key(int fld, const void* value, DB_ADDR dba, bool located) {
    // A key file under a bulk build collects the entry; its tree is written at the end.
    if (key_build.active && is_key_field(fld) && key_build_defers(g.field_table[fld].keyfile))
        return key_build_add(fld, value, dba);
    if (key_init(fld) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    key_copy_value(fld, value, v.data());
    const KeyCursor& held = *ctx.cursor;
    // The caller's claim of a ready position is only a hint. It is used if the cursor still stands
    // between keys or at the end, and for exactly these value bytes; otherwise the tree is
    // searched again, because inserting at a position found for another value would break the key
    // order.
    located = located && (held.state == KEY_BETWEEN || held.state == KEY_AT_END) &&
              held.value.size() >= v.size() &&
              std::memcmp(held.value.data(), v.data(), v.size()) == 0;
    if ((located ? key_tree_insert_located(ctx, v.data(), dba)
                 : key_tree_insert(ctx, v.data(), dba)) != 0)
        return db_status;
    // An insertion can shift slots or split nodes that hold other keys of the same file, so live
    // positions in the whole file are downgraded, not just this key's.
    key_reset(ctx.geometry.file);
    KeyCursor& c = *ctx.cursor;
    // Set after key_reset, which skips cursors at an end: whatever the earlier state, this cursor
    // now remembers the new entry.
    std::memcpy(c.value.data(), v.data(), v.size());
    c.dba = dba;
    c.state = KEY_REMEMBERED;
    return db_status = 0;
}

}  // namespace

int key_insert(int fld, const void* value, DB_ADDR dba) {
    return insert_key(fld, value, dba, false);
}

int key_insert_located(int fld, const void* value, DB_ADDR dba) {
    return insert_key(fld, value, dba, true);
}

// Removes the entry that matches both value and address, so other records with the same key value
// keep theirs. The value is expected in stored form. Positions in the file are downgraded only
// after the tree reports success.
int key_delete(int fld, const void* value, DB_ADDR dba) {
    if (key_init(fld) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    key_copy_value(fld, value, v.data());
    if (key_tree_delete(ctx, v.data(), dba) != 0) return db_status;
    key_reset(ctx.geometry.file);
    return db_status = 0;
}

// Hands out the shared adapter for direct work on a key file. A key_init is needed before the next
// locate, boundary or scan call, and it will point this same adapter at its own file.
KeyPages* key_cache_pages(int file) {
    cache_pages.file = file;
    dio_setdef(file);
    key_index.context_valid = false;  // the working file changed under the context
    return &cache_pages;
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
        // Several keys can share one file, so the shapes of all of them are gathered; the tree
        // check receives them together.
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
    int field = 0;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    KeyContext& ctx = key_index.context;
    if (value == nullptr) {
        ctx.cursor->state = KEY_NOT_POSITIONED;
        return db_status = 0;
    }
    ValueBuffer v(static_cast<size_t>(ctx.shape.key_length));
    stored_form(field, value, v.data());
    DB_ADDR dba = 0;
    int rc = key_tree_locate(ctx, v.data(), &dba, false);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}

namespace {
// KEY_NEXT asks for the first entry of the key and KEY_PREV for the last, that is, the end from
// which a scan in that direction starts.
int boundary_call(int fld, int dbn, int direction) {
    int field = 0;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    DB_ADDR dba = 0;
    int rc = key_tree_boundary(key_index.context, direction, &dba);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}
int scan_call(int fld, int dbn, int direction) {
    int field = 0;
    if (enter_key(fld, dbn, 410, &field) != 0) return db_status;
    DB_ADDR dba = 0;
    int rc = key_scan(direction, &dba);
    if (rc != 0) return rc;
    if (set_current(dba) != 0) return db_status;
    return db_status = 0;
}
}  // namespace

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

// Returns the value for the key used last, so it takes no field number and depends on the context
// left by the previous key call. The buffer must hold the key's full length; compound keys come
// back in the caller's form.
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
    // The scan buffer is shared between keys and may be absent or hold another key's slot. Its
    // prefix must match this key's before the value is taken from it; otherwise the cursor's own
    // value is used.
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

// The pointer returned leads into the list's own block: a later d_setkey for the field overwrites
// it and sk_free releases it. Null means that no value was set for the field.
const unsigned char* sk_value(int fld) {
    ItemList* list = &g.sk_list;
    for (void** item = ll_first(list); item != nullptr; item = ll_next(list)) {
        unsigned char* block = set_key_block(*item);
        if (set_key_header(block).field == fld) return block + sizeof(SetKeyHeader);
    }
    return nullptr;
}

void sk_free() {
    ItemList* list = &g.sk_list;
    // The value blocks are freed first, while the list can still be walked; ll_free then clears
    // the list itself.
    for (void** item = ll_first(list); item != nullptr; item = ll_next(list)) d_free_block(*item);
    ll_free(list);
}

// Stores a key value for later use without touching the tree or the context. The value is copied,
// so the caller's buffer may be reused at once.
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
    // A field keeps a single entry. The block was sized by the same field length, so a new value
    // fits over the old one without reallocation.
    if (existing != nullptr) {
        key_copy_value(fld_index, value, existing);
        return db_status = 0;
    }
    unsigned char* block =
        static_cast<unsigned char*>(d_alloc(sizeof(SetKeyHeader) + static_cast<size_t>(length)));
    if (block == nullptr) return dberr_code(DBE_NO_MEMORY, 394, nullptr);
    SetKeyHeader h{static_cast<int16_t>(fld_index), static_cast<int16_t>(length)};
    std::memcpy(block, &h, sizeof h);
    key_copy_value(fld_index, value, block + sizeof h);
    // The block belongs to the list only once it has been appended, so a failure here must free
    // it.
    if (ll_append(&g.sk_list, block) != 0) {
        d_free_block(block);
        return dberr_code(DBE_NO_MEMORY, 395, nullptr);
    }
    return db_status = 0;
}

// Points the cursors of the current record's keys at that record, without searching the tree.
// Values are built from the record's own bytes and the cursors are left remembered, since no node
// path is known.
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
    // A negative id marks a deleted record, so the sign is tested before the mask is applied.
    if (rid < 0) return dberr_code(DBE_INVALID_ADDRESS, 444, "the current record is deleted");
    int rec = g.curr_db_table->rt_offset + (rid & ~RLBMASK);
    if (rec >= g.size_rt) return dberr_code(DBE_INVALID_RECORD, 444, "record id %d", rid);
    const RecordEntry& re = g.record_table[rec];
    // The bits for optional keys follow the record header, and also follow the timestamps in
    // records that have them.
    const int bitmap = RECHDRSIZE + ((re.flags & TIMESTAMPED) ? RECTSSIZE : 0);
    for (int f = re.first_field; f < re.first_field + re.fields && f < g.size_fd; ++f) {
        const FieldEntry& fd = g.field_table[f];
        if (fd.key == NOKEY || fd.keyno < 0 || fd.keyno >= g.no_of_keys) continue;
        // Optional keys are numbered from 1, with 0 for keys that are always present. Bits count
        // from the high end of each byte: number 1 tests 0x80 in the first byte, number 10 tests
        // 0x40 in the second. A clear bit means the record has no such entry, so that cursor is
        // left alone.
        int opt = (fd.flags & OPTKEY_MASK) >> OPTKEY_SHIFT;
        if (opt != 0) {
            int byte = bitmap + (opt - 1) / 8;
            if (byte >= slot_size ||
                (record[static_cast<size_t>(byte)] & (1 << (7 - (opt - 1) % 8))) == 0)
                continue;
        }
        KeyCursor& c = g.key_cursors[fd.keyno];
        // The value buffer is not enlarged here, so a cursor with too little room is skipped
        // instead of being written past its end.
        if (c.value.size() < static_cast<size_t>(fd.length) || fd.length <= 0) continue;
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
