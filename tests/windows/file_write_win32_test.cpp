// The Windows form of OpenForWriting/OpenDirectory (support/file_write_win32.cpp): files
// are made relative to an opened directory, and what Windows can tell about a planted file
// (a second name, a directory) is refused without touching it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/file_write.h"
#include "tests/support/temp_dir.h"

namespace prov {
namespace {

// Opens a subdirectory, then calls OpenForWriting twice with the same name relative to that
// directory's descriptor. The first call must create the file and the second must append to it.
TEST(FileWriteWin32, CreatesInTheOpenedDirectoryThenAppends) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.File("logs"));
    const int dirFd = OpenDirectory(dir.File("logs").c_str());
    ASSERT_GE(dirFd, 0);
    for (const bool expectCreated : {true, false}) {
        SCOPED_TRACE(expectCreated ? "new file" : "existing file");
        // created starts opposite to the expected value, so a call that leaves it untouched fails
        // the check.
        bool created = !expectCreated;
        const int fd =
            OpenForWriting(dirFd, "day.txt", O_RDWR | O_APPEND | O_CREAT, 0664, &created);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(created, expectCreated);
        EXPECT_EQ(::write(fd, "ab", 2), 2);
        EXPECT_EQ(::close(fd), 0);
    }
    ::close(dirFd);
    // Two appends of "ab" leave "abab", which shows that the second open neither truncated nor
    // replaced the file.
    EXPECT_EQ(test::TempDir::Read(dir.File("logs/day.txt")), "abab");
}

TEST(FileWriteWin32, PlantedFilesAreRefusedAndKeepTheirBytes) {
    test::TempDir dir;
    const std::string victim = dir.Write("victim.txt", "keep");
    // Gives victim.txt a second name, so the file has two links and an open through either name
    // must be refused.
    ASSERT_EQ(link(victim.c_str(), dir.File("second-name.txt").c_str()), 0);
    std::filesystem::create_directory(dir.File("folder"));
    const struct {
        const char* name;
        std::string path;
        int flags;
        int error;  // 0: any error
    } cases[] = {
        {"hard link, appended", dir.File("second-name.txt"), O_WRONLY | O_APPEND | O_CREAT, EMLINK},
        {"hard link, truncated", dir.File("second-name.txt"), O_WRONLY | O_TRUNC | O_CREAT, EMLINK},
        {"directory", dir.File("folder"), O_WRONLY | O_CREAT, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // errno is cleared first so that the check below sees only what OpenForWriting set.
        errno = 0;
        // With AT_FDCWD the absolute TempDir paths are used as given, with no opened directory
        // involved.
        EXPECT_EQ(OpenForWriting(AT_FDCWD, c.path.c_str(), c.flags, 0664), -1);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        } else {
            EXPECT_NE(errno, 0);
        }
    }
    // After every refused open, including the truncating one, the file still holds its original
    // bytes.
    EXPECT_EQ(test::TempDir::Read(victim), "keep");
}

TEST(FileWriteWin32, OpenDirectoryRefusesAFileAndAMissingPath) {
    test::TempDir dir;
    const std::string file = dir.Write("plain.txt", "x");
    errno = 0;
    EXPECT_EQ(OpenDirectory(file.c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // errno is not reset here, so this call must itself overwrite the earlier ENOTDIR with ENOENT.
    EXPECT_EQ(OpenDirectory(dir.File("missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace prov
