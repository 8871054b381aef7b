// The table mutex protocol: taking the mutex (the timed lock, or its emulation with the header's
// auxiliary mutex and condition variable), releasing it, the rebuild after a holder that died
// with it held, and sleeping on a user's condition variable and waking it.
#include <pthread.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/lock/lock_table.h"
#include "engine/lock/lock_table_internal.h"
#include "orvandel.h"

using namespace lock_table_internal;

namespace {

constexpr long kEmulatedWaitSlice = 20 * 1000 * 1000;  // ns between tries of the emulated lock

timespec deadline_after(int seconds) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += seconds;
    return ts;
}

// Destroys the table mutex (and, without a timed lock, the auxiliary objects) that a dead
// holder left locked; nobody else lives, so nobody can be inside them.
void destroy_stranded_mutex() {
    LockTableHeader* h = s.header;
    pthread_mutex_t* m = &h->mutex.mutex;
    int rc = pthread_mutex_unlock(m);
    if (rc != 0 && rc != EPERM)
        (void)dberr_code(DBE_SHARED_MEMORY, 614, "Can't unlock mutex from pid %d: %s",
                         static_cast<int>(s.lmc_pid), std::strerror(rc));
    rc = pthread_mutex_destroy(m);
    if (rc != 0) {
        sleep_seconds(1);
        rc = pthread_mutex_destroy(m);
        if (rc != 0)
            (void)dberr_code(DBE_SHARED_MEMORY, 615, "Can't destroy mutex from pid %d: %s",
                             static_cast<int>(s.lmc_pid), std::strerror(rc));
    }
    if (s.timedlock_func == nullptr) {
        (void)pthread_mutex_destroy(&h->aux_mutex.mutex);
        rc = pthread_cond_destroy(&h->cond.cond);
        if (rc != 0)
            (void)dberr_code(DBE_SHARED_MEMORY, 615, "Can't destroy condvar from pid %d: %s",
                             static_cast<int>(s.lmc_pid), std::strerror(rc));
    }
}

// One wait for the table mutex until deadline: 0, ETIMEDOUT or another error number.
int wait_for_mutex(const timespec& deadline) {
    LockTableHeader* h = s.header;
    if (s.timedlock_func != nullptr) return s.timedlock_func(&h->mutex.mutex, &deadline);
    int rc = pthread_mutex_lock(&h->aux_mutex.mutex);
    if (rc != 0) return rc;
    // The condition variable is signalled by every release through shm_unlock, but not when a
    // holder gives the mutex up inside its wait for a grant (shm_sleep): each wait is therefore
    // short, and the mutex is tried again after it.
    while ((rc = pthread_mutex_trylock(&h->mutex.mutex)) == EBUSY) {
        timespec slice{};
        clock_gettime(CLOCK_REALTIME, &slice);
        slice.tv_nsec += kEmulatedWaitSlice;
        if (slice.tv_nsec >= 1000000000L) {
            slice.tv_sec += 1;
            slice.tv_nsec -= 1000000000L;
        }
        const bool last = slice.tv_sec > deadline.tv_sec ||
                          (slice.tv_sec == deadline.tv_sec && slice.tv_nsec >= deadline.tv_nsec);
        const int w =
            pthread_cond_timedwait(&h->cond.cond, &h->aux_mutex.mutex, last ? &deadline : &slice);
        if (w == ETIMEDOUT && last) {
            rc = pthread_mutex_trylock(&h->mutex.mutex) == 0 ? 0 : ETIMEDOUT;
            break;
        }
        if (w != 0 && w != ETIMEDOUT) {
            rc = w;
            break;
        }
    }
    (void)pthread_mutex_unlock(&h->aux_mutex.mutex);
    return rc;
}

}  // namespace

namespace lock_table_internal {

void release_mutex_quietly() {
    LockTableHeader* h = s.header;
    h->holder = -static_cast<int32_t>(s.lmc_pid);
    const int rc = pthread_mutex_unlock(&h->mutex.mutex);
    if (rc != 0)
        (void)dberr_code(DBE_SHARED_MEMORY, 612, "Can't unlock mutex from pid %d: %s",
                         static_cast<int>(s.lmc_pid), std::strerror(rc));
}

int64_t read_version() {
    return __atomic_load_n(&s.header->shm_version, __ATOMIC_ACQUIRE);
}

}  // namespace lock_table_internal

// ---- the table mutex ---------------------------------------------------------------------------

