/*
 * Exercises the routines that a site can supply itself: code translation, procedure calls and
 * text-to-number conversion. A call to q_translate lands in the definition below, while the
 * library's translation is called by its own name and the two results are compared. Arguments
 * travel as ExternalValue, a value with a letter telling its type, which the two small helpers
 * build. Outputs and q_status are preset to odd values before the default routines run, so a
 * result that was not written shows up.
 */
#include "eval/site_routines.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/query_status.h"
#include "base/values.h"

// This test program is a "site" with its own code translation: its definition must replace the
// library's default, which stays reachable as default_q_translate. q_function and q_ctod are not
// defined here, so the library's defaults serve.
extern "C" void q_translate(int32_t field, const ExternalValue* argument,
                            const ExternalValue* value, char* buffer) {
    // The buffer must hold kTranslateBufferSize bytes. A missing or non-text argument prints as
    // "-" and a missing value as -1.
    std::snprintf(buffer, kTranslateBufferSize, "site %d %s %d", static_cast<int>(field),
                  argument != nullptr && argument->letter == 'c' ? argument->value.sval : "-",
                  value != nullptr ? static_cast<int>(value->value.ival) : -1);
}

namespace {

ExternalValue text_arg(const char* text) {
    ExternalValue e{};
    // The cast is needed because sval is not const. Only the pointer is stored, so the text must
    // outlive the value; null is allowed and makes the "missing text" case.
    e.value.sval = const_cast<char*>(text);
    e.letter = 'c';
    return e;
}

ExternalValue int_arg(int32_t x) {
    ExternalValue e{};
    e.value.ival = x;
    e.letter = 'i';
    return e;
}

TEST(SiteRoutinesTest, ProgramDefinitionReplacesTheDefault) {
    char buffer[kTranslateBufferSize];
    const ExternalValue argument = text_arg("colours");
    const ExternalValue value = int_arg(3);
    q_translate(2005, &argument, &value, buffer);
    EXPECT_STREQ(buffer, "site 2005 colours 3");
    default_q_translate(2005, &argument, &value, buffer);
    EXPECT_STREQ(buffer, "3");
}

TEST(SiteRoutinesTest, DefaultTranslationWritesTheFirst32BitsAsSignedDecimal) {
    struct Case {
        char letter;
        // The whole 64-bit word is set through lval. For -12 the mask leaves 0x00000000FFFFFFF4,
        // whose low half reads back as -12 when taken as signed 32 bits.
        int64_t word;
        const char* text;
    } cases[] = {
        {'i', 7, "7"},
        {'i', -12 & 0xFFFFFFFFLL, "-12"},
        {'i', INT32_MIN & 0xFFFFFFFFLL, "-2147483648"},
        {'l', 0x0000000100000005LL, "5"},  // a long: its low half
        {'l', -1, "-1"},
    };
    for (const Case& c : cases) {
        ExternalValue v{};
        v.value.lval = c.word;
        v.letter = c.letter;
        char buffer[kTranslateBufferSize];
        // With no zero byte in the buffer beforehand, the terminator that ends the comparison must
        // come from the call.
        std::memset(buffer, 'x', sizeof buffer);
        default_q_translate(1000, nullptr, &v, buffer);
        EXPECT_STREQ(buffer, c.text);
    }
    char buffer[4] = "abc";
    default_q_translate(0, nullptr, nullptr, buffer);
    EXPECT_STREQ(buffer, "");
}

struct FunctionCase {
    const char* what;
    const char* name;
    int32_t argc;
    ExternalValue args[3];
    // Expected both as the return value and in q_status. The rows with "before name" show the
    // order of checks: a wrong count gives 85 and a non-text argument 87 even when the name is
    // unknown, which alone would give 86.
    int status;
    double result;
};

const FunctionCase kFunctionCases[] = {
    {"MULT", "MULT", 2, {text_arg("2"), text_arg("2.5")}, 0, 5.0},
    {"ADD", "ADD", 2, {text_arg("1.5"), text_arg("  2")}, 0, 3.5},
    {"SUB is first minus second", "SUB", 2, {text_arg("10"), text_arg("4")}, 0, 6.0},
    {"DIV", "DIV", 2, {text_arg("1"), text_arg("4")}, 0, 0.25},
    {"numeric prefix", "ADD", 2, {text_arg("3kg"), text_arg("1e1x")}, 0, 13.0},
    {"no number is 0", "ADD", 2, {text_arg("abc"), text_arg("2")}, 0, 2.0},
    {"DIV by zero", "DIV", 2, {text_arg("1"), text_arg("0")}, 79, 0},
    {"unknown name", "POW", 2, {text_arg("1"), text_arg("2")}, 86, 0},
    {"names are exact", "add", 2, {text_arg("1"), text_arg("2")}, 86, 0},
    {"one argument", "ADD", 1, {text_arg("1")}, 85, 0},
    {"three arguments", "ADD", 3, {text_arg("1"), text_arg("2"), text_arg("3")}, 85, 0},
    {"count before name", "POW", 1, {text_arg("1")}, 85, 0},
    {"a number argument", "ADD", 2, {text_arg("1"), int_arg(2)}, 87, 0},
    {"argument before name", "POW", 2, {int_arg(1), text_arg("2")}, 87, 0},
    {"a missing text", "ADD", 2, {text_arg("1"), text_arg(nullptr)}, 87, 0},
};

TEST(SiteRoutinesTest, DefaultProcedureCall) {
    for (const FunctionCase& c : kFunctionCases) {
        ExternalValue result{};
        result.letter = '?';
        // A preset that no row expects, so a successful call must itself set q_status to 0.
        q_status = 1234;
        const int rc = q_function(c.name, c.argc, c.args, &result);
        EXPECT_EQ(rc, c.status) << c.what;
        EXPECT_EQ(q_status, c.status) << c.what;
        if (c.status == 0) {
            EXPECT_EQ(result.letter, 'F') << c.what;
            EXPECT_DOUBLE_EQ(result.value.dval, c.result) << c.what;
        } else {
            EXPECT_EQ(result.letter, '?') << c.what << ": result left alone";
        }
    }
}

TEST(SiteRoutinesTest, TextToNumberAsStrtod) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"12.5", 12.5}, {"  12.5xyz", 12.5}, {"\t7", 7.0}, {"-3e2", -300.0}, {"+.5", 0.5},
        {"abc", 0.0},   {"", 0.0},           {" ", 0.0},   {"1,5", 1.0},     {nullptr, 0.0},
    };
    for (const Case& c : cases) {
        // The preset shows that a null text or one without a number still stores 0.0 and does not
        // leave the output untouched.
        double d = -99;
        q_ctod(c.text, &d);
        EXPECT_EQ(d, c.value) << (c.text ? c.text : "(null)");
    }
}

}  // namespace
