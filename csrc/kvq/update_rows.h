// The row-chunked streaming update of a large quantized weight.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>

namespace norax {
namespace kvq {

// Applies a pending compressed gradient to a locked-scale weight in place,
// chunk_rows rows at a time (rounded up to rows that fill whole bytes of the
// codes; any chunk_rows beyond the rows is one chunk): each chunk is decoded
// (stored outlier values written over their positions), stepped (weight *
// decay - gradient * lr) and encoded again against the stored scales, and
// the outlier values take the chunk's updated values.  outlier_values is
// updated in place.  An update that any chunk would refuse (buffers too
// short, a non-finite weight, an outlier beyond float16) is refused before
// the first byte is written.  Row padding_idx (an embedding's padding row)
// takes no gradient step; it is still decayed.
void stream_update_rows_(at::Tensor& weight_int4, const at::Tensor& weight_scale,
                         at::Tensor& error_packed, const at::Tensor& error_scale,
                         std::optional<at::Tensor> outlier_values,
                         const std::optional<at::Tensor>& outlier_indices,
                         const at::Tensor& grad_scales, const at::Tensor& grad_signs,
                         int64_t rows, int64_t cols, int64_t error_bits, int64_t group_size,
                         int64_t chunk_rows, std::optional<double> decay, double lr,
                         std::optional<int64_t> padding_idx, bool fused);

}  // namespace kvq
}  // namespace norax
