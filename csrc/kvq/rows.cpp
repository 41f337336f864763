// Writers of the flat KVQ layout against stored scales: the in-place
// row-range encoder, the locked-scale store of a whole weight, and the
// outlier refresh that keeps rewritten rows' outliers current.
//
// A row whose stored float16 scale is 0 (a zero row: 1e-10 underflows) codes
// every element as 0 and keeps its value in the error term, so no code is
// ever made from 0/0.  Non-finite weights are refused before anything is
// written.

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "kvq/buffers.h"
#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/fields.h"
#include "kvq/layer_codec.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {
namespace {

// The compute type of a weight: float64 stays, everything else is float32.
at::ScalarType compute_type(const at::Tensor& w) {
  return w.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
}

// pack_codes for a run of rows rewritten in place: a partly filled last byte
// is completed with 0 bits rather than the codes of the value 0.
at::Tensor pack_rows_aten(const at::Tensor& codes, int bits) {
  at::Tensor packed = pack_codes(codes, bits);
  const int per = codes_per_byte(bits);
  const int64_t used = codes.numel() % per;
  if (used != 0) {
    const int keep = 0xFF & ~((1 << flat_shift(used - 1, bits)) - 1);
    packed.narrow(0, packed.numel() - 1, 1).bitwise_and_(keep);
  }
  return packed;
}

// Encodes rows [a, b) of `w` (rows x cols, row-major) whose first element is
// flat element `elem0` (a byte boundary of both buffers).  s_of(r) gives the
// row's 4-bit scale, t_of(r, m) its error scale given m, the row's largest
// |residual| (at 1 bit its mean |residual|).  clear_kept(r, e) zeroes the
// residuals of row r that are not to be coded and returns how many: they set
// no step.  A last row's partly filled bytes get `fill4`/`fillE` when `last`
// is set.  Each row is coded in vectorizable passes over small per-task
// buffers, then packed.
template <typename scalar_t, typename acc_t, typename ScaleFn, typename ErrScaleFn,
          typename ClearFn>
void encode_rows_cpu(const scalar_t* w, int64_t a, int64_t b, int64_t cols, int64_t elem0,
                     ScaleFn s_of, ErrScaleFn t_of, ClearFn clear_kept, int bits, uint8_t* int4,
                     uint8_t* err, bool last, uint8_t fill4, uint8_t fillE) {
  const int mv = error_max_val(bits);
  const int64_t first = elem0 + a * cols;
  FieldWriter w4(int4 + first / 2, 4);
  FieldWriter we(err + first / codes_per_byte(bits), bits);
  std::vector<acc_t> residual(cols);
  std::vector<int8_t> q4(cols), qe(cols);
  for (int64_t r = a; r < b; ++r) {
    const scalar_t* __restrict row = w + r * cols;
    acc_t* __restrict e = residual.data();
    int8_t* __restrict q = q4.data();
    int8_t* __restrict c = qe.data();
    const acc_t s = s_of(r);
    acc_t m = 0;
    if (s == acc_t(0)) {  // every element codes as 0 and stays in the error term
      for (int64_t k = 0; k < cols; ++k) {
        e[k] = static_cast<acc_t>(row[k]) - acc_t(0) * s;
        q[k] = 0;
        m = std::max(m, std::abs(e[k]));
      }
    } else if constexpr (std::is_same_v<scalar_t, float> && std::is_same_v<acc_t, float>) {
      // The coding kernel of this CPU: the same rounding and residual.
      constexpr float inf = std::numeric_limits<float>::infinity();
      cpu::kernels().code_f32(row, cols, s, kInt4Max, -inf, inf, q, e);
      for (int64_t k = 0; k < cols; ++k) m = std::max(m, std::abs(e[k]));
    } else {
      for (int64_t k = 0; k < cols; ++k) {
        const acc_t x = static_cast<acc_t>(row[k]);
        const acc_t qv = round_clamp_value(x / s, kInt4Max);
        e[k] = x - qv * s;
        q[k] = static_cast<int8_t>(qv);
        m = std::max(m, std::abs(e[k]));
      }
    }
    const int64_t kept = clear_kept(r, e);
    if (kept > 0) m = abs_max_finite(e, cols);
    if (bits == 1) {
      const int64_t coded = cols - kept;
      m = coded > 0 ? static_cast<acc_t>(abs_sum(e, cols) / static_cast<double>(coded)) : acc_t(0);
    }
    const acc_t t = t_of(r, m);
    if (bits == 1) {
      for (int64_t k = 0; k < cols; ++k) c[k] = static_cast<int8_t>(one_bit_code(e[k]));
    } else {
      for (int64_t k = 0; k < cols; ++k) c[k] = static_cast<int8_t>(round_clamp_value(e[k] / t, mv));
    }
    w4.put_run(q, cols);
    we.put_run(c, cols);
  }
  if (last) {
    w4.finish(fill4);
    we.finish(fillE);
  }
}

// Splits rows into tasks of whole groups of 8 rows, so every task starts on
// a byte boundary of every packing whatever the column count.
template <typename F>
void for_row_groups(int64_t rows, int64_t cols, F&& f) {
  const int64_t groups = (rows + 7) / 8;
  const int64_t grain = std::max<int64_t>(1, 4096 / std::max<int64_t>(cols, 1));
  at::parallel_for(0, groups, grain, [&](int64_t ga, int64_t gb) {
    f(ga * 8, std::min(gb * 8, rows), gb * 8 >= rows);
  });
}

void check_elem_range(int64_t elem_start, int64_t n) {
  TORCH_CHECK_VALUE(elem_start >= 0, "elem_start must not be negative, got ", elem_start);
  checked_add(elem_start, n, "elem_start + rows.numel()");
}

// The outliers whose flat index lies in [elem_start, elem_start + n): their
// entry numbers in the outlier buffers and their offsets from elem_start.
std::pair<at::Tensor, at::Tensor> outliers_in_range(const at::Tensor& indices, int64_t elem_start,
                                                    int64_t n) {
  const at::Tensor idx = indices.reshape(-1).to(at::kLong);
  const at::Tensor sel = ((idx >= elem_start) & (idx < elem_start + n)).nonzero().squeeze(1);
  return {sel, idx.index_select(0, sel) - elem_start};
}

}  // namespace

