// Weight data into tensors: the per-file groups and their mappings, placing tensors straight into
// mappings, and loading on worker threads (positioned reads, mappings or zip entries; narrowing;
// conversion; upload), with the single-tensor and tensor-map entry points on top.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/mmap_file.h"
#include "core/base/progress.h"
#include "core/base/util.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "model_io/model_loader.h"
#include "model_io/tensor_conversion.h"
#include "model_io/tensor_layout.h"
#include "model_io/zip_archive.h"
#include "model_io/weight_importance.h"
#include "model_version/model_version_traits.h"
#include "name_conversion/name_conversion.h"

namespace {

using Clock = std::chrono::steady_clock;

// Steady clock, so an adjustment of the system time during a load cannot distort or reverse the
// timings.
int64_t micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// Multiplies all five extents, so unused ones must be 1. A single zero extent makes the count 0:
// {64, 32, 1, 1, 1} gives 2048 and {64, 0, 1, 1, 1} gives 0.
int64_t element_count(const int64_t ne[5]) {
    int64_t n = 1;
    for (int i = 0; i < 5; ++i) {
        n *= ne[i];
    }
    return n;
}

// Bytes of a destination tensor, answered by the project's type layer (ggml's table stops at its
// own types).
uint64_t tensor_bytes(const ggml_tensor* t) {
    // ggml tensors have four extents while the type layer works on five, so the fifth is filled in
    // as 1.
    const int64_t ne[5] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3], 1};
    return tensor_nbytes(t->type, ne);
}

