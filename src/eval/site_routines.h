// Routines a site replaces with its own: user procedure calls (q_function), code translation
// (q_translate) and text-to-number conversion (q_ctod).
//
// The library's definitions are weak: a program that defines any of these with C linkage (in C
// or C++) gets its own definition in place of the library's, while the others keep the defaults.
// The default bodies are also callable as default_q_function, default_q_translate and
// default_q_ctod, e.g. for a site routine that handles a few cases itself and hands the rest on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/value.h"

// Room of the buffer q_translate writes into: at most kTranslateTextLength characters and a NUL.
inline constexpr std::size_t kTranslateTextLength = 512;
inline constexpr std::size_t kTranslateBufferSize = kTranslateTextLength + 1;

extern "C" {

// Calls the user procedure `name` with argc arguments in external form; writes the result, in
// external form, into *result and returns 0, or a query error (85 wrong number of arguments,
// 86 unknown name, 87 an argument of the wrong kind, or any other query error number). The
// returned status is also stored in q_status.
// Default: argc must be 2 (85); both arguments must be texts, letter 'c' with a present
// pointer (87); they are converted with strtod; "ADD" gives the sum, "SUB" the first minus the
// second, "MULT" the product, "DIV" the quotient (a zero divisor is 79 "divide by zero"); the
// result is a double, letter 'F'. Any other name is 86.
int q_function(const char* name, int32_t argc, const ExternalValue* args, ExternalValue* result);

// Translates a coded value for display. `field` is the column's field (record index * 1000 +
// field index) and `argument` the literal of its TRANSLATE USING clause; `value` is the value to
// translate in external form. Writes a NUL-terminated text of at most kTranslateTextLength
// characters into buffer, which holds kTranslateBufferSize bytes.
// Default: the value's first 32 bits as a signed decimal ("%d").
void q_translate(int32_t field, const ExternalValue* argument, const ExternalValue* value,
                 char* buffer);

// Converts text to a double as strtod does: leading blanks skipped, the longest numeric prefix
// taken, no error detection (a text without a number, or a null text, gives 0).
void q_ctod(const char* text, double* result);

}  // extern "C"

int default_q_function(const char* name, int32_t argc, const ExternalValue* args,
                       ExternalValue* result);
void default_q_translate(int32_t field, const ExternalValue* argument, const ExternalValue* value,
                         char* buffer);
void default_q_ctod(const char* text, double* result);
