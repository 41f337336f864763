// Per-row KVQ packing: a device-generic ATen path and a fused CPU loop.
//
// Both produce the layout of kvq/rowpack_math.h bit for bit; the ATen path
// spells out the steps as tensor operations so it runs on CUDA tensors too.

#include "kvq/rowpack.h"

#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>

#include <vector>

#include "kvq/fields.h"
#include "kvq/rowpack_math.h"

namespace norax {
namespace kvq {
namespace {

using at::Tensor;
namespace rp = rowpack;

// max |t| along each row as a (rows, 1) column; an empty row has maximum 0
// (amax refuses to reduce over an empty dimension).
Tensor row_abs_max(const Tensor& t) {
  if (t.size(1) == 0) return at::zeros({t.size(0), 1}, t.options());
  return t.abs().amax(1, /*keepdim=*/true);
}

// Row steps as a column.  The divisor is a tensor on the weight's device:
// CUDA turns division by a host scalar into multiplication by its
// reciprocal, which can round differently from the kernel's division.
Tensor row_step(const Tensor& row_max, double max_code) {
  const Tensor divisor = at::scalar_tensor(max_code, row_max.options());
  return row_max / divisor + 1e-10;
}

// Round half to even, clamp, NaN to 0, as int8: the codes of rowpack_math.h.
Tensor round_clamp_codes(const Tensor& scaled, int64_t lim) {
  return scaled.round().clamp_(-lim, lim).nan_to_num_(0.0).to(at::kChar);
}

// Append zero columns to reach a multiple of `per_byte` (fill codes are 0).
Tensor pad_columns(const Tensor& codes, int64_t per_byte) {
  const int64_t pad = (per_byte - codes.size(1) % per_byte) % per_byte;
  return pad ? at::constant_pad_nd(codes, {0, pad}, 0) : codes;
}

// Column j of every `per_byte`-wide group, shifted into its bit position
// (first column on top) and or-ed together.
Tensor pack_columns(const Tensor& codes, int64_t per_byte) {
  const Tensor padded = pad_columns(codes, per_byte);
  const int64_t bits = 8 / per_byte;
  Tensor packed = at::zeros({padded.size(0), padded.size(1) / per_byte}, padded.options());
  for (int64_t j = 0; j < per_byte; ++j) {
    const Tensor column = padded.slice(1, j, c10::nullopt, per_byte);
    packed.bitwise_or_(at::bitwise_left_shift(column, bits * (per_byte - 1 - j)));
  }
  return packed;
}

std::tuple<Tensor, Tensor, Tensor, Tensor> rowpack_aten(const Tensor& w) {
  const Tensor int4_scale = row_step(row_abs_max(w), kInt4Max);
  const Tensor weight_q = round_clamp_codes(w / int4_scale, kInt4Max);
  const Tensor error = w - weight_q.to(at::kFloat) * int4_scale;
  const Tensor error_scale = row_step(row_abs_max(error), 1.0);
  const Tensor error_q = round_clamp_codes(error / error_scale, 1);
  const Tensor int4_packed = pack_columns((weight_q + kInt4Offset).to(at::kByte), 2);
  const Tensor error_packed = pack_columns((error_q + kField2Offset).to(at::kByte), 4);
  return {int4_packed, int4_scale.squeeze(1), error_packed, error_scale.squeeze(1)};
}

// One row in four vectorisable passes over per-thread scratch: the maximum,
// the 4-bit codes with their residuals, the error codes, then the packing.
// Same helpers as the kernel, arranged so each weight is divided only once
// per stage.
struct RowScratch {
  explicit RowScratch(int64_t cols) : residual(cols), q(cols), e(cols) {}
  std::vector<float> residual;
  std::vector<int8_t> q;
  std::vector<int8_t> e;
};

void pack_row_fused(const float* row, int64_t cols, RowScratch& scratch, uint8_t* int4_out,
                    float* s_out, uint8_t* error_out, float* t_out) {
  float* res = scratch.residual.data();
  int8_t* q = scratch.q.data();
  int8_t* e = scratch.e.data();
  uint32_t m = 0;
  for (int64_t c = 0; c < cols; ++c) m = rp::max_bits(m, rp::abs_bits(row[c]));
  const float s = rp::int4_step(rp::from_bits(m));
  uint32_t em = 0;
  for (int64_t c = 0; c < cols; ++c) {
    const int code = rp::int4_value(row[c], s);
    q[c] = static_cast<int8_t>(code);
    res[c] = rp::residual_of(row[c], code, s);
    em = rp::max_bits(em, rp::abs_bits(res[c]));
  }
  const float t = rp::error_step(rp::from_bits(em));
  for (int64_t c = 0; c < cols; ++c) e[c] = static_cast<int8_t>(rp::error_value(res[c], t));

  // Whole bytes in the flat layout; a row's last, partly used byte keeps 0 in
  // its unused slots rather than the field of the value 0.
  const int64_t full4 = cols / 2;
  pack_whole_bytes<4>(q, full4, int4_out);
  if (cols % 2) int4_out[full4] = pack_nibbles(q[cols - 1] + kInt4Offset, 0);
  const int64_t full2 = cols / 4;
  pack_whole_bytes<2>(e, full2, error_out);
  if (cols % 4) {
    int byte = 0;
    for (int64_t c = 4 * full2; c < cols; ++c) {
      byte |= (e[c] + kField2Offset) << field2_shift(static_cast<int>(c - 4 * full2));
    }
    error_out[full2] = static_cast<uint8_t>(byte);
  }
  *s_out = s;
  *t_out = t;
}

std::tuple<Tensor, Tensor, Tensor, Tensor> rowpack_cpu_fused(const Tensor& weight) {
  const Tensor w = weight.contiguous();
  const int64_t rows = w.size(0);
  const int64_t cols = w.size(1);
  const int64_t int4_bytes = rp::int4_row_bytes(cols);
  const int64_t error_bytes = rp::error_row_bytes(cols);
  const auto byte_opts = w.options().dtype(at::kByte);
  Tensor int4_packed = at::empty({rows, int4_bytes}, byte_opts);
  Tensor int4_scale = at::empty({rows}, w.options());
  Tensor error_packed = at::empty({rows, error_bytes}, byte_opts);
  Tensor error_scale = at::empty({rows}, w.options());
  const float* src = w.const_data_ptr<float>();
  uint8_t* i4 = int4_packed.mutable_data_ptr<uint8_t>();
  float* s = int4_scale.mutable_data_ptr<float>();
  uint8_t* e2 = error_packed.mutable_data_ptr<uint8_t>();
  float* t = error_scale.mutable_data_ptr<float>();
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(cols, 1));
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    RowScratch scratch(cols);
    for (int64_t r = begin; r < end; ++r) {
      pack_row_fused(src + r * cols, cols, scratch, i4 + r * int4_bytes, s + r,
                     e2 + r * error_bytes, t + r);
    }
  });
  return {int4_packed, int4_scale, error_packed, error_scale};
}

}  // namespace

std::tuple<Tensor, Tensor, Tensor, Tensor> rowpack_quantize(const Tensor& weight, bool fused) {
  TORCH_CHECK(weight.dim() == 2, "rowpack_quantize: weight must be 2-D, got ", weight.dim(),
              " dimensions");
  TORCH_CHECK(!weight.is_complex(), "rowpack_quantize: weight must be real, got ",
              weight.scalar_type());
  // Codes and steps are storage, not a function to differentiate: a weight
  // that requires grad must not make the tensor path record a graph that
  // keeps weight-sized intermediates alive behind the returned steps (the
  // fused loop and the library return plain tensors too).
  at::NoGradGuard no_grad;
  const Tensor w = weight.to(at::kFloat);
  if (fused && w.is_cpu()) return rowpack_cpu_fused(w);
  return rowpack_aten(w);
}

}  // namespace kvq
}  // namespace norax
