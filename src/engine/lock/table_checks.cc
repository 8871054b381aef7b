// The tables as untrusted input: the soundness checks of every index, offset, count and state
// read from the mapped tables (shm_tables_sound), and the report of a damaged table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/lock/lock_table.h"
#include "engine/lock/lock_table_internal.h"

using namespace lock_table_internal;

namespace {

// Every process that can write the lock-table file can write any value into it. Before a process
// acts on the tables it checks every index, offset, count and state it may follow against the
// sizes it mapped: a table that fails is reported as damaged and nothing is done with it.

bool in_range(int64_t v, int64_t low, int64_t high) {
    return v >= low && v <= high;
}

bool terminated(const char* text, size_t size) {
    return std::memchr(text, '\0', size) != nullptr;
}

bool user_state_known(int32_t st) {
    switch (st) {
        case USER_FREE:
        case USER_ACTIVE:
        case USER_DIED_COMMITTING:
        case USER_BEING_RECOVERED:
        case USER_RECOVERING:
        case USER_GONE_EXCLUSIVE:
        case USER_RECOVERY_CHECK:
        case USER_CHECKPOINTER:
        case USER_HELD:
            return true;
        default:
            return false;
    }
}

bool file_state_known(int32_t st) {
    return st == 'f' || st == 'r' || st == 'R' || st == 'i' || st == 'w' || st == 'x' || st == 'X';
}

bool queue_type_known(char t) {
    return t == 'f' || t == 'r' || t == 'R' || t == 'i' || t == 'w' || t == 'x' || t == 'I' ||
           t == 'W' || t == 'X';
}

// Walks one queue from head, marking its entries in seen; false on an entry out of range, one
// already seen (a cycle, or two queues sharing an entry).
bool walk_queue(int32_t head, std::vector<char>& seen) {
    for (int32_t q = head; q != -1; q = s.req_queue[q].next) {
        if (!in_range(q, 0, queue() - 1) || seen[static_cast<size_t>(q)]) return false;
        seen[static_cast<size_t>(q)] = 1;
    }
    return true;
}

// The first fault found in the tables, or null when they are sound.
const char* table_fault() {
    const LockTableHeader* h = s.header;
    const int U = users(), F = files(), Q = queue();
    if (h->layout_version != kLockTableLayoutVersion) return "layout version";
    if (h->user_table_size != U || h->file_table_size != F || h->queue_size != Q ||
        h->taf_table_size != U)
        return "table sizes";
    if (h->userbytes != s.lm_userbytes || h->filebytes != s.lm_filebytes ||
        h->bitmaplen != s.lm_bitmaplen)
        return "bitmap sizes";
    if (!in_range(h->users_in_use, 0, U)) return "user slots in use";
    if (!in_range(h->files_in_use, 0, F)) return "file slots in use";
    if (!in_range(h->tafs_in_use, 0, U)) return "TAF entries in use";
    if (!in_range(h->free_queue, -1, Q - 1)) return "free queue entry";
    for (int u = 0; u < h->users_in_use; ++u) {
        const LockUserEntry& e = s.usertab[u];
        if (!terminated(e.userid, sizeof e.userid) ||
            !terminated(e.commit_name, sizeof e.commit_name))
            return "user entry text";
        const int32_t maps = 3 * s.lm_filebytes * u;
        if (e.open_map != maps || e.held_map != maps + s.lm_filebytes ||
            e.request_map != maps + 2 * s.lm_filebytes)
            return "user bitmap offset";
        if (!in_range(e.waiting, 0, Q) || !in_range(e.sleeping, 0, 1) || e.timeout < 0 ||
            !in_range(e.journal, 0, 1) || e.deadline < 0)
            return "user wait fields";
        if (!in_range(e.taf, -1, U - 1) || !in_range(e.next, -1, U - 1) ||
            !in_range(e.recovering, -1, U - 1))
            return "user links";
        if (!user_state_known(e.state)) return "user state";
    }
    for (int t = 0; t < U; ++t) {
        const LockTafEntry& e = s.taftab[t];
        if (!in_range(e.first_user, -1, U - 1)) return "TAF user list";
        if (!in_range(e.holdings, 0, int64_t{U} * F)) return "TAF holdings";
        if (!in_range(e.recovery_status, TAF_NOTHING, TAF_COMMIT_PENDING)) return "TAF recovery";
        if (!in_range(e.checkpoint_state, CKPT_NOT_STARTED, CKPT_TAKING) ||
            e.checkpoint_deadline < 0)
            return "TAF checkpoint";
    }
    const int32_t user_maps = 3 * s.lm_filebytes * U;
    for (int f = 0; f < h->files_in_use; ++f) {
        const LockFileEntry& e = s.filetab[f];
        if (!file_state_known(e.state)) return "file lock state";
        const int32_t maps = user_maps + 2 * s.lm_userbytes * f;
        if (e.open_map != maps || e.holder_map != maps + s.lm_userbytes)
            return "file bitmap offset";
        if (!in_range(e.wait_queue, -1, Q - 1) || !in_range(e.hold_queue, -1, Q - 1))
            return "file queue head";
        if (!in_range(e.ri_holder, -1, U - 1)) return "file R/i holder";
    }
    for (int q = 0; q < Q; ++q) {
        const LockQueueEntry& e = s.req_queue[q];
        if (!queue_type_known(e.type) || !in_range(e.user, -1, U - 1) ||
            !in_range(e.next, -1, Q - 1))
            return "queue entry";
    }
    std::vector<char> seen(static_cast<size_t>(Q), 0);
    if (!walk_queue(h->free_queue, seen)) return "free queue list";
    for (int f = 0; f < h->files_in_use; ++f)
        if (!walk_queue(s.filetab[f].wait_queue, seen) ||
            !walk_queue(s.filetab[f].hold_queue, seen))
            return "file queue list";
    for (int t = 0; t < U; ++t) {
        std::vector<char> listed(static_cast<size_t>(U), 0);
        for (int32_t u = s.taftab[t].first_user; u != -1; u = s.usertab[u].next) {
            if (u >= h->users_in_use || listed[static_cast<size_t>(u)]) return "TAF user list";
            listed[static_cast<size_t>(u)] = 1;
        }
    }
    return nullptr;
}

}  // namespace

int shm_tables_damaged(const char* what) {
    (void)dberr_code(DBE_SHARED_MEMORY, 760,
                     "the lock table %s is damaged (%s); end the sessions that use it, then "
                     "rebuild it with 'orvandel service stop --force' and 'orvandel service start'",
                     lkmf_name(), what != nullptr ? what : "a value out of range");
    db_status = DBE_SHARED_MEMORY;
    return DBE_SHARED_MEMORY;
}

bool shm_tables_sound() {
    if (s.header == nullptr || s.usertab == nullptr) return false;
    const char* fault = table_fault();
    if (fault == nullptr) return true;
    (void)shm_tables_damaged(fault);
    return false;
}
