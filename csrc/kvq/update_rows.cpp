// The row-chunked streaming update as one parallel region: each task takes
// whole chunks of rows through decode, step and re-encoding.

#include "kvq/update_rows.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "kvq/buffers.h"
#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/embedding.h"
#include "kvq/fields.h"
#include "kvq/grad_codec.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"
#include "kvq/parallel.h"
#include "kvq/qmatmul.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {
namespace {

// Whether the one-pass CPU walk can take the update.  Called once
// check_sizes has passed and the bands are rounded to whole bytes, so only
// what those leave open is asked here: CPU buffers, contiguous codes, last
// rows ending inside a byte only at the buffers' end, the scales of the last
// row's groups present, outliers as float16 values.  Anything else takes the
// per-chunk calls.
bool walk_fusable(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                  const at::Tensor& error_packed, const at::Tensor& error_scale,
                  const std::optional<at::Tensor>& outlier_values,
                  const std::optional<at::Tensor>& outlier_indices, const at::Tensor& grad_scales,
                  const at::Tensor& grad_signs, int64_t rows, int64_t cols, int64_t error_bits,
                  int64_t group_size) {
  for (const at::Tensor* t : {&weight_int4, &weight_scale, &error_packed, &error_scale,
                              &grad_scales, &grad_signs}) {
    if (!t->is_cpu()) return false;
  }
  if (!weight_int4.is_contiguous() || !error_packed.is_contiguous()) return false;
  const int bits = static_cast<int>(error_bits);
  const int64_t n = rows * cols;
  const int64_t n4 = (n + 1) / 2, nE = packed_bytes(n, bits);
  if ((n % 2 != 0 || n % codes_per_byte(bits) != 0) &&
      (n4 != weight_int4.numel() || nE != error_packed.numel())) {
    return false;
  }
  if ((n - 1) / cols * cols / group_size >= grad_scales.numel()) return false;
  if (outlier_values.has_value() != outlier_indices.has_value()) return false;
  if (outlier_values.has_value()) {
    const at::Tensor& v = *outlier_values;
    const at::Tensor& i = *outlier_indices;
    if (!v.is_cpu() || !i.is_cpu() || v.scalar_type() != at::kHalf || v.dim() != 1 ||
        !v.is_contiguous() || i.numel() != v.numel() || !at::isIntegralType(i.scalar_type(), false)) {
      return false;
    }
  }
  return true;
}

// The fused walk: per chunk, the rows are decoded into a band buffer that
// each task reuses, the stored outlier values written over their positions,
// the gradient decoded and stepped in one kernel pass that also checks the
// result is finite, the band encoded in place and the outlier values
// refreshed.  Element for element what the per-chunk calls compute.
void update_rows_cpu(at::Tensor& weight_int4, const at::Tensor& weight_scale,
                     at::Tensor& error_packed, const at::Tensor& error_scale,
                     const std::optional<at::Tensor>& outlier_values,
                     const std::optional<at::Tensor>& outlier_indices,
                     const std::optional<std::vector<int64_t>>& bounds,
                     const at::Tensor& grad_scales, const at::Tensor& grad_signs, int64_t rows,
                     int64_t cols, int64_t error_bits, int64_t group_size, int64_t chunk_rows,
                     std::optional<double> decay, double lr, std::optional<int64_t> padding_idx) {
  const std::optional<CpuCodes> codes =
      cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
  const cpu::CodeView& view = codes->view;
  // The encoder's error scales: the float32 scale plus 1e-10, as a tensor
  // op so the sum rounds as it does there.
  const at::Tensor t = (error_scale.reshape(-1).to(at::kFloat) + 1e-10).contiguous();
  const float* tp = t.data_ptr<float>();
  const bool t_one = t.numel() == 1;
  const at::Tensor sf = grad_scales.reshape(-1).to(at::kFloat).contiguous();
  const float* sp = sf.data_ptr<float>();
  const int64_t last_scale = sf.numel() - 1;
  const at::Tensor sign_bytes = grad_signs.reshape(-1).contiguous();
  const uint8_t* signs = sign_bytes.data_ptr<uint8_t>();
  const bool outliers = outlier_values.has_value();
  at::Tensor idx, stored;
  if (outliers) {
    idx = outlier_indices->reshape(-1).to(at::kLong).contiguous();
    stored = outlier_values->to(at::kFloat);
  }
  const int64_t* ip = outliers ? idx.data_ptr<int64_t>() : nullptr;
  const float* vp = outliers ? stored.data_ptr<float>() : nullptr;
  at::Half* out_values = outliers ? outlier_values->data_ptr<at::Half>() : nullptr;
  const int64_t n_outliers = outliers ? idx.numel() : 0;
  const float lr_f = static_cast<float>(lr);
  const float decay_f = decay.has_value() ? static_cast<float>(*decay) : 1.0f;
  const cpu::Kernels& k = cpu::kernels();
  uint8_t* int4 = static_cast<uint8_t*>(weight_int4.data_ptr());
  uint8_t* err = static_cast<uint8_t*>(error_packed.data_ptr());
  const int bits = static_cast<int>(error_bits);
  const int64_t chunks = (rows + chunk_rows - 1) / chunk_rows;
  at::parallel_for(0, chunks, 1, [&](int64_t a, int64_t b) {
    std::vector<float> band(std::min(rows, chunk_rows) * cols);
    std::vector<float> step, padding_row;
    std::vector<at::Half> fresh;
    for (int64_t chunk = a; chunk < b; ++chunk) {
      const int64_t r0 = chunk * chunk_rows, r1 = std::min(rows, r0 + chunk_rows);
      const int64_t e0 = r0 * cols, e1 = r1 * cols;
      float* w = band.data();
      for (int64_t r = r0; r < r1; ++r) k.decode_f32(view, r, 0, cols, w + (r - r0) * cols);
      const int64_t o0 = bounds.has_value() ? (*bounds)[chunk] : 0;
      const int64_t o1 = bounds.has_value() ? (*bounds)[chunk + 1] : n_outliers;
      const auto in_chunk = [&](int64_t j) { return ip[j] >= e0 && ip[j] < e1; };
      for (int64_t j = o0; j < o1; ++j) {
        if (in_chunk(j)) w[ip[j] - e0] = vp[j];
      }
      const int64_t g0 = e0 / group_size, g1 = (e1 - 1) / group_size + 1;
      step.resize(g1 - g0);
      for (int64_t g = g0; g < g1; ++g) {
        step[g - g0] = (sp[std::min(g, last_scale)] * kGradScaleCorrection) * lr_f;
      }
      float* pad = padding_idx.has_value() && *padding_idx >= r0 && *padding_idx < r1
                       ? w + (*padding_idx - r0) * cols
                       : nullptr;
      if (pad != nullptr) padding_row.assign(pad, pad + cols);
      TORCH_CHECK_VALUE(k.grad_step(w, e0, e1 - e0, signs, step.data(), group_size, decay_f,
                                    decay.has_value()),
                        "weight_chunk holds non-finite values");
      if (pad != nullptr) {
        // The padding row takes the step of a zero gradient: decay alone.
        for (int64_t c = 0; c < cols; ++c) {
          const float kept = decay.has_value() ? padding_row[c] * decay_f : padding_row[c];
          pad[c] = kept - 0.0f * lr_f;
        }
      }
      encode_rows_f32(w, r1 - r0, cols, e0, view.s4 + (view.s4_one ? 0 : r0), view.s4_one,
                      tp + (t_one ? 0 : r0), t_one, bits, int4, err);
      // Every refreshed value is checked before the first is written.
      fresh.clear();
      for (int64_t j = o0; j < o1; ++j) {
        if (!in_chunk(j)) continue;
        fresh.push_back(static_cast<at::Half>(w[ip[j] - e0]));
        TORCH_CHECK_VALUE(std::isfinite(static_cast<float>(fresh.back())),
                          "outlier values beyond the range of ", at::kHalf,
                          ": the KVQ format stores an outlier value up to 65504 in magnitude");
      }
      auto next = fresh.begin();
      for (int64_t j = o0; j < o1; ++j) {
        if (in_chunk(j)) out_values[j] = *next++;
      }
    }
  });
  mark_rewritten(weight_int4);
  mark_rewritten(error_packed);
  if (outliers) mark_rewritten(*outlier_values);
}

}  // namespace

