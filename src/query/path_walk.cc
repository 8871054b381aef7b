// Row retrieval along the path of a select; see path_walk.h.
#include "query/path_walk.h"

#include <cmath>
#include <cstring>
#include <string>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "base/values.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/records.h"
#include "eval/cond_eval.h"
#include "output/page_text.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/read_locks.h"

RunState qrun;

namespace {

// Outcomes of advancing one step (besides an error status).
enum class Advance { kRecord, kNull, kExhausted };

DbGlobal& g() {
    return db_global;
}

// The record types a step reads.
int step_types(const PathStep* s, const int32_t** types) {
    if (s->kind == kStepMember && s->record_list != nullptr && s->count > 1) {
        *types = s->record_list;
        return s->count;
    }
    *types = &s->record_type;
    return 1;
}

bool step_has_type(const PathStep* s, int32_t rec) {
    const int32_t* types;
    const int n = step_types(s, &types);
    for (int i = 0; i < n; ++i)
        if (types[i] == rec) return true;
    return false;
}

FieldQualifier* chain_element(int32_t field, const char* occurrence) {
    return qchain_element(field, occurrence);
}

// Unbinds the fields of every record type of step s for its occurrence name.
int unbind(const PathStep* s) {
    const int32_t* types;
    const int n = step_types(s, &types);
    for (int t = 0; t < n; ++t) {
        const int32_t rec = types[t];
        if (rec < 0 || rec >= g().size_rt) continue;
        const RecordEntry& re = g().record_table[rec];
        for (int k = 0; k < re.fields; ++k) {
            FieldQualifier* q = chain_element(re.first_field + k, s->occurrence);
            if (q == nullptr) return kErrOccurrence;
            q->address = nullptr;
        }
    }
    return 0;
}

int index_of(const PathStep* s) {
    for (std::size_t i = 0; i < qrun.steps.size(); ++i)
        if (qrun.steps[i].step == s) return static_cast<int>(i);
    return 0;
}

// ---- key values -------------------------------------------------------------------------------

// The value of the stored bytes of a plain field (text into text, size bytes).
bool bytes_value(const FieldEntry& f, const unsigned char* p, QueryValue* v, char* text,
                 std::size_t size) {
    *v = QueryValue{};
    const bool uns = (f.flags & UNSIGNEDFLD) != 0;
    switch (f.type) {
        case 'c': {
            std::size_t n = 0;
            const std::size_t limit = static_cast<std::size_t>(f.length) < size
                                          ? static_cast<std::size_t>(f.length)
                                          : size - 1;
            while (n < limit && p[n] != 0) ++n;
            std::memcpy(text, p, n);
            text[n] = '\0';
            v->type = kValText;
            v->value.sval = text;
            v->storage = kStoreRecord;
            return true;
        }
        case 's':
        case 'i':
        case 'l': {
            // Integers are read by their stored length (2, 4 or 8 bytes), as the evaluator does.
            int64_t x = 0;
            if (f.length == 2)
                x = uns ? static_cast<int64_t>(get_le16(p)) : get_le16s(p);
            else if (f.length == 4)
                x = uns ? static_cast<int64_t>(get_le32(p)) : get_le32s(p);
            else if (f.length == 8)
                x = get_le64s(p);
            else
                return false;
            if (f.length == 8) {
                v->type = uns ? kValULong : kValLong;
                v->value.lval = x;
            } else {
                v->type = kValLong;
                v->value.lval = x;
            }
            return true;
        }
        case 'F': {
            if (f.length != 8) return false;
            const uint64_t bits = get_le64(p);
            v->type = kValDouble;
            std::memcpy(&v->value.dval, &bits, sizeof bits);
            return true;
        }
        case 'f': {
            if (f.length != 4) return false;
            const uint32_t bits = get_le32(p);
            float x;
            std::memcpy(&x, &bits, sizeof x);
            v->type = kValDouble;
            v->value.dval = x;
            return true;
        }
        default:
            return false;
    }
}

// The stored form of value for a plain key field: false when the value cannot be stored in
// the field exactly (another kind, out of range), so that no key position can be taken from it.
bool key_bytes(const FieldEntry& f, const QueryValue* value, std::vector<unsigned char>* out) {
    out->assign(static_cast<std::size_t>(f.length), 0);
    unsigned char* p = out->data();
    int64_t n = 0;
    double d = 0;
    switch (f.type) {
        case 'c': {
            // A text fills the field, or ends before its end (a one-character field holds one
            // character and no terminator).
            if (value->type != kValText || value->value.sval == nullptr) return false;
            const std::size_t len = std::strlen(value->value.sval);
            if (len > static_cast<std::size_t>(f.length)) return false;
            std::memcpy(p, value->value.sval, len);
            return true;
        }
        case 's':
        case 'i':
        case 'l': {
            QueryValue copy = *value;
            if (copy.type == kValDouble) {
                // A double with no fraction stands for that integer (2.0 finds the key 2).
                d = copy.value.dval;
                if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) ||
                    d != std::trunc(d))
                    return false;
                n = static_cast<int64_t>(d);
            } else if (!value_as_long(&copy, &n)) {
                return false;
            }
            const bool uns = (f.flags & UNSIGNEDFLD) != 0;
            if (f.length == 2) {
                if (uns ? (n < 0 || n > UINT16_MAX) : (n < INT16_MIN || n > INT16_MAX))
                    return false;
                put_le16(p, static_cast<uint16_t>(n));
            } else if (f.length == 4) {
                if (uns ? (n < 0 || n > UINT32_MAX) : (n < INT32_MIN || n > INT32_MAX))
                    return false;
                put_le32(p, static_cast<uint32_t>(n));
            } else if (f.length == 8) {
                if (uns && n < 0) return false;
                put_le64(p, static_cast<uint64_t>(n));
            } else {
                return false;
            }
            return true;
        }
        case 'F': {
            if (f.length != 8 || !value_as_double(value, &d)) return false;
            uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            put_le64(p, bits);
            return true;
        }
        case 'f': {
            // Only a value a float holds exactly can equal a stored float.
            if (f.length != 4 || !value_as_double(value, &d)) return false;
            const auto x = static_cast<float>(d);
            if (static_cast<double>(x) != d) return false;
            uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            put_le32(p, bits);
            return true;
        }
        default:
            return false;
    }
}

