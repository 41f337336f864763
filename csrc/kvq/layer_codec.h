// Storage work of the quantized layers (linear and embedding alike): full
// reconstruction, the locked-scale chunked store, the row-range codec, the
// row decoder of the compressed gradient and the streaming update passes.
//
// Where a function takes a `fused` flag, true allows the one-pass CPU loop for
// CPU tensors, false forces the device-generic ATen path (tests compare the
// two).  Element-wise results are bit-identical between the paths; the
// reductions (norms, means) may differ by rounding order.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace norax {
namespace kvq {

// ---- reconstruction (dequantize.cpp) --------------------------------------

// Rows [row_start, row_end) of a flat-layout weight with `cols` columns as a
// new float32 matrix: (code - 8) * weight scale + error value * error scale,
// both scales per row (or one value for all rows).  Outliers are not applied.
// Without error codes (none or empty) the 4-bit part alone is returned.
at::Tensor decode_rows(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                       const std::optional<at::Tensor>& error_packed,
                       const std::optional<at::Tensor>& error_scale, int64_t row_start,
                       int64_t row_end, int64_t cols, int64_t error_bits, bool fused);

// Rows row_ids[k] (int64, 1-D, any order, repeats allowed, each in
// [0, rows)) of a flat-layout (rows, cols) weight as a float32 (n, cols)
// matrix, element for element the values of the whole reconstruction;
// outliers are not applied.
at::Tensor decode_row_list(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                           const std::optional<at::Tensor>& error_packed,
                           const std::optional<at::Tensor>& error_scale, const at::Tensor& row_ids,
                           int64_t rows, int64_t cols, int64_t error_bits, bool fused);

// The whole (rows, cols) weight in `dtype`: each element's float32 sum cast
// once, then the outlier values written over their flat positions.  The ATen
// path works in blocks of `block_rows` rows.
at::Tensor reconstruct(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                       const at::Tensor& error_packed, const at::Tensor& error_scale,
                       const std::optional<at::Tensor>& outlier_values,
                       const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                       int64_t cols, int64_t error_bits, at::ScalarType dtype,
                       int64_t block_rows, bool fused);

// ---- row-range writer and locked-scale store (rows.cpp) -------------------

// Re-encodes `weight_rows` (rows starting at row_start) in place into
// weight_int4 and error_packed against the stored per-row scales (error
// scale + 1e-10); fill fields of a partly written last byte are 0.
void encode_rows(const at::Tensor& weight_rows, const at::Tensor& weight_scale,
                 const at::Tensor& error_scale, at::Tensor& weight_int4, at::Tensor& error_packed,
                 int64_t row_start, int64_t error_bits, bool fused);

// The CPU loop of encode_rows on raw memory, on the calling thread: rows
// (nrows x cols, float32) whose first element is flat element elem0 (a byte
// boundary of both buffers), row r coded against scale[r] and
// error_scale[r] (entry 0 for all rows where one_* is set; the error scale
// with its 1e-10 already added).  A partly filled last byte gets 0 fields.
void encode_rows_f32(const float* rows, int64_t nrows, int64_t cols, int64_t elem0,
                     const float* scale, bool one_scale, const float* error_scale,
                     bool one_error_scale, int bits, uint8_t* weight_int4, uint8_t* error_packed);
// Quantizes a 2-D weight against a fixed per-row scale without refinement or
// outlier search: returns (4-bit codes, error codes, float16 error scales) in
// the flat layout with the whole-weight fill codes.  At the flat positions
// `kept_outliers` (the layer's stored outliers, which every read writes over
// their codes) the error counts as 0.  The ATen path walks `chunk_rows` rows
// at a time.
std::tuple<at::Tensor, at::Tensor, at::Tensor> quantize_locked(
    const at::Tensor& weight, const at::Tensor& scale,
    const std::optional<at::Tensor>& kept_outliers, int64_t error_bits, int64_t chunk_rows,
    bool fused);

// Outliers whose flat index lies in [elem_start, elem_start + rows.numel()):
// write their stored values into `rows` (load) or store the values `rows`
// holds there as float16 (refresh).
void outliers_load_(at::Tensor& rows, const at::Tensor& values, const at::Tensor& indices,
                    int64_t elem_start);
void outliers_refresh_(at::Tensor& values, const at::Tensor& indices, const at::Tensor& rows,
                       int64_t elem_start);

// ---- one row kept through a store (keep_row.cpp) --------------------------

// Row `row` of a flat-layout table of `rows` rows of `cols` columns as CPU
// tensors: its signed 4-bit codes and error codes (int8, cols each), its
// weight and error scale entries (one value each, the buffers' dtypes), and
// its outliers' flat positions (int64) and float16 values, in list order.
// A row outside [0, rows) is refused with an IndexError before any
// arithmetic on it; rows and cols must be positive, their product fit in
// int64 and the buffers hold the whole table.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> take_row(
    const at::Tensor& weight_int4, const at::Tensor& weight_scale, const at::Tensor& error_packed,
    const at::Tensor& error_scale, const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t row, int64_t rows,
    int64_t cols, int64_t error_bits);