namespace {

// Everything a band could refuse for the size of a buffer, checked against the
// whole weight (bands of `band` rows) before the first band is written.
void check_sizes(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                 const at::Tensor& error_packed, const at::Tensor& error_scale,
                 const std::optional<at::Tensor>& outlier_values,
                 const std::optional<at::Tensor>& outlier_indices,
                 const at::Tensor& grad_scales, const at::Tensor& grad_signs, int64_t rows,
                 int64_t cols, int bits, int64_t group_size, int64_t band) {
  const int64_t n = checked_elements(rows, cols, "rows * cols");
  TORCH_CHECK(weight_int4.scalar_type() == at::kByte, "weight_int4 must be uint8, got ",
              weight_int4.scalar_type());
  check_error_buffer(error_packed, bits);
  TORCH_CHECK(weight_int4.numel() >= (n + 1) / 2 && error_packed.numel() >= packed_bytes(n, bits),
              "weight_int4 and error_packed hold ", weight_int4.numel(), " and ",
              error_packed.numel(), " bytes, fewer than the ", (n + 1) / 2, " and ",
              packed_bytes(n, bits), " that ", rows, " rows of ", cols, " values need");
  check_scale(weight_scale, "weight_scale", rows);
  check_scale(error_scale, "error_scale", rows);
  if (outlier_values.has_value() && outlier_indices.has_value()) {
    TORCH_CHECK(at::isFloatingType(outlier_values->scalar_type()),
                "outlier_values must be floating, got ", outlier_values->scalar_type());
    TORCH_CHECK(outlier_values->dim() == 1 && outlier_values->numel() == outlier_indices->numel(),
                "outlier_indices holds ", outlier_indices->numel(), " positions for ",
                outlier_values->numel(), " outlier_values");
  }
  TORCH_CHECK(group_size >= 1, "group_size must be positive, got ", group_size);
  TORCH_CHECK(at::isFloatingType(grad_scales.scalar_type()), "scales must be floating, got ",
              grad_scales.scalar_type());
  TORCH_CHECK(grad_signs.scalar_type() == at::kByte, "packed_signs must be uint8, got ",
              grad_signs.scalar_type());
  TORCH_CHECK(grad_signs.numel() >= (n + 7) / 8, "packed_signs holds ", grad_signs.numel(),
              " bytes, fewer than the ", (n + 7) / 8, " that ", n, " values need");
  // A band short of its last groups reads them with the last scale present
  // (as the row decoder does); the last band must still find one of its own.
  const int64_t last_start = rows == 0 ? 0 : (rows - 1) / band * band * cols;
  TORCH_CHECK_INDEX(n == 0 || grad_scales.numel() > last_start / group_size,
                    "scales hold no group of the rows from ", last_start / std::max<int64_t>(cols, 1));
}

// max |t| as a double (0 for an empty tensor); NaN and inf come through.  A
// CPU tensor is read in one serial pass: scales are one value per row or per
// gradient group, too few to pay for waking the thread pool.
double abs_max_of(const at::Tensor& t) {
  if (t.numel() == 0) return 0.0;
  if (!t.is_cpu()) return t.abs().max().to(at::kDouble).item<double>();
  const at::Tensor c = t.contiguous();
  double m = 0.0;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, c.scalar_type(), "abs_max_of", [&] {
    const scalar_t* p = c.data_ptr<scalar_t>();
    for (int64_t i = 0; i < c.numel(); ++i) {
      const double a = std::fabs(static_cast<double>(p[i]));
      if (!(a <= m) && m == m) m = a;  // a NaN, once taken, stays
    }
  });
  return m;
}

