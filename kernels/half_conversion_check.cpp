// Compares the portable float -> half conversion of half_bits.h with the CUDA
// toolkit's own host __float2half_rn over every float bit pattern, and the
// reverse conversion with __half2float over every half pattern.  Prints the
// counts and exits non-zero on the first few mismatches.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <cuda_fp16.h>

#include "half_bits.h"

int main() {
  uint64_t failed = 0;
  uint64_t checked = 0;
  for (uint64_t x = 0; x <= 0xFFFFFFFFull; ++x) {
    float f;
    const uint32_t bits = static_cast<uint32_t>(x);
    std::memcpy(&f, &bits, sizeof f);
    const uint16_t ours = norax::half_bits::from_float(f);
    const uint16_t theirs = __half_as_ushort(__float2half_rn(f));
    ++checked;
    if (ours != theirs && ++failed <= 10) {
      std::printf("float 0x%08x: ours 0x%04x, __float2half_rn 0x%04x\n", bits, ours, theirs);
    }
  }
  for (uint32_t h = 0; h <= 0xFFFFu; ++h) {
    const float ours = norax::half_bits::to_float(static_cast<uint16_t>(h));
    const float theirs = __half2float(__ushort_as_half(static_cast<unsigned short>(h)));
    ++checked;
    // NaN payloads are not part of the contract; everything else is bit-exact.
    const bool both_nan = ours != ours && theirs != theirs;
    if (!both_nan && std::memcmp(&ours, &theirs, sizeof ours) != 0 && ++failed <= 20) {
      std::printf("half 0x%04x: ours %a, __half2float %a\n", h, ours, theirs);
    }
  }
  std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(checked - failed),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}
