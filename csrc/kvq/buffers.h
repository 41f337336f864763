// New tensors that a pass fills completely.
#pragma once

#include <ATen/ATen.h>

namespace norax {
namespace kvq {

// An uninitialised contiguous tensor.  Large CPU buffers are marked for huge
// pages before their first touch: a fresh output is otherwise paid for in
// one page fault per 4 KiB.
at::Tensor empty_for_fill(at::IntArrayRef sizes, const at::TensorOptions& options);

}  // namespace kvq
}  // namespace norax
