// The grammar of the query language: one statement per parse.
//
// LALR(1), built by bison. Parsing and building are one pass: each rule, when reduced, calls the
// statement action (lang/actions.h) that builds its piece of the parsed query or carries the
// statement out. An action that fails sets q_status (and usually qerrpos) and the parse stops at
// once. Syntax errors end in an `error` rule: at statement level (1 "unexpected symbol") and in
// the select head (4), sort item (10), into clause (13), field statement (16), length (20),
// width (21), title (22), date (23) and view name (24); each reports the position of the token
// where the error was found. The parser stack holds at most kParserStackDepth entries; a parse
// that would need more stops with result 2 (qparse reports it as 41).

%define api.prefix {qq}
%define api.pure full
%define api.value.type {QqValue}
%define api.token.prefix {TOK_}
%define parse.error simple
%expect 0

%code requires {
#include "lang/lexer.h"
}

%code top {
#include <cstdint>
}

%code {
#include "lang/actions.h"
#include "lang/parser.h"
#include "base/tokens.h"
#include "base/query_status.h"

// The parser stack never grows: kParserStackDepth entries at most.
#define YYINITDEPTH kParserStackDepth
#define YYMAXDEPTH kParserStackDepth

static int qqlex(QQSTYPE* value);

// Runs an action; a positive status (a query error) stops the parse at once.
#define QACT(call) do { if ((call) > 0) YYABORT; } while (0)
// True when the parser has read a token beyond the symbols being reduced.
#define QLOOKAHEAD (yychar != TOK_QQEMPTY)
}

%token FUNCNAME 258 NAME 259 STRING 260
%token ALL 261 AND 262 ARE 263 AS 264 ASC 265 ASCII 266 BETWEEN 267 BREAK 268 BY 269
%token CALCULATE 270 CENTER 271 CHAR 272 COLUMN 273 CREATE 274 CURRENCY 275 DATE 276
%token DECIMAL 277 DB_ADDR 278 DBALIT 279 DEFINE 280 DESC 281 DESCRIBE 282 DIF 283
%token DISPLAY 284 DISTINCT 285 FLOATLIT 286 ECHO 287 END 288 EOS 289 EQ 290 FIELD 291
%token FILE 292 FIXED 293 FLOAT 295 FOREIGN 296 FROM 297 GE 298 GROUP 299 GT 300
%token HAVING 301 HELP 302 IF 303 IN 304 INTLIT 305 INT 306 INTO 307 IS 308 KEY 309 LE 310
%token LEFT 311 LENGTH 312 LIKE 313 LINK 314 LOCKCOUNT 315 LONGLIT 316 LONG 317 LT 318
%token MACRO 319 MEMBER 320 MONEY 321 NE 322 NOT 323 NULL 324 NUMERIC 325 OCCURRENCE 326
%token OF 327 OFF 328 ON 329 OR 330 ORDER 331 BADLIT 332 OUTPUT 333 OWNER 334 PAGE 335
%token PATH 336 PRINTER 337 PROMPT 338 RELATION 339 REPORT 340 RIGHT 341 RUN 342 SELECT 343
%token SET 344 SEPARATOR 345 SHORT 347 SHOW 348 SKIP 349 SUBSTR 350 SYSDATE 351
%token TERMINAL 352 THRU 353 TIME 354 TITLE 355 TO 356 TODAY 357 TRANSLATE 358 UNIQUE 359
%token USING 360 VALUES 361 VIEW 362 DOUBLE 363 WHERE 364 WIDTH 365 XOR 366
%token CSV 367

// Owned texts.
%destructor { qdrop_text($$.sval); } STRING string name from_name opt_heading opt_describe opt_label
%destructor { qdrop_text($$.sval); } output_device
%destructor { qdrop_text($$.sval); } view_def run_stmt
%destructor { qdrop_text($$.sval); qdrop_text(static_cast<char*>($$.ptr)); } show_item
%destructor { qdrop_text($$.sval); qdrop_expr($$); } column_expr
// Expressions (kind in ival, pointer in ptr).
%destructor { qdrop_expr($$); } expression sum product factor concat field_ref function
%destructor { qdrop_expr($$); } if_expr
// Procedure calls being built (the procedure term, kind in ival, in ptr).
%destructor { qdrop_expr($$); } procedure proc_call
// Conditions and predicates.
%destructor { qdrop_cond($$); } condition conjunction primary_cond
%destructor { qdrop_pred($$); } predicate
// Literal values and value lists.
%destructor { qdrop_value($$); } literal range_value
%destructor { qdrop_values($$); } value_list

