/*
 * Works out the type and display width an expression will have by walking its tree, without
 * evaluating anything. type_expr recurses through operator nodes and hands leaves to type_term,
 * which takes the answer from a literal, the field table or an operand; results travel upward
 * through the two output pointers. Errors travel through fail, which sets the shared q_status, and
 * a positive status ends the walk. Success paths mostly return q_status as it stands, so it should
 * hold no old error when typing starts. qexpfmt turns the outcome into a display format.
 */
#include "eval/expr_type.h"

#include <algorithm>
#include <cstring>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "engine/io/db_global.h"
#include "output/formats.h"

namespace {

// Fixed display widths by type, whatever the value: the integer literal 5 still gets 8. Text takes
// its width from the field, literal or substring length instead.
constexpr int32_t kIntWidthT = 8;
constexpr int32_t kLongWidthT = 10;
constexpr int32_t kDoubleWidthT = 20;
constexpr int32_t kDbAddrWidthT = 12;

int32_t fail(int32_t status) {
    q_status = status;
    return status;
}

// NULL, database addresses and the untyped 0 are not numeric, which pair_type relies on.
bool numeric(int32_t t) {
    return t == kValInt || t == kValLong || t == kValDouble;
}

// The type of an arithmetic pair; 0 with q_status set when they cannot be combined.
int32_t pair_type(int32_t left, int32_t right, int32_t op) {
    if (numeric(left) && numeric(right)) {
        // A double on either side wins. For two ints, '+' and '*' widen to long because the result
        // can outgrow an int, while the other operators stay int; an int with a long gives long.
        if (left == kValDouble || right == kValDouble) return kValDouble;
        if (left == kValInt && right == kValInt)
            return (op == '+' || op == '*') ? kValLong : kValInt;
        return kValLong;
    }
    if (left == kValText && right == kValText) return kValText;
    // Must come before the untyped test below, which would otherwise count an address as untyped
    // and let it pair with text.
    if (left == kValDbAddr || right == kValDbAddr) return 0;
    // What is left here is NULL or a term that got no type. Text paired with one stays text; a
    // number paired with one yields 0, as do two untyped sides.
    const bool left_untyped = left != kValText && !numeric(left);
    const bool right_untyped = right != kValText && !numeric(right);
    if ((left == kValText && right_untyped) || (right == kValText && left_untyped)) return kValText;
    return 0;
}

int32_t type_field(const ExprTerm* term, int32_t* type, int32_t* width) {
    const FieldNameEntry* entry = term->field;
    if (entry == nullptr) return fail(kErrExpression);
    // This display format decides the type by itself, before the dictionary is consulted, so such
    // a name needs no valid field_index.
    if (entry->definition != nullptr && entry->definition->format.type == 'X') {
        *type = kValDouble;
        *width = kDoubleWidthT;
        return q_status;
    }
    // Guards the table access below: with size_fd 10, indexes 0 to 9 pass.
    if (entry->field_index < 0 || entry->field_index >= db_global.size_fd ||
        db_global.field_table == nullptr) {
        return fail(kErrExpression);
    }
    const FieldEntry& field = db_global.field_table[entry->field_index];
    switch (field.type) {
        case 'F':
        case 'f':
            *type = kValDouble;
            *width = kDoubleWidthT;
            break;
        case 'l':
            *type = kValLong;
            *width = kLongWidthT;
            break;
        case 'i':
        case 's':
            // Unsigned fields are typed long with the wider column, since an unsigned int can hold
            // values above the signed int range.
            if (field.flags & UNSIGNEDFLD) {
                *type = kValLong;
                *width = kLongWidthT;
            } else {
                *type = kValInt;
                *width = kIntWidthT;
            }
            break;
        case 'd':
            *type = kValDbAddr;
            *width = kDbAddrWidthT;
            break;
        case 'c':
            *type = kValText;
            *width = field.length;
            break;
        case 'g':
        case 'k':
            return fail(kErrStructField);
        default:
            return fail(kErrExpression);
    }
    return q_status;
}

int32_t type_expr(const ExprRef& expr, int32_t* type, int32_t* width);

int32_t type_literal(const QueryValue& value, int32_t* type, int32_t* width) {
    *type = value.type;
    // The caller receives the literal's raw code, while the width is chosen from the code
    // signed_type gives; type_expr applies signed_type itself before pairing operands.
    switch (signed_type(value.type)) {
        case kValInt:
            *width = kIntWidthT;
            break;
        case kValLong:
            *width = kLongWidthT;
            break;
        case kValDouble:
            *width = kDoubleWidthT;
            break;
        case kValDbAddr:
            *width = kDbAddrWidthT;
            break;
        case kValText:
            *width = value.value.sval == nullptr
                         ? 0
                         : static_cast<int32_t>(std::strlen(value.value.sval));
            break;
        case kValNull:
            *width = 0;
            break;
        default:
            break;
    }
    // Unlike the other typing steps, a literal clears q_status instead of passing it on.
    q_status = 0;
    return 0;
}

// Types only the two result branches, not the condition. Int and long may mix and give long, but
// any other difference is an error, even int with double. The wider branch sets the width: texts
// of 3 and 10 give 10.
int32_t type_if(const ExprTerm* term, int32_t* type, int32_t* width) {
    int32_t t1 = 0, w1 = 0, t2 = 0, w2 = 0;
    int32_t status = type_expr(term->first, &t1, &w1);
    if (status > 0) return status;
    status = type_expr(term->second, &t2, &w2);
    if (status > 0) return status;
    const bool integers = (t1 == kValInt || t1 == kValLong) && (t2 == kValInt || t2 == kValLong);
    if (integers) {
        *type = (t1 == kValInt && t2 == kValInt) ? kValInt : kValLong;
    } else if (t1 == t2) {
        *type = t1;
    } else {
        return fail(kErrIfTypeMismatch);
    }
    *width = std::max(w1, w2);
    return q_status;
}

// Widths add up, so a 2-character literal joined to a 10-character field gives 12. Every operand
// must be text: numbers and NULL are refused, and so is an operand without a type, because t
// restarts at 0 each time.
int32_t type_concat(const ExprTerm* term, int32_t* type, int32_t* width) {
    int32_t total = 0;
    for (const ExprList* operand = term->operands; operand != nullptr; operand = operand->next) {
        int32_t t = 0, w = 0;
        int32_t status = type_expr(operand->expr, &t, &w);
        if (status > 0) return status;
        if (t != kValText) return fail(kErrExpression);
        total += w;
    }
    *type = kValText;
    *width = total;
    return q_status;
}

int32_t type_proc(const ExprTerm* term, int32_t* type, int32_t* width) {
    switch (term->result_type) {
        case 'i':
            *type = kValInt;
            *width = kIntWidthT;
            return q_status;
        case 'l':
            *type = kValLong;
            *width = kLongWidthT;
            return q_status;
        case 'F':
        case 'f':
            *type = kValDouble;
            *width = kDoubleWidthT;
            return q_status;
        // Without a declared result type the call takes the type and width of its first argument;
        // later arguments are not examined. With no arguments the outputs stay as they were.
        case 0:
            if (term->args != nullptr) return type_expr(term->args->expr, type, width);
            return q_status;
        default:
            return fail(kErrExpression);
    }
}

int32_t type_term(const ExprTerm* term, int32_t* type, int32_t* width) {
    switch (term->kind) {
        case kTermLiteral:
            return type_literal(term->value, type, width);
        case kTermField:
            return type_field(term, type, width);
        case kTermDate:
            *type = kValInt;
            *width = kIntWidthT;
            return q_status;
        case kTermText:
            if (term->func == 'L') {
                *type = kValInt;
                *width = kIntWidthT;
                return q_status;
            }
            // The width is the requested length, and the argument is not typed at all.
            if (term->func == kTextSubstr) {
                *type = kValText;
                *width = term->length;
                return q_status;
            }
            return type_expr(term->arg, type, width);
        case kTermCalc:
            if (term->func == kCalcCount) {
                *type = kValLong;
                *width = kLongWidthT;
                return q_status;
            }
            // Calculations other than the count keep their argument's type and width, so one over
            // an int column is typed int with width 8.
            return type_expr(term->arg, type, width);
        case kTermConcat:
            return type_concat(term, type, width);
        case kTermIf:
            return type_if(term, type, width);
        case kTermDbAddr:
            *type = kValDbAddr;
            *width = kDbAddrWidthT;
            return q_status;
        case kTermProc:
            return type_proc(term, type, width);
        // Leaves the outputs untouched; callers start them at 0, which then reads as "no type".
        default:
            return q_status;
    }
}

int32_t type_expr(const ExprRef& expr, int32_t* type, int32_t* width) {
    // Both sides are typed into locals, so a failing operand leaves the caller's outputs
    // unwritten. The width is the larger of the two, not the sum: 8 and 10 give 10.
    if (const ExprNode* node = expr.node()) {
        int32_t lt = 0, lw = 0, rt = 0, rw = 0;
        int32_t status = type_expr(node->left, &lt, &lw);
        if (status > 0) return status;
        status = type_expr(node->right, &rt, &rw);
        if (status > 0) return status;
        int32_t combined = pair_type(signed_type(static_cast<unsigned char>(lt)),
                                     signed_type(static_cast<unsigned char>(rt)), node->op);
        // An incompatible pair becomes an error here, where q_status is set.
        if (combined == 0) return fail(kErrExpression);
        *type = combined;
        *width = std::max(lw, rw);
        return q_status;
    }
    if (const ExprTerm* term = expr.term()) return type_term(term, type, width);
    return q_status;
}

}  // namespace

