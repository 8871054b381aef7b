// The grammar and its error recovery: which statements are accepted, and the error number and
// position of those that are not.
#include "lang/parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/session.h"
#include "base/tokens.h"
#include "driver/statement_file.h"
#include "lang/actions.h"
#include "lang/macros.h"
#include "lang/query_fixture.h"
#include "output/output_state.h"

namespace {

// Feeds query statements as text to qparse and checks the returned status, the error offset and
// the global structures that a successful parse fills in. Tables of Case rows go through
// ParserTest::run_table, while tests that look at the built columns, conditions, views or formats
// call parse directly and then read qquery, qcatalog, qkeyaccess and output_state. Those are
// shared globals, so select data is released with qselfree between statements. Definitions made by
// FIELD, DEFINE and SET outlive that call, so the order of rows within a table can matter. RunTest
// adds the hooks and the temporary directory that RUN needs to execute a statement file.
struct Case {
    const char* statement;
    int status;    // q_status after qparse
    int position;  // qerrpos for a positive status; -1 = not checked
};

// GoogleTest builds a new object for each test, so fixture_ is constructed before SetUp runs and
// destroyed only after TearDown. The helpers report through position_ and message_, which hold the
// outcome of the latest parse call alone.
class ParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_output_state();
        // Both the current and the default device are set, since a statement may start from the
        // defaults; with only qdev changed, the default could bring a real device back.
        output_state.qdev = output_state.qdev_def = kDevNone;  // listings print nothing
        output_state.qinto = output_state.qinto_def = nullptr;
    }
    void TearDown() override { reset_output_state(); }

    // Offsets are zero-based from the start of the text: in "SELECT name junk" the rejected word
    // starts at 12. The locals start as -1 and null, so a parse that reports neither leaves those
    // values in the members instead of the previous statement's.
    int parse(const std::string& text) {
        int32_t pos = -1;
        const char* message = nullptr;
        const int status = qparse(text.c_str(), &pos, &message);
        position_ = pos;
        // Only the pointer is kept, and callers often pass a temporary string, so message_ can be
        // read later only if it does not point into the statement text.
        message_ = message;
        return status;
    }

    // Uses EXPECT rather than ASSERT, so one bad row does not hide the rows after it, and the
    // trace names the statement that failed. The offset is compared only for a positive expected
    // status with a position of 0 or more; a row with -1 checks the status alone.
    void run_table(const Case* cases, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(cases[i].statement);
            // Releases what the previous row built before the next parse fills the same globals.
            // The call after the loop does the same for the last row, so callers can inspect
            // definitions afterwards but not the last select.
            qselfree();
            EXPECT_EQ(parse(cases[i].statement), cases[i].status);
            if (cases[i].status > 0 && cases[i].position >= 0) {
                EXPECT_EQ(position_, cases[i].position);
            }
        }
        qselfree();
    }

    QueryFixture fixture_;
    int32_t position_ = -1;
    const char* message_ = nullptr;
};

// The error offset is the start of the clause keyword that may not appear there. In "SELECT name
// GROUP BY 1 WHERE salary EQ 1" the digit is at 21 and WHERE at 23, so 23 is expected. A clause
// given twice is rejected in the same way, at its second keyword.
TEST_F(ParserTest, SelectClauseOrders) {
    // W = where, O = order, G = group; a where clause never follows the group clause.
    const Case cases[] = {
        {"SELECT name FROM emp", 0, -1},
        {"SELECT name FROM emp WHERE salary GT 1", 0, -1},
        {"SELECT name FROM emp ORDER BY 1", 0, -1},
        {"SELECT name FROM emp GROUP BY 1", 0, -1},
        {"SELECT name FROM emp WHERE salary GT 1 ORDER BY 1", 0, -1},
        {"SELECT name FROM emp WHERE salary GT 1 GROUP BY 1", 0, -1},
        {"SELECT name FROM emp ORDER BY 1 WHERE salary GT 1", 0, -1},
        {"SELECT name FROM emp ORDER BY 1 GROUP BY 1", 0, -1},
        {"SELECT name FROM emp GROUP BY 1 ORDER BY 1", 0, -1},
        {"SELECT name FROM emp ORDER BY 1 WHERE salary GT 1 GROUP BY 1", 0, -1},
        {"SELECT name FROM emp WHERE salary GT 1 ORDER BY 1 GROUP BY 1", 0, -1},
        {"SELECT name FROM emp WHERE salary GT 1 GROUP BY 1 ORDER BY 1", 0, -1},
        {"SELECT name GROUP BY 1 WHERE salary EQ 1", 1, 23},
        {"SELECT name ORDER BY 1 GROUP BY 1 WHERE salary EQ 1", 1, 34},
        {"SELECT name GROUP BY 1 ORDER BY 1 WHERE salary EQ 1", 1, 34},
        {"SELECT name WHERE salary EQ 1 WHERE salary EQ 1", 1, 30},
        {"SELECT name ORDER BY 1 ORDER BY 1", 1, 23},
        {"SELECT name GROUP BY 1 GROUP BY 1", 1, 23},
    };
    run_table(cases, std::size(cases));
}

