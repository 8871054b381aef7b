// Helpers shared by the statement action files (not used outside src/lang).
#pragma once

#include <cstdint>

#include "base/query_structs.h"
#include "engine/io/db_global.h"
#include "lang/actions.h"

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
