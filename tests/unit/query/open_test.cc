// q_open / q_close on real dictionaries compiled from the catalogue fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/db_global.h"
#include "kestrune.h"
#include "query/allocator.h"
#include "query/catalogue.h"
#include "shell/query_status.h"

namespace {

const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/bin";
const std::string kFixtures = std::string(KESTRUNE_SOURCE_DIR) + "/tests/fixtures";
const std::string kShare = std::string(KESTRUNE_BINARY_DIR) + "/share/kestrune";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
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
            const std::string cmd = kBin + "/orvandel compile " + kFixtures + "/catalogue_" + name + ".ddl -o . >/dev/null";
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
        ::unsetenv("DBUSERID");
        ::unsetenv("QDBPATH");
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
