// CUDA build of libkvq_quant: one thread block per row.
//
// The block finds the row's largest magnitude, writes the 4-bit bytes, finds
// the largest residual and writes the 2-bit bytes, using the per-element
// helpers of kvq/rowpack_math.h (tested on the host against the reference
// packer).  The maxima propagate NaN, so the reduction order does not matter.

#include <cuda_runtime.h>

#include "kvq_quant.h"

#include "kvq/rowpack_math.h"

namespace {

namespace rp = norax::kvq::rowpack;

constexpr int kThreads = 256;
constexpr int kWarps = kThreads / 32;

// Block-wide NaN-propagating maximum of non-negative values; every thread
// gets the result.  `shared` is free again when this returns.
__device__ float block_max(float v, float* shared) {
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  for (int offset = 16; offset > 0; offset /= 2) {
    v = rp::nan_max(v, __shfl_down_sync(0xffffffffu, v, offset));
  }
  if (lane == 0) shared[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < kWarps ? shared[lane] : 0.0f;
    for (int offset = 16; offset > 0; offset /= 2) {
      v = rp::nan_max(v, __shfl_down_sync(0xffffffffu, v, offset));
    }
    if (lane == 0) shared[0] = v;
  }
  __syncthreads();
  const float result = shared[0];
  __syncthreads();
  return result;
}

__global__ void __launch_bounds__(kThreads)
    rowpack_kernel(const float* __restrict__ weight, uint8_t* __restrict__ int4_packed,
                   float* __restrict__ int4_scale, uint8_t* __restrict__ error_packed,
                   float* __restrict__ error_scale, int64_t cols) {
  __shared__ float shared[kWarps];
  const int64_t r = blockIdx.x;
  const float* row = weight + r * cols;

  float m = 0.0f;
  for (int64_t c = threadIdx.x; c < cols; c += kThreads) m = rp::abs_max_step(m, row[c]);
  const float s = rp::int4_step(block_max(m, shared));

  const int64_t int4_bytes = rp::int4_row_bytes(cols);
  uint8_t* int4_row = int4_packed + r * int4_bytes;
  for (int64_t k = threadIdx.x; k < int4_bytes; k += kThreads) {
    int4_row[k] = rp::int4_byte(row, cols, k, s);
  }

  float em = 0.0f;
  for (int64_t c = threadIdx.x; c < cols; c += kThreads) {
    em = rp::abs_max_step(em, rp::residual(row[c], s));
  }
  const float t = rp::error_step(block_max(em, shared));

  const int64_t error_bytes = rp::error_row_bytes(cols);
  uint8_t* error_row = error_packed + r * error_bytes;
  for (int64_t k = threadIdx.x; k < error_bytes; k += kThreads) {
    error_row[k] = rp::error_byte(row, cols, k, s, t);
  }

  if (threadIdx.x == 0) {
    int4_scale[r] = s;
    error_scale[r] = t;
  }
}

// True when `ptr` is device (or managed) memory of `device`: anything else
// would be read by the kernel as a wild address.
bool on_device(const void* ptr, int device) {
  cudaPointerAttributes attr;
  if (cudaPointerGetAttributes(&attr, ptr) != cudaSuccess) {
    cudaGetLastError();  // not a pointer the runtime knows; clear the error
    return false;
  }
  return (attr.type == cudaMemoryTypeDevice || attr.type == cudaMemoryTypeManaged) &&
         attr.device == device;
}

}  // namespace

void kvq_quant::pack_rows(const float* weight, uint8_t* int4_packed, float* int4_scale,
                          uint8_t* error_packed, float* error_scale, int rows, int cols) {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  const bool readable = on_device(int4_scale, device) && on_device(error_scale, device) &&
                        (cols == 0 || (on_device(weight, device) && on_device(int4_packed, device) &&
                                       on_device(error_packed, device)));
  if (!readable) return;
  rowpack_kernel<<<rows, kThreads>>>(weight, int4_packed, int4_scale, error_packed, error_scale,
                                     cols);
  // A failed launch (no kernel image for this GPU, a driver too old) writes
  // nothing, which the caller sees in the scale buffers.  Clear the error so
  // it does not surface later in someone else's launch check.
  cudaGetLastError();
}
