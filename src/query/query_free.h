// Releasing the parsed query (end of every statement) and the per-query arrays.
//
// Ownership: a query owns its column headings, expression and condition trees (with the texts
// of their literals, when owned: type 4 with storage 'd'), its break calculations, its db_addr()
// references, its key conditions and its RUN arguments. Field-name entries, qualifier chains and
// the path (a view's path, qcatalog.qcurrel) belong to the catalogue and are never freed here.
#pragma once

#include <cstdint>

#include "query/catalogue.h"

struct ExprRef;
struct CondNode;

// Releases an expression and everything below it.
void qxprfree(ExprRef expression);
// Releases a condition tree with its predicates.
void qcondfree(CondNode* condition);
// Releases the select structures: columns, calculation and break lists, conditions, db_addr()
// references, key conditions and RUN arguments; resets the counts of qquery.
void qselfree();
// Releases everything of the current query (qselfree) and forgets its path.
void qfree();
// Releases a field statement's definition with its texts, coded values and expression.
void qflddeffree(FieldDefinition* definition);
// Empties the list of db_addr() references of the query.
void qdbalist_clear();

// Allocates the per-query arrays of qcatalog (columns, field references, sort and group
// lists); 0 or -1 when memory is short. qquery_arrays_free releases them.
int qquery_arrays_alloc(int32_t qcol_max, int32_t qfld_max);
void qquery_arrays_free();
