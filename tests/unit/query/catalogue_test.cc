#include "query/catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/query_structs.h"
#include "catalogue_fixture.h"
#include "query/query_free.h"

namespace {

using test_catalogue::Dictionary;

TEST(CatalogueNames, FieldResolution) {
    Dictionary dict;
    struct Case {
        const char* name;
        const char* qualifier;
        int expect_status;
        int expect_field;          // field_index of the entry found
        const char* expect_chain;  // qualifier of the chain element, or null
    };
    const Case cases[] = {
        {"NAME", nullptr, 0, 0, "EMPLOYEE"},  // first in global order
        {"NAME", "DEPT", 0, 5, "DEPT"},       // qualified: the DEPT field
        {"NAME", "EMPLOYEE", 0, 0, "EMPLOYEE"},
        {"SALARY", "DEPT", -9, -1, nullptr},  // SALARY is not a DEPT field
        {"NOSUCH", nullptr, -9, -1, nullptr},
        {"name", nullptr, -9, -1, nullptr},  // names are stored upper case and compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "." + (c.qualifier ? c.qualifier : "-"));
        q_status = 0;
        FieldNameEntry* entry = reinterpret_cast<FieldNameEntry*>(1);
        FieldQualifier* chain = reinterpret_cast<FieldQualifier*>(1);
        EXPECT_EQ(qfindfld(c.name, c.qualifier, &entry, &chain), c.expect_status);
        if (c.expect_status == 0) {
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->field_index, c.expect_field);
            ASSERT_NE(chain, nullptr);
            EXPECT_STREQ(chain->qualifier, c.expect_chain);
        } else {
            EXPECT_EQ(entry, nullptr);
            EXPECT_EQ(chain, nullptr);
            EXPECT_EQ(q_status, -9);
        }
    }
}

TEST(CatalogueNames, FieldStatementNamesAndTableLimit) {
    Dictionary dict;
    FieldNameEntry* entry = nullptr;
    ASSERT_EQ(qaddfld("BONUS", "EMPLOYEE", &entry), 0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->field_index, -1);
    ASSERT_NE(entry->definition, nullptr);
    EXPECT_STREQ(entry->definition->qualifier, "EMPLOYEE");
    EXPECT_EQ(entry->definition->expr_kind, ' ');
    EXPECT_EQ(entry->definition->foreign_key, 0);

    // A made name is found with any qualifier; adding it again returns the same definition.
    FieldNameEntry* again = nullptr;
    FieldQualifier* chain = nullptr;
    EXPECT_EQ(qfindfld("BONUS", "ANYTHING", &again, &chain), 0);
    EXPECT_EQ(again, entry);
    EXPECT_EQ(chain, nullptr);
    FieldDefinition* def = entry->definition;
    EXPECT_EQ(qaddfld("BONUS", nullptr, &again), 0);
    EXPECT_EQ(again->definition, def);

    // A dictionary field gets a definition attached, keeping its field index.
    ASSERT_EQ(qaddfld("SALARY", nullptr, &again), 0);
    EXPECT_EQ(again->field_index, 1);
    EXPECT_NE(again->definition, nullptr);

    // qmaxaliases = 100 names beyond the dictionary fields; BONUS was the first.
    for (int i = 1; i < 100; ++i) {
        const std::string name = "ALIAS" + std::to_string(i);
        ASSERT_EQ(qaddfld(name.c_str(), nullptr, &again), 0) << name;
    }
    EXPECT_EQ(qaddfld("ONE_TOO_MANY", nullptr, &again), 71);
    EXPECT_EQ(q_status, 71);
    EXPECT_EQ(qaddfld("ALIAS7", nullptr, &again), 0);  // existing names still resolve
}

