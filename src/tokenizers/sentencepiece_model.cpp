/*
 * Reads a SentencePiece model file, a protocol-buffer message, without a protobuf library.
 * read_sentencepiece_model loads the file and hands its bytes to parse_sentencepiece_model, which
 * walks the top-level fields and passes each nested message to a function of its own. All of them
 * decode through Reader, whose errors name the file, the message and the byte offset. Checks that
 * span several fields wait until the whole message is read, since fields may come in any order.
 */
#include "tokenizers/sentencepiece_model.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/base/utf8.h"

namespace {

// Protocol-buffer wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kBytes = 2;
constexpr uint32_t kFixed32 = 5;

// A cursor over one message. It holds only a view of the bytes, a reference to the name and a bare
// pointer to the description, so all three must outlive it. Offsets in its errors count from the
// start of that message, not of the file.
class Reader {
public:
    Reader(std::string_view bytes, const std::string& name, const char* what)
        : data_(bytes), name_(name), what_(what) {}

    bool done() const { return pos_ >= data_.size(); }

    [[noreturn]] void fail(const std::string& reason) const {
        throw std::runtime_error(name_ + ": " + reason + " (" + what_ + ", byte " + std::to_string(pos_) + ")");
    }

    // Each byte carries seven bits, lowest group first, and a set top bit means that more follow:
    // AC 02 is 44 + (2 << 7) = 300. Shifts 0 to 63 allow ten bytes, enough for 64 bits.
    uint64_t varint() {
        uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos_ >= data_.size()) {
                fail("truncated number");
            }
            const auto c = static_cast<unsigned char>(data_[pos_++]);
            value |= static_cast<uint64_t>(c & 0x7F) << shift;
            if (c < 0x80) {
                return value;
            }
        }
        fail("number longer than ten bytes");
    }

    // The next field's number and wire type.
    void key(uint32_t& number, uint32_t& wire) {
        const uint64_t k = varint();
        // The check runs on the 64-bit value, before the cast could cut a huge number down to a
        // valid one. The low three bits are the wire type: key 0A is field 1, wire type 2.
        if ((k >> 3) == 0 || (k >> 3) > (1u << 29)) {
            fail("invalid field number");
        }
        number = static_cast<uint32_t>(k >> 3);
        wire = static_cast<uint32_t>(k & 7);
    }

    // Returns a view into the input, not a copy; callers that keep the content must copy it.
    std::string_view bytes() {
        const uint64_t n = varint();
        // Comparing with the bytes that remain avoids the sum pos_ + n, which could wrap for a
        // huge length.
        if (n > data_.size() - pos_) {
            fail("a length of " + std::to_string(n) + " runs past the end");
        }
        const std::string_view out = data_.substr(pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return out;
    }

    float fixed32_float() {
        if (data_.size() - pos_ < 4) {
            fail("truncated value");
        }
        // Built byte by byte, so the little-endian value is read correctly on any host: 00 00 80
        // 3F becomes 3F800000, which is 1.0.
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            bits |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        }
        pos_ += 4;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // Steps over a field the caller does not use; the wire type alone tells its length. Types
    // without a case here, such as groups, end the parse because their extent is not known.
    void skip(uint32_t wire) {
        switch (wire) {
            case kVarint:
                (void)varint();
                return;
            case kFixed64:
            case kFixed32: {
                const size_t n = wire == kFixed64 ? 8 : 4;
                if (data_.size() - pos_ < n) {
                    fail("truncated value");
                }
                pos_ += n;
                return;
            }
            case kBytes:
                (void)bytes();
                return;
            default:
                fail("unsupported wire type " + std::to_string(wire));
        }
    }

    void expect(uint32_t wire, uint32_t wanted, const char* field) {
        if (wire != wanted) {
            fail(std::string("field ") + field + " has the wrong wire type");
        }
    }

    int32_t int32_value(const char* field) {
        // Negative int32 values are stored as ten-byte two's-complement numbers.
        const auto v = static_cast<int64_t>(varint());
        // Ten bytes holding all ones in 64 bits give -1, whereas a plain 4294967295 is refused
        // instead of wrapping to -1.
        if (v < INT32_MIN || v > INT32_MAX) {
            fail(std::string(field) + " is outside the int32 range");
        }
        return static_cast<int32_t>(v);
    }

private:
    std::string_view data_;
    // Never exceeds data_.size(), since every read checks before it advances; the subtractions
    // above rely on this to not wrap.
    size_t pos_ = 0;
    const std::string& name_;
    const char* what_;
};

