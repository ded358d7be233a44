// Name tables of the sampling enumerations the user can name: random generators, schedulers and
// sample methods. The C functions (tavrin_rng_type_name, str_to_scheduler, ...) are declared in
// tavrin.h.
#pragma once

#include "tavrin.h"

extern const char* const rng_type_to_str[RNG_TYPE_COUNT];
extern const char* const scheduler_to_str[SCHEDULER_COUNT];
extern const char* const sample_method_to_str[SAMPLE_METHOD_COUNT];

namespace tavrin::pipeline {
// Display names of the sample methods, for the log line that announces the sampler.
extern const char* const sampling_methods_str[SAMPLE_METHOD_COUNT];
}  // namespace tavrin::pipeline
