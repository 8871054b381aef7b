/*
 * Checks the type and display width that qexptype derives for an expression without evaluating it,
 * and the display format that qexpfmt makes from them. Expression trees are built by hand with the
 * fixture's helpers, whose nodes are kept in deques so that the pointers between them stay valid
 * as more are added. For each test the fixture puts its own small field table into the shared
 * db_global and restores the old one afterwards, so field terms can refer to fields by plain
 * index. type_of runs qexptype on a tree and returns the status, type and width together. The
 * global q_status is set before the calls in each table so that no case inherits the status of the
 * one before.
 */
#include "eval/expr_type.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/query_status.h"
#include "base/query_structs.h"
#include "engine/io/db_global.h"
#include "output/formats.h"

namespace {

// Builds expression trees out of storage that lives as long as the fixture.
class ExprTypeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        q_status = 0;
        saved_table_ = db_global.field_table;
        saved_size_ = db_global.size_fd;
        // The tests refer to these entries by index, so their order is fixed: text, int, unsigned
        // int, short, long, float, database address, group, compound key, double. The last member
        // holds the flags, which are set only for entry 2.
        fields_[0] = FieldEntry{'n', 'c', 12, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[1] = FieldEntry{'n', 'i', 4, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[2] = FieldEntry{'n', 'i', 4, {0, 0, 0}, 0, 0, 0, 0, UNSIGNEDFLD};
        fields_[3] = FieldEntry{'n', 's', 2, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[4] = FieldEntry{'n', 'l', 8, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[5] = FieldEntry{'n', 'f', 4, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[6] = FieldEntry{'n', 'd', 8, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[7] = FieldEntry{'n', 'g', 16, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[8] = FieldEntry{'d', 'k', 16, {0, 0, 0}, 0, 0, 0, 0, 0};
        fields_[9] = FieldEntry{'n', 'F', 8, {0, 0, 0}, 0, 0, 0, 0, 0};
        db_global.field_table = fields_;
        // Has to equal the length of fields_. The Fields test relies on index 10 being the first
        // one outside the table.
        db_global.size_fd = 10;
    }
    void TearDown() override {
        // The array is part of the fixture and goes away with it, so leaving the global pointing
        // there would hand later tests freed memory.
        db_global.field_table = saved_table_;
        db_global.size_fd = saved_size_;
        q_status = 0;
    }

    ExprTerm* term(char kind) {
        // A deque never moves its elements when one is added at the end, so the pointer returned
        // here stays good; a vector could move them and break every tree already built.
        ExprTerm& t = terms_.emplace_back();
        t.kind = kind;
        t.sign = '+';
        t.arg = kNoExpr;
        t.first = kNoExpr;
        t.second = kNoExpr;
        return &t;
    }
    ExprRef literal(unsigned char type) {
        ExprTerm* t = term(kTermLiteral);
        t->value.type = type;
        // The text is never written to; the cast is needed only because sval is a plain char
        // pointer. Its five characters give a text literal the width 5 that the tests expect.
        if (type == kValText) t->value.value.sval = const_cast<char*>("hello");
        return make_expr_ref(t);
    }
    // The term points at a name entry, which carries the dictionary index and, if given, a field
    // definition that may change the type. The caller keeps ownership of the definition.
    ExprRef field(int32_t index, FieldDefinition* definition = nullptr) {
        FieldNameEntry& e = names_.emplace_back();
        e.name = nullptr;
        e.field_index = index;
        e.definition = definition;
        ExprTerm* t = term(kTermField);
        t->field = &e;
        return make_expr_ref(t);
    }
    ExprRef op(int32_t c, ExprRef left, ExprRef right) {
        ExprNode& n = nodes_.emplace_back();
        n.op = c;
        n.left = left;
        n.right = right;
        return make_expr_ref(&n);
    }
    // kind chooses the family of functions and letter the function within it. The argument may be
    // kNoExpr, as for a COUNT without an operand.
    ExprRef func(char kind, char letter, ExprRef arg) {
        ExprTerm* t = term(kind);
        t->func = letter;
        t->arg = arg;
        return make_expr_ref(t);
    }
    ExprRef list_term(char kind, std::initializer_list<ExprRef> items) {
        ExprTerm* t = term(kind);
        // tail points at the link to be filled next, first the head in the term and then the next
        // member of the latest item. Items therefore stay in the order given, and the first needs
        // no special case. A join keeps its list in operands, the other kinds in args.
        ExprList** tail = kind == kTermConcat ? &t->operands : &t->args;
        for (const ExprRef& item : items) {
            ExprList& l = lists_.emplace_back();
            l.next = nullptr;
            l.expr = item;
            *tail = &l;
            tail = &l.next;
        }
        return make_expr_ref(t);
    }

    struct Typed {
        int status;
        int32_t type;
        int32_t width;
    };
    Typed type_of(const ExprRef& e) {
        // No type or width is -1, so finding -1 afterwards shows that a refused expression left
        // its outputs untouched.
        Typed r{0, -1, -1};
        r.status = qexptype(&e, &r.type, &r.width);
        return r;
    }

    FieldEntry fields_[10];
    FieldEntry* saved_table_ = nullptr;
    int16_t saved_size_ = 0;
    std::deque<ExprTerm> terms_;
    std::deque<ExprNode> nodes_;
    std::deque<FieldNameEntry> names_;
    std::deque<ExprList> lists_;
};

TEST_F(ExprTypeTest, Literals) {
    struct Case {
        unsigned char type;
        int32_t width;
    };
    // The width depends on the type alone, except for text, where it is the length of the string.
    // NULL has width 0.
    const Case cases[] = {{kValInt, 8},     {kValLong, 10}, {kValDouble, 20},
                          {kValDbAddr, 12}, {kValText, 5},  {kValNull, 0}};
    for (const Case& c : cases) {
        q_status = 99;  // a literal clears the status
        Typed t = type_of(literal(c.type));
        EXPECT_EQ(t.status, 0);
        EXPECT_EQ(t.type, c.type);
        // The type is an unsigned char, which a stream would print as a character; the cast makes
        // the message show its number.
        EXPECT_EQ(t.width, c.width) << int(c.type);
    }
}

TEST_F(ExprTypeTest, OperatorPairs) {
    struct Case {
        unsigned char left, right;
        int32_t op;
        int status;
        int32_t type;
    };
    // For two ints, + and * give a long because the result can outgrow 32 bits, while - and / stay
    // int. A double on either side makes the result a double. NULL takes on the type of a text
    // partner but is refused next to an int, and addresses are refused in both pairs listed.
    const Case cases[] = {
        {kValInt, kValInt, '+', 0, kValLong},       {kValInt, kValInt, '*', 0, kValLong},
        {kValInt, kValInt, '-', 0, kValInt},        {kValInt, kValInt, '/', 0, kValInt},
        {kValInt, kValLong, '-', 0, kValLong},      {kValLong, kValInt, '/', 0, kValLong},
        {kValLong, kValLong, '+', 0, kValLong},     {kValInt, kValDouble, '-', 0, kValDouble},
        {kValDouble, kValLong, '*', 0, kValDouble}, {kValText, kValText, '+', 0, kValText},
        {kValText, kValInt, '+', 48, -1},           {kValDouble, kValText, '+', 48, -1},
        {kValDbAddr, kValInt, '+', 48, -1},         {kValDbAddr, kValDbAddr, '+', 48, -1},
        {kValNull, kValInt, '+', 48, -1},           {kValText, kValNull, '+', 0, kValText},
        {kValNull, kValText, '+', 0, kValText},
    };
    for (const Case& c : cases) {
        q_status = 0;
        Typed t = type_of(op(c.op, literal(c.left), literal(c.right)));
        EXPECT_EQ(t.status, c.status) << int(c.left) << char(c.op) << int(c.right);
        EXPECT_EQ(t.type, c.type) << int(c.left) << char(c.op) << int(c.right);
        EXPECT_EQ(q_status, c.status);
    }
    q_status = 0;
    // The result is as wide as a double, 20, and not as the int on its left, 8.
    Typed widths = type_of(op('+', literal(kValInt), literal(kValDouble)));
    EXPECT_EQ(widths.width, 20);
}

TEST_F(ExprTypeTest, Fields) {
    struct Case {
        int32_t index;
        int status;
        int32_t type;
        int32_t width;
    };
    // An unsigned int is typed as a long, since values up to 4294967295 do not fit an int; a short
    // is widened to int. Groups and compound keys are refused with 19. The indexes -1 and 10 lie
    // just outside either end of the table and give 48.
    const Case cases[] = {
        {0, 0, kValText, 12},   {1, 0, kValInt, 8},     {2, 0, kValLong, 10},
        {3, 0, kValInt, 8},     {4, 0, kValLong, 10},   {5, 0, kValDouble, 20},
        {6, 0, kValDbAddr, 12}, {9, 0, kValDouble, 20}, {7, 19, -1, -1},
        {8, 19, -1, -1},        {-1, 48, -1, -1},       {10, 48, -1, -1},
    };
    for (const Case& c : cases) {
        q_status = 0;
        Typed t = type_of(field(c.index));
        EXPECT_EQ(t.status, c.status) << c.index;
        EXPECT_EQ(t.type, c.type) << c.index;
        EXPECT_EQ(t.width, c.width) << c.index;
    }
    FieldDefinition fixed{};
    // Field 1 is a plain int of width 8 in the table above; the format type of its definition
    // overrides that.
    fixed.format.type = 'X';
    Typed t = type_of(field(1, &fixed));
    EXPECT_EQ(t.type, kValDouble);
    EXPECT_EQ(t.width, 20);
}

TEST_F(ExprTypeTest, Functions) {
    struct Case {
        ExprRef expr;
        int status;
        int32_t type;
        int32_t width;
    };
    ExprTerm* substr = term(kTermText);
    substr->func = kTextSubstr;
    // The width of a SUBSTR is its length argument, 4, and not the 12 of the field it reads.
    substr->length = 4;
    substr->arg = field(0);
    ExprTerm* proc_i = term(kTermProc);
    proc_i->result_type = 'i';
    ExprTerm* proc_q = term(kTermProc);
    proc_q->result_type = 'q';
    // With no result type set, a call takes the type of its first argument: the long of field 4,
    // not the text of field 0.
    ExprRef proc_first = list_term(kTermProc, {field(4), field(0)});
    // A join is as wide as its parts together, 12 + 5 = 17, and one part that is not text refuses
    // it. UPPER and MAX keep the type of their argument, whereas COUNT is a long without having
    // one. An error in an argument passes through unchanged, as the 19 of the group field shows.
    const Case cases[] = {
        {func(kTermDate, 'y', field(4)), 0, kValInt, 8},
        {func(kTermText, 'L', field(0)), 0, kValInt, 8},
        {make_expr_ref(substr), 0, kValText, 4},
        {func(kTermText, 'u', field(0)), 0, kValText, 12},
        {func(kTermText, 't', field(7)), 19, -1, -1},
        {func(kTermCalc, kCalcCount, kNoExpr), 0, kValLong, 10},
        {func(kTermCalc, kCalcSum, field(5)), 0, kValDouble, 20},
        {func(kTermCalc, kCalcMax, field(1)), 0, kValInt, 8},
        {list_term(kTermConcat, {field(0), literal(kValText)}), 0, kValText, 17},
        {list_term(kTermConcat, {field(0), field(1)}), 48, -1, -1},
        {make_expr_ref(term(kTermDbAddr)), 0, kValDbAddr, 12},
        {make_expr_ref(proc_i), 0, kValInt, 8},
        {make_expr_ref(proc_q), 48, -1, -1},
        {proc_first, 0, kValLong, 10},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        q_status = 0;
        Typed t = type_of(cases[i].expr);
        EXPECT_EQ(t.status, cases[i].status) << "case " << i;
        EXPECT_EQ(t.type, cases[i].type) << "case " << i;
        EXPECT_EQ(t.width, cases[i].width) << "case " << i;
    }
}

TEST_F(ExprTypeTest, IfFunction) {
    struct Case {
        unsigned char first, second;
        int status;
        int32_t type;
    };
    // An int and a long may be mixed in either order and give a long. An int against a double is
    // refused with 80, as is text against a number, so both branches must agree before any row is
    // read.
    const Case cases[] = {
        {kValInt, kValInt, 0, kValInt},    {kValInt, kValLong, 0, kValLong},
        {kValLong, kValInt, 0, kValLong},  {kValDouble, kValDouble, 0, kValDouble},
        {kValText, kValText, 0, kValText}, {kValInt, kValDouble, 80, -1},
        {kValText, kValInt, 80, -1},
    };
    for (const Case& c : cases) {
        q_status = 0;
        ExprTerm* t = term(kTermIf);
        // Only the two branches are filled in; the condition stays empty, so the type must come
        // from the branches alone.
        t->first = literal(c.first);
        t->second = literal(c.second);
        Typed r = type_of(make_expr_ref(t));
        EXPECT_EQ(r.status, c.status) << int(c.first) << "/" << int(c.second);
        EXPECT_EQ(r.type, c.type) << int(c.first) << "/" << int(c.second);
    }
}

TEST_F(ExprTypeTest, ExpressionFormats) {
    struct Case {
        ExprRef expr;
        char letter;
        char justification;
        int32_t width;
        int32_t decimals;
    };
    // Numbers are set to the right, text and addresses to the left, and only a double gets
    // decimals, six of them. NULL yields an empty format with type and justification 0.
    const Case cases[] = {
        {field(1), 'i', 'R', 8, 0},  {field(4), 'l', 'R', 10, 0}, {field(5), 'F', 'R', 20, 6},
        {field(0), 'c', 'L', 12, 0}, {field(6), 'd', 'L', 12, 0}, {literal(kValNull), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        q_status = 0;
        DisplayFormat f{};
        // Decimals and translation start with values that no case expects, so a format that
        // qexpfmt fails to overwrite is noticed. The translation pointer is only compared, never
        // followed.
        f.decimals = 3;
        f.translation = reinterpret_cast<TranslationList*>(&f);
        EXPECT_EQ(qexpfmt(&c.expr, &f), 0);
        EXPECT_EQ(f.type, c.letter);
        EXPECT_EQ(f.justification, c.justification) << c.letter;
        EXPECT_EQ(f.width, c.width) << c.letter;
        EXPECT_EQ(f.decimals, c.decimals) << c.letter;
        EXPECT_EQ(f.translation, nullptr);
    }
    DisplayFormat f{};
    // The group field has no type, and qexpfmt returns the same 19 that qexptype gives for it.
    ExprRef bad = field(7);
    EXPECT_EQ(qexpfmt(&bad, &f), 19);
}

}  // namespace
