// Statement actions of the select statement: the select list, its path, the where and having
// conditions, the order and group lists, and the CALCULATE entries of a report.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "eval/expr_type.h"
#include "lang/actions_internal.h"
#include "lang/keywords.h"
#include "output/formats.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/query_free.h"

namespace {

SelectColumn* column_slot(int32_t index) {
    if (qcatalog.qcol_list == nullptr || index < 0 || index >= qcatalog.qcol_max) return nullptr;
    return &qcatalog.qcol_list[index];
}

// Keeps in the capture buffer only the text of the token read last.
void keep_last_token_text() {
    const int32_t from = qlexer.xprev;
    char saved[kExprTextSize];
    int32_t n = 0;
    if (from >= 0 && from < qlexer.xpos) {
        n = qlexer.xpos - from;
        std::memcpy(saved, qlexer.exprstr + from, static_cast<std::size_t>(n));
    }
    qclrexpr();
    for (int32_t i = 0; i < n; ++i) {
        if (saved[i] != ' ' || qlexer.xpos > 0) putxch(static_cast<unsigned char>(saved[i]));
    }
    qlexer.xprev = 0;
}

// The record-type name the select relates to when it has no FROM: that of its first field
// term, else the record of its first db_addr() reference; null when it has neither.
const char* implicit_view_name() {
    for (int32_t i = 0; i < qquery.qfld_count; ++i) {
        const ExprTerm* term = qcatalog.qfld_list[i];
        const FieldEntry* fe = term != nullptr ? act_field_entry(term->field) : nullptr;
        if (fe == nullptr) continue;
        if (fe->record >= 0 && fe->record < qcatalog.rec_name_count)
            return qcatalog.qrec_names[fe->record];
    }
    if (qquery.qdbalist != nullptr) return qquery.qdbalist->record_name;
    return nullptr;
}

bool same_term(const ExprTerm* a, const ExprTerm* b) {
    return a == b;
}

bool listed(const ExprTerm* term) {
    for (int32_t i = 0; i < qquery.qfld_count; ++i) {
        if (same_term(qcatalog.qfld_list[i], term)) return true;
    }
    return false;
}

int collect_cond(const CondNode* cond);

// Enters every field term of expr into qfld_list; 34 when it is full.
int collect_fields(ExprRef expr) {
    if (expr.kind == kExprNode) {
        const ExprNode* node = expr.node();
        if (node == nullptr) return 0;
        const int status = collect_fields(node->left);
        return status != 0 ? status : collect_fields(node->right);
    }
    ExprTerm* term = expr.term();
    if (term == nullptr) return 0;
    switch (term->kind) {
        case kTermField:
            if (listed(term)) return 0;
            if (qcatalog.qfld_list == nullptr || qquery.qfld_count >= qcatalog.qfld_max)
                return kErrTooManyFields;
            qcatalog.qfld_list[qquery.qfld_count++] = term;
            return 0;
        case kTermCalc:
        case kTermText:
        case kTermDate:
            return collect_fields(term->arg);
        case kTermConcat:
        case kTermProc:
            for (const ExprList* e = term->kind == kTermConcat ? term->operands : term->args;
                 e != nullptr; e = e->next) {
                if (const int status = collect_fields(e->expr); status != 0) return status;
            }
            return 0;
        case kTermIf: {
            int status = collect_cond(term->cond);
            if (status == 0) status = collect_fields(term->first);
            if (status == 0) status = collect_fields(term->second);
            return status;
        }
        default:
            return 0;
    }
}

int collect_cond(const CondNode* cond) {
    if (cond == nullptr) return 0;
    int status = collect_cond(cond->left);
    if (status == 0) status = collect_cond(cond->right);
    if (status == 0 && cond->pred != nullptr) {
        status = collect_fields(cond->pred->left);
        if (status == 0) status = collect_fields(cond->pred->right);
    }
    return status;
}

// Stores a sort or group entry.
int add_sort(int32_t entry, int32_t pos) {
    if (qcatalog.qsort_list == nullptr || qquery.qsort_count >= qcatalog.qcol_max)
        return act_fail(kErrOrderColumns, pos);
    qcatalog.qsort_list[qquery.qsort_count++] = entry;
    return 0;
}

int add_group(int32_t column, int32_t pos) {
    if (qcatalog.qgroup_list == nullptr || qquery.qgroup_count >= qcatalog.qcol_max)
        return act_fail(kErrGroupColumns, pos);
    qcatalog.qgroup_list[qquery.qgroup_count++] = column;
    return 0;
}

}  // namespace

