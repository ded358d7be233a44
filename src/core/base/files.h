// File-system tests and path joining.
#pragma once

#include <string>

namespace tavrin {

bool file_exists(const std::string& path);  // a regular file (links followed)
bool is_directory(const std::string& path);
// a + "/" + b, without doubling a separator at the end of a; either side may be empty.
std::string path_join(const std::string& a, const std::string& b);

}  // namespace tavrin