bool all_finite(const at::Tensor& t) {
  TORCH_CHECK(at::isFloatingType(t.scalar_type()), "all_finite needs a floating tensor, got ",
              t.scalar_type());
  if (!t.is_cpu()) return at::isfinite(t).all().item<bool>();
  const at::Tensor c = t.contiguous();
  bool ok = true;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, c.scalar_type(), "all_finite", [&] {
    const scalar_t* p = c.data_ptr<scalar_t>();
    ok = at::parallel_reduce(
        0, c.numel(), 1 << 16, true,
        [&](int64_t a, int64_t b, bool acc) {
          for (int64_t i = a; i < b && acc; ++i) acc = std::isfinite(static_cast<double>(p[i]));
          return acc;
        },
        [](bool x, bool y) { return x && y; });
  });
  return ok;
}

void refuse_stored_scale(const std::string& name) {
  // 7 codes of the largest float16 step: the largest magnitude a row stores.
  TORCH_CHECK_VALUE(false, name,
                    " does not fit float16: the KVQ format stores weights up to about 458528 "
                    "in magnitude (7 x 65504, the largest float16 scale)");
}

void check_stored_scale(const at::Tensor& half_scale, const std::string& name) {
  if (!all_finite(half_scale)) refuse_stored_scale(name);
}

at::Tensor store_scale(const at::Tensor& scale, const std::string& name) {
  const at::Tensor half_scale = scale.to(at::kHalf);
  check_stored_scale(half_scale, name);
  return half_scale;
}

