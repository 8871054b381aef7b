// The engine on a database built by the real tool: scans by record type, set walks in both
// directions, keys and timestamps give exactly what was loaded from tests/fixtures/engine_*.csv.
#include "engine/integration_shop.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace shop_test {
namespace {

// ---- the loaded rows, in file (and slot) order ----------------------------------------------
struct Region {
    const char* code;
    const char* label;
};
// The array order is load order, not code order, so kRegions[1] ("E") is the first region in both
// the REGIONS set and the REGION_CODE key. "W" has no customer in the table below, which gives the
// set walk a region with an empty member list.
const Region kRegions[] = {{"N", "North"}, {"E", "East"}, {"S", "South"}, {"W", "West (empty)"}};

struct Customer {
    int32_t no;
    const char* surname;
    const char* email;
    double balance;
    const char* region;  // "" not in a region
};
// Position in the table decides the slot. The repeated surnames (101 and 103, 102 and 106)
// exercise duplicate keys, the empty e-mails exercise an optional key, and 104 belongs to no
// region. Changing a row affects the hard-coded positions and counts in the tests.
const Customer kCustomers[] = {
    {101, "Adler", "adler@x.org", 12.5, "N"},
    {102, "Brandt", "", 0, "E"},
    {103, "Adler", "a2@x.org", -3.25, "N"},
    {104, "Cole", "", 1000000.125, ""},
    {105, "Dietz", "dietz@x.org", 7, "S"},
    {106, "Brandt", "b2@x.org", 0.5, "N"},
    {107, "Engel", "", 42, "E"},
};

struct Purchase {
    int32_t ref;
    int32_t placed;
    int16_t qty;
    float amount;
    int32_t customer;  // 0 none
};
// Customer 101 has three purchases (5001, 5003, 5007), and 5006 belongs to nobody. 5001 and 5005
// share both day and quantity, so they form a duplicate of the compound key BY_DAY, while 5002
// differs from them in quantity alone.
const Purchase kPurchases[] = {
    {5001, 20240315, 2, 19.5f, 101},   {5002, 20240315, 1, 5.25f, 102},
    {5003, 20231231, 10, 100.0f, 101}, {5004, 20240102, 3, 7.75f, 103},
    {5005, 20240315, 2, 8.0f, 105},    {5006, 20220630, 1, 1.5f, 0},
    {5007, 20240229, 4, 12.0f, 101},
};

struct Note {
    const char* topic;
    const char* body;
    int32_t customer;  // 0 none
};
// With its two notes here and three purchases above, customer 101 owns five history members of two
// record types. Customers 104, 106 and 107 appear in neither table and so own an empty history.
const Note kNotes[] = {
    {"call", "phoned, will return", 101},
    {"mail", "sent catalogue", 103},
    {"call", "no answer", 102},
    {"visit", "", 101},
    {"misc", "loose note", 0},
};

// The leading letter keeps rows of different record types apart when they meet in one list, as
// purchases and notes do in a history. The format must match the one current_row() builds, since
// the tests compare the two as strings.
std::string region_row(const Region& r) {
    return std::string("R ") + r.code + "|" + r.label;
}
std::string customer_row(const Customer& c) {
    std::ostringstream s;
    // Stream output keeps six significant digits by default, so 1000000.125 becomes "1e+06" here
    // and in current_row() alike. The exact double is compared in
    // RecordImagesHoldTheFieldsAtTheirOffsets instead.
    s << "C " << c.no << "|" << c.surname << "|" << c.email << "|" << c.balance;
    return s.str();
}
std::string purchase_row(const Purchase& p) {
    std::ostringstream s;
    s << "P " << p.ref << "|" << p.placed << "|" << p.qty << "|" << p.amount;
    return s.str();
}
std::string note_row(const Note& n) {
    return std::string("N ") + n.topic + "|" + n.body;
}

// The current record as one of those rows, read field by field.
std::string current_row() {
    int rec = 0;
    // A failure comes back as a row text that matches no expected row, so the comparison in the
    // calling test fails and shows the reason.
    if (d_crtype(&rec, -1) != 0) return "d_crtype failed";
    std::ostringstream s;
    switch (rec) {
        case SYSTEM:
            return "SYSTEM";
        case REGION:
            return "R " + text(REGION_CODE) + "|" + text(REGION_LABEL);
        case CUSTOMER:
            // The template argument must have the width and type of the stored field, because
            // number() copies just sizeof(T) bytes from the start of the value.
            s << "C " << number<int32_t>(CUST_NO) << "|" << text(SURNAME) << "|" << text(EMAIL)
              << "|" << number<double>(BALANCE);
            return s.str();
        case PURCHASE:
            s << "P " << number<int32_t>(REF) << "|" << number<int32_t>(PLACED) << "|"
              << number<int16_t>(QTY) << "|" << number<float>(AMOUNT);
            return s.str();
        case NOTE:
            return "N " + text(TOPIC) + "|" + text(BODY);
    }
    // Reached for a type number outside the five cases; the number in the text makes the mismatch
    // readable.
    return "record type " + std::to_string(rec);
}

// Every record of a type, by d_recfrst / d_recnext.
std::vector<std::string> scan(int rec, std::vector<DB_ADDR>* addresses = nullptr) {
    std::vector<std::string> rows;
    int st = d_recfrst(rec, -1);
    while (st == 0) {
        rows.push_back(current_row());
        // Taken before the next step moves the current record, so addresses[i] belongs to rows[i].
        // Callers rely on this pairing to return to a record by its index.
        if (addresses) addresses->push_back(current());
        st = d_recnext(-1);
        // A scan that never ends is cut after 1001 rows. The status is then still 0, so the
        // expectation below fails instead of the test hanging.
        if (rows.size() > 1000) break;
    }
    EXPECT_EQ(st, DB_NOT_FOUND);
    return rows;
}

// The members of the current owner of set, by d_findfm / d_findnm.
std::vector<std::string> members(int set) {
    std::vector<std::string> rows;
    // The caller must have set the current owner of the set first, for example with d_setor().
    // Each member found also becomes the current record, which is what current_row() reads. An
    // empty set gives DB_END_OF_SET at once and so an empty list.
    int st = d_findfm(set, -1);
    while (st == 0) {
        rows.push_back(current_row());
        st = d_findnm(set, -1);
        if (rows.size() > 1000) break;
    }
    EXPECT_EQ(st, DB_END_OF_SET);
    return rows;
}

class ShopScanTest : public ShopTest {};

// Besides the contents, this checks where each row lies: a scan has to return the records in slot
// order, without gaps, from the data file of their type.
TEST_F(ShopScanTest, EachRecordTypeScansToExactlyTheLoadedRows) {
    open();
    std::vector<std::string> regions, customers, purchases, notes;
    for (const Region& r : kRegions) regions.push_back(region_row(r));
    for (const Customer& c : kCustomers) customers.push_back(customer_row(c));
    for (const Purchase& p : kPurchases) purchases.push_back(purchase_row(p));
    for (const Note& n : kNotes) notes.push_back(note_row(n));
    struct Case {
        int rec;
        std::vector<std::string> rows;
        int file;            // data file of the type
        int64_t first_slot;  // slots are used in load order
    } cases[] = {
        {SYSTEM, {"SYSTEM"}, SHOP_DAT, 1},
        {REGION, regions, SHOP_DAT, 2},      // after the system record, in the file it shares
        {CUSTOMER, customers, SHOP_DAT, 6},  // after the regions
        {PURCHASE, purchases, SHOP_PUR, 1},
        {NOTE, notes, SHOP_NTE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rec);
        std::vector<DB_ADDR> addresses;
        EXPECT_EQ(scan(c.rec, &addresses), c.rows);
        for (size_t i = 0; i < addresses.size(); ++i) {
            int file = -1;
            int64_t slot = -1;
            ASSERT_EQ(d_decode_dba(addresses[i], &file, &slot), 0);
            EXPECT_EQ(file, c.file);
            // Row i of the table sits i slots after the first one of its type. Customer 104 is row
            // 3, so it is expected in slot 6 + 3 = 9 of shop.dat, after one system record and four
            // regions.
            EXPECT_EQ(slot, c.first_slot + static_cast<int64_t>(i));
        }
    }
}

TEST_F(ShopScanTest, RecordImagesHoldTheFieldsAtTheirOffsets) {
    // d_recread hands out the data area; its bytes must be what d_crread gives field by field.
    open();
    ASSERT_EQ(d_recfrst(CUSTOMER, -1), 0);
    int n = 0;
    do {
        unsigned char image[256] = {};
        ASSERT_EQ(d_recread(image, -1), 0);
        int32_t no;
        // The image is a plain byte array without a promised alignment, so numbers are copied out
        // rather than read through a cast pointer.
        std::memcpy(&no, image, 4);  // cust_no is the first field of the data area
        EXPECT_EQ(no, kCustomers[n].no);
        // The surname follows the four bytes of the number and is compared as a C string, so it
        // has to be terminated inside its field.
        EXPECT_STREQ(reinterpret_cast<const char*>(image + 4), kCustomers[n].surname);
        double balance;
        std::memcpy(&balance, image + 40, 8);
        EXPECT_EQ(balance, kCustomers[n].balance);
        ++n;
    } while (d_recnext(-1) == 0);
    // The loop ends on any non-zero status, so the count is what shows that all seven customers
    // were visited and not just the first few.
    EXPECT_EQ(n, 7);
}

TEST_F(ShopScanTest, AScanThatEndedLeavesTheCurrentRecordAndStartsAgain) {
    open();
    std::vector<std::string> first = scan(NOTE);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(current_row(), note_row(kNotes[4]))
        << "the end of a scan keeps the last record current";
    EXPECT_EQ(d_recnext(-1), DB_NOT_FOUND) << "a further step stays at the end";
    // d_recfrst() does not depend on the finished scan: it goes back to the first note, and the
    // second pass must equal the first row for row.
    EXPECT_EQ(scan(NOTE), first);
}

// ---- sets ------------------------------------------------------------------------------------

std::map<std::string, std::vector<std::string>> expected_members(int set) {
    std::map<std::string, std::vector<std::string>> out;
    if (set == REGIONS) {
        for (const char* code : {"E", "N", "S", "W"}) {  // order ascending by code
            for (const Region& r : kRegions) {
                // All regions hang under the one system record, hence the single key "SYSTEM". The
                // result is E, N, S, W although the load order was N, E, S, W.
                if (std::string(r.code) == code) out["SYSTEM"].push_back(region_row(r));
            }
        }
    } else if (set == CLIENTS) {
        // Indexing creates an empty list for each region before any customer is added. The walk
        // also stores an empty list for a region without clients, and without this entry for "W"
        // the two maps would differ.
        for (const Region& r : kRegions) out[region_row(r)];
        for (const Customer& c : kCustomers) {  // order first: each new member goes in front
            for (const Region& r : kRegions) {
                if (std::string(c.region) == r.code) {
                    auto& v = out[region_row(r)];
                    // Inserting at the front reverses the load order: region N gets 101, then 103,
                    // then 106, and ends as 106, 103, 101. Customer 104, with region "", matches
                    // no code and appears in no list.
                    v.insert(v.begin(), customer_row(c));
                }
            }
        }
    } else {
        for (const Customer& c : kCustomers) {  // order last: purchases were loaded before notes
            // The entry is made before members are looked for, so customers with an empty history
            // are in the map too. Customer 101 gets 5001, 5003, 5007 and then its notes "call" and
            // "visit".
            auto& v = out[customer_row(c)];
            for (const Purchase& p : kPurchases) {
                if (p.customer == c.no) v.push_back(purchase_row(p));
            }
            for (const Note& n : kNotes) {
                if (n.customer == c.no) v.push_back(note_row(n));
            }
        }
    }
    return out;
}

TEST_F(ShopScanTest, SetsWalkFromEveryOwnerToItsMembersInSetOrder) {
    open();
    struct Case {
        int set, owner_type;
    } cases[] = {{REGIONS, SYSTEM}, {CLIENTS, REGION}, {HISTORY, CUSTOMER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        std::map<std::string, std::vector<std::string>> walked;
        std::vector<DB_ADDR> owners;
        // The owners are collected before any set is walked, because a walk moves the current
        // record and would disturb a scan still in progress.
        std::vector<std::string> owner_rows = scan(c.owner_type, &owners);
        for (size_t i = 0; i < owners.size(); ++i) {
            // Two steps select an owner: d_crset() makes the record at this address current, then
            // d_setor() makes the current record the owner of the set. The walk in members()
            // starts from that owner.
            ASSERT_EQ(d_crset(&owners[i], -1), 0);
            ASSERT_EQ(d_setor(c.set, -1), 0);
            walked[owner_rows[i]] = members(c.set);
        }
        // Map equality compares the owners as well as their lists, so a missing owner, an extra
        // one or a wrong member order all fail here.
        EXPECT_EQ(walked, expected_members(c.set));
    }
}

TEST_F(ShopScanTest, AWalkPastTheLastMemberStartsAgainAtTheFirst) {
    open();
    ASSERT_EQ(d_keyfind(CUST_NO, &kCustomers[0].no, -1), 0);
    ASSERT_EQ(d_setor(HISTORY, -1), 0);
    std::vector<std::string> once = members(HISTORY);
    // Three purchases and two notes belong to customer 101.
    ASSERT_EQ(once.size(), 5u);
    // The end cleared the current member, so the next call starts again at the first member.
    ASSERT_EQ(d_findnm(HISTORY, -1), 0);
    EXPECT_EQ(current_row(), once[0]);
    // An owner without members: status 1 at once, and again.
    int32_t lonely = 104;
    // Customer 104 has neither purchases nor notes. The key search makes it the current record,
    // and the two failing set calls below must not change that.
    ASSERT_EQ(d_keyfind(CUST_NO, &lonely, -1), 0);
    ASSERT_EQ(d_setor(HISTORY, -1), 0);
    EXPECT_EQ(d_findfm(HISTORY, -1), DB_END_OF_SET);
    EXPECT_EQ(d_findnm(HISTORY, -1), DB_END_OF_SET);
    EXPECT_EQ(current_row(), customer_row(kCustomers[3])) << "the owner stays the current record";
}

TEST_F(ShopScanTest, AfterTheOpenTheSystemRecordIsCurrentAndOwnsItsSets) {
    open();
    EXPECT_EQ(record_type(), SYSTEM);
    DB_ADDR sys = 0;
    // The expected address is composed from file and slot, independently of the currency under
    // test: the system record is in slot 1 of shop.dat.
    ASSERT_EQ(d_encode_dba(SHOP_DAT, 1, &sys), 0);
    EXPECT_EQ(current(), sys);
    // The system-owned set can be walked without naming its owner.
    ASSERT_EQ(d_findfm(REGIONS, -1), 0);
    // The set is ordered by code, so its first member is region E, the second row of the table.
    EXPECT_EQ(current_row(), region_row(kRegions[1]));
    // Sets owned by other types have no current owner yet.
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_findfm(CLIENTS, -1), DBE_NO_CURRENT_OWNER); });
    EXPECT_EQ(err, "ORVDL0492E *** Orvandel database error -8 - set has no current owner\n");
}