%%

input
  : { qactinit(); } statement
  ;

statement
  : select_stmt EOS                                  { QACT(qact_stmtend()); }
  | REPORT select_stmt opt_calculations report_options EOS
                                                     { QACT(qact_stmtend()); QACT(qact_using_end()); }
  | view_def EOS                                     { QACT(qact_addview(&$1)); }
  | field_stmt EOS                                   { QACT(qact490()); }
  | HELP name EOS                                    { qact_help($2.sval); }
  | HELP EOS                                         { qact_help(nullptr); }
  | set_stmt                                         { q_status = kStatusSet; }
  | SHOW show_item EOS                               { qact_show($2.ival, &$2); }
  | DEFINE name AS string opt_describe EOS           { QACT(qact_define($2.sval, $4.sval, $5.sval)); }
  | END EOS                                          { q_status = kStatusEnd; }
  | run_stmt EOS                                     { QACT(qact630(&$1)); }
  | error                                            { qact_syntax(1); YYABORT; }
  ;

/* ---- select statement ------------------------------------------------------------------ */

// The select clause followed by at most one where, order and group clause, in the orders
// none, W, O, G, W O, W G, O W, O G, G O, O W G, W O G, W G O: a where clause never follows
// the group clause.
select_stmt
  : select_clause
  | select_clause where_clause after_where
  | select_clause order_clause after_order
  | select_clause group_clause opt_order
  ;

after_where
  : %empty
  | order_clause opt_group
  | group_clause opt_order
  ;

after_order
  : %empty
  | where_clause opt_group
  | group_clause
  ;

opt_group
  : %empty
  | group_clause
  ;

opt_order
  : %empty
  | order_clause
  ;

select_clause
  : select_head column_list opt_from          { QACT(qact010($3.sval, 0, $3.pos)); }
  | select_head '*' FROM from_name            { QACT(qact010($4.sval, 1, $4.pos)); }
  | select_head error                         { qact_syntax(4); YYABORT; }
  ;

select_head
  : select_kw opt_all_distinct                { QACT(qact000($2.ival, $2.pos, QLOOKAHEAD)); }
  ;

select_kw
  : SELECT                                    { qact_capture(1); }
  | DISPLAY                                   { qact_capture(1); }
  ;

opt_all_distinct
  : %empty                                    { $$.ival = 0; $$.pos = 0; }
  | ALL                                       { $$.ival = 0; }
  | DISTINCT                                  { $$.ival = 1; }
  ;

opt_from
  : %empty                                    { $$.sval = nullptr; $$.pos = 0; }
  | FROM from_name                            { $$ = $2; }
  ;

// The view a select reads: an identifier only (copied into sval).
from_name
  : NAME                                      { QACT(qact_name(&$1, &$$)); }
  ;

column_list
  : column
  | column_list ',' { qact_clrexpr(); } column
  ;

column
  : column_expr opt_unique opt_heading        { QACT(qact020(&$1, $2.ival, $3.sval)); }
  ;

// A column's expression with the text captured for it (sval).
column_expr
  : expression                                { $$ = $1; $$.sval = qact_exprtext(QLOOKAHEAD); }
  ;

opt_unique
  : %empty                                    { $$.ival = 0; }
  | UNIQUE                                    { $$.ival = 1; }
  ;

opt_heading
  : %empty                                    { $$.sval = nullptr; }
  | string
  ;

where_clause
  : WHERE { qact_wherestart(); } condition   { qact_where($3.ptr); }
  ;

order_clause
  : ORDER BY sort_list
  ;

sort_list
  : sort_item
  | sort_list ',' sort_item
  ;

sort_item
  : INTLIT opt_direction                      { QACT(qact230($1.ival, $2.ival, $1.pos)); }
  | name opt_direction                        { QACT(qact240($1.sval, $2.ival, $1.pos)); }
  | error                                     { qact_syntax(10); YYABORT; }
  ;

opt_direction
  : %empty                                    { $$.ival = 0; }
  | ASC                                       { $$.ival = 0; }
  | DESC                                      { $$.ival = 1; }
  ;

group_clause
  : GROUP BY group_list opt_having
  ;

