/*
 * Translates the user-selectable sampling enumerations to and from text. Each table is indexed by
 * enum value, so its order must follow the enum. The functions that return names check that index
 * and answer "NONE" outside it, while the parsers share one linear search over the same tables and
 * return the count value for an unknown name. The display names form a separate table that parsing
 * does not use.
 */
#include "runtime/sampling_names.h"

#include <cstring>

// A table with too few names still compiles: its tail is filled with null pointers, which
// find_name would pass to strcmp. Add each name together with its enum value.
const char* const rng_type_to_str[RNG_TYPE_COUNT] = {
    "std_default",
    "cuda",
    "cpu",
};

const char* const scheduler_to_str[SCHEDULER_COUNT] = {
    "discrete",     "karras",     "exponential", "ays",  "gits",         "sgm_uniform",
    "simple",       "smoothstep", "kl_optimal",  "lcm",  "bong_tangent", "ltx2",
    "logit_normal", "flux2",      "flux",        "beta", "llada_image",
};

const char* const sample_method_to_str[SAMPLE_METHOD_COUNT] = {
    "euler",           // 0
    "euler_a",         // 1
    "heun",            // 2
    "dpm2",            // 3
    "dpm++2s_a",       // 4
    "dpm++2m",         // 5
    "dpm++2mv2",       // 6
    "ipndm",           // 7
    "ipndm_v",         // 8
    "lcm",             // 9
    "ddim_trailing",   // 10
    "tcd",             // 11
    "res_multistep",   // 12
    "res_2s",          // 13
    "er_sde",          // 14
    "euler_cfg_pp",    // 15
    "euler_a_cfg_pp",  // 16
    "euler_ge",        // 17
    "dpm++2m_sde",     // 18
    "dpm++2m_sde_bt",  // 19
    "lms",             // 20
};

namespace tavrin::pipeline {
const char* const sampling_methods_str[SAMPLE_METHOD_COUNT] = {
    "Euler",
    "Euler A",
    "Heun",
    "DPM2",
    "DPM++ (2s)",
    "DPM++ (2M)",
    "modified DPM++ (2M)",
    "iPNDM",
    "iPNDM_v",
    "LCM",
    "DDIM \"trailing\"",
    "TCD",
    "Res Multistep",
    "Res 2s",
    "ER-SDE",
    "Euler CFG++",
    "Euler A CFG++",
    "Euler GE",
    "DPM++ (2M) SDE",
    "DPM++ (2M) SDE BT",
    "LMS",
};
}  // namespace tavrin::pipeline

namespace {
// N is deduced from the table, so the not-found result equals the COUNT value. The match is exact
// and case-sensitive.
template <size_t N>
int find_name(const char* const (&table)[N], const char* name) {
    if (name == nullptr) {
        return static_cast<int>(N);
    }
    for (size_t i = 0; i < N; ++i) {
        if (std::strcmp(table[i], name) == 0) {
            return static_cast<int>(i);
        }
    }
    return static_cast<int>(N);
}
}  // namespace

extern "C" {

const char* tavrin_rng_type_name(rng_type_t type) {
    const int v = static_cast<int>(type);
    return v >= 0 && v < RNG_TYPE_COUNT ? rng_type_to_str[v] : "NONE";
}

const char* tavrin_scheduler_name(scheduler_t scheduler) {
    const int v = static_cast<int>(scheduler);
    return v >= 0 && v < SCHEDULER_COUNT ? scheduler_to_str[v] : "NONE";
}

const char* tavrin_sample_method_name(sample_method_t method) {
    const int v = static_cast<int>(method);
    return v >= 0 && v < SAMPLE_METHOD_COUNT ? sample_method_to_str[v] : "NONE";
}

rng_type_t str_to_rng_type(const char* name) {
    return static_cast<rng_type_t>(find_name(rng_type_to_str, name));
}

scheduler_t str_to_scheduler(const char* name) {
    // "normal" is an alias for input only; the table lacks it, so tavrin_scheduler_name never
    // returns it. The null test is needed because this strcmp runs before find_name's own check.
    if (name != nullptr && std::strcmp(name, "normal") == 0) {
        return DISCRETE_SCHEDULER;
    }
    return static_cast<scheduler_t>(find_name(scheduler_to_str, name));
}

sample_method_t str_to_sample_method(const char* name) {
    return static_cast<sample_method_t>(find_name(sample_method_to_str, name));
}

}  // extern "C"
