/*
 * Allocates tensors that a pass will fill completely, asking Linux for huge pages on large CPU
 * buffers, and records raw-pointer writes into existing tensors in their version counter; the two
 * functions are independent of one another.
 */
#include "kvq/buffers.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace norax {
namespace kvq {

at::Tensor empty_for_fill(at::IntArrayRef sizes, const at::TensorOptions& options) {
  at::Tensor out = at::empty(sizes, options);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(1) << 21;
  // Huge pages are 2 MiB, so only the aligned 2 MiB pages wholly inside the buffer are advised:
  // for data at 3 MiB with 5 MiB of bytes, first rounds up to 4 MiB and last rounds down to 8 MiB.
  if (out.is_cpu() && out.nbytes() >= 2 * kHuge) {
    const auto begin = reinterpret_cast<uintptr_t>(out.data_ptr());
    const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t last = (begin + out.nbytes()) & ~(kHuge - 1);
    // Only a hint: where the kernel declines, the pages stay small.
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return out;
}

void mark_rewritten(const at::Tensor& t) {
  if (!t.is_inference()) t.unsafeGetTensorImpl()->bump_version();
}

}  // namespace kvq
}  // namespace norax
