#include "eval/cond_eval.h"

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/tokens.h"
#include "base/values.h"
#include "eval/expr_eval.h"
#include "eval/patmatch.h"

namespace {

// Holds a value produced for a comparison and releases its owned text afterwards.
struct Operand {
    QueryValue v{};
    Operand() = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;
    ~Operand() { (void)qvstrfree(&v); }
};

bool is_missing(const QueryValue& v) {
    return v.type == kValNone;
}

// The value lies within [low, high]: 0 below the low bound, 1 up to the high bound, else 0.
int within(QueryValue* value, const QueryValue& low, const QueryValue& high) {
    QueryValue lo = low;  // valcmp maps unsigned forms in place: never the statement's own
    QueryValue hi = high;
    if (valcmp(value, &lo) < 0) return kTruthFalse;
    return valcmp(value, &hi) <= 0 ? kTruthTrue : kTruthFalse;
}

int in_list(QueryValue* value, const ValueList* list) {
    for (const ValueList* item = list; item != nullptr; item = item->next) {
        QueryValue candidate = item->value;
        if (valcmp(value, &candidate) == 0) return kTruthTrue;
    }
    return kTruthFalse;
}

int relational(int32_t op, int order) {
    switch (op) {
        case TK_EQ:
            return order == 0;
        case TK_NE:
            return order != 0;
        case TK_LT:
            return order < 0;
        case TK_LE:
            return order <= 0;
        case TK_GT:
            return order > 0;
        case TK_GE:
            return order >= 0;
        default:
            return -1;
    }
}

// The order of two numbers of type kValInt, kValLong or kValDouble, as valcmp gives it (doubles
// when either is one, else 64-bit integers); false when b is of another type.
bool order_numbers(const QueryValue& a, const QueryValue& b, int* order) {
    const auto as_double = [](const QueryValue& v) {
        return v.type == kValDouble
                   ? v.value.dval
                   : static_cast<double>(v.type == kValInt ? v.value.ival : v.value.lval);
    };
    if (b.type != kValInt && b.type != kValLong && b.type != kValDouble) return false;
    if (a.type == kValDouble || b.type == kValDouble) {
        const double x = as_double(a);
        const double y = as_double(b);
        // A NaN is neither below nor above anything: equal.
        *order = x < y ? -1 : (x > y ? 1 : 0);
        return true;
    }
    const int64_t x = a.type == kValInt ? a.value.ival : a.value.lval;
    const int64_t y = b.type == kValInt ? b.value.ival : b.value.lval;
    *order = x < y ? -1 : (x > y ? 1 : 0);
    return true;
}

// Decides a predicate qnumber_pred_term accepts (its NOT not applied) for the field's value x:
// true with *truth 1 or 0, exactly the result of the full evaluation; false when a constant is
// not a plain number (the full evaluation compares it).
bool number_decide(const Predicate* p, const QueryValue& x, int* truth) {
    int low = 0, high = 0, order = 0;
    switch (p->op) {
        case TK_IN:
            if (p->in_list != nullptr) {
                // The list is searched in its order, as the full evaluation does; a value that
                // is no plain number leaves the rest to it.
                for (const ValueList* item = p->in_list; item != nullptr; item = item->next) {
                    if (!order_numbers(x, item->value, &order)) return false;
                    if (order == 0) {
                        *truth = kTruthTrue;
                        return true;
                    }
                }
                *truth = kTruthFalse;
                return true;
            }
            [[fallthrough]];
        case TK_BETWEEN:
            if (!order_numbers(x, p->low, &low) || !order_numbers(x, p->high, &high)) return false;
            *truth = low < 0 ? kTruthFalse : (high <= 0 ? kTruthTrue : kTruthFalse);
            return true;
        case TK_EQ:
        case TK_NE:
        case TK_LT:
        case TK_LE:
        case TK_GT:
        case TK_GE: {
            const ExprTerm* constant = p->right.term();
            if (constant == nullptr || !order_numbers(x, constant->value, &order)) return false;
            *truth = relational(p->op, order);
            return true;
        }
        default:
            return false;
    }
}

// A numeric field compared with constants (a relational operator and a literal, BETWEEN, an IN
// range or list), decided without building values: true with *truth set, the same result the
// full evaluation gives; false when the predicate is of another form or the field's value is not
// a plain number at hand (unbound, converted, unsigned), which the full evaluation then decides.
bool number_predicate(const Predicate* p, int* truth) {
    const ExprTerm* field = qnumber_pred_term(p);
    QueryValue x;
    return field != nullptr && qfield_number(field, &x) && number_decide(p, x, truth);
}

int predicate(const Predicate* p) {
    q_status = 0;
    if (int truth = 0; number_predicate(p, &truth)) return truth;
    Operand left;
    if (expr_eval(p->left, &left.v) != 0) return kTruthFalse;
    switch (p->op) {
        case TK_IN:
            if (is_missing(left.v)) return kTruthUnknown;
            // IN with a list of values, or IN low AND high (a range, no list).
            if (p->in_list != nullptr) return in_list(&left.v, p->in_list);
            return within(&left.v, p->low, p->high);
        case TK_BETWEEN:
            if (is_missing(left.v)) return kTruthUnknown;
            return within(&left.v, p->low, p->high);
        case TK_LIKE:  // also CONTAINS
            if (is_missing(left.v)) return kTruthUnknown;
            if (left.v.type != kValText) {
                q_status = kErrExpression;
                return kTruthFalse;
            }
            return q_patmatch(left.v.value.sval,
                              p->pattern.type == kValText ? p->pattern.value.sval : nullptr);
        default:
            break;
    }
    if (relational(p->op, 0) < 0) {
        q_status = kErrRelationalOp;
        return kTruthFalse;
    }
    Operand right;
    if (expr_eval(p->right, &right.v) != 0) return kTruthFalse;
    const bool left_missing = is_missing(left.v);
    const bool right_missing = is_missing(right.v);
    if (left_missing != right_missing) {
        // A missing value equals the NULL literal; against anything else it is not known yet.
        const QueryValue& other = left_missing ? right.v : left.v;
        if (other.type != kValNull) return kTruthUnknown;
    }
    return relational(p->op, valcmp(&left.v, &right.v));
}

}  // namespace

