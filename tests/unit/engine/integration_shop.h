// Databases built by the real `orvandel` tool for the engine's integration tests.
//
// The tool compiles tests/fixtures/engine_shop.ddl and engine_depot.ddl, creates their files and
// loads the engine_*.csv rows once per test program, in a private directory. Every test then
// works on its own copy of those files in a fresh working directory (dbd_test::EngineTest), so a
// test may change or damage them freely.
//
// The caller numbers below are those the dictionaries give (checked against the names in the
// .dbd files by the decoder test).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "orvandel.h"

static_assert(std::endian::native == std::endian::little,
              "the tests read stored integers through plain copies");

namespace shop_test {

// ---- caller numbers of the shop database ------------------------------------------------------
inline constexpr int SYSTEM = 10000, REGION = 10001, CUSTOMER = 10002, PURCHASE = 10003,
                     NOTE = 10004;
inline constexpr int REGION_CODE = 1000, REGION_LABEL = 1001;
inline constexpr int CUST_NO = 2000, SURNAME = 2001, EMAIL = 2002, BALANCE = 2003;
inline constexpr int REF = 3000, PLACED = 3001, QTY = 3002, AMOUNT = 3003, BY_DAY = 3004;
inline constexpr int TOPIC = 4000, BODY = 4001;
inline constexpr int REGIONS = 20000, CLIENTS = 20001, HISTORY = 20002;
// Files of the shop database (numbers within the database).
inline constexpr int SHOP_DAT = 0, SHOP_PUR = 1, SHOP_NTE = 2, SHOP_KEY = 3, SHOP_PKY = 4;
// ... and of the depot database.
inline constexpr int BIN = 10001, BIN_LABEL = 1000, CAPACITY = 1001, BINS = 20000;
inline constexpr int DEPOT_BIN = 1;  // depot.sys is file 0

inline const char* const kShopFiles[] = {"shop.dat", "shop.pur", "shop.nte", "shop.key",
                                         "shop.pky"};

inline std::string tool_path() {
    return KESTRUNE_BINARY_DIR "/bin/orvandel";
}
inline std::string fixture(const std::string& name) {
    return KESTRUNE_SOURCE_DIR "/tests/fixtures/" + name;
}

inline std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `orvandel ARGS` in dir; returns its exit status, its standard output and error in *output.
inline int run_tool(const std::string& dir, const std::string& args,
                    std::string* output = nullptr) {
    const std::string out_file = dir + "/.tool_output";
    const std::string cmd = "cd " + quoted(dir) + " && " + quoted(tool_path()) + " " + args +
                            " > " + quoted(out_file) + " 2>&1";
    int rc = std::system(cmd.c_str());
    if (output != nullptr) *output = slurp(out_file);
    std::error_code ec;
    std::filesystem::remove(out_file, ec);
    if (rc == -1 || !WIFEXITED(rc)) return -1;
    return WEXITSTATUS(rc);
}

// Compiles, initialises and loads the shop and the depot in dir. Returns "" or what failed.
inline std::string build_databases(const std::string& dir) {
    const std::vector<std::string> steps = {
        "compile " + quoted(fixture("engine_shop.ddl")),
        "init shop",
        "load shop region " + quoted(fixture("engine_regions.csv")),
        "load shop customer " + quoted(fixture("engine_customers.csv")),
        "load shop purchase " + quoted(fixture("engine_purchases.csv")),
        "load shop note " + quoted(fixture("engine_notes.csv")),
        "compile " + quoted(fixture("engine_depot.ddl")),
        "init depot",
        "load depot bin " + quoted(fixture("engine_bins.csv")),
    };
    for (const std::string& step : steps) {
        std::string out;
        if (run_tool(dir, step, &out) != 0) return "orvandel " + step + " failed:\n" + out;
    }
    return "";
}

// The databases built once per test program.
struct BuiltDatabases {
    std::string dir;
    std::string error;
    BuiltDatabases() {
        char templ[] = "/tmp/orvandel_shop_XXXXXX";
        if (mkdtemp(templ) == nullptr) {
            error = "cannot make a directory";
            return;
        }
        dir = templ;
        error = build_databases(dir);
    }
    ~BuiltDatabases() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

inline const BuiltDatabases& built() {
    static BuiltDatabases databases;
    return databases;
}

// ---- the dictionary as the file holds it --------------------------------------------------------
// Read straight from the bytes of a .dbd, independently of the engine's own reader.
struct DictionaryFile {
    int16_t counts[7] = {};  // files, records, fields, sets, members, sorts, keys
    std::vector<std::vector<int16_t>> records;  // file length data first_field fields flags
    std::vector<std::vector<int16_t>>
        fields;  // (key type) length d0 d1 d2 keyfile keyno offset record flags
    std::vector<std::vector<int16_t>> sets;  // order owner owner_ptr members count flags
    std::vector<std::string> record_names, field_names, set_names;

