/*
 * Loads a Hugging Face tokenizer.json with a BPE model and converts text to token IDs and back.
 * The constructor checks the file and turns it into the tables, step lists and tries of Impl,
 * refusing by exception what it does not support. Encoding makes two passes: it cuts added tokens
 * out of the raw text, normalizes each gap, cuts out the tokens that are matched in normalized
 * form, and sends the rest through pre-tokenization and BPE. An optional callback can take over
 * pieces and run-time special tokens on the way. Decoding maps IDs back to texts and runs the
 * decoder steps over them. Loading reports errors by throwing, while encode and decode return
 * false and fill an error string.
 */
#include "tokenizers/hf_tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/base/json_limits.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "tokenizers/hf_tokenizer_steps.h"
#include "tokenizers/unicode_text.h"

using nlohmann::json;

namespace {

// Tokenizer files are user input: the largest real ones are a few tens of megabytes, and their JSON
// is never more than a handful of levels deep.
constexpr uintmax_t kMaxFileBytes = 256ull << 20;
constexpr int kMaxJsonDepth = 128;
// Counts nested Sequence levels in parse_steps, separately from the limit on the JSON as a whole.
constexpr int kMaxStepDepth = 32;
// Sizes read from the configuration. Real files have a handful of steps, patterns under 1 KiB, added
// and special tokens under 100 bytes, at most a few thousand added tokens and a few hundred
// configured ones; the bounds leave wide room and keep a hostile file from building tries of
// gigabytes or spending minutes at load.
constexpr size_t kMaxSteps = 64;                  // per section (normalizer, pre_tokenizer, decoder)
constexpr size_t kMaxPatternBytes = 16 << 10;     // a String or Regex pattern
constexpr size_t kMaxReplaceContentBytes = 4096;  // the content of a Replace step
constexpr size_t kMaxTokenBytes = 1024;           // one added or configured special token
constexpr size_t kMaxAddedTokens = 1 << 20;       // added_tokens entries
constexpr size_t kMaxConfiguredTokens = 1 << 16;  // additional_special_tokens entries
// At the maximum length of 1024 bytes, 4096 tokens use up this budget. The constructor and
// add_configured_special_tokens draw on the same running total.
constexpr size_t kMaxAddedTokenBytes = 4 << 20;   // all added and configured tokens together

// Throws std::runtime_error when the condition fails, so code after a call may rely on the
// condition. The message is built before the call even when the check passes.
void require_json(bool condition, const std::string& message) {
    if (!condition) {
        throw std::runtime_error("tokenizer.json: " + message);
    }
}

// Checks type and size before allocating the buffer, so a directory or an oversized file is
// refused early. The error_code overloads keep filesystem failures within the same message format,
// but json::parse throws its own exception type on malformed text.
json read_json_file(const std::string& path) {
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(path, ec);
    require_json(regular && !ec, "cannot open " + path);
    const uintmax_t size = std::filesystem::file_size(path, ec);
    require_json(!ec, "cannot open " + path);
    require_json(size <= kMaxFileBytes, "file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
    std::ifstream in(path, std::ios::binary);
    require_json(in.is_open(), "cannot open " + path);
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A short read, for example when the file shrank after its size was taken, is an error and
    // does not leave trailing zero bytes for the parser.
    require_json(in.gcount() == static_cast<std::streamsize>(size), "cannot read " + path);
    // Has to come before json::parse, so that no tree is built for a document nested too deeply.
    require_json(json_nesting_within(text.data(), text.size(), kMaxJsonDepth), "JSON nesting is too deep");
    return json::parse(text);
}

int32_t json_token_id(const json& value) {
    require_json(value.is_number_integer(), "token ID must be an integer");
    // The library keeps non-negative parsed integers as unsigned. Comparing in that type matters
    // because a value of 2^63 or more would turn negative as int64. Thus 4294967296 fails here and
    // -1 fails in the signed branch, while 3.0 has already failed as a non-integer.
    if (value.is_number_unsigned()) {
        require_json(value.get<uint64_t>() <= 2147483647ull, "token ID outside int32 range");
    } else {
        const int64_t v = value.get<int64_t>();
        require_json(v >= 0 && v <= 2147483647ll, "token ID outside int32 range");
    }
    return static_cast<int32_t>(value.get<int64_t>());
}

// A byte trie over token texts; node 0 is the root.
class Trie {
public:
    // The root is never anyone's child, so index 0 can stand for "no child" in root_ and in
    // find().
    Trie() : nodes_(1) { root_.fill(0); }
    // Nodes are addressed by index because growing nodes_ may move them. Inserting a text again
    // replaces its value. Values must be non-negative, since -1 marks a node where no text ends.
    // Storing "<a>" and then "<b>" shares the "<" node and gives six nodes with the root.
    void insert(const std::string& text, int32_t value) {
        uint32_t node = 0;
        for (unsigned char b : text) {
            uint32_t child = find(node, b);
            if (child == 0) {
                child = static_cast<uint32_t>(nodes_.size());
                nodes_.emplace_back();
                // nodes_ is indexed again after emplace_back, as a reference taken earlier could
                // dangle.
                nodes_[node].children.emplace_back(b, child);
                if (node == 0) {
                    root_[b] = child;
                }
            }
            node = child;
        }
        nodes_[node].value = value;
    }
    // The end offset and value of the longest stored text that starts at `pos`, or (pos, -1).
    std::pair<size_t, int32_t> longest_match(const std::string& text, size_t pos) const {
        // An end equal to `pos` together with -1 means no match, and scan() relies on both halves
        // of that pair.
        std::pair<size_t, int32_t> best = {pos, -1};
        uint32_t node = 0;
        for (size_t i = pos; i < text.size(); ++i) {
            node = find(node, static_cast<unsigned char>(text[i]));
            if (node == 0) {
                break;
            }
            // Remembers the last complete text while going on to look for a longer one. With "ab"
            // and "abcd" stored, "abcx" passes the "c" node, stops at "x" and still returns the
            // end of "ab".
            if (nodes_[node].value >= 0) {
                best = {i + 1, nodes_[node].value};
            }
        }
        return best;
    }
    bool empty() const { return nodes_.size() == 1; }

private:
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> children;
        int32_t value = -1;
    };
    uint32_t find(uint32_t node, unsigned char b) const {
        // The root has a full 256-entry table because a search begins there at each scanned
        // position; deeper nodes use a short linear list.
        if (node == 0) {
            return root_[b];
        }
        for (const auto& [label, child] : nodes_[node].children) {
            if (label == b) {
                return child;
            }
        }
        return 0;
    }
    std::vector<Node> nodes_;
    std::array<uint32_t, 256> root_;
};

}  // namespace

