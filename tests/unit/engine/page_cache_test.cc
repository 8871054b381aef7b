// Page cache: replacement of pages and open files, holds, write-back, page extension, delete
// chains, record lock bits, injected I/O errors and damaged files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/io/errors.h"
#include "engine/store/page_cache_internal.h"
#include "engine/store/record_write.h"
#include "engine/store/records.h"
#include "records_fixture.h"

using namespace testdb;

namespace {

// Pets have no keys: creating them touches only the data file.
DB_ADDR make_pet(const char* name, int age) {
    unsigned char buf[40] = {};
    std::snprintf(reinterpret_cast<char*>(buf), 12, "%s", name);
    put_le32(buf + (kPetAge - kPetName), static_cast<uint32_t>(age));
    EXPECT_EQ(d_fillnew(PET, buf, -1), 0);
    return db_global.curr_rec;
}

DB_ADDR slot_addr(int64_t slot) {
    return make_dba(0, slot);
}

// Slot s lies on page (s - 1) / 5 + 1 of the data file.
int64_t first_slot_of_page(int64_t page) {
    return (page - 1) * 5 + 1;
}

std::vector<int64_t>& missed_pages() {
    static std::vector<int64_t> pages;
    return pages;
}
void record_miss(void*, int event, int file, int64_t page) {
    if (event == CACHE_EVENT_MISS && file == 0) missed_pages().push_back(page);
}

class PageCacheTest : public TestDb {
  protected:
    // Creates pets filling `pages` data pages (slot 1 holds the system record), then writes
    // everything and empties the cache.
    void fill_pages(int pages) {
        create();
        for (int i = 2; i <= pages * 5; ++i) make_pet("rex", i);
        ASSERT_EQ(dio_flush(), 0);
        dio_clear();
        missed_pages().clear();
        ASSERT_EQ(d_zerocachestats(), 0);
        ASSERT_EQ(d_cachecallback(&record_miss, nullptr), 0);
    }
    void TearDown() override {
        (void)d_cachecallback(nullptr, nullptr);
        TestDb::TearDown();
    }
    void touch_page(int64_t page) {
        unsigned char* p;
        ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(page)), &p, 0), 0);
    }
    // Allocates key nodes *a and *b and frees them again, leaving the free-node chain b -> a.
    static void free_two_nodes(int64_t* a, int64_t* b) {
        dio_setdef(1);
        ASSERT_EQ(dio_pzalloc(1, a), 0);
        ASSERT_EQ(dio_pzalloc(1, b), 0);
        ASSERT_EQ(dio_pzdel(1, *a), 0);
        ASSERT_EQ(dio_pzdel(1, *b), 0);
    }
    std::vector<unsigned char> file_bytes(const char* name) {
        std::vector<unsigned char> bytes;
        std::FILE* f = std::fopen(path_of(name).c_str(), "rb");
        if (f == nullptr) return bytes;
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
        return bytes;
    }
};

TEST_F(PageCacheTest, ClockGivesRecentlyUsedPagesASecondChance) {
    data_pages = 8;
    fill_pages(10);
    for (int64_t page = 1; page <= 8; ++page) touch_page(page);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    touch_page(9);   // every page was used once: the hand clears them all and takes page 1
    touch_page(2);   // a hit: page 2 is used again
    touch_page(10);  // page 2 is passed, page 3 goes
    touch_page(2);
    touch_page(3);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3}));
}

TEST_F(PageCacheTest, StatisticsCountAccessesRedundantHitsAndMisses) {
    fill_pages(3);
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(2), &p, 0), 0);  // miss
    ASSERT_EQ(dio_read(slot_addr(3), &p, 0), 0);  // same page as the last lookup
    ASSERT_EQ(dio_read(slot_addr(6), &p, 0), 0);  // miss
    ASSERT_EQ(dio_read(slot_addr(2), &p, 0), 0);  // hit through the hash
    int64_t accesses, redundant, misses;
    ASSERT_EQ(d_getcachestats(&accesses, &redundant, &misses), 0);
    EXPECT_EQ(accesses, 4);
    EXPECT_EQ(redundant, 1);
    EXPECT_EQ(misses, 2);
    ASSERT_EQ(d_zerocachestats(), 0);
    ASSERT_EQ(d_getcachestats(&accesses, &redundant, &misses), 0);
    EXPECT_EQ(accesses + redundant + misses, 0);
}

TEST_F(PageCacheTest, ScanningReadsEachPageOnce) {
    fill_pages(12);
    uint64_t reads_before = fio_calls(FileIoOp::read);
    int found = 0;
    for (int st = d_recfrst(PET, -1); st == 0; st = d_recnext(-1)) ++found;
    EXPECT_EQ(found, 12 * 5 - 1);
    EXPECT_EQ(db_status, DB_NOT_FOUND);
    EXPECT_EQ(fio_calls(FileIoOp::read) - reads_before, 12u);
}

TEST_F(PageCacheTest, HeldPagesAreNeverVictims) {
    data_pages = 8;
    fill_pages(10);
    unsigned char* held[8];
    for (int64_t page = 1; page <= 8; ++page) {
        ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(page)), &held[page - 1], 1), 0);
    }
    EXPECT_EQ(page_cache.no_modheld, 8);
    ErrorCapture errors;
    unsigned char* p;
    EXPECT_EQ(dio_read(slot_addr(first_slot_of_page(9)), &p, 0), DBE_PAGE_FAULT);
    // The held pointers still show their records.
    for (int64_t page = 1; page <= 8; ++page) {
        EXPECT_EQ(get_le64(held[page - 1] + 2), slot_addr(first_slot_of_page(page)));
    }
    EXPECT_EQ(dio_release(slot_addr(first_slot_of_page(4)), 1), 0);
    EXPECT_EQ(dio_read(slot_addr(first_slot_of_page(9)), &p, 0), 0);
    EXPECT_EQ(get_le64(p + 2), slot_addr(first_slot_of_page(9)));
    // Page 4 was the only one free: it is gone, page 5 is still here.
    missed_pages().clear();
    touch_page(5);
    touch_page(4);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{4}));
    for (int64_t page : {1, 2, 3, 5, 6, 7, 8})
        (void)dio_release(slot_addr(first_slot_of_page(page)), 1);
}

