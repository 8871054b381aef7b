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
#include "engine/db_global.h"
#include "lang/actions.h"
#include "query/catalogue.h"
#include "query/key_access.h"
#include "query/query_free.h"

struct FieldSpec {
    const char* name;
    char type;
    int16_t length;
    int16_t dims[3];
    char key;
    int16_t record;
};

class QueryFixture {
  public:
    static constexpr int kEmp = 0;
    static constexpr int kDept = 1;
    // Global field indexes.
    static constexpr int kName = 0, kSalary = 1, kDeptId = 2, kCodes = 3, kGrid = 4, kHired = 5,
                         kBoss = 6, kId = 7, kDname = 8;

    QueryFixture() {
        saved_ = db_global;
        saved_catalog_opened_ = qcatalog.opened;
        const FieldSpec specs[] = {
            {"NAME", 'c', 20, {20, 0, 0}, 'n', kEmp},   {"SALARY", 'F', 8, {0, 0, 0}, 'n', kEmp},
            {"DEPT_ID", 'i', 4, {0, 0, 0}, 'd', kEmp},  {"CODES", 'i', 12, {3, 0, 0}, 'n', kEmp},
            {"GRID", 'i', 24, {2, 3, 0}, 'n', kEmp},    {"HIRED", 'l', 8, {0, 0, 0}, 'n', kEmp},
            {"BOSS", 'd', 8, {0, 0, 0}, 'n', kEmp},     {"ID", 'i', 4, {0, 0, 0}, 'u', kDept},
            {"DNAME", 'c', 10, {10, 0, 0}, 'n', kDept},
        };
        const int nfields = static_cast<int>(sizeof specs / sizeof specs[0]);
        fields_.resize(nfields);
        int16_t offset = 0;
        for (int i = 0; i < nfields; ++i) {
            FieldEntry& f = fields_[i];
            f = FieldEntry{};
            f.key = specs[i].key;
            f.type = specs[i].type;
            f.length = specs[i].length;
            std::memcpy(f.dims, specs[i].dims, sizeof f.dims);
            f.record = specs[i].record;
            f.offset = offset;
            offset = static_cast<int16_t>(offset + f.length);
        }
        records_.resize(2);
        records_[kEmp] = RecordEntry{0, 100, 10, 0, 7, 0};
        records_[kDept] = RecordEntry{1, 40, 10, 7, 2, 0};
        sets_.resize(1);
        sets_[0] = SetEntry{'l', kDept, 10, 0, 1, 0};
        members_.resize(1);
        members_[0] = MemberEntry{kEmp, 20, 0, 0};
        dbs_.resize(1);
        dbs_[0] = DbTableEntry{};
        std::strcpy(dbs_[0].name, "test");
        dbs_[0].Size_rt = 2;
        dbs_[0].Size_fd = static_cast<int16_t>(nfields);
        dbs_[0].Size_st = 1;
        db_global.field_table = fields_.data();
        db_global.size_fd = static_cast<int16_t>(nfields);
        db_global.record_table = records_.data();
        db_global.size_rt = 2;
        db_global.set_table = sets_.data();
        db_global.size_st = 1;
        db_global.member_table = members_.data();
        db_global.size_mt = 1;
        db_global.key_table = nullptr;
        db_global.size_kt = 0;
        db_global.db_table = dbs_.data();
        db_global.no_of_dbs = 1;

        CatalogueState& c = qcatalog;
        c.qsize_fd = nfields;
        c.qsize_rt = 2;
        c.qsize_st = 1;
        c.qmaxaliases = 100;
        c.qrec_names = static_cast<char**>(q_calloc(2, sizeof(char*)));
        c.qrec_names[kEmp] = q_strdup("EMP");
        c.qrec_names[kDept] = q_strdup("DEPT");
        c.rec_name_count = 2;
        c.qset_names = static_cast<char**>(q_calloc(1, sizeof(char*)));
        c.qset_names[0] = q_strdup("DEPT_EMP");
        c.set_name_count = 1;
        c.qfld_names = static_cast<FieldNameEntry**>(
            q_calloc(nfields + c.qmaxaliases, sizeof(FieldNameEntry*)));
        c.qfldval = static_cast<FieldQualifier*>(q_calloc(nfields, sizeof(FieldQualifier)));
        for (int i = 0; i < nfields; ++i) {
            auto* e = static_cast<FieldNameEntry*>(q_calloc(1, sizeof(FieldNameEntry)));
            e->name = q_strdup(specs[i].name);
            e->field_index = i;
            c.qfld_names[i] = e;
            c.qfldval[i].qualifier = c.qrec_names[specs[i].record];
        }
        c.qnextfld = nfields;
        add_record_view(kEmp);
        add_record_view(kDept);
        c.qcol_max = 8;
        c.qfld_max = 16;
        (void)qquery_arrays_alloc(c.qcol_max, c.qfld_max);
        c.qcol_list = static_cast<SelectColumn*>(q_calloc(c.qcol_max, sizeof(SelectColumn)));
        c.opened = true;
        qactinit();
    }

