// The macro table: definition and redefinition, the programming interface, lookup, SHOW MACRO.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "driver/query_reset.h"
#include "fixtures/output_capture.h"
#include "lang/macros.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/page_text.h"

namespace {

// Walks the linked list from its head through next, so the result shows list order as well as
// content; a duplicate or misplaced entry makes the comparison fail.
std::vector<std::string> macro_names() {
    std::vector<std::string> names;
    for (const MacroEntry* e = qmacros.qmactab; e != nullptr; e = e->next) names.push_back(e->name);
    return names;
}

// The macro table, the device state and the output settings are globals shared by every test, so
// the fixture clears them both before and after each one. It also owns the stream from which the
// page prompt takes its answers.
class MacroTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qmacfree();
        reset_query_side();
        // Gives the prompt an input that is already at its end, so a listing that pages
        // unexpectedly stops instead of waiting on a real terminal.
        answer("");
        q_status = 0;
    }
    void TearDown() override {
        qmacfree();
        reset_query_side();
        if (answers_ != nullptr) std::fclose(answers_);
    }

    // The answers the page prompt reads, then the end of input.
    void answer(const std::string& text) {
        // Close the old stream before the string is reassigned: a stream from fmemopen reads
        // straight from the string's buffer, which the assignment may free or overwrite.
        if (answers_ != nullptr) std::fclose(answers_);
        answers_text_ = text;
        // A zero-length buffer is not portable with fmemopen, so empty text is served by a device
        // that reports end of input at once.
        answers_ = text.empty() ? std::fopen("/dev/null", "r")
                                : fmemopen(answers_text_.data(), answers_text_.size(), "r");
        ASSERT_NE(answers_, nullptr);
        device_state.prompt_input = answers_;
    }

    std::FILE* answers_ = nullptr;
    // Backing store of the fmemopen stream; it must stay unchanged for as long as answers_ is
    // open.
    std::string answers_text_;
};

TEST_F(MacroTest, DefineTakesOwnershipAndUpperCasesTheName) {
    // qmacdef keeps the pointers it is given, so they must be heap strings from q_strdup.
    // q_defmacro, used in most other tests, copies its arguments and can take literals.
    ASSERT_EQ(qmacdef(q_strdup("hi_Paid"), q_strdup("salary gt 5000"), q_strdup("rich")), 0);
    EXPECT_EQ(q_status, 0);
    const MacroEntry* entry = qfindmac("HI_PAID");
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->definition, "salary gt 5000");
    EXPECT_STREQ(entry->description, "rich");
    // With a single entry, the head and the tail pointer must both refer to it.
    EXPECT_EQ(qmacros.qmactab, entry);
    EXPECT_EQ(qmacros.qmaclast, entry);
    // Lookup by qfindmac is exact: callers pass upper case.
    EXPECT_EQ(qfindmac("hi_paid"), nullptr);
    EXPECT_EQ(qfindmac(nullptr), nullptr);
}

TEST_F(MacroTest, RedefinitionReplacesTextAndDescriptionInPlace) {
    ASSERT_EQ(q_defmacro("a", "1", "first"), 0);
    ASSERT_EQ(q_defmacro("b", "2", nullptr), 0);
    ASSERT_EQ(q_defmacro("c", "3", "third"), 0);
    EXPECT_EQ(macro_names(), std::vector<std::string>({"A", "B", "C"}));

    // The names were stored in upper case, so "A" here and "b" below hit the existing entries,
    // whichever case the caller uses. A null description removes the old one rather than keeping
    // it.
    ASSERT_EQ(q_defmacro("A", "one", nullptr), 0);  // no description now
    ASSERT_EQ(q_defmacro("b", "two", "second"), 0);
    EXPECT_EQ(macro_names(), std::vector<std::string>({"A", "B", "C"}));
    EXPECT_STREQ(qfindmac("A")->definition, "one");
    EXPECT_EQ(qfindmac("A")->description, nullptr);
    EXPECT_STREQ(qfindmac("B")->definition, "two");
    EXPECT_STREQ(qfindmac("B")->description, "second");
    // Replacing the first two entries must leave the tail pointer on C, with nothing linked after
    // it.
    EXPECT_EQ(qmacros.qmaclast, qfindmac("C"));
    EXPECT_EQ(qmacros.qmaclast->next, nullptr);
}

TEST_F(MacroTest, ProgrammingInterfaceCopiesItsArguments) {
    char name[] = "m";
    char definition[] = "x + 1";
    ASSERT_EQ(q_defmacro(name, definition, nullptr), 0);
    // Changing the caller's buffers after the call shows whether the table still points into them.
    name[0] = 'z';
    definition[0] = 'y';
    ASSERT_NE(qfindmac("M"), nullptr);
    EXPECT_STREQ(qfindmac("M")->definition, "x + 1");

    // A name and a definition are both required: if either is null the call returns 14, and the
    // table stays as it was. Only the description may be null.
    EXPECT_EQ(q_defmacro(nullptr, "x", nullptr), 14);
    EXPECT_EQ(q_status, 14);
    EXPECT_EQ(q_defmacro("nodef", nullptr, "d"), 14);
    EXPECT_EQ(qfindmac("NODEF"), nullptr);
    EXPECT_EQ(macro_names(), std::vector<std::string>({"M"}));
}

