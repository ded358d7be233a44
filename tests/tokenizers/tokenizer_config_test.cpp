// Tokenizer overrides: the setting's grammar, loading a slot for a text encoder, and the check that
// every file given was used.
#include <gtest/gtest.h>

#include "tokenizers/tokenizer_config.h"
#include "tokenizers_test_util.h"

namespace {

using Slot = TokenizerConfig::Slot;

// Returns the message of the exception that the constructor throws, or "" when the setting is
// accepted. A bad setting that gets through therefore fails the prefix comparison in ParsesSlots,
// since "" doesn't start with any of the expected messages.
std::string parse_error(const char* spec) {
    try {
        TokenizerConfig config(spec);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(TokenizerConfig, ParsesSlots) {
    EXPECT_TRUE(TokenizerConfig("models/tok.json").has(Slot::main));
    // Without an "=" the whole setting is one path for the main slot, so the comma here belongs to
    // the file name.
    EXPECT_TRUE(TokenizerConfig("a,b.json").has(Slot::main));
    TokenizerConfig two("main=a.json,clip-l=b.json");
    EXPECT_TRUE(two.has(Slot::main) && two.has(Slot::clip_l) && !two.has(Slot::clip_g) && !two.has(Slot::t5));
    TokenizerConfig t5("clip-l=a.json,t5=spiece.model");
    EXPECT_TRUE(t5.has(Slot::t5) && !t5.has(Slot::main));
    EXPECT_EQ(t5.path(Slot::t5), "spiece.model");
    // A null pointer and an empty setting both mean that no slot is overridden, and neither is an
    // error.
    EXPECT_FALSE(TokenizerConfig(nullptr).has(Slot::main));
    EXPECT_FALSE(TokenizerConfig("").has(Slot::main));
    // Asking for a slot that wasn't given returns null instead of throwing, so a caller can fall
    // back to its own tokenizer.
    EXPECT_EQ(TokenizerConfig("main=a.json").create(Slot::clip_g, 10, 0, false, false, false), nullptr);

    // Once an "=" appears, commas separate entries and each entry needs its own "=", so a trailing
    // comma yields an empty, invalid entry. Slot names are compared exactly: neither letter case
    // nor a leading blank is forgiven.
    const std::pair<const char*, std::string> errors[] = {
        {"main=a.json,", "invalid tokenizer entry ''; expected main=FILE,clip-l=FILE,clip-g=FILE,t5=FILE"},
        {"main=a.json,extra", "invalid tokenizer entry 'extra'"},
        {"clip-L=a.json", "unknown tokenizer slot 'clip-L'; expected main, clip-l, clip-g or t5"},
        {"T5=a.model", "unknown tokenizer slot 'T5'"},
        {"t5=a.model,t5=b.model", "tokenizer slot 't5' is specified more than once"},
        {" main=a.json", "unknown tokenizer slot ' main'"},
        {"main=", "tokenizer slot 'main' requires a nonempty path"},
        {"main=a.json,main=b.json", "tokenizer slot 'main' is specified more than once"},
    };
    for (const auto& [spec, message] : errors) {
        // rfind with position 0 matches only at the start, so a row may give just the beginning of
        // a longer message.
        EXPECT_EQ(parse_error(spec).rfind(message, 0), 0u) << spec << ": " << parse_error(spec);
    }
}

TEST(TokenizerConfig, CreatesAndChecksUsage) {
    const std::string clip = vocab_file("clip_tokenizer.json");
    const std::string qwen = vocab_file("qwen3/tokenizer.json");
    // One file may serve two slots; usage is still tracked for each slot separately.
    TokenizerConfig config(("clip-l=" + clip + ",clip-g=" + clip).c_str());
    auto tokenizer = config.create(Slot::clip_l, 49408, 49407, false, true, false);
    ASSERT_NE(tokenizer, nullptr);
    // The padding id comes from the argument 49407 and not from the file.
    EXPECT_EQ(tokenizer->pad_id, 49407);
    EXPECT_THROW(config.validate_usage(), std::runtime_error);  // clip-g not loaded yet
    ASSERT_NE(config.create(Slot::clip_g, 49408, 0, false, true, false), nullptr);
    // An exception here would fail the test, so this call checks that both slots now count as
    // used.
    config.validate_usage();

    // Gives the text of the load failure, or "" if the file loads, which none of the expectations
    // below accept.
    auto load_error = [](const std::string& spec, int64_t rows, bool require_bos_eos) {
        try {
            TokenizerConfig(spec.c_str()).create(Slot::main, rows, 0, false, require_bos_eos, false);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // 151936 rows are ample for this file, so the refusal comes from the required BOS and EOS
    // framing and not from the id range.
    EXPECT_EQ(load_error(qwen, 151936, true),
              "failed to load tokenizer '" + qwen + "': CLIP requires a single BOS + A + EOS template");
    // 49407 rows cover the ids 0 to 49406, one too few for a file whose highest id is 49407; the
    // successful load above passed 49408.
    EXPECT_NE(load_error(clip, 49407, true).find("token ID 49407 exceeds text encoder vocabulary (49407)"),
              std::string::npos);
    EXPECT_NE(load_error("/nonexistent/tokenizer.json", 10, false).find("tokenizer.json: cannot open"),
              std::string::npos);

    // The main slot is parsed but never created, as happens when a model has no encoder that asks
    // for it, and the message then has to point to the slots that would work.
    TokenizerConfig sd3_main(("main=" + clip).c_str());
    try {
        sd3_main.validate_usage();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tokenizer slot 'main' does not target an active, supported text encoder; SD3 "
                  "uses the clip-l and clip-g slots, the T5 encoder of Flux and SD3 the t5 slot");
    }
}

// A padding token named by the text encoder's family pads with the id the file gives it; a file
// without it keeps the given id.
TEST(TokenizerConfig, PadsWithANamedToken) {
    const std::string qwen = vocab_file("qwen3/tokenizer.json");
    const TokenizerConfig config(qwen.c_str());
    // 5 is a marker that can't be confused with the file's own 151643, so the result shows which
    // source won: the named token if the file has it, otherwise the argument.
    EXPECT_EQ(config.create(Slot::main, 151936, 5, false, false, false, "<|endoftext|>")->pad_id, 151643);
    EXPECT_EQ(config.create(Slot::main, 151936, 5, false, false, false, "<|not a token|>")->pad_id, 5);
    EXPECT_EQ(config.create(Slot::main, 151936, 5, false, false, false)->pad_id, 5);
}

TEST(TokenizerConfig, LoadsConfiguredSpecialTokens) {
    // Qwen3's tokenizer_config.json lists special tokens the file already has: they keep their ids.
    const std::string qwen = vocab_file("qwen3/tokenizer.json");
    // The fourth argument comes back as pad_left, checked below.
    auto t = TokenizerConfig(qwen.c_str()).create(Slot::main, 151936, 151643, true, false, true);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->pad_left);
    EXPECT_EQ(t->token_to_id("<|im_start|>"), 151644);
    std::vector<int> ids;
    ASSERT_TRUE(t->encode("a<|vision_pad|>b", ids, nullptr, nullptr));
    // "a" takes one id, so the special token must sit at index 1 as a single id; at() throws if
    // the text produced fewer ids.
    EXPECT_EQ(ids.at(1), 151654);
}

}  // namespace