// Fields absent from the message keep the defaults of Piece, and a repeated field overwrites the
// earlier one. The index serves only the error text.
SentencePieceModel::Piece read_piece(std::string_view bytes, const std::string& name, size_t index) {
    const std::string what = "piece " + std::to_string(index);
    Reader r(bytes, name, what.c_str());
    SentencePieceModel::Piece piece;
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        r.key(number, wire);
        if (number == 1) {
            r.expect(wire, kBytes, "piece");
            const std::string_view text = r.bytes();
            if (text.size() > kMaxSentencePieceBytes) {
                r.fail("a piece of " + std::to_string(text.size()) + " bytes (at most " +
                       std::to_string(kMaxSentencePieceBytes) + ")");
            }
            if (!tavrin::is_valid_utf8(text.data(), text.size())) {
                r.fail("a piece that is not UTF-8");
            }
            piece.text.assign(text);
        } else if (number == 2) {
            r.expect(wire, kFixed32, "score");
            piece.score = r.fixed32_float();
            // A NaN or infinite score would spoil any later comparison or sum of scores.
            if (!std::isfinite(piece.score)) {
                r.fail("a score that is not finite");
            }
        } else if (number == 3) {
            r.expect(wire, kVarint, "type");
            const uint64_t type = r.varint();
            // Checked before the cast, so the enum holds only the values 1 to 6.
            if (type < 1 || type > 6) {
                r.fail("unknown piece type " + std::to_string(type));
            }
            piece.type = static_cast<SentencePieceModel::PieceType>(type);
        } else {
            r.skip(wire);
        }
    }
    return piece;
}

// Writes straight into the model and leaves the defaults of fields that are absent.
void read_trainer_spec(std::string_view bytes, const std::string& name, SentencePieceModel& model) {
    Reader r(bytes, name, "trainer_spec");
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        r.key(number, wire);
        if (number == 3) {
            r.expect(wire, kVarint, "model_type");
            const uint64_t type = r.varint();
            // Word and char models are valid SentencePiece files, so they get a message of their
            // own, apart from unknown types.
            if (type == 3 || type == 4) {
                throw std::runtime_error(name + ": a SentencePiece " + (type == 3 ? "word" : "char") +
                                         " model; only Unigram and BPE models are read");
            }
            if (type != 1 && type != 2) {
                throw std::runtime_error(name + ": unknown SentencePiece model type " + std::to_string(type));
            }
            model.type = static_cast<SentencePieceModel::Type>(type);
        } else if (number == 35) {
            r.expect(wire, kVarint, "byte_fallback");
            model.byte_fallback = r.varint() != 0;
        } else if (number >= 40 && number <= 43) {
            r.expect(wire, kVarint, "special id");
            static const char* const kNames[] = {"unk_id", "bos_id", "eos_id", "pad_id"};
            // Field numbers 40 to 43 index both arrays, which must keep the same order: 40 is
            // unk_id and 43 is pad_id.
            int32_t* const ids[] = {&model.unk_id, &model.bos_id, &model.eos_id, &model.pad_id};
            *ids[number - 40] = r.int32_value(kNames[number - 40]);
        } else {
            r.skip(wire);
        }
    }
}

