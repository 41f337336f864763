// CPU kernels of the quantized layers' hot loops, one table per instruction
// set, chosen at run time.
//
// Torch-free: the kernels take raw pointers and never allocate, so the same
// source is compiled once per instruction set (qkernels_isa.cpp with
// -mavx2 or -mavx512*) next to the scalar reference (qkernels_ref.cpp, the
// baseline build).  The vector variants use the reference for the elements
// before the first byte boundary of a row and after the last whole vector.
//
// Decoding is bit-identical in every variant: each element is
// float(code - 8) * s + float(error value) * t in float32, no FMA, then
// converted once to the output type (round to nearest even; NaN as the
// reference converts it).  The products (dot_rows, axpy_rows) may use FMA
// and their own summation order.
#pragma once

#include <cstdint>
#include <type_traits>

namespace norax {
namespace kvq {
namespace cpu {

// A flat-layout weight seen by the kernels: 4-bit codes, optional error
// codes of `bits` bits, per-row float32 scales (or one for all rows).
struct CodeView {
  const uint8_t* w4 = nullptr;
  const uint8_t* err = nullptr;  // null when bits == 0
  int bits = 0;
  const float* s4 = nullptr;
  const float* s2 = nullptr;
  bool s4_one = false;
  bool s2_one = false;
  int64_t cols = 0;
};

static inline float row_scale4(const CodeView& v, int64_t row) {
  return v.s4[v.s4_one ? 0 : row];
}
static inline float row_scale2(const CodeView& v, int64_t row) {
  return v.bits == 0 ? 0.0f : v.s2[v.s2_one ? 0 : row];
}

// Calls f(std::integral_constant<int, BITS>) for an error width of 0 (no
// error term), 1, 2, 4 or 8 bits.
template <typename F>
static inline void with_error_bits(int bits, F&& f) {
  switch (bits) {
    case 0: f(std::integral_constant<int, 0>{}); break;
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    default: f(std::integral_constant<int, 8>{}); break;
  }
}

constexpr int64_t kDecodeDotRows = 4;

// Column order of the ordered kernels.  A variant with a block of B columns
// (B / 8 vector lanes) decodes a block from whole code bytes without byte
// shuffles when its vector j holds, in lane k, column 8k + j of the block.
// So in a row of cols columns (cols a multiple of 8) the first cols - cols % B
// columns are taken block by block, column 8k + j of a block going to
// position j * (B / 8) + k; the last cols % B keep their places.  A product
// of such rows with activations ordered the same way is the product of the
// rows, summed in another order.  B is a power of two (8 times the lanes);
// `whole` is cols - cols % B.
inline int64_t ordered_column(int64_t c, int64_t whole, int64_t block) {
  if (c >= whole) return c;
  const int64_t m = c & (block - 1);
  return c - m + (m & 7) * (block >> 3) + (m >> 3);
}

// The full-rule update's sign pass and conditioning in place, per element:
// x = g * clip_by; sign = x >= 0; with `last`, x *= boost where the sign
// repeats last, brake elsewhere; g = x * credit; then with `buf`, g = g +
// buf * coef and buf_out = g (buf_out and buf never overlap); with `var`,
// var_out = var * beta + raw^2 * rest (raw: g before momentum) and
// g *= 1 / (sqrt(var_out) + eps).  A null pointer switches its stage off.
struct SignConditionArgs {
  float* g = nullptr;
  int8_t* signs = nullptr;
  const int8_t* last = nullptr;
  const float* buf = nullptr;
  float* buf_out = nullptr;
  const float* var = nullptr;
  float* var_out = nullptr;
  float clip_by = 1, boost = 1, brake = 1, credit = 1, coef = 0, beta = 0, rest = 0, eps = 0;
  bool mean = false;  // sum |g| afterwards
};

// Lazy error feedback over n elements in place: the residual w - act
// (float32, widened) through the four limbs' two-sums, limbs 1-3 written
// back only where a block of 8 changed.  With `out`, also out = act +
// float(((l0 + l1) + l2) + l3) * decay of the new limbs, which with
// `keep_limbs` are not written back at all.  Without `out`
// and `every_limb`, a block whose residuals limb 0 takes exactly (and stays
// finite) neither reads nor writes limbs 1-3: exact for limbs that only ever
// added finite values from zero (where limb 0 is finite, limbs 1-3 are
// finite and none is -0.0).
struct LazyTileArgs {
  double *l0 = nullptr, *l1 = nullptr, *l2 = nullptr, *l3 = nullptr;
  const float* w = nullptr;
  const float* act = nullptr;
  int64_t n = 0;
  bool every_limb = false;
  float* out = nullptr;
  float decay = 0;
  bool keep_limbs = false;
};

// The magnitude prescale (against twice the mean |g|, when `prescale`) and
// the step w = w * decay (when `decayed`) - g * lr, in place.
struct StreamStepArgs {
  float* w = nullptr;
  float* g = nullptr;
  bool prescale = false, decayed = false;
  float twice_mean = 0, prescale_min = 0, prescale_range = 0, decay = 1, lr = 0;
};

struct Kernels {
  const char* name;
  // Elements [c0, c1) of row `row`, outliers not applied.
  void (*decode_f32)(const CodeView& v, int64_t row, int64_t c0, int64_t c1, float* out);
  // Elements col[0 .. n) of row `row`, one by one, outliers not applied.
  void (*decode_at)(const CodeView& v, int64_t row, const int32_t* col, int64_t n, float* out);
  void (*decode_f16)(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out);
  void (*decode_bf16)(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out);
  // In place: each value rounded to float16 / bfloat16 and widened again.
  void (*round_f16)(float* v, int64_t n);
  void (*round_bf16)(float* v, int64_t n);
  // out[b * out_stride] = sum_k w[k] * x[b * ldx + k] for b < nb.
  void (*dot_rows)(const float* w, const float* x, int64_t ldx, int64_t nb, int64_t n,
                   float* out, int64_t out_stride);
  // y[b * ldy + k] += coef[b * coef_stride] * w[k] for b < nb, k < n.
  void (*axpy_rows)(const float* w, const float* coef, int64_t coef_stride, int64_t nb,
                    int64_t n, float* y, int64_t ldy);
  // out[b * out_stride] = sum_k w[k] * x[b * ldx + k] for b < nb <= kDecodeDotRows,
  // w being row `row` decoded (outliers not applied) and, for `round` 1 or 2,
  // rounded through float16 or bfloat16: the product without a row buffer.
  void (*decode_dot)(const CodeView& v, int64_t row, int round, const float* x, int64_t ldx,
                     int64_t nb, float* out, int64_t out_stride);
  // The block of the ordered kernels (see ordered_column); 0 in variants
  // without them.  They take rows whose cols is a multiple of 8, with error
  // codes of at most 4 bits.
  int64_t order_block;
  // The whole row `row`, decoded in the ordered column order (outliers not
  // applied).
  void (*decode_ordered_f32)(const CodeView& v, int64_t row, float* out);
  void (*decode_ordered_f16)(const CodeView& v, int64_t row, uint16_t* out);
  void (*decode_ordered_bf16)(const CodeView& v, int64_t row, uint16_t* out);
  // decode_dot with each row of x in the ordered column order.
  void (*decode_dot_ordered)(const CodeView& v, int64_t row, int round, const float* x,
                             int64_t ldx, int64_t nb, float* out, int64_t out_stride);
  // out[b * out_stride] += sum_i (value[i] - decoded[i]) * x[b * ldx + col[i]]
  // for b < nb, value and decoded first rounded through float16 / bfloat16
  // for `round` 1 / 2: what a row's outliers add to decode_dot's sums.
  void (*outlier_dot)(const int32_t* col, const float* value, const float* decoded, int64_t n,
                      int round, const float* x, int64_t ldx, int64_t nb, float* out,
                      int64_t out_stride);
  // Compressed-gradient groups of x (ngroups * group_size values, group_size
  // a multiple of 8): float16 bits of each group's mean |x| and the sign
  // bytes (bit i of byte j set where x[8j + i] >= 0).  The magnitudes are
  // summed in float64 into eight accumulators, value k into k % 8, which are
  // then added pairwise: every variant gives the same mean.
  void (*grad_encode_groups)(const float* x, int64_t ngroups, int64_t group_size,
                             uint16_t* scale_bits, uint8_t* signs);
  // The inverse for whole groups: out[i] = (scale[i / group_size] * 1.25) *
  // (+1 where sign bit i is set, else -1), float32 products as written.
  void (*grad_decode_groups)(const float* scales, const uint8_t* signs, int64_t ngroups,
                             int64_t group_size, float* out);
  // Quantizer codes of x[0, n) against a step s != 0: each value clamped
  // into [lo, hi] (max, then min), divided by s, clamped to [-lim, lim] and
  // rounded half to even; where err is not null, err[k] = clamped - code * s
  // (float32, no FMA).  Every variant gives the reference's bits.
  void (*code_f32)(const float* x, int64_t n, float s, int lim, float lo, float hi, int8_t* q,
                   float* err);
  // The plain streaming step of flat elements [e0, e0 + n), w[0] being
  // element e0: w = (decayed ? w * decay : w) - g * lr, where g * lr is
  // +step[e / group_size - e0 / group_size] where sign bit e (bit e % 8 of
  // signs[e / 8]) is set and -step[...] where it is clear (the compressed gradient's value
  // times lr: negating is exact, so +-(c * lr) is (+-c) * lr).  float32, no
  // FMA.  Returns whether every new w is finite.
  bool (*grad_step)(float* w, int64_t e0, int64_t n, const uint8_t* signs, const float* step,
                    int64_t group_size, float decay, bool decayed);
  // SignConditionArgs over elements [a, b); returns how many signs repeat
  // `last` and, with `mean`, adds |g| of value i into lanes[(i - a) % 8].
  int64_t (*sign_condition)(const SignConditionArgs& p, int64_t a, int64_t b, double* lanes);
  // StreamStepArgs over elements [a, b).
  void (*stream_step)(const StreamStepArgs& p, int64_t a, int64_t b);
  void (*lazy_tile)(const LazyTileArgs& p);
  // The quantizer's first-pass statistics of one row of n > 0 values:
  // false when a value is not finite; else the sum (value k into lane
  // k % 8, the values past the last whole eight into lane 0, the lanes
  // added pairwise), the squared deviations about sum / n in the same
  // lanes, the minimum and the maximum (lane-wise, then over the lanes in
  // order).  Sums in float64.
  bool (*row_moments)(const float* v, int64_t n, double* sum, double* m2, float* lo, float* hi);
};

// The factor between a group's stored mean magnitude and its decoded values.
constexpr float kGradDecodeCorrection = 1.25f;

// The fixed combination of the eight accumulators of grad_encode_groups.
static inline double sum_of_eight(const double* a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

const Kernels& kernels_ref();
const Kernels& kernels_avx2();
const Kernels& kernels_avx512();

// The variant in use: the widest the CPU runs that PyTorch's own kernels
// would also pick (so ATEN_CPU_CAPABILITY lowers it), unless forced.
const Kernels& kernels();
// Forces the variant named "default", "avx2" or "avx512"; an empty name
// goes back to the automatic choice.  Returns false, changing nothing, for
// an unknown name or one this CPU cannot run.
bool force_kernels(const char* name);

// Scalar conversions of the reference (the vector variants use them for the
// rare NaN lanes and for row edges).
uint16_t ref_half_bits(float v);
uint16_t ref_bfloat16_bits(float v);

}  // namespace cpu
}  // namespace kvq
}  // namespace norax
