// Statement actions: what the grammar (grammar.y) calls when it reduces a rule.
//
// The actions of a select or report statement build the parsed query (query_structs.h); those of
// the other statements carry the statement out (settings, output devices, views, field
// statements, statement files, macros, SHOW and HELP). Every action that can fail sets q_status
// and returns it (an error usually also sets qerrpos to the position of the token concerned);
// the grammar stops the parse on a positive result.
//
// Ownership: an action takes over every text, expression, condition and value handed to it,
// whether it succeeds or fails (a failing action releases what it was given and what it made).
// Values travel on the parser stack in QqValue records: an expression as kind in ival and
// pointer in ptr; a condition, predicate, literal value or value list as ptr; texts in sval.
//
// State that lives only while one statement is parsed (the subscripts of a field reference, the
// record list and steps of a view, the field statement and break calculation being built) is in
// ActionState `qactstate`; qact_parse_cleanup releases whatever a failed statement left there.
#pragma once

#include <cstdint>

#include "base/query_structs.h"
#include "lang/lexer.h"

// Kinds of output file (INTO ... FILE, SET OUTPUT ... FILE).
inline constexpr int kDevNoneKind = 0;      // SET OUTPUT NULL
inline constexpr int kDevTerminalKind = 1;  // SET OUTPUT TERMINAL
inline constexpr int kDevPrinterKind = 2;   // SET OUTPUT PRINTER
inline constexpr int kDevFileKind = 3;      // plain file
inline constexpr int kDevAsciiKind = 4;     // ASCII (comma-separated) file
inline constexpr int kDevDifKind = 5;       // DIF file
inline constexpr int kDevCsvKind = 6;       // CSV file (RFC 4180, with a heading row)

// SET DATE without FROM: keep the current base year.
inline constexpr int32_t kKeepYear = INT32_MIN;

// Fixed limits of the statements.
inline constexpr int kMaxSubscripts = 3;
inline constexpr int kMaxRecordList = 20;       // record types of one view step
inline constexpr int kMaxRunNameLength = 1020;  // characters of a RUN file name
inline constexpr int32_t kMaxDisplayWidth = 255;
inline constexpr int32_t kTimeWidth = 5;
inline constexpr int32_t kDateWidth = 8;
inline constexpr int32_t kFuncNumberWidth = 8;  // date and text functions returning a number

struct ActionState {
    int32_t in_select = 0;  // a select (or report) statement is being parsed
    int32_t in_where = 0;   // the where clause is being parsed (key conditions, qkeyopt)
    int32_t if_depth = 0;   // IF conditions being parsed: they choose values, not rows
    // Field reference being parsed.
    int32_t subscripts[kMaxSubscripts] = {};
    int32_t subscript_count = 0;
    // Display format of the select column being built (null outside the column list) and the
    // depth of IF conditions within it (no column format is taken from inside them).
    DisplayFormat* column_format = nullptr;
    int32_t format_suppress = 0;
    // View statement: the record list of the step being built and every step made so far, in
    // statement order (handed to qaddrel at the end, released here on failure).
    int32_t record_list[kMaxRecordList] = {};
    int32_t record_count = 0;
    int32_t record_list_pos = 0;
    PathStep* steps_first = nullptr;
    PathStep* steps_last = nullptr;
    // Field statement being built.
    FieldNameEntry* field_entry = nullptr;      // the name the statement defines
    int32_t field_pos = 0;                      // position of the name
    int32_t field_has_expr = 0;                 // name EQ expression
    DisplayFormat pending_format{};             // DISPLAY AS / coded values being built
    int32_t display_given = 0;                  // a DISPLAY AS clause was seen
    int32_t width_given = 0;                    // DISPLAY AS gave a width
    TranslationList* pending_values = nullptr;  // VALUES ARE / TRANSLATE USING being built
    int32_t foreign_key = -1;                   // FOREIGN KEY OF / LINK TO: the key field, or -1
    int32_t foreign_key_pos = 0;
    char* description = nullptr;  // DESCRIBE AS text (owned)
    // Report: the break calculation being built.
    BreakCalc* current_calc = nullptr;
    // Report: the form of the USING clause (owned texts), read once the whole statement is
    // parsed, when the output device and page length of every clause are known.
    char* form_name = nullptr;
    char* form_extension = nullptr;
    int32_t form_pos = 0;
};

