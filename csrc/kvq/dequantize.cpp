// Reconstruction of a flat-layout QuantizedWeight: whole weights (with
// outliers, in any floating dtype) and bands of rows (float32, no outliers).

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <type_traits>
#include <vector>

#include "kvq/buffers.h"
#include "kvq/checked.h"
#include "kvq/cpu/qkernels.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"
#include "kvq/qmatmul.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {

// Refuses an error-code buffer whose dtype is not the one packed_code_dtype gives for this bit
// width, before any of its bytes are read as codes.
void check_error_buffer(const at::Tensor& t, int64_t bits) {
  const at::ScalarType want = packed_code_dtype(bits);
  TORCH_CHECK(t.scalar_type() == want, "error_packed must be ", want, " for ", bits,
              "-bit error codes, got ", t.scalar_type());
}

// Accepts either one scale shared by every row or at least one scale per row, and extra entries
// are allowed. For example, with rows = 4, a numel of 1 or 4 or more passes, while a numel of 3
// fails. Any floating dtype is allowed because readers convert the scales to float32.
void check_scale(const at::Tensor& scale, const char* name, int64_t rows) {
  TORCH_CHECK(at::isFloatingType(scale.scalar_type()), name, " must be floating, got ",
              scale.scalar_type());
  TORCH_CHECK(scale.numel() == 1 || scale.numel() >= rows, name, " holds ", scale.numel(),
              " scales, fewer than the ", rows, " rows it must cover");
}

// Returns a 0-dim float32 tensor that broadcasts over the band, or an (r1 - r0, 1) column that
// scales each row of an (r1 - r0, cols) block. For example, r0 = 2 and r1 = 5 take entries 2, 3
// and 4 as a (3, 1) column.
at::Tensor scale_rows(const at::Tensor& scale, int64_t r0, int64_t r1) {
  if (scale.numel() == 1) return scale.reshape({}).to(at::kFloat);
  return scale.reshape(-1).narrow(0, r0, r1 - r0).to(at::kFloat).unsqueeze(1);
}