// Everything learned from the file, plus the tokens registered later and the piece cache. Encoding
// and decoding read it through a const reference.
struct HFTokenizer::Impl {
    struct Merge {
        // Position in the file's merge list; the lowest rank is applied first.
        uint64_t rank;
        int32_t merged_id;
    };

    std::unordered_map<std::string, int32_t> vocab;
    // Kept apart from `vocab` because bpe() searches `vocab` alone, so an added token cannot arise
    // from ordinary text by merging. lookup() consults both.
    std::unordered_map<std::string, int32_t> added_vocab;
    std::unordered_map<int32_t, std::string> id_to_token;
    std::unordered_map<uint64_t, Merge> merges;
    // IDs that decode() leaves out of its output.
    std::unordered_set<int32_t> special_ids;
    // The position of a token here is the value stored for it in the run-time tries, so the order
    // must not change during an encode.
    std::vector<std::string> runtime_special_tokens;
    std::vector<hf::Step> normalizers;
    std::vector<hf::Step> pre_tokenizers;
    std::vector<hf::Step> decoders;
    Trie added_trie;
    Trie normalized_trie;
    hf::ByteTable bytes;
    // Attached to the last character of a piece before its vocabulary lookup.
    std::string end_of_word_suffix;
    // Stays -1 when the model names no unknown token; bpe() then drops characters it cannot
    // represent.
    int32_t unk_id = -1;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
    bool has_decoder = false;
    // Ids of recently encoded short pieces; cleared when it grows large.
    mutable std::unordered_map<std::string, std::vector<int>> piece_cache;

    // Packs an ordered pair into one map key: key(1, 2) is 4294967298, and key(2, 1) differs. The
    // casts through uint32_t keep a sign bit from spilling into the upper half.
    static uint64_t key(int32_t left, int32_t right) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
    }

    // Returns -1 for an unknown text. Added tokens are searched first, but add_token makes sure
    // that both maps agree on the ID of a shared text.
    int32_t lookup(const std::string& text) const {
        auto a = added_vocab.find(text);
        if (a != added_vocab.end()) {
            return a->second;
        }
        auto v = vocab.find(text);
        return v == vocab.end() ? -1 : v->second;
    }

    // Keeps the relation between IDs and texts one to one: a second text for an ID, or a second ID
    // for a text, throws. Repeating the same pair is allowed, which lets added_tokens list entries
    // that the vocabulary already holds.
    void add_token(const std::string& text, int32_t id, bool added) {
        auto existing = id_to_token.find(id);
        require_json(existing == id_to_token.end() || existing->second == text,
                     "conflicting token ID " + std::to_string(id));
        const int32_t known = lookup(text);
        require_json(known < 0 || known == id, "conflicting ID for token " + text);
        id_to_token[id] = text;
        // add_configured_special_tokens takes the next free ID from this value, so every new token
        // has to pass through here.
        largest_id = std::max<int64_t>(largest_id, id);
        (added ? added_vocab : vocab)[text] = id;
    }

    bool normalize(const std::string& text, std::string& out, std::string* error) const {
        return hf::apply_normalizers(normalizers, text, out, error);
    }

    // The largest id of the table (kept up to date by add_token), -1 when empty.
    int64_t largest_id = -1;
    size_t added_token_bytes = 0;
    // Called before a token goes into a trie, so the limits take effect before the memory is used.
    // Repeated tokens count each time.
    void count_added_token_bytes(const std::string& text) {
        require_json(text.size() <= kMaxTokenBytes,
                     "added or special token is longer than " + std::to_string(kMaxTokenBytes) + " bytes");
        added_token_bytes += text.size();
        require_json(added_token_bytes <= kMaxAddedTokenBytes,
                     "added and special tokens exceed " + std::to_string(kMaxAddedTokenBytes >> 20) + " MiB");
    }

    bool bpe(const std::string& piece, std::vector<int>& out, std::string* error) const;
};

