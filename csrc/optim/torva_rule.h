// The TORVA optimizer's per-group rule and its state record, free of torch.
//
// Shared by the extension's fused CPU loop and the libtorva_v2 stand-in, so
// both run one definition of every operation.  All arithmetic is float32 in
// the order of the element-wise tensor expression the ATen path evaluates;
// float16 fields are rounded to nearest even after saturating at +-65504
// (an infinite moving average would turn snr into inf / inf).
#pragma once

#include <cmath>
#include <cstdint>

#include "kvq/half_bits.h"
#include "kvq/layout.h"

// The float32 step loop has a baseline build and an AVX2 + F16C build,
// chosen at run time from the CPU (or forced, for the tests that compare
// them).  Both give the same bits: no contraction, the group sums in the
// same fixed lane order, and float16 rounding to nearest even with the same
// NaN pattern.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__CUDACC__)
#define NORAX_TORVA_X86 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

namespace norax {
namespace optim {

// Rule constants: moving-average weight, snr guard and snr clamp.
constexpr double kEmaAlpha = 0.1;
constexpr float kSnrEps = 1e-8f;
constexpr float kSnrMin = 0.1f;
constexpr float kSnrMax = 10.0f;
constexpr float kHalfMax = 65504.0f;
// Hook encoder: clamp of a group's magnitude relative to the mean.
constexpr float kHookFactorMin = 0.1f;
constexpr float kHookFactorMax = 3.0f;
constexpr float kHookEps = 1e-8f;

// Python numbers of a step: each coefficient is formed in double from the
// given values, then applied in float32, as tensor-scalar arithmetic does.
struct Coeffs {
  float neg_lr;           // -lr
  float decay;            // 1 - lr * weight_decay
  bool apply_decay;       // weight_decay > 0
  float boost_excess;     // streak_boost - 1
  float snr_floor;
  float floor_excess;     // 1 - snr_floor
  float ema_alpha;        // alpha
  float ema_keep;         // 1 - alpha
};

inline Coeffs make_coeffs(double lr, double weight_decay, double streak_boost,
                          double snr_floor) {
  Coeffs c;
  c.neg_lr = static_cast<float>(-lr);
  c.decay = static_cast<float>(1.0 - lr * weight_decay);
  c.apply_decay = weight_decay > 0.0;
  c.boost_excess = static_cast<float>(streak_boost - 1.0);
  c.snr_floor = static_cast<float>(snr_floor);
  c.floor_excess = static_cast<float>(1.0 - snr_floor);
  c.ema_alpha = static_cast<float>(kEmaAlpha);
  c.ema_keep = static_cast<float>(1.0 - kEmaAlpha);
  return c;
}

// NaN-propagating clamps, as torch.clamp.
NORAX_HD float clamp_max(float v, float hi) { return v > hi ? hi : v; }
NORAX_HD float clamp_range(float v, float lo, float hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// float16 pattern of v saturated to the finite range (NaN stays NaN).
NORAX_HD uint16_t saturated_half(float v) {
  return half_bits::from_float(clamp_range(v, -kHalfMax, kHalfMax));
}

// Mean magnitude and mean of `count` values of a group of `group_size`
// (the rest of the group is zero padding), summed in double.  Value i goes
// to accumulator i % kSumLanes, and the lanes are added pairwise: the
// independent chains let the loop vectorise, and the order is fixed, so
// every caller gets the same bits.
constexpr int kSumLanes = 8;

struct GroupMoments {
  float scale;  // mean |g|
  double sum;   // sum of g; its sign is the sign of the group mean
};

NORAX_HD double pairwise_lanes(const double* lane) {
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

NORAX_HD GroupMoments group_moments(const float* g, int64_t count, int64_t group_size) {
  double abs_lane[kSumLanes] = {}, lane[kSumLanes] = {};
  int64_t i = 0;
  for (; i + kSumLanes <= count; i += kSumLanes) {
    for (int l = 0; l < kSumLanes; ++l) {
      const double v = g[i + l];
      abs_lane[l] += std::fabs(v);
      lane[l] += v;
    }
  }
  const int64_t rest = count - i;  // fewer than kSumLanes
  for (int l = 0; l < kSumLanes && l < rest; ++l) {
    const double v = g[i + l];
    abs_lane[l] += std::fabs(v);
    lane[l] += v;
  }
  return {static_cast<float>(pairwise_lanes(abs_lane) / static_cast<double>(group_size)),
          pairwise_lanes(lane)};
}

// +1 where the group mean is >= 0 (a zero mean counts as positive), -1 where
// it is negative or NaN.
NORAX_HD float group_sign(double sum) { return kvq::grad_sign_bit(static_cast<float>(sum)) ? 1.0f : -1.0f; }

// One group's state, as stored (float16 patterns and bytes).
struct GroupState {
  uint16_t group_scale;
  uint16_t scale_ema;
  uint16_t scale_var_ema;
  uint16_t prev_scale;
  uint8_t streak;
  uint8_t sign_history;
};

constexpr uint16_t kHalfOne = 0x3C00;
constexpr GroupState kInitialGroupState = {kHalfOne, 0, 0, 0, 0, 0};

// float16 conversions of the rule.  The hardware form (F16C, only run
// where the CPU has it) gives the software's bits: both round to nearest
// even, and a NaN becomes the canonical 0x7FFF; a NaN pattern read back may
// differ in payload, but it only feeds arithmetic whose result is NaN again.
#if defined(NORAX_TORVA_X86)
// Inline assembly, not intrinsics: the rule is inlined into the AVX2 loop,
// but written once, in code built for baseline x86-64.
inline uint16_t f16c_from_float(float v) {
  if (v != v) return 0x7FFFu;
  __m128i r;
  asm("vcvtps2ph $0, %1, %0" : "=x"(r) : "x"(_mm_set_ss(v)));  // $0: nearest even
  return static_cast<uint16_t>(_mm_cvtsi128_si32(r));
}
inline float f16c_to_float(uint16_t h) {
  __m128 r;
  asm("vcvtph2ps %1, %0" : "=x"(r) : "x"(_mm_cvtsi32_si128(h)));
  return _mm_cvtss_f32(r);
}
#endif

template <bool kHardwareHalf>
NORAX_HD float half_value(uint16_t h) {
#if defined(NORAX_TORVA_X86)
  if constexpr (kHardwareHalf) return f16c_to_float(h);
#endif
  return half_bits::to_float(h);
}

template <bool kHardwareHalf>
NORAX_HD uint16_t saturated_half_bits(float v) {
#if defined(NORAX_TORVA_X86)
  if constexpr (kHardwareHalf) return f16c_from_float(clamp_range(v, -kHalfMax, kHalfMax));
#endif
  return saturated_half(v);
}

// Advances one group's state by the group's moments and returns the common
// amount by which its values move (after the decay).
template <bool kHardwareHalf = false>
NORAX_HD float group_rule(const GroupMoments& m, GroupState& s, const Coeffs& c) {
  const float scale = m.scale;
  const float sign = group_sign(m.sum);
  const float prev_sign = (s.sign_history & 1) ? 1.0f : -1.0f;
  const int streak = sign == prev_sign ? (s.streak < 255 ? s.streak + 1 : 255) : 0;
  const float streak_mult =
      1.0f + c.boost_excess * clamp_max(static_cast<float>(streak) / 8.0f, 1.0f);

  const float old_ema = half_value<kHardwareHalf>(s.scale_ema);
  const uint16_t ema_h = saturated_half_bits<kHardwareHalf>(c.ema_alpha * scale + c.ema_keep * old_ema);
  const float ema = half_value<kHardwareHalf>(ema_h);
  const float scale_var = std::fabs(scale - ema);
  const float old_var = half_value<kHardwareHalf>(s.scale_var_ema);
  const uint16_t var_h = saturated_half_bits<kHardwareHalf>(c.ema_alpha * scale_var + c.ema_keep * old_var);
  const float var = half_value<kHardwareHalf>(var_h);
  const float snr = clamp_range(ema / (var + kSnrEps), kSnrMin, kSnrMax);
  const float snr_mult = c.snr_floor + c.floor_excess * clamp_max(snr / 10.0f, 1.0f);

  const uint16_t scale_h = saturated_half_bits<kHardwareHalf>(scale);
  s.group_scale = scale_h;
  s.prev_scale = scale_h;
  s.scale_ema = ema_h;
  s.scale_var_ema = var_h;
  s.streak = static_cast<uint8_t>(streak);
  s.sign_history =
      static_cast<uint8_t>(((s.sign_history << 1) | (sign > 0.0f ? 1 : 0)) & 0xFF);
  return c.neg_lr * scale * sign * streak_mult * snr_mult;
}

// `count` float32 values after the decay and the group's update.
NORAX_HD void apply_update(float* v, int64_t count, float update, const Coeffs& c) {
  if (c.apply_decay) {
    for (int64_t i = 0; i < count; ++i) v[i] = v[i] * c.decay + update;
  } else {
    for (int64_t i = 0; i < count; ++i) v[i] = v[i] + update;
  }
}

// Where a step reads and writes each group's state.  The inputs may be the
// outputs (the native buffer is updated in place); prev_scale may be null.
struct GroupArrays {
  const uint16_t* scale_ema_in;
  const uint16_t* scale_var_ema_in;
  const uint8_t* streak_in;
  const uint8_t* sign_history_in;
  uint16_t* group_scale;
  uint16_t* prev_scale;
  uint16_t* scale_ema;
  uint16_t* scale_var_ema;
  uint8_t* streak;
  uint8_t* sign_history;
};

// Advances the state of group j by the group's moments and returns the
// group's update.
template <bool kHardwareHalf = false>
NORAX_HD float advance_state(const GroupMoments& m, int64_t j, const GroupArrays& a,
                             const Coeffs& c) {
  GroupState s = {0, a.scale_ema_in[j], a.scale_var_ema_in[j], 0, a.streak_in[j],
                  a.sign_history_in[j]};
  const float update = group_rule<kHardwareHalf>(m, s, c);
  a.group_scale[j] = s.group_scale;
  if (a.prev_scale != nullptr) a.prev_scale[j] = s.prev_scale;
  a.scale_ema[j] = s.scale_ema;
  a.scale_var_ema[j] = s.scale_var_ema;
  a.streak[j] = s.streak;
  a.sign_history[j] = s.sign_history;
  return update;
}

NORAX_HD int64_t group_count(int64_t n, int64_t group_size, int64_t j) {
  const int64_t start = j * group_size;
  return n - start < group_size ? n - start : group_size;
}

// Advances group j of a gradient of n values (the group's values beyond n
// are zero padding) and returns the group's update.
NORAX_HD float advance_group(const float* g, int64_t n, int64_t group_size, int64_t j,
                             const GroupArrays& a, const Coeffs& c) {
  return advance_state(group_moments(g + j * group_size, group_count(n, group_size, j), group_size),
                       j, a, c);
}

// ---- float32 step loop -------------------------------------------------------
// Groups go in blocks of kStepBlock: the sums of a block's groups, then their
// rules (independent of each other, so they overlap in the core), then their
// updates, while the block's gradient and parameter values sit in L1: one
// pass over memory.  The block's parameter lines are fetched while its
// gradient is summed, and the gradient runs half a block ahead.
constexpr int64_t kStepBlock = 8;

inline void prefetch_group(const float* p, const float* g_ahead, int64_t group_size) {
  for (int64_t o = 0; o < group_size; o += 16) {
    __builtin_prefetch(p + o, 1, 3);
    __builtin_prefetch(g_ahead + o, 0, 3);
  }
}

// Groups [first, last) of one step of a float32 parameter of n values, baseline build.
inline void step_groups_f32_default(float* p, const float* g, int64_t n, int64_t group_size,
                                    int64_t first, int64_t last, const GroupArrays& a,
                                    const Coeffs& c) {
  GroupMoments m[kStepBlock];
  float update[kStepBlock];
  for (int64_t j0 = first; j0 < last; j0 += kStepBlock) {
    const int64_t k = std::min(kStepBlock, last - j0);
    for (int64_t b = 0; b < k; ++b) {
      const int64_t start = (j0 + b) * group_size;
      prefetch_group(p + start, g + std::min(start + kStepBlock / 2 * group_size, n), group_size);
      m[b] = group_moments(g + start, group_count(n, group_size, j0 + b), group_size);
    }
    for (int64_t b = 0; b < k; ++b) update[b] = advance_state(m[b], j0 + b, a, c);
    for (int64_t b = 0; b < k; ++b)
      apply_update(p + (j0 + b) * group_size, group_count(n, group_size, j0 + b), update[b], c);
  }
}

#if defined(NORAX_TORVA_X86)
#define NORAX_TORVA_AVX2 __attribute__((target("avx2,f16c")))

// group_moments in AVX2: lanes 0-3 and 4-7 are the two double vectors.
NORAX_TORVA_AVX2 inline GroupMoments group_moments_avx2(const float* g, int64_t count,
                                                        int64_t group_size) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  __m256d sum_lo = _mm256_setzero_pd(), sum_hi = sum_lo, abs_lo = sum_lo, abs_hi = sum_lo;
  int64_t i = 0;
  for (; i + kSumLanes <= count; i += kSumLanes) {
    const __m256 v = _mm256_loadu_ps(g + i);
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
    sum_lo = _mm256_add_pd(sum_lo, lo);
    sum_hi = _mm256_add_pd(sum_hi, hi);
    abs_lo = _mm256_add_pd(abs_lo, _mm256_and_pd(lo, magnitude));
    abs_hi = _mm256_add_pd(abs_hi, _mm256_and_pd(hi, magnitude));
  }
  alignas(32) double lane[kSumLanes], abs_lane[kSumLanes];
  _mm256_store_pd(lane, sum_lo);
  _mm256_store_pd(lane + 4, sum_hi);
  _mm256_store_pd(abs_lane, abs_lo);
  _mm256_store_pd(abs_lane + 4, abs_hi);
  for (int l = 0; i + l < count; ++l) {
    const double v = g[i + l];
    abs_lane[l] += std::fabs(v);
    lane[l] += v;
  }
  return {static_cast<float>(pairwise_lanes(abs_lane) / static_cast<double>(group_size)),
          pairwise_lanes(lane)};
}

// apply_update in AVX2 (a multiply, then an add: no fused multiply-add).
NORAX_TORVA_AVX2 inline void apply_update_avx2(float* v, int64_t count, float update,
                                               const Coeffs& c) {
  const __m256 u = _mm256_set1_ps(update), decay = _mm256_set1_ps(c.decay);
  int64_t i = 0;
  if (c.apply_decay) {
    for (; i + 8 <= count; i += 8)
      _mm256_storeu_ps(v + i, _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(v + i), decay), u));
  } else {
    for (; i + 8 <= count; i += 8) _mm256_storeu_ps(v + i, _mm256_add_ps(_mm256_loadu_ps(v + i), u));
  }
  apply_update(v + i, count - i, update, c);
}

// step_groups_f32_default with AVX2 sums and updates and F16C conversions.
NORAX_TORVA_AVX2 inline void step_groups_f32_avx2(float* p, const float* g, int64_t n,
                                                  int64_t group_size, int64_t first, int64_t last,
                                                  const GroupArrays& a, const Coeffs& c) {
  GroupMoments m[kStepBlock];
  float update[kStepBlock];
  for (int64_t j0 = first; j0 < last; j0 += kStepBlock) {
    const int64_t k = std::min(kStepBlock, last - j0);
    for (int64_t b = 0; b < k; ++b) {
      const int64_t start = (j0 + b) * group_size;
      prefetch_group(p + start, g + std::min(start + kStepBlock / 2 * group_size, n), group_size);
      m[b] = group_moments_avx2(g + start, group_count(n, group_size, j0 + b), group_size);
    }
    for (int64_t b = 0; b < k; ++b) update[b] = advance_state<true>(m[b], j0 + b, a, c);
    for (int64_t b = 0; b < k; ++b)
      apply_update_avx2(p + (j0 + b) * group_size, group_count(n, group_size, j0 + b), update[b], c);
  }
}
#endif

// Which build of the step loop runs: chosen from the CPU unless forced.
enum class StepIsa : int { kAuto = 0, kDefault = 1, kAvx2 = 2 };

inline bool cpu_has_avx2_f16c() {
#if defined(NORAX_TORVA_X86)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
#else
  return false;
#endif
}

inline std::atomic<int>& forced_step_isa() {
  static std::atomic<int> forced{static_cast<int>(StepIsa::kAuto)};
  return forced;
}

// Forces a build ("default" or "avx2"; "" goes back to the CPU's choice).
// False, with nothing changed, for an unknown name or one the CPU can't run.
inline bool force_step_isa(const char* name) {
  StepIsa isa;
  if (std::strcmp(name, "") == 0) {
    isa = StepIsa::kAuto;
  } else if (std::strcmp(name, "default") == 0) {
    isa = StepIsa::kDefault;
  } else if (std::strcmp(name, "avx2") == 0 && cpu_has_avx2_f16c()) {
    isa = StepIsa::kAvx2;
  } else {
    return false;
  }
  forced_step_isa().store(static_cast<int>(isa));
  return true;
}

inline StepIsa step_isa() {
  static const StepIsa chosen = cpu_has_avx2_f16c() ? StepIsa::kAvx2 : StepIsa::kDefault;
  const StepIsa forced = static_cast<StepIsa>(forced_step_isa().load(std::memory_order_relaxed));
  return forced == StepIsa::kAuto ? chosen : forced;
}

// Groups [first, last) of one step of a float32 parameter of n values.
inline void step_groups_f32(float* p, const float* g, int64_t n, int64_t group_size,
                            int64_t first, int64_t last, const GroupArrays& a, const Coeffs& c) {
#if defined(NORAX_TORVA_X86)
  if (step_isa() == StepIsa::kAvx2) {
    step_groups_f32_avx2(p, g, n, group_size, first, last, a, c);
    return;
  }
#endif
  step_groups_f32_default(p, g, n, group_size, first, last, a, c);
}

// ---- native state record -------------------------------------------------
// The state of n_groups groups in one buffer: four float16 arrays
// (group_scale, scale_ema, scale_var_ema, prev_scale), then two uint8 arrays
// (streak, sign_history), each n_groups long: 10 bytes per group.
constexpr int kStateBytesPerGroup = 10;

struct StateArrays {
  uint16_t* group_scale;
  uint16_t* scale_ema;
  uint16_t* scale_var_ema;
  uint16_t* prev_scale;
  uint8_t* streak;
  uint8_t* sign_history;

