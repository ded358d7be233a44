// A small read-only wrapper over libzip for PyTorch zip checkpoints: entry names and sizes, whole
// reads of small entries with a size cap, and range reads of large entries (seeking in stored
// entries, so a tensor is read without extracting the entry around it). One archive handle is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct zip;

class ZipArchive {
public:
    // Null, with a reason in *error, when the file is not a zip archive libzip can open.
    static std::unique_ptr<ZipArchive> open(const std::string& path, std::string* error = nullptr);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    int64_t entries_total() const;
    // The raw bytes of the entry's name; empty when the index is invalid.
    std::string entry_name(int64_t index) const;
    // The uncompressed size; false when the index is invalid or the size is unknown.
    bool entry_size(int64_t index, uint64_t* size) const;
    // True when the entry is stored without compression.
    bool entry_is_stored(int64_t index) const;
    // Reads the whole entry when its uncompressed size is at most max_size; false otherwise, and
    // when fewer or more bytes than the declared size come out. Memory follows the bytes that
    // come out, never the declared size alone.
    bool read_entry(int64_t index, uint64_t max_size, std::vector<unsigned char>& out, std::string* error) const;
    // Reads n bytes at offset of the uncompressed entry; the range must lie inside the entry.
    bool read_range(int64_t index, uint64_t offset, void* dst, uint64_t n, std::string* error) const;

private:
    explicit ZipArchive(zip* archive) : archive_(archive) {}
    zip* archive_;
};
