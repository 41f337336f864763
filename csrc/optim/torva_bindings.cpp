// Python bindings of the TORVA optimizer's numeric core, registered on
// norax._C by bindings.cpp.

#include <torch/extension.h>
#include <torch/csrc/autograd/function.h>
#include <torch/csrc/autograd/variable.h>

#include "optim/torva.h"
#include "optim/torva_rule.h"

namespace norax {
namespace optim {

void init_torva(pybind11::module& m) {
  using pybind11::arg;
  m.def("torva_step_", &torva_step_,
        "One grouped sign step of a parameter in place; returns the new state tensors",
        arg("param"), arg("grad"), arg("streak"), arg("sign_history"), arg("scale_ema"),
        arg("scale_var_ema"), arg("lr"), arg("weight_decay"), arg("streak_boost"),
        arg("snr_floor"), arg("group_size"), arg("fused") = true);
  m.def("torva_hook_encode", &torva_hook_encode,
        "Group scales, group sign bits and finiteness of a gradient", arg("grad"),
        arg("group_size"), arg("check_finite"), arg("fused") = true);
  m.def("torva_hook_decode", &torva_hook_decode, "Flat float32 values of a hook entry",
        arg("scales"), arg("packed_signs"), arg("n"), arg("n_groups"), arg("group_size"),
        arg("device"), arg("fused") = true);
  m.def("torva_sign_consistency", &torva_sign_consistency,
        "Consistency score of 8-bit sign histories", arg("sign_history"), arg("fused") = true);
  m.def("torva_state_export", &torva_state_export, "Record tensors of a native state buffer",
        arg("buffer"), arg("n_groups"));
  m.def("torva_state_import_", &torva_state_import_, "Record tensors into a native state buffer",
        arg("buffer"), arg("n_groups"), arg("group_scale"), arg("streak"), arg("sign_history"),
        arg("scale_ema"), arg("scale_var_ema"), arg("prev_scale"));
  // The hooks take a gradient out of .grad as soon as it is accumulated;
  // whatever reads it after that (DistributedDataParallel's reducer reads it
  // from a post hook of the leaf's gradient accumulator, to all-reduce it)
  // would see it gone.
  m.def(
      "grad_read_after_accumulation",
      [](const at::Tensor& tensor) {
        const auto accumulator = torch::autograd::impl::try_get_grad_accumulator(tensor);
        return accumulator && !accumulator->post_hooks().empty();
      },
      arg("tensor"), "Whether the tensor's gradient accumulator has a post hook reading .grad");
  m.def(
      "_force_torva_step_isa",
      [](const std::string& name) {
        if (!force_step_isa(name.c_str()))
          throw pybind11::value_error("no TORVA step build '" + name + "' runs on this machine");
      },
      arg("name"), "Force the build of the float32 step loop (\"\" restores the automatic choice)");
}

}  // namespace optim
}  // namespace norax
