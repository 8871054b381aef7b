// Expression evaluation over a hand-made current row: arithmetic with promotion, field reads by
// type, the text, date, IF, concatenation, DB_ADDR and procedure-call terms, coded values and
// display conversions of field statements, and calculation terms over several rows.
#include "eval/expr_eval.h"

#include <gtest/gtest.h>

#include <string>

#include "base/values.h"
#include "eval/cond_eval.h"
#include "eval/row_fixture.h"
#include "lang/actions.h"

namespace {

// In the expected strings the letter before the colon is the value's type: i int, u unsigned int,
// l long, U unsigned long, F double, c text, d database address. A bare 0 is a missing value and E
// the error value, so "i:0" and "0" are different results.
struct ValueCase {
    const char* expression;  // the select column, FROM de
    int status;              // expr_eval's result
    const char* value;       // RowTest::show of the value; null: not checked
};

class ExprEvalTest : public RowTest {
  protected:
    // Each expression becomes the only column of its own SELECT, so column 0 is always the one
    // under test. The parse uses ASSERT, which leaves only this function: a case that fails to
    // parse skips the rest of its table, while the calling test goes on after the call.
    void run_table(const ValueCase* cases, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const ValueCase& c = cases[i];
            SCOPED_TRACE(c.expression);
            ASSERT_EQ(parse(std::string("SELECT ") + c.expression + " FROM de"), 0);
            EXPECT_EQ(eval_column(0), c.status);
            // The code must reach the caller both ways, as the return value and in the global
            // q_status.
            EXPECT_EQ(q_status, c.status);
            if (c.value != nullptr) {
                EXPECT_EQ(show(column(0).value), c.value);
            }
        }
    }
};

TEST_F(ExprEvalTest, ArithmeticPromotesByThePairOfTypes) {
    standard_row();
    // The largest 32-bit int makes the width of each result visible. A sum or product is computed
    // as a long, so adding 1 gives 2147483648. A difference stays an int, so taking away -1 wraps
    // to -2147483648.
    put_i32(kDeptId, 2147483647);
    // The row holds salary 1500.5 and hired 991225, so their sum is 992725.5, and hired / 100 is
    // cut to 9912. Adding boss, shown as d:1:5, to itself adds the raw 64-bit numbers, which
    // doubles both parts to d:2:10. An address times an int, or a number plus NULL, gives a
    // missing value with status 0, not an error.
    const ValueCase cases[] = {
        {"7 / 2", 0, "i:3"},
        {"7.0 / 2", 0, "F:3.5"},
        {"7 - 9", 0, "i:-2"},
        {"7 + 9", 0, "l:16"},  // integer + integer is a long
        {"dept_id + 1", 0, "l:2147483648"},
        {"dept_id - -1", 0, "i:-2147483648"},  // 32-bit difference wraps
        {"dept_id * 2", 0, "l:4294967294"},
        {"salary * 2", 0, "F:3001"},
        {"salary + hired", 0, "F:992725.5"},
        {"hired / 100", 0, "l:9912"},
        {"codes[2] * grid[1][2]", 0, "l:15"},
        {"7.5 / 2 * 2", 0, "F:7.5"},
        {"2 + 3 * 4", 0, "l:14"},
        {"(2 + 3) * 4", 0, "l:20"},
        {"-salary", 0, "F:-1500.5"},
        {"-(codes[0] - 5)", 0, "i:4"},
        {"boss + boss", 0, "d:2:10"},
        {"boss * 2", 0, "0"},
        {"1 + NULL", 0, "0"},
        {"name", 0, "c:Smith"},
        {"'lit'", 0, "c:lit"},
    };
    run_table(cases, std::size(cases));
}

TEST_F(ExprEvalTest, DivisionByZeroIsAnErrorValueThatEndsTheEvaluation) {
    standard_row();
    // The divisor may be a literal or a zero that appears only at run time, such as salary -
    // salary. In the last case the failing division is the right operand of the sum, and just the
    // status is checked there.
    const ValueCase cases[] = {
        {"7 / 0", 79, "E"},
        {"salary / 0.0", 79, "E"},
        {"1 / (salary - salary)", 79, "E"},
        {"(7 / 0) + 1", 79, "E"},  // the error is returned at once, not added to
        {"1 + codes[0] / (codes[0] - 1)", 79, nullptr},
    };
    run_table(cases, std::size(cases));
}

// --- field values --------------------------------------------------------------------------------

struct FieldCase {
    const char* label;
    // A plain function pointer accepts only lambdas without captures, so each case changes the row
    // through its RowTest argument.
    void (*prepare)(RowTest&);  // changes the dictionary and the row before the parse
    const char* expression;
    const char* value;
};

