// Format dispatch: which reader a source goes to, the name prefix, the log lines, shards,
// diffusers directories, a transformers model folder and merged metadata.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// A GGUF head with one U8 metadata pair under `key` and no tensors.
Bytes gguf_with_key(const std::string& key) {
    Bytes b;
    put_str(b, "GGUF");
    put_u32(b, 3);
    put_u64(b, 0);
    put_u64(b, 1);
    put_u64(b, key.size());
    put_str(b, key);
    put_u32(b, 0);
    b.push_back(7);
    return b;
}

// A GGUF file that names one F32 tensor "w" twice (ggml's reader refuses it, the own reader reads
// both records).
Bytes gguf_twice() {
    Bytes b;
    put_str(b, "GGUF");
    put_u32(b, 3);
    put_u64(b, 2);
    put_u64(b, 0);
    for (uint64_t offset : {0, 32}) {
        put_u64(b, 1);
        put_str(b, "w");
        put_u32(b, 1);
        put_u64(b, 4);
        put_u32(b, 0);
        put_u64(b, offset);
    }
    b.resize(96 + 48, 0);
    return b;
}

std::vector<std::string> catalog_names(const ModelLoader& l) {
    std::vector<std::string> n;
    for (const auto& [name, ts] : l.catalog())
        n.push_back(name);
    return n;
}

}  // namespace

TEST(ModelLoaderDispatch, EveryFormatReadsTheSameStateDict) {
    const nlohmann::json expected = load_expected("common");
    std::vector<std::string> want;
    for (const auto& r : expected["records"])
        want.push_back("m." + r["name"].get<std::string>());
    const std::pair<std::string, std::string> files[] = {
        {"common.safetensors", "safetensors format"}, {"common.gguf", "gguf format"},
        {"common_zip.pt", "torch zip format"},        {"common_legacy.pt", "torch legacy format"},
        {"common_raw.pth", "torch legacy format"},
    };
    std::vector<TensorStorage> first;
    for (const auto& [file, format] : files) {
        SCOPED_TRACE(file);
        LogCapture log;
        ModelLoader loader;
        const std::string path = fixture(file);
        ASSERT_TRUE(loader.parse_file(path, "m."));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + path + " using " + format));
        EXPECT_EQ(catalog_names(loader), want);
        EXPECT_EQ(loader.file_paths(), std::vector<std::string>{path});
        ASSERT_EQ(loader.source_stamps().size(), 1u);
        EXPECT_EQ(loader.source_stamps()[0].size, fs::file_size(path));
        std::vector<TensorStorage> records;
        for (const auto& [name, ts] : loader.catalog())
            records.push_back(ts);
        if (first.empty()) {
            first = records;
        }
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].type, first[i].type);
            EXPECT_EQ(std::vector<int64_t>(records[i].ne, records[i].ne + 5),
                      std::vector<int64_t>(first[i].ne, first[i].ne + 5));
            EXPECT_EQ(records[i].file_index, 0u);
            EXPECT_EQ(record_bytes(path, records[i]), record_bytes(fixture("common.safetensors"), first[i]));
        }
    }
}

TEST(ModelLoaderDispatch, PrefixIsNotRepeated) {
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(fixture("common.safetensors"), "blk."));
    EXPECT_EQ(catalog_names(loader).front(), "blk.a.weight");
    EXPECT_EQ(loader.metadata(), (std::map<std::string, std::string>{{"format", "pt"}, {"origin", "fixture"}}));
}

