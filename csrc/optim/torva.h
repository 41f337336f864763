// The TORVA optimizer's numeric core: the grouped sign-and-magnitude step,
// the hook codec of 1-bit-per-group gradients, the sign-history score and
// the conversion between the state record and the native state buffer.
//
// `fused` selects the one-pass CPU loop for CPU tensors; otherwise ATen ops
// run on the tensors' device.  Group sums of the loop are taken in double
// (ATen's mean in float32); everything else is identical on both paths.
#pragma once

#include <ATen/ATen.h>

#include <tuple>

namespace norax {
namespace optim {

// One step of one parameter over groups of `group_size` values.  `param` is
// updated in place in its own dtype (decay, then the group's update); the
// state tensors are read and new ones returned, so references to the old
// ones keep their values:
//   (scales as float16, streak, sign_history, scale_ema, scale_var_ema).
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> torva_step_(
    const at::Tensor& param, const at::Tensor& grad, const at::Tensor& streak,
    const at::Tensor& sign_history, const at::Tensor& scale_ema,
    const at::Tensor& scale_var_ema, double lr, double weight_decay, double streak_boost,
    double snr_floor, int64_t group_size, bool fused = true);

// Hook entry of a dense gradient: (float16 scales [n_groups], uint8 group
// sign bits [(n_groups + 7) / 8], all values finite).  The finiteness test
// runs only when `check_finite` (otherwise the flag is true).
std::tuple<at::Tensor, at::Tensor, bool> torva_hook_encode(const at::Tensor& grad,
                                                           int64_t group_size,
                                                           bool check_finite, bool fused = true);

// The first n values of a hook entry as a flat float32 tensor on `device`,
// which must hold the entry.
at::Tensor torva_hook_decode(const at::Tensor& scales, const at::Tensor& packed_signs,
                             int64_t n, int64_t n_groups, int64_t group_size,
                             at::Device device, bool fused = true);

// 0.7 + 0.3 * |bits set among the low eight - 4| / 4, as float32.
at::Tensor torva_sign_consistency(const at::Tensor& sign_history, bool fused = true);

// The six record tensors of n_groups groups held in a native state buffer:
// (group_scale, streak, sign_history, scale_ema, scale_var_ema, prev_scale).
std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
torva_state_export(const at::Tensor& buffer, int64_t n_groups);

// Writes the six record tensors into a native state buffer.
void torva_state_import_(const at::Tensor& buffer, int64_t n_groups,
                         const at::Tensor& group_scale, const at::Tensor& streak,
                         const at::Tensor& sign_history, const at::Tensor& scale_ema,
                         const at::Tensor& scale_var_ema, const at::Tensor& prev_scale);

}  // namespace optim
}  // namespace norax
