// Planning a parsed select: the fields of its where and having clauses are checked against its
// path, then the plan picks how the rows come (along the path, through a key scan, or through the
// work database) and fills the work files the plan needs.
#include "query/plan.h"

#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/values.h"
#include "engine/io/db_global.h"
#include "eval/expr_eval.h"
#include "query/breaks.h"
#include "query/catalogue.h"
#include "query/group_file.h"
#include "query/group_table.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/query_free.h"
#include "query/read_locks.h"
#include "query/run_loop.h"
#include "query/sort_file.h"
#include "query/work_records.h"

namespace {

int fail(int32_t status, const char** message) {
    (void)qreset(status);
    q_status = status;
    if (message != nullptr) *message = qerrtext(status);
    return status;
}

// Refuses a select that needs a part of the run that is not built.
int refuse(const char* what, const char** message) {
    qerrpos = 0;
    (void)qreset(0);
    q_status = kErrNoSelection;
    q_set_errinfo(what);
    if (message != nullptr) *message = qerrtext(q_status);
    return q_status;
}

// The dictionary field of a plain field column (a single field term of a dictionary field
// without a defining expression), or -1.
int32_t plain_field(const SelectColumn& col) {
    const ExprTerm* term = col.expr.term();
    if (term == nullptr || term->kind != kTermField || term->sign == '-' || term->field == nullptr)
        return -1;
    if (term->field->field_index < 0) return -1;
    const FieldDefinition* def = term->field->definition;
    if (def != nullptr && def->expr_kind != ' ' && def->expr != nullptr) return -1;
    return term->field->field_index;
}

// An order by list delivered by a key of the first record type: the first step becomes a key
// scan on it. False when no key gives the order.
bool order_by_key() {
    const int32_t n = qquery.qsort_count;
    if (qcatalog.qcurrel == nullptr || n <= 0 || n > qcatalog.qcol_max) return false;
    std::vector<int32_t> fields(static_cast<std::size_t>(n));
    bool first_desc = false;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t entry = qcatalog.qsort_list[i];
        const bool desc = entry < 0;
        const int32_t column = desc ? -entry - 1 : entry;
        if (column < 0 || column >= qquery.qcol_count) return false;
        const int32_t f = plain_field(qcatalog.qcol_list[column]);
        if (f < 0) return false;
        fields[static_cast<std::size_t>(i)] = desc ? ~f : f;
        if (i == 0) first_desc = desc;
    }
    qkeyaccess.scanorder = 'a';
    qkeyaccess.scandir = 'n';
    int32_t key = -1;
    if (n == 1) {
        key = qkeychk(fields[0] < 0 ? ~fields[0] : fields[0]);
        if (key < 0) return false;
        // qkeychk leaves 'd' when the key's first component is stored descending.
        const char stored = qkeyaccess.scanorder;
        const char order = first_desc ? 'd' : 'a';
        qscaninit(key, order);
        qkeyaccess.scandir = stored == order ? 'n' : 'p';
        return true;
    }
    key = ck_com_key(fields.data(), n, 1);
    if (key < 0) return false;
    const char order = qkeyaccess.scanorder;
    const char dir = qkeyaccess.scandir;
    qscaninit(key, order);
    qkeyaccess.scandir = dir;
    return true;
}

