// The quantizer's first-pass statistics of one row, for the kernel table
// (float32, every variant) and the float64 path of the quantizer.
// Torch-free, internal linkage: each build keeps its own copy.
#pragma once

#include <cstdint>

namespace norax {
namespace kvq {
namespace cpu {
namespace {

inline double pairwise_eight(const double* a) {
  return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

template <typename T>
bool row_moments_of(const T* __restrict v, int64_t n, double* sum, double* m2, T* lo, T* hi) {
  // One quantity per loop, each over eight lanes (value k into lane k % 8,
  // the values past the last whole eight into lane 0), so that each loop
  // runs in vector registers.  Finite: v * 0 is NaN only for NaN and inf.
  const int64_t whole = n / 8 * 8;
  T poison[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t k = 0; k < whole; k += 8) {
    for (int l = 0; l < 8; ++l) poison[l] += v[k + l] * T(0);
  }
  for (int64_t k = whole; k < n; ++k) poison[0] += v[k] * T(0);
  bool bad = false;
  for (int l = 0; l < 8; ++l) bad |= !(poison[l] == T(0));
  if (bad) return false;
  double lane[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t k = 0; k < whole; k += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += static_cast<double>(v[k + l]);
  }
  for (int64_t k = whole; k < n; ++k) lane[0] += static_cast<double>(v[k]);
  const double total = pairwise_eight(lane);
  const double mean = total / static_cast<double>(n);
  double dev[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int64_t k = 0; k < whole; k += 8) {
    for (int l = 0; l < 8; ++l) {
      const double d = static_cast<double>(v[k + l]) - mean;
      dev[l] += d * d;
    }
  }
  for (int64_t k = whole; k < n; ++k) {
    const double d = static_cast<double>(v[k]) - mean;
    dev[0] += d * d;
  }
  T low[8], high[8];
  for (int l = 0; l < 8; ++l) low[l] = high[l] = v[0];
  for (int64_t k = 0; k < whole; k += 8) {
    for (int l = 0; l < 8; ++l) {
      low[l] = v[k + l] < low[l] ? v[k + l] : low[l];
      high[l] = v[k + l] > high[l] ? v[k + l] : high[l];
    }
  }
  for (int64_t k = whole; k < n; ++k) {
    low[0] = v[k] < low[0] ? v[k] : low[0];
    high[0] = v[k] > high[0] ? v[k] : high[0];
  }
  // The first lowest and the first highest lane, as min_element and
  // max_element pick them.
  T lo_v = low[0], hi_v = high[0];
  for (int l = 1; l < 8; ++l) {
    if (low[l] < lo_v) lo_v = low[l];
    if (hi_v < high[l]) hi_v = high[l];
  }
  *sum = total;
  *m2 = pairwise_eight(dev);
  *lo = lo_v;
  *hi = hi_v;
  return true;
}

}  // namespace
}  // namespace cpu
}  // namespace kvq
}  // namespace norax
