// The catalogue's tables (qcatalog) and the conversions between a calling program's numbers of
// the current database and the engine's global indexes.
#include "base/catalogue.h"

#include "base/query_status.h"
#include "engine/db_global.h"

CatalogueState qcatalog;

namespace {

// The current database's entry: the one qsetdb made current. (An engine call given an explicit
// database number selects that database's tables for the call without making it current.)
const DbTableEntry* selected_table() {
    const DbGlobal& g = db_global;
    if (g.db_table == nullptr || g.no_of_dbs <= 0) return nullptr;
    int dbn = g.curr_db >= 0 && g.curr_db < g.no_of_dbs ? g.curr_db : 0;
    return &g.db_table[dbn];
}

}  // namespace

int qsetdb(int dbn) {
    if (dbn < 0 || dbn >= db_global.no_of_dbs || db_global.db_table == nullptr)
        return kErrDatabaseNumber;
    db_select(dbn);
    return 0;
}

int qrecref(int i) {
    const DbTableEntry* db = selected_table();
    return i + 10000 - (db != nullptr ? db->rt_offset : 0);
}

int qrecndx(int n) {
    const DbTableEntry* db = selected_table();
    return n - 10000 + (db != nullptr ? db->rt_offset : 0);
}

int qsetref(int i) {
    const DbTableEntry* db = selected_table();
    return i + 20000 - (db != nullptr ? db->st_offset : 0);
}

int qsetndx(int n) {
    const DbTableEntry* db = selected_table();
    return n - 20000 + (db != nullptr ? db->st_offset : 0);
}

int qfldref(int i) {
    const DbTableEntry* db = selected_table();
    const int rec = db_global.field_table[i].record;
    return (rec - (db != nullptr ? db->rt_offset : 0)) * 1000 +
           (i - db_global.record_table[rec].first_field);
}

int qfldndx(int n) {
    const DbTableEntry* db = selected_table();
    const int rec = n / 1000 + (db != nullptr ? db->rt_offset : 0);
    return db_global.record_table[rec].first_field + n % 1000;
}
