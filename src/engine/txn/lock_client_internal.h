// What the files of the lock client (lock_client.cc, lock_requests.cc, lock_messages.cc,
// lock_status.cc) share and nobody else uses: the request type, the byte helpers of the messages,
// the counts of the lock tables and the helpers each file calls in the others. Not for other
// components; they go through lock_client.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/io/db_global.h"

namespace lock_client_internal {

inline DbGlobal& g = db_global;

struct RequestEntry {
    int file;  // local (global table) file number
    char type;
};
using Request = std::vector<RequestEntry>;

void put16(unsigned char* p, int16_t v);
int16_t get16(const unsigned char* p);
uint16_t get16u(const unsigned char* p);
uint32_t get32u(const unsigned char* p);

// Recoveries and checkpoints one request may be asked for before it is given up.
inline constexpr int kMaxRequestsFirst = 64;

// Reports a lock manager that keeps asking for recoveries or checkpoints before one request.
int asked_too_often();
// The status of a failed lock-manager call (the manager has reported the cause).
int system_failure(int msgid);

// Counts of the descriptor tables, kept so they can be freed and carried over.
struct LockClientCounts {
    int files, records, sets, fields;
};
extern LockClientCounts built;

// Completes the commit of a process that died, as the lock manager demands; exits on failure.
int recover_dead_commit(const char* name);
// Sends a lock request; the replies that ask for a recovery or a checkpoint first are handled.
int send_lock(const Request& req);
// Sends the lock-manager ids of the local files `files` to call (a free or a close).
int send_file_list(const std::vector<int>& files, int (*call)(int, const unsigned char*, size_t),
                   int msgid);
// Database-relative key field index of a caller field number, after checking it is a key.
int key_field_item(int fld, int msgid, int* global_index);
// Every lock of the files first..last released (read counts 0; exclusive ones too when all).
int release_files(int first, int last, bool exclusive_too);

}  // namespace lock_client_internal
