// Auto-recovery at open and on demand of the lock manager.
#include "engine/txn/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/key_index.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/store/records.h"
#include "engine/txn/journal.h"
#include "engine/txn/taf.h"

namespace {

// Completes interrupted transactions by copying the pages saved in an overflow file back to the
// database files. For one overflow file, recover has read_overflow turn it into SavedFile records,
// asks the journal about the transaction id, runs copy_home over the files and ends with
// remove_entry. The TAF entry goes last, so a run cut short finds its entry again and repeats the
// copy. recovery_check and recovery_settle feed recover the names listed in the TAF, the first
// through d_recover, which ends the process on failure, the second directly, passing the status
// back. The list of names lives in db_global and is refilled by taf_access, so both loop over
// their own copy of it.
DbGlobal& g = db_global;

constexpr size_t kDataPageHeader = 4;  // the write time before a data page's first slot

// One database file described by an overflow file.
struct SavedFile {
    // Page size in bytes as the overflow file states it; page_misfits compares it with the open
    // file's own.
    int page_size = 0;
    std::string name;
    // Highest page number that may be saved; it also fixes the size of the bitmap and the number
    // of index pages.
    int64_t pages = 0;
    // Offset of this file's bitmap in the overflow file, with the index pages behind it; 0 means
    // nothing of this file is copied, and its other fields stay unchecked.
    int64_t region = 0;
    // Used as a flag: nonzero means a page-zero header follows the index pages and must be copied
    // too.
    int64_t pz_written = 0;
    // One bit per index page, not per data page: a set bit says that index page holds offsets.
    std::vector<unsigned char> bitmap;
};

int damaged(const char* name, const char* what) {
    return dberr_code(DBE_READ, 336, "%s: %s", name, what);
}

// Bits are numbered from the high end of each little-endian 32-bit word: bit 33 lies in the word
// at byte 4, shifted down by 31 - 1 = 30. A bit past the end of the bitmap reads as clear.
bool bit_set(const std::vector<unsigned char>& bitmap, int64_t k) {
    const size_t word = static_cast<size_t>(k / 32) * 4;
    if (word + 4 > bitmap.size()) return false;
    return (get_le32(bitmap.data() + word) >> (31 - k % 32)) & 1u;
}

// Reads exactly size bytes at offset of fd; false on a short read.
bool read_exact(int fd, void* buf, size_t size, int64_t offset) {
    return fio_pread_full(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// Reads and checks the whole description of an overflow file: nothing is written before all of
// it is known to be sound.
int read_overflow(int fd, const char* name, int64_t file_size, uint32_t* tid,
                  std::vector<SavedFile>* files) {
    unsigned char hdr[kOverflowHeaderSize];
    if (!read_exact(fd, hdr, sizeof hdr, 0)) return damaged(name, "truncated header");
    const int n = get_le16(hdr);
    *tid = get_le32(hdr + 2);
    // The header is followed by n name entries and then n descriptors, both in the same file
    // order, so entry k and descriptor k describe one file.
    const int64_t names_end =
        kOverflowHeaderSize + static_cast<int64_t>(n) * kOverflowFileEntrySize;
    const int64_t descs_end = names_end + static_cast<int64_t>(n) * kOverflowDescSize;
    // Checked before the table is allocated and read, so a wrong count cannot ask for more than
    // the file holds.
    if (descs_end > file_size) return damaged(name, "file count past the end of the file");
    std::vector<unsigned char> table(static_cast<size_t>(descs_end - kOverflowHeaderSize));
    if (!table.empty() && !read_exact(fd, table.data(), table.size(), kOverflowHeaderSize))
        return damaged(name, "truncated file table");
    files->assign(static_cast<size_t>(n), SavedFile{});
    for (int k = 0; k < n; ++k) {
        SavedFile& f = (*files)[static_cast<size_t>(k)];
        const unsigned char* e = table.data() + static_cast<size_t>(k) * kOverflowFileEntrySize;
        f.page_size = get_le16(e);
        const char* fname = reinterpret_cast<const char*>(e + 2);
        // The name is used as a C string from here on, so its terminator must lie inside the fixed
        // field.
        if (std::memchr(fname, '\0', kOverflowNameSize) == nullptr)
            return damaged(name, "file name without its end");
        if (join_dbwdir(fname, &f.name) != 0) return damaged(name, "file name too long");
        const unsigned char* d = table.data() + (names_end - kOverflowHeaderSize) +
                                 static_cast<size_t>(k) * kOverflowDescSize;
        f.pages = get_le64s(d);
        f.region = get_le64s(d + 8);
        f.pz_written = get_le64s(d + 16);
        if (f.region == 0) continue;
        // A region may not start inside the header or tables. Checking pages here also keeps the
        // size calculations below from starting with a negative count.
        if (f.page_size < kOverflowPageZeroSize || f.pages < 0 || f.region < descs_end ||
            f.region > file_size)
            return damaged(name, "file descriptor out of range");
        const int64_t bitmap = o_bitmap_size(f.pages);
        if (bitmap > kOverflowBitmapLimit)
            return dberr_code(DBE_SYSTEM, 329, "%s: bitmap of %lld bytes", name,
                              static_cast<long long>(bitmap));
        // A region is laid out as bitmap, index pages, page-zero header. Room for the header is
        // required even when pz_written is 0.
        const int64_t region_end =
            f.region + bitmap + o_index_pages(f.pages) * kOverflowIndexPage + kOverflowPageZeroSize;
        if (region_end > file_size) return damaged(name, "region past the end of the file");
        f.bitmap.assign(static_cast<size_t>(bitmap), 0);
        if (bitmap > 0 && !read_exact(fd, f.bitmap.data(), f.bitmap.size(), f.region))
            return damaged(name, "truncated bitmap");
        // Bits beyond the index pages the region holds: the bitmap is damaged.
        const int64_t index_pages = o_index_pages(f.pages);
        for (int64_t bit = index_pages; bit < bitmap * 8; ++bit) {
            if (bit_set(f.bitmap, bit))
                return dberr_code(DBE_SYSTEM, 329, "%s: bitmap bit %lld beyond %lld index pages",
                                  name, static_cast<long long>(bit),
                                  static_cast<long long>(index_pages));
        }
    }
    return 0;
}

// The global number of the open database file named `name`, or -1 (a file of a database this
// process has not opened: its pages are copied as they are).
int open_file_number(const std::string& name) {
    // Without a file table no database is open, and -1 makes page_misfits accept the page without
    // a format check.
    if (g.file_table == nullptr) return -1;
    for (int fno = 0; fno < g.size_ft; ++fno)
        if (name == g.file_table[fno].name) return fno;
    return -1;
}

// Whether a saved page fits the file it goes home to, as far as its format tells: a key page's
// key count within a node; every used slot of a data page a record type of this file holding
// its own address. Null when it does, else what is wrong.
const char* page_misfits(int fno, int64_t pageno, const std::vector<unsigned char>& page) {
    if (fno < 0) return nullptr;
    const FileEntry& fe = g.file_table[fno];
    if (fe.page_size != static_cast<int>(page.size())) return "page size differs from its file";
    if (fe.type == KEY_FILE) {
        const int count = get_le16s(page.data() + kKeyNodeKeysOffset);
        if (count < 0 || count > fe.slots) return "key count of a saved node out of range";
        return nullptr;
    }
    if (fe.type == OVERFLOW_FILE) return nullptr;
    // Find the database whose range of global file numbers contains fno; its record types are
    // needed to judge the slots.
    int db = -1;
    for (int d = 0; d < g.no_of_dbs; ++d) {
        const DbTableEntry& t = g.db_table[d];
        if (fno >= t.ft_offset && fno < t.ft_offset + t.Size_ft) db = d;
    }
    if (db < 0 || fe.slot_size <= 0) return nullptr;
    const DbTableEntry& t = g.db_table[db];
    for (int k = 0; k < fe.slots; ++k) {
        const size_t at = kDataPageHeader + static_cast<size_t>(k) * fe.slot_size;
        if (at + fe.slot_size > page.size()) return "slots past the end of a saved page";
        const unsigned char* slot = page.data() + at;
        const int16_t type = slot_type(slot);
        if (type < 0) continue;  // a deleted slot
        const bool empty =
            std::all_of(slot, slot + fe.slot_size, [](unsigned char c) { return c == 0; });
        if (empty) continue;  // never used
        // The type in a slot counts from the database's own first record type, so rt_offset turns
        // it into an index of the global record table. The range check has to come first.
        if (type >= t.Size_rt || g.record_table[t.rt_offset + type].file != fno)
            return "record type of a saved slot not stored in its file";
        // Slots are numbered from 1 through the whole file, starting on page 1. With 10 slots a
        // page, k = 4 on page 3 gives 2 * 10 + 4 + 1 = 25.
        const int64_t number = (pageno - 1) * fe.slots + k + 1;
        const DB_ADDR own = get_le64(slot + kRecordAddrOffset);
        // Only the slot bits of the stored address are compared; the remaining bits are not
        // checked here.
        if ((own & kDbaSlotMask) != static_cast<uint64_t>(number))
            return "saved slot does not hold its own address";
    }
    return nullptr;
}

// Copies the saved pages and the page-zero header of one file home; syncs and closes it. With
// write false only reads and checks everything the copy would use.
int copy_home(int ovfd, const char* ovname, int64_t file_size, const SavedFile& f, bool write) {
    // Stays -1 in the checking pass, which never opens the database file.
    int fd = -1;
    if (write) {
        fd = fio_open(f.name.c_str(), O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            return dberr_code(DBE_FILE_OPEN, 331, "%s: %s", f.name.c_str(), std::strerror(errno));
    }
    const int64_t index_pages = o_index_pages(f.pages);
    const int64_t index_start = f.region + static_cast<int64_t>(f.bitmap.size());
    const int home = open_file_number(f.name);
    std::vector<unsigned char> page(static_cast<size_t>(f.page_size));
    unsigned char index[kOverflowIndexPage];
    int status = 0;
    for (int64_t k = 0; k < index_pages && status == 0; ++k) {
        // A clear bit means none of the pages this index page covers were saved, so its contents
        // are not even read.
        if (!bit_set(f.bitmap, k)) continue;
        if (!read_exact(ovfd, index, sizeof index, index_start + k * kOverflowIndexPage)) {
            status = damaged(ovname, "truncated index page");
            break;
        }
        for (int j = 0; j < kOverflowIndexEntries; ++j) {
            // Each entry is the offset in the overflow file of one saved page, 0 for a page that
            // was not saved.
            const int64_t at = get_le64s(index + 8 * j);
            if (at == 0) continue;
            // Entries count on across index pages from page 1: entry 0 of index page 1 is page
            // kOverflowIndexEntries + 1. Page zero has no entry and is handled after the loop.
            const int64_t pageno = k * kOverflowIndexEntries + j + 1;
            // Subtracting the page size from file_size, instead of adding it to at, keeps a huge
            // offset from overflowing the comparison. The last index page can have entries beyond
            // f.pages, and those must be 0.
            if (at < kOverflowHeaderSize || at > file_size - f.page_size || pageno > f.pages) {
                status = damaged(ovname, "saved page offset out of range");
                break;
            }
            if (!read_exact(ovfd, page.data(), page.size(), at)) {
                status = damaged(ovname, "truncated saved page");
                break;
            }
            if (const char* why = page_misfits(home, pageno, page); why != nullptr) {
                status = damaged(ovname, why);
                break;
            }
            // Page zero fills the first page_size bytes, so page 3 of a file with 1024-byte pages
            // goes to offset 3072.
            const int64_t where = pageno * f.page_size;
            if (write && fio_pwrite_full(fd, page.data(), page.size(), static_cast<off_t>(where)) !=
                             static_cast<ssize_t>(page.size())) {
                status =
                    dberr_code(DBE_NO_SPACE, 332, "Auto-recovery: write of %s @ %ld failed: %d\n",
                               f.name.c_str(), static_cast<long>(where), errno);
                break;
            }
        }
    }
    // Only the first kOverflowPageZeroSize bytes of the file are replaced, and only once every
    // saved page went through without error.
    if (status == 0 && f.pz_written) {
        unsigned char pz[kOverflowPageZeroSize];
        if (!read_exact(ovfd, pz, sizeof pz, index_start + index_pages * kOverflowIndexPage)) {
            status = damaged(ovname, "truncated page-zero header");
        } else if (write &&
                   fio_pwrite_full(fd, pz, sizeof pz, 0) != static_cast<ssize_t>(sizeof pz)) {
            status = dberr_code(DBE_WRITE, 333, "Auto-recovery: write of %s @ 0 failed: %d\n",
                                f.name.c_str(), errno);
        }
    }
    if (!write) return status;
    // The pages must be on disk before recover removes the TAF entry, since that entry is what
    // would cause the copy to be repeated.
    if (status == 0 && fio_fsync(fd) != 0) {
        std::fprintf(stderr, "Auto-recovery: sync_file of %s failed: %d\n", f.name.c_str(), errno);
        status = DBE_WRITE;
        db_status = status;
    }
    // The descriptor is closed even after a failure, but a close error does not replace the
    // earlier status.
    if (fio_close(fd) != 0 && status == 0) {
        std::fprintf(stderr, "Auto-recovery: DB_CLOSE of %s failed: %d\n", f.name.c_str(), errno);
        status = DBE_WRITE;
        db_status = status;
    }
    return status;
}

// taf_access locks the TAF and rereads it, so entries made by other processes since the last read
// survive the rewrite. taf_release writes the names back and unlocks, and the sync makes the
// removal durable.
int remove_entry(const char* name) {
    if (taf_open() != 0) return db_status;
    if (taf_access(0) != 0) return db_status;
    taf_del(name);
    if (taf_release() != 0) return db_status;
    return taf_syncfiles();
}

}  // namespace

int recover(const char* name) {
    (void)dbautorec();
    db_status = 0;
    std::string full;
    if (join_dbwdir(name, &full) != 0) return dberr_code(DBE_NAME_TOO_LONG, 328, "%s", name);
    std::fprintf(stderr, "Auto-recovery of %s\n", full.c_str());
    int fd = fio_open(full.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return dberr_code(DBE_FILE_OPEN, 328, "%s: %s", full.c_str(), std::strerror(errno));
    struct stat st {};
    int status = 0;
    if (fio_fstat(fd, &st) != 0) status = dberr_code(DBE_READ, 336, "%s", full.c_str());
    uint32_t tid = 0;
    std::vector<SavedFile> files;
    if (status == 0)
        status = read_overflow(fd, full.c_str(), static_cast<int64_t>(st.st_size), &tid, &files);
    // Kept apart from status because an uncommitted transaction is no error: copy turns false,
    // status stays 0, and the entry is still removed below.
    bool copy = status == 0;
    if (status == 0) {
        const int committed = tjf_recover_commit(tid);
        if (committed == DB_NOT_FOUND) {
            std::fprintf(stderr, "Auto-recovery of %s: tfj_tid %ld not commited\n", full.c_str(),
                         static_cast<long>(tid));
            copy = false;
        } else if (committed != 0) {
            status = committed;
            copy = false;
        }
    }
    // Everything is read and checked before the first write: a damaged file changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 checks every file and pass 1 writes. If the second of three files is damaged,
        // status stops pass 1 before the first file is touched.
        for (size_t k = 0; copy && status == 0 && k < files.size(); ++k) {
            if (files[k].region != 0)
                status = copy_home(fd, full.c_str(), static_cast<int64_t>(st.st_size), files[k],
                                   pass == 1);
        }
    }
    (void)fio_close(fd);
    if (status != 0) return db_status = status;
    // Takes name as it was passed, not the joined path, because taf_del matches the exact string
    // in the TAF.
    if (remove_entry(name) != 0) return db_status;
    return db_status = 0;
}

// Returns an error only when db_enter fails or name is null; a failed recovery does not return to
// the caller.
extern "C" int d_recover(const char* name) {
    if (db_enter(-2) != 0) return db_status;
    if (name == nullptr) return dberr_code(DBE_INVALID_POINTER, 535, nullptr);
    if (recover(name) != 0) {
        // The reason was reported where it was found; this is the stop line only.
        dbout_code(535, kSeverityError, "*** Orvandel auto-recovery of '%s' failed, exiting", name);
        // _Exit does not flush stdio buffers, so the messages would be lost without these two
        // calls.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(kRecoveryFailedExit);
    }
    return db_status = 0;
}

// taf_access returns with the TAF locked. Ending with taf_unlock instead of taf_release gives up
// the lock without writing the file.
int recovery_pending(bool* pending) {
    *pending = false;
    if (taf_open() != 0) return db_status;
    if (taf_access(0) != 0) return db_status;
    taf_unlock();
    for (const auto& name : g.taf_names)
        if (name[0] != '\0') *pending = true;
    return 0;
}

int recovery_settle() {
    if (taf_open() != 0) return db_status;
    // No descriptor after a successful taf_open means the read-only option is set and there is no
    // TAF file, so nothing is pending.
    if (g.taf_fd < 0) return db_status = 0;
    if (taf_access(0) != 0) return db_status;
    taf_unlock();
    // Copied because remove_entry, at the end of each recover, reloads and edits g.taf_names.
    std::vector<std::string> names;
    for (const auto& name : g.taf_names)
        if (name[0] != '\0') names.emplace_back(name);
    for (const std::string& name : names)
        if (recover(name.c_str()) != 0) return db_status;
    return db_status = 0;
}

int recovery_check() {
    if (taf_open() != 0) return db_status;
    if (taf_access(0) != 0) return db_status;
    // Saved before taf_release, which rewrites the TAF and sets g.taf_version from the current
    // journal option.
    const uint16_t version = g.taf_version;
    std::vector<std::string> names;
    for (const auto& name : g.taf_names)
        if (name[0] != '\0') names.emplace_back(name);
    if (!names.empty() && !g.db_multi && version == kTafVersionJournal) {
        // Leave the TAF untouched: writing it back would change its version word.
        taf_unlock();
        return dberr_code(DBE_NO_LOCK_MANAGER, 98, "Roll forward recovery needed may be needed");
    }
    if (!names.empty() && read_only()) {
        taf_unlock();
        return dberr_code(DBE_READ_ONLY, 99,
                          "the transaction of %s must be completed by auto-recovery first: open "
                          "the database once for writing (for example orvandel recover)",
                          names.front().c_str());
    }
    // The lock is given up before the recoveries start, as each one takes it again in
    // remove_entry.
    if (taf_release() != 0) return db_status;
    for (const std::string& name : names) {
        if (d_recover(name.c_str()) != 0) return db_status;
    }
    return db_status = 0;
}
