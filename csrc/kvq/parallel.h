// at::parallel_for for tasks that call ATen operators.
#pragma once

#include <ATen/Parallel.h>
#include <ATen/core/grad_mode.h>
#include <c10/core/InferenceMode.h>

#include <cstdint>
#include <optional>

namespace norax {
namespace kvq {

// at::parallel_for whose tasks run in the caller's grad and inference mode.
// Both modes are thread-local, and ATen's pool threads keep their own (grad
// on, inference off) whatever the caller's.  A task that allocates a tensor
// or writes through an out= operator would then make normal tensors under an
// inference-mode caller and be refused writing into the caller's inference
// tensors; with more than one thread the call fails where one thread works.
// Tasks that only touch raw memory need none of this.
template <class F>
void parallel_for_in_caller_mode(int64_t begin, int64_t end, int64_t grain_size, const F& f) {
  const bool inference = c10::InferenceMode::is_enabled();
  const bool grad = at::GradMode::is_enabled();
  at::parallel_for(begin, end, grain_size, [&](int64_t task_begin, int64_t task_end) {
    std::optional<c10::InferenceMode> inference_mode;
    if (inference) inference_mode.emplace();
    const at::AutoGradMode grad_mode(grad);
    f(task_begin, task_end);
  });
}

}  // namespace kvq
}  // namespace norax
