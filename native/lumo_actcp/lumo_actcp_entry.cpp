// The six exported functions, shared by the CUDA and the host build: the
// slot bookkeeping and every argument check live here, the buffers and the
// loops over values in the backend.

#include <algorithm>
#include <new>

#include "lumo_actcp.h"
#include "lumo_actcp_math.h"

namespace {

using namespace lumo_actcp;

struct Handle {
  int max_slots = 0;
  int max_n = 0;
  int block_size = 0;
  int64_t blocks_per_slot = 0;
  Storage storage;
  int* stored = nullptr;    // values held by each slot; -1 for a slot never stored
  float last_error = 0.0f;  // relative error of the last successful store

  int8_t* codes(int slot) const { return storage.codes + int64_t{slot} * max_n; }
  float* scales(int slot) const { return storage.scales + int64_t{slot} * blocks_per_slot; }
  int64_t code_bytes() const { return int64_t{max_slots} * max_n; }
  int64_t scale_count() const { return int64_t{max_slots} * blocks_per_slot; }
};

Handle* as_handle(void* h) { return static_cast<Handle*>(h); }

}  // namespace

void* lumo_actcp_create(int max_slots, int max_n, int block_size) {
  if (max_slots <= 0 || max_n <= 0 || block_size <= 0) return nullptr;
  Handle* h = new (std::nothrow) Handle;
  if (h == nullptr) return nullptr;
  h->max_slots = max_slots;
  h->max_n = max_n;
  h->block_size = block_size;
  h->blocks_per_slot = blocks_for(max_n, block_size);
  // No std::vector here: its template code would be exported by the CUDA
  // build, whose host compiler gives the std namespace default visibility.
  h->stored = new (std::nothrow) int[static_cast<size_t>(max_slots)];
  if (h->stored == nullptr || !allocate(h->storage, h->code_bytes(), h->scale_count())) {
    delete[] h->stored;
    delete h;
    return nullptr;
  }
  std::fill(h->stored, h->stored + max_slots, -1);
  return h;
}

int lumo_actcp_store(void* handle, const float* data, int n, int slot) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return kNullHandle;
  if (slot < 0 || slot >= h->max_slots) return kBadSlot;
  if (n < 0 || n > h->max_n) return kBadCount;
  if (n > 0 && data == nullptr) return kNullPointer;
  float error = 0.0f;
  if (n > 0) {
    const int status = encode(h->storage, data, n, h->block_size, h->codes(slot),
                              h->scales(slot), &error);
    if (status != kOk) return status;
  }
  h->stored[slot] = n;
  h->last_error = error;
  return kOk;
}

int lumo_actcp_restore(void* handle, float* out, int n, int slot) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return kNullHandle;
  if (slot < 0 || slot >= h->max_slots) return kBadSlot;
  if (n < 0) return kBadCount;
  if (n == 0) return kOk;
  if (h->stored[slot] < 0) return kEmptySlot;
  if (out == nullptr) return kNullPointer;
  // The slot's values, or as many as the caller asked for; the rest of the
  // output keeps what the caller put there.
  const int count = std::min(n, h->stored[slot]);
  if (count == 0) return kOk;
  return decode(h->storage, h->codes(slot), h->scales(slot), count, h->block_size, out);
}

void lumo_actcp_destroy(void* handle) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return;
  release(h->storage);
  delete[] h->stored;
  delete h;
}

void lumo_actcp_memory(void* handle, float* actual_bytes, float* fp32_bytes,
                       float* relative_error) {
  const Handle* h = as_handle(handle);
  if (h == nullptr) return;
  // What the slots occupy against what the same slots would take as float32:
  // both are sizes of allocations of at least one element, never 0.
  if (actual_bytes != nullptr) {
    *actual_bytes = static_cast<float>(h->code_bytes() + 4 * h->scale_count());
  }
  if (fp32_bytes != nullptr) *fp32_bytes = static_cast<float>(4 * h->code_bytes());
  if (relative_error != nullptr) *relative_error = h->last_error;
}

void lumo_actcp_stats(void* handle, int* slots_used, float* last_relative_error) {
  const Handle* h = as_handle(handle);
  if (h == nullptr) return;
  if (slots_used != nullptr) {
    *slots_used = static_cast<int>(std::count_if(h->stored, h->stored + h->max_slots,
                                                 [](int n) { return n >= 0; }));
  }
  if (last_relative_error != nullptr) *last_relative_error = h->last_error;
}