// Whether no stored value of key field f can equal value, which key_bytes refused: a number
// that a numeric field cannot hold exactly, or a text longer than a text field.
bool never_equal(const FieldEntry& f, const QueryValue* value) {
    const int32_t t = signed_type(value->type);
    const bool numeric_value = t == kValInt || t == kValLong || t == kValDouble;
    switch (f.type) {
        case 'c':
            return value->type == kValText && value->value.sval != nullptr;
        case 's':
        case 'i':
        case 'l':
        case 'F':
        case 'f':
            return numeric_value;
        default:
            return false;
    }
}

// ---- key scan of the first step ---------------------------------------------------------------

struct KeyScan {
    int32_t field;  // global key field
    int fld;        // caller number
    const FieldEntry* fe;
    const KeyCondition* kc;  // the condition used, or null (whole index)
    int32_t code;
};

// The condition of the step usable with a plain key scan in its order, else none.
KeyScan key_scan_of(const PathStep* s) {
    KeyScan k{};
    k.field = s->link;
    k.fld = qfldref(s->link);
    k.fe = &g().field_table[s->link];
    k.kc = nullptr;
    k.code = 0;
    const KeyCondition* kc = s->key_condition;
    if (kc == nullptr || k.fe->type == GROUPED || k.fe->type == COMKEY ||
        kc->compared_field != s->link)
        return k;
    const bool natural = (qkeyaccess.scanorder == 'a' && qkeyaccess.scandir == 'n') ||
                         (qkeyaccess.scanorder == 'd' && qkeyaccess.scandir == 'p');
    if (!natural) return k;
    std::vector<unsigned char> probe;
    if (kc->code == kKeyInList) {
        // The list's values are looked up one after the other, each read forward. A value that
        // cannot be looked up but might still equal a key (another kind of value) leaves the
        // whole index to be read, so that the where clause sees every record it may accept.
        if (kc->in_list == nullptr) return k;
        for (const auto* v = static_cast<const ValueList*>(kc->in_list); v != nullptr;
             v = v->next) {
            if (!key_bytes(*k.fe, &v->value, &probe) && !never_equal(*k.fe, &v->value)) return k;
        }
        k.kc = kc;
        k.code = kc->code;
        return k;
    }
    switch (kc->code) {
        case kKeyEqual:
            if (kc->first == nullptr || !key_bytes(*k.fe, kc->first, &probe)) return k;
            break;
        case kKeyLikePrefix:
            if (qkeyaccess.scanorder != 'a' || k.fe->type != 'c' || kc->first == nullptr ||
                kc->first->type != kValText || kc->first->value.sval == nullptr)
                return k;
            break;
        default:
            if (kc->code <= 0 || kc->code >= kKeyLikePrefix || kc->code == kKeyLikeWildcard)
                return k;
            if ((kc->code & kKeyLowerBound) &&
                (kc->first == nullptr || !key_bytes(*k.fe, kc->first, &probe)))
                return k;
            if ((kc->code & kKeyUpperBound) &&
                (kc->second == nullptr || !key_bytes(*k.fe, kc->second, &probe)))
                return k;
            break;
    }
    k.kc = kc;
    k.code = kc->code;
    return k;
}

