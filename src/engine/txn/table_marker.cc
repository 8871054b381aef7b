// The shared-use marker: one lock table per database, and who uses the database through it.
#include "engine/txn/table_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "orvandel.h"

namespace {

DbGlobal& g = db_global;

struct HeldMarker {
    std::string path;
    int fd;
};
std::vector<HeldMarker> held;

// Tries a whole-file lock of type for at most seconds (another opener holds the write lock
// only while it writes its line; a hostile holder must not make the open wait for ever).
bool lock_marker(int fd, short type, int seconds) {
    for (int tries = seconds * 20;; --tries) {
        struct flock fl {};
        fl.l_type = type;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) == 0) return true;
        if ((errno != EACCES && errno != EAGAIN) || tries <= 0) return false;
        usleep(50000);
    }
}

// Someone else holds a lock on the marker.
bool others_hold(int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

struct TableName {
    unsigned long long device = 0, inode = 0;
    std::string path;
};

bool parse_line(const std::string& text, TableName* t) {
    std::istringstream in(text);
    std::string word;
    if (!(in >> word) || word != "lockmgr" || !(in >> t->device >> t->inode)) return false;
    std::getline(in >> std::ws, t->path);
    return true;
}

std::string read_text(int fd) {
    char buf[kPathBufferSize + 64];
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// This process's lock table: the file it mapped, and the path it is known by.
bool own_table(TableName* t) {
    struct stat st {};
    if (g.lm_fd < 0 || fstat(g.lm_fd, &st) != 0) return false;
    t->device = static_cast<unsigned long long>(st.st_dev);
    t->inode = static_cast<unsigned long long>(st.st_ino);
    char real[PATH_MAX];
    t->path = realpath(g.lockmgrn, real) != nullptr ? real : g.lockmgrn;
    return true;
}

bool dictionary_of(int dbn, std::string* path) {
    const DbTableEntry& db = g.db_table[dbn];
    const std::string name = std::string(db.path) + db.name;
    std::string element;
    const bool has_element = get_element(g.dbdpath, dbn, &element);
    return con_dbd(path, name, has_element ? element.c_str() : nullptr) == 0;
}

bool private_database(int dbn) {
    const DbTableEntry& db = g.db_table[dbn];
    return db.Size_ft <= 0 || (g.file_table[db.ft_offset].flags & PRIVATE_FILE) != 0;
}

int refuse(const char* format, const std::string& a, const std::string& b, const std::string& c) {
    (void)dberr_code(DBE_SHARED_MEMORY, 763, format, a.c_str(), b.c_str(), c.c_str());
    return db_status = DB_UNAVAILABLE;
}

}  // namespace

std::string shared_marker_path(const std::string& dictionary_path) {
    std::string base = dictionary_path;
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".dbd") == 0)
        base.resize(base.size() - 4);
    return base + kSharedMarkerSuffix;
}

int lc_marker_take(int dbn) {
    if (dbn < 0 || dbn >= g.no_of_dbs || private_database(dbn)) return 0;
    std::string dictionary;
    TableName mine;
    if (!dictionary_of(dbn, &dictionary) || !own_table(&mine)) return 0;
    const std::string path = shared_marker_path(dictionary);
    for (const HeldMarker& h : held)
        if (h.path == path) return 0;
    bool writable = true;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        writable = false;
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ELOOP)
            return refuse("%s: not a regular file (the marker of database %s)%s", path,
                          g.db_table[dbn].name, "");
        return 0;  // nobody may make the marker here: there is nothing it could guard
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return refuse("%s: not a regular file (the marker of database %s)%s", path,
                      g.db_table[dbn].name, "");
    }
    char line[kPathBufferSize + 64];
    std::snprintf(line, sizeof line, "lockmgr %llu %llu %s\n", mine.device, mine.inode,
                  mine.path.c_str());
    // A write lock means nobody else has the database open: the marker is made to name this
    // process's table. Otherwise the line must name it already. A line that names another table
    // while nobody holds the marker is left from sessions that are gone, and is written anew.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (writable && lock_marker(fd, F_WRLCK, 0)) {
            const size_t n = std::strlen(line);
            if (ftruncate(fd, 0) != 0 || pwrite(fd, line, n, 0) != static_cast<ssize_t>(n) ||
                !lock_marker(fd, F_RDLCK, 0)) {
                close(fd);
                return 0;
            }
            held.push_back({path, fd});
            return 0;
        }
        if (!lock_marker(fd, F_RDLCK, 10)) {
            close(fd);
            return refuse("%s: cannot take the marker of database %s%s", path, g.db_table[dbn].name,
                          "");
        }
        TableName theirs;
        const bool named = parse_line(read_text(fd), &theirs);
        if (named && theirs.device == mine.device && theirs.inode == mine.inode) {
            held.push_back({path, fd});
            return 0;
        }
        if (others_hold(fd)) {
            close(fd);
            return refuse(
                "database %s is in use through the lock table %s; this process's lock table is "
                "%s (LOCKMGR): a database is shared through one lock table only",
                g.db_table[dbn].name, named ? theirs.path : std::string("(unnamed)"), mine.path);
        }
        if (!writable) break;  // a stale line nobody here may mend: it guards nothing
        // Nobody holds it any more: drop the read lock and make the marker again.
        struct flock un {};
        un.l_type = F_UNLCK;
        un.l_whence = SEEK_SET;
        (void)fcntl(fd, F_SETLK, &un);
    }
    held.push_back({path, fd});
    return 0;
}

void lc_marker_release(int dbn) {
    if (dbn < 0) {
        for (const HeldMarker& h : held) close(h.fd);
        held.clear();
        return;
    }
    if (dbn >= g.no_of_dbs) return;
    std::string dictionary;
    if (!dictionary_of(dbn, &dictionary)) return;
    const std::string path = shared_marker_path(dictionary);
    for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].path != path) continue;
        close(held[i].fd);
        held.erase(held.begin() + static_cast<long>(i));
        return;
    }
}

std::vector<pid_t> shared_marker_holders(const std::string& path) {
    std::vector<pid_t> pids;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return pids;
    struct stat st {};
    const bool held_now = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && others_hold(fd);
    close(fd);
    if (!held_now) return pids;
    // Every lock on the file, with its holder: the kernel's list names device and inode.
    char dev[64];
    std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string entry;
    while (std::getline(locks, entry)) {
        if (entry.find("->") != std::string::npos) continue;  // a waiter, not a holder
        std::istringstream in(entry);
        std::string number, kind, advisory, type, pid, where;
        if (!(in >> number >> kind >> advisory >> type >> pid >> where) || where != dev) continue;
        const long p = std::strtol(pid.c_str(), nullptr, 10);
        pids.push_back(p > 0 ? static_cast<pid_t>(p) : 0);
    }
    if (pids.empty()) pids.push_back(0);
    return pids;
}
