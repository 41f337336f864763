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
#include <vector>

#include "kvq/checked.h"
#include "kvq/fields.h"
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
// value in the error.  Returns nonzero when a value is not finite.  Each loop
// has one shape and restrict pointers so that it vectorizes.  Kept out of
// line and unspecialised: GCC's inlined or constant-propagated copies of it
// came out scalar.
template <typename T>
__attribute__((noinline, noclone)) int code_segment(const T* __restrict x, int64_t len, T s, int lim,
                                           Band<T> band, int8_t* __restrict q,
                                           T* __restrict err) {
  const T big = std::numeric_limits<T>::max();
  int bad = 0;
  for (int64_t k = 0; k < len; ++k) bad |= !(std::abs(x[k]) <= big);
  if (s == T(0)) {
    for (int64_t k = 0; k < len; ++k) q[k] = 0;
    if (err) {
      for (int64_t k = 0; k < len; ++k) err[k] = band.clamp(x[k]);
    }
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
  return bad;
}

// Writes the packed buffer of n codes of width `bits`; codes(i0, i1, q)
// fills q with the signed codes of elements [i0, i1) and returns nonzero on
// a non-finite value.  Codes go through a small local block so the code
// loops run over contiguous row pieces.  Returns false on a non-finite value.
template <typename CodesFn>
bool code_and_pack(int bits, uint8_t* out, int64_t n, CodesFn&& codes) {
  constexpr int64_t kBlock = 4096;  // codes per block, a multiple of 8
  const int per = codes_per_byte(bits);
  const int64_t nbytes = packed_bytes(n, bits);
  std::atomic<bool> finite{true};
  at::parallel_for(0, nbytes, kGrain / per, [&](int64_t b0, int64_t b1) {
    int8_t q[kBlock];
    int bad = 0;
    for (int64_t bb = b0; bb < b1; bb += kBlock / per) {
      const int64_t be = std::min(b1, bb + kBlock / per);
      const int64_t i0 = bb * per, i1 = std::min(n, be * per);
      bad |= codes(i0, i1, q);
      std::fill(q + (i1 - i0), q + (be - bb) * per, int8_t{0});  // padding codes of the value 0
      pack_whole_bytes(bits, q, be - bb, out + bb);
    }
    if (bad) finite = false;
  });
  return finite;
}

// Codes (and errors) of rows of a contiguous [rows, cols] matrix against
// per-row steps; false on a non-finite value.
template <typename T>
bool code_matrix(const T* x, int64_t n, int64_t cols, const T* scale, int lim,
                 const Band<T>& band, uint8_t* packed, int bits, T* err) {
  return code_and_pack(bits, packed, n, [&](int64_t i0, int64_t i1, int8_t* q) {
    int bad = 0;
    for_row_segments(i0, i1, cols, [&](int64_t r, int64_t a, int64_t b) {
      bad |= code_segment(x + a, b - a, scale[r], lim, band, q + (a - i0), err ? err + a : nullptr);
    });
    return bad;
  });
}

// Per-row (or global) maximum magnitude of the band-clamped values of a
// 2-D float/double matrix, as max / divisor + 1e-10 in the matrix's type.
// Clamping is monotone, so a row's largest clamped magnitude comes from its
// minimum and maximum, which ATen's vectorized reductions find (NaN and inf
// show there too; amin and amax apart are faster than aminmax).  Returns false when a non-finite value was seen.
template <typename T>
bool max_scales(const at::Tensor& t, bool per_row, int divisor, const Band<T>& band,
                std::vector<T>& scale) {
  const at::Tensor row_min = t.amin({1}), row_max = t.amax({1});
  const int64_t rows = t.size(0);
  const T* lo = row_min.data_ptr<T>();
  const T* hi = row_max.data_ptr<T>();
  std::vector<T> magnitude(rows);
  for (int64_t r = 0; r < rows; ++r) {
    if (!std::isfinite(lo[r]) || !std::isfinite(hi[r])) return false;
    magnitude[r] = std::max(std::abs(band.clamp(lo[r])), std::abs(band.clamp(hi[r])));
  }
  const T global = *std::max_element(magnitude.begin(), magnitude.end());
  scale.resize(rows);
  for (int64_t r = 0; r < rows; ++r) {
    const T m = per_row ? magnitude[r] : global;
    scale[r] = static_cast<T>(m / static_cast<T>(divisor)) + static_cast<T>(kScaleFloor);
  }
  return true;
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

// Three rounds moving each row's scale toward sum(w q) / sum(q q), by at most
// 10 % a round.  A block of columns is coded first, then its products are
// formed and summed in double (the ATen path sums in T in its own order);
// sum(q q) is exact either way.  Each step is its own loop so each vectorizes.
template <typename T>
void refine_scales(const T* x, int64_t rows, int64_t cols, const Band<T>& band,
                   std::vector<T>& scale) {
  constexpr int64_t kBlock = 512;
  at::parallel_for(0, rows, std::max<int64_t>(1, kGrain / cols), [&](int64_t r0, int64_t r1) {
    int8_t q[kBlock];
    T residual[kBlock];
    for (int64_t r = r0; r < r1; ++r) {
      const T* row = x + r * cols;
      T s = scale[r];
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
      scale[r] = s;
    }
  });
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

// Limits of the outlier band mean -+ sigma * std (sample std) of the whole
// tensor, as 0-dim tensors of its type; both paths use these same values.
std::pair<at::Tensor, at::Tensor> band_limits(const at::Tensor& flat, double sigma) {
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

// Outliers of a contiguous float/double tensor in two passes over fixed
// element chunks (count, then write positions in order); their values are
// gathered by position afterwards.
template <typename T>
at::Tensor fused_outlier_positions(const T* x, int64_t n, T lo, T hi, at::ScalarType index_type) {
  constexpr int64_t kChunk = 1 << 16;
  const int64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<int64_t> counts(chunks + 1, 0);
  const auto outside = [lo, hi](T w) { return w < lo || w > hi; };
  at::parallel_for(0, chunks, 1, [&](int64_t c0, int64_t c1) {
    for (int64_t c = c0; c < c1; ++c) {
      int64_t k = 0;
      for (int64_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) k += outside(x[i]);
      counts[c + 1] = k;
    }
  });
  for (int64_t c = 0; c < chunks; ++c) counts[c + 1] += counts[c];
  at::Tensor positions = at::empty({counts[chunks]}, at::TensorOptions().dtype(index_type));
  AT_DISPATCH_INDEX_TYPES(index_type, "outlier_positions", [&] {
    index_t* out = positions.data_ptr<index_t>();
    at::parallel_for(0, chunks, 1, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        int64_t k = counts[c];
        if (k == counts[c + 1]) continue;
        for (int64_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
          if (outside(x[i])) out[k++] = static_cast<index_t>(i);
        }
      }
    });
  });
  return positions;
}

struct Int4Fused {
  at::Tensor packed, scale, err;
  std::optional<at::Tensor> outlier_values, outlier_indices;
};

// Fused CPU quantization of a contiguous 2-D float/double matrix.  `fixed`
// (float32, one or `rows` entries) replaces the computed scale when defined.
// Outliers are clamped on the fly instead of in a copy.
Int4Fused fused_int4(const at::Tensor& t, bool per_row, bool refine, double sigma,
                     const at::Tensor& fixed) {
  const int64_t rows = t.size(0), cols = t.size(1), n = t.numel();
  Int4Fused out;
  out.packed = at::empty({packed_bytes(n, 4)}, t.options().dtype(at::kByte));
  out.err = at::empty_like(t);
  AT_DISPATCH_FLOATING_TYPES(t.scalar_type(), "quantize_int4_fused", [&] {
    const scalar_t* x = t.data_ptr<scalar_t>();
    Band<scalar_t> band;
    if (sigma > 0) {
      const auto [lo, hi] = band_limits(t.view({-1}), sigma);
      const at::Tensor positions = fused_outlier_positions(
          x, n, lo.item<scalar_t>(), hi.item<scalar_t>(), outlier_index_dtype(n));
      if (positions.numel() > 0) {
        out.outlier_values = t.view({-1}).index_select(0, positions).to(at::kHalf);
        out.outlier_indices = positions;
        band.lo = lo.item<scalar_t>();
        band.hi = hi.item<scalar_t>();
      }
    }
    std::vector<scalar_t> scale;
    if (fixed.defined()) {
      const at::Tensor f = fixed.reshape({-1}).contiguous();
      const float* fp = f.data_ptr<float>();
      scale.resize(rows);
      for (int64_t r = 0; r < rows; ++r) scale[r] = static_cast<scalar_t>(fp[f.numel() == 1 ? 0 : r]);
      out.scale = fixed;
    } else {
      if (!max_scales(t, per_row, kInt4Max, band, scale))
        throw_non_finite("quantize_int4", "tensor");
      if (refine) refine_scales(x, rows, cols, band, scale);
      out.scale = vector_to_tensor(scale, t.scalar_type());
    }
    if (!code_matrix(x, n, cols, scale.data(), kInt4Max, band, out.packed.data_ptr<uint8_t>(), 4,
                     out.err.data_ptr<scalar_t>()))
      throw_non_finite("quantize_int4", "tensor");
  });
  out.scale = out.scale.squeeze();
  return out;
}

// The ATen form of max_scales (no band): max |t| / divisor + 1e-10 of each
// row as a (rows, 1) column, or of the whole tensor repeated for every row.
at::Tensor aten_max_scales(const at::Tensor& t, bool per_row, int divisor) {
  if (per_row) return t.abs().amax({1}, /*keepdim=*/true) / divisor + kScaleFloor;
  const at::Tensor scale = (t.abs().max() / divisor + kScaleFloor).repeat({t.size(0)});
  return t.dim() >= 2 ? scale.view({t.size(0), 1}) : scale;
}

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
  const auto [lo, hi] = band_limits(flat, sigma);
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
      std::vector<scalar_t> scale;
      const Band<scalar_t> no_band;
      if (!max_scales(e, per_row, max_val, no_band, scale))
        throw_non_finite("quantize_error", "error");
      code_matrix<scalar_t>(x, n, cols, scale.data(), max_val, no_band,
                            static_cast<uint8_t*>(packed.data_ptr()), static_cast<int>(bits), nullptr);
      scale_out = vector_to_tensor(scale, e.scalar_type());
    });
    return {packed, scale_out.squeeze()};
  }
  check_finite(e, "quantize_error", "error");
  const at::Tensor scale = aten_max_scales(e, per_row, max_val);
  const at::Tensor q = aten_codes(e, scale, max_val);
  return {pack_codes(q, bits), scale.squeeze()};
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