namespace {

// Accepts an object with exactly one key, String or Regex. The `regex` pointer stays null for a
// literal, and that is how users of the pattern tell the two apart.
std::shared_ptr<hf::Pattern> parse_pattern(const json& value) {
    require_json(value.is_object() && value.size() == 1, "invalid String/Regex pattern");
    auto pattern = std::make_shared<hf::Pattern>();
    if (value.contains("String")) {
        pattern->literal = value.at("String").get<std::string>();
        require_json(pattern->literal.size() <= kMaxPatternBytes,
                     "pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes");
        return pattern;
    }
    require_json(value.contains("Regex"), "unsupported pattern");
    const std::string source = value.at("Regex").get<std::string>();
    require_json(source.size() <= kMaxPatternBytes,
                 "pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes");
    auto regex = std::make_shared<tavrin::Regex>();
    std::string message;
    require_json(regex->compile(source, &message), "invalid regex: " + message);
    pattern->regex = std::move(regex);
    return pattern;
}

// A Replace pattern must not match the empty string: it would match between every two characters
// and multiply the text. An empty String, or a Regex with an empty match in one of a few probe texts,
// is refused here; an empty match on other text fails the Replace step when it runs.
void require_nonempty_matches(const hf::Pattern& pattern) {
    bool empty = !pattern.regex && pattern.literal.empty();
    for (const char* probe : {"", "a", " ", "ab c\n1."}) {
        hf::Matches matches;
        std::string error;
        // An empty literal needs no probing. A matching error ends the probing without refusing
        // the pattern, because only an observed empty match counts here.
        if (empty || (pattern.regex && !pattern.find_matches(probe, matches, &error))) {
            break;
        }
        for (const auto& [start, end] : matches) {
            empty = empty || start == end;
        }
    }
    require_json(!empty, "Replace pattern matches the empty string");
}

// Splits contractions, words, numbers, other symbols and white space, where the first blank before
// a word belongs to the word. The \s+(?!\S) branch gives up the last blank of a run for that
// purpose: "a  b" with two blanks becomes "a", " " and " b".
constexpr const char* kGpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Flattens nested Sequence entries into one list in file order, so the code that applies the steps
// sees no nesting. Null adds nothing. A type that is unknown, or not valid in this section, throws
// instead of being skipped, since skipping it would change the token IDs.
void parse_steps(const json& value, const std::string& section, std::vector<hf::Step>& steps, int depth) {
    require_json(depth < kMaxStepDepth, section + " nesting is too deep");
    if (value.is_null()) {
        return;
    }
    const std::string type = value.at("type").get<std::string>();
    if (type == "Sequence") {
        // Each section names its child array differently, and pre_tokenizer children come under
        // "pretokenizers" without an underscore.
        const char* children = section == "normalizer"      ? "normalizers"
                               : section == "pre_tokenizer" ? "pretokenizers"
                                                            : "decoders";
        for (const json& child : value.at(children)) {
            parse_steps(child, section, steps, depth + 1);
        }
        return;
    }
    // Tested before the step is added, so 64 flattened steps pass and the next one throws.
    // Sequence entries themselves do not count.
    require_json(steps.size() < kMaxSteps, section + " has more than " + std::to_string(kMaxSteps) + " steps");
    hf::Step step;
    step.type = type;
    const bool normalizer = section == "normalizer";
    const bool pre = section == "pre_tokenizer";
    const bool decoder = section == "decoder";
    if (type == "Replace" && (normalizer || decoder)) {
        step.pattern = parse_pattern(value.at("pattern"));
        require_nonempty_matches(*step.pattern);
        step.content = value.at("content").get<std::string>();
        require_json(step.content.size() <= kMaxReplaceContentBytes,
                     "Replace content is longer than " + std::to_string(kMaxReplaceContentBytes) + " bytes");
    } else if ((type == "NFC" || type == "Lowercase") && normalizer) {
    } else if (type == "Split" && pre) {
        step.pattern = parse_pattern(value.at("pattern"));
        step.behavior = value.at("behavior").get<std::string>();
        static const char* kBehaviors[] = {"Removed", "Isolated", "Contiguous", "MergedWithPrevious", "MergedWithNext"};
        // Checked at load time, so a misspelled behavior fails here and not in the middle of an
        // encode.
        require_json(std::find(std::begin(kBehaviors), std::end(kBehaviors), step.behavior) != std::end(kBehaviors),
                     "unsupported Split behavior: " + step.behavior);
        step.invert = value.value("invert", false);
    } else if (type == "ByteLevel" && (pre || decoder)) {
        step.add_prefix_space = value.value("add_prefix_space", true);
        // The pattern belongs to pre-tokenizing alone; a ByteLevel decoder keeps a null pattern
        // whatever use_regex says. An absent option counts as true.
        if (pre && value.value("use_regex", true)) {
            step.pattern = parse_pattern(json{{"Regex", kGpt2Pattern}});
        }
    } else if ((type == "ByteFallback" || type == "Fuse") && decoder) {
    } else {
        // Always throws, so push_back below is reached only with a recognized step.
        require_json(false, "unsupported " + section + ": " + type);
    }
    steps.push_back(std::move(step));
}

}  // namespace

