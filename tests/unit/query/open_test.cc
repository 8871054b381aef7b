// q_open / q_close on real dictionaries compiled from the catalogue fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/lock/lock_table.h"
#include "kestrune.h"
#include "query/catalogue.h"

namespace {

const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/bin";
const std::string kFixtures = std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures";
const std::string kShare = std::string(KESTRUNE_BINARY_DIR) + "/share/kestrune";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Compiles a small work dictionary with pages of page_size bytes into directory dir.
void compile_work_dictionary(const std::string& dir, int page_size) {
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    const std::string ddl = dir + "/kestrune.ddl";
    std::ofstream out(ddl);
    out << "database kestrune page size " << page_size << ";\n"
        << "data file \"kestrune.qsd\" contains sortrec;\n"
        << "key file \"kestrune.qsk\" contains sortrec.sortkey;\n"
        << "data file \"kestrune.qgd\" contains grouprec;\n"
        << "key file \"kestrune.qgk\" contains grouprec.groupkey;\n"
        << "record sortrec { double s1; double s2; double s3; compound key sortkey (s1, s2, s3); "
           "}\n"
        << "record grouprec { double g1; double g2; compound key groupkey (g1, g2); }\n";
    out.close();
    const std::string cmd = kBin + "/orvandel compile " + ddl + " -o " + dir + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class OpenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!exists(kBin + "/orvandel") || !exists(kShare + "/kestrune.dbd"))
            GTEST_SKIP() << "orvandel or the work dictionary is not built";
        char pattern[] = "/tmp/kestrune_open_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        for (const char* name : {"stock", "depot", "yard", "wide"}) {
            const std::string cmd = kBin + "/orvandel compile " + kFixtures + "/catalogue_" + name +
                                    ".ddl -o . >/dev/null";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        ::unsetenv("DBUSERID");
        ::unsetenv("QDBPATH");
        ::unsetenv("QRFPATH");
        qcatalog.qmaxaliases = 0;
        q_status = 0;
        q_clear_errinfo();
    }
    void TearDown() override {
        if (dir_.empty()) return;
        q_close();
        std::memset(db_global.dbuserid, 0, sizeof db_global.dbuserid);
        // The engine keeps the directories it read from the environment; forget them too.
        std::memset(db_global.dbwdir, 0, sizeof db_global.dbwdir);
        std::memset(db_global.dbdpath, 0, sizeof db_global.dbdpath);
        ::unsetenv("DBUSERID");
        ::unsetenv("QDBPATH");
        ::unsetenv("DBWDIR");
        ::unsetenv("DBDPATH");
        ASSERT_EQ(::chdir(old_cwd_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }
    // Forget the user id the engine keeps, so the next open settles it again.
    static void forget_user() { std::memset(db_global.dbuserid, 0, sizeof db_global.dbuserid); }

    std::string dir_;
    char old_cwd_[4096] = {};
};

TEST_F(OpenTest, SingleUserOpenBuildsCatalogueAndRemovesWorkFilesAtClose) {
    forget_user();
    ASSERT_EQ(q_open("stock", 'o'), 0);
    EXPECT_STREQ(db_global.dbuserid, "kestrun");
    for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
        EXPECT_TRUE(exists(std::string("kestrun") + suffix)) << suffix;

    // The work files follow the work dictionary's page size: a key file's root node is page 1.
    const DbTableEntry& work = db_global.db_table[db_global.no_of_dbs - 1];
    struct stat st;
    ASSERT_EQ(::stat("kestrun.qsk", &st), 0);
    EXPECT_EQ(st.st_size, 2 * work.page_size);
    ASSERT_EQ(::stat("kestrun.qgd", &st), 0);
    EXPECT_EQ(st.st_size, work.page_size);

    EXPECT_EQ(qcatalog.qsize_rt, 3);
    EXPECT_EQ(qcatalog.qsize_fd, 8);
    EXPECT_EQ(qcatalog.qsize_st, 2);
    EXPECT_STREQ(qcatalog.qrec_names[0], "STOCK_SYSTEM");
    EXPECT_STREQ(qcatalog.qrec_names[1], "ITEM");
    EXPECT_STREQ(qcatalog.qset_names[1], "SUPPLIES");
    EXPECT_EQ(qcatalog.qmaxaliases, 100);
    EXPECT_EQ(qcatalog.qnextfld, 8);
    EXPECT_EQ(qcatalog.qcol_max, 128);
    EXPECT_EQ(qcatalog.qfld_max, 256);
    EXPECT_EQ(qcatalog.qsortkey, 128);
    EXPECT_EQ(qcatalog.qgrupkey, 1128);
    EXPECT_EQ(qcatalog.qsortrec, 10000);
    EXPECT_EQ(qcatalog.qgruprec, 10001);
    EXPECT_EQ(qcatalog.qsrecno, 3);
    EXPECT_EQ(qcatalog.qgrecno, 4);

    FieldNameEntry* entry = nullptr;
    FieldQualifier* chain = nullptr;
    ASSERT_EQ(qfindfld("MODEL", nullptr, &entry, &chain), 0);
    EXPECT_EQ(entry->field_index, 5);
    EXPECT_STREQ(chain->qualifier, "ITEM");
    ASSERT_NE(qfindrel("STOCK_SYSTEM"), nullptr);
    ViewEntry* supplies = qfindrel("SUPPLIES");
    ASSERT_NE(supplies, nullptr);
    EXPECT_EQ(supplies->path->record_type, 2);
    EXPECT_EQ(supplies->path->next->record_type, 1);

    EXPECT_EQ(q_close(), 0);
    for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
        EXPECT_FALSE(exists(std::string("kestrun") + suffix)) << suffix;
    EXPECT_EQ(q_tracked_blocks(), 0);
}

TEST_F(OpenTest, UserIdRules) {
    forget_user();
    EXPECT_EQ(q_open("stock", 's'), -34);  // shared mode needs DBUSERID
    EXPECT_FALSE(exists("kestrun.qsd"));
    forget_user();
    ASSERT_EQ(q_open("stock", 'c'), 0);
    EXPECT_TRUE(exists("kestrun.qgk"));
    q_close();
    forget_user();
    ::setenv("DBUSERID", "clerk_7", 1);
    ASSERT_EQ(q_open("stock", 'o'), 0);
    EXPECT_TRUE(exists("clerk_7.qsk"));
    q_close();
    EXPECT_FALSE(exists("clerk_7.qsk"));
    // An empty DBUSERID is no user id.
    forget_user();
    ::setenv("DBUSERID", "", 1);
    EXPECT_EQ(q_open("stock", 's'), -34);
    forget_user();
    ASSERT_EQ(q_open("stock", 'o'), 0);
    EXPECT_STREQ(db_global.dbuserid, "kestrun");
    EXPECT_TRUE(exists("kestrun.qsk"));
    EXPECT_FALSE(exists(".qsk"));
    q_close();
}

TEST_F(OpenTest, DuplicateNamesAcrossDatabases) {
    struct Case {
        const char* list;
        int status;
        const char* name;
    };
    for (const Case& c : {Case{"stock;depot", -3, "ITEM"}, Case{"stock;yard", -2, "SUPPLIES"}}) {
        SCOPED_TRACE(c.list);
        forget_user();
        q_clear_errinfo();
        EXPECT_EQ(q_open(c.list, 'o'), c.status);
        EXPECT_STREQ(qerrinfo, c.name);
        EXPECT_FALSE(exists("kestrun.qsd"));
        EXPECT_EQ(db_global.dbopen, 0);
    }
    forget_user();
    ASSERT_EQ(q_open("depot;yard", 'o'), 0);  // no clash between these two
    EXPECT_EQ(qcatalog.user_dbs, 2);
    EXPECT_STREQ(qcatalog.qrec_names[2], "CRATE");
}

TEST_F(OpenTest, QdbpathWithTrailingSlash) {
    forget_user();
    ::setenv("QDBPATH", (kShare + "/").c_str(), 1);
    ASSERT_EQ(q_open("stock", 'o'), 0);
    const DbTableEntry& work = db_global.db_table[db_global.no_of_dbs - 1];
    EXPECT_STREQ(work.name, "kestrune");
    EXPECT_EQ(std::string(work.path), kShare + "/");
}

// The work files are written in the work dictionary's page size: page 0 with the header, and
// for a key file the empty root node as page 1, where the engine reads it.
TEST_F(OpenTest, WorkFilesFollowTheWorkDictionaryPageSize) {
    for (const int page : {512, 1024, 4096}) {
        SCOPED_TRACE(page);
        const std::string dict = dir_ + "/work" + std::to_string(page);
        compile_work_dictionary(dict, page);
        ::setenv("QDBPATH", dict.c_str(), 1);
        forget_user();
        ASSERT_EQ(q_open("stock", 'o'), 0);
        ASSERT_EQ(db_global.db_table[db_global.no_of_dbs - 1].page_size, page);
        for (const char* name : {"kestrun.qsd", "kestrun.qsk", "kestrun.qgd", "kestrun.qgk"}) {
            SCOPED_TRACE(name);
            const bool key = name[10] == 'k';
            const std::vector<unsigned char> bytes = read_file(name);
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(key ? 2 * page : page));
            EXPECT_EQ(get_le64(bytes.data()), key ? UINT64_MAX : 0u);
            EXPECT_EQ(get_le64(bytes.data() + 8), key ? 2u : 1u);
            EXPECT_EQ(std::memcmp(bytes.data() + 28, "Orvandel Version 3.20", 22), 0);
            for (int i = 50; i < page; ++i) ASSERT_EQ(bytes[i], 0) << i;
            if (key) {
                const unsigned char* root = bytes.data() + page;
                EXPECT_NE(get_le32(root), 0u);
                EXPECT_EQ(get_le16(root + 4), 0u);
                EXPECT_EQ(get_le64(root + 6), UINT64_MAX);
                for (int i = 14; i < page; ++i) ASSERT_EQ(root[i], 0) << i;
            }
        }
        q_close();
    }
}