const ExprTerm* qnumber_pred_term(const Predicate* p) {
    const ExprTerm* field = p->left.term();
    int32_t index = 0, offset = 0, width = 0;
    if (field == nullptr || !qnumber_term(field, &index, &offset, &width)) return nullptr;
    switch (p->op) {
        case TK_IN:
        case TK_BETWEEN:
            return field;
        case TK_EQ:
        case TK_NE:
        case TK_LT:
        case TK_LE:
        case TK_GT:
        case TK_GE: {
            const ExprTerm* constant = p->right.term();
            if (constant == nullptr || constant->kind != kTermLiteral || constant->sign == '-')
                return nullptr;
            return field;
        }
        default:
            return nullptr;
    }
}

int qtruth_and(int left, int right) {
    if (left == kTruthFalse || right == kTruthFalse) return kTruthFalse;
    if (left == kTruthUnknown || right == kTruthUnknown) return kTruthUnknown;
    return kTruthTrue;
}

int qtruth_or(int left, int right) {
    if (left == kTruthTrue || right == kTruthTrue) return kTruthTrue;
    if (left == kTruthUnknown || right == kTruthUnknown) return kTruthUnknown;
    return kTruthFalse;
}

int qtruth_xor(int left, int right) {
    if (left == kTruthUnknown || right == kTruthUnknown) return kTruthUnknown;
    return left != right ? kTruthTrue : kTruthFalse;
}

int qtruth_combine(int32_t connective, int left, int right) {
    switch (connective) {
        case TK_AND:
            return qtruth_and(left, right);
        case TK_OR:
            return qtruth_or(left, right);
        case TK_XOR:
            return qtruth_xor(left, right);
        default:
            return left;
    }
}

int qtruth_not(int value) {
    return value == kTruthFalse ? kTruthTrue : kTruthFalse;
}

int qcondeval(CondNode* node) {
    if (node == nullptr) return kTruthTrue;
    if (node->left != nullptr) {
        const int left = qcondeval(node->left);
        if (q_status != 0) return kTruthFalse;
        const int right = qcondeval(node->right);
        if (q_status != 0) return kTruthFalse;
        return qtruth_combine(node->connective, left, right);
    }
    if (node->pred == nullptr) {
        q_status = 0;
        return kTruthTrue;
    }
    int result = predicate(node->pred);
    if (node->pred->negated) result = qtruth_not(result);
    return q_status != 0 ? kTruthFalse : result;
}
