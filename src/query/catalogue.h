// The query catalogue's operations: q_open's name tables, finding and adding field names,
// storing and relating views, building the implicit views and releasing it all. The tables
// themselves are in base/catalogue.h.
#pragma once

#include <cstdint>

#include "base/catalogue.h"

// --- Opening and closing (q_open and q_close are declared in kestrune.h) ---
[[nodiscard]] int q_objnames();
[[nodiscard]] int qdbinit(int fno, const char* name);
// --- Names ---
// 0 found (entry and, for a dictionary field, its chain element), -9 not found (q_status too).
int qfindfld(const char* name, const char* qualifier, FieldNameEntry** entry,
             FieldQualifier** element);
// 0, 14 or 71; entry receives the name's entry (with a FieldDefinition attached).
int qaddfld(const char* name, const char* qualifier, FieldNameEntry** entry);

// --- Views ---
ViewEntry* qfindrel(const char* name);
// Stores a path view. Takes over path (freed on error); name and text are copied.
// 0, 14, 28, 30 or 77 (qerrpos = position of the offending step).
int qaddrel(const char* name, const char* text, PathStep* path);
// Relates the current query's field references to view name: 0, 9 or 32; sets qcurrel.
int qrelchk(const char* name);
// The field check of qrelchk over a path: every field reference of the query (qfld_list) must
// lie on one of its steps; 0, or 9 with the field name in qerrinfo.
int qrelchk_fields(const PathStep* path);
// Binds the db_addr() references of the query to steps of qcurrel: 0 or 78.
int qdbachk();
// Select of every field of view name: 0, 14, 32, 34 or a format status.
int qallrel(const char* name);

// The implicit view of one record type, appended to the view table (-904 when memory is short).
int qadd_record_view(int32_t record);
// Builds the implicit views: one per record type, then one per set (-904 when memory is short).
int qbuild_views();
// Releases everything the catalogue holds (views, chains, names, per-query arrays).
void qrelease_catalogue();

// Releases a chain of path steps (record lists, successor arrays, occurrence names, steps).
void qpathfree(PathStep* first);

// The global record index of a record-type name of the catalogue, or -1.
int32_t qrecord_by_name(const char* name);
// The global set index of a set name, or -1.
int32_t qset_by_name(const char* name);
