// The transaction journal and its file catalogue: writing, checkpoints, truncation, the commit
// question of recovery and roll-forward.
#include "engine/txn/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/io/file_trust.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "engine/txn/transaction.h"

TjfState tjf_state;

namespace {

DbGlobal& g = db_global;
TjfState& ts = tjf_state;

struct TjfHeader {
    uint32_t magic = kTjfMagic, version = kTjfVersion, used = kTjfHeaderSize,
             committed_used = kTjfHeaderSize, counter = 0, truncated_counter = 0,
             last_committed = 0;
};

std::string full_name(const char* name) {
    std::string full;
    if (join_dbwdir(name, &full) != 0) full = name;
    return full;
}

int64_t file_size(int fd) {
    struct stat st {};
    if (fio_fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

void encode_header(const TjfHeader& h, unsigned char* b) {
    put_le32(b, h.magic);
    put_le32(b + 4, h.version);
    put_le32(b + 8, h.used);
    put_le32(b + 12, h.committed_used);
    put_le32(b + 16, h.counter);
    put_le32(b + 20, h.truncated_counter);
    put_le32(b + 24, h.last_committed);
}

// The header lock nests: a roll-forward that settles the TAF's entries asks the journal again
// while it holds the lock, and only the outermost unlock releases it (lockf locks belong to the
// process, so a nested lockf would succeed and the inner unlock would drop the outer lock).
int lock_depth = 0;

int lock_header(int fd) {
    if (lock_depth > 0) {
        ++lock_depth;
        return 0;
    }
    for (int i = 0; i < kTjfLockAttempts; ++i) {
        if (fio_lseek(fd, 0, SEEK_SET) == 0 && fio_lockf(fd, F_TLOCK, kTjfHeaderSize) == 0) {
            lock_depth = 1;
            return 0;
        }
        (void)orvan_sleep(0, 100000);
    }
    return dberr_code(DBE_TAF_ACCESS, 216, "tjf lock failed");
}

void unlock_header(int fd) {
    if (lock_depth == 0 || --lock_depth > 0) return;
    if (fio_lseek(fd, 0, SEEK_SET) == 0) (void)fio_lockf(fd, F_ULOCK, kTjfHeaderSize);
}

// Reads the header: 0, or -925 with the detail of what is wrong.
int read_header(int fd, TjfHeader* h) {
    unsigned char b[kTjfHeaderSize];
    const int64_t size = file_size(fd);
    if (size < 0) return dberr_code(DBE_READ, 249, "%s", g.dbtjf);
    ssize_t n = fio_pread_full(fd, b, sizeof b, 0);
    if (n >= 8 && get_le32(b) == kTjfMagic && get_le32(b + 4) == kTjfVersion &&
        n == kTjfHeaderSize) {
        h->magic = kTjfMagic;
        h->version = kTjfVersion;
        h->used = get_le32(b + 8);
        h->committed_used = get_le32(b + 12);
        h->counter = get_le32(b + 16);
        h->truncated_counter = get_le32(b + 20);
        h->last_committed = get_le32(b + 24);
        if (h->used < kTjfHeaderSize) return dberr_code(DBE_JOURNAL, 247, "Invalid TJF file hdr");
        if (h->used > size) {
            (void)dberr_code(DBE_JOURNAL, 531,
                             "TJF file hdr read error, file_length (0x%08X) less than actual "
                             "size (0x%08X)",
                             static_cast<unsigned>(size), h->used);
            db_status = 0;
            h->used = static_cast<uint32_t>(size);
        }
        return 0;
    }
    if (n >= 8 && get_le32(b) == kTjfMagic && get_le32(b + 4) == kTjfOldVersion) {
        *h = TjfHeader{};
        h->version = kTjfOldVersion;
        h->used = static_cast<uint32_t>(size);
        return 0;
    }
    return dberr_code(DBE_JOURNAL, 247, "Invalid TJF file hdr");
}

int write_header(int fd, const TjfHeader& h) {
    unsigned char b[kTjfHeaderSize];
    encode_header(h, b);
    if (fio_pwrite_full(fd, b, sizeof b, 0) != kTjfHeaderSize)
        return dberr_code(DBE_WRITE, 217, "%s: %s", g.dbtjf, std::strerror(errno));
    return 0;
}

int header_size_of(const TjfHeader& h) {
    return h.version == kTjfOldVersion ? kTjfOldHeaderSize : kTjfHeaderSize;
}

// The mode and group of a new journal file: those of the database files it holds copies of.
CreateSpec journal_spec() {
    struct stat ref {};
    const bool have_ref = database_files_stat(&ref);
    CreateSpec spec;
    spec.mode = have_ref ? shared_mode_like(&ref) : 0666;
    spec.umask_applies = !have_ref;  // nothing to go by: as any new file
    spec.group = have_ref ? ref.st_gid : static_cast<gid_t>(-1);
    spec.create = !read_only();
    return spec;
}

// Creates a missing file with its header; opens an existing one (never through a symbolic link,
// only a file of an expected owner).
int open_or_create(const char* name, bool tjf, int* fd_out) {
    const std::string full = full_name(name);
    std::string why;
    bool created = false;
    int fd = open_trusted(full.c_str(), read_only() ? O_RDONLY : O_RDWR, journal_spec(),
                          FileTrust::shared, &why, &created);
    if (fd < 0) return dberr_code(DBE_FILE_OPEN, 214, "%s: %s", full.c_str(), why.c_str());
    if (!created) {
        *fd_out = fd;
        return 0;
    }
    long block = 0;
    if (fsblock_size(fd, &block) != 0) {
        (void)fio_close(fd);
        (void)fio_unlink(full.c_str());
        return dberr_code(DBE_JOURNAL, 214, "%s: file system block size unknown", full.c_str());
    }
    unsigned char b[kTjfHeaderSize] = {};
    size_t size;
    if (tjf) {
        encode_header(TjfHeader{}, b);
        size = kTjfHeaderSize;
    } else {
        put_le32(b, kTcfMagic);
        put_le32(b + 4, kTcfVersion);
        put_le32(b + 8, kTcfHeaderSize);
        size = kTcfHeaderSize;
    }
    // The header, then the folder: a recovery after a power loss finds the file with its name.
    if (fio_pwrite_full(fd, b, size, 0) != static_cast<ssize_t>(size) || fio_fsync(fd) != 0 ||
        fio_fsync_dir(full.c_str()) != 0) {
        (void)fio_close(fd);
        return dberr_code(DBE_WRITE, 214, "%s: %s", full.c_str(), std::strerror(errno));
    }
    *fd_out = fd;
    return 0;
}

// Whether a file lacks its header: shorter than it, or the header's bytes all zero (a header
// write lost while the file's length survived).
bool headerless(int fd, int header_size) {
    const int64_t size = file_size(fd);
    if (size < 0) return false;
    if (size < header_size) return true;
    unsigned char b[kTjfHeaderSize] = {};
    if (fio_pread_full(fd, b, static_cast<size_t>(header_size), 0) != header_size) return true;
    for (int i = 0; i < header_size; ++i)
        if (b[i] != 0) return false;
    return true;
}

// A journal or catalogue without its header (cut to nothing by a crash inside the truncation of
// an older release) decides nothing: while the TAF names no transaction it gets a fresh header
// and the database opens as if the journal had just been checkpointed. With a transaction
// pending it is left alone (recovery then decides from what is durable, tjf_recover_commit);
// a catalogue is only renewed under an empty journal, whose entries name none of its slots.
int mend_headerless() {
    if (read_only()) return 0;
    bool tjf_bad = headerless(g.tjf_fd, kTjfHeaderSize);
    bool tcf_bad = headerless(g.tcf_fd, kTcfHeaderSize);
    if (!tjf_bad && !tcf_bad) return 0;
    bool pending = false;
    if (recovery_pending(&pending) != 0) return db_status;
    if (pending) return 0;
    if (lock_header(g.tjf_fd) != 0) return db_status;
    tjf_bad = headerless(g.tjf_fd, kTjfHeaderSize);
    tcf_bad = headerless(g.tcf_fd, kTcfHeaderSize);
    int status = 0;
    if (tjf_bad) {
        std::fprintf(stderr, "The transaction journal has no header: a fresh one is written\n");
        if (write_header(g.tjf_fd, TjfHeader{}) != 0 || fio_fsync(g.tjf_fd) != 0 ||
            fio_ftruncate(g.tjf_fd, kTjfHeaderSize) != 0 || fio_fsync(g.tjf_fd) != 0)
            status = dberr_code(DBE_WRITE, 219, "%s: %s", g.dbtjf, std::strerror(errno));
    }
    if (status == 0 && tcf_bad) {
        TjfHeader h;
        const bool empty = tjf_bad || (read_header(g.tjf_fd, &h) == 0 &&
                                       h.used <= static_cast<uint32_t>(header_size_of(h)));
        db_status = 0;
        if (empty) {
            std::fprintf(stderr, "The journal's catalogue has no header: a fresh one is written\n");
            unsigned char t[kTcfHeaderSize];
            put_le32(t, kTcfMagic);
            put_le32(t + 4, kTcfVersion);
            put_le32(t + 8, kTcfHeaderSize);
            if (fio_pwrite_full(g.tcf_fd, t, sizeof t, 0) != kTcfHeaderSize ||
                fio_fsync(g.tcf_fd) != 0 || fio_ftruncate(g.tcf_fd, kTcfHeaderSize) != 0 ||
                fio_fsync(g.tcf_fd) != 0)
                status = dberr_code(DBE_WRITE, 220, "%s: %s", g.dbtcf, std::strerror(errno));
        }
    }
    unlock_header(g.tjf_fd);
    return db_status = status;
}

// ---- the catalogue ----------------------------------------------------------------------------

uint16_t name_check(const std::string& name) {
    uint32_t sum = 0xBEEF;
    for (unsigned char c : name) sum += c;
    return static_cast<uint16_t>(sum & 0xFFFF);
}

// Reads every valid TCF entry. A damaged entry ends the valid part (reported, not an error of
// the caller); *end is the byte after the last valid entry.
int tcf_read(int fd, std::vector<std::string>* names, uint32_t* end) {
    names->clear();
    const int64_t size = file_size(fd);
    unsigned char h[kTcfOldHeaderSize] = {};
    ssize_t n = fio_pread_full(fd, h, kTcfHeaderSize, 0);
    if (n != kTcfHeaderSize || size < 0)
        return dberr_code(DBE_JOURNAL, 226, "Unable to read the tcf header");
    if (get_le32(h) != kTcfMagic) return dberr_code(DBE_JOURNAL, 227, "Invalid TCF file hdr");
    uint32_t used;
    uint32_t at;
    if (get_le32(h + 4) == kTcfVersion) {
        used = get_le32(h + 8);
        at = kTcfHeaderSize;
        if (used > size) {
            (void)dberr_code(DBE_JOURNAL, 228,
                             "TCF file hdr read error, file_length (0x%08X) less than actual "
                             "size (0x%08X)",
                             static_cast<unsigned>(size), used);
            db_status = 0;
            used = static_cast<uint32_t>(size);
        }
    } else if (get_le32(h + 4) == 1) {
        used = static_cast<uint32_t>(size);
        at = kTcfOldHeaderSize;
    } else {
        return dberr_code(DBE_JOURNAL, 227, "Invalid TCF file hdr");
    }
    while (at + 4 <= used) {
        unsigned char e[4];
        if (fio_pread_full(fd, e, 4, at) != 4)
            return dberr_code(DBE_JOURNAL, 230, "TCF entry (0x%08lX), premature EOF",
                              static_cast<unsigned long>(at));
        const uint16_t len = get_le16(e);
        if (len < 1 || len > kTcfNameLimit || at + 4 + len > used) {
            (void)dberr_code(DBE_JOURNAL, 229, "TCF entry (0x%08lX) checksum",
                             static_cast<unsigned long>(at));
            db_status = 0;
            break;
        }
        std::string name(len, '\0');
        if (fio_pread_full(fd, name.data(), len, at + 4) != len)
            return dberr_code(DBE_JOURNAL, 232, "TCF entry (0x%08lX) name read failed: error = %d",
                              static_cast<unsigned long>(at), errno);
        if (name.back() != '\0') {
            (void)dberr_code(DBE_JOURNAL, 229, "TCF entry (0x%08lX) checksum",
                             static_cast<unsigned long>(at));
            db_status = 0;
            break;
        }
        name.pop_back();
        if (name_check(name) != get_le16(e + 2)) {
            (void)dberr_code(DBE_JOURNAL, 229, "TCF entry (0x%08lX) checksum",
                             static_cast<unsigned long>(at));
            db_status = 0;
            break;
        }
        names->push_back(name);
        at += (static_cast<uint32_t>(len) + 5) & ~1u;
    }
    *end = at;
    return 0;
}

int tcf_append(int fd, uint32_t at, const std::string& name) {
    const uint16_t len = static_cast<uint16_t>(name.size() + 1);
    std::vector<unsigned char> e(((static_cast<size_t>(len) + 5) & ~size_t{1}), 0);
    put_le16(e.data(), len);
    put_le16(e.data() + 2, name_check(name));
    std::memcpy(e.data() + 4, name.c_str(), name.size() + 1);
    if (fio_pwrite_full(fd, e.data(), e.size(), at) != static_cast<ssize_t>(e.size()))
        return dberr_code(DBE_WRITE, 233, "%s: %s", g.dbtcf, std::strerror(errno));
    unsigned char used[4];
    put_le32(used, at + static_cast<uint32_t>(e.size()));
    if (fio_pwrite_full(fd, used, 4, 8) != 4)
        return dberr_code(DBE_WRITE, 233, "%s: %s", g.dbtcf, std::strerror(errno));
    return 0;
}

// ---- writing ------------------------------------------------------------------------------------

void put_entry(uint32_t id, uint16_t type, const unsigned char* payload, size_t size) {
    const size_t padded = (size + 1) & ~size_t{1};
    const uint16_t total = static_cast<uint16_t>(kTjfEntryHeader + padded);
    const size_t at = ts.buffer.size();
    ts.buffer.resize(at + total, 0);
    unsigned char* e = ts.buffer.data() + at;
    if (size > 0) std::memcpy(e + kTjfEntryHeader, payload, size);
    const uint16_t dcheck = tjf_data_check(e + kTjfEntryHeader, padded);
    put_le32(e, id);
    put_le16(e + 4, total);
    put_le16(e + 6, type);
    put_le16(e + 8, dcheck);
    put_le16(e + 10, tjf_header_check(id, total, type, dcheck));
}

// The journal's size and block size; a journal that was extended has a whole number of blocks.
int sound_length(int fd, int64_t* size, long* block) {
    *block = 512;
    if (fsblock_size(fd, block) != 0) return db_status;
    *size = file_size(fd);
    if (*size < 0) return dberr_code(DBE_READ, 210, "%s", g.dbtjf);
    if (*size % *block != 0 && *size > kTjfHeaderSize)
        return dberr_code(DBE_JOURNAL, 210,
                          "The transaction journal file has a suspicious length (%d)",
                          static_cast<int>(*size));
    return 0;
}

// Grows the journal to hold length bytes, one zero byte at the end of each new block.
int grow_file(int fd, int64_t length) {
    long block = 512;
    int64_t size = 0;
    if (sound_length(fd, &size, &block) != 0) return db_status;
    while (size < length) {
        const int64_t last = (size / block + 1) * block - 1;
        const unsigned char zero = 0;
        if (fio_pwrite_full(fd, &zero, 1, last) != 1)
            return dberr_code(DBE_NO_SPACE, 211, "%s: %s", g.dbtjf, std::strerror(errno));
        size = last + 1;
    }
    if (size >= g.tjf_checkpoint_limit) g.db_need_checkpoint = 1;
    return 0;
}

int drop_debris(int fd, TjfHeader* h);

// Bytes beyond the used length are never part of the journal (entries are written before the
// used length that counts them, under the header lock), but what a dead appender left there,
// sound entries included, would be uncovered by a later crash that loses the sectors appended
// over it. Such bytes (beyond the used length's block, or not zero within it) are zeroed and cut
// off, and that is synced: the next crash finds zeros there.
int clear_beyond_used(int fd, const TjfHeader& h) {
    long block = 512;
    if (fsblock_size(fd, &block) != 0) return db_status;
    const int64_t size = file_size(fd);
    if (size < 0) return dberr_code(DBE_READ, 210, "%s", g.dbtjf);
    const int64_t end = (static_cast<int64_t>(h.used) + block - 1) / block * block;
    std::vector<unsigned char> rest(static_cast<size_t>(end - h.used), 0);
    bool clean = size <= end;
    if (clean && !rest.empty() && size > h.used) {
        const ssize_t n = fio_pread_full(fd, rest.data(), rest.size(), h.used);
        if (n < 0) return dberr_code(DBE_READ, 249, "%s @ 0x%08X", g.dbtjf, h.used);
        for (ssize_t i = 0; i < n; ++i)
            if (rest[static_cast<size_t>(i)] != 0) clean = false;
    }
    if (clean) return 0;
    std::fill(rest.begin(), rest.end(), 0);
    if ((!rest.empty() && fio_pwrite_full(fd, rest.data(), rest.size(), h.used) !=
                              static_cast<ssize_t>(rest.size())) ||
        (size > end && fio_ftruncate(fd, end) != 0) || fio_fsync(fd) != 0)
        return dberr_code(DBE_WRITE, 212, "%s: %s", g.dbtjf, std::strerror(errno));
    return 0;
}

// Appends the buffer to the journal under the header lock; with commit the committed length and
// id are recorded and the journal synced.
int flush_buffer(bool commit) {
    if (ts.buffer.empty() && !commit) return 0;
    if (g.tjf_fd < 0 && tjf_open() != 0) return db_status;
    const int fd = g.tjf_fd;
    if (lock_header(fd) != 0) return db_status;
    TjfHeader h;
    int status = read_header(fd, &h);
    if (status == 0 && h.version != kTjfVersion)
        status = dberr_code(DBE_JOURNAL, 247, "Invalid TJF file hdr");
    if (status == 0) status = drop_debris(fd, &h);
    if (status == 0) status = clear_beyond_used(fd, h);
    if (status == 0) status = grow_file(fd, static_cast<int64_t>(h.used) + ts.buffer.size());
    if (status == 0 && !ts.buffer.empty() &&
        fio_pwrite_full(fd, ts.buffer.data(), ts.buffer.size(), h.used) !=
            static_cast<ssize_t>(ts.buffer.size()))
        status = dberr_code(DBE_NO_SPACE, 212, "%s: %s", g.dbtjf, std::strerror(errno));
    if (status == 0 && commit) tr_step(COMMIT_IN_JOURNAL_APPEND);
    // The used length goes with the entries; the committed length only once they are synced, so
    // that whatever header survives a power loss, every byte before its committed length is on
    // disk: damage there is a damaged journal, damage after it the cut tail of a crash.
    if (status == 0) {
        h.used += static_cast<uint32_t>(ts.buffer.size());
        status = write_header(fd, h);
    }
    if (status == 0 && commit && fio_fsync(fd) != 0)
        status = dberr_code(DBE_WRITE, 213, "%s: %s", g.dbtjf, std::strerror(errno));
    if (status == 0 && commit) {
        h.committed_used = h.used;
        h.last_committed = g.tjf_tid;
        status = write_header(fd, h);
    }
    if (status == 0) {
        ts.sound_to = h.used;
        ts.sound_generation = h.truncated_counter;
    }
    unlock_header(fd);
    if (status == 0) ts.buffer.clear();
    return db_status = status;
}

int reserve(size_t size) {
    if (ts.buffer_limit == 0)
        ts.buffer_limit = 4 * static_cast<size_t>(g.page_size_max > 0 ? g.page_size_max : 1024);
    if (ts.buffer.size() + size > ts.buffer_limit) return flush_buffer(false);
    return 0;
}

// ---- reading ------------------------------------------------------------------------------------

struct Entry {
    uint32_t id;
    uint16_t size, type;
    uint32_t at;
    std::vector<unsigned char> payload;
};

// The entry header h read at `at`, decoded into e with its payload's check in *dcheck; false when
// the header's own check fails.
bool decode_header(const unsigned char* h, uint32_t at, Entry* e, uint16_t* dcheck) {
    e->id = get_le32(h);
    e->size = get_le16(h + 4);
    e->type = get_le16(h + 6);
    e->at = at;
    *dcheck = get_le16(h + 8);
    return tjf_header_check(e->id, e->size, e->type, *dcheck) == get_le16(h + 10);
}

// Reads the entry at `at`: 1 read, 0 a damaged header (not an error: the caller decides), or an
// error status.
int read_entry(int fd, uint32_t at, uint32_t used, Entry* e, int id_size, int id_read) {
    unsigned char h[kTjfEntryHeader];
    if (fio_pread_full(fd, h, sizeof h, at) != kTjfEntryHeader)
        return dberr_code(DBE_READ, id_read, "%s @ 0x%08X", g.dbtjf, at);
    uint16_t dcheck = 0;
    if (!decode_header(h, at, e, &dcheck)) return 0;
    if (e->size < kTjfEntryHeader || e->size > used - at)
        return dberr_code(DBE_JOURNAL, id_size, "TJF entry (0x%08X) size %u", at, e->size);
    e->payload.resize(e->size - kTjfEntryHeader);
    if (!e->payload.empty() &&
        fio_pread_full(fd, e->payload.data(), e->payload.size(), at + kTjfEntryHeader) !=
            static_cast<ssize_t>(e->payload.size()))
        return dberr_code(DBE_READ, id_read, "%s @ 0x%08X", g.dbtjf, at);
    if (tjf_data_check(e->payload.data(), e->payload.size()) != dcheck) return 0;
    return 1;
}

// Whether the bytes at `at` hold a sound entry within the used length: 1 (read into e), 0 when
// they do not (damaged, cut by the end of the used length or of the file, or left over from
// before the last truncation: an id the counter had handed out by then), or a read error.
int sound_entry(int fd, uint32_t at, const TjfHeader& h, Entry* e) {
    if (at + kTjfEntryHeader > h.used) return 0;
    unsigned char b[kTjfEntryHeader];
    const ssize_t n = fio_pread_full(fd, b, sizeof b, at);
    if (n < 0) return dberr_code(DBE_READ, 249, "%s @ 0x%08X", g.dbtjf, at);
    if (n != kTjfEntryHeader) return 0;
    uint16_t dcheck = 0;
    if (!decode_header(b, at, e, &dcheck)) return 0;
    if (e->size < kTjfEntryHeader || e->size > h.used - at) return 0;
    if (h.version == kTjfVersion && e->id <= h.truncated_counter) return 0;
    e->payload.resize(e->size - kTjfEntryHeader);
    if (!e->payload.empty()) {
        const ssize_t got =
            fio_pread_full(fd, e->payload.data(), e->payload.size(), at + kTjfEntryHeader);
        if (got < 0) return dberr_code(DBE_READ, 249, "%s @ 0x%08X", g.dbtjf, at);
        if (got != static_cast<ssize_t>(e->payload.size())) return 0;
    }
    if (tjf_data_check(e->payload.data(), e->payload.size()) != dcheck) return 0;
    return 1;
}

// Bytes after the committed length that are no sound entries are the debris of a process that
// died while appending, its last writes lost in part: appending after them would put sound
// entries, and a COMMIT that is then synced, behind damage. The used length goes back to the
// first of them (entries of live processes are always whole: they are written, under the header
// lock, before the used length that counts them).
int drop_debris(int fd, TjfHeader* h) {
    uint32_t at = h->committed_used;
    if (ts.sound_generation == h->truncated_counter && ts.sound_to > at && ts.sound_to <= h->used)
        at = ts.sound_to;
    while (at < h->used) {
        Entry e;
        const int rc = sound_entry(fd, at, *h, &e);
        if (rc < 0) return rc;
        if (rc == 0) break;
        at += e.size;
    }
    if (at < h->used) {
        std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                     static_cast<unsigned long>(at));
        h->used = at;
    }
    return 0;
}

// Reads the entry at `at` on a walk through the journal from its start: 1 when it was read, 0 at
// the end of what the journal can tell, or an error status. Bytes that are no sound entry after
// the committed length are the tail a crash leaves (an append cut short, a header that reached
// the disk before the entries it counts): reported on stderr and ignored. Before the committed
// length they were synced and then damaged: the journal cannot tell what it held there (-925).
int next_entry(int fd, uint32_t at, const TjfHeader& h, Entry* e) {
    const int rc = sound_entry(fd, at, h, e);
    if (rc != 0) return rc;
    std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                 static_cast<unsigned long>(at));
    if (h.version == kTjfVersion && at < h.committed_used)
        return dberr_code(DBE_JOURNAL, 250,
                          "damaged journal entry at 0x%08X before its committed length 0x%08X", at,
                          h.committed_used);
    return 0;
}

}  // namespace

