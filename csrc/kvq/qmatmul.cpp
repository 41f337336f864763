// Fused products with a quantized weight.  Small batches decode one weight
// row (or a column band of it) at a time into a buffer that stays in L1 and
// multiply it against every activation row; larger batches decode blocks of
// rows (or columns) into a buffer per task and hand each block to the
// library GEMM.  Either way the whole weight is never materialised.

#include "kvq/qmatmul.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "kvq/layer_codec.h"
#include "kvq/parallel.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {

namespace {

// Up to this many activation rows the decoded rows are multiplied directly;
// above it, blocks of rows go to the GEMM.
constexpr int64_t kDirectMaxBatch = 16;
// Weight rows per decoded block of the forward GEMM path.
constexpr int64_t kGemmRows = 256;
// Columns per task of the input gradient (direct and GEMM path).
constexpr int64_t kGradCols = 256;
constexpr int64_t kGemmGradCols = 128;

// A weight's outliers grouped by row, read from the tensors of an outlier
// table (see OutlierTable in the header), which only this file makes;
// none() when the weight has no outliers.
struct RowOutliers {
  std::vector<at::Tensor> table;  // owns what the pointers read
  const int64_t* start = nullptr;
  const int32_t* col = nullptr;
  const float* value = nullptr;
  const float* decoded = nullptr;

  bool none() const { return start == nullptr; }

  RowOutliers() = default;
  explicit RowOutliers(std::vector<at::Tensor> t) : table(std::move(t)) {
    if (table[1].numel() == 0) return;
    start = table[0].data_ptr<int64_t>();
    col = table[1].data_ptr<int32_t>();
    value = table[2].data_ptr<float>();
    decoded = table[3].data_ptr<float>();
  }

  // Writes row r's outliers in columns [c0, c1) over out[col - c0].
  template <typename Put>
  void patch(int64_t r, int64_t c0, int64_t c1, Put&& put) const {
    if (none()) return;
    for (int64_t i = start[r]; i < start[r + 1]; ++i) {
      if (col[i] >= c0 && col[i] < c1) put(col[i] - c0, value[i]);
    }
  }
};

// The table of outlier_table() from checked CPU codes.
std::vector<at::Tensor> build_outlier_table(const cpu::CodeView& v, const at::Tensor& values,
                                            const at::Tensor& indices, int64_t rows,
                                            int64_t cols) {
  const at::Tensor idx = indices.reshape(-1).to(at::kLong).contiguous();
  const at::Tensor vals = values.reshape(-1).to(at::kFloat).contiguous();
  TORCH_CHECK(idx.numel() == vals.numel(), "outlier_indices holds ", idx.numel(),
              " positions for ", vals.numel(), " outlier_values");
  const int64_t n = idx.numel();
  const int64_t* ip = idx.data_ptr<int64_t>();
  const float* vp = vals.data_ptr<float>();
  if (n > 0) {
    const auto [lo, hi] = std::minmax_element(ip, ip + n);
    TORCH_CHECK(*lo >= 0 && *hi < rows * cols, "outlier_indices must lie in [0, ", rows * cols,
                "), got ", *lo, "..", *hi);
  }
  at::Tensor start_t = at::zeros({rows + 1}, at::kLong);
  int64_t* start = start_t.data_ptr<int64_t>();
  // Entry i of the table is stored entry src[i].
  std::vector<int64_t> src;
  if (std::adjacent_find(ip, ip + n, std::greater_equal<int64_t>()) == ip + n) {
    // Ascending and distinct, as the quantizer stores them: the stored
    // order already groups them by row.
    src.resize(n);
    int64_t r = 0;
    for (int64_t i = 0; i < n; ++i) {
      src[i] = i;
      while (ip[i] >= (r + 1) * cols) start[++r] = i;
    }
    while (r < rows) start[++r] = n;
  } else {
    // A counting sort by row keeps the stored order inside each row; of a
    // position given twice the last entry is kept.
    std::vector<int64_t> slot_start(rows + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++slot_start[ip[i] / cols + 1];
    for (int64_t r = 0; r < rows; ++r) slot_start[r + 1] += slot_start[r];
    std::vector<int64_t> by_row(n);
    std::vector<int64_t> next(slot_start.begin(), slot_start.end() - 1);
    for (int64_t i = 0; i < n; ++i) by_row[next[ip[i] / cols]++] = i;
    for (int64_t r = 0; r < rows; ++r) {
      const auto first = by_row.begin() + slot_start[r], last = by_row.begin() + slot_start[r + 1];
      std::vector<int64_t> order(first, last);
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t p, int64_t q) { return ip[p] < ip[q]; });
      for (size_t j = 0; j < order.size(); ++j) {
        const bool later_repeat = j + 1 < order.size() && ip[order[j]] == ip[order[j + 1]];
        if (!later_repeat) src.push_back(order[j]);
      }
      // Back to the stored order within the row.
      std::sort(src.begin() + start[r], src.end());
      start[r + 1] = static_cast<int64_t>(src.size());
    }
  }
  const int64_t m = static_cast<int64_t>(src.size());
  at::Tensor col_t = at::empty({m}, at::kInt);
  at::Tensor value_t = at::empty({m}, at::kFloat);
  at::Tensor decoded_t = at::empty({m}, at::kFloat);
  int32_t* col = col_t.data_ptr<int32_t>();
  float* value = value_t.data_ptr<float>();
  float* decoded = decoded_t.data_ptr<float>();
  const cpu::Kernels& k = cpu::kernels();
  at::parallel_for(0, rows, 64, [&](int64_t a, int64_t e) {
    for (int64_t r = a; r < e; ++r) {
      for (int64_t i = start[r]; i < start[r + 1]; ++i) {
        col[i] = static_cast<int32_t>(ip[src[i]] - r * cols);
        value[i] = vp[src[i]];
      }
      k.decode_at(v, r, col + start[r], start[r + 1] - start[r], decoded + start[r]);
    }
  });
  return {start_t, col_t, value_t, decoded_t};
}

