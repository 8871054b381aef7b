// Two databases built by the tool and opened together: merged tables at the right offsets, each
// database reachable by its number with its own currency and scan position, and the caller
// numbers decoded as the dictionaries define them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/integration_shop.h"
#include "engine/store/dictionary.h"

namespace shop_test {
namespace {

// Runs the engine with two small databases, shop and depot, open together and checks that one
// caller number means different things in each. Expected values come from the dictionary files or
// from fixed sample data, and are compared with the merged tables in db_global and with what the
// calls return. Most calls end in a database number. A find, scan or fill sets that database's
// current record, which text, number and current then read, so positioning must come before
// reading. Tests that inspect files close the engine first and then run the tool on them.
class TwoDatabaseTest : public ShopTest {};

// Offsets of each database's ranges in the merged tables, from the dictionaries' own counts.
TEST_F(TwoDatabaseTest, TablesAreMergedAtTheRunningTotalsInOpenOrder) {
    const DictionaryFile shop = DictionaryFile::read(path("shop.dbd"));
    const DictionaryFile depot = DictionaryFile::read(path("depot.dbd"));
    // The two file counts must differ, or an offset taken from the wrong database would go
    // unnoticed.
    ASSERT_EQ(shop.counts[0], 5);
    ASSERT_EQ(depot.counts[0], 3);
    // Both orders are tried because only the second database has non-zero offsets, so each gets a
    // turn there.
    for (const char* names : {"shop;depot", "depot;shop"}) {
        SCOPED_TRACE(names);
        open(names);
        const bool shop_first = names[0] == 's';
        const DictionaryFile& a = shop_first ? shop : depot;
        const DictionaryFile& b = shop_first ? depot : shop;
        ASSERT_EQ(db_global.no_of_dbs, 2);
        EXPECT_STREQ(db_global.db_table[0].name, shop_first ? "shop" : "depot");
        EXPECT_STREQ(db_global.db_table[1].name, shop_first ? "depot" : "shop");
        const DbTableEntry& first = db_global.db_table[0];
        const DbTableEntry& second = db_global.db_table[1];
        // Listed in the order of DictionaryFile::counts, so index t means the same table here, in
        // offsets and in counts. Reordering one list alone would compare unrelated tables.
        const int16_t DbTableEntry::*sizes[] = {&DbTableEntry::Size_ft, &DbTableEntry::Size_rt,
                                                &DbTableEntry::Size_fd, &DbTableEntry::Size_st,
                                                &DbTableEntry::Size_mt, &DbTableEntry::Size_srt,
                                                &DbTableEntry::Size_kt};
        const int16_t DbTableEntry::*offsets[] = {
            &DbTableEntry::ft_offset, &DbTableEntry::rt_offset, &DbTableEntry::fd_offset,
            &DbTableEntry::st_offset, &DbTableEntry::mt_offset, &DbTableEntry::srt_offset,
            &DbTableEntry::kt_offset};
        for (int t = 0; t < 7; ++t) {
            SCOPED_TRACE(t);
            EXPECT_EQ(first.*sizes[t], a.counts[t]);
            EXPECT_EQ(second.*sizes[t], b.counts[t]);
            EXPECT_EQ(first.*offsets[t], 0);
            // The second database starts where the first one ends: for files, at 5 with the shop
            // first and at 3 with the depot first.
            EXPECT_EQ(second.*offsets[t], a.counts[t]);
        }
        EXPECT_EQ(db_global.size_ft, a.counts[0] + b.counts[0]);
        EXPECT_EQ(db_global.size_rt, a.counts[1] + b.counts[1]);
        EXPECT_EQ(db_global.size_st, a.counts[3] + b.counts[3]);
        // Keys: the shop has 7 key fields, the depot 1.
        EXPECT_EQ(first.key_offset, 0);
        // Keys are counted per key field, apart from the seven tables above: the depot's keys
        // start at 7 behind the shop, the shop's at 1 behind the depot.
        EXPECT_EQ(second.key_offset, shop_first ? 7 : 1);
        EXPECT_EQ(db_global.no_of_keys, 8);
        // The merged entries hold global numbers: the record types' files, the sets' owners.
        for (int r = 0; r < b.counts[1]; ++r) {
            // Only the second database is checked, since with offsets of 0 the first one's local
            // and global numbers are equal.
            const RecordEntry& e = db_global.record_table[second.rt_offset + r];
            // Column 0 of a dictionary record is its local file number and column 3 its first
            // field. With the shop first, the depot's local file 0 becomes global file 5.
            EXPECT_EQ(e.file, b.records[static_cast<size_t>(r)][0] + second.ft_offset);
            EXPECT_EQ(e.first_field, b.records[static_cast<size_t>(r)][3] + second.fd_offset);
        }
        for (int s = 0; s < b.counts[3]; ++s) {
            // Column 1 of a dictionary set is the local owner record. Behind the shop's five
            // record types, local owner 0 becomes 5.
            EXPECT_EQ(db_global.set_table[second.st_offset + s].owner,
                      b.sets[static_cast<size_t>(s)][1] + second.rt_offset);
        }
        // Each system record is the current record of its database after the open.
        EXPECT_EQ(db_global.curr_db, 0) << "the first database named is current";
        for (int dbn = 0; dbn < 2; ++dbn) {
            EXPECT_EQ(record_type(dbn), SYSTEM);
            EXPECT_EQ(current(dbn), db_global.db_table[dbn].sysdba);
            int file = -1;
            int64_t slot = -1;
            // Decoding yields a file number local to the database, so 0 is expected for the second
            // one too, although its files start at 5 or 3 in the merged table.
            ASSERT_EQ(d_decode_dba(current(dbn), &file, &slot), 0);
            EXPECT_EQ(file, 0) << "both system records live in their database's first file";
            EXPECT_EQ(slot, 1);
        }
        // The engine is closed and reset so that the next naming order starts from nothing left by
        // this one.
        ASSERT_EQ(d_close(), 0);
        reset_engine();
    }
}

TEST_F(TwoDatabaseTest, EachDatabaseIsReachedByItsNumberWithItsOwnCurrencyAndScan) {
    open("shop;depot");
    // Record 10001 is a region in database 0 and a bin in database 1.
    ASSERT_EQ(d_recfrst(REGION, 0), 0);
    // A record scan follows slots, not keys: N comes first here, while the REGIONS set further
    // down starts with E.
    EXPECT_EQ(text(REGION_CODE, 0), "N");
    ASSERT_EQ(d_recfrst(BIN, 1), 0);
    EXPECT_EQ(text(BIN_LABEL, 1), "B1");
    // Addresses carry the file number within their own database.
    int file = -1;
    int64_t slot = -1;
    ASSERT_EQ(d_decode_dba(current(1), &file, &slot), 0);
    EXPECT_EQ(file, DEPOT_BIN);
    EXPECT_EQ(slot, 1);
    // Interleaved scans keep a position per database.
    ASSERT_EQ(d_recnext(0), 0);
    EXPECT_EQ(text(REGION_CODE, 0), "E");
    ASSERT_EQ(d_recnext(1), 0);
    EXPECT_EQ(text(BIN_LABEL, 1), "A7");
    EXPECT_EQ(number<int32_t>(CAPACITY, 1), 250);
    ASSERT_EQ(d_recnext(0), 0);
    EXPECT_EQ(text(REGION_CODE, 0), "S");
    ASSERT_EQ(d_recnext(1), 0);
    EXPECT_EQ(text(BIN_LABEL, 1), "C3");
    // The depot's scan runs out after three bins; the shop's must still go on to its fourth
    // region.
    EXPECT_EQ(d_recnext(1), DB_NOT_FOUND);
    ASSERT_EQ(d_recnext(0), 0);
    EXPECT_EQ(text(REGION_CODE, 0), "W");

    // Sets and keys of each database.
    std::vector<std::string> bins;
    // No d_setor is needed first: after the open the system record already serves as owner. The
    // loop ends at the first non-zero status, so a failure shows up as a short list.
    for (int st = d_findfm(BINS, 1); st == 0; st = d_findnm(BINS, 1))
        bins.push_back(text(BIN_LABEL, 1));
    EXPECT_EQ(bins, (std::vector<std::string>{"B1", "A7", "C3"}));
    std::vector<std::string> regions;
    for (int st = d_findfm(REGIONS, 0); st == 0; st = d_findnm(REGIONS, 0))
        regions.push_back(text(REGION_CODE, 0));
    EXPECT_EQ(regions, (std::vector<std::string>{"E", "N", "S", "W"}));
    // The same key value is looked up in both databases; only the depot's index may hold A7.
    ASSERT_EQ(d_keyfind(BIN_LABEL, "A7", 1), 0);
    EXPECT_EQ(number<int32_t>(CAPACITY, 1), 250);
    EXPECT_EQ(d_keyfind(REGION_CODE, "A7", 0), DB_NOT_FOUND);
    ASSERT_EQ(d_keyfind(REGION_CODE, "S", 0), 0);
    EXPECT_EQ(text(REGION_LABEL, 0), "South");
    std::vector<std::string> labels;
    // Walking the key gives ascending labels, A7 before B1, unlike the set order checked above.
    for (int st = d_keyfrst(BIN_LABEL, 1); st == 0; st = d_keynext(BIN_LABEL, 1))
        labels.push_back(text(BIN_LABEL, 1));
    EXPECT_EQ(labels, (std::vector<std::string>{"A7", "B1", "C3"}));
    // Numbers beyond the depot's own tables are refused there, though the shop has them.
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_recfrst(CUSTOMER, 1), DBE_INVALID_RECORD); });
    // The depot has only record types 10000 and 10001, so CUSTOMER lies past its end. The status
    // is checked inside the lambda, the printed message here.
    EXPECT_EQ(err, "ORVDL0402E *** Orvandel database error -3 - invalid record\n");
    err = dbd_test::Capture::err([] { EXPECT_EQ(d_findfm(CLIENTS, 1), DBE_INVALID_SET); });
    EXPECT_EQ(err, "ORVDL0400E *** Orvandel database error -2 - invalid set\n");
    // Two databases are open, numbered 0 and 1, so 2 is refused as a database, not as a record.
    err = dbd_test::Capture::err([] { EXPECT_EQ(d_recfrst(BIN, 2), DBE_INVALID_DATABASE); });
    EXPECT_EQ(err, "ORVDL0497E *** Orvandel database error -4 - invalid database\n");
}