bool journal_on() {
    return (g.dboptions & TXJOURNAL) != 0;
}

uint16_t tjf_data_check(const unsigned char* payload, size_t size) {
    uint32_t sum = kTjfCheckBase;
    for (size_t i = 0; i < size; ++i) sum += payload[i];
    return static_cast<uint16_t>(sum & 0xFFFF);
}

uint16_t tjf_header_check(uint32_t id, uint16_t size, uint16_t type, uint16_t dcheck) {
    return static_cast<uint16_t>((kTjfCheckBase + id + size + type + dcheck) & 0xFFFF);
}

void tjf_init() {
    g.tjf_checkpoint_limit = kTjfDefaultLimit;
}

void tjf_install_hook() {
    page_image_hook.journal = tjf_journal;
}

int tjf_open() {
    tjf_install_hook();
    const bool opening = g.tcf_fd < 0 || g.tjf_fd < 0;
    if (g.tcf_fd < 0 && open_or_create(g.dbtcf, false, &g.tcf_fd) != 0) return db_status;
    if (g.tjf_fd < 0 && open_or_create(g.dbtjf, true, &g.tjf_fd) != 0) return db_status;
    ts.buffer_limit = 4 * static_cast<size_t>(g.page_size_max > 0 ? g.page_size_max : 1024);
    if (opening && mend_headerless() != 0) return db_status;
    return 0;
}

