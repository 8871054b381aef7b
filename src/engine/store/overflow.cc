// The per-user overflow file of transactions.
#include "engine/store/overflow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"

// Keeps the pages a transaction changes out of the database files until they can be copied home.
// o_setup forms the file name, o_init starts each transaction with empty descriptors, and o_write
// gives a page its place and records the offset in an in-memory index page. o_flush puts
// descriptors, bitmaps and index pages on disk, and o_update then walks the same index to bring
// the pages home. Space is handed out by advancing g.ov_next_free, so regions and saved pages lie
// interleaved in order of first use. Functions that can fail return 0 or a status, which is also
// left in db_status.
OverflowState overflow_state;

namespace {

OverflowState& os = overflow_state;
DbGlobal& g = db_global;
OverflowCopyHook copy_hook = nullptr;

// Fixed part of the file, before the first region: with 2 files, 6 + 2 * 1027 + 2 * 32 = 2124
// bytes.
int64_t header_size(int files) {
    return kOverflowHeaderSize + static_cast<int64_t>(files) * kOverflowFileEntrySize +
           static_cast<int64_t>(files) * kOverflowDescSize;
}

// The descriptors follow all the name entries, so the offset depends on os.files, the count the
// header was written with: file 1 of 2 is at 6 + 2054 + 32 = 2092.
int64_t desc_offset(int fno) {
    return kOverflowHeaderSize + static_cast<int64_t>(os.files) * kOverflowFileEntrySize +
           static_cast<int64_t>(fno) * kOverflowDescSize;
}

// A negative result is a system error reported with errno; a short count is reported as lack of
// space. The id lets the caller tell which write failed.
int write_at(const void* data, size_t size, int64_t offset, int id) {
    ssize_t n = fio_pwrite_full(os.fd, data, size, static_cast<off_t>(offset));
    if (n < 0) return dberr_code(DBE_WRITE, id, "%s: %s", os.name.c_str(), std::strerror(errno));
    if (static_cast<size_t>(n) != size) return dberr_code(DBE_NO_SPACE, id, "%s", os.name.c_str());
    return 0;
}

// Page count of a file at its first change in the transaction.
int64_t page_count(int fno) {
    const FileEntry& f = g.file_table[fno];
    int64_t next = dio_pznext(fno);
    if (next < 1) return -1;
    // Key files count nodes from 1, so next = 1 means no pages at all and gives 0.
    if (f.type == KEY_FILE) return next - 1 > 0 ? next - 1 : 0;
    // Data files always count at least one page. With 10 slots per page, next = 11 gives 9 / 10 +
    // 1 = 1 and next = 12 gives 10 / 10 + 1 = 2.
    int64_t p = (next - 2) / f.slots + 1;
    return p < 1 ? 1 : p;
}

// Bits run from the top of each little-endian 32-bit word: k = 33 falls in the word at byte 4 with
// mask 1 << 30. A k beyond the bitmap is ignored.
void set_bit(std::vector<unsigned char>& bitmap, int64_t k) {
    const size_t word = static_cast<size_t>(k / 32) * 4;
    if (word + 4 > bitmap.size()) return;
    put_le32(bitmap.data() + word, get_le32(bitmap.data() + word) | (1u << (31 - k % 32)));
}

// Leaves one blank descriptor for each database file; region 0 marks it as unchanged. The file on
// disk is not touched.
void clear_descriptors() {
    os.desc.assign(static_cast<size_t>(g.size_ft > 0 ? g.size_ft : 0), OverflowFileDesc{});
    os.saved_pages = 0;
}

}  // namespace

// Rounds up: 128 pages need 1 index page, 129 need 2.
int64_t o_index_pages(int64_t pages) {
    return pages <= 0 ? 0 : (pages + kOverflowIndexEntries - 1) / kOverflowIndexEntries;
}

// Whole 32-bit words, one bit for each index page: 4097 pages have 33 index pages and so take 8
// bytes.
int64_t o_bitmap_size(int64_t pages) {
    return 4 * ((o_index_pages(pages) + 31) / 32);
}

std::string o_taf_name() {
    std::string stripped;
    strip_dbwdir(os.name.c_str(), &stripped);
    return stripped;
}

void o_set_copy_hook(OverflowCopyHook hook) {
    copy_hook = hook;
}

