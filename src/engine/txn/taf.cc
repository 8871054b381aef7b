// The transaction activity file.
#include "engine/txn/taf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/io/file_trust.h"

namespace {

bool read_only_option() {
    return (db_global.dboptions & READONLY) != 0;
}

void pause_microseconds(long us) {
    struct timespec ts;
    ts.tv_sec = us / 1000000;
    ts.tv_nsec = (us % 1000000) * 1000;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void set_fresh() {
    DbGlobal& g = db_global;
    g.taf_version = kTafVersion;
    g.taf_time = static_cast<uint32_t>(std::time(nullptr));
    for (auto& name : g.taf_names) name[0] = '\0';
}

// The names as read last: an account that may only read the TAF can give it back unchanged only.
char names_read[kTafEntries][kPathBufferSize];

void remember_names() {
    std::memcpy(names_read, db_global.taf_names, sizeof names_read);
}

bool names_changed() {
    return std::memcmp(names_read, db_global.taf_names, sizeof names_read) != 0;
}

// Reads the TAF into db_global. A zero-length file counts as new.
int taf_read() {
    DbGlobal& g = db_global;
    unsigned char buf[kTafFileSize];
    ssize_t n = fio_pread_full(g.taf_fd, buf, sizeof buf, 0);
    if (n < 0) return dberr_code(DBE_SEEK, 282, "%s: %s", g.dbtaf, std::strerror(errno));
    if (n == 0) {
        set_fresh();
        return 0;
    }
    if (n < 2) return dberr_code(DBE_TAF_FILE, 283, "%s: truncated", g.dbtaf);
    uint16_t version = get_le16(buf);
    const unsigned char* entries;
    if (version == kTafVersionOld) {
        if (n < kTafOldHeaderSize + kTafLockLength)
            return dberr_code(DBE_TAF_FILE, 283, "%s: truncated", g.dbtaf);
        entries = buf + kTafOldHeaderSize;
        g.taf_version = kTafVersion;  // converted: written back in the current layout
        g.taf_time = static_cast<uint32_t>(std::time(nullptr));
    } else if (version == kTafVersion || version == kTafVersionJournal) {
        if (n < kTafFileSize) return dberr_code(DBE_TAF_FILE, 283, "%s: truncated", g.dbtaf);
        entries = buf + kTafHeaderSize;
        g.taf_version = version;
        g.taf_time = get_le32(buf + 2);
    } else {
        return dberr_code(DBE_TAF_FILE, 283, "%s: unknown version word 0x%04X", g.dbtaf, version);
    }
    for (int k = 0; k < kTafEntries; ++k) {
        const unsigned char* e = entries + k * kTafEntrySize;
        const char* name = reinterpret_cast<const char*>(e + 2);
        char* slot = g.taf_names[k];
        slot[0] = '\0';
        const void* nul = std::memchr(name, '\0', kTafNameSize);
        if (nul != nullptr && name[0] == '\0') continue;  // free entry
        if (nul == nullptr || get_le16(e) != taf_check(name)) {
            dbout_code(534, kSeverityWarning, "Note:  TAF entry #%d is corrupt, skipping", k + 1);
            continue;
        }
        std::memcpy(slot, name, std::strlen(name) + 1);
    }
    remember_names();
    return 0;
}

}  // namespace

uint16_t taf_check(const char* name) {
    uint32_t sum = kTafCheckBase;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != '\0'; ++p)
        sum += *p;
    return static_cast<uint16_t>(sum & 0xFFFF);
}

int taf_writable() {
    DbGlobal& g = db_global;
    if (g.taf_read_only)
        return dberr_code(DBE_TAF_FILE, 280,
                          "%s: this account may only read the TAF, and a transaction or a "
                          "recovery must write it: it needs write access to the TAF (the group of "
                          "the database's writers)",
                          g.dbtaf);
    return 0;
}

