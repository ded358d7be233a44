// Sinusoidal timestep embeddings, as plain vectors, host tensors and ggml tensors, and `arange`.
#pragma once

#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"

// start, start + step, ... below end (repeated float addition). A step that cannot advance the value
// (not positive, or too small to change it) ends the list instead of looping forever.
std::vector<float> arange(float start, float end, float step = 1.0f);

// Sinusoidal embedding: timesteps.size() rows of dim values, cos half then sin half (or sin first);
// an odd dim leaves the last value of each row 0. A negative dim throws std::length_error.
std::vector<float> timestep_embedding(std::vector<float> timesteps, int dim, int max_period = 10000,
                                      bool cos_first = true, float scale = 1.0f);
void set_timestep_embedding(std::vector<float> timesteps, ggml_tensor* embedding, int dim, int max_period = 10000);
void set_timestep_embedding(std::vector<float> timesteps, tavrin::Tensor<float>* embedding, int dim,
                            int max_period = 10000);
ggml_tensor* new_timestep_embedding(ggml_context* ctx, std::vector<float> timesteps, int dim, int max_period = 10000);
