// The files that hold copies of a database's pages, or state about it (the overflow file, the
// TAF, the journal and its catalogue), show no more than the database files do, whatever the
// umask: their mode bits follow the database files'.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/io/db_global.h"
#include "lockmgr/persons_fixture.h"
#include "orvandel.h"

namespace {

class CopyModesTest : public lockmgr_test::PersonsTest {
  protected:
    void TearDown() override {
        umask(saved_umask_);
        PersonsTest::TearDown();
    }
    static mode_t mode_of(const char* name) {
        struct stat st {};
        return stat(name, &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    mode_t saved_umask_ = umask(022);
};

TEST_F(CopyModesTest, CopiesShowNoMoreThanTheDatabaseFiles) {
    struct Case {
        mode_t db;        // the database files
        mode_t shared;    // TAF, journal, catalogue: the database's bits, rw for the owner
        mode_t overflow;  // read for the group and others at most
    } cases[] = {
        {0600, 0600, 0600}, {0640, 0640, 0640}, {0660, 0660, 0640},
        {0644, 0644, 0644}, {0666, 0666, 0644},
    };
    int first = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.db));
        ASSERT_EQ(d_close(), 0);
        for (const char* f : {"orvan.taf", "orvan.tjf", "orvan.tcf", "orvan.log"}) std::remove(f);
        ASSERT_EQ(chmod("a.dat", c.db), 0);
        ASSERT_EQ(chmod("a.key", c.db), 0);
        ASSERT_EQ(d_on_opt(OPT_TXJOURNAL), 0);
        ASSERT_EQ(d_open("a", "o"), 0);
        add_many(first, 60);
        first += 60;
        EXPECT_EQ(mode_of("orvan.taf"), c.shared);
        EXPECT_EQ(mode_of("orvan.tjf"), c.shared);
        EXPECT_EQ(mode_of("orvan.tcf"), c.shared);
        EXPECT_EQ(mode_of("orvan.log"), c.overflow);
        ASSERT_EQ(d_off_opt(OPT_TXJOURNAL), 0);
    }
}

// An overflow file an earlier run left more readable is narrowed when it is made again.
TEST_F(CopyModesTest, AnOldOverflowFileIsNarrowed) {
    ASSERT_EQ(d_close(), 0);
    ASSERT_EQ(chmod("a.dat", 0600), 0);
    ASSERT_EQ(chmod("a.key", 0600), 0);
    FILE* f = std::fopen("orvan.log", "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    ASSERT_EQ(chmod("orvan.log", 0644), 0);
    ASSERT_EQ(d_open("a", "o"), 0);
    add_many(1, 10);
    EXPECT_EQ(mode_of("orvan.log"), 0600u);
}

}  // namespace
