// KVQ 4-bit quantizer, error-term codec and decoders (see quantize.h).

#include "kvq/quantize.h"

#include <ATen/Parallel.h>
#include <c10/core/GradMode.h>
#include <c10/util/Exception.h>
#include <c10/util/accumulate.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/cpu/row_moments.h"
#include "kvq/fields.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"

namespace norax {
namespace kvq {

namespace {

constexpr double kScaleFloor = 1e-10;
constexpr int kRefineRounds = 3;
constexpr int64_t kGrain = 1 << 14;  // elements (or bytes) per parallel task

bool is_fusable_dtype(const at::Tensor& t) {
  return t.scalar_type() == at::kFloat || t.scalar_type() == at::kDouble;
}

// Half and bfloat16 cannot hold the 1e-10 scale floor, so a zero row would
// divide zero by zero (and the refinement would turn its scale into NaN).
// Such inputs are widened exactly to float32 and quantized there.
at::Tensor working_tensor(const at::Tensor& t, const char* fn, const char* arg) {
  TORCH_CHECK(t.is_floating_point(), fn, ": ", arg, " must be a floating-point tensor, got ",
              t.scalar_type());
  TORCH_CHECK(t.dim() <= 2, fn, ": ", arg, " must have at most 2 dimensions, got ", t.dim());
  TORCH_CHECK(t.numel() > 0, fn, ": ", arg, " must not be empty");
  at::Tensor w = t;
  if (t.scalar_type() == at::kHalf || t.scalar_type() == at::kBFloat16) w = t.to(at::kFloat);
  w = w.contiguous();
  return w.dim() == 0 ? w.reshape({1}) : w;
}

void throw_non_finite(const char* fn, const char* arg) {
  TORCH_CHECK_VALUE(false, fn, ": ", arg,
                    " holds NaN or infinite values; only finite weights can be quantized");
}

void check_finite(const at::Tensor& t, const char* fn, const char* arg) {
  if (!at::isfinite(t).all().item<bool>()) throw_non_finite(fn, arg);
}

// Calls fn(row, begin, end) for the pieces of the flat element range
// [i0, i1) of a row-major matrix with `cols` columns that lie in one row.
template <typename Fn>
inline void for_row_segments(int64_t i0, int64_t i1, int64_t cols, Fn&& fn) {
  for (int64_t i = i0; i < i1;) {
    const int64_t row = i / cols;
    const int64_t end = std::min(i1, (row + 1) * cols);
    fn(row, i, end);
    i = end;
  }
}

// Band that outliers are clamped into; (-inf, inf) when none were taken.
template <typename T>
struct Band {
  T lo = -std::numeric_limits<T>::infinity();
  T hi = std::numeric_limits<T>::infinity();
  T clamp(T w) const {
    const T above = w > lo ? w : lo;  // the exact forms of maxss / minss
    return above < hi ? above : hi;
  }
};

// Signed codes of len values against the step s (clamped into the band
// first), and, when err is given, what the codes miss.  A zero step (a
// float16 floor that underflowed) codes everything as 0 and keeps the whole
// value in the error.  The callers have checked that the values are finite.
// float32 runs the CPU's widest kernel variant; each double loop has one
// shape and restrict pointers so that it vectorizes.  Kept out of line and
// unspecialised: GCC's inlined or constant-propagated copies came out scalar.
template <typename T>
__attribute__((noinline, noclone)) void code_segment(const T* __restrict x, int64_t len, T s,
                                                     int lim, Band<T> band, int8_t* __restrict q,
                                                     T* __restrict err) {
  if (s == T(0)) {
    for (int64_t k = 0; k < len; ++k) q[k] = 0;
    if (err) {
      for (int64_t k = 0; k < len; ++k) err[k] = band.clamp(x[k]);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    cpu::kernels().code_f32(x, len, s, lim, band.lo, band.hi, q, err);
  } else if (err) {
    for (int64_t k = 0; k < len; ++k) {
      const T w = band.clamp(x[k]);
      const T r = round_clamp_value(w / s, lim);
      q[k] = static_cast<int8_t>(r);
      err[k] = w - r * s;
    }
  } else {
    for (int64_t k = 0; k < len; ++k) {
      q[k] = static_cast<int8_t>(round_clamp_value(band.clamp(x[k]) / s, lim));
    }
  }
}

// Error codes of len values against the step es, by the rule of `bits`:
// the 1-bit sign codes, or the quantizer's codes.
template <typename T>
void code_errors(const T* e, int64_t len, T es, int bits, int8_t* q) {
  if (bits == 1) {
    for (int64_t k = 0; k < len; ++k) q[k] = static_cast<int8_t>(one_bit_code(e[k]));
    return;
  }
  code_segment(e, len, es, error_max_val(bits), Band<T>{}, q, static_cast<T*>(nullptr));
}

// Writes the packed buffer of n codes of width `bits`; codes(i0, i1, q)
// fills q with the signed codes of elements [i0, i1).  Codes go through a
// small local block so the code loops run over contiguous row pieces.
template <typename CodesFn>
void code_and_pack(int bits, uint8_t* out, int64_t n, CodesFn&& codes) {
  constexpr int64_t kBlock = 4096;  // codes per block, a multiple of 8
  const int per = codes_per_byte(bits);
  const int64_t nbytes = packed_bytes(n, bits);
  at::parallel_for(0, nbytes, kGrain / per, [&](int64_t b0, int64_t b1) {
    int8_t q[kBlock];
    for (int64_t bb = b0; bb < b1; bb += kBlock / per) {
      const int64_t be = std::min(b1, bb + kBlock / per);
      const int64_t i0 = bb * per, i1 = std::min(n, be * per);
      codes(i0, i1, q);
      std::fill(q + (i1 - i0), q + (be - bb) * per, int8_t{0});  // padding codes of the value 0
      pack_whole_bytes(bits, q, be - bb, out + bb);
    }
  });
}

// Error codes of rows of a contiguous [rows, cols] matrix against per-row steps.
template <typename T>
void code_matrix(const T* x, int64_t n, int64_t cols, const T* scale, uint8_t* packed, int bits) {
  code_and_pack(bits, packed, n, [&](int64_t i0, int64_t i1, int8_t* q) {
    for_row_segments(i0, i1, cols, [&](int64_t r, int64_t a, int64_t b) {
      code_errors(x + a, b - a, scale[r], bits, q + (a - i0));
    });
  });
}

// Largest magnitude of len values over eight lanes; sets bad when a value is
// not finite.  The test is arithmetic (a * 0 is NaN only for NaN and inf) so
// that the loop vectorizes; NaN never wins the maximum.
template <typename T>
inline T abs_max(const T* v, int64_t len, int& bad) {
  T lane[8] = {}, poison[8] = {};
  int64_t k = 0;
  for (; k + 8 <= len; k += 8) {
    for (int l = 0; l < 8; ++l) {
      const T a = std::abs(v[k + l]);
      lane[l] = a > lane[l] ? a : lane[l];
      poison[l] += a * T(0);
    }
  }
  for (; k < len; ++k) {
    const T a = std::abs(v[k]);
    lane[0] = a > lane[0] ? a : lane[0];
    poison[0] += a * T(0);
  }
  for (int l = 0; l < 8; ++l) bad |= !(poison[l] == T(0));
  return *std::max_element(lane, lane + 8);
}

// Sum of len values in double over eight interleaved lanes (independent
// adds, so the loop vectorizes).
template <typename T>
inline double lane_sum(const T* v, int64_t len) {
  double lane[8] = {};
  int64_t k = 0;
  for (; k + 8 <= len; k += 8) {
    for (int l = 0; l < 8; ++l) lane[l] += static_cast<double>(v[k + l]);
  }
  for (; k < len; ++k) lane[0] += static_cast<double>(v[k]);
  return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
}

// Three rounds moving a row's scale toward sum(w q) / sum(q q), by at most
// 10 % a round.  A block of columns is coded first, then its products are
// formed and summed in double (the ATen path sums in T in its own order);
// sum(q q) is exact either way.  Each step is its own loop so each vectorizes.
template <typename T>
T refine_row(const T* row, int64_t cols, const Band<T>& band, T s) {
  constexpr int64_t kBlock = 512;
  int8_t q[kBlock];
  T residual[kBlock];
  // A zero step stays zero: both sums vanish and the factor is 1.
  for (int round = 0; s != T(0) && round < kRefineRounds; ++round) {
    int64_t sum_qq = 0;
    double sum_rq = 0.0;
    for (int64_t c0 = 0; c0 < cols; c0 += kBlock) {
      const int64_t len = std::min(kBlock, cols - c0);
      code_segment(row + c0, len, s, kInt4Max, band, q, residual);
      int32_t block_qq = 0;
      for (int64_t k = 0; k < len; ++k) block_qq += q[k] * q[k];
      for (int64_t k = 0; k < len; ++k) residual[k] *= static_cast<T>(q[k]);
      sum_qq += block_qq;
      sum_rq += lane_sum(residual, len);
    }
    const T denom = static_cast<T>(sum_qq) * s + static_cast<T>(kScaleFloor);
    const T adjustment = static_cast<T>(sum_rq) / denom;
    T factor = T(1) + adjustment;
    factor = std::min(std::max(factor, static_cast<T>(0.9)), static_cast<T>(1.1));
    s = s * factor;
  }
  return s;
}

template <typename T>
at::Tensor vector_to_tensor(const std::vector<T>& v, at::ScalarType dtype) {
  at::Tensor out = at::empty({static_cast<int64_t>(v.size())}, at::TensorOptions().dtype(dtype));
  std::copy(v.begin(), v.end(), out.data_ptr<T>());
  return out;
}

// Fixed scale as float32 with one entry per row (or one in all), checked.
at::Tensor fixed_scale_f32(const at::Tensor& fixed, const at::Tensor& t, const char* fn) {
  TORCH_CHECK(fixed.is_floating_point(), fn, ": fixed_scale must be a floating-point tensor, got ",
              fixed.scalar_type());
  const int64_t rows = t.size(0);
  TORCH_CHECK(fixed.numel() == 1 || fixed.numel() == rows, fn,
              ": fixed_scale must hold one scale per row (", rows, ") or a single one, got ",
              fixed.numel(), " entries");
  TORCH_CHECK(fixed.dim() <= 1 || (fixed.dim() == 2 && fixed.size(1) == 1), fn,
              ": fixed_scale must be a vector or a (rows, 1) column, got shape ", fixed.sizes());
  at::Tensor s = fixed.to(t.device(), at::kFloat);
  TORCH_CHECK_VALUE(at::isfinite(s).all().item<bool>(), fn,
                    ": fixed_scale holds NaN or infinite values");
  return s;
}

// ---- the fused row pipeline ------------------------------------------------
// The CPU quantizer walks the matrix twice, in bands of whole rows: a first
// pass gathers each row's moments, minimum and maximum (the outlier band and
// the max scales come from these, with no separate reductions), a second
// codes each band while it is in cache: outlier positions, refinement, codes,
// and either the error itself or its codes.  Half and bfloat16 inputs are
// widened to float32 one band at a time, so the working memory stays a few
// bands whatever the weight's size.

// Per-row statistics of the first pass.
template <typename T>
struct RowStats {
  std::vector<double> sum, m2;  // sum and squared deviations about the row mean
  std::vector<T> lo, hi;        // minimum and maximum
  bool finite = true;
};

// Rows [r0, r1) of x as T: x itself, or widened into buf.
template <typename T, typename In>
const T* widen_rows(const In* x, int64_t r0, int64_t r1, int64_t cols, std::vector<T>& buf) {
  if constexpr (std::is_same_v<T, In>) {
    return x + r0 * cols;
  } else {
    const int64_t len = (r1 - r0) * cols;
    buf.resize(len);
    const In* src = x + r0 * cols;
    for (int64_t k = 0; k < len; ++k) buf[k] = static_cast<T>(src[k]);
    return buf.data();
  }
}

// Rows per band: a multiple of `unit` rows (so every band but the last starts
// and ends on whole bytes of every code width) holding about 16K values.
int64_t band_rows(int64_t cols) {
  int64_t unit = 8;
  while (unit > 1 && (unit / 2 * cols) % 8 == 0) unit /= 2;
  return std::max<int64_t>(1, 16384 / (unit * cols)) * unit;
}

template <typename T, typename In>
RowStats<T> row_stats(const In* x, int64_t rows, int64_t cols) {
  RowStats<T> st;
  st.sum.resize(rows);
  st.m2.resize(rows);
  st.lo.resize(rows);
  st.hi.resize(rows);
  const int64_t per_band = band_rows(cols);
  const int64_t bands = (rows + per_band - 1) / per_band;
  std::atomic<bool> finite{true};
  at::parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    std::vector<T> buf;
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t r0 = b * per_band, r1 = std::min(rows, r0 + per_band);
      const T* band = widen_rows<T>(x, r0, r1, cols, buf);
      for (int64_t r = r0; r < r1; ++r) {
        const T* v = band + (r - r0) * cols;
        double sum, m2;
        T lo, hi;
        bool ok;
        if constexpr (std::is_same_v<T, float>) {
          ok = cpu::kernels().row_moments(v, cols, &sum, &m2, &lo, &hi);  // this CPU's kernel
        } else {
          ok = cpu::row_moments_of(v, cols, &sum, &m2, &lo, &hi);
        }
        if (!ok) {
          finite = false;
          return;
        }
        st.sum[r] = sum;
        st.m2[r] = m2;
        st.lo[r] = lo;
        st.hi[r] = hi;
      }
    }
  });
  st.finite = finite;
  return st;
}

// Limits of the outlier band, mean -+ sigma * std (sample std) of all values,
// from the rows' moments merged in row order (in double: the result does not
// depend on the thread count).  NaN when there are fewer than two values (a
// NaN band takes no outlier).
template <typename T>
std::pair<T, T> band_from_stats(const RowStats<T>& st, int64_t cols, double sigma) {
  const int64_t rows = static_cast<int64_t>(st.sum.size());
  if (rows * cols < 2) {
    const T nan = std::numeric_limits<T>::quiet_NaN();
    return {nan, nan};
  }
  double n = 0.0, mean = 0.0, m2 = 0.0;
  const double nb = static_cast<double>(cols);
  for (int64_t r = 0; r < rows; ++r) {
    const double mean_b = st.sum[r] / nb;
    const double delta = mean_b - mean;
    const double total = n + nb;
    mean += delta * (nb / total);
    m2 += st.m2[r] + delta * delta * (n * nb / total);
    n = total;
  }
  const double spread = sigma * std::sqrt(m2 / (n - 1.0));
  return {static_cast<T>(mean - spread), static_cast<T>(mean + spread)};
}

// The band outliers are clamped into: mean -+ sigma * std of all values,
// applied only when some value leaves it (an outlier exists iff some row's
// extremes do; clamping to an unused band could flip a zero's sign).
template <typename T>
Band<T> outlier_band(const RowStats<T>& st, int64_t cols, double sigma) {
  const auto [lo, hi] = band_from_stats(st, cols, sigma);
  Band<T> band;
  const int64_t rows = static_cast<int64_t>(st.lo.size());
  bool any = false;
  for (int64_t r = 0; r < rows && !any; ++r) any = st.lo[r] < lo || st.hi[r] > hi;
  if (any) {
    band.lo = lo;
    band.hi = hi;
  }
  return band;
}

// Four-bit steps before refinement: each row's largest magnitude within the
// band (the whole matrix's unless per_row) / 7, plus the floor.
template <typename T>
std::vector<T> max_steps(const RowStats<T>& st, const Band<T>& band, bool per_row) {
  const int64_t rows = static_cast<int64_t>(st.lo.size());
  std::vector<T> scale(rows);
  T global = T(0);
  for (int64_t r = 0; r < rows; ++r) {
    scale[r] = std::max(std::abs(band.clamp(st.lo[r])), std::abs(band.clamp(st.hi[r])));
    global = std::max(global, scale[r]);
  }
  for (int64_t r = 0; r < rows; ++r) {
    const T m = per_row ? scale[r] : global;
    scale[r] = static_cast<T>(m / static_cast<T>(kInt4Max)) + static_cast<T>(kScaleFloor);
  }
  return scale;
}

// Step of a row's error term at `bits`: its largest magnitude over the
// width's largest code (its mean magnitude at 1 bit), plus the floor; sets
// bad when an error is not finite.
template <typename T>
T error_step(const T* e, int64_t cols, int bits, int& bad) {
  T m = abs_max(e, cols, bad);
  if (bits == 1) m = static_cast<T>(abs_sum(e, cols) / static_cast<double>(cols));
  return static_cast<T>(m / static_cast<T>(error_max_val(bits))) + static_cast<T>(kScaleFloor);
}

// What a pipeline run makes; every pointer may be null where not wanted.
template <typename T>
struct RowPipeline {
  double sigma = 0.0;
  bool per_row = true, refine = false;
  const float* fixed = nullptr;  // locked scales (one, or one per row)
  bool one_fixed = false;
  uint8_t* packed = nullptr;     // 4-bit codes
  T* err = nullptr;              // the whole error matrix, or
  int error_bits = 0;            // the error's own codes, one scale per row
  uint8_t* error_packed = nullptr;
  // outputs
  std::vector<T> scale, error_scale;
  std::vector<int64_t> outliers;  // flat positions, ascending
};

template <typename T, typename In>
void run_pipeline(const In* x, int64_t rows, int64_t cols, RowPipeline<T>& p, const char* fn) {
  // Against locked scales without an outlier search no statistic is needed:
  // the coding pass then checks the values itself.
  const bool need_stats = !p.fixed || p.sigma > 0;
  RowStats<T> st;
  if (need_stats) {
    st = row_stats<T>(x, rows, cols);
    if (!st.finite) throw_non_finite(fn, "tensor");
  }
  const Band<T> band = p.sigma > 0 ? outlier_band(st, cols, p.sigma) : Band<T>{};
  const bool take_outliers = std::isfinite(band.lo) || std::isfinite(band.hi);
  if (p.fixed) {
    p.scale.resize(rows);
    for (int64_t r = 0; r < rows; ++r) p.scale[r] = static_cast<T>(p.fixed[p.one_fixed ? 0 : r]);
  } else {
    p.scale = max_steps(st, band, p.per_row);
  }
  if (p.error_bits) p.error_scale.resize(rows);
  const int64_t per_band = band_rows(cols);
  const int64_t bands = (rows + per_band - 1) / per_band;
  std::vector<std::vector<int64_t>> band_outliers(take_outliers ? bands : 0);
  std::atomic<bool> error_finite{true}, input_finite{true};
  at::parallel_for(0, bands, 1, [&](int64_t b0, int64_t b1) {
    std::vector<T> wide, err_buf;
    std::vector<int8_t> q, qe;
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t r0 = b * per_band, r1 = std::min(rows, r0 + per_band);
      const int64_t i0 = r0 * cols, len = (r1 - r0) * cols;
      const int64_t padded = (len + 7) / 8 * 8;  // i0 is a multiple of 8
      const T* w = widen_rows<T>(x, r0, r1, cols, wide);
      q.resize(padded);
      if (p.error_bits) {
        qe.resize(padded);
        err_buf.resize(len);
      }
      for (int64_t r = r0; r < r1; ++r) {
        const T* row = w + (r - r0) * cols;
        const int64_t off = (r - r0) * cols;
        if (!need_stats) {
          int bad = 0;
          abs_max(row, cols, bad);
          if (bad) input_finite = false;
        }
        if (take_outliers && (st.lo[r] < band.lo || st.hi[r] > band.hi)) {
          for (int64_t k = 0; k < cols; ++k) {
            if (row[k] < band.lo || row[k] > band.hi) band_outliers[b].push_back(r * cols + k);
          }
        }
        T s = p.scale[r];
        if (p.refine) p.scale[r] = s = refine_row(row, cols, band, s);
        T* e = p.err ? p.err + r * cols : err_buf.data() + off;
        code_segment(row, cols, s, kInt4Max, band, q.data() + off, e);
        if (p.error_bits) {
          int bad = 0;
          const T es = error_step(e, cols, p.error_bits, bad);
          if (bad) error_finite = false;
          p.error_scale[r] = es;
          code_errors(e, cols, es, p.error_bits, qe.data() + off);
        }
      }
      // Padding codes of the value 0 complete the last band's bytes.
      std::fill(q.begin() + len, q.end(), int8_t{0});
      pack_whole_bytes(4, q.data(), packed_bytes(len, 4), p.packed + i0 / 2);
      if (p.error_bits) {
        std::fill(qe.begin() + len, qe.end(), int8_t{0});
        const int per = codes_per_byte(p.error_bits);
        pack_whole_bytes(p.error_bits, qe.data(), packed_bytes(len, p.error_bits),
                         p.error_packed + i0 / per);
      }
    }
  });
  if (!input_finite) throw_non_finite(fn, "tensor");
  if (!error_finite) throw_non_finite("quantize_error", "error");
  for (const auto& v : band_outliers) p.outliers.insert(p.outliers.end(), v.begin(), v.end());
}

