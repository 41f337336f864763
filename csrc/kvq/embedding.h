// Table lookups of a quantized embedding and the dense table gradient of
// its backward pass.
//
// `fused` allows the one-pass CPU loop for CPU tensors; false forces the
// device-generic ATen path (tests compare the two).  Both are bit-identical.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <vector>

namespace norax {
namespace kvq {

// table[indices] as float32 of shape indices.shape + (cols,), where table is
// the (rows, cols) flat-layout weight with its outliers applied: bit for bit
// the whole reconstruction indexed, but only looked-up rows are decoded.
// Indices must be int32 or int64 in [0, rows) (IndexError otherwise).
at::Tensor embedding_lookup(const at::Tensor& indices, const at::Tensor& weight_int4,
                            const at::Tensor& weight_scale, const at::Tensor& error_packed,
                            const at::Tensor& error_scale,
                            const std::optional<at::Tensor>& outlier_values,
                            const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                            int64_t cols, int64_t error_bits, bool fused);

// The dense float32 (rows, cols) gradient of a lookup: row i of grad_rows
// (n, cols) added into row indices[i] (n indices, any shape), repeated
// indices summed in position order; rows nobody names stay zero.  Positions
// that look up padding_idx (in [-rows, rows), negative counting from the
// end) add nothing: the padding row receives no gradient, as in a dense
// embedding.
at::Tensor embedding_scatter(const at::Tensor& indices, const at::Tensor& grad_rows,
                             int64_t rows, std::optional<int64_t> padding_idx, bool fused);

// Where the outliers of each band of rows begin in the outlier list: band k
// covers flat positions [band_starts[k], band_starts[k + 1]) (the last one
// runs to the end), and its outliers are entries [bounds[k], bounds[k + 1])
// when the positions `indices` ascend (as the quantizer writes them); none
// when they do not.  Lets a walk over row bands hand each band only its own
// outliers.
std::optional<std::vector<int64_t>> outlier_bands(const at::Tensor& indices,
                                                  const std::vector<int64_t>& band_starts);

}  // namespace kvq
}  // namespace norax