int write_files() {
    DbGlobal& g = db_global;
    if (read_only_option()) return dberr_code(DBE_READ_ONLY, 280, "%s", g.dbtaf);
    if (taf_writable() != 0) return db_status;
    unsigned char buf[kTafFileSize];
    std::memset(buf, 0, sizeof buf);
    uint16_t version = (g.dboptions & TXJOURNAL) ? kTafVersionJournal : kTafVersion;
    put_le16(buf, version);
    put_le32(buf + 2, g.taf_time);
    for (int k = 0; k < kTafEntries; ++k) {
        unsigned char* e = buf + kTafHeaderSize + k * kTafEntrySize;
        const char* name = g.taf_names[k];
        size_t len = strnlen(name, kTafNameSize - 1);
        put_le16(e, taf_check(name));
        std::memcpy(e + 2, name, len);
    }
    ssize_t n = fio_pwrite_full(g.taf_fd, buf, sizeof buf, 0);
    if (n < 0) return dberr_code(DBE_TAF_FILE, 278, "%s: %s", g.dbtaf, std::strerror(errno));
    if (n != static_cast<ssize_t>(sizeof buf)) return dberr_code(DBE_TAF_FILE, 279, "%s", g.dbtaf);
    g.taf_version = version;
    return commit_file(-1, g.taf_fd);
}

int taf_lock() {
    DbGlobal& g = db_global;
    if (!g.db_multi || g.taf_fd < 0 || read_only_option()) return 0;
    int attempts = g.taf_retry_count > 0 ? g.taf_retry_count : 1;
    for (int i = 0; i < attempts; ++i) {
        if (g.taf_read_only) {
            // A read-only descriptor takes a read lock: writers still exclude it, readers not.
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_len = kTafLockLength;
            if (fio_fcntl_lock(g.taf_fd, F_SETLK, &fl) == 0) return 0;
        } else if (fio_lseek(g.taf_fd, 0, SEEK_SET) == 0 &&
                   fio_lockf(g.taf_fd, F_TLOCK, kTafLockLength) == 0) {
            return 0;
        }
        pause_microseconds(static_cast<long>(g.taf_retry_delay) * 1000);
    }
    return dberr_code(DBE_TAF_ACCESS, 292, "taf lock failed");
}

void taf_unlock() {
    DbGlobal& g = db_global;
    if (!g.db_multi || g.taf_fd < 0 || read_only_option()) return;
    if (g.taf_read_only) {
        struct flock fl {};
        fl.l_type = F_UNLCK;
        fl.l_whence = SEEK_SET;
        fl.l_len = kTafLockLength;
        (void)fio_fcntl_lock(g.taf_fd, F_SETLK, &fl);
        return;
    }
    if (fio_lseek(g.taf_fd, 0, SEEK_SET) == 0) (void)fio_lockf(g.taf_fd, F_ULOCK, kTafLockLength);
}

