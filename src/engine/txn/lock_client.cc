// The lock client: session start and end, record/set/key locks mapped onto file locks, lock
// status, the lock time-out.
#include "engine/txn/lock_client.h"

#include <sys/select.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/lock/lock_manager.h"
#include "engine/lock/lock_table.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_index.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/txn/journal.h"
#include "engine/txn/recovery.h"
#include "engine/txn/table_marker.h"
#include "engine/txn/taf.h"
#include "engine/txn/transaction.h"

namespace {

DbGlobal& g = db_global;

struct RequestEntry {
    int file;  // local (global table) file number
    char type;
};
using Request = std::vector<RequestEntry>;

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

bool multi() {
    return g.db_multi != 0;
}

// Recoveries and checkpoints one request may be asked for before it is given up.
constexpr int kMaxRequestsFirst = 64;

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

// ---- descriptors ------------------------------------------------------------------------------

void free_descriptors(LockDescriptor** table, int count) {
    if (*table == nullptr) return;
    for (int i = 0; i < count; ++i) d_free(&(*table)[i].files);
    d_free(table);
}

// Counts of the descriptor tables, kept so they can be freed and carried over.
struct LockClientCounts {
    int files, records, sets, fields;
};
LockClientCounts built{0, 0, 0, 0};

bool add_file(std::vector<int16_t>& list, int16_t f) {
    for (int16_t x : list)
        if (x == f) return false;
    list.push_back(f);
    return true;
}

int fill_descriptor(LockDescriptor* d, const std::vector<int16_t>& files) {
    d->count = static_cast<int>(files.size());
    d->files = nullptr;
    if (!files.empty()) {
        d->files = static_cast<int16_t*>(d_calloc(files.size(), sizeof(int16_t)));
        if (d->files == nullptr) return dberr_code(DBE_NO_MEMORY, 103, nullptr);
        std::memcpy(d->files, files.data(), files.size() * sizeof(int16_t));
    }
    return 0;
}

// Old index of new index i when the range [start, start + count) was removed (count 0: none).
int carried(int i, int start, int count) {
    return count > 0 && i >= start ? i + count : i;
}

struct Removed {
    int file_start = 0, files = 0, rec_start = 0, recs = 0, set_start = 0, sets = 0, fld_start = 0,
        flds = 0;
};

int rebuild(const Removed& r) {
    const int nf = g.size_ft + 1;  // the overflow file's entry too
    int* app = static_cast<int*>(d_calloc(static_cast<size_t>(nf), sizeof(int)));
    int* excl = static_cast<int*>(d_calloc(static_cast<size_t>(nf), sizeof(int)));
    int* kept = static_cast<int*>(d_calloc(static_cast<size_t>(nf), sizeof(int)));
    uint16_t* ids = static_cast<uint16_t*>(d_calloc(static_cast<size_t>(nf), sizeof(uint16_t)));
    const int nr = g.size_rt > 0 ? g.size_rt : 1;
    const int ns = g.size_st > 0 ? g.size_st : 1;
    const int nd = g.size_fd > 0 ? g.size_fd : 1;
    auto* recs =
        static_cast<LockDescriptor*>(d_calloc(static_cast<size_t>(nr), sizeof(LockDescriptor)));
    auto* sets =
        static_cast<LockDescriptor*>(d_calloc(static_cast<size_t>(ns), sizeof(LockDescriptor)));
    auto* keys =
        static_cast<LockDescriptor*>(d_calloc(static_cast<size_t>(nd), sizeof(LockDescriptor)));
    const size_t request_size = 8 + 4 * static_cast<size_t>(nf);
    const size_t list_size = kFileListHeader + 2 * static_cast<size_t>(nf);
    const size_t reply_size = kOpenReplyHeader + 8 * static_cast<size_t>(nf);
    auto* request = static_cast<unsigned char*>(d_calloc(request_size, 1));
    auto* list = static_cast<unsigned char*>(d_calloc(list_size, 1));
    auto* reply = static_cast<unsigned char*>(d_calloc(reply_size, 1));
    int status = 0;
    if (!app || !excl || !kept || !ids || !recs || !sets || !keys || !request || !list || !reply)
        status = dberr_code(DBE_NO_MEMORY, 103, nullptr);

    for (int i = 0; status == 0 && i < g.size_rt; ++i) {
        const RecordEntry& re = g.record_table[i];
        std::vector<int16_t> files;
        add_file(files, re.file);
        for (int f = 0; f < re.fields && re.first_field + f < g.size_fd; ++f) {
            const FieldEntry& fe = g.field_table[re.first_field + f];
            if (fe.key != NOKEY) add_file(files, fe.keyfile);
        }
        status = fill_descriptor(&recs[i], files);
    }
    for (int i = 0; status == 0 && i < g.size_st; ++i) {
        const SetEntry& se = g.set_table[i];
        std::vector<int16_t> files;
        add_file(files, g.record_table[se.owner].file);
        for (int m = 0; m < se.member_count && se.members + m < g.size_mt; ++m)
            add_file(files, g.record_table[g.member_table[se.members + m].record].file);
        status = fill_descriptor(&sets[i], files);
    }
    for (int i = 0; status == 0 && i < g.size_fd; ++i) {
        const FieldEntry& fe = g.field_table[i];
        std::vector<int16_t> files;
        if (fe.key != NOKEY) files.push_back(fe.keyfile);
        status = fill_descriptor(&keys[i], files);
    }
    if (status != 0) {
        free_descriptors(&recs, nr);
        free_descriptors(&sets, ns);
        free_descriptors(&keys, nd);
        d_free(&app);
        d_free(&excl);
        d_free(&kept);
        d_free(&ids);
        d_free(&request);
        d_free(&list);
        d_free(&reply);
        return status;
    }

    // States and counts of what existed before.
    auto carry_states = [](LockDescriptor* to, int count, const LockDescriptor* from, int old_count,
                           int start, int removed) {
        for (int i = 0; i < count; ++i) {
            to[i].state = 'f';
            to[i].previous = 'f';
            const int o = carried(i, start, removed);
            if (from != nullptr && o < old_count) {
                to[i].state = from[o].state;
                to[i].previous = from[o].previous;
                to[i].kept = from[o].kept;
            }
        }
    };
    carry_states(recs, nr, g.rec_locks, built.records, r.rec_start, r.recs);
    carry_states(sets, ns, g.set_locks, built.sets, r.set_start, r.sets);
    carry_states(keys, nd, g.key_locks, built.fields, r.fld_start, r.flds);
    for (int i = 0; i < nf; ++i) {
        const int o = carried(i, r.file_start, r.files);
        if (o < built.files) {
            if (g.app_locks) app[i] = g.app_locks[o];
            if (g.excl_locks) excl[i] = g.excl_locks[o];
            if (g.kept_locks) kept[i] = g.kept_locks[o];
            if (g.lm_file_ids) ids[i] = g.lm_file_ids[o];
        }
    }
    free_lock_tables();
    g.app_locks = app;
    g.excl_locks = excl;
    g.kept_locks = kept;
    g.lm_file_ids = ids;
    g.rec_locks = recs;
    g.set_locks = sets;
    g.key_locks = keys;
    g.lock_request = request;
    g.lock_request_size = request_size;
    g.lock_file_list = list;
    g.lock_file_list_size = list_size;
    g.lock_reply_p = reply;
    g.lock_reply_size = reply_size;
    built = LockClientCounts{nf, nr, ns, nd};
    return 0;
}

// ---- requests ---------------------------------------------------------------------------------

// Checks one lock against the descriptor's state and adds its files to the request.
int process_lock(LockDescriptor& d, char type, Request& req) {
    d.previous = d.state;
    const bool trans = trans_active();
    switch (type) {
        case 'i':
            if (!trans) return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 120, nullptr);
            if (d.state != 'f' && d.state != 'r')
                return dberr_code(DBE_ALREADY_LOCKED, 121, nullptr);
            break;
        case 'k':
            if (!trans) return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 114, nullptr);
            if (d.state == 'f') return dberr_code(DBE_NOT_LOCKED, 115, nullptr);
            if (d.state != 'x') {
                d.kept = 1;
                for (int k = 0; k < d.count; ++k) g.kept_locks[d.files[k]]++;
            }
            return 0;
        case 'r':
            if (d.state != 'f') return dberr_code(DBE_ALREADY_LOCKED, 116, nullptr);
            break;
        case 'w':
            if (!trans) return dberr_code(DBE_UPDATE_OUTSIDE_TRANSACTION, 117, nullptr);
            if (d.state != 'f' && d.state != 'r' && d.state != 'i')
                return dberr_code(DBE_ALREADY_LOCKED, 118, nullptr);
            break;
        case 'x':
            if (d.state != 'f' && d.state != 'r')
                return dberr_code(DBE_ALREADY_LOCKED, 119, nullptr);
            break;
        default:
            return dberr_code(DBE_BAD_LOCK_TYPE, 122, nullptr);
    }
    d.state = type;
    for (int k = 0; k < d.count; ++k) {
        const int f = d.files[k];
        // A file of this process alone was registered as opened exclusively: nothing to ask.
        if (g.file_table[f].flags & PRIVATE_FILE) continue;
        bool merged = false;
        for (RequestEntry& e : req) {
            if (e.file != f) continue;
            if (e.type == 'r' || type == 'x')
                e.type = type;
            else if (e.type == 'i' && type == 'w')
                e.type = 'w';
            merged = true;
            break;
        }
        if (merged) continue;
        const int have = g.app_locks[f];
        bool add;
        if (g.excl_locks[f] > 0)
            add = false;
        else if (have > 0)
            add = type == 'w' || type == 'i' || type == 'x';
        else if (have == -1)
            add = type == 'x';
        else if (have == -2)
            add = type == 'w' || type == 'x';
        else
            add = true;
        if (add) req.push_back({f, type});
    }
    return 0;
}