void read_normalizer_spec(std::string_view bytes, const std::string& name, SentencePieceModel& model) {
    Reader r(bytes, name, "normalizer_spec");
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        r.key(number, wire);
        if (number == 2) {
            r.expect(wire, kBytes, "precompiled_charsmap");
            model.precompiled_charsmap.assign(r.bytes());
        } else if (number >= 3 && number <= 5) {
            r.expect(wire, kVarint, "normaliser flag");
            // Fields 3, 4 and 5 pick the entries in this order, so 4 sets
            // remove_extra_whitespaces.
            bool* const flags[] = {&model.add_dummy_prefix, &model.remove_extra_whitespaces, &model.escape_whitespaces};
            *flags[number - 3] = r.varint() != 0;
        } else {
            r.skip(wire);
        }
    }
}

}  // namespace

// The model owns copies of what it keeps, so bytes need only live for the duration of the call.
SentencePieceModel parse_sentencepiece_model(std::string_view bytes, const std::string& name) {
    if (bytes.size() > kMaxSentencePieceFileBytes) {
        throw std::runtime_error(name + ": larger than " + std::to_string(kMaxSentencePieceFileBytes >> 20) + " MiB");
    }
    SentencePieceModel model;
    Reader r(bytes, name, "model");
    bool trainer_seen = false;
    while (!r.done()) {
        uint32_t number = 0, wire = 0;
        r.key(number, wire);
        if (number == 1) {
            r.expect(wire, kBytes, "pieces");
            // Tested before the next piece is read, so the list never grows past the limit.
            if (model.pieces.size() >= kMaxSentencePieces) {
                r.fail("more than " + std::to_string(kMaxSentencePieces) + " pieces");
            }
            const std::string_view piece = r.bytes();
            // The size before the push is the position the new piece will get, and pieces are
            // referred to by that position as their id.
            model.pieces.push_back(read_piece(piece, name, model.pieces.size()));
        } else if (number == 2) {
            r.expect(wire, kBytes, "trainer_spec");
            read_trainer_spec(r.bytes(), name, model);
            trainer_seen = true;
        } else if (number == 3) {
            r.expect(wire, kBytes, "normalizer_spec");
            read_normalizer_spec(r.bytes(), name, model);
        } else {
            r.skip(wire);
        }
    }
    if (model.pieces.empty()) {
        throw std::runtime_error(name + ": no pieces (not a SentencePiece model)");
    }
    // Arbitrary data could still happen to parse as fields, so the absence of a trainer_spec marks
    // the file as something else.
    if (!trainer_seen) {
        throw std::runtime_error(name + ": no trainer_spec (not a SentencePiece model)");
    }
    const auto count = static_cast<int64_t>(model.pieces.size());
    // The unknown token is mandatory: with 32,000 pieces its id must lie between 0 and 31,999.
    if (model.unk_id < 0 || model.unk_id >= count) {
        throw std::runtime_error(name + ": unk_id " + std::to_string(model.unk_id) + " names no piece of " +
                                 std::to_string(count));
    }
    // Negative ids pass, because SentencePiece writes -1 for a special token that is turned off.
    for (const int32_t id : {model.bos_id, model.eos_id, model.pad_id}) {
        if (id >= count) {
            throw std::runtime_error(name + ": special id " + std::to_string(id) + " names no piece of " +
                                     std::to_string(count));
        }
    }
    return model;
}

// The error_code overloads keep the filesystem library from throwing, so failures surface as
// runtime errors that begin with the path.
SentencePieceModel read_sentencepiece_model(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) {
        throw std::runtime_error(path + ": not a readable file");
    }
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        throw std::runtime_error(path + ": cannot read its size");
    }
    // Tested before the buffer is allocated, so a huge file costs no memory.
    if (size > kMaxSentencePieceFileBytes) {
        throw std::runtime_error(path + ": larger than " + std::to_string(kMaxSentencePieceFileBytes >> 20) + " MiB");
    }
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // The count also catches a file that became shorter after its size was taken.
    if (!in.is_open() || in.gcount() != static_cast<std::streamsize>(size)) {
        throw std::runtime_error(path + ": cannot read");
    }
    return parse_sentencepiece_model(bytes, path);
}
