// TORVA optimizer step, hook codec, sign-history score and state records.

#include "optim/torva.h"

#include <ATen/Dispatch.h>
#include <ATen/OpMathType.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvq/grad_codec.h"
#include "optim/torva_rule.h"

namespace norax {
namespace optim {

namespace {

constexpr int64_t kGroupGrain = 64;  // groups per parallel task

int64_t groups_of(int64_t n, int64_t group_size) { return (n + group_size - 1) / group_size; }

// Ensures group_size is positive and divisible by `multiple`. Every caller in this file passes 1,
// so only positivity is enforced here.
void check_group_size(int64_t group_size, int64_t multiple) {
  TORCH_CHECK(group_size > 0 && group_size % multiple == 0, "group_size must be a positive ",
              multiple > 1 ? "multiple of 8" : "integer", ", got ", group_size);
}

// The gradient's values in row-major order as a contiguous float32 vector
// (no copy for a contiguous float32 gradient).
at::Tensor flat_f32(const at::Tensor& grad) {
  // Integer gradients are refused before conversion. detach drops autograd history, and reshape,
  // to and contiguous each return the input unchanged when it already has that form.
  TORCH_CHECK(grad.is_floating_point(), "grad must be a floating-point tensor, got ",
              grad.scalar_type());
  return grad.detach().reshape({-1}).to(at::kFloat).contiguous();
}

// Appends zeros up to n_padded values so the flat vector splits into whole groups. For example, 10
// values in groups of 4 get two zeros to reach 12. The zeros leave a short group's magnitude sum
// and sign of sum unchanged, but a per-row mean still divides by the full group_size.
at::Tensor padded(const at::Tensor& flat, int64_t n_padded) {
  const int64_t pad = n_padded - flat.numel();
  return pad > 0 ? at::cat({flat, at::zeros({pad}, flat.options())}) : flat;
}

// Clamps before the cast so a large finite value becomes ±kHalfMax in float16 rather than
// infinity.
at::Tensor saturated_half(const at::Tensor& t) {
  return t.clamp(-kHalfMax, kHalfMax).to(at::kHalf);
}

// Exposes float16 storage as raw 16-bit patterns, the form the rule functions read and write
// (hook_scale returns one).
const uint16_t* half_ptr(const at::Tensor& t) {
  return reinterpret_cast<const uint16_t*>(t.data_ptr<at::Half>());
}
uint16_t* half_ptr_mut(at::Tensor& t) {
  return reinterpret_cast<uint16_t*>(t.data_ptr<at::Half>());
}

// Checks a per-group state tensor by dtype, total element count and device only, so any shape with
// n_groups elements passes.
void check_state(const at::Tensor& t, const char* name, at::ScalarType dtype, int64_t n_groups,
                 const at::Tensor& param) {
  TORCH_CHECK(t.scalar_type() == dtype, name, " must be ", dtype, ", got ", t.scalar_type());
  TORCH_CHECK(t.numel() == n_groups, name, " holds ", t.numel(), " values, the parameter has ",
              n_groups, " groups");
  TORCH_CHECK(t.device() == param.device(), name, " is on ", t.device(),
              ", the parameter on ", param.device());
}

// `count` parameter values after the decay and the group's update, each
// rounded to the parameter's dtype as the two in-place tensor operations do.
template <typename scalar_t>
inline void update_values(scalar_t* v, int64_t count, float update,
                          at::opmath_type<scalar_t> decay, const Coeffs& c) {
  using opmath_t = at::opmath_type<scalar_t>;
  // The update is rounded to the parameter dtype before it is widened, matching the tensor path,
  // which casts the whole update to the parameter dtype before adding it.
  const opmath_t u = static_cast<opmath_t>(static_cast<scalar_t>(update));
  for (int64_t i = 0; i < count; ++i) {
    scalar_t x = v[i];
    // Rounding x back to scalar_t between the decay and the add reproduces two separate in-place
    // operations rather than one fused multiply-add.
    if (c.apply_decay) x = static_cast<scalar_t>(static_cast<opmath_t>(x) * decay);
    v[i] = static_cast<scalar_t>(static_cast<opmath_t>(x) + u);
  }
}

using StepResult = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>;

// Per-group CPU step. `work` is the parameter itself or a contiguous copy that is written back at
// the end. Each parallel task owns a disjoint range of groups, so writes to the values and to the
// five fresh output tensors never overlap. The input states are only read.
StepResult step_fused(const at::Tensor& param, const at::Tensor& grad, const at::Tensor& streak,
                      const at::Tensor& sign_history, const at::Tensor& scale_ema,
                      const at::Tensor& scale_var_ema, double lr, double weight_decay,
                      const Coeffs& c, int64_t group_size) {
  const int64_t n = param.numel(), n_groups = groups_of(n, group_size);
  const at::Tensor g = flat_f32(grad);
  at::Tensor work = param.is_contiguous() ? param : param.contiguous();
  const at::Tensor streak_in = streak.contiguous(), hist_in = sign_history.contiguous();
  const at::Tensor ema_in = scale_ema.contiguous(), var_in = scale_var_ema.contiguous();
  const auto half_opts = streak.options().dtype(at::kHalf);
  at::Tensor scales = at::empty({n_groups}, half_opts);
  at::Tensor ema_out = at::empty({n_groups}, half_opts);
  at::Tensor var_out = at::empty({n_groups}, half_opts);
  at::Tensor streak_out = at::empty({n_groups}, streak.options().dtype(at::kByte));
  at::Tensor hist_out = at::empty({n_groups}, streak.options().dtype(at::kByte));

  const float* gp = g.data_ptr<float>();
  // Inputs are the old ema, variance, streak and history. Outputs are the scales, new ema,
  // variance, streak and history. The sixth slot is left null by this caller.
  const GroupArrays arrays = {half_ptr(ema_in), half_ptr(var_in), streak_in.data_ptr<uint8_t>(),
                              hist_in.data_ptr<uint8_t>(), half_ptr_mut(scales), nullptr,
                              half_ptr_mut(ema_out), half_ptr_mut(var_out),
                              streak_out.data_ptr<uint8_t>(), hist_out.data_ptr<uint8_t>()};
  if (work.scalar_type() == at::kFloat) {
    float* p = work.data_ptr<float>();
    at::parallel_for(0, n_groups, kGroupGrain, [&](int64_t g0, int64_t g1) {
      step_groups_f32(p, gp, n, group_size, g0, g1, arrays, c);
    });
  } else {
    // Reached for double, half and bfloat16; float32 takes the branch above through
    // step_groups_f32.
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, work.scalar_type(), "torva_step_", [&] {
      using opmath_t = at::opmath_type<scalar_t>;
      // float64 parameters take the decay factor in double, as tensor-scalar
      // arithmetic does; every other dtype in float32.
      const opmath_t decay = static_cast<opmath_t>(1.0 - lr * weight_decay);
      scalar_t* p = work.data_ptr<scalar_t>();
      at::parallel_for(0, n_groups, kGroupGrain, [&](int64_t g0, int64_t g1) {
        for (int64_t j = g0; j < g1; ++j) {
          const float update = advance_group(gp, n, group_size, j, arrays, c);
          const int64_t start = j * group_size;
          // The last group may be short. For example, with n = 10 and group_size 4, group 2 starts
          // at 8 and updates 2 values.
          update_values<scalar_t>(p + start, std::min(group_size, n - start), update, decay, c);
        }
      });
    });
  }
  // Only a non-contiguous parameter was stepped in a copy, which has to be copied back here.
  if (!work.is_same(param)) param.copy_(work);
  return {scales, streak_out, hist_out, ema_out, var_out};
}

// Tensor-op path used off CPU or when not fused. Each group's magnitude, sign, streak, EMAs and
// SNR are computed as whole-vector ops over an n_groups × group_size view. The group update is
// then broadcast onto the parameter, and the new state tensors are returned.
StepResult step_aten(const at::Tensor& param, const at::Tensor& grad, const at::Tensor& streak,
                     const at::Tensor& sign_history, const at::Tensor& scale_ema,
                     const at::Tensor& scale_var_ema, double lr, double weight_decay,
                     double streak_boost, double snr_floor, int64_t group_size) {
  const int64_t n = param.numel(), n_groups = groups_of(n, group_size);
  const at::Tensor groups = padded(flat_f32(grad), n_groups * group_size).view({n_groups, group_size});
  // The 1-norm of each row divided by its length: the mean magnitude
  // without a full-size temporary of magnitudes.
  const at::Tensor scales =
      at::linalg_vector_norm(groups, 1, at::IntArrayRef{1}).div_(static_cast<double>(group_size));
  // A group whose mean is exactly 0 counts as +1, because ge(0) holds for it.
  const at::Tensor signs = groups.mean({1}).ge(0).to(at::kFloat).mul_(2).sub_(1);
  // Bit 0 of the history holds the previous step's sign: 1 means +1 and 0 means -1.
  const at::Tensor prev_sign = sign_history.bitwise_and(1).to(at::kFloat).mul_(2).sub_(1);
  // The streak is widened to int before the +1 so that 255 saturates at the clamp instead of
  // wrapping to 0 in uint8. A sign change resets it to 0.
  const at::Tensor new_streak =
      at::where(signs.eq(prev_sign), streak.to(at::kInt).add(1).clamp_max(255), 0).to(at::kByte);
  // Ramps linearly from 1 at streak 0 to streak_boost at streak 8 or more. For example, streak 4
  // with streak_boost 2 gives 1 + 0.5·1 = 1.5.
  const at::Tensor streak_mult =
      new_streak.to(at::kFloat).div(8.0).clamp_max(1.0).mul(streak_boost - 1.0).add(1.0);

  // The new EMA is rounded through float16 before the deviation uses it, so this step sees the
  // same value that is stored for the next one.
  const double keep = 1.0 - kEmaAlpha;
  const at::Tensor ema_h =
      saturated_half(scales.mul(kEmaAlpha).add(scale_ema.to(at::kFloat).mul(keep)));
  const at::Tensor ema = ema_h.to(at::kFloat);
  // The deviation is an absolute difference, not a square.
  const at::Tensor scale_var = scales.sub(ema).abs();
  const at::Tensor var_h =
      saturated_half(scale_var.mul(kEmaAlpha).add(scale_var_ema.to(at::kFloat).mul(keep)));
  const at::Tensor var = var_h.to(at::kFloat);
  // The SNR multiplier runs from snr_floor at SNR 0 up to 1 at SNR 10 or more. For example, SNR 5
  // with floor 0.2 gives 0.5·0.8 + 0.2 = 0.6.
  const at::Tensor snr = ema.div(var.add(static_cast<double>(kSnrEps)))
                             .clamp(static_cast<double>(kSnrMin), static_cast<double>(kSnrMax));
  const at::Tensor snr_mult = snr.div(10.0).clamp_max(1.0).mul(1.0 - snr_floor).add(snr_floor);
  // The uint8 history shifts left, dropping its oldest bit, and the new sign goes into bit 0, so
  // it keeps the last eight signs.
  const at::Tensor history =
      sign_history.bitwise_left_shift(1).bitwise_or(signs.gt(0).to(at::kByte));

  // Per group, the update is -lr · scale · sign · streak multiplier · SNR multiplier, cast to the
  // parameter dtype as in the fused path.
  const at::Tensor update =
      scales.mul(-lr).mul(signs).mul(streak_mult).mul(snr_mult).to(param.scalar_type());
  // Decay is applied in place first, so the update is added to the decayed values.
  if (weight_decay > 0.0) param.mul_(1.0 - lr * weight_decay);
  // For contiguous parameters, views over the parameter's own storage take the update. The full
  // groups are a 2-D view, and the short tail takes the update of the last group. For example, n =
  // 10 and group_size 4 gives full = 2 and rest = 2, and the tail uses update[2].
  if (param.is_contiguous()) {
    // Each group's update broadcast over its values: no full-size copy.
    const at::Tensor flat = param.view({-1});
    const int64_t full = n / group_size, rest = n - full * group_size;
    if (full > 0)
      flat.narrow(0, 0, full * group_size).view({full, group_size})
          .add_(update.narrow(0, 0, full).unsqueeze(1));
    if (rest > 0) flat.narrow(0, full * group_size, rest).add_(update.narrow(0, full, 1));
  } else {
    // A non-contiguous parameter instead gets a full-size temporary: each update repeated
    // group_size times, trimmed to n and shaped like the parameter.
    param.add_(update.repeat_interleave(group_size).narrow(0, 0, n).view(param.sizes()));
  }
  // Same order as step_fused: scales, streak, history, ema, variance. The scales are saturated
  // into float16.
  return {saturated_half(scales), new_streak, history, ema_h, var_h};
}

}  // namespace

// Validates the parameter, gradient and four states, then steps the parameter in place. The fused
// per-group loop runs only when fused is set and the parameter is on the CPU. Only the gradient's
// element count is checked, not its shape.
StepResult torva_step_(const at::Tensor& param, const at::Tensor& grad, const at::Tensor& streak,
                       const at::Tensor& sign_history, const at::Tensor& scale_ema,
                       const at::Tensor& scale_var_ema, double lr, double weight_decay,
                       double streak_boost, double snr_floor, int64_t group_size, bool fused) {
  check_group_size(group_size, 1);
  TORCH_CHECK(param.is_floating_point(), "param must be a floating-point tensor, got ",
              param.scalar_type());
  TORCH_CHECK(grad.numel() == param.numel(), "grad holds ", grad.numel(),
              " values, the parameter ", param.numel());
  TORCH_CHECK(grad.device() == param.device(), "grad is on ", grad.device(),
              ", the parameter on ", param.device());
  const int64_t n_groups = groups_of(param.numel(), group_size);
  check_state(streak, "streak", at::kByte, n_groups, param);
  check_state(sign_history, "sign_history", at::kByte, n_groups, param);
  check_state(scale_ema, "scale_ema", at::kHalf, n_groups, param);
  check_state(scale_var_ema, "scale_var_ema", at::kHalf, n_groups, param);
  if (fused && param.is_cpu())
    return step_fused(param, grad, streak, sign_history, scale_ema, scale_var_ema, lr,
                      weight_decay, make_coeffs(lr, weight_decay, streak_boost, snr_floor),
                      group_size);
  return step_aten(param, grad, streak, sign_history, scale_ema, scale_var_ema, lr,
                   weight_decay, streak_boost, snr_floor, group_size);
}

// Compresses a gradient into one float16 scale and one sign bit per group, with signs packed eight
// to a byte, lowest bit first. A flag reports whether every value was finite.
std::tuple<at::Tensor, at::Tensor, bool> torva_hook_encode(const at::Tensor& grad,
                                                           int64_t group_size,
                                                           bool check_finite, bool fused) {
  check_group_size(group_size, 1);
  const at::Tensor flat = flat_f32(grad);
  const int64_t n = flat.numel(), n_groups = groups_of(n, group_size);
  const int64_t n_bytes = (n_groups + 7) / 8;
  if (!(fused && flat.is_cpu())) {
    const at::Tensor groups = padded(flat, n_groups * group_size).view({n_groups, group_size});
    const at::Tensor raw = groups.abs().mean({1});
    // Each group's raw mean magnitude is compared with the mean over all groups (plus kHookEps).
    // The clamped ratio sets scale = raw · (0.5 + 0.5·factor). For example, a factor of 1 leaves
    // raw unchanged.
    const at::Tensor mean_scale = raw.mean().add(static_cast<double>(kHookEps));
    const at::Tensor factor = raw.div(mean_scale).clamp(static_cast<double>(kHookFactorMin),
                                                        static_cast<double>(kHookFactorMax));
    const at::Tensor scales = saturated_half(raw.mul(factor.mul(0.5).add(0.5)));
    // Sign bits are zero-padded to whole bytes. Bit b of each row of eight is shifted to position
    // b and OR-ed in, so group 8·k + b lands in bit b of byte k.
    const at::Tensor bits = padded(groups.mean({1}).ge(0).to(at::kByte), n_bytes * 8);
    const at::Tensor columns = bits.view({n_bytes, 8});
    at::Tensor bytes = at::zeros({n_bytes}, bits.options());
    for (int b = 0; b < 8; ++b) bytes.bitwise_or_(columns.select(1, b).bitwise_left_shift(b));
    // The full scan, and its device-to-host read, happens only when check_finite asks for it.
    const bool finite = !check_finite || at::isfinite(flat).all().item<bool>();
    return {scales, bytes, finite};
  }
  // The bit vector is zero-filled to whole bytes, so unused bits of the last byte stay 0. Each
  // task writes only its own groups' entries.
  std::vector<float> raw(n_groups);
  std::vector<uint8_t> bits(n_bytes * 8, 0);
  const float* x = flat.data_ptr<float>();
  at::parallel_for(0, n_groups, 1, [&](int64_t g0, int64_t g1) {
    for (int64_t j = g0; j < g1; ++j) {
      const int64_t start = j * group_size;
      // group_moments receives both the group's real length and the nominal group_size, so a short
      // last group is handled there.
      const GroupMoments m = group_moments(x + start, std::min(group_size, n - start), group_size);
      raw[j] = m.scale;
      bits[j] = group_sign(m.sum) > 0.0f ? 1 : 0;
    }
  });
  // A non-finite value makes its group's magnitude non-finite; a finite sum
  // of float magnitudes never overflows the double accumulator.
  bool finite = true;
  double raw_sum = 0.0;
  for (const float r : raw) {
    finite = finite && std::isfinite(r);
    raw_sum += r;
  }
  const float mean_scale =
      n_groups > 0 ? static_cast<float>(raw_sum / static_cast<double>(n_groups)) + kHookEps : 0.0f;
  at::Tensor scales = at::empty({n_groups}, flat.options().dtype(at::kHalf));
  at::Tensor bytes = at::empty({n_bytes}, flat.options().dtype(at::kByte));
  uint16_t* sp = half_ptr_mut(scales);
  // hook_scale yields the float16 bit pattern stored directly into the output.
  for (int64_t j = 0; j < n_groups; ++j) sp[j] = hook_scale(raw[j], mean_scale);
  uint8_t* bp = bytes.data_ptr<uint8_t>();
  for (int64_t b = 0; b < n_bytes; ++b) {
    int byte = 0;
    // Same lowest-bit-first layout as the tensor path: group b·8 + i goes to bit i of byte b.
    for (int i = 0; i < 8; ++i) byte |= bits[b * 8 + i] << i;
    bp[b] = static_cast<uint8_t>(byte);
  }
  // When check_finite is false the result is reported finite without looking.
  return {scales, bytes, finite || !check_finite};
}

// Expands an encoded entry back to n float32 values, each equal to its group's scale times its
// sign.
at::Tensor torva_hook_decode(const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n,
                             int64_t n_groups, int64_t group_size, at::Device device,
                             bool fused) {
  check_group_size(group_size, 1);
  TORCH_CHECK(scales.scalar_type() == at::kHalf, "scales must be float16, got ",
              scales.scalar_type());
  TORCH_CHECK(packed_signs.scalar_type() == at::kByte, "packed_signs must be uint8, got ",
              packed_signs.scalar_type());
  // For example, n = 10 with group_size 4 requires n_groups = 3.
  TORCH_CHECK(n >= 0 && n_groups == groups_of(n, group_size), "n_groups (", n_groups,
              ") does not match n = ", n, " in groups of ", group_size);
  // Longer buffers are accepted; entries beyond n_groups are ignored.
  TORCH_CHECK(scales.numel() >= n_groups && packed_signs.numel() >= (n_groups + 7) / 8,
              "the entry holds ", scales.numel(), " scales and ", packed_signs.numel(),
              " sign bytes, too few for ", n_groups, " groups");
  TORCH_CHECK(scales.device() == device && packed_signs.device() == device,
              "the entry is on ", scales.device(), ", decoding was asked on ", device);
  if (fused && device.is_cpu()) {
    const at::Tensor s = scales.reshape({-1}).contiguous();
    const at::Tensor b = packed_signs.reshape({-1}).contiguous();
    at::Tensor out = at::empty({n}, s.options().dtype(at::kFloat));
    const uint16_t* sp = half_ptr(s);
    const uint8_t* bp = b.data_ptr<uint8_t>();
    float* op = out.data_ptr<float>();
    // Each task decodes at least 2^16 elements, and every element is decoded independently by
    // hook_value.
    at::parallel_for(0, n, 1 << 16, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) op[k] = hook_value(sp, bp, k, group_size);
    });
    return out;
  }
  // The per-group values are repeated group_size times, then trimmed to n, which drops the padding
  // of a short last group.
  const at::Tensor signs = kvq::grad_sign_values(packed_signs.reshape({-1})).narrow(0, 0, n_groups);
  const at::Tensor per_group = scales.reshape({-1}).narrow(0, 0, n_groups).to(at::kFloat) * signs;
  return per_group.repeat_interleave(group_size).narrow(0, 0, n);
}

