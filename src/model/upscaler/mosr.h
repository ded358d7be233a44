// MoSR: a super-resolution network of gated convolutional blocks with Mish activations on a
// 3-channel image, a convolutional shortcut and a pixel-shuffle upsampler ("ps" head). Every size
// is read off four probe weights and the block names; MoSR files with another head ("gps", "dys")
// have no "upsampler.0.weight" and are refused.
#pragma once

#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/upscaler/upscale_network_runner.h"

// Limits on what a file may ask for; files beyond them are refused before anything is built (the
// published models have 6 to 24 blocks, widths up to a few hundred, kernels of 7).
inline constexpr int kMaxMoSRBlocks = 128;
inline constexpr int kMaxMoSRWidth = 4096;
inline constexpr int kMaxMoSRKernel = 31;
inline constexpr int kMaxMoSRScale = 16;

struct MoSRConfig {
    int scale = 4;
    int n_block = 24;
    int in_ch = 3;
    int dim = 64;
    int hidden = 96;
    int conv_ch = 64;
    int kernel_size = 7;
    // Why the configuration cannot make a network; empty when it can.
    std::string error;

    // The network is built only for 3-channel input, a positive scale and block count, and
    // conv_ch <= hidden, with every size inside the limits above and every weight present.
    bool usable() const { return error.empty(); }
};

// Reads the configuration off `map` under `prefix` ("" for bare names). Never throws.
MoSRConfig probe_mosr_config(const TensorStorageMap& map, const std::string& prefix);

class MoSR : public UpscaleNetworkRunner {
public:
    MoSR(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
         std::shared_ptr<DeviceResidencyManager> manager);

    std::string get_desc() override { return "mosr"; }

    int get_scale() const override { return config.scale; }
    const MoSRConfig& get_config() const { return config; }

private:
    MoSRConfig config;
};