// The lock manager demands that this process completes the commit of a process that died: the
// commit's overflow file enters the TAF (unless it is there) and is recovered. A failure stops
// the process, since the dead process's write locks protect a torn database.
int recover_dead_commit(const char* name) {
    int status = taf_open();
    if (status == 0) status = taf_access(1);
    if (status == 0) {
        bool present = false;
        for (const auto& entry : g.taf_names)
            if (std::strcmp(entry, name) == 0) present = true;
        if (!present && taf_add(name) != 0) {
            status = db_status;
            taf_unlock();
        } else if (taf_release() != 0 || taf_syncfiles() != 0) {
            status = db_status;
        }
    }
    if (status == 0) {
        // Recovery writes the files behind the cache: what this process holds of them is stale.
        dio_clear();
        status = d_recover(name);
    }
    if (status != 0) {
        (void)dberr_code(status, 548, "*** Orvandel auto-recovery of '%s' failed, exiting", name);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kRecoveryFailedExit);
    }
    return 0;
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

int local_file_of(uint16_t id) {
    for (int f = 0; f < g.size_ft; ++f)
        if (g.lm_file_ids[f] == id) return f;
    return -1;
}

int validate_cache() {
    const unsigned char* r = g.lock_reply_p;
    const int n = get16(r + 8);
    if (n <= 0) return 0;
    dio_clrfile_cond_prep();
    const uint32_t counter = get32u(r + 4);
    for (int k = 0; k < n; ++k) {
        const size_t at = kLockReplyHeader + 8 * static_cast<size_t>(k);
        if (at + 8 > g.lock_reply_size) break;
        const int f = local_file_of(get16u(r + at));
        if (f < 0) return dberr_code(DBE_SYSTEM, 123, "lock reply names an unknown file");
        if (g.app_locks[f] != 0 || g.excl_locks[f] != 0)
            dio_upgrade_fdtm(f, counter);
        else
            dio_clrfile_cond(f, get32u(r + at + 4), counter);
    }
    return 0;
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

int free_files(LockDescriptor& d) {
    Request downgrades;
    std::vector<int> list;
    for (int k = 0; k < d.count; ++k) {
        const int f = d.files[k];
        const bool key_file = g.file_table[f].type == KEY_FILE;
        if (d.state == 'r' && g.app_locks[f] > 0) {
            if (--g.app_locks[f] == 0 && g.excl_locks[f] == 0) {
                list.push_back(f);
                if (key_file) key_reset(f);
            }
        } else if (g.excl_locks[f] > 0) {
            if (--g.excl_locks[f] == 0) {
                if (g.app_locks[f] > 0) {
                    downgrades.push_back({f, 'r'});
                } else {
                    if (dio_flush() != 0) return db_status;
                    list.push_back(f);
                    if (key_file) key_reset(f);
                }
            }
        }
        if (d.kept) {
            if (--g.kept_locks[f] < 0) return dberr_code(DBE_LOCK_INCONSISTENT, 134, nullptr);
        }
    }
    d.kept = 0;
    if (send_lock(downgrades) != 0) return db_status;
    return send_file_list(list, lmc_free, 512);
}

void reset_locks() {
    auto reset = [](LockDescriptor* t, int n) {
        for (int i = 0; t != nullptr && i < n; ++i) {
            if (t[i].kept) {
                t[i].state = 'r';
                t[i].kept = 0;
            } else if (t[i].state != 'x') {
                t[i].state = 'f';
            }
        }
    };
    reset(g.rec_locks, built.records);
    reset(g.set_locks, built.sets);
    reset(g.key_locks, built.fields);
}

// The descriptor named by a d_lock item of the current database, or null after reporting.
LockDescriptor* item_descriptor(int32_t item) {
    const DbTableEntry& db = *g.curr_db_table;
    if (item >= KEYMARK) {
        const int fi = item - KEYMARK;
        if (fi >= db.Size_fd) {
            dberr_code(DBE_INVALID_FIELD, 109, nullptr);
            return nullptr;
        }
        if (g.field_table[db.fd_offset + fi].key == NOKEY) {
            dberr_code(DBE_NOT_A_KEY, 107, nullptr);
            return nullptr;
        }
        return &g.key_locks[db.fd_offset + fi];
    }
    if (item >= SETMARK) {
        const int si = item - SETMARK;
        if (si >= db.Size_st) {
            dberr_code(DBE_INVALID_SET, 110, nullptr);
            return nullptr;
        }
        return &g.set_locks[db.st_offset + si];
    }
    if (item >= RECMARK) {
        const int ri = item - RECMARK;
        if (ri >= db.Size_rt) {
            dberr_code(DBE_INVALID_RECORD, 111, nullptr);
            return nullptr;
        }
        const int gi = db.rt_offset + ri;
        if (g.file_table[g.record_table[gi].file].flags & STATIC_FILE) {
            dberr_code(DBE_STATIC_FILE, 112, nullptr);
            return nullptr;
        }
        return &g.rec_locks[gi];
    }
    dberr_code(DBE_RECORD_OR_SET_NUMBER, 113, nullptr);
    return nullptr;
}

// A transaction's journal starts with the first lock reply that lists files. A journal whose
// header cannot be read asks for a checkpoint, which replaces it by an empty one; the lock stands.
int start_journal(const Request& req) {
    if (req.empty() || !trans_active() || !journal_on() || g.tjf_tid != 0) return 0;
    if (get16(g.lock_reply_p + 8) <= 0) return 0;
    if (tjf_start() == 0) return 0;
    if (db_status != DBE_JOURNAL) return db_status;
    if (lmc_checkpoint(g.lm_user) != 0) return system_failure(515);
    return db_status = 0;
}

int lock_items(int count, const LockListElement* list) {
    if (count < 0 || (count > 0 && list == nullptr))
        return dberr_code(DBE_INVALID_POINTER, 113, nullptr);
    Request req;
    std::vector<LockDescriptor*> named;
    int status = 0;
    for (int k = 0; k < count && status == 0; ++k) {
        LockDescriptor* d = item_descriptor(list[k].item);
        if (d == nullptr) {
            status = db_status;
            break;
        }
        named.push_back(d);
        if (process_lock(*d, list[k].type, req) != 0) status = db_status;
    }
    if (status == 0 && !req.empty()) {
        if (send_lock(req) != 0) {
            status = db_status;
        } else {
            const int st = get16(g.lock_reply_p);
            if (st == kLockReplyRefused || st == kLockReplyTimedOut) {
                status = DB_UNAVAILABLE;
            } else if (st != 0) {
                status = dberr_code(DBE_SYSTEM, 125, "lock manager reply %d", st);
            }
        }
    }
    if (status == 0 && !req.empty() && validate_cache() != 0) status = db_status;
    if (status == 0) {
        for (int k = 0; k < count; ++k) {
            const char type = list[k].type;
            if (type == 'k') continue;
            const LockDescriptor& d = *named[static_cast<size_t>(k)];
            for (int i = 0; i < d.count; ++i) {
                const int f = d.files[i];
                switch (type) {
                    case 'r':
                        if (g.app_locks[f] >= 0) g.app_locks[f]++;
                        break;
                    case 'w':
                        g.app_locks[f] = -1;
                        break;
                    case 'i':
                        if (g.app_locks[f] >= 0) g.app_locks[f] = -2;
                        break;
                    case 'x':
                        g.excl_locks[f]++;
                        if (d.previous == 'r' && g.app_locks[f] > 0) g.app_locks[f]--;
                        break;
                    default:
                        break;
                }
            }
        }
        if (start_journal(req) != 0) status = db_status;
    }
    if (status == 0) return db_status = 0;
    for (LockDescriptor* d : named) d->state = d->previous;
    db_status = status;
    return status;
}

int one_lock(int item, const char* type, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 135, nullptr);
    if (type == nullptr) return dberr_code(DBE_BAD_LOCK_TYPE, 122, nullptr);
    LockListElement e{};
    e.item = item;
    e.type = type[0];
    return lock_items(1, &e);
}