TEST_F(PageCacheTest, HoldCountsRiseAndFall) {
    fill_pages(2);
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(2), &p, 1), 0);
    ASSERT_EQ(dio_read(slot_addr(3), &p, 1), 0);  // same page, held twice
    int entry = page_cache.last_lookup;
    EXPECT_EQ(page_cache.data.pages[entry].holdcnt, 2);
    ASSERT_EQ(dio_write(slot_addr(3), nullptr, 1), 0);
    EXPECT_EQ(page_cache.data.pages[entry].holdcnt, 1);
    EXPECT_TRUE(page_cache.data.pages[entry].modified);
    ASSERT_EQ(dio_release(slot_addr(2), 1), 0);
    EXPECT_EQ(page_cache.data.pages[entry].holdcnt, 0);
    ErrorCapture errors;
    EXPECT_EQ(dio_write(slot_addr(2), nullptr, 1), DBE_SYSTEM);  // nothing left to release
}

TEST_F(PageCacheTest, ChangedPagesAreWrittenWhenTheyLeaveTheCache) {
    data_pages = 8;
    fill_pages(10);
    DB_ADDR second = slot_addr(2);
    ASSERT_EQ(d_crset(&second, -1), 0);
    int age = 4242;
    ASSERT_EQ(d_crwrite(PET_AGE, &age, -1), 0);
    std::vector<unsigned char> before = file_bytes("tdb.d01");
    EXPECT_NE(get_le32(before.data() + 512 + 4 + 92 + kPetAge), 4242u);
    for (int64_t page = 2; page <= 10; ++page) touch_page(page);  // page 1 must leave
    std::vector<unsigned char> after = file_bytes("tdb.d01");
    EXPECT_EQ(get_le32(after.data() + 512 + 4 + 92 + kPetAge), 4242u);
    EXPECT_NE(get_le32(after.data() + 512), 0u);  // the page got its write time
}

// Changed pages of one file that lie next to each other go out with one write (up to 32 pages);
// a page that is not changed (or not cached, or held) ends a run.
struct RunCase {
    const char* what;
    int cache_pages;
    std::vector<int64_t> changed;
    uint64_t writes;
};

class WriteRunTest : public PageCacheTest {
  protected:
    // The age stored in the second slot of `page` (slot 1 of page 1 is the system record).
    static int age_of(int64_t page) { return 7000 + static_cast<int>(page); }
    void change_page(int64_t page) {
        unsigned char* p;
        const DB_ADDR dba = slot_addr(first_slot_of_page(page) + 1);
        ASSERT_EQ(dio_read(dba, &p, 0), 0);
        put_le32(p + kPetAge, static_cast<uint32_t>(age_of(page)));
        ASSERT_EQ(dio_write(dba, nullptr, 0), 0);
    }
    uint32_t age_on_disk(const std::vector<unsigned char>& disk, int64_t page) {
        const size_t at = static_cast<size_t>(page) * 512 + 4 + 92 + kPetAge;
        return at + 4 <= disk.size() ? get_le32(disk.data() + at) : 0;
    }
};

TEST_F(WriteRunTest, AFlushWritesRunsOfNeighbouringChangedPagesAtOnce) {
    const std::vector<RunCase> cases = {
        {"one page", 16, {2}, 1},
        {"a gap at page 5", 16, {1, 2, 3, 4, 6, 7, 8, 9, 10}, 2},
        {"changed out of order", 16, {9, 3, 4, 1, 2, 8, 7}, 2},
        {"40 pages: 32 and 8", 48,
         [] {
             std::vector<int64_t> v;
             for (int64_t p = 1; p <= 40; ++p) v.push_back(p);
             return v;
         }(),
         2},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        data_pages = c.cache_pages;
        fill_pages(40);
        for (int64_t page : c.changed) change_page(page);
        const uint64_t before = fio_calls(FileIoOp::write);
        ASSERT_EQ(dio_flush(), 0);
        EXPECT_EQ(fio_calls(FileIoOp::write) - before, c.writes);
        const std::vector<unsigned char> disk = file_bytes("tdb.d01");
        for (int64_t page = 1; page <= 40; ++page) {
            const bool changed =
                std::find(c.changed.begin(), c.changed.end(), page) != c.changed.end();
            EXPECT_EQ(age_on_disk(disk, page) == static_cast<uint32_t>(age_of(page)), changed)
                << "page " << page;
        }
        (void)d_cachecallback(nullptr, nullptr);
        ASSERT_EQ(d_close(), 0);
        db_global_reset_for_tests();
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            std::filesystem::remove_all(entry.path(), ec);
    }
}

