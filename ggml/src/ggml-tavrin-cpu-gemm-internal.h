// Internal to the blocked CPU product and the convolutions built on it (ggml-tavrin-cpu-gemm*.cpp,
// ggml-tavrin-cpu-conv*.cpp).
//
// Every product is C[m, n] = sum_k A[m, k] * B[k, n]. A is packed into panels of MR rows laid out
// [k][MR]; B into slivers of NR columns laid out [k][NR]; the micro-kernel keeps an MR x NR tile of
// C in registers over a block of KC values of k. Padding rows/columns of a panel are zero, so the
// kernel always runs full tiles and only the store is trimmed. A product describes how to pack its
// A and B blocks and where each tile of C lives (class Product); the linear layer packs A from the
// activation rows and B from the weight rows, the convolution packs A from the kernel and gathers B
// straight from the input image (no im2col buffer).
//
// The files are split along the product's parts: row conversion and micro-kernels
// (ggml-tavrin-cpu-gemm-kernels.cpp), packing (ggml-tavrin-cpu-gemm-pack.cpp), the blocked driver and
// the linear layer (ggml-tavrin-cpu-gemm.cpp), the direct convolution (ggml-tavrin-cpu-conv.cpp) and
// the Winograd convolution (ggml-tavrin-cpu-conv-winograd.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-tasks.h"
#include "ggml-tavrin-types.h"
#include "ggml.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRIN_GEMM_X86 1
// GCC 12 reports the deliberately undefined vectors inside its own AVX-512 intrinsics as
// maybe-uninitialized once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#else
#define TAVRIN_GEMM_X86 0
#endif

