// Two-sum and the four-limb compensated accumulator.

#include "kvq/accumulate.h"

#include <ATen/ExpandUtils.h>
#include <ATen/Parallel.h>
#include <ATen/ScalarOps.h>

#include <initializer_list>

namespace norax {
namespace kvq {

namespace {

// The minimum number of elements per parallel_for chunk (32768); a tensor of that many elements or
// fewer runs on the calling thread.
constexpr int64_t kGrain = 1 << 15;

// The fused loop needs contiguous CPU tensors of one float/double dtype and
// one shape (no broadcasting).
bool fusable(bool fused, std::initializer_list<const at::Tensor*> ts) {
  // Returns true only when fused is requested and every tensor is a contiguous CPU tensor with the
  // first tensor's float or double dtype and exact shape. Any wrapped number sends the call to the
  // ATen path, where type promotion gives the number the tensors' dtype. Callers must pass at
  // least one tensor, since the first one is read before the loop.
  if (!fused) return false;
  const at::Tensor& first = **ts.begin();
  if (!first.is_cpu() || (first.scalar_type() != at::kFloat && first.scalar_type() != at::kDouble))
    return false;
  for (const at::Tensor* t : ts) {
    if (!t->is_cpu() || t->scalar_type() != first.scalar_type() || !t->sizes().equals(first.sizes()) ||
        !t->is_contiguous() || t->unsafeGetTensorImpl()->is_wrapped_number())
      return false;
  }
  return true;
}

// Error-free addition: s is the rounded sum and e the exact rounding error, so a + b == s + e when
// nothing overflows. In double, a = 1e16 and b = 1 give s = 1e16, v = 0 and e = (1e16 - 1e16) + (1
// - 0) = 1. Broadcasting and type promotion follow ATen.
std::tuple<at::Tensor, at::Tensor> aten_two_sum(const at::Tensor& a, const at::Tensor& b) {
  at::Tensor s = a + b;
  const at::Tensor v = s - a;
  at::Tensor e = (a - (s - v)) + (b - v);
  return {s, e};
}

}  // namespace

at::Tensor wrapped_number(const at::Scalar& value) {
  at::Tensor t = c10::scalar_to_tensor(value);
  // The flag makes type promotion treat the 0-d tensor like a Python scalar, and it makes fusable
  // send any call holding it to the ATen path.
  t.unsafeGetTensorImpl()->set_wrapped_number(true);
  return t;
}

std::tuple<at::Tensor, at::Tensor> two_sum(const at::Tensor& a, const at::Tensor& b, bool fused) {
  // The fused path writes fresh outputs, leaves the inputs untouched and calls two_sum_of once per
  // element.
  if (!fusable(fused, {&a, &b})) return aten_two_sum(a, b);
  at::Tensor s = at::empty_like(a), e = at::empty_like(a);
  AT_DISPATCH_FLOATING_TYPES(a.scalar_type(), "two_sum", [&] {
    const scalar_t *pa = a.data_ptr<scalar_t>(), *pb = b.data_ptr<scalar_t>();
    scalar_t *ps = s.data_ptr<scalar_t>(), *pe = e.data_ptr<scalar_t>();
    at::parallel_for(0, a.numel(), kGrain, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) two_sum_of(pa[i], pb[i], ps[i], pe[i]);
    });
  });
  return {s, e};
}

std::tuple<at::Tensor, at::Tensor> accum_precise(const at::Tensor& acc, const at::Tensor& acc_err,
                                                 const at::Tensor& val, bool fused) {
  // acc + val is split into the sum s1 and its error e1. e1 is then added exactly to the running
  // error acc_err, and that sum's own error e2 is folded back in, leaving a single error term.
  auto [s1, e1] = two_sum(acc, val, fused);
  auto [s2, e2] = two_sum(acc_err, e1, fused);
  return {s1, s2 + e2};
}

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> accumulate4(
    const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
    const at::Tensor& limb3, const at::Tensor& val, bool fused) {
  // The limbs keep their shape: a value that would broadcast them to another
  // shape is refused rather than silently growing the accumulator.
  TORCH_CHECK_VALUE(at::is_expandable_to(val.sizes(), limb0.sizes()),
                    "val of shape ", val.sizes(), " does not match the accumulator's shape ",
                    limb0.sizes());
  // val is converted to the limbs' dtype before the fusable test, so a float64 val of the limbs'
  // shape can still use the fused loop with float32 limbs.
  const at::Tensor v = val.to(limb0.scalar_type());
  if (!fusable(fused, {&limb0, &limb1, &limb2, &limb3, &v})) {
    // Each limb absorbs the rounding error of the limb above it. The last limb has no limb below
    // it, so its error e3 is added into it directly.
    auto [s0, e0] = aten_two_sum(limb0, v);
    auto [s1, e1] = aten_two_sum(limb1, e0);
    auto [s2, e2] = aten_two_sum(limb2, e1);
    auto [s3, e3] = aten_two_sum(limb3, e2);
    return {s0, s1, s2, s3 + e3};
  }
  at::Tensor n0 = at::empty_like(limb0), n1 = at::empty_like(limb0), n2 = at::empty_like(limb0),
             n3 = at::empty_like(limb0);
  AT_DISPATCH_FLOATING_TYPES(limb0.scalar_type(), "accumulate4", [&] {
    const scalar_t *l0 = limb0.data_ptr<scalar_t>(), *l1 = limb1.data_ptr<scalar_t>(),
                   *l2 = limb2.data_ptr<scalar_t>(), *l3 = limb3.data_ptr<scalar_t>(),
                   *pv = v.data_ptr<scalar_t>();
    scalar_t *o0 = n0.data_ptr<scalar_t>(), *o1 = n1.data_ptr<scalar_t>(),
             *o2 = n2.data_ptr<scalar_t>(), *o3 = n3.data_ptr<scalar_t>();
    at::parallel_for(0, limb0.numel(), kGrain, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i)
        accumulate4_of(l0[i], l1[i], l2[i], l3[i], pv[i], o0[i], o1[i], o2[i], o3[i]);
    });
  });
  return {n0, n1, n2, n3};
}

at::Tensor sum4(const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
                const at::Tensor& limb3, bool fused) {
  // Both paths add in the same order, limb0 first, so they round alike.
  if (!fusable(fused, {&limb0, &limb1, &limb2, &limb3})) return ((limb0 + limb1) + limb2) + limb3;
  at::Tensor out = at::empty_like(limb0);
  AT_DISPATCH_FLOATING_TYPES(limb0.scalar_type(), "sum4", [&] {
    const scalar_t *l0 = limb0.data_ptr<scalar_t>(), *l1 = limb1.data_ptr<scalar_t>(),
                   *l2 = limb2.data_ptr<scalar_t>(), *l3 = limb3.data_ptr<scalar_t>();
    scalar_t* o = out.data_ptr<scalar_t>();
    at::parallel_for(0, limb0.numel(), kGrain, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) o[i] = ((l0[i] + l1[i]) + l2[i]) + l3[i];
    });
  });
  return out;
}

}  // namespace kvq
}  // namespace norax
