// What a crash leaves with the journal in use, and that the next open still opens: a TAF entry
// whose transaction has no COMMIT when the journal is rolled forward and truncated, or that is
// older than a journal truncated by an older release; a journal whose used length runs past the
// end of the file; a truncation stopped at each of its calls (with and without the loss of what
// was not synced); an empty journal and catalogue; and files created just before a power loss.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/txn/journal.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "engine/txn/transaction.h"
#include "lockmgr/persons_fixture.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::read_file;

namespace {

const std::vector<std::string> kFiles = {"a.dat",     "a.key",     "orvan.log",
                                         "orvan.taf", "orvan.tjf", "orvan.tcf"};
// A data file's image without the write time at the start of each page after page 0. Rolling a
// committed transaction forward writes its pages again as the journal holds them, with the time
// of their journalling: a page written home after the commit point (a second later, say) then
// gets its earlier time back. The records are the same; only these four bytes may differ.
constexpr size_t kDataPageSize = 1024;  // a.dat in the sample dictionary
std::vector<unsigned char> without_page_times(std::vector<unsigned char> image) {
    for (size_t at = kDataPageSize; at + 4 <= image.size(); at += kDataPageSize)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    return image;
}

// Where two file images first differ, for a failure message.
std::string first_difference(const std::vector<unsigned char>& a,
                             const std::vector<unsigned char>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
           ", first difference at " + std::to_string(i);
}

int snap_step = 0;
bool snap_power = false;

// Copies the files as they are at the step (after a power loss that keeps a random part of the
// unsynced writes and drops the unsynced creations, with snap_power); a file missing then is
// missing in the copy.
void snapshot(const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& f : kFiles)
        if (std::filesystem::exists(f))
            std::filesystem::copy_file(f, dir + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
}
void restore(const std::string& dir) {
    for (const auto& f : kFiles) {
        std::filesystem::remove(f);
        if (std::filesystem::exists(dir + "/" + f)) std::filesystem::copy_file(dir + "/" + f, f);
    }
}
void snap_hook(int step) {
    if (step != snap_step) return;
    if (snap_power) fio_crash_torn(7, true);
    snapshot("at_step");
}

// From the n-th call that can change a file on, every such call fails and does nothing: for the
// files the process is as good as dead (reads and locks go on, so that nothing waits for them).
int dead_from = 0, io_calls = 0;
void dying(FileIoOp op) {
    if (op != FileIoOp::open && op != FileIoOp::write && op != FileIoOp::fsync &&
        op != FileIoOp::ftruncate && op != FileIoOp::rename && op != FileIoOp::unlink)
        return;
    if (dead_from > 0 && ++io_calls >= dead_from) fio_fail_nth(op, 1, EIO);
}

bool taf_names_nothing() {
    if (taf_open() != 0 || taf_access(0) != 0) return false;
    taf_unlock();
    bool empty = true;
    for (const auto& name : db_global.taf_names)
        if (name[0] != '\0') empty = false;
    taf_close();
    return empty;
}

class JournalCrashTest : public lockmgr_test::PersonsTest {
  protected:
    void SetUp() override {
        PersonsTest::SetUp();
        ASSERT_EQ(d_on_opt(OPT_TXJOURNAL), 0);
        tjf_state = TjfState{};
        snap_power = false;
    }
    void TearDown() override {
        tjf_close();
        tjf_state = TjfState{};
        PersonsTest::TearDown();
    }
    // Ten persons committed, then a commit of 200 stopped at step: the files as they were there.
    void stopped_at(int step) {
        add_many(1, 10);
        snap_step = step;
        commit_with_hook(snap_hook, 11, 200);
        tjf_close();
        taf_close();
        restore("at_step");
        tjf_state = TjfState{};
    }
    // Opens the database after the recovery and counts the persons.
    int persons_after() {
        EXPECT_EQ(d_open("a", "o"), 0);
        const int n = persons();
        EXPECT_EQ(d_close(), 0);
        return n;
    }
};

// A commit stopped after its TAF entry, before its journal COMMIT; the lock tables rebuilt, the
// first opener rolls the journal forward. It settles the entry (not committed: dropped) before
// it truncates the journal, which could no longer tell.
TEST_F(JournalCrashTest, RollForwardSettlesTheTafBeforeItTruncates) {
    stopped_at(COMMIT_AFTER_TAF_ENTRY);
    const auto dat = read_file("a.dat");
    ASSERT_FALSE(taf_names_nothing()) << "the stopped commit is pending";
    std::string err = Capture::err([] { EXPECT_EQ(tjf_roll_forward(false), 0); });
    tjf_close();
    EXPECT_NE(err.find("not commited"), std::string::npos) << err;
    EXPECT_TRUE(taf_names_nothing()) << "settled before the truncation";
    EXPECT_EQ(get_le32(read_file("orvan.tjf").data() + 8), 28u) << "truncated";
    EXPECT_EQ(without_page_times(read_file("a.dat")), without_page_times(dat))
        << "nothing of the uncommitted transaction copied; "
        << first_difference(read_file("a.dat"), dat);
    EXPECT_EQ(persons_after(), 10);
}

// The same after its COMMIT: replayed and copied home, then truncated.
TEST_F(JournalCrashTest, RollForwardCompletesACommittedEntryBeforeItTruncates) {
    stopped_at(COMMIT_AFTER_JOURNAL);
    (void)Capture::err([] { EXPECT_EQ(tjf_roll_forward(false), 0); });
    tjf_close();
    EXPECT_TRUE(taf_names_nothing());
    EXPECT_EQ(persons_after(), 210);
}

// A TAF entry older than a journal an older release truncated without settling it: decided from
// what is durable (the complete, synced overflow file the TAF names), the database opens again.
TEST_F(JournalCrashTest, AnEntryOlderThanTheJournalIsDecidedFromTheOverflowFile) {
    stopped_at(COMMIT_AFTER_TAF_ENTRY);
    auto tjf = read_file("orvan.tjf");
    put_le32(tjf.data() + 8, 28);
    put_le32(tjf.data() + 12, 28);
    put_le32(tjf.data() + 20, get_le32(tjf.data() + 16));  // truncated at the last id
    tjf.resize(28);
    DbdImage::write_bytes("orvan.tjf", tjf);
    int rc = -1;
    std::string err = Capture::err([&] { rc = recover("orvan.log"); });
    EXPECT_EQ(rc, 0) << err;
    EXPECT_NE(err.find("older than the journal"), std::string::npos) << err;
    tjf_close();
    EXPECT_TRUE(taf_names_nothing());
    EXPECT_EQ(persons_after(), 210) << "the whole transaction";
}

// A power loss kept the header (its used length counts the entries) but not the file's
// extension: the cut entries after the committed length are the crash's tail, ignored.
TEST_F(JournalCrashTest, UsedLengthPastTheEndOfTheFileIsACutTail) {
    stopped_at(COMMIT_AFTER_TAF_ENTRY);
    auto tjf = read_file("orvan.tjf");
    const uint32_t used = get_le32(tjf.data() + 8), committed = get_le32(tjf.data() + 12);
    ASSERT_GT(used, committed + 100) << "entries of the stopped commit after the committed length";
    tjf.resize(committed + (used - committed) / 2 + 3);  // inside an entry
    DbdImage::write_bytes("orvan.tjf", tjf);
    const auto dat = read_file("a.dat");
    std::string err = Capture::err([] { EXPECT_EQ(tjf_recover_commit(2), DB_NOT_FOUND); });
    tjf_close();
    tjf_state = TjfState{};
    err = Capture::err([] { EXPECT_EQ(tjf_roll_forward(false), 0); });
    tjf_close();
    EXPECT_NE(err.find("Ignoring remaining bytes"), std::string::npos) << err;
    EXPECT_TRUE(taf_names_nothing());
    EXPECT_EQ(without_page_times(read_file("a.dat")), without_page_times(dat))
        << first_difference(read_file("a.dat"), dat);
    EXPECT_EQ(persons_after(), 10);
}

// A checkpoint (its truncation included) stopped before each of its I/O calls, and the same with
// the writes it had not synced lost: the journal opens and takes the next transaction.
TEST_F(JournalCrashTest, TruncationStoppedAtEachCallLeavesAUsableJournal) {
    add_many(1, 30);
    ASSERT_EQ(d_close(), 0);
    tjf_close();
    snapshot("before");
    int calls = 0;
    for (int power = 0; power < 2; ++power) {
        for (int n = 1;; ++n) {
            restore("before");
            tjf_state = TjfState{};
            ASSERT_EQ(d_open("a", "o"), 0);
            fio_track_unsynced(power == 1);
            dead_from = n;
            io_calls = 0;
            fio_set_op_hook(dying);
            (void)Capture::err([&] { (void)d_checkpoint(); });
            fio_set_op_hook(nullptr);
            const bool whole = io_calls < n;
            dead_from = 0;
            if (power == 1) fio_crash();
            fio_reset_faults();
            (void)d_close();
            tjf_close();
            taf_close();
            tjf_state = TjfState{};
            // The next first opener and the next transaction.
            std::string err = Capture::err([] { EXPECT_EQ(tjf_roll_forward(false), 0); });
            tjf_close();
            ASSERT_EQ(d_open("a", "o"), 0) << n;
            err = Capture::err([] { add_many(100, 5); });
            EXPECT_EQ(persons(), 35) << "stopped before call " << n << ": " << err;
            ASSERT_EQ(d_close(), 0);
            tjf_close();
            if (whole) {
                calls = n - 1;
                break;
            }
            ASSERT_LT(n, 400);
        }
    }
    EXPECT_GT(calls, 6) << "header, sync, cut and sync, for the journal and the catalogue";
}

// An empty journal and catalogue (what an older release's truncation left when it was stopped)
// with nothing pending decide nothing: renewed, and the database takes the next transaction.
TEST_F(JournalCrashTest, EmptyJournalWithNothingPendingIsHarmless) {
    add_many(1, 10);
    ASSERT_EQ(d_close(), 0);
    tjf_close();
    DbdImage::write_bytes("orvan.tjf", {});
    DbdImage::write_bytes("orvan.tcf", {});
    std::string err = Capture::err([] { EXPECT_EQ(tjf_roll_forward(false), 0); });
    tjf_close();
    EXPECT_NE(err.find("no header"), std::string::npos) << err;
    ASSERT_EQ(d_open("a", "o"), 0);
    (void)Capture::err([] { add_many(20, 5); });
    EXPECT_EQ(persons(), 15);
    ASSERT_EQ(d_checkpoint(), 0);
}

// A power loss right after the TAF entry of the first commit that made the overflow file, the
// journal and its catalogue: files created without a sync of their folder vanish in it. Each is
// synced with its folder before anything names it, so the recovery finds them.
TEST_F(JournalCrashTest, CreatedFilesSurviveAPowerLoss) {
    ASSERT_EQ(d_close(), 0);
    for (const char* f : {"orvan.log", "orvan.tjf", "orvan.tcf", "orvan.taf"})
        std::filesystem::remove(f);
    ASSERT_EQ(d_open("a", "o"), 0);
    fio_track_unsynced(true);
    snap_power = true;
    snap_step = COMMIT_AFTER_JOURNAL;
    commit_with_hook(snap_hook, 1, 200);
    tjf_close();
    taf_close();
    restore("at_step");
    tjf_state = TjfState{};
    for (const char* f : {"orvan.log", "orvan.tjf", "orvan.tcf", "orvan.taf"})
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
    int rc = -1;
    std::string err = Capture::err([&] { rc = tjf_roll_forward(false); });
    EXPECT_EQ(rc, 0) << err;
    tjf_close();
    EXPECT_TRUE(taf_names_nothing());
    EXPECT_EQ(persons_after(), 200);
}

}  // namespace
