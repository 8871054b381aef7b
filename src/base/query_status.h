// Query status words shared by the shell, the front end and the query run.
//
// q_status: 0 success; positive a query error number whose message is qerrmsg[q_status - 1];
// negative a statement outcome (-1 END ... -8 SHOW, -9 no more rows, -11 break rows pending).
// qerrpos: character offset in the statement text where the error was found.
// qerrinfo: a detail text the next error report appends after " - " and then clears.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/qerrmsg.h"

// The negative values of q_status: what a statement other than an error ended with.
enum QueryOutcome : int32_t {
    kStatusEnd = -1,     // END: the session is over
    kStatusSet = -2,     // a SET statement was carried out
    kStatusDefine = -3,  // DEFINE
    kStatusField = -4,   // a field statement
    kStatusView = -5,    // a view definition
    kStatusRun = -6,     // RUN: the statement file has been run
    kStatusHelp = -7,    // HELP
    kStatusShow = -8,    // SHOW
    kNoMoreRows = -9,    // a select has delivered its last row
    kBreakDue = -11,     // break rows are pending before the next row
};

inline constexpr std::size_t kErrInfoLength = 64;  // characters of qerrinfo, NUL not counted

extern int32_t q_status;
extern int32_t qerrpos;
extern char qerrinfo[kErrInfoLength + 1];

// Stores at most kErrInfoLength characters of text (null clears) into qerrinfo.
void q_set_errinfo(const char* text);
void q_clear_errinfo();
