// The fake device is built from ggml's backend interface tables, which only its private header
// describes; this test file is the one place that reads it.
#include "fake_device.h"

#include <cstring>

#include "ggml-backend-impl.h"

// The handles given out to ggml are addresses of members of this struct, so it must stay in place
// while any handle is in use. Each context pointer leads back here, and through owner to the
// test's options and counters.
struct FakeDevice::Impl {
    FakeDevice* owner = nullptr;
    ggml_backend_reg reg{};
    ggml_backend_device dev{};
    ggml_backend_buffer_type buft{};
    ggml_backend_buffer_type mapped_buft{};           // buffers over host memory
    std::map<ggml_backend_t, ggml_backend_t> cpu_of;  // backend -> the CPU backend it wraps
    ggml_guid guid{};
    std::vector<ggml_backend_dev_t> peers;  // devices after this one in its registry
};

namespace {

FakeDevice* owner_of_dev(ggml_backend_dev_t dev) {
    return static_cast<FakeDevice::Impl*>(dev->context)->owner;
}

FakeDevice* owner_of_buft(ggml_backend_buffer_type_t buft) {
    return static_cast<FakeDevice::Impl*>(buft->context)->owner;
}

ggml_backend_buffer_type_t cpu_buft() {
    return ggml_backend_cpu_buffer_type();
}

const char* buft_name(ggml_backend_buffer_type_t buft) {
    // The pointer goes into the options string, so it holds only until the test changes
    // options.name or destroys the device.
    return owner_of_buft(buft)->options.name.c_str();
}

ggml_backend_buffer_t buft_alloc(ggml_backend_buffer_type_t buft, size_t size) {
    // A request of exactly the limit still succeeds: a limit of 1024 lets 1024 bytes through and
    // fails 1025. The value of max_buffer_size is reported elsewhere but not enforced here.
    if (size > owner_of_buft(buft)->options.fail_alloc_above) {
        return nullptr;
    }
    // The CPU allocator stamps the buffer with the type it is called with: this one.
    return cpu_buft()->iface.alloc_buffer(buft, size);
}

size_t buft_alignment(ggml_backend_buffer_type_t) {
    return ggml_backend_buft_get_alignment(cpu_buft());
}

size_t buft_max_size(ggml_backend_buffer_type_t buft) {
    return owner_of_buft(buft)->options.max_buffer_size;
}

bool buft_is_host(ggml_backend_buffer_type_t) {
    return false;
}

const char* dev_name(ggml_backend_dev_t dev) {
    return owner_of_dev(dev)->options.name.c_str();
}

void dev_memory(ggml_backend_dev_t dev, size_t* free_bytes, size_t* total_bytes) {
    *free_bytes = owner_of_dev(dev)->options.free_bytes;
    *total_bytes = owner_of_dev(dev)->options.total_bytes;
}

enum ggml_backend_dev_type dev_type(ggml_backend_dev_t dev) {
    return owner_of_dev(dev)->options.type;
}

void dev_props(ggml_backend_dev_t dev, ggml_backend_dev_props* props) {
    const FakeDeviceOptions& o = owner_of_dev(dev)->options;
    props->name = o.name.c_str();
    props->description = o.name.c_str();
    props->memory_free = o.free_bytes;
    props->memory_total = o.total_bytes;
    props->type = o.type;
    props->device_id = nullptr;
    // The order is async, host_buffer, buffer_from_host_ptr, events. There is no host buffer type,
    // which matches the null entry in the device table.
    props->caps = {o.async, false, o.buffer_from_host_ptr, o.events};
}

const char* backend_get_name(ggml_backend_t backend) {
    return dev_name(backend->device);
}

void backend_free(ggml_backend_t backend) {
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(backend->device->context);
    // The wrapper shares its context with the CPU backend, so only the small struct is deleted
    // here and ggml_backend_free releases the context once. The CPU backend is looked up before
    // the erase that forgets it.
    ggml_backend_t cpu = impl->cpu_of.at(backend);
    impl->cpu_of.erase(backend);
    delete backend;
    ggml_backend_free(cpu);
}

void backend_event_record(ggml_backend_t backend, ggml_backend_event_t) {
    // The copies of this device are synchronous, so the event is complete once recorded.
    ++owner_of_dev(backend->device)->events_recorded;
}

void backend_event_wait(ggml_backend_t, ggml_backend_event_t) {}

ggml_backend_t dev_init(ggml_backend_dev_t dev, const char* params) {
    FakeDevice* owner = owner_of_dev(dev);
    // The counter backends_created is not lowered when a backend is freed. With max_backends 1, a
    // second call fails even after the first backend is gone; a negative limit turns the check
    // off.
    if (owner->options.max_backends >= 0 && owner->backends_created >= owner->options.max_backends) {
        return nullptr;
    }
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, params);
    if (cpu == nullptr) {
        return nullptr;
    }
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(dev->context);
    // Copying the CPU interface and sharing its context makes the computing run on the CPU, while
    // dev and the separate guid keep the backend from being taken for the CPU one.
    ggml_backend_t backend = new ggml_backend{&impl->guid, cpu->iface, dev, cpu->context};
    backend->iface.get_name = backend_get_name;
    backend->iface.free = backend_free;
    backend->iface.event_record = backend_event_record;
    backend->iface.event_wait = backend_event_wait;
    // backend_free finds the wrapped backend through this entry, and backends_alive counts these
    // entries.
    impl->cpu_of[backend] = cpu;
    ++owner->backends_created;
    return backend;
}

ggml_backend_buffer_type_t dev_buffer_type(ggml_backend_dev_t dev) {
    return &static_cast<FakeDevice::Impl*>(dev->context)->buft;
}

