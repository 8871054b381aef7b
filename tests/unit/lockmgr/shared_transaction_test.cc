// Transactions in shared mode: changes need a transaction (or an exclusive lock) and write locks,
// intent locks become write locks at commit, kept locks stay read locks after it, record lock
// bits, a first opener that completes a commit left in the TAF by a process that died, and the
// journal in shared mode: started by the first lock reply, checkpointed when the lock manager
// answers a lock request with "take a checkpoint first".
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "engine/txn/journal.h"
#include "engine/txn/transaction.h"
#include "lockmgr/lock_processes.h"

namespace {

using dbd_test::Capture;
using dbd_test::read_file;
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
    static int add_many(int first, int count) {
        if (d_trbegin("t") != 0 || d_reclock(kPerson, "w", -1) != 0) return db_status;
        for (int id = first; id < first + count; ++id)
            if (add_person(id) != 0) return db_status;
        return d_trend();
    }
    static int persons() {
        int n = 0;
        for (int rc = d_recfrst(kPerson, -1); rc == 0; rc = d_recnext(-1)) n++;
        return n;
    }
    // The journal header words: used length, counter of ids handed out, last committed id.
    static uint32_t used() { return get_le32(read_file("orvan.tjf").data() + 8); }
    static uint32_t counter() { return get_le32(read_file("orvan.tjf").data() + 16); }
    static uint32_t last_committed() { return get_le32(read_file("orvan.tjf").data() + 24); }
    static std::vector<std::string> archives() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator("."))
            if (e.path().filename().string().rfind("orvan.tjf.", 0) == 0)
                out.push_back(e.path().filename().string());
        return out;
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

// A process killed after its commit point while another is logged in: its write locks stay, and
// the other process, told by the lock manager to recover the commit, completes it before it gets
// its lock.
TEST_F(SharedTransactionTest, DeadWritersCommitIsRecoveredByTheNextLocker) {
    setenv("SMLM_DEADUSER_FACTOR", "1", 1);
    lock_test::Child reader = lock_test::spawn("reader", [](const lock_test::Channel& ch) {
        if (d_open("a", "s") != 0) return 10;
        (void)d_timeout(2);
        ch.send('o');
        if (!ch.wait('g', 20000)) return 11;
        for (int tries = 0; tries < 10; ++tries) {
            const int rc = d_reclock(kPerson, "r", -1);
            if (rc == DB_UNAVAILABLE) continue;
            if (rc != 0) return 12;
            int n = 0;
            for (int r = d_recfrst(kPerson, -1); r == 0; r = d_recnext(-1)) n++;
            ch.send_int(n);
            (void)d_freeall();
            (void)d_close();
            return 0;
        }
        return 13;
    });
    ASSERT_TRUE(reader.heard('o'));
    static const lock_test::Channel* writer_channel = nullptr;
    lock_test::Child writer = lock_test::spawn("writer", [](const lock_test::Channel& ch) {
        writer_channel = &ch;
        if (d_open("a", "s") != 0) return 20;
        tr_set_commit_hook([](int step) {
            if (step != COMMIT_AFTER_TAF_ENTRY) return;
            writer_channel->send('k');
            raise(SIGKILL);
        });
        if (d_trbegin("t") != 0 || d_reclock(kPerson, "w", -1) != 0) return 21;
        for (int id = 1; id <= 120; ++id)
            if (add_person(id) != 0) return 22;
        (void)d_trend();
        return 23;
    });
    ASSERT_TRUE(writer.heard('k'));
    EXPECT_EQ(writer.reap(), -1) << "killed";
    reader.tell('g');
    EXPECT_EQ(reader.read_int(40000), 120) << "the dead writer's commit is whole";
    EXPECT_EQ(reader.reap(40000), 0);
    unsetenv("SMLM_DEADUSER_FACTOR");
}

