// Each operation forwards to the loader member of the same name.
#include "model_manager_loader.h"

#include <algorithm>

namespace tavrin::loader_access {

// Hands out a reference into the loader, so it must not be kept once that loader is replaced or
// destroyed.
const OrderedMap<std::string, TensorStorage>& catalog(const ModelLoader& loader) {
    return loader.catalog();
}

// Returns a catalog by value, which is why ModelManager::sources_from caches the result for each
// file and version.
OrderedMap<std::string, TensorStorage> file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version) {
    return loader.file_tensors(id, version);
}

uint64_t file_revision(const ModelLoader& loader, uint64_t id) {
    return loader.file_revision(id);
}

std::vector<MmapReference> mmap_tensors(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors,
                                        const std::set<std::string>& ignore, bool writable, ggml_backend_dev_t device) {
    return loader.mmap_tensors(tensors, ignore, writable, device);
}

std::vector<ggml_backend_buffer_t> get_device_mmap_buffers(const ModelLoader& loader) {
    return loader.get_device_mmap_buffers();
}

// Names are passed as a pointer here and as a reference in load_file_tensors; read_tensors hides
// that difference from its callers.
bool load_tensors(ModelLoader& loader, const TensorLoadCallback& callback, bool use_mmap,
                  const std::set<std::string>* names, bool report_progress) {
    return loader.load_tensors(callback, use_mmap, names, report_progress);
}

bool load_file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version,
                       const TensorLoadCallback& callback, const std::set<std::string>& names, bool use_mmap) {
    return loader.load_file_tensors(id, version, callback, names, use_mmap);
}

bool add_file(ModelLoader& loader, const std::string& path, const std::string& prefix, uint64_t* id, bool force,
              ModelLoader::FileScope scope) {
    return loader.add_file(path, prefix, id, force, scope);
}

bool del_file(ModelLoader& loader, uint64_t id) {
    return loader.del_file(id);
}

// Position and file revision count as well as type and shape. A tensor with the same name and
// extents is thus a different record once its offset or its file's revision changes, and
// set_loader then reloads it. All five extents are compared, even those beyond n_dims.
bool same_record(const TensorStorage& a, const TensorStorage& b) {
    return a.name == b.name && a.type == b.type && a.target_type == b.target_type && a.encoding == b.encoding &&
           a.convrot == b.convrot && a.convrot_groupsize == b.convrot_groupsize && std::equal(a.ne, a.ne + 5, b.ne) &&
           a.n_dims == b.n_dims && a.storage_key == b.storage_key && a.file_index == b.file_index &&
           a.file_id == b.file_id && a.file_revision == b.file_revision && a.zip_entry_index == b.zip_entry_index &&
           a.offset == b.offset;
}

// The flag decides whether LoRA files are refreshed along with the model files.
bool refresh_files(ModelLoader& loader, bool include_lora) {
    return loader.refresh_files(include_lora);
}

}  // namespace tavrin::loader_access
