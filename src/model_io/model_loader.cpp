// The loader record, its sources and catalog, weight-type overrides and source tracking.

// GCC 12 reports std::function members inside libstdc++'s <regex> compiler as maybe used
// uninitialised (a false positive of its inliner); nothing here reads uninitialised memory.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "model_io/model_loader.h"

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "core/base/log.h"
#include "core/tensor/weight_types.h"
#include "core/base/mmap_file.h"
#include "core/base/util.h"
#include "model_io/tensor_layout.h"
#include "model_version/model_version_traits.h"
#include "name_conversion/name_conversion.h"
#include "tavrin.h"

namespace fs = std::filesystem;

namespace {

// Ids and revisions of file entries: unique in the process, never 0.
uint64_t next_entry_number() {
    // fetch_add returns the value before the addition, so the first number handed out is 1, and
    // file_revision() can use 0 for an unknown id. Relaxed order is enough because callers need
    // distinct numbers and publish nothing else through the counter.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

constexpr uint64_t kInt63Max = static_cast<uint64_t>(INT64_MAX);

// The checks a record must pass before it enters a file entry; the reason on failure.
bool record_is_valid(TensorStorage& ts, size_t n_paths, uint64_t data_file_size, std::string& reason) {
    if (ts.n_dims == 0) {
        ts.n_dims = 1;
    }
    if (ts.n_dims < 1 || ts.n_dims > 5 || static_cast<uint32_t>(ts.type) >= TAVRIN_GGML_TYPE_COUNT ||
        ts.file_index >= n_paths) {
        reason = "invalid tensor metadata for '" + ts.name + "'";
        return false;
    }
    uint64_t elements = 1;
    for (int i = 0; i < ts.n_dims; ++i) {
        if (ts.ne[i] < 0 || __builtin_mul_overflow(elements, static_cast<uint64_t>(ts.ne[i]), &elements) ||
            elements > kInt63Max) {
            reason = "invalid tensor dimensions for '" + ts.name + "'";
            return false;
        }
    }
    for (int i = ts.n_dims; i < 5; ++i) {
        if (ts.ne[i] != 1) {
            reason = "invalid tensor dimensions for '" + ts.name + "'";
            return false;
        }
    }
    // The size limit below is tested by division so that it cannot wrap. The row rule matters with
    // a block of 32, for example: a 48 x 2 tensor holds 96 elements, a multiple of 32, yet it is
    // refused because its row leaves a remainder of 16.
    const uint64_t width = ts.is_wide() ? 2 : 1;
    const uint64_t block = static_cast<uint64_t>(tavrin_ggml_blck_size(ts.type));
    const uint64_t type_size = tavrin_ggml_type_size(ts.type);
    // Rows, not only the whole tensor, must be whole blocks: conversions work row by row.
    if (block == 0 || type_size == 0 || static_cast<uint64_t>(ts.ne[0]) % block != 0 ||
        elements / block > kInt63Max / (width * type_size)) {
        reason = "invalid tensor storage size for '" + ts.name + "'";
        return false;
    }
    // Two comparisons stand in for offset + size, which could wrap for a large offset. Records
    // with a zip entry index skip this test.
    if (ts.zip_entry_index < 0 && (ts.offset > data_file_size || ts.stored_nbytes() > data_file_size - ts.offset)) {
        reason = "tensor '" + ts.name + "' extends beyond its model file";
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record operations

ModelLoader::ModelLoader() : n_threads_(tavrin_get_num_physical_cores()) {}

void ModelLoader::set_n_threads(int n) {
    n_threads_ = n > 0 ? n : tavrin_get_num_physical_cores();
    LOG_VERBOSE("using %d threads for model loading", n_threads_);
}

// Returns the path's index, which records keep as file_index; indices of paths still in use do not
// move. The cached file data is dropped when the table changes, while a path already present
// returns early and keeps it.
uint64_t ModelLoader::add_file_path(const std::string& path) {
    for (size_t i = 0; i < file_paths_.size(); ++i) {
        if (file_paths_[i] == path) {
            return i;
        }
    }
    invalidate_file_data();
    // A slot that a removed source left (no record names it) takes the new path: a server that
    // loads and removes one auxiliary file per request keeps its table the size of its sources.
    for (size_t i = 0; i < file_paths_.size(); ++i) {
        if (file_paths_[i].empty()) {
            file_paths_[i] = path;
            return i;
        }
    }
    file_paths_.push_back(path);
    return file_paths_.size() - 1;
}

void ModelLoader::add_tensor_storage(const TensorStorage& ts) {
    if (!catalog_.insert({ts.name, ts}).second) {
        throw std::runtime_error("duplicate tensor in model source: " + ts.name);
    }
}

// A directory or other non-regular path keeps size 0 and is tracked by its write time alone. A
// missing path fails at the first call, with the reason logged.
bool ModelLoader::read_file_stamp(const std::string& path, FileStamp& stamp) {
    stamp.path = path;
    stamp.size = 0;
    std::error_code ec;
    stamp.last_write_time = fs::last_write_time(path, ec);
    if (!ec) {
        const fs::file_status status = fs::status(path, ec);
        if (!ec && fs::is_regular_file(status)) {
            stamp.size = fs::file_size(path, ec);
        }
    }
    if (ec) {
        LOG_ERROR("cannot inspect model source '%s': %s", path.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

bool ModelLoader::file_unchanged(const FileStamp& stamp) {
    std::error_code ec;
    if (!fs::exists(stamp.path, ec) || ec) {
        return false;
    }
    FileStamp now;
    return read_file_stamp(stamp.path, now) && now.size == stamp.size && now.last_write_time == stamp.last_write_time;
}

void ModelLoader::invalidate_file_data() {
    file_data_.clear();
    file_data_valid_ = false;
}

// ---------------------------------------------------------------------------------------------
// Sources and the catalog

bool ModelLoader::init_from_file(const std::string& path, const std::string& prefix) {
    return add_file(path, prefix, nullptr, false, FILE_SCOPE_MODEL);
}

bool ModelLoader::add_file(const std::string& path, const std::string& prefix, uint64_t* id_out, bool force,
                           FileScope scope) {
    // All the work happens on a copy that replaces this loader after success, so a failed load
    // leaves the catalog, path table and entries as they were, and id_out unwritten.
    ModelLoader copy = *this;
    uint64_t id = 0;
    if (!copy.add_file_impl(path, prefix, &id, force, scope)) {
        return false;
    }
    *this = std::move(copy);
    if (id_out != nullptr) {
        *id_out = id;
    }
    return true;
}

// Parses the source into a separate loader, checks its records, then adds them as a new entry or
// in place of the one with the same path, prefix and scope. Call it on a copy that can be thrown
// away: the path table changes before the records have passed their checks, and a failure does not
// undo that.
bool ModelLoader::add_file_impl(const std::string& path, const std::string& prefix, uint64_t* id_out, bool force,
                                FileScope scope) {
    FileStamp source_stamp;
    if (!read_file_stamp(path, source_stamp)) {
        return false;
    }
    // Stays valid until it is used at the end, because nothing in between adds to or removes from
    // file_entries_.
    ModelLoaderFileEntry* existing = nullptr;
    for (ModelLoaderFileEntry& e : file_entries_) {
        if (e.path == path && e.prefix == prefix && e.scope == scope) {
            existing = &e;
            break;
        }
    }
    // An unchanged source keeps its id and revision and is not parsed again; force skips this
    // shortcut. One altered stamp is enough to reload the whole entry.
    if (existing != nullptr && !force) {
        bool unchanged = true;
        for (const FileStamp& s : existing->stamps) {
            unchanged = unchanged && file_unchanged(s);
        }
        if (unchanged) {
            if (id_out != nullptr) {
                *id_out = existing->id;
            }
            return true;
        }
    }

    // The fresh loader numbers its files from its own table, and mapped_index translates: if its
    // file 0 sits at slot 2 here, mapped_index[0] is 2 and a record with file_index 0 ends up with
    // 2.
    ModelLoader fresh;
    if (!fresh.parse_file(path, prefix)) {
        return false;
    }
    std::vector<FileStamp> data_stamps;
    std::vector<uint64_t> mapped_index;
    for (const std::string& data_path : fresh.file_paths_) {
        FileStamp s;
        if (!read_file_stamp(data_path, s)) {
            return false;
        }
        fresh.source_stamps_.push_back(s);
        data_stamps.push_back(s);
        mapped_index.push_back(add_file_path(data_path));
    }
    for (auto& [name, ts] : fresh.catalog_) {
        std::string reason;
        // An index outside the table gets size 0 instead of an out-of-range read;
        // record_is_valid() then refuses the record for the index itself.
        const uint64_t file_size = ts.file_index < data_stamps.size() ? data_stamps[ts.file_index].size : 0;
        if (!record_is_valid(ts, fresh.file_paths_.size(), file_size, reason)) {
            LOG_ERROR("%s", reason.c_str());
            return false;
        }
    }
    // The stamps are compared with the files once more after the records were checked, so a file
    // rewritten in the meantime is not entered with records that describe its old contents.
    for (const FileStamp& s : fresh.source_stamps_) {
        if (!file_unchanged(s)) {
            LOG_ERROR("model source changed while reading metadata: '%s'", path.c_str());
            return false;
        }
    }

    ModelLoaderFileEntry entry;
    // A reloaded entry keeps its id and gets a new revision, so a holder of the id can still find
    // it and see that its contents were replaced. In a new entry the two numbers are equal.
    entry.revision = next_entry_number();
    entry.id = existing != nullptr ? existing->id : entry.revision;
    ++generation_;
    entry.path = path;
    entry.prefix = prefix;
    entry.scope = scope;
    std::set<std::string> seen;
    for (const FileStamp& s : fresh.source_stamps_) {
        if (seen.insert(s.path).second) {
            entry.stamps.push_back(s);
        }
    }
    for (auto& [name, ts] : fresh.catalog_) {
        ts.file_index = mapped_index[ts.file_index];
        ts.file_id = entry.id;
        ts.file_revision = entry.revision;
    }
    entry.tensors = std::move(fresh.catalog_);
    entry.metadata = std::move(fresh.metadata_);
    if (id_out != nullptr) {
        *id_out = entry.id;
    }
    // Replacing in place keeps the entry's position, and with it its precedence: in
    // rebuild_catalog() a later entry overrides an earlier one with the same tensor name.
    if (existing != nullptr) {
        *existing = std::move(entry);
    } else {
        file_entries_.push_back(std::move(entry));
    }
    rebuild_catalog();
    return true;
}

// Names that the removed entry had overridden come back from the earlier entries when the catalog
// is rebuilt. An unknown id returns false and changes nothing.
bool ModelLoader::del_file(uint64_t id) {
    for (auto it = file_entries_.begin(); it != file_entries_.end(); ++it) {
        if (it->id == id) {
            file_entries_.erase(it);
            ++generation_;
            rebuild_catalog();
            return true;
        }
    }
    return false;
}

// Derives the catalog, metadata, path table and target types from file_entries_, so it must run
// after a change to the entries or to convert_names_. Entries are visited in order and a later one
// wins on a shared name or key; entries of LoRA scope stay out of the catalog and metadata.
void ModelLoader::rebuild_catalog() {
    catalog_.clear();
    metadata_.clear();
    for (const ModelLoaderFileEntry& e : file_entries_) {
        if (e.scope == FILE_SCOPE_LORA) {
            continue;
        }
        for (const auto& [name, ts] : e.tensors) {
            catalog_[name] = ts;
        }
        for (const auto& [key, value] : e.metadata) {
            metadata_[key] = value;
        }
    }
    if (convert_names_) {
        // Starts again from the stored names in the entries, not from the catalog, so it can run a
        // second time under another version without converting names twice.
        auto convert_all = [this](TavrinVersion v) {
            catalog_.clear();
            for (const ModelLoaderFileEntry& e : file_entries_) {
                if (e.scope == FILE_SCOPE_LORA) {
                    continue;
                }
                for (const auto& [name, ts] : e.tensors) {
                    TensorStorage converted = ts;
                    converted.name = convert_tensor_name(name, v);
                    mark_stored_layout(name, e.tensors, converted, v);
                    TensorStorage gate;
                    // One stored record can yield two catalog entries here: the gate and the
                    // converted record.
                    if (split_value_gate(name, converted, gate)) {
                        catalog_[gate.name] = gate;
                    }
                    catalog_[converted.name] = converted;
                }
            }
        };
        const TavrinVersion folder = folder_version();
        // A version set on the loader wins, then the one from folder_version(), and
        // get_tavrin_version() is the last resort. The choice has to be settled before
        // convert_all(), which clears the catalog of stored names filled above.
        const TavrinVersion v = version_known(version_) ? version_
                                : version_known(folder) ? folder
                                                        : get_tavrin_version();
        convert_all(v);
        // A diffusers Wan folder names its transformer "transformer.": the family shows only once
        // the module prefixes are mapped, so the names are converted again under it.
        if (!version_known(version_)) {
            const TavrinVersion seen = get_tavrin_version();
            if (version_known(seen) && version_traits(seen).diffusion_names == DiffusionNames::wan &&
                version_traits(v).diffusion_names != DiffusionNames::wan) {
                convert_all(seen);
            }
        }
    }
    // LoRA entries count as users here although the catalog leaves them out, since their records
    // also refer to the table by index.
    std::vector<bool> used(file_paths_.size(), false);
    for (const ModelLoaderFileEntry& e : file_entries_) {
        for (const auto& [name, ts] : e.tensors) {
            if (ts.file_index < used.size()) {
                used[ts.file_index] = true;
            }
        }
    }
    // Unused slots are blanked, not erased, because erasing would shift the indices held by
    // records. With {a, b, c} and b unused the table becomes {a, empty, c}; if c is unused too,
    // the trailing slots are dropped and {a} remains.
    for (size_t i = 0; i < file_paths_.size(); ++i) {
        if (!used[i]) {
            file_paths_[i].clear();
        }
    }
    while (!file_paths_.empty() && file_paths_.back().empty()) {
        file_paths_.pop_back();
    }
    mark_target_types();
}

// A lasting switch: sources added later are converted too, since rebuild_catalog() reads the flag.
void ModelLoader::convert_tensors_name() {
    if (!convert_names_) {
        convert_names_ = true;
        rebuild_catalog();
    }
}

bool ModelLoader::init_from_file_and_convert_name(const std::string& path, const std::string& prefix,
                                                  TavrinVersion hint) {
    if (version_known(hint) && !version_known(version_)) {
        version_ = hint;
    }
    const bool ok = add_file(path, prefix, nullptr, false, FILE_SCOPE_MODEL);
    if (ok && !convert_names_) {
        convert_names_ = true;
        rebuild_catalog();
    }
    return ok;
}

namespace {

const ModelLoaderFileEntry* find_entry(const std::vector<ModelLoaderFileEntry>& entries, uint64_t id) {
    for (const ModelLoaderFileEntry& e : entries) {
        if (e.id == id) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

uint64_t ModelLoader::file_revision(uint64_t id) const {
    const ModelLoaderFileEntry* e = find_entry(file_entries_, id);
    return e != nullptr ? e->revision : 0;
}

std::string ModelLoader::file_path(uint64_t id) const {
    const ModelLoaderFileEntry* e = find_entry(file_entries_, id);
    return e != nullptr ? e->path : std::string();
}

std::map<std::string, std::string> ModelLoader::file_metadata(uint64_t id) const {
    const ModelLoaderFileEntry* e = find_entry(file_entries_, id);
    return e != nullptr ? e->metadata : std::map<std::string, std::string>();
}

OrderedMap<std::string, TensorStorage> ModelLoader::file_tensors(uint64_t id) const {
    const ModelLoaderFileEntry* e = find_entry(file_entries_, id);
    return e != nullptr ? e->tensors : OrderedMap<std::string, TensorStorage>();
}

OrderedMap<std::string, TensorStorage> ModelLoader::file_tensors(uint64_t id, TavrinVersion version) const {
    return file_reader(id, version).catalog_;
}

// Builds a loader that sees one entry, with names converted. The path table is copied whole
// because records refer to it by index; the rebuild blanks the slots this entry does not use. The
// scope becomes model so that a LoRA entry is not skipped. Weight-type overrides are not carried
// over, and an unknown id gives an empty catalog.
ModelLoader ModelLoader::file_reader(uint64_t id, TavrinVersion version) const {
    ModelLoader reader;
    reader.file_paths_ = file_paths_;
    reader.n_threads_ = n_threads_;
    reader.version_ = version;
    reader.convert_names_ = true;
    if (const ModelLoaderFileEntry* e = find_entry(file_entries_, id)) {
        reader.file_entries_.push_back(*e);
        reader.file_entries_.back().scope = FILE_SCOPE_MODEL;
    }
    reader.rebuild_catalog();
    return reader;
}

// Maps file ids to revisions for the entries that supply a catalog name with one of the prefixes;
// an empty list matches every name. An entry whose names are all overridden by later ones does not
// appear.
std::map<uint64_t, uint64_t> ModelLoader::file_versions(const std::vector<std::string>& prefixes) const {
    std::map<uint64_t, uint64_t> versions;
    for (const auto& [name, ts] : catalog_) {
        bool match = prefixes.empty();
        for (const std::string& p : prefixes) {
            match = match || tavrin::starts_with(name, p);
        }
        if (match) {
            versions[ts.file_id] = ts.file_revision;
        }
    }
    return versions;
}

// ---------------------------------------------------------------------------------------------
// Weight types

std::vector<TensorTypeRule> parse_tensor_type_rules(const std::string& rules) {
    // Pieces are split at commas and each piece at its first '=', so a pattern can contain
    // neither. For example "vae=f32,oops" gives one rule, pattern vae with GGML_TYPE_F32, and a
    // warning for oops.
    std::vector<TensorTypeRule> result;
    for (const std::string& piece : tavrin::split_string(rules, ',')) {
        if (piece.empty()) {
            continue;
        }
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring invalid quant override \"%s\"", piece.c_str());
            continue;
        }
        const std::string type_name = piece.substr(eq + 1);
        ggml_type found = TAVRIN_GGML_TYPE_NONE;
        if (type_name == "f32") {
            found = GGML_TYPE_F32;
        } else {
            for (int t = 0; t < TAVRIN_GGML_TYPE_COUNT; ++t) {
                const ggml_type type = static_cast<ggml_type>(t);
                if (weight_type_is_choosable(type) && type_name == tavrin_ggml_type_name(type)) {
                    found = type;
                    break;
                }
            }
        }
        if (found == TAVRIN_GGML_TYPE_NONE) {
            LOG_WARN("ignoring invalid quant override \"%s\"", piece.c_str());
            continue;
        }
        result.push_back({piece.substr(0, eq), found});
    }
    return result;
}

// Replaces the former override and rules as a whole. Patterns are compiled once here and reused
// for each tensor; an invalid expression is dropped with a warning and the rest still apply.
void ModelLoader::set_wtype_override(ggml_type type, const std::string& rules) {
    wtype_override_ = type;
    tensor_type_rules_ = rules;
    compiled_rules_.clear();
    for (const TensorTypeRule& rule : parse_tensor_type_rules(rules)) {
        try {
            compiled_rules_.push_back({std::regex(rule.pattern, std::regex::ECMAScript), rule.type});
        } catch (const std::regex_error&) {
            LOG_WARN("ignoring invalid quant override \"%s=%s\"", rule.pattern.c_str(),
                     tavrin_ggml_type_name(rule.type));
        }
    }
    mark_target_types();
}

// Works out target_type afresh for each catalog record. The first matching rule replaces the
// general override, with no falling back: if the rule names a quantized type of block 32 and the
// row is 100 long, the remainder of 4 rules the conversion out, and the tensor gets no target even
// if the general override would fit.
void ModelLoader::mark_target_types() {
    for (auto& [name, ts] : catalog_) {
        ts.target_type = TAVRIN_GGML_TYPE_NONE;
        ggml_type t = wtype_override_;
        for (const CompiledRule& rule : compiled_rules_) {
            if (std::regex_search(name, rule.pattern)) {
                t = rule.type;
                break;
            }
        }
        if (t != TAVRIN_GGML_TYPE_NONE && tensor_should_be_converted(ts, t)) {
            ts.target_type = t;
        }
    }
    invalidate_file_data();
    ++generation_;
}

bool ModelLoader::tensor_should_be_converted(const TensorStorage& ts, ggml_type type) const {
    if (ts.is_int8_tensorwise() || ts.is_int4_tensorwise() || type == TAVRIN_GGML_TYPE_NONE) {
        return false;
    }
    const int64_t block = tavrin_ggml_blck_size(type);
    // The row length decides: with a block of 32, a row of 320 fits, while 330 leaves 10 and is
    // refused. Unquantized types skip this test.
    if (tavrin_ggml_is_quantized(type) && (block <= 0 || ts.ne[0] % block != 0)) {
        return false;
    }
    const std::string& name = ts.name;
    for (const char* end : {".bias", ".scale", ".weight_scale", "_pad_token"}) {
        if (tavrin::ends_with(name, end)) {
            return false;
        }
    }
    // Matched anywhere in the name, so "embedding" also covers a name such as
    // token_embedding.weight. The names tested are those of the catalog, which may differ from the
    // stored ones once conversion is on.
    static const char* const kKeepParts[] = {
        "img_in.",           "txt_in.",     "time_in.",    "vector_in.",  "guidance_in.",
        "final_layer.",      "x_embedder.", "t_embedder.", "y_embedder.", "pos_embed",
        "context_embedder.", "time_embed.", "label_emb.",  "embedding",   "scale_shift_table",
    };
    for (const char* part : kKeepParts) {
        if (tavrin::contains(name, part)) {
            return false;
        }
    }
    return true;
}

// Counts stored types, not target types. A name that contains several of the parts is counted
// once, and an empty list counts the whole catalog.
std::map<ggml_type, int> ModelLoader::wtype_stat(const std::vector<const char*>& parts) const {
    std::map<ggml_type, int> stat;
    for (const auto& [name, ts] : catalog_) {
        bool match = parts.empty();
        for (const char* p : parts) {
            match = match || tavrin::contains(name, p);
        }
        if (match) {
            stat[ts.type]++;
        }
    }
    return stat;
}

std::map<ggml_type, int> ModelLoader::get_wtype_stat() const {
    return wtype_stat({});
}

std::map<ggml_type, int> ModelLoader::get_conditioner_wtype_stat() const {
    return wtype_stat({"text_encoders", "cond_stage_model", "te.text_model.", "conditioner"});
}

std::map<ggml_type, int> ModelLoader::get_diffusion_model_wtype_stat() const {
    return wtype_stat({"model.diffusion_model.", "unet."});
}

std::map<ggml_type, int> ModelLoader::get_vae_wtype_stat() const {
    return wtype_stat({"vae.", "first_stage_model"});
}

// ---------------------------------------------------------------------------------------------
// Source tracking

bool ModelLoader::files_changed(bool& changed, bool include_lora) const {
    // The return value tells whether the files could be inspected; changed holds the answer and is
    // meaningful after a true return. A deleted file counts as changed, not as a failure.
    changed = false;
    for (const ModelLoaderFileEntry& e : file_entries_) {
        if (e.scope == FILE_SCOPE_LORA && !include_lora) {
            continue;
        }
        for (const FileStamp& s : e.stamps) {
            std::error_code ec;
            if (!fs::exists(s.path, ec)) {
                changed = true;
                continue;
            }
            FileStamp now;
            if (!read_file_stamp(s.path, now)) {
                return false;
            }
            if (now.size != s.size || now.last_write_time != s.last_write_time) {
                changed = true;
            }
        }
    }
    return true;
}

// Reloads on a copy, so that either all altered sources are taken in or none is. Sources that
// match their stamps are left alone by add_file_impl(), while reloaded ones keep their id and get
// a new revision. A deleted source makes the refresh fail, because it can no longer be stamped.
bool ModelLoader::refresh_files(bool include_lora) {
    bool changed = false;
    if (!files_changed(changed, include_lora)) {
        return false;
    }
    if (!changed) {
        return true;
    }
    ModelLoader copy = *this;
    for (const ModelLoaderFileEntry& e : file_entries_) {
        if (e.scope == FILE_SCOPE_LORA && !include_lora) {
            continue;
        }
        if (!copy.add_file_impl(e.path, e.prefix, nullptr, false, e.scope)) {
            return false;
        }
    }
    *this = std::move(copy);
    return true;
}

// With names given, checks just the entries that currently supply them: names absent from the
// catalog are ignored, and LoRA entries are not reached, since their records stay out of it. A
// null pointer checks each entry, LoRA included.
bool ModelLoader::validate_sources(const std::set<std::string>* names) const {
    std::set<uint64_t> ids;
    if (names != nullptr) {
        for (const std::string& name : *names) {
            auto it = catalog_.find(name);
            if (it != catalog_.end()) {
                ids.insert(it->second.file_id);
            }
        }
    }
    for (const ModelLoaderFileEntry& e : file_entries_) {
        if (names != nullptr && ids.count(e.id) == 0) {
            continue;
        }
        for (const FileStamp& s : e.stamps) {
            if (!file_unchanged(s)) {
                LOG_ERROR("model source changed; refresh it before execution: '%s'", e.path.c_str());
                return false;
            }
        }
    }
    return true;
}
