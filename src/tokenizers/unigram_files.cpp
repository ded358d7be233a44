/*
 * Turns a user's vocabulary file into a UnigramSpec and that into a T5UniGramTokenizer.
 * load_unigram_tokenizer is the way in: it resolves a folder to a file, picks the JSON or the
 * SentencePiece reader from the file's first significant byte, builds the tokenizer and compares
 * its ids with the encoder's rows. Both readers fill the same spec, where a piece's position in
 * the list is its id, so entries must not be dropped or reordered. The checks made here report
 * through refuse, which throws, so a half-filled spec is not returned.
 */
#include "tokenizers/unigram_files.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/base/json_limits.h"
#include "core/base/utf8.h"

using nlohmann::json;

namespace {

// 256 << 20 is 268435456 bytes; read_small_file shifts back by 20 to print the limit as 256 MiB.
constexpr uintmax_t kMaxJsonFileBytes = 256ull << 20;
constexpr int kMaxJsonDepth = 64;
constexpr size_t kMaxSteps = 64;
constexpr size_t kMaxStepTextBytes = 4096;  // Replace patterns and contents, the replacement
constexpr size_t kMaxAddedTokens = 1u << 20;
constexpr int kMaxExtraIds = 4096;

[[noreturn]] void refuse(const std::string& name, const std::string& reason) {
    throw std::runtime_error(name + ": " + reason);
}

// Reads the whole file in one go after checking its size, so the buffer allocated below is never
// larger than the limit.
std::string read_small_file(const std::string& path, uintmax_t limit) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
        refuse(path, "not a readable file");
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > limit) {
        refuse(path, "larger than " + std::to_string(limit >> 20) + " MiB");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // The byte count is compared with the size taken earlier, which catches a file that became
    // shorter in between as well as a failed read.
    if (!in.is_open() || in.gcount() != static_cast<std::streamsize>(size)) {
        refuse(path, "cannot read");
    }
    return text;
}

json parse_json_file(const std::string& path) {
    const std::string text = read_small_file(path, kMaxJsonFileBytes);
    // The nesting is measured on the raw text, before the parser builds any values from it.
    if (!json_nesting_within(text.data(), text.size(), kMaxJsonDepth)) {
        refuse(path, "JSON nesting is too deep");
    }
    // With exceptions turned off the parser returns a discarded value on a syntax error, which
    // lets the message name the file.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        refuse(path, "not valid JSON");
    }
    return doc;
}

std::string bounded_string(const json& value, size_t limit, const std::string& name, const std::string& what) {
    if (!value.is_string()) {
        refuse(name, what + " is not a string");
    }
    // A reference is enough for the checks; the string is copied only once it has passed them.
    const std::string& s = value.get_ref<const std::string&>();
    if (s.size() > limit) {
        refuse(name, what + " is longer than " + std::to_string(limit) + " bytes");
    }
    if (!tavrin::is_valid_utf8(s.data(), s.size())) {
        refuse(name, what + " is not UTF-8");
    }
    return s;
}

// Reads a JSON integer as an id from 0 to INT32_MAX. Callers that need a tighter bound, such as
// the one for unk_id, check it themselves.
int32_t token_id(const json& value, const std::string& name, const std::string& what) {
    if (!value.is_number_integer()) {
        refuse(name, what + " is not an integer");
    }
    // Unsigned values above INT64_MAX are clamped to it, so they fail the range test as too large
    // instead of wrapping on conversion.
    const auto v = value.is_number_unsigned()
                       ? static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX))
                       : value.get<int64_t>();
    if (v < 0 || v > INT32_MAX) {
        refuse(name, what + " is outside the id range");
    }
    return static_cast<int32_t>(v);
}

