// Bit layouts and per-element code math of the KVQ format.
//
// Header-only and free of torch, so the ATen extension, the native stand-ins
// and the CUDA kernels share one definition of every bit position.  Each
// packed buffer has its own element order:
//   4-bit codes (weights, 4-bit error terms): element 2j in bits 7-4,
//       element 2j+1 in bits 3-0; stored code = q + 8.
//   2-bit error fields: element 4j in bits 7-6 ... element 4j+3 in bits 1-0;
//       stored field = e + 2.
//   1-bit error codes: element 8j+i in bit 7-i; bit 1 exactly where e > 0.
//   8-bit error codes: one int8 per element, e itself.
//   Gradient sign bits: element 8j+i in bit i (least significant first);
//       bit 1 where the value is >= 0 (so -0.0 gives 1 and NaN gives 0).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__CUDACC__)
#define NORAX_HD __host__ __device__ __forceinline__
#else
#define NORAX_HD inline
#endif

namespace norax {
namespace kvq {

constexpr int kInt4Offset = 8;   // stored 4-bit code of the value 0
constexpr int kInt4Max = 7;      // codes are q in -7..7
constexpr int kField2Offset = 2; // stored 2-bit field of the value 0

// Largest error code of a width: 127, 7, 1, 1 for 8, 4, 2, 1 bits.
NORAX_HD int error_max_val(int bits) {
  return bits <= 1 ? 1 : (1 << (bits - 1)) - 1;
}

// Number of bytes that hold n codes of `bits` bits each (8 -> n bytes).
NORAX_HD int64_t packed_bytes(int64_t n, int bits) {
  const int64_t per_byte = 8 / bits;
  return (n + per_byte - 1) / per_byte;
}

// Rounding for loops that must vectorize on baseline x86-64 (no libm
// call, no integer conversion, selects in the exact form of minss/maxss):
// v is clamped to [-lim, lim] first, which gives the same result as clamping
// after rounding because rounding is monotone and lim an integer; adding and
// subtracting 1.5 * 2^23 (2^52 for double) then rounds to an integer in the
// default nearest-even mode, and copysign keeps rint's sign of zero.  The
// caller excludes NaN.
NORAX_HD float rounding_magic(float) { return 12582912.0f; }
NORAX_HD double rounding_magic(double) { return 6755399441055744.0; }
NORAX_HD float with_sign_of(float v, float sign) { return copysignf(v, sign); }
NORAX_HD double with_sign_of(double v, double sign) { return copysign(v, sign); }

template <typename T>
NORAX_HD T round_clamp_value(T v, int lim) {
  const T l = static_cast<T>(lim);
  v = v < l ? v : l;
  v = v > -l ? v : -l;
  const T magic = rounding_magic(v);
  return with_sign_of((v + magic) - magic, v);
}

// ---- error codes -------------------------------------------------------
// A 1-bit error code decodes to +t or -t, so it keeps only the sign: +1
// where e > 0, -1 elsewhere, whatever the step t (a locked step changes only
// what the code is worth).  Wider codes round e / t half to even, clamped to
// the width's range (round_clamp_value).
template <typename T>
NORAX_HD int one_bit_code(T e) {
  return e > T(0) ? 1 : -1;
}

// max |v| over n finite values (0 for none), over eight lanes so that the
// loop vectorizes; the maximum does not depend on the order.
template <typename T>
NORAX_HD T abs_max_finite(const T* v, int64_t n) {
  T lane[8] = {T(0), T(0), T(0), T(0), T(0), T(0), T(0), T(0)};
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int l = 0; l < 8; ++l) lane[l] = std::abs(v[k + l]) > lane[l] ? std::abs(v[k + l]) : lane[l];
  }
  for (; k < n; ++k) lane[0] = std::abs(v[k]) > lane[0] ? std::abs(v[k]) : lane[0];
  for (int l = 1; l < 8; ++l) lane[0] = lane[l] > lane[0] ? lane[l] : lane[0];
  return lane[0];
}

// Sum of |v| over n values in double, over eight lanes.  Divided by the
// count of codes it is the 1-bit error step: for codes c = +-1 with
// c e = |e| the least-squares step sum(c e) / sum(c c) is the mean
// magnitude.  (Wider codes take max |e| / max_val, which no value exceeds.)
template <typename T>
NORAX_HD double abs_sum(const T* v, int64_t n) {
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += static_cast<double>(std::abs(v[k + l]));
  }
  for (; k < n; ++k) lane[0] += static_cast<double>(std::abs(v[k]));
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// ---- 4-bit codes -------------------------------------------------------
NORAX_HD uint8_t pack_nibbles(int first_code, int second_code) {
  return static_cast<uint8_t>(((first_code & 0xF) << 4) | (second_code & 0xF));
}
// Stored code of element `pos` (0 or 1) of a byte.
NORAX_HD int nibble_at(uint8_t byte, int pos) {
  return pos == 0 ? (byte >> 4) : (byte & 0xF);
}

// ---- 2-bit fields ------------------------------------------------------
NORAX_HD int field2_shift(int pos) { return 6 - 2 * pos; }
NORAX_HD int field2_at(uint8_t byte, int pos) {
  return (byte >> field2_shift(pos)) & 0x3;
}
NORAX_HD uint8_t pack_fields2(int f0, int f1, int f2, int f3) {
  return static_cast<uint8_t>(((f0 & 0x3) << field2_shift(0)) | ((f1 & 0x3) << field2_shift(1)) |
                              ((f2 & 0x3) << field2_shift(2)) | ((f3 & 0x3) << field2_shift(3)));
}

// ---- 1-bit error codes -------------------------------------------------
NORAX_HD int bit1_shift(int pos) { return 7 - pos; }
NORAX_HD int bit1_at(uint8_t byte, int pos) { return (byte >> bit1_shift(pos)) & 1; }

// ---- any width of the flat layout ------------------------------------
// Codes per byte of a width (1 for 8-bit codes).
NORAX_HD int codes_per_byte(int bits) { return 8 / bits; }
// Bit shift of code number `pos` within its byte: the first code of a byte
// sits in the most significant position for every width.
NORAX_HD int flat_shift(int pos, int bits) { return 8 - bits * (pos + 1); }
// Stored field of the signed code q: q + 8 (4 bits), q + 2 (2 bits), 1 where
// q > 0 (1 bit), q itself (8 bits).  Padding writes the field of q = 0.
NORAX_HD int flat_field(int q, int bits) {
  switch (bits) {
    case 4: return q + kInt4Offset;
    case 2: return q + kField2Offset;
    case 1: return q > 0 ? 1 : 0;
    default: return q;
  }
}
// Signed value of code number `pos` of a byte (1-bit codes decode to +1/-1).
NORAX_HD int flat_value(uint8_t byte, int pos, int bits) {
  switch (bits) {
    case 4: return nibble_at(byte, pos) - kInt4Offset;
    case 2: return field2_at(byte, pos) - kField2Offset;
    case 1: return 2 * bit1_at(byte, pos) - 1;
    default: return static_cast<int8_t>(byte);
  }
}

// ---- gradient sign bits ------------------------------------------------
NORAX_HD int grad_sign_bit(float v) { return v >= 0.0f ? 1 : 0; }
NORAX_HD int grad_sign_at(uint8_t byte, int pos) { return (byte >> pos) & 1; }

}  // namespace kvq
}  // namespace norax
