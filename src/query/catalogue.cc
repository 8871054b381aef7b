// The query catalogue: names of record types, fields and sets, qualifier chains, views, and the
// conversions between caller numbers and global indexes.
#include "query/catalogue.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "query/query_free.h"

namespace {

constexpr int kNameLineBuffer = 128;

// A zero or negative field count in the record table becomes 0, so loops over a record's fields
// run no times for such a record.
int record_fields(int32_t record) {
    const int16_t n = db_global.record_table[record].fields;
    return n > 0 ? n : 0;
}

// The dictionary file the engine read for database dbn (its DBDPATH element, DBWDIR applied).
bool dictionary_path(int dbn, std::string* path) {
    const DbTableEntry& db = db_global.db_table[dbn];
    const std::string name = std::string(db.path) + db.name;
    std::string element;
    const bool has_element = get_element(db_global.dbdpath, dbn, &element);
    // When the DBDPATH list has no element for this database, con_dbd is handed null instead of an
    // empty text, and a nonzero result from it makes the whole lookup fail.
    return con_dbd(path, name, has_element ? element.c_str() : nullptr) == 0;
}

// Reads one line of at most kCatalogueNameLength characters (carriage returns skipped; the rest
// of a longer line is dropped). false at the end of the file before any character.
bool read_name_line(std::FILE* file, char* name) {
    // name must have room for kCatalogueNameLength + 1 bytes. An empty line still counts as a line
    // and gives an empty name, and a last line that lacks its newline is accepted; only an
    // immediate end of file returns false.
    char buffer[kNameLineBuffer];
    std::size_t length = 0;
    bool any = false;
    int c;
    while ((c = std::getc(file)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\r') continue;
        if (length < kCatalogueNameLength && length + 1 < sizeof buffer)
            buffer[length++] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    std::memcpy(name, buffer, length + 1);
    return any;
}

// Elements without a qualifier are passed over rather than ending the search, because the head of
// a chain is a slot of the qfldval array and exists even when it carries no name.
bool chain_holds(const FieldQualifier* head, const char* qualifier) {
    for (const FieldQualifier* q = head; q != nullptr; q = q->next)
        if (q->qualifier != nullptr && std::strcmp(q->qualifier, qualifier) == 0) return true;
    return false;
}

// Record types of a step: one, or the listed member types.
int step_types(const PathStep* step, const int32_t** types) {
    // The result points into the step itself, so it may be used only while the step lives. A list
    // with a count of 1 is not used; the single type then comes from record_type.
    if (step->record_list != nullptr && step->count > 1) {
        *types = step->record_list;
        return step->count;
    }
    *types = &step->record_type;
    return 1;
}

// A set's members are consecutive entries of member_table: with members 5 and member_count 2,
// entries 5 and 6 are compared.
bool set_has_member(int32_t set, int32_t record) {
    const SetEntry& s = db_global.set_table[set];
    for (int m = 0; m < s.member_count; ++m)
        if (db_global.member_table[s.members + m].record == record) return true;
    return false;
}

// Tests each link from a step to its successors against the dictionary: a member step needs a set
// owned by the step's type, an owner step a set that has this type as a member, and a foreign or
// address step a field of this type. The range tests on link come first because link then indexes
// a table. The first failure ends the check, with its position in qerrpos.
int check_path(PathStep* path) {
    for (PathStep* step = path; step != nullptr; step = step->next) {
        if (step->successors == nullptr) continue;
        const bool or_list = step->record_list != nullptr && step->count > 1;
        for (PathStep** s = step->successors; *s != nullptr; ++s) {
            PathStep* next = *s;
            // A step that stands for several record types must be the end of its branch, since the
            // link tests below compare with one record_type only. Its first successor is reported
            // as the error.
            if (or_list) {
                qerrpos = next->position;
                return kErrOrList;
            }
            int status = 0;
            switch (next->kind) {
                case kStepMember:
                    if (next->link < 0 || next->link >= db_global.size_st ||
                        db_global.set_table[next->link].owner != step->record_type)
                        status = kErrNotInSet;
                    break;
                case kStepOwner:
                    if (next->link < 0 || next->link >= db_global.size_st ||
                        !set_has_member(next->link, step->record_type))
                        status = kErrNotInSet;
                    break;
                case kStepForeign:
                case kStepAddress:
                    if (next->link < 0 || next->link >= db_global.size_fd ||
                        db_global.field_table[next->link].record != step->record_type)
                        status = kErrNoForeignKeyField;
                    break;
                default:
                    break;
            }
            if (status != 0) {
                qerrpos = next->position;
                return status;
            }
        }
    }
    // States are set only once the whole path has passed, so a rejected path keeps the states it
    // came with.
    for (PathStep* step = path; step != nullptr; step = step->next) step->state = kStepRoot;
    return 0;
}

// Adds the occurrence names of a path's steps to the qualifier chains of their fields.
int add_occurrence_qualifiers(const PathStep* path) {
    for (const PathStep* step = path; step != nullptr; step = step->next) {
        if (step->occurrence == nullptr) continue;
        const int32_t* types;
        const int ntypes = step_types(step, &types);
        for (int t = 0; t < ntypes; ++t) {
            const int32_t rec = types[t];
            // Steps can carry -1 as their record type, as a set view without members does, so the
            // index is tested before record_table is read.
            if (rec < 0 || rec >= qcatalog.qsize_rt) continue;
            const int first = db_global.record_table[rec].first_field;
            for (int f = 0; f < record_fields(rec); ++f) {
                FieldQualifier* head = &qcatalog.qfldval[first + f];
                // A completed pass puts the name on every field of the type, so meeting it on one
                // field ends the work for this type. This keeps repeated definitions with the same
                // occurrence name from lengthening the chains.
                if (chain_holds(head, step->occurrence)) break;
                auto* element = static_cast<FieldQualifier*>(q_calloc(1, sizeof(FieldQualifier)));
                char* name = q_strdup(step->occurrence);
                // Elements linked before the failure stay in their chains and are released with
                // the catalogue; only the unlinked pieces are freed here.
                if (element == nullptr || name == nullptr) {
                    if (element != nullptr) q_free(element);
                    if (name != nullptr) q_free(name);
                    return kErrNoMemory;
                }
                element->qualifier = name;
                FieldQualifier* tail = head;
                while (tail->next != nullptr) tail = tail->next;
                tail->next = element;
            }
        }
    }
    return 0;
}

// Each database owns a run of global record indexes: with rt_offset 10 and Size_rt 4 it owns 10 to
// 13. An index outside all the runs gives database 0, not an error.
int32_t database_of_record(int32_t rec) {
    for (int dbn = 0; dbn < db_global.no_of_dbs; ++dbn) {
        const DbTableEntry& db = db_global.db_table[dbn];
        if (rec >= db.rt_offset && rec < db.rt_offset + db.Size_rt) return dbn;
    }
    return 0;
}

// rec must be a valid global index, because it is used on record_table unchecked. The link of a
// root step holds the record's file number, whereas in member steps it holds a set index.
PathStep* new_step(int32_t rec, char kind) {
    auto* step = static_cast<PathStep*>(q_calloc(1, sizeof(PathStep)));
    if (step == nullptr) return nullptr;
    step->record_type = rec;
    step->database = database_of_record(rec);
    step->link = db_global.record_table[rec].file;
    step->state = kStepRoot;
    step->kind = kind;
    return step;
}

// Name and path are stored as given, without copying. The view owns the path only when this
// returns true; on false the caller still has to free it. Adding at the end keeps the table in
// order of creation, which is the order qfindrel searches.
bool append_view(char* name, PathStep* path, char kind) {
    auto* view = static_cast<ViewEntry*>(q_calloc(1, sizeof(ViewEntry)));
    if (view == nullptr) return false;
    view->name = name;
    view->path = path;
    view->kind = kind;
    if (qcatalog.qrelend != nullptr)
        qcatalog.qrelend->next = view;
    else
        qcatalog.qreltab = view;
    qcatalog.qrelend = view;
    return true;
}

}  // namespace

int32_t qrecord_by_name(const char* name) {
    if (name == nullptr || qcatalog.qrec_names == nullptr) return -1;
    for (int32_t i = 0; i < qcatalog.qsize_rt; ++i)
        if (qcatalog.qrec_names[i] != nullptr && std::strcmp(qcatalog.qrec_names[i], name) == 0)
            return i;
    return -1;
}

int32_t qset_by_name(const char* name) {
    if (name == nullptr || qcatalog.qset_names == nullptr) return -1;
    for (int32_t i = 0; i < qcatalog.qsize_st; ++i)
        if (qcatalog.qset_names[i] != nullptr && std::strcmp(qcatalog.qset_names[i], name) == 0)
            return i;
    return -1;
}

// Each user database's dictionary file lists its names after the fixed-size tables: record types,
// then fields, then sets. The file is read straight through, so the three loops must keep this
// order and consume exactly one line per entry. The qfld_names entries of the dictionary fields
// must already exist, as they are filled in here, not created.
int q_objnames() {
    CatalogueState& c = qcatalog;
    DbGlobal& g = db_global;
    // The counts are noted before the arrays are allocated, so that qrelease_catalogue can walk
    // them even if loading stops halfway.
    c.rec_name_count = g.size_rt;
    c.set_name_count = g.size_st;
    // At least one slot is requested, so a schema without record types or sets is not mistaken for
    // a lack of memory.
    c.qrec_names = static_cast<char**>(q_calloc(g.size_rt > 0 ? g.size_rt : 1, sizeof(char*)));
    c.qset_names = static_cast<char**>(q_calloc(g.size_st > 0 ? g.size_st : 1, sizeof(char*)));
    if (c.qrec_names == nullptr || c.qset_names == nullptr)
        return dberr_code(DBE_NO_MEMORY, 4001, nullptr);

    char name[kCatalogueNameLength + 1];
    for (int dbn = 0; dbn < c.user_dbs && db_status == 0; ++dbn) {
        const DbTableEntry& db = g.db_table[dbn];
        std::string path;
        if (!dictionary_path(dbn, &path)) return dberr_code(DBE_NAME_TOO_LONG, 4006, nullptr);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) return dberr_code(DBE_INVALID_DATABASE, 4002, nullptr);
        const long names_offset = kDbdHeaderSize +
                                  static_cast<long>(db.Size_ft) * kDbdFileEntrySize +
                                  static_cast<long>(db.Size_rt) * kDbdRecordEntrySize +
                                  static_cast<long>(db.Size_fd) * kDbdFieldEntrySize +
                                  static_cast<long>(db.Size_st) * kDbdSetEntrySize +
                                  static_cast<long>(db.Size_mt) * kDbdMemberEntrySize +
                                  static_cast<long>(db.Size_srt) * kDbdSortEntrySize +
                                  static_cast<long>(db.Size_kt) * kDbdKeyEntrySize;
        int status = 0;
        if (std::fseek(file, names_offset, SEEK_SET) != 0)
            status = dberr_code(DBE_SEEK, 4003, nullptr);

        for (int r = 0; status == 0 && r < db.Size_rt; ++r) {
            if (!read_name_line(file, name)) {
                status = dberr_code(DBE_READ, 4004, nullptr);
                break;
            }
            std::string text = name;
            // Several open databases may each have a SYSTEM record, so it is renamed after its
            // database: a database named sales gives SALES_SYSTEM.
            if (text == "SYSTEM") {
                text = std::string(db.name) + "_SYSTEM";
                for (char& ch : text)
                    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            } else if (dbn > 0) {
                // Only names of earlier databases are compared, those below rt_offset; the first
                // database has none before it. The inner break leaves just this search, so status
                // is tested again afterwards to stop before the name is stored.
                for (int k = 0; k < db.rt_offset; ++k) {
                    if (c.qrec_names[k] != nullptr && text == c.qrec_names[k]) {
                        q_set_errinfo(text.c_str());
                        db_status = DBE_INVALID_RECORD;
                        status = DBE_INVALID_RECORD;
                        break;
                    }
                }
                if (status != 0) break;
            }
            c.qrec_names[db.rt_offset + r] = q_strdup(text.c_str());
            if (c.qrec_names[db.rt_offset + r] == nullptr)
                status = dberr_code(DBE_NO_MEMORY, 4005, nullptr);
        }
        for (int f = 0; status == 0 && f < db.Size_fd; ++f) {
            if (!read_name_line(file, name)) {
                status = dberr_code(DBE_READ, 4004, nullptr);
                break;
            }
            // Unlike record and set names, field names may repeat across databases and record
            // types; qfindfld tells them apart by qualifier.
            FieldNameEntry* entry = c.qfld_names[db.fd_offset + f];
            entry->name = q_strdup(name);
            if (entry->name == nullptr) status = dberr_code(DBE_NO_MEMORY, 4005, nullptr);
        }
        for (int s = 0; status == 0 && s < db.Size_st; ++s) {
            if (!read_name_line(file, name)) {
                status = dberr_code(DBE_READ, 4004, nullptr);
                break;
            }
            if (dbn > 0) {
                for (int k = 0; k < db.st_offset; ++k) {
                    if (c.qset_names[k] != nullptr && std::strcmp(c.qset_names[k], name) == 0) {
                        q_set_errinfo(name);
                        db_status = DBE_INVALID_SET;
                        status = DBE_INVALID_SET;
                        break;
                    }
                }
                if (status != 0) break;
            }
            c.qset_names[db.st_offset + s] = q_strdup(name);
            if (c.qset_names[db.st_offset + s] == nullptr)
                status = dberr_code(DBE_NO_MEMORY, 4005, nullptr);
        }
        // The loops above break on an error instead of returning, so that the file is closed on
        // every way out.
        std::fclose(file);
        if (status != 0) return status;
    }
    return db_status;
}

// An entry with a negative field_index has no qualifier chain and matches whatever the qualifier.
// For a dictionary field the qualifier must be on its chain; if not, the search goes on, so when
// two record types share a field name the second entry can still be found. Without a qualifier the
// first entry of that name wins.
int qfindfld(const char* name, const char* qualifier, FieldNameEntry** entry,
             FieldQualifier** element) {
    if (entry != nullptr) *entry = nullptr;
    if (element != nullptr) *element = nullptr;
    const CatalogueState& c = qcatalog;
    if (name != nullptr && c.qfld_names != nullptr) {
        for (int32_t i = 0; i < c.qnextfld; ++i) {
            FieldNameEntry* e = c.qfld_names[i];
            if (e == nullptr || e->name == nullptr || std::strcmp(e->name, name) != 0) continue;
            if (qualifier == nullptr || e->field_index < 0) {
                if (entry != nullptr) *entry = e;
                if (element != nullptr && e->field_index >= 0)
                    *element = &c.qfldval[e->field_index];
                return 0;
            }
            for (FieldQualifier* q = &c.qfldval[e->field_index]; q != nullptr; q = q->next) {
                if (q->qualifier != nullptr && std::strcmp(q->qualifier, qualifier) == 0) {
                    if (entry != nullptr) *entry = e;
                    if (element != nullptr) *element = q;
                    return 0;
                }
            }
        }
    }
    q_status = -9;
    return -9;
}

int qaddfld(const char* name, const char* qualifier, FieldNameEntry** entry) {
    CatalogueState& c = qcatalog;
    FieldNameEntry* e = nullptr;
    const int32_t saved_status = q_status;
    if (qfindfld(name, nullptr, &e, nullptr) != 0) {
        // Not finding the name is the normal case when adding one, so the -9 that qfindfld left in
        // q_status is undone.
        q_status = saved_status;
        // The table holds the dictionary fields plus a fixed number of added names: with qsize_fd
        // 40 and qmaxaliases 10, the 51st entry is refused.
        if (c.qnextfld >= c.qsize_fd + c.qmaxaliases) {
            q_status = kErrFieldTableFull;
            return kErrFieldTableFull;
        }
        e = static_cast<FieldNameEntry*>(q_calloc(1, sizeof(FieldNameEntry)));
        char* copy = q_strdup(name);
        if (e == nullptr || copy == nullptr) {
            if (e != nullptr) q_free(e);
            if (copy != nullptr) q_free(copy);
            q_status = kErrNoMemory;
            return kErrNoMemory;
        }
        e->name = copy;
        // The index -1 marks a name that is no dictionary field, so qfindfld returns it without a
        // chain element.
        e->field_index = -1;
        c.qfld_names[c.qnextfld++] = e;
    }
    if (entry != nullptr) *entry = e;
    // An existing definition is kept as it is, and the qualifier passed in is then ignored.
    if (e->definition != nullptr) return 0;
    auto* def = static_cast<FieldDefinition*>(q_calloc(1, sizeof(FieldDefinition)));
    char* qual = qualifier != nullptr ? q_strdup(qualifier) : nullptr;
    if (def == nullptr || (qualifier != nullptr && qual == nullptr)) {
        if (def != nullptr) q_free(def);
        if (qual != nullptr) q_free(qual);
        q_status = kErrNoMemory;
        return kErrNoMemory;
    }
    def->qualifier = qual;
    def->expr_kind = ' ';
    e->definition = def;
    return 0;
}

ViewEntry* qfindrel(const char* name) {
    if (name == nullptr) return nullptr;
    for (ViewEntry* v = qcatalog.qreltab; v != nullptr; v = v->next)
        if (v->name != nullptr && std::strcmp(v->name, name) == 0) return v;
    return nullptr;
}

// Steps are reached through next alone. The successors arrays are freed but not followed, so every
// step must be on the next chain exactly once. A null path is accepted.
void qpathfree(PathStep* first) {
    while (first != nullptr) {
        PathStep* next = first->next;
        if (first->record_list != nullptr) q_free(first->record_list);
        if (first->successors != nullptr) q_free(first->successors);
        if (first->occurrence != nullptr) q_free(first->occurrence);
        q_free(first);
        first = next;
    }
}

// The path is checked before any view is touched, so a faulty redefinition leaves the former view
// intact. A name already in the table is redefined in place and keeps its position.
int qaddrel(const char* name, const char* text, PathStep* path) {
    int status = check_path(path);
    if (status != 0) {
        qpathfree(path);
        q_status = status;
        return status;
    }
    ViewEntry* view = qfindrel(name);
    if (view == nullptr) {
        view = static_cast<ViewEntry*>(q_calloc(1, sizeof(ViewEntry)));
        char* copy = q_strdup(name);
        if (view == nullptr || copy == nullptr) {
            if (view != nullptr) q_free(view);
            if (copy != nullptr) q_free(copy);
            qpathfree(path);
            q_status = kErrNoMemory;
            return kErrNoMemory;
        }
        view->name = copy;
        view->kind = kViewPath;
        if (qcatalog.qrelend != nullptr)
            qcatalog.qrelend->next = view;
        else
            qcatalog.qreltab = view;
        qcatalog.qrelend = view;
    }
    if (text != nullptr) {
        // The new text is copied before the old one is freed, so a lack of memory leaves the
        // former definition readable. A null text keeps the old definition.
        char* copy = q_strdup(text);
        if (copy == nullptr) {
            qpathfree(path);
            q_status = kErrNoMemory;
            return kErrNoMemory;
        }
        if (view->definition != nullptr) q_free(view->definition);
        view->definition = copy;
    }
    // The chains take copies of the occurrence names, so the path may still be freed below. A
    // failure here does not undo the storing: a path view owns the path even when an error is
    // returned.
    status = add_occurrence_qualifiers(path);
    if (view->kind == kViewPath) {
        // Storing the path the view already holds must not free it first.
        if (view->path != path) qpathfree(view->path);
        view->path = path;
    } else {
        qpathfree(path);  // a record or set view keeps its own path
    }
    if (status != 0) q_status = status;
    return status;
}

void qrelease_catalogue() {
    CatalogueState& c = qcatalog;
    // Views: record and set views borrow their names from qrec_names / qset_names.
    for (ViewEntry* v = c.qreltab; v != nullptr;) {
        ViewEntry* next = v->next;
        qpathfree(v->path);
        if (v->kind == kViewPath && v->name != nullptr) q_free(v->name);
        if (v->definition != nullptr) q_free(v->definition);
        q_free(v);
        v = next;
    }
    c.qreltab = c.qrelend = nullptr;
    if (c.qfldval != nullptr) {
        for (int32_t i = 0; i < c.qsize_fd; ++i) {
            // Freeing starts at the second element, because the head of each chain is part of the
            // qfldval array and goes with it.
            for (FieldQualifier* q = c.qfldval[i].next; q != nullptr;) {
                FieldQualifier* next = q->next;
                if (q->qualifier != nullptr) q_free(q->qualifier);
                q_free(q);
                q = next;
            }
        }
        q_free(c.qfldval);
        c.qfldval = nullptr;
    }
    if (c.qfld_names != nullptr) {
        for (int32_t i = 0; i < c.qnextfld; ++i) {
            FieldNameEntry* e = c.qfld_names[i];
            if (e == nullptr) continue;
            if (e->definition != nullptr) qflddeffree(e->definition);
            if (e->name != nullptr) q_free(e->name);
            q_free(e);
        }
        q_free(c.qfld_names);
        c.qfld_names = nullptr;
    }
    for (char** names : {c.qrec_names, c.qset_names}) {
        if (names == nullptr) continue;
        // Both name arrays must stay set in the catalogue until this loop ends, since the
        // comparison picks the matching count. Slots that were never filled are null and skipped.
        const int32_t n = names == c.qrec_names ? c.rec_name_count : c.set_name_count;
        for (int32_t i = 0; i < n; ++i)
            if (names[i] != nullptr) q_free(names[i]);
        q_free(names);
    }
    c.qrec_names = c.qset_names = nullptr;
    if (c.qdb_locks != nullptr) {
        q_free(c.qdb_locks);
        c.qdb_locks = nullptr;
    }
    qquery_arrays_free();
    c.qnextfld = 0;
    // qcurrel may point to one of the views freed above, so it must not outlive them.
    c.qcurrel = nullptr;
    c.opened = false;
}

// The view borrows its name from qrec_names, so that slot must be filled first. On failure the
// root is still owned here, and may be null.
int qadd_record_view(int32_t record) {
    PathStep* root = new_step(record, kStepRoot);
    if (root == nullptr || !append_view(qcatalog.qrec_names[record], root, kViewRecord)) {
        qpathfree(root);
        return dberr_code(DBE_NO_MEMORY, 4013, nullptr);
    }
    return 0;
}

// Needs the names from q_objnames. A set view is a two-step path, from the owner as root to a
// member step that covers all member types.
int qbuild_views() {
    CatalogueState& c = qcatalog;
    for (int32_t r = 0; r < c.qsize_rt; ++r) {
        if (qadd_record_view(r) != 0) return db_status;
    }
    for (int32_t s = 0; s < c.qsize_st; ++s) {
        const SetEntry& set = db_global.set_table[s];
        PathStep* root = new_step(set.owner, kStepRoot);
        PathStep* member =
            root != nullptr ? static_cast<PathStep*>(q_calloc(1, sizeof(PathStep))) : nullptr;
        // Two slots hold one successor and the null that ends the list.
        auto** successors =
            member != nullptr ? static_cast<PathStep**>(q_calloc(2, sizeof(PathStep*))) : nullptr;
        bool ok = successors != nullptr;
        if (ok) {
            root->next = member;
            root->successors = successors;
            successors[0] = member;
            member->kind = kStepMember;
            member->state = kStepRoot;
            member->previous = root;
            member->link = s;
            member->count = set.member_count;
            member->record_type =
                set.member_count > 0 ? db_global.member_table[set.members].record : -1;
            member->database = database_of_record(set.owner);
            // A single member type is held in record_type alone, as step_types expects. Member
            // types 4, 7 and 9 give count 3, record_type 4 and a list of all three.
            if (set.member_count >= 2) {
                member->record_list =
                    static_cast<int32_t*>(q_calloc(set.member_count, sizeof(int32_t)));
                ok = member->record_list != nullptr;
                for (int m = 0; ok && m < set.member_count; ++m)
                    member->record_list[m] = db_global.member_table[set.members + m].record;
            }
        }
        if (ok) ok = append_view(c.qset_names[s], root, kViewSet);
        if (!ok) {
            // If the successors array could not be allocated, the member step is not yet linked to
            // the root and has to be freed separately. Once linked, qpathfree reaches it through
            // next, and freeing it here too would release it twice.
            if (root != nullptr && root->next == nullptr && member != nullptr) q_free(member);
            if (root != nullptr && root->successors == nullptr && successors != nullptr)
                q_free(successors);
            qpathfree(root);
            return dberr_code(DBE_NO_MEMORY, 4014, nullptr);
        }
    }
    return 0;
}
