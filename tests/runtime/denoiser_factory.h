// Builds the denoiser a schedule fixture case names ("eps", "flow", "sefi", ...).
#pragma once

#include <cmath>
#include <memory>
#include <string>

#include "runtime/denoiser.h"

// Maps a kind name to its denoiser class through a plain chain of comparisons. An unknown name
// returns null, so callers that dereference the result directly must pass a listed kind. Tests
// downcast the returned pointer statically, with no run-time check, so the kind must match the
// class they cast to.
inline std::shared_ptr<Denoiser> make_test_denoiser(const std::string& kind, TavrinVersion version = VERSION_SD1) {
    std::shared_ptr<Denoiser> d;
    if (kind == "eps") {
        d = std::make_shared<CompVisDenoiser>();
    } else if (kind == "v") {
        d = std::make_shared<CompVisVDenoiser>();
    } else if (kind == "edm_v") {
        d = std::make_shared<EDMVDenoiser>();
    } else if (kind == "flow") {
        d = std::make_shared<DiscreteFlowDenoiser>();
    } else if (kind == "flux_flow") {
        d = std::make_shared<FluxFlowDenoiser>();
    } else if (kind == "flux3") {
        d = std::make_shared<Flux3FlowDenoiser>();
    } else if (kind == "sefi") {
        d = std::make_shared<SefiFlowDenoiser>();
    } else if (kind == "ming") {
        d = std::make_shared<MingImageFlowDenoiser>();
    } else if (kind == "moss") {
        d = std::make_shared<MOSSImageFlowDenoiser>();
    } else if (kind == "sensenova") {
        d = std::make_shared<SenseNovaU1FlowDenoiser>();
    } else if (kind == "minit2i") {
        d = std::make_shared<MiniT2IFlowDenoiser>();
    } else {
        return nullptr;
    }
    // Every kind passes through here with no model table, so the CompVis ones leave with the
    // default table for the given version.
    refresh_compvis_denoiser_sigmas(d.get(), version, nullptr);
    return d;
}
