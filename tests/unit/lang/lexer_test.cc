// Tokens of statement texts: words and keywords, numbers, strings, RUN-argument markers, @
// literals, operators, macro expansion and the expression-text capture.
#include "lang/lexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/tokens.h"
#include "driver/query_reset.h"
#include "lang/keywords.h"
#include "lang/macros.h"
#include "output/dates.h"
#include "output/output_state.h"

namespace {

// A copy of one token, taken from the global qqlval before the next call of qqlex can overwrite
// it. Only the members that belong to the token's kind are filled; the others keep their defaults.
struct Lexed {
    int token = 0;
    int32_t pos = 0;
    std::string text;    // NAME/FUNCNAME name, STRING text
    int64_t number = 0;  // INTLIT / LONGLIT value
    double real = 0;
    uint64_t dba = 0;
    // Tells an empty string from a string token without text: '' gives an empty text with has_text
    // true.
    bool has_text = false;
};

// Lexes until the input ends (EOS included, the end token itself included when it is not EOS).
std::vector<Lexed> lex_all(const char* statement, std::size_t limit = 100000) {
    // Restarts the lexer on this statement. Macros and run arguments installed by the test stay in
    // force, so a test sets them up first and then calls this as often as it likes.
    qlexinit(statement);
    std::vector<Lexed> out;
    // The limit turns a lexer that never reports an end into a failed comparison instead of a
    // hanging test.
    for (std::size_t i = 0; i < limit; ++i) {
        Lexed t;
        t.token = qqlex();
        t.pos = qqlval.pos;
        switch (t.token) {
            case TK_NAME:
            case TK_FUNCNAME:
            case TK_BADLIT:
                t.text = qqlval.name;
                break;
            case TK_STRING:
                if (qqlval.sval != nullptr) {
                    t.text = qqlval.sval;
                    t.has_text = true;
                    // The text of a string token belongs to the caller, so it is released once it
                    // has been copied.
                    q_free(qqlval.sval);
                }
                break;
            case TK_INTLIT:
                t.number = qqlval.ival;
                break;
            case TK_LONGLIT:
                t.number = qqlval.lval;
                break;
            case TK_FLOATLIT:
                t.real = qqlval.fval;
                break;
            case TK_DBALIT:
                t.dba = qqlval.dbaval;
                break;
            default:
                break;
        }
        out.push_back(t);
        // The end token is stored before the loop stops, so expected lists finish with TK_EOS, or
        // with -1 where the input ended early.
        if (t.token == TK_EOS || t.token <= 0) break;
    }
    return out;
}

std::vector<int> tokens_of(const char* statement) {
    std::vector<int> out;
    for (const Lexed& t : lex_all(statement)) out.push_back(t.token);
    return out;
}

class LexerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Macros live in global state; one left by an earlier test would replace names in this
        // one.
        qmacfree();
        reset_query_side();
        qsetrunargs(RunArguments{});
        qlexinit("");
        q_status = 0;
    }
    void TearDown() override {
        qmacfree();
        // The installed arguments point into arrays local to the test body, which no longer exist
        // by now, so they must not stay installed.
        qsetrunargs(RunArguments{});
        reset_query_side();
    }
};

struct TokenCase {
    const char* text;
    std::vector<int> tokens;
};