// A checkpoint asked for (d_checkpoint) is taken by the next lock request that holds nothing:
// the lock manager answers it with "take a checkpoint first", the client syncs the files and
// archives the journal, tells the manager, and the request is granted. A checkpoint that fails
// (here a catalogue entry names a file that is gone) fails the lock with its status, keeps the
// journal, and is taken again by the next request.
TEST_F(SharedTransactionTest, ALockRequestTakesTheCheckpointTheLockManagerAsksFor) {
    ASSERT_EQ(d_on_opt(OPT_TXJOURNAL), 0);
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(add_many(1, 20), 0);
    const auto full = read_file("orvan.tjf");
    ASSERT_GT(used(), kTjfHeaderSize);
    ASSERT_EQ(last_committed(), 1u);
    ASSERT_EQ(d_checkpoint(), 0);
    EXPECT_EQ(used(), get_le32(full.data() + 8)) << "not yet: the checkpoint waits for a lock";
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    EXPECT_EQ(state(), 'r');
    EXPECT_EQ(used(), kTjfHeaderSize) << "emptied";
    EXPECT_EQ(counter(), 1u) << "ids go on";
    ASSERT_EQ(archives().size(), 1u);
    EXPECT_EQ(read_file(archives()[0]), full);
    EXPECT_EQ(persons(), 20);
    ASSERT_EQ(d_freeall(), 0);

    ASSERT_EQ(add_many(21, 5), 0);
    EXPECT_EQ(last_committed(), 2u);
    const auto second = read_file("orvan.tjf");
    const auto tcf = read_file("orvan.tcf");
    std::vector<unsigned char> bad = tcf;
    const std::string gone = "gone.dat";
    const uint16_t n = static_cast<uint16_t>(gone.size() + 1);
    uint16_t check = 0xBEEF;
    for (char c : gone) check = static_cast<uint16_t>(check + static_cast<unsigned char>(c));
    const size_t at = bad.size();
    bad.resize(at + ((n + 5u) & ~1u), 0);
    put_le16(bad.data() + at, n);
    put_le16(bad.data() + at + 2, check);
    std::memcpy(bad.data() + at + 4, gone.c_str(), n);
    put_le32(bad.data() + 8, static_cast<uint32_t>(bad.size()));
    dbd_test::DbdImage::write_bytes("orvan.tcf", bad);
    ASSERT_EQ(d_checkpoint(), 0);
    std::string err = Capture::err([] { EXPECT_EQ(d_reclock(kPerson, "r", -1), DBE_JOURNAL); });
    EXPECT_NE(err.find("gone.dat"), std::string::npos) << err;
    EXPECT_EQ(state(), 'f');
    EXPECT_EQ(read_file("orvan.tjf"), second) << "the journal is kept";
    EXPECT_EQ(archives().size(), 1u);
    dbd_test::DbdImage::write_bytes("orvan.tcf", tcf);
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0) << "the checkpoint is still due and now taken";
    EXPECT_EQ(used(), kTjfHeaderSize);
    EXPECT_EQ(archives().size(), 2u);
    EXPECT_EQ(persons(), 25);
    ASSERT_EQ(d_freeall(), 0);
    ASSERT_EQ(d_close(), 0);
}

// In shared mode the first lock of a transaction starts its journal. A journal that cannot take
// the start (its length is no whole number of blocks) fails no lock: the lock stands and a
// checkpoint is asked for. The transaction's commit is refused rather than left out of the
// journal; once it is aborted, the next lock request takes the checkpoint, and the journal works
// again with its ids going on.
TEST_F(SharedTransactionTest, TheFirstLockStartsTheJournalAndABadJournalAsksForACheckpoint) {
    ASSERT_EQ(d_on_opt(OPT_TXJOURNAL), 0);
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(add_many(1, 3), 0);
    ASSERT_EQ(counter(), 1u);
    ASSERT_EQ(d_trbegin("t"), 0);
    EXPECT_EQ(counter(), 1u) << "no id before the first lock";
    ASSERT_EQ(d_reclock(kPerson, "w", -1), 0);
    EXPECT_EQ(db_global.tjf_tid, 2u);
    ASSERT_EQ(d_trabort(), 0);

    auto tjf = read_file("orvan.tjf");
    tjf.resize(tjf.size() + 100, 0);  // not a whole number of blocks
    dbd_test::DbdImage::write_bytes("orvan.tjf", tjf);
    ASSERT_EQ(d_trbegin("t"), 0);
    std::string err = Capture::err([] {
        EXPECT_EQ(d_reclock(kPerson, "w", -1), 0);
        EXPECT_EQ(state(), 'w');
        ASSERT_EQ(add_person(10), 0);
        EXPECT_EQ(d_trend(), DBE_JOURNAL) << "no commit goes unjournalled";
        ASSERT_EQ(d_trabort(), 0);
    });
    EXPECT_NE(err.find("suspicious length"), std::string::npos) << err;
    EXPECT_EQ(db_global.tjf_tid, 0u);
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0) << "the checkpoint is taken";
    ASSERT_EQ(d_freeall(), 0);
    ASSERT_EQ(archives().size(), 1u);
    EXPECT_EQ(used(), kTjfHeaderSize);
    ASSERT_EQ(add_many(20, 4), 0);
    EXPECT_EQ(last_committed(), 3u) << "ids go on past the checkpoint";
    EXPECT_EQ(persons(), 7);
    ASSERT_EQ(d_close(), 0);
}

}  // namespace

