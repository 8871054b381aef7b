// Test helper: builds .dbd dictionary images byte by byte, and a scratch directory fixture
// that gives every test a fresh engine state, a fresh working directory and a clean environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/country_table.h"
#include "engine/io/db_global.h"
#include "engine/io/file_io.h"
#include "engine/store/overflow.h"
#include "engine/store/page_cache.h"
#include "orvandel.h"

namespace dbd_test {

struct FileDef {
    std::string name;
    char type;  // 'd' or 'k'
    int16_t slots, slot_size, page_size, flags;
};
struct FieldDef {
    char key, type;
    int16_t length;
    int16_t dims[3];
    int16_t keyfile, keyno, offset, record;
    uint16_t flags;
};

// A dictionary as the tables of the file hold it; bytes() lays it out exactly.
struct DbdImage {
    unsigned char version[6] = {'V', '3', '.', '0', '0', 0};
    int16_t page_size = 1024;
    std::vector<FileDef> files;
    std::vector<std::vector<int16_t>> records;  // file length data first_field fields flags
    std::vector<FieldDef> fields;
    std::vector<std::vector<int16_t>> sets;     // order owner owner_ptr members count flags
    std::vector<std::vector<int16_t>> members;  // record member_ptr sort_fields sort_count
    std::vector<std::vector<int16_t>> sorts;    // field set
    std::vector<std::vector<int16_t>> keys;     // key field offset sort
    std::vector<std::string> names;

    std::vector<unsigned char> bytes() const {
        std::vector<unsigned char> out(22, 0);
        std::memcpy(out.data(), version, 6);
        auto p16 = [&out](size_t at, int v) {
            put_le16(out.data() + at, static_cast<uint16_t>(v));
        };
        p16(6, page_size);
        p16(8, static_cast<int>(files.size()));
        p16(10, static_cast<int>(records.size()));
        p16(12, static_cast<int>(fields.size()));
        p16(14, static_cast<int>(sets.size()));
        p16(16, static_cast<int>(members.size()));
        p16(18, static_cast<int>(sorts.size()));
        p16(20, static_cast<int>(keys.size()));
        for (const FileDef& f : files) {
            size_t at = out.size();
            out.resize(at + 1038, 0);
            std::memcpy(out.data() + at, f.name.data(), std::min<size_t>(f.name.size(), 1026));
            p16(at + 1026, -1);
            out[at + 1028] = 'c';
            out[at + 1029] = static_cast<unsigned char>(f.type);
            p16(at + 1030, f.slots);
            p16(at + 1032, f.slot_size);
            p16(at + 1034, f.page_size);
            p16(at + 1036, f.flags);
        }
        auto words = [&](const std::vector<std::vector<int16_t>>& rows) {
            for (const auto& row : rows) {
                for (int16_t v : row) {
                    size_t at = out.size();
                    out.resize(at + 2);
                    p16(at, v);
                }
            }
        };
        words(records);
        for (const FieldDef& f : fields) {
            size_t at = out.size();
            out.resize(at + 20, 0);
            out[at] = static_cast<unsigned char>(f.key);
            out[at + 1] = static_cast<unsigned char>(f.type);
            p16(at + 2, f.length);
            for (int i = 0; i < 3; ++i) p16(at + 4 + 2 * i, f.dims[i]);
            p16(at + 10, f.keyfile);
            p16(at + 12, f.keyno);
            p16(at + 14, f.offset);
            p16(at + 16, f.record);
            p16(at + 18, f.flags);
        }
        words(sets);
        words(members);
        words(sorts);
        words(keys);
        for (const std::string& n : names) {
            out.insert(out.end(), n.begin(), n.end());
            out.push_back('\n');
        }
        return out;
    }

    void write(const std::string& path) const { write_bytes(path, bytes()); }

    static void write_bytes(const std::string& path, const std::vector<unsigned char>& b) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
};

// A small database "prefix": files prefix.dat (data, 58-byte slots) and prefix.key (key file);
// record 0 the system record (owner of set 0), record 1 "person" {name c[20] at 10, id i at 30
// (unique key 0), member pointer of set 0 at 34}.
inline DbdImage sample_image(const std::string& prefix) {
    DbdImage d;
    d.files = {{prefix + ".dat", 'd', 17, 58, 1024, 0}, {prefix + ".key", 'k', 45, 22, 1024, 0}};
    d.records = {{0, 34, 34, 0, -1, 0}, {0, 58, 10, 0, 2, 0}};
    d.fields = {{'n', 'c', 20, {20, 0, 0}, 0, 0, 10, 1, 0},
                {'u', 'i', 4, {0, 0, 0}, 1, 0, 30, 1, 0}};
    d.sets = {{'l', 0, 10, 0, 1, 0}};
    d.members = {{1, 34, 0, 0}};
    d.names = {"system", "person", "name", "id", "people"};
    return d;
}

// Captures what a piece of code writes to stderr or stdout.
struct Capture {
    static std::string err(const std::function<void()>& f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
    static std::string out(const std::function<void()>& f) {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

inline std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)),
                                      std::istreambuf_iterator<char>());
}

// A TAF image: version word, time (absent for 0x1EAF) and five entries with their checks.
inline std::vector<unsigned char> taf_image(uint16_t version, const std::vector<std::string>& names,
                                            uint32_t time = 1234) {
    const bool old = version == 0x1EAF;
    const size_t header = old ? 2 : 6;
    std::vector<unsigned char> b(header + 5 * 1028, 0);
    put_le16(b.data(), version);
    if (!old) put_le32(b.data() + 2, time);
    for (size_t k = 0; k < 5; ++k) {
        unsigned char* e = b.data() + header + k * 1028;
        std::string name = k < names.size() ? names[k] : "";
        uint32_t sum = 0xBEEF;
        for (unsigned char c : name) sum += c;
        put_le16(e, static_cast<uint16_t>(sum));
        std::memcpy(e + 2, name.data(), std::min<size_t>(name.size(), 1025));
    }
    return b;
}

inline constexpr const char* kEngineEnv[] = {"DBDPATH",  "DBFPATH", "DBWDIR", "CTBPATH",
                                             "DBUSERID", "DBLOG",   "DBTAF",  "LOCKMGR"};

// Fresh engine state, clean environment and a new current directory for every test.
class EngineTest : public testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/orvandel_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        for (const char* name : kEngineEnv) unsetenv(name);
        reset_engine();
    }
    void TearDown() override {
        (void)d_close();
        reset_engine();
        for (const char* name : kEngineEnv) unsetenv(name);
        if (chdir(old_cwd_) != 0) ADD_FAILURE() << "cannot return to " << old_cwd_;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    static void reset_engine() {
        fio_reset_faults();
        (void)d_renclean();
        ctb_free();
        page_cache_reset();
        o_free(-1);
        overflow_state = OverflowState{};
        page_cache.db_pgtab_sz = 0;
        page_cache.ix_pgtab_sz = 0;
        db_global_reset_for_tests();
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
    char old_cwd_[4096] = {};
};

}  // namespace dbd_test
