// Read locks of a select in shared mode; see read_locks.h.
#include "query/read_locks.h"

#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/session.h"
#include "engine/io/db_global.h"
#include "orvandel.h"
#include "output/devices.h"
#include "query/catalogue.h"
#include "query/key_access.h"

namespace {

// Divides item numbers when locks are released: 20001 goes to d_setfree, 10001 to d_recfree.
constexpr int32_t kFirstSetNumber = 20000;

QueryDbLocks* db_locks(int db) {
    // Null stands for no lock table or a database number out of range; the callers skip such a
    // database.
    if (qcatalog.qdb_locks == nullptr || db < 0 || db >= qcatalog.user_dbs) return nullptr;
    return &qcatalog.qdb_locks[db];
}

void release_for_prompt() {
    // The flag must be set before the release, because qfree_locks clears files_locked. It makes
    // the retake happen only when locks were really held.
    qkeyaccess.released_for_prompt = qkeyaccess.files_locked != 0;
    if (qkeyaccess.released_for_prompt) qfree_locks(0);
}

void retake_after_prompt() {
    if (!qkeyaccess.released_for_prompt) return;
    qkeyaccess.released_for_prompt = false;
    (void)qplace_locks();
}

// Whether the step reads a set (member and owner steps) and the item number it locks
// (a caller number of the step's database, which must be selected).
int32_t step_item(const PathStep* s, bool* is_set) {
    *is_set = s->kind == kStepMember || s->kind == kStepOwner;
    return *is_set ? qsetref(s->link) : qrecref(s->record_type);
}

}  // namespace

bool qshared_mode() {
    return qcatalog.opened && qcatalog.open_mode == 's';
}

int qbuild_locks() {
    if (!qshared_mode()) return 0;
    // Frees the lists of an earlier select and resets the step markers before new ones are built.
    qdrop_locks();
    const int current = db_global.curr_db;
    std::vector<std::vector<LockListElement>> lists(static_cast<std::size_t>(qcatalog.user_dbs));
    for (PathStep* s = qcatalog.qcurrel; s != nullptr; s = s->next) {
        if (s->database < 0 || s->database >= qcatalog.user_dbs || qsetdb(s->database) != 0)
            continue;
        bool is_set = false;
        const int32_t item = step_item(s, &is_set);
        bool earlier = false;
        for (const PathStep* e = qcatalog.qcurrel; e != s && !earlier; e = e->next) {
            bool e_set = false;
            // Item numbers belong to one database, so the database is compared first. This also
            // means step_item runs only for steps of the database selected just now.
            earlier = e->database == s->database && step_item(e, &e_set) == item;
        }
        char state = 'f';
        const int st = is_set ? d_setlstat(item, &state, -1) : d_reclstat(item, &state, -1);
        if (st != 0) {
            (void)qsetdb(current);
            return st;
        }
        // This test has to come before the state. Nothing is locked until the end, so an item read
        // by two steps still shows 'f' the second time and would otherwise be requested twice.
        if (earlier) {
            s->state = kStepLockDuplicate;
        } else if (state == 'f') {
            s->state = kStepLockOwn;
            LockListElement e{};
            e.item = item;
            e.type = kReadLock;
            lists[static_cast<std::size_t>(s->database)].push_back(e);
        } else {
            s->state = kStepLockHeld;
        }
    }
    (void)qsetdb(current);
    for (int db = 0; db < qcatalog.user_dbs; ++db) {
        const std::vector<LockListElement>& list = lists[static_cast<std::size_t>(db)];
        QueryDbLocks* l = db_locks(db);
        if (l == nullptr || list.empty()) continue;
        // The vectors end with this function, while the requests are needed for every later
        // release and renewal. They are therefore copied to a block that qdrop_locks frees.
        void* block = q_calloc(list.size(), sizeof(LockListElement));
        if (block == nullptr) {
            // Also frees the blocks already given to the databases before this one.
            qdrop_locks();
            return kErrNoMemory;
        }
        std::memcpy(block, list.data(), list.size() * sizeof(LockListElement));
        l->requests = block;
        l->count = static_cast<int32_t>(list.size());
    }
    qkeyaccess.files_locked = 0;
    qkeyaccess.lock_count = 0;
    // The page prompt reaches the locks through these two hooks; qdrop_locks takes them out again.
    device_state.release_locks = release_for_prompt;
    device_state.retake_locks = retake_after_prompt;
    const int st = qplace_locks();
    if (st != 0 && session_state.qbreak) return kNoMoreRows;
    return st;
}

