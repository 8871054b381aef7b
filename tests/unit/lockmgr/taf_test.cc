// The transaction activity file: creation, entries and their checks, the old layout, adding
// and removing names, and the journal version word.
#include "engine/txn/taf.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"
#include "engine/io/bytes.h"
#include "engine/io/db_global.h"
#include "engine/io/environment.h"
#include "engine/txn/recovery.h"

using dbd_test::Capture;
using dbd_test::DbdImage;
using dbd_test::read_file;
using dbd_test::taf_image;

namespace {

// Every test drives the TAF through db_global and through orvan.taf on disk, so TearDown closes it
// before the base fixture cleans up.
class TafTest : public dbd_test::EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        db_global.db_multi = 0;
        ASSERT_EQ(initenv(), 0);
    }
    void TearDown() override {
        taf_close();
        EngineTest::TearDown();
    }
    // An entry is 1028 bytes: a two-byte check word, then the name. With the 6-byte header, the
    // name of entry 1 starts at 6 + 1028 + 2 = 1036. The result ends at the first NUL, so the
    // bytes must hold one.
    static std::string entry_name(const std::vector<unsigned char>& taf, int k, size_t header = 6) {
        return reinterpret_cast<const char*>(taf.data() + header + k * 1028 + 2);
    }
};

TEST_F(TafTest, MissingTafIsCreatedWithFiveEmptyEntries) {
    ASSERT_EQ(taf_open(), 0);
    auto taf = read_file("orvan.taf");
    ASSERT_EQ(taf.size(), 5146u);
    EXPECT_EQ(get_le16(taf.data()), 0x3EAF);
    EXPECT_NE(get_le32(taf.data() + 2), 0u) << "creation time";
    for (int k = 0; k < 5; ++k) {
        // The check starts from 0xBEEF and adds the characters of the name, so an empty name
        // leaves just the start value. The file size follows from the same layout: 6 + 5 * 1028 =
        // 5146.
        EXPECT_EQ(get_le16(taf.data() + 6 + k * 1028), 0xBEEF) << k;
        EXPECT_EQ(entry_name(taf, k), "") << k;
    }
    for (const auto& name : db_global.taf_names) EXPECT_STREQ(name, "");
}

// Names are changed between taf_access and taf_release, and the file is read only after the
// release has written them. Deleting one.log frees entry 0 while two.log stays in entry 1, so
// entries keep their places and are not moved up.
TEST_F(TafTest, AddDeleteAndWriteBack) {
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_add("one.log"), 0);
    ASSERT_EQ(taf_add("two.log"), 0);
    taf_del("one.log");
    ASSERT_EQ(taf_add("three.log"), 0);  // takes the freed first entry
    ASSERT_EQ(taf_release(), 0);
    auto taf = read_file("orvan.taf");
    EXPECT_EQ(entry_name(taf, 0), "three.log");
    EXPECT_EQ(entry_name(taf, 1), "two.log");
    EXPECT_EQ(get_le16(taf.data() + 6 + 1028), taf_check("two.log"));
    EXPECT_EQ(taf_check("ab"), static_cast<uint16_t>(0xBEEF + 'a' + 'b'));
    // A full TAF refuses another name.
    ASSERT_EQ(taf_access(0), 0);
    // three.log and two.log still hold two of the five entries, so these three names fill the file
    // and the next one must fail.
    for (const char* n : {"c", "d", "e"}) ASSERT_EQ(taf_add(n), 0);
    std::string err = Capture::err([] { EXPECT_EQ(taf_add("f"), -907); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0290E");
    ASSERT_EQ(taf_release(), 0);
}

TEST_F(TafTest, CorruptEntryIsDroppedWithANote) {
    auto image = taf_image(0x3EAF, {"a.log", "b.log", "c.log"});
    // Only the first name byte changes, so the stored check word no longer matches the sum over
    // the name. The note counts entries from 1, while taf_names counts from 0: entry #2 is
    // taf_names[1].
    image[6 + 1028 + 2] = 'X';  // b.log altered after its check was written
    DbdImage::write_bytes("orvan.taf", image);
    std::string out = Capture::out([] { ASSERT_EQ(taf_open(), 0); });
    EXPECT_EQ(out, "ORVDL0534W Note:  TAF entry #2 is corrupt, skipping\n");
    EXPECT_STREQ(db_global.taf_names[0], "a.log");
    EXPECT_STREQ(db_global.taf_names[1], "");
    EXPECT_STREQ(db_global.taf_names[2], "c.log");
    EXPECT_EQ(db_global.taf_time, 1234u);
}

TEST_F(TafTest, NameWithoutItsNulIsCorrupt) {
    auto image = taf_image(0x3EAF, {});
    // The fill starts at the name of entry 0 and covers 1025 of the 1026 bytes behind the check
    // word, so no NUL is found within those 1025.
    std::memset(image.data() + 6 + 2, 'n', 1025);
    DbdImage::write_bytes("orvan.taf", image);
    std::string out = Capture::out([] { ASSERT_EQ(taf_open(), 0); });
    EXPECT_EQ(out, "ORVDL0534W Note:  TAF entry #1 is corrupt, skipping\n");
    EXPECT_STREQ(db_global.taf_names[0], "");
}

// A file with version word 0x1EAF is readable as it is. After one access and release it has the
// size and version word of the current layout, and the name keeps its index 2.
TEST_F(TafTest, OldLayoutIsReadAndConverted) {
    DbdImage::write_bytes("orvan.taf", taf_image(0x1EAF, {"", "", "old.log"}));
    ASSERT_EQ(taf_open(), 0);
    EXPECT_STREQ(db_global.taf_names[2], "old.log");
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_release(), 0);
    auto taf = read_file("orvan.taf");
    ASSERT_EQ(taf.size(), 5146u);
    EXPECT_EQ(get_le16(taf.data()), 0x3EAF);
    EXPECT_EQ(entry_name(taf, 2), "old.log");
}

