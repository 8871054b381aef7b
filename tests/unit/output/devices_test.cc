// Output devices and pages: paging and page headers on the terminal and on files, the page
// prompt and its answers, interrupts, break spacing, the ASCII and DIF layouts, finishing and
// closing streams, printer pipes, and the page-number substitution of header lines.
#include "output/devices.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/catalogue.h"
#include "base/qerrmsg.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "driver/query_reset.h"
#include "fixtures/output_capture.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "shell/shell.h"

namespace {

const std::string kPrompt = kPagePrompt;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string row_name(int i) {
    return "row " + std::to_string(i);
}

class DevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_query_side();
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        // The stream under test is the default stream, as for a SET OUTPUT device.
        output_state.qinto = output_state.qinto_def = out_;
        set_answers("");
    }
    void TearDown() override {
        reset_query_side();
        if (out_ != nullptr) std::fclose(out_);
        if (answers_ != nullptr) std::fclose(answers_);
        qquery.qcol_count = 0;
        qcatalog.qcol_list = saved_columns_;
    }

    // What the page prompt reads: the bytes of text, then the end of input.
    void set_answers(const std::string& text) {
        if (answers_ != nullptr) std::fclose(answers_);
        answers_text_ = text;
        answers_ = answers_text_.empty()
                       ? std::fopen("/dev/null", "r")
                       : fmemopen(answers_text_.data(), answers_text_.size(), "r");
        ASSERT_NE(answers_, nullptr);
        device_state.prompt_input = answers_;
    }

    void device(int32_t dev, int32_t length, int32_t width) {
        output_state.qdev = output_state.qdev_def = dev;
        output_state.qlength = length;
        output_state.qwidth = width;
    }

    void listing_headers(const char* page_text, const char* heading) {
        qsetpagtxt(page_text);
        qsetline(output_texts.qhdrtxt, heading);
        output_texts.qhdrlines = 1;
    }

    // Writes rows 1..count; returns the number written before qoutput asked to stop.
    int write_rows(int count) {
        for (int i = 1; i <= count; ++i) {
            qsetline(output_texts.qrowtxt, row_name(i).c_str());
            if (qoutput(kOpRow) == 0) return i - 1;
        }
        return count;
    }

    std::string output() { return stream_text(out_); }

    std::FILE* out_ = nullptr;
    std::FILE* answers_ = nullptr;
    std::string answers_text_;
    SelectColumn* saved_columns_ = qcatalog.qcol_list;
};

std::string rows(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += row_name(i) + "\n";
    return s;
}

TEST_F(DevicesTest, TerminalScreensHoldHeadersAndRowsWithThePromptOnTheLastLine) {
    device(kDevTerminal, 24, 80);
    listing_headers("PAGE %-3d OF TEST LISTING", "HEADING");
    set_answers("\n\n");
    qoutinit();
    EXPECT_EQ(write_rows(45), 45);
    qoutfini();
    const std::string expected = "PAGE 1   OF TEST LISTING\nHEADING\n" + rows(1, 21) + kPrompt +
                                 "PAGE 2   OF TEST LISTING\nHEADING\n" + rows(22, 42) + kPrompt +
                                 "PAGE 3   OF TEST LISTING\nHEADING\n" + rows(43, 45);
    EXPECT_EQ(output(), expected);
    EXPECT_EQ(device_state.page, 3);
}

TEST_F(DevicesTest, PromptAnswers) {
    struct Case {
        const char* answer;
        bool goes_on;
        const char* after_prompt;  // written right after the prompt
    };
    const Case cases[] = {
        {"\n", true, "PAGE 2"},
        {"q\n", false, ""},
        {"Q\n", false, ""},
        {"xq\n", false, ""},  // the last character before the newline decides
        {"q \n", true, "PAGE 2"},
        {"qx\n", true, "PAGE 2"},
        {"", false, "\n"},   // end of input ends the listing on a fresh line
        {"q", false, "\n"},  // no newline before the end: the input ended
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        device(kDevTerminal, 5, 80);
        listing_headers("PAGE %-3d", "H");
        set_answers(c.answer);
        qoutinit();
        // A screen of 5 holds the two header lines and two rows, then the prompt.
        EXPECT_EQ(write_rows(3), c.goes_on ? 3 : 2);
        const std::string text = output();
        const std::string first = "PAGE 1  \nH\n" + rows(1, 2) + kPrompt;
        ASSERT_EQ(text.substr(0, first.size()), first);
        const std::string rest = text.substr(first.size());
        if (c.goes_on) {
            EXPECT_EQ(rest, "PAGE 2  \nH\nrow 3\n");
        } else {
            EXPECT_EQ(rest, c.after_prompt);
        }
    }
}

