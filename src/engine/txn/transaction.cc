// Transactions: d_trbegin, d_trend, d_trabort, d_checkpoint and the logging hooks.
#include "engine/txn/transaction.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/txn/journal.h"
#include "engine/txn/lock_client.h"
#include "engine/txn/taf.h"

namespace {

// An alias: a change made through g is a change to the shared db_global state.
DbGlobal& g = db_global;
CommitHook commit_hook = nullptr;

// Does nothing until a hook is set. A hook that ends the process leaves the files just as they
// stand at step s, which is what makes the places of the calls in d_trend matter.
void step(int s) {
    if (commit_hook != nullptr) commit_hook(s);
}

[[noreturn]] void commit_failed(int status) {
    // A zero status is replaced by DBE_SYSTEM, so the report never carries a success code.
    dberr_code(status != 0 ? status : DBE_SYSTEM, 549, "*** Orvandel error during commit, exiting");
    // abort need not flush stdio buffers, so without these two calls the last messages could be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::abort();
}

// After the commit point: every failure is fatal.
void must(int rc, const char* what, int id) {
    if (rc == 0) return;
    // Taken before the message is printed, so that the code reported is that of the step that
    // failed.
    const int status = db_status;
    std::fprintf(stderr, "Trend, %s failed %s\n", what, g.db_trans_id);
    (void)id;
    commit_failed(status);
}

int add_to_taf(const std::string& name) {
    if (taf_open() != 0) return db_status;
    // On success the TAF is locked and has a free entry. From here each way out has to give up the
    // lock: taf_release on success, taf_unlock when the name can't be added.
    if (taf_access(1) != 0) return db_status;
    if (taf_add(name.c_str()) != 0) {
        // Saved across taf_unlock, which could otherwise replace the reason for the failure.
        const int status = db_status;
        taf_unlock();
        return db_status = status;
    }
    if (taf_release() != 0) return db_status;
    return taf_syncfiles();
}

int remove_from_taf(const std::string& name) {
    // No wait for a free entry, since this call is about to free one.
    if (taf_access(0) != 0) return db_status;
    taf_del(name.c_str());
    if (taf_release() != 0) return db_status;
    return taf_syncfiles();
}

// Ends the transaction's state (steps 6 and 7 of d_trend).
int finish() {
    g.trcommit = 0;
    if (g.trlog_flag) (void)d_trbound();
    g.db_trans_id[0] = '\0';
    // The locks are released even if o_init fails, and the first failure is the one returned.
    int status = o_init();
    if (g.dbopen == 1 && lc_release_transaction_locks() != 0 && status == 0) status = db_status;
    return db_status = status;
}

}  // namespace

void tr_set_commit_hook(CommitHook hook) {
    commit_hook = hook;
}

void tr_step(int s) {
    step(s);
}

int d_trbegin(const char* id) {
    if (db_enter(-2) != 0) return db_status;
    if (read_only()) return dberr_code(DBE_READ_ONLY, 144, nullptr);
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 145, nullptr);
    if (id == nullptr) return dberr_code(DBE_NO_TRANSACTION_ID, 146, nullptr);
    if (trans_active()) return dberr_code(DBE_TRANSACTION_ACTIVE, 147, nullptr);
    // Earlier page changes are flushed while no transaction id is set, ahead of the new overflow
    // state and journal start.
    if (dio_flush() != 0) return db_status;
    if (taf_open() != 0) return db_status;
    if (o_init() != 0) return db_status;
    if (tjf_begin() != 0) return db_status;
    // The id is stored last, so a failure above returns without one. finish and d_trabort end a
    // transaction by emptying this field, so an empty id from the caller is kept as a single
    // blank. A longer id is cut to the size of the field.
    std::snprintf(g.db_trans_id, sizeof g.db_trans_id, "%s", id[0] != '\0' ? id : " ");
    g.trcommit = 0;
    return db_status = 0;
}

