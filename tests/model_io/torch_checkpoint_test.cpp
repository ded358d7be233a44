// PyTorch checkpoints: files written by torch.save (zip, legacy, raw), archives and legacy files
// built here for the edge cases, and the refusals of hostile or foreign files.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>

#include "model_io/torch_checkpoint.h"
#include "model_io/zip_archive.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"

using namespace mio_test;

namespace {

// Writes a zip archive with the given entries (stored unless `deflate`).
void write_zip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& entries,
               bool deflate = false) {
    fs::remove(path);
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // The buffers are read when the archive is closed; the entries outlive that.
    for (const auto& [name, data] : entries) {
        zip_source_t* src =
            zip_source_buffer(z, data.empty() ? static_cast<const void*>("") : data.data(), data.size(), 0);
        const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// Rewrites the uncompressed size an entry declares, in its local header and in the central directory.
void set_declared_size(Bytes& zip, const std::string& name, uint32_t size) {
    struct Header {
        const char* magic;
        size_t size_at, name_len_at, name_at;
    };
    for (const Header h : {Header{"PK\x03\x04", 22, 26, 30}, Header{"PK\x01\x02", 24, 28, 46}}) {
        bool patched = false;
        for (size_t p = 0; p + h.name_at + name.size() <= zip.size(); ++p) {
            const size_t len = zip[p + h.name_len_at] | (zip[p + h.name_len_at + 1] << 8);
            if (std::memcmp(&zip[p], h.magic, 4) == 0 && len == name.size() &&
                std::memcmp(&zip[p + h.name_at], name.data(), len) == 0) {
                for (int i = 0; i < 4; ++i) {
                    zip[p + h.size_at + i] = static_cast<unsigned char>(size >> (8 * i));
                }
                patched = true;
            }
        }
        ASSERT_TRUE(patched) << name;
    }
}

// {"w": float tensor of `sizes` over storage "0" of `numel` floats at `offset`}.
Bytes state_dict(int64_t numel, int64_t offset, const std::vector<int64_t>& sizes, const std::string& key = "0") {
    PickleBuilder p;
    p.ordered_dict().str("w").tensor("FloatStorage", key, numel, offset, sizes, contiguous_strides(sizes));
    p.setitem().stop();
    return p.bytes;
}

struct ReadResult {
    bool ok;
    std::string error;
    std::vector<TensorStorage> tensors;
};

ReadResult read_zip(const std::string& path) {
    ReadResult r;
    r.ok = read_torch_zip_file(path, r.tensors, &r.error);
    return r;
}
ReadResult read_legacy(const std::string& path) {
    ReadResult r;
    r.ok = read_torch_legacy_file(path, r.tensors, &r.error);
    return r;
}

Bytes magic_object() {
    return {0x80, 0x02, 0x8a, 0x0a, 0x6c, 0xfc, 0x9c, 0x46, 0xf9, 0x20, 0x6a, 0xa8, 0x50, 0x19, 0x2e};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(TorchCheckpoint, FilesWrittenByTorchSave) {
    const std::pair<std::string, std::string> files[] = {
        {"common_zip.pt", "common"},
        {"common_legacy.pt", "common"},
        {"common_raw.pth", "common"},
        {"torch_extras.pt", "torch_extras"},
        {"torch_extras_legacy.pt", "torch_extras"},
        {"torch_extras_raw.pth", "torch_extras"},
    };
    for (const auto& [file, stem] : files) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        const bool is_zip = is_torch_zip_file(path);
        EXPECT_EQ(is_zip, file.find("legacy") == std::string::npos && file.find("raw") == std::string::npos);
        ReadResult r = is_zip ? read_zip(path) : read_legacy(path);
        ASSERT_TRUE(r.ok) << r.error;
        expect_records(path, r.tensors, load_expected(stem));
        for (const TensorStorage& ts : r.tensors) {
            EXPECT_EQ(ts.zip_entry_index >= 0, is_zip);
        }
    }
}

TEST(TorchCheckpoint, ZipArchives) {
    TempDir dir;
    const std::string path = dir.file("m.pt");
    Bytes sixteen(16, 0x11);
    // The pickle in a directory: storages are looked up under the same directory. Two such
    // directories give the records of both, in entry order; "data.pkl" may sit mid-name.
    write_zip(path,
              {{"one/data.pkl", state_dict(4, 1, {3})},
               {"one/data/0", sixteen},
               {"two/old_data.pkl.bak", state_dict(2, 0, {2}, "7")},
               {"two/old_data/7", Bytes(8, 0x22)}},
              true);
    ReadResult r = read_zip(path);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tensors.size(), 2u);
    EXPECT_EQ(r.tensors[0].zip_entry_index, 1);
    EXPECT_EQ(r.tensors[0].offset, 4u);
    EXPECT_EQ(r.tensors[1].zip_entry_index, 3);
    EXPECT_EQ(hex(record_bytes(path, r.tensors[0])), "111111111111111111111111");

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no data.pkl", {{"a/other.bin", sixteen}}, "data.pkl was not found in '" + path + "'"},
        {"storage missing", {{"a/data.pkl", state_dict(4, 0, {4})}}, "storage entry 'a/data/0' was not found"},
        {"storage one byte short",
         {{"a/data.pkl", state_dict(4, 0, {4})}, {"a/data/0", Bytes(15, 0)}},
         "storage entry 'a/data/0' is smaller than pickle metadata"},
        {"tensor past its storage",
         {{"a/data.pkl", state_dict(4, 4, {1})}, {"a/data/0", sixteen}},
         "tensor 'w' exceeds storage entry 'a/data/0'"},
        {"empty pickle entry", {{"a/data.pkl", {}}}, "failed to read 'a/data.pkl' from '" + path + "'"},
        {"pickle refused", {{"a/data.pkl", {0x80, 0x02, 0x64}}}, "unsupported torch pickle opcode 0x64 at offset 2"},
        {"pickle refused silently", {{"a/data.pkl", {0x80, 0x02, 0x4a}}}, "failed to parse torch zip pickle metadata"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_zip(path, c.entries);
        ReadResult bad = read_zip(path);
        EXPECT_FALSE(bad.ok);
        EXPECT_EQ(bad.error, c.error);
    }

    // The pickles of one archive share the cap: a second pickle entry declaring the whole of it is
    // refused before it is inflated (entries may share compressed data, so each may be a bomb).
    write_zip(path,
              {{"a/data.pkl", state_dict(4, 0, {4})},
               {"a/data/0", sixteen},
               {"b/data.pkl", state_dict(4, 0, {4})},
               {"b/data/0", sixteen}},
              true);
    Bytes zip = read_file(path);
    set_declared_size(zip, "b/data.pkl", static_cast<uint32_t>(kTorchMaxPickleBytes));
    write_file(path, zip);
    EXPECT_EQ(read_zip(path).error, "torch zip pickles exceed 536870912 bytes together in '" + path + "'");

    // A small deflated pickle that declares nearly the whole cap: read by what comes out, refused
    // for holding less than it claims (no buffer of the declared size is made first).
    write_zip(path, {{"a/data.pkl", state_dict(4, 0, {4})}, {"a/data/0", sixteen}}, true);
    zip = read_file(path);
    set_declared_size(zip, "a/data.pkl", static_cast<uint32_t>(kTorchMaxPickleBytes - 1));
    write_file(path, zip);
    EXPECT_EQ(read_zip(path).error, "failed to read 'a/data.pkl' from '" + path + "'");

    // A pickle entry that claims to inflate to gigabytes is refused before anything is allocated.
    ReadResult bomb = read_zip(fixture("torch_zipbomb.pt"));
    EXPECT_EQ(bomb.error, "failed to read 'bomb/data.pkl' from '" + fixture("torch_zipbomb.pt") + "'");
    EXPECT_FALSE(read_zip(dir.file("missing.pt")).ok);
    write_file(path, std::string("not a zip at all"));
    EXPECT_FALSE(is_torch_zip_file(path));
    EXPECT_EQ(read_zip(path).error, "failed to open '" + path + "'");
}

TEST(TorchCheckpoint, ZipRangeReads) {
    TempDir dir;
    const std::string path = dir.file("r.zip");
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    for (bool deflate : {false, true}) {
        write_zip(path, {{"e", data}}, deflate);
        auto zip = ZipArchive::open(path);
        ASSERT_TRUE(zip);
        EXPECT_EQ(zip->entry_is_stored(0), !deflate);
        Bytes part(1000);
        ASSERT_TRUE(zip->read_range(0, 77777, part.data(), part.size(), nullptr));
        EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + 77777));
        EXPECT_FALSE(zip->read_range(0, 99500, part.data(), part.size(), nullptr));
        std::vector<unsigned char> whole;
        std::string error;
        EXPECT_FALSE(zip->read_entry(0, 99999, whole, &error));
        EXPECT_TRUE(zip->read_entry(0, 100000, whole, &error)) << error;
        EXPECT_EQ(whole, data);
    }
}

