// Host build of the fused update kernels for the tests: each function runs
// the per-thread code of torva_math.h over the whole grid on the CPU, on
// host buffers, with the same launch sequence as the CUDA entry points.
// Half-precision buffers are raw 16-bit patterns.
#include <cstdint>

#include "torva_math.h"

namespace torva = norax::torva;

#define REFERENCE_API extern "C" __attribute__((visibility("default")))

REFERENCE_API void torva_update_reference(uint8_t* weight_int4, const uint16_t* weight_scale,
                                          uint8_t* error_packed, const uint16_t* error_scale,
                                          const uint16_t* grad_scales, const uint8_t* grad_signs,
                                          uint8_t* prev_signs, float* variance, int rows, int cols,
                                          float lr, int variance_tracking, int track_signs,
                                          int history_steps) {
  if (!torva::update_sizes_valid(rows, cols)) return;
  const torva::UpdateStep step = torva::make_update_step(
      weight_int4, weight_scale, error_packed, error_scale, grad_scales, grad_signs, prev_signs,
      variance, rows, cols, lr, variance_tracking, track_signs, history_steps);
  const int64_t threads = torva::update_thread_count(step.n);
  for (int64_t t = 0; t < threads; ++t) torva::update_thread(step, t);
  if (!torva::copies_signs(track_signs, prev_signs)) return;
  const int64_t nbytes = torva::sign_byte_count(step.n);
  for (int64_t i = 0; i < nbytes; ++i) prev_signs[i] = grad_signs[i];
}

REFERENCE_API void torva_grad_compress_reference(const float* grad, uint16_t* scales,
                                                 uint8_t* signs, int n) {
  const int64_t n_groups = torva::group_count(n);
  for (int64_t g = 0; g < n_groups; ++g) torva::grad_compress_thread(grad, scales, signs, n, g);
}

REFERENCE_API void torva_init_variance_reference(float* variance, int n, float value) {
  for (int64_t i = 0; i < n; ++i) variance[i] = value;
}

REFERENCE_API void torva_floats_to_half(const float* src, uint16_t* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = norax::half_bits::from_float(src[i]);
}

REFERENCE_API void torva_half_to_floats(const uint16_t* src, float* dst, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = norax::half_bits::to_float(src[i]);
}
