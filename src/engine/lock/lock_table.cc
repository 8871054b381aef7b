// The shared lock-table file: its size and layout, opening, mapping and initialising it, the
// companion lock, the bitmaps, login and the end of the mapping.
#include "engine/lock/lock_table.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/io/file_trust.h"
#include "engine/lock/lock_table_internal.h"
#include "orvandel.h"

// Opens, lays out, initialises and ends one process's mapping of a table file that cooperating
// processes share, and gives the process its user slot there. shm_login drives it: it checks the
// folder, opens and maps the file, lets header_valid judge the contents, builds them under the
// companion lock if they do not pass, then takes the table mutex and a slot. Sizes live in
// db_global and may be replaced by those in the header, so the table pointers are set again by
// set_shm_globals after each such change. This object holds what is private to the process: those
// pointers, the mapped length, the boot time and the login state.
LockTableState shm_state;

using namespace lock_table_internal;

namespace lock_table_internal {

// Returns the same code it puts in db_status, so a caller can write "return report(...)". It
// overwrites any earlier db_status; a caller that needs the old value must save it first, as
// fail_login does.
int report(int msgid, const char* format, ...) {
    va_list args;
    va_start(args, format);
    (void)vdberr_code(DBE_SHARED_MEMORY, msgid, format, args);
    va_end(args);
    db_status = DBE_SYSTEM;
    return DBE_SYSTEM;
}

const char* lkmf_name() {
    return db_global.lockmgrn;
}

// Table sizes of this process (0 in db_global means the default).
int users() {
    return db_global.lm_user_table_size;
}
int files() {
    return db_global.lm_file_table_size;
}
int queue() {
    return db_global.lm_queue_size;
}

// select with no descriptors serves as a timer. A signal ends it early, so callers may rely on a
// pause but not on its full length.
void sleep_seconds(int seconds) {
    if (seconds <= 0) return;
    timeval tv{seconds, 0};
    (void)select(0, nullptr, nullptr, nullptr, &tv);
}

}  // namespace lock_table_internal

namespace {

constexpr int kHeaderSize = static_cast<int>(sizeof(LockTableHeader));
constexpr int kMaxTableSize = 32767;  // user, file and queue numbers travel in 16 bits

int64_t round8(int64_t n) {
    return (n + 7) & ~int64_t{7};
}

int read_env_int(const char* name, int fallback);

// Fixes the sizes every offset depends on. A bitmap block holds two user maps per file and three
// file maps per user: with 20 users and 10 files lm_userbytes is 3, lm_filebytes is 2 and
// lm_bitmaplen is 2*3*10 + 3*2*20 = 180. It also resets lm_size to the exact size for these
// tables.
void compute_sizes() {
    DbGlobal& g = db_global;
    if (g.lm_user_table_size <= 0) g.lm_user_table_size = kLockDefaultTableSize;
    if (g.lm_file_table_size <= 0) g.lm_file_table_size = kLockDefaultTableSize;
    if (g.lm_queue_size <= 0) g.lm_queue_size = kLockDefaultTableSize;
    s.lm_userbytes = (users() + 7) / 8;
    s.lm_filebytes = (files() + 7) / 8;
    s.lm_bitmaplen = 2 * s.lm_userbytes * files() + 3 * s.lm_filebytes * users();
    // SMLM_CHECKPOINT_INTERVAL (seconds) shortens the pace of journal checkpoints, for tests.
    s.chkpoint_inv = read_env_int("SMLM_CHECKPOINT_INTERVAL", kCheckpointInterval);
    if (s.chkpoint_inv < 1) s.chkpoint_inv = 1;
    g.lm_size = lock_table_file_size(users(), files(), queue());
}

// Takes a value only if the whole string is a number from 0 to INT_MAX. Unset, empty, negative,
// overflowing or trailing text such as "12s" gives the fallback; "0" is accepted, so callers that
// cannot use zero must raise it themselves.
int read_env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < 0 || n > INT_MAX) return fallback;
    return static_cast<int>(n);
}

// Reads the environment and finds the timed lock once per process; later logins keep these
// settings even if the environment has changed since.
void start_process() {
    if (s.started) return;
    s.deaduser_factor = read_env_int("SMLM_DEADUSER_FACTOR", kDefaultDeadUserFactor);
    if (s.deaduser_factor < 1) s.deaduser_factor = 1;  // never wait longer than the time-out
    // Zero is allowed here: map_file then retries without a pause, while lock_lkmf_file
    // substitutes one second so that its loop does not spin.
    s.init_time = read_env_int("SMLM_LKMF_INIT_TIME", kDefaultInitTime);
    s.timedlock_func =
        reinterpret_cast<TimedLockFunc>(dlsym(RTLD_DEFAULT, "pthread_mutex_timedlock"));
    // A statically linked program cannot look anything up at run time, but has the timed lock
    // linked in: the emulation is only for a C library without it.
    if (s.timedlock_func == nullptr) s.timedlock_func = &pthread_mutex_timedlock;
    s.ntries = 1;
    s.started = true;
}

