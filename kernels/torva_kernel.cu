// libtorva_kernel: fused kernels of the streaming update.
//
// The per-value work lives in torva_math.h, shared with the host reference
// that the tests run; this file only maps threads onto it and launches.
#include <climits>

#include "torva_kernel.h"
#include "torva_math.h"

namespace torva = norax::torva;

// The kernels keep C linkage, so their device-side names are the plain ones,
// but stay hidden: the library exports only its three host entry points.
#define TORVA_KERNEL extern "C" __global__

namespace {

__device__ __forceinline__ int64_t global_thread_index() {
  return static_cast<int64_t>(blockIdx.x) * torva::kBlockThreads + threadIdx.x;
}

__host__ __device__ __forceinline__ const uint16_t* half_patterns(const __half* p) {
  return reinterpret_cast<const uint16_t*>(p);
}

}  // namespace

TORVA_KERNEL void torva_update_kernel(uint8_t* weight_int4, const __half* weight_scale,
                                              uint8_t* error_packed, const __half* error_scale,
                                              const __half* grad_scales, const uint8_t* grad_signs,
                                              uint8_t* prev_signs, float* variance, int rows,
                                              int cols, float lr, int variance_tracking,
                                              int track_signs, int history_steps) {
  const torva::UpdateStep step = torva::make_update_step(
      weight_int4, half_patterns(weight_scale), error_packed, half_patterns(error_scale),
      half_patterns(grad_scales), grad_signs, prev_signs, variance, rows, cols, lr,
      variance_tracking, track_signs, history_steps);
  const int64_t t = global_thread_index();
  if (t >= torva::update_thread_count(step.n)) return;
  torva::update_thread(step, t);
}

TORVA_KERNEL void update_prev_signs_kernel(uint8_t* dst, const uint8_t* src, int nbytes) {
  const int64_t i = global_thread_index();
  if (i >= nbytes) return;
  dst[i] = src[i];
}

TORVA_KERNEL void grad_compress_kernel(const float* grad, __half* scales, uint8_t* signs,
                                               int n, int n_groups) {
  const int64_t g = global_thread_index();
  if (g >= n_groups) return;
  torva::grad_compress_thread(grad, reinterpret_cast<uint16_t*>(scales), signs, n, g);
}

TORVA_KERNEL void init_variance_kernel(float* variance, int n, float value) {
  const int64_t i = global_thread_index();
  if (i >= n) return;
  variance[i] = value;
}

namespace {

cudaError_t first_error(cudaError_t earlier, cudaError_t later) {
  return earlier != cudaSuccess ? earlier : later;
}

// Launches `kernel` for `threads` threads on the default stream and waits for
// the whole device.  Both the launch status and the synchronisation count: a
// refused launch must not read as success.  No thread means nothing to do.
template <typename... Params, typename... Args>
cudaError_t launch_and_wait(void (*kernel)(Params...), int64_t threads, Args... args) {
  cudaError_t launched = cudaSuccess;
  if (threads > 0) {
    const int64_t blocks = torva::block_count(threads);
    if (blocks > INT_MAX) {
      launched = cudaErrorInvalidConfiguration;
    } else {
      cudaLaunchConfig_t config = {};
      config.gridDim = dim3(static_cast<unsigned>(blocks));
      config.blockDim = dim3(torva::kBlockThreads);
      launched = cudaLaunchKernelEx(&config, kernel, args...);
    }
  }
  return first_error(launched, cudaDeviceSynchronize());
}

}  // namespace

TORVA_API cudaError_t torva_update(uint8_t* weight_int4, const __half* weight_scale,
                                   uint8_t* error_packed, const __half* error_scale,
                                   const __half* grad_scales, const uint8_t* grad_signs,
                                   uint8_t* prev_signs, float* variance, int rows, int cols,
                                   float lr, int variance_tracking, int track_signs,
                                   int history_steps) {
  if (!torva::update_sizes_valid(rows, cols)) return cudaErrorInvalidValue;
  const int64_t n = static_cast<int64_t>(rows) * cols;
  const cudaError_t updated = launch_and_wait(
      torva_update_kernel, torva::update_thread_count(n), weight_int4, weight_scale, error_packed,
      error_scale, grad_scales, grad_signs, prev_signs, variance, rows, cols, lr,
      variance_tracking, track_signs, history_steps);
  if (!torva::copies_signs(track_signs, prev_signs)) return updated;
  // The copy starts only after the update finished reading the old signs.
  const int64_t nbytes = torva::sign_byte_count(n);
  return first_error(updated, launch_and_wait(update_prev_signs_kernel, nbytes, prev_signs,
                                              grad_signs, static_cast<int>(nbytes)));
}

TORVA_API cudaError_t torva_grad_compress(const float* grad, __half* scales, uint8_t* signs,
                                          int n) {
  const int64_t n_groups = torva::group_count(n);
  return launch_and_wait(grad_compress_kernel, n_groups, grad, scales, signs, n,
                         static_cast<int>(n_groups));
}

TORVA_API cudaError_t torva_init_variance(float* variance, int n, float value) {
  return launch_and_wait(init_variance_kernel, n, variance, n, value);
}