TEST(ModelLoaderDispatch, ShardedIndexAndDiffusersDirectories) {
    // Shards: one stamp per file read, metadata merged with the later shard winning.
    {
        LogCapture log;
        ModelLoader loader;
        const std::string index = fixture("sharded/model.safetensors.index.json");
        ASSERT_TRUE(loader.parse_file(index, ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + index + " using safetensors index format"));
        EXPECT_EQ(loader.catalog().size(), 5u);
        EXPECT_EQ(loader.file_paths().size(), 2u);
        EXPECT_EQ(loader.source_stamps().size(), 3u);
        EXPECT_EQ(loader.metadata(),
                  (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"shared", "second"}}));
    }
    // A directory holding only the index goes through it: directory, index and shard stamps.
    {
        LogCapture log;
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(fixture("rootidx"), "p."));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + fixture("rootidx") + " using root safetensors index"));
        EXPECT_EQ(loader.source_stamps().size(), 3u);
        EXPECT_EQ(catalog_names(loader), std::vector<std::string>{"p.w"});
    }
    // One transformers model saved alone (model.safetensors beside config.json): its names, bare.
    {
        LogCapture log;
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("tavrin-transformers-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(fixture("common.safetensors"), dir / "model.safetensors",
                                   std::filesystem::copy_options::overwrite_existing);
        ModelLoader folder, file;
        ASSERT_TRUE(folder.parse_file(dir.string(), "p."));
        ASSERT_TRUE(file.parse_file(fixture("common.safetensors"), "p."));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + dir.string() + " as one transformers model"));
        EXPECT_FALSE(catalog_names(folder).empty());
        EXPECT_EQ(catalog_names(folder), catalog_names(file));
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Diffusers: component prefixes, absent components skipped, metadata of both merged.
    {
        LogCapture log;
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(fixture("diffusers"), "x."));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + fixture("diffusers") + " using diffusers format"));
        EXPECT_EQ(catalog_names(loader),
                  (std::vector<std::string>{"x.unet.conv_in.weight", "x.te.text_model.embeddings.weight"}));
        EXPECT_EQ(loader.metadata(),
                  (std::map<std::string, std::string>{{"component", "text_encoder"}, {"unet_only", "yes"}}));
    }
}

