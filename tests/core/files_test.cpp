/*
 * Checks that joining paths adds a slash only between two non-empty parts with no separator yet,
 * and that the file and directory tests tell real entries apart.
 */
#include "core/base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir.h"

using namespace tavrin;

TEST(Files, PathsAndKinds) {
    EXPECT_EQ(path_join("dir", "f"), "dir/f");
    EXPECT_EQ(path_join("dir/", "f"), "dir/f");
    EXPECT_EQ(path_join("dir\\", "f"), "dir\\f");
    EXPECT_EQ(path_join("", "f"), "f");
    EXPECT_EQ(path_join("dir", ""), "dir");

    tavrin_test::TempDir dir("files");
    tavrin_test::write_file(dir.file("plain"), "x");
    // A FIFO exists on disk but is neither a regular file nor a directory.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(file_exists(dir.file("plain")));
    EXPECT_FALSE(is_directory(dir.file("plain")));
    EXPECT_TRUE(is_directory(dir.path().string()));
    EXPECT_FALSE(file_exists(dir.path().string()));
    EXPECT_FALSE(file_exists(dir.file("fifo")));  // only regular files
    EXPECT_FALSE(file_exists(dir.file("missing")));
}