    static DictionaryFile read(const std::string& path) {
        DictionaryFile d;
        std::string b = slurp(path);
        auto at = [&b](size_t off) {
            return static_cast<int16_t>(
                get_le16(reinterpret_cast<const unsigned char*>(b.data()) + off));
        };
        if (b.size() < kDbdHeaderSize) return d;
        for (int i = 0; i < 7; ++i) d.counts[i] = at(8 + 2 * i);
        size_t off = kDbdHeaderSize + static_cast<size_t>(d.counts[0]) * kDbdFileEntrySize;
        for (int i = 0; i < d.counts[1]; ++i, off += kDbdRecordEntrySize) {
            std::vector<int16_t> r;
            for (int k = 0; k < 6; ++k) r.push_back(at(off + 2 * k));
            d.records.push_back(r);
        }
        for (int i = 0; i < d.counts[2]; ++i, off += kDbdFieldEntrySize) {
            std::vector<int16_t> f;
            for (int k = 1; k < 10; ++k) f.push_back(at(off + 2 * k));
            d.fields.push_back(f);
        }
        for (int i = 0; i < d.counts[3]; ++i, off += kDbdSetEntrySize) {
            std::vector<int16_t> s;
            for (int k = 0; k < 6; ++k) s.push_back(at(off + 2 * k));
            d.sets.push_back(s);
        }
        off += static_cast<size_t>(d.counts[4]) * kDbdMemberEntrySize +
               static_cast<size_t>(d.counts[5]) * kDbdSortEntrySize +
               static_cast<size_t>(d.counts[6]) * kDbdKeyEntrySize;
        std::istringstream names(off <= b.size() ? b.substr(off) : std::string());
        std::string line;
        for (int group = 0; group < 3; ++group) {
            std::vector<std::string>& out = group == 0   ? d.record_names
                                            : group == 1 ? d.field_names
                                                         : d.set_names;
            for (int i = 0; i < d.counts[group == 0   ? 1
                                         : group == 1 ? 2
                                                      : 3] &&
                            std::getline(names, line);
                 ++i) {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                out.push_back(line);
            }
        }
        return d;
    }
};

// Field values and currency of the current record.
inline std::string text(int fld, int dbn = -1) {
    char buf[256];
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(d_crread(fld, buf, dbn), 0) << "field " << fld;
    buf[sizeof buf - 1] = 0;
    return buf;
}
template <typename T>
inline T number(int fld, int dbn = -1) {
    unsigned char buf[256] = {};
    EXPECT_EQ(d_crread(fld, buf, dbn), 0) << "field " << fld;
    T v;
    std::memcpy(&v, buf, sizeof v);
    return v;
}
inline DB_ADDR current(int dbn = -1) {
    DB_ADDR dba = 0;
    EXPECT_EQ(d_crget(&dba, dbn), 0);
    return dba;
}
inline int record_type(int dbn = -1) {
    int rec = 0;
    EXPECT_EQ(d_crtype(&rec, dbn), 0);
    return rec;
}

// Silences the engine's error lines for calls expected to fail (restored at scope end).
struct ErrorsOff {
    static void ignore(int, const char*) {}
    ErrorsOff() { (void)d_set_dberr(&ignore); }
    ~ErrorsOff() { (void)d_set_dberr(nullptr); }
    ErrorsOff(const ErrorsOff&) = delete;
    ErrorsOff& operator=(const ErrorsOff&) = delete;
};

// ---- the test fixture ---------------------------------------------------------------------------
class ShopTest : public dbd_test::EngineTest {
  protected:
    void SetUp() override {
        dbd_test::EngineTest::SetUp();
        ASSERT_EQ(built().error, "");
        for (const auto& entry : std::filesystem::directory_iterator(built().dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("shop.", 0) == 0 || name.rfind("depot.", 0) == 0) {
                std::filesystem::copy_file(entry.path(), path(name));
            }
        }
    }

    // Opens names in one-user mode, failing the test on any status or output.
    void open(const char* names = "shop") {
        int rc = 0;
        std::string err = dbd_test::Capture::err([&] { rc = d_open(names, "o"); });
        ASSERT_EQ(rc, 0) << err;
        ASSERT_EQ(err, "");
    }

  public:
    // Inspecting and damaging the test's own copies of the files.
    // The timestamp counter in page 0 of a file.
    uint32_t stamp_counter(const std::string& file) {
        std::string b = slurp(path(file));
        if (b.size() < 20) return 0;
        return get_le32(reinterpret_cast<const unsigned char*>(b.data()) + 16);
    }
    // Overwrites bytes of a (closed) file in place.
    void patch(const std::string& file, long offset, const void* bytes, size_t n) {
        std::FILE* f = std::fopen(path(file).c_str(), "r+b");
        ASSERT_NE(f, nullptr) << file;
        ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bytes, 1, n, f), n);
        ASSERT_EQ(std::fclose(f), 0);
    }
    void patch_le64(const std::string& file, long offset, uint64_t v) {
        unsigned char b[8];
        put_le64(b, v);
        patch(file, offset, b, 8);
    }
    void patch_le32(const std::string& file, long offset, uint32_t v) {
        unsigned char b[4];
        put_le32(b, v);
        patch(file, offset, b, 4);
    }
    void patch_le16(const std::string& file, long offset, uint16_t v) {
        unsigned char b[2];
        put_le16(b, v);
        patch(file, offset, b, 2);
    }
};

}  // namespace shop_test