int qexptype(const ExprRef* expression, int32_t* type, int32_t* width) {
    if (expression == nullptr) return q_status;
    return type_expr(*expression, type, width);
}

int qexpfmt(const ExprRef* expression, DisplayFormat* format) {
    int32_t type = 0;
    // The typer writes straight into format->width, and an expression without a type leaves it
    // alone, so the caller should have set it beforehand.
    int status = qexptype(expression, &type, &format->width);
    // The old pointer is dropped without being released; a caller that owns a translation must
    // keep its own copy of the pointer.
    format->translation = nullptr;
    format->decimals = 0;
    switch (type) {
        case kValInt:
            format->type = kFmtInt;
            format->justification = kJustRight;
            break;
        case kValLong:
            format->type = kFmtLong;
            format->justification = kJustRight;
            break;
        case kValDouble:
            format->type = kFmtDouble;
            format->justification = kJustRight;
            format->decimals = kDoubleDecimals;
            break;
        case kValText:
            format->type = kFmtChar;
            format->justification = kJustLeft;
            break;
        case kValDbAddr:
            format->type = kFmtDbAddr;
            format->justification = kJustLeft;
            break;
        // Reached when typing failed or found no type. Justification keeps its earlier value, and
        // the returned status tells an error apart from a missing type.
        default:
            format->type = 0;
            break;
    }
    return status;
}
