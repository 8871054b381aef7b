// Groups gathered in memory; see group_table.h.
#include "query/group_table.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/key_compare.h"
#include "engine/store/records.h"
#include "eval/expr_eval.h"
#include "query/catalogue.h"
#include "query/group_file.h"
#include "query/key_access.h"
#include "query/path_walk.h"
#include "query/plan.h"
#include "query/read_locks.h"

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

// ---- typed gathering ---------------------------------------------------------------------
// When every column is a plain field or a COUNT, SUM or AVG of a plain number field of the
// scanned record type (or COUNT(*)), the groups are gathered without evaluating the columns per
// row: the group value is taken from the record bytes as the key of an open-addressing table,
// and the calculations are accumulated in typed slots, exactly as the evaluation accumulates
// them (integers in a wrapping 64-bit sum, floating-point values in a double summed in row
// order), then handed over as the calculations' states.

struct TypedCalc {
    bool rows_only = true;  // COUNT: one more per row (a number field is always present)
    int32_t offset = 0;     // the value's bytes in the record
    int32_t width = 0;
    char type = 0;           // 's', 'i', 'l', 'F' or 'f'
    unsigned char read = 0;  // the value type an evaluation reads: kValInt, kValLong, kValDouble
};

struct TypedAcc {
    int64_t count = 0;
    uint64_t isum = 0;
    double dsum = 0.0;
};

struct TypedPlan {
    std::vector<TypedCalc> calcs;  // in qcalc_list order
    int32_t key_offset = 0;        // the group field in the record
    int32_t key_length = 0;
    bool key_text = false;  // a character field: bytes after its first NUL do not count
};

bool plain_field_column(const ExprTerm* term, int32_t record_type) {
    int32_t width = 0;
    const FieldEntry* f = qterm_field(term, &width);
    if (f == nullptr || f->record != record_type || f->type == GROUPED || f->type == COMKEY)
        return false;
    const FieldDefinition* def = term->field->definition;
    return def == nullptr || def->expr_kind == ' ' || def->expr == nullptr;
}

bool typed_calcs(int32_t rec, std::vector<TypedCalc>* calcs);

bool typed_plan(const PathStep* first, TypedPlan* plan) {
    const int32_t rec = first->record_type;
    const FieldEntry& kf = g().field_table[first->link];
    switch (kf.type) {
        case 'c':
        case 's':
        case 'i':
        case 'l':
            break;
        default:
            return false;  // floating-point keys: equal values may differ in their bytes
    }
    plan->key_offset = kf.offset;
    plan->key_length = kf.length;
    plan->key_text = kf.type == 'c';
    for (int32_t c = 0; c < qquery.qcol_count; ++c) {
        const ExprTerm* term = qcatalog.qcol_list[c].expr.term();
        if (term == nullptr) return false;
        if (term->kind == kTermCalc) continue;  // checked below, through qcalc_list
        if (term->kind != kTermField || !plain_field_column(term, rec)) return false;
    }
    return typed_calcs(rec, &plan->calcs);
}

// The typed slots of qcalc_list's calculations over record type rec; false when one is not a
// COUNT(*) or a COUNT, SUM or AVG of a plain number field of rec.
bool typed_calcs(int32_t rec, std::vector<TypedCalc>* calcs) {
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next) {
        const ExprTerm* t = r->term;
        TypedCalc tc;
        if (t == nullptr || t->kind != kTermCalc || t->distinct ||
            (t->func != kCalcCount && t->func != kCalcSum && t->func != kCalcAvg))
            return false;
        if (t->func == kCalcCount && t->arg.kind == kExprNone) {
            calcs->push_back(tc);
            continue;
        }
        const ExprTerm* arg = t->arg.term();
        int32_t field = -1, offset = 0, width = 0;
        if (arg == nullptr || !qnumber_term(arg, &field, &offset, &width)) return false;
        const FieldEntry& f = g().field_table[field];
        if (f.record != rec || !plain_field_column(arg, rec)) return false;
        tc.rows_only = t->func == kCalcCount;
        tc.offset = f.offset + offset;
        tc.width = width;
        tc.type = f.type;
        tc.read = f.type == 'F' || f.type == 'f' ? kValDouble : f.type == 'l' ? kValLong : kValInt;
        calcs->push_back(tc);
    }
    return true;
}

