// Reading and writing the pages of the database files: the open-file list with its clock, page
// reads (a fresh page extends its file), page writes home, flushing and syncing, file statistics.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/io/bytes.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/store/page_cache_internal.h"

using namespace page_cache_internal;

namespace page_cache_internal {

int after_io(int fno) {
    if (g.dboptions & CLOSEFILES) return dio_close(fno);
    return 0;
}

int ensure_open(int fno) {
    if (g.file_table[fno].status == FILE_OPEN && g.file_table[fno].desc >= 0) {
        mark_referenced(fno);
        return 0;
    }
    return dio_open(fno);
}

// ---- file extension -------------------------------------------------------------------------
// A page that did not exist when page 0 was read (fresh_page) is given out as zeros without being
// read, when this process alone writes the file (exclusive open, no transaction): the file is
// extended ahead in steps of a few MB (posix_fallocate, so that a full disk shows at once), not a
// page at a time, and what was allocated beyond the pages in use is cut off again at the flush
// or close. Elsewhere (shared opens, transactions, scans, a file system that cannot allocate) a
// fresh page is read and extended page by page as before.

constexpr int64_t kExtendStep = int64_t{4} << 20;  // bytes; at least, or an eighth of the file

PageCacheState::FileExtent* extent_of(int fno) {
    if (fno < 0) return nullptr;
    if (pc.extents.size() <= static_cast<size_t>(fno))
        pc.extents.resize(static_cast<size_t>(fno) + 1);
    return &pc.extents[static_cast<size_t>(fno)];
}

bool may_extend_ahead(int fno) {
    return !pc.scanning && !file_read_only(fno) && !shared_open() && !trans_active() && !g.ov_mode;
}

bool page_used(const PageCacheState::FileExtent& x, int64_t page) {
    if (page < x.first_new) return true;
    const uint64_t bit = static_cast<uint64_t>(page - x.first_new);
    return bit / 64 < x.used.size() && ((x.used[bit / 64] >> (bit % 64)) & 1) != 0;
}

void mark_used(PageCacheState::FileExtent& x, int64_t page) {
    if (page < x.first_new) return;
    const uint64_t bit = static_cast<uint64_t>(page - x.first_new);
    if (bit / 64 >= x.used.size()) x.used.resize(bit / 64 + 1 + x.used.size() / 2, 0);
    x.used[bit / 64] |= uint64_t{1} << (bit % 64);
}

// Page `page` of fno was written (or read whole): it is in use.
void note_in_use(int fno, int64_t page) {
    if (static_cast<size_t>(fno) >= pc.extents.size()) return;
    PageCacheState::FileExtent& x = pc.extents[static_cast<size_t>(fno)];
    if (x.file_end < 0) return;
    const int64_t end = (page + 1) * g.file_table[fno].page_size;
    mark_used(x, page);
    if (end > x.needed) x.needed = end;
    if (end > x.file_end) x.file_end = end;
}

// Gives out fresh page `page` of fno as zeros when it lies past every page in use: *done true.
// *done false: the page is read as usual.
int fresh_ahead(int fno, int64_t page, unsigned char* buffer, bool* done) {
    *done = false;
    FileEntry& f = g.file_table[fno];
    PageCacheState::FileExtent* x = extent_of(fno);
    const int64_t size = f.page_size;
    if (x->file_end < 0) {
        struct stat st {};
        if (fio_fstat(f.desc, &st) != 0) return 0;  // the usual read reports what is wrong
        x->file_end = static_cast<int64_t>(st.st_size);
        x->needed = x->file_end;
        x->first_new = (x->file_end + size - 1) / size;
        x->used.clear();
    }
    const int64_t start = page * size;
    const int64_t end = start + size;
    if (page_used(*x, page)) return 0;  // may hold data written earlier
    if (x->file_end < 0) return 0;
    if (end > x->file_end) {
        int64_t want = x->file_end + std::max(kExtendStep, x->file_end / 8);
        want = std::max(end, want - want % size);
        if (fio_fallocate(f.desc, static_cast<off_t>(x->file_end),
                          static_cast<off_t>(want - x->file_end)) != 0) {
            x->file_end = -1;  // found again at the next fresh page
            return 0;          // extended page by page, which reports a full disk
        }
        x->file_end = want;
    }
    std::memset(buffer, 0, static_cast<size_t>(size));
    mark_used(*x, page);
    if (end > x->needed) x->needed = end;
    f.flags |= FILE_WRITTEN;
    *done = true;
    return 0;
}

// Cuts off the zero bytes allocated ahead of the pages in use of fno.
int trim_extent(int fno) {
    if (static_cast<size_t>(fno) >= pc.extents.size()) return 0;
    PageCacheState::FileExtent& x = pc.extents[static_cast<size_t>(fno)];
    if (x.file_end < 0 || x.file_end <= x.needed) return 0;
    const FileEntry& f = g.file_table[fno];
    if (f.status != FILE_OPEN || f.desc < 0) return 0;
    if (fio_ftruncate(f.desc, static_cast<off_t>(x.needed)) != 0)
        return dberr_code(DBE_WRITE, 56, "%s: %s", f.name, std::strerror(errno));
    x.file_end = x.needed;
    return 0;
}

// Writes page entry i of the data table to its own file (dio_out).
int dio_out(int i) {
    PageEntry& e = pc.data.pages[i];
    LookupEntry& l = pc.data.lookups[i];
    int fno = l.file;
    if (file_read_only(fno)) return refuse_read_only(47);
    FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) return db_status;
    put_le32(e.buff, now32());
    // A page a transaction writes home before its commit point is journalled as it goes.
    if (trans_active() && !g.trcommit &&
        journal_page_image(fno, l.pageno, e.buff, f.page_size) != 0)
        return db_status;
    off_t offset = static_cast<off_t>(l.pageno) * f.page_size;
    ssize_t n = fio_pwrite_full(f.desc, e.buff, static_cast<size_t>(f.page_size), offset);
    if (n < 0) {
        return dberr_code(DBE_WRITE, 50, "page %lld of %s: %s", static_cast<long long>(l.pageno),
                          f.name, std::strerror(errno));
    }
    if (n != f.page_size) {
        return dberr_code(DBE_NO_SPACE, 50, "page %lld of %s", static_cast<long long>(l.pageno),
                          f.name);
    }
    f.flags |= FILE_WRITTEN;
    note_in_use(fno, l.pageno);
    int file = l.file;
    int64_t page = l.pageno;
    if (after_io(fno) != 0) return db_status;
    if (pc.callback != nullptr) pc.callback(pc.callback_handle, CACHE_EVENT_WRITE, file, page);
    return 0;
}

