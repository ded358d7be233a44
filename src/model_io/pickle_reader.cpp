/*
 * Turns a PyTorch state-dictionary pickle into tensor records by running its opcodes on a value
 * stack, without importing or calling anything the stream names. parse_torch_state_dict_pickle
 * checks the protocol header, then run feeds one opcode at a time to step, which pushes, groups
 * and memoises values until STOP hands over the top one. Persistent ids become storages, whose
 * byte sizes go straight into the caller's map, and rebuild calls become tensors with a checked
 * layout. collect_state_dict_tensors then walks the finished dictionary, names the tensors and
 * reverses their dimensions. A refused stream unwinds by PickleFailure, which run turns into
 * false.
 */
#include "model_io/pickle_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "core/base/error.h"

namespace {

constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);

using tavrin::set_error;

// A recoverable failure; an empty message leaves the caller's error string alone.
struct PickleFailure {
    std::string message;
};

// Holds the state of one parse and serves for one run, since position, stack, memo and charges are
// not reset. It points at the caller's bytes and storages map, so both must outlive it.
class PickleMachine {
public:
    // The stream size is capped before it is multiplied, so the product stays far from 64-bit
    // overflow. A pickle of 1 MiB gets 64 + 256 = 320 MiB; one of 8 MiB would reach 2112 MiB and
    // is held to 2048 MiB.
    PickleMachine(const unsigned char* data, size_t size, std::unordered_map<std::string, unsigned long long>& storages)
        : data_(data),
          size_(size),
          storages_(storages),
          budget_(std::min<uint64_t>(
              kPickleBudgetMax,
              kPickleBudgetBase + kPickleBudgetPerByte * std::min<uint64_t>(size, kPickleBudgetMax))) {}

    // Runs to STOP; the top of the stack is the result.
    bool run(std::string* error, PickleValue& result);

    uint64_t budget() const { return budget_; }
    uint64_t charged() const { return charged_; }

private:
    const unsigned char* data_;
    size_t size_;
    // Starts past the two bytes of the PROTO opcode, which parse_torch_state_dict_pickle has
    // checked. It must not exceed size_, as the bounds checks below subtract it from size_.
    size_t pos_ = 2;
    std::unordered_map<std::string, unsigned long long>& storages_;
    std::vector<PickleValue> stack_;
    std::unordered_map<uint32_t, PickleValue> memo_;
    uint64_t budget_;
    uint64_t charged_ = 0;

    // Unwinds to run from any depth of helper calls, so callers need no result checks. The stack
    // may be left half changed, but run does not continue after a failure.
    [[noreturn]] static void fail(std::string message = {}) { throw PickleFailure{std::move(message)}; }

    // Every allocation and copy is charged before it is made.
    void charge(uint64_t bytes) {
        // charged_ never passes budget_, so the subtraction cannot wrap, whereas charged_ + bytes
        // could for a huge request.
        if (bytes > budget_ - charged_) {
            fail("torch pickle exceeds the size budget");
        }
        charged_ += bytes;
    }
    // Uses the totals that adopt keeps, so the cost of a nested value is known without walking it.
    // A tuple of two 3-byte strings has weight 3 and text_bytes 6, and costs 3 *
    // sizeof(PickleValue) + 6.
    static uint64_t copy_cost(const PickleValue& v) { return v.weight * sizeof(PickleValue) + v.text_bytes; }
    // Room for `extra` more elements in a vector the machine owns; growth at least doubles the
    // capacity (exactly `extra` for a vector built in one go) and the new buffer is charged before
    // it exists.
    template <typename T>
    void make_room(std::vector<T>& v, size_t extra) {
        if (extra > v.max_size() - v.size()) {
            fail("torch pickle exceeds the size budget");
        }
        const size_t need = v.size() + extra;
        if (need <= v.capacity()) {
            return;
        }
        // A first allocation is exact; later ones at least double, with a floor of 8. Pushing one
        // value at a time asks for capacities of 1, 8, 16 and 32, which keeps the total work of
        // moving elements linear.
        const size_t grown = v.capacity() == 0 ? need : std::max<size_t>({need, v.capacity() * 2, 8});
        const size_t capacity = grown > v.max_size() ? need : grown;
        // Compares by division, because capacity * sizeof(T) could overflow before charge sees it.
        if (capacity > (budget_ - charged_) / sizeof(T)) {
            fail("torch pickle exceeds the size budget");
        }
        charge(capacity * sizeof(T));
        v.reserve(capacity);
    }