// Appends the steps of one normalizer to the spec in file order. Nested Sequences are flattened by
// recursion, so the spec holds a plain list to be applied front to back. A null normalizer adds no
// step.
void read_normalizer(const json& value, const std::string& name, UnigramSpec& spec, int depth) {
    if (value.is_null()) {
        return;
    }
    if (!value.is_object() || !value.contains("type") || !value["type"].is_string()) {
        refuse(name, "a normalizer without a type");
    }
    const std::string type = value["type"].get<std::string>();
    using Kind = UnigramSpec::Step::Kind;
    UnigramSpec::Step step;
    if (type == "Sequence") {
        // The outermost Sequence has depth 0, so Sequences may nest five deep (0 to 4) and a sixth
        // is refused.
        if (depth > 4 || !value.contains("normalizers") || !value["normalizers"].is_array()) {
            refuse(name, "a malformed normalizer Sequence");
        }
        for (const json& child : value["normalizers"]) {
            read_normalizer(child, name, spec, depth + 1);
        }
        return;
    }
    // Tested before a step is added, so the list ends with at most 64 entries across all nested
    // Sequences.
    if (spec.normalizer.size() >= kMaxSteps) {
        refuse(name, "more than " + std::to_string(kMaxSteps) + " normalizer steps");
    }
    if (type == "Precompiled") {
        // One arm is a stored value and the other a temporary, so the expression yields a copy,
        // and binding it to the reference keeps that copy alive.
        const json& map = value.contains("precompiled_charsmap") ? value["precompiled_charsmap"] : json();
        if (map.is_null()) {
            return;  // no rules: the identity
        }
        // The step itself carries no rules; they live in the spec's single charsmap. A second map
        // would overwrite the first, so it is refused.
        if (!map.is_string() || !spec.charsmap.empty()) {
            refuse(name, "a malformed or second precompiled_charsmap");
        }
        if (!base64_decode(map.get<std::string>(), spec.charsmap) || spec.charsmap.empty()) {
            refuse(name, "precompiled_charsmap is not base64");
        }
        // The probe is thrown away after loading: it only establishes that the decoded bytes form
        // a rule table, so that a bad one is reported here with the file's name.
        PrecompiledCharsMap probe;
        if (!probe.load(spec.charsmap)) {
            refuse(name, "precompiled_charsmap does not hold a rule table");
        }
        step.kind = Kind::precompiled;
    } else if (type == "Strip") {
        step.kind = Kind::strip;
        step.left = value.value("strip_left", true);
        step.right = value.value("strip_right", true);
    } else if (type == "Replace") {
        const json& pattern = value.contains("pattern") ? value["pattern"] : json();
        step.content = bounded_string(value.contains("content") ? value["content"] : json(), kMaxStepTextBytes, name,
                                      "a Replace content");
        if (pattern.is_object() && pattern.contains("Regex")) {
            const std::string regex = bounded_string(pattern["Regex"], kMaxStepTextBytes, name, "a Replace pattern");
            // This is the one regular expression accepted, two or more blanks in a row. It becomes
            // a step kind of its own, so no regex engine is needed; any other pattern is refused
            // rather than approximated.
            if (regex != " {2,}") {
                refuse(name, "the Replace pattern /" + regex + "/ is not supported with Unigram models");
            }
            step.kind = Kind::replace_blank_runs;
        } else if (pattern.is_object() && pattern.contains("String")) {
            step.pattern = bounded_string(pattern["String"], kMaxStepTextBytes, name, "a Replace pattern");
            // An empty pattern would match at every position, so it has no usable meaning as a
            // replacement.
            if (step.pattern.empty()) {
                refuse(name, "a Replace pattern that is empty");
            }
            step.kind = Kind::replace;
        } else {
            refuse(name, "a malformed Replace pattern");
        }
    } else {
        refuse(name, "the normalizer " + type + " is not supported with Unigram models");
    }
    spec.normalizer.push_back(std::move(step));
}

