// File helpers of the tool; see tool_files.h.
#include "orvandel/tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/io/file_trust.h"

namespace orvandel_tool {

namespace {

// Repeats write until everything is out, since one call may take only part of the data. On false,
// errno holds the reason, which the callers put into their messages.
bool write_all(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A return of zero sets no errno, so one is supplied here; otherwise the caller would
        // report whatever an earlier call had left.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Accepts a database name with or without the extension: "shop" and "shop.dbd" both give
// "shop.dbd". The marker and lock paths rely on this ending when they cut off four characters.
std::string dictionary_path(const std::string& name) {
    return ends_with(name, ".dbd") ? name : name + ".dbd";
}

// The slash stays on the result, so a file name can be appended directly: "data/shop" gives
// "data/", and a name without a slash gives an empty string.
std::string database_directory(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string database_base_name(const std::string& name) {
    std::string base = name.substr(database_directory(name).size());
    if (ends_with(base, ".dbd")) base.resize(base.size() - 4);
    return base;
}

// A relative file name in the dictionary is resolved against the database's directory, not the
// working directory: "a.dat" of "data/shop" becomes "data/a.dat". An absolute name is kept.
std::string database_file_path(const std::string& db_name, const FileDef& f) {
    if (!f.name.empty() && f.name[0] == '/') return f.name;
    return database_directory(db_name) + f.name;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool writable_file(const std::string& path, std::string& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot find " + path + ": " + std::strerror(errno) +
                " (create the database files with orvandel init)";
        return false;
    }
    // Checked apart from access(), which grants root write access even to a file with no write bit
    // set.
    if ((st.st_mode & 0222) == 0) {
        error = "cannot write " + path + ": the file is read-only";
        return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old content or the new, never a part. The directory itself is not synced here; a caller that
// needs the rename to survive a crash does that afterwards.
bool write_file_atomically(const std::string& path, const std::vector<uint8_t>& bytes,
                           std::string& error) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
        // The message is built before close and unlink, because either may change errno.
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        error = "cannot write " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Writes straight into the target, truncating what was there, and removes it if any step fails.
// The first error is the one reported.
bool copy_file(const std::string& from, const std::string& to, std::string& error) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        error = "cannot create " + to + ": " + std::strerror(errno);
        ::close(in);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) == 0)
        (void)::fchmod(out, st.st_mode & 07777);  // the copy replaces the file
    std::vector<uint8_t> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + from + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
            error = "cannot write " + to + ": " + std::strerror(errno);
            ok = false;
            break;
        }
    }
    if (ok && ::fsync(out) != 0) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
    }
    ::close(in);
    // The descriptor is closed in either case, but a failure here is reported only when nothing
    // failed earlier, so the first message is kept.
    if (::close(out) != 0 && ok) {
        error = "cannot write " + to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) ::unlink(to.c_str());
    return ok;
}

bool read_whole_file(const std::string& path, std::string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Cleared only after the open succeeds: a missing file leaves the caller's string as it was,
    // while a read error leaves the part read so far.
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

// First line of a replacement marker. finish_replacement takes a marker without it as damaged.
constexpr char kMarkerHead[] = "orvandel replacing\n";

// Opens the path just to sync it: fsync also works on a read-only descriptor. The flags let the
// same helper serve files and, with O_DIRECTORY, directories.
bool sync_path(const std::string& path, int flags, std::string& error) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok) error = "cannot sync " + path + ": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

// Syncs the directories holding `paths`, so that renames and removals in them are durable.
bool sync_directories(const std::vector<std::string>& paths, std::string& error) {
    std::vector<std::string> done;
    for (const std::string& p : paths) {
        const std::string parent = database_directory(p);
        const std::string dir = parent.empty() ? std::string(".") : parent;
        bool seen = false;
        // Several files usually share a directory, which needs only one sync; the list is short
        // enough for a linear search.
        for (const std::string& d : done) seen = seen || d == dir;
        if (seen) continue;
        done.push_back(dir);
        if (!sync_path(dir, O_RDONLY | O_DIRECTORY, error)) return false;
    }
    return true;
}

// Files synced at once, each on a thread of its own: the disk's work for one goes on while the
// sync of another is waited for.
constexpr size_t kSyncThreads = 8;

