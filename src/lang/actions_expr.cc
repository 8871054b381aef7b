// Statement actions of expressions: operator nodes, literals, field references with subscripts,
// functions, IF, SUBSTR, DB_ADDR and procedure calls; the column format each piece implies; and
// the copies made when a name defined by a field statement is used.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "eval/expr_type.h"
#include "lang/actions_internal.h"
#include "lang/keywords.h"
#include "output/dates.h"
#include "output/formats.h"
#include "query/catalogue.h"
#include "query/query_free.h"

namespace {

// Fields not named here keep their zero values, so the result carries no translation.
DisplayFormat make_format(char type, char justification, int32_t width, int32_t decimals = 0) {
    DisplayFormat f{};
    f.type = type;
    f.justification = justification;
    f.picture = kPicPlain;
    f.width = width;
    f.decimals = decimals;
    return f;
}

// The column format being built, or null when no format is taken here.
DisplayFormat* target_format() {
    // format_suppress is a counter rather than a flag: qact145 raises it for each IF and qact120
    // lowers it, so formats stay off until the outermost IF is complete.
    return qactstate.format_suppress > 0 ? nullptr : qactstate.column_format;
}

// On a null result the expression has not been released and still belongs to the caller.
ExprList* new_list_item(ExprRef expr) {
    auto* item = static_cast<ExprList*>(q_calloc(1, sizeof(ExprList)));
    if (item != nullptr) item->expr = expr;
    return item;
}

void release_list(ExprList* list) {
    while (list != nullptr) {
        ExprList* next = list->next;
        qxprfree(list->expr);
        q_free(list);
        list = next;
    }
}

// Copies a list in order. When a copy fails, the items made so far are released, ok becomes 0 and
// null is returned. Null with ok still set just means that the source list was empty.
ExprList* copy_list(const ExprList* list, int* ok) {
    ExprList* head = nullptr;
    ExprList** tail = &head;
    for (; list != nullptr && *ok; list = list->next) {
        ExprRef copy = act_copy_expr(list->expr, ok);
        if (!*ok) break;
        ExprList* item = new_list_item(copy);
        if (item == nullptr) {
            qxprfree(copy);
            *ok = 0;
            break;
        }
        *tail = item;
        tail = &item->next;
    }
    if (!*ok) {
        release_list(head);
        return nullptr;
    }
    return head;
}

// Counts the nodes and terms of an expression, stopping once the count passes `limit`.
int32_t count_nodes(ExprRef expr, int32_t limit);

// A condition counts as one, plus its sub-conditions and the expressions on both sides of its
// predicate. Limits, patterns and IN lists add nothing.
int32_t count_cond(const CondNode* cond, int32_t limit) {
    if (cond == nullptr || limit < 0) return 0;
    int32_t n = 1 + count_cond(cond->left, limit) + count_cond(cond->right, limit);
    if (cond->pred != nullptr && n <= limit) {
        n += count_nodes(cond->pred->left, limit - n);
        if (n <= limit) n += count_nodes(cond->pred->right, limit - n);
    }
    return n;
}

// The result is exact up to the limit; beyond it, the caller learns only that the limit was
// passed. For a + b with limit 5 the count is 3. With limit 1 the node and a already make 2, so b
// is not visited and 2 is returned, which is still greater than 1. Each call passes on only what
// is left of the limit, which keeps the walk short on huge expressions.
int32_t count_nodes(ExprRef expr, int32_t limit) {
    if (expr.ptr == nullptr || limit < 0) return 0;
    if (expr.kind == kExprNode) {
        int32_t n = 1 + count_nodes(expr.node()->left, limit - 1);
        if (n <= limit) n += count_nodes(expr.node()->right, limit - n);
        return n;
    }
    const ExprTerm* term = expr.term();
    if (term == nullptr) return 0;
    int32_t n = 1;
    switch (term->kind) {
        case kTermCalc:
        case kTermText:
        case kTermDate:
            n += count_nodes(term->arg, limit - n);
            break;
        case kTermConcat:
        case kTermProc:
            for (const ExprList* e = term->kind == kTermConcat ? term->operands : term->args;
                 e != nullptr && n <= limit; e = e->next)
                n += count_nodes(e->expr, limit - n);
            break;
        case kTermIf:
            n += count_cond(term->cond, limit - n);
            if (n <= limit) n += count_nodes(term->first, limit - n);
            if (n <= limit) n += count_nodes(term->second, limit - n);
            break;
        default:
            break;
    }
    return n;
}

// The number of dimensions a field has (0 for a plain field).
int dimension_count(const FieldEntry* fe) {
    // Dimensions fill dims from the front, and the first zero ends them. Three is the most that is
    // looked at.
    int n = 0;
    while (n < 3 && fe->dims[n] != 0) ++n;
    return n;
}

}  // namespace

// --- shared helpers ------------------------------------------------------------------------------