extern ActionState qactstate;

// --- statement level ----------------------------------------------------------------------
int qactinit();
// Records a syntax error found by an `error` rule: q_status = number, qerrpos = the position
// of the token where the parser found the error.
void qact_syntax(int32_t number);
// End of a select or report statement: binds its db_addr() references (qdbachk).
int qact_stmtend();
// Releases what a statement that did not complete left in qactstate.
void qact_parse_cleanup();

// --- values on the parser stack -----------------------------------------------------------
ExprRef qact_expr(const QqValue& v);
void qact_set_expr(QqValue* v, ExprRef e);
void qdrop_text(char* text);
void qdrop_expr(const QqValue& v);
void qdrop_cond(const QqValue& v);
void qdrop_pred(const QqValue& v);
void qdrop_value(const QqValue& v);
void qdrop_values(const QqValue& v);
// NAME: an owned copy of the identifier into out->sval (14 when it cannot be made).
int qact_name(const QqValue* token, QqValue* out);
// STRING: 14 when the lexer could not allocate its text.
int qact_string(const QqValue* token);

// --- expression-text capture --------------------------------------------------------------
void qact_capture(int on);
void qact_clrexpr();
// The text captured for the expression just reduced (the lookahead's text left out when the
// parser has read one), as an owned copy; the buffer is emptied.
char* qact_exprtext(int lookahead);

// --- select ---------------------------------------------------------------------------------
int qact000(int distinct, int32_t pos, int lookahead);
int qact010(char* from_name, int all_fields, int32_t pos);
int qact020(QqValue* column, int unique, char* heading);
int qact030(QqValue* expression);
void qact_wherestart();
void qact_where(void* condition);
void qact_having(void* condition);
int qact230(int32_t column, int descending, int32_t pos);
int qact240(char* name, int descending, int32_t pos);
int qact250(int32_t column, int32_t pos);
int qact260(char* name, int32_t pos);

// --- expressions ----------------------------------------------------------------------------
int qact034(QqValue* left, QqValue* right, QqValue* out);
int qact037(QqValue* concat, QqValue* right, QqValue* out);
int qact040(int op, QqValue* left, QqValue* right, QqValue* out);
int qact050(QqValue* literal, QqValue* out);
int qact055(int sign, QqValue* factor, QqValue* out);
int qact060(const QqValue* qualifier, const QqValue* name, QqValue* out);
void qact070();
int qact080(int32_t subscript, int32_t pos);
int qact090(QqValue* string, QqValue* out);
int qact100(int token, const QqValue* literal, QqValue* out);
int qact105(const QqValue* today, QqValue* out);
int qact110(const QqValue* function, int distinct, QqValue* argument, QqValue* out);
void qact145();
int qact120(void* condition, QqValue* first, QqValue* second, const QqValue* keyword, QqValue* out);
int qact130(QqValue* argument, int32_t start, int32_t length, const QqValue* keyword, QqValue* out);
int qact140(QqValue* record_name, QqValue* out);
int qact146(int type_token, const QqValue* name, QqValue* out);
int qact148(QqValue* call, QqValue* argument);
int qact143(QqValue* call, QqValue* out);

// --- conditions -----------------------------------------------------------------------------
int qact150(int connective, QqValue* left, QqValue* right, QqValue* out);
int qact160(QqValue* predicate, QqValue* out);
int qact170(int op, int negated, QqValue* left, QqValue* right, QqValue* out);
int qact180(int op, int negated, QqValue* left, QqValue* low, QqValue* high, QqValue* out);
int qact190(int negated, QqValue* left, QqValue* list, QqValue* out);
int qact200(int negated, QqValue* left, QqValue* pattern, QqValue* out);
int qact210(QqValue* value, QqValue* out);
int qact220(QqValue* list, QqValue* value);
// "-" before a range value: negates a numeric literal (anything else is 54).
int qact_negval(QqValue* value, int32_t pos);