int d_trend() {
    if (db_enter(-2) != 0) return db_status;
    if (!trans_active()) return dberr_code(DBE_NO_TRANSACTION, 148, nullptr);
    if (g.db_need_checkpoint) {
        g.db_need_checkpoint = 0;
        (void)lmc_checkpoint(g.lm_user);
    }
    if (g.trlog_flag) (void)d_trmark();
    // Without TRPAGES there is no TAF entry and no message to the lock manager. Pages go home and
    // are synced first and the journal commit comes last, the reverse of the order below. A
    // failure returns with the id still set.
    if (!(g.dboptions & TRPAGES)) {
        if (g.ov_mode && o_update() != 0) {
            std::fprintf(stderr, "Trend, o_update failed %s\n", g.db_trans_id);
            return db_status;
        }
        if (dio_flush() != 0) {
            std::fprintf(stderr, "Trend, dio_flush(2) failed %s\n", g.db_trans_id);
            return db_status;
        }
        if (dio_sync_written() != 0) return db_status;
        if (tjf_save_files() != 0 || tjf_commit() != 0) return db_status;
        return finish();
    }
    // A TAF this account may only read would fail the commit after its commit point, which
    // stops the process: refused before it, with the transaction still active.
    if (taf_writable() != 0) return db_status;
    if (dio_flush() != 0) {
        std::fprintf(stderr, "Trend, dio_flush failed %s\n", g.db_trans_id);
        return db_status;
    }
    step(COMMIT_BEFORE_OVERFLOW_SYNC);
    if (dio_sync_written() != 0) return db_status;
    if (o_flush() != 0) {
        std::fprintf(stderr, "Trend, o_flush failed %s\n", g.db_trans_id);
        return db_status;
    }
    if (tjf_save_files() != 0) return db_status;
    // The last step that may fail with a plain return; after it, errors stop the process.
    if (g.dbopen == 1 && lc_upgrade_intents() != 0) return db_status;

    // Commit point.
    g.trcommit = 1;
    // Kept in a local copy so that the name removed at the end is exactly the one added, whatever
    // happens to the overflow state in between.
    const std::string name = o_taf_name();
    if (lmc_trcommit(g.lm_user, name.c_str()) != 0) commit_failed(db_status);
    must(add_to_taf(name), "taf_add", 672);
    step(COMMIT_AFTER_TAF_ENTRY);
    must(tjf_commit(), "tjf_commit", 673);
    step(COMMIT_AFTER_JOURNAL);
    if (g.db_txtest) (void)dberr_code(DBE_DEBUG, 149, nullptr);
    step(COMMIT_COPYING_HOME);
    must(o_update(), "o_update", 674);
    must(dio_flush(), "dio_flush(2)", 675);
    // This sync has to come before remove_from_taf. If the name left the TAF first, a crash could
    // lose pages not yet on disk, with nothing left to lead recovery to the overflow file.
    must(dio_sync_written(), "dio_flush(2)", 675);
    step(COMMIT_BEFORE_TAF_REMOVE);
    must(remove_from_taf(name), "taf_del", 676);
    if (lmc_trend(g.lm_user) != 0) commit_failed(db_status);
    step(COMMIT_DONE);
    // A nonzero status from finish concerns the cleanup only: the commit is already complete and
    // is not undone by it.
    return finish();
}

int d_trabort() {
    if (db_enter(-2) != 0) return db_status;
    if (g.db_need_checkpoint) {
        (void)lmc_checkpoint(g.lm_user);
        g.db_need_checkpoint = 0;
    }
    if (!trans_active()) return dberr_code(DBE_NO_TRANSACTION, 151, nullptr);
    if (g.dbopen == 1) lc_clear_keeps();
    // A failure here does not stop the abort. The remaining steps still run, and the first nonzero
    // status wins: the journal's, then that of o_init, then that of d_freeall.
    int journal = tjf_abort();
    g.db_trans_id[0] = '\0';
    g.trcommit = 0;
    int status = journal != 0 ? journal : 0;
    if (o_init() != 0 && status == 0) status = db_status;
    dio_pzclr();
    dio_clear();
    dio_ixclear();
    if (g.dbopen == 1 && d_freeall() != 0 && status == 0) status = db_status;
    return db_status = status;
}

int d_checkpoint() {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 152, nullptr);
    // Without a lock manager nobody else can be asked: the checkpoint is taken here.
    const int rc = g.db_multi ? lmc_checkpoint(g.lm_user) : (journal_on() ? tjf_chkpoint() : 0);
    // With neither a lock manager nor a journal rc is 0 and there was nothing to do. On failure
    // db_status is preferred, and rc stands in when db_status is 0.
    if (rc != 0) return dberr_code(db_status != 0 ? db_status : rc, 515, "Checkpoint failed\n");
    return db_status = 0;
}

int d_settjfsize(int n) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 158, nullptr);
    if (n < 0) return dberr_code(DBE_JOURNAL, 206, "Invalid TJF checkpoint limit %d", n);
    constexpr int64_t mib = 1024 * 1024;
    // Zero selects the default; other sizes are brought into the range 1 MiB to 1 GiB. So 500000
    // becomes 1048576, 2000000 is kept, and 2000000000 becomes 1073741824.
    if (n == 0)
        g.tjf_checkpoint_limit = kTjfDefaultLimit;
    else if (n > 1024 * mib)
        g.tjf_checkpoint_limit = 1024 * mib;
    else if (n >= mib)
        g.tjf_checkpoint_limit = n;
    else
        g.tjf_checkpoint_limit = mib;
    return db_status = 0;
}

int d_tron() {
    if (db_enter(-2) != 0) return db_status;
    // With the flag set, d_trend calls d_trmark on entry and finish calls d_trbound; both results
    // are ignored, so logging can't fail a commit.
    g.trlog_flag = 1;
    return 0;
}

int d_troff() {
    if (db_enter(-2) != 0) return db_status;
    g.trlog_flag = 0;
    return 0;
}

int d_trmark() {
    return 0;
}
int d_trbound() {
    return 0;
}
// Accepts the data and returns 0 without recording it.
int d_trlog(int file, int64_t page, const void* data, int size) {
    (void)file;
    (void)page;
    (void)data;
    (void)size;
    return 0;
}
