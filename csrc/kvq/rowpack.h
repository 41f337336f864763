// Per-row KVQ packing of a 2-D weight: 4-bit codes and 2-bit error codes,
// each row starting on a fresh byte, with float32 steps per row.  The
// reference packer of the GPU quantization bridge; its per-element math is
// kvq/rowpack_math.h, shared with libkvq_quant.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace norax {
namespace kvq {

// Returns (int4_packed [rows, ceil(cols/2)] uint8, int4_scale [rows] float32,
//          error_packed [rows, ceil(cols/4)] uint8, error_scale [rows] float32)
// on the weight's device.  `fused` selects the one-pass CPU loop for CPU
// weights; false forces the device-generic ATen path (tests compare the two).
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> rowpack_quantize(
    const at::Tensor& weight, bool fused);

}  // namespace kvq
}  // namespace norax