int o_setup() {
    std::string name;
    const char* log = g.dblog;
    struct stat st {};
    const size_t len = std::strlen(log);
    // A path that does not exist yet counts as a file name; only a trailing slash or an existing
    // directory makes it a directory.
    if (len > 0 && log[len - 1] != '/' && !(fio_stat(log, &st) == 0 && S_ISDIR(st.st_mode))) {
        name = log;
    } else {
        name = len > 0 ? std::string(log) : std::string();
        if (!name.empty() && name.back() != '/') name += '/';
        name += g.dbuserid;
        name += ".log";
    }
    // The limit leaves room for the terminating null in the 1025-byte name field.
    if (join_dbwdir(name, &name) != 0 || name.size() >= static_cast<size_t>(kOverflowNameSize))
        return dberr_code(DBE_NAME_TOO_LONG, 354, "%s", name.c_str());
    // With the descriptor closed, the next o_init creates the file under the new name instead of
    // going on with the old one.
    if (os.fd >= 0 && os.name != name) o_close();
    os.name = name;
    if (g.file_table != nullptr) {
        // The slot just after the size_ft database files carries the overflow file's name.
        FileEntry& f = g.file_table[g.size_ft];
        std::snprintf(f.name, sizeof f.name, "%s", name.c_str());
    }
    if (os.files != g.size_ft) o_close();  // the header describes other files: made again
    clear_descriptors();
    g.ov_setup_done = 1;
    return 0;
}

int o_init() {
    g.ov_mode = 0;
    if (!g.ov_setup_done && o_setup() != 0) return db_status;
    // Once open, the file is reused by later transactions: only the descriptors and the next free
    // offset are reset, and new regions overwrite the old ones.
    if (os.fd < 0) {
        if (read_only()) return dberr_code(DBE_READ_ONLY, 354, "%s", os.name.c_str());
        struct stat before {};
        // Must be tested before the open, since O_CREAT makes the name exist.
        const bool creating = fio_stat(os.name.c_str(), &before) != 0;
        int fd = open_b(os.name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0)
            return dberr_code(DBE_TAF_FILE, 354, "%s: %s", os.name.c_str(), std::strerror(errno));
        // A new file's name is made durable before the TAF can name it: after a power loss the
        // TAF must not name an overflow file that no longer exists.
        if (creating && fio_fsync_dir(os.name.c_str()) != 0) {
            // Closing may change errno, and the message needs the error of the directory sync.
            const int saved = errno;
            (void)fio_close(fd);
            return dberr_code(DBE_WRITE, 354, "%s: %s", os.name.c_str(), std::strerror(saved));
        }
        // Set before the header is written because write_at uses os.fd; a failed write therefore
        // has to undo it through o_close.
        os.fd = fd;
        os.files = g.size_ft;
        const int64_t size = header_size(os.files);
        std::vector<unsigned char> hdr(static_cast<size_t>(size), 0);
        put_le16(hdr.data(), static_cast<uint16_t>(os.files));
        put_le32(hdr.data() + 2, 0);
        for (int fno = 0; fno < os.files; ++fno) {
            unsigned char* e = hdr.data() + kOverflowHeaderSize +
                               static_cast<size_t>(fno) * kOverflowFileEntrySize;
            put_le16(e, static_cast<uint16_t>(g.file_table[fno].page_size));
            std::string stripped;
            strip_dbwdir(g.file_table[fno].name, &stripped);
            std::snprintf(reinterpret_cast<char*>(e + 2), kOverflowNameSize, "%s",
                          stripped.c_str());
        }
        if (write_at(hdr.data(), hdr.size(), 0, 356) != 0) {
            const int status = db_status;
            o_close();
            return db_status = status;
        }
        g.ov_initialized = 1;
    }
    clear_descriptors();
    // Everything after the header is free again for this transaction.
    g.ov_next_free = header_size(os.files);
    g.ov_header_size = g.ov_next_free;
    return 0;
}

int o_fileinit(int fno) {
    if (fno < 0 || fno >= g.size_ft) return dberr_code(DBE_SYSTEM, 361, "file number %d", fno);
    if (os.fd < 0 && o_init() != 0) return db_status;
    // The table can be shorter than the file table, for instance empty after o_free; rebuilding it
    // resets every descriptor.
    if (static_cast<size_t>(fno) >= os.desc.size()) clear_descriptors();
    OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
    // The page count is fixed at the first change. Counting again later would include pages added
    // by the transaction itself.
    if (d.region != 0) return 0;
    const int64_t pages = page_count(fno);
    if (pages < 0) return db_status;
    const int64_t bitmap = o_bitmap_size(pages);
    if (bitmap > kOverflowBitmapLimit + 1)
        return dberr_code(DBE_SYSTEM, 360, "bitmap of %s", g.file_table[fno].name);
    d.pages = pages;
    d.bitmap.assign(static_cast<size_t>(bitmap), 0);
    d.index.clear();
    d.pz_written = 0;
    // Reserves the whole region at once, so its parts have fixed places. For 300 pages that is 4
    // bitmap bytes, 3 * 1024 index bytes and 20 header bytes, 3096 in all.
    d.region = g.ov_next_free;
    g.ov_next_free += bitmap + o_index_pages(pages) * kOverflowIndexPage + kOverflowPageZeroSize;
    (void)dio_pzsetts(fno);
    return 0;
}

