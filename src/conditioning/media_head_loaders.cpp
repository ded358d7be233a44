/*
 * Loads conditioning rows for a positive and, where needed, a negative prompt from manifest files,
 * and refuses sets that do not belong together. Both loaders take the same path: read the positive
 * rows, finish early if a negative is neither required nor given, else read the negative rows and
 * check that they answer the positive request. The Qwen loader also ties the rows to the request's
 * reference files. Checks fail by throwing, and guarded turns that into an error text and
 * std::nullopt, so a loader hands back a complete result or none.
 */
#include "conditioning/media_head_loaders.h"

#include <sys/stat.h>

#include <exception>
#include <stdexcept>

#include "core/base/error.h"

namespace tavrin::pipeline {

namespace {

// The byte size of a regular file, or -1 (missing, unreadable, not a regular file).
int64_t regular_file_size(const std::string& path) {
    // The struct keyword is required because the function stat hides the type of the same name.
    // The call follows symbolic links, so a link to a regular file counts as one.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return (int64_t)st.st_size;
}

// Passes the result of work through unchanged. A std::exception supplies its own message; anything
// else thrown carries no readable text and gets the fixed one. Both handlers fall through to the
// final return.
template <typename Work>
std::optional<ExternalConditions> guarded(Work&& work, std::string* error) {
    try {
        return work();
    } catch (const std::exception& e) {
        tavrin::set_error(error, e.what());
    } catch (...) {
        tavrin::set_error(error, "media-head conditioning failed");
    }
    return std::nullopt;
}

}  // namespace

// Matches by position, reference i of the request against reference i of the rows, so order
// matters. It throws on the first mismatch, and a caller outside guarded has to catch that itself.
void check_media_head_reference_splices(const tavrin::media_head::MediaHeadRows& rows,
                                        const std::vector<MediaHeadReference>& references,
                                        const std::string& manifest_path) {
    // Has to come before the loop, which indexes rows.references up to the request's count.
    if (references.size() != rows.references.size()) {
        throw std::runtime_error("media-head rows splice " + std::to_string(rows.references.size()) +
                                 " references and the request hands " + std::to_string(references.size()) + ": " +
                                 manifest_path);
    }
    for (size_t i = 0; i < references.size(); ++i) {
        const MediaHeadReference& ref = references[i];
        const tavrin::media_head::MediaHeadReferenceIdentity& id = rows.references[i];
        // One comparison covers both failures, because a missing file gives -1, which is no file's
        // size. If the rows name 2048 bytes, a file of 2047 is refused; the contents are not read.
        if (regular_file_size(ref.path) != id.bytes) {
            throw std::runtime_error("reference " + std::to_string(i) + " '" + ref.path +
                                     "' is missing or is not the byte size these rows name");
        }
        // An empty role in the request makes no claim, so whatever role the rows name is accepted.
        if (!ref.role.empty() && ref.role != id.role) {
            throw std::runtime_error("reference " + std::to_string(i) + " '" + ref.path + "' is the " + id.role +
                                     " these rows name, not a " + ref.role);
        }
    }
}

std::optional<ExternalConditions> load_moss_external_conditioning(const std::string& positive_manifest,
                                                                  const std::string& negative_manifest,
                                                                  const std::string& prompt,
                                                                  const std::string& negative_prompt,
                                                                  bool negative_required, std::string* error) {
    return guarded(
        [&]() -> std::optional<ExternalConditions> {
            const tavrin::media_head::MediaHeadProfile& profile = tavrin::media_head::moss_media_head_profile();
            tavrin::media_head::MediaHeadRows positive =
                tavrin::media_head::read_media_head_rows(positive_manifest, prompt, "positive", profile);
            ExternalConditions out;
            // Both conditions matter: a negative manifest that is given is read and checked even
            // when it is not required. On this early return out.second stays as
            // default-constructed.
            if (!negative_required && negative_manifest.empty()) {
                out.first = std::move(positive.condition);
                return out;
            }
            if (negative_manifest.empty()) {
                throw std::runtime_error("MOSS guidance requires a negative media-head manifest");
            }
            tavrin::media_head::MediaHeadRows negative =
                tavrin::media_head::read_media_head_rows(negative_manifest, negative_prompt, "negative", profile);
            // The negative rows carry the id of the positive request they were made for, so a pair
            // taken from two different requests is refused.
            if (negative.answers != positive.request_id) {
                throw std::runtime_error("negative MOSS rows answer a different positive request");
            }
            out.first = std::move(positive.condition);
            out.second = std::move(negative.condition);
            return out;
        },
        error);
}

std::optional<ExternalConditions> load_qwen_external_conditioning(
    const std::string& positive_manifest, const std::string& negative_manifest, const std::string& prompt,
    const std::string& negative_prompt, bool negative_required, const std::vector<MediaHeadReference>& references,
    std::string* error) {
    return guarded(
        [&]() -> std::optional<ExternalConditions> {
            const tavrin::media_head::MediaHeadProfile& profile =
                tavrin::media_head::qwen_image_2_1_media_head_profile();
            tavrin::media_head::MediaHeadRows positive =
                tavrin::media_head::read_media_head_rows(positive_manifest, prompt, "positive", profile);
            // Done before the early return below, so a positive set used without a negative is
            // held to the request's references too.
            check_media_head_reference_splices(positive, references, positive_manifest);
            ExternalConditions out;
            if (!negative_required && negative_manifest.empty()) {
                out.first = std::move(positive.condition);
                return out;
            }
            if (negative_manifest.empty()) {
                throw std::runtime_error("Qwen Image 2.1 guidance requires a negative media-head manifest");
            }
            tavrin::media_head::MediaHeadRows negative =
                tavrin::media_head::read_media_head_rows(negative_manifest, negative_prompt, "negative", profile);
            check_media_head_reference_splices(negative, references, negative_manifest);
            if (negative.answers != positive.request_id) {
                throw std::runtime_error("negative Qwen Image 2.1 rows answer a different positive request");
            }
            // Both sets have passed against the request, yet their roles can still differ, because
            // that check skips a role the request leaves empty. If the positive rows name role A
            // and the negative ones role B for such a reference, only this comparison refuses
            // them.
            bool same = negative.references.size() == positive.references.size();
            // Testing same first stops at the first difference and keeps the loop from starting
            // when the counts differ, so negative.references is not read past its end.
            for (size_t i = 0; same && i < positive.references.size(); ++i) {
                same = negative.references[i].bytes == positive.references[i].bytes &&
                       negative.references[i].role == positive.references[i].role;
            }
            if (!same) {
                throw std::runtime_error("positive and negative Qwen Image 2.1 rows splice different references");
            }
            out.first = std::move(positive.condition);
            out.second = std::move(negative.condition);
            return out;
        },
        error);
}

}  // namespace tavrin::pipeline
