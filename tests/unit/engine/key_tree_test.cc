// The B-tree of key files over pages in memory: random inserts and deletes against an ordered
// oracle with the consistency checker after every batch, the edge cases of duplicates, shared key
// files, root splits and emptied trees, and corrupted nodes; trees built in bulk from sorted
// entries (in memory and through sorted runs), and changed afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/errors.h"
#include "engine/store/key_build.h"
#include "engine/store/key_compare.h"
#include "engine/store/key_index.h"
#include "engine/store/page_cache.h"

namespace {

// Key nodes in memory. Pages fetched without hold are handed out as a scratch copy that is
// poisoned by the next call, so code that keeps such a pointer too long, or writes through it,
// fails visibly.
class MemoryPages final : public KeyPages {
  public:
    explicit MemoryPages(int page_size)
        : page_size_(page_size), scratch_(static_cast<size_t>(page_size)) {
        pages_.resize(2, std::vector<unsigned char>(static_cast<size_t>(page_size), 0));
        put_le64(pages_[1].data() + kKeyNodeSlotsOffset,
                 static_cast<uint64_t>(kKeyLeafChild));  // empty root
    }
    int get(int64_t node, unsigned char** page, bool hold) override {
        poison();
        if (node < 1 || node >= next_) {
            return dberr_code(DBE_KEY_FILE, 16, "node %lld of %lld", static_cast<long long>(node),
                              static_cast<long long>(next_));
        }
        if (hold) {
            if (!held_.insert(node).second) return dberr_code(DBE_SYSTEM, 18, "node held twice");
            *page = pages_[static_cast<size_t>(node)].data();
        } else {
            std::memcpy(scratch_.data(), pages_[static_cast<size_t>(node)].data(), scratch_.size());
            *page = scratch_.data();
        }
        return 0;
    }
    int touch(int64_t node) override {
        poison();
        if (held_.erase(node) == 0)
            ADD_FAILURE() << "touch of node " << node << " that is not held";
        ++writes_;
        return 0;
    }
    void unget(int64_t node) override {
        poison();
        held_.erase(node);
    }
    int alloc(int64_t* node) override {
        poison();
        if (fail_alloc_) return dberr_code(DBE_RECORD_LIMIT, 70, "no more nodes");
        if (chain_ != -1) {
            *node = chain_;
            chain_ = get_le64s(pages_[static_cast<size_t>(chain_)].data() + kFreeNodeLinkOffset);
            return 0;
        }
        *node = next_++;
        pages_.resize(static_cast<size_t>(next_),
                      std::vector<unsigned char>(static_cast<size_t>(page_size_), 0));
        return 0;
    }
    int release(int64_t node) override {
        poison();
        if (held_.count(node) != 0) ADD_FAILURE() << "node " << node << " freed while held";
        put_le64(pages_[static_cast<size_t>(node)].data() + kFreeNodeLinkOffset,
                 static_cast<uint64_t>(chain_));
        chain_ = node;
        return 0;
    }
    int page_zero(int64_t* chain, int64_t* next) override {
        *chain = chain_;
        *next = next_;
        return 0;
    }
    unsigned char* raw(int64_t node) { return pages_[static_cast<size_t>(node)].data(); }
    int64_t next() const { return next_; }
    size_t held() const { return held_.size(); }
    void fail_alloc(bool on) { fail_alloc_ = on; }

  private:
    void poison() { std::memset(scratch_.data(), 0xA5, scratch_.size()); }
    int page_size_;
    std::vector<std::vector<unsigned char>> pages_;
    std::vector<unsigned char> scratch_;
    std::set<int64_t> held_;
    int64_t chain_ = -1;
    int64_t next_ = 2;
    int64_t writes_ = 0;
    bool fail_alloc_ = false;
};

std::vector<int> reported;
void capture(int status, const char*) {
    reported.push_back(status);
}

// Key fields of the test dictionary. One key file holds four keys:
//   field 0  int, duplicates                     key number 0
//   field 1  char[10], duplicates                key number 1
//   field 2  compound {int asc, short desc, char[6] desc}, duplicates   key number 2
//   field 6  long of 8 bytes, unique             key number 3
// fields 3..5 are the compound key's components.
constexpr int kIntKey = 0, kTextKey = 1, kCompoundKey = 2, kLongKey = 6;
constexpr int kMaxKeyLength = 12;

FieldEntry make_field(char key, char type, int length, int keyno, int d0 = 0) {
    FieldEntry f{};
    f.key = key;
    f.type = type;
    f.length = static_cast<int16_t>(length);
    f.dims[0] = static_cast<int16_t>(d0);
    f.keyno = static_cast<int16_t>(keyno);
    return f;
}

// A decoded entry in natural order, independent of the engine's comparison.
struct Natural {
    int prefix;
    int64_t a;      // int key, compound first component, long key
    int b;          // compound second component (descending)
    std::string s;  // text key, compound third component (descending)
    DB_ADDR addr;
    bool operator<(const Natural& o) const {
        if (prefix != o.prefix) return prefix < o.prefix;
        switch (prefix) {
            case 1:
                if (s != o.s) return s < o.s;
                break;
            case 2:
                if (a != o.a) return a < o.a;
                if (b != o.b) return b > o.b;
                if (s != o.s) return s > o.s;
                break;
            default:
                if (a != o.a) return a < o.a;
        }
        return addr < o.addr;
    }
    bool same_value(const Natural& o) const {
        return prefix == o.prefix && a == o.a && b == o.b && s == o.s;
    }
};

std::string describe(const Natural& n) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "{prefix %d, a %lld, b %d, s \"%s\", addr %llx}", n.prefix,
                  static_cast<long long>(n.a), n.b, n.s.c_str(),
                  static_cast<unsigned long long>(n.addr));
    return buf;
}

class KeyTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_global_reset_for_tests();
        fields_ = {make_field('d', 'i', 4, 0),
                   make_field('d', 'c', 10, 1, 10),
                   make_field('d', 'k', kMaxKeyLength, 2),
                   make_field(NOKEY, 'i', 4, 0),
                   make_field(NOKEY, 's', 2, 0),
                   make_field(NOKEY, 'c', 6, 0, 6),
                   make_field(UNIQUE, 'l', 8, 3)};
        fields_[kCompoundKey].offset = 0;
        keys_ = {{kCompoundKey, 3, 0, 'a'}, {kCompoundKey, 4, 4, 'd'}, {kCompoundKey, 5, 6, 'd'}};
        files_.resize(1);
        std::memset(&files_[0], 0, sizeof files_[0]);
        std::snprintf(files_[0].name, sizeof files_[0].name, "memory.key");
        files_[0].type = KEY_FILE;
        db_global.field_table = fields_.data();
        db_global.size_fd = static_cast<int16_t>(fields_.size());
        db_global.key_table = keys_.data();
        db_global.size_kt = static_cast<int16_t>(keys_.size());
        db_global.file_table = files_.data();
        db_global.size_ft = 1;
        reported.clear();
        db_global.dberr_callback = capture;
    }
    void TearDown() override { db_global_reset_for_tests(); }

    // A key file of `slots` slots per page for keys of up to kMaxKeyLength bytes.
    void make_file(int slots) {
        files_[0].slots = static_cast<int16_t>(slots);
        files_[0].slot_size = kMaxKeyLength + kKeySlotOverhead;
        files_[0].page_size =
            static_cast<int16_t>(kKeyNodeSlotsOffset + slots * files_[0].slot_size + kKeyChildSize);
        pages_ = std::make_unique<MemoryPages>(files_[0].page_size);
        ASSERT_EQ(key_geometry(0, &geometry_), 0);
        for (int f : {kIntKey, kTextKey, kCompoundKey, kLongKey}) {
            Ctx& c = ctx_[f];
            key_shape(f, &c.ctx.shape);
            c.ctx.geometry = geometry_;
            c.ctx.pages = pages_.get();
            c.ctx.keyno = fields_[static_cast<size_t>(f)].keyno;
            c.cursor.max_levels = static_cast<int16_t>(geometry_.max_levels);
            c.cursor.path.assign(static_cast<size_t>(geometry_.max_levels), KeyPathEntry{0, 0});
            c.cursor.value.assign(static_cast<size_t>(c.ctx.shape.key_length), 0);
            c.cursor.state = KEY_NOT_POSITIONED;
            c.ctx.cursor = &c.cursor;
        }
    }

    struct Ctx {
        KeyContext ctx{};
        KeyCursor cursor;
    };
    KeyContext& ctx(int field) { return ctx_[field].ctx; }
    int node_count_of(int64_t node) { return get_le16s(pages_->raw(node) + kKeyNodeKeysOffset); }

    int field_of(int prefix) const {
        static const int by_prefix[] = {kIntKey, kTextKey, kCompoundKey, kLongKey};
        return by_prefix[prefix];
    }

    // Stored form of a natural entry.
    std::vector<unsigned char> stored(const Natural& n) {
        int f = field_of(n.prefix);
        std::vector<unsigned char> v(static_cast<size_t>(fields_[static_cast<size_t>(f)].length),
                                     0);
        switch (n.prefix) {
            case 0:
                put_le32(v.data(), static_cast<uint32_t>(n.a));
                break;
            case 1:
                std::memcpy(v.data(), n.s.data(), std::min<size_t>(n.s.size(), 10));
                break;
            case 2: {
                std::vector<unsigned char> caller(v.size(), 0);
                put_le32(caller.data(), static_cast<uint32_t>(n.a));
                put_le16(caller.data() + 4, static_cast<uint16_t>(n.b));
                std::memcpy(caller.data() + 6, n.s.data(), std::min<size_t>(n.s.size(), 5));
                key_cmtransform(kCompoundKey, caller.data(), v.data(), true);
                break;
            }
            default:
                put_le64(v.data(), static_cast<uint64_t>(n.a));
                break;
        }
        return v;
    }

    // Natural form of the cursor's current entry.
    Natural current(int field) {
        const KeyCursor& c = ctx_[field].cursor;
        Natural n{ctx_[field].ctx.shape.prefix, 0, 0, "", c.dba};
        const unsigned char* v = c.value.data();
        switch (n.prefix) {
            case 0:
                n.a = get_le32s(v);
                break;
            case 1:
                n.s.assign(reinterpret_cast<const char*>(v),
                           strnlen(reinterpret_cast<const char*>(v), 10));
                break;
            case 2: {
                unsigned char caller[kMaxKeyLength];
                key_cmtransform(kCompoundKey, v, caller, false);
                n.a = get_le32s(caller);
                n.b = get_le16s(caller + 4);
                n.s.assign(reinterpret_cast<const char*>(caller + 6),
                           strnlen(reinterpret_cast<const char*>(caller + 6), 6));
                break;
            }
            default:
                n.a = get_le64s(v);
                break;
        }
        return n;
    }

    int insert(const Natural& n) {
        std::vector<unsigned char> v = stored(n);
        int rc = key_tree_insert(ctx(field_of(n.prefix)), v.data(), n.addr);
        after_change();
        return rc;
    }
    int remove(const Natural& n) {
        std::vector<unsigned char> v = stored(n);
        int rc = key_tree_delete(ctx(field_of(n.prefix)), v.data(), n.addr);
        after_change();
        return rc;
    }
    // What key_reset does for the file: cursors on a key or between keys re-locate by value.
    void after_change() {
        for (auto& [f, c] : ctx_) {
            if (c.cursor.state == KEY_ON_KEY || c.cursor.state == KEY_BETWEEN)
                c.cursor.state = KEY_REMEMBERED;
        }
    }

    // All entries of one key by scanning in a direction.
    std::vector<Natural> scan_all(int field, int direction) {
        std::vector<Natural> out;
        KeyContext& c = ctx(field);
        c.cursor->state = KEY_NOT_POSITIONED;
        DB_ADDR dba = 0;
        for (size_t guard = 0; guard < 1000000; ++guard) {
            int rc = key_tree_scan(c, direction, &dba, nullptr);
            if (rc == DB_NOT_FOUND) break;
            EXPECT_EQ(rc, 0);
            if (rc != 0) break;
            EXPECT_EQ(dba, c.cursor->dba);
            out.push_back(current(field));
        }
        return out;
    }

    std::vector<std::string> check(KeyCheckStats* stats = nullptr) {
        std::vector<KeyShape> shapes;
        for (int f : {kIntKey, kTextKey, kCompoundKey, kLongKey}) shapes.push_back(ctx(f).shape);
        std::vector<std::string> problems;
        EXPECT_EQ(key_check_tree(*pages_, geometry_, shapes, problems, stats), 0);
        return problems;
    }

    std::vector<FieldEntry> fields_;
    std::vector<KeyEntry> keys_;
    std::vector<FileEntry> files_;
    std::unique_ptr<MemoryPages> pages_;
    KeyFileGeometry geometry_{};
    std::map<int, Ctx> ctx_;
};

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& p : v) s += p + "\n";
    return s;
}