group_list
  : group_item
  | group_list ',' group_item
  ;

group_item
  : INTLIT                                    { QACT(qact250($1.ival, $1.pos)); }
  | name                                      { QACT(qact260($1.sval, $1.pos)); }
  ;

opt_having
  : %empty
  | HAVING condition                          { qact_having($2.ptr); }
  ;

/* ---- expressions ----------------------------------------------------------------------- */

expression
  : sum                                       { $$ = $1; QACT(qact030(&$$)); }
  | concat                                    { $$ = $1; QACT(qact030(&$$)); }
  ;

concat
  : factor '^' factor                         { QACT(qact034(&$1, &$3, &$$)); }
  | concat '^' factor                         { QACT(qact037(&$1, &$3, &$$)); }
  ;

sum
  : product
  | sum '+' product                           { QACT(qact040('+', &$1, &$3, &$$)); }
  | sum '-' product                           { QACT(qact040('-', &$1, &$3, &$$)); }
  ;

product
  : factor
  | product '*' factor                        { QACT(qact040('*', &$1, &$3, &$$)); }
  | product '/' factor                        { QACT(qact040('/', &$1, &$3, &$$)); }
  ;

factor
  : field_ref
  | literal                                   { QACT(qact050(&$1, &$$)); }
  | function
  | '+' factor                                { QACT(qact055('+', &$2, &$$)); }
  | '-' factor                                { QACT(qact055('-', &$2, &$$)); }
  | '(' sum ')'                               { $$ = $2; }
  ;

field_ref
  : NAME subscripts                           { QACT(qact060(nullptr, &$1, &$$)); }
  | NAME '.' NAME subscripts                  { QACT(qact060(&$1, &$3, &$$)); }
  ;

subscripts
  : %empty                                    { qact070(); }
  | subscripts '[' INTLIT ']'                 { QACT(qact080($3.ival, $2.pos)); }
  ;

literal
  : string                                    { QACT(qact090(&$1, &$$)); }
  | INTLIT                                    { QACT(qact100(TOK_INTLIT, &$1, &$$)); }
  | LONGLIT                                   { QACT(qact100(TOK_LONGLIT, &$1, &$$)); }
  | FLOATLIT                                  { QACT(qact100(TOK_FLOATLIT, &$1, &$$)); }
  | DBALIT                                    { QACT(qact100(TOK_DBALIT, &$1, &$$)); }
  | NULL                                      { QACT(qact100(TOK_NULL, &$1, &$$)); }
  | BADLIT                                    { QACT(qact100(TOK_BADLIT, &$1, &$$)); }
  | TODAY                                     { QACT(qact105(&$1, &$$)); }
  ;

function
  : FUNCNAME '(' opt_all_distinct expression ')'    { QACT(qact110(&$1, $3.ival, &$4, &$$)); }
  | FUNCNAME '(' '*' ')'                            { QACT(qact110(&$1, 0, nullptr, &$$)); }
  | if_expr
  | SUBSTR '(' expression ',' INTLIT ',' INTLIT ')' { QACT(qact130(&$3, $5.ival, $7.ival, &$1, &$$)); }
  | DB_ADDR '(' name ')'                            { QACT(qact140(&$3, &$$)); }
  | proc_call ')'                                   { QACT(qact143(&$1, &$$)); }
  ;

if_expr
  : IF '(' { qact145(); } condition ',' expression ',' expression ')'
                                              { QACT(qact120($4.ptr, &$6, &$8, &$1, &$$)); }
  ;

// A procedure call with its arguments collected so far (the term in ptr).
proc_call
  : procedure '(' expression                  { $$ = $1; QACT(qact148(&$$, &$3)); }
  | proc_call ',' expression                  { $$ = $1; QACT(qact148(&$$, &$3)); }
  ;

procedure
  : NAME                                      { QACT(qact146(0, &$1, &$$)); }
  | INT NAME                                  { QACT(qact146(TOK_INT, &$2, &$$)); }
  | LONG NAME                                 { QACT(qact146(TOK_LONG, &$2, &$$)); }
  | FLOAT NAME                                { QACT(qact146(TOK_FLOAT, &$2, &$$)); }
  | DOUBLE NAME                               { QACT(qact146(TOK_DOUBLE, &$2, &$$)); }
  ;

/* ---- conditions ------------------------------------------------------------------------ */