// Database-relative key field index of a caller field number, after checking it is a key.
int key_field_item(int fld, int msgid, int* global_index) {
    int fi = 0;
    FieldEntry* fe = nullptr;
    if (nfld_check(fld, nullptr, &fi, nullptr, &fe) != 0) return db_status;
    if (fe->key == NOKEY) return dberr_code(DBE_NOT_A_KEY, msgid, nullptr);
    *global_index = fi;
    return 0;
}

int free_descriptor(LockDescriptor& d, int id_trans, int id_free) {
    if (trans_active()) return dberr_code(DBE_FREE_IN_TRANSACTION, id_trans, nullptr);
    if (d.state == 'f') return dberr_code(DBE_NOT_LOCKED, id_free, nullptr);
    if (free_files(d) != 0) return db_status;
    d.state = 'f';
    return db_status = 0;
}

// Every lock of the files first..last released (read counts 0; exclusive ones too when all).
int release_files(int first, int last, bool exclusive_too) {
    std::vector<int> list;
    for (int f = first; f <= last && f < g.size_ft; ++f) {
        if (g.app_locks[f] == 0 && g.excl_locks[f] == 0) continue;
        g.app_locks[f] = 0;
        if (exclusive_too) g.excl_locks[f] = 0;
        if (g.excl_locks[f] == 0) list.push_back(f);
    }
    return send_file_list(list, lmc_free, 512);
}

}  // namespace

