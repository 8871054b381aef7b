// The lock table between processes that do not trust each other: a user id is one session's at a
// time, requests are granted in order without deadlock or overtaking, and any value another
// process writes into the mapped tables makes calls fail cleanly (-926), never abort, hang or
// spin.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/db_global.h"
#include "engine/lock/lock_table.h"
#include "lock_processes.h"
#include "orvandel.h"

using lock_test::Channel;
using lock_test::Child;
using lock_test::kPerson;
using lock_test::kPersonId;
using lock_test::spawn;

namespace {

class LockTrustTest : public lock_test::LockTest {};

// ---- user ids -----------------------------------------------------------------------------------

// A live session's user id is refused at login with -34, naming the id and the holder's process;
// the refused open leaves nothing open or mapped, and the id is free again once the holder ends.
TEST_F(LockTrustTest, AUserIdInUseIsRefusedAtLogin) {
    Child first = spawn("dup", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 10;
        ch.send('L');
        if (!ch.wait('Q')) return 11;
        return d_close() == 0 ? 0 : 12;
    });
    ASSERT_TRUE(first.heard('L'));
    const int holder = first.pid;
    Child second = spawn("dup", [holder](const Channel& ch) {
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_open("a", "s"); });
        ch.send_int(rc);
        const std::string want = "user id dup is in use by process " + std::to_string(holder);
        if (err.find(want) == std::string::npos) return 20;
        return db_global.dbopen == 0 && db_global.lm_map == nullptr ? 0 : 21;
    });
    EXPECT_EQ(second.read_int(), DBE_USER_ID);
    EXPECT_EQ(second.reap(), 0);
    first.tell('Q');
    EXPECT_EQ(first.reap(), 0);
    Child later = spawn("dup", [](const Channel& ch) {
        ch.send_int(d_open("a", "s"));
        return d_close() == 0 ? 0 : 30;
    });
    EXPECT_EQ(later.read_int(), 0);
    EXPECT_EQ(later.reap(), 0);
}

// ---- the holder field
// -----------------------------------------------------------------------------

// The holder field says -pid once a holder released the mutex. A process that waits longer than
// one mutex wait while the field still shows a released (here: dead) holder must not take it
// for a holder that died with the mutex, neither in a lock call nor at login: both go on waiting
// and get the mutex once it is free.
TEST_F(LockTrustTest, AReleasedHolderIsNotTakenForADeadOne) {
    Child gone = spawn("gn", [](const Channel&) { return 0; });
    const int dead_pid = gone.pid;
    ASSERT_EQ(gone.reap(), 0);
    Child caller = spawn("cl", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 30;
        ch.send('O');
        if (!ch.wait('G')) return 31;
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_reclock(kPerson, "r", -1); });
        ch.send_int(rc);
        if (err.find("stranded") != std::string::npos) return 32;
        return d_close() == 0 ? 0 : 33;
    });
    ASSERT_TRUE(caller.heard('O'));
    Child holder = spawn("hd", [dead_pid](const Channel& ch) {
        if (d_open("a", "s") != 0) return 10;
        if (shm_lock(0) != 0) return 11;
        shm_state.header->holder = -dead_pid;  // as if the mutex were taken, its id not yet set
        ch.send('L');
        const bool told = ch.wait('Q', 30000);
        shm_state.header->holder = static_cast<int32_t>(shm_state.lmc_pid);
        if (shm_unlock() != 0 || !told) return 12;
        return d_close() == 0 ? 0 : 13;
    });
    ASSERT_TRUE(holder.heard('L'));
    caller.tell('G');
    Child login = spawn("lg", [](const Channel& ch) {
        ch.send('T');
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_open("a", "s"); });
        ch.send_int(rc);
        if (err.find("stranded") != std::string::npos) return 20;
        return d_close() == 0 ? 0 : 21;
    });
    ASSERT_TRUE(login.heard('T'));
    // Longer than one wait for the mutex (two seconds): both have met the field.
    EXPECT_TRUE(login.silent(3000)) << "the login waits for the mutex";
    holder.tell('Q');
    EXPECT_EQ(caller.read_int(30000), 0);
    EXPECT_EQ(login.read_int(30000), 0);
    EXPECT_EQ(caller.reap(), 0);
    EXPECT_EQ(login.reap(), 0);
    EXPECT_EQ(holder.reap(), 0);
}

// ---- order of grants ----------------------------------------------------------------------------

