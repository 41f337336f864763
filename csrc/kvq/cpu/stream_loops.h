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

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "kvq/cpu/qkernels.h"
#include "kvq/cpu/row_moments.h"
#include "kvq/two_sum.h"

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
  const float* __restrict bp = p.buf;
  float* __restrict bo = p.buf_out;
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
          bo[i] = y;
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

inline uint64_t bits_of(double x) {
  uint64_t u;
  __builtin_memcpy(&u, &x, sizeof u);
  return u;
}

// One block of m <= 8 elements of the four-limb step in place (every
// pointer at the block's first element).  Limbs 1-3 are written back only
// when a value changed, so their cache lines stay clean; with `keep`, none
// is written.  With `total`, also total[j] = ((l0 + l1) + l2) + l3 of the
// new limbs.
inline void accumulate_block(double* __restrict l0, double* __restrict l1,
                             double* __restrict l2, double* __restrict l3,
                             const float* __restrict w, const float* __restrict act, int64_t m,
                             double* total, bool keep = false) {
  double o0[8], o1[8], o2[8], o3[8];
  uint64_t d1 = 0, d2 = 0, d3 = 0;
  for (int64_t j = 0; j < m; ++j) {
    accumulate4_of(l0[j], l1[j], l2[j], l3[j], static_cast<double>(w[j] - act[j]), o0[j], o1[j],
                   o2[j], o3[j]);
    d1 |= bits_of(o1[j]) ^ bits_of(l1[j]);
    d2 |= bits_of(o2[j]) ^ bits_of(l2[j]);
    d3 |= bits_of(o3[j]) ^ bits_of(l3[j]);
  }
  if (total != nullptr) {
    for (int64_t j = 0; j < m; ++j) total[j] = ((o0[j] + o1[j]) + o2[j]) + o3[j];
  }
  if (keep) return;
  __builtin_memcpy(l0, o0, m * sizeof(double));
  if (d1 != 0) __builtin_memcpy(l1, o1, m * sizeof(double));
  if (d2 != 0) __builtin_memcpy(l2, o2, m * sizeof(double));
  if (d3 != 0) __builtin_memcpy(l3, o3, m * sizeof(double));
}

// Adds the residuals w - act of a block of m values into limb 0 when every
// sum is exact and finite (and returns true); otherwise changes nothing.
// Branch-free over the block, so it runs in vector registers.
template <int64_t M = 0>
inline bool limb0_exact(double* __restrict l0, const float* __restrict w,
                        const float* __restrict act, int64_t count = M) {
  const int64_t m = M > 0 ? M : count;
  double s0[8];
  uint64_t carry = 0, bad = 0;
  for (int64_t j = 0; j < m; ++j) {
    double e0;
    two_sum_of(l0[j], static_cast<double>(w[j] - act[j]), s0[j], e0);
    carry |= bits_of(e0);
    bad |= (bits_of(s0[j]) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull;  // inf or NaN
  }
  if ((carry | bad) != 0) return false;
  __builtin_memcpy(l0, s0, m * sizeof(double));
  return true;
}

// limb0_exact for a whole block of 8, in vector registers where the build
// has them (the compiler does not vectorise the generic form).
inline bool limb0_exact8(double* l0, const float* w, const float* act) {
#if defined(__AVX512F__)
  const __m512d l = _mm512_loadu_pd(l0);
  const __m512d v = _mm512_cvtps_pd(_mm256_sub_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(act)));
  const __m512d s = _mm512_add_pd(l, v);
  const __m512d vv = _mm512_sub_pd(s, l);
  const __m512d e = _mm512_add_pd(_mm512_sub_pd(l, _mm512_sub_pd(s, vv)), _mm512_sub_pd(v, vv));
  const __m512i e_bits = _mm512_castpd_si512(e);
  const __mmask8 carry = _mm512_test_epi64_mask(e_bits, e_bits);
  const __mmask8 bad = _mm512_cmp_pd_mask(_mm512_sub_pd(s, s), _mm512_setzero_pd(), _CMP_NEQ_UQ);
  if ((carry | bad) != 0) return false;
  _mm512_storeu_pd(l0, s);
  return true;
#elif defined(__AVX2__)
  const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(w), _mm256_loadu_ps(act));
  const __m256d v[2] = {_mm256_cvtps_pd(_mm256_castps256_ps128(d)),
                        _mm256_cvtps_pd(_mm256_extractf128_ps(d, 1))};
  __m256d s[2];
  for (int h = 0; h < 2; ++h) {
    const __m256d l = _mm256_loadu_pd(l0 + 4 * h);
    s[h] = _mm256_add_pd(l, v[h]);
    const __m256d vv = _mm256_sub_pd(s[h], l);
    const __m256d e = _mm256_add_pd(_mm256_sub_pd(l, _mm256_sub_pd(s[h], vv)), _mm256_sub_pd(v[h], vv));
    const __m256i e_bits = _mm256_castpd_si256(e);
    const __m256d bad = _mm256_cmp_pd(_mm256_sub_pd(s[h], s[h]), _mm256_setzero_pd(), _CMP_NEQ_UQ);
    if (!_mm256_testz_si256(e_bits, e_bits) || _mm256_movemask_pd(bad) != 0) return false;
  }
  _mm256_storeu_pd(l0, s[0]);
  _mm256_storeu_pd(l0 + 4, s[1]);
  return true;
#else
  return limb0_exact<8>(l0, w, act);
#endif
}

void lazy_tile(const LazyTileArgs& p) {
  double total[8];
  for (int64_t i = 0; i < p.n; i += 8) {
    const int64_t m = p.n - i >= 8 ? 8 : p.n - i;
    double *l0 = p.l0 + i, *l1 = p.l1 + i, *l2 = p.l2 + i, *l3 = p.l3 + i;
    const float* w = p.w + i;
    const float* act = p.act + i;
    if (p.out != nullptr) {
      accumulate_block(l0, l1, l2, l3, w, act, m, total, p.keep_limbs);
      for (int64_t j = 0; j < m; ++j) p.out[i + j] = act[j] + static_cast<float>(total[j]) * p.decay;
    } else if (p.every_limb) {
      accumulate_block(l0, l1, l2, l3, w, act, m, nullptr);
    } else {
      const bool exact = m == 8 ? limb0_exact8(l0, w, act) : limb0_exact(l0, w, act, m);
      if (!exact) accumulate_block(l0, l1, l2, l3, w, act, m, nullptr);
    }
  }
}

bool row_moments(const float* v, int64_t n, double* sum, double* m2, float* lo, float* hi) {
  return row_moments_of(v, n, sum, m2, lo, hi);
}

}  // namespace
}  // namespace cpu
}  // namespace kvq
}  // namespace norax
