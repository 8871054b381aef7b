// Checked opens of shared files: links, foreign owners, the folder's group, modes that ignore the
// umask, and creation races that never truncate what another process made.
#include "engine/io/file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dictionary_image.h"

using dbd_test::read_file;

namespace {

constexpr uid_t kNobody = 65534;

class FileTrustTest : public dbd_test::EngineTest {
  protected:
    static void write_text(const std::string& name, const std::string& text) {
        const std::vector<unsigned char> bytes(text.begin(), text.end());
        dbd_test::DbdImage::write_bytes(name, bytes);
    }
    static std::string text_of(const std::string& name) {
        const auto bytes = read_file(name);
        return std::string(bytes.begin(), bytes.end());
    }
    static mode_t mode_of(const std::string& name) {
        struct stat st {};
        return lstat(name.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

// What is refused, what errno and text say, and that the file behind it is untouched.
TEST_F(FileTrustTest, LinksAndOtherKindsAreRefusedAndLeftAlone) {
    write_text("target", "precious");
    ASSERT_EQ(chmod("target", 0600), 0);
    ASSERT_EQ(symlink("target", "symlink"), 0);
    ASSERT_EQ(link("target", "hardlink"), 0);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_EQ(mkdir("folder", 0700), 0);
    struct Case {
        const char* name;
        int err;
        const char* why;
    } cases[] = {
        {"symlink", ELOOP, "it is a symbolic link"},
        {"hardlink", EPERM, "it has 2 links"},
        {"fifo", EPERM, "it is a fifo"},
        {"folder", EISDIR, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateSpec spec;
        spec.create = true;
        spec.truncate = true;
        std::string why;
        errno = 0;
        EXPECT_EQ(open_trusted(c.name, O_RDWR, spec, FileTrust::shared, &why), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    EXPECT_EQ(text_of("target"), "precious");
    EXPECT_EQ(mode_of("target"), 0600u);
}

// A new file gets exactly the bits asked for, whatever the umask; the creation says so.
TEST_F(FileTrustTest, NewFilesGetTheirModeWhateverTheUmask) {
    struct Case {
        mode_t umask_bits;
        mode_t mode;
    } cases[] = {{022, 0600}, {077, 0640}, {0, 0640}, {027, 0660}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "new" + std::to_string(n++);
        SCOPED_TRACE(name);
        const mode_t old = umask(c.umask_bits);
        CreateSpec spec;
        spec.create = true;
        spec.mode = c.mode;
        std::string why;
        bool created = false;
        const int fd = open_trusted(name.c_str(), O_RDWR, spec, FileTrust::own, &why, &created);
        umask(old);
        ASSERT_GE(fd, 0) << why;
        EXPECT_TRUE(created);
        close(fd);
        EXPECT_EQ(mode_of(name), c.mode);
        // Opened again: the file is there, nothing is made.
        const int again = open_trusted(name.c_str(), O_RDWR, spec, FileTrust::own, &why, &created);
        ASSERT_GE(again, 0) << why;
        EXPECT_FALSE(created);
        close(again);
    }
}

TEST_F(FileTrustTest, MissingFileWithoutCreateIsNotMade) {
    std::string why;
    EXPECT_EQ(open_trusted("absent", O_RDWR, CreateSpec{}, FileTrust::own, &why), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access("absent", F_OK), 0);
}

// Owners: another account's file is refused for this process's own files, taken in a folder of
// that account or of a group it shares (when the folder keeps others out), and never emptied.
TEST_F(FileTrustTest, ForeignOwnersAndTheFoldersGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
    struct Case {
        const char* what;
        uid_t folder_owner;
        gid_t folder_group;
        mode_t folder_mode;
        gid_t file_group;
        FileTrust trust;
        bool accepted;
    } cases[] = {
        {"own files: nobody's file refused", 0, 0, 0755, kNobody, FileTrust::own, false},
        {"shared: in root's folder, another group", 0, 0, 0755, kNobody, FileTrust::shared, false},
        {"shared: in nobody's folder", kNobody, kNobody, 0755, kNobody, FileTrust::shared, true},
        {"shared: in a folder of its group", 0, kNobody, 02770, kNobody, FileTrust::shared, true},
        {"shared: group folder others may write", 0, kNobody, 01777, kNobody, FileTrust::shared,
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "f" + std::to_string(n++);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/shared";
        write_text(file, "theirs");
        ASSERT_EQ(chown(file.c_str(), kNobody, c.file_group), 0);
        ASSERT_EQ(chmod(file.c_str(), 0666), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        std::string why;
        const int fd = open_trusted(file.c_str(), O_RDWR, CreateSpec{}, c.trust, &why);
        EXPECT_EQ(fd >= 0, c.accepted) << why;
        if (fd >= 0) close(fd);
        if (!c.accepted) {
            EXPECT_EQ(errno, EPERM);
            EXPECT_NE(why.find("owned by nobody"), std::string::npos) << why;
            EXPECT_NE(why.find("mode 0666"), std::string::npos) << why;
        }
        // Emptying is for this process's own files only.
        CreateSpec truncate;
        truncate.truncate = true;
        EXPECT_EQ(open_trusted(file.c_str(), O_RDWR, truncate, c.trust, &why), -1);
        EXPECT_EQ(text_of(file), "theirs");
    }
}

// Truncating a file of this process's own sets the asked-for mode too: a file an earlier run left
// readable shows no more than a new one.
TEST_F(FileTrustTest, TruncatedOwnFileTakesTheNewMode) {
    write_text("old.log", "earlier run");
    ASSERT_EQ(chmod("old.log", 0644), 0);
    CreateSpec spec;
    spec.create = true;
    spec.truncate = true;
    spec.mode = 0600;
    std::string why;
    const int fd = open_trusted("old.log", O_RDWR, spec, FileTrust::own, &why);
    ASSERT_GE(fd, 0) << why;
    close(fd);
    EXPECT_EQ(read_file("old.log").size(), 0u);
    EXPECT_EQ(mode_of("old.log"), 0600u);
}

// Processes that make the same file at the same moment: exactly one makes it, the others open
// it as it is and never empty what the maker wrote.
TEST_F(FileTrustTest, CreationRaceMakesOneFileAndTruncatesNothing) {
    constexpr int kProcesses = 6;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "race" + std::to_string(round);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> kids;
        for (int k = 0; k < kProcesses; ++k) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                char c;
                close(go[1]);
                if (read(go[0], &c, 1) != 0) _exit(9);  // released together when the pipe closes
                CreateSpec spec;
                spec.create = true;
                std::string why;
                bool created = false;
                const int fd =
                    open_trusted(name.c_str(), O_RDWR, spec, FileTrust::own, &why, &created);
                if (fd < 0) _exit(2);
                if (created && pwrite(fd, "made", 4, 0) != 4) _exit(3);
                // Everybody can read what it opened: no write-only descriptor.
                char buf[4];
                if (!created && pread(fd, buf, sizeof buf, 0) < 0) _exit(4);
                close(fd);
                _exit(created ? 1 : 0);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        int makers = 0;
        for (pid_t pid : kids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            const int code = WEXITSTATUS(status);
            ASSERT_TRUE(code == 0 || code == 1) << "child exit " << code;
            makers += code;
        }
        EXPECT_EQ(makers, 1) << name;
        EXPECT_EQ(text_of(name), "made") << name;
    }
}

TEST_F(FileTrustTest, DescribeOwnerAndFolder) {
    write_text("f", "x");
    ASSERT_EQ(chmod("f", 0640), 0);
    struct stat st {};
    ASSERT_EQ(stat("f", &st), 0);
    const std::string text = describe_owner(st);
    EXPECT_EQ(text.rfind("owned by ", 0), 0u) << text;
    EXPECT_NE(text.find(", mode 0640"), std::string::npos) << text;
    if (geteuid() == 0) {
        EXPECT_EQ(text, "owned by root:root, mode 0640");
    }
    EXPECT_EQ(folder_of_path("name"), ".");
    EXPECT_EQ(folder_of_path("/name"), "/");
    EXPECT_EQ(folder_of_path("a/b/name"), "a/b");
}

TEST_F(FileTrustTest, SharedModeFollowsTheDatabaseFiles) {
    struct stat ref {};
    struct Case {
        mode_t db;
        mode_t want;
    } cases[] = {{0600, 0600}, {0640, 0640}, {0660, 0660}, {0444, 0644}, {0604, 0604}};
    for (const Case& c : cases) {
        ref.st_mode = S_IFREG | c.db;
        EXPECT_EQ(shared_mode_like(&ref), c.want) << std::oct << c.db;
    }
    EXPECT_EQ(shared_mode_like(nullptr), 0600u);
}

}  // namespace
