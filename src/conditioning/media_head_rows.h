// Media-head rows: conditioning rows computed outside this process (a media head runs the model's
// text encoder over the rendered prompt and writes the rows this system's conditioner would feed the
// diffusion network), with a JSON manifest ("quorla.media-head-native-rows.v1") that binds them to
// one request, one side (positive or negative) and one model. Two models take them: MOSS-Image and
// Qwen Image 2.1, whose rows serve only the text rows of a sequence with spliced reference images
// (the manifest's "layout" object says where each reference sits).
//
// The files are outside bytes: the manifest must be a regular file of at most
// kMaxMediaHeadManifestBytes, of at most kMaxMediaHeadManifestValues JSON values (counted first,
// without building a document) and valid JSON (a parse failure names the file, never the bytes read);
// every integer is read strictly (a fraction, a huge or a negative value where none belongs is
// refused with the rule's message; integral values written as 4096.0 count, as numbers compare by
// value); the rows are "rows.f32" beside the manifest (the manifest's "file" is compared, never
// used as a path), a regular file of exactly N x 16384 bytes read once after that check, with N at
// most kMaxMediaHeadRows, and every value finite (the values checked are the values stored: each
// chunk is checked in a private buffer before it is copied to its place). Each refusal is a
// std::runtime_error whose text is a fixed message followed by the manifest path (or the rows
// path); the JSON library's own errors (a missing key, a container of the wrong kind) pass through.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/condition.h"

namespace tavrin::media_head {

// The largest row count read (4 GiB of rows): a bound on the allocation a manifest can ask for.
inline constexpr int64_t kMaxMediaHeadRows = int64_t{1} << 18;
// The largest manifest read; the row map of kMaxMediaHeadRows rows fits many times over.
inline constexpr int64_t kMaxMediaHeadManifestBytes = int64_t{64} << 20;
// The most JSON values a manifest holds (every number, string, array and object counts): the row
// map of kMaxMediaHeadRows rows and room for the rest, a few thousand spliced references.
inline constexpr int64_t kMaxMediaHeadManifestValues = kMaxMediaHeadRows + (int64_t{1} << 16);
inline constexpr int64_t kMediaHeadWidth = 4096;
// The rows are read on media_head_read_threads() threads: kMediaHeadReadThreads, or the cores the
// process may run on when fewer. Reading from the page cache is bound by memory bandwidth, which a
// few cores already use to the full.
inline constexpr int kMediaHeadReadThreads = 4;
int media_head_read_threads();
// Row arrays given back after a request (recycle_media_head_rows) are kept for later reads up to
// this many bytes in all, so a server reading rows per request pays for fresh memory only on the
// first request of a size: two sides of 512 MiB fit.
inline constexpr size_t kMaxPooledMediaHeadRowBytes = size_t{1} << 30;

struct MediaHeadProfile {
    std::string target;
    std::string tap;
    std::string template_name;
    bool post_final_norm = false;
    bool layout = false;  // the "layout" object, the reader capture and the spliced-reference rules
};

const MediaHeadProfile& moss_media_head_profile();
const MediaHeadProfile& qwen_image_2_1_media_head_profile();

struct MediaHeadReferenceIdentity {
    int64_t bytes = 0;  // byte size of the reference image file
    std::string role;   // "reference" or "source"
};

struct MediaHeadSplice {
    int64_t index = 0;
    std::string role;
    int64_t bytes = 0;
    int64_t rows = 0;
    int64_t merged_height = 0;
    int64_t merged_width = 0;
    int64_t first_row = 0;
    int64_t byte_start = 0;
    int64_t byte_end = 0;
    int64_t first_output_row = 0;
};

struct MediaHeadLayout {
    std::string render;  // the text the system's own Qwen Image 2.1 conditioner tokenizes
    std::string conditioning;
    int64_t visual_rows = 0;
    std::vector<MediaHeadSplice> splices;
    std::vector<int64_t> text_runs;
    std::vector<std::pair<int64_t, int64_t>> image_grids;  // merged height, merged width
    std::vector<MediaHeadReferenceIdentity> references;
};

struct MediaHeadRows {
    // c_crossattn [4096, N]; for a layout profile also image_layout (text runs, merged grids).
    TavrinCondition condition;
    std::string request_id;
    std::string answers;  // the positive request's id, on the negative side
    std::vector<MediaHeadReferenceIdentity> references;

    MediaHeadRows() = default;
    MediaHeadRows(MediaHeadRows&&) = default;
    MediaHeadRows& operator=(MediaHeadRows&&) = default;
    MediaHeadRows(const MediaHeadRows&) = default;
    MediaHeadRows& operator=(const MediaHeadRows&) = default;
    // Rows still held (not moved out) go back to the pool of row arrays.
    ~MediaHeadRows();
};

// Gives a tensor's storage back to the pool of row arrays that read_media_head_rows reads into
// (bounded by kMaxPooledMediaHeadRowBytes). The tensor is left empty. A later read overwrites every
// element of a reused array before it hands it out, or fails and hands out nothing.
void recycle_media_head_rows(tavrin::Tensor<float>&& rows);
// The bytes the pool holds now, and its release (the pool's memory goes back to the system).
size_t pooled_media_head_row_bytes();
void release_pooled_media_head_rows();

// The MOSS-Image render of a prompt: the user turn and the assistant turn opened for thinking.
std::string moss_media_head_render(const std::string& prompt);

// Reads and checks one manifest and its rows for one side ("positive" or "negative") of a request
// whose prompt on that side is `prompt`. Throws as the header says.
MediaHeadRows read_media_head_rows(const std::string& manifest_path, const std::string& prompt,
                                   const std::string& polarity, const MediaHeadProfile& profile);

// The Qwen Image 2.1 layout of a parsed manifest (its "prompt" and "teacher" objects, N served rows)
// against its other numbers and the render rules, and the render. Throws with the layout messages.
MediaHeadLayout check_media_head_layout(const nlohmann::json& manifest, const nlohmann::json& prompt,
                                        const nlohmann::json& teacher, int64_t rows, const std::string& path);

}  // namespace tavrin::media_head
