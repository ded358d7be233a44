// What one request may upload, checked from the image headers before any image is decoded: each
// image at most as many pixels as the largest generation the server accepts, all images of a request
// together at most four such images, and at most kMaxRefImages reference images. Only PNG and JPEG
// uploads are accepted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/runtime.h"

constexpr uint64_t kMaxUploadPixels = uint64_t(kMaxImageSide) * kMaxImageSide;
constexpr uint64_t kMaxRequestUploadPixels = 4 * kMaxUploadPixels;
constexpr size_t kMaxRefImages = 8;

class UploadBudget {
public:
    enum class Verdict { ok, not_png_or_jpeg, too_large };
    // Admits one encoded image (`what` names it in the reason); otherwise the reason is in `error`:
    // not a PNG or JPEG image, more than kMaxUploadPixels, or the request past kMaxRequestUploadPixels.
    Verdict admit(const std::string& what, const std::string& bytes, std::string& error);

private:
    uint64_t total_ = 0;
};

// The reason when a request holds more reference images than kMaxRefImages, else empty.
std::string too_many_ref_images(const std::string& key, size_t count);

// Admits every image of a generation request's JSON (the single-image keys and the ref_images and
// control_frames lists; base64 text or data URLs) before the request is read: false with the reason.
// Values of other types are left to the request reader.
bool admit_request_images(const nlohmann::json& body, std::string& error);

// Decoded pixel bytes a generation record holds (what a queued job keeps until it ends).
uint64_t request_image_bytes(const TavrinGenerationParams& params);
// Frees every decoded image a generation record holds and returns freed memory to the system.
void release_request_images(TavrinGenerationParams& params);
