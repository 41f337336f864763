// C interface of libtorva_kernel: the fused streaming-update kernels.
//
// Every pointer is a device pointer.  Each function launches its kernel(s)
// on the default stream, waits for the whole device after every launch and
// returns the first CUDA error among the launches and synchronisations
// (cudaSuccess when all went well).  A size that needs no thread launches
// nothing.  Sizes are barely checked (torva_update refuses negative rows or
// cols with cudaErrorInvalidValue): rows * cols, like every n, must be at
// most 2^31 - 256, and buffers must hold what the sizes imply.
#pragma once

#include <cstdint>

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#define TORVA_API extern "C" __attribute__((visibility("default")))

// One training step applied in place to a quantized weight (4-bit codes and
// 2-bit error codes against fixed row scales) from a compressed gradient
// (one half scale per 64 values, one sign bit per value).  Optional: the
// running `variance` (variance_tracking != 0) and the sign history
// `prev_signs` (track_signs != 0: agreement scaling when history_steps > 0,
// then the gradient's sign bytes are saved there).
TORVA_API cudaError_t torva_update(uint8_t* weight_int4, const __half* weight_scale,
                                   uint8_t* error_packed, const __half* error_scale,
                                   const __half* grad_scales, const uint8_t* grad_signs,
                                   uint8_t* prev_signs, float* variance, int rows, int cols,
                                   float lr, int variance_tracking, int track_signs,
                                   int history_steps);

// Compresses n float32 gradient values into ceil(n/64) half scales (mean
// absolute value per group of 64) and 8 sign bytes per group.
TORVA_API cudaError_t torva_grad_compress(const float* grad, __half* scales, uint8_t* signs, int n);

// Sets n floats of `variance` to `value`.
TORVA_API cudaError_t torva_init_variance(float* variance, int n, float value);
