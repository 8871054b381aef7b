// Opening and closing a session's databases, catalogue and work files (q_open and q_close of
// the driver run these around the start-up files and the front end's own state).
#include "query/open_close.h"

//
// Work file headers, page 0 (1024 bytes, integers little-endian):
//   OFFSET SIZE  DATA FILE (.qsd .qgd)       KEY FILE (.qsk .qgk)
//        0    8  delete chain 0              delete chain -1
//        8    8  next never-used slot 1      next never-used node 2
//       16    4  timestamp counter 1         timestamp counter 0
//       20    4  creation time               creation time
//       24    4  0                           0
//       28   22  "Orvandel Version 3.20\0"   same
//       50  974  zero                        zero
// A key file also gets page 1, the empty root node: bytes 0-3 the time, 4-5 key count 0, 6-13
// first child -1, the rest zero. A session creates its files before the open (a shared open
// registers them with the lock manager by their inode) and writes them once the work dictionary
// is read, in its page size; qdbinit writes pages of 1024 bytes.
//
// The work dictionary kestrune.dbd is looked for in QDBPATH when that is set; otherwise like any
// dictionary (DBDPATH, the working directory, under DBWDIR), and only when it is not found that
// way in the share/kestrune directory beside the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/session.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"
#include "engine/txn/lock_client.h"
#include "kestrune.h"
#include "orvandel.h"
#include "query/catalogue.h"
#include "query/engine_calls.h"
#include "query/query_free.h"
#include "query/work_locks.h"

