// Condition evaluation in three-valued logic over a hand-made current row: the connective truth
// tables, comparisons across types, missing values and the NULL literal, IN lists and ranges,
// BETWEEN, LIKE / CONTAINS patterns, NOT, and errors inside conditions.
#include "eval/cond_eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/tokens.h"
#include "eval/row_fixture.h"

namespace {

// The tests loop over truth values from -1 to 1 and index tables with value + 1, so they rely on
// unknown, false and true being -1, 0 and 1.
constexpr int T = kTruthTrue;
constexpr int F = kTruthFalse;
constexpr int U = kTruthUnknown;

// The connective tables; row: left value, column: right value, both in the order -1, 0, 1.
struct TruthTable {
    // The token is handed to qtruth_combine directly, while the name is pasted into the text of a
    // where clause, so it must be spelled as the parser reads it.
    int32_t connective;
    const char* name;
    int cells[3][3];
};

// A false side decides AND and a true side decides OR, even when the other side is unknown. XOR
// has no deciding side, so one unknown makes the result unknown.
const TruthTable kTables[] = {
    {TK_AND, "AND", {{U, F, U}, {F, F, F}, {U, F, T}}},
    {TK_OR, "OR", {{U, U, T}, {U, F, T}, {T, T, T}}},
    {TK_XOR, "XOR", {{U, U, U}, {U, F, T}, {U, T, F}}},
};

// Calls the combining function by itself, without a parser or a row, so a wrong table shows up
// here before the predicate tests.
TEST(TruthTest, ConnectivesFollowTheirTables) {
    for (const TruthTable& table : kTables) {
        for (int l = -1; l <= 1; ++l) {
            for (int r = -1; r <= 1; ++r) {
                SCOPED_TRACE(std::string(table.name) + " " + std::to_string(l) + " " +
                             std::to_string(r));
                EXPECT_EQ(qtruth_combine(table.connective, l, r), table.cells[l + 1][r + 1]);
            }
        }
    }
    for (int l = -1; l <= 1; ++l)
        EXPECT_EQ(qtruth_combine(0, l, T), l);  // no connective: the left value
    EXPECT_EQ(qtruth_not(T), F);
    EXPECT_EQ(qtruth_not(F), T);
    // Unknown does not stay unknown under NOT; it turns false, so a negated condition on a missing
    // value rejects the row.
    EXPECT_EQ(qtruth_not(U), F);
}

// Each call of where parses anew and replaces the tree in qquery. The two setters change the row
// only, so a clause that is already parsed can be evaluated again with other truth values.
class CondEvalTest : public RowTest {
  protected:
    // Parses a select over the view DE with the given where clause and evaluates it.
    int where(const std::string& condition) {
        const int status = parse("SELECT name FROM de WHERE " + condition);
        EXPECT_EQ(status, 0) << condition;
        // After a failed parse nothing is evaluated. -99 is no truth value, so the caller's
        // comparison fails as well.
        return status == 0 ? qcondeval(qquery.qwhere) : -99;
    }

