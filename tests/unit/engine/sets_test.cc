// Sets: a system-owned set, an owner/member set with two member types, walking from owners to
// members and back, set order and set currency.
#include "engine/store/sets.h"

#include <string>
#include <vector>

#include "engine/io/errors.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "records_fixture.h"

using namespace testdb;

namespace {

// Checks set membership through three pieces of state in db_global: the current record, and for
// each set a current owner and a current member. The connect helper sets the owner, makes the
// member current and links it, in that order. Results are read twice, once by walking forward with
// the set calls and once by following the stored prev links, so a chain that is right in only one
// direction fails. The set calls take caller numbers such as RESIDENTS (20001), while curr_own,
// curr_mem, r_gset and r_gmem use the index from 0.
class SetsTest : public TestDb {
  protected:
    DB_ADDR city(const char* name) {
        unsigned char buf[44] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 16, "%s", name);
        EXPECT_EQ(d_fillnew(CITY, buf, -1), 0);
        return current();
    }
    DB_ADDR person(const char* name, int age) {
        unsigned char buf[80] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 20, "%s", name);
        put_le32(buf + (kPersonAge - kPersonName), static_cast<uint32_t>(age));
        EXPECT_EQ(d_fillnew(PERSON, buf, -1), 0);
        return current();
    }
    DB_ADDR pet(const char* name, int age) {
        unsigned char buf[40] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 12, "%s", name);
        put_le32(buf + (kPetAge - kPetName), static_cast<uint32_t>(age));
        EXPECT_EQ(d_fillnew(PET, buf, -1), 0);
        return current();
    }
    // Connects the current record under owner.
    void connect(int set, DB_ADDR owner, DB_ADDR member) {
        // Choosing an owner also clears the set's current member, so in a set of order 'n' this
        // helper puts each new member first.
        ASSERT_EQ(d_csoset(set, &owner, -1), 0);
        ASSERT_EQ(d_crset(&member, -1), 0);
        ASSERT_EQ(d_connect(set, -1), 0);
    }
    std::vector<DB_ADDR> members(int set, DB_ADDR owner) {
        std::vector<DB_ADDR> out;
        EXPECT_EQ(d_csoset(set, &owner, -1), 0);
        // Each successful find makes the member the current record, so the walk replaces whatever
        // record was current before.
        for (int st = d_findfm(set, -1); st == 0; st = d_findnm(set, -1)) out.push_back(current());
        EXPECT_EQ(db_status, DB_END_OF_SET);
        return out;
    }
    // Follows the prev links from the last member, checking the owner's count.
    std::vector<DB_ADDR> members_backwards(int set, DB_ADDR owner) {
        // Turns the caller number into the index that r_gset and r_gmem expect, for example 20001
        // into 1.
        int si = set - SETMARK;
        unsigned char* p;
        EXPECT_EQ(dio_read(owner, &p, 0), 0);
        SetPointer sp;
        EXPECT_EQ(r_gset(si, p, &sp), 0);
        std::vector<DB_ADDR> out;
        // The size test bounds the loop if the prev links form a ring: with a count of 4 it stops
        // after at most 5 members, and the size check below then fails. Inserting at the front
        // turns the backward walk into first-to-last order, so the result compares directly with
        // members().
        for (DB_ADDR at = sp.last; at != 0 && out.size() <= static_cast<size_t>(sp.count);) {
            out.insert(out.begin(), at);
            EXPECT_EQ(dio_read(at, &p, 0), 0);
            MemberPointer mp;
            EXPECT_EQ(r_gmem(si, p, &mp), 0);
            EXPECT_EQ(mp.owner, owner);
            at = mp.prev;
        }
        EXPECT_EQ(static_cast<int64_t>(out.size()), sp.count);
        return out;
    }
};

