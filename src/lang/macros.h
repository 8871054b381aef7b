// Macros: named pieces of statement text.
//
// DEFINE name AS string [DESCRIBE AS string] stores a macro; afterwards the lexer reads the
// macro's text wherever the name appears (lexer.h). The table is a singly linked list in order
// of first definition; names are unique and kept in upper case; a redefinition replaces the
// text and description of the existing entry and keeps its place. Every string in the table is
// owned by it and comes from the query allocator (query/allocator.h).
#pragma once

#include <cstdint>

struct MacroEntry {
    MacroEntry* next;   // next macro, null at the tail
    char* name;         // upper case, owned
    char* definition;   // replacement text, owned
    char* description;  // owned, or null
};

struct MacroState {
    MacroEntry* qmactab = nullptr;   // head of the list
    MacroEntry* qmaclast = nullptr;  // tail of the list
};

extern MacroState qmacros;

// Widths of the SHOW MACRO listing.
inline constexpr int kMacroListNameWidth = 26;

// The entry whose name equals `name` exactly (callers pass upper case), or null.
MacroEntry* qfindmac(const char* name);

// Defines or redefines a macro, taking ownership of the three strings (q_alloc'ed; description
// may be null and then leaves the entry without one). The name is upper-cased in place.
// Returns 0, or 14 ("insufficient memory", also in q_status) when a new entry cannot be made;
// the strings are then released and the table is unchanged. A null name or definition is 14
// as well (nothing to store).
[[nodiscard]] int qmacdef(char* name, char* definition, char* description);

// Programming-interface form (C linkage, include/kestrune.h): copies each non-null argument and
// calls qmacdef with the copies. 0 or 14.
extern "C" int q_defmacro(const char* name, const char* definition, const char* description);

// Upper-cases `name` in place and looks it up. Found: stores the definition and description
// (still owned by the entry; either out pointer may be null) and returns 1; else returns 0.
int q_getmacro(char* name, const char** definition, const char** description);

// SHOW MACRO name (name owned, released here) or SHOW MACRO * (name null): writes to the
// current output stream; nothing when the output device is none. The listing of all macros is
// paged by the output device (output/devices.h) under the page text "PAGE n OF MACRO LISTING"
// and the heading "MACRO ... DEFINITION"; it ends early when the user quits at the page prompt.
void qshowmac(char* name);

// Releases every macro (end of the session; tests).
void qmacfree();
