// CUDA helpers shared by the CUDA builds of liblumo_actcp and
// liblumo_gradcomp: every data call runs on the device its handle was made
// on, with the device idle before it reads and when it returns, and refuses
// addresses that are not memory of that device.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace lumo_cuda {

constexpr int kThreads = 256;

// Blocks of kThreads for a grid-stride loop over n items.
inline unsigned grid_for(int64_t n, int64_t max_blocks = 4096) {
  const int64_t blocks = (n + kThreads - 1) / kThreads;
  return static_cast<unsigned>(blocks < 1 ? 1 : (blocks < max_blocks ? blocks : max_blocks));
}

// True when `ptr` is device (or managed) memory of `device`: host memory
// (as from a restore onto the CPU) would be read by a kernel as a wild address.
inline bool on_device(const void* ptr, int device) {
  cudaPointerAttributes attr;
  if (cudaPointerGetAttributes(&attr, ptr) != cudaSuccess) {
    cudaGetLastError();  // not a pointer the runtime knows; clear the error
    return false;
  }
  return (attr.type == cudaMemoryTypeDevice || attr.type == cudaMemoryTypeManaged) &&
         attr.device == device;
}

// Frees device allocations made on `device`, whichever device is current.
inline void free_on(int device, std::initializer_list<void*> buffers) {
  int previous = 0;
  const bool switched =
      cudaGetDevice(&previous) == cudaSuccess && cudaSetDevice(device) == cudaSuccess;
  for (void* p : buffers) cudaFree(p);
  if (switched) cudaSetDevice(previous);
  cudaGetLastError();
}

// Allocates each (pointer, bytes) on the current device and records that
// device; when one allocation fails, frees the others and returns false.
inline bool allocate_all(int* device, std::initializer_list<std::pair<void**, size_t>> buffers) {
  bool ok = cudaGetDevice(device) == cudaSuccess;
  for (const auto& b : buffers) {
    *b.first = nullptr;
    ok = ok && cudaMalloc(b.first, b.second) == cudaSuccess;
  }
  if (!ok) {
    cudaGetLastError();
    for (const auto& b : buffers) {
      cudaFree(*b.first);
      *b.first = nullptr;
    }
  }
  return ok;
}

// Makes `device` current and idle for the scope of a data call, then waits
// for the call's own work and puts the caller's device back.  The wrappers
// add no synchronisation of their own: work queued on any stream before the
// call is finished before the call reads, and the call's results are
// complete when it returns.
class DeviceScope {
 public:
  explicit DeviceScope(int device) {
    if (cudaGetDevice(&previous_) != cudaSuccess) previous_ = -1;
    ok_ = previous_ >= 0 && cudaSetDevice(device) == cudaSuccess &&
          cudaDeviceSynchronize() == cudaSuccess;
    if (!ok_) cudaGetLastError();
  }
  ~DeviceScope() {
    cudaDeviceSynchronize();
    cudaGetLastError();  // a failure was reported through finish(); leave no sticky error behind
    if (previous_ >= 0) cudaSetDevice(previous_);
  }
  DeviceScope(const DeviceScope&) = delete;
  DeviceScope& operator=(const DeviceScope&) = delete;

  bool ok() const { return ok_; }
  // Waits for the launched work; false when a launch or the work failed.
  bool finish() const {
    return cudaGetLastError() == cudaSuccess && cudaDeviceSynchronize() == cudaSuccess;
  }

 private:
  int previous_ = -1;
  bool ok_ = false;
};

}  // namespace lumo_cuda