    void push(PickleValue v) {
        make_room(stack_, 1);
        stack_.push_back(std::move(v));
    }
    // A copy of an existing value (which may live on the stack itself): charged in full, nested
    // values included, before it is made.
    void push_copy(const PickleValue& v) {
        charge(copy_cost(v));
        // The copy is complete before push may reallocate stack_, which would leave v dangling
        // when it refers to a stack slot, as in DUP.
        PickleValue copy = v;
        push(std::move(copy));
    }
    static PickleValue make(PickleKind kind) {
        PickleValue v;
        v.kind = kind;
        return v;
    }
    void push_kind(PickleKind kind) { push(make(kind)); }
    void push_string(PickleKind kind, std::string text) {
        charge(text.size());
        PickleValue v = make(kind);
        v.text_bytes = text.size();
        v.text = std::move(text);
        push(std::move(v));
    }
    void push_int(int64_t value) {
        PickleValue v = make(PICKLE_INT);
        v.int_value = value;
        push(std::move(v));
    }
    void push_bool(bool value) {
        PickleValue v = make(PICKLE_BOOL);
        v.bool_value = value;
        push(std::move(v));
    }
    // The description sits behind a shared pointer to const, so copies of the value share it. Its
    // text_bytes still count towards the cost of each copy.
    void push_object(PickleKind kind, PickleObject object, uint64_t text_bytes) {
        charge(sizeof(PickleObject) + text_bytes);
        PickleValue v = make(kind);
        v.text_bytes = text_bytes;
        v.object = std::make_shared<const PickleObject>(std::move(object));
        push(std::move(v));
    }

    // Accounts a child moved into a container.
    static void adopt(PickleValue& parent, const PickleValue& child) {
        parent.weight += child.weight;
        parent.text_bytes += child.text_bytes;
        // One level above the deepest child: a child of depth 199 gives 200 and passes, a child of
        // depth 200 gives 201 and fails. The cap also bounds recursion over a finished value, as
        // in collect_tensors_under or when nested items are destroyed.
        if (child.depth + 1 > parent.depth) {
            parent.depth = child.depth + 1;
        }
        if (parent.depth > kPickleMaxDepth) {
            fail("torch pickle nests too deeply");
        }
    }

    const unsigned char* take(size_t n) {
        // As pos_ stays within size_, this comparison holds for any n, while pos_ + n could wrap.
        if (n > size_ - pos_) {
            fail();
        }
        const unsigned char* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    uint64_t take_le(size_t n) {
        const unsigned char* p = take(n);
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            // Lowest byte first: 34 12 gives 0x1234. n must be at most 8, or the shift would
            // exceed the 64-bit width; n = 0 gives 0.
            v |= static_cast<uint64_t>(p[i]) << (8 * i);
        }
        return v;
    }
    std::string take_line() {
        const void* nl = std::memchr(data_ + pos_, '\n', size_ - pos_);
        if (nl == nullptr) {
            fail();
        }
        const size_t len = static_cast<const unsigned char*>(nl) - (data_ + pos_);
        std::string line(reinterpret_cast<const char*>(data_ + pos_), len);
        pos_ += len + 1;
        return line;
    }
    std::string take_bytes(uint64_t n) {
        // Checks the full 64-bit length before it is narrowed, which could cut a huge length to a
        // small one where size_t has 32 bits.
        if (n > size_ - pos_) {
            fail();
        }
        const unsigned char* p = take(static_cast<size_t>(n));
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }

