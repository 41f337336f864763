// liblumo_gradcomp: adaptive top-k selection of a flat float32 gradient
// (lumo_gradcomp_math.h) and its expansion back to a dense gradient.
//
// The exported functions (lumo_gradcomp_entry.cpp) keep the adaptive state on
// the host and check every argument; the state buffers and the loops over
// values belong to a backend that each build defines: the CUDA build over
// device memory of the device current at create, the host build over host
// memory.  Compress and decompress return 0 or a negative code of
// lumo_gradcomp::Status.
#pragma once

#include <cstdint>

#include "lumo_gradcomp_math.h"

#define LUMO_GRADCOMP_EXPORT extern "C" __attribute__((visibility("default")))

LUMO_GRADCOMP_EXPORT void* lumo_gradcomp_create(int n, float base_rate);
LUMO_GRADCOMP_EXPORT int lumo_gradcomp_compress(void* h, const float* grad, float* out_vals,
                                                int* out_idx, int* count, int n);
LUMO_GRADCOMP_EXPORT int lumo_gradcomp_decompress(void* h, const float* vals, const int* idx,
                                                  int count, float* out, int n);
LUMO_GRADCOMP_EXPORT void lumo_gradcomp_destroy(void* h);
LUMO_GRADCOMP_EXPORT void lumo_gradcomp_stats(void* h, float* compression_ratio,
                                              float* avg_stability, float* effective_rate,
                                              int* step);
LUMO_GRADCOMP_EXPORT void lumo_gradcomp_memory(void* h, float* bytes_per_param);

namespace lumo_gradcomp {

// Cells the selection and the index check report into.
struct Scratch {
  uint32_t histogram[kRadixBuckets];
  unsigned long long matches;
  int bad_index;
};

// The state of one compressor in the backend's memory: the previous
// gradient's sign bits and the selection's per-segment counts.
struct Storage {
  uint32_t* signs = nullptr;    // words_for(n)
  Segment* segments = nullptr;  // segments_for(n)
  Scratch* scratch = nullptr;
  int device = 0;               // CUDA build: the device current at create
};

// Bytes of a Storage for n entries, the same in both builds.
inline int64_t storage_bytes(int64_t n) {
  return words_for(n) * int64_t{sizeof(uint32_t)} + segments_for(n) * int64_t{sizeof(Segment)} +
         int64_t{sizeof(Scratch)};
}

// Backend, one definition per build, called with checked arguments.
bool allocate(Storage& storage, int64_t n);
void release(Storage& storage);
// Keeps the k (<= n) selected entries of grad[0, n) in vals/idx, stores the
// gradient's sign bits and, when `compare` is set, counts in *matches the
// positions whose sign bit is that of the previously stored gradient.
int compress(const Storage& storage, const float* grad, int64_t n, int64_t k, bool compare,
             float* vals, int32_t* idx, int64_t* matches);
// Writes vals[j] at idx[j] of out[0, n) for j < count (> 0), the later of
// repeated indices winning, after checking every index; nothing is written
// when one is outside [0, n).
int decompress(const Storage& storage, const float* vals, const int32_t* idx, int64_t count,
               float* out, int64_t n);

}  // namespace lumo_gradcomp