TEST_F(DevicesTest, InterruptPendingAtThePageEndStopsWithANewline) {
    device(kDevTerminal, 5, 80);
    listing_headers("PAGE %-3d", "H");
    set_answers("\n\n");
    qoutinit();
    ASSERT_EQ(write_rows(2), 2);
    session_state.qbreak = 1;
    qsetline(output_texts.qrowtxt, "row 3");
    EXPECT_EQ(qoutput(kOpRow), 0);
    EXPECT_EQ(output(), "PAGE 1  \nH\n" + rows(1, 2) + kPrompt + "\n");
    // The answers were not read: the interrupt ended the wait before any input was taken.
    EXPECT_EQ(std::fgetc(answers_), '\n');
}

void count_interrupt(int) {
    session_state.qbreak = 1;
}

TEST_F(DevicesTest, InterruptEndsAWaitingPrompt) {
    // The handler is installed the way signal() installs it: reads restart after it runs, so the
    // prompt must turn that off while it waits or the interrupt would go unnoticed.
    struct sigaction action {};
    action.sa_handler = count_interrupt;
    action.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGINT, &action, &previous), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    device_state.prompt_input = in;
    device(kDevTerminal, 3, 80);
    listing_headers("P %d", "H");
    qoutinit();
    ASSERT_EQ(write_rows(1), 1);

    const pthread_t main_thread = pthread_self();
    std::atomic<bool> returned{false};
    std::atomic<bool> rescued{false};
    std::thread interrupter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(main_thread, SIGINT);
        // Guard against a hang: after a long wait, unblock the read with a newline.
        for (int i = 0; i < 500 && !returned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!returned) {
            rescued = true;
            (void)!write(fds[1], "\n", 1);
        }
    });
    qsetline(output_texts.qrowtxt, "row 2");
    const int result = qoutput(kOpRow);
    returned = true;
    interrupter.join();
    EXPECT_FALSE(rescued) << "the interrupt did not end the wait";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(session_state.qbreak, 1);
    EXPECT_EQ(output(), "P 1\nH\nrow 1\n" + kPrompt + "\n");
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_NE(after.sa_flags & SA_RESTART, 0) << "the handler's restart behaviour is put back";
    ASSERT_EQ(sigaction(SIGINT, &previous, nullptr), 0);
    std::fclose(in);
    close(fds[1]);
}

std::string lock_trace;
void release_for_test() {
    lock_trace += "release;";
}
void retake_for_test() {
    lock_trace += "retake;";
}

TEST_F(DevicesTest, ReadLocksAreReleasedWhileThePromptWaits) {
    lock_trace.clear();
    device_state.release_locks = release_for_test;
    device_state.retake_locks = retake_for_test;
    device(kDevTerminal, 4, 80);
    listing_headers("P %d", "H");
    set_answers("\nq\n");
    qoutinit();
    EXPECT_EQ(write_rows(10), 2);  // one row a screen; quit at the second prompt
    EXPECT_EQ(lock_trace, "release;retake;release;retake;");
    // The answers were read between release and retake: both lines are used up.
    EXPECT_EQ(std::fgetc(answers_), EOF);
}

TEST_F(DevicesTest, FilePagesEndWithOneFormFeedEach) {
    for (const int32_t dev : {kDevFile, kDevPrinter}) {
        SCOPED_TRACE(dev);
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        device(dev, 5, 80);
        listing_headers("PAGE %-3d", "H");
        qoutinit();
        EXPECT_EQ(write_rows(7), 7);
        qoutfini();
        // A page of 5: header, heading and three rows; no prompt and nothing before page 1.
        EXPECT_EQ(output(), "PAGE 1  \nH\n" + rows(1, 3) + "\f" + "PAGE 2  \nH\n" + rows(4, 6) +
                                "\f" + "PAGE 3  \nH\n" + rows(7, 7) + "\f");
    }
}

TEST_F(DevicesTest, EmptyListingOnAFileWritesNothing) {
    device(kDevFile, 5, 80);
    listing_headers("PAGE %-3d", "H");
    qoutinit();
    qoutfini();
    EXPECT_EQ(output(), "");
}

