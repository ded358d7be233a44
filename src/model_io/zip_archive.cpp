/*
 * Opens a zip archive through libzip and serves its entries by index: whole, as a byte range, or
 * as a forward stream. The size the archive declares for an entry bounds a read before data is
 * copied, and a short or failed zip_fread makes the read fail. Whole and range reads open and
 * close a file handle per call, while a stream keeps its handle and position between calls. A
 * stream reads through the archive's handle, so it is to be used while its ZipArchive lives.
 */
#include "model_io/zip_archive.h"

#include <zip.h>

#include <algorithm>

#include "core/base/error.h"

namespace {

using tavrin::fail;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::open(const std::string& path, std::string* error) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        if (error != nullptr) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, code);
            *error = zip_error_strerror(&ze);
            // The message belongs to ze, so it is copied into *error before this call frees it.
            zip_error_fini(&ze);
        }
        return nullptr;
    }
    return std::unique_ptr<ZipArchive>(new ZipArchive(archive));
}

ZipArchive::~ZipArchive() {
    // zip_discard closes the archive without writing anything back, which suits one opened
    // read-only.
    zip_discard(archive_);
}

int64_t ZipArchive::entries_total() const {
    return zip_get_num_entries(archive_, 0);
}

std::string ZipArchive::entry_name(int64_t index) const {
    if (index < 0 || index >= entries_total()) {
        return "";
    }
    // ZIP_FL_ENC_RAW returns the bytes as stored; without it libzip may convert the name to UTF-8.
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    return name != nullptr ? name : "";
}

bool ZipArchive::entry_size(int64_t index, uint64_t* size) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // The index is checked before the cast, where a negative one would become a huge unsigned
    // value. On failure *size keeps its old value.
    if (index < 0 || index >= entries_total() ||
        zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
        return false;
    }
    *size = st.size;
    return true;
}

// A failed lookup also gives false, which sends read_range down the inflate-and-drop path that
// needs no seeking.
bool ZipArchive::entry_is_stored(int64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    return index >= 0 && index < entries_total() &&
           zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
           (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
}

bool ZipArchive::read_entry(int64_t index, uint64_t max_size, std::vector<unsigned char>& out,
                            std::string* error) const {
    out.clear();
    uint64_t size = 0;
    if (!entry_size(index, &size)) {
        return fail(error, "cannot read zip entry " + std::to_string(index));
    }
    if (size > max_size) {
        return fail(error, "zip entry '" + entry_name(index) + "' is too large (" + std::to_string(size) + " bytes)");
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        return fail(error, "cannot open zip entry '" + entry_name(index) + "'");
    }
    // The declared size is only a claim: the buffer grows with the bytes that actually come out,
    // so an entry that declares much and holds little costs what it holds.
    unsigned char chunk[1 << 16];
    while (true) {
        const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            return fail(error, "cannot read zip entry '" + entry_name(index) + "'");
        }
        if (n == 0) {
            break;
        }
        // The check keeps out.size() at or below size, so the subtraction cannot wrap.
        if (static_cast<uint64_t>(n) > size - out.size()) {
            // An entry that inflates to more than it declares is refused, not truncated.
            return fail(error, "zip entry '" + entry_name(index) + "' is larger than it declares");
        }
        // Capacity doubles but stops at the declared size. With size 200000 and full chunks of
        // 65536, the requests are 65536, then 131072, then 200000 in place of 262144.
        if (out.size() + static_cast<size_t>(n) > out.capacity()) {
            out.reserve(
                static_cast<size_t>(std::min<uint64_t>(size, std::max<uint64_t>(2 * out.capacity(), out.size() + n))));
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    if (out.size() != size) {
        return fail(error, "cannot read zip entry '" + entry_name(index) + "'");
    }
    return true;
}

bool ZipArchive::read_range(int64_t index, uint64_t offset, void* dst, uint64_t n, std::string* error) const {
    uint64_t size = 0;
    // Comparing n with size - offset avoids the overflow that offset + n could have. For size 100,
    // offset 90 and n 20, 20 > 10 is refused.
    if (!entry_size(index, &size) || offset > size || n > size - offset) {
        return fail(error, "range outside zip entry " + std::to_string(index));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
    if (!file) {
        return fail(error, "cannot open zip entry '" + entry_name(index) + "'");
    }
    if (offset > 0 && entry_is_stored(index)) {
        if (zip_fseek(file.get(), static_cast<zip_int64_t>(offset), SEEK_SET) != 0) {
            return fail(error, "cannot seek in zip entry '" + entry_name(index) + "'");
        }
    } else if (offset > 0) {
        // Compressed entries cannot seek: inflate and drop the bytes before the range.
        unsigned char scratch[1 << 16];
        uint64_t skipped = 0;
        while (skipped < offset) {
            const uint64_t want = std::min<uint64_t>(sizeof scratch, offset - skipped);
            const zip_int64_t got = zip_fread(file.get(), scratch, want);
            // Zero means the data ended before the offset was reached, so it is an error here like
            // a negative result.
            if (got <= 0) {
                return fail(error, "cannot read zip entry '" + entry_name(index) + "'");
            }
            skipped += static_cast<uint64_t>(got);
        }
    }
    unsigned char* out = static_cast<unsigned char*>(dst);
    uint64_t done = 0;
    // zip_fread may return fewer bytes than asked, so the loop goes on until n have arrived.
    while (done < n) {
        const zip_int64_t got = zip_fread(file.get(), out + done, n - done);
        if (got <= 0) {
            return fail(error, "cannot read zip entry '" + entry_name(index) + "'");
        }
        done += static_cast<uint64_t>(got);
    }
    return true;
}

ZipArchive::EntryStream::~EntryStream() {
    zip_fclose(file_);
}

bool ZipArchive::EntryStream::read(void* dst, uint64_t n) {
    // position_ stays at or below size_, so the subtraction cannot wrap; a request past the end
    // fails before the handle moves.
    if (n > size_ - position_) {
        return false;
    }
    unsigned char* out = static_cast<unsigned char*>(dst);
    uint64_t done = 0;
    while (done < n) {
        const zip_int64_t got = zip_fread(file_, out + done, n - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    // The position advances once the full n bytes are read. After a failure part way the handle
    // has moved and position_ has not, so the stream should be dropped.
    position_ += n;
    return true;
}

bool ZipArchive::EntryStream::skip(uint64_t n) {
    if (n > size_ - position_) {
        return false;
    }
    if (stored_) {
        // The seek is absolute, so it relies on position_ matching the handle.
        if (zip_fseek(file_, static_cast<zip_int64_t>(position_ + n), SEEK_SET) != 0) {
            return false;
        }
        position_ += n;
        return true;
    }
    unsigned char scratch[1 << 16];
    uint64_t done = 0;
    while (done < n) {
        const zip_int64_t got = zip_fread(file_, scratch, std::min<uint64_t>(sizeof scratch, n - done));
        if (got <= 0) {
            return false;
        }
        done += static_cast<uint64_t>(got);
    }
    position_ += n;
    return true;
}

std::unique_ptr<ZipArchive::EntryStream> ZipArchive::open_entry(int64_t index) const {
    uint64_t size = 0;
    if (!entry_size(index, &size)) {
        return nullptr;
    }
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) {
        return nullptr;
    }
    // The constructor is private and open to ZipArchive as a friend, hence new and not
    // make_unique. The stream takes over the file handle and closes it.
    return std::unique_ptr<EntryStream>(new EntryStream(file, index, size, entry_is_stored(index)));
}
