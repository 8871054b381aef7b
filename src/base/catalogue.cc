// The catalogue's tables (qcatalog) and the conversions between a calling program's numbers of
// the current database and the engine's global indexes.
#include "base/catalogue.h"

#include "base/query_status.h"
#include "engine/io/db_global.h"

CatalogueState qcatalog;

namespace {

// The offset of one of the current database's tables in the merged tables, 0 with no database
// open. The current database is the one qsetdb made current. (An engine call given an explicit
// database number selects that database's tables for the call without making it current.)
int selected_offset(int16_t DbTableEntry::*offset) {
    const DbGlobal& g = db_global;
    if (g.db_table == nullptr || g.no_of_dbs <= 0) return 0;
    int dbn = g.curr_db >= 0 && g.curr_db < g.no_of_dbs ? g.curr_db : 0;
    return g.db_table[dbn].*offset;
}

}  // namespace

int qsetdb(int dbn) {
    if (dbn < 0 || dbn >= db_global.no_of_dbs || db_global.db_table == nullptr)
        return kErrDatabaseNumber;
    db_select(dbn);
    return 0;
}

int qrecref(int i) {
    return i + 10000 - selected_offset(&DbTableEntry::rt_offset);
}

int qrecndx(int n) {
    return n - 10000 + selected_offset(&DbTableEntry::rt_offset);
}

int qsetref(int i) {
    return i + 20000 - selected_offset(&DbTableEntry::st_offset);
}

int qsetndx(int n) {
    return n - 20000 + selected_offset(&DbTableEntry::st_offset);
}

int qfldref(int i) {
    const int rec = db_global.field_table[i].record;
    return (rec - selected_offset(&DbTableEntry::rt_offset)) * 1000 +
           (i - db_global.record_table[rec].first_field);
}

int qfldndx(int n) {
    const int rec = n / 1000 + selected_offset(&DbTableEntry::rt_offset);
    return db_global.record_table[rec].first_field + n % 1000;
}
