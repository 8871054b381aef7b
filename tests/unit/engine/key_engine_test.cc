// The key calls of the engine on a real database: finds, scans and reads through the page cache,
// a key file shared by several keys, compound keys with a descending component, cursors set from
// the current record, the set-key list, and the checker on key files of the open database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "records_fixture.h"

namespace {

using namespace testdb;

// The default schema plus record 4, item: qty i at 11, code c[8] at 15 and a compound key
// {qty descending, code ascending} in key file 1, key number 3.
constexpr int ITEM = 10004, ITEM_QTY = 4000, ITEM_CODE = 4001, ITEM_KEY = 4002;
// item_schema appends qty, code and the key as fields 7, 8 and 9, behind the seven fields of the
// default schema. If that schema gains or loses a field, this value and the 7 and 8 in the key
// entries must change with it.
constexpr int kItemKeyField = 9;  // global field index of the compound key

Schema item_schema() {
    Schema s = default_schema();
    // The data starts at 11 and the record ends at 23, which leaves 4 bytes for qty and 8 for
    // code. Its 3 fields begin at index 7.
    s.records.push_back(RecordEntry{0, 23, 11, 7, 3, 0});
    s.fields.push_back(field('n', 'i', 4, 0, 0, 0, 11, 4));
    s.fields.push_back(field('n', 'c', 8, 8, 0, 0, 15, 4));
    s.fields.push_back(field('d', 'k', 12, 0, 1, 3, 0, 4));
    // Assigned, not appended, so the two components are the whole key table. In the 12-byte key,
    // qty takes bytes 0 to 3 and code bytes 4 to 11.
    s.keys = {KeyEntry{kItemKeyField, 7, 0, 'd'}, KeyEntry{kItemKeyField, 8, 4, 'a'}};
    s.record_names.push_back("item");
    for (const char* n : {"qty", "code", "item_key"}) s.field_names.push_back(n);
    return s;
}

class KeyEngineTest : public TestDb {
  protected:
    // The value has to be set before d_makenew, which takes the new record's key from the set-key
    // list. Names longer than 15 characters are cut by the buffer. The returned address lets a
    // test recognise the record later.
    DB_ADDR add_city(const char* name) {
        char v[16] = {};
        std::snprintf(v, sizeof v, "%s", name);
        EXPECT_EQ(d_setkey(CITY_NAME, v, -1), 0);
        EXPECT_EQ(d_makenew(CITY, -1), 0);
        return current();
    }
    DB_ADDR add_person(const char* name) {
        EXPECT_EQ(d_setkey(PERSON_NAME, name, -1), 0);
        EXPECT_EQ(d_makenew(PERSON, -1), 0);
        return current();
    }
    // The image is laid out like the record's data, qty in little-endian order and then code, so
    // d_fillnew gets both fields at once and no d_setkey is needed. A code keeps at most 7
    // characters and its NUL.
    DB_ADDR add_item(int qty, const char* code) {
        unsigned char image[12] = {};
        put_le32(image, static_cast<uint32_t>(qty));
        std::snprintf(reinterpret_cast<char*>(image + 4), 8, "%s", code);
        EXPECT_EQ(d_fillnew(ITEM, image, -1), 0);
        return current();
    }
    // n is the length of the key field. The extra zero byte ends a value that fills the whole
    // field and so has no NUL of its own.
    std::string read_text(size_t n) {
        std::vector<char> buf(n + 1, '\0');
        EXPECT_EQ(d_keyread(buf.data()), 0);
        return std::string(buf.data());
    }
    // A return of 0 from key_check means that the check ran, not that the file is sound. Callers
    // have to look at the returned list, which is empty for a sound tree.
    std::vector<std::string> check_key_file(KeyCheckStats* stats = nullptr) {
        std::vector<std::string> problems;
        EXPECT_EQ(key_check(1, problems, stats), 0);
        return problems;
    }
};

TEST_F(KeyEngineTest, DuplicatesAreFoundInAddressOrder) {
    create();
    DB_ADDR a = add_person("Olsen");
    add_person("Berg");
    DB_ADDR b = add_person("Olsen");
    add_person("Vik");
    DB_ADDR c = add_person("Olsen");
    // The order expected below rests on later records getting higher addresses, so that is checked
    // first.
    ASSERT_LT(a, b);
    ASSERT_LT(b, c);
    ASSERT_EQ(d_keyfind(PERSON_NAME, "Olsen", -1), 0);
    EXPECT_EQ(current(), a);
    EXPECT_EQ(read_text(20), "Olsen");
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(current(), b);
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(current(), c);
    // With the third Olsen passed, the scan goes on to the next larger value.
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "Vik");
    DB_ADDR last = current();
    EXPECT_EQ(d_keynext(PERSON_NAME, -1), DB_NOT_FOUND);
    EXPECT_EQ(current(), last);
    // Past the end the scan starts again at the first entry.
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "Berg");
    // A value that is not stored: not found, current record unchanged, the cursor between keys.
    DB_ADDR before = current();
    // Moe would stand between Berg and Olsen. The next step forward therefore gives the first
    // Olsen, and a step back from there gives Berg.
    EXPECT_EQ(d_keyfind(PERSON_NAME, "Moe", -1), DB_NOT_FOUND);
    EXPECT_EQ(current(), before);
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(current(), a);
    ASSERT_EQ(d_keyprev(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "Berg");
}

