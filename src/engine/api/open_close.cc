// Opening and closing databases, and the settings that must precede an open.
#include "engine/api/open_close.h"

#include <cstring>

#include "engine/io/country_table.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/store/dictionary.h"
#include "engine/store/key_build.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"
#include "engine/txn/journal.h"
#include "engine/txn/lock_client.h"

OpenCloseState open_close_state;

namespace {

constexpr int64_t kJournalCheckpointLimit = int64_t{256} * 1024 * 1024;

// Counts of the merged tables before an open, to restore after a failed one.
struct SavedCounts {
    int16_t size_ft, size_rt, size_fd, size_st, size_mt, size_srt, size_kt;
    int16_t no_of_dbs, page_size_max;
    int db_tsrecs, db_tssets;
};

SavedCounts save_counts() {
    const DbGlobal& g = db_global;
    return SavedCounts{g.size_ft, g.size_rt,   g.size_fd,       g.size_st,   g.size_mt,  g.size_srt,
                       g.size_kt, g.no_of_dbs, g.page_size_max, g.db_tsrecs, g.db_tssets};
}

void restore_counts(const SavedCounts& s) {
    DbGlobal& g = db_global;
    g.size_ft = s.size_ft;
    g.size_rt = s.size_rt;
    g.size_fd = s.size_fd;
    g.size_st = s.size_st;
    g.size_mt = s.size_mt;
    g.size_srt = s.size_srt;
    g.size_kt = s.size_kt;
    g.no_of_dbs = s.no_of_dbs;
    g.old_no_of_dbs = s.no_of_dbs;
    g.page_size_max = s.page_size_max;
    g.db_tsrecs = s.db_tsrecs;
    g.db_tssets = s.db_tssets;
}

// The overflow file takes the spare entry after the last database file (type 'o', closed,
// 1024-byte pages of one slot).
void reserve_overflow_entry() {
    DbGlobal& g = db_global;
    if (g.file_table == nullptr) return;
    FileEntry& f = g.file_table[g.size_ft];
    std::memset(&f, 0, sizeof f);
    f.desc = -1;
    f.status = FILE_CLOSED;
    f.type = OVERFLOW_FILE;
    f.slots = 1;
    f.slot_size = kIndexPageSize;
    f.page_size = kIndexPageSize;
    g.ov_file = g.size_ft;
}

// Closes the files first..last (global numbers); returns the first error, closes all regardless.
int close_files(int first, int last) {
    int status = 0;
    for (int fno = first; fno <= last; ++fno) {
        if (db_global.file_table[fno].status == FILE_OPEN && dio_close(fno) != 0 && status == 0)
            status = db_status;
    }
    return status;
}

int key_fields_in(const DbTableEntry& db) {
    int n = 0;
    for (int i = 0; i < db.Size_fd; ++i)
        if (db_global.field_table[db.fd_offset + i].key != NOKEY) n++;
    return n;
}

// Frees every table of the engine: nothing stays open.
void free_all_tables() {
    DbGlobal& g = db_global;
    d_free(&g.file_table);
    d_free(&g.record_table);
    d_free(&g.field_table);
    d_free(&g.set_table);
    d_free(&g.member_table);
    d_free(&g.sort_table);
    d_free(&g.key_table);
    d_free(&g.curr_own);
    d_free(&g.curr_mem);
    d_free(&g.co_time);
    d_free(&g.cm_time);
    d_free(&g.cs_time);
    d_free(&g.db_table);
    d_free(&g.scan_positions);
    d_free(&g.open_slots);
    g.size_ft = g.size_rt = g.size_fd = g.size_st = g.size_mt = g.size_srt = g.size_kt = 0;
    g.no_of_dbs = 0;
    g.old_no_of_dbs = 0;
    g.page_size_max = 0;
    g.db_tsrecs = g.db_tssets = 0;
    g.cnt_open_files = 0;
    g.open_slot_hand = 0;
    g.curr_rec = 0;
    g.cr_time = 0;
    g.setdb_on = -1;
    g.curr_db = -1;
    g.curr_db_table = nullptr;
    g.curr_scan = nullptr;
    g.ov_file = 0;
}

// Removes the entries [first, first + count) of a table of total entries (no-op for count 0).
template <typename T>
int cut(T** table, int first, int count, int total) {
    if (count <= 0 || *table == nullptr) return 0;
    return free_table(table, first, first + count - 1, total);
}

// Removes database dbn's ranges from the merged tables and renumbers everything after them.
int remove_database(int dbn) {
    DbGlobal& g = db_global;
    const DbTableEntry db = g.db_table[dbn];
    const int keys = key_fields_in(db);
    int status = 0;
    auto keep = [&status](int rc) {
        if (rc != 0 && status == 0) status = db_status;
    };
    const int files_sized = page_cache.files_sized;
    keep(cut(&g.file_table, db.ft_offset, db.Size_ft, g.size_ft + 1));
    if (g.pgzero != nullptr && files_sized >= db.ft_offset + db.Size_ft) {
        keep(cut(&g.pgzero, db.ft_offset, db.Size_ft, files_sized));
        keep(cut(&g.file_timestamps, db.ft_offset, db.Size_ft, files_sized));
        page_cache.files_sized = files_sized - db.Size_ft;
    }
    keep(cut(&g.record_table, db.rt_offset, db.Size_rt, g.size_rt));
    keep(cut(&g.field_table, db.fd_offset, db.Size_fd, g.size_fd));
    keep(cut(&g.set_table, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.curr_own, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.curr_mem, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.co_time, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.cm_time, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.cs_time, db.st_offset, db.Size_st, g.size_st));
    keep(cut(&g.member_table, db.mt_offset, db.Size_mt, g.size_mt));
    keep(cut(&g.sort_table, db.srt_offset, db.Size_srt, g.size_srt));
    keep(cut(&g.key_table, db.kt_offset, db.Size_kt, g.size_kt));
    keep(cut(&g.db_table, dbn, 1, g.no_of_dbs));
    keep(cut(&g.scan_positions, dbn, 1, g.no_of_dbs));

    g.size_ft = static_cast<int16_t>(g.size_ft - db.Size_ft);
    g.size_rt = static_cast<int16_t>(g.size_rt - db.Size_rt);
    g.size_fd = static_cast<int16_t>(g.size_fd - db.Size_fd);
    g.size_st = static_cast<int16_t>(g.size_st - db.Size_st);
    g.size_mt = static_cast<int16_t>(g.size_mt - db.Size_mt);
    g.size_srt = static_cast<int16_t>(g.size_srt - db.Size_srt);
    g.size_kt = static_cast<int16_t>(g.size_kt - db.Size_kt);
    g.no_of_dbs = static_cast<int16_t>(g.no_of_dbs - 1);

    // Entries of the later databases hold global indexes: move them down with their tables.
    auto down = [](int16_t& v, int16_t n) { v = static_cast<int16_t>(v - n); };
    for (int i = dbn; i < g.no_of_dbs; ++i) {
        DbTableEntry& later = g.db_table[i];
        down(later.ft_offset, db.Size_ft);
        down(later.rt_offset, db.Size_rt);
        down(later.fd_offset, db.Size_fd);
        down(later.st_offset, db.Size_st);
        down(later.mt_offset, db.Size_mt);
        down(later.srt_offset, db.Size_srt);
        down(later.kt_offset, db.Size_kt);
        down(later.key_offset, static_cast<int16_t>(keys));
    }
    for (int i = db.rt_offset; i < g.size_rt; ++i) {
        down(g.record_table[i].file, db.Size_ft);
        down(g.record_table[i].first_field, db.Size_fd);
    }
    for (int i = db.fd_offset; i < g.size_fd; ++i) {
        FieldEntry& f = g.field_table[i];
        down(f.record, db.Size_rt);
        if (f.key != NOKEY) {
            down(f.keyfile, db.Size_ft);
            down(f.keyno, static_cast<int16_t>(keys));
            if (f.type == COMKEY) down(f.offset, db.Size_kt);
        }
    }
    for (int i = db.st_offset; i < g.size_st; ++i) {
        down(g.set_table[i].owner, db.Size_rt);
        down(g.set_table[i].members, db.Size_mt);
    }
    for (int i = db.mt_offset; i < g.size_mt; ++i) {
        down(g.member_table[i].record, db.Size_rt);
        down(g.member_table[i].sort_fields, db.Size_srt);
    }
    for (int i = db.srt_offset; i < g.size_srt; ++i) {
        down(g.sort_table[i].field, db.Size_fd);
        down(g.sort_table[i].set, db.Size_st);
    }
    for (int i = db.kt_offset; i < g.size_kt; ++i) {
        down(g.key_table[i].key, db.Size_fd);
        down(g.key_table[i].field, db.Size_fd);
    }
    for (int scan = 0; scan < g.no_of_dbs; ++scan) {
        ScanPosition& p = g.scan_positions[scan];
        if (p.rec >= db.rt_offset + db.Size_rt) down(p.rec, db.Size_rt);
    }
    if (g.open_slots != nullptr) {
        for (int i = 0; i <= g.open_slot_list_size; ++i) {
            if (g.open_slots[i].file >= db.ft_offset + db.Size_ft)
                g.open_slots[i].file -= db.Size_ft;
        }
    }
    reserve_overflow_entry();

    // Selection: the arrays moved; a closed current database gives way to the first one.
    int current = g.curr_db;
    g.setdb_on = -1;
    g.curr_db_table = nullptr;
    g.curr_scan = nullptr;
    if (current == dbn || current < 0) {
        current = 0;
    } else if (current > dbn) {
        current--;
    }
    g.curr_rec = 0;
    if (g.no_of_dbs > 0) db_select(current);
    return status;
}

// Whether database dbn is one of names (given as in the open list: with or without its path).
bool named_database(const std::vector<std::string>& names, int dbn) {
    const DbTableEntry& db = db_global.db_table[dbn];
    const std::string plain = db.name;
    const std::string with_path = std::string(db.path) + db.name;
    for (const std::string& n : names)
        if (n == plain || n == with_path) return true;
    return false;
}

// Sets flag on every file of the databases from first_db on that are named in names; with
// reopen, a file already open is closed, so that it is opened again with the flag's access.
void flag_database_files(const std::vector<std::string>& names, int first_db, int16_t flag,
                         bool reopen) {
    DbGlobal& g = db_global;
    if (names.empty()) return;
    for (int dbn = first_db; dbn < g.no_of_dbs; ++dbn) {
        if (!named_database(names, dbn)) continue;
        const DbTableEntry& db = g.db_table[dbn];
        for (int f = db.ft_offset; f < db.ft_offset + db.Size_ft; ++f) {
            g.file_table[f].flags = static_cast<int16_t>(g.file_table[f].flags | flag);
            if (reopen && g.file_table[f].desc >= 0) (void)dio_close(f);
        }
    }
}

int register_name(std::vector<std::string>* list, const char* dbname) {
    if (dbname == nullptr) {
        list->clear();
        return db_status = 0;
    }
    if (*dbname == '\0') return dberr_code(DBE_INVALID_DATABASE, 720, "no database name");
    for (const std::string& n : *list)
        if (n == dbname) return db_status = 0;
    list->push_back(dbname);
    return db_status = 0;
}

// Steps shared by d_open and d_iopen: read and merge the dictionaries of names, set up the
// cache, the TAF, recovery, the overflow entry and the key cursors. On failure the engine is
// back where it was before (first_open: closed).
int open_databases(const char* names, bool first_open) {
    DbGlobal& g = db_global;
    const SavedCounts saved = save_counts();
    const int saved_db = g.curr_db;
    const DB_ADDR saved_rec = g.curr_rec;
    bool merged = false;
    bool keys_opened = false;
    bool session_started = false;
    const int first_new_file = saved.size_ft;
    const int first_new_db = saved.no_of_dbs;
    int status = 0;
    if (initdbt(names) != 0 || inittab() != 0) {
        status = db_status;
    } else {
        merged = true;
        if (renfiles() != 0) {
            status = db_status;
        } else {
            if (g.db_multi) {
                // Per-file lock counts, lock-manager file ids and the descriptors of every
                // record type, set and key field (used only in shared mode).
                if (bld_lock_tables() != 0) status = db_status;
                if (first_open) g.dbopen = g.db_open_mode == 's' ? 1 : 2;
            } else {
                g.dbopen = 2;
            }
            flag_database_files(open_close_state.private_dbs, first_new_db, PRIVATE_FILE, false);
            if (status == 0) {
                reserve_overflow_entry();
                tjf_install_hook();
                if (dio_init() != 0 ||
                    lc_open_files(first_new_file, open_close_state.open_letter) != 0) {
                    status = db_status;
                } else {
                    session_started = g.db_multi != 0;
                }
            }
            // Recovery has had its write access; from here on the files of a database opened
            // read-only are opened without it.
            if (status == 0)
                flag_database_files(open_close_state.readonly_dbs, first_new_db, READ_ONLY_FILE,
                                    true);
            if (status == 0) {
                if (key_open() != 0)
                    status = db_status;
                else
                    keys_opened = true;
            }
        }
    }
    if (status == 0) return 0;

    if (first_open) {
        if (session_started) (void)termses(-1);
        free_lock_tables();
        lc_close_overflow();
        lc_close_taf();
        g.dbopen = 0;
        if (keys_opened) (void)key_close(-1);
        sk_free();
        dio_clear();
        dio_free();
        free_all_tables();
    } else {
        // Drop the added databases, which are the last ones; the earlier ones stay as they were.
        if (session_started) (void)termses_files(first_new_file);
        if (merged) {
            dio_clear();
            if (g.size_ft > saved.size_ft) (void)close_files(saved.size_ft, g.size_ft - 1);
            for (int dbn = g.no_of_dbs - 1; dbn >= saved.no_of_dbs; --dbn) {
                if (keys_opened) (void)key_close(dbn);
                (void)remove_database(dbn);
            }
        }
        restore_counts(saved);
        reserve_overflow_entry();
        if (g.db_multi) (void)bld_lock_tables();
        g.setdb_on = -1;
        if (saved_db >= 0 && saved_db < g.no_of_dbs) {
            db_select(saved_db);
            g.curr_rec = saved_rec;
        }
    }
    db_status = status;
    return status;
}

}  // namespace

