/*
 * Maps a file into memory with POSIX calls and hands out bounded copies of its bytes. The factory
 * opens, measures and maps the file, then passes the address and descriptor to an object that
 * releases both when it is destroyed.
 */
#include "core/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/util.h"

namespace {

class MmapWrapperImpl final : public MmapWrapper {
public:
    MmapWrapperImpl(void* addr, size_t length, int fd_) : fd(fd_) {
        data = addr;
        size = length;
    }
    ~MmapWrapperImpl() override {
        // Relies on data and size still holding what mmap returned; they are public, so users must
        // not change them.
        munmap(data, size);
        close(fd);
    }

    int fd;
};

// TAVRIN_MMAP_FLAGS is read for compatibility with launchers that set it; no token changes the
// mapping on this platform.
void read_mmap_flags() {
    const char* env = std::getenv("TAVRIN_MMAP_FLAGS");
    if (env == nullptr || *env == '\0') {
        return;
    }
    for (std::string token : split_string(env, ',')) {
        token = trim(token);
        for (char& c : token) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
    }
}

}  // namespace

std::unique_ptr<MmapWrapper> MmapWrapper::create(const std::string& path, bool writable) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    read_mmap_flags();
    struct stat st;
    // An empty file is refused here because mmap rejects a zero length. Until the wrapper exists,
    // each failure path has to close the descriptor itself.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    // Write access works on a descriptor opened read-only because the mapping is private.
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* addr = mmap(nullptr, length, prot, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<MmapWrapperImpl>(addr, length, fd);
}

bool MmapWrapper::copy_data(void* dst, size_t n, size_t offset) const {
    // Subtracting avoids the overflow that offset + n could have. With size 100 and offset 90, n =
    // 10 passes and 11 fails; an offset equal to size fails even for n = 0.
    if (offset >= size || size - offset < n) {
        return false;
    }
    std::memcpy(dst, static_cast<const char*>(data) + offset, n);
    return true;
}
