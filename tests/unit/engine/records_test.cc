// Records: creation, scans by type over a shared file, field reads, currency, timestamps and
// deletion.
#include "engine/store/records.h"

#include <vector>

#include "engine/io/errors.h"
#include "engine/store/key_index.h"
#include "engine/store/record_write.h"
#include "records_fixture.h"

using namespace testdb;

namespace {

// Exercises the record calls against a small database that each test except the address one
// creates in its own directory. The helpers build a record image, hand it to d_fillnew and return
// the current address, because a new record becomes current; tests then compare those addresses
// with what scans, key lookups and reads leave current. Currency is shared state in db_global, so
// a test that creates a second record must call d_crset before reading the first again. Calls that
// take a caller number such as PET (10003) differ from r_delrec, which takes the plain record
// index 3.
class RecordsTest : public TestDb {
  protected:
    DB_ADDR city(const char* name, int pop) {
        // The image starts at the first field, not at the slot header, so offsets are taken
        // relative to kCityName: pop lands at 34 - 18 = 16. The 44 bytes are the 62-byte record
        // less its 18-byte header, and the zeroed tail covers the set pointer.
        unsigned char buf[44] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 16, "%s", name);
        put_le32(buf + (kCityPop - kCityName), static_cast<uint32_t>(pop));
        EXPECT_EQ(d_fillnew(CITY, buf, -1), 0);
        return current();
    }
    DB_ADDR person(const char* name, int age) {
        // Same scheme with an 11-byte header: 91 - 11 = 80 bytes, age at 31 - 11 = 20. The nick
        // and both member pointers stay zero.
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
    std::vector<DB_ADDR> scan(int rec) {
        std::vector<DB_ADDR> found;
        // The loop ends on any nonzero status, so the check after it is what tells a normal end
        // from a failed read.
        for (int st = d_recfrst(rec, -1); st == 0; st = d_recnext(-1)) found.push_back(current());
        EXPECT_EQ(db_status, DB_NOT_FOUND);
        return found;
    }
};

TEST_F(RecordsTest, AddressesEncodeFileAndSlot) {
    DB_ADDR dba = 0;
    ASSERT_EQ(d_encode_dba(3, 70000, &dba), 0);
    int file = 0;
    int64_t slot = 0;
    ASSERT_EQ(d_decode_dba(dba, &file, &slot), 0);
    EXPECT_EQ(file, 3);
    EXPECT_EQ(slot, 70000);
    // The file number sits in the top byte and the slot in the bits below it; 70000 needs more
    // than 16 bits, so a slot cut to a short would show here.
    EXPECT_EQ(dba, (DB_ADDR{3} << 56) | 70000);
}

TEST_F(RecordsTest, AfterOpenTheSystemRecordIsCurrent) {
    create();
    EXPECT_EQ(current(), make_dba(0, 1));
    int rec = 0;
    ASSERT_EQ(d_crtype(&rec, -1), 0);
    EXPECT_EQ(rec, SYSTEM);
}

TEST_F(RecordsTest, ScanFindsEachTypeAmongOthersInSlotOrder) {
    create();
    std::vector<DB_ADDR> cities, people, pets;
    // Makes 7 cities, 7 people and 3 pets (i = 0, 3, 6). With the system record that is 18 slots
    // at 5 a page, so each scan has to cross pages and step over other types. City names must
    // differ because their key is unique; the people can share one.
    for (int i = 0; i < 7; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%d", i);
        cities.push_back(city(name, i));
        people.push_back(person("ann", 20 + i));
        if (i % 3 == 0) pets.push_back(pet("rex", i));
    }
    EXPECT_EQ(scan(CITY), cities);
    EXPECT_EQ(scan(PERSON), people);
    EXPECT_EQ(scan(PET), pets);
    // The scan position is per type scanned last: a new first restarts it.
    ASSERT_EQ(d_recfrst(PET, -1), 0);
    ASSERT_EQ(d_recnext(-1), 0);
    EXPECT_EQ(current(), pets[1]);
}

TEST_F(RecordsTest, EmptyScanLeavesCurrencyAndScanNeedsAStart) {
    create();
    ErrorCapture errors;
    // No d_recfrst has run since the open, so there is no type for the scan to continue with.
    EXPECT_EQ(d_recnext(-1), DBE_NO_RECORD_TYPE);
    DB_ADDR before = current();
    EXPECT_EQ(d_recfrst(PET, -1), DB_NOT_FOUND);
    EXPECT_EQ(current(), before);
    EXPECT_EQ(d_recfrst(10099, -1), DBE_INVALID_RECORD);
}

TEST_F(RecordsTest, ScanSkipsDeletedSlots) {
    create();
    DB_ADDR a = pet("a", 1);  // slot 2
    DB_ADDR b = pet("b", 2);  // slot 3
    // Slot 2 is the first free one because the system record holds slot 1. Deleting a leaves a
    // hole in front of b that the scan must step over.
    ASSERT_EQ(r_delrec(3, a), 0);
    EXPECT_EQ(scan(PET), (std::vector<DB_ADDR>{b}));
    ASSERT_EQ(r_delrec(3, b), 0);
    EXPECT_TRUE(scan(PET).empty());
}

TEST_F(RecordsTest, FieldsReadBackAsWritten) {
    create();
    DB_ADDR c = city("Oslo", 700000);
    person("Kari", 41);
    // Creating Kari made her current, so the city has to be made current again before its fields
    // are read.
    ASSERT_EQ(d_crset(&c, -1), 0);
    char name[16];
    int pop = 0;
    ASSERT_EQ(d_crread(CITY_NAME, name, -1), 0);
    ASSERT_EQ(d_crread(CITY_POP, &pop, -1), 0);
    EXPECT_STREQ(name, "Oslo");
    EXPECT_EQ(pop, 700000);
    unsigned char image[44];
    ASSERT_EQ(d_recread(image, -1), 0);
    // d_recread returns the fields without the slot header, in the layout d_fillnew takes, so the
    // name is at the start of the image.
    EXPECT_EQ(text(image, 16), "Oslo");
    ErrorCapture errors;
    int age;
    // The two refusals differ: PERSON_AGE is a real field but the current record is a city, while
    // 1009 names a field index that the city does not have.
    EXPECT_EQ(d_crread(PERSON_AGE, &age, -1), DBE_FIELD_NOT_IN_RECORD);
    EXPECT_EQ(d_crread(1009, &age, -1), DBE_INVALID_FIELD);
}

TEST_F(RecordsTest, CurrencyFollowsTheCallsAndSurvivesErrors) {
    create();
    DB_ADDR p = person("Ola", 30);
    int rec = 0;
    ASSERT_EQ(d_crtype(&rec, -1), 0);
    EXPECT_EQ(rec, PERSON);
    DB_ADDR got = 0;
    ASSERT_EQ(d_crget(&got, -1), 0);
    EXPECT_EQ(got, p);
    ErrorCapture errors;
    DB_ADDR bad = make_dba(0, 999);
    EXPECT_EQ(d_crset(&bad, -1), DBE_INVALID_ADDRESS);
    EXPECT_EQ(current(), p);
    // Slot 1 is a plausible number, but file 1 is the key file, and a current record must lie in a
    // data file.
    DB_ADDR key_file_addr = make_dba(1, 1);
    EXPECT_EQ(d_crset(&key_file_addr, -1), DBE_INVALID_ADDRESS);
    ASSERT_EQ(r_delrec(2, p), 0);
    // The current address still points at the freed slot, so reading its type reports the deletion
    // rather than a missing current record.
    EXPECT_EQ(d_crtype(&rec, -1), DB_DELETED);
}

TEST_F(RecordsTest, MakenewStoresTheSetKeysAndRefusesDuplicates) {
    create();
    char name[16] = "Bergen";
    ASSERT_EQ(d_setkey(CITY_NAME, name, -1), 0);
    ASSERT_EQ(d_makenew(CITY, -1), 0);
    DB_ADDR c = current();
    char stored[16];
    ASSERT_EQ(d_crread(CITY_NAME, stored, -1), 0);
    EXPECT_STREQ(stored, "Bergen");
    ASSERT_EQ(d_keyfind(CITY_NAME, "Bergen", -1), 0);
    EXPECT_EQ(current(), c);
    int64_t next = dio_pznext(0);
    // The name given to d_setkey is still in force after the first d_makenew, so the second call
    // tries Bergen again. The refusal must come before a slot is taken and must leave the first
    // city current.
    EXPECT_EQ(d_makenew(CITY, -1), DB_DUPLICATE);
    EXPECT_EQ(dio_pznext(0), next);  // no slot was allocated
    EXPECT_EQ(current(), c);
    uint32_t ts = 0;
    ASSERT_EQ(d_utscr(&ts, -1), 0);
    EXPECT_EQ(ts, 1u);  // the file's counter
}

TEST_F(RecordsTest, MakenewNeedsEveryNonOptionalKey) {
    create();
    ErrorCapture errors;
    int64_t next = dio_pznext(0);
    EXPECT_EQ(d_makenew(PERSON, -1), DBE_KEY_REQUIRED);
    EXPECT_EQ(dio_pznext(0), next);
    char name[20] = "Per";
    ASSERT_EQ(d_setkey(PERSON_NAME, name, -1), 0);
    ASSERT_EQ(d_makenew(PERSON, -1), 0);  // the optional nick is not needed
    DB_ADDR p = current();
    unsigned char* slot;
    ASSERT_EQ(dio_read(p, &slot, 0), 0);
    // Index 4 is the nick in the schema's field list, the one field there with an optional-key
    // flag.
    EXPECT_EQ(r_tstopt(4, slot), 0);  // and not stored
    EXPECT_EQ(d_keyfrst(PERSON_NICK, -1), DB_NOT_FOUND);
    EXPECT_EQ(d_makenew(SYSTEM, -1), DBE_INVALID_RECORD);
}

TEST_F(RecordsTest, DeletingARecordRemovesItsKeys) {
    create();
    DB_ADDR a = city("Rome", 1);
    // The two names differ only in the last letter, so removing the wrong key entry would show in
    // the lookups that follow.
    DB_ADDR b = city("Roma", 2);
    ASSERT_EQ(r_delrec(1, a), 0);
    EXPECT_EQ(d_keyfind(CITY_NAME, "Rome", -1), DB_NOT_FOUND);
    ASSERT_EQ(d_keyfind(CITY_NAME, "Roma", -1), 0);
    EXPECT_EQ(current(), b);
    // The slot is reused for the next record.
    DB_ADDR c = city("Rome", 3);
    EXPECT_EQ(c, a);
}

TEST_F(RecordsTest, TimestampsReportZeroForUnstampedTypes) {
    create();
    person("Liv", 5);
    // Starts at a nonzero value so that the check proves the call stores 0 and does not just leave
    // the variable alone.
    uint32_t ts = 99;
    ASSERT_EQ(d_utscr(&ts, -1), 0);
    EXPECT_EQ(ts, 0u);
    ErrorCapture errors;
    db_global.curr_rec = 0;
    EXPECT_EQ(d_utscr(&ts, -1), DBE_NO_CURRENT_RECORD);
}

TEST_F(RecordsTest, RecordsSurviveCloseAndReopen) {
    create();
    std::vector<DB_ADDR> people;
    // Forty people and the system record fill 41 slots, which takes nine data pages, and the forty
    // equal names outnumber the 13 slots of one key page.
    for (int i = 0; i < 40; ++i) people.push_back(person("many", i));
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(scan(PERSON), people);
    ASSERT_EQ(d_recfrst(PERSON, -1), 0);
    int age = -1;
    // The step also runs once after the last person, where d_recnext finds nothing; its status is
    // dropped because i then ends the loop.
    for (int i = 0; i < 40; ++i, (void)d_recnext(-1)) {
        ASSERT_EQ(d_crread(PERSON_AGE, &age, -1), 0);
        EXPECT_EQ(age, i);
    }
}

}  // namespace