TEST(TorchCheckpoint, LegacyLayout) {
    TempDir dir;
    // Storages follow in byte order of their keys: "10" before "2".
    PickleBuilder sd;
    sd.ordered_dict().mark().str("a").tensor("FloatStorage", "2", 1, 0, {1}, {1});
    sd.str("b").tensor("FloatStorage", "10", 2, 1, {1}, {1}).setitems().stop();
    PickleBuilder keys;
    keys.mark().str("10").str("2").op(0x6c).stop();
    PickleBuilder proto;
    proto.op(0x4d).op(0xe9).op(0x03).stop();
    PickleBuilder sys;
    sys.empty_dict().stop();
    Bytes storages;
    put_u64(storages, 2);
    for (float f : {1.0f, 2.0f})
        put_str(storages, std::string(reinterpret_cast<const char*>(&f), 4));
    put_u64(storages, 1);
    const float three = 3.0f;
    put_str(storages, std::string(reinterpret_cast<const char*>(&three), 4));
    const Bytes body = cat({sd.bytes, keys.bytes, storages});
    const std::string legacy = dir.file("l.pt");
    write_file(legacy, cat({magic_object(), proto.bytes, sys.bytes, body}));
    const size_t head = magic_object().size() + proto.bytes.size() + sys.bytes.size();
    ReadResult r = read_legacy(legacy);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.tensors.size(), 2u);
    EXPECT_EQ(r.tensors[0].offset, head + body.size() - 4);  // key "2" comes last
    EXPECT_EQ(r.tensors[1].offset, head + sd.bytes.size() + keys.bytes.size() + 8 + 4);
    // The raw layout is the same without the header objects.
    write_file(dir.file("raw.pth"), body);
    ReadResult raw = read_legacy(dir.file("raw.pth"));
    ASSERT_TRUE(raw.ok) << raw.error;
    EXPECT_EQ(raw.tensors[0].offset, body.size() - 4);

    // A storage that does not fit in the file.
    Bytes cut = body;
    cut.pop_back();
    write_file(dir.file("cut.pth"), cut);
    EXPECT_FALSE(read_legacy(dir.file("cut.pth")).ok);

    // Protocol object 1000: refused with the file's first bytes, for ".pt" and ".pth" only.
    PickleBuilder p1000;
    p1000.op(0x4d).op(0xe8).op(0x03).stop();
    const Bytes bad = cat({magic_object(), p1000.bytes, sys.bytes, body});
    write_file(dir.file("bad.pt"), bad);
    ReadResult b = read_legacy(dir.file("bad.pt"));
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(
        b.error.rfind("unsupported PyTorch file '" + dir.file("bad.pt") +
                          "': first bytes 80-02-8A-0A-6C-FC-9C-46-F9-20-6A-A8-50-19-2E-80-02-4D-E8-03-2E-80-02-7D-"
                          "2E-80-02-63-63-6F-6C-6C, raw_pickle=true, tar=false; raw pickle did not match the "
                          "restricted state_dict layouts currently supported",
                      0),
        0u)
        << b.error;
    write_file(dir.file("bad.bin"), bad);
    ReadResult quiet = read_legacy(dir.file("bad.bin"));
    EXPECT_FALSE(quiet.ok);
    EXPECT_EQ(quiet.error, "");
}