ggml_backend_buffer_t dev_buffer_from_host_ptr(ggml_backend_dev_t dev, void* ptr, size_t size, size_t) {
    if (!owner_of_dev(dev)->options.buffer_from_host_ptr) {
        return nullptr;
    }
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(ptr, size);
    if (buffer != nullptr) {
        // The relabelled buffer counts as this device's, yet its type differs from buft by
        // address, so the GET_ROWS refusal does not reach it.
        buffer->buft = &static_cast<FakeDevice::Impl*>(dev->context)->mapped_buft;
    }
    return buffer;
}

bool dev_supports_op(ggml_backend_dev_t dev, const ggml_tensor* op) {
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(dev->context);
    // Only a weight already placed in this device's own buffer type is refused; one without a
    // buffer, or in a CPU buffer, goes on to the CPU's answer.
    if (impl->owner->options.refuse_get_rows && op->op == GGML_OP_GET_ROWS && op->src[0] != nullptr &&
        op->src[0]->buffer != nullptr && op->src[0]->buffer->buft == &impl->buft) {
        return false;
    }
    ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    return ggml_backend_dev_supports_op(cpu, op);
}

bool dev_supports_buft(ggml_backend_dev_t dev, ggml_backend_buffer_type_t buft) {
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(dev->context);
    // Host buffers are accepted because the computing is done by the CPU, which can read them
    // directly.
    return buft == &impl->buft || buft == &impl->mapped_buft || ggml_backend_buft_is_host(buft);
}

ggml_backend_event_t dev_event_new(ggml_backend_dev_t dev) {
    return new ggml_backend_event{dev, nullptr};
}

void dev_event_free(ggml_backend_dev_t, ggml_backend_event_t event) {
    delete event;
}

void dev_event_synchronize(ggml_backend_dev_t dev, ggml_backend_event_t) {
    ++owner_of_dev(dev)->events_synchronized;
}

const char* reg_name(ggml_backend_reg_t) {
    return "FAKE";
}

size_t reg_device_count(ggml_backend_reg_t reg) {
    return 1 + static_cast<FakeDevice::Impl*>(reg->context)->peers.size();
}

ggml_backend_dev_t reg_device(ggml_backend_reg_t reg, size_t index) {
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(reg->context);
    return index == 0 ? &impl->dev : impl->peers.at(index - 1);
}

FakeSplitRequest& split_request() {
    // One record serves the whole process, so a later call through another fake device overwrites
    // it.
    static FakeSplitRequest request;
    return request;
}

// The split function carries no context: it serves the registry that handed it out last.
FakeDevice::Impl*& split_host() {
    static FakeDevice::Impl* host = nullptr;
    return host;
}

ggml_backend_buffer_type_t fake_split_buffer_type(int main_device, const float* tensor_split) {
    split_request().main_device = main_device;
    // Exactly 16 floats are read, so the caller's array must be at least that long.
    split_request().proportions.assign(tensor_split, tensor_split + 16);
    return split_host() != nullptr ? &split_host()->buft : nullptr;
}

void* reg_proc_address(ggml_backend_reg_t reg, const char* name) {
    FakeDevice::Impl* impl = static_cast<FakeDevice::Impl*>(reg->context);
    if (impl->owner->options.offers_split_buffer_type && std::strcmp(name, "ggml_backend_split_buffer_type") == 0) {
        split_host() = impl;
        return reinterpret_cast<void*>(&fake_split_buffer_type);
    }
    return nullptr;
}

}  // namespace

FakeDevice::FakeDevice(FakeDeviceOptions opts) : options(std::move(opts)), impl_(std::make_unique<Impl>()) {
    Impl& i = *impl_;
    i.owner = this;
    // The 15 characters and their terminating zero fill the 16 bytes of the guid exactly.
    std::memcpy(i.guid, "tavrin-fake-dev", 16);
    i.reg.api_version = GGML_BACKEND_API_VERSION;
    i.reg.iface = {reg_name, reg_device_count, reg_device, reg_proc_address};
    i.reg.context = &i;
    i.dev.iface = {dev_name,        dev_name,          dev_memory,
                   dev_type,        dev_props,         dev_init,
                   dev_buffer_type, nullptr,           dev_buffer_from_host_ptr,
                   dev_supports_op, dev_supports_buft, nullptr,
                   dev_event_new,   dev_event_free,    dev_event_synchronize};
    // The option is read just once, here; changing it later has no effect.
    i.dev.reg = options.no_registry ? nullptr : &i.reg;
    i.dev.context = &i;
    i.buft.iface = {buft_name, buft_alloc, buft_alignment, buft_max_size, nullptr, buft_is_host};
    i.buft.device = &i.dev;
    i.buft.context = &i;
    // The copy comes last so that it takes over the finished table, device and context.
    i.mapped_buft = i.buft;
}

FakeDevice::~FakeDevice() {
    // A later call of the split function would otherwise return the address of a buffer type that
    // is gone.
    if (split_host() == impl_.get()) {
        split_host() = nullptr;
    }
}

ggml_backend_dev_t FakeDevice::device() {
    return &impl_->dev;
}

ggml_backend_buffer_type_t FakeDevice::buffer_type() {
    return &impl_->buft;
}

void FakeDevice::join_registry(FakeDevice& host) {
    // The first device to join gets index 1 in the host's registry. The host keeps a bare pointer
    // to it, so the host must not list its devices once this one is destroyed.
    impl_->dev.reg = &host.impl_->reg;
    host.impl_->peers.push_back(&impl_->dev);
}

const FakeSplitRequest& FakeDevice::last_split_request() {
    return split_request();
}

size_t FakeDevice::backends_alive() const {
    return impl_->cpu_of.size();
}

ggml_backend_ptr FakeDevice::make_backend() {
    return ggml_backend_ptr(ggml_backend_dev_init(device(), nullptr));
}
