// Statement actions of the view statement (RELATION / CREATE VIEW): record lists, steps with
// their occurrence names and links (sets, database-address fields, foreign keys), the TO / AND
// structure of the path, and storing the view.
#include <cstring>

#include "base/allocator.h"
#include "base/query_status.h"
#include "lang/actions_internal.h"
#include "query/catalogue.h"

namespace {

// The database that holds a global record type.
int32_t database_of(int32_t record) {
    // Each database covers the half-open range from rt_offset to rt_offset + Size_rt of the global
    // record numbers: with offset 10 and size 5 it holds 10 to 14, and 15 lies outside.
    for (int16_t i = 0; i < db_global.no_of_dbs; ++i) {
        const DbTableEntry& d = db_global.db_table[i];
        if (record >= d.rt_offset && record < d.rt_offset + d.Size_rt) return i;
    }
    // A number in no range also yields 0, so the result alone does not tell a miss from a record
    // of the first database.
    return 0;
}

// The members of a set lie side by side in the shared member_table: with members = 7 and
// member_count = 2, entries 7 and 8 are compared.
bool set_has_member(int32_t set, int32_t record) {
    const SetEntry& s = db_global.set_table[set];
    for (int32_t m = 0; m < s.member_count; ++m) {
        if (db_global.member_table[s.members + m].record == record) return true;
    }
    return false;
}

// Appends child to the parent's null-terminated successor array and sets the link back from child
// to parent. The array has no stored length, so it is counted and rebuilt one longer on each call;
// order of insertion is kept.
int add_successor(PathStep* parent, PathStep* child) {
    int32_t n = 0;
    while (parent->successors != nullptr && parent->successors[n] != nullptr) ++n;
    // Room for the n old pointers, the new one and the terminator: two successors need four slots.
    // The last slot is not written here, so the count above relies on zeroed memory.
    auto** list =
        static_cast<PathStep**>(q_calloc(static_cast<std::size_t>(n) + 2, sizeof(PathStep*)));
    // Nothing has been changed yet, so on failure the parent keeps its old list and the child
    // stays unlinked.
    if (list == nullptr) return act_fail(kErrNoMemory, child->position);
    for (int32_t i = 0; i < n; ++i) list[i] = parent->successors[i];
    list[n] = child;
    if (parent->successors != nullptr) q_free(parent->successors);
    parent->successors = list;
    child->previous = parent;
    return 0;
}

// Resolves a record name and appends its number to the list in qactstate, which qact400 later
// turns into a step. An unknown name or a full list fails at the position of that name; a name
// given twice is entered twice.
int add_record(const QqValue* name) {
    const int32_t record = qrecord_by_name(name->name);
    if (record < 0) return act_fail(kErrRecordName, name->pos);
    ActionState& a = qactstate;
    if (a.record_count >= kMaxRecordList) return act_fail(kErrPath, name->pos);
    a.record_list[a.record_count++] = record;
    return 0;
}

}  // namespace

// Begins a new record list, discarding the count of the previous one, and keeps the position of
// the first name for errors reported while the step is built. Further names are added by qact420.
int qact410(const QqValue* name) {
    qactstate.record_count = 0;
    qactstate.record_list_pos = name->pos;
    return add_record(name);
}

int qact420(const QqValue* name) {
    return add_record(name);
}

// Builds one path step from the collected record list and appends it to the chain of steps in
// qactstate. The list must hold at least one record, since its first entry gives the step's
// database and record type. out->ptr stays null until everything has succeeded.
int qact400(const QqValue* occurrence, QqValue* out) {
    ActionState& a = qactstate;
    out->ptr = nullptr;
    out->sval = nullptr;
    out->pos = a.record_list_pos;
    auto* step = static_cast<PathStep*>(q_calloc(1, sizeof(PathStep)));
    if (step == nullptr) return act_fail(kErrNoMemory, a.record_list_pos);
    // Enter the step first so that a failure below releases it with the rest of the path.
    if (a.steps_last != nullptr) {
        a.steps_last->next = step;
    } else {
        a.steps_first = step;
    }
    a.steps_last = step;
    step->state = kStepRoot;
    step->kind = kStepRoot;
    step->position = a.record_list_pos;
    step->database = database_of(a.record_list[0]);
    step->record_type = a.record_list[0];
    // Only a list of two or more is copied; for a single record record_list stays null, which is
    // how qact390 tells the two cases apart.
    if (a.record_count > 1) {
        step->count = a.record_count;
        step->record_list = static_cast<int32_t*>(
            q_calloc(static_cast<std::size_t>(a.record_count), sizeof(int32_t)));
        if (step->record_list == nullptr) return act_fail(kErrNoMemory, a.record_list_pos);
        std::memcpy(step->record_list, a.record_list,
                    sizeof(int32_t) * static_cast<std::size_t>(a.record_count));
    }
    if (occurrence != nullptr) {
        step->occurrence = q_strdup(occurrence->name);
        if (step->occurrence == nullptr) return act_fail(kErrNoMemory, occurrence->pos);
    }
    out->ptr = step;
    return 0;
}

