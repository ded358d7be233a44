// File-system tests, path joining and exact reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

bool file_exists(const std::string& path);  // a regular file (links followed)
bool is_directory(const std::string& path);
// a + "/" + b, without doubling a separator at the end of a; either side may be empty.
std::string path_join(const std::string& a, const std::string& b);
// Reads exactly `size` bytes at `offset` of fd into out, retrying short and interrupted reads;
// false when the file ends first or a read fails.
bool pread_exactly(int fd, void* out, size_t size, uint64_t offset);

}  // namespace tavrin
