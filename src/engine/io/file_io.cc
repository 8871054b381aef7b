// The file-I/O seam: plain POSIX calls with optional fault injection and crash simulation.
#include "engine/io/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Wraps the POSIX file calls so that tests can make them fail, cut them short or simulate a crash.
// Each wrapper first asks injected_failure, which counts the call and may refuse it, and then
// makes the real call. While tracking is on, writes and size changes first leave an UndoRecord,
// which a successful fio_fsync of that file drops again. fio_crash and fio_crash_torn use the
// records left over to take files back to an earlier or a mixed state. Counters, records and paths
// live in one shared FileIoState.
constexpr int kOps = static_cast<int>(FileIoOp::count_);

// One remembered overwrite: restoring old_bytes at offset and then the size old_size gives the
// file back as it was before the write.
struct UndoRecord {
    dev_t dev;
    ino_t ino;
    off_t offset;
    // Only the part that lay inside the file: a write of 50 bytes at offset 80 of a 100-byte file
    // saves 20 bytes here, with count 50 and old_size 100.
    std::vector<unsigned char> old_bytes;
    off_t old_size;
    size_t count = 0;  // bytes the write covered (for a truncation: the bytes it cut)
};

// Device and inode together identify a file whatever name or descriptor reached it, so records of
// several descriptors on one file belong together.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

// A countdown of 0 means not armed. The undo list must stay in the order of the writes, because
// both crash functions walk back through it.
struct FileIoState {
    uint64_t calls[kOps] = {};
    int fail_countdown[kOps] = {};
    int fail_errno[kOps] = {};
    int short_countdown[kOps] = {};
    bool tracking = false;
    std::vector<UndoRecord> undo;
    std::map<FileId, std::string> paths;  // last known path of every tracked file
    // Files created while tracking whose folder was not synced since: {path, folder}.
    std::vector<std::pair<std::string, std::string>> created;
};

// Kept outside FileIoState, so fio_reset_faults leaves the hook installed.
FileIoHook op_hook = nullptr;

// The folder part of a path ("." for a bare name).
std::string folder_of(const char* path) {
    const std::string p = path;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    // Without this case the root folder would come out as an empty string: "/x" has its slash at
    // 0.
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

FileIoState& io_state() {
    static FileIoState state;
    return state;
}

// Counts the call and tells whether an armed failure hits it (errno is then set).
bool injected_failure(FileIoOp op) {
    if (op_hook != nullptr) op_hook(op);
    FileIoState& s = io_state();
    const int kinds[2] = {static_cast<int>(op), static_cast<int>(FileIoOp::any)};
    s.calls[kinds[0]]++;
    s.calls[kinds[1]]++;
    // Each call counts for its own kind and for FileIoOp::any. A countdown of 3 reaches 0 on the
    // third call, fails that one, and then stays at 0, so an armed failure strikes once.
    for (int k : kinds) {
        if (s.fail_countdown[k] > 0 && --s.fail_countdown[k] == 0) {
            errno = s.fail_errno[k];
            return true;
        }
    }
    return false;
}

// Halves the transfer on the armed call: 300 bytes become 150, and 1 byte becomes 0. Only the
// countdown of op itself is looked at, not that of FileIoOp::any.
size_t maybe_short(FileIoOp op, size_t count) {
    FileIoState& s = io_state();
    int k = static_cast<int>(op);
    if (s.short_countdown[k] > 0 && --s.short_countdown[k] == 0 && count > 0) return count / 2;
    return count;
}

bool file_id_of(int fd, FileId* id, off_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    if (size) *size = st.st_size;
    return true;
}

// Remembers what a write of count bytes at offset is about to overwrite.
void remember_overwrite(int fd, off_t offset, size_t count) {
    FileIoState& s = io_state();
    if (!s.tracking) return;
    FileId id;
    off_t size = 0;
    if (!file_id_of(fd, &id, &size)) return;
    if (s.paths.find(id) == s.paths.end()) {
        // Opened before tracking began: find its name through the descriptor.
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        char target[4096];
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        // readlink does not terminate its result, so the length comes from n.
        if (n > 0) s.paths[id] = std::string(target, static_cast<size_t>(n));
    }
    UndoRecord rec{id.dev, id.ino, offset, {}, size, count};
    // Bytes past the old end have no earlier content; going back to old_size removes them. A write
    // at or after the end therefore saves no bytes.
    if (offset < size) {
        size_t keep =
            static_cast<size_t>(std::min<off_t>(size - offset, static_cast<off_t>(count)));
        rec.old_bytes.resize(keep);
        ssize_t got = ::pread(fd, rec.old_bytes.data(), keep, offset);
        // Keeps only what was really read, so that a failed or short read does not bring back
        // made-up zeros.
        rec.old_bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    s.undo.push_back(std::move(rec));
}

void note_path(int fd, const char* path) {
    FileIoState& s = io_state();
    if (!s.tracking || path == nullptr) return;
    FileId id;
    if (file_id_of(fd, &id, nullptr)) s.paths[id] = path;
}

}  // namespace

int fio_open(const char* path, int flags, mode_t mode) {
    if (injected_failure(FileIoOp::open)) return -1;
    FileIoState& s = io_state();
    struct stat before;
    // Must be asked before the open, which would itself make the file exist. The path is stored as
    // given, so a relative one must still lead to the same file when a crash is simulated.
    const bool creating =
        s.tracking && path != nullptr && (flags & O_CREAT) && ::stat(path, &before) != 0;
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) note_path(fd, path);
    if (fd >= 0 && creating) s.created.emplace_back(path, folder_of(path));
    return fd;
}