// ---- record lock bits -------------------------------------------------------------------------

namespace {

// The data file of the current record, checked against the current database.
int current_record_file(int id_none, int id_file, int* fno) {
    if (g.curr_rec == 0) return dberr_code(DBE_NO_CURRENT_RECORD, id_none, nullptr);
    const int rel = static_cast<int>(g.curr_rec >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft)
        return dberr_code(DBE_SYSTEM, id_file, "file %d is not a file of the database", rel);
    *fno = rel + g.curr_db_table->ft_offset;
    return 0;
}

bool holds_write_lock(int f) {
    return g.excl_locks[f] > 0 || g.app_locks[f] == -1 || g.app_locks[f] == -2;
}

// A short exclusive lock (R) of file f alone; 0, or DB_UNAVAILABLE / an error.
int take_r_lock(int f) {
    Request req{{f, 'R'}};
    if (send_lock(req) != 0) return db_status;
    const int st = get16(g.lock_reply_p);
    if (st != 0) return db_status = DB_UNAVAILABLE;
    return validate_cache();
}

// Gives an R lock back: downgraded to r while this process reads the file, else released.
int give_back_r_lock(int f) {
    if (g.app_locks[f] > 0) {
        Request req{{f, 'r'}};
        return send_lock(req);
    }
    return send_file_list({f}, lmc_free, 512);
}

int change_lock_bit(bool set, int id_none, int id_file) {
    int f = -1;
    if (current_record_file(id_none, id_file, &f) != 0) return db_status;
    bool r_lock = false;
    if (g.dbopen == 1 && !holds_write_lock(f)) {
        if (!set && trans_active()) return dberr_code(DBE_NOT_LOCKED, 142, nullptr);
        if (take_r_lock(f) != 0) return db_status;
        r_lock = true;
    }
    int16_t rid = 0;
    int status = dio_rrlb(g.curr_rec, &rid);
    if (status == 0) {
        const bool is_set = (rid & RLBMASK) != 0;
        if (set && is_set) {
            status = DB_RLB_LOCKED;
        } else {
            const int16_t changed = static_cast<int16_t>(set ? (rid | RLBMASK) : (rid & ~RLBMASK));
            status = dio_wrlb(g.curr_rec, changed) != 0 ? db_status : (set ? 0 : DB_RLB_UNLOCKED);
        }
    }
    if (r_lock && give_back_r_lock(f) != 0 && status >= 0) status = db_status;
    return db_status = status;
}

}  // namespace

