// Uploaded images against the request limits, from outside: sizes are refused from the image
// headers before anything is decoded (the server's peak memory shows it), the number of reference
// images and the pixels of one request are bounded on every route family, and the decoded images that
// queued jobs hold are bounded and given back when a job ends or is cancelled.
#include <zlib.h>

#include <functional>

#include "server_harness.h"

using namespace server_test;

namespace {

// A one-colour RGB PNG of any size, compressed on the fly (an 8192 x 8192 one is about 200 KB).
std::string solid_png(uint32_t width, uint32_t height, uint8_t grey) {
    auto put32 = [](std::string& s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s.push_back(static_cast<char>((v >> shift) & 0xff));
        }
    };
    auto chunk = [&](std::string& out, const std::string& type, const std::string& data) {
        put32(out, static_cast<uint32_t>(data.size()));
        const std::string body = type + data;
        out += body;
        put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    };
    z_stream z{};
    deflateInit(&z, 9);
    std::string row(1 + static_cast<size_t>(width) * 3, static_cast<char>(grey));
    row[0] = '\0';
    std::string compressed;
    std::vector<unsigned char> out(1 << 16);
    for (uint32_t y = 0; y < height; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            compressed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, width);
    put32(ihdr, height);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", compressed);
    chunk(png, "IEND", "");
    return png;
}

httplib::Result edits(httplib::Client& c, const std::vector<std::string>& images) {
    httplib::MultipartFormDataItems items = {{"prompt", "p", "", ""}};
    for (size_t i = 0; i < images.size(); ++i) {
        items.push_back({"image[]", images[i], "i" + std::to_string(i) + ".png", "image/png"});
    }
    return c.Post("/v1/images/edits", items);
}

std::string message_of(const httplib::Result& r) {
    const json body = body_json(r);
    return body.contains("message") ? body["message"].get<std::string>() : body.value("error", "");
}

// Four solid 8192 x 8192 PNGs (one request of about 1 MB) once took the server to the kernel's
// out-of-memory killer. Each route family refuses them from their headers: nothing is decoded, so
// the server's peak memory stays where it was.
TEST(ImageLimits, HugeUploadsAreRefusedBeforeDecoding) {
    ServerProcess server;
    auto c = server.client();
    const std::string huge = solid_png(8192, 8192, 200);
    const std::string huge64 = base64_encode_text(huge);
    ASSERT_LT(huge.size(), 1u << 20);
    const long peak_before = server.peak_resident_kib();

    auto openai = edits(*c, {huge, huge, huge, huge});
    ASSERT_TRUE(openai);
    EXPECT_EQ(openai->status, 400) << openai->body;
    EXPECT_NE(message_of(openai).find("8192x8192"), std::string::npos) << openai->body;

    auto a1111 = post_json(*c, "/sdapi/v1/img2img",
                           {{"prompt", "p"}, {"init_images", {huge64}}, {"extra_images", {huge64, huge64, huge64}}});
    ASSERT_TRUE(a1111);
    EXPECT_EQ(a1111->status, 400) << a1111->body;
    EXPECT_NE(message_of(a1111).find("8192x8192"), std::string::npos) << a1111->body;

    auto native =
        post_json(*c, "/tavrin/v1/img_gen", {{"prompt", "p"}, {"ref_images", {huge64, huge64, huge64, huge64}}});
    ASSERT_TRUE(native);
    EXPECT_EQ(native->status, 400) << native->body;
    EXPECT_NE(message_of(native).find("8192x8192"), std::string::npos) << native->body;

    // One decoded 8192 x 8192 RGB image alone is 192 MiB.
    const long grown = server.peak_resident_kib() - peak_before;
    EXPECT_LT(grown, 64 * 1024) << "peak resident memory grew by " << grown << " KiB";
    EXPECT_TRUE(server.records().empty());
}

