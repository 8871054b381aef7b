// Error and message reporting of the engine.
//
// dberr_code is the single error exit of the engine: every detection site passes its own fixed
// four-digit message id. Without a callback it writes one line to standard error:
//   ORVDL0496E *** Orvandel database error -1 - database not opened[: detail]
// (severity I for -918, E for everything else). With a callback (d_set_dberr) the callback gets
// (status, text) and nothing is printed. -916 is reported and then stored as 0. db_status is set
// to the (possibly replaced) status and returned; errno is preserved.
//
// dbout_code writes informational lines to standard output: "ORVDL%04d%c " + text + newline,
// severity 0 E, 1 W, 2 I (anything else E).
#pragma once

#include <cstdarg>

#include "orvandel.h"

inline constexpr char kMessagePrefix[] = "ORVDL";
inline constexpr int kUserErrors = 50;    // -1 .. -50
inline constexpr int kSystemErrors = 27;  // -900 .. -926

extern const char* const user_error[kUserErrors];
extern const char* const system_error[kSystemErrors];

// Text of a negative status; codes in neither table get a generic text (never out of bounds).
const char* dberr_text(int status);

int dberr_code(int status, int msgid, const char* detail_format, ...)
    __attribute__((format(printf, 3, 4)));
int vdberr_code(int status, int msgid, const char* detail_format, va_list args);

void dbout_code(int msgid, int severity, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Reports -918 "auto-recovery in process" (id 498, severity I) and returns it.
int dbautorec();

inline constexpr int kSeverityError = 0;
inline constexpr int kSeverityWarning = 1;
inline constexpr int kSeverityInfo = 2;
