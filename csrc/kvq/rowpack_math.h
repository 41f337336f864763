// Per-element math of the per-row KVQ packing: 4-bit codes with one float32
// step per row and a 2-bit error term with its own float32 step per row,
// every row starting on a fresh byte.
//
// Torch-free and __host__ __device__: the ATen extension's fused CPU loop, the
// host build of libkvq_quant and its CUDA kernel all compose these helpers,
// and the kernel's row body (pack_row_strided) is the very function the host
// build runs with one "thread", so the host tests check what the GPU runs.
// Row r of the packed buffers holds int4_row_bytes(cols) and
// error_row_bytes(cols) bytes; slots past the end of a row are 0 (not the
// code of a zero value).
#pragma once

#include <cstring>

#include "kvq/layout.h"

namespace norax {
namespace kvq {
namespace rowpack {

NORAX_HD int64_t int4_row_bytes(int64_t cols) { return (cols + 1) / 2; }
NORAX_HD int64_t error_row_bytes(int64_t cols) { return (cols + 3) / 4; }

// |v| as its bit pattern.  For magnitudes the unsigned order of the bits is
// the order of the values, and every NaN lies above +inf, so an integer
// maximum of these is max |v| that turns NaN as soon as one NaN is seen (as
// torch.amax does): exact, independent of the reduction order, and
// vectorisable.
NORAX_HD uint32_t abs_bits(float v) {
  uint32_t bits;
  memcpy(&bits, &v, sizeof bits);
  return bits & 0x7fffffffu;
}
NORAX_HD float from_bits(uint32_t bits) {
  float v;
  memcpy(&v, &bits, sizeof v);
  return v;
}
NORAX_HD uint32_t max_bits(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Round half to even and clamp into [-lim, lim]; NaN (a NaN weight, or a row
// whose step is NaN or inf) codes as 0.  Clamping first gives the same code
// as rounding first, and keeps |v| so small that adding and subtracting
// 1.5 * 2^23 rounds it to an integer, ties to even, exactly as rintf does:
// no branch, so CPU loops vectorise.
NORAX_HD int code_of(float v, int lim) {
  const float l = static_cast<float>(lim);
  v = v == v ? v : 0.0f;
  v = v > l ? l : v;
  v = v < -l ? -l : v;
  const float round_to_int = 12582912.0f;  // 1.5 * 2^23
  return static_cast<int>((v + round_to_int) - round_to_int);
}

// Row steps: the largest magnitude over the largest code, plus a floor that
// keeps an all-zero row from dividing by zero.  Divisions stay divisions
// (x / 1.0f is exact) so every path rounds alike.
NORAX_HD float int4_step(float row_abs_max) {
  return row_abs_max / static_cast<float>(kInt4Max) + 1e-10f;
}
NORAX_HD float error_step(float residual_abs_max) {
  return residual_abs_max / 1.0f + 1e-10f;
}

NORAX_HD int int4_value(float w, float s) { return code_of(w / s, kInt4Max); }

// What the 4-bit stage misses; two roundings, never a fused multiply-add.
NORAX_HD float residual_of(float w, int q, float s) {
  return w - static_cast<float>(q) * s;
}
NORAX_HD float residual(float w, float s) { return residual_of(w, int4_value(w, s), s); }

NORAX_HD int error_value(float r, float t) { return code_of(r / t, 1); }

// Byte k of a row's 4-bit codes: columns 2k (high nibble) and 2k + 1.
NORAX_HD uint8_t int4_byte(const float* row, int64_t cols, int64_t k, float s) {
  const int64_t c = 2 * k;
  const int hi = int4_value(row[c], s) + kInt4Offset;
  const int lo = c + 1 < cols ? int4_value(row[c + 1], s) + kInt4Offset : 0;
  return pack_nibbles(hi, lo);
}

// Byte k of a row's 2-bit error codes: columns 4k .. 4k + 3, first on top.
NORAX_HD uint8_t error_byte(const float* row, int64_t cols, int64_t k, float s, float t) {
  int byte = 0;
  for (int pos = 0; pos < 4; ++pos) {
    const int64_t c = 4 * k + pos;
    if (c < cols) {
      byte |= (error_value(residual(row[c], s), t) + kField2Offset) << field2_shift(pos);
    }
  }
  return static_cast<uint8_t>(byte);
}

// One row, as thread `tid` of `threads` sees it: each thread takes every
// threads-th column or byte, and `row_max(bits)` combines the threads'
// max_bits partials into the row's (a block reduction on the GPU, the
// identity for a single thread).  Thread 0 writes the two steps.
template <class RowMax>
NORAX_HD void pack_row_strided(const float* row, int64_t cols, uint8_t* int4_out, float* s_out,
                               uint8_t* error_out, float* t_out, int tid, int threads,
                               RowMax row_max) {
  uint32_t m = 0;
  for (int64_t c = tid; c < cols; c += threads) m = max_bits(m, abs_bits(row[c]));
  const float s = int4_step(from_bits(row_max(m)));
  for (int64_t k = tid; k < int4_row_bytes(cols); k += threads) {
    int4_out[k] = int4_byte(row, cols, k, s);
  }
  uint32_t em = 0;
  for (int64_t c = tid; c < cols; c += threads) em = max_bits(em, abs_bits(residual(row[c], s)));
  const float t = error_step(from_bits(row_max(em)));
  for (int64_t k = tid; k < error_row_bytes(cols); k += threads) {
    error_out[k] = error_byte(row, cols, k, s, t);
  }
  if (tid == 0) {
    *s_out = s;
    *t_out = t;
  }
}

}  // namespace rowpack
}  // namespace kvq
}  // namespace norax
