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

// The hot loops over a parameter are built for AVX2 and for baseline x86-64,
// and the loader picks one for the machine (the arithmetic is the same: no
// contraction, lanes summed in a fixed order).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__CUDACC__)
#define NORAX_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define NORAX_CPU_CLONES
#endif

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

// Advances one group's state by the group's moments and returns the common
// amount by which its values move (after the decay).
NORAX_HD float group_rule(const GroupMoments& m, GroupState& s, const Coeffs& c) {
  const float scale = m.scale;
  const float sign = group_sign(m.sum);
  const float prev_sign = (s.sign_history & 1) ? 1.0f : -1.0f;
  const int streak = sign == prev_sign ? (s.streak < 255 ? s.streak + 1 : 255) : 0;
  const float streak_mult =
      1.0f + c.boost_excess * clamp_max(static_cast<float>(streak) / 8.0f, 1.0f);

  const float old_ema = half_bits::to_float(s.scale_ema);
  const uint16_t ema_h = saturated_half(c.ema_alpha * scale + c.ema_keep * old_ema);
  const float ema = half_bits::to_float(ema_h);
  const float scale_var = std::fabs(scale - ema);
  const float old_var = half_bits::to_float(s.scale_var_ema);
  const uint16_t var_h = saturated_half(c.ema_alpha * scale_var + c.ema_keep * old_var);
  const float var = half_bits::to_float(var_h);
  const float snr = clamp_range(ema / (var + kSnrEps), kSnrMin, kSnrMax);
  const float snr_mult = c.snr_floor + c.floor_excess * clamp_max(snr / 10.0f, 1.0f);

  const uint16_t scale_h = saturated_half(scale);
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

// Advances group j of a gradient of n values (the group's values beyond n
// are zero padding) and returns the group's update.
NORAX_HD float advance_group(const float* g, int64_t n, int64_t group_size, int64_t j,
                             const GroupArrays& a, const Coeffs& c) {
  const int64_t start = j * group_size;
  const int64_t count = n - start < group_size ? n - start : group_size;
  GroupState s = {0, a.scale_ema_in[j], a.scale_var_ema_in[j], 0, a.streak_in[j],
                  a.sign_history_in[j]};
  const float update = group_rule(group_moments(g + start, count, group_size), s, c);
  a.group_scale[j] = s.group_scale;
  if (a.prev_scale != nullptr) a.prev_scale[j] = s.prev_scale;
  a.scale_ema[j] = s.scale_ema;
  a.scale_var_ema[j] = s.scale_var_ema;
  a.streak[j] = s.streak;
  a.sign_history[j] = s.sign_history;
  return update;
}

// Groups [first, last) of one step of a float32 parameter of n values.
NORAX_CPU_CLONES static void step_groups_f32(float* p, const float* g, int64_t n,
                                             int64_t group_size, int64_t first, int64_t last,
                                             const GroupArrays& a, const Coeffs& c) {
  for (int64_t j = first; j < last; ++j) {
    const float update = advance_group(g, n, group_size, j, a, c);
    const int64_t start = j * group_size;
    apply_update(p + start, n - start < group_size ? n - start : group_size, update, c);
  }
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
