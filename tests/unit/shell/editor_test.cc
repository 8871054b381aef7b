// The statement editor driven through standard input, which each case points at a file holding
// the typed lines; prompts go to standard output and error reports to standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/query_status.h"
#include "shell/shell.h"

namespace {

// What one call of run gathers. Only the last result and the final status are kept, so a refusal
// followed by a completed statement shows in err but not in status.
struct EditorRun {
    std::vector<std::string> statements;  // each complete statement, in order
    int last = 0;                         // the non-zero result that ended the run
    int32_t status = 0;                   // q_status at the end
    std::string out;
    std::string err;
};

// The editor works on process-wide state and on the real stdin, so each test starts from a reset
// state and gives stdin back at its end.
class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_shell_state();
        q_status = 0;
        q_clear_errinfo();
        path_ = testing::TempDir() + "editor_input.txt";
    }
    // stdin still refers to the input file here; reopening it on /dev/null keeps later tests from
    // reading leftovers of this one.
    void TearDown() override {
        reset_shell_state();
        std::remove(path_.c_str());
        if (std::freopen("/dev/null", "r", stdin) == nullptr) ADD_FAILURE() << "cannot reset stdin";
    }

    // Feeds the input to getstmt as standard input and collects statements until a call returns
    // non-zero. It does not reset the shell state, so settings made by a test just before the call
    // hold, and a test that calls it twice resets in between.
    EditorRun run(const std::string& input) {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
        EXPECT_NE(std::freopen(path_.c_str(), "rb", stdin), nullptr);
        EditorRun r;
        // The same buffer is passed to every call and carries the current statement from one to
        // the next, so it must hold a valid string before the first.
        std::strcpy(shell_state.stmt, "\n");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The bound keeps an editor that never reports the end of its input from hanging the test;
        // last then stays 0, which the checks for -1 catch.
        for (int calls = 0; calls < 200; ++calls) {
            int got = getstmt(stdin, shell_state.stmt);
            // Checked after every call, also one that refused its input, since the editor writes
            // straight into the fixed buffer.
            EXPECT_LE(std::strlen(shell_state.stmt), static_cast<std::size_t>(kStmtLength + 2));
            if (got != 0) {
                r.last = got;
                break;
            }
            r.statements.push_back(shell_state.stmt);
        }
        // Read after the loop, so it is the status left by the last call, the one that met the end
        // of input or a quit.
        r.status = q_status;
        r.out = testing::internal::GetCapturedStdout();
        r.err = testing::internal::GetCapturedStderr();
        return r;
    }

    std::string path_;
};

using Statements = std::vector<std::string>;

// One row of the table. An empty out means that the output is not compared for that row.
struct EditorCase {
    const char* name;
    const char* input;
    Statements statements;
    const char* out;
};

