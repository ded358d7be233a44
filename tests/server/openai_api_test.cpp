// The OpenAI-style routes from outside: the model list, generations (JSON) and edits (multipart),
// with the request mapping checked in what the engine received.
#include "server_harness.h"

using namespace server_test;

namespace {

// One server is shared by all tests here. Each request is answered only when its images are ready,
// so the last engine record right after an answer belongs to that request, and no polling is
// needed.
class OpenAiApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ServerOptions options;
        // Width 320 and height 256 differ from each other and from the sizes the requests ask for,
        // so a fallback to them is easy to recognise.
        options.args = {"--lora-model-dir", "{dir}/loras", "-W", "320", "-H", "256"};
        server_ = new ServerProcess(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static inline ServerProcess* server_ = nullptr;
};

// Compares the raw text, which fixes the order of the fields as well as their values.
TEST_F(OpenAiApi, ModelList) {
    auto r = server_->client()->Get("/v1/models");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"data":[{"id":"tavrin-local","object":"model","owned_by":"local"}]})");
}

// Checks how size, n and the extra-arguments tag turn into engine parameters, by comparing each
// request with the record the engine left.
TEST_F(OpenAiApi, GenerationsMapTheRequest) {
    auto c = server_->client();
    const std::string open = "<tavrin_extra_args>";
    const std::string close = "</tavrin_extra_args>";
    // A request body with the size and batch the engine should receive for it.
    struct Case {
        json body;
        int width, height, batch;
    };
    // The count is brought into the range 1 to 8: 0 and -3 become 1, and 20 becomes 8. A fraction
    // is cut, so 2.9 gives 2, and true counts as 1. Spaces in a size are ignored, and auto means
    // the same as no size.
    const Case cases[] = {
        {{{"prompt", "p"}}, 320, 256, 1},  // the command line's size is the fallback
        {{{"prompt", "p"}, {"size", "128x96"}, {"n", 0}}, 128, 96, 1},
        {{{"prompt", "p"}, {"size", "128x96"}, {"n", -3}}, 128, 96, 1},
        {{{"prompt", "p"}, {"n", 20}}, 320, 256, 8},
        {{{"prompt", "p"}, {"size", " 640 x 480 "}, {"n", 2.9}}, 640, 480, 2},
        {{{"prompt", "p"}, {"size", "auto"}, {"n", true}}, 320, 256, 1},
    };
    for (const Case& k : cases) {
        auto r = post_json(*c, "/v1/images/generations", k.body);
        ASSERT_EQ(r->status, 200) << k.body.dump() << " -> " << r->body;
        const json answer = body_json(r);
        // The answer must hold as many images as the engine was asked for, so the limited count is
        // visible to the client too.
        EXPECT_EQ(answer["data"].size(), static_cast<size_t>(k.batch)) << k.body.dump();
        EXPECT_EQ(answer["output_format"], "png");
        const json engine = server_->records().back();
        EXPECT_EQ(engine["width"], k.width) << k.body.dump();
        EXPECT_EQ(engine["height"], k.height) << k.body.dump();
        EXPECT_EQ(engine["batch_count"], k.batch) << k.body.dump();
    }

    // The extra-arguments tag overrides the request; the rest of the prompt is kept as written.
    auto tagged = post_json(*c, "/v1/images/generations",
                            {{"prompt", "a cat " + open + R"({"seed":100,"width":64,"height":64})" + close},
                             {"n", 2},
                             {"output_format", "JPEG"},
                             {"output_compression", 150}});
    // The output_compression of 150 is above 100 and must not cause a refusal.
    ASSERT_EQ(tagged->status, 200) << tagged->body;
    const json answer = body_json(tagged);
    EXPECT_EQ(answer["output_format"], "jpeg");
    const json engine = server_->records().back();
    // Only the tag is cut out, and the space before it stays.
    EXPECT_EQ(engine["prompt"], "a cat ");
    EXPECT_EQ(engine["seed"], 100);
    // The tag's width wins over the 320 of the command line.
    EXPECT_EQ(engine["width"], 64);
    ASSERT_EQ(answer["data"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string jpeg = base64_decode(answer["data"][i]["b64_json"]);
        EXPECT_EQ(jpeg.substr(0, 2), "\xff\xd8");
        // The parameters are stored as plain text in the JPEG, so a search through the raw bytes
        // finds them. The seeds are 100 and 101, one per image.
        EXPECT_NE(jpeg.find("Seed: " + std::to_string(100 + i) + ","), std::string::npos);  // comment segment
    }
    // Here the prompt field holds nothing but the tag, and the real prompt comes from inside it.
    // Turning off embed_image_metadata must leave the PNG without its parameters text.
    auto bare = post_json(
        *c, "/v1/images/generations",
        {{"prompt",
          open + R"({"prompt":"from the tag","embed_image_metadata":false,"width":64,"height":64})" + close}});
    ASSERT_EQ(bare->status, 200);
    EXPECT_EQ(server_->records().back()["prompt"], "from the tag");
    EXPECT_FALSE(read_png(base64_decode(body_json(bare)["data"][0]["b64_json"])).has_parameters);
}

// Each refused or failed request must give an exact status and message, and a final request shows
// that a valid LoRA in the tag is accepted.
TEST_F(OpenAiApi, GenerationErrors) {
    auto c = server_->client();
    // Written before the requests so that the last one can name it by its listed path.
    write_file(server_->dir() / "loras" / "style.safetensors", "x");
    const std::string open = "<tavrin_extra_args>";
    const std::string close = "</tavrin_extra_args>";
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // A null prompt is a wrong type and gives invalid request, while an absent or empty one gives
    // prompt required. Anything wrong inside the tag, even a LoRA path that is not listed, is
    // reported as a bad tag. The last two rows fail in or after the engine, so they are 500, and
    // the message leaves out the engine's own reason, which the native job record includes.
    const Case cases[] = {
        {"", 400, "empty body"},
        {"{", 400, "invalid json"},
        {"[]", 400, "body must be an object"},
        {"{}", 400, "prompt required"},
        {R"({"prompt":""})", 400, "prompt required"},
        {R"({"n":"2"})", 400, "invalid request"},
        {R"({"prompt":null})", 400, "invalid request"},
        {R"({"prompt":"p","output_format":"webp"})", 400, "invalid output_format, must be one of [png, jpeg]"},
        {json{{"prompt", "p " + open + "{oops" + close}}.dump(), 400, "invalid tavrin_extra_args"},
        {json{{"prompt", "p " + open + R"({"lora":[{"path":"/etc/passwd"}]})" + close}}.dump(), 400,
         "invalid tavrin_extra_args"},
        {json{{"prompt", "p"}, {"size", "8192x64"}}.dump(), 400, "invalid size"},
        {json{{"prompt", "p"}, {"size", "128x"}}.dump(), 400, "invalid size"},
        {json{{"prompt", std::string(20000, '(')}}.dump(), 400, "prompt is longer than 16384 bytes"},
        {R"({"prompt":"fake:fail","size":"64x64"})", 500, "generate_image returned no results"},
        {R"({"prompt":"fake:badchannels","size":"64x64"})", 500, "the result could not be encoded"},
    };
    for (const Case& k : cases) {
        // Sent as raw text, because some rows are not valid JSON.
        auto r = c->Post("/v1/images/generations", k.body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.body.substr(0, 60) << " -> " << r->body;
        EXPECT_EQ(body_json(r)["error"], k.error) << k.body.substr(0, 60);
    }
    // A listed LoRA in the tag is resolved through the LoRA list.
    auto ok = post_json(
        *c, "/v1/images/generations",
        {{"prompt", "p " + open + R"({"lora":[{"path":"style.safetensors"}],"width":64,"height":64})" + close}});
    ASSERT_EQ(ok->status, 200) << ok->body;
    // The request gave a relative path, and the engine receives the full path under the LoRA
    // directory.
    EXPECT_EQ(server_->records().back()["loras"][0]["path"], (server_->dir() / "loras" / "style.safetensors").string());
}

// Lets the calls below write a form as a braced list. The four values of each part are name,
// content, file name and content type, and an ordinary field leaves the last two empty.
httplib::MultipartFormDataItems form(std::initializer_list<httplib::MultipartFormData> parts) {
    return httplib::MultipartFormDataItems(parts);
}

// Follows uploaded images into the engine as first image, references and mask, then checks the
// refusals.
TEST_F(OpenAiApi, EditsTakeUploadsAsInitReferenceAndMask) {
    auto c = server_->client();
    // The two uploads differ in shape and in fill value, so the checks can tell which one ended up
    // where.
    const std::string wide = make_png(96, 64, 10);
    const std::string square = make_png(64, 64, 200);
    auto r = c->Post("/v1/images/edits", form({{"prompt", "repaint", "", ""},
                                               {"image[]", wide, "a.png", "image/png"},
                                               {"image[]", square, "b.png", "image/png"},
                                               {"image", square, "ignored.png", "image/png"},
                                               {"mask", make_png(96, 64, 255), "mask.png", "image/png"},
                                               {"n", "3", "", ""}}));
    ASSERT_EQ(r->status, 200) << r->body;
    // The form sends n as text, and it is still read as the number 3.
    EXPECT_EQ(body_json(r)["data"].size(), 3u);
    json engine = server_->records().back();
    EXPECT_EQ(engine["width"], 96);  // no size: the first upload's
    EXPECT_EQ(engine["height"], 64);
    // The first upload serves twice, as the init image and as the first reference.
    EXPECT_EQ(engine["init_image"]["width"], 96);
    EXPECT_EQ(engine["init_image"]["first"], 10);
    // Two references, not three: once there are image[] parts, the part named image is left out.
    ASSERT_EQ(engine["ref_images"].size(), 2u);
    EXPECT_EQ(engine["ref_images"][1]["width"], 64);
    // The mask reaches the engine with a single channel.
    EXPECT_EQ(engine["mask_image"]["channel"], 1);
    EXPECT_EQ(engine["mask_image"]["first"], 255);

    // With no image[] part, a part named image is accepted in its place.
    auto sized = c->Post("/v1/images/edits", form({{"prompt", "p", "", ""},
                                                   {"image", square, "one.png", "image/png"},
                                                   {"size", "128x96", "", ""},
                                                   {"output_format", "JPEG", "", ""}}));
    ASSERT_EQ(sized->status, 200) << sized->body;
    EXPECT_EQ(body_json(sized)["output_format"], "jpeg");
    engine = server_->records().back();
    // An explicit size wins over the upload's own 64 x 64.
    EXPECT_EQ(engine["width"], 128);
    EXPECT_EQ(engine["ref_images"].size(), 1u);
    // Without an uploaded mask the engine still gets a mask entry with the output's size, but with
    // no pixels behind it.
    EXPECT_EQ(engine["mask_image"]["pixels"], false);
    EXPECT_EQ(engine["mask_image"]["width"], 128);

    struct Case {
        httplib::MultipartFormDataItems items;
        int status;
        std::string error;
    };
    // A prompt sent as a file does not count as a prompt. Image numbers in the messages start at
    // 0, so the cut-off second upload is image 1. The last row gives no size, so the upload's 5000
    // x 8 is used, and both sides are outside 64 to 4096.
    const Case cases[] = {
        {form({{"image[]", square, "a.png", "image/png"}}), 400, "prompt required"},
        {form({{"prompt", "p", "p.txt", "text/plain"}, {"image[]", square, "a.png", "image/png"}}), 400,
         "prompt required"},
        {form({{"prompt", "p", "", ""}}), 400, "at least one image[] required"},
        {form({{"prompt", "p", "", ""}, {"image[]", "not an image", "a.png", "image/png"}}), 400,
         "uploaded image 0 could not be decoded"},
        {form({{"prompt", "p", "", ""},
               {"image[]", square, "a.png", "image/png"},
               {"image[]", wide.substr(0, 60), "b.png", "image/png"}}),
         400, "uploaded image 1 could not be decoded"},
        {form({{"prompt", "p", "", ""},
               {"image", square, "a.png", "image/png"},
               {"mask", "junk", "m.png", "image/png"}}),
         400, "the mask could not be decoded"},
        {form({{"prompt", "p", "", ""}, {"image", square, "a.png", "image/png"}, {"output_format", "gif", "", ""}}),
         400, "invalid output_format, must be one of [png, jpeg]"},
        {form({{"prompt", "p", "", ""}, {"image", make_png(5000, 8, 1), "a.png", "image/png"}}), 400,
         "width and height must be between 64 and 4096"},
    };
    for (const Case& k : cases) {
        auto e = c->Post("/v1/images/edits", k.items);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->status, k.status) << e->body;
        EXPECT_EQ(body_json(e)["error"], k.error);
    }
    // The content type is checked first: this body also lacks an image, yet the answer is about
    // the type.
    auto json_body = post_json(*c, "/v1/images/edits", {{"prompt", "p"}});
    EXPECT_EQ(json_body->status, 400);
    EXPECT_EQ(body_json(json_body)["error"], "Content-Type must be multipart/form-data");
}

}  // namespace
