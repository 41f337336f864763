// Per-value arithmetic and per-thread work of the fused update kernels.
//
// The CUDA kernels in torva_kernel.cu and the host reference used by the
// tests (built with g++ -ffp-contract=off) run exactly these functions, so a
// host test of them checks what the GPU computes.  Every fused multiply-add
// is explicit and every other operation is rounded on its own; division and
// square root are the correctly rounded ones on both sides.
//
// Half-precision buffers are passed as raw 16-bit patterns; the kernels
// reinterpret their __half pointers.
#pragma once

#include <cmath>
#include <cstdint>

#include "half_bits.h"
#include "kvq/layout.h"

namespace norax {
namespace torva {

constexpr int kBlockThreads = 256;  // every launch: 1-D blocks of this size
constexpr int kValuesPerThread = 4; // update: two 4-bit bytes, one 2-bit byte
constexpr int kGroupSize = 64;      // gradient values per scale
constexpr int kSignBytesPerGroup = kGroupSize / 8;
constexpr float kAgreeFactor = 1.1f;
constexpr float kDisagreeFactor = 0.9f;
constexpr float kVarianceDecay = 0.999f;
// 1 - 0.999 rounded to single precision (0.00099998713...), not 0.001.
constexpr float kVarianceGain = 1.0f - kVarianceDecay;
constexpr float kVarianceEps = 1e-8f;
constexpr float kErrorScaleEps = 1e-10f;

// ---- correctly rounded single-precision operations -----------------------
NORAX_HD float fma_rn(float a, float b, float c) {
#if defined(__CUDA_ARCH__)
  return __fmaf_rn(a, b, c);
#else
  return std::fmaf(a, b, c);
#endif
}
NORAX_HD float div_rn(float a, float b) {
#if defined(__CUDA_ARCH__)
  return __fdiv_rn(a, b);
#else
  return a / b;
#endif
}
NORAX_HD float sqrt_rn(float a) {
#if defined(__CUDA_ARCH__)
  return __fsqrt_rn(a);
#else
  return std::sqrt(a);
#endif
}
NORAX_HD float rcp_rn(float a) {
#if defined(__CUDA_ARCH__)
  return __frcp_rn(a);
#else
  return 1.0f / a;
#endif
}

// ---- sizes (64-bit, so no product or sum of 32-bit sizes overflows) ------
NORAX_HD int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }
NORAX_HD int64_t update_thread_count(int64_t n) { return ceil_div(n, kValuesPerThread); }
NORAX_HD int64_t sign_byte_count(int64_t n) { return ceil_div(n, 8); }
NORAX_HD int64_t group_count(int64_t n) { return ceil_div(n, kGroupSize); }
NORAX_HD int64_t block_count(int64_t threads) { return ceil_div(threads, kBlockThreads); }

// Negative rows or cols are refused: two of them multiply into a positive
// count whose rows lie outside every buffer.
NORAX_HD bool update_sizes_valid(int rows, int cols) { return rows >= 0 && cols >= 0; }

// The update saves its gradient signs as the next step's history only when
// asked to and given somewhere to put them.
NORAX_HD bool copies_signs(int track_signs, const uint8_t* prev_signs) {
  return track_signs != 0 && prev_signs != nullptr;
}

// Round half away from zero and clamp into [-lim, lim].  NaN codes as 0:
// an integer cast of NaN is undefined.
NORAX_HD int round_away_clamp(float v, int lim) {
  if (!(v == v)) return 0;
  const float bound = static_cast<float>(lim);
  return static_cast<int>(fminf(fmaxf(roundf(v), -bound), bound));
}

// Arguments of one update call, shared by the four values of a thread.
struct UpdateStep {
  uint8_t* weight_int4;
  const uint16_t* weight_scale;
  uint8_t* error_packed;
  const uint16_t* error_scale;
  const uint16_t* grad_scales;
  const uint8_t* grad_signs;
  const uint8_t* prev_signs;  // null: no sign-agreement scaling
  float* variance;            // null: no variance step
  int64_t n;
  int cols;
  float lr;
};

NORAX_HD UpdateStep make_update_step(uint8_t* weight_int4, const uint16_t* weight_scale,
                                     uint8_t* error_packed, const uint16_t* error_scale,
                                     const uint16_t* grad_scales, const uint8_t* grad_signs,
                                     const uint8_t* prev_signs, float* variance, int rows, int cols,
                                     float lr, int variance_tracking, int track_signs,
                                     int history_steps) {
  // Without a previous-signs buffer there is no history to agree with, so
  // the sign-agreement path stays off rather than reading a null pointer.
  const bool agreement = track_signs != 0 && history_steps > 0 && prev_signs != nullptr;
  const bool variance_step = variance_tracking != 0 && variance != nullptr;
  return UpdateStep{weight_int4, weight_scale, error_packed, error_scale,
                    grad_scales, grad_signs, agreement ? prev_signs : nullptr,
                    variance_step ? variance : nullptr,
                    static_cast<int64_t>(rows) * cols, cols, lr};
}

// New stored codes (4-bit q + 8, 2-bit e + 2) of one value.
struct ValueCodes {
  int int4;
  int field2;
};

// The 4-bit code of the updated weight against its fixed row scale.  A row
// whose scale is zero rebuilds every 4-bit code as zero whatever it holds,
// and its quotients are infinite or NaN: such values code as 0.
NORAX_HD int weight_code(float updated, float weight_scale) {
  if (weight_scale == 0.0f) return 0;
  return round_away_clamp(div_rn(updated, weight_scale), kvq::kInt4Max);
}

// Value i, which lies in `row`.
NORAX_HD ValueCodes update_value(const UpdateStep& s, int64_t i, int64_t row, int int4_code,
                                 int field2_code) {
  if (i >= s.n) return ValueCodes{kvq::kInt4Offset, kvq::kField2Offset};  // padding
  const float sw = half_bits::to_float(s.weight_scale[row]);
  const float se = half_bits::to_float(s.error_scale[row]);
  const float q = static_cast<float>(int4_code - kvq::kInt4Offset);
  const float e = static_cast<float>(field2_code - kvq::kField2Offset);
  const float w = fma_rn(sw, q, se * e);

  const int sign = kvq::grad_sign_at(s.grad_signs[i / 8], static_cast<int>(i % 8));
  const float magnitude = half_bits::to_float(s.grad_scales[i / kGroupSize]);
  float g = sign ? magnitude : -magnitude;
  if (s.prev_signs != nullptr) {
    const int prev = kvq::grad_sign_at(s.prev_signs[i / 8], static_cast<int>(i % 8));
    g = g * (prev == sign ? kAgreeFactor : kDisagreeFactor);
  }
  if (s.variance != nullptr) {
    const float v = fma_rn(g * g, kVarianceGain, kVarianceDecay * s.variance[i]);
    s.variance[i] = v;
    g = g * rcp_rn(sqrt_rn(v) + kVarianceEps);
  }
  const float updated = fma_rn(-g, s.lr, w);

  const int q_new = weight_code(updated, sw);
  const float residual = fma_rn(-sw, static_cast<float>(q_new), updated);
  const int e_new = round_away_clamp(div_rn(residual, se + kErrorScaleEps), 1);
  return ValueCodes{q_new + kvq::kInt4Offset, e_new + kvq::kField2Offset};
}

// Row of value i and its column, stepped along a thread's four values with
// one division per thread instead of one per value.
struct RowCursor {
  int64_t row;
  int64_t col;
  NORAX_HD int64_t next(int64_t cols) {
    const int64_t current = row;
    if (++col == cols) {
      col = 0;
      ++row;
    }
    return current;
  }
};

// Thread t of the update: values 4t..4t+3, bytes 2t and 2t+1 of the 4-bit
// codes and byte t of the error codes, which no other thread touches.
NORAX_HD void update_thread(const UpdateStep& s, int64_t t) {
  const int64_t first = t * kValuesPerThread;
  const bool has_second_byte = 2 * t + 1 < (s.n + 1) / 2;
  const uint8_t w0 = s.weight_int4[2 * t];
  const uint8_t w1 = has_second_byte ? s.weight_int4[2 * t + 1] : 0;
  const uint8_t eb = s.error_packed[t];
  const int64_t first_row = first / s.cols;
  RowCursor at{first_row, first - first_row * s.cols};
  const ValueCodes c0 =
      update_value(s, first + 0, at.next(s.cols), kvq::nibble_at(w0, 0), kvq::field2_at(eb, 0));
  const ValueCodes c1 =
      update_value(s, first + 1, at.next(s.cols), kvq::nibble_at(w0, 1), kvq::field2_at(eb, 1));
  const ValueCodes c2 =
      update_value(s, first + 2, at.next(s.cols), kvq::nibble_at(w1, 0), kvq::field2_at(eb, 2));
  const ValueCodes c3 =
      update_value(s, first + 3, at.next(s.cols), kvq::nibble_at(w1, 1), kvq::field2_at(eb, 3));
  s.weight_int4[2 * t] = kvq::pack_nibbles(c0.int4, c1.int4);
  if (has_second_byte) s.weight_int4[2 * t + 1] = kvq::pack_nibbles(c2.int4, c3.int4);
  s.error_packed[t] = kvq::pack_fields2(c0.field2, c1.field2, c2.field2, c3.field2);
}

// Thread g of the compression: the 64 positions of group g.  Magnitudes are
// summed one at a time in increasing position order; positions at or beyond
// n add nothing and get sign bit 0, yet the divisor stays 64.
NORAX_HD void grad_compress_thread(const float* grad, uint16_t* scales, uint8_t* signs, int64_t n,
                                   int64_t g) {
  const int64_t first = g * kGroupSize;
  float sum = 0.0f;
  for (int j = 0; j < kSignBytesPerGroup; ++j) {
    int byte = 0;
    for (int k = 0; k < 8; ++k) {
      const int64_t p = first + 8 * j + k;
      if (p < n) {
        const float v = grad[p];
        sum = sum + fabsf(v);
        byte |= kvq::grad_sign_bit(v) << k;
      }
    }
    signs[g * kSignBytesPerGroup + j] = static_cast<uint8_t>(byte);
  }
  scales[g] = half_bits::from_float(sum * (1.0f / kGroupSize));
}

}  // namespace torva
}  // namespace norax
