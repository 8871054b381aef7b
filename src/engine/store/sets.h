// Sets: the owner/member linkage kept inside the records, set currency and set navigation.
//
// Set pointer, in each owner record at the set's owner-pointer offset (SetEntry.owner_ptr):
//
//   OFFSET SIZE DESCRIPTION
//        0    8 member count (int64)
//        8    8 first member (DB_ADDR)
//       16    8 last member (DB_ADDR)
//       24    4 set update timestamp (uint32; only for a timestamped set)
//
// Member pointer, in each member record at the member entry's offset (MemberEntry.member_ptr):
//
//   OFFSET SIZE DESCRIPTION
//        0    8 owner (DB_ADDR; null: the record is not connected)
//        8    8 previous member (DB_ADDR)
//       16    8 next member (DB_ADDR)
//
// Invariants: the members of one owner form a doubly linked list from first to last, each
// member's owner field names that owner, and count is their number.
//
// Set order characters (SetEntry.order): 'f' new members first, 'l' last, 'n' after the current
// member (first when there is none), 'a' / 'd' ascending / descending by the member type's sort
// fields (SortEntry), a new member going after the members that sort equal.
#pragma once

#include <cstdint>

#include "engine/io/db_global.h"

inline constexpr int kSetPointerSize = 24;
inline constexpr int kSetStampOffset = 24;
inline constexpr int kMemberPointerSize = 24;

inline constexpr char SET_ORDER_FIRST = 'f';
inline constexpr char SET_ORDER_LAST = 'l';
inline constexpr char SET_ORDER_NEXT = 'n';
inline constexpr char SET_ORDER_ASCENDING = 'a';
inline constexpr char SET_ORDER_DESCENDING = 'd';

struct SetPointer {
    int64_t count;
    DB_ADDR first;
    DB_ADDR last;
    uint32_t timestamp;  // 0 unless the set is timestamped
};

struct MemberPointer {
    DB_ADDR owner;
    DB_ADDR prev;
    DB_ADDR next;
};

// Size of the set pointer of global set `set` (24, or 28 with set timestamps).
int set_pointer_size(int set);
// The member entry of global record type rec in global set `set`, or -1.
int member_index(int set, int rec);

// Copies the member pointer of record image `rec` for global set `set` (the record's type must
// be a member type: -19, id 340).
[[nodiscard]] int r_gmem(int set, const unsigned char* rec, MemberPointer* memptr);
// Copies the set pointer of owner record image `rec` (owner type check: -18, id 341).
[[nodiscard]] int r_gset(int set, const unsigned char* rec, SetPointer* setptr);
// Stores a member or set pointer back into a record image (same checks as above).
[[nodiscard]] int r_pmem(int set, unsigned char* rec, const MemberPointer& memptr);
[[nodiscard]] int r_pset(int set, unsigned char* rec, const SetPointer& setptr);
// Makes dba the current member of global set `set`: the record must be connected (-16, id 346);
// its owner becomes the current owner; timestamps are refreshed.
[[nodiscard]] int r_smem(const DB_ADDR* dba, int set);
