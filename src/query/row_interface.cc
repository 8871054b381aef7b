// Row interface for calling programs: q_nextval and q_nextrow.
//
// Rows are available from a select that d_query left open because the output is set to none.
// Each call fetches the next row; at the end of the rows the query is reset and -9 returned.
// With break calculations a break row comes as its own call, with status -11: q_nextval gives the
// break's calculated values under their column numbers (the other columns null), q_nextrow the
// break line; the row that caused the break follows.
// Without an open select the calls report 45 ("no selections made yet").
#include <cstring>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/values.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "output/page_text.h"
#include "output/row_format.h"
#include "query/breaks.h"
#include "query/catalogue.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/run_loop.h"

namespace {

// What the next call delivers: 0 a row (the columns' values), -11 a break row (the break record
// output_texts.qcurbrk), or the final status after the query was reset.
int next_row() {
    if (!qrun.open) return q_status = kErrNoSelection;
    const int saved_db = db_global.curr_db;
    int r = 0;
    if (!qbreaks.pending) {
        r = qfetch();
        if (r == kNoMoreRows && qquery.qcol_calcs != nullptr && !session_state.qbreak) {
            qlastbrk();
            r = kBreakDue;
        }
        if (r != 0 && r != kBreakDue) {
            (void)qreset(r);
            return q_status = r;
        }
    }
    if (qbreaks.pending) {
        if (BreakCalc* brk = qbrk_current(); brk != nullptr) {
            output_texts.qcurbrk = brk;
            ++qbreaks.qcurbrk;
            if (saved_db >= 0) (void)qsetdb(saved_db);
            return q_status = kBreakDue;
        }
        if (qbreaks.end_of_vals) {
            (void)qreset(kNoMoreRows);
            return q_status = kNoMoreRows;
        }
        // The row that caused the breaks comes after them.
        qresetbrk();
        if (const int st = qevalbrk(); st != 0) {
            (void)qreset(st);
            return q_status = st;
        }
    }
    if (saved_db >= 0) (void)qsetdb(saved_db);
    return q_status = 0;
}

// Copies text with a final newline into buffer (size bytes), cut to fit.
void copy_line(const char* text, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    std::size_t n = std::strlen(text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    if (n < size - 1) buffer[n++] = '\n';
    buffer[n] = '\0';
}
}  // namespace

extern "C" int q_nextrow(char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    const int r = next_row();
    if (r == kBreakDue) {
        qfmtbrk();
        copy_line(output_texts.qrowtxt, buffer, size);
        return q_status = kBreakDue;
    }
    if (r != 0) return q_status;
    qfmtrow();
    copy_line(output_texts.qrowtxt, buffer, size);
    return q_status = 0;
}

extern "C" int q_nextval(int32_t* count, struct ExternalValue* values) {
    if (count != nullptr) *count = 0;
    const int r = next_row();
    if (r != 0 && r != kBreakDue) return q_status;
    const int32_t n = qquery.qcol_count;
    if (count != nullptr) *count = n;
    if (values != nullptr) {
        for (int32_t i = 0; i < n; ++i) {
            if (r == 0) {
                to_external(&qcatalog.qcol_list[i].value, &values[i]);
                continue;
            }
            // A break row: the calculated values by column number, the other columns null.
            QueryValue none{};
            QueryValue* v = &none;
            for (BreakValue* b = output_texts.qcurbrk != nullptr ? output_texts.qcurbrk->calcs
                                                                 : nullptr;
                 b != nullptr; b = b->next)
                if (b->column == i) v = &b->value;
            to_external(v, &values[i]);
        }
    }
    return q_status = r;
}
