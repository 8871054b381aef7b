// The HELP statement over macros, fields and views of a small hand-built catalogue.
#include "lang/help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/allocator.h"
#include "base/query_status.h"
#include "fixtures/output_capture.h"
#include "lang/macros.h"
#include "output/output_state.h"
#include "query/catalogue.h"

namespace {

std::string run_help(const char* name) {
    OutputCapture capture;
    qlisthelp(name != nullptr ? q_strdup(name) : nullptr);
    return capture.text();
}

// A catalogue of one record type EMPLOYEE with fields NAME and SALARY, a field-statement name
// RICH with a description, and the views EMPLOYEE (record), STAFF (set) and PAYROLL (path).
class HelpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qmacfree();
        qhelpfree();
        reset_output_state();
        saved_ = qcatalog;
        rich_def_.foreign_key = -1;
        rich_def_.description = description_;
        name_ = {name_text_, 0, nullptr};
        salary_ = {salary_text_, 1, nullptr};
        rich_ = {rich_text_, -1, &rich_def_};
        employee_field_ = {employee_text_, 2, &plain_def_};
        plain_def_.foreign_key = -1;
        fields_[0] = &name_;
        fields_[1] = &salary_;
        fields_[2] = &rich_;
        fields_[3] = &employee_field_;
        qcatalog.qfld_names = fields_;
        qcatalog.qnextfld = 4;
        qcatalog.qfldval = qualifiers_;
        views_[0] = ViewEntry{&views_[1], employee_text_, nullptr, nullptr, kViewRecord};
        views_[1] = ViewEntry{&views_[2], staff_text_, nullptr, nullptr, kViewSet};
        views_[2] = ViewEntry{nullptr, payroll_text_, payroll_description_, nullptr, kViewPath};
        qcatalog.qreltab = &views_[0];
        qcatalog.qrelend = &views_[2];
    }
    void TearDown() override {
        qhelpfree();
        qmacfree();
        qcatalog = saved_;
        reset_output_state();
    }

    CatalogueState saved_;
    char name_text_[8] = "NAME";
    char salary_text_[8] = "SALARY";
    char rich_text_[8] = "RICH";
    char employee_text_[12] = "EMPLOYEE";
    char staff_text_[8] = "STAFF";
    char payroll_text_[8] = "PAYROLL";
    char description_[24] = "earns a lot";
    char payroll_description_[24] = "who is paid by whom";
    FieldDefinition rich_def_{};
    FieldDefinition plain_def_{};
    FieldNameEntry name_{}, salary_{}, rich_{}, employee_field_{};
    FieldNameEntry* fields_[4] = {};
    FieldQualifier qualifiers_[3] = {};
    ViewEntry views_[3] = {};
};

struct HelpCase {
    const char* name;
    const char* expected;
};

TEST_F(HelpTest, AnswersNameTheKindsOfObject) {
    ASSERT_EQ(q_defmacro("rich", "salary gt 5000", "well paid"), 0);
    ASSERT_EQ(q_defmacro("staff", "name", nullptr), 0);
    const HelpCase cases[] = {
        {"salary", "SALARY is a field.\n"},
        {"Rich",
         "RICH is a macro described as well paid.\nRICH is a field described as earns a lot.\n"},
        // A macro without a description is described by its text; the set view follows it.
        {"staff", "STAFF is a macro described as name.\nSTAFF is a set.\n"},
        // A field that is also a record view: the field first, then the view.
        {"employee", "EMPLOYEE is a field.\nEMPLOYEE is a record.\n"},
        {"payroll", "PAYROLL is a path view described as who is paid by whom.\n"},
        {"nothing", "no help available for NOTHING\n"},
    };
    for (const HelpCase& c : cases) {
        q_status = 0;
        EXPECT_EQ(run_help(c.name), c.expected) << c.name;
        EXPECT_EQ(q_status, 0) << c.name;  // HELP never reports an error
    }
}

TEST_F(HelpTest, ListIsReplacedByTheNextHelp) {
    ASSERT_EQ(q_defmacro("rich", "x", nullptr), 0);
    const HelpEntry* first = qhelp("RICH");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->kind, 'm');
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->kind, 'f');
    EXPECT_EQ(first->next->next, nullptr);
    EXPECT_EQ(qhelp_state.curr_help, first->next);
    const int64_t blocks = q_tracked_blocks();
    EXPECT_EQ(qhelp("NOTHING"), nullptr);
    EXPECT_EQ(qhelp_state.qhelp_list, nullptr);
    EXPECT_EQ(qhelp_state.curr_help, nullptr);
    EXPECT_EQ(q_tracked_blocks(), blocks - 2);
}

TEST_F(HelpTest, NothingWithOutputNullOrWithoutName) {
    output_state.qdev = kDevNone;
    const int64_t blocks = q_tracked_blocks();
    EXPECT_EQ(run_help("salary"), "");
    EXPECT_EQ(q_tracked_blocks(), blocks);  // the name was released
    output_state.qdev = kDevTerminal;
    EXPECT_EQ(run_help(nullptr), "");
}

}  // namespace
