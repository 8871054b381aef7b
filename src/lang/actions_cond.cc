// Statement actions of conditions: condition nodes, predicates, IN lists, and the key conditions
// (qkey_check) that where-clause predicates on key fields of the first record type leave for
// the planner.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/values.h"
#include "lang/actions_internal.h"
#include "output/output_state.h"
#include "query/key_access.h"
#include "query/query_free.h"

namespace {

// The literal value of a right-hand side that is a plain literal (not NULL), else null.
QueryValue* literal_of(ExprRef expr) {
    // Operator nodes give null here because they hold no single term. A number negated by qact055
    // carries the minus in its value and still passes; a sign of '-' remains on a literal only
    // where the value could not be negated. The result points into the expression, so the
    // expression must outlive a key condition that keeps it.
    ExprTerm* term = expr.term();
    if (term == nullptr || term->kind != kTermLiteral || term->sign == '-') return nullptr;
    const unsigned char type = term->value.type;
    if (type == kValNone || type == kValNull || type == kValError) return nullptr;
    return &term->value;
}

bool is_null_literal(ExprRef expr) {
    const ExprTerm* term = expr.term();
    return term != nullptr && term->kind == kTermLiteral && term->value.type == kValNull;
}

// The key-condition entry of the predicate's field when its left side is a single field term
// that can drive a key scan of the query's first record type (one entry per field), else null.
// Only predicates that restrict the rows count: those of the where clause itself, not those of
// an IF inside it, which only choose between two values.
KeyCondition* ischkkey(ExprRef left) {
    if (!qactstate.in_where || qactstate.if_depth > 0 || qcatalog.qcurrel == nullptr)
        return nullptr;
    const ExprTerm* term = left.term();
    if (term == nullptr || term->kind != kTermField || term->sign == '-' || term->field == nullptr)
        return nullptr;
    // A negative index marks a name with no entry in the field table, so there is no key to look
    // up.
    const int32_t field = term->field->field_index;
    if (field < 0) return nullptr;
    // The walk leaves tail at the last next pointer, so a new entry joins the end of the list.
    // Nothing is linked until qkeychk has accepted the field and the allocation has succeeded.
    KeyCondition** tail = &qkeyaccess.qkey_check;
    for (KeyCondition* k = *tail; k != nullptr; k = k->next) {
        if (k->compared_field == field) return k;
        tail = &k->next;
    }
    const int32_t key = qkeychk(field);
    if (key < 0) return nullptr;
    auto* entry = static_cast<KeyCondition*>(q_calloc(1, sizeof(KeyCondition)));
    if (entry == nullptr) return nullptr;  // no key condition: the scan reads every record
    entry->key_field = key;
    entry->compared_field = field;
    *tail = entry;
    return entry;
}

// Narrows the field's key condition by one comparison with a literal. Range bounds only get
// tighter: f > 5 sets first to 5, a later f >= 10 moves it to 10 and makes it inclusive, and f > 3
// after that changes nothing. A new entry has code 0, so its first bound on either side is taken
// without a call to valcmp.
void key_comparison(Predicate* p) {
    QueryValue* literal = literal_of(p->right);
    // The switch below reads the operator at face value, so a negated test must not reach it: NOT
    // f > 5 would set a lower bound of 5, the opposite of what is asked.
    if (p->negated || literal == nullptr || p->op == TK_NE) return;
    KeyCondition* k = ischkkey(p->left);
    if (k == nullptr) return;
    switch (p->op) {
        // Equality replaces whatever the entry held, be it a range, a pattern or an IN list.
        case TK_EQ:
            k->code = kKeyEqual;
            k->first = literal;
            k->second = nullptr;
            k->in_list = nullptr;
            break;
        case TK_GT:
        case TK_GE:
            if (k->code < kKeyLikePrefix &&
                ((k->code & kKeyLowerBound) == 0 || valcmp(literal, k->first) > 0)) {
                k->first = literal;
                // Both lower flags are cleared before the new ones are set, so the inclusive flag
                // of a replaced bound cannot linger. The upper flags stay, which lets f >= 5 and f
                // < 9 build one range.
                k->code = (k->code & ~(kKeyLowerBound | kKeyLowerInclusive)) | kKeyLowerBound |
                          (p->op == TK_GE ? kKeyLowerInclusive : 0);
            }
            break;
        case TK_LT:
        case TK_LE:
            if (k->code < kKeyLikePrefix &&
                ((k->code & kKeyUpperBound) == 0 || valcmp(literal, k->second) < 0)) {
                k->second = literal;
                k->code = (k->code & ~(kKeyUpperBound | kKeyUpperInclusive)) | kKeyUpperBound |
                          (p->op == TK_LE ? kKeyUpperInclusive : 0);
            }
            break;
        default:
            break;
    }
}

// On a null result the caller still owns left and must release it. The fields not set here are
// zero, so a new predicate has no IN list and no pattern text.
Predicate* new_predicate(int op, int negated, ExprRef left) {
    auto* p = static_cast<Predicate*>(q_calloc(1, sizeof(Predicate)));
    if (p != nullptr) {
        p->op = op;
        p->negated = negated;
        p->left = left;
        p->right = kNoExpr;
    }
    return p;
}

// Frees a holder with the text it owns. Once a value has been copied into a predicate or list
// item, the holder goes through plain q_free instead, because the text then belongs to the copy.
void free_value_holder(QueryValue* value) {
    if (value == nullptr) return;
    if (value->type == kValText && value->storage == kStoreOwned && value->value.sval != nullptr)
        q_free(value->value.sval);
    q_free(value);
}

}  // namespace