// Whether no band can be refused for its values: the decoded weights are at
// most 8 |weight_scale| + 128 |error_scale| (codes -8..7, error values up to
// 128) and the loaded outliers at most their largest magnitude, so bounds on
// what the step makes of them show that every weight stays finite and every
// outlier within float16.  Only for absurd steps (or non-finite scales) are
// the bands checked one by one.
bool step_stays_storable(const at::Tensor& weight_scale, const at::Tensor& error_scale,
                         const std::optional<at::Tensor>& outlier_values,
                         const at::Tensor& grad_scales, std::optional<double> decay, double lr) {
  const double margin = 1.0 + 1e-6;  // above the rounding of the few float32 operations
  const double d = decay.has_value() ? std::fabs(static_cast<double>(static_cast<float>(*decay))) : 1.0;
  const double move = std::fabs(static_cast<double>(static_cast<float>(lr))) * 1.25 *
                      abs_max_of(grad_scales);
  const double weights = 8.0 * abs_max_of(weight_scale) + 128.0 * abs_max_of(error_scale);
  bool ok = (weights * d + move) * margin < static_cast<double>(std::numeric_limits<float>::max());
  if (outlier_values.has_value()) ok = ok && (abs_max_of(*outlier_values) * d + move) * margin < 65504.0;
  return ok;
}

