/*
 * Loads the learned rows of one prompt embedding for one or two text models. The file size is
 * checked before the loader opens the file, the tensor count before shapes are looked at, and the
 * shapes before tensor data is read. One pass over the catalog picks at most one candidate per
 * text model by width; each candidate is then read as F32 through a temporary ggml context and
 * converted to the table type. Both outputs are emptied at the start and again when a read fails.
 */
#include "conditioning/textual_inversion.h"

#include <cstring>
#include <filesystem>
#include <memory>

#include "core/base/log.h"
#include "ggml-cpp.h"
#include "model_io/model_loader.h"

namespace {

// The candidate tensor of one text model.
struct Candidate {
    // Points into the loader's catalog, so the loader must outlive the candidate. Null means that
    // no tensor had this model's width.
    const TensorStorage* record = nullptr;
    int64_t rows = 0;
};

// Rows of `values` (F32, rows x hidden) converted to the table type.
bool convert_rows(const std::vector<float>& values, int64_t rows, const EmbeddingTableInfo& table, EmbeddingRows& out) {
    const size_t row_bytes = ggml_row_size(table.type, table.hidden);
    out.rows = rows;
    out.data.assign(row_bytes * static_cast<size_t>(rows), 0);
    if (table.type == GGML_TYPE_F32) {
        std::memcpy(out.data.data(), values.data(), out.data.size());
        return true;
    }
    // Quantization below passes no importance matrix, so a type that requires one is refused.
    // `out` then already holds zeroed rows, which the caller clears.
    if (ggml_quantize_requires_imatrix(table.type)) {
        return false;
    }
    ggml_quantize_chunk(table.type, values.data(), out.data.data(), 0, rows, table.hidden, nullptr);
    return true;
}

}  // namespace

bool read_embedding_file(const std::string& name, const std::string& path, const EmbeddingTableInfo& first,
                         const EmbeddingTableInfo* second, EmbeddingRows& rows_first, EmbeddingRows& rows_second) {
    rows_first = {};
    rows_second = {};
    auto fail = [&](const std::string& reason) {
        LOG_ERROR("embedding '%s' failed: %s", name.c_str(), reason.c_str());
        return false;
    };
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return fail("cannot read '" + path + "'");
    }
    // A file of exactly 100 MiB (104857600 bytes) still passes.
    if (file_size > kEmbeddingFileMaxBytes) {
        return fail("file of " + std::to_string(file_size) + " bytes is larger than an embedding can be");
    }

    ModelLoader loader;
    loader.set_n_threads(1);
    if (!loader.init_from_file_and_convert_name(path, "", VERSION_COUNT)) {
        return fail("cannot read '" + path + "'");
    }
    if (loader.catalog().size() > kEmbeddingFileMaxTensors) {
        return fail(std::to_string(loader.catalog().size()) + " tensors (at most " +
                    std::to_string(kEmbeddingFileMaxTensors) + ")");
    }

    Candidate c1, c2;
    for (const auto& [tensor_name, ts] : loader.catalog()) {
        const int64_t width = ts.ne[0];
        Candidate* target = nullptr;
        // The first model is tested first: if both models had the same width, every matching
        // tensor would go to `c1` and the second model would get no rows.
        if (width == first.hidden) {
            target = &c1;
        } else if (second == nullptr) {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i", (int)width, (int)first.hidden);
            continue;
        } else if (width == second->hidden) {
            target = &c2;
        } else {
            LOG_DEBUG("embedding skipped, wrong hidden size, got %i, expected %i or %i", (int)width, (int)first.hidden,
                      (int)second->hidden);
            continue;
        }
        for (int d = 2; d < GGML_MAX_DIMS; ++d) {
            if (ts.ne[d] != 1) {
                return fail("tensor '" + tensor_name + "' is not a list of rows");
            }
        }
        // A one-dimensional tensor is a single row. The range check that follows also bounds the
        // size computed from `rows` when the data is read.
        const int64_t rows = ts.n_dims < 2 ? 1 : ts.ne[1];
        if (rows < 1 || rows > kEmbeddingMaxRows) {
            return fail("tensor '" + tensor_name + "' has " + std::to_string(rows) + " rows (at most " +
                        std::to_string(kEmbeddingMaxRows) + ")");
        }
        target->record = &ts;
        target->rows = rows;
    }
    if (c1.record == nullptr && c2.record == nullptr) {
        LOG_WARN("embedding '%s' has no usable tensor", name.c_str());
        return false;
    }

    // Read each candidate as F32 rows, then convert them to the table's type.
    auto read = [&](const Candidate& c, const EmbeddingTableInfo& table, EmbeddingRows& out) {
        // A model without a candidate is no error: its output stays at zero rows. The case where
        // both lack one has already returned.
        if (c.record == nullptr) {
            return true;
        }
        // For example, 4 rows of width 768 take 768 * 4 * 4 = 12288 bytes. The context gets that
        // plus the tensor's own overhead, because the data is allocated inside it.
        const size_t bytes = ggml_row_size(GGML_TYPE_F32, table.hidden) * static_cast<size_t>(c.rows);
        ggml_init_params params = {bytes + ggml_tensor_overhead() + 64, nullptr, false};
        ggml_context_ptr ctx(ggml_init(params));
        if (ctx == nullptr) {
            LOG_ERROR("ggml_init failed when loading embeddings file");
            return false;
        }
        ggml_tensor* dst = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, table.hidden, c.rows);
        if (!loader.load_tensor(*c.record, dst)) {
            return fail("cannot read tensor '" + c.record->name + "'");
        }
        const auto* data = static_cast<const float*>(dst->data);
        // Copies the data out of the tensor, whose memory is released with `ctx` when the lambda
        // returns.
        const std::vector<float> values(data, data + table.hidden * c.rows);
        if (!convert_rows(values, c.rows, table, out)) {
            return fail(std::string("cannot store rows as ") + ggml_type_name(table.type));
        }
        return true;
    };
    // Either both models succeed or neither output is kept, so rows already converted for the
    // first model are dropped when the second fails.
    if (!read(c1, first, rows_first) || (second != nullptr && !read(c2, *second, rows_second))) {
        rows_first = {};
        rows_second = {};
        return false;
    }
    return true;
}