int shm_lock(int login) {
    DbGlobal& g = db_global;
    if (g.lm_map == nullptr) return report(606, "Shared memory not mapped");
    set_shm_globals(g.lm_map);
    LockTableHeader* h = s.header;
    if (!login && !table_identity_holds()) return DBE_SYSTEM;
    if (!login) {
        const int64_t v = read_version();
        if (v == -1) return report(607, "Shared memory version invalid.");
        if (v != g.lm_shm_version)
            return report(608, "Shared memory version changed on lock from %llx to %llx.",
                          static_cast<unsigned long long>(g.lm_shm_version),
                          static_cast<unsigned long long>(v));
    }
    for (;;) {
        const timespec deadline = deadline_after(kMutexWaitSeconds);
        const int rc = wait_for_mutex(deadline);
        if (rc == 0) {
            s.ntries = 1;
            if (!login) {
                const int64_t v = read_version();
                if (v == -1) {
                    release_mutex_quietly();
                    return report(609, "Shared memory version invalid.");
                }
                if (v != g.lm_shm_version) {
                    release_mutex_quietly();
                    return report(610, "Shared memory version changed: %llx found, %llx expected.",
                                  static_cast<unsigned long long>(v),
                                  static_cast<unsigned long long>(g.lm_shm_version));
                }
            }
            if (h->holder > 0) {
                const int stranded = h->holder;
                release_mutex_quietly();
                return report(611, "Shared memory corrupted, pid %d stranded lock", stranded);
            }
            h->holder = static_cast<int32_t>(s.lmc_pid);
            if (!shm_tables_sound()) {
                release_mutex_quietly();
                return DBE_SHARED_MEMORY;
            }
            return 0;
        }
        if (rc != ETIMEDOUT)
            return report(643, "Problem acquiring shared-memory mutex: %s", std::strerror(rc));
        // A holder field of 0 or below names no holder: the last holder released the mutex (its
        // negated id) and the present one has not written its id yet, or sleeps on its condition
        // variable. Only a positive id can name a holder that died.
        const pid_t holder = h->holder;
        if (!login) {
            if (holder > 0 && !shm_is_live_process(holder))
                return report(611, "Shared memory corrupted, pid %d stranded lock", holder);
            if (++s.ntries > kMutexMaxTries)
                return report(613,
                              "Process %d timed out (%d tries) waiting for shared-memory lock.",
                              static_cast<int>(s.lmc_pid), s.ntries - 1);
            continue;
        }
        if (holder <= 0 || shm_is_live_process(holder)) {
            if (++s.ntries > kMutexMaxTries)
                return report(
                    616, "Process %d timed out (%d tries) waiting for shared-memory lock on login.",
                    static_cast<int>(s.lmc_pid), s.ntries - 1);
            continue;
        }
        // The holder died with the mutex held: rebuild under the companion lock.
        int companion = -1;
        if (lock_lkmf_file(&companion, kCompanionLockTries) != 0) return DBE_SYSTEM;
        if (h->holder == holder && !shm_is_live_process(holder)) {
            __atomic_store_n(&h->shm_version, int64_t{-1}, __ATOMIC_RELEASE);
            h->holder = -static_cast<int32_t>(s.lmc_pid);
            if (!shm_check_for_live_users()) destroy_stranded_mutex();
        }
        unlock_lkmf_file(companion);
        db_status = DB_UNAVAILABLE;
        return DB_UNAVAILABLE;
    }
}

int shm_unlock() {
    if (s.header == nullptr) return report(606, "Shared memory not mapped");
    LockTableHeader* h = s.header;
    if (h->holder != static_cast<int32_t>(s.lmc_pid))
        return report(617, "Shared memory corrupted, pid %d smashed lock",
                      static_cast<int>(h->holder));
    h->holder = -static_cast<int32_t>(s.lmc_pid);
    int rc = pthread_mutex_unlock(&h->mutex.mutex);
    // Processes without the timed lock wait on the header's condition variable: it is signalled
    // whichever way this process waits itself.
    if (rc == 0) {
        if (pthread_mutex_lock(&h->aux_mutex.mutex) == 0) {
            (void)pthread_cond_signal(&h->cond.cond);
            (void)pthread_mutex_unlock(&h->aux_mutex.mutex);
        }
    }
    if (rc != 0)
        return report(618, "Can't unlock mutex from pid %d: %s", static_cast<int>(s.lmc_pid),
                      std::strerror(rc));
    return 0;
}

int shm_sleep(pthread_cond_t* cond, int seconds) {
    DbGlobal& g = db_global;
    LockTableHeader* h = s.header;
    if (h == nullptr) return report(606, "Shared memory not mapped");
    if (h->holder != static_cast<int32_t>(s.lmc_pid))
        return report(624, "Shared memory corrupted, pid %d smashed lock",
                      static_cast<int>(h->holder));
    h->holder = -static_cast<int32_t>(s.lmc_pid);
    const timespec deadline = deadline_after(seconds > 0 ? seconds : 1);
    const int rc = pthread_cond_timedwait(cond, &h->mutex.mutex, &deadline);
    if (rc != 0 && rc != ETIMEDOUT) {
        // The wait failed with the mutex taken again: give it back, the call fails.
        release_mutex_quietly();
        return report(645, "Problem acquiring conditional mutex: %s", std::strerror(rc));
    }
    const int64_t v = read_version();
    if (v == -1) {
        release_mutex_quietly();
        return report(625, "Shared memory version invalid");
    }
    if (v != g.lm_shm_version) {
        release_mutex_quietly();
        return report(626, "Shared memory version changed on wakeup from %llx to %llx.",
                      static_cast<unsigned long long>(g.lm_shm_version),
                      static_cast<unsigned long long>(v));
    }
    if (h->holder > 0) {
        const int stranded = h->holder;
        release_mutex_quietly();
        return report(627, "Shared memory corrupted, pid %d stranded lock", stranded);
    }
    h->holder = static_cast<int32_t>(s.lmc_pid);
    if (!shm_tables_sound()) {
        release_mutex_quietly();
        return DBE_SHARED_MEMORY;
    }
    if (rc == ETIMEDOUT) clean_dead_users();
    return 0;
}

int shm_wakeup(int user) {
    if (user < 0 || user >= users() || s.usertab == nullptr) return 0;
    LockUserEntry& e = s.usertab[user];
    if (!shm_is_live_process(e.pid)) return 0;  // invariant 5: a dead waiter is never signalled
    const int rc = pthread_cond_signal(&e.cond.cond);
    if (rc != 0) return report(623, "pthread_cond_signal: %s", std::strerror(rc));
    return 0;
}
