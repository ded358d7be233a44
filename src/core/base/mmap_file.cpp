#include "core/base/mmap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

class MmapWrapperImpl final : public MmapWrapper {
public:
    MmapWrapperImpl(void* addr, size_t length, int fd) : MmapWrapper(addr, length), fd_(fd) {}
    ~MmapWrapperImpl() override {
        munmap(data(), size());
        close(fd_);
    }

private:
    const int fd_;
};

}  // namespace

// TAVRIN_MMAP_FLAGS, which some launchers set, selects nothing on this platform: every mapping is a
// plain private one.
std::unique_ptr<MmapWrapper> MmapWrapper::create(const std::string& path, bool writable) {
    // O_NONBLOCK: opening a FIFO or device must not wait; only regular files are mapped.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return nullptr;
    }
    const size_t length = static_cast<size_t>(st.st_size);
    const int prot = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
    void* addr = mmap(nullptr, length, prot, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<MmapWrapperImpl>(addr, length, fd);
}

bool MmapWrapper::copy_data(void* dst, size_t n, size_t offset) const {
    if (offset >= size_ || size_ - offset < n) {
        return false;
    }
    std::memcpy(dst, static_cast<const char*>(data_) + offset, n);
    return true;
}
