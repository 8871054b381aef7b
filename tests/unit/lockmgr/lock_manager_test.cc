// File locks between real processes: shared readers, a writer queued behind them, time-outs,
// processes killed while holding locks, exclusive opens, and the creation of the lock table.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/lock/lock_table.h"
#include "lock_processes.h"
#include "orvandel.h"

using lock_test::Channel;
using lock_test::Child;
using lock_test::kPerson;
using lock_test::kPersonId;
using lock_test::spawn;

namespace {

class LockManagerTest : public lock_test::LockTest {};

// Opens the sample database shared; the exit code names the first step that failed.
int open_shared(int code) {
    return d_open("a", "s") == 0 ? 0 : code;
}

char lstat_of(int rec) {
    char st = '?';
    return d_reclstat(rec, &st, -1) == 0 ? st : '?';
}

// A child that takes `type` on the record type, says 'L', waits for 'Q', frees and closes.
int hold_until_told(const Channel& ch, const char* type) {
    if (open_shared(10) != 0) return 10;
    if (d_reclock(kPerson, type, -1) != 0) return 11;
    if (lstat_of(kPerson) != type[0]) return 12;
    ch.send('L');
    if (!ch.wait('Q')) return 13;
    if (d_recfree(kPerson, -1) != 0) return 14;
    if (lstat_of(kPerson) != 'f') return 15;
    return d_close() == 0 ? 0 : 16;
}

// ---- the table file itself ----------------------------------------------------------------------

TEST_F(LockManagerTest, TheTableFileHasTheSizeOfItsDefaultTables) {
    EXPECT_EQ(lock_table_file_size(128, 128, 128), 171768);
    Child a = spawn("u1", [](const Channel& ch) { return hold_until_told(ch, "r"); });
    ASSERT_TRUE(a.heard('L'));
    struct stat st {};
    ASSERT_EQ(stat(path("lkmf").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 171768);
    a.tell('Q');
    EXPECT_EQ(a.reap(), 0);
}

TEST_F(LockManagerTest, LoginWithoutTheStartMarkerFails) {
    unsetenv("SMLM_START_MARKER");
    setenv("SMLM_START_MARKER", path("no-such-marker").c_str(), 1);
    setenv("DBUSERID", "u1", 1);
    std::string err = dbd_test::Capture::err([] { EXPECT_EQ(d_open("a", "s"), DBE_SYSTEM); });
    EXPECT_NE(
        err.find(
            "ORVDL0633E *** Orvandel database error -926 - problem in shared memory lock manager: "
            "Failed to get start time - Trellis does not appear to be running\n"),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Login failed for process"), std::string::npos) << err;
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.lm_map, nullptr);
}

// Several processes log in at once on a file that does not exist yet: one initialises it, and
// every one that logs in ends up in its own slot of the same tables. A racer may also give up:
// one that finds the companion lock held by the same process on two tries in a row (the
// initialiser taking its time) refuses its login with "Unable to acquire lock". That is the
// only failure the rules allow, and the initialiser itself always logs in.
TEST_F(LockManagerTest, TheTableFileIsCreatedOnceUnderARaceOfLogins) {
    constexpr int kRacers = 6;
    constexpr int kGaveUp = -2;  // the login was refused by the companion lock's give-up rule
    constexpr int kOtherFault = -3;
    std::vector<Child> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.push_back(spawn("r" + std::to_string(i), [](const Channel& ch) {
            if (!ch.wait('G')) return 20;
            int rc = 0;
            const std::string err = dbd_test::Capture::err([&] { rc = d_open("a", "s"); });
            const bool opened = rc == 0;
            if (opened)
                ch.send_int(db_global.lm_user);
            else
                ch.send_int(err.find("ORVDL0559E") != std::string::npos ? kGaveUp : kOtherFault);
            // Every racer waits to be told, so that the parent never writes to a closed pipe.
            if (!ch.wait('Q')) return 22;
            return !opened || d_close() == 0 ? 0 : 23;
        }));
    }
    for (Child& c : racers) c.tell('G');
    std::set<long> slots;
    std::set<int> logged_in;
    int gave_up = 0;
    for (Child& c : racers) {
        const long slot = c.read_int(30000);
        EXPECT_NE(slot, kOtherFault) << "racer " << c.pid << " failed for another reason";
        EXPECT_NE(slot, -1) << "racer " << c.pid << " did not answer";
        if (slot == kGaveUp) {
            ++gave_up;
        } else if (slot >= 0) {
            EXPECT_TRUE(slots.insert(slot).second) << "slot " << slot << " given twice";
            logged_in.insert(c.pid);
        }
    }
    EXPECT_GE(logged_in.size(), 1u) << "the initialiser logs in";
    EXPECT_EQ(static_cast<int>(logged_in.size()) + gave_up, kRacers);

    // With everyone logged in, the tables hold every racer that logged in: a second
    // initialisation would have wiped the slots taken before it.
    const int fd = open(path("lkmf").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LockTableHeader h{};
    ASSERT_EQ(pread(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    EXPECT_EQ(h.layout_version, 2);
    EXPECT_EQ(h.user_table_size, 128);
    std::set<int> pids;
    for (int u = 0; u < h.users_in_use && u < 128; ++u) {
        LockUserEntry e;
        ASSERT_EQ(pread(fd, &e, sizeof e, static_cast<off_t>(sizeof h + u * sizeof e)),
                  static_cast<ssize_t>(sizeof e));
        if (e.state == USER_ACTIVE) pids.insert(e.pid);
    }
    close(fd);
    EXPECT_EQ(pids, logged_in);
    for (Child& c : racers) c.tell('Q');
    for (Child& c : racers) EXPECT_EQ(c.reap(), 0);
}

// Every call on the lock-table file goes through the file-I/O seam. A failing open of the table
// file, map of it or companion lock makes the shared open fail with the lock manager's message,
// with nothing left mapped or open; the next shared open then works.
TEST_F(LockManagerTest, FailingCallsOnTheTableFileFailTheOpenCleanly) {
    setenv("DBUSERID", "u1", 1);
    struct Case {
        const char* what;
        FileIoOp op;
        int err;
        const char* message;
    } cases[] = {
        {"the table file cannot be mapped", FileIoOp::map, ENOMEM, "ORVDL0562E"},
        {"the companion lock fails", FileIoOp::record_lock, EIO, "ORVDL0559E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path("lkmf").c_str());  // a new table file: the companion lock is taken
        fio_fail_nth(c.op, 1, c.err);
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_open("a", "s"); });
        fio_reset_faults();
        EXPECT_NE(rc, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(db_global.dbopen, 0);
        EXPECT_EQ(db_global.lm_map, nullptr);
        EXPECT_EQ(db_global.lm_fd, -1);
        ASSERT_EQ(d_open("a", "s"), 0);
        ASSERT_EQ(d_close(), 0);
    }
    // The n-th open of a shared open is the table file's for some n: failing it is reported.
    bool reached = false;
    for (int n = 1; n <= 20 && !reached; ++n) {
        fio_fail_nth(FileIoOp::open, n, EACCES);
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_open("a", "s"); });
        fio_reset_faults();
        if (rc == 0) {
            ASSERT_EQ(d_close(), 0);
            continue;
        }
        EXPECT_EQ(db_global.lm_map, nullptr) << n;
        reached = err.find("ORVDL0556E") != std::string::npos;
    }
    EXPECT_TRUE(reached) << "no open of the shared open reached the table file";
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(d_close(), 0);
}

// ---- shared and exclusive file locks
// --------------------------------------------------------------

// Both ways of taking the table mutex: the timed lock found at run time and its emulation.
class LockWaitTest : public LockManagerTest, public testing::WithParamInterface<bool> {
  protected:
    static void choose_mutex_wait(bool emulated) {
        if (!emulated) return;
        shm_state.started = true;
        shm_state.timedlock_func = nullptr;
        shm_state.deaduser_factor = kDefaultDeadUserFactor;
        shm_state.init_time = 1;
        shm_state.ntries = 1;
    }
};

TEST_P(LockWaitTest, ReadersShareAWriterWaitsForThemAndLaterReadersWaitForTheWriter) {
    const bool emulated = GetParam();
    auto reader = [emulated](const Channel& ch) {
        choose_mutex_wait(emulated);
        return hold_until_told(ch, "r");
    };
    Child a = spawn("ra", reader);
    ASSERT_TRUE(a.heard('L'));
    Child b = spawn("rb", reader);
    ASSERT_TRUE(b.heard('L')) << "a second reader shares the read lock";

    Child w = spawn("wr", [emulated](const Channel& ch) {
        choose_mutex_wait(emulated);
        if (open_shared(30) != 0) return 30;
        ch.send('T');
        if (d_reclock(kPerson, "x", -1) != 0) return 31;
        ch.send('G');
        if (lstat_of(kPerson) != 'x') return 32;
        if (!ch.wait('Q')) return 33;
        if (d_recfree(kPerson, -1) != 0) return 34;
        return d_close() == 0 ? 0 : 35;
    });
    ASSERT_TRUE(w.heard('T'));
    EXPECT_TRUE(w.silent(300)) << "the writer waits while readers hold the file";

    // A reader arriving now queues behind the waiting writer.
    Child late = spawn("rc", [emulated](const Channel& ch) {
        choose_mutex_wait(emulated);
        if (open_shared(40) != 0) return 40;
        ch.send('T');
        if (d_reclock(kPerson, "r", -1) != 0) return 41;
        ch.send('G');
        if (!ch.wait('Q')) return 42;
        return d_close() == 0 ? 0 : 43;
    });
    ASSERT_TRUE(late.heard('T'));

    a.tell('Q');
    EXPECT_EQ(a.reap(), 0);
    EXPECT_TRUE(w.silent(300)) << "one reader still holds the file";
    b.tell('Q');
    EXPECT_EQ(b.reap(), 0);
    EXPECT_TRUE(w.heard('G', 10000)) << "the writer is granted once the readers are gone";
    EXPECT_TRUE(late.silent(300)) << "the late reader waits behind the writer";
    w.tell('Q');
    EXPECT_EQ(w.reap(), 0);
    EXPECT_TRUE(late.heard('G', 10000));
    late.tell('Q');
    EXPECT_EQ(late.reap(), 0);
}

INSTANTIATE_TEST_SUITE_P(MutexWait, LockWaitTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? "Emulated" : "Timed";
                         });

// A request that times out returns DB_UNAVAILABLE and leaves none of its files locked: the data
// file it could have had at once is free again for others.
TEST_F(LockManagerTest, ATimedOutRequestReturnsUnavailableAndHoldsNothing) {
    Child key_reader = spawn("kr", [](const Channel& ch) {
        if (open_shared(50) != 0) return 50;
        if (d_keylock(kPersonId, "r", -1) != 0) return 51;
        char st = '?';
        if (d_keylstat(kPersonId, &st, -1) != 0 || st != 'r') return 52;
        ch.send('L');
        if (!ch.wait('Q')) return 53;
        if (d_keyfree(kPersonId, -1) != 0) return 54;
        return d_close() == 0 ? 0 : 55;
    });
    ASSERT_TRUE(key_reader.heard('L'));

    Child writer = spawn("wt", [](const Channel& ch) {
        if (open_shared(60) != 0) return 60;
        if (d_timeout(1) != 0) return 61;
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_reclock(kPerson, "x", -1); });
        if (rc != DB_UNAVAILABLE) return 62;
        if (err.find("timed out waiting for lock.") == std::string::npos) return 63;
        if (lstat_of(kPerson) != 'f') return 64;
        if (db_global.excl_locks[0] != 0 || db_global.excl_locks[1] != 0) return 65;
        ch.send('D');
        if (!ch.wait('Q')) return 66;
        return d_close() == 0 ? 0 : 67;
    });
    ASSERT_TRUE(writer.heard('D', 10000));

    // The data file must be free: another process takes an exclusive lock on the set, whose
    // files are the data file alone, without waiting.
    Child other = spawn("ot", [](const Channel& ch) {
        if (open_shared(70) != 0) return 70;
        if (d_timeout(1) != 0) return 71;
        if (d_setlock(20000, "x", -1) != 0) return 72;
        ch.send('G');
        if (d_setfree(20000, -1) != 0) return 73;
        return d_close() == 0 ? 0 : 74;
    });
    EXPECT_TRUE(other.heard('G', 10000));
    EXPECT_EQ(other.reap(), 0);
    writer.tell('Q');
    key_reader.tell('Q');
    EXPECT_EQ(writer.reap(), 0);
    EXPECT_EQ(key_reader.reap(), 0);
}

