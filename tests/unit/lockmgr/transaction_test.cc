// Transactions in one-user mode and the recovery of an interrupted commit: commit and abort,
// the status words of the transaction calls, a commit stopped after its commit point completed
// by the next open, the same recovery twice, and damaged overflow files refused before anything
// is written.
#include "engine/txn/transaction.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "lockmgr/persons_fixture.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::read_file;
using lockmgr_test::kId;

namespace {

// Copies of the database, overflow and TAF files taken at one step of a commit.
std::vector<std::string> snapshot_files = {"a.dat", "a.key", "orvan.log", "orvan.taf"};
int snapshot_step = 0;
std::string snapshot_dir;

void take_snapshot(int step) {
    if (step != snapshot_step) return;
    std::filesystem::create_directories(snapshot_dir);
    for (const auto& f : snapshot_files)
        std::filesystem::copy_file(f, snapshot_dir + "/" + f,
                                   std::filesystem::copy_options::overwrite_existing);
}

void restore_snapshot() {
    for (const auto& f : snapshot_files)
        std::filesystem::copy_file(snapshot_dir + "/" + f, f,
                                   std::filesystem::copy_options::overwrite_existing);
}

class TransactionTest : public lockmgr_test::PersonsTest {
  protected:
    void SetUp() override {
        PersonsTest::SetUp();
        snapshot_dir = dir_ + "/snap";
        snapshot_step = 0;
    }
    static bool has_person(int id) { return d_keyfind(kId, &id, -1) == 0; }
    static void reopen() {
        ASSERT_EQ(d_close(), 0);
        ASSERT_EQ(d_open("a", "o"), 0);
    }
    // Commits `before` persons, then `during` more with the files copied at `step` of that commit;
    // the database is closed at the end.
    static void commit_with_snapshot(int step, int before, int during) {
        add_many(1, before);
        snapshot_step = step;
        commit_with_hook(take_snapshot, before + 1, during);
    }
};

TEST_F(TransactionTest, CommitKeepsAndAbortDiscards) {
    add_many(1, 400);
    ASSERT_EQ(d_trbegin("gone"), 0);
    ASSERT_EQ(add_person(1000, "x"), 0);
    EXPECT_TRUE(has_person(1000));
    ASSERT_EQ(d_trabort(), 0);
    EXPECT_FALSE(has_person(1000));
    reopen();
    EXPECT_EQ(persons(), 400);
    EXPECT_TRUE(has_person(1) && has_person(200) && has_person(400));
    EXPECT_FALSE(has_person(1000));
    auto taf = read_file("orvan.taf");
    EXPECT_EQ(taf[8], 0) << "no TAF entry is left behind";
}

TEST_F(TransactionTest, StatusWordsOfTheTransactionCalls) {
    std::string err = Capture::err([] {
        EXPECT_EQ(d_trend(), DBE_NO_TRANSACTION);
        EXPECT_EQ(d_trabort(), DBE_NO_TRANSACTION);
        EXPECT_EQ(d_trbegin(nullptr), DBE_NO_TRANSACTION_ID);
        ASSERT_EQ(d_trbegin("one"), 0);
        EXPECT_EQ(d_trbegin("two"), DBE_TRANSACTION_ACTIVE);
        EXPECT_EQ(d_iopen("a"), DBE_TRANSACTION_ACTIVE);
        ASSERT_EQ(d_trabort(), 0);
        ASSERT_EQ(d_close(), 0);
        EXPECT_EQ(d_trbegin("closed"), DBE_NOT_OPENED);
        ASSERT_EQ(d_on_opt(OPT_READONLY), 0);
        ASSERT_EQ(d_open("a", "o"), 0);
        EXPECT_EQ(d_trbegin("ro"), DBE_READ_ONLY);
        EXPECT_EQ(add_person(5, "ro"), DBE_READ_ONLY);
        ASSERT_EQ(d_off_opt(OPT_READONLY), 0);
    });
    EXPECT_NE(err.find("ORVDL0148E"), std::string::npos) << err;
    EXPECT_NE(err.find("ORVDL0144E"), std::string::npos) << err;
}

// An account that may only read the TAF (a member of the database's group without write
// access to orvan.taf) cannot commit: d_trend refuses before the commit point, the process goes
// on with the transaction still active, and the abort leaves the database as it was.
TEST_F(TransactionTest, CommitRefusedBeforeItsCommitPointWhenTheTafIsReadOnly) {
    add_many(1, 10);
    const auto taf_before = read_file("orvan.taf");
    ASSERT_EQ(d_trbegin("ro taf"), 0);
    ASSERT_EQ(add_person(500, "x"), 0);
    db_global.taf_read_only = 1;  // what taf_open finds for such an account
    std::string err = Capture::err([] { EXPECT_EQ(d_trend(), DBE_TAF_FILE); });
    EXPECT_NE(err.find("this account may only read the TAF"), std::string::npos) << err;
    (void)Capture::err([] { EXPECT_EQ(d_trbegin("again"), DBE_TRANSACTION_ACTIVE) << "active"; });
    db_global.taf_read_only = 0;
    ASSERT_EQ(d_trabort(), 0);
    EXPECT_FALSE(has_person(500));
    reopen();
    EXPECT_EQ(persons(), 10);
    EXPECT_FALSE(has_person(500));
    EXPECT_EQ(read_file("orvan.taf")[8], 0) << "no TAF entry";
    EXPECT_EQ(taf_before.size(), read_file("orvan.taf").size());
}

TEST_F(TransactionTest, CommitStoppedAfterItsCommitPointIsCompletedAtTheNextOpen) {
    commit_with_snapshot(COMMIT_AFTER_TAF_ENTRY, 50, 300);
    const auto committed_dat = read_file("a.dat");
    restore_snapshot();
    ASSERT_NE(read_file("a.dat"), committed_dat) << "the snapshot holds the commit half done";
    std::string err = Capture::err([] { ASSERT_EQ(d_open("a", "o"), 0); });
    EXPECT_NE(err.find("Auto-recovery of orvan.log"), std::string::npos) << err;
    EXPECT_EQ(persons(), 350);
    EXPECT_TRUE(has_person(51) && has_person(350));
    ASSERT_EQ(d_close(), 0);
    EXPECT_EQ(read_file("orvan.taf")[8], 0) << "the entry is removed after the copy";
}

TEST_F(TransactionTest, CommitStoppedBeforeItsCommitPointLeavesNothing) {
    commit_with_snapshot(COMMIT_BEFORE_OVERFLOW_SYNC, 50, 300);
    restore_snapshot();
    ASSERT_EQ(d_open("a", "o"), 0);
    EXPECT_EQ(persons(), 50);
    EXPECT_FALSE(has_person(51));
}

TEST_F(TransactionTest, RecoveringTheSameCommitTwiceGivesIdenticalFiles) {
    commit_with_snapshot(COMMIT_AFTER_TAF_ENTRY, 50, 300);
    restore_snapshot();
    db_global.db_multi = 0;
    (void)Capture::err([] { ASSERT_EQ(recover("orvan.log"), 0); });
    const auto dat = read_file("a.dat"), key = read_file("a.key");
    taf_close();
    restore_snapshot();
    std::filesystem::copy_file("a.dat", "a.dat.half",
                               std::filesystem::copy_options::overwrite_existing);
    (void)Capture::err([] { ASSERT_EQ(recover("orvan.log"), 0); });
    EXPECT_EQ(read_file("a.dat"), dat);
    EXPECT_EQ(read_file("a.key"), key);
    // Once more over the recovered files (the TAF entry is gone; the copy does not care).
    (void)Capture::err([] { ASSERT_EQ(recover("orvan.log"), 0); });
    EXPECT_EQ(read_file("a.dat"), dat);
    EXPECT_EQ(read_file("a.key"), key);
    taf_close();
}

// A damaged overflow file: the recovery fails with its status before anything is written and
// the TAF keeps the entry.
TEST_F(TransactionTest, DamagedOverflowFilesAreRefusedBeforeAnyWrite) {
    commit_with_snapshot(COMMIT_AFTER_TAF_ENTRY, 50, 300);
    restore_snapshot();
    const auto good = read_file("orvan.log");
    const auto dat = read_file("a.dat"), key = read_file("a.key");
    ASSERT_GT(good.size(), 6u + 2 * 1027 + 2 * 32);
    const size_t descs = 6 + 2 * 1027;
    // Region of the key file (file 1), whose first index page holds saved nodes.
    const int64_t region0 = get_le64s(good.data() + descs + 32 + 8);
    const int64_t pages0 = get_le64s(good.data() + descs + 32);
    ASSERT_GT(region0, 0);
    const size_t bitmap0 = static_cast<size_t>(o_bitmap_size(pages0));
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&)> damage;
        int status;
    };
    const std::vector<Case> cases = {
        {"empty file", [](auto& b) { b.clear(); }, DBE_READ},
        {"truncated header", [](auto& b) { b.resize(4); }, DBE_READ},
        {"truncated file table", [&](auto& b) { b.resize(descs + 10); }, DBE_READ},
        {"file count past the end", [](auto& b) { put_le16(b.data(), 60000); }, DBE_READ},
        {"name without its end", [](auto& b) { std::memset(b.data() + 6 + 2, 'x', 1025); },
         DBE_READ},
        {"region past the end",
         [&](auto& b) { put_le64(b.data() + descs + 32 + 8, b.size() + 100); }, DBE_READ},
        {"negative page count", [&](auto& b) { put_le64(b.data() + descs, ~uint64_t{0}); },
         DBE_READ},
        {"huge page count", [&](auto& b) { put_le64(b.data() + descs, uint64_t{1} << 60); },
         DBE_SYSTEM},
        {"bitmap bit beyond its limit",
         [&](auto& b) { put_le32(b.data() + region0, get_le32(b.data() + region0) | 1u); },
         DBE_SYSTEM},
        {"saved page offset past the end",
         [&](auto& b) { put_le64(b.data() + region0 + bitmap0, b.size() + 4096); }, DBE_READ},
        {"truncated saved pages",
         [&](auto& b) {
             b.resize(static_cast<size_t>(get_le64s(b.data() + region0 + bitmap0)) + 10);
         },
         DBE_READ},
    };
    ASSERT_LT(o_index_pages(pages0), 32) << "the bitmap case sets a bit past the index pages";
    db_global.db_multi = 0;
    for (const Case& c : cases) {
        auto bad = good;
        c.damage(bad);
        DbdImage::write_bytes("orvan.log", bad);
        std::string err =
            Capture::err([&] { EXPECT_EQ(recover("orvan.log"), c.status) << c.name; });
        EXPECT_NE(err.find("Orvandel database error"), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(read_file("a.dat"), dat) << c.name;
        EXPECT_EQ(read_file("a.key"), key) << c.name;
        ASSERT_EQ(taf_open(), 0);
        ASSERT_EQ(taf_access(0), 0);
        taf_unlock();
        EXPECT_STREQ(db_global.taf_names[0], "orvan.log") << c.name << ": the entry stays";
    }
    taf_close();
    // The sound file still recovers.
    DbdImage::write_bytes("orvan.log", good);
    (void)Capture::err([] { ASSERT_EQ(d_open("a", "o"), 0); });
    EXPECT_EQ(persons(), 350);
}

