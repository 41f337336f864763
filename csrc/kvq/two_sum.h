// The branch-free two-sum and the four-limb accumulator step, per element.
// Torch-free, and with internal linkage: the per-instruction-set kernel
// builds include it too, and each keeps its own copy.
#pragma once

namespace norax {
namespace kvq {
namespace {

template <typename T>
inline void two_sum_of(T a, T b, T& s, T& e) {
  s = a + b;
  const T v = s - a;
  e = (a - (s - v)) + (b - v);
}

// One element of the four-limb step: (o0..o3) are the limbs after adding v.
template <typename T>
inline void accumulate4_of(T l0, T l1, T l2, T l3, T v, T& o0, T& o1, T& o2, T& o3) {
  T e0, e1, e2, e3, s3;
  two_sum_of(l0, v, o0, e0);
  two_sum_of(l1, e0, o1, e1);
  two_sum_of(l2, e1, o2, e2);
  two_sum_of(l3, e2, s3, e3);
  o3 = s3 + e3;
}

}  // namespace
}  // namespace kvq
}  // namespace norax