int64_t signed_le(const unsigned char* p, int32_t width) {
    switch (width) {
        case 2:
            return static_cast<int16_t>(get_le16(p));
        case 4:
            return static_cast<int32_t>(get_le32(p));
        default:
            return static_cast<int64_t>(get_le64(p));
    }
}

void accumulate(const TypedCalc& c, const unsigned char* record, TypedAcc* acc) {
    ++acc->count;
    if (c.rows_only) return;
    const unsigned char* p = record + c.offset;
    if (c.type == 'F') {
        double d;
        const uint64_t bits = get_le64(p);
        std::memcpy(&d, &bits, sizeof d);
        acc->dsum += d;
    } else if (c.type == 'f') {
        float f;
        const uint32_t bits = get_le32(p);
        std::memcpy(&f, &bits, sizeof f);
        acc->dsum += static_cast<double>(f);
    } else {
        acc->isum += static_cast<uint64_t>(signed_le(p, c.width));
    }
}

CalcState calc_state(const TypedCalc& c, const TypedAcc& acc) {
    CalcState s{};
    s.count = acc.count;
    if (c.rows_only || acc.count == 0) return s;
    s.initialised = 1;
    s.type = c.read;
    s.value.capacity = 0;
    s.value.storage = kStoreNone;
    if (c.read == kValDouble) {
        s.value.value.dval = acc.dsum;
        s.value.type = kValDouble;
    } else {
        s.value.value.lval = static_cast<int64_t>(acc.isum);
        s.value.type = kValLong;
    }
    return s;
}

uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
        p += 8;
        n -= 8;
    }
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 29);
}

uint64_t hash_word(uint64_t w) {
    w ^= w >> 33;
    w *= 0xFF51AFD7ED558CCDull;
    w ^= w >> 33;
    return w;
}

// The groups of one typed gathering: an open-addressing table of the group values (one word
// when they take at most 8 bytes), typed accumulators and the last row's address per group.
class TypedGather {
  public:
    explicit TypedGather(const TypedPlan& plan)
        : plan_(plan),
          ncalc_(plan.calcs.size()),
          keylen_(static_cast<std::size_t>(plan.key_length)),
          word_keys_(keylen_ <= 8),
          key_(keylen_),
          slots_(64, UINT32_MAX),
          mask_(slots_.size() - 1) {}

    // Folds in one row: rec its slot image of size bytes, dba its address. False when the
    // groups outgrow the table's budget.
    bool add(const unsigned char* rec, std::size_t size, DB_ADDR dba) {
        uint64_t word = 0;
        std::size_t at = 0;
        uint32_t gi;
        if (word_keys_) {
            const unsigned char* k = rec + plan_.key_offset;
            if (!plan_.key_text && keylen_ == 4) {
                word = get_le32(k);  // the common integer key, without a copy of variable length
            } else if (!plan_.key_text && keylen_ == 8) {
                word = get_le64(k);
            } else {
                unsigned char bytes[8] = {};
                std::memcpy(bytes, k, keylen_);
                if (plan_.key_text) {
                    const std::size_t n = strnlen(reinterpret_cast<const char*>(bytes), keylen_);
                    std::memset(bytes + n, 0, keylen_ - n);
                }
                std::memcpy(&word, bytes, sizeof word);
            }
            // Rows of one group often come one after another (members stored by owner, or a
            // file loaded in group order): the last row's group is tried before the table.
            if (last_group_ != UINT32_MAX && words_[last_group_] == word) {
                gi = last_group_;
            } else {
                at = hash_word(word) & mask_;
                while ((gi = slots_[at]) != UINT32_MAX && words_[gi] != word) at = (at + 1) & mask_;
            }
        } else {
            std::memcpy(key_.data(), rec + plan_.key_offset, keylen_);
            if (plan_.key_text) {
                const std::size_t n = strnlen(reinterpret_cast<const char*>(key_.data()), keylen_);
                std::memset(key_.data() + n, 0, keylen_ - n);
            }
            at = hash_bytes(key_.data(), keylen_) & mask_;
            while ((gi = slots_[at]) != UINT32_MAX &&
                   std::memcmp(keys_.data() + gi * keylen_, key_.data(), keylen_) != 0)
                at = (at + 1) & mask_;
        }
        GroupTable& t = qgrouptable;
        if (gi == UINT32_MAX) {
            gi = static_cast<uint32_t>(t.groups.size());
            slots_[at] = gi;
            if (word_keys_)
                words_.push_back(word);
            else
                keys_.insert(keys_.end(), key_.begin(), key_.end());
            record_size_ = std::max(record_size_, size);
            accs_.resize(accs_.size() + ncalc_);
            t.groups.emplace_back();
            t.bytes += sizeof(GroupTableEntry) + size + ncalc_ * sizeof(CalcState) +
                       ncalc_ * sizeof(TypedAcc) + 2 * keylen_ + 2 * sizeof(uint32_t) + 64;
            if (t.bytes > t.memory_budget) {
                over_budget_ = true;
                return false;
            }
            if (t.groups.size() * 2 > slots_.size()) grow();
        }
        TypedAcc* acc = accs_.data() + static_cast<std::size_t>(gi) * ncalc_;
        for (std::size_t c = 0; c < ncalc_; ++c) accumulate(plan_.calcs[c], rec, acc + c);
        t.groups[gi].dba = dba;
        last_group_ = gi;
        return true;
    }

