// Reading, checking and merging dictionaries; caller-number decoding; table growth.
#include "engine/store/dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"

// Turns a binary dictionary into in-memory tables and back, and merges the dictionaries of all
// open databases into one set of global tables. Opening runs in two steps: initdbt adds name
// entries to the database table, then inittab reads and checks the dictionaries of those entries,
// appends their tables and shifts each index by the database's offset. Callers' record, set and
// field numbers are later turned into merged indexes through the selected database's offsets. The
// functions that create files and test set membership rely on these merged tables, and nearly all
// state lives in db_global.
const char* const compat_dbd[size_compat] = {"V3.00"};

namespace {

// Five characters of version text plus the NUL that ends them.
constexpr int kVersionSize = 6;
constexpr int kCounts = 7;           // files, records, fields, sets, members, sorts, key parts
constexpr int kMinPageSize = 64;     // page 0 holds 50 bytes of header and version text
constexpr int kMaxFilesPerDb = 256;  // the file number of a DB_ADDR has 8 bits
constexpr int kSetPointerSize = 24;
constexpr int kSetTimestampSize = 4;
constexpr int kMemberPointerSize = 24;
constexpr int kDataPageHeader = 4;
constexpr int kKeyNodeOverhead = 14;  // write time, count, rightmost child
constexpr int kKeySlotOverhead = 18;  // child pointer, prefix, record address
constexpr int kMinKeySlots = 3;

// Same order as the counts array and as the tables in the file. read_dictionary, dbd_decode and
// dbd_encode multiply counts by these sizes to get the length of the table section, so a
// reordering here must be made in decode_tables and dbd_encode too.
constexpr int kEntrySizes[kCounts] = {kDbdFileEntrySize, kDbdRecordEntrySize, kDbdFieldEntrySize,
                                      kDbdSetEntrySize,  kDbdMemberEntrySize, kDbdSortEntrySize,
                                      kDbdKeyEntrySize};

// One dictionary as read from its file, entries still relative to the dictionary.
struct Dictionary {
    // Indexed in file order: 0 files, 1 records, 2 fields, 3 sets, 4 members, 5 sorts, 6 key
    // parts.
    int16_t counts[kCounts] = {};
    DictionaryImage image;  // the tables (names only when dbd_decode reads them)
    // Counted up by check_dictionary, which does not reset it, so a Dictionary must be checked
    // once, freshly built.
    int key_fields = 0;
};

// Walks one pointer through the seven tables, which lie back to back without padding between them.
// There is no bounds check here: the caller must have filled in d->counts with non-negative values
// and must have made sure that p covers the sum of count times entry size.
void decode_tables(const unsigned char* p, Dictionary* d) {
    d->image.files.resize(d->counts[0]);
    for (FileEntry& f : d->image.files) {
        std::memcpy(f.name, p, kFileNameSize);
        // The descriptor and status stored in the file describe no open file of this process, so
        // both are set to closed instead of being read.
        f.desc = -1;
        f.status = FILE_CLOSED;
        // Offset 1029 follows from the layout dbd_encode writes: the name, two bytes of
        // descriptor, one byte of status, then the type.
        f.type = static_cast<char>(p[1029]);
        f.slots = get_le16s(p + 1030);
        f.slot_size = get_le16s(p + 1032);
        f.page_size = get_le16s(p + 1034);
        // FILE_WRITTEN is run-time state as well, so a value left in the dictionary is masked out
        // while the other flags are kept.
        f.flags = static_cast<int16_t>(get_le16s(p + 1036) & ~FILE_WRITTEN);
        p += kDbdFileEntrySize;
    }
    d->image.records.resize(d->counts[1]);
    for (RecordEntry& r : d->image.records) {
        r = RecordEntry{get_le16s(p),     get_le16s(p + 2), get_le16s(p + 4),
                        get_le16s(p + 6), get_le16s(p + 8), get_le16s(p + 10)};
        p += kDbdRecordEntrySize;
    }
    d->image.fields.resize(d->counts[2]);
    for (FieldEntry& f : d->image.fields) {
        f.key = static_cast<char>(p[0]);
        f.type = static_cast<char>(p[1]);
        f.length = get_le16s(p + 2);
        f.dims[0] = get_le16s(p + 4);
        f.dims[1] = get_le16s(p + 6);
        f.dims[2] = get_le16s(p + 8);
        f.keyfile = get_le16s(p + 10);
        f.keyno = get_le16s(p + 12);
        f.offset = get_le16s(p + 14);
        f.record = get_le16s(p + 16);
        f.flags = get_le16(p + 18);
        p += kDbdFieldEntrySize;
    }
    d->image.sets.resize(d->counts[3]);
    for (SetEntry& s : d->image.sets) {
        s = SetEntry{get_le16s(p),     get_le16s(p + 2), get_le16s(p + 4),
                     get_le16s(p + 6), get_le16s(p + 8), get_le16s(p + 10)};
        p += kDbdSetEntrySize;
    }
    d->image.members.resize(d->counts[4]);
    for (MemberEntry& m : d->image.members) {
        m = MemberEntry{get_le16s(p), get_le16s(p + 2), get_le16s(p + 4), get_le16s(p + 6)};
        p += kDbdMemberEntrySize;
    }
    d->image.sorts.resize(d->counts[5]);
    for (SortEntry& s : d->image.sorts) {
        s = SortEntry{get_le16s(p), get_le16s(p + 2)};
        p += kDbdSortEntrySize;
    }
    d->image.keys.resize(d->counts[6]);
    for (KeyEntry& k : d->image.keys) {
        k = KeyEntry{get_le16s(p), get_le16s(p + 2), get_le16s(p + 4), get_le16s(p + 6)};
        p += kDbdKeyEntrySize;
    }
}

// Checks every cross-reference and geometry of a dictionary; on a fault describes it in *why.
bool check_dictionary(Dictionary* d, std::string* why) {
    // Stores the message and returns false, so that a failed test can report and leave in one
    // statement.
    auto bad = [why](const std::string& what) {
        *why = what;
        return false;
    };
    // The order of the passes matters: files are checked before records, records before fields,
    // and so on, because later passes index the earlier tables with values that have already been
    // proved in range.
    const int nf = d->counts[0], nr = d->counts[1], nd = d->counts[2], ns = d->counts[3],
              nm = d->counts[4], nso = d->counts[5], nk = d->counts[6];
    if (nf > kMaxFilesPerDb) return bad("more than 256 files");
    for (int i = 0; i < nf; ++i) {
        const FileEntry& f = d->image.files[i];
        if (std::memchr(f.name, '\0', kFileNameSize) == nullptr)
            return bad("file " + std::to_string(i) + " has a name without its NUL");
        if (f.page_size < kMinPageSize || f.slot_size <= 0 || f.slots <= 0)
            return bad("file " + std::to_string(i) + " has no usable page geometry");
        // A page must hold its fixed part plus all its slots. For a key file with 1024-byte pages
        // and 20-byte slots, 50 slots need 50 * 20 + 14 = 1014 bytes and fit, while 51 need 1034
        // and are refused.
        int overhead = f.type == KEY_FILE ? kKeyNodeOverhead : kDataPageHeader;
        if (f.type == KEY_FILE && f.slot_size < kKeySlotOverhead)
            return bad("key file " + std::to_string(i) + " has slots too small for a key");
        // A node that fills up splits into two non-empty halves around its middle slot.
        if (f.type == KEY_FILE && f.slots < kMinKeySlots)
            return bad("key file " + std::to_string(i) + " has fewer than 3 slots per node");
        if (static_cast<long>(f.slots) * f.slot_size + overhead > f.page_size)
            return bad("file " + std::to_string(i) + " has slots that do not fit its pages");
    }
    for (int i = 0; i < nr; ++i) {
        const RecordEntry& r = d->image.records[i];
        std::string rec = "record " + std::to_string(i);
        if (r.file < 0 || r.file >= nf) return bad(rec + " names file " + std::to_string(r.file));
        if (d->image.files[r.file].type == KEY_FILE) return bad(rec + " is stored in a key file");
        // A record starts with its header, and a timestamped one also has the timestamps behind
        // it. The length must cover these and still fit one slot of the file.
        int header = RECHDRSIZE + ((r.flags & TIMESTAMPED) ? RECTSSIZE : 0);
        if (r.length < header || r.length > d->image.files[r.file].slot_size)
            return bad(rec + " does not fit the slots of its file");
        if (r.data < RECHDRSIZE || r.data > r.length) return bad(rec + " has its data outside");
        // A field count of -1 is legal: it marks the system record, which inittab and d_initfile
        // search for.
        if (r.fields < -1) return bad(rec + " has a negative field count");
        // first_field is tested only when the record has fields; with a count of 0 or -1 nothing
        // is looked up through it, as nfld_check refuses every field number of such a record.
        if (r.fields > 0 && (r.first_field < 0 || r.first_field + r.fields > nd))
            return bad(rec + " has fields outside the field table");
    }
    for (int i = 0; i < nd; ++i) {
        FieldEntry& f = d->image.fields[i];
        std::string fld = "field " + std::to_string(i);
        if (f.record < 0 || f.record >= nr)
            return bad(fld + " names record " + std::to_string(f.record));
        const RecordEntry& r = d->image.records[f.record];
        if (f.length < 0) return bad(fld + " has a negative length");
        for (int16_t dim : f.dims)
            if (dim < 0) return bad(fld + " has a negative dimension");
        // Zero means an unused dimension, and unused ones must come last: {3, 2, 0} is accepted,
        // {3, 0, 2} is refused.
        if ((f.dims[0] == 0 && (f.dims[1] != 0 || f.dims[2] != 0)) ||
            (f.dims[1] == 0 && f.dims[2] != 0))
            return bad(fld + " has a dimension after an unused one");
        // Values are read element by element at their type's width: the length must cover
        // exactly the elements (an 'l' element is 4 or 8 bytes, as the dictionary declares).
        long elements = 1;
        // Unused dimensions are skipped, so a scalar has one element and {3, 2, 0} has six.
        for (int16_t dim : f.dims)
            if (dim > 0) elements *= dim;
        long width = 0;
        switch (f.type) {
            case 's':
                width = 2;
                break;
            case 'i':
            case 'f':
                width = 4;
                break;
            case 'F':
            case 'd':
                width = 8;
                break;
            case 'l':
                // The width is deduced from the length. With six elements, 24 bytes give width 4
                // and 48 bytes give width 8; 30 bytes fall through to width 8 and then fail the
                // test below, since 30 is not 48.
                width = f.length == 4 * elements ? 4 : 8;
                break;
            case 'c':
                width = 1;
                break;
            default:
                // Width 0 means that the type has no fixed element size, which turns off the
                // length test that follows.
                break;
        }
        if (width != 0 && f.length != width * elements)
            return bad(fld + " has a length that does not match its type and dimensions");
        // For a compound key the offset is an index into the key component table, not a byte
        // position in the record, so it is tested against nk instead of the record length.
        if (f.type == COMKEY) {
            if (f.key == NOKEY) return bad(fld + " is a compound key that is not a key");
            if (f.offset < 0 || f.offset >= nk) return bad(fld + " has no components");
        } else if (f.offset < 0 || f.offset + f.length > r.length) {
            return bad(fld + " lies outside its record");
        }
        if (f.key != NOKEY) {
            if (f.keyfile < 0 || f.keyfile >= nf || d->image.files[f.keyfile].type != KEY_FILE)
                return bad(fld + " names no key file");
            // A key slot holds the child pointer, prefix and record address besides the key value.
            // A 30-byte key therefore needs slots of at least 30 + 18 = 48 bytes.
            if (f.length + kKeySlotOverhead > d->image.files[f.keyfile].slot_size)
                return bad(fld + " is longer than the slots of its key file");
            // The total is known only after this loop, which is why the key numbers are tested in
            // a separate pass further down.
            d->key_fields++;
        }
    }
    // A group's members follow it in its record and lie inside one element of the group, so
    // that every element's members stay inside the group.
    for (int i = 0; i < nd; ++i) {
        const FieldEntry& f = d->image.fields[i];
        // Looking at the previous field is enough: it must belong to the same record and be either
        // the group itself or another member. Applied to each field in turn, this proves that a
        // run of members leads back to a group.
        if ((f.flags & STRUCTFLD) != 0 && (i == 0 || d->image.fields[i - 1].record != f.record ||
                                           (d->image.fields[i - 1].type != GROUPED &&
                                            (d->image.fields[i - 1].flags & STRUCTFLD) == 0)))
            return bad("field " + std::to_string(i) + " is a group member without its group");
        if (f.type != GROUPED) continue;
        long elements = 1;
        for (int16_t dim : f.dims)
            if (dim > 0) elements *= dim;
        // elements is at least 1, because negative dimensions were refused in the pass above and
        // zero ones are skipped, so the division is defined.
        if (f.length % elements != 0)
            return bad("field " + std::to_string(i) + " is a group of uneven elements");
        const long element = f.length / elements;
        // Member offsets describe the first element only. A group at offset 20 with length 40 and
        // four elements has 10-byte elements, so its members must lie within bytes 20 to 29.
        // Nested groups and compound keys are refused as members.
        for (int m = i + 1; m < nd && (d->image.fields[m].flags & STRUCTFLD) != 0; ++m) {
            const FieldEntry& member = d->image.fields[m];
            if (member.record != f.record || member.type == GROUPED || member.type == COMKEY ||
                member.offset < f.offset || member.offset + member.length > f.offset + element)
                return bad("field " + std::to_string(m) + " lies outside its group");
        }
    }
    for (int i = 0; i < nd; ++i) {
        const FieldEntry& f = d->image.fields[i];
        // Key numbers must be below the number of key fields because inittab reserves exactly that
        // many numbers for the database. A larger one would run into the range of the next
        // database after merging.
        if (f.key != NOKEY && (f.keyno < 0 || f.keyno >= d->key_fields))
            return bad("field " + std::to_string(i) + " has key number " + std::to_string(f.keyno));
    }
    for (int i = 0; i < ns; ++i) {
        const SetEntry& s = d->image.sets[i];
        std::string set = "set " + std::to_string(i);
        if (s.owner < 0 || s.owner >= nr)
            return bad(set + " names owner " + std::to_string(s.owner));
        if (s.member_count < 0 || s.members < 0 || s.members + s.member_count > nm)
            return bad(set + " has members outside the member table");
        // The set pointer in the owner record takes 24 bytes, or 28 with a timestamp. With
        // owner_ptr 20 and a timestamped set, the owner record must be at least 48 bytes long.
        int size = kSetPointerSize + ((s.flags & TIMESTAMPED) ? kSetTimestampSize : 0);
        if (s.owner_ptr < RECHDRSIZE || s.owner_ptr + size > d->image.records[s.owner].length)
            return bad(set + " pointer lies outside its owner record");
    }
    for (int i = 0; i < nm; ++i) {
        const MemberEntry& m = d->image.members[i];
        std::string mem = "member " + std::to_string(i);
        if (m.record < 0 || m.record >= nr)
            return bad(mem + " names record " + std::to_string(m.record));
        // This bound is what lets d_ismember read the owner address at member_ptr without testing
        // the offset again.
        if (m.member_ptr < RECHDRSIZE ||
            m.member_ptr + kMemberPointerSize > d->image.records[m.record].length)
            return bad(mem + " pointer lies outside its record");
        // The range in the sort table must be valid even for a member without sort fields: with a
        // count of 0, sort_fields may be anything from 0 to nso.
        if (m.sort_count < 0 || m.sort_fields < 0 || m.sort_fields + m.sort_count > nso)
            return bad(mem + " has sort fields outside the sort table");
    }
    for (int i = 0; i < nso; ++i) {
        const SortEntry& s = d->image.sorts[i];
        if (s.field < 0 || s.field >= nd || s.set < 0 || s.set >= ns)
            return bad("sort entry " + std::to_string(i) + " is out of range");
    }
    for (int i = 0; i < nk; ++i) {
        const KeyEntry& k = d->image.keys[i];
        std::string key = "key component " + std::to_string(i);
        if (k.key < 0 || k.key >= nd || d->image.fields[k.key].type != COMKEY)
            return bad(key + " names no compound key");
        // A component must be an ordinary field, so compound keys cannot be nested.
        if (k.field < 0 || k.field >= nd || d->image.fields[k.field].type == COMKEY)
            return bad(key + " names no component field");
        if (k.offset < 0 ||
            k.offset + d->image.fields[k.field].length > d->image.fields[k.key].length)
            return bad(key + " lies outside its compound key");
    }
    return true;
}

// Reads and checks the dictionary of database dbn. Reports its own errors.
int read_dictionary(int dbn, Dictionary* d) {
    DbGlobal& g = db_global;
    const DbTableEntry& db = g.db_table[dbn];
    std::string name = std::string(db.path) + db.name;
    if (name.size() > static_cast<size_t>(kDictNameLength))
        return dberr_code(DBE_NAME_TOO_LONG, 455, nullptr);
    std::string element;
    // An element of dbdpath is optional; without one con_dbd gets a null pointer and builds the
    // path from the name alone.
    bool has_element = get_element(g.dbdpath, dbn, &element);
    std::string dbd;
    int rc = con_dbd(&dbd, name, has_element ? element.c_str() : nullptr);
    if (rc != 0) return dberr_code(rc, 516, nullptr);

    // orvandel replaces all files of a database as one step; when it was stopped between writing
    // the marker NAME.replacing and the last rename, the files are a mix of old and new. The
    // next orvandel command on the database finishes the renames; until then nobody opens it.
    if (dbd.size() > 4) {
        // The marker's name is the dictionary path with its last four characters replaced. The
        // size test above keeps size() - 4 from wrapping round to a huge unsigned value.
        const std::string marker = dbd.substr(0, dbd.size() - 4) + ".replacing";
        struct stat st;
        // The marker merely has to exist for the open to be refused; its contents are not read.
        // The test comes before the dictionary is opened, so that no table is taken from a mixed
        // set of files.
        if (fio_stat(marker.c_str(), &st) == 0)
            return dberr_code(DBE_FILE_OPEN, 723,
                              "%s: the files of database %s are half replaced (an orvandel load "
                              "or init was interrupted); run any orvandel command on it first, "
                              "for example: orvandel check %s",
                              marker.c_str(), db.name, name.c_str());
    }
    int fd = fio_open(dbd.c_str(), O_RDONLY, 0);
    if (fd < 0) return dberr_code(DBE_INVALID_DATABASE, 456, "%s", dbd.c_str());

    unsigned char head[kDbdHeaderSize];
    // The version is read on its own, before the rest of the header. A file with another version
    // is thus reported as incompatible (457) even when it is shorter than this header, while fewer
    // than six bytes give a read error (461).
    ssize_t n = fio_pread_full(fd, head, kVersionSize, 0);
    if (n != kVersionSize) {
        fio_close(fd);
        return dberr_code(DBE_READ, 461, "%s", dbd.c_str());
    }
    char version[kVersionSize + 1];
    std::memcpy(version, head, kVersionSize);
    version[kVersionSize] = '\0';
    bool known = false;
    // The sixth byte must be the NUL: "V3.00x" is not "V3.00".
    for (int i = 0; i < size_compat; ++i) {
        // version got an extra NUL at index 6, so strlen is bounded even when the file has no NUL
        // in its first six bytes; such a text has length 6 and is refused.
        if (std::strlen(version) < static_cast<size_t>(kVersionSize) &&
            std::strcmp(version, compat_dbd[i]) == 0 && head[kVersionSize - 1] == '\0')
            known = true;
    }
    if (!known) {
        fio_close(fd);
        return dberr_code(DBE_INCOMPATIBLE_DICTIONARY, 457, "%s", dbd.c_str());
    }
    n = fio_pread_full(fd, head + kVersionSize, kDbdHeaderSize - kVersionSize, kVersionSize);
    if (n != kDbdHeaderSize - kVersionSize) {
        fio_close(fd);
        return dberr_code(DBE_READ, 461, "%s", dbd.c_str());
    }
    d->image.page_size = get_le16s(head + 6);
    size_t table_bytes = 0;
    for (int i = 0; i < kCounts; ++i) {
        d->counts[i] = get_le16s(head + 8 + 2 * i);
        // The counts are signed 16-bit values. A negative one would become a huge size when cast
        // to size_t below, so it has to be caught before the sum.
        if (d->counts[i] < 0) {
            fio_close(fd);
            return dberr_code(DBE_INCOMPATIBLE_DICTIONARY, 519, "%s: negative table size",
                              dbd.c_str());
        }
        table_bytes += static_cast<size_t>(d->counts[i]) * kEntrySizes[i];
    }
    std::vector<unsigned char> tables(table_bytes);
    // Only the tables are read. Whatever follows them, such as the names section, is left alone
    // here, so the image's name lists stay empty after this function.
    n = table_bytes == 0 ? 0 : fio_pread_full(fd, tables.data(), table_bytes, kDbdHeaderSize);
    // The descriptor is closed before any result is looked at, so the read error path below has
    // nothing left to release.
    int close_rc = fio_close(fd);
    if (n < 0 || static_cast<size_t>(n) != table_bytes || close_rc != 0)
        return dberr_code(DBE_READ, 461, "%s", dbd.c_str());
    // This point is reached only with exactly table_bytes bytes in the buffer, which is what
    // decode_tables requires.
    decode_tables(tables.data(), d);
    std::string why;
    if (!check_dictionary(d, &why))
        return dberr_code(DBE_INCOMPATIBLE_DICTIONARY, 519, "%s: %s", dbd.c_str(), why.c_str());
    return 0;
}

// Resizes a table given in entries instead of bytes. It does nothing when the count is unchanged
// and the table exists, or when an empty table stays empty. Otherwise the table moves to a new
// block, so pointers into the old one must be taken again. A failure sets the error through
// alloc_table and leaves the table as it was.
template <typename T>
int grow(T** table, int new_count, int old_count) {
    if (new_count == old_count && (*table != nullptr || new_count == 0)) return 0;
    return alloc_table(table, static_cast<size_t>(new_count) * sizeof(T),
                       static_cast<size_t>(old_count) * sizeof(T));
}

// Number of key fields of database dbn (already merged).
int key_fields_of(int dbn) {
    // Counts from the merged field table, so the database's fields must have been copied there
    // first. inittab meets this by merging the databases in ascending order.
    const DbGlobal& g = db_global;
    const DbTableEntry& db = g.db_table[dbn];
    int n = 0;
    for (int i = 0; i < db.Size_fd; ++i)
        if (g.field_table[db.fd_offset + i].key != NOKEY) n++;
    return n;
}

}  // namespace

