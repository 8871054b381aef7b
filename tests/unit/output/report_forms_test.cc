// Report forms: how a form file splits into sections, where it is looked for, the limits of its
// lines, the page-length check, and the page number and interrupt while writing.
#include "output/report_forms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/catalogue.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "base/session.h"
#include "engine/io/db_global.h"
#include "fixtures/output_capture.h"
#include "output/devices.h"
#include "output/formats.h"
#include "output/output_state.h"
#include "output/page_text.h"

namespace {

class ReportFormsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_output_state();
        reset_output_texts();
        reset_device_state();
        session_state.qbreak = 0;
        // Capital letters in the directory: the lower-case retry lowers the file name only.
        static int counter = 0;
        dir_ = "/tmp/Forms" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        std::snprintf(session_state.qrfpath, sizeof session_state.qrfpath, "%s/", dir_.c_str());
        out_ = std::tmpfile();
        ASSERT_NE(out_, nullptr);
        output_state.qinto = output_state.qinto_def = out_;
        output_state.qdev = output_state.qdev_def = kDevFile;
        output_state.qlength = 0;
        // Two columns: CODE (text, width 4) and N (integer, width 3).
        static char code[] = "CODE";
        static char n[] = "N";
        columns_[0] = SelectColumn{};
        columns_[0].heading = code;
        columns_[0].format = DisplayFormat{kFmtChar, kJustLeft, 0, 0, 4, nullptr};
        columns_[1] = SelectColumn{};
        columns_[1].heading = n;
        columns_[1].format = DisplayFormat{kFmtInt, kJustRight, 0, 0, 3, nullptr};
        qcatalog.qcol_list = columns_;
        qquery.qcol_count = 2;
        set_row("ab", 7);
    }
    void TearDown() override {
        qformfree();
        reset_device_state();
        reset_output_state();
        session_state.qbreak = 0;
        session_state.qrfpath[0] = '\0';
        qquery.qcol_count = 0;
        qcatalog.qcol_list = saved_columns_;
        if (out_ != nullptr) std::fclose(out_);
        for (const std::string& f : files_) std::remove(f.c_str());
        rmdir(dir_.c_str());
    }

    void form(const std::string& name, const std::string& text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        files_.push_back(path);
    }

    void set_row(const char* code, int32_t n) {
        std::snprintf(code_, sizeof code_, "%s", code);
        columns_[0].value = QueryValue{};
        columns_[0].value.type = kValText;
        columns_[0].value.value.sval = code_;
        columns_[1].value = QueryValue{};
        columns_[1].value.type = kValInt;
        columns_[1].value.value.ival = n;
    }

    std::string output() { return stream_text(out_); }

    std::string dir_;
    std::vector<std::string> files_;
    std::FILE* out_ = nullptr;
    SelectColumn columns_[2];
    char code_[16] = "";
    SelectColumn* saved_columns_ = qcatalog.qcol_list;
};

struct SectionCase {
    const char* text;
    int32_t hdrlines, detlines, sections, sumlines, ftrlines;
};

TEST_F(ReportFormsTest, SectionsFollowTheMarkLines) {
    const SectionCase cases[] = {
        // No mark: the header ends before the first line with a field.
        {"title\n\n@code  x\nmore\n", 2, 2, 0, 0, 0},
        // No mark and no field at all: everything is header.
        {"one\ntwo\n", 2, 0, 0, 0, 0},
        // One mark: header and detail.
        {"h\n%%\n@1   \nd2\n", 1, 2, 0, 0, 0},
        // Two marks: header, detail and footer.
        {"h\n%%\n@1   \n%%\nf1\nf2\n", 1, 1, 0, 0, 2},
        // Each further mark closes a break section; the longest sets sumlines.
        {"%%\n@1   \n%%\ns1\n%%\ns2\ns2\ns2\n%% the rest of a mark line is ignored\nf\n", 0, 1, 2,
         3, 1},
        // Empty sections.
        {"%%\n%%\n%%\n%%\n", 0, 0, 2, 0, 0},
    };
    for (const SectionCase& c : cases) {
        SCOPED_TRACE(c.text);
        form("s.frm", c.text);
        ASSERT_EQ(qforminit("s.frm", nullptr), 0);
        const ReportFormState& s = report_form_state;
        EXPECT_EQ(s.qusing, 1);
        EXPECT_EQ(s.hdrlines, c.hdrlines);
        EXPECT_EQ(s.detlines, c.detlines);
        EXPECT_EQ(s.ftrlines, c.ftrlines);
        EXPECT_EQ(s.sumlines, c.sumlines);
        int sections = 0;
        for (const FormSection* f = s.frstbrk; f != nullptr; f = f->next) ++sections;
        EXPECT_EQ(sections, c.sections);
        qformfree();
        EXPECT_EQ(report_form_state.qusing, 0);
    }
}