TEST_F(ExprEvalTest, FieldsAreReadByTheirTypeAndWidth) {
    // The dictionary type picks the kind of value, the length picks how many bytes are read, and
    // UNSIGNEDFLD picks how they are widened. Signed and unsigned variants of one bit pattern
    // therefore stand side by side.
    const FieldCase cases[] = {
        {"double", [](RowTest&) {}, "salary", "F:1500.5"},
        {"int", [](RowTest&) {}, "dept_id", "i:3"},
        {"array element", [](RowTest&) {}, "codes[2]", "i:3"},
        {"two-dimensional element", [](RowTest&) {}, "grid[1][0]", "i:3"},
        {"long of 8 bytes", [](RowTest&) {}, "hired", "l:991225"},
        {"database address", [](RowTest&) {}, "boss", "d:1:5"},
        {"text", [](RowTest&) {}, "name", "c:Smith"},
        {"one character of a text", [](RowTest&) {}, "name[1]", "c:m"},
        {"unsigned int",
         [](RowTest& t) {
             field(kDeptId).flags |= UNSIGNEDFLD;
             // This is the largest 32-bit pattern; read without the flag it would be -1.
             t.put_u32(kDeptId, 4294967295u);
         },
         "dept_id", "u:4294967295"},
        {"long of 4 bytes",
         [](RowTest& t) {
             // The type stays long and only the length drops to 4. The read must take four bytes
             // and extend the sign, so -5 stays -5 in the wider value.
             field(kHired).length = 4;
             t.put_i32(kHired, -5);
         },
         "hired", "l:-5"},
        {"unsigned long of 4 bytes",
         [](RowTest& t) {
             field(kHired).length = 4;
             field(kHired).flags |= UNSIGNEDFLD;
             // The same four bytes as in the case before, now widened without a sign: 4294967296 -
             // 5 = 4294967291.
             t.put_i32(kHired, -5);
         },
         "hired", "U:4294967291"},
        {"unsigned long of 8 bytes",
         [](RowTest& t) {
             field(kHired).flags |= UNSIGNEDFLD;
             // All 64 bits are set, which as an unsigned number is 18446744073709551615.
             t.put_i64(kHired, -1);
         },
         "hired", "U:18446744073709551615"},
        {"short",
         [](RowTest& t) {
             field(kDeptId).type = 's';
             field(kDeptId).length = 2;
             // A short has no value type of its own; it is widened to an int with its sign.
             t.put_i16(kDeptId, -2);
         },
         "dept_id", "i:-2"},
        {"unsigned short",
         [](RowTest& t) {
             field(kDeptId).type = 's';
             field(kDeptId).length = 2;
             field(kDeptId).flags |= UNSIGNEDFLD;
             // The 16-bit pattern of -2 read as unsigned is 65536 - 2 = 65534.
             t.put_i16(kDeptId, -2);
         },
         "dept_id", "u:65534"},
        {"float",
         [](RowTest& t) {
             field(kId).type = 'f';
             // 1.25 has an exact float form, so widening it to a double adds no rounding error to
             // the expected text.
             t.put_float(kId, 1.25f);
         },
         "id", "F:1.25"},
        {"text filling its field", [](RowTest& t) { t.put_text(kDname, "ABCDEFGHIJ"); }, "dname",
         "c:ABCDEFGHIJ"},
        {"unread record", [](RowTest& t) { t.bind(kEmp, false); }, "name", "0"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The lambdas change the dictionary entries of these three fields and no others. A new
        // case that alters another field has to save and restore that one here as well.
        const FieldEntry saved[] = {field(kDeptId), field(kHired), field(kId)};
        standard_row();
        // The order matters: standard_row fills the row first so that the case's own values land
        // on top of it, and the parse comes last so that it meets the changed dictionary.
        c.prepare(*this);
        ASSERT_EQ(parse(std::string("SELECT ") + c.expression + " FROM de"), 0);
        EXPECT_EQ(eval_column(0), 0);
        EXPECT_EQ(show(column(0).value), c.value);
        field(kDeptId) = saved[0];
        field(kHired) = saved[1];
        field(kId) = saved[2];
        // Undoes the unread record case, which would otherwise make the emp fields of a later case
        // missing.
        bind(kEmp, true);
    }
}

TEST_F(ExprEvalTest, TextFieldsShareTheRecordOnlyWhenTheyHoldTheirEnd) {
    standard_row();
    ASSERT_EQ(parse("SELECT name, dname FROM de"), 0);
    ASSERT_EQ(eval_column(0), 0);
    // Comparing pointers, not text, shows that nothing was copied. The NUL that ends Smith lies
    // inside the field, so the value can point straight into the record buffer, and its text
    // changes whenever the buffer does.
    EXPECT_EQ(column(0).value.value.sval, at(kName));
    EXPECT_EQ(column(0).value.storage, kStoreRecord);

    // A text that fills its field has no NUL there: the value gets its own terminated copy.
    put_text(kDname, "ABCDEFGHIJ");
    // If the text were shared here, reading up to the next NUL would run past the ten bytes of the
    // field and pick up the Z.
    at(kDname)[10] = 'Z';  // the byte after the field is not part of it
    ASSERT_EQ(eval_column(1), 0);
    EXPECT_EQ(column(1).value.storage, kStoreOwned);
    EXPECT_EQ(show(column(1).value), "c:ABCDEFGHIJ");

    // A value that owns a buffer keeps it and receives the text.
    ASSERT_EQ(qvstrcpy(&column(0).value, "a longer text than Smith"), 0);
    // Smith could be shared from the record, as above, but a value that already owns memory copies
    // into it. The unchanged pointer shows that the buffer was neither leaked nor replaced.
    const char* own = column(0).value.value.sval;
    ASSERT_EQ(eval_column(0), 0);
    EXPECT_EQ(column(0).value.value.sval, own);
    EXPECT_EQ(column(0).value.storage, kStoreOwned);
    EXPECT_EQ(show(column(0).value), "c:Smith");

    // An unread record gives a missing value and releases the owned text.
    bind(kEmp, false);
    ASSERT_EQ(eval_column(0), 0);
    // Type and storage have to change together: a missing value that still claimed owned storage
    // would describe a buffer that has been released.
    EXPECT_EQ(column(0).value.type, kValNone);
    EXPECT_EQ(column(0).value.storage, kStoreNone);
}

TEST_F(ExprEvalTest, FieldTermsThatDoNotFitTheirFieldAreRefused) {
    standard_row();
    FieldNameEntry* dept_id = QueryFixture::entry("DEPT_ID");
    FieldNameEntry* name = QueryFixture::entry("NAME");
    ASSERT_NE(dept_id, nullptr);
    ASSERT_NE(name, nullptr);
    // The terms are built by hand, so their width and offset reach the evaluation without passing
    // the parser. Each case breaks one thing; the element past the field, for example, asks for
    // bytes 18 to 21 of name.
    struct TermCase {
        const char* label;
        FieldNameEntry* entry;
        int16_t width;
        int16_t offset;
        char type;  // dictionary type to give the field, 0 = keep
        int status;
    } cases[] = {
        {"int of 3 bytes", dept_id, 3, 0, 0, kErrExpression},
        {"element past the field", name, 4, 18, 0, kErrFieldReference},
        {"negative offset", name, 4, -1, 0, kErrFieldReference},
        {"group field", dept_id, 4, 0, 'g', kErrStructField},
        {"compound key", dept_id, 4, 0, 'k', kErrStructField},
        {"unknown type", dept_id, 4, 0, 'q', kErrExpression},
        {"name without a field", nullptr, 4, 0, 0, kErrFieldReference},
    };
    for (const TermCase& c : cases) {
        SCOPED_TRACE(c.label);
        const char saved = field(kDeptId).type;
        // Only the type of dept_id is ever replaced, so the cases that set a type use the dept_id
        // entry, and restoring this single letter at the end of the loop is enough.
        if (c.type != 0) field(kDeptId).type = c.type;
        ExprTerm term{};
        term.kind = kTermField;
        term.sign = '+';
        term.field = c.entry;
        term.width = c.width;
        term.offset = c.offset;
        QueryValue v{};
        EXPECT_EQ(expr_eval(kExprTerm, &term, &v), c.status);
        EXPECT_EQ(q_status, c.status);
        // qfieldval is called directly as well, since expr_eval must hand on the field reader's
        // code and not one of its own.
        EXPECT_EQ(qfieldval(&term, &v), c.status);
        (void)qvstrfree(&v);
        field(kDeptId).type = saved;
    }
    // A field-statement name that is no dictionary field.
    FieldNameEntry alias{};
    // Unlike the null entry in the table, this entry exists, but its index -1 selects no
    // dictionary record. Both give the same code.
    alias.field_index = -1;
    ExprTerm term{};
    term.kind = kTermField;
    term.field = &alias;
    QueryValue v{};
    EXPECT_EQ(qfieldval(&term, &v), kErrFieldReference);
}

// --- field statements --------------------------------------------------------------------------

struct FieldStatementCase {
    const char* statement;  // the field statement
    // Runs between the field statement and the SELECT, so it can change both the row and the
    // dictionary after the definition exists.
    void (*prepare)(RowTest&);
    const char* expression;
    const char* value;
};

TEST_F(ExprEvalTest, FieldStatementsTranslateAndConvertValues) {
    keep_blocks();
    // A list without keys counts from 0, so 0 is 'one' and 1 is 'two'. A value with no entry is
    // shown between asterisks, as in *7*. MONEY and FIXED divide whole numbers by a power of ten,
    // 12345 with two decimals giving 123.45, but leave a double alone. A minus sign applies after
    // the conversion, so -25 becomes -2.5 and then 2.5. FLOAT on a text reads its leading number
    // and gives 0 if there is none.
    const FieldStatementCase cases[] = {
        {"FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)",
         [](RowTest& t) { t.put_i32(kDeptId, 1); }, "dept_id", "c:two"},
        {"FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)",
         [](RowTest& t) { t.put_i32(kDeptId, 0); }, "dept_id", "c:one"},
        {"FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)",
         [](RowTest& t) { t.put_i32(kDeptId, 7); }, "dept_id", "c:*7*"},
        {"FIELD dept_id VALUES ARE (3 EQ 'three', 10 EQ 'ten') DISPLAY AS (5)",
         [](RowTest& t) { t.put_i32(kDeptId, 10); }, "dept_id", "c:ten"},
        {"FIELD dept_id VALUES ARE (3 EQ 'three') DISPLAY AS (5)",
         [](RowTest& t) {
             // Without the flag the same bits would be shown as *-1*, so the text for a value
             // outside the list has to follow the signedness of the field.
             field(kDeptId).flags |= UNSIGNEDFLD;
             t.put_u32(kDeptId, 4294967295u);
         },
         "dept_id", "c:*4294967295*"},
        {"FIELD hired VALUES ARE (5 EQ 'five') DISPLAY AS (5)",
         [](RowTest& t) { t.put_i64(kHired, 123456789012LL); }, "hired", "c:*123456789012*"},
        {"FIELD name VALUES ARE ('Smith' EQ 'the boss') DISPLAY AS (10)", [](RowTest&) {}, "name",
         "c:the boss"},
        {"FIELD name VALUES ARE ('Jones' EQ 'clerk') DISPLAY AS (10)", [](RowTest&) {}, "name",
         "c:*Smith*"},
        // This test program's own q_translate shows the field number, argument and value.
        {"FIELD dept_id TRANSLATE USING 'colours' DISPLAY AS LEFT (20)",
         [](RowTest& t) { t.put_i32(kDeptId, 42); }, "dept_id", "c:site 2 colours 42"},
        {"FIELD hired DISPLAY AS MONEY(10,2)", [](RowTest& t) { t.put_i64(kHired, 12345); },
         "hired", "F:123.45"},
        {"FIELD dept_id DISPLAY AS FIXED(8,1)", [](RowTest& t) { t.put_i32(kDeptId, -25); },
         "dept_id", "F:-2.5"},
        {"FIELD dept_id DISPLAY AS FIXED(8,1)", [](RowTest& t) { t.put_i32(kDeptId, -25); },
         "-dept_id", "F:2.5"},
        {"FIELD salary DISPLAY AS MONEY(10,2)", [](RowTest&) {}, "salary",
         "F:1500.5"},  // already a double
        {"FIELD name DISPLAY AS FLOAT(10,2)", [](RowTest& t) { t.put_text(kName, " 12.5kg"); },
         "name", "F:12.5"},
        {"FIELD name DISPLAY AS FLOAT(10,2)", [](RowTest& t) { t.put_text(kName, "none"); }, "name",
         "F:0"},
        {"FIELD pay EQ salary * 2", [](RowTest&) {}, "pay + 1", "F:3002"},
        {"FIELD pay2 EQ salary", [](RowTest&) {}, "pay2", "F:1500.5"},
    };
    for (const FieldStatementCase& c : cases) {
        SCOPED_TRACE(std::string(c.statement) + " / " + c.expression);
        const FieldEntry saved = field(kDeptId);
        standard_row();
        // A field statement reports kStatusField on success, where a SELECT reports 0.
        ASSERT_EQ(parse(c.statement), kStatusField);
        c.prepare(*this);
        ASSERT_EQ(parse(std::string("SELECT ") + c.expression + " FROM de"), 0);
        EXPECT_EQ(eval_column(0), 0);
        EXPECT_EQ(show(column(0).value), c.value);
        field(kDeptId) = saved;
        // The next case starts from plain fields again.
        for (const char* f : {"DEPT_ID", "HIRED", "NAME", "SALARY"}) {
            FieldNameEntry* e = QueryFixture::entry(f);
            // From the second case on, fields that the case did not define still have the null set
            // by the previous pass, so qflddeffree is also called with null.
            qflddeffree(e->definition);
            // The pointer has to be cleared after the free, or the next SELECT on this field would
            // follow freed memory. The names pay and pay2 are not reset here; each of them is
            // defined by a single case.
            e->definition = nullptr;
        }
    }
}

TEST_F(ExprEvalTest, CodedTextIsSharedWithTheTable) {
    keep_blocks();
    standard_row();
    ASSERT_EQ(parse("FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)"), kStatusField);
    put_i32(kDeptId, 1);
    ASSERT_EQ(parse("SELECT dept_id FROM de"), 0);
    ASSERT_EQ(eval_column(0), 0);
    // kStoreField marks text that belongs to the field definition. The value must not free it and
    // can use it only while the definition exists.
    EXPECT_EQ(column(0).value.storage, kStoreField);
    const TranslationList* list = QueryFixture::entry("DEPT_ID")->definition->format.translation;
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->values, nullptr);
    ASSERT_NE(list->values->next, nullptr);
    // The row holds 1 and the list counts from 0, so the match is the second entry, and the value
    // points at that entry's own text.
    EXPECT_EQ(column(0).value.value.sval, list->values->next->text);
}