    PickleValue pop() {
        if (stack_.empty()) {
            fail();
        }
        PickleValue v = std::move(stack_.back());
        stack_.pop_back();
        return v;
    }
    // Index of the topmost mark; fails when there is none.
    size_t top_mark(const char* message = "") const {
        // Searches from the top so that nested groups close innermost first. The mark is itself a
        // stack slot, so the values of its group begin at the returned index + 1.
        for (size_t i = stack_.size(); i > 0; --i) {
            if (stack_[i - 1].kind == PICKLE_MARK) {
                return i - 1;
            }
        }
        fail(message);
    }
    // Replaces the values from `first` to the top by one container of them.
    void collect_into(PickleKind kind, size_t first, size_t drop_from) {
        // With the stack [a, MARK, b, c], a marked tuple has first = 2 and drop_from = 1: b and c
        // move into its items, the stack shrinks to [a] and the tuple is pushed. Tuples of fixed
        // size have no mark and pass the same index twice.
        PickleValue v = make(kind);
        make_room(v.items, stack_.size() - first);
        for (size_t i = first; i < stack_.size(); ++i) {
            adopt(v, stack_[i]);
            v.items.push_back(std::move(stack_[i]));
        }
        stack_.resize(drop_from);
        push(std::move(v));
    }
    void build_sequence(PickleKind kind, const char* no_mark_message = "") {
        const size_t mark = top_mark(no_mark_message);
        collect_into(kind, mark + 1, mark);
    }
    void build_tuple_n(size_t n) {
        // Checked before the subtraction below, which would wrap on a short stack.
        if (stack_.size() < n) {
            fail();
        }
        collect_into(PICKLE_TUPLE, stack_.size() - n, stack_.size() - n);
    }

    static int64_t parse_decimal(const std::string& line) {
        return std::strtoll(line.c_str(), nullptr, 10);  // clamps to the 64-bit limits
    }

    void memo_put(uint32_t index) {
        if (stack_.empty()) {
            fail();
        }
        // Stores a snapshot and leaves the original on the stack; items added to the original
        // afterwards do not show in later fetches. A reused index replaces its entry.
        charge(copy_cost(stack_.back()));
        memo_[index] = stack_.back();
    }

    void persistent_id();
    void reduce();
    void step(unsigned char op, size_t op_offset);
};

void PickleMachine::persistent_id() {
    PickleValue pid = pop();
    // The tuple is expected to hold "storage", the storage class, the key, a location and the
    // element count. The location at index 3 is not read, and the kind of the key is left to
    // pickle_storage_key.
    if (pid.kind != PICKLE_TUPLE || pid.items.size() < 5 || pid.items[0].kind != PICKLE_STRING ||
        pid.items[0].text != "storage" || pid.items[1].kind != PICKLE_GLOBAL || pid.items[4].kind != PICKLE_INT) {
        fail();
    }
    PickleObject object;
    PickleStorage& storage = object.storage;
    storage.key = pickle_storage_key(pid.items[2]);
    if (storage.key.empty() || !torch_storage_type(pid.items[1].text, storage)) {
        fail();
    }
    const int64_t count = pid.items[4].int_value;
    uint64_t bytes = 0;
    // The sign is tested first, as the cast would turn -1 into a huge count. Ten elements of
    // torch.DoubleStorage give 10 * 8 = 80 bytes.
    if (count < 0 || __builtin_mul_overflow(static_cast<uint64_t>(count), storage.element_size, &bytes)) {
        fail("invalid storage size in torch pickle");
    }
    storage.nbytes = bytes;
    // Recorded at once, before the parse is known to succeed, so the caller's map may hold entries
    // after a failure. A repeated key keeps the latest size.
    storages_[storage.key] = bytes;
    // Read into a local first: within one call expression, the move of object could happen before
    // the size of its key is read.
    const uint64_t key_bytes = storage.key.size();
    push_object(PICKLE_STORAGE, std::move(object), key_bytes);
}

