// Compressed weight gradients: per group of `group_size` consecutive values
// (row-major, the last group zero-padded) one float16 scale, the mean
// absolute value, and one sign bit per value, least significant bit first,
// 1 for a value >= 0.  Every decoder rebuilds a value as
// 1.25 * scale * (+1 or -1).
//
// `fused` selects the one-pass CPU loop for CPU tensors; otherwise ATen ops
// run on the tensors' device.  Group means are summed in double by the loop
// (the ATen path sums in float32); everything else is identical.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace norax {
namespace kvq {

// The factor between a group's stored mean magnitude and its decoded values.
constexpr float kGradScaleCorrection = 1.25f;

// +1 or -1 (float32) for every sign bit of the uint8 `bytes`, in element
// order: the ATen decoders' view of the packed signs.
at::Tensor grad_sign_values(const at::Tensor& bytes);

// (float16 scales [n_groups], uint8 sign bytes [n_groups * group_size / 8])
// of a dense gradient of any floating type.  group_size: a positive multiple of 8.
std::tuple<at::Tensor, at::Tensor> grad_encode(const at::Tensor& grad, int64_t group_size,
                                               bool fused = true);

// The first n values of a compressed gradient of n_groups groups, as a new
// flat float32 tensor on `device`.
at::Tensor grad_decode(const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n,
                       int64_t n_groups, int64_t group_size, at::Device device,
                       bool fused = true);

// The checks every decoder makes: the group size, the scale and sign
// dtypes, n within the groups, enough scales and sign bytes for n_groups.
void check_compressed_gradient(const at::Tensor& scales, const at::Tensor& packed_signs,
                               int64_t n, int64_t n_groups, int64_t group_size);

// Values [e0, e1) of a compressed gradient into out (out[0] is value e0),
// from float32 scales (uncorrected) and sign bytes, on the calling thread:
// the values grad_decode gives.
void grad_decode_range(const float* scales, const uint8_t* signs, int64_t e0, int64_t e1,
                       int64_t group_size, float* out);

// The first n values of a compressed gradient at the magnitude its scales
// record, scale * (+1 or -1) without the decoders' correction, as a new flat
// float32 tensor on `device`: the pending part of a micro-batch sum.
at::Tensor grad_expand(const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n,
                       int64_t n_groups, int64_t group_size, at::Device device);

// A further micro-batch: the pending gradient expanded (grad_expand: its
// mean magnitudes stay what the scales hold, so a zero gradient leaves it as
// it was), `grad` (n values, any shape) added in float32, the sum encoded
// again; on grad's device.
std::tuple<at::Tensor, at::Tensor> grad_accumulate(const at::Tensor& scales,
                                                   const at::Tensor& packed_signs, int64_t n,
                                                   int64_t n_groups, const at::Tensor& grad,
                                                   int64_t group_size, bool fused = true);

}  // namespace kvq
}  // namespace norax