// --- functions -----------------------------------------------------------------------------------

TEST_F(ExprEvalTest, TextFunctions) {
    standard_row();
    // SUBSTR takes a start counted from 0 and a length, and clips to the text: from 3 for 10 in
    // Smith leaves "th", and a start at or past the end gives an empty text. TRIM removes trailing
    // blanks only, and a text made of nothing but blanks keeps one. An argument that is not text
    // is refused with 48, even the int result of another STRLEN.
    const ValueCase cases[] = {
        {"UPPER(name)", 0, "c:SMITH"},
        {"LOWER(name)", 0, "c:smith"},
        {"LOWER(UPPER(name))", 0, "c:smith"},
        {"TRIM('   ')", 0, "c: "},
        {"TRIM('')", 0, "c:"},
        {"TRIM('ab  ')", 0, "c:ab"},
        {"TRIM('  ab ')", 0, "c:  ab"},
        {"STRLEN(name)", 0, "i:5"},
        {"STRLEN('')", 0, "i:0"},
        {"STRLEN(UPPER(name)) * 2", 0, "l:10"},
        {"SUBSTR(name, 1, 3)", 0, "c:mit"},
        {"SUBSTR(name, 0, 5)", 0, "c:Smith"},
        {"SUBSTR(name, 3, 10)", 0, "c:th"},
        {"SUBSTR(name, 5, 2)", 0, "c:"},
        {"SUBSTR(name, 9, 2)", 0, "c:"},
        {"SUBSTR(name, 1, 0)", 0, "c:"},
        {"UPPER(SUBSTR(name, 1, 2))", 0, "c:MI"},
        {"UPPER(salary)", 48, nullptr},
        {"TRIM(dept_id)", 48, nullptr},
        {"SUBSTR(boss, 0, 1)", 48, nullptr},
        {"STRLEN(STRLEN(name))", 48, nullptr},
    };
    run_table(cases, std::size(cases));
    // The record buffer is never changed by a function of its text.
    EXPECT_STREQ(at(kName), "Smith");
}