int d_rlbset(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    return change_lock_bit(true, 138, 139);
}

int d_rlbclr(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    return change_lock_bit(false, 140, 141);
}

int d_rlbtst(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int f = -1;
    if (current_record_file(143, 143, &f) != 0) return db_status;
    int16_t rid = 0;
    if (dio_rrlb(g.curr_rec, &rid) != 0) return db_status;
    return db_status = (rid & RLBMASK) ? DB_RLB_LOCKED : DB_RLB_UNLOCKED;
}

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

// ---- transactions -------------------------------------------------------------------------------

int lc_upgrade_intents() {
    Request req;
    for (int f = 0; f < g.size_ft; ++f)
        if (g.app_locks[f] == -2) req.push_back({f, 'w'});
    if (req.empty()) return 0;
    if (send_lock(req) != 0) return db_status;
    const int st = get16(g.lock_reply_p);
    if (st == kLockReplyRefused || st == kLockReplyTimedOut) return db_status = DB_UNAVAILABLE;
    if (st != 0) return dberr_code(DBE_SYSTEM, 124, "lock manager reply %d", st);
    if (validate_cache() != 0) return db_status;
    for (int f = 0; f < g.size_ft; ++f)
        if (g.app_locks[f] == -2) g.app_locks[f] = -1;
    auto upgrade = [](LockDescriptor* t, int n) {
        for (int i = 0; t != nullptr && i < n; ++i)
            if (t[i].state == 'i') t[i].state = 'w';
    };
    upgrade(g.rec_locks, built.records);
    upgrade(g.set_locks, built.sets);
    upgrade(g.key_locks, built.fields);
    return 0;
}

int lc_release_transaction_locks() {
    Request downgrades;
    std::vector<int> list;
    for (int f = 0; f < g.size_ft; ++f) {
        const int kept = g.kept_locks[f];
        if (g.excl_locks[f] > 0) {
            g.app_locks[f] = kept;
        } else if (g.app_locks[f] < 0) {
            g.app_locks[f] = kept;
            if (kept > 0)
                downgrades.push_back({f, 'r'});
            else
                list.push_back(f);
        } else if (g.app_locks[f] > 0) {
            g.app_locks[f] = kept;
            if (kept == 0) list.push_back(f);
        }
        g.kept_locks[f] = 0;
    }
    int status = 0;
    if (send_lock(downgrades) != 0) status = db_status;
    if (send_file_list(list, lmc_free, 512) != 0 && status == 0) status = db_status;
    reset_locks();
    key_reset(g.size_ft);
    return db_status = status;
}

