// libFuzzer target: a shared session whose lock table another process writes into. Whatever is
// written, the session's calls end in engine statuses (a damaged table is -926), never in an
// abort, a crash, a hang or a spin.
//
// Input: patches to the mapped lock table, in 8-byte groups (when: 0 after the open, 1 after a
// read lock, 2 after an exclusive lock; offset as 24-bit little-endian into the table; how: 0
// write the 32-bit value that follows, 1 write one byte of it, 2 xor one byte with it). The
// process-shared mutexes and condition variables (the platform's objects, which a writer can
// always jam) are left alone: what is fuzzed is every value the lock manager itself reads.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "engine/lock/lock_table.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr int kCustomer = 10001;  // record type customer of the shop database
std::string table_path;

// Whether [offset, offset + width) touches a mutex or a condition variable.
bool platform_object(size_t offset, size_t width) {
    auto overlaps = [&](size_t from, size_t size) {
        return offset < from + size && from < offset + width;
    };
    if (overlaps(offsetof(LockTableHeader, mutex), sizeof(ShmMutex))) return true;
    if (overlaps(offsetof(LockTableHeader, aux_mutex), sizeof(ShmMutex) + sizeof(ShmCond)))
        return true;
    const size_t users_end =
        sizeof(LockTableHeader) + kLockDefaultTableSize * sizeof(LockUserEntry);
    if (offset + width > sizeof(LockTableHeader) && offset < users_end) {
        const size_t first =
            offset < sizeof(LockTableHeader) ? 0 : offset - sizeof(LockTableHeader);
        const size_t last = offset + width - 1 - sizeof(LockTableHeader);
        for (size_t u = first / sizeof(LockUserEntry); u <= last / sizeof(LockUserEntry); ++u) {
            const size_t cond =
                sizeof(LockTableHeader) + u * sizeof(LockUserEntry) + offsetof(LockUserEntry, cond);
            if (overlaps(cond, sizeof(ShmCond))) return true;
        }
    }
    return false;
}

void apply(const uint8_t* data, size_t size, int when) {
    auto* map = static_cast<unsigned char*>(db_global.lm_map);
    if (map == nullptr || db_global.lm_size <= 0) return;
    const size_t length = static_cast<size_t>(db_global.lm_size);
    for (size_t at = 0; at + 8 <= size; at += 8) {
        if (data[at] % 3 != when) continue;
        const size_t offset = (data[at + 1] | data[at + 2] << 8 | data[at + 3] << 16) % length;
        uint32_t value;
        std::memcpy(&value, data + at + 4, 4);
        switch (data[at] / 3 % 3) {
            case 0:
                if (offset + 4 <= length && !platform_object(offset, 4))
                    std::memcpy(map + offset, &value, 4);
                break;
            case 1:
                if (!platform_object(offset, 1)) map[offset] = static_cast<unsigned char>(value);
                break;
            default:
                if (!platform_object(offset, 1))
                    map[offset] = static_cast<unsigned char>(map[offset] ^ value);
                break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string dir = fuzz::enter_scratch_directory();
    // The engine reads its environment once: set it before the database is built.
    (void)fuzz::write_file("start.marker", "", 0);
    ::setenv("SMLM_START_MARKER", (dir + "/start.marker").c_str(), 1);
    table_path = dir + "/lkmf";
    ::setenv("LOCKMGR", table_path.c_str(), 1);
    ::setenv("DBUSERID", "fuzz", 1);
    ::setenv("SMLM_LKMF_INIT_TIME", "0", 1);
    fuzz::build_shop(true);
    fuzz::quiet_engine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Every input starts from a table of its own.
    ::unlink(table_path.c_str());
    if (d_open("shop", "s") == 0) {
        (void)d_timeout(1);
        apply(data, size, 0);
        if (d_reclock(kCustomer, "r", -1) == 0) {
            apply(data, size, 1);
            (void)d_recfree(kCustomer, -1);
        }
        if (d_reclock(kCustomer, "x", -1) == 0) {
            apply(data, size, 2);
            (void)d_recfree(kCustomer, -1);
        }
        (void)d_close();
    }
    // A close that failed on a damaged table leaves the session to the next open, which closes
    // everything first; the mapping goes with it.
    if (db_global.dbopen != 0) (void)d_close();
    if (db_global.lm_map != nullptr) {
        (void)shm_close_lockmgr();
        lock_table_reset_for_tests();
        db_global.session_active = 0;
    }
    return 0;
}
