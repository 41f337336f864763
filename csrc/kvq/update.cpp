// The streaming update rule of the quantized layers as a few fused passes
// over the decoded gradient and the dense weight.  Each pass keeps the order
// of the rule's per-element operations, with every constant rounded to
// float32 exactly where a float32 tensor meets it, so the fused CPU loops and
// the ATen path agree bit for bit apart from the reductions (norm, mean).

#include <ATen/MemoryOverlap.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "kvq/accumulate.h"
#include "kvq/buffers.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/grad_codec.h"
#include "kvq/layer_codec.h"
#include "kvq/qmatmul.h"

namespace norax {
namespace kvq {
namespace {

constexpr int64_t kGrain = 1 << 15;

void check_dense(const at::Tensor& t, const char* name) {
  TORCH_CHECK(t.scalar_type() == at::kFloat, name, " must be float32, got ", t.scalar_type());
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
}

void check_like(const at::Tensor& t, const at::Tensor& grad, const char* name) {
  check_dense(t, name);
  TORCH_CHECK(t.sizes().equals(grad.sizes()), name, " has shape ", t.sizes(),
              ", the gradient ", grad.sizes());
  TORCH_CHECK(t.device() == grad.device(), name, " must lie on the gradient's device");
}

void check_last_signs(const std::optional<at::Tensor>& last_signs, const at::Tensor& grad) {
  if (!last_signs.has_value()) return;
  TORCH_CHECK(last_signs->scalar_type() == at::kChar && last_signs->is_contiguous(),
              "_last_signs must be a contiguous int8 tensor");
  TORCH_CHECK(last_signs->numel() == grad.numel(), "_last_signs holds ", last_signs->numel(),
              " signs for a gradient of ", grad.numel());
  TORCH_CHECK(last_signs->device() == grad.device(), "_last_signs must lie on the gradient's device");
}

// Sum over [a, b) of f(i) in double: value i goes into accumulator
// (i - a) % 8 and the eight are added pairwise.  Eight independent chains
// instead of one keep the adds from waiting on each other (and let the
// compiler hold them in vector registers).  f may have side effects; it is
// called for every i in order.
template <typename F>
double lane_sum(int64_t a, int64_t b, F&& f) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = a;
  for (; i + 8 <= b; i += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += f(i + j);
  }
  for (int j = 0; i < b; ++i, ++j) acc[j] += f(i);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Sum over [0, n) of f(i) in double, in chunks of kGrain (lane_sum each)
// added in order.
template <typename F>
double parallel_sum(int64_t n, F&& f) {
  return at::parallel_reduce(
      0, n, kGrain, 0.0,
      [&](int64_t a, int64_t b, double acc) { return acc + lane_sum(a, b, f); },
      [](double x, double y) { return x + y; });
}

// A new tensor like t for a pass to fill (a state tensor replaced on every
// update).
at::Tensor fresh_like(const at::Tensor& t) { return empty_for_fill(t.sizes(), t.options()); }

// Where a conditioning pass writes the new momentum: `write`, and then,
// when `write` is a fresh tensor, a copy into `copy_to`.  The loops read the
// old buffer and write the new one through separate pointers, so the new
// values go straight into `momentum_out` only when it lies apart from the
// buffer; without it (an in-place step) they go through a fresh tensor.
struct MomentumTarget {
  at::Tensor write;
  std::optional<at::Tensor> copy_to;
};

void check_momentum_out(const std::optional<at::Tensor>& momentum_out,
                        const std::optional<at::Tensor>& momentum_buffer,
                        const std::optional<at::Tensor>& var_estimate, const at::Tensor& grad) {
  if (!momentum_out.has_value()) return;
  TORCH_CHECK_VALUE(momentum_buffer.has_value(), "momentum_out needs a momentum_buffer to read");
  check_like(*momentum_out, grad, "momentum_out");
  TORCH_CHECK_VALUE(at::get_overlap_status(*momentum_out, grad) == at::MemOverlapStatus::No,
                    "momentum_out must not overlap the gradient");
  if (var_estimate.has_value()) {
    TORCH_CHECK_VALUE(
        at::get_overlap_status(*momentum_out, *var_estimate) == at::MemOverlapStatus::No,
        "momentum_out must not overlap _var_estimate");
  }
}

MomentumTarget momentum_target(const at::Tensor& momentum_buffer,
                               const std::optional<at::Tensor>& momentum_out) {
  if (momentum_out.has_value() &&
      at::get_overlap_status(*momentum_out, momentum_buffer) == at::MemOverlapStatus::No) {
    return {*momentum_out, std::nullopt};
  }
  return {fresh_like(momentum_buffer), momentum_out.has_value() ? *momentum_out : momentum_buffer};
}

// clip / (norm + 1e-6) in float32 when the norm exceeds clip, else none.
std::optional<double> clip_factor_of_norm(double norm_d, double clip) {
  const float norm = static_cast<float>(norm_d);
  if (!(norm_d > static_cast<double>(static_cast<float>(clip)))) return std::nullopt;
  // A norm beyond float32 (values near its limit) keeps its factor in float64.
  if (!std::isfinite(norm)) return static_cast<double>(static_cast<float>(clip)) / (norm_d + 1e-6);
  return static_cast<double>(static_cast<float>(clip) / (norm + 1e-6f));
}

}  // namespace

std::optional<double> stream_clip_factor(const at::Tensor& grad, double clip, bool fused) {
  check_dense(grad, "grad");
  // The squares are summed in float64 on both paths: in float32 they
  // overflow from about 1.8e19 on, and an infinite norm would zero the step.
  double norm_d;
  if (fused && grad.is_cpu()) {
    const float* g = grad.data_ptr<float>();
    norm_d = std::sqrt(parallel_sum(grad.numel(), [&](int64_t i) {
      return static_cast<double>(g[i]) * static_cast<double>(g[i]);
    }));
  } else {
    norm_d = at::linalg_vector_norm(grad, 2, std::nullopt, false, at::kDouble).item<double>();
  }
  return clip_factor_of_norm(norm_d, clip);
}

std::tuple<at::Tensor, std::optional<double>> stream_decode_clip(
    const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n, int64_t n_groups,
    int64_t group_size, at::Device device, double clip, bool fused) {
  if (!(fused && device.is_cpu())) {
    at::Tensor grad = grad_decode(scales, packed_signs, n, n_groups, group_size, device, fused);
    return {grad, stream_clip_factor(grad, clip, fused)};
  }
  check_compressed_gradient(scales, packed_signs, n, n_groups, group_size);
  const at::Tensor sf = scales.reshape({-1}).narrow(0, 0, n_groups).to(device, at::kFloat).contiguous();
  const at::Tensor bytes = packed_signs.reshape({-1}).to(device).contiguous();
  at::Tensor grad = empty_for_fill({n}, sf.options());
  const float* sp = sf.data_ptr<float>();
  const uint8_t* bp = bytes.data_ptr<uint8_t>();
  float* g = grad.data_ptr<float>();
  // The squares are summed as stream_clip_factor sums them (the same
  // parallel split, value i into lane (i - a) % 8 of its range), tile by
  // tile while the decoded values are in cache.
  const double sum = at::parallel_reduce(
      0, n, kGrain, 0.0,
      [=](int64_t a, int64_t b, double acc) {
        constexpr int64_t kTile = 1024;  // a multiple of 8
        double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (int64_t t0 = a; t0 < b; t0 += kTile) {
          const int64_t t1 = std::min(t0 + kTile, b);
          grad_decode_range(sp, bp, t0, t1, group_size, g + t0);
          int64_t i = t0;
          for (; i + 8 <= t1; i += 8) {
            for (int j = 0; j < 8; ++j) {
              const double x = static_cast<double>(g[i + j]);
              lane[j] += x * x;
            }
          }
          for (int j = 0; i < t1; ++i, ++j) {
            const double x = static_cast<double>(g[i]);
            lane[j] += x * x;
          }
        }
        return acc + (((lane[0] + lane[1]) + (lane[2] + lane[3])) +
                      ((lane[4] + lane[5]) + (lane[6] + lane[7])));
      },
      [](double x, double y) { return x + y; });
  return {grad, clip_factor_of_norm(std::sqrt(sum), clip)};
}

std::tuple<at::Tensor, std::optional<int64_t>> stream_sign_pass_(
    at::Tensor& grad, std::optional<double> clip_factor,
    const std::optional<at::Tensor>& last_signs, double boost, double brake, double credit,
    bool fused) {
  check_dense(grad, "grad");
  check_last_signs(last_signs, grad);
  const float boost_f = static_cast<float>(boost), brake_f = static_cast<float>(brake);
  const float credit_f = static_cast<float>(credit);
  if (fused && grad.is_cpu()) {
    // The one-pass loop with every conditioning stage off.
    auto [signs, repeated, mean, var] =
        stream_sign_condition_(grad, clip_factor, last_signs, boost, brake, credit, std::nullopt,
                               0.0, std::nullopt, 0.0, 0.0, false, true, std::nullopt);
    return {signs, repeated};
  }
  if (clip_factor.has_value()) grad.mul_(static_cast<float>(*clip_factor));
  at::Tensor signs = (grad >= 0).to(at::kChar);
  std::optional<int64_t> repeated;
  if (last_signs.has_value()) {
    const at::Tensor same = signs == *last_signs;
    grad.mul_(at::where(same, at::scalar_tensor(boost_f, grad.options()),
                        at::scalar_tensor(brake_f, grad.options())));
    repeated = same.sum().item<int64_t>();
  }
  grad.mul_(credit_f);
  return {signs, repeated};
}

std::tuple<std::optional<double>, std::optional<at::Tensor>> stream_condition_(
    at::Tensor& grad, const std::optional<at::Tensor>& momentum_buffer, double momentum_coef,
    const std::optional<at::Tensor>& var_estimate, double beta, double eps, bool want_abs_mean,
    bool fused, const std::optional<at::Tensor>& momentum_out) {
  check_dense(grad, "grad");
  if (momentum_buffer.has_value()) check_like(*momentum_buffer, grad, "_grad_momentum_buffer");
  if (var_estimate.has_value()) check_like(*var_estimate, grad, "_var_estimate");
  check_momentum_out(momentum_out, momentum_buffer, var_estimate, grad);
  const int64_t n = grad.numel();
  const float coef_f = static_cast<float>(momentum_coef);
  const float beta_f = static_cast<float>(beta), rest_f = static_cast<float>(1.0 - beta);
  const float eps_f = static_cast<float>(eps);
  std::optional<at::Tensor> new_var;
  if (fused && grad.is_cpu()) {
    std::optional<MomentumTarget> target;
    if (momentum_buffer.has_value()) target = momentum_target(*momentum_buffer, momentum_out);
    float* g = grad.data_ptr<float>();
    const float* buf = momentum_buffer.has_value() ? momentum_buffer->data_ptr<float>() : nullptr;
    float* buf_out = target.has_value() ? target->write.data_ptr<float>() : nullptr;
    const float* var = var_estimate.has_value() ? var_estimate->data_ptr<float>() : nullptr;
    // By the argument, not the pointer: an empty tensor has none.
    if (var_estimate.has_value()) new_var = fresh_like(*var_estimate);
    float* var_out = new_var.has_value() ? new_var->data_ptr<float>() : nullptr;
    const double sum = at::parallel_reduce(
        0, n, kGrain, 0.0,
        [=](int64_t a, int64_t b, double acc) {
          float* __restrict gp = g;
          const float* __restrict bp = buf;
          float* __restrict bo = buf_out;
          const float* __restrict vp = var;
          float* __restrict vo = var_out;
          const auto condition = [&](int64_t i) {
            const float raw = gp[i];
            float x = raw;
            if (bp != nullptr) {
              x = x + bp[i] * coef_f;
              bo[i] = x;
            }
            if (vp != nullptr) {
              const float v = vp[i] * beta_f + (raw * raw) * rest_f;
              vo[i] = v;
              x = x * (1.0f / (std::sqrt(v) + eps_f));
            }
            gp[i] = x;
            return x;
          };
          if (!want_abs_mean) {
            for (int64_t i = a; i < b; ++i) condition(i);
            return acc;
          }
          return acc + lane_sum(a, b, [&](int64_t i) {
                   return static_cast<double>(std::fabs(condition(i)));
                 });
        },
        [](double x, double y) { return x + y; });
    if (target.has_value() && target->copy_to.has_value()) target->copy_to->copy_(target->write);
    if (!want_abs_mean) return {std::nullopt, new_var};
    return {static_cast<double>(static_cast<float>(sum / static_cast<double>(n))), new_var};
  }
  at::Tensor raw;
  if (var_estimate.has_value()) raw = grad.clone();
  if (momentum_buffer.has_value()) {
    grad.add_(*momentum_buffer * coef_f);
    (momentum_out.has_value() ? *momentum_out : *momentum_buffer).copy_(grad);
  }
  if (var_estimate.has_value()) {
    new_var = *var_estimate * beta_f + (raw * raw) * rest_f;
    // torch's vectorised float32 sqrt on the CPU is not always correctly
    // rounded; in float64 it is, and rounding that to float32 gives the
    // correctly rounded float32 root (as the loop's and CUDA's sqrtf).
    const at::Tensor root = at::sqrt(new_var->to(at::kDouble)).to(at::kFloat);
    grad.mul_(at::reciprocal(root + eps_f));
  }
  if (!want_abs_mean) return {std::nullopt, new_var};
  return {static_cast<double>(grad.abs().mean().item<float>()), new_var};
}


std::tuple<at::Tensor, std::optional<int64_t>, std::optional<double>, std::optional<at::Tensor>>
stream_sign_condition_(
    at::Tensor& grad, std::optional<double> clip_factor,
    const std::optional<at::Tensor>& last_signs, double boost, double brake, double credit,
    const std::optional<at::Tensor>& momentum_buffer, double momentum_coef,
    const std::optional<at::Tensor>& var_estimate, double beta, double eps, bool want_abs_mean,
    bool fused, const std::optional<at::Tensor>& momentum_out) {
  check_dense(grad, "grad");
  const int64_t n = grad.numel();
  check_last_signs(last_signs, grad);
  if (momentum_buffer.has_value()) check_like(*momentum_buffer, grad, "_grad_momentum_buffer");
  if (var_estimate.has_value()) check_like(*var_estimate, grad, "_var_estimate");
  check_momentum_out(momentum_out, momentum_buffer, var_estimate, grad);
  if (!(fused && grad.is_cpu())) {
    // Flat, as the fused loop sees it: the signs come out one per element.
    at::Tensor flat = grad.view({-1});
    auto [signs, repeated] =
        stream_sign_pass_(flat, clip_factor, last_signs, boost, brake, credit, false);
    auto [mean, new_var] = stream_condition_(grad, momentum_buffer, momentum_coef, var_estimate,
                                             beta, eps, want_abs_mean, false, momentum_out);
    return {signs, repeated, mean, new_var};
  }
  at::Tensor signs = empty_for_fill({n}, grad.options().dtype(at::kChar));
  std::optional<at::Tensor> new_var;
  if (var_estimate.has_value()) new_var = fresh_like(*var_estimate);
  std::optional<MomentumTarget> target;
  if (momentum_buffer.has_value()) target = momentum_target(*momentum_buffer, momentum_out);
  cpu::SignConditionArgs sc;
  sc.g = grad.data_ptr<float>();
  sc.signs = signs.data_ptr<int8_t>();
  sc.last = last_signs.has_value() ? last_signs->data_ptr<int8_t>() : nullptr;
  sc.buf = momentum_buffer.has_value() ? momentum_buffer->data_ptr<float>() : nullptr;
  sc.buf_out = target.has_value() ? target->write.data_ptr<float>() : nullptr;
  sc.var = var_estimate.has_value() ? var_estimate->data_ptr<float>() : nullptr;
  sc.var_out = new_var.has_value() ? new_var->data_ptr<float>() : nullptr;
  sc.clip_by = clip_factor.has_value() ? static_cast<float>(*clip_factor) : 1.0f;
  sc.boost = static_cast<float>(boost);
  sc.brake = static_cast<float>(brake);
  sc.credit = static_cast<float>(credit);
  sc.coef = static_cast<float>(momentum_coef);
  sc.beta = static_cast<float>(beta);
  sc.rest = static_cast<float>(1.0 - beta);
  sc.eps = static_cast<float>(eps);
  sc.mean = want_abs_mean;
  const cpu::Kernels& k = cpu::kernels();
  using Acc = std::pair<int64_t, double>;
  // An empty gradient has no data pointers to mark its stages: nothing to run.
  const Acc r = n == 0 ? Acc{0, 0.0} : at::parallel_reduce(
      0, n, kGrain, Acc{0, 0.0},
      [&](int64_t a, int64_t b, Acc acc) {
        double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const int64_t repeated = k.sign_condition(sc, a, b, lanes);
        return Acc{acc.first + repeated, acc.second + cpu::sum_of_eight(lanes)};
      },
      [](Acc x, Acc y) { return Acc{x.first + y.first, x.second + y.second}; });
  if (target.has_value() && target->copy_to.has_value()) target->copy_to->copy_(target->write);
  std::optional<int64_t> repeated;
  if (last_signs.has_value()) repeated = r.first;
  std::optional<double> mean;
  if (want_abs_mean) mean = static_cast<double>(static_cast<float>(r.second / static_cast<double>(n)));
  return {signs, repeated, mean, new_var};
}

void stream_step_(at::Tensor& weight, at::Tensor& grad, std::optional<double> decay,
                  std::optional<double> abs_mean, double prescale_min, double prescale_max,
                  double lr, bool fused) {
  check_dense(grad, "grad");
  check_like(weight, grad, "weight");
  const float lr_f = static_cast<float>(lr);
  const float decay_f = decay.has_value() ? static_cast<float>(*decay) : 1.0f;
  const float min_f = static_cast<float>(prescale_min);
  const float range_f = static_cast<float>(prescale_max - prescale_min);
  // mean |g| + 1e-8, doubled: the magnitude at which the prescale bottoms out.
  const float twice_mean = abs_mean.has_value()
                               ? 2.0f * (static_cast<float>(*abs_mean) + 1e-8f)
                               : 0.0f;
  if (fused && grad.is_cpu()) {
    cpu::StreamStepArgs args;
    args.w = weight.data_ptr<float>();
    args.g = grad.data_ptr<float>();
    args.prescale = abs_mean.has_value();
    args.decayed = decay.has_value();
    args.twice_mean = twice_mean;
    args.prescale_min = min_f;
    args.prescale_range = range_f;
    args.decay = decay_f;
    args.lr = lr_f;
    const cpu::Kernels& k = cpu::kernels();
    at::parallel_for(0, grad.numel(), kGrain, [&](int64_t a, int64_t b) { k.stream_step(args, a, b); });
    return;
  }
  if (abs_mean.has_value()) {
    const at::Tensor r = (grad.abs() / twice_mean).clamp(0, 1);
    grad.mul_((1.0f - r) * range_f + min_f);
  }
  if (decay.has_value()) weight.mul_(decay_f);
  weight.sub_(grad * lr_f);
}

at::Tensor stream_grad_magnitude(const at::Tensor& grad) {
  const at::Tensor mag = grad.abs();
  return mag / (mag.mean() + 1e-8);
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> stream_lazy_accumulate(
    const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
    const at::Tensor& limb3, const at::Tensor& weight, const at::Tensor& actual, bool fused) {
  check_dense(weight, "weight");
  check_like(actual, weight, "weight_actual");
  // The loop takes the layer's own limbs: float64, the weight's shape, CPU.
  bool fusable = fused && weight.is_cpu();
  for (const at::Tensor* l : {&limb0, &limb1, &limb2, &limb3}) {
    fusable = fusable && l->is_cpu() && l->scalar_type() == at::kDouble && l->is_contiguous() &&
              l->sizes().equals(weight.sizes());
  }
  if (!fusable) return accumulate4(limb0, limb1, limb2, limb3, weight - actual, fused);
  at::Tensor n0 = fresh_like(limb0), n1 = fresh_like(limb0), n2 = fresh_like(limb0),
             n3 = fresh_like(limb0);
  const double *l0 = limb0.data_ptr<double>(), *l1 = limb1.data_ptr<double>(),
               *l2 = limb2.data_ptr<double>(), *l3 = limb3.data_ptr<double>();
  const float *w = weight.data_ptr<float>(), *act = actual.data_ptr<float>();
  double *o0 = n0.data_ptr<double>(), *o1 = n1.data_ptr<double>(), *o2 = n2.data_ptr<double>(),
         *o3 = n3.data_ptr<double>();
  at::parallel_for(0, weight.numel(), kGrain, [=](int64_t a, int64_t b) {
    for (int64_t i = a; i < b; ++i) {
      // The float32 residual, widened exactly, through the four two-sums.
      accumulate4_of(l0[i], l1[i], l2[i], l3[i], static_cast<double>(w[i] - act[i]), o0[i],
                     o1[i], o2[i], o3[i]);
    }
  });
  return {n0, n1, n2, n3};
}

namespace {

// The limbs an in-place step may write: the weight's shape, one floating
// dtype, the weight's device.
void check_limbs(const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
                 const at::Tensor& limb3, const at::Tensor& weight) {
  // Written in place, the limbs must already have the weight's shape: a
  // broadcast result would not fit back into them.
  for (const at::Tensor* l : {&limb0, &limb1, &limb2, &limb3}) {
    TORCH_CHECK_VALUE(l->sizes().equals(weight.sizes()), "accumulator limb of shape ",
                      l->sizes(), " does not match the weight's shape ", weight.sizes());
    TORCH_CHECK_VALUE(l->scalar_type() == limb0.scalar_type() && at::isFloatingType(l->scalar_type()),
                      "accumulator limbs must share one floating dtype");
    TORCH_CHECK_VALUE(l->device() == weight.device(), "accumulator limbs must lie on the weight's device");
  }
}

bool limbs_fusable(const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
                   const at::Tensor& limb3, const at::Tensor& weight, bool fused) {
  bool fusable = fused && weight.is_cpu();
  for (const at::Tensor* l : {&limb0, &limb1, &limb2, &limb3}) {
    fusable = fusable && l->scalar_type() == at::kDouble && l->is_contiguous();
  }
  return fusable;
}

}  // namespace

void stream_lazy_accumulate_(at::Tensor& limb0, at::Tensor& limb1, at::Tensor& limb2,
                             at::Tensor& limb3, const at::Tensor& weight,
                             const at::Tensor& actual, bool fused) {
  check_dense(weight, "weight");
  check_like(actual, weight, "weight_actual");
  check_limbs(limb0, limb1, limb2, limb3, weight);
  if (!limbs_fusable(limb0, limb1, limb2, limb3, weight, fused)) {
    // Every new limb is computed before the first is written, so a failed
    // step leaves the accumulator as it was.
    auto [n0, n1, n2, n3] = accumulate4(limb0, limb1, limb2, limb3, weight - actual, fused);
    limb0.copy_(n0);
    limb1.copy_(n1);
    limb2.copy_(n2);
    limb3.copy_(n3);
    return;
  }
  double *l0 = limb0.data_ptr<double>(), *l1 = limb1.data_ptr<double>(),
         *l2 = limb2.data_ptr<double>(), *l3 = limb3.data_ptr<double>();
  const float *w = weight.data_ptr<float>(), *act = actual.data_ptr<float>();
  // Blocks of one cache line of limbs.  Limbs 1-3 mostly keep their bits
  // (a float32 residual added to a float64 sum is usually exact, so the
  // error passed on is zero): a block of them is written only when one of
  // its values changed, which keeps those lines clean and halves the bytes
  // written back.
  const cpu::Kernels& k = cpu::kernels();
  at::parallel_for(0, weight.numel(), kGrain, [&](int64_t a, int64_t b) {
    cpu::LazyTileArgs p;
    p.l0 = l0 + a, p.l1 = l1 + a, p.l2 = l2 + a, p.l3 = l3 + a, p.w = w + a, p.act = act + a;
    p.n = b - a;
    p.every_limb = true;
    k.lazy_tile(p);
  });
}

std::optional<at::Tensor> stream_lazy_feedback_(
    at::Tensor& limb0, at::Tensor& limb1, at::Tensor& limb2, at::Tensor& limb3,
    const at::Tensor& weight, const at::Tensor& weight_int4, const at::Tensor& weight_scale,
    const at::Tensor& error_packed, const at::Tensor& error_scale,
    const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t error_bits, int64_t block_rows,
    std::optional<double> correct_decay, bool fused, bool keep_limbs) {
  check_dense(weight, "weight");
  TORCH_CHECK_VALUE(weight.dim() == 2, "weight must be 2-D, got ", weight.dim(), " dims");
  check_limbs(limb0, limb1, limb2, limb3, weight);
  TORCH_CHECK_VALUE(!keep_limbs || correct_decay.has_value(),
                    "keep_limbs forms only the correction: it needs correct_decay");
  const int64_t rows = weight.size(0), cols = weight.size(1), n = weight.numel();
  std::optional<CpuCodes> codes;
  if (limbs_fusable(limb0, limb1, limb2, limb3, weight, fused) && n > 0) {
    codes = cpu_codes(weight_int4, weight_scale, error_packed, error_scale, rows, cols,
                      error_bits);
  }
  // Outliers are written over the decoded values in one walk when their
  // positions ascend; any other set takes the reconstruction's own checks.
  at::Tensor idx, vals;
  const bool outliers = outlier_values.has_value() && outlier_indices.has_value();
  if (codes.has_value() && outliers) {
    idx = outlier_indices->reshape(-1).to(at::kLong).contiguous();
    vals = outlier_values->reshape(-1).to(at::kFloat).contiguous();
    const int64_t* p = idx.data_ptr<int64_t>();
    bool ascending = idx.numel() == vals.numel() && outlier_indices->is_cpu() &&
                     outlier_values->is_cpu();
    for (int64_t j = 0; ascending && j < idx.numel(); ++j) {
      ascending = p[j] >= 0 && p[j] < n && (j == 0 || p[j] > p[j - 1]);
    }
    if (!ascending) codes.reset();
  }
  if (!codes.has_value()) {
    const at::Tensor actual =
        reconstruct(weight_int4, weight_scale, error_packed, error_scale, outlier_values,
                    outlier_indices, rows, cols, error_bits, at::kFloat, block_rows, fused);
    if (keep_limbs) {
      auto [n0, n1, n2, n3] = stream_lazy_accumulate(limb0, limb1, limb2, limb3, weight, actual, fused);
      return stream_lazy_correct(actual, sum4(n0, n1, n2, n3, fused), *correct_decay);
    }
    stream_lazy_accumulate_(limb0, limb1, limb2, limb3, weight, actual, fused);
    if (!correct_decay.has_value()) return std::nullopt;
    return stream_lazy_correct(actual, sum4(limb0, limb1, limb2, limb3, fused), *correct_decay);
  }
  const cpu::CodeView& view = codes->view;
  const cpu::Kernels& k = cpu::kernels();
  const int64_t n_outliers = outliers ? idx.numel() : 0;
  const int64_t* ip = outliers ? idx.data_ptr<int64_t>() : nullptr;
  const float* vp = outliers ? vals.data_ptr<float>() : nullptr;
  double *l0 = limb0.data_ptr<double>(), *l1 = limb1.data_ptr<double>(),
         *l2 = limb2.data_ptr<double>(), *l3 = limb3.data_ptr<double>();
  const float* w = weight.data_ptr<float>();
  std::optional<at::Tensor> corrected;
  float* out = nullptr;
  if (correct_decay.has_value()) {
    corrected = empty_for_fill(weight.sizes(), weight.options());
    out = corrected->data_ptr<float>();
  }
  const float decay_f = correct_decay.has_value() ? static_cast<float>(*correct_decay) : 0.0f;
  at::parallel_for(0, n, kGrain, [&](int64_t a, int64_t b) {
    constexpr int64_t kTile = 1024;  // a multiple of the 8-value blocks
    float act[kTile];
    int64_t next = std::lower_bound(ip, ip + n_outliers, a) - ip;
    for (int64_t t0 = a; t0 < b; t0 += kTile) {
      const int64_t t1 = std::min(t0 + kTile, b);
      // The reconstruction of the tile: decoded rows, then the outliers.
      for (int64_t i = t0; i < t1;) {
        const int64_t row = i / cols, c0 = i - row * cols;
        const int64_t c1 = std::min(cols, c0 + (t1 - i));
        k.decode_f32(view, row, c0, c1, act + (i - t0));
        i += c1 - c0;
      }
      for (; next < n_outliers && ip[next] < t1; ++next) act[ip[next] - t0] = vp[next];
      cpu::LazyTileArgs p;
      p.l0 = l0 + t0, p.l1 = l1 + t0, p.l2 = l2 + t0, p.l3 = l3 + t0, p.w = w + t0, p.act = act;
      p.n = t1 - t0;
      p.out = out != nullptr ? out + t0 : nullptr;
      p.decay = decay_f;
      p.keep_limbs = keep_limbs;
      k.lazy_tile(p);
    }
  });
  return corrected;
}

at::Tensor stream_lazy_correct(const at::Tensor& actual, const at::Tensor& total, double decay) {
  return actual + total.to(actual.scalar_type()) * decay;
}

at::Tensor adaptive_scale(const at::Tensor& scale, const at::Tensor& grad_mag, double mult_min,
                          double mult_max) {
  const at::Tensor mult = (grad_mag.clamp(0, 2) * (mult_max - mult_min)) / 2 + mult_min;
  const at::Tensor channel = mult.dim() >= 2 ? mult.mean(1) : mult.mean();
  at::Tensor adapted = scale.squeeze() * channel;
  if (scale.dim() > 1) adapted = adapted.unsqueeze(1);
  return store_scale(adapted, "adapted weight_scale");
}

}  // namespace kvq
}  // namespace norax
