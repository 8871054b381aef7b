// Status texts and the engine's error and message lines.
#include "engine/io/errors.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "engine/io/db_global.h"

// Turns a status into text, reports it and leaves it in db_status. vdberr_code does the work for
// calls that carry a message id, with dberr_code as its variadic front and dbautorec as a fixed
// call of it; dberr is the form without an id. Both paths take the text from dberr_text and hand
// it to the callback in db_global if one is set, or else print it. dbout_code stands apart: it
// prints message lines and touches neither the callback nor db_status.
const char* const user_error[kUserErrors] = {
    "database not opened",
    "invalid set",
    "invalid record",
    "invalid database",
    "invalid field name",
    "invalid db_address",
    "no current record",
    "set has no current owner",
    "set has no current member",
    "key value required",
    "invalid lock value",
    "record is owner of non-empty set(s)",
    "record is member of set(s)",
    "member already owned",
    "field is a compound key",
    "record not connected to set",
    "field is not a valid key",
    "record not legal owner of set",
    "record not legal member of set",
    "error in d_setpages (database open or bad param)",
    "incompatible dictionary file",
    "illegal attempt to delete system record",
    "illegal attempt to lock locked set/record",
    "attempt to access unlocked set/record",
    "transaction id not supplied",
    "transaction already active",
    "transaction not active",
    "transaction cannot begin due to locked files",
    "cannot free locks within a transaction",
    "too many changed database pages",
    "cannot update database outside a transaction",
    "exclusive access required",
    "write locks not allowed on static files",
    "unspecified or duplicate user id",
    "database, path or file name too long",
    "invalid file number was passed to d_renfile",
    "field is not an optional key field",
    "field is not defined in current record type",
    "record/field has/in a compound key",
    "invalid record or set number",
    "record/set not timestamped",
    "bad DBUSERID (contains non-alphanumeric)",
    "NetBIOS has not been installed on machine",
    "wrong # of elements in DBDPATH",
    "wrong # of elements in DBFPATH",
    "no current record type",
    "invalid country table sort string",
    "database not closed",
    "invalid pointer",
    "invalid internal ID",
};

// The position is the code: entry i belongs to status -900 - i, so the order is fixed and a new
// text goes at the end, together with a larger kSystemErrors. Status -907, for example, is entry
// 7, "database taf/log file error".
const char* const system_error[kSystemErrors] = {
    "no more space on file",
    "system error",
    "page fault",
    "no working file in dio",
    "unable to allocate sufficient memory",
    "error opening file",
    "unable to get access to database taf file",
    "database taf/log file error",
    "inconsistent database locks",
    "file record limit exceeded",
    "key file inconsistency",
    "maximum concurrent user limit exceeded",
    "error seeking in database file",
    "invalid file specified",
    "error reading from a database/overflow file",
    "lock manager synchronization error",
    "debug check interrupt",
    "network communications error",
    "auto-recovery in process",
    "error writing to a database/overflow file",
    "no lock manager is installed",
    "DBUSERID is already being used",
    "the lock manager is busy",
    "attempt to lock discarded memory",
    "Orvandel Semaphore error",
    "error in Transaction Journaling File",
    "problem in shared memory lock manager",
};

// Maps two number ranges onto the tables: -1 becomes index 0 and -50 index 49, while -900 becomes
// index 0 and -926 index 26. A status just outside, such as -51 or -927, falls through to the
// later tests. The result points to a string literal, so callers may keep it and must not free it.
const char* dberr_text(int status) {
    if (status <= -1 && status >= -kUserErrors) return user_error[-status - 1];
    if (status <= -900 && status > -900 - kSystemErrors) return system_error[-900 - status];
    if (status == DBE_READ_ONLY) return "update refused: the database is opened read-only";
    return "unknown error";
}

// Zero or a positive status is only stored, without output. A callback receives just the status
// and its table text; the message id and the formatted detail appear only in the printed line. The
// caller still has to call va_end on args.
int vdberr_code(int status, int msgid, const char* detail_format, va_list args) {
    int saved_errno = errno;
    if (status < 0) {
        const char* text = dberr_text(status);
        if (db_global.dberr_callback != nullptr) {
            db_global.dberr_callback(status, text);
        } else {
            std::string line;
            char head[64];
            std::snprintf(head, sizeof head, "%s%04d%c ", kMessagePrefix, msgid % 10000,
                          status == DBE_RECOVERY ? 'I' : 'E');
            line = head;
            line += "*** Orvandel database error ";
            line += std::to_string(status);
            line += " - ";
            line += text;
            if (detail_format != nullptr && detail_format[0] != '\0') {
                // A va_list can be walked only once, so the copy serves the measuring call and
                // args itself the writing call.
                va_list copy;
                va_copy(copy, args);
                int n = std::vsnprintf(nullptr, 0, detail_format, copy);
                va_end(copy);
                if (n > 0) {
                    // The extra byte takes the terminator that vsnprintf writes. It is cut off
                    // again below, because fputs stops at the first NUL and would lose the newline
                    // added after it.
                    std::string detail(static_cast<size_t>(n) + 1, '\0');
                    std::vsnprintf(detail.data(), detail.size(), detail_format, args);
                    detail.resize(static_cast<size_t>(n));
                    line += ": ";
                    line += detail;
                }
            }
            line += '\n';
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        }
        if (status == DBE_DEBUG) status = 0;
    }
    db_status = status;
    // Comes last, since the callback, the string allocations and stdio may all have changed errno.
    errno = saved_errno;
    return status;
}

// Holds the result in rc so that va_end runs before the return, in the same function as va_start.
int dberr_code(int status, int msgid, const char* detail_format, ...) {
    va_list args;
    va_start(args, detail_format);
    int rc = vdberr_code(status, msgid, detail_format, args);
    va_end(args);
    return rc;
}

// Unlike vdberr_code it has no message id or detail and prints to standard output, with a blank
// line's newline in front.
int dberr(int status) {
    int saved_errno = errno;
    if (status < 0) {
        const char* text = dberr_text(status);
        if (db_global.dberr_callback != nullptr) {
            db_global.dberr_callback(status, text);
        } else {
            std::fprintf(stdout, "\n*** Orvandel database error %d - %s\n", status, text);
            std::fflush(stdout);
        }
        if (status == DBE_DEBUG) status = 0;
    }
    db_status = status;
    errno = saved_errno;
    return status;
}

// Measures, then writes the text as vdberr_code does. A null format, or one that yields no
// characters, gives a line with the prefix alone.
void dbout_code(int msgid, int severity, const char* format, ...) {
    int saved_errno = errno;
    char letter = 'E';
    if (severity == kSeverityWarning) letter = 'W';
    if (severity == kSeverityInfo) letter = 'I';
    std::string line;
    char head[64];
    std::snprintf(head, sizeof head, "%s%04d%c ", kMessagePrefix, msgid % 10000, letter);
    line = head;
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            std::string text(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<size_t>(n));
            line += text;
        }
        va_end(args);
    }
    line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    errno = saved_errno;
}

int dbautorec() {
    return dberr_code(DBE_RECOVERY, 498, nullptr);
}

// The callback is replaced only if db_enter succeeds; otherwise the old one stays. Passing null
// brings back the printed lines, as both reporting paths test for it.
int d_set_dberr(void (*callback)(int status, const char* message)) {
    if (db_enter(-2) != 0) return db_status;
    db_global.dberr_callback = callback;
    return db_status;
}
