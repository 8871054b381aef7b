// Replays every input kept in tests/fuzz/regressions/qparse, line by line, through qparse: each
// statement must end in a status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "lang/macros.h"
#include "lang/parser.h"
#include "lang/query_fixture.h"
#include "lang/statement_lines.h"
#include "output/output_state.h"
#include "query/query_free.h"

TEST(FuzzRegressions, EveryKeptInputEndsInAStatus) {
    const std::filesystem::path dir =
        std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fuzz/regressions/qparse";
    // Stops here with the path in the message; the directory iterator below would throw on a
    // missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    int replayed = 0;
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        if (!file.is_regular_file()) continue;
        SCOPED_TRACE(file.path().filename().string());
        // Binary mode keeps the bytes as stored, line ends included.
        std::ifstream in(file.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        // Built anew for each file, so one input's statements do not work on the catalogue left by
        // another.
        QueryFixture fixture;
        output_state.qdev = output_state.qdev_def = kDevNone;
        output_state.qinto = output_state.qinto_def = nullptr;
        parse_statement_lines(bytes, [](int status, int32_t position, const char* message) {
            EXPECT_GE(position, 0);
            if (status > 0) {
                EXPECT_NE(message, nullptr);
            }
        });
        // Macros defined by the replayed statements would otherwise still be expanded in the next
        // file.
        qmacfree();
        reset_output_state();
        ++replayed;
    }
    // An empty directory must not pass as a successful replay.
    EXPECT_GT(replayed, 0);
}
