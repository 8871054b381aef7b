// SHOW FIELD and SHOW VIEW over a small catalogue, and the printers of stored definitions:
// storage descriptions, paths, expressions, conditions and literal values.
#include "lang/show.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "driver/query_reset.h"
#include "engine/io/db_global.h"
#include "fixtures/test_catalogue.h"
#include "lang/actions.h"
#include "lang/parser.h"
#include "output/devices.h"
#include "output/output_state.h"
#include "output/page_text.h"
#include "query/catalogue.h"
#include "query/query_free.h"

namespace {

// Record types (global index: fields):
//   0 EMP:     0 NAME c20 (key), 1 SALARY F, 2 DEPT_ID i (key), 3 CODES i[3], 4 GRID i[2][3],
//              5 HIRED l, 6 BOSS d, 7 VISITS unsigned s
//   1 DEPT:    8 ID i (unique key), 9 NAME c10
//   2 PROJECT: 10 CODE g (key) with members 11 PC1 c4 and 12 PC2 i, 13 TITLE c30,
//              14 PK k = (TITLE, PC2)
// Sets: 0 DEPT_EMP (owner DEPT, member EMP), 1 ASSIGNED (owner EMP, members PROJECT and DEPT).
// Data files: /data/emp.dat, /data/dept.dat, /data/project.dat.
struct FieldSpec {
    const char* name;
    // 'u' is printed as "unique key", 'd' as "key" and 'n' as nothing, as the cases of
    // StorageDescriptions show.
    char key;
    char type;
    // The length counts the whole field in bytes, arrays included: CODES has 3 ints and so 12,
    // GRID has 2 * 3 ints and so 24. schema() adds these lengths up to place the fields.
    int16_t length;
    // The list ends at the first 0. A char field has its text length here too, and this is the
    // number that is printed in char(20).
    int16_t dims[3];
    // Index into kRecordNames. The rows of one record have to stand together, because schema()
    // describes a record by its first field and a field count.
    int16_t record;
    uint16_t flags;
};

// The position of a row is the field's global index, and schema() repeats these indexes as plain
// numbers in its records and keys. A row added in the middle shifts the ones after it, so the
// first fields 0, 8 and 10, the counts 8, 2 and 5 and the key parts 12, 13 and 14 must then be
// changed as well. The listing tests also expect their rows in this order.
constexpr FieldSpec kFields[] = {
    {"NAME", 'd', 'c', 20, {20, 0, 0}, 0, 0},
    {"SALARY", 'n', 'F', 8, {0, 0, 0}, 0, 0},
    {"DEPT_ID", 'd', 'i', 4, {0, 0, 0}, 0, 0},
    {"CODES", 'n', 'i', 12, {3, 0, 0}, 0, 0},
    {"GRID", 'n', 'i', 24, {2, 3, 0}, 0, 0},
    {"HIRED", 'n', 'l', 8, {0, 0, 0}, 0, 0},
    {"BOSS", 'n', 'd', 8, {0, 0, 0}, 0, 0},
    {"VISITS", 'n', 's', 2, {0, 0, 0}, 0, UNSIGNEDFLD},
    {"ID", 'u', 'i', 4, {0, 0, 0}, 1, 0},
    {"NAME", 'n', 'c', 10, {10, 0, 0}, 1, 0},
    {"CODE", 'd', 'g', 8, {0, 0, 0}, 2, 0},
    {"PC1", 'n', 'c', 4, {4, 0, 0}, 2, STRUCTFLD},
    {"PC2", 'n', 'i', 4, {0, 0, 0}, 2, STRUCTFLD},
    {"TITLE", 'n', 'c', 30, {30, 0, 0}, 2, 0},
    {"PK", 'd', 'k', 34, {0, 0, 0}, 2, 0},
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
// The order gives the record indexes used by kFields, by the sets and by the members in schema().
constexpr const char* kRecordNames[] = {"EMP", "DEPT", "PROJECT"};
constexpr const char* kSetNames[] = {"DEPT_EMP", "ASSIGNED"};
// One file for each record type, in the order of kRecordNames; SHOW VIEW prints these names in
// "thru file" steps.
constexpr const char* kFileNames[] = {"/data/emp.dat", "/data/dept.dat", "/data/project.dat"};

// Sets up the catalogue and the global query and output state for each test, and turns what the
// SHOW functions write into strings. The front end works on process-wide state, so whatever a test
// changes there has to be put back in TearDown.
class ShowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        catalogue_.emplace(schema());
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // catalogue that was not built.
        ASSERT_TRUE(catalogue_->built());
        reset_query_side();
        // A file device without paging: rows are written as they are, without headers.
        output_state.qdev = output_state.qdev_def = kDevFile;
        // The current values and their defaults are set alike, so that going back to a default
        // does not bring paging or a line width into the expected texts.
        output_state.qlength = output_state.qlen_def = 0;
        output_state.qwidth = output_state.qwid_def = 0;
        qactinit();
    }