// With every data page changed, the next miss switches the cache to overflow mode: changed pages
// leave the cache for the overflow file and come back from it with their new contents.
TEST_F(TransactionTest, OverflowModeWhenEveryDataPageIsChanged) {
    add_many(1, 400);
    reopen();
    ASSERT_EQ(d_trbegin("rename"), 0);
    for (int id = 1; id <= 400; id += 17) {
        ASSERT_EQ(d_keyfind(kId, &id, -1), 0);
        ASSERT_EQ(d_crwrite(1000, "renamed", -1), 0) << id;
    }
    EXPECT_EQ(db_global.ov_mode, 1);
    for (int id = 1; id <= 400; id += 17) {
        ASSERT_EQ(d_keyfind(kId, &id, -1), 0);
        char name[20] = {};
        ASSERT_EQ(d_crread(1000, name, -1), 0);
        EXPECT_STREQ(name, "renamed") << id << ": read back from the overflow file";
    }
    ASSERT_EQ(d_trend(), 0);
    EXPECT_EQ(db_global.ov_mode, 0);
    reopen();
    int id = 375;
    ASSERT_EQ(d_keyfind(kId, &id, -1), 0);
    char name[20] = {};
    ASSERT_EQ(d_crread(1000, name, -1), 0);
    EXPECT_STREQ(name, "renamed");
}