    // Makes "salary GT 100" (on EMP) have truth value t.
    void set_left(int t) {
        // An unread EMP makes salary missing and the predicate unknown. Otherwise 500 is above the
        // limit of 100 and 50 is below it.
        bind(kEmp, t != U);
        put_double(kSalary, t == T ? 500 : 50);
    }
    // Makes "dname EQ 'Sales'" (on DEPT) have truth value t.
    void set_right(int t) {
        // DEPT is bound independently of EMP, so either side of a connective can be unknown alone.
        bind(kDept, t != U);
        put_text(kDname, t == T ? "Sales" : "Other");
    }
};

// Runs the same nine combinations per table through parsed predicates. The clause is parsed once
// and evaluated nine times, so the tree must not keep a result from the previous row.
TEST_F(CondEvalTest, ConnectivesOverPredicatesOfReadAndUnreadRecords) {
    for (const TruthTable& table : kTables) {
        ASSERT_EQ(parse(std::string("SELECT name FROM de WHERE salary GT 100 ") + table.name +
                        " dname EQ 'Sales'"),
                  0);
        for (int l = -1; l <= 1; ++l) {
            for (int r = -1; r <= 1; ++r) {
                SCOPED_TRACE(std::string(table.name) + " " + std::to_string(l) + " " +
                             std::to_string(r));
                set_left(l);
                set_right(r);
                EXPECT_EQ(qcondeval(qquery.qwhere), table.cells[l + 1][r + 1]);
                // An unknown outcome is not an error and leaves the status at 0.
                EXPECT_EQ(q_status, 0);
            }
        }
    }
}

TEST_F(CondEvalTest, NotTurnsUnknownIntoFalse) {
    ASSERT_EQ(parse("SELECT name FROM de WHERE salary NOT GT 100"), 0);
    // The first entry is the notable one: with salary missing, GT is unknown and its negation
    // false.
    const int expected[] = {F, T, F};  // for -1, 0, 1
    for (int l = -1; l <= 1; ++l) {
        SCOPED_TRACE(l);
        set_left(l);
        EXPECT_EQ(qcondeval(qquery.qwhere), expected[l + 1]);
    }
}

TEST_F(CondEvalTest, AndBindsTighterThanOrAndXor) {
    standard_row();
    // The standard row has dept_id 3 and id 3. In the second case, true OR (false AND false) is
    // true, while grouping from the left would give false; the third case forces that grouping
    // with parentheses. The last one likewise reads true XOR (true AND false).
    struct {
        const char* condition;
        int truth;
    } cases[] = {
        {"dept_id EQ 1 OR dept_id EQ 3 AND id EQ 3", T},
        {"dept_id EQ 3 OR dept_id EQ 1 AND id EQ 9", T},
        {"(dept_id EQ 3 OR dept_id EQ 1) AND id EQ 9", F},
        {"dept_id EQ 3 XOR id EQ 3", F},
        {"dept_id EQ 3 XOR id EQ 3 AND dname EQ 'x'", T},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        EXPECT_EQ(where(c.condition), c.truth);
    }
}

struct PredicateCase {
    const char* condition;
    int unread;  // -1 none, else the record type that is not read (kEmp or kDept)
    int truth;
    int status;  // q_status afterwards
};

class PredicateTest : public CondEvalTest {
  protected:
    // Gives every case a fresh row, then marks at most one record as unread, then parses and
    // evaluates. The status is checked after the truth value, because evaluation sets it.
    void run_table(const PredicateCase* cases, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const PredicateCase& c = cases[i];
            SCOPED_TRACE(c.condition);
            // Comes before the two bind calls, so the choice made by the case is the last one
            // applied.
            standard_row();
            bind(kEmp, c.unread != kEmp);
            bind(kDept, c.unread != kDept);
            EXPECT_EQ(where(c.condition), c.truth);
            EXPECT_EQ(q_status, c.status);
        }
    }
};