    // The statement and the parser's data are released while the catalogue they were built from
    // still exists. The catalogue goes next, and the global state is reset after that.
    void TearDown() override {
        qselfree();
        qact_parse_cleanup();
        catalogue_.reset();
        q_chkfree();
        reset_query_side();
        // The stream is open in a test that called answer() and null in the others.
        if (answers_ != nullptr) std::fclose(answers_);
        // These are globals that would otherwise carry an error of this test into the next one.
        q_status = 0;
        qerrpos = 0;
        q_clear_errinfo();
    }

    // Runs a statement; it must succeed with the given status.
    void run(const std::string& statement, int expected) {
        SCOPED_TRACE(statement);
        // Frees what the previous statement left behind, so that a test can call run() many times
        // in a loop. Anything read from the former statement must not be used after this.
        qselfree();
        // The -1 is what the failure message shows when the parser has not set a position.
        int32_t pos = -1;
        const char* message = nullptr;
        // The status is the return value of qparse: 0 for the SELECT statements here, kStatusField
        // for FIELD and kStatusView for RELATION and CREATE VIEW. A failed ASSERT leaves just this
        // function, so the calling test goes on with its next line.
        ASSERT_EQ(qparse(statement.c_str(), &pos, &message), expected)
            << "position " << pos << ": " << (message != nullptr ? message : "");
    }

    // What fn writes to the current output stream.
    template <typename Fn>
    std::string capture(Fn fn) {
        char* buffer = nullptr;
        std::size_t size = 0;
        // The stream grows its own heap buffer. buffer and size are dependable only after a flush
        // or a close, which is why the text is taken after fclose.
        std::FILE* stream = open_memstream(&buffer, &size);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_NE(stream, nullptr);
        std::FILE* saved = output_state.qinto;
        output_state.qinto = stream;
        fn();
        // The former stream is put back before this one is closed, so qinto does not point to a
        // closed file.
        output_state.qinto = saved;
        std::fclose(stream);
        // The string is made with the explicit size, so its length does not depend on a
        // terminating zero.
        std::string text(buffer, size);
        // A buffer made by open_memstream belongs to the caller and has to be freed after the
        // close.
        std::free(buffer);
        return text;
    }

    // A null name asks for the listing of fields, a name for the details of one field. The
    // qualifier picks the record type when several have a field of that name.
    std::string show_field(const char* name, const char* qualifier = nullptr) {
        return capture([&] { qshowfld(name, qualifier); });
    }
    std::string show_view(const char* name) {
        return capture([&] { qshowrel(name); });
    }

    // The answers the terminal page prompt reads.
    void answer(const char* text) {
        // fmemopen reads straight from the buffer it is given, so the text is kept in a member
        // that lives as long as the stream.
        answers_text_ = text;
        answers_ = fmemopen(answers_text_.data(), answers_text_.size(), "r");
        device_state.prompt_input = answers_;
    }

    static FieldNameEntry* entry(const char* name) {
        FieldNameEntry* e = nullptr;
        FieldQualifier* q = nullptr;
        return qfindfld(name, nullptr, &e, &q) == 0 ? e : nullptr;
    }

  private:
    // The dictionary of kFields: the data fields of a record lie one after the other, the members
    // of a key group within it, a compound key over the record's fields (offset 0).
    static test_catalogue::Schema schema() {
        test_catalogue::Schema s;
        s.database = "show";
        s.record_names.assign(std::begin(kRecordNames), std::end(kRecordNames));
        s.set_names.assign(std::begin(kSetNames), std::end(kSetNames));
        // The offset runs on over the whole table and does not start again with each record: the
        // EMP fields take 20+8+4+12+24+8+8+2 bytes, so ID of DEPT gets 86.
        int16_t offset = 0;
        for (const FieldSpec& spec : kFields) {
            FieldEntry f = test_catalogue::field(spec.key, spec.type, spec.length, spec.record,
                                                 spec.flags, spec.type == 'k' ? 0 : offset);
            // The size is taken from the target, so both arrays must have the same number and type
            // of elements.
            std::memcpy(f.dims, spec.dims, sizeof f.dims);
            // Fields without room of their own do not move the offset. CODE starts at 100 and adds
            // its 8 bytes, while PC1 and PC2 add nothing, so TITLE starts at 108.
            if ((f.flags & STRUCTFLD) == 0 && f.type != 'k')
                offset = static_cast<int16_t>(offset + f.length);
            s.fields.push_back({spec.name, f});
        }
        // The fourth and fifth values are the record's first global field and its number of
        // fields: 0 and 8, 8 and 2, 10 and 5. They must agree with the rows of kFields.
        s.records = {{0, 90, 10, 0, 8, 0}, {1, 20, 10, 8, 2, 0}, {2, 80, 10, 10, 5, 0}};
        // The second value is the owner's record index; the fourth and fifth select a run of
        // s.members. DEPT_EMP is owned by record 1 and has 1 member from index 0, ASSIGNED is
        // owned by record 0 and has 2 from index 1.
        s.sets = {{'l', 1, 0, 0, 1, 0}, {'l', 0, 0, 1, 2, 0}};
        // Members of ASSIGNED stand in the order PROJECT, DEPT, and SHOW VIEW prints them in that
        // order as "PROJECT or DEPT".
        s.members = {{0, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}};
        // Both parts belong to field 14, PK. TITLE (13) lies at offset 0 and is 30 long, so PC2
        // (12) follows at 30; with its 4 bytes this gives the length 34 that kFields states for
        // PK.
        s.keys = {{14, 13, 0, 'a'}, {14, 12, 30, 'd'}};
        s.files.assign(3, FileEntry{});
        for (int i = 0; i < 3; ++i) {
            std::snprintf(s.files[i].name, sizeof s.files[i].name, "%s", kFileNames[i]);
            s.files[i].type = DATA_FILE;
        }
        // The record types and sets get their views without any statement, which is why EMP,
        // DEPT_EMP and ASSIGNED turn up in the expected texts of tests that define no view.
        s.views = test_catalogue::Views::kAll;
        s.qcol_max = 8;
        s.qfld_max = 16;
        return s;
    }

