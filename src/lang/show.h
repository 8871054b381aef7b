// SHOW FIELD and SHOW VIEW: the listings of the catalogue, and the printers that turn stored
// definitions back into text — a dictionary field's storage description, the path of a view,
// and the expressions and conditions of a field statement.
//
// Where the text goes:
//   - the listings of all fields (SHOW FIELD *) and of all views (SHOW VIEW *) are rows paged
//     by the output device (output/devices.h) under a page text and a heading line; they end
//     early when the user quits at the page prompt;
//   - the answer about one field or one view, and every printer below, write to the current
//     output stream output_state.qinto.
// Nothing at all is written while the output device is none (qdev 0) or there is no stream.
// SHOW never fails a statement: it leaves q_status as it found it, and an unknown name is
// answered with "field %s not defined" or "view %s is not defined".
//
// The settings listing (SHOW ALL, LENGTH, WIDTH, OUTPUT, PRINTER, DATE) is qshowpar
// (lang/actions.h); SHOW MACRO is qshowmac (lang/macros.h).
#pragma once

#include <cstdint>

struct CondNode;
struct FieldEntry;
struct PathStep;
struct QueryValue;

// Page texts and heading lines of the two listings.
inline constexpr char kFieldListPageText[] = "PAGE %-3d OF FIELD LISTING";
inline constexpr char kFieldListHeading[] =
    "FIELD NAME       DEFINITION                 DESCRIPTION";
inline constexpr char kViewListPageText[] = "PAGE %-3d OF VIEW LISTING";
inline constexpr char kViewListHeading[] = "VIEW NAME        TYPE   DESCRIPTION";

// Names of the USED IN line of one field's answer before it continues on a new line, and the
// indentation of a continuation line (under the first name).
inline constexpr int kUsedInPerLine = 3;
inline constexpr int kUsedInIndent = 16;

// Modes of pr_path.
inline constexpr char kPathFirst = 'r';  // the first step of a path
inline constexpr char kPathThen = 't';   // the first successor of a step ("to")
inline constexpr char kPathAlso = 'a';   // each further successor ("and")

// Private state of the path printer.
struct ShowState {
    int32_t level = 0;  // indentation depth of pr_path; 0 at the first step of a path
};

extern ShowState show_state;

// SHOW FIELD: name null lists every field (SHOW FIELD *); otherwise describes the field name,
// optionally qualified (qualifier.name). The strings stay the caller's.
void qshowfld(const char* name, const char* qualifier);

// SHOW VIEW / SHOW RELATION: name null lists every view; otherwise describes the view name.
// The string stays the caller's.
void qshowrel(const char* name);

// Writes a dictionary field's storage description and a newline to qinto: key kind, "unsigned ",
// the type word and the array dimensions, e.g. "unique key int", "char(20)".
void pr_flddef(const FieldEntry* field);

// Writes one step of a path to qinto and, recursively, the steps reached from it; mode
// kPathFirst for the first step of a path, kPathThen for the first successor of a step,
// kPathAlso for each further one. Every step stands four spaces deeper per level below the
// first step.
void pr_path(const PathStep* step, char mode);

// Writes an expression (kind and pointer of an ExprRef, lang/query_structs.h) to qinto.
void pr_expr(char kind, const void* expression);

// Writes a condition tree to qinto.
void pr_where(const CondNode* condition);

// Writes a literal value to qinto: "** NULL **", the number, or the text in double quotes.
void pr_val(const QueryValue* value);
