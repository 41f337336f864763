// Per-element math of the per-row KVQ packing: 4-bit codes with one float32
// step per row and a 2-bit error term with its own float32 step per row,
// every row starting on a fresh byte.
//
// Torch-free and __host__ __device__: the ATen extension's fused CPU loop, the
// host build of libkvq_quant and its CUDA kernel all compose these helpers, so
// the host tests check the very arithmetic the GPU runs.  Row r of the packed
// buffers holds int4_row_bytes(cols) and error_row_bytes(cols) bytes; slots
// past the end of a row are 0 (not the code of a zero value).
#pragma once

#include "kvq/layout.h"

namespace norax {
namespace kvq {
namespace rowpack {

NORAX_HD int64_t int4_row_bytes(int64_t cols) { return (cols + 1) / 2; }
NORAX_HD int64_t error_row_bytes(int64_t cols) { return (cols + 3) / 4; }

// Running maximum of |v| that turns NaN as soon as one NaN is seen, so the
// result does not depend on the order of the reduction (a GPU block reduces
// in a different order than a CPU loop) and matches torch.amax.
NORAX_HD float nan_max(float acc, float v) {
  return (v > acc || v != v) ? v : acc;
}
NORAX_HD float abs_max_step(float acc, float v) { return nan_max(acc, fabsf(v)); }

// Row steps: the largest magnitude over the largest code, plus a floor that
// keeps an all-zero row from dividing by zero.  Divisions stay divisions
// (x / 1.0f is exact) so every path rounds alike.
NORAX_HD float int4_step(float row_abs_max) {
  return row_abs_max / static_cast<float>(kInt4Max) + 1e-10f;
}
NORAX_HD float error_step(float residual_abs_max) {
  return residual_abs_max / 1.0f + 1e-10f;
}

// q in -7..7; NaN (a NaN weight, or a row whose step is NaN or inf) codes as 0.
NORAX_HD int int4_value(float w, float s) { return round_clamp(w / s, kInt4Max); }

// What the 4-bit stage misses; two roundings, never a fused multiply-add.
NORAX_HD float residual(float w, float s) {
  return w - static_cast<float>(int4_value(w, s)) * s;
}

NORAX_HD int error_value(float w, float s, float t) {
  return round_clamp(residual(w, s) / t, 1);
}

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
      byte |= (error_value(row[c], s, t) + kField2Offset) << field2_shift(pos);
    }
  }
  return static_cast<uint8_t>(byte);
}

// One whole row in sequence: the reference composition of the helpers above
// (the CUDA kernel spreads the same steps over a thread block).
NORAX_HD void pack_row(const float* row, int64_t cols, uint8_t* int4_out, float* s_out,
                       uint8_t* error_out, float* t_out) {
  float m = 0.0f;
  for (int64_t c = 0; c < cols; ++c) m = abs_max_step(m, row[c]);
  const float s = int4_step(m);
  for (int64_t k = 0; k < int4_row_bytes(cols); ++k) int4_out[k] = int4_byte(row, cols, k, s);
  float em = 0.0f;
  for (int64_t c = 0; c < cols; ++c) em = abs_max_step(em, residual(row[c], s));
  const float t = error_step(em);
  for (int64_t k = 0; k < error_row_bytes(cols); ++k) error_out[k] = error_byte(row, cols, k, s, t);
  *s_out = s;
  *t_out = t;
}

}  // namespace rowpack
}  // namespace kvq
}  // namespace norax
