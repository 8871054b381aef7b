// The where-clause filter of a record-type scan; see scan_filter.h.
#include "query/scan_filter.h"

#include <cstring>

#include "base/catalogue.h"
#include "base/display_format.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/tokens.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "eval/cond_eval.h"
#include "eval/expr_eval.h"
#include "query/path_walk.h"
#include "query/read_locks.h"

namespace {

DbGlobal& g() {
    return db_global;
}

bool is_number(const QueryValue& v) {
    return v.type == kValInt || v.type == kValLong || v.type == kValDouble;
}

// The dictionary field of a field term when its value is read without an error whatever the
// record holds (the checks of the field evaluation), and without a call of a replaceable routine
// (a translation, a text converted to a number); null otherwise.
const FieldEntry* plain_field(const ExprTerm* t) {
    int32_t width = 0;
    const FieldEntry* f = qterm_field(t, &width);
    if (f == nullptr || !qreadable_width(f->type, width)) return nullptr;
    if (const FieldDefinition* def = t->field->definition; def != nullptr) {
        if (def->format.translation != nullptr) return nullptr;
        if (def->format.type == kFmtDouble && f->type == 'c') return nullptr;
    }
    return f;
}

// An operand that evaluates without an error or a side effect: a literal or a plain field.
bool plain_operand(const ExprRef& e) {
    const ExprTerm* t = e.term();
    if (t == nullptr) return false;
    if (t->kind == kTermLiteral) return t->sign != '-' || is_number(t->value);
    return plain_field(t) != nullptr;
}

bool plain_predicate(const Predicate* p) {
    switch (p->op) {
        case TK_EQ:
        case TK_NE:
        case TK_LT:
        case TK_LE:
        case TK_GT:
        case TK_GE:
            return plain_operand(p->left) && plain_operand(p->right);
        case TK_BETWEEN:
        case TK_IN:
            return plain_operand(p->left);
        case TK_LIKE: {
            // Only text is matched; anything else is an error.
            const ExprTerm* t = p->left.term();
            const FieldEntry* f = t != nullptr ? plain_field(t) : nullptr;
            return f != nullptr && f->type == 'c' &&
                   (t->field->definition == nullptr ||
                    t->field->definition->format.translation == nullptr);
        }
        default:
            return false;
    }
}

// Every predicate of the tree is plain. A node is an inner one when it has a left subtree, as
// the evaluation sees it.
bool plain_tree(const CondNode* node) {
    if (node == nullptr) return true;
    if (node->left != nullptr) return plain_tree(node->left) && plain_tree(node->right);
    return node->pred == nullptr || plain_predicate(node->pred);
}

// The constants of a number predicate are all plain numbers, so that the decision never needs
// the full evaluation.
bool number_constants(const Predicate* p) {
    switch (p->op) {
        case TK_IN:
            if (p->in_list != nullptr) {
                for (const ValueList* v = p->in_list; v != nullptr; v = v->next)
                    if (!is_number(v->value)) return false;
                return true;
            }
            [[fallthrough]];
        case TK_BETWEEN:
            return is_number(p->low) && is_number(p->high);
        default: {
            const ExprTerm* c = p->right.term();
            return c != nullptr && is_number(c->value);
        }
    }
}

// The slot test of a conjunct, when it is a number field of the step's own record, bound by the
// step, within the slot, compared with plain numbers.
bool slot_test(const Predicate* p, const PathStep* step, SlotTest* out) {
    const ExprTerm* t = qnumber_pred_term(p);
    if (t == nullptr || !number_constants(p)) return false;
    int32_t index = 0, offset = 0, width = 0;
    if (!qnumber_term(t, &index, &offset, &width)) return false;
    const FieldEntry& f = g().field_table[index];
    if (f.record != step->record_type) return false;
    // The step binds the chain element of its occurrence name; the term must read that one.
    const FieldQualifier* element = t->qualifier;
    if (element == nullptr && qcatalog.qfldval != nullptr && index < qcatalog.qsize_fd)
        element = &qcatalog.qfldval[index];
    if (element == nullptr || element != qchain_element(index, step->occurrence)) return false;
    const RecordEntry& r = g().record_table[step->record_type];
    const int32_t slot_size = g().file_table[r.file].slot_size;
    if (f.offset < 0 || f.offset + f.length > slot_size) return false;
    out->pred = p;
    out->offset = f.offset + offset;
    out->width = width;
    out->type = f.type;
    out->negated = p->negated != 0;
    out->list = p->op == TK_IN && p->in_list != nullptr;
    out->constants.clear();
    const bool floating = f.type == 'F' || f.type == 'f';
    const auto add = [&](const QueryValue& v) {
        SlotConstant c{};
        c.as_double = floating || v.type == kValDouble;
        c.i = v.type == kValInt ? v.value.ival : (v.type == kValLong ? v.value.lval : 0);
        c.d = v.type == kValDouble ? v.value.dval : static_cast<double>(c.i);
        out->constants.push_back(c);
    };
    if (out->list) {
        for (const ValueList* v = p->in_list; v != nullptr; v = v->next) add(v->value);
    } else if (p->op == TK_IN || p->op == TK_BETWEEN) {
        add(p->low);
        add(p->high);
    } else {
        add(p->right.term()->value);
        // The result for the order below, equal to and above the constant, NOT applied.
        for (int order = -1; order <= 1; ++order) {
            bool truth = false;
            switch (p->op) {
                case TK_EQ:
                    truth = order == 0;
                    break;
                case TK_NE:
                    truth = order != 0;
                    break;
                case TK_LT:
                    truth = order < 0;
                    break;
                case TK_LE:
                    truth = order <= 0;
                    break;
                case TK_GT:
                    truth = order > 0;
                    break;
                default:  // TK_GE (qnumber_pred_term takes no other operator)
                    truth = order >= 0;
                    break;
            }
            out->when[order + 1] = out->negated ? !truth : truth;
        }
    }
    return true;
}

// The field's value as both forms a comparison may take.
struct SlotNumber {
    double d;
    int64_t i;
};

inline SlotNumber slot_number(const SlotTest& t, const unsigned char* p) {
    SlotNumber x{0.0, 0};
    switch (t.type) {
        case 'F': {
            const uint64_t bits = get_le64(p);
            std::memcpy(&x.d, &bits, sizeof x.d);
            return x;
        }
        case 'f': {
            const uint32_t bits = get_le32(p);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            x.d = static_cast<double>(f);
            return x;
        }
        default:
            x.i = t.width == 2 ? get_le16s(p) : (t.width == 4 ? get_le32s(p) : get_le64s(p));
            x.d = static_cast<double>(x.i);
            return x;
    }
}

// The order of the field's value against a constant, as valcmp gives it for two numbers (a NaN
// is neither below nor above anything).
inline int order_of(const SlotNumber& x, const SlotConstant& c) {
    if (c.as_double) return x.d < c.d ? -1 : (x.d > c.d ? 1 : 0);
    return x.i < c.i ? -1 : (x.i > c.i ? 1 : 0);
}

// The truth of the test's predicate (NOT applied) for the record at slot.
inline bool slot_true(const SlotTest& t, const unsigned char* slot) {
    const SlotNumber x = slot_number(t, slot + t.offset);
    const SlotConstant* c = t.constants.data();
    if (!t.list && t.constants.size() == 1) return t.when[order_of(x, c[0]) + 1];
    bool truth = false;
    if (t.list) {
        for (std::size_t k = 0; k < t.constants.size() && !truth; ++k)
            truth = order_of(x, c[k]) == 0;
    } else {
        // BETWEEN, IN a range: order >= 0 against the low end and <= 0 against the high one,
        // without a branch on either (a NaN is equal to both).
        const bool above_low = c[0].as_double ? !(x.d < c[0].d) : !(x.i < c[0].i);
        const bool below_high = c[1].as_double ? !(x.d > c[1].d) : !(x.i > c[1].i);
        truth = above_low & below_high;
    }
    // NOT of a true or false result (the test is never unknown: the field is in the slot).
    return t.negated ? !truth : truth;
}

// The node of a subtree the slot decides whole: a decided predicate, or AND, OR or XOR of two
// such subtrees (their values are true or false, never unknown, so the connectives are the
// plain ones). -1 when some part of it is not decided; nothing is kept of it then.
int32_t decided(const CondNode* node, const PathStep* step, ScanFilterState* out) {
    if (node == nullptr) return -1;
    const std::size_t tests = out->tests.size(), nodes = out->nodes.size();
    if (node->left == nullptr) {
        SlotTest t{};
        if (node->pred == nullptr || !slot_test(node->pred, step, &t)) return -1;
        out->tests.push_back(t);
        out->nodes.push_back(SlotNode{0, -1, -1, static_cast<int32_t>(tests)});
        return static_cast<int32_t>(nodes);
    }
    if (node->connective != TK_AND && node->connective != TK_OR && node->connective != TK_XOR)
        return -1;
    const int32_t left = decided(node->left, step, out);
    const int32_t right = left < 0 ? -1 : decided(node->right, step, out);
    if (right < 0) {
        out->tests.resize(tests);
        out->nodes.resize(nodes);
        return -1;
    }
    out->nodes.push_back(SlotNode{node->connective, left, right, -1});
    return static_cast<int32_t>(out->nodes.size() - 1);
}

// The conjuncts the whole clause needs true: the subtrees reached from the root through AND,
// each kept when the slot decides it.
void collect(const CondNode* node, const PathStep* step, ScanFilterState* out) {
    if (node == nullptr) return;
    if (node->left != nullptr && node->connective == TK_AND) {
        collect(node->left, step, out);
        collect(node->right, step, out);
        return;
    }
    const int32_t n = decided(node, step, out);
    if (n >= 0)
        out->conjuncts.push_back(n);
    else
        out->whole = false;
}

// The value of a decided subtree for the record at slot.
bool node_true(const ScanFilterState& f, int32_t n, const unsigned char* slot) {
    const SlotNode& node = f.nodes[static_cast<std::size_t>(n)];
    if (node.test >= 0) return slot_true(f.tests[static_cast<std::size_t>(node.test)], slot);
    const bool left = node_true(f, node.left, slot);
    const bool right = node_true(f, node.right, slot);
    switch (node.connective) {
        case TK_AND:
            return left && right;
        case TK_OR:
            return left || right;
        default:  // TK_XOR
            return left != right;
    }
}

}  // namespace