TEST_F(MacroTest, GetMacroUpperCasesInPlace) {
    ASSERT_EQ(q_defmacro("Mixed", "body", "about"), 0);
    // Must be a writable array, because q_getmacro upper-cases the name in the caller's own
    // buffer; a string literal would not do.
    char name[] = "mIxEd";
    const char* definition = nullptr;
    const char* description = nullptr;
    EXPECT_EQ(q_getmacro(name, &definition, &description), 1);
    EXPECT_STREQ(name, "MIXED");
    EXPECT_STREQ(definition, "body");
    EXPECT_STREQ(description, "about");
    char other[] = "none";
    definition = "unchanged";
    // A miss returns 0 and leaves the output pointer alone, so callers must test the result and
    // not the pointer. The description output may be null.
    EXPECT_EQ(q_getmacro(other, &definition, nullptr), 0);
    EXPECT_STREQ(definition, "unchanged");
    EXPECT_EQ(q_getmacro(nullptr, nullptr, nullptr), 0);
}

TEST_F(MacroTest, OddNamesAndTextsAreStoredAsGiven) {
    const std::string longname(1000, 'x');
    const std::string text = std::string("\xff\xfe high bytes \x01") + std::string(5000, 'q');
    ASSERT_EQ(q_defmacro(longname.c_str(), text.c_str(), nullptr), 0);
    // Only the name is folded to upper case, at its full length; the definition must come back
    // byte for byte.
    const MacroEntry* entry = qfindmac(std::string(1000, 'X').c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(std::string(entry->definition), text);
    ASSERT_EQ(q_defmacro("", "empty name", nullptr), 0);
    EXPECT_NE(qfindmac(""), nullptr);
}

struct ShowCase {
    const char* name;  // null: SHOW MACRO *
    const char* expected;
};

TEST_F(MacroTest, ShowOneMacro) {
    ASSERT_EQ(q_defmacro("rich", "salary gt 5000", "well paid"), 0);
    ASSERT_EQ(q_defmacro("plain", "a + b", nullptr), 0);
    const ShowCase cases[] = {
        {"rich", "MACRO NAME : RICH\nDEFINITION : salary gt 5000\nDESCRIPTION: well paid\n"},
        {"PLAIN", "MACRO NAME : PLAIN\nDEFINITION : a + b\n"},
        {"nope", "Macro \"NOPE\" not defined\n"},
    };
    for (const ShowCase& c : cases) {
        OutputCapture capture;
        // qshowmac releases the name it receives, so each call needs its own heap copy.
        qshowmac(q_strdup(c.name));
        EXPECT_EQ(capture.text(), c.expected) << c.name;
    }
}

TEST_F(MacroTest, ShowWithoutMacrosAndWithOutputNull) {
    {
        OutputCapture capture;
        // With an empty table the general message wins over the "not defined" one, even when a
        // name is given.
        qshowmac(q_strdup("x"));
        EXPECT_EQ(capture.text(), "No macros defined\n");
    }
    {
        OutputCapture capture;
        qshowmac(nullptr);
        EXPECT_EQ(capture.text(), "No macros defined\n");
    }
    ASSERT_EQ(q_defmacro("rich", "salary gt 5000", nullptr), 0);
    output_state.qdev = kDevNone;
    {
        OutputCapture capture;
        // Counted before the name is allocated, so an equal count afterwards proves that the name
        // was released and that neither call left a block behind.
        const int64_t blocks = q_tracked_blocks();
        qshowmac(q_strdup("rich"));  // the name is still released
        qshowmac(nullptr);
        EXPECT_EQ(capture.text(), "");
        EXPECT_EQ(q_tracked_blocks(), blocks);
    }
}

TEST_F(MacroTest, ListingInDefinitionOrderWithLongNamesCut) {
    ASSERT_EQ(q_defmacro("short", "a", nullptr), 0);
    // The name column holds 26 characters and a space. This 35-character name is cut after
    // "THAN_T", and definitions start at offset 27 in every row.
    ASSERT_EQ(q_defmacro("a_macro_name_longer_than_twenty_six", "b + c", nullptr), 0);
    ASSERT_EQ(q_defmacro("wide", std::string(200, 'w').c_str(), nullptr), 0);
    {
        OutputCapture capture;
        qshowmac(nullptr);
        EXPECT_EQ(capture.text(),
                  "PAGE 1   OF MACRO LISTING\n"
                  "MACRO                      DEFINITION\n"
                  "SHORT                      a\n"
                  "A_MACRO_NAME_LONGER_THAN_T b + c\n" +
                      std::string("WIDE                       ") + std::string(79 - 27, 'w') +
                      "\n");
    }
    // Without a page length there are no headers; without a width no cut.
    output_state.qlength = 0;
    output_state.qwidth = 0;
    OutputCapture capture;
    qshowmac(nullptr);
    EXPECT_EQ(capture.text(),
              "SHORT                      a\n"
              "A_MACRO_NAME_LONGER_THAN_T b + c\n" +
                  std::string("WIDE                       ") + std::string(200, 'w') + "\n");
}

// Seven macros M1..M7 with the definitions d1..d7.
void define_seven() {
    // The fatal assertion in the loop requires a function returning void, and a failure there
    // leaves only this helper.
    for (int i = 1; i <= 7; ++i) {
        const std::string name = "m" + std::to_string(i);
        const std::string definition = "d" + std::to_string(i);
        ASSERT_EQ(q_defmacro(name.c_str(), definition.c_str(), nullptr), 0);
    }
}

std::string listing_rows(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) {
        std::string name = "M" + std::to_string(i);
        // Pads the name to the 27-character column: "M1" gets 25 spaces and then "d1".
        s += name + std::string(27 - name.size(), ' ') + "d" + std::to_string(i) + "\n";
    }
    return s;
}