int64_t rows_below_scale_range(const at::Tensor& weight, const at::Tensor& half_scale) {
  TORCH_CHECK(weight.dim() == 2, "weight must be 2-D, got ", weight.dim(), " dims");
  const int64_t rows = weight.size(0);
  TORCH_CHECK(half_scale.numel() == 1 || half_scale.numel() == rows, "weight_scale holds ",
              half_scale.numel(), " scales for ", rows, " rows");
  TORCH_CHECK(half_scale.device() == weight.device(),
              "weight_scale must lie on the weight's device");
  const at::Tensor small = half_scale.reshape(-1).to(at::kFloat).abs() < kHalfMinNormal;
  // Trained rows are far above the range: the scales alone settle them.
  if (!small.any().item<bool>()) return 0;
  const at::Tensor w =
      small.numel() == 1 ? weight : weight.index_select(0, small.nonzero().reshape(-1));
  return w.ne(0).any(1).sum().item<int64_t>();
}

std::optional<int64_t> repeated_position(const at::Tensor& positions) {
  TORCH_CHECK(!at::isFloatingType(positions.scalar_type()) &&
                  !at::isComplexType(positions.scalar_type()) &&
                  positions.scalar_type() != at::kBool,
              "outlier positions must be an integer tensor, got ", positions.scalar_type());
  const at::Tensor pos = positions.reshape(-1).to(at::kCPU, at::kLong).contiguous();
  const int64_t* p = pos.data_ptr<int64_t>();
  const int64_t n = pos.numel();
  if (std::adjacent_find(p, p + n, std::greater_equal<int64_t>()) == p + n) return std::nullopt;
  std::vector<int64_t> sorted(p, p + n);
  std::sort(sorted.begin(), sorted.end());
  const auto it = std::adjacent_find(sorted.begin(), sorted.end());
  if (it == sorted.end()) return std::nullopt;
  return *it;
}

void encode_rows_f32(const float* rows, int64_t nrows, int64_t cols, int64_t elem0,
                     const float* scale, bool one_scale, const float* error_scale,
                     bool one_error_scale, int bits, uint8_t* weight_int4, uint8_t* error_packed) {
  encode_rows_cpu<float, float>(
      rows, 0, nrows, cols, elem0, [&](int64_t r) { return scale[one_scale ? 0 : r]; },
      [&](int64_t r, float) { return error_scale[one_error_scale ? 0 : r]; },
      [](int64_t, float*) { return int64_t{0}; }, bits, weight_int4, error_packed, true, 0, 0);
}

