// Transactions: begin, commit, abort and checkpoint.
//
// Commit order (d_trend with option 2, the default), with the invariants it keeps:
//   1. changed pages that existed before the transaction are written to the overflow file, new
//      pages and nothing else to the database files; the changed page-zero headers are saved in
//      the overflow file (dio_flush);
//   2. o_flush writes the overflow file's descriptors, bitmaps and index pages and syncs it; the
//      database files that received new pages are synced as well;
//   3. shared mode: intent locks (i) are upgraded to write locks (w);
//   4. commit point: the lock manager is told the overflow file's name (lmc_trcommit), the name
//      enters the TAF and the TAF is synced, then (option 256) the journal's COMMIT entry is
//      appended and the journal synced; from here on a crash is completed by auto-recovery,
//      and any failure stops the process ("*** Orvandel error during commit, exiting", id 549);
//   5. the saved pages are copied home (o_update, then a flush straight to the database files),
//      every written file is synced, and only then the name leaves the TAF (synced again);
//   6. the transaction id is cleared, the overflow state reset and (shared mode) the locks are
//      released or, for kept ones, downgraded to read locks.
// Before the commit point a failure leaves the transaction active and the database files as they
// were (new pages beyond the old end of a file excepted, which nothing refers to).
#pragma once

// Steps of a commit at which the test hook is called (crash tests stop the process there).
enum CommitStep : int {
    COMMIT_BEFORE_OVERFLOW_SYNC = 1,  // pages saved, overflow file not yet flushed and synced
    COMMIT_AFTER_TAF_ENTRY = 2,       // the TAF names the overflow file, journal COMMIT not yet
    COMMIT_COPYING_HOME = 3,          // copy home begins (the cache callback sees each page)
    COMMIT_BEFORE_TAF_REMOVE = 4,     // everything home and synced, TAF entry still there
    COMMIT_DONE = 5,                  // TAF entry removed
    COMMIT_AFTER_JOURNAL = 6,         // journal COMMIT appended and synced, nothing home yet
    COMMIT_IN_JOURNAL_APPEND = 7,     // journal entries written, its header not yet updated
};
using CommitHook = void (*)(int step);
void tr_set_commit_hook(CommitHook hook);
// Calls the hook (for the steps inside other components).
void tr_step(int step);

// Shared-mode parts of commit and abort, in the lock client (lock_requests.cc).
[[nodiscard]] int lc_upgrade_intents();
[[nodiscard]] int lc_release_transaction_locks();
void lc_clear_keeps();
