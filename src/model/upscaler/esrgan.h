// ESRGAN: the RRDB super-resolution network (a 3-channel image in, the same image enlarged 1, 2 or
// 4 times out). The file stores no hyper-parameters: the block count and the scale are read off
// the weight names (the BasicSR/Real-ESRGAN names; the older "model.N.sub..." layout reaches them
// through the loader's ESRGAN name conversion). Widths are the usual 64 features and growth 32; a
// file of other widths fails the load with the loader's shape message.
#pragma once

#include <memory>
#include <string>

#include "model/common/ggml_block.h"
#include "model/upscaler/upscale_network_runner.h"

// Files naming more RRDB blocks than this are refused before anything is built (the published
// models have 6 to 23).
inline constexpr int kMaxESRGANBlocks = 128;

struct ESRGANConfig {
    int scale = 4;
    int num_block = 23;
    int num_in_ch = 3;
    int num_out_ch = 3;
    int num_feat = 64;
    int num_grow_ch = 32;
    // False when the names cannot make a network (too many blocks, a block with missing weights);
    // `error` says why.
    bool usable = true;
    std::string error;
};

// Reads the configuration off the names of `map` under `prefix` ("" for bare names). Never
// throws; an unrecognised file keeps the defaults (scale 4, 23 blocks).
ESRGANConfig probe_esrgan_config(const TensorStorageMap& map, const std::string& prefix);

class ESRGAN : public UpscaleNetworkRunner {
public:
    ESRGAN(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
           std::shared_ptr<DeviceResidencyManager> manager);

    std::string get_desc() override { return "esrgan"; }

    int get_scale() const override { return config.scale; }
    const ESRGANConfig& get_config() const { return config; }

private:
    ESRGANConfig config;
};
