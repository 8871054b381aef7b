// The file-I/O seam of the engine.
//
// Every system call the engine makes on a file goes through these functions, so that tests can
// make any of them fail and can simulate a crash. In normal operation each function is the
// plain POSIX call with the same arguments and the same return and errno conventions (the
// callers keep reporting through dberr_code exactly as before).
//
// Fault injection (tests only; off unless armed):
//   fio_fail_nth(op, n, err)  the n-th next call (1 = the very next) of kind op fails with errno
//                             err and does nothing. FileIoOp::any counts every call.
//   fio_short_nth(op, n)      the n-th next read or write transfers only half of what was asked
//                             (at least 0 bytes, less than asked) and returns that count.
//   fio_reset_faults()        disarms everything, stops crash tracking and forgets the counts.
//   fio_calls(op)             number of calls of kind op since the last reset.
//
// Crash simulation:
//   fio_track_unsynced(true)  from now on every write remembers the bytes it overwrote (and the
//                             file's size before it) until the file is fsync'ed.
//   fio_crash()               undoes, newest first, every write not yet covered by an fsync of
//                             its file, as if the machine had lost power; stops tracking.
//   fio_crash_torn(seed, drop_creations)
//                             a harsher power loss: per 512-byte sector of every file written
//                             since its last fsync, a random one of the sector's versions since
//                             then survives (the synced one, the newest or one between), and the
//                             file's length is a random one of its lengths since then; with
//                             drop_creations every file created while tracking and not followed
//                             by an fsync of its folder (fio_fsync_dir) disappears. Stops
//                             tracking.
//   fio_set_op_hook(hook)     calls hook(op) before every call of the seam (crash tests stop the
//                             process at a chosen I/O step); nullptr removes it.
// Tracking follows files by (device, inode), so a file written through several descriptors,
// or closed before the crash, is still restored through its last known path.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

enum class FileIoOp : int {
    any = 0,
    open,
    read,
    write,
    fsync,
    ftruncate,
    rename,
    unlink,
    close,
    stat,
    lseek,
    lockf,
    record_lock,  // fcntl F_SETLK / F_SETLKW / F_GETLK
    map,          // mmap and munmap
    count_        // number of kinds, not a kind
};

// open(2); the descriptor gets close-on-exec when it is 3 or more (see open_b for the engine's
// policy on failures of that step).
int fio_open(const char* path, int flags, mode_t mode);
ssize_t fio_read(int fd, void* buf, size_t count);
ssize_t fio_write(int fd, const void* buf, size_t count);
ssize_t fio_pread(int fd, void* buf, size_t count, off_t offset);
// preadv(2): one read at offset into the buffers of iov in turn (a read for fault injection; a
// short one fills the buffers in order up to half of the bytes asked).
ssize_t fio_preadv(int fd, const struct iovec* iov, int iovcnt, off_t offset);
ssize_t fio_pwrite(int fd, const void* buf, size_t count, off_t offset);
// pwritev(2): one write at offset of the buffers of iov in turn (a write for fault injection; a
// short one writes the buffers in order up to half of the bytes asked).
ssize_t fio_pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset);
off_t fio_lseek(int fd, off_t offset, int whence);
int fio_fsync(int fd);
// Syncs the folder that holds path, so that a file created (or renamed) there keeps its name
// after a power loss. 0 or -1 with errno.
int fio_fsync_dir(const char* path);
int fio_ftruncate(int fd, off_t length);
// Makes the file hold at least offset + length bytes, the new ones zero and their blocks
// allocated (posix_fallocate): -1 with errno on failure (EOPNOTSUPP where the file system
// cannot, ENOSPC when the disk is full). Failures injected as writes.
int fio_fallocate(int fd, off_t offset, off_t length);
int fio_fstat(int fd, struct stat* st);
int fio_stat(const char* path, struct stat* st);
int fio_rename(const char* from, const char* to);
int fio_unlink(const char* path);
int fio_close(int fd);
int fio_lockf(int fd, int cmd, off_t length);
// fcntl(2) with a record lock command (F_SETLK, F_SETLKW, F_GETLK) and its struct flock.
int fio_fcntl_lock(int fd, int cmd, struct flock* lock);
// mmap(2) of a file and munmap(2); a failed fio_mmap returns MAP_FAILED.
void* fio_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int fio_munmap(void* address, size_t length);

// Reads exactly count bytes at offset, retrying short transfers and EINTR. Returns the number
// of bytes read (less than count only at end of file) or -1 on error.
ssize_t fio_pread_full(int fd, void* buf, size_t count, off_t offset);
// Writes exactly count bytes at offset, retrying short transfers and EINTR. Returns count, a
// smaller number when the device refuses more (no space), or -1 on error.
ssize_t fio_pwrite_full(int fd, const void* buf, size_t count, off_t offset);
// Writes the buffers of iov (at most IOV_MAX of them) one after the other from offset on, as
// fio_pwrite_full does one buffer: count on success, fewer bytes when the device refuses more,
// -1 on error. The iov array is not changed.
ssize_t fio_pwritev_full(int fd, const struct iovec* iov, int iovcnt, off_t offset);

// ---- test controls ----
void fio_fail_nth(FileIoOp op, int n, int err);
void fio_short_nth(FileIoOp op, int n);
void fio_reset_faults();
uint64_t fio_calls(FileIoOp op);
void fio_track_unsynced(bool on);
void fio_crash();
void fio_crash_torn(uint64_t seed, bool drop_creations);
using FileIoHook = void (*)(FileIoOp op);
void fio_set_op_hook(FileIoHook hook);
