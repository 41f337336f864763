// One row of a stored table taken out before a whole-table store and put
// back after it.  An embedding's padding row gets no gradient, yet a store
// of the whole table would round it again (new error scale, outliers chosen
// anew, codes re-made from decoded values): putting its codes, scales and
// outliers back keeps it bit for bit, and a wanted change (weight decay) is
// taken only where it moves a value toward zero.  A copy of the row that
// moved as decay cannot (a gradient, a write) is stored as the copy holds it.
//
// The row's codes share bytes with its neighbours when a row does not fill
// whole bytes, so only the row's own fields are rewritten.

#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <cmath>
#include <vector>

#include "kvq/buffers.h"
#include "kvq/checked.h"
#include "kvq/layer_codec.h"
#include "kvq/layout.h"
#include "kvq/quantize.h"

namespace norax {
namespace kvq {
namespace {

// The bytes of a flat buffer of width `bits` that hold codes [e0, e0 + n).
struct ByteSpan {
  int64_t first;
  int64_t count;
};

ByteSpan span_of(int64_t e0, int64_t n, int bits) {
  const int per = codes_per_byte(bits);
  const int64_t first = e0 / per;
  return {first, (e0 + n + per - 1) / per - first};
}

// The flat buffer holds the n codes of a whole table.
void check_codes(const at::Tensor& buf, const char* name, int64_t n, int bits) {
  TORCH_CHECK(buf.is_contiguous(), name, " must be contiguous to be rewritten in place");
  TORCH_CHECK(span_of(0, n, bits).count <= buf.numel(), name, " holds ", buf.numel(),
              " bytes, fewer than the table's ", n, " codes need");
}

// Signed codes [e0, e0 + n) of a flat buffer as an int8 CPU tensor.
at::Tensor read_codes(const at::Tensor& buf, int64_t e0, int64_t n, int bits) {
  const ByteSpan s = span_of(e0, n, bits);
  const at::Tensor bytes =
      buf.reshape(-1).narrow(0, s.first, s.count).to(at::kCPU).contiguous().view(at::kByte);
  const uint8_t* p = bytes.data_ptr<uint8_t>();
  const int per = codes_per_byte(bits);
  at::Tensor out = at::empty({n}, at::TensorOptions().dtype(at::kChar));
  int8_t* q = out.data_ptr<int8_t>();
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = e0 + k;
    q[k] = static_cast<int8_t>(flat_value(p[i / per - s.first], static_cast<int>(i % per), bits));
  }
  return out;
}

// Writes signed codes q (int8 CPU, n values) over codes [e0, e0 + n) of a
// flat buffer, leaving the other fields of shared bytes as they are.
void write_codes(at::Tensor& buf, const at::Tensor& q, int64_t e0, int bits) {
  const int64_t n = q.numel();
  const ByteSpan s = span_of(e0, n, bits);
  at::Tensor slice = buf.reshape(-1).narrow(0, s.first, s.count);
  at::Tensor bytes = slice.to(at::kCPU).contiguous().view(at::kByte).clone();
  uint8_t* p = bytes.data_ptr<uint8_t>();
  const int8_t* qp = q.data_ptr<int8_t>();
  const int per = codes_per_byte(bits);
  const unsigned mask = (1u << bits) - 1u;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = e0 + k;
    const int shift = flat_shift(static_cast<int>(i % per), bits);
    uint8_t& b = p[i / per - s.first];
    const unsigned field = static_cast<unsigned>(flat_field(qp[k], bits)) & mask;
    b = static_cast<uint8_t>((b & ~(mask << shift)) | (field << shift));
  }
  slice.copy_(bytes.view(buf.scalar_type()));
}

// Decoded values of one row given as signed codes and its two scales, as the
// reconstruction computes them (outliers not applied): float32 CPU (cols).
at::Tensor decode_row(const at::Tensor& q, const at::Tensor& e, const at::Tensor& scale,
                      const at::Tensor& error_scale, int64_t cols, int bits) {
  const at::Tensor int4 = pack_codes(q, 4);
  const at::Tensor err = pack_codes(e, bits).view(packed_code_dtype(bits));
  return decode_rows(int4, scale.to(at::kFloat), err, error_scale.to(at::kFloat), 0, 1, cols,
                     bits, true)
      .reshape(-1)
      .contiguous();
}

// The row's outliers: entry numbers in the outlier buffers (list order) and
// their flat positions, from CPU int64 positions `idx`.
std::vector<int64_t> entries_in_row(const at::Tensor& idx, int64_t e0, int64_t e1) {
  std::vector<int64_t> found;
  const int64_t* ip = idx.data_ptr<int64_t>();
  for (int64_t j = 0; j < idx.numel(); ++j) {
    if (ip[j] >= e0 && ip[j] < e1) found.push_back(j);
  }
  return found;
}

void check_positions(const at::Tensor& t, const char* name) {
  TORCH_CHECK(at::isIntegralType(t.scalar_type(), false), name,
              " must be an integer tensor, got ", t.scalar_type());
}

// Whether a copy's value could not have come from the held one by decay.
// Decay multiplies by a factor in [0, 1] and rounds in the copy's dtype, and
// a conversion rounds to another dtype; every such rounding is monotone and
// keeps a sign, so however they follow one another a value never grows past
// what the same conversions make of the held one, and never takes the other
// sign (a zero has none to change).  A value that did either moved otherwise.
bool moved_beyond_decay(float copy, float held) {
  return std::fabs(copy) > std::fabs(held) || (copy < 0.0f && held > 0.0f) ||
         (copy > 0.0f && held < 0.0f);
}

bool moves_toward_zero(float old_value, float new_value, float want) {
  return std::fabs(new_value) <= std::fabs(old_value) && !(new_value * old_value < 0.0f) &&
         std::fabs(new_value - want) < std::fabs(old_value - want);
}

// The buffers hold a table of `rows` rows of `cols` values at this error
// width, and `row` is one of its rows: returns the index of the row's first
// element.  Every integer argument is checked before any arithmetic on it,
// so no sum or product wraps and a message shows the number as given.
int64_t check_row_buffers(const at::Tensor& weight_int4, const at::Tensor& weight_scale,
                          const at::Tensor& error_packed, const at::Tensor& error_scale,
                          int64_t row, int64_t rows, int64_t cols, int64_t error_bits) {
  check_bits(error_bits);
  TORCH_CHECK_VALUE(rows > 0 && cols > 0, "rows and cols must be positive, got ", rows, " and ",
                    cols);
  TORCH_CHECK_INDEX(row >= 0 && row < rows, "row must lie in [0, rows) for a table of ", rows,
                    " rows, got ", row);
  const int64_t n = checked_elements(rows, cols, "rows * cols");
  const int bits = static_cast<int>(error_bits);
  TORCH_CHECK(weight_int4.scalar_type() == at::kByte, "weight_int4 must be uint8, got ",
              weight_int4.scalar_type());
  check_error_buffer(error_packed, error_bits);
  check_scale(weight_scale, "weight_scale", rows);
  check_scale(error_scale, "error_scale", rows);
  check_codes(weight_int4, "weight_int4", n, 4);
  check_codes(error_packed, "error_packed", n, bits);
  return row * cols;  // below rows * cols, which fits
}

}  // namespace