namespace tavrin_gemm {

// k values per block. A multiple of the Q8_0 block (32 values), so a packed block never starts
// inside a quantised block. At 224 (a 32-column B sliver within a 32 KiB L1) the products ran 15 to
// 30 % slower than at 768 on one core (AVX-512, Zen 5, 2026-12-19: F16 weights, 1x1 convolutions
// over 64x64 pixels 384 <-> 1536 and 768 <-> 3072, linear layers 4096 x 3072 x 3072 and 4096 x
// 384 x 1536; AVX2 within the noise): each tile of C is then stored and read back a third as often,
// and the slivers and panels stream from L2 well enough.
constexpr int64_t kKC = 768;
constexpr int64_t kQ8Block = 32;
// A panels per packed block and B slivers per packed block, and each A block is packed once per k
// block for all the slivers of a rectangle. Within a block the tiles go sliver by sliver (one
// sliver against every panel).
constexpr int64_t kMCPanels = 48;
constexpr int64_t kNCSlivers = 16;
// AVX2 walks its blocks panel by panel instead: at kKC its 16-column sliver (48 KiB) does not fit
// the 32 KiB L1, and 48 panels (884 KiB) do not fit a 512 KiB L2, so sliver by sliver both came
// from the outer caches and the A block streamed from L3 once per sliver. Panel by panel, the
// 18 KiB panel stays in L1 against a chunk of 4 slivers (192 KiB, in L2), and A blocks of 192
// panels (3.4 MiB, read once per chunk) pack each sliver a quarter as often. Measured on Zen 3, 4
// threads: 1 to 4 % less time on the SD 1.x UNet's and Qwen Image 2.1's linear layers.
constexpr int64_t kAvx2MCPanels = 192;
constexpr int64_t kAvx2NCSlivers = 4;
static_assert(kAvx2NCSlivers <= kNCSlivers, "a block's slivers fit the driver's tile table");
// The widest sliver of any micro-kernel.
constexpr int kMaxNR = 32;

// Micro-kernel shapes (rows x columns of a tile) per instruction family.
constexpr int kScalarMR = 4, kScalarNR = 8;
constexpr int kAvx2MR = 6, kAvx2NR = 16;
constexpr int kAvx512MR = 14, kAvx512NR = 32;

// ---------------------------------------------------------------------------------------------
// Row conversion to F32 (ggml-tavrin-cpu-gemm-kernels.cpp)

using RowToF32 = void (*)(const void* src, float* dst, int64_t n);

void row_f32(const void* src, float* dst, int64_t n);

// Q8_0: blocks of a half scale and 32 signed bytes; n is a whole number of blocks.
struct BlockQ8 {
    ggml_fp16_t d;
    int8_t qs[kQ8Block];
};
static_assert(sizeof(BlockQ8) == 2 + kQ8Block, "Q8_0 block layout");

// The converter of a weight type for a family; null for a type the product does not read.
RowToF32 row_converter(ggml_type type, tavrin_cpu_isa isa);

// The F32 value of every byte of a one-byte float type, filled once from the exact decoders.
struct Fp8Table {
    float v[256];
    explicit Fp8Table(float (*decode)(uint8_t));
};
extern const Fp8Table kFp8E4M3, kFp8E5M2;

// The table of GGML_TYPE_F8_E4M3 or GGML_TYPE_F8_E5M2; null for any other type.
inline const float* fp8_table(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 ? kFp8E4M3.v : type == GGML_TYPE_F8_E5M2 ? kFp8E5M2.v : nullptr;
}

// Bytes of the first k values of a row of the weight type (k a whole number of blocks); the
// program's own types included, which ggml's table does not know.
inline size_t row_bytes(ggml_type type, int64_t k) {
    return tavrin_ggml_type_size(type) * (size_t)(k / tavrin_ggml_blck_size(type));
}

// ---------------------------------------------------------------------------------------------
// Micro-kernels: C[0:mv, 0:nv] (+)= A_panel * B_sliver (+ bias), kc steps. `accumulate` adds to
// C (later k blocks); otherwise C is overwritten and the bias (per row or per column) added. The
// last k block adds the residual (laid out as C) after everything else, so the sum is rounded as
// a separate addition after the product would round it.

struct TileOut {
    float* c;
    int64_t ldc;
    int mv, nv;
    bool accumulate;
    const float* bias_row;  // mv values or null
    const float* bias_col;  // nv values or null
    const float* res;       // mv x nv values, rows ldr apart, or null
    int64_t ldr;
    int res_step;  // 1, or 0: one residual value per row
    // Last k block only: the finished sum times `scale` before the residual, LeakyReLU of `slope`
    // after it; each rounded as the separate operation would round it.
    bool scaled, leaky;
    float scale, slope;
    // Last k block only: the sum times gain_row[i] (one value per row, after the scale, before the
    // residual), and GELU (tanh form, in F32) after everything.
    const float* gain_row;  // mv values or null
    bool gelu;
    // Floats from one k of the B sliver to the next; 0 for a packed sliver (nr apart).
    int64_t ldb;
    // AVX-512 kernel only: floats from the sliver's first 16 columns to its last 16 (0: 16, the
    // columns consecutive), for a sliver read in place across two blocks.
    int64_t b_hi;
};

// LeakyReLU as ggml computes it (NaN becomes 0, -0 becomes +0).
inline float leaky_relu(float v, float slope) {
    return (v > 0.0f ? v : 0.0f) + slope * (v < 0.0f ? v : 0.0f);
}

// The convolution's gather by runs: when each 16-lane half of a 32-column sliver reads 16
// consecutive input floats, value k of half h is the 16 floats at taps[ks[k].tap].at[h] + ks[k].off
// bytes, lanes outside the image (or past the positions) zero by the tap's mask. Two masked loads
// per k instead of a gather position by position, the same values in the sliver.
struct RunK {
    int64_t off;  // input channel's offset in bytes
    int64_t tap;  // kh * KW + kw
    int64_t ch;   // input channel
};
struct RunTap {
    intptr_t at[2];  // address of lane 0 of each half in input channel 0 (only masked lanes may stray)
    uint32_t mask;   // lanes inside the image: half 0 in bits 0-15, half 1 in bits 16-31
};

// Writes a tile from a [MR][NR] buffer, trimmed to mv x nv.
void store_tile(const float* acc, int nr, const TileOut& t);

#if TAVRIN_GEMM_X86
// Packs the [kc][32] slivers of a block by runs (RunK, RunTap; ntaps entries per sliver), row k of
// every sliver before row k + 1, so the input is read along its rows; with scales (per sliver, an
// entry per input channel, or null) each value times its channel's scale.
void pack_b_runs(float* dst, int64_t kc, const RunK* ks, const RunTap* taps, int64_t ntaps, int64_t slivers,
                 const float* const* scales);
#endif

struct KernelInfo {
    int mr, nr;
    void (*fn)(int64_t kc, const float* a, const float* b, const TileOut& t);
    tavrin_cpu_isa isa;
};

// The micro-kernel of the active instruction family.
KernelInfo pick_kernel();

// ---------------------------------------------------------------------------------------------
// Packing (ggml-tavrin-cpu-gemm-pack.cpp)

struct RowSource {
    ggml_type type;
    RowToF32 convert;
    bool avx512;
    bool avx2;  // the AVX2 transpositions (widths 6 and multiples of 8)
};

RowSource row_source(ggml_type type, tavrin_cpu_isa isa);

// dst[k][width] = rows[i][k0 + k] for i < count, zero for count <= i < width; rows are of the
// source's type and converted to F32 on the way (tmp: kc floats).
void pack_rows_transposed(float* dst, int width, int count, const void* const* rows, const RowSource& src, int64_t k0,
                          int64_t kc, float* tmp);

// Per-thread packing buffers, kept for the thread's life (ggml's worker threads persist).
struct PackBuffers {
    std::vector<float> a, b, tmp;
    std::vector<RunK> ks;
    std::vector<RunTap> taps;
    static float* aligned(std::vector<float>& v, size_t n) {
        if (v.size() < n + 16) {
            v.assign(n + 16, 0.0f);
        }
        uintptr_t p = (uintptr_t)v.data();
        p = (p + 63) & ~(uintptr_t)63;
        return (float*)p;
    }
};

PackBuffers& thread_buffers();

// ---------------------------------------------------------------------------------------------
// The blocked driver

class Product {
public:
    virtual ~Product() = default;
    int64_t m = 0, k = 0, slivers = 0;
    // Panels of mr rows from row m0 (count rows valid), k in [k0, k0 + kc): dst[panel][k][mr].
    virtual void pack_a(float* dst, int mr, int64_t m0, int64_t count, int64_t k0, int64_t kc, float* tmp) const = 0;
    // Sliver s of nr columns, k in [k0, k0 + kc): dst[k][nr].
    virtual void pack_b(float* dst, int nr, int64_t s, int64_t k0, int64_t kc, float* tmp) const = 0;
    // Where the tile of rows from m0 and sliver s goes; fills c, ldc, nv and the biases.
    virtual void tile(TileOut& t, int nr, int64_t m0, int64_t s) const = 0;
    // Whether the AVX-512 path may pack B by runs (RunK, RunTap, pack_b_runs) instead of pack_b.
    virtual bool runs_b() const { return false; }
    // Taps per sliver (RunTap entries run_sliver writes).
    virtual int64_t run_taps() const { return 0; }
    // The k block's channel offsets and taps (RunK), and one sliver's taps (RunTap).
    virtual void run_k(RunK* /*dst*/, int64_t /*k0*/, int64_t /*kc*/) const {}
    virtual void run_sliver(RunTap* /*dst*/, int64_t /*s*/) const {}
    // The per-input-channel scale B's values of sliver s are multiplied by when packed (null: none).
    virtual const float* b_scales(int64_t /*s*/) const { return nullptr; }
};

// Splits panels x slivers over nth threads in a grid; the cost counts padded multiply-adds and the
// packing each thread repeats for itself (b_weight: packing cost of a B column relative to an A
// row; smaller when B is packed by runs).
double split_grid(int64_t panels, int64_t slivers, int mr, int nr, int nth, double b_weight, int* tm_out, int* tn_out);

// Rectangle `part` of a tm x tn grid over panels x slivers: panels [pm0, pm1) x slivers [s0, s1);
// false when it is empty (a grid finer than the product).
bool grid_rect(int64_t part, int tm, int tn, int64_t panels, int64_t slivers, int64_t* pm0, int64_t* pm1, int64_t* s0,
               int64_t* s1);

// Hands the rectangles of a tm x tn grid out as threads come free: first the head of every
// rectangle, then its tail in short pieces, so the threads that finish first share out the rest
// of the work instead of idling at the node's barrier. Each rectangle is cut along the side that
// repacks less (a piece of panels packs the rectangle's B columns again, a piece of slivers its A
// rows). Three quarters make the head and two pieces the tail: in the SD 1.x step this halves the
// time threads wait at the products' barriers, and repacks too little to measure.
constexpr int64_t kHeadQuarters = 3, kTailPieces = 2;

template <class Rect>
void claim_grid_pieces(TavrinTaskCounter& tasks, int tm, int tn, int64_t panels, int64_t slivers, int mr, int nr,
                       double b_weight, Rect&& rect) {
    const int64_t parts = (int64_t)tm * tn;
    for (int64_t task = tasks.claim(); task < parts * (1 + kTailPieces); task = tasks.claim()) {
        const int64_t part = task < parts ? task : (task - parts) / kTailPieces;
        int64_t pm0, pm1, s0, s1;
        if (!grid_rect(part, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            continue;
        }
        const bool cut_panels = (double)(s1 - s0) * nr * b_weight <= (double)(pm1 - pm0) * mr;
        int64_t& lo = cut_panels ? pm0 : s0;
        int64_t& hi = cut_panels ? pm1 : s1;
        const int64_t split = lo + (hi - lo) * kHeadQuarters / 4;
        if (task < parts) {
            hi = split;
        } else {
            const int64_t piece = (task - parts) % kTailPieces, rest = hi - split;
            lo = split + rest * piece / kTailPieces;
            hi = split + rest * (piece + 1) / kTailPieces;
        }
        if (lo < hi) {
            rect(pm0, pm1, s0, s1);
        }
    }
}

// Thread ith's rectangles of a panels x slivers product: one rectangle of the grid split_grid picks
// for nth threads, or with a counter, the pieces of a finer grid's rectangles claimed as threads
// come free (unless that grid repeats noticeably more packing).
template <class Rect>
void for_each_rect(int64_t panels, int64_t slivers, int mr, int nr, double b_weight, int ith, int nth,
                   TavrinTaskCounter* tasks, Rect&& rect) {
    if (panels <= 0 || slivers <= 0 || nth <= 0 || ith < 0 || ith >= nth) {
        return;
    }
    int tm, tn;
    const double cost = split_grid(panels, slivers, mr, nr, nth, b_weight, &tm, &tn);
    if (tasks == nullptr) {
        int64_t pm0, pm1, s0, s1;
        if (ith < tm * tn && grid_rect(ith, tm, tn, panels, slivers, &pm0, &pm1, &s0, &s1)) {
            rect(pm0, pm1, s0, s1);
        }
        return;
    }
    int fm, fn;
    const int parts = nth * kTavrinTasksPerThread;
    if (split_grid(panels, slivers, mr, nr, parts, b_weight, &fm, &fn) * parts <= cost * nth * 1.02) {
        tm = fm;
        tn = fn;
    }
    claim_grid_pieces(*tasks, tm, tn, panels, slivers, mr, nr, b_weight, rect);
}

// Thread ith's share of the product: one rectangle of the grid, or with a counter, the pieces of a
// finer grid's rectangles claimed as threads come free.
void run_product(const Product& p, const KernelInfo& kern, int ith, int nth, TavrinTaskCounter* tasks = nullptr);
// The panels [pm0, pm1) x slivers [s0, s1) of the output.
void run_rect(const Product& p, const KernelInfo& kern, int64_t pm0, int64_t pm1, int64_t s0, int64_t s1);

// ---------------------------------------------------------------------------------------------
// The reduced-precision product (ggml-tavrin-cpu-gemm-bf16.cpp)

// Whether the BF16 product runs on this processor under the active instruction family (AVX-512 with
// a BF16 kernel); otherwise a layer asking for it computes the F32 product.
bool bf16_product_runs();
// The product of tavrin_cpu_gemm with activations and weights rounded to BF16 and F32 sums: thread
// ith's fixed share of nth, or with a counter the blocks it claims.
void run_bf16_product(const float* a, int64_t lda, const void* w, ggml_type wtype, size_t ldw_bytes, const float* bias,
                      const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, int ith, int nth,
                      TavrinTaskCounter* tasks);

// ---------------------------------------------------------------------------------------------
// The integer product of Q8_0 weights (ggml-tavrin-cpu-gemm-q8.cpp)

// The product of tavrin_cpu_gemm for a Q8_0 weight with the activations quantised to bytes per
// block of 32 values and exact integer block sums (TAVRIN_CPU_PRODUCT_INT8): thread ith's fixed
// share of nth, or with a counter the rectangles it claims. The AVX2 kernel wherever the active
// family is AVX2 or wider, else the scalar one, with the same bits.
void run_q8_int8_product(const float* a, int64_t lda, const void* w, size_t ldw_bytes, const float* bias,
                         const float* residual, float* c, int64_t ldc, int64_t m, int64_t n, int64_t k, int ith,
                         int nth, TavrinTaskCounter* tasks);

// ---------------------------------------------------------------------------------------------
// Graph operations shared by the files

// The linear layer's node function (ggml-tavrin-cpu-gemm.cpp).
void linear_op(ggml_tensor* dst, int ith, int nth, void* userdata);
// The direct convolution's node function and its record (ggml-tavrin-cpu-conv.cpp).
void conv2d_op(ggml_tensor* dst, int ith, int nth, void* userdata);
void set_conv_record(ggml_tensor* y, int s0, int s1, int p0, int p1, int d0, int d1, int up_shift);
// The Winograd form of a convolution (ggml-tavrin-cpu-conv-winograd.cpp): the tile side (4, else 2)
// for a convolution that takes one, 0 for the direct convolution; the three nodes; the output
// node's function.
int winograd_fits(const ggml_tensor* x, const ggml_tensor* w, int s0, int s1, int p0, int p1, int d0, int d1,
                  int up_shift);
// The steps a convolution's store takes after the sum and bias: a residual, the scale before it
// (kPostScaled in post), LeakyReLU after everything (kPostLeaky).
struct WinogradStore {
    ggml_tensor* r = nullptr;
    int32_t post = 0;
    float scale = 1.0f, slope = 0.0f;
};
// Writes the store's flags, scale and slope into a convolution node's record.
void set_conv_post(ggml_tensor* y, const WinogradStore& store);
// The convolution's nodes; a large one runs in bands (winograd_band_output_op nodes, each writing
// its tile rows into the output in place).
ggml_tensor* winograd_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int m, int p0, int p1,
                              int up_shift, const WinogradStore& store);
void winograd_output_op(ggml_tensor* dst, int ith, int nth, void* userdata);
void winograd_band_output_op(ggml_tensor* dst, int ith, int nth, void* userdata);
// A convolution in bands (its last band's node) made again with other store steps: every band's
// output node takes them.
ggml_tensor* winograd_rebuild(ggml_context* ctx, ggml_tensor* node, const WinogradStore& store);
// The Winograd tile side m (0: direct) keeps where the BF16 product the calling thread builds with
// (tavrin_cpu_conv_build_product) asks for the direct form: 0 then.
int winograd_build_form(int m);
// The Winograd 3-D convolution (ggml-tavrin-cpu-conv-winograd.cpp, ggml_tavrin_cpu_conv_3d): the tile
// side for x [W, H, IC, T] and t_out output frames (0: none fits); its nodes; the output node of its
// bands (the whole convolution's output node is winograd_output_op); a banded one made again.
int winograd3d_fits(const ggml_tensor* x, const ggml_tensor* w, int t_out, int p);
ggml_tensor* winograd_conv_3d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int m, int kt, int pt0,
                              int pt1, bool replicate, int p, bool reflect, const WinogradStore& store);
void winograd3d_band_output_op(ggml_tensor* dst, int ith, int nth, void* userdata);
ggml_tensor* winograd3d_rebuild(ggml_context* ctx, ggml_tensor* node, const WinogradStore& store);

}  // namespace tavrin_gemm
