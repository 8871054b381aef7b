// The parsed query: the structures the statement actions build while a select or report
// statement is parsed, and that planning, the run loop, evaluation and formatting read.
//
//   SelectColumn      one select column: heading, expression, current value, display format
//   ExprRef           an expression: kind 'l' (a term) or 'n' (an operator node) and a pointer
//   ExprNode          binary operator node (+ - * /)
//   ExprTerm          leaf term; one fixed-size record whose members are used by term kind
//   CondNode          condition tree node (AND / OR / XOR), leaf nodes hold a Predicate
//   Predicate         comparison, IS, BETWEEN / IN range, IN list, LIKE
//   BreakCalc         one CALCULATE entry of a report (control-break calculation)
//   TranslationList   coded values (VALUES ARE) or a translation (TRANSLATE USING) of a field
//                     statement, attached to its DisplayFormat
//
// The per-query arrays qcol_list, qfld_list, qsort_list and qgroup_list live in the catalogue
// (query/catalogue.h, sized by q_open); their counts and every other list of the parsed query
// live in ParsedQuery `qquery`. Everything is allocated with the query allocator
// (query/allocator.h) and released by the free routines of the planner (query/query_free.h).
#pragma once

#include <cstdint>

#include "base/catalogue.h"
#include "base/display_format.h"
#include "base/value.h"

struct ExprTerm;
struct ExprNode;
struct CondNode;

// Kinds of an ExprRef.
inline constexpr char kExprNone = ' ';  // no expression (COUNT(*) argument, field without one)
inline constexpr char kExprTerm = 'l';  // ptr is an ExprTerm
inline constexpr char kExprNode = 'n';  // ptr is an ExprNode

struct ExprRef {
    char kind;  // kExprNone, kExprTerm or kExprNode
    void* ptr;

    ExprTerm* term() const { return kind == kExprTerm ? static_cast<ExprTerm*>(ptr) : nullptr; }
    ExprNode* node() const { return kind == kExprNode ? static_cast<ExprNode*>(ptr) : nullptr; }
};

inline ExprRef make_expr_ref(ExprTerm* term) {
    return ExprRef{kExprTerm, term};
}
inline ExprRef make_expr_ref(ExprNode* node) {
    return ExprRef{kExprNode, node};
}
inline constexpr ExprRef kNoExpr{kExprNone, nullptr};

struct ExprNode {
    int32_t op;  // the character '+', '-', '*' or '/'
    ExprRef left;
    ExprRef right;
};

// One element of an expression list: the operands of a concatenation, the arguments of a
// procedure call.
struct ExprList {
    ExprList* next;
    ExprRef expr;
};

// Term kinds (ExprTerm::kind).
inline constexpr char kTermLiteral = 'v';
inline constexpr char kTermField = 'f';
inline constexpr char kTermCalc = 'c';  // COUNT SUM AVG MIN MAX
inline constexpr char kTermText = 'z';  // STRLEN LOWER UPPER TRIM, and SUBSTR (func 'S')
inline constexpr char kTermDate = 'D';  // DAY MONTH WEEKDAY YEAR
inline constexpr char kTermConcat = '^';
inline constexpr char kTermIf = 'i';
inline constexpr char kTermDbAddr = 'd';  // DB_ADDR(record)
inline constexpr char kTermProc = 'U';    // user procedure call

// Function letters of calculation, date and text terms (second letter of the function code).
inline constexpr char kCalcCount = 'C';
inline constexpr char kCalcSum = 's';
inline constexpr char kCalcAvg = 'a';
inline constexpr char kCalcMin = 'm';
inline constexpr char kCalcMax = 'M';
inline constexpr char kTextSubstr = 'S';

// Running state of a calculation term, kept by evaluation.
struct CalcState {
    QueryValue value;     // count, sum, average, minimum or maximum so far
    int64_t count;        // rows accumulated
    int32_t initialised;  // value holds a first row
    unsigned char type;   // type of the values summed (signed form), for AVG
};

struct ExprTerm {
    char kind;  // term kind above
    char sign;  // '+' or '-'

    // 'v' literal
    QueryValue value;

    // 'f' field
    FieldNameEntry* field;      // the name's entry (a dictionary field or a field-statement alias)
    FieldQualifier* qualifier;  // chain element of the qualifier used (the head when none)
    int16_t width;              // element width; the whole field when unsubscripted
    int16_t offset;             // byte offset of the subscripted element

    // 'c' calculation, 'z' text function, 'D' date function
    char func;       // function letter
    char distinct;   // 'c': 1 for a DISTINCT calculation
    CalcState calc;  // 'c': running state
    ExprRef arg;     // argument (kind kExprNone for COUNT(*))
    int32_t start;   // SUBSTR: 0-based offset as written
    int32_t length;  // SUBSTR: length

    // '^' concatenation
    ExprList* operands;