ssize_t fio_read(int fd, void* buf, size_t count) {
    if (injected_failure(FileIoOp::read)) return -1;
    return ::read(fd, buf, maybe_short(FileIoOp::read, count));
}

ssize_t fio_write(int fd, const void* buf, size_t count) {
    if (injected_failure(FileIoOp::write)) return -1;
    count = maybe_short(FileIoOp::write, count);
    if (io_state().tracking) {
        off_t pos = ::lseek(fd, 0, SEEK_CUR);
        int fl = ::fcntl(fd, F_GETFL);
        // With O_APPEND the kernel writes at the end of the file whatever the current position is,
        // so the record must take the size as its offset.
        if (fl >= 0 && (fl & O_APPEND)) {
            struct stat st;
            if (::fstat(fd, &st) == 0) pos = st.st_size;
        }
        if (pos >= 0) remember_overwrite(fd, pos, count);
    }
    return ::write(fd, buf, count);
}

ssize_t fio_pread(int fd, void* buf, size_t count, off_t offset) {
    if (injected_failure(FileIoOp::read)) return -1;
    return ::pread(fd, buf, maybe_short(FileIoOp::read, count), offset);
}

namespace {

// The first `want` bytes of the buffers iov[0..iovcnt): an injected short transfer's buffers.
std::vector<struct iovec> cut_iovecs(const struct iovec* iov, int iovcnt, size_t want) {
    std::vector<struct iovec> cut;
    for (int i = 0; i < iovcnt && want > 0; ++i) {
        const size_t len = std::min(want, iov[i].iov_len);
        cut.push_back(iovec{iov[i].iov_base, len});
        want -= len;
    }
    return cut;
}

}  // namespace

ssize_t fio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    if (injected_failure(FileIoOp::read)) return -1;
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    const size_t want = maybe_short(FileIoOp::read, total);
    if (want == total) return ::preadv(fd, iov, iovcnt, offset);
    // A short transfer: the same read, cut to `want` bytes.
    const std::vector<struct iovec> cut = cut_iovecs(iov, iovcnt, want);
    // Reached when a total of 1 byte is halved to 0, which leaves no buffer to pass on.
    if (cut.empty()) return 0;
    return ::preadv(fd, cut.data(), static_cast<int>(cut.size()), offset);
}

ssize_t fio_pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (injected_failure(FileIoOp::write)) return -1;
    count = maybe_short(FileIoOp::write, count);
    remember_overwrite(fd, offset, count);
    return ::pwrite(fd, buf, count, offset);
}

ssize_t fio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    if (injected_failure(FileIoOp::write)) return -1;
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    const size_t want = maybe_short(FileIoOp::write, total);
    // Records want, not total, so that the record covers just the bytes the cut write will touch.
    remember_overwrite(fd, offset, want);
    if (want == total) return ::pwritev(fd, iov, iovcnt, offset);
    // A short transfer: the same write, cut to `want` bytes.
    const std::vector<struct iovec> cut = cut_iovecs(iov, iovcnt, want);
    if (cut.empty()) return 0;
    return ::pwritev(fd, cut.data(), static_cast<int>(cut.size()), offset);
}

off_t fio_lseek(int fd, off_t offset, int whence) {
    if (injected_failure(FileIoOp::lseek)) return -1;
    return ::lseek(fd, offset, whence);
}

