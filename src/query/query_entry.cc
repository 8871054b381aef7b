/*
 * Takes a query statement from text to delivered rows. The text is parsed first, and a select is
 * then planned: an order by list must be met by a key of the first record type, a where condition
 * may narrow the scan, and the run state is prepared last. A select that would need a work file is
 * refused with a detail text. Rows are then fetched, formatted and output until none are left, or
 * the select is left open for the caller when there is no output device. The stages share the
 * global query, catalogue, key access and plan state, so a leftover select is reset before the
 * next statement is parsed.
 */
#include "query/query_entry.h"

#include "engine/db_global.h"
#include "eval/values.h"
#include "kestrune.h"
#include "lang/parser.h"
#include "lang/qerrmsg.h"
#include "lang/query_structs.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/row_format.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/plan.h"
#include "query/query_free.h"
#include "query/run_loop.h"
#include "shell/query_status.h"

namespace {
constexpr int32_t kNotBuilt = 45;           // "no selections made yet", with a detail
constexpr int32_t kTooManyOrderBy = 69;     // "too many order by columns"
constexpr int32_t kNotOpened = 84;          // "q_open has not been called"
constexpr int32_t kRunCompleted = -6;
constexpr int32_t kNoMoreRows = -9;

int fail(int32_t status, const char** message) {
    (void)qreset(status);
    // Set after the reset, so that the status the caller finds is this one whatever the reset
    // leaves there.
    q_status = status;
    if (message != nullptr) *message = qerrtext(status);
    return status;
}

// Refuses a select that needs a part of the run that is not built.
int refuse(const char* what, const char** message) {
    qerrpos = 0;
    (void)qreset(0);
    q_status = kNotBuilt;
    // The detail is set after the reset and before the text is fetched, so it is in place when
    // qerrtext runs.
    q_set_errinfo(what);
    if (message != nullptr) *message = qerrtext(q_status);
    return q_status;
}

// The dictionary field of a plain field column (a single field term of a dictionary field
// without a defining expression), or -1.
int32_t plain_field(const SelectColumn& col) {
    const ExprTerm* term = col.expr.term();
    // A negated field is turned down because a key on the field delivers the opposite order to
    // that of its negative.
    if (term == nullptr || term->kind != kTermField || term->sign == '-' || term->field == nullptr) return -1;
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
        // A descending column c is stored as -c - 1, so that column 0 can be marked too: entry -1
        // is column 0 descending, entry -3 is column 2 descending.
        const int32_t column = desc ? -entry - 1 : entry;
        if (column < 0 || column >= qquery.qcol_count) return false;
        const int32_t f = plain_field(qcatalog.qcol_list[column]);
        if (f < 0) return false;
        // Descending fields are passed on as ~f, which is negative even for field 0 (~0 is -1).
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
        // The walk goes forwards when the stored and the requested order agree and backwards
        // otherwise: a key stored 'a' with a descending request gives 'p', a key stored 'd' with
        // the same request gives 'n'. It is set after qscaninit so that it holds whatever that
        // call leaves in scandir.
        qkeyaccess.scandir = stored == order ? 'n' : 'p';
        return true;
    }
    key = ck_com_key(fields.data(), n, 1);
    if (key < 0) return false;
    // The order and direction found by ck_com_key are saved before qscaninit runs, and the
    // direction is put back after it.
    const char order = qkeyaccess.scanorder;
    const char dir = qkeyaccess.scandir;
    qscaninit(key, order);
    qkeyaccess.scandir = dir;
    return true;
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
            // The range test comes first because key_field indexes the field table. A key of
            // another record type cannot drive the scan of the first step.
            if (k->key_field < 0 || k->key_field >= db_global.size_fd ||
                db_global.field_table[k->key_field].record != first->record_type)
                continue;
            // This turns the first step into a key scan on the condition's field, so later
            // conditions in the list are judged by the test below and must be on the same key.
            qscaninit(k->key_field, 'a');
            chosen = k;
            continue;
        }
        if (first->kind != kStepKeyScan || k->key_field != first->link || k->code == kKeyInList) continue;
        // The highest code wins and a tie keeps the earlier condition: codes 2, 5, 5 choose the
        // first 5. With nothing chosen yet, a condition is taken only if the step was already a
        // key scan on entry.
        if (chosen == nullptr ? scan_from_start : k->code > chosen->code) chosen = k;
    }
    first->key_condition = chosen;
}