TEST(TorchCheckpoint, ForeignFilesAreRefusedFromTheirFirstBytes) {
    TempDir dir;
    Bytes tar(600, 0);
    put_str(tar, "");
    std::memcpy(tar.data(), "file.txt", 8);
    std::memcpy(tar.data() + 257, "ustar", 5);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"t.pth", Bytes{'a', 'b', 'c'}, "first bytes 61-62-63, raw_pickle=false, tar=false"},
        {"t.pt", tar,
         "first bytes 66-69-6C-65-2E-74-78-74-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-"
         "00, raw_pickle=false, tar=true; legacy tar PyTorch checkpoints are not supported yet"},
        {"t.pth", Bytes{0x80, 0x02, 0x4b},
         "first bytes 80-02-4B, raw_pickle=true, tar=false; raw pickle did not "
         "match the restricted state_dict layouts currently supported"},
        {"t.bin", Bytes{'a', 'b', 'c'}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        write_file(path, c.bytes);
        ReadResult r = read_legacy(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.error.empty() ? "" : "unsupported PyTorch file '" + path + "': " + c.error);
    }
    write_file(dir.file("empty.pt"), Bytes{});
    EXPECT_EQ(read_legacy(dir.file("empty.pt")).error, "empty file '" + dir.file("empty.pt") + "'");
    EXPECT_EQ(read_legacy(dir.file("none.pt")).error, "failed to open '" + dir.file("none.pt") + "'");
}