// An incomplete statement is reported at the end of the text, so "SELECT *" gives 8, its length.
// Other errors point at the offending token: "SELECT name + 1" gives 14, the right operand, and
// "SELECT dname FROM emp" gives 18, the relation rather than the field. Subscript range errors
// point at the field name: codes has elements 0 to 2, so codes[3] fails at 7. Text after a
// semicolon does not make the first statement fail, as the last row shows.
TEST_F(ParserTest, SelectErrors) {
    const Case cases[] = {
        {"SELECT * FROM emp", 0, -1},
        {"SELECT *", 4, 8},
        {"SELECT", 4, 6},
        {"SELECT , name", 4, 7},
        {"SELECT name +", 4, 13},
        {"SELECT name FROM", 4, 16},
        {"SELECT nosuch", 2, 7},
        {"SELECT name FROM nosuch", 32, 17},
        {"SELECT name FROM 'emp'", 4, 17},
        {"SELECT * FROM 'emp'", 4, 14},
        {"SELECT dname FROM emp", 9, 18},
        {"SELECT name + 1", 4, 14},
        {"SELECT name junk", 1, 12},
        {"SELECT name FROM emp WHERE salary EQ", 1, 36},
        {"SELECT name FROM emp WHERE (salary EQ 1", 1, 39},
        {"SELECT name ORDER BY ,", 10, 21},
        {"SELECT name ORDER BY 1,", 10, 23},
        {"SELECT name ORDER BY 2", 76, 21},
        {"SELECT name ORDER BY salary", 76, 21},
        {"SELECT name GROUP BY 2", 76, 21},
        {"SELECT SUM(*)", 56, 7},
        {"SELECT UPPER(*)", 56, 7},
        {"SELECT COUNT(DISTINCT salary + 1)", 81, 7},
        {"SELECT DB_ADDR(dept) FROM emp", 78, -1},
        {"SELECT 5 WHERE salary IN - 'x' THRU 5", 54, 25},
        {"SELECT name, name, name, name, name, name, name, name, name", 73, -1},
        {"SELECT codes[1][2]", 61, 7},
        {"SELECT codes[3]", 65, 7},
        {"SELECT grid[1][2][0][1]", 64, 20},
        {"SELECT grid[1][3]", 65, 7},
        {"SELECT x.name", 2, 9},
        {"%", 1, 0},
        {"SELECT name; SELECT name", 0, -1},
    };
    run_table(cases, std::size(cases));
}

// Two rows are refusals that mark the edge of what is accepted. Selecting dname from emp gives 9
// even inside a concatenation. NOT may stand before a comparison operator, as in "salary NOT LE
// 1", but not before a parenthesized condition, which gives 1; the row after it writes the same
// test in the accepted form.
TEST_F(ParserTest, AcceptedExpressionsAndConditions) {
    const Case cases[] = {
        {"SELECT 98303, 98304, 1.5, -5, 'abc', NULL, TODAY", 0, -1},
        {"SELECT name ^ 'x' ^ dname FROM emp", 9, -1},
        {"SELECT 'a' ^ name, (salary + 1) * 2 / 3 - -salary", 0, -1},
        {"SELECT COUNT(*), SUM(salary), AVG(DISTINCT salary), MIN(hired), MAX(name)", 0, -1},
        {"SELECT YEAR(hired), MONTH(hired), STRLEN(name), UPPER(name), SUBSTR(name, 0, 3)", 0, -1},
        {"SELECT IF(name EQ 'a' OR salary GT 1, 1, 2)", 0, -1},
        {"SELECT DB_ADDR(emp), INT p(salary), LONG p(1, 2), DOUBLE p(name), q(1)", 0, -1},
        {"SELECT name WHERE salary BETWEEN 1 AND 5 AND salary IN 1 THRU 2", 0, -1},
        {"SELECT name WHERE salary IN (1, 2, -3) OR salary NOT IN [1.5, 'x']", 0, -1},
        {"SELECT name WHERE name LIKE 'A*' XOR name NOT CONTAINS '?b'", 0, -1},
        {"SELECT name WHERE name IS NULL AND boss IS NOT @1:2 AND name NE NULL", 0, -1},
        {"SELECT name WHERE ((salary + 1) GT 2 AND (NOT (salary LE 1)))", 1, -1},
        {"SELECT name WHERE ((salary + 1) GT 2 AND ((salary NOT LE 1)))", 0, -1},
        {"SELECT codes[2], grid[1][2], codes", 0, -1},
        {"SELECT emp.name, dept_id FROM emp", 0, -1},
        {"DISPLAY ALL name", 0, -1},
    };
    run_table(cases, std::size(cases));
}

TEST_F(ParserTest, BuildsTheSelectStructures) {
    ASSERT_EQ(parse("SELECT name, salary * 2 'Double pay' UNIQUE FROM emp WHERE salary GT 1000 "
                    "ORDER BY 2 DESC, name"),
              1);  // UNIQUE comes before the heading
    // The failed parse may have stored columns before it stopped, so they are released before the
    // corrected statement is parsed.
    qselfree();
    ASSERT_EQ(parse("SELECT name, salary * 2 UNIQUE 'Double pay' FROM emp WHERE salary GT 1000 "
                    "ORDER BY 2 DESC, name"),
              0);
    ASSERT_EQ(qquery.qcol_count, 2);
    const SelectColumn& c0 = qcatalog.qcol_list[0];
    const SelectColumn& c1 = qcatalog.qcol_list[1];
    EXPECT_STREQ(c0.heading, "NAME");
    EXPECT_EQ(c0.format.type, 'c');
    EXPECT_EQ(c0.format.width, 20);
    // UNIQUE is what gives a column a last_printed buffer: the first column has no such mark and
    // stays null, the second has one.
    EXPECT_EQ(c0.last_printed, nullptr);
    EXPECT_STREQ(c1.heading, "Double pay");
    EXPECT_NE(c1.last_printed, nullptr);
    ASSERT_EQ(c1.expr.kind, kExprNode);
    EXPECT_EQ(c1.expr.node()->op, '*');
    EXPECT_EQ(c1.format.type, 'F');
    ASSERT_NE(qquery.qwhere, nullptr);
    ASSERT_NE(qquery.qwhere->pred, nullptr);
    EXPECT_EQ(qquery.qwhere->pred->op, TK_GT);
    ASSERT_EQ(qquery.qsort_count, 2);
    // Sort entries hold zero-based column indexes, and a descending one is stored as -(index + 1).
    // "2 DESC" is index 1 and becomes -2, while name is index 0 and stays 0. The added one is
    // needed because a bare minus sign could not mark column 0 as descending.
    EXPECT_EQ(qcatalog.qsort_list[0], -2);
    EXPECT_EQ(qcatalog.qsort_list[1], 0);
    EXPECT_EQ(qquery.qfld_count, 3);  // NAME, SALARY of the column and SALARY of the where clause
    // Compares pointers, not contents: the current relation is the EMP view's own path, not a
    // copy, so a change made through qcurrel changes the view.
    EXPECT_EQ(qcatalog.qcurrel, qfindrel("EMP")->path);
}