TEST_F(ExprEvalTest, FunctionsOfAMissingValueAreMissing) {
    standard_row();
    // Makes every dept field missing at once. The functions pass that on with status 0. YEAR(id) +
    // 1 gives the int 1, so a missing left operand leaves the right one as it is, whereas 1 + NULL
    // in the arithmetic test is missing.
    bind(kDept, false);
    const ValueCase cases[] = {
        {"STRLEN(dname)", 0, "0"},       {"UPPER(dname)", 0, "0"}, {"TRIM(dname)", 0, "0"},
        {"SUBSTR(dname, 0, 2)", 0, "0"}, {"DAY(id)", 0, "0"},      {"YEAR(id) + 1", 0, "i:1"},
    };
    run_table(cases, std::size(cases));
}

TEST_F(ExprEvalTest, DateFunctionsInPackedMode) {
    standard_row();  // hired 991225: December 25, 1999, a Saturday
    // Packed dates hold year, month and day as decimal digits, 991225 or 20000102 alike. The sum
    // codes[0] + 20000101 is 20000102, hence day 2. Weekdays count from Sunday as 1, so Saturday
    // is 7. Text, double and address arguments are refused with 48.
    const ValueCase cases[] = {
        {"DAY(hired)", 0, "i:25"},     {"MONTH(hired)", 0, "i:12"},
        {"YEAR(hired)", 0, "i:1999"},  {"WEEKDAY(hired)", 0, "i:7"},
        {"DAY(@12/25/99)", 0, "i:25"}, {"DAY(codes[0] + 20000101)", 0, "i:2"},
        {"DAY(name)", 48, nullptr},    {"DAY(salary)", 48, nullptr},
        {"MONTH(boss)", 48, nullptr},
    };
    run_table(cases, std::size(cases));
}