// Limits of the outlier band as 0-dim tensors of the tensor's type; CPU
// float/double tensors take them from the same row moments as the fused
// loop, so both paths select the same outliers.
std::pair<at::Tensor, at::Tensor> band_limits(const at::Tensor& t, double sigma) {
  if (t.is_cpu() && is_fusable_dtype(t) && t.is_contiguous()) {
    const int64_t rows = t.dim() == 2 ? t.size(0) : 1;
    const int64_t cols = t.numel() / rows;
    std::pair<at::Tensor, at::Tensor> out;
    AT_DISPATCH_FLOATING_TYPES(t.scalar_type(), "band_limits", [&] {
      const RowStats<scalar_t> st = row_stats<scalar_t>(t.data_ptr<scalar_t>(), rows, cols);
      const auto [lo, hi] = st.finite ? band_from_stats(st, cols, sigma)
                                      : std::pair<scalar_t, scalar_t>{std::numeric_limits<scalar_t>::quiet_NaN(),
                                                                     std::numeric_limits<scalar_t>::quiet_NaN()};
      out = {at::full({}, lo, t.options()), at::full({}, hi, t.options())};
    });
    return out;
  }
  const at::Tensor flat = t.reshape({-1});
  if (flat.numel() < 2) {
    // The sample std of one value is NaN (and torch warns about it on every
    // call); a NaN band takes no outlier, so say that without asking.
    const at::Tensor none = at::full({}, std::numeric_limits<double>::quiet_NaN(), flat.options());
    return {none, none};
  }
  const at::Tensor mean = flat.mean();
  const at::Tensor spread = flat.std() * sigma;
  return {mean - spread, mean + spread};
}