    // 'i' IF
    CondNode* cond;
    ExprRef first;
    ExprRef second;

    // 'd' DB_ADDR(record)
    PathStep* dba_step;  // step bound by qdbachk; null until then

    // 'U' procedure call
    char* proc_name;      // owned
    ExprList* args;       // arguments in order
    int32_t argc;         // number of arguments
    int32_t result_type;  // 'i', 'l', 'F', or 0 (decided by the procedure)
};

// One value of an IN list.
struct ValueList {
    ValueList* next;
    QueryValue value;
};

struct Predicate {
    int32_t op;       // token number: EQ NE LT LE GT GE BETWEEN IN LIKE (tokens.h)
    int32_t negated;  // NOT given
    ExprRef left;
    ExprRef right;       // relational operators and IS
    QueryValue low;      // BETWEEN / IN range: lower bound
    QueryValue high;     // upper bound
    ValueList* in_list;  // IN list
    QueryValue pattern;  // LIKE / CONTAINS pattern (text)
};

struct CondNode {
    CondNode* left;
    CondNode* right;
    Predicate* pred;     // leaf: the predicate; inner node: null
    int32_t connective;  // inner node: token number of AND, OR or XOR
};

// Coded values and translations of a field statement.
inline constexpr char kCodedValues = 'V';
inline constexpr char kTranslation = 'T';

struct CodedValue {
    CodedValue* next;
    QueryValue value;  // the code (integer, long or text)
    char* text;        // text shown for it (owned)
};

struct TranslationList {
    char kind;            // kCodedValues or kTranslation
    int64_t last_code;    // VALUES ARE: last numeric code given, -1 before the first
    CodedValue* values;   // VALUES ARE: the table in statement order
    QueryValue argument;  // TRANSLATE USING: the literal handed to q_translate
};

struct SelectColumn {
    char* heading;  // owned: the heading string, else the expression's text
    ExprRef expr;
    QueryValue value;  // current value
    DisplayFormat format;
    QueryValue* last_printed;  // UNIQUE column: value last printed (owned); else null
};

// One calculation term of the select (qcalc_list, newest first).
struct CalcRef {
    CalcRef* next;
    ExprTerm* term;
};

// One db_addr() reference of the select (qdbalist).
struct DbaRef {
    DbaRef* next;
    char* record_name;  // owned
    ExprTerm* term;
};

// Calculated column and break column of a BreakCalc. Column numbers are 0-based.
struct BreakValue {
    BreakValue* next;
    int32_t column;
    QueryValue value;     // accumulator (for AVG the average of sum over count)
    int32_t initialised;  // the accumulator holds a value
    QueryValue sum;       // AVG: the sum of the values seen
    int64_t count;        // AVG: the number of values seen
};

struct BreakColumn {
    BreakColumn* next;
    int32_t column;
    QueryValue saved;  // value of the previous row
    int32_t flag;      // saved holds a value
};

struct BreakCalc {
    BreakCalc* next;
    char func;            // kCalcCount, kCalcSum, kCalcAvg, kCalcMin, kCalcMax, or 0 (none)
    int32_t rows;         // rows counted since the last break
    BreakValue* calcs;    // calculated columns in statement order
    char* label;          // owned label of the break line, or null
    BreakColumn* breaks;  // break columns; none for BREAK ON REPORT
    int16_t skip;         // lines skipped after the break line
    int16_t pages;        // pages ejected after the break line
    int32_t break_no;     // 0, 1, ... in statement order
};

inline constexpr int kMaxProcArgs = 8;  // RUN statement arguments

// The parsed query apart from the catalogue's arrays; reset by qactinit at every statement.
struct ParsedQuery {
    int32_t qcol_count = 0;    // used entries of qcatalog.qcol_list
    int32_t qfld_count = 0;    // used entries of qcatalog.qfld_list
    int32_t qsort_count = 0;   // used entries of qcatalog.qsort_list (c - 1 ascending, -c desc)
    int32_t qgroup_count = 0;  // used entries of qcatalog.qgroup_list (0-based columns)
    CalcRef* qcalc_list = nullptr;    // calculation terms, newest first
    BreakCalc* qcol_calcs = nullptr;  // CALCULATE entries in statement order
    CondNode* qwhere = nullptr;
    CondNode* qhaving = nullptr;
    int32_t qkeyopt = 1;                  // 0 once the where clause uses OR or XOR
    int32_t qdistinct = 0;                // SELECT DISTINCT
    int32_t qcalcdist = 0;                // a DISTINCT calculation
    int32_t qnotnull = 0;                 // NE NULL / NOT EQ NULL in the where clause
    char* qproc_args[kMaxProcArgs] = {};  // RUN arguments (owned)
    int32_t qarg_count = 0;
    DbaRef* qdbalist = nullptr;  // db_addr() references
    int32_t qbrk_count = 0;      // break numbers given so far
};

extern ParsedQuery qquery;