TEST_F(ExprEvalTest, DateFunctionsInDayCountMode) {
    // From here on a date is a number of days, with 0 standing for January 1, 1970.
    ASSERT_EQ(qsetdate(1970, 1, nullptr), 1);
    standard_row();
    // Day 790 lies just after a leap day: 365 + 365 days reach January 1, 1972, 31 more February
    // 1, and 29 more March 1. Day -1 is December 31, 1969, so values before the start must count
    // backwards and not be cut towards zero.
    struct {
        int64_t value;
        const char* expression;
        const char* expected;
    } cases[] = {
        {0, "WEEKDAY(hired)", "i:5"},  // January 1, 1970 was a Thursday
        {0, "YEAR(hired)", "i:1970"}, {-1, "DAY(hired)", "i:31"}, {-1, "YEAR(hired)", "i:1969"},
        {790, "MONTH(hired)", "i:3"}, {790, "DAY(hired)", "i:1"}, {790, "YEAR(hired)", "i:1972"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " of " + std::to_string(c.value));
        put_i64(kHired, c.value);
        ASSERT_EQ(parse(std::string("SELECT ") + c.expression + " FROM de"), 0);
        EXPECT_EQ(eval_column(0), 0);
        EXPECT_EQ(show(column(0).value), c.expected);
    }
}

TEST_F(ExprEvalTest, ConcatenationJoinsTextsAndSkipsMissingOnes) {
    standard_row();
    const std::string a300(300, 'a');
    const std::string b300(300, 'b');
    const std::string c256(256, 'c');
    const std::string joined256 = "c:" + c256 + c256;
    const std::string only_a = "c:" + a300;
    const ValueCase cases[] = {
        {"name ^ '/' ^ dname", 0, "c:Smith/Sales"},
        {"UPPER(name) ^ SUBSTR(dname, 0, 3)", 0, "c:SMITHSal"},
    };
    run_table(cases, std::size(cases));
    // A joined text holds at most 512 characters. An operand that would pass the limit is dropped
    // whole, and it ends the join: after 300 a's and the refused 300 b's, the single x is left out
    // too, although 301 characters would fit.
    const std::string long_joins[][2] = {
        {"'" + a300 + "' ^ '" + b300 + "' ^ 'x'", only_a},  // 600 characters would pass 512
        {"'" + c256 + "' ^ '" + c256 + "'", joined256},     // exactly 512 fit
        {"'" + c256 + "' ^ '" + c256 + "' ^ 'z'", joined256},
    };
    for (const auto& c : long_joins) {
        ASSERT_EQ(parse("SELECT " + c[0] + " FROM de"), 0);
        EXPECT_EQ(eval_column(0), 0);
        EXPECT_EQ(show(column(0).value), c[1]);
        EXPECT_EQ(column(0).value.storage, kStoreOwned);
    }
    // A missing operand is skipped.
    bind(kDept, false);
    // When all operands are missing the join is an empty text, not a missing value.
    const ValueCase missing[] = {{"name ^ '/' ^ dname ^ '!'", 0, "c:Smith/!"},
                                 {"dname ^ dname", 0, "c:"}};
    run_table(missing, std::size(missing));
}