// The generator below writes what torch.save writes: its pickle for 300 tensors matches a fixture
// torch wrote, byte for byte.
TEST(TorchCheckpoint, GeneratorWritesTorchSaveLayout) {
    std::vector<TorchSavePickle::Tensor> tensors;
    for (int i = 0; i < 300; ++i)
        tensors.push_back({"w" + std::to_string(i), std::vector<int64_t>(1 + i % 4, 1)});
    EXPECT_EQ(TorchSavePickle::write(tensors, false), read_file(fixture("torch_save_layout.pkl")));
}

// torch.save's layouts at the scale of real checkpoints: more weights than an SDXL checkpoint with
// its EMA copy, short and long names. Every record must come back with its name, in file order,
// pointing at its storage. (Tens of thousands of weights written by torch itself: the slow tests.)
TEST(TorchCheckpoint, CheckpointsOfThousandsOfWeightsLoad) {
    TempDir dir;
    struct Case {
        const char* what;
        size_t count;
        bool long_names;
    };
    const Case cases[] = {{"15,000 short names", 15000, false}, {"12,000 long names", 12000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<TorchSavePickle::Tensor> tensors(c.count);
        for (size_t i = 0; i < c.count; ++i) {
            tensors[i].name = c.long_names
                                  ? "model.diffusion_model.output_blocks." + std::to_string(i / 10) +
                                        ".1.transformer_blocks." + std::to_string(i % 10) + ".attn2.to_k.weight"
                                  : "w" + std::to_string(i);
            tensors[i].sizes.assign(1 + i % 4, 1);
        }
        // Each storage holds one half value: the low 16 bits of its key.
        auto storage_bytes = [](size_t i) {
            return Bytes{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
        };
        std::vector<std::string> keys;
        for (size_t i = 0; i < c.count; ++i)
            keys.push_back(std::to_string(i));
        std::sort(keys.begin(), keys.end());

        // Legacy: magic, protocol, system information, the state dictionary, the sorted storage
        // keys, then each storage behind its element count.
        PickleBuilder proto;
        proto.op(0x4d).op(0xe9).op(0x03).stop();
        PickleBuilder sys;
        sys.empty_dict().stop();
        PickleBuilder key_list;
        key_list.op(0x5d).mark();
        for (const std::string& k : keys)
            key_list.str(k);
        key_list.op(0x65).stop();
        Bytes legacy =
            cat({magic_object(), proto.bytes, sys.bytes, TorchSavePickle::write(tensors, true), key_list.bytes});
        for (const std::string& k : keys) {
            put_u64(legacy, 1);
            const Bytes v = storage_bytes(std::stoul(k));
            legacy.insert(legacy.end(), v.begin(), v.end());
        }
        const std::string legacy_path = dir.file("legacy.pt");
        write_file(legacy_path, legacy);

        // Zip: the pickle and one entry per storage.
        std::vector<std::pair<std::string, Bytes>> entries = {
            {"archive/data.pkl", TorchSavePickle::write(tensors, false)}};
        for (size_t i = 0; i < c.count; ++i)
            entries.emplace_back("archive/data/" + std::to_string(i), storage_bytes(i));
        const std::string zip_path = dir.file("zip.pt");
        write_zip(zip_path, entries);

        for (const std::string& path : {legacy_path, zip_path}) {
            SCOPED_TRACE(path);
            ReadResult r = path == zip_path ? read_zip(path) : read_legacy(path);
            ASSERT_TRUE(r.ok) << r.error;
            ASSERT_EQ(r.tensors.size(), c.count);
            for (size_t i : {size_t(0), c.count / 3, c.count - 1}) {
                EXPECT_EQ(r.tensors[i].name, tensors[i].name);
                EXPECT_EQ(r.tensors[i].n_dims, static_cast<int>(1 + i % 4));
                EXPECT_EQ(record_bytes(path, r.tensors[i]), storage_bytes(i));
            }
        }
    }
}

TEST(TorchCheckpoint, PickleObjectHelpers) {
    unsigned long len = 0;
    const Bytes small{0x80, 0x02, 0x4b, 0x05, 0x2e};
    EXPECT_TRUE(skip_pickle_object(small.data(), small.size(), &len));
    EXPECT_EQ(len, 5u);
    EXPECT_FALSE(skip_pickle_object(small.data(), 4, &len));
    const Bytes bytes{0x80, 0x02, 0x43, 0x03, 0x2e, 0x2e, 0x2e, 0x2e};
    EXPECT_TRUE(skip_pickle_object(bytes.data(), bytes.size(), &len));
    EXPECT_EQ(len, 8u);                        // the three data bytes are stepped over, STOP among them
    const Bytes dict{0x80, 0x02, 0x64, 0x2e};  // DICT cannot be skipped
    EXPECT_FALSE(skip_pickle_object(dict.data(), dict.size(), &len));
    const Bytes long_len{0x80, 0x02, 0x8e, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x2e};
    EXPECT_FALSE(skip_pickle_object(long_len.data(), long_len.size(), &len));

    unsigned int v = 0;
    const Bytes ok{0x80, 0x02, 0x4d, 0xe9, 0x03, 0x2e};
    EXPECT_TRUE(parse_pickle_uint32_object(ok.data(), ok.size(), &v));
    EXPECT_EQ(v, 1001u);
    const Bytes no_stop{0x80, 0x02, 0x4d, 0xe9, 0x03, 0x4e};
    v = 0;
    EXPECT_FALSE(parse_pickle_uint32_object(no_stop.data(), no_stop.size(), &v));
    EXPECT_EQ(v, 1001u);

    Bytes magic = magic_object();
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    magic[1] = 4;  // the protocol byte is not examined
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    magic[13] ^= 1;
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
}
