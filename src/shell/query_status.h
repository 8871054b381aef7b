// Query status words shared by the shell, the front end and the query run.
//
// q_status: 0 success; positive a query error number whose message is qerrmsg[q_status - 1];
// negative a statement outcome (-1 END ... -8 SHOW, -9 no more rows, -11 break rows pending).
// qerrpos: character offset in the statement text where the error was found.
// qerrinfo: a detail text the next error report appends after " - " and then clears.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t kErrInfoLength = 64;  // characters of qerrinfo, NUL not counted

extern int32_t q_status;
extern int32_t qerrpos;
extern char qerrinfo[kErrInfoLength + 1];

// Stores at most kErrInfoLength characters of text (null clears) into qerrinfo.
void q_set_errinfo(const char* text);
void q_clear_errinfo();
