// Transactions in shared mode: changes need a transaction (or an exclusive lock) and write locks,
// intent locks become write locks at commit, kept locks stay read locks after it, record lock
// bits, and a first opener that completes a commit left in the TAF by a process that died.
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/db_global.h"
#include "engine/dictionary_image.h"
#include "engine/record_write.h"
#include "lockmgr/lock_processes.h"
#include "lockmgr/transaction.h"

namespace {

using dbd_test::Capture;
using lock_test::kPerson;

constexpr int kId = 1001;

class SharedTransactionTest : public lock_test::LockTest {
  protected:
    void SetUp() override {
        LockTest::SetUp();
        setenv("DBUSERID", "writer", 1);
    }
    static int add_person(int id) {
        unsigned char image[48] = {};
        std::memcpy(image, "someone", 7);
        std::memcpy(image + 20, &id, sizeof id);
        return d_fillnew(kPerson, image, -1);
    }
    static char state() {
        char st = '?';
        return d_reclstat(kPerson, &st, -1) == 0 ? st : '?';
    }
};

TEST_F(SharedTransactionTest, ChangesNeedATransactionAndWriteLocks) {
    ASSERT_EQ(d_open("a", "s"), 0);
    std::string err = Capture::err([] {
        EXPECT_EQ(d_reclock(kPerson, "w", -1), DBE_UPDATE_OUTSIDE_TRANSACTION);
        ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
        EXPECT_EQ(add_person(1), DBE_UPDATE_OUTSIDE_TRANSACTION) << "read lock, no transaction";
        ASSERT_EQ(d_freeall(), 0);
        ASSERT_EQ(d_trbegin("t1"), 0);
        ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
        EXPECT_EQ(add_person(1), DBE_NOT_LOCKED) << "a read lock is not enough";
        ASSERT_EQ(d_trabort(), 0);
    });
    EXPECT_NE(err.find("ORVDL0117E"), std::string::npos) << err;
    // Intent lock: readers are still admitted; at commit it becomes a write lock and is released.
    ASSERT_EQ(d_trbegin("t2"), 0);
    ASSERT_EQ(d_reclock(kPerson, "i", -1), 0);
    EXPECT_EQ(state(), 'i');
    ASSERT_EQ(add_person(1), 0);
    ASSERT_EQ(d_trend(), 0);
    EXPECT_EQ(state(), 'f');
    EXPECT_EQ(db_global.app_locks[0], 0);
    // Kept: after the commit the record type stays read-locked.
    ASSERT_EQ(d_trbegin("t3"), 0);
    ASSERT_EQ(d_reclock(kPerson, "w", -1), 0);
    ASSERT_EQ(d_reclock(kPerson, "k", -1), 0);
    ASSERT_EQ(add_person(2), 0);
    ASSERT_EQ(d_trend(), 0);
    EXPECT_EQ(state(), 'r');
    EXPECT_GT(db_global.app_locks[0], 0);
    int id = 2;
    EXPECT_EQ(d_keyfind(kId, &id, -1), 0) << "the kept read lock still reads";
    ASSERT_EQ(d_freeall(), 0);
    ASSERT_EQ(d_close(), 0);
}

TEST_F(SharedTransactionTest, RecordLockBits) {
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(d_trbegin("t"), 0);
    ASSERT_EQ(d_reclock(kPerson, "w", -1), 0);
    ASSERT_EQ(add_person(7), 0);
    ASSERT_EQ(d_trend(), 0);
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    int id = 7;
    ASSERT_EQ(d_keyfind(kId, &id, -1), 0);
    EXPECT_EQ(d_rlbtst(-1), DB_RLB_UNLOCKED);
    EXPECT_EQ(d_rlbset(-1), 0);
    EXPECT_EQ(d_rlbset(-1), DB_RLB_LOCKED) << "set already";
    EXPECT_EQ(d_rlbtst(-1), DB_RLB_LOCKED);
    EXPECT_EQ(db_global.app_locks[0], 1) << "the R lock went back to the read lock";
    EXPECT_EQ(d_rlbclr(-1), DB_RLB_UNLOCKED);
    EXPECT_EQ(d_rlbtst(-1), DB_RLB_UNLOCKED);
    ASSERT_EQ(d_freeall(), 0);
    db_global.curr_rec = 0;
    (void)Capture::err([] { EXPECT_EQ(d_rlbset(-1), DBE_NO_CURRENT_RECORD); });
    ASSERT_EQ(d_close(), 0);
}

// A commit whose process died after the commit point: the TAF names its overflow file. The
// first shared opener completes it from the overflow file before using the database, whatever
// the rebuilt lock tables remember.
TEST_F(SharedTransactionTest, FirstSharedOpenerCompletesAPendingCommit) {
    ASSERT_EQ(d_open("a", "s"), 0);
    const std::string snap = path("snap");
    tr_set_commit_hook([](int step) {
        if (step != COMMIT_AFTER_TAF_ENTRY) return;
        std::filesystem::create_directories("snap");
        for (const char* f : {"a.dat", "a.key", "writer.log", "orvan.taf"})
            std::filesystem::copy_file(f, std::string("snap/") + f,
                                       std::filesystem::copy_options::overwrite_existing);
    });
    ASSERT_EQ(d_trbegin("t"), 0);
    ASSERT_EQ(d_reclock(kPerson, "w", -1), 0);
    for (int id = 1; id <= 120; ++id) ASSERT_EQ(add_person(id), 0);
    ASSERT_EQ(d_trend(), 0);
    tr_set_commit_hook(nullptr);
    ASSERT_EQ(d_close(), 0);
    for (const char* f : {"a.dat", "a.key", "writer.log", "orvan.taf"})
        std::filesystem::copy_file(snap + "/" + f, f,
                                   std::filesystem::copy_options::overwrite_existing);
    // The lock tables are rebuilt (a service restart): nothing there remembers the commit.
    lock_table_reset_for_tests();
    std::filesystem::remove("lkmf");
    reset_engine();
    setenv("DBUSERID", "other", 1);
    std::string err = Capture::err([] { ASSERT_EQ(d_open("a", "s"), 0); });
    EXPECT_NE(err.find("Auto-recovery of writer.log"), std::string::npos) << err;
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    int n = 0;
    for (int rc = d_recfrst(kPerson, -1); rc == 0; rc = d_recnext(-1)) n++;
    EXPECT_EQ(n, 120);
    ASSERT_EQ(d_freeall(), 0);
    ASSERT_EQ(d_close(), 0);
}

}  // namespace