// How the rows of a GROUP BY arrive grouped: through a key scan of the first record type when a
// key gives the group columns (plain field columns) in order, else through the group file.
int plan_grouping() {
    const int32_t n = qquery.qgroup_count;
    PathStep* first = qcatalog.qcurrel;
    std::vector<int32_t> fields;
    // A DISTINCT calculation needs its argument in the key: only the group file has room.
    bool plain = first->kind != kStepKeyScan && !qquery.qcalcdist;
    for (int32_t i = 0; i < n && plain; ++i) {
        const int32_t column = qcatalog.qgroup_list[i];
        if (column < 0 || column >= qquery.qcol_count) return kErrGroupList;
        const int32_t f = plain_field(qcatalog.qcol_list[column]);
        if (f < 0)
            plain = false;
        else
            fields.push_back(f);
    }
    int32_t key = -1;
    qkeyaccess.scanorder = 'a';
    if (plain && n > 0) key = n == 1 ? qkeychk(fields[0]) : ck_com_key(fields.data(), n, 0);
    if (key >= 0) {
        // Groups come in ascending order of their first column: a key whose first component is
        // stored descending is walked backwards.
        const bool stored_descending =
            n == 1 ? qkeyaccess.scanorder == 'd' : qkey_first_descending(key);
        qplan.qgrouping = 1;
        qscaninit(key, 'a');
        if (stored_descending) qkeyaccess.scandir = 'p';
        return qgroup_keyscan();
    }
    qplan.qgrouping = 2;
    return qinitgrp();
}

// Whether the group file already gives the order asked for: the sort list is the group list,
// column by column, ascending.
bool groups_in_sort_order() {
    if (qplan.qgrouping != 2 || qquery.qsort_count != qquery.qgroup_count || qquery.qdistinct)
        return false;
    for (int32_t i = 0; i < qquery.qsort_count; ++i) {
        if (qcatalog.qsort_list[i] != qcatalog.qgroup_list[i]) return false;
        const SelectColumn& col = qcatalog.qcol_list[qcatalog.qgroup_list[i]];
        const ExprTerm* term = col.expr.term();
        if (term != nullptr && term->kind == kTermField && term->field != nullptr &&
            term->field->definition != nullptr && term->field->definition->expr != nullptr)
            return false;
    }
    return true;
}

// With DISTINCT every column not already in the sort list is appended to it, in column order:
// the requested order first, then the remaining columns.
void append_distinct_columns() {
    for (int32_t col = 0; col < qquery.qcol_count && qquery.qsort_count < qcatalog.qcol_max;
         ++col) {
        bool listed = false;
        for (int32_t i = 0; i < qquery.qsort_count && !listed; ++i) {
            const int32_t entry = qcatalog.qsort_list[i];
            listed = (entry < 0 ? -entry - 1 : entry) == col;
        }
        if (!listed) qcatalog.qsort_list[qquery.qsort_count++] = col;
    }
}

// Chooses the where-clause key condition that narrows the first step's scan.
void choose_key_condition() {
    PathStep* first = qcatalog.qcurrel;
    if (first == nullptr) return;
    const bool scan_from_start = first->kind == kStepKeyScan;
    first->key_condition = nullptr;
    if (!qquery.qkeyopt) return;
    KeyCondition* chosen = nullptr;
    for (KeyCondition* k = qkeyaccess.qkey_check; k != nullptr; k = k->next) {
        if (k->code == 0) continue;
        if (first->kind == kStepRoot) {
            if (k->key_field < 0 || k->key_field >= db_global.size_fd ||
                db_global.field_table[k->key_field].record != first->record_type)
                continue;
            qscaninit(k->key_field, 'a');
            chosen = k;
            continue;
        }
        if (first->kind != kStepKeyScan || k->key_field != first->link || k->code == kKeyInList)
            continue;
        if (chosen == nullptr ? scan_from_start : k->code > chosen->code) chosen = k;
    }
    first->key_condition = chosen;
}