std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> take_row(
    const at::Tensor& weight_int4, const at::Tensor& weight_scale, const at::Tensor& error_packed,
    const at::Tensor& error_scale, const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t row, int64_t rows, int64_t cols,
    int64_t error_bits) {
  const int64_t e0 = check_row_buffers(weight_int4, weight_scale, error_packed, error_scale, row,
                                       rows, cols, error_bits);
  const int bits = static_cast<int>(error_bits);
  const auto entry = [&](const at::Tensor& scale) {
    const at::Tensor flat = scale.reshape(-1);
    return flat.narrow(0, flat.numel() == 1 ? 0 : row, 1).to(at::kCPU).clone();
  };
  at::Tensor positions = at::empty({0}, at::TensorOptions().dtype(at::kLong));
  at::Tensor values = at::empty({0}, at::TensorOptions().dtype(at::kHalf));
  if (outlier_values.has_value() && outlier_indices.has_value()) {
    check_positions(*outlier_indices, "outlier_indices");
    const at::Tensor idx = outlier_indices->reshape(-1).to(at::kCPU, at::kLong).contiguous();
    TORCH_CHECK(outlier_values->numel() == idx.numel(), "outlier_indices holds ", idx.numel(),
                " positions for ", outlier_values->numel(), " outlier_values");
    const std::vector<int64_t> found = entries_in_row(idx, e0, e0 + cols);
    const at::Tensor sel = at::tensor(found, at::TensorOptions().dtype(at::kLong));
    positions = idx.index_select(0, sel);
    values = outlier_values->reshape(-1).to(at::kCPU).index_select(0, sel).to(at::kHalf);
  }
  return {read_codes(weight_int4, e0, cols, 4), read_codes(error_packed, e0, cols, bits),
          entry(weight_scale), entry(error_scale), positions, values};
}

