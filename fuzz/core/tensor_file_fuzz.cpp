// Both tensor-file readers on arbitrary bytes: each must refuse (log and fail; nothing may throw) or
// read a tensor that lies inside the file, never crash, hang or allocate what the file does not
// hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tensor/tensor_file.h"
#include "ggml-cpp.h"

namespace {

// The readers take a path: the input becomes an in-memory file, reopened through /proc.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(memfd_create("tensor_file", MFD_CLOEXEC)) {
        if (fd_ >= 0 && (size == 0 || write(fd_, data, size) == static_cast<ssize_t>(size))) {
            path_ = "/proc/self/fd/" + std::to_string(fd_);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    if (file.path().empty()) {
        return 0;
    }
    tavrin::Tensor<float> host;
    if (tavrin::load_tensor_from_file(file.path(), host) &&
        static_cast<uint64_t>(host.numel()) * sizeof(float) > size) {
        __builtin_trap();  // more data than the file holds
    }
    // One context for every input, emptied each time: a fresh 16 MiB pool per input is slow.
    static ggml_context_ptr ctx(ggml_init({16 << 20, nullptr, false}));
    ggml_reset(ctx.get());
    const ggml_tensor* t = load_tensor_from_file(ctx.get(), file.path());
    if (t != nullptr && ggml_nbytes(t) > size) {
        __builtin_trap();
    }
    return 0;
}
