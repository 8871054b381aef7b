// Statement actions shared by every statement: the statement reset, syntax errors, the values
// the parser stack carries, the expression-text capture and the clean-up after a failed parse.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "lang/actions.h"
#include "lang/parser.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "query/catalogue.h"
#include "query/query_free.h"

ActionState qactstate;

namespace {

// Releases a per-statement output stream that a failed statement left open (the stream of an
// INTO clause is otherwise closed when the statement's output is finished).
void close_statement_stream() {
    OutputState& o = output_state;
    if (o.qinto != nullptr && o.qinto != o.qinto_def && o.qinto != stdout) {
        if (o.qdev == kDevPrinter) {
            (void)qprinter_close(o.qinto);
        } else {
            (void)qoutfclose(o.qinto);
        }
    }
    o.qinto = nullptr;
    o.qinto_truncate = false;
    o.qinto_printer = false;
}

}  // namespace

int qactinit() {
    OutputState& o = output_state;
    close_statement_stream();
    o.qwidth = o.qwid_def;
    o.qlength = o.qlen_def;
    o.qdev = o.qdev_def;
    o.qinto = o.qinto_def;
    // A default ASCII, DIF or CSV file is neither cut nor paged, whatever the default width and
    // length (which come back when another default device is chosen).
    if (o.qdev_def == kDevAscii || o.qdev_def == kDevDif || o.qdev_def == kDevCsv) {
        o.qwidth = 0;
        o.qlength = 0;
    }
    o.qdate_hdr[0] = '\0';
    o.qtitle_hdr[0] = '\0';
    qquery.qdistinct = 0;
    qquery.qnotnull = 0;
    qquery.qcalcdist = 0;
    qquery.qbrk_count = 0;
    qcatalog.qcurrel = nullptr;
    qactstate.in_select = 0;
    qactstate.in_where = 0;
    qact_parse_cleanup();
    q_status = 0;
    return 0;
}

void qact_syntax(int32_t number) {
    q_status = number;
    qerrpos = qparser.error_pos;
}

int qact_stmtend() {
    const int status = qdbachk();
    if (status != 0) {
        q_status = status;
        return status;
    }
    q_status = 0;
    return 0;
}

void qact_parse_cleanup() {
    ActionState& a = qactstate;
    if (a.steps_first != nullptr) qpathfree(a.steps_first);
    a.steps_first = nullptr;
    a.steps_last = nullptr;
    a.record_count = 0;
    a.subscript_count = 0;
    a.column_format = nullptr;
    a.format_suppress = 0;
    a.if_depth = 0;
    if (a.pending_values != nullptr) {
        // Not yet attached to a definition: release it through a scratch definition.
        auto* scratch = static_cast<FieldDefinition*>(q_calloc(1, sizeof(FieldDefinition)));
        if (scratch != nullptr) {
            scratch->expr_kind = kExprNone;
            scratch->format.translation = a.pending_values;
            qflddeffree(scratch);
        }
        a.pending_values = nullptr;
    }
    qdrop_text(a.description);
    a.description = nullptr;
    a.field_entry = nullptr;
    a.field_has_expr = 0;
    a.display_given = 0;
    a.width_given = 0;
    a.foreign_key = -1;
    a.pending_format = DisplayFormat{};
    a.current_calc = nullptr;
    qdrop_text(a.form_name);
    qdrop_text(a.form_extension);
    a.form_name = nullptr;
    a.form_extension = nullptr;
}

// --- values on the parser stack ---------------------------------------------------------------

ExprRef qact_expr(const QqValue& v) {
    const char kind = static_cast<char>(v.ival);
    if (v.ptr == nullptr || (kind != kExprTerm && kind != kExprNode)) return kNoExpr;
    return ExprRef{kind, v.ptr};
}

void qact_set_expr(QqValue* v, ExprRef e) {
    v->ival = e.kind;
    v->ptr = e.ptr;
}

void qdrop_text(char* text) {
    if (text != nullptr) q_free(text);
}

void qdrop_expr(const QqValue& v) {
    qxprfree(qact_expr(v));
}

void qdrop_cond(const QqValue& v) {
    qcondfree(static_cast<CondNode*>(v.ptr));
}

void qdrop_pred(const QqValue& v) {
    if (v.ptr == nullptr) return;
    // A predicate is released as the leaf of a condition.
    auto* leaf = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
    if (leaf == nullptr) return;
    leaf->pred = static_cast<Predicate*>(v.ptr);
    qcondfree(leaf);
}

void qdrop_value(const QqValue& v) {
    auto* value = static_cast<QueryValue*>(v.ptr);
    if (value == nullptr) return;
    if (value->type == kValText && value->storage == kStoreOwned && value->value.sval != nullptr)
        q_free(value->value.sval);
    q_free(value);
}

void qdrop_values(const QqValue& v) {
    for (auto* item = static_cast<ValueList*>(v.ptr); item != nullptr;) {
        ValueList* next = item->next;
        QueryValue* value = &item->value;
        if (value->type == kValText && value->storage == kStoreOwned &&
            value->value.sval != nullptr)
            q_free(value->value.sval);
        q_free(item);
        item = next;
    }
}

int qact_name(const QqValue* token, QqValue* out) {
    out->pos = token->pos;
    out->sval = q_strdup(token->name);
    out->ptr = nullptr;
    if (out->sval == nullptr) {
        q_status = kErrNoMemory;
        qerrpos = token->pos;
        return kErrNoMemory;
    }
    return 0;
}

int qact_string(const QqValue* token) {
    if (token->sval == nullptr) {
        q_status = kErrNoMemory;
        qerrpos = token->pos;
        return kErrNoMemory;
    }
    return 0;
}

// --- expression-text capture -------------------------------------------------------------------

void qact_capture(int on) {
    qlexer.qbldexpr = on;
}

void qact_clrexpr() {
    qclrexpr();
}

char* qact_exprtext(int lookahead) {
    if (lookahead) qunputx();
    // Trailing blanks are no part of the text.
    while (qlexer.xpos > 0 && qlexer.exprstr[qlexer.xpos - 1] == ' ') {
        qlexer.exprstr[--qlexer.xpos] = '\0';
    }
    return qgetexpr();
}
