// Dictionary files: reading byte images, refusing damaged ones, merging several, caller
// numbers, table growth, membership and file creation.
#include "engine/store/dictionary.h"

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/page_cache.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::sample_image;

namespace {

class DictionaryTest : public dbd_test::EngineTest {
  protected:
    // Opens in one-user mode, capturing the error output; returns the status.
    int open(const char* names, std::string* err = nullptr) {
        int rc = 0;
        std::string text = Capture::err([&] { rc = d_open(names, "o"); });
        if (err) *err = text;
        return rc;
    }
};

TEST_F(DictionaryTest, ReadsEveryTableOfOneDictionary) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    const DbGlobal& g = db_global;
    EXPECT_EQ(g.dbopen, 2);
    EXPECT_EQ(g.no_of_dbs, 1);
    ASSERT_EQ(g.size_ft, 2);
    EXPECT_STREQ(g.file_table[0].name, "a.dat");
    EXPECT_EQ(g.file_table[0].type, 'd');
    EXPECT_EQ(g.file_table[0].slots, 17);
    EXPECT_EQ(g.file_table[0].slot_size, 58);
    EXPECT_EQ(g.file_table[0].desc, -1);
    EXPECT_EQ(g.file_table[0].status, 'c');
    EXPECT_EQ(g.file_table[1].type, 'k');
    EXPECT_EQ(g.file_table[2].type, 'o') << "spare entry for the overflow file";
    ASSERT_EQ(g.size_rt, 2);
    EXPECT_EQ(g.record_table[0].fields, -1);
    EXPECT_EQ(g.record_table[1].length, 58);
    ASSERT_EQ(g.size_fd, 2);
    EXPECT_EQ(g.field_table[1].key, 'u');
    EXPECT_EQ(g.field_table[1].offset, 30);
    EXPECT_EQ(g.field_table[0].dims[0], 20);
    ASSERT_EQ(g.size_st, 1);
    EXPECT_EQ(g.set_table[0].owner_ptr, 10);
    EXPECT_EQ(g.member_table[0].member_ptr, 34);
    EXPECT_EQ(g.db_table[0].page_size, 1024);
    EXPECT_STREQ(g.db_table[0].name, "a");
    EXPECT_STREQ(g.db_table[0].path, "");
    // The system record (slot 1 of file 0) is current and owns set 0.
    EXPECT_EQ(g.db_table[0].sysdba, 1u);
    EXPECT_EQ(g.curr_rec, 1u);
    EXPECT_EQ(g.curr_own[0], 1u);
    EXPECT_EQ(g.curr_mem[0], 0u);
    EXPECT_EQ(g.curr_db, 0);
    EXPECT_EQ(g.scan_positions[0].rec, -1);
    EXPECT_EQ(g.co_time, nullptr) << "no timestamped record type";
    ASSERT_NE(g.open_slots, nullptr);
    EXPECT_EQ(g.open_slots[0].file, -1);
    EXPECT_EQ(d_close(), 0);
    EXPECT_EQ(g.dbopen, 0);
    EXPECT_EQ(g.file_table, nullptr);
}