// A writer that got the data file waits for the key file a reader holds; a second reader asking
// for both files must not take the key file meanwhile (it would hold what the writer waits for
// while waiting for what the writer holds): once the first reader lets go, the writer is granted,
// then the second reader.
TEST_F(LockTrustTest, AWaitingRequestHoldsNothingThatALaterOneNeeds) {
    Child key_reader = spawn("kr", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 10;
        if (d_keylock(kPersonId, "r", -1) != 0) return 11;
        ch.send('L');
        if (!ch.wait('Q')) return 12;
        if (d_keyfree(kPersonId, -1) != 0) return 13;
        return d_close() == 0 ? 0 : 14;
    });
    ASSERT_TRUE(key_reader.heard('L'));
    Child writer = spawn("wr", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 20;
        if (d_timeout(30) != 0) return 21;
        ch.send('T');
        if (d_reclock(kPerson, "x", -1) != 0) return 22;
        ch.send('G');
        if (!ch.wait('Q')) return 23;
        if (d_recfree(kPerson, -1) != 0) return 24;
        return d_close() == 0 ? 0 : 25;
    });
    ASSERT_TRUE(writer.heard('T'));
    EXPECT_TRUE(writer.silent(300)) << "the key file is read-locked";
    Child reader = spawn("rd", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 30;
        if (d_timeout(30) != 0) return 31;
        ch.send('T');
        if (d_reclock(kPerson, "r", -1) != 0) return 32;
        ch.send('G');
        if (d_recfree(kPerson, -1) != 0) return 33;
        return d_close() == 0 ? 0 : 34;
    });
    ASSERT_TRUE(reader.heard('T'));
    EXPECT_TRUE(reader.silent(300)) << "the reader queues behind the writer";
    key_reader.tell('Q');
    EXPECT_EQ(key_reader.reap(), 0);
    EXPECT_TRUE(writer.heard('G', 10000)) << "the writer gets both files";
    EXPECT_TRUE(reader.silent(300)) << "the reader does not overtake the writer";
    writer.tell('Q');
    EXPECT_EQ(writer.reap(), 0);
    EXPECT_TRUE(reader.heard('G', 10000));
    EXPECT_EQ(reader.reap(), 0);
}

// ---- values written into the tables by others --------------------------------------------------

// One 32-bit or 64-bit field of the mapped file, by its place in the layout.
struct Field {
    const char* name;
    size_t offset;  // of the region
    size_t width;   // 4 or 8
};

// The fields a lock call reads: the header's, those of user slot 0 (the holder below), of TAF
// entry 0, of file slot 0 (the data file) and of request-queue entry 0.
std::vector<Field> table_fields() {
    const size_t users = kLockDefaultTableSize, files = kLockDefaultTableSize;
    const size_t user0 = sizeof(LockTableHeader);
    const size_t taf0 = user0 + users * sizeof(LockUserEntry);
    const size_t file0 = taf0 + users * sizeof(LockTafEntry);
    const size_t queue0 = file0 + files * sizeof(LockFileEntry);
    std::vector<Field> f = {
        {"layout_version", offsetof(LockTableHeader, layout_version), 8},
        {"shm_version", offsetof(LockTableHeader, shm_version), 8},
        {"holder", offsetof(LockTableHeader, holder), 4},
        {"sequence", offsetof(LockTableHeader, sequence), 4},
        {"checkpoint_interval", offsetof(LockTableHeader, checkpoint_interval), 4},
        {"user_table_size", offsetof(LockTableHeader, user_table_size), 4},
        {"users_in_use", offsetof(LockTableHeader, users_in_use), 4},
        {"taf_table_size", offsetof(LockTableHeader, taf_table_size), 4},
        {"tafs_in_use", offsetof(LockTableHeader, tafs_in_use), 4},
        {"queue_size", offsetof(LockTableHeader, queue_size), 4},
        {"free_queue", offsetof(LockTableHeader, free_queue), 4},
        {"userbytes", offsetof(LockTableHeader, userbytes), 4},
        {"filebytes", offsetof(LockTableHeader, filebytes), 4},
        {"bitmaplen", offsetof(LockTableHeader, bitmaplen), 4},
        {"file_table_size", offsetof(LockTableHeader, file_table_size), 4},
        {"files_in_use", offsetof(LockTableHeader, files_in_use), 4},
    };
    const Field user[] = {
        {"user.pid", offsetof(LockUserEntry, pid), 4},
        {"user.open_map", offsetof(LockUserEntry, open_map), 4},
        {"user.held_map", offsetof(LockUserEntry, held_map), 4},
        {"user.request_map", offsetof(LockUserEntry, request_map), 4},
        {"user.waiting", offsetof(LockUserEntry, waiting), 4},
        {"user.sleeping", offsetof(LockUserEntry, sleeping), 4},
        {"user.timeout", offsetof(LockUserEntry, timeout), 4},
        {"user.journal", offsetof(LockUserEntry, journal), 4},
        {"user.deadline", offsetof(LockUserEntry, deadline), 8},
        {"user.taf", offsetof(LockUserEntry, taf), 4},
        {"user.next", offsetof(LockUserEntry, next), 4},
        {"user.state", offsetof(LockUserEntry, state), 4},
        {"user.recovering", offsetof(LockUserEntry, recovering), 4},
    };
    for (const Field& u : user) f.push_back({u.name, user0 + u.offset, u.width});
    const Field taf[] = {
        {"taf.checkpoint_deadline", offsetof(LockTafEntry, checkpoint_deadline), 8},
        {"taf.first_user", offsetof(LockTafEntry, first_user), 4},
        {"taf.holdings", offsetof(LockTafEntry, holdings), 4},
        {"taf.recovery_status", offsetof(LockTafEntry, recovery_status), 4},
        {"taf.checkpoint_state", offsetof(LockTafEntry, checkpoint_state), 4},
    };
    for (const Field& t : taf) f.push_back({t.name, taf0 + t.offset, t.width});
    const Field file[] = {
        {"file.state", offsetof(LockFileEntry, state), 4},
        {"file.open_map", offsetof(LockFileEntry, open_map), 4},
        {"file.holder_map", offsetof(LockFileEntry, holder_map), 4},
        {"file.wait_queue", offsetof(LockFileEntry, wait_queue), 4},
        {"file.hold_queue", offsetof(LockFileEntry, hold_queue), 4},
        {"file.sequence", offsetof(LockFileEntry, sequence), 4},
        {"file.ri_holder", offsetof(LockFileEntry, ri_holder), 4},
    };
    for (const Field& x : file) f.push_back({x.name, file0 + x.offset, x.width});
    f.push_back({"queue.user", queue0 + offsetof(LockQueueEntry, user), 4});
    f.push_back({"queue.next", queue0 + offsetof(LockQueueEntry, next), 4});
    return f;
}