int act_fail(int32_t status, int32_t pos) {
    // Handing the status back lets an action record the error and leave in one return statement.
    q_status = status;
    qerrpos = pos;
    return status;
}

// The expression references are set to kNoExpr at once, so qxprfree can be called on a term that
// is only partly filled in.
ExprTerm* act_new_term(char kind) {
    auto* term = static_cast<ExprTerm*>(q_calloc(1, sizeof(ExprTerm)));
    if (term != nullptr) {
        term->kind = kind;
        term->sign = '+';
        term->arg = kNoExpr;
        term->first = kNoExpr;
        term->second = kNoExpr;
    }
    return term;
}

// Gives null for a name without a table index, for an index outside the catalogue and when no
// field table is present. The result points into the table and must not be freed.
const FieldEntry* act_field_entry(const FieldNameEntry* entry) {
    if (entry == nullptr || entry->field_index < 0 || entry->field_index >= qcatalog.qsize_fd)
        return nullptr;
    if (db_global.field_table == nullptr) return nullptr;
    return &db_global.field_table[entry->field_index];
}

// Folds the format of one more operand into the column being built. The first typed format is
// taken whole; later ones are combined by fmt_combine, where 0 means that the two types cannot
// share a column. Nothing happens while formats are suppressed or when the operand has no type.
int act_upd_colfmt(const DisplayFormat& format, int32_t pos) {
    DisplayFormat* col = target_format();
    if (col == nullptr || format.type == 0) return 0;
    if (col->type == 0) {
        *col = format;
        return 0;
    }
    const char combined = fmt_combine(col->type, format.type);
    if (combined == 0) return act_fail(kErrFieldExpr, pos);
    // A float combines like a double and a short like an int: such a column keeps its layout
    // when the letter it combines as decides the result.
    const char column_class = col->type == kFmtFloat   ? kFmtDouble
                              : col->type == kFmtShort ? kFmtInt
                                                       : col->type;
    if (combined == column_class) {
        // The column keeps its layout but takes the combined letter, so a float column turns into
        // a double one here.
        col->type = combined;
    } else {
        // The operand that decides the letter brings its own layout.
        const TranslationList* keep = col->translation;
        *col = format;
        // The column's translation survives the change of layout; the one in the incoming format
        // is not adopted.
        col->translation = const_cast<TranslationList*>(keep);
        col->type = combined;
    }
    // These two lines matter only when the column kept its layout: width 6 with no decimals,
    // joined by width 10 with 2 decimals, becomes 10 with 2. After a takeover the column already
    // equals the incoming format, so neither test is true.
    if (format.width > col->width) col->width = format.width;
    if (format.decimals > col->decimals && combined != kFmtDate) col->decimals = format.decimals;
    return 0;
}

// Replaces the format instead of combining it. This suits functions whose result type does not
// follow from their argument, since the argument has usually left its own format in the column by
// then.
void act_set_colfmt(const DisplayFormat& format) {
    if (DisplayFormat* col = target_format(); col != nullptr) *col = format;
}

// Makes a copy that can be freed independently of its source. Text is duplicated and marked as
// owned even if the source only borrowed it, and the capacity is sized anew: "abc" gives 4.
int act_copy_value(QueryValue* dst, const QueryValue* src) {
    *dst = *src;
    if (src->type == kValText && src->value.sval != nullptr) {
        dst->value.sval = q_strdup(src->value.sval);
        if (dst->value.sval == nullptr) {
            // The assignment above also copied the source's storage mark. Resetting it keeps a
            // later clean-up of dst from freeing text that belongs to the source.
            dst->type = kValNone;
            dst->storage = kStoreNone;
            return kErrNoMemory;
        }
        dst->storage = kStoreOwned;
        dst->capacity = static_cast<int32_t>(std::strlen(src->value.sval) + 1);
    }
    return 0;
}