// The column order of the rows the forward decodes: the kernels' ordered
// one (its block) where they take the weight, else the columns' own (0).
int64_t order_block(const cpu::Kernels& k, const cpu::CodeView& v) {
  return k.order_block > 0 && v.cols % 8 == 0 && v.bits <= 4 ? k.order_block : 0;
}

// Rows of x (n, cols) with their columns in the ordered column order of
// `block` (see cpu::ordered_column).  Copied on the calling thread: on a busy
// machine a parallel region of its own costs far more than the copy.
template <typename T>
void order_columns(const T* x, int64_t n, int64_t cols, int64_t block, T* out) {
  const int64_t whole = cols - cols % block, lanes = block / 8;
  for (int64_t r = 0; r < n; ++r) {
    const T* src = x + r * cols;
    T* dst = out + r * cols;
    for (int64_t c = 0; c < whole; c += block) {
      for (int64_t k = 0; k < lanes; ++k) {
        for (int64_t j = 0; j < 8; ++j) dst[c + j * lanes + k] = src[c + 8 * k + j];
      }
    }
    std::copy(src + whole, src + cols, dst + whole);
  }
}

at::Tensor ordered_columns(const at::Tensor& x, int64_t block) {
  const at::Tensor src = x.contiguous();
  at::Tensor out = at::empty_like(src);
  const int64_t n = src.size(0), cols = src.size(1);
  if (src.element_size() == 4) {
    order_columns(static_cast<const uint32_t*>(src.data_ptr()), n, cols, block,
                  static_cast<uint32_t*>(out.data_ptr()));
  } else {
    order_columns(static_cast<const uint16_t*>(src.data_ptr()), n, cols, block,
                  static_cast<uint16_t*>(out.data_ptr()));
  }
  return out;
}