    ~QueryFixture() {
        qselfree();
        qact_parse_cleanup();
        CatalogueState& c = qcatalog;
        for (ViewEntry* v = c.qreltab; v != nullptr;) {
            ViewEntry* next = v->next;
            qpathfree(v->path);
            if (v->kind == kViewPath) q_free(v->name);
            if (v->definition != nullptr) q_free(v->definition);
            q_free(v);
            v = next;
        }
        c.qreltab = c.qrelend = nullptr;
        for (int i = 0; i < c.qnextfld; ++i) {
            FieldNameEntry* e = c.qfld_names[i];
            qflddeffree(e->definition);
            q_free(e->name);
            q_free(e);
        }
        for (int i = 0; i < c.qsize_fd; ++i) {
            for (FieldQualifier* q = c.qfldval[i].next; q != nullptr;) {
                FieldQualifier* next = q->next;
                q_free(q->qualifier);
                q_free(q);
                q = next;
            }
        }
        q_free(c.qfldval);
        q_free(c.qfld_names);
        for (int i = 0; i < c.rec_name_count; ++i) q_free(c.qrec_names[i]);
        q_free(c.qrec_names);
        q_free(c.qset_names[0]);
        q_free(c.qset_names);
        qquery_arrays_free();
        c.qfld_names = nullptr;
        c.qfldval = nullptr;
        c.qrec_names = nullptr;
        c.qset_names = nullptr;
        c.qnextfld = c.qsize_fd = c.qsize_rt = c.qsize_st = 0;
        c.rec_name_count = c.set_name_count = 0;
        c.qcol_max = c.qfld_max = 0;
        c.qcurrel = nullptr;
        c.opened = saved_catalog_opened_;
        db_global = saved_;
    }

    static FieldNameEntry* entry(const char* name) {
        FieldNameEntry* e = nullptr;
        FieldQualifier* q = nullptr;
        return qfindfld(name, nullptr, &e, &q) == 0 ? e : nullptr;
    }

  private:
    void add_record_view(int record) {
        CatalogueState& c = qcatalog;
        auto* step = static_cast<PathStep*>(q_calloc(1, sizeof(PathStep)));
        step->record_type = record;
        step->link = records_[record].file;
        step->state = step->kind = kStepRoot;
        auto* view = static_cast<ViewEntry*>(q_calloc(1, sizeof(ViewEntry)));
        view->name = c.qrec_names[record];
        view->path = step;
        view->kind = kViewRecord;
        if (c.qrelend != nullptr)
            c.qrelend->next = view;
        else
            c.qreltab = view;
        c.qrelend = view;
    }

    DbGlobal saved_;
    bool saved_catalog_opened_ = false;
    std::vector<FieldEntry> fields_;
    std::vector<RecordEntry> records_;
    std::vector<SetEntry> sets_;
    std::vector<MemberEntry> members_;
    std::vector<DbTableEntry> dbs_;
};
