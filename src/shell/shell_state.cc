// The shell's globals, the SIGINT handler and the reset used by tests.
#include <signal.h>

#include <csignal>
#include <cstring>

#include "shell/shell.h"

std::FILE* sql = stdin;
int32_t max_stmts = kDefaultMaxStmts;
int32_t cache_pgs = kDefaultCachePages;
int32_t qecho = 0;
volatile std::sig_atomic_t qbreak = 0;
char stmt[kStmtBufferSize] = "";
SqlStackEntry* qsqlstk = nullptr;
char qrfpath[kQrfPathSize] = "";
char qprompt[kPromptSize] = "query> ";
EditorState editor_state;
LineReader getstmt_line_reader = nullptr;

void qinterrupt(int signal_number) {
    qbreak = 1;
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
    while (qsqlstk != nullptr) {
        SqlStackEntry* top = qsqlstk;
        qsqlstk = top->next;
        if (top->stream != nullptr && top->stream != stdin) std::fclose(top->stream);
        q_free(top);
    }
    if (editor_state.stmt_hist != nullptr) {
        for (int32_t i = 0; i < editor_state.hist_size; ++i) {
            if (editor_state.stmt_hist[i].text != nullptr) q_free(editor_state.stmt_hist[i].text);
        }
        q_free(editor_state.stmt_hist);
    }
    editor_state = EditorState{};
    sql = stdin;
    max_stmts = kDefaultMaxStmts;
    cache_pgs = kDefaultCachePages;
    qecho = 0;
    qbreak = 0;
    stmt[0] = '\0';
    qrfpath[0] = '\0';
    std::snprintf(qprompt, sizeof qprompt, "%s", "query> ");
}