// Changed pages of one file that lie next to each other in it go out with one write, up to this
// many (128 KB of 4 KB pages): the clock and the flush would otherwise write a load's pages,
// appended in order, one pwrite at a time.
constexpr int kWriteRunPages = 32;

// Whether the changed pages of fno may be written in runs: outside transactions (whose pages
// are journalled one by one), in an exclusive open of a writable file, with files kept open.
bool may_write_runs(int fno) {
    return !trans_active() && !shared_open() && !g.ov_mode && !(g.dboptions & CLOSEFILES) &&
           !file_read_only(fno);
}

// The entry of the data table that joins a run of writes as page `page` of fno: cached,
// changed, not held and not saved in the overflow file; -1 when there is none.
int run_member(int fno, int64_t page) {
    if (page < 1) return -1;
    const int k = cached_entry(fno, page);
    if (k < 0) return -1;
    const PageEntry& e = pc.data.pages[k];
    return e.modified && e.holdcnt == 0 && e.ovfloc == 0 ? k : -1;
}

// Writes page entry i of the data table home as dio_out does, together with the changed pages
// of the same file cached before and after it, as far as they follow one another without a
// gap (up to kWriteRunPages in all), with one pwritev. Entry i stays marked changed (the caller
// clears it, as after dio_out); every other page written is clean. Where runs are not allowed
// (may_write_runs) it is dio_out.
int dio_out_run(int i) {
    const LookupEntry& l = pc.data.lookups[i];
    const int fno = l.file;
    if (!may_write_runs(fno)) return dio_out(i);
    const int64_t page = l.pageno;
    int before[kWriteRunPages];
    int nbefore = 0;
    while (nbefore + 1 < kWriteRunPages) {
        const int k = run_member(fno, page - 1 - nbefore);
        if (k < 0) break;
        before[nbefore++] = k;
    }
    int run[kWriteRunPages];
    int count = 0;
    for (int k = nbefore - 1; k >= 0; --k) run[count++] = before[k];
    run[count++] = i;
    while (count < kWriteRunPages) {
        const int k = run_member(fno, page + 1 + (count - 1 - nbefore));
        if (k < 0) break;
        run[count++] = k;
    }
    if (count == 1) return dio_out(i);
    FileEntry& f = g.file_table[fno];
    if (ensure_open(fno) != 0) return db_status;
    const int64_t first = page - nbefore;
    const uint32_t now = now32();
    struct iovec iov[kWriteRunPages];
    for (int k = 0; k < count; ++k) {
        unsigned char* buffer = pc.data.pages[run[k]].buff;
        put_le32(buffer, now);
        iov[k] = iovec{buffer, static_cast<size_t>(f.page_size)};
    }
    const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(f.page_size);
    const off_t offset = static_cast<off_t>(first) * f.page_size;
    ssize_t n = fio_pwritev_full(f.desc, iov, count, offset);
    if (n < 0) {
        return dberr_code(DBE_WRITE, 50, "pages %lld-%lld of %s: %s", static_cast<long long>(first),
                          static_cast<long long>(first + count - 1), f.name, std::strerror(errno));
    }
    if (static_cast<size_t>(n) != bytes) {
        return dberr_code(DBE_NO_SPACE, 50, "pages %lld-%lld of %s", static_cast<long long>(first),
                          static_cast<long long>(first + count - 1), f.name);
    }
    f.flags |= FILE_WRITTEN;
    for (int k = 0; k < count; ++k) {
        note_in_use(fno, first + k);
        if (run[k] != i) clear_modified(pc.data.pages[run[k]]);
    }
    if (after_io(fno) != 0) return db_status;
    if (pc.callback != nullptr) {
        for (int k = 0; k < count; ++k)
            pc.callback(pc.callback_handle, CACHE_EVENT_WRITE, fno, first + k);
    }
    return 0;
}

