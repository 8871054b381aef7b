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
//           records x 12    record table    (RecordDef)
//           fields x 20     field table     (FieldDef)
//           sets x 12       set table       (SetDef)
//           members x 8     member table    (MemberDef)
//           sorts x 4       sort table      (SortDef)
//           keyparts x 8    key table       (KeyPartDef)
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

struct FileDef {
    std::string name;
    char type = 'd';  // 'k' key file, 'd' data file
    int16_t slots_per_page = 0;
    int16_t slot_size = 0;
    int16_t page_size = 0;
    int16_t flags = 0;
};

struct RecordDef {
    int16_t file = 0;
    int16_t length = 0;
    int16_t data_offset = 0;
    int16_t first_field = 0;
    int16_t field_count = 0;  // -1 marks the system record
    int16_t flags = 0;
};

struct FieldDef {
    char key_kind = 'n';
    char type = 'c';
    int16_t length = 0;
    int16_t dims[kMaxDimensions] = {0, 0, 0};
    int16_t key_file = 0;
    int16_t key_number = 0;
    int16_t offset = 0;  // compound key: index of its first key part
    int16_t record = 0;
    int16_t flags = 0;

    bool is_key() const { return key_kind != 'n'; }
    bool is_unique() const { return key_kind == 'u'; }
    bool is_unsigned() const { return (flags & kFieldUnsigned) != 0; }
    bool is_group_member() const { return (flags & kFieldGroupMember) != 0; }
    int optional_number() const {
        return (static_cast<uint16_t>(flags) >> kOptionalKeyShift) & 0x3F;
    }
    int elements() const {
        int n = 1;
        for (int16_t d : dims)
            if (d > 0) n *= d;
        return n;
    }
};

struct SetDef {
    int16_t order = 'l';
    int16_t owner = 0;
    int16_t owner_offset = 0;
    int16_t first_member = 0;
    int16_t member_count = 0;
    int16_t flags = 0;
};

struct MemberDef {
    int16_t record = 0;
    int16_t member_offset = 0;
    int16_t first_sort = 0;
    int16_t sort_count = 0;
};

// A sort field of a set's member: the engine's entry as it stands (field, set).
using SortDef = SortEntry;

struct KeyPartDef {
    int16_t key_field = 0;
    int16_t component = 0;
    int16_t offset = 0;
    int16_t direction = 'a';
};

struct Dictionary {
    int16_t page_size = 0;
    std::vector<FileDef> files;
    std::vector<RecordDef> records;
    std::vector<FieldDef> fields;
    std::vector<SetDef> sets;
    std::vector<MemberDef> members;
    std::vector<SortDef> sorts;
    std::vector<KeyPartDef> key_parts;
    std::vector<std::string> record_names;
    std::vector<std::string> field_names;
    std::vector<std::string> set_names;

    // Index of the system record type, or -1.
    int system_record() const {
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].field_count == -1) return static_cast<int>(i);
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