// Owner of every member, found from the member: d_setmr / d_csmset, then d_setro.
TEST_F(ShopScanTest, MembersLeadBackToTheirOwners) {
    open();
    struct Expect {
        int set, member_type;
        // One text per member, used both as the expected owner row and, when empty, as the sign
        // that the member must be refused as unconnected.
        std::vector<std::string> owners;  // per member in slot order; "" not connected
    };
    std::vector<Expect> cases;
    {
        Expect regions{REGIONS, REGION, {}};
        for (size_t i = 0; i < std::size(kRegions); ++i) regions.owners.push_back("SYSTEM");
        Expect clients{CLIENTS, CUSTOMER, {}};
        for (const Customer& c : kCustomers) {
            // Stays empty when no region code matches, as for customer 104.
            std::string owner;
            for (const Region& r : kRegions) {
                if (std::string(r.code) == c.region) owner = region_row(r);
            }
            clients.owners.push_back(owner);
        }
        auto customer_of = [](int32_t no) {
            for (const Customer& c : kCustomers) {
                if (c.no == no) return customer_row(c);
            }
            // Customer number 0 in a purchase or note matches no customer and ends here, which
            // marks 5006 and the "misc" note as unconnected.
            return std::string();
        };
        Expect purchases{HISTORY, PURCHASE, {}};
        for (const Purchase& p : kPurchases) purchases.owners.push_back(customer_of(p.customer));
        Expect notes{HISTORY, NOTE, {}};
        for (const Note& n : kNotes) notes.owners.push_back(customer_of(n.customer));
        cases = {regions, clients, purchases, notes};
    }
    for (const Expect& c : cases) {
        SCOPED_TRACE(c.member_type);
        std::vector<DB_ADDR> addresses;
        // The rows themselves are not needed; the scan is run for the addresses, in slot order, so
        // that they line up with the owners list.
        scan(c.member_type, &addresses);
        // An assertion rather than an expectation, because the loop below indexes owners with the
        // positions of addresses.
        ASSERT_EQ(addresses.size(), c.owners.size());
        for (size_t i = 0; i < addresses.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(d_crset(&addresses[i], -1), 0);
            const bool connected = !c.owners[i].empty();
            // d_ismember() answers through its status: 0 for a connected record, 1 for one that is
            // not. Unlike d_setmr() below, it does not report the unconnected case as a database
            // error.
            EXPECT_EQ(d_ismember(c.set, -1), connected ? 0 : 1);
            if (!connected) {
                std::string err = dbd_test::Capture::err(
                    [&] { EXPECT_EQ(d_setmr(c.set, -1), DBE_NOT_CONNECTED); });
                EXPECT_EQ(
                    err,
                    "ORVDL0346E *** Orvandel database error -16 - record not connected to set\n");
                EXPECT_EQ(current(), addresses[i]) << "a failed call leaves the current record";
                continue;
            }
            // d_setmr() takes the current record as the member and also establishes that member's
            // owner as the set's current owner. d_setro() then makes this owner the current record
            // so that it can be read.
            ASSERT_EQ(d_setmr(c.set, -1), 0);
            ASSERT_EQ(d_setro(c.set, -1), 0);
            EXPECT_EQ(current_row(), c.owners[i]);
            // The same through d_csmset, which does not need the member to be current.
            ASSERT_EQ(d_recfrst(SYSTEM, -1), 0);
            ASSERT_EQ(d_csmset(c.set, &addresses[i], -1), 0);
            ASSERT_EQ(d_setro(c.set, -1), 0);
            EXPECT_EQ(current_row(), c.owners[i]);
            // The currency tables are indexed by set position, which is the caller's set number
            // minus SETMARK.
            EXPECT_EQ(db_global.curr_mem[c.set - SETMARK], addresses[i])
                << "d_csmset made it the current member";
        }
    }
}