void PickleMachine::reduce() {
    if (stack_.size() < 2) {
        fail();
    }
    // The arguments lie above the callable. Unless the call fails, two values are replaced by one,
    // which keeps the stack in step with a stream that counts on a result.
    PickleValue args = pop();
    PickleValue callable = pop();
    if (callable.kind != PICKLE_GLOBAL || args.kind != PICKLE_TUPLE) {
        push_kind(PICKLE_NONE);
        return;
    }
    if (callable.text == "collections.OrderedDict" && args.items.empty()) {
        push_kind(PICKLE_ORDERED_DICT);
        return;
    }
    const bool rebuild =
        callable.text == "torch._utils._rebuild_tensor_v2" || callable.text == "torch._utils._rebuild_tensor";
    // An unrecognised call, or a rebuild call with arguments of other kinds, still yields a NONE
    // value. The collecting walk passes over it, so one odd entry does not cost the rest of the
    // dictionary.
    if (!rebuild || args.items.size() < 4 || args.items[0].kind != PICKLE_STORAGE || args.items[1].kind != PICKLE_INT ||
        args.items[2].kind != PICKLE_TUPLE || args.items[3].kind != PICKLE_TUPLE) {
        push_kind(PICKLE_NONE);
        return;
    }
    const PickleStorage& storage = args.items[0].object->storage;
    PickleObject object;
    TensorStorage& tensor = object.tensor;
    tensor.type = storage.type;
    // The type alone does not tell the stored width: doubles are typed F32 and longs I32, and the
    // encoding marks their 8-byte elements.
    tensor.encoding = storage.is_f64 ? ENCODING_F64 : storage.is_i64 ? ENCODING_I64 : ENCODING_PLAIN;
    tensor.storage_key = storage.key;
    const int64_t storage_offset = args.items[1].int_value;
    uint64_t offset = 0;
    // The pickle counts the offset in elements and the record in bytes: 3 in a torch.HalfStorage
    // becomes 6.
    if (storage_offset < 0 || storage.element_size == 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(storage_offset), storage.element_size, &offset)) {
        fail("invalid tensor storage offset in torch pickle");
    }
    tensor.offset = offset;
    const std::vector<PickleValue>& sizes = args.items[2].items;
    const std::vector<PickleValue>& strides = args.items[3].items;
    // The strides array has five places, so longer tuples must be refused before the loops below
    // write to it.
    if (sizes.size() > 5 || strides.size() > 5) {
        fail();
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i].kind != PICKLE_INT) {
            fail();
        }
        // Kept outermost first, as PyTorch gives them; check_contiguous_layout relies on that
        // order and collect_tensors_under reverses it afterwards.
        tensor.ne[i] = sizes[i].int_value;
    }
    tensor.n_dims = static_cast<int32_t>(sizes.size());
    for (size_t i = 0; i < strides.size(); ++i) {
        if (strides[i].kind != PICKLE_INT) {
            fail();
        }
        object.strides[i] = strides[i].int_value;
    }
    object.n_strides = static_cast<int32_t>(strides.size());
    if (!check_contiguous_layout(object, storage.element_size)) {
        fail("invalid tensor shape or stride in torch pickle");
    }
    const uint64_t key_bytes = tensor.storage_key.size();
    push_object(PICKLE_TENSOR, std::move(object), key_bytes);
}

