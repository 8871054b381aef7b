// The interactive shell: the statement loop's settings from the command line, the current
// statement, the statement editor (getstmt) with its history, the error reporter (showerr) and
// the SIGINT handler (qinterrupt).
//
// Everything the shell may change is declared here: shell_state (the command-line settings and
// the statement buffer) and editor_state (the history). Tests reset both with
// reset_shell_state(). Statement files are the driver's (driver/statement_file.h); the
// settings other floors share (interrupt flag, echo, prompt, statement-file path) are in
// base/session.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/session.h"
#include "driver/statement_file.h"

// Statement entry limits (kStmtLength, the longest statement, is in driver/statement_file.h).
inline constexpr int kStmtBufferSize = 4112;  // stmt: text, ";", newline and NUL with room to spare
inline constexpr int kLinePiece = 160;        // the editor reads a line in pieces of this many
inline constexpr int kPatternSize = 164;      // last search pattern of '@'
inline constexpr int kSubstBufferSize = 4104;  // copy of the statement during a substitution

inline constexpr int32_t kDefaultMaxStmts = 10;
inline constexpr int32_t kDefaultCachePages = 64;

// The shell's settings and its statement buffer.
struct ShellState {
    int32_t max_stmts = kDefaultMaxStmts;    // depth of the statement history (option -h), >= 1
    int32_t cache_pgs = kDefaultCachePages;  // data-page buffers of the engine (option -p)
    char stmt[kStmtBufferSize] = "";         // the current statement, shared by main and getstmt
    bool bail = false;                       // -b: the first failed statement ends the run
    bool timing = false;                     // \timing: rows and elapsed time after each statement
};
extern ShellState shell_state;

// A source of whole lines for getstmt in place of the standard-input stream: the terminal's line
// editor (terminal.h) installs one. It shows prompt, reads one line and leaves it in line with
// its newline. Returns kLineRead, kLineEnd at the end of input, or kLineInterrupted when SIGINT
// ended the wait (the typed line is gone). Null (editor_state.line_reader): getstmt
// reads standard input with fgets.
inline constexpr int kLineRead = 1;
inline constexpr int kLineEnd = 0;
inline constexpr int kLineInterrupted = -1;
using LineReader = int (*)(const char* prompt, std::string& line);

// One entry of the statement history.
struct StmtHistEntry {
    int32_t number;  // statement number shown when it was entered
    int32_t length;  // 0 = unused entry
    char* text;      // owned copy, newlines and final ";" included
};

// State of the statement editor, kept for the whole run.
struct EditorState {
    StmtHistEntry* stmt_hist =
        nullptr;            // shell_state.max_stmts entries, made on the first getstmt call
    int32_t hist_size = 0;  // entries allocated in stmt_hist
    int32_t stmt_num = 0;   // number of the statement being entered
    int32_t curr_stmt = 0;  // history index the recall commands move from
    char pattern[kPatternSize] = "";  // last '@' pattern, newline included
    // With a line reader: the prompt it shows at its next read (the prompt texts are handed to
    // it instead of being printed), and the line it returned, handed out in kLinePiece pieces.
    LineReader line_reader = nullptr;  // installed by the terminal's line editor, else null
    bool reader_active = false;        // this call of getstmt reads through line_reader
    std::string reader_prompt;
    std::string reader_line;
    std::size_t reader_pos = 0;
};
extern EditorState editor_state;

// Returned by getstmt when the history cannot be allocated; the messages have been printed and
// the caller closes the databases and exits with this status.
inline constexpr int kGetstmtAborted = 99;
// Returned by getstmt for \q, or quit or exit alone on a line: the program ends with status 0.
inline constexpr int kGetstmtQuit = 3;
// Returned by getstmt with -b when it refused a line: the program ends with q_status.
inline constexpr int kGetstmtRefused = 4;

// Reads lines until they form one complete statement (last non-white character ";") and leaves
// it in buffer (kStmtBufferSize bytes), offering the interface commands between statements.
// Returns 0 with a complete statement (also pushed on the history); at the end of input -1 when
// stream is standard input, 1 after closing any other stream, 2 when qbreak is set;
// kGetstmtAborted when the history could not be made. Sets q_status to 0, or to 1 / 41 for a
// refused line. The statement prompt, the continuation prompts and the echo of a substitution
// are written (to standard output) only when stream is stdin.
int getstmt(std::FILE* stream, char* buffer);

// --- Statements, scripts and backslash commands (commands.cc) ---

// Returned by backslash_command and the script runners for \q.
inline constexpr int kBackslashQuit = -100;

// A statement the engine could not carry out comes back from d_query with the engine's negative
// status (-905 and the like), below every statement outcome (-1 END ... -11 break rows); the
// engine has reported it. Scripts count it as a failed statement, with this exit status (the
// engine's number does not fit one).
inline constexpr int kLowestStatementOutcome = -11;
inline constexpr int kExitEngineFailure = 1;
inline bool engine_failure(int status) {
    return status < kLowestStatementOutcome && status != kBackslashQuit;
}

// Whether line is quit or exit alone (any case, blanks around it).
bool is_quit_word(const char* line);
// Runs one statement through d_query; a failure is reported with showerr, and with \timing
// the rows delivered and the time taken follow on standard error. Returns d_query's status.
int run_statement(const char* text);
// Carries out a line that begins with a backslash (\q \? \d \timing \o \i). Returns
// kBackslashQuit for \q, else 0 with q_status set (positive when it failed).
int backslash_command(const char* line);
// Runs the statements of text (each ended by ";" outside string literals; a line beginning with
// a backslash is a backslash command). Without bail every statement runs; returns the error
// number of the first failed one, or 0, or KESTRUNE_END / kBackslashQuit when one ended the run.
int run_statement_text(const char* text);
// Runs a statement file: the file as named (relative to the working directory), else name with
// ".qrf" where RUN looks for it. args (count of them) are its %1, %2, ... A failure is
// reported; returns its error number, KESTRUNE_END after END, else 0.
int run_script_file(const char* name, char* const* args, int count);

// Flushes standard output and tells whether everything written to it got there: null while it
// did, else the reason of the first failure (kept); a reader that closed its pipe is no
// failure. The statements do not check their writes to
// the terminal device; a script whose results were lost must not end as if they were written.
const char* standard_output_failure();

// Writes the error report for text with a caret under position to standard error; a null
// message takes the message of q_status. Appends " - " and qerrinfo when set, and clears it.
void showerr(const char* text, int32_t position, const char* message);

// SIGINT handler: sets session_state.qbreak and installs itself again.
void qinterrupt(int signal_number);
// Installs qinterrupt for SIGINT (interrupted system calls restart); 0 or -1 as sigaction.
int install_interrupt_handler();

// Releases the history, resets shell_state and editor_state to their initial values and resets
// the whole query side below (reset_query_side); for tests.
void reset_shell_state();