// Host memory of a mapped file as a device buffer; null when the device cannot wrap it (ggml calls
// a device's wrapping hook without asking whether it has one).
ggml_backend_buffer_t device_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                  size_t max_tensor_size) {
    // The capability flag is read first and a null return means "not supported", which
    // mmap_tensors answers by leaving the file to the ordinary loading path.
    ggml_backend_dev_props props;
    ggml_backend_dev_get_props(device, &props);
    if (!props.caps.buffer_from_host_ptr) {
        return nullptr;
    }
    return tavrin_backend_dev_buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

// Takes ownership of the buffer: the last copy of the returned pointer frees it. The groups and
// the results of mmap_tensors hold such copies, while tensors store just the raw pointer and keep
// nothing alive.
std::shared_ptr<ggml_backend_buffer> share_buffer(ggml_backend_buffer_t buffer) {
    return std::shared_ptr<ggml_backend_buffer>(buffer, [](ggml_backend_buffer_t b) { ggml_backend_buffer_free(b); });
}

// What the workers of one call share.
struct LoadState {
    // Index of the next unclaimed entry in the current file's list. It is reset for each file,
    // whereas the other fields run on over the whole call.
    std::atomic<uint64_t> next{0};
    // Once set it stays set for the rest of the call: workers stop before their next tensor, and
    // load_tensors starts no further file.
    std::atomic<bool> failed{false};
    // Microseconds summed over all workers, so with several threads they can exceed the elapsed
    // time. load_tensors divides them by a worker count before logging.
    std::atomic<int64_t> read_us{0}, memcpy_us{0}, convert_us{0}, copy_us{0};
    std::atomic<uint64_t> bytes_read{0};
    // Held around the backend upload, so reading and converting run in parallel while device
    // writes go one at a time.
    std::mutex upload_lock;
};

// One worker over the list of one file.
class LoadWorker {
public:
    // The group, list, callback and state are kept by reference and must outlive the thread that
    // runs this worker. load_tensors ensures that by joining its threads before any of them goes
    // out of scope.
    LoadWorker(const ModelLoaderTensorGroup& group, const std::vector<const TensorStorage*>& list,
               const ModelLoader::TensorCallback& callback, TavrinVersion version, LoadState& state)
        : group_(group), list_(list), callback_(callback), version_(version), state_(state) {}

    ~LoadWorker() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // Thread body. The source is opened here and not in the constructor, so each worker has its
    // own descriptor or archive and a failed open is reported through the shared flag.
    void run() {
        if (!open_source()) {
            state_.failed = true;
            return;
        }
        while (true) {
            // The atomic increment hands each index to exactly one worker. Every worker also draws
            // one index past the end before it stops, so four workers that finish a list of 10
            // leave the counter at 14, which is why the progress code clamps it.
            const uint64_t i = state_.next.fetch_add(1);
            if (i >= list_.size() || state_.failed) {
                return;
            }
            bool ok = false;
            // An exception leaving a thread's function would terminate the process, so a standard
            // exception from the callback, a buffer resize or a conversion becomes a failed load
            // here.
            try {
                ok = handle(*list_[i]);
            } catch (const std::exception& e) {
                LOG_ERROR("load tensor failed: '%s': %s", list_[i]->name.c_str(), e.what());
            }
            if (!ok) {
                state_.failed = true;
                return;
            }
        }
    }

private:
    const ModelLoaderTensorGroup& group_;
    const std::vector<const TensorStorage*>& list_;
    const ModelLoader::TensorCallback& callback_;
    TavrinVersion version_;
    LoadState& state_;
    // Stays -1 for zip and mapped sources, which tells the destructor that there is nothing to
    // close.
    int fd_ = -1;
    std::unique_ptr<ZipArchive> zip_;
    // Stream left open between tensors, standing where the last record ended, so that read_zip can
    // continue from there.
    std::unique_ptr<ZipArchive::EntryStream> entry_;
    // The three scratch buffers are reused from tensor to tensor and hold, in order, the bytes as
    // read, the converted values and the reordered values. They are separate because a later step
    // reads from one while writing to another.
    std::vector<unsigned char> read_buffer_;
    std::vector<unsigned char> convert_buffer_;
    std::vector<unsigned char> layout_buffer_;

    // Opens one of three sources: the zip archive, nothing at all when the group is already
    // mapped, or a plain descriptor. read() tests the same conditions in the same order, so the
    // two must change together.
    bool open_source() {
        if (group_.has_zip_entries) {
            zip_ = ZipArchive::open(group_.path);
            if (!zip_) {
                LOG_ERROR("failed to open zip '%s'", group_.path.c_str());
                return false;
            }
        } else if (!group_.mmap) {
            fd_ = ::open(group_.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) {
                LOG_ERROR("failed to open '%s'", group_.path.c_str());
                return false;
            }
        }
        return true;
    }

    // Recognises tensors that mmap_tensors has pointed into this file's mapping. They already see
    // the file's bytes, so handle leaves them alone.
    bool is_mapped_destination(const ggml_tensor* dst) const {
        // A tensor without a buffer must be rejected first: for an unmapped file host_buffer is
        // null too, and the comparison below would take the two nulls for a match and skip the
        // read.
        if (dst->buffer == nullptr) {
            return false;
        }
        if (dst->buffer == group_.host_buffer.get()) {
            return true;
        }
        for (const auto& [device, buffer] : group_.device_buffers) {
            if (dst->buffer == buffer.get()) {
                return true;
            }
        }
        return false;
    }

    // The destination must hold exactly the record, converted or not: checked before a byte is read.
    static bool destination_fits(const TensorStorage& ts, const ggml_tensor* dst, bool device) {
        // Counts are compared in values, not in ggml elements: a record of 4096 values fits an I4
        // tensor of 2048 elements, because 2048 * 2 = 4096.
        const int64_t want = element_count(ts.ne);
        // An I4 tensor holds two of the record's values a byte.
        const int64_t have = ggml_nelements(dst) * (tavrin_tensor_type(dst) == GGML_TYPE_I4 ? 2 : 1);
        if (want != have) {
            LOG_ERROR("load tensor failed: '%s' has %lld elements in the model file, its tensor %lld", ts.name.c_str(),
                      static_cast<long long>(want), static_cast<long long>(have));
            return false;
        }
        // The upload goes through ggml's own functions, which know just the types below
        // GGML_TYPE_COUNT. The project's additional types are therefore accepted in host memory
        // alone.
        if (device && static_cast<uint32_t>(dst->type) >= GGML_TYPE_COUNT) {
            LOG_ERROR("load tensor failed: '%s' has a device tensor of type %s", ts.name.c_str(),
                      tavrin_ggml_type_name(dst->type));
            return false;
        }
        // Asked now so that a layout that cannot be restored is refused before the destination has
        // been touched.
        std::string reason;
        if (!can_restore_layout(ts, &reason)) {
            LOG_ERROR("load tensor failed: '%s': %s", ts.name.c_str(), reason.c_str());
            return false;
        }
        // A one-byte float weight kept one byte each is an I8 tensor marked with its kind.
        const ggml_type dst_type = tavrin_tensor_type(dst);
        if (ts.type == dst_type) {
            // Without a conversion the record's own bytes end up in the tensor, and a host read
            // may go straight into dst->data, so a difference in size would overrun it or leave
            // part of it unset.
            if (tensor_bytes(dst) != ts.nbytes()) {
                LOG_ERROR("load tensor failed: '%s' needs %llu bytes, its tensor holds %llu", ts.name.c_str(),
                          static_cast<unsigned long long>(ts.nbytes()),
                          static_cast<unsigned long long>(tensor_bytes(dst)));
                return false;
            }
            return true;
        }
        // The row length is passed along because conversion works on rows of ne[0] values.
        if (!can_convert_tensor_type(ts.type, dst_type, ts.ne[0], &reason)) {
            LOG_ERROR("load tensor failed: '%s': %s", ts.name.c_str(), reason.c_str());
            return false;
        }
        return true;
    }

    bool read_zip(const TensorStorage& ts, void* target, uint64_t n) {
        const int64_t index = ts.zip_entry_index;
        // The list of a zip file is ordered by entry and offset: records of one entry are read in
        // one forward pass over it, never by inflating it again from its start.
        if (!entry_ || entry_->index() != index || entry_->position() > ts.offset) {
            // Reached for the first record, for another entry, or when the stream has passed the
            // wanted offset. With the stream at 100, a record at 160 skips 60 bytes, whereas one
            // at 50 needs the entry opened anew.
            entry_.reset();
            entry_ = zip_->open_entry(index);
            if (!entry_) {
                LOG_ERROR("failed to open zip entry for tensor '%s'", ts.name.c_str());
                return false;
            }
        }
        // Written as a subtraction after the first test, since offset + n could wrap around in
        // unsigned arithmetic. An entry of 100 bytes with offset 90 leaves 10, so a record of 20
        // is refused.
        if (entry_->size() < ts.offset || entry_->size() - ts.offset < n) {
            LOG_ERROR("tensor '%s' exceeds its zip storage entry", ts.name.c_str());
            return false;
        }
        if (!entry_->skip(ts.offset - entry_->position()) || !entry_->read(target, n)) {
            // After a failed skip or read the position no longer tells where the next record
            // starts, so the stream is dropped and a later call would have to open a new one.
            entry_.reset();
            LOG_ERROR("failed to read zip entry for tensor '%s'", ts.name.c_str());
            return false;
        }
        return true;
    }

    // Reads exactly n bytes or fails. pread takes an explicit offset and leaves the descriptor's
    // position alone, so no seek is needed between tensors.
    bool read_file(const TensorStorage& ts, void* target, uint64_t n) {
        unsigned char* out = static_cast<unsigned char*>(target);
        uint64_t done = 0;
        while (done < n) {
            // Requests are capped at 1 GiB because one call may transfer less than asked on very
            // large reads. A record of 2.5 GiB takes at least three calls, and short reads are
            // continued by the loop.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, 1ull << 30));
            const ssize_t got = ::pread(fd_, out + done, want, static_cast<off_t>(ts.offset + done));
            // A signal that interrupts the call before any data arrived is no error; the same
            // range is requested again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // Zero means that the file ended before the record did. It has to fail here, as
            // retrying would return zero again and loop forever. errno is meaningful just for
            // negative results, hence the two messages.
            if (got <= 0) {
                LOG_ERROR("read tensor data failed: '%s' at offset %llu (%s)", group_.path.c_str(),
                          static_cast<unsigned long long>(ts.offset + done),
                          got == 0 ? "unexpected end of file" : std::strerror(errno));
                return false;
            }
            done += static_cast<uint64_t>(got);
        }
        return true;
    }

    bool read(const TensorStorage& ts, void* target, uint64_t n) {
        if (group_.has_zip_entries) {
            return read_zip(ts, target, n);
        }
        if (group_.mmap) {
            if (!group_.mmap->copy_data(target, n, ts.offset)) {
                LOG_ERROR("read tensor data failed: '%s'", group_.path.c_str());
                return false;
            }
            return true;
        }
        return read_file(ts, target, n);
    }

    // Takes one record through its stages: ask the callback for a destination, check it, read,
    // narrow, reorder, convert, upload. Returning false stops the whole load, while true also
    // covers records that are deliberately skipped.
    bool handle(const TensorStorage& ts) {
        Clock::time_point start = Clock::now();
        ggml_tensor* dst = nullptr;
        // Called on worker threads, possibly several at once, so a callback must guard whatever it
        // modifies.
        if (!callback_(ts, &dst)) {
            LOG_WARN("process tensor failed: '%s'", ts.name.c_str());
            return false;
        }
        // A callback that succeeds without setting a destination declines the record, and nothing
        // is read for it.
        if (dst == nullptr) {
            state_.read_us += micros_since(start);
            return true;
        }
        // A tensor with a zero-sized dimension holds nothing and may have no data.
        if (dst->data == nullptr && ggml_nelements(dst) != 0) {
            LOG_ERROR("process tensor data failed: '%s'", ts.name.c_str());
            return false;
        }
        if (is_mapped_destination(dst)) {
            return true;
        }
        // A tensor without a buffer counts as host memory, which is what load_float_tensor relies
        // on when it points a tensor at a vector.
        const bool device = dst->buffer != nullptr && !ggml_backend_buffer_is_host(dst->buffer);
        if (!destination_fits(ts, dst, device)) {
            return false;
        }
        // Placed after the fit check, so an empty tensor paired with a record that has values is
        // still an error.
        if (ggml_nelements(dst) == 0) {
            return true;
        }
        const bool same_type = ts.type == tavrin_tensor_type(dst);
        const bool moved = ts.layout != LAYOUT_AS_STORED;
        // Size in the file, before narrowing: 1000 F64 values are read as 8000 bytes and end up as
        // 4000 bytes of F32.
        const uint64_t n = ts.stored_nbytes();
        void* target = nullptr;
        // The read goes straight into the tensor when it is host memory and the bytes need no
        // further step. In every other case they land in the scratch buffer first.
        if (device || !same_type || ts.is_wide() || moved) {
            read_buffer_.resize(static_cast<size_t>(n));
            target = read_buffer_.data();
        } else {
            target = dst->data;
        }

        start = Clock::now();
        if (!read(ts, target, n)) {
            return false;
        }
        state_.read_us += micros_since(start);

        start = Clock::now();
        const int64_t elements = element_count(ts.ne);
        // Narrowing writes into the tensor if it is the last step and otherwise works in place in
        // the read buffer. In place, value i goes to byte 4i and comes from byte 8i, so working
        // front to back does not overwrite values still to be read.
        void* narrowed_to = !device && same_type && !moved ? dst->data : target;
        if (ts.is_f64()) {
            convert_f64_to_f32(static_cast<const double*>(target), static_cast<float*>(narrowed_to), elements);
        } else if (ts.is_i64()) {
            convert_i64_to_i32(static_cast<const int64_t*>(target), static_cast<int32_t*>(narrowed_to), elements);
        }
        if (moved) {
            // The elements, narrowed, take the tensor's order before any conversion.
            void* ordered = dst->data;
            // The tensor itself can take the reordered values if nothing follows. Before a
            // conversion or an upload they go to a buffer of their own, because the source still
            // occupies the read buffer.
            if (device || !same_type) {
                layout_buffer_.resize(static_cast<size_t>(ts.nbytes()));
                ordered = layout_buffer_.data();
            }
            std::string reason;
            if (!restore_layout(ts, target, static_cast<size_t>(ts.nbytes()), ordered, static_cast<size_t>(ts.nbytes()),
                                &reason)) {
                LOG_ERROR("load tensor failed: '%s': %s", ts.name.c_str(), reason.c_str());
                return false;
            }
            target = ordered;
        }
        // Used for device tensors alone. On the host the last stage has already written to
        // dst->data.
        const void* upload_from = target;
        if (!same_type) {
            void* converted = dst->data;
            // A device tensor's data pointer need not be addressable by the CPU, so the conversion
            // result is staged in host memory for the upload.
            if (device) {
                convert_buffer_.resize(static_cast<size_t>(tensor_bytes(dst)));
                converted = convert_buffer_.data();
            }
            // Importance values are looked up under the converted tensor name, not the name in the
            // file, and that is what the worker needs the model version for.
            std::vector<float> imatrix = weight_importance_values(convert_tensor_name(ts.name, version_));
            // A zero-sized dimension leaves nothing to convert.
            if (elements > 0) {
                // The conversion takes a row count and a row length, with all higher extents
                // folded into rows: {4096, 1280, 1, 1, 1} becomes 5242880 / 4096 = 1280 rows of
                // 4096 values.
                convert_tensor_type_for_load(target, ts.type, converted, dst->type, elements / ts.ne[0], ts.ne[0],
                                             imatrix);
            }
            upload_from = converted;
        }
        state_.convert_us += micros_since(start);

        if (device) {
            // The clock starts before the lock is taken, so the upload time includes waiting for
            // other workers' uploads.
            start = Clock::now();
            {
                std::lock_guard<std::mutex> lock(state_.upload_lock);
                ggml_backend_tensor_set(dst, upload_from, 0, ggml_nbytes(dst));
            }
            state_.copy_us += micros_since(start);
        }
        // Counts bytes as stored in the file. Tensors that were skipped or already mapped returned
        // earlier and add nothing.
        state_.bytes_read += n;
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Per-file groups and mappings

void ModelLoader::process_model_files(bool use_mmap, bool writable) {
    // Groups are built once and reused while this flag holds, so the arguments of later calls have
    // no effect: a file first mapped read-only stays read-only, and one grouped without a mapping
    // stays without. mmap_tensors checks for both cases.
    if (file_data_valid_) {
        return;
    }
    file_data_.clear();
    for (size_t i = 0; i < file_paths_.size(); ++i) {
        ModelLoaderTensorGroup group;
        for (const auto& [name, ts] : catalog_) {
            if (ts.file_index == i) {
                group.tensors.push_back(ts);
                // One record from a zip entry marks the whole file as a zip, which rules out
                // mapping it and limits it to one worker.
                group.has_zip_entries = group.has_zip_entries || ts.zip_entry_index >= 0;
            }
        }
        // Files without records get no group, so a position in file_data_ is not a file index.
        if (group.tensors.empty()) {
            continue;
        }
        group.path = file_paths_[i];
        if (use_mmap && !group.has_zip_entries) {
            LOG_VERBOSE("using mmap for I/O");
            std::unique_ptr<MmapWrapper> map = MmapWrapper::create(group.path, writable);
            if (!map) {
                // A failed mapping is not fatal: the group stays without one and the workers open
                // the file and use pread.
                LOG_WARN("failed to memory-map '%s' (falling back to read())", group.path.c_str());
            } else {
                group.mmap = std::move(map);
                group.mmap_writable = writable;
                // The buffer wraps the mapped memory without owning it, so the mapping has to
                // outlive every tensor placed in the buffer. If wrapping fails, the mapping is
                // kept and workers copy from it, but no tensor can be placed in it.
                ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(group.mmap->data(), group.mmap->size());
                if (buffer != nullptr) {
                    LOG_INFO("using mmap for '%s'", group.path.c_str());
                    group.host_buffer = share_buffer(buffer);
                } else {
                    LOG_WARN("mmap: failed to create backend buffer for file %s", group.path.c_str());
                }
            }
        }
        file_data_.push_back(std::move(group));
    }
    file_data_valid_ = true;
}

// Points matching tensors directly at the mapped file instead of copying. Tensors that cannot be
// placed are left unchanged for a later load, so an empty result is no proof of an error. The
// caller must keep the returned entries for as long as the tensors are used, since these hold raw
// pointers.
std::vector<ModelLoader::MappedFile> ModelLoader::mmap_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                                               const std::set<std::string>& ignore, bool writable,
                                                               ggml_backend_dev_t device) {
    std::set<std::string> names;
    for (const auto& [name, t] : tensors) {
        names.insert(name);
    }
    if (!validate_sources(&names)) {
        return {};
    }
    process_model_files(true, writable);
    LOG_VERBOSE("memory-mapping tensors...");
    const Clock::time_point start = Clock::now();
    std::vector<MappedFile> result;
    size_t placed = 0;
    uint64_t mapped_bytes = 0;
    for (ModelLoaderTensorGroup& group : file_data_) {
        if (!group.host_buffer) {
            continue;
        }
        // Tensors someone may write must never point into a read-only mapping.
        if (writable && !group.mmap_writable) {
            LOG_WARN("mmap: '%s' is mapped read-only, loading it instead", group.path.c_str());
            continue;
        }
        // For a device the buffer is found or made at the first tensor that qualifies, so a file
        // with nothing to place is not mapped for the device.
        std::shared_ptr<ggml_backend_buffer> buffer = device == nullptr ? group.host_buffer : nullptr;
        uint64_t group_bytes = 0;
        for (const TensorStorage& ts : group.tensors) {
            bool ignored = false;
            // Entries of the ignore set are prefixes, not full names: "vae." covers
            // "vae.decoder.weight".
            for (const std::string& prefix : ignore) {
                ignored = ignored || tavrin::starts_with(ts.name, prefix);
            }
            auto it = tensors.find(ts.name);
            // Widened or reordered data never lies in the file as the tensor holds it.
            if (ignored || it == tensors.end() || it->second == nullptr || ts.is_wide() ||
                ts.layout != LAYOUT_AS_STORED) {
                continue;
            }
            ggml_tensor* t = it->second;
            // The file's bytes are used as they lie, with no chance to convert them, so type,
            // extents and size must all agree. A mismatch is not reported here; the tensor is left
            // to the loading path, which converts or rejects it.
            if (ts.type != t->type || ts.ne[0] != t->ne[0] || ts.ne[1] != t->ne[1] || ts.ne[2] != t->ne[2] ||
                ts.ne[3] != t->ne[3] || ts.nbytes() != tensor_bytes(t)) {
                continue;
            }
            if (buffer == nullptr) {
                auto found = group.device_buffers.find(device);
                if (found != group.device_buffers.end()) {
                    buffer = found->second;
                } else {
                    // The largest record of the whole file is taken, not just of the tensors
                    // placed now, because the buffer is kept for the device and later calls may
                    // place others in it.
                    uint64_t largest = 0;
                    for (const TensorStorage& r : group.tensors) {
                        largest = std::max(largest, r.nbytes());
                    }
                    ggml_backend_buffer_t made =
                        device_buffer_from_host_ptr(device, group.mmap->data(), group.mmap->size(), largest);
                    if (made == nullptr) {
                        LOG_WARN("mmap: %s cannot map '%s', loading it instead", ggml_backend_dev_name(device),
                                 group.path.c_str());
                        // Giving up on the file here leaves nothing half done: the buffer is
                        // needed for the first qualifying tensor, so none of this file's tensors
                        // has been placed yet. The failure is not remembered, and another call
                        // tries again.
                        break;
                    }
                    LOG_INFO("mmap: mapped '%s' for %s", group.path.c_str(), ggml_backend_dev_name(device));
                    buffer = share_buffer(made);
                    // Remembered per device, so later calls reuse the buffer and
                    // is_mapped_destination can recognise tensors that lie in it.
                    group.device_buffers[device] = buffer;
                }
            }
            t->buffer = buffer.get();
            // The buffer starts at the beginning of the file, so a record's file offset is also
            // its offset from the buffer's base.
            t->data = static_cast<char*>(ggml_backend_buffer_get_base(buffer.get())) + ts.offset;
            group_bytes += ts.nbytes();
            ++placed;
        }
        if (group_bytes > 0) {
            result.emplace_back(group.mmap, buffer);
            mapped_bytes += group_bytes;
        }
    }
    LOG_INFO("memory-mapped %zu tensors in %zu files (%.2f MB), taking %.2fs", placed, result.size(),
             static_cast<double>(mapped_bytes) / 1048576.0, static_cast<double>(micros_since(start)) / 1e6);
    return result;
}

// The pointers are borrowed: the groups and the results of mmap_tensors own the buffers, and the
// caller must not free them. Host buffers are not included.
std::vector<ggml_backend_buffer_t> ModelLoader::get_device_mmap_buffers() const {
    std::vector<ggml_backend_buffer_t> buffers;
    for (const ModelLoaderTensorGroup& group : file_data_) {
        for (const auto& [device, buffer] : group.device_buffers) {
            buffers.push_back(buffer.get());
        }
    }
    return buffers;
}

// ---------------------------------------------------------------------------------------------
// Loading

bool ModelLoader::load_tensors(const TensorCallback& callback, bool use_mmap, const std::set<std::string>* names,
                               bool show_progress) {
    // A null names set selects every record. The same selection is checked again at the end.
    if (!validate_sources(names)) {
        return false;
    }
    // Requests a read-only mapping, because workers just copy out of it. Groups that already exist
    // are used as they are, even if use_mmap differs.
    process_model_files(use_mmap, false);
    const Clock::time_point start = Clock::now();
    auto listed = [names](const TensorStorage& ts) { return names == nullptr || names->count(ts.name) != 0; };
    size_t total = 0;
    for (const ModelLoaderTensorGroup& group : file_data_) {
        total += static_cast<size_t>(std::count_if(group.tensors.begin(), group.tensors.end(), listed));
    }
    const TavrinVersion version = version_known(version_) ? version_ : get_tavrin_version();
    const bool display = show_progress && total > 0;
    LoadState state;
    size_t finished = 0;
    int last_workers = 1;
    for (const ModelLoaderTensorGroup& group : file_data_) {
        std::vector<const TensorStorage*> list;
        for (const TensorStorage& ts : group.tensors) {
            if (listed(ts)) {
                // Pointers into the group's own records, valid because file_data_ is not changed
                // while the workers run.
                list.push_back(&ts);
            }
        }
        if (list.empty()) {
            continue;
        }
        if (group.has_zip_entries) {
            // Puts records in the order read_zip needs: (entry 2, offset 0), (1, 64), (1, 0)
            // become (1, 0), (1, 64), (2, 0).
            std::stable_sort(list.begin(), list.end(), [](const TensorStorage* a, const TensorStorage* b) {
                return a->zip_entry_index != b->zip_entry_index ? a->zip_entry_index < b->zip_entry_index
                                                                : a->offset < b->offset;
            });
        }
        if (show_progress) {
            LOG_VERBOSE("loading %zu/%zu tensors from %s", list.size(), group.tensors.size(), group.path.c_str());
        }
        // A zip gets one worker, since sharing its list would break up the forward pass over each
        // entry. Otherwise there is no more than one worker per tensor and at least one: 8 threads
        // for 3 tensors give 3 workers.
        const int workers =
            group.has_zip_entries ? 1 : std::max(1, static_cast<int>(std::min<size_t>(n_threads_, list.size())));
        last_workers = workers;
        state.next = 0;
        // Workers are held by pointer so that their addresses stay fixed while the vector grows,
        // as running threads already use them.
        std::vector<std::unique_ptr<LoadWorker>> bodies;
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w) {
            bodies.push_back(std::make_unique<LoadWorker>(group, list, callback, version, state));
            try {
                threads.emplace_back([body = bodies.back().get()] { body->run(); });
            } catch (const std::system_error& e) {
                LOG_ERROR("cannot start a loader thread: %s", e.what());
                // The load is abandoned rather than continued with fewer threads. The flag stops
                // the workers already started, and control still reaches the join below, without
                // which destroying a running thread would terminate the process.
                state.failed = true;
                break;
            }
        }
        Clock::time_point last_update = Clock::now();
        // Waits until every tensor is claimed, not until it is finished; the join below covers
        // those still in progress. Progress is printed from this thread alone, at most every 200
        // ms.
        while (!state.failed && state.next < list.size()) {
            if (display && Clock::now() - last_update >= std::chrono::milliseconds(200)) {
                const size_t step = finished + std::min<size_t>(state.next, list.size());
                pretty_bytes_progress(static_cast<int>(step), static_cast<int>(total), state.bytes_read,
                                      static_cast<float>(micros_since(start)) / 1e6f);
                last_update = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (std::thread& t : threads) {
            t.join();
        }
        // Leaves the loop instead of returning, so the timing summary is still logged before the
        // failure is reported.
        if (state.failed) {
            break;
        }
        finished += list.size();
        if (display) {
            pretty_bytes_progress(static_cast<int>(finished), static_cast<int>(total), state.bytes_read,
                                  static_cast<float>(micros_since(start)) / 1e6f);
        }
        if (show_progress && finished < total) {
            std::fputs("\n", stdout);
        }
    }
    if (show_progress) {
        // Turns summed microseconds into seconds per worker, using the worker count of the last
        // file started: 8,000,000 us over 4 workers is shown as 2 s.
        const float per_worker = 1e6f * static_cast<float>(last_workers);
        LOG_INFO(
            "loading tensors completed, taking %.2fs (read: %.2fs, memcpy: %.2fs, convert: %.2fs, copy_to_backend: "
            "%.2fs)",
            static_cast<float>(micros_since(start)) / 1e6f, static_cast<float>(state.read_us) / per_worker,
            static_cast<float>(state.memcpy_us) / per_worker, static_cast<float>(state.convert_us) / per_worker,
            static_cast<float>(state.copy_us) / per_worker);
    }
    if (state.failed) {
        return false;
    }
    // Success also requires the sources to pass the opening check again after the last read.
    return validate_sources(names);
}

// Loads one record into dst through the general path, converting if the types differ. The callback
// compares the caller's record with the catalogue's, so a description that no longer matches is
// refused before anything is read.
bool ModelLoader::load_tensor(const TensorStorage& ts, ggml_tensor* dst) {
    if (dst == nullptr || dst->data == nullptr) {
        LOG_ERROR("load tensor failed: null destination for '%s'", ts.name.c_str());
        return false;
    }
    std::atomic<bool> found{false};
    const std::set<std::string> names = {ts.name};
    auto callback = [&](const TensorStorage& r, ggml_tensor** slot) {
        if (r.name != ts.name) {
            return true;
        }
        // The name alone does not prove that both records mean the same bytes, so file, revision,
        // offset and zip entry must agree as well.
        if (r.file_id != ts.file_id || r.file_revision != ts.file_revision || r.file_index != ts.file_index ||
            r.offset != ts.offset || r.zip_entry_index != ts.zip_entry_index) {
            LOG_ERROR("load tensor failed: storage mismatch for '%s'", ts.name.c_str());
            return false;
        }
        if (r.n_dims != ts.n_dims || element_count(r.ne) != element_count(ts.ne)) {
            LOG_ERROR("load tensor failed: metadata changed for '%s'", ts.name.c_str());
            return false;
        }
        int64_t dst_ne[4];
        tavrin_tensor_value_extents(dst, dst_ne);  // an I4 weight's record counts values
        for (int i = 0; i < r.n_dims; ++i) {
            // Records can have five extents and ggml tensors four, so a fifth one is compared with
            // 1: a record of {64, 32, 1, 1, 2} is a mismatch.
            if (r.ne[i] != (i < GGML_MAX_DIMS ? dst_ne[i] : 1)) {
                LOG_ERROR("load tensor failed: shape mismatch for '%s'", ts.name.c_str());
                return false;
            }
        }
        *slot = dst;
        found = true;
        return true;
    };
    if (!load_tensors(callback, false, &names, false)) {
        LOG_ERROR("load tensor failed: '%s'", ts.name.c_str());
        return false;
    }
    // load_tensors also succeeds when no record matches the name, so a separate flag has to show
    // that the destination was handed out.
    if (!found) {
        LOG_ERROR("load tensor failed: tensor '%s' not found", ts.name.c_str());
        return false;
    }
    return true;
}

// Loads one tensor as F32 values whatever convertible type it is stored in. The output is cleared
// first and filled at the end, so it is empty after any failure. An unknown name returns false
// without a log message.
bool ModelLoader::load_float_tensor(const std::string& name, std::vector<float>& out, int n_threads, bool use_mmap) {
    out.clear();
    auto it = catalog_.find(name);
    if (it == catalog_.end()) {
        return false;
    }
    const TensorStorage record = it->second;
    const int64_t count = element_count(record.ne);
    if (count <= 0) {
        LOG_ERROR("tensor '%s' has invalid element count: %lld", name.c_str(), static_cast<long long>(count));
        return false;
    }
    // ggml_new_tensor accepts one to four dimensions, so this has to be checked before the tensor
    // is created.
    if (record.n_dims < 1 || record.n_dims > 4) {
        LOG_ERROR("tensor '%s' has unsupported dims: %d", name.c_str(), record.n_dims);
        return false;
    }
    std::vector<float> values(static_cast<size_t>(count), 0.0f);
    // The context has room for one tensor header and allocates no data. The tensor is pointed at
    // the vector below, which must therefore not be resized or moved until loading is over.
    ggml_init_params params = {ggml_tensor_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    if (!ctx) {
        LOG_ERROR("failed to create context for tensor '%s'", name.c_str());
        return false;
    }
    ggml_tensor* t = ggml_new_tensor(ctx.get(), GGML_TYPE_F32, record.n_dims, record.ne);
    ggml_set_name(t, name.c_str());
    t->data = values.data();
    // Zero or less keeps the loader's current thread count. A positive value is not reset
    // afterwards.
    if (n_threads > 0) {
        set_n_threads(n_threads);
    }
    std::atomic<bool> found{false};
    const std::set<std::string> names = {name};
    auto callback = [&](const TensorStorage& r, ggml_tensor** slot) {
        if (r.name != name) {
            return true;
        }
        // The vector was sized from the count taken above, so a different count at this point
        // would no longer fit it.
        if (element_count(r.ne) != count) {
            LOG_ERROR("tensor '%s' element count changed during load", name.c_str());
            return false;
        }
        *slot = t;
        found = true;
        return true;
    };
    const bool loaded = load_tensors(callback, use_mmap, &names, true);
    if (!loaded || !found) {
        return false;
    }
    out = std::move(values);
    return true;
}

// Fills the given tensors from all files and reports whether every required one was found. Data
// already loaded stays in the tensors even when the result is false.
bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::set<std::string>& ignore,
                               bool use_mmap) {
    std::mutex seen_lock;
    std::set<std::string> seen;
    auto callback = [&](const TensorStorage& r, ggml_tensor** slot) {
        {
            // Several workers insert names at once, so the set needs a lock. The tensors map is
            // just searched while they run and needs none.
            std::lock_guard<std::mutex> lock(seen_lock);
            seen.insert(r.name);
        }
        auto it = tensors.find(r.name);
        if (it != tensors.end()) {
            int64_t t_ne[4];
            tavrin_tensor_value_extents(it->second, t_ne);  // an I4 weight's record counts values
            if (t_ne[0] != r.ne[0] || t_ne[1] != r.ne[1] || t_ne[2] != r.ne[2] || t_ne[3] != r.ne[3]) {
                LOG_ERROR("tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                          r.name.c_str(), static_cast<int>(r.ne[0]), static_cast<int>(r.ne[1]),
                          static_cast<int>(r.ne[2]), static_cast<int>(r.ne[3]), static_cast<int>(t_ne[0]),
                          static_cast<int>(t_ne[1]), static_cast<int>(t_ne[2]), static_cast<int>(t_ne[3]));
                return false;
            }
            // The comparison above covers four extents, so a record of {8, 8, 1, 1, 2} would pass
            // it with twice the tensor's values.
            if (r.ne[4] != 1) {
                LOG_ERROR("tensor '%s' has a fifth dimension of %lld in the model file", r.name.c_str(),
                          static_cast<long long>(r.ne[4]));
                return false;
            }
            *slot = it->second;
            return true;
        }
        // Records without a tensor do not fail the load: those under an ignored prefix are passed
        // over silently and the others are logged.
        for (const std::string& prefix : ignore) {
            if (tavrin::starts_with(r.name, prefix)) {
                return true;
            }
        }
        LOG_INFO("unknown tensor '%s' in model file", tensor_storage_to_string(r).c_str());
        return true;
    };
    if (!load_tensors(callback, use_mmap, nullptr, true)) {
        LOG_ERROR("load tensors from file failed");
        return false;
    }
    bool all_found = true;
    for (const auto& [name, t] : tensors) {
        // Tensors whose names contain either text may be absent from the files without failing the
        // load.
        if (tavrin::contains(name, "cond_stage_model.transformer.text_model.encoder.layers.23") ||
            tavrin::contains(name, "alphas_cumprod")) {
            continue;
        }
        if (seen.count(name) == 0) {
            LOG_ERROR("tensor '%s' not in model file", name.c_str());
            // The loop goes on after a missing tensor, so one run logs all of them.
            all_found = false;
        }
    }
    return all_found;
}

size_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) const {
    // One full alignment unit is added per tensor as room for padding, 128 bytes when no backend
    // is given. An F32 tensor of 100 values then counts 400 + 128 = 528 bytes.
    const size_t alignment = backend != nullptr ? ggml_backend_get_alignment(backend) : 128;
    size_t total = 0;
    for (const auto& [name, ts] : catalog_) {
        // Each tensor is sized in the type it will have after loading: the requested type where
        // the conversion rule applies, its stored type otherwise.
        const ggml_type size_type = tensor_should_be_converted(ts, type) ? type : ts.type;
        total += alignment + static_cast<size_t>(tensor_nbytes(size_type, ts.ne));
    }
    return total;
}

bool ModelLoader::load_file_tensors(uint64_t id, TavrinVersion version, const TensorCallback& on_tensor,
                                    const std::set<std::string>& names, bool use_mmap) const {
    // Revision 0 stands for a file that cannot be read by this id, and the call fails before a
    // reader is made.
    if (file_revision(id) == 0) {
        return false;
    }
    // The work is done by a separate, temporary loader, so this object's groups and mappings stay
    // untouched and the method can be const. The reader is destroyed on return.
    ModelLoader reader = file_reader(id, version);
    return reader.load_tensors(on_tensor, use_mmap, &names, false);
}