const char* marker_path() {
    return d_start_marker();
}

bool size_fits(int n) {
    return n >= 1 && n <= kMaxTableSize;
}

// A header another process has finished initialising for this start of the host service, whose
// table sizes are sane and fit in a file of file_size bytes.
bool header_valid(const LockTableHeader* h, int64_t file_size) {
    // The size test must come first. The mapping can be longer than the file, and touching a page
    // wholly past the end of the file raises SIGBUS, so no header field may be read before this
    // passes.
    if (file_size < kHeaderSize) return false;
    if (h->layout_version != kLockTableLayoutVersion) return false;
    if (s.lmc_boot_time == -1) {
        report(570, "Internal error: checking header with uninitialized boot time.");
        return false;
    }
    // A boot time that differs from the start marker means the contents date from another start of
    // the service, so their locks and users no longer count and the table is built anew.
    if (h->boot_time != s.lmc_boot_time || h->shm_version == -1) return false;
    // The range check has to precede the multiplications below. At the limit of 32767 users and
    // files the bitmap length is 5*4096*32767 = 671068160, which still fits an int; unchecked
    // values from the file could overflow.
    if (!size_fits(h->user_table_size) || !size_fits(h->file_table_size) ||
        !size_fits(h->queue_size))
        return false;
    // The bitmap sizes follow from the table sizes; a header that says otherwise would place
    // every map somewhere else.
    const int userbytes = (h->user_table_size + 7) / 8;
    const int filebytes = (h->file_table_size + 7) / 8;
    if (h->userbytes != userbytes || h->filebytes != filebytes ||
        h->bitmaplen != 2 * userbytes * h->file_table_size + 3 * filebytes * h->user_table_size)
        return false;
    // Sizes that agree with each other are not enough: the file must also reach the end of the
    // last table, or later accesses through the mapping would run past it.
    return file_size >= lock_table_file_size(h->user_table_size, h->file_table_size, h->queue_size);
}

int64_t file_size_of(int fd) {
    struct stat st {};
    if (fio_fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// With a non-null address MAP_FIXED forces the mapping to that place. EACCES and EAGAIN are
// retried once after init_time seconds; the caller gets MAP_FAILED with errno from the last
// attempt.
void* map_file(int fd, size_t length, void* at) {
    const int flags = MAP_SHARED | (at != nullptr ? MAP_FIXED : 0);
    void* p = fio_mmap(at, length, PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED && (errno == EACCES || errno == EAGAIN)) {
        sleep_seconds(s.init_time);
        p = fio_mmap(at, length, PROT_READ | PROT_WRITE, flags, fd, 0);
    }
    return p;
}

// Common cleanup of a failed login, usable at any stage: a null map or a negative descriptor is
// skipped. Clearing table_path also switches off table_identity_holds until the next mapping.
void unmap_and_close() {
    DbGlobal& g = db_global;
    if (g.lm_map != nullptr) (void)fio_munmap(g.lm_map, s.mapped_length);
    g.lm_map = nullptr;
    s.header = nullptr;
    if (g.lm_fd >= 0 && fio_close(g.lm_fd) != 0)
        report(554, "Unable to close %s: %s", lkmf_name(), std::strerror(errno));
    g.lm_fd = -1;
    s.table_path[0] = '\0';
}

int fail_login() {
    // report sets db_status to DBE_SYSTEM, so the earlier status is kept here and put back if it
    // was DBE_SHARED_MEMORY. The result is always -1, which lets shm_login return this call
    // directly.
    const int status = db_status;
    report(555, "Login failed for process %d, lkmf file %s", static_cast<int>(s.lmc_pid),
           lkmf_name());
    if (status == DBE_SHARED_MEMORY) db_status = status;  // a damaged table stays -926
    return -1;
}

// A mutex is private to one process by default; PTHREAD_PROCESS_SHARED is what lets it work from a
// mapped file. The pthread calls return their error instead of setting errno, so rc goes to
// strerror.
bool shm_mutex_init(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);
    if (rc != 0) {
        report(564, "pthread_mutexattr_init: %s", std::strerror(rc));
        return false;
    }
    (void)pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    rc = pthread_mutex_init(m, &attr);
    (void)pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        report(565, "pthread_mutex_init: %s", std::strerror(rc));
        return false;
    }
    return true;
}

// Like shm_mutex_init, for condition variables. It must not be used on a variable that another
// thread or process is waiting on.
bool shm_cond_init(pthread_cond_t* c) {
    pthread_condattr_t attr;
    int rc = pthread_condattr_init(&attr);
    if (rc != 0) {
        report(566, "pthread_condattr_init: %s", std::strerror(rc));
        return false;
    }
    (void)pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    rc = pthread_cond_init(c, &attr);
    (void)pthread_condattr_destroy(&attr);
    if (rc != 0) {
        report(567, "pthread_cond_init: %s", std::strerror(rc));
        return false;
    }
    return true;
}

