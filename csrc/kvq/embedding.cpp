// Embedding lookups over the quantized table and the backward scatter.

#include "kvq/embedding.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <type_traits>
#include <vector>
#include <tuple>
#include <vector>

#include "kvq/checked.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {

namespace {

constexpr const char* kIndexDtypeMessage =
    "Expected tensor for argument #1 'indices' to have one of the following scalar types: "
    "Long, Int; but got ";

// Flat int64 indices, refused as the dense lookup refuses them.
at::Tensor checked_indices(const at::Tensor& indices, int64_t rows) {
  TORCH_CHECK(indices.scalar_type() == at::kLong || indices.scalar_type() == at::kInt,
              kIndexDtypeMessage, indices.scalar_type(), " instead (while checking arguments "
              "for embedding)");
  const at::Tensor idx = indices.reshape(-1).to(at::kLong).contiguous();
  if (idx.numel() > 0) {
    TORCH_CHECK_INDEX(idx.min().item<int64_t>() >= 0 && idx.max().item<int64_t>() < rows,
                      "index out of range in self");
  }
  return idx;
}

// Outlier positions as int64 and values as float32, both flat.
std::tuple<at::Tensor, at::Tensor> flat_outliers(const std::optional<at::Tensor>& values,
                                                 const std::optional<at::Tensor>& indices,
                                                 int64_t numel) {
  if (!values.has_value() || !indices.has_value() || indices->numel() == 0) return {};
  const at::Tensor pos = indices->reshape(-1).to(at::kLong).contiguous();
  TORCH_CHECK(pos.numel() == values->numel(), "outlier_indices holds ", pos.numel(),
              " positions for ", values->numel(), " outlier_values");
  const int64_t lo = pos.min().item<int64_t>(), hi = pos.max().item<int64_t>();
  TORCH_CHECK(lo >= 0 && hi < numel, "outlier_indices must lie in [0, ", numel, "), got ", lo,
              "..", hi);
  return {pos, values->reshape(-1).to(at::kFloat).contiguous()};
}

// Decodes one row with per-row tables of the two products, (code - 8) * s
// and (error value) * t: the same float32 products and sum as the
// reconstruction, looked up instead of recomputed per element.
template <int BITS>
struct RowTables {
  static constexpr int kFields = BITS == 8 ? 1 : (1 << BITS);
  float w[16];
  float e[kFields];

  RowTables(float s, float t) {
    for (int k = 0; k < 16; ++k) w[k] = static_cast<float>(k - kInt4Offset) * s;
    if constexpr (BITS != 8) {
      for (int k = 0; k < kFields; ++k) {
        const uint8_t byte = static_cast<uint8_t>(k << flat_shift(0, BITS));
        e[k] = static_cast<float>(flat_value(byte, 0, BITS)) * t;
      }
    } else {
      e[0] = t;
    }
  }

  float error_of(const uint8_t* err, int64_t i) const {
    constexpr int per = 8 / BITS;
    if constexpr (BITS == 8) return static_cast<float>(static_cast<int8_t>(err[i])) * e[0];
    const int pos = static_cast<int>(i % per);
    return e[(err[i / per] >> flat_shift(pos, BITS)) & ((1 << BITS) - 1)];
  }

  float at(const uint8_t* w4, const uint8_t* err, int64_t i) const {
    return w[nibble_at(w4[i >> 1], static_cast<int>(i & 1))] + error_of(err, i);
  }

