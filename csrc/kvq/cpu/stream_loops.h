// Loops of the full-rule streaming update, written once as plain C++ and
// compiled into every kernel variant (qkernels_ref.cpp and each build of
// qkernels_isa.cpp include this header), where the compiler vectorises them
// for that variant's instruction set.  Every operation is an element-wise
// IEEE one (no FMA: the variants build with -ffp-contract=off) and the |g|
// sums keep one order, so every variant gives the same bits.  Internal
// linkage only, and builtins rather than library functions: each variant
// keeps its own copy of everything here.
#pragma once

#include <cstdint>

#include "kvq/cpu/qkernels.h"

namespace norax {
namespace kvq {
namespace cpu {
namespace {

// The sign pass and the conditioning over [a, b), as the two passes would
// run them one after the other.  Tiles of kTile elements (a multiple of 8,
// in L1) go through the sign loop, then the conditioning loop, then, when
// kMean, the |g| sum: value i into lane (i - a) % 8, in order.
template <bool kLast, bool kBuf, bool kVar, bool kMean>
int64_t sign_condition_range(const SignConditionArgs& p, int64_t a, int64_t b, double* lanes) {
  constexpr int64_t kTile = 1024;
  float* __restrict gp = p.g;
  int8_t* __restrict sp = p.signs;
  const int8_t* __restrict lp = p.last;
  float* __restrict bp = p.buf;
  const float* __restrict vp = p.var;
  float* __restrict vo = p.var_out;
  const float clip_f = p.clip_by, boost_f = p.boost, brake_f = p.brake, credit_f = p.credit;
  const float coef_f = p.coef, beta_f = p.beta, rest_f = p.rest, eps_f = p.eps;
  int64_t repeated = 0;
  for (int64_t t0 = a; t0 < b; t0 += kTile) {
    const int64_t t1 = t0 + kTile < b ? t0 + kTile : b;
    if constexpr (kLast) {
      int64_t same = 0;
      for (int64_t i = t0; i < t1; ++i) {
        const float x = gp[i] * clip_f;
        const int8_t sign = x >= 0.0f ? 1 : 0;
        const bool rep = sign == lp[i];
        gp[i] = (x * (rep ? boost_f : brake_f)) * credit_f;
        sp[i] = sign;
        same += rep;
      }
      repeated += same;
    } else {
      for (int64_t i = t0; i < t1; ++i) {
        const float x = gp[i] * clip_f;
        sp[i] = x >= 0.0f ? 1 : 0;
        gp[i] = x * credit_f;
      }
    }
    if constexpr (kBuf || kVar) {
      for (int64_t i = t0; i < t1; ++i) {
        const float raw = gp[i];
        float y = raw;
        if constexpr (kBuf) {
          y = y + bp[i] * coef_f;
          bp[i] = y;
        }
        if constexpr (kVar) {
          const float v = vp[i] * beta_f + (raw * raw) * rest_f;
          vo[i] = v;
          y = y * (1.0f / (__builtin_sqrtf(v) + eps_f));
        }
        gp[i] = y;
      }
    }
    if constexpr (kMean) {
      int64_t i = t0;
      for (; i + 8 <= t1; i += 8) {
        for (int j = 0; j < 8; ++j) lanes[j] += static_cast<double>(__builtin_fabsf(gp[i + j]));
      }
      for (int j = 0; i < t1; ++i, ++j) lanes[j] += static_cast<double>(__builtin_fabsf(gp[i]));
    }
  }
  return repeated;
}

int64_t sign_condition(const SignConditionArgs& p, int64_t a, int64_t b, double* lanes) {
  const int key = (p.last != nullptr ? 8 : 0) | (p.buf != nullptr ? 4 : 0) |
                  (p.var != nullptr ? 2 : 0) | (p.mean ? 1 : 0);
  switch (key) {
#define NORAX_SIGN_CONDITION_CASE(k) \
  case k:                            \
    return sign_condition_range<(k & 8) != 0, (k & 4) != 0, (k & 2) != 0, (k & 1) != 0>(p, a, b, lanes);
    NORAX_SIGN_CONDITION_CASE(0) NORAX_SIGN_CONDITION_CASE(1) NORAX_SIGN_CONDITION_CASE(2)
    NORAX_SIGN_CONDITION_CASE(3) NORAX_SIGN_CONDITION_CASE(4) NORAX_SIGN_CONDITION_CASE(5)
    NORAX_SIGN_CONDITION_CASE(6) NORAX_SIGN_CONDITION_CASE(7) NORAX_SIGN_CONDITION_CASE(8)
    NORAX_SIGN_CONDITION_CASE(9) NORAX_SIGN_CONDITION_CASE(10) NORAX_SIGN_CONDITION_CASE(11)
    NORAX_SIGN_CONDITION_CASE(12) NORAX_SIGN_CONDITION_CASE(13) NORAX_SIGN_CONDITION_CASE(14)
    NORAX_SIGN_CONDITION_CASE(15)
#undef NORAX_SIGN_CONDITION_CASE
  }
  return 0;
}

template <bool kPrescale, bool kDecay>
void stream_step_range(const StreamStepArgs& p, int64_t a, int64_t b) {
  float* __restrict gp = p.g;  // the weight and its gradient are distinct buffers
  float* __restrict wp = p.w;
  const float twice_mean = p.twice_mean, min_f = p.prescale_min, range_f = p.prescale_range;
  const float decay_f = p.decay, lr_f = p.lr;
  for (int64_t i = a; i < b; ++i) {
    float x = gp[i];
    if constexpr (kPrescale) {
      float r = __builtin_fabsf(x) / twice_mean;
      r = r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);  // NaN stays NaN, as clamp keeps it
      x = x * (min_f + range_f * (1.0f - r));
      gp[i] = x;
    }
    float wi = wp[i];
    if constexpr (kDecay) wi = wi * decay_f;
    wp[i] = wi - x * lr_f;
  }
}

void stream_step(const StreamStepArgs& p, int64_t a, int64_t b) {
  if (p.prescale) {
    if (p.decayed) return stream_step_range<true, true>(p, a, b);
    return stream_step_range<true, false>(p, a, b);
  }
  if (p.decayed) return stream_step_range<false, true>(p, a, b);
  stream_step_range<false, false>(p, a, b);
}

}  // namespace
}  // namespace cpu
}  // namespace kvq
}  // namespace norax