condition
  : conjunction
  | condition OR conjunction                  { QACT(qact150(TOK_OR, &$1, &$3, &$$)); }
  | condition XOR conjunction                 { QACT(qact150(TOK_XOR, &$1, &$3, &$$)); }
  ;

conjunction
  : primary_cond
  | conjunction AND primary_cond              { QACT(qact150(TOK_AND, &$1, &$3, &$$)); }
  ;

primary_cond
  : '(' condition ')'                         { $$ = $2; }
  | predicate                                 { QACT(qact160(&$1, &$$)); }
  ;

predicate
  : expression opt_not relop expression       { QACT(qact170($3.ival, $2.ival, &$1, &$4, &$$)); }
  | field_ref IS opt_not factor               { QACT(qact170(TOK_EQ, $3.ival, &$1, &$4, &$$)); }
  | expression opt_not range_op range_value range_sep range_value
                                              { QACT(qact180($3.ival, $2.ival, &$1, &$4, &$6, &$$)); }
  | expression opt_not IN '(' value_list ')'  { QACT(qact190($2.ival, &$1, &$5, &$$)); }
  | expression opt_not IN '[' value_list ']'  { QACT(qact190($2.ival, &$1, &$5, &$$)); }
  | expression opt_not LIKE string            { QACT(qact200($2.ival, &$1, &$4, &$$)); }
  ;

opt_not
  : %empty                                    { $$.ival = 0; }
  | NOT                                       { $$.ival = 1; }
  ;

relop
  : EQ                                        { $$.ival = TOK_EQ; }
  | NE                                        { $$.ival = TOK_NE; }
  | LT                                        { $$.ival = TOK_LT; }
  | LE                                        { $$.ival = TOK_LE; }
  | GT                                        { $$.ival = TOK_GT; }
  | GE                                        { $$.ival = TOK_GE; }
  ;

range_op
  : IN                                        { $$.ival = TOK_IN; }
  | BETWEEN                                   { $$.ival = TOK_BETWEEN; }
  ;

range_sep
  : AND
  | THRU
  ;

range_value
  : literal
  | '-' literal                               { $$ = $2; QACT(qact_negval(&$$, $1.pos)); }
  ;

value_list
  : range_value                               { QACT(qact210(&$1, &$$)); }
  | value_list ',' range_value                { $$ = $1; QACT(qact220(&$$, &$3)); }
  ;

/* ---- report statement ------------------------------------------------------------------ */

opt_calculations
  : %empty
  | CALCULATE calc_list
  ;

calc_list
  : calculation
  | calc_list ',' calculation
  ;

calculation
  : calc_head BREAK ON break_spec opt_spacing
  ;

calc_head
  : %empty                                    { QACT(qact270(nullptr)); }
  | FUNCNAME { QACT(qact270(&$1)); } '(' calc_columns ')' opt_label
                                              { qact_calclabel($6.sval); }
  ;

calc_columns
  : column_ref                                { QACT(qact275($1.ival, $1.pos)); }
  | calc_columns ',' column_ref               { QACT(qact275($3.ival, $3.pos)); }
  ;

opt_label
  : %empty                                    { $$.sval = nullptr; }
  | string
  ;

break_spec
  : '(' break_columns ')'
  | REPORT                                    { qact290(); }
  ;

break_columns
  : column_ref                                { QACT(qact280($1.ival)); }
  | break_columns ',' column_ref              { QACT(qact280($3.ival)); }
  ;

// A column reference of CALCULATE: the 0-based column number in ival.
column_ref
  : INTLIT                                    { QACT(qact_colnum(&$1, &$$)); }
  | name                                      { QACT(qact300(&$1, &$$)); }
  ;

opt_spacing
  : %empty
  | SKIP opt_count                            { qact310(TOK_SKIP, $2.ival); }
  | PAGE opt_count                            { qact310(TOK_PAGE, $2.ival); }
  ;

opt_count
  : %empty                                    { $$.ival = 1; }
  | INTLIT
  ;

// Report options: one group, or one of the pairs using + into, using + size, into + format,
// in either order.
report_options
  : %empty
  | using_clause using_tail
  | into_clause into_tail
  | size_clause size_tail
  | heading_clause opt_size opt_into
  ;

using_tail
  : %empty
  | into_clause
  | size_clause
  ;

into_tail
  : %empty
  | using_clause
  | size_clause
  | heading_clause opt_size
  ;

