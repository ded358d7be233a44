/*
 * Reads a JSON manifest and the float rows beside it, and hands them out as one condition only
 * when all the numbers agree. Control runs from the cheap to the costly: the manifest is sized,
 * counted and parsed, its fields are checked against the caller's prompt and profile, and only
 * then is the row file read. A profile with a layout also has its render rebuilt from the stated
 * image slots, and the text runs and visual rows found there feed the later checks. Row arrays
 * come from one shared pool and return to it when a read fails or a result is destroyed.
 */
#include "conditioning/media_head_rows.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/base/files.h"
#include "core/base/float_read.h"
#include "core/base/json_limits.h"

namespace tavrin::media_head {

namespace {

using nlohmann::json;

constexpr const char* kSchema = "quorla.media-head-native-rows.v1";
// The row count is multiplied by 4096 x 4 = 2^14 to get a byte size. With this bound the largest
// product is 2^63 - 2^14, which still fits a signed 64-bit integer, so the multiplication may come
// before the check against kMaxMediaHeadRows.
constexpr int64_t kMaxStatedRows = (int64_t{1} << 49) - 1;
constexpr int64_t kMaxCount = int64_t{1} << 62;  // row counts and indices beyond any real sequence
constexpr int kMaxJsonDepth = 64;
// 13 bytes, written once per image row in the render. Both the byte offsets and the text are
// derived from this string, so they change together.
constexpr const char* kImagePad = "<|image_pad|>";

// Messages end with their own separator, since the path is appended directly. As the function
// never returns, callers use a value right after the check that would have refused it.
[[noreturn]] void reject(const std::string& message, const std::string& path) {
    throw std::runtime_error(message + path);
}

// The value of an integral JSON number within [lo, hi]: integers as they are, floats only when
// whole (4096.0); nothing for fractions, values out of range and other kinds.
std::optional<int64_t> integral(const json& j, int64_t lo, int64_t hi) {
    int64_t v = 0;
    // The library also answers true to is_number_integer for unsigned values, so the unsigned kind
    // has to be tested first; otherwise a value above INT64_MAX would be converted before its size
    // was seen.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > (uint64_t)INT64_MAX) {
            return std::nullopt;
        }
        v = (int64_t)u;
    } else if (j.is_number_integer()) {
        v = j.get<int64_t>();
    } else if (j.is_number_float()) {
        const double d = j.get<double>();
        if (!std::isfinite(d) || d != std::floor(d) || d < (double)lo || d > (double)hi) {
            return std::nullopt;
        }
        v = (int64_t)d;
    } else {
        return std::nullopt;
    }
    // The integer branches have had no range check yet; a float was already compared before its
    // conversion.
    if (v < lo || v > hi) {
        return std::nullopt;
    }
    return v;
}

// An integral number in range, else the rule's message.
int64_t integer_or(const json& j, int64_t lo, int64_t hi, const char* message, const std::string& path) {
    const std::optional<int64_t> v = integral(j, lo, hi);
    if (!v.has_value()) {
        reject(message, path);
    }
    return *v;
}

// The layout's strict read: the key must exist and hold a JSON integer (no float form).
int64_t strict_integer(const json& object, const char* key, const std::string& path) {
    const auto it = object.is_object() ? object.find(key) : object.end();
    // Negative integers pass here, because only the kind and the 64-bit fit are tested. Each
    // caller applies its own range or compares the value with one already checked.
    if (!object.is_object() || it == object.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > (uint64_t)INT64_MAX)) {
        reject(std::string("media-head ") + key + " is not an integer: ", path);
    }
    return it->get<int64_t>();
}

// a + b for counts at most INT64_MAX, held at INT64_MAX where the sum would pass it: a saturated
// sum never equals a count in range, so the comparisons below refuse it as they refuse any other.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