// The LIKE prefix: the pattern up to the first wildcard (a backslash escapes the next character).
std::string like_prefix(const char* pattern) {
    std::string out;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '*' || *p == '?') break;
        if (*p == '\\') {
            if (p[1] == '\0') break;
            ++p;
        }
        out.push_back(*p);
    }
    return out;
}

// The key values are read from the record the key made current (d_crread), which holds the
// same bytes as the key entry.

// Compares the key the cursor is on with value: <0, 0, >0; false when the key cannot be read.
bool compare_key(const KeyScan& k, const QueryValue* value, int* result) {
    std::vector<unsigned char> buf(static_cast<std::size_t>(k.fe->length) + 1, 0);
    if (d_crread(k.fld, buf.data(), -1) != 0) return false;
    char text[kLineSize * 2];
    QueryValue kv;
    if (!bytes_value(*k.fe, buf.data(), &kv, text, sizeof text)) return false;
    QueryValue other = *value;
    *result = valcmp(&kv, &other);
    return true;
}

// Whether the key the cursor is on begins with prefix.
bool key_has_prefix(const KeyScan& k, const std::string& prefix) {
    std::vector<unsigned char> buf(static_cast<std::size_t>(k.fe->length) + 1, 0);
    if (d_crread(k.fld, buf.data(), -1) != 0) return false;
    return prefix.size() <= static_cast<std::size_t>(k.fe->length) &&
           std::memcmp(buf.data(), prefix.data(), prefix.size()) == 0;
}

int key_move(const KeyScan& k, char dir) {
    return dir == 'n' ? d_keynext(k.fld, -1) : d_keyprev(k.fld, -1);
}

// Positions with d_keyfind on value; a value not present leaves the cursor before the next key,
// which is taken. Returns the engine status (0 on a key, 1 past the end).
int find_at_or_after(const KeyScan& k, const QueryValue* value) {
    std::vector<unsigned char> probe;
    if (!key_bytes(*k.fe, value, &probe)) return DB_NOT_FOUND;
    int st = d_keyfind(k.fld, probe.data(), -1);
    if (st == DB_NOT_FOUND) st = d_keynext(k.fld, -1);
    return st;
}

// Whether list value v repeats a value before it in its list (it is looked up once).
bool repeats_earlier(const ValueList* list, const ValueList* v) {
    for (const ValueList* p = list; p != nullptr && p != v; p = p->next) {
        QueryValue a = p->value;
        QueryValue b = v->value;
        if (valcmp(&a, &b) == 0) return true;
    }
    return false;
}

// Positions the scan of an IN list on the first key equal to a list value, trying from value v
// on in list order (values that cannot be stored in the key, or are absent, are passed over).
// 0 on a key (r.in_value is its list value), DB_NOT_FOUND when no value is left, or an error.
int in_list_from(const KeyScan& k, StepRun& r, const ValueList* v) {
    const auto* list = static_cast<const ValueList*>(k.kc->in_list);
    for (; v != nullptr; v = v->next) {
        if (repeats_earlier(list, v)) continue;
        std::vector<unsigned char> probe;
        if (!key_bytes(*k.fe, &v->value, &probe)) continue;
        const int st = d_keyfind(k.fld, probe.data(), -1);
        if (st < 0) return st;
        if (st == 0) {
            r.in_value = v;
            return 0;
        }
    }
    r.in_value = nullptr;
    return DB_NOT_FOUND;
}

