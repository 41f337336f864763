// Checked size arithmetic of the extension's entry points.  Row ranges and
// sizes come from callers; a product or sum that does not fit int64 would
// wrap and turn every later bounds check into a test of a wrong number, so
// it is refused with a ValueError instead.
#pragma once

#include <c10/util/Exception.h>

#include <cstdint>

namespace norax {
namespace kvq {

inline int64_t checked_mul(int64_t a, int64_t b, const char* what) {
  int64_t out = 0;
  TORCH_CHECK_VALUE(!__builtin_mul_overflow(a, b, &out), what, " (", a, " x ", b,
                    ") does not fit in 64 bits");
  return out;
}

inline int64_t checked_add(int64_t a, int64_t b, const char* what) {
  int64_t out = 0;
  TORCH_CHECK_VALUE(!__builtin_add_overflow(a, b, &out), what, " (", a, " + ", b,
                    ") does not fit in 64 bits");
  return out;
}

// rows * cols for a flat element count that byte and group arithmetic may
// still round up: refused unless a margin of `headroom` stays below the limit.
inline int64_t checked_elements(int64_t rows, int64_t cols, const char* what,
                                int64_t headroom = 64) {
  const int64_t n = checked_mul(rows, cols, what);
  checked_add(n, headroom, what);
  return n;
}

}  // namespace kvq
}  // namespace norax