void encode_rows(const at::Tensor& weight_rows, const at::Tensor& weight_scale,
                 const at::Tensor& error_scale, at::Tensor& weight_int4, at::Tensor& error_packed,
                 int64_t row_start, int64_t error_bits, bool fused) {
  check_bits(error_bits);
  const int bits = static_cast<int>(error_bits);
  TORCH_CHECK(weight_rows.dim() == 2, "weight_chunk must be 2-D, got ", weight_rows.dim(), " dims");
  TORCH_CHECK(at::isFloatingType(weight_rows.scalar_type()), "weight_chunk must be floating, got ",
              weight_rows.scalar_type());
  TORCH_CHECK(row_start >= 0, "row_start must not be negative, got ", row_start);
  TORCH_CHECK(weight_int4.scalar_type() == at::kByte, "weight_int4 must be uint8, got ",
              weight_int4.scalar_type());
  check_error_buffer(error_packed, error_bits);
  TORCH_CHECK(weight_int4.is_contiguous() && error_packed.is_contiguous(),
              "weight_int4 and error_packed must be contiguous to be rewritten in place");
  const int64_t nrows = weight_rows.size(0);
  const int64_t cols = weight_rows.size(1);
  const int64_t row_end = checked_add(row_start, nrows, "row_start + rows");
  const int64_t e0 = checked_elements(row_end, cols, "row_end * cols") - nrows * cols;
  const int64_t n = nrows * cols;
  const int per = codes_per_byte(bits);
  check_scale(weight_scale, "weight_scale", row_end);
  check_scale(error_scale, "error_scale", row_end);
  if (n == 0) return;  // writes no byte, so no alignment to keep
  TORCH_CHECK(e0 % 2 == 0 && (e0 % per == 0), "rows from ", row_start,
              " do not start on a byte boundary of the codes (element ", e0, ")");
  const int64_t b4 = e0 / 2, n4 = (n + 1) / 2;
  const int64_t bE = e0 / per, nE = packed_bytes(n, bits);
  TORCH_CHECK(b4 + n4 <= weight_int4.numel() && bE + nE <= error_packed.numel(),
              "rows ", row_start, " to ", row_end, " reach past the stored codes");
  const bool ends_aligned = (e0 + n) % 2 == 0 && (e0 + n) % per == 0;
  TORCH_CHECK(ends_aligned || (b4 + n4 == weight_int4.numel() && bE + nE == error_packed.numel()),
              "rows ", row_start, " to ", row_end,
              " end inside a byte shared with the next row; only the last rows may");
  TORCH_CHECK(weight_int4.device() == weight_rows.device() &&
                  error_packed.device() == weight_rows.device(),
              "weight_chunk must lie on the device of the code buffers");
  TORCH_CHECK_VALUE(all_finite(weight_rows), "weight_chunk holds non-finite values");

  const at::ScalarType ct = compute_type(weight_rows);
  if (fused && weight_rows.is_cpu() && weight_scale.is_cpu() && error_scale.is_cpu()) {
    const at::Tensor w = weight_rows.contiguous();
    const at::Tensor s = scale_rows(weight_scale, row_start, row_end).reshape(-1).to(ct).contiguous();
    const at::Tensor t = (scale_rows(error_scale, row_start, row_end).reshape(-1) + 1e-10).to(ct).contiguous();
    uint8_t* int4 = static_cast<uint8_t*>(weight_int4.data_ptr());
    uint8_t* err = static_cast<uint8_t*>(error_packed.data_ptr());
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, w.scalar_type(), "kvq_encode_rows", [&] {
      using acc_t = std::conditional_t<std::is_same_v<scalar_t, double>, double, float>;
      const acc_t* sp = s.data_ptr<acc_t>();
      const acc_t* tp = t.data_ptr<acc_t>();
      const bool s_one = s.numel() == 1, t_one = t.numel() == 1;
      for_row_groups(nrows, cols, [&](int64_t a, int64_t b, bool last) {
        encode_rows_cpu<scalar_t, acc_t>(
            w.data_ptr<scalar_t>(), a, b, cols, e0,
            [&](int64_t r) { return sp[s_one ? 0 : r]; },
            [&](int64_t r, acc_t) { return tp[t_one ? 0 : r]; },
            [](int64_t, acc_t*) { return int64_t{0}; }, bits, int4, err, last, 0, 0);
      });
    });
    mark_rewritten(weight_int4);
    mark_rewritten(error_packed);
    return;
  }
  const at::Tensor w = weight_rows.to(ct);
  const at::Tensor s = scale_rows(weight_scale, row_start, row_end).to(ct);
  const at::Tensor q = aten_codes(w, s, kInt4Max);
  const at::Tensor e = w - q * s;
  // The epsilon joins the float32 scale before any widening, as in the loop.
  const at::Tensor t = (scale_rows(error_scale, row_start, row_end) + 1e-10).to(ct);
  const at::Tensor c = aten_error_codes(e, t, bits);
  const at::Tensor packed4 = pack_rows_aten(q, 4);
  const at::Tensor packedE = pack_rows_aten(c, bits);
  weight_int4.view(-1).narrow(0, b4, n4).copy_(packed4.view(weight_int4.scalar_type()));
  error_packed.view(-1).narrow(0, bE, nE).copy_(packedE.view(error_packed.scalar_type()));
}