// Decides how a step is reached from the one before it. The name is tried as a set first and as a
// field only if no set has it; a qualifier rules out the set, because only fields are qualified.
// The outcome is stored in kind and link, and the meaning of link depends on kind: a set number or
// a field index.
int qact390(QqValue* step_value, int navigation, const QqValue* qualifier, const QqValue* name) {
    auto* step = static_cast<PathStep*>(step_value->ptr);
    const int32_t pos = name->pos;
    step->position = pos;
    const bool several = step->record_list != nullptr && step->count > 1;
    const int32_t set = qualifier == nullptr ? qset_by_name(name->name) : -1;
    if (set >= 0) {
        step->link = set;
        const int32_t owner = db_global.set_table[set].owner;
        // A list of record types can be reached only as members, and every one of them must belong
        // to the set. The count from qact400 stays as the length of the list.
        if (several) {
            if (navigation == TK_OWNER) return act_fail(kErrNotInSet, pos);
            for (int32_t i = 0; i < step->count; ++i) {
                if (!set_has_member(set, step->record_list[i])) return act_fail(kErrNotInSet, pos);
            }
            step->kind = kStepMember;
            return 0;
        }
        const bool is_owner = step->record_type == owner;
        const bool is_member = set_has_member(set, step->record_type);
        if (navigation == TK_OWNER) {
            if (!is_owner) return act_fail(kErrNotInSet, pos);
            step->kind = kStepOwner;
        } else if (navigation == TK_MEMBER) {
            if (!is_member) return act_fail(kErrNotInSet, pos);
            step->kind = kStepMember;
        } else if (is_member) {
            step->kind = kStepMember;
        } else if (is_owner) {
            step->kind = kStepOwner;
        } else {
            return act_fail(kErrNotInSet, pos);
        }
        // One record type here, matching the list length that count holds for a step with several.
        if (step->kind == kStepMember) step->count = 1;
        return 0;
    }
    // Address fields and foreign keys lead to a single record type, so a list is accepted only
    // through a set.
    if (several) return act_fail(kErrSetOrField, pos);
    FieldNameEntry* entry = nullptr;
    FieldQualifier* element = nullptr;
    if (qfindfld(name->name, qualifier != nullptr ? qualifier->name : nullptr, &entry, &element) !=
            0 ||
        entry == nullptr) {
        return act_fail(kErrSetOrField, pos);
    }
    // A name defined by an expression holds no address and names no key.
    if (entry->field_index < 0) return act_fail(kErrNoForeignKey, pos);
    const FieldEntry& field = db_global.field_table[entry->field_index];
    if (field.type == 'd') {
        step->kind = kStepAddress;
        step->link = entry->field_index;
        return 0;
    }
    const FieldDefinition* def = entry->definition;
    // The foreign_key of the definition is the index of the primary key field, negative when there
    // is none. That field must belong to the step's own record type, or the key would lead to
    // another record.
    if (def != nullptr && def->foreign_key >= 0) {
        const int32_t primary = def->foreign_key;
        if (primary >= qcatalog.qsize_fd ||
            db_global.field_table[primary].record != step->record_type)
            return act_fail(kErrNoPrimaryKey, pos);
        step->kind = kStepForeign;
        step->link = entry->field_index;
        // For a foreign key step count holds the index of the primary key field, not a number of
        // records.
        step->count = primary;
        return 0;
    }
    return act_fail(kErrNoForeignKey, pos);
}

// Hangs the new step below the end of the path and returns it as the new end, so the next step
// continues from it.
int qact375(QqValue* path, QqValue* step, QqValue* out) {
    auto* parent = static_cast<PathStep*>(path->ptr);
    auto* child = static_cast<PathStep*>(step->ptr);
    out->sval = nullptr;
    if (const int status = add_successor(parent, child); status != 0) return status;
    out->ptr = child;
    return 0;
}

// Adds the new step beside the end of the path, under the same parent: if A leads to B, adding C
// gives A the successors B and C, and the path goes on from C.
int qact380(QqValue* path, QqValue* step, QqValue* out) {
    auto* last = static_cast<PathStep*>(path->ptr);
    auto* child = static_cast<PathStep*>(step->ptr);
    out->sval = nullptr;
    // The first step has no parent under which a second branch could be placed.
    if (last->previous == nullptr) return act_fail(kErrPath, child->position);
    if (const int status = add_successor(last->previous, child); status != 0) return status;
    out->ptr = child;
    return 0;
}

// While a path is being built its value points to the last step; following previous to the top
// gives the first one, from which the whole tree can be reached.
int qact370(QqValue* path, QqValue* out) {
    auto* step = static_cast<PathStep*>(path->ptr);
    while (step->previous != nullptr) step = step->previous;
    out->ptr = step;
    out->sval = nullptr;
    return 0;
}

// Fills in name, path and position but leaves view->sval alone, which is where qact_addview
// expects the view's text.
void qact_viewname(QqValue* view, const QqValue* name, const QqValue* path) {
    std::memcpy(view->name, name->name, sizeof view->name);
    view->ptr = path->ptr;
    view->pos = name->pos;
}

int qact_addview(QqValue* view) {
    char* text = view->sval;
    // The text is taken out of the value so that it has one owner here; both the early failure and
    // the normal way out drop it.
    view->sval = nullptr;
    ActionState& a = qactstate;
    PathStep* first = a.steps_first;
    if (first == nullptr) {
        qdrop_text(text);
        return act_fail(kErrPath, view->pos);
    }
    // A first step through a set of which it is a member stays a member step: it reads the
    // members of the set's current owner (the system record for a set the system owns). Any
    // other first step has no record before it to be reached from (the owner of a member, the
    // target of a link field): it scans its record type's file.
    if (first->kind != kStepMember) {
        first->kind = kStepRoot;
        // For a root step link is the file to scan, replacing the set or field that qact390 may
        // have stored.
        first->link = db_global.record_table[first->record_type].file;
        first->count = 0;
    }
    // The steps are detached before the hand-over to qaddrel, so a later release of the path in
    // qactstate cannot reach them.
    a.steps_first = nullptr;
    a.steps_last = nullptr;
    const int status = qaddrel(view->name, text, first);
    qdrop_text(text);
    if (status != 0) {
        q_status = status;
        return status;
    }
    // Success returns 0, while q_status carries kStatusView to say what kind of statement was
    // completed.
    q_status = kStatusView;
    return 0;
}
