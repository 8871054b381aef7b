// The where clause decided inside the engine's scan: a select whose path is one record-type
// scan hands the engine the conjuncts of its where clause that a record's bytes decide. Over a
// table of records with edge values of every numeric type (NaN, infinities, signed zeros, the
// ends of each integer range, a float that is no double) the rows, their order and the
// aggregates must be those of the same select whose fields go through the full evaluation
// ("field + 0", which the filter does not take).
#include "query/scan_filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "base/catalogue.h"
#include "base/query_structs.h"
#include "base/tokens.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "kestrune.h"
#include "orvandel.h"
#include "query/path_walk.h"

namespace {

const std::string kBin = std::string(KESTRUNE_BINARY_DIR) + "/bin";
const std::string kShare = std::string(KESTRUNE_BINARY_DIR) + "/share/kestrune";

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Items and other records share one data file, so the scan of item passes over others too.
const char* const kSchema = R"(database edges page size 512;
data file "edges.dat" contains system, item, other;
key file "edges.key" contains item.id;
record item {
    unique key long id;
    short  sv;
    int    iv;
    long   lv;
    float  fv;
    double dv;
    long   born;
    unsigned int uv;
    char   name[8];
}
record other {
    long   oid;
    double dv2;
}
)";

constexpr int ITEM = 10001, OTHER = 10002;
constexpr int kItems = 48;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kDoubles[] = {0.0,  -0.0, 1.5,   -1.5,    1e300,    -1e300,
                           kNaN, kInf, -kInf, 50000.0, 50499.99, 2147483647.0,
                           0.1,  -2.0, 7.0,   50500.0, 3.0};
const int16_t kShorts[] = {0, 1, -1, 32767, -32768, 7, 2, -2};
const int32_t kInts[] = {0, 1, -1, 2147483647, -2147483647 - 1, 7, 2147483646, 3};
const float kFloats[] = {0.0f,   -0.0f,   0.1f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                         -1e30f, 3.4e38f, 7.0f, -0.5f};
const int32_t kDates[] = {20151231, 20160101, 20160102, 19991231, 0, -1, 20250615};
const uint32_t kUnsigned[] = {0, 5, 6, 4294967295u, 2147483648u};
const char* const kNames[] = {"alpha", "beta", "", "ab", "Alpha", "zeta"};

class ScanFilterSelectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!exists(kBin + "/orvandel") || !exists(kShare + "/kestrune.dbd"))
            GTEST_SKIP() << "orvandel or the work dictionary is not built";
        char pattern[] = "/tmp/kestrune_scanf_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(::getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
        std::ofstream(dir_ + "/edges.ddl") << kSchema;
        const std::string o = kBin + "/orvandel";
        const std::string build =
            o + " compile edges.ddl -o . >/dev/null && " + o + " init edges >/dev/null";
        ASSERT_EQ(std::system(build.c_str()), 0) << build;
        fill();
        ::setenv("QDBPATH", (kShare + "/").c_str(), 1);
        std::memset(db_global.dbuserid, 0, sizeof db_global.dbuserid);
        ASSERT_EQ(q_open("edges", 'o'), 0);
        opened_ = true;
        (void)run("set output null;");
    }
    void TearDown() override {
        if (opened_) q_close();
        ::unsetenv("QDBPATH");
        if (dir_.empty()) return;
        ASSERT_EQ(::chdir(old_cwd_), 0);
        std::system(("rm -rf " + dir_).c_str());
    }

    // Writes the items through the engine, the values combined with different strides so that
    // each edge value of one field meets several of the others.
    void fill() {
        // A q_open before (another test) leaves its databases registered as read-only.
        (void)d_readonlydb(nullptr);
        ASSERT_EQ(d_open("edges", "o"), 0);
        const DbGlobal& g = db_global;
        const RecordEntry& item = g.record_table[1];
        const auto at = [&](int k) {
            return g.field_table[item.first_field + k].offset - item.data;
        };
        for (int n = 0; n < kItems; ++n) {
            std::vector<unsigned char> buf(static_cast<std::size_t>(item.length), 0);
            put_le32(buf.data() + at(0), static_cast<uint32_t>(n + 1));
            put_le16(buf.data() + at(1), static_cast<uint16_t>(kShorts[n % 8]));
            put_le32(buf.data() + at(2), static_cast<uint32_t>(kInts[(n * 3) % 8]));
            put_le32(buf.data() + at(3), static_cast<uint32_t>(kInts[(n * 5 + 1) % 8]));
            uint32_t fbits;
            std::memcpy(&fbits, &kFloats[n % 9], 4);
            put_le32(buf.data() + at(4), fbits);
            uint64_t dbits;
            std::memcpy(&dbits, &kDoubles[n % 17], 8);
            put_le64(buf.data() + at(5), dbits);
            put_le32(buf.data() + at(6), static_cast<uint32_t>(kDates[n % 7]));
            put_le32(buf.data() + at(7), kUnsigned[n % 5]);
            std::snprintf(reinterpret_cast<char*>(buf.data() + at(8)), 8, "%s", kNames[n % 6]);
            ASSERT_EQ(d_fillnew(ITEM, buf.data(), -1), 0) << n;
            if (n % 3 == 0) {
                // Another record type between the items, with a value that would pass.
                std::vector<unsigned char> other(64, 0);
                ASSERT_EQ(d_fillnew(OTHER, other.data(), -1), 0);
            }
        }
        ASSERT_EQ(d_close(), 0);
    }

    int run(const std::string& statement) {
        const char* message = nullptr;
        int32_t pos = 0;
        return d_query(statement.c_str(), &pos, &message);
    }

    // The rows of a select as text lines (and the end status as the last line); whether the
    // run handed its scan a filter.
    std::vector<std::string> rows(const std::string& select, bool* filtered,
                                  int64_t* passed = nullptr) {
        std::vector<std::string> out;
        const int st = run(select);
        if (st != 0) {
            out.push_back("status " + std::to_string(st));
            return out;
        }
        *filtered = false;
        char buffer[512];
        int got = 0;
        for (bool first = true;; first = false) {
            got = q_nextrow(buffer, sizeof buffer);
            if (first && !qrun.steps.empty()) {
                *filtered = qrun.steps.front().filter.planned == 1;
                if (passed != nullptr) *passed = qrun.steps.front().filter.passed_total;
            }
            if (got != 0 && got != -11) break;
            out.push_back(buffer);
        }
        out.push_back("end " + std::to_string(got));
        return out;
    }

    std::string dir_;
    char old_cwd_[4096] = {};
    bool opened_ = false;
};

