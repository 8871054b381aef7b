// Records written through the engine (d_fillnew, d_connect, d_crwrite, d_recwrite) into a
// database built by the tool must be what the tool's own checker and dumper read back; and a
// larger generated database loaded by the tool must give the engine's scans, walks and key
// orders an independent oracle computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/integration_shop.h"
#include "engine/store/record_write.h"

namespace shop_test {
namespace {

// Each test hands the engine raw record images, closes the database, then runs the tool on the
// files in dir_ and compares its text output exactly. The image builders lay fields out by hand,
// so their offsets and sizes must match the schema of the shop database. A test that has written
// must call d_close before tool_output, because the tool works on the files, not on the engine's
// state.
class ShopWriteTest : public ShopTest {
  protected:
    // Record images: each type's data area, fields at their offsets from the data offset.
    static std::vector<unsigned char> region(const char* code, const char* label) {
        // The image starts zeroed so that padding and the bytes after each terminator are the same
        // on every run. snprintf keeps the code to 3 characters and the label to 15, each with its
        // terminator.
        std::vector<unsigned char> im(68, 0);
        std::snprintf(reinterpret_cast<char*>(im.data()), 4, "%s", code);
        std::snprintf(reinterpret_cast<char*>(im.data() + 4), 16, "%s", label);
        return im;
    }
    static std::vector<unsigned char> customer(int32_t no, const char* surname, double balance,
                                               const char* email = "") {
        // The number lies at 0, the surname in bytes 4 to 19, the email in 20 to 39 and the
        // balance in 40 to 47; the bytes beyond stay zero. An empty email is the case in which the
        // optional EMAIL key gets no entry.
        std::vector<unsigned char> im(100, 0);
        std::memcpy(im.data(), &no, 4);
        std::snprintf(reinterpret_cast<char*>(im.data() + 4), 16, "%s", surname);
        std::snprintf(reinterpret_cast<char*>(im.data() + 20), 20, "%s", email);
        std::memcpy(im.data() + 40, &balance, 8);
        return im;
    }
    static std::vector<unsigned char> purchase(int32_t ref, int32_t placed, int16_t qty,
                                               float amount) {
        // Fields are packed without alignment: the amount starts at offset 10, right after the
        // two-byte quantity, so the values are copied with memcpy instead of being stored through
        // typed pointers. The date is a plain number, year, month and day in decimal, so 20240401
        // is 1 April 2024.
        std::vector<unsigned char> im(38, 0);
        std::memcpy(im.data(), &ref, 4);
        std::memcpy(im.data() + 4, &placed, 4);
        std::memcpy(im.data() + 8, &qty, 2);
        std::memcpy(im.data() + 10, &amount, 4);
        return im;
    }
    static std::vector<unsigned char> note(const char* topic, const char* body) {
        // The topic holds at most 7 characters and the body at most 23; longer text would be cut
        // silently by snprintf and no longer match the expected dump.
        std::vector<unsigned char> im(56, 0);
        std::snprintf(reinterpret_cast<char*>(im.data()), 8, "%s", topic);
        std::snprintf(reinterpret_cast<char*>(im.data() + 8), 24, "%s", body);
        return im;
    }

    // Makes the record found by key fld = value the owner of set and connects `member` to it.
    static void connect_under(int set, int fld, const void* value, DB_ADDR member) {
        // The order matters. The key search makes the owner the current record, d_setor turns that
        // into the owner of the set, and only then does d_crset bring the member back as current,
        // since d_connect works on the current record. A failed ASSERT here leaves this helper
        // only; the calling test goes on.
        ASSERT_EQ(d_keyfind(fld, value, -1), 0);
        ASSERT_EQ(d_setor(set, -1), 0);
        ASSERT_EQ(d_crset(&member, -1), 0);
        ASSERT_EQ(d_connect(set, -1), 0);
    }