// Accepts a Metaspace alone, as the only member of a Sequence, or second after WhitespaceSplit.
// For any other Sequence meta keeps pointing at the Sequence itself, and the type check below then
// refuses it. A null value, which stands for an absent section, is refused in the same way.
void read_metaspace(const json& value, const std::string& name, UnigramSpec& spec) {
    const json* meta = &value;
    if (value.is_object() && value.value("type", "") == "Sequence" && value.contains("pretokenizers") &&
        value["pretokenizers"].is_array()) {
        const json& list = value["pretokenizers"];
        if (list.size() == 2 && list[0].is_object() && list[0].value("type", "") == "WhitespaceSplit") {
            // Recorded as a flag, since the spec has no list of pre-tokenizers.
            spec.whitespace_split = true;
            meta = &list[1];
        } else if (list.size() == 1) {
            meta = &list[0];
        }
    }
    if (!meta->is_object() || meta->value("type", "") != "Metaspace") {
        refuse(name, "a Unigram tokenizer.json needs a Metaspace pre-tokenizer");
    }
    // The limit is 16 bytes, not characters; the default U+2581 takes 3 bytes in UTF-8.
    spec.replacement = bounded_string(meta->contains("replacement") ? (*meta)["replacement"] : json("\u2581"), 16, name,
                                      "the Metaspace replacement");
    if (spec.replacement.empty()) {
        refuse(name, "an empty Metaspace replacement");
    }
    // prepend_scheme takes precedence, and add_prefix_space is looked at only without it. A scheme
    // that is not a string turns into "" and ends in the refusal below.
    if (meta->contains("prepend_scheme")) {
        const json& scheme = (*meta)["prepend_scheme"];
        const std::string s = scheme.is_string() ? scheme.get<std::string>() : "";
        if (s == "always") {
            spec.prepend = UnigramSpec::Prepend::always;
        } else if (s == "first") {
            spec.prepend = UnigramSpec::Prepend::first;
        } else if (s == "never") {
            spec.prepend = UnigramSpec::Prepend::never;
        } else {
            refuse(name, "an unknown Metaspace prepend_scheme");
        }
    } else {
        // Without either key the prefix is always added. The boolean can express only always and
        // never; "first" needs prepend_scheme.
        const json& add = meta->contains("add_prefix_space") ? (*meta)["add_prefix_space"] : json(true);
        if (!add.is_boolean()) {
            refuse(name, "add_prefix_space is not a bool");
        }
        spec.prepend = add.get<bool>() ? UnigramSpec::Prepend::always : UnigramSpec::Prepend::never;
    }
    const json& split = meta->contains("split") ? (*meta)["split"] : json(true);
    if (!split.is_boolean()) {
        refuse(name, "the Metaspace split is not a bool");
    }
    spec.split = split.get<bool>();
}

// The "extra_ids" of the tokenizer_config.json beside a SentencePiece model (transformers' default
// of 100 without one).
int configured_extra_ids(const std::string& model_path) {
    const std::filesystem::path config = std::filesystem::path(model_path).parent_path() / "tokenizer_config.json";
    std::error_code ec;
    // Only an absent file or an absent key leads to the default. A config that is there but is not
    // valid JSON, or holds a bad count, throws.
    if (!std::filesystem::is_regular_file(config, ec)) {
        return 100;
    }
    const json doc = parse_json_file(config.string());
    if (doc.is_object() && doc.contains("extra_ids")) {
        const json& n = doc["extra_ids"];
        if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > kMaxExtraIds) {
            refuse(config.string(), "extra_ids is not a count from 0 to " + std::to_string(kMaxExtraIds));
        }
        return static_cast<int>(n.get<int64_t>());
    }
    return 100;
}

// Tells the two formats apart by content, so the file's name does not matter. An empty or
// unopenable file gives false and is left to the SentencePiece reader.
bool starts_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char c = 0;
    while (in.get(c)) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            return c == '{';
        }
    }
    return false;
}

}  // namespace