TEST(CatalogueViews, ImplicitRecordAndSetViews) {
    Dictionary dict;
    ViewEntry* employee = qfindrel("EMPLOYEE");
    ASSERT_NE(employee, nullptr);
    EXPECT_EQ(employee->kind, 'r');
    EXPECT_EQ(employee->name, qcatalog.qrec_names[0]);  // the catalogue string itself
    ASSERT_NE(employee->path, nullptr);
    EXPECT_EQ(employee->path->record_type, 0);
    EXPECT_EQ(employee->path->kind, 'f');
    EXPECT_EQ(employee->path->next, nullptr);

    ViewEntry* dept_emp = qfindrel("DEPT_EMP");
    ASSERT_NE(dept_emp, nullptr);
    EXPECT_EQ(dept_emp->kind, 's');
    PathStep* root = dept_emp->path;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->record_type, 1);
    ASSERT_NE(root->successors, nullptr);
    PathStep* member = root->successors[0];
    EXPECT_EQ(root->successors[1], nullptr);
    EXPECT_EQ(root->next, member);
    EXPECT_EQ(member->kind, 'm');
    EXPECT_EQ(member->previous, root);
    EXPECT_EQ(member->link, 0);
    EXPECT_EQ(member->count, 1);
    EXPECT_EQ(member->record_type, 0);
    EXPECT_EQ(member->record_list, nullptr);

    PathStep* assigned = qfindrel("ASSIGNED")->path->next;
    EXPECT_EQ(assigned->count, 2);
    ASSERT_NE(assigned->record_list, nullptr);
    EXPECT_EQ(assigned->record_list[0], 2);
    EXPECT_EQ(assigned->record_list[1], 1);

    EXPECT_EQ(qfindrel("NOSUCH"), nullptr);
    EXPECT_EQ(qfindrel(nullptr), nullptr);
}

// A set without member types whose member index is the end of the member table: its view is
// built without reading past the table.
TEST(CatalogueViews, SetWithoutMemberTypes) {
    Dictionary dict(true);
    ViewEntry* spare = qfindrel("SPARE");
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(spare->path->record_type, 1);
    PathStep* member = spare->path->next;
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->count, 0);
    EXPECT_EQ(member->record_type, -1);
    EXPECT_EQ(member->record_list, nullptr);
}

// Paths for the qaddrel checks: each builds a two-step path whose second step is at position 40.
struct PathCase {
    const char* what;
    int expect;
    PathStep* (*build)();
};

PathStep* dept_to_employees() {
    PathStep* a = Dictionary::step(1, 'f', 0, 5);
    Dictionary::connect(a, {Dictionary::step(0, 'm', 0, 40)});
    return a;
}
PathStep* employee_as_owner_of_dept_emp() {  // EMPLOYEE does not own DEPT_EMP
    PathStep* a = Dictionary::step(0, 'f', 0, 5);
    Dictionary::connect(a, {Dictionary::step(1, 'm', 0, 40)});
    return a;
}
PathStep* dept_to_owner_through_dept_emp() {  // DEPT is not a member of DEPT_EMP
    PathStep* a = Dictionary::step(1, 'f', 0, 5);
    Dictionary::connect(a, {Dictionary::step(1, 'o', 0, 40)});
    return a;
}
PathStep* employee_to_boss() {
    PathStep* a = Dictionary::step(0, 'f', 0, 5);
    Dictionary::connect(a, {Dictionary::step(0, 'd', 3, 40)});
    return a;
}
PathStep* dept_through_employee_field() {  // BOSS belongs to EMPLOYEE, not DEPT
    PathStep* a = Dictionary::step(1, 'f', 0, 5);
    Dictionary::connect(a, {Dictionary::step(0, 'l', 3, 40)});
    return a;
}
PathStep* from_or_list() {
    PathStep* a = Dictionary::step(0, 'f', 0, 5);
    PathStep* b = Dictionary::step(2, 'm', 1, 20);
    b->count = 2;
    b->record_list = static_cast<int32_t*>(q_calloc(2, sizeof(int32_t)));
    b->record_list[0] = 2;
    b->record_list[1] = 1;
    Dictionary::connect(a, {b});
    Dictionary::connect(b, {Dictionary::step(0, 'o', 1, 40)});
    return a;
}