// Decodes elements [c0, c1) of row r into `out` in dtype (float32 lanes for
// a float32 product buffer, otherwise the dtype's own bits), outliers
// written over their positions.  With an order block the whole row is
// decoded in that column order.
void decode_typed(const cpu::Kernels& k, const cpu::CodeView& v, const RowOutliers& o,
                  at::ScalarType dtype, int64_t order, int64_t r, int64_t c0, int64_t c1,
                  void* out) {
  const int64_t whole = order == 0 ? 0 : v.cols - v.cols % order;
  const auto place = [&](int64_t j) { return cpu::ordered_column(j, whole, order); };
  if (dtype == at::kFloat) {
    float* p = static_cast<float*>(out);
    if (order != 0) {
      k.decode_ordered_f32(v, r, p);
    } else {
      k.decode_f32(v, r, c0, c1, p);
    }
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[place(j)] = x; });
  } else if (dtype == at::kHalf) {
    uint16_t* p = static_cast<uint16_t*>(out);
    if (order != 0) {
      k.decode_ordered_f16(v, r, p);
    } else {
      k.decode_f16(v, r, c0, c1, p);
    }
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[place(j)] = cpu::ref_half_bits(x); });
  } else {
    uint16_t* p = static_cast<uint16_t*>(out);
    if (order != 0) {
      k.decode_ordered_bf16(v, r, p);
    } else {
      k.decode_bf16(v, r, c0, c1, p);
    }
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[place(j)] = cpu::ref_bfloat16_bits(x); });
  }
}

// The same as float32 values of the dtype: decoded in float32, outliers
// written, then rounded through the dtype.
void decode_as_float(const cpu::Kernels& k, const cpu::CodeView& v, const RowOutliers& o,
                     at::ScalarType dtype, int64_t order, int64_t r, int64_t c0, int64_t c1,
                     float* out) {
  decode_typed(k, v, o, at::kFloat, order, r, c0, c1, out);
  if (dtype == at::kHalf) k.round_f16(out, c1 - c0);
  if (dtype == at::kBFloat16) k.round_bf16(out, c1 - c0);
}

// The caller's table, or one built for this call.
RowOutliers row_outliers(const cpu::CodeView& v, const std::optional<at::Tensor>& values,
                         const std::optional<at::Tensor>& indices, const OutlierTable* table,
                         int64_t rows, int64_t cols) {
  if (table != nullptr) {
    TORCH_CHECK(table->rows() == rows && table->cols() == cols,
                "outlier_table was built for a ", table->rows(), " x ", table->cols(),
                " weight, not for this ", rows, " x ", cols, " one");
    return RowOutliers({table->row_start(), table->col(), table->value(), table->decoded()});
  }
  if (!values.has_value() || !indices.has_value()) return RowOutliers();
  return RowOutliers(build_outlier_table(v, *values, *indices, rows, cols));
}

bool fusable(const at::Tensor& a, int64_t width) {
  const at::ScalarType t = a.scalar_type();
  return a.is_cpu() && a.dim() >= 1 && a.size(-1) == width &&
         (t == at::kFloat || t == at::kHalf || t == at::kBFloat16);
}

std::vector<int64_t> with_last(const at::Tensor& a, int64_t last) {
  std::vector<int64_t> sizes(a.sizes().begin(), a.sizes().end());
  sizes.back() = last;
  return sizes;
}

// `result`, made by an ATen op for this call alone, as a tensor of its own:
// at::linear returns a view of its 2-D product for inputs of other ranks,
// and a view handed back through an autograd function cannot be changed in
// place.  Nothing else holds the product, so no copy is needed.
at::Tensor not_a_view(const at::Tensor& result) {
  return result.is_view() ? at::_unsafe_view(result, result.sizes()) : result;
}

