#include "model_io/model_loader.h"

#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "core/mmap_file.h"
#include "tavrin.h"

namespace fs = std::filesystem;

ModelLoader::ModelLoader() : n_threads(tavrin_get_num_physical_cores()) {}

void ModelLoader::set_n_threads(int n) {
    n_threads = n > 0 ? n : tavrin_get_num_physical_cores();
    LOG_VERBOSE("using %d threads for model loading", n_threads);
}

uint64_t ModelLoader::add_file_path(const std::string& path) {
    for (size_t i = 0; i < file_paths.size(); ++i) {
        if (file_paths[i] == path) {
            return i;
        }
    }
    invalidate_file_data();
    file_paths.push_back(path);
    return file_paths.size() - 1;
}

void ModelLoader::add_tensor_storage(const TensorStorage& ts) {
    if (!catalog.insert({ts.name, ts}).second) {
        throw std::runtime_error("duplicate tensor in model source: " + ts.name);
    }
}

bool ModelLoader::read_file_stamp(const std::string& path, FileStamp& stamp) {
    stamp.path = path;
    stamp.size = 0;
    std::error_code ec;
    stamp.last_write_time = fs::last_write_time(path, ec);
    if (!ec) {
        const fs::file_status status = fs::status(path, ec);
        if (!ec && fs::is_regular_file(status)) {
            stamp.size = fs::file_size(path, ec);
        }
    }
    if (ec) {
        LOG_ERROR("cannot inspect model source '%s': %s", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool ModelLoader::file_unchanged(const FileStamp& stamp) {
    std::error_code ec;
    if (!fs::exists(stamp.path, ec) || ec) {
        return false;
    }
    FileStamp now;
    return read_file_stamp(stamp.path, now) && now.size == stamp.size && now.last_write_time == stamp.last_write_time;
}

void ModelLoader::invalidate_file_data() {
    file_data.clear();
    file_data_valid = false;
}
