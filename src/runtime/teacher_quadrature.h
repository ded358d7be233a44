// Teacher-quadrature Euler and trajectory dumps: a variant of euler that evaluates the model on a
// chosen subset (the nodes) of a fine sigma grid (the teacher grid, the run's schedule) and
// integrates between nodes with weights that combine up to four node velocities, so that few
// model calls approximate Euler integration over the whole grid. It can also dump the trajectory
// (latents and velocities at every node, and the final latent) as raw little-endian float32
// files, but only below the directory the operator names in the environment variable
// TAVRIN_TRAJECTORY_DIR when starting the server; a request names a directory inside it.
#pragma once

#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "core/base/util.h"
#include "runtime/sampler.h"

namespace tavrin::sampler {

inline constexpr const char* kTrajectoryDirEnv = "TAVRIN_TRAJECTORY_DIR";

struct TeacherQuadratureConfig {
    std::vector<int> nodes;  // indices into the teacher grid; node k stands for sigmas[k]
    bool has_nodes = false;  // tq_nodes given (even an empty list)
    int prefix = 0;          // the first `prefix` nodes are plain Euler steps of the grid
    int order = 3;           // at most this many velocities per node, 1..4
    int start = 1;           // the first evaluation whose velocity later nodes may reuse
};

struct TeacherStep {
    int from = 0;              // the node's grid index
    int to = 0;                // the next node's grid index, or the grid's step count
    std::vector<int> sources;  // evaluations (positions in the node list), newest first
    std::vector<float> weights;
};

// Keys tq_nodes ("0:2:4"), tq_prefix, tq_order, tq_start and tq_capture of the run's arguments.
// A value that does not parse is skipped with a warning (the previous value stays).
void read_teacher_quadrature_args(const KeyValueArgs& args, TeacherQuadratureConfig* config, std::string* capture);

// "0:2:4" -> 0 2 4; empty pieces are skipped. False with "invalid teacher node '<piece>'" in
// *error for a piece that is not a whole base-10 int.
bool parse_teacher_nodes(const std::string& text, std::vector<int>* nodes, std::string* error);

// Validates the nodes against the grid (which must end at sigma 0) and builds the quadrature
// weights: each is the left-point sum over the teacher steps of a node of the Lagrange basis
// polynomial of its source, in double. False with the first violated rule in *error.
bool build_teacher_plan(const std::vector<float>& sigmas, const TeacherQuadratureConfig& config,
                        std::vector<TeacherStep>* plan, std::string* error);

// The directory a request's tq_capture names inside the operator's trajectory directory, created
// when missing, as a canonical path without a trailing separator. Empty, with a warning, when
// dumps are off (no TAVRIN_TRAJECTORY_DIR) or the name is absolute, climbs out with "..", or
// resolves (through links) to a place outside it.
std::string resolve_trajectory_capture_dir(const std::string& requested);

// Writes the elements as consecutive little-endian float32 values, no header; never follows a
// link at `path`. False with "cannot write <path>" or "short write <path>" logged.
bool write_raw_f32(const std::string& path, const Tensor<float>& t);

// Runs the plan over the grid. capture_dir (from resolve_trajectory_capture_dir, empty for none)
// receives "/x%03d.f32" and "/v%03d.f32" per node (the node's grid index) and "/x_final.f32".
// Empty result on a failed evaluation, an invalid plan or a failed write (logged).
Tensor<float> sample_euler_teacher_quadrature(const DenoiseCallback& denoise, Tensor<float> x,
                                              const std::vector<float>& sigmas, const TeacherQuadratureConfig& config,
                                              const std::string& capture_dir);

}  // namespace tavrin::sampler