// Deep-copies an expression. The flag in ok is shared by the whole recursion: once it is 0,
// further calls return at once, and each level releases its own partial copy on the way out. An
// empty expression also yields kNoExpr but leaves ok alone, so callers must test ok and not the
// result.
ExprRef act_copy_expr(ExprRef expr, int* ok) {
    if (!*ok || expr.ptr == nullptr) return kNoExpr;
    if (expr.kind == kExprNode) {
        const ExprNode* node = expr.node();
        auto* copy = static_cast<ExprNode*>(q_calloc(1, sizeof(ExprNode)));
        if (copy == nullptr) {
            *ok = 0;
            return kNoExpr;
        }
        copy->op = node->op;
        copy->left = act_copy_expr(node->left, ok);
        copy->right = act_copy_expr(node->right, ok);
        if (!*ok) {
            qxprfree(make_expr_ref(copy));
            return kNoExpr;
        }
        return make_expr_ref(copy);
    }
    const ExprTerm* term = expr.term();
    if (term == nullptr) return kNoExpr;
    ExprTerm* copy = act_new_term(term->kind);
    if (copy == nullptr) {
        *ok = 0;
        return kNoExpr;
    }
    *copy = *term;
    // Nothing owned is shared with the original.
    copy->value = QueryValue{};
    // The copy starts with a calculation state of its own. Together with the resets below, this
    // also protects the original: if a later step fails, qxprfree walks the partial copy and would
    // otherwise release the parts still linked from the source term.
    copy->calc = CalcState{};
    copy->arg = kNoExpr;
    copy->operands = nullptr;
    copy->cond = nullptr;
    copy->first = kNoExpr;
    copy->second = kNoExpr;
    copy->proc_name = nullptr;
    copy->args = nullptr;
    const ExprRef result = make_expr_ref(copy);
    switch (term->kind) {
        case kTermLiteral:
            if (act_copy_value(&copy->value, &term->value) != 0) *ok = 0;
            break;
        case kTermCalc:
        case kTermText:
        case kTermDate:
            copy->arg = act_copy_expr(term->arg, ok);
            break;
        case kTermConcat:
            copy->operands = copy_list(term->operands, ok);
            break;
        case kTermIf:
            copy->cond = act_copy_cond(term->cond, ok);
            copy->first = act_copy_expr(term->first, ok);
            copy->second = act_copy_expr(term->second, ok);
            break;
        // The argument count came over with the plain assignment and matches the list copied here.
        case kTermProc:
            if (term->proc_name != nullptr) {
                copy->proc_name = q_strdup(term->proc_name);
                if (copy->proc_name == nullptr) *ok = 0;
            }
            copy->args = copy_list(term->args, ok);
            break;
        // Other kinds, such as a field term, need no more than the plain assignment; the pointers
        // to the field's name entry and qualifier are shared with the original.
        default:
            break;
    }
    if (!*ok) {
        qxprfree(result);
        return kNoExpr;
    }
    return result;
}

// Copies a condition tree under the same ok protocol as act_copy_expr, which calls it for the
// condition of an IF and is called back for the sides of a predicate.
CondNode* act_copy_cond(const CondNode* cond, int* ok) {
    if (!*ok || cond == nullptr) return nullptr;
    auto* copy = static_cast<CondNode*>(q_calloc(1, sizeof(CondNode)));
    if (copy == nullptr) {
        *ok = 0;
        return nullptr;
    }
    copy->connective = cond->connective;
    copy->left = act_copy_cond(cond->left, ok);
    copy->right = act_copy_cond(cond->right, ok);
    if (cond->pred != nullptr && *ok) {
        const Predicate* p = cond->pred;
        auto* q = static_cast<Predicate*>(q_calloc(1, sizeof(Predicate)));
        if (q == nullptr) {
            *ok = 0;
        } else {
            // The predicate is attached before it is filled, so that qcondfree on the copy
            // releases it too if a later step fails.
            copy->pred = q;
            q->op = p->op;
            q->negated = p->negated;
            q->left = act_copy_expr(p->left, ok);
            q->right = act_copy_expr(p->right, ok);
            if (*ok && act_copy_value(&q->low, &p->low) != 0) *ok = 0;
            if (*ok && act_copy_value(&q->high, &p->high) != 0) *ok = 0;
            if (*ok && act_copy_value(&q->pattern, &p->pattern) != 0) *ok = 0;
            ValueList** tail = &q->in_list;
            for (const ValueList* v = p->in_list; v != nullptr && *ok; v = v->next) {
                auto* item = static_cast<ValueList*>(q_calloc(1, sizeof(ValueList)));
                if (item == nullptr || act_copy_value(&item->value, &v->value) != 0) {
                    // Plain q_free is enough, because a failed act_copy_value leaves no text
                    // behind in the item.
                    if (item != nullptr) q_free(item);
                    *ok = 0;
                    break;
                }
                *tail = item;
                tail = &item->next;
            }
        }
    }
    if (!*ok) {
        qcondfree(copy);
        return nullptr;
    }
    return copy;
}

// Puts the term at the head of the query's calculation list. The entry only refers to the term,
// which stays owned by its expression. No error is recorded here: callers turn the status into one
// with a position.
int act_add_calc(ExprTerm* term) {
    auto* ref = static_cast<CalcRef*>(q_calloc(1, sizeof(CalcRef)));
    if (ref == nullptr) return kErrNoMemory;
    ref->term = term;
    ref->next = qquery.qcalc_list;
    qquery.qcalc_list = ref;
    return 0;
}