void clear_user_slot(int u) {
    LockUserEntry& e = s.usertab[u];
    std::memset(e.userid, 0, sizeof e.userid);
    e.pid = -1;
    // Each user owns three consecutive maps of lm_filebytes each. With lm_filebytes 2, user 4 gets
    // its open map at 24, held map at 26 and request map at 28. Only the positions are set here;
    // take_slot clears the bits.
    e.open_map = 3 * s.lm_filebytes * u;
    e.held_map = e.open_map + s.lm_filebytes;
    e.request_map = e.open_map + 2 * s.lm_filebytes;
    e.waiting = 0;
    e.sleeping = 0;
    e.timeout = kLockDefaultTimeout;
    e.journal = 0;
    e.deadline = 0;
    e.taf = -1;
    e.next = -1;
    e.state = USER_FREE;
    e.recovering = -1;
    std::memset(e.commit_name, 0, sizeof e.commit_name);
}

// The live process logged in under userid (as the table keeps it: its first 15 characters), or
// 0. A slot of this process itself is not counted: its pid was reused after its holder died.
pid_t live_holder_of(const char* userid) {
    // users_in_use comes from shared memory, so it is capped at the table size before it bounds a
    // loop over the slots.
    const int in_use = s.header->users_in_use < users() ? s.header->users_in_use : users();
    for (int u = 0; u < in_use; ++u) {
        const LockUserEntry& e = s.usertab[u];
        if (e.state == USER_FREE || e.pid <= 0 || e.pid == static_cast<int32_t>(s.lmc_pid))
            continue;
        if (std::strncmp(e.userid, userid, sizeof e.userid - 1) != 0) continue;
        if (shm_is_live_process(e.pid)) return e.pid;
    }
    return 0;
}

// Takes a free user slot and fills it; -1 when the table is full or the user id is in use by a
// live process (the cause reported; db_status -34 for the second).
int take_slot(const char* userid) {
    LockTableHeader* h = s.header;
    // An empty id skips the duplicate check, so several processes can log in without one; each is
    // stored as "?" below.
    if (userid[0] != '\0') {
        if (const pid_t holder = live_holder_of(userid); holder > 0) {
            (void)dberr_code(DBE_USER_ID, 761, "user id %s is in use by process %d", userid,
                             static_cast<int>(holder));
            db_status = DBE_USER_ID;
            return -1;
        }
    }
    // The second pass runs only if the first found no slot, after clean_dead_users has had a
    // chance to free some. A table full of live users fails after it.
    for (int pass = 0; pass < 2; ++pass) {
        int slot = -1;
        const int in_use = h->users_in_use < users() ? h->users_in_use : users();
        for (int u = 0; u < in_use; ++u) {
            // Both conditions are needed: a slot is reusable only when its state is free and its
            // id has been wiped, as clear_user_slot leaves it.
            if (s.usertab[u].userid[0] == '\0' && s.usertab[u].state == USER_FREE) {
                slot = u;
                break;
            }
        }
        // users_in_use is a high-water mark. Freed slots below it are reused first, and it grows
        // by one only when there are none, which keeps the scans short.
        if (slot < 0 && in_use < users()) {
            slot = in_use;
            h->users_in_use = in_use + 1;
        }
        if (slot >= 0) {
            LockUserEntry& e = s.usertab[slot];
            clear_user_slot(slot);
            // A process killed inside a wait can leave the condition variable unusable; nobody
            // else waits on this slot's variable, so a fresh one is always safe.
            if (!shm_cond_init(&e.cond.cond)) return -1;
            const char* id = userid[0] != '\0' ? userid : "?";
            const size_t n = strnlen(id, sizeof e.userid - 1);  // at most 15 characters are kept
            std::memcpy(e.userid, id, n);
            e.userid[n] = '\0';
            e.pid = static_cast<int32_t>(s.lmc_pid);
            map_clear(e.open_map, s.lm_filebytes);
            map_clear(e.held_map, s.lm_filebytes);
            map_clear(e.request_map, s.lm_filebytes);
            e.deadline = static_cast<int64_t>(time(nullptr)) + kLockLoginDeadline;
            e.journal = (db_global.dboptions & TXJOURNAL) != 0 ? 1 : 0;
            e.state = USER_ACTIVE;
            e.taf = 0;
            // The new user goes to the head of the list of TAF entry 0, linked by slot number with
            // -1 as the end. The caller must hold the table mutex, since this list, the slot and
            // users_in_use are shared.
            e.next = s.taftab[0].first_user;
            s.taftab[0].first_user = slot;
            return slot;
        }
        if (pass == 0) {
            (void)dberr_code(DBE_SHARED_MEMORY, 569, "User table full - looking for dead users");
            clean_dead_users();
        }
    }
    report(568, "User table full (maxusers = %d)", users());
    return -1;
}

