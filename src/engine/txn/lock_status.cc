// The lock client's status calls (the lock state of a record type, set or key field), the lock
// time-out and the sleep of the retries.
#include <sys/select.h>

#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/txn/lock_client.h"
#include "engine/txn/lock_client_internal.h"

using namespace lock_client_internal;

// A record type in a static file reports 's', since item_descriptor refuses to lock it and its
// descriptor would say nothing useful. With dbopen 2 the answer is 'f', as no locks are taken
// then.
int d_reclstat(int rec, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri = 0;
    if (nrec_check(rec, &ri, nullptr) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    if (g.dbopen == 2)
        *status = 'f';
    else if (g.file_table[g.record_table[ri].file].flags & STATIC_FILE)
        *status = 's';
    else
        *status = g.rec_locks[ri].state;
    return db_status;
}

int d_setlstat(int set, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si = 0;
    if (nset_check(set, &si, nullptr) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    *status = g.dbopen == 2 ? 'f' : g.set_locks[si].state;
    return db_status;
}

int d_keylstat(int fld, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int fi = 0;
    if (key_field_item(fld, 108, &fi) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    if (g.dbopen == 2)
        *status = 'f';
    else if (g.file_table[g.field_table[fi].keyfile].flags & STATIC_FILE)
        *status = 's';
    else
        *status = g.key_locks[fi].state;
    return db_status;
}

int d_timeout(int seconds) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 90, nullptr);
    // The manager is told first, so lock_timeout keeps its old value if the call fails. send_lock
    // also uses that value to limit its waits on a full queue: 10 seconds with a retry sleep of 2
    // allow 5 retries.
    if (g.session_active && lmc_settime(g.lm_user, seconds) != 0) return system_failure(499);
    g.lock_timeout = seconds;
    return db_status = 0;
}

// Negative parts count as 0, and whole seconds are carried out of the microseconds, which select
// expects below a million: 1 and 2500000 become 3 seconds and 500000 microseconds. A signal can
// end the wait early.
int orvan_sleep(long seconds, long microseconds) {
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    seconds += microseconds / 1000000;
    microseconds %= 1000000;
    timeval tv{seconds, static_cast<suseconds_t>(microseconds)};
    (void)select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
}