// Registers the calculations in an expression that was copied instead of parsed. Parsed ones are
// registered by qact110, but a copy consists of new terms that the list does not know yet. The
// walk stops at a calculation and does not search its argument.
int act_chk_calcs(ExprRef expr) {
    if (expr.kind == kExprNode) {
        const ExprNode* node = expr.node();
        const int status = act_chk_calcs(node->left);
        return status != 0 ? status : act_chk_calcs(node->right);
    }
    ExprTerm* term = expr.term();
    if (term == nullptr) return 0;
    int status = 0;
    switch (term->kind) {
        case kTermCalc:
            status = act_add_calc(term);
            // The distinct mark was copied with the term, so the query flag that qact110 sets for
            // a parsed term has to be set here as well.
            if (status == 0 && term->distinct) qquery.qcalcdist = 1;
            break;
        case kTermText:
        case kTermDate:
            status = act_chk_calcs(term->arg);
            break;
        case kTermConcat:
        case kTermProc:
            for (const ExprList* e = term->kind == kTermConcat ? term->operands : term->args;
                 e != nullptr && status == 0; e = e->next)
                status = act_chk_calcs(e->expr);
            break;
        case kTermIf:
            status = act_chk_calcs(term->first);
            if (status == 0) status = act_chk_calcs(term->second);
            break;
        default:
            break;
    }
    return status;
}

// --- operators ---------------------------------------------------------------------------------

int qact034(QqValue* left, QqValue* right, QqValue* out) {
    // Starts a concatenation with two operands. A further operand is added to the same term by
    // qact037, so the operands form one flat list rather than nested pairs.
    const ExprRef a = qact_expr(*left);
    const ExprRef b = qact_expr(*right);
    ExprTerm* term = act_new_term(kTermConcat);
    ExprList* first = new_list_item(a);
    ExprList* second = new_list_item(b);
    if (term == nullptr || first == nullptr || second == nullptr) {
        // The items are freed without their contents because a and b are released separately just
        // below; releasing the lists in depth would free both expressions twice.
        if (term != nullptr) q_free(term);
        if (first != nullptr) q_free(first);
        if (second != nullptr) q_free(second);
        qxprfree(a);
        qxprfree(b);
        return act_fail(kErrNoMemory, left->pos);
    }
    first->next = second;
    term->operands = first;
    qact_set_expr(out, make_expr_ref(term));
    out->pos = left->pos;
    // The width of a concatenation is inferred from all its operands.
    if (DisplayFormat* col = target_format(); col != nullptr) col->type = 0;
    return 0;
}

int qact037(QqValue* concat, QqValue* right, QqValue* out) {
    // The left value must already be a concatenation term, as its operand list is followed without
    // a check.
    const ExprRef list = qact_expr(*concat);
    const ExprRef b = qact_expr(*right);
    ExprList* item = new_list_item(b);
    if (item == nullptr) {
        qxprfree(list);
        qxprfree(b);
        return act_fail(kErrNoMemory, right->pos);
    }
    ExprList* tail = list.term()->operands;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = item;
    *out = *concat;
    if (DisplayFormat* col = target_format(); col != nullptr) col->type = 0;
    return 0;
}

// No column format is set here: the operands have already folded theirs into the column through
// act_upd_colfmt while they were parsed.
int qact040(int op, QqValue* left, QqValue* right, QqValue* out) {
    const ExprRef a = qact_expr(*left);
    const ExprRef b = qact_expr(*right);
    auto* node = static_cast<ExprNode*>(q_calloc(1, sizeof(ExprNode)));
    if (node == nullptr) {
        qxprfree(a);
        qxprfree(b);
        return act_fail(kErrNoMemory, left->pos);
    }
    node->op = op;
    node->left = a;
    node->right = b;
    qact_set_expr(out, make_expr_ref(node));
    out->pos = left->pos;
    return 0;
}

int qact050(QqValue* literal, QqValue* out) {
    auto* value = static_cast<QueryValue*>(literal->ptr);
    const int32_t pos = literal->pos;
    ExprTerm* term = act_new_term(kTermLiteral);
    if (term == nullptr) {
        qdrop_value(*literal);
        return act_fail(kErrNoMemory, pos);
    }
    // The value moves into the term along with any text it owns, so only the empty holder is
    // freed, and the stack value is cleared to prevent a second release.
    term->value = *value;
    q_free(value);
    literal->ptr = nullptr;
    qact_set_expr(out, make_expr_ref(term));
    out->pos = pos;
    DisplayFormat format{};
    qvalfmt(&term->value, &format);
    if (const int status = act_upd_colfmt(format, pos); status != 0) {
        // The term owns the literal by now. Clearing out->ptr stops the caller from releasing the
        // same term again.
        qxprfree(make_expr_ref(term));
        out->ptr = nullptr;
        return status;
    }
    return 0;
}