// Executes one opcode whose own byte run has already consumed; operands are read from pos_ on.
// Values without use here, such as floats, still push a placeholder, because later opcodes count
// on the stack positions.
void PickleMachine::step(unsigned char op, size_t op_offset) {
    switch (op) {
        case 0x28:  // MARK
            push_kind(PICKLE_MARK);
            break;
        case 0x4e:  // NONE
            push_kind(PICKLE_NONE);
            break;
        case 0x88:  // NEWTRUE
            push_bool(true);
            break;
        case 0x89:  // NEWFALSE
            push_bool(false);
            break;
        case 0x49: {  // INT
            const std::string line = take_line();
            // The INT opcode spells booleans as 01 and 00, so the exact text decides: 01 is a
            // boolean, 1 an integer.
            if (line == "01" || line == "00") {
                push_bool(line == "01");
            } else {
                push_int(parse_decimal(line));
            }
            break;
        }
        case 0x4a:  // BININT
            // Goes through int32_t to keep the sign: FF FF FF FF is read as 4294967295 and becomes
            // -1.
            push_int(static_cast<int32_t>(static_cast<uint32_t>(take_le(4))));
            break;
        case 0x4b:  // BININT1
            push_int(static_cast<int64_t>(take_le(1)));
            break;
        case 0x4d:  // BININT2
            push_int(static_cast<int64_t>(take_le(2)));
            break;
        case 0x4c: {  // LONG
            std::string line = take_line();
            if (!line.empty() && line.back() == 'L') {
                line.pop_back();
            }
            push_int(parse_decimal(line));
            break;
        }
        case 0x8a: {  // LONG1
            const size_t n = take_le(1);
            if (n > 8) {
                fail();
            }
            uint64_t v = take_le(n);
            // For n = 1 and the byte FE, v = 254 has bit 7 set and becomes -2. n = 8 already fills
            // v and n = 0 means zero; both are left out because their shift counts would be out of
            // range.
            if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) {
                v |= ~0ull << (8 * n);  // sign extension
            }
            push_int(static_cast<int64_t>(v));
            break;
        }
        case 0x46:  // FLOAT
            take_line();
            push_kind(PICKLE_NONE);
            break;
        case 0x47:  // BINFLOAT
            take(8);
            push_kind(PICKLE_NONE);
            break;
        case 0x53: {  // STRING
            std::string line = take_line();
            if (line.size() >= 2 && (line[0] == '\'' || line[0] == '"') && line.front() == line.back()) {
                line = line.substr(1, line.size() - 2);
            }
            push_string(PICKLE_STRING, std::move(line));
            break;
        }
        case 0x56:  // UNICODE
            push_string(PICKLE_STRING, take_line());
            break;
        case 0x54:    // BINSTRING
        case 0x58:    // BINUNICODE
        case 0x42: {  // BINBYTES
            const uint64_t n = take_le(4);
            if (n >= (1ull << 31)) {
                fail();
            }
            push_string(PICKLE_STRING, take_bytes(n));
            break;
        }
        case 0x55:  // SHORT_BINSTRING
        case 0x8c:  // SHORT_BINUNICODE
        case 0x43:  // SHORT_BINBYTES
            push_string(PICKLE_STRING, take_bytes(take_le(1)));
            break;
        case 0x8d:  // BINUNICODE8
        case 0x8e:  // BINBYTES8
        case 0x96:  // BYTEARRAY8
            push_string(PICKLE_STRING, take_bytes(take_le(8)));
            break;
        case 0x63: {  // GLOBAL
            std::string module = take_line();
            std::string name = take_line();
            // Joined with a dot, as in STACK_GLOBAL, so that reduce and torch_storage_type compare
            // one full name whichever opcode produced it.
            push_string(PICKLE_GLOBAL, module + "." + name);
            break;
        }
        case 0x29:  // EMPTY_TUPLE
            push_kind(PICKLE_TUPLE);
            break;
        case 0x5d:  // EMPTY_LIST
        case 0x8f:  // EMPTY_SET
            // Sets take the list kind, which lets ADDITEMS and APPENDS share one case.
            push_kind(PICKLE_LIST);
            break;
        case 0x7d:  // EMPTY_DICT
            push_kind(PICKLE_DICT);
            break;
        case 0x30:  // POP
            pop();
            break;
        case 0x31:  // POP_MARK
            stack_.resize(top_mark());
            break;
        case 0x32:  // DUP
            if (stack_.empty()) {
                fail();
            }
            push_copy(stack_.back());
            break;
        case 0x74:  // TUPLE
            build_sequence(PICKLE_TUPLE);
            break;
        case 0x6c:  // LIST
            build_sequence(PICKLE_LIST, "torch pickle list without mark");
            break;
        case 0x91:  // FROZENSET
            build_sequence(PICKLE_LIST);
            break;
        case 0x85:  // TUPLE1
            build_tuple_n(1);
            break;
        case 0x86:  // TUPLE2
            build_tuple_n(2);
            break;
        case 0x87:  // TUPLE3
            build_tuple_n(3);
            break;
        case 0x61: {  // APPEND
            if (stack_.size() < 2) {
                fail();
            }
            PickleValue item = pop();
            // Taken after pop, when the list is on top. make_room below grows the list's own items
            // and not stack_, so the reference stays valid.
            PickleValue& list = stack_.back();
            if (list.kind != PICKLE_LIST) {
                fail();
            }
            adopt(list, item);
            make_room(list.items, 1);
            list.items.push_back(std::move(item));
            break;
        }
        case 0x65:    // APPENDS
        case 0x90: {  // ADDITEMS
            const size_t mark = top_mark();
            // The container must lie directly below the mark. With mark == 0 there is none, and
            // mark - 1 would wrap.
            if (mark == 0 || stack_[mark - 1].kind != PICKLE_LIST) {
                fail();
            }
            PickleValue& list = stack_[mark - 1];
            make_room(list.items, stack_.size() - mark - 1);
            for (size_t i = mark + 1; i < stack_.size(); ++i) {
                adopt(list, stack_[i]);
                list.items.push_back(std::move(stack_[i]));
            }
            stack_.resize(mark);
            break;
        }
        case 0x73: {  // SETITEM
            if (stack_.size() < 3) {
                fail();
            }
            PickleValue value = pop();
            PickleValue key = pop();
            PickleValue& dict = stack_.back();
            if (dict.kind != PICKLE_DICT && dict.kind != PICKLE_ORDERED_DICT) {
                fail();
            }
            adopt(dict, key);
            adopt(dict, value);
            make_room(dict.entries, 1);
            // Appended without a search for an equal key, so a repeated key keeps both entries.
            dict.entries.push_back(PickleEntry{std::move(key), std::move(value)});
            break;
        }
        case 0x75: {  // SETITEMS
            const size_t mark = top_mark();
            if (mark == 0 || (stack_[mark - 1].kind != PICKLE_DICT && stack_[mark - 1].kind != PICKLE_ORDERED_DICT)) {
                fail();
            }
            PickleValue& dict = stack_[mark - 1];
            // Two stack slots make one entry: k1, v1, k2, v2 above the mark ask for room for 2.
            make_room(dict.entries, (stack_.size() - mark - 1) / 2);
            for (size_t i = mark + 1; i + 1 < stack_.size(); i += 2) {
                adopt(dict, stack_[i]);
                adopt(dict, stack_[i + 1]);
                dict.entries.push_back(PickleEntry{std::move(stack_[i]), std::move(stack_[i + 1])});
            }
            stack_.resize(mark);
            break;
        }
        case 0x62:  // BUILD
            if (stack_.size() < 2) {
                fail();
            }
            // Drops the state argument and keeps the object below it, so attributes attached to an
            // ordered dictionary leave its entries alone.
            pop();
            break;
        case 0x93: {  // STACK_GLOBAL
            if (stack_.size() < 2) {
                fail();
            }
            PickleValue name = pop();
            PickleValue module = pop();
            if (name.kind != PICKLE_STRING || module.kind != PICKLE_STRING) {
                fail();
            }
            push_string(PICKLE_GLOBAL, module.text + "." + name.text);
            break;
        }
        case 0x71:  // BINPUT
            memo_put(static_cast<uint32_t>(take_le(1)));
            break;
        case 0x72:  // LONG_BINPUT
            memo_put(static_cast<uint32_t>(take_le(4)));
            break;
        case 0x94:  // MEMOIZE
            // MEMOIZE carries no index; the number of entries so far serves as the next one.
            memo_put(static_cast<uint32_t>(memo_.size()));
            break;
        case 0x68:    // BINGET
        case 0x6a: {  // LONG_BINGET
            const uint32_t index = static_cast<uint32_t>(take_le(op == 0x68 ? 1 : 4));
            auto it = memo_.find(index);
            if (it == memo_.end()) {
                fail();
            }
            push_copy(it->second);
            break;
        }
        case 0x51:  // BINPERSID
            persistent_id();
            break;
        case 0x52:  // REDUCE
            reduce();
            break;
        case 0x95:  // FRAME
            // The frame length is skipped, since the opcodes inside a frame are read on in
            // sequence like any others.
            take(8);
            break;
        default: {
            char message[96];
            std::snprintf(message, sizeof message, "unsupported torch pickle opcode 0x%02X at offset %zu", op,
                          op_offset);
            fail(message);
        }
    }
}