void tjf_close() {
    if (g.tjf_fd >= 0) (void)fio_close(g.tjf_fd);
    if (g.tcf_fd >= 0) (void)fio_close(g.tcf_fd);
    g.tjf_fd = g.tcf_fd = -1;
    lock_depth = 0;  // closing the journal released its lock
    ts.buffer.clear();
}

int tjf_begin() {
    g.tjf_tid = 0;
    ts.buffer.clear();
    ts.journalled.assign(static_cast<size_t>(g.size_ft > 0 ? g.size_ft : 0), 0);
    // In shared mode the first lock reply of the transaction starts it (d_lock); without a lock
    // manager no reply comes, so it starts here.
    if (!journal_on() || g.dbopen == 1) return 0;
    return tjf_start();
}

int tjf_start() {
    if (g.tjf_tid != 0) return 0;
    if (tjf_open() != 0) return db_status;
    const int fd = g.tjf_fd;
    if (lock_header(fd) != 0) return db_status;
    TjfHeader h;
    int64_t size = 0;
    long block = 0;
    int status = sound_length(fd, &size, &block);
    if (status == 0) status = read_header(fd, &h);
    if (status == 0) {
        h.counter = h.counter + 1 == 0 ? 1 : h.counter + 1;
        status = write_header(fd, h);
    }
    unlock_header(fd);
    if (status != 0) return status;
    g.tjf_tid = h.counter;
    unsigned char p[4];
    put_le32(p, static_cast<uint32_t>(std::time(nullptr)));
    put_entry(g.tjf_tid, TJF_START, p, sizeof p);
    return 0;
}