// The number in a prompt is that of the statement being typed, and a plus marks a continuation
// line. Moving through the history leaves the number alone: after a, b and c, "-2" goes from 3 to
// 1 and "+" to 2, both under prompt 4, and ";" then runs b as statement 4. Each expected output
// ends with the prompt that the end of input answers.
const EditorCase kCases[] = {
    {"one statement", "select a;\n", {"select a;\n"}, "1 query> 2 query> "},
    {"continued on a second line",
     "select a\nfrom b;\n",
     {"select a\nfrom b;\n"},
     "1 query> 1+ query> 2 query> "},
    {"backslash continues and becomes a blank",
     "select a\\\nfrom b;\n",
     {"select a \nfrom b;\n"},
     "1 query> 1+ query> 2 query> "},
    {"empty line before any statement shows the prompt", "\n", {}, "1 query> 1 query> "},
    {"semicolon alone at the first prompt continues",
     ";\nselect x;\n",
     {"\nselect x;\n"},
     "1 query> 1+ query> 2 query> "},
    {"blank line reads again without a prompt", "   \na;\n", {"a;\n"}, "1 query> 2 query> "},
    {"statement text after a statement ends with the file",
     "select a\n",
     {},
     "1 query> 1+ query> "},
    {"history listing",
     "a;\nb;\n*\n",
     {"a;\n", "b;\n"},
     "1 query> 2 query> 3 query> 1 query> a;\n2 query> b;\n3 query> "},
    {"empty line shows the current statement",
     "a;\n\n",
     {"a;\n"},
     "1 query> 2 query> 1 query> a;\n2 query> "},
    {"empty line then ; runs it again",
     "a;\n\n;\n",
     {"a;\n", "a;\n"},
     "1 query> 2 query> 1 query> a;\n2 query> 3 query> "},
    {"retreat and run",
     "a;\nb;\n-\n;\n",
     {"a;\n", "b;\n", "a;\n"},
     "1 query> 2 query> 3 query> 1 query> a;\n3 query> 4 query> "},
    {"retreat is bounded by the oldest statement",
     "a;\n-5\n",
     {"a;\n"},
     "1 query> 2 query> 1 query> a;\n2 query> "},
    {"retreat at the first prompt changes nothing", "-\n", {}, "1 query> 1 query> "},
    {"retreat then advance",
     "a;\nb;\nc;\n-2\n+\n;\n",
     {"a;\n", "b;\n", "c;\n", "b;\n"},
     "1 query> 2 query> 3 query> 4 query> 1 query> a;\n4 query> 2 query> b;\n4 query> 5 query> "},
    {"advance past the newest stops at it",
     "a;\nb;\n-1\n+9\n",
     {"a;\n", "b;\n"},
     "1 query> 2 query> 3 query> 1 query> a;\n3 query> 2 query> b;\n3 query> "},
    {"select by number",
     "a;\nb;\nc;\n#2\n;\n",
     {"a;\n", "b;\n", "c;\n", "b;\n"},
     "1 query> 2 query> 3 query> 4 query> 2 query> b;\n4 query> 5 query> "},
    {"select a number never entered",
     "a;\n#7\n",
     {"a;\n"},
     "1 query> 2 query> 1 query> a;\n2 query> "},
    {"search and search again",
     "select a;\nshow b;\nselect c;\n@sel*\n@\n;\n",
     {"select a;\n", "show b;\n", "select c;\n", "select a;\n"},
     "1 query> 2 query> 3 query> 4 query> 3 query> select c;\n4 query> 1 query> select a;\n4 "
     "query> 5 query> "},
    {"search without a match", "a;\n@zz*\n", {"a;\n"}, "1 query> 2 query> 1 query> a;\n2 query> "},
    {"substitution then ;",
     "select a from t;\n/a/b/\n;\n",
     {"select a from t;\n", "select b from t;\n"},
     ""},
    {"substitution of every occurrence",
     "x a a a;\n/a/bb/g\n;\n",
     {"x a a a;\n", "x bb bb bb;\n"},
     ""},
    {"substitution without a closing slash inserts a newline",
     "sel a b;\n/a/zz\n;\n",
     {"sel a b;\n", "sel zz\n b;\n"},
     ""},
    {"substitution whose old text is missing",
     "sel a;\n/q/r/\n;\n",
     {"sel a;\n", "sel a;\n"},
     "1 query> 2 query> query> sel a\n2+ query> 3 query> "},
    {"semicolon line ends a pending statement",
     "select a\n;\n",
     {"select a\n;\n"},
     "1 query> 1+ query> 2 query> "},
    {"commands are text inside a statement",
     "select a\n*\n-\n;\n",
     {"select a\n*\n-\n;\n"},
     "1 query> 1+ query> 1+ query> 1+ query> 2 query> "},
    {"a line without a final newline", "a;", {"a;"}, "1 query> 2 query> "},
};