    // Hands every group its last row (read again by its address: the select's read locks keep
    // it) and its calculations' states.
    int finish() {
        GroupTable& t = qgrouptable;
        for (std::size_t gi = 0; gi < t.groups.size(); ++gi) {
            GroupTableEntry& e = t.groups[gi];
            unsigned char* slot = nullptr;
            if (r_read_nolock(e.dba, &slot) != 0) return db_status;
            e.record.assign(slot, slot + record_size_);
            e.calcs.resize(ncalc_);
            for (std::size_t c = 0; c < ncalc_; ++c)
                e.calcs[c] = calc_state(plan_.calcs[c], accs_[gi * ncalc_ + c]);
        }
        return 0;
    }

    // The scan filter that folds in every record of the scanned type and passes over it; it
    // takes the record (stops the engine's loop) only on an interrupt or when the groups
    // outgrow the budget.
    static bool fold(const unsigned char* slot, void* context) {
        auto* self = static_cast<TypedGather*>(context);
        if (session_state.qbreak) return true;
        if (!self->add(slot, self->record_size_, get_le64(slot + kSlotAddressOffset))) return true;
        ++self->passed_;
        return false;
    }

    std::size_t record_size() const { return record_size_; }
    bool over_budget() const { return over_budget_; }
    int64_t take_passed() {
        const int64_t n = passed_;
        passed_ = 0;
        return n;
    }

  private:
    static constexpr int kSlotAddressOffset = 2;  // a slot's own address follows its record id

    void grow() {
        GroupTable& t = qgrouptable;
        std::vector<uint32_t> grown(slots_.size() * 2, UINT32_MAX);
        mask_ = grown.size() - 1;
        for (uint32_t i = 0; i < t.groups.size(); ++i) {
            std::size_t a = (word_keys_ ? hash_word(words_[i])
                                        : hash_bytes(keys_.data() + i * keylen_, keylen_)) &
                            mask_;
            while (grown[a] != UINT32_MAX) a = (a + 1) & mask_;
            grown[a] = i;
        }
        slots_.swap(grown);
    }

    const TypedPlan& plan_;
    const std::size_t ncalc_;
    const std::size_t keylen_;
    const bool word_keys_;
    std::vector<unsigned char> key_;
    std::vector<unsigned char> keys_;  // the groups' keys, keylen bytes each (not word_keys_)
    std::vector<uint64_t> words_;      // word_keys_: the groups' keys
    std::vector<TypedAcc> accs_;       // ncalc per group
    std::vector<uint32_t> slots_;
    std::size_t mask_;
    uint32_t last_group_ = UINT32_MAX;  // the group of the row before
    std::size_t record_size_ = 0;
    bool over_budget_ = false;
    int64_t passed_ = 0;
};