// Puts a row that take_row gave back into row `row` of the buffers: its
// codes (only the row's fields of shared bytes are written), its scale
// entries and its outliers, all in place; returns the outlier buffers, the
// given ones or new ones when the row's positions differ from those listed
// (None when no outlier remains).  With `target` (the row's wanted values)
// and/or `decay` (a factor on them), an element takes the code its own
// scales give the wanted value only when that moves it closer to the wanted
// value and toward zero: the row never grows in magnitude.  With
// `copy_dtypes` the target is a copy made of the kept row (a shadow weight)
// by rounding it to the first of those dtypes and converting it to each of
// the others in turn and last to the target's dtype: a value it still holds
// as made wants the kept one, and a copy in which any value grew beyond it
// as made, or took the other sign, moved as decay cannot (a gradient, a
// write): the row is then left as the buffers hold it, nothing written, and
// the given outlier buffers are returned.  The
// arguments are checked as take_row checks them, and every check is made
// before the first write: a refused call changes nothing.
std::tuple<std::optional<at::Tensor>, std::optional<at::Tensor>> put_row_(
    at::Tensor& weight_int4, at::Tensor& weight_scale, at::Tensor& error_packed,
    at::Tensor& error_scale, const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t row, int64_t rows,
    int64_t cols, int64_t error_bits, const at::Tensor& codes, const at::Tensor& error_codes,
    const at::Tensor& scale, const at::Tensor& row_error_scale, const at::Tensor& positions,
    const at::Tensor& values, const std::optional<at::Tensor>& target,
    std::optional<double> decay,
    const std::optional<std::vector<at::ScalarType>>& copy_dtypes);

// ---- compressed gradient rows (grad_rows.cpp) -----------------------------

// Values [elem_start, elem_end) of a compressed gradient: 1.25 * group scale
// * (+1 for a set sign bit, -1 otherwise), viewed as (rows, cols).  Row
// padding_idx of the whole gradient, when it lies in the range, reads as
// zero: an embedding's padding row takes no step even where its values
// share a compression group with a looked-up row.
at::Tensor decode_grad_rows(const at::Tensor& scales, const at::Tensor& packed_signs,
                            int64_t row_start, int64_t row_end, int64_t cols,
                            int64_t group_size, at::Device device,
                            std::optional<int64_t> padding_idx, bool fused);

// ---- streaming update passes (update.cpp) ---------------------------------

// clip / (norm + 1e-6) when the Euclidean norm of grad exceeds clip, else none.
std::optional<double> stream_clip_factor(const at::Tensor& grad, double clip, bool fused);
// grad_decode and stream_clip_factor of its result, the norm summed while
// the values are decoded: (flat float32 gradient, clip factor or none).
std::tuple<at::Tensor, std::optional<double>> stream_decode_clip(
    const at::Tensor& scales, const at::Tensor& packed_signs, int64_t n, int64_t n_groups,
    int64_t group_size, at::Device device, double clip, bool fused);

// In place, per element: g *= clip factor; sign = g >= 0; g *= boost where the
// sign repeats last_signs, brake elsewhere (nothing without last_signs);
// g *= credit.  Returns the new int8 sign record and, with last_signs, the
// number of repeated signs.
std::tuple<at::Tensor, std::optional<int64_t>> stream_sign_pass_(
    at::Tensor& grad, std::optional<double> clip_factor,
    const std::optional<at::Tensor>& last_signs, double boost, double brake, double credit,
    bool fused);

// Gradient momentum (g += coef * buffer; then g is written into
// momentum_out, or into the buffer itself without one) and variance
// normalisation (var' = beta*var + (1-beta)*raw^2 from the gradient before
// momentum; g *= 1/(sqrt(var') + eps)).  Returns mean |g| afterwards when
// asked, and var' as a new tensor (var itself is left as it was).  With
// momentum_out the buffer is only read, so a caller can still drop the step.
std::tuple<std::optional<double>, std::optional<at::Tensor>> stream_condition_(
    at::Tensor& grad, const std::optional<at::Tensor>& momentum_buffer, double momentum_coef,
    const std::optional<at::Tensor>& var_estimate, double beta, double eps, bool want_abs_mean,
    bool fused, const std::optional<at::Tensor>& momentum_out = std::nullopt);

// stream_sign_pass_ and then stream_condition_ in one pass over the
// gradient, each element as the two would leave it (the new momentum into
// momentum_out when given).  Returns (new signs, repeated count or None,
// mean |g| or None, var' as a new tensor or None).
std::tuple<at::Tensor, std::optional<int64_t>, std::optional<double>, std::optional<at::Tensor>>
stream_sign_condition_(
    at::Tensor& grad, std::optional<double> clip_factor,
    const std::optional<at::Tensor>& last_signs, double boost, double brake, double credit,
    const std::optional<at::Tensor>& momentum_buffer, double momentum_coef,
    const std::optional<at::Tensor>& var_estimate, double beta, double eps, bool want_abs_mean,
    bool fused, const std::optional<at::Tensor>& momentum_out = std::nullopt);