// Whether page `page` of file fno holds only slots (data file) or is a node (key file) that were
// allocated after page 0 was read: the only pages that may not exist in the file yet. In a sound
// file every page with an older slot or node exists.
bool fresh_page(int fno, int64_t page) {
    const FileEntry& f = g.file_table[fno];
    if (g.pgzero == nullptr || fno >= pc.files_sized || page < 1) return false;
    const PageZeroEntry& z = g.pgzero[fno];
    if (z.next == 0 || z.read_next < 1) return false;  // page 0 not read: nothing allocated
    const int64_t first = f.type == KEY_FILE ? page : (page - 1) * f.slots + 1;
    return first >= z.read_next && first < z.next;
}

// Reads page `page` of file fno into buffer (page size bytes). A page beyond the end of the file
// is an error (the file was cut short), except a fresh page of a writable file (fresh_page),
// which is zero and extends the file.
int read_page(int fno, int64_t page, unsigned char* buffer) {
    FileEntry& f = g.file_table[fno];
    if (page < 0 || page > max_page(f)) {
        return dberr_code(DBE_SEEK, 61, "page %lld of %s is out of range",
                          static_cast<long long>(page), f.name);
    }
    if (ensure_open(fno) != 0) return db_status;
    if (may_extend_ahead(fno) && fresh_page(fno, page)) {
        bool done = false;
        if (fresh_ahead(fno, page, buffer, &done) != 0) return db_status;
        if (done) return after_io(fno);
    }
    const size_t size = static_cast<size_t>(f.page_size);
    const off_t start = static_cast<off_t>(page) * f.page_size;
    size_t got = 0;
    int einval = 0;
    while (got < size) {
        ssize_t n = fio_pread(f.desc, buffer + got, size - got, start + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EINVAL && einval++ < kEinvalRetries) continue;
            return dberr_code(DBE_SYSTEM, 61, "read of page %lld of %s: %s",
                              static_cast<long long>(page), f.name, std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < size) {
        if (file_read_only(fno) || !fresh_page(fno, page)) {
            struct stat st {};
            const long long length = fio_fstat(f.desc, &st) == 0 ? st.st_size : -1;
            return dberr_code(DBE_READ, 54,
                              "page %lld of %s lies beyond the end of the file (%lld bytes): "
                              "the file is damaged",
                              static_cast<long long>(page), f.name, length);
        }
        long block = 512;
        if (fsblock_size(f.desc, &block) != 0) return db_status;
        if (f.page_size < block) {
            off_t last = (start / block) * block + block - 1;
            if (last >= start + static_cast<off_t>(got)) {
                unsigned char zero = 0;
                ssize_t n = fio_pwrite(f.desc, &zero, 1, last);
                if (n < 0) return dberr_code(DBE_WRITE, 56, "%s: %s", f.name, std::strerror(errno));
                if (n != 1) return dberr_code(DBE_NO_SPACE, 57, "%s", f.name);
            }
        }
        std::memset(buffer + got, 0, size - got);
        ssize_t n = fio_pwrite_full(f.desc, buffer, size, start);
        if (n < 0) return dberr_code(DBE_WRITE, 59, "%s: %s", f.name, std::strerror(errno));
        if (static_cast<size_t>(n) != size) return dberr_code(DBE_NO_SPACE, 60, "%s", f.name);
        f.flags |= FILE_WRITTEN;
    }
    note_in_use(fno, page);
    return after_io(fno);
}

// Reads count consecutive pages of fno from page `first` on, page k into buffers[k], with one
// preadv. *whole is the number of pages read whole, from the first on: fewer than count at the
// end of the file (nothing is created or reported there; the caller reads what it still needs
// page by page). 0, or the status of a failed read (reported as read_page reports it).
int read_run(int fno, int64_t first, unsigned char* const* buffers, int count, int* whole) {
    *whole = 0;
    FileEntry& f = g.file_table[fno];
    if (count < 1 || count > kReadAheadPages || first < 0 || first + count - 1 > max_page(f)) {
        return dberr_code(DBE_SEEK, 61, "pages %lld-%lld of %s are out of range",
                          static_cast<long long>(first), static_cast<long long>(first + count - 1),
                          f.name);
    }
    if (ensure_open(fno) != 0) return db_status;
    const size_t size = static_cast<size_t>(f.page_size);
    struct iovec iov[kReadAheadPages];
    for (int k = 0; k < count; ++k) iov[k] = iovec{buffers[k], size};
    const off_t start = static_cast<off_t>(first) * f.page_size;
    ssize_t n;
    int einval = 0;
    while ((n = fio_preadv(f.desc, iov, count, start)) < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && einval++ < kEinvalRetries) continue;
        return dberr_code(DBE_SYSTEM, 61, "read of page %lld of %s: %s",
                          static_cast<long long>(first), f.name, std::strerror(errno));
    }
    *whole = static_cast<int>(static_cast<size_t>(n) / size);
    for (int k = 0; k < *whole; ++k) note_in_use(fno, first + k);
    return after_io(fno);
}

}  // namespace page_cache_internal

