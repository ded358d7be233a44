// What the slow model tests share: the Python that makes their models and references at test time,
// the fixture scripts it runs, and the tensors those write.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "core/tensor/tensor.h"
#include "model_io/model_loader.h"

namespace test {

// The Python of the references: TAVRIN_PYTHON from the environment, else the configured one; empty
// (with the reason in `why`) where it cannot import `modules` ("torch, diffusers").
inline std::string reference_python(const std::string& modules, std::string* why) {
    const char* env = std::getenv("TAVRIN_PYTHON");
    const std::string python = env != nullptr ? env : TAVRIN_PYTHON;
    if (std::system((python + " -c 'import " + modules + "' 2>/dev/null").c_str()) != 0) {
        *why = python + " cannot import " + modules + " (set TAVRIN_PYTHON)";
        return "";
    }
    return python;
}

// Runs a fixture script of the source tree ("tools/fixtures/....py") with its arguments; true where
// it succeeded.
inline bool run_reference_script(const std::string& python, const std::string& script, const std::string& args) {
    const std::string command = python + " " + std::string(TAVRIN_SOURCE_DIR) + "/" + script + " " + args;
    return std::system(command.c_str()) == 0;
}

// A tensor of a reference file as a host tensor of `rank` dimensions (the file's first four, then
// extents of 1).
inline tavrin::Tensor<float> read_reference(ModelLoader& loader, const std::string& name, int rank = 5) {
    std::vector<float> values;
    EXPECT_TRUE(loader.load_float_tensor(name, values)) << name;
    const TensorStorage& ts = loader.catalog().at(name);
    tavrin::Shape shape;
    for (int i = 0; i < rank; ++i) {
        shape.push_back(i < 4 ? ts.ne[i] : 1);
    }
    return tavrin::Tensor<float>(shape, std::move(values));
}

}  // namespace test
