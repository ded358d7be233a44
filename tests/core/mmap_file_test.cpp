#include "core/base/mmap_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/temp_dir.h"

using tavrin_test::TempDir;
using tavrin_test::write_file;

TEST(MmapFile, MapsWholeFileAndCopiesInBounds) {
    TempDir dir("mmap");
    const std::string path = dir.file("ten");
    write_file(path, "0123456789");
    auto map = MmapWrapper::create(path, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size(), 10u);
    char buf[4] = {};
    EXPECT_TRUE(map->copy_data(buf, 4, 6));
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_FALSE(map->copy_data(buf, 5, 6));         // runs past the end
    EXPECT_FALSE(map->copy_data(buf, 0, 10));        // offset equal to the size, even for n = 0
    EXPECT_FALSE(map->copy_data(buf, 1, SIZE_MAX));  // no wrap-around
    EXPECT_FALSE(map->copy_data(buf, SIZE_MAX, 1));

    // A writable mapping is private: the file keeps its bytes.
    auto writable = MmapWrapper::create(path, true);
    ASSERT_NE(writable, nullptr);
    static_cast<char*>(writable->data())[0] = 'X';
    writable.reset();
    std::ifstream in(path);
    std::string back;
    in >> back;
    EXPECT_EQ(back, "0123456789");
}

TEST(MmapFile, RefusesEmptyMissingAndDirectories) {
    TempDir dir("mmap");
    write_file(dir.file("empty"), "");
    EXPECT_EQ(MmapWrapper::create(dir.file("empty"), false), nullptr);
    EXPECT_EQ(MmapWrapper::create(dir.file("missing"), false), nullptr);
    EXPECT_EQ(MmapWrapper::create(dir.path().string(), false), nullptr);
    // A FIFO is refused at once instead of blocking until a writer appears.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(MmapWrapper::create(dir.file("fifo"), false), nullptr);
}
