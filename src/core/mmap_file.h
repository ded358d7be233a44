// A read-only (or private copy-on-write) mapping of a whole file. The model loader keeps it alive
// in a shared pointer for as long as tensors are read from it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

class MmapWrapper {
public:
    virtual ~MmapWrapper() = default;

    // Maps the whole file, private to the process (with `writable`, writes change only the
    // process's copy). Null when the file cannot be opened or stat'ed, is empty, or mapping fails.
    static std::unique_ptr<MmapWrapper> create(const std::string& path, bool writable);

    // Copies n bytes at `offset` when the mapping holds them all; otherwise copies nothing.
    bool copy_data(void* dst, size_t n, size_t offset) const;

    void* data = nullptr;
    size_t size = 0;
};