TEST_F(TwoDatabaseTest, ChangesGoToTheFilesOfTheDatabaseAddressed) {
    open("shop;depot");
    // A raw image of the bin record: label at byte 0, capacity at byte 6, the rest zero. The
    // capacity is copied with memcpy because byte 6 is not an aligned position for an int32_t.
    unsigned char bin[34] = {};
    std::memcpy(bin, "Z9", 2);
    const int32_t capacity = 77;
    std::memcpy(bin + 6, &capacity, 4);
    // d_fillnew leaves the new bin current, and d_connect then links the current record into BINS,
    // so the order matters.
    ASSERT_EQ(d_fillnew(BIN, bin, 1), 0);
    ASSERT_EQ(d_connect(BINS, 1), 0);
    // Closed before the tool runs, since the tool works on the files and not on the engine's
    // state.
    ASSERT_EQ(d_close(), 0);
    std::string out;
    EXPECT_EQ(run_tool(dir_, "check depot", &out), 0) << out;
    EXPECT_EQ(run_tool(dir_, "dump depot bin", &out), 0) << out;
    // The new bin comes last, after the three existing ones, with the 77 written at byte 6.
    EXPECT_EQ(out, "label,capacity\nB1,10\nA7,250\nC3,0\nZ9,77\n");
    EXPECT_EQ(run_tool(dir_, "check shop", &out), 0) << out;
    EXPECT_EQ(out, "shop: sound (5 files, 24 records, 3 sets)\n") << "the shop is untouched";
}

