// Rows of sorted, grouped and break-calculating selects through the calling-program interfaces
// q_nextval and q_nextrow, on the sample database built in a scratch directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/value.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "kestrune.h"
#include "query/group_table.h"
#include "query/plan.h"
#include "query/sort_file.h"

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

// Sorted rows are kept in memory while they fit the sort budget; past it the record copies go
// first, then every entry moves into the sort files. Each way must give the same rows in the same
// order, ties included (key value, then the record's address; stored rows in arrival order).
TEST_F(RunRowsTest, SortedRowsAlikeInMemoryAndThroughTheSortFiles) {
    const char* const selects[] = {
        // one step: key and address, the record copied or read again
        "select emp_no, surname, grade from employee order by grade, surname desc;",
        "select surname, grade, salary from employee where salary gt 50000 order by grade;",
        "select distinct grade, city from employee order by city;",
        // one double, stored negated when descending: negative, zero and positive values
        "select emp_no, salary from employee order by salary desc;",
        "select emp_no, salary - 60000 from employee order by 2;",
        // several steps: whole rows
        "select dept_code, surname from staff order by surname;",
        "select distinct dept_code, grade from staff order by grade desc;",
        // grouped, then sorted
        "select grade, count(*), sum(salary) from employee group by grade order by 2 desc;",
    };
    const std::size_t budgets[] = {kSortMemoryBudget, 2000, 1};
    for (const char* select : selects) {
        std::vector<std::string> first;
        for (std::size_t budget : budgets) {
            qsortstate.memory_budget = budget;
            open_select(select);
            std::vector<std::string> lines;
            char buffer[256];
            int st = 0;
            while ((st = q_nextrow(buffer, sizeof buffer)) == 0) lines.push_back(buffer);
            EXPECT_EQ(st, -9) << select << " budget " << budget;
            EXPECT_GT(lines.size(), 3u) << select;
            if (budget == kSortMemoryBudget)
                first = lines;
            else
                EXPECT_EQ(lines, first) << select << " budget " << budget;
        }
    }
    qsortstate.memory_budget = kSortMemoryBudget;
}

// A GROUP BY on one key field is gathered in memory from a scan in slot order; past the group
// table's budget the select goes back to the key scan. The groups, their calculations (the same
// values folded in the same order) and the columns of each group's last row must be alike.
TEST_F(RunRowsTest, GroupsAlikeGatheredInMemoryAndThroughTheKeyScan) {
    const char* const selects[] = {
        "select surname, count(*), sum(salary), avg(salary) from employee group by surname;",
        "select surname, first_name, count(*) from employee where salary gt 40000 group by "
        "surname;",
        "select surname, avg(salary) from employee group by surname order by 2 desc;",
        "report select surname, count(*) from employee group by surname calculate sum(2) break "
        "on report;",
    };
    for (const char* select : selects) {
        std::vector<std::string> first;
        for (std::size_t budget : {kGroupMemoryBudget, std::size_t{1}}) {
            qgrouptable.memory_budget = budget;
            open_select(select);
            EXPECT_EQ(qplan.qgrouping, budget == 1 ? 1 : 3) << select;
            std::vector<std::string> lines;
            char buffer[256];
            int st = 0;
            // Break rows (-11) come as rows too.
            while ((st = q_nextrow(buffer, sizeof buffer)) == 0 || st == -11)
                lines.push_back(buffer);
            EXPECT_EQ(st, -9) << select << " budget " << budget;
            EXPECT_GT(lines.size(), 3u) << select;
            if (budget == kGroupMemoryBudget)
                first = lines;
            else
                EXPECT_EQ(lines, first) << select;
        }
    }
    qgrouptable.memory_budget = kGroupMemoryBudget;
    // MIN and HAVING keep the key scan.
    open_select("select surname, min(salary) from employee group by surname;");
    EXPECT_EQ(qplan.qgrouping, 1);
    char buffer[256];
    while (q_nextrow(buffer, sizeof buffer) == 0) {
    }
}

// The employees of the sample data, in load order (the order of their addresses).
struct Employee {
    long long emp_no;
    std::string grade;
    long long salary;  // whole units, as show() gives a double
    std::string surname;
    std::string first_name;
    double salary_value;  // as stored
};