int tjf_journal(int fno, int64_t offset, const unsigned char* data, size_t size, uint16_t code) {
    if (!journal_on() || g.trcommit || !trans_active()) return 0;
    // A change under locks taken before the transaction began, when no lock reply started the
    // journal: it starts now, so that no change of a transaction goes unjournalled.
    if (g.tjf_tid == 0 && tjf_start() != 0) return db_status;
    if (size + 24 > 0xFFFF) return dberr_code(DBE_JOURNAL, 218, "change of %zu bytes", size);
    if (reserve(kTjfEntryHeader + 12 + size) != 0) return db_status;
    std::vector<unsigned char> p(12 + size);
    put_le64(p.data(), static_cast<uint64_t>(offset));
    put_le16(p.data() + 8, static_cast<uint16_t>(fno));
    put_le16(p.data() + 10, code);
    std::memcpy(p.data() + 12, data, size);
    put_entry(g.tjf_tid, TJF_ENTRY_CHANGE, p.data(), p.size());
    if (static_cast<size_t>(fno) >= ts.journalled.size())
        ts.journalled.resize(static_cast<size_t>(fno) + 1, 0);
    ts.journalled[static_cast<size_t>(fno)] = 1;
    return 0;
}

int tjf_journal_pg(int fno, int64_t page, const unsigned char* data, int size) {
    return tjf_journal(fno, page * size, data, static_cast<size_t>(size),
                       page == 0 ? kTjfCodePageZero : kTjfCodePage);
}

