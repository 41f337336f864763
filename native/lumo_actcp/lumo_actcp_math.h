// Per-value math of the activation store: int8 codes with one float32 scale
// per block of values, and the return codes of the library.
//
// Torch-free and __host__ __device__: the CUDA kernels and the host build run
// these same functions, so the host tests check what the GPU computes.
//   scale  = max|x| / 127 over the block (a float32 division)
//   code   = x / scale rounded half to even, clamped to [-127, 127]
//   value  = code * scale
// A block whose largest magnitude is 0 has scale 0 and codes 0.
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__CUDACC__)
#define LUMO_ACTCP_HD __host__ __device__ __forceinline__
#else
#define LUMO_ACTCP_HD inline
#endif

namespace lumo_actcp {

// Return codes of the data calls: 0 is success, every failure is negative.
enum Status : int {
  kOk = 0,
  kNullHandle = -1,
  kBadSlot = -2,         // slot outside [0, max_slots)
  kBadCount = -3,        // n < 0, or n > max_n on store
  kNullPointer = -4,     // a null data or output pointer with n > 0
  kNotFinite = -5,       // NaN or +-inf among the values to store
  kEmptySlot = -6,       // restore of n > 0 values from a slot never stored
  kNotDeviceMemory = -7, // CUDA build: a pointer that is not memory of the handle's device
  kDeviceError = -8,     // CUDA build: a runtime call failed
};

constexpr int kCodeMax = 127;

LUMO_ACTCP_HD int64_t blocks_for(int64_t n, int64_t block_size) {
  return (n + block_size - 1) / block_size;
}

LUMO_ACTCP_HD bool is_finite(float x) {
  return x - x == 0.0f;  // NaN for NaN and +-inf, 0 otherwise
}

LUMO_ACTCP_HD float block_scale(const float* x, int64_t len) {
  float amax = 0.0f;
  for (int64_t i = 0; i < len; ++i) amax = fmaxf(amax, fabsf(x[i]));
  return amax / static_cast<float>(kCodeMax);
}

LUMO_ACTCP_HD int8_t encode(float x, float scale) {
  if (scale == 0.0f) return 0;  // an all-zero block (or one below the smallest scale)
  float q = rintf(x / scale);
  q = fminf(fmaxf(q, -static_cast<float>(kCodeMax)), static_cast<float>(kCodeMax));
  return static_cast<int8_t>(q);
}

LUMO_ACTCP_HD float decode(int8_t code, float scale) {
  return static_cast<float>(code) * scale;
}

// Sums of |x| and |x - x^| over one block, in double: the store's relative
// error is their ratio over all blocks.
struct ErrorSums {
  double abs_error = 0.0;
  double abs_value = 0.0;
};

// Codes one block of finite values into `codes` and `*scale`.
LUMO_ACTCP_HD ErrorSums encode_block(const float* x, int64_t len, int8_t* codes, float* scale) {
  const float s = block_scale(x, len);
  *scale = s;
  ErrorSums sums;
  for (int64_t i = 0; i < len; ++i) {
    codes[i] = encode(x[i], s);
    sums.abs_error += fabs(static_cast<double>(x[i]) - static_cast<double>(decode(codes[i], s)));
    sums.abs_value += fabs(static_cast<double>(x[i]));
  }
  return sums;
}

// mean|x - x^| / mean|x|; 0 where nothing (or only zeros) was stored.
LUMO_ACTCP_HD float relative_error(double abs_error, double abs_value) {
  return abs_value > 0.0 ? static_cast<float>(abs_error / abs_value) : 0.0f;
}

}  // namespace lumo_actcp
