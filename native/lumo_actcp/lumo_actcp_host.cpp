// Host build of liblumo_actcp: the CUDA kernels' per-block code run as
// plain loops over host memory.  Built for the tests.

#include <algorithm>
#include <cstdlib>

#include "lumo_actcp.h"
#include "lumo_actcp_math.h"

namespace lumo_actcp {

// Allocates the codes and scales with malloc; if either allocation fails, both are released and
// the handle creation fails.
bool allocate(Storage& storage, int64_t code_bytes, int64_t scale_count) {
  storage.codes = static_cast<int8_t*>(std::malloc(static_cast<size_t>(code_bytes)));
  storage.scales = static_cast<float*>(std::malloc(static_cast<size_t>(scale_count) * sizeof(float)));
  if (storage.codes == nullptr || storage.scales == nullptr) {
    // Frees whichever allocation succeeded; freeing a null pointer does nothing.
    release(storage);
    return false;
  }
  return true;
}

// Nulls both pointers after freeing so a later release frees nothing twice.
void release(Storage& storage) {
  std::free(storage.codes);
  std::free(storage.scales);
  storage.codes = nullptr;
  storage.scales = nullptr;
}

int encode(const Storage&, const float* data, int64_t n, int64_t block_size, int8_t* codes,
           float* scales, float* relative_error) {
  // Every value is checked before any code is written, so a rejected store leaves the slot's codes
  // and scales untouched.
  if (!std::all_of(data, data + n, [](float x) { return is_finite(x); })) return kNotFinite;
  double abs_error = 0.0;
  double abs_value = 0.0;
  for (int64_t b = 0; b < blocks_for(n, block_size); ++b) {
    const int64_t begin = b * block_size;
    // The last block may be short: n = 10 with block_size 4 gives blocks of 4, 4 and 2.
    const ErrorSums sums = encode_block(data + begin, std::min(block_size, n - begin),
                                        codes + begin, scales + b);
    abs_error += sums.abs_error;
    abs_value += sums.abs_value;
  }
  *relative_error = lumo_actcp::relative_error(abs_error, abs_value);
  return kOk;
}

int decode(const Storage&, const int8_t* codes, const float* scales, int64_t n,
           int64_t block_size, float* out) {
  // Value i uses the scale of its block, i / block_size.
  for (int64_t i = 0; i < n; ++i) out[i] = lumo_actcp::decode(codes[i], scales[i / block_size]);
  return kOk;
}

}  // namespace lumo_actcp