// An explicit database number addresses that database for the one call; -1 keeps addressing the
// current database (the first one opened), whose current record was saved meanwhile.
TEST_F(TwoDatabaseTest, MinusOneAddressesTheCurrentDatabaseNotTheOneNamedLast) {
    open("shop;depot");
    ASSERT_EQ(d_keyfind(REGION_CODE, "S", -1), 0);
    // Kept to show at the end that the shop's position survived the depot lookup.
    const DB_ADDR south = current(-1);
    ASSERT_EQ(d_keyfind(BIN_LABEL, "A7", 1), 0);
    EXPECT_EQ(text(BIN_LABEL, 1), "A7");
    EXPECT_EQ(db_global.curr_db, 0) << "a call naming database 1 does not make it current";
    // Had the depot become current, -1 would now read a bin instead of region S.
    EXPECT_EQ(text(REGION_CODE, -1), "S");
    EXPECT_EQ(current(-1), south);
}

// The shop as the second database: its files, keys, sets and stamps are all reached through the
// offsets, and what is written there lands in the shop's own files.
TEST_F(TwoDatabaseTest, TheShopWorksTheSameAsTheSecondDatabase) {
    // The counter is read from the file before the open, as an independent value for the stamp
    // d_utscs returns below.
    const uint32_t dat = stamp_counter("shop.dat");
    // Sets a known value while the files are closed; the note created below is expected to carry 6
    // as its stamp.
    patch_le32("shop.nte", 16, 6);
    // With the depot first, the shop's tables start behind 3 files and 2 record types, so a
    // forgotten offset would reach the depot.
    open("depot;shop");
    const int shop = 1;
    uint32_t ts = 0;
    ASSERT_EQ(d_utscs(REGIONS, &ts, shop), 0) << "the shop's system record owns regions";
    EXPECT_EQ(ts, dat);
    const int32_t no = 101;
    ASSERT_EQ(d_keyfind(CUST_NO, &no, shop), 0);
    EXPECT_EQ(text(SURNAME, shop), "Adler");
    // Makes customer 101, just found, the owner whose HISTORY is walked. The walk itself moves the
    // current record on to the members.
    ASSERT_EQ(d_setor(HISTORY, shop), 0);
    int members = 0;
    for (int st = d_findfm(HISTORY, shop); st == 0; st = d_findnm(HISTORY, shop)) ++members;
    EXPECT_EQ(members, 5);
    unsigned char note[56] = {};
    std::memcpy(note, "late", 4);
    ASSERT_EQ(d_fillnew(NOTE, note, shop), 0);
    // Saved because the customer lookup below replaces the current record.
    const DB_ADDR fresh = current(shop);
    int file = -1;
    int64_t slot = -1;
    ASSERT_EQ(d_decode_dba(fresh, &file, &slot), 0);
    EXPECT_EQ(file, SHOP_NTE) << "the address holds the file within the shop";
    EXPECT_EQ(slot, 6);
    ASSERT_EQ(d_utscr(&ts, shop), 0);
    EXPECT_EQ(ts, 6u);
    // d_connect needs both a current owner and a current record. The customer is found and made
    // owner first, then d_crset brings the note back as current; without that step the customer
    // would still be current.
    ASSERT_EQ(d_keyfind(CUST_NO, &no, shop), 0);
    ASSERT_EQ(d_setor(HISTORY, shop), 0);
    ASSERT_EQ(d_crset(&fresh, shop), 0);
    ASSERT_EQ(d_connect(HISTORY, shop), 0);
    // Finding the note by its topic shows that the key entry leads to the same address as the
    // record.
    ASSERT_EQ(d_keyfind(TOPIC, "late", shop), 0);
    EXPECT_EQ(current(shop), fresh);
    ASSERT_EQ(d_close(), 0);
    std::string out;
    EXPECT_EQ(run_tool(dir_, "check shop", &out), 0) << out;
    // One more than the 24 records of the untouched shop.
    EXPECT_EQ(out, "shop: sound (5 files, 25 records, 3 sets)\n");
    EXPECT_EQ(run_tool(dir_, "check depot", &out), 0) << out;
    EXPECT_EQ(run_tool(dir_, "dump shop note", &out), 0) << out;
    // The text from the last "late" to the end is the final row. The empty column was left zero in
    // the image, and 101 is the customer the note was connected to.
    EXPECT_EQ(out.substr(out.rfind("late")), "late,,101\n");
}

