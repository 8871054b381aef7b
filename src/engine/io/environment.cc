// Environment variables, path construction, renames, user id, options and the low-level file
// routines.
#include "engine/io/environment.h"

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/io/country_table.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"

namespace {

// A pending d_renfile entry.
struct RenameEntry {
    // Both strings are copies made by copy_text and owned by the entry. d_renclean frees them, and
    // d_renfile frees newname when a later call replaces it.
    char* dbname;
    char* newname;
    // File number relative to the database's own file table, not the global one. It is
    // range-checked in renfiles, since the table size is not known until the database is open.
    int16_t fno;
};

// Copies text with its terminating NUL into a block from d_alloc, to be released with d_free.
// Returns null when there is no memory; the caller reports that.
char* copy_text(const char* text) {
    size_t n = std::strlen(text) + 1;
    auto* p = static_cast<char*>(d_alloc(n));
    if (p != nullptr) std::memcpy(p, text, n);
    return p;
}

// Stores text into a db_global buffer of the given size; the caller has checked the length.
void store(char* buffer, size_t size, const std::string& text) {
    // At most size - 1 characters are kept, so the NUL fits even if the text is too long: a
    // 1025-byte buffer holds 1024 characters.
    size_t n = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// An empty variable counts as unset. Callers rely on this when they call back() on the value,
// which needs at least one character.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

// Accepts ASCII letters, digits and '_'; an empty id passes. On failure, high (which may be null)
// tells whether the first offending character was outside ASCII, so callers can choose between two
// error ids. On success high is left untouched. Nothing is reported here.
int check_userid_chars(const char* id, bool* high) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p != '\0'; ++p) {
        if (*p >= 128) {
            if (high) *high = true;
            return DBE_BAD_USER_ID;
        }
        if (!std::isalnum(*p) && *p != '_') {
            if (high) *high = false;
            return DBE_BAD_USER_ID;
        }
    }
    return 0;
}

