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

// Outliers grouped by row, each row's in their stored order (a later entry
// for the same position wins, as when they are written one after another).
struct RowOutliers {
  std::vector<int64_t> start;  // rows + 1 offsets, empty when there are none
  std::vector<int64_t> col;
  std::vector<float> val;
  std::vector<uint8_t> live;  // 0 where a later entry gives the same position

  bool none() const { return start.empty(); }

  RowOutliers(const std::optional<at::Tensor>& values, const std::optional<at::Tensor>& indices,
              int64_t rows, int64_t cols) {
    if (!values.has_value() || !indices.has_value()) return;
    const at::Tensor idx = indices->reshape(-1).to(at::kLong).contiguous();
    const at::Tensor vals = values->reshape(-1).to(at::kFloat).contiguous();
    TORCH_CHECK(idx.numel() == vals.numel(), "outlier_indices holds ", idx.numel(),
                " positions for ", vals.numel(), " outlier_values");
    const int64_t n = idx.numel();
    if (n == 0) return;
    const int64_t* ip = idx.data_ptr<int64_t>();
    const float* vp = vals.data_ptr<float>();
    const auto [lo, hi] = std::minmax_element(ip, ip + n);
    TORCH_CHECK(*lo >= 0 && *hi < rows * cols, "outlier_indices must lie in [0, ", rows * cols,
                "), got ", *lo, "..", *hi);
    // A counting sort by row keeps the stored order inside each row.
    start.assign(rows + 1, 0);
    for (int64_t i = 0; i < n; ++i) ++start[ip[i] / cols + 1];
    for (int64_t r = 0; r < rows; ++r) start[r + 1] += start[r];
    std::vector<int64_t> next(start.begin(), start.end() - 1);
    col.resize(n);
    val.resize(n);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t slot = next[ip[i] / cols]++;
      col[slot] = ip[i] % cols;
      val[slot] = vp[i];
    }
    // A position given twice keeps its last value; the products that add an
    // outlier's difference must see it once.  Stored outliers are usually
    // in increasing order, which has no repeats.
    live.assign(n, 1);
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t s0 = start[r], s1 = start[r + 1];
      const auto first = col.begin() + s0, last = col.begin() + s1;
      if (std::adjacent_find(first, last, std::greater_equal<int64_t>()) == last) continue;
      std::vector<int64_t> order(s1 - s0);
      for (int64_t j = 0; j < s1 - s0; ++j) order[j] = s0 + j;
      std::stable_sort(order.begin(), order.end(),
                       [&](int64_t p, int64_t q) { return col[p] < col[q]; });
      for (size_t j = 0; j + 1 < order.size(); ++j) {
        if (col[order[j]] == col[order[j + 1]]) live[order[j]] = 0;
      }
    }
  }

  // Writes row r's outliers in columns [c0, c1) over out[col - c0].
  template <typename Put>
  void patch(int64_t r, int64_t c0, int64_t c1, Put&& put) const {
    if (none()) return;
    for (int64_t i = start[r]; i < start[r + 1]; ++i) {
      if (live[i] && col[i] >= c0 && col[i] < c1) put(col[i] - c0, val[i]);
    }
  }
};

// Decodes elements [c0, c1) of row r into `out` in dtype (float32 lanes for
// a float32 product buffer, otherwise the dtype's own bits), outliers
// written over their positions.
void decode_typed(const cpu::Kernels& k, const cpu::CodeView& v, const RowOutliers& o,
                  at::ScalarType dtype, int64_t r, int64_t c0, int64_t c1, void* out) {
  if (dtype == at::kFloat) {
    float* p = static_cast<float*>(out);
    k.decode_f32(v, r, c0, c1, p);
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[j] = x; });
  } else if (dtype == at::kHalf) {
    uint16_t* p = static_cast<uint16_t*>(out);
    k.decode_f16(v, r, c0, c1, p);
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[j] = cpu::ref_half_bits(x); });
  } else {
    uint16_t* p = static_cast<uint16_t*>(out);
    k.decode_bf16(v, r, c0, c1, p);
    o.patch(r, c0, c1, [&](int64_t j, float x) { p[j] = cpu::ref_bfloat16_bits(x); });
  }
}