TEST_F(WriteRunTest, AHeldPageNeverJoinsARunOfAnotherPage) {
    data_pages = 8;
    fill_pages(12);
    for (int64_t page = 1; page <= 3; ++page) change_page(page);
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(3)), &p, 1), 0);
    for (int64_t page = 4; page <= 8; ++page) touch_page(page);
    const uint64_t before = fio_calls(FileIoOp::write);
    touch_page(9);  // page 1 leaves with page 2; page 3 is held and stays changed
    EXPECT_EQ(fio_calls(FileIoOp::write) - before, 1u);
    std::vector<unsigned char> disk = file_bytes("tdb.d01");
    EXPECT_EQ(age_on_disk(disk, 1), static_cast<uint32_t>(age_of(1)));
    EXPECT_EQ(age_on_disk(disk, 2), static_cast<uint32_t>(age_of(2)));
    EXPECT_NE(age_on_disk(disk, 3), static_cast<uint32_t>(age_of(3)));
    ASSERT_EQ(dio_release(slot_addr(first_slot_of_page(3)), 1), 0);
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(age_on_disk(file_bytes("tdb.d01"), 3), static_cast<uint32_t>(age_of(3)));
}

TEST_F(WriteRunTest, TheClockWritesTheRunAroundItsVictimAndLaterVictimsAreClean) {
    data_pages = 8;
    fill_pages(12);
    for (int64_t page = 1; page <= 8; ++page) change_page(page);
    const uint64_t before = fio_calls(FileIoOp::write);
    touch_page(9);  // page 1 leaves, and pages 2-8 go out with it
    EXPECT_EQ(fio_calls(FileIoOp::write) - before, 1u);
    touch_page(10);
    touch_page(11);  // pages 2 and 3 leave without a write
    EXPECT_EQ(fio_calls(FileIoOp::write) - before, 1u);
    const std::vector<unsigned char> disk = file_bytes("tdb.d01");
    for (int64_t page = 1; page <= 8; ++page) {
        EXPECT_EQ(age_on_disk(disk, page), static_cast<uint32_t>(age_of(page))) << page;
        EXPECT_NE(get_le32(disk.data() + page * 512), 0u) << page;  // its write time
    }
    // Pages still cached but written are clean: changing one again writes it again.
    change_page(8);
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(age_on_disk(file_bytes("tdb.d01"), 8), static_cast<uint32_t>(age_of(8)));
}

TEST_F(WriteRunTest, AFailedRunLeavesEveryPageChangedAndAShortOneIsFinished) {
    data_pages = 16;
    fill_pages(6);
    for (int64_t page = 1; page <= 4; ++page) change_page(page);
    {
        ErrorCapture errors;
        fio_fail_nth(FileIoOp::write, 1, EIO);
        EXPECT_EQ(dio_flush(), DBE_WRITE);
    }
    fio_reset_faults();
    for (int64_t page = 1; page <= 4; ++page)
        EXPECT_NE(age_on_disk(file_bytes("tdb.d01"), page), static_cast<uint32_t>(age_of(page)));
    fio_short_nth(FileIoOp::write, 1);  // half of the run, then the rest
    const uint64_t before = fio_calls(FileIoOp::write);
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(fio_calls(FileIoOp::write) - before, 2u);
    const std::vector<unsigned char> disk = file_bytes("tdb.d01");
    for (int64_t page = 1; page <= 4; ++page)
        EXPECT_EQ(age_on_disk(disk, page), static_cast<uint32_t>(age_of(page))) << page;
    ASSERT_EQ(reopen(), 0);
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(3) + 1), &p, 0), 0);
    EXPECT_EQ(get_le32(p + kPetAge), static_cast<uint32_t>(age_of(3)));
}

// The recent-page memo hands out only pages that are in the cache: pages that share its entry,
// and a page that left the cache and came back in another entry, are each found as themselves.
TEST_F(PageCacheTest, TheRecentPageMemoNeverNamesAPageThatLeftTheCache) {
    data_pages = 8;
    fill_pages(24);
    unsigned char* p;
    auto check = [&](int64_t page) {
        const DB_ADDR dba = slot_addr(first_slot_of_page(page));
        ASSERT_EQ(dio_read(dba, &p, 0), 0);
        EXPECT_EQ(get_le64(p + 2), dba) << "page " << page;
    };
    for (int64_t page : {1, 2, 1, 9, 2, 17, 1, 9}) check(page);  // 1, 9 and 17 share an entry
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 2, 9, 17}));
    dio_clear();
    missed_pages().clear();
    // Page 1 leaves for page 10 while no page after it took its memo entry.
    for (int64_t page = 1; page <= 8; ++page) check(page);
    check(10);
    check(1);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 1}));
    dio_clear();
    missed_pages().clear();
    check(2);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{2}));
}

// The divisor's multiply gives the quotient of every 32-bit slot index by every number of slots
// a page can hold: at the edges (0, around each multiple, the largest values) and at random.
TEST(SlotDivisorTest, TheMultiplyGivesTheQuotientOfEverySlotIndex) {
    using page_cache_internal::slot_divisor;
    using page_cache_internal::slot_quotient;
    EXPECT_EQ(slot_divisor(1).slots, 0u);  // one slot per page: divided as before
    EXPECT_EQ(slot_divisor(0).slots, 0u);
    const uint32_t seed = std::random_device{}();
    std::printf("SlotDivisorTest seed %u\n", seed);
    std::mt19937 rng(seed);
    std::vector<uint32_t> divisors = {2, 3, 5, 7, 10, 64, 100, 255, 256, 341, 1000, 4095, 32767};
    for (int i = 0; i < 50; ++i) divisors.push_back(2 + rng() % 32766);
    for (uint32_t n : divisors) {
        const auto d = slot_divisor(static_cast<int>(n));
        ASSERT_EQ(d.slots, n);
        std::vector<uint32_t> indexes = {0,
                                         1,
                                         n - 1,
                                         n,
                                         n + 1,
                                         2 * n - 1,
                                         2 * n,
                                         UINT32_MAX,
                                         UINT32_MAX - 1,
                                         UINT32_MAX / n * n,
                                         UINT32_MAX / n * n - 1};
        for (int i = 0; i < 2000; ++i) indexes.push_back(static_cast<uint32_t>(rng()));
        for (uint32_t s : indexes)
            ASSERT_EQ(slot_quotient(s, d.magic), s / n) << s << " / " << n << " seed " << seed;
    }
}