// A scan inside a transaction whose changed pages went to the overflow file reads each of them
// from there, also when it lies right after a page read from the database file: no page is read
// ahead of a miss from its home there. Person k is in slot k + 1, 17 to a page: one person of
// every second page is renamed, more pages than the cache holds.
TEST_F(TransactionTest, AScanInOverflowModeReadsChangedPagesFromTheOverflowFile) {
    add_many(1, 800);
    reopen();
    const auto renamed = [](int id) { return id % 17 == 5 && (id / 17) % 2 == 1; };
    ASSERT_EQ(d_trbegin("rename"), 0);
    for (int id = 1; id <= 800; ++id) {
        if (!renamed(id)) continue;
        ASSERT_EQ(d_keyfind(kId, &id, -1), 0);
        ASSERT_EQ(d_crwrite(1000, "renamed", -1), 0) << id;
    }
    ASSERT_EQ(db_global.ov_mode, 1);
    int seen = 0;
    int st = d_recfrst(lockmgr_test::kPerson, -1);
    for (; st == 0; st = d_recnext(-1)) {
        int id = 0;
        char name[20] = {};
        ASSERT_EQ(d_crread(kId, &id, -1), 0);
        ASSERT_EQ(d_crread(1000, name, -1), 0);
        EXPECT_STREQ(name, renamed(id) ? "renamed" : "p") << id;
        ++seen;
    }
    EXPECT_EQ(st, DB_NOT_FOUND);
    EXPECT_EQ(seen, 800);
    ASSERT_EQ(d_trabort(), 0);
}