// The next key of an IN list scan: the next key while it equals the current list value, else
// the first key of the list values after it.
int in_list_next(const KeyScan& k, StepRun& r) {
    if (r.in_value == nullptr) return DB_NOT_FOUND;
    int st = d_keynext(k.fld, -1);
    if (st < 0) return st;
    int c = 1;
    if (st == 0 && !compare_key(k, &r.in_value->value, &c) && db_status < 0) return db_status;
    if (st == 0 && c == 0) return 0;
    return in_list_from(k, r, r.in_value->next);
}

// Does the key the cursor is on still lie within the condition (in the scan's order)?
// 1 inside, 0 past the end, or an error.
int within(const KeyScan& k) {
    int c = 0;
    switch (k.code) {
        case 0:
        case kKeyInList:  // positioned on a listed value only
            return 1;
        case kKeyEqual:
            if (!compare_key(k, k.kc->first, &c)) return db_status < 0 ? db_status : 0;
            return c == 0 ? 1 : 0;
        case kKeyLikePrefix:
            return key_has_prefix(k, like_prefix(k.kc->first->value.sval)) ? 1 : 0;
        default:
            if (qkeyaccess.scanorder == 'a' && (k.code & kKeyUpperBound)) {
                if (!compare_key(k, k.kc->second, &c)) return db_status < 0 ? db_status : 0;
                return (k.code & kKeyUpperInclusive) ? (c <= 0 ? 1 : 0) : (c < 0 ? 1 : 0);
            }
            if (qkeyaccess.scanorder == 'd' && (k.code & kKeyLowerBound)) {
                if (!compare_key(k, k.kc->first, &c)) return db_status < 0 ? db_status : 0;
                return (k.code & kKeyLowerInclusive) ? (c >= 0 ? 1 : 0) : (c > 0 ? 1 : 0);
            }
            return 1;
    }
}

// First position of the scan: 0 on a key, positive when there is none, negative on an error.
int key_first(const KeyScan& k, StepRun& r) {
    r.key_dir = qkeyaccess.scandir;
    int st = 0;
    int c = 0;
    switch (k.code) {
        case 0:
            return r.key_dir == 'n' ? d_keyfrst(k.fld, -1) : d_keylast(k.fld, -1);
        case kKeyEqual:
            // Every key of the run is equal: they are read forward whatever the order.
            r.key_dir = 'n';
            return find_at_or_after(k, k.kc->first);
        case kKeyInList:
            // The rows come in list order, the keys equal to one value forward.
            r.key_dir = 'n';
            return in_list_from(k, r, static_cast<const ValueList*>(k.kc->in_list));
        case kKeyLikePrefix: {
            QueryValue prefix{};
            std::string text = like_prefix(k.kc->first->value.sval);
            prefix.type = kValText;
            prefix.value.sval = text.data();
            return text.empty() ? d_keyfrst(k.fld, -1) : find_at_or_after(k, &prefix);
        }
        default:
            break;
    }
    if (qkeyaccess.scanorder == 'a') {
        if ((k.code & kKeyLowerBound) == 0) return d_keyfrst(k.fld, -1);
        st = find_at_or_after(k, k.kc->first);
        if ((k.code & kKeyLowerInclusive) == 0) {
            while (st == 0 && compare_key(k, k.kc->first, &c) && c == 0) st = d_keynext(k.fld, -1);
        }
        return st;
    }
    // Descending: from the upper bound backwards.
    if ((k.code & kKeyUpperBound) == 0) return d_keylast(k.fld, -1);
    st = find_at_or_after(k, k.kc->second);
    if (st == DB_END_OF_SET || st == DB_NOT_FOUND) return d_keylast(k.fld, -1);
    if (st != 0) return st;
    if (k.code & kKeyUpperInclusive) {
        // Past the keys equal to the bound, then back onto the last of them.
        while (st == 0 && compare_key(k, k.kc->second, &c) && c == 0) st = d_keynext(k.fld, -1);
        if (st == DB_END_OF_SET || st == DB_NOT_FOUND) return d_keylast(k.fld, -1);
        if (st != 0) return st;
        return d_keyprev(k.fld, -1);
    }
    // Exclusive: the key before the first one at or above the bound.
    return d_keyprev(k.fld, -1);
}