size_tail
  : %empty
  | using_clause
  | into_clause
  ;

opt_size
  : %empty
  | size_clause
  ;

opt_into
  : %empty
  | into_clause
  ;

using_clause
  : USING name                                { QACT(qact_using(&$2, nullptr)); }
  | USING NAME '.' NAME                       { QACT(qact_using(&$2, &$4)); }
  ;

into_clause
  : INTO PRINTER                              { QACT(qact320(&$2)); }
  | INTO TERMINAL                             { qact_into_terminal(); }
  | INTO NULL                                 { qact_into_null(); }
  | INTO file_kind FILE name                  { QACT(qact330($2.ival, &$4)); }
  | INTO error                                { qact_syntax(13); YYABORT; }
  ;

file_kind
  : %empty                                    { $$.ival = kDevFileKind; }
  | ASCII                                     { $$.ival = kDevAsciiKind; }
  | DIF                                       { $$.ival = kDevDifKind; }
  | CSV                                       { $$.ival = kDevCsvKind; }
  ;

heading_clause
  : title_clause
  | date_clause
  | title_clause date_clause
  ;

title_clause
  : TITLE AS name                             { qact360($3.sval); }
  | TITLE error                               { qact_syntax(22); YYABORT; }
  ;

date_clause
  : DATE AS name                              { qact350($3.sval); }
  | DATE AS TODAY                             { qact340(); }
  | DATE error                                { qact_syntax(23); YYABORT; }
  ;

size_clause
  : length_clause
  | width_clause
  | length_clause width_clause
  | width_clause length_clause
  ;

length_clause
  : LENGTH eq_or_to INTLIT                    { qact_length($3.ival); }
  | LENGTH error                              { qact_syntax(20); YYABORT; }
  ;

width_clause
  : WIDTH eq_or_to INTLIT                     { QACT(qact_width(&$3)); }
  | WIDTH error                               { qact_syntax(21); YYABORT; }
  ;

eq_or_to
  : EQ
  | TO
  ;

/* ---- view statement -------------------------------------------------------------------- */

// The view's name in name, its first step's chain in ptr, its description in sval.
view_def
  : view_head NAME PATH path opt_describe     { $$ = $5; qact_viewname(&$$, &$2, &$4); }
  | view_head error                           { $$.sval = nullptr; qact_syntax(24); YYABORT; }
  ;

view_head
  : RELATION
  | CREATE VIEW
  ;

// A path: its last step written at the outer level in ptr. Every TO continues from the step
// before it; AND adds another successor to the same step.
path
  : step TO step                              { QACT(qact375(&$1, &$3, &$$)); }
  | path TO step                              { QACT(qact375(&$1, &$3, &$$)); }
  | path AND step                             { QACT(qact380(&$1, &$3, &$$)); }
  ;

// A step: ptr is its first step.
step
  : '(' path ')'                              { QACT(qact370(&$2, &$$)); }
  | record_spec THRU opt_navigation NAME      { QACT(qact390(&$1, $3.ival, nullptr, &$4)); }
  | record_spec THRU opt_navigation NAME '.' NAME
                                              { QACT(qact390(&$1, $3.ival, &$4, &$6)); }
  ;

opt_navigation
  : %empty                                    { $$.ival = 0; }
  | MEMBER OF                                 { $$.ival = TOK_MEMBER; }
  | OWNER OF                                  { $$.ival = TOK_OWNER; }
  ;

record_spec
  : OCCURRENCE NAME OF record_list            { QACT(qact400(&$2, &$$)); }
  | NAME EQ record_list                       { QACT(qact400(&$1, &$$)); }
  | record_list NAME                          { QACT(qact400(&$2, &$$)); }
  | record_list                               { QACT(qact400(nullptr, &$$)); }
  ;

record_list
  : NAME                                      { QACT(qact410(&$1)); }
  | record_list OR NAME                       { QACT(qact420(&$3)); }
  ;

/* ---- field statement ------------------------------------------------------------------- */

field_stmt
  : field_kw field_name opt_values opt_display opt_link opt_describe
                                              { qact_flddescribe($6.sval); }
  | field_kw error                            { qact_syntax(16); YYABORT; }
  ;

field_kw
  : FIELD                                     { qact480(&$1); }
  | COLUMN                                    { qact480(&$1); }
  ;

