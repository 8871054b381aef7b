// In-memory form of one database dictionary (NAME.dbd), table by table, exactly as the file holds
// it: the compiler fills it from a schema and writes it; check, load and dump read it back.
//
// File layout (all integers little-endian, 16-bit signed):
//
//   OFFSET  SIZE            CONTENT
//   0       6               "V3.00" and a NUL
//   6       2               page size
//   8       7 x 2           counts: files, record types, fields, sets, members, sort fields, key
//   parts 22      files x 1038    file table      (FileDef)
//           records x 12    record table    (RecordEntry)
//           fields x 20     field table     (FieldEntry)
//           sets x 12       set table       (SetEntry)
//           members x 8     member table    (MemberEntry)
//           sorts x 4       sort table      (SortEntry)
//           keyparts x 8    key table       (KeyEntry)
//           text            record, field and set names, one per line
//
// Character codes this tool writes and reads:
//   key kind   'n' not a key, 'u' unique key, 'd' key with duplicates allowed
//   field type 'c' char, 's' short, 'i' int, 'l' long, 'f' float, 'F' double, 'd' db_addr,
//              'g' group (struct), 'k' compound key
//   set order  'f' first, 'l' last, 'n' next, 'a' ascending, 'd' descending
//   key part   direction 'a' ascending, 'd' descending
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/db_global.h"

namespace orvandel_tool {

inline constexpr char kDictionaryVersion[] = "V3.00";
inline constexpr int kDictionaryHeaderSize = 22;
inline constexpr int kFileEntrySize = 1038;
inline constexpr int kFileNameSize = 1026;  // name bytes including the terminating NUL
inline constexpr int kRecordEntrySize = 12;
inline constexpr int kFieldEntrySize = 20;
inline constexpr int kSetEntrySize = 12;
inline constexpr int kMemberEntrySize = 8;
inline constexpr int kSortEntrySize = 4;
inline constexpr int kKeyEntrySize = 8;
inline constexpr int kMaxNameLength = 32;          // record, field and set names
inline constexpr int kMaxDatabaseNameLength = 11;  // database names
inline constexpr int kMaxOptionalKey = 63;         // six bits of the field flags
inline constexpr int kMaxDimensions = 3;

// Record slot layout (offsets from the start of the slot).
inline constexpr int kRecordIdOffset = 0;
inline constexpr int kRecordAddressOffset = 2;
inline constexpr int kRecordHeaderSize = 10;   // id + own address
inline constexpr int kTimestampSize = 8;       // creation + update timestamps
inline constexpr int kSetPointerSize = 24;     // count, first, last
inline constexpr int kSetTimestampSize = 4;    // appended when the set is timestamped
inline constexpr int kMemberPointerSize = 24;  // owner, previous, next
inline constexpr int kDataPageHeader = 4;      // write time before the first slot
inline constexpr int kKeyNodeOverhead = 14;    // write time, count, rightmost child
inline constexpr int kKeySlotOverhead = 18;    // child pointer, prefix, record address
inline constexpr int kMinKeySlotsPerPage = 3;  // a node must split into two non-empty halves

// Record flags, field flags, file flags, set flags.
inline constexpr int kRecordTimestamped = 1;
inline constexpr int kRecordHasCompoundKey = 16;
inline constexpr int kFieldGroupMember = 2;
inline constexpr int kFieldUnsigned = 4;
inline constexpr int kOptionalKeyShift = 10;
inline constexpr int kFileStatic = 2;
inline constexpr int kSetTimestamped = 1;
// SetEntry flag bit 1: `orvandel load` stores the members of the set grouped by owner (in the
// order of the owners' slots, in load order within an owner); the engine takes no notice.
inline constexpr int kSetPlacedNearOwner = 2;

// A file of the database as the tool keeps it. Unlike the engine's FileEntry (a fixed 1,026-byte
// name buffer beside the open file's descriptor and status), the name is a string: the compiler
// can report a name too long for the file instead of cutting it, and nothing here opens files.
struct FileDef {
    std::string name;
    char type = 'd';  // 'k' key file, 'd' data file
    int16_t slots_per_page = 0;
    int16_t slot_size = 0;
    int16_t page_size = 0;
    int16_t flags = 0;
};

// The other tables hold the engine's entries as they are (engine/io/db_global.h); an entry made
// here is value-initialised ({}) and every member the zero does not fit is set where it is made.
inline bool is_key(const FieldEntry& f) {
    return f.key != 'n';
}
inline bool is_unique(const FieldEntry& f) {
    return f.key == 'u';
}
inline bool is_unsigned(const FieldEntry& f) {
    return (f.flags & kFieldUnsigned) != 0;
}
inline bool is_group_member(const FieldEntry& f) {
    return (f.flags & kFieldGroupMember) != 0;
}
inline int optional_number(const FieldEntry& f) {
    return (f.flags >> kOptionalKeyShift) & 0x3F;
}
// Number of array elements of a field: the product of its dimensions in use, 1 for a scalar.
inline int elements(const FieldEntry& f) {
    int n = 1;
    for (int16_t d : f.dims)
        if (d > 0) n *= d;
    return n;
}

struct Dictionary {
    int16_t page_size = 0;
    std::vector<FileDef> files;
    std::vector<RecordEntry> records;
    std::vector<FieldEntry> fields;
    std::vector<SetEntry> sets;
    std::vector<MemberEntry> members;
    std::vector<SortEntry> sorts;
    std::vector<KeyEntry> key_parts;
    std::vector<std::string> record_names;
    std::vector<std::string> field_names;
    std::vector<std::string> set_names;

    // Index of the system record type, or -1.
    int system_record() const {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].fields == -1) return static_cast<int>(i);
        return -1;
    }
    int find_record(const std::string& name) const;  // case-insensitive; -1 if none
    int find_set(const std::string& name) const;
    // Field of record `rec` with this name (case-insensitive), as a field-table index; -1 if none.
    int find_field(int rec, const std::string& name) const;
};

// Serialises the dictionary into the file format above.
std::vector<uint8_t> write_dictionary(const Dictionary& dict);

// Parses a dictionary file image. On failure returns false and sets `error`.
[[nodiscard]] bool read_dictionary(const std::vector<uint8_t>& bytes, Dictionary& dict,
                                   std::string& error);

// Reads NAME.dbd from a path. On failure returns false and sets `error`.
[[nodiscard]] bool load_dictionary_file(const std::string& path, Dictionary& dict,
                                        std::string& error);

}  // namespace orvandel_tool
