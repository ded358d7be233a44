// Interim bodies of the loader operations, built on the loader record that exists today (file
// entries, catalog, file paths, per-file groups) until the loader offers them as members; then
// each function here forwards to the member of the same name. They cover what the residency
// manager needs: plain (not zip) files, same-type reads or widening to F32, one reader thread.
#include "model_manager_loader.h"

#include <fcntl.h>

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "ggml-cpu.h"
#include "name_conversion/name_conversion.h"

namespace tavrin::loader_access {

namespace {

std::atomic<uint64_t> g_entry_counter{0};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const ModelLoaderFileEntry* find_entry(const ModelLoader& loader, uint64_t id) {
    for (const ModelLoaderFileEntry& e : loader.file_entries) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

// Every stamp of the entries that hold the named records (all entries without names) unchanged.
bool validate_sources(const ModelLoader& loader, const std::set<std::string>* names) {
    std::set<uint64_t> ids;
    if (names != nullptr) {
        for (const std::string& name : *names) {
            auto it = loader.catalog.find(name);
            if (it != loader.catalog.end()) {
                ids.insert(it->second.file_id);
            }
        }
    }
    for (const ModelLoaderFileEntry& e : loader.file_entries) {
        if (names != nullptr && ids.count(e.id) == 0) {
            continue;
        }
        for (const ModelLoader::FileStamp& stamp : e.stamps) {
            if (!ModelLoader::file_unchanged(stamp)) {
                LOG_ERROR("model source changed; refresh it before execution: '%s'", e.path.c_str());
                return false;
            }
        }
    }
    return true;
}

void rebuild_catalog(ModelLoader& loader) {
    loader.catalog.clear();
    loader.metadata.clear();
    for (const ModelLoaderFileEntry& e : loader.file_entries) {
        if (e.scope == ModelLoader::FILE_SCOPE_LORA) {
            continue;
        }
        for (const auto& [key, ts] : e.tensors) {
            TensorStorage copy = ts;
            std::string name = loader.convert_names ? convert_tensor_name(key, loader.version) : key;
            copy.name = name;
            loader.catalog[name] = copy;
        }
        for (const auto& [key, value] : e.metadata) {
            loader.metadata[key] = value;
        }
    }
    loader.invalidate_file_data();
    ++loader.generation;
}

ModelLoader file_reader(const ModelLoader& loader, uint64_t id, TavrinVersion version) {
    ModelLoader reader;
    reader.file_paths = loader.file_paths;
    reader.n_threads = loader.n_threads;
    reader.version = version;
    reader.convert_names = true;
    if (const ModelLoaderFileEntry* e = find_entry(loader, id)) {
        ModelLoaderFileEntry copy = *e;
        copy.scope = ModelLoader::FILE_SCOPE_MODEL;
        reader.file_entries.push_back(std::move(copy));
    }
    rebuild_catalog(reader);
    return reader;
}

// One group per data file that holds a catalog record, mapped when asked and possible.
void process_model_files(ModelLoader& loader, bool use_mmap, bool writable) {
    if (loader.file_data_valid) {
        return;
    }
    loader.file_data.clear();
    for (size_t i = 0; i < loader.file_paths.size(); ++i) {
        ModelLoaderTensorGroup group;
        group.path = loader.file_paths[i];
        for (const auto& [name, ts] : loader.catalog) {
            if (ts.file_index == i) {
                group.tensors.push_back(ts);
                group.has_zip_entries = group.has_zip_entries || ts.zip_entry_index >= 0;
            }
        }
        if (group.tensors.empty()) {
            continue;
        }
        if (use_mmap && !group.has_zip_entries) {
            std::unique_ptr<MmapWrapper> mapping = MmapWrapper::create(group.path, writable);
            if (!mapping) {
                LOG_WARN("failed to memory-map '%s' (falling back to read())", group.path.c_str());
            } else {
                group.mmap = std::move(mapping);
                ggml_backend_buffer_t buf = ggml_backend_cpu_buffer_from_ptr(group.mmap->data, group.mmap->size);
                if (buf == nullptr) {
                    LOG_WARN("mmap: failed to create backend buffer for file %s", group.path.c_str());
                } else {
                    group.host_buffer = std::shared_ptr<ggml_backend_buffer>(buf, ggml_backend_buffer_free);
                }
            }
        }
        loader.file_data.push_back(std::move(group));
    }
    loader.file_data_valid = true;
}

bool is_group_buffer(const ModelLoaderTensorGroup& group, ggml_backend_buffer_t buf) {
    if (buf == nullptr) {
        return false;
    }
    if (group.host_buffer.get() == buf) {
        return true;
    }
    for (const auto& [dev, b] : group.device_buffers) {
        if (b.get() == buf) {
            return true;
        }
    }
    return false;
}

bool read_plain(int fd, const std::string& path, void* dst, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, static_cast<char*>(dst) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            LOG_ERROR("read tensor data failed: '%s' at offset %llu (%s)", path.c_str(),
                      static_cast<unsigned long long>(offset + done),
                      r == 0 ? "unexpected end of file" : strerror(errno));
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

// Reads one record into its destination; `scratch` is reused between records.
bool read_record(const ModelLoaderTensorGroup& group, int fd, const TensorStorage& ts, ggml_tensor* dst,
                 std::vector<uint8_t>& scratch) {
    if (ts.is_f64 || ts.is_i64 || ts.zip_entry_index >= 0) {
        LOG_ERROR("model loader cannot read tensor '%s' of this storage kind yet", ts.name.c_str());
        return false;
    }
    const uint64_t n = ts.nbytes();
    const bool host = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
    const bool same_type = ts.type == dst->type;
    if (same_type && ggml_nbytes(dst) != n) {
        LOG_ERROR("tensor '%s' has %zu bytes, its record %llu", ts.name.c_str(), ggml_nbytes(dst),
                  static_cast<unsigned long long>(n));
        return false;
    }
    const ggml_type_traits* traits = ggml_get_type_traits(ts.type);
    if (!same_type &&
        (dst->type != GGML_TYPE_F32 || traits->to_float == nullptr ||
         ggml_nelements(dst) * static_cast<int64_t>(sizeof(float)) != static_cast<int64_t>(ggml_nbytes(dst)) ||
         ggml_nelements(dst) != ts.ne[0] * ts.ne[1] * ts.ne[2] * ts.ne[3] * ts.ne[4])) {
        LOG_ERROR("model loader cannot convert tensor '%s' from %s to %s", ts.name.c_str(), ggml_type_name(ts.type),
                  ggml_type_name(dst->type));
        return false;
    }
    void* target = dst->data;
    if (!same_type || !host) {
        scratch.resize(n);
        target = scratch.data();
    }
    if (group.mmap) {
        if (!group.mmap->copy_data(target, n, ts.offset)) {
            LOG_ERROR("read tensor data failed: '%s'", group.path.c_str());
            return false;
        }
    } else if (!read_plain(fd, group.path, target, n, ts.offset)) {
        return false;
    }
    const void* result = target;
    std::vector<float> widened;
    if (!same_type) {
        widened.resize(static_cast<size_t>(ggml_nelements(dst)));
        traits->to_float(scratch.data(), widened.data(), ggml_nelements(dst));
        result = widened.data();
        if (host) {
            std::memcpy(dst->data, result, ggml_nbytes(dst));
            return true;
        }
    }
    if (!host) {
        ggml_backend_tensor_set(dst, result, 0, ggml_nbytes(dst));
    }
    return true;
}

bool add_file_impl(ModelLoader& loader, const std::string& path, const std::string& prefix, uint64_t* id_out,
                   bool force, ModelLoader::FileScope scope) {
    ModelLoader::FileStamp stamp;
    if (!ModelLoader::read_file_stamp(path, stamp)) {
        return false;
    }
    ModelLoaderFileEntry* existing = nullptr;
    for (ModelLoaderFileEntry& e : loader.file_entries) {
        if (e.path == path && e.prefix == prefix && e.scope == scope) {
            existing = &e;
            break;
        }
    }
    if (existing != nullptr && !force) {
        bool unchanged = true;
        for (const ModelLoader::FileStamp& s : existing->stamps) {
            unchanged = unchanged && ModelLoader::file_unchanged(s);
        }
        if (unchanged) {
            if (id_out != nullptr) {
                *id_out = existing->id;
            }
            return true;
        }
    }
    ModelLoader fresh;
    try {
        if (!fresh.parse_file(path, prefix)) {
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("invalid model source '%s': %s", path.c_str(), e.what());
        return false;
    }
    std::vector<uint64_t> index_map;
    for (const std::string& p : fresh.file_paths) {
        ModelLoader::FileStamp s;
        if (!ModelLoader::read_file_stamp(p, s)) {
            return false;
        }
        fresh.source_stamps.push_back(s);
        index_map.push_back(loader.add_file_path(p));
    }
    ModelLoaderFileEntry entry;
    entry.revision = ++g_entry_counter;
    entry.id = existing != nullptr ? existing->id : entry.revision;
    entry.path = path;
    entry.prefix = prefix;
    entry.scope = scope;
    std::set<std::string> stamped;
    for (const ModelLoader::FileStamp& s : fresh.source_stamps) {
        if (stamped.insert(s.path).second) {
            entry.stamps.push_back(s);
        }
    }
    for (const auto& [name, ts] : fresh.catalog) {
        TensorStorage copy = ts;
        if (copy.file_index >= index_map.size()) {
            LOG_ERROR("invalid tensor metadata for '%s'", name.c_str());
            return false;
        }
        copy.file_index = index_map[copy.file_index];
        copy.file_id = entry.id;
        copy.file_revision = entry.revision;
        entry.tensors[name] = copy;
    }
    entry.metadata = fresh.metadata;
    if (id_out != nullptr) {
        *id_out = entry.id;
    }
    if (existing != nullptr) {
        *existing = std::move(entry);
    } else {
        loader.file_entries.push_back(std::move(entry));
    }
    rebuild_catalog(loader);
    return true;
}

}  // namespace

const OrderedMap<std::string, TensorStorage>& catalog(const ModelLoader& loader) {
    return loader.catalog;
}

OrderedMap<std::string, TensorStorage> file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version) {
    if (find_entry(loader, id) == nullptr) {
        return {};
    }
    return file_reader(loader, id, version).catalog;
}

uint64_t file_revision(const ModelLoader& loader, uint64_t id) {
    const ModelLoaderFileEntry* e = find_entry(loader, id);
    return e != nullptr ? e->revision : 0;
}

std::vector<MmapReference> mmap_tensors(ModelLoader& loader, std::map<std::string, ggml_tensor*>& tensors,
                                        const std::set<std::string>& ignore, bool writable, ggml_backend_dev_t device) {
    std::set<std::string> names;
    for (const auto& [name, t] : tensors) {
        names.insert(name);
    }
    if (!validate_sources(loader, &names)) {
        return {};
    }
    process_model_files(loader, true, writable);
    LOG_VERBOSE("memory-mapping tensors...");
    const auto start = std::chrono::steady_clock::now();
    std::vector<MmapReference> refs;
    size_t placed = 0;
    uint64_t total_bytes = 0;
    for (ModelLoaderTensorGroup& group : loader.file_data) {
        if (!group.host_buffer) {
            continue;
        }
        std::shared_ptr<ggml_backend_buffer> buffer = device == nullptr ? group.host_buffer : nullptr;
        uint64_t mapped = 0;
        for (const TensorStorage& ts : group.tensors) {
            bool ignored = false;
            for (const std::string& prefix : ignore) {
                ignored = ignored || starts_with(ts.name, prefix);
            }
            auto it = tensors.find(ts.name);
            if (ignored || it == tensors.end() || it->second == nullptr || ts.is_f64 || ts.is_i64) {
                continue;
            }
            ggml_tensor* t = it->second;
            const uint64_t n = ts.nbytes();
            if (t->data != nullptr || t->buffer != nullptr || t->view_src != nullptr || ts.type != t->type ||
                ts.ne[0] != t->ne[0] || ts.ne[1] != t->ne[1] || ts.ne[2] != t->ne[2] || ts.ne[3] != t->ne[3] ||
                n != ggml_nbytes(t) || ts.offset > group.mmap->size || group.mmap->size - ts.offset < n) {
                continue;
            }
            if (!buffer) {
                auto found = group.device_buffers.find(device);
                if (found != group.device_buffers.end()) {
                    buffer = found->second;
                } else {
                    uint64_t largest = 0;
                    for (const TensorStorage& r : group.tensors) {
                        largest = std::max(largest, r.nbytes());
                    }
                    ggml_backend_buffer_t b =
                        ggml_backend_dev_buffer_from_host_ptr(device, group.mmap->data, group.mmap->size, largest);
                    if (b == nullptr) {
                        LOG_WARN("mmap: %s cannot map '%s', loading it instead", ggml_backend_dev_name(device),
                                 group.path.c_str());
                        break;
                    }
                    LOG_INFO("mmap: mapped '%s' for %s", group.path.c_str(), ggml_backend_dev_name(device));
                    buffer = std::shared_ptr<ggml_backend_buffer>(b, ggml_backend_buffer_free);
                    group.device_buffers[device] = buffer;
                }
            }
            char* base = static_cast<char*>(ggml_backend_buffer_get_base(buffer.get()));
            if (ggml_backend_tensor_alloc(buffer.get(), t, base + ts.offset) != GGML_STATUS_SUCCESS) {
                continue;
            }
            mapped += n;
            ++placed;
        }
        if (mapped > 0) {
            refs.emplace_back(group.mmap, buffer);
            total_bytes += mapped;
        }
    }
    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", placed, refs.size(),
             total_bytes / 1048576.0, seconds_since(start));
    return refs;
}

std::vector<ggml_backend_buffer_t> get_device_mmap_buffers(const ModelLoader& loader) {
    std::vector<ggml_backend_buffer_t> out;
    for (const ModelLoaderTensorGroup& group : loader.file_data) {
        for (const auto& [dev, buf] : group.device_buffers) {
            out.push_back(buf.get());
        }
    }
    return out;
}

bool load_tensors(ModelLoader& loader, const TensorLoadCallback& callback, bool use_mmap,
                  const std::set<std::string>* names, bool report_progress) {
    if (!validate_sources(loader, names)) {
        return false;
    }
    process_model_files(loader, use_mmap, false);
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> scratch;
    for (const ModelLoaderTensorGroup& group : loader.file_data) {
        int fd = -1;
        bool ok = true;
        for (const TensorStorage& ts : group.tensors) {
            if (names != nullptr && names->count(ts.name) == 0) {
                continue;
            }
            ggml_tensor* dst = nullptr;
            if (!callback(ts, &dst)) {
                LOG_WARN("process tensor failed: '%s'", ts.name.c_str());
                ok = false;
                break;
            }
            if (dst == nullptr) {
                continue;
            }
            if (dst->data == nullptr) {
                LOG_ERROR("process tensor data failed: '%s'", ts.name.c_str());
                ok = false;
                break;
            }
            if (is_group_buffer(group, dst->buffer)) {
                continue;
            }
            if (!group.mmap && fd < 0) {
                fd = open(group.path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    LOG_ERROR("failed to open '%s'", group.path.c_str());
                    ok = false;
                    break;
                }
            }
            if (!read_record(group, fd, ts, dst, scratch)) {
                ok = false;
                break;
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            return false;
        }
    }
    if (report_progress) {
        LOG_INFO("loading tensors completed, taking %.2fs", seconds_since(start));
    }
    return validate_sources(loader, names);
}

bool load_file_tensors(const ModelLoader& loader, uint64_t id, TavrinVersion version,
                       const TensorLoadCallback& callback, const std::set<std::string>& names, bool use_mmap) {
    const ModelLoaderFileEntry* e = find_entry(loader, id);
    if (e == nullptr || e->revision == 0) {
        return false;
    }
    ModelLoader reader = file_reader(loader, id, version);
    return load_tensors(reader, callback, use_mmap, &names, false);
}

bool add_file(ModelLoader& loader, const std::string& path, const std::string& prefix, uint64_t* id, bool force,
              ModelLoader::FileScope scope) {
    ModelLoader copy = loader;
    uint64_t local = 0;
    if (!add_file_impl(copy, path, prefix, &local, force, scope)) {
        return false;
    }
    loader = std::move(copy);
    if (id != nullptr) {
        *id = local;
    }
    return true;
}

bool del_file(ModelLoader& loader, uint64_t id) {
    for (auto it = loader.file_entries.begin(); it != loader.file_entries.end(); ++it) {
        if (it->id == id) {
            loader.file_entries.erase(it);
            rebuild_catalog(loader);
            return true;
        }
    }
    return false;
}

bool same_record(const TensorStorage& a, const TensorStorage& b) {
    return a.name == b.name && a.type == b.type && a.target_type == b.target_type && a.is_f8_e4m3 == b.is_f8_e4m3 &&
           a.is_f8_e5m2 == b.is_f8_e5m2 && a.is_f64 == b.is_f64 && a.is_i64 == b.is_i64 &&
           a.is_int8_tensorwise == b.is_int8_tensorwise && a.is_int4_tensorwise == b.is_int4_tensorwise &&
           a.convrot == b.convrot && a.convrot_groupsize == b.convrot_groupsize && std::equal(a.ne, a.ne + 5, b.ne) &&
           a.n_dims == b.n_dims && a.storage_key == b.storage_key && a.file_index == b.file_index &&
           a.file_id == b.file_id && a.file_revision == b.file_revision && a.zip_entry_index == b.zip_entry_index &&
           a.offset == b.offset;
}

bool refresh_files(ModelLoader& loader, bool include_lora) {
    bool changed = false;
    for (const ModelLoaderFileEntry& e : loader.file_entries) {
        if (e.scope == ModelLoader::FILE_SCOPE_LORA && !include_lora) {
            continue;
        }
        for (const ModelLoader::FileStamp& s : e.stamps) {
            changed = changed || !ModelLoader::file_unchanged(s);
        }
    }
    if (!changed) {
        return true;
    }
    ModelLoader copy = loader;
    for (const ModelLoaderFileEntry& e : loader.file_entries) {
        if (e.scope == ModelLoader::FILE_SCOPE_LORA && !include_lora) {
            continue;
        }
        if (!add_file_impl(copy, e.path, e.prefix, nullptr, false, e.scope)) {
            return false;
        }
    }
    loader = std::move(copy);
    return true;
}

}  // namespace tavrin::loader_access