// ---- files ----------------------------------------------------------------------------------

int dio_open(int fno) {
    if (fno < 0 || fno > g.size_ft) return dberr_code(DBE_SYSTEM, 7, "file number %d", fno);
    FileEntry& f = g.file_table[fno];
    if (f.status == FILE_OPEN && f.desc >= 0) return 0;
    int limit = g.max_open_files > 0 ? g.max_open_files : 1;
    while (g.cnt_open_files >= limit && dio_closelru() == 1) {
    }
    int flags = (file_read_only(fno) ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    // A file of this process alone (the work files) was made by it: never reached through a link
    // planted under its name since.
    if (f.flags & PRIVATE_FILE) flags |= O_NOFOLLOW;
    int fd;
    while ((fd = fio_open(f.name, flags, 0666)) < 0) {
        int err = errno;
        if ((err == EMFILE || err == ENFILE) && dio_closelru() == 1) continue;
        return dberr_code(DBE_FILE_OPEN, 8, "%s: %s", f.name, std::strerror(err));
    }
    if (fd > INT16_MAX) {
        (void)fio_close(fd);
        return dberr_code(DBE_FILE_OPEN, 8, "%s: descriptor %d too high", f.name, fd);
    }
    if (g.open_slots == nullptr || fd > g.open_slot_list_size) {
        int old = g.open_slots == nullptr ? 0 : g.open_slot_list_size + 1;
        int want = g.open_slots == nullptr && fd < g.open_slot_list_size ? g.open_slot_list_size + 1
                                                                         : fd + 5;
        if (want < old) want = old;
        auto* list = static_cast<OpenFileSlot*>(
            std::realloc(g.open_slots, sizeof(OpenFileSlot) * static_cast<size_t>(want)));
        if (list == nullptr) {
            (void)fio_close(fd);
            return dberr_code(DBE_NO_MEMORY, 8, nullptr);
        }
        for (int i = old; i < want; ++i) list[i] = OpenFileSlot{-1, 0};
        g.open_slots = list;
        g.open_slot_list_size = want - 1;
    }
    g.open_slots[fd] = OpenFileSlot{fno, 1};
    f.desc = static_cast<int16_t>(fd);
    f.status = FILE_OPEN;
    g.cnt_open_files++;
    return 0;
}

int dio_close(int fno) {
    if (fno < 0 || fno > g.size_ft) return 0;
    FileEntry& f = g.file_table[fno];
    if (f.status != FILE_OPEN || f.desc < 0) return 0;
    int trimmed = 0;
    if (static_cast<size_t>(fno) < pc.extents.size()) {
        trimmed = trim_extent(fno);
        pc.extents[static_cast<size_t>(fno)].file_end = -1;  // found again after the next open
    }
    int fd = f.desc;
    f.status = FILE_CLOSED;
    f.desc = -1;
    if (g.open_slots != nullptr && fd <= g.open_slot_list_size)
        g.open_slots[fd] = OpenFileSlot{-1, 0};
    if (g.cnt_open_files > 0) g.cnt_open_files--;
    int status = 0;
    if (f.flags & FILE_WRITTEN) status = commit_file(fno, fd);
    if (fio_close(fd) != 0) {
        int err = errno;
        std::fprintf(stderr, "dio_close() of %s failed: %d\n", f.name, err);
        return dberr_code(DBE_WRITE, 9, nullptr);
    }
    return status != 0 ? status : trimmed;
}

int dio_closelru() {
    if (g.open_slots == nullptr || g.cnt_open_files <= 0) return 0;
    int len = g.open_slot_list_size + 1;
    if (g.open_slot_hand < 0 || g.open_slot_hand >= len) g.open_slot_hand = 0;
    for (int step = 0; step < 2 * len + 1; ++step) {
        int i = g.open_slot_hand;
        g.open_slot_hand = (g.open_slot_hand + 1) % len;
        OpenFileSlot& s = g.open_slots[i];
        if (s.file < 0) continue;
        if (s.referenced) {
            s.referenced = 0;
            continue;
        }
        (void)dio_close(s.file);
        return 1;
    }
    return 0;
}

// ---- flushing and discarding ----------------------------------------------------------------

int dio_flush() {
    if (!pc.created) return 0;
    PageTable& t = pc.data;
    // Before the commit point a transaction's pages go to the overflow file and stay changed in
    // the cache (the flush after the commit point writes them home); pages that did not exist
    // when the transaction began go home at once and are clean.
    bool to_overflow = (g.dboptions & TRPAGES) && trans_active() && !g.trcommit;
    int guard = t.size + 1;
    for (int i = t.chain_head; i >= 0 && guard-- > 0; i = t.lookups[i].next) {
        PageEntry& e = t.pages[i];
        if (!e.modified || t.lookups[i].file < 0) continue;
        if (to_overflow) {
            bool home = false;
            if (overflow_write(i, &home) != 0) return db_status;
            if (!home) continue;
        } else {
            if (dio_out_run(i) != 0) return db_status;
        }
        clear_modified(e);
    }
    for (int i = 0; i < t.size; ++i) t.pages[i].ovfloc = 0;
    reset_memo();
    if (to_overflow) {
        for (int fno = 0; fno < g.size_ft && fno < pc.files_sized; ++fno) {
            if (!g.pgzero[fno].changed) continue;
            if (o_pzwrite(fno) != 0) return db_status;
            unsigned char hdr[kPageZeroHeaderSize];
            put_le64(hdr, static_cast<uint64_t>(g.pgzero[fno].dchain));
            put_le64(hdr + 8, static_cast<uint64_t>(g.pgzero[fno].next));
            put_le32(hdr + 16, g.pgzero[fno].timestamp);
            if (journal_image(fno, 0, hdr, sizeof hdr, kImageCodePageZero) != 0) return db_status;
        }
        return 0;
    }
    for (int fno = 0; fno < g.size_ft && fno < pc.files_sized; ++fno) {
        if (!g.pgzero[fno].changed) continue;
        if (write_page_zero(fno) != 0) return db_status;
        g.pgzero[fno].changed = 0;
    }
    for (int fno = 0; fno < g.size_ft; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (!(f.flags & FILE_WRITTEN)) continue;
        if (trim_extent(fno) != 0) return db_status;
        if (f.status == FILE_OPEN && f.desc >= 0 && commit_file(fno, f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    return 0;
}

int dio_write_home(int fno, int64_t page, unsigned char* buffer) {
    FileEntry& f = g.file_table[fno];
    if (read_only()) return refuse_read_only(47);
    if (ensure_open(fno) != 0) return db_status;
    put_le32(buffer, now32());
    const off_t offset = static_cast<off_t>(page) * f.page_size;
    ssize_t n = fio_pwrite_full(f.desc, buffer, static_cast<size_t>(f.page_size), offset);
    if (n != f.page_size) return -1;
    f.flags |= FILE_WRITTEN;
    note_in_use(fno, page);
    return after_io(fno);
}

int dio_sync_written() {
    for (int fno = 0; fno < g.size_ft; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (!(f.flags & FILE_WRITTEN)) continue;
        if (ensure_open(fno) != 0) return db_status;
        if (trim_extent(fno) != 0) return db_status;
        if (sync_file(f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    return 0;
}

// ---- syncing --------------------------------------------------------------------------------

int d_isyncfiles(int dbn) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 157, nullptr);
    if (trans_active()) return dberr_code(DBE_TRANSACTION_ACTIVE, 157, nullptr);
    if (dbn < -1 || dbn >= g.no_of_dbs) return dberr_code(DBE_INVALID_DATABASE, 157, nullptr);
    if (dio_flush() != 0) return db_status;
    int first = 0, last = g.size_ft;
    if (dbn >= 0 && g.no_of_dbs > 1) {
        first = g.db_table[dbn].ft_offset;
        last = first + g.db_table[dbn].Size_ft;
    }
    for (int fno = first; fno < last; ++fno) {
        FileEntry& f = g.file_table[fno];
        if (f.status != FILE_OPEN || f.desc < 0) {
            struct stat st;
            if (fio_stat(f.name, &st) != 0) continue;  // never created: nothing to sync
            if (dio_open(fno) != 0) return db_status;
        }
        if (!file_read_only(fno) && sync_file(f.desc) != 0) return db_status;
        f.flags &= static_cast<int16_t>(~FILE_WRITTEN);
    }
    if (g.taf_fd >= 0 && !read_only() && fio_fsync(g.taf_fd) != 0) {
        return dberr_code(DBE_TAF_FILE, 384, "taf: %s", std::strerror(errno));
    }
    return db_status;
}

int d_syncfiles() {
    return d_isyncfiles(-1);
}

// ---- file statistics ------------------------------------------------------------------------

int d_getdbfilestats(const char* name, DbFileStats* stats) {
    if (db_enter(-2) != 0) return db_status;
    if (g.dbopen == 0) return dberr_code(DBE_NOT_OPENED, 552, nullptr);
    if (name == nullptr || stats == nullptr) return dberr_code(DBE_INVALID_POINTER, 552, nullptr);
    int fno = -1;
    for (int i = 0; i < g.size_ft && fno < 0; ++i) {
        if (std::strcmp(g.file_table[i].name, name) == 0) fno = i;
    }
    for (int i = 0; i < g.size_ft && fno < 0; ++i) {
        const char* base = std::strrchr(g.file_table[i].name, '/');
        if (std::strcmp(base != nullptr ? base + 1 : g.file_table[i].name, name) == 0) fno = i;
    }
    if (fno < 0) return dberr_code(DBE_INVALID_FILE, 552, "%s", name);
    const FileEntry& f = g.file_table[fno];
    bool key = f.type == KEY_FILE;
    if (ensure_open(fno) != 0) return db_status;
    struct stat st;
    if (fio_fstat(f.desc, &st) != 0)
        return dberr_code(DBE_READ, 552, "%s: %s", f.name, std::strerror(errno));
    int64_t next = dio_pznext(fno);
    if (next < 1) return db_status;
    // Walk the delete chain; a chain longer than the file can hold loops.
    int64_t freed = 0;
    int64_t at = g.pgzero[fno].dchain;
    const int64_t none = key ? -1 : 0;
    while (at != none) {
        if (at < 1 || at >= next || freed >= next) {
            dbout_code(key ? 551 : 550, kSeverityWarning,
                       key ? "Bad deleted node (%ld)\n" : "Bad deleted rec (%ld)\n",
                       static_cast<long>(at));
            break;
        }
        int entry;
        int64_t link;
        if (key) {
            if (findpg(fno, at, true, &entry) != 0) return db_status;
            link = get_le64s(pc.data.pages[entry].buff + kFreeNodeLinkOffset);
        } else {
            unsigned char* p = nullptr;
            if (slot_entry(fno, at, &entry, &p) != 0) return db_status;
            if (get_le16s(p) >= 0) {
                dbout_code(550, kSeverityWarning, "Bad deleted rec (%ld)\n", static_cast<long>(at));
                break;
            }
            link = get_le64s(p + 2);
        }
        ++freed;
        at = link;
    }
    stats->kind = key ? 2 : 1;
    stats->file_size = static_cast<int64_t>(st.st_size);
    stats->in_use = next - 1 - freed;
    stats->max_count = next_limit(f);
    return db_status;
}
