// Sessions that stay idle or die never lock the others out: a checkpoint is only due when a
// process writes a journal, a database a process keeps to itself (a work database) needs no file
// locks and nobody else can open it, and the death of such a process frees its files at once.
// The checkpoint interval is shortened to one second (SMLM_CHECKPOINT_INTERVAL).
#include <unistd.h>

#include <string>

#include "engine/io/db_global.h"
#include "lock_processes.h"
#include "orvandel.h"

using lock_test::Channel;
using lock_test::Child;
using lock_test::kPerson;
using lock_test::spawn;

namespace {

constexpr int kOtherPerson = 10001;  // record type person of database b (dbn 1)

class IdleSessionTest : public lock_test::LockTest {
  protected:
    void SetUp() override {
        LockTest::SetUp();
        setenv("SMLM_CHECKPOINT_INTERVAL", "1", 1);
        dbd_test::sample_image("b").write("b.dbd");
        dbd_test::sample_image("w").write("w.dbd");
        for (const char* db : {"b", "w"}) {
            ASSERT_EQ(d_open(db, "o"), 0);
            ASSERT_EQ(d_initialize(-1), 0);
            ASSERT_EQ(d_close(), 0);
        }
        reset_engine();
        setenv("LOCKMGR", path("lkmf").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("SMLM_CHECKPOINT_INTERVAL");
        LockTest::TearDown();
    }
};

// A writer holds an exclusive lock on database a for longer than the checkpoint interval; a
// newcomer then reads database b. Without a journal no checkpoint is due and the newcomer is
// granted at once; a writer that journals makes the checkpoint due, and the newcomer is held
// until the holders are done (here: it times out), as the lock rules demand.
TEST_F(IdleSessionTest, ACheckpointIsOnlyDueWithAJournal) {
    struct Case {
        bool journal;
        int newcomer_status;
    } cases[] = {{false, 0}, {true, DB_UNAVAILABLE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journal ? "journal" : "no journal");
        const bool journal = c.journal;
        Child writer = spawn("wr", [journal](const Channel& ch) {
            if (journal && d_on_opt(OPT_TXJOURNAL) != 0) return 10;
            if (d_open("a;b", "s") != 0) return 11;
            if (d_reclock(kPerson, "x", 0) != 0) return 12;
            ch.send('L');
            if (!ch.wait('Q', 30000)) return 13;
            if (d_recfree(kPerson, 0) != 0) return 14;
            return d_close() == 0 ? 0 : 15;
        });
        ASSERT_TRUE(writer.heard('L'));
        sleep(2);  // past the checkpoint interval
        Child newcomer = spawn("nc", [](const Channel& ch) {
            if (d_open("a;b", "s") != 0) return 20;
            if (d_timeout(1) != 0) return 21;
            int rc = 0;
            (void)dbd_test::Capture::err([&] { rc = d_reclock(kOtherPerson, "r", 1); });
            ch.send_int(rc);
            if (rc == 0 && d_recfree(kOtherPerson, 1) != 0) return 22;
            return d_close() == 0 ? 0 : 23;
        });
        EXPECT_EQ(newcomer.read_int(), c.newcomer_status);
        EXPECT_EQ(newcomer.reap(), 0);
        writer.tell('Q');
        EXPECT_EQ(writer.reap(), 0);
    }
}

// A session holds its private work database w exclusively, the way kestrune does, while it
// reads a. Nobody else can open w meanwhile (with the reason on standard error); an idle
// session does not hold up others past the checkpoint interval; killed with SIGKILL, its death
// frees w at once, and a new session with the same files works as if it had never been there.
TEST_F(IdleSessionTest, APrivateDatabaseNeedsNoLocksAndDiesWithItsProcess) {
    auto session = [](const Channel& ch) {
        if (d_privatedb("w") != 0) return 30;
        if (d_open("a;w", "s") != 0) return 31;
        if (d_reclock(kPerson, "x", 1) != 0) return 32;  // w's record type, kept all session
        char st = '?';
        if (d_reclstat(kPerson, &st, 1) != 0 || st != 'x') return 33;
        if (d_reclock(kPerson, "r", 0) != 0) return 34;  // a read of the user's database
        if (d_recfree(kPerson, 0) != 0) return 35;
        ch.send('L');
        ch.wait('Q', 30000);
        return 36;
    };
    Child first = spawn("ks", session);
    ASSERT_TRUE(first.heard('L'));

    Child intruder = spawn("in", [](const Channel& ch) {
        int rc = 0;
        const std::string err = dbd_test::Capture::err([&] { rc = d_open("w", "s"); });
        ch.send_int(rc);
        return err.find("w.dat is open exclusively in another process") != std::string::npos ? 0
                                                                                             : 40;
    });
    EXPECT_EQ(intruder.read_int(), DB_UNAVAILABLE);
    EXPECT_EQ(intruder.reap(), 0) << "the refusal says why";

    sleep(2);  // past the checkpoint interval, with the first session idle
    Child second = spawn("k2", [](const Channel& ch) {
        if (d_open("a", "s") != 0) return 50;
        if (d_timeout(1) != 0) return 51;
        ch.send_int(d_reclock(kPerson, "x", 0));
        return d_close() == 0 ? 0 : 52;
    });
    EXPECT_EQ(second.read_int(), 0) << "an idle session holds nobody up";
    EXPECT_EQ(second.reap(), 0);

    first.kill_now();
    EXPECT_EQ(first.reap(), -1);
    Child again = spawn("ks", session);  // the same work files, right after the death
    EXPECT_TRUE(again.heard('L', 10000)) << "the dead session's files were freed";
    again.kill_now();
    EXPECT_EQ(again.reap(), -1);
}

}  // namespace
