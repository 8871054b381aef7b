// The entry of the parser; see parser.h.
#include "lang/parser.h"

#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "base/tokens.h"
#include "grammar.tab.h"
#include "lang/actions.h"
#include "lang/lexer.h"

// The grammar declares every terminal with the number the lexer returns for it.
#define QQ_SAME_TOKEN(name) static_assert(static_cast<int>(TOK_##name) == TK_##name, #name)
// Runs one statement through the generated parser and reduces the ways it can end to one status,
// position and message. qparse resets the shared state, starts the lexer on the text and calls
// qqparse, which draws tokens through qparse_lex and reports to qqerror. Those two leave positions
// in qparser, so qparse can still tell where parsing failed once qqparse has returned. The
// assertions stop the build if the two token numberings drift apart, since the parser would then
// take one token for another.
QQ_SAME_TOKEN(FUNCNAME);
QQ_SAME_TOKEN(NAME);
QQ_SAME_TOKEN(STRING);
QQ_SAME_TOKEN(ALL);
QQ_SAME_TOKEN(AND);
QQ_SAME_TOKEN(ARE);
QQ_SAME_TOKEN(AS);
QQ_SAME_TOKEN(ASC);
QQ_SAME_TOKEN(ASCII);
QQ_SAME_TOKEN(BETWEEN);
QQ_SAME_TOKEN(BREAK);
QQ_SAME_TOKEN(BY);
QQ_SAME_TOKEN(CALCULATE);
QQ_SAME_TOKEN(CENTER);
QQ_SAME_TOKEN(CHAR);
QQ_SAME_TOKEN(COLUMN);
QQ_SAME_TOKEN(CREATE);
QQ_SAME_TOKEN(CURRENCY);
QQ_SAME_TOKEN(DATE);
QQ_SAME_TOKEN(DECIMAL);
QQ_SAME_TOKEN(DB_ADDR);
QQ_SAME_TOKEN(DBALIT);
QQ_SAME_TOKEN(DEFINE);
QQ_SAME_TOKEN(DESC);
QQ_SAME_TOKEN(DESCRIBE);
QQ_SAME_TOKEN(DIF);
QQ_SAME_TOKEN(DISPLAY);
QQ_SAME_TOKEN(DISTINCT);
QQ_SAME_TOKEN(FLOATLIT);
QQ_SAME_TOKEN(ECHO);
QQ_SAME_TOKEN(END);
QQ_SAME_TOKEN(EOS);
QQ_SAME_TOKEN(EQ);
QQ_SAME_TOKEN(FIELD);
QQ_SAME_TOKEN(FILE);
QQ_SAME_TOKEN(FIXED);
QQ_SAME_TOKEN(FLOAT);
QQ_SAME_TOKEN(FOREIGN);
QQ_SAME_TOKEN(FROM);
QQ_SAME_TOKEN(GE);
QQ_SAME_TOKEN(GROUP);
QQ_SAME_TOKEN(GT);
QQ_SAME_TOKEN(HAVING);
QQ_SAME_TOKEN(HELP);
QQ_SAME_TOKEN(IF);
QQ_SAME_TOKEN(IN);
QQ_SAME_TOKEN(INTLIT);
QQ_SAME_TOKEN(INT);
QQ_SAME_TOKEN(INTO);
QQ_SAME_TOKEN(IS);
QQ_SAME_TOKEN(KEY);
QQ_SAME_TOKEN(LE);
QQ_SAME_TOKEN(LEFT);
QQ_SAME_TOKEN(LENGTH);
QQ_SAME_TOKEN(LIKE);
QQ_SAME_TOKEN(LINK);
QQ_SAME_TOKEN(LOCKCOUNT);
QQ_SAME_TOKEN(LONGLIT);
QQ_SAME_TOKEN(LONG);
QQ_SAME_TOKEN(LT);
QQ_SAME_TOKEN(MACRO);
QQ_SAME_TOKEN(MEMBER);
QQ_SAME_TOKEN(MONEY);
QQ_SAME_TOKEN(NE);
QQ_SAME_TOKEN(NOT);
QQ_SAME_TOKEN(NULL);
QQ_SAME_TOKEN(NUMERIC);
QQ_SAME_TOKEN(OCCURRENCE);
QQ_SAME_TOKEN(OF);
QQ_SAME_TOKEN(OFF);
QQ_SAME_TOKEN(ON);
QQ_SAME_TOKEN(OR);
QQ_SAME_TOKEN(ORDER);
QQ_SAME_TOKEN(BADLIT);
QQ_SAME_TOKEN(OUTPUT);
QQ_SAME_TOKEN(OWNER);
QQ_SAME_TOKEN(PAGE);
QQ_SAME_TOKEN(PATH);
QQ_SAME_TOKEN(PRINTER);
QQ_SAME_TOKEN(PROMPT);
QQ_SAME_TOKEN(RELATION);
QQ_SAME_TOKEN(REPORT);
QQ_SAME_TOKEN(RIGHT);
QQ_SAME_TOKEN(RUN);
QQ_SAME_TOKEN(SELECT);
QQ_SAME_TOKEN(SET);
QQ_SAME_TOKEN(SEPARATOR);
QQ_SAME_TOKEN(SHORT);
QQ_SAME_TOKEN(SHOW);
QQ_SAME_TOKEN(SKIP);
QQ_SAME_TOKEN(SUBSTR);
QQ_SAME_TOKEN(SYSDATE);
QQ_SAME_TOKEN(TERMINAL);
QQ_SAME_TOKEN(THRU);
QQ_SAME_TOKEN(TIME);
QQ_SAME_TOKEN(TITLE);
QQ_SAME_TOKEN(TO);
QQ_SAME_TOKEN(TODAY);
QQ_SAME_TOKEN(TRANSLATE);
QQ_SAME_TOKEN(UNIQUE);
QQ_SAME_TOKEN(USING);
QQ_SAME_TOKEN(VALUES);
QQ_SAME_TOKEN(VIEW);
QQ_SAME_TOKEN(DOUBLE);
QQ_SAME_TOKEN(WHERE);
QQ_SAME_TOKEN(WIDTH);
QQ_SAME_TOKEN(XOR);
#undef QQ_SAME_TOKEN