namespace {

// Signed values of codes [first, first + count) of a flat buffer of width
// `bits`, as float32.  `first` need not start a byte.
at::Tensor unpack_range_aten(const at::Tensor& buf, int64_t first, int64_t count, int bits) {
  // Only the bytes that hold the range are unpacked, and then the leading codes of the first byte
  // are dropped. For example, with bits = 4 (per = 2), first = 5 and count = 4: b0 = 2, b1 = 5 and
  // skip = 1. Three bytes are sliced, 5 codes are unpacked, and the codes at 1..4 are kept, which
  // are flat codes 5..8.
  const int per = codes_per_byte(bits);
  const int64_t b0 = first / per;
  const int64_t b1 = (first + count + per - 1) / per;
  const int64_t skip = first - b0 * per;
  return unpack_codes(buf.reshape(-1).narrow(0, b0, b1 - b0), skip + count, bits).narrow(0, skip, count);
}

// bits == 0 marks a weight decoded without an error term. In that case err and scale2 stay
// undefined and no reader touches them.
struct CheckedBuffers {
  at::Tensor int4, scale4, err, scale2;  // contiguous; err undefined without error term
  int bits = 0;
};

// Rows are stored one after another, so row r0 starts at flat code r0 * cols. The result is a
// float32 (r1 - r0, cols) block holding the 4-bit value times its row scale, plus the error value
// times its row scale when an error term exists.
at::Tensor decode_rows_aten(const CheckedBuffers& b, int64_t r0, int64_t r1, int64_t cols) {
  const int64_t e0 = r0 * cols;
  const int64_t count = (r1 - r0) * cols;
  at::Tensor w =
      unpack_range_aten(b.int4, e0, count, 4).view({r1 - r0, cols}) * scale_rows(b.scale4, r0, r1);
  if (b.bits != 0) {
    w.add_(unpack_range_aten(b.err, e0, count, b.bits).view({r1 - r0, cols}) *
           scale_rows(b.scale2, r0, r1));
  }
  return w;
}

// Sizes are checked only up to row_end, so a caller decoding a band needs buffers that cover just
// the rows before row_end. The 4-bit buffer must hold ceil(row_end * cols / 2) bytes. For example,
// 3 rows by 5 cols is 15 codes, which needs 8 bytes.
CheckedBuffers check_buffers(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                             const std::optional<at::Tensor>& error_packed,
                             const std::optional<at::Tensor>& error_scale, int64_t row_end,
                             int64_t cols, int64_t error_bits) {
  TORCH_CHECK(row_end >= 0 && cols >= 0, "rows and cols must not be negative, got ", row_end,
              " and ", cols);
  TORCH_CHECK(weight_int4.scalar_type() == at::kByte, "weight_int4 must be uint8, got ",
              weight_int4.scalar_type());
  const int64_t elem_end = checked_elements(row_end, cols, "row_end * cols");
  TORCH_CHECK(weight_int4.numel() >= (elem_end + 1) / 2, "weight_int4 holds ",
              weight_int4.numel(), " bytes, fewer than the ", (elem_end + 1) / 2,
              " that rows up to ", row_end, " need");
  check_scale(weight_scale, "weight_scale", row_end);
  CheckedBuffers b;
  b.int4 = weight_int4.contiguous();
  b.scale4 = weight_scale;
  // An absent or empty error_packed leaves bits at 0, and the weight then decodes from the 4-bit
  // codes alone. The bit width and the error scale are checked only on this branch.
  if (error_packed.has_value() && error_packed->numel() > 0) {
    check_bits(error_bits);
    check_error_buffer(*error_packed, error_bits);
    const int64_t need = packed_bytes(elem_end, static_cast<int>(error_bits));
    TORCH_CHECK(error_packed->numel() >= need, "error_packed holds ", error_packed->numel(),
                " bytes, fewer than the ", need, " that rows up to ", row_end, " need at ",
                error_bits, " bits");
    TORCH_CHECK(error_scale.has_value(), "error_scale is missing");
    check_scale(*error_scale, "error_scale", row_end);
    TORCH_CHECK(error_packed->device() == weight_int4.device() &&
                    error_scale->device() == weight_int4.device() &&
                    weight_scale.device() == weight_int4.device(),
                "weight_int4, weight_scale, error_packed and error_scale must lie on one device");
    b.err = error_packed->contiguous();
    b.scale2 = *error_scale;
    b.bits = static_cast<int>(error_bits);
  }
  return b;
}

// The error tensors are consulted only when an error term exists, because they are undefined
// otherwise.
bool all_cpu(const CheckedBuffers& b) {
  return b.int4.is_cpu() && b.scale4.is_cpu() && (b.bits == 0 || (b.err.is_cpu() && b.scale2.is_cpu()));
}

// The kernels' view of checked CPU buffers; the float32 scales it points at
// are kept in `codes`.
void fill_view(const CheckedBuffers& b, int64_t cols, CpuCodes& codes) {
  // The float32 scale copies and both code tensors are held in codes, so every raw pointer stored
  // in the view stays valid for as long as codes lives.
  codes.s4 = b.scale4.reshape(-1).to(at::kFloat).contiguous();
  if (b.bits != 0) codes.s2 = b.scale2.reshape(-1).to(at::kFloat).contiguous();
  codes.int4 = b.int4;
  codes.err = b.err;
  cpu::CodeView& v = codes.view;
  v.w4 = static_cast<const uint8_t*>(b.int4.data_ptr());
  v.err = b.bits == 0 ? nullptr : static_cast<const uint8_t*>(b.err.data_ptr());
  v.bits = b.bits;
  v.s4 = codes.s4.data_ptr<float>();
  // With a single shared scale, the kernel reads entry 0 for every row instead of indexing by row.
  v.s4_one = codes.s4.numel() == 1;
  v.s2 = b.bits == 0 ? nullptr : codes.s2.data_ptr<float>();
  v.s2_one = b.bits != 0 && codes.s2.numel() == 1;
  v.cols = cols;
}

// Rows [r0, r1) into out ((r1 - r0) x cols), one row per kernel call.
template <typename out_t>
void decode_into_cpu(const CheckedBuffers& b, int64_t r0, int64_t r1, int64_t cols, out_t* out) {
  CpuCodes codes;
  fill_view(b, cols, codes);
  const cpu::CodeView& v = codes.view;
  const cpu::Kernels& k = cpu::kernels();
  // Each task covers about 32768 elements. For example, cols = 4096 gives 8 rows per task, any
  // cols above 32768 gives 1, and the inner max keeps cols = 0 from dividing by zero.
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(cols, 1));
  // Each task writes only its own rows of out, at offset (r - r0) * cols, so tasks never overlap.
  at::parallel_for(r0, r1, grain, [&](int64_t a, int64_t e) {
    // This scratch buffer is allocated per task. It is used only for dtypes without a dedicated
    // kernel, such as double, which are decoded to float32 and then cast element by element.
    std::vector<float> wide;
    for (int64_t r = a; r < e; ++r) {
      out_t* o = out + (r - r0) * cols;
      if constexpr (std::is_same_v<out_t, float>) {
        k.decode_f32(v, r, 0, cols, o);
      } else if constexpr (std::is_same_v<out_t, at::Half>) {
        // at::Half and at::BFloat16 are both 16-bit storage, so the kernels write their bit
        // patterns through uint16_t pointers.
        k.decode_f16(v, r, 0, cols, reinterpret_cast<uint16_t*>(o));
      } else if constexpr (std::is_same_v<out_t, at::BFloat16>) {
        k.decode_bf16(v, r, 0, cols, reinterpret_cast<uint16_t*>(o));
      } else {
        wide.resize(cols);
        k.decode_f32(v, r, 0, cols, wide.data());
        for (int64_t c = 0; c < cols; ++c) o[c] = static_cast<out_t>(wide[c]);
      }
    }
  });
}