at::Tensor positions_tensor(const std::vector<int64_t>& pos, int64_t numel) {
  const at::ScalarType index_type = outlier_index_dtype(numel);
  at::Tensor out = at::empty({static_cast<int64_t>(pos.size())}, at::TensorOptions().dtype(index_type));
  AT_DISPATCH_INDEX_TYPES(index_type, "outlier_positions", [&] {
    std::copy(pos.begin(), pos.end(), out.data_ptr<index_t>());
  });
  return out;
}

struct Int4Fused {
  at::Tensor packed, scale, err;
  std::optional<at::Tensor> outlier_values, outlier_indices;
  at::Tensor error_packed, error_scale;
};

// Fused CPU quantization of a contiguous 2-D matrix (float/double, or half /
// bfloat16 widened band by band).  `fixed` (float32, one or `rows` entries)
// replaces the computed scale when defined.  With error_bits 0 the whole error
// is returned in `err`; else only its codes and per-row scales.
Int4Fused fused_int4(const at::Tensor& t, bool per_row, bool refine, double sigma,
                     const at::Tensor& fixed, int64_t error_bits = 0) {
  const int64_t rows = t.size(0), cols = t.size(1), n = t.numel();
  const at::ScalarType work = t.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  Int4Fused out;
  out.packed = at::empty({packed_bytes(n, 4)}, t.options().dtype(at::kByte));
  if (error_bits) {
    out.error_packed = at::empty({packed_bytes(n, error_bits)},
                                 t.options().dtype(packed_code_dtype(error_bits)));
  } else {
    out.err = at::empty(t.sizes(), t.options().dtype(work));
  }
  at::Tensor f;
  if (fixed.defined()) f = fixed.reshape({-1}).contiguous();
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, t.scalar_type(), "quantize_int4_fused", [&] {
    using In = scalar_t;
    using T = std::conditional_t<std::is_same_v<In, double>, double, float>;
    RowPipeline<T> p;
    p.sigma = sigma;
    p.per_row = per_row;
    p.refine = refine && !fixed.defined();
    if (f.defined()) {
      p.fixed = f.data_ptr<float>();
      p.one_fixed = f.numel() == 1;
    }
    p.packed = out.packed.data_ptr<uint8_t>();
    if (error_bits) {
      p.error_bits = static_cast<int>(error_bits);
      p.error_packed = static_cast<uint8_t*>(out.error_packed.data_ptr());
    } else {
      p.err = out.err.data_ptr<T>();
    }
    run_pipeline<T>(t.data_ptr<In>(), rows, cols, p, "quantize_int4");
    out.scale = fixed.defined() ? fixed : vector_to_tensor(p.scale, work);
    if (error_bits) out.error_scale = vector_to_tensor(p.error_scale, work);
    if (!p.outliers.empty()) {
      const at::Tensor positions = positions_tensor(p.outliers, n);
      out.outlier_values = t.view({-1}).index_select(0, positions).to(at::kHalf);
      out.outlier_indices = positions;
    }
  });
  out.scale = out.scale.squeeze();
  if (error_bits) out.error_scale = out.error_scale.squeeze();
  return out;
}

