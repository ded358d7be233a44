// Builds pickle streams opcode by opcode for the pickle and checkpoint tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mio_test {

// Assembles pickle byte streams in memory, so that tests can feed a reader exact opcode sequences.
// PickleBuilder appends opcodes and their arguments to one byte vector and returns itself for
// chaining. It keeps no model of the pickle stack, so the caller has to pair marks with the
// opcodes that consume them and end with stop(). TorchSavePickle drives a PickleBuilder and adds
// the memo numbering that torch.save produces.
class PickleBuilder {
public:
    explicit PickleBuilder(int protocol = 2) { bytes = {0x80, static_cast<unsigned char>(protocol)}; }
    // Drops the two-byte protocol header, so the stream starts with whatever the caller appends
    // first.
    static PickleBuilder raw() {
        PickleBuilder p;
        p.bytes.clear();
        return p;
    }

    PickleBuilder& op(unsigned char o) {
        bytes.push_back(o);
        return *this;
    }
    PickleBuilder& mark() { return op(0x28); }
    PickleBuilder& stop() { return op(0x2e); }
    PickleBuilder& tuple() { return op(0x74); }
    PickleBuilder& empty_dict() { return op(0x7d); }
    PickleBuilder& setitem() { return op(0x73); }
    PickleBuilder& setitems() { return op(0x75); }
    PickleBuilder& str(const std::string& s) {  // SHORT_BINUNICODE
        // The length takes one byte, so a string may have at most 255 bytes.
        op(0x8c).op(static_cast<unsigned char>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // For opcodes whose argument is text ended by a newline; the text itself must not contain one.
    PickleBuilder& line(unsigned char o, const std::string& text) {
        op(o);
        bytes.insert(bytes.end(), text.begin(), text.end());
        return op('\n');
    }
    PickleBuilder& global(const std::string& module, const std::string& name) {
        op(0x63);
        bytes.insert(bytes.end(), module.begin(), module.end());
        op('\n');
        bytes.insert(bytes.end(), name.begin(), name.end());
        return op('\n');
    }
    PickleBuilder& int1(unsigned v) { return op(0x4b).op(static_cast<unsigned char>(v)); }
    // Four bytes, lowest first: 300 becomes 2C 01 00 00. Going through uint32_t keeps the two's
    // complement bits of a negative value, so -1 becomes four FF bytes.
    PickleBuilder& int4(int32_t v) {
        op(0x4a);
        for (int i = 0; i < 4; ++i)
            op(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
        return *this;
    }
    PickleBuilder& ints(const std::vector<int64_t>& values) {  // a tuple of ints
        // MARK and TUPLE are used for every length, including zero, unlike the short forms in
        // TorchSavePickle::tuple.
        mark();
        for (int64_t v : values)
            int4(static_cast<int32_t>(v));
        return tuple();
    }
    // The memo index is a single byte here, so it must stay below 256.
    PickleBuilder& binput(unsigned i) { return op(0x71).op(static_cast<unsigned char>(i)); }
    PickleBuilder& binget(unsigned i) { return op(0x68).op(static_cast<unsigned char>(i)); }
    // Pushes the class, then an empty tuple, and REDUCE calls the one with the other.
    PickleBuilder& ordered_dict() { return global("collections", "OrderedDict").op(0x29).op(0x52); }

    // A persistent storage id: ('storage', torch.<cls>, key, 'cpu', numel), then BINPERSID.
    PickleBuilder& storage(const std::string& cls, const std::string& key, int64_t numel) {
        mark().str("storage").global("torch", cls).str(key).str("cpu").int4(static_cast<int32_t>(numel)).tuple();
        return op(0x51);
    }
    // _rebuild_tensor_v2(storage, offset, sizes, strides, False, OrderedDict()).
    PickleBuilder& tensor(const std::string& cls, const std::string& key, int64_t numel, int64_t offset,
                          const std::vector<int64_t>& sizes, const std::vector<int64_t>& strides,
                          const std::string& fn = "_rebuild_tensor_v2") {
        // This mark opens the argument tuple. The storage id, sizes and strides each close a mark
        // of their own, so the final tuple() reaches back to this one and REDUCE then calls the
        // function.
        global("torch._utils", fn).mark();
        storage(cls, key, numel).int4(static_cast<int32_t>(offset)).ints(sizes).ints(strides);
        op(0x89).ordered_dict();
        return tuple().op(0x52);
    }

    std::vector<unsigned char> bytes;
};

// Row-major strides of a shape.
inline std::vector<int64_t> contiguous_strides(const std::vector<int64_t>& sizes) {
    std::vector<int64_t> s(sizes.size());
    int64_t stride = 1;
    // Walks from the last dimension to the first: sizes {2, 3, 4} give strides {12, 4, 1}.
    // Counting i down to 1 and indexing with i - 1 avoids wrapping the unsigned index; an empty
    // shape gives an empty result.
    for (size_t i = sizes.size(); i > 0; --i) {
        s[i - 1] = stride;
        stride *= sizes[i - 1];
    }
    return s;
}

}  // namespace mio_test

namespace mio_test {

// The state-dictionary pickle torch.save writes (protocol 2), opcode for opcode: every new object
// memoised (BINPUT, LONG_BINPUT past index 255), repeated strings and globals fetched back from the
// memo, small tuples as TUPLE1 to TUPLE3, and the top dictionary filled by SETITEMS in batches of
// 1,000. Each tensor is a half-precision storage of its own (key = its position) with row-major
// strides. `legacy` writes the legacy layout's six-item persistent id (with a None view).
class TorchSavePickle {
public:
    struct Tensor {
        std::string name;
        std::vector<int64_t> sizes;
    };

    static std::vector<unsigned char> write(const std::vector<Tensor>& tensors, bool legacy) {
        TorchSavePickle p;
        p.b.op(0x7d);
        p.memoize();
        for (size_t i = 0; i < tensors.size(); ++i) {
            // SETITEMS takes everything above the latest mark, so each batch needs its own. With
            // 2,500 tensors, batches close at 1,000, at 2,000 and after the loop.
            if (i % 1000 == 0) {
                if (i > 0) {
                    p.b.setitems();
                }
                p.b.mark();
            }
            // Not fetched from the memo, yet it still takes a memo index, as does the storage key
            // below.
            p.text(tensors[i].name, /*reuse=*/false);
            p.global("torch._utils", "_rebuild_tensor_v2");
            // The outer mark is for the arguments of the rebuild call, the inner one for the
            // persistent id, which closes first.
            p.b.mark();
            p.b.mark();
            p.text("storage", true);
            p.global("torch", "HalfStorage");
            p.text(std::to_string(i), false);
            p.text("cpu", true);
            // Starting from 1 gives a scalar with no sizes one element.
            int64_t numel = 1;
            for (int64_t s : tensors[i].sizes)
                numel *= s;
            p.integer(numel);
            if (legacy) {
                p.b.op(0x4e);
            }
            p.b.tuple();
            p.memoize();
            p.b.op(0x51);
            p.integer(0);
            p.tuple(tensors[i].sizes);
            p.tuple(contiguous_strides(tensors[i].sizes));
            p.b.op(0x89);
            p.global("collections", "OrderedDict");
            p.b.op(0x29).op(0x52);
            p.memoize();
            p.b.tuple();
            p.memoize();
            p.b.op(0x52);
            p.memoize();
        }
        // Without tensors no mark was opened, so there is no batch to close.
        if (!tensors.empty()) {
            p.b.setitems();
        }
        p.b.stop();
        return p.b.bytes;
    }

private:
    PickleBuilder b;
    // Index of the next memoised object. It has to advance exactly once per BINPUT or LONG_BINPUT,
    // or later fetches would name the wrong object.
    uint32_t next = 0;
    // Keys start with "s:" for strings and "g:" for globals, so a string cannot be mistaken for a
    // global of the same spelling.
    std::map<std::string, uint32_t> memo;

    void memoize() {
        if (next < 256) {
            b.binput(next);
        } else {
            b.op(0x72);
            for (int i = 0; i < 4; ++i)
                b.op(static_cast<unsigned char>(next >> (8 * i)));
        }
        ++next;
    }
    // Writes a fetch opcode only if the key is known; on false nothing is written and the caller
    // must emit the object itself. A fetch takes no new index.
    bool fetch(const std::string& key) {
        auto it = memo.find(key);
        if (it == memo.end()) {
            return false;
        }
        if (it->second < 256) {
            b.binget(it->second);
        } else {
            b.op(0x6a);
            for (int i = 0; i < 4; ++i)
                b.op(static_cast<unsigned char>(it->second >> (8 * i)));
        }
        return true;
    }
    void text(const std::string& s, bool reuse) {
        if (reuse && fetch("s:" + s)) {
            return;
        }
        b.op(0x58);
        for (int i = 0; i < 4; ++i)
            b.op(static_cast<unsigned char>(s.size() >> (8 * i)));
        b.bytes.insert(b.bytes.end(), s.begin(), s.end());
        if (reuse) {
            // Recorded before memoize(), which writes this index and then moves next on.
            memo["s:" + s] = next;
        }
        memoize();
    }
    void global(const std::string& module, const std::string& name) {
        if (fetch("g:" + module + "." + name)) {
            return;
        }
        b.global(module, name);
        memo["g:" + module + "." + name] = next;
        memoize();
    }
    void integer(int64_t v) {
        // Picks the shortest form: 200 takes one byte, 300 takes two (2C 01), and 70000 or a
        // negative value takes four. Values must fit in 32 signed bits.
        if (v >= 0 && v < 256) {
            b.int1(static_cast<unsigned>(v));
        } else if (v >= 0 && v < 65536) {
            b.op(0x4d).op(static_cast<unsigned char>(v)).op(static_cast<unsigned char>(v >> 8));
        } else {
            b.int4(static_cast<int32_t>(v));
        }
    }
    void tuple(const std::vector<int64_t>& values) {
        if (values.empty()) {
            // The empty tuple is not memoised; giving it an index would shift all later ones.
            b.op(0x29);
            return;
        }
        if (values.size() > 3) {
            b.mark();
        }
        for (int64_t v : values)
            integer(v);
        if (values.size() > 3) {
            b.tuple();
        } else {
            // Gives 0x85, 0x86 or 0x87 for one, two or three items. These opcodes imply their
            // count, so only longer tuples need the mark above.
            b.op(static_cast<unsigned char>(0x84 + values.size()));
        }
        memoize();
    }
};

}  // namespace mio_test
