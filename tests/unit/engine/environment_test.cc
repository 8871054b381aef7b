// The environment, path construction, user ids, options, the country table and the low-level
// file routines.
#include "engine/io/environment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/dictionary_image.h"
#include "engine/io/country_table.h"
#include "engine/io/db_global.h"

using dbd_test::Capture;

namespace {

class EnvironmentTest : public dbd_test::EngineTest {};

TEST_F(EnvironmentTest, ElementsOfASearchList) {
    struct Case {
        const char* list;
        int n;
        const char* element;  // null: no element
    } cases[] = {
        {"a;b", 0, "a/"},     {"a;b", 1, "b/"},      {"a;b", 2, "b/"},  // the last serves the rest
        {"a;b;", 2, nullptr}, {"a;b;", 1, "b/"},     {"a/;b", 0, "a/"},
        {"", 0, nullptr},     {nullptr, 0, nullptr}, {"a;;b", 1, nullptr},
        {";b", 0, nullptr},   {";b", 1, "b/"},       {"x", 7, "x/"},
    };
    for (const Case& c : cases) {
        std::string element = "unchanged";
        bool found = get_element(c.list, c.n, &element);
        std::string label = std::string(c.list ? c.list : "(null)") + " #" + std::to_string(c.n);
        EXPECT_EQ(found, c.element != nullptr) << label;
        if (c.element) {
            EXPECT_EQ(element, c.element) << label;
        }
    }
}

TEST_F(EnvironmentTest, DictionaryAndFilePaths) {
    struct Case {
        const char* wdir;
        const char* name;
        const char* element;
        const char* dbd;
    } dbd_cases[] = {
        {"", "emp", nullptr, "emp.dbd"},          {"", "emp", "/dd/", "/dd/emp.dbd"},
        {"", "/abs/emp", "/dd/", "/abs/emp.dbd"}, {"/w/", "/abs/emp", nullptr, "/w//abs/emp.dbd"},
        {"/w/", "emp", "dd/", "/w/dd/emp.dbd"},
    };
    for (const Case& c : dbd_cases) {
        std::strcpy(db_global.dbwdir, c.wdir);
        std::string out;
        ASSERT_EQ(con_dbd(&out, c.name, c.element), 0) << c.name;
        EXPECT_EQ(out, c.dbd) << c.name;
    }
    struct FileCase {
        const char* wdir;
        const char* fname;
        const char* dbname;
        const char* element;
        const char* full;
    } dbf_cases[] = {
        {"", "f.dat", "emp", nullptr, "f.dat"},
        {"", "/x/f.dat", "d/emp", "/e/", "/x/f.dat"},
        {"/w/", "/x/f.dat", "emp", nullptr, "/w//x/f.dat"},
        {"", "f.dat", "/db/emp", "/e/", "/db/f.dat"},  // absolute directory: final
        {"", "f.dat", "rel/emp", "/e/", "/e/rel/f.dat"},
        {"", "f.dat", "emp", "/e", "/e/f.dat"},
        {"/w/", "f.dat", "emp", "e/", "/w/e/f.dat"},
    };
    for (const FileCase& c : dbf_cases) {
        std::strcpy(db_global.dbwdir, c.wdir);
        std::string out;
        ASSERT_EQ(con_dbf(&out, c.fname, c.dbname, c.element), 0) << c.fname << " " << c.dbname;
        EXPECT_EQ(out, c.full) << c.fname << " " << c.dbname;
    }
    db_global.dbwdir[0] = '\0';
    std::string out;
    EXPECT_EQ(con_dbd(&out, std::string(1021, 'n'), "/e/"), -35);
    EXPECT_EQ(con_dbf(&out, std::string(1025, 'f').c_str(), "emp", nullptr), -35);
    std::strcpy(db_global.dbwdir, "/w/");
    std::string name(1022, 'n');
    std::string err = Capture::err([&] { EXPECT_EQ(prefix_dbwdir(&name), -35); });
    EXPECT_EQ(err.substr(0, 60), "ORVDL0350E *** Orvandel database error -35 - database, path ");
}

TEST_F(EnvironmentTest, VariablesAreReadWithinTheirLimits) {
    struct Case {
        const char* var;
        size_t length;
        int status;
        int id;
    } cases[] = {
        {"DBDPATH", 2045, 0, 0},     {"DBDPATH", 2046, -35, 472}, {"DBFPATH", 2048, 0, 0},
        {"DBFPATH", 2049, -35, 473}, {"DBWDIR", 1023, 0, 0},      {"DBWDIR", 1024, -35, 474},
        {"CTBPATH", 1022, 0, 0},     {"CTBPATH", 1023, -35, 475}, {"LOCKMGR", 1023, 0, 0},
        {"LOCKMGR", 1024, -35, 479},
    };
    for (const Case& c : cases) {
        reset_engine();
        db_global.db_multi = 0;
        setenv(c.var, std::string(c.length, 'p').c_str(), 1);
        int rc = 0;
        std::string err = Capture::err([&] { rc = initenv(); });
        unsetenv(c.var);
        EXPECT_EQ(rc, c.status) << c.var << " " << c.length;
        if (c.status != 0) {
            char head[32];
            std::snprintf(head, sizeof head, "ORVDL%04dE", c.id);
            EXPECT_EQ(err.substr(0, 10), head) << c.var;
        } else {
            EXPECT_EQ(err, "") << c.var;
        }
    }
    reset_engine();
    db_global.db_multi = 0;
    setenv("DBWDIR", "/w", 1);
    setenv("CTBPATH", "c:", 1);
    setenv("DBTAF", "/t/", 1);
    ASSERT_EQ(initenv(), 0);
    EXPECT_STREQ(db_global.dbwdir, "/w/");
    EXPECT_STREQ(db_global.ctbpath, "c:");
    EXPECT_STREQ(db_global.dbtaf, "/t/orvan.taf");
    EXPECT_STREQ(db_global.dbtcf, "/t/orvan.tcf");
    EXPECT_STREQ(db_global.dbtjf, "/t/orvan.tjf");
    EXPECT_STREQ(db_global.lockmgrn, "lockmgr");
    EXPECT_STREQ(db_global.dbuserid, "orvan");
}

TEST_F(EnvironmentTest, DbtafMustNameADirectory) {
    db_global.db_multi = 0;
    setenv("DBTAF", "/t", 1);
    std::string err = Capture::err([] { EXPECT_EQ(initenv(), -907); });
    EXPECT_NE(err.find("DBTAF"), std::string::npos);
    unsetenv("DBTAF");
    reset_engine();
    db_global.db_multi = 0;
    ASSERT_EQ(initenv(), 0);
    EXPECT_STREQ(db_global.dbtaf, "orvan.taf");
}

TEST_F(EnvironmentTest, UserIds) {
    struct Case {
        const char* env;  // null: unset
        int multi;
        int status;
        const char* id;
    } cases[] = {
        {nullptr, 0, 0, "orvan"}, {nullptr, 1, -34, ""}, {"ann_1", 1, 0, "ann_1"},
        {"ann-1", 0, -42, ""},    {"a\xe9", 0, -42, ""},
    };
    for (const Case& c : cases) {
        reset_engine();
        db_global.db_multi = c.multi;
        if (c.env) setenv("DBUSERID", c.env, 1);
        int rc = 0;
        Capture::err([&] { rc = initenv(); });
        unsetenv("DBUSERID");
        EXPECT_EQ(rc, c.status) << (c.env ? c.env : "(unset)");
        if (rc == 0) {
            EXPECT_STREQ(db_global.dbuserid, c.id);
        }
    }
    reset_engine();
    std::string err = Capture::err([] { EXPECT_EQ(d_dbuserid("bad id"), -42); });
    EXPECT_EQ(err,
              "ORVDL0083E *** Orvandel database error -42 - bad DBUSERID (contains "
              "non-alphanumeric): bad id\n");
    err = Capture::err([] { EXPECT_EQ(d_dbuserid("\xc3\xa9"), -42); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0084E");
    EXPECT_EQ(d_checkid("a-b"), -42);
    EXPECT_EQ(d_checkid("A_9"), 0);
    ASSERT_EQ(d_dbuserid(std::string(1100, 'u').c_str()), 0);
    EXPECT_EQ(std::strlen(db_global.dbuserid), 1024u);
    ASSERT_EQ(d_dbuserid("me"), 0);
    setenv("DBUSERID", "other", 1);
    ASSERT_EQ(initenv(), 0);
    EXPECT_STREQ(db_global.dbuserid, "me") << "an id set before the open wins";
}

TEST_F(EnvironmentTest, CountryTablePathIsSetBeforeOpen) {
    ASSERT_EQ(d_ctbpath("/ctb"), 0);
    EXPECT_STREQ(db_global.ctbpath, "/ctb/");
    std::string err =
        Capture::err([] { EXPECT_EQ(d_ctbpath(std::string(1025, 'c').c_str()), -35); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0353E");
    EXPECT_EQ(d_ctbpath(std::string(1023, 'c').c_str()), 0);
}

TEST_F(EnvironmentTest, OptionsWord) {
    EXPECT_EQ(db_global.dboptions, 3);
    ASSERT_EQ(d_on_opt(16 | 2048), 0);
    EXPECT_EQ(db_global.dboptions, 3 | 16 | 2048);
    ASSERT_EQ(d_off_opt(1 | 2048), 0);
    EXPECT_EQ(db_global.dboptions, 2 | 16);
    EXPECT_EQ(db_global.country_table, nullptr);
    ASSERT_EQ(d_on_opt(8), 0);
    ASSERT_NE(db_global.country_table, nullptr);
    EXPECT_EQ(db_global.ctbl_active, 1);
    EXPECT_EQ(db_global.country_table['q'].sort_as1, 'Q');
    EXPECT_EQ(db_global.country_table['Q'].sort_as1, 0);
    ASSERT_EQ(d_off_opt(8), 0);
    EXPECT_EQ(db_global.country_table['q'].sort_as1, 0);
    EXPECT_EQ(db_global.dboptions & 8, 0);
}

TEST_F(EnvironmentTest, MapcharAndTheCountryTableFile) {
    std::string err = Capture::err([] { EXPECT_EQ(d_mapchar('a', 'a', "abc", 0), -47); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0391E");
    ASSERT_EQ(d_mapchar(0xE4, 'a', "ae", 1), 0);
    const CountryEntry& e = db_global.country_table[0xE4];
    EXPECT_EQ(e.out_chr, 'a');
    EXPECT_EQ(e.sort_as1, 'a');
    EXPECT_EQ(e.sort_as2, 'e');
    EXPECT_EQ(e.sub_sort, 1);
    ctb_free();
    {
        std::FILE* f = std::fopen("orvan.ctb", "w");
        std::fputs("ignorecase\r\n\xdf,s,2,ss\nx,y,0\n", f);
        std::fclose(f);
    }
    ASSERT_EQ(ctb_init(), 0);
    EXPECT_NE(db_global.dboptions & 8, 0);
    EXPECT_EQ(db_global.country_table['b'].sort_as1, 'B');
    EXPECT_EQ(db_global.country_table[0xDF].sort_as2, 's');
    EXPECT_EQ(db_global.country_table[0xDF].sub_sort, 2);
    EXPECT_EQ(db_global.country_table['x'].out_chr, 'y');
    struct Bad {
        const char* text;
        int status;
    } bad[] = {{"a,b\n", -47}, {"abcdefghijklmnopqrst\n", -47}, {"garbage\n", -47}};
    for (const Bad& b : bad) {
        std::FILE* f = std::fopen("orvan.ctb", "w");
        std::fputs(b.text, f);
        std::fclose(f);
        Capture::err([&] { EXPECT_EQ(ctb_init(), b.status) << b.text; });
    }
    unlink("orvan.ctb");
    EXPECT_EQ(ctb_init(), 0) << "a missing table is no error";
}

TEST_F(EnvironmentTest, ReadOnlyOpensNeverWriteOrCreate) {
    ASSERT_EQ(d_on_opt(2048), 0);
    EXPECT_LT(open_b("new.file", O_RDWR | O_CREAT | O_TRUNC), 0);
    struct stat st;
    EXPECT_NE(stat("new.file", &st), 0);
    {
        std::FILE* f = std::fopen("old.file", "w");
        std::fputs("keep", f);
        std::fclose(f);
    }
    int fd = open_b("old.file", O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_LT(write(fd, "x", 1), 0) << "descriptor is read-only";
    close(fd);
    EXPECT_EQ(dbd_test::read_file("old.file").size(), 4u);
    ASSERT_EQ(d_off_opt(2048), 0);
    fd = open_b("new.file", O_RDWR | O_CREAT);
    ASSERT_GE(fd, 3);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    long block = 0;
    ASSERT_EQ(fsblock_size(fd, &block), 0);
    EXPECT_GE(block, 512);
    EXPECT_EQ(block & (block - 1), 0);
    EXPECT_EQ(sync_file(fd), 0);
    close(fd);
    // A pipe cannot be synced (a closed descriptor could be reused by the capture itself).
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string err = Capture::err([&] { EXPECT_EQ(sync_file(pipe_fds[0]), -919); });
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(err.substr(0, 10), "ORVDL0384E");
    EXPECT_EQ(commit_file(-1, fd), 0) << "option 16 off: no sync";
}

}  // namespace