// Each case damages the sample image; the open must fail with the status and leave the engine
// closed, never reading beyond what the file holds.
TEST_F(DictionaryTest, DamagedDictionariesAreRefused) {
    using Damage = std::function<void(DbdImage&, std::vector<unsigned char>&)>;
    struct Case {
        const char* what;
        int status;
        Damage damage;
    } cases[] = {
        {"sixth version byte not NUL", -21, [](DbdImage& d, auto&) { d.version[5] = 'x'; }},
        {"other version", -21, [](DbdImage& d, auto&) { d.version[4] = '1'; }},
        {"short version", -21, [](DbdImage& d, auto&) { d.version[4] = 0; }},
        {"file shorter than the version", -914, [](DbdImage&, auto& b) { b.resize(4); }},
        {"file shorter than the header", -914, [](DbdImage&, auto& b) { b.resize(15); }},
        {"counts larger than the file", -914,
         [](DbdImage&, auto& b) { put_le16(b.data() + 12, 9000); }},
        {"tables cut off", -914, [](DbdImage&, auto& b) { b.resize(22 + 2 * 1038 + 12); }},
        {"negative count", -21, [](DbdImage&, auto& b) { put_le16(b.data() + 14, 0xFFFF); }},
        {"file name without NUL", -21,
         [](DbdImage& d, auto&) { d.files[0].name = std::string(1026, 'n'); }},
        {"record in a missing file", -21, [](DbdImage& d, auto&) { d.records[1][0] = 5; }},
        {"record in a key file", -21, [](DbdImage& d, auto&) { d.records[1][0] = 1; }},
        {"record longer than its slots", -21, [](DbdImage& d, auto&) { d.records[1][1] = 60; }},
        {"fields past the table", -21, [](DbdImage& d, auto&) { d.records[1][4] = 3; }},
        {"field outside its record", -21, [](DbdImage& d, auto&) { d.fields[0].offset = 50; }},
        {"field of a missing record", -21, [](DbdImage& d, auto&) { d.fields[0].record = 2; }},
        {"int field of three bytes", -21, [](DbdImage& d, auto&) { d.fields[1].length = 3; }},
        {"string longer than its dimension", -21,
         [](DbdImage& d, auto&) { d.fields[0].dims[0] = 19; }},
        {"key in a data file", -21, [](DbdImage& d, auto&) { d.fields[1].keyfile = 0; }},
        {"key number past the keys", -21, [](DbdImage& d, auto&) { d.fields[1].keyno = 1; }},
        {"key longer than key slots", -21, [](DbdImage& d, auto&) { d.files[1].slot_size = 20; }},
        {"slots overflow the page", -21, [](DbdImage& d, auto&) { d.files[0].slots = 18; }},
        {"zero slot size", -21, [](DbdImage& d, auto&) { d.files[0].slot_size = 0; }},
        {"set pointer outside owner", -21, [](DbdImage& d, auto&) { d.sets[0][2] = 20; }},
        {"set members past the table", -21, [](DbdImage& d, auto&) { d.sets[0][4] = 2; }},
        {"member pointer outside", -21, [](DbdImage& d, auto&) { d.members[0][1] = 40; }},
        {"member of a missing record", -21, [](DbdImage& d, auto&) { d.members[0][0] = -1; }},
        {"sort entry out of range", -21,
         [](DbdImage& d, auto&) {
             d.members[0][3] = 1;
             d.sorts = {{7, 0}};
         }},
        {"key nodes of two slots cannot split", -21,
         [](DbdImage& d, auto&) { d.files[1].slots = 2; }},
        {"dimension after an unused one", -21,
         [](DbdImage& d, auto&) {
             d.fields[0].dims[0] = 0;
             d.fields[0].dims[1] = 20;
         }},
        {"group member without its group", -21, [](DbdImage& d, auto&) { d.fields[1].flags = 2; }},
        {"group member outside its group", -21,
         [](DbdImage& d, auto&) {
             d.fields[0].type = 'g';
             d.fields[0].dims[0] = 0;
             d.fields[1].flags = 2;  // at 30, past the group's 20 bytes from 10
         }},
        {"compound key without components", -21,
         [](DbdImage& d, auto&) {
             d.fields[1].type = 'k';
             d.fields[1].offset = 0;
         }},
    };
    for (const Case& c : cases) {
        DbdImage d = sample_image("a");
        std::vector<unsigned char> b = d.bytes();
        const std::vector<unsigned char> before = b;
        c.damage(d, b);
        if (b == before) b = d.bytes();  // the case damaged the tables, not the bytes
        DbdImage::write_bytes("a.dbd", b);
        std::string err;
        EXPECT_EQ(open("a", &err), c.status) << c.what;
        EXPECT_NE(err.find("*** Orvandel database error " + std::to_string(c.status)),
                  std::string::npos)
            << c.what << ": " << err;
        EXPECT_EQ(db_global.dbopen, 0) << c.what;
        EXPECT_EQ(db_global.no_of_dbs, 0) << c.what;
        EXPECT_EQ(db_global.file_table, nullptr) << c.what;
    }
}

