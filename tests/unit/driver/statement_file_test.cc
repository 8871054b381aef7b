// q_batch with a recording statement runner in place of d_query.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/query_status.h"
#include "engine/io/db_global.h"
#include "output/output_state.h"
#include "shell/shell.h"

namespace {

// The runner is a plain function and cannot carry state of its own, so the log sits at namespace
// level. Nested files append to the same vector, which is how the tests see the order of
// statements across files. It has to be cleared before each new expectation.
std::vector<std::string> ran;  // statements the runner saw, in order

// Records every statement. A statement starting "fail" fails with error 5 at position 3,
// "end" asks to end (-1), "run NAME" runs NAME.qrf through q_batch and then counts as a RUN.
int recording_runner(const char* text, int32_t* position, const char** message) {
    // Logged before the outcome is chosen, so failing and ending statements show up in the
    // expectations too.
    ran.emplace_back(text);
    if (std::strncmp(text, "fail", 4) == 0) {
        *position = 3;
        q_status = 5;
        return q_status;
    }
    if (std::strncmp(text, "end", 3) == 0) {
        q_status = -1;
        return q_status;
    }
    if (std::strncmp(text, "run ", 4) == 0) {
        // "run inner; " loses its first four characters and everything from the semicolon on,
        // which leaves "inner" and so opens "inner.qrf".
        std::string name(text + 4);
        name = name.substr(0, name.find(';')) + ".qrf";
        int status = q_batch(name.c_str());
        // A positive status goes up unchanged, so an error in a nested file also stops the file
        // that ran it. Zero and negative results, even the -1 of an "end", turn into -6 and the
        // outer file goes on.
        if (status > 0) return status;
        q_status = -6;
        return q_status;
    }
    q_status = -2;
    return q_status;
}

class StatementFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_shell_state();
        q_status = 0;
        qerrpos = 0;
        q_clear_errinfo();
        ran.clear();
        statement_files.runner = recording_runner;
        // Capital letters in the directory: the second try lowers the file name only.
        dir_ = "/tmp/QBatch_Test_" + std::to_string(getpid());
        // The name depends only on the process id, so tests in one process reuse it, and this
        // fails if an earlier test left the directory behind.
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
        std::snprintf(session_state.qrfpath, sizeof session_state.qrfpath, "%s", dir_.c_str());
    }
    void TearDown() override {
        statement_files.runner = q_batch_default_runner;
        // rmdir removes only an empty directory, so the files must go first. A path written
        // several times is listed several times; the extra removals fail and are ignored.
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
        reset_shell_state();
        q_clear_errinfo();
    }
    // Replaces a file of the same name, which lets the table reuse one name for all its cases. A
    // failed assertion here returns from this helper only, not from the calling test.
    void write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        files_.push_back(path);
    }

    std::string dir_;
    std::vector<std::string> files_;
};

using Statements = std::vector<std::string>;

// The expected status is that of the last statement run, or 0 when none ran.
struct BatchCase {
    const char* name;
    const char* content;
    Statements statements;
    int32_t status;
};

const BatchCase kCases[] = {
    {"statements on their own lines", "a;\nb;\n", {"a; ", "b; "}, -2},
    {"line breaks become blanks",
     "select a\nfrom b\n  where c;\n",
     {"select a from b   where c; "},
     -2},
    {"comment lines before statements are dropped",
     "-- about\nselect x;\n--\n",
     {"select x; "},
     -2},
    {"a -- line inside a statement stays",
     "select y\n-- not a comment\n;\n",
     {"select y -- not a comment ; "},
     -2},
    {"a partial statement at the end is dropped", "a;\nb\n", {"a; "}, -2},
    {"no final newline", "a;\nb;", {"a; ", "b;"}, -2},
    {"an empty file", "", {}, 0},
    {"blank lines", "\n\n  \na;\n", {"     a; "}, -2},
    {"a failing statement stops the file", "a;\nfail x;\nb;\n", {"a; ", "fail x; "}, 5},
    {"END stops the file", "a;\nend;\nb;\n", {"a; ", "end; "}, -1},
    {"trailing blanks after the semicolon", "a;   \nb;\t\n", {"a;    ", "b;\t "}, -2},
    {"binary bytes", "\x01\x02\xff;\n", {"\x01\x02\xff; "}, -2},
};