field_name
  : NAME EQ { qact_capture(1); } expression   { QACT(qact500(nullptr, &$1, &$4, QLOOKAHEAD)); }
  | NAME                                      { QACT(qact500(nullptr, &$1, nullptr, 0)); }
  | NAME '.' NAME                             { QACT(qact500(&$1, &$3, nullptr, 0)); }
  ;

opt_values
  : %empty
  | VALUES ARE '(' { QACT(qact530(&$1)); } code_list ')'   { qact510(); }
  | TRANSLATE USING literal                   { QACT(qact520(&$3)); }
  ;

code_list
  : code
  | code_list ',' code
  ;

code
  : literal                                   { QACT(qact540(&$1)); }
  | literal EQ string                         { QACT(qact550(&$1, &$3)); }
  ;

opt_display
  : %empty
  | DISPLAY AS justification display_format   { qact570(); }
  ;

justification
  : %empty                                    { qact560(0); }
  | LEFT                                      { qact560(TOK_LEFT); }
  | CENTER                                    { qact560(TOK_CENTER); }
  | RIGHT                                     { qact560(TOK_RIGHT); }
  ;

display_format
  : numeric_type                              { QACT(qact580($1.ival, &$1)); }
  | numeric_type '(' INTLIT ',' INTLIT ')'    { QACT(qact590($1.ival, &$3, &$5)); }
  | numeric_type '(' INTLIT ',' string ')'    { QACT(qact600($1.ival, &$3, &$5)); }
  | INT '(' INTLIT ')'                        { QACT(qact605(TOK_INT, &$3)); }
  | SHORT '(' INTLIT ')'                      { QACT(qact605(TOK_SHORT, &$3)); }
  | LONG '(' INTLIT ')'                       { QACT(qact605(TOK_LONG, &$3)); }
  | DATE                                      { QACT(qact580(TOK_DATE, &$1)); }
  | DATE '(' INTLIT ',' INTLIT ')'            { QACT(qact590(TOK_DATE, &$3, &$5)); }
  | DATE '(' string ',' INTLIT ')'            { QACT(qact610(&$3, &$5)); }
  | TIME                                      { QACT(qact580(TOK_TIME, &$1)); }
  | TIME '(' INTLIT ')'                       { QACT(qact605(TOK_TIME, &$3)); }
  | '(' INTLIT ')'                            { QACT(qact615(&$2)); }
  ;

numeric_type
  : MONEY                                     { $$.ival = TOK_MONEY; }
  | FIXED                                     { $$.ival = TOK_FIXED; }
  | FLOAT                                     { $$.ival = TOK_FLOAT; }
  | DOUBLE                                    { $$.ival = TOK_DOUBLE; }
  ;

opt_link
  : %empty
  | FOREIGN KEY OF NAME                       { QACT(qact620(nullptr, &$4)); }
  | FOREIGN KEY OF NAME '.' NAME              { QACT(qact620(&$4, &$6)); }
  | LINK TO NAME                              { QACT(qact620(nullptr, &$3)); }
  | LINK TO NAME '.' NAME                     { QACT(qact620(&$3, &$5)); }
  ;

/* ---- set, show, run -------------------------------------------------------------------- */

// A setting changes only once the whole statement is read (at its EOS), so that a statement
// refused after its value (SET WIDTH 100 x;) leaves every setting as it was.
set_stmt
  : SET PRINTER opt_eq_or_to name EOS         { QACT(qact430(&$4)); }
  | SET OUTPUT opt_eq_or_to output_device EOS { QACT(qact_setoutput(&$4)); }
  | SET PROMPT opt_eq_or_to name EOS          { QACT(qact440(&$4)); }
  | SET LENGTH opt_eq_or_to INTLIT EOS        { qact_setlength($4.ival); }
  | SET WIDTH opt_eq_or_to INTLIT EOS         { QACT(qact_setwidth(&$4)); }
  | SET DATE opt_base_year USING string EOS   { QACT(qact450(&$3, 0, &$5, $5.pos)); }
  | SET DATE opt_base_year USING INTLIT EOS   { QACT(qact450(&$3, $5.ival, nullptr, $5.pos)); }
  | SET ECHO ON EOS                           { qact_setecho(1); }
  | SET ECHO OFF EOS                          { qact_setecho(0); }
  | SET setting_char opt_eq_or_to string EOS  { QACT(qact_setchar($2.ival, &$4)); }
  | SET separator SEPARATOR opt_eq_or_to string EOS   { QACT(qact_setchar($2.ival, &$5)); }
  | SET LOCKCOUNT opt_eq_or_to INTLIT EOS     { qact_lockcount($4.ival); }
  ;