// Takes over both conditions, on failure too, when they are released here.
int qact150(int connective, QqValue* left, QqValue* right, QqValue* out) {
    auto* a = static_cast<CondNode*>(left->ptr);
    auto* b = static_cast<CondNode*>(right->ptr);
    auto* node = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
    out->sval = nullptr;
    if (node == nullptr) {
        qcondfree(a);
        qcondfree(b);
        out->ptr = nullptr;
        return act_fail(kErrNoMemory, right->pos);
    }
    node->left = a;
    node->right = b;
    node->connective = connective;
    out->ptr = node;
    out->pos = left->pos;
    // Key conditions are gathered as if every predicate had to hold. With f = 1 OR g = 2, a scan
    // limited to f = 1 would miss records where only g is 2, so qkeyopt is cleared.
    if ((connective == TK_OR || connective == TK_XOR) && qactstate.in_where) qquery.qkeyopt = 0;
    return 0;
}

int qact160(QqValue* predicate, QqValue* out) {
    auto* p = static_cast<Predicate*>(predicate->ptr);
    auto* node = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
    out->sval = nullptr;
    out->pos = predicate->pos;
    if (node == nullptr) {
        qdrop_pred(*predicate);
        out->ptr = nullptr;
        return act_fail(kErrNoMemory, predicate->pos);
    }
    node->pred = p;
    out->ptr = node;
    return 0;
}

// Joins two expressions in a predicate that owns both. The right side is attached before
// key_comparison runs, since that reads p->right and may keep a pointer to the literal inside it.
int qact170(int op, int negated, QqValue* left, QqValue* right, QqValue* out) {
    const ExprRef a = qact_expr(*left);
    const ExprRef b = qact_expr(*right);
    out->sval = nullptr;
    out->pos = left->pos;
    Predicate* p = new_predicate(op, negated, a);
    out->ptr = p;
    if (p == nullptr) {
        qxprfree(a);
        qxprfree(b);
        return act_fail(kErrNoMemory, left->pos);
    }
    p->right = b;
    // Both spellings of "is not null" count: <> NULL, and a negated = NULL.
    if (is_null_literal(b) && ((op == TK_NE && !negated) || (op == TK_EQ && negated)) &&
        qactstate.in_where)
        qquery.qnotnull = 1;
    key_comparison(p);
    return 0;
}

int qact180(int op, int negated, QqValue* left, QqValue* low, QqValue* high, QqValue* out) {
    const ExprRef a = qact_expr(*left);
    auto* lo = static_cast<QueryValue*>(low->ptr);
    auto* hi = static_cast<QueryValue*>(high->ptr);
    out->sval = nullptr;
    out->pos = left->pos;
    Predicate* p = new_predicate(op, negated, a);
    out->ptr = p;
    if (p == nullptr) {
        qxprfree(a);
        free_value_holder(lo);
        free_value_holder(hi);
        return act_fail(kErrNoMemory, left->pos);
    }
    // The limits move by plain copy, text pointers included, so only the empty holders are freed.
    // The key condition below must point at p->low and p->high, as lo and hi are gone by then.
    p->low = *lo;
    p->high = *hi;
    q_free(lo);
    q_free(hi);
    if (!negated) {
        if (KeyCondition* k = ischkkey(a); k != nullptr && k->code < kKeyLikePrefix) {
            // Both limits belong to the range, and they replace bounds that earlier comparisons
            // left in the entry.
            k->code = kKeyLowerBound | kKeyLowerInclusive | kKeyUpperBound | kKeyUpperInclusive;
            k->first = &p->low;
            k->second = &p->high;
        }
    }
    return 0;
}