  // Elements [base, base + cols) into o; runs of 8 from a multiple of 8 read
  // whole bytes of both streams.
  void decode(const uint8_t* w4, const uint8_t* err, int64_t base, int64_t cols,
              float* o) const {
    int64_t c = 0;
    for (; c < cols && ((base + c) & 7) != 0; ++c) o[c] = at(w4, err, base + c);
    for (; c + 8 <= cols; c += 8) {
      const int64_t i = base + c;
      const uint8_t* p4 = w4 + i / 2;
      float v[8];
      for (int j = 0; j < 4; ++j) {
        v[2 * j] = w[p4[j] >> 4];
        v[2 * j + 1] = w[p4[j] & 0xF];
      }
      // i is a multiple of 8: field j of the run sits at a fixed bit position
      const uint8_t* pe = err + i / 8 * BITS;
      for (int j = 0; j < 8; ++j) {
        constexpr int per = 8 / BITS;
        if constexpr (BITS == 8) {
          v[j] = v[j] + static_cast<float>(static_cast<int8_t>(pe[j])) * e[0];
        } else {
          v[j] = v[j] + e[(pe[j / per] >> flat_shift(j % per, BITS)) & ((1 << BITS) - 1)];
        }
      }
      std::copy(v, v + 8, o + c);
    }
    for (; c < cols; ++c) o[c] = at(w4, err, base + c);
  }
};

// Copies a flat CPU tensor of any real dtype into a vector in one serial
// pass (a lookup touches few rows; a parallel region per small input would
// cost more than the work).
template <typename T>
std::vector<T> serial_copy(const at::Tensor& t) {
  const at::Tensor c = t.reshape(-1).contiguous();
  std::vector<T> out(static_cast<size_t>(c.numel()));
  AT_DISPATCH_ALL_TYPES_AND2(at::kHalf, at::kBFloat16, c.scalar_type(), "kvq_lookup_copy", [&] {
    const scalar_t* p = c.data_ptr<scalar_t>();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(p[i]);
  });
  return out;
}

// A flat CPU tensor read as float32 values: float16 and float32 data are
// read in place, anything else is converted once.
class FloatReader {
 public:
  explicit FloatReader(const at::Tensor& t) : data_(t.reshape(-1).contiguous()) {
    if (data_.scalar_type() == at::kHalf) {
      half_ = data_.data_ptr<at::Half>();
      return;
    }
    if (data_.scalar_type() != at::kFloat) data_ = data_.to(at::kFloat);
    single_ = data_.data_ptr<float>();
  }
  float operator[](int64_t i) const { return half_ ? static_cast<float>(half_[i]) : single_[i]; }
  int64_t size() const { return data_.numel(); }

 private:
  at::Tensor data_;
  const at::Half* half_ = nullptr;
  const float* single_ = nullptr;
};

template <int BITS, typename pos_t>
void lookup_rows_cpu(const int64_t* ids, int64_t n, const uint8_t* w4, const uint8_t* err,
                     const FloatReader& s4, const FloatReader& s2, int64_t cols,
                     const pos_t* opos, const FloatReader& oval, int64_t n_out, float* out) {
  const bool s4_one = s4.size() == 1, s2_one = s2.size() == 1;
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(cols, 1));
  at::parallel_for(0, n, grain, [&](int64_t a, int64_t b) {
    for (int64_t k = a; k < b; ++k) {
      const int64_t r = ids[k];
      const int64_t base = r * cols;
      float* o = out + k * cols;
      RowTables<BITS>(s4[s4_one ? 0 : r], s2[s2_one ? 0 : r]).decode(w4, err, base, cols, o);
      for (int64_t j = std::lower_bound(opos, opos + n_out, base) - opos;
           j < n_out && opos[j] < base + cols; ++j) {
        o[opos[j] - base] = oval[j];
      }
    }
  });
}

template <typename pos_t>
bool ascending(const at::Tensor& pos) {
  const pos_t* p = pos.data_ptr<pos_t>();
  return std::is_sorted(p, p + pos.numel());
}