TEST_F(KeyEngineTest, SharedKeyFileScansStayInTheirKey) {
    create();
    // City names (key 0) sort before person names (key 1) in the shared key file.
    const char* cities[] = {"Oslo", "Bergen", "Tromso", "Alta", "Molde"};
    for (const char* n : cities) add_city(n);
    // P100 to P159 have equal length, so their text order is their number order. Sixty of them are
    // more than the root can hold, which gives the tree a second level.
    for (int i = 0; i < 60; ++i) add_person(("P" + std::to_string(100 + i)).c_str());
    ASSERT_EQ(d_keylast(CITY_NAME, -1), 0);
    EXPECT_EQ(read_text(16), "Tromso");
    // P100 follows Tromso directly in the tree, so the scan has to notice the change of key and
    // stop instead of returning a person.
    EXPECT_EQ(d_keynext(CITY_NAME, -1), DB_NOT_FOUND);
    ASSERT_EQ(d_keyfrst(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "P100");
    EXPECT_EQ(d_keyprev(PERSON_NAME, -1), DB_NOT_FOUND);
    std::vector<std::string> seen;
    for (int rc = d_keyfrst(CITY_NAME, -1); rc == 0; rc = d_keynext(CITY_NAME, -1))
        seen.push_back(read_text(16));
    EXPECT_EQ(seen, (std::vector<std::string>{"Alta", "Bergen", "Molde", "Oslo", "Tromso"}));
    // The optional key of the file has no entries (bits clear at creation).
    EXPECT_EQ(d_keyfrst(PERSON_NICK, -1), DB_NOT_FOUND);
    KeyCheckStats stats{};
    EXPECT_TRUE(check_key_file(&stats).empty());
    // 5 cities and 60 persons; the nick key adds nothing.
    EXPECT_EQ(stats.entries, 65);
    EXPECT_GE(stats.depth, 2);
}

TEST_F(KeyEngineTest, CompoundKeyWithDescendingComponent) {
    create(item_schema());
    add_item(5, "b");
    add_item(20, "a");
    add_item(5, "a");
    add_item(1, "z");
    add_item(20, "c");
    struct Want {
        int qty;
        const char* code;
    } order[] = {{20, "a"}, {20, "c"}, {5, "a"}, {5, "b"}, {1, "z"}};
    size_t i = 0;
    // The index advances together with the cursor. The bound check in the body stops the test
    // before an extra entry could read past the end of the order array.
    for (int rc = d_keyfrst(ITEM_KEY, -1); rc == 0; rc = d_keynext(ITEM_KEY, -1), ++i) {
        unsigned char key[12];
        ASSERT_EQ(d_keyread(key), 0);
        ASSERT_LT(i, 5u);
        EXPECT_EQ(get_le32s(key), order[i].qty) << i;
        EXPECT_STREQ(reinterpret_cast<char*>(key + 4), order[i].code) << i;
        int qty = 0;
        // Reading the field from the record, not from the key, shows that each scan step also
        // moved the current record.
        ASSERT_EQ(d_crread(ITEM_QTY, &qty, -1), 0);
        EXPECT_EQ(qty, order[i].qty);
    }
    EXPECT_EQ(i, 5u);
    // d_keyfind takes the caller's form of the value.
    unsigned char want[12] = {};
    put_le32(want, 5);
    std::memcpy(want + 4, "b", 2);
    ASSERT_EQ(d_keyfind(ITEM_KEY, want, -1), 0);
    char code[8];
    ASSERT_EQ(d_crread(ITEM_CODE, code, -1), 0);
    EXPECT_STREQ(code, "b");
    put_le32(want, 7);
    EXPECT_EQ(d_keyfind(ITEM_KEY, want, -1), DB_NOT_FOUND);
    ASSERT_EQ(d_keynext(ITEM_KEY, -1), 0);  // 7 lies between 20 and 5 in descending order
    unsigned char key[12];
    ASSERT_EQ(d_keyread(key), 0);
    EXPECT_EQ(get_le32s(key), 5);
    // The key built from a record equals the stored form of what d_keyread returned.
    unsigned char* slot = nullptr;
    ASSERT_EQ(dio_read(current(), &slot, 0), 0);
    unsigned char built[12], stored[12];
    // The current record is now {5, "a"}, the first entry after the missing 7. This call and the
    // next take the field's index in the field table, not the ITEM_KEY constant.
    ASSERT_EQ(key_bldcom(kItemKeyField, slot, built, true), 0);
    // d_keyread returned the caller's form; true converts it to the stored form, in which the
    // descending component is transformed.
    key_cmtransform(kItemKeyField, key, stored, true);
    EXPECT_EQ(std::memcmp(built, stored, 12), 0);
}

TEST_F(KeyEngineTest, CurkeyPositionsEveryKeyOfTheCurrentRecord) {
    create();
    add_city("Bodo");
    add_city("Hamar");
    add_person("Aas");
    DB_ADDR mid = add_person("Lie");
    add_person("Sand");
    ASSERT_EQ(d_keyfind(PERSON_NAME, "Sand", -1), 0);
    // Changing the current record directly leaves the key cursor on Sand. Without d_curkey the
    // next step would start from there and not from Lie.
    db_global.curr_rec = mid;
    ASSERT_EQ(d_curkey(-1), 0);
    // The cursors are indexed by key number, not by field: the person name is key 1 but field 2. A
    // remembered cursor holds its value and is located in the tree again by the next scan.
    EXPECT_EQ(db_global.key_cursors[1].state, KEY_REMEMBERED);
    EXPECT_EQ(db_global.key_cursors[2].state, KEY_NOT_POSITIONED);  // optional key, bit clear
    ASSERT_EQ(d_keynext(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "Sand");
    db_global.curr_rec = mid;
    ASSERT_EQ(d_curkey(-1), 0);
    ASSERT_EQ(d_keyprev(PERSON_NAME, -1), 0);
    EXPECT_EQ(read_text(20), "Aas");
    db_global.curr_rec = 0;
    ErrorCapture errors;
    EXPECT_EQ(d_curkey(-1), DBE_NO_CURRENT_RECORD);
}

TEST_F(KeyEngineTest, CallsRefuseFieldsThatAreNoKeys) {
    create();
    ErrorCapture errors;
    int pop = 5;
    EXPECT_EQ(d_keyfind(CITY_POP, &pop, -1), DBE_NOT_A_KEY);
    EXPECT_EQ(d_keyfrst(PET_NAME, -1), DBE_NOT_A_KEY);
    EXPECT_EQ(d_setkey(CITY_POP, &pop, -1), DBE_NOT_A_KEY);
    // No field has this number, so the answer differs from that for a field which exists but is no
    // key.
    EXPECT_EQ(d_keyfind(99999, "x", -1), DBE_INVALID_FIELD);
    EXPECT_EQ(errors.codes(),
              (std::vector<int>{DBE_NOT_A_KEY, DBE_NOT_A_KEY, DBE_NOT_A_KEY, DBE_INVALID_FIELD}));
    // Without any key position d_keyread answers 4 and prints nothing.
    char buf[32];
    // Emptied so that the last check covers just the calls below.
    errors.codes().clear();
    ASSERT_EQ(d_keyfind(CITY_NAME, nullptr, -1), 0);  // null value: cursor reset
    EXPECT_EQ(d_keyread(buf), DB_NO_KEY_POSITION);
    EXPECT_TRUE(errors.codes().empty());
}

TEST_F(KeyEngineTest, SetKeyListKeepsOneValuePerField) {
    create();
    ASSERT_EQ(d_setkey(PERSON_NAME, "first", -1), 0);
    ASSERT_EQ(d_setkey(PERSON_NAME, "second", -1), 0);
    ASSERT_EQ(d_setkey(CITY_NAME, "a city name that is too long", -1), 0);
    // The argument is a field index: 2 is the person name, 0 the city name.
    const unsigned char* v = sk_value(2);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(v)), "second");
    // "second" fills 6 of the 20 bytes, and the other 14 must be zero.
    EXPECT_EQ(std::vector<unsigned char>(v + 6, v + 20), std::vector<unsigned char>(14, 0));
    const unsigned char* c = sk_value(0);
    ASSERT_NE(c, nullptr);
    // The length is given because the cut value fills all 16 bytes and has no NUL to end it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c), 16), "a city name that");  // cut at 16
    int n = 0;
    for (void** it = ll_first(&db_global.sk_list); it != nullptr; it = ll_next(&db_global.sk_list))
        ++n;
    // Three values were set for two fields; the second person name replaced the first.
    EXPECT_EQ(n, 2);
    sk_free();
    EXPECT_EQ(sk_value(2), nullptr);
}

