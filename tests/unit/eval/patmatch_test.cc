/*
 * Checks the wildcard matcher q_patmatch, which answers 1 when the pattern covers the whole text,
 * 0 when it does not and -1 when an operand is null. A table pins the escapes and the end-of-text
 * rules. Random short inputs are then compared with reference_match, a plain recursive statement
 * of the same rules, and a last test feeds both a failing and a matching long text to patterns
 * full of wildcards.
 */
#include "eval/patmatch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

struct PatternCase {
    const char* text;
    const char* pattern;
    int expected;
};

const PatternCase kCases[] = {
    {"A", "A*", 1},
    {"ABC", "A*", 1},
    {"BA", "A*", 0},
    {"abc", "a?c", 1},
    {"abbc", "a?c", 0},
    {"ac", "a?c", 0},
    {"a*b", "a\\*b", 1},
    {"axb", "a\\*b", 0},
    {"a?b", "a\\?b", 1},
    {"axb", "a\\?b", 0},
    {"a\\", "a\\", 1},  // a backslash ending the pattern stands for itself
    {"", "*", 1},
    {"", "", 1},
    {"", "**", 0},
    {"", "?", 0},
    {"x", "", 0},
    {"abc", "abc", 1},
    {"abc", "ABC", 0},  // case matters
    {"abc", "ab", 0},   // the whole text must match
    {"ab", "abc", 0},
    {"ab", "ab*", 1},  // a single wildcard may follow the end of the text
    {"a", "a**", 0},   // but not two
    {"abc", "a**", 1},
    {"abc", "*c", 1},
    {"abc", "*b", 0},
    {"abcabc", "*b*c", 1},
    {"select x;\n", "sel*\n", 1},
    {"select x;\n", "sel*", 1},
    {"show x;\n", "sel*\n", 0},
    {"mississippi", "m*iss*ppi", 1},
    {"mississippi", "m*iss*ppx", 0},
    {"ab", "*b**", 0},  // text ends before the trailing pair of wildcards
    {"abc", "*b**", 1},
};

TEST(Patmatch, TableOfCases) {
    for (const PatternCase& c : kCases) {
        EXPECT_EQ(q_patmatch(c.text, c.pattern), c.expected)
            << "text '" << c.text << "' pattern '" << c.pattern << "'";
    }
}

TEST(Patmatch, MissingOperandIsUnknown) {
    EXPECT_EQ(q_patmatch(nullptr, "*"), -1);
    EXPECT_EQ(q_patmatch("a", nullptr), -1);
    EXPECT_EQ(q_patmatch(nullptr, nullptr), -1);
}

// The rules written out directly, with plain recursion at every wildcard.
bool reference_match(const char* t, const char* p) {
    // Recursive calls can arrive with the text used up, so the end rule is needed here as well as
    // in the loop. For "ab" against "*b**" the b uses up the text while two wildcards remain, and
    // the answer is false.
    if (*t == '\0') return *p == '\0' || (p[0] == qwildall && p[1] == '\0');
    if (*p == '\0') return false;
    for (;;) {
        if (*p == qwildall) {
            if (p[1] == '\0') return true;
            // The try comes before the end test, so the wildcard is also given the whole remaining
            // text, leaving an empty suffix for the rest of the pattern.
            for (const char* s = t;; ++s) {
                if (reference_match(s, p + 1)) return true;
                if (*s == '\0') return false;
            }
        }
        if (*p == qwildone) {
            ++p;
        } else {
            if (*p == '\\' && p[1] != '\0') ++p;
            if (*p != *t) return false;
            ++p;
        }
        ++t;
        // Testing the end straight after the step keeps *t nonzero whenever the loop starts again,
        // so t cannot run past the terminator.
        if (*t == '\0') return *p == '\0' || (p[0] == qwildall && p[1] == '\0');
        if (*p == '\0') return false;
    }
}

TEST(Patmatch, AgreesWithDirectRulesOnRandomInput) {
    // Each run draws new inputs. The printed seed is enough to repeat a failing run, because
    // mt19937 gives the same sequence for the same seed.
    const unsigned seed = std::random_device{}();
    std::printf("patmatch random seed %u\n", seed);
    std::mt19937 rng(seed);
    const char text_chars[] = "ab*?\\";
    const char pattern_chars[] = "ab*?\\";
    for (int round = 0; round < 20000; ++round) {
        std::string text, pattern;
        int tl = static_cast<int>(rng() % 12), pl = static_cast<int>(rng() % 10);
        // The modulus is 5 although the array has six elements: the sixth is the terminating NUL,
        // which would cut the text short.
        for (int i = 0; i < tl; ++i) text += text_chars[rng() % 5];
        for (int i = 0; i < pl; ++i) pattern += pattern_chars[rng() % 5];
        ASSERT_EQ(q_patmatch(text.c_str(), pattern.c_str()),
                  reference_match(text.c_str(), pattern.c_str()) ? 1 : 0)
            << "seed " << seed << " text '" << text << "' pattern '" << pattern << "'";
    }
}

TEST(Patmatch, ManyWildcardsOnLongTextFinishes) {
    // Exponential without remembering failed tries; bounded by pattern x text with it.
    std::string text(3000, 'a');
    std::string pattern;
    for (int i = 0; i < 40; ++i) pattern += "*a";
    pattern += "b";
    EXPECT_EQ(q_patmatch(text.c_str(), pattern.c_str()), 0);
    text += "b";
    EXPECT_EQ(q_patmatch(text.c_str(), pattern.c_str()), 1);
}

}  // namespace
