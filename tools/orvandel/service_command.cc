// `orvandel service start|stop|status`: the host service under which the shared lock tables run.
//
// There is no server process: every program that opens a database in shared or exclusive mode
// maps the lock-table file (LOCKMGR) itself. What the service keeps is the start-time marker
// (SMLM_START_MARKER, default /var/lock/subsys/trellis): it must exist for a login, and its
// modification time tells the lock tables that the service (re)started, so that tables left by
// an earlier start are rebuilt at the next login. `start` makes the marker (once: a marker that
// is already there is left alone, since a new time would make the next login rebuild the tables
// under the users still logged in) and the folder of the lock-table file; `stop` removes the
// marker (refused while users are logged in, unless --force); `status` reports both and the users
// logged in. contrib/kestrune-lockmgr.service runs start at boot and stop at shutdown.
//
// Who may touch the lock table. The folder of the lock-table file belongs to the service (root,
// or the user who starts a service of their own) and only its owner may write it, so no user can
// remove or replace the file under the others (a process that finds its path naming another file
// stops). `start` makes the lock-table file and its companion in it, for the accounts that share
// the tables: with --group NAME root:NAME, folder 0750 and files 0660 (members of the group only);
// without a group root:root, folder 0755 and files 0666 (every account of the host). A folder
// that exists already must be like that, or `start` refuses it and says why.
//
// Exit statuses: 0 done (status: running), 1 a failure, 2 a usage error, 3 status: not running.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/io/file_trust.h"
#include "engine/lock/lock_table.h"
#include "orvandel.h"
#include "orvandel/commands.h"

namespace orvandel_tool {
namespace {

constexpr const char* kUsage = "orvandel service start [--group NAME]|stop [--force]|status";
constexpr int kExitNotRunning = 3;
constexpr int kMaxUsers = 1 << 16;  // a larger user table is not one this engine made

struct LoggedInUser {
    std::string userid;
    int pid;
};

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates the folder and the missing folders above it; true when it exists afterwards.
bool make_folders(const std::string& folder, mode_t mode, std::string& error) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = folder + " is not a folder";
        return false;
    }
    const std::string parent = folder_of(folder);
    if (parent != folder && !make_folders(parent, 0755, error)) return false;
    if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        error = "cannot create " + folder + ": " + std::strerror(errno);
        return false;
    }
    (void)chmod(folder.c_str(), mode);  // mkdir leaves out what the umask takes away
    return true;
}