int termfree(int dbn) {
    DbGlobal& g = db_global;
    sk_free();
    if (dbn < 0 || g.no_of_dbs <= 1) {
        dio_free();
        free_all_tables();
        return 0;
    }
    return remove_database(dbn);
}

int d_open(const char* names, const char* mode) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dbopen != 0) (void)d_iclose(-1);
    db_status = 0;
    char letter = mode != nullptr ? mode[0] : '\0';
    switch (letter) {
        case 'c':
        case 'n':
        case 'o':
        case 't':
            g.db_multi = 0;
            g.db_open_mode = 'x';
            break;
        case 's':
        case 'x':
            g.db_multi = 1;
            g.db_open_mode = letter;
            break;
        case '\0':
            if (mode == nullptr) {
                g.db_open_mode = 'x';
                break;
            }
            [[fallthrough]];
        default:
            return dberr_code(DBE_BAD_LOCK_TYPE, 93, "open mode '%c'", letter);
    }
    open_close_state.open_letter = letter;
    if (initenv() != 0) return db_status;
    g.tjf_checkpoint_limit = kJournalCheckpointLimit;
    g.db_need_checkpoint = 0;
    if (ctb_init() != 0) return db_status;
    if (open_databases(names, true) != 0) return db_status;
    return db_status;
}

