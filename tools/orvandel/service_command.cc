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
// Exit statuses: 0 done (status: running), 1 a failure, 2 a usage error, 3 status: not running.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/lock/lock_table.h"
#include "orvandel.h"
#include "orvandel/commands.h"

namespace orvandel_tool {
namespace {

constexpr const char* kUsage = "orvandel service start|stop|status [--force]";
constexpr int kExitNotRunning = 3;
constexpr int kMaxUsers = 1 << 16;         // a larger user table is not one this engine made
constexpr mode_t kLockFolderMode = 01777;  // every user's programs create and map files there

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
    const int fd = open(table_file, O_RDONLY | O_CLOEXEC);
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

int service_start(const char* marker, const char* table_file) {
    std::string error;
    if (!make_folders(folder_of(table_file), kLockFolderMode, error)) return fail(error);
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
    bool force = false;
    if (const int rc = read_word_and_force(args, kUsage, &action, &force); rc != kExitOk) return rc;
    const char* marker = d_start_marker();
    const char* table_file = d_lock_table_file();
    if (action == "start") return service_start(marker, table_file);
    if (action == "stop") return service_stop(marker, table_file, force);
    if (action == "status") return service_status(marker, table_file);
    return usage_error(action.empty() ? "no action given" : "unknown action " + action, kUsage);
}

}  // namespace orvandel_tool