int tjf_save_files() {
    if (!journal_on() || g.tjf_tid == 0) return 0;
    if (tjf_open() != 0) return db_status;
    const int fd = g.tjf_fd;
    if (lock_header(fd) != 0) return db_status;  // the TCF is changed under the journal's lock
    std::vector<std::string> names;
    uint32_t end = 0;
    int status = tcf_read(g.tcf_fd, &names, &end);
    std::vector<unsigned char> pairs;
    for (size_t fno = 0; status == 0 && fno < ts.journalled.size(); ++fno) {
        if (!ts.journalled[fno]) continue;
        std::string name;
        strip_dbwdir(g.file_table[fno].name, &name);
        size_t slot = 0;
        while (slot < names.size() && names[slot] != name) ++slot;
        if (slot == names.size()) {
            status = tcf_append(g.tcf_fd, end, name);
            end += static_cast<uint32_t>((name.size() + 1 + 5) & ~size_t{1});
            names.push_back(name);
        }
        unsigned char pair[4];
        put_le16(pair, static_cast<uint16_t>(fno));
        put_le16(pair + 2, static_cast<uint16_t>(slot));
        pairs.insert(pairs.end(), pair, pair + 4);
    }
    if (status == 0 && fio_fsync(g.tcf_fd) != 0)
        status = dberr_code(DBE_WRITE, 234, "%s: %s", g.dbtcf, std::strerror(errno));
    unlock_header(fd);
    if (status != 0) return db_status = status;
    if (reserve(kTjfEntryHeader + pairs.size()) != 0) return db_status;
    put_entry(g.tjf_tid, TJF_ENTRY_FILES, pairs.data(), pairs.size());
    return 0;
}

int tjf_commit() {
    if (!journal_on() || g.tjf_tid == 0) return 0;
    put_entry(g.tjf_tid, TJF_ENTRY_COMMIT, nullptr, 0);
    return flush_buffer(true);
}

int tjf_abort() {
    if (!journal_on() || g.tjf_tid == 0) {
        ts.buffer.clear();
        return 0;
    }
    put_entry(g.tjf_tid, TJF_ENTRY_ABORT, nullptr, 0);
    const int rc = flush_buffer(false);
    g.tjf_tid = 0;
    return rc;
}

