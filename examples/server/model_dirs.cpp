// The LoRA and upscaler directory lists: a full rescan on each refresh, swapped in whole under the
// list's mutex; upscaler probes are reused for files whose path, size and write time are unchanged.
#include <algorithm>
#include <cctype>
#include <system_error>

#include "server/runtime.h"

namespace fs = std::filesystem;

// Builds two in-memory lists of model files found on disk and looks LoRA files up in one of them.
// Both refresh functions take their directory from the runtime's parameters, filter entries by
// file type and extension, and fill a local vector without holding the mutex. A scan that fails
// leaves the old list in place, while a missing directory empties it. A request uses
// make_lora_resolver, which rescans once and returns a callback that searches the list under its
// mutex. Extensions are lower-cased before the comparison, so "A.GGUF" passes.
bool is_lora_model_file(const fs::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return extension == ".gguf" || extension == ".pt" || extension == ".pth" || extension == ".safetensors";
}

namespace {

// Directory status as the scans need it: the error code is set only when the query itself failed.
enum class DirState { MISSING, NOT_A_DIRECTORY, DIRECTORY, ERROR };

// The type is tested before the error code because status() can set the code for a path that does
// not exist. Clearing it matters: the callers test the same code after the scan and would
// otherwise warn and keep a stale list.
DirState directory_state(const fs::path& dir, std::error_code& ec) {
    const fs::file_status status = fs::status(dir, ec);
    if (status.type() == fs::file_type::not_found) {
        ec.clear();
        return DirState::MISSING;
    }
    if (ec) {
        return DirState::ERROR;
    }
    return status.type() == fs::file_type::directory ? DirState::DIRECTORY : DirState::NOT_A_DIRECTORY;
}

// The error code is local, so an entry that cannot be queried is skipped and does not end the
// caller's scan.
bool is_regular_model_file(const fs::directory_entry& entry) {
    std::error_code ec;
    const bool regular = entry.is_regular_file(ec);  // follows symbolic links
    return !ec && regular && is_lora_model_file(entry.path());
}

}  // namespace

void refresh_lora_cache(ServerRuntime& runtime) {
    const std::string& configured = runtime.ctx_params->lora_model_dir;
    if (configured.empty()) {
        std::lock_guard<std::mutex> lock(*runtime.lora_mutex);
        runtime.lora_cache->clear();
        return;
    }
    std::vector<LoraCacheEntry> entries;
    std::error_code ec;
    try {
        const fs::path dir(configured);
        const DirState state = directory_state(dir, ec);
        if (state == DirState::DIRECTORY) {
            fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
            // increment(ec) replaces a range-based for, whose increment would throw. An error ends
            // the loop and is reported below, so a partial list is not swapped in.
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!is_regular_model_file(*it)) {
                    continue;
                }
                // The path relative to the directory is the key that get_lora_full_path compares:
                // "loras/style/a.gguf" under "loras" becomes "style/a.gguf". Separators are
                // unified so that the key reads the same on Windows.
                std::string relative = it->path().lexically_relative(dir).string();
                std::replace(relative.begin(), relative.end(), '\\', '/');
                entries.push_back({it->path().stem().string(), relative, it->path().string()});
            }
        }
    } catch (const std::exception& e) {
        FE_LOG_WARN("error while scanning lora directory '%s': %s", configured.c_str(), e.what());
        return;
    }
    if (ec) {
        FE_LOG_WARN("error while scanning lora directory '%s': %s", configured.c_str(), ec.message().c_str());
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const LoraCacheEntry& a, const LoraCacheEntry& b) { return a.path < b.path; });
    std::lock_guard<std::mutex> lock(*runtime.lora_mutex);
    // The lock is declared after the vector, so it is released first and the old entries are
    // destroyed outside the mutex.
    runtime.lora_cache->swap(entries);
}

std::string get_lora_full_path(ServerRuntime& runtime, const std::string& name) {
    std::lock_guard<std::mutex> lock(*runtime.lora_mutex);
    // Matches the relative path with its extension, not the stem in name. An unknown name gives an
    // empty string.
    for (const LoraCacheEntry& entry : *runtime.lora_cache) {
        if (entry.path == name) {
            return entry.full_path;
        }
    }
    return {};
}

LoraResolver make_lora_resolver(ServerRuntime& runtime) {
    refresh_lora_cache(runtime);
    ServerRuntime* rt = &runtime;
    // The callback keeps a pointer, so the runtime must outlive it.
    return [rt](const std::string& name) { return get_lora_full_path(*rt, name); };
}

void refresh_upscaler_cache(ServerRuntime& runtime) {
    // Copied so that probing model files below does not block readers of the list.
    std::vector<UpscalerCacheEntry> previous;
    {
        std::lock_guard<std::mutex> lock(*runtime.upscaler_mutex);
        previous = *runtime.upscaler_cache;
    }
    const std::string& configured = runtime.ctx_params->hires_upscalers_dir;
    std::vector<UpscalerCacheEntry> entries;
    std::error_code ec;
    try {
        const fs::path dir(configured);
        const DirState state = directory_state(dir, ec);
        if (state == DirState::DIRECTORY) {
            fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
                if (!is_regular_model_file(*it)) {
                    continue;
                }
                UpscalerCacheEntry entry;
                entry.name = it->path().stem().string();
                entry.file_name = it->path().filename().string();
                std::error_code path_ec;
                const fs::path absolute = fs::absolute(it->path(), path_ec);
                // An absolute, normalized path keeps the reuse key independent of how the
                // directory was spelled.
                entry.model_path = path_ec ? it->path().string() : absolute.lexically_normal().string();
                std::error_code size_ec;
                entry.file_size = fs::file_size(it->path(), size_ec);
                if (size_ec) {
                    continue;
                }
                std::error_code time_ec;
                entry.last_write_time = fs::last_write_time(it->path(), time_ec);
                // An unreadable write time rules out a match, so such a file is probed again on
                // each refresh.
                const auto same = std::find_if(previous.begin(), previous.end(), [&](const UpscalerCacheEntry& p) {
                    return p.model_path == entry.model_path && p.file_size == entry.file_size && !time_ec &&
                           p.last_write_time == entry.last_write_time;
                });
                entry.model_scale =
                    same != previous.end() ? same->model_scale : get_upscaler_model_scale(entry.model_path.c_str());
                // A file whose probe gave less than 1 is still listed, without a model name, and
                // its result is reused too. A scale of 4 gives "ESRGAN_4x".
                if (entry.model_scale >= 1) {
                    entry.scale = entry.model_scale;
                    entry.model_name = "ESRGAN_" + std::to_string(entry.model_scale) + "x";
                }
                entries.push_back(std::move(entry));
            }
        }
    } catch (const std::exception& e) {
        FE_LOG_WARN("error while scanning upscalers directory '%s': %s", configured.c_str(), e.what());
        return;
    }
    if (ec) {
        FE_LOG_WARN("error while scanning upscalers directory '%s': %s", configured.c_str(), ec.message().c_str());
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const UpscalerCacheEntry& a, const UpscalerCacheEntry& b) { return a.name < b.name; });
    std::lock_guard<std::mutex> lock(*runtime.upscaler_mutex);
    runtime.upscaler_cache->swap(entries);
}
