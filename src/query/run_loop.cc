// The query run loop; see run_loop.h.
#include "query/run_loop.h"

#include <vector>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/values.h"
#include "engine/io/db_global.h"
#include "eval/expr_eval.h"
#include "output/page_text.h"
#include "output/report_forms.h"
#include "output/row_format.h"
#include "query/breaks.h"
#include "query/catalogue.h"
#include "query/group_file.h"
#include "query/group_table.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/query_free.h"
#include "query/read_locks.h"
#include "query/sort_file.h"

namespace {

DbGlobal& g() {
    return db_global;
}

int fetch_row();

// SELECT DISTINCT read in key order: whether the row just evaluated equals the row delivered
// before it (only consecutive repeats are found: equal rows arrive together). A row that is
// not a repeat becomes the one to compare the next with.
bool repeats_last_row() {
    std::vector<QueryValue>& last = qrun.qlast_vals;
    bool differs = qrun.last_given == 0;
    for (int32_t i = 0; i < qquery.qcol_count && static_cast<std::size_t>(i) < last.size(); ++i) {
        QueryValue current = qcatalog.qcol_list[i].value;
        if (valcmp(&last[static_cast<std::size_t>(i)], &current) == 0) continue;
        differs = true;
        // A text in a record buffer is copied: the buffer moves on with the next row.
        if (valcpy(&last[static_cast<std::size_t>(i)], &qcatalog.qcol_list[i].value) != 0) {
            last[static_cast<std::size_t>(i)] = QueryValue{};
        }
    }
    qrun.last_given = 1;
    return !differs;
}

void release_last_vals() {
    for (QueryValue& v : qrun.qlast_vals) (void)qvstrfree(&v);
    qrun.qlast_vals.clear();
    qrun.last_given = 0;
}
}  // namespace

int qdistinct_by_key() {
    release_last_vals();
    try {
        qrun.qlast_vals.assign(static_cast<std::size_t>(qquery.qcol_count), QueryValue{});
    } catch (const std::bad_alloc&) {
        return q_status = kErrNoMemory;
    }
    return 0;
}

int qfetch() {
    const int st = fetch_row();
    if (st != 0 || qquery.qcol_calcs == nullptr) return st;
    // With break calculations a change of a break column holds the row back behind its breaks.
    if (const int due = qcheckbrk(); due != 0) return q_status = due;
    return q_status = qevalbrk();
}

namespace {
int fetch_row() {
    if (session_state.qbreak) return q_status = kNoMoreRows;
    if (qcatalog.qcurrel == nullptr) {
        // A select of constants and expressions: one row.
        if (qrun.end_of_fetch) {
            qrun.end_of_fetch = 0;
            return q_status = kNoMoreRows;
        }
        qrun.end_of_fetch = 1;
        return q_status = qevaluate();
    }
    if (qplan.qsorting) return q_status = qnextsrt();
    if (qplan.qgrouping == 3) return q_status = next_gathered_group();
    if (qplan.qgrouping) return q_status = next_grow();
    if (qquery.qcalc_list != nullptr) {
        // Aggregates over the whole select: one row once every source row is folded in.
        if (qrun.end_of_fetch) {
            qrun.end_of_fetch = 0;
            return q_status = kNoMoreRows;
        }
        int rows = 0;
        bool typed = false;
        int st = qtyped_totals(&typed, &rows);
        while (!typed && (st = next_vrow()) == 0) {
            ++rows;
            if ((st = qevaluate()) != 0) return q_status = st;
        }
        if (st != kNoMoreRows) return q_status = st;
        if (session_state.qbreak) return q_status = kNoMoreRows;
        if (typed || rows == 0) {
            // The calculations' values from their states (accumulated without evaluation).
            expr_eval_state.fold_calcs = 0;
            st = qevaluate();
            expr_eval_state.fold_calcs = 1;
            if (st != 0) return q_status = st;
        }
        qrun.end_of_fetch = 1;
        return q_status = 0;
    }
    for (;;) {
        int st = next_vrow();
        if (st != 0) return q_status = st;
        if ((st = qevaluate()) != 0) return q_status = st;
        if (!qquery.qdistinct || qrun.qlast_vals.empty() || !repeats_last_row()) break;
    }
    return q_status = 0;
}
}  // namespace

int32_t qreset(int32_t status) {
    qdrop_locks();
    if (PathStep* first = qcatalog.qcurrel; first != nullptr) {
        for (PathStep* s = first; s != nullptr; s = s->next) {
            s->restart = 0;
            s->current_record = 0;
            s->key_source = nullptr;
        }
        // A key scan set up for this query ends; a first step through a set keeps its kind.
        if (first->kind == kStepKeyScan) {
            first->kind = kStepRoot;
            first->link = g().record_table[first->record_type].file;
        }
        first->key_condition = nullptr;
    }
    // No field points into the run's record buffers any more.
    if (qcatalog.qfldval != nullptr) {
        for (int32_t f = 0; f < qcatalog.qsize_fd; ++f) {
            for (FieldQualifier* q = &qcatalog.qfldval[f]; q != nullptr; q = q->next)
                q->address = nullptr;
        }
    }
    qrun.curpath = nullptr;
    qrun.end_of_fetch = 0;
    qrun.open = 0;
    qrun.steps.clear();
    release_last_vals();
    qbrk_free();
    if (report_form_state.qusing) qformfree();
    qfree();
    qfreehdr();
    output_texts.qhdrlines = 1;
    qkeyaccess.firstkey = 0;
    qplan.qsorting = 0;
    qplan.qgrouping = 0;
    qsort_reset();
    qgroup_table_reset();
    qgroup_reset();
    qplan.qmultirecs = 0;
    if (qplan.qcurr_db >= 0) (void)qsetdb(qplan.qcurr_db);
    return status;
}
