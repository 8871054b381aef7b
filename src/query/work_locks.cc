/*
 * Locks the sort and group record types of the work database, the last one open, with "x" locks
 * and gives them back. Locking stops at the first failure and may leave one lock held; unlocking
 * asks each type's state first, so it copes with that.
 */
#include "query/work_locks.h"

#include <initializer_list>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "orvandel.h"
#include "query/catalogue.h"

int lock_work_records() {
    const int work_db = db_global.no_of_dbs - 1;
    if (qsetdb(work_db) != 0) return dberr_code(DBE_INVALID_DATABASE, 4041, nullptr);
    for (int rec : {qcatalog.qsortrec, qcatalog.qgruprec}) {
        const int status = d_reclock(rec, "x", work_db);
        if (status != 0) return status;
    }
    return 0;
}

void unlock_work_records() {
    // With no database open the index below would be -1.
    if (db_global.no_of_dbs <= 0) return;
    const int work_db = db_global.no_of_dbs - 1;
    if (qsetdb(work_db) != 0) return;
    for (int rec : {qcatalog.qsortrec, qcatalog.qgruprec}) {
        char state = 'f';
        if (d_reclstat(rec, &state, work_db) == 0 && state != 'f') (void)d_recfree(rec, work_db);
    }
}