// Without a heading string the heading is rebuilt from the expression's text, with names in upper
// case and blanks dropped. The blank before the second comma checks that the capture ends with the
// expression, not at the separator.
TEST_F(ParserTest, ColumnHeadingsAreTheCapturedText) {
    ASSERT_EQ(parse("SELECT DISTINCT salary+1, SUBSTR(name,0,3) , COUNT(*) FROM emp"), 0);
    ASSERT_EQ(qquery.qcol_count, 3);
    EXPECT_EQ(qquery.qdistinct, 1);
    EXPECT_STREQ(qcatalog.qcol_list[0].heading, "SALARY+1");
    EXPECT_STREQ(qcatalog.qcol_list[1].heading, "SUBSTR(NAME,0,3)");
    EXPECT_STREQ(qcatalog.qcol_list[2].heading, "COUNT(*)");
    EXPECT_EQ(qcatalog.qcol_list[2].format.type, 'l');
}

// The heading of every column is its own text, whatever token follows it: another column, a
// UNIQUE mark, a heading string, FROM, or the end of the statement (";" or the text's end).
TEST_F(ParserTest, EveryColumnKeepsItsWholeText) {
    // Pairs a statement with the headings expected for its columns, in order. Quoted text keeps
    // its case and quotes when it is the expression itself, so "abc" stays lower case, whereas a
    // string that follows an expression replaces the heading and loses its quotes: 'x' 'Hd' gives
    // Hd.
    struct HeadingCase {
        const char* statement;
        std::vector<const char*> headings;
    };
    const HeadingCase cases[] = {
        {"select 1 + 2.5, \"abc\", salary * 2 from emp", {"1+2.5", "\"abc\"", "SALARY*2"}},
        {"select 1 + 2.5", {"1+2.5"}},
        {"select 1 + 2.5;", {"1+2.5"}},
        {"select \"abc\"", {"\"abc\""}},
        {"select 'abc';", {"'abc'"}},
        {"select \"abc\", 1 + 2.5;", {"\"abc\"", "1+2.5"}},
        {"select 7", {"7"}},
        {"select distinct 1+2", {"1+2"}},
        {"select all name from emp", {"NAME"}},
        {"select name, salary from emp;", {"NAME", "SALARY"}},
        {"select salary, (salary + 1) / 2", {"SALARY", "(SALARY+1)/2"}},
        {"select upper(name), count(*)", {"UPPER(NAME)", "COUNT(*)"}},
        {"select salary unique, 'x' 'Hd', salary * 2 unique", {"SALARY", "Hd", "SALARY*2"}},
        {"select salary unique;", {"SALARY"}},
        {"select name \"Who\"", {"Who"}},
        {"select -salary, codes[2]", {"-SALARY", "CODES[2]"}},
    };
    for (const HeadingCase& c : cases) {
        SCOPED_TRACE(c.statement);
        qselfree();
        ASSERT_EQ(parse(c.statement), 0);
        // Stops the test on a wrong column count, because the loop below indexes qcol_list by the
        // expected number and would otherwise read entries this statement did not fill.
        ASSERT_EQ(qquery.qcol_count, static_cast<int32_t>(c.headings.size()));
        for (std::size_t i = 0; i < c.headings.size(); ++i) {
            EXPECT_STREQ(qcatalog.qcol_list[i].heading, c.headings[i]) << "column " << i;
        }
    }
    qselfree();
}

// The switch from int to long lies between 98303 and 98304, so the two literals sit on either side
// of it. A minus before a literal is folded into the value: -5 is stored as ival -5 with sign '+',
// so applying the sign again would be wrong.
TEST_F(ParserTest, IntegerLiteralRangeAndNegation) {
    ASSERT_EQ(parse("SELECT 98303, 98304, -5, -2.5"), 0);
    const ExprTerm* a = qcatalog.qcol_list[0].expr.term();
    const ExprTerm* b = qcatalog.qcol_list[1].expr.term();
    const ExprTerm* c = qcatalog.qcol_list[2].expr.term();
    const ExprTerm* d = qcatalog.qcol_list[3].expr.term();
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(a->value.type, kValInt);
    EXPECT_EQ(a->value.value.ival, 98303);
    EXPECT_EQ(b->value.type, kValLong);
    EXPECT_EQ(b->value.value.lval, 98304);
    EXPECT_EQ(c->value.value.ival, -5);
    EXPECT_EQ(c->sign, '+');
    EXPECT_DOUBLE_EQ(d->value.value.dval, -2.5);
}

TEST_F(ParserTest, SubscriptsSelectOneElement) {
    ASSERT_EQ(parse("SELECT grid[1][2], codes[2], codes"), 0);
    const ExprTerm* g = qcatalog.qcol_list[0].expr.term();
    const ExprTerm* c = qcatalog.qcol_list[1].expr.term();
    const ExprTerm* whole = qcatalog.qcol_list[2].expr.term();
    EXPECT_EQ(g->width, 4);
    // Elements are 4 bytes wide and laid out row by row with 3 to a row, so grid[1][2] is element
    // 1 * 3 + 2 = 5 and starts at byte 20. For codes[2] the offset is 2 * 4 = 8, and codes without
    // a subscript covers all 12 bytes from offset 0.
    EXPECT_EQ(g->offset, 4 * (1 * 3 + 2));
    EXPECT_EQ(c->offset, 8);
    EXPECT_EQ(whole->width, 12);
    EXPECT_EQ(whole->offset, 0);
}

