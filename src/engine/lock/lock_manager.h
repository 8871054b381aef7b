// The lock manager: which process may lock which database file, and how.
//
// It has no process of its own: every operation runs in the calling process on the tables of the
// lock-table file (lock_table.h), under the table mutex, which it takes first and releases before
// returning; a waiting l_lock gives the mutex up only while it sleeps on its own condition
// variable. Files are whole data or key files, known across processes by inode and device.
//
// Request and reply buffers (native integers; the first four bytes of a request are not read):
//   open request   +4 int16 n, +6 int16 mode ('s'/'x'), then per file +8+16k inode, +16+16k device
//   open reply     +0 int16 status, +2 char[1026] commit name (status -5), +1028 int16 action
//                  (0 roll forward, 1 recovery check, 2 nothing), +1030 int16 n, +1032+2k file id
//   lock request   +4 int16 n, then per entry +6+4k uint16 file id, +8+4k uint16 lock type
//   lock reply     +0 int16 status, +4 int32 sequence counter, +8 int16 n, then per file
//                  +12+8k uint16 file id, +16+8k uint32 sequence before the last grant
//                  (status -5: the commit name at +12)
//   file list      +4 int16 n, then +6+2k uint16 file id
// Every length is checked against the buffer before anything is read or written.
//
// Reply statuses: 0 granted, -1 unexpected TAF state, -2 refused (exclusive conflict, full file
// table, a wait that would deadlock), -3 timed out, -4 too few free queue entries, -5 a dead
// process's commit must be recovered first, -7 take a checkpoint first.
//
// Grants follow the order of the queues: a waiting request takes its files in file order and
// stops at the first it cannot have now (its state, or an earlier request queued on it), so a
// request never passes one queued before it on a file, and no two waiting requests can each hold
// what the other waits for.
//
// The return value of each call is 0, the failure of the table mutex (-901, reported), or -926
// when the call found the tables damaged (reported with how to rebuild them).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kLockReplyGranted = 0;
inline constexpr int kLockReplyTafState = -1;
inline constexpr int kLockReplyRefused = -2;
inline constexpr int kLockReplyTimedOut = -3;
inline constexpr int kLockReplyQueueFull = -4;
inline constexpr int kLockReplyRecover = -5;
inline constexpr int kLockReplyCheckpoint = -7;

inline constexpr size_t kOpenReplyHeader = 1032;  // open reply bytes before the file ids
inline constexpr size_t kLockReplyHeader = 12;    // lock reply bytes before the file list
inline constexpr size_t kOpenRequestHeader = 8;
inline constexpr size_t kLockRequestHeader = 6;  // + 4 per entry (the length passed adds 2)
inline constexpr size_t kFileListHeader = 6;     // + 2 per file
inline constexpr int kOpenActionRollForward = 0;
inline constexpr int kOpenActionCheck = 1;
inline constexpr int kOpenActionNothing = 2;

[[nodiscard]] int l_dbopen(int user, const unsigned char* request, size_t length,
                           unsigned char* reply, size_t reply_size);
[[nodiscard]] int l_lock(int user, const unsigned char* request, size_t length,
                         unsigned char* reply, size_t reply_size);
[[nodiscard]] int l_freelock(int user, const unsigned char* list, size_t length);
[[nodiscard]] int l_dbclose(int user, const unsigned char* list, size_t length);
[[nodiscard]] int l_closeuser(int user);
[[nodiscard]] int l_trcommit(int user, const char* name);
[[nodiscard]] int l_trend(int user);
[[nodiscard]] int l_settime(int user, int seconds);
[[nodiscard]] int l_recovered(int user);
[[nodiscard]] int l_recfail(int user);
[[nodiscard]] int l_force_chkpoint(int user);

// Logs a user out of the tables (the table mutex is held by the caller).
void logout_user(int user);
