// GITS noise levels: precomputed sigma lists for the "gits" scheduler. Row j serves n = j + 2
// steps and holds n + 1 descending sigmas from 14.614641 to 0.02916753. Only the table the
// scheduler reads is kept. Built at static initialisation, never modified, read without locks.
#pragma once

#include <vector>

// Rows for n = 2..20 steps.
const std::vector<std::vector<float>>& gits_noise_levels();
