// The lock client's session start and end: the lock tables of every record type, set and key
// field, the login to the lock manager and the session-start hook, registering the files (with the
// recovery the lock manager demands first), the open and close of the TAF and the overflow file,
// and the logout.
#include "engine/txn/lock_client.h"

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
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/txn/journal.h"
#include "engine/txn/lock_client_internal.h"
#include "engine/txn/recovery.h"
#include "engine/txn/table_marker.h"
#include "engine/txn/taf.h"

using namespace lock_client_internal;

namespace lock_client_internal {

LockClientCounts built{0, 0, 0, 0};

// The lock manager demands that this process completes the commit of a process that died: the
// commit's overflow file enters the TAF (unless it is there) and is recovered. A failure stops
// the process, since the dead process's write locks protect a torn database.
int recover_dead_commit(const char* name) {
    // The name comes from the lock table, which other accounts can write: a name that is not a
    // commit file of this database's users enters neither the TAF nor a recovery.
    int status = check_commit_file(name);
    if (status == 0) status = taf_open();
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

}  // namespace lock_client_internal

namespace {

// ---- descriptors ------------------------------------------------------------------------------

void free_descriptors(LockDescriptor** table, int count) {
    if (*table == nullptr) return;
    for (int i = 0; i < count; ++i) d_free(&(*table)[i].files);
    d_free(table);
}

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

}  // namespace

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