// Builds the spec in id order: first the model's pieces, then the sentinels. The extra_ids bound
// is tested before the reserve, because a negative count cast to size_t would become a huge one.
UnigramSpec unigram_spec_from_sentencepiece(const SentencePieceModel& model, int extra_ids, const std::string& name) {
    if (model.type != SentencePieceModel::Type::unigram) {
        refuse(name, "a BPE SentencePiece model; the T5 and UMT5 encoders read Unigram vocabularies");
    }
    if (model.byte_fallback) {
        refuse(name, "a SentencePiece model with byte fallback, which the T5 and UMT5 tokenizers do not use");
    }
    if (extra_ids < 0 || extra_ids > kMaxExtraIds) {
        refuse(name, "an extra_ids count outside 0 to " + std::to_string(kMaxExtraIds));
    }
    UnigramSpec spec;
    spec.pieces.reserve(model.pieces.size() + static_cast<size_t>(extra_ids));
    for (const SentencePieceModel::Piece& piece : model.pieces) {
        // An empty piece is given a placeholder text instead of being skipped, since skipping it
        // would shift the id of each piece after it.
        spec.pieces.emplace_back(piece.text.empty() ? "<empty_token>" : piece.text, piece.score);
    }
    spec.unk_id = model.unk_id;
    spec.charsmap = model.precompiled_charsmap;
    using Kind = UnigramSpec::Step::Kind;
    // A precompiled step is added only when there are rules for it; otherwise the list of steps
    // stays empty.
    if (!spec.charsmap.empty()) {
        UnigramSpec::Step step;
        step.kind = Kind::precompiled;
        spec.normalizer.push_back(step);
    }
    spec.whitespace_split = true;
    spec.prepend = UnigramSpec::Prepend::always;
    for (size_t id = 0; id < model.pieces.size(); ++id) {
        const SentencePieceModel::PieceType type = model.pieces[id].type;
        // Control and unknown pieces are registered as added tokens under their own ids. The test
        // looks at the model's text, not the spec's, so a placeholder does not become an added
        // token.
        if ((type == SentencePieceModel::PieceType::control || type == SentencePieceModel::PieceType::unknown) &&
            !model.pieces[id].text.empty()) {
            spec.added_tokens.emplace_back(model.pieces[id].text, static_cast<int32_t>(id));
        }
    }
    for (int k = 0; k < extra_ids; ++k) {
        // Numbers fall while ids rise. With 32000 pieces and 100 extra ids, k = 0 gives
        // <extra_id_99> at id 32000 and k = 99 gives <extra_id_0> at id 32099.
        const int n = extra_ids - 1 - k;
        const auto id = static_cast<int32_t>(model.pieces.size()) + k;
        // The sentinel goes into both lists. Its position in pieces must equal the id stored with
        // the added token, which holds because ids count on from the model's piece count.
        spec.pieces.emplace_back("<extra_id_" + std::to_string(n) + ">", 0.0f);
        spec.added_tokens.emplace_back("<extra_id_" + std::to_string(n) + ">", id);
    }
    return spec;
}