// Syncs every file of paths; false with the error of the first that failed (in their order).
// A thread that cannot be started leaves its file to the calling thread.
bool sync_files(const std::vector<std::string>& paths, std::string& error) {
    std::vector<std::string> errors(paths.size());
    // One char for each file rather than vector<bool>, whose packed bits would make threads write
    // to the same byte. Each thread touches only its own elements of ok and errors.
    std::vector<char> ok(paths.size(), 0);
    // Works in batches: 20 paths are synced as 0 to 7, 8 to 15 and 16 to 19, each batch ending
    // before the next starts.
    for (size_t start = 0; start < paths.size(); start += kSyncThreads) {
        const size_t end = std::min(paths.size(), start + kSyncThreads);
        std::vector<std::thread> threads;
        // With the space reserved, emplace_back does not reallocate, so the only failure expected
        // in the loop is that of starting a thread.
        threads.reserve(end - start);
        std::vector<size_t> here;
        for (size_t i = start; i < end; ++i) {
            try {
                threads.emplace_back([&paths, &errors, &ok, i] {
                    ok[i] = sync_path(paths[i], O_RDONLY, errors[i]) ? 1 : 0;
                });
            } catch (const std::system_error&) {
                here.push_back(i);
            }
        }
        for (size_t i : here) ok[i] = sync_path(paths[i], O_RDONLY, errors[i]) ? 1 : 0;
        // Each thread must be joined before the vector goes away, since destroying a joinable
        // thread ends the program; the results are read only after this.
        for (std::thread& t : threads) t.join();
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!ok[i]) {
            error = errors[i];
            return false;
        }
    }
    return true;
}

}  // namespace

std::string replacement_marker_path(const std::string& db_name) {
    std::string marker = dictionary_path(db_name);  // ends in ".dbd"
    marker.resize(marker.size() - 4);
    marker.append(".replacing");
    return marker;
}

// Records that the copies with this suffix are complete and may replace the files. For ".load" the
// text is the head line followed by ".load" and a newline.
bool write_replacement_marker(const std::string& db_name, const std::string& suffix,
                              std::string& error) {
    std::string text = std::string(kMarkerHead) + suffix + "\n";
    std::string marker = replacement_marker_path(db_name);
    if (!write_file_atomically(marker, std::vector<uint8_t>(text.begin(), text.end()), error))
        return false;
    // Makes the marker's own name durable before any database file is renamed, so a crash during
    // the renames still finds it.
    return sync_directories({marker}, error);
}

// The order carries the guarantee: copies synced, marker written, then renames. A crash before the
// marker leaves the old files in use; after it, the next finish_replacement completes the
// exchange, so old and new files do not stay mixed.
bool replace_database_files(const std::string& db_name, const Dictionary& dict,
                            const std::string& suffix, std::string& error) {
    std::vector<std::string> copies;
    for (const FileDef& f : dict.files) copies.push_back(database_file_path(db_name, f) + suffix);
    if (!sync_files(copies, error)) return false;
    if (!write_replacement_marker(db_name, suffix, error)) return false;
    bool finished = false;
    return finish_replacement(db_name, dict, &finished, error);
}