const std::string kPageHeading = "MACRO                      DEFINITION\n";

TEST_F(MacroTest, ListingPagesOnTheTerminal) {
    define_seven();
    const std::string prompt = kPagePrompt;
    struct Case {
        const char* answers;
        std::string expected;
    };
    // A screen of 6 lines: the page line, the heading, three macros and the prompt.
    const Case cases[] = {
        {"\n\n", "PAGE 1   OF MACRO LISTING\n" + kPageHeading + listing_rows(1, 3) + prompt +
                     "PAGE 2   OF MACRO LISTING\n" + kPageHeading + listing_rows(4, 6) + prompt +
                     "PAGE 3   OF MACRO LISTING\n" + kPageHeading + listing_rows(7, 7)},
        {"\nq\n", "PAGE 1   OF MACRO LISTING\n" + kPageHeading + listing_rows(1, 3) + prompt +
                      "PAGE 2   OF MACRO LISTING\n" + kPageHeading + listing_rows(4, 6) + prompt},
        {"", "PAGE 1   OF MACRO LISTING\n" + kPageHeading + listing_rows(1, 3) + prompt + "\n"},
    };
    // Seven macros at three a page give pages of 3, 3 and 1, with no prompt after the last. An
    // empty line goes on, q stops the listing, and input that ends at the prompt stops it after a
    // newline.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answers);
        answer(c.answers);
        output_state.qlength = 6;
        OutputCapture capture;
        qshowmac(nullptr);
        EXPECT_EQ(capture.text(), c.expected);
    }
}

TEST_F(MacroTest, ListingPagesOnAFileWithFormFeeds) {
    define_seven();
    output_state.qdev = kDevFile;
    // A file has no prompt line, so 5 lines hold the page line, the heading and three rows, the
    // same split as 6 lines on the terminal.
    output_state.qlength = 5;
    output_state.qwidth = 12;
    OutputCapture capture;
    qshowmac(nullptr);
    // Rows are cut to the width less one; the page and heading lines are written whole.
    std::string rows;
    // Width 12 leaves 11 characters: "M1" and 9 spaces. The definition would start at offset 27,
    // so none of it shows.
    for (int i = 1; i <= 7; ++i) rows += "M" + std::to_string(i) + std::string(9, ' ') + "\n";
    // Each row takes 12 characters with its newline, so row(2) is the 12 characters from offset
    // 12.
    const auto row = [&](int i) { return rows.substr(static_cast<std::size_t>(i - 1) * 12, 12); };
    EXPECT_EQ(capture.text(), "PAGE 1   OF MACRO LISTING\n" + kPageHeading + row(1) + row(2) +
                                  row(3) + "\f" + "PAGE 2   OF MACRO LISTING\n" + kPageHeading +
                                  row(4) + row(5) + row(6) + "\f" + "PAGE 3   OF MACRO LISTING\n" +
                                  kPageHeading + row(7));
}

TEST_F(MacroTest, ListingRowsStayWithinTheLineLimit) {
    ASSERT_EQ(q_defmacro("big", std::string(5000, 'z').c_str(), nullptr), 0);
    // Width 0 lifts the cut to the page width, but a row is still limited to kLineMax characters:
    // 27 for the name column, the rest for the definition. The newline comes on top of that.
    output_state.qwidth = 0;
    output_state.qlength = 0;
    OutputCapture capture;
    qshowmac(nullptr);
    EXPECT_EQ(capture.text(),
              "BIG" + std::string(24, ' ') + std::string(kLineMax - 27, 'z') + "\n");
}

}  // namespace
