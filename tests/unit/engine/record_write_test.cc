// Filling and changing records: key maintenance, duplicates, optional keys, failures that
// must leave everything as it was.
#include "engine/store/record_write.h"

#include <cerrno>
#include <vector>

#include "engine/io/errors.h"
#include "engine/store/key_index.h"
#include "engine/store/records.h"
#include "records_fixture.h"

using namespace testdb;

namespace {

// Each test starts with create(), and the helpers below hand records around by address, with 0
// standing for "none". Most calls under test act on the current record, so a test sets it with
// d_crset before a write or read whose target matters.
class RecordWriteTest : public TestDb {
  protected:
    // Builds a record image by hand: a zeroed buffer, the name in the first 16 bytes, then the
    // population in little-endian form at the distance between the two field offsets. The new
    // record is expected to be current afterwards, which is how its address is returned. EXPECT is
    // used because gtest's ASSERT macros need a function returning void.
    DB_ADDR city(const char* name, int pop) {
        unsigned char buf[44] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 16, "%s", name);
        put_le32(buf + (kCityPop - kCityName), static_cast<uint32_t>(pop));
        EXPECT_EQ(d_fillnew(CITY, buf, -1), 0);
        return current();
    }
    DB_ADDR find_city(const char* name) {
        // The key is zero-filled to the full field width, matching the padding of stored names.
        char key[16] = {};
        std::snprintf(key, sizeof key, "%s", name);
        int st = d_keyfind(CITY_NAME, key, -1);
        // Any non-zero status gives 0, so a failed lookup looks the same as a missing key.
        return st == 0 ? current() : 0;
    }
    int key_count(int fld) {
        int n = 0;
        // The walk ends at the first non-zero status, so an error midway shows up as a count that
        // is too low.
        for (int st = d_keyfrst(fld, -1); st == 0; st = d_keynext(fld, -1)) ++n;
        return n;
    }
};

TEST_F(RecordWriteTest, FillnewStoresFieldsAndKeys) {
    create();
    DB_ADDR oslo = city("Oslo", 5);
    EXPECT_EQ(find_city("Oslo"), oslo);
    int pop = 0;
    ASSERT_EQ(d_crread(CITY_POP, &pop, -1), 0);
    EXPECT_EQ(pop, 5);
    uint32_t ts = 0;
    ASSERT_EQ(d_utscr(&ts, -1), 0);
    EXPECT_EQ(ts, 1u);
}

TEST_F(RecordWriteTest, FillnewRefusesADuplicateUniqueKeyWithoutTrace) {
    create();
    DB_ADDR oslo = city("Oslo", 5);
    int64_t next = dio_pznext(0);
    unsigned char buf[44] = {};
    std::snprintf(reinterpret_cast<char*>(buf), 16, "Oslo");
    EXPECT_EQ(d_fillnew(CITY, buf, -1), DB_DUPLICATE);
    // An unchanged next slot number shows that the refused record took no space in file 0.
    EXPECT_EQ(dio_pznext(0), next);
    EXPECT_EQ(current(), oslo);
    EXPECT_EQ(key_count(CITY_NAME), 1);
}

TEST_F(RecordWriteTest, WritingAKeyFieldMovesItsKey) {
    create();
    DB_ADDR a = city("Alta", 1);
    city("Bodo", 2);
    ASSERT_EQ(d_crset(&a, -1), 0);
    char name[16] = "Arendal";
    ASSERT_EQ(d_crwrite(CITY_NAME, name, -1), 0);
    EXPECT_EQ(find_city("Alta"), 0u);
    EXPECT_EQ(find_city("Arendal"), a);
    // An old key left behind would make this 3.
    EXPECT_EQ(key_count(CITY_NAME), 2);
    // Writing the same value again changes nothing.
    ASSERT_EQ(d_crset(&a, -1), 0);
    ASSERT_EQ(d_crwrite(CITY_NAME, name, -1), 0);
    EXPECT_EQ(key_count(CITY_NAME), 2);
}

TEST_F(RecordWriteTest, WritingADuplicateUniqueValueChangesNothing) {
    create();
    DB_ADDR a = city("Alta", 1);
    city("Bodo", 2);
    ASSERT_EQ(d_crset(&a, -1), 0);
    char name[16] = "Bodo";
    EXPECT_EQ(d_crwrite(CITY_NAME, name, -1), DB_DUPLICATE);
    char stored[16];
    // Selects the record again, so the read below surely looks at the one whose write was refused.
    ASSERT_EQ(d_crset(&a, -1), 0);
    ASSERT_EQ(d_crread(CITY_NAME, stored, -1), 0);
    EXPECT_STREQ(stored, "Alta");
    EXPECT_EQ(find_city("Alta"), a);
}