// Random inserts and deletes through the page cache with its smallest size, so that nodes are
// evicted and read again in the middle of every change.
TEST_F(KeyEngineTest, RandomChangesThroughTheCacheKeepTheTreeSound) {
    data_pages = 8;
    create();
    // Each run draws a new seed. It is printed and traced so that a failing run can be repeated by
    // putting the number here.
    const unsigned seed = std::random_device{}();
    std::printf("key engine random test seed %u\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const int field = 2;  // person name
    // Pairs sort by name and then by address, which is the order of the tree. The vector beside it
    // holds the same entries and serves to pick a random one quickly.
    std::set<std::pair<std::string, DB_ADDR>> oracle;
    std::vector<std::pair<std::string, DB_ADDR>> present;
    for (int round = 0; round < 12; ++round) {
        for (int op = 0; op < 400; ++op) {
            // The first 8 rounds insert about 70 times in 100 and grow the tree; the last 4 insert
            // about 20 times in 100 and shrink it, so that nodes are merged as well as split.
            bool grow = round < 8 ? rng() % 10 < 7 : rng() % 10 < 2;
            if (grow || present.empty()) {
                char name[21] = {};
                std::snprintf(name, sizeof name, "n%u", static_cast<unsigned>(rng() % 700));
                // Made-up addresses: key_insert is called directly and no record is stored. The
                // top byte is 0 or 1, so the address order has to take it into account.
                DB_ADDR dba = (static_cast<DB_ADDR>(rng() % 2) << 56) | (1 + rng() % 100000);
                // The same name with the same address may not be inserted twice, so such a draw is
                // skipped. The same name with another address is a wanted duplicate.
                if (!oracle.insert({name, dba}).second) continue;
                present.push_back({name, dba});
                ASSERT_EQ(key_insert(field, name, dba), 0);
            } else {
                size_t i = rng() % present.size();
                auto e = present[i];
                // The last element fills the gap, which avoids shifting the vector; its order does
                // not matter.
                present[i] = present.back();
                present.pop_back();
                oracle.erase(e);
                char name[21] = {};
                std::snprintf(name, sizeof name, "%s", e.first.c_str());
                ASSERT_EQ(key_delete(field, name, e.second), 0);
            }
        }
        KeyCheckStats stats{};
        std::vector<std::string> problems = check_key_file(&stats);
        ASSERT_TRUE(problems.empty()) << problems.front();
        ASSERT_EQ(stats.entries, static_cast<int64_t>(oracle.size()));
        // key_scan takes no field argument. This call selects the key in key_index.context, and
        // the reset of its cursor below makes the scan start at the first entry.
        ASSERT_EQ(key_init(field), 0);
        key_index.context.cursor->state = KEY_NOT_POSITIONED;
        auto it = oracle.begin();
        DB_ADDR dba = 0;
        while (key_scan(KEY_NEXT, &dba) == 0) {
            ASSERT_NE(it, oracle.end());
            EXPECT_EQ(dba, it->second);
            EXPECT_EQ(
                std::string(reinterpret_cast<const char*>(key_index.context.cursor->value.data())),
                it->first);
            ++it;
        }
        // The loop also ends on an error code. Reaching the end of the oracle proves that no entry
        // was left out.
        EXPECT_EQ(it, oracle.end());
    }
    // Flushed and read back from the file, the tree is the same.
    ASSERT_EQ(reopen(), 0);
    KeyCheckStats stats{};
    ASSERT_TRUE(check_key_file(&stats).empty());
    EXPECT_EQ(stats.entries, static_cast<int64_t>(oracle.size()));
}

// Key files damaged on disk: every call that meets the damage reports -910 and nothing hangs.
TEST_F(KeyEngineTest, DamagedKeyFileOnDiskGivesKeyFileInconsistency) {
    struct Damage {
        const char* name;
        // changes the image of the key file (pages of page_size bytes, node 1 the root)
        void (*apply)(std::vector<unsigned char>& file, int page_size, int slots);
    };
    const Damage damages[] = {
        {"child pointer 0",
         [](std::vector<unsigned char>& f, int ps, int) { put_le64(&f[ps + 6], 0); }},
        {"count above slots per page",
         [](std::vector<unsigned char>& f, int ps, int slots) {
             // The first child pointer of the root, a page number. For child 2 and pages of 512
             // bytes the count lies at 2 * 512 + 4 = 1028.
             int64_t leaf = get_le64s(&f[ps + 6]);
             put_le16(&f[static_cast<size_t>(leaf * ps + 4)], static_cast<uint16_t>(slots + 1));
         }},
        {"loop back to the root",
         [](std::vector<unsigned char>& f, int ps, int) { put_le64(&f[ps + 6], 1); }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        create();
        for (int i = 0; i < 60; ++i) add_person(("P" + std::to_string(100 + i)).c_str());
        // Closing writes the cached pages out, so the bytes read below are the complete tree.
        ASSERT_EQ(d_close(), 0);
        std::string path = path_of("tdb.k01");
        std::vector<unsigned char> bytes;
        {
            std::FILE* f = std::fopen(path.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            unsigned char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                bytes.insert(bytes.end(), buf, buf + n);
            std::fclose(f);
        }
        ASSERT_GT(get_le16s(&bytes[512 + 4]), 0);
        // Each damage goes through the root's first child pointer. In a root that is still a leaf
        // this would be the leaf mark and not a page number.
        ASSERT_NE(get_le64s(&bytes[512 + 6]), kKeyLeafChild) << "the root must be an inner node";
        // Page size and slots per page of the fixture's key file; they must match what create()
        // makes.
        d.apply(bytes, 512, 13);
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
        ASSERT_EQ(open_db(), 0);
        ErrorCapture errors;
        EXPECT_EQ(d_keyfrst(PERSON_NAME, -1), DBE_KEY_FILE);
        EXPECT_EQ(d_keyfind(PERSON_NAME, "P100", -1), DBE_KEY_FILE);
        // The step limit turns an endless scan into a failure: after 1000 good steps rc is still 0
        // and the check below fails.
        int rc = 0, steps = 0;
        while ((rc = d_keynext(PERSON_NAME, -1)) == 0 && steps < 1000) ++steps;
        EXPECT_EQ(rc, DBE_KEY_FILE);
        // P000 sorts before every stored name, so the insertion goes down through the damaged
        // first child.
        EXPECT_EQ(key_insert(2, "P000", 77), DBE_KEY_FILE);
        std::vector<std::string> problems;
        // Damage is a finding and not a failure of the checker, hence 0 together with a list that
        // is not empty.
        EXPECT_EQ(key_check(1, problems), 0);
        EXPECT_FALSE(problems.empty());
        for (int status : errors.codes()) EXPECT_EQ(status, DBE_KEY_FILE);
        ASSERT_EQ(d_close(), 0);
    }
}

}  // namespace
