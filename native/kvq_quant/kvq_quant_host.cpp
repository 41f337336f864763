// Host build of libkvq_quant: one row after another through the CUDA
// kernel's row body, run as a single thread.  Built for the tests, which compare it with the bridge's
// reference packer.

#include "kvq_quant.h"

#include "kvq/rowpack_math.h"

namespace rp = norax::kvq::rowpack;

void kvq_quant::pack_rows(const float* weight, uint8_t* int4_packed, float* int4_scale,
                          uint8_t* error_packed, float* error_scale, int rows, int cols) {
  const int64_t int4_bytes = rp::int4_row_bytes(cols);
  const int64_t error_bytes = rp::error_row_bytes(cols);
  for (int64_t r = 0; r < rows; ++r) {
    rp::pack_row_strided(weight + r * cols, cols, int4_packed + r * int4_bytes, int4_scale + r,
                         error_packed + r * error_bytes, error_scale + r, /*tid=*/0,
                         /*threads=*/1, [](uint32_t bits) { return bits; });
  }
}