TEST(CatalogueViews, PathChecks) {
    const PathCase cases[] = {
        {"owner to members", 0, dept_to_employees},
        {"member step from a non-owner", 28, employee_as_owner_of_dept_emp},
        {"owner step from a non-member", 28, dept_to_owner_through_dept_emp},
        {"address field of the record", 0, employee_to_boss},
        {"linking field of another record", 30, dept_through_employee_field},
        {"successor of an or'd list", 77, from_or_list},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.what);
        Dictionary dict;
        const int64_t blocks_before = q_tracked_blocks();
        qerrpos = 0;
        PathStep* path = c.build();
        EXPECT_EQ(qaddrel("V", "path text", path), c.expect);
        ViewEntry* view = qfindrel("V");
        if (c.expect == 0) {
            ASSERT_NE(view, nullptr);
            EXPECT_EQ(view->kind, 'p');
            EXPECT_EQ(view->path, path);
            EXPECT_STREQ(view->definition, "path text");
            for (PathStep* s = path; s != nullptr; s = s->next) EXPECT_EQ(s->state, 'f');
        } else {
            EXPECT_EQ(view, nullptr);
            EXPECT_EQ(qerrpos, 40);
            EXPECT_EQ(q_tracked_blocks(), blocks_before);  // the refused path was released
        }
    }
}

TEST(CatalogueViews, RedefinitionAndOccurrenceNames) {
    Dictionary dict;
    PathStep* first = Dictionary::step(1, 'f', 0, 5, "D");
    Dictionary::connect(first, {Dictionary::step(0, 'm', 0, 30, "E")});
    ASSERT_EQ(qaddrel("STAFF", "first", first), 0);

    // Occurrence names qualify the fields of their steps.
    FieldNameEntry* entry = nullptr;
    FieldQualifier* chain = nullptr;
    ASSERT_EQ(qfindfld("SALARY", "E", &entry, &chain), 0);
    EXPECT_EQ(entry->field_index, 1);
    EXPECT_STREQ(chain->qualifier, "E");
    ASSERT_EQ(qfindfld("NAME", "D", &entry, &chain), 0);
    EXPECT_EQ(entry->field_index, 5);
    EXPECT_EQ(qfindfld("SALARY", "D", &entry, &chain), -9);

    // Defining it again replaces the path; the names stay once in the chains.
    PathStep* second = Dictionary::step(1, 'f', 0, 5, "D");
    Dictionary::connect(second, {Dictionary::step(0, 'm', 0, 30, "E")});
    ASSERT_EQ(qaddrel("STAFF", nullptr, second), 0);
    ViewEntry* view = qfindrel("STAFF");
    EXPECT_EQ(view->path, second);
    EXPECT_STREQ(view->definition, "first");  // no new text: the old one stays
    int e_count = 0;
    for (FieldQualifier* q = &qcatalog.qfldval[1]; q != nullptr; q = q->next)
        if (std::strcmp(q->qualifier, "E") == 0) ++e_count;
    EXPECT_EQ(e_count, 1);

    // A record view keeps its own path.
    PathStep* own = qfindrel("DEPT")->path;
    ASSERT_EQ(qaddrel("DEPT", "ignored path", dept_to_employees()), 0);
    EXPECT_EQ(qfindrel("DEPT")->path, own);
    EXPECT_EQ(qfindrel("DEPT")->kind, 'r');
}

