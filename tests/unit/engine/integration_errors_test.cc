// Real failures on databases built by the tool, and damaged copies of them: each is refused with
// its status and exactly one error line "ORVDL%04d%c *** Orvandel database error %d - %s" (and
// ": detail" where the detecting site adds one) on standard error, and nothing crashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "engine/integration_shop.h"

namespace shop_test {
namespace {

class ShopErrorTest : public ShopTest {
protected:
    // Address of slot s of a data file of the shop, as a file offset (256-byte pages).
    static long slot_offset(int slots_per_page, int slot_size, int slot) {
        return static_cast<long>(((slot - 1) / slots_per_page + 1) * 256 + 4 + ((slot - 1) % slots_per_page) * slot_size);
    }
};

// The line printed for status with message id msgid: the head exactly, then an optional detail.
std::string line_pattern(int msgid, int status, const std::string& text) {
    char head[128];
    std::snprintf(head, sizeof head, "ORVDL%04dE \\*\\*\\* Orvandel database error %d - ", msgid, status);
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
        {"a record number beyond the database's types", nullptr, "shop", [] { return d_recfrst(REGION + 4, -1); },
         DBE_INVALID_RECORD, 402, "invalid record"},
        {"a field number beyond its record's fields", nullptr, "shop",
         [] {
             char buf[64];
             (void)d_recfrst(REGION, -1);
             return d_crread(REGION_LABEL + 1, buf, -1);
         },
         DBE_INVALID_FIELD, 401, "invalid field name"},
        {"a scan step without a scan", nullptr, "shop", [] { return d_recnext(-1); }, DBE_NO_RECORD_TYPE, 337,
         "no current record type"},
        {"no database open", nullptr, nullptr, [] { return d_recfrst(REGION, -1); }, DBE_NOT_OPENED, 496,
         "database not opened"},
        {"a database without a dictionary", nullptr, nullptr, [] { return d_open("shop;nosuch", "o"); },
         DBE_INVALID_DATABASE, 456, "invalid database"},
        {"a dictionary of another version",
         [](ShopErrorTest& t) { t.patch("shop.dbd", 0, "V2.00", 5); }, nullptr, [] { return d_open("shop", "o"); },
         DBE_INCOMPATIBLE_DICTIONARY, 457, "incompatible dictionary file"},
        {"an address of a key file",
         nullptr, "shop",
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
         [](ShopErrorTest& t) { t.patch_le64("shop.pur", slot_offset(5, 48, 1) + 40, (uint64_t{1} << 56) | 99); },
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
         [](ShopErrorTest& t) { t.patch_le64("shop.dat", slot_offset(2, 112, 6) + 59 + 8, 2); }, "shop",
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
        for (const char* f : kShopFiles) std::filesystem::copy_file(built().dir + "/" + f, path(f),
                                                                    std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(built().dir + "/shop.dbd", path("shop.dbd"),
                                   std::filesystem::copy_options::overwrite_existing);
        if (c.damage) c.damage(*this);
        if (c.names != nullptr) open(c.names);
        int rc = 0;
        std::string err = dbd_test::Capture::err([&] { rc = c.call(); });
        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(db_status, c.status);
        EXPECT_TRUE(std::regex_match(err, std::regex(line_pattern(c.msgid, c.status, c.text)))) << err;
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
    const std::string refused = "^ORVDL[0-9]{4}E \\*\\*\\* Orvandel database error -939 - [^\n]+\n$";
    struct Case {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"create", [] {
             unsigned char image[56] = {'x'};
             return d_fillnew(NOTE, image, -1);
         }},
        {"change a field", [] { return d_crwrite(SURNAME, "Other", -1); }},
        {"change a record", [] {
             unsigned char image[100] = {};
             return d_recwrite(image, -1);
         }},
        {"connect", [] {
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
    for (size_t i = 0; i < std::size(kShopFiles); ++i) EXPECT_TRUE(slurp(path(kShopFiles[i])) == before[i]) << kShopFiles[i];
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
    ASSERT_EQ(d_set_dberr([](int status, const char* text) { seen.emplace_back(status, text); }), 0);
    std::string err = dbd_test::Capture::err([] { EXPECT_EQ(d_findfm(HISTORY, -1), DBE_NO_CURRENT_OWNER); });
    (void)d_set_dberr(nullptr);
    EXPECT_EQ(err, "");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(int{DBE_NO_CURRENT_OWNER}, std::string("set has no current owner")));
}

}  // namespace
}  // namespace shop_test
