// Expression typing: the result type (a QueryValue type code) and display width of a parsed
// expression, and from them the default display format of a column or field statement (qexpfmt).
#pragma once

#include <cstdint>

struct DisplayFormat;
struct ExprRef;

// Infers the type code (1 integer, 2 long, 3 double, 4 text, 5 database address; a literal gives
// its own code, 7 for NULL) and width of expression into type and width. Term kinds without a
// rule, and an absent expression, leave both outputs unchanged. Returns q_status at the end:
// 0, or 48 ("invalid expression"), 19 ("cannot select struct data field") or 80 ("if function
// type mismatch"), which are also stored in q_status.
int qexptype(const ExprRef* expression, int32_t* type, int32_t* width);

// Default format of an expression from qexptype: type 1 'i' right, 2 'l' right, 3 'F' right with
// 6 decimals, 4 'c' left, 5 'd' left; width from the typer; translation cleared. Returns the
// typer's status (0, 48, 19 or 80).
int qexpfmt(const ExprRef* expression, DisplayFormat* format);