TEST_F(ExprEvalTest, ConcatenationStopsAtAnOperandThatIsNotText) {
    // The parser refuses such a join when it types the column; a join built by hand shows the
    // evaluation's own rule.
    char smith[] = "Smith";
    char tail[] = "tail";
    ExprTerm parts[3] = {};
    for (ExprTerm& t : parts) {
        t.kind = kTermLiteral;
        t.sign = '+';
    }
    parts[0].value.type = kValText;
    parts[0].value.value.sval = smith;
    // A double in the middle ends the join with status 0, so tail is lost although it is text.
    parts[1].value.type = kValDouble;
    parts[1].value.value.dval = 1.5;
    parts[2].value.type = kValText;
    parts[2].value.value.sval = tail;
    ExprList list[3] = {};
    for (int i = 0; i < 3; ++i) {
        list[i].expr = make_expr_ref(&parts[i]);
        list[i].next = i < 2 ? &list[i + 1] : nullptr;
    }
    ExprTerm join{};
    join.kind = kTermConcat;
    join.sign = '+';
    join.operands = list;
    QueryValue v{};
    ASSERT_EQ(expr_eval(kExprTerm, &join, &v), 0);
    EXPECT_EQ(show(v), "c:Smith");
    EXPECT_EQ(v.storage, kStoreOwned);
    // The same value v receives the second result, so the buffer it owns from the first join must
    // be reused or released by the evaluation.
    parts[1].value.type = kValNone;  // a missing operand is skipped instead
    ASSERT_EQ(expr_eval(kExprTerm, &join, &v), 0);
    EXPECT_EQ(show(v), "c:Smithtail");
    (void)qvstrfree(&v);
}

TEST_F(ExprEvalTest, IfChoosesByThreeValuedCondition) {
    standard_row();
    // Parsed once and evaluated three times while the row changes, which shows that the condition
    // is worked out again at each evaluation.
    const char* const expression = "IF(salary GT 1000, 'high', 'low')";
    ASSERT_EQ(parse(std::string("SELECT ") + expression + " FROM de"), 0);
    EXPECT_EQ(eval_column(0), 0);
    EXPECT_EQ(show(column(0).value), "c:high");
    put_double(kSalary, 10);
    EXPECT_EQ(eval_column(0), 0);
    EXPECT_EQ(show(column(0).value), "c:low");
    bind(kEmp, false);  // unknown is not true
    EXPECT_EQ(eval_column(0), 0);
    EXPECT_EQ(show(column(0).value), "c:low");
    bind(kEmp, true);

    // salary is still 10 from above, so the first case gives 20. An error in the condition ends
    // the evaluation with its code, and so does one in the chosen branch.
    const ValueCase cases[] = {
        {"IF(dept_id EQ id, salary * 2, 0.0)", 0, "F:20"},
        {"IF(7 / 0 EQ 1, 1, 2)", 79, nullptr},
        {"IF(dept_id EQ 3, 1 / 0, 2)", 79, nullptr},
        {"IF(dept_id EQ 4, 1 / 0, 2)", 0, "i:2"},  // only the chosen branch is evaluated
        {"IF(name LIKE 'S*', UPPER(name), name)", 0, "c:SMITH"},
    };
    run_table(cases, std::size(cases));
}

TEST_F(ExprEvalTest, DbAddrIsTheAddressTheStepHolds) {
    standard_row();
    ASSERT_EQ(parse("SELECT DB_ADDR(emp), DB_ADDR(dept) FROM de"), 0);
    ASSERT_NE(qquery.qdbalist, nullptr);
    // The list holds the DB_ADDR terms in the order of the select columns, emp first and dept
    // next.
    PathStep* emp_step = qquery.qdbalist->term->dba_step;
    PathStep* dept_step = qquery.qdbalist->next->term->dba_step;
    ASSERT_NE(emp_step, nullptr);
    ASSERT_NE(dept_step, nullptr);
    EXPECT_EQ(emp_step->record_type, kEmp);
    // An address carries the database number in its top byte and the record number below it, which
    // show prints as d:2:77.
    emp_step->current_record = (uint64_t{2} << 56) | 77;
    // Address 0 means that the step holds no record, and the term is then missing.
    dept_step->current_record = 0;
    EXPECT_EQ(eval_column(0), 0);
    EXPECT_EQ(show(column(0).value), "d:2:77");
    EXPECT_EQ(eval_column(1), 0);
    EXPECT_EQ(show(column(1).value), "0");
    emp_step->current_record = 0;
}