// Decodes a whole dictionary, names included, from memory. It works on a local Dictionary and
// moves the result out at the very end, so after a failure *image is empty and *why holds the
// reason.
bool dbd_decode(const unsigned char* data, size_t size, DictionaryImage* image, std::string* why) {
    *image = DictionaryImage{};
    // This test must come first: the header reads below depend on it, and so does the subtraction
    // size - kDbdHeaderSize, which is unsigned.
    if (size < static_cast<size_t>(kDbdHeaderSize)) {
        *why = "the dictionary is shorter than its header";
        return false;
    }
    // Six bytes are compared, so the NUL after the version text has to match as well.
    if (std::memcmp(data, compat_dbd[0], kVersionSize) != 0) {
        *why = "the dictionary is not of version V3.00";
        return false;
    }
    Dictionary d;
    d.image.page_size = get_le16s(data + 6);
    size_t table_bytes = 0;
    for (int i = 0; i < kCounts; ++i) {
        d.counts[i] = get_le16s(data + 8 + 2 * i);
        if (d.counts[i] < 0) {
            *why = "the dictionary holds a negative table size";
            return false;
        }
        table_bytes += static_cast<size_t>(d.counts[i]) * kEntrySizes[i];
    }
    // Extra bytes are no fault here, since the names section follows the tables.
    if (size - kDbdHeaderSize < table_bytes) {
        *why = "the dictionary is shorter than its tables";
        return false;
    }
    decode_tables(data + kDbdHeaderSize, &d);
    if (!check_dictionary(&d, why)) return false;

    // Names: one per line (a carriage return is ignored, the last line may lack its newline):
    // the record types, then the fields, then the sets.
    std::vector<std::string> names;
    std::string name;
    // Splits the rest of the data at newlines. "A\r\nB" gives the two names A and B; a blank line
    // counts as an empty name and so shifts the names after it by one place.
    for (size_t i = kDbdHeaderSize + table_bytes; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\r') continue;
        if (c == '\n') {
            names.push_back(name);
            name.clear();
        } else {
            name.push_back(c);
        }
    }
    // Takes the last line when it has no newline. Data that ends in a newline leaves name empty
    // here, so no extra entry is made.
    if (!name.empty()) names.push_back(name);
    // Two record types, five fields and one set need eight names. Fewer are an error; more are
    // accepted and the surplus is dropped, though the length limit below applies to the surplus
    // too.
    const size_t want = static_cast<size_t>(d.counts[1]) + d.counts[2] + d.counts[3];
    if (names.size() < want) {
        *why = "the names section holds " + std::to_string(names.size()) + " names, " +
               std::to_string(want) + " expected";
        return false;
    }
    for (const std::string& n : names) {
        if (n.size() > static_cast<size_t>(kDbdNameLength)) {
            *why = "the name '" + n.substr(0, 40) + "...' is longer than 32 characters";
            return false;
        }
    }
    // The three lists are cut from one sequence, so their order must match the order in which
    // dbd_encode appends them.
    auto next = names.begin();
    d.image.record_names.assign(next, next + d.counts[1]);
    next += d.counts[1];
    d.image.field_names.assign(next, next + d.counts[2]);
    next += d.counts[2];
    d.image.set_names.assign(next, next + d.counts[3]);
    *image = std::move(d.image);
    return true;
}