TEST(CatalogueViews, SelectOfAllFieldsOfAView) {
    Dictionary dict;
    qcatalog.qcol_max = 8;
    qcatalog.qfld_max = 16;
    ASSERT_EQ(qquery_arrays_alloc(qcatalog.qcol_max, qcatalog.qfld_max), 0);

    EXPECT_EQ(qallrel("NOSUCH"), 32);
    ASSERT_EQ(qallrel("PROJECT"), 0);
    EXPECT_EQ(qcatalog.qcurrel, qfindrel("PROJECT")->path);
    // The group CODE is shown through its members; the compound key PK has no data of its own.
    const char* const headings[] = {"PC1", "PC2", "TITLE", "OPT"};
    ASSERT_EQ(qquery.qcol_count, 4);
    ASSERT_EQ(qquery.qfld_count, 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(headings[i]);
        const SelectColumn& col = qcatalog.qcol_list[i];
        EXPECT_STREQ(col.heading, headings[i]);
        const ExprTerm* term = col.expr.term();
        ASSERT_NE(term, nullptr);
        EXPECT_EQ(term->kind, 'f');
        EXPECT_EQ(term->sign, '+');
        EXPECT_EQ(qcatalog.qfld_list[i], term);
        EXPECT_STREQ(term->field->name, headings[i]);
        EXPECT_EQ(term->qualifier, &qcatalog.qfldval[term->field->field_index]);
    }
    EXPECT_EQ(qcatalog.qcol_list[2].expr.term()->width, 30);
    EXPECT_EQ(qcatalog.qcol_list[2].format.type, 'c');
    qfree();

    // A column without a field statement takes the format its expression would get in a select
    // naming the field: an unsigned integer field is shown as a long.
    db_global.field_table[8].flags |= UNSIGNEDFLD;
    ASSERT_EQ(qallrel("PROJECT"), 0);
    EXPECT_EQ(qcatalog.qcol_list[1].format.type, 'l');
    EXPECT_EQ(qcatalog.qcol_list[1].format.justification, 'R');
    EXPECT_EQ(qcatalog.qcol_list[1].format.width, 10);
    qfree();
    db_global.field_table[8].flags &= static_cast<uint16_t>(~UNSIGNEDFLD);

    // A set view brings the fields of owner and member: DEPT's 2 and EMPLOYEE's 4. Every field
    // of a record type counts toward the limit, groups and compound keys included.
    qcatalog.qcol_max = 7;
    ASSERT_EQ(qallrel("DEPT_EMP"), 0);
    EXPECT_EQ(qquery.qcol_count, 6);
    EXPECT_STREQ(qcatalog.qcol_list[0].heading, "ID");
    EXPECT_STREQ(qcatalog.qcol_list[2].heading, "NAME");
    qfree();
    qcatalog.qcol_max = 6;
    EXPECT_EQ(qallrel("DEPT_EMP"), 34);
    qfree();
    qcatalog.qcol_max = 7;
    EXPECT_EQ(qallrel("PROJECT"), 0);
    qfree();
    qcatalog.qcol_max = 6;
    EXPECT_EQ(qallrel("PROJECT"), 34);
    qfree();
}

TEST(CatalogueNumbers, CallerNumbersRoundTrip) {
    Dictionary dict;
    ASSERT_EQ(qsetdb(0), 0);
    EXPECT_EQ(qsetdb(1), 66);
    EXPECT_EQ(qsetdb(-1), 66);
    EXPECT_EQ(qrecref(2), 10002);
    EXPECT_EQ(qrecndx(10001), 1);
    EXPECT_EQ(qsetref(1), 20001);
    EXPECT_EQ(qsetndx(20000), 0);
    EXPECT_EQ(qfldref(8), 2002);  // PC2: third field of PROJECT
    EXPECT_EQ(qfldndx(2002), 8);
    EXPECT_EQ(qfldref(5), 1001);
    EXPECT_EQ(qfldndx(1001), 5);
}

// The numbers are relative to the current database (the one qsetdb made current), also after an
// engine call that addressed another database's tables by number.
TEST(CatalogueNumbers, RelativeToTheCurrentDatabase) {
    Dictionary dict;
    DbTableEntry two[2] = {db_global.db_table[0], db_global.db_table[0]};
    two[0].Size_rt = 1;  // EMPLOYEE and DEPT_EMP in database 0, the rest in database 1
    two[0].Size_fd = 4;
    two[0].Size_st = 1;
    two[1].rt_offset = 1;
    two[1].fd_offset = 4;
    two[1].st_offset = 1;
    two[1].Size_rt = 2;
    two[1].Size_fd = 8;
    two[1].Size_st = 1;
    db_global.db_table = two;
    db_global.no_of_dbs = 2;
    ASSERT_EQ(qsetdb(1), 0);
    for (const int tables : {1, 0}) {
        SCOPED_TRACE(tables);
        db_select_tables(tables);
        EXPECT_EQ(qrecref(2), 10001);
        EXPECT_EQ(qrecndx(10001), 2);
        EXPECT_EQ(qsetref(1), 20000);
        EXPECT_EQ(qsetndx(20000), 1);
        EXPECT_EQ(qfldref(8), 1002);
        EXPECT_EQ(qfldndx(1002), 8);
    }
}

}  // namespace