std::string time_text(time_t t) {
    char text[64] = "";
    std::tm local{};
    if (localtime_r(&t, &local) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool process_lives(int pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The live users of lock tables made under the current marker (a snapshot read without the table
// mutex: the status of a moment). Tables from an earlier start, or none at all, have no users.
std::vector<LoggedInUser> logged_in_users(const char* table_file, time_t marker_time) {
    std::vector<LoggedInUser> users;
    const int fd = open(table_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return users;
    LockTableHeader header{};
    struct stat st {};
    if (fstat(fd, &st) == 0 && pread(fd, &header, sizeof header, 0) == sizeof header &&
        header.layout_version == kLockTableLayoutVersion &&
        header.boot_time == static_cast<int64_t>(marker_time) && header.shm_version != -1 &&
        header.user_table_size > 0 && header.user_table_size <= kMaxUsers &&
        header.users_in_use >= 0 && header.users_in_use <= header.user_table_size &&
        static_cast<int64_t>(st.st_size) >=
            static_cast<int64_t>(sizeof header) + static_cast<int64_t>(header.user_table_size) *
                                                      static_cast<int64_t>(sizeof(LockUserEntry))) {
        for (int32_t u = 0; u < header.users_in_use; ++u) {
            LockUserEntry entry{};
            const off_t at = static_cast<off_t>(sizeof header + u * sizeof(LockUserEntry));
            if (pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) break;
            entry.userid[kLockUserIdSize - 1] = '\0';
            if (entry.userid[0] == '\0' || !process_lives(entry.pid)) continue;
            users.push_back({entry.userid, entry.pid});
        }
    }
    close(fd);
    return users;
}

void print_users(const std::vector<LoggedInUser>& users) {
    std::printf("users logged in: %zu\n", users.size());
    for (const LoggedInUser& u : users) std::printf("  %-16s pid %d\n", u.userid.c_str(), u.pid);
}

int service_status(const char* marker, const char* table_file) {
    struct stat st {};
    if (stat(marker, &st) != 0) {
        std::printf("lock-manager service: not running (no start-time marker %s)\n", marker);
        std::printf("lock-table file: %s\n", table_file);
        return kExitNotRunning;
    }
    std::printf("lock-manager service: running since %s (start-time marker %s)\n",
                time_text(st.st_mtime).c_str(), marker);
    struct stat folder {};
    const std::string table_folder = folder_of(table_file);
    if (access(table_file, F_OK) == 0) {
        std::printf("lock-table file: %s\n", table_file);
    } else if (stat(table_folder.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
        std::printf("lock-table file: %s (made at the first login)\n", table_file);
    } else {
        // A login cannot make the file: say so instead of promising it.
        std::printf("lock-table file: %s (its folder is missing)\n", table_file);
        std::printf("note: logins fail until 'orvandel service start' makes %s with this LOCKMGR\n",
                    table_folder.c_str());
    }
    print_users(logged_in_users(table_file, st.st_mtime));
    return kExitOk;
}

// What the service makes for the accounts that share the lock tables.
struct ServiceLayout {
    uid_t owner;         // root, or the user who starts a service of their own
    gid_t group;         // the --group, or the owner's group
    bool shared_group;   // --group given
    mode_t folder_mode;  // 0750 for a group, 0755 for every account (root), 0700 (a user's own)
    mode_t file_mode;    // 0660 for a group, 0666 for every account (root), 0600 (a user's own)
};

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Whether every folder above folder keeps others from renaming or replacing what lies below: each
// belongs to root or to the service's owner and is writable only by its owner, or is sticky.
bool folders_above_safe(const std::string& folder, uid_t owner, std::string& error) {
    std::string f = folder_of(folder);
    for (;;) {
        struct stat st {};
        if (stat(f.c_str(), &st) != 0) {
            error = "cannot examine " + f + ": " + std::strerror(errno);
            return false;
        }
        const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if ((st.st_uid != 0 && st.st_uid != owner) || (writable && !(st.st_mode & S_ISVTX))) {
            error = "the folder " + f + " above the lock-table folder (" + describe_owner(st) +
                    ") lets other users replace the lock-table folder; choose a LOCKMGR below "
                    "folders that only root (or you) may change";
            return false;
        }
        if (f == "/" || f == ".") return true;
        f = folder_of(f);
    }
}

// Makes the lock-table folder as layout says, or checks the one that is there.
bool make_lock_folder(const std::string& folder, const ServiceLayout& layout, std::string& error) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        if (!make_folders(folder_of(folder), 0755, error)) return false;
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + folder + ": " + std::strerror(errno);
            return false;
        }
        if (chown(folder.c_str(), layout.owner, layout.group) != 0 ||
            chmod(folder.c_str(), layout.folder_mode) != 0) {
            error = "cannot give " + folder + " to the service: " + std::strerror(errno);
            return false;
        }
        if (lstat(folder.c_str(), &st) != 0) {
            error = "cannot examine " + folder + ": " + std::strerror(errno);
            return false;
        }
    }
    // A folder that is there must keep others out of it as a new one would; with a group its
    // members must be able to reach the files.
    const bool wrong =
        !S_ISDIR(st.st_mode) || st.st_uid != layout.owner ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        (layout.shared_group && (st.st_gid != layout.group || (st.st_mode & S_IXGRP) == 0)) ||
        // made for a group: started without it, root's start would open it to every account
        (!layout.shared_group && layout.owner == 0 && st.st_gid != 0);
    if (wrong) {
        struct group* gr = getgrgid(layout.group);
        error = "the lock-table folder " + folder + " (" +
                (S_ISDIR(st.st_mode) ? describe_owner(st) : std::string("not a folder")) +
                ") is not one the lock tables can live in: it must be a folder of " +
                (layout.owner == 0 ? std::string("root") : std::string("yours")) +
                (layout.shared_group && gr != nullptr ? std::string(", group ") + gr->gr_name
                                                      : std::string()) +
                ", mode " + mode_text(layout.folder_mode) +
                " (nobody else may write it); remove it, " +
                "or start with the --group it was made for";
        return false;
    }
    return folders_above_safe(folder, layout.owner, error);
}

// Makes the lock-table file or its companion (or checks the one there) for the accounts of the
// layout: never through a link, only a file of the service's owner.
bool make_table_file(const std::string& path, const ServiceLayout& layout, std::string& error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
              (st.st_uid == layout.owner || st.st_uid == 0);
    if (!ok) {
        error = path + " (" + describe_owner(st) + ") is not a lock-table file of the service";
    } else if (fchown(fd, layout.owner, layout.group) != 0 || fchmod(fd, layout.file_mode) != 0) {
        error = "cannot give " + path + " to the service: " + std::strerror(errno);
        ok = false;
    }
    close(fd);
    return ok;
}

int service_start(const char* marker, const char* table_file, const std::string& group_name) {
    ServiceLayout layout{};
    layout.owner = geteuid();
    layout.group = layout.owner == 0 ? 0 : getegid();
    layout.shared_group = !group_name.empty();
    if (layout.shared_group) {
        struct group* gr = getgrnam(group_name.c_str());
        if (gr == nullptr) return fail("no group " + group_name + " on this host");
        layout.group = gr->gr_gid;
        layout.folder_mode = 0750;
        layout.file_mode = 0660;
    } else if (layout.owner == 0) {
        layout.folder_mode = 0755;
        layout.file_mode = 0666;
    } else {
        layout.folder_mode = 0700;
        layout.file_mode = 0600;
    }
    std::string error;
    const std::string folder = folder_of(table_file);
    if (folder == ".") {
        // The working directory of each program: nothing to make here.
    } else if (!make_lock_folder(folder, layout, error)) {
        return fail(error);
    }
    if (folder != "." &&
        (!make_table_file(table_file, layout, error) ||
         !make_table_file(std::string(table_file) + kCompanionSuffix, layout, error)))
        return fail(error);
    struct stat st {};
    if (stat(marker, &st) == 0) {
        std::printf("lock-manager service: already running since %s (start-time marker %s)\n",
                    time_text(st.st_mtime).c_str(), marker);
        return kExitOk;
    }
    if (!make_folders(folder_of(marker), 0755, error)) return fail(error);
    const int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST)
        return fail(std::string("cannot create the start-time marker ") + marker + ": " +
                    std::strerror(errno));
    if (fd >= 0) close(fd);
    std::printf("lock-manager service: started (start-time marker %s)\n", marker);
    std::printf("lock-table file: %s\n", table_file);
    if (layout.shared_group) std::printf("shared by the members of group %s\n", group_name.c_str());
    if (std::getenv("LOCKMGR") == nullptr || std::getenv("LOCKMGR")[0] == '\0') {
        std::printf(
            "note: LOCKMGR is not set, so each program uses the file \"lockmgr\" of its own\n"
            "working directory; give every user the same LOCKMGR path to share one lock table\n");
    }
    return kExitOk;
}

int service_stop(const char* marker, const char* table_file, bool force) {
    struct stat st {};
    if (stat(marker, &st) != 0) {
        std::printf("lock-manager service: not running (no start-time marker %s)\n", marker);
        return kExitOk;
    }
    const std::vector<LoggedInUser> users = logged_in_users(table_file, st.st_mtime);
    if (!users.empty() && !force) {
        print_users(users);
        std::fflush(stdout);
        return fail("users are logged in; let them end first, or stop with --force");
    }
    if (unlink(marker) != 0 && errno != ENOENT)
        return fail(std::string("cannot remove the start-time marker ") + marker + ": " +
                    std::strerror(errno));
    std::printf("lock-manager service: stopped (start-time marker %s removed)\n", marker);
    if (!users.empty()) print_users(users);
    return kExitOk;
}

}  // namespace

int run_service(const Args& args) {
    std::string action;
    std::string group;
    bool force = false;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--group") {
            if (i + 1 >= args.size() || args[i + 1].empty())
                return usage_error("--group needs a group name", kUsage);
            group = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    if (const int rc = read_word_and_force(rest, kUsage, &action, &force); rc != kExitOk) return rc;
    if (!group.empty() && action != "start") return usage_error("--group belongs to start", kUsage);
    const char* marker = d_start_marker();
    const char* table_file = d_lock_table_file();
    if (action == "start") return service_start(marker, table_file, group);
    if (action == "stop") return service_stop(marker, table_file, force);
    if (action == "status") return service_status(marker, table_file);
    return usage_error(action.empty() ? "no action given" : "unknown action " + action, kUsage);
}

}  // namespace orvandel_tool