std::tuple<std::optional<at::Tensor>, std::optional<at::Tensor>> put_row_(
    at::Tensor& weight_int4, at::Tensor& weight_scale, at::Tensor& error_packed,
    at::Tensor& error_scale, const std::optional<at::Tensor>& outlier_values,
    const std::optional<at::Tensor>& outlier_indices, int64_t row, int64_t rows, int64_t cols,
    int64_t error_bits, const at::Tensor& codes, const at::Tensor& error_codes,
    const at::Tensor& scale, const at::Tensor& row_error_scale, const at::Tensor& positions,
    const at::Tensor& values, const std::optional<at::Tensor>& target,
    std::optional<double> decay, const std::optional<std::vector<at::ScalarType>>& copy_dtypes) {
  const int64_t e0 = check_row_buffers(weight_int4, weight_scale, error_packed, error_scale, row,
                                       rows, cols, error_bits);
  const int bits = static_cast<int>(error_bits);
  TORCH_CHECK(codes.scalar_type() == at::kChar && error_codes.scalar_type() == at::kChar &&
                  codes.numel() == cols && error_codes.numel() == cols,
              "codes and error_codes must be int8 with ", cols, " values each");
  TORCH_CHECK(scale.numel() == 1 && row_error_scale.numel() == 1,
              "scale and error_scale must hold the row's one value each");
  check_positions(positions, "positions");
  TORCH_CHECK(positions.numel() == values.numel(), "positions holds ", positions.numel(),
              " entries for ", values.numel(), " values");
  if (target.has_value()) {
    TORCH_CHECK(target->numel() == cols, "target must hold the row's ", cols, " values, got ",
                target->numel());
  }
  TORCH_CHECK(!copy_dtypes.has_value() || target.has_value(), "copy_dtypes needs a target");
  if (copy_dtypes.has_value()) {
    TORCH_CHECK(!copy_dtypes->empty(), "copy_dtypes must name the dtype the copy was made in");
    for (const at::ScalarType dtype : *copy_dtypes) {
      TORCH_CHECK(at::isFloatingType(dtype), "copy_dtypes must be floating dtypes, got ", dtype);
    }
    TORCH_CHECK(at::isFloatingType(target->scalar_type()),
                "a target that is a copy must be floating, got ", target->scalar_type());
  }
  // Everything that could refuse the call is checked before the first write.
  const bool listed = outlier_values.has_value() && outlier_indices.has_value();
  at::Tensor idx;
  if (listed) {
    check_positions(*outlier_indices, "outlier_indices");
    idx = outlier_indices->reshape(-1).to(at::kCPU, at::kLong).contiguous();
    TORCH_CHECK(outlier_values->numel() == idx.numel(), "outlier_indices holds ", idx.numel(),
                " positions for ", outlier_values->numel(), " outlier_values");
  }
  at::Tensor q = codes.to(at::kCPU).contiguous().clone();
  at::Tensor e = error_codes.to(at::kCPU).contiguous().clone();
  const at::Tensor pos = positions.to(at::kCPU, at::kLong).contiguous();
  at::Tensor kept = values.to(at::kCPU, at::kHalf).contiguous().clone();
  const int64_t* pp = pos.data_ptr<int64_t>();
  at::Half* kp = kept.data_ptr<at::Half>();
  for (int64_t j = 0; j < pos.numel(); ++j) {
    TORCH_CHECK(pp[j] >= e0 && pp[j] < e0 + cols, "positions must lie in row ", row, ", got ",
                pp[j]);
  }

  if (target.has_value() || decay.has_value()) {
    // The values the row holds, outliers applied, and what is wanted of them.
    const at::Tensor old = decode_row(q, e, scale, row_error_scale, cols, bits);
    float* ov = old.data_ptr<float>();
    std::vector<bool> outlier(cols, false);
    for (int64_t j = 0; j < pos.numel(); ++j) {
      outlier[pp[j] - e0] = true;
      ov[pp[j] - e0] = static_cast<float>(kp[j]);
    }
    at::Tensor want = target.has_value()
                          ? target->reshape(-1).to(at::kCPU, at::kFloat).contiguous().clone()
                          : old.clone();
    float* wp = want.data_ptr<float>();
    // A copy made of the row while it was held (a shadow weight) got its
    // values rounded to the first of `copy_dtypes`, then converted to each
    // of the others in turn and last to the target's dtype: `held` is what
    // those roundings left of the row, what the copy still holds wherever
    // nothing changed it.
    at::Tensor held;
    if (copy_dtypes.has_value()) {
      held = old;
      for (const at::ScalarType dtype : *copy_dtypes) held = held.to(dtype);
      held = held.to(target->scalar_type()).to(at::kFloat);
    }
    const float* hp = copy_dtypes.has_value() ? held.data_ptr<float>() : nullptr;
    const float d = decay.has_value() ? static_cast<float>(*decay) : 1.0f;
    bool moved = false;
    for (int64_t k = 0; k < cols; ++k) {
      if (copy_dtypes.has_value()) {
        moved = moved || moved_beyond_decay(wp[k], hp[k]);
        if (wp[k] == hp[k]) wp[k] = ov[k];  // unchanged: keep the stored value
      }
      if (decay.has_value()) wp[k] *= d;
    }
    if (moved) {
      // The row gets no gradient from a lookup, so decay is all that moves
      // it; a copy in which it grew or changed sign took a gradient (a read
      // of the whole table) or a write, so the row stays as the store of
      // that copy left it, like every other row.  A copy that only shrank,
      // signs kept, is what decay gives, and goes on below: each value
      // moves toward zero where its own scales hold a nearer one.
      return {outlier_values, outlier_indices};
    }
    if (all_finite(want)) {
      // The codes the row's own scales give the wanted values; outlier
      // positions take their codes' old values (their codes are not read).
      at::Tensor coded = want.clone();
      const at::Tensor plain = decode_row(q, e, scale, row_error_scale, cols, bits);
      for (int64_t k = 0; k < cols; ++k) {
        if (outlier[k]) coded.data_ptr<float>()[k] = plain.data_ptr<float>()[k];
      }
      at::Tensor int4 = at::zeros({packed_bytes(cols, 4)}, at::TensorOptions().dtype(at::kByte));
      at::Tensor err = at::zeros({packed_bytes(cols, bits)},
                                 at::TensorOptions().dtype(packed_code_dtype(bits)));
      encode_rows(coded.view({1, cols}), scale.to(at::kFloat), row_error_scale.to(at::kFloat),
                  int4, err, 0, error_bits, true);
      const at::Tensor cq = read_codes(int4, 0, cols, 4);
      const at::Tensor ce = read_codes(err, 0, cols, bits);
      const at::Tensor fresh = decode_row(cq, ce, scale, row_error_scale, cols, bits);
      const float* fp = fresh.data_ptr<float>();
      for (int64_t k = 0; k < cols; ++k) {
        if (outlier[k] || !(wp[k] != ov[k]) || !moves_toward_zero(ov[k], fp[k], wp[k])) continue;
        q.data_ptr<int8_t>()[k] = cq.data_ptr<int8_t>()[k];
        e.data_ptr<int8_t>()[k] = ce.data_ptr<int8_t>()[k];
      }
      for (int64_t j = 0; j < pos.numel(); ++j) {
        const float w = wp[pp[j] - e0], before = static_cast<float>(kp[j]);
        const at::Half h = static_cast<at::Half>(w);
        if (w != before && moves_toward_zero(before, static_cast<float>(h), w)) kp[j] = h;
      }
    }
  }

  write_codes(weight_int4, q, e0, 4);
  write_codes(error_packed, e, e0, bits);
  mark_rewritten(weight_int4);
  mark_rewritten(error_packed);
  const auto put_scale = [&](at::Tensor& stored, const at::Tensor& entry) {
    at::Tensor flat = stored.reshape(-1);
    if (flat.numel() == 1 && row != 0) return;  // one scale for every row stays
    at::Tensor slot = flat.narrow(0, flat.numel() == 1 ? 0 : row, 1);
    const at::Tensor want = entry.reshape(-1).to(slot.device(), slot.scalar_type());
    if (!at::equal(slot, want)) slot.copy_(want);
  };
  put_scale(weight_scale, scale);
  put_scale(error_scale, row_error_scale);

  // The row's outliers are the kept ones: in place when the buffers list
  // exactly those positions in that order, else the lists are made anew.
  std::vector<int64_t> found;
  if (listed) {
    found = entries_in_row(idx, e0, e0 + cols);
    bool same = static_cast<int64_t>(found.size()) == pos.numel();
    for (size_t j = 0; same && j < found.size(); ++j) {
      same = idx.data_ptr<int64_t>()[found[j]] == pp[j];
    }
    if (same) {
      if (!found.empty()) {
        at::Tensor flat = outlier_values->reshape(-1);
        const at::Tensor sel = at::tensor(found, at::TensorOptions().dtype(at::kLong)).to(flat.device());
        const at::Tensor fresh = kept.to(flat.device(), flat.scalar_type());
        if (!at::equal(flat.index_select(0, sel), fresh)) flat.index_put_({sel}, fresh);
      }
      return {outlier_values, outlier_indices};
    }
  }
  if (!listed && pos.numel() == 0) return {outlier_values, outlier_indices};
  // Entries of other rows keep their order; the row's go where its first
  // entry was, or before the first entry of a later position.
  std::vector<int64_t> others;
  int64_t insert_at = -1;
  if (listed) {
    const int64_t* ip = idx.data_ptr<int64_t>();
    for (int64_t j = 0; j < idx.numel(); ++j) {
      const bool mine = ip[j] >= e0 && ip[j] < e0 + cols;
      if (insert_at < 0 && (mine || ip[j] >= e0 + cols)) insert_at = static_cast<int64_t>(others.size());
      if (!mine) others.push_back(j);
    }
  }
  if (insert_at < 0) insert_at = static_cast<int64_t>(others.size());
  const at::Tensor keep = at::tensor(others, at::TensorOptions().dtype(at::kLong));
  const at::Device device = listed ? outlier_values->device() : weight_int4.device();
  const at::ScalarType index_type =
      listed ? outlier_indices->scalar_type() : outlier_index_dtype(weight_scale.numel() * cols);
  const at::ScalarType value_type = listed ? outlier_values->scalar_type() : at::kHalf;
  at::Tensor other_pos = listed ? idx.index_select(0, keep) : idx;
  at::Tensor other_val = listed ? outlier_values->reshape(-1).to(at::kCPU).index_select(0, keep)
                                : at::Tensor();
  at::Tensor all_pos, all_val;
  if (listed) {
    all_pos = at::cat({other_pos.narrow(0, 0, insert_at), pos,
                       other_pos.narrow(0, insert_at, other_pos.numel() - insert_at)});
    const at::Tensor kv = kept.to(value_type);
    all_val = at::cat({other_val.narrow(0, 0, insert_at), kv,
                       other_val.narrow(0, insert_at, other_val.numel() - insert_at)});
  } else {
    all_pos = pos;
    all_val = kept;
  }
  if (all_pos.numel() == 0) return {std::nullopt, std::nullopt};
  return {all_val.to(device, value_type), all_pos.to(device, index_type)};
}

}  // namespace kvq
}  // namespace norax
