// The group work file; see group_file.h.
#include "query/group_file.h"

#include <cstring>
#include <string>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/values.h"
#include "engine/io/db_global.h"
#include "engine/store/key_index.h"
#include "engine/store/records.h"
#include "eval/cond_eval.h"
#include "eval/expr_eval.h"
#include "query/catalogue.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/work_records.h"

GroupState qgroupstate;

namespace {

DbGlobal& g() {
    return db_global;
}

// The layout of the group column values in a key (also used to compare the rows of a key scan).
bool layout_group_parts() {
    qgroupstate.parts.clear();
    int32_t offset = 0;
    for (int32_t i = 0; i < qquery.qgroup_count; ++i) {
        const int32_t column = qcatalog.qgroup_list[i];
        if (column < 0 || column >= qquery.qcol_count) return false;
        const SelectColumn& col = qcatalog.qcol_list[column];
        GroupPart part{};
        field_shape(col.format.type, col.format.width, &part.type, &part.length);
        part.offset = offset;
        offset += part.length;
        qgroupstate.parts.push_back(part);
    }
    return true;
}

}  // namespace

int32_t group_key_bytes() {
    int32_t n = 0;
    for (const GroupPart& p : qgroupstate.parts) n += p.length;
    return n;
}

// The group column values of the row whose fields are bound, encoded as in the group key, into
// out (which must hold group_key_bytes()).
int encode_group(unsigned char* out) {
    for (std::size_t i = 0; i < qgroupstate.parts.size(); ++i) {
        const GroupPart& part = qgroupstate.parts[i];
        SelectColumn& col = qcatalog.qcol_list[qcatalog.qgroup_list[i]];
        QueryValue v{};
        const int st = expr_eval(col.expr, &v);
        if (st != 0) {
            (void)qvstrfree(&v);
            return st;
        }
        FieldEntry fe{};
        fe.type = part.type;
        fe.length = static_cast<int16_t>(part.length);
        store_value(fe, v, out + part.offset);
        (void)qvstrfree(&v);
    }
    return 0;
}

namespace {

// Texts of the columns that point into record buffers are copied, so that the values survive
// the reading of the next row (the first row of the next group).
void keep_column_texts() {
    GroupState& gs = qgroupstate;
    if (gs.old_text.size() < static_cast<std::size_t>(qquery.qcol_count))
        gs.old_text.resize(static_cast<std::size_t>(qquery.qcol_count));
    for (int32_t i = 0; i < qquery.qcol_count; ++i) {
        QueryValue& v = qcatalog.qcol_list[i].value;
        if (v.type != kValText || v.value.sval == nullptr || v.storage == kStoreOwned ||
            v.storage == kStoreLiteral)
            continue;
        std::vector<char>& keep = gs.old_text[static_cast<std::size_t>(i)];
        const std::size_t n = std::strlen(v.value.sval);
        if (keep.data() == v.value.sval) continue;
        keep.assign(v.value.sval, v.value.sval + n + 1);
        v.value.sval = keep.data();
        v.capacity = static_cast<int32_t>(n + 1);
        v.storage = kStoreField;
    }
}

// The having condition over the open group as it stands after its latest row (the group's
// column values and calculations, the fields of that row): 1 it holds, 0 not, or an error
// (negative).
int having_holds() {
    if (qquery.qhaving == nullptr) return 1;
    expr_eval_state.fold_calcs = 0;
    const int truth = qcondeval(qquery.qhaving);
    expr_eval_state.fold_calcs = 1;
    if (q_status != 0) return -q_status;
    return truth == 1 ? 1 : 0;
}

// The argument term of the first DISTINCT calculation of the select (the list is newest first).
ExprTerm* distinct_argument() {
    ExprTerm* found = nullptr;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next)
        if (r->term != nullptr && r->term->distinct) found = r->term->arg.term();
    return found;
}