TEST_F(ReportFormsTest, TheDirectoryIsTheStatementFileDirectoryOrTheDictionaryPath) {
    form("d.frm", "%%\n@1   \n");
    EXPECT_EQ(qforminit("d", "frm"), 0);
    // Without qrfpath the first directory of the dictionary path is used.
    session_state.qrfpath[0] = '\0';
    char saved[sizeof db_global.dbdpath];
    std::memcpy(saved, db_global.dbdpath, sizeof saved);
    std::snprintf(db_global.dbdpath, sizeof db_global.dbdpath, "%s;/nowhere", dir_.c_str());
    EXPECT_EQ(qforminit("d.frm", nullptr), 0);
    // An absolute name is used as it is.
    const std::string absolute = dir_ + "/d.frm";
    std::snprintf(db_global.dbdpath, sizeof db_global.dbdpath, "/nowhere");
    EXPECT_EQ(qforminit(absolute.c_str(), nullptr), 0);
    EXPECT_EQ(qforminit("d.frm", nullptr), 38);
    EXPECT_EQ(q_status, 38);
    EXPECT_EQ(report_form_state.qusing, 0);
    std::memcpy(db_global.dbdpath, saved, sizeof saved);
}

TEST_F(ReportFormsTest, ANameIsTriedAgainInLowerCaseAndADirectoryIsNoForm) {
    form("lower.frm", "%%\n@1   \n");
    EXPECT_EQ(qforminit("LOWER", "FRM"), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub.frm").c_str(), 0755), 0);
    EXPECT_EQ(qforminit("sub.frm", nullptr), 38);
    rmdir((dir_ + "/sub.frm").c_str());
    EXPECT_EQ(qforminit("Lower.frm", nullptr), 0);  // the retry lowers the name, not the folder
}

TEST_F(ReportFormsTest, AtMostQrepsizeLinesAreReadAndANulByteIsABlank) {
    std::string text = "%%\n@1   \n%%\n";
    for (int i = 0; i < 80; ++i) text += "f" + std::to_string(i) + "\n";
    form("many.frm", text);
    ASSERT_EQ(qforminit("many.frm", nullptr), 0);
    EXPECT_EQ(report_form_state.line_count, qrepsize);
    EXPECT_EQ(report_form_state.ftrlines, qrepsize - 3);
    form("nul.frm", std::string("%%\na\0b @2 c\n", 12));
    ASSERT_EQ(qforminit("nul.frm", nullptr), 0);
    EXPECT_STREQ(report_form_state.lines[1].text, "a b    c");
    ASSERT_NE(report_form_state.lines[1].fields, nullptr);
    EXPECT_EQ(report_form_state.lines[1].fields->column, 1);
    EXPECT_EQ(report_form_state.lines[1].fields->position, 4);
}

TEST_F(ReportFormsTest, ThePageLengthMustHoldHeaderLongestSectionAndFooter) {
    // 1 header + the longer of 1 detail and 3 section lines + 1 footer = 5 lines.
    form("t.frm", "h\n%%\n@1   \n%%\ns\ns\ns\n%%\nf\n");
    output_state.qlength = 4;
    EXPECT_EQ(qforminit("t.frm", nullptr), 83);
    EXPECT_EQ(report_form_state.qusing, 0);
    output_state.qlength = 5;
    EXPECT_EQ(qforminit("t.frm", nullptr), 0);
    // The terminal keeps a line for its prompt.
    output_state.qdev = kDevTerminal;
    EXPECT_EQ(qforminit("t.frm", nullptr), 83);
    output_state.qlength = 6;
    EXPECT_EQ(qforminit("t.frm", nullptr), 0);
    output_state.qdev = kDevNone;
    EXPECT_EQ(qforminit("t.frm", nullptr), 62);
    output_state.qdev = kDevDif;  // a form's lines are no DIF tuples
    EXPECT_EQ(qforminit("t.frm", nullptr), 42);
    EXPECT_EQ(output(), "");  // nothing is written while a form is read
}

TEST_F(ReportFormsTest, AFiveDigitPageNumberPushesTheRestOfTheLine) {
    form("p.frm", "p%page|x\n%%\n@1   \n");
    ASSERT_EQ(qforminit("p.frm", nullptr), 0);
    ASSERT_EQ(qformdet(), 1);
    device_state.page = 12344;  // the next header is page 12345
    ASSERT_EQ(qformhdr(nullptr), 1);
    EXPECT_EQ(output(), "p1    |x\nab   \n\fp12345 |x\n");
}

TEST_F(ReportFormsTest, AnInterruptStopsTheHeaderWithANewline) {
    form("i.frm", "head\n%%\n@1   \n");
    output_state.qlength = 10;
    ASSERT_EQ(qforminit("i.frm", nullptr), 0);
    ASSERT_EQ(qformdet(), 1);
    session_state.qbreak = 1;
    device_state.line = 10;
    EXPECT_EQ(qformdet(), 0);
    EXPECT_EQ(output(), "head\nab   \n\f\n");
}

TEST_F(ReportFormsTest, ABreakWritesTheSectionOfItsLevelOnly) {
    form("b.frm", "%%\n@1   \n%%\n@2 s\n%%\n");
    ASSERT_EQ(qforminit("b.frm", nullptr), 0);
    BreakValue count{};
    count.column = 1;
    count.value.type = kValLong;
    count.value.value.lval = 12;
    BreakCalc first{};
    first.func = kCalcCount;
    first.calcs = &count;
    first.skip = 1;
    BreakCalc second = first;
    second.break_no = 1;
    first.next = &second;
    BreakCalc* saved_calcs = qquery.qcol_calcs;
    qquery.qcol_calcs = &first;
    ASSERT_EQ(qformdet(), 1);
    output_texts.qcurbrk = &first;
    EXPECT_EQ(qformsum(), 1);  // the count right-justified in the column's width, one blank line
    output_texts.qcurbrk = &second;
    EXPECT_EQ(qformsum(), 1);  // the form has no second section
    // Without calculations nothing is written either.
    qquery.qcol_calcs = nullptr;
    output_texts.qcurbrk = &first;
    EXPECT_EQ(qformsum(), 1);
    qquery.qcol_calcs = saved_calcs;
    output_texts.qcurbrk = nullptr;
    EXPECT_EQ(output(), "ab   \n 12s\n\n");  // a field as wide as its column is filled
}

TEST_F(ReportFormsTest, ADetailThatWouldMakeThePageWithItsFooterReachTheLengthStartsAPage) {
    // One header line, one detail line, one footer line: a page of L lines holds L - 3 details,
    // then at least one blank line before the footer at its foot.
    struct PageCase {
        int32_t length;
        int details;
        std::string expected;
    };
    const std::string d = "ab   \n";
    const PageCase cases[] = {
        {6, 3, "h\n" + d + d + d + "\nf\n"},
        {6, 4, "h\n" + d + d + d + "\nf\n\fh\n" + d + "\n\n\nf\n"},
        {24, 21,
         "h\n" +
             [&] {
                 std::string rows;
                 for (int i = 0; i < 21; ++i) rows += d;
                 return rows;
             }() +
             "\nf\n"},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(std::fflush(out_), 0);
        ASSERT_EQ(ftruncate(fileno(out_), 0), 0);
        std::rewind(out_);
        reset_device_state();
        form("pg.frm", "h\n%%\n@1   \n%%\nf\n");
        output_state.qlength = c.length;
        ASSERT_EQ(qforminit("pg.frm", nullptr), 0);
        for (int i = 0; i < c.details; ++i) ASSERT_EQ(qformdet(), 1);
        qformftr();
        EXPECT_EQ(output(), c.expected);
        qformfree();
    }
}

}  // namespace
