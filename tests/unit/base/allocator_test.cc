/*
 * Runs the tracked allocator through its three modes, chosen by q_allocator.qtrace: 0 tracks
 * nothing, 1 guards a block and forgets it on release, 2 keeps released blocks so that later
 * misuse can be seen. The allocator's state is global, so the fixture empties it with q_chkfree
 * before a mode change and after a test, and then puts mode 1 back. Warnings go to standard
 * output; the tests capture it and compare the whole text, so an empty capture means that no
 * warning was given.
 */
#include "base/allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Hex digits without a 0x prefix, the form in which the warnings print an address. The output of
// %p differs between platforms and could not be compared.
std::string hex_address(const void* p) {
    char text[64];
    std::snprintf(text, sizeof text, "%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
    return text;
}

class AllocatorTest : public ::testing::Test {
  protected:
    void use_mode(int32_t mode) {
        // Empties the table of the previous mode first, so that qmemory and the block count start
        // from zero.
        q_chkfree();
        q_allocator.qtrace = mode;
    }
    void TearDown() override {
        q_chkfree();
        q_allocator.qtrace = 1;
    }
    static void start_capture() { testing::internal::CaptureStdout(); }
    static std::string end_capture() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(AllocatorTest, NullReleaseWarnsInEveryMode) {
    for (int32_t mode : {0, 1, 2}) {
        use_mode(mode);
        start_capture();
        q_free(nullptr);
        EXPECT_EQ(end_capture(), "WARNING freed a null pointer\n") << "mode " << mode;
    }
}

TEST_F(AllocatorTest, CheckedModeTracksBlocksAndBookkeeping) {
    use_mode(1);
    void* a = q_alloc(10);
    ASSERT_NE(a, nullptr);
    // The table (47 x 8), one chain element (11 x 24) and the block with its guard bytes.
    EXPECT_EQ(q_allocator.qmemory, 47 * 8 + 11 * 24 + 12);
    EXPECT_EQ(q_allocator.tot_alloc, 1);
    EXPECT_EQ(q_tracked_blocks(), 1);
    auto* bytes = static_cast<unsigned char*>(a);
    // The two guard bytes directly follow the 10 requested ones, at indexes 10 and 11, which makes
    // the 12 bytes counted above.
    EXPECT_EQ(bytes[10], 0xFF);
    EXPECT_EQ(bytes[11], 0xFF);
    start_capture();
    q_free(a);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(q_tracked_blocks(), 0);
    EXPECT_EQ(q_allocator.qmemory, 47 * 8);  // the emptied chain element was released
}

TEST_F(AllocatorTest, OverwrittenGuardWarnsAndStillReleases) {
    use_mode(1);
    auto* block = static_cast<char*>(q_alloc(8));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "123456789", 9);  // one byte too many: the first guard byte
    const std::string address = hex_address(block);
    start_capture();
    q_free(block);
    EXPECT_EQ(end_capture(), "WARNING overwrite, addr: " + address + "\n");
    EXPECT_EQ(q_tracked_blocks(), 0);
}

TEST_F(AllocatorTest, UnknownBlockIsIgnored) {
    use_mode(1);
    void* mine = q_alloc(4);
    // An address that q_alloc never handed out is not found in the table: no warning, and the one
    // tracked block stays.
    char outside[16];
    start_capture();
    q_free(outside);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(q_tracked_blocks(), 1);
    q_free(mine);
}

TEST_F(AllocatorTest, KeepingModeDetectsDoubleReleaseAndLaterChange) {
    use_mode(2);
    auto* block = static_cast<char*>(q_alloc(6));
    auto* other = static_cast<char*>(q_alloc(6));
    ASSERT_NE(block, nullptr);
    ASSERT_NE(other, nullptr);
    std::memcpy(block, "abcde", 6);
    const std::string address = hex_address(block);
    start_capture();
    q_free(block);
    q_free(other);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(q_tracked_blocks(), 2);  // kept, so later changes can be seen

    start_capture();
    // The first release left the block in the table marked as free, which is how the second one is
    // recognised.
    q_free(block);
    EXPECT_EQ(end_capture(), "WARNING freeing free ptr, addr: " + address + "\n");

    block[0] = 'X';  // written after release: still our block, so no fault
    start_capture();
    q_chkfree();
    EXPECT_EQ(end_capture(), "WARNING block chgd after free, addr: " + address + "\n");
    EXPECT_EQ(q_allocator.ptrhash, nullptr);
    EXPECT_EQ(q_allocator.qmemory, 0);
}

TEST_F(AllocatorTest, PlainModeTracksNothing) {
    use_mode(0);
    void* a = q_alloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(q_tracked_blocks(), 0);
    EXPECT_EQ(q_allocator.ptrhash, nullptr);
    q_free(a);
}

TEST_F(AllocatorTest, CallocZeroFillsAndRefusesOverflow) {
    for (int32_t mode : {0, 1, 2}) {
        use_mode(mode);
        auto* block = static_cast<unsigned char*>(q_calloc(7, 9));
        ASSERT_NE(block, nullptr);
        // 7 x 9 = 63 bytes, each of them zero whatever the mode.
        for (int i = 0; i < 63; ++i) ASSERT_EQ(block[i], 0) << i;
        // 65536 x 65536 wraps to 0 in 32 bits: refused instead of handing out a tiny block.
        EXPECT_EQ(q_calloc(65536, 65536), nullptr);
        // With the two guard bytes added, this size would no longer fit a signed 32-bit count.
        // Mode 0 refuses it as well.
        EXPECT_EQ(q_alloc(static_cast<std::size_t>(INT32_MAX)), nullptr);
        q_free(block);
    }
}

TEST_F(AllocatorTest, ManyBlocksInAnyOrderAreAllReleased) {
    use_mode(1);
    const unsigned seed = std::random_device{}();
    // Printed so that a failing order can be repeated with the same seed.
    std::printf("allocator shuffle seed %u\n", seed);
    std::mt19937 random(seed);
    std::vector<void*> blocks;
    for (int i = 0; i < 2000; ++i) {  // several chain elements per bucket
        // Sizes run from 0 to 63, so a request for zero bytes must also give a block that can be
        // tracked and released.
        void* p = q_alloc(static_cast<std::size_t>(random() % 64));
        ASSERT_NE(p, nullptr);
        blocks.push_back(p);
    }
    EXPECT_EQ(q_tracked_blocks(), 2000);
    std::shuffle(blocks.begin(), blocks.end(), random);
    start_capture();
    for (void* p : blocks) q_free(p);
    EXPECT_EQ(end_capture(), "");
    EXPECT_EQ(q_tracked_blocks(), 0);
    // Only the table itself is left, 376 bytes: the chain elements went back as they emptied.
    EXPECT_EQ(q_allocator.qmemory, 47 * 8);
}

TEST_F(AllocatorTest, StringCopies) {
    use_mode(1);
    char* a = q_strdup("kestrune");
    // Takes 3 bytes and adds the NUL that the comparison below relies on.
    char* b = q_strndup("orvandel", 3);
    EXPECT_STREQ(a, "kestrune");
    EXPECT_STREQ(b, "orv");
    EXPECT_EQ(q_strdup(nullptr), nullptr);
    q_free(a);
    q_free(b);
    EXPECT_EQ(q_tracked_blocks(), 0);
}

}  // namespace
