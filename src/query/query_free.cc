// Release of the parsed query and of the per-query arrays.
#include "query/query_free.h"

#include <cstring>

#include "base/allocator.h"
#include "base/query_structs.h"
#include "query/key_access.h"

namespace {

// Releases the text a value owns (type 4, storage 'd').
void free_value_text(QueryValue* value) {
    // A text with any other storage is left alone, because the value does not own it. Clearing
    // pointer and storage afterwards makes a second call on the same value do nothing.
    if (value->type == kValText && value->storage == kStoreOwned && value->value.sval != nullptr) {
        q_free(value->value.sval);
        value->value.sval = nullptr;
        value->storage = kStoreNone;
    }
}

// Takes the list in a loop and calls qxprfree for each element, so recursion grows with how deeply
// calls are nested, not with how many operands a list has. The next pointer is read before the
// element is freed.
void free_list(ExprList* list) {
    while (list != nullptr) {
        ExprList* next = list->next;
        qxprfree(list->expr);
        q_free(list);
        list = next;
    }
}

// The term must not be null. What hangs below it is released according to its kind, then the term
// itself in every case. This function and qxprfree call each other for nested arguments.
void free_term(ExprTerm* term) {
    switch (term->kind) {
        case kTermLiteral:
            free_value_text(&term->value);
            break;
        case kTermCalc:
            free_value_text(&term->calc.value);
            qxprfree(term->arg);
            break;
        case kTermText:
        case kTermDate:
            qxprfree(term->arg);
            break;
        case kTermConcat:
            free_list(term->operands);
            break;
        case kTermIf:
            qcondfree(term->cond);
            qxprfree(term->first);
            qxprfree(term->second);
            break;
        case kTermProc:
            if (term->proc_name != nullptr) q_free(term->proc_name);
            free_list(term->args);
            break;
        default:  // 'f' and 'd' hold only borrowed catalogue and path pointers
            break;
    }
    q_free(term);
}

// Coded values are unlinked one by one, each with its owned text and its replacement text. The
// argument's text goes before the list that holds it. Null is accepted, so a format without a
// translation needs no test by the caller.
void free_translation(TranslationList* list) {
    if (list == nullptr) return;
    for (CodedValue* v = list->values; v != nullptr;) {
        CodedValue* next = v->next;
        free_value_text(&v->value);
        if (v->text != nullptr) q_free(v->text);
        q_free(v);
        v = next;
    }
    free_value_text(&list->argument);
    q_free(list);
}

}  // namespace

// Trees of operators (a + b + c + ...) and of connectives can be as deep as a statement is
// long: they are released without recursion. While the node in hand has an inner node on its
// left, that node is rotated up (the one in hand becomes its right child); once the left is a
// leaf, the node is released and its right side taken next. Every rotation puts one node for
// good on a right spine, so the walk ends after at most two steps per node.
void qxprfree(ExprRef expression) {
    // For (a + b) + c the outer node has the inner one on its left. The rotation hangs b under the
    // outer node and makes that node the right child of the inner one. Then a and the inner node
    // are freed, then b and the outer node, and c is left for the test after the loop.
    while (expression.ptr != nullptr && expression.kind == kExprNode) {
        auto* node = static_cast<ExprNode*>(expression.ptr);
        if (node->left.kind == kExprNode && node->left.ptr != nullptr) {
            auto* left = static_cast<ExprNode*>(node->left.ptr);
            // The inner node's right side must be moved here before the next line overwrites it,
            // or that subtree would be lost.
            node->left = left->right;
            left->right = expression;
            expression = ExprRef{kExprNode, left};
            continue;
        }
        if (node->left.kind == kExprTerm && node->left.ptr != nullptr)
            free_term(static_cast<ExprTerm*>(node->left.ptr));
        // The right side is taken before the node that holds it is freed.
        expression = node->right;
        q_free(node);
    }
    // The loop stops at a null reference or at something that is not an operator node. A term
    // found there is the right end of the spine, or the whole expression when it had no operator.
    if (expression.ptr != nullptr && expression.kind == kExprTerm)
        free_term(static_cast<ExprTerm*>(expression.ptr));
}

// Uses the same rotation as qxprfree, but both sides are plain condition nodes, so the walk ends
// at a null right side. A rotation changes only the links: each predicate stays with its node and
// is released when that node has nothing left on its left.
void qcondfree(CondNode* condition) {
    while (condition != nullptr) {
        if (CondNode* left = condition->left; left != nullptr) {
            condition->left = left->right;
            left->right = condition;
            condition = left;
            continue;
        }
        // Nodes without a predicate come through here too, so the pointer is tested. The operand
        // expressions, the bounds, the pattern and the IN list go before the predicate that holds
        // them.
        if (Predicate* p = condition->pred; p != nullptr) {
            qxprfree(p->left);
            qxprfree(p->right);
            free_value_text(&p->low);
            free_value_text(&p->high);
            free_value_text(&p->pattern);
            for (ValueList* v = p->in_list; v != nullptr;) {
                ValueList* next = v->next;
                free_value_text(&v->value);
                q_free(v);
                v = next;
            }
            q_free(p);
        }
        CondNode* right = condition->right;
        q_free(condition);
        condition = right;
    }
}

void qdbalist_clear() {
    for (DbaRef* r = qquery.qdbalist; r != nullptr;) {
        DbaRef* next = r->next;
        if (r->record_name != nullptr) q_free(r->record_name);
        q_free(r);
        r = next;
    }
    // With the head cleared, the list can be emptied again without touching freed entries.
    qquery.qdbalist = nullptr;
}