bool o_has_region(int fno) {
    return fno >= 0 && static_cast<size_t>(fno) < os.desc.size() &&
           os.desc[static_cast<size_t>(fno)].region != 0;
}

int64_t o_pages(int fno) {
    return o_has_region(fno) ? os.desc[static_cast<size_t>(fno)].pages : 0;
}

// Looks only in the in-memory index. Page 130 is entry 1 of index page 1; a file without a region,
// a page outside 1..P or an absent index page gives 0.
int64_t o_search(int fno, int64_t page) {
    if (!o_has_region(fno) || page < 1) return 0;
    const OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
    if (page > d.pages) return 0;
    const int64_t k = (page - 1) / kOverflowIndexEntries;
    const int64_t j = (page - 1) % kOverflowIndexEntries;
    auto it = d.index.find(k);
    if (it == d.index.end()) return 0;
    return get_le64s(it->second.bytes + 8 * j);
}

// A short read is an error as well, so on success the buffer holds a full page.
int o_read(int64_t offset, unsigned char* buffer, int page_size) {
    if (os.fd < 0) return dberr_code(DBE_READ, 377, "the overflow file is not open");
    ssize_t n = fio_pread_full(os.fd, buffer, static_cast<size_t>(page_size), offset);
    if (n != page_size)
        return dberr_code(DBE_READ, 377, "%s @ %lld", os.name.c_str(),
                          static_cast<long long>(offset));
    return 0;
}

int o_write(int fno, int64_t page, const unsigned char* buffer, int page_size, int64_t* ovfloc,
            bool* home) {
    *home = false;
    if (!o_has_region(fno) && o_fileinit(fno) != 0) return db_status;
    OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
    if (page > d.pages) {
        *home = true;  // did not exist before the transaction: the caller writes it home
        return 0;
    }
    // A page saved before keeps its offset and is overwritten in place, so its index entry stays
    // valid and no new space is used. The caller's offset, when not 0, is used without a search.
    int64_t at = *ovfloc != 0 ? *ovfloc : o_search(fno, page);
    if (at == 0) {
        at = g.ov_next_free;
        g.ov_next_free += page_size;
        const int64_t k = (page - 1) / kOverflowIndexEntries;
        const int64_t j = (page - 1) % kOverflowIndexEntries;
        auto [it, added] = d.index.try_emplace(k);
        if (added) {
            std::memset(it->second.bytes, 0, sizeof it->second.bytes);
            set_bit(d.bitmap, k);
        }
        put_le64(it->second.bytes + 8 * j, static_cast<uint64_t>(at));
        // Only a new entry changes the index page; o_flush skips index pages that are not dirty.
        it->second.dirty = true;
        os.saved_pages++;
    }
    if (write_at(buffer, static_cast<size_t>(page_size), at, 357) != 0) return db_status;
    *ovfloc = at;
    return 0;
}

// Stores the 20-byte header as two 8-byte values and a 4-byte timestamp, after the bitmap and the
// space of all index pages. The pz_written flag reaches the disk only with the descriptors in
// o_flush.
int o_pzwrite(int fno) {
    if (!o_has_region(fno) && o_fileinit(fno) != 0) return db_status;
    OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
    const PageZeroEntry& z = g.pgzero[fno];
    unsigned char hdr[kOverflowPageZeroSize];
    put_le64(hdr, static_cast<uint64_t>(z.dchain));
    put_le64(hdr + 8, static_cast<uint64_t>(z.next));
    put_le32(hdr + 16, z.timestamp);
    const int64_t at = d.region + static_cast<int64_t>(d.bitmap.size()) +
                       o_index_pages(d.pages) * kOverflowIndexPage;
    if (write_at(hdr, sizeof hdr, at, 358) != 0) return db_status;
    d.pz_written = 1;
    return 0;
}