// A failing write or sync at any point of a commit (disk full, I/O error through the file-I/O
// seam): after the next open the transaction is whole or absent, and nothing else changed.
TEST_F(TransactionTest, FailedWriteAnywhereInACommitLeavesItWholeOrAbsent) {
    add_many(1, 40);
    ASSERT_EQ(d_close(), 0);
    snapshot_dir = dir_ + "/base";
    snapshot_step = 0;
    std::filesystem::create_directories(snapshot_dir);
    for (const char* f : {"a.dat", "a.key", "orvan.taf"})
        std::filesystem::copy_file(f, snapshot_dir + "/" + f);
    int whole = 0, absent = 0;
    for (FileIoOp op : {FileIoOp::write, FileIoOp::fsync}) {
        for (int n = 1; n < 1000; ++n) {
            for (const char* f : {"a.dat", "a.key", "orvan.taf"})
                std::filesystem::copy_file(snapshot_dir + "/" + f, f,
                                           std::filesystem::copy_options::overwrite_existing);
            std::filesystem::remove("orvan.log");
            fflush(nullptr);
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                d_set_dberr([](int, const char*) {});
                if (d_open("a", "o") != 0 || d_trbegin("t") != 0) _exit(10);
                for (int id = 41; id <= 240; ++id)
                    if (add_person(id, "q") != 0) _exit(11);
                fio_reset_faults();
                fio_fail_nth(op, n, op == FileIoOp::write ? ENOSPC : EIO);
                const int rc = d_trend();
                const bool fired = fio_calls(op) >= static_cast<uint64_t>(n);
                fio_reset_faults();
                if (rc != 0) {
                    (void)d_trabort();
                    (void)d_close();
                    _exit(1);  // refused before the commit point
                }
                (void)d_close();
                _exit(fired ? 0 : 2);  // 2: the commit needs fewer calls than n
            }
            int wstatus = 0;
            ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
            const bool committed =
                WIFEXITED(wstatus) && (WEXITSTATUS(wstatus) == 0 || WEXITSTATUS(wstatus) == 2);
            ASSERT_TRUE(committed || (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) ||
                        WIFSIGNALED(wstatus))
                << "fault " << n << " status " << wstatus;
            reset_engine();
            std::string err = Capture::err([] { ASSERT_EQ(d_open("a", "o"), 0); });
            const int count = persons();
            EXPECT_TRUE(count == 40 || count == 240) << "fault " << n << ": " << count << err;
            if (committed) {
                EXPECT_EQ(count, 240) << "fault " << n;
            }
            if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 1) {
                EXPECT_EQ(count, 40) << "fault " << n;
            }
            for (int id = 1; id <= count; id += 13) EXPECT_TRUE(has_person(id)) << n << " " << id;
            (count == 240 ? whole : absent)++;
            ASSERT_EQ(d_close(), 0);
            if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) break;  // every call had its turn
        }
    }
    std::printf("commit faults: %d left the transaction whole, %d absent\n", whole, absent);
    EXPECT_GT(whole, 0);
    EXPECT_GT(absent, 0);
}

TEST_F(TransactionTest, OverflowIdZeroIsAlwaysCopied) {
    commit_with_snapshot(COMMIT_AFTER_TAF_ENTRY, 20, 30);
    restore_snapshot();
    EXPECT_EQ(get_le32(read_file("orvan.log").data() + 2), 0u) << "no journal: id 0";
    (void)Capture::err([] { ASSERT_EQ(d_open("a", "o"), 0); });
    EXPECT_EQ(persons(), 50);
}

}  // namespace