// ---- property test --------------------------------------------------------------------------

class KeyTreePropertyTest : public KeyTreeTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeyTreePropertyTest, RandomInsertsAndDeletesMatchTheOracle) {
    const int slots = GetParam();
    make_file(slots);
    const unsigned seed = std::random_device{}();
    std::printf("key tree property test: slots per page %d, seed %u\n", slots, seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) {
        return static_cast<int>(std::uniform_int_distribution<int>(lo, hi)(rng));
    };
    auto word = [&](int max_len, const char* alphabet) {
        std::string s;
        int len = pick(0, max_len);
        size_t n = std::strlen(alphabet);
        for (int i = 0; i < len; ++i)
            s += alphabet[static_cast<size_t>(pick(0, static_cast<int>(n) - 1))];
        return s;
    };
    auto random_entry = [&]() {
        Natural n{pick(0, 3), 0, 0, "", 0};
        switch (n.prefix) {
            case 0:
                n.a = pick(-40, 40);
                break;
            case 1:
                n.s = word(10, "ab\xe9z");
                break;
            case 2:
                n.a = pick(-3, 3);
                n.b = pick(-4, 4);
                n.s = word(5, "xy");
                break;
            default:
                n.a = static_cast<int64_t>(rng());
                break;
        }
        // Addresses with every file byte, so the unsigned order of the top byte matters.
        n.addr =
            (static_cast<DB_ADDR>(pick(0, 255)) << 56) | static_cast<DB_ADDR>(pick(1, 1 << 20));
        return n;
    };

    std::set<Natural> oracle;
    std::vector<Natural> present;
    const int rounds = 40, batch = 600;
    for (int round = 0; round < rounds; ++round) {
        // Grow for the first half, shrink for the second, and empty the tree at the end.
        bool growing = round < rounds / 2;
        for (int op = 0; op < batch; ++op) {
            bool do_insert = present.empty() || (growing ? pick(0, 99) < 70 : pick(0, 99) < 25);
            if (round == rounds - 1) do_insert = false;
            if (do_insert) {
                Natural n = random_entry();
                if (oracle.count(n) != 0) continue;
                ASSERT_EQ(insert(n), 0) << describe(n);
                oracle.insert(n);
                present.push_back(n);
            } else if (!present.empty()) {
                size_t i = static_cast<size_t>(pick(0, static_cast<int>(present.size()) - 1));
                Natural n = present[i];
                present[i] = present.back();
                present.pop_back();
                ASSERT_EQ(remove(n), 0) << describe(n);
                oracle.erase(n);
            }
        }
        if (round == rounds - 1) {
            while (!present.empty()) {
                ASSERT_EQ(remove(present.back()), 0);
                oracle.erase(present.back());
                present.pop_back();
            }
        }
        ASSERT_EQ(pages_->held(), 0u);
        KeyCheckStats stats{};
        std::vector<std::string> problems = check(&stats);
        ASSERT_TRUE(problems.empty()) << "round " << round << ":\n" << join(problems);
        ASSERT_EQ(stats.entries, static_cast<int64_t>(oracle.size()));
        ASSERT_EQ(stats.nodes + stats.free_nodes, pages_->next() - 1);

        for (int prefix = 0; prefix < 4; ++prefix) {
            std::vector<Natural> want;
            for (const Natural& n : oracle) {
                if (n.prefix == prefix) want.push_back(n);
            }
            std::vector<Natural> forward = scan_all(field_of(prefix), KEY_NEXT);
            ASSERT_EQ(forward.size(), want.size()) << "prefix " << prefix << " round " << round;
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_TRUE(!(forward[i] < want[i]) && !(want[i] < forward[i]))
                    << "forward " << i << ": " << describe(forward[i]) << " want "
                    << describe(want[i]);
            }
            std::vector<Natural> backward = scan_all(field_of(prefix), KEY_PREV);
            ASSERT_EQ(backward.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                const Natural& w = want[want.size() - 1 - i];
                ASSERT_TRUE(!(backward[i] < w) && !(w < backward[i])) << "backward " << i;
            }
        }
        // Finds: the first entry of a value, or the insertion point before the next larger one.
        for (int probe = 0; probe < 50; ++probe) {
            Natural n = random_entry();
            n.addr = 0;
            int field = field_of(n.prefix);
            std::vector<unsigned char> v = stored(n);
            DB_ADDR dba = 0;
            int rc = key_tree_locate(ctx(field), v.data(), &dba, false);
            auto it = oracle.lower_bound(n);
            bool exists = it != oracle.end() && it->same_value(n);
            if (exists) {
                ASSERT_EQ(rc, 0) << describe(n);
                ASSERT_EQ(dba, it->addr) << describe(n);
            } else {
                ASSERT_EQ(rc, DB_NOT_FOUND) << describe(n);
                rc = key_tree_scan(ctx(field), KEY_NEXT, &dba, nullptr);
                if (it != oracle.end() && it->prefix == n.prefix) {
                    ASSERT_EQ(rc, 0);
                    ASSERT_EQ(dba, it->addr) << "entry after " << describe(n);
                } else {
                    ASSERT_EQ(rc, DB_NOT_FOUND);
                }
            }
        }
    }
    // The emptied tree is an empty root with every other node on the delete chain.
    EXPECT_EQ(node_count_of(1), 0);
    EXPECT_EQ(get_le64s(pages_->raw(1) + kKeyNodeSlotsOffset), kKeyLeafChild);
    EXPECT_TRUE(reported.empty());
}

INSTANTIATE_TEST_SUITE_P(SlotsPerPage, KeyTreePropertyTest, ::testing::Values(3, 4, 5, 8, 33));

// ---- edge cases -----------------------------------------------------------------------------

Natural int_entry(int64_t v, DB_ADDR addr) {
    return Natural{0, v, 0, "", addr};
}
Natural text_entry(const char* t, DB_ADDR addr) {
    return Natural{1, 0, 0, t, addr};
}