// ---- one step ---------------------------------------------------------------------------------

int member_search(const PathStep* s, int set, Advance* out) {
    int st = d_findnm(set, -1);
    while (st == 0) {
        int rec = 0;
        st = d_crtype(&rec, -1);
        if (st != 0) break;
        if (step_has_type(s, qrecndx(rec))) {
            *out = Advance::kRecord;
            return 0;
        }
        st = d_findnm(set, -1);
    }
    if (st < 0) return st;
    *out = Advance::kExhausted;
    return 0;
}

// Advances step r by its kind; *out tells what it holds afterwards.
int advance(StepRun& r, Advance* out) {
    PathStep* s = r.step;
    const bool restart = s->restart != 0;
    *out = Advance::kExhausted;
    int st = 0;
    switch (s->kind) {
        case kStepRoot: {
            // A select of this one scan hands the engine the conjuncts it can decide itself.
            ScanFilterState& f = r.filter;
            if (f.planned == 0 && !(qrun.steps.size() == 1 && &r == &qrun.steps.front() &&
                                    qscan_filter_plan(qquery.qwhere, s, &f)))
                f.planned = -1;
            const ScanFilter* filter = qscan_filter_arm(&f);
            st = restart ? d_recfrst_filtered(qrecref(s->record_type), filter, -1)
                         : d_recnext_filtered(filter, -1);
            qscan_filter_done(&f);
            if (st == 0) *out = Advance::kRecord;
            return st < 0 ? st : 0;
        }
        case kStepKeyScan: {
            const KeyScan k = key_scan_of(s);
            if (k.code == kKeyInList)
                st = restart ? key_first(k, r) : in_list_next(k, r);
            else
                st = restart ? key_first(k, r) : key_move(k, r.key_dir);
            if (st < 0) return st;
            if (st != 0) return 0;
            const int in = within(k);
            if (in < 0) return in;
            if (in == 1) *out = Advance::kRecord;
            return 0;
        }
        case kStepMember: {
            const int set = qsetref(s->link);
            if (restart) {
                r.null_given = 0;
                if (g().curr_own[s->link] != 0) {
                    st = member_search(s, set, out);
                    if (st != 0) return st;
                }
                if (*out == Advance::kExhausted) *out = Advance::kNull;
                return 0;
            }
            if (r.null_given) {
                const DB_ADDR none = 0;
                (void)d_csmset(set, &none, -1);
                return 0;
            }
            const DB_ADDR held = s->current_record;
            if (held == 0 || d_csmset(set, &held, -1) != 0) return db_status < 0 ? db_status : 0;
            return member_search(s, set, out);
        }
        case kStepOwner: {
            if (!restart) return 0;
            r.null_given = 0;
            if (g().curr_mem[s->link] == 0) {
                *out = Advance::kNull;
                return 0;
            }
            st = d_setro(qsetref(s->link), -1);
            if (st < 0) return st;
            *out = st == 0 ? Advance::kRecord : Advance::kNull;
            return 0;
        }
        case kStepAddress: {
            if (!restart) return 0;
            r.null_given = 0;
            const DB_ADDR dba =
                s->key_source != nullptr
                    ? get_le64(reinterpret_cast<const unsigned char*>(s->key_source))
                    : 0;
            if (dba == 0) {
                *out = Advance::kNull;
                return 0;
            }
            st = d_crset(&dba, -1);
            if (st < 0) return st;
            *out = st == 0 ? Advance::kRecord : Advance::kNull;
            return 0;
        }
        case kStepForeign: {
            if (s->key_source == nullptr) return 0;
            const int32_t primary = s->count;
            if (primary < 0 || primary >= g().size_fd || s->link < 0 || s->link >= g().size_fd)
                return 0;
            const FieldEntry& pk = g().field_table[primary];
            const FieldEntry& fk = g().field_table[s->link];
            const std::size_t plen = static_cast<std::size_t>(pk.length);
            const std::size_t n = static_cast<std::size_t>(fk.length) < plen
                                      ? static_cast<std::size_t>(fk.length)
                                      : plen;
            std::vector<unsigned char> want(plen, 0);
            std::memcpy(want.data(), s->key_source, n);
            const int fld = qfldref(primary);
            if (restart) {
                st = d_keyfind(fld, want.data(), -1);
                if (st == DB_NOT_FOUND) st = d_keynext(fld, -1);
            } else {
                st = d_keynext(fld, -1);
            }
            if (st < 0) return st;
            if (st != 0) return 0;
            std::vector<unsigned char> got(plen + 1, 0);
            if (d_crread(fld, got.data(), -1) != 0) return db_status < 0 ? db_status : 0;
            if (std::memcmp(got.data(), want.data(), n) == 0) *out = Advance::kRecord;
            return 0;
        }
        default:
            return 0;
    }
}

