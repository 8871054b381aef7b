// Control breaks; see breaks.h.
#include "query/breaks.h"

#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/values.h"
#include "eval/arithmetic.h"
#include "output/page_text.h"
#include "query/catalogue.h"

// Runs the calculations of control breaks and finds out when a break is due. For each row
// qcheckbrk compares the break columns with their saved values and queues the entries that changed
// in qbrklist. The queue is read with qbrk_current and qbrk_advance, and qresetbrk then restarts
// the queued entries. qevalbrk must add the row only after that, or it would count in the group
// that has just ended. qinitbrk comes first because it sizes the queue, and qlastbrk queues the
// entries for the end of the values.
BreakState qbreaks;

namespace {

// Gives null for a column outside the select list; the callers skip such a column.
QueryValue* column_value(int32_t column) {
    if (column < 0 || column >= qquery.qcol_count) return nullptr;
    return &qcatalog.qcol_list[column].value;
}

// Clears an accumulator (owned text released) and marks it empty.
void clear_value(BreakValue* v) {
    (void)qvstrfree(&v->value);
    v->value = QueryValue{};
    v->initialised = 0;
    (void)qvstrfree(&v->sum);
    v->sum = QueryValue{};
    v->count = 0;
}

// Folds column value x into accumulator v of entry e by the entry's kind.
int fold(const BreakCalc* e, BreakValue* v, QueryValue* x) {
    // Only numbers are summed and averaged.
    if ((e->func == kCalcSum || e->func == kCalcAvg) && x->type == kValText)
        return q_status = kErrExpression;
    if (!v->initialised) {
        // The accumulator starts as a zero of the column's type.
        clear_value(v);
        v->value.type = x->type == kValText ? kValNone : x->type;
        v->initialised = 1;
        // Minimum and maximum start as a copy of the first value. Starting from zero, the minimum
        // of 5 and 7 would come out as 0.
        if (e->func == kCalcMin || e->func == kCalcMax) return valcpy(&v->value, x);
    }
    switch (e->func) {
        case kCalcCount:
            (void)qvstrfree(&v->value);
            v->value = QueryValue{};
            v->value.type = kValLong;
            // The count comes from the rows of the entry and not from x, so rows with a missing
            // value count too.
            v->value.value.lval = e->rows;
            return 0;
        case kCalcSum:
            return add_val(&v->value, x, &v->value);
        case kCalcAvg: {
            // The average is the sum over the count of the values seen (avg_val), not the
            // running mean (mean(n - 1) * (n - 1) + x) / n, which rounds a mean of integers on
            // the way and so differs from the same average taken by a GROUP BY.
            if (x->type == kValNone || x->type == kValNull) return 0;
            // The first value that is not missing fixes the type of the sum; missing values before
            // it have left count at 0.
            if (v->count == 0) {
                (void)qvstrfree(&v->sum);
                v->sum = QueryValue{};
                v->sum.type = signed_type(x->type);
            }
            if (const int st = add_val(&v->sum, x, &v->sum); st != 0) return st;
            // Raised only after the addition succeeded, so sum and count cover the same values.
            ++v->count;
            // The mean of unsigned 32-bit values may pass the signed range: it is a long.
            return avg_val(&v->sum, v->count, x->type == kValUInt ? kValLong : signed_type(x->type),
                           &v->value);
        }
        case kCalcMin:
            if (valcmp(&v->value, x) > 0) return valcpy(&v->value, x);
            return 0;
        case kCalcMax:
            if (valcmp(&v->value, x) < 0) return valcpy(&v->value, x);
            return 0;
        default:
            return 0;
    }
}

}  // namespace

int qinitbrk() {
    std::size_t entries = 0;
    for (BreakCalc* e = qquery.qcol_calcs; e != nullptr; e = e->next) {
        ++entries;
        e->rows = 0;
        for (BreakValue* v = e->calcs; v != nullptr; v = v->next) clear_value(v);
        for (BreakColumn* b = e->breaks; b != nullptr; b = b->next) {
            (void)qvstrfree(&b->saved);
            b->saved = QueryValue{};
            b->flag = 0;
        }
    }
    try {
        // One slot more than there are entries, for the null that ends the queue: 3 entries give 4
        // slots. The loops that fill it test the index plus 1 against the size to keep that slot
        // free.
        qbreaks.qbrklist.assign(entries + 1, nullptr);
    } catch (const std::bad_alloc&) {
        return q_status = kErrNoMemory;
    }
    qbreaks.qcurbrk = 0;
    qbreaks.pending = 0;
    qbreaks.end_of_vals = 0;
    output_texts.qcurbrk = nullptr;
    return 0;
}