// --- report: calculations and output clauses ------------------------------------------------
int qact270(const QqValue* function);
int qact275(int32_t column, int32_t pos);
int qact280(int32_t column);
void qact290();
int qact300(QqValue* name, QqValue* out);
int qact_colnum(const QqValue* number, QqValue* out);
void qact_calclabel(char* label);
void qact310(int kind, int32_t count);
int qact320(const QqValue* keyword);
void qact_into_terminal();
void qact_into_null();
int qact330(int kind, QqValue* name);
void qact340();
void qact350(char* text);
void qact360(char* text);
void qact_length(int32_t length);
int qact_width(const QqValue* width);
// USING name [. extension]: remembers the report form (extension null without one).
int qact_using(QqValue* name, QqValue* extension);
// End of a report statement: reads the form of its USING clause (qforminit), if any.
int qact_using_end();

// --- view statement -------------------------------------------------------------------------
int qact370(QqValue* path, QqValue* out);
int qact375(QqValue* path, QqValue* step, QqValue* out);
int qact380(QqValue* path, QqValue* step, QqValue* out);
int qact390(QqValue* step, int navigation, const QqValue* qualifier, const QqValue* name);
int qact400(const QqValue* occurrence, QqValue* out);
int qact410(const QqValue* name);
int qact420(const QqValue* name);
void qact_viewname(QqValue* view, const QqValue* name, const QqValue* path);
int qact_addview(QqValue* view);

// --- set statement --------------------------------------------------------------------------
int qact430(QqValue* name);
int qact440(QqValue* name);
// SET DATE: the base year (ival, with its position), the format by number or text (owned), and
// the position of the format.
int qact450(const QqValue* year, int32_t format_number, QqValue* format_text, int32_t format_pos);
int qact460(const QqValue* keyword);
int qact470(int kind, QqValue* name);
// SET OUTPUT to the device read (its code in ival; for a file, the name in sval, taken over).
int qact_setoutput(QqValue* device);
void qact_set_output_terminal();
void qact_set_output_null();
void qact_setlength(int32_t length);
int qact_setwidth(const QqValue* width);
void qact_setecho(int on);
int qact_setchar(int which, QqValue* text);
void qact_lockcount(int32_t count);

// --- field statement ------------------------------------------------------------------------
void qact480(const QqValue* keyword);
int qact490();
int qact500(const QqValue* qualifier, const QqValue* name, QqValue* expression, int lookahead);
void qact510();
int qact520(QqValue* literal);
int qact530(const QqValue* keyword);
int qact540(QqValue* literal);
int qact550(QqValue* literal, QqValue* text);
void qact560(int justification);
void qact570();
int qact580(int type_token, const QqValue* keyword);
int qact590(int type_token, const QqValue* width, const QqValue* decimals);
int qact600(int type_token, const QqValue* width, QqValue* picture);
int qact605(int type_token, const QqValue* width);
int qact610(QqValue* date_format, const QqValue* width);
int qact615(const QqValue* width);
int qact620(const QqValue* qualifier, const QqValue* name);
void qact_flddescribe(char* description);

// --- SHOW, HELP, DEFINE, RUN ----------------------------------------------------------------
// SHOW ALL / LENGTH / WIDTH / OUTPUT / PRINTER / DATE (the keyword's token number): the settings
// on standard output; nothing when the output device is none.
void qshowpar(int which);
void qact_showitem(QqValue* out, int which, const QqValue* name, const QqValue* qualifier);
void qact_show(int which, QqValue* item);
void qact_help(char* name);
int qact_define(char* name, char* definition, char* description);
int qact630(QqValue* run);
int qact640(QqValue* argument);
