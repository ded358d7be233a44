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
struct zip_file;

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

    // A forward reader over one entry: it reads and skips in order, so the tensors of one entry
    // are read in a single pass over it whatever its compression (stored entries seek).
    class EntryStream {
    public:
        ~EntryStream();
        EntryStream(const EntryStream&) = delete;
        EntryStream& operator=(const EntryStream&) = delete;
        int64_t index() const { return index_; }
        uint64_t size() const { return size_; }
        uint64_t position() const { return position_; }
        // Both fail when the entry ends first or its data is damaged.
        bool read(void* dst, uint64_t n);
        bool skip(uint64_t n);

    private:
        friend class ZipArchive;
        EntryStream(zip_file* file, int64_t index, uint64_t size, bool stored)
            : file_(file), index_(index), size_(size), stored_(stored) {}
        zip_file* file_;
        int64_t index_;
        uint64_t size_;
        bool stored_;
        uint64_t position_ = 0;
    };
    // Null when the entry cannot be opened or its size is unknown.
    std::unique_ptr<EntryStream> open_entry(int64_t index) const;

private:
    explicit ZipArchive(zip* archive) : archive_(archive) {}
    zip* archive_;
};
