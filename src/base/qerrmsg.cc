/*
 * Turns a query status number into its English message. The texts sit in one constant array in
 * status order, and qerrtext checks the number and then returns the text one place below it, since
 * statuses count from 1 and the array from 0. Nothing is allocated or changed, so the lookup needs
 * no set-up and works at any point in a session, even before the catalogue is built.
 */
#include "base/qerrmsg.h"

// Position is the only link between a status and its text; the numbers at the line ends are
// comments that the compiler does not check. Inserting or removing a line in the middle would
// shift the later messages, so a new text belongs at the end, with kQueryErrorCount raised to
// match. More texts than the count fail to compile, while fewer leave null pointers at the end,
// which qerrtext would return for statuses it accepts. The commas matter too: without one, two
// neighbouring strings join into a single message and the later ones move up by one.
const char* const qerrmsg[kQueryErrorCount] = {
    "unexpected symbol",                                         // 1
    "invalid data field",                                        // 2
    "illegal where clause construction",                         // 3
    "bad field expression",                                      // 4
    "bad relational expression",                                 // 5
    "invalid relational operator",                               // 6
    "illegal numeric value",                                     // 7
    "invalid range spec",                                        // 8
    "unrelated field",                                           // 9
    "invalid sort clause",                                       // 10
    "error opening printer",                                     // 11
    "error opening output file",                                 // 12
    "invalid into clause construction",                          // 13
    "insufficient memory",                                       // 14
    "error in 'foreign key' spec",                               // 15
    "invalid field statement",                                   // 16
    "error in field width or decimal spec",                      // 17
    "error in field description",                                // 18
    "cannot select struct data field",                           // 19
    "error in length spec",                                      // 20
    "error in width spec",                                       // 21
    "error in title spec",                                       // 22
    "error in date spec",                                        // 23
    "invalid view definition",                                   // 24
    "invalid path specification",                                // 25
    "invalid record name",                                       // 26
    "invalid set or field name",                                 // 27
    "record(s) not associated with set",                         // 28
    "destination record does not contain primary key field",     // 29
    "source record does not contain foreign key field",          // 30
    "no foreign key specified for field",                        // 31
    "undefined view",                                            // 32
    "sort field not in select list",                             // 33
    "too many data fields referenced in select",                 // 34
    "result record is too big",                                  // 35
    "query routine file (QRF) not found",                        // 36
    "sort key is too big",                                       // 37
    "report form file not found",                                // 38
    "DDL defined field name",                                    // 39
    "invalid date format",                                       // 40
    "query string too long",                                     // 41
    "invalid output specification",                              // 42
    "field is not a key field",                                  // 43
    "unknown path navigation direction",                         // 44
    "no selections made yet",                                    // 45
    "invalid field reference",                                   // 46
    "no expression given",                                       // 47
    "invalid expression",                                        // 48
    "invalid expression term",                                   // 49
    "no term expression given",                                  // 50
    "invalid expression primary",                                // 51
    "invalid expression operator",                               // 52
    "value too large for data type",                             // 53
    "invalid literal value",                                     // 54
    "invalid value type",                                        // 55
    "invalid calculation function",                              // 56
    "invalid coded value",                                       // 57
    "invalid occurrence name",                                   // 58
    "invalid grouping field in list",                            // 59
    "DISTINCT already used in query",                            // 60
    "improper number of subscripts specified",                   // 61
    "output is set to NULL",                                     // 62
    "only 1 database may be opened at a time",                   // 63
    "too many subscripts",                                       // 64
    "subscript out of range",                                    // 65
    "invalid database number",                                   // 66
    "invalid use of reserved word",                              // 67
    "non-calc select expression not in group list",              // 68
    "too many order by columns",                                 // 69
    "display format incompatible with field type",               // 70
    "field statement table is full",                             // 71
    "aliased expressions cannot be subscripted",                 // 72
    "too many columns specified in select list",                 // 73
    "too many arguments in procedure call",                      // 74
    "too many group by columns",                                 // 75
    "invalid column reference",                                  // 76
    "path cannot proceed from or'd record list",                 // 77
    "record type in db_addr() not in view",                      // 78
    "divide by zero",                                            // 79
    "if function type mismatch",                                 // 80
    "distinct argument can only be a field",                     // 81
    "db_addr cannot be used in field statement",                 // 82
    "report form is too large for report length",                // 83
    "q_open has not been called",                                // 84
    "incorrect number of function arguments",                    // 85
    "invalid function name",                                     // 86
    "invalid function argument",                                 // 87
    "invalid base year",                                         // 88
    "max. allowed display width is 255",                         // 89
    "invalid numeric format spec.",                              // 90
    "foreign key does not match primary key in type or length",  // 91
    "display as clause must be specified",                       // 92
};

// The result points at a string literal, which lives as long as the program: the caller may keep
// the pointer but must not change the text or release it with q_free. The wording is fixed, so
// details such as a field name or the position in the statement have to be added by the caller.
const char* qerrtext(int32_t status) {
    // Both ends are tested before indexing. The 0 that qsetdb returns on success has no text and
    // gives null, as do negative numbers and those past the table; without the lower test, 0 would
    // read the element before the array. Callers must therefore check for null before printing.
    // The count itself is a valid status, because it selects the last element, so the upper test
    // is > and not >=.
    if (status < 1 || status > kQueryErrorCount) return nullptr;
    // Status 1 takes element 0, "unexpected symbol". Status 66, which qsetdb gives for a database
    // that is not open, takes element 65, "invalid database number".
    return qerrmsg[status - 1];
}