TEST_F(ShopScanTest, SetCurrencyRefusesRecordsOfTheWrongTypeAndKeepsCurrency) {
    open();
    ASSERT_EQ(d_keyfind(REGION_CODE, "N", -1), 0);
    ASSERT_EQ(d_setor(CLIENTS, -1), 0);
    // Region N has clients 106, 103 and 101 in set order, so this finds 106. The call also makes
    // it the set's current member, which the checks below expect to survive.
    ASSERT_EQ(d_findfm(CLIENTS, -1), 0);  // customer 106
    const DB_ADDR member = current();
    DB_ADDR region = 0;
    // Makes the owner the current record, so that current() yields the region's address; the set's
    // current member is left as it was.
    ASSERT_EQ(d_setro(CLIENTS, -1), 0);
    region = current();
    struct Case {
        const char* what;
        // The lambdas capture nothing and so convert to plain function pointers; one loop can then
        // drive both calls.
        int (*call)(const DB_ADDR*);
        int status;
        const char* line;
    } cases[] = {
        {"a customer owns no clients set",
         [](const DB_ADDR* a) { return d_csoset(CLIENTS, a, -1); }, DBE_BAD_OWNER,
         "ORVDL0177E *** Orvandel database error -18 - record not legal owner of set\n"},
        {"a region is no member of clients",
         [](const DB_ADDR* a) { return d_csmset(CLIENTS, a, -1); }, DBE_BAD_MEMBER,
         "ORVDL0182E *** Orvandel database error -19 - record not legal member of set\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call gets a valid address of the wrong type: the customer where an owner is wanted,
        // the region where a member is wanted.
        const DB_ADDR wrong = c.status == DBE_BAD_OWNER ? member : region;
        int rc = 0;
        std::string err = dbd_test::Capture::err([&] { rc = c.call(&wrong); });
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(err, c.line);
        // Both entries are checked after each refusal, since a call that changed one of them
        // before testing the record type would leave the set half moved.
        EXPECT_EQ(db_global.curr_own[CLIENTS - SETMARK], region);
        EXPECT_EQ(db_global.curr_mem[CLIENTS - SETMARK], member);
    }
    // d_setor() takes its owner from the current record instead of an argument, so the customer
    // must be made current first. The status equals that of d_csoset(), but the message number
    // differs.
    ASSERT_EQ(d_crset(&member, -1), 0);
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_setor(CLIENTS, -1), DBE_BAD_OWNER); });
    EXPECT_EQ(err, "ORVDL0303E *** Orvandel database error -18 - record not legal owner of set\n");
    EXPECT_EQ(db_global.curr_own[CLIENTS - SETMARK], region);
}

