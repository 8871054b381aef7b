// Dictionary files (.dbd) and the merged runtime tables built from them.
//
// Dictionary file, all integers little-endian int16:
//
//   OFFSET          SIZE              DESCRIPTION
//        0             6              "V3.00" and a NUL (compared as a NUL-terminated string)
//        6             2              page size
//        8             2              Size_ft   files
//       10             2              Size_rt   record types
//       12             2              Size_fd   fields
//       14             2              Size_st   sets
//       16             2              Size_mt   set members
//       18             2              Size_srt  sort fields
//       20             2              Size_kt   compound-key components
//       22   Size_ft x 1038           file table:   name[1026] desc status type slots slot_size
//                                                    page_size flags
//     then   Size_rt x   12           record table: file length data first_field fields flags
//     then   Size_fd x   20           field table:  key type length dims[3] keyfile keyno offset
//                                                    record flags
//     then   Size_st x   12           set table:    order owner owner_ptr members member_count
//                                                    flags
//     then   Size_mt x    8           member table: record member_ptr sort_fields sort_count
//     then   Size_srt x   4           sort table:   field set
//     then   Size_kt x    8           key table:    key field offset sort
//     then   text                     record, field and set names, one per line (query side)
//
// Every number inside the tables is relative to its own dictionary; inittab adds the database's
// offsets while merging, so that every table entry in db_global holds global indexes. Before a
// dictionary is merged every cross-reference and every slot geometry is checked, so no later
// table walk can leave a table or a page: a dictionary that fails a check is refused with -21.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/io/db_global.h"

inline constexpr int size_compat = 1;
extern const char* const compat_dbd[size_compat];

// A dictionary image as its file holds it: the tables (numbers relative to the dictionary) and
// the record, field and set names. This is the one codec of the format; the engine's open, and
// every program that reads or writes dictionaries, go through it.
struct DictionaryImage {
    int16_t page_size = 0;
    std::vector<FileEntry> files;  // desc -1, status closed
    std::vector<RecordEntry> records;
    std::vector<FieldEntry> fields;
    std::vector<SetEntry> sets;
    std::vector<MemberEntry> members;
    std::vector<SortEntry> sorts;
    std::vector<KeyEntry> keys;
    std::vector<std::string> record_names;
    std::vector<std::string> field_names;
    std::vector<std::string> set_names;
};

// Decodes a whole dictionary image with the checks every dictionary passes before it is merged,
// and its names section (at least one name per record type, field and set, none longer than 32
// characters). On a fault returns false and describes it in *why.
[[nodiscard]] bool dbd_decode(const unsigned char* data, size_t size, DictionaryImage* image,
                              std::string* why);
// The file image of a dictionary: header, tables and names (one per line).
std::vector<unsigned char> dbd_encode(const DictionaryImage& image);

// Parses the open list into new DbTableEntry entries (see initdbt in dictionary.cc).
[[nodiscard]] int initdbt(const char* names);
// Reads the dictionaries of the databases added by initdbt and merges them.
[[nodiscard]] int inittab();

// Grows (or creates) the block at *table from old_size to new_size bytes, zero-filling the new
// part (-904, id 153).
[[nodiscard]] int alloc_table(void** table, size_t new_size, size_t old_size);
// Removes entries first..last of a table of count entries (-49 id 154, -901 id 155, -904 id 156).
// The block is freed when nothing remains.
[[nodiscard]] int free_table(void** table, int first, int last, int count, size_t entry_size);

template <typename T>
[[nodiscard]] inline int alloc_table(T** table, size_t new_size, size_t old_size) {
    void* p = *table;
    int rc = alloc_table(&p, new_size, old_size);
    *table = static_cast<T*>(p);
    return rc;
}
template <typename T>
[[nodiscard]] inline int free_table(T** table, int first, int last, int count) {
    void* p = *table;
    int rc = free_table(&p, first, last, count, sizeof(T));
    *table = static_cast<T*>(p);
    return rc;
}

// Caller numbers -> global indexes of the current database (-3 id 402, -2 id 400, -5 id 401).
[[nodiscard]] int nrec_check(int rec, int* index, RecordEntry** entry);
[[nodiscard]] int nset_check(int set, int* index, SetEntry** entry);
[[nodiscard]] int nfld_check(int fld, int* rec_index, int* fld_index, RecordEntry** rec_entry,
                             FieldEntry** fld_entry);
