// A small in-memory catalogue for the front-end tests: one database with the record types EMP
// and DEPT, the set DEPT_EMP (owner DEPT, member EMP), and their implicit record views.
//
//   EMP:  NAME c20 | SALARY F | DEPT_ID i (key) | CODES i[3] | GRID i[2][3] | HIRED l | BOSS d
//   DEPT: ID i (unique key) | DNAME c10
#pragma once

#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "base/query_structs.h"
#include "engine/io/db_global.h"
#include "fixtures/test_catalogue.h"
#include "lang/actions.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/query_free.h"

class QueryFixture {
  public:
    static constexpr int kEmp = 0;
    static constexpr int kDept = 1;
    // Global field indexes.
    static constexpr int kName = 0, kSalary = 1, kDeptId = 2, kCodes = 3, kGrid = 4, kHired = 5,
                         kBoss = 6, kId = 7, kDname = 8;

    QueryFixture() : catalogue_(schema()) { qactinit(); }

    ~QueryFixture() {
        qselfree();
        qact_parse_cleanup();
    }

    static FieldNameEntry* entry(const char* name) {
        FieldNameEntry* e = nullptr;
        FieldQualifier* q = nullptr;
        return qfindfld(name, nullptr, &e, &q) == 0 ? e : nullptr;
    }

  private:
    static test_catalogue::Schema schema() {
        using test_catalogue::field;
        test_catalogue::Schema s;
        s.database = "test";
        s.record_names = {"EMP", "DEPT"};
        s.records = {RecordEntry{0, 100, 10, 0, 7, 0}, RecordEntry{1, 40, 10, 7, 2, 0}};
        // Fields lie one after the other in their record.
        s.fields = {
            {"NAME", field('n', 'c', 20, kEmp, 0, 0, 20)},
            {"SALARY", field('n', 'F', 8, kEmp, 0, 20)},
            {"DEPT_ID", field('d', 'i', 4, kEmp, 0, 28)},
            {"CODES", field('n', 'i', 12, kEmp, 0, 32, 3)},
            {"GRID", field('n', 'i', 24, kEmp, 0, 44, 2, 3)},
            {"HIRED", field('n', 'l', 8, kEmp, 0, 68)},
            {"BOSS", field('n', 'd', 8, kEmp, 0, 76)},
            {"ID", field('u', 'i', 4, kDept, 0, 84)},
            {"DNAME", field('n', 'c', 10, kDept, 0, 88, 10)},
        };
        s.set_names = {"DEPT_EMP"};
        s.sets = {SetEntry{'l', kDept, 10, 0, 1, 0}};
        s.members = {MemberEntry{kEmp, 20, 0, 0}};
        s.views = test_catalogue::Views::kRecords;
        s.qcol_max = 8;
        s.qfld_max = 16;
        return s;
    }

    test_catalogue::TestCatalogue catalogue_;
};