int32_t act_find_column(const char* name) {
    if (name == nullptr) return -1;
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        const SelectColumn& col = qcatalog.qcol_list[i];
        if (col.heading != nullptr && std::strcmp(col.heading, name) == 0) return i;
    }
    // A column that is the field itself; a negated field (-k) is another value.
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        const ExprTerm* term = qcatalog.qcol_list[i].expr.term();
        if (term != nullptr && term->kind == kTermField && term->sign != '-' &&
            term->field != nullptr && term->field->name != nullptr &&
            std::strcmp(term->field->name, name) == 0)
            return i;
    }
    return -1;
}

int qact000(int distinct, int32_t pos, int lookahead) {
    qactstate.in_select = 1;
    qquery.qkeyopt = 1;
    if (lookahead) {
        keep_last_token_text();
    } else {
        qclrexpr();
    }
    SelectColumn* first = column_slot(0);
    qactstate.column_format = first != nullptr ? &first->format : nullptr;
    if (first != nullptr) first->format = DisplayFormat{};
    qactstate.format_suppress = 0;
    qdbalist_clear();
    if (distinct) {
        if (qquery.qdistinct) return act_fail(kErrDistinctTwice, pos);
        qquery.qdistinct = 1;
    }
    return 0;
}

int qact010(char* from_name, int all_fields, int32_t pos) {
    qact_capture(0);
    qclrexpr();
    qactstate.column_format = nullptr;
    int status = 0;
    if (all_fields) {
        status = qallrel(from_name);
    } else if (from_name != nullptr) {
        status = qrelchk(from_name);
    } else if (const char* view = implicit_view_name(); view != nullptr) {
        status = qrelchk(view);
    }
    qdrop_text(from_name);
    if (status != 0) return act_fail(status, pos);
    return 0;
}

int qact020(QqValue* column, int unique, char* heading) {
    const ExprRef expr = qact_expr(*column);
    char* text = column->sval;
    column->sval = nullptr;
    const int32_t pos = column->pos;
    SelectColumn* col = column_slot(qquery.qcol_count);
    auto fail = [&](int32_t status) {
        qxprfree(expr);
        qdrop_text(text);
        qdrop_text(heading);
        return act_fail(status, pos);
    };
    if (col == nullptr) return fail(kErrTooManyColumns);
    if (heading == nullptr && text == nullptr) return fail(kErrNoMemory);
    QueryValue* last = nullptr;
    if (unique) {
        last = static_cast<QueryValue*>(q_calloc(1, sizeof(QueryValue)));
        if (last == nullptr) return fail(kErrNoMemory);
    }
    if (col->format.type == 0) {
        DisplayFormat format = col->format;
        const int status = qexpfmt(&expr, &format);
        if (status != 0) {
            if (last != nullptr) q_free(last);
            return fail(status);
        }
        col->format = format;
    }
    if (heading != nullptr) {
        qdrop_text(text);
        col->heading = heading;
    } else {
        col->heading = text;
    }
    col->expr = expr;
    col->value = QueryValue{};
    col->last_printed = last;
    ++qquery.qcol_count;
    SelectColumn* next = column_slot(qquery.qcol_count);
    if (next != nullptr) next->format = DisplayFormat{};
    qactstate.column_format = next != nullptr ? &next->format : nullptr;
    qactstate.format_suppress = 0;
    return 0;
}

int qact030(QqValue* expression) {
    if (!qactstate.in_select) return 0;
    const ExprRef expr = qact_expr(*expression);
    const int32_t before = qquery.qfld_count;
    const int status = collect_fields(expr);
    if (status != 0) {
        qquery.qfld_count = before;
        qxprfree(expr);
        expression->ptr = nullptr;
        return act_fail(status, expression->pos);
    }
    return 0;
}

void qact_wherestart() {
    qactstate.in_where = 1;
}

void qact_where(void* condition) {
    qquery.qwhere = static_cast<CondNode*>(condition);
    qactstate.in_where = 0;
}

void qact_having(void* condition) {
    qquery.qhaving = static_cast<CondNode*>(condition);
}

int qact230(int32_t column, int descending, int32_t pos) {
    if (column < 1 || column > qquery.qcol_count) return act_fail(kErrColumnRef, pos);
    return add_sort(descending ? -column : column - 1, pos);
}