// Slots read in an order that leaves the page of the last read each time are found on their own
// pages, with the file's divisor, with a divisor left over from other slots per page and with
// none at all.
TEST_F(PageCacheTest, EverySlotIsFoundOnItsPageWithOrWithoutTheDivisor) {
    fill_pages(7);
    ASSERT_GT(page_cache.divisors.size(), 0u);
    ASSERT_EQ(page_cache.divisors[0].slots, 5u);
    unsigned char* p;
    auto check_all = [&](const char* what) {
        for (int64_t step : {1, 6, 11}) {
            for (int64_t i = 0; i < 34; ++i) {
                const int64_t slot = 35 - (i * step) % 34;  // slots 35 down to 2, skipping about
                const DB_ADDR dba = slot_addr(slot);
                ASSERT_EQ(dio_read(dba, &p, 0), 0) << what << " slot " << slot;
                EXPECT_EQ(get_le64(p + 2), dba) << what << " slot " << slot;
            }
        }
    };
    check_all("divisor");
    page_cache.divisors[0] = page_cache_internal::slot_divisor(4);  // as if for another file
    check_all("divisor of other slots");
    page_cache.divisors.clear();
    check_all("no divisor");
}

TEST_F(PageCacheTest, FlushWritesPagesAndPageZero) {
    create();
    DB_ADDR pet = make_pet("tom", 3);
    std::vector<unsigned char> disk = file_bytes("tdb.d01");
    EXPECT_EQ(get_le64(disk.data() + 8), 2u);  // page 0 on disk still says slot 2 is next
    ASSERT_EQ(dio_flush(), 0);
    disk = file_bytes("tdb.d01");
    EXPECT_EQ(get_le64(disk.data() + 8), 3u);
    EXPECT_EQ(get_le64(disk.data() + 512 + 4 + 92 + 2), pet);
    ASSERT_EQ(reopen(), 0);
    ASSERT_EQ(d_recfrst(PET, -1), 0);
    EXPECT_EQ(current(), pet);
}

TEST_F(PageCacheTest, ReadingBeyondTheEndExtendsTheFileWithAZeroPage) {
    create();
    const int fno = 0;
    ASSERT_EQ(dio_pznext(fno), 2);
    EXPECT_EQ(std::filesystem::file_size(path_of("tdb.d01")), 1024u);  // pages 0 and 1
    db_global.pgzero[fno].next = 30;  // as if slots up to 29 were allocated
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(21), &p, 0), 0);  // slot 21 is on page 5
    for (int i = 0; i < 92; ++i) ASSERT_EQ(p[i], 0) << i;
    EXPECT_GE(std::filesystem::file_size(path_of("tdb.d01")), 6u * 512u);
    db_global.pgzero[fno].next = 2;
}

TEST_F(PageCacheTest, SlotsAtOrBeyondTheNextSlotAreRefused) {
    create();
    make_pet("a", 1);
    ErrorCapture errors;
    unsigned char* p;
    int64_t accesses_before = page_cache.accesses;
    EXPECT_EQ(dio_read(slot_addr(3), &p, 0), DBE_INVALID_ADDRESS);
    EXPECT_EQ(dio_read(slot_addr(0), &p, 0), DBE_INVALID_ADDRESS);
    EXPECT_EQ(dio_read(slot_addr(uint64_t{1} << 55), &p, 0), DBE_INVALID_ADDRESS);
    EXPECT_EQ(page_cache.accesses, accesses_before);         // nothing was looked up for them
    EXPECT_EQ(dio_read(make_dba(5, 1), &p, 0), DBE_SYSTEM);  // file 5 does not exist
    EXPECT_EQ(dio_read(make_dba(1, 1), &p, 0), DBE_INVALID_ADDRESS);  // a key file holds no records
}

// ---- read-ahead ------------------------------------------------------------------------------
// A data-page miss of a scan, or of a walk through consecutive pages, reads the pages after it
// with one read, up to a quarter of the table (16 pages: 4 at a time, 8 pages: 2). The files are
// written and the database opened again first, so that no page counts as allocated since page 0
// was read (such pages are read alone).

class ReadAheadTest : public PageCacheTest {
  protected:
    void fill_and_reopen(int pages) {
        ASSERT_NO_FATAL_FAILURE(fill_pages(pages));
        ASSERT_EQ(reopen(), 0);
        ASSERT_GT(dio_pznext(0), 0);  // page 0 read before the counts start
        missed_pages().clear();
        ASSERT_EQ(d_cachecallback(&record_miss, nullptr), 0);
        reads_before = fio_calls(FileIoOp::read);
    }
    uint64_t reads() const { return fio_calls(FileIoOp::read) - reads_before; }
    // The pets of a whole scan and the status it ended with.
    static int scan_pets(int* status) {
        int found = 0;
        int st = d_recfrst(PET, -1);
        for (; st == 0; st = d_recnext(-1)) ++found;
        *status = st;
        return found;
    }
    static int age_of_slot(int64_t slot) {
        DB_ADDR dba = slot_addr(slot);
        EXPECT_EQ(d_crset(&dba, -1), 0);
        int age = -1;
        EXPECT_EQ(d_crread(PET_AGE, &age, -1), 0);
        return age;
    }
    uint64_t reads_before = 0;
};