TEST_F(ExprEvalTest, ProcedureCallsGoThroughQFunction) {
    standard_row();
    // The procedures take their numbers as text and return a double. A computed text serves as
    // well: the empty SUBSTR joined with '10' passes "10", and 10 - 4 is 6. Errors differ by
    // cause: 85 for a wrong number of arguments, 87 for arguments that are not text, 86 for an
    // unknown name, and 79 for a zero divisor.
    const ValueCase cases[] = {
        {"MULT('2', '2.5')", 0, "F:5"},
        {"SUB(SUBSTR(name, 0, 0) ^ '10', '4')", 0, "F:6"},
        {"DOUBLE ADD('1', '2') * 2", 0, "F:6"},
        {"DOUBLE DIV('1', '4')", 0, "F:0.25"},
        {"ADD('1')", 85, nullptr},
        {"ADD('1', '2', '3')", 85, nullptr},
        {"DOUBLE ADD(1, 2)", 87, nullptr},
        {"DOUBLE ADD(salary, salary)", 87, nullptr},
        {"NOSUCH('1', '2')", 86, nullptr},
        {"DIV('1', '0')", 79, nullptr},
    };
    run_table(cases, std::size(cases));
    // More arguments than a call can pass.
    ExprTerm args[kMaxCallArgs + 1] = {};
    ExprList list[kMaxCallArgs + 1] = {};
    // The loop runs up to and including kMaxCallArgs, one argument more than is allowed, and the
    // last entry ends the list with null.
    for (int i = 0; i <= kMaxCallArgs; ++i) {
        args[i].kind = kTermLiteral;
        args[i].sign = '+';
        args[i].value.type = kValInt;
        list[i].expr = make_expr_ref(&args[i]);
        list[i].next = i < kMaxCallArgs ? &list[i + 1] : nullptr;
    }
    char name[] = "ADD";
    ExprTerm call{};
    call.kind = kTermProc;
    call.sign = '+';
    call.proc_name = name;
    call.args = list;
    call.argc = kMaxCallArgs + 1;
    QueryValue v{};
    EXPECT_EQ(expr_eval(kExprTerm, &call, &v), kErrTooManyArgs);
    // The call still has one argument too many, so getting the name error shows that the name is
    // checked before the count.
    call.proc_name = nullptr;
    EXPECT_EQ(expr_eval(kExprTerm, &call, &v), kErrFunctionName);
}

TEST_F(ExprEvalTest, MalformedExpressionsAreRefused) {
    QueryValue v{};
    EXPECT_EQ(expr_eval(kExprNone, nullptr, &v), kErrNoExpression);
    ExprTerm unknown{};
    unknown.kind = '?';
    EXPECT_EQ(expr_eval(kExprTerm, &unknown, &v), kErrExpression);
    ExprTerm date{};
    date.kind = kTermDate;
    date.func = 'Q';
    ExprTerm one{};
    one.kind = kTermLiteral;
    // The sign stays 0 in this term and in its copy, which has to count as plus: the last check
    // expects 1 from it.
    one.value.type = kValInt;
    one.value.value.ival = 1;
    // The argument is a valid literal, so the unknown function letter is the only reason left for
    // the refusal.
    date.arg = make_expr_ref(&one);
    EXPECT_EQ(expr_eval(kExprTerm, &date, &v), kErrExpression);
    // An operator that is none of + - * / leaves the left value.
    ExprTerm two = one;
    two.value.value.ival = 2;
    ExprNode node{'%', make_expr_ref(&one), make_expr_ref(&two)};
    EXPECT_EQ(expr_eval(kExprNode, &node, &v), 0);
    EXPECT_EQ(show(v), "i:1");
}

// --- calculations and whole rows
// -------------------------------------------------------------------

TEST_F(ExprEvalTest, CalculationsAccumulateOverTheRowsSeen) {
    ASSERT_EQ(
        parse("SELECT COUNT(*), COUNT(salary), SUM(salary), AVG(dept_id), MIN(name), MAX(salary), "
              "SUM(dept_id) FROM de"),
        0);
    ASSERT_EQ(qquery.qcol_count, 7);
    struct Row {
        bool emp_read;  // false: a department without employees (null occurrence)
        const char* name;
        double salary;
        int32_t dept_id;
    } rows[] = {
        {true, "Smith", 10, 3},
        {true, "Adams", 30, 0},
        {false, "", 0, 0},
        {true, "Brown", 20, 2147483647},
    };
    // The row that is not read still counts for COUNT(*), giving 4, but adds nothing to the other
    // terms. SUM(dept_id) adds up in a long and reaches 2147483650, past the range of the column's
    // own int.
    for (const Row& row : rows) {
        bind(kEmp, row.emp_read);
        put_text(kName, row.name);
        put_double(kSalary, row.salary);
        put_i32(kDeptId, row.dept_id);
        ASSERT_EQ(qevaluate(), 0);
    }
    // The average of an int column is an int: (3 + 0 + 2147483647) / 3.
    const char* const expected[] = {"l:4",     "l:3",  "F:60",        "i:715827883",
                                    "c:Adams", "F:30", "l:2147483650"};
    for (int c = 0; c < 7; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(show(column(c).value), expected[c]);
    }
    // The minimum is a copy: the record buffer has moved on to another name.
    EXPECT_STREQ(at(kName), "Brown");

    // Clears what the terms have accumulated but keeps the parsed statement. MIN(name) then gives
    // Zed, although Adams from the earlier rows would sort lower.
    qcalcreset_all();
    bind(kEmp, true);
    put_text(kName, "Zed");
    put_double(kSalary, 5);
    put_i32(kDeptId, 3);
    ASSERT_EQ(qevaluate(), 0);
    const char* const restarted[] = {"l:1", "l:1", "F:5", "i:3", "c:Zed", "F:5", "l:3"};
    for (int c = 0; c < 7; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(show(column(c).value), restarted[c]);
    }
}