    // Optional, so that SetUp can build it and TearDown can destroy it at a fixed point between
    // the other cleanup calls.
    std::optional<test_catalogue::TestCatalogue> catalogue_;
    std::string answers_text_;
    std::FILE* answers_ = nullptr;
};

// One row of the field listing.
std::string field_row(const char* name, const char* definition, const char* description) {
    // A row is 16+1+26+1+35 characters and a newline, 80 in all, so it fits. The precision in each
    // format also cuts longer texts to the column width.
    char line[128];
    std::snprintf(line, sizeof line, "%-16.16s %-26.26s %-35.35s\n", name, definition, description);
    return line;
}

// "%-20.20s " of each name of a USED IN line.
std::string used_in(std::initializer_list<const char*> names) {
    std::string line = "USED IN       : ";
    int n = 0;
    for (const char* name : names) {
        // The break is written before the fourth name and not after the third, so exactly three
        // names leave no empty second line. The 16 spaces are as wide as the "USED IN" label.
        if (n > 0 && n % 3 == 0) line += "\n" + std::string(16, ' ');
        std::string cell = name;
        // resize both pads a short name and cuts a long one, as "%-20.20s" does.
        cell.resize(20, ' ');
        line += cell + " ";
        ++n;
    }
    return line + "\n";
}

// ---- storage descriptions -------------------------------------------------------------------

TEST_F(ShowTest, StorageDescriptions) {
    struct Case {
        char key;
        char type;
        uint16_t flags;
        int16_t dims[3];
        const char* expected;
    };
    // The words come in a fixed order: key, unsigned, type, dimensions. The length of the field
    // stays 0 in these cases, so char(20) can only come from the dimensions.
    const Case cases[] = {
        {'n', 'c', 0, {20, 0, 0}, "char(20)\n"},
        {'u', 'i', 0, {0, 0, 0}, "unique key int\n"},
        {'d', 'l', 0, {0, 0, 0}, "key long\n"},
        {'n', 's', UNSIGNEDFLD, {0, 0, 0}, "unsigned short\n"},
        {'u', 'i', UNSIGNEDFLD, {0, 0, 0}, "unique key unsigned int\n"},
        {'n', 'f', 0, {0, 0, 0}, "float\n"},
        {'n', 'F', 0, {4, 0, 0}, "double(4)\n"},
        {'n', 'd', 0, {0, 0, 0}, "db_addr\n"},
        {'d', 'g', 0, {0, 0, 0}, "key struct\n"},
        {'n', 'i', 0, {2, 3, 0}, "int(2,3)\n"},
        {'n', 'i', 0, {2, 3, 4}, "int(2,3,4)\n"},
        // The dimensions end at the first one that is 0.
        {'n', 'i', 0, {2, 0, 4}, "int(2)\n"},
        {'n', 'i', 0, {0, 3, 4}, "int\n"},
        // A group member flag is no part of the storage description.
        {'n', 'c', STRUCTFLD, {4, 0, 0}, "char(4)\n"},
    };
    for (const Case& c : cases) {
        FieldEntry f{};
        f.key = c.key;
        f.type = c.type;
        f.flags = c.flags;
        std::memcpy(f.dims, c.dims, sizeof f.dims);
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(capture([&] { pr_flddef(&f); }), c.expected);
    }
}

// ---- literal values -------------------------------------------------------------------------

