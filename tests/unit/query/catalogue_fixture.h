// A small in-memory dictionary and catalogue for the query unit tests.
//
// Record types (global index: fields):
//   0 EMPLOYEE: 0 NAME c20 (key), 1 SALARY i, 2 DEPT_ID i, 3 BOSS d
//   1 DEPT:     4 ID i (unique key), 5 NAME c20
//   2 PROJECT:  6 CODE g (key group), 7 PC1 c4 (member), 8 PC2 i (member), 9 TITLE c30,
//               10 PK k = (TITLE ascending, PC2 descending), 11 OPT i (optional key)
// Sets: 0 DEPT_EMP (owner DEPT, member EMPLOYEE), 1 ASSIGNED (owner EMPLOYEE, members PROJECT
// and DEPT).
#pragma once

#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "engine/db_global.h"
#include "query/catalogue.h"
#include "query/key_access.h"

namespace test_catalogue {

inline FieldEntry field(char key, char type, int16_t length, int16_t record, uint16_t flags = 0,
                        int16_t offset = 0) {
    FieldEntry f{};
    f.key = key;
    f.type = type;
    f.length = length;
    f.record = record;
    f.flags = flags;
    f.offset = offset;
    return f;
}

class Dictionary {
  public:
    // spare_set adds a third set, SPARE (owner DEPT), without member types, whose first member
    // index is the end of the member table.
    explicit Dictionary(bool spare_set = false) : spare_set_(spare_set) {
        records_ = {{0, 60, 0, 0, 4, 0}, {1, 30, 0, 4, 2, 0}, {2, 60, 0, 6, 6, 0}};
        fields_ = {
            field('d', 'c', 20, 0),
            field('n', 'i', 4, 0),
            field('n', 'i', 4, 0),
            field('n', 'd', 8, 0),
            field('u', 'i', 4, 1),
            field('n', 'c', 20, 1),
            field('d', 'g', 8, 2),
            field('n', 'c', 4, 2, STRUCTFLD),
            field('n', 'i', 4, 2, STRUCTFLD),
            field('n', 'c', 30, 2, 16),
            field('d', 'k', 34, 2, 0, 0),
            field('d', 'i', 4, 2, static_cast<uint16_t>(1u << OPTKEY_SHIFT)),
        };
        sets_ = {{'l', 1, 0, 0, 1, 0}, {'l', 0, 0, 1, 2, 0}};
        members_ = {{0, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}};
        keys_ = {{10, 9, 0, 'a'}, {10, 8, 30, 'd'}};
        if (spare_set_) sets_.push_back({'l', 1, 0, 3, 0, 0});
        const auto nsets = static_cast<int16_t>(sets_.size());
        std::memset(&db_, 0, sizeof db_);
        std::strcpy(db_.name, "testdb");
        db_.Size_rt = 3;
        db_.Size_fd = static_cast<int16_t>(fields_.size());
        db_.Size_st = nsets;
        db_.Size_mt = 3;
        db_.Size_kt = 2;
        saved_ = db_global;
        DbGlobal& g = db_global;
        g.record_table = records_.data();
        g.size_rt = 3;
        g.field_table = fields_.data();
        g.size_fd = static_cast<int16_t>(fields_.size());
        g.set_table = sets_.data();
        g.size_st = nsets;
        g.member_table = members_.data();
        g.size_mt = 3;
        g.key_table = keys_.data();
        g.size_kt = 2;
        g.db_table = &db_;
        g.no_of_dbs = 1;
        g.setdb_on = -1;
        g.curr_db = -1;
        g.curr_db_table = nullptr;
        g.scan_positions = nullptr;
        build_catalogue();
    }

    ~Dictionary() {
        qrelease_catalogue();
        q_chkfree();
        qcatalog = CatalogueState{};
        qkeyaccess = KeyAccessState{};
        db_global = saved_;
        q_status = 0;
        qerrpos = 0;
        q_clear_errinfo();
    }

    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;

    // A path step for qaddrel tests.
    static PathStep* step(int32_t record, char kind, int32_t link, int32_t position,
                          const char* occurrence = nullptr) {
        auto* s = static_cast<PathStep*>(q_calloc(1, sizeof(PathStep)));
        s->record_type = record;
        s->kind = kind;
        s->link = link;
        s->position = position;
        s->state = 'x';
        s->occurrence = occurrence != nullptr ? q_strdup(occurrence) : nullptr;
        return s;
    }

    // Chains steps: first -> second as successor and next.
    static void connect(PathStep* from, std::initializer_list<PathStep*> to) {
        auto** list = static_cast<PathStep**>(q_calloc(to.size() + 1, sizeof(PathStep*)));
        std::size_t i = 0;
        PathStep* tail = from;
        while (tail->next != nullptr) tail = tail->next;
        for (PathStep* s : to) {
            list[i++] = s;
            s->previous = from;
            tail->next = s;
            tail = s;
        }
        from->successors = list;
    }

  private:
    void build_catalogue() {
        static const char* const record_names[] = {"EMPLOYEE", "DEPT", "PROJECT"};
        static const char* const field_names[] = {"NAME", "SALARY", "DEPT_ID", "BOSS",
                                                  "ID",   "NAME",   "CODE",    "PC1",
                                                  "PC2",  "TITLE",  "PK",      "OPT"};
        static const char* const set_names[] = {"DEPT_EMP", "ASSIGNED", "SPARE"};
        const int nsets = static_cast<int>(sets_.size());
        CatalogueState& c = qcatalog;
        c = CatalogueState{};
        c.user_dbs = 1;
        c.qsize_rt = 3;
        c.qsize_fd = static_cast<int32_t>(fields_.size());
        c.qsize_st = nsets;
        c.qmaxaliases = 100;
        c.rec_name_count = 3;
        c.set_name_count = nsets;
        c.qrec_names = static_cast<char**>(q_calloc(3, sizeof(char*)));
        c.qset_names = static_cast<char**>(q_calloc(nsets, sizeof(char*)));
        for (int i = 0; i < 3; ++i) c.qrec_names[i] = q_strdup(record_names[i]);
        for (int i = 0; i < nsets; ++i) c.qset_names[i] = q_strdup(set_names[i]);
        c.qfld_names = static_cast<FieldNameEntry**>(
            q_calloc(c.qsize_fd + c.qmaxaliases, sizeof(FieldNameEntry*)));
        c.qfldval = static_cast<FieldQualifier*>(q_calloc(c.qsize_fd, sizeof(FieldQualifier)));
        for (int i = 0; i < c.qsize_fd; ++i) {
            auto* e = static_cast<FieldNameEntry*>(q_calloc(1, sizeof(FieldNameEntry)));
            e->name = q_strdup(field_names[i]);
            e->field_index = i;
            c.qfld_names[i] = e;
            c.qfldval[i].qualifier = c.qrec_names[fields_[i].record];
        }
        c.qnextfld = c.qsize_fd;
        c.opened = true;
        (void)qbuild_views();
    }

    bool spare_set_;
    std::vector<RecordEntry> records_;
    std::vector<FieldEntry> fields_;
    std::vector<SetEntry> sets_;
    std::vector<MemberEntry> members_;
    std::vector<KeyEntry> keys_;
    DbTableEntry db_;
    DbGlobal saved_;
};

}  // namespace test_catalogue