// The products below write their results into tensors of the caller's final
// shape (`out_shape`, the input's with the last size replaced), never into a
// 2-D one reshaped afterwards: a view returned through an autograd function
// could not be changed in place, as nn.Linear's output can.
at::Tensor forward_direct(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& x2d,
                          const std::optional<at::Tensor>& bias, int64_t rows, int64_t cols,
                          at::IntArrayRef out_shape) {
  const at::ScalarType dtype = x2d.scalar_type();
  const at::Tensor xf = x2d.to(at::kFloat).contiguous();
  const int64_t nb = xf.size(0);
  at::Tensor yf = at::empty(out_shape, xf.options());
  at::Tensor bf;
  if (bias.has_value()) bf = bias->reshape(-1).to(at::kFloat).contiguous();
  const float* xp = xf.data_ptr<float>();
  const float* bp = bias.has_value() ? bf.data_ptr<float>() : nullptr;
  float* yp = yf.data_ptr<float>();
  const cpu::Kernels& k = cpu::kernels();
  // The decoded rows and x meet in the kernels' column order.
  const int64_t order = order_block(k, v);
  const at::Tensor xo = order == 0 ? xf : ordered_columns(xf, order);
  const float* xop = xo.data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 16384 / cols);
  const int round = dtype == at::kHalf ? 1 : dtype == at::kBFloat16 ? 2 : 0;
  at::parallel_for(0, rows, grain, [&](int64_t a, int64_t e) {
    std::vector<float> buf(nb <= cpu::kDecodeDotRows ? 0 : cols);
    for (int64_t r = a; r < e; ++r) {
      if (nb <= cpu::kDecodeDotRows) {
        // Decoded straight into the sums; an outlier then replaces its
        // decoded value's share by its own.
        if (order != 0) {
          k.decode_dot_ordered(v, r, round, xop, cols, nb, yp + r, rows);
        } else {
          k.decode_dot(v, r, round, xp, cols, nb, yp + r, rows);
        }
        if (!o.none()) {
          const int64_t i = o.start[r];
          k.outlier_dot(o.col + i, o.value + i, o.decoded + i, o.start[r + 1] - i, round, xp,
                        cols, nb, yp + r, rows);
        }
      } else {
        decode_as_float(k, v, o, dtype, order, r, 0, cols, buf.data());
        k.dot_rows(buf.data(), xop, cols, nb, cols, yp + r, rows);
      }
      if (bp != nullptr) {
        for (int64_t b = 0; b < nb; ++b) yp[b * rows + r] += bp[r];
      }
    }
  });
  return yf.to(dtype);
}

at::Tensor forward_gemm(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& x2d,
                        const std::optional<at::Tensor>& bias, int64_t rows, int64_t cols,
                        at::IntArrayRef out_shape) {
  const at::ScalarType dtype = x2d.scalar_type();
  const cpu::Kernels& k = cpu::kernels();
  // The decoded blocks and x meet in the kernels' column order.
  const int64_t order = order_block(k, v);
  const at::Tensor x = order == 0 ? x2d.contiguous() : ordered_columns(x2d, order);
  const int64_t nb = x.size(0);
  at::Tensor y = at::empty(out_shape, x.options());
  const at::Tensor y2d = y.view({nb, rows});
  const int64_t blocks = (rows + kGemmRows - 1) / kGemmRows;
  const int64_t elem = x.element_size();
  parallel_for_in_caller_mode(0, blocks, 1, [&](int64_t a, int64_t e) {
    at::Tensor w = at::empty({kGemmRows, cols}, x.options());
    char* wp = static_cast<char*>(w.data_ptr());
    for (int64_t blk = a; blk < e; ++blk) {
      const int64_t r0 = blk * kGemmRows, nr = std::min(kGemmRows, rows - r0);
      for (int64_t r = 0; r < nr; ++r) {
        decode_typed(k, v, o, dtype, order, r0 + r, 0, cols, wp + r * cols * elem);
      }
      at::Tensor out = y2d.narrow(1, r0, nr);
      const at::Tensor wt = w.narrow(0, 0, nr).t();
      if (bias.has_value()) {
        at::addmm_out(out, bias->narrow(0, r0, nr).expand({nb, nr}), x, wt);
      } else {
        at::mm_out(out, x, wt);
      }
    }
  });
  return y;
}