TEST_F(DictionaryTest, LongFieldsTakeTheirLengthFromTheDictionary) {
    for (int16_t length : {4, 8}) {
        DbdImage d = sample_image("a");
        d.fields[1].type = 'l';
        d.fields[1].length = length;
        d.fields[1].offset = 26;  // 26 + 8 still ends before the member pointer at 34
        d.files[1].slot_size = static_cast<int16_t>(length + 18);
        d.files[1].slots = static_cast<int16_t>((1024 - 14) / (length + 18));
        d.write("a.dbd");
        ASSERT_EQ(open("a"), 0) << length;
        EXPECT_EQ(db_global.field_table[1].length, length);
        ASSERT_EQ(d_close(), 0);
    }
    DbdImage d = sample_image("a");
    d.fields[1].type = 'l';
    d.fields[1].length = 6;
    d.write("a.dbd");
    EXPECT_EQ(open("a"), -21);
}

TEST_F(DictionaryTest, MissingDictionaryIsAnInvalidDatabase) {
    std::string err;
    EXPECT_EQ(open("nothere", &err), -4);
    EXPECT_EQ(err, "ORVDL0456E *** Orvandel database error -4 - invalid database: nothere.dbd\n");
}

TEST_F(DictionaryTest, MergesTwoDictionariesWithTheirOffsets) {
    sample_image("a").write("a.dbd");
    DbdImage b = sample_image("b");
    b.records.push_back({0, 20, 10, 2, 1, 0});  // a third record type with one field
    b.fields.push_back({'d', 's', 2, {0, 0, 0}, 1, 1, 10, 2, 0});  // second key of b
    b.names = {"system", "person", "extra", "name", "id", "n", "people"};
    b.write("b.dbd");
    ASSERT_EQ(open("a;b"), 0);
    const DbGlobal& g = db_global;
    ASSERT_EQ(g.no_of_dbs, 2);
    const DbTableEntry& db = g.db_table[1];
    EXPECT_EQ(db.ft_offset, 2);
    EXPECT_EQ(db.rt_offset, 2);
    EXPECT_EQ(db.fd_offset, 2);
    EXPECT_EQ(db.st_offset, 1);
    EXPECT_EQ(db.mt_offset, 1);
    EXPECT_EQ(db.key_offset, 1);
    EXPECT_EQ(g.size_ft, 4);
    EXPECT_EQ(g.size_rt, 5);
    EXPECT_EQ(g.size_fd, 5);
    EXPECT_EQ(g.file_table[4].type, 'o');
    // Record type 10000 of the second database is global record Size_rt of the first.
    ASSERT_EQ(db_enter(1), 0);
    int index = -1;
    ASSERT_EQ(nrec_check(10000, &index, nullptr), 0);
    EXPECT_EQ(index, 2);
    const RecordEntry& person = g.record_table[3];
    EXPECT_EQ(person.file, 2);
    EXPECT_EQ(person.first_field, 2);
    const FieldEntry& id = g.field_table[3];
    EXPECT_EQ(id.record, 3);
    EXPECT_EQ(id.keyfile, 3);
    EXPECT_EQ(id.keyno, 1);
    EXPECT_EQ(g.field_table[4].keyno, 2);
    EXPECT_EQ(g.set_table[1].owner, 2);
    EXPECT_EQ(g.set_table[1].members, 1);
    EXPECT_EQ(g.member_table[1].record, 3);
    EXPECT_EQ(g.curr_own[1], 1u) << "the system record of b owns b's set";
    EXPECT_EQ(g.no_of_keys, 3);
    // The first database stays the current one: naming database 1 selected it for one call.
    ASSERT_EQ(db_enter(-1), 0);
    EXPECT_EQ(g.curr_db, 0);
    EXPECT_EQ(g.setdb_on, 0);
}