// Conditions on one key field are merged into a single qkey_check entry whose code is a set of
// flags. GT 1 adds a lower bound without an inclusive flag, and LE 9 adds an upper bound with one.
// Each part releases the previous select first, so a leftover entry cannot satisfy or spoil the
// next check.
TEST_F(ParserTest, KeyConditionsOfTheWhereClause) {
    ASSERT_EQ(parse("SELECT name FROM emp WHERE dept_id GT 1 AND dept_id LE 9 AND salary EQ 3"), 0);
    ASSERT_NE(qkeyaccess.qkey_check, nullptr);
    EXPECT_EQ(qkeyaccess.qkey_check->compared_field, QueryFixture::kDeptId);
    EXPECT_EQ(qkeyaccess.qkey_check->code, kKeyLowerBound | kKeyUpperBound | kKeyUpperInclusive);
    EXPECT_EQ(qkeyaccess.qkey_check->next, nullptr);  // SALARY is no key
    EXPECT_EQ(qquery.qkeyopt, 1);
    qselfree();

    ASSERT_EQ(parse("SELECT name FROM emp WHERE dept_id GE 5 AND dept_id GT 3 AND dept_id EQ 7"),
              0);
    ASSERT_NE(qkeyaccess.qkey_check, nullptr);
    // Equality replaces the ranges found earlier: GE 5 and GT 3 leave no flags behind, and the
    // value kept is the 7 of the EQ condition.
    EXPECT_EQ(qkeyaccess.qkey_check->code, kKeyEqual);
    EXPECT_EQ(qkeyaccess.qkey_check->first->value.ival, 7);
    qselfree();

    ASSERT_EQ(parse("SELECT name FROM emp WHERE dept_id IN (1, 2) OR dept_id NE NULL"), 0);
    ASSERT_NE(qkeyaccess.qkey_check, nullptr);
    EXPECT_EQ(qkeyaccess.qkey_check->code, kKeyInList);
    // Joined by OR rather than AND, the conditions still record the list, but qkeyopt is 0 instead
    // of the 1 seen for the first statement. NE NULL adds no flag to the code and shows up in
    // qnotnull.
    EXPECT_EQ(qquery.qkeyopt, 0);
    EXPECT_EQ(qquery.qnotnull, 1);
    qselfree();

    ASSERT_EQ(parse("SELECT name FROM emp WHERE dept_id NOT EQ 1 AND dept_id NE 2"), 0);
    EXPECT_EQ(qkeyaccess.qkey_check, nullptr);  // NOT and NE make no key condition
    qselfree();

    // The condition of an IF picks a value; it does not restrict the rows, so it makes no key
    // condition (rows with dept_id 5 are the very ones this where clause drops).
    ASSERT_EQ(parse("SELECT name FROM emp WHERE IF(dept_id EQ 5, 1, 0) EQ 0"), 0);
    EXPECT_EQ(qkeyaccess.qkey_check, nullptr);
    qselfree();
    ASSERT_EQ(parse("SELECT name FROM emp WHERE IF(dept_id GT 5, 1, 0) EQ 0 AND dept_id LT 9"), 0);
    ASSERT_NE(qkeyaccess.qkey_check, nullptr);
    // The exact comparison matters: if GT 5 inside the IF leaked out, the code would also contain
    // kKeyLowerBound. LT 9 sets the upper bound without the inclusive flag.
    EXPECT_EQ(qkeyaccess.qkey_check->code, kKeyUpperBound);
}

// A sort field that is not selected has no column index to put in qsort_list. The order is
// recorded in the path instead: the count stays 0 and the current step turns into a key scan
// linked to the field.
TEST_F(ParserTest, OrderByAKeyFieldOutsideTheColumnsIsAKeyScan) {
    ASSERT_EQ(parse("SELECT name FROM emp ORDER BY dept_id DESC"), 0);
    EXPECT_EQ(qquery.qsort_count, 0);
    ASSERT_NE(qcatalog.qcurrel, nullptr);
    EXPECT_EQ(qcatalog.qcurrel->kind, kStepKeyScan);
    EXPECT_EQ(qcatalog.qcurrel->link, QueryFixture::kDeptId);
    // The step belongs to the EMP view itself, so the scan was written into the view's path. Kind
    // and link are set back to a plain root step before the test ends.
    qcatalog.qcurrel->kind = kStepRoot;
    qcatalog.qcurrel->link = 0;
}