TEST_F(ReadAheadTest, ScansAndWalksOfConsecutivePagesReadSeveralPagesAtOnce) {
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    EXPECT_EQ(st, DB_NOT_FOUND);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 5, 9}));
    EXPECT_EQ(reads(), 3u);
    // Every page is cached now: a second scan reads nothing.
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    EXPECT_EQ(reads(), 3u);

    // Reads by address: a miss on the page after the last one a miss brought in reads ahead,
    // up to a cached page; any other miss reads its page alone.
    dio_clear();
    missed_pages().clear();
    touch_page(7);
    touch_page(3);
    touch_page(4);  // after 3: reads 4 to 6, page 7 is cached
    touch_page(8);  // not after 6: alone
    touch_page(9);  // after 8: reads 9 to 12, the last page with slots
    for (int64_t page = 3; page <= 12; ++page) touch_page(page);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{7, 3, 4, 8, 9}));
    EXPECT_EQ(reads(), 3u + 5u);
}

TEST_F(ReadAheadTest, TheWindowEndsAtTheLastPageInUseAndAtTheEndOfTheFile) {
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(6));
    const auto size = std::filesystem::file_size(path_of("tdb.d01"));
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 6 * 5 - 1);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 5}));
    EXPECT_EQ(std::filesystem::file_size(path_of("tdb.d01")), size);  // nothing created
}

TEST_F(ReadAheadTest, AFileCutShortInsideAWindowIsReportedAtThePageCut) {
    // The whole pages before the cut are found, the page cut is reported as damage as a read of
    // that page alone reports it, and nothing is written.
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    int st = 0;
    ASSERT_EQ(truncate(path_of("tdb.d01").c_str(), 10 * 512 + 100), 0);
    ErrorCapture errors;
    EXPECT_EQ(scan_pets(&st), 9 * 5 - 1);
    EXPECT_EQ(st, DBE_READ);
    EXPECT_EQ(ErrorCapture::codes(), (std::vector<int>{DBE_READ}));
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 5, 9, 10}));
    EXPECT_EQ(std::filesystem::file_size(path_of("tdb.d01")), 10u * 512u + 100u);
}

TEST_F(ReadAheadTest, ACachedChangedPageIsNeverReadOver) {
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    // Slot 11 opens page 3: its age changed in the cache only.
    DB_ADDR changed = slot_addr(first_slot_of_page(3));
    ASSERT_EQ(d_crset(&changed, -1), 0);
    int age = 4242;
    ASSERT_EQ(d_crwrite(PET_AGE, &age, -1), 0);
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    // Page 1 reads page 2 with it and stops before the cached page 3; page 4 reads on.
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{3, 1, 4, 8, 12}));
    EXPECT_EQ(age_of_slot(first_slot_of_page(3)), 4242);
    EXPECT_EQ(age_of_slot(first_slot_of_page(3) + 1), static_cast<int>(first_slot_of_page(3) + 1));
    const off_t at = 3 * 512 + 4 + kPetAge;
    EXPECT_NE(get_le32(file_bytes("tdb.d01").data() + at), 4242u);  // still only in the cache
    ASSERT_EQ(dio_flush(), 0);
    EXPECT_EQ(get_le32(file_bytes("tdb.d01").data() + at), 4242u);
}

TEST_F(ReadAheadTest, ASmallCacheReadsLessAndHeldPagesAreKept) {
    data_pages = 8;  // two pages at a time
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 3, 5, 7, 9, 11}));

    // Seven of the eight entries held (pages 12 down to 6, none after the one before): the one
    // entry left takes each missed page alone, and the held pages stay as they were.
    dio_clear();
    unsigned char* held[13] = {};
    for (int64_t page = 12; page >= 6; --page) {
        ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(page)), &held[page], 1), 0);
    }
    missed_pages().clear();
    const uint64_t before = fio_calls(FileIoOp::read);
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(fio_calls(FileIoOp::read) - before, 5u);
    for (int64_t page = 6; page <= 12; ++page) {
        unsigned char* p;
        ASSERT_EQ(dio_read(slot_addr(first_slot_of_page(page)), &p, 0), 0);
        EXPECT_EQ(p, held[page]) << page;
        EXPECT_EQ(get_le64(p + 2), slot_addr(first_slot_of_page(page))) << page;
        ASSERT_EQ(dio_release(slot_addr(first_slot_of_page(page)), 1), 0);
    }
}

TEST_F(ReadAheadTest, PagesOfAnotherFileDoNotEndTheWindow) {
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    // Key nodes 2 and 3 (pages 2 and 3 of the key file) cached, node 2 changed.
    int64_t a, b;
    dio_setdef(1);
    ASSERT_EQ(dio_pzalloc(1, &a), 0);
    ASSERT_EQ(dio_pzalloc(1, &b), 0);
    ASSERT_EQ(a, 2);
    unsigned char* node;
    ASSERT_EQ(dio_get(a, &node, 1), 0);
    std::memset(node + kFreeNodeLinkOffset, 0x5A, 8);
    ASSERT_EQ(dio_touch(a), 0);
    ASSERT_EQ(dio_get(b, &node, 0), 0);
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 12 * 5 - 1);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 5, 9}));
    const int64_t misses = page_cache.misses;
    ASSERT_EQ(dio_get(a, &node, 0), 0);
    EXPECT_EQ(page_cache.misses, misses) << "the changed node is still cached";
    EXPECT_EQ(get_le64(node + kFreeNodeLinkOffset), 0x5A5A5A5A5A5A5A5AULL);
    dio_setdef(-1);
}

