// KVQ codecs over ATen tensors: the 4-bit quantizer with least-squares scale
// refinement and sigma outliers, its fixed-scale chunked variant, the
// error-term codec (1/2/4/8 bits) and both decoders.
//
// Every function is a pure function of its arguments.  `fused` selects the
// one-pass CPU loop for contiguous float32/float64 CPU tensors; with false
// (or on any other device or dtype) the same algorithm runs as ATen ops,
// which is what CUDA tensors use.  Order-independent results are identical
// on both paths; per-row sums of the refinement are accumulated in double
// by the loop.
#pragma once

#include <ATen/ATen.h>

#include <optional>
#include <string>
#include <tuple>

namespace norax {
namespace kvq {

// A matrix quantized against a fixed scale hands over to the chunked
// variant above this many elements (and when it has more rows than a chunk).
constexpr int64_t kChunkedMinNumel = 10000000;

// (packed codes, scale, error, outlier values or empty, outlier indices or empty)
using Int4Result = std::tuple<at::Tensor, at::Tensor, at::Tensor,
                              std::optional<at::Tensor>, std::optional<at::Tensor>>;

Int4Result quantize_int4(const at::Tensor& tensor, bool per_channel, bool mse_refine,
                         double outlier_sigma, const std::optional<at::Tensor>& fixed_scale,
                         int64_t chunk_size, bool fused = true);

Int4Result quantize_int4_chunked(const at::Tensor& tensor, const at::Tensor& fixed_scale,
                                 int64_t chunk_size, bool fused = true);

// Row chunk of the fixed-scale hand-over that quantize_store applies.
constexpr int64_t kStoreChunkRows = 256;

// (codes, scale, error codes, error scale, outlier values or empty, outlier
// indices or empty)
using StoreResult = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                               std::optional<at::Tensor>, std::optional<at::Tensor>>;

// A layer's store: quantize_int4 (per row, refined unless the scale is fixed,
// chunk size kStoreChunkRows) followed by quantize_error of its error at
// `error_bits`, per row.  On the CPU the two run as one pass over row bands
// that never holds the whole error (nor a widened copy of a half-precision
// weight); the buffers equal those of the two calls bit for bit.
StoreResult quantize_store(const at::Tensor& weight, const std::optional<at::Tensor>& fixed_scale,
                           int64_t error_bits, double outlier_sigma, bool fused = true);

// What a fresh store of the (rows, cols) `weight` would refuse, refused
// here first, before a caller changes anything: quantize_store without a
// fixed scale at `error_bits` and `outlier_sigma`, then its two scales and
// its outlier values as the float16 the format stores.  Refusals name
// `name`: a dtype other than float16, bfloat16, float32 and float64
// (TypeError), NaN or infinite values, an outlier beyond float16, a
// weight_scale or error_scale beyond float16 (ValueError, in the store's
// words).  Returns the number of rows that rows_below_scale_range would count
// for the stored scale.  One pass of the quantizer's row statistics decides
// every row but those whose refinement could move the outcome (largest
// magnitudes near float16's smallest normal step, or large enough to near its
// largest), which are coded exactly as the store codes them.  Off the CPU the
// store takes other paths: only the dtype (floating, not complex) and
// finiteness are checked, and the count is None.
std::optional<int64_t> check_store(const at::Tensor& weight, int64_t error_bits,
                                   double outlier_sigma, const std::string& name);

// (packed error codes, error scale)
std::tuple<at::Tensor, at::Tensor> quantize_error(const at::Tensor& error, int64_t bits,
                                                  bool per_channel, bool fused = true);

at::Tensor dequantize_int4(const at::Tensor& packed, const at::Tensor& scale,
                           at::IntArrayRef shape, bool fused = true);

at::Tensor dequantize_error(const at::Tensor& packed, const at::Tensor& scale,
                            at::IntArrayRef shape, int64_t bits, bool fused = true);

// Packs signed codes (any integer or floating tensor holding whole numbers in
// the width's range) into the flat layout of `bits` = 1, 2, 4 or 8; the
// 4-bit weight codes use bits = 4.  For writers that compute codes
// themselves (row-range and chunked stores).
at::Tensor pack_codes(const at::Tensor& codes, int64_t bits);

// Decodes the first `count` codes of a flat buffer of width `bits` to their
// signed values as float32 (1-bit codes decode to +1/-1).
at::Tensor unpack_codes(const at::Tensor& packed, int64_t count, int64_t bits);

// Signed codes of t against a broadcastable scale as tensor ops: round half
// to even of t / scale, clamped to [-lim, lim]; 0 where the scale is 0 (a
// zero row's floor underflowed), so no code is made from 0 / 0.
at::Tensor aten_codes(const at::Tensor& t, const at::Tensor& scale, int64_t lim);

// Error steps of e at `bits` as tensor ops: max |e| / max_val + 1e-10, or at
// 1 bit mean |e| + 1e-10 (summed in double), of each row as a (rows, 1)
// column, or of the whole tensor repeated for every row.  `coded`, a
// float64 (rows, 1) column, counts the values of each row that are coded
// when some are not (they hold 0 in e): the 1-bit mean runs over those.
at::Tensor aten_error_scales(const at::Tensor& e, bool per_row, int64_t bits,
                             const std::optional<at::Tensor>& coded = std::nullopt);

// Signed error codes of e against a broadcastable step: aten_codes at
// max_val, or at 1 bit one_bit_code (+1 where e > 0, -1 elsewhere).
at::Tensor aten_error_codes(const at::Tensor& e, const at::Tensor& scale, int64_t bits);

// Dtype of the flat outlier positions of a weight of `numel` elements:
// int32 while every position fits, int64 beyond (no index may wrap).
at::ScalarType outlier_index_dtype(int64_t numel);

// Dtype of a flat buffer of `bits`-bit codes: int8 at 8 bits (one code per
// byte, the signed code itself), uint8 for the packed widths.
at::ScalarType packed_code_dtype(int64_t bits);

// Throws ValueError when `bits` is not 1, 2, 4 or 8.
void check_bits(int64_t bits);

}  // namespace kvq
}  // namespace norax
