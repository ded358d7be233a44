// The tokenizer.json reader: real files against the `tokenizers` package, a catalogue of hostile and
// unsupported files with their refusals, and the encoding, decoding and configuration rules on small
// hand-made files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers_test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tavrin_test::TempDir;

// A small byte-level-free BPE document: letters a, b, c, their merges and a few extras.
json tiny_document() {
    // The ids run from 0 to 6 without a gap, so the first free id is 7, which the tests below
    // count on when they add tokens. The order of the merges is their priority, and the last one
    // is in the legacy "a a" form so that both spellings are read. "bc" is left out of the
    // vocabulary on purpose: b and c never join unless a comes before them.
    return json{{"version", "1.0"},
                {"truncation", nullptr},
                {"padding", nullptr},
                {"added_tokens", json::array()},
                {"normalizer", nullptr},
                {"pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Removed"}}},
                {"post_processor", nullptr},
                {"decoder", nullptr},
                {"model",
                 {{"type", "BPE"},
                  {"dropout", nullptr},
                  {"unk_token", "<unk>"},
                  {"vocab", {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"c", 3}, {"ab", 4}, {"abc", 5}, {"aa", 6}}},
                  {"merges", json::array({json::array({"a", "b"}), json::array({"ab", "c"}), "a a"})}}}};
}

// A failed encoding is recorded without stopping the test, so the caller's comparison still runs
// on whatever ids came back.
std::vector<int> encode(HFTokenizer& t, const std::string& text, TokenPieceCallback cb = nullptr) {
    std::vector<int> ids;
    std::string error;
    EXPECT_TRUE(t.encode(text, ids, cb, &error)) << error;
    return ids;
}

// The key picks the column of expected ids in the reference data and also names the test case; the
// file is resolved by vocab_file.
struct ReferenceFile {
    const char* key;
    const char* file;
    int bos_id, eos_id;  // from the post-processor, -1 when it adds none
    bool round_trip;     // decoding gives the prompt back (no lower-casing or white-space clean-up)
};

// Ids equal the `tokenizers` package's on the corpus; decoding the Qwen3 and Gemma 3 ids gives the
// prompts back (ByteLevel, and Replace + ByteFallback + Fuse decoders).
void PrintTo(const ReferenceFile& f, std::ostream* os) {
    *os << f.file;
}

// The fixture holds no state; it only carries the parameter, and each test case loads its own
// tokenizer.
class HfReference : public ::testing::TestWithParam<ReferenceFile> {};

TEST_P(HfReference, EqualsTokenizersPackage) {
    const ReferenceFile& param = GetParam();
    const nlohmann::json& ref = reference_ids();
    HFTokenizer t(vocab_file(param.file));
    EXPECT_EQ(t.bos_id, param.bos_id);
    EXPECT_EQ(t.eos_id, param.eos_id);
    // The add flags must agree with the ids: a file whose post-processor adds no such token has -1
    // and a false flag.
    EXPECT_EQ(t.add_bos, param.bos_id >= 0);
    EXPECT_EQ(t.add_eos, param.eos_id >= 0);
    const auto& prompts = ref.at("prompts");
    for (size_t i = 0; i < prompts.size(); ++i) {
        const std::string prompt = prompts[i].get<std::string>();
        std::vector<int> ids = encode(t, prompt);
        EXPECT_EQ(ids, ref.at(param.key)[i].get<std::vector<int>>()) << prompt;
        if (param.round_trip && prompt.find("<|endoftext|>") == std::string::npos) {  // specials are dropped
            // The encoded ids carry no framing, so the bos id is put in front by hand; decoding
            // must drop it again for the text to equal the prompt.
            if (param.bos_id >= 0) {
                ids.insert(ids.begin(), param.bos_id);
            }
            std::string decoded;
            ASSERT_TRUE(t.decode(ids, decoded, nullptr));
            EXPECT_EQ(decoded, prompt);
        }
    }
}

