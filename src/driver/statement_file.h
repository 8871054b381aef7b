// Statement files: q_batch runs the statements of a start-up file (name.qif) or a RUN file
// (name.qrf) through d_query, without the editor. Files nest: a RUN inside a file runs the inner
// file, and the outer one goes on afterwards.
//
// Everything the statement-file runner may change is in statement_files: the stream statements
// come from (sql), the stack of files being run (qsqlstk) and the runner of one statement.
// The driver installs q_batch as session_state.run_file (base/session.h) when it opens a session,
// which is how RUN and the start-up files below the driver reach it.
#pragma once

#include <cstdint>
#include <cstdio>

// Statement text limits.
inline constexpr int kStmtLength = 4096;       // characters of one statement
inline constexpr int kBatchBufferSize = 4097;  // q_batch's statement buffer
inline constexpr int kBatchStmtLimit =
    4094;  // an unfinished statement longer than this ends a file
inline constexpr int kErrInfoStmtChars = 63;  // characters of a failing file statement kept
// Statement files open at once (a RUN inside a file runs another); each level costs the parser
// stack of its statements, so a file that runs itself must stop long before the C stack ends.
inline constexpr int kMaxStatementFileDepth = 32;
inline constexpr const char* kFileNestMessage = "*** error: statement files nested too deep";

// One statement file being run; the stack is newest first.
struct SqlStackEntry {
    SqlStackEntry* next;
    std::FILE* stream;
};

// Runs one statement for q_batch: (statement text, out error position, out message) -> q_status.
using StatementRunner = int (*)(const char* text, int32_t* position, const char** message);
// The default runner: d_query (kestrune.h).
extern const StatementRunner q_batch_default_runner;

struct StatementFileState {
    std::FILE* sql = stdin;            // stream statements come from: top of qsqlstk, or stdin
    SqlStackEntry* qsqlstk = nullptr;  // statement files being run, newest first
    // The test seam of q_batch: its tests install their own runner here and restore the default
    // with reset_statement_files().
    StatementRunner runner = q_batch_default_runner;
    // 1 once kFileNestMessage has been written for the statement being run: the failure it
    // leaves (status 14 up through every RUN) is reported, and needs no second report.
    int32_t nest_reported = 0;
};
extern StatementFileState statement_files;

// Runs the statements of the file name (null or empty: standard input) and returns q_status.
// A file that would be the (kMaxStatementFileDepth + 1)-th open at once is not opened: the
// message kFileNestMessage goes to standard error and the status is 14 (no room for the file).
int q_batch(const char* name);

// Closes the statement files still on the stack and restores the initial state (for tests).
void reset_statement_files();