// A single instance serves every nesting level; qparse keeps the outer call's values in a local
// copy while it runs.
ParserState qparser;

int qparse_lex() {
    const int token = qqlex();
    // The position is kept here because qqerror receives only a message and has no other way to
    // learn where the parser stood.
    qparser.lookahead_pos = qqlval.pos;
    return token;
}

void qqerror(const char* /*message*/) {
    // The parser finds an error on the token it has just read, so that token's position is the
    // error position.
    qparser.error_pos = qparser.lookahead_pos;
    qparser.error_found = 1;
}

int qparse(const char* statement, int32_t* position, const char** message) {
    const ParserState outer = qparser;  // a RUN statement parses its file's statements inside us
    qparser = ParserState{};
    qlexinit(statement);
    qerrpos = 0;
    // Both are cleared before parsing because the tests below take a q_status still at zero to
    // mean that nothing has reported an outcome.
    q_status = 0;

    const int result = qqparse();
    // The order of these tests matters: stack overflow comes first, and an over-long expansion
    // replaces even a status set during the parse.
    if (result == 2) {
        // The parser stack would overflow: the statement nests too deeply.
        q_status = kErrTooLong;
        qerrpos = qparser.error_pos;
    } else if (qlexer.expansion_too_long != 0) {
        // The macros (or RUN arguments) would make the statement longer than a statement: that,
        // not what the cut text lacks, is the error.
        q_status = kErrTooLong;
        qerrpos = qlexer.expansion_pos;
        q_set_errinfo(kExpansionTooLongDetail);
    } else if (result == 1 && q_status == 0) {
        // Rejected without an error rule having reported it.
        q_status = kErrSyntax;
        qerrpos = qparser.error_pos;
    }
    // Reached on every outcome, since no branch above returns early.
    qact_parse_cleanup();
    qact_capture(0);

    if (position != nullptr) *position = qerrpos;
    // Only a positive status has a text; zero and the negative outcomes give null.
    if (message != nullptr) *message = q_status > 0 ? qerrtext(q_status) : nullptr;
    // Restored last, because the branches above still need this call's own error_pos.
    qparser = outer;
    return q_status;
}