    // Uses EXPECT, so the output is returned even when the exit status differs, and the caller's
    // comparison then shows what the tool printed.
    std::string tool_output(const std::string& args, int expect_status = 0) {
        std::string out;
        EXPECT_EQ(run_tool(dir_, args, &out), expect_status) << "orvandel " << args << "\n" << out;
        return out;
    }
};

TEST_F(ShopWriteTest, RecordsWrittenThroughTheEngineAreWhatTheToolReadsBack) {
    // The steps build on each other: region Q must exist before customer 108 can be put under it,
    // and 108 before purchase 5008 can join its history.
    open();
    // A new region goes into the system-owned, sorted set between N and S.
    ASSERT_EQ(d_fillnew(REGION, region("Q", "Quarry").data(), -1), 0);
    ASSERT_EQ(d_connect(REGIONS, -1), 0) << "the system record is the current owner";
    // A new customer in it, with a purchase.
    ASSERT_EQ(d_fillnew(CUSTOMER, customer(108, "Adler", 1.25).data(), -1), 0);
    // The address is saved now because connect_under moves the current record to the owner while
    // it searches.
    const DB_ADDR c108 = current();
    connect_under(CLIENTS, REGION_CODE, "Q", c108);
    ASSERT_EQ(d_fillnew(PURCHASE, purchase(5008, 20240401, 5, 3.5f).data(), -1), 0);
    const DB_ADDR p5008 = current();
    const int32_t no108 = 108;
    connect_under(HISTORY, CUST_NO, &no108, p5008);
    // The customer without a region joins W; a second connect is refused.
    const int32_t no104 = 104;
    // The search is only there to learn the address of 104; connect_under searches again for the
    // owner and then restores this record.
    ASSERT_EQ(d_keyfind(CUST_NO, &no104, -1), 0);
    const DB_ADDR c104 = current();
    connect_under(CLIENTS, REGION_CODE, "W", c104);
    // After connect_under the current record is still 104 and W still owns the set, so repeating
    // d_connect meets a member that already has an owner. The message goes to stderr, which is
    // captured here to check its exact text as well as the code.
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_connect(CLIENTS, -1), DBE_ALREADY_OWNED); });
    EXPECT_EQ(err, "ORVDL0613E *** Orvandel database error -14 - member already owned\n");

    // Field changes move their keys; a duplicate unique value changes nothing.
    const int32_t no101 = 101, no103 = 103, no102 = 102;
    // Renaming 101 from Adler to Zander must take its entry from the front of the surname order to
    // the end, which the key walk after the second open confirms.
    ASSERT_EQ(d_keyfind(CUST_NO, &no101, -1), 0);
    ASSERT_EQ(d_crwrite(SURNAME, "Zander", -1), 0);
    ASSERT_EQ(d_keyfind(CUST_NO, &no103, -1), 0);
    // 102 is taken, so the write is refused; reading the field straight afterwards shows that the
    // current record still holds 103.
    EXPECT_EQ(d_crwrite(CUST_NO, &no102, -1), DB_DUPLICATE);
    EXPECT_EQ(number<int32_t>(CUST_NO), 103);
    const int32_t ref5001 = 5001;
    ASSERT_EQ(d_keyfind(REF, &ref5001, -1), 0);
    const int16_t seven = 7;
    // The quantity is the second component of the BY_DAY key, so this write must also move an
    // entry there: with 7, purchase 5001 comes after 5005, which has the same date and quantity 2.
    ASSERT_EQ(d_crwrite(QTY, &seven, -1), 0);
    ASSERT_EQ(d_keyfind(TOPIC, "misc", -1), 0);
    // Replaces the whole data area of a note that has no owner; its owner column in the dump must
    // stay empty.
    ASSERT_EQ(d_recwrite(note("memo", "rewritten").data(), -1), 0);
    ASSERT_EQ(d_close(), 0);

    // The loaded data has 24 records; one region, one customer and one purchase were added, which
    // gives 27. Changed fields and the refused writes add nothing.
    EXPECT_EQ(tool_output("check shop"), "shop: sound (5 files, 27 records, 3 sets)\n");
    // The dump follows storage order, so Q comes last here, although the sorted set places it
    // between N and S.
    EXPECT_EQ(tool_output("dump shop region"),
              "code,label\nN,North\nE,East\nS,South\nW,West (empty)\nQ,Quarry\n");
    // Shows both new connections, 104 under W and 108 under Q, next to the changed surname of 101
    // and the unchanged number of 103.
    EXPECT_EQ(tool_output("dump shop customer"),
              "cust_no,surname,email,balance,clients\n"
              "101,Zander,adler@x.org,12.5,N\n"
              "102,Brandt,,0,E\n"
              "103,Adler,a2@x.org,-3.25,N\n"
              "104,Cole,,1000000.125,W\n"
              "105,Dietz,dietz@x.org,7,S\n"
              "106,Brandt,b2@x.org,0.5,N\n"
              "107,Engel,,42,E\n"
              "108,Adler,,1.25,Q\n");
    EXPECT_EQ(tool_output("dump shop purchase"),
              "ref,placed,qty,amount,history\n"
              "5001,20240315,7,19.5,101\n"
              "5002,20240315,1,5.25,102\n"
              "5003,20231231,10,100,101\n"
              "5004,20240102,3,7.75,103\n"
              "5005,20240315,2,8,105\n"
              "5006,20220630,1,1.5,\n"
              "5007,20240229,4,12,101\n"
              "5008,20240401,5,3.5,108\n");
    EXPECT_EQ(tool_output("dump shop note"),
              "topic,body,history\n"
              "call,\"phoned, will return\",101\n"
              "mail,sent catalogue,103\n"
              "call,no answer,102\n"
              "visit,,101\n"
              "memo,rewritten,\n");

    // And the engine reads its own changes back through keys and sets after a new open.
    open();
    std::vector<int32_t> by_surname;
    for (int st = d_keyfrst(SURNAME, -1); st == 0; st = d_keynext(SURNAME, -1))
        by_surname.push_back(number<int32_t>(CUST_NO));
    // Equal surnames follow record order: 103 and 108 are both Adler, 102 and 106 both Brandt. 101
    // is last as Zander.
    EXPECT_EQ(by_surname, (std::vector<int32_t>{103, 108, 102, 106, 104, 105, 107, 101}));
    std::vector<int32_t> by_day;
    for (int st = d_keyfrst(BY_DAY, -1); st == 0; st = d_keynext(BY_DAY, -1))
        by_day.push_back(number<int32_t>(REF));
    // Dates run from newest to oldest, and within a date the quantity ascends. On 20240315 that
    // gives 5002 with 1, 5005 with 2 and 5001 with 7.
    EXPECT_EQ(by_day, (std::vector<int32_t>{5008, 5002, 5005, 5001, 5007, 5004, 5003, 5006}));
    std::vector<std::string> codes;
    for (int st = d_findfm(REGIONS, -1); st == 0; st = d_findnm(REGIONS, -1))
        codes.push_back(text(REGION_CODE));
    // The set is walked in code order, whatever the order in which the regions were stored.
    EXPECT_EQ(codes, (std::vector<std::string>{"E", "N", "Q", "S", "W"}));
    // The new region lies after the customers in the file they share; a scan skips them.
    codes.clear();
    for (int st = d_recfrst(REGION, -1); st == 0; st = d_recnext(-1))
        codes.push_back(text(REGION_CODE));
    EXPECT_EQ(codes, (std::vector<std::string>{"N", "E", "S", "W", "Q"}));
}