TEST_F(EditorTest, Table) {
    for (const EditorCase& c : kCases) {
        // SetUp runs once for the whole table, so without this a row would start with the history
        // and statement number of the row before.
        reset_shell_state();
        EditorRun r = run(c.input);
        EXPECT_EQ(r.statements, c.statements) << c.name;
        // -1 is the result at the end of standard input, also when an unfinished statement is
        // still pending.
        EXPECT_EQ(r.last, -1) << c.name;
        if (c.out[0] != '\0') {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// The edited text is shown without its semicolon and becomes a pending statement, hence the "2+"
// prompt. The ";" line then completes it as statement 2, and the next prompt is 3.
TEST_F(EditorTest, SubstitutionEchoesTheEditedStatement) {
    EditorRun r = run("select a from t;\n/a/b/\n;\n");
    EXPECT_EQ(r.out, "1 query> 2 query> query> select b from t\n2+ query> 3 query> ");
}

// Asking for help is no statement, so the prompt keeps number 1 afterwards.
TEST_F(EditorTest, HelpLines) {
    EditorRun r = run("?\n");
    EXPECT_EQ(r.out,
              "1 query> Kestrune Interface Commands:\n"
              "!os cmd      = execute specified OS command\n"
              "<return>     = display current statement\n"
              "?            = display list of commands\n"
              ";            = execute current command\n"
              "*            = display statement history stack\n"
              "-[n]         = retreat current statement n (default 1) lines\n"
              "+[n]         = advance current statement n (default 1) lines\n"
              "#n           = make statement number n current\n"
              "@[pattern]   = search down for matching stmt (default is last pattern\n"
              "/old/new/[g] = substitute 'new' for 'old' in current statement\n"
              "               specify 'g' to replace all occurrences\n"
              "1 query> ");
}

// A command that succeeds adds just a line break before the next prompt; a non-zero exit status is
// reported on standard output, not standard error. Neither uses up a statement number.
TEST_F(EditorTest, ShellCommand) {
    EditorRun ok = run("!true\n");
    EXPECT_EQ(ok.out, "1 query> \n1 query> ");
    reset_shell_state();
    EditorRun failed = run("!exit 3\n");
    EXPECT_EQ(failed.out, "1 query> *** system call failed\n1 query> ");
}

struct RefusalCase {
    const char* name;
    const char* input;
    int32_t status;
    const char* err;
};

// The caret line counts the three leading dots: in "//x/" it stands at column 5, which is offset 2
// of the line, and in "/abc" at column 7, which is offset 4, just past the text. A lone slash gets
// neither dots nor caret.
const RefusalCase kRefusals[] = {
    {"empty old text", "//x/\n", 1, "...//x/ ...\n     ^\n*** error: unexpected symbol\n"},
    {"slash alone", "/\n", 1, "/\n\n*** error: unexpected symbol\n"},
    {"no second slash", "/abc\n", 1, ".../abc ...\n       ^\n*** error: unexpected symbol\n"},
};

TEST_F(EditorTest, RefusedSubstitutions) {
    for (const RefusalCase& c : kRefusals) {
        reset_shell_state();
        EditorRun r = run(c.input);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        // After a refusal the editor asks for a continuation of the same statement, although
        // nothing has been typed into it yet.
        EXPECT_EQ(r.out, "1 query> 1+ query> ") << c.name;
        EXPECT_TRUE(r.statements.empty()) << c.name;
    }
}

// A line starting with a slash is taken as a substitution even inside a statement, where "*" and
// "-" are plain text. Its refusal adds nothing to the pending text, so the two good lines join
// directly.
TEST_F(EditorTest, RefusedLineKeepsThePendingText) {
    EditorRun r = run("select a\n//\nfrom b;\n");
    ASSERT_EQ(r.statements.size(), 1u);
    EXPECT_EQ(r.statements[0], "select a\nfrom b;\n");
    EXPECT_EQ(r.out, "1 query> 1+ query> 1+ query> 2 query> ");
    EXPECT_EQ(r.status, 0);  // the statement completed after the refusal
}

TEST_F(EditorTest, SubstitutionTooLongKeepsTheStatement) {
    std::string text(4000, 'a');
    // The statement is 1 + 4000 + 1 characters and a newline, 4003 in all. Replacing the one x by
    // 120 characters would make it 4122, past the limit of 4096.
    std::string input = "x" + text + ";\n/x/" + std::string(120, 'y') + "/\n";
    EditorRun r = run(input);
    ASSERT_EQ(r.statements.size(), 1u);
    EXPECT_EQ(r.status, 41);
    EXPECT_NE(r.err.find("*** error: query string too long"), std::string::npos);
    EXPECT_EQ(std::string(shell_state.stmt), "x" + text + ";\n");  // the former text stays
}

TEST_F(EditorTest, StatementLongerThanTheLimitIsRefusedPieceByPiece) {
    // 26 pieces of 160 characters would pass 4096: the 26th is refused, the rest is kept.
    std::string line(26 * 160, 'b');
    EditorRun r = run(line + "\n");
    EXPECT_TRUE(r.statements.empty());
    EXPECT_EQ(r.status, 41);
    EXPECT_NE(r.err.find("*** error: query string too long"), std::string::npos);
    // The refusal did not end the run: reading went on to the end of the input.
    EXPECT_EQ(r.last, -1);
}

// The line is longer than one input piece, so this checks that the joins add no line break or
// blank and lose no character.
TEST_F(EditorTest, LongLineWithinTheLimitIsJoined) {
    std::string line = "select " + std::string(1000, 'c') + ";";
    EditorRun r = run(line + "\n");
    ASSERT_EQ(r.statements.size(), 1u);
    EXPECT_EQ(r.statements[0], line + "\n");
}

TEST_F(EditorTest, SelectingAStatementThatLeftTheHistory) {
    // With room for two statements, the third pushes out the first. Asking for number 1 then shows
    // the current statement, c, just as a number never entered does.
    shell_state.max_stmts = 2;
    EditorRun r = run("a;\nb;\nc;\n#1\n");
    EXPECT_EQ(r.out, "1 query> 2 query> 3 query> 4 query> 3 query> c;\n4 query> ");
}

TEST_F(EditorTest, HistoryDepthBelowOneIsOne) {
    // The editor raises the depth of 0 to 1, so the history always holds the newest statement: the
    // listing shows b alone, and "-" has nothing older to move to.
    shell_state.max_stmts = 0;
    EditorRun r = run("a;\nb;\n*\n-\n");
    EXPECT_EQ(r.statements.size(), 2u);
    EXPECT_EQ(shell_state.max_stmts, 1);
    EXPECT_EQ(r.out, "1 query> 2 query> 3 query> 2 query> b;\n3 query> 2 query> b;\n3 query> ");
}

TEST_F(EditorTest, BinaryBytesAreText) {
    // The lengths are given explicitly because the second line holds a zero byte, at which a plain
    // literal would end. Only the first line's statement is compared; the second just has to be
    // read without harm.
    std::string input("\x01\xff\x7f;\n", 5);
    input += std::string("ab\0cd;\n", 7);
    EditorRun r = run(input);
    ASSERT_GE(r.statements.size(), 1u);
    EXPECT_EQ(r.statements[0], "\x01\xff\x7f;\n");
}

TEST_F(EditorTest, OtherStreamHasNoPromptsAndIsClosed) {
    char text[] = "select a\nfrom b;\n";
    // The size leaves out the terminating zero, so the stream ends right after the last newline.
    // The test does not close the stream, because getstmt does so at its end.
    std::FILE* stream = fmemopen(text, std::strlen(text), "r");
    ASSERT_NE(stream, nullptr);
    std::strcpy(shell_state.stmt, "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(getstmt(stream, shell_state.stmt), 0);
    EXPECT_STREQ(shell_state.stmt, "select a\nfrom b;\n");
    // On a stream other than standard input the end gives 1, not the -1 seen elsewhere.
    EXPECT_EQ(getstmt(stream, shell_state.stmt), 1);  // the stream has been closed
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(EditorTest, InterruptAtTheEndOfInput) {
    // With this flag set, the end of input counts as an interrupt: the result is 2 instead of -1,
    // and a line break follows the prompt.
    session_state.qbreak = 1;
    EditorRun r = run("");
    EXPECT_EQ(r.last, 2);
    EXPECT_EQ(r.out, "1 query> \n");
}

// The setting replaces only the text; the statement number and the continuation plus are still put
// in front of it.
TEST_F(EditorTest, PromptFollowsTheSetting) {
    std::strcpy(session_state.qprompt, "db> ");
    EditorRun r = run("a\n;\n");
    EXPECT_EQ(r.out, "1 db> 1+ db> 2 db> ");
}

}  // namespace

// A line reader in place of standard input, as the terminal's line editor installs it: each
// call gets the prompt it is to show and hands back the next scripted line, or an interrupt.
struct ScriptedReader {
    // The members are static because read gets no object to work on. They outlast a run, so the
    // script must be loaded anew before each one.
    static inline std::vector<std::string> lines;  // "" = an interrupt, then the next line
    static inline std::vector<std::string> prompts;
    static inline std::size_t next = 0;
    static int read(const char* prompt, std::string& line) {
        // Recorded before the check for the end, so the list also holds the prompt that the end
        // answers: one more than the lines read.
        prompts.push_back(prompt);
        if (next >= lines.size()) return kLineEnd;
        line = lines[next++];
        // An empty string can stand for an interrupt because an empty typed line still arrives as
        // a newline.
        return line.empty() ? kLineInterrupted : kLineRead;
    }
};

class LineReaderTest : public EditorTest {
  protected:
    // The input file is left empty, so every line a test sees must have come through the installed
    // reader.
    EditorRun read_lines(const std::vector<std::string>& lines) {
        ScriptedReader::lines = lines;
        ScriptedReader::prompts.clear();
        ScriptedReader::next = 0;
        editor_state.line_reader = ScriptedReader::read;
        return run("");
    }
};

// The listing keeps prompt 2, and ";" then runs the statement again as number 2. Four lines thus
// need five prompts, the last one answered by the end.
TEST_F(LineReaderTest, PromptsGoToTheReaderAndLinesThroughTheStatementEditor) {
    const EditorRun r = read_lines({"select a\n", "from b;\n", "*\n", ";\n"});
    EXPECT_EQ(r.statements, (Statements{"select a\nfrom b;\n", "select a\nfrom b;\n"}));
    // The prompts are shown by the reader, never printed; what the commands list is printed.
    EXPECT_EQ(ScriptedReader::prompts,
              (std::vector<std::string>{"1 query> ", "1+ query> ", "2 query> ", "2 query> ",
                                        "3 query> "}));
    EXPECT_EQ(r.out, "1 query> select a\nfrom b;\n");
    EXPECT_EQ(r.last, -1);
}

// The line has 309 characters and must come back as one statement, newline included.
TEST_F(LineReaderTest, ALongLineIsHandedOutInPiecesWithoutAPromptBetween) {
    const std::string long_line = "select " + std::string(300, 'x') + ";\n";
    const EditorRun r = read_lines({long_line});
    EXPECT_EQ(r.statements, (Statements{long_line}));
    // Two more pieces of the same line need no read: only the first prompt and the next one.
    EXPECT_EQ(ScriptedReader::prompts.size(), 2u);
    EXPECT_EQ(ScriptedReader::prompts.front(), "1 query> ");
}

// The first interrupt drops "select b" at prompt "2+", so the empty line and ";" act on "select
// a;" and run it as statement 2. The second drops "select" at "3+", and "select c;" becomes
// statement 3 with no trace of it.
TEST_F(LineReaderTest, AnInterruptDiscardsThePendingStatementAndKeepsTheCurrentOne) {
    const EditorRun r =
        read_lines({"select a;\n", "select b\n", "", "\n", ";\n", "select", "", "select c;\n"});
    EXPECT_EQ(r.statements, (Statements{"select a;\n", "select a;\n", "select c;\n"}));
    // After each interrupt the prompt of the same statement comes again, never a continuation.
    EXPECT_EQ(
        ScriptedReader::prompts,
        (std::vector<std::string>{"1 query> ", "2 query> ", "2+ query> ", "2 query> ", "2 query> ",
                                  "3 query> ", "3+ query> ", "3 query> ", "4 query> "}));
    EXPECT_EQ(r.status, 0);
}

namespace {

// The word counts in either case and with blanks or tabs around it, but only as the first line of
// a statement. Text after it is not read as a statement, because the result ends the run at once.
TEST_F(EditorTest, QuitAndExitAloneOnALineEndTheProgram) {
    struct QuitCase {
        const char* input;
        Statements statements;
        int last;
    };
    const QuitCase cases[] = {
        {"quit\nselect a;\n", {}, kGetstmtQuit},
        {"  EXIT \t\nselect a;\n", {}, kGetstmtQuit},
        {"select a;\nexit\n", {"select a;\n"}, kGetstmtQuit},
        {"\\q\nselect a;\n", {}, kGetstmtQuit},
        // Inside a statement, or with more on the line, the words are statement text.
        {"select a\nquit;\n", {"select a\nquit;\n"}, -1},
        {"quit now;\n", {"quit now;\n"}, -1},
        {"quit;\n", {"quit;\n"}, -1},
    };
    for (const QuitCase& c : cases) {
        reset_shell_state();
        EditorRun r = run(c.input);
        EXPECT_EQ(r.statements, c.statements) << c.input;
        EXPECT_EQ(r.last, c.last) << c.input;
    }
}

TEST_F(EditorTest, ALineTooLongIsRefusedOnceAndItsStatementDropped) {
    // The piece that passes 4096 characters is refused, the rest of its line skipped, and the
    // statement being typed dropped: the statement before it is current again.
    std::string line = "select " + std::string(5000, 'x') + ";";
    EditorRun r = run("select a;\n" + line + "\n\n;\n");
    ASSERT_EQ(r.statements.size(), 2u);
    EXPECT_EQ(r.statements[0], "select a;\n");
    EXPECT_EQ(r.statements[1], "select a;\n");  // the empty line and ";" re-run the former one
    // Counts the occurrences by searching on from one past each hit; an error for every further
    // piece of the same line would raise the count above 1.
    std::size_t errors = 0;
    for (std::size_t at = r.err.find("query string too long"); at != std::string::npos;
         at = r.err.find("query string too long", at + 1))
        ++errors;
    EXPECT_EQ(errors, 1u);
}

// A backslash at the start of a statement introduces a command, while at the end of a line it
// continues the text. An unknown command is reported and leaves nothing pending: the prompt stays
// "1", not "1+" as after a refused substitution.
TEST_F(EditorTest, ABackslashLineIsACommandNotStatementText) {
    EditorRun r = run("\\x\nselect a;\n");
    ASSERT_EQ(r.statements.size(), 1u);
    EXPECT_EQ(r.statements[0], "select a;\n");
    EXPECT_NE(r.err.find("*** error: invalid command \\x"), std::string::npos);
    EXPECT_EQ(r.out, "1 query> 1 query> 2 query> ");
}

}  // namespace