int qact240(char* name, int descending, int32_t pos) {
    const int32_t column = act_find_column(name);
    if (column >= 0) {
        qdrop_text(name);
        return add_sort(descending ? -(column + 1) : column, pos);
    }
    // Not a column: a key field of the query's first record type makes the select a key scan.
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;
    const int found = name != nullptr ? qfindfld(name, nullptr, &entry, &element) : -9;
    qdrop_text(name);
    if (found == 0 && entry != nullptr && entry->field_index >= 0 && qcatalog.qcurrel != nullptr) {
        const int32_t key = qkeychk(entry->field_index);
        if (key >= 0) {
            qscaninit(key, descending ? 'd' : 'a');
            q_status = 0;
            return 0;
        }
    }
    return act_fail(kErrColumnRef, pos);
}

int qact250(int32_t column, int32_t pos) {
    if (column < 1 || column > qquery.qcol_count) return act_fail(kErrColumnRef, pos);
    return add_group(column - 1, pos);
}

int qact260(char* name, int32_t pos) {
    const int32_t column = act_find_column(name);
    qdrop_text(name);
    if (column < 0) return act_fail(kErrColumnRef, pos);
    return add_group(column, pos);
}

// --- CALCULATE ----------------------------------------------------------------------------------

int qact270(const QqValue* function) {
    char fclass = 0;
    char fcode = 0;
    if (function != nullptr) {
        if (qfindfcn(function->name, &fclass, &fcode) != 0 || fclass != 'c')
            return act_fail(kErrCalcFunction, function->pos);
    }
    auto* calc = static_cast<BreakCalc*>(q_calloc(1, sizeof(BreakCalc)));
    if (calc == nullptr) return act_fail(kErrNoMemory, function != nullptr ? function->pos : 0);
    calc->func = fcode;
    calc->break_no = qquery.qbrk_count++;
    BreakCalc** tail = &qquery.qcol_calcs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = calc;
    qactstate.current_calc = calc;
    return 0;
}

int qact275(int32_t column, int32_t pos) {
    BreakCalc* calc = qactstate.current_calc;
    // Only numbers are summed and averaged: a text column is refused where it is named.
    if (calc != nullptr && (calc->func == kCalcSum || calc->func == kCalcAvg) && column >= 0 &&
        column < qquery.qcol_count) {
        const DisplayFormat& f = qcatalog.qcol_list[column].format;
        if (f.type == kFmtChar || f.translation != nullptr) return act_fail(kErrExpression, pos);
    }
    auto* value = static_cast<BreakValue*>(q_calloc(1, sizeof(BreakValue)));
    if (calc == nullptr || value == nullptr) {
        if (value != nullptr) q_free(value);
        return act_fail(kErrNoMemory, 0);
    }
    value->column = column;
    BreakValue** tail = &calc->calcs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = value;
    return 0;
}

int qact280(int32_t column) {
    BreakCalc* calc = qactstate.current_calc;
    auto* brk = static_cast<BreakColumn*>(q_calloc(1, sizeof(BreakColumn)));
    if (calc == nullptr || brk == nullptr) {
        if (brk != nullptr) q_free(brk);
        return act_fail(kErrNoMemory, 0);
    }
    brk->column = column;
    BreakColumn** tail = &calc->breaks;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = brk;
    return 0;
}

void qact290() {}  // BREAK ON REPORT: no break columns, the break comes at the end of the data

int qact300(QqValue* name, QqValue* out) {
    const int32_t column = act_find_column(name->sval);
    const int32_t pos = name->pos;
    qdrop_text(name->sval);
    name->sval = nullptr;
    out->sval = nullptr;
    if (column < 0) return act_fail(kErrColumnRef, pos);
    out->ival = column;
    return 0;
}

int qact_colnum(const QqValue* number, QqValue* out) {
    if (number->ival < 1 || number->ival > qquery.qcol_count)
        return act_fail(kErrColumnRef, number->pos);
    out->ival = number->ival - 1;
    return 0;
}

void qact_calclabel(char* label) {
    if (qactstate.current_calc == nullptr) {
        qdrop_text(label);
        return;
    }
    qdrop_text(qactstate.current_calc->label);
    qactstate.current_calc->label = label;
}

void qact310(int kind, int32_t count) {
    BreakCalc* calc = qactstate.current_calc;
    if (calc == nullptr) return;
    const int16_t n = static_cast<int16_t>(count > INT16_MAX ? INT16_MAX : count);
    if (kind == TK_SKIP) {
        calc->skip = n;
    } else {
        calc->pages = n;
    }
}
