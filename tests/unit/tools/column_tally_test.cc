// The column tally of plain CSV files on several threads: rows and texts as the reader sees
// them, for small files and for files cut into stretches mid-record; any record that is not
// plain makes it give up.
#include "orvandel/column_tally.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using namespace orvandel_tool;

namespace {

class TempCsv {
  public:
    explicit TempCsv(const std::string& text) {
        path_ = ::testing::TempDir() + "tally.XXXXXX";
        fd_ = ::mkstemp(path_.data());
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ~TempCsv() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }

  private:
    std::string path_;
    int fd_ = -1;
};

using Texts = std::map<std::string, int64_t>;

Texts texts_of(const ColumnTally& t) {
    return Texts(t.texts.begin(), t.texts.end());
}

TEST(ColumnTally, SmallFiles) {
    struct Case {
        const char* name;
        std::string text;
        size_t cells, column;
        bool plain;
        int64_t rows;
        Texts texts;
    };
    const Case cases[] = {
        {"plain", "n,owner\n1,a\n2,b\n3,a\n", 2, 1, true, 3, {{"a", 2}, {"b", 1}}},
        {"CRLF and an empty cell", "n,owner\r\n1,a\r\n2,\r\n", 2, 1, true, 2, {{"a", 1}, {"", 1}}},
        {"no final line break", "n,owner\n1,x", 2, 1, true, 1, {{"x", 1}}},
        {"the first column", "owner,n\nq,1\nq,2\n", 2, 0, true, 2, {{"q", 2}}},
        {"header alone", "n,owner\n", 2, 1, true, 0, {}},
        {"an empty line of one column", "h\n\nx\n", 1, 0, true, 2, {{"", 1}, {"x", 1}}},
        {"a quote", "n,owner\n1,\"a\"\n", 2, 1, false, 0, {}},
        {"a CR inside a record", "n,owner\n1,a\rb\n", 2, 1, false, 0, {}},
        {"a field too many", "n,owner\n1,a\n1,a,b\n", 2, 1, false, 0, {}},
        {"a field too few", "n,owner\n1,a\n1\n", 2, 1, false, 0, {}},
        {"an empty line", "n,owner\n1,a\n\n2,b\n", 2, 1, false, 0, {}},
        {"a quoted header", "\"n\",owner\n1,a\n", 2, 1, false, 0, {}},
        {"no line break at all", "n,owner", 2, 1, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempCsv f(c.text);
        ColumnTally t;
        ASSERT_EQ(tally_column(f.fd(), c.cells, c.column, 100, &t), c.plain);
        if (!c.plain) continue;
        EXPECT_EQ(t.rows, c.rows);
        EXPECT_EQ(texts_of(t), c.texts);
    }
}

// A file of some tens of MB is counted on several threads, each beginning mid-record; the
// totals are those of the records written. A bad record near the end, and more texts than
// allowed, make the tally give up.
TEST(ColumnTally, StretchesCutMidRecord) {
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::string text = "id,name,owner,note\n";
    Texts want;
    int64_t rows = 0;
    while (text.size() < (size_t{34} << 20)) {
        std::string owner = rng() % 20 == 0 ? "" : "o" + std::to_string(rng() % 50);
        std::string note(rng() % 90, 'x');
        text += std::to_string(rows) + ",n" + std::to_string(rng()) + "," + owner + "," + note +
                (rng() % 3 == 0 ? "\r\n" : "\n");
        ++want[owner];
        ++rows;
    }
    {
        TempCsv f(text);
        ColumnTally t;
        ASSERT_TRUE(tally_column(f.fd(), 4, 2, 1000, &t));
        EXPECT_EQ(t.rows, rows);
        EXPECT_EQ(texts_of(t), want);
        ColumnTally few;
        EXPECT_FALSE(tally_column(f.fd(), 4, 2, 10, &few));
    }
    std::string bad = text;
    bad.insert(bad.size() - 100, "\"");
    TempCsv f(bad);
    ColumnTally t;
    EXPECT_FALSE(tally_column(f.fd(), 4, 2, 1000, &t));
}

}  // namespace
