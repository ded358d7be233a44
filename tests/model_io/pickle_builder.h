// Builds pickle streams opcode by opcode for the pickle and checkpoint tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mio_test {

class PickleBuilder {
public:
    explicit PickleBuilder(int protocol = 2) { bytes = {0x80, static_cast<unsigned char>(protocol)}; }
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
        op(0x8c).op(static_cast<unsigned char>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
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
    PickleBuilder& int4(int32_t v) {
        op(0x4a);
        for (int i = 0; i < 4; ++i)
            op(static_cast<unsigned char>(static_cast<uint32_t>(v) >> (8 * i)));
        return *this;
    }
    PickleBuilder& ints(const std::vector<int64_t>& values) {  // a tuple of ints
        mark();
        for (int64_t v : values)
            int4(static_cast<int32_t>(v));
        return tuple();
    }
    PickleBuilder& binput(unsigned i) { return op(0x71).op(static_cast<unsigned char>(i)); }
    PickleBuilder& binget(unsigned i) { return op(0x68).op(static_cast<unsigned char>(i)); }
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
    for (size_t i = sizes.size(); i > 0; --i) {
        s[i - 1] = stride;
        stride *= sizes[i - 1];
    }
    return s;
}

}  // namespace mio_test