// ---- keys ------------------------------------------------------------------------------------

std::vector<std::string> key_scan(int fld, bool backwards) {
    std::vector<std::string> rows;
    // The direction is chosen twice, here for the starting end and again for each step, and both
    // must agree. Either way, running off the index has to give DB_NOT_FOUND.
    int st = backwards ? d_keylast(fld, -1) : d_keyfrst(fld, -1);
    while (st == 0) {
        rows.push_back(current_row());
        st = backwards ? d_keyprev(fld, -1) : d_keynext(fld, -1);
        if (rows.size() > 1000) break;
    }
    EXPECT_EQ(st, DB_NOT_FOUND);
    return rows;
}

TEST_F(ShopScanTest, KeyScansGiveEveryIndexedRecordInKeyOrder) {
    open();
    // The arguments of these three helpers are table positions, not stored numbers: C(3) is
    // customer 104.
    auto C = [](int i) { return customer_row(kCustomers[i]); };
    auto P = [](int i) { return purchase_row(kPurchases[i]); };
    auto N = [](int i) { return note_row(kNotes[i]); };
    struct Case {
        const char* what;
        int fld;
        // Expected forward order. For BY_DAY, day 20240315 comes first with quantity 1 (5002),
        // then quantity 2 twice (5001, 5005); the earlier days follow as 5007, 5004, 5003 and
        // 5006. For EMAIL, "a2" precedes "adler" because a digit sorts before a letter.
        std::vector<std::string> rows;
    } cases[] = {
        {"region codes",
         REGION_CODE,
         {region_row(kRegions[1]), region_row(kRegions[0]), region_row(kRegions[2]),
          region_row(kRegions[3])}},
        {"customer numbers", CUST_NO, {C(0), C(1), C(2), C(3), C(4), C(5), C(6)}},
        {"surnames: duplicates in address order",
         SURNAME,
         {C(0), C(2), C(1), C(5), C(3), C(4), C(6)}},
        {"optional e-mail: only the stored ones", EMAIL, {C(2), C(0), C(5), C(4)}},
        {"purchase references", REF, {P(0), P(1), P(2), P(3), P(4), P(5), P(6)}},
        {"compound: newest day first, then quantity",
         BY_DAY,
         {P(1), P(0), P(4), P(6), P(3), P(2), P(5)}},
        {"note topics", TOPIC, {N(0), N(2), N(1), N(4), N(3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(key_scan(c.fld, false), c.rows);
        // The backward scan must be the exact mirror, duplicates included: Adler 103 then comes
        // before Adler 101.
        std::vector<std::string> reversed(c.rows.rbegin(), c.rows.rend());
        EXPECT_EQ(key_scan(c.fld, true), reversed);
    }
}

TEST_F(ShopScanTest, KeyFindPositionsOnTheFirstEqualEntry) {
    open();
    for (const Customer& c : kCustomers) {
        ASSERT_EQ(d_keyfind(CUST_NO, &c.no, -1), 0) << c.no;
        EXPECT_EQ(current_row(), customer_row(c));
    }
    for (const Purchase& p : kPurchases) {
        ASSERT_EQ(d_keyfind(REF, &p.ref, -1), 0) << p.ref;
        EXPECT_EQ(current_row(), purchase_row(p));
    }
    // Duplicates: the smallest address first, then the others, then the next value.
    ASSERT_EQ(d_keyfind(SURNAME, "Brandt", -1), 0);
    EXPECT_EQ(current_row(), customer_row(kCustomers[1]));
    ASSERT_EQ(d_keynext(SURNAME, -1), 0);
    EXPECT_EQ(current_row(), customer_row(kCustomers[5]));
    ASSERT_EQ(d_keynext(SURNAME, -1), 0);
    EXPECT_EQ(current_row(), customer_row(kCustomers[3]));
    // A compound key is found by the structure of its components and read back in that form.
    struct {
        // Packing keeps the two components adjacent, 4 + 2 = 6 bytes, as the key expects them.
        // Without it the structure would be padded to 8 bytes and the size check below would stop
        // the build.
        int32_t placed;
        int16_t qty;
    } __attribute__((packed)) day{20240315, 2}, back{};
    static_assert(sizeof day == 6);
    ASSERT_EQ(d_keyfind(BY_DAY, &day, -1), 0);
    // Purchases 5001 and 5005 both have this key; 5001 lies in the lower slot and is found first.
    // The d_keynext() further down then reaches 5005.
    EXPECT_EQ(current_row(), purchase_row(kPurchases[0]));
    // Reads the key value at the current index position, whereas the d_crread() below builds the
    // same value from the fields of the current record.
    ASSERT_EQ(d_keyread(&back), 0);
    EXPECT_EQ(back.placed, 20240315);
    EXPECT_EQ(back.qty, 2);
    ASSERT_EQ(d_keynext(BY_DAY, -1), 0);
    EXPECT_EQ(current_row(), purchase_row(kPurchases[4]));
    // The compound key read from a record gives the same components.
    ASSERT_EQ(d_crread(BY_DAY, &back, -1), 0);
    EXPECT_EQ(back.placed, 20240315);
    EXPECT_EQ(back.qty, 2);
    // A value that is not stored: status 2 and the current record stays.
    const DB_ADDR before = current();
    const int32_t missing = 5099;
    EXPECT_EQ(d_keyfind(REF, &missing, -1), DB_NOT_FOUND);
    EXPECT_EQ(d_keyfind(EMAIL, "nobody@x.org", -1), DB_NOT_FOUND);
    EXPECT_EQ(current(), before);
    // A field that is no key.
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_keyfind(BALANCE, "", -1), DBE_NOT_A_KEY); });
    EXPECT_EQ(err, "ORVDL0410E *** Orvandel database error -17 - field is not a valid key\n");
}

