// Embedding lookups over the quantized table and the backward scatter.

#include "kvq/embedding.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "kvq/layer_codec.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {

namespace {

// Flat int64 indices, refused as the dense lookup refuses them.
at::Tensor checked_indices(const at::Tensor& indices, int64_t rows) {
  TORCH_CHECK(indices.scalar_type() == at::kLong || indices.scalar_type() == at::kInt,
              "Expected tensor for argument #1 'indices' to have one of the following scalar "
              "types: Long, Int; but got ", indices.scalar_type(), " instead (while checking "
              "arguments for embedding)");
  const at::Tensor idx = indices.reshape(-1).to(at::kLong).contiguous();
  if (idx.numel() > 0) {
    TORCH_CHECK_INDEX(idx.min().item<int64_t>() >= 0 && idx.max().item<int64_t>() < rows,
                      "index out of range in self");
  }
  return idx;
}

// Outlier positions sorted (stably, so a repeated position keeps the value
// listed last, as the whole reconstruction's write leaves it) with their
// values as float32; empty tensors when there are none.
std::tuple<at::Tensor, at::Tensor> sorted_outliers(const std::optional<at::Tensor>& values,
                                                   const std::optional<at::Tensor>& indices,
                                                   int64_t numel) {
  if (!values.has_value() || !indices.has_value() || indices->numel() == 0) return {};
  const at::Tensor pos = indices->reshape(-1).to(at::kLong);
  TORCH_CHECK(pos.numel() == values->numel(), "outlier_indices holds ", pos.numel(),
              " positions for ", values->numel(), " outlier_values");
  const int64_t lo = pos.min().item<int64_t>(), hi = pos.max().item<int64_t>();
  TORCH_CHECK(lo >= 0 && hi < numel, "outlier_indices must lie in [0, ", numel, "), got ", lo,
              "..", hi);
  auto [sorted, order] = at::sort(pos, /*stable=*/std::optional<bool>(true), /*dim=*/0,
                                  /*descending=*/false);
  return {sorted.contiguous(), values->reshape(-1).index_select(0, order).to(at::kFloat).contiguous()};
}

// One pass: every looked-up row decoded straight into its place, then the
// row's outliers (a binary search in the sorted positions) written over it.
at::Tensor lookup_cpu(const at::Tensor& idx, const at::Tensor& weight_int4,
                      const at::Tensor& weight_scale, const at::Tensor& error_packed,
                      const at::Tensor& error_scale, const at::Tensor& outlier_pos,
                      const at::Tensor& outlier_val, int64_t rows, int64_t cols,
                      int64_t error_bits) {
  at::Tensor out = decode_row_list(weight_int4, weight_scale, error_packed, error_scale, idx,
                                   rows, cols, error_bits, true);
  if (!outlier_pos.defined() || out.numel() == 0) return out;
  const int64_t* pos = outlier_pos.data_ptr<int64_t>();
  const float* val = outlier_val.data_ptr<float>();
  const int64_t n_out = outlier_pos.numel();
  const int64_t* ids = idx.data_ptr<int64_t>();
  float* o = out.data_ptr<float>();
  at::parallel_for(0, idx.numel(), 1024, [&](int64_t a, int64_t b) {
    for (int64_t k = a; k < b; ++k) {
      const int64_t base = ids[k] * cols;
      for (int64_t j = std::lower_bound(pos, pos + n_out, base) - pos;
           j < n_out && pos[j] < base + cols; ++j) {
        o[k * cols + (pos[j] - base)] = val[j];
      }
    }
  });
  return out;
}

// Device-generic: the distinct rows decoded once, outliers written into
// them, then gathered into place.
at::Tensor lookup_aten(const at::Tensor& idx, const at::Tensor& weight_int4,
                       const at::Tensor& weight_scale, const at::Tensor& error_packed,
                       const at::Tensor& error_scale, const at::Tensor& outlier_pos,
                       const at::Tensor& outlier_val, int64_t rows, int64_t cols,
                       int64_t error_bits) {
  auto [distinct, inverse, counts] =
      at::_unique2(idx, /*sorted=*/true, /*return_inverse=*/true, /*return_counts=*/false);
  at::Tensor decoded = decode_row_list(weight_int4, weight_scale, error_packed, error_scale,
                                       distinct, rows, cols, error_bits, false);
  if (outlier_pos.defined() && distinct.numel() > 0 && cols > 0) {
    const at::Tensor pos = outlier_pos.to(decoded.device());
    const at::Tensor row = pos.div(cols, "floor");
    const at::Tensor slot =
        at::searchsorted(distinct, row).clamp_max(distinct.numel() - 1);
    const at::Tensor hit = distinct.index_select(0, slot).eq(row);
    const at::Tensor target = (slot * cols + pos.remainder(cols)).masked_select(hit);
    decoded.view(-1).index_put_({target},
                                outlier_val.to(decoded.device()).masked_select(hit));
  }
  return decoded.index_select(0, inverse.reshape(-1));
}

}  // namespace