  // `base` must be 2-byte aligned and hold kStateBytesPerGroup * n_groups bytes.
  StateArrays(void* base, int64_t n_groups) {
    uint16_t* halves = static_cast<uint16_t*>(base);
    group_scale = halves;
    scale_ema = halves + n_groups;
    scale_var_ema = halves + 2 * n_groups;
    prev_scale = halves + 3 * n_groups;
    streak = reinterpret_cast<uint8_t*>(halves + 4 * n_groups);
    sign_history = streak + n_groups;
  }

  // The buffer read and written in place by a step.
  GroupArrays in_place() const {
    return {scale_ema, scale_var_ema, streak, sign_history, group_scale,
            prev_scale, scale_ema, scale_var_ema, streak, sign_history};
  }

  void store(int64_t g, const GroupState& s) const {
    group_scale[g] = s.group_scale;
    scale_ema[g] = s.scale_ema;
    scale_var_ema[g] = s.scale_var_ema;
    prev_scale[g] = s.prev_scale;
    streak[g] = s.streak;
    sign_history[g] = s.sign_history;
  }
};

// ---- hook entries ----------------------------------------------------------
// One float16 scale per group and one sign bit per group, group 8j+i in bit i
// of byte j.  Scale of a group from its raw mean magnitude and the mean of
// all raw magnitudes plus kHookEps.
NORAX_HD uint16_t hook_scale(float raw, float mean_scale) {
  const float factor = clamp_range(raw / mean_scale, kHookFactorMin, kHookFactorMax);
  return saturated_half(raw * (0.5f + 0.5f * factor));
}

// Decoded value k of a hook entry.
NORAX_HD float hook_value(const uint16_t* scales, const uint8_t* signs, int64_t k,
                          int64_t group_size) {
  const int64_t g = k / group_size;
  const float sign = kvq::grad_sign_at(signs[g / 8], static_cast<int>(g % 8)) ? 1.0f : -1.0f;
  return half_bits::to_float(scales[g]) * sign;
}

}  // namespace optim
}  // namespace norax
