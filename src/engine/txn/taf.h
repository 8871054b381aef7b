// The transaction activity file (TAF): the names of overflow files whose transactions reached
// their commit point but whose pages may not all be home yet.
//
// File "orvan.taf" in the DBTAF directory (DBWDIR applied), shared by all users, little-endian:
//
//   OFFSET        SIZE          DESCRIPTION
//        0           2          version word: 0x3EAF current; 0x2EAF written while option 256
//                               (journal) is set; 0x1EAF old layout without the time field
//        2           4          creation time, seconds since the epoch (absent in 0x1EAF)
//        6    5 x 1028          five entries:
//                                 +0     2  check = 0xBEEF + sum of the name bytes before the NUL
//                                 +2  1025  overflow-file name, NUL-terminated ("" = free)
//                                 +1027  1  padding
//
// An entry whose check does not match (or whose name has no NUL) is emptied with the note
// "Note:  TAF entry #n is corrupt, skipping" (n from 1). A 0x1EAF file is read without the time
// field and written back as 0x3EAF. A file of length 0 (created, never written) counts as new.
// In multi-user mode the first 5140 bytes are held with lockf while the file is used.
//
// The in-memory copy (version, time, five names) lives in db_global group 4.
#pragma once

#include <cstdint>

inline constexpr uint16_t kTafVersion = 0x3EAF;
inline constexpr uint16_t kTafVersionJournal = 0x2EAF;
inline constexpr uint16_t kTafVersionOld = 0x1EAF;
inline constexpr int kTafNameSize = 1025;
inline constexpr int kTafEntrySize = 1028;
inline constexpr int kTafHeaderSize = 6;
inline constexpr int kTafOldHeaderSize = 2;
inline constexpr int kTafLockLength = 5140;
inline constexpr int kTafFileSize = kTafHeaderSize + 5 * kTafEntrySize;  // 5146
inline constexpr uint16_t kTafCheckBase = 0xBEEF;
inline constexpr int taf_delay = 5;  // seconds taf_access(1) waits for a free entry

// Check word of an entry name.
uint16_t taf_check(const char* name);

// Opens the TAF (creating it when missing); reads it under its lock. 0 or the reported status.
// With the read-only option a missing TAF is not created: nothing is pending, taf_fd stays -1.
[[nodiscard]] int taf_open();
[[nodiscard]] int taf_lock();
void taf_unlock();
// Locks and reads the TAF; with wait, waits (unlocked) until an entry is free.
[[nodiscard]] int taf_access(int wait);
// Writes the TAF back (not with the read-only option) and unlocks it.
[[nodiscard]] int taf_release();
[[nodiscard]] int taf_add(const char* name);
void taf_del(const char* name);
void taf_close();
[[nodiscard]] int taf_syncfiles();
// 0, or -907 (reported) when this account could open the TAF for reading only.
[[nodiscard]] int taf_writable();
// Writes version, time and the five entries with their checks, then commit_file.
[[nodiscard]] int write_files();
