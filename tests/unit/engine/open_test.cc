// Opening and closing: modes, search paths, renames, adding and closing databases, the
// recovery check and read-only operation.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/api/open_close.h"
#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/dictionary.h"
#include "engine/store/page_cache.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::read_file;
using dbd_test::sample_image;

namespace {

// Drives the engine's open and close calls and checks their status codes, error text and the
// tables they leave in db_global. A test usually writes dictionary images to the working directory
// and sets the environment variables, renames or options it needs, because these must be in place
// before the open that reads them. The open() helper then runs d_open with error output captured.
// Where later steps need usable data and key files, d_initialize runs before the first close.
// db_global and page_cache are shared by the whole process, so each step in a test starts from
// what the previous one left, and expect_closed() confirms that a close or a failed open put
// everything back.
class OpenTest : public dbd_test::EngineTest {
  protected:
    // Capture::err returns the error text, so the status has to leave the lambda through rc. When
    // err is given it is overwritten even if nothing was printed, so text from an earlier call
    // cannot satisfy a later check.
    int open(const char* names, const char* mode, std::string* err = nullptr) {
        int rc = 0;
        std::string text = Capture::err([&] { rc = d_open(names, mode); });
        if (err) *err = text;
        return rc;
    }
    // The closed state uses -1 for the TAF descriptor and the current database, because 0 is a
    // valid value for both, while counts return to 0 and table pointers to null.
    void expect_closed() {
        EXPECT_EQ(db_global.dbopen, 0);
        EXPECT_EQ(db_global.no_of_dbs, 0);
        EXPECT_EQ(db_global.file_table, nullptr);
        EXPECT_EQ(db_global.db_table, nullptr);
        EXPECT_EQ(db_global.taf_fd, -1);
        EXPECT_EQ(db_global.curr_db, -1);
    }
};

TEST_F(OpenTest, OneUserOpenOfAnInitialisedDatabase) {
    sample_image("a").write("a.dbd");
    std::string err;
    // A one-user open succeeds with only the dictionary on disk, which lets d_initialize run on
    // it. The second open below then meets initialised files.
    ASSERT_EQ(open("a", "o", &err), 0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(d_initialize(-1), 0);
    ASSERT_EQ(d_close(), 0);
    expect_closed();
    EXPECT_EQ(read_file("orvan.taf").size(), 5146u) << "the TAF is created at the first open";

    ASSERT_EQ(open("a", "o", &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(db_global.db_multi, 0);
    EXPECT_EQ(db_global.db_open_mode, 'x');
    EXPECT_STREQ(db_global.dbuserid, "orvan");
    // The next free number is 2 in both files because number 1 is already taken: by the system
    // record in the data file and by the root node in the key file.
    EXPECT_EQ(dio_pznext(0), 2) << "page 0 of the data file is readable";
    EXPECT_EQ(dio_pznext(1), 2) << "page 0 of the key file is readable";
    unsigned char* slot = nullptr;
    // Address 1 is slot 1 of file 0. A slot starts with a two-byte record type, so its own address
    // is read from offset 2.
    ASSERT_EQ(dio_read(1, &slot, 0), 0);
    EXPECT_EQ(get_le64(slot + 2), 1u) << "the system record addresses itself";
    EXPECT_EQ(d_close(), 0);
    expect_closed();
}

TEST_F(OpenTest, ModesSelectOneUserOrLockManagerOperation) {
    sample_image("a").write("a.dbd");
    // The files are created in one-user mode first, since a shared open fails with -905 when they
    // are missing.
    ASSERT_EQ(open("a", "o"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    ASSERT_EQ(d_close(), 0);
    setenv("DBUSERID", "tester", 1);
    ASSERT_EQ(system("touch start.marker"), 0);
    setenv("SMLM_START_MARKER", path("start.marker").c_str(), 1);
    setenv("LOCKMGR", path("lkmf").c_str(), 1);
    struct Case {
        const char* mode;
        int status;
        int multi;   // db_multi afterwards
        int dbopen;  // 1 shared, 2 exclusive or one-user
        // Expected error text, compared in full. A null pointer skips the comparison, as in the
        // row for the empty mode.
        const char* line;
    } cases[] = {
        {"o", 0, 0, 2, ""},
        {"c", 0, 0, 2, ""},
        {"n", 0, 0, 2, ""},
        {"t", 0, 0, 2, ""},
        {"s", 0, 1, 1, ""},
        {"x", 0, 1, 2, ""},
        {nullptr, 0, 1, 2, ""},
        {"q", -11, 1, 0,
         "ORVDL0093E *** Orvandel database error -11 - invalid lock value: open mode 'q'\n"},
        {"", -11, 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(null)");
        std::string err;
        EXPECT_EQ(open("a", c.mode, &err), c.status);
        if (c.line) {
            EXPECT_EQ(err, c.line);
        }
        EXPECT_EQ(db_global.dbopen, c.dbopen);
        if (c.status == 0) {
            // Compared after a successful open only; the rows that fail check dbopen and the
            // closed state instead.
            EXPECT_EQ(db_global.db_multi, c.multi);
            EXPECT_EQ(db_global.session_active, c.multi) << "lock-manager modes log in";
        } else {
            expect_closed();
        }
        // Closing must also return 0 after a refused mode, when nothing was opened.
        EXPECT_EQ(d_close(), 0);
        EXPECT_EQ(db_global.lm_map, nullptr) << "closing logs out";
        // One-user modes leave db_multi at 0. Setting it back to 1 gives each row the same start,
        // so a lock-manager row proves that its own mode selected the value.
        db_global.db_multi = 1;
    }
    unsetenv("SMLM_START_MARKER");
}

TEST_F(OpenTest, SharedOpenNeedsTheStartMarkerAndExistingFiles) {
    sample_image("a").write("a.dbd");
    setenv("DBUSERID", "tester", 1);
    setenv("LOCKMGR", path("lkmf").c_str(), 1);
    setenv("SMLM_START_MARKER", path("missing.marker").c_str(), 1);
    std::string err;
    // The call returns -901 while the printed line carries -926, so both numbers are checked
    // separately.
    EXPECT_EQ(open("a", "s", &err), -901);
    // Keeps the first line with its newline. If there is no newline, npos + 1 wraps to 0 and the
    // empty result fails the comparison.
    EXPECT_EQ(err.substr(0, err.find('\n') + 1),
              "ORVDL0633E *** Orvandel database error -926 - problem in shared memory lock "
              "manager: Failed to "
              "get start time - Trellis does not appear to be running\n");
    expect_closed();
    ASSERT_EQ(system("touch start.marker"), 0);
    setenv("SMLM_START_MARKER", path("start.marker").c_str(), 1);
    // With the marker present the open gets past the lock manager login and fails later, at the
    // files. That makes the logout check below meaningful.
    EXPECT_EQ(open("a", "s", &err), -905) << "the data files do not exist yet";
    EXPECT_NE(err.find("ORVDL0100E *** Orvandel database error -905 - error opening file: "),
              std::string::npos)
        << err;
    expect_closed();
    EXPECT_EQ(db_global.lm_map, nullptr) << "a failed open logs out again";
    unsetenv("SMLM_START_MARKER");
}

TEST_F(OpenTest, SharedModeWithoutUserIdReportsIt) {
    sample_image("a").write("a.dbd");
    std::string err;
    // Depends on DBUSERID being unset. One-user mode does not need it: the first test opens
    // without one and gets "orvan".
    EXPECT_EQ(open("a", "s", &err), -34);
    EXPECT_EQ(err,
              "ORVDL0476E *** Orvandel database error -34 - unspecified or duplicate user id\n");
    err.clear();
    setenv("DBUSERID", "a-b", 1);
    // A malformed user id is refused in one-user mode too, although that mode can do without an
    // id.
    EXPECT_EQ(open("a", "o", &err), -42);
}

TEST_F(OpenTest, DbdpathElementsServeTheDatabasesInOrder) {
    ASSERT_EQ(mkdir("d1", 0777), 0);
    ASSERT_EQ(mkdir("d2", 0777), 0);
    sample_image("x").write("d1/a.dbd");
    sample_image("y").write("d2/b.dbd");
    sample_image("z").write("d2/c.dbd");
    sample_image("w").write("c.dbd");
    setenv("DBDPATH", "d1;d2", 1);
    ASSERT_EQ(open("a;b;c", "o"), 0);
    // Each sample database has two files, so a owns entries 0 and 1, b owns 2 and 3, and c starts
    // at 4. The images for c carry different file names, so this name shows which c.dbd was
    // loaded.
    EXPECT_STREQ(db_global.file_table[4].name, "z.dat") << "c came from d2 (the last element)";
    ASSERT_EQ(d_close(), 0);
    reset_engine();
    setenv("DBDPATH", "d1;d2;", 1);
    ASSERT_EQ(open("a;b;c", "o"), 0);
    EXPECT_STREQ(db_global.file_table[4].name, "w.dat") << "a final ';' leaves c without element";
}

TEST_F(OpenTest, DbwdirIsPrefixedEvenToAbsolutePaths) {
    std::string abs = dir_ + "/db";
    // abs begins with a slash, so this builds the full absolute path again below the relative
    // directory "root".
    std::filesystem::create_directories("root" + abs);
    sample_image("a").write("root" + abs + "/a.dbd");
    setenv("DBWDIR", (dir_ + "/root").c_str(), 1);
    std::string err;
    ASSERT_EQ(open((abs + "/a").c_str(), "o", &err), 0) << err;
    // The expected name has a double slash after root: a separator is added after DBWDIR even
    // though the database path already starts with one.
    EXPECT_EQ(std::string(db_global.file_table[0].name), dir_ + "/root/" + abs + "/a.dat");
    struct stat st;
    EXPECT_EQ(stat((dir_ + "/root/orvan.taf").c_str(), &st), 0) << "the TAF lies below DBWDIR too";
}

TEST_F(OpenTest, SetpagesOnlyBeforeTheCacheExists) {
    ASSERT_EQ(d_setpages(4, 1), 0);
    // Requests below the minimum are raised and not refused: 4 data pages become 8 and 1 key page
    // becomes 2.
    EXPECT_EQ(page_cache.db_pgtab_sz, 8);
    EXPECT_EQ(page_cache.ix_pgtab_sz, 2);
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a", "o"), 0);
    EXPECT_EQ(page_cache.data.size, 8);
    std::string err = Capture::err([] { EXPECT_EQ(d_setpages(64, 4), -20); });
    EXPECT_EQ(err,
              "ORVDL0006E *** Orvandel database error -20 - error in d_setpages (database open or "
              "bad param)\n");
}

TEST_F(OpenTest, RenamesApplyToTheNamedDatabaseOnly) {
    sample_image("a").write("a.dbd");
    sample_image("b").write("b.dbd");
    ASSERT_EQ(d_renfile("b", 1, "mine.key"), 0);
    ASSERT_EQ(d_renfile("b", 1, "other.key"), 0);  // replaces the earlier entry
    setenv("DBWDIR", dir_.c_str(), 1);
    ASSERT_EQ(open("a;b", "o"), 0);
    // With a opened first, its key file is entry 1 and b's is entry 3. Both databases have a file
    // number 1, so a rename applied without regard to the database name would show up here.
    EXPECT_EQ(std::string(db_global.file_table[1].name), dir_ + "/a.key");
    EXPECT_EQ(std::string(db_global.file_table[3].name), dir_ + "/other.key");
    EXPECT_EQ(d_renfile("a", 0, "ignored.dat"), -1) << "the database is open";
    ASSERT_EQ(d_close(), 0);
    // File number 2 does not exist in a, which has files 0 and 1. The rename is accepted while a
    // is closed, and the mistake surfaces at the next open as -36.
    ASSERT_EQ(d_renfile("a", 2, "x"), 0);
    std::string err;
    EXPECT_EQ(open("a", "o", &err), -36);
    EXPECT_EQ(err.substr(0, 10), "ORVDL0317E");
    expect_closed();
}

TEST_F(OpenTest, AddingAndClosingDatabasesRenumbersTheRest) {
    sample_image("a").write("a.dbd");
    DbdImage b = sample_image("b");
    // The extra record and keyed field make b differ from a in size, so the counts after a is
    // removed can only be b's: three records and two keys.
    b.records.push_back({0, 20, 10, 2, 1, 0});
    b.fields.push_back({'d', 's', 2, {0, 0, 0}, 1, 1, 10, 2, 0});
    b.write("b.dbd");
    ASSERT_EQ(open("a", "o"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    ASSERT_EQ(Capture::err([] { EXPECT_EQ(d_iopen("b"), 0); }), "");
    ASSERT_EQ(db_global.no_of_dbs, 2);
    EXPECT_EQ(db_global.curr_db, 1) << "the added database becomes current";
    ASSERT_EQ(d_initialize(1), 0);
    // The tables of both databases are joined: 2 + 2 files, and a's one key plus b's two.
    EXPECT_EQ(db_global.size_ft, 4);
    EXPECT_EQ(db_global.no_of_keys, 3);

    // Removing a shifts b down by a's share of each table. The index values stored inside b's rows
    // must shift as well, so the checks below expect what b's own dictionary gives, for example
    // its key file as file 1 and not 3.
    ASSERT_EQ(d_iclose(0), 0);
    const DbGlobal& g = db_global;
    ASSERT_EQ(g.no_of_dbs, 1);
    EXPECT_STREQ(g.db_table[0].name, "b");
    EXPECT_EQ(g.db_table[0].ft_offset, 0);
    EXPECT_EQ(g.db_table[0].key_offset, 0);
    EXPECT_EQ(g.size_ft, 2);
    EXPECT_EQ(g.size_rt, 3);
    EXPECT_EQ(g.record_table[1].file, 0);
    EXPECT_EQ(g.record_table[1].first_field, 0);
    EXPECT_EQ(g.field_table[1].keyfile, 1);
    EXPECT_EQ(g.field_table[1].keyno, 0);
    EXPECT_EQ(g.field_table[2].keyno, 1);
    EXPECT_EQ(g.field_table[2].record, 2);
    EXPECT_EQ(g.set_table[0].owner, 0);
    EXPECT_EQ(g.member_table[0].record, 1);
    // The entry just past the database files has type 'o'. It has to follow the shrinking table
    // and sit directly behind b's two files.
    EXPECT_EQ(g.file_table[2].type, 'o');
    EXPECT_EQ(g.no_of_keys, 2);
    EXPECT_STREQ(g.file_table[0].name, "b.dat");
    ASSERT_EQ(db_enter(-1), 0);
    EXPECT_EQ(g.curr_db, 0);
    int index = -1;
    // Record types count from 10000, so 10002 is the third record of the current database. With b
    // at the front that is table index 2; if a's two records were still counted it would be 4.
    ASSERT_EQ(nrec_check(10002, &index, nullptr), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(dio_pznext(0), 2) << "b's data file is still reachable under its new number";
    // -1 means the current database. As it is the last one, closing it must leave the same state
    // as d_close.
    ASSERT_EQ(d_iclose(-1), 0);
    expect_closed();
}

TEST_F(OpenTest, FailedAddLeavesTheOpenDatabasesAlone) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a", "o"), 0);
    std::string err = Capture::err([] { EXPECT_EQ(d_iopen("missing"), -4); });
    EXPECT_NE(err, "");
    // The tables, the 'o' entry behind them and the current database and record must be as they
    // were before the failed add.
    EXPECT_EQ(db_global.no_of_dbs, 1);
    EXPECT_EQ(db_global.size_ft, 2);
    EXPECT_EQ(db_global.file_table[2].type, 'o');
    EXPECT_EQ(db_global.curr_db, 0);
    EXPECT_EQ(db_global.curr_rec, 1u);
    ASSERT_EQ(d_close(), 0);
    err = Capture::err([] { EXPECT_EQ(d_iopen("a"), -1); });
    EXPECT_EQ(err, "ORVDL0091E *** Orvandel database error -1 - database not opened\n");
}

TEST_F(OpenTest, FailedOpenOfAListLeavesEverythingClosed) {
    sample_image("a").write("a.dbd");
    std::string err;
    // a is listed first and exists, so the failure on the second name must also undo what was done
    // for a.
    EXPECT_EQ(open("a;missing", "o", &err), -4);
    expect_closed();
    ASSERT_EQ(open("a", "o"), 0) << "the engine is usable again";
}

TEST_F(OpenTest, PendingCommitIsRecoveredBeforeAnyOpenUses) {
    sample_image("a").write("a.dbd");
    DbdImage::write_bytes("orvan.taf", dbd_test::taf_image(0x3EAF, {"", "user1.log"}));
    // The overflow file is missing: the recovery cannot complete the commit and the process
    // stops rather than answer from a database that may be half written.
    // The reason is a database-error line; the stop is an informational line of its own (sent
    // to standard output, joined here with standard error so that the order shows).
    const char* stop =
        "ORVDL0328E \\*\\*\\* Orvandel database error -[0-9]+ - [^\n]*user1.log[^\n]*\n"
        "ORVDL0535E \\*\\*\\* Orvandel auto-recovery of 'user1.log' failed, exiting\n$";
    auto open_joined = [](const char* mode) {
        // EXPECT_EXIT runs this in a child process, so redirecting descriptor 1 leaves the test
        // program's own output alone. Flushing first sends buffered text to the old standard
        // output and keeps it out of the text being matched.
        std::fflush(stdout);
        dup2(2, 1);
        (void)d_open("a", mode);
    };
    EXPECT_EXIT(open_joined("o"), ::testing::ExitedWithCode(3), stop);
    EXPECT_EXIT(open_joined("c"), ::testing::ExitedWithCode(3), stop);
    // Read-only, mode c: refused with a message saying what to do; the TAF keeps its entry.
    ASSERT_EQ(d_on_opt(2048), 0);
    std::string err;
    // Here the open returns an error and does not end the process, so it can run without a child.
    EXPECT_EQ(open("a", "c", &err), -939);
    EXPECT_NE(err.find("user1.log must be completed by auto-recovery first"), std::string::npos)
        << err;
    ASSERT_EQ(d_off_opt(2048), 0);
    expect_closed();
    auto taf = read_file("orvan.taf");
    // The TAF was built with an empty first entry and the log name in the second. The name is
    // therefore found after 6 leading bytes, one 1028-byte entry and 2 more bytes, at offset 1036.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(taf.data() + 6 + 1028 + 2)), "user1.log");
}

TEST_F(OpenTest, JournalTafWithAPendingEntryNeedsRollForward) {
    sample_image("a").write("a.dbd");
    auto image = dbd_test::taf_image(0x2EAF, {"u.log"});
    DbdImage::write_bytes("orvan.taf", image);
    std::string err;
    // Unlike the 0x3EAF file above, this one makes the open return with an error: no recovery is
    // tried and the process goes on.
    EXPECT_EQ(open("a", "o", &err), -920);
    EXPECT_EQ(err,
              "ORVDL0098E *** Orvandel database error -920 - no lock manager is installed: "
              "Roll forward recovery needed may be needed\n");
    EXPECT_EQ(read_file("orvan.taf"), image) << "the TAF is left as it was";
    expect_closed();
}

TEST_F(OpenTest, ReadOnlyOpenWritesNothing) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a", "o"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    ASSERT_EQ(d_close(), 0);
    // Removing the TAF makes its creation visible, since an open that may write would put it back.
    ASSERT_EQ(unlink("orvan.taf"), 0);
    auto dat = read_file("a.dat");
    auto key = read_file("a.key");
    ASSERT_EQ(d_on_opt(2048), 0);
    std::string err;
    ASSERT_EQ(open("a", "o", &err), 0) << err;
    unsigned char* slot = nullptr;
    ASSERT_EQ(dio_read(1, &slot, 0), 0);
    EXPECT_EQ(Capture::err([] { EXPECT_EQ(d_initialize(-1), -939); }).substr(0, 10), "ORVDL0464E");
    ASSERT_EQ(d_close(), 0);
    struct stat st;
    EXPECT_NE(stat("orvan.taf", &st), 0) << "no TAF is created read-only";
    // Compared after d_close, so that anything written during the close would be noticed too.
    EXPECT_EQ(read_file("a.dat"), dat);
    EXPECT_EQ(read_file("a.key"), key);
}

TEST_F(OpenTest, SetfilesBoundsTheOpenFiles) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a", "o"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    // Reading page 0 of each file opens both, which gives d_setfiles something to close.
    ASSERT_EQ(dio_pzread(0), 0);
    ASSERT_EQ(dio_pzread(1), 0);
    ASSERT_EQ(d_setfiles(1), 0);
    EXPECT_EQ(db_global.max_open_files, 1);
    EXPECT_EQ(db_global.cnt_open_files, 0) << "setting the limit closes every file";
    ASSERT_EQ(d_setfiles(0), 0);
    ASSERT_EQ(d_setfiles(256), 0);
    EXPECT_EQ(db_global.max_open_files, 1) << "values outside 1..255 are ignored";
    ASSERT_EQ(dio_pzread(0), 0);
    ASSERT_EQ(dio_pzread(1), 0);
    // With a limit of 1, reading file 1 has to close file 0 first, so the count stays at 1 after
    // two successful reads.
    EXPECT_EQ(db_global.cnt_open_files, 1);
    ASSERT_EQ(d_closeall(), 0);
    EXPECT_EQ(db_global.cnt_open_files, 0);
    EXPECT_EQ(db_global.no_of_dbs, 1) << "d_closeall keeps the tables";
}

}  // namespace

namespace {

// Dictionaries compiled by the companion tool from the test schemas open, initialise and close.
TEST_F(OpenTest, CompiledFixtureDictionariesOpen) {
    const std::string tool = std::string(KESTRUNE_BINARY_DIR) + "/bin/orvandel";
    struct stat st;
    if (stat(tool.c_str(), &st) != 0) GTEST_SKIP() << "the orvandel tool is not built";
    int opened = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(KESTRUNE_SOURCE_DIR) +
                                                                 "/tests/fixtures")) {
        if (entry.path().extension() != ".ddl") continue;
        std::string cmd = "'" + tool + "' compile '" + entry.path().string() + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) continue;  // schemas meant to fail
        // The compiler's results are picked up from the working directory. Each dictionary is
        // removed after use, so the round for the next schema does not open it again.
        for (const auto& made : std::filesystem::directory_iterator(".")) {
            if (made.path().extension() != ".dbd") continue;
            std::string name = made.path().stem().string();
            std::string err;
            ASSERT_EQ(open(name.c_str(), "o", &err), 0) << name << ": " << err;
            ASSERT_EQ(d_initialize(-1), 0) << name;
            // Goes through data and key files alike. A next number of at least 1 shows that page 0
            // of the file could be read.
            for (int fno = 0; fno < db_global.size_ft; ++fno) EXPECT_GE(dio_pznext(fno), 1) << name;
            ASSERT_EQ(d_close(), 0) << name;
            std::filesystem::remove(made.path());
            opened++;
        }
    }
    // Schemas that do not compile are skipped silently, so without this check the test would pass
    // even if none compiled.
    EXPECT_GT(opened, 0);
}

}  // namespace
