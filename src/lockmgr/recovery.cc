// Auto-recovery check of the open.
#include "lockmgr/recovery.h"

#include "engine/db_global.h"
#include "engine/errors.h"
#include "lockmgr/taf.h"

// Decides whether an open may go on by scanning the entry names read from the TAF. A named entry
// stops it, through the journal branch before the release or through the second loop after it;
// blank names pass.
int recovery_check() {
    DbGlobal& g = db_global;
    if (taf_open() != 0) return db_status;
    if (taf_access(0) != 0) return db_status;
    const uint16_t version = g.taf_version;
    for (const auto& name : g.taf_names) {
        if (name[0] != '\0' && !g.db_multi && version == kTafVersionJournal) {
            // Leave the TAF untouched: writing it back would change its version word.
            taf_unlock();
            return dberr_code(DBE_NO_LOCK_MANAGER, 98,
                              "Roll forward recovery needed may be needed");
        }
    }
    // Releasing comes before the second scan, so its error return leaves nothing to unlock.
    if (taf_release() != 0) return db_status;
    for (const auto& name : g.taf_names) {
        if (name[0] != '\0') {
            return dberr_code(DBE_TAF_FILE, 99,
                              "the transaction of %s needs auto-recovery, which is not built in",
                              name);
        }
    }
    return 0;
}