// The same condition with every number field the filter could decide put through arithmetic.
std::string full_form(const std::string& condition) {
    static const std::regex field(R"(\b(sv|iv|lv|fv|dv|born)\b)");
    return std::regex_replace(condition, field, "$1 + 0");
}

TEST_F(ScanFilterSelectTest, FilteredScansGiveTheRowsOfTheFullEvaluation) {
    struct Case {
        const char* condition;
        bool filtered;  // the scan is handed a filter
    };
    const Case cases[] = {
        // each numeric type against constants
        {"dv between -1.5 and 1.5", true},
        {"dv between 50000 and 50499.99", true},
        {"dv not between 0 and 99999999999", true},
        {"dv = 0", true},
        {"dv <> 0", true},
        {"dv < 0", true},
        {"dv >= 50499.99", true},
        {"dv > 100000000000", true},
        {"dv le 3", true},
        {"dv in (0, 1.5, 7)", true},
        {"dv not in (1.5, 3)", true},
        {"dv in 1 thru 7", true},
        {"sv in (32767, 7, 2.5)", true},
        {"sv between 0 and 1", true},
        {"sv > 32766", true},
        {"sv ne 0", true},
        {"iv >= 2147483647", true},
        {"iv < 0", true},
        {"iv in (1, 3, 2147483646)", true},
        {"iv between 0 and 2147483646", true},
        {"lv = 7", true},
        {"lv not gt 1", true},
        {"fv = 0.1", true},
        {"fv > 0", true},
        {"fv between -100000000000 and 1.5", true},
        {"fv eq 7", true},
        {"born >= 20160101", true},
        {"born between 20160101 and 20161231", true},
        // conjunctions: every number conjunct decided, the others judged afterwards
        {"dv > 0 and sv < 2", true},
        {"dv > 0 and iv > 0 and lv > 0", true},
        {"dv >= 0 and name like \"a*\"", true},
        {"uv > 5 and dv < 2", true},
        {"name = \"beta\" and fv <= 0", true},
        {"dv > -1 and sv >= 0", true},
        {"(dv > 0 or sv < 0) and born < 20160101", true},
        // nothing the filter may take
        {"dv > 0 or sv < 0", true},
        {"dv < 0 or dv > 50000 xor sv = 7", true},
        {"dv > 0 xor sv > 0", true},
        {"(dv > 0 and sv < 2) or (iv < 0 and lv not between 0 and 7)", true},
        {"dv > 0 or uv > 5", false},
        {"dv + 0 > 0 and sv < 0", false},
        {"uv > 5", false},
        {"name like \"a*\"", false},
        {"dv > -1", true},  // the literal holds the negative number
        {"dv > 0 and sv / 0 > 1", false},
        {"dv not gt 0 and sv not in (0, 1)", true},
    };
    const char* const selects[] = {
        "select id, sv, iv, lv, fv, dv, born, name from item where %;",
        "select count(*), sum(sv), max(dv) from item where %;",
        "select id, fv, dv from item where % order by 2 desc, 1;",
    };
    for (const Case& c : cases) {
        for (const char* select : selects) {
            const std::string s(select);
            const std::size_t hole = s.find('%');
            const std::string fast = s.substr(0, hole) + c.condition + s.substr(hole + 1);
            const std::string full =
                s.substr(0, hole) + full_form(c.condition) + s.substr(hole + 1);
            SCOPED_TRACE(fast);
            bool filtered_fast = false, filtered_full = false;
            const std::vector<std::string> want = rows(full, &filtered_full);
            int64_t passed = 0;
            const std::vector<std::string> got = rows(fast, &filtered_fast, &passed);
            EXPECT_EQ(got, want);
            ASSERT_FALSE(want.empty());
            // Every select runs, but the one dividing by zero, which must still fail.
            const bool failed = want.front().rfind("status", 0) == 0 || want.back() != "end -9";
            EXPECT_EQ(failed, std::strstr(c.condition, "/ 0") != nullptr);
            EXPECT_FALSE(filtered_full);
            if (want.size() > 1) {
                EXPECT_EQ(filtered_fast, c.filtered);
            }
            // The aggregate's one row comes after the whole scan: the engine passed over the
            // records the conjuncts refuse (every filtered condition here refuses some), and
            // when the slot decides the whole clause, exactly those the count leaves out.
            if (select == selects[1] && c.filtered && got.size() > 1) {
                EXPECT_GT(passed, 0);
                const bool whole = !std::regex_search(c.condition, std::regex(R"(name|uv|/)"));
                if (whole) {
                    EXPECT_EQ(passed, kItems - std::stol(got.front()));
                }
            }
        }
    }
}

