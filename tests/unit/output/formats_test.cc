/*
 * Checks how display formats are chosen: from a numeric picture, by combining two format letters,
 * and from the type of a field or value. Expectations sit in tables whose rows are run in a loop,
 * with the row's input streamed into most failure messages. The functions share `output_state` and
 * `q_status`, so the fixture resets both before a test. Outputs are often preset to values no row
 * expects, to tell a written result from one left alone.
 */
#include "output/formats.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/query_status.h"
#include "output/output_state.h"

namespace {

class FormatsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_output_state();
        q_status = 0;
    }
    // Needed because NumericPictures overwrites the separators in the shared state, which would
    // otherwise carry over to later tests.
    void TearDown() override { reset_output_state(); }
};

struct PictureCase {
    const char* picture;
    char numsep;
    char decimal;
    int status;
    // Expected letter: 'e' if the picture ends in E, else 'c' if it has a separator, else 'p'. In
    // refused rows this and `decimals` are not compared.
    char kind;
    // Counts the # signs after the decimal character, so "#.###E" gives 3 and "#." gives 0.
    int decimals;
};

const PictureCase kPictures[] = {
    {"#", ',', '.', 0, 'p', 0},
    {"#,#", ',', '.', 0, 'c', 0},
    {"#.##", ',', '.', 0, 'p', 2},
    {"#,#.##", ',', '.', 0, 'c', 2},
    {"#.###E", ',', '.', 0, 'e', 3},
    {"#,#.#E", ',', '.', 0, 'e', 1},  // the exponent wins over the separator
    {"#.", ',', '.', 0, 'p', 0},
    {"#E", ',', '.', 0, 'e', 0},
    {"#.#,##", '.', ',', 0, 'c', 2},  // separators swapped
    {"", ',', '.', 90, 0, 0},
    {"##", ',', '.', 90, 0, 0},
    {"#,", ',', '.', 90, 0, 0},
    {"#,.#", ',', '.', 90, 0, 0},
    {"x", ',', '.', 90, 0, 0},
    {"#.##E#", ',', '.', 90, 0, 0},
    {"#.#x", ',', '.', 90, 0, 0},
    {"#,#.##", '.', ',', 90, 0, 0},  // default picture with the characters swapped
};

TEST_F(FormatsTest, NumericPictures) {
    for (const PictureCase& c : kPictures) {
        output_state.qnumsep = c.numsep;
        output_state.qdecimal = c.decimal;
        // Cleared for each row, or the 90 left by one refused picture could pass for the status of
        // the next.
        q_status = 0;
        char kind = 'Z';
        int32_t decimals = -7;
        int status = qnumfmt(c.picture, &kind, &decimals);
        EXPECT_EQ(status, c.status) << c.picture;
        EXPECT_EQ(q_status, c.status) << c.picture;
        if (c.status == 0) {
            EXPECT_EQ(kind, c.kind) << c.picture;
            EXPECT_EQ(decimals, c.decimals) << c.picture;
        } else {
            EXPECT_EQ(kind, 'Z') << c.picture;  // outputs untouched on a refusal
            EXPECT_EQ(decimals, -7) << c.picture;
        }
    }
}

TEST_F(FormatsTest, NullPictureIsRefused) {
    char kind = 0;
    int32_t decimals = 0;
    EXPECT_EQ(qnumfmt(nullptr, &kind, &decimals), 90);
}