at::Tensor input_grad_direct(const cpu::CodeView& v, const RowOutliers& o,
                             const at::Tensor& g2d, int64_t rows, int64_t cols,
                             at::IntArrayRef out_shape) {
  const at::ScalarType dtype = g2d.scalar_type();
  const at::Tensor gf = g2d.to(at::kFloat).contiguous();
  const int64_t nb = gf.size(0);
  at::Tensor gx = at::zeros(out_shape, gf.options());
  const float* gp = gf.data_ptr<float>();
  float* xp = gx.data_ptr<float>();
  const cpu::Kernels& k = cpu::kernels();
  const int64_t bands = (cols + kGradCols - 1) / kGradCols;
  at::parallel_for(0, bands, 1, [&](int64_t a, int64_t e) {
    std::vector<float> buf(kGradCols);
    for (int64_t band = a; band < e; ++band) {
      const int64_t c0 = band * kGradCols, c1 = std::min(cols, c0 + kGradCols);
      for (int64_t r = 0; r < rows; ++r) {
        decode_as_float(k, v, o, dtype, 0, r, c0, c1, buf.data());
        k.axpy_rows(buf.data(), gp + r, rows, nb, c1 - c0, xp + c0, cols);
      }
    }
  });
  return gx.to(dtype);
}

at::Tensor input_grad_gemm(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& g2d,
                           int64_t rows, int64_t cols, at::IntArrayRef out_shape) {
  const at::ScalarType dtype = g2d.scalar_type();
  const at::Tensor g = g2d.contiguous();
  const int64_t nb = g.size(0);
  at::Tensor gx = at::empty(out_shape, g.options());
  const at::Tensor gx2d = gx.view({nb, cols});
  const cpu::Kernels& k = cpu::kernels();
  const int64_t bands = (cols + kGemmGradCols - 1) / kGemmGradCols;
  const int64_t elem = g.element_size();
  parallel_for_in_caller_mode(0, bands, 1, [&](int64_t a, int64_t e) {
    at::Tensor w = at::empty({rows, kGemmGradCols}, g.options());
    char* wp = static_cast<char*>(w.data_ptr());
    for (int64_t band = a; band < e; ++band) {
      const int64_t c0 = band * kGemmGradCols, c1 = std::min(cols, c0 + kGemmGradCols);
      for (int64_t r = 0; r < rows; ++r) {
        decode_typed(k, v, o, dtype, 0, r, c0, c1, wp + r * kGemmGradCols * elem);
      }
      at::Tensor out = gx2d.narrow(1, c0, c1 - c0);
      at::mm_out(out, g, w.narrow(1, 0, c1 - c0));
    }
  });
  return gx;
}

}  // namespace

OutlierTable::OutlierTable(int64_t rows, int64_t cols, at::Tensor row_start, at::Tensor col,
                           at::Tensor value, at::Tensor decoded)
    : rows_(rows),
      cols_(cols),
      row_start_(std::move(row_start)),
      col_(std::move(col)),
      value_(std::move(value)),
      decoded_(std::move(decoded)) {}

std::vector<at::Tensor> OutlierTable::tensors() const {
  return {row_start_.clone(), col_.clone(), value_.clone(), decoded_.clone()};
}

int64_t OutlierTable::nbytes() const {
  return row_start_.nbytes() + col_.nbytes() + value_.nbytes() + decoded_.nbytes();
}

std::shared_ptr<OutlierTable> outlier_table(const at::Tensor& weight_int4,
                                            const at::Tensor& weight_scale,
                                            const at::Tensor& error_packed,
                                            const at::Tensor& error_scale,
                                            const at::Tensor& outlier_values,
                                            const at::Tensor& outlier_indices, int64_t rows,
                                            int64_t cols, int64_t error_bits) {
  check_bits(error_bits);
  const std::optional<CpuCodes> codes =
      cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
  TORCH_CHECK(codes.has_value() && outlier_values.is_cpu() && outlier_indices.is_cpu(),
              "the outlier table is built for CPU buffers only");
  std::vector<at::Tensor> t =
      build_outlier_table(codes->view, outlier_values, outlier_indices, rows, cols);
  return std::shared_ptr<OutlierTable>(new OutlierTable(
      rows, cols, std::move(t[0]), std::move(t[1]), std::move(t[2]), std::move(t[3])));
}

