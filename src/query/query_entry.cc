#include "query/query_entry.h"

#include "engine/db_global.h"
#include "kestrune.h"
#include "lang/parser.h"
#include "lang/qerrmsg.h"
#include "lang/query_structs.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/plan.h"
#include "query/query_free.h"
#include "shell/query_status.h"

namespace {
constexpr int32_t kNoSelection = 45;        // "no selections made yet"
constexpr int32_t kTooManyOrderBy = 69;     // "too many order by columns"
constexpr int32_t kNotOpened = 84;          // "q_open has not been called"
constexpr int32_t kRunCompleted = -6;
constexpr const char* kSelectNotBuilt = "select statements cannot run yet";
}  // namespace

int32_t qquery_reset(int32_t status) {
    if (PathStep* first = qcatalog.qcurrel; first != nullptr) {
        for (PathStep* s = first; s != nullptr; s = s->next) {
            s->restart = 0;
            s->current_record = 0;
        }
        first->kind = kStepRoot;
        first->key_condition = nullptr;
    }
    qfree();
    qkeyaccess.firstkey = 0;
    qplan.qsorting = 0;
    qplan.qgrouping = 0;
    qplan.qmultirecs = 0;
    if (qplan.qcurr_db >= 0) (void)qsetdb(qplan.qcurr_db);
    return status;
}

int q_sqlinit(const char* statement, int32_t* position, const char** message) {
    if (message != nullptr) *message = nullptr;
    if (!qcatalog.opened) {
        q_status = kNotOpened;
        qerrpos = 0;
        if (position != nullptr) *position = 0;
        if (message != nullptr) *message = qerrtext(q_status);
        return q_status;
    }
    if (qquery.qfld_count > 0 || qcatalog.qcurrel != nullptr) (void)qquery_reset(0);

    qplan.qcurr_db = db_global.curr_db;
    const int status = qparse(statement != nullptr ? statement : "", position, message);
    if (status == kRunCompleted) return status;
    if (status > 0) {
        (void)qquery_reset(status);
        q_status = status;
        if (message != nullptr) *message = qerrtext(status);
        return status;
    }
    if (status < 0) {
        if (message != nullptr) *message = nullptr;
        return status;
    }

    // A select or report: its path is known and its references are checked.
    const PathStep* first = qcatalog.qcurrel;
    qplan.qmultirecs = first != nullptr && first->next != nullptr ? 1 : 0;
    if (first != nullptr && first->kind == kStepKeyScan && qquery.qsort_count > 0) {
        q_status = kTooManyOrderBy;
        (void)qquery_reset(q_status);
        if (message != nullptr) *message = qerrtext(q_status);
        return q_status;
    }
    qplan.qsorting = 0;
    qplan.qgrouping = 0;
    qkeyaccess.scandir = 'n';
    qkeyaccess.scanorder = 'a';
    return 0;
}

extern "C" int d_query(const char* statement, int32_t* position, const char** message) {
    const char* text = nullptr;
    int status = q_sqlinit(statement, position, &text);
    if (status == 0) {
        // Fetching rows is not built yet: say so rather than print nothing.
        (void)qquery_reset(0);
        qerrpos = 0;
        q_status = kNoSelection;
        q_set_errinfo(kSelectNotBuilt);
        status = q_status;
    }
    if (position != nullptr) *position = qerrpos;
    if (message != nullptr) *message = status > 0 ? qerrtext(status) : nullptr;
    return status;
}
