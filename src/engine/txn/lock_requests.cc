// The lock client's locks: record types, sets and key fields mapped onto locks of their files,
// the lock requests and what their replies say (cache pages of files other processes changed), the
// per-file lock counts, freeing, the record lock bits and the locks of a transaction's commit.
#include <cstdint>
#include <vector>

#include "engine/io/errors.h"
#include "engine/lock/lock_manager.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/txn/journal.h"
#include "engine/txn/lock_client.h"
#include "engine/txn/lock_client_internal.h"
#include "engine/txn/transaction.h"

using namespace lock_client_internal;

namespace {

// ---- requests ---------------------------------------------------------------------------------

// Checks one lock against the descriptor's state and adds its files to the request.
int process_lock(LockDescriptor& d, char type, Request& req) {
    // The old state is saved before any check, so lock_items can put it back when a later item or
    // the manager refuses; the count update for 'x' also reads it to see whether a read lock is
    // being upgraded.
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
            // A keep sends nothing to the manager. It is counted per file in kept_locks, which
            // lc_release_transaction_locks reads to decide what survives the transaction. An 'x'
            // lock needs no keep, because the end of a transaction leaves it in place.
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
            // 'i' is accepted here but not under 'i' or 'x': a write lock may complete an intent
            // that the same descriptor already holds.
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
    // The state changes before the manager is asked and is provisional until lock_items has the
    // reply.
    d.state = type;
    for (int k = 0; k < d.count; ++k) {
        const int f = d.files[k];
        // A file of this process alone was registered as opened exclusively: nothing to ask.
        if (g.file_table[f].flags & PRIVATE_FILE) continue;
        // Each file appears once in a request, with the stronger type. If one record type asks 'r'
        // and a set on the same file asks 'w', the entry becomes 'w'; an 'i' followed by 'r' stays
        // 'i'.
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
        // app_locks holds the number of read locks when positive, -1 for a write lock and -2 for
        // an intent. Only a lock stronger than the one held is sent: with a count of 2, another
        // 'r' needs no message and just makes it 3 in lock_items, while 'w' must be asked for. An
        // exclusive lock covers every type.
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

// Reverses the mapping send_lock applies through lm_file_ids; -1 if no local file has the id.
int local_file_of(uint16_t id) {
    for (int f = 0; f < g.size_ft; ++f)
        if (g.lm_file_ids[f] == id) return f;
    return -1;
}

// Works through the files listed in the last lock reply: a counter at byte 4, the number of files
// at byte 8, then 8 bytes per file with its id first and a 32-bit value at offset 4. It must run
// before the next request overwrites the reply buffer.
int validate_cache() {
    const unsigned char* r = g.lock_reply_p;
    const int n = get16(r + 8);
    if (n <= 0) return 0;
    dio_clrfile_cond_prep();
    const uint32_t counter = get32u(r + 4);
    for (int k = 0; k < n; ++k) {
        const size_t at = kLockReplyHeader + 8 * static_cast<size_t>(k);
        // The count comes from the reply, so the loop also stops where an entry would run past the
        // buffer.
        if (at + 8 > g.lock_reply_size) break;
        const int f = local_file_of(get16u(r + at));
        if (f < 0) return dberr_code(DBE_SYSTEM, 123, "lock reply names an unknown file");
        // The lock counts must still be those from before this grant, which is why callers update
        // them only after this function. A file locked already takes the first branch, a newly
        // locked one the conditional clearing.
        if (g.app_locks[f] != 0 || g.excl_locks[f] != 0)
            dio_upgrade_fdtm(f, counter);
        else
            dio_clrfile_cond(f, get32u(r + at + 4), counter);
    }
    return 0;
}

// Takes one descriptor's share out of the per-file counts and tells the manager only about files
// whose lock really changes. With two readers of a file in this process, freeing one lowers
// app_locks from 2 to 1 and sends nothing.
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
                // The last exclusive lock is gone but other descriptors still read the file, so
                // the manager is asked for 'r' instead of a release.
                if (g.app_locks[f] > 0) {
                    downgrades.push_back({f, 'r'});
                } else {
                    // The flush comes before the file goes on the release list, so changes are
                    // written while other processes are still locked out.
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

// Brings the descriptors in line after a mass release: a kept lock falls back to 'r', an 'x'
// without a keep stays, anything else becomes 'f'. Tables not allocated are skipped.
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
    // The marks are tested from the highest down, since a key item would also pass the set and
    // record tests. What remains after subtracting the mark is relative to the current database;
    // its offset turns it into an index of the global tables.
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
    // An empty request sent nothing, so the reply buffer would still hold an older reply and must
    // not be read here.
    if (req.empty() || !trans_active() || !journal_on() || g.tjf_tid != 0) return 0;
    if (get16(g.lock_reply_p + 8) <= 0) return 0;
    if (tjf_start() == 0) return 0;
    if (db_status != DBE_JOURNAL) return db_status;
    if (lmc_checkpoint(g.lm_user) != 0) return system_failure(515);
    return db_status = 0;
}

// Grants the whole list or none of it: the items are checked and merged into one request, the
// reply is judged, the cache is validated, and only then are the per-file counts raised. On
// failure the named descriptors get their previous states back.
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
        // Added before process_lock, so a descriptor it rejects is restored as well, and so that
        // named[k] belongs to list[k] in the count loop.
        named.push_back(d);
        if (process_lock(*d, list[k].type, req) != 0) status = db_status;
    }
    if (status == 0 && !req.empty()) {
        if (send_lock(req) != 0) {
            status = db_status;
        } else {
            const int st = get16(g.lock_reply_p);
            // A refusal or time-out is an ordinary outcome for the caller, returned as
            // DB_UNAVAILABLE without an error report.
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
            // process_lock has already counted the keep.
            if (type == 'k') continue;
            const LockDescriptor& d = *named[static_cast<size_t>(k)];
            for (int i = 0; i < d.count; ++i) {
                const int f = d.files[i];
                // Files left out of the request, being private or already covered, are counted
                // too, because freeing relies on these counts. A read under a write lock or intent
                // leaves the negative mark alone, and an intent never weakens -1.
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
                        // The descriptor's read lock turns into the exclusive one, so its share
                        // leaves the read count: with app_locks 3 and excl_locks 0, the upgrade
                        // gives 2 and 1.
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

// Wraps a single item as a one-element list for lock_items. Only the first character of type
// counts, and with dbopen 2 the call succeeds without locking.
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

// The state becomes 'f' only after free_files succeeds. Inside a transaction nothing may be freed
// singly; lc_release_transaction_locks does it at the end.
int free_descriptor(LockDescriptor& d, int id_trans, int id_free) {
    if (trans_active()) return dberr_code(DBE_FREE_IN_TRANSACTION, id_trans, nullptr);
    if (d.state == 'f') return dberr_code(DBE_NOT_LOCKED, id_free, nullptr);
    if (free_files(d) != 0) return db_status;
    d.state = 'f';
    return db_status = 0;
}

}  // namespace

namespace lock_client_internal {

// Database-relative key field index of a caller field number, after checking it is a key.
int key_field_item(int fld, int msgid, int* global_index) {
    int fi = 0;
    FieldEntry* fe = nullptr;
    if (nfld_check(fld, nullptr, &fi, nullptr, &fe) != 0) return db_status;
    // The index handed back counts over the global field table: d_keyfree uses it directly, while
    // d_keylock subtracts fd_offset. It is not written on failure.
    if (fe->key == NOKEY) return dberr_code(DBE_NOT_A_KEY, msgid, nullptr);
    *global_index = fi;
    return 0;
}

// Every lock of the files first..last released (read counts 0; exclusive ones too when all).
int release_files(int first, int last, bool exclusive_too) {
    std::vector<int> list;
    for (int f = first; f <= last && f < g.size_ft; ++f) {
        if (g.app_locks[f] == 0 && g.excl_locks[f] == 0) continue;
        g.app_locks[f] = 0;
        // A file whose exclusive count stays above 0 loses its read count but is not listed, so
        // the manager keeps it locked.
        if (exclusive_too) g.excl_locks[f] = 0;
        if (g.excl_locks[f] == 0) list.push_back(f);
    }
    return send_file_list(list, lmc_free, 512);
}

}  // namespace lock_client_internal

// ---- record lock bits -------------------------------------------------------------------------

namespace {

// The data file of the current record, checked against the current database.
int current_record_file(int id_none, int id_file, int* fno) {
    if (g.curr_rec == 0) return dberr_code(DBE_NO_CURRENT_RECORD, id_none, nullptr);
    // The top byte of curr_rec is the file number within its database. With 2 there and an
    // ft_offset of 5, the global file number is 7.
    const int rel = static_cast<int>(g.curr_rec >> 56);
    if (g.curr_db_table == nullptr || rel >= g.curr_db_table->Size_ft)
        return dberr_code(DBE_SYSTEM, id_file, "file %d is not a file of the database", rel);
    *fno = rel + g.curr_db_table->ft_offset;
    return 0;
}

// An intent (-2) counts as well as a write or exclusive lock.
bool holds_write_lock(int f) {
    return g.excl_locks[f] > 0 || g.app_locks[f] == -1 || g.app_locks[f] == -2;
}

// A short exclusive lock (R) of file f alone; 0, or DB_UNAVAILABLE / an error.
int take_r_lock(int f) {
    // The R lock is not entered in app_locks or excl_locks, so give_back_r_lock can still tell
    // from them what was held before.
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

// Reads the record's lock bit, changes it and writes it back, under a short R lock if the process
// has no write lock on the file. Setting a bit already set writes nothing and returns
// DB_RLB_LOCKED; a successful set returns 0, a successful clear DB_RLB_UNLOCKED.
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
    // The R lock is given back even when the read or write failed. An error from giving it back
    // replaces a non-negative status but not an earlier error.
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

// Takes no lock, so the answer describes the bit only at the moment of reading.
int d_rlbtst(int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int f = -1;
    if (current_record_file(143, 143, &f) != 0) return db_status;
    int16_t rid = 0;
    if (dio_rrlb(g.curr_rec, &rid) != 0) return db_status;
    return db_status = (rid & RLBMASK) ? DB_RLB_LOCKED : DB_RLB_UNLOCKED;
}

// ---- transactions -------------------------------------------------------------------------------

int lc_upgrade_intents() {
    // Turns all intents into write locks with a single request. If it is refused, the -2 marks and
    // the 'i' states stay as they were.
    Request req;
    for (int f = 0; f < g.size_ft; ++f)
        if (g.app_locks[f] == -2) req.push_back({f, 'w'});
    if (req.empty()) return 0;
    if (send_lock(req) != 0) return db_status;
    const int st = get16(g.lock_reply_p);
    if (st == kLockReplyRefused || st == kLockReplyTimedOut) return db_status = DB_UNAVAILABLE;
    if (st != 0) return dberr_code(DBE_SYSTEM, 124, "lock manager reply %d", st);
    if (validate_cache() != 0) return db_status;
    // Marks and descriptor states change together, after the grant and the cache validation.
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
    // Cuts every file back to its kept read locks. With app_locks -1 and two keeps, the count
    // becomes 2 and the manager is asked for 'r'; with three reads and one keep it becomes 1 and
    // nothing is sent. A file under an exclusive lock stays locked.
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
    // Failing downgrades do not hold up the releases, and the local states are reset either way;
    // the first error is returned.
    if (send_lock(downgrades) != 0) status = db_status;
    if (send_file_list(list, lmc_free, 512) != 0 && status == 0) status = db_status;
    reset_locks();
    key_reset(g.size_ft);
    return db_status = status;
}

// Forgets the keeps without releasing anything, so a following lc_release_transaction_locks keeps
// no read locks for them.
void lc_clear_keeps() {
    for (int f = 0; g.kept_locks != nullptr && f < g.size_ft; ++f) g.kept_locks[f] = 0;
    auto clear = [](LockDescriptor* t, int n) {
        for (int i = 0; t != nullptr && i < n; ++i) t[i].kept = 0;
    };
    clear(g.rec_locks, built.records);
    clear(g.set_locks, built.sets);
    clear(g.key_locks, built.fields);
}

// ---- public calls -------------------------------------------------------------------------------

int d_lock(int count, const LockListElement* list, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    if (g.dbopen == 2) return 0;
    return lock_items(count, list);
}

// Record and set numbers already are d_lock items, so they pass unchanged and item_descriptor
// checks their range.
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
    // item_descriptor expects a number within the database: global index 12 with fd_offset 10 is
    // passed as KEYMARK + 2, and the offset is added again there.
    return one_lock(KEYMARK + fi - g.curr_db_table->fd_offset, lock_type, dbn);
}

int d_recfree(int rec, int dbn) {
    if (db_enter(dbn) != 0) return db_status;
    int ri = 0;
    // The number is checked before the dbopen test, so a wrong one is reported even when no locks
    // are in use.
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
    // Exclusive locks survive: release_files is told to spare them and reset_locks leaves state
    // 'x'.
    if (release_files(0, g.size_ft - 1, false) != 0) return db_status;
    reset_locks();
    key_reset(g.size_ft);
    return db_status = 0;
}
