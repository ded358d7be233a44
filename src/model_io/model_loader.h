// The model loader: the set of model sources a component works with (files, diffusers directories,
// sharded indexes, each under a name prefix), one catalog of every weight under its catalog name,
// the model version, the weight-type overrides, change tracking of the files on disk, memory
// mapping, and the loading of weight data into tensors on worker threads.
//
// A loader is a plain value used by one thread at a time: copy it freely; every change of its
// sources works on a copy that replaces the loader only on success, so a failed change leaves it
// as it was. Format dispatch lives in model_loader_files.cpp, version detection in
// model_version_detect.cpp, loading and mapping in model_loader_load.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "model_version/model_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

class MmapWrapper;
struct ModelLoaderFileEntry;

// The per-file data that mapping and loading use: one group per data file holding at least one
// catalog record, in the order of the loader's file paths.
struct ModelLoaderTensorGroup {
    std::string path;
    std::vector<TensorStorage> tensors;                // copies of the catalog records of this file, in catalog order
    std::shared_ptr<MmapWrapper> mmap;                 // the whole file, or null
    bool mmap_writable = false;                        // the mapping is a private writable one
    std::shared_ptr<ggml_backend_buffer> host_buffer;  // a CPU buffer spanning the mapping, or null
    std::map<ggml_backend_dev_t, std::shared_ptr<ggml_backend_buffer>> device_buffers;
    bool has_zip_entries = false;  // some record lies in a zip entry: never mapped, one worker
};

// One rule of the weight-type override: a regular expression searched in catalog names, and the
// type the weights it matches are to take.
struct TensorTypeRule {
    std::string pattern;
    ggml_type type = TAVRIN_GGML_TYPE_NONE;
};

// Splits "pattern=type,pattern=type" into rules; a piece without "=" or with a type name the
// library cannot convert into is skipped with the warning "ignoring invalid quant override".
std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string& rules);

class ModelLoader {
public:
    enum FileScope : int32_t {
        FILE_SCOPE_MODEL = 0,
        FILE_SCOPE_LORA = 1,  // kept out of the catalog; refreshed only on request
    };

    struct FileStamp {
        std::string path;
        uint64_t size = 0;  // of a regular file; 0 for anything else
        std::filesystem::file_time_type last_write_time{};
    };

    // The callback of load_tensors: called on a worker thread with a record and a slot the loader
    // has set to null; sets the slot to the destination, or leaves it null to skip the record;
    // returns false to abort the load. Called concurrently, without a loader lock.
    using TensorCallback = std::function<bool(const TensorStorage&, ggml_tensor**)>;
    // What mmap_tensors hands out per file: the caller's share of the mapping and of its buffer.
    using MappedFile = std::pair<std::shared_ptr<MmapWrapper>, std::shared_ptr<ggml_backend_buffer>>;

    ModelLoader();

    // --- Record operations ---
    void set_n_threads(int n);  // n <= 0: the physical core count
    int n_threads() const { return n_threads_; }
    // Position of the path in file_paths(); a new path is appended after the per-file data is dropped.
    uint64_t add_file_path(const std::string& path);
    // Appends the record under its name; throws std::runtime_error on a name already present.
    void add_tensor_storage(const TensorStorage& ts);
    static bool read_file_stamp(const std::string& path, FileStamp& stamp);
    static bool file_unchanged(const FileStamp& stamp);
    void invalidate_file_data();