// The order of the sections matters. Merges are resolved against the vocabulary, added tokens need
// the normalizer steps, and the post-processor may name added tokens. An exception at any point
// abandons the construction.
HFTokenizer::HFTokenizer(const std::string& path) : impl(std::make_unique<Impl>()) {
    unk_id = bos_id = eos_id = pad_id = 0;
    Impl& m = *impl;
    const json doc = read_json_file(path);
    require_json(doc.is_object(), "the document is not a JSON object");
    require_json(doc.value("version", std::string("1.0")) == "1.0", "unsupported version");
    // contains() comes first because operator[] on a const json object requires the key to exist.
    require_json(!doc.contains("padding") || doc["padding"].is_null(),
                 "JSON padding is unsupported; padding is controlled by the text encoder");
    require_json(!doc.contains("truncation") || doc["truncation"].is_null(),
                 "JSON truncation is unsupported; truncation is controlled by the text encoder");

    const json& model = doc.at("model");
    require_json(model.at("type").get<std::string>() == "BPE", "only BPE models are supported");
    if (model.contains("dropout") && !model["dropout"].is_null()) {
        // A dropout of exactly 0 is accepted, as it skips no merges and keeps encoding repeatable.
        require_json(model["dropout"].is_number() && model["dropout"].get<double>() == 0.0,
                     "BPE dropout is unsupported");
    }
    if (model.contains("continuing_subword_prefix") && !model["continuing_subword_prefix"].is_null()) {
        require_json(model["continuing_subword_prefix"].get<std::string>().empty(),
                     "nonempty continuing_subword_prefix is unsupported");
    }
    if (model.contains("end_of_word_suffix") && !model["end_of_word_suffix"].is_null()) {
        m.end_of_word_suffix = model["end_of_word_suffix"].get<std::string>();
    }
    m.fuse_unk = model.value("fuse_unk", false);
    m.byte_fallback = model.value("byte_fallback", false);
    m.ignore_merges = model.value("ignore_merges", false);

    const json& vocab = model.at("vocab");
    require_json(vocab.is_object(), "BPE vocab must be an object");
    m.vocab.reserve(vocab.size());
    m.id_to_token.reserve(vocab.size());
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        m.add_token(it.key(), json_token_id(it.value()), false);
    }
    if (model.contains("unk_token") && !model["unk_token"].is_null()) {
        unk_token = model["unk_token"].get<std::string>();
        m.unk_id = m.lookup(unk_token);
        // Added tokens are not loaded yet, so the unknown token has to be in the model's own
        // vocabulary.
        require_json(m.unk_id >= 0, "unk_token is absent from vocab");
    }
    unk_id = m.unk_id;

    const json& merges = model.at("merges");
    require_json(merges.is_array(), "BPE merges must be an array");
    m.merges.reserve(merges.size());
    uint64_t rank = 0;
    for (const json& merge : merges) {
        std::string left, right;
        if (merge.is_array()) {
            require_json(merge.size() == 2, "BPE merge must contain two tokens");
            left = merge[0].get<std::string>();
            right = merge[1].get<std::string>();
        } else if (merge.is_string()) {
            // The older string form separates the halves by one blank: "th e" gives "th" and "e".
            // A second blank would make the split ambiguous; tokens that contain blanks need the
            // array form.
            const std::string line = merge.get<std::string>();
            const size_t blank = line.find(' ');
            require_json(blank != std::string::npos && line.find(' ', blank + 1) == std::string::npos,
                         "invalid legacy BPE merge");
            left = line.substr(0, blank);
            right = line.substr(blank + 1);
        } else {
            require_json(false, "BPE merge must contain two tokens");
        }
        const int32_t l = m.lookup(left);
        const int32_t r = m.lookup(right);
        // The merged text must be a token as well: merging "th" and "e" needs an entry for "the".
        // Storing its ID here spares bpe() any string work while merging.
        const int32_t merged = m.lookup(left + right);
        require_json(l >= 0 && r >= 0 && merged >= 0, "BPE merge references a missing vocab token");
        // The rank is the index in the file. If a pair is listed twice, the later entry replaces
        // the earlier one and its rank.
        m.merges[Impl::key(l, r)] = {rank++, merged};
    }

    if (doc.contains("normalizer")) {
        parse_steps(doc["normalizer"], "normalizer", m.normalizers, 0);
    }
    if (doc.contains("pre_tokenizer")) {
        parse_steps(doc["pre_tokenizer"], "pre_tokenizer", m.pre_tokenizers, 0);
    }
    if (doc.contains("decoder")) {
        // A decoder that is present but has no steps still counts as one, and decode() then joins
        // pieces without blanks.
        m.has_decoder = !doc["decoder"].is_null();
        parse_steps(doc["decoder"], "decoder", m.decoders, 0);
    }

    const json added = doc.value("added_tokens", json::array());
    require_json(added.is_array(), "added_tokens must be an array");
    require_json(added.size() <= kMaxAddedTokens,
                 "more than " + std::to_string(kMaxAddedTokens) + " added tokens are unsupported");
    // New added tokens must continue the numbering from the vocabulary size. With 100 vocabulary
    // entries the first new one needs ID 100 and the next 101; entries already known do not
    // advance the counter.
    int64_t next_id = static_cast<int64_t>(m.vocab.size());
    for (const json& token : added) {
        for (const char* option : {"single_word", "lstrip", "rstrip"}) {
            require_json(!token.value(option, false), std::string("added_tokens.") + option + "=true is unsupported");
        }
        const std::string content = token.at("content").get<std::string>();
        require_json(!content.empty(), "empty added token is unsupported");
        m.count_added_token_bytes(content);
        const int32_t id = json_token_id(token.at("id"));
        if (m.lookup(content) < 0) {
            require_json(id == next_id,
                         "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers");
            ++next_id;
        }
        m.add_token(content, id, true);
        if (token.value("special", false)) {
            special_tokens.push_back(content);
            m.special_ids.insert(id);
        }
        const bool normalized = token.value("normalized", true);
        std::string text = content;
        // A normalized token is searched for in normalized text, so its own text must go through
        // the same steps first. The others are matched against the raw input. Each token therefore
        // goes into one of the two tries.
        if (normalized) {
            std::string error;
            if (!m.normalize(content, text, &error)) {
                throw std::runtime_error(error);
            }
        }
        require_json(!text.empty(), "added token normalizes to an empty string");
        (normalized ? m.normalized_trie : m.added_trie).insert(text, id);
    }

    // -1 means "not set" from here on; the template check below and the add_bos and add_eos flags
    // depend on it.
    bos_id = eos_id = -1;
    // Takes a [text, ID] pair and insists that the loaded tables agree with it, so a wrong ID is
    // found at load time.
    auto postprocessor_token_id = [&](const json& pair) {
        require_json(pair.is_array() && pair.size() == 2, "invalid postprocessor special token");
        const int32_t id = json_token_id(pair[1]);
        require_json(m.lookup(pair[0].get<std::string>()) == id, "postprocessor token/ID does not match vocab");
        return id;
    };
    if (doc.contains("post_processor") && !doc["post_processor"].is_null()) {
        const json& post = doc["post_processor"];
        const std::string type = post.at("type").get<std::string>();
        if (type == "RobertaProcessing") {
            bos_id = postprocessor_token_id(post.at("cls"));
            eos_id = postprocessor_token_id(post.at("sep"));
        } else if (type == "TemplateProcessing") {
            // Elements before sequence A set the prefix token and those after it the suffix. For a
            // template of "<s>", A, "</s>" the first becomes bos and the last eos. A second token
            // on either side throws, because there is one slot for each.
            bool seen_a = false;
            for (const json& element : post.at("single")) {
                if (element.contains("Sequence")) {
                    require_json(!seen_a && element["Sequence"].at("id").get<std::string>() == "A",
                                 "single template must contain exactly one sequence A");
                    seen_a = true;
                    continue;
                }
                const std::string name = element.at("SpecialToken").at("id").get<std::string>();
                const json& entry = post.at("special_tokens").at(name);
                require_json(entry.at("ids").size() == 1 && entry.at("tokens").size() == 1,
                             "multi-ID template special tokens are unsupported");
                // The template stores text and ID in separate arrays, so they are paired up to
                // reuse the check above.
                const int32_t id = postprocessor_token_id(json::array({entry["tokens"][0], entry["ids"][0]}));
                int32_t& slot = seen_a ? eos_id : bos_id;
                require_json(slot < 0, "single template supports at most one prefix and one suffix token");
                slot = id;
            }
            require_json(seen_a, "single template has no sequence A");
        } else {
            // A ByteLevel post-processor is accepted but adds no prefix or suffix token.
            require_json(type == "ByteLevel", "unsupported post_processor: " + type);
        }
    }
    add_bos = bos_id >= 0;
    add_eos = eos_id >= 0;
    // An unset ID of -1 is never in the table, so the token text becomes empty.
    bos_token = decode_token(bos_id);
    eos_token = decode_token(eos_id);
    // A provisional choice that set_padding() can replace.
    pad_id = 0;
    pad_token = decode_token(0);
    pad_left = false;
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
HFTokenizer::~HFTokenizer() = default;

