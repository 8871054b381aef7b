// Row interface for calling programs: q_nextval and q_nextrow.
//
// Rows are available from a select that d_query left open because the output is set to none.
// Each call fetches the next row; at the end of the rows the query is reset and -9 returned.
// Without an open select the calls report 45 ("no selections made yet").
#include <cstring>

#include "engine/db_global.h"
#include "eval/values.h"
#include "kestrune.h"
#include "lang/query_structs.h"
#include "output/page_text.h"
#include "output/row_format.h"
#include "query/catalogue.h"
#include "query/plan.h"
#include "query/run_loop.h"
#include "shell/query_status.h"

namespace {
constexpr int32_t kNoSelection = 45;
constexpr int32_t kNoMoreRows = -9;

// Fetches the next row of the open select: 0, or the final status after the query was reset.
int next_row() {
    if (!qrun.open) return q_status = kNoSelection;
    const int saved_db = db_global.curr_db;
    const int r = qfetch();
    if (r != 0) {
        (void)qreset(r);
        return q_status = r;
    }
    if (saved_db >= 0) (void)qsetdb(saved_db);
    return q_status = 0;
}
}  // namespace

extern "C" int q_nextrow(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (next_row() != 0) return q_status;
    qfmtrow();
    if (buffer != nullptr && size > 0) {
        std::size_t n = std::strlen(output_texts.qrowtxt);
        if (n > size - 1) n = size - 1;
        std::memcpy(buffer, output_texts.qrowtxt, n);
        if (n < size - 1) buffer[n++] = '\n';
        buffer[n] = '\0';
    }
    return q_status = 0;
}

extern "C" int q_nextval(int32_t* count, struct ExternalValue* values) {
    if (count != nullptr) *count = 0;
    if (next_row() != 0) return q_status;
    const int32_t n = qquery.qcol_count;
    if (count != nullptr) *count = n;
    if (values != nullptr) {
        for (int32_t i = 0; i < n; ++i) to_external(&qcatalog.qcol_list[i].value, &values[i]);
    }
    return q_status = 0;
}
