#include "core/mmap_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "core/util.h"

namespace {
std::string temp_file(const std::string& contents) {
    char path[] = "/tmp/tavrin_mmap_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}
}  // namespace

TEST(MmapFile, MapsWholeFileAndCopiesInBounds) {
    const std::string path = temp_file("0123456789");
    auto map = MmapWrapper::create(path, false);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->size, 10u);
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
    static_cast<char*>(writable->data)[0] = 'X';
    writable.reset();
    std::ifstream in(path);
    std::string back;
    in >> back;
    EXPECT_EQ(back, "0123456789");
    std::remove(path.c_str());
}

TEST(MmapFile, RefusesEmptyMissingAndDirectories) {
    const std::string empty = temp_file("");
    EXPECT_EQ(MmapWrapper::create(empty, false), nullptr);
    std::remove(empty.c_str());
    EXPECT_EQ(MmapWrapper::create("/nonexistent/file", false), nullptr);
    EXPECT_EQ(MmapWrapper::create("/tmp", false), nullptr);
    // A FIFO is refused at once instead of blocking until a writer appears.
    const std::string fifo = "/tmp/tavrin_mmap_fifo_" + std::to_string(::getpid());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(MmapWrapper::create(fifo, false), nullptr);
    std::remove(fifo.c_str());
    EXPECT_TRUE(is_directory("/tmp"));
    EXPECT_FALSE(file_exists("/tmp"));
}
