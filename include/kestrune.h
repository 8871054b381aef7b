/*
 * Kestrune query interface for calling programs.
 *
 * A program opens its databases with q_open, runs statements with d_query and, after a select
 * whose output is set to none (SET OUTPUT NULL or INTO NULL), takes its rows with q_nextval or
 * q_nextrow and its header lines with q_hdrline, until they return KESTRUNE_NO_MORE_ROWS.
 * q_close ends the session. Every call returns the query status word q_status:
 *   0                 success (a row is ready, for the row calls);
 *   positive          a query error number; d_query hands back its message text;
 *   negative          the outcome of a statement that has no rows: -1 END, -2 SET, -3 DEFINE,
 *                     -4 FIELD, -5 view definition, -6 RUN, -7 HELP, -8 SHOW; -9 no more rows,
 *                     -11 control-break rows pending.
 * q_open returns 0 or a negative engine status instead.
 */
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KESTRUNE_END (-1)
#define KESTRUNE_NO_MORE_ROWS (-9)
#define KESTRUNE_BREAK_ROWS (-11)

/* Room a row or header line needs: 511 characters, a newline and the terminating NUL. */
#define KESTRUNE_LINE_BUFFER 513

/* One value handed across the interface (16 bytes): bytes 0-7 the value word, byte 8 the
 * external letter: 0 none, 'i' 32-bit integer, 'l' 64-bit integer, 'F' double, 'c' text,
 * 'd' database address; bytes 9-15 carry no meaning. C++ code of this tree takes the same
 * record from eval/value.h; C programs get it here. */
#ifdef __cplusplus
struct ExternalValue;
#else
typedef union QueryValueWord {
    int32_t ival;
    uint32_t uval;
    int64_t lval;
    uint64_t ulval;
    double dval;
    uint64_t dba;
    char* sval;
} QueryValueWord;

typedef struct ExternalValue {
    QueryValueWord value;
    char letter;
    char unused[7];
} ExternalValue;
#endif

/* Opens the databases of dbnames (names separated by ';') together with the work database, in
 * open mode 's' shared, 'x' exclusive, 'o' or 'c' single-user; runs each database's start-up
 * statement file. Returns 0 or a negative engine status (-3 / -2: duplicate record / set name,
 * the name left in the query error detail). */
int q_open(const char* dbnames, char mode);

/* Releases the catalogue, closes the databases and deletes the work files. Returns the engine
 * status of the close. */
int q_close(void);

/* Runs one statement (text up to its ';'). Returns q_status; for a positive status *position is
 * the character offset of the error in the statement and *message its text, otherwise
 * *message is null. position and message may be null. */
int d_query(const char* statement, int32_t* position, const char** message);

/* Records of the first record type read between renewals of the read locks; n < 0 means 0,
 * no limit. */
void q_lockcount(int32_t n);

/* Defines a macro as the DEFINE statement does; description may be null. 0 or 14. */
int q_defmacro(const char* name, const char* definition, const char* description);

/* The next result row of the open select: *count values, one per column, into values (room for
 * every column of the select). */
int q_nextval(int32_t* count, struct ExternalValue* values);

/* The next result row as text with a newline, into buffer of size bytes (at least
 * KESTRUNE_LINE_BUFFER for a whole line; a longer row is cut). */
int q_nextrow(char* buffer, size_t size);

/* Header line n (1-based) of the open select with a newline, into out of size bytes. 0, -9 when
 * n is out of range, 42 when the output device is not none. */
int q_hdrline(int32_t n, char* out, size_t size);

/* Heading and display format of column n (0-based) of the open select: format is the format
 * letter ('i' 's' 'l' int, 'F' 'f' 'X' 'M' floating, 'c' text, 'D' date with the date format
 * number in decimals, 'T' time, 'd' database address, 0 not yet decided); heading stays valid
 * until the select ends. 0; -9 when n is not a column; 45 without an open select. Leaves q_status
 * unchanged. */
typedef struct KestruneColumnInfo {
    const char* heading;
    char format;
    int32_t width;
    int32_t decimals;
} KestruneColumnInfo;
int q_colinfo(int32_t n, KestruneColumnInfo* info);

/* Year, month and day of a date value under the current date mode (SET DATE FROM ...); zeros
 * for a value that names no day. */
void q_splitdate(int64_t value, int32_t* year, int32_t* month, int32_t* day);

/* Message text of query error number status (positive), as d_query hands it back; null for
 * other statuses. */
const char* q_errmsg(int status);

/* Ends the open select before its last row, releasing what it holds (read locks, the page pins
 * of its records), as reading it to the end would. 0, also without an open select. */
int q_endselect(void);

/* Routines a site may replace by defining them in its own program (the library's are defaults).
 * q_function: user procedure `name` over argc arguments; 0 or a query error (85 argument count,
 * 86 unknown name, 87 argument kind). q_translate: display text of a coded value, at most
 * KESTRUNE_TRANSLATE_BUFFER - 1 characters and a NUL into buffer. q_ctod: text to double as
 * strtod reads it. */
#define KESTRUNE_TRANSLATE_BUFFER 513
int q_function(const char* name, int32_t argc, const struct ExternalValue* args,
               struct ExternalValue* result);
void q_translate(int32_t field, const struct ExternalValue* argument,
                 const struct ExternalValue* value, char* buffer);
void q_ctod(const char* text, double* result);

#ifdef __cplusplus
}
#endif

#endif /* KESTRUNE_H */
