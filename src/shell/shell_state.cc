// The shell's globals, the SIGINT handler and the reset used by tests.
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

void qinterrupt(int signal_number) {
    qbreak = 1;
    std::signal(SIGINT, qinterrupt);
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
