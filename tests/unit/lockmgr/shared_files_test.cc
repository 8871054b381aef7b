// The files shared mode keeps beside the databases: the TAF made by writers starting together,
// the lock-table file's folder and owner, a lock-table file replaced under a session, and the
// commit files recovery takes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/lock/lock_table.h"
#include "engine/txn/recovery.h"
#include "engine/txn/taf.h"
#include "lock_processes.h"
#include "orvandel.h"

using dbd_test::Capture;
using dbd_test::read_file;
using lock_test::Channel;
using lock_test::Child;
using lock_test::spawn;

namespace {

class SharedFilesTest : public lock_test::LockTest {
  protected:
    void SetUp() override {
        LockTest::SetUp();
        setenv("DBUSERID", "files", 1);
    }
};

// Writers starting together on a database without a TAF: every one opens it, none truncates
// what another wrote, and every name each entered is there afterwards.
TEST_F(SharedFilesTest, WritersStartingTogetherShareOneTaf) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::remove("orvan.taf");
        std::vector<Child> writers;
        for (int w = 0; w < kWriters; ++w) {
            const std::string name = "w" + std::to_string(w) + ".log";
            writers.push_back(spawn("w" + std::to_string(w), [name](const Channel& ch) {
                if (!ch.wait('G', 10000)) return 10;
                DbGlobal& g = db_global;
                g.db_multi = 1;
                if (initenv() != 0) return 11;
                if (taf_open() != 0) return 12;
                if (taf_access(1) != 0) return 13;
                if (taf_add(name.c_str()) != 0) return 14;
                if (taf_release() != 0) return 15;
                taf_close();
                return 0;
            }));
        }
        for (const Child& w : writers) w.tell('G');
        for (Child& w : writers) EXPECT_EQ(w.reap(), 0);
        const auto taf = read_file("orvan.taf");
        ASSERT_EQ(taf.size(), 5146u);
        std::vector<std::string> names;
        for (int k = 0; k < 5; ++k)
            names.emplace_back(reinterpret_cast<const char*>(taf.data() + 6 + k * 1028 + 2));
        for (int w = 0; w < kWriters; ++w) {
            const std::string name = "w" + std::to_string(w) + ".log";
            EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        }
    }
}

// The lock-table file is taken only where nobody else can remove or replace it, and only when it
// is a regular file of an expected owner; the messages name the file, its folder or owner.
TEST_F(SharedFilesTest, LockTableFolderAndFileAreChecked) {
    struct Case {
        const char* what;
        mode_t folder_mode;
        bool symlink;
        const char* message;
    } cases[] = {
        {"a folder every user may write", 01777, false, "lets other users remove or replace"},
        {"a folder its group may write", 0770, false, "mode 0770"},
        {"a symbolic link as the table", 0700, true, "symbolic link"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = path("t" + std::to_string(n++));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        const std::string table = folder + "/lkmf";
        dbd_test::DbdImage::write_bytes(path("victim"), {'v', 'i', 'c', 't', 'i', 'm'});
        if (c.symlink) {
            ASSERT_EQ(symlink(path("victim").c_str(), table.c_str()), 0);
        }
        setenv("LOCKMGR", table.c_str(), 1);
        int rc = 0;
        const std::string err = Capture::err([&] { rc = d_open("a", "s"); });
        EXPECT_NE(rc, 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_NE(err.find(c.symlink ? table : folder), std::string::npos) << err;
        EXPECT_EQ(read_file(path("victim")).size(), 6u) << "the file behind the link is untouched";
        (void)d_close();
        reset_engine();
        lock_table_reset_for_tests();
    }
}

// A session whose lock-table path comes to name another file (removed and made again, replaced)
// stops using the tables: its next call fails and says why; a new session maps the new file.
TEST_F(SharedFilesTest, ReplacedLockTableStopsTheSession) {
    ASSERT_EQ(d_open("a", "s"), 0);
    ASSERT_EQ(d_reclock(lock_test::kPerson, "r", 0), 0);
    ASSERT_EQ(d_recfree(lock_test::kPerson, 0), 0);
    const std::string table = path("lkmf");
    ASSERT_EQ(rename(table.c_str(), (table + ".old").c_str()), 0);
    std::filesystem::copy_file(table + ".old", table);
    int rc = 0;
    const std::string err = Capture::err([&] { rc = d_reclock(lock_test::kPerson, "r", 0); });
    EXPECT_NE(rc, 0);
    EXPECT_NE(err.find("no longer names the table this process mapped"), std::string::npos) << err;
    // The path given back its old file: the session goes on (nothing was changed meanwhile).
    ASSERT_EQ(rename((table + ".old").c_str(), table.c_str()), 0);
    EXPECT_EQ(d_reclock(lock_test::kPerson, "r", 0), 0);
    EXPECT_EQ(d_recfree(lock_test::kPerson, 0), 0);
    EXPECT_EQ(d_close(), 0);
}

// Commit files recovery takes: the name of an overflow file, a regular file with one link,
// not writable by others. Anything else is refused and nothing is written.
TEST_F(SharedFilesTest, CommitFilesOfTheExpectedKindOnly) {
    ASSERT_EQ(d_open("a", "o"), 0);
    const auto dat = read_file("a.dat");
    dbd_test::DbdImage::write_bytes("user_1.log", std::vector<unsigned char>(16, 0));
    dbd_test::DbdImage::write_bytes("notes.txt", std::vector<unsigned char>(16, 0));
    dbd_test::DbdImage::write_bytes("open.log", std::vector<unsigned char>(16, 0));
    ASSERT_EQ(chmod("open.log", 0666), 0);
    ASSERT_EQ(symlink("user_1.log", "link.log"), 0);
    dbd_test::DbdImage::write_bytes("other.log", std::vector<unsigned char>(16, 0));
    ASSERT_EQ(link("other.log", "hard.log"), 0);
    struct Case {
        const char* name;
        const char* why;  // empty: accepted by the check (its content is judged by recover)
    } cases[] = {
        {"user_1.log", ""},
        {"notes.txt", "not the name of an overflow file"},
        {"a.dat", "not the name of an overflow file"},
        {"open.log", "users outside the database's group may write it"},
        {"link.log", "symbolic link"},
        {"hard.log", "2 links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int rc = 0;
        const std::string err = Capture::err([&] { rc = check_commit_file(c.name); });
        if (c.why[0] == '\0') {
            // Sixteen zero bytes: no files, nothing to write, nothing to refuse.
            EXPECT_EQ(rc, 0) << err;
        } else {
            EXPECT_EQ(rc, DBE_SYSTEM) << err;
            EXPECT_NE(err.find("Auto-recovery refused"), std::string::npos) << err;
            EXPECT_NE(err.find(c.why), std::string::npos) << err;
        }
    }
    EXPECT_EQ(read_file("a.dat"), dat);
}

}  // namespace