// Opening a second database beside the first leaves the first one's current record alone.
TEST_F(TwoDatabaseTest, AddingADatabaseKeepsTheCurrentRecordOfTheOpenOne) {
    open("shop");
    ASSERT_EQ(d_keyfind(REGION_CODE, "S", 0), 0);
    const DB_ADDR before = current(0);
    // Guards the comparison below, which would also hold if both addresses were empty.
    ASSERT_NE(before, 0u);
    int rc = 0;
    // The output is captured so that a failed open shows its message in the assertion.
    std::string err = dbd_test::Capture::err([&] { rc = d_iopen("depot"); });
    ASSERT_EQ(rc, 0) << err;
    EXPECT_EQ(current(0), before);
    EXPECT_EQ(text(REGION_CODE, 0), "S");
}

// Adding a database to an open one gives the same tables as opening both; closing the first
// moves the second down to database 0, where its records are found as before.
TEST_F(TwoDatabaseTest, AddedAndClosedDatabasesKeepTheOthersReachable) {
    open("shop");
    int rc = 0;
    std::string err = dbd_test::Capture::err([&] { rc = d_iopen("depot"); });
    ASSERT_EQ(rc, 0) << err;
    ASSERT_EQ(db_global.no_of_dbs, 2);
    // Five files and five record types of the shop come before the depot's.
    EXPECT_EQ(db_global.db_table[1].ft_offset, 5);
    EXPECT_EQ(db_global.db_table[1].rt_offset, 5);
    ASSERT_EQ(d_recfrst(REGION, 0), 0);
    EXPECT_EQ(text(REGION_CODE, 0), "N") << "the shop is still reachable as database 0";
    EXPECT_EQ(record_type(1), SYSTEM);
    std::vector<std::string> bins;
    for (int st = d_findfm(BINS, 1); st == 0; st = d_findnm(BINS, 1))
        bins.push_back(text(BIN_LABEL, 1));
    EXPECT_EQ(bins, (std::vector<std::string>{"B1", "A7", "C3"}));

    // Removing database 0 renumbers the depot from 1 to 0, and its offsets must drop from 5 to 0
    // with it.
    ASSERT_EQ(d_iclose(0), 0);
    ASSERT_EQ(db_global.no_of_dbs, 1);
    EXPECT_STREQ(db_global.db_table[0].name, "depot");
    EXPECT_EQ(db_global.db_table[0].ft_offset, 0);
    EXPECT_EQ(db_global.db_table[0].rt_offset, 0);
    // The lookup depends on the moved key and file tables; C3 in slot 3 shows that the right
    // record is reached.
    ASSERT_EQ(d_keyfind(BIN_LABEL, "C3", 0), 0);
    int file = -1;
    int64_t slot = -1;
    ASSERT_EQ(d_decode_dba(current(0), &file, &slot), 0);
    EXPECT_EQ(file, DEPOT_BIN);
    EXPECT_EQ(slot, 3);
    EXPECT_EQ(number<int32_t>(CAPACITY, 0), 0);
    bins.clear();
    // The key lookup left bin C3 current, so the system record is made current again and then set
    // as owner before the set is walked.
    ASSERT_EQ(d_recfrst(SYSTEM, 0), 0);
    ASSERT_EQ(d_setor(BINS, 0), 0);
    for (int st = d_findfm(BINS, 0); st == 0; st = d_findnm(BINS, 0))
        bins.push_back(text(BIN_LABEL, 0));
    EXPECT_EQ(bins, (std::vector<std::string>{"B1", "A7", "C3"}));
    // Number 1 was valid until the close; with one database left it must be refused.
    err = dbd_test::Capture::err([&] { rc = d_recfrst(BIN, 1); });
    EXPECT_EQ(rc, DBE_INVALID_DATABASE);
    EXPECT_EQ(err, "ORVDL0497E *** Orvandel database error -4 - invalid database\n");
}

