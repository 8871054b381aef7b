// The transaction journal: what a committed transaction leaves in the TJF and TCF, the commit
// question of recovery (a damaged entry keeps the TAF entry), roll-forward of committed and of
// unfinished transactions, and the checkpoint limit.
#include "engine/txn/journal.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/record_write.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "engine/txn/transaction.h"
#include "lockmgr/persons_fixture.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::read_file;
using lockmgr_test::kId;

namespace {

// The two database files, the overflow file, the TAF, the journal and its catalogue are copied as
// one set, since recovery weighs what one of them says against what the others hold.
const std::vector<std::string> kFiles = {"a.dat",     "a.key",     "orvan.log",
                                         "orvan.taf", "orvan.tjf", "orvan.tcf"};
// The step of a commit at which snap_hook makes its copy. Set it before commit_with_hook: the hook
// is told nothing but the step it has reached.
int snap_step = 0;

// A file that does not exist yet is skipped, so the copy can hold fewer than the six names. The
// directory is not emptied first; files of an earlier copy are overwritten one by one.
void snapshot(const std::string& dir) {
    std::filesystem::create_directories(dir);
    for (const auto& f : kFiles)
        if (std::filesystem::exists(f))
            std::filesystem::copy_file(f, dir + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
}
// Puts back the named files and leaves the others as they are, so a test can combine old database
// files with a later journal. Each name must be in the copy: copy_file throws when its source is
// missing.
void restore(const std::string& dir, const std::vector<std::string>& files) {
    for (const auto& f : files)
        std::filesystem::copy_file(dir + "/" + f, f,
                                   std::filesystem::copy_options::overwrite_existing);
}
// The commit is not stopped here. It runs on to its end after the copy, which gives a test both
// the files as they stood at the step and those of the finished commit.
void snap_hook(int step) {
    if (step == snap_step) snapshot("at_step");
}

// One journal entry as read from the file. The id, size and type are filled in even when sound is
// false, and then may be nonsense.
struct JournalEntry {
    uint32_t id;
    uint16_t size, type;
    bool sound;
};

// Walks the entries from the end of the header to the used length at offset 8, stepping by each
// entry's own size. The used length must not exceed the bytes passed in. A damaged entry is still
// returned, as the last one, with sound false.
std::vector<JournalEntry> entries_of(const std::vector<unsigned char>& tjf) {
    std::vector<JournalEntry> out;
    const uint32_t used = get_le32(tjf.data() + 8);
    for (uint32_t at = kTjfHeaderSize; at + kTjfEntryHeader <= used;) {
        const unsigned char* e = tjf.data() + at;
        JournalEntry j{get_le32(e), get_le16(e + 4), get_le16(e + 6), false};
        const uint16_t dcheck = get_le16(e + 8);
        // The order matters: the size is checked against the entry header and the used length
        // first, so that the data check below neither gets a negative length nor reads past the
        // used part.
        j.sound = j.size >= kTjfEntryHeader && at + j.size <= used &&
                  tjf_header_check(j.id, j.size, j.type, dcheck) == get_le16(e + 10) &&
                  tjf_data_check(e + kTjfEntryHeader, j.size - kTjfEntryHeader) == dcheck;
        out.push_back(j);
        // The size of an unsound entry cannot be relied on to find the next one, and a size of 0
        // would keep the loop in place.
        if (!j.sound) break;
        at += j.size;
    }
    return out;
}

class JournalTest : public lockmgr_test::PersonsTest {
  protected:
    void SetUp() override {
        PersonsTest::SetUp();
        ASSERT_EQ(d_on_opt(OPT_TXJOURNAL), 0);
        // tjf_state is global and outlives the test object, so it is set back before and after
        // each test; what it holds about one journal must not be applied to the next.
        tjf_state = TjfState{};
    }
    void TearDown() override {
        tjf_close();
        tjf_state = TjfState{};
        PersonsTest::TearDown();
    }
};

// The 40 persons go in as one transaction, so every entry carries id 1. The header offsets read
// here are 0 magic, 4 version, 8 used length, 12 committed length, 16 last id handed out and 24
// last id committed.
TEST_F(JournalTest, CommittedTransactionLeavesItsEntriesAndFiles) {
    add_many(1, 40);
    ASSERT_EQ(d_close(), 0);
    const auto tjf = read_file("orvan.tjf");
    ASSERT_GE(tjf.size(), 28u);
    EXPECT_EQ(get_le32(tjf.data()), kTjfMagic);
    EXPECT_EQ(get_le32(tjf.data() + 4), 3u);
    EXPECT_EQ(get_le32(tjf.data() + 12), get_le32(tjf.data() + 8)) << "committed length";
    EXPECT_EQ(get_le32(tjf.data() + 16), 1u) << "one id handed out";
    EXPECT_EQ(get_le32(tjf.data() + 24), 1u) << "last committed";
    const auto entries = entries_of(tjf);
    ASSERT_GE(entries.size(), 4u);
    for (const auto& e : entries) {
        EXPECT_TRUE(e.sound);
        EXPECT_EQ(e.id, 1u);
        EXPECT_EQ(e.size % 2, 0);
    }
    EXPECT_EQ(entries.front().type, TJF_START);
    // FILES comes directly before COMMIT. The check for at least four entries above keeps this
    // index valid: START, a CHANGE, FILES and COMMIT.
    EXPECT_EQ(entries[entries.size() - 2].type, TJF_ENTRY_FILES);
    EXPECT_EQ(entries.back().type, TJF_ENTRY_COMMIT);
    int changes = 0;
    for (const auto& e : entries) changes += e.type == TJF_ENTRY_CHANGE;
    EXPECT_GT(changes, 2) << "data pages, key nodes and page-zero headers";
    const auto tcf = read_file("orvan.tcf");
    EXPECT_EQ(get_le32(tcf.data()), kTcfMagic);
    // The catalogue's header takes 12 bytes; the names are searched for in what follows it.
    const std::string names(tcf.begin() + 12, tcf.end());
    EXPECT_NE(names.find("a.dat"), std::string::npos);
    EXPECT_NE(names.find("a.key"), std::string::npos);
    EXPECT_EQ(get_le16(read_file("orvan.taf").data()), kTafVersionJournal);
    EXPECT_EQ(get_le32(read_file("orvan.log").data() + 2), 1u) << "journal id in the overflow file";
}

// The answer 0 means that the overflow file is to be copied home, DB_NOT_FOUND that the
// transaction did not commit and is dropped. An aborted and a still open transaction get the same
// answer, as neither has a COMMIT.
TEST_F(JournalTest, RecoveryAsksTheJournalWhetherATransactionCommitted) {
    add_many(1, 10);                  // id 1 committed
    add_many(11, 10, false);          // id 2 aborted
    ASSERT_EQ(d_trbegin("open"), 0);  // id 3: START only
    ASSERT_EQ(add_person(50), 0);
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(tjf_recover_commit(0), 0) << "id 0 is always copied";
    EXPECT_EQ(tjf_recover_commit(1), 0);
    EXPECT_EQ(tjf_recover_commit(2), DB_NOT_FOUND);
    EXPECT_EQ(tjf_recover_commit(3), DB_NOT_FOUND);
    ASSERT_EQ(d_trabort(), 0);
    // A damaged entry ahead of the COMMIT of id 1: the journal cannot say, so recovery fails.
    auto tjf = read_file("orvan.tjf");
    // An XOR with a nonzero value is sure to change the byte, so the stored check no longer
    // matches. Reading stops at this entry, which is why the message names 0x1C, or 28: the end of
    // the header.
    tjf[kTjfHeaderSize + 10] ^= 0x5A;  // header check of the first entry
    DbdImage::write_bytes("orvan.tjf", tjf);
    std::string err = Capture::err([] { EXPECT_EQ(tjf_recover_commit(1), DBE_JOURNAL); });
    EXPECT_NE(err.find("Ignoring remaining bytes (0x0000001C) of TJF"), std::string::npos) << err;
}

// The copy is taken when the COMMIT of id 2 is in the journal but its TAF entry is still pending.
// With an earlier entry damaged, that COMMIT cannot be reached, and recovery must neither copy the
// pages nor drop the entry.
TEST_F(JournalTest, DamagedJournalKeepsThePendingEntry) {
    add_many(1, 10);
    snap_step = COMMIT_AFTER_JOURNAL;
    commit_with_hook(snap_hook, 11, 200);
    restore("at_step", kFiles);
    auto tjf = read_file("orvan.tjf");
    const auto entries = entries_of(tjf);
    ASSERT_EQ(entries.back().type, TJF_ENTRY_COMMIT);
    // Damage the first entry of the second transaction.
    uint32_t at = kTjfHeaderSize;
    // Adds up the sizes of the entries of id 1, so that at ends on the START of id 2.
    for (const auto& e : entries) {
        if (e.id == 2) break;
        at += e.size;
    }
    tjf[at + 10] ^= 0x01;
    DbdImage::write_bytes("orvan.tjf", tjf);
    const auto dat = read_file("a.dat");
    db_global.db_multi = 0;
    std::string err = Capture::err([] { EXPECT_EQ(recover("orvan.log"), DBE_JOURNAL); });
    EXPECT_NE(err.find("Ignoring remaining bytes"), std::string::npos) << err;
    EXPECT_EQ(read_file("a.dat"), dat) << "nothing copied";
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_access(0), 0);
    // The lock can go at once: taf_access has read the names into db_global, where the next check
    // finds them.
    taf_unlock();
    EXPECT_STREQ(db_global.taf_names[0], "orvan.log") << "the entry stays for a later recovery";
    taf_close();
}

// Persons 1 to 10 are in the copy "before"; id 2 then adds 11 to 310. The same old database files
// are rolled forward twice, first with the journal as it was before the COMMIT, then with the
// finished one.
TEST_F(JournalTest, RollForwardReplaysCommittedAndIgnoresUnfinishedTransactions) {
    add_many(1, 10);
    ASSERT_EQ(d_close(), 0);
    snapshot("before");
    ASSERT_EQ(d_open("a", "o"), 0);
    // The checkpoint empties the journal, so that at the step below it holds nothing but the
    // unfinished transaction. Left in, the committed id 1 would be replayed over files that
    // already have it, and a page it wrote home a second after journalling it would get its
    // journalled write time back: a change, though not of the unfinished transaction.
    ASSERT_EQ(d_checkpoint(), 0);
    snap_step = COMMIT_AFTER_TAF_ENTRY;  // journal: START and CHANGEs of id 2, no COMMIT yet
    commit_with_hook(snap_hook, 11, 300);
    // Read after the commit has ended, so unlike the copy at the step it includes the COMMIT.
    const auto full_journal = read_file("orvan.tjf");

    // Unfinished: START and CHANGE without COMMIT change nothing.
    restore("before", {"a.dat", "a.key"});
    // The catalogue is put back along with the journal because it holds the names of the files the
    // changes belong to.
    restore("at_step", {"orvan.tjf", "orvan.tcf"});
    const auto dat = read_file("a.dat"), key = read_file("a.key");
    const auto unfinished = entries_of(read_file("orvan.tjf"));
    ASSERT_GT(unfinished.size(), 2u);
    for (const auto& e : unfinished) {
        EXPECT_EQ(e.id, 2u);
        EXPECT_TRUE(e.type == TJF_START || e.type == TJF_ENTRY_CHANGE) << e.type;
    }
    std::string out = Capture::out([] { EXPECT_EQ(tjf_roll_forward(true), 0); });
    EXPECT_EQ(read_file("a.dat"), dat);
    EXPECT_EQ(read_file("a.key"), key);
    tjf_close();

    // Committed: the files of before get the transaction's changes back.
    restore("before", {"a.dat", "a.key"});
    DbdImage::write_bytes("orvan.tjf", full_journal);
    restore("at_step", {"orvan.tcf"});
    // The files were exchanged underneath the engine, so the state left by the first roll-forward
    // no longer describes them.
    tjf_state = TjfState{};
    out = Capture::out([] { EXPECT_EQ(tjf_roll_forward(true), 0); });
    EXPECT_NE(out.find("ORVDL0532I Rollforward recovery using \"orvan.tjf\" started"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ORVDL0605I Rollforward recovery using \"orvan.tjf\" finished"),
              std::string::npos)
        << out;
    tjf_close();
    EXPECT_EQ(get_le32(read_file("orvan.tjf").data() + 8), 28u) << "truncated after the replay";
    ASSERT_EQ(d_off_opt(OPT_TXJOURNAL), 0);
    ASSERT_EQ(d_open("a", "c"), 0);
    EXPECT_EQ(persons(), 310);
    int id = 310;
    // 310 is the last id added. Finding it by key shows that the key file was replayed too, not
    // just the data file.
    EXPECT_EQ(d_keyfind(kId, &id, -1), 0);
}

// Damaged journal and catalogue files: the status and detail of each, never a crash or a loop;
// the database files are not touched.
TEST_F(JournalTest, DamagedJournalFilesAreReported) {
    add_many(1, 30);
    ASSERT_EQ(d_close(), 0);
    tjf_close();
    const auto tjf = read_file("orvan.tjf"), tcf = read_file("orvan.tcf");
    const auto dat = read_file("a.dat");
    const uint32_t first = kTjfHeaderSize;
    // The function damage changes copies of the journal and the catalogue, in that order; detail
    // is a part of the text expected on standard error, also where the status is 0.
    struct Case {
        const char* name;
        std::function<void(std::vector<unsigned char>&, std::vector<unsigned char>&)> damage;
        int status;
        const char* detail;
    };
    // What counts is whether committed entries can still be read. A used length of 0x7FFFFFF0
    // leaves the committed length at offset 12 intact, so the roll-forward succeeds; an entry that
    // breaks off the reading before that length makes it fail.
    const std::vector<Case> cases = {
        // A journal cut inside its header decides nothing: with nothing pending it is renewed.
        {"truncated journal", [](auto& j, auto&) { j.resize(10); }, 0, "has no header"},
        {"wrong journal version", [](auto& j, auto&) { put_le32(j.data() + 4, 7); }, DBE_JOURNAL,
         "Invalid TJF file hdr"},
        {"used length past the end", [](auto& j, auto&) { put_le32(j.data() + 8, 0x7FFFFFF0); }, 0,
         "less than actual size"},
        {"entry size past the end",
         [&](auto& j, auto&) {
             unsigned char* e = j.data() + first;
             // The size becomes 65520 and the header check is computed again to match, so the
             // entry is refused for its size and not for a wrong check.
             put_le16(e + 4, 0xFFF0);
             put_le16(e + 10,
                      tjf_header_check(get_le32(e), 0xFFF0, get_le16(e + 6), get_le16(e + 8)));
         },
         DBE_JOURNAL, "before its committed length"},
        {"truncated catalogue", [](auto&, auto& c) { c.resize(5); }, DBE_JOURNAL,
         "Unable to read the tcf header"},
        {"wrong catalogue magic", [](auto&, auto& c) { put_le32(c.data(), 1); }, DBE_JOURNAL,
         "Invalid TCF file hdr"},
        {"catalogue entry past the end",
         [](auto&, auto& c) { put_le16(c.data() + kTcfHeaderSize, 900); }, DBE_JOURNAL, "tcf_slot"},
    };
    for (const Case& c : cases) {
        auto j = tjf, t = tcf;
        c.damage(j, t);
        DbdImage::write_bytes("orvan.tjf", j);
        DbdImage::write_bytes("orvan.tcf", t);
        tjf_state = TjfState{};
        int rc = 0;
        std::string err = Capture::err([&] { rc = tjf_roll_forward(false); });
        tjf_close();
        EXPECT_EQ(rc, c.status) << c.name << ": " << err;
        EXPECT_NE(err.find(c.detail), std::string::npos) << c.name << ": " << err;
        // Where the status is 0, committed entries may have been replayed, which can change the
        // write times of pages; the bytes are therefore compared for the failing cases alone.
        if (c.status != 0) {
            EXPECT_EQ(read_file("a.dat"), dat) << c.name;
        }
        DbdImage::write_bytes("a.dat", dat);
    }
}

// A checkpoint cuts the journal back to its 28 byte header but keeps the id counter. The last id
// handed out is also noted at offset 20, and recovery compares ids with it to tell an old
// transaction from one that did not commit.
TEST_F(JournalTest, CheckpointSyncsTheFilesAndArchivesTheJournal) {
    add_many(1, 30);
    const auto before = read_file("orvan.tjf");
    ASSERT_GT(get_le32(before.data() + 8), 28u);
    ASSERT_EQ(d_checkpoint(), 0);
    const auto after = read_file("orvan.tjf");
    EXPECT_EQ(get_le32(after.data() + 8), 28u) << "emptied";
    EXPECT_EQ(get_le32(after.data() + 16), get_le32(before.data() + 16)) << "ids go on";
    EXPECT_EQ(get_le32(after.data() + 20), get_le32(before.data() + 16)) << "truncation noted";
    EXPECT_EQ(get_le32(read_file("orvan.tcf").data() + 8), 12u);
    int archives = 0;
    // The dot at the end of the prefix keeps the journal itself out of the count.
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind("orvan.tjf.", 0) == 0) {
            archives++;
            EXPECT_EQ(read_file(e.path().string()), before);
        }
    EXPECT_EQ(archives, 1);
    // Ids handed out before the truncation are no longer known: the journal cannot tell, and
    // the complete overflow file the TAF would name decides (copied home).
    const std::string err = Capture::err([] { EXPECT_EQ(tjf_recover_commit(1), 0); });
    EXPECT_NE(err.find("older than the journal"), std::string::npos) << err;
}

// The limit is given in bytes and held between 1 MiB and 1024 MiB: 5 is raised to 1 MiB, 2047 MiB
// is lowered to 1024 MiB, and 0 selects 256 MiB. The order of the cases matters, since the refused
// -1 must leave the 1024 MiB of the case before it in force.
TEST_F(JournalTest, CheckpointLimit) {
    struct Case {
        int n;
        int64_t limit;
        int status;
    };
    const int64_t mib = 1024 * 1024;
    for (const Case& c :
         {Case{5, mib, 0}, Case{0, 256 * mib, 0}, Case{3 * (int)mib, 3 * mib, 0},
          Case{2047 * (int)mib, 1024 * mib, 0}, Case{-1, 1024 * mib, DBE_JOURNAL}}) {
        int rc = 0;
        (void)Capture::err([&] { rc = d_settjfsize(c.n); });
        EXPECT_EQ(rc, c.status) << c.n;
        EXPECT_EQ(db_global.tjf_checkpoint_limit, c.limit) << c.n;
    }
}

}  // namespace