// The same as float32 values of the dtype: decoded in float32, outliers
// written, then rounded through the dtype.
void decode_as_float(const cpu::Kernels& k, const cpu::CodeView& v, const RowOutliers& o,
                     at::ScalarType dtype, int64_t r, int64_t c0, int64_t c1, float* out) {
  k.decode_f32(v, r, c0, c1, out);
  o.patch(r, c0, c1, [&](int64_t j, float x) { out[j] = x; });
  if (dtype == at::kHalf) k.round_f16(out, c1 - c0);
  if (dtype == at::kBFloat16) k.round_bf16(out, c1 - c0);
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

at::Tensor forward_direct(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& x2d,
                          const std::optional<at::Tensor>& bias, int64_t rows, int64_t cols) {
  const at::ScalarType dtype = x2d.scalar_type();
  const at::Tensor xf = x2d.to(at::kFloat).contiguous();
  const int64_t nb = xf.size(0);
  at::Tensor yf = at::empty({nb, rows}, xf.options());
  at::Tensor bf;
  if (bias.has_value()) bf = bias->reshape(-1).to(at::kFloat).contiguous();
  const float* xp = xf.data_ptr<float>();
  const float* bp = bias.has_value() ? bf.data_ptr<float>() : nullptr;
  float* yp = yf.data_ptr<float>();
  const cpu::Kernels& k = cpu::kernels();
  const int64_t grain = std::max<int64_t>(1, 16384 / cols);
  const int round = dtype == at::kHalf ? 1 : dtype == at::kBFloat16 ? 2 : 0;
  at::parallel_for(0, rows, grain, [&](int64_t a, int64_t e) {
    std::vector<float> buf(nb <= cpu::kDecodeDotRows ? 0 : cols);
    for (int64_t r = a; r < e; ++r) {
      if (nb <= cpu::kDecodeDotRows) {
        // Decoded straight into the sums; an outlier then replaces its
        // decoded value's share by its own.
        k.decode_dot(v, r, round, xp, cols, nb, yp + r, rows);
        o.patch(r, 0, cols, [&](int64_t c, float value) {
          float pair[2];
          k.decode_f32(v, r, c, c + 1, pair);
          pair[1] = value;
          if (round == 1) k.round_f16(pair, 2);
          if (round == 2) k.round_bf16(pair, 2);
          for (int64_t b = 0; b < nb; ++b) yp[b * rows + r] += (pair[1] - pair[0]) * xp[b * cols + c];
        });
      } else {
        decode_as_float(k, v, o, dtype, r, 0, cols, buf.data());
        k.dot_rows(buf.data(), xp, cols, nb, cols, yp + r, rows);
      }
      if (bp != nullptr) {
        for (int64_t b = 0; b < nb; ++b) yp[b * rows + r] += bp[r];
      }
    }
  });
  return yf.to(dtype);
}

at::Tensor forward_gemm(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& x2d,
                        const std::optional<at::Tensor>& bias, int64_t rows, int64_t cols) {
  const at::ScalarType dtype = x2d.scalar_type();
  const at::Tensor x = x2d.contiguous();
  const int64_t nb = x.size(0);
  at::Tensor y = at::empty({nb, rows}, x.options());
  const cpu::Kernels& k = cpu::kernels();
  const int64_t blocks = (rows + kGemmRows - 1) / kGemmRows;
  const int64_t elem = x.element_size();
  parallel_for_in_caller_mode(0, blocks, 1, [&](int64_t a, int64_t e) {
    at::Tensor w = at::empty({kGemmRows, cols}, x.options());
    char* wp = static_cast<char*>(w.data_ptr());
    for (int64_t blk = a; blk < e; ++blk) {
      const int64_t r0 = blk * kGemmRows, nr = std::min(kGemmRows, rows - r0);
      for (int64_t r = 0; r < nr; ++r) {
        decode_typed(k, v, o, dtype, r0 + r, 0, cols, wp + r * cols * elem);
      }
      at::Tensor out = y.narrow(1, r0, nr);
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
                             const at::Tensor& g2d, int64_t rows, int64_t cols) {
  const at::ScalarType dtype = g2d.scalar_type();
  const at::Tensor gf = g2d.to(at::kFloat).contiguous();
  const int64_t nb = gf.size(0);
  at::Tensor gx = at::zeros({nb, cols}, gf.options());
  const float* gp = gf.data_ptr<float>();
  float* xp = gx.data_ptr<float>();
  const cpu::Kernels& k = cpu::kernels();
  const int64_t bands = (cols + kGradCols - 1) / kGradCols;
  at::parallel_for(0, bands, 1, [&](int64_t a, int64_t e) {
    std::vector<float> buf(kGradCols);
    for (int64_t band = a; band < e; ++band) {
      const int64_t c0 = band * kGradCols, c1 = std::min(cols, c0 + kGradCols);
      for (int64_t r = 0; r < rows; ++r) {
        decode_as_float(k, v, o, dtype, r, c0, c1, buf.data());
        k.axpy_rows(buf.data(), gp + r, rows, nb, c1 - c0, xp + c0, cols);
      }
    }
  });
  return gx.to(dtype);
}

at::Tensor input_grad_gemm(const cpu::CodeView& v, const RowOutliers& o, const at::Tensor& g2d,
                           int64_t rows, int64_t cols) {
  const at::ScalarType dtype = g2d.scalar_type();
  const at::Tensor g = g2d.contiguous();
  const int64_t nb = g.size(0);
  at::Tensor gx = at::empty({nb, cols}, g.options());
  const cpu::Kernels& k = cpu::kernels();
  const int64_t bands = (cols + kGemmGradCols - 1) / kGemmGradCols;
  const int64_t elem = g.element_size();
  parallel_for_in_caller_mode(0, bands, 1, [&](int64_t a, int64_t e) {
    at::Tensor w = at::empty({rows, kGemmGradCols}, g.options());
    char* wp = static_cast<char*>(w.data_ptr());
    for (int64_t band = a; band < e; ++band) {
      const int64_t c0 = band * kGemmGradCols, c1 = std::min(cols, c0 + kGemmGradCols);
      for (int64_t r = 0; r < rows; ++r) {
        decode_typed(k, v, o, dtype, r, c0, c1, wp + r * kGemmGradCols * elem);
      }
      at::Tensor out = gx.narrow(1, c0, c1 - c0);
      at::mm_out(out, g, w.narrow(1, 0, c1 - c0));
    }
  });
  return gx;
}

}  // namespace

at::Tensor quantized_linear(const at::Tensor& x, const at::Tensor& weight_int4,
                            const at::Tensor& weight_scale, const at::Tensor& error_packed,
                            const at::Tensor& error_scale,
                            const std::optional<at::Tensor>& outlier_values,
                            const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                            int64_t cols, int64_t error_bits,
                            const std::optional<at::Tensor>& bias, int64_t block_rows,
                            bool fused) {
  check_bits(error_bits);
  const bool bias_ok = !bias.has_value() || (bias->scalar_type() == x.scalar_type() &&
                                             bias->is_cpu() && bias->dim() == 1 &&
                                             bias->numel() == rows);
  if (fused && bias_ok && fusable(x, cols) && x.numel() > 0 && rows > 0) {
    const std::optional<CpuCodes> codes =
        cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
    if (codes.has_value()) {
      TORCH_CHECK(codes->view.bits != 0, "error_packed is empty");
      const RowOutliers o(outlier_values, outlier_indices, rows, cols);
      // Detached: the GEMM writes through out= calls, which autograd refuses
      // for inputs that need a gradient; the autograd functions around these
      // products give the gradients.
      const at::Tensor x2d = x.detach().reshape({-1, cols});
      std::optional<at::Tensor> b;
      if (bias.has_value()) b = bias->detach();
      const at::Tensor y = x2d.size(0) <= kDirectMaxBatch
                               ? forward_direct(codes->view, o, x2d, b, rows, cols)
                               : forward_gemm(codes->view, o, x2d, b, rows, cols);
      return y.view(with_last(x, rows));
    }
  }
  const at::Tensor w = reconstruct(weight_int4, weight_scale, error_packed, error_scale,
                                   outlier_values, outlier_indices, rows, cols, error_bits,
                                   x.scalar_type(), block_rows, fused);
  return at::linear(x, w, bias);
}

at::Tensor quantized_linear_input_grad(const at::Tensor& grad, const at::Tensor& weight_int4,
                                       const at::Tensor& weight_scale,
                                       const at::Tensor& error_packed,
                                       const at::Tensor& error_scale,
                                       const std::optional<at::Tensor>& outlier_values,
                                       const std::optional<at::Tensor>& outlier_indices,
                                       int64_t rows, int64_t cols, int64_t error_bits,
                                       int64_t block_rows, bool fused) {
  check_bits(error_bits);
  if (fused && fusable(grad, rows) && grad.numel() > 0 && cols > 0) {
    const std::optional<CpuCodes> codes =
        cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
    if (codes.has_value()) {
      TORCH_CHECK(codes->view.bits != 0, "error_packed is empty");
      const RowOutliers o(outlier_values, outlier_indices, rows, cols);
      const at::Tensor g2d = grad.detach().reshape({-1, rows});
      const at::Tensor gx = g2d.size(0) <= kDirectMaxBatch
                                ? input_grad_direct(codes->view, o, g2d, rows, cols)
                                : input_grad_gemm(codes->view, o, g2d, rows, cols);
      return gx.view(with_last(grad, cols));
    }
  }
  const at::Tensor w = reconstruct(weight_int4, weight_scale, error_packed, error_scale,
                                   outlier_values, outlier_indices, rows, cols, error_bits,
                                   grad.scalar_type(), block_rows, fused);
  return grad.matmul(w);
}

}  // namespace kvq
}  // namespace norax