// ---- timestamps --------------------------------------------------------------------------------

TEST_F(ShopScanTest, LoadedRecordsAndSetsCarryTheCountersOfTheirFiles) {
    // Both counters are read straight from the files, before the database is opened, and serve as
    // the expected stamps.
    const uint32_t dat = stamp_counter("shop.dat");
    const uint32_t nte = stamp_counter("shop.nte");
    ASSERT_GT(dat, 0u);
    ASSERT_GT(nte, 0u);
    open();
    // Starts at a value other than 0, so that an expected stamp of 0 has to be written by the
    // call.
    uint32_t ts = 99;
    // Record stamps: the timestamped types carry their file's counter, the others 0.
    struct Case {
        int rec;
        uint32_t stamp;
    } cases[] = {{SYSTEM, 0}, {REGION, dat}, {CUSTOMER, 0}, {PURCHASE, 0}, {NOTE, nte}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rec);
        int st = d_recfrst(c.rec, -1);
        for (; st == 0; st = d_recnext(-1)) {
            ASSERT_EQ(d_utscr(&ts, -1), 0);
            EXPECT_EQ(ts, c.stamp);
        }
    }
    // Set stamps: kept by the timestamped sets in their owners' set pointers.
    ASSERT_EQ(d_recfrst(SYSTEM, -1), 0);
    ASSERT_EQ(d_setor(REGIONS, -1), 0);
    // The three calls differ in what they report for a set: d_utscs() the stamp of the set itself,
    // d_utsco() that of its current owner record, d_utscm() that of its current member record.
    ASSERT_EQ(d_utscs(REGIONS, &ts, -1), 0);
    EXPECT_EQ(ts, dat);
    ASSERT_EQ(d_utsco(REGIONS, &ts, -1), 0);
    EXPECT_EQ(ts, 0u) << "the system record is not timestamped";
    ASSERT_EQ(d_findfm(REGIONS, -1), 0);
    ASSERT_EQ(d_utscm(REGIONS, &ts, -1), 0);
    EXPECT_EQ(ts, dat) << "a region is timestamped";

    ASSERT_EQ(d_setor(CLIENTS, -1), 0);  // the region just found
    ASSERT_EQ(d_utsco(CLIENTS, &ts, -1), 0);
    EXPECT_EQ(ts, dat);
    ASSERT_EQ(d_utscs(CLIENTS, &ts, -1), 0);
    EXPECT_EQ(ts, 0u) << "clients is not timestamped";

    ASSERT_EQ(d_keyfind(CUST_NO, &kCustomers[0].no, -1), 0);
    ASSERT_EQ(d_setor(HISTORY, -1), 0);
    ASSERT_EQ(d_utscs(HISTORY, &ts, -1), 0);
    EXPECT_EQ(ts, dat) << "history's stamp lives in the customer, in shop.dat";
    ASSERT_EQ(d_findfm(HISTORY, -1), 0);  // a purchase
    ASSERT_EQ(d_utscm(HISTORY, &ts, -1), 0);
    EXPECT_EQ(ts, 0u);
    // Customer 101's history starts with three purchases. The first is already current, so two
    // steps reach the last purchase and the third reaches the first note.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d_findnm(HISTORY, -1), 0);  // the first note
    ASSERT_EQ(record_type(), NOTE);
    ASSERT_EQ(d_utscm(HISTORY, &ts, -1), 0);
    EXPECT_EQ(ts, nte);
    // The current member of a set whose walk ended is gone.
    ASSERT_EQ(d_findnm(HISTORY, -1), 0);
    ASSERT_EQ(d_findnm(HISTORY, -1), DB_END_OF_SET);
    std::string err = dbd_test::Capture::err(
        [&] { EXPECT_EQ(d_utscm(HISTORY, &ts, -1), DBE_NO_CURRENT_MEMBER); });
    EXPECT_EQ(err, "ORVDL0204E *** Orvandel database error -9 - set has no current member\n");
}

