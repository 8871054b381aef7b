// Headers of the work files made by qdbinit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/io/bytes.h"
#include "orvandel.h"
#include "query/catalogue.h"

namespace {

// Binary mode keeps the bytes unchanged; a file that cannot be opened gives an empty vector, which
// the size check in the test then reports.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

TEST(WorkFiles, HeaderPagesOfDataAndKeyFiles) {
    char pattern[] = "/tmp/kestrune_work_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    struct Case {
        int fno;
        bool key;
    };
    for (const Case c : {Case{0, false}, Case{1, true}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.fno);
        const std::string path = dir + "/w" + std::to_string(c.fno);
        // The creation stamp is not known exactly, so the clock is read on both sides of the call
        // and the stamp must lie between.
        const auto before = static_cast<uint32_t>(std::time(nullptr));
        ASSERT_EQ(qdbinit(c.fno, path.c_str()), 0);
        const auto after = static_cast<uint32_t>(std::time(nullptr));
        const std::vector<unsigned char> bytes = read_file(path);
        // This must stop the test on failure: the checks below index the buffer directly and would
        // read past the end of a shorter file.
        ASSERT_EQ(bytes.size(), c.key ? 2048u : 1024u);
        const unsigned char* p = bytes.data();
        EXPECT_EQ(get_le64(p + 0), c.key ? UINT64_MAX : 0u);
        EXPECT_EQ(get_le64(p + 8), c.key ? 2u : 1u);
        EXPECT_EQ(get_le32(p + 16), c.key ? 0u : 1u);
        EXPECT_GE(get_le32(p + 20), before);
        EXPECT_LE(get_le32(p + 20), after);
        EXPECT_EQ(get_le32(p + 24), 0u);
        // The text has 21 characters and the 22nd byte is its terminating zero, so the zero
        // filling starts at 28 + 22 = 50.
        EXPECT_EQ(std::memcmp(p + 28, "Orvandel Version 3.20", 22), 0);
        for (int i = 50; i < 1024; ++i) ASSERT_EQ(p[i], 0) << i;
        if (c.key) {
            const unsigned char* root = p + 1024;
            EXPECT_GE(get_le32(root), before);
            EXPECT_EQ(get_le16(root + 4), 0u);
            EXPECT_EQ(get_le64(root + 6), UINT64_MAX);
            // The fields of the second page take 4 + 2 + 8 bytes, so its zero filling starts at
            // 14.
            for (int i = 14; i < 1024; ++i) ASSERT_EQ(root[i], 0) << i;
        }
    }
    d_renclean();
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
