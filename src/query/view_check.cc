// Relating a select to a view: qrelchk (field references against the path), qdbachk (db_addr()
// references) and qallrel (SELECT * FROM view).
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "engine/io/db_global.h"
#include "eval/expr_type.h"
#include "output/formats.h"
#include "query/catalogue.h"

namespace {

// Stores the status in q_status as well as returning it, so a caller can leave with one return
// statement and both channels agree.
int fail(int status) {
    q_status = status;
    return status;
}

// Gives callers one loop for both kinds of step. A step without a list of several types yields a
// pointer to its own record_type and the count 1, so the pointer is good only as long as the step
// itself.
int step_types(const PathStep* step, const int32_t** types) {
    if (step->record_list != nullptr && step->count > 1) {
        *types = step->record_list;
        return step->count;
    }
    *types = &step->record_type;
    return 1;
}

bool step_has_type(const PathStep* step, int32_t record) {
    const int32_t* types;
    const int n = step_types(step, &types);
    for (int i = 0; i < n; ++i)
        if (types[i] == record) return true;
    return false;
}

// Null stands for a number outside the catalogue's names or for names not loaded; callers test for
// it before comparing.
const char* record_name(int32_t record) {
    if (record < 0 || record >= qcatalog.rec_name_count || qcatalog.qrec_names == nullptr)
        return nullptr;
    return qcatalog.qrec_names[record];
}

// The chain element of field for the occurrence name (the head when the name is null).
FieldQualifier* chain_element(int32_t field, const char* occurrence) {
    FieldQualifier* head = &qcatalog.qfldval[field];
    if (occurrence == nullptr) return head;
    // The search starts behind the head, whose own qualifier is not compared: a name found nowhere
    // in the chain ends at the head too, so the result is never null.
    for (FieldQualifier* q = head->next; q != nullptr; q = q->next)
        if (q->qualifier != nullptr && std::strcmp(q->qualifier, occurrence) == 0) return q;
    return head;
}

}  // namespace

// Leaves the view's path in qcurrel, which qdbachk walks, so this has to run before it. The path
// stays set even when a field turns out not to belong to the view.
int qrelchk(const char* name) {
    ViewEntry* view = qfindrel(name);
    if (view == nullptr) return fail(kErrUndefinedView);
    qcatalog.qcurrel = view->path;
    return qrelchk_fields(view->path);
}

// Each field reference must find a step of the path that holds its record type under a matching
// name; the first one that doesn't ends the check, with its field name left as error information.
int qrelchk_fields(const PathStep* path) {
    for (int32_t i = 0; i < qquery.qfld_count; ++i) {
        const ExprTerm* term = qcatalog.qfld_list[i];
        if (term == nullptr || term->field == nullptr) continue;
        const int32_t field = term->field->field_index;
        if (field < 0 || field >= qcatalog.qsize_fd) continue;
        const int32_t record = db_global.field_table[field].record;
        const FieldQualifier* head = &qcatalog.qfldval[field];
        const char* used =
            term->qualifier != nullptr ? term->qualifier->qualifier : head->qualifier;
        // True when the reference means the field under its head name: it has no qualifier, is
        // bound to the head itself, or spells the same name as the head.
        const bool own_name = term->qualifier == nullptr || term->qualifier == head ||
                              (used != nullptr && head->qualifier != nullptr &&
                               std::strcmp(used, head->qualifier) == 0);
        bool found = false;
        for (const PathStep* step = path; step != nullptr && !found; step = step->next) {
            if (!step_has_type(step, record)) continue;
            // A step with an occurrence name accepts only that name. With steps "boss" and "clerk"
            // over one record type, a reference qualified "clerk" fails the first step and matches
            // the second; a step without such a name takes only references under the head name.
            if (step->occurrence != nullptr)
                found = used != nullptr && std::strcmp(step->occurrence, used) == 0;
            else
                found = own_name;
        }
        if (!found) {
            q_set_errinfo(term->field->name);
            return fail(kErrUnrelatedField);
        }
    }
    return 0;
}

