// The lock manager's operations on the shared tables: opening and closing files for a user,
// queueing, granting and releasing file locks, logging users out, recovery bookkeeping.
#include "engine/lock/lock_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/lock/lock_table.h"

namespace {

LockTableState& s = shm_state;

// Seconds an open waits for another process's recovery check before it gives up.
constexpr int kRecoveryCheckWait = 600;

// ---- native buffer access (the buffers never leave the machine)
// ----------------------------------
int16_t get16(const unsigned char* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void put16(unsigned char* p, int16_t v) {
    std::memcpy(p, &v, sizeof v);
}
void put32(unsigned char* p, int32_t v) {
    std::memcpy(p, &v, sizeof v);
}
void put32u(unsigned char* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
uint64_t get64u(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int user_count() {
    return db_global.lm_user_table_size;
}
int file_count() {
    return db_global.lm_file_table_size;
}
LockTableHeader& hdr() {
    return *s.header;
}
int users_in_use() {
    return hdr().users_in_use < user_count() ? hdr().users_in_use : user_count();
}
int files_in_use() {
    return hdr().files_in_use < file_count() ? hdr().files_in_use : file_count();
}
LockUserEntry& user_entry(int u) {
    return s.usertab[u];
}
LockFileEntry& file_entry(int f) {
    return s.filetab[f];
}
LockTafEntry& taf_of(const LockUserEntry& e) {
    return s.taftab[e.taf >= 0 && e.taf < user_count() ? e.taf : 0];
}
bool valid_user(int u) {
    return u >= 0 && u < user_count() && s.usertab != nullptr;
}
bool valid_queue(int32_t q) {
    return q >= 0 && q < hdr().queue_size && q < db_global.lm_queue_size;
}
int64_t now() {
    return static_cast<int64_t>(time(nullptr));
}

// What a call found wrong in the tables (another process can write any value into them): the
// call stops touching what is wrong, finishes without aborting and, once the mutex is released,
// reports the table damaged and fails with -926.
const char* found_damage = nullptr;

void table_fault(const char* what) {
    if (found_damage == nullptr) found_damage = what;
}

// The end of every entry point: releases the mutex; -926 when the call found the tables damaged.
int end_call() {
    const char* damage = found_damage;
    found_damage = nullptr;
    const int rc = shm_unlock();
    if (damage != nullptr) return shm_tables_damaged(damage);
    return rc;
}

// The longest walk along a queue: one step per entry; a longer one runs round a cycle.
int queue_steps() {
    return db_global.lm_queue_size + 1;
}

// One step of a queue walk; false (the tables damaged) once the walk is longer than the queue.
bool step(int* steps) {
    if (--*steps >= 0) return true;
    table_fault("a request queue runs in a circle");
    return false;
}

char lower(char t) {
    return (t >= 'A' && t <= 'Z') ? static_cast<char>(t - 'A' + 'a') : t;
}
char upper(char t) {
    return (t >= 'a' && t <= 'z') ? static_cast<char>(t - 'a' + 'A') : t;
}

// ---- request queue -----------------------------------------------------------------------------

int32_t get_q() {
    const int32_t q = hdr().free_queue;
    if (!valid_queue(q)) return -1;
    hdr().free_queue = s.req_queue[q].next;
    s.req_queue[q].next = -1;
    return q;
}

void free_q(int32_t q) {
    if (!valid_queue(q)) return;
    s.req_queue[q].type = 'f';
    s.req_queue[q].user = -1;
    s.req_queue[q].next = hdr().free_queue;
    hdr().free_queue = q;
}

bool room_q(int n) {
    if (n == 0) return true;
    int count = 0;
    for (int32_t q = hdr().free_queue; valid_queue(q) && count < n; q = s.req_queue[q].next)
        count++;
    return count >= n;
}

int32_t new_entry(int user, char type) {
    const int32_t q = get_q();
    if (q < 0) return -1;
    s.req_queue[q].type = type;
    s.req_queue[q].user = user;
    s.req_queue[q].next = -1;
    return q;
}

void ins_head(int32_t* head, int32_t q) {
    s.req_queue[q].next = *head;
    *head = q;
}

// An R request goes behind the R requests at the front of the queue, before everything else.
void ins_Record(int32_t* head, int32_t q) {
    int32_t* link = head;
    int steps = queue_steps();
    while (valid_queue(*link) && s.req_queue[*link].type == 'R' && step(&steps))
        link = &s.req_queue[*link].next;
    s.req_queue[q].next = *link;
    *link = q;
}

// Any other request goes last, but a reader goes before a run of intent requests that ends the
// queue, so that readers are not held behind trailing intents.
void ins_tail(int32_t* head, int32_t q) {
    int32_t* link = head;
    int32_t* run_start = nullptr;
    int steps = queue_steps();
    while (valid_queue(*link) && step(&steps)) {
        if (s.req_queue[*link].type == 'i') {
            if (run_start == nullptr) run_start = link;
        } else {
            run_start = nullptr;
        }
        link = &s.req_queue[*link].next;
    }
    if (s.req_queue[q].type == 'r' && run_start != nullptr) link = run_start;
    s.req_queue[q].next = *link;
    *link = q;
}

// Unlinks the first entry of user from the queue; true when one was found.
bool remove_q(int32_t* head, int user) {
    int steps = queue_steps();
    for (int32_t* link = head; valid_queue(*link) && step(&steps);
         link = &s.req_queue[*link].next) {
        if (s.req_queue[*link].user == user) {
            const int32_t q = *link;
            *link = s.req_queue[q].next;
            free_q(q);
            LockUserEntry& e = user_entry(user);
            if (e.waiting > 0) e.waiting--;
            return true;
        }
    }
    return false;
}

bool user_queued_on(int32_t head, int user, bool upgrades_only) {
    int steps = queue_steps();
    for (int32_t q = head; valid_queue(q) && step(&steps); q = s.req_queue[q].next) {
        if (s.req_queue[q].user != user) continue;
        const char t = s.req_queue[q].type;
        if (!upgrades_only || t == 'I' || t == 'W' || t == 'X') return true;
    }
    return false;
}

// ---- holdings ----------------------------------------------------------------------------------

bool holds(int user, int file) {
    return bit_test(user_entry(user).held_map, file);
}

// The type in which user holds file ('\0' when it holds nothing).
char held_type(int user, int file) {
    if (!holds(user, file)) return '\0';
    const LockFileEntry& f = file_entry(file);
    if (f.ri_holder == user && (f.state == 'i' || f.state == 'R'))
        return static_cast<char>(f.state);
    if (f.state == 'w' || f.state == 'x') return static_cast<char>(f.state);
    return 'r';
}

bool other_holder(int user, int file) {
    const LockFileEntry& f = file_entry(file);
    for (int u = 0; u < users_in_use(); ++u)
        if (u != user && bit_test(f.holder_map, u)) return true;
    return false;
}

void grant_lock(int user, int file, char type) {
    LockFileEntry& f = file_entry(file);
    LockUserEntry& e = user_entry(user);
    LockTafEntry& t = taf_of(e);
    f.previous_sequence = f.sequence;
    if (type == 'w' || type == 'x') {
        // The counter wraps (the client compares it as unsigned): no signed overflow.
        hdr().sequence = static_cast<int32_t>(static_cast<uint32_t>(hdr().sequence) + 1u);
        f.sequence = hdr().sequence;
        // A checkpoint is only ever due when there is a journal to checkpoint: the write locks
        // of a process that writes none start no deadline.
        if (e.journal && t.checkpoint_deadline == 0 && t.checkpoint_state == CKPT_RUNNING)
            t.checkpoint_deadline =
                now() +
                (hdr().checkpoint_interval > 0 ? hdr().checkpoint_interval : s.chkpoint_inv);
    }
    if (!holds(user, file) && t.holdings < INT32_MAX) t.holdings++;
    bit_set(f.holder_map, user);
    bit_set(e.held_map, file);
    if (type == 'R' || type == 'i') f.ri_holder = user;
    if (!(f.state == 'R' || (f.state == 'i' && type == 'r'))) f.state = type;
    if (e.waiting > 0) e.waiting--;
    if (e.waiting == 0 && e.sleeping) e.deadline = 0;
}

// Unlinks the head of file's wait queue and grants it.
void grant_head(int file) {
    LockFileEntry& f = file_entry(file);
    const int32_t q = f.wait_queue;
    const int user = s.req_queue[q].user;
    const char type = lower(s.req_queue[q].type);
    f.wait_queue = s.req_queue[q].next;
    free_q(q);
    if (valid_user(user)) grant_lock(user, file, type);
}

// Where user stands in file's wait queue: 0 at the head, 1 behind others, -1 not queued (the
// file is granted already, or was never asked for).
int queue_place(int file, int user) {
    int steps = queue_steps();
    int place = 0;
    for (int32_t q = file_entry(file).wait_queue; valid_queue(q) && step(&steps);
         q = s.req_queue[q].next, place = 1) {
        if (s.req_queue[q].user == user) return place;
    }
    return -1;
}

// Whether the head request (type, of user) can be granted on file in its present state.
bool head_grantable(int user, int file, char type) {
    switch (static_cast<char>(file_entry(file).state)) {
        case 'w':
        case 'x':
            return holds(user, file);  // only its own upgrade
        case 'f':
            return type == 'r' || type == 'R' || type == 'w' || type == 'x' || type == 'i';
        case 'r':
            if (type == 'r' || type == 'R' || type == 'i') return true;
            return (type == 'w' || type == 'x') && !other_holder(user, file);
        case 'i':
            if (type == 'r') return true;
            return (type == 'w' || type == 'x') && !other_holder(user, file);
        case 'R':
            return type == 'r';
        default:
            return false;
    }
}

// One pass over the waiting users in slot order; true when it granted anything.
//
// A user's files are taken in file order, and its walk stops at the first file it cannot have
// now, whether that file is in a state its request does not fit or another request stands before
// it in the file's queue. Every request thus holds at most a prefix (in file order) of what it
// asked for while it waits, so no two requests can each hold what the other waits for; and a
// request that arrives later never passes one queued before it on the same file, so a waiting
// writer is not overtaken by readers that come after it.
bool grant_pass() {
    bool granted = false;
    for (int u = 0; u < users_in_use(); ++u) {
        LockUserEntry& e = user_entry(u);
        if (e.state != USER_ACTIVE || e.waiting <= 0) continue;
        for (int file = 0; file < files_in_use(); ++file) {
            if (!bit_test(e.request_map, file)) continue;
            const int place = queue_place(file, u);
            if (place < 0) continue;  // granted already
            if (place > 0) break;     // an earlier request comes first
            const char type = lower(s.req_queue[file_entry(file).wait_queue].type);
            if (!head_grantable(u, file, type)) break;
            grant_head(file);
            granted = true;
        }
    }
    return granted;
}

// Grants what can be granted: passes until one grants nothing (a reader behind a reader that a
// pass granted is granted by the next).
void lock_all() {
    int guard = db_global.lm_queue_size + 2;
    while (grant_pass() && guard-- > 0) {
    }
}

// Wakes the users whose waits have ended; returns how many were woken with requests left.
int reply_once() {
    int woken = 0;
    for (int u = 0; u < users_in_use(); ++u) {
        LockUserEntry& e = user_entry(u);
        if (!e.sleeping) continue;
        LockTafEntry& t = taf_of(e);
        if (e.waiting == 0) {
            e.sleeping = 0;
            (void)shm_wakeup(u);
        } else if (e.deadline == 0) {
            e.sleeping = 0;
            (void)shm_wakeup(u);
            woken++;
        } else if (e.state == USER_HELD && t.checkpoint_state == CKPT_DUE && t.holdings == 0) {
            t.checkpoint_state = CKPT_TAKING;
            e.state = USER_CHECKPOINTER;
            e.sleeping = 0;
            (void)shm_wakeup(u);
            woken++;
        }
    }
    if (woken != 0) lock_all();
    return woken;
}

void reply_all() {
    int guard = user_count() + 2;
    while (reply_once() != 0 && guard-- > 0) {
    }
}

// ---- releasing and closing ---------------------------------------------------------------------

void freelock(int user, int file) {
    LockFileEntry& f = file_entry(file);
    LockUserEntry& e = user_entry(user);
    if (!holds(user, file)) return;
    LockTafEntry& t = taf_of(e);
    if (t.holdings > 0)
        t.holdings--;
    else
        table_fault("a lock held beyond the TAF's holdings count");
    bit_clear(f.holder_map, user);
    bit_clear(e.held_map, file);
    const bool none_left = map_empty(f.holder_map, s.lm_userbytes);
    switch (f.state) {
        case 'r':
            if (none_left) f.state = 'f';
            break;
        case 'R':
        case 'i':
            if (none_left) {
                f.state = 'f';
                f.ri_holder = -1;
            } else if (f.ri_holder == user) {
                f.state = 'r';
                f.ri_holder = -1;
            }
            break;
        case 'X':
            break;  // opened exclusively: the state belongs to the open
        default:
            f.state = 'f';
            break;
    }
}

void close_file(int user, int file) {
    LockFileEntry& f = file_entry(file);
    LockUserEntry& e = user_entry(user);
    bit_clear(f.open_map, user);
    bit_clear(e.open_map, file);
    if (!map_empty(f.open_map, s.lm_userbytes)) return;
    // Nobody has the file open any more: the slot is emptied.
    for (int32_t* head : {&f.wait_queue, &f.hold_queue}) {
        int steps = queue_steps();
        while (valid_queue(*head) && step(&steps)) {
            const int32_t q = *head;
            *head = s.req_queue[q].next;
            free_q(q);
        }
    }
    f.inode = 0;
    f.device = 0;
    f.state = 'f';
    f.ri_holder = -1;
    map_clear(f.open_map, s.lm_userbytes);
    map_clear(f.holder_map, s.lm_userbytes);
    int in_use = files_in_use();
    while (in_use > 0 && file_entry(in_use - 1).inode == 0) in_use--;
    hdr().files_in_use = in_use;
}

// Removes the user's remaining requests from the queues of every file in its request map.
void free_pending(int user) {
    LockUserEntry& e = user_entry(user);
    for (int file = 0; file < files_in_use(); ++file) {
        if (!bit_test(e.request_map, file)) continue;
        LockFileEntry& f = file_entry(file);
        int steps = queue_steps();
        while (remove_q(&f.wait_queue, user) && step(&steps)) {
        }
        steps = queue_steps();
        while (remove_q(&f.hold_queue, user) && step(&steps)) {
        }
    }
    e.waiting = 0;
}

// Releases what this request granted, keeping older locks whose upgrade is still queued.
void free_partial(int user) {
    LockUserEntry& e = user_entry(user);
    for (int file = 0; file < files_in_use(); ++file) {
        if (!bit_test(e.request_map, file) || !holds(user, file)) continue;
        const LockFileEntry& f = file_entry(file);
        if (user_queued_on(f.wait_queue, user, true) || user_queued_on(f.hold_queue, user, true))
            continue;
        freelock(user, file);
    }
}

// Releases the user's locks (close: and closes its files). With close every lock but an
// exclusive one goes; without close the write and exclusive locks stay.
void clear_locks_cond(int user, bool close) {
    LockUserEntry& e = user_entry(user);
    for (int file = 0; file < files_in_use(); ++file) {
        const bool open = bit_test(e.open_map, file);
        const char type = held_type(user, file);
        if (!open && type == '\0') continue;
        const bool keep = close ? type == 'x' : (type == 'w' || type == 'x');
        if (keep) continue;
        if (type != '\0') freelock(user, file);
        if (close || type != '\0') close_file(user, file);
    }
}

void unlink_from_taf(int user) {
    LockUserEntry& e = user_entry(user);
    LockTafEntry& t = taf_of(e);
    int guard = user_count() + 1;
    for (int32_t* link = &t.first_user; valid_user(*link) && guard-- > 0;
         link = &user_entry(*link).next) {
        if (*link == user) {
            *link = e.next;
            break;
        }
    }
    e.next = -1;
}

void close_user(int user) {
    LockUserEntry& e = user_entry(user);
    if (e.state == USER_FREE && e.userid[0] == '\0') {
        table_fault("a free user slot on a TAF's user list");
        return;
    }
    clear_locks_cond(user, true);
    if (!map_empty(e.held_map, s.lm_filebytes)) {
        // Exclusive file locks outlive the process: the slot stays reserved.
        e.state = USER_GONE_EXCLUSIVE;
        e.pid = -1;
        e.waiting = 0;
        e.sleeping = 0;
        e.deadline = 0;
        e.timeout = kLockDefaultTimeout;
        std::memset(e.commit_name, 0, sizeof e.commit_name);
        return;
    }
    if (!map_empty(e.open_map, s.lm_filebytes)) {
        (void)dberr_code(DBE_SHARED_MEMORY, 655,
                         "Closing user with open files or locks: \"%s\" line %d", __FILE__,
                         __LINE__);
        table_fault("a user's open files outlive their close");
        return;
    }
    unlink_from_taf(user);
    std::memset(e.userid, 0, sizeof e.userid);
    e.state = USER_FREE;
    e.taf = -1;
    e.pid = -1;
    e.timeout = kLockDefaultTimeout;
    e.journal = 0;
    e.waiting = 0;
    e.sleeping = 0;
    e.deadline = 0;
    e.recovering = -1;
    std::memset(e.commit_name, 0, sizeof e.commit_name);
    int in_use = users_in_use();
    while (in_use > 0 && user_entry(in_use - 1).state == USER_FREE &&
           user_entry(in_use - 1).userid[0] == '\0')
        in_use--;
    hdr().users_in_use = in_use;
}

// Whether a live user of TAF t runs its recovery check.
bool recovery_checker_lives(const LockTafEntry& t) {
    int guard = user_count() + 1;
    for (int u = t.first_user; valid_user(u) && guard-- > 0; u = user_entry(u).next) {
        const LockUserEntry& e = user_entry(u);
        if (e.state == USER_RECOVERY_CHECK && shm_is_live_process(e.pid)) return true;
    }
    return false;
}

int usercount(const LockTafEntry& t) {
    int count = 0;
    int guard = user_count() + 1;
    for (int u = t.first_user; valid_user(u) && guard-- > 0; u = user_entry(u).next) {
        const int st = user_entry(u).state;
        if (st == USER_ACTIVE || st == USER_RECOVERING || st == USER_RECOVERY_CHECK ||
            st == USER_CHECKPOINTER || st == USER_HELD)
            count++;
    }
    if (count > user_count()) hdr().shm_version = -1;
    return count;
}

void recfail(int user) {
    LockUserEntry& e = user_entry(user);
    LockTafEntry& t = taf_of(e);
    switch (e.state) {
        case USER_RECOVERY_CHECK:
            t.recovery_status = TAF_CHECK_NEEDED;
            e.state = USER_ACTIVE;
            break;
        case USER_CHECKPOINTER:
            e.state = USER_ACTIVE;
            t.checkpoint_state = CKPT_DUE;
            break;
        case USER_RECOVERING:
            if (valid_user(e.recovering)) user_entry(e.recovering).state = USER_DIED_COMMITTING;
            e.recovering = -1;
            e.state = USER_ACTIVE;
            t.recovery_status = TAF_COMMIT_PENDING;
            break;
        default:
            (void)dberr_code(DBE_SHARED_MEMORY, 662,
                             "Unexpected status (%d) from entry %d in \"%s\" line %d", e.state,
                             user, __FILE__, __LINE__);
            break;
    }
}

// ---- recovery check on every request
// -------------------------------------------------------------

// 0 nothing to do; -1 unexpected TAF state; -5 with the commit name written at name_at.
int chk_recover(int user, unsigned char* reply, size_t reply_size, size_t name_at) {
    LockUserEntry& e = user_entry(user);
    LockTafEntry& t = taf_of(e);
    if (t.recovery_status == TAF_NOTHING) return 0;
    if (t.recovery_status != TAF_COMMIT_PENDING) {
        (void)dberr_code(DBE_SHARED_MEMORY, 657,
                         "Unexpected taf status (%d) from entry %d in \"%s\" line %d",
                         t.recovery_status, e.taf, __FILE__, __LINE__);
        return kLockReplyTafState;
    }
    int guard = user_count() + 1;
    for (int u = t.first_user; valid_user(u) && guard-- > 0; u = user_entry(u).next) {
        LockUserEntry& d = user_entry(u);
        if (d.state != USER_DIED_COMMITTING) continue;
        e.state = USER_RECOVERING;
        e.recovering = u;
        d.state = USER_BEING_RECOVERED;
        if (name_at < reply_size) {
            const size_t room = reply_size - name_at;
            const size_t n = strnlen(d.commit_name, sizeof d.commit_name);
            const size_t copy = n < room - 1 ? n : room - 1;
            std::memcpy(reply + name_at, d.commit_name, copy);
            reply[name_at + copy] = '\0';
        }
        return kLockReplyRecover;
    }
    t.recovery_status = TAF_NOTHING;
    return 0;
}

void fill_lock_reply(int user, int status, unsigned char* reply, size_t reply_size) {
    const LockUserEntry& e = user_entry(user);
    put16(reply, static_cast<int16_t>(status));
    put32(reply + 4, hdr().sequence);
    int n = 0;
    for (int file = 0; file < files_in_use(); ++file) {
        if (!bit_test(e.request_map, file)) continue;
        const size_t at = kLockReplyHeader + 8 * static_cast<size_t>(n);
        if (at + 8 > reply_size) break;
        put16(reply + at, static_cast<int16_t>(file));
        put16(reply + at + 2, 0);
        put32u(reply + at + 4, static_cast<uint32_t>(file_entry(file).previous_sequence));
        n++;
    }
    put16(reply + 8, static_cast<int16_t>(n));
}

int bad_buffer(int msgid) {
    (void)dberr_code(DBE_SHARED_MEMORY, msgid, "malformed lock-manager request");
    db_status = DBE_SYSTEM;
    return DBE_SYSTEM;
}

// Reads n file ids of a file list after checking its length; false when it does not fit.
bool file_list_ids(const unsigned char* list, size_t length, std::vector<int>* ids) {
    if (list == nullptr || length < kFileListHeader) return false;
    const int n = get16(list + 4);
    if (n < 0 || kFileListHeader + 2 * static_cast<size_t>(n) > length) return false;
    for (int k = 0; k < n; ++k) {
        uint16_t id;
        std::memcpy(&id, list + kFileListHeader + 2 * static_cast<size_t>(k), sizeof id);
        ids->push_back(id);
    }
    return true;
}

bool usable_file(int file) {
    return file >= 0 && file < files_in_use() && file_entry(file).inode != 0;
}

}  // namespace

// ---- entry points
// --------------------------------------------------------------------------------

int l_dbopen(int user, const unsigned char* request, size_t length, unsigned char* reply,
             size_t reply_size) {
    if (!valid_user(user) || request == nullptr || reply == nullptr || length < kOpenRequestHeader)
        return bad_buffer(650);
    const int n = get16(request + 4);
    const char mode = static_cast<char>(get16(request + 6));
    if (n < 0 || kOpenRequestHeader + 16 * static_cast<size_t>(n) > length ||
        kOpenReplyHeader + 2 * static_cast<size_t>(n) > reply_size)
        return bad_buffer(650);
    std::memset(reply, 0, kOpenReplyHeader);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    LockUserEntry& e = user_entry(user);
    // Another process runs the recovery check: wait for it (a dead one is cleared meanwhile).
    // A status that no live checker stands behind is taken as "check needed" (this process runs
    // the check, which is harmless to repeat); a checker that takes longer than the limit makes
    // the open fail rather than wait for ever.
    for (int waited = 0; taf_of(e).recovery_status == TAF_CHECK_RUNNING; ++waited) {
        if (find_dead_users()) clean_dead_users();
        if (!recovery_checker_lives(taf_of(e))) {
            taf_of(e).recovery_status = TAF_CHECK_NEEDED;
            break;
        }
        if (waited >= kRecoveryCheckWait) {
            (void)dberr_code(DBE_SHARED_MEMORY, 764,
                             "waited %d s for another process's recovery check of the database",
                             waited);
            put16(reply, kLockReplyTafState);
            return end_call();
        }
        if (const int rc = end_call(); rc != 0) return rc;
        sleep(1);
        if (const int rc = shm_lock(0); rc != 0) return rc;
    }
    LockTafEntry& t = taf_of(e);
    if (t.recovery_status > TAF_CHECK_RUNNING) {
        if (t.recovery_status != TAF_COMMIT_PENDING) {
            (void)dberr_code(DBE_SHARED_MEMORY, 652, "Unexpected TAF state (%d) in \"%s\" line %d",
                             t.recovery_status, __FILE__, __LINE__);
            put16(reply, kLockReplyTafState);
            return end_call();
        }
        const int rc = chk_recover(user, reply, kOpenReplyHeader - 4, 2);
        if (rc != 0) {
            put16(reply, static_cast<int16_t>(rc));
            return end_call();
        }
    }
    std::vector<int> found(static_cast<size_t>(n), -1);
    int missing = 0;
    for (int k = 0; k < n; ++k) {
        const uint64_t inode = get64u(request + 8 + 16 * static_cast<size_t>(k));
        const uint64_t device = get64u(request + 16 + 16 * static_cast<size_t>(k));
        for (int f = 0; f < files_in_use(); ++f) {
            const LockFileEntry& fe = file_entry(f);
            if (fe.inode == 0 || fe.inode != inode || fe.device != device) continue;
            if (mode == 'x' || fe.state == 'X') {
                put16(reply, kLockReplyRefused);
                return end_call();
            }
            found[static_cast<size_t>(k)] = f;
            break;
        }
        if (found[static_cast<size_t>(k)] < 0) missing++;
    }
    int free_slots = file_count() - files_in_use();
    for (int f = 0; f < files_in_use(); ++f)
        if (file_entry(f).inode == 0) free_slots++;
    if (missing > free_slots) {
        put16(reply, kLockReplyRefused);
        return end_call();
    }
    for (int k = 0; k < n; ++k) {
        const uint64_t inode = get64u(request + 8 + 16 * static_cast<size_t>(k));
        const uint64_t device = get64u(request + 16 + 16 * static_cast<size_t>(k));
        int slot = found[static_cast<size_t>(k)];
        if (slot < 0) {
            // A file named twice in one request: the first naming created its slot.
            for (int f = 0; f < files_in_use() && slot < 0; ++f)
                if (file_entry(f).inode == inode && file_entry(f).device == device && inode != 0)
                    slot = f;
        }
        if (slot < 0) {
            for (int f = 0; f < files_in_use() && slot < 0; ++f)
                if (file_entry(f).inode == 0) slot = f;
            if (slot < 0) slot = hdr().files_in_use++;
            LockFileEntry& fe = file_entry(slot);
            fe.inode = inode != 0 ? inode : 1;  // inode 0 marks a free slot
            fe.device = device;
            fe.state = mode == 'x' ? 'X' : 'f';
            map_clear(fe.open_map, s.lm_userbytes);
            map_clear(fe.holder_map, s.lm_userbytes);
            fe.wait_queue = -1;
            fe.hold_queue = -1;
            fe.ri_holder = -1;
            fe.sequence = hdr().sequence;
            fe.previous_sequence = hdr().sequence;
        }
        bit_set(file_entry(slot).open_map, user);
        bit_set(e.open_map, slot);
        const uint16_t id = static_cast<uint16_t>(slot);
        std::memcpy(reply + kOpenReplyHeader + 2 * static_cast<size_t>(k), &id, sizeof id);
    }
    put16(reply + 1030, static_cast<int16_t>(n));
    int16_t action = kOpenActionNothing;
    if (t.recovery_status == TAF_CHECK_NEEDED) {
        t.recovery_status = TAF_CHECK_RUNNING;
        e.state = USER_RECOVERY_CHECK;
        action = t.checkpoint_state != CKPT_NOT_STARTED ? kOpenActionCheck : kOpenActionRollForward;
    }
    put16(reply + 1028, action);
    put16(reply, kLockReplyGranted);
    return end_call();
}

int l_lock(int user, const unsigned char* request, size_t length, unsigned char* reply,
           size_t reply_size) {
    if (!valid_user(user) || request == nullptr || reply == nullptr ||
        length < kLockRequestHeader || reply_size < kLockReplyHeader)
        return bad_buffer(651);
    const int n = get16(request + 4);
    if (n < 0 || kLockRequestHeader + 4 * static_cast<size_t>(n) > length ||
        kLockReplyHeader + 8 * static_cast<size_t>(n) > reply_size)
        return bad_buffer(651);
    std::memset(reply, 0, kLockReplyHeader);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    LockUserEntry& e = user_entry(user);
    e.journal = (db_global.dboptions & TXJOURNAL) != 0 ? 1 : 0;
    auto finish = [&](int status) {
        fill_lock_reply(user, status, reply, reply_size);
        map_clear(e.request_map, s.lm_filebytes);
        e.deadline = 0;
        if (e.state == USER_HELD) e.state = USER_ACTIVE;
        return end_call();
    };
    if (const int rc = chk_recover(user, reply, reply_size, kLockReplyHeader); rc != 0) {
        put16(reply, static_cast<int16_t>(rc));
        return end_call();
    }
    if (!room_q(n)) {
        put16(reply, kLockReplyQueueFull);
        return end_call();
    }
    struct Entry {
        int file;
        char type;
    };
    std::vector<Entry> entries;
    for (int k = 0; k < n; ++k) {
        uint16_t id, type;
        std::memcpy(&id, request + kLockRequestHeader + 4 * static_cast<size_t>(k), sizeof id);
        std::memcpy(&type, request + kLockRequestHeader + 2 + 4 * static_cast<size_t>(k),
                    sizeof type);
        const char t = static_cast<char>(type);
        if (!usable_file(id) || !bit_test(e.open_map, id) ||
            !(t == 'r' || t == 'R' || t == 'i' || t == 'w' || t == 'x')) {
            put16(reply, kLockReplyRefused);  // a file this user never opened, or no lock type
            return end_call();
        }
        entries.push_back({id, t});
    }

    const bool holds_any = !map_empty(e.held_map, s.lm_filebytes);
    if (!holds_any) {
        LockTafEntry& t = taf_of(e);
        if (t.inode != 0) {
            if (t.checkpoint_state == CKPT_RUNNING && t.checkpoint_deadline != 0 &&
                now() > t.checkpoint_deadline)
                t.checkpoint_state = CKPT_DUE;
            if (t.checkpoint_state == CKPT_DUE) {
                if (t.holdings == 0) {
                    t.checkpoint_state = CKPT_TAKING;
                    e.state = USER_CHECKPOINTER;
                    return finish(kLockReplyCheckpoint);
                }
                e.state = USER_HELD;
            } else if (t.checkpoint_state == CKPT_TAKING) {
                e.state = USER_HELD;
            }
        }
    } else {
        for (const Entry& en : entries) {
            if (!holds(user, en.file)) continue;
            const LockFileEntry& f = file_entry(en.file);
            if (f.state == 'i' && f.ri_holder != user) return finish(kLockReplyRefused);
            if (f.state == 'r' && en.type != 'r' && en.type != 'R' && valid_queue(f.wait_queue)) {
                const LockQueueEntry& head = s.req_queue[f.wait_queue];
                if (head.user != user && (head.type == 'W' || head.type == 'X' || head.type == 'I'))
                    return finish(
                        kLockReplyRefused);  // two readers upgrading would wait for each other
            }
        }
    }

    e.waiting = n;
    for (const Entry& en : entries) {
        bit_set(e.request_map, en.file);
        LockFileEntry& f = file_entry(en.file);
        int32_t* head = e.state == USER_HELD ? &f.hold_queue : &f.wait_queue;
        const char have = held_type(user, en.file);
        if ((have == 'r' && en.type != 'r' && en.type != 'R') ||
            (have == 'i' && (en.type == 'w' || en.type == 'x'))) {
            ins_head(head, new_entry(user, upper(en.type)));
        } else if ((have == 'w' || have == 'R') && en.type == 'r') {
            f.state = 'r';
            if (f.ri_holder == user) f.ri_holder = -1;
            grant_lock(user, en.file, 'r');
        } else if (en.type == 'R') {
            ins_Record(head, new_entry(user, 'R'));
        } else {
            ins_tail(head, new_entry(user, en.type));
        }
    }
    lock_all();
    if (e.waiting > 0) e.deadline = now() + (e.timeout > 0 ? e.timeout : 0);
    reply_all();

    int status = kLockReplyTimedOut;
    for (;;) {
        if (e.waiting == 0) {
            status = kLockReplyGranted;
            break;
        }
        if (e.state == USER_CHECKPOINTER) {
            status = kLockReplyCheckpoint;
            break;
        }
        const int64_t at = now();
        if (e.deadline <= 0 || at >= e.deadline) break;
        e.sleeping = 1;
        int wait = e.timeout / s.deaduser_factor;
        if (wait < 1) wait = 1;
        const int64_t left = e.deadline - at;  // both positive: no overflow
        if (left < wait) wait = static_cast<int>(left);
        if (const int rc = shm_sleep(&e.cond.cond, wait); rc != 0) return rc;
        e.sleeping = 0;
    }
    if (status == kLockReplyTimedOut)
        (void)dberr_code(DBE_SHARED_MEMORY, 656, "Process %d timed out waiting for lock.",
                         static_cast<int>(e.pid));
    if (status == kLockReplyTimedOut || status == kLockReplyCheckpoint) {
        fill_lock_reply(user, status, reply, reply_size);
        free_partial(user);
        free_pending(user);
        lock_all();
        reply_all();
        map_clear(e.request_map, s.lm_filebytes);
        e.deadline = 0;
        if (e.state == USER_HELD) e.state = USER_ACTIVE;
        return end_call();
    }
    return finish(status);
}

int l_freelock(int user, const unsigned char* list, size_t length) {
    std::vector<int> ids;
    if (!valid_user(user) || !file_list_ids(list, length, &ids)) return bad_buffer(653);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    for (int id : ids)
        if (usable_file(id)) freelock(user, id);
    lock_all();
    reply_all();
    return end_call();
}

int l_dbclose(int user, const unsigned char* list, size_t length) {
    std::vector<int> ids;
    if (!valid_user(user) || !file_list_ids(list, length, &ids)) return bad_buffer(654);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    for (int id : ids) {
        if (!usable_file(id)) continue;
        const char type = held_type(user, id);
        if (type == 'x') continue;  // an exclusive lock keeps the file open and locked
        if (type != '\0') freelock(user, id);
        close_file(user, id);
    }
    lock_all();
    reply_all();
    return end_call();
}

void logout_user(int user) {
    if (!valid_user(user)) return;
    LockUserEntry& e = user_entry(user);
    if (e.state == USER_FREE && e.userid[0] == '\0') return;
    free_pending(user);
    map_clear(e.request_map, s.lm_filebytes);
    e.sleeping = 0;
    e.deadline = 0;
    if (e.state == USER_RECOVERING || e.state == USER_RECOVERY_CHECK ||
        e.state == USER_CHECKPOINTER)
        recfail(user);
    LockTafEntry& t = taf_of(e);
    const int self = (e.state == USER_ACTIVE || e.state == USER_HELD) ? 1 : 0;
    const int others = usercount(t) - self;
    if (others > 0) {
        if (e.commit_name[0] == '\0') {
            close_user(user);
        } else {
            // Died while committing: the write locks protect the commit until it is recovered.
            clear_locks_cond(user, false);
            e.state = USER_DIED_COMMITTING;
            e.pid = -1;
            t.recovery_status = TAF_COMMIT_PENDING;
        }
    } else {
        std::vector<int> list;
        int guard = user_count() + 1;
        for (int u = t.first_user; valid_user(u) && guard-- > 0; u = user_entry(u).next)
            list.push_back(u);
        for (int u : list) {
            LockUserEntry& other = user_entry(u);
            if (other.state != USER_FREE || other.userid[0] != '\0') close_user(u);
        }
        t.recovery_status = TAF_CHECK_NEEDED;
    }
    lock_all();
    reply_all();
}

int l_closeuser(int user) {
    if (!valid_user(user)) return bad_buffer(655);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    logout_user(user);
    return end_call();
}

int l_trcommit(int user, const char* name) {
    if (!valid_user(user)) return bad_buffer(658);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    LockUserEntry& e = user_entry(user);
    std::snprintf(e.commit_name, sizeof e.commit_name, "%s", name != nullptr ? name : "");
    return end_call();
}

int l_trend(int user) {
    if (!valid_user(user)) return bad_buffer(659);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    std::memset(user_entry(user).commit_name, 0, sizeof user_entry(user).commit_name);
    return end_call();
}

int l_settime(int user, int seconds) {
    if (!valid_user(user)) return bad_buffer(660);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    user_entry(user).timeout = seconds > 0 ? seconds : 0;
    return end_call();
}

int l_recovered(int user) {
    if (!valid_user(user)) return bad_buffer(661);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    LockUserEntry& e = user_entry(user);
    LockTafEntry& t = taf_of(e);
    switch (e.state) {
        case USER_RECOVERY_CHECK:
            t.recovery_status = TAF_NOTHING;
            if (t.checkpoint_state == CKPT_NOT_STARTED) t.checkpoint_state = CKPT_RUNNING;
            e.state = USER_ACTIVE;
            break;
        case USER_CHECKPOINTER: {
            e.state = USER_ACTIVE;
            t.checkpoint_state = CKPT_RUNNING;
            t.checkpoint_deadline = 0;
            int guard = user_count() + 1;
            for (int u = t.first_user; valid_user(u) && guard-- > 0; u = user_entry(u).next) {
                LockUserEntry& held = user_entry(u);
                if (held.state != USER_HELD) continue;
                // The held requests join the wait queues behind what is already waiting.
                for (int file = 0; file < files_in_use(); ++file) {
                    if (!bit_test(held.request_map, file)) continue;
                    LockFileEntry& f = file_entry(file);
                    int32_t* tail = &f.wait_queue;
                    int steps = queue_steps();
                    while (valid_queue(*tail) && step(&steps)) tail = &s.req_queue[*tail].next;
                    *tail = f.hold_queue;
                    f.hold_queue = -1;
                }
                held.state = USER_ACTIVE;
            }
            lock_all();
            reply_all();
            break;
        }
        case USER_RECOVERING:
            if (e.recovering == user) {
                clear_locks_cond(user, true);
                std::memset(e.commit_name, 0, sizeof e.commit_name);
            } else if (valid_user(e.recovering)) {
                close_user(e.recovering);
            }
            e.recovering = -1;
            e.state = USER_ACTIVE;
            lock_all();
            reply_all();
            break;
        default:
            (void)dberr_code(DBE_SHARED_MEMORY, 661,
                             "Unexpected status (%d) from entry %d in \"%s\" line %d", e.state,
                             user, __FILE__, __LINE__);
            break;
    }
    return end_call();
}

int l_recfail(int user) {
    if (!valid_user(user)) return bad_buffer(662);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    recfail(user);
    return end_call();
}

int l_force_chkpoint(int user) {
    if (!valid_user(user)) return bad_buffer(663);
    if (const int rc = shm_lock(0); rc != 0) return rc;
    LockTafEntry& t = taf_of(user_entry(user));
    if (t.checkpoint_state == CKPT_RUNNING) t.checkpoint_state = CKPT_DUE;
    return end_call();
}