// Signed values at flat positions `pos` (int64, any shape) of a buffer of
// `bits`-bit codes, as float32: the positional form of unpack_codes.
at::Tensor unpack_at_aten(const at::Tensor& buf, const at::Tensor& pos, int bits) {
  const int per = codes_per_byte(bits);
  const at::Tensor bytes = buf.reshape(-1).index_select(0, pos.div(per, "floor").reshape(-1)).view(pos.sizes());
  if (bits == 8) return bytes.to(at::kFloat);  // int8: the code itself
  // Codes fill a byte from its high bits downward. For example, with bits = 2, a position with
  // remainder 1 in its byte is shifted by 8 - 2 * 2 = 4.
  const at::Tensor shift = 8 - bits * (pos.remainder(per) + 1);
  const at::Tensor field = bytes.to(at::kLong).bitwise_right_shift(shift).bitwise_and((1 << bits) - 1);
  // A 1-bit field maps 0 to -1 and 1 to +1. A 4-bit field subtracts kInt4Offset, and other widths
  // subtract kField2Offset.
  if (bits == 1) return (field * 2 - 1).to(at::kFloat);
  return (field - (bits == 4 ? kInt4Offset : kField2Offset)).to(at::kFloat);
}

// Per-row float32 scales of the rows `ids`: an (n, 1) column, or a 0-dim
// tensor when the buffer holds one value for all rows.
at::Tensor scale_of_rows(const at::Tensor& scale, const at::Tensor& ids) {
  if (scale.numel() == 1) return scale.reshape({}).to(at::kFloat);
  return scale.reshape(-1).index_select(0, ids).to(at::kFloat).unsqueeze(1);
}

