// liblumo_actcp: numbered slots that hold float32 activations as int8 codes
// with one float32 scale per block (lumo_actcp_math.h).
//
// The exported functions (lumo_actcp_entry.cpp) keep the bookkeeping on the
// host and check every argument; the buffers and the per-value loops belong
// to a backend that each build defines: the CUDA build over device memory of
// the device current at create, the host build over host memory.  Data calls
// return 0 or a negative code of lumo_actcp::Status.
#pragma once

#include <cstdint>

#define LUMO_ACTCP_EXPORT extern "C" __attribute__((visibility("default")))

LUMO_ACTCP_EXPORT void* lumo_actcp_create(int max_slots, int max_n, int block_size);
LUMO_ACTCP_EXPORT int lumo_actcp_store(void* h, const float* data, int n, int slot);
LUMO_ACTCP_EXPORT int lumo_actcp_restore(void* h, float* out, int n, int slot);
LUMO_ACTCP_EXPORT void lumo_actcp_destroy(void* h);
LUMO_ACTCP_EXPORT void lumo_actcp_memory(void* h, float* actual_bytes, float* fp32_bytes,
                                         float* relative_error);
LUMO_ACTCP_EXPORT void lumo_actcp_stats(void* h, int* slots_used, float* last_relative_error);

namespace lumo_actcp {

// The codes and scales of all slots, in the backend's memory: slot s holds
// codes[s * max_n ...] and scales[s * blocks_per_slot ...].
struct Storage {
  int8_t* codes = nullptr;
  float* scales = nullptr;
  void* scratch = nullptr;  // CUDA build: a few cells the kernels report into
  int device = 0;           // CUDA build: the device current at create
};

// Backend, one definition per build.  The data calls get arguments the entry
// has checked (0 < n <= max_n, a valid slot, non-null pointers) and return a
// Status; encode writes the slot only when every value is finite.
bool allocate(Storage& storage, int64_t code_bytes, int64_t scale_count);
void release(Storage& storage);
int encode(const Storage& storage, const float* data, int64_t n, int64_t block_size,
           int8_t* codes, float* scales, float* relative_error);
int decode(const Storage& storage, const int8_t* codes, const float* scales, int64_t n,
           int64_t block_size, float* out);

}  // namespace lumo_actcp