TEST_F(SetsTest, SystemOwnedSetKeepsMembersInArrivalOrder) {
    create();
    const DB_ADDR system = make_dba(0, 1);
    EXPECT_EQ(db_global.curr_own[0], system);
    std::vector<DB_ADDR> people;
    // The ages fall (50, 49, 48), so a set sorted by age would give the reverse of the arrival
    // order expected here. Each new person is already current, so d_connect needs no d_crset
    // before it.
    for (int i = 0; i < 3; ++i) {
        people.push_back(person("p", 50 - i));
        ASSERT_EQ(d_connect(ALL_PEOPLE, -1), 0);  // owner is the system record since open
    }
    EXPECT_EQ(members(ALL_PEOPLE, system), people);
    EXPECT_EQ(members_backwards(ALL_PEOPLE, system), people);
    // After the end the walk starts again at the first member.
    ASSERT_EQ(d_findnm(ALL_PEOPLE, -1), 0);
    EXPECT_EQ(current(), people[0]);
}

TEST_F(SetsTest, TwoMemberTypesSortTogetherByAge) {
    create();
    DB_ADDR oslo = city("Oslo");
    DB_ADDR kari = person("Kari", 40);
    DB_ADDR rex = pet("Rex", 7);
    DB_ADDR ola = person("Ola", 12);
    DB_ADDR tom = pet("Tom", 40);
    // The sort field lies at offset 31 in a person and 22 in a pet, so each comparison must use
    // the field of that member's own type. The ages 40, 7, 12, 40 come out as 7, 12, 40, 40.
    for (DB_ADDR m : {kari, rex, ola, tom}) connect(RESIDENTS, oslo, m);
    // Equal ages keep arrival order: Kari before Tom.
    std::vector<DB_ADDR> expected{rex, ola, kari, tom};
    EXPECT_EQ(members(RESIDENTS, oslo), expected);
    EXPECT_EQ(members_backwards(RESIDENTS, oslo), expected);
}

TEST_F(SetsTest, FromAMemberBackToItsOwner) {
    create();
    DB_ADDR bergen = city("Bergen");
    DB_ADDR oslo = city("Oslo");
    DB_ADDR a = person("a", 1);
    DB_ADDR b = pet("b", 2);
    connect(RESIDENTS, bergen, a);
    connect(RESIDENTS, oslo, b);
    ASSERT_EQ(d_crset(&b, -1), 0);
    // Takes the owner from the links of the current record; d_setro below then makes that owner
    // the current record.
    ASSERT_EQ(d_setmr(RESIDENTS, -1), 0);
    EXPECT_EQ(db_global.curr_own[1], oslo);
    ASSERT_EQ(d_setro(RESIDENTS, -1), 0);
    EXPECT_EQ(current(), oslo);
    // The member is given by address, so it works although the city Oslo is current, and it moves
    // both the set's owner and its member.
    ASSERT_EQ(d_csmset(RESIDENTS, &a, -1), 0);
    EXPECT_EQ(db_global.curr_own[1], bergen);
    EXPECT_EQ(db_global.curr_mem[1], a);
    DB_ADDR loose = person("loose", 3);
    // The result is a status, not a truth value: 1 means not connected and 0 means the record is a
    // member.
    EXPECT_EQ(d_ismember(RESIDENTS, -1), 1);
    EXPECT_EQ(current(), loose);
    ASSERT_EQ(d_crset(&a, -1), 0);
    EXPECT_EQ(d_ismember(RESIDENTS, -1), 0);
}