    // --- Format dispatch (model_loader_files.cpp) ---
    // Reads one source under a name prefix into the catalog, file paths, stamps, shard names and
    // metadata of this loader. False, after logging the reason, for a source that cannot be read
    // (a duplicate weight name included); never throws.
    bool parse_file(const std::string& path, const std::string& prefix);
    bool init_from_gguf_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_file(const std::string& path, const std::string& prefix);
    bool init_from_safetensors_index_file(const std::string& path, const std::string& prefix);
    bool init_from_diffusers_file(const std::string& path, const std::string& prefix);
    // A Wan pipeline folder (WanPipeline, WanImageToVideoPipeline, WanVACEPipeline): transformer,
    // AutoencoderKLWan, UMT5 text encoder and the image encoder where the pipeline lists one; a
    // missing or mismatched component fails the load, naming it, before anything is read.
    bool init_from_wan_diffusers_folder(const std::string& dir, const std::string& prefix, const std::string& pipeline,
                                        const std::map<std::string, std::string>& components);
    // A Flux.2 pipeline folder (Flux2Pipeline: Mistral Small 3.2 text encoder; Flux2KleinPipeline:
    // Qwen3): transformer, AutoencoderKLFlux2 and the text encoder, all required and checked before
    // anything is read; the pipeline class names the version.
    bool init_from_flux2_diffusers_folder(const std::string& dir, const std::string& prefix,
                                          const std::string& pipeline,
                                          const std::map<std::string, std::string>& components);
    bool init_from_torch_zip_file(const std::string& path, const std::string& prefix);
    bool init_from_torch_legacy_file(const std::string& path, const std::string& prefix);

    // --- Sources and the catalog ---
    bool init_from_file(const std::string& path, const std::string& prefix);
    // Adds (or, when changed on disk or forced, re-reads) a source; the loader is unchanged on
    // failure. The entry's id is written to *id_out on success.
    bool add_file(const std::string& path, const std::string& prefix, uint64_t* id_out = nullptr, bool force = false,
                  FileScope scope = FILE_SCOPE_MODEL);
    bool del_file(uint64_t id);
    void rebuild_catalog();
    void convert_tensors_name();
    bool init_from_file_and_convert_name(const std::string& path, const std::string& prefix,
                                         TavrinVersion hint = VERSION_COUNT);
    uint64_t file_revision(uint64_t id) const;  // 0 when no entry has the id
    std::string file_path(uint64_t id) const;
    std::map<std::string, std::string> file_metadata(uint64_t id) const;
    OrderedMap<std::string, TensorStorage> file_tensors(uint64_t id) const;  // unconverted, reading order
    OrderedMap<std::string, TensorStorage> file_tensors(uint64_t id, TavrinVersion version) const;
    // A loader restricted to one entry (LoRA entries included), with converted names.
    ModelLoader file_reader(uint64_t id, TavrinVersion version) const;
    // File id -> revision over the catalog records whose name starts with one of the prefixes.
    std::map<uint64_t, uint64_t> file_versions(const std::vector<std::string>& prefixes) const;

    // --- Version detection (model_version_detect.cpp) ---
    TavrinVersion get_tavrin_version() const;
    // The version a diffusers folder's pipeline class names where the weights' shapes cannot tell
    // it (Flux.2 from klein): the metadata key "diffusers_pipeline" the folder reader sets;
    // VERSION_COUNT for other sources.
    TavrinVersion folder_version() const;
    // Why get_tavrin_version finds no version: which component's names were not recognised.
    std::string version_detection_failure() const;

    // --- Weight types ---
    // Stores the settings and marks the target type of every catalog record. Patterns are compiled
    // here, once; one that is not a valid regular expression is skipped with a warning.
    void set_wtype_override(ggml_type type, const std::string& rules = "");
    bool tensor_should_be_converted(const TensorStorage& ts, ggml_type type) const;
    std::map<ggml_type, int> get_wtype_stat() const;
    std::map<ggml_type, int> get_conditioner_wtype_stat() const;
    std::map<ggml_type, int> get_diffusion_model_wtype_stat() const;
    std::map<ggml_type, int> get_vae_wtype_stat() const;

    // --- Source tracking ---
    // False when some stamp cannot be inspected; otherwise `changed` tells whether any differs.
    bool files_changed(bool& changed, bool include_lora) const;
    // Re-reads every changed source; false leaves the loader as it was.
    bool refresh_files(bool include_lora);
    // True when the sources to be read from (all, or those of the named catalog records) are
    // unchanged on disk.
    bool validate_sources(const std::set<std::string>* names) const;

