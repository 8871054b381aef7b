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
#include <optional>
#include <vector>

#include "base/allocator.h"
#include "base/query_status.h"
#include "engine/io/db_global.h"
#include "fixtures/test_catalogue.h"
#include "query/catalogue.h"
#include "query/key_access.h"

namespace test_catalogue {

class Dictionary {
  public:
    // spare_set adds a third set, SPARE (owner DEPT), without member types, whose first member
    // index is the end of the member table.
    explicit Dictionary(bool spare_set = false) {
        Schema schema;
        schema.database = "testdb";
        schema.record_names = {"EMPLOYEE", "DEPT", "PROJECT"};
        schema.records = {{0, 60, 0, 0, 4, 0}, {1, 30, 0, 4, 2, 0}, {2, 60, 0, 6, 6, 0}};
        schema.fields = {
            {"NAME", field('d', 'c', 20, 0)},
            {"SALARY", field('n', 'i', 4, 0)},
            {"DEPT_ID", field('n', 'i', 4, 0)},
            {"BOSS", field('n', 'd', 8, 0)},
            {"ID", field('u', 'i', 4, 1)},
            {"NAME", field('n', 'c', 20, 1)},
            {"CODE", field('d', 'g', 8, 2)},
            {"PC1", field('n', 'c', 4, 2, STRUCTFLD)},
            {"PC2", field('n', 'i', 4, 2, STRUCTFLD)},
            {"TITLE", field('n', 'c', 30, 2, 16)},
            {"PK", field('d', 'k', 34, 2, 0, 0)},
            {"OPT", field('d', 'i', 4, 2, static_cast<uint16_t>(1u << OPTKEY_SHIFT))},
        };
        schema.set_names = {"DEPT_EMP", "ASSIGNED"};
        schema.sets = {{'l', 1, 0, 0, 1, 0}, {'l', 0, 0, 1, 2, 0}};
        if (spare_set) {
            schema.set_names.push_back("SPARE");
            schema.sets.push_back({'l', 1, 0, 3, 0, 0});
        }
        schema.members = {{0, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}};
        schema.keys = {{10, 9, 0, 'a'}, {10, 8, 30, 'd'}};
        schema.views = Views::kAll;
        schema.none_selected = true;
        catalogue_.emplace(std::move(schema));
    }

    ~Dictionary() {
        catalogue_.reset();
        q_chkfree();
        qkeyaccess = KeyAccessState{};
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
    std::optional<TestCatalogue> catalogue_;
};

}  // namespace test_catalogue