// In place: the magnitude prescale of g (against abs_mean, when given), then
// weight = weight * decay (when given) - g * lr.  g keeps its prescaled value.
void stream_step_(at::Tensor& weight, at::Tensor& grad, std::optional<double> decay,
                  std::optional<double> abs_mean, double prescale_min, double prescale_max,
                  double lr, bool fused);

// |g| / (mean |g| + 1e-8).
at::Tensor stream_grad_magnitude(const at::Tensor& grad);

// Lazy error feedback: new limbs after adding the residual weight - actual
// (float32, widened to the limbs' dtype) as the four-limb accumulator does,
// and the correction actual + total (cast to actual's dtype) * decay.
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor> stream_lazy_accumulate(
    const at::Tensor& limb0, const at::Tensor& limb1, const at::Tensor& limb2,
    const at::Tensor& limb3, const at::Tensor& weight, const at::Tensor& actual, bool fused);
// The same step with the limbs updated in place (for an accumulator whose
// limbs nothing else holds): the same bits as stream_lazy_accumulate.
void stream_lazy_accumulate_(at::Tensor& limb0, at::Tensor& limb1, at::Tensor& limb2,
                             at::Tensor& limb3, const at::Tensor& weight,
                             const at::Tensor& actual, bool fused);
at::Tensor stream_lazy_correct(const at::Tensor& actual, const at::Tensor& total, double decay);
// Lazy error feedback after a store, in place: the residual weight - the
// weight the buffers now hold (reconstructed as `reconstruct` does, float32)
// goes into the limbs as stream_lazy_accumulate_ adds it; with
// correct_decay, also returns the correction actual + total * decay of the
// new limbs (stream_lazy_correct).  With keep_limbs (and correct_decay) only
// that correction is formed and the limbs stay as they are: a correcting
// update clears them anyway once its second store has succeeded.  The limbs
// are those of an accumulator that only ever added finite values from zero:
// where limb 0 is finite, limbs 1-3 are finite and none is -0.0, so a
// residual that limb 0 takes exactly leaves them as they are.
std::optional<at::Tensor> stream_lazy_feedback_(
    at::Tensor& limb0, at::Tensor& limb1, at::Tensor& limb2, at::Tensor& limb3,
    const at::Tensor& weight, const at::Tensor& weight_int4, const at::Tensor& weight_scale,
    const at::Tensor& error_packed, const at::Tensor& error_scale,
    const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t error_bits, int64_t block_rows,
    std::optional<double> correct_decay, bool fused, bool keep_limbs = false);

// The locked scale times the row mean of min + (max - min) * clamp(mag, 0, 2) / 2,
// rounded to float16 (the scale the codes are made with is the one stored).
at::Tensor adaptive_scale(const at::Tensor& scale, const at::Tensor& grad_mag, double mult_min,
                          double mult_max);

// ---- shared checks (dequantize.cpp) --------------------------------------

// One scale for all rows, or one per row of a buffer of at least `rows`.
void check_scale(const at::Tensor& scale, const char* name, int64_t rows);
// Per-row float32 scales of rows [r0, r1): a (r1 - r0, 1) column, or a 0-dim
// tensor when the buffer holds one value for all rows.
at::Tensor scale_rows(const at::Tensor& scale, int64_t r0, int64_t r1);
// uint8 codes, int8 at 8 bits.
void check_error_buffer(const at::Tensor& t, int64_t bits);

// ---- stored values (rows.cpp) ---------------------------------------------

// Whether every element of a floating tensor is finite.
bool all_finite(const at::Tensor& t);

// Scales converted to the float16 the format stores them in.  A scale beyond
// float16's range would decode every code of its row to inf or NaN, so it is
// refused (ValueError naming `name` and the largest magnitude stored).
at::Tensor store_scale(const at::Tensor& scale, const std::string& name);
void check_stored_scale(const at::Tensor& half_scale, const std::string& name);
// The ValueError of a scale `name` that overflows float16.
[[noreturn]] void refuse_stored_scale(const std::string& name);

// The smallest normal float16, 2^-14: a stored scale below it keeps fewer
// significant bits.
constexpr double kHalfMinNormal = 6.103515625e-05;

// How many rows of the (rows, cols) `weight` hold a nonzero value while
// their stored float16 four-bit scale (`half_scale`: one entry per row, or
// one for all) lies below float16's normal range (2^-14, for rows whose
// largest magnitude is below about 7 x 2^-14): such a scale keeps fewer
// than float16's 11 significant bits (none once it rounds to 0), so the
// row decodes with a larger error.  All-zero rows are not counted.
int64_t rows_below_scale_range(const at::Tensor& weight, const at::Tensor& half_scale);

// A flat position that `positions` (integers, any shape and device) lists
// more than once, or none when each appears once.  Stored outlier positions
// ascend, which one pass confirms; other orders are sorted first.
std::optional<int64_t> repeated_position(const at::Tensor& positions);

}  // namespace kvq
}  // namespace norax