TEST_F(DictionaryTest, DatabaseNamesAreLimited) {
    sample_image("a").write("abcdefghijk.dbd");
    struct Case {
        std::string names;
        int status;
    } cases[] = {
        {"abcdefghijkl", -35},         {"dir/abcdefghijkl", -35},
        {"x:abcdefghijkl", -35},       {std::string(1010, 'd') + "/a", -35},
        {std::string(1030, 'a'), -35}, {"abcdefghijk", 0},
        {"./abcdefghijk", 0},          {"a;", -4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(open(c.names.c_str()), c.status) << c.names.substr(0, 40);
        (void)d_close();
    }
}

TEST_F(DictionaryTest, PathOfTheNameLocatesDictionaryAndFiles) {
    ASSERT_EQ(mkdir("sub", 0777), 0);
    sample_image("a").write("sub/a.dbd");
    ASSERT_EQ(open("sub/a"), 0);
    EXPECT_STREQ(db_global.db_table[0].path, "sub/");
    EXPECT_STREQ(db_global.file_table[0].name, "sub/a.dat");
    EXPECT_STREQ(db_global.file_table[1].name, "sub/a.key");
}

TEST_F(DictionaryTest, NoSetsMeansNoSetArrays) {
    DbdImage d = sample_image("a");
    d.sets.clear();
    d.members.clear();
    d.records[0] = {0, 10, 10, 0, -1, 0};
    d.write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    EXPECT_EQ(db_global.size_st, 0);
    EXPECT_EQ(db_global.curr_own, nullptr);
    EXPECT_EQ(db_global.curr_mem, nullptr);
    EXPECT_EQ(db_global.set_table, nullptr);
}

TEST_F(DictionaryTest, TimestampedTypesGetTimestampArrays) {
    DbdImage d = sample_image("a");
    d.records[1] = {0, 58, 18, 0, 2, 1};  // timestamped: header 18 bytes
    d.fields[0].offset = 18;
    d.fields[0].length = 12;
    d.fields[0].dims[0] = 12;
    d.sets[0][5] = 1;
    d.records[0][1] = 34 + 4;
    d.write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    EXPECT_EQ(db_global.db_tsrecs, 1);
    EXPECT_EQ(db_global.db_tssets, 1);
    EXPECT_NE(db_global.co_time, nullptr);
    EXPECT_NE(db_global.cm_time, nullptr);
    EXPECT_NE(db_global.cs_time, nullptr);
}

TEST_F(DictionaryTest, CallerNumbersDecodeWithinTheCurrentDatabase) {
    DbdImage d = sample_image("a");
    // records 0 (system), 1 person (2 fields), 2 with 4 fields
    d.records.push_back({0, 50, 10, 2, 4, 0});
    for (int i = 0; i < 4; ++i)
        d.fields.push_back({'n', 's', 2, {0, 0, 0}, 0, 0, static_cast<int16_t>(10 + 2 * i), 2, 0});
    d.write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    struct Case {
        int fld;
        int status;
        int rec, field;
    } cases[] = {
        {2003, 0, 2, 5},  // the fourth field of the third record type
        {1000, 0, 1, 0},  {1001, 0, 1, 1}, {1002, -5, 0, 0},  // past the record's own fields
        {0, -5, 0, 0},                                        // the system record has none
        {3000, -5, 0, 0}, {-1, -5, 0, 0},  {2999, -5, 0, 0},
    };
    for (const Case& c : cases) {
        int rec = -1, field = -1;
        int rc = 0;
        std::string err =
            Capture::err([&] { rc = nfld_check(c.fld, &rec, &field, nullptr, nullptr); });
        EXPECT_EQ(rc, c.status) << c.fld;
        if (c.status == 0) {
            EXPECT_EQ(rec, c.rec) << c.fld;
            EXPECT_EQ(field, c.field) << c.fld;
        } else {
            EXPECT_EQ(err, "ORVDL0401E *** Orvandel database error -5 - invalid field name\n");
        }
    }
    int index = -1;
    EXPECT_EQ(nrec_check(10002, &index, nullptr), 0);
    EXPECT_EQ(index, 2);
    Capture::err([&] {
        EXPECT_EQ(nrec_check(10003, &index, nullptr), -3);
        EXPECT_EQ(nrec_check(9999, &index, nullptr), -3);
        EXPECT_EQ(nset_check(20001, &index, nullptr), -2);
        EXPECT_EQ(nset_check(10000, &index, nullptr), -2);
    });
    SetEntry* set = nullptr;
    EXPECT_EQ(nset_check(20000, &index, &set), 0);
    EXPECT_EQ(set, &db_global.set_table[0]);
}

TEST_F(DictionaryTest, TablesGrowAndShrink) {
    void* table = nullptr;
    ASSERT_EQ(alloc_table(&table, 8, 0), 0);
    std::memcpy(table, "abcdefgh", 8);
    ASSERT_EQ(alloc_table(&table, 12, 8), 0);
    EXPECT_EQ(std::memcmp(table, "abcdefgh\0\0\0\0", 12), 0);
    ASSERT_EQ(free_table(&table, 1, 2, 6, 2), 0);  // drop "cd" and "ef"
    EXPECT_EQ(std::memcmp(table, "abgh\0\0\0\0", 8), 0);
    Capture::err([&] {
        EXPECT_EQ(free_table(&table, 2, 4, 4, 2), -901);
        EXPECT_EQ(free_table(&table, 3, 2, 4, 2), -901);
    });
    ASSERT_EQ(free_table(&table, 0, 3, 4, 2), 0);
    EXPECT_EQ(table, nullptr);
    std::string err = Capture::err([&] { EXPECT_EQ(free_table(&table, 0, 0, 1, 2), -49); });
    EXPECT_EQ(err, "ORVDL0154E *** Orvandel database error -49 - invalid pointer\n");
}

TEST_F(DictionaryTest, InitfileWritesEmptyFiles) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    auto key = dbd_test::read_file("a.key");
    ASSERT_EQ(key.size(), 2048u) << "page 0 and the empty root";
    EXPECT_EQ(get_le64s(key.data()), -1);
    EXPECT_EQ(get_le64s(key.data() + 8), 2);
    EXPECT_EQ(get_le32(key.data() + 16), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.data() + 28)), "Orvandel Version 3.20");
    EXPECT_EQ(get_le16(key.data() + 1024 + 4), 0) << "root count";
    EXPECT_EQ(get_le64s(key.data() + 1024 + 6), -1) << "root's first child";
    auto dat = dbd_test::read_file("a.dat");
    ASSERT_EQ(dat.size(), 2048u) << "page 0 and the system record's page";
    EXPECT_EQ(get_le64s(dat.data()), 0);
    EXPECT_EQ(get_le64s(dat.data() + 8), 2);
    EXPECT_EQ(get_le32(dat.data() + 16), 1u);
    EXPECT_EQ(get_le16(dat.data() + 1024 + 4), 0) << "record id of the system record";
    EXPECT_EQ(get_le64(dat.data() + 1024 + 6), 1u) << "its own address";
    EXPECT_EQ(db_global.pgzero[0].next, 2) << "page 0 is read back into the cache";
    // An ordinary data file has only page 0.
    DbdImage d = sample_image("b");
    d.records[0][0] = 1;  // no system record type in b.dat... keep it in a file of its own
    d.files.push_back({"b.sys", 'd', 17, 58, 1024, 0});
    d.records[0][0] = 2;
    d.write("b.dbd");
    ASSERT_EQ(d_close(), 0);
    ASSERT_EQ(open("b"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    auto plain = dbd_test::read_file("b.dat");
    ASSERT_EQ(plain.size(), 1024u);
    EXPECT_EQ(get_le64s(plain.data() + 8), 1);
    EXPECT_EQ(dbd_test::read_file("b.sys").size(), 2048u);
}

TEST_F(DictionaryTest, InitfileChecksItsArguments) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    std::string err = Capture::err([] { EXPECT_EQ(d_initfile(2, -1), -905); });
    EXPECT_EQ(err,
              "ORVDL0467E *** Orvandel database error -905 - error opening file: file number 2\n");
    ASSERT_EQ(d_on_opt(2048), 0);
    err = Capture::err([] {
        EXPECT_EQ(d_initfile(0, -1), -939);
        EXPECT_EQ(d_initialize(-1), -939);
    });
    EXPECT_NE(err.find("ORVDL0464E"), std::string::npos);
    ASSERT_EQ(d_off_opt(2048), 0);
    struct stat st;
    EXPECT_NE(stat("a.dat", &st), 0) << "nothing was created while read-only";
}