at::Tensor embedding_lookup(const at::Tensor& indices, const at::Tensor& weight_int4,
                            const at::Tensor& weight_scale, const at::Tensor& error_packed,
                            const at::Tensor& error_scale,
                            const std::optional<at::Tensor>& outlier_values,
                            const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                            int64_t cols, int64_t error_bits, bool fused) {
  TORCH_CHECK(rows >= 0 && cols >= 0, "rows and cols must not be negative, got ", rows,
              " and ", cols);
  check_bits(error_bits);
  TORCH_CHECK(error_packed.numel() > 0 || rows * cols == 0, "error_packed is empty");
  const at::Tensor idx = checked_indices(indices, rows).to(weight_int4.device());
  auto [outlier_pos, outlier_val] = sorted_outliers(outlier_values, outlier_indices, rows * cols);
  std::vector<int64_t> shape = indices.sizes().vec();
  shape.push_back(cols);
  at::Tensor out = fused && idx.is_cpu() && weight_int4.is_cpu()
                       ? lookup_cpu(idx, weight_int4, weight_scale, error_packed, error_scale,
                                    outlier_pos, outlier_val, rows, cols, error_bits)
                       : lookup_aten(idx, weight_int4, weight_scale, error_packed, error_scale,
                                     outlier_pos, outlier_val, rows, cols, error_bits);
  return out.view(shape);
}

at::Tensor embedding_scatter(const at::Tensor& indices, const at::Tensor& grad_rows,
                             int64_t rows, bool fused) {
  TORCH_CHECK(rows >= 0, "rows must not be negative, got ", rows);
  TORCH_CHECK(grad_rows.dim() == 2, "grad_rows must be 2-D (positions, cols), got ",
              grad_rows.dim(), " dimensions");
  const at::Tensor idx = checked_indices(indices, rows).to(grad_rows.device());
  TORCH_CHECK(grad_rows.size(0) == idx.numel(), "grad_rows holds ", grad_rows.size(0),
              " rows for ", idx.numel(), " indices");
  const int64_t cols = grad_rows.size(1);
  const at::Tensor g = grad_rows.to(at::kFloat).contiguous();
  at::Tensor out = at::zeros({rows, cols}, g.options());
  if (!(fused && g.is_cpu())) return out.index_add_(0, idx, g);
  const int64_t* ids = idx.data_ptr<int64_t>();
  const float* src = g.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  const int64_t n = idx.numel();
  // Each task owns a band of columns and walks every position in order, so
  // repeated indices are summed in position order without conflicts.
  const int64_t grain = std::max<int64_t>(16, cols / std::max(1, at::get_num_threads()));
  at::parallel_for(0, cols, grain, [&](int64_t c0, int64_t c1) {
    for (int64_t i = 0; i < n; ++i) {
      float* d = dst + ids[i] * cols;
      const float* s = src + i * cols;
      for (int64_t c = c0; c < c1; ++c) d[c] += s[c];
    }
  });
  return out;
}

}  // namespace kvq
}  // namespace norax