TEST_F(PredicateTest, ComparisonsAcrossTypes) {
    // Numbers compare across integer and floating types, and a date compares as its yymmdd number,
    // so @12/25/99 equals 991225. A text sorts before a longer one that begins with it, as 'Smith'
    // does before 'Smith '. In an address the part before the colon weighs more: @1:5 is above
    // @0:9.
    const PredicateCase cases[] = {
        {"salary GT 1000", -1, T, 0},      {"salary GT 1500.5", -1, F, 0},
        {"salary GE 1500.5", -1, T, 0},    {"salary LE 1500.5", -1, T, 0},
        {"salary LT 1500.5", -1, F, 0},    {"salary EQ 1500", -1, F, 0},
        {"salary NE 1500", -1, T, 0},      {"dept_id EQ 3.0", -1, T, 0},
        {"dept_id NE 3", -1, F, 0},        {"dept_id GE id", -1, T, 0},
        {"dept_id LT id", -1, F, 0},       {"dept_id * 1000 GT salary", -1, T, 0},
        {"hired EQ 991225", -1, T, 0},     {"hired EQ @12/25/99", -1, T, 0},
        {"hired GT dept_id", -1, T, 0},    {"name EQ 'Smith'", -1, T, 0},
        {"name LT 'T'", -1, T, 0},         {"name LT 'Smith '", -1, T, 0},
        {"name GT 'smith'", -1, F, 0},  // upper case sorts first
        {"name EQ dname", -1, F, 0},       {"UPPER(name) EQ 'SMITH'", -1, T, 0},
        {"boss EQ @1:5", -1, T, 0},        {"boss GT @1:4", -1, T, 0},
        {"boss LT @0:9", -1, F, 0},        {"name IS 'Smith'", -1, T, 0},
        {"name IS NOT 'Smith'", -1, F, 0}, {"IF(salary GT 1000, 1, 0) EQ 1", -1, T, 0},
    };
    run_table(cases, std::size(cases));
}

TEST_F(PredicateTest, MissingValuesAreUnknownExceptAgainstNull) {
    // With EMP unread, salary * 2 is missing and its comparison unknown, but salary + 1 yields 1,
    // which is greater than 0. With DEPT unread, true AND unknown stays unknown, while false AND
    // unknown is false. An ordering against NULL gives false, not unknown.
    const PredicateCase cases[] = {
        {"salary GT 1000", kEmp, U, 0},
        {"salary EQ id", kEmp, U, 0},
        {"salary EQ id", kDept, U, 0},
        {"salary NOT EQ id", kDept, F, 0},
        {"salary EQ dept_id", kEmp, T, 0},  // two missing values are equal
        {"name EQ NULL", kEmp, T, 0},
        {"name EQ NULL", -1, F, 0},
        {"name NE NULL", kEmp, F, 0},
        {"name NE NULL", -1, T, 0},
        {"name IS NULL", kEmp, T, 0},
        {"name IS NULL", -1, F, 0},
        {"name IS NOT NULL", kEmp, F, 0},
        {"name IS NOT NULL", -1, T, 0},
        {"name LT NULL", kEmp, F, 0},
        {"salary GT 1000 OR dname EQ 'Sales'", kDept, T, 0},  // the branch is followed
        {"salary GT 1000 AND dname EQ 'Sales'", kDept, U, 0},
        {"salary LT 1000 AND dname EQ 'Sales'", kDept, F, 0},
        {"dname NOT EQ 'Sales'", kDept, F, 0},
        {"UPPER(dname) EQ 'SALES'", kDept, U, 0},
        {"salary * 2 GT 0", kEmp, U, 0},
        {"salary + 1 GT 0", kEmp, T, 0},  // adding to a missing value gives the other operand
    };
    run_table(cases, std::size(cases));
}

