// The key entries of a bulk load sorted on threads of their own (ThreadedKeySort): the slot
// bodies it hands back are the tree's order (fldcmp, then the address) for every key type it
// takes, through sorted runs as well as in memory; repeated values are refused as the engine's
// own build refuses them; the keys it cannot order by their bytes are left to the engine.
#include "orvandel/key_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "orvandel.h"

using namespace orvandel_tool;

namespace {

std::vector<int> reported;
void capture(int status, const char*) {
    reported.push_back(status);
}

FieldEntry key_field(char key, char type, int length, int keyno, int d0 = 0, int d1 = 0) {
    FieldEntry f{};
    f.key = key;
    f.type = type;
    f.length = static_cast<int16_t>(length);
    f.dims[0] = static_cast<int16_t>(d0);
    f.dims[1] = static_cast<int16_t>(d1);
    f.keyno = static_cast<int16_t>(keyno);
    f.keyfile = 0;
    return f;
}

class KeySorterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_global_reset_for_tests();
        fields_ = {key_field('d', 'i', 4, 0), key_field('d', 'c', 6, 1, 6)};
        files_.resize(1);
        std::memset(&files_[0], 0, sizeof files_[0]);
        std::snprintf(files_[0].name, sizeof files_[0].name, "sorted.key");
        files_[0].type = KEY_FILE;
        reported.clear();
        db_global.dberr_callback = capture;
        install();
    }
    void TearDown() override { db_global_reset_for_tests(); }

    // Points the engine's tables at the fields and makes the key file fit the longest key.
    void install() {
        int longest = 0;
        for (const FieldEntry& f : fields_) longest = std::max<int>(longest, f.length);
        db_global.field_table = fields_.data();
        db_global.size_fd = static_cast<int16_t>(fields_.size());
        db_global.file_table = files_.data();
        db_global.size_ft = 1;
        files_[0].slots = 20;
        files_[0].slot_size = static_cast<int16_t>(longest + kKeySlotOverhead);
        files_[0].page_size =
            static_cast<int16_t>(kKeyNodeSlotsOffset + 20 * files_[0].slot_size + kKeyChildSize);
        ASSERT_EQ(key_geometry(0, &geometry_), 0);
    }
    KeyShape shape(int field) {
        KeyShape s{};
        key_shape(field, &s);
        return s;
    }
    size_t body_size() const { return static_cast<size_t>(geometry_.slot_size - kKeyChildSize); }

    // The slot body of (field, value, dba) as the engine's build writes it.
    std::vector<unsigned char> body(int field, const std::vector<unsigned char>& value,
                                    DB_ADDR dba) {
        std::vector<unsigned char> b(body_size(), 0);
        const KeyShape s = shape(field);
        put_le16(b.data(), static_cast<uint16_t>(s.prefix));
        std::memcpy(b.data() + 2, value.data(), value.size());
        put_le64(b.data() + 2 + value.size(), dba);
        return b;
    }

    // Every body the sorter hands back, in its order; the status that ended the blocks.
    int drain(ThreadedKeySort& sorter, std::vector<std::vector<unsigned char>>* out) {
        if (sorter.seal() != 0) return db_status;
        for (;;) {
            int file = -1;
            const unsigned char* bodies = nullptr;
            size_t count = 0;
            int got = sorter.next_block(&file, &bodies, &count);
            if (got != 1) return got;
            EXPECT_EQ(file, 0);
            for (size_t i = 0; i < count; ++i)
                out->emplace_back(bodies + i * body_size(), bodies + (i + 1) * body_size());
        }
    }

    // The tree's order of two bodies of one file: prefix, value by fldcmp, address.
    bool tree_less(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
        int16_t pa = get_le16s(a.data()), pb = get_le16s(b.data());
        if (pa != pb) return pa < pb;
        int field = pa == shape(0).prefix ? 0 : 1;
        int r = fldcmp(field, a.data() + 2, b.data() + 2);
        if (r != 0) return r < 0;
        const size_t at = 2 + static_cast<size_t>(fields_[static_cast<size_t>(field)].length);
        return get_le64(a.data() + at) < get_le64(b.data() + at);
    }

    std::vector<FieldEntry> fields_;
    std::vector<FileEntry> files_;
    KeyFileGeometry geometry_{};
};

