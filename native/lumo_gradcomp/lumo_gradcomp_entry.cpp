// The six exported functions, shared by the CUDA and the host build: the
// adaptive rate, the stability and every argument check live here, the
// state buffers and the loops over values in the backend.

#include <cmath>
#include <new>

#include "lumo_gradcomp.h"

namespace {

using namespace lumo_gradcomp;

struct Handle {
  int n = 0;
  float base_rate = 0.0f;
  int64_t capacity = 0;
  Storage storage;
  int64_t steps = 0;            // successful compressions
  double share_sum = 0.0;       // shares of unchanged signs, one per step after the first
  int64_t last_selected = 0;
  double last_rate = 0.0;

  // 0.5 until two compressions have run, then the mean share of positions
  // whose sign stayed the same from one gradient to the next.
  double stability() const { return steps >= 2 ? share_sum / static_cast<double>(steps - 1) : 0.5; }
};

Handle* as_handle(void* h) { return static_cast<Handle*>(h); }

}  // namespace

void* lumo_gradcomp_create(int n, float base_rate) {
  if (n <= 0 || !(std::isfinite(base_rate) && base_rate > 0.0f)) return nullptr;
  Handle* h = new (std::nothrow) Handle;
  if (h == nullptr) return nullptr;
  h->n = n;
  h->base_rate = base_rate;
  h->capacity = capacity(n, base_rate);
  h->last_rate = base_rate;
  if (!allocate(h->storage, n)) {
    delete h;
    return nullptr;
  }
  return h;
}

int lumo_gradcomp_compress(void* handle, const float* grad, float* out_vals, int* out_idx,
                           int* count, int n) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return kNullHandle;
  if (n != h->n) return kWrongSize;
  const double rate = adaptive_rate(h->base_rate, h->stability());
  const int64_t k = selected_count(h->n, rate, h->capacity);
  if (grad == nullptr || count == nullptr || (k > 0 && (out_vals == nullptr || out_idx == nullptr))) {
    return kNullPointer;
  }
  int64_t matches = 0;
  const int status = lumo_gradcomp::compress(h->storage, grad, n, k, h->steps > 0, out_vals,
                                             out_idx, &matches);
  if (status != kOk) return status;
  if (h->steps > 0) h->share_sum += static_cast<double>(matches) / static_cast<double>(n);
  ++h->steps;
  h->last_selected = k;
  h->last_rate = rate;
  *count = static_cast<int>(k);
  return kOk;
}

int lumo_gradcomp_decompress(void* handle, const float* vals, const int* idx, int count,
                             float* out, int n) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return kNullHandle;
  if (n != h->n) return kWrongSize;
  if (count < 0) return kNegativeCount;
  if (out == nullptr || (count > 0 && (vals == nullptr || idx == nullptr))) return kNullPointer;
  if (count == 0) return kOk;
  return lumo_gradcomp::decompress(h->storage, vals, idx, count, out, n);
}

void lumo_gradcomp_destroy(void* handle) {
  Handle* h = as_handle(handle);
  if (h == nullptr) return;
  release(h->storage);
  delete h;
}

void lumo_gradcomp_stats(void* handle, float* compression_ratio, float* avg_stability,
                         float* effective_rate, int* step) {
  const Handle* h = as_handle(handle);
  if (h == nullptr) return;
  if (compression_ratio != nullptr) {
    *compression_ratio = h->last_selected > 0
                             ? static_cast<float>(static_cast<double>(h->n) / h->last_selected)
                             : 0.0f;
  }
  if (avg_stability != nullptr) *avg_stability = static_cast<float>(h->stability());
  if (effective_rate != nullptr) *effective_rate = static_cast<float>(h->last_rate);
  if (step != nullptr) *step = h->steps < INT32_MAX ? static_cast<int>(h->steps) : INT32_MAX;
}

void lumo_gradcomp_memory(void* handle, float* bytes_per_param) {
  const Handle* h = as_handle(handle);
  if (h == nullptr || bytes_per_param == nullptr) return;
  *bytes_per_param = static_cast<float>(static_cast<double>(storage_bytes(h->n)) / h->n);
}