// Applies a leading sign. A plus changes nothing. A minus goes into the value of a numeric
// literal, flips the sign of any other term, and turns an operator node into a subtraction,
// because a node has no sign of its own.
int qact055(int sign, QqValue* factor, QqValue* out) {
    const ExprRef expr = qact_expr(*factor);
    *out = *factor;
    out->pos = factor->pos;
    if (sign != '-') return 0;
    ExprTerm* term = expr.term();
    if (term != nullptr && term->kind == kTermLiteral) {
        // Folding the minus into the value keeps the sign at '+', so -5 is still a plain literal
        // to literal_of and can serve as a key bound.
        QueryValue& v = term->value;
        switch (v.type) {
            case kValInt:
                v.value.ival = -v.value.ival;
                return 0;
            case kValLong:
                v.value.lval = -v.value.lval;
                return 0;
            case kValDouble:
                v.value.dval = -v.value.dval;
                return 0;
            default:
                break;
        }
    }
    if (term != nullptr) {
        // The sign is flipped and not just set, so two minus signs cancel out.
        term->sign = term->sign == '-' ? '+' : '-';
        return 0;
    }
    // A negated operator node becomes 0 - node.
    ExprTerm* zero = act_new_term(kTermLiteral);
    auto* node = static_cast<ExprNode*>(q_calloc(1, sizeof(ExprNode)));
    if (zero == nullptr || node == nullptr) {
        if (zero != nullptr) q_free(zero);
        if (node != nullptr) q_free(node);
        qxprfree(expr);
        out->ptr = nullptr;
        return act_fail(kErrNoMemory, factor->pos);
    }
    // The term comes zeroed from act_new_term, so giving it the integer type is all it takes to
    // make it 0.
    zero->value.type = kValInt;
    node->op = '-';
    node->left = make_expr_ref(zero);
    node->right = expr;
    qact_set_expr(out, make_expr_ref(node));
    return 0;
}

// --- field references --------------------------------------------------------------------------

void qact070() {
    // Starts a new subscript list; qact080 then adds to it and qact060 uses it up.
    qactstate.subscript_count = 0;
}

int qact080(int32_t subscript, int32_t pos) {
    ActionState& a = qactstate;
    // The test comes before the store because subscripts is a fixed array with room for
    // kMaxSubscripts values.
    if (a.subscript_count >= kMaxSubscripts) return act_fail(kErrTooManySubscripts, pos);
    a.subscripts[a.subscript_count++] = subscript;
    return 0;
}

// Resolves a field reference, with or without a qualifier. A name defined by an expression is
// replaced by a copy of that expression; any other name becomes a field term whose width and
// offset select the whole field or one array element. Both ways end by folding a format into the
// column, and on failure out->ptr is null and what was built has been released.
int qact060(const QqValue* qualifier, const QqValue* name, QqValue* out) {
    const int32_t pos = qualifier != nullptr ? qualifier->pos : name->pos;
    out->pos = pos;
    out->ptr = nullptr;
    out->sval = nullptr;
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;
    if (qfindfld(name->name, qualifier != nullptr ? qualifier->name : nullptr, &entry, &element) !=
            0 ||
        entry == nullptr)
        return act_fail(kErrField, name->pos);
    const int nsubs = qactstate.subscript_count;
    // The count is consumed straight away, so that neither an error below nor the next reference
    // can pick up old subscripts.
    qactstate.subscript_count = 0;
    const FieldDefinition* def = entry->definition;

    if (def != nullptr && def->expr_kind != kExprNone && def->expr != nullptr &&
        entry->field_index < 0) {
        // A name defined by an expression stands for a copy of it.
        if (nsubs > 0) return act_fail(kErrAliasSubscript, name->pos);
        // Names defined from other names double in size with every step; a copy beyond any
        // expression a statement could spell out is refused.
        if (count_nodes(ExprRef{def->expr_kind, def->expr}, kMaxCopiedNodes) > kMaxCopiedNodes)
            return act_fail(kErrExpression, name->pos);
        int ok = 1;
        const ExprRef copy = act_copy_expr(ExprRef{def->expr_kind, def->expr}, &ok);
        if (!ok) return act_fail(kErrNoMemory, pos);
        // The copied calculations are new terms and must be registered, or the query's calculation
        // list would cover only those written out in the statement.
        if (act_chk_calcs(copy) != 0) {
            qxprfree(copy);
            return act_fail(kErrNoMemory, pos);
        }
        qact_set_expr(out, copy);
        if (const int status = act_upd_colfmt(def->format, pos); status != 0) {
            qxprfree(copy);
            out->ptr = nullptr;
            return status;
        }
        return 0;
    }

    const FieldEntry* fe = act_field_entry(entry);
    if (fe == nullptr) return act_fail(kErrField, name->pos);
    ExprTerm* term = act_new_term(kTermField);
    if (term == nullptr) return act_fail(kErrNoMemory, pos);
    term->field = entry;
    term->qualifier = element;
    // Without subscripts the term covers the whole field, from offset 0.
    term->width = fe->length;
    term->offset = 0;
    if (nsubs > 0) {
        const int ndims = dimension_count(fe);
        // A partly subscripted array is refused: all dimensions must be given, or none.
        if (nsubs != ndims) {
            q_free(term);
            return act_fail(kErrSubscriptCount, name->pos);
        }
        // The field length covers all elements, so dividing by their number gives the size of one.
        // A field of 48 bytes with dimensions 3 and 4 has 12 elements of 4 bytes.
        int32_t product = 1;
        for (int i = 0; i < ndims; ++i) product *= fe->dims[i];
        const int32_t element_size = product > 0 ? fe->length / product : fe->length;
        int32_t index = 0;
        for (int i = 0; i < ndims; ++i) {
            const int32_t sub = qactstate.subscripts[i];
            // Subscripts count from 0, so a dimension of 4 accepts 0 to 3.
            if (sub < 0 || sub >= fe->dims[i]) {
                q_free(term);
                return act_fail(kErrSubscriptRange, name->pos);
            }
            // The last subscript varies fastest. With dimensions 3 and 4, subscripts 1 and 2 give
            // 0 * 3 + 1 = 1, then 1 * 4 + 2 = 6; with elements of 4 bytes the offset is 24.
            index = index * fe->dims[i] + sub;
        }
        term->width = static_cast<int16_t>(element_size);
        term->offset = static_cast<int16_t>(element_size * index);
    }
    qact_set_expr(out, make_expr_ref(term));

    // The column takes the field's format: its field statement's, else the dictionary default.
    if (fe->type == GROUPED || fe->type == COMKEY) return 0;  // typed (and refused) later
    DisplayFormat format{};
    if (def != nullptr && def->format.type != 0) {
        format = def->format;
    } else if (qfldfmt(fe, &format) != 0) {
        qxprfree(make_expr_ref(term));
        out->ptr = nullptr;
        // The code left in q_status is kept, and act_fail only adds the position.
        return act_fail(q_status, pos);
    }
    // The format found above is that of the whole field. One element of a 40-byte character field
    // with 4 elements needs a column of 10, not 40.
    if (nsubs > 0 && format.type == kFmtChar) format.width = term->width;
    if (const int status = act_upd_colfmt(format, pos); status != 0) {
        qxprfree(make_expr_ref(term));
        out->ptr = nullptr;
        return status;
    }
    return 0;
}