TEST_F(LexerTest, StatementsBecomeTokenSequences) {
    // A character with a meaning of its own appears as its character code. Words and numbers end
    // at the first character that cannot continue them: "12abc" is a number and a name, and
    // "1.2.3" is 1.2 followed by .3. An underscore may continue a word but not start one, so "_x"
    // gives '_' and a name.
    const TokenCase cases[] = {
        {"SELECT name, salary FROM employee WHERE salary GT 1000 ORDER BY 2",
         {TK_SELECT, TK_NAME, ',', TK_NAME, TK_FROM, TK_NAME, TK_WHERE, TK_NAME, TK_GT, TK_INTLIT,
          TK_ORDER, TK_BY, TK_INTLIT, TK_EOS}},
        {"select a from b;", {TK_SELECT, TK_NAME, TK_FROM, TK_NAME, TK_EOS}},
        {"", {TK_EOS}},
        {"   \t\n ", {TK_EOS}},
        {";", {TK_EOS}},
        {"-5", {'-', TK_INTLIT, TK_EOS}},
        {"x.y[1][2]", {TK_NAME, '.', TK_NAME, '[', TK_INTLIT, ']', '[', TK_INTLIT, ']', TK_EOS}},
        {"sum(salary) count(*)",
         {TK_FUNCNAME, '(', TK_NAME, ')', TK_FUNCNAME, '(', '*', ')', TK_EOS}},
        {"a_b1 _x", {TK_NAME, '_', TK_NAME, TK_EOS}},
        {"12abc", {TK_INTLIT, TK_NAME, TK_EOS}},
        {"1.2.3", {TK_FLOATLIT, TK_FLOATLIT, TK_EOS}},
        {"a $ b ~", {TK_NAME, '$', TK_NAME, '~', TK_EOS}},
        {"define m as 'x' describe as \"y\"",
         {TK_DEFINE, TK_NAME, TK_AS, TK_STRING, TK_DESCRIBE, TK_AS, TK_STRING, TK_EOS}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
    }
}

TEST_F(LexerTest, OperatorCharacters) {
    // The longest operator wins: "===" is "==" and then "=", and "&&&" is "&&" and then "&". The
    // characters must touch, so "- >" is a minus and a greater-than and not the arrow.
    const TokenCase cases[] = {
        {"=", {TK_EQ, TK_EOS}},
        {"==", {TK_EQ, TK_EOS}},
        {"!=", {TK_NE, TK_EOS}},
        {"!", {TK_NOT, TK_EOS}},
        {"<", {TK_LT, TK_EOS}},
        {"<=", {TK_LE, TK_EOS}},
        {"<>", {TK_NE, TK_EOS}},
        {">", {TK_GT, TK_EOS}},
        {">=", {TK_GE, TK_EOS}},
        {"&", {TK_AND, TK_EOS}},
        {"&&", {TK_AND, TK_EOS}},
        {"|", {TK_OR, TK_EOS}},
        {"||", {TK_OR, TK_EOS}},
        {"#", {TK_XOR, TK_EOS}},
        {"?", {TK_LIKE, TK_EOS}},
        {":", {TK_THRU, TK_EOS}},
        {"->", {TK_TO, TK_EOS}},
        {"-", {'-', TK_EOS}},
        {"% x", {'%', TK_NAME, TK_EOS}},
        {"+*/,()[]^.", {'+', '*', '/', ',', '(', ')', '[', ']', '^', '.', TK_EOS}},
        {"===", {TK_EQ, TK_EQ, TK_EOS}},
        {"a>=b<c", {TK_NAME, TK_GE, TK_NAME, TK_LT, TK_NAME, TK_EOS}},
        {"- >", {'-', TK_GT, TK_EOS}},
        {"&&&", {TK_AND, TK_AND, TK_EOS}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
    }
}

TEST_F(LexerTest, EveryKeywordAndSynonym) {
    for (int i = 0; i < kKeywordCount; ++i) {
        if (i > 0) {
            // The table must ascend strictly in strcmp order, which also rules out a name entered
            // twice.
            EXPECT_LT(std::strcmp(keywords[i - 1].name, keywords[i].name), 0) << keywords[i].name;
        }
        EXPECT_EQ(qlookup(keywords[i].name), keywords[i].token) << keywords[i].name;
        // Lower case and mixed case read as the same keyword.
        std::string lower = keywords[i].name;
        // The inner cast matters: tolower is undefined for a negative char value other than EOF.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const std::vector<Lexed> got = lex_all(lower.c_str());
        // The keyword must come out as one token followed by the end, which also makes the access
        // to got[0] valid.
        ASSERT_EQ(got.size(), 2u) << lower;
        EXPECT_EQ(got[0].token, keywords[i].token) << lower;
    }
    struct Synonym {
        const char* a;
        const char* b;
        int token;
    };
    const Synonym synonyms[] = {
        {"ASC", "ASCENDING", TK_ASC},  {"DESC", "DESCENDING", TK_DESC},
        {"CONTAINS", "LIKE", TK_LIKE}, {"INSTANCE", "OCCURRENCE", TK_OCCURRENCE},
        {"ORDER", "SORTED", TK_ORDER}, {"THROUGH", "THRU", TK_THRU},
    };
    for (const Synonym& s : synonyms) {
        EXPECT_EQ(qlookup(s.a), s.token) << s.a;
        EXPECT_EQ(qlookup(s.b), s.token) << s.b;
    }
    // Fixed numbers that the parsed query stores.
    EXPECT_EQ(qlookup("AND"), 262);
    EXPECT_EQ(qlookup("OR"), 330);
    EXPECT_EQ(qlookup("XOR"), 366);
    EXPECT_EQ(qlookup("EQ"), 290);
    EXPECT_EQ(qlookup("NE"), 322);
    EXPECT_EQ(qlookup("LT"), 318);
    EXPECT_EQ(qlookup("LE"), 310);
    EXPECT_EQ(qlookup("GT"), 300);
    EXPECT_EQ(qlookup("GE"), 298);
    EXPECT_EQ(qlookup("BETWEEN"), 267);
    EXPECT_EQ(qlookup("IN"), 304);
    EXPECT_EQ(qlookup("DOUBLE"), 363);
    EXPECT_EQ(qlookup("DB_ADDR"), 278);
    // Not keywords: lower case is not looked up as such, prefixes are names.
    EXPECT_EQ(qlookup("select"), TK_NAME);
    EXPECT_EQ(qlookup("SELEC"), TK_NAME);
    EXPECT_EQ(qlookup("SELECTS"), TK_NAME);
    EXPECT_EQ(qlookup(""), TK_NAME);
    EXPECT_EQ(qlookup(nullptr), TK_NAME);
    // THRU and THROUGH share one number, so the way back from number to name can give just one of
    // them.
    EXPECT_EQ(qkeyword_name(TK_THRU), std::string("THROUGH"));
    EXPECT_EQ(qkeyword_name(294), nullptr);
}

TEST_F(LexerTest, TokenClassNumbersLieBetweenTheKeywords) {
    // The first three numbers lie below the keyword range, while the other six sit inside it,
    // among the keywords. A change to either set can therefore make two tokens collide.
    const std::pair<int, int> classes[] = {
        {TK_FUNCNAME, 258}, {TK_NAME, 259},     {TK_STRING, 260},
        {TK_DBALIT, 279},   {TK_FLOATLIT, 286}, {TK_EOS, 289},
        {TK_INTLIT, 305},   {TK_LONGLIT, 316},  {TK_BADLIT, 332},
    };
    for (const auto& [token, number] : classes) {
        EXPECT_EQ(token, number);
        EXPECT_EQ(qkeyword_name(token), nullptr) << number;
    }
    // Every other number from 261 to 366 except 294 and 346 belongs to a keyword.
    for (int n = kFirstKeywordToken; n <= kLastKeywordToken; ++n) {
        const bool is_class = n == 279 || n == 286 || n == 289 || n == 305 || n == 316 || n == 332;
        const bool unused = n == 294 || n == 346;
        // Comparing for equality catches both errors: a keyword number that lost its name and a
        // reserved number that gained one.
        EXPECT_EQ(qkeyword_name(n) != nullptr, !is_class && !unused) << n;
    }
}

TEST_F(LexerTest, NamesAreUpperCasedAndFunctionsFound) {
    const std::vector<Lexed> got = lex_all("SeLeCt Salary, avg(x), Weekday");
    // Counted out: SELECT, SALARY, comma, AVG, parenthesis, X, parenthesis, comma, WEEKDAY and the
    // end. WEEKDAY is a function name even though no parenthesis follows it.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[0].token, TK_SELECT);
    EXPECT_EQ(got[1].token, TK_NAME);
    EXPECT_EQ(got[1].text, "SALARY");
    EXPECT_EQ(got[3].token, TK_FUNCNAME);
    EXPECT_EQ(got[3].text, "AVG");
    EXPECT_EQ(got[8].token, TK_FUNCNAME);
    EXPECT_EQ(got[8].text, "WEEKDAY");

    struct Fcn {
        const char* name;
        char fclass;
        char fcode;
    };
    const Fcn functions[] = {
        {"AVG", 'c', 'a'},  {"COUNT", 'c', 'C'}, {"DAY", 'D', 'A'},   {"LOWER", 'z', 'l'},
        {"MAX", 'c', 'M'},  {"MIN", 'c', 'm'},   {"MONTH", 'D', 'o'}, {"STRLEN", 'z', 'L'},
        {"SUM", 'c', 's'},  {"TRIM", 'z', 't'},  {"UPPER", 'z', 'u'}, {"WEEKDAY", 'D', 'w'},
        {"YEAR", 'D', 'y'},
    };
    for (const Fcn& f : functions) {
        char fclass = 0, fcode = 0;
        EXPECT_EQ(qfindfcn(f.name, &fclass, &fcode), 0) << f.name;
        EXPECT_EQ(fclass, f.fclass) << f.name;
        EXPECT_EQ(fcode, f.fcode) << f.name;
        EXPECT_EQ(qlookup(f.name), TK_FUNCNAME) << f.name;
    }
    for (const char* bad : {"SUMS", "sum", "", "SUBSTR"}) {
        q_status = 0;
        // A failed lookup must leave both outputs alone; these presets are checked after the call.
        // "SUMS" shows that a known name at the start of a word is not enough, and "sum" that the
        // lookup is case-sensitive.
        char fclass = 'x', fcode = 'y';
        EXPECT_EQ(qfindfcn(bad, &fclass, &fcode), 56) << bad;
        EXPECT_EQ(q_status, 56) << bad;
        EXPECT_EQ(fclass, 'x');
        EXPECT_EQ(fcode, 'y');
    }
    // Both output pointers are null too, so a failing lookup must not write through them.
    EXPECT_EQ(qfindfcn(nullptr, nullptr, nullptr), 56);
}

TEST_F(LexerTest, WordLongerThanANameIsABadLiteral) {
    const std::string longword(40, 'q');
    const std::vector<Lexed> got = lex_all(("select " + longword).c_str());
    // Three tokens mean that the eight characters beyond the limit of 32 were read as part of the
    // same word and did not come back as a second one.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].token, TK_BADLIT);
    EXPECT_EQ(got[1].text, std::string(32, 'Q'));
    // Exactly 32 characters is the longest word still accepted as a name.
    const std::string exact(32, 'z');
    const std::vector<Lexed> ok = lex_all(exact.c_str());
    EXPECT_EQ(ok[0].token, TK_NAME);
    EXPECT_EQ(ok[0].text, std::string(32, 'Z'));
}

struct NumberCase {
    const char* text;
    int token;
    int64_t number;
    double real;
};

TEST_F(LexerTest, Numbers) {
    // The step from INTLIT to LONGLIT lies between 98303 and 98304, far below the 32-bit limit,
    // and goes by value, not by digits: "000098303" is still an INTLIT. The largest signed 64-bit
    // number is accepted and the next one is a bad literal. A point makes a float even with no
    // digit before or after it.
    const NumberCase cases[] = {
        {"0", TK_INTLIT, 0, 0},
        {"98303", TK_INTLIT, 98303, 0},
        {"98304", TK_LONGLIT, 98304, 0},
        {"000098303", TK_INTLIT, 98303, 0},
        {"4294967296", TK_LONGLIT, 4294967296LL, 0},
        {"9223372036854775807", TK_LONGLIT, INT64_MAX, 0},
        {"9223372036854775808", TK_BADLIT, 0, 0},
        {"99999999999999999999999", TK_BADLIT, 0, 0},
        {"1.5", TK_FLOATLIT, 0, 1.5},
        {"1.", TK_FLOATLIT, 0, 1.0},
        {".25", TK_FLOATLIT, 0, 0.25},
        {"98304.0", TK_FLOATLIT, 0, 98304.0},
    };
    for (const NumberCase& c : cases) {
        const std::vector<Lexed> got = lex_all(c.text);
        ASSERT_EQ(got.size(), 2u) << c.text;
        EXPECT_EQ(got[0].token, c.token) << c.text;
        if (c.token == TK_INTLIT || c.token == TK_LONGLIT) {
            EXPECT_EQ(got[0].number, c.number) << c.text;
        }
        if (c.token == TK_FLOATLIT) {
            EXPECT_DOUBLE_EQ(got[0].real, c.real) << c.text;
        }
        EXPECT_EQ(got[1].token, TK_EOS);
    }
    // A float too large for a double.
    const std::string huge = std::string(400, '9') + ".0";
    EXPECT_EQ(lex_all(huge.c_str())[0].token, TK_BADLIT);
}

struct StringCase {
    const char* text;
    int token;
    const char* value;
};

TEST_F(LexerTest, Strings) {
    // A string ends at the same kind of quote that opened it, so the other kind may stand inside.
    // A semicolon between quotes does not end the statement, and a percent sign without a number
    // stays as it is.
    const StringCase cases[] = {
        {"'abc'", TK_STRING, "abc"},
        {"\"abc\"", TK_STRING, "abc"},
        {"''", TK_STRING, ""},
        {"\"it's\"", TK_STRING, "it's"},
        {"'say \"hi\"'", TK_STRING, "say \"hi\""},
        {"'a;b'", TK_STRING, "a;b"},
        {"'MiXeD case  kept'", TK_STRING, "MiXeD case  kept"},
        {"'100%'", TK_STRING, "100%"},
        {"'abc", TK_BADLIT, nullptr},
        {"\"", TK_BADLIT, nullptr},
    };
    for (const StringCase& c : cases) {
        const std::vector<Lexed> got = lex_all(c.text);
        // Only the first token and the final end are pinned down; what may come between them after
        // an unclosed quote is left open.
        ASSERT_GE(got.size(), 2u) << c.text;
        EXPECT_EQ(got[0].token, c.token) << c.text;
        if (c.value != nullptr) {
            EXPECT_TRUE(got[0].has_text) << c.text;
            EXPECT_EQ(got[0].text, c.value) << c.text;
        }
        EXPECT_EQ(got.back().token, TK_EOS) << c.text;
    }
    // At most 511 characters are kept; the rest of the string is still consumed.
    const std::string body(600, 'k');
    const std::string statement = "'" + body + "' x";
    const std::vector<Lexed> got = lex_all(statement.c_str());
    // If the 89 characters past the limit stayed in the input, they would turn up as further
    // tokens before x and the count would not be three.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, std::string(kStringLength, 'k'));
    EXPECT_EQ(got[1].token, TK_NAME);
}

TEST_F(LexerTest, RunArgumentsInAndOutsideStrings) {
    const char* args[] = {"alpha", "beta gamma"};
    qsetrunargs(RunArguments{args, 2});

    struct RunCase {
        const char* text;
        std::vector<int> tokens;
        std::vector<std::string> texts;  // names and strings in order
    };
    // Inside quotes an argument is pasted into the string, and a number with no argument stays as
    // typed. Outside quotes the argument is read as statement text: %2 holds "beta gamma" and
    // gives two names. There a number with no argument ends the input with -1.
    const RunCase cases[] = {
        {"'x%2y'", {TK_STRING, TK_EOS}, {"xbeta gammay"}},
        {"'%1%1'", {TK_STRING, TK_EOS}, {"alphaalpha"}},
        {"'%3 and %0'", {TK_STRING, TK_EOS}, {"%3 and %0"}},
        {"'%'", {TK_STRING, TK_EOS}, {"%"}},
        {"select %1", {TK_SELECT, TK_NAME, TK_EOS}, {"ALPHA"}},
        {"select %2, x",
         {TK_SELECT, TK_NAME, TK_NAME, ',', TK_NAME, TK_EOS},
         {"BETA", "GAMMA", "X"}},
        // An argument beyond those given ends the statement early.
        {"select a, %3, b", {TK_SELECT, TK_NAME, ',', -1}, {"A"}},
        {"%0", {-1}, {}},
        {"%99999999999999999999", {-1}, {}},
    };
    for (const RunCase& c : cases) {
        const std::vector<Lexed> got = lex_all(c.text);
        std::vector<int> tokens;
        std::vector<std::string> texts;
        for (const Lexed& t : got) {
            tokens.push_back(t.token);
            if (t.token == TK_NAME || t.token == TK_STRING) texts.push_back(t.text);
        }
        EXPECT_EQ(tokens, c.tokens) << c.text;
        EXPECT_EQ(texts, c.texts) << c.text;
    }
    // After the early end, the lexer keeps reporting the end.
    qlexinit("%3 x");
    // The first call reports the early end with a token that is not positive; the calls after it
    // give plain 0.
    EXPECT_LE(qqlex(), 0);
    EXPECT_EQ(qqlex(), 0);

    // Installing new arguments hands back the old ones; the statement reset keeps them.
    const char* inner[] = {"inner"};
    const RunArguments outer = qsetrunargs(RunArguments{inner, 1});
    EXPECT_EQ(outer.count, 2);
    // Compares pointers: the arguments are held by address and not copied, so the caller's array
    // must live as long as they are installed.
    EXPECT_EQ(outer.text, args);
    qlexinit("x");
    EXPECT_EQ(lex_all("'%1'")[0].text, "inner");
    qsetrunargs(outer);
    EXPECT_EQ(lex_all("'%1'")[0].text, "alpha");

    // Without a RUN file, %1 names nothing.
    qsetrunargs(RunArguments{});
    EXPECT_EQ(tokens_of("%1"), std::vector<int>({-1}));
    EXPECT_EQ(lex_all("'%1'")[0].text, "%1");
}

TEST_F(LexerTest, ArgumentThatNamesItselfStopsAtTheNestingLimit) {
    // Reading %1 yields "%1" again, so each reading opens another input level until none is left.
    const char* args[] = {"%1"};
    qsetrunargs(RunArguments{args, 1});
    testing::internal::CaptureStdout();
    const std::vector<int> got = tokens_of("select %1");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, std::vector<int>({TK_SELECT, -1}));
    EXPECT_EQ(out, "*** error: macro nest too deep\n");
}

struct SpecialCase {
    const char* text;
    int token;
    int64_t number;  // INTLIT / LONGLIT
    // Record number in the top 8 bits and the number within it in the low 56. The largest address,
    // 255:72057594037927935, therefore has all 64 bits set, and one more in either part no longer
    // fits.
    uint64_t dba;
};

TEST_F(LexerTest, SpecialLiteralsInPackedMode) {
    // A packed date keeps the year as typed: 12/25/99 becomes 991225 and 1/2/2024 becomes
    // 20240102. A time is hours times 100 plus minutes, so 12:30 gives 1230 and 0:05 gives 5.
    // Square brackets make a pair an address even if it looks like a time, and 24:01 is an address
    // because times stop at 24:00. February 29 passes for 2000 but not for 1900, which was no leap
    // year.
    const SpecialCase cases[] = {
        {"@12/25/99", TK_LONGLIT, 991225, 0},
        {"@[12/25/99]", TK_LONGLIT, 991225, 0},
        {"@1/2/2024", TK_LONGLIT, 20240102, 0},
        {"@02/29/2000", TK_LONGLIT, 20000229, 0},
        {"@02/29/1900", TK_BADLIT, 0, 0},
        {"@13/01/99", TK_BADLIT, 0, 0},
        {"@12/32/99", TK_BADLIT, 0, 0},
        {"@12/25", TK_BADLIT, 0, 0},
        {"@12/25/99/01", TK_BADLIT, 0, 0},
        {"@12/x/99", TK_BADLIT, 0, 0},
        {"@12:30", TK_INTLIT, 1230, 0},
        {"@0:05", TK_INTLIT, 5, 0},
        {"@24:00", TK_INTLIT, 2400, 0},
        {"@[1:30]", TK_DBALIT, 0, (uint64_t{1} << 56) | 30},
        {"@[ 2:17 ]", TK_DBALIT, 0, (uint64_t{2} << 56) | 17},
        {"@[0:0]", TK_DBALIT, 0, 0},
        {"@3:1000", TK_DBALIT, 0, (uint64_t{3} << 56) | 1000},
        {"@24:01", TK_DBALIT, 0, (uint64_t{24} << 56) | 1},
        {"@9:30", TK_INTLIT, 930, 0},
        // A time has two minute digits and at most two hour digits; other pairs are addresses.
        {"@0:1", TK_DBALIT, 0, 1},
        {"@2:5", TK_DBALIT, 0, (uint64_t{2} << 56) | 5},
        {"@12:3", TK_DBALIT, 0, (uint64_t{12} << 56) | 3},
        {"@009:30", TK_DBALIT, 0, (uint64_t{9} << 56) | 30},
        {"@12:030", TK_DBALIT, 0, (uint64_t{12} << 56) | 30},
        {"@[255:72057594037927935]", TK_DBALIT, 0, ~uint64_t{0}},
        {"@[256:1]", TK_BADLIT, 0, 0},
        {"@[1:72057594037927936]", TK_BADLIT, 0, 0},
        {"@[1:2", TK_BADLIT, 0, 0},
        {"@[]", TK_BADLIT, 0, 0},
        {"@", TK_BADLIT, 0, 0},
        {"@abc", TK_BADLIT, 0, 0},
        {"@1:2:3", TK_BADLIT, 0, 0},
        {"@:5", TK_BADLIT, 0, 0},
        {"@111111111111111111111111111111111/1/1", TK_BADLIT, 0, 0},
    };
    for (const SpecialCase& c : cases) {
        const std::vector<Lexed> got = lex_all(c.text);
        // A malformed literal must also be consumed as a single token: "@1:2:3" gives one bad
        // literal and no stray pieces after it.
        ASSERT_EQ(got.size(), 2u) << c.text;
        EXPECT_EQ(got[0].token, c.token) << c.text;
        if (c.token == TK_INTLIT || c.token == TK_LONGLIT) {
            EXPECT_EQ(got[0].number, c.number) << c.text;
        }
        if (c.token == TK_DBALIT) {
            EXPECT_EQ(got[0].dba, c.dba) << c.text;
        }
    }
    // The literal ends where its characters end: a list of them reads as a list.
    EXPECT_EQ(tokens_of("x IN [@12:30, @[1:2]]"),
              std::vector<int>({TK_NAME, TK_IN, '[', TK_INTLIT, ',', TK_DBALIT, ']', TK_EOS}));
    EXPECT_EQ(tokens_of("@12/25/99;"), std::vector<int>({TK_LONGLIT, TK_EOS}));
}

TEST_F(LexerTest, SpecialDatesFollowTheModeTheOrderAndTheSeparator) {
    char sep[] = "MM/DD/YY";
    // With a base year, dates become days counted from January 1 of that year. For 03/01/72 that
    // is 365 + 365 + 31 + 29 = 790, and the day before the base gives -1.
    ASSERT_EQ(qsetdate(1970, 0, sep), 1);
    struct Case {
        const char* text;
        int token;
        int64_t value;
    };
    // Dates are LONGLIT whatever their size, even 0 and -1, unlike plain numbers, where a small
    // value is an INTLIT.
    const Case day_count[] = {
        {"@01/01/70", TK_LONGLIT, 0},
        {"@12/31/69", TK_LONGLIT, -1},
        {"@03/01/72", TK_LONGLIT, 790},
        {"@1/1/1970", TK_LONGLIT, 0},
    };
    for (const Case& c : day_count) {
        const std::vector<Lexed> got = lex_all(c.text);
        EXPECT_EQ(got[0].token, c.token) << c.text;
        EXPECT_EQ(got[0].number, c.value) << c.text;
    }
    ASSERT_EQ(qsetdate(0, 3, nullptr), 1);  // packed, day-month-year
    EXPECT_EQ(lex_all("@25/12/99")[0].number, 991225);
    // Read day first, this text has month 25 and is refused.
    EXPECT_EQ(lex_all("@12/25/99")[0].token, TK_BADLIT);

    output_state.qdatesep = '-';
    ASSERT_EQ(qsetdate(0, 1, nullptr), 1);
    EXPECT_EQ(lex_all("@12-25-99")[0].number, 991225);
    // Only the separator in force is accepted; the slash no longer makes a date.
    EXPECT_EQ(lex_all("@12/25/99")[0].token, TK_BADLIT);
    // The extra separator and the x after it are swallowed with the literal, so one bad literal is
    // followed directly by the end.
    EXPECT_EQ(tokens_of("@12-25-99-x"), std::vector<int>({TK_BADLIT, TK_EOS}));
    output_state.qdatesep = '.';
    EXPECT_EQ(lex_all("@12.25.99")[0].number, 991225);
}

TEST_F(LexerTest, PositionsAreStatementOffsets) {
    // Offsets count bytes from 0, with blanks and line ends included: two blanks put abc at 8, and
    // the newline and blank after the comma at 11 put the string at 14. The position of a string
    // is that of its opening quote.
    const std::vector<Lexed> got = lex_all("select  abc,\n 'x' ;");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].pos, 0);
    EXPECT_EQ(got[1].pos, 8);
    EXPECT_EQ(got[2].pos, 11);
    EXPECT_EQ(got[3].pos, 14);
    EXPECT_EQ(got[4].pos, 18);
    // Tokens read from a macro carry the position of the macro's name.
    ASSERT_EQ(q_defmacro("m", "a + b", nullptr), 0);
    const std::vector<Lexed> macro = lex_all("select   m");
    ASSERT_EQ(macro.size(), 5u);
    // The macro's name starts at offset 9, so a, + and b all report 9, a place that exists in the
    // statement as typed.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(macro[i].pos, 9);
}