int taf_open() {
    DbGlobal& g = db_global;
    if (g.taf_fd >= 0) return 0;
    std::string name;
    if (join_dbwdir(g.dbtaf, &name) != 0) return dberr_code(DBE_NAME_TOO_LONG, 287, "%s", g.dbtaf);
    // A new TAF shows what the database files show, to the database's group.
    struct stat ref {};
    const bool have_ref = database_files_stat(&ref);
    CreateSpec spec;
    spec.mode = shared_mode_like(have_ref ? &ref : nullptr);
    if (!have_ref) {
        spec.mode = 0666;  // nothing to go by (no database file yet): as any new file
        spec.umask_applies = true;
    }
    spec.group = have_ref ? ref.st_gid : static_cast<gid_t>(-1);
    spec.create = !read_only_option();
    std::string why;
    g.taf_read_only = 0;
    bool created = false;
    int fd = open_trusted(name.c_str(), read_only_option() ? O_RDONLY : O_RDWR, spec,
                          FileTrust::shared, &why, &created);
    if (fd < 0 && errno == ENOENT && read_only_option()) {
        set_fresh();  // nothing can be pending; the file is not created
        remember_names();
        return 0;
    }
    if (fd < 0 && errno == EACCES && !read_only_option()) {
        // An account that only reads the database may lack write access to the TAF: it reads it.
        std::string why_read;
        fd = open_trusted(name.c_str(), O_RDONLY, CreateSpec{}, FileTrust::shared, &why_read);
        if (fd >= 0) g.taf_read_only = 1;
    }
    if (fd < 0) return dberr_code(DBE_TAF_FILE, 288, "%s: %s", name.c_str(), why.c_str());
    g.taf_fd = fd;
    if (taf_lock() != 0) {
        int status = db_status;
        taf_close();
        return status;
    }
    // Read under the lock. A file still empty is new (made here, or by a process that lost
    // the lock to this one): whoever holds the lock first writes its header, and nobody writes
    // over what another process entered, nor truncates it.
    struct stat st {};
    int rc = fio_fstat(fd, &st) != 0
                 ? dberr_code(DBE_TAF_FILE, 283, "%s: %s", name.c_str(), std::strerror(errno))
                 : taf_read();
    if (rc == 0 && st.st_size == 0 && !g.taf_read_only) {
        rc = write_files();
        if (rc == 0) rc = sync_file(fd);
    }
    taf_unlock();
    // A TAF made here is synced with its folder: entries written to it later must not vanish
    // with the file's name in a power loss.
    if (rc == 0 && created && fio_fsync_dir(name.c_str()) != 0)
        rc = dberr_code(DBE_TAF_FILE, 288, "%s: %s", name.c_str(), std::strerror(errno));
    if (rc != 0) {
        taf_close();
        return rc;
    }
    return 0;
}

int taf_access(int wait) {
    DbGlobal& g = db_global;
    if (g.taf_fd < 0) {
        // Read-only without a TAF file: the (empty) copy in memory is all there is.
        if (read_only_option()) return 0;
        return dberr_code(DBE_TAF_ACCESS, 289, "the TAF is not open");
    }
    while (true) {
        if (taf_lock() != 0) return db_status;
        if (taf_read() != 0) {
            int status = db_status;
            taf_unlock();
            return status;
        }
        if (!wait) return 0;
        for (const auto& name : g.taf_names)
            if (name[0] == '\0') return 0;
        taf_unlock();
        pause_microseconds(static_cast<long>(taf_delay) * 1000000);
    }
}

int taf_release() {
    DbGlobal& g = db_global;
    if (g.taf_fd < 0) return 0;
    int rc = 0;
    // An account that may only read the TAF gives back what it read, unwritten.
    if (!read_only_option() && (!g.taf_read_only || names_changed())) rc = write_files();
    taf_unlock();
    return rc;
}

int taf_add(const char* name) {
    DbGlobal& g = db_global;
    if (std::strlen(name) >= static_cast<size_t>(kTafNameSize))
        return dberr_code(DBE_NAME_TOO_LONG, 291, "%s", name);
    for (auto& slot : g.taf_names) {
        if (slot[0] == '\0') {
            std::memcpy(slot, name, std::strlen(name) + 1);
            return 0;
        }
    }
    return dberr_code(DBE_TAF_FILE, 290, "no free TAF entry for %s", name);
}

void taf_del(const char* name) {
    for (auto& slot : db_global.taf_names)
        if (slot[0] != '\0' && std::strcmp(slot, name) == 0) slot[0] = '\0';
}

void taf_close() {
    DbGlobal& g = db_global;
    if (g.taf_fd >= 0) (void)fio_close(g.taf_fd);
    g.taf_fd = -1;
    g.taf_read_only = 0;
}

int taf_syncfiles() {
    if (db_global.taf_fd < 0) return 0;
    return sync_file(db_global.taf_fd);
}
