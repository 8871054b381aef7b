// What a calling program may ask beside the rows: q_colinfo tells the heading and display format
// of a column of the open select, q_splitdate turns a date value into year, month and day under
// the current date mode, q_errmsg gives the text of a query error number, q_endselect ends an
// open select before its last row. Together with q_nextval they let a program keep a value's
// kind (a date, a money amount) without reading the row text.
#include "base/catalogue.h"
#include "base/qerrmsg.h"
#include "base/query_structs.h"
#include "kestrune.h"
#include "output/dates.h"
#include "query/path_walk.h"
#include "query/run_loop.h"

extern "C" int q_colinfo(int32_t n, KestruneColumnInfo* info) {
    // Only a look: q_status, which the run loop reads between rows, is left as it stands.
    if (!qrun.open) return kErrNoSelection;
    if (n < 0 || n >= qquery.qcol_count || info == nullptr) return KESTRUNE_NO_MORE_ROWS;
    const SelectColumn& c = qcatalog.qcol_list[n];
    info->heading = c.heading != nullptr ? c.heading : "";
    info->format = c.format.type;
    info->width = c.format.width;
    info->decimals = c.format.decimals;
    return 0;
}

extern "C" void q_splitdate(int64_t value, int32_t* year, int32_t* month, int32_t* day) {
    int32_t m = 0, d = 0, y = 0, weekday = 0;
    qcdate(value, &m, &d, &y, &weekday);
    if (year != nullptr) *year = y;
    if (month != nullptr) *month = m;
    if (day != nullptr) *day = d;
}

extern "C" const char* q_errmsg(int status) {
    return status > 0 ? qerrtext(status) : nullptr;
}

extern "C" int q_endselect(void) {
    if (qrun.open) (void)qreset(0);
    return 0;
}
