// One generation at a time per engine, and cancellation.
//
// TavrinGenerationGuard: every generation entry takes it first. It try-locks the engine's mutex
// and claims its busy flag without waiting: a second generation (another thread, or a callback
// re-entering the engine) gets a guard that is not ready and returns at once. A ready guard has
// reset the cancel flag, installed the engine's thread pool as the calling thread's executor and
// refreshed changed model files; its release undoes all of it.
//
// Cancel modes (tavrin_cancel_generation, stored in TavrinGGML::cancel_flag):
//   TAVRIN_CANCEL_ALL          the generation stops at its next check (between stages, before each
//                              latent of a batch, at every model evaluation); the call returns
//                              false and no images, including those of a batch already finished.
//   TAVRIN_CANCEL_NEW_LATENTS  no further latent of the batch is started; the latents finished so
//                              far are completed and returned, and the call succeeds.
// The flag is reset when the guard is taken, before the model files are refreshed, so a cancel
// sent while a job waits for the refresh or prepares its inputs is kept; a cancel sent while no
// generation holds the engine belongs to no job.
#pragma once

#include <functional>

#include "core/base/parallel.h"

class TavrinGGML;

class TavrinGenerationGuard {
public:
    // `refresh` re-reads changed model files (true: ready to work); empty: nothing to refresh.
    explicit TavrinGenerationGuard(TavrinGGML* engine, const std::function<bool()>& refresh = {});
    ~TavrinGenerationGuard();
    TavrinGenerationGuard(const TavrinGenerationGuard&) = delete;
    TavrinGenerationGuard& operator=(const TavrinGenerationGuard&) = delete;

    bool ready() const { return ready_; }
    // Another generation or model update held the engine: nothing was taken.
    bool busy() const { return busy_; }

private:
    void release();

    TavrinGGML* engine_;
    bool claimed_ = false;
    tavrin::ParallelExecutor* saved_executor_ = nullptr;
    bool executor_swapped_ = false;
    bool ready_ = false;
    bool busy_ = false;
};

namespace tavrin::pipeline {

enum class BatchOutcome {
    completed,      // every latent was produced
    stopped_early,  // TAVRIN_CANCEL_NEW_LATENTS: the finished latents stand
    cancelled,      // TAVRIN_CANCEL_ALL: nothing is returned
    failed,         // a latent failed (its reason was logged)
};

// Runs produce(i) for the latents of a batch in order, checking the cancel flag before each one.
// *finished receives the number of latents produced.
BatchOutcome run_latent_batch(TavrinGGML* engine, int batch_count, const std::function<bool(int)>& produce,
                              int* finished);

}  // namespace tavrin::pipeline