// Adopts the table sizes recorded in the header (another process initialised the file with
// sizes other than this process's) and maps the file again at the same address.
bool adopt_header_sizes() {
    // Sizes are adopted before anything is remapped because lock_table_file_size and
    // set_shm_globals compute from them. With the old values, pointers into every table after the
    // users would miss their entries.
    DbGlobal& g = db_global;
    LockTableHeader* h = s.header;
    g.lm_user_table_size = h->user_table_size;
    g.lm_file_table_size = h->file_table_size;
    g.lm_queue_size = h->queue_size;
    s.lm_userbytes = h->userbytes;
    s.lm_filebytes = h->filebytes;
    s.lm_bitmaplen = h->bitmaplen;
    g.lm_size = lock_table_file_size(users(), files(), queue());
    void* base = g.lm_map;
    if (fio_munmap(base, s.mapped_length) != 0) {
        std::fprintf(stderr, "Unable to munmap lkmf file %s: %s\n", lkmf_name(),
                     std::strerror(errno));
        return false;
    }
    void* p = map_file(g.lm_fd, static_cast<size_t>(g.lm_size), base);
    if (p == MAP_FAILED) {
        std::fprintf(stderr, "Unable to mmap lkmf file %s: %s\n", lkmf_name(),
                     std::strerror(errno));
        // The old mapping is already gone at this point. Clearing lm_map keeps unmap_and_close
        // from unmapping that address range a second time.
        g.lm_map = nullptr;
        s.header = nullptr;
        return false;
    }
    g.lm_map = p;
    s.mapped_length = static_cast<size_t>(g.lm_size);
    // The tables are found again from the base even though the address is the same, because their
    // offsets depend on the sizes just adopted.
    set_shm_globals(p);
    return true;
}

// Opens the lock-table file or its companion: never through a symbolic link, only a file of an
// expected owner, and a new one made with O_EXCL for the folder's group (group read and write
// when the folder lets its group in). On failure -1 and why says the cause, with the file's
// owner and mode when there is a file.
int open_table_file(const char* name, std::string* why) {
    // Group execute permission on the folder is the sign that its group may enter: the new file
    // then gets mode 0660 and the folder's group. Otherwise, or if the folder cannot be examined,
    // it gets 0600.
    struct stat folder {};
    CreateSpec spec;
    spec.create = true;
    spec.mode = 0600;
    if (fio_stat(folder_of_path(name).c_str(), &folder) == 0 && (folder.st_mode & S_IXGRP)) {
        spec.mode = 0660;
        spec.group = folder.st_gid;
    }
    const int fd = open_trusted(name, O_RDWR, spec, FileTrust::shared, why);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        *why +=
            "; every user of the lock table needs read and write access to it: see 'orvandel "
            "service start --group'";
    }
    return fd;
}

// The absolute form of name, so that a later look at it means the same file whatever the
// working directory is then.
void remember_table_identity(const char* name, int fd) {
    // A relative name is joined to the current folder; if getcwd fails it stays relative. Device
    // and inode are read from the open descriptor, so they describe the file actually opened,
    // whatever the path names by then.
    std::string path = name;
    if (path.empty() || path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    std::snprintf(s.table_path, sizeof s.table_path, "%s", path.c_str());
    struct stat st {};
    if (fio_fstat(fd, &st) == 0) {
        s.table_device = static_cast<uint64_t>(st.st_dev);
        s.table_inode = static_cast<uint64_t>(st.st_ino);
    }
}

}  // namespace

namespace lock_table_internal {

// Whether the path of the lock-table file still names the mapped file; reports when it does not.
bool table_identity_holds() {
    // An empty path means nothing has been remembered, so there is nothing to compare and the
    // answer is true.
    if (s.table_path[0] == '\0') return true;
    struct stat st {};
    // lstat does not follow links, so a symbolic link put at this path counts as a replacement
    // even if it leads to the mapped file.
    if (lstat(s.table_path, &st) == 0 && static_cast<uint64_t>(st.st_dev) == s.table_device &&
        static_cast<uint64_t>(st.st_ino) == s.table_inode)
        return true;
    report(646,
           "lock-table file %s no longer names the table this process mapped (device %llu inode "
           "%llu): it was removed or replaced, so this process would no longer see the locks of "
           "the others; end the session and open again",
           s.table_path, static_cast<unsigned long long>(s.table_device),
           static_cast<unsigned long long>(s.table_inode));
    return false;
}

}  // namespace lock_table_internal