// Builds the byte form that dbd_decode reads. Nothing is checked here: each table must have at
// most 32767 entries, since the counts are cast to int16_t, and a name must not contain a newline
// or carriage return, as these separate or vanish when the names are read.
std::vector<unsigned char> dbd_encode(const DictionaryImage& image) {
    const int16_t counts[kCounts] = {
        static_cast<int16_t>(image.files.size()),   static_cast<int16_t>(image.records.size()),
        static_cast<int16_t>(image.fields.size()),  static_cast<int16_t>(image.sets.size()),
        static_cast<int16_t>(image.members.size()), static_cast<int16_t>(image.sorts.size()),
        static_cast<int16_t>(image.keys.size())};
    size_t size = kDbdHeaderSize;
    for (int i = 0; i < kCounts; ++i) size += static_cast<size_t>(counts[i]) * kEntrySizes[i];
    // The buffer starts as zeros, which supplies the NUL padding behind the file names.
    std::vector<unsigned char> out(size, 0);
    unsigned char* p = out.data();
    std::memcpy(p, compat_dbd[0], kVersionSize);  // the version text and its NUL
    put_le16(p + 6, static_cast<uint16_t>(image.page_size));
    for (int i = 0; i < kCounts; ++i) put_le16(p + 8 + 2 * i, static_cast<uint16_t>(counts[i]));
    p += kDbdHeaderSize;
    // Appends the int16 words of one entry.
    auto words = [&p](std::initializer_list<int16_t> values) {
        for (int16_t v : values) {
            put_le16(p, static_cast<uint16_t>(v));
            p += 2;
        }
    };
    for (const FileEntry& f : image.files) {
        // Copies at most one byte less than the name array, so a NUL remains at its end, as
        // check_dictionary demands.
        std::memcpy(p, f.name, strnlen(f.name, kFileNameSize - 1));
        p += kFileNameSize;
        words({-1});  // descriptor: closed
        *p++ = FILE_CLOSED;
        *p++ = static_cast<unsigned char>(f.type);
        words({f.slots, f.slot_size, f.page_size, f.flags});
    }
    for (const RecordEntry& r : image.records)
        words({r.file, r.length, r.data, r.first_field, r.fields, r.flags});
    for (const FieldEntry& f : image.fields) {
        *p++ = static_cast<unsigned char>(f.key);
        *p++ = static_cast<unsigned char>(f.type);
        words({f.length, f.dims[0], f.dims[1], f.dims[2], f.keyfile, f.keyno, f.offset, f.record,
               static_cast<int16_t>(f.flags)});
    }
    for (const SetEntry& e : image.sets)
        words({e.order, e.owner, e.owner_ptr, e.members, e.member_count, e.flags});
    for (const MemberEntry& m : image.members)
        words({m.record, m.member_ptr, m.sort_fields, m.sort_count});
    for (const SortEntry& e : image.sorts) words({e.field, e.set});
    for (const KeyEntry& k : image.keys) words({k.key, k.field, k.offset, k.sort});
    // The names come last because insert and push_back can move the buffer, after which p would no
    // longer point into it. All writes through p are finished by now.
    for (const auto* names : {&image.record_names, &image.field_names, &image.set_names}) {
        for (const std::string& n : *names) {
            out.insert(out.end(), n.begin(), n.end());
            out.push_back('\n');
        }
    }
    return out;
}