// Scores each history by how one-sided its eight sign bits are: 0.7 + 0.3·|count − 4| / 4. This
// gives 1.0 for all eight equal, 0.7 for four of each, and 0.85 for six set bits.
at::Tensor torva_sign_consistency(const at::Tensor& sign_history, bool fused) {
  const bool integral = at::isIntegralType(sign_history.scalar_type(), /*includeBool=*/false);
  // The fused loop handles only integer CPU histories. Any other input goes through tensor ops.
  if (fused && integral && sign_history.is_cpu()) {
    const at::Tensor h = sign_history.contiguous();
    at::Tensor out = at::empty(h.sizes(), h.options().dtype(at::kFloat));
    float* op = out.data_ptr<float>();
    AT_DISPATCH_INTEGRAL_TYPES(h.scalar_type(), "torva_sign_consistency", [&] {
      const scalar_t* hp = h.data_ptr<scalar_t>();
      at::parallel_for(0, h.numel(), 1 << 16, [&](int64_t i0, int64_t i1) {
        for (int64_t i = i0; i < i1; ++i) {
          const float count =
              static_cast<float>(__builtin_popcount(static_cast<uint8_t>(hp[i])));
          op[i] = 0.7f + 0.3f * (std::fabs(count - 4.0f) / 4.0f);
        }
      });
    });
    return out;
  }
  at::Tensor count = at::zeros(sign_history.sizes(), sign_history.options().dtype(at::kFloat));
  // Sums bits 0 to 7 one shift at a time into a float counter.
  for (int bit = 0; bit < 8; ++bit)
    count.add_(sign_history.bitwise_right_shift(bit).bitwise_and(1).to(at::kFloat));
  return count.sub(4.0).abs().div(4.0).mul(0.3).add(0.7);
}

