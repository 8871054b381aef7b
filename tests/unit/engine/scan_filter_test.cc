// Scans by record type with a filter: the records it refuses are passed over inside the page
// loop, and what the caller sees (the records returned, their order, the current record, its
// timestamp and the scan position afterwards) is what an unfiltered scan followed by the same
// test gives.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "engine/io/errors.h"
#include "engine/io/file_io.h"
#include "engine/store/page_cache.h"
#include "engine/store/records.h"
#include "records_fixture.h"

using namespace testdb;

namespace {

// A filter over the city population at its slot offset; counts the records it is shown.
struct PopFilter {
    std::function<bool(int)> keep;
    int shown = 0;
    int other_types = 0;
    static bool call(const unsigned char* slot, void* context) {
        auto* f = static_cast<PopFilter*>(context);
        ++f->shown;
        if (slot_type(slot) != 1) ++f->other_types;
        return f->keep(static_cast<int>(get_le32s(slot + kCityPop)));
    }
    // The per-page form (ScanFilter::keep_first) over call.
    static int call_page(const unsigned char* first, int count, int slot_size, int16_t id,
                         void* context, int* refused) {
        *refused = -1;
        for (int k = 0; k < count; ++k) {
            const unsigned char* slot = first + static_cast<ptrdiff_t>(k) * slot_size;
            if (slot_type(slot) != id) continue;
            if (call(slot, context)) return k;
            *refused = k;
        }
        return count;
    }
};

class ScanFilterTest : public TestDb {
  protected:
    DB_ADDR city(int pop) {
        unsigned char buf[44] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 16, "c%d", pop);
        put_le32(buf + (kCityPop - kCityName), static_cast<uint32_t>(pop));
        EXPECT_EQ(d_fillnew(CITY, buf, -1), 0);
        return current();
    }
    void person(int age) {
        unsigned char buf[80] = {};
        std::snprintf(reinterpret_cast<char*>(buf), 20, "p%d", age);
        put_le32(buf + (kPersonAge - kPersonName), static_cast<uint32_t>(age));
        EXPECT_EQ(d_fillnew(PERSON, buf, -1), 0);
    }
    // Cities with populations 0..n-1 in slot order, people between them, so that the cities
    // of one page are interleaved with other types and span several pages.
    std::vector<DB_ADDR> fill(int n) {
        std::vector<DB_ADDR> cities;
        for (int i = 0; i < n; ++i) {
            cities.push_back(city(i));
            if (i % 2 == 0) person(i);
        }
        return cities;
    }
    uint32_t stamp() {
        uint32_t ts = 0;
        EXPECT_EQ(d_utscr(&ts, -1), 0);
        return ts;
    }
};