TEST_F(PredicateTest, InListsAndRanges) {
    // Both bounds belong to the range, so 3 THRU 3 accepts 3. The bounds are not swapped: BETWEEN
    // 5 AND 1 rejects 3, because 3 is below the first bound. On a missing field a list or range is
    // unknown, and its NOT form is false.
    const PredicateCase cases[] = {
        {"dept_id IN (1, 2, 3)", -1, T, 0},
        {"dept_id IN (4, 5)", -1, F, 0},
        {"dept_id NOT IN (4, 5)", -1, T, 0},
        {"dept_id NOT IN (3)", -1, F, 0},
        {"dept_id IN [3.0]", -1, T, 0},
        {"dept_id IN (-3, 3)", -1, T, 0},
        {"name IN ('Jones', 'Smith')", -1, T, 0},
        {"name IN ('Jones', 'Smit')", -1, F, 0},
        {"salary IN (1500.5)", -1, T, 0},
        {"dept_id IN (1, 2, 3)", kEmp, U, 0},
        {"dept_id NOT IN (1, 2, 3)", kEmp, F, 0},
        // IN with two bounds is a range.
        {"dept_id IN 1 AND 5", -1, T, 0},
        {"dept_id IN 3 THRU 3", -1, T, 0},
        {"dept_id IN 4 THRU 9", -1, F, 0},
        {"dept_id NOT IN 4 AND 9", -1, T, 0},
        {"dept_id IN 1 AND 5", kEmp, U, 0},
        {"dept_id BETWEEN 3 AND 5", -1, T, 0},
        {"dept_id BETWEEN 1 AND 3", -1, T, 0},
        {"dept_id BETWEEN 4 AND 9", -1, F, 0},
        {"dept_id BETWEEN -5 AND 2", -1, F, 0},
        {"dept_id BETWEEN 5 AND 1", -1, F, 0},
        {"dept_id NOT BETWEEN 4 AND 9", -1, T, 0},
        {"salary BETWEEN 1500 AND 1501", -1, T, 0},
        {"salary BETWEEN 1500.5 THRU 1500.5", -1, T, 0},
        {"name BETWEEN 'A' AND 'T'", -1, T, 0},
        {"name BETWEEN 'Smith' AND 'Smith'", -1, T, 0},
        {"name BETWEEN 'Smitha' AND 'T'", -1, F, 0},
        {"dept_id BETWEEN 1 AND 5", kEmp, U, 0},
        {"dept_id NOT BETWEEN 1 AND 5", kEmp, F, 0},
    };
    run_table(cases, std::size(cases));
}

TEST_F(PredicateTest, LikeAndContainsMatchPatterns) {
    // The star may stand for no character at all, so 'Smith*' matches Smith. The question mark
    // needs exactly one, so '?mith?' fails for want of a sixth character.
    const PredicateCase cases[] = {
        {"name LIKE 'Sm*'", -1, T, 0},
        {"name LIKE 'S?ith'", -1, T, 0},
        {"name LIKE '?mith?'", -1, F, 0},
        {"name LIKE 'sm*'", -1, F, 0},  // case matters
        {"name LIKE '*ith'", -1, T, 0},
        {"name LIKE 'Smith*'", -1, T, 0},
        {"name LIKE 'Smit'", -1, F, 0},
        {"name LIKE '*'", -1, T, 0},
        {"name CONTAINS '*mi*'", -1, T, 0},
        {"name CONTAINS 'mi'", -1, F, 0},  // CONTAINS is LIKE: the pattern matches the whole text
        {"name NOT LIKE 'X*'", -1, T, 0},
        {"name NOT LIKE 'S*'", -1, F, 0},
        {"SUBSTR(name, 0, 0) LIKE '*'", -1, T, 0},  // an empty text matches * alone
        {"SUBSTR(name, 0, 0) LIKE '?'", -1, F, 0},
        {"UPPER(name) LIKE 'SM*'", -1, T, 0},
        {"name LIKE 'S*'", kEmp, U, 0},
        {"name NOT LIKE 'S*'", kEmp, F, 0},
    };
    run_table(cases, std::size(cases));
    // A backslash makes the next pattern character literal.
    standard_row();
    bind(kEmp, true);
    // The stored text contains a real star, which lets the cases below tell an escaped star from a
    // wildcard.
    put_text(kName, "A*B");
    EXPECT_EQ(where("name LIKE 'A\\*B'"), T);
    // The escaped star consumes the star in the text and leaves B unmatched.
    EXPECT_EQ(where("name LIKE 'A\\*'"), F);
    put_text(kName, "AxB");
    EXPECT_EQ(where("name LIKE 'A\\*B'"), F);
    // Without the backslash the star is a wildcard again and takes the x.
    EXPECT_EQ(where("name LIKE 'A*B'"), T);
}