// A process killed while holding a read lock: a process waiting for the file clears it out at
// its next wake-up and is granted; a process logging in afterwards finds the table clean. An
// exclusive lock, by contrast, outlives its process: the files may have been changed outside a
// transaction, so they stay locked.
TEST_F(LockManagerTest, AKilledHolderIsClearedByTheNextUser) {
    auto hold_and_linger = [](const char* type) {
        return [type](const Channel& ch) {
            if (open_shared(80) != 0) return 80;
            if (d_reclock(kPerson, type, -1) != 0) return 81;
            ch.send('L');
            ch.wait('Q', 30000);
            return 82;
        };
    };
    Child holder = spawn("kh", hold_and_linger("r"));
    ASSERT_TRUE(holder.heard('L'));

    Child waiter = spawn("kw", [](const Channel& ch) {
        if (open_shared(90) != 0) return 90;
        if (d_timeout(4) != 0) return 91;  // wakes every 4 / 4 = 1 second
        ch.send('T');
        if (d_reclock(kPerson, "x", -1) != 0) return 92;
        ch.send('G');
        if (d_recfree(kPerson, -1) != 0) return 93;
        return d_close() == 0 ? 0 : 94;
    });
    ASSERT_TRUE(waiter.heard('T'));
    EXPECT_TRUE(waiter.silent(200));
    holder.kill_now();
    EXPECT_EQ(holder.reap(), -1);
    EXPECT_TRUE(waiter.heard('G', 10000)) << "the dead holder's lock was cleared";
    EXPECT_EQ(waiter.reap(), 0);

    struct Case {
        const char* held;
        int next_status;
    } cases[] = {{"r", 0}, {"x", DB_UNAVAILABLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.held);
        Child second = spawn("k2", hold_and_linger(c.held));
        ASSERT_TRUE(second.heard('L'));
        second.kill_now();
        EXPECT_EQ(second.reap(), -1);
        Child next = spawn("k3", [](const Channel& ch) {
            if (open_shared(110) != 0) return 110;
            if (d_timeout(1) != 0) return 111;
            int rc = 0;
            (void)dbd_test::Capture::err([&] { rc = d_reclock(kPerson, "x", -1); });
            ch.send_int(rc);
            return d_close() == 0 ? 0 : 113;
        });
        EXPECT_EQ(next.read_int(), c.next_status);
        EXPECT_EQ(next.reap(), 0);
    }
}

