// Groups gathered in memory; see group_table.h.
#include "query/group_table.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "engine/io/db_global.h"
#include "engine/store/key_compare.h"
#include "eval/expr_eval.h"
#include "query/catalogue.h"
#include "query/group_file.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"

GroupTable qgrouptable;

namespace {

DbGlobal& g() {
    return db_global;
}

// Whether the planned select (qgrouping 1, its first step a key scan on the group field's key)
// may read its rows in slot order and gather the groups in memory.
bool groups_gatherable() {
    const PathStep* first = qcatalog.qcurrel;
    if (qplan.qgrouping != 1 || first == nullptr || first->next != nullptr ||
        first->kind != kStepKeyScan || first->key_condition != nullptr)
        return false;
    if (qquery.qgroup_count != 1 || qquery.qhaving != nullptr || qquery.qcalcdist) return false;
    const int32_t key = first->link;
    if (key < 0 || key >= g().size_fd) return false;
    const FieldEntry& kf = g().field_table[key];
    // The key's entries of one value must come in address order: a plain key stored for every
    // record (not optional, not compound), with the byte order of its values (no collation).
    if (kf.type == COMKEY || kf.key == NOKEY || (kf.flags & OPTKEY_MASK) != 0 ||
        kf.record != first->record_type)
        return false;
    if (kf.type == 'c' && g().ctbl_active) return false;
    const int32_t column = qcatalog.qgroup_list[0];
    if (column < 0 || column >= qquery.qcol_count) return false;
    const SelectColumn& col = qcatalog.qcol_list[column];
    const ExprTerm* term = col.expr.term();
    if (term == nullptr || term->kind != kTermField || term->sign == '-' ||
        term->field == nullptr || term->field->field_index != key)
        return false;
    const FieldDefinition* def = term->field->definition;
    if (def != nullptr && def->expr_kind != ' ' && def->expr != nullptr) return false;
    // The group value must keep the whole field, so that equal group values are equal fields.
    const std::vector<GroupPart>& parts = qgroupstate.parts;
    if (parts.size() != 1 || (kf.type == 'c' && parts[0].length < kf.length)) return false;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) {
        const ExprTerm* t = r->term;
        if (t == nullptr || t->distinct ||
            (t->func != kCalcCount && t->func != kCalcSum && t->func != kCalcAvg))
            return false;
    }
    return true;
}

std::size_t calc_count() {
    std::size_t n = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) ++n;
    return n;
}

void save_calcs(std::vector<CalcState>& into) {
    std::size_t i = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) into[i++] = r->term->calc;
}

void load_calcs(const std::vector<CalcState>& from) {
    std::size_t i = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) r->term->calc = from[i++];
}

}  // namespace

int qgather_groups() {
    GroupTable& t = qgrouptable;
    t.groups.clear();
    t.order.clear();
    t.next = 0;
    t.bytes = 0;
    if (!groups_gatherable()) return q_status = 0;
    PathStep* first = qcatalog.qcurrel;
    const int32_t key = first->link;
    t.key_field = key;
    const std::size_t calcs = calc_count();
    const std::size_t keylen = static_cast<std::size_t>(group_key_bytes());
    std::vector<unsigned char> value(keylen);
    std::unordered_map<std::string, uint32_t> index;

    // The scan: the first step reads the record type in slot order.
    first->kind = kStepRoot;
    if (qrun_init() != 0) return q_status = kErrNoMemory;
    int st = 0;
    bool fits = true;
    while ((st = next_vrow()) == 0) {
        std::fill(value.begin(), value.end(), 0);
        if ((st = encode_group(value.data())) != 0) break;
        auto [at, fresh] =
            index.try_emplace(std::string(reinterpret_cast<const char*>(value.data()), keylen),
                              static_cast<uint32_t>(t.groups.size()));
        if (fresh) {
            t.groups.emplace_back();
            t.groups.back().calcs.resize(calcs);
            qcalcreset_all();
        } else {
            load_calcs(t.groups[at->second].calcs);
        }
        if ((st = qevaluate()) != 0) break;
        GroupTableEntry& e = t.groups[at->second];
        save_calcs(e.calcs);
        const StepRun& r = qrun.steps.front();
        e.record.assign(r.record.begin(), r.record.end());
        e.dba = first->current_record;
        if (fresh) {
            t.bytes += sizeof e + e.record.size() + calcs * sizeof(CalcState) + 2 * keylen + 64;
            if (t.bytes > t.memory_budget) {
                fits = false;
                break;
            }
        }
    }
    if (st != 0 && st != kNoMoreRows) return q_status = st;
    if (!fits) {
        // Too many groups: back to the key scan, from the start.
        t.groups.clear();
        t.groups.shrink_to_fit();
        index.clear();
        const int32_t sorting = qplan.qsorting;
        const char dir = qkeyaccess.scandir;
        qscaninit(key, 'a');
        qplan.qsorting = sorting;
        qkeyaccess.scandir = dir;
        qcalcreset_all();
        if (qrun_init() != 0) return q_status = kErrNoMemory;
        return q_status = 0;
    }
    // The key's order: the field values compared as the key compares them.
    const int32_t offset = g().field_table[key].offset;
    t.order.resize(t.groups.size());
    for (std::size_t i = 0; i < t.order.size(); ++i) t.order[i] = static_cast<uint32_t>(i);
    std::sort(t.order.begin(), t.order.end(), [&](uint32_t a, uint32_t b) {
        return fldcmp(key, t.groups[a].record.data() + offset, t.groups[b].record.data() + offset) <
               0;
    });
    qplan.qgrouping = 3;
    return q_status = 0;
}

int next_gathered_group() {
    GroupTable& t = qgrouptable;
    if (session_state.qbreak || t.next >= t.order.size()) return q_status = kNoMoreRows;
    GroupTableEntry& e = t.groups[t.order[t.next++]];
    StepRun& r = qrun.steps.front();
    PathStep* step = r.step;
    if (qsetdb(step->database) != 0) return q_status = kErrDatabaseNumber;
    r.record.assign(e.record.begin(), e.record.end());
    step->current_record = e.dba;
    r.bound_rec = -1;
    if (const int st = qgetfields(r.record.data(), step->occurrence); st != 0) return q_status = st;
    load_calcs(e.calcs);
    // The columns of the group's last row with its calculations, folded already.
    expr_eval_state.fold_calcs = 0;
    const int st = qevaluate();
    expr_eval_state.fold_calcs = 1;
    if (st != 0) return q_status = st;
    ++qgroupstate.delivered;
    return q_status = 0;
}

void qgroup_table_reset() {
    GroupTable& t = qgrouptable;
    const std::size_t budget = t.memory_budget;
    t = GroupTable{};
    t.memory_budget = budget;
}