TEST_F(PredicateTest, ErrorsMakeTheConditionFalseAndStay) {
    // An error outweighs the connective: dept_id EQ 3 is true, yet OR with a failing side gives
    // false in either order. The right side must therefore be evaluated even when the left one is
    // already true, or status 79 would not appear.
    const PredicateCase cases[] = {
        {"7 / 0 EQ 1", -1, F, 79},
        {"7 / 0 NOT EQ 1", -1, F, 79},  // NOT does not turn an error into true
        {"dept_id EQ 1 / 0", -1, F, 79},
        {"dept_id EQ 3 OR 7 / 0 EQ 1", -1, F, 79},
        {"7 / 0 EQ 1 OR dept_id EQ 3", -1, F, 79},
        {"salary LIKE '1*'", -1, F, 48},  // only a text can match a pattern
        {"salary NOT LIKE '1*'", -1, F, 48},
        {"UPPER(salary) EQ 'X'", -1, F, 48},
        {"DAY(name) IN (1, 2)", -1, F, 48},
        {"DAY(name) BETWEEN 1 AND 2", -1, F, 48},
        {"IF(7 / 0 EQ 1, 1, 0) EQ 1", -1, F, 79},
    };
    run_table(cases, std::size(cases));
}

TEST_F(PredicateTest, UnsignedFieldsCompareByTheirValue) {
    // Changes the field description itself, not the row, so it is taken back at the end. The loop
    // uses EXPECT checks, which do not leave the function; an ASSERT there could skip the
    // restoring line.
    field(kDeptId).flags |= UNSIGNEDFLD;
    // Read as signed, the stored bits would be -1 and GT 5 would fail. The negated field has to be
    // computed in 64 bits: -4294967295 is below 0, whereas 32-bit wrapping would give 1.
    const PredicateCase cases[] = {
        {"dept_id GT 5", -1, T, 0},
        {"dept_id EQ 4294967295", -1, T, 0},
        {"dept_id IN (5, 4294967295)", -1, T, 0},
        {"dept_id BETWEEN 0 AND 4294967295", -1, T, 0},
        {"-dept_id LT 0", -1, T, 0},
    };
    for (const PredicateCase& c : cases) {
        SCOPED_TRACE(c.condition);
        standard_row();
        // Follows standard_row, which would otherwise overwrite the value.
        put_u32(kDeptId, 4294967295u);
        EXPECT_EQ(where(c.condition), c.truth);
        EXPECT_EQ(q_status, c.status);
        // The literals of the statement are never changed by a comparison.
        const ExprTerm* right = qquery.qwhere->pred->right.term();
        // The right side need not be a plain term, as with a list or range; the literal is
        // inspected only where there is one.
        if (right != nullptr) {
            EXPECT_NE(right->value.type, kValUInt);
        }
    }
    field(kDeptId).flags &= static_cast<uint16_t>(~UNSIGNEDFLD);
}

