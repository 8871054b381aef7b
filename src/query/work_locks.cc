#include "query/work_locks.h"

#include <initializer_list>

#include "engine/db_global.h"
#include "engine/errors.h"
#include "orvandel.h"
#include "query/catalogue.h"

// The lock client's calls, resolved when it is linked in.
extern "C" {
int d_reclock(int rec, const char* lock_type, int dbn) __attribute__((weak));
int d_reclstat(int rec, char* status, int dbn) __attribute__((weak));
int d_recfree(int rec, int dbn) __attribute__((weak));
}

int lock_work_records() {
    if (d_reclock == nullptr) return dberr_code(DBE_NO_LOCK_MANAGER, 4040, "record locks are not built in");
    const int work_db = db_global.no_of_dbs - 1;
    if (qsetdb(work_db) != 0) return dberr_code(DBE_INVALID_DATABASE, 4041, nullptr);
    for (int rec : {qcatalog.qsortrec, qcatalog.qgruprec}) {
        const int status = d_reclock(rec, "x", work_db);
        if (status != 0) return status;
    }
    return 0;
}

void unlock_work_records() {
    if (d_reclstat == nullptr || d_recfree == nullptr || db_global.no_of_dbs <= 0) return;
    const int work_db = db_global.no_of_dbs - 1;
    if (qsetdb(work_db) != 0) return;
    for (int rec : {qcatalog.qsortrec, qcatalog.qgruprec}) {
        char state = 'f';
        if (d_reclstat(rec, &state, work_db) == 0 && state != 'f') (void)d_recfree(rec, work_db);
    }
}
