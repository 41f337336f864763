// libkvq_quant: one C entry point that leaves the per-row KVQ layout
// (kvq/rowpack_math.h) in four caller-allocated buffers.
//
// The entry point (kvq_quant_entry.cpp) checks its arguments and hands the
// work to pack_rows, which each build defines: the CUDA build over device
// memory of the current device, the host build over host memory.  It returns
// nothing: on unusable arguments it writes nothing, so the scale buffers keep
// whatever the caller put there (the bridge fills them with a value no
// successful call leaves, and so detects a failure).
#pragma once

#include <cstdint>

#define KVQ_QUANT_EXPORT extern "C" __attribute__((visibility("default")))

// weight: rows x cols float32, row-major.  int4_packed: rows x ceil(cols/2)
// bytes.  int4_scale, error_scale: rows float32.  error_packed: rows x
// ceil(cols/4) bytes.  reserved: unused, callers pass null.
KVQ_QUANT_EXPORT void kvq_quantize_gpu(const float* weight, uint8_t* int4_packed, float* int4_scale,
                                       uint8_t* error_packed, float* error_scale, int rows,
                                       int cols, void* reserved);

namespace kvq_quant {

// Packs rows >= 1 rows of cols >= 0 columns; the byte buffers and the weight
// are null only when cols is 0.
void pack_rows(const float* weight, uint8_t* int4_packed, float* int4_scale,
               uint8_t* error_packed, float* error_scale, int rows, int cols);

}  // namespace kvq_quant