bool PickleMachine::run(std::string* error, PickleValue& result) {
    try {
        while (true) {
            if (pos_ >= size_) {
                set_error(error, "unterminated torch state_dict pickle");
                return false;
            }
            // Kept before the opcode byte is consumed, so that an error message gives the opcode's
            // own position.
            const size_t op_offset = pos_;
            const unsigned char op = data_[pos_++];
            if (op == 0x2e) {  // STOP
                if (stack_.empty()) {
                    set_error(error, "empty torch pickle stack");
                    return false;
                }
                result = std::move(stack_.back());
                return true;
            }
            step(op, op_offset);
        }
    } catch (const PickleFailure& f) {
        if (!f.message.empty()) {
            set_error(error, f.message);
        }
        return false;
    }
}

}  // namespace

// Sets the fields that follow from the class and leaves the key and byte count to persistent_id.
// An unknown class returns false with storage untouched.
bool torch_storage_type(const std::string& class_name, PickleStorage& storage) {
    struct Entry {
        const char* name;
        ggml_type type;
        bool is_f64, is_i64;
        uint64_t size;
    };
    static const Entry kTable[] = {
        {"torch.FloatStorage", GGML_TYPE_F32, false, false, 4},
        {"torch.DoubleStorage", GGML_TYPE_F32, true, false, 8},
        {"torch.HalfStorage", GGML_TYPE_F16, false, false, 2},
        {"torch.BFloat16Storage", GGML_TYPE_BF16, false, false, 2},
        {"torch.IntStorage", GGML_TYPE_I32, false, false, 4},
        {"torch.LongStorage", GGML_TYPE_I32, false, true, 8},
    };
    for (const Entry& e : kTable) {
        if (class_name == e.name) {
            storage.type = e.type;
            storage.is_f64 = e.is_f64;
            storage.is_i64 = e.is_i64;
            storage.element_size = e.size;
            return true;
        }
    }
    return false;
}

