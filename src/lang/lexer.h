// The query-language lexer.
//
// qqlex() turns statement text into tokens (tokens.h) for the parser. It reads through a stack
// of kInputLevels input texts: level 0 is the statement; macro bodies (macros.h) and RUN
// arguments (%n) are pushed above it and read in place of the name or marker that stands for
// them. While qbldexpr is on, the text of every token read is also copied into the
// expression-text buffer exprstr, from which the source text of a column or computed field is
// taken (qgetexpr).
//
// All of the lexer's mutable state is in LexerState `qlexer`. It is a self-contained value (it
// holds copies of the texts it reads): code that parses a nested statement while another is
// being parsed (a RUN file started from a statement action) may save a copy and assign it back
// afterwards. Only the RUN argument list (qsetrunargs) is borrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/tokens.h"

inline constexpr int kInputLevels = 8;             // entries of the input stack qt
inline constexpr std::size_t kNameLength = 32;     // characters kept of a NAME/FUNCNAME
inline constexpr std::size_t kStringLength = 511;  // characters kept of a STRING literal
inline constexpr std::size_t kSpecialLength = 32;  // characters of an @ literal
inline constexpr std::size_t kExprTextSize = 128;  // exprstr, terminating NUL included
inline constexpr int kMaxRunArguments = 8;         // RUN statement arguments %1 ... %8

// The value of a token. One record is copied onto the parser's value stack with each token;
// the two pointer fields also carry the structures the statement actions build.
struct QqValue {
    int32_t pos;                 // 0-based offset in the statement of the token's first char
    int32_t ival;                // INTLIT value (also the hours*100+minutes of an @ time)
    char name[kNameLength + 1];  // NAME / FUNCNAME: upper-cased identifier, NUL-terminated
    int64_t lval;                // LONGLIT value; day value of an @ date literal
    uint64_t dbaval;             // DBALIT: file number in the top 8 bits, slot in the low 56
    double fval;                 // FLOATLIT value
    char* sval;                  // STRING: owned text (q_alloc'ed; null when allocation failed)
    void* ptr;                   // free for the statement actions
};

// The value of the token last returned by qqlex().
extern QqValue qqlval;

// One entry of the input stack: the lexer's own copy of the text being read and the read
// position in it. Copies are taken when a text is pushed, so that a macro redefined or a RUN
// argument released while its text is still being read cannot leave the lexer reading freed
// storage.
struct QqInput {
    std::string text;
    bool used = false;  // false when the entry is free
    int32_t pos = 0;
    int32_t origin = 0;  // statement offset of the name or marker this text stands for
};

// The arguments of the RUN statement whose file is being read; %n reads text[n - 1].
struct RunArguments {
    const char* const* text = nullptr;
    int32_t count = 0;
};

struct LexerState {
    QqInput qt[kInputLevels];          // the input stack
    int32_t ql = 0;                    // index of the entry being read; 0 = the statement
    int32_t qbldexpr = 0;              // capture the token text into exprstr while non-zero
    char exprstr[kExprTextSize] = {};  // captured expression text, NUL-terminated
    int32_t xpos = 0;                  // length of exprstr
    int32_t pcnt = 0;                  // parenthesis depth of the captured text
    int32_t xprev = 0;                 // length of exprstr before the last token was captured
    int32_t xword = 0;                 // the last captured token was a word, number, string or @
    int32_t expansions = 0;            // macro and argument texts pushed for this statement
    int64_t statement_length = 0;      // characters of the statement itself
    int64_t expanded_length = 0;       // characters of the statement with every text pushed so
                                       // far in place of its name or marker
    int32_t expansion_too_long = 0;    // 1: the input ended because expanded_length passed
                                       // kExpandedTextLimit
    int32_t expansion_pos = 0;         // statement offset of the name or marker that passed it
    int32_t qend = 0;                  // 0 reading; 1 the input has ended (EOS or early end)
    int32_t qlast = 0;                 // the token qqlex returned last
    RunArguments run_args;             // what %1 ... %n stand for (empty outside a RUN file)
};

// Bound on the texts pushed for one statement, so that macros whose texts name other macros
// many times over cannot make a statement endless.
inline constexpr int32_t kMaxExpansions = 100000;
// The statement with its macros and arguments expanded is held to the length of a statement.
inline constexpr int64_t kExpandedTextLimit = 4096;

extern LexerState qlexer;

// Returns the next token number and fills qqlval. 0 or a negative number means the input
// ended early (an undefined RUN argument %n, macro nesting beyond kInputLevels); TK_EOS ends a
// statement normally (";" or the end of the statement text). A character that starts no token
// is returned as its own code (1 ... 255) for the parser to refuse.
//
// After TK_EOS (or an early end) every further call returns 0 until qlexinit starts the next
// statement; characters after ";" are not read.
//
// @ literals (at most kSpecialLength characters, a form in square brackets ending at "]"):
// with the date separator at least twice a date (LONGLIT, qidate); unbracketed h:mm or hh:mm
// with two minute digits up to 24:00 a time (INTLIT hours * 100 + minutes); any other pair of
// numbers n:m, and every bracketed [n:m], a database address (DBALIT, file n <= 255, slot m
// below 2^56); anything else BADLIT.
//
// Macro names: a NAME that names a macro is replaced by the macro's text, except directly after
// DEFINE, HELP and SHOW MACRO, where the name stands for the macro itself (so that a macro can
// be redefined, described and shown).
//
// Capture: while qbldexpr is on, each token's text is appended to exprstr: words upper-cased,
// strings with their quotes and substituted %n markers, other tokens as typed; one blank
// separates two adjacent words, numbers, strings or @ literals; ";" and the end of text are not
// captured. A word is appended only when it fits whole.
int qqlex();

// Starts lexing `statement` (null reads as empty): the input stack holds only the statement,
// the capture buffer and its parenthesis count are cleared and capture is off. RUN arguments
// are kept.
void qlexinit(const char* statement);

// Installs what %1 ... %count refer to (count is capped at kMaxRunArguments; null entries read
// as empty text) and returns the arguments installed before, so that the runner of a nested
// statement file can put them back when it is done. The texts are borrowed.
RunArguments qsetrunargs(RunArguments args);

// Appends one character to exprstr while its length is below kExprTextSize - 1; "(" and ")"
// raise and lower pcnt. Does nothing for NUL.
void putxch(int c);

// Returns an owned copy (q_alloc'ed) of the captured expression text, or null when it cannot
// be allocated, and empties the buffer. The parenthesis count is left as it is.
char* qgetexpr();

// Empties the capture buffer and clears the parenthesis count.
void qclrexpr();

// Removes from exprstr the text captured for the most recent token (used when an action runs
// after the parser has already read a lookahead token that does not belong to the expression).
// A token that captured nothing (";", the end of the text, a token read while capture was off,
// a word that did not fit) leaves the buffer as it is. Only the last token can be removed; a
// second call does nothing.
void qunputx();

// The message printed (on standard output, with a newline) when macro or argument texts nest
// beyond kInputLevels, and when a statement pushes more than kMaxExpansions texts.
inline constexpr const char* kMacroNestMessage = "*** error: macro nest too deep";
inline constexpr const char* kTooManyExpansionsMessage = "*** error: too many macro expansions";
// The detail of error 41 when the expanded statement would pass kExpandedTextLimit characters.
inline constexpr const char* kExpansionTooLongDetail = "macro text expands past 4096 characters";