// Whether the current row repeats the DISTINCT argument of the previous row of its group; the
// argument of this row is remembered.
// A missing argument (a path row without that record) is no repeat and is not remembered: its
// cleared bytes sort among the zeros of the key, and a present 0 after it is still new.
bool repeats_argument(bool same_group) {
    GroupState& gs = qgroupstate;
    if (!same_group) gs.dist_old_present = 0;
    const char* now = gs.dist_arg->qualifier != nullptr ? gs.dist_arg->qualifier->address : nullptr;
    if (now == nullptr) return false;
    std::vector<unsigned char> current(gs.dist_old.size(), 0);
    std::memcpy(current.data(), now, current.size());
    const bool repeat = gs.dist_old_present != 0 && current == gs.dist_old;
    gs.dist_old.swap(current);
    gs.dist_old_present = 1;
    return repeat;
}

// Whether the current row's argument of DISTINCT calculation d (not the key's DISTINCT field)
// was met before in the open group; it is remembered. A missing argument is no repeat (the
// calculation passes over it anyway).
bool seen_in_group(DistinctCalc* d, bool same_group) {
    if (!same_group) d->seen.clear();
    const ExprTerm* arg = d->term->arg.term();
    const char* now = arg->qualifier != nullptr ? arg->qualifier->address : nullptr;
    if (now == nullptr) return false;
    const FieldEntry& fe = g().field_table[arg->field->field_index];
    std::size_t n = fe.length > 0 ? static_cast<std::size_t>(fe.length) : 0;
    if (fe.type == 'c') n = strnlen(now, n);  // bytes after the text's end do not count
    return !d->seen.emplace(now, n).second;
}

}  // namespace

int qinitgrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    gs = GroupState{};
    if (!layout_group_parts()) return q_status = kErrTooManyFields;
    const int32_t rec = c.qgrecno;
    const int32_t key = c.qgkeyfno;
    RecordEntry& re = g().record_table[rec];
    re.length = RECHDRSIZE;
    re.data = RECHDRSIZE;
    re.fields = 0;
    re.flags = static_cast<int16_t>(re.flags & ~TIMESTAMPED);
    int32_t field = c.qgf00fno;
    const int32_t last = c.qgf00fno + c.qcol_max;

    // Several steps: a copy of every referenced field.
    if (qplan.qmultirecs) {
        for (int32_t j = 0; j < qquery.qfld_count; ++j) {
            const ExprTerm* term = c.qfld_list[j];
            const int32_t f =
                term != nullptr && term->field != nullptr ? term->field->field_index : -1;
            if (field >= last) return q_status = kErrTooManyFields;
            const FieldEntry& src = f >= 0 ? g().field_table[f] : FieldEntry{};
            if (f < 0 || src.length <= 0 || re.length + src.length > INT16_MAX)
                return q_status = kErrRecordTooBig;
            FieldEntry& fe = g().field_table[field];
            fe = src;
            fe.key = NOKEY;
            fe.offset = re.length;
            fe.record = static_cast<int16_t>(rec);
            fe.flags = static_cast<uint16_t>(src.flags & UNSIGNEDFLD);
            re.length = static_cast<int16_t>(re.length + src.length);
            re.fields = static_cast<int16_t>(re.fields + 1);
            ++field;
        }
        gs.refs = qquery.qfld_count;
    }

    // One field per group column, each a key component.
    FieldEntry& kf = g().field_table[key];
    const int32_t first_entry = kf.offset;
    int32_t key_length = 0;
    int32_t used = 0;
    for (const GroupPart& part : qgroupstate.parts) {
        if (field >= last) return q_status = kErrTooManyFields;
        if (!fld_setup(field, part.type, part.length, rec)) return q_status = kErrRecordTooBig;
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = 'a';
        key_length += part.length;
        ++used;
        ++field;
    }
    if (qquery.qcalcdist) {
        // The argument of the DISTINCT calculation: a copy of its field as the last component.
        ExprTerm* arg = distinct_argument();
        const int32_t f = arg != nullptr && arg->field != nullptr ? arg->field->field_index : -1;
        if (f < 0) return q_status = kErrDistinctArg;
        if (field >= last) return q_status = kErrTooManyFields;
        const FieldEntry& src = g().field_table[f];
        if (src.length <= 0 || re.length + src.length > INT16_MAX)
            return q_status = kErrRecordTooBig;
        FieldEntry& fe = g().field_table[field];
        fe = src;
        fe.key = NOKEY;
        fe.offset = re.length;
        fe.record = static_cast<int16_t>(rec);
        fe.flags = static_cast<uint16_t>(src.flags & UNSIGNEDFLD);
        re.length = static_cast<int16_t>(re.length + src.length);
        re.fields = static_cast<int16_t>(re.fields + 1);
        KeyEntry& ke = g().key_table[first_entry + used];
        ke.key = static_cast<int16_t>(key);
        ke.field = static_cast<int16_t>(field);
        ke.offset = static_cast<int16_t>(key_length);
        ke.sort = 'a';
        key_length += src.length;
        ++used;
        gs.dist_arg = arg;
        gs.dist_length = src.length;
        for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) {
            ExprTerm* t = r->term;
            if (t == nullptr || !t->distinct ||
                (t->func != kCalcCount && t->func != kCalcSum && t->func != kCalcAvg))
                continue;
            const ExprTerm* a = t->arg.term();
            if (a == nullptr || a->kind != kTermField || a->field == nullptr ||
                a->field->field_index < 0)
                return q_status = kErrDistinctArg;
            DistinctCalc d;
            d.term = t;
            d.in_key = a->field->field_index == f && a->qualifier == arg->qualifier ? 1 : 0;
            gs.dist_calcs.push_back(std::move(d));
        }
        gs.dist_old.assign(static_cast<std::size_t>(src.length), 0);
    }
    for (int32_t i = used; i < c.qcol_max; ++i) g().key_table[first_entry + i].key = -1;
    if (key_length <= 0 || key_length > INT16_MAX) return q_status = kErrRecordTooBig;
    kf.length = static_cast<int16_t>(key_length);
    gs.key_length = key_length;
    gs.null_flags = re.length;
    if (re.length + gs.refs > INT16_MAX) return q_status = kErrRecordTooBig;
    re.length = static_cast<int16_t>(re.length + gs.refs);

    FileEntry& data = g().file_table[re.file];
    FileEntry& keys = g().file_table[kf.keyfile];
    const int32_t data_slot = even(re.length);
    const int32_t key_slot = even(key_length) + kKeySlotOverhead;
    if (qplan.qmultirecs && data_slot > data.page_size - kDataPageOverhead)
        return q_status = kErrRecordTooBig;
    if (key_slot * kKeyMinSlots > keys.page_size - kKeyPageOverhead)
        return q_status = kErrRecordTooBig;
    if (data_slot <= data.page_size - kDataPageOverhead) {
        data.slot_size = static_cast<int16_t>(data_slot);
        data.slots = static_cast<int16_t>((data.page_size - kDataPageOverhead) / data_slot);
    }
    keys.slot_size = static_cast<int16_t>(key_slot);
    keys.slots = static_cast<int16_t>((keys.page_size - kKeyPageOverhead) / key_slot);
    try {
        gs.qgbuf.assign(static_cast<std::size_t>(data_slot), 0);
        gs.newkey.assign(static_cast<std::size_t>(key_length), 0);
        gs.oldkey.assign(static_cast<std::size_t>(key_length), 0);
    } catch (const std::bad_alloc&) {
        return q_status = kErrNoMemory;
    }
    if (qplan.qmultirecs) {
        if (const int st = recreate_file(kGroupDataFile); st != 0) return q_status = st;
    }
    if (const int st = recreate_file(kGroupKeyFile); st != 0) return q_status = st;
    gs.firstgrp = 1;
    return q_status = 0;
}

