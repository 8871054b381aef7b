// Putting a database's new files in place as one step (replace_database_files): every copy is
// synced (several at once), then renamed over its file; a copy that cannot be synced stops the
// step before the marker is written, so that no file of the database has changed.
#include "orvandel/tool_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvandel/dictionary.h"

using namespace orvandel_tool;

namespace {

class ReplaceFilesTest : public ::testing::Test {
  protected:
    std::filesystem::path dir;
    Dictionary dict;
    std::string db;

    void SetUp() override {
        char tmpl[] = "/tmp/orvandel_tf_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        db = (dir / "tdb").string();
        // More files than are synced at once, so that the files go in several groups.
        for (int i = 0; i < 19; ++i) {
            FileDef f;
            f.name = "tdb.f" + std::to_string(i);
            dict.files.push_back(f);
            write(f.name, "old " + std::to_string(i));
            write(f.name + ".load", "new " + std::to_string(i));
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void write(const std::string& name, const std::string& text) {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(ReplaceFilesTest, EveryCopyReplacesItsFile) {
    std::string error;
    ASSERT_TRUE(replace_database_files(db, dict, ".load", error)) << error;
    for (int i = 0; i < 19; ++i) {
        const std::string name = "tdb.f" + std::to_string(i);
        EXPECT_EQ(read(name), "new " + std::to_string(i));
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".load"))) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(replacement_marker_path(db)));
}

TEST_F(ReplaceFilesTest, ACopyThatCannotBeSyncedChangesNothingAndTheFirstIsReported) {
    std::filesystem::remove(dir / "tdb.f11.load");
    std::filesystem::remove(dir / "tdb.f4.load");
    std::string error;
    EXPECT_FALSE(replace_database_files(db, dict, ".load", error));
    EXPECT_NE(error.find("cannot open " + (dir / "tdb.f4.load").string()), std::string::npos)
        << error;
    EXPECT_FALSE(std::filesystem::exists(replacement_marker_path(db)));
    for (int i = 0; i < 19; ++i) {
        const std::string name = "tdb.f" + std::to_string(i);
        EXPECT_EQ(read(name), "old " + std::to_string(i)) << name;
        if (i != 4 && i != 11) {
            EXPECT_EQ(read(name + ".load"), "new " + std::to_string(i));
        }
    }
}

}  // namespace