TEST_F(DevicesTest, WithoutPageLengthNoHeadersAndLinesCutToTheWidth) {
    struct Case {
        int32_t width;
        std::size_t kept;
    };
    const std::string text(100, 'x');
    for (const Case c : {Case{80, 79}, Case{0, 100}, Case{1, 0}, Case{101, 100}, Case{-5, 100}}) {
        SCOPED_TRACE(c.width);
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        device(kDevTerminal, 0, c.width);
        listing_headers("PAGE %-3d", "H");
        qoutinit();
        for (int i = 0; i < 30; ++i) {
            qsetline(output_texts.qrowtxt, text.c_str());
            ASSERT_EQ(qoutput(kOpRow), 1);
        }
        qoutfini();
        std::string expected;
        for (int i = 0; i < 30; ++i) expected += std::string(c.kept, 'x') + "\n";
        EXPECT_EQ(output(), expected);
    }
}

TEST_F(DevicesTest, MultiLineHeaderSubstitutesOnlyTheMarker) {
    char first[] = "100% done              PAGE %-4d";
    char second[] = "   second %d line";
    char* lines[] = {first, second};
    output_texts.qhdrlines = 2;
    output_texts.qpagehdr = lines;
    output_texts.qpagmark = static_cast<int32_t>(std::strstr(first, "PAGE") - first) + 5;
    qsetline(output_texts.qhdrtxt, "COL");
    device(kDevFile, 5, 80);
    qoutinit();
    EXPECT_EQ(write_rows(3), 3);
    EXPECT_EQ(output(), "100% done              PAGE 1   \n   second %d line\nCOL\n" + rows(1, 2) +
                            "\f" + "100% done              PAGE 2   \n   second %d line\nCOL\n" +
                            rows(3, 3));
}

TEST_F(DevicesTest, UnderlineAndOtherCodes) {
    device(kDevTerminal, 0, 10);
    qsetline(output_texts.qbrktxt, "------------");
    qoutinit();
    EXPECT_EQ(qoutput(kOpUnderline), 1);
    EXPECT_EQ(qoutput('z'), 1);
    EXPECT_EQ(qoutput(0), 1);
    EXPECT_EQ(output(), "---------\n");
}

struct BreakFixture {
    BreakCalc pending{};
    BreakCalc calcs{};
    BreakFixture(int16_t skip, int16_t pages, char func) {
        pending.skip = skip;
        pending.pages = pages;
        calcs.func = func;
        output_texts.qcurbrk = &pending;
        qquery.qcol_calcs = &calcs;
    }
    ~BreakFixture() {
        output_texts.qcurbrk = nullptr;
        qquery.qcol_calcs = nullptr;
    }
};

TEST_F(DevicesTest, BreakSkipCountsTheEmptyBreakLine) {
    struct Case {
        int16_t skip;
        char func;
        int blank_lines;
    };
    const Case cases[] = {
        {2, 0, 1}, {2, kCalcSum, 2}, {1, 0, 0}, {1, kCalcCount, 1}, {0, kCalcSum, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "skip " << c.skip << " func " << static_cast<int>(c.func));
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        device(kDevFile, 0, 80);
        qoutinit();
        BreakFixture brk(c.skip, 0, c.func);
        qsetline(output_texts.qrowtxt, "total");
        ASSERT_EQ(qoutput(kOpRow), 1);
        EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
        EXPECT_EQ(output(), "total\n" + std::string(static_cast<std::size_t>(c.blank_lines), '\n'));
    }
}

TEST_F(DevicesTest, BreakWithoutCalculationRecordSkipsOneLineFewer) {
    device(kDevFile, 0, 80);
    qoutinit();
    BreakCalc pending{};
    pending.skip = 3;
    output_texts.qcurbrk = &pending;
    qquery.qcol_calcs = nullptr;
    EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
    EXPECT_EQ(output(), "\n\n");
    output_texts.qcurbrk = nullptr;
}