bool lock_folder_trusted(const char* table_file, std::string* why) {
    std::string folder = folder_of_path(table_file);
    if (folder == ".") {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr) folder = cwd;  // named as the user knows it
    }
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        *why = "folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = folder + " is not a folder";
        return false;
    }
    // Write permission on a folder is enough to remove or rename files in it, whatever the files'
    // own modes are. Mode 0750 passes; 0770 fails, and so does a sticky folder such as 1777, since
    // that bit is not considered.
    if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "folder " + folder + " (" + describe_owner(st) +
               ") lets other users remove or replace the lock-table file: it must belong to "
               "root (or to you) and be writable by its owner only; 'orvandel service start' "
               "makes such a folder";
        return false;
    }
    return true;
}

// The entry sizes must agree with the structures that set_shm_globals steps over. For 20 users, 10
// files and 5 queue entries: 23040 + 960 + 480 + 64 (60 rounded up) + 184 (180 rounded up) = 24728
// bytes after the header.
int64_t lock_table_file_size(int users, int files, int queue) {
    const int64_t userbytes = (users + 7) / 8;
    const int64_t filebytes = (files + 7) / 8;
    const int64_t bitmaplen = 2 * userbytes * files + 3 * filebytes * users;
    return kHeaderSize + int64_t{1152} * users + int64_t{48} * users + int64_t{48} * files +
           round8(int64_t{12} * queue) + round8(bitmaplen);
}

// Lays the tables end to end: header, users, TAF entries (as many as users), files, queue,
// bitmaps. The queue's length is rounded to 8 so the bitmaps start where lock_table_file_size
// expects. Sizes in db_global must be right before the call.
void set_shm_globals(void* base) {
    auto* p = static_cast<unsigned char*>(base);
    s.header = reinterpret_cast<LockTableHeader*>(p);
    s.usertab = reinterpret_cast<LockUserEntry*>(p + kHeaderSize);
    s.taftab = reinterpret_cast<LockTafEntry*>(s.usertab + users());
    s.filetab = reinterpret_cast<LockFileEntry*>(s.taftab + users());
    s.req_queue = reinterpret_cast<LockQueueEntry*>(s.filetab + files());
    s.btmap = reinterpret_cast<unsigned char*>(s.req_queue) + round8(int64_t{12} * queue());
}

// ---- bitmaps -----------------------------------------------------------------------------------

namespace {
// The bounds check for the bitmap calls below: it gives null for a negative map or bit, or a byte
// past the block, so a bad offset in a table entry cannot reach other memory. It does not check
// that the bit stays within its own map.
unsigned char* bit_byte(int32_t map, int bit) {
    if (map < 0 || bit < 0) return nullptr;
    const int64_t at = int64_t{map} + bit / 8;
    if (at >= round8(s.lm_bitmaplen)) return nullptr;
    return s.btmap + at;
}
}  // namespace

// Bits count from the high end of each byte. Bit 10 of the map at 24 is in byte 25 with mask 0x80
// >> 2 = 0x20. Setting a position out of range does nothing. The update is a plain read and write,
// so it needs the table mutex.
void bit_set(int32_t map, int bit) {
    if (unsigned char* b = bit_byte(map, bit))
        *b = static_cast<unsigned char>(*b | (0x80u >> (bit % 8)));
}
void bit_clear(int32_t map, int bit) {
    if (unsigned char* b = bit_byte(map, bit))
        *b = static_cast<unsigned char>(*b & ~(0x80u >> (bit % 8)));
}
bool bit_test(int32_t map, int bit) {
    const unsigned char* b = bit_byte(map, bit);
    return b != nullptr && (*b & (0x80u >> (bit % 8))) != 0;
}
void map_clear(int32_t map, int bytes) {
    for (int i = 0; i < bytes; ++i)
        if (unsigned char* b = bit_byte(map, i * 8)) *b = 0;
}
// Bytes outside the block are skipped, so a map wholly out of range counts as empty.
bool map_empty(int32_t map, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        const unsigned char* b = bit_byte(map, i * 8);
        if (b != nullptr && *b != 0) return false;
    }
    return true;
}

// ---- companion lock
// ------------------------------------------------------------------------------

