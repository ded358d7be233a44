// A generation extension that records every call the engine makes ("<name>.<operation>", with the
// step for the sampling calls) into a shared log, and can stand in a condition of its own from a
// given step on, as PhotoMaker does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extensions/generation_extension.h"

class RecordingExtension : public GenerationExtension {
public:
    RecordingExtension(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}

    ModelComponent model_component() const override { return COMPONENT_PULID; }
    bool enabled() const override { return enabled_; }
    bool init(const GenerationExtensionInitContext& ctx) override {
        note("init");
        init_ctx = ctx;
        enabled_ = enable_on_init;
        return init_result;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override { note("params"); }
    void add_loras(std::vector<ModelManager::LoraSpec>& loras) override {
        note("loras");
        loras_seen = loras.size();
        loras.insert(loras.end(), extra_loras.begin(), extra_loras.end());
    }
    void add_ignored_tensor_prefixes(std::set<std::string>& prefixes) override {
        note("ignore");
        prefixes.insert(ignored_prefixes.begin(), ignored_prefixes.end());
    }
    void free_compute_buffer() override { note("free"); }
    void reset() override {
        note("reset");
        substituting = false;
    }
    bool prepare(const GenerationExtensionPrepareContext& ctx) override {
        note("prepare");
        prepared_steps = ctx.sample_steps;
        prepared_prompt = ctx.condition_params != nullptr ? ctx.condition_params->text : "";
        if (ctx.condition_params != nullptr && !rewrite_prompt.empty()) {
            ctx.condition_params->text = rewrite_prompt;
        }
        substituting = !substitute.empty();
        return true;
    }
    const TavrinCondition* select_condition(int step, const TavrinCondition* condition) override {
        note("select:" + std::to_string(step));
        return substituting && step > substitute_after ? &substitute : condition;
    }
    void apply_to_diffusion_params(DiffusionParams&, int step) override { note("apply:" + std::to_string(step)); }

    // Settings.
    bool enable_on_init = true;
    bool init_result = true;
    std::vector<std::string> ignored_prefixes;
    std::vector<ModelManager::LoraSpec> extra_loras;  // appended to every request's LoRAs
    std::string rewrite_prompt;                       // replaces the prompt in prepare when set
    TavrinCondition substitute;                       // stood in for steps after substitute_after once prepared
    int substitute_after = 0;

    // What it saw.
    GenerationExtensionInitContext init_ctx;
    size_t loras_seen = 0;
    int prepared_steps = -1;
    std::string prepared_prompt;
    bool substituting = false;

private:
    void note(const std::string& what) {
        if (log_ != nullptr) {
            log_->push_back(name_ + "." + what);
        }
    }
    std::string name_;
    std::vector<std::string>* log_;
    bool enabled_ = false;
};
