// A device for tests that computes with the CPU but presents itself as a GPU: its memory report is
// whatever the test forces, its capabilities (asynchronous copies, events, wrapping host memory)
// are chosen, its buffer type is device memory (not host) with an optional maximum size and an
// optional allocation failure, and it can refuse to create more backends or to gather rows from
// its own buffers. It stands in where a budget, a capability or a failure must be forced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"

struct FakeDeviceOptions {
    std::string name = "FAKE0";
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    size_t free_bytes = 0;  // free and total both 0: the device gives no report
    size_t total_bytes = 0;
    bool async = true;
    bool events = true;
    bool buffer_from_host_ptr = false;
    size_t max_buffer_size = SIZE_MAX;
    size_t fail_alloc_above = SIZE_MAX;  // allocations of more bytes fail
    int max_backends = -1;               // backends it can create; -1: any number
    bool refuse_get_rows = false;        // GET_ROWS of a weight in its own buffer type is unsupported
    bool no_registry = false;            // the device belongs to no backend registry
    // The registry answers "ggml_backend_split_buffer_type" with a function that records its
    // arguments (last_split_request) and hands out this device's buffer type.
    bool offers_split_buffer_type = false;
};

// What the last call of a fake registry's split-buffer-type function received.
struct FakeSplitRequest {
    int main_device = -1;
    std::vector<float> proportions;  // the first 16 entries of the array it was given
};

class FakeDevice {
public:
    explicit FakeDevice(FakeDeviceOptions options);
    ~FakeDevice();
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    ggml_backend_dev_t device();
    ggml_backend_buffer_type_t buffer_type();
    // A backend of this device (what ggml_backend_dev_init returns), owned by the caller.
    ggml_backend_ptr make_backend();
    // Backends of this device not yet freed.
    size_t backends_alive() const;
    // Makes this device the next device of `host`'s registry (and no longer a registry of its
    // own). `host` must outlive this device's use.
    void join_registry(FakeDevice& host);
    static const FakeSplitRequest& last_split_request();

    FakeDeviceOptions options;  // may be changed between calls (memory report, failures)
    int backends_created = 0;
    int events_recorded = 0;
    int events_synchronized = 0;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