bool qscan_filter_plan(const CondNode* where, const PathStep* step, ScanFilterState* out) {
    out->tests.clear();
    out->nodes.clear();
    out->conjuncts.clear();
    out->whole = false;
    out->kept_true = false;
    out->planned = -1;
    if (where == nullptr || step == nullptr || step->record_type < 0 ||
        step->record_type >= g().size_rt || !plain_tree(where))
        return false;
    out->whole = true;
    collect(where, step, out);
    if (out->conjuncts.empty()) {
        out->whole = false;
        return false;
    }
    out->record = step->record_type;
    out->planned = 1;
    return true;
}

bool qscan_filter_keep(const unsigned char* slot, void* state) {
    auto* f = static_cast<ScanFilterState*>(state);
    f->kept_true = false;
    // An interrupt or a lock renewal due: the run loop takes the record and sees to it.
    if (session_state.qbreak) return true;
    if (f->budget >= 0 && f->passed >= f->budget) return true;
    for (const int32_t n : f->conjuncts) {
        // Most conjuncts are one comparison: tested here, without the walk of a subtree.
        const int32_t leaf = f->nodes[static_cast<std::size_t>(n)].test;
        const bool pass = leaf >= 0 ? slot_true(f->tests[static_cast<std::size_t>(leaf)], slot)
                                    : node_true(*f, n, slot);
        if (!pass) {
            ++f->passed;
            return false;
        }
    }
    f->kept_true = true;
    return true;
}