// CLIP's normalizer loses capitals and spacing, so its prompts can't come back. The name generator
// uses the key because gtest allows only letters, digits and underscores in a name, and the file
// paths contain slashes and dots.
INSTANTIATE_TEST_SUITE_P(Files, HfReference,
                         ::testing::Values(ReferenceFile{"hf_clip", "clip_tokenizer.json", 49406, 49407, false},
                                           ReferenceFile{"hf_qwen3", "qwen3/tokenizer.json", -1, -1, true},
                                           ReferenceFile{"hf_gemma3", "gemma3/tokenizer.json", 2, -1, true}),
                         [](const auto& info) { return std::string(info.param.key); });

// Hostile and unsupported files: each is refused with its message, never a crash or a huge allocation.
TEST(HfTokenizer, RefusesHostileAndUnsupportedFiles) {
    TempDir dir;
    // Each case edits a fresh copy of a document that loads, so the edit alone accounts for the
    // refusal.
    auto with = [](const std::function<void(json&)>& edit) {
        json doc = tiny_document();
        edit(doc);
        return doc.dump();
    };
    // The arrays are never closed, so this text is also incomplete. The expected message is the
    // one about depth, which means the nesting limit has to act before the parser reaches the end
    // of the input.
    std::string deep = "{\"model\":";
    for (int i = 0; i < 100000; ++i) {
        deep += "[";
    }
    // Wraps one NFC step in 33 Sequence steps. The JSON itself is shallow enough to parse, so the
    // limit met here is the one on nested steps.
    std::string nested_steps = R"({"type":"NFC"})";
    for (int i = 0; i < 33; ++i) {
        nested_steps = R"({"type":"Sequence","normalizers":[)" + nested_steps + "]}";
    }
    // Each pair is a file's text and a part of the message expected for it. The parts are kept
    // short, because the full message may carry details such as the parser's or the regex engine's
    // own wording.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [)", "parse_error"},
        {deep, "JSON nesting is too deep"},
        {"", "parse_error"},
        {with([](json& d) { d["version"] = "2.0"; }), "unsupported version"},
        {with([](json& d) {
             // The base document has null here, which is accepted; an object asks for padding and
             // is refused.
             d["padding"] = {{"length", 77}};
         }),
         "JSON padding is unsupported"},
        {with([](json& d) {
             d["truncation"] = {{"max_length", 77}};
         }),
         "JSON truncation is unsupported"},
        {with([](json& d) { d["model"]["type"] = "WordPiece"; }), "only BPE models are supported"},
        {with([](json& d) { d["model"]["type"] = "Unigram"; }), "only BPE models are supported"},
        {with([](json& d) { d["model"]["dropout"] = 0.1; }), "BPE dropout is unsupported"},
        {with([](json& d) { d["model"]["continuing_subword_prefix"] = "##"; }), "nonempty continuing_subword_prefix"},
        {with([](json& d) { d["model"]["vocab"] = json::array(); }), "BPE vocab must be an object"},
        {with([](json& d) { d["model"]["vocab"]["z"] = 5.0; }), "token ID must be an integer"},
        {with([](json& d) { d["model"]["vocab"]["z"] = -1; }), "token ID outside int32 range"},
        {with([](json& d) { d["model"]["vocab"]["z"] = 4294967296ll; }), "token ID outside int32 range"},
        {with([](json& d) { d["model"]["vocab"]["z"] = 1; }), "conflicting token ID 1"},
        {with([](json& d) { d["model"]["unk_token"] = "<missing>"; }), "unk_token is absent from vocab"},
        {with([](json& d) { d["model"]["merges"] = json::object(); }), "BPE merges must be an array"},
        {with([](json& d) {
             d["model"]["merges"].push_back(json::array({"a", "b", "c"}));
         }),
         "must contain two tokens"},
        {with([](json& d) { d["model"]["merges"].push_back(7); }), "must contain two tokens"},
        {with([](json& d) { d["model"]["merges"].push_back("a b c"); }), "invalid legacy BPE merge"},
        {with([](json& d) { d["model"]["merges"].push_back("bc"); }), "invalid legacy BPE merge"},
        {with([](json& d) {
             // Both halves are known, but their result "bc" is not in the vocabulary, so the merge
             // could not yield an id.
             d["model"]["merges"].push_back(json::array({"b", "c"}));
         }),
         "references a missing vocab"},
        {with([](json& d) {
             // Here a half is missing: "q" has no id.
             d["model"]["merges"].push_back(json::array({"q", "a"}));
         }),
         "references a missing vocab"},
        {with([&](json& d) { d["normalizer"] = json::parse(nested_steps); }), "normalizer nesting is too deep"},
        {with([](json& d) {
             d["normalizer"] = {{"type", "NFKC"}};
         }),
         "unsupported normalizer: NFKC"},
        {with([](json& d) {
             d["pre_tokenizer"] = {{"type", "Metaspace"}};
         }),
         "unsupported pre_tokenizer: Metaspace"},
        {with([](json& d) {
             d["decoder"] = {{"type", "Strip"}};
         }),
         "unsupported decoder: Strip"},
        {with([](json& d) { d["pre_tokenizer"]["behavior"] = "Sideways"; }), "unsupported Split behavior: Sideways"},
        {with([](json& d) {
             // A pattern has to be either a String or a Regex; giving both is refused even though
             // the two agree.
             d["pre_tokenizer"]["pattern"] = {{"String", " "}, {"Regex", " "}};
         }),
         "invalid String/Regex pattern"},
        {with([](json& d) {
             d["pre_tokenizer"]["pattern"] = {{"Glob", "*"}};
         }),
         "unsupported pattern"},
        {with([](json& d) {
             d["pre_tokenizer"]["pattern"] = {{"Regex", "(unclosed"}};
         }),
         "invalid regex: "},
        {with([](json& d) {
             d["added_tokens"] = {{{"id", 7}, {"content", "<x>"}, {"lstrip", true}}};
         }),
         "added_tokens.lstrip=true is unsupported"},
        {with([](json& d) {
             d["added_tokens"] = {{{"id", 7}, {"content", ""}}};
         }),
         "empty added token is unsupported"},
        {with([](json& d) {
             // The vocabulary ends at 6, so an added token must take 7; an id of 8 would leave a
             // gap.
             d["added_tokens"] = {{{"id", 8}, {"content", "<x>"}}};
         }),
         "nonconsecutive added token"},
        {with([](json& d) {
             // The token doesn't say whether it is normalized, and it is passed through the
             // normalizer at load. Replace turns "x" into nothing, and an empty token would match
             // at every position.
             d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", ""}};
             d["added_tokens"] = {{{"id", 7}, {"content", "x"}}};
         }),
         "added token normalizes to an empty string"},
        // Replace patterns that match the empty string, sizes past the configuration bounds.
        {with([](json& d) {
             d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", "x"}};
         }),
         "Replace pattern matches the empty string"},
        {with([](json& d) {
             // "x*" does match an "x", but it also matches where there is none, so the check must
             // look at what the pattern can match and not just at whether it is empty.
             d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "x*"}}}, {"content", "x"}};
         }),
         "Replace pattern matches the empty string"},
        {with([](json& d) {
             // The same check holds for decoder steps, and for a pattern such as a word boundary
             // whose matches all have zero width.
             d["decoder"] = {{"type", "Replace"}, {"pattern", {{"Regex", "\\b"}}}, {"content", "x"}};
         }),
         "Replace pattern matches the empty string"},
        {with([](json& d) {
             d["normalizer"] = {
                 {"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", std::string(5000, 'x')}};
         }),
         "Replace content is longer than 4096 bytes"},
        {with([](json& d) {
             d["pre_tokenizer"]["pattern"] = {{"Regex", std::string(20000, 'a')}};
         }),
         "pattern is longer than 16384 bytes"},
        {with([](json& d) {
             // The steps stand side by side in one Sequence, so the nesting limit isn't touched
             // and the count of 65 is what fails.
             json steps = json::array();
             for (int i = 0; i < 65; ++i) {
                 steps.push_back({{"type", "NFC"}});
             }
             d["normalizer"] = {{"type", "Sequence"}, {"normalizers", steps}};
         }),
         "normalizer has more than 64 steps"},
        {with([](json& d) {
             d["added_tokens"] = {{{"id", 7}, {"content", std::string(2000, 'x')}}};
         }),
         "token is longer than 1024 bytes"},
        {with([](json& d) {
             // Each step multiplies a "q" by 100: the added token's normalisation at load would need
             // 10^10 bytes.
             json steps = json::array();
             // The growth is 100, then 10,000 bytes, so the second step already passes the 4112 in
             // the message and the later ones need not run.
             for (int i = 0; i < 5; ++i) {
                 steps.push_back(
                     {{"type", "Replace"}, {"pattern", {{"String", "q"}}}, {"content", std::string(100, 'q')}});
             }
             d["normalizer"] = {{"type", "Sequence"}, {"normalizers", steps}};
             d["added_tokens"] = {{{"id", 7}, {"content", "q"}}};
         }),
         "grow the text past 4112 bytes"},
        {with([](json& d) {
             // A special token is a pair of text and id; "cls" lacks the id.
             d["post_processor"] = {{"type", "RobertaProcessing"}, {"cls", {"a"}}, {"sep", {"b", 2}}};
         }),
         "invalid postprocessor special token"},
        {with([](json& d) {
             // "b" is indeed 2, but "a" has id 1 in the vocabulary, so only "cls" is at odds with
             // it.
             d["post_processor"] = {{"type", "RobertaProcessing"}, {"cls", {"a", 2}}, {"sep", {"b", 2}}};
         }),
         "postprocessor token/ID does not match vocab"},
        {with([](json& d) {
             d["post_processor"] = {{"type", "BertProcessing"}};
         }),
         "unsupported post_processor"},
    };
    for (const auto& [text, message] : cases) {
        // Every case overwrites the same file, and loading happens in the constructor, so the
        // refusal arrives as an exception. Reaching the line after the constructor means the file
        // was accepted.
        const std::string path = dir.write("tokenizer.json", text);
        try {
            HFTokenizer t(path);
            ADD_FAILURE() << "accepted a file that should fail with: " << message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }

    // Not a file, or too large to read: refused before anything is allocated for the content.
    const std::string fifo = dir.file("fifo.json");
    // Opening a FIFO for reading normally waits for a writer, and there is none here: a reader
    // that opened it like a plain file would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.json");
    { std::ofstream(huge) << "{"; }
    // The file is one byte of content stretched to 300 MiB, so the test costs little disk space
    // while the reader sees the full size and has to refuse by that.
    fs::resize_file(huge, 300ull << 20);  // sparse
    const std::pair<std::string, std::string> files[] = {{dir.file("missing.json"), "cannot open"},
                                                         {fifo, "cannot open"},
                                                         {dir.file(""), "cannot open"},
                                                         {huge, "larger than"}};
    for (const auto& [path, message] : files) {
        try {
            HFTokenizer t(path);
            ADD_FAILURE() << path;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// Files that once hung or exhausted the memory at load (fuzz/tokenizers/regressions/tokenizer_json):
// each is refused with a "tokenizer.json: " reason.
TEST(HfTokenizer, RefusesSavedRegressionFiles) {
    const fs::path folder(TAVRIN_TOKENIZER_REGRESSIONS_DIR);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Adds the file's path to any failure below, since the loop gives all files the same
        // assertions.
        SCOPED_TRACE(entry.path().string());
        ++files;
        try {
            HFTokenizer t(entry.path().string());
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // A search limited to position 0 is a test for the prefix: the reason has to come from
            // the reader, and an exception of another origin, such as a failed allocation, doesn't
            // pass.
            EXPECT_EQ(std::string(e.what()).rfind("tokenizer.json: ", 0), 0u) << e.what();
        }
    }
    // An empty folder would otherwise let the test pass without having loaded anything.
    EXPECT_GT(files, 0);
}

// What only the text can show fails the encoding with a reason, in bounded time and memory: a split
// pattern that backtracks catastrophically on the prompt, a Replace pattern whose empty match the
// load-time probes miss, a Replace chain that outgrows the prompt; ordinary long prompts still encode.
TEST(HfTokenizer, EncodingBoundsRegexAndReplaceWork) {
    TempDir dir;
    json doc = tiny_document();
    // A run of n letters splits into "a" and "aa" in a Fibonacci number of ways: 1, 2, 3, 5 and so
    // on, up to 1,346,269 for n = 30. With no "c" after the run, a backtracking engine tries them
    // all before it gives up.
    doc["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a|aa)*c"}}}, {"behavior", "Isolated"}};
    HFTokenizer backtracking(dir.write("tokenizer.json", doc.dump()));
    std::string runs;  // about ten seconds per 3 KB without a bound: each run fails in 1.3 million ways
    while (runs.size() < 3000) {
        runs += std::string(30, 'a') + " ";
    }
    // The only "c" stands after the last blank, so every run before it has to fail first.
    runs += "c";
    std::vector<int> ids;
    std::string error;
    EXPECT_FALSE(backtracking.encode(runs, ids, nullptr, &error));
    EXPECT_NE(error.find("backtracks too much"), std::string::npos) << error;
    // A refused prompt leaves no partial ids for the caller to use by mistake.
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(encode(backtracking, "aac").size(), 2u);  // "aa" "c": the pattern still works on short text

    doc = tiny_document();
    // The lookahead matches with zero width, and only in front of a "q". A probe at load without
    // that letter can't find it, so the check has to be made again while encoding.
    doc["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "(?=q)"}}}, {"content", "a"}};
    HFTokenizer lookahead(dir.write("tokenizer.json", doc.dump()));
    EXPECT_FALSE(lookahead.encode("bq", ids, nullptr, &error));
    EXPECT_NE(error.find("Replace pattern matched the empty string"), std::string::npos) << error;
    // Without a "q" the pattern never matches, and the same tokenizer encodes the text as usual.
    EXPECT_EQ(encode(lookahead, "ab"), (std::vector<int>{4}));

    doc = tiny_document();
    doc["normalizer"] = {{"type", "Sequence"},
                         {"normalizers",
                          {{{"type", "Replace"}, {"pattern", {{"String", "c"}}}, {"content", std::string(100, 'c')}},
                           {{"type", "Replace"}, {"pattern", {{"String", "c"}}}, {"content", std::string(100, 'c')}}}}};
    HFTokenizer growing(dir.write("tokenizer.json", doc.dump()));
    // One "c" becomes 100 and then 10,000 bytes, past the bound. The file itself loads, because it
    // has no added token that would be normalised at load; "ab" has no "c" and isn't changed.
    EXPECT_FALSE(growing.encode("c", ids, nullptr, &error));
    EXPECT_NE(error.find("grow the text past 4112 bytes"), std::string::npos) << error;
    EXPECT_EQ(encode(growing, "ab").size(), 1u);

    // The GPT-2 pattern of ByteLevel over a long prompt of long words.
    doc = tiny_document();
    doc["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", false}};
    HFTokenizer byte_level(dir.write("tokenizer.json", doc.dump()));
    std::string prompt;
    while (prompt.size() < 16000) {
        // A round adds 1204 bytes, so the loop ends after 14 rounds with 16,856. In each run of
        // 703 blanks the pattern has to step back by one, because the last blank belongs to the
        // "b"; that is ordinary backtracking, which the bound must let through. Only success is
        // checked, not the ids.
        prompt += std::string(500, 'a') + "   " + std::string(700, ' ') + "b";
    }
    EXPECT_TRUE(byte_level.encode(prompt, ids, nullptr, &error)) << error;
}