// Values from a few bytes, so that equal leading bytes, NULs, high bytes and repeated values
// all occur; in the stored form of the key (a string NUL-padded after its first NUL).
std::vector<unsigned char> random_value(std::mt19937& rng, int field, int length,
                                        const std::vector<std::vector<unsigned char>>& earlier) {
    static const unsigned char bytes[] = {0, 1, 'a', 'b', 0x7f, 0x80, 0xff};
    std::vector<unsigned char> v(static_cast<size_t>(length));
    for (auto& x : v) x = bytes[1 + rng() % (sizeof bytes - 1)];
    if (!earlier.empty() && rng() % 2 == 0) {
        v = earlier[rng() % earlier.size()];
        if (rng() % 2 == 0) v[rng() % v.size()] = bytes[rng() % sizeof bytes];
    }
    std::vector<unsigned char> stored(v.size());
    key_copy_value(field, v.data(), stored.data());
    return stored;
}

TEST_F(KeySorterTest, BodiesComeInTheTreeOrderForEveryKeyType) {
    struct Case {
        const char* name;
        char type;
        int length;
        int d0, d1;
        bool is_unsigned;
    };
    const Case cases[] = {
        {"short", 's', 2, 0, 0, false},
        {"unsigned short", 's', 2, 0, 0, true},
        {"int", 'i', 4, 0, 0, false},
        {"unsigned int", 'i', 4, 0, 0, true},
        {"long of 4 bytes", 'l', 4, 0, 0, false},
        {"long of 8 bytes", 'l', 8, 0, 0, false},
        {"unsigned long of 8 bytes", 'l', 8, 0, 0, true},
        {"int[3]", 'i', 12, 3, 0, false},
        {"database address", 'd', 8, 0, 0, false},
        {"char", 'c', 1, 0, 0, false},
        {"char[5]", 'c', 5, 5, 0, false},
        {"char[20]", 'c', 20, 20, 0, false},
        {"char[3][5]", 'c', 15, 3, 5, false},
    };
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fields_[0] = key_field('d', c.type, c.length, 0, c.d0, c.d1);
        fields_[0].flags = c.is_unsigned ? UNSIGNEDFLD : 0;
        install();
        // A budget far below the entries: sorted runs written and merged with what is held.
        ThreadedKeySort sorter(::testing::TempDir(), 4096);
        ASSERT_TRUE(sorter.take(geometry_, {shape(0), shape(1)}));
        std::mt19937 rng(seed + static_cast<unsigned>(c.length * 31 + c.type));
        std::vector<std::vector<unsigned char>> values, texts, want;
        for (int i = 0; i < 20000; ++i) {
            // Both keys of the file, interleaved; addresses out of order.
            const int field = rng() % 4 == 0 ? 1 : 0;
            std::vector<unsigned char> v =
                random_value(rng, field, fields_[static_cast<size_t>(field)].length,
                             field == 0 ? values : texts);
            (field == 0 ? values : texts).push_back(v);
            const DB_ADDR dba = (DB_ADDR{3} << 56) | static_cast<DB_ADDR>(50000 - i);
            ASSERT_EQ(sorter.add(0, shape(field), v.data(), dba), 0);
            want.push_back(body(field, v, dba));
        }
        std::vector<std::vector<unsigned char>> got;
        ASSERT_EQ(drain(sorter, &got), 0);
        std::stable_sort(want.begin(), want.end(),
                         [this](const auto& a, const auto& b) { return tree_less(a, b); });
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "entry " << i;
        EXPECT_TRUE(reported.empty());
    }
}