// One pass: every looked-up row decoded straight into its place, then the
// row's outliers (found by binary search in the ascending positions) written
// over it.  The quantizer lists outliers in ascending order, and they are
// read in place; positions out of order are sorted first, stably, so a
// repeated position keeps the value listed last, as the reconstruction's
// write does.
at::Tensor lookup_cpu(const at::Tensor& indices, const at::Tensor& weight_int4,
                      const at::Tensor& weight_scale, const at::Tensor& error_packed,
                      const at::Tensor& error_scale,
                      const std::optional<at::Tensor>& outlier_values,
                      const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                      int64_t cols, int64_t error_bits, at::IntArrayRef out_shape) {
  TORCH_CHECK(weight_int4.scalar_type() == at::kByte, "weight_int4 must be uint8, got ",
              weight_int4.scalar_type());
  TORCH_CHECK(error_packed.scalar_type() == packed_code_dtype(error_bits), "error_packed must be ",
              packed_code_dtype(error_bits), " for ", error_bits, "-bit error codes, got ",
              error_packed.scalar_type());
  const int64_t n = checked_elements(rows, cols, "rows * cols");
  TORCH_CHECK(weight_int4.numel() >= (n + 1) / 2, "weight_int4 holds ", weight_int4.numel(),
              " bytes, fewer than the ", (n + 1) / 2, " the table needs");
  const int64_t need = checked_add(checked_mul(n, error_bits, "the error bits of the table"), 7,
                                   "the error bits of the table") / 8;
  TORCH_CHECK(error_packed.numel() >= need, "error_packed holds ", error_packed.numel(),
              " bytes, fewer than the ", need, " the table needs at ", error_bits, " bits");
  check_scale(weight_scale, "weight_scale", rows);
  check_scale(error_scale, "error_scale", rows);
  const std::vector<int64_t> ids = serial_copy<int64_t>(indices);
  for (const int64_t r : ids) TORCH_CHECK_INDEX(r >= 0 && r < rows, "index out of range in self");

  at::Tensor opos = at::empty({0}, at::kLong);
  at::Tensor oval = at::empty({0}, at::kFloat);
  if (outlier_values.has_value() && outlier_indices.has_value()) {
    opos = outlier_indices->reshape(-1).contiguous();
    oval = outlier_values->reshape(-1);
    TORCH_CHECK(opos.numel() == oval.numel(), "outlier_indices holds ", opos.numel(),
                " positions for ", oval.numel(), " outlier_values");
    const bool in_order = opos.scalar_type() == at::kInt    ? ascending<int32_t>(opos)
                          : opos.scalar_type() == at::kLong ? ascending<int64_t>(opos)
                                                            : false;
    if (!in_order) {
      auto [sorted, order] = at::sort(opos.to(at::kLong), /*stable=*/std::optional<bool>(true),
                                      /*dim=*/0, /*descending=*/false);
      opos = sorted.contiguous();
      oval = oval.index_select(0, order);
    }
    if (opos.numel() > 0) {
      const at::Tensor ends = at::stack({opos[0], opos[-1]}).to(at::kLong);
      const int64_t lo = ends[0].item<int64_t>(), hi = ends[1].item<int64_t>();
      TORCH_CHECK(lo >= 0 && hi < n, "outlier_indices must lie in [0, ", n, "), got ", lo, "..",
                  hi);
    }
  }
  const FloatReader s4(weight_scale), s2(error_scale), values(oval);
  const at::Tensor w4 = weight_int4.contiguous(), err = error_packed.contiguous();
  at::Tensor out = at::empty(out_shape, w4.options().dtype(at::kFloat));
  const auto run = [&](auto bits_c, const auto* pos) {
    lookup_rows_cpu<decltype(bits_c)::value>(
        ids.data(), static_cast<int64_t>(ids.size()), w4.data_ptr<uint8_t>(),
        static_cast<const uint8_t*>(err.data_ptr()), s4, s2, cols, pos, values, opos.numel(),
        out.data_ptr<float>());
  };
  const auto with_positions = [&](auto bits_c) {
    if (opos.scalar_type() == at::kInt) {
      run(bits_c, opos.data_ptr<int32_t>());
    } else {
      run(bits_c, opos.data_ptr<int64_t>());
    }
  };
  switch (error_bits) {
    case 1: with_positions(std::integral_constant<int, 1>{}); break;
    case 2: with_positions(std::integral_constant<int, 2>{}); break;
    case 4: with_positions(std::integral_constant<int, 4>{}); break;
    default: with_positions(std::integral_constant<int, 8>{}); break;
  }
  return out;
}

