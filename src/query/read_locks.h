// Read locks of a select in shared mode.
//
// Before the first row the query asks for the lock state of everything its path reads — the
// set of a member or owner step, the record type of every other step — and keeps one request
// list per user database (qcatalog.qdb_locks) of the items that are still free, each with lock
// type 'r'. qplace_locks places them, qfree_locks releases them, and qchklocks renews them after
// every qlock_limit records of the first record type so that other users may update in between.
// The terminal page prompt releases them while the user reads and takes them again afterwards.
// In one-user and exclusive mode none of this does anything.
#pragma once

#include <cstdint>

// Lock type of the query's requests.
inline constexpr char kReadLock = 'r';

// Step markers (PathStep::state) set while the requests are built: the step's item is locked
// by this query, is read by an earlier step too, or was already locked before the query.
inline constexpr char kStepLockOwn = 'l';
inline constexpr char kStepLockDuplicate = 'd';
inline constexpr char kStepLockHeld = 'L';

// The catalogue was opened in shared mode.
bool qshared_mode();

// Builds the request lists for the path of the current select (qcatalog.qcurrel) and places the
// locks. 0, 14 when memory is short, the status of a failed lock call, or -9 when an interrupt
// ended the wait for the locks.
[[nodiscard]] int qbuild_locks();

// Places the requests (only when they are not held); a refusal because the items are busy is
// retried while no interrupt is set. 0, or the refusal status after releasing what was placed.
[[nodiscard]] int qplace_locks();

// Releases the requests of databases 0 to n - 1 (all user databases when n is 0).
void qfree_locks(int n);

// Counts one record of the first record type; renews the locks when the limit is reached.
// 0 or the status of a failed renewal.
[[nodiscard]] int qchklocks();

// How many records of the first record type may still be passed over, each as if it had been
// counted by qchklocks, before the count reaches the renewal: -1 when there is no limit (not
// shared, or no lock count set). A caller that passes over n records counts them with
// qcount_passed_records, so that the renewal falls on the same record as without passing over.
int64_t qrecords_before_renewal();
void qcount_passed_records(int64_t n);

// Releases the locks and frees every request list (query reset).
void qdrop_locks();
