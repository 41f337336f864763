// CUDA build of liblumo_actcp: slots in device memory of the device current
// at create; one thread codes one block of values with the header's
// per-block code, which the host build runs as a plain loop.

#include <algorithm>

#include "lumo_actcp.h"
#include "lumo_actcp_math.h"
#include "lumo_common/lumo_cuda.cuh"

namespace {

using lumo_cuda::kThreads;
using namespace lumo_actcp;

// What the kernels report back: whether a value is not finite, and the two
// error sums of a store.
struct Scratch {
  int not_finite;
  double abs_error;
  double abs_value;
};

__global__ void find_not_finite(const float* __restrict__ x, int64_t n, int* not_finite) {
  for (int64_t i = blockIdx.x * int64_t{blockDim.x} + threadIdx.x; i < n;
       i += int64_t{gridDim.x} * blockDim.x) {
    if (!is_finite(x[i])) *not_finite = 1;
  }
}

__global__ void __launch_bounds__(kThreads)
    encode_blocks(const float* __restrict__ x, int64_t n, int64_t block_size,
                  int8_t* __restrict__ codes, float* __restrict__ scales, Scratch* scratch) {
  __shared__ double abs_error[kThreads];
  __shared__ double abs_value[kThreads];
  const int64_t b = blockIdx.x * int64_t{kThreads} + threadIdx.x;
  ErrorSums sums;
  if (b < blocks_for(n, block_size)) {
    const int64_t begin = b * block_size;
    const int64_t len = n - begin < block_size ? n - begin : block_size;
    sums = encode_block(x + begin, len, codes + begin, scales + b);
  }
  abs_error[threadIdx.x] = sums.abs_error;
  abs_value[threadIdx.x] = sums.abs_value;
  __syncthreads();
  for (int stride = kThreads / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) {
      abs_error[threadIdx.x] += abs_error[threadIdx.x + stride];
      abs_value[threadIdx.x] += abs_value[threadIdx.x + stride];
    }
    __syncthreads();
  }
  if (threadIdx.x == 0) {
    atomicAdd(&scratch->abs_error, abs_error[0]);
    atomicAdd(&scratch->abs_value, abs_value[0]);
  }
}

__global__ void decode_values(const int8_t* __restrict__ codes, const float* __restrict__ scales,
                              int64_t n, int64_t block_size, float* __restrict__ out) {
  for (int64_t i = blockIdx.x * int64_t{blockDim.x} + threadIdx.x; i < n;
       i += int64_t{gridDim.x} * blockDim.x) {
    out[i] = decode(codes[i], scales[i / block_size]);
  }
}

}  // namespace

namespace lumo_actcp {

bool allocate(Storage& storage, int64_t code_bytes, int64_t scale_count) {
  return lumo_cuda::allocate_all(
      &storage.device, {{reinterpret_cast<void**>(&storage.codes), static_cast<size_t>(code_bytes)},
                        {reinterpret_cast<void**>(&storage.scales),
                         static_cast<size_t>(scale_count) * sizeof(float)},
                        {&storage.scratch, sizeof(Scratch)}});
}

void release(Storage& storage) {
  lumo_cuda::free_on(storage.device, {storage.codes, storage.scales, storage.scratch});
  storage = Storage{};
}

int encode(const Storage& storage, const float* data, int64_t n, int64_t block_size,
           int8_t* codes, float* scales, float* relative_error) {
  lumo_cuda::DeviceScope scope(storage.device);
  if (!scope.ok()) return kDeviceError;
  if (!lumo_cuda::on_device(data, storage.device)) return kNotDeviceMemory;
  Scratch* scratch = static_cast<Scratch*>(storage.scratch);
  // Every value is checked before the slot is touched, so a refused store
  // leaves the slot's previous content.
  if (cudaMemset(scratch, 0, sizeof(Scratch)) != cudaSuccess) return kDeviceError;
  find_not_finite<<<lumo_cuda::grid_for(n), kThreads>>>(data, n, &scratch->not_finite);
  Scratch report;
  if (!scope.finish() ||
      cudaMemcpy(&report, scratch, sizeof report, cudaMemcpyDeviceToHost) != cudaSuccess) {
    return kDeviceError;
  }
  if (report.not_finite) return kNotFinite;
  const int64_t blocks = blocks_for(n, block_size);
  encode_blocks<<<static_cast<unsigned>((blocks + kThreads - 1) / kThreads), kThreads>>>(
      data, n, block_size, codes, scales, scratch);
  if (!scope.finish() ||
      cudaMemcpy(&report, scratch, sizeof report, cudaMemcpyDeviceToHost) != cudaSuccess) {
    return kDeviceError;
  }
  *relative_error = lumo_actcp::relative_error(report.abs_error, report.abs_value);
  return kOk;
}

int decode(const Storage& storage, const int8_t* codes, const float* scales, int64_t n,
           int64_t block_size, float* out) {
  lumo_cuda::DeviceScope scope(storage.device);
  if (!scope.ok()) return kDeviceError;
  if (!lumo_cuda::on_device(out, storage.device)) return kNotDeviceMemory;
  decode_values<<<lumo_cuda::grid_for(n), kThreads>>>(codes, scales, n, block_size, out);
  return scope.finish() ? kOk : kDeviceError;
}

}  // namespace lumo_actcp