// Caller numbers: record 10000 + i, set 20000 + i, field record * 1000 + field within the record.
TEST_F(TwoDatabaseTest, CallerNumbersDecodeAsTheDictionariesDefineThem) {
    const DictionaryFile dicts[] = {DictionaryFile::read(path("shop.dbd")),
                                    DictionaryFile::read(path("depot.dbd"))};
    // The names confirm the numbers the tests use.
    EXPECT_EQ(dicts[0].record_names,
              (std::vector<std::string>{"SYSTEM", "REGION", "CUSTOMER", "PURCHASE", "NOTE"}));
    EXPECT_EQ(dicts[0].set_names, (std::vector<std::string>{"REGIONS", "CLIENTS", "HISTORY"}));
    // The remainder by 1000 is the field's place within its record, added to the record's first
    // field. A caller number of 3002 would mean field 2 of record 3.
    EXPECT_EQ(dicts[0].field_names[static_cast<size_t>(dicts[0].records[3][3] + BY_DAY % 1000)],
              "BY_DAY");
    EXPECT_EQ(dicts[0].field_names[static_cast<size_t>(dicts[0].records[4][3] + BODY % 1000)],
              "BODY");
    EXPECT_EQ(dicts[1].record_names, (std::vector<std::string>{"SYSTEM", "BIN"}));
    open("shop;depot");
    // Stays in force to the end of the test, where many refusals are provoked on purpose.
    ErrorsOff quiet;
    for (int dbn = 0; dbn < 2; ++dbn) {
        SCOPED_TRACE(dbn);
        const DictionaryFile& d = dicts[dbn];
        // The check functions take no database number; they decode within the database entered
        // here.
        ASSERT_EQ(db_enter(dbn), 0);
        const DbTableEntry& db = db_global.db_table[dbn];
        for (int r = 0; r < d.counts[1]; ++r) {
            int index = -1;
            RecordEntry* entry = nullptr;
            ASSERT_EQ(nrec_check(RECMARK + r, &index, &entry), 0);
            // With the shop first, 10001 gives index 1 in the shop and 5 + 1 = 6 in the depot.
            EXPECT_EQ(index, db.rt_offset + r);
            // The pointer must lead into the merged table itself, not to a copy.
            EXPECT_EQ(entry, &db_global.record_table[index]);
            // Can be negative for a record without fields, in which case the loop does not run and
            // the check after it uses 0 as the first invalid field.
            const int nfields = d.records[static_cast<size_t>(r)][4];
            for (int f = 0; f < nfields; ++f) {
                int ri = -1, fi = -1;
                RecordEntry* re = nullptr;
                FieldEntry* fe = nullptr;
                ASSERT_EQ(nfld_check(r * FLDMARK + f, &ri, &fi, &re, &fe), 0) << r << "/" << f;
                EXPECT_EQ(ri, db.rt_offset + r);
                EXPECT_EQ(fi, db.fd_offset + d.records[static_cast<size_t>(r)][3] + f);
                EXPECT_EQ(fe->record, ri) << "the field belongs to the record decoded";
                // Subtracting fd_offset turns the global index back into the dictionary's own
                // field number.
                EXPECT_EQ(fe->length, d.fields[static_cast<size_t>(fi - db.fd_offset)][0]);
            }
            // One past the record's fields, and the system record's none.
            EXPECT_EQ(nfld_check(r * FLDMARK + (nfields < 0 ? 0 : nfields), nullptr, nullptr,
                                 nullptr, nullptr),
                      DBE_INVALID_FIELD);
        }
        // The limit is the database's own count, not the merged size: 10005 in the shop would
        // otherwise land on index 5, the depot's system record.
        EXPECT_EQ(nrec_check(RECMARK + d.counts[1], nullptr, nullptr), DBE_INVALID_RECORD);
        EXPECT_EQ(nrec_check(RECMARK - 1, nullptr, nullptr), DBE_INVALID_RECORD);
        for (int s = 0; s < d.counts[3]; ++s) {
            int index = -1;
            SetEntry* entry = nullptr;
            ASSERT_EQ(nset_check(SETMARK + s, &index, &entry), 0);
            EXPECT_EQ(index, db.st_offset + s);
            EXPECT_EQ(entry->owner, d.sets[static_cast<size_t>(s)][1] + db.rt_offset);
        }
        // As with records, the shop's 20003 must not run on into the depot's sets.
        EXPECT_EQ(nset_check(SETMARK + d.counts[3], nullptr, nullptr), DBE_INVALID_SET);
        // The first number whose record part is out of range: 5000 for the shop, 2000 for the
        // depot.
        EXPECT_EQ(nfld_check(d.counts[1] * FLDMARK, nullptr, nullptr, nullptr, nullptr),
                  DBE_INVALID_FIELD);
        // In C++ -1 / 1000 is 0, so division alone would point at record 0; a negative number has
        // to be refused all the same.
        EXPECT_EQ(nfld_check(-1, nullptr, nullptr, nullptr, nullptr), DBE_INVALID_FIELD);
    }
}

}  // namespace
}  // namespace shop_test
