// The query catalogue's tables: the names the query language resolves against, the views, and
// the work database's numbers. The operations that build and search them are in query/catalogue.h.
//
// Built by q_open from the dictionaries of the open databases (their names sections) and kept
// for the whole session:
//   qrec_names / qset_names  record-type and set names in global index order (a record type
//                            named SYSTEM appears as <DATABASE>_SYSTEM);
//   qfld_names               one FieldNameEntry per dictionary field in global field order,
//                            followed by the names made by field statements (qnextfld used,
//                            room for qsize_fd + qmaxaliases);
//   qfldval                  per dictionary field a chain of FieldQualifier: the head names the
//                            field's record type, later elements the occurrence names of path
//                            views; q.f resolves to the field f whose chain holds q;
//   qreltab ... qrelend      the view table: one view per record type ('r') and per set ('s'),
//                            then the path views the user defines ('p').
// The work database "kestrune" (last database of the open list) holds the sort and group records
// of a query in four files named after the user id: <id>.qsd, <id>.qsk, <id>.qgd, <id>.qgk.
// Everything here is allocated with the checked allocator and released by q_close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/display_format.h"
#include "kestrune.h"

struct FieldDefinition;

inline constexpr std::size_t kCatalogueNameLength = 32;  // characters of a dictionary name
inline constexpr int32_t kMinAliases = 100;              // qmaxaliases is max(100, 2 x qsize_fd)
inline constexpr std::size_t kQrfPathLimit = 1010;       // longest QRFPATH taken (shell qrfpath)
inline constexpr const char* kWorkDbName = "kestrune";   // name of the work database
inline constexpr const char* kSingleUserId = "kestrun";  // user id of modes o and c
inline constexpr int kWorkFileCount = 4;
inline constexpr int kWorkPageSize = 1024;

// One element of a field's qualifier chain.
struct FieldQualifier {
    FieldQualifier* next;
    char* qualifier;      // record-type name (head) or occurrence name (owned, except the head's)
    const char* address;  // the field's data in the record buffer last read for this qualifier
};

// One name of the field-name table.
struct FieldNameEntry {
    char* name;                   // owned
    int32_t field_index;          // global field index; -1 for a name made by a field statement
    FieldDefinition* definition;  // set by a field statement, else null
};

// What a field statement attached to a name.
struct FieldDefinition {
    int32_t foreign_key;   // global field index of the primary key referred to; -1 none
    char* description;     // owned or null
    char* qualifier;       // qualifier given with the statement (owned) or null
    DisplayFormat format;  // copied into a select column that uses the name
    char expr_kind;        // kind of the defining expression (ExprRef kind); ' ' none
    void* expr;            // the defining expression (ExprTerm* or ExprNode*, lang/query_structs.h)
};

struct KeyCondition;  // query/key_access.h
struct SelectColumn;  // lang/query_structs.h
struct ExprTerm;      // lang/query_structs.h

// Kinds of a path step.
inline constexpr char kStepRoot = 'f';     // scanned record type
inline constexpr char kStepMember = 'm';   // owner to members through a set
inline constexpr char kStepOwner = 'o';    // member to owner through a set
inline constexpr char kStepForeign = 'l';  // through a foreign key
inline constexpr char kStepAddress = 'd';  // through a database-address field
inline constexpr char kStepKeyScan = 's';  // key scan of the first record type

// One step of a path (views and the path of a select).
struct PathStep {
    PathStep* next;         // next step in statement order
    PathStep* previous;     // the step this one is reached from
    PathStep** successors;  // null-terminated array of the steps reached from this one, or null
    char* occurrence;       // occurrence name (owned) or null
    int32_t position;       // character position in the defining statement
    int32_t database;       // database number
    int32_t record_type;    // global record index (one record type)
    int32_t link;           // root: file of the record type; set step: global set index;
                            // 'l'/'d' step: global index of the linking field; 's': key field
    int32_t count;          // member step: number of member types in record_list;
                            // 'l' step: global index of the primary key
    char state;             // navigation state; 'f' when built
    char kind;              // kStepRoot ... kStepKeyScan
    int32_t* record_list;   // member step with more than one type: their global record indexes
    // Run state (query run loop).
    uint64_t current_record;      // DB_ADDR of the record held now; 0 none
    int32_t restart;              // 1: start again from the first record
    const char* key_source;       // 'l'/'d' step: the linking field's data in the previous record
    KeyCondition* key_condition;  // first step: the key condition chosen by the plan
};