// Plans a parsed and checked select: the row source, then the run state.
int plan_select(const char** message) {
    const ParsedQuery& q = qquery;
    // The refusals come before any planning, so an unsupported select never reaches the run state.
    if (q.qgroup_count > 0) return refuse("GROUP BY needs the group work file, not built yet", message);
    if (q.qhaving != nullptr) return refuse("HAVING needs the group work file, not built yet", message);
    if (q.qcalcdist) return refuse("DISTINCT calculations need the group work file, not built yet", message);
    if (q.qdistinct) return refuse("SELECT DISTINCT needs the sort work file, not built yet", message);
    if (q.qcol_calcs != nullptr) return refuse("CALCULATE break calculations are not built yet", message);
    if (q.qsort_count > 0 && !order_by_key())
        return refuse("an order no key delivers needs the sort work file, not built yet", message);
    // Runs after the ordering key is settled: the first step is then a key scan, and only
    // conditions on that same key can narrow it, which leaves the order intact.
    choose_key_condition();
    for (int32_t i = 0; i < q.qcol_count; ++i) {
        SelectColumn& col = qcatalog.qcol_list[i];
        (void)qvstrfree(&col.value);
        // The column starts without a value from an earlier use; its string is released first,
        // since this assignment overwrites the reference to it.
        col.value = QueryValue{};
    }
    if (qrun_init() != 0) return fail(14, message);
    return 0;
}

}  // namespace

// Returns 0 with a select planned and ready to fetch, a positive error after resetting the query,
// or a negative status from the parser. Only in the first case are there rows to read.
int q_sqlinit(const char* statement, int32_t* position, const char** message) {
    if (message != nullptr) *message = nullptr;
    if (!qcatalog.opened) {
        q_status = kNotOpened;
        qerrpos = 0;
        if (position != nullptr) *position = 0;
        if (message != nullptr) *message = qerrtext(q_status);
        return q_status;
    }
    if (qrun.open || qquery.qfld_count > 0 || qcatalog.qcurrel != nullptr) (void)qreset(0);

    // Noted before parsing, so that d_query can reselect the database that was current when the
    // statement came in.
    qplan.qcurr_db = db_global.curr_db;
    const int status = qparse(statement != nullptr ? statement : "", position, message);
    // Returned before the other negative statuses because the message set by the parser is kept
    // here, while for those it is cleared.
    if (status == kRunCompleted) return status;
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

    // A select: its path is known and its references are checked.
    const PathStep* first = qcatalog.qcurrel;
    qplan.qmultirecs = first != nullptr && first->next != nullptr ? 1 : 0;
    // An order by list is not accepted on a path that already begins with a key scan.
    if (first != nullptr && first->kind == kStepKeyScan && qquery.qsort_count > 0) {
        return fail(kTooManyOrderBy, message);
    }
    qplan.qsorting = 0;
    qplan.qgrouping = 0;
    // A path that begins with a key scan keeps the direction and order it already has; any other
    // starts from the defaults.
    if (first == nullptr || first->kind != kStepKeyScan) {
        qkeyaccess.scandir = 'n';
        qkeyaccess.scanorder = 'a';
    }
    q_status = 0;
    return plan_select(message);
}

// With an output device the whole select runs here and is reset before returning. Without one, a
// return of 0 means the select is still open and the caller fetches the rows.
extern "C" int d_query(const char* statement, int32_t* position, const char** message) {
    const char* text = nullptr;
    int status = q_sqlinit(statement, position, &text);
    if (status == 0) {
        if (const int st = qfmthdr(); st != 0) {
            qoutfini();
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
            for (;;) {
                const int r = qfetch();
                if (r == 0) {
                    qfmtrow();
                    // A 0 from qoutput ends the output early, and the statement still counts as
                    // successful.
                    if (qoutput(kOpRow) == 0) {
                        q_status = 0;
                        break;
                    }
                    continue;
                }
                // Running out of rows is the normal end, so -9 becomes 0; any other status is
                // passed to the reset as it is.
                q_status = r == kNoMoreRows ? 0 : r;
                break;
            }
            qoutfini();
            status = qreset(q_status);
        }
        q_status = status;
    }
    if (position != nullptr) *position = qerrpos;
    // The text is fetched again from the final status, since the reset may have returned another
    // one. Negative statuses give no message.
    if (message != nullptr) *message = status > 0 ? qerrtext(status) : nullptr;
    return status;
}
