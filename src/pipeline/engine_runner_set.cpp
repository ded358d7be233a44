/*
 * Holds the engine's networks through shared pointers and replaces or drops them one group at a
 * time. The list methods flatten the differently typed members into plain runner pointers, so a
 * caller can apply one setting in a loop. Those pointers own nothing, so a list must not be kept
 * across a release or a new installation of its group. Releasing drops the references held here,
 * while ending keeps the runners installed and closes only their compute state.
 */
#include "pipeline/engine_runner_set.h"

#include "extensions/generation_extension.h"

// The table is built on the first call and shared from then on. No component appears under two
// groups, so unregistering the components of one group leaves the weights of the others
// registered.
const std::map<RunnerSet::Group, std::set<ModelComponent>>& RunnerSet::components() {
    static const std::map<Group, std::set<ModelComponent>> table = {
        {Group::core,
         {COMPONENT_CONDITIONER, COMPONENT_DIFFUSION, COMPONENT_HIGH_NOISE_DIFFUSION, COMPONENT_CLIP_VISION,
          COMPONENT_IP_ADAPTER, COMPONENT_AUDIO_ENCODER}},
        {Group::first_stage, {COMPONENT_VAE, COMPONENT_PREVIEW_VAE, COMPONENT_AUDIO_VAE}},
        {Group::control_net, {COMPONENT_CONTROL_NET}},
        {Group::extensions, {COMPONENT_PHOTOMAKER, COMPONENT_PULID}},
    };
    return table;
}

std::set<RunnerSet::Group> RunnerSet::all_groups() {
    return {Group::core, Group::first_stage, Group::control_net, Group::extensions};
}

void RunnerSet::set_extensions(std::vector<std::shared_ptr<GenerationExtension>> extensions) {
    extensions_ = std::move(extensions);
}

bool RunnerSet::has_enabled_extension() const {
    for (const std::shared_ptr<GenerationExtension>& extension : extensions_) {
        if (extension->enabled()) {
            return true;
        }
    }
    return false;
}

void RunnerSet::release(Group group) {
    switch (group) {
        case Group::core:
            // The audio encoder's weights were unregistered with the group: never keep a runner
            // over them.
            core_ = {};
            break;
        case Group::first_stage:
            first_stage_ = {};
            break;
        case Group::control_net:
            control_net_.reset();
            break;
        case Group::extensions:
            extensions_.clear();
            break;
    }
}

void RunnerSet::end_all() {
    if (core_.conditioner != nullptr) {
        core_.conditioner->runner_end();
    }
    // The casts give the initializer list one element type. An empty shared pointer becomes a null
    // entry, which the loop skips.
    for (GGMLRunner* r :
         {static_cast<GGMLRunner*>(core_.diffusion.get()), static_cast<GGMLRunner*>(core_.high_noise_diffusion.get()),
          core_.clip_vision.get(), core_.ip_adapter.get(), static_cast<GGMLRunner*>(first_stage_.vae.get()),
          static_cast<GGMLRunner*>(first_stage_.tae.get()), static_cast<GGMLRunner*>(first_stage_.audio_vae.get()),
          control_net_.get()}) {
        if (r != nullptr) {
            r->runner_end();
        }
    }
    for (const std::shared_ptr<GenerationExtension>& extension : extensions_) {
        extension->free_compute_buffer();
    }
}

// The base network comes first and the high-noise one second; a model with only the base network
// yields one entry.
std::vector<GGMLRunner*> RunnerSet::diffusion_networks() const {
    std::vector<GGMLRunner*> out;
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(core_.diffusion.get()),
                          static_cast<GGMLRunner*>(core_.high_noise_diffusion.get())}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<GGMLRunner*> RunnerSet::autoencoders() const {
    std::vector<GGMLRunner*> out;
    for (GGMLRunner* r :
         {static_cast<GGMLRunner*>(first_stage_.vae.get()), static_cast<GGMLRunner*>(first_stage_.tae.get()),
          static_cast<GGMLRunner*>(first_stage_.audio_vae.get())}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}
