// Helpers shared by the statement action files (not used outside src/lang).
#pragma once

#include <cstdint>

#include "engine/db_global.h"
#include "lang/actions.h"
#include "lang/query_structs.h"

// Query error numbers the actions report.
inline constexpr int32_t kErrSyntax = 1;
inline constexpr int32_t kErrField = 2;
inline constexpr int32_t kErrFieldExpr = 4;
inline constexpr int32_t kErrSort = 10;
inline constexpr int32_t kErrPrinter = 11;
inline constexpr int32_t kErrOutputFile = 12;
inline constexpr int32_t kErrNoMemory = 14;
inline constexpr int32_t kErrForeignKey = 15;
inline constexpr int32_t kErrWidthDecimals = 17;
inline constexpr int32_t kErrWidth = 21;
inline constexpr int32_t kErrPath = 25;
inline constexpr int32_t kErrRecordName = 26;
inline constexpr int32_t kErrSetOrField = 27;
inline constexpr int32_t kErrNotInSet = 28;
inline constexpr int32_t kErrNoPrimaryKey = 29;
inline constexpr int32_t kErrNoForeignKey = 31;
inline constexpr int32_t kErrDdlField = 39;
inline constexpr int32_t kErrDateFormat = 40;
inline constexpr int32_t kErrTooLong = 41;
inline constexpr int32_t kErrExpression = 48;
inline constexpr int32_t kErrLiteral = 54;
inline constexpr int32_t kErrCalcFunction = 56;
inline constexpr int32_t kErrCodedValue = 57;
inline constexpr int32_t kErrDistinctTwice = 60;
inline constexpr int32_t kErrSubscriptCount = 61;
inline constexpr int32_t kErrTooManySubscripts = 64;
inline constexpr int32_t kErrSubscriptRange = 65;
inline constexpr int32_t kErrOrderColumns = 69;
inline constexpr int32_t kErrDisplayType = 70;
inline constexpr int32_t kErrAliasSubscript = 72;
inline constexpr int32_t kErrTooManyColumns = 73;
inline constexpr int32_t kErrTooManyArgs = 74;
inline constexpr int32_t kErrGroupColumns = 75;
inline constexpr int32_t kErrColumnRef = 76;
inline constexpr int32_t kErrDistinctArg = 81;
inline constexpr int32_t kErrDbaInField = 82;
inline constexpr int32_t kErrBaseYear = 88;
inline constexpr int32_t kErrDisplayWidth = 89;
inline constexpr int32_t kErrKeyMismatch = 91;
inline constexpr int32_t kErrNoDisplay = 92;

inline constexpr int32_t kMinBaseYear = 1753;
// Nodes and terms of the largest expression a name defined by a field statement may stand for.
inline constexpr int32_t kMaxCopiedNodes = 4096;

// Sets q_status and qerrpos and returns the status.
int act_fail(int32_t status, int32_t pos);

// A new zeroed term of the kind, sign '+' (null when memory is short).
ExprTerm* act_new_term(char kind);

// The dictionary entry of a field-name entry that stands for a dictionary field, else null.
const FieldEntry* act_field_entry(const FieldNameEntry* entry);

// The 0-based select column a name stands for (its heading, or a column that is just the named
// field), or -1.
int32_t act_find_column(const char* name);

// The select column's format follows a term's format (no-op outside a select column and inside
// an IF condition); 4 when the two cannot be combined.
int act_upd_colfmt(const DisplayFormat& format, int32_t pos);
// Sets the column format being built as a whole (functions with a fixed result format).
void act_set_colfmt(const DisplayFormat& format);

// Copies of parsed structures (for names defined by a field statement). Null when memory is
// short (anything copied so far is released).
ExprRef act_copy_expr(ExprRef expr, int* ok);
CondNode* act_copy_cond(const CondNode* cond, int* ok);
int act_copy_value(QueryValue* dst, const QueryValue* src);

// Enters the calculation terms of a copied expression into qcalc_list; 14 when memory is short.
int act_chk_calcs(ExprRef expr);
// Enters one calculation term into qcalc_list.
int act_add_calc(ExprTerm* term);