// --- literals ----------------------------------------------------------------------------------

namespace {

// Allocates a zeroed value and hangs it on the stack value. The caller must still set its type. On
// failure out->ptr is null and the error is already recorded.
int new_value(QqValue* out, int32_t pos, QueryValue** value) {
    *value = static_cast<QueryValue*>(q_calloc(1, sizeof(QueryValue)));
    out->ptr = *value;
    out->sval = nullptr;
    out->pos = pos;
    if (*value == nullptr) return act_fail(kErrNoMemory, pos);
    return 0;
}

}  // namespace

int qact090(QqValue* string, QqValue* out) {
    // Ownership of the text passes to the new value, or ends here if the allocation fails, so the
    // token is cleared first. The text must not be null, which is the condition qact_string tests.
    char* text = string->sval;
    string->sval = nullptr;
    QueryValue* value = nullptr;
    if (new_value(out, string->pos, &value) != 0) {
        qdrop_text(text);
        return kErrNoMemory;
    }
    value->type = kValText;
    value->storage = kStoreOwned;
    value->value.sval = text;
    value->capacity = static_cast<int32_t>(std::strlen(text) + 1);
    return 0;
}

// Turns a literal token into a value. A token not named in the switch gives NULL, the type that
// is_null_literal looks for in comparisons.
int qact100(int token, const QqValue* literal, QqValue* out) {
    if (token == TK_BADLIT) {
        out->ptr = nullptr;
        out->sval = nullptr;
        return act_fail(kErrLiteral, literal->pos);
    }
    QueryValue* value = nullptr;
    if (new_value(out, literal->pos, &value) != 0) return kErrNoMemory;
    switch (token) {
        case TK_INTLIT:
            value->type = kValInt;
            value->value.ival = literal->ival;
            break;
        case TK_LONGLIT:
            value->type = kValLong;
            value->value.lval = literal->lval;
            break;
        case TK_FLOATLIT:
            value->type = kValDouble;
            value->value.dval = literal->fval;
            break;
        case TK_DBALIT:
            value->type = kValDbAddr;
            value->value.dba = literal->dbaval;
            break;
        default:
            value->type = kValNull;
            break;
    }
    return 0;
}

int qact105(const QqValue* today, QqValue* out) {
    QueryValue* value = nullptr;
    if (new_value(out, today->pos, &value) != 0) return kErrNoMemory;
    value->type = kValLong;
    // The date is read once, while the statement is parsed, and from then on is an ordinary long
    // literal.
    value->value.lval = qtoday();
    return 0;
}

// --- functions ---------------------------------------------------------------------------------