// Tells the steps reached from r what r now holds.
int prepare_successors(StepRun& r, bool holds) {
    PathStep* s = r.step;
    if (s->successors == nullptr) return 0;
    for (PathStep** p = s->successors; *p != nullptr; ++p) {
        PathStep* next = *p;
        next->restart = 1;
        next->current_record = 0;
        int st = 0;
        switch (next->kind) {
            case kStepForeign:
            case kStepAddress:
                next->key_source = nullptr;
                if (holds && next->link >= 0 && next->link < g().size_fd) {
                    const FieldEntry& f = g().field_table[next->link];
                    if (f.offset >= 0 &&
                        static_cast<std::size_t>(f.offset + f.length) <= r.record.size())
                        next->key_source =
                            reinterpret_cast<const char*>(r.record.data() + f.offset);
                }
                break;
            case kStepMember: {
                const int set = qsetref(next->link);
                if (holds) {
                    st = d_setor(set, -1);
                } else {
                    const DB_ADDR none = 0;
                    st = d_csoset(set, &none, -1);
                }
                break;
            }
            case kStepOwner: {
                const int set = qsetref(next->link);
                const DB_ADDR none = 0;
                if (holds && d_ismember(set, -1) == 0) {
                    st = d_setmr(set, -1);
                } else {
                    st = d_csmset(set, &none, -1);
                }
                break;
            }
            default:
                break;
        }
        if (st < 0) return st;
    }
    return 0;
}

// Whether the fields of record type rec are bound to r's record copy as qgetfields would bind
// them (and nobody has moved an address since).
bool still_bound(const StepRun& r, int rec) {
    if (r.bound_rec != rec || r.bound_buffer != r.record.data()) return false;
    for (std::size_t k = 0; k < r.bound.size(); ++k)
        if (r.bound[k]->address != r.bound_address[k]) return false;
    return true;
}

void remember_binding(StepRun& r, int rec) {
    const RecordEntry& re = g().record_table[rec];
    r.bound.clear();
    r.bound_address.clear();
    for (int k = 0; k < re.fields; ++k) {
        FieldQualifier* q = chain_element(re.first_field + k, r.step->occurrence);
        if (q == nullptr) return;  // qgetfields has refused it already
        r.bound.push_back(q);
        r.bound_address.push_back(q->address);
    }
    r.bound_rec = rec;
    r.bound_buffer = r.record.data();
}

// get_vrow for step index i: 0 the step holds a record or a null occurrence, 1 exhausted, or
// an error status.
int get_vrow(int i) {
    StepRun& r = qrun.steps[static_cast<std::size_t>(i)];
    PathStep* s = r.step;
    if (qsetdb(s->database) != 0) return kErrDatabaseNumber;
    // The fields stay bound to the record copy while the step advances (nothing evaluates them
    // meanwhile); they are cleared or bound again once it is known what the step holds.
    if (i == 0) {
        // Renews the read locks every qlock_limit records of the first record type.
        const int st = qchklocks();
        if (session_state.qbreak) return 1;
        if (st != 0) return st;
    }
    Advance what = Advance::kExhausted;
    if (const int st = advance(r, &what); st != 0) return st;
    s->restart = 0;
    if (what != Advance::kRecord) {
        r.bound_rec = -1;
        if (const int st = unbind(s); st != 0) return st;
    }
    if (what == Advance::kExhausted) {
        s->current_record = 0;
        s->restart = 1;
        r.null_given = 0;
        return 1;
    }
    if (what == Advance::kNull && i == 0) {
        // A null occurrence stands for a missing member of a record read before it; the first
        // step has none, so finding nothing there means there are no rows.
        s->current_record = 0;
        s->restart = 1;
        r.null_given = 0;
        return 1;
    }
    if (what == Advance::kNull) {
        s->current_record = 0;
        r.null_given = 1;
        return prepare_successors(r, false);
    }
    // A record the scan of the whole record type found is read where the scan left it.
    DB_ADDR dba = 0;
    const unsigned char* slot = nullptr;
    if (s->kind != kStepRoot || !r_scanned_slot(&dba, &slot)) {
        if (d_crget(&dba, -1) != 0) return db_status;
        unsigned char* read = nullptr;
        if (r_read_nolock(dba, &read) != 0) return db_status;
        slot = read;
    }
    const int rec = r_type_of(slot);
    if (rec < 0) return DBE_INVALID_RECORD;
    const int file = g().record_table[rec].file;
    const std::size_t size = static_cast<std::size_t>(g().file_table[file].slot_size);
    r.record.assign(slot, slot + size);
    s->current_record = dba;
    if (const int st = qbind_step(r, rec); st != 0) return st;
    return prepare_successors(r, true);
}

}  // namespace

