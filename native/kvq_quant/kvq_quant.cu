// CUDA build of libkvq_quant: one thread block per row.
//
// The block runs the row body of kvq/rowpack_math.h (the host build runs the
// same body as a single thread, and the tests compare that with the
// reference packer); only the block reduction of the row maxima is GPU code
// of its own, and an integer maximum does not depend on its order.

#include <cuda_runtime.h>

#include "kvq_quant.h"

#include "kvq/rowpack_math.h"

namespace {

namespace rp = norax::kvq::rowpack;

constexpr int kThreads = 256;
constexpr int kWarps = kThreads / 32;

// Block-wide maximum of the threads' max_bits partials; every thread gets
// the result.  `shared` is free again when this returns.
__device__ uint32_t block_max(uint32_t v, uint32_t* shared) {
  const int lane = threadIdx.x % 32;
  const int warp = threadIdx.x / 32;
  for (int offset = 16; offset > 0; offset /= 2) {
    v = rp::max_bits(v, __shfl_down_sync(0xffffffffu, v, offset));
  }
  if (lane == 0) shared[warp] = v;
  __syncthreads();
  if (warp == 0) {
    v = lane < kWarps ? shared[lane] : 0u;
    for (int offset = 16; offset > 0; offset /= 2) {
      v = rp::max_bits(v, __shfl_down_sync(0xffffffffu, v, offset));
    }
    if (lane == 0) shared[0] = v;
  }
  __syncthreads();
  const uint32_t result = shared[0];
  __syncthreads();
  return result;
}

__global__ void __launch_bounds__(kThreads)
    rowpack_kernel(const float* __restrict__ weight, uint8_t* __restrict__ int4_packed,
                   float* __restrict__ int4_scale, uint8_t* __restrict__ error_packed,
                   float* __restrict__ error_scale, int64_t cols) {
  __shared__ uint32_t shared[kWarps];
  const int64_t r = blockIdx.x;
  rp::pack_row_strided(weight + r * cols, cols, int4_packed + r * rp::int4_row_bytes(cols),
                       int4_scale + r, error_packed + r * rp::error_row_bytes(cols),
                       error_scale + r, threadIdx.x, kThreads,
                       [&](uint32_t bits) { return block_max(bits, shared); });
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
