/*
 * Claims the engine for one generation and runs its batch of latents under the engine's cancel
 * flag. The guard's constructor takes the claim, swaps in the engine's executor and then
 * refreshes; release() restores the executor before dropping the claim, and its flags make a
 * second call harmless. run_latent_batch polls the cancel flag between latents and turns what it
 * sees into an outcome.
 */
#include "pipeline/generation_guard.h"

#include "core/base/log.h"
#include "pipeline/diffusion_engine.h"

TavrinGenerationGuard::TavrinGenerationGuard(TavrinGGML* engine, const std::function<bool()>& refresh)
    : engine_(engine) {
    if (engine_ == nullptr) {
        return;
    }
    if (!engine_->claim()) {
        busy_ = true;
        return;
    }
    claimed_ = true;
    engine_->reset_cancel_flag();
    saved_executor_ = tavrin::detail::executor;
    tavrin::detail::executor = engine_->executor();
    executor_swapped_ = true;
    try {
        ready_ = refresh ? refresh() : true;
    } catch (...) {
        // C++ runs no destructor for an object whose constructor threw, so the executor and the
        // claim must be given back here.
        release();
        throw;
    }
}

TavrinGenerationGuard::~TavrinGenerationGuard() {
    release();
}

void TavrinGenerationGuard::release() {
    if (executor_swapped_) {
        tavrin::detail::executor = saved_executor_;
        executor_swapped_ = false;
    }
    if (claimed_) {
        engine_->release_claim();
        claimed_ = false;
    }
    ready_ = false;
}

namespace tavrin::pipeline {

BatchOutcome run_latent_batch(TavrinGGML* engine, int batch_count, const std::function<bool(int)>& produce,
                              int* finished) {
    int done = 0;
    BatchOutcome outcome = BatchOutcome::completed;
    for (int i = 0; i < batch_count; ++i) {
        const tavrin_cancel_mode_t mode = engine->get_cancel_flag();
        if (mode == TAVRIN_CANCEL_ALL) {
            LOG_ERROR("cancelling generation");
            outcome = BatchOutcome::cancelled;
            break;
        }
        if (mode == TAVRIN_CANCEL_NEW_LATENTS) {
            LOG_ERROR("cancelling new latent generation, returning %zu/%d completed latents", static_cast<size_t>(done),
                      batch_count);
            outcome = BatchOutcome::stopped_early;
            break;
        }
        if (!produce(i)) {
            // A latent that stopped because of a cancel is a cancel, not a failure.
            outcome = engine->get_cancel_flag() == TAVRIN_CANCEL_ALL ? BatchOutcome::cancelled : BatchOutcome::failed;
            break;
        }
        // Counts finished latents only: a new-latents cancel during i = 1 of 4 lets that latent
        // finish, and the check at i = 2 stops with done = 2.
        ++done;
    }
    if (finished != nullptr) {
        *finished = done;
    }
    return outcome;
}

}  // namespace tavrin::pipeline