int qgroup_keyscan() {
    GroupState& gs = qgroupstate;
    gs = GroupState{};
    if (!layout_group_parts()) return q_status = kErrTooManyFields;
    gs.newkey.assign(static_cast<std::size_t>(group_key_bytes()), 0);
    gs.oldkey.assign(gs.newkey.size(), 0);
    return q_status = 0;
}

int qentergrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR dba = 0;
    if (!qplan.qmultirecs) {
        if (qrun.steps.empty()) return q_status = kNoMoreRows;
        dba = qrun.steps.front().step->current_record;
    }
    std::memset(gs.qgbuf.data(), 0, gs.qgbuf.size());
    // The group column values, then (several steps) the data of every referenced field.
    const FieldEntry& first = g().field_table[c.qgf00fno + gs.refs];
    if (const int st = encode_group(gs.qgbuf.data() + first.offset); st != 0) return q_status = st;
    for (int32_t j = 0; j < gs.refs; ++j) {
        const ExprTerm* term = c.qfld_list[j];
        const FieldEntry& fe = g().field_table[c.qgf00fno + j];
        const char* from = term->qualifier != nullptr ? term->qualifier->address : nullptr;
        if (from == nullptr)
            gs.qgbuf[static_cast<std::size_t>(gs.null_flags + j)] = kMissing;
        else
            std::memcpy(gs.qgbuf.data() + fe.offset, from, static_cast<std::size_t>(fe.length));
    }
    if (gs.dist_arg != nullptr) {
        const FieldEntry& fe =
            g().field_table[c.qgf00fno + gs.refs + static_cast<int32_t>(qgroupstate.parts.size())];
        const char* from =
            gs.dist_arg->qualifier != nullptr ? gs.dist_arg->qualifier->address : nullptr;
        if (from != nullptr)
            std::memcpy(gs.qgbuf.data() + fe.offset, from, static_cast<std::size_t>(fe.length));
    }
    if (qsetdb(work_db()) != 0) return q_status = kErrDatabaseNumber;
    if (qplan.qmultirecs && write_work_record(c.qgruprec, gs.qgbuf, &dba) != 0)
        return q_status = db_status;
    if (key_bldcom(c.qgkeyfno, gs.qgbuf.data(), gs.newkey.data(), true) != 0)
        return q_status = db_status;
    if (key_insert(c.qgkeyfno, gs.newkey.data(), dba) != 0) return q_status = db_status;
    return q_status = 0;
}

int qnextgrp() {
    GroupState& gs = qgroupstate;
    const CatalogueState& c = qcatalog;
    DB_ADDR dba = 0;
    if (next_work_entry(c.qgkeyfno, &gs.firstgrp, &dba) != 0) return q_status;
    if (qplan.qmultirecs) {
        unsigned char* slot = nullptr;
        if (r_read_nolock(dba, &slot) != 0) return q_status = db_status;
        std::memcpy(gs.qgbuf.data(), slot, gs.qgbuf.size());
        for (int32_t j = 0; j < gs.refs; ++j) {
            ExprTerm* term = c.qfld_list[j];
            if (term->qualifier == nullptr) continue;
            const FieldEntry& fe = g().field_table[c.qgf00fno + j];
            const bool missing = gs.qgbuf[static_cast<std::size_t>(gs.null_flags + j)] == kMissing;
            term->qualifier->address =
                missing ? nullptr : reinterpret_cast<const char*>(gs.qgbuf.data() + fe.offset);
        }
        return q_status = 0;
    }
    StepRun& r = qrun.steps.front();
    PathStep* step = r.step;
    if (qsetdb(step->database) != 0) return q_status = kErrDatabaseNumber;
    if (const int st = reread_source(dba, &r.record); st != 0) return q_status = st;
    step->current_record = dba;
    return q_status = qgetfields(r.record.data(), step->occurrence);
}

