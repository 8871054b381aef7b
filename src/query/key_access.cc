// Choosing a key of the first record type that delivers a field (or a list of fields) in order.
#include "query/key_access.h"

#include "engine/io/db_global.h"
#include "kestrune.h"
#include "query/catalogue.h"
#include "query/plan.h"

KeyAccessState qkeyaccess;
PlanState qplan;

namespace {

bool usable(const FieldEntry& f) {
    return qkeyaccess.quseoptkey != 0 || (f.flags & OPTKEY_MASK) == 0;
}

bool is_key(const FieldEntry& f) {
    return f.key != NOKEY && usable(f);
}

// Whether step s reads the members of a set owned by the system record: every record of its
// one record type, as a scan of the type's file does.
bool system_set_members(const PathStep* s) {
    if (s->kind != kStepMember || s->previous != nullptr || s->record_list != nullptr ||
        s->link < 0 || s->link >= db_global.size_st)
        return false;
    const int32_t owner = db_global.set_table[s->link].owner;
    return owner >= 0 && owner < db_global.size_rt && db_global.record_table[owner].fields == -1;
}

// The first step of the path when a key scan may take its place: a scan of its record type's
// file (or a key scan already), or the members of a set owned by the system record. Any other
// first step through a set reads only the members (or the owner) the set gives, which no key of
// the record type can deliver.
PathStep* first_step() {
    PathStep* step = qcatalog.qcurrel;
    if (step == nullptr) return nullptr;
    if (step->kind != kStepRoot && step->kind != kStepKeyScan && !system_set_members(step))
        return nullptr;
    return step;
}

bool valid_field(int32_t field) {
    return field >= 0 && field < db_global.size_fd;
}

// The key-table range [first, end) of the database holding record type rec.
void key_range(int32_t rec, int* first, int* end) {
    *first = 0;
    *end = db_global.size_kt;
    for (int dbn = 0; dbn < db_global.no_of_dbs; ++dbn) {
        const DbTableEntry& db = db_global.db_table[dbn];
        if (rec >= db.rt_offset && rec < db.rt_offset + db.Size_rt) {
            *first = db.kt_offset;
            *end = db.kt_offset + db.Size_kt;
            return;
        }
    }
}

// Number of components of compound key field key, starting at its first KeyEntry.
int components(int32_t key, int first_entry) {
    int n = 0;
    for (int k = first_entry; k < db_global.size_kt && db_global.key_table[k].key == key; ++k) ++n;
    return n;
}

bool descending(int16_t sort) {
    return sort == 'd' || sort == 'D';
}

}  // namespace

int32_t qkeychk(int32_t field) {
    const PathStep* step = first_step();
    if (step == nullptr || !valid_field(field)) return -1;
    const FieldEntry* ft = db_global.field_table;
    if (ft[field].record != step->record_type) return -1;
    // An optional key that may not drive a scan can still lead a key group or a compound key.
    if (ft[field].key != NOKEY && usable(ft[field])) return field;
    if ((ft[field].flags & STRUCTFLD) != 0 && field > 0 && ft[field - 1].type == GROUPED &&
        is_key(ft[field - 1]))
        return field - 1;
    int first, end;
    key_range(step->record_type, &first, &end);
    for (int k = first; k < end; ++k) {
        const KeyEntry& e = db_global.key_table[k];
        if (e.field != field || !valid_field(e.key)) continue;
        const FieldEntry& key = ft[e.key];
        if (key.offset != k || !usable(key)) continue;  // not the first component, or optional
        qkeyaccess.scanorder = descending(e.sort) ? 'd' : 'a';
        return e.key;
    }
    return -1;
}

bool qkey_first_descending(int32_t key) {
    if (!valid_field(key) || db_global.field_table[key].type != COMKEY) return false;
    const int32_t entry = db_global.field_table[key].offset;
    if (entry < 0 || entry >= db_global.size_kt) return false;
    return descending(db_global.key_table[entry].sort);
}

int32_t ck_com_key(const int32_t* fields, int count, int direction_flag) {
    const PathStep* step = first_step();
    if (step == nullptr || fields == nullptr || count <= 0) return -1;
    const FieldEntry* ft = db_global.field_table;
    auto field_of = [&](int i) { return fields[i] < 0 ? ~fields[i] : fields[i]; };
    auto is_desc = [&](int i) { return fields[i] < 0; };
    const int32_t f0 = field_of(0);
    if (!valid_field(f0)) return -1;

    // 1. A key group: named itself (its members follow in the list) or through its first member.
    int32_t group = -1;
    int member_start = 0;
    if (ft[f0].type == GROUPED && is_key(ft[f0])) {
        group = f0;
        member_start = 1;
    } else if ((ft[f0].flags & STRUCTFLD) != 0 && f0 > 0 && ft[f0 - 1].type == GROUPED &&
               is_key(ft[f0 - 1])) {
        group = f0 - 1;
    }
    if (group >= 0) {
        if (ft[group].record != step->record_type) return -1;
        for (int i = member_start; i < count; ++i) {
            const int32_t f = field_of(i);
            const int32_t expected = group + 1 + (i - member_start);
            if (f != expected || !valid_field(f) || (ft[f].flags & STRUCTFLD) == 0 ||
                ft[f].record != step->record_type)
                return -1;
            if (direction_flag && is_desc(i) != is_desc(0)) return -1;
        }
        if (direction_flag && is_desc(0)) {
            qkeyaccess.scanorder = 'd';
            qkeyaccess.scandir = 'p';
        }
        return group;
    }

    // 2. A compound key whose leading components are the listed fields.
    if (ft[f0].record != step->record_type) return -1;
    int first, end;
    key_range(step->record_type, &first, &end);
    for (int k = first; k < end; ++k) {
        const KeyEntry& e = db_global.key_table[k];
        if (e.field != f0 || !valid_field(e.key)) continue;
        const FieldEntry& key = ft[e.key];
        if (key.offset != k || !usable(key)) continue;
        if (components(e.key, k) < count) continue;
        bool match = true;
        // The walk direction relative to the stored order must be the same for every component.
        const bool flip = descending(e.sort) != is_desc(0);
        for (int i = 1; i < count && match; ++i) {
            const KeyEntry& c = db_global.key_table[k + i];
            if (c.field != field_of(i))
                match = false;
            else if (direction_flag && (descending(c.sort) != is_desc(i)) != flip)
                match = false;
        }
        if (!match) continue;
        if (direction_flag) {
            qkeyaccess.scanorder = is_desc(0) ? 'd' : 'a';
            qkeyaccess.scandir = flip ? 'p' : 'n';
        }
        return e.key;
    }

    // 3. A single plain key field.
    if (count == 1 && ft[f0].key != NOKEY && ft[f0].type != COMKEY && usable(ft[f0])) {
        if (direction_flag && is_desc(0)) {
            qkeyaccess.scanorder = 'd';
            qkeyaccess.scandir = 'p';
        }
        return f0;
    }
    return -1;
}

void qscaninit(int32_t key_field, char order) {
    PathStep* step = first_step();
    if (step == nullptr) return;
    step->kind = kStepKeyScan;
    step->link = key_field;
    qkeyaccess.scanorder = order;
    qkeyaccess.scandir = order == 'a' ? 'n' : 'p';
    qkeyaccess.firstkey = 1;
    qplan.qsorting = 0;
}

extern "C" void q_lockcount(int32_t n) {
    qkeyaccess.qlock_limit = n >= 0 ? n : 0;
}
