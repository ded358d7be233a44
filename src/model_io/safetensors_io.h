// safetensors files: an 8-byte little-endian header length, a JSON header, a data section. Readers
// turn the header into TensorStorage records (no weight data is read); writers produce files that
// the reader reads back into the same names, types and shapes.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model_io/model_writer.h"
#include "model_io/tensor_storage.h"

// Headers are read whole into memory; anything larger is refused before a byte is allocated.
constexpr uint64_t kSafetensorsMaxHeaderBytes = 100ull << 20;
// Index files are read whole as well.
constexpr uint64_t kSafetensorsMaxIndexBytes = 100ull << 20;

// True when the file starts with a plausible header length (3 bytes to the 100 MiB cap, within the
// file) followed by text that parses as JSON.
bool is_safetensors_file(const std::string& path);

// Fills tensors with one record per tensor member, in ascending byte order of member name. The
// metadata map (emptied first) receives the string members of "__metadata__"; the name set receives
// every member name that has a valid byte range (".scale_input" members excepted). False with a
// one-line reason on the first problem.
bool read_safetensors_file(const std::string& path, std::vector<TensorStorage>& tensors, std::string* error,
                           std::map<std::string, std::string>* metadata, std::set<std::string>* names);

// The shard paths of an index ("weight_map": tensor name -> shard file), each once, in order of
// first appearance by tensor name, resolved against the index's folder. A shard path that is
// absolute or climbs out of that folder is refused. When `weight_map` is given it receives every
// (tensor name, resolved shard path) pair in the same order.
bool read_safetensors_index_file(const std::string& path, std::vector<std::string>& shards, std::string* error,
                                 std::vector<std::pair<std::string, std::string>>* weight_map = nullptr);

// Writes every tensor (F32, F16, BF16 or I32, contiguous, host data) with the shape of its entry.
bool write_safetensors_file(const std::string& path, const std::vector<TensorWriteInfo>& tensors, std::string* error);

class SafetensorsStreamingWriter : public StreamingModelWriter {
public:
    bool write_metadata(const std::string& path, const std::vector<TensorWritePlan>& plans,
                        std::string* error) override;
    bool write_tensor(std::ostream& out, size_t index, const void* data, size_t size,
                      std::string* error) const override;
    uint64_t file_size() const override { return total_size_; }

private:
    std::string path_;
    std::vector<TensorWritePlan> plans_;
    std::vector<uint64_t> tensor_offsets_;  // inside the data section
    uint64_t data_start_ = 0;
    uint64_t total_size_ = 0;
};