std::string pickle_storage_key(const PickleValue& value) {
    // An integer key and its decimal text come out equal: 7 and "7" name the same storage.
    if (value.kind == PICKLE_INT) {
        return std::to_string(value.int_value);
    }
    if (value.kind == PICKLE_STRING) {
        return value.text;
    }
    return "";
}

// Accepts a tensor with elements only when they lie packed in row-major order, so that offset and
// shape alone describe its bytes. Sizes are read outermost first, so this has to run before they
// are reversed.
bool check_contiguous_layout(const PickleObject& tensor, uint64_t element_size) {
    if (element_size == 0) {
        return false;
    }
    const int n = tensor.tensor.n_dims;
    uint64_t count = 1;
    bool has_zero = false;
    for (int i = 0; i < n; ++i) {
        const int64_t s = tensor.tensor.ne[i];
        if (s < 0) {
            return false;
        }
        // Zeros are left out of count, which therefore stays at least 1 and can serve as a divisor
        // below.
        if (s == 0) {
            has_zero = true;
            continue;
        }
        if (static_cast<uint64_t>(s) > kInt64Max / count) {
            return false;
        }
        count *= static_cast<uint64_t>(s);
    }
    // Without elements there is nothing for the strides to place, so they are not compared. The
    // other sizes have been bounded all the same.
    if (n > 0 && has_zero) {
        return true;
    }
    // Bounding the byte count also keeps expected from overflowing below, as it never grows past
    // count.
    if (count > kInt64Max / element_size || tensor.n_strides != n) {
        return false;
    }
    int64_t expected = 1;
    for (int i = n - 1; i >= 0; --i) {
        // Walks from the innermost dimension: sizes (2, 3, 4) need strides (12, 4, 1), as expected
        // goes 1, 4, 12.
        if (tensor.strides[i] != expected) {
            return false;
        }
        expected *= tensor.tensor.ne[i];
    }
    return true;
}