TEST_F(ScanFilterTest, FilteredScanMatchesTheUnfilteredScanAndLeavesTheSameCurrency) {
    create();
    const std::vector<DB_ADDR> cities = fill(23);
    struct Case {
        const char* name;
        std::function<bool(int)> keep;
    };
    const Case cases[] = {
        {"keeps all", [](int) { return true; }},
        {"keeps none", [](int) { return false; }},
        {"keeps the odd", [](int p) { return p % 2 == 1; }},
        {"keeps the first only", [](int p) { return p == 0; }},
        {"keeps the last only", [](int p) { return p == 22; }},
        {"keeps a run in the middle", [](int p) { return p >= 9 && p <= 13; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Unfiltered: every city in turn, the test applied by the caller.
        std::vector<DB_ADDR> want;
        int st = d_recfrst(CITY, -1);
        for (; st == 0; st = d_recnext(-1)) {
            int pop = -1;
            ASSERT_EQ(d_crread(CITY_POP, &pop, -1), 0);
            if (c.keep(pop)) want.push_back(current());
        }
        ASSERT_EQ(st, DB_NOT_FOUND);
        const DB_ADDR end_current = current();
        const uint32_t end_stamp = stamp();
        ASSERT_EQ(end_current, cities.back());

        // Filtered, slot by slot and a page at a time: the records the filter keeps, nothing else.
        for (const bool per_page : {false, true}) {
            SCOPED_TRACE(per_page ? "a page at a time" : "slot by slot");
            PopFilter pf{c.keep};
            ScanFilter filter{&PopFilter::call, &pf, 1};
            if (per_page) filter.keep_first = &PopFilter::call_page;
            (void)d_crset(&cities.front(), -1);  // some other record current before
            std::vector<DB_ADDR> got;
            st = d_recfrst_filtered(CITY, &filter, -1);
            for (; st == 0; st = d_recnext_filtered(&filter, -1)) {
                got.push_back(current());
                DB_ADDR dba = 0;
                const unsigned char* slot = nullptr;
                ASSERT_TRUE(r_scanned_slot(&dba, &slot));
                EXPECT_EQ(dba, current());
                EXPECT_TRUE(c.keep(static_cast<int>(get_le32s(slot + kCityPop))));
            }
            EXPECT_EQ(st, DB_NOT_FOUND);
            EXPECT_EQ(got, want);
            EXPECT_EQ(pf.shown, 23);  // each city once, no record of another type
            EXPECT_EQ(pf.other_types, 0);
            // The end of the scan leaves the last city current, with its timestamp, and the scan
            // position on it: the scan goes on from there.
            EXPECT_EQ(current(), end_current);
            EXPECT_EQ(db_global.cr_time, end_stamp);
            EXPECT_EQ(stamp(), end_stamp);
            EXPECT_EQ(d_recnext(-1), DB_NOT_FOUND);
            EXPECT_EQ(current(), end_current);
        }
    }
}

TEST_F(ScanFilterTest, TheFilterLastsOneCallAndThePositionIsShared) {
    create();
    const std::vector<DB_ADDR> cities = fill(12);
    PopFilter pf{[](int p) { return p % 5 == 4; }};
    const ScanFilter filter{&PopFilter::call, &pf, 1};
    ASSERT_EQ(d_recfrst_filtered(CITY, &filter, -1), 0);
    EXPECT_EQ(current(), cities[4]);
    // A plain call goes on from the record returned, without the filter.
    ASSERT_EQ(d_recnext(-1), 0);
    EXPECT_EQ(current(), cities[5]);
    ASSERT_EQ(d_recnext_filtered(&filter, -1), 0);
    EXPECT_EQ(current(), cities[9]);
    // A plain scan from the start sees every record again.
    ASSERT_EQ(d_recfrst(CITY, -1), 0);
    EXPECT_EQ(current(), cities[0]);
    // Records passed over after the last one returned: the next plain call starts after them.
    PopFilter none{[](int) { return false; }};
    const ScanFilter refuse{&PopFilter::call, &none, 1};
    ASSERT_EQ(d_recfrst_filtered(CITY, &filter, -1), 0);
    EXPECT_EQ(d_recnext_filtered(&refuse, -1), DB_NOT_FOUND);
    EXPECT_EQ(current(), cities.back());
    EXPECT_EQ(d_recnext(-1), DB_NOT_FOUND);
    // A filter made for the city layout is not applied to a scan of another type: every person
    // comes, the filter never sees one.
    none.shown = 0;
    int people = 0;
    for (int st = d_recfrst_filtered(PERSON, &refuse, -1); st == 0;
         st = d_recnext_filtered(&refuse, -1))
        ++people;
    EXPECT_EQ(people, 6);
    EXPECT_EQ(none.shown, 0);
    // Nor when the scan position was moved to another type by a plain call in between.
    ASSERT_EQ(d_recfrst(CITY, -1), 0);
    ASSERT_EQ(d_recfrst(PERSON, -1), 0);
    ASSERT_EQ(d_recnext_filtered(&refuse, -1), 0);
    EXPECT_EQ(none.shown, 0);
}

TEST_F(ScanFilterTest, AFailedPageReadEndsTheScanWithTheRecordsPassedOverCurrent) {
    data_pages = 8;  // the scan reads two pages at a time
    create();
    // Slots (5 a page): 1 system; 2 c0, 3 p0, 4 c1, 5 c2 | 6 p2, 7 c3, 8 c4, 9 p4, 10 c5 |
    // 11 c6, 12 p6, 13 c7.
    const std::vector<DB_ADDR> cities = fill(8);
    ASSERT_EQ(reopen(), 0);
    ASSERT_GT(dio_pznext(0), 0);  // page 0 read: the next reads are pages 1 and 2, then 3
    ErrorCapture errors;
    PopFilter none{[](int) { return false; }};
    const ScanFilter refuse{&PopFilter::call, &none, 1};
    fio_fail_nth(FileIoOp::read, 2, EIO);
    EXPECT_LT(d_recfrst_filtered(CITY, &refuse, -1), 0);
    EXPECT_EQ(none.shown, 6);
    // The cities of pages 1 and 2 were passed over before the failure: the last of them is
    // current, as the plain scan leaves it after returning it and failing on the next call.
    EXPECT_EQ(current(), cities[5]);
    fio_reset_faults();
    EXPECT_EQ(d_recnext(-1), 0);
    EXPECT_EQ(current(), cities[6]);
}

}  // namespace