TEST_F(ReadAheadTest, AFailedReadIsReportedAndNothingOfItIsCached) {
    ASSERT_NO_FATAL_FAILURE(fill_and_reopen(12));
    ErrorCapture errors;
    fio_fail_nth(FileIoOp::read, 2, EIO);  // pages 5 to 8
    int st = 0;
    EXPECT_EQ(scan_pets(&st), 4 * 5 - 1);
    EXPECT_EQ(st, DBE_SYSTEM);
    EXPECT_EQ(ErrorCapture::codes(), (std::vector<int>{DBE_SYSTEM}));
    // A short read keeps only the whole pages it brought.
    fio_short_nth(FileIoOp::read, 1);  // pages 5 to 8, only 5 and 6 arrive
    EXPECT_EQ(d_recnext(-1), 0);
    for (st = 0; st == 0; st = d_recnext(-1)) {
    }
    EXPECT_EQ(st, DB_NOT_FOUND);
    EXPECT_EQ(missed_pages(), (std::vector<int64_t>{1, 5, 5, 7, 11}));
}

// ---- delete chains ---------------------------------------------------------------------------

TEST_F(PageCacheTest, DataDeleteChainReusesSlotsInItsOrder) {
    create();
    for (int i = 0; i < 8; ++i) make_pet("p", i);  // slots 2..9
    ASSERT_EQ(dio_pzdel(0, 2), 0);                 // page 1 had no deleted slot: 2 becomes the head
    ASSERT_EQ(dio_pzdel(0, 4), 0);                 // page 1 has one: 4 follows it, the head stays
    ASSERT_EQ(dio_pzdel(0, 7), 0);                 // page 2 had none: 7 becomes the head
    EXPECT_EQ(db_global.pgzero[0].dchain, 7);
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(4), &p, 0), 0);
    EXPECT_LT(get_le16s(p), 0);
    std::vector<int64_t> got;
    for (int i = 0; i < 4; ++i) {
        int64_t n;
        ASSERT_EQ(dio_pzalloc(0, &n), 0);
        got.push_back(n);
        // A reused slot must be live again before the next allocation looks at the chain.
        ASSERT_EQ(dio_read(slot_addr(n), &p, 1), 0);
        put_le16(p, 3);
        ASSERT_EQ(dio_write(slot_addr(n), nullptr, 1), 0);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{7, 2, 4, 10}));
}

TEST_F(PageCacheTest, WithoutChainReuseFreedSlotsStayFree) {
    create();
    for (int i = 0; i < 3; ++i) make_pet("p", i);
    ASSERT_EQ(dio_pzdel(0, 3), 0);
    ASSERT_EQ(d_off_opt(OPT_DCHAINUSE), 0);
    int64_t n;
    ASSERT_EQ(dio_pzalloc(0, &n), 0);
    EXPECT_EQ(n, 5);
    ASSERT_EQ(d_on_opt(OPT_DCHAINUSE), 0);
}

TEST_F(PageCacheTest, FreeingTwiceOrOutsideTheFileFails) {
    create();
    make_pet("p", 1);
    ASSERT_EQ(dio_pzdel(0, 2), 0);
    ErrorCapture errors;
    EXPECT_EQ(dio_pzdel(0, 2), DBE_SYSTEM);
    EXPECT_EQ(dio_pzdel(0, 3), DBE_SYSTEM);
    EXPECT_EQ(dio_pzdel(0, 0), DBE_SYSTEM);
    EXPECT_EQ(dio_pzdel(9, 1), DBE_SYSTEM);
}

TEST_F(PageCacheTest, DamagedDeleteChainsAreCaughtNotFollowed) {
    struct Case {
        const char* what;
        int64_t link;  // stored in deleted slot 3 (the head); -2: slot 3 made live again
    };
    const Case cases[] = {
        {"link to itself", 3},
        {"link past the next slot", 99},
        {"negative link", -5},
        {"head is no deleted slot", -2},
    };
    create();
    for (int i = 0; i < 4; ++i) make_pet("p", i);  // slots 2..5
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(dio_pzdel(0, 3), 0);
        unsigned char* p;
        ASSERT_EQ(dio_read(slot_addr(3), &p, 0), 0);
        std::vector<unsigned char> saved(p, p + 92);
        if (c.link == -2) {
            put_le16(p, 3);
        } else {
            put_le64(p + 2, static_cast<uint64_t>(c.link));
        }
        ErrorCapture errors;
        int64_t n = 0;
        EXPECT_EQ(dio_pzalloc(0, &n), DBE_SYSTEM);
        EXPECT_EQ(db_global.pgzero[0].dchain, 3);  // the chain is left as it was
        // Repair: make slot 3 live again and empty the chain.
        ASSERT_EQ(dio_read(slot_addr(3), &p, 0), 0);
        std::memcpy(p, saved.data(), saved.size());
        put_le16(p, 3);
        db_global.pgzero[0].dchain = 0;
    }
}

// A free-node chain that loops back to a node in use (3 -> 2, with node 2 holding keys again):
// the node is refused, not handed out a second time.
TEST_F(PageCacheTest, AFreeNodeChainLeadingToANodeInUseIsCaught) {
    create();
    int64_t a, b, c;
    ASSERT_NO_FATAL_FAILURE(free_two_nodes(&a, &b));  // chain 3 -> 2
    ASSERT_EQ(dio_pzalloc(1, &c), 0);
    EXPECT_EQ(c, 3);
    unsigned char* page;
    ASSERT_EQ(dio_get(2, &page, 1), 0);
    put_le16(page + 4, 2);  // node 2 in use again, its link still in place
    ASSERT_EQ(dio_touch(2), 0);
    ErrorCapture errors;
    EXPECT_EQ(dio_pzalloc(1, &c), DBE_SYSTEM);
    EXPECT_EQ(db_global.pgzero[1].dchain, 2);  // the chain is left as it was
}