std::string HFTokenizer::decode_token(int id) const {
    auto it = impl->id_to_token.find(id);
    return it == impl->id_to_token.end() ? std::string() : it->second;
}

int HFTokenizer::token_to_id(const std::string& token) const {
    return impl->lookup(token);
}

// Keeps its own list besides the one in the base class. encode() consults that list only when it
// is given a callback, as these tokens have no ID of their own.
void HFTokenizer::add_special_token(const std::string& token) {
    Tokenizer::add_special_token(token);
    if (!token.empty()) {
        impl->runtime_special_tokens.push_back(token);
    }
}

// Splits the piece into characters, maps them to IDs and then merges neighbouring pairs in rank
// order. On invalid UTF-8 it returns false with `out` empty. An empty piece gives no IDs.
bool HFTokenizer::Impl::bpe(const std::string& piece, std::vector<int>& out, std::string* error) const {
    out.clear();
    // With ignore_merges a piece that is itself a vocabulary entry is taken whole; any other piece
    // goes through the merges as usual.
    if (ignore_merges) {
        auto whole = vocab.find(piece);
        if (whole != vocab.end()) {
            out.push_back(whole->second);
            return true;
        }
    }
    // Longer pieces are not cached, which limits the size of the keys. Entries stay valid when
    // special tokens are added later, because this method never reads added_vocab.
    constexpr size_t kCachedPiece = 64;
    if (piece.size() <= kCachedPiece) {
        auto hit = piece_cache.find(piece);
        if (hit != piece_cache.end()) {
            out = hit->second;
            return true;
        }
    }
    std::vector<int32_t> initial;
    // Holds back one unknown token, so that a run can be fused. Two unknown characters in a row
    // give one ID with fuse_unk and two without it.
    bool pending_unk = false;
    size_t pos = 0;
    std::string c;
    while (pos < piece.size()) {
        const size_t start = pos;
        char32_t cp = 0;
        if (!next_code_point(piece, pos, cp)) {
            out.clear();
            return hf::report(error, "invalid UTF-8 input");
        }
        c.assign(piece, start, pos - start);
        // Marks the end of a word: with the suffix "</w>", "cat" is looked up as "c", "a" and
        // "t</w>".
        if (pos == piece.size()) {
            c += end_of_word_suffix;
        }
        auto it = vocab.find(c);
        if (it != vocab.end()) {
            if (pending_unk) {
                initial.push_back(unk_id);
                pending_unk = false;
            }
            initial.push_back(it->second);
            continue;
        }
        if (byte_fallback) {
            std::vector<int32_t> byte_ids;
            for (unsigned char b : c) {
                char name[8];
                snprintf(name, sizeof(name), "<0x%02X>", b);
                auto bt = vocab.find(name);
                if (bt == vocab.end()) {
                    // Fallback is all or nothing: if one byte token is missing, the character goes
                    // to the unknown handling below. With all present, "é" becomes <0xC3> and
                    // <0xA9>.
                    byte_ids.clear();
                    break;
                }
                byte_ids.push_back(bt->second);
            }
            if (!byte_ids.empty()) {
                initial.insert(initial.end(), byte_ids.begin(), byte_ids.end());
                continue;
            }
        }
        if (unk_id >= 0) {
            if (pending_unk && !fuse_unk) {
                initial.push_back(unk_id);
            }
            pending_unk = true;
        }
    }
    if (pending_unk) {
        initial.push_back(unk_id);
    }

    // Merging: a priority queue of candidates (rank, then left position); generation counters mark
    // candidates whose symbols have changed since.
    struct Symbol {
        int32_t id;
        // Indexes into `symbols`, forming a linked list; the value n means there is no neighbour
        // on that side.
        size_t prev, next;
        // Goes up each time the symbol absorbs its neighbour, which makes candidates recorded
        // earlier recognizable as stale.
        uint64_t generation;
        bool alive;
    };
    struct Candidate {
        uint64_t rank;
        size_t left, right;
        uint64_t left_generation, right_generation;
        int32_t merged_id;
        // Together with std::greater this puts the lowest rank on top of the queue. Equal ranks go
        // to the leftmost pair, so "aaa" merges its first two characters first.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    const size_t n = initial.size();
    std::vector<Symbol> symbols(n);
    for (size_t i = 0; i < n; ++i) {
        symbols[i] = {initial[i], i == 0 ? n : i - 1, i + 1 < n ? i + 1 : n, 0, true};
    }
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    // Queues the pair that starts at symbol i, if a merge exists for it, with the current
    // generations as a snapshot. The range check also covers left.prev being n at the start of the
    // piece.
    auto push = [&](size_t i) {
        if (i >= n || symbols[i].next >= n) {
            return;
        }
        const size_t j = symbols[i].next;
        auto it = merges.find(key(symbols[i].id, symbols[j].id));
        if (it != merges.end()) {
            queue.push({it->second.rank, i, j, symbols[i].generation, symbols[j].generation, it->second.merged_id});
        }
    };
    for (size_t i = 0; i < n; ++i) {
        push(i);
    }
    while (!queue.empty()) {
        const Candidate cand = queue.top();
        queue.pop();
        Symbol& left = symbols[cand.left];
        Symbol& right = symbols[cand.right];
        // Old candidates are not removed from the queue, just skipped here. With "a b c", once "a
        // b" has merged, a queued "b c" finds its left symbol dead.
        if (!left.alive || !right.alive || left.next != cand.right || left.generation != cand.left_generation ||
            right.generation != cand.right_generation) {
            continue;
        }
        // The left symbol takes the merged ID and the right one leaves the list; no elements move,
        // so the indexes in the queue stay valid.
        left.id = cand.merged_id;
        left.next = right.next;
        ++left.generation;
        right.alive = false;
        if (right.next < n) {
            symbols[right.next].prev = cand.left;
        }
        // A merge changes just the pairs on either side of the new symbol, so these two are the
        // only ones to queue again.
        push(left.prev);
        push(cand.left);
    }
    // Symbol 0 is never absorbed, since merges keep the left side, so following the links from it
    // reaches every remaining symbol.
    for (size_t i = 0; i < n; i = symbols[i].next) {
        out.push_back(symbols[i].id);
    }
    if (piece.size() <= kCachedPiece) {
        // Dropping the whole cache at 32768 entries bounds its memory without tracking which
        // entries were used last.
        if (piece_cache.size() >= 32768) {
            piece_cache.clear();
        }
        piece_cache.emplace(piece, out);
    }
    return true;
}

namespace {

// Bundles what one encode() call passes down through both scans. It holds references to locals of
// that call and must not outlive it.
struct EncodeContext {
    const HFTokenizer::Impl& m;
    const Trie& runtime_trie;
    const Trie& runtime_normalized_trie;
    const std::vector<std::string>& runtime_tokens;
    TokenPieceCallback& on_piece;
    std::string* error;
    std::vector<int>& result;
};

bool encode_pieces(const std::string& text, EncodeContext& ctx) {
    std::vector<std::string> pieces;
    if (!hf::pre_tokenize(ctx.m.pre_tokenizers, ctx.m.bytes, text, pieces, ctx.error)) {
        return false;
    }
    std::vector<int> ids;
    for (std::string& piece : pieces) {
        // When the callback returns true it has dealt with the piece, and may have appended IDs to
        // the result itself; BPE is then skipped for that piece.
        if (ctx.on_piece && ctx.on_piece(piece, ctx.result)) {
            continue;
        }
        // bpe() clears `ids` on entry, so one buffer can serve all pieces.
        if (!ctx.m.bpe(piece, ids, ctx.error)) {
            return false;
        }
        ctx.result.insert(ctx.result.end(), ids.begin(), ids.end());
    }
    return true;
}

// Scans `text` for added tokens (`added`) and run-time special tokens (`runtime`); the text between
// them goes to `between`.
template <typename Between>
bool scan(const std::string& text, const Trie& added, const Trie& runtime, EncodeContext& ctx, Between between) {
    // Everything before `begin` is already encoded, and the bytes from `begin` to `p` are plain
    // text waiting for the next token or the end.
    size_t begin = 0;
    size_t p = 0;
    while (p < text.size()) {
        const auto a = added.longest_match(text, p);
        const auto r = runtime.longest_match(text, p);
        // The longer match wins and a tie goes to the run-time token. If an added token ends at 3
        // and a run-time token at 4, the run-time one is taken. Without an added match, a.first
        // equals p.
        const bool runtime_wins = r.second >= 0 && r.first >= a.first;
        if (a.second < 0 && !runtime_wins) {
            ++p;
            continue;
        }
        // The waiting text goes out before the token so that IDs keep the text order. It may be
        // empty, which both `between` functions accept.
        if (!between(text.substr(begin, p - begin), ctx)) {
            return false;
        }
        if (!runtime_wins) {
            ctx.result.push_back(a.second);
            begin = p = a.first;
            continue;
        }
        std::string token = ctx.runtime_tokens[static_cast<size_t>(r.second)];
        // The callback is set whenever this line is reached, because the run-time tries stay empty
        // without one. If it declines, an added token of the same length supplies the ID;
        // otherwise the text is encoded like ordinary text.
        if (!ctx.on_piece(token, ctx.result)) {
            if (a.second >= 0 && a.first == r.first) {
                ctx.result.push_back(a.second);
            } else if (!between(text.substr(p, r.first - p), ctx)) {
                return false;
            }
        }
        begin = p = r.first;
    }
    return between(text.substr(begin), ctx);
}

// Handles one gap of the raw scan. Normalizers run on each gap separately, so they never see or
// alter a token already cut out. The normalized text is then scanned with the second pair of
// tries, and what remains reaches encode_pieces.
bool encode_segment(const std::string& raw, EncodeContext& ctx) {
    if (raw.empty()) {
        return true;
    }
    std::string normalized;
    if (!ctx.m.normalize(raw, normalized, ctx.error)) {
        return false;
    }
    return scan(normalized, ctx.m.normalized_trie, ctx.runtime_normalized_trie, ctx,
                [](const std::string& run, EncodeContext& c) { return run.empty() || encode_pieces(run, c); });
}

}  // namespace

// Neither bos nor eos is added here. `ids` is filled at the very end, so a failure leaves it empty
// even after some pieces were encoded.
bool HFTokenizer::encode(const std::string& text, std::vector<int>& ids, TokenPieceCallback on_piece,
                         std::string* error) {
    ids.clear();
    if (error != nullptr) {
        error->clear();
    }
    const Impl& m = *impl;
    size_t pos = 0;
    // Validates the whole input first, so malformed text is refused before the callback sees any
    // piece.
    while (pos < text.size()) {
        char32_t cp = 0;
        if (!next_code_point(text, pos, cp)) {
            return hf::report(error, "invalid UTF-8 input");
        }
    }
    // Built anew for each call from the current list, so tokens registered since the last call
    // take part.
    Trie runtime_trie;
    Trie runtime_normalized_trie;
    if (on_piece) {
        for (size_t i = 0; i < m.runtime_special_tokens.size(); ++i) {
            const std::string& token = m.runtime_special_tokens[i];
            runtime_trie.insert(token, static_cast<int32_t>(i));
            std::string normalized;
            if (!m.normalize(token, normalized, error)) {
                return false;
            }
            // A token that normalizes to nothing could not match in the second pass; it is still
            // found in the raw text.
            if (!normalized.empty()) {
                runtime_normalized_trie.insert(normalized, static_cast<int32_t>(i));
            }
        }
    }
    std::vector<int> result;
    EncodeContext ctx{m, runtime_trie, runtime_normalized_trie, m.runtime_special_tokens, on_piece, error, result};
    if (!scan(text, m.added_trie, runtime_trie, ctx, encode_segment)) {
        return false;
    }
    // Guarded because building the list costs a lookup and a copy for each token.
    if (tavrin_log_enabled()) {
        std::string listed = "[";
        for (int id : result) {
            auto it = m.id_to_token.find(id);
            listed += '"';
            listed += it != m.id_to_token.end() ? it->second : "<id:" + std::to_string(id) + ">";
            listed += "\", ";
        }
        listed += "]";
        LOG_VERBOSE("split prompt \"%s\" to %zu tokens %s", tavrin::escape_line_breaks(text).c_str(), result.size(),
                    tavrin::escape_line_breaks(listed).c_str());
    }
    ids = std::move(result);
    return true;
}

// Special IDs and IDs missing from the table are skipped without an error. `text` is set only
// after all decoder steps have succeeded.
bool HFTokenizer::decode(const std::vector<int>& ids, std::string& text, std::string* error) const {
    text.clear();
    if (error != nullptr) {
        error->clear();
    }
    const Impl& m = *impl;
    std::vector<std::string> pieces;
    for (int id : ids) {
        if (m.special_ids.count(id) != 0) {
            continue;
        }
        auto it = m.id_to_token.find(id);
        if (it != m.id_to_token.end()) {
            pieces.push_back(it->second);
        }
    }
    if (!hf::apply_decoders(m.decoders, m.bytes, pieces, error)) {
        return false;
    }
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Without a decoder nothing tells where words end, so "a" and "b" become "a b". With one,
        // its steps are in charge of the spacing.
        if (i > 0 && !m.has_decoder) {
            joined += ' ';
        }
        joined += pieces[i];
    }
    text = std::move(joined);
    return true;
}

