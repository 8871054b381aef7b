// The database the transaction and journal tests work on: "a" of the sample dictionary, opened in
// one-user mode and initialized, with persons added in transactions.
#pragma once

#include <cstring>

#include "engine/dictionary_image.h"
#include "engine/store/record_write.h"
#include "engine/txn/transaction.h"
#include "orvandel.h"

namespace lockmgr_test {

constexpr int kPerson = 10001;
constexpr int kId = 1001;

class PersonsTest : public dbd_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        dbd_test::sample_image("a").write("a.dbd");
        ASSERT_EQ(d_open("a", "o"), 0);
        ASSERT_EQ(d_initialize(-1), 0);
    }
    void TearDown() override {
        tr_set_commit_hook(nullptr);
        EngineTest::TearDown();
    }
    static int add_person(int id, const char* name = "p") {
        unsigned char image[48] = {};
        std::memcpy(image, name, std::strlen(name));
        std::memcpy(image + 20, &id, sizeof id);
        return d_fillnew(kPerson, image, -1);
    }
    // Persons first .. first + count - 1 in one transaction, committed or aborted.
    static void add_many(int first, int count, bool commit = true) {
        ASSERT_EQ(d_trbegin("t"), 0);
        for (int id = first; id < first + count; ++id) ASSERT_EQ(add_person(id), 0) << id;
        ASSERT_EQ(commit ? d_trend() : d_trabort(), 0);
    }
    static int persons() {
        int n = 0;
        for (int rc = d_recfrst(kPerson, -1); rc == 0; rc = d_recnext(-1)) n++;
        return n;
    }
    // Commits persons first .. first + count - 1 with `hook` called at every step of the commit,
    // then closes the database.
    static void commit_with_hook(CommitHook hook, int first, int count) {
        tr_set_commit_hook(hook);
        add_many(first, count);
        tr_set_commit_hook(nullptr);
        ASSERT_EQ(d_close(), 0);
    }
};

}  // namespace lockmgr_test
