// The model-loader operations the residency manager uses, in one place: the catalog of one file
// under converted names, file revisions, memory-mapped placement of weights, the device buffers
// over the mappings, reading listed weights through a per-tensor callback, and adding, removing
// and refreshing sources. Each function stands for the loader member of the same name; the
// manager calls nothing else of the loader except its thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/mmap_file.h"
#include "ggml-backend.h"
#include "model_io/model_loader.h"
#include "model_version/model_version.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

namespace tavrin::loader_access {

// Called for each listed record, possibly from several loader threads at once: sets *dst to the
// tensor that receives the record's data (null skips it); false aborts the load.
using TensorLoadCallback = std::function<bool(const TensorStorage&, ggml_tensor**)>;
// Keeps a file mapping and the buffer wrapping it alive while tensors point into it.
using MmapReference = std::pair<std::shared_ptr<MmapWrapper>, std::shared_ptr<ggml_backend_buffer>>;

// Every weight of the loader's model files under its catalog name.
const OrderedMap<std::string, TensorStorage>& catalog(const ModelLoader& loader);
// The records of one file entry under the names converted for `version`; empty for an unknown id.
OrderedMap<std::string, TensorStorage> file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version);
// The entry's revision; 0 when no entry has the id.
uint64_t file_revision(const ModelLoader& loader, uint64_t id);
// Points the tensors whose records match them exactly (type, shape, size) into mappings of their
// files (private writable copies with `writable`), wrapped as buffers of `device` when one is
// given. Empty when a source changed; tensors that were not placed are left as they were.
std::vector<MmapReference> mmap_tensors(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors,
                                        const std::set<std::string>& ignore, bool writable, ggml_backend_dev_t device);
// Device buffers over the loader's file mappings.
std::vector<ggml_backend_buffer_t> get_device_mmap_buffers(const ModelLoader& loader);
// Reads every catalog record whose name is in `names` (all when null) into the tensors the
// callback names. False when a source changed, a read or conversion failed, or the callback did.
bool load_tensors(ModelLoader& loader, const TensorLoadCallback& callback, bool use_mmap,
                  const std::set<std::string>* names, bool report_progress);
// The same for the named records of one file entry under the names converted for `version`.
bool load_file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version,
                       const TensorLoadCallback& callback, const std::set<std::string>& names, bool use_mmap);
// Adds a source (or finds it unchanged); on failure the loader is unchanged.
bool add_file(ModelLoader& loader, const std::string& path, const std::string& prefix, uint64_t* id, bool force,
              ModelLoader::FileScope scope);
bool del_file(ModelLoader& loader, uint64_t id);
// Re-reads the entries whose files changed on disk; on failure the loader is unchanged.
bool refresh_files(ModelLoader& loader, bool include_lora);
// Two records equal in every stored attribute.
bool same_record(const TensorStorage& a, const TensorStorage& b);

}  // namespace tavrin::loader_access