TEST_F(FormatsTest, CombinationTable) {
    const char* letters = fmt_table_letters;
    for (int i = 0; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            // Row i and column i both belong to `letters[i]`. Symmetry here means the order of two
            // table letters doesn't matter, so the pairs below list one order only.
            EXPECT_EQ(fmt_table[i][j], fmt_table[j][i]) << letters[i] << letters[j];
            EXPECT_EQ(fmt_combine(letters[i], letters[j]), fmt_table[i][j]);
        }
    }
    struct Pair {
        char a, b, result;
    };
    // A result of 0 means the two letters can't be combined, as with 'c' and 'i'. An unknown
    // letter such as 'q', or a 0 operand, also gives 0.
    const Pair pairs[] = {
        {'i', 'l', 'l'}, {'s', 'l', 'l'}, {'i', 'f', 'F'}, {'F', 'X', 'X'},
        {'X', 'M', 'M'}, {'c', 'c', 'c'}, {'c', 'i', 0},   {'D', 'T', 'D'},
        {'T', 'T', 'T'}, {'T', 'i', 'T'}, {'D', 'F', 0},   {'d', 'l', 'd'},
        {'d', 'F', 0},   {'M', 'D', 0},   {'q', 'i', 0},   {0, 'i', 0},
    };
    for (const Pair& p : pairs) EXPECT_EQ(fmt_combine(p.a, p.b), p.result) << p.a << p.b;
}

struct FieldCase {
    char type;
    int32_t length;
    bool is_unsigned;
    char justification;
    int32_t width;
    int32_t decimals;
};

TEST_F(FormatsTest, FieldDefaults) {
    // Only 'c' takes its width from the length, 31 here. For 'i' and 's' the unsigned flag widens
    // the field from 8 to 10.
    const FieldCase cases[] = {
        {'F', 8, false, 'R', 20, 6}, {'f', 4, false, 'R', 20, 6}, {'c', 31, false, 'L', 31, 0},
        {'d', 8, false, 'L', 12, 0}, {'i', 4, false, 'R', 8, 0},  {'i', 4, true, 'R', 10, 0},
        {'s', 2, false, 'R', 8, 0},  {'s', 2, true, 'R', 10, 0},  {'l', 8, false, 'R', 10, 0},
    };
    for (const FieldCase& c : cases) {
        DisplayFormat f{};
        // Preset so that the rows expecting 0 decimals prove the 0 was written.
        f.decimals = 99;
        EXPECT_EQ(qfldfmt_of(c.type, c.length, c.is_unsigned, &f), 0) << c.type;
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.justification, c.justification) << c.type;
        EXPECT_EQ(f.width, c.width) << c.type;
        EXPECT_EQ(f.decimals, c.decimals) << c.type;
    }
    DisplayFormat f{};
    // 'g' is no known field type: the call returns 48, sets `q_status` to match and leaves no type
    // in the format.
    EXPECT_EQ(qfldfmt_of('g', 10, false, &f), 48);
    EXPECT_EQ(q_status, 48);
    EXPECT_EQ(f.type, 0);
}

TEST_F(FormatsTest, ValueDefaults) {
    char text[] = "hello";
    struct ValueCase {
        unsigned char type;
        char letter;
        char justification;
        int32_t width;
        int32_t decimals;
    };
    const ValueCase cases[] = {
        {kValInt, 'i', 'R', 8, 0},  {kValLong, 'l', 'R', 10, 0},   {kValDouble, 'F', 'R', 20, 6},
        {kValText, 'c', 'L', 5, 0}, {kValDbAddr, 'd', 'L', 14, 0},
    };
    for (const ValueCase& c : cases) {
        QueryValue v{};
        v.type = c.type;
        // Text needs a real string because its width is the string's length: "hello" gives 5.
        if (c.type == kValText) v.value.sval = text;
        DisplayFormat f{};
        // Any non-null pointer will do; it is there to show that `qvalfmt` clears the field.
        f.translation = reinterpret_cast<TranslationList*>(&f);
        qvalfmt(&v, &f);
        EXPECT_EQ(f.type, c.letter);
        EXPECT_EQ(f.justification, c.justification) << c.letter;
        EXPECT_EQ(f.width, c.width) << c.letter;
        EXPECT_EQ(f.decimals, c.decimals) << c.letter;
        EXPECT_EQ(f.translation, nullptr);
    }
    for (unsigned char open_type : {kValNone, kValError, kValNull}) {
        QueryValue v{};
        v.type = open_type;
        DisplayFormat f{};
        // Starts as a valid letter, so the 0 expected for these three types must come from
        // `qvalfmt`.
        f.type = 'i';
        qvalfmt(&v, &f);
        EXPECT_EQ(f.type, 0) << int(open_type);
    }
}

}  // namespace