// Numbers in CALCULATE and BREAK ON are one-based positions in the select list, so COUNT(3) with
// one column gives 76 at the 3. A field named there must be selected too, which is why BREAK ON
// (salary) fails when only name is. WIDTH and LENGTH need "=" or TO in a report, unlike in SET,
// and 511 is the largest width. The layout clauses may come in different orders, but a second INTO
// or TITLE is refused at its keyword.
TEST_F(ParserTest, ReportStatements) {
    const Case cases[] = {
        {"REPORT SELECT name, salary CALCULATE SUM(2) 'Total' BREAK ON (1) SKIP 2, BREAK ON REPORT "
         "PAGE",
         0, -1},
        {"REPORT SELECT name, salary CALCULATE UPPER(2) BREAK ON REPORT", 56, 37},
        {"REPORT SELECT name CALCULATE COUNT(3) BREAK ON REPORT", 76, 35},
        {"REPORT SELECT name CALCULATE COUNT(name) BREAK ON (salary)", 76, 51},
        {"REPORT SELECT name WIDTH = 511", 0, -1},
        {"REPORT SELECT name WIDTH TO 512", 21, 28},
        {"REPORT SELECT name WIDTH 80", 21, 25},
        {"REPORT SELECT name LENGTH = 20 WIDTH = 100", 0, -1},
        {"REPORT SELECT name WIDTH = 100 LENGTH = 20", 0, -1},
        {"REPORT SELECT name LENGTH x", 20, 26},
        {"REPORT SELECT name TITLE 5", 22, 25},
        {"REPORT SELECT name DATE 5", 23, 24},
        {"REPORT SELECT name TITLE AS 'Staff' DATE AS TODAY LENGTH = 30", 0, -1},
        {"REPORT SELECT name DATE AS 'Monday' WIDTH = 60", 0, -1},
        {"REPORT SELECT name INTO NULL TITLE AS 'x' WIDTH = 100", 0, -1},
        {"REPORT SELECT name TITLE AS 'x' INTO NULL", 0, -1},
        {"REPORT SELECT name WIDTH = 60 INTO NULL", 0, -1},
        {"REPORT SELECT name INTO NULL WIDTH = 60", 0, -1},
        {"REPORT SELECT name INTO 5", 13, 24},
        {"REPORT SELECT name INTO FILE", 13, 28},
        {"REPORT SELECT name INTO NULL INTO NULL", 1, 29},
        {"REPORT SELECT name TITLE AS 'x' WIDTH = 60 TITLE AS 'y'", 1, 43},
    };
    run_table(cases, std::size(cases));
}

// One BreakCalc is built per BREAK item, linked in the order written and numbered from 0. The
// calculation goes with the first item only, so the second has func 0, and BREAK ON REPORT names
// no column, so its breaks list is null.
TEST_F(ParserTest, ReportBuildsBreakCalculations) {
    ASSERT_EQ(
        parse("REPORT SELECT name, salary CALCULATE SUM(salary, 2) 'Sum' BREAK ON (name) SKIP, "
              "BREAK ON REPORT PAGE 3 TITLE AS 'Pay/List' WIDTH = 132"),
        0);
    const BreakCalc* b = qquery.qcol_calcs;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->func, 's');
    ASSERT_NE(b->calcs, nullptr);
    // Columns are stored zero-based, and a name and a number resolve alike: salary and 2 both
    // become index 1, and the repeat is kept as a second entry.
    EXPECT_EQ(b->calcs->column, 1);
    ASSERT_NE(b->calcs->next, nullptr);
    EXPECT_EQ(b->calcs->next->column, 1);
    EXPECT_STREQ(b->label, "Sum");
    ASSERT_NE(b->breaks, nullptr);
    EXPECT_EQ(b->breaks->column, 0);
    // SKIP without a number counts as 1.
    EXPECT_EQ(b->skip, 1);
    EXPECT_EQ(b->break_no, 0);
    ASSERT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->func, 0);
    EXPECT_EQ(b->next->breaks, nullptr);
    EXPECT_EQ(b->next->pages, 3);
    EXPECT_EQ(b->next->break_no, 1);
    EXPECT_STREQ(output_state.qtitle_hdr, "Pay/List");
    // WIDTH in a report changes only the current width; the default stays 80 for later statements.
    EXPECT_EQ(output_state.qwidth, 132);
    EXPECT_EQ(output_state.qwid_def, 80);
}

TEST_F(ParserTest, SetStatements) {
    // Lengths on either side of the prompt limit: 39 characters are accepted and 40 give error 41.
    const std::string long_prompt(40, 'p');
    const std::string ok_prompt(39, 'p');
    const Case cases[] = {
        {"SET WIDTH 511", kStatusSet, -1},
        {"SET WIDTH = 512", 21, 12},
        {"SET LENGTH TO 30", kStatusSet, -1},
        {"SET PRINTER 'lpr -P x'", kStatusSet, -1},
        {"SET PRINTER 'a-printer-command-too-long'", 41, 12},
        {"SET DATE FROM 1500 USING 1", 88, 14},
        {"SET DATE FROM 1970 USING 'MM/DD/YY'", kStatusSet, -1},
        {"SET DATE USING 'bogus'", 40, 15},
        {"SET DATE FROM SYSDATE USING 2", kStatusSet, -1},
        {"SET DATE FROM 0 USING 4", 40, 22},
        {"SET DATE FROM 99 USING 12", 40, 23},
        {"SET ECHO ON", kStatusSet, -1},
        {"SET ECHO OFF", kStatusSet, -1},
        {"SET CURRENCY 'EURO'", kStatusSet, -1},
        {"SET NUMERIC SEPARATOR '.'", kStatusSet, -1},
        {"SET DECIMAL = ','", kStatusSet, -1},
        {"SET DATE SEPARATOR '-'", kStatusSet, -1},
        {"SET COLUMN SEPARATOR TO '|'", kStatusSet, -1},
        {"SET BREAK SEPARATOR '='", kStatusSet, -1},
        {"SET LOCKCOUNT 100", kStatusSet, -1},
        {"SET OUTPUT TERMINAL", kStatusSet, -1},
        {"SET OUTPUT NULL", kStatusSet, -1},
        {"SET", 1, 3},
        {"SET WIDTH", 1, 9},
    };
    run_table(cases, std::size(cases));
    // These checks read what the whole table left behind, so each expects the last accepted value.
    // SET WIDTH = 512 fails and leaves 511, the overlong printer command leaves "lpr -P x", and
    // the device is kDevNone because OUTPUT NULL comes after OUTPUT TERMINAL. Rows added or moved
    // in the table can change them.
    EXPECT_EQ(output_state.qwid_def, 511);
    EXPECT_EQ(output_state.qlen_def, 30);
    EXPECT_STREQ(output_state.qprinter, "lpr -P x");
    EXPECT_STREQ(output_state.qcurncy, "EURO");
    EXPECT_EQ(output_state.qnumsep, '.');
    EXPECT_EQ(output_state.qdecimal, ',');
    EXPECT_EQ(output_state.qcolsep, '|');
    EXPECT_EQ(output_state.qrowsep, '=');
    EXPECT_EQ(session_state.qecho, 0);
    EXPECT_EQ(output_state.qdev_def, kDevNone);
    // Undoes the '-' set by the SET DATE SEPARATOR row; the statement below then selects a date
    // format again.
    output_state.qdatesep = '/';
    ASSERT_EQ(parse("SET DATE FROM 0 USING 1"), kStatusSet);

    EXPECT_EQ(parse("SET PROMPT '" + long_prompt + "'"), 41);
    EXPECT_EQ(parse("SET PROMPT '" + ok_prompt + "'"), kStatusSet);
    EXPECT_EQ(std::string(session_state.qprompt), ok_prompt);
    // The prompt is held in session_state, not output_state, so the test ends by replacing the
    // 39-letter value itself.
    ASSERT_EQ(parse("SET PROMPT 'query> '"), kStatusSet);
}