int fio_fsync(int fd) {
    if (injected_failure(FileIoOp::fsync)) return -1;
    int rc = ::fsync(fd);
    FileIoState& s = io_state();
    // Synced data survives a crash, so its records go. They must stay after a failed sync. Records
    // of other files are untouched, and so is the created list, which only a folder sync settles.
    if (rc == 0 && s.tracking) {
        FileId id;
        if (file_id_of(fd, &id, nullptr)) {
            std::erase_if(s.undo,
                          [&](const UndoRecord& r) { return r.dev == id.dev && r.ino == id.ino; });
        }
    }
    return rc;
}

// Takes the path of a file and syncs the folder that holds it, which makes the file's directory
// entry durable. Folders are matched as text, so an entry is cleared only if its path was spelled
// with the same folder.
int fio_fsync_dir(const char* path) {
    if (injected_failure(FileIoOp::fsync)) return -1;
    const std::string folder = folder_of(path);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    const int rc = ::fsync(fd);
    // close may overwrite errno, which has to describe the fsync.
    const int saved = errno;
    ::close(fd);
    FileIoState& s = io_state();
    if (rc == 0) std::erase_if(s.created, [&](const auto& c) { return c.second == folder; });
    errno = saved;
    return rc;
}

int fio_ftruncate(int fd, off_t length) {
    if (injected_failure(FileIoOp::ftruncate)) return -1;
    FileIoState& s = io_state();
    if (s.tracking) {
        FileId id;
        off_t size = 0;
        if (file_id_of(fd, &id, &size)) {
            // Shrinking loses the tail, so it is saved: cutting 1000 bytes to 600 records 400
            // bytes at offset 600. Growing overwrites nothing and needs only the old size, hence
            // the count of 0.
            if (length < size) {
                remember_overwrite(fd, length, static_cast<size_t>(size - length));
            } else {
                remember_overwrite(fd, size, 0);
            }
        }
    }
    return ::ftruncate(fd, length);
}

int fio_fallocate(int fd, off_t offset, off_t length) {
    if (injected_failure(FileIoOp::write)) return -1;
    // Allocation leaves existing bytes alone and can only lengthen the file, so a record with the
    // old size is enough.
    remember_overwrite(fd, offset, 0);
    const int err = ::posix_fallocate(fd, offset, length);
    if (err == 0) return 0;
    // posix_fallocate returns its error code and does not set errno, so it is turned into the
    // usual -1 with errno here.
    errno = err;
    return -1;
}

int fio_fstat(int fd, struct stat* st) {
    if (injected_failure(FileIoOp::stat)) return -1;
    return ::fstat(fd, st);
}

int fio_stat(const char* path, struct stat* st) {
    if (injected_failure(FileIoOp::stat)) return -1;
    return ::stat(path, st);
}

int fio_rename(const char* from, const char* to) {
    if (injected_failure(FileIoOp::rename)) return -1;
    int rc = ::rename(from, to);
    FileIoState& s = io_state();
    if (rc == 0 && s.tracking) {
        // The records name a file by device and inode, but a crash reopens it by path, so the path
        // has to follow the rename. An unsynced creation moves likewise to its new name and
        // folder.
        for (auto& [id, path] : s.paths) {
            if (path == from) path = to;
        }
        for (auto& c : s.created)
            if (c.first == from) c = {to, folder_of(to)};
    }
    return rc;
}

int fio_unlink(const char* path) {
    if (injected_failure(FileIoOp::unlink)) return -1;
    const int rc = ::unlink(path);
    FileIoState& s = io_state();
    // Forgets the creation, or a torn crash could later delete another file that has taken the
    // same name.
    if (rc == 0) std::erase_if(s.created, [&](const auto& c) { return c.first == path; });
    return rc;
}

int fio_close(int fd) {
    if (injected_failure(FileIoOp::close)) return -1;
    return ::close(fd);
}

int fio_lockf(int fd, int cmd, off_t length) {
    if (injected_failure(FileIoOp::lockf)) return -1;
    return ::lockf(fd, cmd, length);
}

int fio_fcntl_lock(int fd, int cmd, struct flock* lock) {
    if (injected_failure(FileIoOp::record_lock)) return -1;
    return ::fcntl(fd, cmd, lock);
}

// Reports an injected failure as mmap does, with MAP_FAILED and not null. Mapping and unmapping
// share one kind, so both use up the same countdown.
void* fio_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    if (injected_failure(FileIoOp::map)) return MAP_FAILED;
    return ::mmap(address, length, protection, flags, fd, offset);
}

int fio_munmap(void* address, size_t length) {
    if (injected_failure(FileIoOp::map)) return -1;
    return ::munmap(address, length);
}