// The ATen form of max_scales (no band): max |t| / divisor + 1e-10 of each
// row as a (rows, 1) column, or of the whole tensor repeated for every row.
at::Tensor aten_max_scales(const at::Tensor& t, bool per_row, int divisor) {
  if (per_row) return t.abs().amax({1}, /*keepdim=*/true) / divisor + kScaleFloor;
  const at::Tensor scale = (t.abs().max() / divisor + kScaleFloor).repeat({t.size(0)});
  return t.dim() >= 2 ? scale.view({t.size(0), 1}) : scale;
}

}  // namespace

at::Tensor aten_error_scales(const at::Tensor& e, bool per_row, int64_t bits,
                             const std::optional<at::Tensor>& coded) {
  if (bits != 1) return aten_max_scales(e, per_row, error_max_val(static_cast<int>(bits)));
  // Mean magnitudes summed in double, as the loops do.
  const at::Tensor a = e.abs();
  if (per_row && coded.has_value()) {
    const at::Tensor sum = at::sum(a, {1}, /*keepdim=*/true, at::kDouble);
    const at::Tensor mean = at::where(coded->gt(0), sum / *coded, at::zeros({}, sum.options()));
    return mean.to(e.scalar_type()) + kScaleFloor;
  }
  if (per_row) return at::mean(a, {1}, /*keepdim=*/true, at::kDouble).to(e.scalar_type()) + kScaleFloor;
  const at::Tensor scale =
      (at::mean(a, at::kDouble).to(e.scalar_type()) + kScaleFloor).repeat({e.size(0)});
  return e.dim() >= 2 ? scale.view({e.size(0), 1}) : scale;
}