int qact190(int negated, QqValue* left, QqValue* list, QqValue* out) {
    const ExprRef a = qact_expr(*left);
    auto* values = static_cast<ValueList*>(list->ptr);
    out->sval = nullptr;
    out->pos = left->pos;
    Predicate* p = new_predicate(TK_IN, negated, a);
    out->ptr = p;
    if (p == nullptr) {
        qxprfree(a);
        qdrop_values(*list);
        return act_fail(kErrNoMemory, left->pos);
    }
    p->in_list = values;
    if (!negated) {
        // An equality already found is kept, being narrower than a list. The entry borrows the
        // list, which stays owned by the predicate.
        if (KeyCondition* k = ischkkey(a); k != nullptr && k->code != kKeyEqual) {
            k->code = kKeyInList;
            k->in_list = values;
            k->first = values != nullptr ? &values->value : nullptr;
            k->second = nullptr;
        }
    }
    return 0;
}

int qact200(int negated, QqValue* left, QqValue* pattern, QqValue* out) {
    const ExprRef a = qact_expr(*left);
    char* text = pattern->sval;
    pattern->sval = nullptr;
    out->sval = nullptr;
    out->pos = left->pos;
    Predicate* p = new_predicate(TK_LIKE, negated, a);
    out->ptr = p;
    if (p == nullptr) {
        qxprfree(a);
        qdrop_text(text);
        return act_fail(kErrNoMemory, left->pos);
    }
    p->pattern.type = kValText;
    p->pattern.storage = kStoreOwned;
    p->pattern.value.sval = text;
    p->pattern.capacity = static_cast<int32_t>(std::strlen(text) + 1);
    if (!negated) {
        const KeyCondition* existing = nullptr;
        // This search has to come before ischkkey, which adds an entry for the field when there is
        // none and would make every field look as if it had one.
        for (const KeyCondition* k = qkeyaccess.qkey_check; k != nullptr; k = k->next) {
            const ExprTerm* t = a.term();
            if (t != nullptr && t->kind == kTermField && t->field != nullptr &&
                k->compared_field == t->field->field_index)
                existing = k;
        }
        if (KeyCondition* k = ischkkey(a); k != nullptr && k->code < kKeyInList) {
            const bool wildcard_first = text[0] == '*' || text[0] == '?';
            k->code = existing == nullptr && wildcard_first ? kKeyLikeWildcard : kKeyLikePrefix;
            k->first = &p->pattern;
            k->second = nullptr;
        }
    }
    return 0;
}

int qact210(QqValue* value, QqValue* out) {
    auto* v = static_cast<QueryValue*>(value->ptr);
    auto* item = static_cast<ValueList*>(q_calloc(1, sizeof(ValueList)));
    out->sval = nullptr;
    out->pos = value->pos;
    if (item == nullptr) {
        free_value_holder(v);
        out->ptr = nullptr;
        return act_fail(kErrNoMemory, value->pos);
    }
    item->value = *v;
    q_free(v);
    out->ptr = item;
    return 0;
}

// Appends at the end, so the values keep their written order. On failure qact210 has already
// released the new value; the list is dropped here and its pointer cleared so that it is not
// released again.
int qact220(QqValue* list, QqValue* value) {
    QqValue single{};
    if (const int status = qact210(value, &single); status != 0) {
        qdrop_values(*list);
        list->ptr = nullptr;
        return status;
    }
    auto* item = static_cast<ValueList*>(single.ptr);
    auto* last = static_cast<ValueList*>(list->ptr);
    if (last == nullptr) {
        list->ptr = item;
        return 0;
    }
    while (last->next != nullptr) last = last->next;
    last->next = item;
    return 0;
}

// Negates a numeric value in its holder. Any other type, such as a text or NULL, is an error, and
// the holder is then freed and detached from the stack value.
int qact_negval(QqValue* value, int32_t pos) {
    auto* v = static_cast<QueryValue*>(value->ptr);
    switch (v->type) {
        case kValInt:
            v->value.ival = -v->value.ival;
            return 0;
        case kValLong:
            v->value.lval = -v->value.lval;
            return 0;
        case kValDouble:
            v->value.dval = -v->value.dval;
            return 0;
        default:
            free_value_holder(v);
            value->ptr = nullptr;
            return act_fail(kErrLiteral, pos);
    }
}