std::tuple<at::Tensor, at::Tensor, at::Tensor> quantize_locked(
    const at::Tensor& weight, const at::Tensor& scale,
    const std::optional<at::Tensor>& kept_outliers, int64_t error_bits, int64_t chunk_rows,
    bool fused) {
  check_bits(error_bits);
  const int bits = static_cast<int>(error_bits);
  TORCH_CHECK_VALUE(weight.dim() == 2, "weight must be 2-D, got ", weight.dim(), " dims");
  TORCH_CHECK(at::isFloatingType(weight.scalar_type()), "weight must be floating, got ",
              weight.scalar_type());
  TORCH_CHECK(weight.numel() > 0, "weight must not be empty");
  TORCH_CHECK(chunk_rows >= 1, "chunk_rows must be positive, got ", chunk_rows);
  const int64_t rows = weight.size(0), cols = weight.size(1), n = rows * cols;
  check_scale(scale, "existing_scale", rows);
  TORCH_CHECK(scale.numel() == 1 || scale.numel() == rows, "existing_scale holds ",
              scale.numel(), " scales for ", rows, " rows");
  TORCH_CHECK(scale.device() == weight.device(), "existing_scale must lie on the weight's device");
  TORCH_CHECK_VALUE(all_finite(weight), "weight holds non-finite values");
  if (kept_outliers.has_value()) {
    TORCH_CHECK(!at::isFloatingType(kept_outliers->scalar_type()) &&
                    kept_outliers->scalar_type() != at::kBool,
                "outlier_indices must be an integer tensor, got ", kept_outliers->scalar_type());
    // A position listed twice would count twice among a row's kept
    // outliers, and the 1-bit error step divides by the rest.
    const std::optional<int64_t> repeated = repeated_position(*kept_outliers);
    TORCH_CHECK_VALUE(!repeated.has_value(), "kept_outliers lists position ",
                      repeated.value_or(0), " more than once: each outlier position is kept once");
  }
  const int mv = error_max_val(bits);
  const uint8_t fill4 = static_cast<uint8_t>(flat_field(0, 4));
  const uint8_t fillE = static_cast<uint8_t>(flat_field(0, bits));
  const at::ScalarType ct = compute_type(weight);
  const at::ScalarType err_dtype = packed_code_dtype(bits);

  if (fused && weight.is_cpu()) {
    // Kept outlier positions read their stored values back, so what the
    // codes miss there is no error to code: it counts as 0 (and sets no
    // row's error step), as at the clamped outliers of a fresh store.
    std::vector<int64_t> kept;
    if (kept_outliers.has_value()) {
      const at::Tensor pos = kept_outliers->reshape(-1).to(at::kCPU, at::kLong).contiguous();
      kept.assign(pos.data_ptr<int64_t>(), pos.data_ptr<int64_t>() + pos.numel());
      if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
    }
    const at::Tensor w = weight.contiguous();
    const at::Tensor s = scale.reshape(-1).to(at::kFloat).to(ct).contiguous();
    at::Tensor int4 = at::empty({(n + 1) / 2}, w.options().dtype(at::kByte));
    at::Tensor err = at::empty({packed_bytes(n, bits)}, w.options().dtype(err_dtype));
    at::Tensor es_half = at::empty({rows}, w.options().dtype(at::kHalf));
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, w.scalar_type(), "kvq_quantize_locked", [&] {
      using acc_t = std::conditional_t<std::is_same_v<scalar_t, double>, double, float>;
      const scalar_t* wp = w.data_ptr<scalar_t>();
      const acc_t* sp = s.data_ptr<acc_t>();
      const bool s_one = s.numel() == 1;
      at::Half* esp = es_half.data_ptr<at::Half>();
      for_row_groups(rows, cols, [&](int64_t a, int64_t b, bool last) {
        encode_rows_cpu<scalar_t, acc_t>(
            wp, a, b, cols, 0, [&](int64_t r) { return sp[s_one ? 0 : r]; },
            [&](int64_t r, acc_t m) {
              const acc_t es = m / static_cast<acc_t>(mv) + static_cast<acc_t>(1e-10);
              esp[r] = static_cast<at::Half>(es);
              return es;
            },
            [&](int64_t r, acc_t* e) {
              const int64_t row0 = r * cols;
              int64_t count = 0;
              for (auto it = std::lower_bound(kept.begin(), kept.end(), row0);
                   it != kept.end() && *it < row0 + cols; ++it, ++count) {
                e[*it - row0] = acc_t(0);
              }
              return count;
            },
            bits, static_cast<uint8_t*>(int4.data_ptr()), static_cast<uint8_t*>(err.data_ptr()),
            last, fill4, fillE);
      });
    });
    check_stored_scale(es_half, "error_scale");
    return {int4, err, es_half};
  }

  // Chunks of whole 8-row groups start on byte boundaries of every packing,
  // so they pack independently and only the last one is filled.
  const int64_t chunk = (std::min(chunk_rows, rows) + 7) / 8 * 8;
  const at::Tensor s_all = scale.reshape(-1).to(at::kFloat);
  std::vector<at::Tensor> int4_parts, err_parts, es_parts;
  for (int64_t start = 0; start < rows; start += chunk) {
    const int64_t end = std::min(start + chunk, rows);
    const at::Tensor w = weight.narrow(0, start, end - start).contiguous().to(ct);
    const at::Tensor s = (s_all.numel() == 1 ? s_all.reshape({})
                                             : s_all.narrow(0, start, end - start).unsqueeze(1)).to(ct);
    const at::Tensor q = aten_codes(w, s, kInt4Max);
    const at::Tensor e = w - q * s;
    std::optional<at::Tensor> coded;
    if (kept_outliers.has_value()) {
      const at::Tensor local =
          outliers_in_range(*kept_outliers, start * cols, (end - start) * cols).second.to(e.device());
      e.view(-1).index_fill_(0, local, 0);
      const at::Tensor kept = at::bincount(at::div(local, cols, "floor"), {}, end - start);
      coded = (cols - kept).to(at::kDouble).unsqueeze(1);
    }
    const at::Tensor es = aten_error_scales(e, true, bits, coded);
    const at::Tensor c = aten_error_codes(e, es, bits);
    int4_parts.push_back(pack_codes(q, 4));
    err_parts.push_back(pack_codes(c, bits));
    es_parts.push_back(es.reshape(-1));
  }
  return {at::cat(int4_parts), at::cat(err_parts).view(err_dtype),
          store_scale(at::cat(es_parts), "error_scale")};
}

