// Dead processes: whether a process lives, and finding and logging out the users of the table
// whose processes died.
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/lock/lock_manager.h"
#include "engine/lock/lock_table.h"
#include "engine/lock/lock_table_internal.h"

using namespace lock_table_internal;

// Probes the processes recorded in the shared user table and logs out users whose process is gone.
// The scans take no lock themselves; l_dbopen calls them with the table mutex held.
bool shm_is_live_process(pid_t pid) {
    // To kill, 0 and negative pids mean process groups, not one process.
    if (pid < 1) return false;
    if (kill(pid, 0) == 0 || errno == EPERM) return true;
    if (errno == ESRCH) return false;
    (void)dberr_code(DBE_SHARED_MEMORY, 641, "System error checking for live DB client: %s",
                     std::strerror(errno));
    // An unclear error counts as alive, so no running user loses its locks.
    return true;
}

bool find_dead_users() {
    if (s.header == nullptr) return false;
    const int in_use = s.header->users_in_use < users() ? s.header->users_in_use : users();
    for (int u = 0; u < in_use; ++u) {
        const LockUserEntry& e = s.usertab[u];
        // Pid -1 marks slots kept after their process ended, for exclusive locks or an unfinished
        // commit.
        if (e.pid != -1 && e.state != USER_FREE && !shm_is_live_process(e.pid)) return true;
    }
    return false;
}

void clean_dead_users() {
    if (s.header == nullptr) return;
    const int in_use = s.header->users_in_use < users() ? s.header->users_in_use : users();
    for (int u = 0; u < in_use; ++u) {
        const LockUserEntry& e = s.usertab[u];
        // One logout may close further slots of the same TAF; the USER_FREE test then skips them.
        if (e.pid != -1 && e.state != USER_FREE && !shm_is_live_process(e.pid)) logout_user(u);
    }
}

bool shm_check_for_live_users() {
    if (s.header == nullptr) return false;
    const int in_use = s.header->users_in_use < users() ? s.header->users_in_use : users();
    for (int u = 0; u < in_use; ++u) {
        const LockUserEntry& e = s.usertab[u];
        if (e.pid != static_cast<int32_t>(s.lmc_pid) && shm_is_live_process(e.pid)) return true;
    }
    return false;
}
