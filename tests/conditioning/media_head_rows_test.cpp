// Media-head rows: one valid MOSS-Image manifest and one Qwen Image 2.1 manifest with two spliced
// references, each mutated once per rule in a table with the exact message; the rows file (a byte
// too many or too few, a NaN), hostile files (a FIFO, a directory, an over-long manifest, invalid
// JSON), strict integers; the Qwen Image 2.1 render; and the two loaders (guidance with and without
// a negative manifest, answers to another request, references proved by byte size and role).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "conditioning/media_head_loaders.h"
#include "conditioning/media_head_rows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The manifest builders write these three strings and the schema and target cases of the rules
// tables replace them. A target name appears three times in a manifest (top level, grid, head), so
// a builder that changes one has to change all three to stay valid.
constexpr const char* kSchema = "quorla.media-head-native-rows.v1";
constexpr const char* kMossTarget = "moss_qwen35_9b_last";
constexpr const char* kQwenTarget = "qwen_image21_qwen3vl8b_block36";

// A scratch folder that lives as long as the object. The process id keeps parallel test processes
// apart and the counter keeps several folders of one process apart. It is handed around by const
// reference: a copy would name the same folder and delete it when the copy goes away.
struct Dir {
    fs::path root = fs::temp_directory_path() /
                    ("tavrin-media-head-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    Dir() { fs::create_directories(root); }
    ~Dir() {
        // The error-code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process and hide the result of the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // A function-local static, so the default initialiser of root can take the next number without
    // a separate definition outside the struct.
    static int& counter() {
        static int c = 0;
        return c;
    }
    std::string path(const std::string& name) const { return (root / name).string(); }
};

// The stream is a temporary: it is flushed and closed at the end of the statement, so a reader
// called right after this function sees the whole file. An existing file is replaced, which
// several tests rely on to damage a case they have just written.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// N rows of 4096 floats, value (r, c) = sin(r * 4096 + c).
std::vector<float> rows_values(int64_t n) {
    // The code scales the flat index by 0.001 before the sine: row 1, column 0 is index 4096 and
    // holds sin(4.096). The values are finite and depend on the index alone, so a second call
    // gives the same numbers to compare with, and a shorter result is a prefix of a longer one.
    std::vector<float> v((size_t)(n * 4096));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = std::sin((float)i * 0.001f);
    }
    return v;
}

// Writes the floats as they lie in memory, which is the manifests' f32le on a little-endian host.
// A positive extra_bytes appends zero bytes and a negative one cuts the tail: three rows are 49152
// bytes, so 1 gives 49153 and -1 gives 49151, and neither is a whole number of rows.
void write_rows(const std::string& path, const std::vector<float>& v, int extra_bytes = 0) {
    std::string bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    if (extra_bytes > 0) {
        bytes.append((size_t)extra_bytes, '\0');
    } else if (extra_bytes < 0) {
        bytes.resize(bytes.size() - (size_t)(-extra_bytes));
    }
    write_text(path, bytes);
}

// The text stored in the manifest's render block. The reader compares it with its own render of
// the request, so a change to the chat template there has to be repeated here or the valid
// manifests stop passing.
std::string moss_render(const std::string& prompt) {
    return "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n";
}

// The valid MOSS manifest: prompt `prompt`, 3 served rows of a 6-row teacher grid, 2 dropped, 1
// padded.
json moss_manifest(const std::string& prompt, const std::string& polarity = "positive") {
    // The numbers depend on each other. The teacher grid is 2 dropped + 3 served + 1 padded = 6
    // rows, so the row map starts at row 2 and reads 2, 3, 4. A row is 4096 floats of 4 bytes,
    // 16384 bytes, hence 3 * 16384 for the output. A negative manifest gets its own id and names
    // "req-1" in answers; a positive one carries a null there.
    const std::string render = moss_render(prompt);
    // In the JSON library's brace syntax a list made only of pairs that start with a string
    // becomes an object, and other lists become arrays. That is why the row map {2, 3, 4} is an
    // array while the blocks around it are objects.
    return {
        {"schema", kSchema},
        {"target", kMossTarget},
        {"prompt",
         {{"polarity", polarity},
          {"utf8", prompt},
          {"bytes", prompt.size()},
          {"id", polarity == "positive" ? "req-1" : "req-1-neg"},
          {"answers", polarity == "positive" ? json(nullptr) : json("req-1")}}},
        {"output", {{"rows", 3}, {"width", 4096}, {"dtype", "f32le"}, {"bytes", 3 * 16384}, {"file", "rows.f32"}}},
        {"teacher",
         {{"width", 4096},
          {"tap", "post-final-norm"},
          {"template", "moss_image_thinking"},
          {"postFinalNorm", true},
          {"rows", 6},
          {"droppedRows", 2},
          {"paddedRows", 1}}},
        {"rowmap", {{"teacherRows", {2, 3, 4}}, {"pairs", 3}}},
        {"selection", {{"servedRequests", 1}, {"requestComplete", true}, {"requestedRows", 3}, {"servedRows", 3}}},
        {"grid", {{"request", polarity == "positive" ? "req-1" : "req-1-neg"}, {"target", kMossTarget}}},
        {"head", {{"target", kMossTarget}, {"targetWidth", 4096}}},
        {"render", {{"utf8", render}, {"bytes", render.size()}}},
    };
}

// The render of the Part for two slots of 4 and 6 pads and the prompt, with the byte offsets of
// each slot's pads.
struct QwenRender {
    std::string text;
    // Half-open byte ranges into text: start is the first byte of the first pad and end is one
    // past the last pad. The entries of slots that are not rendered stay 0.
    int64_t start[2] = {0, 0}, end[2] = {0, 0};
};
// Builds the text and notes the offsets as it grows, so they are right by construction. slots may
// be 0, 1 or 2, because the pad counts and the offsets are arrays of two. With two slots and the
// prompt "a cat" the pads lie at bytes 114 to 166 and 205 to 283 of a 335-byte text.
QwenRender qwen_render(const std::string& prompt, int slots) {
    QwenRender r;
    r.text = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n";
    const int pads[2] = {4, 6};
    for (int k = 0; k < slots; ++k) {
        // The blank goes only between image blocks, so the first block follows the user header
        // directly. One operand has to be a std::string, since two plain character pointers cannot
        // be added.
        r.text += (k > 0 ? " " : "") + std::string("<image") + std::to_string(k + 1) + "><|vision_start|>";
        // Taken after the vision start mark and before the first pad, so the range covers pads
        // alone. A pad is 13 bytes, which makes the first slot 52 bytes long and the second 78.
        r.start[k] = (int64_t)r.text.size();
        for (int i = 0; i < pads[k]; ++i) {
            r.text += "<|image_pad|>";
        }
        r.end[k] = (int64_t)r.text.size();
        r.text += "<|vision_end|>";
    }
    // An empty prompt is rendered as one blank, and no blank separates the last image block from a
    // prompt that has text.
    r.text += (prompt.empty() ? " " : prompt) + "<|im_end|>\n<|im_start|>assistant\n";
    return r;
}

// The valid Qwen Image 2.1 manifest with two slots: 1 dropped row, text runs 2, 1, 3 (6 served
// rows), slots of 2 x 2 and 2 x 3 pads at teacher rows 3 and 8, 2 padded rows (19 teacher rows);
// reference files of 1000 and 2000 bytes.
json qwen_manifest(const std::string& prompt, const std::string& polarity = "positive") {
    // The teacher rows run: 0 dropped, 1-2 text, 3-6 first slot, 7 text, 8-13 second slot, 14-16
    // text, 17-18 padded, 19 in all. Only the text rows are served, so the row map is 1, 2, 7, 14,
    // 15, 16 and visualRows is 4 + 6 = 10. Changing one run or slot moves nearly all of these
    // numbers.
    const QwenRender r = qwen_render(prompt, 2);
    // firstRow counts in the teacher grid and firstOutputRow in the served rows, where the splices
    // take no room. The first slot stands at teacher row 3 but after 2 served rows; the second at
    // teacher row 8 but after 3 served rows.
    const json slot0 = {{"index", 0},          {"role", "reference"}, {"bytes", 1000}, {"rows", 4},
                        {"mergedHeight", 2},   {"mergedWidth", 2},    {"firstRow", 3}, {"byteStart", r.start[0]},
                        {"byteEnd", r.end[0]}, {"firstOutputRow", 2}};
    const json slot1 = {{"index", 1},          {"role", "source"},   {"bytes", 2000}, {"rows", 6},
                        {"mergedHeight", 2},   {"mergedWidth", 3},   {"firstRow", 8}, {"byteStart", r.start[1]},
                        {"byteEnd", r.end[1]}, {"firstOutputRow", 3}};
    // A slot as the reader's own sequence holds it: the same index, role, bytes and grid, but a
    // start counted in that sequence instead of the teacher's. Copying from the slot keeps the two
    // records in step, so a rules case can break one of them alone.
    auto reader = [](const json& s, int64_t start) {
        return json{{"index", s["index"]},
                    {"role", s["role"]},
                    {"bytes", s["bytes"]},
                    {"rows", s["rows"]},
                    {"mergedHeight", s["mergedHeight"]},
                    {"mergedWidth", s["mergedWidth"]},
                    {"start", start}};
    };
    // The same record with the grid sizes under snake_case keys. The two spellings are part of the
    // format the reader checks, so this helper cannot be merged with the one above.
    auto captured = [](const json& s, int64_t start) {
        return json{{"index", s["index"]},
                    {"role", s["role"]},
                    {"bytes", s["bytes"]},
                    {"rows", s["rows"]},
                    {"merged_height", s["mergedHeight"]},
                    {"merged_width", s["mergedWidth"]},
                    {"start", start}};
    };
    const std::string id = polarity == "positive" ? "q-1" : "q-1-neg";
    // Both image lists start at reader rows 5 and 12, so the images cover rows 5-8 and 12-17 of a
    // 40-row sequence, with a gap between them. The features block repeats the reader's width and
    // rows, but gives the number of taps where the reader block lists their names.
    return {
        {"schema", kSchema},
        {"target", kQwenTarget},
        {"prompt",
         {{"polarity", polarity},
          {"utf8", prompt},
          {"bytes", prompt.size()},
          {"id", id},
          {"answers", polarity == "positive" ? json(nullptr) : json("q-1")},
          {"mode", "edit"}}},
        {"output", {{"rows", 6}, {"width", 4096}, {"dtype", "f32le"}, {"bytes", 6 * 16384}, {"file", "rows.f32"}}},
        {"teacher",
         {{"width", 4096},
          {"tap", "block36-post-mlp-pre-final-norm"},
          {"template", "qwen_image21_conditioner_prefill"},
          {"postFinalNorm", false},
          {"rows", 19},
          {"droppedRows", 1},
          {"paddedRows", 2}}},
        {"layout",
         {{"teacherRows", 19},
          {"droppedRows", 1},
          {"paddedRows", 2},
          {"outputRows", 6},
          {"visualRows", 10},
          {"slots", {slot0, slot1}},
          {"conditioning", "image_conditioned"},
          {"textRuns", {2, 1, 3}},
          {"readerImages", {reader(slot0, 5), reader(slot1, 12)}},
          {"capturedImages", {captured(slot0, 5), captured(slot1, 12)}}}},
        {"reader", {{"width", 8}, {"rows", 40}, {"taps", {"block36"}}}},
        {"features", {{"width", 8}, {"rows", 40}, {"taps", 1}}},
        {"rowmap", {{"teacherRows", {1, 2, 7, 14, 15, 16}}, {"pairs", 6}}},
        {"selection", {{"servedRequests", 1}, {"requestComplete", true}, {"requestedRows", 6}, {"servedRows", 6}}},
        {"grid", {{"request", id}, {"target", kQwenTarget}}},
        {"head", {{"target", kQwenTarget}, {"targetWidth", 4096}}},
        {"render", {{"utf8", r.text}, {"bytes", r.text.size()}}},
    };
}

// Writes the manifest and its rows into a folder of its own; returns the manifest path.
std::string write_case(const Dir& dir, const std::string& name, const json& m, int64_t rows, int extra = 0) {
    // Each case gets a folder because the manifest names its rows by the bare file name rows.f32.
    // The row count is passed separately from the manifest, so a manifest that lies about its size
    // can stand beside a file of the usual length.
    fs::create_directories(dir.root / name);
    const std::string path = dir.path(name + "/manifest.json");
    write_text(path, m.dump());
    write_rows(dir.path(name + "/rows.f32"), rows_values(rows), extra);
    return path;
}

// The message a read throws, "" when it passes.
std::string read_error(const std::string& path, const std::string& prompt, const std::string& polarity,
                       const tavrin::media_head::MediaHeadProfile& profile) {
    // The rows of a successful read are dropped, and the tests compare only the text. An empty
    // result therefore means that the read passed, and a case that expects a refusal fails on it.
    try {
        tavrin::media_head::read_media_head_rows(path, prompt, polarity, profile);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One broken rule: the name shown in the trace and used for the folder, the edit applied to a
// fresh valid manifest, and the exact message expected. An edit that trips an earlier rule as well
// gets that rule's message, so it has to keep the other fields consistent.
struct Mutation {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // followed by the manifest path
};

TEST(MediaHeadRows, ValidManifestsGiveTheirRows) {
    const Dir dir;
    const std::string moss = write_case(dir, "moss", moss_manifest("a red fox"), 3);
    // The shape puts the width first, so the floats of the file are the tensor's values in the
    // same order. The null answers of a positive manifest come back as an empty string, and a MOSS
    // condition carries no image layout.
    const tavrin::media_head::MediaHeadRows m = tavrin::media_head::read_media_head_rows(
        moss, "a red fox", "positive", tavrin::media_head::moss_media_head_profile());
    EXPECT_EQ(m.condition.c_crossattn.shape(), (tavrin::Shape{4096, 3}));
    EXPECT_EQ(m.condition.c_crossattn.values(), rows_values(3));
    EXPECT_EQ(m.request_id, "req-1");
    EXPECT_EQ(m.answers, "");
    EXPECT_FALSE(m.condition.image_layout.has_value());
    // An empty prompt is valid on the negative side as long as the caller asks for the same empty
    // prompt. The id of the positive request is then returned in answers, which the loaders use to
    // match a pair.
    const std::string neg = write_case(dir, "moss_neg", moss_manifest("", "negative"), 3);
    EXPECT_EQ(
        tavrin::media_head::read_media_head_rows(neg, "", "negative", tavrin::media_head::moss_media_head_profile())
            .answers,
        "req-1");

    const std::string qwen = write_case(dir, "qwen", qwen_manifest("a cat"), 6);
    // The row tensor holds the 6 text rows only. The 10 image rows are described by the layout
    // instead, as runs of 2, 1 and 3 rows around grids of 2 x 2 and 2 x 3.
    const tavrin::media_head::MediaHeadRows q = tavrin::media_head::read_media_head_rows(
        qwen, "a cat", "positive", tavrin::media_head::qwen_image_2_1_media_head_profile());
    EXPECT_EQ(q.condition.c_crossattn.shape(), (tavrin::Shape{4096, 6}));
    ASSERT_TRUE(q.condition.image_layout.has_value());
    EXPECT_EQ(q.condition.image_layout->text_runs, (std::vector<int64_t>{2, 1, 3}));
    EXPECT_EQ(q.condition.image_layout->image_grids, (std::vector<std::pair<int64_t, int64_t>>{{2, 2}, {2, 3}}));
    ASSERT_EQ(q.references.size(), 2u);
    EXPECT_EQ(q.references[0].bytes, 1000);
    EXPECT_EQ(q.references[1].role, "source");

    // Numbers compare by value: 4096.0 is 4096.
    json widths = moss_manifest("a red fox");
    // This leniency holds for the output block. The layout's integers are strict: the Qwen table
    // below expects a firstRow of 3.0 to be refused.
    widths["output"]["width"] = 4096.0;
    widths["output"]["rows"] = 3.0;
    EXPECT_EQ(read_error(write_case(dir, "float_width", widths, 3), "a red fox", "positive",
                         tavrin::media_head::moss_media_head_profile()),
              "");
}

TEST(MediaHeadRows, MossRulesTable) {
    const Dir dir;
    const std::string prompt = "a red fox";
    // The rows file stays the valid three-row one in these cases, so the refusals come from the
    // manifest. Huge, negative and fractional counts are there because a careless conversion to an
    // integer could wrap or round them into something that passes.
    const Mutation rows[] = {
        {"schema", [](json& m) { m["schema"] = "quorla.media-head-native-rows.v2"; },
         "media-head manifest is not a native row output of this model: "},
        {"target", [](json& m) { m["target"] = kQwenTarget; },
         "media-head manifest is not a native row output of this model: "},
        {"polarity", [](json& m) { m["prompt"]["polarity"] = "negative"; },
         "media-head rows bind a different prompt: "},
        {"prompt text", [](json& m) { m["prompt"]["utf8"] = "a red fix"; },
         "media-head rows bind a different prompt: "},
        {"prompt bytes", [](json& m) { m["prompt"]["bytes"] = 10; }, "media-head rows bind a different prompt: "},
        {"fractional prompt bytes", [](json& m) { m["prompt"]["bytes"] = 9.5; },
         "media-head rows bind a different prompt: "},
        {"rows 0", [](json& m) { m["output"]["rows"] = 0; }, "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"rows 2^49", [](json& m) { m["output"]["rows"] = int64_t{1} << 49; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"rows 1e300", [](json& m) { m["output"]["rows"] = 1e300; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"negative rows", [](json& m) { m["output"]["rows"] = -3; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"fractional rows", [](json& m) { m["output"]["rows"] = 3.5; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"width", [](json& m) { m["output"]["width"] = 4095; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"dtype", [](json& m) { m["output"]["dtype"] = "f16le"; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"bytes", [](json& m) { m["output"]["bytes"] = 3 * 16384 + 1; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"file", [](json& m) { m["output"]["file"] = "../rows.f32"; },
         "media-head rows have an invalid FP32 [N,4096] layout: "},
        {"rows above the build's bound",
         [](json& m) {
             // Rows and bytes move together. If only the count grew, the byte check would refuse
             // the manifest with the layout message and the bound would not be reached. The file
             // on disk still holds 3 rows, so the bound has to be tested before the file size.
             m["output"]["rows"] = tavrin::media_head::kMaxMediaHeadRows + 1;
             m["output"]["bytes"] = (tavrin::media_head::kMaxMediaHeadRows + 1) * 16384;
         },
         "media-head rows hold more than the 262144 rows this build reads: "},
        {"teacher width", [](json& m) { m["teacher"]["width"] = 2048; },
         "media-head rows do not target this model's served conditioning: "},
        {"tap", [](json& m) { m["teacher"]["tap"] = "pre-final-norm"; },
         "media-head rows do not target this model's served conditioning: "},
        {"template", [](json& m) { m["teacher"]["template"] = "plain"; },
         "media-head rows do not target this model's served conditioning: "},
        {"postFinalNorm", [](json& m) { m["teacher"]["postFinalNorm"] = false; },
         "media-head rows do not target this model's served conditioning: "},
        {"row accounting", [](json& m) { m["teacher"]["rows"] = 7; },
         "media-head row count does not match the served teacher grid: "},
        {"dropped above the rows", [](json& m) { m["teacher"]["droppedRows"] = 9; },
         "media-head row count does not match the served teacher grid: "},
        {"huge teacher rows", [](json& m) { m["teacher"]["rows"] = 1e300; },
         "media-head row count does not match the served teacher grid: "},
        {"row map length",
         [](json& m) {
             // Two entries against 3 served rows, with pairs left at 3; the next case does the
             // reverse and changes pairs alone.
             m["rowmap"]["teacherRows"] = {2, 3};
         },
         "media-head row map does not cover the served grid: "},
        {"pairs", [](json& m) { m["rowmap"]["pairs"] = 2; }, "media-head row map does not cover the served grid: "},
        {"served order",
         [](json& m) {
             // The length and the set of rows are right and only the order is wrong, so a check of
             // the count or of the range would let this through.
             m["rowmap"]["teacherRows"] = {2, 4, 3};
         },
         "media-head teacher rows are not in served order: "},
        {"a fractional teacher row",
         [](json& m) {
             m["rowmap"]["teacherRows"] = {2, 3.5, 4};
         },
         "media-head teacher rows are not in served order: "},
        {"servedRequests", [](json& m) { m["selection"]["servedRequests"] = 2; },
         "media-head request, head or grid disagree: "},
        {"requestComplete", [](json& m) { m["selection"]["requestComplete"] = false; },
         "media-head request, head or grid disagree: "},
        {"servedRows", [](json& m) { m["selection"]["servedRows"] = 2; },
         "media-head request, head or grid disagree: "},
        {"empty id",
         [](json& m) {
             // Both places change, so they still agree with each other and the empty id itself is
             // what gets refused.
             m["prompt"]["id"] = "";
             m["grid"]["request"] = "";
         },
         "media-head request, head or grid disagree: "},
        {"grid request", [](json& m) { m["grid"]["request"] = "req-2"; },
         "media-head request, head or grid disagree: "},
        {"head width", [](json& m) { m["head"]["targetWidth"] = 3072; }, "media-head request, head or grid disagree: "},
        {"render text", [](json& m) { m["render"]["utf8"] = "a red fox"; },
         "media-head rendered bytes do not match the conditioner render of this request: "},
        {"render bytes", [](json& m) { m["render"]["bytes"] = 1; },
         "media-head rendered bytes do not match the conditioner render of this request: "},
        {"positive with answers", [](json& m) { m["prompt"]["answers"] = "req-0"; },
         "positive media-head rows name a negative answer: "},
    };
    // The manifest is rebuilt for each row of the table, so the edits do not pile up. The messages
    // are compared whole, with the path appended, which also pins which rule is reached first when
    // an edit touches several.
    for (const Mutation& r : rows) {
        SCOPED_TRACE(r.what);
        json m = moss_manifest(prompt);
        r.change(m);
        const std::string path = write_case(dir, std::string("moss_") + r.what, m, 3);
        EXPECT_EQ(read_error(path, prompt, "positive", tavrin::media_head::moss_media_head_profile()),
                  r.message + path);
    }
    // The negative side must name its positive request.
    json neg = moss_manifest(prompt, "negative");
    // With answers set to null the manifest is well formed but belongs to no positive request, so
    // its rows could not be paired.
    neg["prompt"]["answers"] = nullptr;
    const std::string path = write_case(dir, "moss_neg_answers", neg, 3);
    EXPECT_EQ(read_error(path, prompt, "negative", tavrin::media_head::moss_media_head_profile()),
              "negative media-head rows do not name their positive request: " + path);
    // A missing "answers" is the JSON library's own missing-key error.
    json missing = moss_manifest(prompt);
    // Removing the key is not the same as a null: the lookup itself throws. The wording belongs to
    // the JSON library, so the test only looks for the quoted key in it.
    missing["prompt"].erase("answers");
    const std::string missing_path = write_case(dir, "moss_missing_answers", missing, 3);
    EXPECT_NE(
        read_error(missing_path, prompt, "positive", tavrin::media_head::moss_media_head_profile()).find("'answers'"),
        std::string::npos);
}

TEST(MediaHeadRows, RowsAndHostileFiles) {
    const Dir dir;
    const std::string prompt = "a red fox";
    const auto& profile = tavrin::media_head::moss_media_head_profile();
    // One byte either way, so a check that only asks for enough bytes, or rounds down to whole
    // rows, fails one of the two cases.
    for (int extra : {1, -1}) {
        const std::string path = write_case(dir, "size" + std::to_string(extra), moss_manifest(prompt), 3, extra);
        EXPECT_EQ(
            read_error(path, prompt, "positive", profile),
            "media-head row file has a different size: " + dir.path("size" + std::to_string(extra) + "/rows.f32"));
    }
    {
        const std::string path = write_case(dir, "nan", moss_manifest(prompt), 3);
        std::vector<float> v = rows_values(3);
        // Index 5000 is row 1, column 904, away from the first row and from both ends of the file,
        // so checking only the first or last value would not find it.
        v[5000] = std::numeric_limits<float>::quiet_NaN();
        write_rows(dir.path("nan/rows.f32"), v);
        EXPECT_EQ(read_error(path, prompt, "positive", profile),
                  "media-head rows contain nonfinite values: " + dir.path("nan/rows.f32"));
    }
    {
        const std::string path = write_case(dir, "norows", moss_manifest(prompt), 3);
        // The missing file and the FIFO below must give the same message. The file has to be
        // removed first, because mkfifo fails on a name that exists.
        fs::remove(dir.path("norows/rows.f32"));
        EXPECT_EQ(read_error(path, prompt, "positive", profile),
                  "cannot open media-head rows: " + dir.path("norows/rows.f32"));
        // A plain blocking open of a FIFO for reading waits until some process opens it for
        // writing. None does here, so a reader without protection against that would hang the test
        // instead of failing it.
        ASSERT_EQ(::mkfifo(dir.path("norows/rows.f32").c_str(), 0600), 0);  // never waited on
        EXPECT_EQ(read_error(path, prompt, "positive", profile),
                  "cannot open media-head rows: " + dir.path("norows/rows.f32"));
    }
    // Manifests: missing, a FIFO, a directory, too large, not JSON, nested too deep.
    EXPECT_EQ(read_error(dir.path("absent.json"), prompt, "positive", profile),
              "cannot open media-head manifest: " + dir.path("absent.json"));
    ASSERT_EQ(::mkfifo(dir.path("fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(read_error(dir.path("fifo.json"), prompt, "positive", profile),
              "cannot open media-head manifest: " + dir.path("fifo.json"));
    // Opening a directory for reading can succeed on POSIX systems and fail only at the first
    // read, so this case needs a check of the file type or of the read to end in the open message.
    fs::create_directories(dir.root / "folder.json");
    EXPECT_EQ(read_error(dir.path("folder.json"), prompt, "positive", profile),
              "cannot open media-head manifest: " + dir.path("folder.json"));
    {
        // The file must exist before it can be resized, hence the stream that is opened and closed
        // at once. The result is 64 MiB + 1 bytes of zeros. Zeros are not JSON either, so the size
        // message shows that the size is tested before the text is parsed.
        std::ofstream(dir.path("big.json"));
        fs::resize_file(dir.path("big.json"), (uintmax_t)tavrin::media_head::kMaxMediaHeadManifestBytes + 1);  // sparse
        EXPECT_EQ(read_error(dir.path("big.json"), prompt, "positive", profile),
                  "media-head manifest is larger than 64 MiB: " + dir.path("big.json"));
    }
    // The text stops inside a string. The whole message is compared, so it may name the path but
    // must not quote what the manifest holds.
    write_text(dir.path("bad.json"), "{\"schema\": \"secret bytes");
    EXPECT_EQ(read_error(dir.path("bad.json"), prompt, "positive", profile),
              "media-head manifest is not valid JSON: " + dir.path("bad.json"));
    // Counted before any document is built: an object holding an array of k zeros is k + 2 values,
    // refused one past the bound; at the bound the count passes and the rules read on.
    for (int64_t extra : {int64_t{0}, int64_t{1}}) {
        // The object and its array count as 2 values, so this many zeros makes exactly the bound
        // when extra is 0 and one more when it is 1.
        const int64_t zeros = tavrin::media_head::kMaxMediaHeadManifestValues - 2 + extra;
        std::string text = "{\"x\":[0";
        // The finished text is 2 * zeros + 7 characters, so the reserve avoids regrowing a long
        // string. Three zeros give {"x":[0,0,0]}, which is 13 characters.
        text.reserve((size_t)(2 * zeros + 8));
        for (int64_t i = 1; i < zeros; ++i) {
            text += ",0";
        }
        text += "]}";
        write_text(dir.path("many.json"), text);
        const std::string error = read_error(dir.path("many.json"), prompt, "positive", profile);
        const std::string refusal = "media-head manifest holds more than " +
                                    std::to_string(tavrin::media_head::kMaxMediaHeadManifestValues) +
                                    " JSON values: " + dir.path("many.json");
        // At the bound the document still fails, since it has no schema or any other block. The
        // test therefore asks for some error other than the count refusal, not for a pass.
        if (extra == 1) {
            EXPECT_EQ(error, refusal);
        } else {
            EXPECT_NE(error, refusal);
            EXPECT_NE(error, "");
        }
    }
    // 100000 nested arrays: a reader that called itself once per level could run out of stack. The
    // expected result is the ordinary invalid-JSON message.
    write_text(dir.path("deep.json"), std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_EQ(read_error(dir.path("deep.json"), prompt, "positive", profile),
              "media-head manifest is not valid JSON: " + dir.path("deep.json"));
}

// Manifests that broke the reader (signed overflow in the layout sums, a render grown to 1.5 GB
// before any total was checked): each refused with the message of the first rule it breaks.
TEST(MediaHeadLayout, HostileManifestsAreRefused) {
    struct Case {
        const char* file;
        const char* message;
    };
    const Case cases[] = {
        {"dropped_rows_overflow.json", "media-head row count does not match the served teacher grid: "},
        {"text_runs_overflow.json", "media-head text runs do not cover the served rows: "},
        {"render_225_slots.json", "media-head rendered bytes do not match the conditioner render of this request: "},
    };
    const Dir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path source = fs::path(TAVRIN_FIXTURE_DIR) / "conditioning" / "media_head" / c.file;
        // The skip returns from the whole test, so one absent fixture also leaves the cases after
        // it unrun.
        if (!fs::exists(source)) {
            GTEST_SKIP() << "missing fixture " << source;
        }
        fs::create_directories(dir.root / c.file);
        const std::string path = dir.path(std::string(c.file) + "/manifest.json");
        fs::copy_file(source, path);
        // Finite rows are placed beside the copied manifest, so neither a missing rows file nor a
        // nonfinite value can be the cause of the refusal.
        write_rows(dir.path(std::string(c.file) + "/rows.f32"), rows_values(3));
        EXPECT_EQ(read_error(path, "a red fox", "positive", tavrin::media_head::qwen_image_2_1_media_head_profile()),
                  c.message + path);
    }
}

// The MOSS manifest with n served rows (teacher grid n + 3: 2 dropped, 1 padded) beside `values`.
std::string write_moss_rows(const Dir& dir, const std::string& name, const std::string& prompt,
                            const std::vector<float>& values) {
    // Unlike write_case, the caller supplies the values, so a test can plant a pattern or an
    // infinity, and the manifest follows their count. The length must be a multiple of 4096. For
    // 64 rows the output is 1048576 bytes, the teacher grid 67 rows and the row map 2 to 65.
    const int64_t n = (int64_t)values.size() / 4096;
    json m = moss_manifest(prompt);
    m["output"]["rows"] = n;
    m["output"]["bytes"] = n * 16384;
    m["teacher"]["rows"] = n + 3;
    std::vector<int64_t> teacher_rows;
    for (int64_t r = 0; r < n; ++r) {
        teacher_rows.push_back(2 + r);
    }
    m["rowmap"] = {{"teacherRows", teacher_rows}, {"pairs", n}};
    m["selection"]["requestedRows"] = n;
    m["selection"]["servedRows"] = n;
    fs::create_directories(dir.root / name);
    write_text(dir.path(name + "/manifest.json"), m.dump());
    write_rows(dir.path(name + "/rows.f32"), values);
    return dir.path(name + "/manifest.json");
}

// Row arrays are reused across requests: a reused array holds exactly the new request's rows, and a
// failed read hands out nothing and puts its array back.
TEST(MediaHeadRows, ReusedRowArraysHoldOnlyTheirOwnRows) {
    namespace mh = tavrin::media_head;
    // The pool is shared by the whole process, so arrays left by an earlier test would upset the
    // byte counts and the address comparison below. It has to be emptied before the first read.
    mh::release_pooled_media_head_rows();
    const Dir dir;
    const auto& profile = mh::moss_media_head_profile();
    const std::vector<float> first = rows_values(64);  // 1 MiB: large enough to be kept
    // 40 rows are fewer than the 64 of the first request, so they fit into its array and leave 24
    // old rows behind them. The second pattern runs in steps of a quarter, from 7 down to -237, so
    // leftover sine values would show up in the comparison.
    std::vector<float> second((size_t)40 * 4096);
    for (size_t i = 0; i < second.size(); ++i) {
        second[i] = 7.0f - (float)(i % 977) * 0.25f;
    }
    std::vector<float> poisoned = first;
    // The last value of the last row is the bad one, so the scan has to cover the whole array, and
    // the pooled array has been filled by the time the read is refused.
    poisoned.back() = std::numeric_limits<float>::infinity();
    const std::string a = write_moss_rows(dir, "a", "a red fox", first);
    const std::string b = write_moss_rows(dir, "b", "a red fox", second);
    const std::string bad = write_moss_rows(dir, "bad", "a red fox", poisoned);

    mh::MediaHeadRows rows = mh::read_media_head_rows(a, "a red fox", "positive", profile);
    ASSERT_EQ(rows.condition.c_crossattn.values(), first);
    // Kept only to compare addresses. Once the tensor is recycled the pool owns the memory, so the
    // pointer must not be read through.
    const float* storage = rows.condition.c_crossattn.data();
    // The tensor is moved in and must be left empty, so that the condition cannot go on using
    // memory that the next read will overwrite. The pool then holds 64 * 16384 bytes, exactly 1
    // MiB.
    mh::recycle_media_head_rows(std::move(rows.condition.c_crossattn));
    EXPECT_TRUE(rows.condition.c_crossattn.empty());
    EXPECT_EQ(mh::pooled_media_head_row_bytes(), size_t{1} << 20);

    rows = mh::read_media_head_rows(b, "a red fox", "positive", profile);
    // The same address shows that the array came from the pool. The shape and values checks that
    // follow show that the reused array looks exactly 40 rows long.
    EXPECT_EQ(rows.condition.c_crossattn.data(), storage);  // the array was reused
    EXPECT_EQ(rows.condition.c_crossattn.shape(), (tavrin::Shape{4096, 40}));
    EXPECT_EQ(rows.condition.c_crossattn.values(), second);
    mh::recycle_media_head_rows(std::move(rows.condition.c_crossattn));

    EXPECT_EQ(read_error(bad, "a red fox", "positive", profile),
              "media-head rows contain nonfinite values: " + dir.path("bad/rows.f32"));
    // The refused read had taken the array out of the pool. Without the return on failure the
    // count would be 0 here, and each bad request would cost an array.
    EXPECT_EQ(mh::pooled_media_head_row_bytes(), size_t{1} << 20);  // back in the pool, in no condition
    // A rule after the read (a positive side naming an answer) refuses the rows it has read.
    json answered = json::parse(std::ifstream(a));
    // The manifest is rewritten in place while its rows file stays valid, so the read gets through
    // the rows before the answers rule refuses it. This covers a second way out of the reader,
    // which must also give the array back.
    answered["prompt"]["answers"] = "req-0";
    write_text(a, answered.dump());
    EXPECT_EQ(read_error(a, "a red fox", "positive", profile), "positive media-head rows name a negative answer: " + a);
    EXPECT_EQ(mh::pooled_media_head_row_bytes(), size_t{1} << 20);

    rows = mh::read_media_head_rows(b, "a red fox", "positive", profile);
    // The first array is expected again after two refused reads and one good one, holding only the
    // rows of this request.
    EXPECT_EQ(rows.condition.c_crossattn.data(), storage);
    EXPECT_EQ(rows.condition.c_crossattn.values(), second);
    mh::release_pooled_media_head_rows();
    EXPECT_EQ(mh::pooled_media_head_row_bytes(), 0u);
}

// A pair fails whole: the positive rows read before the negative side fails go back to the pool.
TEST(MediaHeadLoaders, FailedPairKeepsNoRows) {
    namespace mh = tavrin::media_head;
    mh::release_pooled_media_head_rows();
    const Dir dir;
    // 64 rows make an array that the pool keeps, so the return of the positive side can be seen in
    // the byte count. The negative side has only 3 rows.
    const std::string pos = write_moss_rows(dir, "pos", "a red fox", rows_values(64));
    json neg = moss_manifest("blurry", "negative");
    const std::string neg_path = write_case(dir, "neg", neg, 3, 0);
    std::vector<float> nan_rows = rows_values(3);
    // The first value of row 1. The negative manifest itself is valid and answers "req-1", so the
    // failure comes from its rows, after the positive side has been read.
    nan_rows[4096] = std::numeric_limits<float>::quiet_NaN();
    write_rows(dir.path("neg/rows.f32"), nan_rows);
    std::string error;
    EXPECT_FALSE(tavrin::pipeline::load_moss_external_conditioning(pos, neg_path, "a red fox", "blurry", true, &error));
    EXPECT_EQ(error, "media-head rows contain nonfinite values: " + dir.path("neg/rows.f32"));
    // Exactly the 1 MiB of the positive side: its array is back in the pool, and the 49152 bytes
    // of the negative side are not counted in it.
    EXPECT_EQ(mh::pooled_media_head_row_bytes(), size_t{1} << 20);
    mh::release_pooled_media_head_rows();
}

TEST(MediaHeadLayout, QwenRulesTable) {
    const Dir dir;
    const std::string prompt = "a cat";
    // The stated return type matters. Without it the lambda would return a copy, the edit would be
    // lost and the manifest would stay valid. The table's lambdas hold this helper by reference,
    // which works because they run inside this test.
    auto slot = [](json& m, int k) -> json& { return m["layout"]["slots"][(size_t)k]; };
    const Mutation rows[] = {
        {"layout teacher rows", [](json& m) { m["layout"]["teacherRows"] = 20; },
         "media-head layout disagrees with the served teacher rows: "},
        {"layout output rows", [](json& m) { m["layout"]["outputRows"] = 5; },
         "media-head layout disagrees with the served teacher rows: "},
        {"slots not an array", [](json& m) { m["layout"]["slots"] = json::object(); },
         "media-head layout does not state its spliced references: "},
        {"conditioning", [](json& m) { m["layout"]["conditioning"] = "text_only"; },
         "media-head layout states text_only for 2 spliced references: "},
        {"mode", [](json& m) { m["prompt"]["mode"] = "text"; },
         "media-head request mode text and its spliced references disagree: "},
        {"slot index", [&](json& m) { slot(m, 1)["index"] = 0; },
         "media-head spliced reference 1 is not a served block of this sequence: "},
        {"slot role", [&](json& m) { slot(m, 0)["role"] = "style"; },
         "media-head spliced reference 0 is not a served block of this sequence: "},
        {"slot rows", [&](json& m) { slot(m, 0)["mergedWidth"] = 3; },
         "media-head spliced reference 0 is not a served block of this sequence: "},
        {"a slot at row D", [&](json& m) { slot(m, 0)["firstRow"] = 1; },
         "media-head spliced reference 0 is not a served block of this sequence: "},
        {"byte start", [&](json& m) { slot(m, 1)["byteStart"] = slot(m, 1)["byteStart"].get<int64_t>() - 1; },
         "media-head spliced reference 1 does not cover the render bytes its pads occupy: "},
        {"byte end", [&](json& m) { slot(m, 0)["byteEnd"] = slot(m, 0)["byteEnd"].get<int64_t>() + 13; },
         "media-head spliced reference 0 does not cover the render bytes its pads occupy: "},
        {"text runs count",
         [](json& m) {
             // Two splices need three runs: before, between and after. These two still add up to
             // 6, so only their number is wrong.
             m["layout"]["textRuns"] = {2, 4};
         },
         "media-head layout does not state the text runs around its spliced references: "},
        {"empty text run",
         [](json& m) {
             // The sum stays 6 and the number of runs stays 3, which leaves the zero in the middle
             // as the one broken rule.
             m["layout"]["textRuns"] = {2, 0, 4};
         },
         "media-head layout states an empty text run: "},
        {"fractional text run",
         [](json& m) {
             // 1.0 has the right value but the wrong JSON type. Text runs are read as strict
             // integers, and a run that is not one is refused with the same message as an empty
             // one.
             m["layout"]["textRuns"] = {2, 1.0, 3};
         },
         "media-head layout states an empty text run: "},
        {"runs against first rows",
         [](json& m) {
             // The count and the sum are right, but 1 dropped row and a run of 1 would put the
             // first slot at teacher row 2, while the slot states 3.
             m["layout"]["textRuns"] = {1, 2, 3};
         },
         "media-head text runs and spliced reference rows disagree: "},
        {"visual rows", [](json& m) { m["layout"]["visualRows"] = 11; },
         "media-head layout visual rows are not the rows its splices occupy: "},
        {"reader image count", [](json& m) { m["layout"]["readerImages"].erase(1); },
         "media-head layout does not state one reader image per spliced reference: "},
        {"reader image bytes", [](json& m) { m["layout"]["readerImages"][1]["bytes"] = 2001; },
         "media-head reader image 1 is not the spliced reference it answers: "},
        {"touching reader images", [](json& m) { m["layout"]["readerImages"][1]["start"] = 9; },
         "media-head reader images are not ordered, disjoint rows of the reader's own sequence: "},
        {"a reader image past the reader rows", [](json& m) { m["reader"]["rows"] = 17; },
         "media-head reader images are not ordered, disjoint rows of the reader's own sequence: "},
        {"captured images missing", [](json& m) { m["layout"]["capturedImages"] = nullptr; },
         "media-head layout does not carry the admitted record's own images: "},
        {"captured image start", [](json& m) { m["layout"]["capturedImages"][0]["start"] = 6; },
         "media-head captured image 0 is not the spliced reference it answers: "},
        {"a float where an integer belongs", [&](json& m) { slot(m, 0)["firstRow"] = 3.0; },
         "media-head firstRow is not an integer: "},
        {"a missing integer", [&](json& m) { slot(m, 1).erase("byteEnd"); }, "media-head byteEnd is not an integer: "},
        {"row map inside a splice", [](json& m) { m["rowmap"]["teacherRows"] = {1, 2, 6, 14, 15, 16}; },
         "media-head row map pairs a row inside a spliced reference's image rows: "},
        {"row map not ascending", [](json& m) { m["rowmap"]["teacherRows"] = {2, 1, 7, 14, 15, 16}; },
         "media-head teacher rows are not the served rows in ascending order: "},
        {"recounted runs", [](json& m) { m["rowmap"]["teacherRows"] = {1, 2, 14, 15, 16, 17}; },
         "media-head layout text runs do not match the rows this file serves: "},
        // Counts near the 64-bit range: each refused where the rule it breaks is checked, never
        // summed past the range on the way there.
        {"dropped rows past any sequence",
         [&](json& m) {
             // d is two below 2^63. Teacher and layout agree on it, and firstRow d + 1 is the
             // largest 64-bit value, so the fields look consistent, yet adding any further row to
             // that position would overflow.
             const int64_t d = std::numeric_limits<int64_t>::max() - 1;
             m["teacher"]["droppedRows"] = d;
             m["layout"]["droppedRows"] = d;
             slot(m, 0)["firstRow"] = d + 1;
         },
         "media-head row count does not match the served teacher grid: "},
        {"text runs whose sum passes 64 bits",
         [&](json& m) {
             // Two runs of 2^62 and one of 1 add up to 2^63 + 1, past the signed range. The first
             // rows are moved to match (1 dropped, the run, then 1 text row and 4 pads), so that
             // the earlier comparison of runs and slots passes and the sum is what gets tested.
             const int64_t big = int64_t{1} << 62;
             m["layout"]["textRuns"] = {big, 1, big};
             slot(m, 0)["firstRow"] = 1 + big;
             slot(m, 0)["firstOutputRow"] = big;
             slot(m, 1)["firstRow"] = 1 + big + 1 + 4;
             slot(m, 1)["firstOutputRow"] = big + 1;
         },
         "media-head text runs do not cover the served rows: "},
        // A slot of 2^18 pads (3.4 MB of render) against a stated render of a few hundred bytes:
        // refused before the render grows, with the render's message, not by the next slot's
        // offsets after it.
        {"a render longer than the stated one",
         [&](json& m) {
             // 512 * 512 is 2^18 rows, and the byte range is widened to 13 bytes for each of them,
             // so the slot agrees with itself and gets past the checks on its own fields.
             slot(m, 0)["rows"] = 1 << 18;
             slot(m, 0)["mergedHeight"] = 512;
             slot(m, 0)["mergedWidth"] = 512;
             slot(m, 0)["byteEnd"] = slot(m, 0)["byteStart"].get<int64_t>() + 13 * (int64_t{1} << 18);
         },
         "media-head rendered bytes do not match the conditioner render of this request: "},
        {"row map inside the second splice", [](json& m) { m["rowmap"]["teacherRows"] = {1, 2, 7, 13, 15, 16}; },
         "media-head row map pairs a row inside a spliced reference's image rows: "},
        {"row map at the last row of the first splice",
         [](json& m) { m["rowmap"]["teacherRows"] = {1, 6, 7, 14, 15, 16}; },
         "media-head row map pairs a row inside a spliced reference's image rows: "},
        {"reader width", [](json& m) { m["features"]["width"] = 9; },
         "media-head rows do not name the reader capture they were fitted on: "},
        {"reader taps", [](json& m) { m["features"]["taps"] = 2; },
         "media-head rows do not name the reader capture they were fitted on: "},
    };
    // As in the MOSS table, each case starts from a fresh manifest. The 6 rows on disk match the
    // valid one, so the rows file gives no reason for a refusal.
    for (const Mutation& r : rows) {
        SCOPED_TRACE(r.what);
        json m = qwen_manifest(prompt);
        r.change(m);
        const std::string path = write_case(dir, std::string("qwen_") + r.what, m, 6);
        EXPECT_EQ(read_error(path, prompt, "positive", tavrin::media_head::qwen_image_2_1_media_head_profile()),
                  r.message + path);
    }
}

TEST(MediaHeadLayout, Renders) {
    // Text only: no slots, the system block, the user header, the prompt, the assistant header.
    json m = qwen_manifest("");
    // The two-slot manifest is turned into a text-only one, which touches every field that speaks
    // of a splice: mode, conditioning, slots, both image lists, visual rows and runs. The teacher
    // grid shrinks to 1 dropped + 6 text + 2 padded = 9 rows. A null capturedImages is accepted
    // here, though it is refused when there are slots.
    const QwenRender text = qwen_render("", 0);
    m["prompt"]["mode"] = "text";
    m["layout"]["slots"] = json::array();
    m["layout"]["conditioning"] = "text_only";
    m["layout"]["textRuns"] = {6};
    m["layout"]["visualRows"] = 0;
    m["layout"]["readerImages"] = json::array();
    m["layout"]["capturedImages"] = nullptr;
    m["teacher"]["rows"] = 9;
    m["layout"]["teacherRows"] = 9;
    // The layout check is called directly, without a rows file. The 6 is the served row count that
    // the single text run has to cover.
    const tavrin::media_head::MediaHeadLayout l =
        tavrin::media_head::check_media_head_layout(m, m["prompt"], m["teacher"], 6, "p");
    // The render is compared with the helper and then with the text spelled out, because a mistake
    // made in both the helper and the reader would pass the first comparison alone.
    EXPECT_EQ(l.render, text.text);
    EXPECT_EQ(l.render,
              "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n<|im_start|>user\n "
              "<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_TRUE(l.splices.empty());
    // Two slots: a blank between the image blocks, none before the prompt; the pads' bytes.
    const json two = qwen_manifest("a cat");
    const tavrin::media_head::MediaHeadLayout t =
        tavrin::media_head::check_media_head_layout(two, two["prompt"], two["teacher"], 6, "p");
    EXPECT_NE(t.render.find("<|vision_end|> <image2><|vision_start|>"), std::string::npos);
    EXPECT_NE(t.render.find("<|vision_end|>a cat<|im_end|>"), std::string::npos);
    ASSERT_EQ(t.splices.size(), 2u);
    // The reader's byte range covers the pads without the vision marks around them: 4 pads of 13
    // bytes are 52, and 6 pads are 78.
    EXPECT_EQ(t.splices[0].byte_end - t.splices[0].byte_start, 13 * 4);
    EXPECT_EQ(t.splices[1].byte_end - t.splices[1].byte_start, 13 * 6);
    EXPECT_EQ(t.visual_rows, 10);
}

// ---------------------------------------------------------------------------------------------
// Loaders

TEST(MediaHeadLoaders, Moss) {
    const Dir dir;
    const std::string pos = write_case(dir, "pos", moss_manifest("a red fox"), 3);
    const std::string neg = write_case(dir, "neg", moss_manifest("blurry", "negative"), 3);
    std::string error;
    // The boolean says whether guidance is on. With guidance off an empty negative path is
    // accepted, and the second condition of the pair comes back empty.
    auto pair = tavrin::pipeline::load_moss_external_conditioning(pos, "", "a red fox", "blurry", false, &error);
    ASSERT_TRUE(pair.has_value()) << error;
    EXPECT_EQ(pair->first.c_crossattn.shape(), (tavrin::Shape{4096, 3}));
    EXPECT_TRUE(pair->second.empty());
    pair = tavrin::pipeline::load_moss_external_conditioning(pos, neg, "a red fox", "blurry", true, &error);
    ASSERT_TRUE(pair.has_value()) << error;
    EXPECT_FALSE(pair->second.empty());
    // The same paths as in the first call, but guidance now needs the negative side. The result is
    // empty and the reason is written to the string behind the last argument.
    EXPECT_FALSE(tavrin::pipeline::load_moss_external_conditioning(pos, "", "a red fox", "blurry", true, &error));
    EXPECT_EQ(error, "MOSS guidance requires a negative media-head manifest");
    json other = moss_manifest("blurry", "negative");
    // The manifest is valid when read by itself. It only fails when its answers are compared with
    // the id of the positive rows, which is a check the loader makes and the reader cannot.
    other["prompt"]["answers"] = "req-7";
    const std::string stray = write_case(dir, "stray", other, 3);
    // Guidance is off here, yet a negative path that is given is still read and matched, so a
    // stray file is not passed over in silence.
    EXPECT_FALSE(tavrin::pipeline::load_moss_external_conditioning(pos, stray, "a red fox", "blurry", false, &error));
    EXPECT_EQ(error, "negative MOSS rows answer a different positive request");
    // The error argument may be null: the failure then shows only in the empty result.
    EXPECT_FALSE(tavrin::pipeline::load_moss_external_conditioning(pos, stray, "a red fox", "blurry", true, nullptr));
    EXPECT_FALSE(tavrin::pipeline::load_moss_external_conditioning(pos, neg, "a red cat", "blurry", true, &error));
    EXPECT_EQ(error, "media-head rows bind a different prompt: " + pos);
}

TEST(MediaHeadLoaders, QwenReferencesByteSizeAndRole) {
    const Dir dir;
    const std::string pos = write_case(dir, "pos", qwen_manifest("a cat"), 6);
    const std::string neg = write_case(dir, "neg", qwen_manifest("", "negative"), 6);
    // The contents are not images. The loader compares file sizes and roles, so any bytes of the
    // stated length will do, and big.png is a single byte too long.
    write_text(dir.path("a.png"), std::string(1000, 'a'));
    write_text(dir.path("b.png"), std::string(2000, 'b'));
    write_text(dir.path("big.png"), std::string(1001, 'a'));
    using Ref = tavrin::pipeline::MediaHeadReference;
    // The second reference gives no role although the manifest calls it a source. An empty role
    // makes no claim and passes; only a stated role that differs is refused.
    const std::vector<Ref> refs = {{dir.path("a.png"), "reference"}, {dir.path("b.png"), ""}};
    std::string error;
    auto pair = tavrin::pipeline::load_qwen_external_conditioning(pos, neg, "a cat", "", true, refs, &error);
    ASSERT_TRUE(pair.has_value()) << error;
    ASSERT_TRUE(pair->second.image_layout.has_value());
    // The valid two-reference manifest is the same in these cases and only the list of references
    // varies: a wrong size, a wrong role, an absent file, a directory in place of a file, and one
    // reference too few.
    const struct {
        std::vector<Ref> refs;
        std::string message;
    } cases[] = {
        {{{dir.path("big.png"), ""}, {dir.path("b.png"), ""}},
         "reference 0 '" + dir.path("big.png") + "' is missing or is not the byte size these rows name"},
        {{{dir.path("a.png"), "source"}, {dir.path("b.png"), ""}},
         "reference 0 '" + dir.path("a.png") + "' is the reference these rows name, not a source"},
        {{{dir.path("a.png"), ""}, {dir.path("none.png"), ""}},
         "reference 1 '" + dir.path("none.png") + "' is missing or is not the byte size these rows name"},
        {{{dir.path("a.png"), ""}, {dir.root.string(), ""}},
         "reference 1 '" + dir.root.string() + "' is missing or is not the byte size these rows name"},
        {{{dir.path("a.png"), ""}}, "media-head rows splice 2 references and the request hands 1: " + pos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // No negative path and no guidance, so a failure can only come from the positive rows and
        // the references handed in with them.
        EXPECT_FALSE(tavrin::pipeline::load_qwen_external_conditioning(pos, "", "a cat", "", false, c.refs, &error));
        EXPECT_EQ(error, c.message);
    }
    // The references are the valid ones again, which leaves the missing negative manifest as the
    // reason for the failure.
    EXPECT_FALSE(tavrin::pipeline::load_qwen_external_conditioning(pos, "", "a cat", "", true, refs, &error));
    EXPECT_EQ(error, "Qwen Image 2.1 guidance requires a negative media-head manifest");
    json stray = qwen_manifest("", "negative");
    // The positive id is "q-1", so these otherwise valid negative rows belong to another request
    // and must not be paired with it.
    stray["prompt"]["answers"] = "q-9";
    const std::string stray_path = write_case(dir, "stray", stray, 6);
    EXPECT_FALSE(tavrin::pipeline::load_qwen_external_conditioning(pos, stray_path, "a cat", "", true, refs, &error));
    EXPECT_EQ(error, "negative Qwen Image 2.1 rows answer a different positive request");
}

}  // namespace
