// A small test database for the page cache, record and set tests: a byte-level dictionary
// builder and a fixture that creates, opens and closes the database in a private directory.
//
// The default schema ("tdb"), all in data file 0 (slots of 92 bytes, 5 per 512-byte page) and
// key file 1:
//
//   record 0  system record; owns set 0 (all_people, order 'l')
//   record 1  city   (timestamped)  name c[16] unique key, pop i; owns set 1 (residents)
//   record 2  person                name c[20] key, age i, nick c[8] optional key 1;
//                                   member of sets 0 and 1 (sorted by age)
//   record 3  pet                   name c[12], age i; member of set 1 (sorted by age)
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/dictionary.h"
#include "engine/store/page_cache.h"
#include "orvandel.h"

namespace testdb {

// A dictionary's tables and names; written with the engine's own encoder.
struct Schema : DictionaryImage {
    Schema() { page_size = 512; }
};

inline FileEntry file(const char* name, char type, int slots, int slot_size, int page_size) {
    FileEntry f{};
    std::snprintf(f.name, sizeof f.name, "%s", name);
    f.desc = -1;
    f.status = FILE_CLOSED;
    f.type = type;
    f.slots = static_cast<int16_t>(slots);
    f.slot_size = static_cast<int16_t>(slot_size);
    f.page_size = static_cast<int16_t>(page_size);
    return f;
}

inline FieldEntry field(char key, char type, int length, int dim, int keyfile, int keyno,
                        int offset, int record, int flags = 0) {
    FieldEntry f{};
    f.key = key;
    f.type = type;
    f.length = static_cast<int16_t>(length);
    f.dims[0] = static_cast<int16_t>(dim);
    f.keyfile = static_cast<int16_t>(keyfile);
    f.keyno = static_cast<int16_t>(keyno);
    f.offset = static_cast<int16_t>(offset);
    f.record = static_cast<int16_t>(record);
    f.flags = static_cast<uint16_t>(flags);
    return f;
}

// Field offsets of the default schema.
inline constexpr int kCityName = 18, kCityPop = 34, kCitySetPtr = 38;
inline constexpr int kPersonName = 11, kPersonAge = 31, kPersonNick = 35, kPersonAllPtr = 43,
                     kPersonResPtr = 67;
inline constexpr int kPetName = 10, kPetAge = 22, kPetResPtr = 26;
// Caller numbers.
inline constexpr int SYSTEM = 10000, CITY = 10001, PERSON = 10002, PET = 10003;
inline constexpr int ALL_PEOPLE = 20000, RESIDENTS = 20001;
inline constexpr int CITY_NAME = 1000, CITY_POP = 1001, PERSON_NAME = 2000, PERSON_AGE = 2001,
                     PERSON_NICK = 2002, PET_NAME = 3000, PET_AGE = 3001;

inline Schema default_schema(char residents_order = 'a') {
    Schema s;
    s.files.push_back(file("tdb.d01", 'd', 5, 92, 512));
    s.files.push_back(file("tdb.k01", 'k', 13, 38, 512));
    s.records = {
        RecordEntry{0, 34, 10, 0, -1, 0},           // system
        RecordEntry{0, 62, 18, 0, 2, TIMESTAMPED},  // city
        RecordEntry{0, 91, 11, 2, 3, 0},            // person
        RecordEntry{0, 50, 10, 5, 2, 0},            // pet
    };
    s.fields = {
        field('u', 'c', 16, 16, 1, 0, kCityName, 1),
        field('n', 'i', 4, 0, 0, 0, kCityPop, 1),
        field('d', 'c', 20, 20, 1, 1, kPersonName, 2),
        field('n', 'i', 4, 0, 0, 0, kPersonAge, 2),
        field('d', 'c', 8, 8, 1, 2, kPersonNick, 2, 1 << OPTKEY_SHIFT),
        field('n', 'c', 12, 12, 0, 0, kPetName, 3),
        field('n', 'i', 4, 0, 0, 0, kPetAge, 3),
    };
    s.sets = {
        SetEntry{'l', 0, 10, 0, 1, 0},
        SetEntry{residents_order, 1, kCitySetPtr, 1, 2, 0},
    };
    s.members = {
        MemberEntry{2, kPersonAllPtr, 0, 0},
        MemberEntry{2, kPersonResPtr, 0, 1},
        MemberEntry{3, kPetResPtr, 1, 1},
    };
    s.sorts = {SortEntry{3, 1}, SortEntry{6, 1}};
    s.record_names = {"system", "city", "person", "pet"};
    s.field_names = {"name", "pop", "name", "age", "nick", "name", "age"};
    s.set_names = {"all_people", "residents"};
    return s;
}

// Fixture: a fresh directory with the database created and open in single-user mode.
class TestDb : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    int data_pages = 16;  // cache size for the open
    int max_files = 8;

    void SetUp() override {
        char tmpl[] = "/tmp/orvandel_pc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        fio_reset_faults();
        if (db_global.dbopen != 0) (void)d_close();
        db_global_reset_for_tests();  // forget paths read from the environment before
    }

    void TearDown() override {
        fio_reset_faults();
        if (db_global.dbopen != 0) (void)d_close();
        (void)d_off_opt(OPT_READONLY);
        unsetenv("DBTAF");
        db_global_reset_for_tests();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string path_of(const char* name) const { return (dir / name).string(); }

    // Writes the dictionary, opens the database and creates its files.
    void create(const Schema& s = default_schema()) {
        write_dbd(s, "tdb");
        ASSERT_EQ(open_db(), 0);
        ASSERT_EQ(d_initialize(0), 0);
    }

    void write_dbd(const Schema& s, const char* name) {
        std::vector<unsigned char> bytes = dbd_encode(s);
        std::FILE* f = std::fopen(path_of((std::string(name) + ".dbd").c_str()).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    int open_db(const char* mode = "c") {
        std::string taf = dir.string() + "/";
        setenv("DBTAF", taf.c_str(), 1);
        (void)d_setpages(data_pages, 4);
        (void)d_setfiles(max_files);
        return d_open(path_of("tdb").c_str(), mode);
    }

    int reopen(const char* mode = "c") {
        EXPECT_EQ(d_close(), 0);
        return open_db(mode);
    }

    // Record helpers.
    DB_ADDR current() const { return db_global.curr_rec; }

    static std::string text(const unsigned char* p, size_t n) {
        size_t len = 0;
        while (len < n && p[len] != 0) ++len;
        return std::string(reinterpret_cast<const char*>(p), len);
    }
};

// Captures db_status values reported through the error callback instead of stderr.
struct ErrorCapture {
    static std::vector<int>& codes() {
        static std::vector<int> c;
        return c;
    }
    static void callback(int status, const char*) { codes().push_back(status); }
    ErrorCapture() {
        codes().clear();
        (void)d_set_dberr(&ErrorCapture::callback);
    }
    ~ErrorCapture() { (void)d_set_dberr(nullptr); }
};

}  // namespace testdb