// Compares and saves in one pass, so it must run once per row: a second call for the same row
// would compare the row with itself.
int qcheckbrk() {
    std::size_t due = 0;
    for (BreakCalc* e = qquery.qcol_calcs; e != nullptr; e = e->next) {
        bool changed = false;
        bool initialised = false;
        for (BreakColumn* b = e->breaks; b != nullptr; b = b->next) {
            QueryValue* current = column_value(b->column);
            if (current == nullptr) continue;
            if (b->flag) {
                initialised = true;
                // One changed column is enough to make the whole entry due.
                if (valcmp(&b->saved, current) != 0) changed = true;
            }
        }
        if (changed && initialised && due + 1 < qbreaks.qbrklist.size())
            qbreaks.qbrklist[due++] = e;
        // The current values are saved whether or not the entry is due, and become the comparison
        // for the next row.
        for (BreakColumn* b = e->breaks; b != nullptr; b = b->next) {
            QueryValue* current = column_value(b->column);
            if (current == nullptr) continue;
            // The saved value owns its text: the column's may lie in a record buffer.
            (void)qvstrfree(&b->saved);
            b->saved = QueryValue{};
            if (current->type == kValText && current->value.sval != nullptr) {
                if (qvstrcpy(&b->saved, current->value.sval) != 0) return q_status = kErrNoMemory;
            } else if (current->type != kValText) {
                b->saved = *current;
            } else {
                b->saved.type = kValText;
            }
            // Until this is set there is nothing to compare with, so the first row after qinitbrk
            // causes no break.
            b->flag = 1;
        }
    }
    if (!qbreaks.qbrklist.empty()) qbreaks.qbrklist[due] = nullptr;
    qbreaks.qcurbrk = 0;
    if (due > 0) {
        qbreaks.pending = 1;
        output_texts.qcurbrk = qbreaks.qbrklist[0];
        // The due break is also left in q_status, so a caller has to tell this code from a
        // failure.
        return q_status = kBreakDue;
    }
    return q_status = 0;
}

int qevalbrk() {
    for (BreakCalc* e = qquery.qcol_calcs; e != nullptr; e = e->next) {
        // Comes before the folding, because a count takes its value from rows.
        ++e->rows;
        for (BreakValue* v = e->calcs; v != nullptr; v = v->next) {
            QueryValue* x = column_value(v->column);
            if (x == nullptr) continue;
            if (const int st = fold(e, v, x); st != 0) return q_status = st;
        }
    }
    return q_status = 0;
}

void qlastbrk() {
    std::size_t n = 0;
    for (BreakCalc* e = qquery.qcol_calcs; e != nullptr && n + 1 < qbreaks.qbrklist.size();
         e = e->next)
        qbreaks.qbrklist[n++] = e;
    if (!qbreaks.qbrklist.empty()) qbreaks.qbrklist[n] = nullptr;
    qbreaks.qcurbrk = 0;
    // Set even when there are no entries; qbrk_current then finds the null at the start of the
    // queue.
    qbreaks.pending = 1;
    qbreaks.end_of_vals = 1;
    output_texts.qcurbrk = n > 0 ? qbreaks.qbrklist[0] : nullptr;
    q_status = 0;
}

void qresetbrk() {
    // Starts at the first slot, wherever qcurbrk stands. Entries that are not queued keep
    // accumulating across this break. The saved break values stay, as qcheckbrk has already set
    // them to the new row.
    for (std::size_t i = 0; i < qbreaks.qbrklist.size() && qbreaks.qbrklist[i] != nullptr; ++i) {
        BreakCalc* e = qbreaks.qbrklist[i];
        e->rows = 0;
        for (BreakValue* v = e->calcs; v != nullptr; v = v->next) clear_value(v);
    }
    if (!qbreaks.qbrklist.empty()) qbreaks.qbrklist[0] = nullptr;
    qbreaks.qcurbrk = 0;
    qbreaks.pending = 0;
    output_texts.qcurbrk = nullptr;
}

BreakCalc* qbrk_current() {
    if (!qbreaks.pending || qbreaks.qcurbrk >= qbreaks.qbrklist.size()) return nullptr;
    return qbreaks.qbrklist[qbreaks.qcurbrk];
}

void qbrk_advance() {
    // Stops at the null that ends the queue, so further calls change nothing.
    if (qbrk_current() != nullptr) ++qbreaks.qcurbrk;
    output_texts.qcurbrk = qbrk_current();
}

// Has to run while qcol_calcs still leads to the entries, since their texts are released through
// it. Afterwards the queue has no slots, and no break can be queued until qinitbrk runs again.
void qbrk_free() {
    for (BreakCalc* e = qquery.qcol_calcs; e != nullptr; e = e->next) {
        for (BreakValue* v = e->calcs; v != nullptr; v = v->next) clear_value(v);
        for (BreakColumn* b = e->breaks; b != nullptr; b = b->next) {
            (void)qvstrfree(&b->saved);
            b->saved = QueryValue{};
            b->flag = 0;
        }
    }
    qbreaks.qbrklist.clear();
    qbreaks.qcurbrk = 0;
    qbreaks.pending = 0;
    qbreaks.end_of_vals = 0;
    output_texts.qcurbrk = nullptr;
}