// Request bodies found to hang the image decoder (a run-length HDR that never ends) or to make it
// allocate a gigabyte (BMP headers declaring 8192 x 8192 with no pixels): refused before decoding.
TEST(ImageLimits, HostileImageBodiesAreRefusedBeforeDecoding) {
    ServerProcess server;
    auto c = server.client();
    c->set_read_timeout(20, 0);
    const long peak_before = server.peak_resident_kib();
    const std::pair<const char*, const char*> cases[] = {
        {"generation_json_4_bmp_headers.json", "/tavrin/v1/img_gen"},
        {"sdapi_img2img_hdr.json", "/sdapi/v1/img2img"},
        {"native_img_gen_hdr.json", "/tavrin/v1/img_gen"},
    };
    for (const auto& [file, route] : cases) {
        const std::string body = read_file(fs::path(TAVRIN_FIXTURE_DIR) / "server" / file);
        ASSERT_FALSE(body.empty()) << file;
        auto r = c->Post(route, body, "application/json");
        ASSERT_TRUE(r) << file << ": no answer";
        EXPECT_EQ(r->status, 400) << file << ": " << r->body;
    }
    EXPECT_LT(server.peak_resident_kib() - peak_before, 64 * 1024);
    EXPECT_TRUE(server.records().empty());
}

// The count of reference images and the pixels of one request, on each route family.
TEST(ImageLimits, CountAndTotalPixelsOfARequest) {
    ServerProcess server;
    auto c = server.client();
    const std::string small = solid_png(64, 64, 90);
    const std::string large = solid_png(4096, 4096, 90);  // the largest accepted, 16 M pixels
    const std::string small64 = base64_encode_text(small);
    const std::string large64 = base64_encode_text(large);

    struct Case {
        const char* what;
        std::function<httplib::Result()> send;
        const char* reason;
    };
    const Case cases[] = {
        {"nine edits uploads", [&] { return edits(*c, std::vector<std::string>(9, small)); },
         "at most 8 reference images"},
        {"nine extra_images",
         [&] {
             return post_json(*c, "/sdapi/v1/img2img",
                              {{"prompt", "p"},
                               {"extra_images", json::array({small64, small64, small64, small64, small64, small64,
                                                             small64, small64, small64})}});
         },
         "at most 8 reference images"},
        {"nine ref_images",
         [&] {
             return post_json(*c, "/tavrin/v1/img_gen",
                              {{"prompt", "p"}, {"ref_images", json(std::vector<std::string>(9, small64))}});
         },
         "at most 8 reference images"},
        {"five largest edits uploads", [&] { return edits(*c, std::vector<std::string>(5, large)); },
         "at most 67108864 pixels together"},
        {"five largest native images",
         [&] {
             return post_json(*c, "/tavrin/v1/img_gen",
                              {{"prompt", "p"},
                               {"init_image", large64},
                               {"ref_images", json(std::vector<std::string>(4, large64))}});
         },
         "at most 67108864 pixels together"},
        {"a GIF upload", [&] { return edits(*c, {"GIF89a\x01\x00\x01\x00\x00\x00\x00;"}); },
         "is not a PNG or JPEG image"},
    };
    for (const Case& k : cases) {
        auto r = k.send();
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(r->status, 400) << k.what << ": " << r->body;
        EXPECT_NE(message_of(r).find(k.reason), std::string::npos) << k.what << ": " << r->body;
    }
    EXPECT_TRUE(server.records().empty());

    // Eight small references are fine everywhere.
    auto ok = post_json(
        *c, "/tavrin/v1/img_gen",
        {{"prompt", "p"}, {"width", 64}, {"height", 64}, {"ref_images", json(std::vector<std::string>(8, small64))}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 202) << ok->body;
    const json done = wait_for_job(*c, body_json(ok)["id"]);
    EXPECT_EQ(done["status"], "completed");
    ASSERT_EQ(server.records().size(), 1u);
    EXPECT_EQ(server.records()[0]["ref_images"].size(), 8u);
}

// Queued jobs may hold --max-queued-image-mb of decoded images; a job that ends or is cancelled gives
// its share back, so the next submission fits again.
TEST(ImageLimits, QueuedJobsHoldABoundedAmountOfImages) {
    ServerOptions options;
    options.args = {"--max-queued-image-mb", "64"};
    ServerProcess server(options);
    auto c = server.client();
    const std::string image64 = base64_encode_text(solid_png(2048, 2048, 10));  // 12 MiB decoded
    const json with_images = {{"prompt", "p"}, {"width", 64}, {"height", 64}, {"ref_images", {image64, image64}}};

    auto blocker = post_json(
        *c, "/tavrin/v1/img_gen",
        {{"prompt", "fake:sleep=1000"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 10}}}});
    ASSERT_TRUE(blocker);
    ASSERT_EQ(blocker->status, 202);
    std::vector<std::string> queued;
    for (int i = 0; i < 2; ++i) {
        auto r = post_json(*c, "/tavrin/v1/img_gen", with_images);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202) << r->body;
        queued.push_back(body_json(r)["id"]);
    }
    auto refused = post_json(*c, "/tavrin/v1/img_gen", with_images);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429) << refused->body;
    EXPECT_EQ(body_json(refused)["error"], "job queue is full");

    auto cancel = c->Post(("/tavrin/v1/jobs/" + queued[0] + "/cancel").c_str());
    ASSERT_TRUE(cancel);
    EXPECT_EQ(body_json(cancel)["status"], "cancelled");
    auto again = post_json(*c, "/tavrin/v1/img_gen", with_images);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 202) << again->body;
    EXPECT_EQ(wait_for_job(*c, body_json(again)["id"], 60.0)["status"], "completed");
    // Every job has ended, completed or cancelled: the whole budget is free again.
    auto blocker2 = post_json(
        *c, "/tavrin/v1/img_gen",
        {{"prompt", "fake:sleep=1000"}, {"width", 64}, {"height", 64}, {"sample_params", {{"sample_steps", 10}}}});
    ASSERT_TRUE(blocker2);
    for (int i = 0; i < 2; ++i) {
        auto r = post_json(*c, "/tavrin/v1/img_gen", with_images);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 202) << "after the queue drained, submission " << i << ": " << r->body;
    }
}

}  // namespace

