// The statement entry: d_query (kestrune.h) and its set-up q_sqlinit. The parser (lang) carries
// out every statement other than SELECT and REPORT; a select is then planned (query/plan.h), and
// d_query formats its headings, opens the output and writes its rows and break rows.
#include "driver/query_entry.h"

#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "lang/parser.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/report_forms.h"
#include "output/row_format.h"
#include "query/breaks.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/run_loop.h"

QueryEntryState query_entry_state;

namespace {

// Writes the current row: the detail lines of the report form in use, else the row text.
// 0 when the output ends (quit at the page prompt).
int write_row() {
    ++query_entry_state.rows;
    if (report_form_state.qusing) return qformdet();
    qfmtrow();
    return qoutput(kOpRow);
}

// Writes the rows of the planned select and, with break calculations, the break rows due
// between them and at the end. Leaves the final status in q_status.
void write_rows() {
    const BreakCalc* calcs = qquery.qcol_calcs;
    // A run of break lines is underlined once, before its first line that shows calculated
    // values (a break without a calculation writes only its spacing, so a run of such breaks,
    // and a run whose calculated line follows them, such as the grand total, are treated alike).
    bool underline_due = false;
    for (;;) {
        if (qbreaks.pending) {
            if (const BreakCalc* due = qbrk_current(); due != nullptr) {
                if (underline_due && due->func != 0 && !report_form_state.qusing) {
                    underline_due = false;
                    if (qoutput(kOpUnderline) == 0) {
                        q_status = 0;
                        return;
                    }
                }
                if (report_form_state.qusing) {
                    if (qformsum() == 0) {
                        q_status = 0;
                        return;
                    }
                    qbrk_advance();
                    continue;
                }
                qfmtbrk();
                if (qoutput(kOpRow) == 0 || qoutput(kOpBreakSpacing) == 0) {
                    q_status = 0;
                    return;
                }
                qbrk_advance();
                continue;
            }
            if (qbreaks.end_of_vals) {
                q_status = 0;
                return;
            }
            // The break rows are out: the row that caused them starts the next run.
            underline_due = false;
            qresetbrk();
            if (qevalbrk() != 0) return;
            if (write_row() == 0) {
                q_status = 0;
                return;
            }
            continue;
        }
        const int r = qfetch();
        if (r == 0) {
            if (write_row() == 0) {
                q_status = 0;
                return;
            }
            continue;
        }
        if (calcs != nullptr && (r == kBreakDue || (r == kNoMoreRows && !session_state.qbreak))) {
            underline_due = true;
            if (r == kNoMoreRows) {
                if (report_form_state.qusing) qformrowsend();
                qlastbrk();
            }
            q_status = kBreakDue;
            continue;
        }
        q_status = r == kNoMoreRows ? 0 : r;
        return;
    }
}

}  // namespace

int q_sqlinit(const char* statement, int32_t* position, const char** message) {
    if (message != nullptr) *message = nullptr;
    if (!qcatalog.opened) {
        q_status = kErrNotOpened;
        qerrpos = 0;
        if (position != nullptr) *position = 0;
        if (message != nullptr) *message = qerrtext(q_status);
        return q_status;
    }
    if (qrun.open || qquery.qfld_count > 0 || qcatalog.qcurrel != nullptr) (void)qreset(0);

    qplan.qcurr_db = db_global.curr_db;
    const int status = qparse(statement != nullptr ? statement : "", position, message);
    if (status == kStatusRun) return status;
    if (status > 0) {
        (void)qreset(status);
        q_status = status;
        if (message != nullptr) *message = qerrtext(status);
        return status;
    }
    if (status < 0) {
        if (message != nullptr) *message = nullptr;
        return status;
    }
    return qplan_select(position, message);
}

extern "C" int d_query(const char* statement, int32_t* position, const char** message) {
    const char* text = nullptr;
    query_entry_state.rows = 0;
    clear_output_failure();  // a failure belongs to the statement that met it
    int status = q_sqlinit(statement, position, &text);
    if (status < 0 && status != KESTRUNE_END) {
        // A listing written by the statement itself (SHOW, HELP) that its file or printer
        // could not take.
        if (const int failure = qoutfailure(); failure != 0) {
            q_status = status = failure;
            qerrpos = 0;
        }
    }
    if (status == 0) {
        // A report form lays out its own headers; its narrow fields take effect now that the
        // work files of the plan hold whole values.
        int st = 0;
        if (report_form_state.qusing)
            qformwidths();
        else
            st = qfmthdr();
        if (st == 0 && (st = qoutstart()) != 0) qerrpos = output_state.qinto_printer_pos;
        if (st != 0) {
            qoutfini();
            (void)qoutfailure();  // the statement fails for st already
            status = qreset(st);
        } else {
            qoutinit();
            if (output_state.qdev == kDevNone) {
                // The select stays open for q_nextval and q_nextrow.
                (void)qsetdb(qplan.qcurr_db);
                q_status = 0;
                if (position != nullptr) *position = qerrpos;
                if (message != nullptr) *message = nullptr;
                return 0;
            }
            write_rows();
            qoutfini();
            // A file or printer that could not take the rows fails the statement.
            const int failure = qoutfailure();
            status = qreset(failure != 0 ? failure : q_status);
        }
        q_status = status;
    }
    if (position != nullptr) *position = qerrpos;
    if (message != nullptr) *message = status > 0 ? qerrtext(status) : nullptr;
    return status;
}