// Gathers the groups of the scan by plan; *fits false when they outgrow the budget. The first
// row comes through the run loop (which places the select's locks and positions the scan);
// without a where clause or a lock renewal the rest are folded in by the engine's own page loop,
// every record passed over, and the run loop sees the scan's end (or an interrupt) as usual.
int gather_typed(const TypedPlan& plan, PathStep* first, bool* fits) {
    TypedGather gather(plan);
    *fits = true;
    int st = next_vrow();
    const auto add_row = [&]() {
        const StepRun& r = qrun.steps.front();
        if (r.record.size() < static_cast<std::size_t>(plan.key_offset + plan.key_length))
            return false;
        return gather.add(r.record.data(), r.record.size(), first->current_record);
    };
    if (st == 0 && !add_row()) {
        if (!gather.over_budget()) return q_status = kErrExpression;
        *fits = false;
        return q_status = 0;
    }
    if (st == 0 && qquery.qwhere == nullptr && qrecords_before_renewal() < 0 &&
        gather.record_size() > 0) {
        const ScanFilter filter{TypedGather::fold, &gather, first->record_type};
        const int es = d_recnext_filtered(&filter, -1);
        qcount_passed_records(gather.take_passed());
        if (gather.over_budget()) {
            *fits = false;
            return q_status = 0;
        }
        if (es == 0) {
            // Taken on an interrupt: the run loop sees to it from the next row on.
            DB_ADDR dba = 0;
            unsigned char* slot = nullptr;
            if (d_crget(&dba, -1) != 0 || r_read_nolock(dba, &slot) != 0)
                return q_status = db_status;
            (void)gather.add(slot, gather.record_size(), dba);
        } else if (es != DB_NOT_FOUND) {
            return q_status = es;
        }
        // The run loop finds the end of the scan (or the interrupt) itself.
    }
    while (st == 0 && (st = next_vrow()) == 0) {
        if (!add_row()) {
            if (!gather.over_budget()) return q_status = kErrExpression;
            *fits = false;
            return q_status = 0;
        }
    }
    if (st != kNoMoreRows) return q_status = st;
    if (const int fst = gather.finish(); fst != 0) return q_status = fst;
    return q_status = 0;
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
    TypedPlan plan;
    const bool typed = typed_plan(first, &plan);
    if (typed) {
        st = gather_typed(plan, first, &fits);
        if (st != 0) return q_status = st;
    }
    while (!typed && (st = next_vrow()) == 0) {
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
    if (!typed && st != 0 && st != kNoMoreRows) return q_status = st;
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

int qtyped_totals(bool* handled, int* rows) {
    *handled = false;
    *rows = 0;
    const PathStep* first = qcatalog.qcurrel;
    if (first == nullptr || first->next != nullptr || qquery.qhaving != nullptr ||
        qquery.qcalcdist || qquery.qcol_count <= 0)
        return q_status = 0;
    for (int32_t c = 0; c < qquery.qcol_count; ++c) {
        const ExprTerm* term = qcatalog.qcol_list[c].expr.term();
        if (term == nullptr || term->kind != kTermCalc) return q_status = 0;
    }
    std::vector<TypedCalc> calcs;
    if (!typed_calcs(first->record_type, &calcs)) return q_status = 0;
    int32_t need = 0;  // the record bytes the calculations read
    for (const TypedCalc& c : calcs) need = std::max(need, c.offset + c.width);
    *handled = true;
    std::vector<TypedAcc> accs(calcs.size());
    int st = 0;
    while ((st = next_vrow()) == 0) {
        const StepRun& r = qrun.steps.front();
        if (r.record.size() < static_cast<std::size_t>(need)) return q_status = kErrExpression;
        ++*rows;
        for (std::size_t c = 0; c < calcs.size(); ++c)
            accumulate(calcs[c], r.record.data(), &accs[c]);
    }
    std::size_t c = 0;
    for (CalcRef* r = qquery.qcalc_list; r != nullptr; r = r->next, ++c) {
        qcalcreset(r->term);
        r->term->calc = calc_state(calcs[c], accs[c]);
    }
    return q_status = st;
}

void qgroup_table_reset() {
    GroupTable& t = qgrouptable;
    const std::size_t budget = t.memory_budget;
    t = GroupTable{};
    t.memory_budget = budget;
}