TEST_F(LexerTest, EndOfStatement) {
    qlexinit("a; b c");
    EXPECT_EQ(qqlex(), TK_NAME);
    // The semicolon gives the end token once and the text after it is never read; from then on
    // each call gives 0.
    EXPECT_EQ(qqlex(), TK_EOS);
    EXPECT_EQ(qqlex(), 0);
    EXPECT_EQ(qqlex(), 0);
    qlexinit(nullptr);
    EXPECT_EQ(qqlex(), TK_EOS);
    EXPECT_EQ(qqlex(), 0);
}

TEST_F(LexerTest, NulAndHighBytesNeverReadPastTheText) {
    // High bytes must come out as positive codes such as 0xff. Taken as negative char values they
    // would look like the end of the input, since callers stop at any token that is not positive.
    const char bytes[] = "a\xff\xfe\x80 'caf\xe9' @\xe9 \x01";
    const std::vector<int> got = tokens_of(bytes);
    EXPECT_EQ(got, std::vector<int>(
                       {TK_NAME, 0xff, 0xfe, 0x80, TK_STRING, TK_BADLIT, 0xe9, 0x01, TK_EOS}));
    // A NUL ends the text.
    const char with_nul[] = {'a', ' ', '\0', 'b', '\0'};
    EXPECT_EQ(tokens_of(with_nul), std::vector<int>({TK_NAME, TK_EOS}));
    // Operators and literals at the very end of the text.
    for (const char* tail : {"<", "!", "-", "&", "|", "=", "@[", "@1:", "'", "%", "1."}) {
        // Each of these endings invites a look at the next character, which here is the
        // terminator. The lexer must still finish with an ordinary end token.
        const std::vector<int> t = tokens_of(tail);
        ASSERT_FALSE(t.empty()) << tail;
        EXPECT_EQ(t.back(), TK_EOS) << tail;
    }
}