// The directory part of a path, with its separator; "" for a bare name.
std::string directory_of(const std::string& path) {
    // For example "a/b/m.json" gives "a/b/", and "m.json" gives "", so a file name appended to it
    // resolves against the working directory.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A descriptor closed on every path. Files are opened without blocking and then checked to be
// regular files, so a FIFO or a device named by a manifest is refused, never waited on.
class Fd {
public:
    // A failed open (-1) may be held as well: the destructor skips it, and callers test get()
    // afterwards.
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Counts the values of a JSON document without building it, stopping at the first past
// kMaxMediaHeadManifestValues or nested past kMaxJsonDepth: a manifest of a few megabytes of tiny
// objects would otherwise become a document many times its size before any rule is checked.
class ValueCount : public nlohmann::json_sax<json> {
public:
    // Tells the two ways of stopping apart. The parser returns false both for bad JSON and for a
    // callback that says stop; this flag is set only by the value limit, so nesting that is too
    // deep is reported as invalid JSON.
    bool over = false;

    // Returning false from a callback ends the parse at once. Scalars, objects and arrays each
    // count one, and keys count nothing: {"a":[1,2]} is four values.
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return value() && deeper(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return shallower(); }
    bool start_array(std::size_t) override { return value() && deeper(); }
    bool end_array() override { return shallower(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value() {
        over = over || ++values_ > kMaxMediaHeadManifestValues;
        return !over;
    }
    // Level 64 is accepted and level 65 stops the parse.
    bool deeper() { return ++depth_ <= kMaxJsonDepth; }
    bool shallower() {
        --depth_;
        return true;
    }
    int64_t values_ = 0;
    int depth_ = 0;
};

// Goes over the file twice: a streaming count that keeps no document, then a read into memory that
// is checked for depth and parsed. The count must come first, as it bounds what the parse may
// build.
json read_manifest(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // The type and size are taken from the open descriptor, not from the path, so they describe
    // the very file that is read below even if the path is replaced.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reject("cannot open media-head manifest: ", path);
    }
    if (st.st_size > kMaxMediaHeadManifestBytes) {
        reject("media-head manifest is larger than " + std::to_string(kMaxMediaHeadManifestBytes >> 20) + " MiB: ",
               path);
    }
    {
        // The count streams the file through its own descriptor (the text below is read from the
        // one checked), holding no more than a token at a time.
        const int copy = ::dup(fd.get());
        // On success the stream owns the duplicate and fclose closes it; on failure it is still
        // ours to close. The duplicate leaves the original descriptor open for the second read.
        std::FILE* stream = copy >= 0 ? ::fdopen(copy, "rb") : nullptr;
        if (stream == nullptr) {
            if (copy >= 0) {
                ::close(copy);
            }
            reject("cannot open media-head manifest: ", path);
        }
        ValueCount count;
        const bool parsed = json::sax_parse(stream, &count);
        // Closed before the refusals below, which throw and would otherwise leak the stream.
        std::fclose(stream);
        // Must be asked before the parse result, because passing the limit also makes the parse
        // return false and would be reported as invalid JSON.
        if (count.over) {
            reject(
                "media-head manifest holds more than " + std::to_string(kMaxMediaHeadManifestValues) + " JSON values: ",
                path);
        }
        if (!parsed) {
            reject("media-head manifest is not valid JSON: ", path);
        }
    }
    std::string text((size_t)st.st_size, '\0');
    // A duplicated descriptor shares its file offset, so the count has moved it. Reading from the
    // explicit offset 0 makes that irrelevant.
    if (!pread_exactly(fd.get(), text.data(), text.size(), 0)) {
        reject("cannot open media-head manifest: ", path);
    }
    // The count read the file separately, so the depth is tested again on the bytes that are
    // really parsed.
    if (!json_nesting_within(text.data(), text.size(), kMaxJsonDepth)) {
        reject("media-head manifest is not valid JSON: ", path);
    }
    // With exceptions turned off a failure yields a discarded value, so the refusal carries the
    // path and not the library's message.
    json manifest = json::parse(text, nullptr, false);
    if (manifest.is_discarded()) {
        reject("media-head manifest is not valid JSON: ", path);
    }
    return manifest;
}

// One pool for the whole process, built at first use; the language makes that first construction
// thread-safe.
tavrin::FloatBufferPool& row_pool() {
    // Arrays under 1 MiB cost little to allocate afresh and are not kept.
    static tavrin::FloatBufferPool pool(kMaxPooledMediaHeadRowBytes, size_t{1} << 20);
    return pool;
}

// An array of the pool, given back on every path that does not hand it out.
class PooledRows {
public:
    explicit PooledRows(size_t n) : values_(row_pool().take(n, media_head_read_threads())) {}
    // After release() the vector is empty, so only an empty one is given back. When a read throws,
    // the full array returns to the pool here.
    ~PooledRows() { row_pool().give(std::move(values_)); }
    float* data() { return values_.data(); }
    std::vector<float> release() { return std::move(values_); }

private:
    std::vector<float> values_;
};

// The rows file, [4096, N] floats, after its size check; every value finite. The file is read
// through the descriptor the size was checked on, and a file that grew meanwhile is refused too.
std::vector<float> read_rows(const std::string& rows_path, int64_t bytes) {
    Fd fd(::open(rows_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reject("cannot open media-head rows: ", rows_path);
    }
    // Compared before an array is taken, so a file of the wrong size costs no memory.
    if ((int64_t)st.st_size != bytes) {
        reject("media-head row file has a different size: ", rows_path);
    }
    // Bytes become a count of floats: two rows are 32768 bytes, or 8192 values.
    PooledRows values((size_t)(bytes / (int64_t)sizeof(float)));
    switch (tavrin::read_finite_f32(fd.get(), values.data(), (size_t)(bytes / (int64_t)sizeof(float)),
                                    media_head_read_threads())) {
        case tavrin::F32ReadStatus::short_read:
            // No break is needed after a refusal, since reject does not return.
            reject("cannot read complete media-head rows: ", rows_path);
        case tavrin::F32ReadStatus::nonfinite:
            reject("media-head rows contain nonfinite values: ", rows_path);
        case tavrin::F32ReadStatus::ok:
            break;
    }
    char past_end = 0;
    // A read of one byte at the expected end succeeds only if the file now holds more than was
    // checked; at the end of the file it returns 0.
    if (::pread(fd.get(), &past_end, 1, (off_t)bytes) > 0) {
        reject("media-head row file has a different size: ", rows_path);
    }
    return values.release();
}

}  // namespace

// The affinity mask respects a process pinned to a few cores. If it can't be read, the hardware
// count is used, which may be 0 when unknown, and the clamp lifts that to 1. Two usable cores give
// 2 threads, sixty-four give 4.
int media_head_read_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores =
        ::sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : (int)std::thread::hardware_concurrency();
    return std::clamp(cores, 1, kMediaHeadReadThreads);
}

// A condition whose rows were moved out is empty and skipped. Whoever took the rows then has to
// recycle them if the pool is to see them again.
MediaHeadRows::~MediaHeadRows() {
    if (!condition.c_crossattn.empty()) {
        recycle_media_head_rows(std::move(condition.c_crossattn));
    }
}

void recycle_media_head_rows(tavrin::Tensor<float>&& rows) {
    std::vector<float> values = std::move(rows.values());
    // The storage has been moved out, so the tensor is replaced by a fresh one and keeps no shape
    // for data it no longer holds.
    rows = tavrin::Tensor<float>();
    row_pool().give(std::move(values));
}

size_t pooled_media_head_row_bytes() {
    return row_pool().pooled_bytes();
}

void release_pooled_media_head_rows() {
    row_pool().clear();
}

// Without a layout, the rows must be one unbroken stretch starting right after the dropped ones,
// and the slot, text run and reader checks are skipped.
const MediaHeadProfile& moss_media_head_profile() {
    static const MediaHeadProfile p{"moss_qwen35_9b_last", "post-final-norm", "moss_image_thinking", true, false};
    return p;
}

// With a layout, the served rows have gaps where the reference images sit, and the whole layout
// check applies.
const MediaHeadProfile& qwen_image_2_1_media_head_profile() {
    static const MediaHeadProfile p{"qwen_image21_qwen3vl8b_block36", "block36-post-mlp-pre-final-norm",
                                    "qwen_image21_conditioner_prefill", false, true};
    return p;
}

// The prompt is inserted byte for byte. An empty one stays empty here, unlike in the layout
// render, which puts a space in its place.
std::string moss_media_head_render(const std::string& prompt) {
    return "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n";
}

// Works in an order the later steps rely on: the slots give the render and the splices, the text
// runs then fix the row at which each splice must begin, and last the reader and captured images
// are matched to the splices. It does not look at the row map; the caller compares that with the
// runs returned here.
MediaHeadLayout check_media_head_layout(const json& manifest, const json& prompt, const json& teacher, int64_t n,
                                        const std::string& path) {
    MediaHeadLayout out;
    const json& layout = manifest.at("layout");
    const int64_t d = strict_integer(teacher, "droppedRows", path);
    const int64_t v = strict_integer(layout, "visualRows", path);
    // The row accounting refuses these later with the same message; bounded here, every sum of
    // rows below stays far inside 64 bits.
    if (d < 0 || d > kMaxCount || v < 0 || v > kMaxCount) {
        reject("media-head row count does not match the served teacher grid: ", path);
    }
    out.visual_rows = v;
    if (strict_integer(layout, "teacherRows", path) != strict_integer(teacher, "rows", path) ||
        strict_integer(layout, "droppedRows", path) != d ||
        strict_integer(layout, "paddedRows", path) != strict_integer(teacher, "paddedRows", path) ||
        strict_integer(layout, "outputRows", path) != n) {
        reject("media-head layout disagrees with the served teacher rows: ", path);
    }
    const json& slots = layout.at("slots");
    if (!slots.is_array()) {
        reject("media-head layout does not state its spliced references: ", path);
    }
    const size_t count = slots.size();
    out.conditioning = layout.at("conditioning").get<std::string>();
    // Derived from the number of slots, so the label can't contradict them.
    if (out.conditioning != (count > 0 ? "image_conditioned" : "text_only")) {
        reject(
            "media-head layout states " + out.conditioning + " for " + std::to_string(count) + " spliced references: ",
            path);
    }
    const std::string mode = prompt.at("mode").get<std::string>();
    if ((mode == "text") != (count == 0)) {
        reject("media-head request mode " + mode + " and its spliced references disagree: ", path);
    }

    // The render is compared with the manifest's own: a layout whose render would be longer than the
    // stated one (or than any manifest) is refused before the render grows.
    const json* stated = nullptr;
    if (manifest.contains("render") && manifest.at("render").is_object() && manifest.at("render").contains("utf8")) {
        stated = &manifest.at("render").at("utf8");
    }
    // If the stated render is missing or not a string, the manifest limit serves as the cap, and
    // the caller's own render check refuses the manifest later.
    const int64_t render_cap =
        stated != nullptr && stated->is_string()
            ? std::min<int64_t>((int64_t)stated->get_ref<const std::string&>().size(), kMaxMediaHeadManifestBytes)
            : kMaxMediaHeadManifestBytes;
    constexpr const char* kLongRender =
        "media-head rendered bytes do not match the conditioner render of this request: ";
    const int64_t pad_bytes = (int64_t)std::strlen(kImagePad);
    std::string& r = out.render;
    r = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n";
    int64_t previous_first = -1;
    for (size_t k = 0; k < count; ++k) {
        const json& slot = slots[k];
        const std::string where = "media-head spliced reference " + std::to_string(k);
        MediaHeadSplice s;
        s.index = strict_integer(slot, "index", path);
        s.role = slot.at("role").get<std::string>();
        s.bytes = strict_integer(slot, "bytes", path);
        s.rows = strict_integer(slot, "rows", path);
        s.merged_height = strict_integer(slot, "mergedHeight", path);
        s.merged_width = strict_integer(slot, "mergedWidth", path);
        s.first_row = strict_integer(slot, "firstRow", path);
        s.byte_start = strict_integer(slot, "byteStart", path);
        s.byte_end = strict_integer(slot, "byteEnd", path);
        s.first_output_row = strict_integer(slot, "firstOutputRow", path);
        // The order matters: both sides are held to at most the row count, itself at most 2^18,
        // before they are multiplied, so the product stays within 2^36.
        const bool sizes_ok = s.bytes > 0 && s.rows > 0 && s.rows <= kMaxMediaHeadRows && s.merged_height > 0 &&
                              s.merged_width > 0 && s.merged_height <= s.rows && s.merged_width <= s.rows &&
                              s.merged_height * s.merged_width == s.rows;
        // A splice must begin after the dropped rows, not at them, because at least one text row
        // comes before it. Rising first rows also rule out duplicates.
        if (s.index != (int64_t)k || (s.role != "reference" && s.role != "source") || !sizes_ok || s.first_row <= d ||
            s.first_row <= previous_first) {
            reject(where + " is not a served block of this sequence: ", path);
        }
        previous_first = s.first_row;
        // Only the second and later references are preceded by a space, so the first label follows
        // the user line directly.
        if (k > 0) {
            r += " ";
        }
        r += "<image" + std::to_string(k + 1) + "><|vision_start|>";
        // The render built so far is the measure for the stated offset. The fixed opening is 90
        // bytes, "<image1>" adds 8 and the vision marker 16, so the first reference must state
        // byteStart 114.
        if ((int64_t)r.size() != s.byte_start) {
            reject(where + " does not cover the render bytes its pads occupy: ", path);
        }
        // s.rows is at most kMaxMediaHeadRows: the end is exact.
        const int64_t end = (int64_t)r.size() + s.rows * pad_bytes;
        // Continuing that case, a 2 x 2 grid has 4 rows and 4 x 13 = 52 pad bytes, so byteEnd must
        // be 166.
        if (end != s.byte_end) {
            reject(where + " does not cover the render bytes its pads occupy: ", path);
        }
        // Tested before the loop appends anything; a single slot of 2^18 rows would add about 3.4
        // million bytes.
        if (end > render_cap) {
            reject(kLongRender, path);
        }
        for (int64_t i = 0; i < s.rows; ++i) {
            r += kImagePad;
        }
        r += "<|vision_end|>";
        // The three lists grow together, so entry k of each describes the same reference.
        out.splices.push_back(s);
        out.image_grids.emplace_back(s.merged_height, s.merged_width);
        out.references.push_back({s.bytes, s.role});
    }
    const std::string text = prompt.at("utf8").get<std::string>();
    // An empty prompt is rendered as one space; the manifest's render has to show the same.
    r += text.empty() ? " " : text;
    r += "<|im_end|>\n<|im_start|>assistant\n";

    const json& runs = layout.at("textRuns");
    // Text surrounds the references, so there is one run more than there are references, and just
    // one run when there are none.
    if (!runs.is_array() || runs.size() != count + 1) {
        reject("media-head layout does not state the text runs around its spliced references: ", path);
    }
    for (const json& run : runs) {
        // The kind is tested first because integral would also accept a whole float such as 4.0. A
        // run of 0 is refused, so even neighbouring references have text rows between them.
        const std::optional<int64_t> value = run.is_number_integer() ? integral(run, 1, kMaxCount) : std::nullopt;
        if (!value.has_value()) {
            reject("media-head layout states an empty text run: ", path);
        }
        out.text_runs.push_back(*value);
    }
    // run counts the text rows before the current splice and image_rows the image rows before it.
    // With 10 dropped rows, runs 5, 3, 2 and splices of 4 and 6 rows, the splices must begin at 15
    // and 22, at output rows 5 and 8. The totals end at 10 text rows, which must equal n, and 10
    // visual rows.
    int64_t run = out.text_runs[0], image_rows = 0;
    for (size_t k = 0; k < count; ++k) {
        const MediaHeadSplice& s = out.splices[k];
        if (s.first_row != saturating_add(d, saturating_add(run, image_rows)) || s.first_output_row != run) {
            reject("media-head text runs and spliced reference rows disagree: ", path);
        }
        run = saturating_add(run, out.text_runs[k + 1]);
        image_rows = saturating_add(image_rows, s.rows);
    }
    if (run != n) {
        reject("media-head text runs do not cover the served rows: ", path);
    }
    if (image_rows != v) {
        reject("media-head layout visual rows are not the rows its splices occupy: ", path);
    }

    const json& readers = layout.at("readerImages");
    if (!readers.is_array() || readers.size() != count) {
        reject("media-head layout does not state one reader image per spliced reference: ", path);
    }
    const int64_t reader_rows = strict_integer(manifest.at("reader"), "rows", path);
    std::vector<int64_t> starts;
    int64_t end_of_previous = 0;
    for (size_t i = 0; i < count; ++i) {
        const json& img = readers[i];
        const MediaHeadSplice& s = out.splices[i];
        // The role is compared as a JSON value, so one that is not a string is simply unequal and
        // gets this refusal.
        if (strict_integer(img, "index", path) != s.index || img.at("role") != s.role ||
            strict_integer(img, "bytes", path) != s.bytes || strict_integer(img, "rows", path) != s.rows ||
            strict_integer(img, "mergedHeight", path) != s.merged_height ||
            strict_integer(img, "mergedWidth", path) != s.merged_width) {
            reject("media-head reader image " + std::to_string(i) + " is not the spliced reference it answers: ", path);
        }
        const int64_t start = strict_integer(img, "start", path);
        // The bound on start is tested before the sum, which then can't overflow. At least one row
        // must separate two images: after start 5 with 4 rows, the next may begin at 10 but not at
        // 9.
        if (start <= 0 || start <= end_of_previous || start > kMaxCount || start + s.rows > reader_rows) {
            reject("media-head reader images are not ordered, disjoint rows of the reader's own sequence: ", path);
        }
        end_of_previous = start + s.rows;
        // Kept because the captured images must state the same starts.
        starts.push_back(start);
    }
    const json& captured = layout.at("capturedImages");
    // null stands for no images and is accepted only without references; an empty array is
    // accepted there too.
    if (!(captured.is_null() && count == 0) && !(captured.is_array() && captured.size() == count)) {
        reject("media-head layout does not carry the admitted record's own images: ", path);
    }
    for (size_t i = 0; captured.is_array() && i < count; ++i) {
        const json& img = captured[i];
        const MediaHeadSplice& s = out.splices[i];
        // These entries spell the grid keys merged_height and merged_width, while the reader
        // images use mergedHeight and mergedWidth. Both spellings belong to the format.
        if (strict_integer(img, "index", path) != s.index || img.at("role") != s.role ||
            strict_integer(img, "bytes", path) != s.bytes || strict_integer(img, "start", path) != starts[i] ||
            strict_integer(img, "rows", path) != s.rows ||
            strict_integer(img, "merged_height", path) != s.merged_height ||
            strict_integer(img, "merged_width", path) != s.merged_width) {
            reject("media-head captured image " + std::to_string(i) + " is not the spliced reference it answers: ",
                   path);
        }
    }
    return out;
}

// Nothing is returned until all the checks have passed. Most of them use the manifest alone and
// come before the row file is opened; the answer and reader checks follow the read.
MediaHeadRows read_media_head_rows(const std::string& path, const std::string& prompt_text, const std::string& polarity,
                                   const MediaHeadProfile& profile) {
    // 1.-2.
    const json m = read_manifest(path);
    // Values of another kind compare unequal, so a schema that is a number is refused here with
    // the rule's message instead of a library error.
    if (m.at("schema") != kSchema || m.at("target") != profile.target) {
        reject("media-head manifest is not a native row output of this model: ", path);
    }
    // 3.
    const json& prompt = m.at("prompt");
    constexpr const char* kPrompt = "media-head rows bind a different prompt: ";
    if (prompt.at("polarity") != polarity || prompt.at("utf8") != prompt_text ||
        integer_or(prompt.at("bytes"), 0, kMaxCount, kPrompt, path) != (int64_t)prompt_text.size()) {
        reject(kPrompt, path);
    }
    // 4.
    const json& output = m.at("output");
    constexpr const char* kOutput = "media-head rows have an invalid FP32 [N,4096] layout: ";
    const int64_t n = integer_or(output.at("rows"), 1, kMaxStatedRows, kOutput, path);
    if (output.at("width") != kMediaHeadWidth || output.at("dtype") != "f32le" ||
        integer_or(output.at("bytes"), 0, INT64_MAX, kOutput, path) != n * kMediaHeadWidth * 4 ||
        output.at("file") != "rows.f32") {
        reject(kOutput, path);
    }
    // Separate from the layout refusal, since a manifest may be consistent in itself and still ask
    // for more rows than are read here. It also comes before any allocation sized by n.
    if (n > kMaxMediaHeadRows) {
        reject("media-head rows hold more than the " + std::to_string(kMaxMediaHeadRows) + " rows this build reads: ",
               path);
    }
    // 5.
    const json& teacher = m.at("teacher");
    if (teacher.at("width") != kMediaHeadWidth || teacher.at("tap") != profile.tap ||
        teacher.at("template") != profile.template_name ||
        teacher.at("postFinalNorm").get<bool>() != profile.post_final_norm) {
        reject("media-head rows do not target this model's served conditioning: ", path);
    }
    // 6.
    MediaHeadLayout layout;
    // Without a layout the structure keeps its defaults, so visual_rows is 0 in the count below.
    if (profile.layout) {
        layout = check_media_head_layout(m, prompt, teacher, n, path);
    }
    // 7.
    constexpr const char* kCount = "media-head row count does not match the served teacher grid: ";
    const int64_t rr = integer_or(teacher.at("rows"), 1, kMaxCount, kCount, path);
    const int64_t d = integer_or(teacher.at("droppedRows"), 0, kMaxCount, kCount, path);
    const int64_t p = integer_or(teacher.at("paddedRows"), 0, kMaxCount, kCount, path);
    const int64_t v = layout.visual_rows;
    // What remains of the teacher's rows after the dropped, padded and visual ones must be the
    // served rows: 32 - 10 - 2 - 10 = 10. The first two tests keep the differences from going
    // negative before visual rows are subtracted.
    if (d > rr || rr - d < p || v < 0 || v > kMaxCount || rr - d - p - v != n) {
        reject(kCount, path);
    }
    // 8.
    const json& rowmap = m.at("rowmap");
    const json& teacher_rows = rowmap.at("teacherRows");
    constexpr const char* kMap = "media-head row map does not cover the served grid: ";
    if (!teacher_rows.is_array() || (int64_t)teacher_rows.size() != n ||
        integer_or(rowmap.at("pairs"), 0, kMaxCount, kMap, path) != n) {
        reject(kMap, path);
    }
    // 9. The splices are disjoint and ascending (the layout check ties each to the runs before it)
    // and the rows ascend, so one walk over both finds every row inside a splice.
    int64_t previous = -1;
    size_t next_splice = 0;
    for (int64_t r = 0; r < n; ++r) {
        if (!profile.layout) {
            const std::optional<int64_t> t = integral(teacher_rows[(size_t)r], 0, kMaxCount);
            // With 3 dropped rows the map has to read 3, 4, 5 and so on without a gap.
            if (!t.has_value() || *t != d + r) {
                reject("media-head teacher rows are not in served order: ", path);
            }
            continue;
        }
        const std::optional<int64_t> t = integral(teacher_rows[(size_t)r], 0, kMaxCount);
        if (!t.has_value() || *t < d || (r > 0 && *t <= previous)) {
            reject("media-head teacher rows are not the served rows in ascending order: ", path);
        }
        // Passes over the splices that end at or before this row. The index never moves back,
        // which is right only because the rows ascend. A splice at 15 with 4 rows covers 15 to 18:
        // row 14 stays in front of it and row 19 moves past.
        while (next_splice < layout.splices.size() &&
               *t - layout.splices[next_splice].first_row >= layout.splices[next_splice].rows) {
            ++next_splice;
        }
        // The loop has shown that the row lies before this splice's end, so only its beginning is
        // left to test.
        if (next_splice < layout.splices.size() && *t >= layout.splices[next_splice].first_row) {
            reject("media-head row map pairs a row inside a spliced reference's image rows: ", path);
        }
        previous = *t;
    }
    // 10.
    if (profile.layout) {
        std::vector<int64_t> runs;
        int64_t r = 0;
        for (const MediaHeadSplice& s : layout.splices) {
            int64_t c = 0;
            // r carries on from one splice to the next, so each row is counted once. Rows 10-14,
            // 19-21 and 28-29 around splices at 15 and 22 give the runs 5, 3, 2. The value is read
            // as a double because the map may write whole numbers in float form.
            while (r < n && teacher_rows[(size_t)r].get<double>() < (double)s.first_row) {
                ++c;
                ++r;
            }
            runs.push_back(c);
        }
        runs.push_back(n - r);
        if (runs != layout.text_runs) {
            reject("media-head layout text runs do not match the rows this file serves: ", path);
        }
    }
    // 11.
    const json& selection = m.at("selection");
    constexpr const char* kAgree = "media-head request, head or grid disagree: ";
    if (selection.at("servedRequests") != 1 || selection.at("requestComplete") != true) {
        reject(kAgree, path);
    }
    const json& id = prompt.at("id");
    // The id is known to be a non-empty string before it is compared with the grid's request, so
    // two missing names can't match each other.
    if (integer_or(selection.at("requestedRows"), 0, kMaxCount, kAgree, path) != n ||
        integer_or(selection.at("servedRows"), 0, kMaxCount, kAgree, path) != n || !id.is_string() ||
        id.get<std::string>().empty() || m.at("grid").at("request") != id ||
        m.at("grid").at("target") != profile.target || m.at("head").at("target") != profile.target ||
        m.at("head").at("targetWidth") != kMediaHeadWidth) {
        reject(kAgree, path);
    }
    // 12.
    const std::string render = profile.layout ? layout.render : moss_media_head_render(prompt_text);
    const json& rendered = m.at("render");
    constexpr const char* kRender = "media-head rendered bytes do not match the conditioner render of this request: ";
    // The render is rebuilt from the caller's prompt and compared whole, which catches a changed
    // template even where the prompt is the same.
    if (rendered.at("utf8") != render ||
        integer_or(rendered.at("bytes"), 0, kMaxCount, kRender, path) != (int64_t)render.size()) {
        reject(kRender, path);
    }
    // 13.-14.
    std::vector<float> values = read_rows(directory_of(path) + "rows.f32", n * kMediaHeadWidth * 4);
    MediaHeadRows out;
    // From here the result owns the row array. If a later check throws, its destructor gives the
    // array back to the pool.
    out.condition.c_crossattn = tavrin::Tensor<float>({kMediaHeadWidth, n}, std::move(values));
    out.request_id = id.get<std::string>();
    // 15.
    const json& answers = prompt.at("answers");
    // The key must exist on both sides: a non-empty string for the negative, null for the
    // positive. The id is only carried out here; comparing it with the positive's request_id is
    // left to the caller.
    if (polarity == "negative") {
        if (!answers.is_string() || answers.get<std::string>().empty()) {
            reject("negative media-head rows do not name their positive request: ", path);
        }
        out.answers = answers.get<std::string>();
    } else if (!answers.is_null()) {
        reject("positive media-head rows name a negative answer: ", path);
    }
    // 16.
    if (profile.layout) {
        constexpr const char* kReader = "media-head rows do not name the reader capture they were fitted on: ";
        const json& reader = m.at("reader");
        const json& features = m.at("features");
        const json& taps = reader.at("taps");
        // The width is checked as an integer once, and the features are then compared with it by
        // value. The features state the number of taps, while the reader lists the taps
        // themselves.
        if (integer_or(reader.at("width"), 1, kMaxCount, kReader, path) < 1 ||
            features.at("width") != reader.at("width") || features.at("rows") != reader.at("rows") ||
            !taps.is_array() || taps.empty() || features.at("taps") != taps.size()) {
            reject(kReader, path);
        }
        ConditionImageLayout image_layout;
        image_layout.text_runs = layout.text_runs;
        image_layout.image_grids = layout.image_grids;
        out.condition.image_layout = std::move(image_layout);
        // Handed out so that the request's image files can be compared with them, in slot order.
        out.references = layout.references;
    }
    return out;
}

}  // namespace tavrin::media_head
