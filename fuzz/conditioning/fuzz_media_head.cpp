// The media-head reader on arbitrary manifest bytes, for the MOSS-Image and the Qwen Image 2.1
// profile, beside a rows file of three and of six zero rows (the seeds' counts): every count and
// offset comes from the manifest, so none may read past a file, allocate beyond the rows file's size
// or end in anything but a result or an exception.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "conditioning/media_head_rows.h"

namespace {

bool write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char dir[] = "/tmp/tavrin_fuzz_media_head_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 0;
    }
    const std::string manifest = std::string(dir) + "/manifest.json", rows = std::string(dir) + "/rows.f32";
    if (write_file(manifest, data, size)) {
        for (int n : {3, 6}) {
            const std::vector<float> zeros((size_t)n * 4096, 0.0f);
            write_file(rows, zeros.data(), zeros.size() * sizeof(float));
            for (const auto* profile : {&tavrin::media_head::moss_media_head_profile(),
                                        &tavrin::media_head::qwen_image_2_1_media_head_profile()}) {
                try {
                    const tavrin::media_head::MediaHeadRows r =
                        tavrin::media_head::read_media_head_rows(manifest, "a red fox", "positive", *profile);
                    if (r.condition.c_crossattn.numel() != (int64_t)n * 4096) {
                        std::abort();  // rows that are not the file's
                    }
                } catch (const std::exception&) {
                }
            }
        }
    }
    std::remove(manifest.c_str());
    std::remove(rows.c_str());
    rmdir(dir);
    return 0;
}
