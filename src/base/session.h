// Session settings shared by every floor of the query side: the interrupt flag, the settings the
// SET statements change and the shell and statement files read (echo, prompt, statement-file
// path), and the statement-file runner.
//
// The runner is how a statement below the driver (RUN, and q_open's start-up files) reaches the
// statement-file runner q_batch above it: the driver installs q_batch here when it opens a
// session; until then run_file is null and a RUN is refused as a file that cannot be found.
// Everything lives in one struct, session_state; tests reset it with reset_session_state().
#pragma once

#include <csignal>
#include <cstdint>

inline constexpr int kPromptSize = 40;
inline constexpr int kPromptMaxLength = 39;  // SET PROMPT accepts at most this many
inline constexpr int kQrfPathSize = 1024;
inline constexpr const char* kDefaultPrompt = "query> ";

// Runs the statements of a statement file; returns q_status (see driver/statement_file.h).
using StatementFileRunner = int (*)(const char* name);

struct SessionState {
    volatile std::sig_atomic_t qbreak = 0;  // set by SIGINT; cleared by main after every statement
    int32_t qecho = 0;                // echo statements run from statement files (-e, SET ECHO)
    char qrfpath[kQrfPathSize] = "";  // directory prefix of statement files (QRFPATH)
    char qprompt[kPromptSize] = "query> ";   // prompt text
    StatementFileRunner run_file = nullptr;  // q_batch, installed by the driver
};

extern SessionState session_state;

// Back to the initial settings; the installed runner stays.
void reset_session_state();
