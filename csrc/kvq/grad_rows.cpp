// Row-range decoder of a compressed gradient: only the groups and sign bytes
// that cover the wanted rows are read, so a band of rows of a large layer is
// decoded without forming the whole gradient.

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>

#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/grad_codec.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"

namespace norax {
namespace kvq {
namespace {

// Python-style slice [a, b) of a 1-D tensor: clipped to its length.
at::Tensor clipped_slice(const at::Tensor& t, int64_t a, int64_t b) {
  const int64_t n = t.numel();
  a = std::min(a, n);
  b = std::max(a, std::min(b, n));
  return t.reshape(-1).narrow(0, a, b - a);
}

}  // namespace

at::Tensor decode_grad_rows(const at::Tensor& scales, const at::Tensor& packed_signs,
                            int64_t row_start, int64_t row_end, int64_t cols,
                            int64_t group_size, at::Device device,
                            std::optional<int64_t> padding_idx, bool fused) {
  TORCH_CHECK(0 <= row_start && row_start <= row_end, "row_start must satisfy 0 <= row_start <= row_end, got ",
              row_start, " and ", row_end);
  TORCH_CHECK(cols >= 0, "cols must not be negative, got ", cols);
  TORCH_CHECK(group_size >= 1, "group_size must be positive, got ", group_size);
  TORCH_CHECK(at::isFloatingType(scales.scalar_type()), "scales must be floating, got ",
              scales.scalar_type());
  TORCH_CHECK(packed_signs.scalar_type() == at::kByte, "packed_signs must be uint8, got ",
              packed_signs.scalar_type());
  TORCH_CHECK_VALUE(!padding_idx.has_value() || *padding_idx >= 0,
                    "padding_idx must be a row of the whole gradient (>= 0), got ",
                    padding_idx.value_or(0));
  // The padding row's place in the result, or -1 when it lies elsewhere.
  const int64_t zero_row =
      padding_idx.has_value() && *padding_idx >= row_start && *padding_idx < row_end
          ? *padding_idx - row_start
          : -1;
  const int64_t rows = row_end - row_start;
  const int64_t e1 = checked_elements(row_end, cols, "row_end * cols");
  const int64_t e0 = row_start * cols, count = e1 - e0;
  const int64_t g0 = e0 / group_size;
  const int64_t g1 = checked_add(e1, group_size - 1, "row_end * cols + group_size") / group_size;
  const int64_t b0 = e0 / 8, b1 = (e1 + 7) / 8;
  const at::Tensor chunk_scales = clipped_slice(scales, g0, g1).to(at::kFloat) * kGradScaleCorrection;
  const at::Tensor chunk_bytes = clipped_slice(packed_signs, b0, b1);
  if (count == 0) return at::empty({rows, cols}, chunk_scales.options());
  // A range short of its last groups reads them with the last scale present;
  // one without any of its groups, or short of sign bytes, has nothing to read.
  TORCH_CHECK_INDEX(chunk_scales.numel() > 0, "scales hold no group of rows ", row_start, " to ",
                    row_end);
  TORCH_CHECK(chunk_bytes.numel() == b1 - b0, "packed_signs holds ", packed_signs.numel(),
              " bytes, fewer than the ", b1, " that rows up to ", row_end, " need");
  TORCH_CHECK(scales.device() == packed_signs.device(), "scales and packed_signs must lie on one device");

  if (fused && scales.is_cpu() && device.is_cpu()) {
    at::Tensor out = at::empty({rows, cols}, chunk_scales.options());
    const at::Tensor cs = chunk_scales.contiguous();
    const at::Tensor cb = chunk_bytes.contiguous();
    const float* sp = cs.data_ptr<float>();
    const uint8_t* bp = cb.data_ptr<uint8_t>();
    const int64_t last = cs.numel() - 1;
    float* o = out.data_ptr<float>();
    // Result elements [a, b), one value at a time.
    const auto decode_values = [=](int64_t a, int64_t b) {
      // Walk the group index along instead of dividing for every element.
      int64_t g = (e0 + a) / group_size - g0;
      int64_t left = group_size - (e0 + a) % group_size;
      float scale = sp[std::min(g, last)];
      for (int64_t k = a; k < b; ++k) {
        if (left == 0) {
          ++g;
          left = group_size;
          scale = sp[std::min(g, last)];
        }
        --left;
        const int64_t bit = e0 + k - 8 * b0;
        o[k] = scale * (grad_sign_at(bp[bit >> 3], static_cast<int>(bit & 7)) ? 1.0f : -1.0f);
      }
    };
    // The whole groups that have a scale go through the CPU kernels, as in
    // the whole-gradient decoder (same products); the partial groups at both
    // ends, and groups past the last scale, are decoded value by value.
    const int64_t whole0 = (e0 + group_size - 1) / group_size;
    const int64_t whole1 = std::min(e1 / group_size, g0 + last + 1);
    if (group_size % 8 == 0 && whole0 < whole1) {
      const at::Tensor raw = clipped_slice(scales, whole0, whole1).to(at::kFloat).contiguous();
      const float* rp = raw.data_ptr<float>();
      const cpu::Kernels& k = cpu::kernels();
      decode_values(0, whole0 * group_size - e0);
      at::parallel_for(whole0, whole1, std::max<int64_t>(1, (1 << 14) / group_size),
                       [&](int64_t ga, int64_t gb) {
                         k.grad_decode_groups(rp + (ga - whole0), bp + (ga * group_size / 8 - b0),
                                              gb - ga, group_size, o + (ga * group_size - e0));
                       });
      decode_values(whole1 * group_size - e0, count);
    } else {
      at::parallel_for(0, count, 1 << 14, decode_values);
    }
    if (zero_row >= 0) std::fill_n(o + zero_row * cols, cols, 0.0f);
    return out;
  }
  const at::Tensor signs = grad_sign_values(chunk_bytes).narrow(0, e0 - 8 * b0, count);
  const at::Tensor idx = at::arange(e0, e1, at::TensorOptions().dtype(at::kLong).device(device));
  const at::Tensor group = (at::div(idx, group_size, "floor") - g0).clamp(0, chunk_scales.numel() - 1);
  at::Tensor out =
      (chunk_scales.index_select(0, group.to(chunk_scales.device())) * signs).view({rows, cols});
  if (zero_row >= 0) out.select(0, zero_row).zero_();
  return out;
}

}  // namespace kvq
}  // namespace norax