at::Tensor aten_error_codes(const at::Tensor& e, const at::Tensor& scale, int64_t bits) {
  if (bits == 1) return at::where(e.gt(0), 1, -1).to(at::kChar);
  return aten_codes(e, scale, error_max_val(static_cast<int>(bits)));
}

namespace {

std::tuple<at::Tensor, at::Tensor, at::Tensor> aten_int4(const at::Tensor& t, bool per_channel,
                                                         bool refine, const at::Tensor& fixed) {
  check_finite(t, "quantize_int4", "tensor");
  const int64_t rows = t.size(0);
  at::Tensor scale;
  if (fixed.defined()) {
    scale = fixed;
    if (scale.dim() == 1 && t.dim() >= 2) scale = scale.unsqueeze(1);
  } else {
    scale = aten_max_scales(t, per_channel && t.dim() >= 2 && rows > 1, kInt4Max);
    for (int round = 0; refine && round < kRefineRounds; ++round) {
      const at::Tensor q = aten_codes(t, scale, kInt4Max);
      const at::Tensor residual = t - q * scale;
      const at::Tensor denom = (q * q).sum({-1}, /*keepdim=*/true) * scale + kScaleFloor;
      const at::Tensor adjustment = (residual * q).sum({-1}, /*keepdim=*/true) / denom;
      scale = scale * (adjustment + 1.0).clamp(0.9, 1.1);
    }
  }
  const at::Tensor q = aten_codes(t, scale, kInt4Max);
  at::Tensor err = t - q * scale;
  return {pack_codes(q, 4), scale.squeeze(), err};
}

// Outliers beyond the band: their values as float16, their flat positions,
// and the tensor with them clamped to the band.
struct Outliers {
  std::optional<at::Tensor> values, indices;
  at::Tensor clamped;
};

Outliers extract_outliers(const at::Tensor& t, double sigma) {
  Outliers out;
  out.clamped = t;
  if (!(sigma > 0)) return out;
  const at::Tensor flat = t.view({-1});
  const auto [lo, hi] = band_limits(t, sigma);
  const at::Tensor mask = flat.lt(lo).logical_or_(flat.gt(hi));
  if (!mask.any().item<bool>()) return out;
  const at::Tensor positions = mask.nonzero().view({-1});
  out.values = flat.index_select(0, positions).to(at::kHalf);
  out.indices = positions.to(outlier_index_dtype(flat.numel()));
  out.clamped = at::clamp(t, lo, hi);
  return out;
}

bool use_fused_matrix(const at::Tensor& t, bool fused) {
  return fused && t.is_cpu() && t.dim() == 2 && is_fusable_dtype(t);
}

}  // namespace

at::Tensor aten_codes(const at::Tensor& t, const at::Tensor& scale, int64_t lim) {
  at::Tensor q = (t / scale).round_().clamp_(-lim, lim);
  const at::Tensor zero_scale = scale.eq(0);
  if (zero_scale.any().item<bool>()) q = at::where(zero_scale, at::zeros({}, q.options()), q);
  return q;
}

at::ScalarType outlier_index_dtype(int64_t numel) {
  return numel - 1 <= std::numeric_limits<int32_t>::max() ? at::kInt : at::kLong;
}

at::ScalarType packed_code_dtype(int64_t bits) { return bits == 8 ? at::kChar : at::kByte; }

void check_bits(int64_t bits) {
  TORCH_CHECK_VALUE(bits == 1 || bits == 2 || bits == 4 || bits == 8, "Unsupported bits: ", bits);
}

Int4Result quantize_int4(const at::Tensor& tensor, bool per_channel, bool mse_refine,
                         double outlier_sigma, const std::optional<at::Tensor>& fixed_scale,
                         int64_t chunk_size, bool fused) {
  // Codes are data, not a function to differentiate (a weight may arrive as a
  // parameter that requires grad).
  c10::AutoGradMode no_grad(false);
  if (tensor.dim() == 2 && tensor.size(0) > chunk_size && tensor.numel() > kChunkedMinNumel &&
      fixed_scale.has_value()) {
    return quantize_int4_chunked(tensor, *fixed_scale, chunk_size, fused);
  }
  const at::Tensor t = working_tensor(tensor, "quantize_int4", "tensor");
  const at::Tensor fixed =
      fixed_scale.has_value() ? fixed_scale_f32(*fixed_scale, t, "quantize_int4") : at::Tensor();
  const bool refine = !fixed.defined() && mse_refine;
  if (use_fused_matrix(t, fused)) {
    Int4Fused q = fused_int4(t, per_channel && t.size(0) > 1, refine, outlier_sigma, fixed);
    return {q.packed, q.scale, q.err, q.outlier_values, q.outlier_indices};
  }
  const Outliers outliers = extract_outliers(t, outlier_sigma);
  auto [packed, scale, err] = aten_int4(outliers.clamped, per_channel, refine, fixed);
  return {packed, scale, err.view(tensor.sizes()), outliers.values, outliers.indices};
}