TEST_F(PageCacheTest, FileStatisticsWalkTheChainAndSurviveALoop) {
    create();
    for (int i = 0; i < 6; ++i) make_pet("p", i);  // slots 2..7
    ASSERT_EQ(dio_pzdel(0, 2), 0);
    ASSERT_EQ(dio_pzdel(0, 6), 0);
    DbFileStats st{};
    ASSERT_EQ(d_getdbfilestats("tdb.d01", &st), 0);
    EXPECT_EQ(st.kind, 1);
    EXPECT_EQ(st.in_use, 7 - 2);  // slots 1..7 minus two deleted
    EXPECT_GT(st.max_count, 1000000);
    // A chain that loops back on itself is reported and its walk ends.
    unsigned char* p;
    ASSERT_EQ(dio_read(slot_addr(2), &p, 0), 0);
    put_le64(p + 2, 6);  // 6 -> 2 -> 6 -> ...
    testing::internal::CaptureStdout();
    ASSERT_EQ(d_getdbfilestats("tdb.d01", &st), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Bad deleted rec (6)"), std::string::npos) << out;
    ASSERT_EQ(d_getdbfilestats(path_of("tdb.k01").c_str(), &st), 0);
    EXPECT_EQ(st.kind, 2);
    EXPECT_EQ(st.in_use, 1);  // the root
    ErrorCapture errors;
    EXPECT_EQ(d_getdbfilestats("nosuch.d01", &st), DBE_INVALID_FILE);
}

TEST_F(PageCacheTest, KeyNodesComeFromTheFreeNodeChain) {
    create();
    int64_t a, b, c;
    ASSERT_NO_FATAL_FAILURE(free_two_nodes(&a, &b));
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(db_global.pgzero[1].dchain, 3);
    ASSERT_EQ(dio_pzalloc(1, &c), 0);
    EXPECT_EQ(c, 3);
    ASSERT_EQ(dio_pzalloc(1, &c), 0);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(db_global.pgzero[1].dchain, -1);
    ErrorCapture errors;
    dio_setdef(0);
    EXPECT_EQ(dio_pzalloc(1, &c), DBE_NO_WORKING_FILE);
    dio_setdef(1);
    unsigned char* page;
    ASSERT_EQ(dio_get(2, &page, 1), 0);
    EXPECT_EQ(dio_get(2, &page, 1), DBE_SYSTEM);  // a page is held once
    ASSERT_EQ(dio_touch(2), 0);
    EXPECT_EQ(dio_get(99, &page, 0), DBE_KEY_FILE);  // beyond the next node
    dio_setdef(-1);
}

// ---- open files ------------------------------------------------------------------------------

Schema four_file_schema() {
    Schema s;
    for (const char* name : {"f.d01", "f.d02", "f.d03", "f.d04"})
        s.files.push_back(file(name, 'd', 4, 20, 128));
    for (int i = 0; i < 4; ++i) {
        s.records.push_back(
            RecordEntry{static_cast<int16_t>(i), 14, 10, static_cast<int16_t>(i), 1, 0});
        s.fields.push_back(field('n', 'i', 4, 0, 0, 0, 10, i));
        s.record_names.push_back("r" + std::to_string(i));
        s.field_names.push_back("v");
    }
    s.page_size = 128;
    return s;
}

TEST_F(PageCacheTest, OpenFilesAreBoundedByClockReplacement) {
    max_files = 2;
    create(four_file_schema());
    for (int round = 0; round < 3; ++round) {
        for (int r = 0; r < 4; ++r) {
            unsigned char buf[4];
            put_le32(buf, static_cast<uint32_t>(round * 10 + r));
            ASSERT_EQ(d_fillnew(10000 + r, buf, -1), 0);
            ASSERT_EQ(dio_flush(), 0);
            dio_clear();  // the next access must go to the file
            EXPECT_LE(db_global.cnt_open_files, 2);
        }
    }
    int open = 0;
    for (int f = 0; f < 4; ++f) open += db_global.file_table[f].status == FILE_OPEN;
    EXPECT_EQ(open, db_global.cnt_open_files);
    // Every file got all its records despite being closed and reopened.
    for (int r = 0; r < 4; ++r) {
        std::vector<int> values;
        for (int st = d_recfrst(10000 + r, -1); st == 0; st = d_recnext(-1)) {
            int v = 0;
            ASSERT_EQ(d_crread(r * 1000, &v, -1), 0);
            values.push_back(v);
        }
        EXPECT_EQ(values, (std::vector<int>{r, 10 + r, 20 + r}));
    }
}

TEST_F(PageCacheTest, CloseLruPassesReferencedFilesOnce) {
    max_files = 3;
    create(four_file_schema());
    for (int f = 0; f < 4; ++f) ASSERT_EQ(dio_close(f), 0);
    ASSERT_EQ(db_global.cnt_open_files, 0);
    for (int f = 0; f < 3; ++f) ASSERT_EQ(dio_open(f), 0);
    // All three are referenced: the first sweep clears them, the second closes the first one
    // the hand meets.
    int hand_fd = -1;
    for (int i = 0; i <= db_global.open_slot_list_size; ++i) {
        if (db_global.open_slots[i].file >= 0) {
            hand_fd = i;
            break;
        }
    }
    db_global.open_slot_hand = 0;
    ASSERT_EQ(dio_closelru(), 1);
    int closed = -1;
    for (int f = 0; f < 3; ++f) {
        if (db_global.file_table[f].status != FILE_OPEN) closed = f;
    }
    ASSERT_GE(closed, 0);
    EXPECT_EQ(db_global.open_slots[hand_fd].file, -1);
    // Referencing one file again spares it in the next round.
    int spared = closed == 0 ? 1 : 0;
    db_global.open_slots[db_global.file_table[spared].desc].referenced = 1;
    ASSERT_EQ(dio_closelru(), 1);
    EXPECT_EQ(db_global.file_table[spared].status, FILE_OPEN);
    EXPECT_EQ(db_global.cnt_open_files, 1);
}

// ---- record lock bits ------------------------------------------------------------------------

TEST_F(PageCacheTest, RecordLockBitsReachFileAndCache) {
    create();
    DB_ADDR pet = make_pet("bit", 1);
    ASSERT_EQ(dio_flush(), 0);
    int16_t rid = 0;
    ASSERT_EQ(dio_rrlb(pet, &rid), 0);
    EXPECT_EQ(rid, 3);
    EXPECT_EQ(rlb_status, DB_RLB_UNLOCKED);
    ASSERT_EQ(dio_wrlb(pet, static_cast<int16_t>(0x4000)), 0);
    ASSERT_EQ(dio_rrlb(pet, &rid), 0);
    EXPECT_EQ(rid, 3 | 0x4000);
    EXPECT_EQ(rlb_status, DB_RLB_LOCKED);
    unsigned char* p;
    ASSERT_EQ(dio_read(pet, &p, 0), 0);
    EXPECT_EQ(get_le16(p), 3 | 0x4000);
    EXPECT_EQ(slot_type(p), 3);  // the bit does not change the type
    int rec = 0;
    ASSERT_EQ(d_crset(&pet, -1), 0);
    ASSERT_EQ(d_crtype(&rec, -1), 0);
    EXPECT_EQ(rec, PET);
    ASSERT_EQ(dio_wrlb(pet, 3), 0);
    ASSERT_EQ(dio_rrlb(pet, &rid), 0);
    EXPECT_EQ(rid, 3);
}

// ---- I/O errors and damaged files ------------------------------------------------------------

TEST_F(PageCacheTest, FailedReadReportsAndLeavesTheCacheUsable) {
    fill_pages(3);
    ErrorCapture errors;
    fio_fail_nth(FileIoOp::read, 1, EIO);
    unsigned char* p;
    EXPECT_EQ(dio_read(slot_addr(6), &p, 0), DBE_SYSTEM);
    EXPECT_EQ(ErrorCapture::codes(), (std::vector<int>{DBE_SYSTEM}));
    ASSERT_EQ(dio_read(slot_addr(6), &p, 0), 0);
    EXPECT_EQ(get_le64(p + 2), slot_addr(6));
}

TEST_F(PageCacheTest, FailedWriteKeepsThePageChanged) {
    create();
    DB_ADDR pet = make_pet("w", 1);
    ErrorCapture errors;
    fio_fail_nth(FileIoOp::write, 1, ENOSPC);
    EXPECT_EQ(dio_flush(), DBE_WRITE);
    fio_reset_faults();
    ASSERT_EQ(dio_flush(), 0);
    ASSERT_EQ(reopen(), 0);
    ASSERT_EQ(d_recfrst(PET, -1), 0);
    EXPECT_EQ(current(), pet);
}

TEST_F(PageCacheTest, DamagedPageZeroIsReported) {
    struct Case {
        const char* what;
        int64_t next;  // written into page 0; -1: truncate the file to 10 bytes
        int status;
    };
    const Case cases[] = {
        {"next slot 0", 0, DBE_SYSTEM},
        {"negative next slot", -7, DBE_SYSTEM},
        {"next slot beyond any file", INT64_MAX, DBE_SYSTEM},
        {"truncated page 0", -1, DBE_READ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        create();
        ASSERT_EQ(d_close(), 0);
        int fd = ::open(path_of("tdb.d01").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (c.next == -1) {
            ASSERT_EQ(::ftruncate(fd, 10), 0);
        } else {
            unsigned char b[8];
            put_le64(b, static_cast<uint64_t>(c.next));
            ASSERT_EQ(::pwrite(fd, b, 8, 8), 8);
        }
        ::close(fd);
        ASSERT_EQ(open_db(), 0);
        ErrorCapture errors;
        EXPECT_EQ(d_recfrst(PET, -1), c.status);
        unsigned char* p;
        EXPECT_EQ(dio_read(slot_addr(1), &p, 0), c.status);
        ASSERT_EQ(d_close(), 0);
    }
}

TEST_F(PageCacheTest, ReadOnlyNeverWritesAFile) {
    create();
    make_pet("ro", 1);
    ASSERT_EQ(d_close(), 0);
    std::vector<unsigned char> before = file_bytes("tdb.d01");
    ASSERT_EQ(d_on_opt(OPT_READONLY), 0);
    ASSERT_EQ(open_db(), 0);
    ErrorCapture errors;
    ASSERT_EQ(d_recfrst(PET, -1), 0);
    DB_ADDR pet = current();
    int age = 9;
    EXPECT_EQ(d_crwrite(PET_AGE, &age, -1), DBE_READ_ONLY);
    EXPECT_EQ(dio_write(pet, nullptr, 0), DBE_READ_ONLY);
    EXPECT_EQ(dio_wrlb(pet, 0x4000), DBE_READ_ONLY);
    int64_t n;
    EXPECT_EQ(dio_pzalloc(0, &n), DBE_READ_ONLY);
    unsigned char buf[40] = {};
    EXPECT_EQ(d_fillnew(PET, buf, -1), DBE_READ_ONLY);
    db_global.pgzero[0].next = 40;  // a page beyond the end is damage, never a new zero page
    unsigned char* p;
    EXPECT_EQ(dio_read(slot_addr(36), &p, 0), DBE_READ);
    db_global.pgzero[0].next = 3;
    EXPECT_EQ(dio_flush(), 0);
    EXPECT_EQ(d_close(), 0);
    EXPECT_EQ(file_bytes("tdb.d01"), before);
}

}  // namespace
