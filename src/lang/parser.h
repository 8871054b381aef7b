// The parser of the query language: one statement per call.
//
// qparse is the entry the statement set-up (q_sqlinit) calls for every statement. It starts the
// lexer on the statement, runs the LALR(1) parser qqparse generated from grammar.y, and reports
// the outcome through q_status / qerrpos (shell/query_status.h). Parsing is re-entrant: a RUN
// statement runs a statement file from within an action, whose statements are parsed by nested
// calls of qparse.
#pragma once

#include <cstdint>

// Entries of the parser stack (states and values in parallel); it never grows.
inline constexpr int kParserStackDepth = 200;
// Parses and (for statements other than SELECT and REPORT) carries out one statement. Clears
// qerrpos and q_status first. Stores the error position in *position and the message of a
// positive q_status (else null) in *message; either pointer may be null. Returns q_status: 0 a
// select or report is ready for planning, negative the outcome of another statement, positive
// a query error.
int qparse(const char* statement, int32_t* position, const char** message);

// The generated parser: 0 accepted, 1 rejected (a syntax error, or an action that stopped the
// parse), 2 the parser stack would overflow.
int qqparse(void);

// Called by qqparse with "syntax error" or "memory exhausted" when it finds an error: reports
// nothing (the error rules and q_status do), but remembers where the error was found.
void qqerror(const char* message);

// The token source of qqparse: the lexer's next token, with its position remembered.
int qparse_lex();

// Parse-time state of one qparse call (saved and restored around nested calls).
struct ParserState {
    int32_t lookahead_pos = 0;  // position of the token read last
    int32_t error_pos = 0;      // position of the token where the last error was found
    int32_t error_found = 0;    // qqerror was called
};

extern ParserState qparser;