opt_eq_or_to
  : %empty
  | EQ
  | TO
  ;

// The device of SET OUTPUT in ival (its device code), the file name in sval; set at the EOS.
output_device
  : TERMINAL                                  { $$ = $1; $$.ival = kDevTerminalKind; $$.sval = nullptr; }
  | PRINTER                                   { $$ = $1; $$.ival = kDevPrinterKind; $$.sval = nullptr; }
  | NULL                                      { $$ = $1; $$.ival = kDevNoneKind; $$.sval = nullptr; }
  | file_kind FILE name                       { $$ = $3; $$.ival = $1.ival; }
  ;

// The base year of SET DATE in ival (kKeepYear without FROM, -1 for SYSDATE), its position in pos.
opt_base_year
  : %empty                                    { $$.ival = kKeepYear; }
  | FROM INTLIT                               { $$ = $2; }
  | FROM SYSDATE                              { $$.ival = -1; }
  ;

setting_char
  : CURRENCY                                  { $$.ival = TOK_CURRENCY; }
  | DECIMAL                                   { $$.ival = TOK_DECIMAL; }
  ;

separator
  : NUMERIC                                   { $$.ival = TOK_NUMERIC; }
  | DATE                                      { $$.ival = TOK_DATE; }
  | COLUMN                                    { $$.ival = TOK_COLUMN; }
  | BREAK                                     { $$.ival = TOK_BREAK; }
  ;

// SHOW: the item's keyword in ival; a name in sval, a qualifier in ptr (owned texts).
show_item
  : ALL                                       { qact_showitem(&$$, TOK_ALL, nullptr, nullptr); }
  | LENGTH                                    { qact_showitem(&$$, TOK_LENGTH, nullptr, nullptr); }
  | WIDTH                                     { qact_showitem(&$$, TOK_WIDTH, nullptr, nullptr); }
  | OUTPUT                                    { qact_showitem(&$$, TOK_OUTPUT, nullptr, nullptr); }
  | PRINTER                                   { qact_showitem(&$$, TOK_PRINTER, nullptr, nullptr); }
  | DATE                                      { qact_showitem(&$$, TOK_DATE, nullptr, nullptr); }
  | FIELD '*'                                 { qact_showitem(&$$, TOK_FIELD, nullptr, nullptr); }
  | FIELD NAME                                { qact_showitem(&$$, TOK_FIELD, &$2, nullptr); }
  | FIELD NAME '.' NAME                       { qact_showitem(&$$, TOK_FIELD, &$4, &$2); }
  | MACRO '*'                                 { qact_showitem(&$$, TOK_MACRO, nullptr, nullptr); }
  | MACRO name                                { $$ = $2; $$.ival = TOK_MACRO; $$.ptr = nullptr; }
  | view_kw '*'                               { qact_showitem(&$$, TOK_VIEW, nullptr, nullptr); }
  | view_kw NAME                              { qact_showitem(&$$, TOK_VIEW, &$2, nullptr); }
  ;

view_kw
  : VIEW
  | RELATION
  ;

// RUN: the file name in sval and its position in pos.
run_stmt
  : opt_run name opt_run_args                 { $$ = $2; }
  ;

opt_run
  : %empty
  | RUN
  ;

opt_run_args
  : %empty
  | '(' run_args ')'
  ;

run_args
  : string                                    { QACT(qact640(&$1)); }
  | run_args ',' string                       { QACT(qact640(&$3)); }
  ;

/* ---- names and strings ----------------------------------------------------------------- */

// name: an identifier (copied) or a string, as an owned text in sval.
name
  : NAME                                      { QACT(qact_name(&$1, &$$)); }
  | string
  ;

// A string literal whose text could be allocated.
string
  : STRING                                    { QACT(qact_string(&$1)); $$ = $1; }
  ;

opt_describe
  : %empty                                    { $$.sval = nullptr; }
  | DESCRIBE AS string                        { $$ = $3; }
  ;

%%

static int qqlex(QQSTYPE* value) {
    const int token = qparse_lex();
    *value = qqlval;
    return token;
}