int tjf_truncate(uint32_t id, bool in_place) {
    (void)id;
    if (tjf_open() != 0) return db_status;
    TjfHeader h;
    if (read_header(g.tjf_fd, &h) != 0) return db_status;
    db_status = 0;
    if (!in_place) {
        // The old journal and catalogue are kept under "%s.%x" (".%d" added while taken).
        const std::string now = [] {
            char b[32];
            std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(std::time(nullptr)));
            return std::string(b);
        }();
        for (const char* name : {g.dbtjf, g.dbtcf}) {
            const std::string full = full_name(name);
            std::string target = full + "." + now;
            struct stat st {};
            for (int k = 0; fio_stat(target.c_str(), &st) == 0 && k <= 10; ++k) {
                if (k == 10) {
                    target.clear();
                    break;
                }
                target = full + "." + now + "." + std::to_string(k);
            }
            if (target.empty()) continue;  // ten archives of this second: left unrenamed
            // Copy, so that the open descriptors stay valid; the original is reset below.
            std::vector<unsigned char> bytes;
            const int fd = name == g.dbtjf ? g.tjf_fd : g.tcf_fd;
            const int64_t size = file_size(fd);
            bytes.resize(static_cast<size_t>(size > 0 ? size : 0));
            if (!bytes.empty()) (void)fio_pread_full(fd, bytes.data(), bytes.size(), 0);
            std::string why;
            bool made = false;
            int out =
                open_trusted(target.c_str(), O_RDWR, journal_spec(), FileTrust::own, &why, &made);
            if (out >= 0 && !made) {
                (void)fio_close(out);  // somebody else's file of that name: left alone
                out = -1;
            }
            if (out >= 0) {
                (void)fio_pwrite_full(out, bytes.data(), bytes.size(), 0);
                (void)fio_fsync(out);
                (void)fio_close(out);
            }
        }
    }
    // Crash-safe at every step: the new header (in one sector) is written and synced first, and
    // from then on it says the journal is empty whatever follows it; only then the file is cut
    // short. The catalogue the same way, after the journal: an empty journal names no slot, so
    // a catalogue that is still long is harmless, whereas an emptied catalogue under a journal
    // that still names its slots is not.
    TjfHeader fresh;
    fresh.counter = h.counter;
    fresh.truncated_counter = h.counter;
    fresh.last_committed = h.last_committed;
    if (write_header(g.tjf_fd, fresh) != 0 || fio_fsync(g.tjf_fd) != 0 ||
        fio_ftruncate(g.tjf_fd, kTjfHeaderSize) != 0 || fio_fsync(g.tjf_fd) != 0)
        return dberr_code(DBE_WRITE, 219, "%s: %s", g.dbtjf, std::strerror(errno));
    unsigned char t[kTcfHeaderSize];
    put_le32(t, kTcfMagic);
    put_le32(t + 4, kTcfVersion);
    put_le32(t + 8, kTcfHeaderSize);
    if (fio_pwrite_full(g.tcf_fd, t, sizeof t, 0) != kTcfHeaderSize || fio_fsync(g.tcf_fd) != 0 ||
        fio_ftruncate(g.tcf_fd, kTcfHeaderSize) != 0 || fio_fsync(g.tcf_fd) != 0)
        return dberr_code(DBE_WRITE, 220, "%s: %s", g.dbtcf, std::strerror(errno));
    g.db_need_checkpoint = 0;
    ts.sound_to = 0;
    return db_status = 0;
}