std::vector<Employee> sample_employees() {
    std::ifstream in(kSamples + "/data/employees.csv");
    std::vector<Employee> out;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        if (cells.size() < 6) continue;
        out.push_back({std::stoll(cells[0]), cells[3], static_cast<long long>(std::stod(cells[5])),
                       cells[1], cells[2], std::stod(cells[5])});
    }
    return out;
}

int open_descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

// Files whose name starts with prefix in folder.
int files_named(const std::string& folder, const std::string& prefix) {
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
        ::closedir(d);
    }
    return n;
}

std::string sort_folder() {
    const std::string path = qcatalog.work_files[0];
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A one-step sort past the memory budget is written in sorted runs and merged; the rows must be
// those of a single stable sort of the load order by the sort columns (ties in address order,
// DISTINCT keeping one row per key), whether everything fits, a few rows make a run, or every
// run holds one row. The run file lives while the rows are read and is gone afterwards.
TEST_F(RunRowsTest, SortedRunsGiveTheRowsOfOneSort) {
    const std::vector<Employee> employees = sample_employees();
    ASSERT_GT(employees.size(), 20u);
    using Before = std::function<bool(const Employee&, const Employee&)>;
    struct Case {
        const char* select;
        Before before;
        bool distinct;
        std::function<std::string(const Employee&)> row;
    };
    const Case cases[] = {
        {"select emp_no, grade from employee order by grade desc;",
         [](const Employee& a, const Employee& b) { return a.grade > b.grade; }, false,
         [](const Employee& e) { return std::to_string(e.emp_no) + "|" + e.grade; }},
        {"select emp_no, grade, salary from employee order by grade, salary desc;",
         [](const Employee& a, const Employee& b) {
             if (a.grade != b.grade) return a.grade < b.grade;
             return a.salary > b.salary;
         },
         false,
         [](const Employee& e) {
             return std::to_string(e.emp_no) + "|" + e.grade + "|" + std::to_string(e.salary);
         }},
        {"select emp_no, salary from employee order by salary;",
         [](const Employee& a, const Employee& b) { return a.salary < b.salary; }, false,
         [](const Employee& e) {
             return std::to_string(e.emp_no) + "|" + std::to_string(e.salary);
         }},
        // The double key read straight from the record, descending; the text and long columns
        // come back from the entry's bytes.
        {"select salary, surname, emp_no from employee order by salary desc;",
         [](const Employee& a, const Employee& b) { return a.salary > b.salary; }, false,
         [](const Employee& e) {
             return std::to_string(e.salary) + "|" + e.surname + "|" + std::to_string(e.emp_no);
         }},
        // A double key of negative and positive values (an expression: the rows are record
        // copies, not compact rows).
        {"select emp_no, salary - 70000 from employee order by 2;",
         [](const Employee& a, const Employee& b) { return a.salary_value < b.salary_value; },
         false,
         [](const Employee& e) {
             return std::to_string(e.emp_no) + "|" +
                    std::to_string(static_cast<long long>(e.salary_value - 70000));
         }},
        {"select first_name, emp_no from employee order by first_name;",
         [](const Employee& a, const Employee& b) { return a.first_name < b.first_name; }, false,
         [](const Employee& e) { return e.first_name + "|" + std::to_string(e.emp_no); }},
        {"select distinct grade from employee order by grade desc;",
         [](const Employee& a, const Employee& b) { return a.grade > b.grade; }, true,
         [](const Employee& e) { return e.grade; }},
        // One double key merged by its ordered bits, one row per value.
        {"select distinct salary from employee order by salary desc;",
         [](const Employee& a, const Employee& b) { return a.salary > b.salary; }, true,
         [](const Employee& e) { return std::to_string(e.salary); }},
    };
    // All in memory; six rows a run (at least three runs), read back in buffers of the whole
    // run or of one entry (a run's buffer is then read again while the row before is still in
    // use); one row a run. The budget of six rows is counted in the bytes of the select's
    // entries, measured with everything in memory.
    constexpr std::size_t kSixRows = 0;
    struct Budget {
        std::size_t memory;
        std::size_t merge;
    };
    const Budget budgets[] = {{kSortMemoryBudget, kSortMergeBytes},
                              {kSixRows, kSortMergeBytes},
                              {kSixRows, 1},
                              {1, kSortMergeBytes}};
    // The files of the session opened once, so that only the run file comes and goes.
    open_select(cases[0].select);
    char line[256];
    while (q_nextrow(line, sizeof line) == 0) {
    }
    const int descriptors = open_descriptors();
    for (const Case& c : cases) {
        std::vector<Employee> sorted = employees;
        std::stable_sort(sorted.begin(), sorted.end(), c.before);
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (c.distinct && i > 0 && !c.before(sorted[i - 1], sorted[i])) continue;
            expected.push_back(c.row(sorted[i]));
        }
        std::size_t entry_bytes = 0;
        for (const Budget& b : budgets) {
            std::size_t budget = b.memory;
            if (budget == kSixRows) {
                ASSERT_GT(entry_bytes, 0u) << c.select;
                budget = entry_bytes * 6 + entry_bytes / 2;
            }
            qsortstate.memory_budget = budget;
            qsortstate.merge_bytes = b.merge;
            open_select(c.select);
            if (budget == kSortMemoryBudget) entry_bytes = qsort_entry_bytes();
            std::vector<std::string> rows;
            std::size_t runs = 0;
            int open_while_reading = 0;
            for (;;) {
                int32_t count = 0;
                ExternalValue values[4] = {};
                const int st = q_nextval(&count, values);
                if (rows.empty()) {
                    runs = qsortstate.runs.size();
                    open_while_reading = open_descriptors();
                }
                if (st != 0) {
                    EXPECT_EQ(st, -9) << c.select << " budget " << budget;
                    break;
                }
                std::string row;
                for (int32_t i = 0; i < count; ++i) row += (i ? "|" : "") + show(values[i]);
                rows.push_back(row);
            }
            EXPECT_EQ(rows, expected) << c.select << " budget " << budget << " merge " << b.merge;
            if (budget == kSortMemoryBudget) {
                EXPECT_EQ(runs, 0u) << c.select;
            } else {
                EXPECT_GE(runs, 3u) << c.select << " budget " << budget;
                EXPECT_EQ(open_while_reading, descriptors + 1) << c.select;
            }
            if (budget == 1) {
                EXPECT_EQ(runs, employees.size() - 1) << c.select;  // repeats go at the merge
            }
            EXPECT_EQ(open_descriptors(), descriptors) << c.select << " budget " << budget;
            EXPECT_EQ(files_named(sort_folder(), ".sortrun."), 0) << c.select;
        }
    }
    qsortstate.memory_budget = kSortMemoryBudget;
    qsortstate.merge_bytes = kSortMergeBytes;
}

