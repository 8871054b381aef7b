// The interactive shell: statement loop globals, the statement editor (getstmt) with its history,
// statement files (q_batch), the error reporter (showerr) and the SIGINT handler (qinterrupt).
//
// Everything the shell may change is declared here: the process settings it reads from the
// command line, the shared statement buffer, the stack of statement files being run, and the
// editor's history state. Tests reset it with reset_shell_state().
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>

#include "query/allocator.h"

// Statement text limits.
inline constexpr int kStmtLength = 4096;      // characters of one statement
inline constexpr int kStmtBufferSize = 4112;  // stmt: text, ";", newline and NUL with room to spare
inline constexpr int kLinePiece = 160;        // the editor reads a line in pieces of this many
inline constexpr int kPatternSize = 164;      // last search pattern of '@'
inline constexpr int kSubstBufferSize = 4104;  // copy of the statement during a substitution
inline constexpr int kPromptSize = 40;
inline constexpr int kPromptMaxLength = 39;  // SET PROMPT accepts at most this many
inline constexpr int kQrfPathSize = 1024;
inline constexpr int kBatchBufferSize = 4097;  // q_batch's statement buffer
inline constexpr int kBatchStmtLimit =
    4094;  // an unfinished statement longer than this ends a file
inline constexpr int kErrInfoStmtChars = 63;  // characters of a failing file statement kept
// Statement files open at once (a RUN inside a file runs another); each level costs the parser
// stack of its statements, so a file that runs itself must stop long before the C stack ends.
inline constexpr int kMaxStatementFileDepth = 32;

inline constexpr int32_t kDefaultMaxStmts = 10;
inline constexpr int32_t kDefaultCachePages = 64;

// One statement file being run; the stack is newest first.
struct SqlStackEntry {
    SqlStackEntry* next;
    std::FILE* stream;
};

extern std::FILE* sql;  // stream statements come from: top of qsqlstk, or stdin
inline int32_t& qtrace = q_allocator.qtrace;  // allocator tracking level (option -q)
extern int32_t max_stmts;  // depth of the statement history (option -h), at least 1
extern int32_t cache_pgs;  // data-page buffers of the engine (option -p)
extern int32_t qecho;      // echo statements run from statement files (-e, SET ECHO)
extern volatile std::sig_atomic_t qbreak;  // set by SIGINT; cleared by main after every statement
extern char stmt[kStmtBufferSize];  // the current statement, shared by main, getstmt, d_query
extern SqlStackEntry* qsqlstk;      // statement files being run, newest first
extern char qrfpath[kQrfPathSize];  // directory prefix of statement files (QRFPATH)
extern char qprompt[kPromptSize];   // prompt text, default "query> "

// One entry of the statement history.
struct StmtHistEntry {
    int32_t number;  // statement number shown when it was entered
    int32_t length;  // 0 = unused entry
    char* text;      // owned copy, newlines and final ";" included
};

// State of the statement editor, kept for the whole run.
struct EditorState {
    StmtHistEntry* stmt_hist = nullptr;  // max_stmts entries, made on the first getstmt call
    int32_t hist_size = 0;               // entries allocated in stmt_hist
    int32_t stmt_num = 0;                // number of the statement being entered
    int32_t curr_stmt = 0;               // history index the recall commands move from
    char pattern[kPatternSize] = "";     // last '@' pattern, newline included
    // With a line reader: the prompt it shows at its next read (the prompt texts are handed to
    // it instead of being printed), and the line it returned, handed out in kLinePiece pieces.
    bool reader_active = false;  // this call of getstmt reads through getstmt_line_reader
    std::string reader_prompt;
    std::string reader_line;
    std::size_t reader_pos = 0;
};
extern EditorState editor_state;

// A source of whole lines for getstmt in place of the standard-input stream: the terminal's line
// editor (terminal.h) installs one. It shows prompt, reads one line and leaves it in line with
// its newline. Returns kLineRead, kLineEnd at the end of input, or kLineInterrupted when SIGINT
// ended the wait (the typed line is gone). Null: getstmt reads standard input with fgets.
inline constexpr int kLineRead = 1;
inline constexpr int kLineEnd = 0;
inline constexpr int kLineInterrupted = -1;
using LineReader = int (*)(const char* prompt, std::string& line);
extern LineReader getstmt_line_reader;

// Returned by getstmt when the history cannot be allocated; the messages have been printed and
// the caller closes the databases and exits with this status.
inline constexpr int kGetstmtAborted = 99;

// Reads lines until they form one complete statement (last non-white character ";") and leaves
// it in buffer (kStmtBufferSize bytes), offering the interface commands between statements.
// Returns 0 with a complete statement (also pushed on the history); at the end of input -1 when
// stream is standard input, 1 after closing any other stream, 2 when qbreak is set;
// kGetstmtAborted when the history could not be made. Sets q_status to 0, or to 1 / 41 for a
// refused line. The statement prompt, the continuation prompts and the echo of a substitution
// are written (to standard output) only when stream is stdin.
int getstmt(std::FILE* stream, char* buffer);

// Writes the error report for text with a caret under position to standard error; a null
// message takes the message of q_status. Appends " - " and qerrinfo when set, and clears it.
void showerr(const char* text, int32_t position, const char* message);

// Runs the statements of the file name (null or empty: standard input) and returns q_status.
// A file that would be the (kMaxStatementFileDepth + 1)-th open at once is not opened: the
// message kFileNestMessage goes to standard error and the status is 14 (no room for the file).
int q_batch(const char* name);
inline constexpr const char* kFileNestMessage = "*** error: statement files nested too deep";

// SIGINT handler: sets qbreak and installs itself again.
void qinterrupt(int signal_number);
// Installs qinterrupt for SIGINT (interrupted system calls restart); 0 or -1 as sigaction.
int install_interrupt_handler();

// Runs one statement for q_batch: (statement text, out error position, out message) -> q_status.
// Defaults to d_query (kestrune.h); this is the test seam of q_batch: its tests install their own
// runner here and restore the default with q_batch_runner = q_batch_default_runner.
using StatementRunner = int (*)(const char* text, int32_t* position, const char** message);
extern StatementRunner q_batch_runner;
extern const StatementRunner q_batch_default_runner;

// Releases the history and resets every global above to its initial value (for tests). Statement
// files still on the stack are closed.
void reset_shell_state();