int d_iopen(const char* names) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 91, nullptr);
    if (trans_active()) return dberr_code(DBE_TRANSACTION_ACTIVE, 92, nullptr);
    // The overflow file's entry follows the last database file and is about to move.
    if (g.file_table != nullptr && g.file_table[g.size_ft].status == FILE_OPEN)
        (void)dio_close(g.size_ft);
    lc_close_overflow();
    if (open_databases(names, false) != 0) return db_status;
    return db_status;
}

int d_iclose(int dbn) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dbopen == 0) return 0;
    if (dbn < -1 || dbn >= g.no_of_dbs) return dberr_code(DBE_INVALID_DATABASE, 104, nullptr);
    const bool all = dbn == -1 || g.no_of_dbs == 1;
    int status = 0;
    // A key build left unfinished ends here; its file numbers would not survive the close.
    key_build_abort();
    if (trans_active()) {
        // Nothing of an unfinished transaction may reach the files: it is aborted.
        if (d_trabort() != 0) status = db_status;
    } else if (dio_flush() != 0) {
        status = db_status;
    }
    // Global file numbers of later databases change when one closes: empty the whole cache.
    dio_clear();
    dio_ixclear();
    int first = all ? 0 : g.db_table[dbn].ft_offset;
    int last = all ? g.size_ft : g.db_table[dbn].ft_offset + g.db_table[dbn].Size_ft - 1;
    if (close_files(first, last) != 0 && status == 0) status = db_status;
    if (!all && g.file_table[g.size_ft].status == FILE_OPEN && dio_close(g.size_ft) != 0 &&
        status == 0)
        status = db_status;
    lc_close_overflow();
    if (all) {
        ctb_free();
        lc_close_taf();
    }
    if (key_close(all ? -1 : dbn) != 0 && status == 0) status = db_status;
    dio_setdef(-1);
    // Shared and exclusive opens: release the locks, close the files in the lock manager and,
    // when everything closes, log out.
    if (termses(all ? -1 : dbn) != 0 && status == 0) status = db_status;
    const DbTableEntry closed = g.db_table[all ? 0 : dbn];
    if (termfree(all ? -1 : dbn) != 0 && status == 0) status = db_status;
    if (all) {
        free_lock_tables();
    } else if (lock_tables_after_close(closed) != 0 && status == 0) {
        status = db_status;
    }
    if (all) g.dbopen = 0;
    db_status = status;
    return status;
}

int d_close() {
    if (db_enter(-2) != 0) return db_status;
    if (db_global.dbopen == 0) return 0;
    return d_iclose(-1);
}

int d_closeall() {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    int status = 0;
    if (g.file_table != nullptr) status = close_files(0, g.size_ft);
    lc_close_taf();
    db_status = status;
    return status;
}

int d_setpages(int dbpgs, int ixpgs) {
    if (db_enter(-2) != 0) return db_status;
    if (db_global.dbopen != 0 || dio_setpages(dbpgs, ixpgs) != 0)
        return dberr_code(DBE_SETPAGES, 6, nullptr);
    return db_status;
}

int d_setfiles(int n) {
    if (db_enter(-2) != 0) return db_status;
    if (n < 1 || n > kMaxOpenFilesLimit) return db_status;
    DbGlobal& g = db_global;
    if (g.dbopen != 0 && d_closeall() != 0) return db_status;
    g.max_open_files = n;
    return db_status;
}

int d_readonlydb(const char* dbname) {
    return register_name(&open_close_state.readonly_dbs, dbname);
}

int d_privatedb(const char* dbname) {
    return register_name(&open_close_state.private_dbs, dbname);
}
