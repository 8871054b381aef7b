// Expression evaluation: the value of a parsed expression for the current row.
//
// Reads the parsed query (lang/query_structs.h) and the field addresses bound in the catalogue's
// qualifier chains (query/catalogue.h FieldQualifier::address, set when a record is read); owns
// no state of its own apart from the running state of calculation terms, which lives in each
// term (ExprTerm::calc) and is cleared by qcalcreset.
//
// Text ownership of results: a result may share text with a record buffer (storage 's'), a
// literal of the statement ('l') or a coded-value table ('f'); text made here (functions,
// concatenation, translations) is owned ('d'). A result that already owns a buffer reuses it
// for field text. The caller releases an owned result with qvstrfree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/value.h"

struct ExprRef;
struct ExprTerm;
struct FieldEntry;

// Longest text a concatenation builds; an operand that would pass it ends the join.
inline constexpr std::size_t kConcatLimit = 512;
// Most arguments a procedure call passes to q_function.
inline constexpr int32_t kMaxCallArgs = 8;

// Evaluation settings of the run loop.
struct ExprEvalState {
    // 1: a calculation term folds the current row into its running state each time it is
    // evaluated (the evaluation of a source row); 0: it only yields its running value, e.g. to
    // judge a HAVING condition once a group's rows are all folded in.
    int32_t fold_calcs = 1;
};

extern ExprEvalState expr_eval_state;

// Evaluates one expression (kind 'l' a term, 'n' an operator node, as in ExprRef) into result.
// Returns 0, or a query error (also left in q_status): 14, 19, 46, 47, 48, 74, 79 (a division
// by zero), 85, 86, 87 or any error of q_function. On success q_status is 0. On an error result
// holds whatever the failing step left (the error value for a division that is the whole
// expression), a value that is safe to release. Calculation terms fold their argument into their
// running state at every call while expr_eval_state.fold_calcs is 1.
[[nodiscard]] int expr_eval(char kind, void* expression, QueryValue* result);
[[nodiscard]] int expr_eval(const ExprRef& expression, QueryValue* result);

// Evaluates every select column of the current row (qcatalog.qcol_list, qquery.qcol_count
// entries) into the column's value, in column order; the first error stops the row and is
// returned (and left in q_status). 0 when all columns were evaluated.
[[nodiscard]] int qevaluate();

// The value of field term `term` from its bound address: its dictionary type read with the
// term's element width and offset, a text field shared with the record buffer when it holds its
// NUL (else copied), then converted by the display format of the name's field statement (text to
// number for 'F', integer divided by 10^decimals for 'M' and 'X') or translated through its coded
// values or translation routine. An unbound address (record not read, null occurrence) gives a
// missing value. Returns 0, 19 (group or compound key), 46 (the term does not address a
// dictionary field within its length), 48 (a width that does not fit the field's type) or 14;
// sets q_status.
[[nodiscard]] int qfieldval(const ExprTerm* term, QueryValue* result);

// The value of field term `term` when it is a plain number read straight from its bound address:
// a signed integer field ('s', 'i', 'l') or a floating-point field ('F', 'f') of its own width,
// without a minus sign, translation or scaling display format. *out then holds exactly what
// qfieldval gives (type kValInt, kValLong or kValDouble, no text) and q_status is left alone.
// False for every other term, an unbound address or a width qfieldval refuses: the caller
// evaluates the term in full.
bool qfield_number(const ExprTerm* term, QueryValue* out);

// The layout of a term qfield_number reads, whatever its binding: its dictionary field index,
// and the byte offset and width it reads within the field. False for every other term.
bool qnumber_term(const ExprTerm* term, int32_t* field_index, int32_t* offset, int32_t* width);

// The dictionary field a field term names, with the width it reads (its own, or the substring's),
// when the term has no minus sign and its offset and width lie within the field; null for
// any other term (field evaluation refuses it).
const FieldEntry* qterm_field(const ExprTerm* term, int32_t* width);
// Whether field evaluation reads `width` bytes of a field of type `type` without an error.
bool qreadable_width(char type, int32_t width);

// Clears the running state of a calculation term (no rows seen; owned text released), so that
// accumulation restarts, e.g. at the start of each group. Other terms are left alone.
void qcalcreset(ExprTerm* term);
// Clears the running state of every calculation term of the select (qquery.qcalc_list).
void qcalcreset_all();
