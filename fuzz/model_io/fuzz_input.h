// Shared by the fuzz targets: readers that take a path get the input through a file of this
// process, in a private temporary folder removed at exit; ggml's own log lines are silenced.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ggml.h"

namespace fuzz {

inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / ("tavrin-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return d;
    }();
    return dir;
}

// Writes the input to `name` in the scratch folder and returns the file's path.
inline std::string input_file(const uint8_t* data, size_t size, const std::string& name) {
    const std::string path = (scratch_dir() / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

inline void quiet_ggml() {
    ggml_log_set([](enum ggml_log_level, const char*, void*) {}, nullptr);
}

}  // namespace fuzz