namespace {

// The buffer must be contiguous CPU memory of at least n_groups · kStateBytesPerGroup bytes. A
// negative n_groups fails before the size_t cast is reached.
void check_buffer(const at::Tensor& buffer, int64_t n_groups) {
  TORCH_CHECK(buffer.is_cpu() && buffer.is_contiguous(),
              "buffer must be a contiguous CPU tensor");
  TORCH_CHECK(n_groups >= 0 && buffer.nbytes() >= static_cast<size_t>(n_groups) * kStateBytesPerGroup,
              "buffer holds ", buffer.nbytes(), " bytes, ", n_groups, " groups need ",
              n_groups * kStateBytesPerGroup);
}

}  // namespace

// Copies the six per-group arrays that StateArrays locates in the packed buffer into fresh
// tensors. The results share no memory with the buffer. Output order is group_scale, streak,
// sign_history, scale_ema, scale_var_ema, prev_scale.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
torva_state_export(const at::Tensor& buffer, int64_t n_groups) {
  check_buffer(buffer, n_groups);
  const StateArrays a(buffer.data_ptr(), n_groups);
  const auto opts = buffer.options();
  // An empty tensor may have no storage at all: memcpy must not see its null pointer.
  auto half_copy = [&](const uint16_t* src) {
    at::Tensor t = at::empty({n_groups}, opts.dtype(at::kHalf));
    if (n_groups > 0) std::memcpy(t.data_ptr(), src, n_groups * sizeof(uint16_t));
    return t;
  };
  auto byte_copy = [&](const uint8_t* src) {
    at::Tensor t = at::empty({n_groups}, opts.dtype(at::kByte));
    if (n_groups > 0) std::memcpy(t.data_ptr(), src, n_groups);
    return t;
  };
  return {half_copy(a.group_scale), byte_copy(a.streak), byte_copy(a.sign_history),
          half_copy(a.scale_ema), half_copy(a.scale_var_ema), half_copy(a.prev_scale)};
}

