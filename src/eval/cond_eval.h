// Condition evaluation in three-valued logic: 1 true, 0 false, -1 unknown (a compared value is
// missing, e.g. because the record it comes from has not been read yet).
//
// Reads the condition trees of the parsed query (lang/query_structs.h CondNode, Predicate) and
// evaluates their expressions through expr_eval; owns no state.
#pragma once

#include <cstdint>

struct CondNode;
struct ExprTerm;
struct Predicate;

inline constexpr int kTruthTrue = 1;
inline constexpr int kTruthFalse = 0;
inline constexpr int kTruthUnknown = -1;

// The truth of `node` for the current row: 1, 0 or -1. An absent condition is true. Every
// subtree is evaluated (no short cut), so calculation terms inside accumulate on every row.
// Returns 0 whenever q_status is nonzero afterwards: an evaluation error (48, 79, ...), 6 for a
// predicate with an operator that is no comparison, or 48 for LIKE on a value that is not text.
// q_status is 0 after a successful evaluation.
int qcondeval(CondNode* node);

// The connectives over truth values (arguments 1, 0 or -1):
//   AND: 0 if either is 0, else -1 if either is -1, else 1;
//   OR:  1 if either is 1, else -1 if either is -1, else 0;
//   XOR: -1 if either is -1, else 1 when they differ, 0 when equal.
// qtruth_combine applies the connective given by its token number (AND, OR, XOR); any other
// connective yields the left value.
int qtruth_and(int left, int right);
int qtruth_or(int left, int right);
int qtruth_xor(int left, int right);
int qtruth_combine(int32_t connective, int left, int right);

// NOT of a predicate's result: 1 when it was 0, else 0 (an unknown result becomes false).
int qtruth_not(int value);

// The field term of a predicate that compares a plain number field (expr_eval.h qnumber_term)
// with constants: a relational operator and a literal without a minus sign, BETWEEN, an IN range
// or an IN list. Null for a predicate of any other form.
const ExprTerm* qnumber_pred_term(const Predicate* p);
