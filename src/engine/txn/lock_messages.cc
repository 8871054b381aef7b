// The messages between the lock client and the lock manager: the byte layout of requests and
// replies, sending a lock request (with the recoveries, checkpoints and full queues the manager
// answers first), sending a list of files to free or close, and the lock-manager calls.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/errors.h"
#include "engine/lock/lock_manager.h"
#include "engine/lock/lock_table.h"
#include "engine/txn/journal.h"
#include "engine/txn/lock_client.h"
#include "engine/txn/lock_client_internal.h"

using namespace lock_client_internal;

namespace lock_client_internal {

void put16(unsigned char* p, int16_t v) {
    std::memcpy(p, &v, sizeof v);
}
int16_t get16(const unsigned char* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t get16u(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint32_t get32u(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int asked_too_often() {
    (void)dberr_code(DBE_SHARED_MEMORY, 765,
                     "the lock manager asked for %d recoveries or checkpoints before one request",
                     kMaxRequestsFirst);
    return db_status = DBE_SHARED_MEMORY;
}

int system_failure(int msgid) {
    if (db_status == 0) db_status = DBE_SYSTEM;
    (void)msgid;  // the lock manager has reported the cause
    return db_status;
}

// Sends the request and handles the replies that ask for something first. 0: the caller
// inspects the reply.
int send_lock(const Request& req) {
    if (req.empty()) return 0;
    const size_t length = 4 * req.size() + 8;
    if (length > g.lock_request_size) return dberr_code(DBE_SYSTEM, 126, "lock request too long");
    unsigned char* buf = g.lock_request;
    std::memset(buf, 0, length);
    put16(buf + 4, static_cast<int16_t>(req.size()));
    for (size_t k = 0; k < req.size(); ++k) {
        const uint16_t id = g.lm_file_ids[req[k].file];
        const uint16_t type = static_cast<unsigned char>(req[k].type);
        std::memcpy(buf + 6 + 4 * k, &id, sizeof id);
        std::memcpy(buf + 8 + 4 * k, &type, sizeof type);
    }
    // A full request queue is waited out for at most the lock time-out (at least one retry):
    // after that the request is refused like one that timed out.
    const int retry_sleep = g.lock_retry_sleep > 0 ? g.lock_retry_sleep : 1;
    int queue_retries = (g.lock_timeout > 0 ? g.lock_timeout : 1) / retry_sleep;
    if (queue_retries < 1) queue_retries = 1;
    // Each recovery or checkpoint asked for completes what the manager waits for; a manager that
    // keeps asking (its table written by someone else) is not answered for ever.
    int requests_first = kMaxRequestsFirst;
    for (;;) {
        if (lmc_lock(g.lm_user, buf, length, g.lock_reply_p, g.lock_reply_size) != 0)
            return system_failure(508);
        const int st = get16(g.lock_reply_p);
        if ((st == kLockReplyRecover || st == kLockReplyCheckpoint) && requests_first-- <= 0)
            return asked_too_often();
        if (st == kLockReplyQueueFull) {
            if (queue_retries-- <= 0) {
                (void)dberr_code(DBE_SHARED_MEMORY, 762,
                                 "the lock manager's request queue stayed full for %d s",
                                 g.lock_timeout);
                put16(g.lock_reply_p, kLockReplyTimedOut);
                return db_status = 0;
            }
            (void)orvan_sleep(retry_sleep, 0);
            continue;
        }
        if (st == kLockReplyRecover) {
            const size_t room = g.lock_reply_size - kLockReplyHeader;
            const char* name = reinterpret_cast<const char*>(g.lock_reply_p + kLockReplyHeader);
            std::string text(name, strnlen(name, room));
            (void)recover_dead_commit(text.c_str());
            if (lmc_recovered(g.lm_user) != 0) return system_failure(509);
            continue;
        }
        if (st == kLockReplyCheckpoint) {
            // Every file named in the journal's catalogue is synced, then the journal truncated.
            if (tjf_chkpoint() != 0) {
                const int status = db_status;
                (void)lmc_recovery_failed(g.lm_user);
                return db_status = status;
            }
            if (lmc_recovered(g.lm_user) != 0) return system_failure(511);
            continue;
        }
        return 0;
    }
}

int send_file_list(const std::vector<int>& files, int (*call)(int, const unsigned char*, size_t),
                   int msgid) {
    if (files.empty()) return 0;
    const size_t length = 2 * files.size() + kFileListHeader;
    if (length > g.lock_file_list_size) return dberr_code(DBE_SYSTEM, 137, "file list too long");
    unsigned char* buf = g.lock_file_list;
    std::memset(buf, 0, length);
    put16(buf + 4, static_cast<int16_t>(files.size()));
    for (size_t k = 0; k < files.size(); ++k) {
        const uint16_t id = g.lm_file_ids[files[k]];
        std::memcpy(buf + kFileListHeader + 2 * k, &id, sizeof id);
    }
    if (call(g.lm_user, buf, length) != 0) return system_failure(msgid);
    return 0;
}

}  // namespace lock_client_internal

namespace {

bool multi() {
    return g.db_multi != 0;
}

}  // namespace

// ---- lock-manager calls -------------------------------------------------------------------------

int lmc_login(const char* lockmgr, const char* userid, int* user) {
    (void)lockmgr;  // the file name is db_global.lockmgrn, which the login reads itself
    if (!multi()) return 0;
    db_status = 0;
    const int u = shm_login(userid);
    if (u < 0) {
        // A user id in use and a damaged table keep their own status; the rest is -901.
        if (db_status != DBE_USER_ID && db_status != DBE_SHARED_MEMORY) db_status = DBE_SYSTEM;
        return db_status;
    }
    *user = u;
    return 0;
}

int lmc_logout(int user) {
    int status = 0;
    if (l_closeuser(user) != 0) status = db_status;
    if (shm_close_lockmgr() != 0 && status == 0) status = DBE_SHARED_MEMORY;
    return status;
}

int lmc_dbopen(int user, const unsigned char* request, size_t length, unsigned char* reply,
               size_t reply_size) {
    if (!multi()) return 0;
    return l_dbopen(user, request, length, reply, reply_size);
}
int lmc_lock(int user, const unsigned char* request, size_t length, unsigned char* reply,
             size_t reply_size) {
    return l_lock(user, request, length, reply, reply_size);
}
int lmc_free(int user, const unsigned char* list, size_t length) {
    return l_freelock(user, list, length);
}
int lmc_dbclose(int user, const unsigned char* list, size_t length) {
    if (!multi()) return 0;
    return l_dbclose(user, list, length);
}
int lmc_recovered(int user) {
    return multi() ? l_recovered(user) : 0;
}
int lmc_recovery_failed(int user) {
    return multi() ? l_recfail(user) : 0;
}
int lmc_settime(int user, int seconds) {
    return multi() ? l_settime(user, seconds) : 0;
}
int lmc_checkpoint(int user) {
    return multi() ? l_force_chkpoint(user) : 0;
}

int lmc_trcommit(int user, const char* name) {
    return multi() ? l_trcommit(user, name) : 0;
}
int lmc_trend(int user) {
    return multi() ? l_trend(user) : 0;
}