// Checks all six tensors for dtype, count and device (the buffer's) before the first memcpy, so a
// refused import leaves the buffer untouched.
void torva_state_import_(const at::Tensor& buffer, int64_t n_groups,
                         const at::Tensor& group_scale, const at::Tensor& streak,
                         const at::Tensor& sign_history, const at::Tensor& scale_ema,
                         const at::Tensor& scale_var_ema, const at::Tensor& prev_scale) {
  check_buffer(buffer, n_groups);
  const std::pair<const at::Tensor*, const char*> halves[] = {
      {&group_scale, "group_scale"}, {&scale_ema, "scale_ema"},
      {&scale_var_ema, "scale_var_ema"}, {&prev_scale, "prev_scale"}};
  for (const auto& [t, name] : halves)
    check_state(*t, name, at::kHalf, n_groups, buffer);
  check_state(streak, "streak", at::kByte, n_groups, buffer);
  check_state(sign_history, "sign_history", at::kByte, n_groups, buffer);
  // Empty tensors may have no storage: memcpy must not see their null pointers.
  if (n_groups == 0) return;
  const StateArrays a(buffer.data_ptr(), n_groups);
  auto put = [&](void* dst, const at::Tensor& t) {
    const at::Tensor c = t.contiguous();
    // check_state fixed the element count at n_groups, so the bytes copied equal that array's slot
    // in the buffer.
    std::memcpy(dst, c.data_ptr(), c.nbytes());
  };
  put(a.group_scale, group_scale);
  put(a.scale_ema, scale_ema);
  put(a.scale_var_ema, scale_var_ema);
  put(a.prev_scale, prev_scale);
  put(a.streak, streak);
  put(a.sign_history, sign_history);
}

}  // namespace optim
}  // namespace norax
