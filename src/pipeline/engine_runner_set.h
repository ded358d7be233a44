// RunnerSet: the network runners of the engine's model version, held in the groups they are built
// and released in. The core group holds the conditioner, the diffusion network(s), the CLIP vision
// encoder, the IP-Adapter and the audio encoder; the first stage the autoencoders; then the
// ControlNet and the generation extensions. A model update releases whole groups and builds them
// again (engine_init.cpp, engine_runners.cpp).
//
// Threads: used by the thread that holds the engine.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/ggml_runner.h"
#include "model/diffusion/model.h"
#include "model/vae/vae.h"
#include "model_manager.h"
#include "pipeline/model_builders.h"

class GenerationExtension;  // PhotoMaker and PuLID (extensions/generation_extension.h)

class RunnerSet {
public:
    // The units in which runners are rebuilt.
    enum class Group : int {
        core = 0,         // conditioner, diffusion, high-noise diffusion, CLIP vision, IP-Adapter, audio encoder
        first_stage = 1,  // autoencoder, tiny autoencoder, audio autoencoder
        control_net = 2,
        extensions = 3,  // PhotoMaker, PuLID
    };
    // The model-manager components under which each group's weights are registered.
    static const std::map<Group, std::set<ModelComponent>>& components();
    static std::set<Group> all_groups();

    // ---- the core group ----
    const std::shared_ptr<Conditioner>& conditioner() const { return core_.conditioner; }
    const std::shared_ptr<DiffusionModelRunner>& diffusion() const { return core_.diffusion; }
    const std::shared_ptr<DiffusionModelRunner>& high_noise_diffusion() const { return core_.high_noise_diffusion; }
    const std::shared_ptr<GGMLRunner>& clip_vision() const { return core_.clip_vision; }
    const std::shared_ptr<GGMLRunner>& ip_adapter() const { return core_.ip_adapter; }
    const std::shared_ptr<GGMLRunner>& audio_encoder() const { return core_.audio_encoder; }
    // ---- the first stage ----
    const std::shared_ptr<VAE>& vae() const { return first_stage_.vae; }
    const std::shared_ptr<VAE>& tae() const { return first_stage_.tae; }
    const std::shared_ptr<AudioVAERunner>& audio_vae() const { return first_stage_.audio_vae; }
    // ---- ControlNet and extensions ----
    const std::shared_ptr<GGMLRunner>& control_net() const { return control_net_; }
    const std::vector<std::shared_ptr<GenerationExtension>>& extensions() const { return extensions_; }
    // True when an extension takes part (the sampler then runs conditional and unconditional apart).
    bool has_enabled_extension() const;

    // Installs a built group in place of the one held.
    void set_core(tavrin::model_builders::CoreRunners runners) { core_ = std::move(runners); }
    void set_first_stage(tavrin::model_builders::VAERunners runners) { first_stage_ = std::move(runners); }
    void set_control_net(std::shared_ptr<GGMLRunner> runner) { control_net_ = std::move(runner); }
    void set_extensions(std::vector<std::shared_ptr<GenerationExtension>> extensions);
    // Single roles, for engines that serve without a model build (tests with fake networks).
    void set_diffusion(std::shared_ptr<DiffusionModelRunner> runner) { core_.diffusion = std::move(runner); }
    void set_high_noise_diffusion(std::shared_ptr<DiffusionModelRunner> runner) {
        core_.high_noise_diffusion = std::move(runner);
    }
    void set_vae(std::shared_ptr<VAE> runner) { first_stage_.vae = std::move(runner); }
    void set_tae(std::shared_ptr<VAE> runner) { first_stage_.tae = std::move(runner); }

    // Releases the runners of one group (their weights are the caller's to unregister).
    void release(Group group);
    // Ends the compute state of every runner (the audio encoder keeps its own).
    void end_all();
    // The runners of the diffusion module that share its graph settings: both diffusion networks.
    std::vector<GGMLRunner*> diffusion_networks() const;
    // The autoencoders, present ones only.
    std::vector<GGMLRunner*> autoencoders() const;

private:
    tavrin::model_builders::CoreRunners core_;
    tavrin::model_builders::VAERunners first_stage_;
    std::shared_ptr<GGMLRunner> control_net_;
    std::vector<std::shared_ptr<GenerationExtension>> extensions_;
};