Int4Result quantize_int4_chunked(const at::Tensor& tensor, const at::Tensor& fixed_scale,
                                 int64_t chunk_size, bool fused) {
  const char* fn = "_quantize_int4_chunked";
  c10::AutoGradMode no_grad(false);
  TORCH_CHECK(tensor.dim() == 2, fn, ": tensor must be 2-dimensional, got ", tensor.dim(), " dims");
  TORCH_CHECK(chunk_size >= 1, fn, ": chunk_size must be at least 1, got ", chunk_size);
  TORCH_CHECK(fixed_scale.dim() >= 1 && fixed_scale.numel() == tensor.size(0), fn,
              ": fixed_scale must hold one scale per row (", tensor.size(0), "), got shape ",
              fixed_scale.sizes());
  const at::Tensor t = working_tensor(tensor, fn, "tensor");
  const at::Tensor scale = fixed_scale_f32(fixed_scale, t, fn);
  if (use_fused_matrix(t, fused)) {
    // One pass over the matrix: no temporaries beyond the outputs, so the
    // row blocks need no separate handling.
    Int4Fused q = fused_int4(t, true, false, 0.0, scale);
    return {q.packed, q.scale, q.err, std::nullopt, std::nullopt};
  }
  check_finite(t, fn, "tensor");
  const int64_t rows = t.size(0);
  const at::Tensor scale_2d = scale.dim() == 1 ? scale.unsqueeze(1) : scale;
  at::Tensor err = at::empty_like(t);
  // Each block is packed at once; a code left over by an odd count pairs
  // with the next block's first, so the bytes follow the whole sequence.
  std::vector<at::Tensor> bytes;
  at::Tensor carry;
  for (int64_t start = 0; start < rows; start += chunk_size) {
    const int64_t len = std::min(chunk_size, rows - start);
    const at::Tensor chunk = t.narrow(0, start, len);
    const at::Tensor chunk_scale = scale_2d.narrow(0, start, len);
    const at::Tensor q = aten_codes(chunk, chunk_scale, kInt4Max);
    err.narrow(0, start, len).copy_(chunk - q * chunk_scale);
    at::Tensor codes = q.reshape({-1}).to(at::kChar);
    if (carry.defined()) codes = at::cat({carry, codes});
    const bool last = start + len >= rows;
    const int64_t even = last ? codes.numel() : codes.numel() & ~int64_t{1};
    carry = even < codes.numel() ? codes.narrow(0, even, 1) : at::Tensor();
    bytes.push_back(pack_codes(codes.narrow(0, 0, even), 4));
  }
  return {at::cat(bytes), scale.squeeze(), err, std::nullopt, std::nullopt};
}

StoreResult quantize_store(const at::Tensor& weight, const std::optional<at::Tensor>& fixed_scale,
                           int64_t error_bits, double outlier_sigma, bool fused) {
  c10::AutoGradMode no_grad(false);
  check_bits(error_bits);
  const bool widenable = weight.scalar_type() == at::kHalf || weight.scalar_type() == at::kBFloat16 ||
                         is_fusable_dtype(weight);
  const bool chunked = weight.dim() == 2 && weight.size(0) > kStoreChunkRows &&
                       weight.numel() > kChunkedMinNumel && fixed_scale.has_value();
  if (fused && weight.is_cpu() && weight.dim() == 2 && weight.numel() > 0 && widenable && !chunked) {
    // Codes go straight into the output buffers band by band; neither the
    // widened weight nor its error is ever held whole.
    const at::Tensor w = weight.contiguous();
    const at::Tensor fixed = fixed_scale.has_value()
                                 ? fixed_scale_f32(*fixed_scale, w, "quantize_int4")
                                 : at::Tensor();
    Int4Fused q = fused_int4(w, w.size(0) > 1, !fixed.defined(), outlier_sigma, fixed, error_bits);
    return {q.packed, q.scale, q.error_packed, q.error_scale, q.outlier_values, q.outlier_indices};
  }
  auto [packed, scale, err, values, indices] = quantize_int4(
      weight, true, !fixed_scale.has_value(), outlier_sigma, fixed_scale, kStoreChunkRows, fused);
  auto [error_packed, error_scale] = quantize_error(err, error_bits, true, fused);
  return {packed, scale, error_packed, error_scale, values, indices};
}

namespace {

// Whether v becomes inf as the float16 the format stores (through float,
// as torch converts double).
inline bool beyond_half(double v) {
  return std::isinf(static_cast<float>(at::Half(static_cast<float>(v))));
}

inline bool below_half_normal(double v) {
  return std::abs(static_cast<float>(at::Half(static_cast<float>(v)))) < kHalfMinNormal;
}

// Refinement moves a step by a factor within [0.9, 1.1] in each of its three
// rounds: the refined step lies within these multiples of the first one
// (with room for rounding).
constexpr double kRefinedLow = 0.72, kRefinedHigh = 1.34;
// A row whose first step is below this cannot overflow either float16
// scale: its errors stay below max(|w|, step / 2) <= 7.01 steps, and its
// refined step below 1.34 steps.
constexpr double kLargeStep = 8192.0;

template <typename T, typename In>
int64_t check_store_rows(const In* x, int64_t rows, int64_t cols, int bits, double sigma,
                         const std::string& name) {
  const RowStats<T> st = row_stats<T>(x, rows, cols);
  TORCH_CHECK_VALUE(st.finite, name,
                    ": weight holds NaN or infinite values; only finite weights can be quantized");
  const Band<T> band = sigma > 0 ? outlier_band(st, cols, sigma) : Band<T>{};
  // A row's outliers overflow iff its extreme beyond the band does.
  bool outlier_beyond = false;
  for (int64_t r = 0; r < rows; ++r) {
    outlier_beyond |= (st.lo[r] < band.lo && beyond_half(st.lo[r])) ||
                      (st.hi[r] > band.hi && beyond_half(st.hi[r]));
  }
  const std::vector<T> steps = max_steps(st, band, rows > 1);
  bool error_bad = false, scale_beyond = false, error_scale_beyond = false;
  int64_t small = 0;
  std::vector<T> wide, err(cols);
  std::vector<int8_t> q((cols + 7) / 8 * 8);
  for (int64_t r = 0; r < rows; ++r) {
    const double s0 = static_cast<double>(steps[r]);
    const bool nonzero = st.lo[r] != T(0) || st.hi[r] != T(0);
    const bool large = s0 >= kLargeStep;
    const bool small_open = nonzero && !below_half_normal(s0 * kRefinedHigh) &&
                            below_half_normal(s0 * kRefinedLow);
    if (!large && !small_open) {
      small += nonzero && below_half_normal(s0 * kRefinedHigh);
      continue;
    }
    // Coded as the store codes it: refined step, codes, error step.
    const T* row = widen_rows<T>(x, r, r + 1, cols, wide);
    const T s = refine_row(row, cols, band, steps[r]);
    code_segment(row, cols, s, kInt4Max, band, q.data(), err.data());
    int bad = 0;
    const T es = error_step(err.data(), cols, bits, bad);
    error_bad |= bad != 0;
    scale_beyond |= beyond_half(s);
    error_scale_beyond |= beyond_half(es);
    small += nonzero && below_half_normal(s);
  }
  // In the order the store meets them.
  TORCH_CHECK_VALUE(!error_bad, name,
                    ": weight holds values whose quantization error is not finite; the KVQ "
                    "format stores weights up to about 458528 in magnitude");
  TORCH_CHECK_VALUE(!outlier_beyond, name,
                    ": weight holds outliers beyond float16: the KVQ format stores an outlier "
                    "value up to 65504 in magnitude");
  if (scale_beyond) refuse_stored_scale(name + ": weight_scale");
  if (error_scale_beyond) refuse_stored_scale(name + ": error_scale");
  return small;
}

}  // namespace

