// Key-driven access of a select's first record type, and the read-lock settings.
//
// qkeychk and ck_com_key decide whether a field (or a list of order-by fields) can be read in
// order through a key of the path's first record type: a plain key field, the key group whose
// member it is, or a compound key that begins with it. qscaninit turns the first step into a
// key scan. Key conditions (qkey_check) are collected by the statement actions for where-clause
// predicates that compare such a field with literals; the plan picks one to narrow the scan.
// q_lockcount (kestrune.h) sets how many records of the first record type are read between
// renewals of the read locks.
#pragma once

#include <cstdint>

#include "base/value.h"

// Condition codes of a key condition (bit set for ranges).
inline constexpr int32_t kKeyLowerBound = 8;
inline constexpr int32_t kKeyLowerInclusive = 4;
inline constexpr int32_t kKeyUpperBound = 2;
inline constexpr int32_t kKeyUpperInclusive = 1;
inline constexpr int32_t kKeyLikePrefix = 16;
inline constexpr int32_t kKeyLikeWildcard = 1;
inline constexpr int32_t kKeyInList = 32;
inline constexpr int32_t kKeyEqual = 48;

// One key condition of the where clause.
struct KeyCondition {
    KeyCondition* next;
    int32_t key_field;       // global index of the key field that drives the scan
    int32_t compared_field;  // global index of the field the predicate compares
    int32_t code;            // condition code above
    QueryValue* first;   // lower bound, equality value, LIKE pattern, or the IN list's first value
    QueryValue* second;  // upper bound
    void* in_list;       // IN list of the predicate (code 32), borrowed
};

// State of key access and read locks.
struct KeyAccessState {
    char scanorder = 'a';              // 'a' ascending, 'd' descending: order the scan must deliver
    char scandir = 'n';                // 'n' d_keynext, 'p' d_keyprev
    int firstkey = 0;                  // 1 until the scan has taken its first key
    int quseoptkey = 0;                // optional keys may drive a scan
    int32_t qlock_limit = 0;           // records between lock renewals; 0 no limit
    int32_t lock_count = 0;            // records since the last renewal
    int32_t files_locked = 0;          // the query's read locks are held
    bool released_for_prompt = false;  // the page prompt released locks its answer takes again
    KeyCondition* qkey_check = nullptr;  // key conditions of the current where clause
};

extern KeyAccessState qkeyaccess;

// Whether compound key `key` (a global field index) stores its first component descending.
[[nodiscard]] bool qkey_first_descending(int32_t key);

// The key field (global index) through which field can drive a scan of the first record type of
// qcatalog.qcurrel, or -1. May set scanorder (compound key component direction).
int32_t qkeychk(int32_t field);
// The key that delivers the fields of list in order (a descending field given as its one's
// complement), checking directions when direction_flag is set; or -1.
int32_t ck_com_key(const int32_t* fields, int count, int direction_flag);
// Makes the first step of qcatalog.qcurrel a key scan on key_field in order ('a' or 'd').
void qscaninit(int32_t key_field, char order);
