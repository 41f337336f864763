// New tensors that a pass fills completely, and tensors a pass rewrites.
#pragma once

#include <ATen/ATen.h>

namespace norax {
namespace kvq {

// An uninitialised contiguous tensor.  Large CPU buffers are marked for huge
// pages before their first touch: a fresh output is otherwise paid for in
// one page fault per 4 KiB.
at::Tensor empty_for_fill(at::IntArrayRef sizes, const at::TensorOptions& options);

// Counts a write through a raw pointer into an existing tensor as ATen's
// in-place ops count theirs (a bump of the version counter), so autograd's
// check of saved tensors and the layers' cached outlier tables notice it.
// Inference tensors keep no counter.
void mark_rewritten(const at::Tensor& t);

}  // namespace kvq
}  // namespace norax