// Stamps of records made and changed later come from the counter as it stands then (the counter
// of a file advances with each transaction that changes it; here it is advanced by hand).
TEST_F(ShopScanTest, NewAndChangedRecordsTakeTheCurrentCounter) {
    // Saved before the counter is overwritten, because it is the creation stamp the loaded note
    // must still carry at the end.
    const uint32_t loaded = stamp_counter("shop.nte");
    // Offset 16 is the place stamp_counter() reads. The files have to be changed before the open.
    // The two different values show which file's counter a stamp came from: 9 for notes, 4 for
    // customers.
    patch_le32("shop.nte", 16, 9);
    patch_le32("shop.dat", 16, 4);
    open();
    // A new note: both stamps 9.
    unsigned char image[56] = {};
    // The topic starts at offset 0 and the body at offset 8. The zeroed array supplies the
    // terminators and leaves the rest of both fields empty.
    std::memcpy(image, "fax", 3);
    std::memcpy(image + 8, "sent the offer", 14);
    ASSERT_EQ(d_fillnew(NOTE, image, -1), 0);
    const DB_ADDR fresh = current();
    uint32_t ts = 0;
    ASSERT_EQ(d_utscr(&ts, -1), 0);
    EXPECT_EQ(ts, 9u);
    // Connected to a customer's history, it stamps the set with the owner file's counter.
    ASSERT_EQ(d_keyfind(CUST_NO, &kCustomers[3].no, -1), 0);
    ASSERT_EQ(d_setor(HISTORY, -1), 0);
    // d_connect() joins the current record to the current owner of the set. Finding the customer
    // made it current, so the new note has to be made current again after d_setor(); its saved
    // address serves for that.
    ASSERT_EQ(d_crset(&fresh, -1), 0);
    ASSERT_EQ(d_connect(HISTORY, -1), 0);
    ASSERT_EQ(d_utscs(HISTORY, &ts, -1), 0);
    EXPECT_EQ(ts, 4u);
    ASSERT_EQ(d_utscm(HISTORY, &ts, -1), 0);
    EXPECT_EQ(ts, 9u);
    // A loaded note changed now: its update stamp moves, its creation stamp stays.
    ASSERT_EQ(d_recfrst(NOTE, -1), 0);
    const DB_ADDR old = current();
    ASSERT_EQ(d_crwrite(BODY, "called back", -1), 0);
    ASSERT_EQ(d_utscr(&ts, -1), 0);
    EXPECT_EQ(ts, 9u);
    // The file is read directly below, so the database is closed first to have the changes in it.
    ASSERT_EQ(d_close(), 0);

    // The stored stamps, read from the file: note slot s is on page (s-1)/3+1 at 4+((s-1)%3)*74.
    std::string nte = slurp(path("shop.nte"));
    auto stamps_of = [&nte](DB_ADDR dba) {
        // The low 56 bits of an address hold the slot number; the bits above them are masked off.
        int64_t s = static_cast<int64_t>(dba & ((uint64_t{1} << 56) - 1));
        // For slot 6 the page is 5/3 + 1 = 2 and the place on it 5%3 = 2, giving 2*256 + 4 + 2*74
        // = 664. The creation stamp is then at 674 and the update stamp at 678.
        size_t at = static_cast<size_t>(((s - 1) / 3 + 1) * 256 + 4 + ((s - 1) % 3) * 74);
        const auto* p = reinterpret_cast<const unsigned char*>(nte.data()) + at;
        return std::make_pair(get_le32(p + 10), get_le32(p + 14));
    };
    // Three pages, the header page and two of three notes each, cover slots 1 to 6: the five
    // loaded notes and the new one. The reads in stamps_of() depend on this.
    ASSERT_GE(nte.size(), 3u * 256u);
    EXPECT_EQ(stamps_of(fresh), std::make_pair(9u, 9u));
    // The pair is creation stamp, then update stamp. The write to BODY moved the second to 9 and
    // left the first at the counter of the load.
    EXPECT_EQ(stamps_of(old), std::make_pair(loaded, 9u));
}

}  // namespace
}  // namespace shop_test