// Each setting is read from the environment only while its buffer is still empty, so a value set
// earlier through d_dbuserid or d_ctbpath wins and repeated calls keep what is there. The first
// bad value ends the function, with the settings before it already stored.
int initenv() {
    DbGlobal& g = db_global;
    const char* v;
    if (g.dbdpath[0] == '\0' && (v = env("DBDPATH")) != nullptr) {
        if (std::strlen(v) > static_cast<size_t>(kDbdPathLength))
            return dberr_code(DBE_NAME_TOO_LONG, 472, "DBDPATH");
        store(g.dbdpath, sizeof g.dbdpath, v);
    }
    if (g.dbfpath[0] == '\0' && (v = env("DBFPATH")) != nullptr) {
        if (std::strlen(v) > static_cast<size_t>(kDbfPathLength))
            return dberr_code(DBE_NAME_TOO_LONG, 473, "DBFPATH");
        store(g.dbfpath, sizeof g.dbfpath, v);
    }
    if (g.dbwdir[0] == '\0' && (v = env("DBWDIR")) != nullptr) {
        std::string dir = v;
        // The length is tested before the '/' is added: 1023 characters plus '/' plus NUL exactly
        // fill the 1025-byte buffer.
        if (dir.size() > static_cast<size_t>(kDirLength))
            return dberr_code(DBE_NAME_TOO_LONG, 474, "DBWDIR");
        if (dir.back() != '/') dir += '/';
        store(g.dbwdir, sizeof g.dbwdir, dir);
    }
    if (g.ctbpath[0] == '\0' && (v = env("CTBPATH")) != nullptr) {
        std::string dir = v;
        // The separator is added before the length test here, so it counts towards the limit. A
        // trailing ':' is accepted as well as '/'.
        if (dir.back() != '/' && dir.back() != ':') dir += '/';
        if (dir.size() > static_cast<size_t>(kDirLength))
            return dberr_code(DBE_NAME_TOO_LONG, 475, "CTBPATH");
        store(g.ctbpath, sizeof g.ctbpath, dir);
    }
    if (g.dbuserid[0] == '\0') {
        if ((v = env("DBUSERID")) != nullptr) {
            bool high = false;
            if (check_userid_chars(v, &high) != 0)
                return dberr_code(DBE_BAD_USER_ID, high ? 478 : 477, "%s", v);
            std::string id = v;
            // An overlong id is cut to 1024 characters rather than rejected. The character check
            // has already run over the whole value, including the part dropped here.
            if (id.size() > static_cast<size_t>(kUserIdLength)) id.resize(kUserIdLength);
            store(g.dbuserid, sizeof g.dbuserid, id);
        } else if (g.db_multi) {
            // With the lock manager in use a user id is mandatory; a single-user process falls
            // back to the default id below.
            return dberr_code(DBE_USER_ID, 476, nullptr);
        } else {
            store(g.dbuserid, sizeof g.dbuserid, kDefaultUserId);
        }
    }
    if (g.dblog[0] == '\0' && (v = env("DBLOG")) != nullptr) {
        if (std::strlen(v) > static_cast<size_t>(kFileNameLength))
            return dberr_code(DBE_NAME_TOO_LONG, 481, "DBLOG");
        store(g.dblog, sizeof g.dblog, v);
    }
    // dbtaf stands for all three names: they are built together, so a non-empty dbtaf means dbtcf
    // and dbtjf are set too. Without DBTAF, dir stays empty and the bare file names are stored.
    if (g.dbtaf[0] == '\0') {
        std::string dir;
        if ((v = env("DBTAF")) != nullptr) {
            dir = v;
            // The three names are formed by plain concatenation, so the value must be a
            // directory ending in '/'.
            if (dir.back() != '/')
                return dberr_code(DBE_TAF_FILE, 480, "DBTAF \"%s\" must end with '/'", v);
            if (dir.size() + std::strlen(kTafName) > static_cast<size_t>(kFileNameLength))
                return dberr_code(DBE_NAME_TOO_LONG, 482, "DBTAF");
        }
        store(g.dbtaf, sizeof g.dbtaf, dir + kTafName);
        store(g.dbtcf, sizeof g.dbtcf, dir + kTcfName);
        store(g.dbtjf, sizeof g.dbtjf, dir + kTjfName);
    }
    if (g.lockmgrn[0] == '\0') {
        if ((v = env("LOCKMGR")) != nullptr) {
            if (std::strlen(v) > static_cast<size_t>(kDirLength))
                return dberr_code(DBE_NAME_TOO_LONG, 479, "LOCKMGR");
            store(g.lockmgrn, sizeof g.lockmgrn, v);
        } else {
            store(g.lockmgrn, sizeof g.lockmgrn, kDefaultLockMgr);
        }
    }
    return 0;
}

// Picks element n (from 0) of a ';' separated list and gives it a final '/'. "a;b" yields "a/" for
// 0 and "b/" for 1 and everything above. "a;b;" yields nothing from 2 on, and an empty element as
// in "a;;b" yields nothing for 1. On false, element is unchanged.
bool get_element(const char* list, int n, std::string* element) {
    if (list == nullptr || list[0] == '\0' || n < 0) return false;
    std::string text = list;
    std::string found;
    int index = 0;
    size_t start = 0;
    bool have = false;
    while (true) {
        size_t end = text.find(';', start);
        std::string item = text.substr(start, end == std::string::npos ? end : end - start);
        if (index == n) {
            found = item;
            have = true;
            break;
        }
        if (end == std::string::npos) {
            // Fewer elements than databases: the last one serves the rest.
            found = item;
            have = true;
            break;
        }
        start = end + 1;
        index++;
        if (start == text.size()) {
            // The list ends with ';': the databases beyond it get no element.
            break;
        }
    }
    if (!have || found.empty()) return false;
    if (found.back() != '/') found += '/';
    *element = found;
    return true;
}

// Plain concatenation works because initenv stores dbwdir with a final '/'; an empty dbwdir leaves
// the name as it is. Absolute names are prefixed too. A result over 1024 characters returns the
// code without reporting it and leaves result unchanged.
int join_dbwdir(const std::string& name, std::string* result) {
    std::string out = std::string(db_global.dbwdir) + name;
    if (out.size() > static_cast<size_t>(kFileNameLength)) return DBE_NAME_TOO_LONG;
    *result = out;
    return 0;
}

// Same as join_dbwdir, but in place and with the error reported, so callers can return db_status
// directly.
int prefix_dbwdir(std::string* name) {
    std::string out;
    if (join_dbwdir(*name, &out) != 0)
        return dberr_code(DBE_NAME_TOO_LONG, 350, "%s", name->c_str());
    *name = out;
    return 0;
}

