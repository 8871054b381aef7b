// The engine frame: state defaults, entry check, error lines, message tables, ItemList,
// addresses and the file-I/O seam.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"

using dbd_test::Capture;

namespace {

// The fixture adds nothing to EngineTest. Tests here write into the global db_global directly, and
// the two that point it at local arrays must detach them again before they return.
class FrameTest : public dbd_test::EngineTest {};

TEST_F(FrameTest, TaskinitGivesTheDocumentedDefaults) {
    DbGlobal g;
    // The 0x5A fill makes each field start as garbage, so a zero found below was written by
    // taskinit and is not left over from a clean stack. The cast to void pointer tells the
    // compiler that overwriting the whole object bytewise is intended.
    std::memset(static_cast<void*>(&g), 0x5A, sizeof g);
    taskinit(&g);
    // Database numbers start at 0, so "none selected" needs -1; a zeroed field would name the
    // first database.
    EXPECT_EQ(g.setdb_on, -1);
    EXPECT_EQ(g.curr_db, -1);
    EXPECT_EQ(g.max_open_files, 8);
    EXPECT_EQ(g.lock_retry_sleep, 1);
    EXPECT_EQ(g.lock_timeout, 10);
    EXPECT_EQ(g.db_multi, 1);
    // 0 is a valid file descriptor, so the three descriptors must start at -1 to read as not open.
    EXPECT_EQ(g.taf_fd, -1);
    EXPECT_EQ(g.tjf_fd, -1);
    EXPECT_EQ(g.tcf_fd, -1);
    EXPECT_EQ(g.dboptions, 3);
    EXPECT_EQ(g.open_slot_list_size, 19);
    EXPECT_EQ(g.taf_retry_delay, 10);
    EXPECT_EQ(g.taf_retry_count, 50);
    // Everything else is zero.
    EXPECT_EQ(g.dbopen, 0);
    EXPECT_EQ(g.no_of_dbs, 0);
    EXPECT_EQ(g.dbuserid[0], '\0');
    EXPECT_EQ(g.file_table, nullptr);
    EXPECT_EQ(g.dberr_callback, nullptr);
    EXPECT_EQ(g.curr_rec, 0u);
    EXPECT_EQ(g.lm_map, nullptr);
}

TEST_F(FrameTest, FirstEngineCallInitialisesTheStateOnce) {
    // Clearing the flag makes the engine take the next call for its first one. That d_closeall
    // then runs taskinit, which turns 77 into the default 3 and sets the flag to 1; with the flag
    // set, the second d_closeall leaves the 5 alone.
    db_glob_init = 0;
    db_global.dboptions = 77;  // garbage a fresh process would not have
    EXPECT_EQ(d_closeall(), 0);
    EXPECT_EQ(db_glob_init, 1);
    EXPECT_EQ(db_global.dboptions, 3);
    db_global.dboptions = 5;
    EXPECT_EQ(d_closeall(), 0);
    EXPECT_EQ(db_global.dboptions, 5) << "taskinit ran a second time";
}

TEST_F(FrameTest, CloseWithNothingOpenIsSilent) {
    std::string err = Capture::err([] { EXPECT_EQ(d_close(), 0); });
    EXPECT_EQ(err, "");
}

TEST_F(FrameTest, EnterWithoutOpenDatabaseReportsOneLine) {
    int rc = 0;
    // The number -1 asks for the current database, which does not exist while nothing is open. The
    // failure must show in three places that agree: the return value, db_status and a single line
    // on standard error.
    std::string err = Capture::err([&] { rc = db_enter(-1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(db_status, -1);
    EXPECT_EQ(err, "ORVDL0496E *** Orvandel database error -1 - database not opened\n");
}

TEST_F(FrameTest, EnterChecksTheDatabaseNumber) {
    // A fake open state with one database is enough for the number check.
    DbTableEntry tables[1] = {};
    db_global.dbopen = 2;
    // With one database the only real number is 0, so 1 is the first number too high. -1 and -2
    // are accepted as special values, which makes -3 the first number too low.
    db_global.no_of_dbs = 1;
    db_global.db_table = tables;
    db_global.curr_db = 0;
    struct Case {
        int dbn;
        int status;
        const char* line;
    } cases[] = {
        {-2, 0, ""},
        {0, 0, ""},
        {-1, 0, ""},  // the current database
        {1, -4, "ORVDL0497E *** Orvandel database error -4 - invalid database\n"},
        {-3, -4, "ORVDL0497E *** Orvandel database error -4 - invalid database\n"},
    };
    for (const Case& c : cases) {
        int rc = 99;
        std::string err = Capture::err([&] { rc = db_enter(c.dbn); });
        EXPECT_EQ(rc, c.status) << c.dbn;
        EXPECT_EQ(err, c.line) << c.dbn;
    }
    // The last accepted call was -1, which resolves to the current database 0; after the two
    // refused numbers the selection still reads 0.
    EXPECT_EQ(db_global.setdb_on, 0);
    // The table is a local array, so the global state must let go of it before the test returns,
    // or a later engine call would follow a dangling pointer. The counters go back to zero with
    // it, so that nothing appears open.
    db_global.db_table = nullptr;
    db_global.no_of_dbs = 0;
    db_global.dbopen = 0;
    db_global.curr_db_table = nullptr;
}

TEST_F(FrameTest, SelectingAnotherDatabaseSavesAndRestoresTheCurrentRecord) {
    DbTableEntry tables[2] = {};
    // Scan positions run parallel to the database table: entry i belongs to database i, which is
    // why selecting database 1 must make curr_scan point at the second element.
    ScanPosition scans[2] = {{-1, 0}, {-1, 0}};
    db_global.dbopen = 2;
    db_global.no_of_dbs = 2;
    db_global.db_table = tables;
    db_global.scan_positions = scans;
    // This is the address of slot 7 in file 1: the file number sits in the top 8 bits and the slot
    // in the lower 56. It differs from 42, so a mix-up between the two databases would show.
    tables[1].curr_rec = 0x0100000000000007ull;
    db_global.curr_db = 0;
    ASSERT_EQ(db_enter(0), 0);
    // The live current record belongs to database 0 at this point. db_enter(1) has to store the 42
    // in tables[0] before it loads the record of tables[1]; in the other order the 42 would be
    // lost.
    db_global.curr_rec = 42;
    ASSERT_EQ(db_enter(1), 0);
    EXPECT_EQ(db_global.curr_rec, 0x0100000000000007ull);
    EXPECT_EQ(tables[0].curr_rec, 42u);
    EXPECT_EQ(db_global.curr_scan, &scans[1]);
    EXPECT_EQ(db_global.setdb_on, 1);
    EXPECT_EQ(db_global.curr_db, 0) << "naming a database selects it for one call only";
    // -1 goes back to the current database and its saved current record.
    ASSERT_EQ(db_enter(-1), 0);
    EXPECT_EQ(db_global.setdb_on, 0);
    EXPECT_EQ(db_global.curr_rec, 42u);
    EXPECT_EQ(tables[1].curr_rec, 0x0100000000000007ull);
    // Replacing the whole state drops the pointers to the local arrays above, and taskinit then
    // puts the nonzero defaults back for whatever runs next.
    db_global = DbGlobal{};
    taskinit(&db_global);
}

TEST_F(FrameTest, ErrorLinesFollowTheFormat) {
    struct Case {
        int status, msgid;
        const char* detail;
        int stored;
        const char* line;
    } cases[] = {
        {-4, 456, nullptr, -4, "ORVDL0456E *** Orvandel database error -4 - invalid database\n"},
        {-918, 498, nullptr, -918,
         "ORVDL0498I *** Orvandel database error -918 - auto-recovery in process\n"},
        {-916, 149, nullptr, 0,
         "ORVDL0149E *** Orvandel database error -916 - debug check interrupt\n"},
        {-920, 102, "", -920,
         "ORVDL0102E *** Orvandel database error -920 - no lock manager is installed\n"},
        {-905, 8, "x.dat", -905,
         "ORVDL0008E *** Orvandel database error -905 - error opening file: x.dat\n"},
        {-50, 1, nullptr, -50,
         "ORVDL0001E *** Orvandel database error -50 - invalid internal ID\n"},
        {-926, 1, nullptr, -926,
         "ORVDL0001E *** Orvandel database error -926 - problem in shared memory lock manager\n"},
        {3, 1, nullptr, 3, ""},
        {0, 1, nullptr, 0, ""},
    };
    // Three values are checked because they can differ. Status -916 prints its line but returns
    // and stores 0, while 0 and 3 are stored as they are and print nothing. The message id is
    // independent of the status: id 1 serves both -50 and -926.
    for (const Case& c : cases) {
        int rc = 99;
        std::string err = Capture::err([&] {
            // A null format means no detail, so the line ends right after the status text. The
            // empty detail of the -920 case takes that same path, and only "x.dat" adds a colon
            // and a suffix.
            rc = c.detail != nullptr && c.detail[0] != '\0'
                     ? dberr_code(c.status, c.msgid, "%s", c.detail)
                     : dberr_code(c.status, c.msgid, nullptr);
        });
        EXPECT_EQ(rc, c.stored) << c.status;
        EXPECT_EQ(db_status, c.stored) << c.status;
        EXPECT_EQ(err, c.line) << c.status;
    }
}

TEST_F(FrameTest, CodesOutsideBothTablesGetATextWithoutReadingPastThem) {
    // The codes sit at the edges of the tables: -51 follows the last user error -50, -899 comes
    // just before the first system error -900, and -927 follows the last one, -926. The others lie
    // further out, where a computed index would run far past the arrays.
    for (int status : {-51, -899, -927, -939, -1000, -32768}) {
        std::string err = Capture::err([&] { dberr_code(status, 7, nullptr); });
        std::string head =
            "ORVDL0007E *** Orvandel database error " + std::to_string(status) + " - ";
        EXPECT_EQ(err.rfind(head, 0), 0u) << err;
        // The extra 1 accounts for the newline, so at least one character of real text must follow
        // the head.
        EXPECT_GT(err.size(), head.size() + 1);
    }
    // -939 lies outside both tables yet has a text of its own, so dberr_text must handle it apart
    // from the table lookup.
    EXPECT_NE(std::string(dberr_text(-939)).find("read-only"), std::string::npos);
}

// Every status with a table entry, with its text exactly as the engine prints it.
struct StatusText {
    int status;
    const char* text;
};
// The order matters, because the test below also finds entries by position: -1 to -50 fill the
// first 50 places and -900 to -926 the next 27. A new code must go in at its numeric place, and
// the table it mirrors must grow with it.
const StatusText kStatusTexts[] = {
    {-1, "database not opened"},
    {-2, "invalid set"},
    {-3, "invalid record"},
    {-4, "invalid database"},
    {-5, "invalid field name"},
    {-6, "invalid db_address"},
    {-7, "no current record"},
    {-8, "set has no current owner"},
    {-9, "set has no current member"},
    {-10, "key value required"},
    {-11, "invalid lock value"},
    {-12, "record is owner of non-empty set(s)"},
    {-13, "record is member of set(s)"},
    {-14, "member already owned"},
    {-15, "field is a compound key"},
    {-16, "record not connected to set"},
    {-17, "field is not a valid key"},
    {-18, "record not legal owner of set"},
    {-19, "record not legal member of set"},
    {-20, "error in d_setpages (database open or bad param)"},
    {-21, "incompatible dictionary file"},
    {-22, "illegal attempt to delete system record"},
    {-23, "illegal attempt to lock locked set/record"},
    {-24, "attempt to access unlocked set/record"},
    {-25, "transaction id not supplied"},
    {-26, "transaction already active"},
    {-27, "transaction not active"},
    {-28, "transaction cannot begin due to locked files"},
    {-29, "cannot free locks within a transaction"},
    {-30, "too many changed database pages"},
    {-31, "cannot update database outside a transaction"},
    {-32, "exclusive access required"},
    {-33, "write locks not allowed on static files"},
    {-34, "unspecified or duplicate user id"},
    {-35, "database, path or file name too long"},
    {-36, "invalid file number was passed to d_renfile"},
    {-37, "field is not an optional key field"},
    {-38, "field is not defined in current record type"},
    {-39, "record/field has/in a compound key"},
    {-40, "invalid record or set number"},
    {-41, "record/set not timestamped"},
    {-42, "bad DBUSERID (contains non-alphanumeric)"},
    {-43, "NetBIOS has not been installed on machine"},
    {-44, "wrong # of elements in DBDPATH"},
    {-45, "wrong # of elements in DBFPATH"},
    {-46, "no current record type"},
    {-47, "invalid country table sort string"},
    {-48, "database not closed"},
    {-49, "invalid pointer"},
    {-50, "invalid internal ID"},
    {-900, "no more space on file"},
    {-901, "system error"},
    {-902, "page fault"},
    {-903, "no working file in dio"},
    {-904, "unable to allocate sufficient memory"},
    {-905, "error opening file"},
    {-906, "unable to get access to database taf file"},
    {-907, "database taf/log file error"},
    {-908, "inconsistent database locks"},
    {-909, "file record limit exceeded"},
    {-910, "key file inconsistency"},
    {-911, "maximum concurrent user limit exceeded"},
    {-912, "error seeking in database file"},
    {-913, "invalid file specified"},
    {-914, "error reading from a database/overflow file"},
    {-915, "lock manager synchronization error"},
    {-916, "debug check interrupt"},
    {-917, "network communications error"},
    {-918, "auto-recovery in process"},
    {-919, "error writing to a database/overflow file"},
    {-920, "no lock manager is installed"},
    {-921, "DBUSERID is already being used"},
    {-922, "the lock manager is busy"},
    {-923, "attempt to lock discarded memory"},
    {-924, "Orvandel Semaphore error"},
    {-925, "error in Transaction Journaling File"},
    {-926, "problem in shared memory lock manager"},
};

TEST_F(FrameTest, EveryStatusPrintsItsOwnText) {
    // This has to stop the test on a mismatch, since the loops at the end index kStatusTexts by
    // the two table sizes and would read past it if it were shorter.
    ASSERT_EQ(std::size(kStatusTexts), static_cast<size_t>(kUserErrors + kSystemErrors));
    for (const StatusText& c : kStatusTexts) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(dberr_text(c.status), c.text);
        // -918 is the one status here printed as information; the rest carry E.
        const char severity = c.status == -918 ? 'I' : 'E';
        std::string expected = std::string("ORVDL0321") + severity +
                               " *** Orvandel database error " + std::to_string(c.status) + " - " +
                               c.text + "\n";
        int rc = 0;
        std::string err = Capture::err([&] { rc = dberr_code(c.status, 321, nullptr); });
        EXPECT_EQ(err, expected);
        EXPECT_EQ(rc, c.status == -916 ? 0 : c.status);
        // dberr differs from dberr_code in both stream and layout: it writes to standard output,
        // starts with an empty line and shows no message id.
        std::string out = Capture::out([&] { dberr(c.status); });
        EXPECT_EQ(out, std::string("\n*** Orvandel database error ") + std::to_string(c.status) +
                           " - " + c.text + "\n");
    }
    // The tables hold the texts at index -status - 1 and -900 - status.
    for (int i = 0; i < kUserErrors; ++i) EXPECT_STREQ(user_error[i], kStatusTexts[i].text);
    // System texts follow the user texts in kStatusTexts. For i = 20 the status is -920, and its
    // entry is at 50 + 20 = 70.
    for (int i = 0; i < kSystemErrors; ++i)
        EXPECT_STREQ(system_error[i], kStatusTexts[kUserErrors + i].text);
}

TEST_F(FrameTest, MessageTablesHoldEveryCode) {
    EXPECT_STREQ(user_error[0], "database not opened");
    // Index 34 holds the text of status -35, since user errors start at -1 and not at 0.
    EXPECT_STREQ(user_error[34], "database, path or file name too long");
    EXPECT_STREQ(user_error[49], "invalid internal ID");
    EXPECT_STREQ(system_error[0], "no more space on file");
    EXPECT_STREQ(system_error[20], "no lock manager is installed");
    EXPECT_STREQ(system_error[26], "problem in shared memory lock manager");
    for (int i = 0; i < kUserErrors; ++i) EXPECT_NE(user_error[i], nullptr);
    for (int i = 0; i < kSystemErrors; ++i) EXPECT_NE(system_error[i], nullptr);
}

TEST_F(FrameTest, DberrWritesToStandardOutput) {
    int rc = 0;
    std::string out = Capture::out([&] { rc = dberr(-4); });
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(out, "\n*** Orvandel database error -4 - invalid database\n");
    // The debug check interrupt counts as no error for the caller: both the return value and
    // db_status become 0, which also wipes the -4 left by the call before.
    out = Capture::out([&] { rc = dberr(-916); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(db_status, 0);
    out = Capture::out([&] { rc = dberr(2); });
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(db_status, 2);
    EXPECT_EQ(out, "");
}

TEST_F(FrameTest, InformationalLinesCarryTheirSeverity) {
    struct Case {
        int severity;
        const char* line;
    } cases[] = {{0, "ORVDL0534E note 5\n"},
                 {1, "ORVDL0534W note 5\n"},
                 {2, "ORVDL0534I note 5\n"},
                 {7, "ORVDL0534E note 5\n"}};
    // Severities 0, 1 and 2 give the letters E, W and I. The value 7 is out of range and falls
    // back to E, so an unknown severity is shown as an error.
    for (const Case& c : cases) {
        std::string out = Capture::out([&] { dbout_code(534, c.severity, "note %d", 5); });
        EXPECT_EQ(out, c.line);
    }
}

// The engine takes a plain function pointer, which cannot carry captured state, so the calls are
// collected in a static member. Each text is copied into a string and stays valid whatever the
// engine does with its buffer afterwards.
struct Callback {
    static inline std::vector<std::pair<int, std::string>> calls;
    static void record(int status, const char* text) { calls.emplace_back(status, text); }
};

TEST_F(FrameTest, CallbackReplacesTheErrorLines) {
    // The list is static and outlives a single run of the test, so entries from an earlier run
    // would spoil the count of 2.
    Callback::calls.clear();
    ASSERT_EQ(d_set_dberr(&Callback::record), 0);
    std::string err = Capture::err([] {
        // The callback gets the status and its table text only: neither the message id 402 nor the
        // detail "ignored" reaches it.
        dberr_code(-3, 402, "ignored");
        dberr(-2);
    });
    std::string out = Capture::out([] { dbout_code(1, 2, "still printed"); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "ORVDL0001I still printed\n");
    ASSERT_EQ(Callback::calls.size(), 2u);
    EXPECT_EQ(Callback::calls[0], std::make_pair(-3, std::string("invalid record")));
    EXPECT_EQ(Callback::calls[1], std::make_pair(-2, std::string("invalid set")));
    // Passing null removes the callback and brings the printed lines back. Left installed, it
    // would swallow the error lines that other tests compare.
    ASSERT_EQ(d_set_dberr(nullptr), 0);
    err = Capture::err([] { dberr_code(-3, 402, nullptr); });
    EXPECT_NE(err, "");
}

TEST_F(FrameTest, ReportingKeepsErrno) {
    Capture::err([] {
        // errno is set and checked inside the captured function, so system calls made by the
        // capture itself cannot disturb the value being tested.
        errno = ENOSPC;
        dberr_code(-900, 1, "%s", "x");
        EXPECT_EQ(errno, ENOSPC);
    });
    Capture::out([] {
        errno = EINTR;
        dbout_code(1, 0, "x");
        dberr(-1);
        EXPECT_EQ(errno, EINTR);
    });
}

TEST_F(FrameTest, AutoRecoveryIsReportedAsInformation) {
    int rc = 0;
    std::string err = Capture::err([&] { rc = dbautorec(); });
    EXPECT_EQ(rc, -918);
    EXPECT_EQ(err, "ORVDL0498I *** Orvandel database error -918 - auto-recovery in process\n");
}

TEST_F(FrameTest, ItemListWalksInOrderAndRestartsAtTheHeader) {
    ItemList list{};
    int a = 1, b = 2, c = 3;
    EXPECT_FALSE(ll_access(&list));
    EXPECT_EQ(ll_first(&list), nullptr);
    EXPECT_EQ(ll_next(&list), nullptr);
    // Appending 2 and 3 and then prepending 1 gives 1, 2, 3. The list holds the addresses of these
    // locals, and ll_first and ll_next return a pointer to the stored address, hence the double
    // dereference in the loops.
    ASSERT_EQ(ll_append(&list, &b), 0);
    ASSERT_EQ(ll_append(&list, &c), 0);
    ASSERT_EQ(ll_prepend(&list, &a), 0);
    EXPECT_TRUE(ll_access(&list));
    // An unset cursor starts at the first item.
    std::vector<int> seen;
    for (void** p = ll_next(&list); p != nullptr; p = ll_next(&list))
        seen.push_back(*static_cast<int*>(*p));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ll_next(&list), nullptr);  // stays at the end
    seen.clear();
    // The cursor is at the end after the walk above, where ll_next keeps returning null; only
    // going back through ll_first makes a second walk possible.
    for (void** p = ll_first(&list); p != nullptr; p = ll_next(&list))
        seen.push_back(*static_cast<int*>(*p));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    ll_free(&list);
    EXPECT_FALSE(ll_access(&list));
    EXPECT_EQ(list.tail, nullptr);
    ASSERT_EQ(ll_prepend(&list, &c), 0);  // prepend into an empty list sets the tail too
    // The append relies on the tail that the prepend has just set. The result 3, 1 shows that the
    // second item was linked behind the first and did not replace it.
    ASSERT_EQ(ll_append(&list, &a), 0);
    seen.clear();
    for (void** p = ll_first(&list); p != nullptr; p = ll_next(&list))
        seen.push_back(*static_cast<int*>(*p));
    EXPECT_EQ(seen, (std::vector<int>{3, 1}));
    ll_free(&list);
}

TEST_F(FrameTest, AddressesCodeFileAndSlot) {
    struct Case {
        int file;
        int64_t slot;
        DB_ADDR dba;
    } cases[] = {
        {3, 70000, (DB_ADDR{3} << 56) | 70000},
        {0, 1, 1},
        {255, (int64_t{1} << 56) - 1, ~DB_ADDR{0}},
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        // The starting values 12345 and -1 are wrong for each case, so the all-zero case passes
        // only if the functions really write their outputs. File 255 with slot 2^56 - 1 sets all
        // 64 bits and marks the upper limit of both parts.
        DB_ADDR dba = 12345;
        ASSERT_EQ(d_encode_dba(c.file, c.slot, &dba), 0);
        EXPECT_EQ(dba, c.dba);
        int file = -1;
        int64_t slot = -1;
        ASSERT_EQ(d_decode_dba(dba, &file, &slot), 0);
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(slot, c.slot);
    }
}

TEST_F(FrameTest, SeamFailsTheNthCallWithTheGivenErrno) {
    int fd = fio_open(path("f").c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    // The caller did not ask for close-on-exec, so fio_open adds it; descriptors of database files
    // then do not leak into programs the process starts.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The count starts when the fault is armed and the fault fires once: the first write succeeds,
    // the second fails with ENOSPC and the third works again.
    fio_fail_nth(FileIoOp::write, 2, ENOSPC);
    EXPECT_EQ(fio_pwrite(fd, "ab", 2, 0), 2);
    errno = 0;
    EXPECT_EQ(fio_pwrite(fd, "cd", 2, 2), -1);
    EXPECT_EQ(errno, ENOSPC);
    // The failed write put nothing into the file, so "ef" lands at offset 2 where "cd" would have
    // gone. The failed call still counts, which makes three.
    EXPECT_EQ(fio_pwrite(fd, "ef", 2, 2), 2);
    EXPECT_EQ(fio_calls(FileIoOp::write), 3u);
    fio_short_nth(FileIoOp::read, 1);
    char buf[4];
    // The shortened read returns 2 of the 4 bytes asked for. The file does hold 4, as the full
    // read that follows shows.
    EXPECT_EQ(fio_pread(fd, buf, 4, 0), 2);
    EXPECT_EQ(fio_pread_full(fd, buf, 4, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "abef");
    fio_close(fd);
}

TEST_F(FrameTest, CrashDropsEveryWriteNotCoveredByAnFsync) {
    std::string f = path("crash");
    int fd = fio_open(f.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_EQ(fio_pwrite(fd, "11112222", 8, 0), 8);
    ASSERT_EQ(fio_fsync(fd), 0);
    // Tracking starts after the first fsync, so "11112222" is the durable state that a crash falls
    // back to.
    fio_track_unsynced(true);
    ASSERT_EQ(fio_pwrite(fd, "AAAA", 4, 0), 4);
    ASSERT_EQ(fio_fsync(fd), 0);  // synced: survives
    ASSERT_EQ(fio_pwrite(fd, "BBBB", 4, 4), 4);
    // This write covers bytes 6 to 13. It overlaps the unsynced BBBB at 6 and 7, so undoing just
    // this one write would leave B's there, and it grows the file from 8 to 14 bytes, so the crash
    // must restore the length too.
    ASSERT_EQ(fio_pwrite(fd, "CCCCCCCC", 8, 6), 8);  // extends the file
    ASSERT_EQ(fio_lseek(fd, 0, SEEK_SET), 0);
    // A write at the file position must be tracked like a positioned one: the D replaces the first
    // synced A, which has to come back.
    ASSERT_EQ(fio_write(fd, "D", 1), 1);
    // Closing does not sync, so the crash must still undo writes made through a descriptor that is
    // already closed.
    fio_close(fd);
    fio_crash();
    auto bytes = dbd_test::read_file(f);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "AAAA2222");
}

}  // namespace