int qplace_locks() {
    if (!qshared_mode() || qkeyaccess.files_locked != 0) return 0;
    const int current = db_global.curr_db;
    for (int db = 0; db < qcatalog.user_dbs; ++db) {
        QueryDbLocks* l = db_locks(db);
        if (l == nullptr || l->count <= 0 || l->requests == nullptr) continue;
        int st = qsetdb(db);
        if (st == 0) {
            const auto* list = static_cast<const LockListElement*>(l->requests);
            // All requests of one database go in a single call. Only DB_UNAVAILABLE is tried
            // again; any other status, or an interrupt, ends the loop.
            do {
                st = d_lock(l->count, list, -1);
            } while (st == DB_UNAVAILABLE && !session_state.qbreak);
        }
        if (st != 0) {
            // The databases before this one hold their locks: release them.
            qkeyaccess.files_locked = 1;
            // When database 2 fails, databases 0 and 1 are released. Database 0 needs the test,
            // since an argument of 0 means all databases. The flag is raised beforehand because
            // qfree_locks does nothing while it is 0.
            if (db > 0) qfree_locks(db);
            qkeyaccess.files_locked = 0;
            (void)qsetdb(current);
            return st;
        }
    }
    (void)qsetdb(current);
    qkeyaccess.files_locked = 1;
    return 0;
}

void qfree_locks(int n) {
    if (!qshared_mode() || qkeyaccess.files_locked == 0) return;
    const int current = db_global.curr_db;
    // With three databases, n = 2 covers 0 and 1, while n = 0 or n = 3 covers all three.
    const int last = n > 0 && n < qcatalog.user_dbs ? n : qcatalog.user_dbs;
    for (int db = 0; db < last; ++db) {
        QueryDbLocks* l = db_locks(db);
        if (l == nullptr || l->count <= 0 || l->requests == nullptr) continue;
        if (qsetdb(db) != 0) continue;
        const auto* list = static_cast<const LockListElement*>(l->requests);
        for (int32_t i = 0; i < l->count; ++i) {
            if (list[i].item < kFirstSetNumber)
                (void)d_recfree(list[i].item, -1);
            else
                (void)d_setfree(list[i].item, -1);
        }
    }
    (void)qsetdb(current);
    qkeyaccess.files_locked = 0;
    // The count starts again after each release, including one for the page prompt, so the limit
    // applies to records read since the locks were last placed.
    qkeyaccess.lock_count = 0;
}

int qchklocks() {
    if (!qshared_mode() || qkeyaccess.qlock_limit == 0) return 0;
    // With a limit of 3 the first two calls only count; the third releases the locks, which sets
    // the count to 0, and places them again.
    if (++qkeyaccess.lock_count < qkeyaccess.qlock_limit) return 0;
    qfree_locks(0);
    return qplace_locks();
}

int64_t qrecords_before_renewal() {
    if (!qshared_mode() || qkeyaccess.qlock_limit == 0) return -1;
    // The last 1 stands for the record that triggers the renewal. With limit 10 and count 4 the
    // result is 5: passing five gives 9, and the next qchklocks reaches 10.
    const int64_t left = int64_t{qkeyaccess.qlock_limit} - qkeyaccess.lock_count - 1;
    return left > 0 ? left : 0;
}

void qcount_passed_records(int64_t n) {
    if (!qshared_mode() || qkeyaccess.qlock_limit == 0 || n <= 0) return;
    // No renewal happens here, so n should not exceed what qrecords_before_renewal returned;
    // otherwise the renewal comes later than the limit asks.
    qkeyaccess.lock_count += static_cast<int32_t>(n);
}

void qdrop_locks() {
    if (!qshared_mode()) return;
    // The locks go first, because qfree_locks reads the request lists that are freed below.
    qfree_locks(0);
    for (int db = 0; db < qcatalog.user_dbs; ++db) {
        QueryDbLocks* l = db_locks(db);
        if (l == nullptr) continue;
        if (l->requests != nullptr) q_free(l->requests);
        l->requests = nullptr;
        l->count = 0;
    }
    for (PathStep* s = qcatalog.qcurrel; s != nullptr; s = s->next) s->state = kStepRoot;
    qkeyaccess.files_locked = 0;
    qkeyaccess.lock_count = 0;
    qkeyaccess.released_for_prompt = false;
    // Each hook is cleared only if it is still the one set here, so a hook set by other code stays
    // in place.
    if (device_state.release_locks == release_for_prompt) device_state.release_locks = nullptr;
    if (device_state.retake_locks == retake_after_prompt) device_state.retake_locks = nullptr;
}