// Every kind of key a change can touch: a stored optional key moves with its field, an optional
// key that is not stored stays unstored, a unique clash changes nothing, a whole-record write moves
// all keys at once, and a compound key follows its components.
TEST_F(ShopWriteTest, KeyFieldChangesMoveExactlyTheirEntries) {
    open();
    // A change names no record; it acts on the current one, which the loop below sets by customer
    // number first. The lambdas capture nothing, so they depend on that current record alone.
    struct Case {
        const char* what;
        int32_t customer;
        std::function<int()> change;
        int status;
    };
    const Case cases[] = {
        {"stored optional key", 101, [] { return d_crwrite(EMAIL, "zz@x.org", -1); }, 0},
        {"optional key not stored", 102, [] { return d_crwrite(EMAIL, "brandt@x.org", -1); }, 0},
        {"unique clash on the optional key", 105, [] { return d_crwrite(EMAIL, "a2@x.org", -1); },
         DB_DUPLICATE},
        {"whole record", 106,
         [] { return d_recwrite(customer(116, "Aaron", 2.0, "b6@x.org").data(), -1); }, 0},
        {"whole record clashing", 107,
         [] { return d_recwrite(customer(103, "Clash", 0).data(), -1); }, DB_DUPLICATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each search uses the customer number from before the change. That matters for 106, which
        // becomes 116 and can't be found under its old number afterwards.
        ASSERT_EQ(d_keyfind(CUST_NO, &c.customer, -1), 0);
        EXPECT_EQ(c.change(), c.status);
    }
    const int32_t ref5004 = 5004;
    ASSERT_EQ(d_keyfind(REF, &ref5004, -1), 0);
    const int32_t later = 20250101;
    // Moves 5004 from 20240102 to the newest date of all, so in the descending BY_DAY order it
    // goes from fifth place or so to first.
    ASSERT_EQ(d_crwrite(PLACED, &later, -1), 0);

    // Walks one key but reads the value from the record it leads to, so an entry that was left
    // behind or points to the wrong record shows up as an extra or wrong value. Numbers are turned
    // into text so that one result type serves both kinds of field.
    auto scan = [](int fld, int value_fld) {
        std::vector<std::string> v;
        for (int st = d_keyfrst(fld, -1); st == 0; st = d_keynext(fld, -1)) {
            v.push_back(value_fld == CUST_NO ? std::to_string(number<int32_t>(CUST_NO))
                                             : text(value_fld));
        }
        return v;
    };
    EXPECT_EQ(scan(EMAIL, EMAIL),
              (std::vector<std::string>{"a2@x.org", "b6@x.org", "dietz@x.org", "zz@x.org"}));
    // 106 is gone and 116 has appeared, while 107 remains, since the clash on 103 refused its
    // whole write.
    EXPECT_EQ(scan(CUST_NO, CUST_NO),
              (std::vector<std::string>{"101", "102", "103", "104", "105", "107", "116"}));
    // 116 leads as Aaron. No entry for Clash exists: 107 still sorts by its old surname, so a
    // refused record write must leave the keys that don't clash alone too.
    EXPECT_EQ(scan(SURNAME, CUST_NO),
              (std::vector<std::string>{"116", "101", "103", "102", "104", "105", "107"}));
    // The changed customer 102 holds the text, but its optional key stays unstored.
    const int32_t no102 = 102;
    // The field and the key are checked separately: the first search goes by number to read the
    // stored text, the second goes by email and must find nothing.
    ASSERT_EQ(d_keyfind(CUST_NO, &no102, -1), 0);
    EXPECT_EQ(text(EMAIL), "brandt@x.org");
    EXPECT_EQ(d_keyfind(EMAIL, "brandt@x.org", -1), DB_NOT_FOUND);
    std::vector<int32_t> by_day;
    for (int st = d_keyfrst(BY_DAY, -1); st == 0; st = d_keynext(BY_DAY, -1))
        by_day.push_back(number<int32_t>(REF));
    EXPECT_EQ(by_day, (std::vector<int32_t>{5004, 5002, 5001, 5005, 5007, 5003, 5006}));
    ASSERT_EQ(d_close(), 0);
    // The count stays at 24 because this test only changes records, and the check passes only if
    // keys and records still agree.
    EXPECT_EQ(tool_output("check shop"), "shop: sound (5 files, 24 records, 3 sets)\n");
}

TEST_F(ShopWriteTest, AFailedCreationLeavesNoSlotAndNoKeyBehind) {
    open();
    // The next free slot number of the data file. If it is the same after the refusal, the failed
    // creation used no slot.
    const int64_t next_before = dio_pznext(SHOP_DAT);
    // Customer 101 exists: the unique key refuses the new record before anything is stored.
    EXPECT_EQ(d_fillnew(CUSTOMER, customer(101, "Twin", 0).data(), -1), DB_DUPLICATE);
    EXPECT_EQ(dio_pznext(SHOP_DAT), next_before);
    // The surname is not unique and would not have clashed itself, so finding nothing here shows
    // that no other key entry of the refused record remains.
    EXPECT_EQ(d_keyfind(SURNAME, "Twin", -1), DB_NOT_FOUND);
    ASSERT_EQ(d_close(), 0);
    EXPECT_EQ(tool_output("check shop"), "shop: sound (5 files, 24 records, 3 sets)\n");
}

// Slots reserved at once are filled in an order of the caller's: each record goes exactly where
// it is told, a slot in use or past the reservation is refused, a refused record leaves its
// slot free, and the tool reads the records back in slot order.
TEST_F(ShopWriteTest, ReservedSlotsTakeTheirRecordsInTheOrderGiven) {
    open();
    const int64_t next_before = dio_pznext(SHOP_DAT);
    // Receives the first of the three consecutive slots; the others are first + 1 and first + 2.
    int64_t first = 0;
    ASSERT_EQ(d_reserve(CUSTOMER, 3, &first, -1), 0);
    EXPECT_EQ(first, next_before);
    // The reservation advances the next slot by all three at once, before any of them holds a
    // record.
    EXPECT_EQ(dio_pznext(SHOP_DAT), next_before + 3);
    // Takes the address of the current record apart into file and slot. It must run straight after
    // a creation, which leaves the new record current.
    const auto slot_of_current = [] {
        DB_ADDR dba = 0;
        int file = -1;
        int64_t slot = -1;
        EXPECT_EQ(d_crget(&dba, -1), 0);
        EXPECT_EQ(d_decode_dba(dba, &file, &slot), 0);
        EXPECT_EQ(file, SHOP_DAT);
        return slot;
    };
    // Starts with the last slot, so a creation that simply took the lowest free slot would fail
    // the next check.
    ASSERT_EQ(d_fillnew_at(CUSTOMER, customer(203, "Last", 3).data(), first + 2, -1), 0);
    EXPECT_EQ(slot_of_current(), first + 2);
    // A unique value stored already: refused, and the slot stays free for another record.
    EXPECT_EQ(d_fillnew_at(CUSTOMER, customer(101, "Twin", 0).data(), first, -1), DB_DUPLICATE);
    ASSERT_EQ(d_fillnew_at(CUSTOMER, customer(201, "First", 1).data(), first, -1), 0);
    EXPECT_EQ(slot_of_current(), first);
    {
        // Silences error reports for this block only; the destructor removes the callback at the
        // closing brace, so later errors are reported in the normal way again.
        struct Quiet {  // the refusals are reported through the error callback, not stderr
            Quiet() {
                (void)d_set_dberr([](int, const char*) {});
            }
            ~Quiet() { (void)d_set_dberr(nullptr); }
        } quiet;
        // The number 204 is not in use, so the occupied slot is the only ground for refusal. The
        // same holds for 205 and 206 below with their slots.
        EXPECT_EQ(d_fillnew_at(CUSTOMER, customer(204, "Again", 4).data(), first + 2, -1),
                  DBE_SYSTEM);  // in use
        EXPECT_EQ(d_fillnew_at(CUSTOMER, customer(205, "Past", 5).data(), first + 3, -1),
                  DBE_SYSTEM);  // not reserved
        EXPECT_EQ(d_fillnew_at(CUSTOMER, customer(206, "None", 6).data(), 0, -1), DBE_SYSTEM);
    }
    const int32_t refused = 204;
    // A refusal because of the slot must not leave a key entry behind either.
    EXPECT_EQ(d_keyfind(CUST_NO, &refused, -1), DB_NOT_FOUND);
    ASSERT_EQ(d_fillnew_at(CUSTOMER, customer(202, "Middle", 2).data(), first + 1, -1), 0);
    EXPECT_EQ(slot_of_current(), first + 1);
    // Filling reserved slots and being refused must both leave the end of the file where the
    // reservation put it.
    EXPECT_EQ(dio_pznext(SHOP_DAT), next_before + 3);
    ASSERT_EQ(d_close(), 0);
    // All three reserved slots are filled by now, so the tool counts 24 plus 3 records.
    EXPECT_EQ(tool_output("check shop"), "shop: sound (5 files, 27 records, 3 sets)\n");
    const std::string dump = tool_output("dump shop customer");
    // The records were created as 203, 201, 202, but the dump lists them by slot. Their last
    // column is empty because none was connected to a region.
    EXPECT_NE(dump.find("201,First,,1,\n202,Middle,,2,\n203,Last,,3,\n"), std::string::npos)
        << dump;
}

// The smallest cache and two open files: every write must reach its file through page replacement
// and descriptor reuse, and the tool must find the result sound.
TEST_F(ShopWriteTest, ManyWritesThroughASmallCacheAndTwoOpenFilesReachTheFiles) {
    // Both limits are set before open(). The database has five files, so with only two open at
    // once descriptors have to be closed and reopened while the loop runs.
    ASSERT_EQ(d_setpages(8, 2), 0);
    ASSERT_EQ(d_setfiles(2), 0);
    open();
    // Starts from the text the notes were loaded from, since the dump must give back the old notes
    // first and then the new ones in the order of their creation.
    std::string expected_notes = slurp(fixture("engine_notes.csv"));
    std::map<int32_t, int> per_customer;
    for (int i = 0; i < 600; ++i) {
        // Multiplying by 5 modulo 7 visits all of 101 to 107 in every seven steps but not in
        // sequence: i = 0, 1, 2 give 101, 106, 104. Successive notes therefore land in different
        // histories.
        const int32_t owner = 101 + (i * 5) % 7;
        // New topics begin with t, which no loaded topic does; the count after reopening relies on
        // that to tell them apart.
        const std::string topic = "t" + std::to_string(i % 50);
        const std::string body = "note " + std::to_string(i);
        ASSERT_EQ(d_fillnew(NOTE, note(topic.c_str(), body.c_str()).data(), -1), 0) << i;
        // current() is evaluated before the call, so it still gives the new note and not the owner
        // that connect_under looks up.
        connect_under(HISTORY, CUST_NO, &owner, current());
        ++per_customer[owner];
        expected_notes += topic + "," + body + "," + std::to_string(owner) + "\n";
        if (i % 100 == 0) {
            // Change an older record in between, so that pages far from the new ones are written.
            const int32_t ref = 5001 + (i / 100) % 7;
            ASSERT_EQ(d_keyfind(REF, &ref, -1), 0);
            const float amount = static_cast<float>(i);
            ASSERT_EQ(d_crwrite(AMOUNT, &amount, -1), 0);
        }
    }
    ASSERT_EQ(d_close(), 0);
    // 24 loaded records plus 600 notes; changing amounts adds none.
    EXPECT_EQ(tool_output("check shop"), "shop: sound (5 files, 624 records, 3 sets)\n");
    EXPECT_EQ(tool_output("dump shop note"), expected_notes);

    // Read back with the same small limits: each customer's history ends with its new notes.
    ASSERT_EQ(d_setfiles(2), 0);
    open();
    // The 600 notes don't divide evenly by seven: 103 and 105 get 85 each, the other five
    // customers 86.
    for (const auto& [no, count] : per_customer) {
        ASSERT_EQ(d_keyfind(CUST_NO, &no, -1), 0);
        ASSERT_EQ(d_setor(HISTORY, -1), 0);
        int notes = 0;
        for (int st = d_findfm(HISTORY, -1); st == 0; st = d_findnm(HISTORY, -1)) {
            // A history holds purchases as well as notes, so the record type is tested first; only
            // a note has a topic to read.
            if (record_type() == NOTE && text(TOPIC)[0] == 't') ++notes;
        }
        EXPECT_EQ(notes, count) << no;
    }
    // Checked while the database is still open, after walks that needed more than one file.
    EXPECT_LE(db_global.cnt_open_files, 2);
}

// ---- a larger generated database
// -----------------------------------------------------------------

struct Generated {
    // The region is the number handed to region_code, not a position in the regions vector, which
    // is in a different order.
    struct Cust {
        int32_t no;
        std::string surname, email;
        int region;  // -1 none
    };
    // The customer is a position in the customers vector, not a customer number; write()
    // translates it.
    struct Buy {
        int32_t ref, placed;
        int16_t qty;
        int customer;  // index, -1 none
    };
    struct Memo {
        std::string topic;
        int customer;
    };
    std::vector<std::string> regions;  // in load order
    std::vector<Cust> customers;
    std::vector<Buy> purchases;
    std::vector<Memo> notes;

    Generated() {
        static const char* const names[] = {"Adler", "Brandt", "Cole", "Dietz", "Engel",
                                            "Fuchs", "Graf",   "Hahn", "Imhof", "Jung",
                                            "Kraus", "Lang",   "Mohr"};
        static const char* const topics[] = {"call", "mail", "visit", "misc", "fax"};
        // 7 and 30 share no factor, so each code occurs once, but out of order: R00, R07, R14,
        // R21, R28, R05. The sorted set thus has real sorting to do.
        for (int i = 0; i < 30; ++i) regions.push_back(region_code((i * 7) % 30));
        for (int i = 0; i < 400; ++i) {
            // 37 and 400 share no factor, so the numbers 1000 to 1399 each occur once, as the
            // unique key demands, starting 1000, 1037, 1074. Every third customer has an email and
            // every tenth has no region.
            Cust c{1000 + (i * 37) % 400, names[(i * 7) % 13],
                   i % 3 == 0 ? "c" + std::to_string(i) + "@x" : "",
                   i % 10 == 9 ? -1 : (i * 11) % 30};
            customers.push_back(c);
        }
        for (int i = 0; i < 2500; ++i) {
            // The day stays within 1 to 28, so every date exists in every month. For i = 1 the
            // result is 20210814.
            int32_t placed = (2020 + i % 5) * 10000 + (1 + (i * 7) % 12) * 100 + 1 + (i * 13) % 28;
            // 7919 and 2500 share no factor, so all references differ; i = 1 gives 100419.
            // Quantities run from -8 to 8, which also tests the order of negative values within a
            // date.
            Buy b{100000 + (i * 7919) % 2500, placed, static_cast<int16_t>((i * 5) % 17 - 8),
                  i % 13 == 0 ? -1 : (i * 17) % 400};
            purchases.push_back(b);
        }
        for (int i = 0; i < 300; ++i) notes.push_back(Memo{topics[(i * 3) % 5], (i * 3) % 400});
    }

    void write(const std::string& dir) const {
        // Owners are written by key value, a region code or a customer number, and an empty last
        // column means no owner. Balance and amount are constants because the test doesn't look at
        // them.
        std::ofstream r(dir + "/regions.csv"), c(dir + "/customers.csv"), p(dir + "/purchases.csv"),
            n(dir + "/notes.csv");
        r << "code,label\n";
        for (const std::string& code : regions) r << code << ",region " << code << "\n";
        c << "cust_no,surname,email,balance,clients\n";
        for (const Cust& x : customers) {
            c << x.no << "," << x.surname << "," << x.email << ",0,"
              << (x.region < 0 ? "" : region_code(x.region)) << "\n";
        }
        p << "ref,placed,qty,amount,history\n";
        for (const Buy& x : purchases) {
            // Writes the date with dashes, digit by digit so that leading zeros are kept: 20210814
            // becomes 2021-08-14.
            p << x.ref << "," << x.placed / 10000 << "-" << (x.placed / 100) % 100 / 10
              << (x.placed / 100) % 10 << "-" << (x.placed % 100) / 10 << x.placed % 10 << ","
              << x.qty << ",1,"
              << (x.customer < 0 ? ""
                                 : std::to_string(customers[static_cast<size_t>(x.customer)].no))
              << "\n";
        }
        n << "topic,body,history\n";
        for (const Memo& x : notes)
            n << x.topic << ",," << customers[static_cast<size_t>(x.customer)].no << "\n";
    }
    // Always two digits, valid for 0 to 99, so that text order equals number order: 7 gives R07,
    // which sorts before R10.
    static std::string region_code(int i) {
        return std::string("R") + char('0' + i / 10) + char('0' + i % 10);
    }
};

TEST_F(ShopWriteTest, AGeneratedDatabaseGivesTheOracleOrderInEveryScanWalkAndKey) {
    const Generated gen;
    gen.write(dir_);
    // Starts again from an empty database, so the scans below see only generated records.
    tool_output("init shop --force");
    // Owners are loaded before the members that refer to them. Purchases also precede notes, which
    // fixes the order in which each history is expected.
    for (const char* step : {"load shop region regions.csv", "load shop customer customers.csv",
                             "load shop purchase purchases.csv", "load shop note notes.csv"}) {
        tool_output(step);
    }
    open();

    // Scans in load order.
    std::vector<int32_t> refs, expected_refs;
    for (int st = d_recfrst(PURCHASE, -1); st == 0; st = d_recnext(-1))
        refs.push_back(number<int32_t>(REF));
    for (const auto& b : gen.purchases) expected_refs.push_back(b.ref);
    EXPECT_EQ(refs, expected_refs);
    std::vector<int32_t> custs, expected_custs;
    for (int st = d_recfrst(CUSTOMER, -1); st == 0; st = d_recnext(-1))
        custs.push_back(number<int32_t>(CUST_NO));
    for (const auto& c : gen.customers) expected_custs.push_back(c.no);
    EXPECT_EQ(custs, expected_custs);

    // Key orders: ties in load (address) order.
    std::vector<size_t> order(gen.purchases.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not rows, by date descending and then quantity ascending. Each date is
    // shared by five or six purchases, so the second component matters throughout.
    std::stable_sort(order.begin(), order.end(), [&gen](size_t a, size_t b) {
        const auto &x = gen.purchases[a], &y = gen.purchases[b];
        if (x.placed != y.placed) return x.placed > y.placed;
        return x.qty < y.qty;
    });
    std::vector<int32_t> by_day, expected_by_day;
    for (size_t i : order) expected_by_day.push_back(gen.purchases[i].ref);
    for (int st = d_keyfrst(BY_DAY, -1); st == 0; st = d_keynext(BY_DAY, -1))
        by_day.push_back(number<int32_t>(REF));
    EXPECT_EQ(by_day, expected_by_day);
    // The backward walk, once reversed, must match the same oracle, which tests the links between
    // key entries in both directions.
    std::vector<int32_t> by_day_back;
    for (int st = d_keylast(BY_DAY, -1); st == 0; st = d_keyprev(BY_DAY, -1))
        by_day_back.push_back(number<int32_t>(REF));
    std::reverse(by_day_back.begin(), by_day_back.end());
    EXPECT_EQ(by_day_back, expected_by_day);

    std::vector<size_t> sorder(gen.customers.size());
    for (size_t i = 0; i < sorder.size(); ++i) sorder[i] = i;
    // 400 customers share 13 surnames, so ties are everywhere; the stable sort keeps them in load
    // order, as the engine is expected to.
    std::stable_sort(sorder.begin(), sorder.end(), [&gen](size_t a, size_t b) {
        return gen.customers[a].surname < gen.customers[b].surname;
    });
    std::vector<int32_t> by_surname, expected_by_surname;
    for (size_t i : sorder) expected_by_surname.push_back(gen.customers[i].no);
    for (int st = d_keyfrst(SURNAME, -1); st == 0; st = d_keynext(SURNAME, -1))
        by_surname.push_back(number<int32_t>(CUST_NO));
    EXPECT_EQ(by_surname, expected_by_surname);
    size_t emails = 0;
    // Only customers with an email count, which are the 134 at positions divisible by three.
    for (int st = d_keyfrst(EMAIL, -1); st == 0; st = d_keynext(EMAIL, -1)) ++emails;
    EXPECT_EQ(emails,
              static_cast<size_t>(std::count_if(gen.customers.begin(), gen.customers.end(),
                                                [](const auto& c) { return !c.email.empty(); })));
    // Looks up every reference by itself and checks the date too, so a key that led to another
    // record would be noticed.
    for (const auto& b : gen.purchases) {
        ASSERT_EQ(d_keyfind(REF, &b.ref, -1), 0) << b.ref;
        ASSERT_EQ(number<int32_t>(PLACED), b.placed);
    }

    // Set walks: regions ascending, clients newest first, history purchases then notes.
    std::vector<std::string> codes, expected_codes = gen.regions;
    std::sort(expected_codes.begin(), expected_codes.end());
    for (int st = d_findfm(REGIONS, -1); st == 0; st = d_findnm(REGIONS, -1))
        codes.push_back(text(REGION_CODE));
    EXPECT_EQ(codes, expected_codes);
    for (int r = 0; r < 30; ++r) {
        const std::string code = Generated::region_code(r);
        std::vector<int32_t> walked, expected;
        for (const auto& c : gen.customers) {
            // Inserting at the front puts the customer loaded last first. For R00 the walk begins
            // with 1030 and ends with 1310, 1000. R09, R19 and R29 have no customers, so their
            // walks must end at once.
            if (c.region == r) expected.insert(expected.begin(), c.no);
        }
        ASSERT_EQ(d_keyfind(REGION_CODE, code.c_str(), -1), 0);
        ASSERT_EQ(d_setor(CLIENTS, -1), 0);
        for (int st = d_findfm(CLIENTS, -1); st == 0; st = d_findnm(CLIENTS, -1))
            walked.push_back(number<int32_t>(CUST_NO));
        EXPECT_EQ(walked, expected) << code;
    }
    for (size_t ci = 0; ci < gen.customers.size(); ++ci) {
        std::vector<std::string> walked, expected;
        for (const auto& b : gen.purchases) {
            // Compares positions, since the generated rows refer to customers by index; the walk
            // below finds the same customer by number.
            if (b.customer == static_cast<int>(ci)) expected.push_back(std::to_string(b.ref));
        }
        for (const auto& n : gen.notes) {
            if (n.customer == static_cast<int>(ci)) expected.push_back(n.topic);
        }
        ASSERT_EQ(d_keyfind(CUST_NO, &gen.customers[ci].no, -1), 0);
        ASSERT_EQ(d_setor(HISTORY, -1), 0);
        for (int st = d_findfm(HISTORY, -1); st == 0; st = d_findnm(HISTORY, -1)) {
            // The history mixes two record types, so the type decides which field can be read from
            // the current record.
            walked.push_back(record_type() == PURCHASE ? std::to_string(number<int32_t>(REF))
                                                       : text(TOPIC));
        }
        ASSERT_EQ(walked, expected) << gen.customers[ci].no;
    }
}

}  // namespace
}  // namespace shop_test