TEST(ModelLoaderDispatch, RefusalsAndTheirLogLines) {
    TempDir dir;
    // Two shards holding the same tensor: the second read fails with the prefixed name.
    write_file(dir.file("dup/a.safetensors"), read_file(fixture("common.safetensors")));
    write_file(dir.file("dup/b.safetensors"), read_file(fixture("common.safetensors")));
    write_file(dir.file("dup/index.json"),
               std::string(R"({"weight_map":{"blk.a.weight":"a.safetensors","blk.b.bias":"b.safetensors"}})"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("dup/index.json"), "m."));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "duplicate tensor in model source: m.blk.a.weight"));
    }
    // One file naming a weight twice (a pickle may) fails the same way.
    {
        LogCapture log;
        ModelLoader loader;
        const Bytes twice = gguf_twice();
        write_file(dir.file("twice.gguf"), twice);
        EXPECT_FALSE(loader.parse_file(dir.file("twice.gguf"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "duplicate tensor in model source: w"));
    }
    // GGUF heads that would stop ggml's reader are refused by content, whatever the file's name.
    for (const char* name : {"k.gguf", "k.safetensors", "k.bin", "k.pt"}) {
        SCOPED_TRACE(name);
        for (const Bytes& head : {gguf_with_key(""), gguf_with_key(std::string("general.alignment\0\0\0", 20))}) {
            LogCapture log;
            ModelLoader loader;
            write_file(dir.file(name), head);
            EXPECT_FALSE(loader.parse_file(dir.file(name), ""));
            EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + dir.file(name) + " using gguf format"));
        }
    }
    // An index naming a tensor its shard does not hold.
    write_file(dir.file("dup/index.json"), std::string(R"({"weight_map":{"nope":"a.safetensors"}})"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("dup/index.json"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "safetensors index tensor 'nope' is missing from its declared shard"));
    }
    // An index naming, in another spelling of the path, a shard that holds other tensors.
    write_file(dir.file("dup/index.json"),
               std::string(R"({"weight_map":{"blk.a.weight":"a.safetensors","blk.b.bias":"./sub/../b.safetensors"}})"));
    write_file(dir.file("dup/b.safetensors"), read_file(fixture("st_extras.safetensors")));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("dup/index.json"), ""));
        EXPECT_TRUE(
            log.has(TAVRIN_LOG_ERROR, "safetensors index tensor 'blk.b.bias' is missing from its declared shard"));
    }
    // An index naming a shard outside its folder is refused before anything is read.
    write_file(dir.file("dup/index.json"), std::string(R"({"weight_map":{"x":"../../etc/passwd"}})"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("dup/index.json"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "shard path outside the index folder for tensor 'x'"));
        EXPECT_EQ(loader.source_stamps().size(), 1u);
    }
    // A directory without any marker is taken for diffusers and fails on the missing UNet.
    fs::create_directories(dir.file("plain"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("plain"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "load " + dir.file("plain") + " using diffusers format"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot inspect model source '" + dir.file("plain") +
                                                           "/unet/diffusion_pytorch_model.safetensors'"));
    }
    // A model folder with its config.json but without the weights names what it lacks.
    write_file(dir.file("transformer/config.json"), std::string(R"({"_class_name":"MiniMaxH3Transformer3DModel"})"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("transformer"), "model.diffusion_model."));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, dir.file("transformer") +
                                                           " holds the config.json of one model but not its weights: "
                                                           "no diffusion_pytorch_model.safetensors"))
            << log.dump();
        EXPECT_FALSE(log.has_fragment(TAVRIN_LOG_ERROR, "unet/")) << log.dump();
    }
    // A modular pipeline's folder is refused naming its class and what to give instead.
    write_file(dir.file("modular/modular_model_index.json"),
               std::string(R"({"_class_name":"MiniMaxH3ModularPipeline","transformer":[null,null,{}]})"));
    fs::create_directories(dir.file("modular/transformer"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("modular"), ""));
        EXPECT_TRUE(log.has_fragment(
            TAVRIN_LOG_ERROR, dir.file("modular") + " is a diffusers modular pipeline (MiniMaxH3ModularPipeline, "
                                                    "modular_model_index.json), which is not read as one model: "
                                                    "give its transformer/ folder as --diffusion-model"))
            << log.dump();
        EXPECT_TRUE(loader.catalog().empty());
    }
    // Unknown content: a warning only, unless the name promises a PyTorch file; a GGUF named .json
    // is read as GGUF; an upper-case .JSON is not taken for an index.
    write_file(dir.file("junk.bin"), std::string("just some text, no model here"));
    write_file(dir.file("junk.pt"), std::string("just some text, no model here"));
    write_file(dir.file("model.json"), read_file(fixture("common.gguf")));
    write_file(dir.file("INDEX.JSON"), std::string(R"({"weight_map":{"a":"b"}})"));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("junk.bin"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "unknown format " + dir.file("junk.bin")));
        EXPECT_EQ(log.count(TAVRIN_LOG_WARN) + log.count(TAVRIN_LOG_ERROR), 1u);
        EXPECT_FALSE(loader.parse_file(dir.file("junk.pt"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "unsupported PyTorch file '" + dir.file("junk.pt") +
                                                 "': first bytes 6A-75-73-74-20-73-6F-6D-65-20-74-65-78-74-2C-20-6E-"
                                                 "6F-20-6D-6F-64-65-6C-20-68-65-72-65, raw_pickle=false, tar=false"));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "unknown format " + dir.file("junk.pt")));
        EXPECT_TRUE(loader.parse_file(dir.file("model.json"), ""));
        EXPECT_FALSE(loader.parse_file(dir.file("INDEX.JSON"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "unknown format " + dir.file("INDEX.JSON")));
        EXPECT_FALSE(loader.parse_file("/dev/null", ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "file /dev/null not found"));
        ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);  // must not block
        EXPECT_FALSE(loader.parse_file(dir.file("fifo"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "file " + dir.file("fifo") + " not found"));
        EXPECT_FALSE(loader.parse_file(dir.file("absent"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR,
                            "cannot inspect model source '" + dir.file("absent") + "': No such file or directory"));
    }
    // A malformed file logs its reader's reason at error level.
    write_file(dir.file("bad.safetensors"),
               safetensors_bytes(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 2));
    {
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.parse_file(dir.file("bad.safetensors"), ""));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "data offsets out of bounds for tensor 'x'"));
        EXPECT_TRUE(loader.catalog().empty());
    }
}

TEST(ModelLoaderDispatch, FileStamps) {
    TempDir dir;
    const std::string path = dir.file("f.bin");
    write_file(path, std::string("abcd"));
    ModelLoader::FileStamp stamp;
    ASSERT_TRUE(ModelLoader::read_file_stamp(path, stamp));
    EXPECT_EQ(stamp.size, 4u);
    EXPECT_TRUE(ModelLoader::file_unchanged(stamp));
    // Same size, new last-write time.
    fs::last_write_time(path, stamp.last_write_time + std::chrono::seconds(5));
    EXPECT_FALSE(ModelLoader::file_unchanged(stamp));
    fs::remove(path);
    EXPECT_FALSE(ModelLoader::file_unchanged(stamp));
    ModelLoader::FileStamp dir_stamp;
    ASSERT_TRUE(ModelLoader::read_file_stamp(dir.file(""), dir_stamp));
    EXPECT_EQ(dir_stamp.size, 0u);
}