    // --- Mapping and loading (model_loader_load.cpp) ---
    // Builds the per-file groups once (nothing happens while they are current).
    void process_model_files(bool use_mmap, bool writable);
    // Points the tensors of the map into the file mappings (the CPU's, or a device's that can wrap
    // host memory) where no conversion is needed; returns one pair per file with placed tensors.
    std::vector<MappedFile> mmap_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                         const std::set<std::string>& ignore, bool writable, ggml_backend_dev_t device);
    std::vector<ggml_backend_buffer_t> get_device_mmap_buffers() const;
    // The one path by which weight data reaches tensors; see docs/model_io.md.
    bool load_tensors(const TensorCallback& callback, bool use_mmap = false,
                      const std::set<std::string>* names = nullptr, bool show_progress = false);
    bool load_tensor(const TensorStorage& ts, ggml_tensor* dst);
    bool load_float_tensor(const std::string& name, std::vector<float>& out, int n_threads = 0, bool use_mmap = false);
    bool load_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::set<std::string>& ignore = {},
                      bool use_mmap = false);
    size_t get_params_mem_size(ggml_backend_t backend, ggml_type type = TAVRIN_GGML_TYPE_NONE) const;
    bool load_file_tensors(uint64_t id, TavrinVersion version, const TensorCallback& on_tensor,
                           const std::set<std::string>& names, bool use_mmap) const;

    // --- State, read-only ---
    const OrderedMap<std::string, TensorStorage>& catalog() const { return catalog_; }
    const std::vector<ModelLoaderFileEntry>& file_entries() const { return file_entries_; }
    const std::vector<std::string>& file_paths() const { return file_paths_; }
    const std::vector<FileStamp>& source_stamps() const { return source_stamps_; }
    const std::map<std::string, std::set<std::string>>& shard_tensor_names() const { return shard_tensor_names_; }
    // The files' metadata; a diffusers model folder adds the numbers of its config.json as
    // "<prefix>config.json:<key>" (e.g. "model.diffusion_model.config.json:rope_theta" -> "10000.0").
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    const std::vector<ModelLoaderTensorGroup>& file_data() const { return file_data_; }
    uint64_t generation() const { return generation_; }
    bool convert_names() const { return convert_names_; }
    ggml_type wtype_override() const { return wtype_override_; }
    const std::string& tensor_type_rules() const { return tensor_type_rules_; }
    TavrinVersion version() const { return version_; }
    // The version to convert names for; VERSION_COUNT detects it at every rebuild.
    void set_version(TavrinVersion version) { version_ = version; }

private:
    struct CompiledRule {
        std::regex pattern;
        ggml_type type;
    };

    bool parse_source(const std::string& path, const std::string& prefix);
    bool add_reader_records(const std::string& path, const std::string& prefix, std::vector<TensorStorage>& records);
    bool add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id_out, bool force,
                       FileScope scope);
    void mark_target_types();
    std::map<ggml_type, int> wtype_stat(const std::vector<const char*>& parts) const;

    std::vector<ModelLoaderFileEntry> file_entries_;
    uint64_t generation_ = 0;
    bool convert_names_ = false;
    ggml_type wtype_override_ = TAVRIN_GGML_TYPE_NONE;
    std::string tensor_type_rules_;
    std::vector<CompiledRule> compiled_rules_;
    std::vector<FileStamp> source_stamps_;
    std::map<std::string, std::set<std::string>> shard_tensor_names_;
    TavrinVersion version_ = VERSION_COUNT;
    std::vector<std::string> file_paths_;
    std::vector<ModelLoaderTensorGroup> file_data_;
    bool file_data_valid_ = false;
    OrderedMap<std::string, TensorStorage> catalog_;
    std::map<std::string, std::string> metadata_;
    int n_threads_ = 1;
};

struct ModelLoaderFileEntry {
    uint64_t id = 0;
    uint64_t revision = 0;
    std::string path;
    std::string prefix;
    ModelLoader::FileScope scope = ModelLoader::FILE_SCOPE_MODEL;
    std::vector<ModelLoader::FileStamp> stamps;      // the source path first, then every further file read
    OrderedMap<std::string, TensorStorage> tensors;  // prefixed, unconverted names, reading order
    std::map<std::string, std::string> metadata;
};