TEST_F(KeyTreeTest, DuplicatesComeInAddressOrderAcrossNodes) {
    make_file(3);
    ASSERT_EQ(insert(int_entry(6, 500)), 0);
    ASSERT_EQ(insert(int_entry(8, 1)), 0);
    // Fifty copies of one value, inserted in a scrambled address order, spread over many nodes.
    std::vector<DB_ADDR> addrs;
    for (DB_ADDR a = 1; a <= 50; ++a)
        addrs.push_back(a * 7 % 53 + (a % 3 == 0 ? (DB_ADDR{0x90} << 56) : 0));
    for (DB_ADDR a : addrs) ASSERT_EQ(insert(int_entry(7, a)), 0);
    std::sort(addrs.begin(), addrs.end());
    KeyCheckStats stats{};
    ASSERT_TRUE(check(&stats).empty());
    ASSERT_GE(stats.depth, 3);
    std::vector<unsigned char> v = stored(int_entry(7, 0));
    DB_ADDR dba = 0;
    ASSERT_EQ(key_tree_locate(ctx(kIntKey), v.data(), &dba, false), 0);
    EXPECT_EQ(dba, addrs.front());
    for (size_t i = 1; i < addrs.size(); ++i) {
        ASSERT_EQ(key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr), 0);
        EXPECT_EQ(dba, addrs[i]);
    }
    ASSERT_EQ(key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr), 0);
    EXPECT_EQ(current(kIntKey).a, 8);
    ASSERT_EQ(key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr), DB_NOT_FOUND);
    EXPECT_EQ(ctx(kIntKey).cursor->state, KEY_AT_END);
}

// A unique value's insertion follows the path its value-only search left (the store of a
// record checks the value free first): the tree is the one the full insertion builds, through
// splits of leaves and of the root, values arriving in a scrambled order.
TEST_F(KeyTreeTest, InsertionAlongTheSearchPathOfAMissingValue) {
    make_file(3);
    std::vector<Natural> want;
    for (int i = 0; i < 60; ++i) {
        const Natural n = int_entry(i * 37 % 61, static_cast<DB_ADDR>(100 + i));
        std::vector<unsigned char> v = stored(n);
        DB_ADDR found = 0;
        ASSERT_EQ(key_tree_locate(ctx(kIntKey), v.data(), &found, false), DB_NOT_FOUND);
        ASSERT_EQ(key_tree_insert_located(ctx(kIntKey), v.data(), n.addr), 0);
        after_change();
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    KeyCheckStats stats{};
    ASSERT_TRUE(check(&stats).empty());
    EXPECT_GE(stats.depth, 3);
    const std::vector<Natural> got = scan_all(kIntKey, KEY_NEXT);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].a, want[i].a);
        EXPECT_EQ(got[i].addr, want[i].addr);
    }
}

TEST_F(KeyTreeTest, SharedKeyFileKeepsEachKeyInItsRange) {
    make_file(4);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(insert(int_entry(i * 3, 100 + i)), 0);
    const char* words[] = {"pear", "apple", "fig", "kiwi", "lime", "date", "plum"};
    for (DB_ADDR i = 0; i < 7; ++i) ASSERT_EQ(insert(text_entry(words[i], 200 + i)), 0);
    DB_ADDR dba = 0;
    // The int key's last entry although the text key's entries follow it in the tree.
    ASSERT_EQ(key_tree_boundary(ctx(kIntKey), KEY_PREV, &dba), 0);
    EXPECT_EQ(current(kIntKey).a, 57);
    EXPECT_EQ(ctx(kIntKey).cursor->state, KEY_REMEMBERED);
    ASSERT_EQ(key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr), DB_NOT_FOUND);
    ASSERT_EQ(key_tree_boundary(ctx(kTextKey), KEY_NEXT, &dba), 0);
    EXPECT_EQ(current(kTextKey).s, "apple");
    ASSERT_EQ(key_tree_scan(ctx(kTextKey), KEY_PREV, &dba, nullptr), DB_NOT_FOUND);
    EXPECT_EQ(scan_all(kTextKey, KEY_NEXT).size(), 7u);
    EXPECT_EQ(scan_all(kIntKey, KEY_PREV).size(), 20u);
    // A key of the file without entries, between and after the others.
    EXPECT_EQ(key_tree_boundary(ctx(kCompoundKey), KEY_NEXT, &dba), DB_NOT_FOUND);
    EXPECT_EQ(key_tree_boundary(ctx(kLongKey), KEY_PREV, &dba), DB_NOT_FOUND);
    EXPECT_EQ(ctx(kLongKey).cursor->state, KEY_AT_END);
    EXPECT_TRUE(scan_all(kCompoundKey, KEY_PREV).empty());
}

TEST_F(KeyTreeTest, RootSplitKeepsTheRootAtNodeOne) {
    make_file(5);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(insert(int_entry(i, 1)), 0);
    EXPECT_EQ(node_count_of(1), 4);
    EXPECT_EQ(pages_->next(), 2);
    ASSERT_EQ(insert(int_entry(4, 1)), 0);
    const int S = geometry_.slot_size;
    unsigned char* root = pages_->raw(1);
    EXPECT_EQ(node_count_of(1), 1);
    EXPECT_EQ(get_le32s(root + kKeyNodeSlotsOffset + kKeySlotValue), 2);  // the middle key went up
    int64_t left = get_le64s(root + kKeyNodeSlotsOffset);
    int64_t right = get_le64s(root + kKeyNodeSlotsOffset + S);
    EXPECT_EQ(std::set<int64_t>({left, right}), std::set<int64_t>({2, 3}));
    EXPECT_EQ(node_count_of(left), 2);
    EXPECT_EQ(node_count_of(right), 2);
    EXPECT_EQ(get_le64s(pages_->raw(left) + kKeyNodeSlotsOffset), kKeyLeafChild);
    EXPECT_TRUE(check().empty());
}