// Exclusive opens: a second user is refused in either mode while one has the files open
// exclusively, and an exclusive open is refused while a shared user has them open.
TEST_F(LockManagerTest, AnExclusiveOpenRefusesASecondUser) {
    auto open_and_wait = [](const char* mode) {
        return [mode](const Channel& ch) {
            if (d_open("a", mode) != 0) return 120;
            ch.send('L');
            if (!ch.wait('Q')) return 121;
            return d_close() == 0 ? 0 : 122;
        };
    };
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"x", "x"}, {"x", "s"}, {"s", "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        Child first = spawn("e1", open_and_wait(c.first));
        ASSERT_TRUE(first.heard('L'));
        const char* second_mode = c.second;
        Child second = spawn("e2", [second_mode](const Channel& ch) {
            const int rc = d_open("a", second_mode);
            ch.send_int(rc);
            return db_global.dbopen == 0 && db_global.lm_map == nullptr ? 0 : 130;
        });
        EXPECT_EQ(second.read_int(), DB_UNAVAILABLE);
        EXPECT_EQ(second.reap(), 0) << "a refused open leaves nothing open or mapped";
        first.tell('Q');
        EXPECT_EQ(first.reap(), 0);
    }
    // Once the exclusive user is gone, others open again.
    Child later = spawn("e3", [](const Channel& ch) {
        ch.send_int(d_open("a", "x"));
        return d_close() == 0 ? 0 : 140;
    });
    EXPECT_EQ(later.read_int(), 0);
    EXPECT_EQ(later.reap(), 0);
}

