// q_open and q_close (kestrune.h): a session of the query side. The query floor opens the
// databases, the work files and the catalogue (query/open_close.h); the driver then installs the
// statement-file runner the floors below reach through session_state.run_file, and runs the
// start-up statement file of every user database. Closing releases the front end's macros and
// HELP text before the query floor closes everything else.
#include "base/session.h"

#include <cstdlib>
#include <string>

#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "driver/statement_file.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "lang/help.h"
#include "lang/macros.h"
#include "query/catalogue.h"
#include "query/open_close.h"
#include "query/query_free.h"

namespace {

// Runs name.qif of every user database (in its dictionary directory unless QRFPATH is set).
// A start-up file that ends with END ends the program, as END typed at the prompt would.
void run_startup_files() {
    CatalogueState& c = qcatalog;
    for (int dbn = 0; dbn < c.user_dbs; ++dbn) {
        const DbTableEntry& db = db_global.db_table[dbn];
        std::string name;
        if (session_state.qrfpath[0] == '\0' && db.path[0] != '\0')
            name = std::string(db.path) + db.name + ".qif";
        else
            name = std::string(db.name) + ".qif";
        const int result = q_batch(name.c_str());
        if (result == -1) {
            q_close();
            std::exit(0);
        }
        if (q_status == kErrQrfNotFound) {
            q_status = 0;
            continue;
        }
        if (q_status > 0) break;
    }
}

}  // namespace

extern "C" int q_open(const char* dbnames, char mode) {
    if (qcatalog.opened) q_close();
    session_state.run_file = q_batch;
    if (const int status = qopen_session(dbnames, mode); status != 0) return status;
    if (q_status <= 0 && qcatalog.user_dbs > 0) run_startup_files();
    // The open has succeeded. A statement of a start-up file may have left an engine outcome in
    // db_status; its failure is reported through q_status, so the result is 0.
    (void)qsetdb(0);
    qdbalist_clear();
    return 0;
}

extern "C" int q_close(void) {
    qmacfree();   // macros and the last HELP answer live in blocks of the checked allocator,
    qhelpfree();  // which the close releases
    return qclose_session();
}