TEST(HfTokenizer, TemplatePostProcessor) {
    TempDir dir;
    // All three special tokens are defined in every document, whichever of them the template uses.
    // "M" stands for two ids, which a single bos or eos field can't hold.
    auto single = [](json elements) {
        json doc = tiny_document();
        doc["post_processor"] = {{"type", "TemplateProcessing"},
                                 {"single", elements},
                                 {"special_tokens",
                                  {{"B", {{"id", "B"}, {"ids", {1}}, {"tokens", {"a"}}}},
                                   {"E", {{"id", "E"}, {"ids", {2}}, {"tokens", {"b"}}}},
                                   {"M", {{"id", "M"}, {"ids", {1, 2}}, {"tokens", {"a", "b"}}}}}}};
        return doc.dump();
    };
    const json A = {{"Sequence", {{"id", "A"}, {"type_id", 0}}}};
    auto S = [](const char* name) { return json{{"SpecialToken", {{"id", name}, {"type_id", 0}}}}; };
    struct Case {
        json elements;
        int bos, eos;
        std::string error;
    };
    // The ids for bos and eos count only in the cases without an error text, where -1 means none.
    // A token before sequence A becomes the bos and one after it the eos, so two tokens before A
    // have no place.
    const Case cases[] = {
        {{S("B"), A, S("E")}, 1, 2, ""},
        {{A, S("E")}, -1, 2, ""},
        {{S("B"), S("E"), A}, 0, 0, "at most one prefix and one suffix token"},
        {{S("B")}, 0, 0, "single template has no sequence A"},
        {{A, A}, 0, 0, "exactly one sequence A"},
        {{S("M"), A}, 0, 0, "multi-ID template special tokens"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("tokenizer.json", single(c.elements));
        if (c.error.empty()) {
            HFTokenizer t(path);
            EXPECT_EQ(t.bos_id, c.bos);
            EXPECT_EQ(t.eos_id, c.eos);
            EXPECT_EQ(t.add_bos, c.bos >= 0);
            // A case that must load is finished here; the rest of the loop expects the constructor
            // to throw.
            continue;
        }
        try {
            HFTokenizer t(path);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(HfTokenizer, MergesAndUnknowns) {
    TempDir dir;
    HFTokenizer t(dir.write("tokenizer.json", tiny_document().dump()));
    // The blanks are removed by the pre-tokenizer. "abc" joins a and b, then ab and c, to give 5;
    // "aaaa" becomes two "aa", as no merge joins those.
    EXPECT_EQ(encode(t, "abc ab aaaa"), (std::vector<int>{5, 4, 6, 6}));
    EXPECT_EQ(encode(t, "axxb"), (std::vector<int>{1, 0, 0, 2}));  // two unknowns without fuse_unk
    EXPECT_TRUE(encode(t, "").empty());

    json doc = tiny_document();
    // With fuse_unk the two x's share one unknown id. Byte fallback comes into play only where the
    // bytes have tokens: the euro sign's three do and give 7, 8, 9, while "x" has none and stays
    // unknown.
    doc["model"]["fuse_unk"] = true;
    doc["model"]["byte_fallback"] = true;
    doc["model"]["vocab"]["<0xE2>"] = 7;
    doc["model"]["vocab"]["<0x82>"] = 8;
    doc["model"]["vocab"]["<0xAC>"] = 9;
    HFTokenizer fused(dir.write("tokenizer.json", doc.dump()));
    EXPECT_EQ(encode(fused, "axxb\xE2\x82\xAC"), (std::vector<int>{1, 0, 2, 7, 8, 9}));

    doc = tiny_document();
    // With ignore_merges a piece that is in the vocabulary as a whole takes that id at once. By
    // the merges "bab" would become "b" and "ab", ids 2 and 4, because a with b has the highest
    // priority and no merge yields "bab".
    doc["model"]["ignore_merges"] = true;
    doc["model"]["vocab"]["ba"] = 7;
    doc["model"]["vocab"]["bab"] = 8;
    doc["model"]["merges"].push_back(json::array({"b", "a"}));
    HFTokenizer whole(dir.write("tokenizer.json", doc.dump()));
    EXPECT_EQ(encode(whole, "bab"), (std::vector<int>{8}));

    doc = tiny_document();
    // The suffix goes on the last letter of each word before merging: "ab" starts as "a" and
    // "b</w>" and merges to 3, and "b" is found as "b</w>", 2. A lone "a" is looked up as "a</w>",
    // which is missing, so it is unknown although plain "a" has id 1. The merges are replaced
    // along with the vocabulary, as the old ones would name missing tokens.
    doc["model"]["end_of_word_suffix"] = "</w>";
    doc["model"]["vocab"] = {{"<unk>", 0}, {"a", 1}, {"b</w>", 2}, {"ab</w>", 3}};
    doc["model"]["merges"] = json::array({json::array({"a", "b</w>"})});
    HFTokenizer suffix(dir.write("tokenizer.json", doc.dump()));
    EXPECT_EQ(encode(suffix, "ab b a"), (std::vector<int>{3, 2, 0}));

    std::vector<int> ids;
    std::string error;
    EXPECT_FALSE(t.encode("a\xFF", ids, nullptr, &error));
    EXPECT_EQ(error, "tokenizer.json: invalid UTF-8 input");
}

TEST(HfTokenizer, AddedAndRuntimeTokens) {
    TempDir dir;
    json doc = tiny_document();
    // Tokens with normalized set to false are cut out of the raw text, so "<X>" is found with its
    // capital. "NORM" is lower-cased itself and then sought in the lower-cased text. "abc" repeats
    // a vocabulary entry, which is accepted because the id is the same.
    doc["normalizer"] = {{"type", "Lowercase"}};
    doc["added_tokens"] = {{{"id", 7}, {"content", "<X>"}, {"special", true}, {"normalized", false}},
                           {{"id", 8}, {"content", "<X>>"}, {"special", true}, {"normalized", false}},
                           {{"id", 9}, {"content", "NORM"}, {"normalized", true}},
                           {{"id", 5}, {"content", "abc"}, {"normalized", false}}};
    HFTokenizer t(dir.write("tokenizer.json", doc.dump()));
    // Only tokens marked special are listed; the other two are matched in the text but don't
    // appear here.
    EXPECT_EQ(t.special_tokens, (std::vector<std::string>{"<X>", "<X>>"}));
    EXPECT_EQ(encode(t, "ab<X>abc"), (std::vector<int>{4, 7, 5}));
    // Both "<X>" and "<X>>" match at the same place, and the longer one has to win; otherwise a
    // stray ">" would be left over as unknown.
    EXPECT_EQ(encode(t, "b<X>>c"), (std::vector<int>{2, 8, 3}));
    EXPECT_EQ(encode(t, "bNormc"), (std::vector<int>{2, 9, 3}));  // matched after lower-casing

    t.add_special_token("<X>");
    // "bc" has no id of its own. Registering it makes it a piece that is cut out and offered to
    // the callback, not a vocabulary entry.
    t.add_special_token("bc");
    EXPECT_EQ(encode(t, "a<X>bc"), (std::vector<int>{1, 7, 2, 3}));  // plain text without a callback
    std::vector<std::string> offered;
    auto decline = [&](std::string& piece, std::vector<int>&) {
        offered.push_back(piece);
        return false;
    };
    EXPECT_EQ(encode(t, "a<X>bc", decline), (std::vector<int>{1, 7, 2, 3}));
    // Declining changes no ids, but the same piece may be offered again, as "bc" is here three
    // times, so a callback must not count on seeing each piece once.
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "<X>", "bc", "bc", "bc"}));
    auto claim = [](std::string& piece, std::vector<int>& out) {
        if (piece != "bc") {
            return false;
        }
        // Returning true ends the work on the piece, and the ids the callback appended stand as
        // they are: 100 is outside the vocabulary and still comes through, once.
        out.push_back(100);
        return true;
    };
    EXPECT_EQ(encode(t, "a bc", claim), (std::vector<int>{1, 100}));
}

TEST(HfTokenizer, DecodeConfigAndVocabularyChecks) {
    TempDir dir;
    json doc = tiny_document();
    doc["added_tokens"] = {{{"id", 7}, {"content", "<s>"}, {"special", true}}};
    HFTokenizer plain(dir.write("tokenizer.json", doc.dump()));
    std::string text;
    ASSERT_TRUE(plain.decode({7, 4, 3, 12345, 5}, text, nullptr));
    EXPECT_EQ(text, "ab c abc");  // no decoder: blanks between pieces; unknown ids skipped
    // An unknown id gives an empty string here, whereas the built-in byte-pair tokenizers throw
    // std::out_of_range.
    EXPECT_EQ(plain.decode_token(12345), "");

    // Once a decoder is configured, the pieces are joined by its steps and no blanks are put
    // between them, so 4 and 3 give "abc".
    doc["decoder"] = {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "Fuse"}}}}};
    HFTokenizer fused(dir.write("tokenizer.json", doc.dump()));
    ASSERT_TRUE(fused.decode({7, 4, 3}, text, nullptr));
    EXPECT_EQ(text, "abc");

    dir.write("tokenizer_config.json",
              R"({"additional_special_tokens": ["abc", {"content": "<new>"}, "<new2>", "abc"]})");
    // Entries may be plain strings or objects with a content. "abc" is known and keeps its id 5;
    // the two new tokens follow the largest id, 7, and get 8 and 9. The repeated "abc" must not be
    // listed twice.
    fused.add_configured_special_tokens(dir.file("tokenizer_config.json"));
    EXPECT_EQ(fused.token_to_id("abc"), 5);
    EXPECT_EQ(fused.token_to_id("<new>"), 8);
    EXPECT_EQ(fused.token_to_id("<new2>"), 9);
    EXPECT_EQ(std::count(fused.special_tokens.begin(), fused.special_tokens.end(), "abc"), 1);
    EXPECT_EQ(encode(fused, "c<new>abc"), (std::vector<int>{3, 8, 5}));

    // The sizes lie just past or well past the limits: 1025 bytes against 1024, and 70,000 entries
    // against 65,536. Those entries are all the same text, so the limit counts entries, not
    // distinct tokens.
    const std::pair<std::string, std::string> bad_configs[] = {
        {R"({"additional_special_tokens": []})", "must be a nonempty array"},
        {R"({"additional_special_tokens": [7]})", "invalid configured special token"},
        {R"({"additional_special_tokens": [{"content": "x", "rstrip": true}]})", "rstrip=true is unsupported"},
        {R"({"additional_special_tokens": [{"content": "x", "normalized": true}]})", "normalized configured special"},
        {R"({"additional_special_tokens": [""]})", "configured special token is empty"},
        {R"({"additional_special_tokens": [")" + std::string(1025, 'x') + R"("]})", "longer than 1024 bytes"},
        {json{{"additional_special_tokens", json(std::vector<std::string>(70000, "x"))}}.dump(),
         "more than 65536 configured special tokens"},
    };
    for (const auto& [config, message] : bad_configs) {
        try {
            fused.add_configured_special_tokens(dir.write("tokenizer_config.json", config));
            ADD_FAILURE() << message;
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }

    // Twenty thousand new tokens get consecutive ids after the largest (once quadratic in the count).
    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i) {
        many.push_back("<t" + std::to_string(i) + ">");
    }
    // A fresh tokenizer is needed because the earlier one has already given out 8 and 9. Here the
    // largest id is 7, so the tokens run from 8 to 8 + 19999 = 20007.
    HFTokenizer large(dir.write("tokenizer.json", doc.dump()));
    large.add_configured_special_tokens(
        dir.write("tokenizer_config.json", json{{"additional_special_tokens", many}}.dump()));
    EXPECT_EQ(large.token_to_id("<t0>"), 8);
    EXPECT_EQ(large.token_to_id("<t19999>"), 20007);

    // The largest id is 9, so ten rows are just enough. This also shows that the refused
    // configurations added nothing: a leftover token would have taken id 10 and made this call
    // throw.
    fused.validate_vocab_size(10);
    auto expect_refused = [&](int64_t rows, const std::string& message) {
        try {
            fused.validate_vocab_size(rows);
            ADD_FAILURE() << message;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    };
    // Nine rows cover the ids 0 to 8, one short. Zero rows get a message of their own instead of
    // one about a token.
    expect_refused(9, "token ID 9 exceeds text encoder vocabulary (9)");
    expect_refused(0, "text encoder has no token embedding rows");
    // Ten rows were accepted above, so the negative padding id is the only reason for this
    // refusal; the check covers ids below zero as well as those too large.
    fused.set_padding(-1, false);
    expect_refused(10, "padding ID exceeds text encoder vocabulary");
}

}  // namespace