// pos is an (n, cols) grid of flat code positions. For example, ids = [3, 0] with cols = 4 gives
// rows 12..15 and 0..3. Duplicate ids are decoded again, and output order follows ids. An empty
// list returns early with a (0, cols) tensor.
at::Tensor decode_row_list_aten(const CheckedBuffers& b, const at::Tensor& ids, int64_t cols) {
  if (ids.numel() == 0) return at::empty({0, cols}, b.int4.options().dtype(at::kFloat));
  const at::Tensor pos =
      ids.unsqueeze(1) * cols + at::arange(cols, ids.options()).unsqueeze(0);
  at::Tensor w = unpack_at_aten(b.int4, pos, 4) * scale_of_rows(b.scale4, ids);
  if (b.bits != 0) w.add_(unpack_at_aten(b.err, pos, b.bits) * scale_of_rows(b.scale2, ids));
  return w;
}

// The rows listed in ids into out (n x cols), one row per kernel call.
void decode_row_list_cpu(const CheckedBuffers& b, const int64_t* ids, int64_t n, int64_t cols,
                         float* out) {
  // Row i of out comes from row ids[i]. The ids must already be range-checked, because the kernel
  // reads by row number with no bound check of its own.
  CpuCodes codes;
  fill_view(b, cols, codes);
  const cpu::Kernels& k = cpu::kernels();
  const int64_t grain = std::max<int64_t>(1, 32768 / std::max<int64_t>(cols, 1));
  at::parallel_for(0, n, grain, [&](int64_t a, int64_t e) {
    for (int64_t i = a; i < e; ++i) k.decode_f32(codes.view, ids[i], 0, cols, out + i * cols);
  });
}

}  // namespace

// Decodes rows [row_start, row_end) to float32. An empty band or zero columns returns an empty
// tensor without touching the codes. The fused kernels are used only when every buffer is on the
// CPU, and otherwise tensor ops run on the buffers' device.
at::Tensor decode_rows(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                       const std::optional<at::Tensor>& error_packed,
                       const std::optional<at::Tensor>& error_scale, int64_t row_start,
                       int64_t row_end, int64_t cols, int64_t error_bits, bool fused) {
  TORCH_CHECK(0 <= row_start && row_start <= row_end, "row_start must satisfy 0 <= row_start <= row_end, got ",
              row_start, " and ", row_end);
  CheckedBuffers b = check_buffers(weight_int4, weight_scale, error_packed, error_scale,
                                   row_end, cols, error_bits);
  if (row_start == row_end || cols == 0) {
    return at::empty({row_end - row_start, cols}, b.int4.options().dtype(at::kFloat));
  }
  if (fused && all_cpu(b)) {
    at::Tensor out = at::empty({row_end - row_start, cols}, b.int4.options().dtype(at::kFloat));
    decode_into_cpu<float>(b, row_start, row_end, cols, out.data_ptr<float>());
    return out;
  }
  return decode_rows_aten(b, row_start, row_end, cols);
}

// Output row i is row row_ids[i], with order and repeats kept. The ids are moved to the buffers'
// device and range-checked against rows through their min and max.
at::Tensor decode_row_list(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                           const std::optional<at::Tensor>& error_packed,
                           const std::optional<at::Tensor>& error_scale, const at::Tensor& row_ids,
                           int64_t rows, int64_t cols, int64_t error_bits, bool fused) {
  TORCH_CHECK(row_ids.scalar_type() == at::kLong && row_ids.dim() == 1,
              "row_ids must be a 1-D int64 tensor, got ", row_ids.scalar_type(), " of ",
              row_ids.dim(), " dimensions");
  CheckedBuffers b = check_buffers(weight_int4, weight_scale, error_packed, error_scale, rows,
                                   cols, error_bits);
  const at::Tensor ids = row_ids.to(b.int4.device()).contiguous();
  if (ids.numel() > 0) {
    TORCH_CHECK_INDEX(ids.min().item<int64_t>() >= 0 && ids.max().item<int64_t>() < rows,
                      "row_ids must lie in [0, ", rows, ")");
  }
  if (fused && all_cpu(b)) {
    at::Tensor out = at::empty({ids.numel(), cols}, b.int4.options().dtype(at::kFloat));
    decode_row_list_cpu(b, ids.data_ptr<int64_t>(), ids.numel(), cols, out.data_ptr<float>());
    return out;
  }
  return decode_row_list_aten(b, ids, cols);
}

