#include "query/key_access.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "catalogue_fixture.h"
#include "kestrune.h"
#include "query/plan.h"

namespace {

using test_catalogue::Dictionary;

void start_at(const char* view) {
    qcatalog.qcurrel = qfindrel(view)->path;
}

TEST(KeyAccess, SingleFieldKeys) {
    struct Case {
        const char* first;  // record view of the first step
        int32_t field;
        int optional_keys;
        int32_t expect;
    };
    const Case cases[] = {
        {"EMPLOYEE", 0, 0, 0},   // a key field itself
        {"EMPLOYEE", 1, 0, -1},  // not a key
        {"EMPLOYEE", 4, 0, -1},  // a key of another record type
        {"PROJECT", 7, 0, 6},    // first member of a key group: the group
        {"PROJECT", 8, 0, -1},   // a later member cannot deliver the group's order
        {"PROJECT", 9, 0, 10},   // first component of a compound key
        {"PROJECT", 8, 1, -1},  {"PROJECT", 11, 0, -1},  // optional key only when allowed
        {"PROJECT", 11, 1, 11}, {"PROJECT", -1, 0, -1}, {"PROJECT", 999, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " field " + std::to_string(c.field));
        Dictionary dict;
        start_at(c.first);
        qkeyaccess.quseoptkey = c.optional_keys;
        EXPECT_EQ(qkeychk(c.field), c.expect);
    }
}

// An optional key that may not drive a scan still leads the compound key it begins.
TEST(KeyAccess, OptionalKeyLeadingACompoundKey) {
    for (const int optional_keys : {0, 1}) {
        SCOPED_TRACE(optional_keys);
        Dictionary dict;
        KeyEntry keys[] = {{10, 11, 0, 'd'}, {10, 8, 4, 'a'}};  // PK = (OPT descending, PC2)
        db_global.key_table = keys;
        start_at("PROJECT");
        qkeyaccess.quseoptkey = optional_keys;
        qkeyaccess.scanorder = 'a';
        EXPECT_EQ(qkeychk(11), optional_keys ? 11 : 10);
        EXPECT_EQ(qkeyaccess.scanorder, optional_keys ? 'a' : 'd');
    }
}

TEST(KeyAccess, OrderListsAgainstGroupAndCompoundKeys) {
    struct Case {
        const char* first;
        std::vector<int32_t> fields;  // ~f for descending
        int direction;
        int32_t expect;
        char order;  // expected scanorder / scandir when found with the direction test
        char dir;
    };
    const Case cases[] = {
        {"PROJECT", {7, 8}, 1, 6, 'a', 'n'},
        {"PROJECT", {~7, ~8}, 1, 6, 'd', 'p'},
        {"PROJECT", {7, ~8}, 1, -1, 0, 0},       // mixed directions over a group
        {"PROJECT", {7, ~8}, 0, 6, 'a', 'n'},    // grouping ignores directions
        {"PROJECT", {8, 7}, 1, -1, 0, 0},        // not in field order
        {"PROJECT", {6, 7, 8}, 1, 6, 'a', 'n'},  // the group named, then its members
        {"PROJECT", {9, ~8}, 1, 10, 'a', 'n'},   // exactly the stored directions
        {"PROJECT", {~9, 8}, 1, 10, 'd', 'p'},   // all reversed: walk backwards
        {"PROJECT", {9, 8}, 1, -1, 0, 0},
        {"PROJECT", {9, 8}, 0, 10, 'a', 'n'},
        {"PROJECT", {9, 8, 7}, 1, -1, 0, 0},  // more fields than components
        {"EMPLOYEE", {0}, 1, 0, 'a', 'n'},
        {"EMPLOYEE", {~0}, 1, 0, 'd', 'p'},
        {"EMPLOYEE", {0, 1}, 1, -1, 0, 0},
        {"EMPLOYEE", {9}, 1, -1, 0, 0},  // a field of another record type
    };
    for (const Case& c : cases) {
        std::string what = c.first;
        for (int32_t f : c.fields) what += " " + std::to_string(f);
        SCOPED_TRACE(what + (c.direction ? " (directions)" : ""));
        Dictionary dict;
        start_at(c.first);
        qkeyaccess.scanorder = 'a';
        qkeyaccess.scandir = 'n';
        EXPECT_EQ(ck_com_key(c.fields.data(), static_cast<int>(c.fields.size()), c.direction),
                  c.expect);
        if (c.expect >= 0) {
            EXPECT_EQ(qkeyaccess.scanorder, c.order);
            EXPECT_EQ(qkeyaccess.scandir, c.dir);
        }
    }
}

TEST(KeyAccess, ScanInitAndLockCount) {
    Dictionary dict;
    start_at("EMPLOYEE");
    qplan.qsorting = 1;
    qscaninit(0, 'd');
    EXPECT_EQ(qcatalog.qcurrel->kind, 's');
    EXPECT_EQ(qcatalog.qcurrel->link, 0);
    EXPECT_EQ(qkeyaccess.scanorder, 'd');
    EXPECT_EQ(qkeyaccess.scandir, 'p');
    EXPECT_EQ(qkeyaccess.firstkey, 1);
    EXPECT_EQ(qplan.qsorting, 0);
    qcatalog.qcurrel->kind = 'f';

    for (auto [given, limit] : {std::pair{100, 100}, {0, 0}, {-5, 0}}) {
        q_lockcount(given);
        EXPECT_EQ(qkeyaccess.qlock_limit, limit) << given;
    }
}

}  // namespace
