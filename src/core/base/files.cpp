/*
 * Wraps stat and pread so that a failure simply comes back as false, and joins paths as plain
 * text.
 */
#include "core/base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin {

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    if (a.back() == '/' || a.back() == '\\') {
        return a + b;
    }
    return a + "/" + b;
}

// pread leaves the descriptor's own position alone, so several threads can read through one fd.
bool pread_exactly(int fd, void* out, size_t size, uint64_t offset) {
    unsigned char* dst = static_cast<unsigned char*>(out);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, dst + done, size - done, (off_t)(offset + done));
        // A signal arrived before any byte was read; done has not moved, so the same range is
        // tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before size bytes were read.
        if (n <= 0) {
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

}  // namespace tavrin