namespace read_ahead {

constexpr int kName = 1000;
constexpr int kNameOffset = 10, kIdOffset = 30;  // in the slot

// Persons 1..120 (person k in slot k + 1, 17 slots a page: person 40 on page 3, 60 on page 4).
void add_persons() {
    ASSERT_EQ(d_open("a", "o"), 0);
    for (int id = 1; id <= 120; ++id) {
        unsigned char image[48] = {};
        std::memcpy(image, "someone", 7);
        std::memcpy(image + 20, &id, sizeof id);
        ASSERT_EQ(d_fillnew(kPerson, image, -1), 0);
    }
    ASSERT_EQ(d_close(), 0);
}

// Another process names person id `name` in a transaction of its own, told by 'G', answering 'D'.
lock_test::Child renamer(int id, const char* name) {
    return lock_test::spawn("other", [id, name](const lock_test::Channel& ch) {
        if (!ch.wait('G', 20000)) return 30;
        if (d_open("a", "s") != 0) return 31;
        if (d_trbegin("t") != 0 || d_reclock(kPerson, "w", -1) != 0) return 32;
        int key = id;
        if (d_keyfind(kId, &key, -1) != 0) return 33;
        char text[20] = {};
        std::snprintf(text, sizeof text, "%s", name);
        if (d_crwrite(kName, text, -1) != 0 || d_trend() != 0) return 34;
        (void)d_close();
        ch.send('D');
        return 0;
    });
}

// A scan filter that keeps person `want` alone and notes the name its slot holds.
struct Pick {
    int want;
    std::string name;
    static bool keep(const unsigned char* slot, void* context) {
        auto* p = static_cast<Pick*>(context);
        if (get_le32s(slot + kIdOffset) != p->want) return false;
        p->name = reinterpret_cast<const char*>(slot + kNameOffset);
        return true;
    }
};

}  // namespace read_ahead

// Pages read ahead in shared mode are never older than a read of their own would be: a scan under
// a read lock reads several pages at once and they go with the lock (the next lock drops them
// when another process changed the file); a scan without a lock reads each page when it gets
// there, so a change another process made meanwhile is seen.
TEST_F(SharedTransactionTest, PagesReadAheadAreNeverOlderThanTheLocksAllow) {
    ASSERT_NO_FATAL_FAILURE(read_ahead::add_persons());
    reset_engine();
    lock_test::Child first = read_ahead::renamer(40, "changed");
    lock_test::Child second = read_ahead::renamer(60, "again");
    ASSERT_EQ(d_open("a", "s"), 0);

    // Under a read lock: the scan's first read brings pages 1 to 4 (person 40 among them).
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    ASSERT_EQ(d_recfrst(kPerson, -1), 0);
    const uint64_t reads = fio_calls(FileIoOp::read);
    for (int n = 2; n <= 20; ++n) ASSERT_EQ(d_recnext(-1), 0) << n;  // into page 2
    EXPECT_EQ(fio_calls(FileIoOp::read), reads) << "page 2 came with page 1";
    ASSERT_EQ(d_freeall(), 0);
    first.tell('G');
    ASSERT_TRUE(first.heard('D', 20000));
    EXPECT_EQ(first.reap(), 0);
    ASSERT_EQ(d_reclock(kPerson, "r", -1), 0);
    int n = 20;
    for (; n < 40; ++n) ASSERT_EQ(d_recnext(-1), 0) << n;
    char name[20] = {};
    ASSERT_EQ(d_crread(read_ahead::kName, name, -1), 0);
    EXPECT_STREQ(name, "changed");
    ASSERT_EQ(d_freeall(), 0);

    // Without a lock: one page a read, and person 60 is read after the other process renamed it.
    dio_clear();
    ASSERT_EQ(d_recfrst(kPerson, -1), 0);
    const uint64_t cold = fio_calls(FileIoOp::read);
    for (n = 2; n <= 20; ++n) ASSERT_EQ(d_recnext(-1), 0) << n;
    EXPECT_EQ(fio_calls(FileIoOp::read), cold + 1) << "page 2 read when the scan got there";
    second.tell('G');
    ASSERT_TRUE(second.heard('D', 20000));
    EXPECT_EQ(second.reap(), 0);
    read_ahead::Pick pick{60, ""};
    const ScanFilter filter{&read_ahead::Pick::keep, &pick, db_global.curr_db_table->rt_offset + 1};
    ASSERT_EQ(d_recnext_filtered(&filter, -1), 0);
    EXPECT_EQ(pick.name, "again");
    ASSERT_EQ(d_close(), 0);
}