// A single unknown word is taken as the name of a statement file, so "nosuchfile" gives 36 just as
// RUN does, only at offset 0. In "FOO BAR" it is therefore the second word that is rejected. Eight
// arguments are the most RUN takes: the first starts at 7 and each uses 5 characters, so the ninth
// starts at 7 + 8 * 5 = 47, where error 74 is placed.
TEST_F(ParserTest, OtherStatements) {
    const Case cases[] = {
        {"END", kStatusEnd, -1},
        {"END now", 1, 4},
        {"HELP salary", kStatusHelp, -1},
        {"DEFINE pay AS 'salary * 2' DESCRIBE AS 'doubled'", kStatusDefine, -1},
        {"DEFINE 'two' AS '2'", kStatusDefine, -1},
        {"SHOW MACRO *", kStatusShow, -1},
        {"SHOW MACRO 'pay'", kStatusShow, -1},
        {"SHOW", 1, 4},
        {"RUN", 1, 3},
        {"RUN nosuchfile", 36, 4},
        {"nosuchfile", 36, 0},
        {"RUN x ('a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i')", 74, 47},
        {"FOO BAR", 1, 4},
        {"", 1, 0},
    };
    run_table(cases, std::size(cases));
    const MacroEntry* m = qfindmac("PAY");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->definition, "salary * 2");
    EXPECT_STREQ(m->description, "doubled");
    // A macro is read in place of its name.
    EXPECT_EQ(parse("SELECT pay FROM emp"), 0);
    EXPECT_EQ(qcatalog.qcol_list[0].expr.kind, kExprNode);
    // Macros are not released by qselfree, as the lookup after run_table shows, so they are freed
    // here. The entry m must not be used after this call.
    qmacfree();
}

// Rows build on each other: the row that ends in "THRU twice" needs the FIELD row before it, which
// makes twice a known but computed name. It then gets 31, as the plain field name does, and not
// the 27 of an unknown link. The views DE and E2 checked below also come from this table.
TEST_F(ParserTest, ViewStatements) {
    const Case cases[] = {
        {"CREATE VIEW de PATH dept THRU dept_emp TO emp THRU dept_emp DESCRIBE AS 'by dept'",
         kStatusView, -1},
        {"RELATION ed PATH emp THRU dept_emp TO dept THRU OWNER OF dept_emp", kStatusView, -1},
        {"RELATION e2 PATH x = emp THRU dept_emp TO emp e THRU boss AND dept THRU dept_emp",
         kStatusView, -1},
        {"RELATION", 24, 8},
        {"CREATE VIEW", 24, 11},
        {"RELATION v PATH nosuch THRU dept_emp TO emp THRU dept_emp", 26, 16},
        {"RELATION v PATH dept THRU dept_emp TO emp THRU nosuch", 27, 47},
        {"RELATION v PATH dept THRU dept_emp TO emp THRU name", 31, 47},
        {"FIELD twice EQ salary * 2", kStatusField, -1},
        {"RELATION v PATH dept THRU dept_emp TO emp THRU twice", 31, 47},
        {"RELATION v PATH dept THRU dept_emp TO dept THRU MEMBER OF dept_emp", 28, 58},
        {"RELATION v PATH dept THRU dept_emp", 24, 34},
        {"RELATION v PATH dept THRU dept_emp AND emp THRU dept_emp", 24, 35},
    };
    run_table(cases, std::size(cases));
    const ViewEntry* v = qfindrel("DE");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind, kViewPath);
    ASSERT_NE(v->path, nullptr);
    EXPECT_EQ(v->path->record_type, QueryFixture::kDept);
    EXPECT_EQ(v->path->kind, kStepRoot);
    ASSERT_NE(v->path->successors, nullptr);
    // The successor list is an array ended by a null pointer, so the entry after the last step is
    // checked as well.
    const PathStep* member = v->path->successors[0];
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->kind, kStepMember);
    EXPECT_EQ(member->record_type, QueryFixture::kEmp);
    EXPECT_EQ(v->path->successors[1], nullptr);
    // Two successors of one step: the address step and the owner step.
    const ViewEntry* e2 = qfindrel("E2");
    ASSERT_NE(e2, nullptr);
    ASSERT_NE(e2->path->successors, nullptr);
    ASSERT_NE(e2->path->successors[1], nullptr);
    // Successors keep the order of the statement: emp reached through boss comes first, then dept
    // reached through dept_emp. Both ways of naming an occurrence, "x = emp" and "emp e", store
    // the name in upper case.
    EXPECT_EQ(e2->path->successors[0]->kind, kStepAddress);
    EXPECT_STREQ(e2->path->successors[0]->occurrence, "E");
    EXPECT_EQ(e2->path->successors[1]->kind, kStepOwner);
    EXPECT_STREQ(e2->path->occurrence, "X");
    // A select over the view.
    EXPECT_EQ(parse("SELECT name, dname FROM de"), 0);
}