// Binds each reference to the first step of qcurrel whose occurrence name or one of whose record
// type names equals the name given.
int qdbachk() {
    for (DbaRef* ref = qquery.qdbalist; ref != nullptr; ref = ref->next) {
        PathStep* bound = nullptr;
        for (PathStep* step = qcatalog.qcurrel; step != nullptr && bound == nullptr;
             step = step->next) {
            // A reference without a name stays unbound and so ends in kErrDbaNotInView, as does
            // any reference when the path is empty.
            if (ref->record_name == nullptr) break;
            if (step->occurrence != nullptr &&
                std::strcmp(step->occurrence, ref->record_name) == 0) {
                bound = step;
                break;
            }
            const int32_t* types;
            const int n = step_types(step, &types);
            for (int t = 0; t < n; ++t) {
                const char* rn = record_name(types[t]);
                if (rn != nullptr && std::strcmp(rn, ref->record_name) == 0) {
                    bound = step;
                    // Leaves only the loop over types; the loop over steps then stops because
                    // bound is set.
                    break;
                }
            }
        }
        if (bound == nullptr) return fail(kErrDbaNotInView);
        if (ref->term != nullptr) ref->term->dba_step = bound;
    }
    return 0;
}

// Builds one column per data field, in path order and then field order, replacing the current
// column and field lists by resetting their counts.
int qallrel(const char* name) {
    ViewEntry* view = qfindrel(name);
    if (view == nullptr) return fail(kErrUndefinedView);
    CatalogueState& c = qcatalog;
    ParsedQuery& q = qquery;
    q_status = 0;  // the default-format routine below hands back the status it finds
    c.qcurrel = view->path;
    q.qcol_count = 0;
    q.qfld_count = 0;
    int32_t total = 0;
    for (const PathStep* step = view->path; step != nullptr; step = step->next) {
        const int32_t* types;
        const int ntypes = step_types(step, &types);
        for (int t = 0; t < ntypes; ++t) {
            const int32_t rec = types[t];
            if (rec < 0 || rec >= c.qsize_rt) continue;
            const RecordEntry& r = db_global.record_table[rec];
            const int nfields = r.fields > 0 ? r.fields : 0;
            total += nfields;
            // The total also counts grouped and compound key fields, which give no column, and
            // must stay below qcol_max: with a limit of 100, 99 fields pass and 100 are refused.
            if (total >= c.qcol_max) return fail(kErrTooManyFields);
            for (int k = 0; k < nfields; ++k) {
                const int32_t f = r.first_field + k;
                const FieldEntry& fe = db_global.field_table[f];
                // Groups are shown through their members; a compound key has no data of its own.
                if (fe.type == GROUPED || fe.type == COMKEY) continue;
                // Field references have a limit of their own, which the total above doesn't cover.
                if (q.qcol_count >= c.qcol_max || q.qfld_count >= c.qfld_max)
                    return fail(kErrTooManyFields);
                FieldNameEntry* entry = c.qfld_names[f];
                auto* term = static_cast<ExprTerm*>(q_calloc(1, sizeof(ExprTerm)));
                char* heading = q_strdup(entry->name);
                // Neither block is linked into a list yet, so whichever was obtained is freed
                // here.
                if (term == nullptr || heading == nullptr) {
                    if (term != nullptr) q_free(term);
                    if (heading != nullptr) q_free(heading);
                    return fail(kErrNoMemory);
                }
                term->kind = kTermField;
                term->sign = '+';
                term->field = entry;
                // A record type visited by two named steps gives its columns twice, each bound to
                // the values of its own occurrence when the chain has one.
                term->qualifier = chain_element(f, step->occurrence);
                term->width = fe.length;
                term->offset = 0;
                SelectColumn& col = c.qcol_list[q.qcol_count++];
                std::memset(&col, 0, sizeof col);
                col.heading = heading;
                col.expr = make_expr_ref(term);
                // The same default a column naming the field gets: the format of its expression.
                if (entry->definition != nullptr) {
                    col.format = entry->definition->format;
                } else if (const int status = qexpfmt(&col.expr, &col.format); status != 0) {
                    return fail(status);
                }
                // The list shares the term with the column's expression; it is not a copy.
                c.qfld_list[q.qfld_count++] = term;
            }
        }
    }
    return 0;
}