void lc_clear_keeps() {
    for (int f = 0; g.kept_locks != nullptr && f < g.size_ft; ++f) g.kept_locks[f] = 0;
    auto clear = [](LockDescriptor* t, int n) {
        for (int i = 0; t != nullptr && i < n; ++i) t[i].kept = 0;
    };
    clear(g.rec_locks, built.records);
    clear(g.set_locks, built.sets);
    clear(g.key_locks, built.fields);
}

// ---- open and close -----------------------------------------------------------------------------

int bld_lock_tables() {
    return rebuild(Removed{});
}

void free_lock_tables() {
    free_descriptors(&g.rec_locks, built.records);
    free_descriptors(&g.set_locks, built.sets);
    free_descriptors(&g.key_locks, built.fields);
    d_free(&g.app_locks);
    d_free(&g.excl_locks);
    d_free(&g.kept_locks);
    d_free(&g.lm_file_ids);
    d_free(&g.lock_request);
    d_free(&g.lock_file_list);
    d_free(&g.lock_reply_p);
    g.lock_request_size = g.lock_file_list_size = g.lock_reply_size = 0;
    built = LockClientCounts{0, 0, 0, 0};
}

// Registers the local files `files` with the lock manager in open mode `mode`; their lock-manager
// ids go into ids. *registered tells whether the manager took them (and must be told of their
// close on a later failure).
int open_files(const std::vector<int>& files, char mode, std::vector<uint16_t>* ids,
               bool* registered) {
    *registered = false;
    const size_t n = files.size();
    std::vector<unsigned char> request(kOpenRequestHeader + 16 * n, 0);
    std::vector<unsigned char> reply(kOpenReplyHeader + 2 * n, 0);
    put16(request.data() + 4, static_cast<int16_t>(n));
    put16(request.data() + 6, static_cast<int16_t>(mode));
    for (size_t k = 0; k < n; ++k) {
        struct stat st {};
        const char* name = g.file_table[files[k]].name;
        if (fio_stat(name, &st) != 0) return dberr_code(DBE_FILE_OPEN, 100, "%s", name);
        const uint64_t inode = static_cast<uint64_t>(st.st_ino);
        const uint64_t device = static_cast<uint64_t>(st.st_dev);
        std::memcpy(request.data() + 8 + 16 * k, &inode, sizeof inode);
        std::memcpy(request.data() + 16 + 16 * k, &device, sizeof device);
    }
    // A reply -5 asks this process to complete the commit of a process that died first; the
    // request is sent again afterwards.
    int requests_first = kMaxRequestsFirst;
    for (;;) {
        if (lmc_dbopen(g.lm_user, request.data(), request.size(), reply.data(), reply.size()) != 0)
            return system_failure(505);
        const int st = get16(reply.data());
        if (st == kLockReplyRecover && requests_first-- <= 0) return asked_too_often();
        if (st == kLockReplyRecover) {
            const char* name = reinterpret_cast<const char*>(reply.data() + 2);
            std::string text(name, strnlen(name, kOpenReplyHeader - 6));
            (void)recover_dead_commit(text.c_str());
            if (lmc_recovered(g.lm_user) != 0) return system_failure(506);
            continue;
        }
        if (st != 0) {
            // Say why before the caller reports the database unavailable.
            if (st == kLockReplyRefused)
                (void)dberr_code(DBE_SHARED_MEMORY, 721,
                                 mode == 'x' ? "%s is open in another process; an exclusive open "
                                               "needs it to itself"
                                             : "%s is open exclusively in another process",
                                 n > 0 ? g.file_table[files[0]].name : "a file");
            else
                (void)dberr_code(DBE_SHARED_MEMORY, 722, "the lock manager refused the open (%d)",
                                 st);
            return db_status = DB_UNAVAILABLE;
        }
        break;
    }
    *registered = true;
    const int action = get16(reply.data() + 1028);
    if (action == kOpenActionRollForward || action == kOpenActionCheck) {
        // First opener since the tables were set up: the journal is rolled forward, and every
        // pending commit of a process that died is completed from its overflow file before
        // anyone uses the files (whatever the lock tables remember, the TAF is what tells; a
        // transaction the roll-forward replayed is copied again, which gives the same pages).
        if ((action == kOpenActionRollForward && tjf_roll_forward(true) != 0) ||
            recovery_check() != 0) {
            const int status = db_status;
            (void)lmc_recovery_failed(g.lm_user);
            return db_status = status;
        }
        if (lmc_recovered(g.lm_user) != 0) return system_failure(502);
    }
    for (size_t k = 0; k < n; ++k) ids->push_back(get16u(reply.data() + kOpenReplyHeader + 2 * k));
    return 0;
}