// Without QDBPATH the work dictionary is found as any dictionary is (working directory,
// DBDPATH, under DBWDIR); the program's own share/kestrune serves only when it is not there.
TEST_F(OpenTest, WorkDictionaryFoundLikeAnyDictionaryBeforeTheInstalledOne) {
    struct Case {
        const char* where;    // directory below the case folder holding a work dictionary
        const char* dbdpath;  // DBDPATH, @ standing for the case folder; null: unset
        bool dbwdir;          // DBWDIR = the case folder, the database named from its root
        bool installed;       // the installed work dictionary is expected
    };
    const Case cases[] = {
        {".", nullptr, false, false},         // the working directory
        {"dict", "@;@/dict", false, false},   // DBDPATH's element for the second database
        {".", nullptr, true, false},          // under DBWDIR
        {"elsewhere", nullptr, false, true},  // not to be found: the installed one
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string sub = dir_ + "/case" + std::to_string(n++);
        ASSERT_EQ(std::system(("mkdir -p " + sub + " && cp stock.dbd " + sub).c_str()), 0);
        compile_work_dictionary(sub + "/" + c.where, 512);
        ASSERT_EQ(::chdir(sub.c_str()), 0);
        if (c.dbdpath != nullptr) {
            std::string path = c.dbdpath;
            for (std::size_t at; (at = path.find('@')) != std::string::npos;)
                path.replace(at, 1, sub);
            ::setenv("DBDPATH", path.c_str(), 1);
        }
        if (c.dbwdir) ::setenv("DBWDIR", sub.c_str(), 1);
        forget_user();
        ASSERT_EQ(q_open(c.dbwdir ? "/stock" : "stock", 'o'), 0);
        const DbTableEntry& work = db_global.db_table[db_global.no_of_dbs - 1];
        const std::string path = work.path;
        if (c.installed) {
            EXPECT_NE(path.find("/share/kestrune/"), std::string::npos) << path;
        } else {
            EXPECT_EQ(path, "");
            EXPECT_EQ(work.page_size, 512);
        }
        EXPECT_TRUE(exists(sub + "/kestrun.qsk"));
        q_close();
        EXPECT_FALSE(exists(sub + "/kestrun.qsk"));
        std::memset(db_global.dbwdir, 0, sizeof db_global.dbwdir);
        std::memset(db_global.dbdpath, 0, sizeof db_global.dbdpath);
        ::unsetenv("DBWDIR");
        ::unsetenv("DBDPATH");
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
}

// Work file names longer than the engine can hold are refused before any file is made, so no
// file is left behind; a file number outside the four is refused too.
// The work files are written through the engine's file-I/O seam: a failing open, write or close
// of one of them fails q_open with the engine's status and leaves none of the four behind (also
// not the one half-written); the next q_open works.
TEST_F(OpenTest, AFailingWorkFileCallLeavesNoWorkFiles) {
    struct Case {
        const char* what;
        FileIoOp op;
        int n;
        int err;
        int status;
    } cases[] = {
        {"the first work file cannot be created", FileIoOp::open, 1, EACCES, DBE_FILE_OPEN},
        {"the second work file cannot be written", FileIoOp::write, 2, ENOSPC, DBE_WRITE},
        {"the fourth work file cannot be closed", FileIoOp::close, 4, EIO, DBE_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        forget_user();
        fio_fail_nth(c.op, c.n, c.err);
        EXPECT_EQ(q_open("stock", 'o'), c.status);
        fio_reset_faults();
        EXPECT_FALSE(qcatalog.opened);
        for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
            EXPECT_FALSE(exists(std::string("kestrun") + suffix)) << suffix;
        forget_user();
        ASSERT_EQ(q_open("stock", 'o'), 0);
        EXPECT_EQ(q_close(), 0);
    }
}

// Each request to the lock manager notes whether all of the session's work files still exist.
std::vector<bool> work_files_seen;
TimedLockFunc real_timedlock = nullptr;
int note_work_files(pthread_mutex_t* mutex, const struct timespec* deadline) {
    bool all = true;
    for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
        all = all && exists(std::string("clerk") + suffix);
    work_files_seen.push_back(all);
    return real_timedlock(mutex, deadline);
}

// A shared session's close deletes its work files only after the lock manager has forgotten
// them: a deleted file's inode can at once be reused by a file of another session, whose
// exclusive open of its new work file the lock manager would otherwise refuse as open elsewhere.
TEST_F(OpenTest, SharedCloseDeletesTheWorkFilesOnlyAfterTheLockManagerForgotThem) {
    std::ofstream(dir_ + "/start.marker").close();
    ::setenv("SMLM_START_MARKER", (dir_ + "/start.marker").c_str(), 1);
    ::setenv("LOCKMGR", (dir_ + "/lkmf").c_str(), 1);
    ::setenv("SMLM_LKMF_INIT_TIME", "1", 1);
    ::setenv("DBUSERID", "clerk", 1);
    const std::string init = kBin + "/orvandel init stock >/dev/null";
    ASSERT_EQ(std::system(init.c_str()), 0) << init;
    forget_user();
    ASSERT_EQ(q_open("stock", 's'), 0);
    ASSERT_NE(shm_state.timedlock_func, nullptr);
    real_timedlock = shm_state.timedlock_func;
    shm_state.timedlock_func = note_work_files;
    work_files_seen.clear();
    EXPECT_EQ(q_close(), 0);
    ASSERT_FALSE(work_files_seen.empty()) << "the close told the lock manager";
    for (size_t k = 0; k < work_files_seen.size(); ++k)
        EXPECT_TRUE(work_files_seen[k]) << "request " << k << " of the close came after a delete";
    for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
        EXPECT_FALSE(exists(std::string("clerk") + suffix)) << suffix;
    lock_table_reset_for_tests();
    ::unsetenv("SMLM_START_MARKER");
    ::unsetenv("LOCKMGR");
    ::unsetenv("SMLM_LKMF_INIT_TIME");
}

TEST_F(OpenTest, OverlongWorkFileNamesLeaveNoFiles) {
    std::string wdir = dir_;
    while (wdir.size() < 1019) {
        wdir += "/" + std::string(std::min<std::size_t>(200, 1019 - wdir.size() - 1), 'd');
        ASSERT_EQ(::mkdir(wdir.c_str(), 0755), 0) << wdir;
    }
    wdir += "/";  // 1020 characters: the engine takes it, but not with a file name after it
    ASSERT_EQ(wdir.size(), 1020u);
    ASSERT_EQ(std::system(("cp stock.dbd " + wdir).c_str()), 0);
    ::setenv("DBWDIR", wdir.c_str(), 1);
    forget_user();
    EXPECT_EQ(q_open("/stock", 'o'), -35);
    for (const char* suffix : {".qsd", ".qsk", ".qgd", ".qgk"})
        EXPECT_FALSE(exists(wdir + "kestrun" + suffix)) << suffix;
    ::unsetenv("DBWDIR");
    std::memset(db_global.dbwdir, 0, sizeof db_global.dbwdir);
    EXPECT_EQ(qdbinit(4, "kestrun.qxx"), -36);
    EXPECT_EQ(qdbinit(-1, "kestrun.qxx"), -36);
    EXPECT_FALSE(exists("kestrun.qxx"));
}

TEST_F(OpenTest, FieldStatementNamesInAFortyFieldDatabase) {
    forget_user();
    ASSERT_EQ(q_open("wide", 'o'), 0);
    EXPECT_EQ(qcatalog.qsize_fd, 40);
    EXPECT_EQ(qcatalog.qmaxaliases, 100);
    FieldNameEntry* entry = nullptr;
    for (int i = 1; i <= 100; ++i)
        ASSERT_EQ(qaddfld(("F" + std::to_string(i)).c_str(), nullptr, &entry), 0) << i;
    EXPECT_EQ(qaddfld("F101", nullptr, &entry), 71);
}

}  // namespace