// Device-generic: the distinct rows decoded once, outliers written into
// them, then gathered into place.
at::Tensor lookup_aten(const at::Tensor& idx, const at::Tensor& weight_int4,
                       const at::Tensor& weight_scale, const at::Tensor& error_packed,
                       const at::Tensor& error_scale, const at::Tensor& outlier_pos,
                       const at::Tensor& outlier_val, int64_t rows, int64_t cols,
                       int64_t error_bits, at::IntArrayRef out_shape) {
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
  at::Tensor out = at::empty(out_shape, decoded.options());
  at::Tensor out2d = out.view({idx.numel(), cols});
  at::index_select_out(out2d, decoded, 0, inverse.reshape(-1));
  return out;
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
  const int64_t numel = checked_elements(rows, cols, "rows * cols");
  TORCH_CHECK(error_packed.numel() > 0 || numel == 0, "error_packed is empty");
  // The rows are written into a tensor of the final shape: a reshaped one
  // would be a view, and a view handed out by the streaming lookup's
  // autograd function could not be changed in place.
  std::vector<int64_t> shape = indices.sizes().vec();
  shape.push_back(cols);
  if (fused && indices.is_cpu() && weight_int4.is_cpu() && error_packed.is_cpu() &&
      weight_scale.is_cpu() && error_scale.is_cpu()) {
    TORCH_CHECK(indices.scalar_type() == at::kLong || indices.scalar_type() == at::kInt,
                kIndexDtypeMessage, indices.scalar_type(), " instead (while checking arguments "
                "for embedding)");
    return lookup_cpu(indices, weight_int4, weight_scale, error_packed, error_scale,
                      outlier_values, outlier_indices, rows, cols, error_bits, shape);
  }
  const at::Tensor idx = checked_indices(indices, rows).to(weight_int4.device());
  auto [outlier_pos, outlier_val] = flat_outliers(outlier_values, outlier_indices, numel);
  return lookup_aten(idx, weight_int4, weight_scale, error_packed, error_scale, outlier_pos,
                     outlier_val, rows, cols, error_bits, shape);
}

at::Tensor embedding_scatter(const at::Tensor& indices, const at::Tensor& grad_rows,
                             int64_t rows, std::optional<int64_t> padding_idx, bool fused) {
  TORCH_CHECK(rows >= 0, "rows must not be negative, got ", rows);
  TORCH_CHECK(grad_rows.dim() == 2, "grad_rows must be 2-D (positions, cols), got ",
              grad_rows.dim(), " dimensions");
  if (padding_idx.has_value()) {
    TORCH_CHECK_VALUE(*padding_idx >= -rows && *padding_idx < rows,
                      "Padding_idx must be within num_embeddings");
    if (*padding_idx < 0) *padding_idx += rows;
  }
  const at::Tensor idx = checked_indices(indices, rows).to(grad_rows.device());
  TORCH_CHECK(grad_rows.size(0) == idx.numel(), "grad_rows holds ", grad_rows.size(0),
              " rows for ", idx.numel(), " indices");
  const int64_t cols = grad_rows.size(1);
  checked_elements(rows, cols, "rows * cols");
  const at::Tensor g = grad_rows.to(at::kFloat).contiguous();
  at::Tensor out = at::zeros({rows, cols}, g.options());
  if (!(fused && g.is_cpu())) {
    // Zeroed, not skipped, so the padding row sums only zeros (also for a
    // NaN or infinite gradient there) and stays +0 as on the CPU path.
    const at::Tensor added =
        padding_idx.has_value() ? g.masked_fill((idx == *padding_idx).unsqueeze(1), 0.0) : g;
    return out.index_add_(0, idx, added);
  }
  const int64_t skipped = padding_idx.value_or(-1);
  const int64_t* ids = idx.data_ptr<int64_t>();
  const float* src = g.data_ptr<float>();
  float* dst = out.data_ptr<float>();
  const int64_t n = idx.numel();
  // Each task owns a band of columns and walks every position in order, so
  // repeated indices are summed in position order without conflicts.
  const int64_t grain = std::max<int64_t>(16, cols / std::max(1, at::get_num_threads()));
  at::parallel_for(0, cols, grain, [&](int64_t c0, int64_t c1) {
    for (int64_t i = 0; i < n; ++i) {
      if (ids[i] == skipped) continue;
      float* d = dst + ids[i] * cols;
      const float* s = src + i * cols;
      for (int64_t c = c0; c < c1; ++c) d[c] += s[c];
    }
  });
  return out;
}

std::optional<std::vector<int64_t>> outlier_bands(const at::Tensor& indices,
                                                  const std::vector<int64_t>& band_starts) {
  TORCH_CHECK(std::is_sorted(band_starts.begin(), band_starts.end()),
              "band_starts must ascend");
  const std::vector<int64_t> pos = serial_copy<int64_t>(indices.cpu());
  if (!std::is_sorted(pos.begin(), pos.end())) return std::nullopt;
  std::vector<int64_t> bounds;
  bounds.reserve(band_starts.size() + 1);
  for (const int64_t start : band_starts) {
    bounds.push_back(std::lower_bound(pos.begin(), pos.end(), start) - pos.begin());
  }
  bounds.push_back(static_cast<int64_t>(pos.size()));
  return bounds;
}

}  // namespace kvq
}  // namespace norax