// Inverse of join_dbwdir. A name that lacks the prefix means the engine's own tables are
// inconsistent, so the process is stopped instead of continuing with a wrong name.
void strip_dbwdir(const char* name, std::string* result) {
    size_t n = std::strlen(db_global.dbwdir);
    if (n == 0) {
        *result = name;
        return;
    }
    if (std::strncmp(name, db_global.dbwdir, n) != 0) {
        dberr_code(DBE_SYSTEM, 351, "%s is not below DBWDIR", name);
        // abort need not flush stdio buffers, so the message just reported could be lost without
        // these calls.
        std::fflush(stdout);
        std::fflush(stderr);
        std::abort();
    }
    *result = name + n;
}

// Builds the dictionary path: element "dict" and name "sales" give "dict/sales" plus the suffix,
// then DBWDIR in front. An absolute name ignores the element. Errors are returned, not reported.
int con_dbd(std::string* result, const std::string& name, const char* element) {
    std::string path;
    if ((name.empty() || name[0] != '/') && element != nullptr && element[0] != '\0') {
        std::string dir = element;
        if (dir.back() != '/') dir += '/';
        if (dir.size() > static_cast<size_t>(kDictNameLength)) return DBE_NAME_TOO_LONG;
        path = dir + name;
        // This limit covers directory and name without the suffix; join_dbwdir then checks the
        // complete path against its own limit.
        if (path.size() > static_cast<size_t>(kDictNameLength)) return DBE_NAME_TOO_LONG;
    } else {
        path = name;
    }
    path += kDictionarySuffix;
    return join_dbwdir(path, result);
}

// Builds a data or key file path from the most specific part outwards. For fname "a.d", dbname
// "sub/sales" and element "data" the steps are "sub/a.d", then "data/sub/a.d", then DBWDIR in
// front. An absolute fname skips both directories, and an absolute database directory skips the
// element. Errors are returned, not reported.
int con_dbf(std::string* result, const char* fname, const std::string& dbname,
            const char* element) {
    if (fname[0] == '/') return join_dbwdir(fname, result);
    std::string path = fname;
    size_t slash = dbname.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = dbname.substr(0, slash + 1);
        path = dir + fname;
        if (path.size() > static_cast<size_t>(kFileNameLength)) return DBE_NAME_TOO_LONG;
        if (dir[0] == '/') return join_dbwdir(path, result);
    }
    if (element != nullptr && element[0] != '\0') {
        std::string dir = element;
        if (dir.back() != '/' && dir.back() != ';') dir += '/';
        path = dir + path;
        if (path.size() > static_cast<size_t>(kFileNameLength)) return DBE_NAME_TOO_LONG;
    }
    return join_dbwdir(path, result);
}

// ---- renames ---------------------------------------------------------------------------------

int d_renfile(const char* dbname, int fno, const char* newname) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (dbname == nullptr || newname == nullptr)
        return dberr_code(DBE_INVALID_POINTER, 313, nullptr);
    for (int i = 0; i < g.no_of_dbs; ++i) {
        if (g.dbopen != 0 && std::strcmp(g.db_table[i].name, dbname) == 0) {
            db_status = -1;  // the database is open already: the rename is ignored
            return db_status;
        }
    }
    for (void** item = ll_first(&g.ren_list); item != nullptr; item = ll_next(&g.ren_list)) {
        auto* e = static_cast<RenameEntry*>(*item);
        if (e->fno == fno && std::strcmp(e->dbname, dbname) == 0) {
            // The copy is made before the old name is freed, so a failed allocation leaves the
            // earlier rename intact.
            char* name = copy_text(newname);
            if (name == nullptr) return dberr_code(DBE_NO_MEMORY, 316, nullptr);
            d_free(&e->newname);
            e->newname = name;
            return db_status;
        }
    }
    auto* e = static_cast<RenameEntry*>(d_calloc(1, sizeof(RenameEntry)));
    if (e == nullptr) return dberr_code(DBE_NO_MEMORY, 314, nullptr);
    e->dbname = copy_text(dbname);
    e->newname = copy_text(newname);
    // Clamped rather than cast, so an absurd number cannot wrap into a valid one: 70000 would
    // become 4464, but is kept as 32767. Since Size_ft is an int16_t, renfiles rejects 32767 as
    // well as any negative number.
    e->fno = static_cast<int16_t>(fno < INT16_MIN ? INT16_MIN : fno > INT16_MAX ? INT16_MAX : fno);
    // One test serves both copies, as d_free accepts a null pointer and the copy that did succeed
    // is released.
    if (e->dbname == nullptr || e->newname == nullptr) {
        d_free(&e->dbname);
        d_free(&e->newname);
        d_free(&e);
        return dberr_code(DBE_NO_MEMORY, 315, nullptr);
    }
    // ll_append has set db_status and the list does not hold the entry, so it must be freed here.
    if (ll_append(&g.ren_list, e) != 0) {
        d_free(&e->dbname);
        d_free(&e->newname);
        d_free(&e);
        return db_status;
    }
    return db_status;
}