// Fills the spec section by section. The vocabulary comes first because the unk_id check needs the
// number of pieces.
UnigramSpec unigram_spec_from_tokenizer_json(const std::string& path) {
    const json doc = parse_json_file(path);
    if (!doc.is_object() || !doc.contains("model") || !doc["model"].is_object()) {
        refuse(path, "no model section");
    }
    const json& model = doc["model"];
    const std::string type =
        model.contains("type") && model["type"].is_string() ? model["type"].get<std::string>() : "";
    if (type != "Unigram") {
        refuse(path, "a " + (type.empty() ? std::string("typeless") : type) +
                         " model; the T5 and UMT5 encoders read Unigram vocabularies");
    }
    if (model.contains("byte_fallback") && model["byte_fallback"].is_boolean() && model["byte_fallback"].get<bool>()) {
        refuse(path, "a Unigram model with byte fallback, which the T5 and UMT5 tokenizers do not use");
    }
    if (!model.contains("vocab") || !model["vocab"].is_array()) {
        refuse(path, "model.vocab is not an array");
    }
    const json& vocab = model["vocab"];
    // The count is bounded before the reserve below uses it.
    if (vocab.empty() || vocab.size() > kMaxSentencePieces) {
        refuse(path, "a vocabulary of " + std::to_string(vocab.size()) + " pieces (1 to " +
                         std::to_string(kMaxSentencePieces) + ")");
    }
    UnigramSpec spec;
    spec.pieces.reserve(vocab.size());
    for (const json& entry : vocab) {
        // The pieces read so far give the index of the current entry, so messages count from 0 as
        // ids do.
        const std::string what = "vocabulary entry " + std::to_string(spec.pieces.size());
        if (!entry.is_array() || entry.size() != 2 || !entry[1].is_number()) {
            refuse(path, what + " is not a (piece, score) pair");
        }
        std::string piece = bounded_string(entry[0], kMaxSentencePieceBytes, path, what);
        const double score = entry[1].get<double>();
        // The largest float is about 3.4e38, so a score within 3.0e38 stays finite when narrowed
        // from double below.
        if (!std::isfinite(score) || std::fabs(score) > 3.0e38) {
            refuse(path, what + " has a score that is not a finite float");
        }
        spec.pieces.emplace_back(piece.empty() ? "<empty_token>" : std::move(piece), static_cast<float>(score));
    }
    if (!model.contains("unk_id") || model["unk_id"].is_null()) {
        refuse(path, "a Unigram model without unk_id");
    }
    spec.unk_id = token_id(model["unk_id"], path, "model.unk_id");
    // token_id has already ruled out negatives, so the cast keeps the value. With 32100 pieces the
    // highest id accepted is 32099.
    if (static_cast<size_t>(spec.unk_id) >= spec.pieces.size()) {
        refuse(path, "model.unk_id names no piece");
    }
    // Absent sections are passed on as null, which the two readers treat differently: no
    // normalizer means no steps, but no pre-tokenizer is an error.
    read_normalizer(doc.contains("normalizer") ? doc["normalizer"] : json(), path, spec, 0);
    read_metaspace(doc.contains("pre_tokenizer") ? doc["pre_tokenizer"] : json(), path, spec);
    if (doc.contains("added_tokens") && !doc["added_tokens"].is_null()) {
        const json& added = doc["added_tokens"];
        if (!added.is_array() || added.size() > kMaxAddedTokens) {
            refuse(path, "added_tokens is not an array of at most " + std::to_string(kMaxAddedTokens) + " tokens");
        }
        for (const json& token : added) {
            if (!token.is_object() || !token.contains("id") || !token.contains("content")) {
                refuse(path, "an added token without id and content");
            }
            const std::string content =
                bounded_string(token["content"], kMaxSentencePieceBytes, path, "an added token's content");
            if (content.empty()) {
                refuse(path, "an added token that is empty");
            }
            // The id comes from the file and may lie past the last piece; here it is only held to
            // the int32 range.
            spec.added_tokens.emplace_back(content, token_id(token["id"], path, "an added token's id"));
        }
    }
    return spec;
}

std::string find_unigram_tokenizer_file(const std::string& path) {
    std::error_code ec;
    // A path that is not a folder is returned as it is, even when nothing exists there, and the
    // reader that opens it reports the failure.
    if (!std::filesystem::is_directory(path, ec)) {
        return path;
    }
    // The order matters: tokenizer.json wins when the folder holds both.
    for (const char* name : {"tokenizer.json", "spiece.model"}) {
        const std::filesystem::path file = std::filesystem::path(path) / name;
        if (std::filesystem::is_regular_file(file, ec)) {
            return file.string();
        }
    }
    return {};
}

std::shared_ptr<T5UniGramTokenizer> load_unigram_tokenizer(const std::string& path, bool umt5, int64_t vocab_rows) {
    const std::string file = find_unigram_tokenizer_file(path);
    if (file.empty()) {
        refuse(path, "the folder holds neither tokenizer.json nor spiece.model");
    }
    // The extra ids matter only for a SentencePiece model, so tokenizer_config.json is not read
    // for a tokenizer.json.
    UnigramSpec spec = starts_json(file) ? unigram_spec_from_tokenizer_json(file)
                                         : unigram_spec_from_sentencepiece(read_sentencepiece_model(file),
                                                                           configured_extra_ids(file), file);
    auto tokenizer = std::make_shared<T5UniGramTokenizer>(umt5, std::move(spec));
    // The constructor reports failure through status, which has to be checked before the tokenizer
    // is handed out.
    if (tokenizer->status != 0) {
        refuse(file, "the vocabulary is unusable");
    }
    // id_limit is one past the highest id. With 32128 rows a limit of 32128 passes, while 32129 is
    // refused with "ids up to 32128".
    if (vocab_rows > 0 && tokenizer->id_limit() > vocab_rows) {
        refuse(file, "ids up to " + std::to_string(tokenizer->id_limit() - 1) + " do not fit the text encoder's " +
                         std::to_string(vocab_rows) + " embedding rows");
    }
    return tokenizer;
}
