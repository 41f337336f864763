// Matrix products with a quantized weight, computed from its codes without
// rebuilding the whole weight: the layers' forward (x W^T + b) and the input
// gradient of their backward (g W).
//
// The weight values are exactly those kvq_reconstruct gives in the
// activations' dtype (same decode, outliers written over their positions);
// only the summation order of the product differs from a matmul with the
// rebuilt weight.  CPU tensors of float32, float16 and bfloat16 take the
// fused loops; anything else rebuilds the weight and calls ATen.
#pragma once

#include <ATen/ATen.h>

#include <memory>
#include <optional>
#include <vector>

#include "kvq/cpu/qkernels.h"

namespace norax {
namespace kvq {

// Checked CPU buffers of a whole weight as the kernels see them; the tensors
// own the memory the view points at (float32 copies of the scales).
struct CpuCodes {
  cpu::CodeView view;
  at::Tensor int4, err, s4, s2;
};

// The view of rows [0, rows), after the checks reconstruction makes; none
// when a buffer is not on the CPU.
std::optional<CpuCodes> cpu_codes(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                                  const std::optional<at::Tensor>& error_packed,
                                  const std::optional<at::Tensor>& error_scale, int64_t rows,
                                  int64_t cols, int64_t error_bits);

// The outliers of a CPU weight as the products read them, so that a layer
// can build them once per store instead of once per product: row r's
// entries are [row_start[r], row_start[r + 1]) of col (int32, the column in
// the row), value (float32, the stored value) and decoded (float32, what
// the codes alone give at that position).  Entries are grouped by row in
// their stored order; a position given twice keeps only its last entry, as
// when the values are written one after another.
//
// Only outlier_table() makes one, so its offsets ascend from 0 to the entry
// count and every column lies inside its row: the products read it without
// checking its contents on every call.  Python holds it as an opaque object.
class OutlierTable {
 public:
  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  const at::Tensor& row_start() const { return row_start_; }
  const at::Tensor& col() const { return col_; }
  const at::Tensor& value() const { return value_; }
  const at::Tensor& decoded() const { return decoded_; }
  // Copies of {row_start, col, value, decoded}: what a caller may read.
  std::vector<at::Tensor> tensors() const;
  // Bytes the four tensors hold.
  int64_t nbytes() const;

 private:
  OutlierTable(int64_t rows, int64_t cols, at::Tensor row_start, at::Tensor col,
               at::Tensor value, at::Tensor decoded);
  friend std::shared_ptr<OutlierTable> outlier_table(
      const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&,
      const at::Tensor&, const at::Tensor&, int64_t, int64_t, int64_t);

  int64_t rows_, cols_;
  at::Tensor row_start_, col_, value_, decoded_;
};

std::shared_ptr<OutlierTable> outlier_table(const at::Tensor& weight_int4,
                                            const at::Tensor& weight_scale,
                                            const at::Tensor& error_packed,
                                            const at::Tensor& error_scale,
                                            const at::Tensor& outlier_values,
                                            const at::Tensor& outlier_indices, int64_t rows,
                                            int64_t cols, int64_t error_bits);

// x (..., cols) times the (rows, cols) weight transposed, plus bias (rows,
// x's dtype) when given: (..., rows) in x's dtype.  `outlier_table`, when
// given, is outlier_table() of these very buffers (a table of another
// weight's sizes is refused); without it the fused path builds the table
// itself.
at::Tensor quantized_linear(const at::Tensor& x, const at::Tensor& weight_int4,
                            const at::Tensor& weight_scale, const at::Tensor& error_packed,
                            const at::Tensor& error_scale,
                            const std::optional<at::Tensor>& outlier_values,
                            const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                            int64_t cols, int64_t error_bits,
                            const std::optional<at::Tensor>& bias, int64_t block_rows,
                            const OutlierTable* outlier_table = nullptr,
                            bool fused = true);

// The ATen path (other devices and dtypes) rebuilds the weight in blocks of
// block_rows rows.
//
// grad (..., rows) times the (rows, cols) weight: (..., cols) in grad's dtype.
at::Tensor quantized_linear_input_grad(const at::Tensor& grad, const at::Tensor& weight_int4,
                                       const at::Tensor& weight_scale,
                                       const at::Tensor& error_packed,
                                       const at::Tensor& error_scale,
                                       const std::optional<at::Tensor>& outlier_values,
                                       const std::optional<at::Tensor>& outlier_indices,
                                       int64_t rows, int64_t cols, int64_t error_bits,
                                       int64_t block_rows,
                                       const OutlierTable* outlier_table = nullptr,
                                       bool fused = true);

}  // namespace kvq
}  // namespace norax