TEST_F(KeyTreeTest, DeletingEverythingLeavesAnEmptyRootAndFreesTheRest) {
    make_file(3);
    std::mt19937 rng(7);
    std::vector<Natural> all;
    for (int i = 0; i < 60; ++i) all.push_back(int_entry(i % 17, static_cast<DB_ADDR>(i + 1)));
    for (const Natural& n : all) ASSERT_EQ(insert(n), 0);
    KeyCheckStats stats{};
    ASSERT_TRUE(check(&stats).empty());
    ASSERT_GE(stats.depth, 3);
    std::shuffle(all.begin(), all.end(), rng);
    for (const Natural& n : all) ASSERT_EQ(remove(n), 0) << describe(n);
    ASSERT_TRUE(check(&stats).empty()) << join(check());
    EXPECT_EQ(stats.entries, 0);
    EXPECT_EQ(stats.nodes, 1);
    EXPECT_EQ(stats.free_nodes, pages_->next() - 2);
    EXPECT_EQ(node_count_of(1), 0);
    EXPECT_EQ(get_le64s(pages_->raw(1) + kKeyNodeSlotsOffset), kKeyLeafChild);
    DB_ADDR dba = 0;
    EXPECT_EQ(key_tree_boundary(ctx(kIntKey), KEY_NEXT, &dba), DB_NOT_FOUND);
    // The freed nodes are used again.
    int64_t next = pages_->next();
    for (const Natural& n : all) ASSERT_EQ(insert(n), 0);
    EXPECT_EQ(pages_->next(), next);
    EXPECT_TRUE(check().empty());
}

TEST_F(KeyTreeTest, ScanContinuesAfterItsEntryIsDeleted) {
    make_file(3);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(insert(int_entry(i, 1)), 0);
    // Walk forward and delete every entry the walk stands on: each remembered entry is located
    // again by value, which is gone, and the walk goes on from its place.
    std::vector<int64_t> seen;
    DB_ADDR dba = 0;
    ctx(kIntKey).cursor->state = KEY_NOT_POSITIONED;
    while (key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr) == 0) {
        Natural n = current(kIntKey);
        seen.push_back(n.a);
        ASSERT_EQ(remove(n), 0);
        ASSERT_EQ(ctx(kIntKey).cursor->state, KEY_REMEMBERED);
    }
    ASSERT_EQ(seen.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
    // Backwards, while every step inserts entries of another key of the same file (splitting the
    // nodes under the walk): the walk's cursor is remembered by value and goes on where it was.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(insert(int_entry(i * 10, 1)), 0);
    seen.clear();
    ctx(kIntKey).cursor->state = KEY_NOT_POSITIONED;
    int added = 0;
    while (key_tree_scan(ctx(kIntKey), KEY_PREV, &dba, nullptr) == 0) {
        seen.push_back(current(kIntKey).a);
        for (int k = 0; k < 5; ++k) {
            std::string word = "w" + std::to_string(added++);
            ASSERT_EQ(insert(text_entry(word.c_str(), 1)), 0);
        }
        ASSERT_EQ(ctx(kIntKey).cursor->state, KEY_REMEMBERED);
    }
    EXPECT_EQ(seen, (std::vector<int64_t>{90, 80, 70, 60, 50, 40, 30, 20, 10, 0}));
    EXPECT_TRUE(check().empty());
}

TEST_F(KeyTreeTest, InsertAndDeleteRefuseWrongEntries) {
    make_file(4);
    ASSERT_EQ(insert(int_entry(5, 9)), 0);
    EXPECT_EQ(insert(int_entry(5, 9)), DBE_SYSTEM);
    EXPECT_EQ(remove(int_entry(5, 8)), DBE_KEY_FILE);
    EXPECT_EQ(remove(int_entry(6, 9)), DBE_KEY_FILE);
    EXPECT_EQ(reported, (std::vector<int>{DBE_SYSTEM, DBE_KEY_FILE, DBE_KEY_FILE}));
    ASSERT_EQ(insert(int_entry(5, 10)), 0);  // same value, other record
    EXPECT_EQ(scan_all(kIntKey, KEY_NEXT).size(), 2u);
}

