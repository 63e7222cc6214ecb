/*
 * Checks size and attribute lookup by path and reading from an open stream, mostly against files
 * written into a temporary directory. A lookup that fails returns -1 and leaves the caller's
 * targets alone, while file_read keeps 0 for the end of the file and -1 for bad arguments.
 */
#include "base/adif/filepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_files.h"

namespace {

TEST(FileSize, GivesTheSizeOnDisk) {
    TestTempDir dir;
    // An empty file must give 0, distinct from the -1 for failure, and 4097 is one byte past 4096.
    for (size_t n : {0u, 1u, 4097u}) {
        std::string path = dir.Write("f" + std::to_string(n), std::string(n, 'q'));
        EXPECT_EQ(file_size(path.c_str()), static_cast<int64_t>(n));
    }
}

TEST(FileSize, MissingFileOrNullName) {
    EXPECT_EQ(file_size(nullptr), -1);
    EXPECT_EQ(file_size("/nonexistent/quelm/file"), -1);
}

TEST(FileAttr, StoresEveryGivenTarget) {
    TestTempDir dir;
    const std::string path = dir.Write("f", "hello world");
    struct stat st = {};
    // A direct stat call supplies the reference values, so the inode and times need not be known
    // in advance.
    ASSERT_EQ(stat(path.c_str(), &st), 0);

    uint64_t inode = 0;
    int64_t size = 0;
    time_t atime = 0;
    time_t mtime = 0;
    time_t ctime = 0;
    EXPECT_EQ(file_attr(path.c_str(), &inode, &size, &atime, &mtime, &ctime), 0);
    EXPECT_EQ(inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(size, 11);
    EXPECT_EQ(atime, st.st_atime);
    EXPECT_EQ(mtime, st.st_mtime);
    EXPECT_EQ(ctime, st.st_ctime);
}

TEST(FileAttr, TargetsAreOptional) {
    TestTempDir dir;
    const std::string path = dir.Write("f", "abc");
    // A size no file can have, so a skipped store would show.
    int64_t size = -5;
    EXPECT_EQ(file_attr(path.c_str(), nullptr, &size, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(file_attr(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(FileAttr, MissingFileOrNullNameLeavesTargets) {
    // Marker values that must survive both failed lookups.
    int64_t size = 77;
    uint64_t inode = 88;
    EXPECT_EQ(file_attr(nullptr, &inode, &size, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(file_attr("/nonexistent/quelm/file", &inode, &size, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(size, 77);
    EXPECT_EQ(inode, 88u);
}

TEST(FileRead, ReadsUpToNBytes) {
    TestTempDir dir;
    const std::string path = dir.Write("f", "0123456789");
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[16] = {};
    // Each read continues where the last one stopped: 4 bytes, then the remaining 6 of 10.
    EXPECT_EQ(file_read(fp, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Asking for more than is left gives what is left, then 0 at the end.
    EXPECT_EQ(file_read(fp, buf, 16), 6);
    EXPECT_EQ(std::string(buf, 6), "456789");
    EXPECT_EQ(file_read(fp, buf, 16), 0);
    fclose(fp);
}

TEST(FileRead, RejectsNullArgumentsAndCountBelowOne) {
    TestTempDir dir;
    const std::string path = dir.Write("f", "x");
    FILE *fp = fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[4] = {};
    EXPECT_EQ(file_read(nullptr, buf, 4), -1);
    EXPECT_EQ(file_read(fp, nullptr, 4), -1);
    // A count of 0 is an error rather than an empty read, so it cannot be mistaken for the end of
    // the file.
    EXPECT_EQ(file_read(fp, buf, 0), -1);
    EXPECT_EQ(file_read(fp, buf, -1), -1);
    EXPECT_EQ(file_read(fp, buf, 1), 1);  // nothing was consumed by the rejected calls
    EXPECT_EQ(buf[0], 'x');
    fclose(fp);
}

}  // namespace