namespace {

std::string command_line = "orvandel";

// Database locks this process holds (until it ends: the kernel releases them with the process).
struct HeldLock {
    std::string path;
    // Stays open on purpose: closing any descriptor of the file in this process would drop its
    // fcntl lock.
    int fd;
};
std::vector<HeldLock> held_locks;

std::string lock_text(int fd) {
    char buf[512];
    // pread leaves the file offset alone, so reading the holder's text does not shift where
    // lock_database later writes its own.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

void note_command_line(const std::string& text) {
    command_line = text;
}

std::string database_lock_path(const std::string& db_name) {
    std::string path = dictionary_path(db_name);  // ends in ".dbd"
    path.resize(path.size() - 4);
    path.append(".lock");
    return path;
}

// Takes an exclusive fcntl lock on the database's lock file, waiting if another process has it,
// and keeps it until the process ends. Asking again for the same path returns at once.
bool lock_database(const std::string& db_name, std::string& error) {
    const std::string path = database_lock_path(db_name);
    for (const HeldLock& h : held_locks)
        if (h.path == path) return true;
    // Never through a link planted under the name, never a file of an outsider: the file is
    // written (the holder's text) by whoever holds the lock. A new one is for the folder's group
    // when the group may write the folder.
    struct stat folder {};
    CreateSpec spec;
    spec.create = true;
    spec.mode = 0644;
    if (::stat(folder_of_path(path).c_str(), &folder) == 0 && (folder.st_mode & S_IWGRP)) {
        spec.mode = 0664;
        spec.group = folder.st_gid;
    }
    std::string why;
    const int fd = open_trusted(path.c_str(), O_RDWR, spec, FileTrust::shared, &why);
    if (fd < 0) {
        // A directory nobody may write holds a database nobody can change: nothing to guard.
        if (errno == EACCES || errno == EROFS) return true;
        error = "cannot open the lock file " + path + ": " + why;
        return false;
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Tried first without blocking, so that the user can be told who holds the lock before the
    // wait begins.
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        if (errno != EACCES && errno != EAGAIN) {
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        // Another orvandel command works on the database: say whose, then wait for its end.
        struct flock who {};
        who.l_type = F_WRLCK;
        who.l_whence = SEEK_SET;
        // The holder may have finished between the two calls; F_GETLK then reports F_UNLCK and the
        // pid is taken as 0.
        const pid_t holder =
            ::fcntl(fd, F_GETLK, &who) == 0 && who.l_type != F_UNLCK ? who.l_pid : 0;
        std::string work = lock_text(fd);
        const std::string tag = "process " + std::to_string(holder) + ":";
        // The text in the file may come from an earlier holder, so it is shown only if it starts
        // with the current holder's pid. With holder 812, "process 812: ..." is used, while
        // "process 700: ..." gives way to a general phrase.
        if (holder <= 0 || work.compare(0, tag.size(), tag) != 0)
            work = holder > 0 ? "process " + std::to_string(holder) + ": another orvandel command"
                              : "another orvandel command";
        std::fprintf(stderr, "orvandel: %s is in use by %s; waiting until it has finished\n",
                     db_name.c_str(), work.c_str());
        while (::fcntl(fd, F_SETLKW, &fl) != 0) {
            // A signal can interrupt the wait without the lock being granted, so the call is
            // repeated.
            if (errno == EINTR) continue;
            error = "cannot lock " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    // What this process does, for a command that has to wait for it.
    char since[32] = "";
    const std::time_t t = std::time(nullptr);
    std::strftime(since, sizeof since, "%H:%M:%S", std::localtime(&t));
    const std::string text =
        "process " + std::to_string(::getpid()) + ": " + command_line + " (since " + since + ")\n";
    // Emptied first, so that a longer text of an earlier holder leaves no tail. Failures are
    // ignored because the text only informs; the lock does not depend on it.
    if (::ftruncate(fd, 0) == 0)
        (void)write_all(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    held_locks.push_back({path, fd});
    return true;
}

// Brings a database to a settled state before a command works on it. The lock comes first, so no
// other command that takes it is replacing files meanwhile.
bool settle_database(const std::string& db_name, const Dictionary& dict, std::string& error) {
    if (!lock_database(db_name, error)) return false;
    bool finished = false;
    // Must precede the removal below: while a marker exists, the copies are the new files still to
    // be moved into place, and deleting them would lose data.
    if (!finish_replacement(db_name, dict, &finished, error)) return false;
    if (finished)
        std::fprintf(stderr,
                     "orvandel: %s: put the files of an interrupted load or init in place\n",
                     db_name.c_str());
    // With the database locked and its replacement finished, copies that a load or init left
    // behind are stale: the process that made them is gone.
    for (const FileDef& f : dict.files) {
        for (const char* suffix : {".load", ".init"}) {
            const std::string copy = database_file_path(db_name, f) + suffix;
            if (!file_exists(copy)) continue;
            if (::unlink(copy.c_str()) != 0) {
                error = "cannot remove the stale copy " + copy + ": " + std::strerror(errno);
                return false;
            }
            std::fprintf(stderr, "orvandel: %s: removed %s, left by an interrupted command\n",
                         db_name.c_str(), copy.c_str());
        }
    }
    return true;
}

// Completes a replacement recorded by a marker, or returns true with finished false when there is
// none. It can be repeated after a failure at any point, because the marker goes last.
bool finish_replacement(const std::string& db_name, const Dictionary& dict, bool* finished,
                        std::string& error) {
    *finished = false;
    std::string marker = replacement_marker_path(db_name);
    if (!file_exists(marker)) return true;
    std::string text;
    if (!read_whole_file(marker, text, error)) return false;
    const std::string head = kMarkerHead;
    // The search starts after the head line. A text shorter than that gives npos and so an empty
    // suffix, which is rejected below.
    size_t end = text.find('\n', head.size());
    // The suffix must be the one line after the head, with its newline as the last character; a
    // cut-off marker or one with extra text yields an empty suffix.
    std::string suffix = text.compare(0, head.size(), head) == 0 && end != std::string::npos &&
                                 end + 1 == text.size()
                             ? text.substr(head.size(), end - head.size())
                             : std::string();
    // An empty suffix would make each copy's path equal to its final path, and a slash would point
    // into another directory, so neither can name the copies.
    if (suffix.empty() || suffix.find('/') != std::string::npos) {
        error = marker + " is damaged: the files of " + db_name + " may be half replaced";
        return false;
    }
    std::vector<std::string> finals;
    for (const FileDef& f : dict.files) {
        std::string final_path = database_file_path(db_name, f);
        std::string temp = final_path + suffix;
        // Listed even when the copy is already gone: an earlier run may have renamed it and
        // stopped before syncing the directory.
        finals.push_back(final_path);
        if (!file_exists(temp)) continue;  // already in place
        if (::rename(temp.c_str(), final_path.c_str()) != 0) {
            error = "cannot rename " + temp + " to " + final_path + ": " + std::strerror(errno) +
                    " (the next orvandel run on " + db_name + " finishes the replacement)";
            return false;
        }
    }
    // The renames must be durable before the marker is removed; otherwise a crash could undo some
    // of them with nothing left to say so.
    if (!sync_directories(finals, error)) return false;
    if (::unlink(marker.c_str()) != 0) {
        error = "cannot remove " + marker + ": " + std::strerror(errno);
        return false;
    }
    *finished = true;
    // By now finished is true, so it stays set even if this last sync fails and the call returns
    // false.
    return sync_directories({marker}, error);
}

}  // namespace orvandel_tool