TEST_F(ShowTest, LiteralValues) {
    char text[] = "ab c";
    struct Case {
        QueryValue value;
        const char* expected;
    };
    // Starts from a zeroed value and lets the setter fill the one member that belongs to the type,
    // so each case differs from the others just in what it is about.
    auto value = [](unsigned char type, auto set) {
        QueryValue v{};
        v.type = type;
        set(v.value);
        return v;
    };
    // A database address has its file number in the top byte: 3 shifted by 56 with 17 below it
    // prints as @[3:17]. The 3 must be a 64-bit number for that shift. A double always has six
    // decimals here, and a value of type kValNone prints nothing, while a null value prints its
    // own text.
    const Case cases[] = {
        {value(kValNull, [](QueryValueWord&) {}), "** NULL **"},
        {value(kValInt, [](QueryValueWord& w) { w.ival = -42; }), "-42"},
        {value(kValLong, [](QueryValueWord& w) { w.lval = 9000000000LL; }), "9000000000"},
        {value(kValDouble, [](QueryValueWord& w) { w.dval = 2.5; }), "2.500000"},
        {value(kValText, [&](QueryValueWord& w) { w.sval = text; }), "\"ab c\""},
        {value(kValDbAddr, [](QueryValueWord& w) { w.dba = (uint64_t{3} << 56) | 17; }), "@[3:17]"},
        {value(kValNone, [](QueryValueWord&) {}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(capture([&] { pr_val(&c.value); }), c.expected);
    }
}

// ---- expressions and conditions -----------------------------------------------------------

TEST_F(ShowTest, ExpressionsOfSelectColumns) {
    struct Case {
        const char* column;
        const char* expected;
    };
    // Each arithmetic operation gets its own parentheses, so the text shows how the parser grouped
    // it: "salary * 2 + 1" is read as a sum whose left side is the product. Concatenation and a
    // leading minus get none. IF puts no space after its commas, unlike the other functions.
    const Case cases[] = {
        {"salary * 2 + 1", "((SALARY*2)+1)"},
        {"salary - (hired / 3)", "(SALARY-(HIRED/3))"},
        {"2.5 * salary", "(2.500000*SALARY)"},
        {"-salary", "-SALARY"},
        {"-7", "-7"},
        {"name ^ '-' ^ name", "NAME ^ \"-\" ^ NAME"},
        {"month(hired)", "MONTH(HIRED)"},
        {"day(hired) + weekday(hired) + year(hired)", "((DAY(HIRED)+WEEKDAY(HIRED))+YEAR(HIRED))"},
        {"strlen(name)", "STRLEN(NAME)"},
        {"upper(lower(trim(name)))", "UPPER(LOWER(TRIM(NAME)))"},
        {"substr(name, 2, 3)", "SUBSTR(NAME, 2, 3)"},
        {"count(*)", "COUNT(*)"},
        {"sum(distinct salary)", "SUM(DISTINCT SALARY)"},
        {"avg(salary) + min(salary) + max(salary)", "((AVG(SALARY)+MIN(SALARY))+MAX(SALARY))"},
        {"if(salary gt 10 and name eq 'x', 1, 2)", "IF((SALARY>10 AND NAME==\"x\"),1,2)"},
        {"codes[2]", "CODES[2]"},
        {"grid[1][2] + grid[0][0]", "(GRID[1][2]+GRID[0][0])"},
        {"codes", "CODES"},
        {"db_addr(emp)", "DB_ADDR(EMP)"},
        {"int scale(salary, 3)", "INT SCALE(SALARY, 3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        run(std::string("SELECT ") + c.column + " FROM emp", 0);
        // Guards the access to the first column below; on failure the whole test ends, not just
        // this case.
        ASSERT_GE(qquery.qcol_count, 1);
        const ExprRef& e = qcatalog.qcol_list[0].expr;
        EXPECT_EQ(capture([&] { pr_expr(e.kind, e.ptr); }), c.expected);
    }
}

TEST_F(ShowTest, ConditionsOfWhereClauses) {
    struct Case {
        const char* where;
        const char* expected;
    };
    // AND binds more tightly than OR, so the unbracketed case groups its first two conditions. NOT
    // brings a space after it and BETWEEN and LIKE one before them, hence the two spaces in "NOT
    // BETWEEN" and the single one in "NOT ==". IS NULL is printed as a comparison with the null
    // value.
    const Case cases[] = {
        {"salary eq 1", "SALARY==1"},
        {"salary ne 1", "SALARY!=1"},
        {"salary lt 1", "SALARY<1"},
        {"salary le 1", "SALARY<=1"},
        {"salary gt 1", "SALARY>1"},
        {"salary ge salary * 2", "SALARY>=(SALARY*2)"},
        {"salary not eq 1", "SALARY NOT ==1"},
        {"boss is null", "BOSS==** NULL **"},
        {"boss eq @[1:30]", "BOSS==@[1:30]"},
        {"salary between 1 and 5", "SALARY BETWEEN 1 AND 5"},
        {"salary not between 1.5 and 5", "SALARY NOT  BETWEEN 1.500000 AND 5"},
        {"salary in (1, 2, 3)", "SALARY IN [1, 2, 3]"},
        {"name in ['a', 'b']", "NAME IN [\"a\", \"b\"]"},
        {"salary in 1 thru 5", "SALARY IN 1 THRU 5"},
        {"name like 'A*'", "NAME LIKE \"A*\""},
        {"name not like '?b'", "NAME NOT  LIKE \"?b\""},
        {"salary eq 1 and name eq 'x' or dept_id gt 2",
         "((SALARY==1 AND NAME==\"x\") OR DEPT_ID>2)"},
        {"salary eq 1 and (name eq 'x' or dept_id gt 2)",
         "(SALARY==1 AND (NAME==\"x\" OR DEPT_ID>2))"},
        {"salary eq 1 xor salary eq 2", "(SALARY==1 XOR SALARY==2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        run(std::string("SELECT name FROM emp WHERE ") + c.where, 0);
        // Checked first because the printer is handed this pointer directly.
        ASSERT_NE(qquery.qwhere, nullptr);
        EXPECT_EQ(capture([&] { pr_where(qquery.qwhere); }), c.expected);
    }
}

// ---- SHOW FIELD ----------------------------------------------------------------------------

TEST_F(ShowTest, FieldListingLeavesOutGroupsAndCompoundKeys) {
    // The three statements with EQ make new names, which are listed after the dictionary fields in
    // the order they were made. A plain field is named in its alias row, while codes[1] counts as
    // an expression because of its subscript.
    run("FIELD pay EQ salary DESCRIBE AS 'monthly pay'", kStatusField);
    run("FIELD double_pay EQ salary * 2", kStatusField);
    run("FIELD second_code EQ codes[1]", kStatusField);
    // Without EQ the statement changes the existing field, so HIRED keeps its place in the listing
    // and gains a description.
    run("FIELD hired DESCRIBE AS 'first day at work'", kStatusField);
    const std::string text = show_field(nullptr);
    const auto row = field_row;
    const std::string expected =
        row("NAME", "Field in EMP", "") + row("SALARY", "Field in EMP", "") +
        row("DEPT_ID", "Field in EMP", "") + row("CODES", "Field in EMP", "") +
        row("GRID", "Field in EMP", "") + row("HIRED", "Field in EMP", "first day at work") +
        row("BOSS", "Field in EMP", "") + row("VISITS", "Field in EMP", "") +
        row("ID", "Field in DEPT", "") + row("NAME", "Field in DEPT", "") +
        row("PC1", "Field in PROJECT", "") + row("PC2", "Field in PROJECT", "") +
        row("TITLE", "Field in PROJECT", "") + row("PAY", "Alias of SALARY", "monthly pay") +
        row("DOUBLE_PAY", "Alias of expression", "") +
        row("SECOND_CODE", "Alias of expression", "");
    EXPECT_EQ(text, expected);
    // The expected text above is built with field_row, so one row is also compared with a literal
    // to pin down the helper's own layout.
    EXPECT_EQ(row("PAY", "Alias of SALARY", "monthly pay"),
              "PAY              Alias of SALARY            monthly pay                        \n");
}

TEST_F(ShowTest, FieldListingPagesWithHeadersAndStopsOnQuit) {
    output_state.qdev = kDevTerminal;
    output_state.qlength = 6;  // a screen: header, heading, 3 rows, the prompt
    output_state.qwidth = 80;
    // Must be set before the listing starts. The single answer quits at the first prompt, so the
    // rows after DEPT_ID do not appear; the prompt itself goes to the captured stream.
    answer("q\n");
    const std::string text = show_field(nullptr);
    const std::string expected =
        "PAGE 1   OF FIELD LISTING\n"
        "FIELD NAME       DEFINITION                 DESCRIPTION\n" +
        field_row("NAME", "Field in EMP", "") + field_row("SALARY", "Field in EMP", "") +
        field_row("DEPT_ID", "Field in EMP", "") +
        "-- press <return> to continue, or q<return> to quit: ";
    EXPECT_EQ(text, expected);
}

TEST_F(ShowTest, OneDictionaryField) {
    // Qualified by its record type, NAME is DEPT's; alone it is EMP's (first in field order).
    EXPECT_EQ(show_field("NAME", "DEPT"),
              "\nFIELD NAME    : NAME\nDEFINED AS    : Field in DEPT\nSTORED AS     : char(10)\n" +
                  used_in({"DEPT", "DEPT_EMP", "ASSIGNED"}));
    EXPECT_EQ(
        show_field("NAME"),
        "\nFIELD NAME    : NAME\nDEFINED AS    : Field in EMP\nSTORED AS     : key char(20)\n" +
            used_in({"EMP", "DEPT_EMP", "ASSIGNED"}));
    // A definition adds its description, foreign key and display format.
    run("FIELD dept_id LINK TO id DESCRIBE AS 'where he works'", kStatusField);
    // The statement names no display format, so the line shows the default one. NAME above had no
    // FIELD statement and therefore has no such line.
    EXPECT_EQ(show_field("DEPT_ID"),
              "\nFIELD NAME    : DEPT_ID\nDEFINED AS    : Field in EMP\nSTORED AS     : key int\n"
              "DESCRIPTION   : where he works\nFOREIGN KEY OF: ID\nDISPLAY AS    : Right int(8)\n" +
                  used_in({"EMP", "DEPT_EMP", "ASSIGNED"}));
    // A group member belongs to its record type's views like any field.
    EXPECT_EQ(show_field("PC2"),
              "\nFIELD NAME    : PC2\nDEFINED AS    : Field in PROJECT\nSTORED AS     : int\n" +
                  used_in({"PROJECT", "ASSIGNED"}));
}

TEST_F(ShowTest, GroupFieldsEndAfterTheirDescription) {
    EXPECT_EQ(
        show_field("CODE"),
        "\nFIELD NAME    : CODE\nDEFINED AS    : Field in PROJECT\nSTORED AS     : key struct\n");
    // The same kind of statement gave DEPT_ID a display format, but for a group it adds just the
    // description.
    run("FIELD code DESCRIBE AS 'project code'", kStatusField);
    EXPECT_EQ(
        show_field("CODE"),
        "\nFIELD NAME    : CODE\nDEFINED AS    : Field in PROJECT\nSTORED AS     : key struct\n"
        "DESCRIPTION   : project code\n");
}

TEST_F(ShowTest, UnknownFieldsAndCompoundKeysAreNotDefined) {
    // Serves as a marker: if the lookup left an error status behind, the comparison in the loop
    // would show it.
    q_status = kStatusShow;
    const struct {
        const char* name;
        const char* qualifier;
    } cases[] = {{"NOPE", nullptr}, {"PK", nullptr}, {"NAME", "PROJECT"}, {"PK", "PROJECT"}};
    // PK is in the dictionary but is reported like an unknown name. NAME exists in EMP and DEPT,
    // so its case shows that a qualifier that does not fit is not ignored.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show_field(c.name, c.qualifier),
                  std::string("field ") + c.name + " not defined\n");
        EXPECT_EQ(q_status, kStatusShow);  // SHOW never fails its statement
    }
}

TEST_F(ShowTest, NamesMadeByFieldStatements) {
    // Comes first because worker.name below needs the occurrence name WORKER. It also adds STAFF
    // to the views that use EMP fields.
    run("RELATION staff PATH dept THRU dept_emp TO worker = emp THRU dept_emp", kStatusView);
    run("FIELD pay EQ salary DESCRIBE AS 'monthly pay'", kStatusField);
    run("FIELD wname EQ worker.name", kStatusField);
    run("FIELD double_pay EQ salary * 2 + codes[0] DISPLAY AS FIXED(12,2) DESCRIBE AS 'twice'",
        kStatusField);
    run("FIELD second_code EQ codes[1]", kStatusField);
    const std::string emp_views = used_in({"EMP", "DEPT_EMP", "ASSIGNED", "STAFF"});
    EXPECT_EQ(show_field("PAY"),
              "\nFIELD NAME    : PAY\nDEFINED AS    : Alias of SALARY\nSTORED AS     : double\n"
              "DESCRIPTION   : monthly pay\nDISPLAY AS    : Right double(20,6)\n" +
                  emp_views);
    // The alias follows the occurrence to its record type: WORKER stands for EMP, so the storage
    // is that of EMP's NAME, key char(20), and not the char(10) of DEPT.
    EXPECT_EQ(show_field("WNAME"),
              "\nFIELD NAME    : WNAME\nDEFINED AS    : Alias of WORKER.NAME\nSTORED AS     : key "
              "char(20)\n"
              "DISPLAY AS    : Left char(20)\n" +
                  emp_views);
    // An expression is printed in full in place of "Alias of", and it has neither a storage line
    // nor a USED IN line. FIXED was given without a justification, so none is shown.
    EXPECT_EQ(show_field("DOUBLE_PAY"),
              "\nFIELD NAME    : DOUBLE_PAY\nDEFINED AS    : ((SALARY*2)+CODES[0])\n"
              "DESCRIPTION   : twice\nDISPLAY AS    : fixed(12,2)\n");
    EXPECT_EQ(
        show_field("SECOND_CODE"),
        "\nFIELD NAME    : SECOND_CODE\nDEFINED AS    : CODES[1]\nDISPLAY AS    : Right int(8)\n");
}

TEST_F(ShowTest, UsedInContinuesAfterThreeViews) {
    run("RELATION staff PATH dept THRU dept_emp TO emp THRU dept_emp", kStatusView);
    // This path visits EMP records alone, so BOSSES is in the list of SALARY but not in that of
    // ID, even though its first step names a set owned by DEPT.
    run("RELATION bosses PATH emp THRU dept_emp TO chief = emp THRU boss", kStatusView);
    run("RELATION teams PATH emp THRU assigned TO project OR dept THRU assigned", kStatusView);
    run("RELATION depts PATH dept THRU dept_emp TO emp THRU dept_emp TO dept THRU assigned",
        kStatusView);
    const std::string text = show_field("SALARY");
    const std::string line =
        used_in({"EMP", "DEPT_EMP", "ASSIGNED", "STAFF", "BOSSES", "TEAMS", "DEPTS"});
    // Compares the helper's line breaks with literal text, since the SALARY check below relies on
    // them.
    EXPECT_EQ(line,
              "USED IN       : EMP                  DEPT_EMP             ASSIGNED             \n"
              "                STAFF                BOSSES               TEAMS                \n"
              "                DEPTS                \n");
    EXPECT_EQ(
        text,
        "\nFIELD NAME    : SALARY\nDEFINED AS    : Field in EMP\nSTORED AS     : double\n" + line);
    // A DEPT field: its record view, the set views and the paths that step through it, the
    // record list of the teams path included.
    EXPECT_EQ(
        show_field("ID"),
        "\nFIELD NAME    : ID\nDEFINED AS    : Field in DEPT\nSTORED AS     : unique key int\n" +
            used_in({"DEPT", "DEPT_EMP", "ASSIGNED", "STAFF", "TEAMS", "DEPTS"}));
}

TEST_F(ShowTest, DisplayFormats) {
    struct Case {
        const char* statement;
        const char* field;
        const char* expected;  // the DISPLAY AS line and what follows it up to USED IN
    };
    // The cases share one catalogue and run in this order, and a later statement on a field
    // replaces its former format. The last two show it: TRANSLATE on DEPT_ID no longer prints the
    // VALUES ARE line of the case before.
    const Case cases[] = {
        // A field statement without DISPLAY AS gives the field its default format.
        {"FIELD salary", "SALARY", "Right double(20,6)\n"},
        {"FIELD visits", "VISITS", "Right short(10)\n"},
        {"FIELD salary DISPLAY AS RIGHT MONEY(10,2)", "SALARY", "Right money(10,2)\n"},
        {"FIELD salary DISPLAY AS LEFT MONEY(10,'#,#.##')", "SALARY",
         "Left money(10,\"#,#.##\")\n"},
        {"FIELD salary DISPLAY AS RIGHT DOUBLE(12,'#,#')", "SALARY", "Right double(12,\"#,#\")\n"},
        {"FIELD salary DISPLAY AS CENTER DOUBLE(14,'#.###E')", "SALARY",
         "Center double(14,\"#.###E\")\n"},
        {"FIELD dept_id DISPLAY AS LEFT FIXED(9,1)", "DEPT_ID", "Left fixed(9,1)\n"},
        {"FIELD hired DISPLAY AS LEFT DATE('DD/MM/YY', 8)", "HIRED", "Left date(3,8)\n"},
        {"FIELD hired DISPLAY AS CENTER DATE", "HIRED", "Center date(1,8)\n"},
        {"FIELD hired DISPLAY AS RIGHT TIME", "HIRED", "Right time(5)\n"},
        {"FIELD hired DISPLAY AS LEFT LONG(12)", "HIRED", "Left long(12)\n"},
        {"FIELD dept_id DISPLAY AS CENTER INT(6)", "DEPT_ID", "Center int(6)\n"},
        {"FIELD visits DISPLAY AS LEFT SHORT(4)", "VISITS", "Left int(4)\n"},
        // Without a justification it is blank (shown as left), not the former one.
        {"FIELD visits DISPLAY AS SHORT(3)", "VISITS", "int(3)\n"},
        {"FIELD boss", "BOSS", "Left db_addr(12)\n"},
        {"FIELD name", "NAME", "Left char(20)\n"},
        {"FIELD dept_id VALUES ARE ('one', 'two') DISPLAY AS (5)", "DEPT_ID",
         "Left char(5)\n             VALUES ARE (...) specified\n"},
        {"FIELD dept_id TRANSLATE USING 7 DISPLAY AS RIGHT (4)", "DEPT_ID",
         "Right char(4)\n             TRANSLATE USING ... specified\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        run(c.statement, kStatusField);
        const std::string text = show_field(c.field);
        const std::size_t from = text.find("DISPLAY AS    : ");
        const std::size_t to = text.find("USED IN");
        // Both positions are checked before they are used in sums, as npos + 16 would wrap around
        // to a small number.
        ASSERT_NE(from, std::string::npos) << text;
        ASSERT_NE(to, std::string::npos) << text;
        // 16 is the length of the "DISPLAY AS    : " label. The slice runs up to USED IN, so it
        // also takes in the extra line for VALUES ARE or TRANSLATE.
        EXPECT_EQ(text.substr(from + 16, to - from - 16), c.expected);
    }
}

// ---- SHOW VIEW -----------------------------------------------------------------------------

TEST_F(ShowTest, ViewListing) {
    run("CREATE VIEW staff PATH dept THRU dept_emp TO emp THRU dept_emp DESCRIBE AS 'people by "
        "department'",
        kStatusView);
    auto row = [](const char* name, const char* type, const char* description) {
        char line[128];
        std::snprintf(line, sizeof line, "%-16.16s %-6s %-55.55s\n", name, type, description);
        return std::string(line);
    };
    // Record views come first, then set views, then the path made by the statement.
    EXPECT_EQ(show_view(nullptr), row("EMP", "Record", "") + row("DEPT", "Record", "") +
                                      row("PROJECT", "Record", "") + row("DEPT_EMP", "Set", "") +
                                      row("ASSIGNED", "Set", "") +
                                      row("STAFF", "Path", "people by department"));
}

TEST_F(ShowTest, ViewListingWithoutViewsWritesOnlyItsStart) {
    // Turns paging on, so that there is a heading to prepare.
    output_state.qlength = 24;
    qrelease_catalogue();  // no views at all (and no names)
    EXPECT_EQ(show_view(nullptr), "");
    // The heading is ready in the header text but has not been written, because no row came to
    // start a page.
    EXPECT_EQ(std::string(output_texts.qhdrtxt), kViewListHeading);
}

TEST_F(ShowTest, RecordViewListsGroupMembersIndented) {
    auto field = [](const char* name, const char* storage, bool member) {
        char line[128];
        std::snprintf(line, sizeof line, "%s    %-32.32s %s\n", member ? "   " : "", name, storage);
        return std::string(line);
    };
    // The compound key PK is left out here too, and the two members follow their group with three
    // more spaces of indent.
    EXPECT_EQ(show_view("PROJECT"),
              "VIEW NAME     : PROJECT\nVIEW TYPE     : Record\nDATA FIELDS   :\n" +
                  field("CODE", "key struct", false) + field("PC1", "char(4)", true) +
                  field("PC2", "int", true) + field("TITLE", "char(30)", false) +
                  "PATH DEFINITION:\n    PROJECT thru file /data/project.dat\n");
    EXPECT_EQ(field("PC1", "char(4)", true), "       PC1                              char(4)\n");
}

TEST_F(ShowTest, SetViewsAndPaths) {
    // Needed by the LINKS path below, whose step through dept_id is shown as a foreign key step.
    run("FIELD dept_id LINK TO id", kStatusField);
    // The parentheses tie PROJECT to the first EMP step. The part after AND is then a second
    // successor of DEPT and not of that EMP step.
    run("RELATION tree PATH dept THRU dept_emp TO (emp THRU dept_emp TO project THRU assigned) "
        "AND other = emp THRU dept_emp DESCRIBE AS 'two branches'",
        kStatusView);
    run("RELATION links PATH emp THRU dept_emp TO chief = emp THRU boss TO dept THRU dept_id "
        "TO emp THRU owner of assigned",
        kStatusView);
    // OR puts several record types into one step through the same set, while AND starts another
    // step from EMP.
    run("RELATION teams PATH emp THRU assigned TO project OR dept THRU assigned AND dept THRU "
        "owner of dept_emp",
        kStatusView);
    struct Case {
        const char* view;
        const char* expected;
    };
    // How a first step is shown depends on its role in the set: DEPT owns DEPT_EMP, so TREE starts
    // "thru file", while LINKS starts from EMP, a member of that set, and keeps the set.
    const Case cases[] = {
        {"DEPT_EMP",
         "VIEW NAME     : DEPT_EMP\nVIEW TYPE     : Set\nPATH DEFINITION:\n"
         "    DEPT thru file /data/dept.dat\n"
         "    to  EMP thru member of DEPT_EMP\n"},
        {"ASSIGNED",
         "VIEW NAME     : ASSIGNED\nVIEW TYPE     : Set\nPATH DEFINITION:\n"
         "    EMP thru file /data/emp.dat\n"
         "    to  PROJECT or DEPT thru member of ASSIGNED\n"},
        // The second successor of the first step stands where the first one does; each step
        // is four spaces deeper than the step it is reached from.
        {"TREE",
         "VIEW NAME     : TREE\nVIEW TYPE     : Path\nDESCRIPTION   : two branches\nPATH "
         "DEFINITION:\n"
         "    DEPT thru file /data/dept.dat\n"
         "    to  EMP thru member of DEPT_EMP\n"
         "        to  PROJECT thru member of ASSIGNED\n"
         "    and occurrence OTHER of EMP thru member of DEPT_EMP\n"},
        {"LINKS",
         "VIEW NAME     : LINKS\nVIEW TYPE     : Path\nPATH DEFINITION:\n"
         "    EMP thru member of DEPT_EMP\n"  // a first step through a set it is a member of
         "    to  occurrence CHIEF of EMP thru db_addr field BOSS\n"
         "        to  DEPT thru foreign key field DEPT_ID\n"
         "            to  EMP thru owner of ASSIGNED\n"},
        {"TEAMS",
         "VIEW NAME     : TEAMS\nVIEW TYPE     : Path\nPATH DEFINITION:\n"
         "    EMP thru file /data/emp.dat\n"
         "    to  PROJECT or DEPT thru member of ASSIGNED\n"
         "    and DEPT thru owner of DEPT_EMP\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        EXPECT_EQ(show_view(c.view), c.expected);
    }
    // The nesting level has to be back at 0 after all these paths, the deepest of which goes three
    // steps below its start; a level left over would carry into the next view.
    EXPECT_EQ(show_state.level, 0);
}

TEST_F(ShowTest, UnknownViewIsNotDefined) {
    q_status = kStatusShow;
    EXPECT_EQ(show_view("NOPE"), "view NOPE is not defined\n");
    EXPECT_EQ(q_status, kStatusShow);
}

// ---- the null device ------------------------------------------------------------------------

TEST_F(ShowTest, NothingIsWrittenToTheNullDevice) {
    // capture() still supplies a stream, so the empty results come from the device setting alone.
    // The messages for unknown names are held back as well.
    output_state.qdev = kDevNone;
    const struct {
        bool view;
        const char* name;
    } cases[] = {{false, nullptr}, {false, "SALARY"}, {false, "NOPE"},
                 {true, nullptr},  {true, "EMP"},     {true, "NOPE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "*");
        EXPECT_EQ(c.view ? show_view(c.name) : show_field(c.name), "");
    }
    // Without a stream nothing is written either (and nothing breaks).
    output_state.qdev = kDevTerminal;
    output_state.qinto = nullptr;
    // Called directly and not through capture(), which would replace the null stream with one of
    // its own.
    qshowfld(nullptr, nullptr);
    qshowrel("EMP");
}

}  // namespace
