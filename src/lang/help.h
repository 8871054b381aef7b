// The HELP statement: what kinds of object (macro, field, view) carry a name, and how each is
// described.
//
// qhelp builds the answer as a list of HelpEntry (kind letter and borrowed description text),
// macro first, then field, then view; the list lives until the next HELP. qlisthelp writes it.
#pragma once

struct HelpEntry {
    char kind;         // 'm' macro, 'f' field, 'r' record view, 's' set view, 'p' path view
    const char* text;  // borrowed description, or null
    HelpEntry* next;
};

struct HelpState {
    HelpEntry* qhelp_list = nullptr;  // first line of the last answer
    HelpEntry* curr_help = nullptr;   // its last line
};

extern HelpState qhelp_state;

// Releases the previous answer and builds the one for `name` (already upper case). Returns the
// head of the new list, or null when the name matches nothing or memory runs out.
HelpEntry* qhelp(const char* name);

// HELP name: writes the answer to the current output stream ("no help available for %s" when
// there is none); nothing when the output device is none. The name is owned and released here.
void qlisthelp(char* name);

// Releases the last answer (end of the session; tests).
void qhelpfree();

// HELP without a name: every statement with one line each, then where to look further (HELP
// name, SHOW VIEW *, \d), on the current output stream; nothing while output is set to NULL.
void qhelp_statements();
