// The shell's state, the SIGINT handler and the reset used by tests.
#include <signal.h>

#include <csignal>
#include <cstring>

#include "base/allocator.h"
#include "driver/query_reset.h"
#include "shell/shell.h"

ShellState shell_state;
EditorState editor_state;

void qinterrupt(int signal_number) {
    session_state.qbreak = 1;
    // Installs itself again, keeping the flags it runs under (sigaction is safe in a handler;
    // signal() would also switch the restart behaviour back on).
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0) {
        current.sa_handler = qinterrupt;
        (void)sigaction(signal_number, &current, nullptr);
    }
}

int install_interrupt_handler() {
    struct sigaction action {};
    action.sa_handler = qinterrupt;
    sigemptyset(&action.sa_mask);
    // System calls interrupted elsewhere are restarted; the statement editor and the page prompt
    // turn that off while they wait for the terminal, so that an interrupt ends the wait.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr);
}

void reset_shell_state() {
    if (editor_state.stmt_hist != nullptr) {
        for (int32_t i = 0; i < editor_state.hist_size; ++i) {
            if (editor_state.stmt_hist[i].text != nullptr) q_free(editor_state.stmt_hist[i].text);
        }
        q_free(editor_state.stmt_hist);
    }
    editor_state = EditorState{};
    shell_state.max_stmts = kDefaultMaxStmts;
    shell_state.cache_pgs = kDefaultCachePages;
    shell_state.stmt[0] = '\0';
    reset_query_side();
}