TEST_F(LexerTest, MacrosAreReadInPlaceOfTheirNames) {
    ASSERT_EQ(q_defmacro("hi_paid", "salary gt 5000", "well paid"), 0);
    ASSERT_EQ(q_defmacro("two", "hi_paid and hi_paid", nullptr), 0);
    EXPECT_EQ(tokens_of("select x where hi_paid"),
              std::vector<int>({TK_SELECT, TK_NAME, TK_WHERE, TK_NAME, TK_GT, TK_INTLIT, TK_EOS}));
    // The macro two names hi_paid twice, so the three tokens of hi_paid appear on both sides of
    // AND: seven tokens and the end.
    EXPECT_EQ(tokens_of("two"), std::vector<int>({TK_NAME, TK_GT, TK_INTLIT, TK_AND, TK_NAME, TK_GT,
                                                  TK_INTLIT, TK_EOS}));
    // Macro names are case-insensitive; keywords and functions are never macros.
    EXPECT_EQ(tokens_of("HI_PAID"), tokens_of("hi_paid"));
    ASSERT_EQ(q_defmacro("select", "nothing", nullptr), 0);
    ASSERT_EQ(q_defmacro("sum", "nothing", nullptr), 0);
    EXPECT_EQ(tokens_of("select sum"), std::vector<int>({TK_SELECT, TK_FUNCNAME, TK_EOS}));
    // An empty macro yields nothing; a macro ending in ";" ends the statement.
    ASSERT_EQ(q_defmacro("empty", "", nullptr), 0);
    ASSERT_EQ(q_defmacro("stop", "a;", nullptr), 0);
    EXPECT_EQ(tokens_of("empty x empty"), std::vector<int>({TK_NAME, TK_EOS}));
    EXPECT_EQ(tokens_of("stop b"), std::vector<int>({TK_NAME, TK_EOS}));
    // A token does not run on from a macro's text into the text after its name.
    ASSERT_EQ(q_defmacro("half", "ab", nullptr), 0);
    EXPECT_EQ(tokens_of("half"), std::vector<int>({TK_NAME, TK_EOS}));
    const std::vector<Lexed> split = lex_all("half\"c\"");
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0].text, "AB");
    EXPECT_EQ(split[1].text, "c");
}

