// Compressed-gradient encoder, decoder and micro-batch accumulation.

#include "kvq/grad_codec.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <vector>

#include "kvq/buffers.h"
#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/layout.h"

namespace norax {
namespace kvq {

namespace {

constexpr int64_t kGroupGrain = 256;  // groups per parallel task

// A multiple of 8 makes each group fill whole sign bytes, so two groups never share a byte and
// parallel tasks over groups write disjoint bytes.
void check_group_size(int64_t group_size) {
  TORCH_CHECK(group_size > 0 && group_size % 8 == 0,
              "gradient group size must be a positive multiple of 8, got ", group_size);
}

// Ceiling division: n = 1000 with group_size 256 gives 4 groups, 1024 padded values; n = 0 gives
// 0. The product is checked only so that later n_groups * group_size cannot overflow; its value is
// discarded.
int64_t groups_of(int64_t n, int64_t group_size) {
  const int64_t groups = checked_add(n, group_size - 1, "n + group_size") / group_size;
  checked_mul(groups, group_size, "n_groups * group_size");
  return groups;
}

// Encodes groups [g_begin, n_groups) of n float32 values given by value(i)
// into scales and sign bytes; values past n are the zero padding.  The
// magnitudes are summed as the CPU kernels sum them (eight float64
// accumulators, added pairwise).
template <typename ValueFn>
void encode_groups(int64_t n, int64_t g_begin, int64_t n_groups, int64_t group_size,
                   ValueFn&& value, at::Half* scales, uint8_t* signs) {
  // Each group writes only its own scale and its own group_size / 8 sign bytes, so tasks never
  // overlap.
  at::parallel_for(g_begin, n_groups, kGroupGrain, [&](int64_t g0, int64_t g1) {
    for (int64_t g = g0; g < g1; ++g) {
      // acc[b] takes the magnitudes at bit position b of every byte in the group; the eight
      // partial sums are then combined by the kernels' own pairwise helper.
      double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int64_t byte = g * group_size / 8; byte < (g + 1) * group_size / 8; ++byte) {
        int bits = 0;
        for (int b = 0; b < 8; ++b) {
          const int64_t i = byte * 8 + b;
          // Padding values add zero to the sum but still count in the divisor group_size below.
          const float v = i < n ? value(i) : 0.0f;
          acc[b] += std::abs(static_cast<double>(v));
          bits |= grad_sign_bit(v) << b;
        }
        signs[byte] = static_cast<uint8_t>(bits);
      }
      // The double mean is rounded to float32 first, then to float16.
      scales[g] = static_cast<at::Half>(
          static_cast<float>(cpu::sum_of_eight(acc) / static_cast<double>(group_size)));
    }
  });
}

// Value i of a compressed gradient as `factor` * scale * (+1 or -1): the
// decoded value for factor kGradScaleCorrection, the recorded one for 1 (the
// ATen path computes the same two float32 products).
inline float expanded(const float* scales, const uint8_t* signs, int64_t i,
                      int64_t group_size, float factor) {
  // Element i reads scale i / group_size and bit i % 8 of byte i / 8. With group_size 16 and i =
  // 21, that is scale 1 and bit 5 of byte 2.
  const float magnitude = scales[i / group_size] * factor;
  return magnitude * (grad_sign_at(signs[i / 8], static_cast<int>(i % 8)) ? 1.0f : -1.0f);
}

// The last group of n values when it is partly filled: its scale is the mean
// over the whole group, the zero padding counted, so each of its `valid`
// values was scale * group_size / valid in magnitude.  A micro-batch sum
// takes them at that magnitude, so that adding nothing changes nothing there
// either.
struct PartialGroup {
  // start is the first element of the last group, and valid is the number of real values in it.
  // For n = 1000 and group_size 256, start = 768 and valid = 232, so recorded() scales those
  // values by 256 / 232. When n fills its groups, valid equals group_size and nothing changes.
  int64_t start, valid;
  float size;
  PartialGroup(int64_t n, int64_t n_groups, int64_t group_size)
      : start(n_groups > 0 ? (n_groups - 1) * group_size : 0),
        valid(n - start),
        size(static_cast<float>(group_size)) {}
  float recorded(float value, int64_t i) const {
    return i >= start && valid < static_cast<int64_t>(size)
               ? value * size / static_cast<float>(valid)
               : value;
  }
};

inline float decoded(const float* scales, const uint8_t* signs, int64_t i,
                     int64_t group_size) {
  return expanded(scales, signs, i, group_size, kGradScaleCorrection);
}

// The input is padded with zeros to whole groups, then each group's mean magnitude is taken in
// float32. Bit b of byte j is set when element 8j + b is >= 0.
std::tuple<at::Tensor, at::Tensor> aten_encode(const at::Tensor& flat, int64_t group_size) {
  const int64_t n = flat.numel(), n_groups = groups_of(n, group_size);
  const int64_t pad = n_groups * group_size - n;
  at::Tensor ext = flat;
  if (pad > 0) ext = at::cat({flat, at::zeros({pad}, flat.options())});
  const at::Tensor scales = ext.view({n_groups, group_size}).abs().mean({1}).to(at::kHalf);
  const at::Tensor bits = ext.ge(0).view({-1, 8}).to(at::kByte);
  at::Tensor bytes = at::zeros({bits.size(0)}, bits.options());
  for (int b = 0; b < 8; ++b) bytes.bitwise_or_(bits.select(1, b).bitwise_left_shift(b));
  return {scales, bytes};
}

// The first n values of a compressed gradient as `factor` * scale * sign,
// float32, on the device of the flat scales `s` and sign bytes `p`.
at::Tensor aten_expand(const at::Tensor& s, const at::Tensor& p, int64_t n, int64_t n_groups,
                       int64_t group_size, float factor) {
  // The sign bytes and scales may hold more entries than n_groups needs, since check_compressed
  // allows extras, so both expansions are cut to n_padded and then to n.
  const at::Tensor unpacked = grad_sign_values(p);
  const int64_t n_padded = n_groups * group_size;
  // A new tensor: the caller's float32 scales must not be scaled in place.
  const at::Tensor magnitudes = s.to(at::kFloat) * factor;
  const at::Tensor expanded = magnitudes.repeat_interleave(group_size);
  return (expanded.narrow(0, 0, n_padded) * unpacked.narrow(0, 0, n_padded)).narrow(0, 0, n);
}

// Contiguous float32 in one dimension, so the fused paths can walk data_ptr directly by flat
// index.
at::Tensor flat_f32(const at::Tensor& grad) {
  TORCH_CHECK(grad.is_floating_point(), "gradient must be a floating-point tensor, got ",
              grad.scalar_type());
  return grad.detach().to(at::kFloat).reshape({-1}).contiguous();
}

// The tensors are left uninitialized; the encoding loops write the scales and sign bytes.
std::tuple<at::Tensor, at::Tensor> empty_code(int64_t n_groups, int64_t group_size,
                                              const at::TensorOptions& opts) {
  return {at::empty({n_groups}, opts.dtype(at::kHalf)),
          at::empty({n_groups * group_size / 8}, opts.dtype(at::kByte))};
}

// The scales and signs may be longer than needed. n may be any count up to n_padded, and n_padded
// is overflow-checked before it is used.
void check_compressed(const at::Tensor& scales, const at::Tensor& signs, int64_t n,
                      int64_t n_groups, int64_t group_size) {
  TORCH_CHECK(scales.is_floating_point(), "scales must be a floating-point tensor, got ",
              scales.scalar_type());
  TORCH_CHECK(signs.scalar_type() == at::kByte, "packed_signs must be uint8, got ",
              signs.scalar_type());
  const int64_t n_padded = checked_mul(n_groups, group_size, "n_groups * group_size");
  TORCH_CHECK(n >= 0 && n_groups >= 0 && n <= n_padded, "n (", n,
              ") must lie in 0 .. n_groups * ", group_size, " (n_groups = ", n_groups, ")");
  TORCH_CHECK(scales.numel() >= n_groups, "scales hold ", scales.numel(),
              " groups, n_groups is ", n_groups);
  TORCH_CHECK(signs.numel() >= n_padded / 8, "packed_signs hold ", signs.numel() * 8,
              " sign bits, ", n_groups, " groups need ", n_padded);
}

}  // namespace

void check_compressed_gradient(const at::Tensor& scales, const at::Tensor& packed_signs,
                               int64_t n, int64_t n_groups, int64_t group_size) {
  check_group_size(group_size);
  check_compressed(scales, packed_signs, n, n_groups, group_size);
}

at::Tensor grad_sign_values(const at::Tensor& bytes) {
  std::vector<at::Tensor> bits;
  // Stacking the bits along dimension 1 puts bit b of byte j at element 8j + b. Then * 2 - 1 maps
  // bit 1 to +1 and bit 0 to -1.
  for (int b = 0; b < 8; ++b) bits.push_back(bytes.bitwise_right_shift(b).bitwise_and_(1));
  return at::stack(bits, 1).reshape(-1).to(at::kFloat) * 2 - 1;
}

void grad_decode_range(const float* scales, const uint8_t* signs, int64_t e0, int64_t e1,
                       int64_t group_size, float* out) {
  // The values before the first whole group and after the last one here,
  // the whole groups through the CPU kernels.
  const int64_t g0 = (e0 + group_size - 1) / group_size, g1 = e1 / group_size;
  // g0 rounds e0 up and g1 rounds e1 down, giving the groups lying wholly inside [e0, e1). For
  // group_size 16, e0 = 10 and e1 = 50, values 10..15 and 48..49 go one at a time and groups 1..2
  // go through the kernels. For e0 = 10 and e1 = 20, g0 = g1 = 1, so everything goes one at a
  // time.
  if (g0 >= g1) {
    for (int64_t i = e0; i < e1; ++i) out[i - e0] = decoded(scales, signs, i, group_size);
    return;
  }
  for (int64_t i = e0; i < g0 * group_size; ++i) out[i - e0] = decoded(scales, signs, i, group_size);
  // The sign offset g0 * group_size / 8 is exact because group_size is a multiple of 8.
  cpu::kernels().grad_decode_groups(scales + g0, signs + g0 * group_size / 8, g1 - g0,
                                    group_size, out + (g0 * group_size - e0));
  for (int64_t i = g1 * group_size; i < e1; ++i) out[i - e0] = decoded(scales, signs, i, group_size);
}

std::tuple<at::Tensor, at::Tensor> grad_encode(const at::Tensor& grad, int64_t group_size,
                                               bool fused) {
  check_group_size(group_size);
  const at::Tensor flat = flat_f32(grad);
  // Non-CPU tensors, or fused == false, take the ATen encoder.
  if (!(fused && flat.is_cpu())) return aten_encode(flat, group_size);
  const int64_t n = flat.numel(), n_groups = groups_of(n, group_size);
  auto [scales, signs] = empty_code(n_groups, group_size, flat.options());
  const float* x = flat.data_ptr<float>();
  // Whole groups through the CPU kernels, a partly filled last one here.
  const int64_t whole = n / group_size;
  const cpu::Kernels& k = cpu::kernels();
  // The kernels take the float16 scales as their raw 16-bit patterns.
  uint16_t* scale_bits = reinterpret_cast<uint16_t*>(scales.data_ptr<at::Half>());
  uint8_t* sign_bytes = signs.data_ptr<uint8_t>();
  at::parallel_for(0, whole, kGroupGrain, [&](int64_t g0, int64_t g1) {
    k.grad_encode_groups(x + g0 * group_size, g1 - g0, group_size, scale_bits + g0,
                         sign_bytes + g0 * group_size / 8);
  });
  // When n fills its groups, whole == n_groups and this range is empty; otherwise only the partly
  // filled last group is encoded here.
  encode_groups(n, whole, n_groups, group_size, [x](int64_t i) { return x[i]; },
                scales.data_ptr<at::Half>(), sign_bytes);
  return {scales, signs};
}

at::Tensor grad_decode(const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n,
                       int64_t n_groups, int64_t group_size, at::Device device, bool fused) {
  check_compressed_gradient(scales, packed_signs, n, n_groups, group_size);
  const at::Tensor s = scales.reshape({-1}).to(device);
  const at::Tensor p = packed_signs.reshape({-1}).to(device);
  if (fused && device.is_cpu()) {
    // Only the first n_groups scales are converted to float32, the only ones the decode reads.
    const at::Tensor sf = s.narrow(0, 0, n_groups).to(at::kFloat).contiguous();
    const at::Tensor pc = p.contiguous();
    at::Tensor out = empty_for_fill({n}, sf.options());
    const float* sp = sf.data_ptr<float>();
    const uint8_t* bp = pc.data_ptr<uint8_t>();
    float* op = out.data_ptr<float>();
    // The grain counts elements, not groups. Task boundaries need not fall on group edges, which
    // grad_decode_range handles by decoding the partial groups one value at a time.
    at::parallel_for(0, n, kGroupGrain * group_size, [&](int64_t a, int64_t b) {
      grad_decode_range(sp, bp, a, b, group_size, op + a);
    });
    return out;
  }
  return aten_expand(s, p, n, n_groups, group_size, kGradScaleCorrection);
}

at::Tensor grad_expand(const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n,
                       int64_t n_groups, int64_t group_size, at::Device device) {
  check_compressed_gradient(scales, packed_signs, n, n_groups, group_size);
  at::Tensor values = aten_expand(scales.reshape({-1}).to(device),
                                  packed_signs.reshape({-1}).to(device), n, n_groups,
                                  group_size, 1.0f);
  // The partial last group is rescaled by group_size / valid, the same as PartialGroup::recorded
  // in the fused accumulate. A full last group is left unchanged.
  const PartialGroup tail(n, n_groups, group_size);
  if (tail.valid < group_size) {
    values.narrow(0, tail.start, tail.valid)
        .mul_(static_cast<float>(group_size))
        .div_(static_cast<float>(tail.valid));
  }
  return values;
}

std::tuple<at::Tensor, at::Tensor> grad_accumulate(const at::Tensor& scales,
                                                   const at::Tensor& packed_signs, int64_t n,
                                                   int64_t n_groups, const at::Tensor& grad,
                                                   int64_t group_size, bool fused) {
  check_group_size(group_size);
  check_compressed(scales, packed_signs, n, n_groups, group_size);
  const at::Tensor flat = flat_f32(grad);
  TORCH_CHECK(flat.numel() == n, "gradient holds ", flat.numel(),
              " values, the pending compressed gradient ", n);
  // Unlike the decoders, this requires the exact group count, since re-encoding produces
  // groups_of(n, group_size) groups.
  TORCH_CHECK(n_groups == groups_of(n, group_size), "n_groups (", n_groups,
              ") does not match n = ", n, " in groups of ", group_size);
  if (!(fused && flat.is_cpu())) {
    // Without the fused CPU loop the sum is done with ATen ops on the gradient's device: the
    // pending values are expanded with the tail rescaled, the new gradient is added, and the
    // result is re-encoded, padding included.
    const at::Tensor existing = grad_expand(scales, packed_signs, n, n_groups, group_size,
                                            flat.device());
    return aten_encode(existing + flat, group_size);
  }
  const at::Tensor sf =
      scales.reshape({-1}).narrow(0, 0, n_groups).to(flat.device(), at::kFloat).contiguous();
  const at::Tensor pc = packed_signs.reshape({-1}).to(flat.device()).contiguous();
  // Fresh outputs are used, so the caller's pending scales and signs stay untouched.
  auto [new_scales, new_signs] = empty_code(n_groups, group_size, flat.options());
  const float* sp = sf.data_ptr<float>();
  const uint8_t* bp = pc.data_ptr<uint8_t>();
  const float* x = flat.data_ptr<float>();
  const PartialGroup tail(n, n_groups, group_size);
  // Every group, starting from 0, is re-encoded one value at a time, because each value is the
  // recorded pending value plus the new gradient and no buffer of the sum is formed.
  encode_groups(n, 0, n_groups, group_size,
                [&](int64_t i) { return tail.recorded(expanded(sp, bp, i, group_size, 1.0f), i) + x[i]; },
                new_scales.data_ptr<at::Half>(), new_signs.data_ptr<uint8_t>());
  return {new_scales, new_signs};
}

}  // namespace kvq
}  // namespace norax