// Releases the contents of the column array but not the array, which qquery_arrays_free releases.
// Pointers and counts are reset at the end, so a second call finds nothing left to free.
void qselfree() {
    CatalogueState& c = qcatalog;
    ParsedQuery& q = qquery;
    if (c.qcol_list != nullptr) {
        // The smaller of the two limits applies: with a count of 5 and room for 3, only columns 0
        // to 2 are visited, which keeps the walk inside the array.
        for (int32_t i = 0; i < q.qcol_count && i < c.qcol_max; ++i) {
            SelectColumn& col = c.qcol_list[i];
            if (col.heading != nullptr) q_free(col.heading);
            qxprfree(col.expr);
            free_value_text(&col.value);
            // The last printed value is a separate block, so its owned text goes first and then
            // the block.
            if (col.last_printed != nullptr) {
                free_value_text(col.last_printed);
                q_free(col.last_printed);
            }
            std::memset(&col, 0, sizeof col);  // the format's translation is the field statement's
        }
    }
    // Only the list entries are freed here; whatever they refer to is not followed.
    for (CalcRef* r = q.qcalc_list; r != nullptr;) {
        CalcRef* next = r->next;
        q_free(r);
        r = next;
    }
    for (BreakCalc* b = q.qcol_calcs; b != nullptr;) {
        BreakCalc* next = b->next;
        // Both inner lists hang from the break calculation and must be emptied before it is freed.
        for (BreakValue* v = b->calcs; v != nullptr;) {
            BreakValue* nv = v->next;
            free_value_text(&v->value);
            q_free(v);
            v = nv;
        }
        for (BreakColumn* k = b->breaks; k != nullptr;) {
            BreakColumn* nk = k->next;
            free_value_text(&k->saved);
            q_free(k);
            k = nk;
        }
        if (b->label != nullptr) q_free(b->label);
        q_free(b);
        b = next;
    }
    qcondfree(q.qwhere);
    qcondfree(q.qhaving);
    qdbalist_clear();
    for (KeyCondition* k = qkeyaccess.qkey_check; k != nullptr;) {
        KeyCondition* next = k->next;
        q_free(k);
        k = next;
    }
    qkeyaccess.qkey_check = nullptr;
    // Every slot is tested instead of the first qarg_count, so an argument is released whatever
    // the count says.
    for (int32_t i = 0; i < kMaxProcArgs; ++i) {
        if (q.qproc_args[i] != nullptr) q_free(q.qproc_args[i]);
        q.qproc_args[i] = nullptr;
    }
    q.qarg_count = 0;
    q.qcalc_list = nullptr;
    q.qcol_calcs = nullptr;
    q.qwhere = nullptr;
    q.qhaving = nullptr;
    q.qcol_count = 0;
    q.qfld_count = 0;
    q.qsort_count = 0;
    q.qgroup_count = 0;
}

void qfree() {
    qselfree();
    // The path is forgotten, not freed. Code that walks it, such as qdrop_locks and the step reset
    // in qreset, has to run before this.
    qcatalog.qcurrel = nullptr;
}

void qflddeffree(FieldDefinition* definition) {
    if (definition == nullptr) return;
    if (definition->description != nullptr) q_free(definition->description);
    if (definition->qualifier != nullptr) q_free(definition->qualifier);
    free_translation(definition->format.translation);
    // The definition keeps kind and pointer apart, so they are joined into a reference for
    // qxprfree. A blank kind means there is no expression to release.
    if (definition->expr_kind != ' ' && definition->expr != nullptr)
        qxprfree(ExprRef{definition->expr_kind, definition->expr});
    q_free(definition);
}

// Old arrays are released first, but not what their columns own: qselfree must already have run,
// or headings and expressions would be lost with the array.
int qquery_arrays_alloc(int32_t qcol_max, int32_t qfld_max) {
    CatalogueState& c = qcatalog;
    qquery_arrays_free();
    // A limit of zero or less still gives one element, so no array is requested with size zero and
    // a null result can be read as lack of memory.
    const std::size_t cols = qcol_max > 0 ? static_cast<std::size_t>(qcol_max) : 1;
    const std::size_t flds = qfld_max > 0 ? static_cast<std::size_t>(qfld_max) : 1;
    c.qcol_list = static_cast<SelectColumn*>(q_calloc(cols, sizeof(SelectColumn)));
    c.qfld_list = static_cast<ExprTerm**>(q_calloc(flds, sizeof(ExprTerm*)));
    c.qsort_list = static_cast<int32_t*>(q_calloc(cols, sizeof(int32_t)));
    c.qgroup_list = static_cast<int32_t*>(q_calloc(cols, sizeof(int32_t)));
    if (c.qcol_list == nullptr || c.qfld_list == nullptr || c.qsort_list == nullptr ||
        c.qgroup_list == nullptr) {
        // Some of the four may have been allocated; this releases those and leaves all four
        // pointers null.
        qquery_arrays_free();
        return -1;
    }
    return 0;
}

void qquery_arrays_free() {
    CatalogueState& c = qcatalog;
    if (c.qcol_list != nullptr) q_free(c.qcol_list);
    if (c.qfld_list != nullptr) q_free(c.qfld_list);
    if (c.qsort_list != nullptr) q_free(c.qsort_list);
    if (c.qgroup_list != nullptr) q_free(c.qgroup_list);
    // Null pointers make a repeated call harmless, which qquery_arrays_alloc relies on when it
    // starts by calling this.
    c.qcol_list = nullptr;
    c.qfld_list = nullptr;
    c.qsort_list = nullptr;
    c.qgroup_list = nullptr;
}