// Adds one database table entry for each element of a semicolon-separated list. "a;/x/y/b" gives
// name a with an empty path, and name b with path /x/y/. The whole list is parsed and its lengths
// are checked before a table is touched, so a bad element adds no database.
int initdbt(const char* names) {
    DbGlobal& g = db_global;
    // Marks where the new entries begin. inittab later handles the range from old_no_of_dbs up to
    // no_of_dbs, so this must be set before the count changes.
    g.old_no_of_dbs = g.no_of_dbs;
    if (names == nullptr) return dberr_code(DBE_INVALID_DATABASE, 94, nullptr);

    struct Parsed {
        std::string name, path;
    };
    std::vector<Parsed> parsed;
    std::string list(names);
    size_t start = 0;
    while (true) {
        size_t end = list.find(';', start);
        std::string element = list.substr(start, end == std::string::npos ? end : end - start);
        if (element.size() > static_cast<size_t>(kOpenElementLength))
            return dberr_code(DBE_NAME_TOO_LONG, 94, nullptr);
        // The path ends at the last slash; a colon is considered only when the element has no
        // slash. The separator stays with the path, so path and name can simply be joined later.
        size_t cut = element.rfind('/');
        if (cut == std::string::npos) cut = element.rfind(':');
        Parsed p;
        if (cut == std::string::npos) {
            p.name = element;
        } else {
            p.name = element.substr(cut + 1);
            p.path = element.substr(0, cut + 1);
        }
        if (p.name.size() > static_cast<size_t>(kDbNameLength))
            return dberr_code(DBE_NAME_TOO_LONG, 95, "%s", p.name.c_str());
        if (p.path.size() > static_cast<size_t>(kDbPathLength))
            return dberr_code(DBE_NAME_TOO_LONG, 96, nullptr);
        // This also refuses a trailing semicolon or an element that ends in a slash, as both leave
        // the name empty.
        if (p.name.empty()) return dberr_code(DBE_INVALID_DATABASE, 94, "empty database name");
        parsed.push_back(p);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int old = g.no_of_dbs;
    int total = old + static_cast<int>(parsed.size());
    // The number of databases is kept in an int16_t.
    if (total > INT16_MAX) return dberr_code(DBE_INVALID_DATABASE, 94, "too many databases");
    if (grow(&g.db_table, total, old) != 0) return db_status;
    if (grow(&g.scan_positions, total, old) != 0) return db_status;
    for (size_t i = 0; i < parsed.size(); ++i) {
        DbTableEntry& db = g.db_table[old + i];
        std::memset(&db, 0, sizeof db);
        std::memcpy(db.name, parsed[i].name.c_str(), parsed[i].name.size() + 1);
        std::memcpy(db.path, parsed[i].path.c_str(), parsed[i].path.size() + 1);
        g.scan_positions[old + i] = ScanPosition{-1, 0};
    }
    // The arrays may have moved: re-point the selection at them.
    if (g.setdb_on >= 0 && g.setdb_on < old) {
        g.curr_db_table = &g.db_table[g.setdb_on];
        g.curr_scan = &g.scan_positions[g.setdb_on];
    }
    g.no_of_dbs = static_cast<int16_t>(total);
    return 0;
}

// Reads the dictionaries of the databases that initdbt has just added and merges them into the
// global tables. The steps are: read and check all, total the counts, enlarge the tables, copy the
// entries with shifted indexes, size the currency tables, commit the new sizes, and select the
// first new database.
int inittab() {
    DbGlobal& g = db_global;
    const int first = g.old_no_of_dbs;
    const int last = g.no_of_dbs;
    // All dictionaries are read before any global table changes, so one that cannot be read or
    // fails its check leaves the merged tables as they were.
    std::vector<Dictionary> dicts(static_cast<size_t>(last - first));
    for (int dbn = first; dbn < last; ++dbn) {
        if (read_dictionary(dbn, &dicts[dbn - first]) != 0) return db_status;
    }

    // Offsets and totals.
    long totals[kCounts] = {g.size_ft, g.size_rt,  g.size_fd, g.size_st,
                            g.size_mt, g.size_srt, g.size_kt};
    int16_t page_size_max = g.page_size_max;
    for (int dbn = first; dbn < last; ++dbn) {
        const Dictionary& d = dicts[dbn - first];
        // The sums are held as long so that they can pass the int16_t limit and be detected: 32760
        // fields plus 10 make 32770, which the check below refuses. Without it the narrowing casts
        // further down would wrap.
        for (int i = 0; i < kCounts; ++i) totals[i] += d.counts[i];
        if (d.image.page_size > page_size_max) page_size_max = d.image.page_size;
        for (const FileEntry& f : d.image.files)
            if (f.page_size > page_size_max) page_size_max = f.page_size;
    }
    // This limit also covers the shifted indexes, which are kept as int16_t in the table entries.
    for (int i = 0; i < kCounts; ++i) {
        // One spare file entry follows the database files.
        if (totals[i] + (i == 0 ? 1 : 0) > INT16_MAX)
            return dberr_code(DBE_INCOMPATIBLE_DICTIONARY, 519,
                              "the open databases hold more than %d table entries", INT16_MAX);
    }

    // Grow the merged tables (the file table keeps its spare entry at the end).
    if (alloc_table(&g.file_table, static_cast<size_t>(totals[0] + 1) * sizeof(FileEntry),
                    g.file_table != nullptr ? static_cast<size_t>(g.size_ft + 1) * sizeof(FileEntry)
                                            : 0) != 0)
        return db_status;
    if (grow(&g.record_table, static_cast<int>(totals[1]), g.size_rt) != 0) return db_status;
    if (grow(&g.field_table, static_cast<int>(totals[2]), g.size_fd) != 0) return db_status;
    if (grow(&g.set_table, static_cast<int>(totals[3]), g.size_st) != 0) return db_status;
    if (grow(&g.member_table, static_cast<int>(totals[4]), g.size_mt) != 0) return db_status;
    if (grow(&g.sort_table, static_cast<int>(totals[5]), g.size_srt) != 0) return db_status;
    if (grow(&g.key_table, static_cast<int>(totals[6]), g.size_kt) != 0) return db_status;

    // The next free index in each merged table. It starts at the committed sizes, so new entries
    // land behind those of databases opened earlier.
    int16_t running[kCounts] = {g.size_ft, g.size_rt,  g.size_fd, g.size_st,
                                g.size_mt, g.size_srt, g.size_kt};
    for (int dbn = first; dbn < last; ++dbn) {
        Dictionary& d = dicts[dbn - first];
        DbTableEntry& db = g.db_table[dbn];
        db.page_size = d.image.page_size;
        // The size and offset of each table are what later turns a database-relative number into a
        // merged index. If the databases before this one hold 3 files, its ft_offset is 3 and its
        // file 1 becomes entry 4.
        db.Size_ft = d.counts[0], db.ft_offset = running[0];
        db.Size_rt = d.counts[1], db.rt_offset = running[1];
        db.Size_fd = d.counts[2], db.fd_offset = running[2];
        db.Size_st = d.counts[3], db.st_offset = running[3];
        db.Size_mt = d.counts[4], db.mt_offset = running[4];
        db.Size_srt = d.counts[5], db.srt_offset = running[5];
        db.Size_kt = d.counts[6], db.kt_offset = running[6];
        // Key numbers run on across databases. If database 0 has 5 key fields, database 1 starts
        // at 5 and its key number 2 becomes 7. The count comes from the previous database's merged
        // fields, so the databases must be handled in order.
        db.key_offset =
            dbn == 0
                ? 0
                : static_cast<int16_t>(g.db_table[dbn - 1].key_offset + key_fields_of(dbn - 1));
        for (int i = 0; i < kCounts; ++i)
            running[i] = static_cast<int16_t>(running[i] + d.counts[i]);

        for (int i = 0; i < db.Size_ft; ++i) g.file_table[db.ft_offset + i] = d.image.files[i];
        for (int i = 0; i < db.Size_rt; ++i) {
            RecordEntry r = d.image.records[i];
            r.file = static_cast<int16_t>(r.file + db.ft_offset);
            r.first_field = static_cast<int16_t>(r.first_field + db.fd_offset);
            // Set once any open database has a timestamped record; it decides below whether the
            // owner and member time tables are allocated.
            if (r.flags & TIMESTAMPED) g.db_tsrecs = 1;
            g.record_table[db.rt_offset + i] = r;
        }
        for (int i = 0; i < db.Size_fd; ++i) {
            FieldEntry f = d.image.fields[i];
            f.record = static_cast<int16_t>(f.record + db.rt_offset);
            // For a field that is no key, keyfile and keyno were not checked and stay as they are.
            if (f.key != NOKEY) {
                f.keyfile = static_cast<int16_t>(f.keyfile + db.ft_offset);
                f.keyno = static_cast<int16_t>(f.keyno + db.key_offset);
                // Only a compound key's offset is an index and must move with the key table. For
                // other fields it is a byte position inside the record, which merging does not
                // change.
                if (f.type == COMKEY) f.offset = static_cast<int16_t>(f.offset + db.kt_offset);
            }
            g.field_table[db.fd_offset + i] = f;
        }
        for (int i = 0; i < db.Size_st; ++i) {
            SetEntry s = d.image.sets[i];
            s.owner = static_cast<int16_t>(s.owner + db.rt_offset);
            s.members = static_cast<int16_t>(s.members + db.mt_offset);
            if (s.flags & TIMESTAMPED) g.db_tssets = 1;
            g.set_table[db.st_offset + i] = s;
        }
        for (int i = 0; i < db.Size_mt; ++i) {
            MemberEntry m = d.image.members[i];
            m.record = static_cast<int16_t>(m.record + db.rt_offset);
            m.sort_fields = static_cast<int16_t>(m.sort_fields + db.srt_offset);
            g.member_table[db.mt_offset + i] = m;
        }
        for (int i = 0; i < db.Size_srt; ++i) {
            SortEntry s = d.image.sorts[i];
            s.field = static_cast<int16_t>(s.field + db.fd_offset);
            s.set = static_cast<int16_t>(s.set + db.st_offset);
            g.sort_table[db.srt_offset + i] = s;
        }
        for (int i = 0; i < db.Size_kt; ++i) {
            KeyEntry k = d.image.keys[i];
            k.key = static_cast<int16_t>(k.key + db.fd_offset);
            k.field = static_cast<int16_t>(k.field + db.fd_offset);
            g.key_table[db.kt_offset + i] = k;
        }

        // File names: relative to the database's directory, DBFPATH and DBWDIR.
        if (db.path[0] != '\0' || g.dbfpath[0] != '\0' || g.dbwdir[0] != '\0') {
            std::string dbname = std::string(db.path) + db.name;
            std::string element;
            bool has_element = get_element(g.dbfpath, dbn, &element);
            for (int i = 0; i < db.Size_ft; ++i) {
                // Replaces the bare name from the dictionary with the full path. When the database
                // has no path and neither directory is set, this block is skipped and the names
                // stay as read.
                FileEntry& f = g.file_table[db.ft_offset + i];
                if (dbname.size() + std::strlen(f.name) > static_cast<size_t>(kFileNameLength))
                    return dberr_code(DBE_NAME_TOO_LONG, 460, "%s", f.name);
                std::string full;
                int rc = con_dbf(&full, f.name, dbname, has_element ? element.c_str() : nullptr);
                if (rc != 0) return dberr_code(rc, 518, "%s", f.name);
                std::memcpy(f.name, full.c_str(), full.size() + 1);
            }
        }
    }

    // Currency tables, sized before the totals are committed so that a failure leaves the old
    // totals describing the old tables.
    const int sets = static_cast<int>(totals[3]);
    if (grow(&g.curr_own, sets, g.size_st) != 0) return db_status;
    if (grow(&g.curr_mem, sets, g.size_st) != 0) return db_status;
    // A time table may not exist yet although databases are open, if none of them used timestamps.
    // Its old count is then passed as 0 so that alloc_table zeroes the whole block. With 3 old
    // sets and 2 new ones, passing 3 would leave the first three entries uninitialised.
    if (g.db_tsrecs) {
        if (grow(&g.co_time, sets, g.co_time != nullptr ? g.size_st : 0) != 0) return db_status;
        if (grow(&g.cm_time, sets, g.cm_time != nullptr ? g.size_st : 0) != 0) return db_status;
    }
    if (g.db_tssets) {
        if (grow(&g.cs_time, sets, g.cs_time != nullptr ? g.size_st : 0) != 0) return db_status;
    }
    // The slot list is created by the first open and kept afterwards, since its size does not
    // depend on the tables. Each slot starts with -1.
    if (g.open_slots == nullptr) {
        int n = g.open_slot_list_size + 1;
        g.open_slots =
            static_cast<OpenFileSlot*>(d_calloc(static_cast<size_t>(n), sizeof(OpenFileSlot)));
        if (g.open_slots == nullptr) return dberr_code(DBE_NO_MEMORY, 153, nullptr);
        for (int i = 0; i < n; ++i) g.open_slots[i] = OpenFileSlot{-1, 0};
    }

    // The sizes are committed only after the last allocation has succeeded; from here on nothing
    // in this function returns early.
    g.size_ft = static_cast<int16_t>(totals[0]);
    g.size_rt = static_cast<int16_t>(totals[1]);
    g.size_fd = static_cast<int16_t>(totals[2]);
    g.size_st = static_cast<int16_t>(totals[3]);
    g.size_mt = static_cast<int16_t>(totals[4]);
    g.size_srt = static_cast<int16_t>(totals[5]);
    g.size_kt = static_cast<int16_t>(totals[6]);
    g.page_size_max = page_size_max;

    // The spare entry after the database files is the overflow file's (closed until used).
    FileEntry& spare = g.file_table[g.size_ft];
    // When databases were open before, the first file of the new ones has been copied over the old
    // spare entry, so the spare is built again at the new end.
    std::memset(&spare, 0, sizeof spare);
    spare.desc = -1;
    spare.status = FILE_CLOSED;
    spare.type = OVERFLOW_FILE;

    for (int dbn = first; dbn < last; ++dbn) {
        DbTableEntry& db = g.db_table[dbn];
        g.scan_positions[dbn] = ScanPosition{-1, 0};
        db.curr_rec = 0;
        db.sysdba = 0;
        for (int i = 0; i < db.Size_rt; ++i) {
            const RecordEntry& r = g.record_table[db.rt_offset + i];
            // Searches for the system record, marked by a field count of -1. A database without
            // one keeps sysdba and curr_rec at 0.
            if (r.fields != -1) continue;
            // A database address has the file number in its top 8 bits and the slot below. The
            // system record sits in slot 1, where d_initfile puts it: in file 2 its address is
            // 0x0200000000000001. The merged offset is subtracted because addresses use file
            // numbers relative to the database.
            db.sysdba = (static_cast<DB_ADDR>(r.file - db.ft_offset) << 56) | 1;
            db.curr_rec = db.sysdba;
            for (int s = 0; s < db.Size_st; ++s) {
                // Sets owned by the system record have just one possible owner, so it becomes
                // their current owner at once.
                if (g.set_table[db.st_offset + s].owner == db.rt_offset + i)
                    g.curr_own[db.st_offset + s] = db.sysdba;
            }
            break;
        }
    }
    // A database that was already open keeps its current record: save it before the newly
    // opened database is selected (selecting saves only into the selected database's entry).
    if (g.setdb_on >= 0 && g.setdb_on < first) g.db_table[g.setdb_on].curr_rec = g.curr_rec;
    g.setdb_on = -1;
    db_select(first);
    return 0;
}

// Moves a table into a new zero-extended block; sizes are in bytes. The old block is freed only
// after the copy, so when memory runs out *table is still valid. A null *table is allowed, but the
// first old_size bytes are then neither copied nor zeroed, so pass 0 in that case.
int alloc_table(void** table, size_t new_size, size_t old_size) {
    // When the table shrinks, only the part that still fits is copied, and nothing is left to
    // zero.
    if (old_size > new_size) old_size = new_size;
    void* block = d_alloc(new_size);
    if (block == nullptr) return dberr_code(DBE_NO_MEMORY, 153, nullptr);
    if (*table != nullptr && old_size > 0) std::memcpy(block, *table, old_size);
    std::memset(static_cast<unsigned char*>(block) + old_size, 0, new_size - old_size);
    d_free(table);
    *table = block;
    return 0;
}

// Cuts entries first to last, both included, out of a table of count entries. With count 5, first
// 1 and last 2, three entries remain: entry 0 is copied, then old entries 3 and 4 become 1 and 2.
// The caller has to lower its own count.
int free_table(void** table, int first, int last, int count, size_t entry_size) {
    if (*table == nullptr) return dberr_code(DBE_INVALID_POINTER, 154, nullptr);
    if (first < 0 || last < first || last >= count) return dberr_code(DBE_SYSTEM, 155, nullptr);
    int remaining = count - (last - first + 1);
    // Removing every entry frees the table without allocating an empty one.
    if (remaining == 0) {
        d_free(table);
        return 0;
    }
    auto* block = static_cast<unsigned char*>(d_alloc(static_cast<size_t>(remaining) * entry_size));
    if (block == nullptr) return dberr_code(DBE_NO_MEMORY, 156, nullptr);
    const auto* old = static_cast<const unsigned char*>(*table);
    std::memcpy(block, old, static_cast<size_t>(first) * entry_size);
    std::memcpy(block + static_cast<size_t>(first) * entry_size,
                old + static_cast<size_t>(last + 1) * entry_size,
                static_cast<size_t>(count - last - 1) * entry_size);
    d_free(table);
    *table = block;
    return 0;
}

// Turns a caller's record number into an index of the merged table. Callers count from RECMARK
// within the selected database, so RECMARK + 2 with rt_offset 4 gives index 6. Either output may
// be null; on an error neither is written.
int nrec_check(int rec, int* index, RecordEntry** entry) {
    const DbGlobal& g = db_global;
    int rel = rec - RECMARK;
    if (g.curr_db_table == nullptr || rel < 0 || rel >= g.curr_db_table->Size_rt)
        return dberr_code(DBE_INVALID_RECORD, 402, nullptr);
    int i = g.curr_db_table->rt_offset + rel;
    if (index) *index = i;
    if (entry) *entry = &g.record_table[i];
    return 0;
}

// Works like nrec_check, with SETMARK and the set table of the selected database.
int nset_check(int set, int* index, SetEntry** entry) {
    const DbGlobal& g = db_global;
    int rel = set - SETMARK;
    if (g.curr_db_table == nullptr || rel < 0 || rel >= g.curr_db_table->Size_st)
        return dberr_code(DBE_INVALID_SET, 400, nullptr);
    int i = g.curr_db_table->st_offset + rel;
    if (index) *index = i;
    if (entry) *entry = &g.set_table[i];
    return 0;
}

// A field number packs the record type and the position of the field in that record: 3 * FLDMARK +
// 2 is field 2 of record type 3. All four outputs are optional and are written only when the
// number is valid.
int nfld_check(int fld, int* rec_index, int* fld_index, RecordEntry** rec_entry,
               FieldEntry** fld_entry) {
    const DbGlobal& g = db_global;
    if (g.curr_db_table == nullptr || fld < 0) return dberr_code(DBE_INVALID_FIELD, 401, nullptr);
    int rec = fld / FLDMARK;
    int part = fld % FLDMARK;
    const DbTableEntry& db = *g.curr_db_table;
    if (rec >= db.Size_rt || part >= db.Size_fd) return dberr_code(DBE_INVALID_FIELD, 401, nullptr);
    int ri = db.rt_offset + rec;
    RecordEntry& r = g.record_table[ri];
    // The field must lie in its record's own range, so the index never leaves the field table.
    if (part >= r.fields) return dberr_code(DBE_INVALID_FIELD, 401, nullptr);
    int fi = r.first_field + part;
    if (rec_index) *rec_index = ri;
    if (fld_index) *fld_index = fi;
    if (rec_entry) *rec_entry = &r;
    if (fld_entry) *fld_entry = &g.field_table[fi];
    return 0;
}

// ---- membership test and file creation -------------------------------------------------------

int d_ismember(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    DbGlobal& g = db_global;
    SetEntry* s = nullptr;
    if (nset_check(set, nullptr, &s) != 0) return db_status;
    if (g.curr_rec == 0) return dberr_code(DBE_NO_CURRENT_RECORD, 452, nullptr);
    // Only the record's type and member pointer are looked at: no lock is needed.
    int saved = g.dbopen;
    // The open mode is switched to exclusive for this one read and put back before the result is
    // tested, so that a failed read cannot leave it changed.
    g.dbopen = 2;
    unsigned char* slot = nullptr;
    int rc = dio_read(g.curr_rec, &slot, 0);
    g.dbopen = saved;
    if (rc != 0) return db_status;
    int16_t id = static_cast<int16_t>(get_le16(slot));
    // RLBMASK is a flag bit in the stored type number and is removed before the comparison. The
    // stored number is relative to the database, while member entries hold merged indexes, hence
    // the offset. A negative number becomes -1, which matches no member entry.
    int rec = id < 0 ? -1 : (id & ~RLBMASK) + g.curr_db_table->rt_offset;
    for (int i = 0; i < s->member_count; ++i) {
        const MemberEntry& m = g.member_table[s->members + i];
        if (m.record != rec) continue;
        // The member pointer holds the owner's address in these eight bytes; zero means that the
        // record is not connected.
        DB_ADDR owner = get_le64(slot + m.member_ptr);
        db_status = owner != 0 ? 0 : 1;
        return db_status;
    }
    return dberr_code(DBE_BAD_MEMBER, 453, nullptr);
}

namespace {

constexpr int64_t kNoNode = -1;

// Writes one page at page * page size; reports -900 (short) or -919 (failed).
int write_new_page(int fd, const unsigned char* page, int page_size, int64_t pageno,
                   const char* name) {
    ssize_t n = fio_pwrite_full(fd, page, static_cast<size_t>(page_size),
                                static_cast<off_t>(pageno) * page_size);
    // A negative result is a failed write and is reported with errno; a short one is treated as a
    // full disk.
    if (n < 0) return dberr_code(DBE_WRITE, 463, "%s: %s", name, std::strerror(errno));
    if (n != page_size) return dberr_code(DBE_NO_SPACE, 462, "%s", name);
    return 0;
}

}  // namespace

// Creates or empties one database file and writes its first pages. A key file gets a header page
// and an empty root node, the file with the system record gets a header page and that record, and
// any other data file gets the header page alone. fno is relative to the database. Existing
// contents are lost, and a failure after the open does not bring them back.
int d_initfile(int fno, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dboptions & READONLY) return dberr_code(DBE_READ_ONLY, 466, nullptr);
    const DbTableEntry& db = *g.curr_db_table;
    if (fno < 0 || fno >= db.Size_ft) return dberr_code(DBE_FILE_OPEN, 467, "file number %d", fno);
    // Shared opens would need the file held in an exclusive lock; only exclusive opens qualify.
    if (g.dbopen != 2) return dberr_code(DBE_EXCLUSIVE_REQUIRED, 468, nullptr);
    const int file = db.ft_offset + fno;
    FileEntry& f = g.file_table[file];
    // The file must not stay open in the file layer while it is truncated here. If it was closed
    // and the limit on open files is reached, another file is closed to make room for the
    // descriptor opened below.
    if (f.status == FILE_OPEN) {
        if (dio_close(file) != 0) return db_status;
    } else if (g.cnt_open_files >= g.max_open_files) {
        (void)dio_closelru();
    }
    dio_clrfile(file);

    int fd = open_b(f.name, O_RDWR | O_CREAT | O_TRUNC);
    if (fd < 0) return dberr_code(DBE_FILE_OPEN, 469, "%s: %s", f.name, std::strerror(errno));
    std::vector<unsigned char> page;
    // The exception is caught here because the descriptor must be closed before returning.
    try {
        page.assign(static_cast<size_t>(f.page_size), 0);
    } catch (const std::bad_alloc&) {
        (void)fio_close(fd);
        return dberr_code(DBE_NO_MEMORY, 470, nullptr);
    }
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    put_le32(page.data() + 20, now);
    // The NUL is copied as well. check_dictionary refuses pages below 64 bytes, which leaves at
    // least 36 bytes after offset 28 for the text.
    const size_t text = std::strlen(orvandel_file_version) + 1;
    std::memcpy(page.data() + 28, orvandel_file_version, text);

    // The system record type of the database, if this file holds it.
    int sysrec = -1;
    for (int i = 0; i < db.Size_rt; ++i) {
        const RecordEntry& r = g.record_table[db.rt_offset + i];
        // Record entries hold merged file indexes, so the comparison uses file and not fno.
        if (r.fields == -1 && r.file == file) {
            sysrec = i;
            break;
        }
    }
    int rc = 0;
    if (f.type == KEY_FILE) {
        put_le64(page.data(), static_cast<uint64_t>(kNoNode));
        // Equals the number of pages written in this branch, the header page and page 1. The
        // branch for plain data files writes 1, as it creates page 0 alone.
        put_le64(page.data() + 8, 2);
        put_le32(page.data() + 16, 0);
        rc = write_new_page(fd, page.data(), f.page_size, 0, f.name);
        if (rc == 0) {
            // The buffer still holds the header page, so it is cleared before it is used for page
            // 1.
            std::fill(page.begin(), page.end(), 0);
            put_le32(page.data(), now);
            // The node begins with four bytes of write time and two bytes of key count, which
            // stays 0. The child pointer therefore sits at offset 6, and the fixed part ends at
            // 14, the value of kKeyNodeOverhead.
            put_le64(page.data() + 6, static_cast<uint64_t>(kNoNode));  // first child: a leaf
            rc = write_new_page(fd, page.data(), f.page_size, 1, f.name);
        }
    } else if (sysrec >= 0) {
        put_le64(page.data(), 0);
        put_le64(page.data() + 8, 2);
        put_le32(page.data() + 16, 1);
        rc = write_new_page(fd, page.data(), f.page_size, 0, f.name);
        if (rc == 0) {
            std::fill(page.begin(), page.end(), 0);
            put_le32(page.data(), now);
            // The first slot follows the four-byte page header, which holds the write time.
            unsigned char* slot = page.data() + 4;
            put_le16(slot, static_cast<uint16_t>(sysrec));
            // The record stores its own address: the file number in the top 8 bits and slot 1.
            // inittab computes the same value for sysdba, so the two must stay in step.
            put_le64(slot + 2, (static_cast<uint64_t>(fno) << 56) | 1);
            if (g.record_table[db.rt_offset + sysrec].flags & TIMESTAMPED) {
                // Both timestamps behind the record header start at 1.
                put_le32(slot + RECHDRSIZE, 1);
                put_le32(slot + RECHDRSIZE + 4, 1);
            }
            rc = write_new_page(fd, page.data(), f.page_size, 1, f.name);
        }
    } else {
        put_le64(page.data(), 0);
        put_le64(page.data() + 8, 1);
        put_le32(page.data() + 16, 1);
        rc = write_new_page(fd, page.data(), f.page_size, 0, f.name);
    }
    // The file is closed whatever happened before, but a close error is reported only when no
    // earlier error exists, so the first cause is kept.
    if (fio_close(fd) != 0 && rc == 0)
        rc = dberr_code(DBE_WRITE, 471, "%s: %s", f.name, std::strerror(errno));
    if (rc != 0) return db_status;
    // The header is read back through the file layer only after the new file has been written and
    // closed.
    if (dio_pzread(file) != 0) return db_status;
    return db_status;
}

// Runs d_initfile over every file of the database, which erases all its data. It stops at the
// first failure, and the files done by then stay initialised.
int d_initialize(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dboptions & READONLY) return dberr_code(DBE_READ_ONLY, 464, nullptr);
    if (g.dbopen != 2) return dberr_code(DBE_EXCLUSIVE_REQUIRED, 465, nullptr);
    // Taken after db_enter, so the loop passes the number of the database that was actually
    // selected and not the caller's dbn.
    const int selected = g.setdb_on;
    const int files = g.curr_db_table->Size_ft;
    for (int fno = 0; fno < files; ++fno) {
        if (d_initfile(fno, selected) != 0) return db_status;
    }
    return db_status;
}