int lock_lkmf_file(int* descriptor, int tries) {
    // The lock is on a separate companion file. fcntl locks belong to the process and vanish when
    // it closes any descriptor of that file, so the companion must not be opened and closed
    // elsewhere while this lock is held.
    const std::string name = std::string(lkmf_name()) + kCompanionSuffix;
    std::string why;
    const int fd = open_table_file(name.c_str(), &why);
    if (fd < 0) return report(558, "Error opening locking file %s: %s", name.c_str(), why.c_str());
    pid_t previous = -1;
    int count = 0;
    for (;;) {
        // Start and length stay zero, which covers the whole file however long it becomes. F_SETLK
        // fails at once instead of waiting, so the loop can find out who the holder is.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fio_fcntl_lock(fd, F_SETLK, &fl) == 0) {
            *descriptor = fd;
            return 0;
        }
        const int err = errno;
        if (err != EACCES && err != EAGAIN) {
            fio_close(fd);
            return report(559, "Error: Unable to acquire lock on %s: %s", name.c_str(),
                          std::strerror(err));
        }
        struct flock who {};
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        if (fio_fcntl_lock(fd, F_GETLK, &who) == 0 && who.l_type == F_UNLCK)
            continue;  // released meanwhile
        // Gives up when the same process still holds the lock after a pause, or when more than
        // tries holders have been met. If process A holds it throughout, the second attempt fails
        // even with tries at 3; only a changing holder uses up the count.
        if (who.l_pid == previous || ++count > tries) {
            fio_close(fd);
            return report(559, "Error: Unable to acquire lock on %s: %s", name.c_str(),
                          std::strerror(err));
        }
        previous = who.l_pid;
        sleep_seconds(s.init_time > 0 ? s.init_time : 1);
    }
}

// Errors are reported but not returned. The close runs even if the unlock failed, and closing the
// descriptor releases the lock too.
void unlock_lkmf_file(int descriptor) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    if (fio_fcntl_lock(descriptor, F_SETLK, &fl) != 0)
        report(560, "Error: Unable to unlock %s%s: %s", lkmf_name(), kCompanionSuffix,
               std::strerror(errno));
    if (fio_close(descriptor) != 0)
        report(561, "Error: Unable to close %s%s: %s", lkmf_name(), kCompanionSuffix,
               std::strerror(errno));
}

int adjust_file_size(int64_t current_size, int descriptor) {
    const int64_t want = db_global.lm_size;
    if (current_size < want) {
        const unsigned char zero = 0;
        // One zero byte at the last position extends the file; the gap before it reads as zeros.
        // The existing mapping then becomes usable up to the new end without being mapped again.
        if (fio_pwrite(descriptor, &zero, 1, static_cast<off_t>(want - 1)) != 1)
            return report(635, "Unable to extend lkmf file: %s", std::strerror(errno));
        if (fio_lseek(descriptor, 0, SEEK_SET) != 0)
            return report(636, "Unable to extend lkmf file: %s", std::strerror(errno));
    } else if (current_size > want) {
        if (fio_ftruncate(descriptor, static_cast<off_t>(want)) != 0)
            return report(637, "Unable to truncate lkmf file: %s", std::strerror(errno));
    }
    return 0;
}

int initialize_taftab() {
    DbGlobal& g = db_global;
    uint64_t inode = 0, device = 0;
    // Without an open TAF the inode and device stay 0. Otherwise they come from the descriptor,
    // and the same identity goes into each entry of the table.
    if (g.taf_fd >= 0) {
        struct stat st {};
        if (fio_fstat(g.taf_fd, &st) != 0) return report(552, "%s", std::strerror(errno));
        inode = static_cast<uint64_t>(st.st_ino);
        device = static_cast<uint64_t>(st.st_dev);
    }
    for (int t = 0; t < users(); ++t) {
        LockTafEntry& e = s.taftab[t];
        e.inode = inode;
        e.device = device;
        e.taf_time = static_cast<int32_t>(g.taf_time);
        e.checkpoint_deadline = 0;
        e.first_user = -1;
        e.holdings = 0;
        e.recovery_status = TAF_CHECK_NEEDED;
        e.checkpoint_state = CKPT_NOT_STARTED;
    }
    return 0;
}

