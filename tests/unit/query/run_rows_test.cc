// Rows of sorted, grouped and break-calculating selects through the calling-program interfaces
// q_nextval and q_nextrow, on the sample database built in a scratch directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/query_status.h"
#include "base/value.h"
#include "engine/db_global.h"
#include "kestrune.h"

namespace {

const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/bin";
const std::string kSamples = std::string(KESTRUNE_SOURCE_DIR) + "/samples";
const std::string kShare = std::string(KESTRUNE_BINARY_DIR) + "/share/kestrune";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class RunRowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!exists(kBin + "/orvandel") || !exists(kShare + "/kestrune.dbd"))
            GTEST_SKIP() << "orvandel or the work dictionary is not built";
        char pattern[] = "/tmp/kestrune_rows_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        const std::string o = kBin + "/orvandel";
        const std::string build = o + " compile " + kSamples + "/sample.ddl -o . >/dev/null && " +
                                  o + " init sample >/dev/null && " + o + " load sample -m " +
                                  kSamples + "/data/sample.load >/dev/null";
        ASSERT_EQ(std::system(build.c_str()), 0) << build;
        ::setenv("QDBPATH", (kShare + "/").c_str(), 1);
        std::memset(db_global.dbuserid, 0, sizeof db_global.dbuserid);
        ASSERT_EQ(q_open("sample", 'o'), 0);
        opened_ = true;
        const char* message = nullptr;
        int32_t pos = 0;
        (void)d_query("set output null;", &pos, &message);
    }
    void TearDown() override {
        if (opened_) q_close();
        ::unsetenv("QDBPATH");
        if (dir_.empty()) return;
        ASSERT_EQ(::chdir(old_cwd_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }
    // Runs statement, which must leave its select open.
    void open_select(const char* statement) {
        const char* message = nullptr;
        int32_t pos = 0;
        ASSERT_EQ(d_query(statement, &pos, &message), 0)
            << statement << ": " << (message ? message : "");
    }

    std::string dir_;
    char old_cwd_[4096] = {};
    bool opened_ = false;
};

// One call of q_nextval: its status and the values as text ("-" for a missing value).
struct Delivered {
    int status;
    std::string values;
};

std::string show(const ExternalValue& v) {
    switch (v.letter) {
        case 'i':
            return std::to_string(v.value.ival);
        case 'l':
            return std::to_string(v.value.lval);
        case 'F':
            return std::to_string(static_cast<long long>(v.value.dval));
        case 'c':
            return v.value.sval != nullptr ? v.value.sval : "";
        default:
            return "-";
    }
}

std::vector<Delivered> drain_values() {
    std::vector<Delivered> out;
    for (int guard = 0; guard < 100; ++guard) {
        int32_t count = 0;
        ExternalValue values[8] = {};
        const int st = q_nextval(&count, values);
        if (st != 0 && st != -11) {
            out.push_back({st, ""});
            break;
        }
        std::string row;
        for (int32_t i = 0; i < count; ++i) row += (i ? "|" : "") + show(values[i]);
        out.push_back({st, row});
    }
    return out;
}

TEST_F(RunRowsTest, SortedRowsWithBreaksThroughNextval) {
    open_select(
        "report select location, dept_code, budget from department where budget lt 700000 "
        "order by location desc, 2 calculate sum(budget) break on (location), count(dept_code) "
        "break on report;");
    const std::vector<Delivered> got = drain_values();
    const std::vector<Delivered> want = {
        {0, "Zurich|FIN|306000"},
        {-11, "-|-|306000"},
        {0, "Utrecht|ENG|273000"},
        {-11, "-|-|273000"},
        {0, "Turin|RND|683000"},
        {-11, "-|-|683000"},
        {0, "Aarhus|HR|633000"},
        {-11, "-|-|633000"},
        {-11, "-|4|-"},
        {-9, ""},
    };
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << "call " << i;
        EXPECT_EQ(got[i].values, want[i].values) << "call " << i;
    }
}

TEST_F(RunRowsTest, GroupRowsThenTheEndThroughNextrow) {
    open_select(
        "select grade, count(*) from employee where emp_no le 1010 group by grade having count(*) "
        "gt 1;");
    std::vector<std::string> lines;
    char buffer[128];
    int st = 0;
    while ((st = q_nextrow(buffer, sizeof buffer)) == 0) lines.push_back(buffer);
    EXPECT_EQ(st, -9);
    const std::vector<std::string> want = {"A              3\n", "B              3\n",
                                           "C              2\n"};
    EXPECT_EQ(lines, want);
    // The query was reset at its end.
    EXPECT_EQ(q_nextrow(buffer, sizeof buffer), 45);
}

TEST_F(RunRowsTest, DistinctRowsThroughNextrowAndASmallBuffer) {
    open_select("select distinct location from department where location gt \"T\";");
    std::vector<std::string> lines;
    char buffer[5];
    while (q_nextrow(buffer, sizeof buffer) == 0) lines.push_back(buffer);
    const std::vector<std::string> want = {"Turi", "Utre", "Zuri"};
    EXPECT_EQ(lines, want);
}

TEST_F(RunRowsTest, ClosingWithASortedSelectStillOpen) {
    // The work files are removed at the close; nothing of them may be due for writing then.
    open_select("select surname from staff where dept_code eq \"HR\" order by 1 desc;");
    char buffer[64];
    ASSERT_EQ(q_nextrow(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "Vogel                   \n");
    opened_ = false;
    EXPECT_EQ(q_close(), 0);
}

}  // namespace
