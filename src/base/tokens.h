// Token numbers of the query language.
//
// The lexer (lexer.h) returns these numbers, the grammar uses them as its terminal codes, and
// the parsed query stores some of them (connectives AND/OR/XOR, relational operators, SHOW
// items). Keyword numbers are fixed; synonyms share a number (ASC/ASCENDING, DESC/DESCENDING,
// CONTAINS/LIKE, INSTANCE/OCCURRENCE, ORDER/SORTED, THROUGH/THRU). Single characters that are
// tokens of their own (+ - * / , ( ) [ ] ^ . %) are returned as their character code. 294 and
// 346 are reserved and never returned.
//
// Every name carries the prefix TK_ so that words such as NULL, FILE, ECHO and DB_ADDR (macros
// or types elsewhere) cannot collide.
#pragma once

enum Token : int {
    TK_END_OF_INPUT = 0,  // qqlex returns 0 (or a negative number) when the input ends early

    TK_FUNCNAME = 258,  // a name of the function table fcntab
    TK_NAME = 259,      // an identifier
    TK_STRING = 260,    // a quoted string

    // Keywords, in the byte order of the keyword table.
    TK_ALL = 261,
    TK_AND = 262,
    TK_ARE = 263,
    TK_AS = 264,
    TK_ASC = 265,
    TK_ASCENDING = 265,
    TK_ASCII = 266,
    TK_BETWEEN = 267,
    TK_BREAK = 268,
    TK_BY = 269,
    TK_CALCULATE = 270,
    TK_CENTER = 271,
    TK_CHAR = 272,
    TK_COLUMN = 273,
    TK_CONTAINS = 313,
    TK_CREATE = 274,
    TK_CURRENCY = 275,
    TK_DATE = 276,
    TK_DB_ADDR = 278,
    TK_DECIMAL = 277,
    TK_DEFINE = 280,
    TK_DESC = 281,
    TK_DESCENDING = 281,
    TK_DESCRIBE = 282,
    TK_DIF = 283,
    TK_DISPLAY = 284,
    TK_DISTINCT = 285,
    TK_DOUBLE = 363,
    TK_ECHO = 287,
    TK_END = 288,
    TK_EQ = 290,
    TK_FIELD = 291,
    TK_FILE = 292,
    TK_FIXED = 293,
    TK_FLOAT = 295,
    TK_FOREIGN = 296,
    TK_FROM = 297,
    TK_GE = 298,
    TK_GROUP = 299,
    TK_GT = 300,
    TK_HAVING = 301,
    TK_HELP = 302,
    TK_IF = 303,
    TK_IN = 304,
    TK_INSTANCE = 326,
    TK_INT = 306,
    TK_INTO = 307,
    TK_IS = 308,
    TK_KEY = 309,
    TK_LE = 310,
    TK_LEFT = 311,
    TK_LENGTH = 312,
    TK_LIKE = 313,
    TK_LINK = 314,
    TK_LOCKCOUNT = 315,
    TK_LONG = 317,
    TK_LT = 318,
    TK_MACRO = 319,
    TK_MEMBER = 320,
    TK_MONEY = 321,
    TK_NE = 322,
    TK_NOT = 323,
    TK_NULL = 324,
    TK_NUMERIC = 325,
    TK_OCCURRENCE = 326,
    TK_OF = 327,
    TK_OFF = 328,
    TK_ON = 329,
    TK_OR = 330,
    TK_ORDER = 331,
    TK_OUTPUT = 333,
    TK_OWNER = 334,
    TK_PAGE = 335,
    TK_PATH = 336,
    TK_PRINTER = 337,
    TK_PROMPT = 338,
    TK_RELATION = 339,
    TK_REPORT = 340,
    TK_RIGHT = 341,
    TK_RUN = 342,
    TK_SELECT = 343,
    TK_SEPARATOR = 345,
    TK_SET = 344,
    TK_SHORT = 347,
    TK_SHOW = 348,
    TK_SKIP = 349,
    TK_SORTED = 331,
    TK_SUBSTR = 350,
    TK_SYSDATE = 351,
    TK_TERMINAL = 352,
    TK_THROUGH = 353,
    TK_THRU = 353,
    TK_TIME = 354,
    TK_TITLE = 355,
    TK_TO = 356,
    TK_TODAY = 357,
    TK_TRANSLATE = 358,
    TK_UNIQUE = 359,
    TK_USING = 360,
    TK_VALUES = 361,
    TK_VIEW = 362,
    TK_WHERE = 364,
    TK_WIDTH = 365,
    TK_XOR = 366,
    TK_CSV = 367,  // CSV file device, beside ASCII and DIF

    // Token classes that are not words.
    TK_DBALIT = 279,    // @file:slot database-address literal
    TK_FLOATLIT = 286,  // number with a decimal point
    TK_EOS = 289,       // ";" or the end of the statement text
    TK_INTLIT = 305,    // integer literal in kIntLitMin ... kIntLitMax
    TK_LONGLIT = 316,   // any other integer literal, and @-date literals
    TK_BADLIT = 332,    // a malformed @ literal
};

// Range of an INTLIT; integers outside it are LONGLIT.
inline constexpr long long kIntLitMin = -98304;
inline constexpr long long kIntLitMax = 98303;

// Lowest and highest keyword token number.
inline constexpr int kFirstKeywordToken = 261;
inline constexpr int kLastKeywordToken = 366;