int o_flush() {
    if (read_only()) return dberr_code(DBE_READ_ONLY, 366, "%s", os.name.c_str());
    if (os.fd < 0 && o_init() != 0) return db_status;
    unsigned char tid[4];
    put_le32(tid, g.tjf_tid);
    if (write_at(tid, sizeof tid, 2, 368) != 0) return db_status;
    // Starts zeroed, so a file without a region is written with offset 0, and the unused 8 bytes
    // stay 0.
    std::vector<unsigned char> descs(static_cast<size_t>(os.files) * kOverflowDescSize, 0);
    for (int fno = 0; fno < os.files && static_cast<size_t>(fno) < os.desc.size(); ++fno) {
        const OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
        unsigned char* e = descs.data() + static_cast<size_t>(fno) * kOverflowDescSize;
        put_le64(e, static_cast<uint64_t>(d.region != 0 ? d.pages : 0));
        put_le64(e + 8, static_cast<uint64_t>(d.region));
        put_le64(e + 16, static_cast<uint64_t>(d.region != 0 ? d.pz_written : 0));
    }
    if (!descs.empty() && write_at(descs.data(), descs.size(), desc_offset(0), 370) != 0)
        return db_status;
    for (OverflowFileDesc& d : os.desc) {
        if (d.region == 0) continue;
        // The bitmap is what makes an index page on disk valid: unset index pages are never
        // written, and their place may still hold bytes of an earlier transaction.
        if (!d.bitmap.empty() && write_at(d.bitmap.data(), d.bitmap.size(), d.region, 373) != 0)
            return db_status;
        for (auto& [k, ip] : d.index) {
            if (!ip.dirty) continue;
            // Index page k has its place whether or not lower ones exist: k = 2 starts 2048 bytes
            // after the bitmap.
            const int64_t at =
                d.region + static_cast<int64_t>(d.bitmap.size()) + k * kOverflowIndexPage;
            if (write_at(ip.bytes, sizeof ip.bytes, at, 373) != 0) return db_status;
            ip.dirty = false;
        }
    }
    // The commit point follows: the file must be on disk before its name enters the TAF.
    return sync_file(os.fd);
}

// Handles only the pages found in the index; the headers stored by o_pzwrite are not copied here.
// It stops at the first failure and leaves the descriptors as they were.
int o_update() {
    // Counted beforehand because the hook is given the total along with the progress.
    int64_t total = 0;
    for (const OverflowFileDesc& d : os.desc)
        for (const auto& [k, ip] : d.index)
            for (int j = 0; j < kOverflowIndexEntries; ++j)
                if (get_le64s(ip.bytes + 8 * j) != 0) total++;
    int64_t copied = 0;
    std::vector<unsigned char> buffer;
    for (int fno = 0; static_cast<size_t>(fno) < os.desc.size(); ++fno) {
        const OverflowFileDesc& d = os.desc[static_cast<size_t>(fno)];
        if (d.region == 0) continue;
        const int page_size = g.file_table[fno].page_size;
        buffer.resize(static_cast<size_t>(page_size));
        for (const auto& [k, ip] : d.index) {
            for (int j = 0; j < kOverflowIndexEntries; ++j) {
                const int64_t at = get_le64s(ip.bytes + 8 * j);
                if (at == 0) continue;
                // Reverses the split made in o_write: index page 1, entry 1 is page 130.
                const int64_t page = k * kOverflowIndexEntries + j + 1;
                // A cached copy is the newest: the flush that follows writes it home.
                if (dio_mark_if_cached(fno, page)) {
                    copied++;
                    continue;
                }
                if (o_read(at, buffer.data(), page_size) != 0) return db_status;
                if (dio_write_home(fno, page, buffer.data()) != 0) {
                    return dberr_code(DBE_NO_SPACE, 379, "O_update: write of %s @ %ld failed: %d\n",
                                      g.file_table[fno].name, static_cast<long>(page * page_size),
                                      errno);
                }
                copied++;
                if (copy_hook != nullptr) copy_hook(copied, total);
            }
        }
    }
    return 0;
}

void o_free(int dbn) {
    (void)dbn;  // the descriptors follow the file table, which the close renumbers
    o_close();
    dio_ixclear();
    os.desc.clear();
    // Makes the next o_init run o_setup again, which forms the name and sizes the descriptors for
    // the file table of that time.
    g.ov_setup_done = 0;
}

// Does nothing harmful when no file is open. The name and descriptors remain, but the next o_init
// truncates the file and writes a new header.
void o_close() {
    if (os.fd >= 0) (void)fio_close(os.fd);
    os.fd = -1;
    os.files = 0;
    g.ov_initialized = 0;
}