namespace {

// The outer keys that are part of the weight names: an IP-Adapter checkpoint (torch.save of
// {"image_proj": {...}, "ip_adapter": {...}}) names its two halves by them. Any other wrapper
// ("state_dict", "model", ...) is only a container.
bool key_names_its_weights(const std::string& key) {
    return key == "image_proj" || key == "ip_adapter";
}

void collect_tensors_under(const PickleValue& dict, const std::string& prefix, std::vector<TensorStorage>& tensors) {
    if (dict.kind != PICKLE_DICT && dict.kind != PICKLE_ORDERED_DICT) {
        return;
    }
    for (const auto& [key, value] : dict.entries) {
        // Only string keys name weights. Dictionaries under other keys are per-parameter state
        // (an optimizer's "state" maps parameter numbers to {"exp_avg": ..., "step": ...}), whose
        // names repeat for every parameter and would make the checkpoint unloadable.
        if (key.kind != PICKLE_STRING) {
            continue;
        }
        if (value.kind == PICKLE_DICT || value.kind == PICKLE_ORDERED_DICT) {
            // A tensor "norm.weight" under "image_proj" is named "image_proj.norm.weight", while
            // under "model" it stays "norm.weight".
            collect_tensors_under(value, key_names_its_weights(key.text) ? prefix + key.text + "." : prefix, tensors);
            continue;
        }
        if (value.kind != PICKLE_TENSOR) {
            continue;
        }
        // Copied because the description is const and shared between copies of the value.
        TensorStorage ts = value.object->tensor;
        ts.name = prefix + key.text;
        const int n = ts.n_dims;
        int64_t sizes[5];
        for (int i = 0; i < n; ++i) {
            sizes[i] = ts.ne[i];
        }
        if (n == 5) {
            // As the safetensors reader does: the two outermost dimensions merge into one.
            ts.ne[0] = sizes[4];
            ts.ne[1] = sizes[3];
            ts.ne[2] = sizes[2];
            // Sizes (2, 3, 4, 5, 6) give ne = (6, 5, 4, 6). The layout check has bounded the
            // product of the nonzero sizes, so this one cannot overflow.
            ts.ne[3] = sizes[0] * sizes[1];
            ts.ne[4] = 1;
            ts.n_dims = 4;
        } else {
            for (int i = 0; i < n; ++i) {
                ts.ne[i] = sizes[n - 1 - i];
            }
        }
        tensors.push_back(std::move(ts));
    }
}

}  // namespace

void collect_state_dict_tensors(const PickleValue& dict, std::vector<TensorStorage>& tensors) {
    collect_tensors_under(dict, "", tensors);
}

bool parse_torch_state_dict_pickle(const unsigned char* data, unsigned long size, std::vector<TensorStorage>& tensors,
                                   std::unordered_map<std::string, unsigned long long>& storages, std::string* error,
                                   PickleParseStats* stats) {
    // 0x80 is the PROTO opcode and the next byte its version. The size test also covers the two
    // bytes that the machine skips at its start.
    if (data == nullptr || size < 2 || data[0] != 0x80 || data[1] < 2 || data[1] > 5) {
        set_error(error, "unsupported torch pickle protocol");
        return false;
    }
    PickleMachine machine(data, size, storages);
    PickleValue top;
    const bool ok = machine.run(error, top);
    // Filled on failure too, so a refused stream still shows what it charged; the request that
    // broke the budget is not included.
    if (stats != nullptr) {
        stats->budget = machine.budget();
        stats->charged = machine.charged();
    }
    if (!ok) {
        return false;
    }
    // Collected apart and appended only on success, so a failure leaves the caller's tensors as
    // they were.
    std::vector<TensorStorage> found;
    collect_state_dict_tensors(top, found);
    if (found.empty()) {
        set_error(error, "torch pickle does not contain a supported state_dict");
        return false;
    }
    tensors.insert(tensors.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    return true;
}