namespace {

// Whether expression e gives a text: its type is text, or it is a field shown through coded
// values or a translation (whose values are their texts).
bool argument_is_text(ExprRef e) {
    const ExprTerm* t = e.term();
    if (t != nullptr && t->kind == kTermField && t->field != nullptr &&
        t->field->definition != nullptr && t->field->definition->format.translation != nullptr)
        return true;
    int32_t type = 0;
    int32_t width = 0;
    // This call is only a question, so an error from qexptype must not leak into the statement's
    // status. The old status is put back, and a failed inference counts as "not text".
    const int32_t saved = q_status;
    const int status = qexptype(&e, &type, &width);
    q_status = saved;
    return status == 0 && type == kValText;
}

}  // namespace

// Builds the term for a built-in function. qfindfcn supplies a class, which picks the kind of
// term, and a code, which picks the function. The argument belongs to this action from the start:
// each error path releases it, either directly or through the term that has taken it over.
int qact110(const QqValue* function, int distinct, QqValue* argument, QqValue* out) {
    const ExprRef arg = argument != nullptr ? qact_expr(*argument) : kNoExpr;
    const int32_t pos = function->pos;
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = pos;
    auto fail = [&](int32_t status) {
        qxprfree(arg);
        return act_fail(status, pos);
    };
    char fclass = 0;
    char fcode = 0;
    if (qfindfcn(function->name, &fclass, &fcode) != 0) return fail(kErrCalcFunction);
    // Only the counting function may stand without an argument. After this test a null argument
    // implies kCalcCount, so the sum and average branch can use argument->pos freely.
    if (argument == nullptr && fcode != kCalcCount) return fail(kErrCalcFunction);
    if (distinct && fclass != 'c') return fail(kErrCalcFunction);
    if (distinct) {
        // Distinct works on a single field term; an operator node has no term and is refused along
        // with literals and function calls.
        const ExprTerm* t = arg.term();
        if (t == nullptr || t->kind != kTermField) return fail(kErrDistinctArg);
    }
    if (fcode == kCalcSum || fcode == kCalcAvg) {
        // Only numbers are summed and averaged: a text argument (a character field, one shown
        // through coded values, a text expression) is refused where it stands.
        if (argument_is_text(arg)) {
            qxprfree(arg);
            return act_fail(kErrExpression, argument->pos);
        }
    }
    const char kind = fclass == 'c' ? kTermCalc : fclass == 'D' ? kTermDate : kTermText;
    ExprTerm* term = act_new_term(kind);
    if (term == nullptr) return fail(kErrNoMemory);
    term->func = fcode;
    term->arg = arg;
    if (kind == kTermCalc) {
        if (act_add_calc(term) != 0) {
            // The term owns the argument now, so releasing the term covers both; calling fail()
            // here would free the argument twice.
            qxprfree(make_expr_ref(term));
            return act_fail(kErrNoMemory, pos);
        }
        if (distinct) {
            term->distinct = 1;
            qquery.qcalcdist = 1;
            // Distinct inside a function takes the place of qdistinct, which is switched off for
            // the query.
            qquery.qdistinct = 0;
        }
        // A count is a long number whatever it counts, so its format replaces the argument's. The
        // other calculations leave the argument's format in the column.
        if (fcode == kCalcCount) act_set_colfmt(make_format(kFmtLong, kJustRight, kLongWidth));
    } else if (kind == kTermDate || fcode == 'L') {
        // Date functions and the text function 'L' yield an integer, so the format of the argument
        // no longer fits.
        act_set_colfmt(make_format(kFmtInt, kJustRight, kFuncNumberWidth));
    }
    qact_set_expr(out, make_expr_ref(term));
    return 0;
}

// Has to run before the parts of an IF are parsed, and is balanced by qact120. In between, the
// parts add no column format, and ischkkey ignores their predicates. A statement that fails
// halfway gets both counters reset by qact_parse_cleanup.
void qact145() {
    ++qactstate.format_suppress;
    ++qactstate.if_depth;
}

int qact120(void* condition, QqValue* first, QqValue* second, const QqValue* keyword,
            QqValue* out) {
    auto* cond = static_cast<CondNode*>(condition);
    const ExprRef a = qact_expr(*first);
    const ExprRef b = qact_expr(*second);
    // Both counters drop before anything can fail, so the error path leaves them balanced too. The
    // order also matters for the format below: for an outermost IF the count is back at 0 and
    // target_format returns the column, while an inner IF still finds it suppressed.
    if (qactstate.format_suppress > 0) --qactstate.format_suppress;
    if (qactstate.if_depth > 0) --qactstate.if_depth;
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = keyword->pos;
    ExprTerm* term = act_new_term(kTermIf);
    if (term == nullptr) {
        qcondfree(cond);
        qxprfree(a);
        qxprfree(b);
        return act_fail(kErrNoMemory, keyword->pos);
    }
    term->cond = cond;
    term->first = a;
    term->second = b;
    qact_set_expr(out, make_expr_ref(term));
    // The format of an IF is inferred from both of its results.
    if (DisplayFormat* col = target_format(); col != nullptr) *col = DisplayFormat{};
    return 0;
}

