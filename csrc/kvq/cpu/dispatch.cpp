// Run-time choice of the kernel variant.

#include <ATen/Version.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kvq/cpu/qkernels.h"

namespace norax {
namespace kvq {
namespace cpu {

namespace {

// Whether this CPU has every instruction a variant needs. "default" always runs; any other name is
// false outside x86-64, and "avx512" also needs what "avx2" needs.
bool cpu_runs(const char* name) {
  if (std::strcmp(name, "default") == 0) return true;
#if defined(__x86_64__) || defined(_M_X64)
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (std::strcmp(name, "avx2") == 0) return avx2;
  if (std::strcmp(name, "avx512") == 0) {
    return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  }
#endif
  return false;
}

// Null for a name not built in: without NORAX_HAVE_ISA_KERNELS only "default" resolves.
const Kernels* by_name(const char* name) {
  if (std::strcmp(name, "default") == 0) return &kernels_ref();
#if defined(NORAX_HAVE_ISA_KERNELS)
  if (std::strcmp(name, "avx2") == 0) return &kernels_avx2();
  if (std::strcmp(name, "avx512") == 0) return &kernels_avx512();
#endif
  return nullptr;
}

const Kernels* automatic() {
  // PyTorch's capability string ("DEFAULT", "AVX2", "AVX512", ...) already
  // honours ATEN_CPU_CAPABILITY; the CPU check guards the rest.
  const std::string cap = at::get_cpu_capability();
  // A build or CPU lacking the AVX-512 variant still falls to avx2 under an "AVX512" capability.
  // An AVX-512 CPU whose capability reads "AVX2" gets avx2, so lowering ATEN_CPU_CAPABILITY lowers
  // the choice here too.
  if (cap == "AVX512" && cpu_runs("avx512") && by_name("avx512")) return by_name("avx512");
  if ((cap == "AVX512" || cap == "AVX2") && cpu_runs("avx2") && by_name("avx2")) {
    return by_name("avx2");
  }
  return &kernels_ref();
}

std::atomic<const Kernels*> forced{nullptr};

}  // namespace

const Kernels& kernels() {
  // The automatic choice is made once, on the first call. A forced variant, when set, wins on
  // every call. The pointers only ever name the static tables, so a relaxed load suffices.
  static const Kernels* const chosen = automatic();
  const Kernels* f = forced.load(std::memory_order_relaxed);
  return f != nullptr ? *f : *chosen;
}

bool force_kernels(const char* name) {
  // A null or empty name clears the forcing.
  if (name == nullptr || name[0] == '\0') {
    forced.store(nullptr);
    return true;
  }
  const Kernels* k = by_name(name);
  // Refused names leave the current forcing as it was.
  if (k == nullptr || !cpu_runs(name)) return false;
  forced.store(k);
  return true;
}

}  // namespace cpu
}  // namespace kvq
}  // namespace norax