// Writes value into field of the table file through a shared mapping, as another process would.
void poke(const std::string& file, const Field& field, int64_t value) {
    const int fd = open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    void* p =
        mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    auto* at = static_cast<unsigned char*>(p) + field.offset;
    if (field.width == 8) {
        std::memcpy(at, &value, 8);
    } else {
        const int32_t v = static_cast<int32_t>(value);
        std::memcpy(at, &v, 4);
    }
    munmap(p, static_cast<size_t>(st.st_size));
    close(fd);
}

// A session's whole round: open, lock, free, close (each step may fail on a damaged table).
int one_round() {
    (void)dbd_test::Capture::err([] {
        if (d_open("a", "s") != 0) return;
        (void)d_timeout(1);
        if (d_reclock(kPerson, "r", -1) == 0) (void)d_recfree(kPerson, -1);
        (void)d_close();
    });
    return 0;
}

// Every field set to values at and past its edges, while a session holds a read lock and another
// waits for an exclusive one: the holder's next calls, the waiter and a newcomer all end by
// themselves (never killed by a signal, never past the bound of the wait), and the first call
// that meets an impossible value says the table is damaged.
TEST_F(LockTrustTest, AnyValueInTheTableEndsCallsCleanly) {
    // A negative index that is no "none" mark, the largest value (overflows, spins), one past
    // the end of a table of the default size.
    const int64_t values[] = {-2, INT32_MAX, kLockDefaultTableSize};
    const std::string table = path("lkmf");
    int damaged_reports = 0;
    for (const Field& field : table_fields()) {
        for (const int64_t value : values) {
            SCOPED_TRACE(std::string(field.name) + " = " + std::to_string(value));
            unlink(table.c_str());
            Child holder = spawn("th", [](const Channel& ch) {
                if (d_open("a", "s") != 0) return 10;
                if (d_reclock(kPerson, "r", -1) != 0) return 11;
                ch.send('L');
                if (!ch.wait('Q', 30000)) return 12;
                (void)dbd_test::Capture::err([] {
                    (void)d_recfree(kPerson, -1);
                    (void)d_close();
                });
                return 0;
            });
            ASSERT_TRUE(holder.heard('L'));
            Child waiter = spawn("tw", [](const Channel& ch) {
                std::string err;
                err = dbd_test::Capture::err([] {
                    if (d_open("a", "s") != 0) return;
                    (void)d_timeout(1);
                    if (d_reclock(kPerson, "x", -1) == 0) (void)d_recfree(kPerson, -1);
                    (void)d_close();
                });
                ch.send(err.find("ORVDL0760E") != std::string::npos ? 'D' : 'E');
                return 0;
            });
            poke(table, field, value);
            Child newcomer = spawn("tn", [](const Channel&) { return one_round(); });
            holder.tell('Q');
            const int w = lock_test::read_byte(waiter.from, 30000);
            if (w == 'D') damaged_reports++;
            EXPECT_EQ(newcomer.reap(30000), 0) << "the newcomer ended by itself";
            EXPECT_EQ(waiter.reap(30000), 0) << "the waiter ended by itself";
            EXPECT_EQ(holder.reap(30000), 0) << "the holder ended by itself";
        }
    }
    EXPECT_GT(damaged_reports, 0) << "no damaged table was reported at all";
}

}  // namespace