// Repeats until count bytes are in or a read returns 0, so a result below count means the end of
// the file. An error gives -1 even after some bytes arrived. Every round goes through fio_pread
// and counts as a call of its own.
ssize_t fio_pread_full(int fd, void* buf, size_t count, off_t offset) {
    size_t done = 0;
    auto* p = static_cast<unsigned char*>(buf);
    while (done < count) {
        ssize_t n = fio_pread(fd, p + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Differs from the read in its error case: once some bytes are written it returns their number, so
// callers must compare the result with count and not just test for -1.
ssize_t fio_pwrite_full(int fd, const void* buf, size_t count, off_t offset) {
    size_t done = 0;
    const auto* p = static_cast<const unsigned char*>(buf);
    while (done < count) {
        ssize_t n = fio_pwrite(fd, p + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t fio_pwritev_full(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) total += iov[i].iov_len;
    // What is left after a short transfer: the rest of the buffer it stopped in, then the
    // buffers after it.
    std::vector<struct iovec> rest(iov, iov + iovcnt);
    int first = 0;
    size_t done = 0;
    // Empty buffers are skipped so that first stands on one with bytes left.
    while (done < total) {
        while (first < iovcnt && rest[static_cast<size_t>(first)].iov_len == 0) ++first;
        if (first == iovcnt) break;
        ssize_t n =
            fio_pwritev(fd, rest.data() + first, iovcnt - first, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
        size_t left = static_cast<size_t>(n);
        // Uses up the n bytes just written buffer by buffer. With buffers of 100 and 200 bytes and
        // n 150, the first is finished, the second moves on by 50 with 150 left, and first becomes
        // 1. This changes rest, never the caller's array.
        while (left > 0 && first < iovcnt) {
            struct iovec& v = rest[static_cast<size_t>(first)];
            const size_t take = std::min(left, v.iov_len);
            v.iov_base = static_cast<unsigned char*>(v.iov_base) + take;
            v.iov_len -= take;
            left -= take;
            if (v.iov_len == 0) ++first;
        }
    }
    return static_cast<ssize_t>(done);
}

// n counts from now on: 1 hits the next call of that kind, and 0 disarms it. Arming again replaces
// the earlier setting.
void fio_fail_nth(FileIoOp op, int n, int err) {
    FileIoState& s = io_state();
    s.fail_countdown[static_cast<int>(op)] = n;
    s.fail_errno[static_cast<int>(op)] = err;
}

void fio_short_nth(FileIoOp op, int n) {
    io_state().short_countdown[static_cast<int>(op)] = n;
}

void fio_reset_faults() {
    FileIoState& s = io_state();
    // Replaces the whole state, so this also ends tracking and drops the undo records, not just
    // the armed faults and counters.
    s = FileIoState{};
}

uint64_t fio_calls(FileIoOp op) {
    return io_state().calls[static_cast<int>(op)];
}

// Turning it off discards what was recorded, so a later crash changes nothing. Turning it on again
// while it is on keeps the records.
void fio_track_unsynced(bool on) {
    FileIoState& s = io_state();
    s.tracking = on;
    if (!on) {
        s.undo.clear();
        s.paths.clear();
        s.created.clear();
    }
}

// Takes each file with records back to its last successful fsync. Files created since then are not
// removed, only returned to their earlier size. It works through descriptors of its own and leaves
// the caller's open.
void fio_crash() {
    FileIoState& s = io_state();
    // Newest first, so that every byte ends up as it was before its oldest unsynced write.
    for (auto it = s.undo.rbegin(); it != s.undo.rend(); ++it) {
        auto path = s.paths.find(FileId{it->dev, it->ino});
        if (path == s.paths.end()) continue;
        int fd = ::open(path->second.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (!it->old_bytes.empty()) {
            ssize_t n = ::pwrite(fd, it->old_bytes.data(), it->old_bytes.size(), it->offset);
            (void)n;
        }
        // Follows the write because that may have lengthened the file. Afterwards the next older
        // record finds the size that its own write left behind.
        if (::ftruncate(fd, it->old_size) != 0) {
            // The file stays longer than it was; the pages beyond hold what the write left.
        }
        ::close(fd);
    }
    s.undo.clear();
    s.paths.clear();
    s.created.clear();
    s.tracking = false;
}

void fio_set_op_hook(FileIoHook hook) {
    op_hook = hook;
}

namespace {

// A SplitMix64 step: it advances the state and returns a mixed value, so one seed gives one fixed
// sequence of draws.
uint64_t next_random(uint64_t* state) {
    uint64_t x = (*state += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

constexpr off_t kSector = 512;

// One file's torn state: its content at the last fsync, with each sector written since then
// taken from a random one of its versions and the length a random one of its lengths.
void tear_file(const std::string& path, const std::vector<const UndoRecord*>& recs, uint64_t* rng) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    std::vector<unsigned char> content(static_cast<size_t>(st.st_size));
    if (!content.empty() && ::pread(fd, content.data(), content.size(), 0) < 0) {
        ::close(fd);
        return;
    }
    const size_t n = recs.size();
    // Versions of each touched sector: 0 (synced) and every write that touched it.
    std::map<off_t, std::vector<size_t>> versions;
    for (size_t k = 1; k <= n; ++k) {
        const UndoRecord& r = *recs[k - 1];
        // A count of 0, as from growing a file, still claims the sector at its offset. A write of
        // 100 bytes at 500 ends at 600 and so touches sectors 0 and 1.
        const off_t end = r.offset + static_cast<off_t>(std::max<size_t>(r.count, 1));
        for (off_t sec = r.offset / kSector; sec * kSector < end; ++sec) {
            auto& v = versions[sec];
            // A sector touched by writes 1 and 3 gets the list 0, 1, 3, so untouched states in
            // between do not weigh in the draw.
            if (v.empty()) v.push_back(0);
            if (v.back() != k) v.push_back(k);
        }
    }
    std::map<off_t, size_t> chosen;
    for (const auto& [sec, v] : versions) chosen[sec] = v[next_random(rng) % v.size()];
    // The length: one of the lengths the file had since its last fsync.
    std::vector<off_t> sizes(n + 1);
    sizes[n] = st.st_size;
    // sizes[k] is the length after write k, which is also the old_size that the next record saw.
    for (size_t k = n; k >= 1; --k) sizes[k - 1] = recs[k - 1]->old_size;
    const off_t length = sizes[next_random(rng) % sizes.size()];
    std::map<off_t, std::vector<unsigned char>> kept;
    auto snapshot = [&](off_t sec) {
        // Zeros stand for whatever part of the sector lies past the end of that version.
        std::vector<unsigned char> b(static_cast<size_t>(kSector), 0);
        const off_t at = sec * kSector;
        if (at < static_cast<off_t>(content.size()))
            std::copy(content.begin() + at,
                      content.begin() + std::min<off_t>(at + kSector, content.size()), b.begin());
        kept[sec] = std::move(b);
    };
    for (size_t k = n; k >= 1; --k) {
        // At this point content is version k, so its sectors must be taken before write k is
        // undone. Sectors that drew 0 are never picked up and keep what remains after the last
        // undo.
        for (const auto& [sec, v] : chosen)
            if (v == k) snapshot(sec);
        const UndoRecord& r = *recs[k - 1];
        const size_t need = static_cast<size_t>(r.offset) + r.old_bytes.size();
        // After a truncation content is shorter than the saved tail, so it has to grow before the
        // copy. The resize to old_size then completes version k - 1.
        if (content.size() < need) content.resize(need, 0);
        std::copy(r.old_bytes.begin(), r.old_bytes.end(), content.begin() + r.offset);
        content.resize(static_cast<size_t>(r.old_size), 0);
    }
    content.resize(static_cast<size_t>(length), 0);
    for (const auto& [sec, b] : kept) {
        const off_t at = sec * kSector;
        // Stops at the drawn length, so a kept sector cannot write past the end of content.
        for (off_t i = 0; i < kSector && at + i < length; ++i)
            content[static_cast<size_t>(at + i)] = b[static_cast<size_t>(i)];
    }
    if (!content.empty()) {
        ssize_t w = ::pwrite(fd, content.data(), content.size(), 0);
        (void)w;
    }
    if (::ftruncate(fd, length) != 0) {
        // Left longer: the bytes beyond are those the last writes left.
    }
    ::close(fd);
}

}  // namespace

void fio_crash_torn(uint64_t seed, bool drop_creations) {
    FileIoState& s = io_state();
    uint64_t rng = seed;
    // Grouping keeps the write order within each file, as tear_file needs. The pointers lead into
    // s.undo, which must not change until all files are done.
    std::map<FileId, std::vector<const UndoRecord*>> by_file;
    for (const UndoRecord& r : s.undo) by_file[FileId{r.dev, r.ino}].push_back(&r);
    for (const auto& [id, recs] : by_file) {
        auto path = s.paths.find(id);
        if (path != s.paths.end()) tear_file(path->second, recs, &rng);
    }
    // Models a lost directory entry: a file whose folder was not synced after its creation
    // disappears, even if its own data was synced.
    if (drop_creations)
        for (const auto& c : s.created) (void)::unlink(c.first.c_str());
    s.undo.clear();
    s.paths.clear();
    s.created.clear();
    s.tracking = false;
}