// Which conjuncts are taken: those the whole clause needs true, reached through AND only, and
// only when no predicate of the clause could fail or call anything.
TEST_F(ScanFilterSelectTest, ThePlanTakesTheConjunctsTheClauseNeedsTrue) {
    struct Case {
        const char* condition;
        std::size_t conjuncts;  // decided on the slot; 0: no filter
    };
    const Case cases[] = {
        {"dv > 0", 1},
        {"dv > 0 and sv < 2 and born >= 20160101", 3},
        {"dv > 0 and (sv < 2 or iv > 0)", 2},
        {"(dv > 0 and sv < 2) or iv > 0", 1},
        {"dv > 0 xor sv < 2", 1},
        {"dv > 0 and (sv < 2 or uv > 0)", 1},
        {"(dv > 0 or uv > 0) and (lv < 3 xor fv not in (0, 7))", 1},
        {"dv > 0 and uv > 1", 1},
        {"dv > 0 and name like \"a*\"", 1},
        {"dv > 0 and upper(name) = \"A\"", 0},
        {"dv > 0 and iv * 2 > 1", 0},
        {"dv > 0 and dv = \"x\"", 1},
        {"dv in (1, \"x\")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        ASSERT_EQ(run(std::string("select id from item where ") + c.condition + ";"), 0);
        ScanFilterState plan;
        EXPECT_EQ(qscan_filter_plan(qquery.qwhere, qcatalog.qcurrel, &plan), c.conjuncts > 0);
        EXPECT_EQ(plan.conjuncts.size(), c.conjuncts);
        EXPECT_EQ(plan.planned, c.conjuncts > 0 ? 1 : -1);
        char buffer[256];
        while (q_nextrow(buffer, sizeof buffer) == 0) {
        }
    }
    // A node without a left subtree is judged as a leaf (its predicate, or true without one):
    // what hangs on its right is never evaluated, so it decides nothing.
    ASSERT_EQ(run("select id from item where dv > 0 and sv < 2;"), 0);
    CondNode* root = qquery.qwhere;
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->left, nullptr);
    CondNode* left = root->left;
    root->left = nullptr;
    ScanFilterState plan;
    EXPECT_FALSE(qscan_filter_plan(root, qcatalog.qcurrel, &plan));
    root->left = left;
    root->connective = 0;  // no connective: the evaluation takes the left value
    EXPECT_FALSE(qscan_filter_plan(root, qcatalog.qcurrel, &plan));
    root->connective = TK_AND;
    EXPECT_TRUE(qscan_filter_plan(root, qcatalog.qcurrel, &plan));
    char buffer[256];
    while (q_nextrow(buffer, sizeof buffer) == 0) {
    }
}

}  // namespace