// Refuses a stepped band whose values the store would refuse: a non-finite
// weight, or an outlier (positions `indices`, stored in `values`) that
// float16 cannot hold.  Writes nothing.
void check_band_values(const at::Tensor& w, const at::Tensor& values, const at::Tensor& indices,
                       int64_t r0, int64_t r1, int64_t cols, double lr) {
  TORCH_CHECK_VALUE(all_finite(w), "the update would give rows ", r0, " to ", r1,
                    " non-finite weights (lr ", lr, "); nothing was changed");
  if (!indices.defined() || indices.numel() == 0) return;
  try {
    at::Tensor fresh = values.clone();
    outliers_refresh_(fresh, indices, w, r0 * cols);
  } catch (const c10::ValueError& e) {
    TORCH_CHECK_VALUE(false, "the update would move outliers of rows ", r0, " to ", r1,
                      " beyond float16 (lr ", lr, "): ", e.what_without_backtrace(),
                      "; nothing was changed");
  }
}

}  // namespace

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
  check_bits(error_bits);
  // Bands cover whole bytes of both code buffers, so none is refused for
  // starting inside a byte that another band writes; a chunk_rows beyond the
  // rows is one band.
  const int64_t unit = whole_byte_rows(cols, static_cast<int>(error_bits));
  chunk_rows = (std::min(chunk_rows, std::max<int64_t>(rows, 1)) + unit - 1) / unit * unit;
  check_sizes(weight_int4, weight_scale, error_packed, error_scale, outlier_values,
              outlier_indices, grad_scales, grad_signs, rows, cols, static_cast<int>(error_bits),
              group_size, chunk_rows);
  if (rows == 0 || cols == 0) return;  // no value to update
  const bool outliers = outlier_values.has_value() && outlier_indices.has_value();
  const int64_t chunks = (rows - 1) / chunk_rows + 1;
  // With ascending outlier positions each chunk is handed only its own
  // outliers (views of the buffers, so refreshed values land in place).
  std::optional<std::vector<int64_t>> bounds;
  if (outliers) {
    std::vector<int64_t> starts(chunks);
    for (int64_t c = 0; c < chunks; ++c) starts[c] = c * chunk_rows * cols;
    bounds = outlier_bands(*outlier_indices, starts);
  }
  const auto run = [&](int64_t chunk, bool write) {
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
    if (!write) {
      check_band_values(w, values, indices, r0, r1, cols, lr);
      return;
    }
    encode_rows(w, weight_scale, error_scale, weight_int4, error_packed, r0, error_bits, fused);
    if (own_outliers) outliers_refresh_(values, indices, w, r0 * cols);
  };
  // A band is refused only for its values, and then before any band is
  // written: when the bounds cannot rule it out, a first walk steps every
  // band and checks it, writing nothing.
  const bool check_first = !step_stays_storable(
      weight_scale, error_scale, outliers ? outlier_values : std::nullopt, grad_scales, decay, lr);
  const bool walk = fused && walk_fusable(weight_int4, weight_scale, error_packed, error_scale,
                                          outlier_values, outlier_indices, grad_scales,
                                          grad_signs, rows, cols, error_bits, group_size);
  if (check_first) {
    // The refusal names the first refused band in row order, whichever
    // thread met a refused band first.
    std::vector<std::exception_ptr> refusals(chunks);
    const auto check = [&](int64_t chunk) {
      try {
        run(chunk, false);
      } catch (...) {
        refusals[chunk] = std::current_exception();
      }
    };
    if (fused && weight_int4.is_cpu()) {
      parallel_for_in_caller_mode(0, chunks, 1, [&](int64_t a, int64_t b) {
        for (int64_t chunk = a; chunk < b; ++chunk) check(chunk);
      });
    } else {
      for (int64_t chunk = 0; chunk < chunks; ++chunk) run(chunk, false);
    }
    for (const auto& refusal : refusals) {
      if (refusal) std::rethrow_exception(refusal);
    }
  }
  if (walk) {
    update_rows_cpu(weight_int4, weight_scale, error_packed, error_scale, outlier_values,
                    outlier_indices, bounds, grad_scales, grad_signs, rows, cols, error_bits,
                    group_size, chunk_rows, decay, lr, padding_idx);
    return;
  }
  // Chunks own disjoint bytes of the code buffers (the encoder refuses
  // rows that do not start on a byte boundary) and disjoint outliers, so
  // on the CPU they run side by side in one parallel region; the calls
  // inside it run on their task's thread.
  if (fused && weight_int4.is_cpu()) {
    parallel_for_in_caller_mode(0, chunks, 1, [&](int64_t a, int64_t b) {
      for (int64_t chunk = a; chunk < b; ++chunk) run(chunk, true);
    });
  } else {
    for (int64_t chunk = 0; chunk < chunks; ++chunk) run(chunk, true);
  }
}

}  // namespace kvq
}  // namespace norax