int qbind_step(StepRun& r, int rec) {
    if (still_bound(r, rec)) return 0;
    r.bound_rec = -1;
    if (const int st = unbind(r.step); st != 0) return st;
    if (const int st = qgetfields(r.record.data(), r.step->occurrence); st != 0) return st;
    remember_binding(r, rec);
    return 0;
}

int qrun_init() {
    qrun.curpath = nullptr;
    qrun.end_of_fetch = 0;
    qrun.steps.clear();
    for (PathStep* s = qcatalog.qcurrel; s != nullptr; s = s->next) {
        StepRun r;
        r.step = s;
        s->restart = 1;
        s->current_record = 0;
        s->key_source = nullptr;
        qrun.steps.push_back(std::move(r));
    }
    qrun.open = 1;
    return 0;
}

FieldQualifier* qchain_element(int32_t field, const char* occurrence) {
    FieldQualifier* head = &qcatalog.qfldval[field];
    if (occurrence == nullptr) return head;
    for (FieldQualifier* q = head->next; q != nullptr; q = q->next)
        if (q->qualifier != nullptr && std::strcmp(q->qualifier, occurrence) == 0) return q;
    return nullptr;
}

int qgetfields(const unsigned char* buffer, const char* occurrence) {
    const int rec = r_type_of(buffer);
    if (rec < 0) return kErrOccurrence;
    const RecordEntry& re = g().record_table[rec];
    const std::size_t size = static_cast<std::size_t>(g().file_table[re.file].slot_size);
    for (int k = 0; k < re.fields; ++k) {
        const int32_t f = re.first_field + k;
        FieldQualifier* q = chain_element(f, occurrence);
        if (q == nullptr) return q_status = kErrOccurrence;
        const FieldEntry& fe = g().field_table[f];
        const bool fits = fe.type != COMKEY && fe.offset >= 0 &&
                          static_cast<std::size_t>(fe.offset + fe.length) <= size;
        q->address = fits ? reinterpret_cast<const char*>(buffer + fe.offset) : nullptr;
    }
    return 0;
}

int next_vrow() {
    const int n = static_cast<int>(qrun.steps.size());
    if (n == 0) return q_status = kNoMoreRows;
    int i = qrun.curpath != nullptr ? index_of(qrun.curpath) : 0;
    for (;;) {
        if (session_state.qbreak) {
            qrun.curpath = nullptr;
            return q_status = kNoMoreRows;
        }
        const int r = get_vrow(i);
        if (r == 1) {
            if (i == 0) {
                qrun.curpath = nullptr;
                return q_status = kNoMoreRows;
            }
            --i;
            continue;
        }
        if (r != 0) {
            qrun.curpath = qrun.steps[static_cast<std::size_t>(i)].step;
            return q_status = r;
        }
        if (qquery.qnotnull && i + 1 < n) {
            ++i;
            continue;
        }
        // A lone scan whose filter holds the whole where clause took only records that pass.
        const bool decided = n == 1 && qscan_filter_decided(qrun.steps.front().filter);
        const int truth = decided ? 1 : qcondeval(qquery.qwhere);
        if (q_status != 0) return q_status;
        if (truth == 0) continue;
        if (i + 1 < n) {
            ++i;
            continue;
        }
        if (truth == 1) {
            qrun.curpath = qrun.steps[static_cast<std::size_t>(i)].step;
            return q_status = 0;
        }
    }
}