// View kinds.
inline constexpr char kViewRecord = 'r';
inline constexpr char kViewSet = 's';
inline constexpr char kViewPath = 'p';

struct ViewEntry {
    ViewEntry* next;
    char* name;        // record and set views: the catalogue string itself; path views: owned
    char* definition;  // owned definition text (path views only) or null
    PathStep* path;    // first step
    char kind;         // kViewRecord, kViewSet, kViewPath
};

// Lock bookkeeping of one user database (16 bytes): requests in the form d_lock takes.
struct QueryDbLocks {
    int32_t count;  // lock requests
    int32_t reserved;
    void* requests;  // count requests of 8 bytes: record-type/set number (int32) and lock type
};
static_assert(sizeof(QueryDbLocks) == 16);

// All catalogue state.
struct CatalogueState {
    bool opened = false;                    // q_open has built the catalogue
    char open_mode = 's';                   // mode given to q_open
    int32_t qsize_fd = 0;                   // dictionary fields of the user databases
    int32_t qsize_rt = 0;                   // record types of the user databases
    int32_t qsize_st = 0;                   // sets of the user databases
    int32_t user_dbs = 0;                   // user databases (the work database follows them)
    char** qrec_names = nullptr;            // all record types of all open databases, owned strings
    char** qset_names = nullptr;            // all sets of all open databases
    int32_t rec_name_count = 0;             // entries of qrec_names
    int32_t set_name_count = 0;             // entries of qset_names
    FieldNameEntry** qfld_names = nullptr;  // qsize_fd + qmaxaliases pointers
    int32_t qnextfld = 0;                   // entries of qfld_names in use
    int32_t qmaxaliases = 0;                // names field statements may add
    FieldQualifier* qfldval = nullptr;      // qsize_fd chain heads
    ViewEntry* qreltab = nullptr;           // first view
    ViewEntry* qrelend = nullptr;           // last view
    PathStep* qcurrel = nullptr;            // path of the current query
    // Work database numbers.
    int32_t qsortrec = 10000, qgruprec = 10001;  // record numbers within the work database
    int32_t qsortf00 = 0, qgrupf00 = 1000;       // field numbers of the first fields
    int32_t qsrecno = 0, qgrecno = 0;            // global record indexes of the two types
    int32_t qsf00fno = 0, qgf00fno = 0;          // global indexes of their first fields
    int32_t qskeyfno = 0, qgkeyfno = 0;          // global indexes of their compound keys
    int32_t qsortkey = 0, qgrupkey = 0;          // field numbers of the two keys
    // Query-shape limits.
    int32_t qcol_max = 0;  // select columns (data fields of the sort record)
    int32_t qfld_max = 0;  // field references, 2 x qcol_max
    // Per-query arrays, sized and allocated by q_open (the statement actions fill them).
    SelectColumn* qcol_list = nullptr;           // qcol_max select columns
    ExprTerm** qfld_list = nullptr;              // qfld_max field references
    int32_t* qsort_list = nullptr;               // qcol_max sort entries
    int32_t* qgroup_list = nullptr;              // qcol_max group entries
    QueryDbLocks* qdb_locks = nullptr;           // shared mode: one per user database
    char work_files[kWorkFileCount][1025] = {};  // names the work files were created under
};

extern CatalogueState qcatalog;

// --- Caller numbers ---
// Makes dbn the current database; 66 when it is not an open database.
int qsetdb(int dbn);

// Caller numbers of the current database <-> global indexes.
int qrecref(int i);
int qrecndx(int n);
int qsetref(int i);
int qsetndx(int n);
int qfldref(int i);
int qfldndx(int n);