namespace {

constexpr const char* kWorkSuffix[kWorkFileCount] = {".qsd", ".qsk", ".qgd", ".qgk"};

// The DBWDIR root the engine puts before every path it builds ('/' appended), or empty. Before
// the first open the engine has not read the environment yet, so DBWDIR is read here the same way.
std::string work_root() {
    const char* wdir = db_global.dbwdir[0] != '\0' ? db_global.dbwdir : std::getenv("DBWDIR");
    if (wdir == nullptr || *wdir == '\0') return {};
    std::string root = wdir;
    if (root.back() != '/') root.push_back('/');
    return root;
}

// The name a work file is created under: the engine prefixes DBWDIR to every renamed file, so
// the file is created where the engine will look for it.
std::string work_file_path(const std::string& name) {
    return work_root() + name;
}

// Page 0 needs room for the header fields and the version text.
constexpr int kMinHeaderPage = 64;

void put_page_zero(unsigned char* page, int page_size, bool key_file) {
    std::memset(page, 0, static_cast<std::size_t>(page_size));
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    put_le64(page + 0, key_file ? UINT64_MAX : 0);
    put_le64(page + 8, key_file ? 2 : 1);
    put_le32(page + 16, key_file ? 0 : 1);
    put_le32(page + 20, now);
    put_le32(page + 24, 0);
    std::memcpy(page + 28, orvandel_file_version, std::strlen(orvandel_file_version) + 1);
}

// The header pages of work file fno in pages of page_size bytes.
int work_file_pages(int fno, const std::string& path, int page_size,
                    std::unique_ptr<unsigned char[]>* pages, std::size_t* total) {
    const bool key_file = fno == 1 || fno == 3;
    if (page_size < kMinHeaderPage) return dberr_code(DBE_INVALID_FILE, 4008, "%s", path.c_str());
    const int npages = key_file ? 2 : 1;
    *total = static_cast<std::size_t>(npages) * static_cast<std::size_t>(page_size);
    pages->reset(new (std::nothrow) unsigned char[*total]);
    if (!*pages) return dberr_code(DBE_NO_MEMORY, 4009, nullptr);
    put_page_zero(pages->get(), page_size, key_file);
    if (key_file) {
        unsigned char* root = pages->get() + page_size;
        std::memset(root, 0, static_cast<std::size_t>(page_size));
        put_le32(root + 0, static_cast<uint32_t>(std::time(nullptr)));
        put_le16(root + 4, 0);
        put_le64(root + 6, UINT64_MAX);
    }
    return 0;
}

// Writes the header pages of work file fno into the open file fd and closes fd.
int write_and_close(int fno, int fd, const std::string& path, int page_size) {
    std::unique_ptr<unsigned char[]> pages;
    std::size_t total = 0;
    if (const int status = work_file_pages(fno, path, page_size, &pages, &total); status != 0) {
        fio_close(fd);
        return status;
    }
    std::size_t done = 0;
    while (done < total) {
        const ssize_t n = fio_write(fd, pages.get() + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fio_close(fd);
            return dberr_code(DBE_WRITE, 4011, "%s", path.c_str());
        }
        done += static_cast<std::size_t>(n);
    }
    if (fio_close(fd) != 0) return dberr_code(DBE_WRITE, 4012, "%s", path.c_str());
    return 0;
}

// Creates (or empties) the file at path for writing; the descriptor or a status below 0.
int create_file(const std::string& path, int* fd) {
    *fd = fio_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (*fd < 0) return dberr_code(DBE_FILE_OPEN, 4010, "%s", path.c_str());
    return 0;
}

// Refuses a file number or a name the engine could not hold, before anything is created, so that
// every file made here is known by its whole name and deleted again; then registers the name
// (before the file is written: a file left half-written is deleted with the rest) and creates it.
int start_work_file(int fno, const std::string& name, int* fd) {
    *fd = -1;
    const std::string path = work_file_path(name);
    if (fno < 0 || fno >= kWorkFileCount)
        return dberr_code(DBE_RENAME_FILE_NUMBER, 4016, "%s file %d", kWorkDbName, fno);
    if (path.size() >= sizeof qcatalog.work_files[fno])
        return dberr_code(DBE_NAME_TOO_LONG, 4007, "%s", path.c_str());
    std::memcpy(qcatalog.work_files[fno], path.c_str(), path.size() + 1);
    return create_file(path, fd);
}

// Gives the work database's file fno the name name for the open.
int rename_work_file(int fno, const std::string& name) {
    const int status = engine_renfile(kWorkDbName, fno, name.c_str());
    if (status < 0 && status != -1) return status;
    db_status = 0;
    return 0;
}

// Creates one work file with its header pages in pages of 1024 bytes and registers its name for
// the open.
int create_work_file(int fno, const std::string& name) {
    int fd = -1;
    if (const int status = start_work_file(fno, name, &fd); status != 0) return status;
    if (const int status = write_and_close(fno, fd, qcatalog.work_files[fno], kWorkPageSize);
        status != 0)
        return status;
    return rename_work_file(fno, name);
}

// The descriptors of a session's work files between their creation and their first write.
struct PendingWorkFiles {
    int fd[kWorkFileCount] = {-1, -1, -1, -1};
    PendingWorkFiles() = default;
    PendingWorkFiles(const PendingWorkFiles&) = delete;
    PendingWorkFiles& operator=(const PendingWorkFiles&) = delete;
    ~PendingWorkFiles() { close_all(); }
    void close_all() {
        for (int& d : fd) {
            if (d >= 0) fio_close(d);
            d = -1;
        }
    }
};

// Writes the session's work files, created empty before the open, once in the page size of the
// work dictionary, so that a key file's root node lies where the engine reads page 1.
int write_session_work_files(PendingWorkFiles* pending) {
    const DbTableEntry& work = db_global.db_table[db_global.no_of_dbs - 1];
    for (int f = 0; f < kWorkFileCount; ++f) {
        const int fd = pending->fd[f];
        pending->fd[f] = -1;
        const int page_size =
            f < work.Size_ft ? db_global.file_table[work.ft_offset + f].page_size : kWorkPageSize;
        if (const int status = write_and_close(f, fd, qcatalog.work_files[f], page_size);
            status != 0)
            return status;
    }
    return 0;
}

// In shared and exclusive mode the work files are created only once the lock manager has taken
// this process's login: the login refuses a user id that a live session holds, and the files
// named after the id are that session's. The open runs this right after the login.
PendingWorkFiles* files_after_login = nullptr;

int create_files_after_login() {
    const std::string user = db_global.dbuserid;
    for (int fno = 0; fno < kWorkFileCount; ++fno) {
        const std::string name = user + kWorkSuffix[fno];
        if (const int status = start_work_file(fno, name, &files_after_login->fd[fno]); status != 0)
            return status;
    }
    return 0;
}

void remove_work_files() {
    for (auto& name : qcatalog.work_files) {
        if (name[0] != '\0') fio_unlink(name);
        name[0] = '\0';
    }
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return fio_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Directory of the running program's share/kestrune, when it holds the work dictionary where
// the engine will read it (under DBWDIR).
std::string installed_work_directory() {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    exe[n] = '\0';
    std::string dir(exe);
    const std::size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.resize(slash);
    dir += "/../share/kestrune";
    if (!is_regular_file(work_root() + dir + "/" + kWorkDbName + kDictionarySuffix)) return {};
    return dir;
}

// Whether the engine finds the work dictionary named without a directory: along DBDPATH (the
// element of the work database's place in the open list) or in the working directory.
bool work_dictionary_found(const std::string& list) {
    const int dbn = static_cast<int>(std::count(list.begin(), list.end(), ';')) + 1;
    const char* dbdpath = db_global.dbdpath[0] != '\0' ? db_global.dbdpath : std::getenv("DBDPATH");
    std::string element;
    if (dbdpath == nullptr || !get_element(dbdpath, dbn, &element)) element.clear();
    return is_regular_file(work_root() + element + kWorkDbName + kDictionarySuffix);
}

// The open list: the user's databases, then the work database. QDBPATH names the work
// dictionary's directory. Without it the work dictionary is found like any other; only when it
// is not to be found that way does the program's own share/kestrune serve.
std::string open_list(const char* dbnames) {
    const std::string list = dbnames != nullptr ? dbnames : "";
    if (const char* q = std::getenv("QDBPATH"); q != nullptr) {
        std::string path = q;
        if (!path.empty() && path.back() == '/') path.pop_back();
        return list + ";" + path + "/" + kWorkDbName;
    }
    if (!work_dictionary_found(list)) {
        const std::string installed = installed_work_directory();
        if (!installed.empty()) return list + ";" + installed + "/" + kWorkDbName;
    }
    return list + ";" + kWorkDbName;
}

// The database names of an open list ("a;b").
std::vector<std::string> split_names(const char* dbnames) {
    std::vector<std::string> names;
    const std::string list = dbnames != nullptr ? dbnames : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(';', start), list.size());
        if (end > start) names.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Work-database numbers and the per-query arrays.
int set_work_numbers() {
    CatalogueState& c = qcatalog;
    const DbGlobal& g = db_global;
    const DbTableEntry& work = g.db_table[g.no_of_dbs - 1];
    const int end = work.fd_offset + work.Size_fd;
    int key = -1;
    for (int f = work.fd_offset; f < end; ++f) {
        if (g.field_table[f].type == COMKEY) {
            key = f;
            break;
        }
    }
    if (key >= 0 && work.Size_rt >= 2) {
        c.qsrecno = work.rt_offset;
        c.qgrecno = work.rt_offset + 1;
        c.qsf00fno = g.record_table[c.qsrecno].first_field;
        c.qgf00fno = g.record_table[c.qgrecno].first_field;
        c.qskeyfno = key;
        c.qgkeyfno = end - 1;
        for (int f = c.qgf00fno; f < end; ++f) {
            if (g.field_table[f].type == COMKEY) {
                c.qgkeyfno = f;
                break;
            }
        }
        c.qsortkey = c.qskeyfno - c.qsf00fno;
        c.qgrupkey = 1000 + (c.qgkeyfno - c.qgf00fno);
        c.qcol_max = c.qskeyfno - c.qsf00fno;
        c.qfld_max = 2 * c.qcol_max;
        db_global.record_table[c.qsrecno].flags = 0;
        db_global.record_table[c.qgrecno].flags = 0;
    }
    if (qquery_arrays_alloc(c.qcol_max, c.qfld_max) != 0)
        return dberr_code(DBE_NO_MEMORY, 4015, nullptr);
    return 0;
}

// Undoes a partial open after the engine open succeeded.
int fail_after_open(int status) {
    qrelease_catalogue();
    const int saved = db_status;
    engine_close();
    remove_work_files();
    q_chkfree();
    db_status = saved;
    return status;
}

}  // namespace

int qopen_session(const char* dbnames, char mode) {
    CatalogueState& c = qcatalog;
    q_status = 0;

    // 1. The user id.
    if (db_global.dbuserid[0] == '\0') {
        const char* id = std::getenv("DBUSERID");
        if (id == nullptr || *id == '\0') {  // empty counts as unset, as it does for the engine
            if (mode == 'o' || mode == 'c')
                id = kSingleUserId;
            else
                return dberr_code(DBE_USER_ID, 4017, nullptr);
        }
        const int status = engine_dbuserid(id);
        if (status != 0) return status;
    }
    const std::string user = db_global.dbuserid;

    // 2. The four work files, created here (with a lock manager: right after the login) and
    // written after the open.
    PendingWorkFiles pending;
    const bool after_login = mode == 's' || mode == 'x';
    for (int fno = 0; fno < kWorkFileCount; ++fno) {
        const std::string name = user + kWorkSuffix[fno];
        int status = after_login ? 0 : start_work_file(fno, name, &pending.fd[fno]);
        if (status == 0) status = rename_work_file(fno, name);
        if (status != 0) {
            pending.close_all();
            remove_work_files();
            return status;
        }
    }
    struct HookGuard {
        explicit HookGuard(PendingWorkFiles* p, bool on) {
            if (!on) return;
            files_after_login = p;
            lc_set_session_start_hook(create_files_after_login);
        }
        ~HookGuard() {
            lc_set_session_start_hook(nullptr);
            files_after_login = nullptr;
        }
    } hook_guard(&pending, after_login);

    // 3. Open the user databases and the work database. The program only reads the user's
    // databases: they are opened without write access (the engine's recovery at open keeps its
    // own). The work database is this session's alone.
    (void)d_readonlydb(nullptr);
    (void)d_privatedb(nullptr);
    for (const std::string& name : split_names(dbnames)) (void)d_readonlydb(name.c_str());
    (void)d_privatedb(kWorkDbName);
    const std::string list = open_list(dbnames);
    const char mode_text[2] = {mode, '\0'};
    if (engine_open(list.c_str(), mode_text) != 0) {
        const int status = db_status;
        pending.close_all();
        qdbalist_clear();
        remove_work_files();
        db_status = status;
        return status;
    }
    c.open_mode = mode;
    if (const int status = write_session_work_files(&pending); status != 0) {
        pending.close_all();
        return fail_after_open(status);
    }

    // 4. Catalogue counts and the field-name table.
    const DbTableEntry& work = db_global.db_table[db_global.no_of_dbs - 1];
    c.user_dbs = db_global.no_of_dbs - 1;
    c.qsize_fd = work.fd_offset;
    c.qsize_rt = work.rt_offset;
    c.qsize_st = work.st_offset;
    if (c.qmaxaliases == 0) c.qmaxaliases = std::max(kMinAliases, 2 * c.qsize_fd);
    c.qfld_names = static_cast<FieldNameEntry**>(
        q_calloc(static_cast<std::size_t>(c.qsize_fd) + c.qmaxaliases, sizeof(FieldNameEntry*)));
    if (c.qfld_names == nullptr) return fail_after_open(dberr_code(DBE_NO_MEMORY, 4018, nullptr));
    for (int32_t i = 0; i < c.qsize_fd; ++i) {
        auto* e = static_cast<FieldNameEntry*>(q_calloc(1, sizeof(FieldNameEntry)));
        if (e == nullptr) {
            q_status = kErrNoMemory;
            return fail_after_open(kErrNoMemory);
        }
        e->field_index = i;
        c.qfld_names[i] = e;
        c.qnextfld = i + 1;
    }
    c.qnextfld = c.qsize_fd;

    // 5. Names.
    if (const int status = q_objnames(); status != 0) return fail_after_open(status);

    // 6. Qualifier chain heads: the record type of each field.
    c.qfldval = static_cast<FieldQualifier*>(
        q_calloc(c.qsize_fd > 0 ? c.qsize_fd : 1, sizeof(FieldQualifier)));
    if (c.qfldval == nullptr) return fail_after_open(dberr_code(DBE_NO_MEMORY, 4019, nullptr));
    for (int32_t i = 0; i < c.qsize_fd; ++i)
        c.qfldval[i].qualifier = c.qrec_names[db_global.field_table[i].record];

    // 7. Work-database numbers and the per-query arrays.
    if (const int status = set_work_numbers(); status != 0) return fail_after_open(status);

    // 8. Shared mode: the work record types are held exclusively for the whole session.
    if (mode == 's') {
        const int status = lock_work_records();
        if (status != 0) {
            const int saved = db_status;
            qclose_session();
            db_status = saved;
            return status;
        }
        c.qdb_locks = static_cast<QueryDbLocks*>(
            q_calloc(c.user_dbs > 0 ? c.user_dbs : 1, sizeof(QueryDbLocks)));
        if (c.qdb_locks == nullptr)
            return fail_after_open(dberr_code(DBE_NO_MEMORY, 4020, nullptr));
    }

    // 9. Implicit views.
    if (const int status = qbuild_views(); status != 0) return fail_after_open(status);
    c.opened = true;

    // 10. Statement-file directory.
    if (const char* p = std::getenv("QRFPATH"); p != nullptr && std::strlen(p) <= kQrfPathLimit) {
        std::string dir = p;
        if (!dir.empty() && dir.back() == '/') dir.pop_back();
        dir.push_back('/');
        std::strncpy(session_state.qrfpath, dir.c_str(), sizeof session_state.qrfpath - 1);
        session_state.qrfpath[sizeof session_state.qrfpath - 1] = '\0';
    }

    return 0;
}

int qdbinit(int fno, const char* name) {
    return create_work_file(fno, name != nullptr ? name : "");
}

int qclose_session() {
    CatalogueState& c = qcatalog;
    qfree();
    // The work files are deleted only once the close has taken them out of the lock manager's
    // file table: a deleted file's inode can be given at once to a file another session creates,
    // and while the table still lists it that session's exclusive open would be refused.
    std::vector<std::string> deleted;
    if (db_global.dbopen != 0 && db_global.no_of_dbs > 0) {
        const int work_db = db_global.no_of_dbs - 1;
        if (c.open_mode == 's') unlock_work_records();
        const DbTableEntry& work = db_global.db_table[work_db];
        for (int f = 0; f < work.Size_ft && f < kWorkFileCount; ++f) {
            const int fno = work.ft_offset + f;
            engine_clrfile(fno);
            // The file is deleted next: its page-zero counters must not be flushed by the close.
            if (db_global.pgzero != nullptr) db_global.pgzero[fno].changed = 0;
            engine_dio_close(fno);
            deleted.emplace_back(db_global.file_table[fno].name);
            // Deleted below: the list of the session's files forgets it.
            for (auto& name : c.work_files)
                if (std::strcmp(name, db_global.file_table[fno].name) == 0) name[0] = '\0';
        }
    }
    qrelease_catalogue();
    q_chkfree();
    const int status = engine_close();
    for (const std::string& name : deleted) fio_unlink(name.c_str());
    remove_work_files();
    return status;
}