// Drops all pending renames. Entries are not removed when renfiles applies them, so they stay in
// force for later opens until this is called.
int d_renclean() {
    if (db_enter(-2) != 0) return db_status;
    ItemList& list = db_global.ren_list;
    for (void** item = ll_first(&list); item != nullptr; item = ll_next(&list)) {
        auto* e = static_cast<RenameEntry*>(*item);
        d_free(&e->dbname);
        d_free(&e->newname);
        // This clears the local pointer while the list node still holds the old address. That does
        // no harm because ll_next follows the nodes, and ll_free below releases the nodes without
        // touching the items.
        d_free(&e);
    }
    ll_free(&list);
    return db_status;
}

// Applies the queued renames to the databases of the open under way, those from old_no_of_dbs on;
// databases opened earlier keep their file names. Entries that match no database are skipped
// silently.
int renfiles() {
    DbGlobal& g = db_global;
    for (void** item = ll_first(&g.ren_list); item != nullptr; item = ll_next(&g.ren_list)) {
        const auto* e = static_cast<const RenameEntry*>(*item);
        for (int dbn = g.old_no_of_dbs; dbn < g.no_of_dbs; ++dbn) {
            const DbTableEntry& db = g.db_table[dbn];
            if (std::strcmp(db.name, e->dbname) != 0) continue;
            if (e->fno < 0 || e->fno >= db.Size_ft)
                return dberr_code(DBE_RENAME_FILE_NUMBER, 317, "%s file %d", e->dbname, e->fno);
            std::string name = e->newname;
            if (prefix_dbwdir(&name) != 0) return db_status;
            // The entry's number is relative to its database, so the offset turns it into a global
            // one: with ft_offset 5, file 2 is file_table[7].
            FileEntry& f = g.file_table[db.ft_offset + e->fno];
            // prefix_dbwdir limits the name to 1024 characters, so it fits the 1026-byte buffer
            // with its NUL.
            std::memcpy(f.name, name.c_str(), name.size() + 1);
        }
    }
    return 0;
}

// ---- user id, CTBPATH, small settings -------------------------------------------------------

int d_dbuserid(const char* id) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    // The id can be changed only while no database is open.
    if (g.dbopen != 0) return dberr_code(DBE_NOT_OPENED, 85, nullptr);
    if (id == nullptr) return dberr_code(DBE_USER_ID, 86, nullptr);
    bool high = false;
    if (check_userid_chars(id, &high) != 0)
        return dberr_code(DBE_BAD_USER_ID, high ? 84 : 83, "%s", id);
    std::string text = id;
    if (text.size() > static_cast<size_t>(kUserIdLength)) text.resize(kUserIdLength);
    store(g.dbuserid, sizeof g.dbuserid, text);
    return db_status;
}

// Tests an id without storing it. The verdict goes straight into db_status, so a bad id does not
// pass through dberr_code.
int d_checkid(const char* id) {
    if (db_enter(-2) != 0) return db_status;
    db_status = (id == nullptr || check_userid_chars(id, nullptr) != 0) ? DBE_BAD_USER_ID : 0;
    return db_status;
}

int d_ctbpath(const char* path) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (g.dbopen != 0) return dberr_code(DBE_NOT_OPENED, 352, nullptr);
    if (path == nullptr) return dberr_code(DBE_INVALID_POINTER, 353, nullptr);
    std::string dir = path;
    // An empty path is stored as empty, which makes initenv look at CTBPATH again.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    if (dir.size() >= static_cast<size_t>(kPathBufferSize))
        return dberr_code(DBE_NAME_TOO_LONG, 353, nullptr);
    store(g.ctbpath, sizeof g.ctbpath, dir);
    return db_status;
}

