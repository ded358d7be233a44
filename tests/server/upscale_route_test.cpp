// The upscale route and the upscaler listings of the server program with the real upscalers: a tiny
// MoSR model returns a 4x image, the listings carry each file's probed scale, and a file the probe
// lists but the network cannot take answers 500.
#include "server_harness.h"

using namespace server_test;

namespace {

// A safetensors file of zero-filled F16 tensors (torch-order shapes).
void write_zero_safetensors(const fs::path& path, const std::vector<std::pair<std::string, std::vector<int64_t>>>& t) {
    json header = json::object();
    size_t offset = 0;
    for (const auto& [name, shape] : t) {
        size_t n = 2;
        for (int64_t d : shape) {
            n *= static_cast<size_t>(d);
        }
        header[name] = {{"dtype", "F16"}, {"shape", shape}, {"data_offsets", {offset, offset + n}}};
        offset += n;
    }
    const std::string text = header.dump();
    const uint64_t size = text.size();
    std::string bytes(reinterpret_cast<const char*>(&size), 8);
    bytes += text;
    bytes.append(offset, '\0');
    write_file(path, bytes);
}

// An ESRGAN x2 with one block at 32 features (the network is built at 64).
void write_narrow_esrgan(const fs::path& path) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> t;
    auto conv = [&](const std::string& name, int64_t in, int64_t out) {
        t.push_back({name + ".weight", {out, in, 3, 3}});
        t.push_back({name + ".bias", {out}});
    };
    conv("conv_first", 3, 32);
    for (int k = 1; k <= 3; ++k) {
        for (int j = 1; j <= 5; ++j) {
            conv("body.0.rdb" + std::to_string(k) + ".conv" + std::to_string(j), 32 + (j - 1) * 16, j == 5 ? 32 : 16);
        }
    }
    for (const char* name : {"conv_body", "conv_up1", "conv_hr"}) {
        conv(name, 32, 32);
    }
    conv("conv_last", 32, 3);
    write_zero_safetensors(path, t);
}

TEST(UpscaleRoute, RealUpscalersThroughHttp) {
    ServerOptions options;
    // Two compute threads: the compute library's threads wait for each other by spinning, which on a
    // machine busy with other tests costs far more than the upscale itself with one per core.
    options.args = {"--hires-upscalers-dir", "{dir}/upscalers", "--threads", "2"};
    ServerProcess server(options);
    const fs::path dir = server.dir() / "upscalers";
    fs::copy_file(std::string(TAVRIN_FIXTURE_DIR) + "/model/upscaler/mosr_x4.safetensors", dir / "a_mosr.safetensors");
    write_narrow_esrgan(dir / "b_narrow.safetensors");
    write_file(dir / "c_junk.pth", "not a model");
    auto c = server.client();

    auto listed = c->Get("/sdapi/v1/upscalers");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    std::map<std::string, int> scales;
    for (const json& entry : body_json(listed)) {
        scales[entry["name"].get<std::string>()] = entry["scale"].get<int>();
    }
    EXPECT_EQ(scales["a_mosr"], 4);
    EXPECT_EQ(scales["b_narrow"], 2);  // the probe reads names only
    auto caps = c->Get("/tavrin/v1/capabilities");
    ASSERT_TRUE(caps);
    EXPECT_EQ(body_json(caps)["upscale"], true);

    const std::string png = base64_encode_text(make_png(24, 16, 77));
    auto ok = post_json(*c, "/tavrin/v1/upscale", {{"image", png}, {"upscaler", "a_mosr"}, {"tile_size", 32}});
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << ok->body;
    const json answer = body_json(ok);
    EXPECT_EQ(answer["scale"], 4);
    EXPECT_EQ(answer["width"], 96);
    EXPECT_EQ(answer["height"], 64);
    const PngInfo out = read_png(base64_decode(answer["images"][0]["b64_json"]));
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.width, 96u);
    EXPECT_EQ(out.height, 64u);

    // Larger than one tile, twice in a row, as JPEG.
    auto tiled = post_json(*c, "/tavrin/v1/upscale",
                           {{"image", base64_encode_text(make_png(45, 37, 120))},
                            {"upscaler", "a_mosr"},
                            {"tile_size", 32},
                            {"repeats", 2},
                            {"output_format", "jpeg"}});
    ASSERT_TRUE(tiled);
    ASSERT_EQ(tiled->status, 200) << tiled->body;
    EXPECT_EQ(body_json(tiled)["width"], 45 * 16);
    EXPECT_EQ(body_json(tiled)["height"], 37 * 16);

    auto narrow = post_json(*c, "/tavrin/v1/upscale", {{"image", png}, {"upscaler", "b_narrow"}});
    ASSERT_TRUE(narrow);
    EXPECT_EQ(narrow->status, 500);
    EXPECT_EQ(body_json(narrow)["error"], "the upscaler model could not be loaded");
    auto junk = post_json(*c, "/tavrin/v1/upscale", {{"image", png}, {"upscaler", "c_junk"}});
    ASSERT_TRUE(junk);
    EXPECT_EQ(junk->status, 400);
}

}  // namespace