// Accepted rows add up on the same field, and each changes only what it mentions: the description
// 'pay' from the first salary row is still there after a later row sets another MONEY format.
// Refused rows leave the earlier definition in place, so LINK TO id survives the failed FOREIGN
// KEY row. Errors that concern the field as a whole point at its name, offset 6. A repeated value
// in VALUES ARE is reported at the second one, here 36.
TEST_F(ParserTest, FieldStatements) {
    const Case cases[] = {
        {"FIELD salary DISPLAY AS RIGHT MONEY(10,2) DESCRIBE AS 'pay'", kStatusField, -1},
        {"FIELD salary DISPLAY AS MONEY(10,12)", 17, 33},
        {"FIELD salary DISPLAY AS MONEY(300,2)", 89, 30},
        {"FIELD salary DISPLAY AS MONEY(10,'#,#.##')", kStatusField, -1},
        {"FIELD salary DISPLAY AS MONEY(10,'x#')", 90, 33},
        {"FIELD salary DISPLAY AS INT(5)", 70, 6},
        {"FIELD hired DISPLAY AS DATE('MM/DD/YY', 8)", kStatusField, -1},
        {"FIELD hired DISPLAY AS DATE('bogus', 8)", 40, 28},
        {"FIELD hired DISPLAY AS CENTER DATE", kStatusField, -1},
        {"FIELD hired DISPLAY AS DATE(20, 15)", kStatusField, -1},
        {"FIELD dept_id DISPLAY AS SHORT(5)", kStatusField, -1},  // SHORT is the int format
        {"FIELD small EQ dept_id + 1 DISPLAY AS SHORT(6)", kStatusField, -1},
        {"COLUMN dept_id DISPLAY AS TIME(5)", kStatusField, -1},
        {"FIELD double_pay EQ salary * 2 DISPLAY AS FIXED(12,2)", kStatusField, -1},
        {"FIELD pay EQ salary", kStatusField, -1},
        {"FIELD name EQ 1", 39, 6},
        {"FIELD x EQ DB_ADDR(emp)", 82, 19},
        {"FIELD nosuch", 2, 6},
        {"FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)", kStatusField, -1},
        {"FIELD dept_id VALUES ARE ('one', 'two')", 92, 6},
        {"FIELD dept_id VALUES ARE (1 EQ 'a', 1 EQ 'b') DISPLAY AS (5)", 57, 36},
        {"FIELD dept_id VALUES ARE (3, 'b') DISPLAY AS (5)", 57, 26},
        {"FIELD dept_id TRANSLATE USING 7 DISPLAY AS LEFT (4)", kStatusField, -1},
        {"FIELD dept_id LINK TO id", kStatusField, -1},
        {"FIELD dept_id FOREIGN KEY OF dname", 15, 29},
        {"FIELD name LINK TO id", 91, 19},
        {"FIELD", 16, 5},
        {"FIELD salary DISPLAY AS", 16, 23},
    };
    run_table(cases, std::size(cases));
    const FieldNameEntry* salary = QueryFixture::entry("SALARY");
    ASSERT_NE(salary, nullptr);
    ASSERT_NE(salary->definition, nullptr);
    EXPECT_STREQ(salary->definition->description, "pay");
    EXPECT_EQ(salary->definition->format.type, 'M');
    EXPECT_EQ(salary->definition->format.picture, 'c');
    const FieldNameEntry* dept = QueryFixture::entry("DEPT_ID");
    ASSERT_NE(dept->definition, nullptr);
    EXPECT_EQ(dept->definition->foreign_key, QueryFixture::kId);
    ASSERT_NE(dept->definition->format.translation, nullptr);
    EXPECT_EQ(dept->definition->format.translation->kind, kTranslation);
    const FieldNameEntry* pay = QueryFixture::entry("PAY");
    ASSERT_NE(pay, nullptr);
    // A name defined as a bare field gets that field's index and shares its format, which is why
    // pay prints as 'M' further down. A name defined by a larger expression has index -1 and a
    // format of its own.
    EXPECT_EQ(pay->field_index, QueryFixture::kSalary);  // an alias
    const FieldNameEntry* dp = QueryFixture::entry("DOUBLE_PAY");
    ASSERT_NE(dp, nullptr);
    EXPECT_EQ(dp->field_index, -1);
    EXPECT_EQ(dp->definition->format.type, 'X');
    EXPECT_EQ(dp->definition->foreign_key, -1);  // a computed name refers to no primary key
    const FieldNameEntry* small = QueryFixture::entry("SMALL");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->definition->format.type, 'i');
    EXPECT_EQ(small->definition->format.width, 6);
    const FieldNameEntry* hired = QueryFixture::entry("HIRED");
    ASSERT_NE(hired, nullptr);
    EXPECT_EQ(hired->definition->format.decimals, 15);  // kept as written: shown as format 1
    EXPECT_EQ(hired->definition->format.width, 20);
    // A computed name stands for a copy of its expression.
    ASSERT_EQ(parse("SELECT double_pay, pay FROM emp"), 0);
    EXPECT_EQ(qcatalog.qcol_list[0].expr.kind, kExprNode);
    EXPECT_EQ(qcatalog.qcol_list[0].format.type, 'X');
    EXPECT_EQ(qcatalog.qcol_list[1].format.type, 'M');
    qselfree();
    EXPECT_EQ(parse("SELECT double_pay[1]"), 72);
}