// The delay is in units of 1000 microseconds, so 10 means 10 milliseconds between attempts.
int d_settafvars(int delay, int attempts) {
    if (db_enter(-2) != 0) return db_status;
    db_global.taf_retry_delay = delay;
    db_global.taf_retry_count = attempts;
    return db_status;
}

// ---- options word ----------------------------------------------------------------------------

int d_on_opt(int bits) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if (bits & IGNORECASE) {
        // Done before any flag or option bit changes, so a failure leaves the options as they
        // were.
        if (ctb_create() != 0) return db_status;
        for (int c = 'a'; c <= 'z'; ++c) {
            // Each lower-case letter is still output as itself but sorts as its capital: 'a' (97)
            // gets sort_as1 'A' (65). Entries set earlier for a to z are overwritten.
            g.country_table[c] = CountryEntry{static_cast<unsigned char>(c),
                                              static_cast<unsigned char>(std::toupper(c)), 0, 0};
        }
        g.ctbl_active = 1;
    }
    if (bits & TRLOGGING) g.trlog_flag = 1;  // d_tron
    g.dboptions |= bits;
    return db_status;
}

int d_off_opt(int bits) {
    if (db_enter(-2) != 0) return db_status;
    DbGlobal& g = db_global;
    if ((bits & IGNORECASE) && g.country_table != nullptr) {
        // All-zero entries make the letters collate as themselves again. Without a country table
        // there is nothing to undo.
        for (int c = 'a'; c <= 'z'; ++c) g.country_table[c] = CountryEntry{0, 0, 0, 0};
    }
    if (bits & TRLOGGING) g.trlog_flag = 0;  // d_troff
    g.dboptions &= ~bits;
    return db_status;
}

// ---- low-level files -------------------------------------------------------------------------

int open_b(const char* name, int flags) {
    int f = flags;
    // READONLY overrides whatever the caller asked for. With O_CREAT cleared here, the second
    // attempt below is not made either.
    if (db_global.dboptions & READONLY) {
        f &= ~(O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_EXCL);
        f |= O_RDONLY;
    }
    int fd = fio_open(name, f, 0666);
    if (fd < 0 && (f & O_CREAT)) fd = fio_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    // fio_open marks every descriptor close-on-exec when it is created.
    return fd;
}

// Syncs one file if SYNCFILES is set or a commit requires it, otherwise returns 0 at once. desc is
// the descriptor that is synced; fno serves only to name the file in the error message.
int commit_file(int fno, int desc) {
    // A commit past its point of no return always syncs: the TAF entry may go only once every
    // page is on disk.
    if ((db_global.dboptions & SYNCFILES) == 0 && !db_global.trcommit) return 0;
    if (fio_fsync(desc) != 0) {
        // The test allows fno == size_ft because the table has a spare entry there for the
        // overflow file.
        const char* name = fno >= 0 && fno <= db_global.size_ft && db_global.file_table != nullptr
                               ? db_global.file_table[fno].name
                               : "";
        return dberr_code(DBE_WRITE, 383, "%s: %s", name, std::strerror(errno));
    }
    return 0;
}

// Unlike commit_file, this syncs whatever the options say.
int sync_file(int desc) {
    if (fio_fsync(desc) != 0) return dberr_code(DBE_WRITE, 384, "%s", std::strerror(errno));
    return 0;
}

// Gives the file system's preferred block size, at least 512. On an error, size is not set.
int fsblock_size(int desc, long* size) {
    struct stat st;
    if (fio_fstat(desc, &st) != 0) return dberr_code(DBE_TAF_FILE, 386, "%s", std::strerror(errno));
    long block = static_cast<long>(st.st_blksize);
    if (block <= 512) {
        *size = 512;
        return 0;
    }
    // Tests for a power of two: 4096 & 4095 is 0 and passes, while 6144 & 6143 is 4096 and is
    // refused.
    if ((block & (block - 1)) != 0)
        return dberr_code(DBE_TAF_FILE, 387, "filesystem blocksize (%ld) not supported\n", block);
    *size = block;
    return 0;
}
