#include "base/line_input.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Reads every piece of `input` with a buffer of `size` bytes; pieces joined with '|'.
std::string pieces(const std::string& input, int size) {
    std::string copy = input;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "r");
    if (f == nullptr) return "(no stream)";
    std::string out;
    char line[64];
    while (read_input_line(line, size, f) != nullptr) out += std::string(line) + "|";
    std::fclose(f);
    return out;
}

TEST(ReadInputLine, NulBytesReadAsBlanksAndLinesSplitLikeFgets) {
    struct Case {
        std::string input;
        int size;
        const char* expected;
    };
    const Case cases[] = {
        {std::string("ab\0c\nxy", 7), 64, "ab c\n|xy|"},
        {std::string("\0\0;\n", 4), 64, "  ;\n|"},
        {"abcdef\n", 4, "abc|def|\n|"},  // size - 1 bytes at a time, as fgets
        {"", 64, ""},
        {"\n\n", 64, "\n|\n|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(pieces(c.input, c.size), c.expected);
    }
    char line[4];
    EXPECT_EQ(read_input_line(line, 1, stdin), nullptr);  // no room for one byte
    EXPECT_EQ(read_input_line(line, 4, nullptr), nullptr);
}

}  // namespace