// The column becomes left-justified text as wide as the requested length, whatever format the
// argument had: a length of 5 gives 5 characters.
int qact130(QqValue* argument, int32_t start, int32_t length, const QqValue* keyword,
            QqValue* out) {
    const ExprRef arg = qact_expr(*argument);
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = keyword->pos;
    ExprTerm* term = act_new_term(kTermText);
    if (term == nullptr) {
        qxprfree(arg);
        return act_fail(kErrNoMemory, keyword->pos);
    }
    term->func = kTextSubstr;
    term->arg = arg;
    term->start = start;
    term->length = length;
    qact_set_expr(out, make_expr_ref(term));
    act_set_colfmt(make_format(kFmtChar, kJustLeft, length));
    return 0;
}

int qact140(QqValue* record_name, QqValue* out) {
    char* name = record_name->sval;
    record_name->sval = nullptr;
    const int32_t pos = record_name->pos;
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = pos;
    // DB_ADDR is accepted only within a select, so expressions in other statements, where
    // in_select is 0, are refused.
    if (!qactstate.in_select) {
        qdrop_text(name);
        return act_fail(kErrDbaInField, pos);
    }
    ExprTerm* term = act_new_term(kTermDbAddr);
    auto* ref = static_cast<DbaRef*>(q_calloc(1, sizeof(DbaRef)));
    if (term == nullptr || ref == nullptr) {
        if (term != nullptr) q_free(term);
        if (ref != nullptr) q_free(ref);
        qdrop_text(name);
        return act_fail(kErrNoMemory, pos);
    }
    // The list entry takes over the record name and ties it to the term; the name is not looked up
    // here. Entries are added at the end and so keep the order in which they were written.
    ref->record_name = name;
    ref->term = term;
    DbaRef** tail = &qquery.qdbalist;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = ref;
    qact_set_expr(out, make_expr_ref(term));
    return act_upd_colfmt(make_format(kFmtDbAddr, kJustLeft, kValueDbAddrWidth), pos);
}

// Starts a procedure call: this action creates the term, qact148 adds one argument at a time, and
// qact143 sets the column format once the argument list is complete.
int qact146(int type_token, const QqValue* name, QqValue* out) {
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = name->pos;
    ExprTerm* term = act_new_term(kTermProc);
    if (term == nullptr) return act_fail(kErrNoMemory, name->pos);
    term->proc_name = q_strdup(name->name);
    if (term->proc_name == nullptr) {
        q_free(term);
        return act_fail(kErrNoMemory, name->pos);
    }
    switch (type_token) {
        case TK_INT:
            term->result_type = 'i';
            break;
        case TK_LONG:
            term->result_type = 'l';
            break;
        case TK_FLOAT:
        // Float and double share one result type, and a call without a listed type keeps 0, for
        // which qact143 sets no format.
        case TK_DOUBLE:
            term->result_type = 'F';
            break;
        default:
            term->result_type = 0;
            break;
    }
    qact_set_expr(out, make_expr_ref(term));
    return 0;
}

int qact148(QqValue* call, QqValue* argument) {
    ExprTerm* term = qact_expr(*call).term();
    const ExprRef arg = qact_expr(*argument);
    // The limit is tested before the argument is linked, so argc always equals the length of the
    // list. On either failure the whole call is released with its earlier arguments, and call->ptr
    // is cleared so that it is not released again.
    if (term->argc >= kMaxProcArgs) {
        qxprfree(arg);
        qxprfree(make_expr_ref(term));
        call->ptr = nullptr;
        return act_fail(kErrTooManyArgs, argument->pos);
    }
    ExprList* item = new_list_item(arg);
    if (item == nullptr) {
        qxprfree(arg);
        qxprfree(make_expr_ref(term));
        call->ptr = nullptr;
        return act_fail(kErrNoMemory, argument->pos);
    }
    ExprList** tail = &term->args;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = item;
    ++term->argc;
    return 0;
}

// Runs after the arguments, whose own formats may have reached the column. The declared result
// type therefore replaces the format instead of being combined with it.
int qact143(QqValue* call, QqValue* out) {
    *out = *call;
    const ExprTerm* term = qact_expr(*call).term();
    switch (term->result_type) {
        case 'i':
            act_set_colfmt(make_format(kFmtInt, kJustRight, kIntWidth));
            break;
        case 'l':
            act_set_colfmt(make_format(kFmtLong, kJustRight, kLongWidth));
            break;
        case 'F':
            act_set_colfmt(make_format(kFmtDouble, kJustRight, kDoubleWidth, kDoubleDecimals));
            break;
        default:
            break;
    }
    return 0;
}