TEST_F(DictionaryTest, IsMemberLooksAtTheOwnerPointer) {
    sample_image("a").write("a.dbd");
    ASSERT_EQ(open("a"), 0);
    ASSERT_EQ(d_initialize(-1), 0);
    // Write two person records by hand: slot 2 connected (owner 1), slot 3 not.
    ASSERT_EQ(d_close(), 0);
    {
        std::vector<unsigned char> dat = dbd_test::read_file("a.dat");
        auto slot = [&](int s) { return dat.data() + 1024 + 4 + (s - 1) * 58; };
        for (int s : {2, 3}) {
            put_le16(slot(s), 1);
            put_le64(slot(s) + 2, static_cast<uint64_t>(s));
        }
        put_le64(slot(2) + 34, 1);
        put_le64(dat.data() + 8, 4);
        DbdImage::write_bytes("a.dat", dat);
    }
    ASSERT_EQ(open("a"), 0);
    db_global.curr_rec = 2;
    EXPECT_EQ(d_ismember(20000, -1), 0);
    db_global.curr_rec = 3;
    EXPECT_EQ(d_ismember(20000, -1), 1);
    db_global.curr_rec = 1;  // the system record is no member type
    std::string err = Capture::err([] { EXPECT_EQ(d_ismember(20000, -1), -19); });
    EXPECT_NE(err, "");
    db_global.curr_rec = 0;
    err = Capture::err([] { EXPECT_EQ(d_ismember(20000, -1), -7); });
    EXPECT_EQ(err, "ORVDL0452E *** Orvandel database error -7 - no current record\n");
    Capture::err([] { EXPECT_EQ(d_ismember(20001, -1), -2); });
}

}  // namespace

