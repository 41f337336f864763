// The exported entry point, shared by the CUDA and the host build.

#include "kvq_quant.h"

void kvq_quantize_gpu(const float* weight, uint8_t* int4_packed, float* int4_scale,
                      uint8_t* error_packed, float* error_scale, int rows, int cols,
                      void* /*reserved*/) {
  // Nothing to write without a row; no size may be negative; the byte
  // buffers and the weight may be missing only when a row has no columns.
  if (rows <= 0 || cols < 0) return;
  if (int4_scale == nullptr || error_scale == nullptr) return;
  if (cols > 0 && (weight == nullptr || int4_packed == nullptr || error_packed == nullptr)) return;
  kvq_quant::pack_rows(weight, int4_packed, int4_scale, error_packed, error_scale, rows, cols);
}