int initialize_memory(int create) {
    LockTableHeader* h = s.header;
    h->sequence = 1;
    h->checkpoint_interval = s.chkpoint_inv;
    h->user_table_size = users();
    h->users_in_use = 0;
    h->taf_table_size = users();
    h->tafs_in_use = 1;
    h->queue_size = queue();
    h->userbytes = s.lm_userbytes;
    h->filebytes = s.lm_filebytes;
    h->bitmaplen = s.lm_bitmaplen;
    h->file_table_size = files();
    h->files_in_use = 0;
    // The mutexes and the header's condition variable are made only on request: initialising a
    // mutex that is in use is undefined, so a caller already holding the table mutex must pass 0.
    if (create) {
        h->holder = 0;
        if (!shm_mutex_init(&h->mutex.mutex) || !shm_mutex_init(&h->aux_mutex.mutex) ||
            !shm_cond_init(&h->cond.cond))
            return DBE_SYSTEM;
    }
    for (int u = 0; u < users(); ++u) {
        clear_user_slot(u);
        if (!shm_cond_init(&s.usertab[u].cond.cond)) return DBE_SYSTEM;
    }
    for (int t = 0; t < users(); ++t) std::memset(&s.taftab[t], 0, sizeof(LockTafEntry));
    // File maps follow the whole block of user maps. With 20 users and 10 files they begin at
    // 3*2*20 = 120 and take 6 bytes per file, so file 4 has its open map at 144 and its holder map
    // at 147.
    const int32_t user_maps = 3 * s.lm_filebytes * users();
    for (int f = 0; f < files(); ++f) {
        LockFileEntry& e = s.filetab[f];
        e.inode = 0;
        e.device = 0;
        e.state = 'f';
        e.open_map = user_maps + 2 * s.lm_userbytes * f;
        e.holder_map = e.open_map + s.lm_userbytes;
        e.wait_queue = -1;
        e.hold_queue = -1;
        e.sequence = 0;
        e.previous_sequence = 0;
        e.ri_holder = -1;
    }
    for (int q = 0; q < queue(); ++q) {
        s.req_queue[q].type = 'f';
        std::memset(s.req_queue[q].reserved, 0, sizeof s.req_queue[q].reserved);
        s.req_queue[q].user = -1;
        // Chains the queue entries into a free list by index, ending in -1: with three entries the
        // links are 1, 2, -1 and free_queue starts at 0.
        s.req_queue[q].next = q + 1 < queue() ? q + 1 : -1;
    }
    h->free_queue = queue() > 0 ? 0 : -1;
    std::memset(s.btmap, 0, static_cast<size_t>(round8(s.lm_bitmaplen)));
    if (initialize_taftab() != 0) return DBE_SYSTEM;
    __atomic_store_n(&h->shm_version, db_global.lm_shm_version, __ATOMIC_RELEASE);
    h->layout_version = kLockTableLayoutVersion;
    h->boot_time = s.lmc_boot_time;
    return 0;
}

// The start-time marker: its modification time changes whenever the host service restarts.
// SMLM_START_MARKER names another marker file (a site without that service, tests).
extern "C" const char* d_start_marker(void) {
    const char* v = std::getenv("SMLM_START_MARKER");
    return (v != nullptr && *v != '\0') ? v : kStartMarkerPath;
}

extern "C" const char* d_lock_table_file(void) {
    const char* v = std::getenv("LOCKMGR");
    return (v != nullptr && *v != '\0') ? v : kDefaultLockMgr;
}

// ---- login -------------------------------------------------------------------------------------