TEST_F(DevicesTest, BreakPageCountOnAPrinterEjectsWithoutHeadersAfterTheFirst) {
    device(kDevPrinter, 20, 80);
    listing_headers("PAGE %-3d", "H");
    qoutinit();
    ASSERT_EQ(write_rows(2), 2);
    {
        BreakFixture brk(0, 3, kCalcSum);
        EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
    }
    qsetline(output_texts.qrowtxt, "after");
    ASSERT_EQ(qoutput(kOpRow), 1);
    EXPECT_EQ(output(), "PAGE 1  \nH\n" + rows(1, 2) + "\fPAGE 2  \nH\n\f\fafter\n");
    EXPECT_EQ(device_state.page, 4);
}

TEST_F(DevicesTest, BreakPageCountOnTheTerminalPromptsForEachPage) {
    device(kDevTerminal, 6, 80);
    listing_headers("P %d", "H");
    set_answers("\n\n\n");
    qoutinit();
    ASSERT_EQ(write_rows(1), 1);
    {
        BreakFixture brk(0, 2, kCalcSum);
        EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
    }
    // Page 1 counts one more line, so one filler line fewer: header, heading, row 1 and two
    // fillers, the prompt on screen line 6. The second page: the headers and three fillers.
    EXPECT_EQ(output(), "P 1\nH\nrow 1\n\n\n" + kPrompt + "P 2\nH\n\n\n\n" + kPrompt);
}

TEST_F(DevicesTest, QuitDuringBreakPagesStops) {
    device(kDevTerminal, 6, 80);
    listing_headers("P %d", "H");
    set_answers("\nq\n");
    qoutinit();
    ASSERT_EQ(write_rows(1), 1);
    BreakFixture brk(0, 3, kCalcSum);
    EXPECT_EQ(qoutput(kOpBreakSpacing), 0);
}

TEST_F(DevicesTest, AsciiFileHasNoPagesHeadersOrSpacing) {
    device(kDevAscii, 0, 0);
    listing_headers("PAGE %-3d", "H");
    qsetline(output_texts.qbrktxt, "----");
    qoutinit();
    BreakFixture brk(2, 1, kCalcSum);
    qsetline(output_texts.qrowtxt, "\"abc\",12");
    ASSERT_EQ(qoutput(kOpRow), 1);
    EXPECT_EQ(qoutput(kOpUnderline), 1);
    EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
    ASSERT_EQ(qoutput(kOpRow), 1);
    // Even a page length given for the statement does not make pages.
    output_state.qlength = 1;
    ASSERT_EQ(qoutput(kOpRow), 1);
    qoutfini();
    EXPECT_EQ(output(), "\"abc\",12\n\"abc\",12\n\"abc\",12\n");
}

TEST_F(DevicesTest, DifFileOfTwoColumnsAndThreeRows) {
    SelectColumn columns[2]{};
    char name[] = "name";
    char amount[] = "amount";
    columns[0].heading = name;
    columns[1].heading = amount;
    qcatalog.qcol_list = columns;
    qquery.qcol_count = 2;
    struct Case {
        const char* title;
        const char* shown;
    };
    for (const Case c :
         {Case{"", "Kestrune Results"}, Case{"Sales/by region", "Sales"}, Case{"100%", "100%"}}) {
        SCOPED_TRACE(c.title);
        std::rewind(out_);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        device(kDevDif, 0, 0);
        std::snprintf(output_state.qtitle_hdr, sizeof output_state.qtitle_hdr, "%s", c.title);
        BreakFixture brk(2, 1, kCalcSum);
        qoutinit();
        const char* items[] = {"1,0\n\"abc\"\n0,12\nV\n", "1,0\n\"de\"\n0,3\nV\n",
                               "1,0\n\"\"\n0,\nV\n"};
        for (const char* item : items) {
            qsetline(output_texts.qrowtxt, item);
            ASSERT_EQ(qoutput(kOpRow), 1);
            EXPECT_EQ(qoutput(kOpUnderline), 1);
            EXPECT_EQ(qoutput(kOpBreakSpacing), 1);
        }
        qoutfini();
        const std::string expected = std::string("TABLE\n0,1\n\"") + c.shown +
                                     "\"\n"
                                     "VECTORS\n0,2\n\"\"\n"
                                     "TUPLES\n0, 3      \n\"\"\n"
                                     "LABEL\n0,0\n\"name\"\n"
                                     "LABEL\n1,0\n\"amount\"\n"
                                     "DATA\n0,0\n\"\"\n"
                                     "-1,0\nBOT\n1,0\n\"abc\"\n0,12\nV\n"
                                     "-1,0\nBOT\n1,0\n\"de\"\n0,3\nV\n"
                                     "-1,0\nBOT\n1,0\n\"\"\n0,\nV\n"
                                     "-1,0\nEOD\n\x1a";
        EXPECT_EQ(output(), expected);
        // The stream is left at its end: more output would follow the trailer.
        EXPECT_EQ(std::ftell(out_), static_cast<long>(expected.size()));
    }
}

