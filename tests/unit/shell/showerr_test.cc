/*
 * Checks the error report written to stderr: an optional excerpt of the query text with a caret,
 * then the message line, then any detail text. A table supplies text, position and message, while
 * the status and detail text travel through the globals q_status and qerrinfo, which must be set
 * before each call. The output is compared byte for byte, so the spaces in front of the caret
 * count.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/query_status.h"
#include "shell/shell.h"

namespace {

struct ErrorCase {
    const char* name;
    const char* text;
    // Offset from 0 into text. Zero or less drops the excerpt, and an offset at or past the end
    // prints the text without dots or caret.
    int32_t position;
    const char* message;  // null: the message of q_status
    int32_t status;
    const char* info;
    // The caret stands after 3 + position - start blanks, where 3 is the leading dots: position 25
    // starts the excerpt at 5, giving 23 blanks.
    const char* expected;
};

const ErrorCase kCases[] = {
    {"caret under the f of form", "select x form y;", 9, "unexpected symbol", 0, "",
     "...select x form y;...\n            ^\n*** error: unexpected symbol\n"},
    {"position 0 shows the message only", "select x;", 0, "oops", 0, "", "*** error: oops\n"},
    {"negative position", "", -1, "usage text", 0, "", "*** error: usage text\n"},
    {"position at the end shows the whole text", "kestrune", 12, "no database name given", 0, "",
     "kestrune\n*** error: no database name given\n"},
    {"position equal to the length", "abc", 3, "m", 0, "", "abc\n*** error: m\n"},
    {"excerpt starts 20 before the position",
     "0123456789abcdefghijKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz", 25, "m", 0, "",
     "...56789abcdefghijKLMNOPQRSTUVWXYZ0123456789abcdefghi...\n                       ^\n*** "
     "error: m\n"},
    {"position 19 starts at 0", "0123456789012345678901", 19, "m", 0, "",
     "...0123456789012345678901...\n                      ^\n*** error: m\n"},
    {"tabs and newlines shown as blanks", "select\tx\nfrom y;", 7, "m", 0, "",
     "...select x from y;...\n          ^\n*** error: m\n"},
    {"message of q_status", "select x;", 2, nullptr, 41, "",
     "...select x;...\n     ^\n*** error: query string too long\n"},
    {"detail text appended", "", -1, nullptr, 36, "run x;",
     "*** error: query routine file (QRF) not found - run x;\n"},
    {"detail with excerpt", "abc def", 4, "m", 0, "info",
     "...abc def...\n       ^\n*** error: m - info\n"},
    {"status without a message", "ab", 0, nullptr, 0, "", "*** error: \n"},
    {"status out of range", "ab", 0, nullptr, 500, "", "*** error: \n"},
};

TEST(Showerr, ReportTable) {
    for (const ErrorCase& c : kCases) {
        q_status = c.status;
        q_set_errinfo(c.info);
        testing::internal::CaptureStderr();
        showerr(c.text, c.position, c.message);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.expected) << c.name;
        EXPECT_EQ(qerrinfo[0], '\0') << c.name << ": detail text is cleared";
    }
    // q_status is global, so the last row's 500 would otherwise leak into later tests.
    q_status = 0;
}

// Null text with position 5 acts like a position past the end of an empty string, hence the bare
// newline first.
TEST(Showerr, NullTextIsEmpty) {
    testing::internal::CaptureStderr();
    showerr(nullptr, 5, "m");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n*** error: m\n");
}

}  // namespace
