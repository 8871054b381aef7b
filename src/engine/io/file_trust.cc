// Checked opens of shared files: no symbolic links, no hard links, expected owners, new files
// made with O_EXCL and the modes of what they hold.
#include "engine/io/file_trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/io/file_io.h"

namespace {

// The name of a user or group id from /etc/passwd or /etc/group (the program may be linked
// statically, where the name-service libraries are not to be had); the number when not found.
std::string account_name(const char* table, unsigned long id) {
    std::string name = std::to_string(id);
    FILE* f = std::fopen(table, "re");
    if (f == nullptr) return name;
    char line[1024];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char* first = std::strchr(line, ':');
        if (first == nullptr) continue;
        char* second = std::strchr(first + 1, ':');
        if (second == nullptr) continue;
        char* end = nullptr;
        const unsigned long n = std::strtoul(second + 1, &end, 10);
        if (end == second + 1 || *end != ':' || n != id) continue;
        name.assign(line, static_cast<std::size_t>(first - line));
        break;
    }
    std::fclose(f);
    return name;
}

std::string user_name(uid_t uid) {
    return account_name("/etc/passwd", static_cast<unsigned long>(uid));
}

std::string group_name(gid_t gid) {
    return account_name("/etc/group", static_cast<unsigned long>(gid));
}

const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a fifo";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// The stat of the folder that holds path (following links: the folder is where the name lives).
bool stat_folder(const char* path, struct stat* st) {
    return fio_stat(folder_of_path(path).c_str(), st) == 0;
}

// The umask neither widens nor narrows what a file made here may show; its group is the one of
// what it holds, or no group at all.
void set_mode(int fd, const CreateSpec& spec, struct stat* st) {
    mode_t mode = spec.mode & 0666;
    if (spec.group != static_cast<gid_t>(-1) && spec.group != st->st_gid &&
        ::fchown(fd, static_cast<uid_t>(-1), spec.group) != 0)
        mode &= ~static_cast<mode_t>(0070);
    (void)::fchmod(fd, mode);
    (void)fio_fstat(fd, st);
}

}  // namespace

std::string describe_owner(const struct stat& st) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "owned by " + user_name(st.st_uid) + ":" + group_name(st.st_gid) + ", mode " + mode;
}

std::string folder_of_path(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool file_is_trusted(const struct stat& st, const struct stat* folder, FileTrust trust,
                     std::string* why) {
    if (!S_ISREG(st.st_mode)) {
        *why = std::string("it is ") + kind_of(st.st_mode);
        return false;
    }
    if (st.st_nlink != 1) {
        *why = "it has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " links (" +
               describe_owner(st) + ")";
        return false;
    }
    const uid_t me = geteuid();
    if (st.st_uid == 0 || st.st_uid == me) return true;
    if (trust == FileTrust::shared && folder != nullptr) {
        if (st.st_uid == folder->st_uid) return true;
        if (st.st_gid == folder->st_gid && (folder->st_mode & S_IWOTH) == 0) return true;
    }
    *why = describe_owner(st) + ", made by none of root, " + user_name(me) +
           (trust == FileTrust::shared ? " or the owner or group of its folder" : "");
    return false;
}

mode_t shared_mode_like(const struct stat* reference) {
    if (reference == nullptr) return 0600;
    return static_cast<mode_t>((reference->st_mode & 0066) | 0600);
}

int open_trusted(const char* path, int access, const CreateSpec& spec, FileTrust trust,
                 std::string* why, bool* created) {
    if (created != nullptr) *created = false;
    const int base = (access & O_ACCMODE) | O_NOFOLLOW | O_CLOEXEC;
    bool made = false;
    int fd = fio_open(path, base, 0);
    if (fd < 0 && errno == ENOENT && spec.create) {
        // Made here, or by another process at the same moment: then that file is opened as it is.
        fd = fio_open(path, base | O_CREAT | O_EXCL, spec.mode);
        if (fd >= 0) {
            made = true;
        } else if (errno == EEXIST) {
            fd = fio_open(path, base, 0);
        }
    }
    if (fd < 0) {
        const int err = errno;
        *why = err == ELOOP ? "it is a symbolic link" : std::strerror(err);
        if (err == EACCES) {
            // Who keeps this process out: the file's owner and mode, or its folder's.
            struct stat st {};
            std::string folder = folder_of_path(path);
            char cwd[4096];
            if (folder == "." && getcwd(cwd, sizeof cwd) != nullptr) folder = cwd;
            if (lstat(path, &st) == 0)
                *why += " (" + describe_owner(st) + ")";
            else if (fio_stat(folder.c_str(), &st) == 0)
                *why += " (its folder " + folder + " is " + describe_owner(st) + ")";
        }
        errno = err;
        return -1;
    }
    struct stat st {};
    if (fio_fstat(fd, &st) != 0) {
        const int err = errno;
        *why = std::strerror(err);
        (void)fio_close(fd);
        errno = err;
        return -1;
    }
    if (made) {
        if (!spec.umask_applies) set_mode(fd, spec, &st);
    } else {
        struct stat folder {};
        const bool have_folder = stat_folder(path, &folder);
        if (!file_is_trusted(st, have_folder ? &folder : nullptr, trust, why)) {
            (void)fio_close(fd);
            errno = EPERM;
            return -1;
        }
        if (spec.truncate) {
            if (st.st_uid != geteuid()) {
                *why = describe_owner(st) + ": only its owner's files are emptied here";
                (void)fio_close(fd);
                errno = EPERM;
                return -1;
            }
            if (fio_ftruncate(fd, 0) != 0) {
                const int err = errno;
                *why = std::strerror(err);
                (void)fio_close(fd);
                errno = err;
                return -1;
            }
            // A file left by an earlier run shows no more than a new one.
            if (!spec.umask_applies) set_mode(fd, spec, &st);
        }
    }
    if (created != nullptr) *created = made;
    return fd;
}