// ---- the client's own rules ---------------------------------------------------------------------

TEST_F(LockManagerTest, LockRulesOfOneProcess) {
    setenv("DBUSERID", "solo", 1);
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(db_global.dbopen, 1);
    std::string err = dbd_test::Capture::err([] {
        EXPECT_EQ(d_reclock(kPerson, "w", -1), DBE_UPDATE_OUTSIDE_TRANSACTION)
            << "w needs a transaction";
        EXPECT_EQ(d_reclock(kPerson, "q", -1), DBE_BAD_LOCK_TYPE);
        EXPECT_EQ(d_recfree(kPerson, -1), DBE_NOT_LOCKED);
        EXPECT_EQ(d_keylock(1000, "r", -1), DBE_NOT_A_KEY) << "name is not a key";
    });
    (void)err;
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    EXPECT_EQ(db_global.app_locks[0], 1);
    EXPECT_EQ(db_global.app_locks[1], 1);
    err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_reclock(kPerson, "r", -1), DBE_ALREADY_LOCKED); });
    EXPECT_EQ(lstat_of(kPerson), 'r');

    // The key lock shares the key file: releasing the record type keeps the key file locked.
    ASSERT_EQ(d_keylock(kPersonId, "r", -1), 0);
    EXPECT_EQ(db_global.app_locks[1], 2);
    ASSERT_EQ(d_recfree(kPerson, -1), 0);
    EXPECT_EQ(db_global.app_locks[0], 0);
    EXPECT_EQ(db_global.app_locks[1], 1);
    // Upgrading the record type to exclusive while the key lock stays: the key file keeps its
    // read count and gains an exclusive one; freeing it downgrades instead of releasing.
    ASSERT_EQ(d_reclock(kPerson, "x", -1), 0);
    EXPECT_EQ(db_global.excl_locks[0], 1);
    EXPECT_EQ(db_global.excl_locks[1], 1);
    ASSERT_EQ(d_recfree(kPerson, -1), 0);
    EXPECT_EQ(db_global.excl_locks[1], 0);
    EXPECT_EQ(db_global.app_locks[1], 1);
    char st = '?';
    ASSERT_EQ(d_keylstat(kPersonId, &st, -1), 0);
    EXPECT_EQ(st, 'r');
    ASSERT_EQ(d_freeall(), 0);
    ASSERT_EQ(d_keylstat(kPersonId, &st, -1), 0);
    EXPECT_EQ(st, 'f');
    EXPECT_EQ(db_global.app_locks[1], 0);
    ASSERT_EQ(d_close(), 0);
    EXPECT_EQ(db_global.lm_map, nullptr) << "the last close logs out and unmaps";
    EXPECT_EQ(db_global.session_active, 0);
}

TEST_F(LockManagerTest, ExclusiveOpenLocksNothingAndAnswersFree) {
    setenv("DBUSERID", "solo", 1);
    ASSERT_EQ(d_open("a", "x"), 0);
    EXPECT_EQ(db_global.dbopen, 2);
    EXPECT_EQ(d_reclock(kPerson, "r", -1), 0);
    EXPECT_EQ(lstat_of(kPerson), 'f');
    EXPECT_EQ(d_recfree(kPerson, -1), 0);
    ASSERT_EQ(d_close(), 0);
}

}  // namespace