namespace {

// A grey JPEG whose scan names an AC table it never defines decodes with the standard tables; it is
// the same image in every image field of every route family (it was taken as an init or reference
// image and refused as an end, control or IP-adapter image, as any grey image was). A grey PNG is
// taken alike.
TEST(ImageFields, AGreyImageIsTakenByEveryField) {
    const std::string path =
        std::string(TAVRIN_SOURCE_DIR) + "/fuzz/images/regressions/images/jpeg_min_no_ac_table.jpg";
    const std::string jpeg = read_file(path);
    if (jpeg.empty()) {
        GTEST_SKIP() << "missing " << path;
    }
    ServerProcess server;
    auto c = server.client();
    for (const auto& [name, image] :
         {std::pair<const char*, std::string>{"jpeg", jpeg}, {"grey png", make_png(8, 8, 90, true)}}) {
        const std::string b64 = base64_encode_text(image);
        for (const char* key : {"init_image", "end_image", "control_image", "ip_adapter_image", "ref_images"}) {
            json body = {{"prompt", "p"}, {"width", 64}, {"height", 64}};
            body[key] = std::string(key) == "ref_images" ? json::array({b64}) : json(b64);
            auto r = post_json(*c, "/tavrin/v1/img_gen", body);
            ASSERT_TRUE(r) << key;
            EXPECT_EQ(r->status, 202) << name << " as " << key << ": " << r->body;
        }
        auto img2img = post_json(
            *c, "/sdapi/v1/img2img",
            {{"prompt", "p"}, {"init_images", {b64}}, {"extra_images", {b64}}, {"width", 64}, {"height", 64}});
        ASSERT_TRUE(img2img);
        EXPECT_EQ(img2img->status, 200) << name << ": " << img2img->body.substr(0, 300);
        httplib::MultipartFormDataItems form = {
            {"prompt", "p", "", ""}, {"size", "64x64", "", ""}, {"image[]", image, "i.jpg", "image/jpeg"}};
        auto edit = c->Post("/v1/images/edits", form);
        ASSERT_TRUE(edit);
        EXPECT_EQ(edit->status, 200) << name << ": " << edit->body.substr(0, 300);
    }
}

}  // namespace