int qscan_filter_keep_first(const unsigned char* first, int count, int slot_size, int16_t id,
                            void* state, int* refused) {
    auto* f = static_cast<ScanFilterState*>(state);
    f->kept_true = false;
    *refused = -1;
    // One comparison as the whole filter (the usual case) is tested without the loop over the
    // conjuncts.
    const SlotTest* only = nullptr;
    if (f->conjuncts.size() == 1) {
        const int32_t leaf = f->nodes[static_cast<std::size_t>(f->conjuncts[0])].test;
        if (leaf >= 0) only = &f->tests[static_cast<std::size_t>(leaf)];
    }
    const unsigned char* p = first;
    for (int k = 0; k < count; ++k, p += slot_size) {
        if (slot_type(p) != id) continue;
        if (session_state.qbreak) return k;
        if (f->budget >= 0 && f->passed >= f->budget) return k;
        bool pass = true;
        if (only != nullptr) {
            pass = slot_true(*only, p);
        } else {
            for (const int32_t n : f->conjuncts) {
                const int32_t leaf = f->nodes[static_cast<std::size_t>(n)].test;
                pass = leaf >= 0 ? slot_true(f->tests[static_cast<std::size_t>(leaf)], p)
                                 : node_true(*f, n, p);
                if (!pass) break;
            }
        }
        if (pass) {
            f->kept_true = true;
            return k;
        }
        ++f->passed;
        *refused = k;
    }
    return count;
}

const ScanFilter* qscan_filter_arm(ScanFilterState* f) {
    if (f->planned != 1) return nullptr;
    f->passed = 0;
    f->kept_true = false;
    f->budget = qrecords_before_renewal();
    f->engine = ScanFilter{qscan_filter_keep, f, f->record, qscan_filter_keep_first};
    return &f->engine;
}

void qscan_filter_done(ScanFilterState* f) {
    if (f->planned != 1) return;
    qcount_passed_records(f->passed);
    f->passed_total += f->passed;
    f->passed = 0;
}
