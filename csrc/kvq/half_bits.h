// IEEE half precision as raw 16-bit patterns, the same on the host and the GPU.
//
// Device code uses the hardware conversions; host code (g++) uses the portable
// bit manipulation below, which reproduces __float2half_rn bit for bit:
// round to nearest with ties to even, overflow to infinity, gradual underflow
// into half subnormals, and every NaN becoming the canonical 0x7FFF.
#pragma once

#include <cstdint>
#include <cstring>

#include "kvq/layout.h"

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#endif

namespace norax {
namespace half_bits {

#if !defined(__CUDA_ARCH__)
inline uint32_t float_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  return x;
}
inline float bits_float(uint32_t x) {
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

// Adds one unit to `bits` when the discarded `rest` (out of `half_unit` * 2)
// lies above the midpoint, or on it while `bits` is odd.
inline uint32_t round_nearest_even(uint32_t bits, uint32_t rest, uint32_t half_unit) {
  return (rest > half_unit || (rest == half_unit && (bits & 1u))) ? bits + 1u : bits;
}

inline uint16_t host_from_float(float f) {
  const uint32_t x = float_bits(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t mag = x & 0x7FFFFFFFu;
  if (mag > 0x7F800000u) return 0x7FFFu;                 // NaN
  if (mag >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // >= 65520
  if (mag >= 0x38800000u) {                              // half normal range
    // Re-bias the exponent (127 -> 15); a carry out of the mantissa moves
    // into the exponent, which is the correct result.
    const uint32_t rebased = mag - 0x38000000u;
    const uint32_t rounded = round_nearest_even(rebased >> 13, rebased & 0x1FFFu, 0x1000u);
    return static_cast<uint16_t>(sign | rounded);
  }
  if (mag <= 0x33000000u) return static_cast<uint16_t>(sign);  // <= 2^-25 (a tie goes to 0)
  // Half subnormal: units of 2^-24.  The float is mantissa * 2^(exp - 150),
  // so the unit count is mantissa >> (126 - exp), 14 to 24 bits of shift.
  const uint32_t exponent = mag >> 23;
  const uint32_t mantissa = (mag & 0x7FFFFFu) | 0x800000u;
  const uint32_t shift = 126u - exponent;
  const uint32_t units = mantissa >> shift;
  const uint32_t rest = mantissa & ((1u << shift) - 1u);
  return static_cast<uint16_t>(sign | round_nearest_even(units, rest, 1u << (shift - 1u)));
}

inline float host_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  if (exponent == 0x1Fu) return bits_float(sign | 0x7F800000u | (mantissa << 13));
  if (exponent == 0) {
    // Subnormal (or zero): mantissa units of 2^-24, exact in float.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return sign ? -magnitude : magnitude;
  }
  return bits_float(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}
#endif

// float -> half pattern, round to nearest even.
NORAX_HD uint16_t from_float(float f) {
#if defined(__CUDA_ARCH__)
  return __half_as_ushort(__float2half_rn(f));
#else
  return host_from_float(f);
#endif
}

// half pattern -> float (exact).
NORAX_HD float to_float(uint16_t h) {
#if defined(__CUDA_ARCH__)
  return __half2float(__ushort_as_half(h));
#else
  return host_to_float(h);
#endif
}

}  // namespace half_bits
}  // namespace norax