// A run that cannot be written (the disk full) ends the select with an error and no rows,
// whether the first or the last run fails; nothing stays open and the next select sorts as before.
TEST_F(RunRowsTest, AFailedRunWriteGivesAnErrorAndNoRows) {
    const char* const select = "select emp_no, salary from employee order by salary desc;";
    const char* message = nullptr;
    int32_t pos = 0;
    int32_t count = 0;
    ExternalValue values[4] = {};
    // Six rows a run (ten runs), counted in the bytes of the select's entries.
    open_select(select);
    const std::size_t entry_bytes = qsort_entry_bytes();
    ASSERT_GT(entry_bytes, 0u);
    while (q_nextval(&count, values) == 0) {
    }
    qsortstate.memory_budget = entry_bytes * 6 + entry_bytes / 2;
    // A first run: the writes the statement makes, of which the last ones write the runs.
    fio_reset_faults();
    open_select(select);
    const int writes = fio_calls(FileIoOp::write);
    while (q_nextval(&count, values) == 0) {
    }
    const int runs = files_named(sort_folder(), ".sortrun.");
    EXPECT_EQ(runs, 0);
    const int descriptors = open_descriptors();
    ASSERT_GE(writes, 3);
    for (const int failing : {writes - 2, writes}) {
        fio_reset_faults();
        fio_fail_nth(FileIoOp::write, failing, ENOSPC);
        const int st = d_query(select, &pos, &message);
        fio_reset_faults();
        EXPECT_NE(st, 0) << "write " << failing;
        EXPECT_NE(q_nextval(&count, values), 0) << "write " << failing;
        EXPECT_EQ(open_descriptors(), descriptors) << "write " << failing;
        EXPECT_EQ(files_named(sort_folder(), ".sortrun."), 0);
    }
    open_select(select);
    int rows = 0;
    while (q_nextval(&count, values) == 0) ++rows;
    EXPECT_EQ(rows, static_cast<int>(sample_employees().size()));
    EXPECT_EQ(open_descriptors(), descriptors);
    qsortstate.memory_budget = kSortMemoryBudget;
}

}  // namespace
