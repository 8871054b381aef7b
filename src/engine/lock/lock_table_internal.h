// What the files of the lock table (lock_table.cc, table_mutex.cc, table_checks.cc,
// dead_processes.cc) share and nobody else uses: the process's table state and the helpers each
// of them calls in the others. Not for other components; they go through lock_table.h.
#pragma once

#include <cstdint>

#include "engine/lock/lock_table.h"

namespace lock_table_internal {

inline LockTableState& s = shm_state;

// lock_table.cc
// Reports a shared-memory error under msgid and fails with DBE_SYSTEM (db_status set).
int report(int msgid, const char* format, ...) __attribute__((format(printf, 2, 3)));
const char* lkmf_name();
// Table sizes of this process: U, F and Q.
int users();
int files();
int queue();
void sleep_seconds(int seconds);
bool table_identity_holds();

// table_mutex.cc
void release_mutex_quietly();
int64_t read_version();

}  // namespace lock_table_internal
