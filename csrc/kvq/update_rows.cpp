// The row-chunked streaming update as one parallel region: each task takes
// whole chunks of rows through decode, step and re-encoding.

#include "kvq/update_rows.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <vector>

#include "kvq/embedding.h"
#include "kvq/layer_codec.h"
#include "kvq/parallel.h"

namespace norax {
namespace kvq {

void stream_update_rows_(at::Tensor& weight_int4, const at::Tensor& weight_scale,
                         at::Tensor& error_packed, const at::Tensor& error_scale,
                         std::optional<at::Tensor> outlier_values,
                         const std::optional<at::Tensor>& outlier_indices,
                         const at::Tensor& grad_scales, const at::Tensor& grad_signs,
                         int64_t rows, int64_t cols, int64_t error_bits, int64_t group_size,
                         int64_t chunk_rows, std::optional<double> decay, double lr,
                         std::optional<int64_t> padding_idx, bool fused) {
  TORCH_CHECK_VALUE(chunk_rows > 0, "chunk_rows must be positive, got ", chunk_rows);
  TORCH_CHECK(rows >= 0 && cols >= 0, "rows and cols must not be negative, got ", rows, " and ",
              cols);
  const bool outliers = outlier_values.has_value() && outlier_indices.has_value();
  const int64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
  // With ascending outlier positions each chunk is handed only its own
  // outliers (views of the buffers, so refreshed values land in place).
  std::optional<std::vector<int64_t>> bounds;
  if (outliers) {
    std::vector<int64_t> starts(chunks);
    for (int64_t c = 0; c < chunks; ++c) starts[c] = c * chunk_rows * cols;
    bounds = outlier_bands(*outlier_indices, starts);
  }
  const auto run = [&](int64_t chunk) {
    const int64_t r0 = chunk * chunk_rows, r1 = std::min(rows, r0 + chunk_rows);
    at::Tensor w = decode_rows(weight_int4, weight_scale, error_packed, error_scale, r0, r1,
                               cols, error_bits, fused);
    at::Tensor values, indices;
    if (outliers) {
      values = *outlier_values;
      indices = *outlier_indices;
      if (bounds.has_value()) {
        const int64_t b0 = (*bounds)[chunk], b1 = (*bounds)[chunk + 1];
        values = values.narrow(0, b0, b1 - b0);
        indices = indices.narrow(0, b0, b1 - b0);
      }
    }
    const bool own_outliers = outliers && indices.numel() > 0;
    // Outlier positions start from their stored values and keep the
    // updated ones, as the full reconstruction reads them.
    if (own_outliers) outliers_load_(w, values, indices, r0 * cols);
    at::Tensor g = decode_grad_rows(grad_scales, grad_signs, r0, r1, cols, group_size,
                                    weight_int4.device(), padding_idx, fused);
    stream_step_(w, g, decay, std::nullopt, 0.0, 0.0, lr, fused);
    encode_rows(w, weight_scale, error_scale, weight_int4, error_packed, r0, error_bits, fused);
    if (own_outliers) outliers_refresh_(values, indices, w, r0 * cols);
  };
  // Chunks own disjoint bytes of the code buffers (the encoder refuses rows
  // that do not start on a byte boundary) and disjoint outliers, so on the
  // CPU they run side by side in one parallel region; the calls inside it
  // run on their task's thread.
  if (fused && weight_int4.is_cpu()) {
    parallel_for_in_caller_mode(0, chunks, 1, [&](int64_t a, int64_t b) {
      for (int64_t chunk = a; chunk < b; ++chunk) run(chunk);
    });
  } else {
    for (int64_t chunk = 0; chunk < chunks; ++chunk) run(chunk);
  }
}

}  // namespace kvq
}  // namespace norax