int tjf_chkpoint() {
    struct stat st {};
    if (!journal_on() && g.tjf_fd < 0 && fio_stat(full_name(g.dbtjf).c_str(), &st) != 0)
        return db_status = 0;  // no journal: nothing to truncate
    if (tjf_open() != 0) return db_status;
    if (lock_header(g.tjf_fd) != 0) return db_status;
    std::vector<std::string> names;
    uint32_t end = 0;
    int status = tcf_read(g.tcf_fd, &names, &end);
    for (size_t k = 0; status == 0 && k < names.size(); ++k) {
        const std::string full = full_name(names[k].c_str());
        const int fd = fio_open(full.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (fd < 0) {
            status = dberr_code(DBE_JOURNAL, 238, "TCF entry(%d) open of %s failed, errno=%d",
                                static_cast<int>(k), full.c_str(), errno);
            break;
        }
        if (fio_fsync(fd) != 0)
            status = dberr_code(DBE_JOURNAL, 530, "TCF entry(%d) sync of %s failed, errno=%d",
                                static_cast<int>(k), full.c_str(), errno);
        (void)fio_close(fd);
    }
    // The journal decides the transactions the TAF names: while it names one (a process that
    // died in its commit and is not yet recovered) or this process is inside a journalled
    // transaction, the truncation waits for a later checkpoint. The TAF stays locked until the
    // journal is empty, so that no commit enters it in between.
    bool taf_locked = false;
    bool pending = trans_active() && g.tjf_tid != 0;
    if (status == 0) status = taf_open();
    if (status == 0 && g.taf_fd >= 0) {
        status = taf_access(0);
        taf_locked = status == 0;
        for (const auto& name : g.taf_names)
            if (status == 0 && name[0] != '\0') pending = true;
    }
    if (status == 0 && !pending) status = tjf_truncate(0, false);
    if (taf_locked) taf_unlock();
    unlock_header(g.tjf_fd);
    return db_status = status;
}

int open_db_file(int slot, std::vector<std::string>& names, std::vector<int>& fds, int count,
                 int* fd) {
    if (slot < 0 || static_cast<size_t>(slot) >= names.size())
        return dberr_code(DBE_JOURNAL, 240, "Roll_forward: TCF entry(%d) file \"%s\": error = %d",
                          slot, "", 0);
    if (fds.size() < names.size()) fds.resize(names.size(), -1);
    if (fds[static_cast<size_t>(slot)] >= 0) {
        *fd = fds[static_cast<size_t>(slot)];
        return 0;
    }
    int open_count = 0;
    for (int d : fds) open_count += d >= 0;
    size_t hand = 0;
    for (;;) {
        if (open_count < count) {
            const int d = fio_open(names[static_cast<size_t>(slot)].c_str(), O_RDWR | O_CLOEXEC, 0);
            struct stat st {};
            if (d >= 0 && (fio_fstat(d, &st) != 0 || !is_open_database_file(st))) {
                // The catalogue is shared: it names no file this roll-forward may write but the
                // open database's own.
                (void)fio_close(d);
                return dberr_code(DBE_JOURNAL, 240,
                                  "Roll_forward: TCF entry(%d) file \"%s\" is not a file of the "
                                  "open database: refused, nothing written",
                                  slot, names[static_cast<size_t>(slot)].c_str());
            }
            if (d >= 0) {
                fds[static_cast<size_t>(slot)] = d;
                *fd = d;
                return 0;
            }
            if (errno != EMFILE && errno != ENFILE) {
                if (errno == ENOENT || errno == EACCES)
                    return dberr_code(DBE_FILE_OPEN, 242, "%s: %s",
                                      names[static_cast<size_t>(slot)].c_str(),
                                      std::strerror(errno));
                return dberr_code(DBE_JOURNAL, 240,
                                  "Roll_forward: TCF entry(%d) file \"%s\": error = %d", slot,
                                  names[static_cast<size_t>(slot)].c_str(), errno);
            }
        }
        // Too many open: close the next open descriptor, round robin.
        bool closed = false;
        for (size_t i = 0; i < fds.size() && !closed; ++i, hand = (hand + 1) % fds.size()) {
            if (fds[hand] >= 0) {
                if (fio_fsync(fds[hand]) != 0 || fio_close(fds[hand]) != 0)
                    return dberr_code(DBE_WRITE, 241, "%s", names[hand].c_str());
                fds[hand] = -1;
                open_count--;
                closed = true;
            }
        }
        if (!closed)
            return dberr_code(DBE_FILE_OPEN, 242, "%s", names[static_cast<size_t>(slot)].c_str());
    }
}

int tjf_recover_commit(unsigned int id) {
    if (id == 0) return 0;
    if (ts.rolled_committed.count(id)) return 0;  // replayed: copying again gives the same pages
    if (ts.rolled_aborted.count(id)) return DB_NOT_FOUND;
    // A journal that cannot answer: what is durable decides (below).
    auto undecided = [id](const char* why) {
        std::fprintf(stderr,
                     "Transaction %u: %s, which cannot tell whether it committed: its complete "
                     "overflow file is copied home\n",
                     id, why);
        return db_status = 0;
    };
    struct stat st {};
    if (g.tjf_fd < 0 && fio_stat(full_name(g.dbtjf).c_str(), &st) != 0)
        return undecided("the journal is missing");
    if (tjf_open() != 0) return db_status;
    const int fd = g.tjf_fd;
    if (lock_header(fd) != 0) return db_status;
    TjfHeader h;
    int status = read_header(fd, &h);
    if (status == DBE_JOURNAL) {
        unlock_header(fd);
        return undecided("the journal has no header");
    }
    int answer = -1;  // -1 not found
    for (uint32_t at = static_cast<uint32_t>(header_size_of(h)); status == 0 && at < h.used;) {
        Entry e;
        const int rc = next_entry(fd, at, h, &e);
        if (rc < 0) status = rc;
        // The cut tail of a crash: the COMMIT cannot lie there, since a COMMIT is synced before
        // anything of its transaction is copied home, and the sync makes every byte up to it
        // sound.
        if (rc <= 0) break;
        if (e.id == id && e.type == TJF_ENTRY_COMMIT) {
            answer = 0;
            break;
        }
        if (e.id == id && e.type == TJF_ENTRY_ABORT) {
            answer = DB_NOT_FOUND;
            break;
        }
        if (e.type < TJF_START || e.type > TJF_ENTRY_ABORT) {
            status = dberr_code(DBE_JOURNAL, 271, "Unknown tjf entry type (0x%08X)", at);
            break;
        }
        at += e.size;
    }
    unlock_header(fd);
    if (status != 0) return db_status = status;
    if (answer >= 0) return db_status = answer;
    // Not in a journal truncated since the id was handed out: the journal cannot tell. What is
    // durable decides: the TAF names an overflow file only once the file is complete and synced,
    // so copying it home applies the whole transaction (the commit point of a commit without
    // the journal). A journal is truncated only when the TAF names nothing, so this is a journal
    // truncated by an older release, or a journal lost.
    if (id <= h.truncated_counter) return undecided("it is older than the journal");
    return db_status = DB_NOT_FOUND;
}

int tjf_roll_forward(bool announce) {
    if (read_only()) return dberr_code(DBE_READ_ONLY, 260, nullptr);
    const std::string journal = full_name(g.dbtjf);
    struct stat jst {};
    if (g.tjf_fd < 0 && fio_stat(journal.c_str(), &jst) != 0) return db_status = 0;  // none kept
    if (g.tjf_fd < 0 && access(journal.c_str(), W_OK) != 0 && errno == EACCES) {
        // An account that may only read the database cannot replay into it: with nothing in the
        // journal there is nothing to replay; otherwise a writer's open has to do it.
        std::string why;
        const int fd =
            open_trusted(journal.c_str(), O_RDONLY, CreateSpec{}, FileTrust::shared, &why);
        if (fd < 0) return dberr_code(DBE_FILE_OPEN, 214, "%s: %s", journal.c_str(), why.c_str());
        TjfHeader h;
        const int rc = read_header(fd, &h);
        (void)fio_close(fd);
        if (rc != 0) return db_status;
        if (h.used <= static_cast<uint32_t>(header_size_of(h))) return db_status = 0;
        return dberr_code(DBE_READ_ONLY, 260,
                          "%s holds transactions to roll forward, and this account may only read "
                          "the journal: an account that writes the database must open it first",
                          journal.c_str());
    }
    auto stamp = [] {
        std::time_t now = std::time(nullptr);
        std::string t = std::ctime(&now);
        if (!t.empty() && t.back() == '\n') t.pop_back();
        return t;
    };
    if (announce)
        dbout_code(532, kSeverityInfo, "Rollforward recovery using \"%s\" started %s",
                   journal.c_str(), stamp().c_str());
    std::vector<std::string> names;
    std::vector<int> fds;
    int status = tjf_open();
    bool locked = false;
    if (status == 0) {
        status = lock_header(g.tjf_fd);
        locked = status == 0;
    }
    uint32_t end = 0;
    if (status == 0) status = tcf_read(g.tcf_fd, &names, &end);
    for (auto& n : names) n = full_name(n.c_str());
    TjfHeader h;
    if (status == 0 && fio_fsync(g.tjf_fd) != 0)
        status = dberr_code(DBE_WRITE, 269, "%s", journal.c_str());
    if (status == 0) status = read_header(g.tjf_fd, &h);
    struct Tx {
        uint32_t start;
        std::map<uint16_t, uint16_t> files;  // journal file number -> TCF slot
        bool has_files = false;
    };
    std::map<uint32_t, Tx> open_tx;
    struct Committed {
        uint32_t id;
        Tx tx;
        uint32_t commit_at;
    };
    std::vector<Committed> committed_tx;
    const int fd = g.tjf_fd;
    // Whether an entry fits the ones before it. One that does not (no START, a second START or
    // file list, a slot the catalogue lacks, an unknown type) after the committed length is left
    // over from an earlier crash and uncovered by the sectors this one lost: the end of what the
    // journal tells, like damaged bytes there. Before the committed length it is an error.
    auto fits = [&](const Entry& x) {
        auto it = open_tx.find(x.id);
        switch (x.type) {
            case TJF_START:
                return it == open_tx.end();
            case TJF_ENTRY_FILES:
                if (it == open_tx.end() || it->second.has_files || x.payload.size() / 4 > 4096)
                    return false;
                for (size_t k = 0; k + 4 <= x.payload.size(); k += 4)
                    if (get_le16(x.payload.data() + k + 2) >= names.size()) return false;
                return true;
            case TJF_ENTRY_CHANGE:
            case TJF_ENTRY_COMMIT:
            case TJF_ENTRY_ABORT:
                return it != open_tx.end();
            default:
                return false;
        }
    };
    for (uint32_t at = static_cast<uint32_t>(header_size_of(h)); status == 0 && at < h.used;) {
        Entry e;
        const int rc = next_entry(fd, at, h, &e);
        if (rc < 0) status = rc;
        if (rc <= 0) break;
        if (h.version == kTjfVersion && at >= h.committed_used && !fits(e)) {
            std::fprintf(stderr, "Ignoring remaining bytes (0x%08lX) of TJF\n",
                         static_cast<unsigned long>(at));
            break;
        }
        switch (e.type) {
            case TJF_START:
                if (open_tx.count(e.id)) {
                    status = dberr_code(DBE_JOURNAL, 261,
                                        "Duplicate TJF_START found (0x%08X) for 0x%08X", at, e.id);
                    break;
                }
                open_tx[e.id] = Tx{at, {}, false};
                break;
            case TJF_ENTRY_FILES: {
                auto it = open_tx.find(e.id);
                if (it == open_tx.end()) {
                    status = dberr_code(DBE_JOURNAL, 263,
                                        "TJF_START missing for TJF_ENTRY_FILES (0x%08X)\n", at);
                    break;
                }
                if (it->second.has_files) {
                    status =
                        dberr_code(DBE_JOURNAL, 264,
                                   "Duplicate TJF_ENTRY_FILES found (0x%08X) for 0x%08X", at, e.id);
                    break;
                }
                if (e.payload.size() / 4 > 4096) {
                    status = dberr_code(DBE_JOURNAL, 265,
                                        "Too many files in TJF_ENTRY_FILES found (0x%08X)", at);
                    break;
                }
                for (size_t k = 0; k + 4 <= e.payload.size(); k += 4) {
                    const uint16_t jfno = get_le16(e.payload.data() + k);
                    const uint16_t slot = get_le16(e.payload.data() + k + 2);
                    if (slot >= names.size()) {
                        status =
                            dberr_code(DBE_JOURNAL, 266,
                                       "tjf files tcf_slot %d out of range (0x%08X)", slot, at);
                        break;
                    }
                    it->second.files[jfno] = slot;
                }
                it->second.has_files = true;
                break;
            }
            case TJF_ENTRY_CHANGE:
                if (!open_tx.count(e.id))
                    status = dberr_code(DBE_JOURNAL, 262,
                                        "TJF_START missing for TJF_ENTRY_CHANGE (0x%08X)", at);
                break;
            case TJF_ENTRY_ABORT:
            case TJF_ENTRY_COMMIT: {
                auto it = open_tx.find(e.id);
                if (it == open_tx.end()) {
                    status =
                        dberr_code(DBE_JOURNAL, 267,
                                   "TJF_START missing for TJF_ENTRY_COMMIT/ABORT (0x%08X)", at);
                    break;
                }
                if (e.type == TJF_ENTRY_ABORT) {
                    ts.rolled_aborted.insert(e.id);
                    open_tx.erase(it);
                    break;
                }
                // Replayed once the whole journal is read: a replay that stopped at damage
                // further on would leave older after-images over newer pages.
                committed_tx.push_back({e.id, it->second, at});
                open_tx.erase(it);
                break;
            }
            default:
                std::fprintf(stderr, "Unknown tjf entry type (0x%08X)\n", at);
                status = dberr_code(DBE_JOURNAL, 268, "Unknown tjf entry type (0x%08X)", at);
                break;
        }
        at += e.size;
    }
    // Every change of each committed transaction, from its START up to its COMMIT, in the
    // journal's order: first only checked (nothing written when any of it is unsound), then
    // written.
    for (int pass = 0; pass < 2 && status == 0; ++pass) {
        const bool write = pass == 1;
        for (const Committed& t : committed_tx) {
            for (uint32_t r = t.tx.start; status == 0 && r < t.commit_at;) {
                Entry c;
                const int rr = read_entry(fd, r, h.used, &c, 251, 253);
                if (rr <= 0) {
                    status =
                        rr < 0 ? rr : dberr_code(DBE_JOURNAL, 251, "TJF entry (0x%08X) damaged", r);
                    break;
                }
                if (c.id == t.id && c.type == TJF_ENTRY_CHANGE && c.payload.size() >= 12) {
                    const int64_t offset = get_le64s(c.payload.data());
                    const uint16_t jfno = get_le16(c.payload.data() + 8);
                    auto f = t.tx.files.find(jfno);
                    if (f == t.tx.files.end()) {
                        status = dberr_code(DBE_JOURNAL, 257,
                                            "Invalid file_no in tjf change entry (0x%08X)", r);
                        break;
                    }
                    int dbfd = -1;
                    if (open_db_file(f->second, names, fds, 8, &dbfd) != 0) {
                        status = db_status;
                        break;
                    }
                    if (offset < 0) {
                        status = dberr_code(DBE_SEEK, 258, "offset %lld",
                                            static_cast<long long>(offset));
                        break;
                    }
                    const size_t n = c.payload.size() - 12;
                    if (write && fio_pwrite_full(dbfd, c.payload.data() + 12, n, offset) !=
                                     static_cast<ssize_t>(n)) {
                        status =
                            dberr_code(DBE_NO_SPACE, 258, "%s @ %lld", names[f->second].c_str(),
                                       static_cast<long long>(offset));
                        break;
                    }
                }
                r += c.size;
            }
            if (write && status == 0) ts.rolled_committed.insert(t.id);
        }
    }
    for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k] < 0) continue;
        if ((fio_fsync(fds[k]) != 0 || fio_close(fds[k]) != 0) && status == 0)
            status = dberr_code(DBE_WRITE, 269, "%s", names[k].c_str());
    }
    // Transactions started but never finished change nothing and count as not committed.
    if (status == 0)
        for (const auto& [id, tx] : open_tx) ts.rolled_aborted.insert(id);
    // Every transaction the TAF names is settled by what this pass learnt (copied home or
    // dropped) before the journal that decides it is truncated.
    if (status == 0) status = recovery_settle();
    // Truncated as well when only bytes beyond the used length are left: what a crash left
    // there must not be uncovered by a later one.
    if (status == 0 && (h.used > static_cast<uint32_t>(header_size_of(h)) ||
                        file_size(g.tjf_fd) > header_size_of(h)))
        status = tjf_truncate(0, false);
    if (locked) unlock_header(g.tjf_fd);
    if (status == 0) {
        if (announce)
            dbout_code(605, kSeverityInfo, "Rollforward recovery using \"%s\" finished %s",
                       journal.c_str(), stamp().c_str());
        return db_status = 0;
    }
    dbout_code(533, kSeverityError, "Rollforward recovery using \"%s\" failed %s: status %d",
               journal.c_str(), stamp().c_str(), status);
    return db_status = status;
}
