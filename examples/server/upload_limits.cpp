/*
 * Measures the images of a generation request at two stages of its life. While the request is
 * still JSON, admit_request_images turns each text value back into encoded bytes and passes them
 * to one UploadBudget, which reads only the width and height and keeps a running pixel total. Once
 * the images are decoded into a generation record, request_image_bytes sums what they occupy and
 * release_request_images gives that memory back. The first refusal ends the admission with its
 * reason in `error`.
 */
#include "server/upload_limits.h"

#include <malloc.h>

#include "common/image_probe.h"

using json = nlohmann::json;

UploadBudget::Verdict UploadBudget::admit(const std::string& what, const std::string& bytes, std::string& error) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (!probe_image_size(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), width, height)) {
        error = what + " is not a PNG or JPEG image";
        return Verdict::not_png_or_jpeg;
    }
    // Widened before multiplying: in 32 bits, 65536x65536 would wrap to 0 and pass. A 4096x4096
    // image is exactly 16777216 pixels and is accepted; 4096x4097 is not.
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels > kMaxUploadPixels) {
        error = what + " has " + std::to_string(width) + "x" + std::to_string(height) + " pixels; at most " +
                std::to_string(kMaxUploadPixels) + " (" + std::to_string(kMaxImageSide) + "x" +
                std::to_string(kMaxImageSide) + ") are accepted";
        return Verdict::too_large;
    }
    // The sum is not rolled back on refusal, so a budget serves one request and is dropped after a
    // failure. Four 4096x4096 images reach 67108864 and still pass; one more pixel does not.
    total_ += pixels;
    if (total_ > kMaxRequestUploadPixels) {
        error = "the images of one request may have at most " + std::to_string(kMaxRequestUploadPixels) +
                " pixels together; " + what + " brings them to " + std::to_string(total_);
        return Verdict::too_large;
    }
    return Verdict::ok;
}

std::string too_many_ref_images(const std::string& key, size_t count) {
    if (count <= kMaxRefImages) {
        return {};
    }
    return key + " holds " + std::to_string(count) + " images; at most " + std::to_string(kMaxRefImages) +
           " reference images are accepted";
}

bool admit_request_images(const json& body, std::string& error) {
    if (!body.is_object()) {
        return true;
    }
    UploadBudget budget;
    auto admit_text = [&](const std::string& what, const json& value) {
        if (!value.is_string()) {
            return true;  // the request reader refuses it with its own message
        }
        const std::string& text = value.get_ref<const std::string&>();
        // Base64 has no comma, so the first one ends a data URL's prefix:
        // "data:image/png;base64,AAAA" leaves "AAAA", and plain base64 is taken whole.
        const size_t comma = text.find(',');
        std::vector<uint8_t> bytes;
        if (!decode_base64(comma == std::string::npos ? text : text.substr(comma + 1), bytes) || bytes.empty()) {
            error = what + " is not valid base64";
            return false;
        }
        return budget.admit(what, std::string(bytes.begin(), bytes.end()), error) == UploadBudget::Verdict::ok;
    };
    for (const char* key : {"init_image", "end_image", "mask_image", "control_image", "ip_adapter_image"}) {
        const auto it = body.find(key);
        if (it != body.end() && !admit_text(key, *it)) {
            return false;
        }
    }
    for (const char* key : {"ref_images", "control_frames"}) {
        const auto it = body.find(key);
        if (it == body.end() || !it->is_array()) {
            continue;
        }
        // The count is checked before any list entry is decoded. Control frames have no count
        // limit here and draw only on the shared pixel total.
        if (std::string(key) == "ref_images") {
            error = too_many_ref_images(key, it->size());
            if (!error.empty()) {
                return false;
            }
        }
        for (size_t i = 0; i < it->size(); ++i) {
            if (!admit_text(std::string(key) + "[" + std::to_string(i) + "]", (*it)[i])) {
                return false;
            }
        }
    }
    return true;
}

namespace {

uint64_t image_bytes(const TavrinImageOwner& image) {
    // One byte per channel: a 4096x4096 RGB image counts 50331648. An image without data counts 0
    // whatever its dimensions say.
    const tavrin_image_t& v = image.get();
    return v.data == nullptr ? 0 : uint64_t(v.width) * v.height * v.channel;
}

}  // namespace

uint64_t request_image_bytes(const TavrinGenerationParams& p) {
    uint64_t bytes = image_bytes(p.init_image) + image_bytes(p.end_image) + image_bytes(p.mask_image) +
                     image_bytes(p.control_image) + image_bytes(p.ip_adapter_image);
    for (const auto* list : {&p.ref_images, &p.pm_id_images, &p.control_frames}) {
        for (const TavrinImageOwner& image : *list) {
            bytes += image_bytes(image);
        }
    }
    for (const auto& video : p.ref_videos) {
        for (const TavrinImageOwner& frame : video) {
            bytes += image_bytes(frame);
        }
    }
    return bytes;
}

void release_request_images(TavrinGenerationParams& p) {
    for (TavrinImageOwner* image :
         {&p.init_image, &p.end_image, &p.mask_image, &p.control_image, &p.ip_adapter_image}) {
        image->reset();
    }
    // Swapping with an empty temporary frees the vector's storage too, which clear() would keep.
    // The view lists hold raw image structs, so they are emptied together with the owners.
    std::vector<TavrinImageOwner>().swap(p.ref_images);
    std::vector<TavrinImageOwner>().swap(p.pm_id_images);
    std::vector<TavrinImageOwner>().swap(p.control_frames);
    std::vector<std::vector<TavrinImageOwner>>().swap(p.ref_videos);
    std::vector<tavrin_image_t>().swap(p.ref_image_views);
    std::vector<tavrin_image_t>().swap(p.pm_id_image_views);
    std::vector<tavrin_image_t>().swap(p.control_frame_views);
    std::vector<std::vector<tavrin_image_t>>().swap(p.ref_video_frame_views);
    std::vector<tavrin_video_t>().swap(p.ref_video_views);
    malloc_trim(0);  // large freed pixel buffers otherwise stay with the process
}