// Plans a parsed and checked select: the row source, then the run state.
int plan_select(const char** message) {
    const ParsedQuery& q = qquery;
    if (q.qhaving != nullptr && q.qgroup_count == 0)
        return refuse("HAVING without GROUP BY is not built yet", message);
    if (q.qgroup_count > 0 || (q.qcalcdist && qcatalog.qcurrel != nullptr)) {
        if (qcatalog.qcurrel == nullptr) return fail(kErrGroupList, message);
        if (const int st = plan_grouping(); st != 0) return fail(st, message);
    }
    // Aggregates over the whole select give one row: there is nothing to order or to compare.
    const bool one_row =
        qcatalog.qcurrel == nullptr || (q.qcalc_list != nullptr && q.qgroup_count == 0);
    if (q.qdistinct && !one_row) append_distinct_columns();
    if (q.qsort_count > 0 && !one_row && !groups_in_sort_order()) {
        // Distinct rows are found by ordering on every column: a key that gives that order
        // delivers equal rows one after the other, and the run passes over the repeats; else
        // the sort key drops equal rows.
        if (qplan.qgrouping != 0 || !order_by_key()) {
            qplan.qsorting = 1;
            if (const int st = qinitsrt(); st != 0) return fail(st, message);
        } else if (q.qdistinct) {
            if (const int st = qdistinct_by_key(); st != 0) return fail(st, message);
        }
    }
    // A key condition narrows the rows that enter the sort file; the order still comes from it.
    const int32_t sorting = qplan.qsorting;
    choose_key_condition();
    qplan.qsorting = sorting;
    for (int32_t i = 0; i < q.qcol_count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        (void)qvstrfree(&col.value);
        col.value = QueryValue{};
    }
    if (q.qcol_calcs != nullptr) {
        if (const int st = qinitbrk(); st != 0) return fail(st, message);
    }
    if (qrun_init() != 0) return fail(14, message);
    // Shared mode: read locks on everything the path reads, held until the query is reset.
    int st = qbuild_locks();
    if (st == kNoMoreRows) {
        // Interrupted while waiting for the locks: the select ends without rows.
        (void)qreset(0);
        q_status = 0;
        return kStatusRun;
    }
    if (st != 0) return fail(st, message);
    // Few groups of one key field are gathered in memory from a scan in slot order.
    if (qplan.qgrouping == 1 && (st = qgather_groups()) != 0) return fail(st, message);
    // The work files are filled before the first row is returned.
    if (qplan.qgrouping == 2) {
        while ((st = next_vrow()) == 0) {
            if ((st = qentergrp()) != 0) return fail(st, message);
        }
        if (st != kNoMoreRows) return fail(st, message);
        q_status = 0;
        // The rows come from the group file now; a path of several record types is not
        // re-read.
        if (qplan.qmultirecs) qfree_locks(0);
    }
    if (qplan.qsorting) {
        if (qplan.qgrouping != 0) {
            while ((st = qplan.qgrouping == 3 ? next_gathered_group() : next_grow()) == 0) {
                if ((st = qentersrt()) != 0) return fail(st, message);
            }
        } else {
            while ((st = next_vrow()) == 0) {
                if ((st = qentersrt_source()) != 0) return fail(st, message);
            }
        }
        if (st != kNoMoreRows) return fail(st, message);
        q_status = 0;
        // A sort of one record type re-reads its rows from the source database and keeps the
        // locks; the rows of a longer path are all in the sort file, as are grouped rows.
        if (qplan.qmultirecs || qplan.qgrouping != 0) qfree_locks(0);
    }
    if (qplan.qsorting || qplan.qgrouping == 2) qwork_settle();
    return 0;
}

}  // namespace

int qplan_select(int32_t* position, const char** message) {
    // A select: its path is known and its references are checked. The select clause was related
    // to its view before the where and having clauses were read, so their fields are checked
    // against the same path here (a field off the path would stay unbound and match nothing).
    const PathStep* first = qcatalog.qcurrel;
    if (first != nullptr && qrelchk_fields(first) != 0) {
        qerrpos = 0;
        if (position != nullptr) *position = 0;
        return fail(q_status, message);
    }
    qplan.qmultirecs = first != nullptr && first->next != nullptr ? 1 : 0;
    if (first != nullptr && first->kind == kStepKeyScan && qquery.qsort_count > 0) {
        return fail(kErrOrderColumns, message);
    }
    qplan.qsorting = 0;
    qplan.qgrouping = 0;
    if (first == nullptr || first->kind != kStepKeyScan) {
        qkeyaccess.scandir = 'n';
        qkeyaccess.scanorder = 'a';
    }
    q_status = 0;
    return plan_select(message);
}