// Registers the additional_special_tokens of a second JSON file, after the constructor has loaded
// the main one. Entries are applied one by one, so an exception leaves the earlier ones in place.
void HFTokenizer::add_configured_special_tokens(const std::string& path) {
    Impl& m = *impl;
    const json doc = read_json_file(path);
    const json& list = doc.at("additional_special_tokens");
    require_json(list.is_array() && !list.empty(), "additional_special_tokens must be a nonempty array");
    require_json(list.size() <= kMaxConfiguredTokens,
                 "more than " + std::to_string(kMaxConfiguredTokens) + " configured special tokens are unsupported");
    for (const json& element : list) {
        require_json(element.is_object() || element.is_string(), "invalid configured special token");
        std::string text;
        if (element.is_object()) {
            for (const char* option : {"single_word", "lstrip", "rstrip"}) {
                require_json(!element.value(option, false),
                             std::string("configured special token ") + option + "=true is unsupported");
            }
            require_json(!element.value("normalized", false), "normalized configured special token is unsupported");
            text = element.at("content").get<std::string>();
        } else {
            text = element.get<std::string>();
        }
        require_json(!text.empty(), "configured special token is empty");
        m.count_added_token_bytes(text);
        int32_t id = m.lookup(text);
        if (id < 0) {
            require_json(m.largest_id < 2147483647, "too many configured tokens");
            // A token already known keeps its ID, and a new one gets the next after the largest:
            // 49408 if that was 49407. The check above keeps the sum within int32.
            id = static_cast<int32_t>(m.largest_id + 1);
            m.add_token(text, id, true);
        }
        // The insert result tells whether the ID is newly special, which keeps a repeated token
        // from being listed twice.
        if (m.special_ids.insert(id).second) {
            special_tokens.push_back(text);
        }
        // Unlike the constructor, this puts the token into both tries, so it is also recognized
        // where it first appears after normalization.
        m.added_trie.insert(text, id);
        std::string normalized;
        std::string error;
        if (!m.normalize(text, normalized, &error)) {
            throw std::runtime_error(error);
        }
        require_json(!normalized.empty(), "configured special token normalizes to an empty string");
        m.normalized_trie.insert(normalized, id);
    }
}

// Takes any ID without a check. An unknown one gives an empty pad_token, and the range is tested
// in validate_vocab_size().
void HFTokenizer::set_padding(int id, bool left) {
    pad_id = id;
    pad_token = decode_token(id);
    pad_left = left;
}

// Throws if an ID would index past the embedding table: with 1000 rows the largest allowed ID is
// 999. Call it after set_padding() and after adding configured tokens, since both can bring in new
// IDs.
void HFTokenizer::validate_vocab_size(int64_t rows) const {
    require_json(rows > 0, "text encoder has no token embedding rows");
    for (const auto& [id, text] : impl->id_to_token) {
        require_json(id < rows, "token ID " + std::to_string(id) + " exceeds text encoder vocabulary (" +
                                    std::to_string(rows) + ")");
    }
    // Tested separately because the padding ID need not belong to a known token, so the loop may
    // not have covered it.
    require_json(pad_id >= 0 && pad_id < rows, "padding ID exceeds text encoder vocabulary");
}
