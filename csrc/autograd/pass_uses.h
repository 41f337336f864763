// How often the running backward pass feeds each leaf node (a gradient
// accumulator), read from the engine's record of the pass: its cost is that
// of one walk over the nodes of this pass, whatever other graphs are alive.
#pragma once

#include <ATen/ATen.h>

#include <torch/csrc/autograd/function.h>

namespace norax {
namespace autograd {

// An int64 tensor [k, 2] of rows (address of a leaf node, number of edges
// into it from nodes the running backward pass will execute), sorted by
// address.  The pass's roots are not among those nodes (the engine records
// what they lead to).  Refused outside a backward pass.
at::Tensor pass_leaf_uses();

// The count `uses` (a pass_leaf_uses table) holds for `leaf`, 0 when it
// holds none.  The addresses are only compared, never followed.
int64_t leaf_uses_of(const at::Tensor& uses, const torch::autograd::Node* leaf);

}  // namespace autograd
}  // namespace norax