TEST_F(StatementFileTest, Table) {
    for (const BatchCase& c : kCases) {
        // All cases share one SetUp, so the log and, at the end of the loop, the error text are
        // reset by hand.
        ran.clear();
        write("case.qrf", c.content);
        int status = q_batch("case.qrf");
        EXPECT_EQ(ran, c.statements) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(q_status, c.status) << c.name;
        // Checked for failing and ended files as well: however a file stops, the input stream must
        // be back at stdin with nothing left stacked.
        EXPECT_EQ(statement_files.sql, stdin) << c.name;
        EXPECT_EQ(statement_files.qsqlstk, nullptr) << c.name;
        q_clear_errinfo();
    }
}

TEST_F(StatementFileTest, FailureLeavesTheStatementHeadInErrinfo) {
    std::string long_statement = "fail " + std::string(100, 'z') + ";\n";
    write("fail.qrf", long_statement);
    EXPECT_EQ(q_batch("fail.qrf"), 5);
    EXPECT_EQ(qerrpos, 3);
    // The head is cut at 63 characters: "fail " and 58 of the 100 z's.
    EXPECT_EQ(std::string(qerrinfo), long_statement.substr(0, 63));
}

TEST_F(StatementFileTest, CapitalNameFoundUnderLowerCase) {
    write("lower.qrf", "a;\n");
    EXPECT_EQ(q_batch("LOWER.qrf"), -2);
    EXPECT_EQ(ran, Statements{"a; "});
}

TEST_F(StatementFileTest, MissingFile) {
    EXPECT_EQ(q_batch("absent.qrf"), 36);
    EXPECT_EQ(q_status, 36);
    EXPECT_EQ(statement_files.sql, stdin);
    EXPECT_TRUE(ran.empty());
}

// On Linux, fopen can open a directory for reading, so a successful open alone does not prove that
// the name is a statement file.
TEST_F(StatementFileTest, DirectoryIsNoStatementFile) {
    std::string sub = dir_ + "/folder.qrf";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    EXPECT_EQ(q_batch("folder.qrf"), 36);
    // This directory is not in files_, and leaving it would make the rmdir in TearDown fail.
    rmdir(sub.c_str());
}

TEST_F(StatementFileTest, PathRules) {
    write("p.qrf", "a;\n");
    // An absolute name is used as it is.
    session_state.qrfpath[0] = '\0';
    EXPECT_EQ(q_batch((dir_ + "/p.qrf").c_str()), -2);
    // qrfpath with a trailing slash gets no second one.
    std::snprintf(session_state.qrfpath, sizeof session_state.qrfpath, "%s/", dir_.c_str());
    EXPECT_EQ(q_batch("p.qrf"), -2);
    // Without qrfpath the engine's dictionary path is the prefix.
    session_state.qrfpath[0] = '\0';
    std::snprintf(db_global.dbdpath, sizeof db_global.dbdpath, "%s", dir_.c_str());
    EXPECT_EQ(q_batch("p.qrf"), -2);
    // With one directory per database, the first one is the prefix.
    std::snprintf(db_global.dbdpath, sizeof db_global.dbdpath, "%s;/nonexistent", dir_.c_str());
    EXPECT_EQ(q_batch("p.qrf"), -2);
    std::snprintf(db_global.dbdpath, sizeof db_global.dbdpath, "/nonexistent;%s", dir_.c_str());
    // Only the first entry is tried; the file exists under the second one and is still not found.
    EXPECT_EQ(q_batch("p.qrf"), 36);
    db_global.dbdpath[0] = '\0';
    // A prefix ending in ":" gets no slash.
    std::snprintf(session_state.qrfpath, sizeof session_state.qrfpath, "%s/sub:", dir_.c_str());
    // The name becomes "sub:p.qrf" inside the test directory, which does not exist until the next
    // write.
    EXPECT_EQ(q_batch("p.qrf"), 36);
    write("sub:p.qrf", "b;\n");
    EXPECT_EQ(q_batch("p.qrf"), -2);
    EXPECT_EQ(ran, (Statements{"a; ", "a; ", "a; ", "a; ", "b; "}));
}