std::optional<int64_t> check_store(const at::Tensor& weight, int64_t error_bits,
                                   double outlier_sigma, const std::string& name) {
  check_bits(error_bits);
  const at::ScalarType dtype = weight.scalar_type();
  if (!weight.is_cpu()) {
    TORCH_CHECK_TYPE(at::isFloatingType(dtype), name, ": weight has dtype ", dtype,
                     "; only floating-point weights can be quantized");
    TORCH_CHECK_VALUE(all_finite(weight), name,
                      ": weight holds NaN or infinite values; only finite weights can be "
                      "quantized");
    return std::nullopt;
  }
  TORCH_CHECK_TYPE(dtype == at::kHalf || dtype == at::kBFloat16 || is_fusable_dtype(weight), name,
                   ": weight has dtype ", dtype,
                   "; only float16, bfloat16, float32 and float64 weights can be quantized");
  TORCH_CHECK(weight.dim() == 2 && weight.numel() > 0, name,
              ": weight must be a non-empty 2-D matrix, got shape ", weight.sizes());
  const at::Tensor w = weight.contiguous();
  int64_t small = 0;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, "check_store", [&] {
    using T = std::conditional_t<std::is_same_v<scalar_t, double>, double, float>;
    small = check_store_rows<T>(w.data_ptr<scalar_t>(), w.size(0), w.size(1),
                                static_cast<int>(error_bits), outlier_sigma, name);
  });
  return small;
}

std::tuple<at::Tensor, at::Tensor> quantize_error(const at::Tensor& error, int64_t bits,
                                                  bool per_channel, bool fused) {
  c10::AutoGradMode no_grad(false);
  check_bits(bits);
  const int max_val = error_max_val(static_cast<int>(bits));
  const at::Tensor e = working_tensor(error, "quantize_error", "error");
  const int64_t rows = e.size(0);
  const bool per_row = per_channel && e.dim() >= 2 && rows > 1;
  if (use_fused_matrix(e, fused)) {
    const int64_t cols = e.size(1), n = e.numel();
    at::Tensor packed = at::empty({packed_bytes(n, bits)},
                                  e.options().dtype(packed_code_dtype(bits)));
    at::Tensor scale_out;
    AT_DISPATCH_FLOATING_TYPES(e.scalar_type(), "quantize_error_fused", [&] {
      const scalar_t* x = e.data_ptr<scalar_t>();
      // Each row's largest magnitude (mean magnitude at 1 bit), then the
      // scales (one pass, no ATen reductions).
      std::vector<scalar_t> scale(rows);
      std::atomic<bool> finite{true};
      at::parallel_for(0, rows, std::max<int64_t>(1, kGrain / cols), [&](int64_t r0, int64_t r1) {
        int bad = 0;
        for (int64_t r = r0; r < r1; ++r) {
          scale[r] = abs_max(x + r * cols, cols, bad);
          if (bits == 1 && per_row) {
            scale[r] = static_cast<scalar_t>(abs_sum(x + r * cols, cols) / static_cast<double>(cols));
          }
        }
        if (bad) finite = false;
      });
      if (!finite) throw_non_finite("quantize_error", "error");
      scalar_t global = *std::max_element(scale.begin(), scale.end());
      if (bits == 1 && !per_row) global = static_cast<scalar_t>(abs_sum(x, n) / static_cast<double>(n));
      for (int64_t r = 0; r < rows; ++r) {
        const scalar_t m = per_row ? scale[r] : global;
        scale[r] = static_cast<scalar_t>(m / static_cast<scalar_t>(max_val)) +
                   static_cast<scalar_t>(kScaleFloor);
      }
      code_matrix<scalar_t>(x, n, cols, scale.data(), static_cast<uint8_t*>(packed.data_ptr()),
                            static_cast<int>(bits));
      scale_out = vector_to_tensor(scale, e.scalar_type());
    });
    return {packed, scale_out.squeeze()};
  }
  check_finite(e, "quantize_error", "error");
  const at::Tensor scale = aten_error_scales(e, per_row, bits);
  return {pack_codes(aten_error_codes(e, scale, bits), bits), scale.squeeze()};
}

at::Tensor pack_codes(const at::Tensor& codes, int64_t bits) {
  check_bits(bits);
  at::Tensor q = codes.reshape({-1}).to(at::kChar);
  if (bits == 8) return q.contiguous();
  const int per = codes_per_byte(static_cast<int>(bits));
  const int64_t pad = (per - q.numel() % per) % per;
  if (pad > 0) q = at::cat({q, at::zeros({pad}, q.options())});
  const at::Tensor fields =
      (bits == 1 ? q.gt(0).to(at::kByte) : (q + flat_field(0, static_cast<int>(bits))).to(at::kByte))
          .view({-1, per});
  at::Tensor out = at::zeros({fields.size(0)}, fields.options());
  for (int pos = 0; pos < per; ++pos) {
    out.bitwise_or_(fields.select(1, pos).bitwise_left_shift(flat_shift(pos, static_cast<int>(bits))));
  }
  return out;
}