TEST_F(ExprEvalTest, AverageOfIntegersIsTheTruncatedMeanOfAllRows) {
    // A running mean truncated at every row would drift (3, 0, 3 would give 1).
    ASSERT_EQ(parse("SELECT AVG(dept_id), AVG(salary) FROM de"), 0);
    // The sum is 6 over three rows, so the mean is 2. Truncating at each row would give 3, then 3
    // / 2 = 1, then (1 * 2 + 3) / 3 = 1.
    const int32_t values[] = {3, 0, 3};
    for (const int32_t x : values) {
        put_i32(kDeptId, x);
        put_double(kSalary, x);
        ASSERT_EQ(qevaluate(), 0);
    }
    EXPECT_EQ(show(column(0).value), "i:2");  // in the column's own integer type
    EXPECT_EQ(show(column(1).value), "F:2");
}

TEST_F(ExprEvalTest, CalculationsYieldTheirValueWithoutFoldingWhenAsked) {
    ASSERT_EQ(
        parse("SELECT dept_id, COUNT(*), SUM(salary), AVG(salary), MAX(name) FROM de GROUP BY 1 "
              "HAVING COUNT(*) GT 2 AND SUM(salary) LT 100"),
        0);
    ASSERT_NE(qquery.qhaving, nullptr);
    const double salaries[] = {10, 20, 30};
    for (const double s : salaries) {
        put_text(kName, s == 20 ? "Zoe" : "Adams");
        put_double(kSalary, s);
        // One qevaluate per row, followed by one qcondeval: the terms in HAVING are evaluated
        // apart from the columns, so skipping or repeating either call would put their counts out
        // of step.
        ASSERT_EQ(qevaluate(), 0);
        EXPECT_EQ(qcondeval(qquery.qhaving), s == 30 ? 1 : 0);  // the having terms fold the row too
    }
    // With folding off, an evaluation only reads the accumulated results. The row still holds
    // salary 30, so a fold by mistake would show at once as a count of 4 and a sum of 90.
    expr_eval_state.fold_calcs = 0;
    for (int repeat = 0; repeat < 2; ++repeat) {
        ASSERT_EQ(qevaluate(), 0);
        EXPECT_EQ(show(column(1).value), "l:3");
        EXPECT_EQ(show(column(2).value), "F:60");
        EXPECT_EQ(show(column(3).value), "F:20");
        EXPECT_EQ(show(column(4).value), "c:Zoe");
        EXPECT_EQ(qcondeval(qquery.qhaving), 1);
    }
    // After the reset a count is 0 while SUM and MAX are missing, and HAVING fails because 0 is
    // not greater than 2.
    qcalcreset_all();
    ASSERT_EQ(qevaluate(), 0);
    EXPECT_EQ(show(column(1).value), "l:0");
    EXPECT_EQ(show(column(2).value), "0");
    EXPECT_EQ(show(column(4).value), "0");
    EXPECT_EQ(qcondeval(qquery.qhaving), 0);
}

TEST_F(ExprEvalTest, CalculationsBeforeAnyValueAreMissing) {
    bind(kEmp, false);
    ASSERT_EQ(parse("SELECT SUM(salary), MIN(name), COUNT(name), AVG(dept_id) FROM de"), 0);
    // The row is evaluated but none of its emp fields has a value. COUNT(name) still yields a real
    // 0, while SUM, MIN and AVG have nothing to return and stay missing.
    ASSERT_EQ(qevaluate(), 0);
    EXPECT_EQ(show(column(0).value), "0");
    EXPECT_EQ(show(column(1).value), "0");
    EXPECT_EQ(show(column(2).value), "l:0");
    EXPECT_EQ(show(column(3).value), "0");
}

TEST_F(ExprEvalTest, SumOfTextIsAnError) {
    // Refused as the statement is read, at the argument, before any row is evaluated.
    standard_row();
    EXPECT_EQ(parse("SELECT SUM(name) FROM de"), kErrExpression);
    // The text argument is refused in AVG as well, also when it is the result of a function and
    // not a plain field.
    EXPECT_EQ(parse("SELECT AVG(UPPER(name)) FROM de"), kErrExpression);
}

TEST_F(ExprEvalTest, QevaluateStopsAtTheFirstError) {
    standard_row();
    // Columns are evaluated from left to right. The failure in the second one leaves the first
    // with its result and the third still missing.
    ASSERT_EQ(parse("SELECT name, 7 / 0, salary FROM de"), 0);
    EXPECT_EQ(qevaluate(), 79);
    EXPECT_EQ(q_status, 79);
    EXPECT_EQ(show(column(0).value), "c:Smith");
    EXPECT_EQ(show(column(1).value), "E");
    EXPECT_EQ(show(column(2).value), "0");  // not reached
    // The next statement starts afresh: the 79 left in q_status must not make this parse or its
    // evaluation fail.
    ASSERT_EQ(parse("SELECT name, UPPER(dname), salary FROM de"), 0);
    EXPECT_EQ(qevaluate(), 0);
    EXPECT_EQ(show(column(1).value), "c:SALES");
    EXPECT_EQ(show(column(2).value), "F:1500.5");
}

}  // namespace