namespace {

// The one codec of the format: the test image (laid out independently in dictionary_image.h)
// decodes to its own tables and names, and encodes back to the same bytes.
TEST(DictionaryCodec, DecodesAndEncodesTheImageByteForByte) {
    const std::vector<unsigned char> bytes = sample_image("a").bytes();
    DictionaryImage image;
    std::string why;
    ASSERT_TRUE(dbd_decode(bytes.data(), bytes.size(), &image, &why)) << why;
    EXPECT_EQ(image.files.size(), 2u);
    EXPECT_EQ(image.record_names, (std::vector<std::string>{"system", "person"}));
    EXPECT_EQ(image.field_names, (std::vector<std::string>{"name", "id"}));
    EXPECT_EQ(image.set_names, (std::vector<std::string>{"people"}));
    EXPECT_EQ(dbd_encode(image), bytes);
}

TEST(DictionaryCodec, NamesSectionRules) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string tail;  // bytes after the names written one per line
        bool ok;
    } cases[] = {
        {"every name on its line", {"system", "person", "name", "id", "people"}, "", true},
        {"the last line without its newline", {"system", "person", "name", "id"}, "people", true},
        {"a name missing", {"system", "person", "name", "id"}, "", false},
        {"a name of 33 characters",
         {"system", "person", std::string(33, 'n'), "id", "people"},
         "",
         false},
        {"a name of 32 characters",
         {"system", "person", std::string(32, 'n'), "id", "people"},
         "",
         true},
    };
    for (const Case& c : cases) {
        DbdImage d = sample_image("a");
        d.names = c.names;
        std::vector<unsigned char> bytes = d.bytes();
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        DictionaryImage image;
        std::string why;
        EXPECT_EQ(dbd_decode(bytes.data(), bytes.size(), &image, &why), c.ok) << c.what << why;
    }
    // A carriage return before a newline is not part of the name.
    DbdImage d = sample_image("a");
    d.names = {"system\r", "person", "name", "id", "people"};
    const std::vector<unsigned char> bytes = d.bytes();
    DictionaryImage image;
    std::string why;
    ASSERT_TRUE(dbd_decode(bytes.data(), bytes.size(), &image, &why)) << why;
    EXPECT_EQ(image.record_names[0], "system");
}

}  // namespace
