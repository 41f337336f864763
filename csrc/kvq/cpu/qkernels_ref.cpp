// Scalar reference of the quantized-layer kernels: the baseline variant on
// CPUs without AVX2, and the edge handler of the vector variants.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvq/cpu/qkernels.h"
#include "kvq/cpu/stream_loops.h"
#include "kvq/layout.h"

namespace norax {
namespace kvq {
namespace cpu {

// Rounds through c10::Half and returns its raw 16-bit pattern; the bfloat16 form below does the
// same through c10::BFloat16.
uint16_t ref_half_bits(float v) { return c10::Half(v).x; }
uint16_t ref_bfloat16_bits(float v) { return c10::BFloat16(v).x; }

namespace {

// Element i of a row-major code buffer: the 4-bit code sits two per byte (i >> 1 picks the byte, i
// & 1 the nibble), is shifted by kInt4Offset and scaled by s. A nonzero BITS adds an error code of
// that width, 8 / BITS per byte, scaled by t. For example, with BITS 2, element 9 reads error byte
// 2, slot 1.
template <int BITS>
inline float decode_one(const uint8_t* w4, const uint8_t* err, int64_t i, float s, float t) {
  float v = static_cast<float>(nibble_at(w4[i >> 1], static_cast<int>(i & 1)) - kInt4Offset) * s;
  if constexpr (BITS != 0) {
    constexpr int per = 8 / BITS;
    v = v + static_cast<float>(flat_value(err[i / per], static_cast<int>(i % per), BITS)) * t;
  }
  return v;
}

// Output policies: each gives the stored element type and its conversion from float, so
// decode_span serves float32, half and bfloat16 alike.
struct ToF32 {
  using out_t = float;
  static float put(float v) { return v; }
};
struct ToF16 {
  using out_t = uint16_t;
  static uint16_t put(float v) { return ref_half_bits(v); }
};
struct ToBF16 {
  using out_t = uint16_t;
  static uint16_t put(float v) { return ref_bfloat16_bits(v); }
};

// Writes columns [c0, c1) of one row to out[0 .. c1 - c0), reading both row scales once. Rows are
// taken as contiguous, each v.cols elements long.
template <int BITS, typename To>
void decode_span(const CodeView& v, int64_t row, int64_t c0, int64_t c1,
                 typename To::out_t* out) {
  const float s = row_scale4(v, row);
  const float t = row_scale2(v, row);
  const int64_t base = row * v.cols;
  for (int64_t c = c0; c < c1; ++c) {
    out[c - c0] = To::put(decode_one<BITS>(v.w4, v.err, base + c, s, t));
  }
}

template <typename To>
void decode_any(const CodeView& v, int64_t row, int64_t c0, int64_t c1,
                typename To::out_t* out) {
  // with_error_bits turns the runtime bit count into a compile-time constant, so the error term of
  // decode_one is kept or dropped per instantiation.
  with_error_bits(v.bits, [&](auto bits_c) {
    decode_span<decltype(bits_c)::value, To>(v, row, c0, c1, out);
  });
}

void decode_f32(const CodeView& v, int64_t row, int64_t c0, int64_t c1, float* out) {
  decode_any<ToF32>(v, row, c0, c1, out);
}
// Gathers n columns of one row in any order; each col[i] is counted from the start of the row.
void decode_at(const CodeView& v, int64_t row, const int32_t* col, int64_t n, float* out) {
  with_error_bits(v.bits, [&](auto bits_c) {
    constexpr int BITS = decltype(bits_c)::value;
    const float s = row_scale4(v, row);
    const float t = row_scale2(v, row);
    const int64_t base = row * v.cols;
    for (int64_t i = 0; i < n; ++i) out[i] = decode_one<BITS>(v.w4, v.err, base + col[i], s, t);
  });
}
void decode_f16(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
  decode_any<ToF16>(v, row, c0, c1, out);
}
void decode_bf16(const CodeView& v, int64_t row, int64_t c0, int64_t c1, uint16_t* out) {
  decode_any<ToBF16>(v, row, c0, c1, out);
}

// Rounds each value in place to the nearest half and back, so later float arithmetic uses the same
// weights a half-precision buffer would hold.
void round_f16(float* v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(c10::Half(v[i]));
}
void round_bf16(float* v, int64_t n) {
  for (int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(c10::BFloat16(v[i]));
}

// For each of nb input rows, the dot product with w over n elements, stored at out[b *
// out_stride]; the simd reduction allows the sum to be reordered.
void dot_rows(const float* w, const float* x, int64_t ldx, int64_t nb, int64_t n, float* out,
              int64_t out_stride) {
  for (int64_t b = 0; b < nb; ++b) {
    const float* xb = x + b * ldx;
    float acc = 0.0f;
#pragma omp simd reduction(+ : acc)
    for (int64_t k = 0; k < n; ++k) acc += w[k] * xb[k];
    out[b * out_stride] = acc;
  }
}

// Adds coef[b * coef_stride] times w into each of nb rows of y, spaced ldy apart.
void axpy_rows(const float* w, const float* coef, int64_t coef_stride, int64_t nb, int64_t n,
               float* y, int64_t ldy) {
  for (int64_t b = 0; b < nb; ++b) {
    const float a = coef[b * coef_stride];
    float* yb = y + b * ldy;
    for (int64_t k = 0; k < n; ++k) yb[k] += a * w[k];
  }
}

// Decodes the row in spans of 256 floats on the stack and rounds each span when round is 1 (half)
// or 2 (bfloat16). It then accumulates the span's dot product with each of nb input rows spaced
// ldx apart, so nb must not exceed kDecodeDotRows. For example, 600 columns go as spans of 256,
// 256 and 88.
void decode_dot(const CodeView& v, int64_t row, int round, const float* x, int64_t ldx,
                int64_t nb, float* out, int64_t out_stride) {
  constexpr int64_t kSpan = 256;
  float w[kSpan];
  float acc[kDecodeDotRows] = {0, 0, 0, 0};
  for (int64_t c0 = 0; c0 < v.cols; c0 += kSpan) {
    const int64_t n = std::min(kSpan, v.cols - c0);
    decode_f32(v, row, c0, c0 + n, w);
    if (round == 1) round_f16(w, n);
    if (round == 2) round_bf16(w, n);
    for (int64_t b = 0; b < nb; ++b) {
      const float* xb = x + b * ldx + c0;
      for (int64_t k = 0; k < n; ++k) acc[b] += w[k] * xb[k];
    }
  }
  for (int64_t b = 0; b < nb; ++b) out[b * out_stride] = acc[b];
}

// For each input row, adds (value - decoded) * x at each outlier's column. Both weights are first
// rounded the same way as in decode_dot, so a dot product taken over decoded weights becomes one
// over the outlier values.
void outlier_dot(const int32_t* col, const float* value, const float* decoded, int64_t n,
                 int round, const float* x, int64_t ldx, int64_t nb, float* out,
                 int64_t out_stride) {
  for (int64_t b = 0; b < nb; ++b) {
    float acc = 0.0f;
    for (int64_t i = 0; i < n; ++i) {
      float pair[2] = {decoded[i], value[i]};
      if (round == 1) round_f16(pair, 2);
      if (round == 2) round_bf16(pair, 2);
      acc += (pair[1] - pair[0]) * x[b * ldx + col[i]];
    }
    // Accumulates into out rather than overwriting it.
    out[b * out_stride] += acc;
  }
}

// For each group, the mean of |x| stored as half bits, plus one sign bit per element packed eight
// per byte. The absolute values are summed into eight double lanes, one per bit position, and
// combined by sum_of_eight in a fixed order. group_size is divided by 8 without remainder.
void grad_encode_groups(const float* x, int64_t ngroups, int64_t group_size,
                        uint16_t* scale_bits, uint8_t* signs) {
  for (int64_t g = 0; g < ngroups; ++g) {
    double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int64_t byte = 0; byte < group_size / 8; ++byte) {
      const float* v = x + g * group_size + byte * 8;
      int bits = 0;
      for (int b = 0; b < 8; ++b) {
        acc[b] += std::abs(static_cast<double>(v[b]));
        bits |= grad_sign_bit(v[b]) << b;
      }
      signs[g * group_size / 8 + byte] = static_cast<uint8_t>(bits);
    }
    scale_bits[g] =
        ref_half_bits(static_cast<float>(sum_of_eight(acc) / static_cast<double>(group_size)));
  }
}

void grad_decode_groups(const float* scales, const uint8_t* signs, int64_t ngroups,
                        int64_t group_size, float* out) {
  for (int64_t g = 0; g < ngroups; ++g) {
    // Every element of the group decodes to plus or minus this one magnitude.
    const float corrected = scales[g] * kGradDecodeCorrection;
    for (int64_t k = 0; k < group_size; ++k) {
      const int64_t i = g * group_size + k;
      // A negation, not a product by -1: the same for every number, and a
      // NaN scale then decodes with the sign every variant gives it.
      out[i] = grad_sign_at(signs[i / 8], static_cast<int>(i % 8)) ? corrected : -corrected;
    }
  }
}

void code_f32(const float* __restrict x, int64_t n, float s, int lim, float lo, float hi,
              int8_t* __restrict q, float* __restrict err) {
  for (int64_t k = 0; k < n; ++k) {
    // A NaN input fails x > lo and becomes lo.
    float w = x[k] > lo ? x[k] : lo;
    w = w < hi ? w : hi;
    const float r = round_clamp_value(w / s, lim);
    q[k] = static_cast<int8_t>(r);
    if (err) err[k] = w - r * s;
  }
}

// Updates n weights starting at element e0: it applies the optional decay, then subtracts the
// group's step when the sign bit is set and adds it otherwise. step is indexed from the first
// group, g0; for example, with group_size 64 and e0 130, element 200 uses step[1]. Returns false
// if any result is infinite or NaN.
bool grad_step(float* w, int64_t e0, int64_t n, const uint8_t* signs, const float* step,
               int64_t group_size, float decay, bool decayed) {
  const int64_t g0 = e0 / group_size;
  bool finite = true;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t e = e0 + k;
    const float p = step[e / group_size - g0];
    float x = w[k];
    if (decayed) x = x * decay;
    x = x - (grad_sign_at(signs[e >> 3], static_cast<int>(e & 7)) ? p : -p);
    w[k] = x;
    finite = finite && (x - x) == 0.0f;  // inf - inf and NaN - NaN are NaN
  }
  return finite;
}

}  // namespace

// A single table built on the first call. Its entries are positional, so their order must follow
// the fields of Kernels; the 0 and null entries leave those slots empty in this variant.
const Kernels& kernels_ref() {
  static const Kernels k{"default", decode_f32, decode_at, decode_f16, decode_bf16, round_f16,
                         round_bf16, dot_rows, axpy_rows, decode_dot, 0, nullptr, nullptr,
                         nullptr, nullptr, outlier_dot, grad_encode_groups,
                         grad_decode_groups, code_f32, grad_step, sign_condition,
                         stream_step, lazy_tile, row_moments};
  return k;
}

}  // namespace cpu
}  // namespace kvq
}  // namespace norax