// Decodes the whole table in dtype, then writes any outliers over it at flat row-major positions r
// * cols + c. Outliers are applied only when both their values and their indices are given.
at::Tensor reconstruct(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                       const at::Tensor& error_packed, const at::Tensor& error_scale,
                       const std::optional<at::Tensor>& outlier_values,
                       const std::optional<at::Tensor>& outlier_indices, int64_t rows,
                       int64_t cols, int64_t error_bits, at::ScalarType dtype,
                       int64_t block_rows, bool fused) {
  TORCH_CHECK(at::isFloatingType(dtype), "dtype must be a floating type, got ", dtype);
  TORCH_CHECK(block_rows >= 1, "block_rows must be positive, got ", block_rows);
  // The bit width is checked here because check_buffers checks it only when error_packed is
  // non-empty, and an empty table passes with no error codes.
  check_bits(error_bits);
  CheckedBuffers b = check_buffers(weight_int4, weight_scale, error_packed, error_scale, rows,
                                   cols, error_bits);
  const int64_t n = rows * cols;  // checked with the buffers
  TORCH_CHECK(b.bits != 0 || n == 0, "error_packed is empty");
  at::Tensor out = empty_for_fill({rows, cols}, b.int4.options().dtype(dtype));
  if (n == 0) {
    // Nothing to decode (a row count without columns must not be walked).
  } else if (fused && all_cpu(b)) {
    AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, "kvq_reconstruct", [&] {
      decode_into_cpu<scalar_t>(b, 0, rows, cols, out.data_ptr<scalar_t>());
    });
  } else {
    // Bands are clamped to the row count, so a large block_rows makes a single band.
    const int64_t block = std::min(block_rows, std::max<int64_t>(rows, 1));
    // The non-fused path decodes one band at a time, so the float32 temporary holds at most block
    // rows. For example, rows = 10 and block_rows = 4 give bands [0, 4), [4, 8) and [8, 10).
    for (int64_t start = 0; start < rows; start += block) {
      const int64_t end = std::min(start + block, rows);
      out.narrow(0, start, end - start)
          .copy_(decode_rows_aten(b, start, end, cols).to(dtype));
    }
  }
  if (outlier_values.has_value() && outlier_indices.has_value()) {
    const at::Tensor idx = outlier_indices->reshape(-1).to(at::kLong);
    const at::Tensor vals = outlier_values->reshape(-1).to(dtype);
    TORCH_CHECK(idx.numel() == vals.numel(), "outlier_indices holds ", idx.numel(),
                " positions for ", vals.numel(), " outlier_values");
    if (idx.numel() > 0) {
      const int64_t lo = idx.min().item<int64_t>();
      const int64_t hi = idx.max().item<int64_t>();
      TORCH_CHECK(lo >= 0 && hi < n, "outlier_indices must lie in [0, ", n,
                  "), got ", lo, "..", hi);
      out.view(-1).index_put_({idx.to(out.device())}, vals.to(out.device()));
    }
  }
  return out;
}

// Returns nullopt when any buffer is off the CPU, so the caller can take a device path instead.
// The returned CpuCodes owns the tensors and scale copies that its view points into, so the view
// stays valid for as long as the returned object lives.
std::optional<CpuCodes> cpu_codes(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                                  const std::optional<at::Tensor>& error_packed,
                                  const std::optional<at::Tensor>& error_scale, int64_t rows,
                                  int64_t cols, int64_t error_bits) {
  const CheckedBuffers b =
      check_buffers(weight_int4, weight_scale, error_packed, error_scale, rows, cols, error_bits);
  if (!all_cpu(b)) return std::nullopt;
  CpuCodes codes;
  fill_view(b, cols, codes);
  return codes;
}

}  // namespace kvq
}  // namespace norax