TEST_F(LexerTest, TextBeingReadSurvivesItsRedefinition) {
    ASSERT_EQ(q_defmacro("m", "first second third", nullptr), 0);
    qlexinit("m tail");
    ASSERT_EQ(qqlex(), TK_NAME);
    EXPECT_STREQ(qqlval.name, "FIRST");
    // The statement being read redefines the macro (as DEFINE m ... inside m's text would).
    ASSERT_EQ(q_defmacro("m", "other", nullptr), 0);
    // With all definitions gone, SECOND and THIRD can come only from a text that the lexer itself
    // keeps alive.
    qmacfree();
    std::vector<std::string> rest;
    while (qqlex() == TK_NAME) rest.push_back(qqlval.name);
    EXPECT_EQ(rest, std::vector<std::string>({"SECOND", "THIRD", "TAIL"}));

    // The caller's statement text may change or go away once lexing has started.
    std::string statement = "alpha beta";
    qlexinit(statement.c_str());
    ASSERT_EQ(qqlex(), TK_NAME);
    // Overwrites the old characters or frees them on growth; a lexer still reading the caller's
    // memory would not find BETA.
    statement.assign(1000, 'z');
    ASSERT_EQ(qqlex(), TK_NAME);
    EXPECT_STREQ(qqlval.name, "BETA");
}