TEST_F(DevicesTest, DifWithoutRowsCountsZero) {
    qcatalog.qcol_list = nullptr;
    qquery.qcol_count = 0;
    device(kDevDif, 0, 0);
    qoutinit();
    qoutfini();
    EXPECT_EQ(output(),
              "TABLE\n0,1\n\"Kestrune Results\"\nVECTORS\n0,0\n\"\"\nTUPLES\n0, 0      \n\"\"\n"
              "DATA\n0,0\n\"\"\n-1,0\nEOD\n\x1a");
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/devices_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            const std::string command = "rm -rf '" + path_ + "'";
            (void)!std::system(command.c_str());
        }
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST_F(DevicesTest, PerStatementStreamIsClosedAndTheDefaultsComeBack) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/out.txt";
    std::FILE* stream = std::fopen(path.c_str(), "w+");
    ASSERT_NE(stream, nullptr);
    output_state.qdev_def = kDevTerminal;
    output_state.qinto = stream;
    output_state.qdev = kDevFile;
    output_state.qlength = 4;
    listing_headers("PAGE %-3d", "H");
    qoutinit();
    EXPECT_EQ(write_rows(1), 1);
    qoutfini();
    EXPECT_EQ(output_state.qinto, out_);
    EXPECT_EQ(output_state.qdev, kDevTerminal);
    EXPECT_EQ(read_file(path), "PAGE 1  \nH\nrow 1\n\f");

    // The default stream itself is only flushed, never closed.
    output_state.qdev = kDevFile;
    qoutclose();
    EXPECT_EQ(output_state.qinto, out_);
    EXPECT_NE(std::fputs("still open", out_), EOF);
    // Standard output is only flushed and stays current.
    output_state.qinto = stdout;
    output_state.qdev = kDevTerminal;
    qoutclose();
    EXPECT_EQ(output_state.qinto, stdout);
    // Without a stream nothing happens.
    output_state.qinto = nullptr;
    output_state.qdev = kDevNone;
    qoutclose();
    qoutinit();
    qoutfini();
    EXPECT_EQ(output_state.qinto, nullptr);
}

TEST_F(DevicesTest, PrinterPipeRunsTheCommandLineThroughTheShell) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string script = dir.path() + "/printer";
    const std::string printed = dir.path() + "/printed";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\nexec /bin/cat > '" << printed << "'\n";
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    std::FILE* pipe = qprinter_open(script.c_str());
    ASSERT_NE(pipe, nullptr);
    output_state.qinto = pipe;
    output_state.qdev = kDevPrinter;
    output_state.qlength = 4;
    listing_headers("PAGE %-3d", "H");
    qoutinit();
    EXPECT_EQ(write_rows(3), 3);
    qoutfini();  // closes the pipe and waits for the program
    EXPECT_TRUE(device_state.printers.empty());
    EXPECT_EQ(output_state.qinto, out_);
    EXPECT_EQ(read_file(printed), "PAGE 1  \nH\nrow 1\nrow 2\n\fPAGE 2  \nH\nrow 3\n\f");

    // A redirection and a pipeline of the command line are the shell's.
    const std::string copy = dir.path() + "/copy";
    const std::string upper = dir.path() + "/upper";
    const std::string line = "tr a-z A-Z | tee '" + copy + "' > '" + upper + "'";
    pipe = qprinter_open(line.c_str());
    ASSERT_NE(pipe, nullptr);
    std::fputs("page one\n", pipe);
    EXPECT_EQ(qprinter_close(pipe), 0);
    EXPECT_EQ(read_file(upper), "PAGE ONE\n");
    EXPECT_EQ(read_file(copy), "PAGE ONE\n");

    // A program the shell cannot find ends with its status 127; nothing at all cannot start.
    pipe = qprinter_open("no_such_printer_program_here 2>/dev/null");
    ASSERT_NE(pipe, nullptr);
    const int status = qprinter_close(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_EQ(qprinter_open(""), nullptr);
    EXPECT_EQ(qprinter_open(nullptr), nullptr);
    EXPECT_TRUE(device_state.printers.empty());
    EXPECT_EQ(qprinter_close(nullptr), -1);
}