int shm_login(const char* userid) {
    DbGlobal& g = db_global;
    start_process();
    s.lmc_pid = getpid();
    if (s.lmc_pid <= 0) {
        report(628, "Error: Unable to determine PID: %s", std::strerror(errno));
        return -1;
    }
    std::snprintf(s.lmc_userid, sizeof s.lmc_userid, "%s", userid != nullptr ? userid : "");

    struct stat marker {};
    // The marker is read at each login, before the table is touched, because header_valid needs
    // the boot time to judge the contents. Without a marker there is nothing to compare with and
    // the login fails.
    if (fio_stat(marker_path(), &marker) != 0) {
        report(633, "Failed to get start time - Trellis does not appear to be running");
        s.lmc_boot_time = -1;
        return fail_login();
    }
    s.lmc_boot_time = static_cast<int64_t>(marker.st_mtime);

    if (g.lm_map == nullptr) {
        const time_t now = time(nullptr);
        if (now == static_cast<time_t>(-1)) {
            report(629, "Error: Unable to determine system time: %s", std::strerror(errno));
            return fail_login();
        }
        g.lm_shm_version = static_cast<int64_t>(now);
        // The size must be known before the first mapping. The mapping is at least this long even
        // over an empty file, so the file can later be extended to the computed size beneath it.
        compute_sizes();

        std::string why;
        if (!lock_folder_trusted(lkmf_name(), &why)) {
            report(556, "Error opening lockmgr file %s: %s", lkmf_name(), why.c_str());
            return fail_login();
        }
        g.lm_fd = open_table_file(lkmf_name(), &why);
        if (g.lm_fd < 0) {
            const int err = errno;
            report(556, "Error opening lockmgr file %s: %s", lkmf_name(), why.c_str());
            errno = err;
            return fail_login();
        }
        remember_table_identity(lkmf_name(), g.lm_fd);
        int64_t size = file_size_of(g.lm_fd);
        if (size < 0) {
            report(630, "Login: mmap file: %s", std::strerror(errno));
            unmap_and_close();
            return fail_login();
        }
        // Map at least the computed size; a larger file (other table sizes) is mapped whole.
        if (size > g.lm_size) g.lm_size = size;
        void* p = map_file(g.lm_fd, static_cast<size_t>(g.lm_size), nullptr);
        if (p == MAP_FAILED) {
            const int err = errno;
            report(err == EACCES || err == EAGAIN ? 563 : 562, "Unable to mmap lkmf file %s: %s",
                   lkmf_name(), std::strerror(err));
            unmap_and_close();
            return fail_login();
        }
        g.lm_map = p;
        s.mapped_length = static_cast<size_t>(g.lm_size);

        bool locked = false;
        // A second pass happens only if shm_lock answers DB_UNAVAILABLE; the header is then judged
        // again from the start and rebuilt if it no longer passes. Other lock failures end the
        // login at once.
        for (int pass = 0; pass < 2 && !locked; ++pass) {
            s.header = static_cast<LockTableHeader*>(p);
            if (!header_valid(s.header, size)) {
                int companion = -1;
                if (lock_lkmf_file(&companion, kCompanionLockTries) != 0) {
                    unmap_and_close();
                    return fail_login();
                }
                // Another process may have built the table while this one waited for the companion
                // lock, so the size and header are checked again under it. Without this second
                // look the later process would wipe a table already in use.
                size = file_size_of(g.lm_fd);
                if (size < 0)
                    std::fprintf(stderr, "shm_login: MMAP file: %s\n", std::strerror(errno));
                if (size < 0 || !header_valid(s.header, size)) {
                    // lm_size may have been raised to the size of a larger old file. Computing it
                    // again gives the exact size, so adjust_file_size can also shorten the file;
                    // the longer mapping stays, with its tail unused.
                    compute_sizes();
                    const int64_t want = g.lm_size;
                    g.lm_size = want;
                    if (adjust_file_size(size < 0 ? 0 : size, g.lm_fd) != 0) {
                        unlock_lkmf_file(companion);
                        unmap_and_close();
                        return fail_login();
                    }
                    size = want;
                    set_shm_globals(p);
                    if (initialize_memory(1) != 0) {
                        unlock_lkmf_file(companion);
                        unmap_and_close();
                        return fail_login();
                    }
                }
                unlock_lkmf_file(companion);
            }
            // Sizes recorded in the header rule the layout of the mapping.
            LockTableHeader* h = s.header;
            if (h->user_table_size != users() || h->file_table_size != files() ||
                h->queue_size != queue()) {
                if (!adopt_header_sizes()) {
                    unmap_and_close();
                    return fail_login();
                }
                // p must follow the new mapping, since both set_shm_globals below and a second
                // pass work from it.
                p = g.lm_map;
            }
            set_shm_globals(p);
            const int rc = shm_lock(1);
            if (rc == 0) {
                locked = true;
            } else if (rc != DB_UNAVAILABLE) {
                unmap_and_close();
                return fail_login();
            }
        }
        if (!locked) {
            unmap_and_close();
            return fail_login();
        }
    } else if (shm_lock(0) != 0) {
        return fail_login();
    }

    // The table mutex is held.
    LockTableHeader* h = s.header;
    if (read_version() == -1) {
        report(553, "shared-memory version not set, but there are live logged in users.");
        release_mutex_quietly();
        // Only a login that finds no session in this process may drop the mapping; otherwise an
        // existing session would lose its tables.
        if (s.logins == 0) unmap_and_close();
        return fail_login();
    }
    g.lm_shm_version = read_version();
    // Slots of dead processes are cleared before one is sought, so an id left by a process that
    // died can be taken again.
    if (find_dead_users()) clean_dead_users();
    const int slot = take_slot(s.lmc_userid);
    if (slot < 0) {
        // Saved before the mutex is released and the file closed, because either may report an
        // error and change db_status.
        const int status = db_status;
        release_mutex_quietly();
        if (s.logins == 0) unmap_and_close();
        if (status == DBE_USER_ID) return -1;  // said in full: the id and its holder
        return fail_login();
    }
    (void)h;
    s.logins = 1;  // one session per process: the mapping lives until its logout
    if (shm_unlock() != 0) return fail_login();
    return slot;
}

// Ends only the mapping: it neither takes the table mutex nor frees the user's slot. With nothing
// mapped it returns 0, so a repeated call is harmless. If munmap fails the pointers are still
// cleared and the descriptor closed, and the result is -1.
int shm_close_lockmgr() {
    DbGlobal& g = db_global;
    s.logins = 0;
    if (g.lm_map == nullptr) return 0;
    int status = 0;
    if (fio_munmap(g.lm_map, s.mapped_length) != 0) {
        (void)dberr_code(DBE_SHARED_MEMORY, 639, "Unable to remove shared memory segment: %s",
                         std::strerror(errno));
        status = -1;
    }
    g.lm_map = nullptr;
    s.header = nullptr;
    s.usertab = nullptr;
    if (g.lm_fd >= 0) (void)fio_close(g.lm_fd);
    g.lm_fd = -1;
    s.table_path[0] = '\0';
    return status;
}

// Forgets the state without unmapping or closing anything, so the next shm_login acts as in a new
// process and reads the environment again. Table sizes in db_global are kept.
void lock_table_reset_for_tests() {
    shm_state = LockTableState{};
    db_global.lm_map = nullptr;
    db_global.lm_fd = -1;
}