// The limit on open parentheses lies above 100 and is reached by 199; 5000 checks that far deeper
// input ends with the same error. The first parenthesis is at offset 7, so a position beyond it
// shows that parsing stopped inside the nesting rather than refusing the text at the start.
TEST_F(ParserTest, DeepNestingOverflowsTheParserStack) {
    for (const int depth : {20, 100, 199, 5000}) {
        SCOPED_TRACE(depth);
        qselfree();
        const std::string text =
            "SELECT " + std::string(depth, '(') + "1" + std::string(depth, ')');
        const int status = parse(text);
        if (depth <= 100) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_EQ(status, kErrTooLong);
            EXPECT_GT(position_, 7);
            EXPECT_STREQ(message_, "query string too long");
        }
    }
    qselfree();
}

// --- statement files ---------------------------------------------------------------------------

int run_through_parser(const char* text, int32_t* position, const char** message) {
    return qparse(text, position, message);
}

class RunTest : public ParserTest {
  protected:
    void SetUp() override {
        ParserTest::SetUp();
        // RUN reaches the statement-file runner through the session, as after q_open.
        session_state.run_file = q_batch;
        statement_files.runner = run_through_parser;
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kestrune-run-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // The hooks are globals and are cleared so that later tests do not run files through them. The
    // file is removed before the directory, since rmdir works only on an empty one, and the base
    // class cleans up last because its SetUp ran first.
    void TearDown() override {
        reset_statement_files();
        session_state.run_file = nullptr;
        std::remove((dir_ + "/args.qrf").c_str());
        rmdir(dir_.c_str());
        qmacfree();
        ParserTest::TearDown();
    }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before RUN opens the file. The statements pass the path without ".qrf", so that extension
    // must stay in the name written here.
    void write_file(const std::string& text) { std::ofstream(dir_ + "/args.qrf") << text; }
    std::string dir_;
};

// The first definition uses %2 and the second %1, so markers are matched by number and not by
// order of use. In '<%1>' only the marker is replaced, giving <one>. The count of 0 at the end
// shows that the arguments do not outlive the run.
TEST_F(RunTest, ArgumentsReplaceMarkersInStrings) {
    write_file("DEFINE second AS '%2';\nDEFINE first AS '<%1>';\n");
    EXPECT_EQ(parse("RUN '" + dir_ + "/args' ('one', 'two')"), kStatusRun);
    ASSERT_NE(qfindmac("SECOND"), nullptr);
    EXPECT_STREQ(qfindmac("SECOND")->definition, "two");
    EXPECT_STREQ(qfindmac("FIRST")->definition, "<one>");
    EXPECT_EQ(qquery.qarg_count, 0);
}

// With two arguments %3 has no value, so the file's statement stops after SET WIDTH and gives the
// same status 1 as that text does alone. The offset refers to the RUN statement, not to the text
// in the file.
TEST_F(RunTest, AMissingArgumentEndsTheStatementEarly) {
    write_file("SET WIDTH %3;\n");
    const std::string text = "RUN '" + dir_ + "/args' ('one', 'two')";
    EXPECT_EQ(parse(text), 1);
    EXPECT_EQ(position_, 4);  // the file name of the RUN statement
}
}  // namespace

namespace {
TEST_F(ParserTest, NamesBuiltFromNamesCannotGrowWithoutBound) {
    ASSERT_EQ(parse("FIELD a0 EQ salary + 1"), kStatusField);
    int status = kStatusField;
    int step = 1;
    // Each name uses the previous one twice, so the copied expression doubles: a0 has 2 operands,
    // a1 has 4 and a10 has 2048. The loop stops at the first refusal, after one more increment, so
    // a final step below 20 means that a18 was refused at the latest. The bound of 40 only ends
    // the loop if no refusal comes.
    for (; step < 40 && status == kStatusField; ++step) {
        const std::string prev = "a" + std::to_string(step - 1);
        status = parse("FIELD a" + std::to_string(step) + " EQ " + prev + " - " + prev);
    }
    EXPECT_EQ(status, 48);  // "invalid expression": the copy would be too large
    EXPECT_LT(step, 20);
}
}  // namespace

namespace {
TEST_F(ParserTest, ADefaultAsciiOrDifFileIsNeitherCutNorPagedButKeepsTheDefaults) {
    char pattern[] = "/tmp/kestrune-out-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    for (const char* kind : {"ASCII", "DIF"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(parse("SET WIDTH 100"), kStatusSet);
        ASSERT_EQ(parse("SET LENGTH 40"), kStatusSet);
        ASSERT_EQ(parse(std::string("SET OUTPUT ") + kind + " FILE '" + dir + "/rows'"),
                  kStatusSet);
        // Every statement that writes to the default file starts with no cut and no paging ...
        ASSERT_EQ(parse("SET ECHO OFF"), kStatusSet);
        EXPECT_EQ(output_state.qwidth, 0);
        EXPECT_EQ(output_state.qlength, 0);
        // ... while the defaults stay what the user set, and come back with the terminal.
        EXPECT_EQ(output_state.qwid_def, 100);
        EXPECT_EQ(output_state.qlen_def, 40);
        ASSERT_EQ(parse("SET OUTPUT TERMINAL"), kStatusSet);
        ASSERT_EQ(parse("SET ECHO OFF"), kStatusSet);
        EXPECT_EQ(output_state.qwidth, 100);
        EXPECT_EQ(output_state.qlength, 40);
    }
    // Both kinds use the same file name, so one removal is enough to empty the directory for
    // rmdir.
    std::remove((dir + "/rows").c_str());
    rmdir(dir.c_str());
}
}  // namespace