TEST_F(TafTest, DamagedFilesAreRefused) {
    const auto good = taf_image(0x3EAF, {});
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"unknown version", taf_image(0x4EAF, {})},
        {"truncated", std::vector<unsigned char>(good.begin(), good.begin() + 100)},
        {"one byte", std::vector<unsigned char>(1, 0xAF)},
    };
    for (const Case& c : cases) {
        // Closing first makes each pass open the bytes just written. A refused open must also
        // leave taf_fd at -1, so that no half-opened file stays in use.
        taf_close();
        DbdImage::write_bytes("orvan.taf", c.bytes);
        std::string err = Capture::err([] { EXPECT_EQ(taf_open(), -907); });
        EXPECT_EQ(err.substr(0, 10), "ORVDL0283E") << c.what;
        EXPECT_EQ(db_global.taf_fd, -1) << c.what;
    }
    // A TAF created but never written counts as new.
    DbdImage::write_bytes("orvan.taf", {});
    ASSERT_EQ(taf_open(), 0);
    EXPECT_EQ(db_global.taf_version, 0x3EAF);
}

// The version word on disk follows option 256 as it stands when the TAF is written: 0x2EAF with
// the option on, 0x3EAF again after it is switched off.
TEST_F(TafTest, JournalOptionMarksTheVersionWord) {
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(d_on_opt(256), 0);
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_release(), 0);
    EXPECT_EQ(get_le16(read_file("orvan.taf").data()), 0x2EAF);
    ASSERT_EQ(d_off_opt(256), 0);
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_release(), 0);
    EXPECT_EQ(get_le16(read_file("orvan.taf").data()), 0x3EAF);
}

TEST_F(TafTest, WriteFailuresAreReported) {
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_access(0), 0);
    // The fault is armed after taf_access, so the first write it can meet is the one made by
    // taf_release. The later sync failure has its own status, -919 instead of -907.
    fio_fail_nth(FileIoOp::write, 1, EIO);
    std::string err = Capture::err([] { EXPECT_EQ(taf_release(), -907); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0278E");
    fio_reset_faults();
    ASSERT_EQ(d_on_opt(16), 0);
    ASSERT_EQ(taf_access(0), 0);
    fio_fail_nth(FileIoOp::fsync, 1, EIO);
    err = Capture::err([] { EXPECT_EQ(taf_release(), -919); });
    EXPECT_EQ(err.substr(0, 10), "ORVDL0383E") << "option 16 syncs the TAF";
}

TEST_F(TafTest, RecoveryCheckOnACleanTafPasses) {
    ASSERT_EQ(recovery_check(), 0);
    DbdImage::write_bytes("orvan.taf", taf_image(0x2EAF, {}));
    // The close makes the second check read the new header from disk instead of working on a TAF
    // that is already open.
    taf_close();
    ASSERT_EQ(recovery_check(), 0) << "a journal TAF without entries needs nothing";
}

TEST_F(TafTest, ReadOnlyNeverCreatesOrWritesTheTaf) {
    ASSERT_EQ(d_on_opt(2048), 0);
    ASSERT_EQ(recovery_check(), 0);
    struct stat st;
    EXPECT_NE(stat("orvan.taf", &st), 0);
    // An old-layout image is the stricter case: without option 2048 the same access and release
    // would convert it, so identical bytes prove that nothing was written.
    auto image = taf_image(0x1EAF, {"x.log"});
    DbdImage::write_bytes("orvan.taf", image);
    ASSERT_EQ(taf_open(), 0);
    ASSERT_EQ(taf_access(0), 0);
    ASSERT_EQ(taf_release(), 0);
    EXPECT_EQ(read_file("orvan.taf"), image);
}

}  // namespace
