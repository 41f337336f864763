// Sequential writer of the flat KVQ layout for any code width.
//
// Writers that encode element after element (the row-range encoder and the
// locked-scale store) emit whole bytes from a byte boundary on, so each
// parallel task owns every byte it touches.  Torch-free, like layout.h.
#pragma once

#include <cstdint>

#include "kvq/layout.h"

namespace norax {
namespace kvq {

struct FieldWriter {
  uint8_t* out;
  int bits;
  int fill = 0;
  uint8_t cur = 0;

  FieldWriter(uint8_t* out_, int bits_) : out(out_), bits(bits_) {}

  // Appends the stored field of signed code q (flat_field).
  void put(int q) {
    const uint8_t field = static_cast<uint8_t>(flat_field(q, bits));
    if (bits == 8) {
      *out++ = field;
      return;
    }
    cur = static_cast<uint8_t>(cur | (field << flat_shift(fill, bits)));
    if (++fill == codes_per_byte(bits)) {
      *out++ = cur;
      cur = 0;
      fill = 0;
    }
  }
  // Completes a partly filled last byte with raw field bits `fill_field`.
  void finish(uint8_t fill_field) {
    while (fill != 0) {
      cur = static_cast<uint8_t>(cur | (fill_field << flat_shift(fill, bits)));
      if (++fill == codes_per_byte(bits)) {
        *out++ = cur;
        cur = 0;
        fill = 0;
      }
    }
  }
};

}  // namespace kvq
}  // namespace norax