TEST_F(DevicesTest, PrinterRunsWithSigpipeAtItsDefault) {
    // This process ignores SIGPIPE (as kestrune does); the printer must not inherit that.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string status_copy = dir.path() + "/status";
    void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
    const std::string line = "cat /proc/self/status > '" + status_copy + "'";
    std::FILE* pipe = qprinter_open(line.c_str());
    ASSERT_NE(pipe, nullptr);
    EXPECT_EQ(qprinter_close(pipe), 0);
    std::signal(SIGPIPE, saved);
    const std::string text = read_file(status_copy);
    const std::size_t at = text.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << text;
    const unsigned long long ignored = std::stoull(text.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U);
}

TEST_F(DevicesTest, PrinterProgramExitStatusIsReturnedOnClose) {
    std::FILE* pipe = qprinter_open("false");
    ASSERT_NE(pipe, nullptr);
    const int status = qprinter_close(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// --- page-number substitution -----------------------------------------------------------------

TEST(PageText, Substitution) {
    struct Case {
        const char* line;
        int32_t marker;  // kNoPageMarker, or -2: find it with qfindpagemark
        int32_t page;
        const char* expected;
    };
    const Case cases[] = {
        {"PAGE %-4d", -2, 7, "PAGE 7   "},
        {"PAGE %-4d", -2, 123456, "PAGE 123456"},
        {"PAGE %-3d OF MACRO LISTING", -2, 2, "PAGE 2   OF MACRO LISTING"},
        {"P %3d", -2, 5, "P   5"},
        {"P %d", -2, 42, "P 42"},
        {"100% sure %s PAGE %-4d", -2, 1, "100% sure %s PAGE 1   "},
        {"%x %-4d %d", 3, 9, "%x 9    %d"},
        {"50% PAGE %-4d", kNoPageMarker, 9, "50% PAGE %-4d"},
        {"PAGE %-4d", 1, 9, "PAGE %-4d"},    // the offset holds no conversion
        {"PAGE %-4d", 400, 9, "PAGE %-4d"},  // past the end
        {"no marker", -2, 3, "no marker"},
        {"%-1234d", -2, 3, "%-1234d"},  // more than three width digits is not a marker
        {"", -2, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const int32_t marker = c.marker == -2 ? qfindpagemark(c.line) : c.marker;
        char out[kLineSize];
        const std::size_t n = qpageline(out, sizeof out, c.line, marker, c.page);
        EXPECT_STREQ(out, c.expected);
        EXPECT_EQ(n, std::strlen(c.expected));
    }
}

TEST(PageText, LinesStayWithinTheLineLimit) {
    const std::string long_text = std::string(kLineMax - 3, 'a') + "%-999d" + std::string(50, 'b');
    char line[kLineSize];
    qsetline(line, long_text.c_str());
    EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(kLineMax));
    char out[kLineSize];
    const std::size_t n = qpageline(out, sizeof out, long_text.c_str(), kLineMax - 3, 1);
    EXPECT_EQ(n, static_cast<std::size_t>(kLineMax));
    EXPECT_EQ(std::string(out), std::string(kLineMax - 3, 'a') + "1  ");
    char small[6];
    EXPECT_EQ(qpageline(small, sizeof small, "PAGE %-4d", 0, 77), 5u);
    EXPECT_STREQ(small, "PAGE ");
    EXPECT_EQ(qpageline(small, 0, "x", kNoPageMarker, 1), 0u);

    reset_output_texts();
    qsetpagtxt("PAGE %-3d OF VIEW LISTING");
    EXPECT_EQ(output_texts.qpagmark, 5);
    qsetpagtxt("no page");
    EXPECT_EQ(output_texts.qpagmark, kNoPageMarker);
    qsetpagtxt(nullptr);
    EXPECT_STREQ(output_texts.qpagtxt, "");
    reset_output_texts();
}

TEST_F(DevicesTest, AFileThatTakesNoMoreStopsTheListingWithTheSystemsReason) {
    // A per-statement file on a full device: the rows stop once the buffered writes fail, and
    // the statement's failure is error 12 with the reason.
    for (const int32_t dev : {kDevFile, kDevAscii}) {
        SCOPED_TRACE(dev);
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        device(dev, 0, 0);
        output_state.qinto = full;
        const int written = write_rows(100000);
        EXPECT_LT(written, 100000);
        qoutfini();
        EXPECT_EQ(output_state.qinto, out_);  // closed, the default is current again
        EXPECT_EQ(qoutfailure(), kErrOutputFile);
        EXPECT_STREQ(qerrinfo, std::strerror(ENOSPC));
        EXPECT_EQ(qoutfailure(), 0);  // reported once
        q_clear_errinfo();
    }
    // A few rows stay in the buffer: the close finds the failure.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    device(kDevFile, 0, 0);
    output_state.qinto = full;
    EXPECT_EQ(write_rows(2), 2);
    qoutfini();
    EXPECT_EQ(qoutfailure(), kErrOutputFile);
    q_clear_errinfo();
    // The terminal's standard output is never taken for a failed file.
    device(kDevFile, 0, 0);
    EXPECT_EQ(write_rows(3), 3);
    qoutfini();
    EXPECT_EQ(qoutfailure(), 0);
}

// A per-statement file with the large write buffer of qoutbuffer_file: a listing several times
// the buffer comes out whole and in order, the next stream opened gets the buffer again, and a
// full device still stops the rows with error 12 (at the first write of the larger buffer) or
// at the close.
TEST_F(DevicesTest, AFileWithTheLargeBufferHoldsEveryRowAndStillReportsAFullDevice) {
    char pattern[] = "/tmp/kestrune_buffer_XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const int count = static_cast<int>(3 * kFileBufferBytes / row_name(1).size());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::FILE* file = std::fopen(pattern, "w");
        ASSERT_NE(file, nullptr);
        qoutbuffer_file(file);
        device(kDevAscii, 0, 0);
        output_state.qinto = file;
        qoutinit();
        EXPECT_EQ(write_rows(count), count);
        qoutfini();
        EXPECT_EQ(output_state.qinto, out_);
        EXPECT_EQ(qoutfailure(), 0);
        EXPECT_EQ(read_file(pattern), rows(1, count));
    }
    ::unlink(pattern);
    for (const int n : {count, 2}) {
        SCOPED_TRACE(n);
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        qoutbuffer_file(full);
        device(kDevAscii, 0, 0);
        output_state.qinto = full;
        const int written = write_rows(n);
        if (n > 2) {
            EXPECT_LT(written, n);
        } else {
            EXPECT_EQ(written, n);  // in the buffer: the close finds the failure
        }
        qoutfini();
        EXPECT_EQ(qoutfailure(), kErrOutputFile);
        EXPECT_STREQ(qerrinfo, std::strerror(ENOSPC));
        q_clear_errinfo();
    }
}

TEST_F(DevicesTest, APrinterCommandThatFailsIsErrorElevenWithItsStatus) {
    // kestrune ignores SIGPIPE, so that a write to a printer that has ended fails with EPIPE;
    // so does this test, or a printer that ends before the rows are written ends the test.
    struct IgnoreSigpipe {
        void (*saved)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoreSigpipe() { std::signal(SIGPIPE, saved); }
    } ignore_sigpipe;
    struct PrinterCase {
        const char* command;
        const char* reason;
    };
    const PrinterCase cases[] = {
        {"exit 3", "printer command ended with status 3"},
        {"cat > /dev/full 2>/dev/null", "printer command ended with status 1"},
        {"kill -9 $$", "printer command ended by signal 9"},
    };
    for (const PrinterCase& c : cases) {
        SCOPED_TRACE(c.command);
        std::FILE* pipe = qprinter_open(c.command);
        ASSERT_NE(pipe, nullptr);
        device(kDevPrinter, 0, 0);
        output_state.qinto = pipe;
        (void)write_rows(3);
        qoutfini();
        EXPECT_EQ(qoutfailure(), kErrPrinter);
        EXPECT_STREQ(qerrinfo, c.reason);
        q_clear_errinfo();
    }
    // A printer that takes everything and ends well is no failure.
    std::FILE* pipe = qprinter_open("cat > /dev/null");
    ASSERT_NE(pipe, nullptr);
    device(kDevPrinter, 0, 0);
    output_state.qinto = pipe;
    EXPECT_EQ(write_rows(3), 3);
    qoutfini();
    EXPECT_EQ(qoutfailure(), 0);
}

}  // namespace