at::Tensor quantized_linear(const at::Tensor& x, const at::Tensor& weight_int4,
                            const at::Tensor& weight_scale, const at::Tensor& error_packed,
                            const at::Tensor& error_scale,
                            const std::optional<at::Tensor>& outlier_values,
                            const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                            int64_t cols, int64_t error_bits,
                            const std::optional<at::Tensor>& bias, int64_t block_rows,
                            const OutlierTable* outlier_table, bool fused) {
  check_bits(error_bits);
  const bool bias_ok = !bias.has_value() || (bias->scalar_type() == x.scalar_type() &&
                                             bias->is_cpu() && bias->dim() == 1 &&
                                             bias->numel() == rows);
  if (fused && bias_ok && fusable(x, cols) && x.numel() > 0 && rows > 0) {
    const std::optional<CpuCodes> codes =
        cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
    if (codes.has_value()) {
      TORCH_CHECK(codes->view.bits != 0, "error_packed is empty");
      const RowOutliers o = row_outliers(codes->view, outlier_values, outlier_indices,
                                         outlier_table, rows, cols);
      // Detached: the GEMM writes through out= calls, which autograd refuses
      // for inputs that need a gradient; the autograd functions around these
      // products give the gradients.
      const at::Tensor x2d = x.detach().reshape({-1, cols});
      std::optional<at::Tensor> b;
      if (bias.has_value()) b = bias->detach();
      const std::vector<int64_t> out_shape = with_last(x, rows);
      return x2d.size(0) <= kDirectMaxBatch
                 ? forward_direct(codes->view, o, x2d, b, rows, cols, out_shape)
                 : forward_gemm(codes->view, o, x2d, b, rows, cols, out_shape);
    }
  }
  const at::Tensor w = reconstruct(weight_int4, weight_scale, error_packed, error_scale,
                                   outlier_values, outlier_indices, rows, cols, error_bits,
                                   x.scalar_type(), block_rows, fused);
  return not_a_view(at::linear(x, w, bias));
}

at::Tensor quantized_linear_input_grad(const at::Tensor& grad, const at::Tensor& weight_int4,
                                       const at::Tensor& weight_scale,
                                       const at::Tensor& error_packed,
                                       const at::Tensor& error_scale,
                                       const std::optional<at::Tensor>& outlier_values,
                                       const std::optional<at::Tensor>& outlier_indices,
                                       int64_t rows, int64_t cols, int64_t error_bits,
                                       int64_t block_rows, const OutlierTable* outlier_table,
                                       bool fused) {
  check_bits(error_bits);
  if (fused && fusable(grad, rows) && grad.numel() > 0 && cols > 0) {
    const std::optional<CpuCodes> codes =
        cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
    if (codes.has_value()) {
      TORCH_CHECK(codes->view.bits != 0, "error_packed is empty");
      const RowOutliers o = row_outliers(codes->view, outlier_values, outlier_indices,
                                         outlier_table, rows, cols);
      const at::Tensor g2d = grad.detach().reshape({-1, rows});
      const std::vector<int64_t> out_shape = with_last(grad, cols);
      return g2d.size(0) <= kDirectMaxBatch
                 ? input_grad_direct(codes->view, o, g2d, rows, cols, out_shape)
                 : input_grad_gemm(codes->view, o, g2d, rows, cols, out_shape);
    }
  }
  const at::Tensor w = reconstruct(weight_int4, weight_scale, error_packed, error_scale,
                                   outlier_values, outlier_indices, rows, cols, error_bits,
                                   grad.scalar_type(), block_rows, fused);
  return grad.matmul(w);
}

}  // namespace kvq
}  // namespace norax