TEST_F(LexerTest, StateCanBeSavedAroundANestedStatement) {
    ASSERT_EQ(q_defmacro("m", "x y", nullptr), 0);
    qlexinit("select m, z");
    ASSERT_EQ(qqlex(), TK_SELECT);
    ASSERT_EQ(qqlex(), TK_NAME);  // X, read from the macro's text
    // A plain copy of qlexer holds the place inside the macro's text as well as the place in the
    // statement. Starting another statement must therefore not destroy the texts that the saved
    // copy still refers to.
    const LexerState saved = qlexer;
    EXPECT_EQ(tokens_of("run other"), std::vector<int>({TK_RUN, TK_NAME, TK_EOS}));
    qlexer = saved;
    std::vector<int> rest;
    for (int t = qqlex(); t > 0; t = qqlex()) rest.push_back(t);
    // The first NAME is Y, the rest of the macro's text; the comma and Z come from the statement.
    EXPECT_EQ(rest, std::vector<int>({TK_NAME, ',', TK_NAME, TK_EOS}));
}

TEST_F(LexerTest, NameAfterDefineHelpAndShowMacroIsTheMacroItself) {
    ASSERT_EQ(q_defmacro("rich", "qty gt 5", nullptr), 0);
    // The exception covers just the one name after the word: in "help rich rich" the first rich
    // stays a name and the second is expanded.
    const TokenCase cases[] = {
        {"define rich as 'qty gt 9'", {TK_DEFINE, TK_NAME, TK_AS, TK_STRING, TK_EOS}},
        {"help rich", {TK_HELP, TK_NAME, TK_EOS}},
        {"show macro rich", {TK_SHOW, TK_MACRO, TK_NAME, TK_EOS}},
        // Everywhere else the name is replaced, also later in the same statements.
        {"help rich rich", {TK_HELP, TK_NAME, TK_NAME, TK_GT, TK_INTLIT, TK_EOS}},
        {"select rich", {TK_SELECT, TK_NAME, TK_GT, TK_INTLIT, TK_EOS}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
    }
    const std::vector<Lexed> got = lex_all("help Rich");
    EXPECT_EQ(got[1].text, "RICH");
}

// The statement and seven expansions fill the eight input levels; the eighth expansion fails.
TEST_F(LexerTest, SelfNamingMacroStopsAtTheNestingLimit) {
    ASSERT_EQ(q_defmacro("loop", "x loop", nullptr), 0);
    // The message goes straight to standard output, so the capture must begin before the lexing.
    testing::internal::CaptureStdout();
    const std::vector<int> got = tokens_of("select loop");
    const std::string out = testing::internal::GetCapturedStdout();
    std::vector<int> expected = {TK_SELECT};
    // Each expansion that succeeds delivers one X before the macro names itself again, which makes
    // one name for every level above the statement.
    for (int i = 0; i < kInputLevels - 1; ++i) expected.push_back(TK_NAME);
    expected.push_back(-1);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(out, "*** error: macro nest too deep\n");
    EXPECT_EQ(qqlex(), 0);  // and the input stays ended

    // A chain of seven macros fits; a chain of eight does not.
    qmacfree();
    const char* names[] = {"m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"};
    for (int i = 0; i < 7; ++i) {
        // The seventh macro gives a plain word and not another macro, so the chain with the
        // statement uses exactly the eight levels.
        ASSERT_EQ(q_defmacro(names[i], i < 6 ? names[i + 1] : "leaf", nullptr), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(tokens_of("m1"), std::vector<int>({TK_NAME, TK_EOS}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(q_defmacro("m7", "m8", nullptr), 0);
    ASSERT_EQ(q_defmacro("m8", "leaf", nullptr), 0);
    testing::internal::CaptureStdout();
    // No name comes before the -1, because every text in this chain consists of nothing but the
    // next macro's name.
    EXPECT_EQ(tokens_of("m1"), std::vector<int>({-1}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "*** error: macro nest too deep\n");
}

TEST_F(LexerTest, ManyExpansionsAndLongNames) {
    ASSERT_EQ(q_defmacro("m", "x", nullptr), 0);
    std::string statement;
    for (int i = 0; i < 10000; ++i) statement += "m ";
    const std::vector<Lexed> got = lex_all(statement.c_str());
    // Every expansion has to give its level back when its text runs out; otherwise the eighth m
    // would already hit the nesting limit.
    ASSERT_EQ(got.size(), 10001u);
    EXPECT_EQ(got.back().token, TK_EOS);
    EXPECT_EQ(got[9999].text, "X");

    // A 1000-character name defined through the programming interface is expanded.
    const std::string longname(1000, 'n');
    ASSERT_EQ(q_defmacro(longname.c_str(), "'found'", nullptr), 0);
    // The lookup of macros uses the whole word and not just the 32 characters that a name may
    // have, so the length limit applies only after no macro was found.
    const std::vector<Lexed> found = lex_all(longname.c_str());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].token, TK_STRING);
    EXPECT_EQ(found[0].text, "found");
    // A long word that is no macro is refused.
    const std::string other(1000, 'o');
    EXPECT_EQ(tokens_of(other.c_str()), std::vector<int>({TK_BADLIT, TK_EOS}));
}

TEST_F(LexerTest, MacroFanOutIsBounded) {
    // Each level names the next ten times: a million expansions would be needed.
    const char* names[] = {"a", "b", "c", "d", "e", "f"};
    for (int i = 0; i < 6; ++i) {
        std::string text;
        // Six macros deep plus the statement is seven levels, within the nesting limit. Only the
        // total length of the text can stop this input.
        for (int k = 0; k < 10; ++k) text += i < 5 ? std::string(names[i + 1]) + " " : "z ";
        ASSERT_EQ(q_defmacro(names[i], text.c_str(), nullptr), 0);
    }
    testing::internal::CaptureStdout();
    qlexinit("a");
    int64_t count = 0;
    int token = 0;
    int last = 0;
    while ((token = qqlex()) > 0 && token != TK_EOS) {
        last = token;
        ++count;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    // The statement with its expansions in place would pass the length of a statement: the
    // input ends there with a token no statement takes, and qparse reports error 41.
    EXPECT_EQ(last, TK_BADLIT);
    EXPECT_EQ(token, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(qlexer.expansion_too_long, 1);
    // Offset 0 is the place of a, the single name in the statement, although the limit was passed
    // deep inside nested texts.
    EXPECT_EQ(qlexer.expansion_pos, 0);
    EXPECT_LE(count, kExpandedTextLimit);
    EXPECT_EQ(qqlex(), 0);

    // A statement longer than a statement (from a calling program) pushes too many texts.
    std::string many;
    for (int i = 0; i < kMaxExpansions + 10; ++i) many += "a ";
    // Now that a is empty, expansions add no text and never nest, so neither the length nor the
    // depth limit applies and the number of expansions alone decides.
    ASSERT_EQ(q_defmacro("a", "", nullptr), 0);
    testing::internal::CaptureStdout();
    qlexinit(many.c_str());
    while ((token = qqlex()) > 0 && token != TK_EOS) {
    }
    EXPECT_EQ(token, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(kTooManyExpansionsMessage) + "\n");
}

// Random texts over the characters that matter to the lexer: every statement ends, and the
// capture buffer stays within its size.
TEST_F(LexerTest, RandomTextsAlwaysEnd) {
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::printf("RandomTextsAlwaysEnd seed %u\n", seed);
    std::mt19937 random(seed);
    // Characters are drawn singly, so the letters and blanks that are repeated here simply come up
    // more often.
    const std::string alphabet = "ab m M self 09.@[]:/%'\"\\;,()<>=!&|#?-+*^ \t\n\x01\x7f\x80\xff";
    // The macro m brings in the run arguments, one as statement text and one inside a string,
    // while self names itself twice and so runs into the limits on expansion.
    ASSERT_EQ(q_defmacro("m", "a + %1 'q%2'", nullptr), 0);
    ASSERT_EQ(q_defmacro("self", "self self", nullptr), 0);
    const char* args[] = {"@[1:2]", "%1 m"};
    qsetrunargs(RunArguments{args, 2});
    // Keeps the many error messages of the random statements out of the test's output. Every
    // capture needs the matching call that ends it, here after the last round.
    testing::internal::CaptureStdout();
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 60);
        for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
        qlexinit(text.c_str());
        // Set after qlexinit, because a new statement starts with capture off. About half the
        // rounds run with it on.
        qlexer.qbldexpr = static_cast<int32_t>(random() % 2);
        int tokens = 0;
        int token;
        while ((token = qqlex()) > 0 && token != TK_EOS) {
            // String texts belong to the caller here too and would leak if only the token were
            // looked at.
            if (token == TK_STRING && qqlval.sval != nullptr) q_free(qqlval.sval);
            ASSERT_LT(++tokens, 100000) << "seed " << seed << " text " << text;
            // Strictly less, because the terminating NUL needs the last place. The next check adds
            // that the NUL stands exactly at xpos after each token.
            ASSERT_LT(static_cast<std::size_t>(qlexer.xpos), kExprTextSize) << "seed " << seed;
            ASSERT_EQ(std::strlen(qlexer.exprstr), static_cast<std::size_t>(qlexer.xpos));
            ASSERT_GE(qqlval.pos, 0);
            // This holds for macro tokens as well, since they carry the offset of the macro's name
            // and not one within its text. Equality is allowed for the end of the text.
            ASSERT_LE(qqlval.pos, static_cast<int32_t>(text.size()));
        }
        EXPECT_EQ(qqlex(), 0) << "seed " << seed;
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(LexerTest, ExpressionTextCapture) {
    struct Case {
        const char* text;
        const char* captured;
    };
    // Words are captured in upper case, while strings keep their quotes and their case. Blanks are
    // dropped except where a word meets another word or a string, as in "A GT 'x'". The semicolon
    // is not captured.
    const Case cases[] = {
        {"salary * 12", "SALARY*12"},
        {"IF(a GT 'x', 1.5, -2)", "IF(A GT 'x',1.5,-2)"},
        {"sum( salary )", "SUM(SALARY)"},
        {"name ^ \"-\" ^ city", "NAME^\"-\"^CITY"},
        {"d >= @12/25/99", "D>=@12/25/99"},
        {"a<>b", "A<>B"},
        {"x;", "X"},
    };
    for (const Case& c : cases) {
        qlexinit(c.text);
        qlexer.qbldexpr = 1;
        while (qqlex() > 0) {
        }
        EXPECT_STREQ(qlexer.exprstr, c.captured) << c.text;
        EXPECT_EQ(qlexer.xpos, static_cast<int32_t>(std::strlen(c.captured))) << c.text;
        // Counts opening parentheses less closing ones, so it is back at 0 for balanced text.
        EXPECT_EQ(qlexer.pcnt, 0) << c.text;
        // qgetexpr hands over a copy that the caller frees, and empties the capture, as the checks
        // after it show.
        char* copy = qgetexpr();
        ASSERT_NE(copy, nullptr);
        EXPECT_STREQ(copy, c.captured) << c.text;
        q_free(copy);
        EXPECT_EQ(qlexer.xpos, 0);
        EXPECT_STREQ(qlexer.exprstr, "");
    }

    // Capture is off by default and can be switched in the middle.
    qlexinit("select a, b");
    EXPECT_EQ(qqlex(), TK_SELECT);
    qlexer.qbldexpr = 1;
    EXPECT_EQ(qqlex(), TK_NAME);
    EXPECT_EQ(qqlex(), ',');  // the lookahead is captured ...
    // SELECT is missing because capture was still off when it was read.
    EXPECT_STREQ(qlexer.exprstr, "A,");
    qunputx();  // ... and can be taken back
    EXPECT_STREQ(qlexer.exprstr, "A");
    // Only one token can be taken back: the second call finds nothing more and leaves A in place.
    qunputx();
    EXPECT_STREQ(qlexer.exprstr, "A");

    // Macro texts are captured as read; the name itself is not.
    ASSERT_EQ(q_defmacro("twice", "(x*2)", nullptr), 0);
    qlexinit("twice + 1");
    qlexer.qbldexpr = 1;
    while (qqlex() > 0) {
    }
    EXPECT_STREQ(qlexer.exprstr, "(X*2)+1");
    qclrexpr();
    EXPECT_EQ(qlexer.xpos, 0);
    EXPECT_EQ(qlexer.pcnt, 0);
}

// qunputx takes back the text of the token read last, and only that: a token that captured
// nothing (the end of the statement, an early end, a token read while capture was off, a word
// that no longer fits) leaves the captured text whole.
TEST_F(LexerTest, UnputTakesBackOnlyTheLastTokensOwnText) {
    struct Case {
        const char* text;
        int tokens;          // tokens to read (0: up to the end of the input)
        const char* before;  // captured after reading them
        const char* after;   // captured after qunputx
    };
    // Exactly as much text as the buffer holds besides its NUL. As a token this word is too long
    // for a name, but its text is still captured, and no room is left for the YY after it.
    const std::string full(kExprTextSize - 1, 'X');
    const std::string full_plus = full + " YY";
    // Rows with 0 tokens read the end as well, so the token read last captured nothing and before
    // equals after. In the others the blank put in front of the token goes with it: "A 'Hd'"
    // returns to "A", not to "A" and a blank.
    const Case cases[] = {
        {"1 + 2.5", 0, "1+2.5", "1+2.5"},
        {"1 + 2.5;", 0, "1+2.5", "1+2.5"},
        {"\"abc\"", 0, "\"abc\"", "\"abc\""},
        {"'abc' ;", 0, "'abc'", "'abc'"},
        {"twice + 1", 0, "(X*2)+1", "(X*2)+1"},
        {"a %3", 0, "A", "A"},  // no third argument: the input ends early
        {"a + 2.5 from", 4, "A+2.5 FROM", "A+2.5"},
        {"a 'Hd'", 2, "A 'Hd'", "A"},
        {"salary unique", 2, "SALARY UNIQUE", "SALARY"},
        {"f(x),", 5, "F(X),", "F(X)"},
        {"a >= b", 2, "A>=", "A"},
        {full_plus.c_str(), 2, full.c_str(), full.c_str()},  // YY does not fit and is not captured
    };
    ASSERT_EQ(q_defmacro("twice", "(x*2)", nullptr), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        qlexinit(c.text);
        qlexer.qbldexpr = 1;
        int read = 0;
        int token;
        // The count is tested first, so no token beyond the wanted number is read; one more would
        // become the token that qunputx takes back.
        while ((c.tokens == 0 || read < c.tokens) && (token = qqlex()) > 0) {
            if (token == TK_STRING && qqlval.sval != nullptr) q_free(qqlval.sval);
            ++read;
            if (token == TK_EOS) break;
        }
        EXPECT_STREQ(qlexer.exprstr, c.before);
        qunputx();
        EXPECT_STREQ(qlexer.exprstr, c.after);
        EXPECT_EQ(qlexer.xpos, static_cast<int32_t>(std::strlen(c.after)));
        EXPECT_EQ(qlexer.pcnt, 0);
    }

    // A token read while capture is off has nothing to take back.
    qlexinit("a + b");
    qlexer.qbldexpr = 1;
    EXPECT_EQ(qqlex(), TK_NAME);
    EXPECT_EQ(qqlex(), '+');
    qlexer.qbldexpr = 0;
    EXPECT_EQ(qqlex(), TK_NAME);
    qunputx();
    // The plus was the last text captured but not the last token read, so it must stay.
    EXPECT_STREQ(qlexer.exprstr, "A+");
}

TEST_F(LexerTest, CaptureNeverPassesItsBuffer) {
    std::string statement;
    // Each round offers nine characters, so 14 rounds fill 126 of the 127 places. The next word
    // does not fit whole, but a single operator still can, which is why empty pieces are accepted
    // below.
    for (int i = 0; i < 40; ++i) statement += "abcdefgh + ";
    statement += "(((";
    qlexinit(statement.c_str());
    qlexer.qbldexpr = 1;
    while (qqlex() > 0) {
    }
    EXPECT_LE(std::strlen(qlexer.exprstr), kExprTextSize - 1);
    EXPECT_EQ(qlexer.xpos, static_cast<int32_t>(std::strlen(qlexer.exprstr)));
    // Words go in whole: every piece between the operators is a complete word.
    std::string text = qlexer.exprstr;
    ASSERT_FALSE(text.empty());
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further plus, find gives npos, which min cuts down to the text's size. The
        // last piece is then the remainder, and start moves past the end and stops the loop.
        const std::size_t plus = std::min(text.find('+', start), text.size());
        const std::string piece = text.substr(start, plus - start);
        EXPECT_TRUE(piece.empty() || piece == "ABCDEFGH" ||
                    piece.find_first_not_of('(') == std::string::npos)
            << piece << " in " << text;
        start = plus + 1;
    }

    // putxch counts parentheses and stops at 127 characters.
    qclrexpr();
    for (int i = 0; i < 200; ++i) putxch('(');
    EXPECT_EQ(qlexer.xpos, 127);
    // A parenthesis that is not stored is not counted either, so the count stays in step with the
    // text.
    EXPECT_EQ(qlexer.pcnt, 127);
    // A zero character adds nothing to the text.
    putxch(0);
    EXPECT_EQ(qlexer.xpos, 127);
    qclrexpr();
}

}  // namespace