int next_grow() {
    GroupState& gs = qgroupstate;
    if (gs.done) return q_status = kNoMoreRows;
    const std::size_t keylen = static_cast<std::size_t>(group_key_bytes());
    if (gs.newkey.size() < keylen || gs.oldkey.size() < keylen) return q_status = kNoMoreRows;
    for (;;) {
        if (!gs.pending) {
            const int st = qplan.qgrouping == 2 ? qnextgrp() : next_vrow();
            if (st == kNoMoreRows) {
                gs.done = 1;
                if (!gs.started && !session_state.qbreak && qquery.qgroup_count == 0 &&
                    gs.delivered == 0) {
                    // Calculations over no rows at all still give their one row.
                    qcalcreset_all();
                    expr_eval_state.fold_calcs = 0;
                    const int e = qevaluate();
                    expr_eval_state.fold_calcs = 1;
                    if (e != 0) return q_status = e;
                    gs.delivered = 1;
                    return q_status = 0;
                }
                if (!gs.started || session_state.qbreak) return q_status = kNoMoreRows;
                gs.started = 0;
                if (gs.havingcmp) ++gs.delivered;
                return q_status = gs.havingcmp ? 0 : kNoMoreRows;
            }
            if (st != 0) return q_status = st;
            std::memset(gs.newkey.data(), 0, keylen);
            if (const int e = encode_group(gs.newkey.data()); e != 0) return q_status = e;
        }
        gs.pending = 0;
        if (gs.started && std::memcmp(gs.newkey.data(), gs.oldkey.data(), keylen) != 0) {
            // The open group is complete; the row just read opens the next one.
            gs.pending = 1;
            gs.started = 0;
            if (gs.havingcmp) {
                ++gs.delivered;
                return q_status = 0;
            }
            continue;
        }
        const bool same_group = gs.started != 0;
        if (!gs.started) {
            gs.started = 1;
            std::memcpy(gs.oldkey.data(), gs.newkey.data(), keylen);
            qcalcreset_all();
        }
        // A repeated DISTINCT argument leaves the DISTINCT calculations as they are (their states
        // hold numbers only); every other calculation takes the row.
        std::vector<CalcState> kept(gs.dist_calcs.size());
        std::vector<char> repeats(gs.dist_calcs.size(), 0);
        bool repeat = false;
        if (gs.dist_arg != nullptr) {
            const bool key_repeat = repeats_argument(same_group);
            for (std::size_t k = 0; k < gs.dist_calcs.size(); ++k) {
                DistinctCalc& d = gs.dist_calcs[k];
                repeats[k] = d.in_key ? key_repeat : seen_in_group(&d, same_group);
                if (repeats[k]) {
                    kept[k] = d.term->calc;
                    repeat = true;
                }
            }
        }
        int st = qevaluate();
        if (st == 0 && qquery.qhaving != nullptr) {
            // Calculations that only the having condition names are folded in as well.
            (void)qcondeval(qquery.qhaving);
            st = q_status;
        }
        for (std::size_t k = 0; k < gs.dist_calcs.size(); ++k) {
            if (repeats[k]) gs.dist_calcs[k].term->calc = kept[k];
        }
        if (st != 0) return q_status = st;
        if (repeat) {
            // The columns showing the DISTINCT calculations show their kept values again.
            expr_eval_state.fold_calcs = 0;
            st = qevaluate();
            expr_eval_state.fold_calcs = 1;
            if (st != 0) return q_status = st;
        }
        keep_column_texts();
        // The condition is judged now, while the fields are still those of the group's own row:
        // when the group closes, the row bound is the first of the next group (or none at all).
        const int holds = having_holds();
        if (holds < 0) return q_status = -holds;
        gs.havingcmp = holds;
    }
}

void qgroup_reset() {
    GroupState& gs = qgroupstate;
    if (gs.key_length > 0) qwork_settle();
    gs = GroupState{};
}
