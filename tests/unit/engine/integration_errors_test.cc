// Real failures on databases built by the tool, and damaged copies of them: each is refused with
// its status and exactly one error line "ORVDL%04d%c *** Orvandel database error %d - %s" (and
// ": detail" where the detecting site adds one) on standard error, and nothing crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <string>

#include "engine/integration_shop.h"

namespace shop_test {
namespace {

class ShopErrorTest : public ShopTest {
  protected:
    // Address of slot s of a data file of the shop, as a file offset (256-byte pages).
    static long slot_offset(int slots_per_page, int slot_size, int slot) {
        return static_cast<long>(((slot - 1) / slots_per_page + 1) * 256 + 4 +
                                 ((slot - 1) % slots_per_page) * slot_size);
    }
};

// The line printed for status with message id msgid: the head exactly, then an optional detail.
std::string line_pattern(int msgid, int status, const std::string& text) {
    char head[128];
    std::snprintf(head, sizeof head, "ORVDL%04dE \\*\\*\\* Orvandel database error %d - ", msgid,
                  status);
    return std::string("^") + head + text + "(: [^\n]*)?\n$";
}

TEST_F(ShopErrorTest, RealFailuresPrintOneExactErrorLine) {
    struct Case {
        const char* what;
        std::function<void(ShopErrorTest&)> damage;  // applied to the closed files
        const char* names;                           // opened before the call; null: the call opens
        std::function<int()> call;
        int status;
        int msgid;
        const char* text;
    };
    const Case cases[] = {
        {"a record number beyond the database's types", nullptr, "shop",
         [] { return d_recfrst(REGION + 4, -1); }, DBE_INVALID_RECORD, 402, "invalid record"},
        {"a field number beyond its record's fields", nullptr, "shop",
         [] {
             char buf[64];
             (void)d_recfrst(REGION, -1);
             return d_crread(REGION_LABEL + 1, buf, -1);
         },
         DBE_INVALID_FIELD, 401, "invalid field name"},
        {"a scan step without a scan", nullptr, "shop", [] { return d_recnext(-1); },
         DBE_NO_RECORD_TYPE, 337, "no current record type"},
        {"no database open", nullptr, nullptr, [] { return d_recfrst(REGION, -1); }, DBE_NOT_OPENED,
         496, "database not opened"},
        {"a database without a dictionary", nullptr, nullptr,
         [] { return d_open("shop;nosuch", "o"); }, DBE_INVALID_DATABASE, 456, "invalid database"},
        {"a dictionary of another version",
         [](ShopErrorTest& t) { t.patch("shop.dbd", 0, "V2.00", 5); }, nullptr,
         [] { return d_open("shop", "o"); }, DBE_INCOMPATIBLE_DICTIONARY, 457,
         "incompatible dictionary file"},
        {"an address of a key file", nullptr, "shop",
         [] {
             DB_ADDR dba = 0;
             (void)d_encode_dba(SHOP_KEY, 1, &dba);
             return d_crset(&dba, -1);
         },
         DBE_INVALID_ADDRESS, 404, "invalid db_address"},
        {"an address beyond the file's last slot", nullptr, "shop",
         [] {
             DB_ADDR dba = 0;
             (void)d_encode_dba(SHOP_PUR, 8, &dba);
             return d_crset(&dba, -1);
         },
         DBE_INVALID_ADDRESS, 404, "invalid db_address"},
        {"a key root holding more keys than a node can",
         [](ShopErrorTest& t) { t.patch_le16("shop.key", 256 + 4, 200); }, "shop",
         [] {
             const int32_t no = 101;
             return d_keyfind(CUST_NO, &no, -1);
         },
         DBE_KEY_FILE, 411, "key file inconsistency"},
        {"a member chain leading beyond the file",
         // purchase 5001 (slot 1 of shop.pur, 5 slots of 48 bytes a page): next member at 24 + 16
         [](ShopErrorTest& t) {
             t.patch_le64("shop.pur", slot_offset(5, 48, 1) + 40, (uint64_t{1} << 56) | 99);
         },
         "shop",
         [] {
             const int32_t no = 101;
             (void)d_keyfind(CUST_NO, &no, -1);
             (void)d_setor(HISTORY, -1);
             (void)d_findfm(HISTORY, -1);
             return d_findnm(HISTORY, -1);
         },
         DBE_INVALID_ADDRESS, 404, "invalid db_address"},
        {"a set whose first member is a record of another type",
         // customer 101 (slot 6 of shop.dat, 2 slots of 112 bytes a page): history pointer at 59
         [](ShopErrorTest& t) { t.patch_le64("shop.dat", slot_offset(2, 112, 6) + 59 + 8, 2); },
         "shop",
         [] {
             const int32_t no = 101;
             (void)d_keyfind(CUST_NO, &no, -1);
             (void)d_setor(HISTORY, -1);
             return d_findfm(HISTORY, -1);
         },
         DBE_SYSTEM, 494, "system error"},
        {"a slot whose record id names no type of the database",
         [](ShopErrorTest& t) { t.patch_le16("shop.pur", slot_offset(5, 48, 2), 77); }, "shop",
         [] {
             DB_ADDR dba = 0;
             (void)d_encode_dba(SHOP_PUR, 2, &dba);
             return d_crset(&dba, -1);
         },
         DBE_INVALID_RECORD, 191, "invalid record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : kShopFiles)
            std::filesystem::copy_file(built().dir + "/" + f, path(f),
                                       std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(built().dir + "/shop.dbd", path("shop.dbd"),
                                   std::filesystem::copy_options::overwrite_existing);
        if (c.damage) c.damage(*this);
        if (c.names != nullptr) open(c.names);
        int rc = 0;
        std::string err = dbd_test::Capture::err([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(db_status, c.status);
        EXPECT_TRUE(std::regex_match(err, std::regex(line_pattern(c.msgid, c.status, c.text))))
            << err;
        (void)d_close();
        reset_engine();
    }
}

// With the read-only option the database is read as usual, every change is refused, and not one
// byte of its files changes.
TEST_F(ShopErrorTest, ReadOnlyReadsEverythingAndChangesNothing) {
    std::vector<std::string> before;
    for (const char* f : kShopFiles) before.push_back(slurp(path(f)));
    ASSERT_EQ(d_on_opt(OPT_READONLY), 0);
    open();
    int regions = 0;
    for (int st = d_findfm(REGIONS, -1); st == 0; st = d_findnm(REGIONS, -1)) ++regions;
    EXPECT_EQ(regions, 4);
    const int32_t no = 101;
    ASSERT_EQ(d_keyfind(CUST_NO, &no, -1), 0);
    const DB_ADDR c101 = current();
    const std::string refused =
        "^ORVDL[0-9]{4}E \\*\\*\\* Orvandel database error -939 - [^\n]+\n$";
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"create",
         [] {
             unsigned char image[56] = {'x'};
             return d_fillnew(NOTE, image, -1);
         }},
        {"change a field", [] { return d_crwrite(SURNAME, "Other", -1); }},
        {"change a record",
         [] {
             unsigned char image[100] = {};
             return d_recwrite(image, -1);
         }},
        {"connect",
         [] {
             const int32_t lonely = 104;
             (void)d_keyfind(REGION_CODE, "W", -1);
             (void)d_setor(CLIENTS, -1);
             (void)d_keyfind(CUST_NO, &lonely, -1);
             return d_connect(CLIENTS, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(d_crset(&c101, -1), 0);
        int rc = 0;
        std::string err = dbd_test::Capture::err([&] { rc = c.call(); });
        EXPECT_EQ(rc, DBE_READ_ONLY);
        EXPECT_TRUE(std::regex_match(err, std::regex(refused))) << err;
    }
    EXPECT_EQ(text(SURNAME), "Cole") << "the last case left customer 104 current";
    ASSERT_EQ(d_close(), 0);
    (void)d_off_opt(OPT_READONLY);
    for (size_t i = 0; i < std::size(kShopFiles); ++i)
        EXPECT_TRUE(slurp(path(kShopFiles[i])) == before[i]) << kShopFiles[i];
}

// A page 0 whose next-slot number lies far beyond the file: a scan finds the records the file
// holds, then reports the missing pages as damage (not as the end of the records), and creates
// none of them.
TEST_F(ShopErrorTest, AScanReportsTheMissingPagesPageZeroClaims) {
    patch_le64("shop.nte", 8, uint64_t{1} << 40);
    const auto size = std::filesystem::file_size(path("shop.nte"));
    open();
    int notes = 0;
    int st = d_recfrst(NOTE, -1);
    std::string err = dbd_test::Capture::err([&] {
        for (; st == 0 && notes < 100; st = d_recnext(-1)) ++notes;
    });
    EXPECT_EQ(st, DBE_READ);
    EXPECT_EQ(notes, 5);
    EXPECT_NE(err.find("beyond the end of the file"), std::string::npos) << err;
    ASSERT_EQ(d_close(), 0);
    EXPECT_EQ(std::filesystem::file_size(path("shop.nte")), size);
}

// A key file cut short, opened writable: lookups and scans that reach its missing nodes fail with
// -914 and the file keeps its length (no zero page is added for a node that existed).
TEST_F(ShopErrorTest, ACutKeyFileIsAnErrorNotAZeroPage) {
    std::filesystem::resize_file(path("shop.key"), 512);
    open();
    std::string err = dbd_test::Capture::err([&] {
        long cust = 150;
        int st = d_keyfind(CUST_NO, &cust, -1);
        EXPECT_EQ(st, DBE_READ);
        int found = 0;
        for (st = d_keyfrst(SURNAME, -1); st == 0 && found < 1000; st = d_keynext(SURNAME, -1))
            ++found;
        EXPECT_EQ(st, DBE_READ) << found << " surnames";
    });
    EXPECT_NE(err.find("shop.key lies beyond the end of the file"), std::string::npos) << err;
    ASSERT_EQ(d_close(), 0);
    EXPECT_EQ(std::filesystem::file_size(path("shop.key")), 512u);
}

// Where a record's slot lies in its file, and where one of its member pointers lies.
struct SlotPlace {
    std::string file;
    long offset = 0;  // file offset of the slot
};
SlotPlace place_of(DB_ADDR dba) {
    const DbGlobal& g = db_global;
    const int fno = static_cast<int>(dba >> 56) + g.db_table[0].ft_offset;
    const FileEntry& f = g.file_table[fno];
    const long slot = static_cast<long>(dba & ((uint64_t{1} << 56) - 1));
    std::string name = f.name;
    name = name.substr(name.rfind('/') + 1);
    return {name,
            ((slot - 1) / f.slots + 1) * f.page_size + 4 + ((slot - 1) % f.slots) * f.slot_size};
}
int member_ptr_offset(int set, int rec_type) {
    const DbGlobal& g = db_global;
    const SetEntry& s = g.set_table[g.db_table[0].st_offset + set - 20000];
    for (int m = s.members; m < s.members + s.member_count; ++m)
        if (g.member_table[m].record == g.db_table[0].rt_offset + rec_type - 10000)
            return g.member_table[m].member_ptr;
    return -1;
}

// Damage that a cheap check of every read sees: each probe ends with an engine error within a
// bounded number of calls, instead of looping or answering from the damaged bytes.
TEST_F(ShopErrorTest, DamageSeenByTheChecksOfEveryReadIsAnError) {
    // Walks the history of the busiest customer and scans every record type:
    // the first failing status, or 0 when everything read cleanly.
    long busiest = 0;  // the customer with the longest history
    {
        open();
        size_t most = 0;
        for (int st = d_recfrst(CUSTOMER, -1); st == 0; st = d_recnext(-1)) {
            ASSERT_EQ(d_setor(HISTORY, -1), 0);
            size_t n = 0;
            for (int ms = d_findfm(HISTORY, -1); ms == 0; ms = d_findnm(HISTORY, -1)) ++n;
            ASSERT_EQ(d_setro(HISTORY, -1), 0);
            if (n > most) {
                most = n;
                busiest = number<long>(CUST_NO);
            }
        }
        ASSERT_GE(most, 3u);
        ASSERT_EQ(d_close(), 0);
    }
    auto walk_everything = [&] {
        long cust = busiest;
        int st = d_keyfind(CUST_NO, &cust, -1);
        if (st != 0) return st;
        char surname[64];
        if ((st = d_crread(SURNAME, surname, -1)) != 0) return st;
        if ((st = d_setor(HISTORY, -1)) != 0) return st;
        int steps = 0;
        for (st = d_findfm(HISTORY, -1); st == 0 && steps < 1000; st = d_findnm(HISTORY, -1))
            ++steps;
        if (st != DB_END_OF_SET) return st;
        for (int rec : {REGION, CUSTOMER, PURCHASE, NOTE}) {
            steps = 0;
            for (st = d_recfrst(rec, -1); st == 0 && steps < 1000; st = d_recnext(-1)) {
                char buf[64];
                if ((st = d_crread(rec == REGION     ? REGION_LABEL
                                   : rec == CUSTOMER ? SURNAME
                                   : rec == PURCHASE ? REF
                                                     : TOPIC,
                                   buf, -1)) != 0)
                    return st;
                ++steps;
            }
            if (st != DB_NOT_FOUND) return st;
        }
        return 0;
    };
    // The history members of the busiest customer, in chain order.
    auto history_of_busiest = [&] {
        std::vector<std::pair<DB_ADDR, int>> members;
        open();
        long cust = busiest;
        EXPECT_EQ(d_keyfind(CUST_NO, &cust, -1), 0);
        EXPECT_EQ(d_setor(HISTORY, -1), 0);
        for (int st = d_findfm(HISTORY, -1); st == 0; st = d_findnm(HISTORY, -1))
            members.emplace_back(current(), record_type());
        return members;  // left open for place_of
    };
    struct Case {
        const char* what;
        std::function<void(ShopErrorTest&)> damage;
        int status;
    };
    const Case cases[] = {
        {"the last member of a chain links back to its first",
         [&](ShopErrorTest& t) {
             auto m = history_of_busiest();
             ASSERT_GE(m.size(), 3u);
             const SlotPlace last = place_of(m.back().first);
             const long at = last.offset + member_ptr_offset(HISTORY, m.back().second) + 16;
             ASSERT_EQ(d_close(), 0);
             t.patch_le64(last.file, at, m.front().first);
         },
         DBE_SYSTEM},
        {"a page of the purchase file copied over the next one",
         [&](ShopErrorTest& t) {
             const std::string b = slurp(path("shop.pur"));
             ASSERT_GE(b.size(), 3u * 256);
             t.patch("shop.pur", 2 * 256, b.data() + 256, 256);
         },
         DBE_INVALID_ADDRESS},
        {"a customer's record id names a type of another file",
         [&](ShopErrorTest& t) {
             open();
             long cust = busiest;
             ASSERT_EQ(d_keyfind(CUST_NO, &cust, -1), 0);
             const SlotPlace at = place_of(current());
             ASSERT_EQ(d_close(), 0);
             t.patch_le16(at.file, at.offset, static_cast<uint16_t>(PURCHASE - 10000));
         },
         DBE_INVALID_RECORD},
        {"a key node's child pointer beyond the nodes of its file",
         [&](ShopErrorTest& t) {
             // Every child pointer of the root of shop.key (node 1, its slots from byte 6).
             open();
             const int slot = db_global.file_table[SHOP_KEY].slot_size;
             ASSERT_EQ(d_close(), 0);
             const std::string b = slurp(path("shop.key"));
             const auto* root = reinterpret_cast<const unsigned char*>(b.data()) + 256;
             const int count = get_le16s(root + 4);
             ASSERT_GT(count, 0);
             ASSERT_NE(get_le64s(root + 6), -1) << "the root is a leaf";
             for (int i = 0; i <= count; ++i) t.patch_le64("shop.key", 256 + 6 + i * slot, 100000);
         },
         DBE_KEY_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* f : kShopFiles) {
            std::filesystem::copy_file(std::filesystem::path(built().dir) / f, path(f),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        c.damage(*this);
        open();
        int st = 0;
        const std::string err = dbd_test::Capture::err([&] { st = walk_everything(); });
        EXPECT_EQ(st, c.status) << err;
        EXPECT_NE(err.find("*** Orvandel database error"), std::string::npos);
        ASSERT_EQ(d_close(), 0);
    }
}

// Random bytes of random files overwritten: every scan, walk and key scan over the damaged copy
// either works or fails with a status; nothing reads or writes outside its buffers (run it under
// the sanitizers) and nothing hangs (walks are bounded here, since a damaged chain may loop).
// The copies are opened read-only, so that no damaged address can make the engine grow a file.
TEST_F(ShopErrorTest, DamagedFilesNeverCrashAScanAWalkOrAKeyScan) {
    // DAMAGE_SEED=n repeats a run.
    const char* given = std::getenv("DAMAGE_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : static_cast<unsigned>(std::random_device{}());
    std::printf("damaged files test seed %u\n", seed);
    std::mt19937 rng(seed);
    const std::vector<std::string> files = {"shop.dat", "shop.pur", "shop.nte",
                                            "shop.key", "shop.pky", "shop.dbd"};
    int opened = 0;
    for (int round = 0; round < 300; ++round) {
        reset_engine();
        ErrorsOff quiet;
        SCOPED_TRACE(round);
        for (const std::string& f : files) {
            std::filesystem::copy_file(built().dir + "/" + f, path(f),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        const int hits = 1 + static_cast<int>(rng() % 6);
        for (int h = 0; h < hits; ++h) {
            // Mostly the data and key files; the dictionary now and then.
            const std::string& f = files[rng() % 12 == 0 ? 5 : rng() % 5];
            // The pages in use: the files are padded to a file-system block with zero pages.
            const auto size =
                std::min<long>(static_cast<long>(std::filesystem::file_size(path(f))), 7 * 256);
            const long at = static_cast<long>(rng() % static_cast<unsigned>(size));
            unsigned char b = static_cast<unsigned char>(rng());
            patch(f, at, &b, 1);
        }
        // Read-only: a damaged page 0 or chain must not make the engine write (a page far beyond
        // the end of a file would be created by a writable read).
        (void)d_on_opt(OPT_READONLY);
        if (d_open("shop", "o") != 0) continue;
        ++opened;
        for (int rec : {SYSTEM, REGION, CUSTOMER, PURCHASE, NOTE}) {
            char buf[256];
            int steps = 0;
            for (int st = d_recfrst(rec, -1); st == 0 && steps < 100; st = d_recnext(-1), ++steps) {
                for (int f = 0; f < 5; ++f) (void)d_crread((rec - RECMARK) * FLDMARK + f, buf, -1);
            }
        }
        for (int set : {REGIONS, CLIENTS, HISTORY}) {
            const int owner_type = set == REGIONS ? SYSTEM : set == CLIENTS ? REGION : CUSTOMER;
            std::vector<DB_ADDR> owners;
            for (int st = d_recfrst(owner_type, -1); st == 0 && owners.size() < 100;
                 st = d_recnext(-1)) {
                DB_ADDR dba = 0;
                if (d_crget(&dba, -1) == 0) owners.push_back(dba);
            }
            for (DB_ADDR o : owners) {
                if (d_crset(&o, -1) != 0 || d_setor(set, -1) != 0) continue;
                int steps = 0;
                for (int st = d_findfm(set, -1); st == 0 && steps < 100;
                     st = d_findnm(set, -1), ++steps) {
                    uint32_t ts;
                    (void)d_setmr(set, -1);
                    (void)d_utscm(set, &ts, -1);
                    (void)d_setro(set, -1);
                    (void)d_utscs(set, &ts, -1);
                }
            }
        }
        for (int fld : {REGION_CODE, CUST_NO, SURNAME, EMAIL, REF, BY_DAY, TOPIC}) {
            int steps = 0;
            for (int st = d_keyfrst(fld, -1); st == 0 && steps < 100;
                 st = d_keynext(fld, -1), ++steps) {
            }
            unsigned char probe[32] = {103};  // longer than every key of the shop
            (void)d_keyfind(fld, probe, -1);
        }
        (void)d_close();
    }
    EXPECT_GT(opened, 0) << "some damaged copies must still open";
}

TEST_F(ShopErrorTest, AFailedOpenLeavesNothingOpenAndTheNextOpenWorks) {
    int rc = 0;
    std::string err = dbd_test::Capture::err([&] { rc = d_open("shop;nosuch", "o"); });
    EXPECT_EQ(rc, DBE_INVALID_DATABASE);
    EXPECT_EQ(db_global.dbopen, 0);
    EXPECT_EQ(db_global.no_of_dbs, 0);
    open("shop;depot");
    ASSERT_EQ(d_recfrst(BIN, 1), 0);
    EXPECT_EQ(text(BIN_LABEL, 1), "B1");
}

TEST_F(ShopErrorTest, TheErrorCallbackReceivesTheStatusAndTextInsteadOfStandardError) {
    static std::vector<std::pair<int, std::string>> seen;
    seen.clear();
    open();
    ASSERT_EQ(d_set_dberr([](int status, const char* text) { seen.emplace_back(status, text); }),
              0);
    std::string err =
        dbd_test::Capture::err([] { EXPECT_EQ(d_findfm(HISTORY, -1), DBE_NO_CURRENT_OWNER); });
    (void)d_set_dberr(nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0],
              std::make_pair(int{DBE_NO_CURRENT_OWNER}, std::string("set has no current owner")));
}

}  // namespace
}  // namespace shop_test