namespace {
SessionStartHook session_start_hook = nullptr;

// Gives up the markers of the databases whose files start at first_file or later.
void release_markers_from(int first_file) {
    for (int dbn = g.no_of_dbs - 1; dbn >= 0; --dbn)
        if (g.db_table[dbn].ft_offset >= first_file) lc_marker_release(dbn);
}
}  // namespace

void lc_set_session_start_hook(SessionStartHook hook) {
    session_start_hook = hook;
}

int initses(int first_file) {
    const bool login_here = !g.session_active;
    if (login_here) {
        if (lmc_login(g.lockmgrn, g.dbuserid, &g.lm_user) != 0) return db_status;
        g.lock_timeout = kLockDefaultTimeout;
        if (session_start_hook != nullptr) {
            if (const int status = session_start_hook(); status != 0) {
                (void)lmc_logout(g.lm_user);
                return db_status = status;
            }
        }
    }
    // One lock table per database: the markers of the new databases name this process's.
    for (int dbn = 0; dbn < g.no_of_dbs; ++dbn) {
        if (g.db_table[dbn].ft_offset < first_file || lc_marker_take(dbn) == 0) continue;
        const int status = db_status;
        release_markers_from(first_file);
        if (login_here) (void)lmc_logout(g.lm_user);
        return db_status = status;
    }
    // The files of a private database are registered as opened exclusively: no other process
    // can open them while this one lives, and they need no file locks.
    std::vector<int> shared_files, private_files;
    for (int f = first_file; f < g.size_ft; ++f) {
        if ((g.file_table[f].flags & PRIVATE_FILE) && g.db_open_mode == 's')
            private_files.push_back(f);
        else
            shared_files.push_back(f);
    }
    int status = 0;
    std::vector<int> registered_files;
    std::vector<uint16_t> new_ids(static_cast<size_t>(g.size_ft - first_file), 0);
    for (int pass = 0; pass < 2 && status == 0; ++pass) {
        const std::vector<int>& files = pass == 0 ? shared_files : private_files;
        if (pass == 1 && files.empty()) break;
        std::vector<uint16_t> ids;
        bool registered = false;
        status = open_files(files, pass == 0 ? g.db_open_mode : 'x', &ids, &registered);
        if (registered) registered_files.insert(registered_files.end(), files.begin(), files.end());
        for (size_t k = 0; k < ids.size(); ++k)
            new_ids[static_cast<size_t>(files[k] - first_file)] = ids[k];
    }
    // An id equal to that of a file opened earlier: the same file was opened twice.
    for (int local = first_file; local < g.size_ft && status == 0; ++local) {
        const uint16_t id = new_ids[static_cast<size_t>(local - first_file)];
        for (int f = 0; f < local; ++f) {
            if (g.lm_file_ids[f] == id) {
                status = dberr_code(DBE_NOT_CLOSED, 101, "%s", g.file_table[local].name);
                break;
            }
        }
        g.lm_file_ids[local] = id;
    }
    if (status == 0) {
        g.session_active = 1;
        return db_status = 0;
    }
    if (!registered_files.empty() && !login_here) {
        const int saved = db_status;
        (void)send_file_list(registered_files, lmc_dbclose, 507);
        db_status = saved;
    }
    release_markers_from(first_file);
    if (login_here) {
        const int saved = db_status;
        (void)lmc_logout(g.lm_user);
        g.session_active = 0;
        db_status = saved;
    }
    return status;
}

int lc_open_files(int first_file, char open_letter) {
    if (taf_open() != 0) return db_status;
    if (o_setup() != 0) return db_status;
    if (g.db_multi) {
        if (initses(first_file) != 0) return db_status;
    } else if (open_letter != 'c') {
        if (recovery_check() != 0) return db_status;
    } else {
        // Mode 'c' skips the check, but never answers from a database whose last commit is only
        // half home: a pending transaction is completed first (or, read-only, the open refused).
        bool pending = false;
        if (recovery_pending(&pending) != 0) return db_status;
        if (pending && recovery_check() != 0) return db_status;
    }
    return db_status = 0;
}

void lc_close_overflow() {
    o_free(-1);
}

void lc_close_taf() {
    taf_close();
    tjf_close();
}

