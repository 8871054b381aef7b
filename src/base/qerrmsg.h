// Query error numbers and their messages.
//
// qerrmsg[n - 1] is the text shown for query error number n (the positive values of q_status).
// The table has exactly kQueryErrorCount entries; qerrtext() is the bounds-checked lookup that
// callers holding an arbitrary status word should use.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kQueryErrorCount = 92;

// The query error numbers: q_status value n shows qerrmsg[n - 1].
enum QueryError : int32_t {
    kErrSyntax = 1,              // unexpected symbol
    kErrField = 2,               // invalid data field
    kErrWhereClause = 3,         // illegal where clause construction
    kErrFieldExpr = 4,           // bad field expression
    kErrRelationalExpr = 5,      // bad relational expression
    kErrRelationalOp = 6,        // invalid relational operator
    kErrNumericValue = 7,        // illegal numeric value
    kErrRange = 8,               // invalid range spec
    kErrUnrelatedField = 9,      // unrelated field
    kErrSort = 10,               // invalid sort clause
    kErrPrinter = 11,            // error opening printer
    kErrOutputFile = 12,         // error opening output file
    kErrIntoClause = 13,         // invalid into clause construction
    kErrNoMemory = 14,           // insufficient memory
    kErrForeignKey = 15,         // error in 'foreign key' spec
    kErrFieldStatement = 16,     // invalid field statement
    kErrWidthDecimals = 17,      // error in field width or decimal spec
    kErrDescription = 18,        // error in field description
    kErrStructField = 19,        // cannot select struct data field
    kErrLengthSpec = 20,         // error in length spec
    kErrWidth = 21,              // error in width spec
    kErrTitle = 22,              // error in title spec
    kErrDateSpec = 23,           // error in date spec
    kErrViewDefinition = 24,     // invalid view definition
    kErrPath = 25,               // invalid path specification
    kErrRecordName = 26,         // invalid record name
    kErrSetOrField = 27,         // invalid set or field name
    kErrNotInSet = 28,           // record(s) not associated with set
    kErrNoPrimaryKey = 29,       // destination record does not contain primary key field
    kErrNoForeignKeyField = 30,  // source record does not contain foreign key field
    kErrNoForeignKey = 31,       // no foreign key specified for field
    kErrUndefinedView = 32,      // undefined view
    kErrSortNotSelected = 33,    // sort field not in select list
    kErrTooManyFields = 34,      // too many data fields referenced in select
    kErrRecordTooBig = 35,       // result record is too big
    kErrQrfNotFound = 36,        // query routine file (QRF) not found
    kErrSortKeyTooBig = 37,      // sort key is too big
    kErrFormNotFound = 38,       // report form file not found
    kErrDdlField = 39,           // DDL defined field name
    kErrDateFormat = 40,         // invalid date format
    kErrTooLong = 41,            // query string too long
    kErrOutputSpec = 42,         // invalid output specification
    kErrNotAKey = 43,            // field is not a key field
    kErrNavigation = 44,         // unknown path navigation direction
    kErrNoSelection = 45,        // no selections made yet
    kErrFieldReference = 46,     // invalid field reference
    kErrNoExpression = 47,       // no expression given
    kErrExpression = 48,         // invalid expression
    kErrTerm = 49,               // invalid expression term
    kErrNoTerm = 50,             // no term expression given
    kErrPrimary = 51,            // invalid expression primary
    kErrOperator = 52,           // invalid expression operator
    kErrValueTooLarge = 53,      // value too large for data type
    kErrLiteral = 54,            // invalid literal value
    kErrValueType = 55,          // invalid value type
    kErrCalcFunction = 56,       // invalid calculation function
    kErrCodedValue = 57,         // invalid coded value
    kErrOccurrence = 58,         // invalid occurrence name
    kErrGroupList = 59,          // invalid grouping field in list
    kErrDistinctTwice = 60,      // DISTINCT already used in query
    kErrSubscriptCount = 61,     // improper number of subscripts specified
    kErrOutputNull = 62,         // output is set to NULL
    kErrOneDatabase = 63,        // only 1 database may be opened at a time
    kErrTooManySubscripts = 64,  // too many subscripts
    kErrSubscriptRange = 65,     // subscript out of range
    kErrDatabaseNumber = 66,     // invalid database number
    kErrReservedWord = 67,       // invalid use of reserved word
    kErrNotInGroupList = 68,     // non-calc select expression not in group list
    kErrOrderColumns = 69,       // too many order by columns
    kErrDisplayType = 70,        // display format incompatible with field type
    kErrFieldTableFull = 71,     // field statement table is full
    kErrAliasSubscript = 72,     // aliased expressions cannot be subscripted
    kErrTooManyColumns = 73,     // too many columns specified in select list
    kErrTooManyArgs = 74,        // too many arguments in procedure call
    kErrGroupColumns = 75,       // too many group by columns
    kErrColumnRef = 76,          // invalid column reference
    kErrOrList = 77,             // path cannot proceed from or'd record list
    kErrDbaNotInView = 78,       // record type in db_addr() not in view
    kErrDivideByZero = 79,       // divide by zero
    kErrIfTypeMismatch = 80,     // if function type mismatch
    kErrDistinctArg = 81,        // distinct argument can only be a field
    kErrDbaInField = 82,         // db_addr cannot be used in field statement
    kErrFormTooLarge = 83,       // report form is too large for report length
    kErrNotOpened = 84,          // q_open has not been called
    kErrFunctionArgCount = 85,   // incorrect number of function arguments
    kErrFunctionName = 86,       // invalid function name
    kErrFunctionArg = 87,        // invalid function argument
    kErrBaseYear = 88,           // invalid base year
    kErrDisplayWidth = 89,       // max. allowed display width is 255
    kErrNumericFormat = 90,      // invalid numeric format spec.
    kErrKeyMismatch = 91,        // foreign key does not match primary key in type or length
    kErrNoDisplay = 92,          // display as clause must be specified
};

extern const char* const qerrmsg[kQueryErrorCount];

// The message of query error `status` (1 ... kQueryErrorCount), or null for any other value.
const char* qerrtext(int32_t status);