TEST_F(RecordWriteTest, CharacterFieldsTakeTheValueUpToItsEnd) {
    create();
    city("x", 1);
    // A value longer than the field is cut at its length; a shorter one is padded with NULs.
    const char* long_name = "Llanfairpwllgwyngyll";
    ASSERT_EQ(d_crwrite(CITY_NAME, long_name, -1), 0);
    unsigned char stored[16];
    ASSERT_EQ(d_crread(CITY_NAME, stored, -1), 0);
    // The 20-character name fills all 16 bytes as "Llanfairpwllgwyn" with no terminator, so the
    // comparison passes an explicit length.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), 16), std::string(long_name, 16));
    // This literal is only 3 bytes long, so the write must stop at its NUL instead of reading 16
    // bytes.
    ASSERT_EQ(d_crwrite(CITY_NAME, "Ny", -1), 0);
    ASSERT_EQ(d_crread(CITY_NAME, stored, -1), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(stored), 16),
              std::string("Ny\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(RecordWriteTest, OptionalKeysAreStoredOnlyWhileTheirBitIsSet) {
    create();
    unsigned char buf[80] = {};
    std::snprintf(reinterpret_cast<char*>(buf), 20, "Per");
    std::snprintf(reinterpret_cast<char*>(buf) + (kPersonNick - kPersonName), 8, "pp");
    ASSERT_EQ(d_fillnew(PERSON, buf, -1), 0);
    // The nick is filled in, but nothing has set the bit for its optional key, so only the name is
    // indexed.
    EXPECT_EQ(key_count(PERSON_NICK), 0);
    EXPECT_EQ(key_count(PERSON_NAME), 1);
    char nick[8] = "qq";
    ASSERT_EQ(d_crwrite(PERSON_NICK, nick, -1), 0);
    EXPECT_EQ(key_count(PERSON_NICK), 0);
    char read[8];
    ASSERT_EQ(d_crread(PERSON_NICK, read, -1), 0);
    EXPECT_STREQ(read, "qq");
}

TEST_F(RecordWriteTest, RecwriteUpdatesEveryFieldAndKey) {
    create();
    DB_ADDR a = city("Alta", 1);
    unsigned char buf[44] = {};
    std::snprintf(reinterpret_cast<char*>(buf), 16, "Hamar");
    // The population directly follows the 16-byte name.
    put_le32(buf + 16, 77);
    ASSERT_EQ(d_recwrite(buf, -1), 0);
    EXPECT_EQ(find_city("Hamar"), a);
    int pop = 0;
    ASSERT_EQ(d_crread(CITY_POP, &pop, -1), 0);
    EXPECT_EQ(pop, 77);
}

TEST_F(RecordWriteTest, ErrorsAreReportedWithTheirStatus) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to plain function pointers, so the table can be built
        // before create() and each call runs only inside the loop.
        int (*call)();
        int status;
    };
    static const Case cases[] = {
        {"null image", [] { return d_fillnew(CITY, nullptr, -1); }, DBE_INVALID_POINTER},
        {"bad record type", [] { return d_fillnew(10077, "x", -1); }, DBE_INVALID_RECORD},
        {"system record", [] { return d_fillnew(SYSTEM, "x", -1); }, DBE_INVALID_RECORD},
        {"field of another type",
         [] {
             int v = 1;
             return d_crwrite(PET_AGE, &v, -1);
         },
         DBE_FIELD_NOT_IN_RECORD},
        {"bad field",
         [] {
             int v = 1;
             return d_crwrite(1050, &v, -1);
         },
         DBE_INVALID_FIELD},
        {"null data", [] { return d_crwrite(CITY_POP, nullptr, -1); }, DBE_INVALID_POINTER},
        {"bad set", [] { return d_connect(20007, -1); }, DBE_INVALID_SET},
    };
    create();
    // Leaves a city current, so the field cases fail for their own reason and not for lack of a
    // current record.
    city("c", 1);
    ErrorCapture errors;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
    }
    // Cleared only after the loop, because the cases above rely on a current record. Field and
    // data are valid here, leaving that as the sole error.
    db_global.curr_rec = 0;
    int v = 0;
    EXPECT_EQ(d_crwrite(CITY_POP, &v, -1), DBE_NO_CURRENT_RECORD);
}

TEST_F(RecordWriteTest, AFailedKeyInsertLeavesNoRecord) {
    data_pages = 8;
    create();
    for (int i = 0; i < 3; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "c%02d", i);
        city(name, i);
    }
    // Flushing first puts the three cities on disk before the cached pages are dropped.
    ASSERT_EQ(dio_flush(), 0);
    dio_clear();
    // The key file's pages must be read for the insertion; make that read fail.
    int64_t next = dio_pznext(0);
    ErrorCapture errors;
    unsigned char buf[44] = {};
    std::snprintf(reinterpret_cast<char*>(buf), 16, "new");
    // Armed right before the insertion, so that the first read counted belongs to d_fillnew.
    fio_fail_nth(FileIoOp::read, 1, EIO);
    EXPECT_LT(d_fillnew(CITY, buf, -1), 0);
    // Must come before the checks, whose own reads could otherwise be affected.
    fio_reset_faults();
    EXPECT_EQ(key_count(CITY_NAME), 3);
    // The slot, if it was taken, was freed again: scanning finds only the three.
    int found = 0;
    for (int st = d_recfrst(CITY, -1); st == 0; st = d_recnext(-1)) ++found;
    EXPECT_EQ(found, 3);
    // Both outcomes are allowed: no slot taken, or one taken at the end of the file and then
    // freed, which may leave the next number one higher.
    EXPECT_LE(dio_pznext(0), next + 1);
}

}  // namespace