void outliers_load_(at::Tensor& rows, const at::Tensor& values, const at::Tensor& indices,
                    int64_t elem_start) {
  check_elem_range(elem_start, rows.numel());
  TORCH_CHECK(rows.is_contiguous(), "rows must be contiguous");
  TORCH_CHECK(values.numel() == indices.numel(), "outlier_indices holds ", indices.numel(),
              " positions for ", values.numel(), " outlier_values");
  const auto [sel, pos] = outliers_in_range(indices, elem_start, rows.numel());
  if (sel.numel() == 0) return;
  rows.view(-1).index_put_({pos}, values.reshape(-1).index_select(0, sel).to(rows.scalar_type()));
}

void outliers_refresh_(at::Tensor& values, const at::Tensor& indices, const at::Tensor& rows,
                       int64_t elem_start) {
  check_elem_range(elem_start, rows.numel());
  TORCH_CHECK(values.dim() == 1 && values.numel() == indices.numel(), "outlier_indices holds ",
              indices.numel(), " positions for ", values.numel(), " outlier_values");
  const auto [sel, pos] = outliers_in_range(indices, elem_start, rows.numel());
  if (sel.numel() == 0) return;
  const at::Tensor fresh = rows.reshape(-1).index_select(0, pos).to(values.scalar_type());
  TORCH_CHECK_VALUE(all_finite(fresh), "outlier values beyond the range of ", values.scalar_type(),
                    ": the KVQ format stores an outlier value up to 65504 in magnitude");
  values.index_put_({sel}, fresh);
}

}  // namespace kvq
}  // namespace norax
