// Compensated element-wise summation: the branch-free two-sum and the
// four-limb accumulator step.  Every operation is element-wise and exact in
// its order of operations, so the fused CPU loop (same shape, dtype float or
// double, CPU) and the ATen path give identical bits.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

#include "kvq/two_sum.h"

namespace norax {
namespace kvq {

// (s, e) with s = a + b rounded and e its rounding error:
// v = s - a; e = (a - (s - v)) + (b - v).
std::tuple<at::Tensor, at::Tensor> two_sum(const at::Tensor& a, const at::Tensor& b,
                                           bool fused = true);

// (s1, s2 + e2) for (s1, e1) = two_sum(acc, val), (s2, e2) = two_sum(acc_err, e1).
std::tuple<at::Tensor, at::Tensor> accum_precise(const at::Tensor& acc, const at::Tensor& acc_err,
                                                 const at::Tensor& val, bool fused = true);

// New limbs after adding val (converted to the limbs' dtype): four chained
// two-sums, the last error added into limb 3.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> accumulate4(
    const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
    const at::Tensor& limb3, const at::Tensor& val, bool fused = true);

// ((limb0 + limb1) + limb2) + limb3.
at::Tensor sum4(const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
                const at::Tensor& limb3, bool fused = true);

// A 0-dim tensor holding a Python-style number: in arithmetic with tensors it
// takes their dtype, as a plain number would.
at::Tensor wrapped_number(const at::Scalar& value);

}  // namespace kvq
}  // namespace norax