// A field compared with constants is decided straight from the record bytes; the result must be
// the one of the full evaluation of the same comparison, which "field + 0" goes through.
TEST_F(PredicateTest, NumberFieldsAgainstConstantsMatchTheFullEvaluation) {
    const char* const ops[] = {"EQ", "NE", "LT", "LE", "GT", "GE"};
    // The last constant is 2^53 + 1, which a double cannot hold. Compared as doubles it would
    // equal 9007199254740992, which is among the stored longs below.
    const char* const constants[] = {"0", "3", "1500.5", "-2", "2147483647", "9007199254740993"};
    // Covers both zeros, a magnitude beyond any 64-bit integer, and NaN, for which the short way
    // must give the same answer as the full one.
    const double doubles[] = {0.0, -0.0, 3.0, 1500.5, -2.0, 1e300, std::nan("")};
    const int32_t ints[] = {0, 3, -2, 2147483647, -2147483647 - 1};
    const int64_t longs[] = {3, -2, 9007199254740993LL, 9007199254740992LL, INT64_MIN};
    // Tries one field of the current row against all operators, constants and ranges. The caller
    // stores the field's value first.
    const auto check = [&](const char* field) {
        // The full form supplies the expected truth value, so no results are written out by hand.
        // If both forms failed to parse, the two -99 would agree, but where has already reported
        // the failure.
        const auto both = [&](const std::string& fast, const std::string& full) {
            SCOPED_TRACE(fast);
            const int expected = where(full);
            EXPECT_EQ(q_status, 0);
            EXPECT_EQ(where(fast), expected);
            EXPECT_EQ(q_status, 0);
        };
        // Adding zero leaves the number as it is but makes the left side an expression instead of
        // a bare field.
        const std::string f = field, g = std::string(field) + " + 0";
        for (const char* op : ops) {
            for (const char* c : constants) {
                both(f + " " + op + " " + c, g + " " + op + " " + c);
                both(f + " NOT " + op + " " + c, g + " NOT " + op + " " + c);
            }
        }
        // Mixes integer and fractional bounds, and one list holds a text beside a number, so that
        // list elements of differing types are compared too.
        for (const char* range :
             {" BETWEEN -2 AND 3", " BETWEEN 0 AND 1500.5", " IN 3 THRU 2000",
              " NOT BETWEEN -2.5 AND 2147483647", " IN (3, -2, 1500.5)", " NOT IN (0, 2147483647)",
              " IN (9007199254740993, 0)", " IN (\"3\", 3)"})
            both(f + range, g + range);
    };
    standard_row();
    for (const double d : doubles) {
        put_double(kSalary, d);
        check("salary");
    }
    for (const int32_t i : ints) {
        put_i32(kDeptId, i);
        check("dept_id");
    }
    for (const int64_t l : longs) {
        put_i64(kHired, l);
        check("hired");
    }
    // An unread record leaves the field missing: unknown, and NOT makes it false.
    bind(kEmp, false);
    EXPECT_EQ(where("salary BETWEEN 1 AND 2"), U);
    EXPECT_EQ(where("dept_id NOT GT 1"), F);
}

TEST_F(CondEvalTest, AbsentAndMalformedConditions) {
    // No condition accepts the row. A select without a where clause leaves qwhere null, as checked
    // next, so it relies on this.
    EXPECT_EQ(qcondeval(nullptr), T);
    ASSERT_EQ(parse("SELECT name FROM de"), 0);
    EXPECT_EQ(qquery.qwhere, nullptr);

    // A predicate whose operator is no comparison.
    standard_row();
    ASSERT_EQ(parse("SELECT name FROM de WHERE dept_id EQ 3"), 0);
    ASSERT_NE(qquery.qwhere, nullptr);
    ASSERT_NE(qquery.qwhere->pred, nullptr);
    // The operator is overwritten in the parsed tree, and the same tree is then evaluated before
    // and after it is put back.
    qquery.qwhere->pred->op = TK_AND;
    EXPECT_EQ(qcondeval(qquery.qwhere), F);
    EXPECT_EQ(q_status, kErrRelationalOp);
    qquery.qwhere->pred->op = TK_EQ;
    EXPECT_EQ(qcondeval(qquery.qwhere), T);
    // Nothing was parsed in between, so the evaluation itself has cleared the earlier error
    // status.
    EXPECT_EQ(q_status, 0);

    // An inner node with an unknown connective yields its left value.
    ASSERT_EQ(parse("SELECT name FROM de WHERE dept_id EQ 3 AND dept_id EQ 4"), 0);
    EXPECT_EQ(qcondeval(qquery.qwhere), F);
    // Same row and same two predicates: under AND the result was false because of the right side,
    // and without a known connective the true left side remains.
    qquery.qwhere->connective = 0;
    EXPECT_EQ(qcondeval(qquery.qwhere), T);
}

}  // namespace
