// CUDA build of liblumo_gradcomp: state in device memory of the device
// current at create; the passes of the selection (radix histograms, segment
// counts, one-block scan, segment writes) and of the expansion run as
// kernels over the header's per-value code, which the host build runs as
// plain loops.

#include <climits>

#include "lumo_common/lumo_cuda.cuh"
#include "lumo_gradcomp.h"

namespace {

using lumo_cuda::kThreads;
using namespace lumo_gradcomp;

constexpr int kScanThreads = 1024;

#define LUMO_GRID_STRIDE(i, n)                                              \
  for (int64_t i = blockIdx.x * int64_t{blockDim.x} + threadIdx.x; i < (n); \
       i += int64_t{gridDim.x} * blockDim.x)

__global__ void __launch_bounds__(kThreads)
    update_signs(const float* __restrict__ grad, int64_t n, uint32_t* __restrict__ signs,
                 bool compare, unsigned long long* matches) {
  __shared__ unsigned long long block_same[kThreads];
  unsigned long long same = 0;
  LUMO_GRID_STRIDE(w, words_for(n)) {
    const uint32_t word = sign_word(grad, w, n);
    if (compare) same += matching_signs(word, signs[w], w, n);
    signs[w] = word;
  }
  block_same[threadIdx.x] = same;
  __syncthreads();
  for (int stride = kThreads / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) block_same[threadIdx.x] += block_same[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) atomicAdd(matches, block_same[0]);
}

__global__ void __launch_bounds__(kThreads)
    radix_histogram(const float* __restrict__ grad, int64_t n, uint32_t prefix, uint32_t mask,
                    int shift, uint32_t* histogram) {
  __shared__ uint32_t counts[kRadixBuckets];
  for (int d = threadIdx.x; d < kRadixBuckets; d += kThreads) counts[d] = 0;
  __syncthreads();
  LUMO_GRID_STRIDE(i, n) {
    const uint32_t key = magnitude_key(grad[i]);
    if ((key & mask) == prefix) atomicAdd(&counts[radix_digit(key, shift)], 1u);
  }
  __syncthreads();
  for (int d = threadIdx.x; d < kRadixBuckets; d += kThreads) {
    if (counts[d] != 0) atomicAdd(&histogram[d], counts[d]);
  }
}

__global__ void count_segments(const float* __restrict__ grad, int64_t n, uint32_t threshold,
                               Segment* segments) {
  LUMO_GRID_STRIDE(s, segments_for(n)) segments[s] = count_segment(grad, s, n, threshold);
}

// Exclusive prefix sum of one value per thread of the block.
__device__ long long exclusive_sum(long long v, long long* shared) {
  shared[threadIdx.x] = v;
  __syncthreads();
  for (int stride = 1; stride < kScanThreads; stride *= 2) {
    const long long add = threadIdx.x >= stride ? shared[threadIdx.x - stride] : 0;
    __syncthreads();
    shared[threadIdx.x] += add;
    __syncthreads();
  }
  const long long inclusive = shared[threadIdx.x];
  __syncthreads();
  return inclusive - v;
}

// One block: each thread scans a contiguous run of segments, after block
// sums have given it the ties and the picks of all runs before its own.
__global__ void __launch_bounds__(kScanThreads)
    scan_segments(Segment* segments, int64_t count, int64_t ties) {
  __shared__ long long shared[kScanThreads];
  const int64_t per_thread = (count + kScanThreads - 1) / kScanThreads;
  const int64_t begin = threadIdx.x * per_thread < count ? threadIdx.x * per_thread : count;
  const int64_t end = begin + per_thread < count ? begin + per_thread : count;
  long long equal = 0;
  for (int64_t s = begin; s < end; ++s) equal += segments[s].second;
  const long long equal_base = exclusive_sum(equal, shared);
  long long picks = 0;
  long long equal_before = equal_base;
  for (int64_t s = begin; s < end; ++s) {
    picks += segments[s].first + ties_kept(ties, equal_before, segments[s].second);
    equal_before += segments[s].second;
  }
  int64_t offset = exclusive_sum(picks, shared);
  int64_t running_equal = equal_base;
  for (int64_t s = begin; s < end; ++s) scan_segment(&segments[s], &offset, &running_equal, ties);
}

__global__ void write_segments(const float* __restrict__ grad, int64_t n, uint32_t threshold,
                               int64_t ties, const Segment* __restrict__ segments,
                               float* __restrict__ vals, int32_t* __restrict__ idx) {
  LUMO_GRID_STRIDE(s, segments_for(n)) {
    write_segment(grad, s, n, threshold, ties, segments[s], vals, idx);
  }
}

__global__ void find_bad_index(const int32_t* __restrict__ idx, int64_t count, int64_t n,
                               int* bad) {
  LUMO_GRID_STRIDE(j, count) {
    if (!index_in_range(idx[j], n)) *bad = 1;
  }
}

// Repeated indices: the output position first holds the largest j that
// names it (as an int), and only that j writes its value.
__global__ void clear_claims(const int32_t* __restrict__ idx, int64_t count, int* claims) {
  LUMO_GRID_STRIDE(j, count) claims[idx[j]] = INT_MIN;
}

__global__ void claim_positions(const int32_t* __restrict__ idx, int64_t count, int* claims) {
  LUMO_GRID_STRIDE(j, count) atomicMax(&claims[idx[j]], static_cast<int>(j));
}

__global__ void mark_winners(const int32_t* __restrict__ idx, int64_t count,
                             const int* __restrict__ claims, uint8_t* __restrict__ winner) {
  LUMO_GRID_STRIDE(j, count) winner[j] = claims[idx[j]] == static_cast<int>(j);
}

__global__ void write_winners(const float* __restrict__ vals, const int32_t* __restrict__ idx,
                              int64_t count, const uint8_t* __restrict__ winner,
                              float* __restrict__ out) {
  LUMO_GRID_STRIDE(j, count) {
    if (winner[j]) out[idx[j]] = vals[j];
  }
}

// The k-th largest magnitude key (k >= 1) and in *ties how many entries
// equal to it the selection keeps: four histogram passes, each reading the
// 256 counts back to pick the next digit.
bool select_threshold(const lumo_cuda::DeviceScope& scope, const float* grad, int64_t n, int64_t k,
                      uint32_t* histogram, uint32_t* threshold, int64_t* ties) {
  uint32_t prefix = 0;
  uint32_t mask = 0;
  int64_t rank = k;
  uint32_t counts[kRadixBuckets];
  for (const int shift : kRadixShifts) {
    if (cudaMemset(histogram, 0, sizeof counts) != cudaSuccess) return false;
    radix_histogram<<<lumo_cuda::grid_for(n), kThreads>>>(grad, n, prefix, mask, shift, histogram);
    if (!scope.finish() ||
        cudaMemcpy(counts, histogram, sizeof counts, cudaMemcpyDeviceToHost) != cudaSuccess) {
      return false;
    }
    prefix |= pick_digit(counts, &rank) << shift;
    mask |= uint32_t{kRadixBuckets - 1} << shift;
  }
  *threshold = prefix;
  *ties = rank;
  return true;
}

}  // namespace