int termses(int dbn) {
    if (!g.session_active) return 0;
    const bool all = dbn < 0 || g.no_of_dbs <= 1;
    const int first = all ? 0 : g.db_table[dbn].ft_offset;
    const int last = all ? g.size_ft - 1 : first + g.db_table[dbn].Size_ft - 1;
    int status = 0;
    if (g.dbopen == 1 && g.app_locks != nullptr) {
        if (release_files(first, last, true) != 0) status = db_status;
    }
    if (g.lm_file_ids != nullptr) {
        std::vector<int> files;
        for (int f = first; f <= last; ++f) files.push_back(f);
        if (send_file_list(files, lmc_dbclose, 507) != 0 && status == 0) status = db_status;
    }
    lc_marker_release(all ? -1 : dbn);
    if (all) {
        if (lmc_logout(g.lm_user) != 0 && status == 0)
            status = db_status != 0 ? db_status : DBE_SYSTEM;
        g.session_active = 0;
    }
    return status;
}

int termses_files(int first_file) {
    if (!g.session_active || g.lm_file_ids == nullptr) return 0;
    int status = 0;
    if (g.dbopen == 1 && g.app_locks != nullptr &&
        release_files(first_file, g.size_ft - 1, true) != 0)
        status = db_status;
    std::vector<int> files;
    for (int f = first_file; f < g.size_ft; ++f) files.push_back(f);
    if (send_file_list(files, lmc_dbclose, 507) != 0 && status == 0) status = db_status;
    release_markers_from(first_file);
    return status;
}

int lock_tables_after_close(const DbTableEntry& closed) {
    if (g.no_of_dbs == 0 || g.lm_file_ids == nullptr) {
        free_lock_tables();
        return 0;
    }
    Removed r;
    r.file_start = closed.ft_offset;
    r.files = closed.Size_ft;
    r.rec_start = closed.rt_offset;
    r.recs = closed.Size_rt;
    r.set_start = closed.st_offset;
    r.sets = closed.Size_st;
    r.fld_start = closed.fd_offset;
    r.flds = closed.Size_fd;
    return rebuild(r);
}

// ---- public calls -------------------------------------------------------------------------------

int d_lock(int count, const LockListElement* list, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return lock_items(count, list);
}

int d_reclock(int rec, const char* lock_type, int dbn) {
    return one_lock(rec, lock_type, dbn);
}
int d_setlock(int set, const char* lock_type, int dbn) {
    return one_lock(set, lock_type, dbn);
}

int d_keylock(int fld, const char* lock_type, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int fi = 0;
    if (key_field_item(fld, 107, &fi) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return one_lock(KEYMARK + fi - g.curr_db_table->fd_offset, lock_type, dbn);
}

int d_recfree(int rec, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri = 0;
    if (nrec_check(rec, &ri, nullptr) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return free_descriptor(g.rec_locks[ri], 130, 131);
}

int d_setfree(int set, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si = 0;
    if (nset_check(set, &si, nullptr) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return free_descriptor(g.set_locks[si], 132, 133);
}

int d_keyfree(int fld, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int fi = 0;
    if (key_field_item(fld, 107, &fi) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return free_descriptor(g.key_locks[fi], 128, 129);
}

int d_freeall() {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 135, nullptr);
    if (trans_active()) return dberr_code(DBE_FREE_IN_TRANSACTION, 136, nullptr);
    if (g.dbopen == 2) return 0;
    if (release_files(0, g.size_ft - 1, false) != 0) return db_status;
    reset_locks();
    key_reset(g.size_ft);
    return db_status = 0;
}

int d_reclstat(int rec, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri = 0;
    if (nrec_check(rec, &ri, nullptr) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    if (g.dbopen == 2)
        *status = 'f';
    else if (g.file_table[g.record_table[ri].file].flags & STATIC_FILE)
        *status = 's';
    else
        *status = g.rec_locks[ri].state;
    return db_status;
}

int d_setlstat(int set, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int si = 0;
    if (nset_check(set, &si, nullptr) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    *status = g.dbopen == 2 ? 'f' : g.set_locks[si].state;
    return db_status;
}

int d_keylstat(int fld, char* status, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int fi = 0;
    if (key_field_item(fld, 108, &fi) != 0) return db_status;
    if (status == nullptr) return dberr_code(DBE_INVALID_POINTER, 108, nullptr);
    if (g.dbopen == 2)
        *status = 'f';
    else if (g.file_table[g.field_table[fi].keyfile].flags & STATIC_FILE)
        *status = 's';
    else
        *status = g.key_locks[fi].state;
    return db_status;
}

int d_timeout(int seconds) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 90, nullptr);
    if (g.session_active && lmc_settime(g.lm_user, seconds) != 0) return system_failure(499);
    g.lock_timeout = seconds;
    return db_status = 0;
}

int orvan_sleep(long seconds, long microseconds) {
    if (seconds < 0) seconds = 0;
    if (microseconds < 0) microseconds = 0;
    seconds += microseconds / 1000000;
    microseconds %= 1000000;
    timeval tv{seconds, static_cast<suseconds_t>(microseconds)};
    (void)select(0, nullptr, nullptr, nullptr, &tv);
    return 0;
}
