/*
 * Checks the byte-based text helpers: padding, justifying, merging and shifting case. The justify
 * table goes through `apply`, which maps an `Op` to its function, while the other tests call the
 * helpers directly to look at terminators, bounds and in-place use. Buffers are filled with 'Z'
 * where it matters which bytes were written.
 */
#include "output/text_utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

enum class Op { Pad, Left, Right, Centre };

struct JustifyCase {
    Op op;
    const char* text;
    int width;
    const char* expected;
};

// Text longer than the width is cut on the right, whatever the operation. Centring puts half the
// spare width, rounded down, in front and adds no blanks behind: "abcd" in 7 gets (7 - 4) / 2 = 1.
const JustifyCase kJustifyCases[] = {
    {Op::Pad, "abc", 2, "ab"},        {Op::Pad, "abc", 5, "abc**"},
    {Op::Pad, "", 3, "***"},          {Op::Pad, "abc", 0, ""},
    {Op::Pad, "abc", -4, ""},         {Op::Left, "abc", 5, "abc"},
    {Op::Left, "abcdef", 4, "abcd"},  {Op::Right, "abc", 6, "   abc"},
    {Op::Right, "abcdef", 4, "abcd"}, {Op::Right, "", 2, "  "},
    {Op::Centre, "abcd", 7, " abcd"}, {Op::Centre, "ab", 6, "  ab"},
    {Op::Centre, "abcdef", 3, "abc"}, {Op::Centre, "x", 0, ""},
};

std::string apply(Op op, const char* text, int width) {
    char out[64];
    std::memset(out, 'Z', sizeof out);
    switch (op) {
        case Op::Pad:
            // `padtext` works on the buffer itself, so the text is copied in first; the others
            // take a separate source.
            std::strcpy(out, text);
            padtext(out, '*', width);
            break;
        case Op::Left:
            ljtext(out, text, width);
            break;
        case Op::Right:
            rjtext(out, text, width);
            break;
        case Op::Centre:
            ctrtext(out, text, width);
            break;
    }
    return out;
}

TEST(TextUtils, JustifyTable) {
    for (const JustifyCase& c : kJustifyCases) {
        EXPECT_EQ(apply(c.op, c.text, c.width), c.expected)
            << "op " << static_cast<int>(c.op) << " text '" << c.text << "' width " << c.width;
    }
}

TEST(TextUtils, LeftFillsTheRestWithNul) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    ljtext(out, "ab", 5);
    for (int i = 2; i <= 5; ++i) EXPECT_EQ(out[i], '\0') << i;
    EXPECT_EQ(out[6], 'Z');  // nothing written past width + 1
}

TEST(TextUtils, RightAndCentreWriteNothingPastWidth) {
    char out[8];
    std::memset(out, 'Z', sizeof out);
    rjtext(out, "abcdefghij", 4);
    // Four characters and the NUL take out[0] to out[4], so out[5] is the first byte that must
    // survive.
    EXPECT_EQ(out[5], 'Z');
    std::memset(out, 'Z', sizeof out);
    ctrtext(out, "ab", 5);
    EXPECT_STREQ(out, " ab");
    EXPECT_EQ(out[4], 'Z');
}

TEST(TextUtils, JustifyInPlace) {
    char text[16] = "abc";
    // Source and destination are the same, so the text has to move right without overwriting
    // characters still to be read.
    EXPECT_STREQ(rjtext(text, text, 6), "   abc");
    char centred[16] = "ab";
    EXPECT_STREQ(ctrtext(centred, centred, 6), "  ab");
}

TEST(TextUtils, MergeTakesOtherCharacterWhereBlank) {
    char a[] = "a c  f";
    // Positions 1, 3 and 4 are blank and take Y, W and V; the length of the first text stays 6.
    EXPECT_STREQ(mrgtext(a, "XYZWVUTS"), "aYcWVf");
    char b[] = "  ";
    EXPECT_STREQ(mrgtext(b, "Q"), "Q ");  // only positions below both lengths
    char c[] = "";
    EXPECT_STREQ(mrgtext(c, "abc"), "");
    char d[] = "   ";
    EXPECT_STREQ(mrgtext(d, ""), "   ");
}

TEST(TextUtils, CaseShifts) {
    char a[] = "Hello, World 9\xe9";
    EXPECT_STREQ(upshift(a), "HELLO, WORLD 9\xe9");
    // Runs on the result of the line above, since both shifts change the text in place. The byte
    // 0xe9 is no ASCII letter and stays as it is.
    EXPECT_STREQ(downshift(a), "hello, world 9\xe9");
    EXPECT_EQ(upshift(nullptr), nullptr);
    EXPECT_EQ(downshift(nullptr), nullptr);
    char empty[] = "";
    EXPECT_STREQ(upshift(empty), "");
}

}  // namespace