TEST_F(KeySorterTest, RepeatedValuesAreRefusedAsTheEngineRefusesThem) {
    fields_[0] = key_field(UNIQUE, 'l', 8, 0);
    install();
    for (bool through_runs : {false, true}) {
        SCOPED_TRACE(through_runs ? "through runs" : "in memory");
        // A unique value twice (other addresses): a duplicate, reported by no message.
        ThreadedKeySort sorter(::testing::TempDir(), through_runs ? 4096 : size_t{64} << 20);
        ASSERT_TRUE(sorter.take(geometry_, {shape(0), shape(1)}));
        std::vector<unsigned char> v(8);
        for (int i = 0; i < 30000; ++i) {
            put_le64(v.data(), static_cast<uint64_t>(i == 29000 ? 17 : i) * 7919 % 100003);
            ASSERT_EQ(sorter.add(0, shape(0), v.data(), static_cast<DB_ADDR>(i + 1)), 0);
        }
        std::vector<std::vector<unsigned char>> got;
        reported.clear();
        EXPECT_EQ(drain(sorter, &got), DB_DUPLICATE);
        EXPECT_TRUE(reported.empty());
    }
    // The very same entry twice in a key with duplicates: the engine's error.
    ThreadedKeySort sorter(::testing::TempDir(), 4096);
    ASSERT_TRUE(sorter.take(geometry_, {shape(0), shape(1)}));
    std::vector<unsigned char> text = {'a', 'b', 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(sorter.add(0, shape(1), text.data(), 42), 0);
    std::vector<std::vector<unsigned char>> got;
    EXPECT_EQ(drain(sorter, &got), DBE_SYSTEM);
    EXPECT_EQ(reported, std::vector<int>{DBE_SYSTEM});
}

TEST_F(KeySorterTest, KeysNotOrderedByTheirBytesAreLeftToTheEngine) {
    struct Case {
        const char* name;
        FieldEntry field;
        bool country_table;
    };
    const Case cases[] = {
        {"double", key_field('d', 'F', 8, 0), false},
        {"float", key_field('d', 'f', 4, 0), false},
        {"compound key", key_field('d', 'k', 8, 0), false},
        {"long of 12 bytes", key_field('d', 'l', 12, 0), false},
        {"string under a country table", key_field('d', 'c', 6, 0, 6), true},
    };
    std::vector<CountryEntry> table(kCountryTableEntries);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fields_[0] = c.field;
        install();
        db_global.country_table = c.country_table ? table.data() : nullptr;
        db_global.ctbl_active = c.country_table ? 1 : 0;
        ThreadedKeySort sorter(::testing::TempDir(), 4096);
        EXPECT_FALSE(sorter.take(geometry_, {shape(0), shape(1)}));
        // A file of keys it can order is still taken.
        EXPECT_TRUE(sorter.take(geometry_, {shape(1)}) || c.country_table);
        db_global.country_table = nullptr;
        db_global.ctbl_active = 0;
    }
}

TEST_F(KeySorterTest, AbandonedSortStopsItsThreadsAndStartsAfresh) {
    for (int round = 0; round < 2; ++round) {
        ThreadedKeySort sorter(::testing::TempDir(), 4096);
        ASSERT_TRUE(sorter.take(geometry_, {shape(0), shape(1)}));
        std::vector<unsigned char> v(4);
        for (int i = 0; i < 100000; ++i) {
            put_le32(v.data(), static_cast<uint32_t>(i * 7919 % 100003));
            ASSERT_EQ(sorter.add(0, shape(0), v.data(), static_cast<DB_ADDR>(i + 1)), 0);
        }
        ASSERT_EQ(sorter.seal(), 0);
        int file = -1;
        const unsigned char* bodies = nullptr;
        size_t count = 0;
        ASSERT_EQ(sorter.next_block(&file, &bodies, &count), 1);
        sorter.abort();  // the merge is left half done; its thread must stop
        // Offered the file again, the sorter starts from nothing.
        ASSERT_TRUE(sorter.take(geometry_, {shape(0), shape(1)}));
        put_le32(v.data(), 5);
        ASSERT_EQ(sorter.add(0, shape(0), v.data(), 9), 0);
        std::vector<std::vector<unsigned char>> got;
        ASSERT_EQ(drain(sorter, &got), 0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], body(0, {5, 0, 0, 0}, 9));
    }
}

}  // namespace