TEST_F(KeyTreeTest, FailedNodeAllocationChangesNothing) {
    make_file(4);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(insert(int_entry(i * 2, 1)), 0);
    // Insert until an insertion needs a split, with allocation failing.
    pages_->fail_alloc(true);
    int failures = 0;
    std::vector<Natural> kept;
    for (int i = 0; i < 30; ++i) {
        Natural n = int_entry(i * 2 + 1, 1);
        int rc = insert(n);
        if (rc == 0)
            kept.push_back(n);
        else {
            EXPECT_EQ(rc, DBE_RECORD_LIMIT);
            ++failures;
        }
        ASSERT_TRUE(check().empty()) << join(check());
        ASSERT_EQ(pages_->held(), 0u);
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(scan_all(kIntKey, KEY_NEXT).size(), 30u + kept.size());
}

// ---- corrupted nodes ------------------------------------------------------------------------

struct Corruption {
    const char* name;
    // Changes the pages of a tree of depth three or more (node 1 the root).
    void (*apply)(MemoryPages& pages, int slot_size, int slots);
};

int64_t first_child(MemoryPages& p, int64_t node) {
    return get_le64s(p.raw(node) + kKeyNodeSlotsOffset);
}
int64_t leftmost_leaf(MemoryPages& p) {
    int64_t n = 1;
    while (first_child(p, n) != kKeyLeafChild) n = first_child(p, n);
    return n;
}

const Corruption kCorruptions[] = {
    {"child pointer 0",
     [](MemoryPages& p, int, int) { put_le64(p.raw(1) + kKeyNodeSlotsOffset, 0); }},
    {"count above slots per page",
     [](MemoryPages& p, int, int slots) {
         put_le16(p.raw(leftmost_leaf(p)) + kKeyNodeKeysOffset, static_cast<uint16_t>(slots + 1));
     }},
    {"negative count", [](MemoryPages& p, int,
                          int) { put_le16(p.raw(leftmost_leaf(p)) + kKeyNodeKeysOffset, 0xFFFF); }},
    {"loop back to the root",
     [](MemoryPages& p, int, int) { put_le64(p.raw(first_child(p, 1)) + kKeyNodeSlotsOffset, 1); }},
    {"empty inner node",
     [](MemoryPages& p, int, int) { put_le16(p.raw(first_child(p, 1)) + kKeyNodeKeysOffset, 0); }},
    {"child beyond the end of the file",
     [](MemoryPages& p, int, int) {
         put_le64(p.raw(1) + kKeyNodeSlotsOffset, static_cast<uint64_t>(p.next() + 5));
     }},
};

TEST_F(KeyTreeTest, CorruptedNodesReportInconsistencyAndNeverHang) {
    for (const Corruption& c : kCorruptions) {
        SCOPED_TRACE(c.name);
        make_file(3);
        for (int i = 0; i < 40; ++i) ASSERT_EQ(insert(int_entry(i, 1)), 0);
        c.apply(*pages_, geometry_.slot_size, geometry_.slots);
        reported.clear();
        std::vector<unsigned char> v = stored(int_entry(0, 0));
        DB_ADDR dba = 0;
        EXPECT_EQ(key_tree_locate(ctx(kIntKey), v.data(), &dba, false), DBE_KEY_FILE);
        EXPECT_EQ(key_tree_boundary(ctx(kIntKey), KEY_NEXT, &dba), DBE_KEY_FILE);
        // A scan from the start either stops with -910 or ends, within a bounded number of steps.
        ctx(kIntKey).cursor->state = KEY_NOT_POSITIONED;
        int rc = 0, steps = 0;
        while ((rc = key_tree_scan(ctx(kIntKey), KEY_NEXT, &dba, nullptr)) == 0 && steps < 1000)
            ++steps;
        EXPECT_EQ(rc, DBE_KEY_FILE);
        EXPECT_EQ(insert(int_entry(-1, 1)), DBE_KEY_FILE);
        EXPECT_EQ(remove(int_entry(0, 1)), DBE_KEY_FILE);
        EXPECT_EQ(pages_->held(), 0u);
        for (int status : reported) EXPECT_EQ(status, DBE_KEY_FILE);
        EXPECT_FALSE(check().empty()) << "the checker finds the damage";
    }
}

TEST_F(KeyTreeTest, CheckerNamesDamagedChainAndOrder) {
    make_file(4);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(insert(int_entry(i, 1)), 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(remove(int_entry(i, 1)), 0);
    KeyCheckStats stats{};
    ASSERT_TRUE(check(&stats).empty());
    ASSERT_GT(stats.free_nodes, 0);
    // Two entries of a leaf swapped: out of order.
    int64_t leaf = leftmost_leaf(*pages_);
    const int S = geometry_.slot_size;
    unsigned char* p = pages_->raw(leaf);
    std::vector<unsigned char> tmp(p + kKeyNodeSlotsOffset + kKeyChildSize,
                                   p + kKeyNodeSlotsOffset + S);
    std::memcpy(p + kKeyNodeSlotsOffset + kKeyChildSize,
                p + kKeyNodeSlotsOffset + S + kKeyChildSize, tmp.size());
    std::memcpy(p + kKeyNodeSlotsOffset + S + kKeyChildSize, tmp.data(), tmp.size());
    std::string found = join(check());
    EXPECT_NE(found.find("sorts before"), std::string::npos) << found;
    std::memcpy(p + kKeyNodeSlotsOffset + S + kKeyChildSize,
                p + kKeyNodeSlotsOffset + kKeyChildSize, tmp.size());
    std::memcpy(p + kKeyNodeSlotsOffset + kKeyChildSize, tmp.data(), tmp.size());
    ASSERT_TRUE(check().empty());
    // The delete chain made to loop; then a free node linked into the tree.
    int64_t chain = 0, next = 0;
    ASSERT_EQ(pages_->page_zero(&chain, &next), 0);
    put_le64(pages_->raw(chain) + kFreeNodeLinkOffset, static_cast<uint64_t>(chain));
    found = join(check());
    EXPECT_NE(found.find("loops"), std::string::npos) << found;
    put_le64(pages_->raw(chain) + kFreeNodeLinkOffset, static_cast<uint64_t>(leaf));
    found = join(check());
    EXPECT_NE(found.find("in use in the tree"), std::string::npos) << found;
    // A prefix that names no key of the file.
    put_le16(p + kKeyNodeSlotsOffset + kKeySlotPrefix, 9);
    found = join(check());
    EXPECT_NE(found.find("prefix 9"), std::string::npos) << found;
}

// ---- bulk build -----------------------------------------------------------------------------

class KeyBuildTest : public KeyTreeTest {
  protected:
    std::vector<KeyShape> shapes() {
        std::vector<KeyShape> v;
        for (int f : {kIntKey, kTextKey, kCompoundKey, kLongKey}) v.push_back(ctx(f).shape);
        return v;
    }
    // Builds the tree of pages_ from entries (in the order given); spill_every > 0 writes a
    // sorted run after every that many entries.
    int build(const std::vector<Natural>& entries, int spill_every = 0, size_t* runs = nullptr) {
        KeyFileBuild b(geometry_, shapes(), ::testing::TempDir());
        int n = 0;
        for (const Natural& e : entries) {
            std::vector<unsigned char> v = stored(e);
            int rc = b.add(ctx(field_of(e.prefix)).shape, v.data(), e.addr);
            if (rc != 0) return rc;
            if (spill_every > 0 && ++n % spill_every == 0 && b.spill() != 0) return db_status;
        }
        if (runs != nullptr) *runs = b.runs();
        int rc = b.write_tree(pages_.get());
        after_change();
        return rc;
    }
    // Node images of every node in use (from the count on; the time is the page layer's).
    std::vector<std::vector<unsigned char>> images() {
        std::vector<std::vector<unsigned char>> out;
        for (int64_t n = 1; n < pages_->next(); ++n)
            out.emplace_back(pages_->raw(n) + kKeyNodeKeysOffset,
                             pages_->raw(n) + geometry_.page_size);
        return out;
    }
    // Every key's entries scanned forward match the sorted oracle.
    void expect_scans(const std::set<Natural>& oracle) {
        for (int prefix = 0; prefix < 4; ++prefix) {
            std::vector<Natural> want;
            for (const Natural& n : oracle)
                if (n.prefix == prefix) want.push_back(n);
            std::vector<Natural> got = scan_all(field_of(prefix), KEY_NEXT);
            ASSERT_EQ(got.size(), want.size()) << "prefix " << prefix;
            for (size_t i = 0; i < want.size(); ++i)
                ASSERT_TRUE(!(got[i] < want[i]) && !(want[i] < got[i]))
                    << "prefix " << prefix << " entry " << i << ": " << describe(got[i]) << " want "
                    << describe(want[i]);
            std::vector<Natural> back = scan_all(field_of(prefix), KEY_PREV);
            ASSERT_EQ(back.size(), want.size()) << "prefix " << prefix;
        }
    }
};

// Sizes around the node boundaries of 5 slots a page: a node holds at most 4 keys, a node other
// than the root at least 2. The shapes are those of the fullest tree the format allows.
TEST_F(KeyBuildTest, TreesAtNodeBoundariesAreFullAndSound) {
    struct Case {
        int entries;
        int depth;
        int64_t nodes;
        std::vector<int> root_and_first_nodes;  // key counts of nodes 1, 2, 3, ... (prefix)
    };
    const std::vector<Case> cases = {
        {0, 1, 1, {0}},
        {1, 1, 1, {1}},
        {4, 1, 1, {4}},            // one full leaf
        {5, 2, 3, {1, 2, 2}},      // one more: two balanced leaves
        {13, 2, 4, {2, 4, 4, 3}},  // the last leaf holds the minimum or more
        {14, 2, 4, {2, 4, 4, 4}},
        {24, 2, 6, {4, 4, 4, 4, 4, 4}},  // two full levels
        {25,
         3,
         9,
         {1, 4, 4, 4, 2, 4, 2, 2, 2}},  // third level; inner nodes follow their last child
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("entries " + std::to_string(c.entries));
        make_file(5);
        std::set<Natural> oracle;
        std::vector<Natural> entries;
        // Scrambled arrival, values with duplicates (ordered by address).
        for (int i = 0; i < c.entries; ++i) {
            Natural n = int_entry((i * 7) % 11 - 5, static_cast<DB_ADDR>(1000 - i));
            entries.push_back(n);
            oracle.insert(n);
        }
        ASSERT_EQ(build(entries), 0);
        KeyCheckStats stats{};
        std::vector<std::string> problems = check(&stats);
        ASSERT_TRUE(problems.empty()) << join(problems);
        EXPECT_EQ(stats.entries, c.entries);
        EXPECT_EQ(stats.depth, c.depth);
        EXPECT_EQ(stats.nodes, c.nodes);
        EXPECT_EQ(pages_->next(), c.nodes + 1);  // numbered without gaps
        for (size_t i = 0; i < c.root_and_first_nodes.size(); ++i)
            EXPECT_EQ(node_count_of(static_cast<int64_t>(i) + 1), c.root_and_first_nodes[i])
                << "node " << i + 1;
        expect_scans(oracle);
        EXPECT_EQ(pages_->held(), 0u);
    }
    EXPECT_TRUE(reported.empty());
}

// Every key of the shared file, random values with many duplicates, several page sizes: the
// built tree is sound, scans and finds agree with the oracle, and later inserts and deletes keep
// it sound.
TEST_F(KeyBuildTest, SharedFileBuildsThenTakesChanges) {
    for (int slots : {3, 4, 7, 33}) {
        SCOPED_TRACE("slots " + std::to_string(slots));
        make_file(slots);
        std::mt19937_64 rng(static_cast<uint64_t>(slots) * 7919);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        auto word = [&](int max_len) {
            std::string s;
            int len = pick(0, max_len);
            for (int i = 0; i < len; ++i) s += "ab\xe9z"[pick(0, 3)];
            return s;
        };
        auto random_entry = [&]() {
            Natural n{pick(0, 3), 0, 0, "", 0};
            if (n.prefix == 0) n.a = pick(-20, 20);
            if (n.prefix == 1) n.s = word(10);
            if (n.prefix == 2) {
                n.a = pick(-3, 3);
                n.b = pick(-4, 4);
                n.s = word(5);
            }
            if (n.prefix == 3) n.a = static_cast<int64_t>(rng());
            n.addr =
                (static_cast<DB_ADDR>(pick(0, 255)) << 56) | static_cast<DB_ADDR>(pick(1, 1 << 20));
            return n;
        };
        std::set<Natural> oracle;
        std::vector<Natural> entries;
        while (entries.size() < 1500) {
            Natural n = random_entry();
            if (!oracle.insert(n).second) continue;
            entries.push_back(n);
        }
        ASSERT_EQ(build(entries), 0);
        std::vector<std::string> problems = check();
        ASSERT_TRUE(problems.empty()) << join(problems);
        expect_scans(oracle);
        // A find returns the entry of the value with the smallest address.
        for (const Natural& n : entries) {
            Natural probe = n;
            probe.addr = 0;
            std::vector<unsigned char> v = stored(probe);
            DB_ADDR dba = 0;
            ASSERT_EQ(key_tree_locate(ctx(field_of(n.prefix)), v.data(), &dba, false), 0);
            ASSERT_EQ(dba, oracle.lower_bound(probe)->addr) << describe(n);
        }
        // Changes afterwards: half the entries go, new ones come.
        for (size_t i = 0; i < entries.size(); i += 2) {
            ASSERT_EQ(remove(entries[i]), 0) << describe(entries[i]);
            oracle.erase(entries[i]);
        }
        for (int i = 0; i < 600; ++i) {
            Natural n = random_entry();
            if (oracle.count(n) != 0) continue;
            ASSERT_EQ(insert(n), 0) << describe(n);
            oracle.insert(n);
        }
        problems = check();
        ASSERT_TRUE(problems.empty()) << join(problems);
        expect_scans(oracle);
    }
    EXPECT_TRUE(reported.empty());
}

// Sorted runs merged from the run file give the very tree of the sort in memory, and entries
// that arrive in order the same tree again.
TEST_F(KeyBuildTest, RunsAndOrderedArrivalGiveTheSameTree) {
    make_file(6);
    std::vector<Natural> entries;
    std::set<Natural> oracle;
    for (int i = 0; i < 700; ++i) {
        Natural n = i % 3 == 0 ? text_entry(std::string(1 + i % 9, "qwerty"[i % 6]).c_str(),
                                            static_cast<DB_ADDR>(i + 1))
                               : int_entry((i * 37) % 101, static_cast<DB_ADDR>(5000 - i));
        entries.push_back(n);
        oracle.insert(n);
    }
    ASSERT_EQ(build(entries), 0);
    std::vector<std::vector<unsigned char>> in_memory = images();

    for (int spill_every : {1, 7, 250}) {
        SCOPED_TRACE("spill every " + std::to_string(spill_every));
        make_file(6);
        size_t runs = 0;
        ASSERT_EQ(build(entries, spill_every, &runs), 0);
        EXPECT_EQ(runs, 700u / static_cast<size_t>(spill_every));
        EXPECT_EQ(images(), in_memory);
    }
    make_file(6);
    ASSERT_EQ(build(std::vector<Natural>(oracle.begin(), oracle.end())), 0);
    EXPECT_EQ(images(), in_memory);
    ASSERT_TRUE(check().empty());
    EXPECT_TRUE(reported.empty());
}

// A unique value stored twice is found in memory and across runs; an entry repeated exactly is
// an internal error.
TEST_F(KeyBuildTest, RepeatedValuesOfAUniqueKeyAreRefused) {
    const Natural a{3, 42, 0, "", 10}, b{3, 42, 0, "", 11}, c{3, 43, 0, "", 12};
    for (int spill_every : {0, 1}) {
        SCOPED_TRACE("spill every " + std::to_string(spill_every));
        make_file(4);
        EXPECT_EQ(build({c, a, b}, spill_every), DB_DUPLICATE);
        // The same values under a key with duplicates are fine.
        make_file(4);
        EXPECT_EQ(build({int_entry(42, 11), int_entry(42, 10), c}, spill_every), 0);
        ASSERT_TRUE(check().empty());
        make_file(4);
        reported.clear();
        EXPECT_EQ(build({int_entry(42, 10), int_entry(42, 10)}, spill_every), DBE_SYSTEM);
        EXPECT_EQ(reported, std::vector<int>{DBE_SYSTEM});
    }
}

// The bulk build orders values of the types it knows by order words; each must order exactly as
// fldcmp (then the address) does, and a tree sorted that way must pass the checker.
TEST_F(KeyBuildTest, SortOrderIsTheTreeOrderForEveryKeyType) {
    struct Case {
        const char* name;
        char type;
        int length;
        int d0, d1;
        bool is_unsigned;
    };
    const std::vector<Case> cases = {
        {"short", 's', 2, 0, 0, false},
        {"unsigned short", 's', 2, 0, 0, true},
        {"int", 'i', 4, 0, 0, false},
        {"unsigned int", 'i', 4, 0, 0, true},
        {"long of 4 bytes", 'l', 4, 0, 0, false},
        {"long of 8 bytes", 'l', 8, 0, 0, false},
        {"char", 'c', 1, 0, 0, false},
        {"char[5]", 'c', 5, 5, 0, false},
        {"char[14]", 'c', 14, 14, 0, false},
        {"char[20]", 'c', 20, 20, 0, false},
        {"char[2][3]", 'c', 6, 2, 3, false},
        {"char[3][5]", 'c', 15, 3, 5, false},
        {"long of 2 bytes", 'l', 2, 0, 0, false},
        {"double", 'F', 8, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldEntry& f = fields_[kIntKey];
        f.type = c.type;
        f.length = static_cast<int16_t>(c.length);
        f.dims[0] = static_cast<int16_t>(c.d0);
        f.dims[1] = static_cast<int16_t>(c.d1);
        f.flags = c.is_unsigned ? UNSIGNEDFLD : 0;
        files_[0].slots = 5;
        files_[0].slot_size = static_cast<int16_t>(20 + kKeySlotOverhead);
        files_[0].page_size =
            static_cast<int16_t>(kKeyNodeSlotsOffset + 5 * files_[0].slot_size + kKeyChildSize);
        pages_ = std::make_unique<MemoryPages>(files_[0].page_size);
        ASSERT_EQ(key_geometry(0, &geometry_), 0);
        KeyShape shape{};
        key_shape(kIntKey, &shape);
        KeyFileBuild b(geometry_, {shape}, ::testing::TempDir());

        // Values from a few bytes, so that equal leading bytes, NULs and high bytes all occur.
        std::mt19937 rng(static_cast<unsigned>(c.length * 31 + c.type));
        const unsigned char bytes[] = {0, 1, 'a', 'b', 0x7f, 0x80, 0xff};
        std::vector<std::vector<unsigned char>> values;
        for (int i = 0; i < 400; ++i) {
            std::vector<unsigned char> v(static_cast<size_t>(c.length));
            for (auto& x : v) x = bytes[1 + rng() % (sizeof bytes - 1)];
            // Often an earlier value with one byte changed: long equal leading parts.
            if (!values.empty() && rng() % 2 == 0) {
                v = values[rng() % values.size()];
                v[rng() % v.size()] = bytes[rng() % sizeof bytes];
            }
            // As the key stores it (a string NUL-padded after its first NUL).
            std::vector<unsigned char> stored_form(v.size());
            key_copy_value(kIntKey, v.data(), stored_form.data());
            v = stored_form;
            if (c.type == 'F') {
                double d = static_cast<double>(static_cast<int>(rng() % 9) - 4) / 2;
                put_le64(v.data(), [&] {
                    uint64_t bits;
                    std::memcpy(&bits, &d, sizeof bits);
                    return bits;
                }());
            }
            values.push_back(v);
        }
        std::vector<std::vector<unsigned char>> bodies;
        for (size_t i = 0; i < values.size(); ++i) {
            std::vector<unsigned char> e(static_cast<size_t>(geometry_.slot_size - kKeyChildSize),
                                         0);
            put_le16(e.data(), static_cast<uint16_t>(shape.prefix));
            std::memcpy(e.data() + 2, values[i].data(), values[i].size());
            put_le64(e.data() + 2 + c.length, static_cast<uint64_t>(1000 - i % 7));
            bodies.push_back(e);
        }
        auto sign = [](int r) { return (r > 0) - (r < 0); };
        for (size_t i = 0; i < bodies.size(); ++i) {
            for (size_t j = 0; j < bodies.size(); j += 7) {
                int want = fldcmp(kIntKey, values[i].data(), values[j].data());
                if (want == 0) {
                    DB_ADDR x = get_le64(bodies[i].data() + 2 + c.length);
                    DB_ADDR y = get_le64(bodies[j].data() + 2 + c.length);
                    want = x < y ? -1 : (x > y ? 1 : 0);
                }
                ASSERT_EQ(sign(b.compare(bodies[i].data(), bodies[j].data())), sign(want))
                    << "values " << i << " and " << j;
            }
        }
        // Sorted through the build into a tree the checker accepts.
        for (size_t i = 0; i < values.size(); ++i)
            ASSERT_EQ(b.add(shape, values[i].data(), static_cast<DB_ADDR>(5000 - i)), 0);
        ASSERT_EQ(b.write_tree(pages_.get()), 0);
        std::vector<std::string> problems;
        ASSERT_EQ(key_check_tree(*pages_, geometry_, {shape}, problems, nullptr), 0);
        EXPECT_TRUE(problems.empty()) << join(problems);
    }
    EXPECT_TRUE(reported.empty());
}

}  // namespace
