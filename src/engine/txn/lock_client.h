// The lock client: the engine's side of shared operation.
//
// Applications lock record types, sets and key fields (d_lock, d_reclock, d_setlock, d_keylock);
// the client turns each into locks on the database files behind it (a record type: its data
// file and the key files of its keys; a set: its owner's and members' data files; a key field:
// its key file), sends one combined request to the lock manager (lock_manager.h), keeps per-file
// lock counts in db_global (group 15), discards cached pages of files other processes changed,
// and releases or downgrades file locks again.
//
// Per file: read count (n > 0 descriptors hold r, -1 a w lock, -2 an i lock, 0 none), exclusive
// count, keep count, lock-manager file id. A file is released to the lock manager only when no
// descriptor needs it any more; an exclusive lock is downgraded, not released, while read locks
// on the same file remain.
//
// With the database open exclusively (or in one-user mode) the lock and free calls succeed at
// once without doing anything and the status calls answer 'f'.
//
// Inside a transaction (transaction.h) w, i and k locks are accepted; the commit upgrades i to w,
// and releases every lock (a kept one is downgraded to r).
//
// This header is the whole interface the engine's open and close use: lc_open_files brings the
// TAF, the lock-manager session and the recovery of pending commits, and the overflow file's
// set-up; lc_close_overflow and lc_close_taf close them again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/io/db_global.h"

// ---- lock-manager calls (each returns 0 or a status it has reported) -------------------------
[[nodiscard]] int lmc_login(const char* lockmgr, const char* userid, int* user);
int lmc_logout(int user);
[[nodiscard]] int lmc_dbopen(int user, const unsigned char* request, size_t length,
                             unsigned char* reply, size_t reply_size);
[[nodiscard]] int lmc_lock(int user, const unsigned char* request, size_t length,
                           unsigned char* reply, size_t reply_size);
[[nodiscard]] int lmc_free(int user, const unsigned char* list, size_t length);
[[nodiscard]] int lmc_dbclose(int user, const unsigned char* list, size_t length);
[[nodiscard]] int lmc_recovered(int user);
[[nodiscard]] int lmc_recovery_failed(int user);
[[nodiscard]] int lmc_settime(int user, int seconds);
[[nodiscard]] int lmc_checkpoint(int user);
[[nodiscard]] int lmc_trcommit(int user, const char* name);
[[nodiscard]] int lmc_trend(int user);

// ---- open and close ---------------------------------------------------------------------------
// After the cache exists, for the files first_file .. size_ft - 1 just added: opens the TAF;
// multi-user: the session (initses, which recovers what the lock manager demands); single-user:
// the recovery check unless open_letter is 'c' ('c' still completes a pending commit first, or
// refuses read-only); then the overflow file's set-up (o_setup). 0 or the reported status.
[[nodiscard]] int lc_open_files(int first_file, char open_letter);
// At close: the overflow file (its descriptors follow the file table, which the close changes),
// and the TAF.
void lc_close_overflow();
void lc_close_taf();
// Builds (or, after d_iopen, extends) the per-file lock arrays and the descriptors of every
// record type, set and key field, keeping the state of the ones that existed.
[[nodiscard]] int bld_lock_tables();
// Frees every lock table and buffer of the client.
void free_lock_tables();
// A routine run right after this process logged into the lock manager and before any file is
// registered with it: a program creates here the files that only the holder of its user id may
// touch (the query side's work files), so that a login refused (the id in use) touches none. A
// non-zero status fails the open. Null: none.
using SessionStartHook = int (*)();
void lc_set_session_start_hook(SessionStartHook hook);
// Session start for the files first_file .. size_ft - 1: logs in when needed, registers the
// files with the lock manager and stores their ids. On failure nothing of it is left.
[[nodiscard]] int initses(int first_file);
// Before database dbn's tables are freed (-1: all): releases its files' locks, closes them in
// the lock manager and, when everything closes, logs out. Returns the first failure.
int termses(int dbn);
// Releases and closes the files first_file .. size_ft - 1 in the lock manager (a failed d_iopen).
int termses_files(int first_file);
// After database closed (its former table entry) was removed: the lock tables follow.
[[nodiscard]] int lock_tables_after_close(const DbTableEntry& closed);