TEST_F(SetsTest, OrderPlacesNewMembers) {
    struct Case {
        char order;
        std::vector<int> ages;      // connected in this order
        std::vector<int> expected;  // walk from first to last
    };
    // For 'f', connecting 3, 1, 2 builds 3, then 1 3, then 2 1 3. For 'a', the second 2 goes in
    // beside the first, between 1 and 3.
    const Case cases[] = {
        {'l', {3, 1, 2}, {3, 1, 2}},
        {'f', {3, 1, 2}, {2, 1, 3}},
        {'a', {3, 1, 2, 2, 5}, {1, 2, 2, 3, 5}},
        {'d', {3, 1, 2, 5, 4}, {5, 4, 3, 2, 1}},
        // 'n' without a current member (d_csoset clears it) places first
        {'n', {3, 1, 2}, {2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("order ") + c.order);
        // The order is part of the dictionary, so each case writes a new one and initializes the
        // files again; the close and reset at the end of the loop body make that possible.
        create(default_schema(c.order));
        DB_ADDR owner = city("x");
        std::vector<DB_ADDR> by_age(10, 0);
        for (int age : c.ages) connect(RESIDENTS, owner, person("m", age));
        std::vector<int> walked;
        // The walk is finished and its addresses copied before the body runs, so changing the
        // current record here cannot disturb it.
        for (DB_ADDR m : members(RESIDENTS, owner)) {
            ASSERT_EQ(d_crset(&m, -1), 0);
            int age = 0;
            ASSERT_EQ(d_crread(PERSON_AGE, &age, -1), 0);
            walked.push_back(age);
        }
        EXPECT_EQ(walked, c.expected);
        // The list is not needed; the call is made for its own checks of the owner, the prev links
        // and the count.
        members_backwards(RESIDENTS, owner);
        ASSERT_EQ(d_close(), 0);
        db_global_reset_for_tests();
    }
}

TEST_F(SetsTest, NextOrderInsertsAfterTheCurrentMember) {
    create(default_schema('n'));
    DB_ADDR owner = city("x");
    DB_ADDR a = person("a", 1), b = person("b", 2), c = person("c", 3);
    connect(RESIDENTS, owner, a);
    // The connect helper is not used for b and c, since its d_csoset would clear the current
    // member and they would go first. Here a is still the current member, which gives a b, and
    // after d_csmset returns to a, c goes in between as a c b.
    ASSERT_EQ(d_crset(&b, -1), 0);
    ASSERT_EQ(d_connect(RESIDENTS, -1), 0);  // after a, the current member
    ASSERT_EQ(d_csmset(RESIDENTS, &a, -1), 0);
    ASSERT_EQ(d_crset(&c, -1), 0);
    ASSERT_EQ(d_connect(RESIDENTS, -1), 0);  // after a, before b
    EXPECT_EQ(members(RESIDENTS, owner), (std::vector<DB_ADDR>{a, c, b}));
}

TEST_F(SetsTest, EmptySetAndMissingCurrency) {
    create();
    DB_ADDR owner = city("empty");
    ASSERT_EQ(d_setor(RESIDENTS, -1), 0);
    // An empty set is an ordinary end, not an error: there is no current member and the current
    // record stays the owner.
    EXPECT_EQ(d_findfm(RESIDENTS, -1), DB_END_OF_SET);
    EXPECT_EQ(db_global.curr_mem[1], 0u);
    EXPECT_EQ(current(), owner);
    ErrorCapture errors;
    DB_ADDR none = 0;
    // A zero address is accepted and clears the owner, so the calls below fail for want of an
    // owner, unlike the empty set above.
    ASSERT_EQ(d_csoset(RESIDENTS, &none, -1), 0);
    EXPECT_EQ(d_findfm(RESIDENTS, -1), DBE_NO_CURRENT_OWNER);
    EXPECT_EQ(d_findnm(RESIDENTS, -1), DBE_NO_CURRENT_OWNER);
    EXPECT_EQ(d_setro(RESIDENTS, -1), DBE_NO_CURRENT_OWNER);
    EXPECT_EQ(d_findfm(20009, -1), DBE_INVALID_SET);
}

TEST_F(SetsTest, WrongTypesLeaveCurrencyUnchanged) {
    create();
    DB_ADDR c = city("c");
    DB_ADDR p = person("p", 1);
    ASSERT_EQ(d_csoset(RESIDENTS, &c, -1), 0);
    ErrorCapture errors;
    EXPECT_EQ(d_csoset(RESIDENTS, &p, -1), DBE_BAD_OWNER);
    EXPECT_EQ(db_global.curr_own[1], c);
    EXPECT_EQ(d_csmset(RESIDENTS, &c, -1), DBE_BAD_MEMBER);
    // Here the type fits, so the refusal rests on the member's stored links.
    EXPECT_EQ(d_csmset(RESIDENTS, &p, -1), DBE_NOT_CONNECTED);  // a member type, not connected
    ASSERT_EQ(d_crset(&c, -1), 0);
    EXPECT_EQ(d_setmr(RESIDENTS, -1), DBE_BAD_MEMBER);
    ASSERT_EQ(d_crset(&p, -1), 0);
    EXPECT_EQ(d_setor(RESIDENTS, -1), DBE_BAD_OWNER);
    EXPECT_EQ(db_global.curr_own[1], c);
}

TEST_F(SetsTest, ConnectRefusesWhatWouldBreakTheChain) {
    create();
    DB_ADDR c = city("c");
    DB_ADDR p = person("p", 1);
    connect(RESIDENTS, c, p);
    ErrorCapture errors;
    // The connect helper left p current and c as owner, so this is an attempt to link p a second
    // time.
    EXPECT_EQ(d_connect(RESIDENTS, -1), DBE_ALREADY_OWNED);
    ASSERT_EQ(d_crset(&c, -1), 0);
    EXPECT_EQ(d_connect(RESIDENTS, -1), DBE_BAD_MEMBER);
    DB_ADDR none = 0;
    ASSERT_EQ(d_csoset(RESIDENTS, &none, -1), 0);
    ASSERT_EQ(d_crset(&p, -1), 0);
    // p is still connected, yet the missing owner is what gets reported, so the owner is checked
    // before the member's own links.
    EXPECT_EQ(d_connect(RESIDENTS, -1), DBE_NO_CURRENT_OWNER);
    EXPECT_EQ(members_backwards(RESIDENTS, c), (std::vector<DB_ADDR>{p}));
}

TEST_F(SetsTest, BrokenMemberChainIsReportedNotFollowed) {
    create();
    DB_ADDR c = city("c");
    DB_ADDR a = person("a", 1), b = person("b", 10);
    connect(RESIDENTS, c, a);
    connect(RESIDENTS, c, b);
    // a's next pointer is made to point at itself.
    unsigned char* p;
    // The change is made in the cached page itself, so the calls that follow read the altered
    // link. The next address lies 16 bytes into the member's pointer group.
    ASSERT_EQ(dio_read(a, &p, 0), 0);
    put_le64(p + kPersonResPtr + 16, a);
    ASSERT_EQ(d_csoset(RESIDENTS, &c, -1), 0);
    ASSERT_EQ(d_findfm(RESIDENTS, -1), 0);
    // The walk can go on forever only by calls; each call ends. Connecting a third member in
    // sorted order must not loop.
    DB_ADDR d = person("d", 5);
    ErrorCapture errors;
    EXPECT_EQ(d_connect(RESIDENTS, -1), DBE_SYSTEM);
    ASSERT_EQ(dio_read(d, &p, 0), 0);
    EXPECT_EQ(get_le64(p + kPersonResPtr), 0u);  // d stays unconnected
    // A next pointer into a slot that does not exist is refused as an address.
    ASSERT_EQ(dio_read(a, &p, 0), 0);
    put_le64(p + kPersonResPtr + 16, make_dba(0, 500));
    // The owner's link to its first member is intact, so a is still found; only the step beyond a
    // meets slot 500.
    ASSERT_EQ(d_findfm(RESIDENTS, -1), 0);
    EXPECT_EQ(d_findnm(RESIDENTS, -1), DBE_INVALID_ADDRESS);
}

}  // namespace