TEST_F(StatementFileTest, NestedFilesRestoreTheOuterStream) {
    write("outer.qrf", "a;\nrun inner;\nb;\n");
    write("inner.qrf", "c\n;\nrun deepest;\nd;\n");
    write("deepest.qrf", "e;\n");
    // The result is the -2 of the last "b; ", not the -6 of the nested run before it.
    EXPECT_EQ(q_batch("outer.qrf"), -2);
    EXPECT_EQ(ran,
              (Statements{"a; ", "run inner; ", "c ; ", "run deepest; ", "e; ", "d; ", "b; "}));
    EXPECT_EQ(statement_files.qsqlstk, nullptr);
    EXPECT_EQ(statement_files.sql, stdin);
}

TEST_F(StatementFileTest, FailureInANestedFileStopsTheOuterOne) {
    write("outer.qrf", "a;\nrun inner;\nb;\n");
    write("inner.qrf", "fail;\nc;\n");
    EXPECT_EQ(q_batch("outer.qrf"), 5);
    EXPECT_EQ(ran, (Statements{"a; ", "run inner; ", "fail; "}));
    EXPECT_EQ(statement_files.qsqlstk, nullptr);
}

TEST_F(StatementFileTest, FileThatRunsItselfStopsAtTheNestingLimit) {
    write("self.qrf", "run self;\nafter;\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(q_batch("self.qrf"), 14);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message appears once, although the status 14 passes through every open level.
    EXPECT_EQ(err, std::string(kFileNestMessage) + "\n");
    // Every open level ran its first statement; the failure stopped each of them there.
    EXPECT_EQ(ran, Statements(kMaxStatementFileDepth, "run self; "));
    EXPECT_EQ(q_status, 14);
    EXPECT_EQ(statement_files.qsqlstk, nullptr);
    EXPECT_EQ(statement_files.sql, stdin);
    // The limit counts files open at once, not files run: the same file runs again afterwards.
    ran.clear();
    write("twice.qrf", "run leaf;\nrun leaf;\n");
    write("leaf.qrf", "x;\n");
    q_clear_errinfo();
    // The last statement is itself a run, hence -6. Each of the two runs logs itself and the "x; "
    // of the leaf, which makes four entries.
    EXPECT_EQ(q_batch("twice.qrf"), -6);
    EXPECT_EQ(ran.size(), 4u);
}

TEST_F(StatementFileTest, UnfinishedStatementTooLongEndsTheFile) {
    write("long.qrf", std::string(5000, 'q') + "\nx;\n");
    EXPECT_EQ(q_batch("long.qrf"), 0);
    EXPECT_TRUE(ran.empty());
}

TEST_F(StatementFileTest, ManyShortLinesUpToTheLimit) {
    // 4090 characters over many lines still form one statement.
    std::string content;
    for (int i = 0; i < 409; ++i) content += "123456789\n";
    content += ";\n";
    write("lines.qrf", content);
    EXPECT_EQ(q_batch("lines.qrf"), -2);
    ASSERT_EQ(ran.size(), 1u);
    // 409 lines of nine digits, each with a blank for its line break, give 4090; the semicolon and
    // its blank make 4092.
    EXPECT_EQ(ran[0].size(), 4092u);
}

TEST_F(StatementFileTest, EchoWritesEveryLineToTheOutput) {
    write("echo.qrf", "-- note\na\n;\n");
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    output_state.qinto = out;
    session_state.qecho = 1;
    EXPECT_EQ(q_batch("echo.qrf"), -2);
    output_state.qdev = kDevNone;  // no echo without an output device
    EXPECT_EQ(q_batch("echo.qrf"), -2);
    // A stream that was just written must be repositioned or flushed before it is read.
    std::rewind(out);
    char text[64] = "";
    std::size_t n = std::fread(text, 1, sizeof text - 1, out);
    text[n] = '\0';
    std::fclose(out);
    // One copy is 12 characters and the buffer holds 63, so an echo from the second call would
    // show up here.
    EXPECT_STREQ(text, "-- note\na\n;\n");
}

TEST_F(StatementFileTest, EmptyNameReadsStandardInput) {
    std::string path = dir_ + "/stdin.txt";
    files_.push_back(path);
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("a;\nb\n;\n", f);
    std::fclose(f);
    // freopen keeps the same stream object, so the later comparison with stdin still holds.
    ASSERT_NE(std::freopen(path.c_str(), "r", stdin), nullptr);
    EXPECT_EQ(q_batch(""), -2);
    EXPECT_EQ(ran, (Statements{"a; ", "b ; "}));
    EXPECT_EQ(statement_files.sql, stdin);
    // Moves stdin off the scratch file, which TearDown deletes.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
}

}  // namespace