at::Tensor unpack_codes(const at::Tensor& packed, int64_t count, int64_t bits) {
  check_bits(bits);
  const at::Tensor p = packed.reshape({-1});
  const int per = codes_per_byte(static_cast<int>(bits));
  TORCH_CHECK_VALUE(count >= 0, "count must not be negative, got ", count);
  TORCH_CHECK(p.numel() * per >= count, "packed codes hold ", p.numel() * per,
              " values, the shape needs ", count);
  if (bits == 8) return p.to(at::kFloat).narrow(0, 0, count);
  TORCH_CHECK(p.scalar_type() == at::kByte, "packed codes of ", bits, " bits must be uint8, got ",
              p.scalar_type());
  std::vector<at::Tensor> fields;
  for (int pos = 0; pos < per; ++pos) {
    at::Tensor f = p.bitwise_right_shift(flat_shift(pos, static_cast<int>(bits))).bitwise_and_((1 << bits) - 1);
    fields.push_back(f.to(at::kFloat));
  }
  at::Tensor values = at::stack(fields, 1).view({-1}).narrow(0, 0, count);
  // field -> signed value: f - offset, and 2b - 1 for the 1-bit sign codes.
  return bits == 1 ? values * 2 - 1 : values - flat_field(0, static_cast<int>(bits));
}

namespace {

// One float32 factor per index of dimension 0 of `shape`, or a single one.
at::Tensor decode_scale(const at::Tensor& scale, at::IntArrayRef shape, const char* fn) {
  TORCH_CHECK(scale.is_floating_point(), fn, ": scale must be a floating-point tensor, got ",
              scale.scalar_type());
  const at::Tensor s = scale.to(at::kFloat).reshape({-1}).contiguous();
  if (s.numel() == 1) return s;
  TORCH_CHECK(!shape.empty() && s.numel() == shape[0], fn, ": scale holds ", s.numel(),
              " entries; expected one, or one per index of dimension 0 of shape ", shape);
  return s;
}

// Signed values of the codes of every byte value, in element order.
template <int BITS>
struct DecodeTable {
  float value[256][8 / BITS];
  DecodeTable() {
    for (int byte = 0; byte < 256; ++byte) {
      for (int pos = 0; pos < 8 / BITS; ++pos) {
        value[byte][pos] = static_cast<float>(flat_value(static_cast<uint8_t>(byte), pos, BITS));
      }
    }
  }
};

template <int BITS>
const DecodeTable<BITS>& decode_table() {
  static const DecodeTable<BITS> table;
  return table;
}

// Elements [a, b) of a flat code buffer times the step s.
template <int BITS>
inline void decode_segment(const uint8_t* p, int64_t a, int64_t b, float s, float* out) {
  constexpr int per = 8 / BITS;
  const auto& table = decode_table<BITS>().value;
  int64_t i = a;
  for (; i < b && i % per != 0; ++i) out[i] = table[p[i / per]][i % per] * s;
  for (; i + per <= b; i += per) {
    const float* v = table[p[i / per]];
    for (int pos = 0; pos < per; ++pos) out[i + pos] = v[pos] * s;
  }
  for (; i < b; ++i) out[i] = table[p[i / per]][i % per] * s;
}

template <int BITS>
void fused_decode(const uint8_t* p, const float* s, bool one_scale, int64_t n, int64_t cols,
                  float* out) {
  at::parallel_for(0, n, kGrain, [&](int64_t i0, int64_t i1) {
    for_row_segments(i0, i1, cols, [&](int64_t r, int64_t a, int64_t b) {
      decode_segment<BITS>(p, a, b, s[one_scale ? 0 : r], out);
    });
  });
}

at::Tensor decode(const at::Tensor& packed, const at::Tensor& scale, at::IntArrayRef shape,
                  int64_t bits, bool fused, const char* fn) {
  check_bits(bits);
  int64_t n = 1;
  for (const int64_t size : shape) {
    TORCH_CHECK_VALUE(size >= 0, fn, ": shape must not have negative sizes, got ", shape);
    n = checked_mul(n, size, "the product of shape");
  }
  const at::Tensor s = decode_scale(scale, shape, fn);
  const bool one_scale = s.numel() == 1;
  const at::Tensor p = packed.reshape({-1}).contiguous();
  const bool byte_ok = p.scalar_type() == packed_code_dtype(bits);
  if (fused && p.is_cpu() && s.is_cpu() && byte_ok) {
    TORCH_CHECK(p.numel() * codes_per_byte(static_cast<int>(bits)) >= n, fn, ": packed codes hold ",
                p.numel() * codes_per_byte(static_cast<int>(bits)), " values, shape ", shape,
                " needs ", n);
    at::Tensor out = at::empty(shape, p.options().dtype(at::kFloat));
    const int64_t cols = (one_scale || shape[0] == 0) ? std::max<int64_t>(n, 1) : n / shape[0];
    const uint8_t* pp = static_cast<const uint8_t*>(p.data_ptr());
    const float* sp = s.data_ptr<float>();
    float* op = out.data_ptr<float>();
    switch (bits) {
      case 8: fused_decode<8>(pp, sp, one_scale, n, cols, op); break;
      case 4: fused_decode<4>(pp, sp, one_scale, n, cols, op); break;
      case 2: fused_decode<2>(pp, sp, one_scale, n, cols, op); break;
      default: fused_decode<1>(pp, sp, one_scale, n, cols, op); break;
    }
    return out;
  }
  const at::Tensor values = unpack_codes(p, n, bits).view(shape);
  if (one_scale) return values * s.reshape({}).to(values.device());
  std::vector<int64_t> view(shape.size(), 1);
  view[0] = -1;
  return values * s.to(values.device()).view(view);
}

}  // namespace

at::Tensor dequantize_int4(const at::Tensor& packed, const at::Tensor& scale,
                           at::IntArrayRef shape, bool fused) {
  TORCH_CHECK(packed.scalar_type() == at::kByte, "dequantize_int4: packed must be uint8, got ",
              packed.scalar_type());
  return decode(packed, scale, shape, 4, fused, "dequantize_int4");
}

at::Tensor dequantize_error(const at::Tensor& packed, const at::Tensor& scale,
                            at::IntArrayRef shape, int64_t bits, bool fused) {
  return decode(packed, scale, shape, bits, fused, "dequantize_error");
}

}  // namespace kvq
}  // namespace norax
