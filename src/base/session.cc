// The session settings shared by the query side.
#include "base/session.h"

#include <cstdio>

SessionState session_state;

void reset_session_state() {
    session_state.qbreak = 0;
    session_state.qecho = 0;
    session_state.qrfpath[0] = '\0';
    std::snprintf(session_state.qprompt, sizeof session_state.qprompt, "%s", kDefaultPrompt);
}
