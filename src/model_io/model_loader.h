// The loader record: the set of model sources a component works with, the weight records read
// from them, and the identity of every file read. This file holds the record and the format
// dispatch that reads one source into it (a file, a diffusers directory or a sharded index, under
// a name prefix). A loader is a plain value, used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "model_io/model_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

class MmapWrapper;
struct ModelLoaderFileEntry;  // below: its fields use ModelLoader's nested types

struct ModelLoaderTensorGroup {
    std::string path;
    std::vector<TensorStorage> tensors;
    std::shared_ptr<MmapWrapper> mmap;
    std::shared_ptr<ggml_backend_buffer> host_buffer;
    std::map<ggml_backend_dev_t, std::shared_ptr<ggml_backend_buffer>> device_buffers;
    bool has_zip_entries = false;
};

class ModelLoader {
public:
    enum FileScope : int32_t {
        FILE_SCOPE_MODEL = 0,
        FILE_SCOPE_LORA = 1,
    };

    struct FileStamp {
        std::string path;
        uint64_t size = 0;
        std::filesystem::file_time_type last_write_time{};
    };

    ModelLoader();

    void set_n_threads(int n);
    // Position of the path in file_paths; a new path is appended after the per-file data is dropped.
    uint64_t add_file_path(const std::string& path);
    // Appends the record under its name; throws std::runtime_error on a name already present.
    void add_tensor_storage(const TensorStorage& ts);
    static bool read_file_stamp(const std::string& path, FileStamp& stamp);
    static bool file_unchanged(const FileStamp& stamp);
    void invalidate_file_data();

    // Format dispatch: reads one source under a name prefix into catalog, file_paths,
    // source_stamps, shard_tensor_names and metadata. False, after logging the reason, for a source
    // that cannot be read (a duplicate weight name included); never throws.
    bool parse_file(const std::string& path, const std::string& prefix);
    bool init_from_gguf_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_index_file(const std::string& path, const std::string& prefix);
    bool init_from_diffusers_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_zip_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_legacy_file(const std::string& path, const std::string& prefix);

    std::vector<ModelLoaderFileEntry> file_entries;
    uint64_t generation = 0;
    bool convert_names = false;
    ggml_type wtype_override = TAVRIN_GGML_TYPE_NONE;
    std::string tensor_type_rules;
    std::vector<FileStamp> source_stamps;
    std::map<std::string, std::set<std::string>> shard_tensor_names;
    TavrinVersion version = VERSION_COUNT;
    std::vector<std::string> file_paths;
    std::vector<ModelLoaderTensorGroup> file_data;
    bool file_data_valid = false;
    OrderedMap<std::string, TensorStorage> catalog;
    std::map<std::string, std::string> metadata;
    int n_threads = 0;

private:
    bool parse_source(const std::string& path, const std::string& prefix);
    // The records of one reader, prefixed, stamped with the file's index and added to the catalog;
    // false (logged) on a name the source already holds.
    bool add_reader_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records);
};

struct ModelLoaderFileEntry {
    uint64_t id = 0;
    uint64_t revision = 0;
    std::string path;
    std::string prefix;
    ModelLoader::FileScope scope = ModelLoader::FILE_SCOPE_MODEL;
    std::vector<ModelLoader::FileStamp> stamps;
    OrderedMap<std::string, TensorStorage> tensors;
    std::map<std::string, std::string> metadata;
};
