// A read-only (or private copy-on-write) mapping of a whole file. The model loader keeps it alive
// in a shared pointer for as long as tensors are read from it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class MmapWrapper {
public:
    virtual ~MmapWrapper() = default;
    MmapWrapper(const MmapWrapper&) = delete;
    MmapWrapper& operator=(const MmapWrapper&) = delete;

    // Maps the whole file, private to the process (with `writable`, writes change only the
    // process's copy). Null when the file cannot be opened or stat'ed, is empty, or mapping fails.
    static std::unique_ptr<MmapWrapper> create(const std::string& path, bool writable);

    // Copies n bytes at `offset` when the mapping holds them all; otherwise copies nothing.
    bool copy_data(void* dst, size_t n, size_t offset) const;

    // The mapped bytes, valid while this object lives; writing through them is allowed only for a
    // writable mapping. The mapping itself (address and length) never changes.
    void* data() const { return data_; }
    size_t size() const { return size_; }

protected:
    MmapWrapper(void* data, size_t size) : data_(data), size_(size) {}

private:
    void* const data_;
    const size_t size_;
};