namespace lumo_gradcomp {

bool allocate(Storage& storage, int64_t n) {
  return lumo_cuda::allocate_all(
      &storage.device,
      {{reinterpret_cast<void**>(&storage.signs), static_cast<size_t>(words_for(n)) * sizeof(uint32_t)},
       {reinterpret_cast<void**>(&storage.segments),
        static_cast<size_t>(segments_for(n)) * sizeof(Segment)},
       {reinterpret_cast<void**>(&storage.scratch), sizeof(Scratch)}});
}

void release(Storage& storage) {
  lumo_cuda::free_on(storage.device, {storage.signs, storage.segments, storage.scratch});
  storage = Storage{};
}

int compress(const Storage& storage, const float* grad, int64_t n, int64_t k, bool compare,
             float* vals, int32_t* idx, int64_t* matches) {
  lumo_cuda::DeviceScope scope(storage.device);
  if (!scope.ok()) return kDeviceError;
  if (!lumo_cuda::on_device(grad, storage.device) ||
      (k > 0 && !(lumo_cuda::on_device(vals, storage.device) &&
                  lumo_cuda::on_device(idx, storage.device)))) {
    return kNotDeviceMemory;
  }
  if (k > 0) {
    uint32_t threshold = 0;
    int64_t ties = 0;
    if (!select_threshold(scope, grad, n, k, storage.scratch->histogram, &threshold, &ties)) {
      return kDeviceError;
    }
    const int64_t segments = segments_for(n);
    count_segments<<<lumo_cuda::grid_for(segments), kThreads>>>(grad, n, threshold,
                                                                storage.segments);
    scan_segments<<<1, kScanThreads>>>(storage.segments, segments, ties);
    write_segments<<<lumo_cuda::grid_for(segments), kThreads>>>(grad, n, threshold, ties,
                                                                storage.segments, vals, idx);
  }
  unsigned long long* same = &storage.scratch->matches;
  if (cudaMemset(same, 0, sizeof *same) != cudaSuccess) return kDeviceError;
  update_signs<<<lumo_cuda::grid_for(words_for(n)), kThreads>>>(grad, n, storage.signs, compare,
                                                                same);
  unsigned long long result = 0;
  if (!scope.finish() ||
      cudaMemcpy(&result, same, sizeof result, cudaMemcpyDeviceToHost) != cudaSuccess) {
    return kDeviceError;
  }
  *matches = static_cast<int64_t>(result);
  return kOk;
}

int decompress(const Storage& storage, const float* vals, const int32_t* idx, int64_t count,
               float* out, int64_t n) {
  lumo_cuda::DeviceScope scope(storage.device);
  if (!scope.ok()) return kDeviceError;
  if (!(lumo_cuda::on_device(vals, storage.device) && lumo_cuda::on_device(idx, storage.device) &&
        lumo_cuda::on_device(out, storage.device))) {
    return kNotDeviceMemory;
  }
  int* bad = &storage.scratch->bad_index;
  int found = 0;
  if (cudaMemset(bad, 0, sizeof *bad) != cudaSuccess) return kDeviceError;
  find_bad_index<<<lumo_cuda::grid_for(count), kThreads>>>(idx, count, n, bad);
  if (!scope.finish() || cudaMemcpy(&found, bad, sizeof found, cudaMemcpyDeviceToHost) != cudaSuccess) {
    return kDeviceError;
  }
  if (found) return kBadIndex;
  uint8_t* winner = nullptr;
  if (cudaMalloc(&winner, static_cast<size_t>(count)) != cudaSuccess) return kDeviceError;
  int* claims = reinterpret_cast<int*>(out);  // every claimed position is written below
  const unsigned grid = lumo_cuda::grid_for(count);
  clear_claims<<<grid, kThreads>>>(idx, count, claims);
  claim_positions<<<grid, kThreads>>>(idx, count, claims);
  mark_winners<<<grid, kThreads>>>(idx, count, claims, winner);
  write_winners<<<grid, kThreads>>>(vals, idx, count, winner, out);
  const bool ok = scope.finish();
  cudaFree(winner);
  return ok ? kOk : kDeviceError;
}

}  // namespace lumo_gradcomp
